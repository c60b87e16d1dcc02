// The few Thumb instructions the QEMU runner does itself when it steps off a
// breakpoint, where letting QEMU step would flush all its translated code:
// B, B.W, BX LR (not an exception return), PUSH and POP (without pc), in
// their 16-bit forms but B.W, outside an IT block (ARMv7-M A7.7).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace phqemu {

struct ThumbStep {
  enum class Kind { Branch, Push, Pop };
  Kind kind;
  uint32_t pc;  // where the processor goes on
  uint32_t sp;  // the stack pointer after it
  // Push, Pop: the registers (r0-r7, then lr for a push), the first at sp's
  // lowest address.
  std::vector<int> registers;
};

// The instruction of halfwords `first`, `second` at `pc`, with the core's
// xPSR, lr and sp; nullopt for any other instruction, which QEMU steps.
std::optional<ThumbStep> thumb_step(uint32_t pc, uint16_t first, uint16_t second, uint32_t xpsr,
                                    uint32_t lr, uint32_t sp);

}  // namespace phqemu
