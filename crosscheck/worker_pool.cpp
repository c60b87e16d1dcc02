// The cross-check's worker processes and their pipes (crosscheck/worker_pool.h).
// A frame is a 32-bit length and that many bytes; values go in the host's
// own byte order, as both ends are this program.
#include "crosscheck/worker_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "hostio/write_all.h"

namespace crosscheck {

namespace {

void write_all(int fd, const std::string& data) {
  if (!hostio::write_all(fd, data)) throw std::runtime_error("a worker's pipe closed");
}

bool read_all(int fd, void* to, size_t size) {
  auto* p = static_cast<char*>(to);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

template <typename T>
void put_value(std::string& frame, T value) {
  frame.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void put_string(std::string& frame, const std::string& s) {
  put_value(frame, static_cast<uint32_t>(s.size()));
  frame += s;
}

bool get_string(int fd, std::string& s) {
  uint32_t size = 0;
  if (!read_all(fd, &size, sizeof size)) return false;
  s.resize(size);
  return read_all(fd, s.data(), size);
}

// Reads back what put_value and put_string wrote; a frame cut short reads as
// zeros and empty strings, and says so.
class FrameReader {
 public:
  explicit FrameReader(const std::string& frame) : frame_(frame) {}

  template <typename T>
  T value() {
    T v{};
    if (!take(sizeof v)) return v;
    std::memcpy(&v, frame_.data() + at_ - sizeof v, sizeof v);
    return v;
  }
  std::string string() {
    const auto size = value<uint32_t>();
    if (!take(size)) return {};
    return frame_.substr(at_ - size, size);
  }
  // Nothing read so far was cut short.
  bool ok() const { return ok_; }
  // And all of the frame was read.
  bool whole() const { return ok_ && at_ == frame_.size(); }

 private:
  bool take(size_t size) {
    if (!ok_ || frame_.size() - at_ < size) return ok_ = false;
    at_ += size;
    return true;
  }
  const std::string& frame_;
  size_t at_ = 0;
  bool ok_ = true;
};

void put_outcome(std::string& frame, const Outcome& o) {
  put_string(frame, o.operator_bytes);
  put_string(frame, o.sensor_bytes);
  put_value(frame, static_cast<int32_t>(o.flashes));
  put_string(frame, o.end);
  put_value(frame, static_cast<uint32_t>(o.events.size()));
  for (const sim::Event& e : o.events) {
    put_value(frame, static_cast<uint64_t>(e.at));
    put_value(frame, static_cast<uint8_t>(e.kind));
    put_value(frame, static_cast<uint8_t>(e.link));
    put_value(frame, e.byte);
  }
}

Outcome get_outcome(FrameReader& in) {
  Outcome o;
  o.operator_bytes = in.string();
  o.sensor_bytes = in.string();
  o.flashes = in.value<int32_t>();
  o.end = in.string();
  const auto events = in.value<uint32_t>();
  for (uint32_t i = 0; i < events && in.ok(); ++i) {
    sim::Event e{};
    e.at = in.value<uint64_t>();
    e.kind = static_cast<sim::Event::Kind>(in.value<uint8_t>());
    e.link = static_cast<sim::Link>(in.value<uint8_t>());
    e.byte = in.value<uint8_t>();
    o.events.push_back(e);
  }
  return o;
}

Reply overran() {
  Reply r;
  r.overran = true;
  return r;
}

}  // namespace

void flush_stdout() {
  if (std::fflush(stdout) != 0) throw std::runtime_error("cannot write to standard output");
}

std::string reply_frame(const Reply& r) {
  std::string payload;
  put_value(payload, static_cast<uint8_t>(r.status));
  put_string(payload, r.error);
  put_value(payload, static_cast<uint32_t>(r.outcomes.size()));
  for (const Outcome& o : r.outcomes) put_outcome(payload, o);
  std::string frame;
  put_string(frame, payload);
  return frame;
}

Reply read_reply(int fd) {
  Reply r;
  std::string payload;
  if (!get_string(fd, payload)) {
    r.error = "the worker ended";
    return r;
  }
  FrameReader in(payload);
  r.status = static_cast<Reply::Status>(in.value<uint8_t>());
  r.error = in.string();
  const auto outcomes = in.value<uint32_t>();
  for (uint32_t i = 0; i < outcomes && in.ok(); ++i) r.outcomes.push_back(get_outcome(in));
  if (!in.whole() || r.status > Reply::Status::CannotStart) {
    r = Reply{};
    r.error = "the worker sent a frame cut short";
  }
  return r;
}

void serve(int in, int out, const std::function<Reply(const Input&)>& run) {
  std::string script;
  while (get_string(in, script)) {
    Reply reply;
    try {
      std::istringstream text(script);
      reply = run(runner::parse_script(text));
    } catch (const std::exception& e) {
      reply = Reply{};
      reply.error = e.what();
    }
    write_all(out, reply_frame(reply));
  }
}

Worker::Worker(const std::function<void(int in, int out)>& body) {
  int down[2], up[2];
  if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  flush_stdout();  // or the child would write what is buffered once more
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(down[1]);
    close(up[0]);
    body(down[0], up[1]);
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  to_ = down[1];
  from_ = up[0];
}

Worker::~Worker() {
  close(to_);
  close(from_);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

void Worker::start(uint64_t index, const std::string& script, double wall_limit) {
  std::string frame;
  put_string(frame, script);
  write_all(to_, frame);
  index_ = index;
  wall_limit_ = wall_limit;
  busy_ = true;
  started_ = std::chrono::steady_clock::now();
}

Reply Worker::result() {
  busy_ = false;
  return read_reply(from_);
}

bool Worker::overrunning() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count() >
         wall_limit_;
}

WorkerPool::WorkerPool(size_t count, Spawn spawn) : spawn_(std::move(spawn)) {
  for (size_t i = 0; i < count; ++i) workers_.push_back(spawn_());
}

Reply WorkerPool::reply_of(std::unique_ptr<Worker>& w) {
  Reply reply = w->result();
  if (reply.status == Reply::Status::CannotStart) throw std::runtime_error(reply.error);
  if (reply.status == Reply::Status::Failed) w = spawn_();
  return reply;
}

void WorkerPool::run(const Hooks& hooks, Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      for (auto& w : workers_) {
        if (!w->busy()) continue;
        hooks.abandoned(w->index());
        w = spawn_();
      }
    }
    std::vector<pollfd> fds;
    for (auto& w : workers_) {
      if (!w->busy()) {
        if (std::optional<Job> job = hooks.next(now))
          w->start(job->index, job->script, job->wall_limit);
      }
      if (w->busy()) fds.push_back({w->fd(), POLLIN, 0});
    }
    if (fds.empty()) break;
    poll(fds.data(), fds.size(), 100);
    if (hooks.waited) hooks.waited();
    for (auto& w : workers_) {
      if (!w->busy()) continue;
      const bool ready = std::any_of(fds.begin(), fds.end(), [&](const pollfd& p) {
        return p.fd == w->fd() && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      });
      const uint64_t index = w->index();
      if (ready) {
        const Reply reply = reply_of(w);
        hooks.done(index, reply);
      } else if (w->overrunning()) {
        w = spawn_();
        hooks.done(index, overran());
      }
    }
  }
}

Reply WorkerPool::run_one(const std::string& script, double wall_limit) {
  std::unique_ptr<Worker>& w = workers_.front();
  w->start(0, script, wall_limit);
  pollfd p{w->fd(), POLLIN, 0};
  while (poll(&p, 1, 100) == 0) {
    if (w->overrunning()) {
      w = spawn_();
      return overran();
    }
  }
  return reply_of(w);
}

}  // namespace crosscheck
