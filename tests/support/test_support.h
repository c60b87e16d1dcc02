// What the host tests share: a scratch directory of each test's own, a
// file's bytes, and a program run with one of its outputs to a file.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

// A scratch directory of one test's own under the test temporary directory,
// so that tests run at once (or from two checkouts) share no files; removed
// with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string path;  // ends with a slash
};

// The bytes of the file at `path`, or "" when there is none.
std::string slurp(const std::string& path);

// Runs `args` with standard input from /dev/null and descriptor `stream`
// (1 or 2) to `file`, in `env`; returns its exit status, -1 when it could
// not run or ended on a signal.
int run_program(std::vector<std::string> args, int stream, const std::string& file,
                char* const* env = environ);

// A copy of the chip image IMAGE from `chip_dir` (its .bin and .elf) in
// `dir`, with the halfword at the start of `function` changed to `halfword`
// in both files, so that the ARM core takes the copy for a flashed image;
// throws std::runtime_error when the image or the function is not there.
void write_patched_chip_image(const std::string& chip_dir, const std::string& image,
                              const std::string& dir, const char* function, uint16_t halfword);
