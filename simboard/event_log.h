// The board's logs of what it did, in board-time order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "simboard/board_time.h"

namespace sim {

// A log that starts with room for as many entries as the longest log of its
// kind so far in the process, so that a long run does not copy its log over
// and over as it grows. Only the capacity depends on earlier runs.
template <typename Entry>
class GrowingLog {
 public:
  GrowingLog() { entries_.reserve(hint()); }
  ~GrowingLog() { hint() = std::max(hint(), entries_.size()); }
  GrowingLog(const GrowingLog&) = delete;
  GrowingLog& operator=(const GrowingLog&) = delete;
  GrowingLog(GrowingLog&&) noexcept = default;
  GrowingLog& operator=(GrowingLog&&) noexcept = default;

  void push_back(const Entry& e) { entries_.push_back(e); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  static size_t& hint() {
    static size_t entries = 1024;
    return entries;
  }
  std::vector<Entry> entries_;
};

class EventLog {
 public:
  void add(Cycles at, Event::Kind kind, Link link = Link::Operator, uint8_t byte = 0) {
    events_.push_back(Event{at, kind, link, byte});
  }
  const std::vector<Event>& events() const { return events_.entries(); }

 private:
  GrowingLog<Event> events_;
};

}  // namespace sim
