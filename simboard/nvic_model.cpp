// The simulated interrupt controller's registers.
#include "simboard/nvic_model.h"

#include "simboard/unsupported.h"

namespace sim {

namespace {

constexpr uint32_t kIser0 = 0xE000E100;  // NVIC set-enable, interrupts 0 to 31
constexpr uint32_t kIcer0 = 0xE000E180;  // NVIC clear-enable, interrupts 0 to 31

}  // namespace

uint32_t Nvic::read(uint32_t address) const {
  if (address != kIser0 && address != kIcer0) unsupported("NVIC read at", address);
  uint32_t bits = 0;
  for (uint32_t n = 0; n < 32 && 16 + n < kExceptions; ++n) bits |= uint32_t{enabled_[16 + n]} << n;
  return bits;
}

void Nvic::write(uint32_t address, uint32_t value) {
  if (address != kIser0 && address != kIcer0) unsupported("NVIC write at", address);
  for (uint32_t n = 0; n < 32 && 16 + n < kExceptions; ++n) {
    if (((value >> n) & 1) != 0) enabled_[16 + n] = address == kIser0;
  }
}

}  // namespace sim
