// Board bring-up and main: bring the board up once, greet the operator, then
// idle; all further work runs in UARTIntHandler.
#include <cstring>

#include "app/bridge.h"
#include "app/uart_send.h"
#include "board/board.h"

using namespace board;

namespace {

// The steps both editions share, in their order: FPU, clock, LED, clocks of
// both links and their ports, the processor's interrupts, pin routing, and
// the operator link at the edition's rate.
void bring_up(uint32_t operator_rate) {
  rom_fpu_enable();
  rom_fpu_lazy_stacking_enable();
  rom_sysctl_clock_set(kClockWord);
  rom_sysctl_periph_enable(kPeriphGpioF);
  rom_gpio_type_output(kPortF, kActivityLed);
  rom_sysctl_periph_enable(kPeriphUart0);
  rom_sysctl_periph_enable(kPeriphUart1);
  rom_sysctl_periph_enable(kPeriphGpioA);
  rom_sysctl_periph_enable(kPeriphGpioC);
  rom_int_master_enable();
  GPIOPinConfigure(kPinPA0U0Rx);
  GPIOPinConfigure(kPinPA1U0Tx);
  GPIOPinConfigure(kPinPC4U1Rx);
  GPIOPinConfigure(kPinPC5U1Tx);
  rom_gpio_type_uart(kPortA, kPortAUartPins);
  rom_gpio_type_uart(kPortC, kPortCUartPins);
  rom_uart_config_set(kOperatorLink, rom_sysctl_clock_get(), operator_rate, kFormat8N1);
}

}  // namespace

#if BRIDGE_CONVERTING

void init_TM4C() {
  bring_up(kConvertingRate);
  // The sensor link gets the same line settings, so that the reading request
  // leaves the board.
  rom_uart_config_set(kSensorLink, rom_sysctl_clock_get(), kConvertingRate, kFormat8N1);
  IntEnable(kOperatorLinkInterrupt);
  rom_uart_int_enable(kOperatorLink, kUartIntReceiveSources);
}

int main() {
  init_TM4C();
  init_base(kOperatorLink);
  std::strcpy(reinterpret_cast<char*>(pc_out), "\x1b[1;1HCalibrate? ");
  UART_write(kOperatorLink);
  ready = phase::kAnswerPrompt;
  for (;;) board_idle();
}

#else

void initialize_microcontroller() {
  bring_up(kPassThroughRate);
  IntEnable(kOperatorLinkInterrupt);
  IntEnable(kSensorLinkInterrupt);
  rom_uart_int_enable(kOperatorLink, kUartIntReceiveSources);
  rom_uart_int_enable(kSensorLink, kUartIntReceiveSources);
}

int main() {
  initialize_microcontroller();
  // The escape sequence and "Calibrate?" up to its question mark.
  UARTSend(reinterpret_cast<const unsigned char*>("\x1b[1;1HCalibrate? "), 16);
  ready = phase::kAnswerPrompt;
  for (;;) board_idle();
}

#endif
