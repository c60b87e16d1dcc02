// One firmware image on a fresh simulated board: the test API.
//
// A session loads the image's host build anew, so every run starts from the
// reset state with the application's globals at their initial values, and
// normally runs it through time 0 (bring-up done, first wait reached), so that
// bytes sent afterwards meet configured links.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "simboard/simulated_board.h"
#include "startup/startup.h"

namespace sim {

// What a session runs: an image's host build (Image below) or its flashed
// bytes on the ARM core (armcore/flashed_image.h). Either is put back to its
// reset state before each session on it.
class LoadedImage {
 public:
  virtual ~LoadedImage() = default;
  virtual Processor& processor() = 0;
  // The address of a global of the application's; null when it has none.
  virtual void* find_symbol(const char* name) const = 0;
  virtual void reset() = 0;
  // Whether the link dropped the globals the image's code does not use (a
  // chip image), so that some of the host build's may be missing.
  virtual bool drops_unused_globals() const { return false; }
  // The same, but an image without it stops the process with a message.
  void* symbol(const char* name) const;
};

// An image's host build, loaded as a module. It can be put back to its reset
// state without loading it again: its initialised and zeroed data are restored
// from a copy taken at load. That serves harnesses that run many sessions in
// one process and must keep the module's code where it is (the fuzzers).
class Image : public LoadedImage {
 public:
  explicit Image(const std::string& name);
  ~Image() override;  // unloads it, and checks that it is gone
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  void* find_symbol(const char* name) const override;
  Processor& processor() override { return processor_; }
  void reset() override { restore_data(); }
  void restore_data();

  static std::string path_of(const std::string& name);

 private:
  struct Range {
    unsigned char* at;
    std::vector<unsigned char> reset_bytes;
  };

  // The module's own functions run as the processor: main from reset, the
  // vector table's handlers as exceptions, those that never return parking.
  class HostProcessor final : public Processor {
   public:
    void run() override { main_(); }
    std::string parking_handler(uint32_t number) const override;
    void run_handler(uint32_t number) override { (*vectors_)[number](); }

    int (*main_)() = nullptr;
    const std::array<Vector, kVectorCount>* vectors_ = nullptr;
    std::vector<std::pair<Vector, std::string>> parking_;
  };

  std::string path_;
  void* handle_ = nullptr;
  HostProcessor processor_;
  std::vector<Range> data_;
};

class Session {
 public:
  enum class Start { ThroughTimeZero, Held };
  // A session on the image loaded anew.
  explicit Session(const std::string& image, Start start = Start::ThroughTimeZero);
  // A session on a loaded image, put back to reset first; `image` must
  // outlive the session.
  explicit Session(LoadedImage& image, Start start = Start::ThroughTimeZero);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Board& board() { return *board_; }
  const Board& board() const { return *board_; }
  const LoadedImage& image() const { return *image_; }

  void send(Link link, const std::string& bytes) { board_->send(link, bytes); }
  Stop run_until_idle(Cycles limit = seconds(600)) { return board_->run_until_idle(limit); }
  Stop run_for(Cycles cycles) { return board_->run_until(board_->now() + cycles); }
  Cycles now() const { return board_->now(); }

  // Everything the firmware has put on the link's wire so far.
  std::string output(Link link) const;
  // Activity LED flashes (rising edges) since board time `from`.
  int flashes(Cycles from = 0) const;

  // An application global by its name.
  template <typename T>
  volatile T& global(const char* name) const {
    return *static_cast<volatile T*>(symbol(name));
  }
  int flag(const char* name) const { return global<int>(name); }
  // A global that some images have: null in the others.
  template <typename T>
  const volatile T* find_global(const char* name) const {
    return static_cast<const volatile T*>(image_->find_symbol(name));
  }
  // The bytes of an application buffer of `size` bytes.
  std::string bytes(const char* name, size_t size) const;

  static std::string image_path(const std::string& image) { return Image::path_of(image); }

 private:
  void* symbol(const char* name) const { return image_->symbol(name); }

  std::unique_ptr<Image> own_;
  LoadedImage* image_;
  std::unique_ptr<Board> board_;
};

}  // namespace sim
