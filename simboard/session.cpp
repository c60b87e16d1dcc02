// One firmware image on a fresh simulated board.
#include "simboard/session.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace sim {

namespace {

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "simulated board: %s\n", what.c_str());
  std::abort();
}

}  // namespace

std::string Session::image_path(const std::string& image) {
  const char* dir = std::getenv("PHS_IMAGE_DIR");
  return std::string(dir != nullptr ? dir : PHS_DEFAULT_IMAGE_DIR) + "/lib" + image + ".so";
}

Session::Session(const std::string& image, Start start) : path_(image_path(image)) {
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error("cannot load image " + image + ": " + dlerror());
  ImageEntry entry;
  entry.main = reinterpret_cast<int (*)()>(symbol("main"));
  entry.vectors = static_cast<const std::array<Vector, kVectorCount>*>(symbol("g_pfnVectors"));
  for (const char* name : {"NmiSR", "FaultISR", "IntDefaultHandler"})
    entry.park_handlers.emplace_back(reinterpret_cast<Vector>(symbol(name)), name);
  board_ = new Board(std::move(entry));
  if (start == Start::ThroughTimeZero) board_->run_until(0);
}

Session::~Session() {
  delete board_;
  dlclose(handle_);
  // A module that stays loaded would keep its globals for the next session.
  if (void* still = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    dlclose(still);
    fatal(path_ + " stays loaded; the next session would not start from reset");
  }
}

void* Session::symbol(const char* name) const {
  void* address = dlsym(handle_, name);
  if (address == nullptr) fatal(path_ + " has no symbol " + name);
  return address;
}

std::string Session::output(Link link) const {
  std::string out;
  for (const WireByte& w : board_->transmitted(link)) out.push_back(static_cast<char>(w.byte));
  return out;
}

int Session::flashes(Cycles from) const {
  int n = 0;
  for (const Event& e : board_->events()) n += e.kind == Event::Kind::LedOn && e.at >= from;
  return n;
}

std::string Session::bytes(const char* name, size_t size) const {
  const auto* p = static_cast<const unsigned char*>(symbol(name));
  return std::string(p, p + size);
}

}  // namespace sim
