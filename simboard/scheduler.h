// The simulated board's one scheduler: the earliest event of its models, and
// every event due at one time handled in a fixed order, the operator link's
// UART and far end before the sensor link's.
#pragma once

#include <algorithm>
#include <array>

#include "simboard/uart_model.h"

namespace sim {

class Scheduler {
 public:
  explicit Scheduler(std::array<Uart*, 2> uarts) : uarts_(uarts) {}

  // The board's own next event: what the UARTs have in flight.
  Cycles next_board_event() const {
    return std::min(uarts_[0]->next_event(), uarts_[1]->next_event());
  }
  // The next event of anything, the far ends' timed work included.
  Cycles next_event() const {
    Cycles next = next_board_event();
    for (const Uart* u : uarts_) {
      if (u->far_end() != nullptr) next = std::min(next, u->far_end()->next_event());
    }
    return next;
  }
  void run_due(Cycles now) {
    for (Uart* u : uarts_) u->run_due(now);
  }

 private:
  std::array<Uart*, 2> uarts_;
};

}  // namespace sim
