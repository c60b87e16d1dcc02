// The cross-check: replays inputs on the simulated board and on the image's
// QEMU variant and compares what both put on the two links, byte for byte,
// the LED's flash count and how the run ended.
//
//   crosscheck IMAGE --qemu-elf FILE [--inputs N] [--skip N] [--seconds S]
//              [--seed N] [--script FILE]... [--corpus DIR] [--out DIR]
//              [--workers K] [--keep-going] [--shrink-seconds S]
//
// Inputs: the scripts given, the fuzz corpus's files (sorted by name), the
// fuzz seeds, then random sessions (tools/crosscheck_input.h): N of them
// after the first --skip (1000), or as many as S wall seconds allow. K worker processes run
// them under QEMU, each on one QEMU that it puts back to reset between
// inputs; the simulated board runs in this process.
//
// A run that differs is run again on the simulated board with its sends
// moved by +-20 us and +-100 us (all together, and each on its own at
// random): when the simulator's own outputs change under that, the input
// sits on a timing edge, where QEMU's instruction-count time and the
// simulator's infinitely fast processor may fall on different sides, and it
// is counted apart. Any other difference is written to DIR as a script with
// both runs' outputs, and the command exits 1; 0 when all agree.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner/front_end.h"
#include "runner/play_script.h"
#include "runner/sim_script_board.h"
#include "simboard/session.h"
#include "tests/fuzz/fuzz_session.h"
#include "tools/crosscheck_input.h"
#include "tools/qemu_machine.h"
#include "tools/qemu_script_board.h"

namespace {

using crosscheck::Input;

constexpr int kExitDifference = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoQemu = 3;
constexpr double kMaxTime = 600;  // board seconds, as the runners' --max-time

const char kUsage[] =
    "usage: crosscheck IMAGE --qemu-elf FILE [--inputs N] [--skip N] [--seconds S] [--seed N]\n"
    "                  [--script FILE]... [--corpus DIR] [--out DIR] [--workers K]\n"
    "                  [--keep-going] [--shrink-seconds S]\n";

struct Options {
  std::string image, qemu_elf, corpus, out = "build/crosscheck";
  std::vector<std::string> scripts;  // inputs ahead of the corpus
  uint64_t inputs = 0;               // 0: 1000, or without limit when --seconds is given
  uint64_t skip = 0;                 // inputs passed over at the start
  double seconds = 0;                // 0: no limit
  uint64_t seed = 1;
  unsigned workers = 4;
  bool keep_going = false;
  double shrink_seconds = 60;  // wall time to shorten the first difference
};

// What one run showed: both links' bytes, the flashes and how it ended.
struct Outcome {
  std::string operator_bytes, sensor_bytes;
  int flashes = 0;
  std::string end;  // "idle", "max-time" or "parked in HANDLER"

  bool operator==(const Outcome&) const = default;
};

// --- The simulated board ---------------------------------------------------------------

std::string end_text(int status, const std::string& parked_in) {
  if (status == runner::kExitParked) return "parked in " + parked_in;
  if (status == runner::kExitMaxTime) return "max-time";
  return "idle";
}

// Plays the input as phsim plays a script with --max-time kMaxTime.
// `board_seconds`, when given, gets the board time the run took.
Outcome run_simulated(sim::Image& image, const Input& input, double* board_seconds = nullptr) {
  sim::Session session(image);
  runner::SimScriptBoard board(session);
  const int status = runner::play_script(board, input, kMaxTime);
  if (board_seconds != nullptr) *board_seconds = static_cast<double>(session.now()) / sim::kClockHz;
  return {session.output(sim::Link::Operator), session.output(sim::Link::Sensor), session.flashes(),
          end_text(status, session.board().parked_in())};
}

// --- QEMU --------------------------------------------------------------------------------

// Plays the input as phqemu plays a script with --max-time kMaxTime, on a
// machine fresh or put back to reset.
Outcome run_qemu(phqemu::Machine& machine, const Input& input) {
  phqemu::QemuScriptBoard board(machine);
  const int status = runner::play_script(board, input, kMaxTime);
  const auto& events = machine.events();
  const int flashes = static_cast<int>(std::count_if(
      events.begin(), events.end(), [](const phqemu::Event& e) { return e.text == "led on"; }));
  return {machine.output(phqemu::Link::Operator), machine.output(phqemu::Link::Sensor), flashes,
          end_text(status, machine.parked_in())};
}

// --- Judging a difference ----------------------------------------------------------------

// The shifts of the sends, in nanoseconds, under which the simulator's own
// outputs are compared: all sends by +-20 us and +-100 us, and each send by
// its own random amount within +-20 us and +-100 us.
std::vector<std::vector<int64_t>> jitters(const Input& input) {
  const size_t sends = crosscheck::send_count(input);
  std::vector<std::vector<int64_t>> out;
  for (int64_t us : {20, -20, 100, -100}) out.emplace_back(sends, us * 1000);
  std::mt19937_64 rng(sends);
  for (int64_t us : {20, 100, 20, 100}) {
    std::uniform_int_distribution<int64_t> pick(-us * 1000, us * 1000);
    std::vector<int64_t> each(sends);
    for (int64_t& o : each) o = pick(rng);
    out.push_back(std::move(each));
  }
  return out;
}

bool on_timing_edge(sim::Image& image, const Input& input, const Outcome& simulated) {
  for (const std::vector<int64_t>& offsets : jitters(input)) {
    if (!(run_simulated(image, crosscheck::shifted(input, offsets)) == simulated)) return true;
  }
  return false;
}

// Where two byte strings first part, with a little of each around it.
std::string first_parting(const std::string& a, const std::string& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  if (at == a.size() && at == b.size()) return {};
  auto excerpt = [at](const std::string& s) {
    const size_t from = at < 12 ? 0 : at - 12;
    std::string text;
    for (size_t i = from; i < std::min(s.size(), at + 12); ++i) {
      const auto u = static_cast<unsigned char>(s[i]);
      char c[8];
      std::snprintf(c, sizeof c, u >= 0x20 && u < 0x7F && u != '\\' ? "%c" : "\\x%02X", u);
      text += (i == at ? "[" : "") + std::string(c);
    }
    return text;
  };
  return "from byte " + std::to_string(at) + " (simulator " + std::to_string(a.size()) +
         " bytes, QEMU " + std::to_string(b.size()) + "): simulator \"" + excerpt(a) +
         "\", QEMU \"" + excerpt(b) + "\"";
}

std::string describe(const Outcome& s, const Outcome& q) {
  std::string text;
  if (const std::string d = first_parting(s.operator_bytes, q.operator_bytes); !d.empty())
    text += "# operator link " + d + "\n";
  if (const std::string d = first_parting(s.sensor_bytes, q.sensor_bytes); !d.empty())
    text += "# sensor link " + d + "\n";
  if (s.flashes != q.flashes)
    text += "# LED flashes: simulator " + std::to_string(s.flashes) + ", QEMU " +
            std::to_string(q.flashes) + "\n";
  if (s.end != q.end) text += "# end: simulator " + s.end + ", QEMU " + q.end + "\n";
  return text;
}

// --- The run -----------------------------------------------------------------------------

struct Case {
  std::string origin;  // "corpus FILE", "seed N" or "random N"
  Input input;
};

// Standard output is where the run's figures go: a failed write fails it.
void flush_stdout() {
  if (std::fflush(stdout) != 0) throw std::runtime_error("cannot write to standard output");
}

bool write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  return static_cast<bool>(out);
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The scripts given, the corpus's files and the seeds, in that order, each
// input once.
std::vector<Case> fixed_cases(const Options& o) {
  std::vector<Case> cases;
  for (const std::string& path : o.scripts) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    cases.push_back({"script " + path, runner::parse_script(in)});
  }
  std::error_code error;
  if (!o.corpus.empty() && std::filesystem::is_directory(o.corpus, error)) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(o.corpus, error)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
      cases.push_back({"corpus " + f.filename().string(), crosscheck::from_fuzz(slurp(f))});
  }
  const std::vector<std::string> seeds = fuzz::seeds(o.image);
  for (size_t i = 0; i < seeds.size(); ++i)
    cases.push_back({"seed " + std::to_string(i), crosscheck::from_fuzz(seeds[i])});
  // The fuzzer writes the seeds into its corpus: each input runs once.
  std::set<std::string> seen;
  std::erase_if(cases, [&seen](const Case& c) {
    return !seen.insert(crosscheck::to_script(c.input, "")).second;
  });
  return cases;
}

struct Difference {
  uint64_t index;
  std::string origin;
  Input input;
  Outcome simulated, qemu;
  std::string name_suffix;  // of its files
};

// --- Workers: one process each, with its QEMU ------------------------------------------------

void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("a worker's pipe closed");
    done += static_cast<size_t>(n);
  }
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

void put_string(std::string& frame, const std::string& s) {
  const auto size = static_cast<uint32_t>(s.size());
  frame.append(reinterpret_cast<const char*>(&size), sizeof size);
  frame += s;
}

bool get_string(int fd, std::string& s) {
  uint32_t size = 0;
  if (!read_all(fd, &size, sizeof size)) return false;
  s.resize(size);
  return read_all(fd, s.data(), size);
}

// A worker process runs inputs under QEMU as the parent hands it their
// indices, and sends back each outcome. The parent kills one that takes too
// long; its QEMU ends with it.
class Worker {
 public:
  template <typename Body>
  explicit Worker(Body body) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0)
      throw std::runtime_error("no pipe");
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
  ~Worker() {
    close(to_);
    close(from_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Hands it the script of an input; `index` names the input.
  void start(uint64_t index, const std::string& script) {
    std::string frame;
    put_string(frame, script);
    write_all(to_, frame);
    index_ = index;
    busy_ = true;
    started_ = std::chrono::steady_clock::now();
  }
  // The outcome of the input it ran, or the error that stopped it.
  std::optional<Outcome> result(std::string& error) {
    busy_ = false;
    uint8_t ok = 0;
    Outcome o;
    if (!read_all(from_, &ok, 1)) {
      error = "the worker ended";
      return std::nullopt;
    }
    if (ok == 0) {
      if (!get_string(from_, error)) error = "the worker ended";
      return std::nullopt;
    }
    if (!get_string(from_, o.operator_bytes) || !get_string(from_, o.sensor_bytes) ||
        !read_all(from_, &o.flashes, sizeof o.flashes) || !get_string(from_, o.end)) {
      error = "the worker ended";
      return std::nullopt;
    }
    return o;
  }

  int fd() const { return from_; }
  bool busy() const { return busy_; }
  uint64_t index() const { return index_; }
  double running_seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool busy_ = false;
  uint64_t index_ = 0;
  std::chrono::steady_clock::time_point started_;
};

// --- The run -----------------------------------------------------------------------------

class Run {
 public:
  explicit Run(const Options& o)
      : o_(o), image_(o.image), fixed_(fixed_cases(o)), random_(o.image, o.seed) {}

  int go() {
    const auto began = std::chrono::steady_clock::now();
    const auto deadline =
        o_.seconds > 0 ? began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(o_.seconds))
                       : std::chrono::steady_clock::time_point::max();
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned i = 0; i < std::max(1u, o_.workers); ++i) workers.push_back(new_worker());
    std::printf("crosscheck %s: %zu inputs from the corpus and the seeds, then random ones\n",
                o_.image.c_str(), fixed_.size());
    flush_stdout();
    uint64_t next = o_.skip;
    auto next_progress = began + std::chrono::seconds(kProgressSeconds);
    for (;;) {
      const bool in_time = std::chrono::steady_clock::now() < deadline;
      const bool more = next < o_.skip + o_.inputs && (!first_ || o_.keep_going) && in_time;
      if (!in_time) {
        // --seconds bounds the run: what is still under way is left unjudged.
        for (auto& w : workers) {
          if (!w->busy()) continue;
          pending_.erase(w->index());
          ++left_;
          w = new_worker();
        }
      }
      std::vector<pollfd> fds;
      for (auto& w : workers) {
        if (!w->busy() && more) start(*w, next++);
        if (w->busy()) fds.push_back({w->fd(), POLLIN, 0});
      }
      if (fds.empty()) break;
      poll(fds.data(), fds.size(), 100);
      if (std::chrono::steady_clock::now() >= next_progress) {
        next_progress += std::chrono::seconds(kProgressSeconds);
        std::fprintf(stderr, "crosscheck %s: %llu inputs, %.1f a second, %llu differ\n",
                     o_.image.c_str(), static_cast<unsigned long long>(done_),
                     static_cast<double>(done_) / seconds_since(began),
                     static_cast<unsigned long long>(differing_));
      }
      for (auto& w : workers) {
        if (!w->busy()) continue;
        const bool ready = std::any_of(fds.begin(), fds.end(), [&](const pollfd& p) {
          return p.fd == w->fd() && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        });
        if (ready) {
          std::string error;
          const uint64_t index = w->index();
          std::optional<Outcome> qemu = w->result(error);
          if (!qemu) {
            w = new_worker();
            qemu = failed(error);
          }
          judge(index, *qemu);
        } else if (w->running_seconds() > pending_.at(w->index()).wall_limit) {
          const uint64_t index = w->index();
          const double limit = pending_.at(index).wall_limit;
          w = new_worker();
          judge(index, hung(limit));
        }
      }
    }
    const double wall = seconds_since(began);
    std::printf(
        "crosscheck %s: %llu inputs in %.1f s (%.1f a second): %llu agree, %llu on a "
        "timing edge, %llu differ\n",
        o_.image.c_str(), static_cast<unsigned long long>(done_), wall,
        static_cast<double>(done_) / wall,
        static_cast<unsigned long long>(done_ - edges_ - differing_),
        static_cast<unsigned long long>(edges_), static_cast<unsigned long long>(differing_));
    if (left_ > 0)
      std::printf("  %llu more under way when the time was up, left unjudged\n",
                  static_cast<unsigned long long>(left_));
    if (first_edge_) std::printf("  first on a timing edge: %s\n", first_edge_->c_str());
    if (!first_) return 0;
    workers.clear();
    std::printf("  first difference: %s, %s\n", first_->origin.c_str(), write(*first_).c_str());
    std::fputs(describe(first_->simulated, first_->qemu).c_str(), stdout);
    if (o_.shrink_seconds > 0) {
      Difference d = shrunk(*first_);
      if (d.input.size() < first_->input.size()) {
        d.origin += ", shortened from " + std::to_string(first_->input.size()) + " steps";
        d.name_suffix = "-short";
        std::printf("  shortened to %zu steps: %s\n", d.input.size(), write(d).c_str());
        std::fputs(describe(d.simulated, d.qemu).c_str(), stdout);
      }
    }
    return kExitDifference;
  }

 private:
  // The simulated run of an input that a worker runs under QEMU, and how long
  // that may take: QEMU runs some 6 board seconds a wall second, the limit
  // allows 2 (the simulator's board time) and 10 s more.
  static constexpr uint64_t kWrittenDifferences = 20;  // scripts written in one run, at most
  static constexpr int kProgressSeconds = 60;          // between lines of progress on stderr

  static double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  struct Pending {
    Outcome simulated;
    double wall_limit;
  };

  void start(Worker& w, uint64_t index) {
    double board_seconds = 0;
    Outcome simulated = run_simulated(image_, make(index).input, &board_seconds);
    pending_[index] = {std::move(simulated), wall_limit(board_seconds)};
    w.start(index, crosscheck::to_script(make(index).input, ""));
  }

  static double wall_limit(double board_seconds) { return 10 + board_seconds / 2; }

  // The input as its script gives it back, so that both runs and the
  // script written agree to the nanosecond.
  Case make(uint64_t index) const {
    Case c;
    if (index < fixed_.size()) {
      c = fixed_[index];
    } else {
      const uint64_t n = index - fixed_.size();
      c = {"random " + std::to_string(n) + " (seed " + std::to_string(o_.seed) + ")",
           random_.make(n)};
    }
    c.input = reparsed(c.input);
    return c;
  }

  static Input reparsed(const Input& input) {
    std::istringstream script(crosscheck::to_script(input, ""));
    return runner::parse_script(script);
  }

  // Runs the input on worker `w` and waits for its outcome; a worker that
  // fails or overruns is replaced.
  Outcome run_on(std::unique_ptr<Worker>& w, const Input& input, double limit) {
    w->start(0, crosscheck::to_script(input, ""));
    pollfd p{w->fd(), POLLIN, 0};
    while (poll(&p, 1, 100) == 0) {
      if (w->running_seconds() > limit) {
        w = new_worker();
        return hung(limit);
      }
    }
    std::string error;
    std::optional<Outcome> qemu = w->result(error);
    if (qemu) return *qemu;
    w = new_worker();
    return failed(error);
  }

  static Outcome hung(double limit) {
    return {{},
            {},
            0,
            "QEMU's run did not end within " + std::to_string(static_cast<int>(limit)) +
                " s of wall time"};
  }
  static Outcome failed(const std::string& error) {
    return {{}, {}, 0, "QEMU's run failed: " + error};
  }

  // Which parts of two outcomes differ, and whether QEMU's run ended as the
  // simulator's can: a shorter input must keep the same kind of difference.
  static std::string kind_of(const Outcome& s, const Outcome& q) {
    const bool normal = q.end == "idle" || q.end == "max-time" || q.end.starts_with("parked");
    return std::string{s.operator_bytes != q.operator_bytes ? 'o' : '-',
                       s.sensor_bytes != q.sensor_bytes ? 's' : '-',
                       s.flashes != q.flashes ? 'f' : '-', s.end != q.end ? 'e' : '-',
                       normal ? 'n' : 'q'};
  }

  // Whether the input still shows a difference of the same kind as `d`'s,
  // not on a timing edge; `d` gets the input and both outcomes when it does.
  bool still_differs(std::unique_ptr<Worker>& w, const Input& input, Difference& d) {
    double board_seconds = 0;
    const Outcome simulated = run_simulated(image_, input, &board_seconds);
    const Outcome qemu = run_on(w, input, wall_limit(board_seconds));
    if (simulated == qemu || kind_of(simulated, qemu) != kind_of(d.simulated, d.qemu) ||
        on_timing_edge(image_, input, simulated))
      return false;
    d.input = input;
    d.simulated = simulated;
    d.qemu = qemu;
    return true;
  }

  // Drops steps of the difference's input, halves first, while the
  // difference stays, for up to --shrink-seconds of wall time.
  Difference shrunk(const Difference& original) {
    Difference d = original;
    std::unique_ptr<Worker> w = new_worker();
    const auto give_up = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(o_.shrink_seconds));
    for (size_t chunk = std::max<size_t>(1, d.input.size() / 2);;) {
      bool dropped = false;
      for (size_t at = 0; at < d.input.size() && std::chrono::steady_clock::now() < give_up;) {
        Input candidate = d.input;
        candidate.erase(
            candidate.begin() + static_cast<ptrdiff_t>(at),
            candidate.begin() + static_cast<ptrdiff_t>(std::min(at + chunk, candidate.size())));
        if (still_differs(w, candidate, d)) {
          dropped = true;
        } else {
          at += chunk;
        }
      }
      if (std::chrono::steady_clock::now() >= give_up) break;
      if (chunk == 1 && !dropped) break;
      if (!dropped) chunk = std::max<size_t>(1, chunk / 2);
    }
    return d;
  }

  std::unique_ptr<Worker> new_worker() {
    return std::make_unique<Worker>([this](int in, int out) {
      std::string script;
      std::unique_ptr<phqemu::Machine> machine;
      while (get_string(in, script)) {
        std::string frame;
        try {
          std::istringstream text(script);
          const Input input = runner::parse_script(text);
          if (machine) {
            machine->reset();
          } else {
            machine = std::make_unique<phqemu::Machine>(o_.qemu_elf, false);
          }
          const Outcome o = run_qemu(*machine, input);
          frame = std::string(1, '\1');
          put_string(frame, o.operator_bytes);
          put_string(frame, o.sensor_bytes);
          frame.append(reinterpret_cast<const char*>(&o.flashes), sizeof o.flashes);
          put_string(frame, o.end);
        } catch (const std::exception& e) {
          machine = nullptr;  // the next input gets a new QEMU
          frame = std::string(1, '\0');
          put_string(frame, e.what());
        }
        write_all(out, frame);
      }
    });
  }

  void judge(uint64_t index, const Outcome& qemu) {
    const Case c = make(index);
    const Outcome simulated = std::move(pending_.at(index).simulated);
    pending_.erase(index);
    ++done_;
    if (simulated == qemu) return;
    if (on_timing_edge(image_, c.input, simulated)) {
      ++edges_;
      if (!first_edge_) first_edge_ = c.origin;
      if (o_.keep_going && edges_ <= kWrittenDifferences) {
        std::printf("on a timing edge: %s\n", c.origin.c_str());
        flush_stdout();
      }
      return;
    }
    ++differing_;
    Difference d{index, c.origin, c.input, simulated, qemu, {}};
    if (differing_ <= kWrittenDifferences) {
      std::printf("differs: %s, %s\n", c.origin.c_str(), write(d).c_str());
      std::fputs(describe(simulated, qemu).c_str(), stdout);
      flush_stdout();
    }
    if (!first_ || index < first_->index) first_ = std::move(d);
  }

  std::string base_of(const Difference& d) const {
    return o_.out + "/" + o_.image + "-" + std::to_string(d.index) + d.name_suffix;
  }

  // Writes the script and both runs' outputs; returns the script's path.
  std::string write(const Difference& d) const {
    std::filesystem::create_directories(o_.out);
    const std::string base = base_of(d);
    std::string script = base + ".txt";
    const std::string header =
        "# crosscheck " + o_.image + ": " + d.origin + "; the simulated board and QEMU differ:\n" +
        describe(d.simulated, d.qemu) + "# replay: ./phstation run " + o_.image + " --script " +
        script + " --operator-out op.bin\n#         ./phstation run " + o_.image +
        " --qemu --script " + script + " --operator-out op.bin\n# outputs: " + base +
        ".{sim,qemu}.{operator,sensor}\n";
    bool written = write_file(script, crosscheck::to_script(d.input, header));
    written &= write_file(base + ".sim.operator", d.simulated.operator_bytes);
    written &= write_file(base + ".sim.sensor", d.simulated.sensor_bytes);
    written &= write_file(base + ".qemu.operator", d.qemu.operator_bytes);
    written &= write_file(base + ".qemu.sensor", d.qemu.sensor_bytes);
    if (!written) std::fprintf(stderr, "crosscheck: cannot write %s.*\n", base.c_str());
    return script;
  }

  const Options& o_;
  sim::Image image_;
  const std::vector<Case> fixed_;
  const crosscheck::Generator random_;

  std::map<uint64_t, Pending> pending_;
  uint64_t done_ = 0, edges_ = 0, differing_ = 0, left_ = 0;
  std::optional<Difference> first_;
  std::optional<std::string> first_edge_;
};

bool number(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && value >= 0;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    double v = 0;
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--keep-going") {
      o.keep_going = true;
    } else if (a == "--qemu-elf" || a == "--corpus" || a == "--out") {
      const char* s = value();
      if (s == nullptr) return std::nullopt;
      (a == "--qemu-elf" ? o.qemu_elf : a == "--corpus" ? o.corpus : o.out) = s;
    } else if (a == "--script") {
      const char* s = value();
      if (s == nullptr) return std::nullopt;
      o.scripts.emplace_back(s);
    } else if (a == "--inputs" || a == "--seconds" || a == "--seed" || a == "--workers" ||
               a == "--skip" || a == "--shrink-seconds") {
      const char* s = value();
      if (s == nullptr || !number(s, v)) return std::nullopt;
      if (a == "--inputs") o.inputs = static_cast<uint64_t>(v);
      if (a == "--seconds") o.seconds = v;
      if (a == "--seed") o.seed = static_cast<uint64_t>(v);
      if (a == "--workers") o.workers = static_cast<unsigned>(v);
      if (a == "--skip") o.skip = static_cast<uint64_t>(v);
      if (a == "--shrink-seconds") o.shrink_seconds = v;
    } else if (o.image.empty() && !a.starts_with("-")) {
      o.image = a;
    } else {
      return std::nullopt;
    }
  }
  if (o.image.empty() || o.qemu_elf.empty()) return std::nullopt;
  if (o.inputs == 0) o.inputs = o.seconds > 0 ? UINT64_MAX - o.skip : 1000;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // A channel QEMU closed shows as a failed write. SIGPIPE is a valid signal, so this
  // cannot fail.
  signal(SIGPIPE, SIG_IGN);  // NOLINT(cert-err33-c)
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  try {
    Run run(*options);
    const int status = run.go();
    flush_stdout();
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "crosscheck: %s\n", e.what());
    return kExitNoQemu;
  }
}
