// The one door of the register-level routines (board/chip/) to the
// peripherals' registers. On the chip a read or write is a volatile access at
// the address; in the host build the simulated board carries it out on its
// models, so the same routines run, and are checked, there.
#pragma once

#include <cstdint>

namespace board {

#if defined(PHS_SIMULATED_BOARD)
uint32_t read_register(uint32_t address);
void write_register(uint32_t address, uint32_t value);
#else
inline uint32_t read_register(uint32_t address) {
  return *reinterpret_cast<volatile uint32_t*>(address);
}
inline void write_register(uint32_t address, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>(address) = value;
}
#endif

}  // namespace board
