// What the simulated board does with an access it does not model: no answer
// it gave would be the chip's, so the firmware's run stops there for good,
// and the driver gets Stop::Unsupported with the text (Board::
// unsupported_text: WHAT and VALUE in hexadecimal, and the pc when the
// processor knows it). Called off the firmware's fiber, it says so on stderr
// and stops the process.
//
// A model's store says what it does not take (a Refusal) before it changes
// anything, so that the board decides what follows: the firmware's store
// stops the run, a debugger's is answered as an error.
#pragma once

#include <cstdint>
#include <optional>

namespace sim {

[[noreturn]] void unsupported(const char* what, uint32_t value);

// A store refused: unsupported()'s WHAT and VALUE, or, with `what` null, one
// that the chip itself faults.
struct Refusal {
  const char* what;
  uint32_t value;
};
// A store's outcome: taken (empty), or refused.
using Refused = std::optional<Refusal>;

// Stops the run, as unsupported() does, when the store was refused.
inline void unsupported_if(const Refused& refused) {
  if (refused) unsupported(refused->what, refused->value);
}

}  // namespace sim
