// System control of the simulated TM4C123.
#include "simboard/sysctl_model.h"

#include "board/board.h"
#include "board/tm4c123_registers.h"
#include "simboard/board_time.h"
#include "simboard/unsupported.h"

namespace sim {

namespace {

namespace sc = tm4c123::sysctl;

// Offsets from system control's base.
constexpr uint32_t kRcc = sc::kRcc - tm4c123::kSysCtl;
constexpr uint32_t kRcc2 = sc::kRcc2 - tm4c123::kSysCtl;
constexpr uint32_t kRcgcGpio = sc::kRcgcGpio - tm4c123::kSysCtl;
constexpr uint32_t kRcgcUart = sc::kRcgcUart - tm4c123::kSysCtl;
// A peripheral is ready as soon as its clock gate opens here.
constexpr uint32_t kPrGpio = sc::kPrBase - sc::kRcgcBase + kRcgcGpio;
constexpr uint32_t kPrUart = sc::kPrBase - sc::kRcgcBase + kRcgcUart;

}  // namespace

static_assert(board::clock_hz(board::kClockWord) == kClockHz && sc::kPioscHz == kClockHz);

Refused SysCtl::set_rcc(uint32_t config) {
  if (board::clock_hz(config) != sc::kPioscHz) return Refusal{"clock word", config};
  rcc_ = config;
  return std::nullopt;
}

void SysCtl::clock_set(uint32_t config) { unsupported_if(set_rcc(config)); }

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

std::optional<uint32_t> SysCtl::peek(uint32_t offset) const {
  switch (offset & ~3u) {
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
      return std::nullopt;
  }
}

uint32_t SysCtl::read(uint32_t offset) const {
  if (const std::optional<uint32_t> value = peek(offset)) return *value;
  unsupported("system control read at", kBase + offset);
}

Refused SysCtl::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kRcc:
      return set_rcc(value);
    case kRcc2:
      if ((value & sc::kRcc2Usercc2) != 0) return Refusal{"RCC2 word", value};
      rcc2_ = value;
      return std::nullopt;
    case kRcgcGpio:
      rcgcgpio_ = value & 0x3F;
      return std::nullopt;
    case kRcgcUart:
      rcgcuart_ = value & 0x03;
      return std::nullopt;
    default:
      return Refusal{"system control write at", kBase + offset};
  }
}

}  // namespace sim
