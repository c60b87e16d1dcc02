// Plays a script on either back end, and words its log.
#include "runner/play_script.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "runner/front_end.h"

namespace runner {

std::string event_words(EventKind kind, Link link, uint8_t byte, const std::string& handler) {
  switch (kind) {
    case EventKind::LedOn:
      return "led on";
    case EventKind::LedOff:
      return "led off";
    case EventKind::Tx:
    case EventKind::Rx: {
      char words[24];
      std::snprintf(words, sizeof words, "%s %s %02X", kind == EventKind::Tx ? "tx" : "rx",
                    link == Link::Operator ? "operator" : "sensor", byte);
      return words;
    }
    case EventKind::Lockup:
      return "lockup";
    case EventKind::Enter:
      return "enter exception " + std::to_string(byte);
    case EventKind::DelayStart:
      return "delay start";
    case EventKind::DelayEnd:
      return "delay end";
    case EventKind::Halt:
      break;
  }
  return "halt " + handler;
}

std::string log_text(const std::vector<LogEvent>& events) {
  std::string text;
  for (const LogEvent& e : events) text += std::to_string(e.at_us) + " " + e.what + "\n";
  return text;
}

int play_script(ScriptBoard& board, const std::vector<Action>& actions, double max_time,
                int (*quit)()) {
  const uint64_t limit = board.time_of(max_time);
  using Kind = Action::Kind;
  // Waits add up exactly, to the nanosecond, from the last point the run
  // reached by itself (the start, or an idle step's end); each wait's end is
  // that sum made board time once, so many short waits lose nothing.
  uint64_t anchor = board.now(), waited_ns = 0;
  for (const Action& a : actions) {
    if (quit != nullptr && quit() != 0) return 128 + quit();
    Stop stop = Stop::Idle;
    switch (a.kind) {
      case Kind::Send:
        board.send(Link::Operator, a.bytes);
        continue;
      case Kind::Sensor:
        board.send(Link::Sensor, a.bytes);
        continue;
      case Kind::Wait: {
        waited_ns += static_cast<uint64_t>(std::llround(a.seconds * 1e9));
        const uint64_t until = anchor + board.time_of_ns(waited_ns);
        stop = board.run_until(std::min(until, limit));
        if (quit != nullptr && quit() != 0) return 128 + quit();
        if (stop == Stop::Time && until > limit) return kExitMaxTime;
        break;
      }
      case Kind::Idle:
        stop = board.run_until_idle(limit);
        if (quit != nullptr && quit() != 0) return 128 + quit();
        if (stop == Stop::Time) return kExitMaxTime;
        anchor = board.now();
        waited_ns = 0;
        break;
    }
    if (stop == Stop::Parked) return kExitParked;
    if (stop == Stop::Unsupported) return kExitUnsupported;
    if (stop == Stop::Lockup) return kExitLockup;
  }
  if (quit != nullptr && quit() != 0) return 128 + quit();
  // A script whose last step ends at --max-time ran to its end; what the
  // firmware does after it is beyond the run.
  if (board.now() >= limit) return 0;
  const Stop stop = board.run_until_idle(limit);
  if (quit != nullptr && quit() != 0) return 128 + quit();
  switch (stop) {
    case Stop::Parked:
      return kExitParked;
    case Stop::Unsupported:
      return kExitUnsupported;
    case Stop::Lockup:
      return kExitLockup;
    case Stop::Time:
      return kExitMaxTime;
    case Stop::Idle:
      break;
  }
  return 0;
}

}  // namespace runner
