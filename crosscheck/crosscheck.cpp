// The cross-check: replays inputs on two back ends and compares what they
// show. By default the host build of the image against its chip image on the
// simulated board's ARM core (armcore/flashed_image.h): both run on the same
// board models with the same board time, so their event logs (every byte on
// either link and every LED edge, each at its board time in cycles) and how
// the runs ended must be equal, exactly. With --qemu-elf, the simulated board
// against the image's QEMU variant: both links' bytes, the LED's flash count
// and how the run ended.
//
//   crosscheck IMAGE [--qemu-elf FILE] [--inputs N] [--skip N] [--seconds S]
//              [--random-seconds S] [--seed N] [--script FILE]... [--corpus DIR]
//              [--findings DIR] [--out DIR] [--workers K] [--keep-going]
//              [--shrink-seconds S]
//
// Inputs: the scripts given, the fuzz corpus's files (sorted by name), the
// fuzzers' findings for IMAGE in --findings DIR (IMAGE-*), the fuzz seeds, then random sessions
// (crosscheck/crosscheck_input.h): N of them after the first --skip (1000), or as many as S wall
// seconds allow, or all but the random ones and then random ones for --random-seconds. K worker
// processes run them: against the ARM core each runs both builds of an input and sends back only a
// difference (K: one a processor); against QEMU each runs the inputs on one QEMU that it puts back
// to reset between them (K: 4), and the simulated board runs in this process.
//
// Against QEMU, the links' bytes, the flashes and the end must be equal, and
// every event's board time the same within 1 us (both count the clock's
// cycles). A run that differs is run again on the simulated board with its
// sends moved by no more than that (all together, and each on its own at
// random): when the simulator's own bytes or end change under that, the
// input sits on a timing edge and is counted apart. Any other difference is written to DIR as a
// script with both runs' outputs, and the command exits 1; 0 when all agree.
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "armcore/flashed_image.h"
#include "crosscheck/crosscheck_input.h"
#include "fuzzharness/fuzz_session.h"
#include "hostio/read_file.h"
#include "hostio/write_all.h"
#include "qemurunner/qemu_machine.h"
#include "qemurunner/qemu_script_board.h"
#include "runner/front_end.h"
#include "runner/play_script.h"
#include "runner/sim_script_board.h"
#include "simboard/session.h"

namespace {

using crosscheck::Input;

constexpr int kExitDifference = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCannotRun = 3;  // an image, QEMU or a worker could not be started
constexpr double kMaxTime = 600;   // board seconds, as the runners' --max-time
// Wall time that one input's two runs on the ARM core's worker may take: they
// take milliseconds; a run that does not end is a finding of its own.
constexpr double kArmWallLimit = 60;

const char kUsage[] =
    "usage: crosscheck IMAGE [--qemu-elf FILE] [--inputs N] [--skip N] [--seconds S]\n"
    "                  [--random-seconds S] [--seed N] [--script FILE]... [--corpus DIR]\n"
    "                  [--findings DIR] [--out DIR] [--workers K] [--keep-going]\n"
    "                  [--shrink-seconds S]\n"
    "  the host build against the chip image on the ARM core (build/tm4c123, or\n"
    "  $PHS_CHIP_DIR); with --qemu-elf the simulated board against that QEMU variant\n";

struct Options {
  std::string image, qemu_elf, corpus, findings, out = "build/crosscheck";
  std::vector<std::string> scripts;  // inputs ahead of the corpus
  uint64_t inputs = 0;  // 0: 1000, or without limit when --seconds or --random-seconds is given
  uint64_t skip = 0;    // inputs passed over at the start
  double seconds = 0;   // 0: no limit
  double random_seconds = 0;  // 0: no limit on the random inputs alone
  uint64_t seed = 1;
  unsigned workers = 0;  // 0: one a processor against the ARM core, 4 against QEMU
  bool keep_going = false;
  double shrink_seconds = 60;  // wall time to shorten the first difference

  bool qemu() const { return !qemu_elf.empty(); }
};

// The two back ends' names, in the reports and in the names of the files.
struct Sides {
  const char* first;
  const char* second;
  const char* first_file;
  const char* second_file;
};
constexpr Sides kArmSides{"host build", "ARM core", "host", "arm"};
constexpr Sides kQemuSides{"simulator", "QEMU", "sim", "qemu"};

bool same_event(const sim::Event& a, const sim::Event& b) {
  const bool carries_byte = a.kind == sim::Event::Kind::Tx || a.kind == sim::Event::Kind::Rx;
  return a.at == b.at && a.kind == b.kind &&
         (!carries_byte || (a.link == b.link && a.byte == b.byte));
}

// What one run showed: both links' bytes, the flashes and how it ended; on
// the simulated board also its event log (QEMU's run has none).
struct Outcome {
  std::string operator_bytes, sensor_bytes;
  int flashes = 0;
  std::string end;  // "idle", "max-time" or "parked in HANDLER"
  std::vector<sim::Event> events;
  // Against QEMU: each event's board time in microseconds and its words, as
  // the runners' logs have them; compared within kTimeSlackUs, apart from ==.
  std::vector<std::pair<uint64_t, std::string>> log;

  bool operator==(const Outcome& o) const {
    return operator_bytes == o.operator_bytes && sensor_bytes == o.sensor_bytes &&
           flashes == o.flashes && end == o.end &&
           std::equal(events.begin(), events.end(), o.events.begin(), o.events.end(), same_event);
  }
};

// Both runs of one input: the host build's and the ARM core's, or the
// simulator's and QEMU's.
std::string time_parting(const Outcome& a, const Outcome& b);

struct Runs {
  Outcome first, second;
  std::string failure;  // against the ARM core: why the worker's runs did not finish

  bool differ() const {
    return !failure.empty() || !(first == second) || !time_parting(first, second).empty();
  }
};

// --- The simulated board ---------------------------------------------------------------

std::string end_text(int status, const std::string& parked_in) {
  if (status == runner::kExitParked) return "parked in " + parked_in;
  if (status == runner::kExitMaxTime) return "max-time";
  return "idle";
}

// Plays the input as phsim plays a script with --max-time kMaxTime, on the
// image's host build or on its chip image. `board_seconds`, when given, gets
// the board time the run took; `with_log` keeps the board's event log.
Outcome run_simulated(sim::LoadedImage& image, const Input& input, double* board_seconds = nullptr,
                      bool with_log = false, bool with_timed_log = false) {
  sim::Session session(image);
  runner::SimScriptBoard board(session);
  const int status = runner::play_script(board, input, kMaxTime);
  if (board_seconds != nullptr) *board_seconds = static_cast<double>(session.now()) / sim::kClockHz;
  Outcome o{session.output(sim::Link::Operator),
            session.output(sim::Link::Sensor),
            session.flashes(),
            end_text(status, session.board().parked_in()),
            {},
            {}};
  if (with_log) o.events = session.board().events();
  if (with_timed_log) {
    for (const runner::LogEvent& e : board.events()) o.log.emplace_back(e.at_us, e.what);
  }
  return o;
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
  Outcome o{machine.output(phqemu::Link::Operator),
            machine.output(phqemu::Link::Sensor),
            flashes,
            end_text(status, machine.parked_in()),
            {},
            {}};
  for (const phqemu::Event& e : events) o.log.emplace_back(e.at_us, e.text);
  return o;
}

// --- Judging a difference ----------------------------------------------------------------

// How far apart the two runners' times of one event may be: both count
// board time in the 16 MHz clock's cycles, QEMU within half a nanosecond,
// and the logs round down to the microsecond. A pause 1 % longer, or a
// time-out one bit period (8.7 us) late, is far beyond it.
constexpr uint64_t kTimeSlackUs = 1;

// The first event of a kind (the LED, each link each way) where two timed
// logs part in what or by more than kTimeSlackUs in when; "" when they agree
// or have no timed log.
std::string time_parting(const Outcome& a, const Outcome& b) {
  using Timeline = std::map<std::string, std::vector<std::pair<uint64_t, std::string>>>;
  const auto timeline = [](const Outcome& o) {
    Timeline t;
    for (const auto& [at, what] : o.log) {
      const std::string kind = what.starts_with("led") ? "led" : what.substr(0, what.rfind(' '));
      t[kind].emplace_back(at, what);
    }
    return t;
  };
  const Timeline ta = timeline(a), tb = timeline(b);
  if (ta.size() != tb.size()) return "# event kinds differ\n";
  for (const auto& [kind, events] : ta) {
    const auto other = tb.find(kind);
    if (other == tb.end()) return "# " + kind + ": on one side only\n";
    for (size_t i = 0; i < std::max(events.size(), other->second.size()); ++i) {
      if (i >= events.size() || i >= other->second.size())
        return "# " + kind + ": " + std::to_string(events.size()) + " events against " +
               std::to_string(other->second.size()) + "\n";
      const auto& [t, what] = events[i];
      const auto& [u, other_what] = other->second[i];
      const uint64_t apart = t > u ? t - u : u - t;
      if (what != other_what || apart > kTimeSlackUs) {
        std::string text = "# " + kind + " #" + std::to_string(i) + ": ";
        text += std::to_string(t) + " us " + what;
        text += " against " + std::to_string(u) + " us " + other_what + "\n";
        return text;
      }
    }
  }
  return "";
}

// The shifts of the sends, in nanoseconds, under which the simulator's own
// outputs are compared: all sends by +-kTimeSlackUs, and each send by its own
// random amount within it. Only an input whose bytes or end change under a
// nudge no larger than the runners may part by sits on a timing edge.
std::vector<std::vector<int64_t>> jitters(const Input& input) {
  const size_t sends = crosscheck::send_count(input);
  constexpr int64_t slack_ns = int64_t{kTimeSlackUs} * 1000;
  std::vector<std::vector<int64_t>> out;
  for (int64_t ns : {slack_ns, -slack_ns, slack_ns / 2, -slack_ns / 2}) out.emplace_back(sends, ns);
  std::mt19937_64 rng(sends);
  std::uniform_int_distribution<int64_t> pick(-slack_ns, slack_ns);
  for (int i = 0; i < 4; ++i) {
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
std::string first_parting(const Sides& n, const std::string& a, const std::string& b) {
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
  return "from byte " + std::to_string(at) + " (" + n.first + " " + std::to_string(a.size()) +
         " bytes, " + n.second + " " + std::to_string(b.size()) + " bytes): " + n.first + " \"" +
         excerpt(a) + "\", " + n.second + " \"" + excerpt(b) + "\"";
}

// The handler a run parked in, from how it ended.
std::string parked_handler(const Outcome& o) {
  const std::string parked = "parked in ";
  return o.end.starts_with(parked) ? o.end.substr(parked.size()) : std::string();
}

runner::EventKind event_kind(sim::Event::Kind kind) {
  switch (kind) {
    case sim::Event::Kind::LedOn:
      return runner::EventKind::LedOn;
    case sim::Event::Kind::LedOff:
      return runner::EventKind::LedOff;
    case sim::Event::Kind::Tx:
      return runner::EventKind::Tx;
    case sim::Event::Kind::Rx:
      return runner::EventKind::Rx;
    case sim::Event::Kind::Halt:
      break;
  }
  return runner::EventKind::Halt;
}

// An event as the logs written beside a difference show it: its board time
// in cycles, then the runners' words for it.
std::string event_line(const sim::Event& e, const std::string& handler) {
  const runner::Link link =
      e.link == sim::Link::Operator ? runner::Link::Operator : runner::Link::Sensor;
  return std::to_string(e.at) + " " +
         runner::event_words(event_kind(e.kind), link, e.byte, handler);
}

std::string log_text(const Outcome& o) {
  std::string text;
  for (const sim::Event& e : o.events) text += event_line(e, parked_handler(o)) + "\n";
  return text + "end " + o.end + "\n";
}

// One side's line under a parting, its name padded to the other's.
std::string side_line(const std::string& name, const std::string& other, const std::string& text) {
  return "#   " + name + ":" +
         std::string(std::max(name.size(), other.size()) - name.size() + 1, ' ') + text + "\n";
}

// The first event where two logs part, the one before it and the next of each.
std::string log_parting(const Sides& n, const Outcome& a, const Outcome& b) {
  size_t at = 0;
  while (at < a.events.size() && at < b.events.size() && same_event(a.events[at], b.events[at]))
    ++at;
  if (at == a.events.size() && at == b.events.size()) return {};
  auto shown = [at](const Outcome& o) {
    if (at >= o.events.size()) return std::string("no more events");
    const sim::Event& e = o.events[at];
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, " (%.9f s)", static_cast<double>(e.at) / sim::kClockHz);
    return event_line(e, parked_handler(o)) + seconds;
  };
  const std::string before =
      at == 0 ? "none alike before it" : "after " + event_line(a.events[at - 1], parked_handler(a));
  return "# event logs part at event " + std::to_string(at) + " (" + n.first + " " +
         std::to_string(a.events.size()) + " events, " + n.second + " " +
         std::to_string(b.events.size()) + "), " + before + ", board time in cycles:\n" +
         side_line(n.first, n.second, shown(a)) + side_line(n.second, n.first, shown(b));
}

std::string describe(const Sides& n, const Runs& r) {
  if (!r.failure.empty()) return "# the runs did not finish: " + r.failure + "\n";
  const Outcome& s = r.first;
  const Outcome& q = r.second;
  std::string text = log_parting(n, s, q) + time_parting(s, q);
  if (const std::string d = first_parting(n, s.operator_bytes, q.operator_bytes); !d.empty())
    text += "# operator link " + d + "\n";
  if (const std::string d = first_parting(n, s.sensor_bytes, q.sensor_bytes); !d.empty())
    text += "# sensor link " + d + "\n";
  if (s.flashes != q.flashes)
    text += "# LED flashes: " + std::string(n.first) + " " + std::to_string(s.flashes) + ", " +
            n.second + " " + std::to_string(q.flashes) + "\n";
  if (s.end != q.end)
    text += "# end: " + std::string(n.first) + " " + s.end + ", " + n.second + " " + q.end + "\n";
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

// A directory's regular files whose names start with `prefix`, sorted.
std::vector<std::filesystem::path> files_in(const std::string& dir, const std::string& prefix) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  if (dir.empty() || !std::filesystem::is_directory(dir, error)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.is_regular_file() && entry.path().filename().string().starts_with(prefix))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The scripts given, the corpus's files, the fuzzers' findings for the image
// and the seeds, in that order, each input once.
std::vector<Case> fixed_cases(const Options& o) {
  std::vector<Case> cases;
  for (const std::string& path : o.scripts) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    cases.push_back({"script " + path, runner::parse_script(in)});
  }
  for (const auto& f : files_in(o.corpus, ""))
    cases.push_back({"corpus " + f.filename().string(),
                     crosscheck::from_fuzz(hostio::read_file(f).value_or(""))});
  // libFuzzer names an input that broke a property IMAGE-crash-..., and so on.
  for (const auto& f : files_in(o.findings, o.image + "-"))
    cases.push_back({"finding " + f.filename().string(),
                     crosscheck::from_fuzz(hostio::read_file(f).value_or(""))});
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
  Runs runs;
  std::string name_suffix;  // of its files
};

// --- Workers: one process each -----------------------------------------------------------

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
  put_value(frame, static_cast<uint32_t>(o.log.size()));
  for (const auto& [at, what] : o.log) {
    put_value(frame, at);
    put_string(frame, what);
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
  const auto timed = in.value<uint32_t>();
  for (uint32_t i = 0; i < timed && in.ok(); ++i) {
    const auto at = in.value<uint64_t>();
    o.log.emplace_back(at, in.string());
  }
  return o;
}

// A worker's answer for one input.
struct Reply {
  enum class Status : uint8_t { Failed, Ran, CannotStart };
  Status status = Status::Failed;
  // Ran: QEMU's outcome; against the ARM core the host build's and the ARM
  // core's when they differ, none when they agree.
  std::vector<Outcome> outcomes;
  std::string error;     // Failed, CannotStart
  bool overran = false;  // Failed: ended by the parent for taking too long
};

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

// A worker process runs inputs as the parent hands it their scripts, and
// sends back each reply. The parent kills one that takes too long; a QEMU
// ends with its worker.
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
  // Its reply for the input it ran; a worker that ended or sent a frame cut
  // short has failed.
  Reply result() {
    busy_ = false;
    Reply r;
    std::string payload;
    if (!get_string(from_, payload)) {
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

// Serves inputs from the parent until it closes the pipe; `run` gives each
// script's reply.
template <typename Run>
void serve(int in, int out, Run run) {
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

// --- The run -----------------------------------------------------------------------------

class Run {
 public:
  explicit Run(const Options& o)
      : o_(o),
        sides_(o.qemu() ? kQemuSides : kArmSides),
        image_(o.qemu() ? std::make_unique<sim::Image>(o.image) : nullptr),
        fixed_(fixed_cases(o)),
        random_(o.image, o.seed) {}

  int go() {
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = o_.seconds > 0 ? began + duration(o_.seconds) : kNever;
    std::vector<std::unique_ptr<Worker>> workers;
    const uint64_t wanted = std::clamp<uint64_t>(o_.inputs, 1, std::max(1u, o_.workers));
    for (uint64_t i = 0; i < wanted; ++i) workers.push_back(new_worker());
    if (o_.qemu()) {
      std::printf(
          "crosscheck %s: %zu inputs from the corpus, the findings and the seeds, then random "
          "ones\n",
          o_.image.c_str(), fixed_.size());
    } else {
      std::printf(
          "crosscheck %s: the host build against the ARM core, %zu worker%s; %zu inputs from the "
          "corpus, the findings and the seeds, then random ones\n",
          o_.image.c_str(), workers.size(), workers.size() == 1 ? "" : "s", fixed_.size());
    }
    flush_stdout();
    uint64_t next = o_.skip;
    // Whether input `next` is to be run: each is asked for once, none after
    // the time is up, none after a difference unless --keep-going.
    auto more = [&](std::chrono::steady_clock::time_point now) {
      return next < o_.skip + o_.inputs && (!first_ || o_.keep_going) && now < deadline &&
             (next < fixed_.size() || now < random_deadline_);
    };
    auto next_progress = began + std::chrono::seconds(kProgressSeconds);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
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
        if (!w->busy() && more(now)) start(*w, next++);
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
          const uint64_t index = w->index();
          Reply reply = w->result();
          if (reply.status == Reply::Status::CannotStart) throw std::runtime_error(reply.error);
          if (reply.status == Reply::Status::Failed) w = new_worker();
          judge(index, reply);
        } else if (w->running_seconds() > pending_.at(w->index()).wall_limit) {
          const uint64_t index = w->index();
          w = new_worker();
          judge(index, overran());
        }
      }
    }
    const double wall = seconds_since(began);
    const auto agree = static_cast<unsigned long long>(done_ - edges_ - differing_);
    if (o_.qemu()) {
      std::printf(
          "crosscheck %s: %llu inputs in %.1f s (%.1f a second): %llu agree, %llu on a "
          "timing edge, %llu differ\n",
          o_.image.c_str(), static_cast<unsigned long long>(done_), wall,
          static_cast<double>(done_) / wall, agree, static_cast<unsigned long long>(edges_),
          static_cast<unsigned long long>(differing_));
    } else {
      std::printf("crosscheck %s: %llu inputs in %.1f s (%.1f a second): %llu agree, %llu differ\n",
                  o_.image.c_str(), static_cast<unsigned long long>(done_), wall,
                  static_cast<double>(done_) / wall, agree,
                  static_cast<unsigned long long>(differing_));
    }
    if (left_ > 0)
      std::printf("  %llu more under way when the time was up, left unjudged\n",
                  static_cast<unsigned long long>(left_));
    if (first_edge_) std::printf("  first on a timing edge: %s\n", first_edge_->c_str());
    if (!first_) return 0;
    workers.clear();
    std::printf("  first difference: %s, %s\n", first_->origin.c_str(), write(*first_).c_str());
    std::fputs(describe(sides_, first_->runs).c_str(), stdout);
    if (o_.shrink_seconds > 0) {
      Difference d = shrunk(*first_);
      if (d.input.size() < first_->input.size()) {
        d.origin += ", shortened from " + std::to_string(first_->input.size()) + " steps";
        d.name_suffix = "-short";
        std::printf("  shortened to %zu steps: %s\n", d.input.size(), write(d).c_str());
        std::fputs(describe(sides_, d.runs).c_str(), stdout);
      }
    }
    return kExitDifference;
  }

 private:
  static constexpr uint64_t kWrittenDifferences = 20;  // scripts written in one run, at most
  static constexpr int kProgressSeconds = 60;          // between lines of progress on stderr
  static constexpr auto kNever = std::chrono::steady_clock::time_point::max();

  static std::chrono::steady_clock::duration duration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
  }
  static double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  // An input a worker runs: against QEMU the simulated board's run of it,
  // made here, and how long the worker may take.
  struct Pending {
    Outcome simulated;
    double wall_limit;
  };

  void start(Worker& w, uint64_t index) {
    if (index >= fixed_.size() && o_.random_seconds > 0 && random_deadline_ == kNever)
      random_deadline_ = std::chrono::steady_clock::now() + duration(o_.random_seconds);
    const Case c = make(index);
    Pending p{{}, kArmWallLimit};
    if (o_.qemu()) {
      double board_seconds = 0;
      p.simulated = run_simulated(*image_, c.input, &board_seconds, false, true);
      p.wall_limit = wall_limit(board_seconds);
    }
    pending_[index] = std::move(p);
    w.start(index, crosscheck::to_script(c.input, ""));
  }

  // QEMU runs some 6 board seconds a wall second; the limit allows 2 (the
  // simulator's board time) and 10 s more.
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

  // Runs the input on worker `w` and waits for its reply; a worker that
  // fails or overruns `limit` is replaced.
  Reply run_on(std::unique_ptr<Worker>& w, const Input& input, double limit) {
    w->start(0, crosscheck::to_script(input, ""));
    pollfd p{w->fd(), POLLIN, 0};
    while (poll(&p, 1, 100) == 0) {
      if (w->running_seconds() > limit) {
        w = new_worker();
        return overran();
      }
    }
    Reply reply = w->result();
    if (reply.status == Reply::Status::CannotStart) throw std::runtime_error(reply.error);
    if (reply.status == Reply::Status::Failed) w = new_worker();
    return reply;
  }

  static Reply overran() {
    Reply r;
    r.overran = true;
    return r;
  }
  static Outcome hung(double limit) {
    return {
        {},
        {},
        0,
        "QEMU's run did not end within " + std::to_string(static_cast<int>(limit)) + " s of wall time",
        {},
        {}};
  }
  static Outcome failed(const std::string& error) {
    return {{}, {}, 0, "QEMU's run failed: " + error, {}, {}};
  }

  // Both runs of an input, from a worker's reply and, against QEMU, the
  // simulator's run made here; `limit` is the wall time the worker had.
  Runs runs_of(Outcome simulated, const Reply& reply, double limit) const {
    Runs r;
    const bool ran = reply.status == Reply::Status::Ran && !reply.overran;
    if (o_.qemu()) {
      r.first = std::move(simulated);
      if (reply.overran) {
        r.second = hung(limit);
      } else if (ran && reply.outcomes.size() == 1) {
        r.second = reply.outcomes[0];
      } else {
        r.second = failed(ran ? "no outcome" : reply.error);
      }
    } else if (reply.overran) {
      r.failure =
          "they did not end within " + std::to_string(static_cast<int>(limit)) + " s of wall time";
    } else if (!ran) {
      r.failure = reply.error;
    } else if (reply.outcomes.size() == 2) {
      r.first = reply.outcomes[0];
      r.second = reply.outcomes[1];
    } else if (!reply.outcomes.empty()) {
      r.failure = "the worker sent one outcome";
    }
    return r;
  }

  // Which parts of two runs differ, and whether QEMU's run ended as the
  // simulator's can: a shorter input must keep the same kind of difference.
  static std::string kind_of(const Runs& r) {
    if (!r.failure.empty()) return "failed";
    const Outcome& s = r.first;
    const Outcome& q = r.second;
    const bool normal = q.end == "idle" || q.end == "max-time" || q.end.starts_with("parked");
    const bool logs =
        !std::equal(s.events.begin(), s.events.end(), q.events.begin(), q.events.end(), same_event);
    return std::string{s.operator_bytes != q.operator_bytes ? 'o' : '-',
                       s.sensor_bytes != q.sensor_bytes ? 's' : '-',
                       s.flashes != q.flashes ? 'f' : '-',
                       s.end != q.end ? 'e' : '-',
                       logs ? 'l' : '-',
                       normal ? 'n' : 'q'};
  }

  // Whether the input still shows a difference of the same kind as `d`'s,
  // not on a timing edge; `d` gets the input and both runs when it does.
  bool still_differs(std::unique_ptr<Worker>& w, const Input& input, Difference& d) {
    Runs r;
    if (o_.qemu()) {
      double board_seconds = 0;
      Outcome simulated = run_simulated(*image_, input, &board_seconds, false, true);
      const double limit = wall_limit(board_seconds);
      r = runs_of(std::move(simulated), run_on(w, input, limit), limit);
    } else {
      r = runs_of({}, run_on(w, input, kArmWallLimit), kArmWallLimit);
    }
    if (!r.differ() || kind_of(r) != kind_of(d.runs) ||
        (o_.qemu() && on_timing_edge(*image_, input, r.first)))
      return false;
    d.input = input;
    d.runs = std::move(r);
    return true;
  }

  // Drops steps of the difference's input, halves first, while the
  // difference stays, for up to --shrink-seconds of wall time.
  Difference shrunk(const Difference& original) {
    Difference d = original;
    std::unique_ptr<Worker> w = new_worker();
    const auto give_up = std::chrono::steady_clock::now() + duration(o_.shrink_seconds);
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
    if (o_.qemu())
      return std::make_unique<Worker>([this](int in, int out) { serve_qemu(in, out); });
    return std::make_unique<Worker>([this](int in, int out) { serve_arm(in, out); });
  }

  // A worker against QEMU: one machine, put back to reset for each input; a
  // machine that fails is replaced for the next one.
  void serve_qemu(int in, int out) const {
    std::unique_ptr<phqemu::Machine> machine;
    serve(in, out, [&](const Input& input) {
      Reply r;
      try {
        if (machine) {
          machine->reset();
        } else {
          machine = std::make_unique<phqemu::Machine>(o_.qemu_elf, false);
        }
        r.outcomes.push_back(run_qemu(*machine, input));
      } catch (const std::exception&) {
        machine = nullptr;
        throw;
      }
      r.status = Reply::Status::Ran;
      return r;
    });
  }

  // A worker against the ARM core: the image's host build and its chip
  // image, each loaded once and put back to reset for every run; it sends
  // both runs back only when they differ.
  void serve_arm(int in, int out) const {
    std::unique_ptr<sim::Image> host;
    std::unique_ptr<armcore::FlashedImage> flashed;
    std::string cannot;
    try {
      host = std::make_unique<sim::Image>(o_.image);
      flashed = std::make_unique<armcore::FlashedImage>(o_.image);
    } catch (const std::exception& e) {
      cannot = e.what();
    }
    serve(in, out, [&](const Input& input) {
      Reply r;
      if (!cannot.empty()) {
        r.status = Reply::Status::CannotStart;
        r.error = cannot;
        return r;
      }
      Outcome on_host = run_simulated(*host, input, nullptr, true);
      Outcome on_arm = run_simulated(*flashed, input, nullptr, true);
      r.status = Reply::Status::Ran;
      if (!(on_host == on_arm)) {
        r.outcomes.push_back(std::move(on_host));
        r.outcomes.push_back(std::move(on_arm));
      }
      return r;
    });
  }

  void judge(uint64_t index, const Reply& reply) {
    Pending p = std::move(pending_.at(index));
    pending_.erase(index);
    ++done_;
    Runs runs = runs_of(std::move(p.simulated), reply, p.wall_limit);
    if (!runs.differ()) return;
    const Case c = make(index);
    if (o_.qemu() && on_timing_edge(*image_, c.input, runs.first)) {
      ++edges_;
      if (!first_edge_) first_edge_ = c.origin;
      if (o_.keep_going && edges_ <= kWrittenDifferences) {
        std::printf("on a timing edge: %s\n", c.origin.c_str());
        flush_stdout();
      }
      return;
    }
    ++differing_;
    Difference d{index, c.origin, c.input, std::move(runs), {}};
    if (differing_ <= kWrittenDifferences) {
      std::printf("differs: %s, %s\n", c.origin.c_str(), write(d).c_str());
      std::fputs(describe(sides_, d.runs).c_str(), stdout);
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
    const std::string first = base + "." + sides_.first_file;
    const std::string second = base + "." + sides_.second_file;
    std::string header =
        "# crosscheck " + o_.image + ": " + d.origin + "; " +
        (o_.qemu() ? "the simulated board and QEMU" : "the host build and the ARM core") +
        " differ:\n" + describe(sides_, d.runs);
    if (o_.qemu()) {
      header += "# replay: ./phstation run " + o_.image + " --script " + script +
                " --operator-out op.bin\n#         ./phstation run " + o_.image +
                " --qemu --script " + script + " --operator-out op.bin\n# outputs: " + base +
                ".{sim,qemu}.{operator,sensor}\n";
    } else {
      header += "# replay: ./phstation run " + o_.image + " --script " + script +
                " --log host.log\n#         ./phstation run " + o_.image + " --arm --script " +
                script + " --log arm.log\n";
      if (d.runs.failure.empty())
        header += "# outputs: " + base + ".{host,arm}.{operator,sensor,events}\n";
    }
    bool written = write_file(script, crosscheck::to_script(d.input, header));
    if (d.runs.failure.empty()) {
      written &= write_file(first + ".operator", d.runs.first.operator_bytes);
      written &= write_file(first + ".sensor", d.runs.first.sensor_bytes);
      written &= write_file(second + ".operator", d.runs.second.operator_bytes);
      written &= write_file(second + ".sensor", d.runs.second.sensor_bytes);
      if (!o_.qemu()) {
        written &= write_file(first + ".events", log_text(d.runs.first));
        written &= write_file(second + ".events", log_text(d.runs.second));
      }
    }
    if (!written) std::fprintf(stderr, "crosscheck: cannot write %s.*\n", base.c_str());
    return script;
  }

  const Options& o_;
  const Sides sides_;
  const std::unique_ptr<sim::Image> image_;  // against QEMU: the simulated board's image
  const std::vector<Case> fixed_;
  const crosscheck::Generator random_;

  std::map<uint64_t, Pending> pending_;
  std::chrono::steady_clock::time_point random_deadline_ = kNever;  // --random-seconds
  uint64_t done_ = 0, edges_ = 0, differing_ = 0, left_ = 0;
  std::optional<Difference> first_;
  std::optional<std::string> first_edge_;
};

// Limits of the options: beyond them a count is refused, not cut.
constexpr uint64_t kMaxInputs = 1'000'000'000'000, kMaxWorkers = 1000;
constexpr double kMaxSeconds = 1e7;

// A decimal number of seconds from 0 to kMaxSeconds.
bool number(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && value >= 0 && value <= kMaxSeconds;
}

// A whole number from 0 to `max`, digits only.
bool whole(const char* text, uint64_t max, uint64_t& value) {
  if (*text == '\0') return false;
  value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    double v = 0;
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--keep-going") {
      o.keep_going = true;
    } else if (a == "--qemu-elf" || a == "--corpus" || a == "--findings" || a == "--out") {
      const char* s = value();
      if (s == nullptr) return std::nullopt;
      (a == "--qemu-elf"   ? o.qemu_elf
       : a == "--corpus"   ? o.corpus
       : a == "--findings" ? o.findings
                           : o.out) = s;
    } else if (a == "--script") {
      const char* s = value();
      if (s == nullptr) return std::nullopt;
      o.scripts.emplace_back(s);
    } else if (a == "--inputs" || a == "--seed" || a == "--workers" || a == "--skip") {
      const char* s = value();
      const uint64_t max = a == "--seed" ? UINT64_MAX : a == "--workers" ? kMaxWorkers : kMaxInputs;
      uint64_t n = 0;
      if (s == nullptr || !whole(s, max, n)) {
        std::fprintf(stderr, "crosscheck: %s %s: expected a whole number from 0 to %llu\n",
                     a.c_str(), s != nullptr ? s : "(missing)",
                     static_cast<unsigned long long>(max));
        return std::nullopt;
      }
      if (a == "--inputs") o.inputs = n;
      if (a == "--seed") o.seed = n;
      if (a == "--workers") o.workers = static_cast<unsigned>(n);
      if (a == "--skip") o.skip = n;
    } else if (a == "--seconds" || a == "--random-seconds" || a == "--shrink-seconds") {
      const char* s = value();
      if (s == nullptr || !number(s, v)) {
        std::fprintf(stderr, "crosscheck: %s %s: expected seconds from 0 to %g\n", a.c_str(),
                     s != nullptr ? s : "(missing)", kMaxSeconds);
        return std::nullopt;
      }
      if (a == "--seconds") o.seconds = v;
      if (a == "--random-seconds") o.random_seconds = v;
      if (a == "--shrink-seconds") o.shrink_seconds = v;
    } else if (o.image.empty() && !a.starts_with("-")) {
      o.image = a;
    } else {
      return std::nullopt;
    }
  }
  if (o.image.empty()) return std::nullopt;
  if (o.inputs == 0) o.inputs = o.seconds > 0 || o.random_seconds > 0 ? UINT64_MAX - o.skip : 1000;
  if (o.workers == 0) o.workers = o.qemu() ? 4 : std::max(1u, std::thread::hardware_concurrency());
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // A channel QEMU or a worker closed shows as a failed write. SIGPIPE is a
  // valid signal, so this cannot fail.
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
    return kExitCannotRun;
  }
}
