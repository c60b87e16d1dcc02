// Reading acquisition: request a reading, collect the reply from the operator
// link's receiver (echoing it), and report it. The converting edition also
// converts the reply and sends the value when it is 7.5 or more.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "app/bridge.h"
#include "app/bridge_internal.h"
#include "app/uart_send.h"
#include "board/board.h"

#if BRIDGE_CONVERTING
#include "app/format.h"
#include "app/text_value.h"
#endif

using namespace board;

#if BRIDGE_CONVERTING

namespace {

// A double outside float's range converts to the infinity of its sign, not to
// an undefined value.
float to_float(double value) {
  if (value > FLT_MAX) return INFINITY;
  if (value < -FLT_MAX) return -INFINITY;
  return static_cast<float>(value);
}

// The reply fills up to all 20 bytes of pH_in and then has no NUL.
size_t reply_length() {
  const void* nul = std::memchr(pH_in, 0, sizeof pH_in);
  return nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - pH_in)
                        : sizeof pH_in;
}

}  // namespace

void pH_convert() {
  char text[kLineSize + 1];
  std::memcpy(text, pH_in, kLineSize);
  text[kLineSize] = '\0';
  pH = to_float(text_value(text));
  // Values of 2^31 and more (and infinity) have no integer text of 10 digits.
  const float value = pH;
  if (value >= 7.5f && value < 2147483648.0f) {
    ftoa(value, reinterpret_cast<char*>(pc_out), 4);
    UART_write(kOperatorLink);
  }
}

void read_pH() {
  rom_sysctl_delay(SysCtlClockGet() / 3);  // 1 s
  std::strcpy(reinterpret_cast<char*>(pH_out), reinterpret_cast<const char*>(read_one));
  uart_put(kSensorLink, '1');
  UART_write(kSensorLink);
  b = 0;
  init_base(kOperatorLink);
  collect_line(pH_in);
  pH_convert();
  a = 0;
  b = 0;
  count = 0;
  done = 0;
  std::strcpy(reinterpret_cast<char*>(pc_out), reinterpret_cast<const char*>(current_pH));
  UART_write(kOperatorLink);
  std::memcpy(pc_out, pH_in, reply_length());  // pc_out is all NUL after a transmission
  UART_write(kOperatorLink);
  std::memset(pH_in, 0, sizeof pH_in);
  uart_put(kOperatorLink, '\n');
  pH_READY = phase::kCommandLine;
  setup = 1;
  ready = phase::kReply;
}

#else

// The pass-through edition shows nothing of the reading beyond its echo.
void read_pH() {
  rom_sysctl_delay(SysCtlClockGet() / 3);  // 1 s
  UART_write(kOperatorLink);
  b = 0;
  collect_line(pc_in);
  pH_READY = phase::kCommandLine;
  UART_write(kOperatorLink);
}

#endif
