// Every seed and every earlier finding of the fuzzers, run as a plain test:
// the properties the fuzzers check hold on each.
#include <gtest/gtest.h>

#include "fuzzharness/fuzz_session.h"

namespace {

TEST(FuzzSeeds, EveryInputKeepsTheProperties) {
  for (const char* name : {"bridge_image", "quellor", "tarnwick"}) {
    sim::Image image(name);
    const std::vector<std::string> inputs = fuzz::seeds(name);
    for (size_t i = 0; i < inputs.size(); ++i) {
      const auto* data = reinterpret_cast<const uint8_t*>(inputs[i].data());
      EXPECT_EQ(fuzz::run_input(image, name, data, inputs[i].size()), "") << name << " seed " << i;
    }
  }
}

}  // namespace
