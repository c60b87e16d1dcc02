// A simulated board's session from its frames and its event log.
#include "runner/session_record.h"

#include <algorithm>
#include <cstdio>

#include "board/tm4c123_registers.h"

namespace runner {

namespace {

// The end of a frame's stop bit: ten bits of `bit_quarters` quarter cycles.
sim::Cycles frame_end(const sim::Frame& f) {
  // Adding 3 before dividing by 4 rounds up to a whole cycle: with bit_quarters 5, 50 quarters
  // give 53 / 4 = 13 cycles.
  return f.start + (uint64_t{f.bit_quarters} * 10 + 3) / 4;
}

void add_runs(const sim::Board& board, sim::Link link, sim::Direction direction,
              std::vector<TextRun>& runs) {
  // Marks where this link and direction begin in the shared vector, so that a frame never joins a
  // run of another one.
  const size_t first = runs.size();
  for (const sim::Frame& f : board.frames(link, direction)) {
    // Stopping at the first later frame relies on frames being in order of start. One still under
    // way is kept, so a run may end after the session does.
    if (f.start > board.now()) break;
    if (runs.size() == first || f.start >= runs.back().end + kRunGap)
      runs.push_back({link, direction, f.start, f.start, {}});
    runs.back().bytes.push_back(static_cast<char>(f.byte));
    runs.back().end = frame_end(f);
  }
}

}  // namespace

SessionRecord record_of(const sim::Board& board) {
  SessionRecord r;
  r.end = board.now();
  for (const sim::Link link : {sim::Link::Operator, sim::Link::Sensor}) {
    for (const sim::Direction d : {sim::Direction::ToBoard, sim::Direction::FromBoard})
      add_runs(board, link, d, r.runs);
  }
  // Runs with equal starts keep the order they were gathered in: operator before sensor, and to
  // the board before from it.
  std::stable_sort(r.runs.begin(), r.runs.end(),
                   [](const TextRun& a, const TextRun& b) { return a.start < b.start; });

  std::vector<size_t> open_delays;  // into r.delays, innermost last
  bool lit = false;
  for (const sim::Event& e : board.events()) {
    switch (e.kind) {
      case sim::Event::Kind::LedOn:
        // The end is provisional: an LED still lit when the events run out keeps the session's
        // end.
        r.flashes.push_back({e.at, r.end});
        lit = true;
        break;
      case sim::Event::Kind::LedOff:
        if (lit) r.flashes.back().end = e.at;
        lit = false;
        break;
      case sim::Event::Kind::DelayStart:
        open_delays.push_back(r.delays.size());
        // The depth is taken after the push, so an outermost delay gets 0 and one inside it 1.
        // open_delays holds indexes because growing r.delays may move its elements.
        r.delays.push_back({e.at, r.end, static_cast<int>(open_delays.size()) - 1});
        break;
      case sim::Event::Kind::DelayEnd:
        // An end with no open start is ignored.
        if (open_delays.empty()) break;
        r.delays[open_delays.back()].end = e.at;
        open_delays.pop_back();
        break;
      case sim::Event::Kind::Enter:
        r.entries.push_back({e.at, e.byte});
        break;
      case sim::Event::Kind::Tx:
      case sim::Event::Kind::Rx:
      case sim::Event::Kind::Halt:
      case sim::Event::Kind::Lockup:
        break;
    }
  }
  return r;
}

const char* direction_word(sim::Direction direction) {
  return direction == sim::Direction::FromBoard ? "tx" : "rx";
}

std::string handler_name(uint32_t exception) {
  if (exception == tm4c123::kUart0Exception) return "UART0";
  if (exception == tm4c123::kUart1Exception) return "UART1";
  return "exception " + std::to_string(exception);
}

// Cuts to whole microseconds without rounding. The fraction is padded to six digits, so 1500
// microseconds read 0.001500.
std::string seconds_text(sim::Cycles at) {
  const uint64_t us = at / sim::kCyclesPerUs;
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(us / 1'000'000),
                static_cast<unsigned long long>(us % 1'000'000));
  return text;
}

}  // namespace runner
