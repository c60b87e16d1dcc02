// The driver library's busy-wait delay on the chip: three cycles a count.
// The simulated board counts the same cycles without running a loop.
#include <cstdint>

#include "board/board.h"

// Each count is one taken 'subs; bne' pair: 1 + 2 cycles from zero-wait flash.
[[gnu::naked]] void SysCtlDelay(uint32_t) {
  asm volatile(
      "1: subs r0, #1\n"
      "bne 1b\n"
      "bx lr\n");
}
