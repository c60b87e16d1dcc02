// Writes an image's seed inputs into a corpus directory, one file each:
//   write_fuzz_seeds IMAGE DIR
#include <cstdio>
#include <fstream>

#include "fuzzharness/fuzz_session.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: write_fuzz_seeds IMAGE DIR\n", stderr);
    return 2;
  }
  const std::vector<std::string> inputs = fuzz::seeds(argv[1]);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string path = std::string(argv[2]) + "/seed-" + std::to_string(i);
    std::ofstream(path, std::ios::binary) << inputs[i];
  }
  return 0;
}
