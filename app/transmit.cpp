// Paced transmission: every block leaves byte by byte with a 1 ms flash of the
// activity LED, then a pause that gives the far end time to act on it.
#include <cstring>

#include "app/activity_led.h"
#include "app/bridge.h"
#include "app/uart_send.h"
#include "board/board.h"

using namespace board;

namespace {

void send_paced(uint32_t ui32Base, const unsigned char* buffer, int length) {
  b = length;
  a = 0;
  while (a < b) {
    uart_put(ui32Base, buffer[a]);
    flash_activity_led();
    a = a + 1;
  }
}

}  // namespace

#if BRIDGE_CONVERTING
void init_base(uint32_t ui32Base) {
  if (ui32Base != kOperatorLink && ui32Base != kSensorLink) return;
  IntEnable(kOperatorLinkInterrupt);
  IntEnable(kSensorLinkInterrupt);
  rom_uart_int_enable(kOperatorLink, kUartIntReceiveSources);
  rom_uart_int_enable(kSensorLink, kUartIntReceiveSources);
}
#endif

// The operator link's block is pc_out (converting edition) or the screen
// string (pass-through edition); the sensor link's is pH_out.
void UART_write(uint32_t ui32Base) {
#if BRIDGE_CONVERTING
  init_base(ui32Base);
#endif
  if (ui32Base == kOperatorLink) {
#if BRIDGE_CONVERTING
    send_paced(ui32Base, pc_out, kLineSize);
#else
    send_paced(ui32Base, string, kScreenSize);
    test[0] = 0;
#endif
    done = 0;
    ready = phase::kInput;
    SysCtlDelay(SysCtlClockGet() / 3);  // 1 s
#if BRIDGE_CONVERTING
    std::memset(pc_out, 0, sizeof pc_out);
#endif
  } else {
    send_paced(ui32Base, pH_out, kLineSize);
    done = 0;
    count = 0;
    ready = phase::kInput;
    SysCtlDelay(SysCtlClockGet());  // 3 s
  }
}
