// A real board on its serial ports as the script player's back end, for
// phboard: board time is the wall clock's, in nanoseconds from the start
// (the reset); sends go out at once, waits wait, and the firmware counts as
// idle once the links have been quiet for as long as its longest pause.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "boardrunner/serial_port.h"
#include "runner/play_script.h"
#include "runner/terminal.h"

namespace phboard {

// How long the links must stay quiet before the firmware counts as idle.
// After a block the firmware pauses (1 s after one on the operator link, 3 s
// after one on the sensor link) and only then takes input, so a key sent
// sooner would be taken differently.
struct QuietGap {
  double after_operator = 1.5;  // seconds after a send or the operator link's last byte
  double after_sensor = 4.5;    // seconds after the board's last byte on the sensor link
  // The sensor link's blocks are out of view (no --sensor-port) but the image
  // sends some: after any byte it may be in its sensor-link pause.
  bool sensor_unseen = false;
};

// Thrown from a run when a quit signal came: the run ends with 128 + `signal`.
struct Interrupted {
  int signal;
};

class SerialScriptBoard : public runner::ScriptBoard {
 public:
  // `sensor` may be null: the sensor link is not connected. A quit signal
  // ends the run with Interrupted.
  SerialScriptBoard(SerialPort& operator_port, SerialPort* sensor, const QuietGap& gap,
                    const runner::QuitSignals& signals)
      : operator_(operator_port), sensor_(sensor), gap_(gap), signals_(signals) {}

  // Board time starts now: at the reset, or at the run's start without one.
  void start() { start_ = Clock::now(); }

  uint64_t time_of(double seconds) const override;
  uint64_t now() override;
  void send(runner::Link link, const std::string& bytes) override;
  runner::Stop run_until(uint64_t deadline) override;
  runner::Stop run_until_idle(uint64_t limit) override;

  std::string output(runner::Link link) const override;
  std::vector<runner::LogEvent> events() const override { return events_; }
  std::string parked_in() const override { return ""; }  // a serial port cannot see it

 private:
  using Clock = std::chrono::steady_clock;
  // Reads what arrives until board time `until`, at least once.
  void pump(uint64_t until);
  void received(runner::Link link, const char* bytes, size_t size);
  uint64_t quiet_until() const;

  SerialPort& operator_;
  SerialPort* sensor_;
  QuietGap gap_;
  const runner::QuitSignals& signals_;
  Clock::time_point start_ = Clock::now();
  std::string output_[2];
  std::vector<runner::LogEvent> events_;
  // Board times of the last send or operator-link byte, and of the last byte
  // the board put on the sensor link.
  uint64_t last_activity_ = 0, last_from_sensor_link_ = 0;
  bool sensor_seen_ = false;
};

}  // namespace phboard
