// System control of the simulated TM4C123.
#include "simboard/sysctl_model.h"

#include "board/board.h"
#include "simboard/unsupported.h"

namespace sim {

namespace {

constexpr uint32_t kRcc = 0x060;         // RCC, run-mode clock configuration
constexpr uint32_t kRcc2 = 0x070;        // RCC2, run-mode clock configuration 2
constexpr uint32_t kRcgcGpio = 0x608;    // RCGCGPIO, GPIO run-mode clock gates, bit n port n
constexpr uint32_t kRcgcUart = 0x618;    // RCGCUART, UART run-mode clock gates
constexpr uint32_t kPrGpio = 0xA08;      // PRGPIO: a gated port is ready at once here
constexpr uint32_t kPrUart = 0xA18;      // PRUART
constexpr uint32_t kUseRcc2 = 1u << 31;  // RCC2.USERCC2: RCC2 overrides RCC

}  // namespace

void SysCtl::clock_set(uint32_t config) {
  if (board::clock_hz(config) != 16'000'000) unsupported("clock word", config);
  rcc_ = config;
}

uint32_t SysCtl::clock_hz() const { return board::clock_hz(rcc_); }

void SysCtl::periph_enable(uint32_t id) {
  const uint32_t bit = board::periph_gate_bit(id);
  if (bit >= 32) return;
  switch (board::periph_gate_offset(id)) {
    case kRcgcGpio:
      rcgcgpio_ |= (1u << bit) & 0x3F;  // ports A to F
      break;
    case kRcgcUart:
      rcgcuart_ |= (1u << bit) & 0x03;  // the two UARTs modelled
      break;
    default:
      break;
  }
}

uint32_t SysCtl::read(uint32_t offset) const {
  switch (offset) {
    case kRcc:
      return rcc_;
    case kRcc2:
      return rcc2_;
    case kRcgcGpio:
    case kPrGpio:
      return rcgcgpio_;
    case kRcgcUart:
    case kPrUart:
      return rcgcuart_;
    default:
      unsupported("system control read at", kBase + offset);
  }
}

void SysCtl::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kRcc:
      clock_set(value);
      break;
    case kRcc2:
      if ((value & kUseRcc2) != 0) unsupported("RCC2 word", value);
      rcc2_ = value;
      break;
    case kRcgcGpio:
      rcgcgpio_ = value & 0x3F;
      break;
    case kRcgcUart:
      rcgcuart_ = value & 0x03;
      break;
    default:
      unsupported("system control write at", kBase + offset);
  }
}

}  // namespace sim
