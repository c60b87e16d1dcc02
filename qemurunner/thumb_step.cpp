// Decoding the runner's own Thumb instructions to their effect on the core.
#include "qemurunner/thumb_step.h"

#include "board/tm4c123_registers.h"

namespace phqemu {

namespace {

constexpr uint32_t kExcReturn = 0xF0000000;  // EXC_RETURN values (ARMv7-M, exception return)

}  // namespace

std::optional<ThumbStep> thumb_step(uint32_t pc, uint16_t first, uint16_t second, uint32_t xpsr,
                                    uint32_t lr, uint32_t sp) {
  if ((xpsr & tm4c123::xpsr::kItIci) != 0) return std::nullopt;
  const uint32_t h = first, h2 = second;
  const auto branch = [sp](uint32_t target) {
    return ThumbStep{ThumbStep::Kind::Branch, target & ~1u, sp, {}};
  };
  if ((h & 0xF800) == 0xE000) {  // B, T2: imm11
    const int32_t offset = static_cast<int32_t>((h & 0x7FF) << 21) >> 20;
    return branch(pc + 4 + static_cast<uint32_t>(offset));
  }
  if ((h & 0xF800) == 0xF000 && (h2 & 0xD000) == 0x9000) {  // B.W, T4: S imm10, J1 J2 imm11
    const uint32_t s = (h >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
    const uint32_t i1 = (j1 ^ s) ^ 1, i2 = (j2 ^ s) ^ 1;
    const uint32_t imm = s << 24 | i1 << 23 | i2 << 22 | (h & 0x3FF) << 12 | (h2 & 0x7FF) << 1;
    const int32_t offset = static_cast<int32_t>(imm << 7) >> 7;
    return branch(pc + 4 + static_cast<uint32_t>(offset));
  }
  if (h == 0x4770) {  // BX LR
    if ((lr & kExcReturn) == kExcReturn) return std::nullopt;
    return branch(lr);
  }
  const bool push = (h & 0xFE00) == 0xB400;  // PUSH, T1: M, register list
  const bool pop = (h & 0xFF00) == 0xBC00;   // POP, T1 without P
  if (!push && !pop) return std::nullopt;
  ThumbStep step{push ? ThumbStep::Kind::Push : ThumbStep::Kind::Pop, pc + 2, sp, {}};
  for (int r = 0; r < 8; ++r) {
    if ((h & (1u << r)) != 0) step.registers.push_back(r);
  }
  if (push && (h & 0x100) != 0) step.registers.push_back(14);
  const uint32_t bytes = 4 * static_cast<uint32_t>(step.registers.size());
  step.sp = push ? sp - bytes : sp + bytes;
  return step;
}

}  // namespace phqemu
