// map_shares FLASH RAM MAP: each object's share of a chip image's flash and
// RAM from its link map, one line each, for ./phstation size, which gives the
// image's totals and sorts the lines.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "hostio/read_file.h"
#include "imagetools/link_map.h"

namespace {

std::optional<uint32_t> count(std::string_view text) {
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

double percent(uint32_t part, uint32_t whole) { return whole != 0 ? 100.0 * part / whole : 0; }

}  // namespace

int main(int argc, char** argv) {
  const std::optional<uint32_t> flash = argc == 4 ? count(argv[1]) : std::nullopt;
  const std::optional<uint32_t> ram = argc == 4 ? count(argv[2]) : std::nullopt;
  if (!flash || !ram) {
    std::fputs("usage: map_shares FLASH RAM MAP (the image's bytes of flash and RAM)\n", stderr);
    return 2;
  }
  const std::optional<std::string> text = hostio::read_file(argv[3]);
  if (!text) {
    std::fprintf(stderr, "map_shares: cannot read %s: %s\n", argv[3], std::strerror(errno));
    return 1;
  }
  for (const linkmap::Share& s : linkmap::object_shares(linkmap::read_map(*text), *flash, *ram)) {
    std::printf("%8u %6.1f %% %8u %6.1f %%  %s\n", s.flash, percent(s.flash, *flash), s.ram,
                percent(s.ram, *ram), s.object.c_str());
  }
  return 0;
}
