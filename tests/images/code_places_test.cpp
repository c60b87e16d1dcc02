// Where a chip image's code is in its source (imagetools/code_places.h): the
// line that the DWARF line table gives an address is the one the toolchain's
// addr2line gives, at the start and in the middle of every function of each
// image, and the function named is the innermost symbol's that holds it.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "images/image_table.h"
#include "imagetools/code_places.h"
#include "imagetools/elf_image.h"
#include "tests/images/image_analysis.h"

namespace {

std::string hex(uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// addr2line's "DIR/FILE:LINE (discriminator N)" as the places give it, FILE:LINE;
// its "??:0" or "??:?" for a line it does not know as "".
std::string file_line(const std::string& said) {
  std::string text = said.substr(0, said.find(" (discriminator"));
  if (text.starts_with("??:")) return {};
  const size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

class ChipImagePlaces : public ::testing::TestWithParam<images::Image> {};

TEST_P(ChipImagePlaces, LinesAreAddr2linesAndFunctionsTheSymbols) {
  const std::string path = std::string(PHS_CHIP_BUILD_DIR "/") + GetParam().name + ".elf";
  const elf::Image image(path);
  const elf::CodePlaces places(image);
  struct Place {
    uint32_t address, offset;  // into the function
    std::string name;
  };
  std::vector<Place> addresses;
  for (const elf::Symbol& s : image.symbols()) {
    if (s.type != elf::kSttFunc || s.size < 2) continue;
    const uint32_t start = s.value & ~1u, middle = s.size / 2 & ~1u;
    addresses.push_back({start, 0, s.name});
    addresses.push_back({start + middle, middle, s.name});
  }
  ASSERT_GT(addresses.size(), 20u);
  std::string command = std::string(PHS_ARM_ADDR2LINE) + " -e " + path;
  for (const Place& p : addresses) command += " " + hex(p.address);
  const std::optional<std::string> output = image_analysis::command_output(command);
  ASSERT_TRUE(output) << command;
  std::istringstream said(*output);
  int with_lines = 0;
  for (const Place& p : addresses) {
    std::string line;
    ASSERT_TRUE(std::getline(said, line)) << command;
    const std::string expected = file_line(line);
    EXPECT_EQ(places.line(p.address), expected) << p.name << " at " << hex(p.address);
    with_lines += !expected.empty();
    // The innermost function holding it: libgcc's have entry points inside
    // others, and aliases share an address.
    uint32_t innermost = p.address - p.offset;
    for (const elf::Symbol& s : image.symbols()) {
      const uint32_t start = s.value & ~1u;
      if (s.type == elf::kSttFunc && start > innermost && start <= p.address &&
          p.address - start < s.size)
        innermost = start;
    }
    const std::string tail =
        "+" + hex(p.address - innermost) + (expected.empty() ? "" : ", " + expected);
    const std::string described = places.describe(p.address);
    EXPECT_TRUE(described.ends_with(tail)) << described << " for " << p.name << tail;
    if (p.name == "main") {
      EXPECT_EQ(described, "main" + tail);
    }
  }
  EXPECT_GT(with_lines, static_cast<int>(addresses.size()) / 2) << "most of the code has lines";
}

INSTANTIATE_TEST_SUITE_P(Images, ChipImagePlaces, testing::ValuesIn(images::kImages),
                         [](const testing::TestParamInfo<images::Image>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
