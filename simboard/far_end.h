// What sits at the far end of a link and answers what the firmware sends: it
// hears each byte once its stop bit has ended and may have timed work of its
// own, which the board runs when its time comes.
#pragma once

#include <cstdint>

#include "simboard/board_time.h"

namespace sim {

class Board;

class FarEnd {
 public:
  virtual ~FarEnd() = default;
  virtual void hear(Board& board, uint8_t byte) = 0;
  virtual Cycles next_event() const { return kNever; }
  virtual void run(Board& /*board*/) {}
};

}  // namespace sim
