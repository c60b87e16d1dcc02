// Checks of the built chip images. Each image's ELF file is read with a small
// ELF32 reader and checked for: the vector table at address 0 and each of its
// words, the stack section and the initial stack pointer, the absence of any
// heap routine, and main's idle loop being a branch to itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// --- ELF32 little-endian reader -------------------------------------------------

struct Section {
  std::string name;
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t address = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
};

struct Segment {
  uint32_t type = 0;
  uint32_t address = 0;
  uint32_t file_size = 0;
  uint32_t memory_size = 0;
  uint32_t align = 0;
};

struct Symbol {
  std::string name;
  uint32_t value = 0;
  uint32_t size = 0;
  uint8_t type = 0;  // STT_* in the low nibble of st_info
};

constexpr uint32_t kShtProgbits = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtNobits = 8;
constexpr uint32_t kShfAlloc = 2;
constexpr uint32_t kPtTls = 7;
constexpr uint8_t kSttFunc = 2;
constexpr uint8_t kSttTls = 6;
constexpr uint16_t kEmArm = 40;

class Elf {
 public:
  // Throws std::runtime_error when the file is not a readable ELF32 ARM image.
  explicit Elf(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    if (bytes_.size() < 52 || read(0, 4) != std::vector<uint8_t>{0x7F, 'E', 'L', 'F'}) {
      throw std::runtime_error("not an ELF file");
    }
    if (bytes_[4] != 1 || bytes_[5] != 1) throw std::runtime_error("not ELF32 little-endian");
    if (u16(18) != kEmArm) throw std::runtime_error("not an ARM ELF file");
    const uint32_t shoff = u32(32);
    const uint16_t shentsize = u16(46);
    const uint16_t shnum = u16(48);
    const uint16_t shstrndx = u16(50);
    if (shentsize < 40 || shstrndx >= shnum) throw std::runtime_error("bad section headers");

    struct Raw {
      uint32_t name, type, flags, address, offset, size, link, entsize;
    };
    std::vector<Raw> raw;
    for (uint32_t i = 0; i < shnum; ++i) {
      const uint32_t h = shoff + i * shentsize;
      raw.push_back({u32(h), u32(h + 4), u32(h + 8), u32(h + 12), u32(h + 16), u32(h + 20),
                     u32(h + 24), u32(h + 36)});
    }
    const uint32_t phoff = u32(28);
    const uint16_t phentsize = u16(42);
    for (uint32_t i = 0, n = u16(44); i < n; ++i) {
      const uint32_t h = phoff + i * phentsize;
      segments_.push_back({u32(h), u32(h + 8), u32(h + 16), u32(h + 20), u32(h + 28)});
    }
    const Raw& names = raw[shstrndx];
    for (const Raw& r : raw) {
      sections_.push_back({string_at(names.offset, names.size, r.name), r.type, r.flags, r.address,
                           r.offset, r.size});
    }
    for (const Raw& r : raw) {
      if (r.type != kShtSymtab) continue;
      if (r.entsize < 16 || r.link >= raw.size()) throw std::runtime_error("bad symbol table");
      const Raw& strings = raw[r.link];
      for (uint32_t s = r.offset; s + 16 <= r.offset + r.size; s += r.entsize) {
        symbols_.push_back({string_at(strings.offset, strings.size, u32(s)), u32(s + 4), u32(s + 8),
                            static_cast<uint8_t>(bytes_.at(s + 12) & 0x0F)});
      }
    }
  }

  const std::vector<Symbol>& symbols() const { return symbols_; }

  const Segment* segment(uint32_t type) const {
    const auto it = std::find_if(segments_.begin(), segments_.end(),
                                 [&](const Segment& s) { return s.type == type; });
    return it == segments_.end() ? nullptr : &*it;
  }

  const Section* section(std::string_view name) const {
    const auto it = std::find_if(sections_.begin(), sections_.end(),
                                 [&](const Section& s) { return s.name == name; });
    return it == sections_.end() ? nullptr : &*it;
  }

  const Symbol* symbol(std::string_view name) const {
    const auto it = std::find_if(symbols_.begin(), symbols_.end(),
                                 [&](const Symbol& s) { return s.name == name; });
    return it == symbols_.end() ? nullptr : &*it;
  }

  // The loaded contents of [address, address + size), when one section holds them.
  std::optional<std::vector<uint8_t>> contents(uint32_t address, uint32_t size) const {
    for (const Section& s : sections_) {
      if (s.type != kShtProgbits || (s.flags & kShfAlloc) == 0) continue;
      if (address >= s.address && size <= s.size && address - s.address <= s.size - size) {
        return read(s.offset + (address - s.address), size);
      }
    }
    return std::nullopt;
  }

 private:
  std::vector<uint8_t> read(uint64_t offset, uint64_t size) const {
    if (offset + size > bytes_.size()) throw std::runtime_error("read past the end of the file");
    return {bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes_.begin() + static_cast<std::ptrdiff_t>(offset + size)};
  }
  uint16_t u16(uint64_t offset) const {
    const auto b = read(offset, 2);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
  }
  uint32_t u32(uint64_t offset) const {
    const auto b = read(offset, 4);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  }
  std::string string_at(uint32_t table, uint32_t table_size, uint32_t index) const {
    if (index >= table_size) throw std::runtime_error("string index out of its table");
    std::string text;
    for (uint64_t at = uint64_t{table} + index; read(at, 1)[0] != 0; ++at) {
      text.push_back(static_cast<char>(bytes_[at]));
    }
    return text;
  }

  std::vector<uint8_t> bytes_;
  std::vector<Section> sections_;
  std::vector<Segment> segments_;
  std::vector<Symbol> symbols_;
};

std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t word(const std::vector<uint8_t>& bytes, size_t index) {
  const size_t at = index * 4;
  return uint32_t{bytes.at(at)} | uint32_t{bytes.at(at + 1)} << 8 |
         uint32_t{bytes.at(at + 2)} << 16 | uint32_t{bytes.at(at + 3)} << 24;
}

// --- What each image must hold ----------------------------------------------------

constexpr int kVectorWords = 155;

struct ImageCase {
  const char* name;
  const char* sensor_link_handler;  // the handler bound to vector 22
  uint32_t stack_size;
  int default_handler_words;  // words holding IntDefaultHandler
};

void PrintTo(const ImageCase& image, std::ostream* out) {
  *out << image.name;
}

constexpr ImageCase kImages[] = {
    {"bridge_image", "IntDefaultHandler", 0x100, 114},
    {"quellor", "UARTIntHandler", 0x400, 113},
    {"tarnwick", "IntDefaultHandler", 0x100, 114},
};

// Vector words of the TM4C123 that are reserved and must hold 0 (36 words).
constexpr bool reserved_vector(int n) {
  constexpr int kRanges[][2] = {{7, 10},  {13, 13},  {58, 58},   {68, 69},
                                {80, 83}, {88, 107}, {123, 124}, {130, 131}};
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [n](const int* r) { return n >= r[0] && n <= r[1]; });
}
constexpr int kReservedWords = 36;

// The handler each vector word must enter, by symbol name; empty for a 0 word.
std::string expected_handler(const ImageCase& image, int n) {
  switch (n) {
    case 1:
      return "ResetISR";
    case 2:
      return "NmiSR";
    case 3:
      return "FaultISR";
    case 21:
      return "UARTIntHandler";
    case 22:
      return image.sensor_link_handler;
    default:
      return reserved_vector(n) ? "" : "IntDefaultHandler";
  }
}

std::filesystem::path image_path(const ImageCase& image, const char* suffix) {
  return std::filesystem::path(PHS_CHIP_BUILD_DIR) / (std::string(image.name) + suffix);
}

class ImageCheck : public testing::TestWithParam<ImageCase> {
 protected:
  void SetUp() override {
    const auto path = image_path(GetParam(), ".elf");
    ASSERT_TRUE(std::filesystem::exists(path))
        << "no chip image at " << path
        << "; build the chip images first (cmake --preset tm4c123 && cmake --build --preset "
           "tm4c123) or point PHS_CHIP_BUILD_DIR at their build directory";
    try {
      elf_.emplace(file_bytes(path));
    } catch (const std::runtime_error& e) {
      FAIL() << path << ": " << e.what();
    }
    const auto table = elf_->contents(0, kVectorWords * 4);
    ASSERT_TRUE(table) << "no " << kVectorWords << "-word vector table stored at address 0";
    table_ = *table;
  }

  const Elf& elf() const { return *elf_; }
  uint32_t vector(int n) const { return word(table_, static_cast<size_t>(n)); }

  uint32_t symbol_value(const std::string& name) const {
    const Symbol* symbol = elf().symbol(name);
    EXPECT_NE(symbol, nullptr) << "no symbol " << name;
    return symbol ? symbol->value : 0;
  }

  std::optional<Elf> elf_;
  std::vector<uint8_t> table_;
};

TEST_P(ImageCheck, VectorTableIsTheFirstThingInFlash) {
  const Section* intvecs = elf().section(".intvecs");
  ASSERT_NE(intvecs, nullptr);
  EXPECT_EQ(intvecs->address, 0u);
  EXPECT_EQ(intvecs->size, kVectorWords * 4u);
  const Symbol* table = elf().symbol("g_pfnVectors");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->value, 0u);
  EXPECT_EQ(table->size, kVectorWords * 4u);
}

TEST_P(ImageCheck, RawBinaryStartsWithTheVectorTable) {
  const auto bin = file_bytes(image_path(GetParam(), ".bin"));
  ASSERT_GE(bin.size(), table_.size()) << "missing or short " << GetParam().name << ".bin";
  EXPECT_TRUE(std::equal(table_.begin(), table_.end(), bin.begin()));
}

TEST_P(ImageCheck, InitialStackPointerIsTheAlignedEndOfTheStackSection) {
  const Section* stack = elf().section(".stack");
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->type, kShtNobits);
  EXPECT_EQ(stack->size, GetParam().stack_size);
  EXPECT_EQ(vector(0) % 8, 0u);
  EXPECT_EQ(vector(0), symbol_value("__stack_end"));
  EXPECT_EQ(vector(0), stack->address + stack->size);
}

TEST_P(ImageCheck, EveryHandlerWordHasTheThumbBit) {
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
  EXPECT_EQ(default_words, GetParam().default_handler_words);
  EXPECT_EQ(zero_words, kReservedWords);
  // The handlers are distinct routines, so equal words could not hide a wrong binding.
  EXPECT_NE(symbol_value("UARTIntHandler"), symbol_value("IntDefaultHandler"));
}

// picolibc's errno is thread-local: the block that _c_int00 hands to _set_tls
// must be the one the linker placed the thread-local variables in.
TEST_P(ImageCheck, ThreadPointerBlockIsTheLinkersTlsSegment) {
  const Segment* tls = elf().segment(kPtTls);
  if (tls == nullptr) {
    for (const Symbol& symbol : elf().symbols()) {
      EXPECT_NE(symbol.type, kSttTls)
          << symbol.name << " is thread-local but there is no TLS segment";
    }
    return;
  }
  EXPECT_EQ(symbol_value("__tls_base"), tls->address);
  EXPECT_EQ(symbol_value("__arm32_tls_tcb_offset"), std::max(8u, tls->align));
  EXPECT_EQ(symbol_value("__tdata_size"), tls->file_size);
  EXPECT_EQ(symbol_value("__tbss_offset") + symbol_value("__tbss_size"), tls->memory_size);
  const Section* bss = elf().section(".bss");
  ASSERT_NE(bss, nullptr);
  EXPECT_TRUE(tls->address + tls->memory_size <= bss->address ||
              bss->address + bss->size <= tls->address)
      << "the TLS block overlaps .bss";
}

TEST_P(ImageCheck, NoHeapRoutineIsLinked) {
  std::string heap_symbols;
  for (const Symbol& symbol : elf().symbols()) {
    const std::string& name = symbol.name;
    if (name.find("malloc") != std::string::npos || name.find("sbrk") != std::string::npos) {
      heap_symbols += " " + name;
    }
  }
  EXPECT_TRUE(heap_symbols.empty()) << "heap routines linked:" << heap_symbols;
}

TEST_P(ImageCheck, MainIdlesInABranchToItself) {
  const Symbol* main = elf().symbol("main");
  ASSERT_NE(main, nullptr);
  ASSERT_EQ(main->type, kSttFunc);
  ASSERT_EQ(main->value & 1, 1u) << "main is not Thumb code";
  ASSERT_GT(main->size, 0u);
  const auto code = elf().contents(main->value & ~1u, main->size);
  ASSERT_TRUE(code) << "main's code is not in the image";
  // Walk main's instructions; a first halfword 0b11101, 0b11110 or 0b11111 in
  // bits 15:11 starts a 32-bit instruction, so its second half is skipped.
  bool found = false;
  for (size_t at = 0; at + 2 <= code->size() && !found; at += 2) {
    const uint16_t half = static_cast<uint16_t>((*code)[at] | (*code)[at + 1] << 8);
    found = half == 0xE7FE;  // B with offset -4: a branch to itself
    if ((half >> 11) >= 0x1D) at += 2;
  }
  EXPECT_TRUE(found) << "no 'b .' in main";
}

INSTANTIATE_TEST_SUITE_P(Images, ImageCheck, testing::ValuesIn(kImages),
                         [](const testing::TestParamInfo<ImageCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
