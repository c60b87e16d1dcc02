// An interactive run of the simulated board: a terminal on the operator link
// (this process's own, or a pseudo-terminal for a terminal program), board
// time following the wall clock, the simulated sensor circuit on the sensor
// link, a status line and the runner's menu key (runner/live_session.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runner/play_script.h"
#include "runner/terminal.h"
#include "simboard/session.h"

namespace gdbserver {
class GdbServer;
}

namespace runner {

struct InteractiveOptions {
  double speed = 1;    // board seconds per wall second
  bool fast = false;   // while the firmware is busy, board time runs as fast as it can
  bool pty = false;    // the operator link on a new pseudo-terminal
  bool quiet = false;  // no status line
  bool sensor = true;  // the simulated sensor circuit answers on the sensor link
  double ph = 7.0;     // the circuit's reading
  // The image a reset puts back, when the session runs one kept outside it
  // (the chip image on the ARM core); else the image's host build is loaded anew.
  sim::LoadedImage* loaded = nullptr;
  // Under gdb (the ARM core's server, on `loaded`): board time holds while
  // the core is halted; the operator's keys are kept with their board
  // times, so that gdb's replays from reset bring them again, fast, before
  // the session goes on live; the session ends when gdb goes. The operator
  // link is `link`, opened beforehand, and `on_session` is told of each
  // the session's board for gdb's monitor whenever one is made (null before
  // it goes); the monitor's sends go with the operator's keys.
  gdbserver::GdbServer* gdb = nullptr;
  LiveLink* link = nullptr;
  std::function<void(ScriptBoard*)> on_board;
};

// Runs until a quit key, the end of this process's input, a quit signal, a
// parked or locked-up processor, or gdb gone; returns the exit status (0,
// 128 + the signal, 3 or 6; 137 when gdb killed it).
// The menu's reset puts a session on the image loaded anew in `session`.
// With a pseudo-terminal the board is held at reset until a terminal program
// first opens it.
int run_interactive(std::unique_ptr<sim::Session>& session, const std::string& image,
                    const InteractiveOptions& options);

}  // namespace runner
