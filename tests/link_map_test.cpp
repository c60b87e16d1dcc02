// The link map reader (imagetools/link_map.h) on a map in GNU ld's layout:
// the sections of the memory map alone, long names on two lines, and each
// object's share of flash and RAM that ./phstation size prints.
#include "imagetools/link_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using linkmap::MapSection;

// Sections listed before the memory map, as the discarded ones are, are not
// the image's.
constexpr const char* kMap =
    "Discarded input sections\n"
    "\n"
    " .text          0x00000000       0x40 CMakeFiles/quellor.dir/app/unused.cpp.obj\n"
    "\n"
    "Linker script and memory map\n"
    "\n"
    "                0x00000500                        __STACK_SIZE = 0x500\n"
    "\n"
    ".intvecs        0x00000000      0x26c\n"
    " *(.intvecs)\n"
    " .intvecs       0x00000000      0x26c CMakeFiles/quellor.dir/startup/vectors.cpp.obj\n"
    "                0x00000000                g_pfnVectors\n"
    "\n"
    ".text           0x00000270       0x5c\n"
    " .text.startup.main\n"
    "                0x00000270       0x34 CMakeFiles/quellor.dir/app/main.cpp.obj\n"
    "                0x00000270                main\n"
    " *fill*         0x000002a4        0x4 \n"
    " .text          0x000002a8       0x24 /usr/lib/picolibc/lib/libc.a(memcpy.c.o)\n"
    "\n"
    ".ARM.extab\n"
    " *(.ARM.extab* .gnu.linkonce.armextab.*)\n"
    "\n"
    ".stack          0x20000000      0x500\n"
    " *fill*         0x20000000      0x500 \n"
    "\n"
    ".data           0x20000500        0x4 load address 0x000002cc\n"
    " .data.btn1     0x20000500        0x4 CMakeFiles/quellor.dir/app/state.cpp.obj\n"
    "\n"
    ".bss            0x20000504        0x8 load address 0x000002d0\n"
    " .bss.pH        0x20000504        0x4 CMakeFiles/quellor.dir/app/state.cpp.obj\n"
    " COMMON         0x20000508        0x4 CMakeFiles/quellor.dir/app/main.cpp.obj\n"
    "\n"
    ".comment        0x00000000       0x26\n"
    " .comment       0x00000000       0x26 CMakeFiles/quellor.dir/app/main.cpp.obj\n";

TEST(LinkMap, ReadsTheOutputSectionsAndTheirInputsOfTheMemoryMapOnly) {
  const linkmap::LinkMap map = linkmap::read_map(kMap);
  std::vector<std::string> outputs;
  for (const MapSection& s : map.outputs) outputs.push_back(s.name);
  EXPECT_EQ(outputs, (std::vector<std::string>{".intvecs", ".text", ".ARM.extab", ".stack", ".data",
                                               ".bss", ".comment"}));
  EXPECT_EQ(map.outputs[1].size, 0x5cu);
  EXPECT_EQ(map.outputs[2].size, 0u);
  EXPECT_EQ(map.outputs[4].load_address, 0x2ccu);
  EXPECT_EQ(map.outputs[3].load_address, std::nullopt);

  ASSERT_EQ(map.inputs.size(), 9u);
  const MapSection& main = map.inputs[1];  // its name alone on its line
  EXPECT_EQ(main.name, ".text.startup.main");
  EXPECT_EQ(main.address, 0x270u);
  EXPECT_EQ(main.size, 0x34u);
  EXPECT_EQ(main.file, "CMakeFiles/quellor.dir/app/main.cpp.obj");
  EXPECT_EQ(main.output, ".text");
  EXPECT_EQ(map.inputs[2].name, "*fill*");
  EXPECT_EQ(map.inputs[2].file, "");
  EXPECT_EQ(map.inputs[7].name, "COMMON");
  EXPECT_EQ(map.inputs[7].output, ".bss");
}

// Flash 0x2d0 (720) bytes: 0x26c + 0x34 + 4 + 0x24 + 4 = 716 in input
// sections, 4 in a gap; RAM 0x50c, all of it in input sections.
TEST(LinkMap, EachObjectsShareOfFlashAndRam) {
  struct Expected {
    const char* object;
    uint32_t flash, ram;
  };
  const Expected expected[] = {
      {"(alignment)", 4, 0},
      {"(gaps between sections)", 4, 0},
      {"(stack reserve)", 0, 0x500},
      {"app/main.cpp", 0x34, 4},
      {"app/state.cpp", 4, 8},
      {"libc.a(memcpy.c.o)", 0x24, 0},
      {"startup/vectors.cpp", 0x26c, 0},
  };
  const std::vector<linkmap::Share> shares =
      linkmap::object_shares(linkmap::read_map(kMap), 0x2d0, 0x50c);
  ASSERT_EQ(shares.size(), std::size(expected));
  for (size_t i = 0; i < shares.size(); ++i) {
    EXPECT_EQ(shares[i].object, expected[i].object);
    EXPECT_EQ(shares[i].flash, expected[i].flash) << expected[i].object;
    EXPECT_EQ(shares[i].ram, expected[i].ram) << expected[i].object;
  }
}

}  // namespace
