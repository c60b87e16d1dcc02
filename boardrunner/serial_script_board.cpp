// The script player's calls on a board's serial ports.
#include "boardrunner/serial_script_board.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace phboard {

namespace {

// Carries out a script's sends and waits on the real ports, and keeps the bytes and timed events
// that cross them. Input is read only in pump(), which both run calls use to wait; what arrives
// goes through received(), which moves the activity times that quiet_until() turns into the moment
// the board counts as idle. Times are nanoseconds since start_, while events are stamped in
// microseconds.
size_t index(runner::Link link) { return link == runner::Link::Operator ? 0 : 1; }

}  // namespace

// Times here are never negative, so adding a half rounds to the nearest nanosecond.
uint64_t SerialScriptBoard::time_of(double seconds) const {
  return static_cast<uint64_t>(seconds * 1e9 + 0.5);  // NOLINT(bugprone-incorrect-roundings)
}

uint64_t SerialScriptBoard::now() {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_);
  // A negative count would wrap to a huge unsigned time, so it is held at 0.
  return static_cast<uint64_t>(std::max<int64_t>(since.count(), 0));
}

void SerialScriptBoard::send(runner::Link link, const std::string& bytes) {
  SerialPort* port = link == runner::Link::Operator ? &operator_ : sensor_;
  if (port == nullptr) throw std::logic_error("a send on a link without a port");
  port->write_all(bytes);
  // Taken after write_all() returns, so a wait for room in the port is not counted as quiet time;
  // all bytes of one send share this stamp. They are logged as Rx because the board receives them.
  const uint64_t at = now();
  for (const char c : bytes)
    events_.push_back(
        {at / 1000, runner::event_words(runner::EventKind::Rx, link, static_cast<uint8_t>(c), "")});
  last_activity_ = at;
}

void SerialScriptBoard::received(runner::Link link, const char* bytes, size_t size) {
  const uint64_t at = now();
  output_[index(link)].append(bytes, size);
  for (size_t i = 0; i < size; ++i)
    events_.push_back({at / 1000, runner::event_words(runner::EventKind::Tx, link,
                                                      static_cast<uint8_t>(bytes[i]), "")});
  if (link == runner::Link::Sensor) {
    last_from_sensor_link_ = at;
    sensor_seen_ = true;
  } else {
    last_activity_ = at;
  }
}

void SerialScriptBoard::pump(uint64_t until) {
  // The body runs once even when `until` has passed, with a timeout of 0, so input already waiting
  // is still collected.
  do {
    const uint64_t t = now();
    // Rounded up to whole milliseconds: 1'200'000 ns left waits 2 ms. Rounding down would make the
    // last fraction a timeout of 0 and spin. The 100 ms cap also keeps the value within int.
    const int timeout_ms =
        until > t ? static_cast<int>(std::min<uint64_t>((until - t + 999'999) / 1'000'000, 100))
                  : 0;
    // poll() skips a negative descriptor and leaves its revents 0, so without a sensor port the
    // loop below never dereferences the null sensor_.
    pollfd fds[3] = {{signals_.fd(), POLLIN, 0},
                     {operator_.fd(), POLLIN, 0},
                     {sensor_ != nullptr ? sensor_->fd() : -1, POLLIN, 0}};
    if (poll(fds, 3, timeout_ms) < 0 && errno != EINTR)
      throw std::runtime_error("poll failed on the board's ports");
    if (fds[0].revents != 0) throw Interrupted{signals_.signal()};
    for (const runner::Link link : {runner::Link::Operator, runner::Link::Sensor}) {
      const pollfd& p = fds[1 + index(link)];
      if (p.revents == 0) continue;
      const SerialPort& port = link == runner::Link::Operator ? operator_ : *sensor_;
      char bytes[512];
      const ssize_t n = read(port.fd(), bytes, sizeof bytes);
      if (n > 0) {
        received(link, bytes, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // A board unplugged, or a pseudo-terminal whose other side closed.
        throw std::runtime_error("lost " + port.path());
      }
    }
  } while (now() < until);
}

// The later of two deadlines wins. With gaps of 1.5 s and 4.5 s, operator activity at 10 s and
// sensor bytes at 9 s give 11.5 s and 13.5 s, so quiet begins at 13.5 s. When sensor traffic
// cannot be seen, the longer gap follows operator activity instead: 14.5 s.
uint64_t SerialScriptBoard::quiet_until() const {
  const uint64_t after_activity =
      last_activity_ + time_of(gap_.sensor_unseen ? gap_.after_sensor : gap_.after_operator);
  if (!sensor_seen_) return after_activity;
  return std::max(after_activity, last_from_sensor_link_ + time_of(gap_.after_sensor));
}

runner::Stop SerialScriptBoard::run_until(uint64_t deadline) {
  pump(deadline);
  return runner::Stop::Time;
}

runner::Stop SerialScriptBoard::run_until_idle(uint64_t limit) {
  for (;;) {
    // Worked out anew each pass, since bytes read by pump() push it later. Idle is tested first,
    // so it wins when the limit has passed too.
    const uint64_t quiet = quiet_until();
    const uint64_t t = now();
    if (t >= quiet) return runner::Stop::Idle;
    if (t >= limit) return runner::Stop::Time;
    pump(std::min(quiet, limit));
  }
}

std::string SerialScriptBoard::output(runner::Link link) const { return output_[index(link)]; }

}  // namespace phboard
