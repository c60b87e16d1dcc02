// The calibration prompt console: asks "Calibrate? ", answers the first
// keystroke with "n", then shows a screen with "hello" at its top left on
// every receive interrupt of the operator link.
#include "app/activity_led.h"
#include "app/phase.h"
#include "app/uart_send.h"
#include "board/board.h"

using namespace board;

volatile int ready = phase::kStartUp;  // the phase, phase::Ready (app/phase.h)
volatile int count = 0;  // keystrokes answered; then read position in string2 or string
volatile int x = 17;     // write position in string while the screen is composed
unsigned char string[30] = "\x1b[2J\x1b[1;1H";  // erase the display, cursor home
unsigned char string2[20] = "hello\n";

int main() {
  rom_fpu_enable();
  rom_fpu_lazy_stacking_enable();
  rom_sysctl_clock_set(kClockWord);
  rom_sysctl_periph_enable(kPeriphGpioF);
  rom_gpio_type_output(kPortF, kActivityLed);
  rom_sysctl_periph_enable(kPeriphUart0);
  rom_sysctl_periph_enable(kPeriphGpioA);
  rom_int_master_enable();
  GPIOPinConfigure(kPinPA0U0Rx);
  GPIOPinConfigure(kPinPA1U0Tx);
  rom_gpio_type_uart(kPortA, kPortAUartPins);
  rom_uart_config_set(kOperatorLink, rom_sysctl_clock_get(), kPassThroughRate, kFormat8N1);
  IntEnable(kOperatorLinkInterrupt);
  rom_uart_int_enable(kOperatorLink, kUartIntReceiveSources);
  // "\x1b[2JCalibrate? " and its terminating NUL.
  UARTSend(reinterpret_cast<const unsigned char*>("\x1b[2JCalibrate? "), 16);
  ready = phase::kAnswerPrompt;
  for (;;) board_idle();
}

extern "C" void UARTIntHandler() {
  rom_uart_int_clear(kOperatorLink, rom_uart_int_status(kOperatorLink, true));
  while (rom_uart_chars_avail(kOperatorLink) && ready == phase::kAnswerPrompt) {
    while (count < 1) {
      rom_uart_get_nowait(kOperatorLink);
      uart_put(kOperatorLink, 'n');
      count = count + 1;
    }
    count = 0;
    ready = phase::kInput;
  }
  // Once the prompt is answered, a keystroke only asks for the screen again:
  // taking it keeps it from raising the receive time-out after every clear.
  if (ready >= phase::kInput) {
    while (rom_uart_chars_avail(kOperatorLink)) rom_uart_get_nowait(kOperatorLink);
  }
  while (ready == phase::kInput) {
    if (x >= 30 || count >= 20) {
      count = 0;
      x = 17;
      ready = phase::kReply;
    } else {
      string[x] = string2[count];
      flash_activity_led();
      x = x + 1;
      count = count + 1;
    }
  }
  while (ready == phase::kReply) {
    if (count >= 30) {
      count = 0;
      ready = phase::kInput;
      SysCtlDelay(SysCtlClockGet());  // 3 s
    } else {
      uart_put(kOperatorLink, string[count]);
      flash_activity_led();
      count = count + 1;
    }
  }
}
