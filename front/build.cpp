// The commands about the build trees: setup, build, clean, size, version.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "front/front.h"

namespace front {

namespace fs = std::filesystem;

int cmd_setup(Context& c, const Args& args) {
  if (asks_help(c, "setup", args)) return 0;
  no_arguments(c, "setup", args);
  lock_build_tree(c);
  c.out << "phstation setup: all " << c.packages.size()
        << " packages the build and the tests need are installed\n";
  return 0;
}

namespace {

// All in bytes, with sram_base the address where SRAM starts.
struct Memories {
  unsigned long flash_total = 0, sram_base = 0, sram_total = 0;
};

// The chip's memories as an image was linked for them, from its link map's
// MEMORY (which the image checks hold to board/tm4c123_registers.h).
Memories image_memories(Context& c, const std::string& image) {
  const std::string map = c.chip_dir() + "/" + image + ".map";
  std::istringstream in(read_text(map));
  Memories m;
  bool flash = false, sram = false;
  for (std::string line; std::getline(in, line);) {
    // The memory table comes before this heading. Stopping here keeps later lines that begin with
    // FLASH or SRAM from overwriting its figures.
    if (line.starts_with("Linker script and memory map")) break;
    std::istringstream words(line);
    std::string name, origin, length;
    // A line with fewer words leaves the rest empty, and the tests for "0x" then pass over it. A
    // FLASH line with length 0x00040000 gives a flash_total of 262144.
    words >> name >> origin >> length;
    if (name == "FLASH" && length.starts_with("0x")) {
      m.flash_total = std::stoul(length, nullptr, 16);
      flash = true;
    } else if (name == "SRAM" && origin.starts_with("0x") && length.starts_with("0x")) {
      m.sram_base = std::stoul(origin, nullptr, 16);
      m.sram_total = std::stoul(length, nullptr, 16);
      sram = true;
    }
  }
  // Both are needed: the totals are the divisors of the percentages, and image_ram measures from
  // sram_base.
  if (!flash || !sram) {
    c.err << "phstation: no FLASH and SRAM in the memory configuration of " << map << "\n";
    throw Exit{kExitFailed};
  }
  return m;
}

// An image's flash, the span it stores from address 0 (what IMAGE.bin
// holds), and RAM, the span of SRAM its sections take from the start of
// SRAM: the figures of the linker's memory-usage report.
unsigned long image_flash(Context& c, const std::string& image) {
  struct stat s {};
  stat((c.chip_dir() + "/" + image + ".bin").c_str(), &s);
  return static_cast<unsigned long>(s.st_size);
}

// Takes the highest end of a section in SRAM, so gaps between sections count as used. With SRAM at
// 0x20000000, a last section at 0x20000400 of 0x200 bytes ends at 0x20000600 and gives 1536 bytes.
unsigned long image_ram(Context& c, const std::string& image, const Memories& m) {
  std::string sizes;
  c.host.capture({{"arm-none-eabi-size", "-A", c.chip_dir() + "/" + image + ".elf"}}, sizes);
  std::istringstream in(sizes);
  unsigned long end = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name;
    unsigned long size = 0, address = 0;
    // The headings and the total line lack a name followed by two numbers, and are passed over
    // here.
    if (!(words >> name >> size >> address)) continue;
    // Debugging sections have address 0 and flash lies below SRAM, so the address test leaves both
    // out.
    if (size > 0 && address >= m.sram_base) end = std::max(end, address + size);
  }
  // The figures are unsigned: without this test an image with nothing in SRAM would wrap to a huge
  // number instead of giving 0.
  return end > m.sram_base ? end - m.sram_base : 0;
}

// Two decimals and no sign: 65536 of 262144 gives "25.00". The total must not be zero.
std::string percent(unsigned long n, unsigned long total) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f",
                100.0 * static_cast<double>(n) / static_cast<double>(total));
  return text;
}

// The values go straight to snprintf, so each must match its conversion in the format, and strings
// must be passed as C strings. A row holds at most 255 characters.
std::string format_row(const char* format, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

void print_sizes(Context& c, const std::vector<std::string>& shown) {
  // The heading's totals come from the first image alone, so shown must not be empty; 262144 bytes
  // print as "of 256 KB". Each row below takes its percentages from its own image's map.
  const Memories first = image_memories(c, shown[0]);
  c.out << format_row("%-14s %10s %10s %10s %10s\n", "image", "flash (B)",
                      ("of " + std::to_string(first.flash_total / 1024) + " KB").c_str(), "RAM (B)",
                      ("of " + std::to_string(first.sram_total / 1024) + " KB").c_str());
  for (const std::string& image : shown) {
    const Memories m = image_memories(c, image);
    const unsigned long flash = image_flash(c, image), ram = image_ram(c, image, m);
    c.out << format_row("%-14s %10lu %8s %% %10lu %8s %%\n", image.c_str(), flash,
                        percent(flash, m.flash_total).c_str(), ram,
                        percent(ram, m.sram_total).c_str());
  }
}

// The largest symbols of an image and each object's share of its flash and
// RAM, from its ELF file and link map.
void print_image_detail(Context& c, const std::string& image) {
  const Memories m = image_memories(c, image);
  const unsigned long flash = image_flash(c, image), ram = image_ram(c, image, m);
  c.out << "\n"
        << image << ": the largest symbols\n"
        << format_row("%8s  %-9s %s\n", "bytes", "memory", "symbol");
  std::string symbols;
  c.host.capture({{"arm-none-eabi-nm", "-S", "-C", c.chip_dir() + "/" + image + ".elf"}}, symbols);
  // Aliases (one address and size under several names) share a line.
  struct Symbol {
    unsigned long size = 0;
    std::string where, names;
  };
  std::map<std::string, Symbol> by_key;
  std::istringstream in(symbols);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string address, size, type, name, rest;
    if (!(words >> address >> size >> type >> name)) continue;
    // A demangled C++ name can hold spaces, as "f(int, char)" does. The rest of the line keeps its
    // leading space, so appending it restores the name.
    std::getline(words, rest);
    name += rest;
    // Address and size together make the key, so two symbols at one address with different sizes
    // stay apart.
    Symbol& s = by_key[concat(address, " ", size)];
    s.names += (s.names.empty() ? "" : ", ") + name;
    s.size = std::stoul(size, nullptr, 16);
    const bool data = type == "d" || type == "D";
    // Initialized data counts in both memories, since its starting values are stored in flash and
    // copied to RAM at startup. Anything else at or above sram_base takes RAM alone.
    s.where = std::stoul(address, nullptr, 16) < m.sram_base ? "flash" : data ? "flash+RAM" : "RAM";
  }
  std::vector<Symbol> sorted;
  sorted.reserve(by_key.size());
  for (auto& [key, s] : by_key) sorted.push_back(s);
  // Being stable, the sort leaves symbols of equal size in the order of their keys, so the list is
  // the same from run to run.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Symbol& a, const Symbol& b) { return a.size > b.size; });
  if (sorted.size() > 15) sorted.resize(15);
  for (const Symbol& s : sorted)
    c.out << format_row("%8lu  %-9s %s\n", s.size, s.where.c_str(), s.names.c_str());
  c.out << "\n"
        << image << ": each object's share of flash (" << flash << " B) and RAM (" << ram
        << " B), from " << image << ".map\n"
        << format_row("%8s %8s %8s %8s  %s\n", "flash", "%", "RAM", "%", "object");
  std::string shares;
  // The tool must already be built in the host tree; cmd_size sees to that before it calls this
  // function. It is given the two totals that the heading shows.
  c.host.capture({{c.host_dir() + "/map_shares", std::to_string(flash), std::to_string(ram),
                   c.chip_dir() + "/" + image + ".map"}},
                 shares);
  std::vector<std::string> lines;
  std::istringstream rows(shares);
  for (std::string line; std::getline(rows, line);) lines.push_back(line);
  // Skips n words and reads the next as a number; a missing word or one that is not a number
  // counts as 0, so such lines sort last among positive shares.
  const auto field = [](const std::string& line, int n) {
    std::istringstream words(line);
    double v = 0;
    std::string w;
    for (int i = 0; i < n; ++i) words >> w;
    if (!(words >> v)) v = 0;
    return v;
  };
  // Largest first by the first word, which stands under flash in the heading, with ties settled by
  // the fourth. The lines themselves are printed as the tool wrote them.
  std::stable_sort(lines.begin(), lines.end(), [&](const std::string& a, const std::string& b) {
    if (field(a, 0) != field(b, 0)) return field(a, 0) > field(b, 0);
    return field(a, 3) > field(b, 3);
  });
  for (const std::string& line : lines) c.out << line << "\n";
}

// IMAGE at most, the options -v (when `verbose` is taken) and --help.
std::string one_image(Context& c, std::string_view command, const Args& args, bool verbose) {
  // Stays empty when no image is named, which the callers take to mean all images.
  std::string image;
  for (const std::string& a : args) {
    // Where `verbose` is false, as for size, -v falls through to the next branch and is refused as
    // unknown.
    if (a == "-v" && verbose) {
      c.verbose = true;
    } else if (a.starts_with("-")) {
      refuse(c, command, "unknown option '" + a + "'");
    } else if (!image.empty()) {
      refuse(c, command, concat("one image only: ", image, ", then '", a, "'"));
    } else {
      image = a;
    }
  }
  if (!image.empty()) check_image(c, command, image);
  return image;
}

}  // namespace

int cmd_size(Context& c, const Args& args) {
  if (asks_help(c, "size", args)) return 0;
  const std::string image = one_image(c, "size", args, false);
  lock_build_tree(c);
  std::vector<std::string> shown;
  if (image.empty()) {
    for (const Image& i : c.images) shown.push_back(i.name);
  } else {
    shown = {image};
  }
  // Every image is checked before anything is printed, so a missing file cannot leave half a table
  // behind.
  for (const std::string& i : shown) {
    if (!file_exists(c.chip_dir() + "/" + i + ".map") ||
        !file_exists(c.chip_dir() + "/" + i + ".bin")) {
      c.err << "phstation size: no " << c.chip_dir() << "/" << i << ".map or " << i
            << ".bin; build it first (./phstation build " << i << ")\n";
      return kExitFailed;
    }
  }
  // The objects' shares come from the map reader of the image checks, a host tool.
  if (!image.empty()) {
    say_building(c, "map_shares (build/host)");
    configure_once(c, "host", c.host_dir(), {"-DPHS_CHIP_BUILD_DIR=" + c.chip_dir()});
    build_quietly(c, c.host_dir(), {"map_shares"});
    say_built(c);
  }
  print_sizes(c, shown);
  // The detail is given only for a single named image; with none named, the table is all there is.
  if (!image.empty()) print_image_detail(c, image);
  return 0;
}

int cmd_build(Context& c, const Args& args) {
  if (asks_help(c, "build", args)) return 0;
  const std::string image = one_image(c, "build", args, true);
  lock_build_tree(c);
  start_building_clock();
  std::vector<std::string> shown;
  // With an image named, only its chip image and host module are asked for; otherwise both sides
  // are built in full.
  if (!image.empty()) {
    build_chip(c, {image});
    build_host(c, {image});
    say_built(c, image + "'s chip image and host module");
    shown = {image};
  } else {
    build_chip(c);
    build_host(c);
    say_built(c, "the chip images and the host side");
    for (const Image& i : c.images) shown.push_back(i.name);
  }
  // Must follow build_chip, as the figures are read from the maps and binaries it leaves. Unlike
  // cmd_size, nothing here checks first that they exist.
  print_sizes(c, shown);
  link_compile_database(c);
  return 0;
}

// The build trees; what runs found (the fuzz corpus and findings, the
// cross-check's differences) and the package stamp stay.
int cmd_clean(Context& c, const Args& args) {
  if (asks_help(c, "clean", args)) return 0;
  if (!args.empty()) refuse(c, "clean", "takes no arguments: '" + args[0] + "'");
  lock_build_tree(c);
  std::vector<std::string> removed;
  std::error_code error;
  for (const char* dir : {"host", "tm4c123", "run", "bench", "front"}) {
    if (!fs::exists(c.build(dir))) continue;
    fs::remove_all(c.build(dir), error);
    removed.push_back(std::string("build/") + dir);
  }
  if (is_dir(c.fuzz_dir())) {
    // The names are gathered before anything is removed, so the directory does not change under
    // its iterator. They are sorted because the iterator's order is unspecified.
    std::vector<std::string> entries;
    for (const fs::directory_entry& e : fs::directory_iterator(c.fuzz_dir(), error))
      entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    for (const std::string& name : entries) {
      if (name == "corpus" || name == "findings") continue;
      fs::remove_all(c.fuzz_dir() + "/" + name, error);
      removed.push_back("build/fuzz/" + name);
    }
  }
  const std::string link = c.top + "/compile_commands.json";
  // symlink_status looks at the link itself, so a link whose target is gone is still found, where
  // exists would follow it and say no. A regular file of this name is left alone.
  if (fs::is_symlink(fs::symlink_status(link, error))) {
    fs::remove(link, error);
    removed.push_back("compile_commands.json");
  }
  if (removed.empty()) {
    c.out << "phstation clean: nothing to remove\n";
  } else {
    c.out << "phstation clean: removed " << join(removed) << "\n";
  }
  std::vector<std::string> kept;
  // Only reports: these entries stay because the removals above pass them by. A new entry to be
  // kept under build/fuzz must also be added to the names skipped there.
  for (const char* entry :
       {"build/packages.stamp", "build/fuzz/corpus", "build/fuzz/findings", "build/crosscheck"}) {
    if (fs::exists(c.top + "/" + entry)) kept.emplace_back(entry);
  }
  if (!kept.empty()) c.out << "phstation clean: kept " << join(kept) << "\n";
  return 0;
}

// The commit this tree is at, as git describes it, or unknown when the tree
// is not the top of a git checkout.
int cmd_version(Context& c, const Args& args) {
  if (asks_help(c, "version", args)) return 0;
  no_arguments(c, "version", args);
  std::string top_level, version;
  // Git's own complaint outside a checkout is hidden, since that case is answered with "unknown".
  const std::vector<hostio::Redirect> quiet = {hostio::Redirect(2, "/dev/null")};
  std::error_code error;
  // The top level must be this very directory: a tree unpacked inside another repository would
  // otherwise show that repository's commit. equivalent compares the directories rather than their
  // spelling, so a path through a symbolic link still matches. describe runs only once this holds.
  if (c.host.capture({{"git", "-C", c.top, "rev-parse", "--show-toplevel"}, quiet}, top_level) ==
          0 &&
      fs::equivalent(top_level.substr(0, top_level.find('\n')), c.top, error) &&
      c.host.capture({{"git", "-C", c.top, "describe", "--always", "--dirty"}, quiet}, version) ==
          0) {
    // Drops the newline that git ends its line with, and anything after it.
    version.resize(version.find('\n') == std::string::npos ? version.size() : version.find('\n'));
  } else {
    // A describe that failed may have left some output, which must not be printed as a version.
    version.clear();
  }
  c.out << "phstation " << (version.empty() ? "unknown" : version) << "\n";
  return 0;
}

}  // namespace front
