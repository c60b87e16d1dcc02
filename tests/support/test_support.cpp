// The tests' scratch directories, files and program runs, over hostio's
// plumbing.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "hostio/read_file.h"
#include "hostio/run_program.h"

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
