// Chip backend of the ROM driver operations of board/board.h.
//
// The boot ROM holds a table of driver groups; each group's entry points to a
// table of routine addresses, and each operation here calls one of them.
// Every lookup goes through the one symbol rom_api_table, so that an image may
// link a table of its own there instead of the ROM's.
#include <cstdint>

#include "board/board.h"

// The ROM's API table (0x01000010, set by the linker script): entry g is the
// address of group g's table.
extern "C" const uintptr_t* const rom_api_table[];

namespace {

// Group indices in the ROM's API table (UART's group word at 0x01000014, GPIO's
// at 0x01000020, SYSCTL's at 0x01000044, INTERRUPT's at 0x01000048, FPU's at
// 0x01000078).
enum Group : uint32_t {
  kUart = 1,
  kGpio = 4,
  kSysCtl = 13,
  kInterrupt = 14,
  kFpu = 26,
};

// The routine in slot `slot` of group `group`, called as a `Signature`.
template <typename Signature>
Signature* rom_routine(Group group, uint32_t slot) {
  return reinterpret_cast<Signature*>(rom_api_table[group][slot]);
}

}  // namespace

void rom_fpu_enable() {
  rom_routine<void()>(kFpu, 0)();
}

void rom_fpu_lazy_stacking_enable() {
  rom_routine<void()>(kFpu, 4)();
}

void rom_sysctl_clock_set(uint32_t config) {
  rom_routine<void(uint32_t)>(kSysCtl, 23)(config);
}

uint32_t rom_sysctl_clock_get() {
  return rom_routine<uint32_t()>(kSysCtl, 24)();
}

void rom_sysctl_periph_enable(uint32_t peripheral) {
  rom_routine<void(uint32_t)>(kSysCtl, 6)(peripheral);
}

void rom_sysctl_delay(uint32_t count) {
  rom_routine<void(uint32_t)>(kSysCtl, 34)(count);
}

void rom_gpio_type_output(uint32_t port, uint8_t pins) {
  rom_routine<void(uint32_t, uint8_t)>(kGpio, 15)(port, pins);
}

void rom_gpio_type_uart(uint32_t port, uint8_t pins) {
  rom_routine<void(uint32_t, uint8_t)>(kGpio, 21)(port, pins);
}

void rom_uart_config_set(uint32_t base, uint32_t clock, uint32_t baud, uint32_t format) {
  rom_routine<void(uint32_t, uint32_t, uint32_t, uint32_t)>(kUart, 5)(base, clock, baud, format);
}

void rom_uart_int_enable(uint32_t base, uint32_t sources) {
  rom_routine<void(uint32_t, uint32_t)>(kUart, 17)(base, sources);
}

uint32_t rom_uart_int_status(uint32_t base, bool masked) {
  return rom_routine<uint32_t(uint32_t, bool)>(kUart, 19)(base, masked);
}

void rom_uart_int_clear(uint32_t base, uint32_t sources) {
  rom_routine<void(uint32_t, uint32_t)>(kUart, 20)(base, sources);
}

bool rom_uart_chars_avail(uint32_t base) {
  return rom_routine<bool(uint32_t)>(kUart, 11)(base);
}

int32_t rom_uart_get_nowait(uint32_t base) {
  return rom_routine<int32_t(uint32_t)>(kUart, 13)(base);
}

bool rom_uart_put_nowait(uint32_t base, unsigned char byte) {
  return rom_routine<bool(uint32_t, unsigned char)>(kUart, 15)(base, byte);
}

void IntEnable(uint32_t interrupt) {
  rom_routine<void(uint32_t)>(kInterrupt, 0)(interrupt);
}

bool rom_int_master_enable() {
  return rom_routine<bool()>(kInterrupt, 1)();
}
