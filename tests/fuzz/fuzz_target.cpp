// The libFuzzer entry of one image's fuzzer (FUZZ_IMAGE): each input is a
// session on the simulated board; a broken property aborts, so libFuzzer
// keeps the input.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_session.h"

#ifndef FUZZ_IMAGE
#error "FUZZ_IMAGE names the image under test"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sim::Image image(FUZZ_IMAGE);  // loaded once; its data is restored for each input
  const std::string broken = fuzz::run_input(image, FUZZ_IMAGE, data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "fuzz %s: %s\n", FUZZ_IMAGE, broken.c_str());
    std::abort();
  }
  return 0;
}
