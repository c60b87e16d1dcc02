// The interactive simulator's loop: keys in, board time forward, the
// operator link's bytes out, the status line up to date.
#include "runner/interactive.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "runner/front_end.h"
#include "runner/status_line.h"
#include "runner/terminal.h"
#include "simboard/sensor_circuit.h"

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

// The last bytes of a line's traffic, readable: control bytes escaped and a
// run of NULs counted ("\0{17}").
std::string traffic(const std::vector<sim::Frame>& frames) {
  std::string text;
  for (size_t i = frames.size() > 24 ? frames.size() - 24 : 0; i < frames.size(); ++i) {
    const uint8_t c = frames[i].byte;
    if (c == 0) {
      size_t run = 1;
      while (i + 1 < frames.size() && frames[i + 1].byte == 0) ++run, ++i;
      text += run == 1 ? "\\0" : "\\0{" + std::to_string(run) + "}";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      text += hex;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

// Sends all of `bytes` to a descriptor that may be non-blocking; returns how
// many it took.
size_t write_some(int fd, const char* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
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
    board_base_ = now;
    wall_base_ = Clock::now();
  }

 private:
  double speed_;
  Clock::time_point wall_base_;
  sim::Cycles board_base_ = 0;
};

struct Detach {
  sim::Board& board;
  ~Detach() { board.attach(sim::Link::Sensor, nullptr); }
};

}  // namespace

int run_interactive(sim::Session& session, const std::string& image,
                    const InteractiveOptions& options) {
  sim::Board& board = session.board();
  sim::SensorCircuit circuit(options.ph);
  if (options.sensor) board.attach(sim::Link::Sensor, &circuit);
  const Detach detach{board};

  QuitSignals signals;
  std::optional<PseudoTerminal> pty;
  int in = STDIN_FILENO, out = STDOUT_FILENO;
  if (options.pty) {
    pty.emplace();
    if (pty->fd() < 0) {
      std::perror("phsim: no pseudo-terminal");
      return kExitBadInput;
    }
    in = out = pty->fd();
    std::printf("%s\n", pty->path().c_str());
    // NOLINTNEXTLINE(cert-err33-c): the run goes on whether or not the path could be shown
    std::fflush(stdout);
    std::fprintf(stderr, "phsim: %s's operator link is %s; Ctrl-C quits\n", image.c_str(),
                 pty->path().c_str());
  }
  const RawTerminal raw(options.pty ? -1 : STDIN_FILENO);
  if (!options.pty)
    std::fprintf(stderr, "phsim: %s on the simulated board; Ctrl-] quits\r\n", image.c_str());
  using Place = StatusLine::Place;
  StatusLine status(options.quiet || !isatty(STDERR_FILENO) ? Place::None
                    : options.pty                           ? Place::InPlace
                                                            : Place::BottomRow,
                    STDERR_FILENO);

  Pacer pacer(options.speed);
  const std::vector<sim::Frame>& operator_out =
      board.frames(sim::Link::Operator, sim::Direction::FromBoard);
  size_t shown = 0;
  size_t events_seen = 0;
  int flashes = 0;
  bool lit_since_drawn = false;
  bool input_open = true;
  for (;;) {
    pollfd fds[2] = {{input_open ? in : -1, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    poll(fds, 2, 5);
    if (signals.signal() != 0) return 128 + signals.signal();
    if (input_open && (fds[0].revents & (POLLIN | POLLHUP))) {
      char keys[64];
      const ssize_t n = read(in, keys, sizeof keys);
      if (n == 0 && !options.pty) return 0;
      if (n > 0) {
        std::string typed(keys, static_cast<size_t>(n));
        const size_t quit = options.pty ? std::string::npos : typed.find(kQuitKey);
        session.send(sim::Link::Operator, typed.substr(0, quit));
        if (quit != std::string::npos) return 0;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        input_open = false;
      }
    }

    sim::Stop stop = sim::Stop::Time;
    if (options.fast) {
      stop = session.run_until_idle(board.now() + sim::seconds(60));
      pacer.catch_up(board.now());
    }
    if (stop != sim::Stop::Parked) stop = board.run_until(pacer.target());

    // The operator link's bytes as they left the board; a pseudo-terminal
    // nobody reads holds them until one does.
    std::string bytes;
    for (; shown + bytes.size() < operator_out.size();)
      bytes += static_cast<char>(operator_out[shown + bytes.size()].byte);
    if (!bytes.empty()) {
      shown += write_some(out, bytes.data(), bytes.size());
      status.redraw();
    }

    const std::vector<sim::Event>& events = board.events();
    for (; events_seen < events.size(); ++events_seen) {
      if (events[events_seen].kind == sim::Event::Kind::LedOn) ++flashes, lit_since_drawn = true;
    }
    char head[96];
    std::snprintf(head, sizeof head, "%s %.1f s | LED %s, %d flashes", image.c_str(),
                  static_cast<double>(board.now()) / sim::kClockHz,
                  board.led() || lit_since_drawn ? "on " : "off", flashes);
    std::string text = head;
    if (options.sensor) {
      text += " | to sensor \"" +
              traffic(board.frames(sim::Link::Sensor, sim::Direction::FromBoard)) +
              "\" | from sensor \"" +
              traffic(board.frames(sim::Link::Sensor, sim::Direction::ToBoard)) + "\"";
    }
    if (status.show(text)) lit_since_drawn = false;

    if (stop == sim::Stop::Parked) {
      std::fprintf(stderr, "\r\nphsim: the processor parked in %s\r\n", board.parked_in().c_str());
      return kExitParked;
    }
  }
}

}  // namespace runner
