// The operator command reader: collects one command line from the operator
// link, echoing each byte, hands it to the menu and sends its key once more.
#include <cstring>

#include "app/activity_led.h"
#include "app/bridge.h"
#include "app/bridge_internal.h"
#include "app/uart_send.h"
#include "board/board.h"

using namespace board;

// Only the receive sources are enabled on the operator link, so a nonzero
// masked status means received bytes are waiting. The receive cause rises
// only as the FIFO reaches its trigger level and the time-out only once the
// line is quiet, so a byte is also taken whenever the receiver holds one:
// otherwise a line sent at once overruns the 16-byte FIFO while the reader
// waits for a cause.
void collect_line(unsigned char* line) {
  while (count < kLineSize && done == 0) {
    if (UARTIntStatus(kOperatorLink, true) == 0 && !rom_uart_chars_avail(kOperatorLink)) continue;
    const int32_t got = rom_uart_get_nowait(kOperatorLink);
    if (got < 0) continue;  // a cause without a byte: nothing to store
    line[b] = static_cast<unsigned char>(got);
    uart_put(kOperatorLink, line[b]);
    if (line[b] == '\r') {
      done = 1;
    } else {
      count = count + 1;
      b = b + 1;
    }
  }
}

void read_PC() {
#if !BRIDGE_CONVERTING
  std::memcpy(string, "\x1b[2J\x1b[1;1H", 11);
#endif
  b = 0;
  collect_line(test);
  // The key is the line's first byte, also for a line cut at its length limit.
  a = 0;
#if BRIDGE_CONVERTING
  if (setup == 0) cal_choose();
#else
  cal_choose();
#endif
  a = 0;
  while (a <= b && a < kLineSize) {
    uart_put(kOperatorLink, test[a]);
    a = a + 1;
  }
#if !BRIDGE_CONVERTING
  // The banner: "ready: " at the top left of the erased screen.
  b = 0;
  count = 0;
  x = 17;
  while (x < kScreenSize && count < kLineSize) {
    string[x] = string2[count];
    flash_activity_led();
    x = x + 1;
    count = count + 1;
  }
  x = 17;
#endif
  b = 0;
  count = 0;
  ready = phase::kReply;
}
