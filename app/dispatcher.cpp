// The operator link's interrupt handler, where all of the application's work
// runs: it answers the calibration prompt, then hands on to the command
// reader, the reading acquisition and the reply, as the shared flags say.
#include "app/bridge.h"
#include "app/uart_send.h"
#include "board/board.h"

using namespace board;

namespace {

void acknowledge(uint32_t ui32Base) {
  rom_uart_int_clear(ui32Base, rom_uart_int_status(ui32Base, true));
}

// Answers one keystroke of the calibration prompt, whatever the key.
void answer_prompt() {
  while (rom_uart_chars_avail(kOperatorLink) && ready == phase::kAnswerPrompt) {
    while (count < 1) {
      rom_uart_get_nowait(kOperatorLink);
      uart_put(kOperatorLink, btn1 != 0 ? 'y' : 'n');
      count = count + 1;
    }
#if !BRIDGE_CONVERTING
    count = 0;
#endif
    ready = phase::kInput;
  }
}

#if BRIDGE_CONVERTING
// Nothing uses what the sensor link receives; taking it keeps a byte left in
// its receiver from raising the receive time-out again after every clear.
void discard_sensor_input() {
  while (rom_uart_chars_avail(kSensorLink)) rom_uart_get_nowait(kSensorLink);
}
#endif

void menu_phase() {
  acknowledge(kOperatorLink);
#if BRIDGE_CONVERTING
  discard_sensor_input();
#endif
  answer_prompt();
  while (ready == phase::kInput) {
    if (pH_READY == phase::kCommandLine) {
      read_PC();
    } else {
      read_pH();
    }
  }
  while (ready == phase::kReply) UART_write(kOperatorLink);
}

}  // namespace

extern "C" void UARTIntHandler() {
#if BRIDGE_CONVERTING
  if (setup == 1) {
    acknowledge(kSensorLink);
    discard_sensor_input();
    // A whole reading can happen inside the greeting's closing pause, whose
    // end puts the prompt back: answer it here as well, or the key that waits
    // would keep the operator link's interrupt asserted for ever.
    answer_prompt();
    while (ready == phase::kInput) read_pH();
    while (ready == phase::kReply) UART_write(kOperatorLink);
    return;
  }
#endif
  menu_phase();
}
