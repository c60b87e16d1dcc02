// Checks of the built chip images. Each image's ELF file is read with the
// host tools' ELF32 reader (imagetools/elf_image.h) and checked for: the vector
// table at address 0 and each of its words, the stack section and the initial
// stack pointer, the absence of any heap routine, and main's idle loop being a
// branch to itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/tm4c123_registers.h"
#include "hostio/le_words.h"
#include "images/image_table.h"
#include "imagetools/elf_image.h"
#include "tests/support/test_support.h"

namespace {

// --- What each image must hold ----------------------------------------------------

constexpr int kVectorWords = int{tm4c123::kVectorWords};

using images::Image;

// The reserved vector words, which must hold 0.
constexpr int kReservedWords = 36;

// The handler bound to vector 22, the sensor link's: the converting edition's
// interrupt handler, the others' default handler.
const char* sensor_link_handler(const Image& image) {
  return image.edition == images::Edition::Converting ? "UARTIntHandler" : "IntDefaultHandler";
}

// Words holding IntDefaultHandler: all but the stack pointer, the reserved
// words, reset's, NMI's, the hard fault's and UART0's, and UART1's when the
// image binds its own handler there.
int default_handler_words(const Image& image) {
  const bool own = std::string(sensor_link_handler(image)) != "IntDefaultHandler";
  return kVectorWords - 1 - kReservedWords - 4 - (own ? 1 : 0);
}

// The handler each vector word must enter, by symbol name; empty for a 0 word.
std::string expected_handler(const Image& image, int n) {
  switch (n) {
    case 1:
      return "ResetISR";
    case 2:
      return "NmiSR";
    case 3:
      return "FaultISR";
    case int{tm4c123::kUart0Exception}:
      return "UARTIntHandler";
    case int{tm4c123::kUart1Exception}:
      return sensor_link_handler(image);
    default:
      return tm4c123::reserved_vector(static_cast<uint32_t>(n)) ? "" : "IntDefaultHandler";
  }
}

std::filesystem::path image_path(const Image& image, const char* suffix) {
  return std::filesystem::path(PHS_CHIP_BUILD_DIR) / (std::string(image.name) + suffix);
}

class ImageCheck : public testing::TestWithParam<Image> {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use image_ and
  // table_ without checking that they were filled.
  void SetUp() override {
    const auto path = image_path(GetParam(), ".elf");
    ASSERT_TRUE(std::filesystem::exists(path))
        << "no chip image at " << path
        << "; build the chip images first (cmake --preset tm4c123 && cmake --build --preset "
           "tm4c123) or point PHS_CHIP_BUILD_DIR at their build directory";
    try {
      image_.emplace(path.string());
    } catch (const std::runtime_error& e) {
      FAIL() << path << ": " << e.what();
    }
    const auto table = image_->contents(0, kVectorWords * 4);
    ASSERT_TRUE(table) << "no " << kVectorWords << "-word vector table stored at address 0";
    table_ = *table;
  }

  const elf::Image& image() const { return *image_; }
  // Word n as stored, little-endian, with a handler's Thumb bit still in place: vector(22) reads
  // bytes 88 to 91.
  uint32_t vector(int n) const { return hostio::le32(&table_.at(4 * static_cast<size_t>(n))); }

  uint32_t symbol_value(const std::string& name) const {
    const elf::Symbol* symbol = image().symbol(name);
    // ASSERT_NE cannot be used in a function that returns a value. The recorded failure fails the
    // test even where the 0 returned happens to match.
    EXPECT_NE(symbol, nullptr) << "no symbol " << name;
    return symbol ? symbol->value : 0;
  }

  std::optional<elf::Image> image_;
  std::vector<uint8_t> table_;
};

TEST_P(ImageCheck, VectorTableIsTheFirstThingInFlash) {
  const elf::Section* intvecs = image().section(".intvecs");
  ASSERT_NE(intvecs, nullptr);
  EXPECT_EQ(intvecs->address, 0u);
  EXPECT_EQ(intvecs->size, kVectorWords * 4u);
  const elf::Symbol* table = image().symbol("g_pfnVectors");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->value, 0u);
  EXPECT_EQ(table->size, kVectorWords * 4u);
}

TEST_P(ImageCheck, RawBinaryStartsWithTheVectorTable) {
  const std::string bin_file = slurp(image_path(GetParam(), ".bin"));
  const std::vector<uint8_t> bin(bin_file.begin(), bin_file.end());
  // Must stay fatal: std::equal below reads table_.size() bytes from bin without checking its end.
  ASSERT_GE(bin.size(), table_.size()) << "missing or short " << GetParam().name << ".bin";
  EXPECT_TRUE(std::equal(table_.begin(), table_.end(), bin.begin()));
}

TEST_P(ImageCheck, InitialStackPointerIsTheAlignedEndOfTheStackSection) {
  const elf::Section* stack = image().section(".stack");
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->type, elf::kShtNobits);
  EXPECT_EQ(stack->size, GetParam().stack);
  EXPECT_EQ(vector(0) % 8, 0u);
  EXPECT_EQ(vector(0), symbol_value("__stack_end"));
  EXPECT_EQ(vector(0), stack->address + stack->size);
}

TEST_P(ImageCheck, EveryHandlerWordHasTheThumbBit) {
  // Starts at 1 because word 0 is the stack pointer. A Cortex-M core takes its Thumb state from
  // bit 0 of the vector and faults when it is clear; words of 0 enter nothing and are passed over.
  for (int n = 1; n < kVectorWords; ++n) {
    if (vector(n) != 0) {
      EXPECT_EQ(vector(n) & 1, 1u) << "vector " << n;
    }
  }
}

TEST_P(ImageCheck, EveryWordEntersItsHandler) {
  int default_words = 0;
  int zero_words = 0;
  for (int n = 1; n < kVectorWords; ++n) {
    const std::string handler = expected_handler(GetParam(), n);
    const uint32_t expected = handler.empty() ? 0 : symbol_value(handler);
    EXPECT_EQ(vector(n), expected)
        << "vector " << n << " should be " << (handler.empty() ? "0" : handler);
    default_words += handler == "IntDefaultHandler" && vector(n) == expected;
    zero_words += vector(n) == 0;
  }
  EXPECT_EQ(default_words, default_handler_words(GetParam()));
  EXPECT_EQ(zero_words, kReservedWords);
  // The handlers are distinct routines, so equal words could not hide a wrong binding.
  EXPECT_NE(symbol_value("UARTIntHandler"), symbol_value("IntDefaultHandler"));
}

// picolibc's errno is thread-local: the block that _c_int00 hands to _set_tls
// must be the one the linker placed the thread-local variables in.
TEST_P(ImageCheck, ThreadPointerBlockIsTheLinkersTlsSegment) {
  const elf::Segment* tls = image().segment(elf::kPtTls);
  if (tls == nullptr) {
    // Having no TLS segment is fine only while no symbol is thread-local.
    for (const elf::Symbol& symbol : image().symbols()) {
      EXPECT_NE(symbol.type, elf::kSttTls)
          << symbol.name << " is thread-local but there is no TLS segment";
    }
    return;
  }
  EXPECT_EQ(symbol_value("__tls_base"), tls->address);
  // The ARM TLS layout puts an 8-byte control block at the thread pointer and the variables after
  // it, at their alignment: an alignment of 4 gives offset 8, one of 16 gives 16.
  EXPECT_EQ(symbol_value("__arm32_tls_tcb_offset"), std::max(8u, tls->align));
  EXPECT_EQ(symbol_value("__tdata_size"), tls->file_size);
  // The segment's file size covers only the initialized data; its memory size also takes in the
  // zeroed part and any gap before it. With 4 bytes of .tdata and 8 bytes of .tbss at offset 8,
  // that is 4 and 16.
  EXPECT_EQ(symbol_value("__tbss_offset") + symbol_value("__tbss_size"), tls->memory_size);
  const elf::Section* bss = image().section(".bss");
  ASSERT_NE(bss, nullptr);
  // GNU ld does not advance its address past .tbss, so the next section can land on top of it.
  // Ranges that merely touch pass.
  EXPECT_TRUE(tls->address + tls->memory_size <= bss->address ||
              bss->address + bss->size <= tls->address)
      << "the TLS block overlaps .bss";
}

TEST_P(ImageCheck, NoHeapRoutineIsLinked) {
  std::string heap_symbols;
  for (const elf::Symbol& symbol : image().symbols()) {
    const std::string& name = symbol.name;
    // Matching substrings also catches variants such as _malloc_r and _sbrk. The names are
    // gathered first so that one failure lists them all.
    if (name.find("malloc") != std::string::npos || name.find("sbrk") != std::string::npos) {
      heap_symbols += " " + name;
    }
  }
  EXPECT_TRUE(heap_symbols.empty()) << "heap routines linked:" << heap_symbols;
}

TEST_P(ImageCheck, MainIdlesInABranchToItself) {
  const elf::Symbol* main = image().symbol("main");
  ASSERT_NE(main, nullptr);
  ASSERT_EQ(main->type, elf::kSttFunc);
  ASSERT_EQ(main->value & 1, 1u) << "main is not Thumb code";
  ASSERT_GT(main->size, 0u);
  // Bit 0 marks Thumb code and is not part of the address, so it is cleared before the bytes are
  // looked up.
  ASSERT_TRUE(image().contents(main->value & ~1u, main->size)) << "main's code is not in the image";
  EXPECT_TRUE(elf::branch_to_itself(image(), "main")) << "no 'b .' in main";
}

INSTANTIATE_TEST_SUITE_P(Images, ImageCheck, testing::ValuesIn(images::kImages),
                         [](const testing::TestParamInfo<Image>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
