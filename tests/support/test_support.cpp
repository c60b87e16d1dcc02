// The tests' scratch directories, files, program runs and patched chip
// images, over hostio's plumbing and the ELF reader.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "hostio/read_file.h"
#include "hostio/run_program.h"
#include "imagetools/elf_image.h"

ScratchDir::ScratchDir() {
  std::string pattern = ::testing::TempDir() + "phs_test.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch directory");
  path = pattern + "/";
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string slurp(const std::string& path) { return hostio::read_file(path).value_or(""); }

int run_program(std::vector<std::string> args, int stream, const std::string& file,
                char* const* env) {
  return hostio::run_program(std::move(args), {{0, "/dev/null"}, {stream, file}}, env);
}

void write_patched_chip_image(const std::string& chip_dir, const std::string& image,
                              const std::string& dir, const char* function, uint16_t halfword) {
  const std::string elf_path = chip_dir + "/" + image + ".elf";
  const elf::Image elf(elf_path);
  const elf::Symbol* symbol = elf.symbol(function);
  if (symbol == nullptr) throw std::runtime_error(elf_path + " has no " + function);
  const uint32_t address = symbol->value & ~1u;
  const elf::Section* text = nullptr;
  for (const elf::Section& s : elf.sections()) {
    if ((s.flags & elf::kShfExecinstr) != 0 && s.type != elf::kShtNobits && address >= s.address &&
        address + 2 <= s.address + s.size)
      text = &s;
  }
  if (text == nullptr) throw std::runtime_error(elf_path + ": no section holds " + function);
  // Code is stored at its address (IMAGE.bin starts at address 0), and in
  // the ELF file at its section's offset.
  const std::pair<const char*, uint32_t> files[] = {
      {".bin", address}, {".elf", text->offset + address - text->address}};
  for (const auto& [suffix, offset] : files) {
    const std::string file = image + suffix;
    std::string bytes = slurp(std::filesystem::path(chip_dir) / file);
    if (bytes.size() < offset + 2) throw std::runtime_error("no " + file + " to patch");
    bytes[offset] = static_cast<char>(halfword & 0xFF);
    bytes[offset + 1] = static_cast<char>(halfword >> 8);
    std::ofstream(std::filesystem::path(dir) / file, std::ios::binary) << bytes;
  }
}
