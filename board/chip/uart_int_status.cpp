// The driver-library routine UARTIntStatus of board/board.h: a read of the
// UART's interrupt status register, on the chip and on the simulated board.
#include <cstdint>

#include "board/board.h"
#include "board/register_access.h"
#include "board/tm4c123_registers.h"

uint32_t UARTIntStatus(uint32_t base, bool masked) {
  return board::read_register(base + (masked ? tm4c123::uart::kMis : tm4c123::uart::kRis));
}
