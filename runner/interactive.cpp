// The interactive simulator's loop: keys in (the runner's menu keys taken
// out), board time forward, the operator link's bytes out, the status line
// up to date.
#include "runner/interactive.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "app/phase.h"
#include "gdbserver/gdb_server.h"
#include "hostio/write_all.h"
#include "runner/front_end.h"
#include "runner/live_session.h"
#include "runner/sim_script_board.h"
#include "runner/status_line.h"
#include "runner/terminal.h"
#include "simboard/sensor_circuit.h"

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

// How far past the present the idle probe may run a processor whose
// instructions take time: a poll loop's pass back to its poll, far less than
// a live terminal can see.
constexpr sim::Cycles kIdleProbe = sim::microseconds(100);

// The last bytes a link carried one way, for the status line.
std::vector<std::string> traffic(const std::vector<sim::Frame>& frames) {
  std::string bytes;
  for (size_t i = frames.size() > kTrafficShown ? frames.size() - kTrafficShown : 0;
       i < frames.size(); ++i)
    bytes += static_cast<char>(frames[i].byte);
  return shown_bytes(bytes);
}

// Board time against wall time: `speed` board seconds a wall second from a
// base that moves on when a fast run got ahead.
class Pacer {
 public:
  explicit Pacer(double speed) : speed_(speed), wall_base_(Clock::now()) {}
  sim::Cycles target() const {
    const std::chrono::duration<double, std::micro> wall = Clock::now() - wall_base_;
    return board_base_ + sim::microseconds(wall.count() * speed_);
  }
  void catch_up(sim::Cycles now) {
    if (now <= target()) return;
    rebase(now);
  }
  // Board time `now` is the present: it held, or ran ahead.
  void rebase(sim::Cycles now) {
    board_base_ = now;
    wall_base_ = Clock::now();
  }

 private:
  double speed_;
  Clock::time_point wall_base_;
  sim::Cycles board_base_ = 0;
};

// The simulated sensor circuit on a board's sensor link (or beside it,
// silent), taken off the board before it goes.
struct SensorOnBoard {
  SensorOnBoard(sim::Board& on, double ph, bool attached) : circuit(ph), board(on) {
    if (attached) board.attach(sim::Link::Sensor, &circuit);
  }
  ~SensorOnBoard() { board.attach(sim::Link::Sensor, nullptr); }
  SensorOnBoard(const SensorOnBoard&) = delete;
  SensorOnBoard& operator=(const SensorOnBoard&) = delete;
  sim::SensorCircuit circuit;
  sim::Board& board;
};

// What the status line shows of a session's firmware, from its globals.
class Flags {
 public:
  explicit Flags(const sim::Session& session)
      : ready_(session.find_global<int>("ready")),
        ph_ready_(session.find_global<int>("pH_READY")),
        setup_(session.find_global<int>("setup")),
        count_(session.find_global<int>("count")) {}
  FirmwareState read(bool waiting) {
    FirmwareState state;
    state.ready = ready_ != nullptr ? *ready_ : 0;
    state.ph_ready = ph_ready_ != nullptr ? *ph_ready_ : 0;
    state.setup = setup_ != nullptr ? *setup_ : 0;
    state.count = count_ != nullptr ? *count_ : 0;
    greeted_ = greeted_ || state.ready == phase::kAnswerPrompt;
    state.greeted = greeted_;
    state.waiting = waiting;
    return state;
  }

 private:
  const volatile int *ready_, *ph_ready_, *setup_, *count_;
  bool greeted_ = false;
};

// Under gdb, a call the loop made on the session. Every one since reset,
// made again in order by a replay from reset, brings the board to the same
// states, instruction for instruction, however the wall clock cut the run
// into slices (a wait for an event ends at a slice's end, and the firmware's
// idle loop and polls run again after it).
struct Call {
  enum class Kind : uint8_t { Send, RunUntil, RunUntilIdle, SessionUntilIdle, Packet };
  Kind kind;
  sim::Cycles limit = 0;
  std::string bytes = {};  // the keys sent; what gdb changed at a halt made in the loop
};

}  // namespace

int run_interactive(std::unique_ptr<sim::Session>& session, const std::string& image,
                    const InteractiveOptions& options) {
  QuitSignals signals;
  LiveLink own_link;
  LiveLink& link = options.link != nullptr ? *options.link : own_link;
  if (options.link == nullptr && !open_live_link("phsim", image, options.pty, link))
    return kExitBadInput;
  gdbserver::GdbServer* const gdb = options.gdb;
  const int in = link.in, out = link.out;
  std::optional<PseudoTerminal>& pty = link.pty;
  const RawTerminal raw(options.pty ? -1 : STDIN_FILENO);
  if (!options.pty && isatty(STDOUT_FILENO)) {
    // The firmware's greeting homes the cursor: the screen is cleared first,
    // so that it does not write over what was there.
    hostio::write_some(STDOUT_FILENO, "\x1b[H\x1b[2J");
  }
  // Under gdb, whose console the process's error output is, no status line.
  StatusLine status(live_status_place(options.quiet || gdb != nullptr, options.pty), STDERR_FILENO);
  // What runs, named in the status line: the image's host build, or its
  // chip image's bytes on the ARM core.
  const bool flashed = options.loaded != nullptr;
  const std::string shown_image = flashed ? image + " (flashed bytes, ARM core)" : image;
  const std::string short_image = flashed ? image + " (ARM core)" : "";
  // The status line names the keys; without it, a banner on the last row.
  if (gdb == nullptr)
    live_banner(status, options.pty, "phsim",
                flashed ? shown_image : image + " on the simulated board");
  const Firmware firmware = firmware_of(image);
  MenuKeys keys(!options.pty);

  // One session's board and what the loop keeps of it; a reset starts anew.
  std::optional<SensorOnBoard> sensor;
  std::optional<Pacer> pacer;
  std::optional<Flags> flags;
  std::optional<SimScriptBoard> monitor_board;
  size_t shown = 0, events_seen = 0;
  int flashes = 0;
  Clock::time_point lit_at{};
  // Under gdb: the calls since reset, the halts and the monitor's resets so far.
  std::vector<Call> calls;
  uint64_t halts = gdb != nullptr ? gdb->halts() : 0;
  uint64_t resets = gdb != nullptr ? gdb->resets() : 0;
  if (gdb != nullptr)
    gdb->set_loop_record([&calls](const std::string& packet) {
      calls.push_back({Call::Kind::Packet, 0, packet});
    });
  const auto make = [&](const Call& c) {
    switch (c.kind) {
      case Call::Kind::Send:
        session->send(sim::Link::Operator, c.bytes);
        return sim::Stop::Time;
      case Call::Kind::RunUntil:
        return session->board().run_until(c.limit);
      case Call::Kind::RunUntilIdle:
        return session->board().run_until_idle(c.limit);
      case Call::Kind::SessionUntilIdle:
        return session->run_until_idle(c.limit);
      case Call::Kind::Packet:
        gdb->apply(c.bytes);
        break;
    }
    return sim::Stop::Time;
  };
  const auto call = [&](const Call& c) {
    if (gdb != nullptr) calls.push_back(c);
    return make(c);
  };
  // A replay's session shows no byte twice: its operator bytes are the same.
  const auto start = [&](bool shown_again) {
    sensor.emplace(session->board(), options.ph, options.sensor);
    pacer.emplace(options.speed);
    flags.emplace(*session);
    if (!shown_again) shown = 0;
    events_seen = 0;
    flashes = 0;
    lit_at = {};
    if (options.on_board) options.on_board(&monitor_board.emplace(*session));
  };
  start(false);
  const auto drop_session = [&] {
    if (options.on_board) options.on_board(nullptr);
    monitor_board.reset();
    sensor.reset();
    session.reset();
  };
  // gdb going back: a session from reset on the same core, the calls made
  // again as fast as the board runs, then live from the present. After the
  // monitor's reset none are made. False when gdb killed the run meanwhile.
  const auto replay = [&]() -> bool {
    do {
      if (gdb->resets() != resets) {
        resets = gdb->resets();
        calls.clear();
      }
      drop_session();
      gdb->restarted();
      session = std::make_unique<sim::Session>(*options.loaded);
      start(true);
      for (size_t i = 0; i < calls.size() && !gdb->restarting() && !gdb->killed(); ++i)
        make(calls[i]);
      if (gdb->killed()) return false;
      if (!gdb->restarting()) gdb->replayed_to_present();
    } while (gdb->restarting());
    pacer->rebase(session->board().now());
    halts = gdb->halts();
    return true;
  };
  const auto reset = [&]() -> bool {
    drop_session();
    if (gdb != nullptr) {
      calls.clear();
      gdb->forget();
    }
    try {
      session = options.loaded != nullptr ? std::make_unique<sim::Session>(*options.loaded)
                                          : std::make_unique<sim::Session>(image);
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "\r\nphsim: %s\r\n", e.what());
      return false;
    }
    start(false);
    if (!options.pty) {
      hostio::write_some(out, "\x1b[H\x1b[2J");
      status.redraw();
    }
    return true;
  };

  // The board is held at reset until a terminal program opens the
  // pseudo-terminal, which is neither read nor written until then; under
  // gdb the board runs once gdb lets the core go on, the link waiting apart.
  bool held = options.pty && gdb == nullptr;
  bool link_open = !options.pty;
  bool input_open = true;
  bool idle = false;
  std::string typed;
  // What gdb did while the loop waited or the board ran: an exit status
  // when it ended the session, -1 to go on.
  enum { kGoOn = -1, kReplayed = -2 };
  const auto after_gdb = [&]() -> int {
    if (gdb == nullptr) return kGoOn;
    if (gdb->killed()) return 128 + SIGKILL;
    if (gdb->restarting()) return replay() ? kReplayed : 128 + SIGKILL;
    if (gdb->gone()) return 0;
    if (gdb->halts() != halts) {
      halts = gdb->halts();
      pacer->rebase(session->board().now());
    }
    return kGoOn;
  };
  for (;;) {
    if (!link_open && !held) link_open = pty->opened();
    pollfd fds[3] = {{input_open && link_open ? in : -1, POLLIN, 0},
                     {signals.fd(), POLLIN, 0},
                     {gdb != nullptr ? gdb->link() : -1, POLLIN, 0}};
    poll(fds, 3, 5);
    if (signals.signal() != 0) return 128 + signals.signal();
    if (gdb != nullptr && (fds[2].revents & (POLLIN | POLLHUP)) != 0) gdb->poll(idle);
    if (const int said = after_gdb(); said == kReplayed) {
      continue;
    } else if (said != kGoOn) {
      return said;
    }
    if (held) {
      if (pty->opened()) {
        held = false;
        link_open = true;
        pacer.emplace(options.speed);
      } else {
        StatusText text;
        text.image = shown_image;
        text.image_short = short_image;
        text.phase = "held at reset until a terminal program opens " + pty->path();
        live_keys(text, options.pty);
        status.show(text);
        continue;
      }
    }
    if (input_open && link_open && (fds[0].revents & (POLLIN | POLLHUP))) {
      char buffer[64];
      const ssize_t n = read(in, buffer, sizeof buffer);
      if (n == 0 && !options.pty) return 0;
      if (n > 0) {
        typed.assign(buffer, static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        input_open = false;
      }
    }
    while (!typed.empty()) {
      std::string rest;
      const MenuKeys::Result r = keys.take(typed, rest);
      typed = rest;
      if (!r.to_board.empty()) call({Call::Kind::Send, 0, r.to_board});
      switch (r.command) {
        case MenuKeys::Command::None:
          break;
        case MenuKeys::Command::Help:
          hostio::write_some(out, help_text(firmware, !options.pty));
          break;
        case MenuKeys::Command::Unknown:
          hostio::write_some(out, kMenuKeysShort);
          break;
        case MenuKeys::Command::Reset:
          if (!reset()) return kExitBadInput;
          break;
        case MenuKeys::Command::Quit:
          return 0;
      }
    }

    sim::Board& board = session->board();
    sim::Stop stop = sim::Stop::Time;
    // The board runs no further once it stopped, or gdb asked for its end or
    // a replay (the firmware is held where gdb was).
    const auto ended = [&stop, gdb] {
      return stop == sim::Stop::Parked || stop == sim::Stop::Lockup ||
             stop == sim::Stop::Unsupported ||
             (gdb != nullptr && (gdb->restarting() || gdb->killed()));
    };
    if (options.fast && !ended()) {
      stop = call({Call::Kind::SessionUntilIdle, board.now() + sim::seconds(60)});
      pacer->catch_up(board.now());
    }
    if (!ended()) stop = call({Call::Kind::RunUntil, pacer->target()});
    // Whether the firmware waits for input: a run to the present moment that
    // stops as idle (it cannot move board time). A processor whose
    // instructions take time needs a moment more to come back to its poll.
    const sim::Cycles probe = board.processor().takes_cycles() ? kIdleProbe : 0;
    if (!ended()) stop = call({Call::Kind::RunUntilIdle, board.now() + probe});
    if (const int said = after_gdb(); said == kReplayed) {
      continue;
    } else if (said != kGoOn) {
      return said;
    }
    idle = stop == sim::Stop::Idle;

    // The operator link's bytes as they left the board; a pseudo-terminal
    // nobody reads holds them until one does.
    const std::vector<sim::Frame>& operator_out =
        board.frames(sim::Link::Operator, sim::Direction::FromBoard);
    std::string bytes;
    for (; shown + bytes.size() < operator_out.size();)
      bytes += static_cast<char>(operator_out[shown + bytes.size()].byte);
    if (!bytes.empty() && link_open) {
      const size_t written = hostio::write_some(out, bytes);
      if (!options.pty) status.passed(bytes.data(), written);
      shown += written;
    }

    const std::vector<sim::Event>& events = board.events();
    for (; events_seen < events.size(); ++events_seen) {
      if (events[events_seen].kind == sim::Event::Kind::LedOn) ++flashes, lit_at = Clock::now();
    }
    // A 1 ms flash shows as "on" for a moment of wall time.
    const bool lit = board.led() || Clock::now() - lit_at < std::chrono::milliseconds(100);
    StatusText text;
    text.image = shown_image;
    text.image_short = short_image;
    text.phase = phase(firmware, flags->read(stop == sim::Stop::Idle));
    text.led = std::string("LED ") + (lit ? "on" : "off") + ", " + std::to_string(flashes) +
               (flashes == 1 ? " flash" : " flashes");
    live_keys(text, options.pty);
    text.link = "sensor";
    text.tails = {{"to", traffic(board.frames(sim::Link::Sensor, sim::Direction::FromBoard))},
                  {"from", traffic(board.frames(sim::Link::Sensor, sim::Direction::ToBoard))}};
    status.show(text);

    if (stop == sim::Stop::Parked) {
      std::fprintf(stderr, "\r\nphsim: the processor parked in %s\r\n",
                   board.parked_report().c_str());
      return kExitParked;
    }
    if (stop == sim::Stop::Unsupported) {
      std::fprintf(stderr, "\r\nphsim: simulated board: unsupported %s\r\n",
                   board.unsupported_text().c_str());
      return kExitUnsupported;
    }
    if (stop == sim::Stop::Lockup) {
      std::fprintf(stderr, "\r\nphsim: the processor locked up\r\n");
      return kExitLockup;
    }
  }
}

}  // namespace runner
