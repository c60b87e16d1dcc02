// Reset entry and run-time start-up of the chip images.
//
// ResetISR (vector 1) hands over to _c_int00, which brings the image from the
// processor's reset state to main: floating point on, stack pointer set,
// .data copied, .bss zeroed, picolibc's TLS block ready, constructors run.
// The symbols used here come from startup/tm4c123gh6pm.ld.
#include <picolibc.h>
#include <unistd.h>

extern "C" {
#include <picotls.h>  // a C header without C++ guards
}

#include <cstdint>
#include <cstdlib>

#include "board/tm4c123_registers.h"
#include "startup/startup.h"

int main();

extern "C" {
// NOLINTBEGIN(bugprone-reserved-identifier): the linker script's names
extern uint32_t __data_start[];
extern uint32_t __data_end[];
extern const uint32_t __data_source[];
extern uint32_t __bss_start[];
extern uint32_t __bss_end[];
extern char __tls_base[];
extern const Vector __init_array_start[];
extern const Vector __init_array_end[];
// NOLINTEND(bugprone-reserved-identifier)

[[noreturn]] void _c_int00();
}

namespace {

void copy_words(uint32_t* to, const uint32_t* end, const uint32_t* from) {
  while (to < end) *to++ = *from++;
}

void zero_words(uint32_t* to, const uint32_t* end) {
  while (to < end) *to++ = 0;
}

// Everything after the stack pointer is set; entered from _c_int00 only.
[[noreturn, gnu::used]] void start_runtime() asm("phs_start_runtime");

void start_runtime() {
  copy_words(__data_start, __data_end, __data_source);
  zero_words(__bss_start, __bss_end);

  // picolibc keeps errno thread-local: one block for the whole image, the
  // linker script's, its thread pointer kept in picolibc's own __tls (which
  // lives in .bss, so this comes after .bss is zeroed).
  _init_tls(__tls_base);
  _set_tls(__tls_base);

  // cppcheck-suppress comparePointers ; the linker script puts both at the ends of .init_array
  for (const Vector* constructor = __init_array_start; constructor < __init_array_end;
       ++constructor) {
    (*constructor)();
  }

  main();
  exit(1);
}

}  // namespace

extern "C" [[gnu::naked]] void ResetISR() { asm volatile("b _c_int00"); }

// Naked: no code of the compiler's may touch the stack or a floating-point
// register before both are set up.
extern "C" [[gnu::naked]] void _c_int00() {
  asm volatile(
      // CPACR (0xE000ED88): CP10 and CP11 full access, bits 23:20, so that
      // compiled code may use the FPU from here on.
      "movw r0, #0xED88\n"
      "movt r0, #0xE000\n"
      "ldr r1, [r0]\n"
      "orr r1, r1, #0x00F00000\n"
      "str r1, [r0]\n"
      "dsb\n"
      "isb\n"
      // The stack pointer, as the ABI requires it at a public interface:
      // __stack_end rounded down to a multiple of 8.
      "movw r0, #:lower16:__stack_end\n"
      "movt r0, #:upper16:__stack_end\n"
      "bic r0, r0, #7\n"
      "mov sp, r0\n"
      "b phs_start_runtime\n");
}
static_assert(tm4c123::scs::kCpacr == 0xE000ED88 && tm4c123::scs::kCpacrCp10Cp11Full == 0x00F00000,
              "the CPACR write of _c_int00");

// exit's last step: nothing follows the firmware, so the processor parks here.
extern "C" void _exit(int) {
  for (;;) {
  }
}
