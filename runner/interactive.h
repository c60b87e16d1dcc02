// An interactive run of the simulated board: a terminal on the operator link
// (this process's own, or a pseudo-terminal for a terminal program), board
// time following the wall clock, the simulated sensor circuit on the sensor
// link and a status line.
#pragma once

#include <string>

#include "simboard/session.h"

namespace runner {

struct InteractiveOptions {
  double speed = 1;    // board seconds per wall second
  bool fast = false;   // while the firmware is busy, board time runs as fast as it can
  bool pty = false;    // the operator link on a new pseudo-terminal
  bool quiet = false;  // no status line
  bool sensor = true;  // the simulated sensor circuit answers on the sensor link
  double ph = 7.0;     // the circuit's reading
};

inline constexpr char kQuitKey = 0x1D;  // Ctrl-]: the firmware never needs it

// Runs until the quit key, the end of this process's input, a quit signal or
// a parked processor; returns the exit status (0, 128 + the signal, or 3).
int run_interactive(sim::Session& session, const std::string& image,
                    const InteractiveOptions& options);

}  // namespace runner
