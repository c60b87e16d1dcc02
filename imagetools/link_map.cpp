// Reading a GNU ld link map. In its memory map an output section starts a
// line (".text  0x00000270  0x2a88"); its input sections are indented by one
// space (" .text.main  0x00000270  0x34 CMakeFiles/app.dir/main.cpp.obj"),
// and a name too long for its column stands alone, its address, size and
// file on the next line.
#include "imagetools/link_map.h"

#include <charconv>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

namespace linkmap {

namespace {

// Splits at any run of whitespace, so the indentation that tells input from output sections is
// lost here and must be tested on the line itself. A blank line gives an empty list.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// "0x..." as ld prints addresses and sizes.
std::optional<uint32_t> hex(std::string_view text) {
  // `from_chars` takes no "0x" itself, so the prefix is checked and skipped here. A bare "0x",
  // trailing characters and a value beyond 32 bits all give nullopt.
  if (!text.starts_with("0x") || text.size() == 2) return std::nullopt;
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data() + 2, end, value, 16);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Exactly one space may stand before the dot, so more deeply indented lines do not count as input
// sections.
bool input_line(std::string_view line) {
  return line.starts_with(" .") || line.starts_with(" *fill*") || line.starts_with(" COMMON");
}

// "CMakeFiles/quellor.dir/app/main.cpp.obj" is app/main.cpp; an archive's
// member keeps its archive's name without the directory.
std::string object_name(const std::string& file) {
  if (const size_t dir = file.rfind(".dir/"); dir != std::string::npos) {
    std::string name = file.substr(dir + 5);
    if (name.ends_with(".obj")) name.resize(name.size() - 4);
    return name;
  }
  // Without a slash `rfind` gives npos, and npos + 1 wraps to 0, which keeps the whole name. An
  // empty name stays empty.
  return file.substr(file.rfind('/') + 1);
}

}  // namespace

// One iterator runs through both loops: the first collects regions and stops at the memory map's
// heading, the second goes on from there. Without that heading the result has no sections.
LinkMap read_map(const std::string& text) {
  LinkMap map;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto line = lines.begin();
  bool memory = false;
  // "SRAM             0x20000000         0x00008000         xrw"
  for (; line != lines.end() && !line->starts_with("Linker script and memory map"); ++line) {
    memory = memory || line->starts_with("Memory Configuration");
    if (!memory) continue;
    const std::vector<std::string> words = words_of(*line);
    // The hex tests drop the table's column titles. The "*default*" line that ld puts last passes
    // them and is kept as a region like the others.
    if (words.size() >= 3 && hex(words[1]) && hex(words[2])) {
      map.regions.push_back({words[0], *hex(words[1]), *hex(words[2])});
    }
  }
  std::string output;
  for (; line != lines.end(); ++line) {
    const bool is_output = line->starts_with(".");
    if (!is_output && !input_line(*line)) continue;
    std::vector<std::string> words = words_of(*line);
    // Joins a name that stands alone with its next line, but only when that line starts with two
    // hex numbers. " .text.long_name" and then "0x00000270 0x34 main.cpp.obj" become the same four
    // words as a one-line entry, and the extra `++line` keeps the second line from being looked at
    // again.
    if (words.size() == 1 && line + 1 != lines.end()) {
      const std::vector<std::string> next = words_of(*(line + 1));
      if (next.size() >= 2 && hex(next[0]) && hex(next[1])) {
        words.insert(words.end(), next.begin(), next.end());
        ++line;
      }
    }
    // `words[0]` exists because the tests above let through only lines with some text. A section
    // without numbers is kept with address and size 0.
    MapSection section{words[0], 0, 0, {}, {}, {}};
    if (words.size() >= 3 && hex(words[1]) && hex(words[2])) {
      section.address = *hex(words[1]);
      section.size = *hex(words[2]);
      if (!is_output && words.size() >= 4) section.file = words[3];
      // ".data 0x20000400 0x4 load address 0x000032bc"
      if (is_output && words.size() >= 6 && words[3] == "load" && words[4] == "address") {
        section.load_address = hex(words[5]);
      }
    }
    if (is_output) {
      output = section.name;
      map.outputs.push_back(std::move(section));
    } else {
      // Input sections belong to the output section read last, so the order of the lines matters.
      section.output = output;
      map.inputs.push_back(std::move(section));
    }
  }
  return map;
}

std::vector<Share> object_shares(const LinkMap& map, uint32_t flash_total, uint32_t ram_total) {
  static const std::set<std::string> kInFlash = {
      ".intvecs",   ".text",   ".rodata",  ".init_array", ".ARM.extab",
      ".ARM.exidx", ".glue_7", ".glue_7t", ".data",       ".tdata"};
  static const std::set<std::string> kInRam = {".stack", ".data", ".tdata", ".tbss", ".bss"};
  std::map<std::string, Share> shares;
  uint32_t flash = 0, ram = 0;
  for (const MapSection& input : map.inputs) {
    const bool in_flash = kInFlash.contains(input.output);
    const bool in_ram = kInRam.contains(input.output);
    // Sections in neither set, such as debug information, take no room on the chip and get no
    // share.
    if (input.size == 0 || (!in_flash && !in_ram)) continue;
    std::string object = object_name(input.file);
    // Fill has no file in the map, so it is gathered under a made-up name instead of an empty one.
    if (input.name == "*fill*")
      object = input.output == ".stack" ? "(stack reserve)" : "(alignment)";
    // Creates a zeroed share at the object's first section and adds to it after that. 16 bytes of
    // .data count 16 in flash and 16 in RAM.
    Share& share = shares[object];
    share.object = object;
    if (in_flash) {
      share.flash += input.size;
      flash += input.size;
    }
    if (in_ram) {
      share.ram += input.size;
      ram += input.size;
    }
  }
  // Compared before subtracting, as the unsigned difference would wrap when the shares exceed the
  // total. A flash total of 1000 with shares of 990 leaves a gap of 10.
  if (flash_total > flash || ram_total > ram) {
    Share& gaps = shares["(gaps between sections)"];
    gaps.object = "(gaps between sections)";
    if (flash_total > flash) gaps.flash += flash_total - flash;
    if (ram_total > ram) gaps.ram += ram_total - ram;
  }
  std::vector<Share> list;
  list.reserve(shares.size());
  // The map's iteration order gives the order by name.
  for (auto& [object, share] : shares) list.push_back(std::move(share));
  return list;
}

}  // namespace linkmap
