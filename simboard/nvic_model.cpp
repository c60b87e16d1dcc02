// The simulated interrupt controller: its registers and the execution priority.
#include "simboard/nvic_model.h"

#include <algorithm>

#include "board/tm4c123_registers.h"
#include "simboard/unsupported.h"

namespace sim {

namespace {

using tm4c123::scs::kNvicIcer0;
using tm4c123::scs::kNvicIser0;
constexpr uint32_t kFirst = tm4c123::kFirstInterrupt;

}  // namespace

// SHPR2 and SHPR3 hold a byte a handler, of which the chip implements bits
// 7:5 (datasheet, system handler priority registers).
int Nvic::priority(uint32_t exception) const {
  switch (exception) {
    case tm4c123::kReset:
      return -3;
    case tm4c123::kNmi:
      return -2;
    case tm4c123::kHardFault:
      return -1;
    case tm4c123::kSvCall:
      return static_cast<int>(shpr2_ >> 24);
    case tm4c123::kPendSv:
      return static_cast<int>((shpr3_ >> 16) & 0xFF);
    case tm4c123::kSysTick:
      return static_cast<int>(shpr3_ >> 24);
    default:
      return kConfigurablePriority;
  }
}

int Nvic::active_priority() const {
  int highest = kThreadPriority;
  for (size_t i = 0; i < depth_; ++i) highest = std::min(highest, priority(active_[i]));
  return highest;
}

// BASEPRI boosts to its priority when that is not 0, PRIMASK to 0 and
// FAULTMASK to -1; BASEPRI's bits the chip does not implement read as 0.
int Nvic::execution_priority(const PriorityMasks& masks) const {
  int boosted = kThreadPriority;
  if (const uint32_t basepri = masks.basepri & tm4c123::scs::kPriorityBits; basepri != 0)
    boosted = static_cast<int>(basepri);
  if (masks.primask) boosted = 0;
  if (masks.faultmask) boosted = -1;
  return std::min(boosted, active_priority());
}

void Nvic::enter(uint32_t exception) {
  if (depth_ == kMostActive) unsupported("exception nested this deep", exception);
  active_[depth_++] = exception;
  if (exception == tm4c123::kPendSv) pend_sv_pending_ = false;
}

std::optional<uint32_t> Nvic::peek(uint32_t address) const {
  const uint32_t word = address & ~3u;
  if (word != kNvicIser0 && word != kNvicIcer0) return std::nullopt;
  uint32_t bits = 0;
  for (uint32_t n = 0; n < 32 && kFirst + n < kExceptions; ++n)
    bits |= uint32_t{enabled_[kFirst + n]} << n;
  return bits;
}

uint32_t Nvic::read(uint32_t address) const {
  if (const std::optional<uint32_t> value = peek(address)) return *value;
  unsupported("NVIC read at", address);
}

Refused Nvic::write(uint32_t address, uint32_t value) {
  if (address != kNvicIser0 && address != kNvicIcer0) return Refusal{"NVIC write at", address};
  for (uint32_t n = 0; n < 32 && kFirst + n < kExceptions; ++n) {
    if (((value >> n) & 1) != 0) enabled_[kFirst + n] = address == kNvicIser0;
  }
  return std::nullopt;
}

bool Nvic::system_register(uint32_t address) {
  const uint32_t word = address & ~3u;
  return word == tm4c123::scs::kIcsr || word == tm4c123::scs::kShpr2 ||
         word == tm4c123::scs::kShpr3;
}

std::optional<uint32_t> Nvic::peek_system(uint32_t address) const {
  const uint32_t word = address & ~3u;
  if (word == tm4c123::scs::kShpr2) return shpr2_;
  if (word == tm4c123::scs::kShpr3) return shpr3_;
  return std::nullopt;
}

uint32_t Nvic::read_system(uint32_t address) const {
  if (const std::optional<uint32_t> value = peek_system(address)) return *value;
  unsupported("system control block read at", address);
}

// Every other bit of SHPR2 is reserved, and of each byte the chip
// implements bits 7:5; of ICSR only the set and clear bits of PendSV are
// modelled, one at a time.
Refused Nvic::write_system(uint32_t address, uint32_t value) {
  constexpr uint32_t kByte = tm4c123::scs::kPriorityBits;
  if (address == tm4c123::scs::kShpr2) {
    shpr2_ = value & kByte << 24;
  } else if (address == tm4c123::scs::kShpr3) {
    shpr3_ = value & (kByte << 24 | kByte << 16);
  } else if (address == tm4c123::scs::kIcsr && value == tm4c123::scs::kIcsrPendSvSet) {
    pend_sv_pending_ = true;
  } else if (address == tm4c123::scs::kIcsr && value == tm4c123::scs::kIcsrPendSvClr) {
    pend_sv_pending_ = false;
  } else {
    return Refusal{"system control block write at", address};
  }
  return std::nullopt;
}

}  // namespace sim
