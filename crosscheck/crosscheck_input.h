// The cross-check's inputs: sessions in the simulator's script steps
// (runner/script.h), taken from fuzz inputs or made at random, and written
// out as scripts.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "runner/script.h"

namespace crosscheck {

using Input = std::vector<runner::Action>;

// A fuzz input, pairs (control, byte) as fuzzharness/fuzz_session.h reads
// them, as script steps: the control's gap as a wait (g*g quarter
// milliseconds) or an idle (g = 127), then the byte on the link it picks.
// Bytes for one link with nothing between them become one send.
Input from_fuzz(const std::string& bytes);

// The script that replays the input, after the comment lines in `header`.
std::string to_script(const Input& input, const std::string& header);

// Board time of the waits in the input, in seconds.
double waited_seconds(const Input& input);

// Random sessions for one image, each from its index and the run's seed, so
// that any one can be made again alone. They cover, over many indices, every
// key value 0..255 (input i answers with key i % 256, the bridge's also
// types it as a command), typed lines and lines sent at once, a key at
// reset and during the greeting, readings with many digits and at rounding
// ties, sensor-link bytes, and bursts beyond the receive FIFO's 16 bytes.
class Generator {
 public:
  Generator(const std::string& image, uint64_t seed);
  Input make(uint64_t index) const;

 private:
  struct Builder;
  void bridge_session(Builder& b, uint64_t index) const;
  void console_session(Builder& b, uint64_t index) const;

  bool console_;
  bool converting_;
  uint64_t seed_;
};

}  // namespace crosscheck
