// The board's log of what it did, in board-time order.
#pragma once

#include <vector>

#include "simboard/board_time.h"

namespace sim {

class EventLog {
 public:
  EventLog() { events_.reserve(4096); }
  void add(Cycles at, Event::Kind kind, Link link = Link::Operator, uint8_t byte = 0) {
    events_.push_back(Event{at, kind, link, byte});
  }
  const std::vector<Event>& events() const { return events_; }

 private:
  std::vector<Event> events_;
};

}  // namespace sim
