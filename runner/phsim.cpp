// The simulator's front end: runs one firmware image on the simulated board,
// driven by a script, and writes what crossed the links; or, with
// --interactive, with a terminal on the operator link and board time
// following the wall clock.
//
// Exit status: 0 the script ran to its end (or the quit key); 2 a bad option
// or script line; 3 the processor parked in a handler; 4 --max-time of board
// time passed first; 128 + N a signal N ended an interactive run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "runner/front_end.h"
#include "runner/interactive.h"
#include "runner/play_script.h"
#include "runner/sim_script_board.h"
#include "simboard/logic_trace.h"
#include "simboard/session.h"

namespace {

using runner::kExitBadInput;

const char kUsage[] =
    "usage: phsim IMAGE --script FILE [--operator-out FILE] [--sensor-out FILE]\n"
    "             [--log FILE] [--max-time SECONDS]\n"
    "       phsim IMAGE --interactive [--pty] [--speed FACTOR | --fast] [--quiet]\n"
    "             [--no-sensor] [--ph VALUE]\n"
    "       either also takes --vcd FILE\n"
    "IMAGE is bridge_image, quellor or tarnwick.\n";

struct Options : runner::Options {
  bool interactive = false;
  runner::InteractiveOptions live;
  std::string vcd;
};

// A number from an option's text, within [low, high]; an absent option keeps
// `value`.
bool number(const std::string& text, double low, double high, double& value) {
  if (text.empty()) return true;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return *end == '\0' && value >= low && value <= high;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  std::string speed, ph;
  bool no_sensor = false;
  const bool parsed = runner::parse_options(argc, argv, o,
                                            {{.name = "--interactive", .flag = &o.interactive},
                                             {.name = "--pty", .flag = &o.live.pty},
                                             {.name = "--fast", .flag = &o.live.fast},
                                             {.name = "--quiet", .flag = &o.live.quiet},
                                             {.name = "--no-sensor", .flag = &no_sensor},
                                             {.name = "--speed", .value = &speed},
                                             {.name = "--ph", .value = &ph},
                                             {.name = "--vcd", .value = &o.vcd}});
  if (!parsed) return std::nullopt;
  o.live.sensor = !no_sensor;
  const bool known = o.image == "bridge_image" || o.image == "quellor" || o.image == "tarnwick";
  if (!known || o.script.empty() == !o.interactive) return std::nullopt;
  if (!number(speed, 1e-3, 1e6, o.live.speed) || !number(ph, 0, 14, o.live.ph)) return std::nullopt;
  if (o.live.fast && !speed.empty()) return std::nullopt;
  const bool live_only =
      o.live.pty || o.live.fast || o.live.quiet || no_sensor || !speed.empty() || !ph.empty();
  if (live_only && !o.interactive) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return kExitBadInput;
  }
  if (options->interactive) {
    sim::Session session(options->image);
    const int status = runner::run_interactive(session, options->image, options->live);
    if (!options->vcd.empty() &&
        !runner::write_file(options->vcd, sim::logic_trace(session.board())))
      return kExitBadInput;
    return status;
  }
  const auto actions = runner::read_script("phsim", options->script);
  if (!actions) return kExitBadInput;

  sim::Session session(options->image);
  runner::SimScriptBoard board(session);
  const int status = runner::play_script(board, *actions, options->max_time);
  const bool written =
      runner::write_outputs(*options, board) &&
      (options->vcd.empty() || runner::write_file(options->vcd, sim::logic_trace(session.board())));
  return runner::end_of_run("phsim", status, written, board.parked_in());
}
