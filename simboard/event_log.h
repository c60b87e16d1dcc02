// The board's logs of what it did, in board-time order.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "simboard/board_time.h"

namespace sim {

// A log whose storage outlives it: when it goes, its emptied vector, with the
// room it grew to, waits for the next log of its kind in the process. So a
// board made after a long run neither allocates nor copies its logs while
// they grow; only the capacity depends on earlier runs.
template <typename Entry>
class GrowingLog {
 public:
  GrowingLog() {
    std::vector<std::vector<Entry>>& pool = spare();
    if (!pool.empty()) {
      entries_ = std::move(pool.back());
      pool.pop_back();
      entries_.clear();
    }
  }
  ~GrowingLog() {
    if (entries_.capacity() > 0 && spare().size() < kSpares) spare().push_back(std::move(entries_));
  }
  GrowingLog(const GrowingLog&) = delete;
  GrowingLog& operator=(const GrowingLog&) = delete;
  GrowingLog(GrowingLog&&) noexcept = default;
  GrowingLog& operator=(GrowingLog&&) noexcept = default;

  void push_back(const Entry& e) { entries_.push_back(e); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  static constexpr size_t kSpares = 4;  // as many logs of a kind as one board keeps
  static std::vector<std::vector<Entry>>& spare() {
    static std::vector<std::vector<Entry>> vectors;
    return vectors;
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
