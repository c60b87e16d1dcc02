// QEMU's trace on its standard error, line by line: the activity LED's
// edges from the GPIO port's output trace (pl061_set_output), the bytes a
// UART took into its receive FIFO (pl011_put_fifo); any other line is one of
// QEMU's own messages, kept for an error report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace phqemu {

struct TraceEvent {
  enum class Kind { Led, Received };
  Kind kind;
  bool led_on;   // Led: the LED's new state
  uint8_t byte;  // Received: the byte a UART took
};

class QemuTrace {
 public:
  // The QEMU arguments that turn on the trace points read here.
  static std::vector<std::string> arguments();

  // `led_device` is the QOM path of the LED's GPIO port, as its trace lines
  // name it; `led_pin` the LED's pin there.
  void watch_led(std::string led_device, int led_pin);
  // Takes what came on the trace; whole lines are read, a part line waits.
  void take(std::string_view data);
  // The events read since the last call: a LED event only where its state changed.
  std::vector<TraceEvent> events();
  // QEMU's own lines, and a last part line.
  std::string messages() const { return messages_ + partial_; }
  // After a reset the LED is off, as the port's reset leaves the pin an input.
  void reset_led() { led_ = false; }

 private:
  void take_line(const std::string& line);

  std::string led_device_;
  int led_pin_ = -1;
  bool led_ = false;
  std::string partial_, messages_;
  std::vector<TraceEvent> events_;
};

}  // namespace phqemu
