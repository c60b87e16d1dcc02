// One firmware image on a fresh simulated board.
#include "simboard/session.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim {

namespace {

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "simulated board: %s\n", what.c_str());
  std::abort();
}

struct Section {
  ElfW(Addr) address;
  ElfW(Xword) size;
};

// The named sections' addresses and sizes in the module file at `path`.
std::vector<Section> sections(const std::string& path, std::initializer_list<const char*> names) {
  std::ifstream in(path, std::ios::binary);
  const std::string file(std::istreambuf_iterator<char>(in), {});
  ElfW(Ehdr) header;
  if (file.size() < sizeof header) fatal(path + " is not an ELF file");
  std::memcpy(&header, file.data(), sizeof header);
  auto shdr = [&](size_t i) {
    ElfW(Shdr) s;
    const size_t at = header.e_shoff + i * header.e_shentsize;
    if (at + sizeof s > file.size()) fatal(path + " has a cut section table");
    std::memcpy(&s, file.data() + at, sizeof s);
    return s;
  };
  const ElfW(Shdr) strings = shdr(header.e_shstrndx);
  std::vector<Section> found;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const ElfW(Shdr) s = shdr(i);
    if (strings.sh_offset + s.sh_name >= file.size()) continue;
    const char* name = file.c_str() + strings.sh_offset + s.sh_name;
    for (const char* wanted : names) {
      if (std::strcmp(name, wanted) == 0 && s.sh_size > 0) found.push_back({s.sh_addr, s.sh_size});
    }
  }
  return found;
}

// Plain copies, a word at a time where both sides allow: the ranges hold the
// sanitizers' poisoned red zones between globals, which no instrumented
// access (nor the C library's checked memcpy) may touch.
__attribute__((no_sanitize("address"))) void copy_bytes(unsigned char* to,
                                                        const unsigned char* from, size_t size) {
  size_t i = 0;
  if (reinterpret_cast<uintptr_t>(to) % 8 == reinterpret_cast<uintptr_t>(from) % 8) {
    for (; i < size && reinterpret_cast<uintptr_t>(to + i) % 8 != 0; ++i)
      static_cast<volatile unsigned char*>(to)[i] = from[i];
    for (; i + 8 <= size; i += 8) {
      uint64_t word;
      __builtin_memcpy(&word, from + i, 8);
      *reinterpret_cast<volatile uint64_t*>(to + i) = word;
    }
  }
  for (; i < size; ++i) static_cast<volatile unsigned char*>(to)[i] = from[i];
}

}  // namespace

std::string Image::path_of(const std::string& name) {
  const char* dir = std::getenv("PHS_IMAGE_DIR");
  return std::string(dir != nullptr ? dir : PHS_DEFAULT_IMAGE_DIR) + "/lib" + name + ".so";
}

Image::Image(const std::string& name) : path_(path_of(name)) {
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error("cannot load image " + name + ": " + dlerror());
  processor_.main_ = reinterpret_cast<int (*)()>(symbol("main"));
  processor_.vectors_ =
      static_cast<const std::array<Vector, kVectorCount>*>(symbol("g_pfnVectors"));
  for (const char* name : {"NmiSR", "FaultISR", "IntDefaultHandler"})
    processor_.parking_.emplace_back(reinterpret_cast<Vector>(symbol(name)), name);
  link_map* map = nullptr;
  if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0) fatal(path_ + ": no link map");
  for (const Section& s : sections(path_, {".data", ".bss"})) {
    Range r{reinterpret_cast<unsigned char*>(map->l_addr + s.address), {}};
    r.reset_bytes.resize(s.size);
    copy_bytes(r.reset_bytes.data(), r.at, s.size);
    data_.push_back(std::move(r));
  }
}

Image::~Image() {
  dlclose(handle_);
  // A module that stays loaded would keep its globals for the next session.
  if (void* still = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    dlclose(still);
    fatal(path_ + " stays loaded; the next session would not start from reset");
  }
}

std::string Image::HostProcessor::parking_handler(uint32_t number) const {
  const Vector entry = (*vectors_)[number];
  for (const auto& [handler, name] : parking_) {
    if (entry == handler) return name;
  }
  return entry == nullptr ? "reserved vector " + std::to_string(number) : std::string();
}

void* LoadedImage::symbol(const char* name) const {
  void* address = find_symbol(name);
  if (address == nullptr) fatal(std::string("the image has no symbol ") + name);
  return address;
}

void* Image::find_symbol(const char* name) const { return dlsym(handle_, name); }

void Image::restore_data() {
  for (Range& r : data_) copy_bytes(r.at, r.reset_bytes.data(), r.reset_bytes.size());
}

Session::Session(const std::string& image, Start start)
    : own_(std::make_unique<Image>(image)), image_(own_.get()) {
  board_ = std::make_unique<Board>(image_->processor());
  if (start == Start::ThroughTimeZero) board_->run_until(0);
}

Session::Session(LoadedImage& image, Start start) : image_(&image) {
  image_->reset();
  board_ = std::make_unique<Board>(image_->processor());
  if (start == Start::ThroughTimeZero) board_->run_until(0);
}

// The board, and with it the firmware's fiber, goes before the image.
Session::~Session() { board_.reset(); }

std::string Session::output(Link link) const {
  std::string out;
  for (const Frame& f : board_->transmitted(link)) out.push_back(static_cast<char>(f.byte));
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
