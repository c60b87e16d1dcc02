// QEMU's trace lines, as QEMU 7.2 writes them with -trace to standard error:
//   pl061_set_output DEVICE setting output PIN to LEVEL
//   pl011_put_fifo new char 0xHH read_count now N
#include "qemurunner/qemu_trace.h"

#include <cstdio>

namespace phqemu {

std::vector<std::string> QemuTrace::arguments() {
  return {"-trace", "pl061_set_output", "-trace", "pl011_put_fifo"};
}

void QemuTrace::watch_led(std::string led_device, int led_pin) {
  led_device_ = std::move(led_device);
  led_pin_ = led_pin;
}

void QemuTrace::take(std::string_view data) {
  partial_ += data;
  for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
    const std::string line = partial_.substr(0, end);
    partial_.erase(0, end + 1);
    take_line(line);
  }
}

std::vector<TraceEvent> QemuTrace::events() {
  std::vector<TraceEvent> taken;
  taken.swap(events_);
  return taken;
}

void QemuTrace::take_line(const std::string& line) {
  if (line.starts_with("pl061_set_output ")) {
    int pin = -1, level = -1;
    const std::string prefix = "pl061_set_output " + led_device_ + " ";
    if (!led_device_.empty() && line.starts_with(prefix) &&
        // NOLINTNEXTLINE(cert-err34-c): QEMU's pin numbers and levels are single digits
        std::sscanf(line.c_str() + prefix.size(), "setting output %d to %d", &pin, &level) == 2 &&
        pin == led_pin_ && (level != 0) != led_) {
      led_ = level != 0;
      events_.push_back({TraceEvent::Kind::Led, led_, 0});
    }
  } else if (line.starts_with("pl011_put_fifo ")) {
    unsigned byte = 0;
    // NOLINTNEXTLINE(cert-err34-c): QEMU writes every such line with its byte in hex
    if (std::sscanf(line.c_str(), "pl011_put_fifo new char 0x%x", &byte) == 1) {
      events_.push_back({TraceEvent::Kind::Received, false, static_cast<uint8_t>(byte)});
    }
  } else {
    messages_ += line + "\n";
  }
}

}  // namespace phqemu
