// A GNU ld link map read into its output sections and their input sections,
// and each object's share of flash and RAM from it: what the image checks
// and ./phstation size (through map_shares) take from a chip image's map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace linkmap {

struct MapSection {
  std::string name;
  uint32_t address = 0;
  uint32_t size = 0;
  // Input sections: the object or archive member ("" for alignment fill),
  // and the output section that holds it.
  std::string file;
  std::string output;
  // Output sections: where the section's bytes are stored, when the map names
  // a load address apart from its address (a section copied from flash).
  std::optional<uint32_t> load_address;
};

// A region of the linker script's MEMORY.
struct MemoryRegion {
  std::string name;
  uint32_t origin = 0;
  uint32_t length = 0;
};

struct LinkMap {
  std::vector<MemoryRegion> regions;
  std::vector<MapSection> outputs;
  // The input sections of every output section, alignment fill ("*fill*")
  // and common symbols ("COMMON") among them.
  std::vector<MapSection> inputs;
};

// The memory regions of the map's "Memory Configuration", and the output and
// input sections of its "Linker script and memory map".
LinkMap read_map(const std::string& text);

// One object's bytes in flash and in RAM.
struct Share {
  std::string object;
  uint32_t flash = 0;
  uint32_t ram = 0;
};

// Each object's share: the sizes of its input sections in the output sections
// flash holds and in those RAM holds (.data and .tdata in both: stored in
// flash, copied to RAM). An object is named by its source path in the build
// ("app/main.cpp") or by its archive member ("libc.a(memcpy.c.o)"); fill is
// "(alignment)", or "(stack reserve)" in .stack. What the image's totals,
// `flash_total` and `ram_total`, hold beyond all the shares is
// "(gaps between sections)". Objects with nothing in either are left out;
// the rest come in the order of their names.
std::vector<Share> object_shares(const LinkMap& map, uint32_t flash_total, uint32_t ram_total);

}  // namespace linkmap
