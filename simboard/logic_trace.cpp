// The board's lines and LED as a Value Change Dump.
#include "simboard/logic_trace.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace sim {

namespace {

// Board time in quarter cycles of the 16 MHz clock, 15.625 ns each.
constexpr uint64_t kQuarterPs = 1'000'000 / (4 * (kClockHz / 1'000'000));
constexpr uint64_t kUnitPs = 100'000;  // the trace's time unit

enum Wire { kOperatorTx, kOperatorRx, kSensorTx, kSensorRx, kLed, kWires };

struct WireInfo {
  char id;
  const char* name;
  bool reset_level;
};
constexpr std::array<WireInfo, kWires> kWireInfo = {{
    {'!', "operator_tx", true},
    {'"', "operator_rx", true},
    {'#', "sensor_tx", true},
    {'%', "sensor_rx", true},
    {'&', "led", false},
}};

struct Change {
  uint64_t at;  // time units
  Wire wire;
  bool level;
};

uint64_t to_units(uint64_t quarters) { return (quarters * kQuarterPs + kUnitPs / 2) / kUnitPs; }

// Each wire's changes in order, up to the end of the trace; one that would
// not come after the wire's previous change (or time 0) goes one unit later.
class Changes {
 public:
  explicit Changes(uint64_t end) : end_(end) {
    for (int w = 0; w < kWires; ++w) level_[w] = kWireInfo[w].reset_level;
  }

  void add(Wire wire, uint64_t quarters, bool level) {
    if (quarters > end_ || level == level_[wire]) return;
    last_[wire] = std::max(to_units(quarters), last_[wire] + 1);
    level_[wire] = level;
    all_.push_back({last_[wire], wire, level});
  }

  // Every bit edge is placed from its frame's start, so fractional bit times
  // never add up.
  void add_frames(Wire wire, const std::vector<Frame>& frames) {
    for (const Frame& f : frames) {
      for (int bit = 0; bit < 10; ++bit) {
        const bool level = bit == 0 ? false : bit == 9 ? true : ((f.byte >> (bit - 1)) & 1) != 0;
        add(wire, 4 * f.start + uint64_t{f.bit_quarters} * bit, level);
      }
    }
  }

  std::vector<Change> in_time_order() {
    std::stable_sort(all_.begin(), all_.end(),
                     [](const Change& a, const Change& b) { return a.at < b.at; });
    return all_;
  }

 private:
  uint64_t end_;
  std::array<bool, kWires> level_{};
  std::array<uint64_t, kWires> last_{};
  std::vector<Change> all_;
};

std::string value(Wire wire, bool level) {
  return std::string{level ? '1' : '0', kWireInfo[wire].id, '\n'};
}

}  // namespace

std::string logic_trace(const Board& board) {
  const uint64_t end = 4 * board.now();
  Changes changes(end);
  changes.add_frames(kOperatorTx, board.frames(Link::Operator, Direction::FromBoard));
  changes.add_frames(kOperatorRx, board.frames(Link::Operator, Direction::ToBoard));
  changes.add_frames(kSensorTx, board.frames(Link::Sensor, Direction::FromBoard));
  changes.add_frames(kSensorRx, board.frames(Link::Sensor, Direction::ToBoard));
  for (const Event& e : board.events()) {
    if (e.kind == Event::Kind::LedOn || e.kind == Event::Kind::LedOff)
      changes.add(kLed, 4 * e.at, e.kind == Event::Kind::LedOn);
  }

  std::string out = "$timescale " + std::to_string(kUnitPs / 1000) + " ns $end\n";
  out += "$scope module board $end\n";
  for (const WireInfo& w : kWireInfo)
    out += "$var wire 1 " + std::string(1, w.id) + " " + w.name + " $end\n";
  out += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (int w = 0; w < kWires; ++w) out += value(static_cast<Wire>(w), kWireInfo[w].reset_level);
  out += "$end\n";
  uint64_t last = 0;
  for (const Change& c : changes.in_time_order()) {
    if (c.at != last) out += "#" + std::to_string(c.at) + "\n";
    out += value(c.wire, c.level);
    last = c.at;
  }
  // A closing time stamp, so that readers see the levels held to the end.
  if (to_units(end) > last) out += "#" + std::to_string(to_units(end)) + "\n";
  return out;
}

}  // namespace sim
