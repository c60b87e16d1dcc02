// The simulated Cortex-M4's interrupt controller as this firmware and the ARM
// core's probe meet it: the set-enable bits of the external interrupts, the
// priorities of SVCall, PendSV and SysTick (SHPR2, SHPR3) and PendSV's
// pending bit (ICSR), the active exceptions and the execution priority that
// decides what may preempt, from their priorities and the processor's
// masking registers; the host build's PRIMASK.
// Exception entry, return and tail-chaining take the Cortex-M4's cycles
// without floating-point state (board/tm4c123_registers.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "board/tm4c123_registers.h"
#include "simboard/board_time.h"
#include "simboard/unsupported.h"
#include "startup/startup.h"

namespace sim {

// The processor's registers that raise its execution priority (ARMv7-M
// architecture manual, execution priority and priority boosting).
struct PriorityMasks {
  bool primask = false;    // to 0: no exception of configurable priority preempts
  bool faultmask = false;  // to -1: none but NMI
  uint32_t basepri = 0;    // to its priority, when that is not 0
};

class Nvic {
 public:
  static constexpr Cycles kEntryCycles = tm4c123::kExceptionEntryCycles;
  static constexpr Cycles kReturnCycles = tm4c123::kExceptionReturnCycles;
  static constexpr Cycles kTailChainCycles = tm4c123::kExceptionTailChainCycles;
  static constexpr uint32_t kExceptions = kVectorCount;
  // Thread mode's priority, below every exception's.
  static constexpr int kThreadPriority = 256;
  // The priority of every exception but reset, NMI and the hard fault: its
  // priority register's reset value. The external interrupts keep it (a
  // write of their priority registers is unsupported), and it is the
  // highest a configurable priority can be.
  static constexpr int kConfigurablePriority = 0;

  void enable(uint32_t exception) {
    if (exception >= tm4c123::kFirstInterrupt && exception < kExceptions)
      enabled_[exception] = true;
  }
  bool enabled(uint32_t exception) const { return exception < kExceptions && enabled_[exception]; }

  // The host build's PRIMASK: its code has no instruction to set it, only
  // the ROM's IntMasterEnable to clear it. The ARM core keeps its own.
  bool primask() const { return primask_; }
  // Clears it; whether it was set.
  bool master_enable() {
    const bool was_masked = primask_;
    primask_ = false;
    return was_masked;
  }

  // An exception's priority: reset, NMI and the hard fault have their fixed
  // ones, -3 to -1; SVCall, PendSV and SysTick what SHPR2 and SHPR3 hold;
  // every other has kConfigurablePriority.
  int priority(uint32_t exception) const;
  // The highest priority (the lowest number) of the active exceptions, and
  // with what the masks boost it to (ARMv7-M, execution priority).
  int active_priority() const;
  int execution_priority(const PriorityMasks& masks) const;
  // Whether the exception preempts what runs: its priority is higher than
  // the execution priority; an equal one waits.
  bool preempts(uint32_t exception, const PriorityMasks& masks) const {
    return priority(exception) < execution_priority(masks);
  }
  // PendSV, when ICSR.PENDSVSET has pended it.
  bool pend_sv_pending() const { return pend_sv_pending_; }

  // Exceptions become active as they are entered and end in reverse order;
  // entering PendSV clears its pending bit.
  void enter(uint32_t exception);
  void exit() { --depth_; }

  // ISER0/ICER0 at 0xE000E100/0xE000E180 (ARMv7-M architecture manual,
  // NVIC): bit n is external interrupt n, exception 16 + n. Either reads as
  // the enabled ones; none for another register.
  std::optional<uint32_t> peek(uint32_t address) const;
  uint32_t read(uint32_t address) const;
  [[nodiscard]] Refused write(uint32_t address, uint32_t value);
  // The system control block's ICSR (written only: PENDSVSET and
  // PENDSVCLR), SHPR2 and SHPR3 (ARMv7-M, system control block): whether
  // `address` is one of them, and their peek, read and store as above.
  static bool system_register(uint32_t address);
  std::optional<uint32_t> peek_system(uint32_t address) const;
  uint32_t read_system(uint32_t address) const;
  [[nodiscard]] Refused write_system(uint32_t address, uint32_t value);

 private:
  // Only a higher priority preempts, so no more can be active than there
  // are priorities: the eight configurable ones (bits 7:5), the hard
  // fault's, NMI's and reset's.
  static constexpr size_t kMostActive = 11;

  std::array<bool, kExceptions> enabled_{};
  bool primask_ = false;  // interrupts are accepted from reset on
  uint32_t shpr2_ = 0, shpr3_ = 0;
  bool pend_sv_pending_ = false;
  std::array<uint32_t, kMostActive> active_{};
  size_t depth_ = 0;
};

}  // namespace sim
