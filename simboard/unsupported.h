// What the simulated board does with an access it does not model: it says
// which and stops the process, since no answer it gave would be the chip's.
#pragma once

#include <cstdint>

namespace sim {

[[noreturn]] void unsupported(const char* what, uint32_t value);

}  // namespace sim
