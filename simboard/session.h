// One firmware image on a fresh simulated board: the test API.
//
// A session loads the image's host build anew, so every run starts from the
// reset state with the application's globals at their initial values, and
// normally runs it through time 0 (bring-up done, first wait reached), so that
// bytes sent afterwards meet configured links.
#pragma once

#include <string>

#include "simboard/board_model.h"

namespace sim {

class Session {
 public:
  enum class Start { ThroughTimeZero, Held };
  explicit Session(const std::string& image, Start start = Start::ThroughTimeZero);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Board& board() { return *board_; }
  const Board& board() const { return *board_; }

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
  // The bytes of an application buffer of `size` bytes.
  std::string bytes(const char* name, size_t size) const;

  static std::string image_path(const std::string& image);

 private:
  void* symbol(const char* name) const;

  std::string path_;
  void* handle_ = nullptr;
  Board* board_ = nullptr;
};

}  // namespace sim
