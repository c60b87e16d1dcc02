// Chip backend of the driver-library routine UARTIntStatus of board/board.h:
// a read of the UART's interrupt status register. The QEMU variants link
// their own (board/qemu/rom_table.cpp) in its place.
#include <cstdint>

#include "board/board.h"
#include "board/tm4c123_registers.h"

uint32_t UARTIntStatus(uint32_t base, bool masked) {
  return *reinterpret_cast<volatile uint32_t*>(
      base + (masked ? tm4c123::uart::kMis : tm4c123::uart::kRis));
}
