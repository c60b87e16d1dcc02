// The libFuzzer entry of one image's fuzzer (FUZZ_IMAGE): each input is a
// session on the simulated board; a broken property aborts, so libFuzzer
// keeps the input.
#include <cstdio>
#include <cstdlib>

#include "fuzzharness/fuzz_session.h"

#ifndef FUZZ_IMAGE
#error "FUZZ_IMAGE names the image under test"
#endif

namespace {

// Loaded once, before fuzzing starts, so that libFuzzer counts the module's
// coverage from the first input on; its data is restored for each input.
sim::Image* g_image = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  g_image = new sim::Image(FUZZ_IMAGE);  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = fuzz::run_input(*g_image, FUZZ_IMAGE, data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "fuzz %s: %s\n", FUZZ_IMAGE, broken.c_str());
    std::abort();
  }
  return 0;
}
