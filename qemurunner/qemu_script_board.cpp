// The QEMU machine under the script player.
#include "qemurunner/qemu_script_board.h"

#include "simboard/board_time.h"

namespace phqemu {

namespace {

Link qemu_link(runner::Link link) {
  return link == runner::Link::Operator ? Link::Operator : Link::Sensor;
}

runner::Stop stop_of(Stop stop) {
  switch (stop) {
    case Stop::Idle:
      return runner::Stop::Idle;
    case Stop::Time:
      return runner::Stop::Time;
    case Stop::Parked:
      break;
  }
  return runner::Stop::Parked;
}

}  // namespace

// Times here are never negative, so adding a half rounds to the nearest nanosecond.
uint64_t QemuScriptBoard::time_of(double seconds) const {
  return static_cast<uint64_t>(seconds * 1e9 + 0.5);  // NOLINT(bugprone-incorrect-roundings)
}

// A wait ends at the nearest whole cycle, as on the simulated board.
uint64_t QemuScriptBoard::time_of_ns(uint64_t ns) const {
  return cycles_ns(sim::nearest_cycle(ns));
}

void QemuScriptBoard::send(runner::Link link, const std::string& bytes) {
  machine_.send(qemu_link(link), bytes);
}

runner::Stop QemuScriptBoard::run_until(uint64_t deadline) {
  return stop_of(machine_.run_until(deadline, false));
}

runner::Stop QemuScriptBoard::run_until_idle(uint64_t limit) {
  return stop_of(machine_.run_until(limit, true));
}

std::string QemuScriptBoard::output(runner::Link link) const {
  return machine_.output(qemu_link(link));
}

// The machine words its events as the log does.
std::vector<runner::LogEvent> QemuScriptBoard::events() const {
  std::vector<runner::LogEvent> log;
  for (const Event& e : machine_.events()) log.push_back({e.at_us, e.text});
  return log;
}

}  // namespace phqemu
