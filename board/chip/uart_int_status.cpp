// The driver-library routine UARTIntStatus of board/board.h: a read of the
// UART's interrupt status register, on the chip and on the simulated board.
// The QEMU variants link their own (board/qemu/rom_table.cpp) in its place.
#include <cstdint>

#include "board/board.h"
#include "board/register_access.h"

namespace {

constexpr uint32_t kUartRis = 0x03C;  // UARTRIS, raw interrupt status
constexpr uint32_t kUartMis = 0x040;  // UARTMIS, masked interrupt status

}  // namespace

uint32_t UARTIntStatus(uint32_t base, bool masked) {
  return board::read_register(base + (masked ? kUartMis : kUartRis));
}
