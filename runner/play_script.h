// The script player that phsim, phboard and the benchmarks share, over either
// back end, the simulated board or a real board, as a ScriptBoard: a script's sends
// go out at once, its waits and idles take board time up to --max-time, and
// after its last line the firmware runs until it waits for input, within
// what is left of --max-time. Also the run's log, worded once for both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runner/script.h"

namespace runner {

enum class Link { Operator, Sensor };

// Why a run handed control back: Unsupported when the simulated board met
// what it does not model, and stopped there.
enum class Stop { Idle, Time, Parked, Lockup, Unsupported };

// One entry of a run's log: board time and what happened ("led on",
// "tx operator 41", "rx sensor 0D", "halt FaultISR", "lockup").
struct LogEvent {
  uint64_t at_us;
  std::string what;
};

// Enter, DelayStart and DelayEnd are the simulated board's alone (an
// exception handler's entry, a firmware delay's ends): its --log leaves
// them out, as the other back ends have none.
enum class EventKind { LedOn, LedOff, Tx, Rx, Halt, Lockup, Enter, DelayStart, DelayEnd };

// The log's words for an event; `link` and `byte` for Tx and Rx, `handler`
// for Halt, `byte` the exception's number for Enter.
std::string event_words(EventKind kind, Link link, uint8_t byte, const std::string& handler);

// The log as --log writes it: a line an event, "MICROSECONDS WORDS".
std::string log_text(const std::vector<LogEvent>& events);

// A back end's board as the player drives it. Board time is in the back
// end's own unit: the simulated board's clock cycles, the real board's
// nanoseconds of wall time.
class ScriptBoard {
 public:
  ScriptBoard() = default;
  virtual ~ScriptBoard() = default;
  ScriptBoard(const ScriptBoard&) = delete;
  ScriptBoard& operator=(const ScriptBoard&) = delete;

  virtual uint64_t time_of(double seconds) const = 0;
  // The same for a whole number of nanoseconds, rounded once to the unit.
  virtual uint64_t time_of_ns(uint64_t ns) const { return time_of(static_cast<double>(ns) / 1e9); }
  virtual uint64_t now() = 0;
  virtual void send(Link link, const std::string& bytes) = 0;
  // Runs to board time `deadline`; a firmware that is idle before it lets the
  // rest pass at once. Stop::Time when the deadline is reached.
  virtual Stop run_until(uint64_t deadline) = 0;
  // Runs until the firmware waits for input and nothing is in flight, or
  // until board time `limit`.
  virtual Stop run_until_idle(uint64_t limit) = 0;

  // What the run left: the bytes the board put on each link, the log and
  // the handler the processor parked in.
  virtual std::string output(Link link) const = 0;
  virtual std::vector<LogEvent> events() const = 0;
  virtual std::string parked_in() const = 0;
  // What the board did not model, when the run stopped on it.
  virtual std::string unsupported() const { return {}; }
};

// The run's exit status: 0 the script ran to its end, kExitParked,
// kExitLockup, kExitMaxTime or kExitUnsupported. A script whose last wait ends at --max-time ran
// to its end.
// With `quit` given, a quit signal that `quit` returns (its number, else 0)
// ends the run after the step it arrived in: 128 + that number.
int play_script(ScriptBoard& board, const std::vector<Action>& actions, double max_time,
                int (*quit)() = nullptr);

}  // namespace runner
