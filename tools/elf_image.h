// A firmware image's ELF32 file, read for what the QEMU runner needs: symbol
// addresses, section bounds and the loaded bytes of code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace phqemu {

struct ElfSymbol {
  std::string name;
  uint32_t value = 0;
  uint32_t size = 0;
};

struct ElfSection {
  std::string name;
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t address = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
};

class ElfImage {
 public:
  // Throws std::runtime_error when the file is not a readable ELF32 ARM image.
  explicit ElfImage(const std::string& path);

  const ElfSymbol* symbol(std::string_view name) const;
  // The first symbol whose name starts with `prefix` (a C++ name's mangled form).
  const ElfSymbol* symbol_prefixed(std::string_view prefix) const;
  const ElfSection* section(std::string_view name) const;
  // The loaded bytes of [address, address + size), when one section holds them.
  std::optional<std::vector<uint8_t>> contents(uint32_t address, uint32_t size) const;

 private:
  uint16_t u16(uint64_t offset) const;
  uint32_t u32(uint64_t offset) const;
  std::string string_at(uint32_t table, uint32_t table_size, uint32_t index) const;

  std::vector<uint8_t> bytes_;
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> symbols_;
};

// The address of the first `b .` (a Thumb branch to itself) in the function
// `name`, walking its instructions; nullopt when it has none.
std::optional<uint32_t> branch_to_itself(const ElfImage& image, std::string_view name);

}  // namespace phqemu
