// The boot ROM's driver operations that the firmware calls, in one list:
// each one's group in the ROM's API table, its slot in that group's table of
// routine addresses, and its signature. board/chip/rom_ops.cpp makes the
// firmware's calls from it.
#pragma once

#include <cstdint>

namespace rom {

// X(group, name, index): the ROM API table's groups the firmware uses, in
// the order of their indices (the table at 0x01000010: UART's group word at
// 0x01000014, GPIO's at 0x01000020, SYSCTL's at 0x01000044, INTERRUPT's at
// 0x01000048, FPU's at 0x01000078).
#define PHS_ROM_GROUPS(X)      \
  X(kUart, uart, 1)            \
  X(kGpio, gpio, 4)            \
  X(kSysCtl, sysctl, 13)       \
  X(kInterrupt, interrupt, 14) \
  X(kFpu, fpu, 26)

enum Group : uint32_t {
#define PHS_ROM_GROUP_ENUMERATOR(group, name, index) group = (index),
  PHS_ROM_GROUPS(PHS_ROM_GROUP_ENUMERATOR)
#undef PHS_ROM_GROUP_ENUMERATOR
};

// X(function, routine, group, slot, result, parameters, arguments): the
// firmware's function (board/board.h), the routine's name in a table, its
// group and slot, its result type, its parameter list and the arguments that
// pass them on.
// clang-format off
#define PHS_ROM_OPS(X)                                                                       \
  X(rom_fpu_enable, fpu_enable, kFpu, 0, void, (), ())                                       \
  X(rom_fpu_lazy_stacking_enable, fpu_lazy_stacking_enable, kFpu, 4, void, (), ())           \
  X(rom_sysctl_clock_set, sysctl_clock_set, kSysCtl, 23, void, (uint32_t config), (config))  \
  X(rom_sysctl_clock_get, sysctl_clock_get, kSysCtl, 24, uint32_t, (), ())                   \
  X(rom_sysctl_periph_enable, sysctl_periph_enable, kSysCtl, 6, void,                        \
    (uint32_t peripheral), (peripheral))                                                     \
  X(rom_sysctl_delay, sysctl_delay, kSysCtl, 34, void, (uint32_t count), (count))            \
  X(rom_gpio_type_output, gpio_type_output, kGpio, 15, void, (uint32_t port, uint8_t pins),  \
    (port, pins))                                                                            \
  X(rom_gpio_type_uart, gpio_type_uart, kGpio, 21, void, (uint32_t port, uint8_t pins),      \
    (port, pins))                                                                            \
  X(rom_uart_config_set, uart_config_set, kUart, 5, void,                                    \
    (uint32_t base, uint32_t clock, uint32_t baud, uint32_t format),                         \
    (base, clock, baud, format))                                                             \
  X(rom_uart_int_enable, uart_int_enable, kUart, 17, void, (uint32_t base, uint32_t sources),\
    (base, sources))                                                                         \
  X(rom_uart_int_status, uart_int_status, kUart, 19, uint32_t, (uint32_t base, bool masked), \
    (base, masked))                                                                          \
  X(rom_uart_int_clear, uart_int_clear, kUart, 20, void, (uint32_t base, uint32_t sources),  \
    (base, sources))                                                                         \
  X(rom_uart_chars_avail, uart_chars_avail, kUart, 11, bool, (uint32_t base), (base))        \
  X(rom_uart_get_nowait, uart_get_nowait, kUart, 13, int32_t, (uint32_t base), (base))       \
  X(rom_uart_put_nowait, uart_put_nowait, kUart, 15, bool,                                   \
    (uint32_t base, unsigned char byte), (base, byte))                                       \
  X(IntEnable, int_enable, kInterrupt, 0, void, (uint32_t interrupt), (interrupt))           \
  X(rom_int_master_enable, int_master_enable, kInterrupt, 1, bool, (), ())
// clang-format on

// The stack a ROM routine takes below its caller's SP. The ROM's own frames
// are not published, so every routine is allowed the same: a driver-library
// routine that saves five registers and its return address (24 bytes, an
// even count of words, as the AAPCS keeps SP 8-byte aligned at a call) and
// calls a helper that saves two (8 bytes). The routines are integer code, so
// none makes floating-point state live. The image bounds (tests/images/)
// count it at every ROM call; the ARM core writes it below SP at every call.
inline constexpr uint32_t kRoutineStackBytes = 32;
static_assert(kRoutineStackBytes % 8 == 0, "a call keeps SP 8-byte aligned");

template <typename Signature>
using Routine = Signature*;

// One word of a group's table: 0, or the routine of the operation in that
// slot, typed by its signature.
union Slot {
  uintptr_t empty;
#define PHS_ROM_SLOT_MEMBER(function, routine, group, slot, result, parameters, arguments) \
  Routine<result parameters> routine;
  PHS_ROM_OPS(PHS_ROM_SLOT_MEMBER)
#undef PHS_ROM_SLOT_MEMBER
};
static_assert(sizeof(Slot) == sizeof(uintptr_t));

// Entries the API table needs: one past the highest group index.
inline constexpr uint32_t kGroups = [] {
  uint32_t n = 0;
#define PHS_ROM_GROUP_END(group, name, index) n = (index) + 1 > n ? (index) + 1 : n;
  PHS_ROM_GROUPS(PHS_ROM_GROUP_END)
#undef PHS_ROM_GROUP_END
  return n;
}();

// Words in group g's table: one past the highest slot the list gives it.
constexpr uint32_t group_slots(Group g) {
  uint32_t n = 0;
#define PHS_ROM_GROUP_SLOTS(function, routine, group, slot, ...) \
  if ((group) == g && (slot) + 1 > n) n = (slot) + 1;
  PHS_ROM_OPS(PHS_ROM_GROUP_SLOTS)
#undef PHS_ROM_GROUP_SLOTS
  return n;
}

// No two operations share a slot.
constexpr bool slots_distinct() {
  struct Place {
    Group group;
    uint32_t slot;
  };
  const Place places[] = {
#define PHS_ROM_PLACE(function, routine, group, slot, ...) {group, slot},
      PHS_ROM_OPS(PHS_ROM_PLACE)
#undef PHS_ROM_PLACE
  };
  for (const Place& a : places) {
    for (const Place& b : places) {
      if (&a != &b && a.group == b.group && a.slot == b.slot) return false;
    }
  }
  return true;
}
static_assert(slots_distinct(), "two ROM operations in one slot");

}  // namespace rom
