// The simulator's front end: runs one firmware image on the simulated board,
// driven by a script, and writes what crossed the links; or, with
// --interactive, with a terminal on the operator link and board time
// following the wall clock. With --arm --gdb a scripted run speaks gdb's
// remote protocol on stdin and stdout (`target remote | phsim ...`), halted
// at the reset vector, with its monitor commands (runner/gdb_monitor.h);
// the operator link's bytes then go to --operator-out or nowhere.
//
// Exit status: 0 the script ran to its end (or the quit key); 2 a bad option
// or script line, an image that cannot be loaded or an output not written;
// 3 the processor parked in a handler; 4 --max-time of board time passed
// first; 6 the firmware did what the simulated board does not model; 7 the
// processor locked up; 128 + N a signal N ended the run (137, as SIGKILL's,
// when gdb killed it).
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "armcore/flashed_image.h"
#include "gdbserver/gdb_server.h"
#include "runner/front_end.h"
#include "runner/gdb_monitor.h"
#include "runner/interactive.h"
#include "runner/play_script.h"
#include "runner/run_options.h"
#include "runner/session_record.h"
#include "runner/sim_script_board.h"
#include "runner/terminal.h"
#include "runner/timeline.h"
#include "runner/transcript.h"
#include "simboard/logic_trace.h"
#include "simboard/session.h"

namespace {

using runner::kExitBadInput;

const char kUsage[] =
    "usage: phsim IMAGE --script FILE [--operator-out FILE] [--sensor-out FILE]\n"
    "             [--log FILE] [--max-time SECONDS]\n"
    "       phsim IMAGE --interactive [--pty] [--speed FACTOR | --fast] [--quiet]\n"
    "             [--no-sensor] [--ph VALUE]\n"
    "       either also takes --vcd FILE (a logic trace), --timeline FILE (an SVG\n"
    "       picture of the session), --transcript FILE (its traffic as text), and\n"
    "       --arm [--timing MODE]: the chip image's own bytes on the simulated\n"
    "       board's ARM core, each instruction taking the chip's cycles (MODE\n"
    "       chip, the default) or none (instant, as the host build)\n"
    "       --arm --gdb with --script: gdb's remote protocol on stdin and stdout,\n"
    "       for gdb's `target remote | phsim IMAGE --arm --gdb --script FILE`, and\n"
    "       with --stop-at SECONDS halted at that board time; --arm --gdb\n"
    "       --interactive --pty: the same, live, the operator link on a\n"
    "       pseudo-terminal\n"
    "IMAGE is bridge_image, quellor or tarnwick.\n"
    "Exit status: 0 the script ran to its end (or the quit key), 2 a bad option,\n"
    "script line, image or output, 3 the processor parked in a handler, 4 --max-time\n"
    "passed first, 6 the firmware did what the simulated board does not model,\n"
    "7 the processor locked up (a fault where none can be taken), 128 + N signal N\n"
    "ended the run.\n";

struct Options : runner::Options {
  bool interactive = false;
  bool arm = false;
  bool gdb = false;
  armcore::Timing timing = armcore::Timing::Chip;
  double stop_at = -1;  // --gdb: halt at this board time
  runner::InteractiveOptions live;
  std::string vcd, timeline, transcript;
};

// A number from an option's text, within the option's bounds in the table of
// run options; an absent option keeps `value`. False, after saying so, when
// the text is no such number.
bool number(const char* name, const std::string& text, double& value) {
  if (text.empty()) return true;
  const runopts::RunOption& option = runopts::option(name);
  const std::optional<double> n = runopts::bounded(option, text);
  if (n) {
    value = *n;
    return true;
  }
  std::fprintf(stderr, "phsim: %s %s: expected %s\n", name, text.c_str(),
               runopts::expected(option).c_str());
  return false;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  std::string speed, ph, timing, stop_at;
  bool no_sensor = false;
  const bool parsed = runner::parse_options("phsim", argc, argv, o,
                                            {{.name = "--interactive", .flag = &o.interactive},
                                             {.name = "--arm", .flag = &o.arm},
                                             {.name = "--gdb", .flag = &o.gdb},
                                             {.name = "--timing", .value = &timing},
                                             {.name = "--stop-at", .value = &stop_at},
                                             {.name = "--pty", .flag = &o.live.pty},
                                             {.name = "--fast", .flag = &o.live.fast},
                                             {.name = "--quiet", .flag = &o.live.quiet},
                                             {.name = "--no-sensor", .flag = &no_sensor},
                                             {.name = "--speed", .value = &speed},
                                             {.name = "--ph", .value = &ph},
                                             {.name = "--vcd", .value = &o.vcd},
                                             {.name = "--timeline", .value = &o.timeline},
                                             {.name = "--transcript", .value = &o.transcript}});
  if (!parsed) return std::nullopt;
  o.live.sensor = !no_sensor;
  const bool known = o.image == "bridge_image" || o.image == "quellor" || o.image == "tarnwick";
  const char* wrong = nullptr;
  if (!known) {
    std::fprintf(stderr, "phsim: unknown image '%s'\n", o.image.c_str());
    return std::nullopt;
  }
  if (o.script.empty() == !o.interactive) wrong = "either --script FILE or --interactive";
  const bool live_only =
      o.live.pty || o.live.fast || o.live.quiet || no_sensor || !speed.empty() || !ph.empty();
  if (live_only && !o.interactive)
    wrong = "--pty, --fast, --quiet, --no-sensor, --speed and --ph only with --interactive";
  if (o.live.fast && !speed.empty()) wrong = "--fast or --speed, not both";
  if (!timing.empty() && !o.arm) wrong = "--timing only with --arm";
  if (o.gdb && (!o.arm || (o.interactive && !o.live.pty)))
    wrong = "--gdb only with --arm, and with --script or --interactive --pty";
  if (!stop_at.empty() && (!o.gdb || o.interactive))
    wrong = "--stop-at only with --gdb and --script";
  if (timing == "instant") {
    o.timing = armcore::Timing::Instant;
  } else if (!timing.empty() && !runopts::takes_word(runopts::option("--timing"), timing) &&
             wrong == nullptr) {
    std::fprintf(stderr, "phsim: --timing %s: expected %s\n", timing.c_str(),
                 runopts::expected(runopts::option("--timing")).c_str());
    return std::nullopt;
  }
  if (wrong != nullptr) {
    std::fprintf(stderr, "phsim: %s\n", wrong);
    return std::nullopt;
  }
  if (!number("--speed", speed, o.live.speed) || !number("--ph", ph, o.live.ph) ||
      !number("--stop-at", stop_at, o.stop_at))
    return std::nullopt;
  return o;
}

gdbserver::GdbServer* gdb_link = nullptr;

// A quit signal's number; SIGKILL's once gdb has killed the run, SIGTRAP's
// while gdb's replay waits for a fresh board.
int quit_or_killed() {
  if (gdb_link != nullptr && gdb_link->killed()) return SIGKILL;
  if (gdb_link != nullptr && gdb_link->restarting()) return SIGTRAP;
  return runner::QuitSignals::pending();
}

// The image loaded on a fresh board (its host build, or with --arm its chip
// image kept in `flashed`); null, after saying why, when it cannot be loaded.
std::unique_ptr<sim::Session> load(const Options& options,
                                   std::unique_ptr<armcore::FlashedImage>& flashed,
                                   gdbserver::GdbServer* gdb) {
  try {
    if (!options.arm) return std::make_unique<sim::Session>(options.image);
    flashed = std::make_unique<armcore::FlashedImage>(options.image, options.timing, gdb);
    if (gdb != nullptr) gdb->attach(flashed->core());
    flashed->set_quit(&quit_or_killed);
    return std::make_unique<sim::Session>(*flashed);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "phsim: %s\n", e.what());
    return nullptr;
  }
}

// The pictures of the session that the options ask for, of the board as the
// run left it: the logic trace, the timeline, the transcript. Their title
// names the image and the script's file (or a live run).
void write_pictures(const Options& options, const sim::Board& board, runner::OutputFiles& files) {
  if (!options.vcd.empty()) files.write(options.vcd, sim::logic_trace(board));
  if (options.timeline.empty() && options.transcript.empty()) return;
  const runner::SessionRecord record = runner::record_of(board);
  const std::string title =
      options.image + ", " +
      (options.interactive ? "live" : options.script.substr(options.script.rfind('/') + 1));
  if (!options.timeline.empty()) files.write(options.timeline, runner::timeline_svg(record, title));
  if (!options.transcript.empty())
    files.write(options.transcript, runner::transcript(record, title));
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return kExitBadInput;
  }
  // A quit signal ends a scripted run after its step; what it wrote is kept.
  std::optional<runner::QuitSignals> signals;
  if (!options->interactive) signals.emplace();
  std::optional<std::vector<runner::Action>> actions;
  if (!options->interactive && !(actions = runner::read_script("phsim", options->script)))
    return kExitBadInput;
  // gdb's link takes stdout; what else would go there is dropped.
  std::optional<gdbserver::GdbServer> gdb;
  if (options->gdb) {
    const int link = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (link < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
      std::perror("phsim: --gdb");
      return kExitBadInput;
    }
    close(null);
    // gdb gone mid-reply ends the link, not the run.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return kExitBadInput;
    gdb_link = &gdb.emplace(STDIN_FILENO, link);
  }
  // gdb's monitor commands, on the board once there is one.
  runner::ScriptBoard* monitor_board = nullptr;
  std::unique_ptr<armcore::FlashedImage> flashed;
  if (gdb)
    gdb->set_monitor(runner::board_monitor(monitor_board, [&flashed] {
      return flashed != nullptr ? flashed->core().cycles_ahead() : 0;
    }));
  if (gdb && options->stop_at >= 0)
    gdb->halt_at(sim::seconds(options->stop_at), [&monitor_board, &flashed] {
      return monitor_board != nullptr ? monitor_board->now() + flashed->core().cycles_ahead() : 0;
    });
  // Live under gdb, the pseudo-terminal is there before gdb's first halt.
  std::optional<runner::LiveLink> live_link;
  if (gdb && options->interactive) {
    if (!runner::open_pseudo_terminal("phsim", live_link.emplace())) return kExitBadInput;
    std::fprintf(stderr,
                 "phsim: %s's operator link is %s;\n"
                 "phsim: its board time runs while gdb lets the core run\n",
                 options->image.c_str(), live_link->pty->path().c_str());
  }
  std::unique_ptr<sim::Session> session = load(*options, flashed, gdb ? &*gdb : nullptr);
  if (!session) return kExitBadInput;
  runner::OutputFiles files("phsim");
  if ((!options->interactive && !runner::open_outputs(*options, files)) ||
      !files.open(options->vcd) || !files.open(options->timeline) ||
      !files.open(options->transcript))
    return kExitBadInput;

  if (options->interactive) {
    runner::InteractiveOptions live = options->live;
    live.loaded = flashed.get();
    if (gdb) {
      live.gdb = &*gdb;
      live.link = &*live_link;
      live.on_board = [&monitor_board](runner::ScriptBoard* board) { monitor_board = board; };
    }
    const int status = runner::run_interactive(session, options->image, live);
    if (gdb) gdb->ended(status);
    if (!session) return status;
    write_pictures(*options, session->board(), files);
    return files.close() ? status : kExitBadInput;
  }
  // gdb going back replays: a fresh board on the same core, the script
  // played again from its start.
  std::unique_ptr<runner::SimScriptBoard> board;
  int status = 0;
  for (;;) {
    if (!gdb || !gdb->restarting()) {
      board = std::make_unique<runner::SimScriptBoard>(*session);
      monitor_board = board.get();
      status = runner::play_script(*board, *actions, options->max_time, &quit_or_killed);
    }
    if (!gdb || !gdb->restarting()) break;
    monitor_board = nullptr;
    board.reset();
    session.reset();
    gdb->restarted();
    session = std::make_unique<sim::Session>(*flashed);
  }
  runner::write_outputs(*options, *board, files);
  write_pictures(*options, session->board(), files);
  if (gdb) gdb->ended(status);
  return runner::end_of_run("phsim", status, files.close(), options->max_time,
                            session->board().parked_report(), board->unsupported());
}
