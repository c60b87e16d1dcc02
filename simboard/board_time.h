// Board time and the shapes the simulated board's models share: time counted
// in cycles of the 16 MHz system clock, the two links, and frames on a line.
#pragma once

#include <cstdint>

namespace sim {

using Cycles = uint64_t;
inline constexpr Cycles kNever = UINT64_MAX;
inline constexpr uint32_t kClockHz = 16'000'000;  // what the firmware's clock word selects
inline constexpr uint32_t kCyclesPerUs = kClockHz / 1'000'000;
static_assert(kClockHz % 1'000'000 == 0);

// Board times are never negative, so adding a half rounds to the nearest cycle.
constexpr Cycles microseconds(double us) {
  return static_cast<Cycles>(us * kCyclesPerUs + 0.5);  // NOLINT(bugprone-incorrect-roundings)
}
constexpr Cycles milliseconds(double ms) { return microseconds(ms * 1000.0); }
constexpr Cycles seconds(double s) { return microseconds(s * 1'000'000.0); }
// A time in nanoseconds at the nearest cycle (62.5 ns each).
constexpr Cycles nearest_cycle(uint64_t ns) {
  return static_cast<Cycles>((static_cast<unsigned __int128>(ns) * kCyclesPerUs + 500) / 1000);
}

enum class Link { Operator = 0, Sensor = 1 };
const char* link_name(Link link);

// A byte the board's receiver took: when its stop bit had arrived.
struct WireByte {
  Cycles at;
  uint8_t byte;
};

// One frame on a line: its start bit begins at `start` and each bit lasts
// `bit_quarters` quarter cycles (the UART's divisor in 64ths, as 16 cycles a
// bit period times IBRD + FBRD/64).
struct Frame {
  Cycles start;
  uint8_t byte;
  uint32_t bit_quarters;
};

enum class Direction { FromBoard, ToBoard };

// What the board did that a run's log shows: the LED's edges, each byte on
// the links, where the processor stopped for good, each exception handler's
// entry and the firmware's delays (SysCtlDelay and the ROM's), from their
// start to their end.
struct Event {
  enum class Kind : uint8_t { LedOn, LedOff, Tx, Rx, Halt, Lockup, Enter, DelayStart, DelayEnd };
  Cycles at;
  Kind kind;
  Link link;     // Tx, Rx
  uint8_t byte;  // Tx, Rx; Enter: the exception's number
};

}  // namespace sim
