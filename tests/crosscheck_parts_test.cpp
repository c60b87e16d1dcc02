// The cross-check's parts without a runner: how two runs part and the text
// that says so, and the shortening (crosscheck/judging.h);
// the workers' reply frames and the pool of worker processes, on a job of the
// test's own (crosscheck/worker_pool.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "crosscheck/judging.h"
#include "crosscheck/worker_pool.h"

namespace {

using crosscheck::Input;
using crosscheck::Outcome;
using crosscheck::Reply;
using crosscheck::Runs;
using crosscheck::Worker;
using crosscheck::WorkerPool;
using Kind = runner::Action::Kind;
using EventKind = sim::Event::Kind;

constexpr crosscheck::Sides kSides{"host build", "ARM core", "host", "arm"};

runner::Action send(const std::string& bytes) { return {Kind::Send, bytes, 0, 0}; }

// A run with some of everything: bytes on both links (a NUL and a byte
// above 0x7F among them), flashes and an event log.
Outcome sample() {
  Outcome o;
  o.operator_bytes = std::string("pH 7.00\r\n\0\xFF", 11);
  o.sensor_bytes = "R\r";
  o.flashes = 2;
  o.end = "idle";
  o.events = {{16, EventKind::LedOn, sim::Link::Operator, 0},
              {32, EventKind::Tx, sim::Link::Operator, 'p'},
              {48, EventKind::Rx, sim::Link::Sensor, '\r'},
              {64, EventKind::LedOff, sim::Link::Operator, 0}};
  return o;
}

// --- Judging -------------------------------------------------------------------------------

TEST(CrosscheckJudging, EachPartOfTwoRunsPartsThemAndIsNamed) {
  const struct {
    const char* what;
    std::function<void(Outcome&)> change;  // to the second run
    std::string said;                      // by describe; "" when the runs agree
  } cases[] = {
      {"nothing", [](Outcome&) {}, ""},
      {"an operator byte", [](Outcome& o) { o.operator_bytes[5] = '1'; },
       "# operator link from byte 5 (host build 11 bytes, ARM core 11 bytes): host build "
       "\"pH 7.[00\\x0D\\x0A\\x00\\xFF\", ARM core \"pH 7.[10\\x0D\\x0A\\x00\\xFF\"\n"},
      {"a sensor byte fewer", [](Outcome& o) { o.sensor_bytes.pop_back(); },
       "# sensor link from byte 1 (host build 2 bytes, ARM core 1 bytes): host build \"R[\\x0D\", "
       "ARM core \"R\"\n"},
      {"a flash more", [](Outcome& o) { o.flashes = 3; },
       "# LED flashes: host build 2, ARM core 3\n"},
      {"the end", [](Outcome& o) { o.end = "parked in FaultISR"; },
       "# end: host build idle, ARM core parked in FaultISR\n"},
      {"an event's cycle", [](Outcome& o) { o.events[1].at = 40; },
       "# event logs part at event 1 (host build 4 events, ARM core 4), after 16 led on, board "
       "time in "
       "cycles:\n"
       "#   host build: 32 tx operator 70 (0.000002000 s)\n"
       "#   ARM core:   40 tx operator 70 (0.000002500 s)\n"},
      {"an event's link", [](Outcome& o) { o.events[2].link = sim::Link::Operator; },
       "# event logs part at event 2 (host build 4 events, ARM core 4), after 32 tx operator 70, "
       "board "
       "time in cycles:\n"
       "#   host build: 48 rx sensor 0D (0.000003000 s)\n"
       "#   ARM core:   48 rx operator 0D (0.000003000 s)\n"},
      {"an event fewer", [](Outcome& o) { o.events.pop_back(); },
       "# event logs part at event 3 (host build 4 events, ARM core 3), after 48 rx sensor 0D, "
       "board "
       "time in cycles:\n"
       "#   host build: 64 led off (0.000004000 s)\n"
       "#   ARM core:   no more events\n"},
  };
  for (const auto& c : cases) {
    Runs runs{sample(), sample(), {}};
    c.change(runs.second);
    EXPECT_EQ(runs.differ(), !c.said.empty()) << c.what;
    EXPECT_EQ(crosscheck::describe(kSides, runs), c.said) << c.what;
  }
  const Runs failed{{}, {}, "the worker ended"};
  EXPECT_TRUE(failed.differ());
  EXPECT_EQ(crosscheck::describe(kSides, failed), "# the runs did not finish: the worker ended\n");
}

// A run stopped where the simulated board does not model what the firmware
// did shows nothing of the chip: a difference on one side, or both alike.
TEST(CrosscheckJudging, AnEndTheBoardDoesNotModelIsADifferenceEvenOnBothSides) {
  const std::string unsupported = "unsupported read at 0x40000000 (pc 0x00000576)";
  Runs one{sample(), sample(), {}};
  one.second.end = unsupported;
  EXPECT_TRUE(one.differ());
  EXPECT_EQ(crosscheck::describe(kSides, one),
            "# end: host build idle, ARM core " + unsupported + "\n");
  Runs both = one;
  both.first.end = unsupported;
  EXPECT_TRUE(both.differ());
  EXPECT_EQ(crosscheck::describe(kSides, both),
            "# end: both " + unsupported + ", which the simulated board does not model\n");
}

TEST(CrosscheckJudging, TheTextNamesTheFirstPartingOfEachPartInOrder) {
  Runs runs{sample(), sample(), {}};
  Outcome& b = runs.second;
  b.events[1].at = 40;
  b.events[3].at = 70;
  b.operator_bytes[5] = '1';
  b.operator_bytes[8] = '\r';
  b.end = "max-time";
  EXPECT_EQ(
      crosscheck::describe(kSides, runs),
      "# event logs part at event 1 (host build 4 events, ARM core 4), after 16 led on, board "
      "time in cycles:\n"
      "#   host build: 32 tx operator 70 (0.000002000 s)\n"
      "#   ARM core:   40 tx operator 70 (0.000002500 s)\n"
      "# operator link from byte 5 (host build 11 bytes, ARM core 11 bytes): host build "
      "\"pH 7.[00\\x0D\\x0A\\x00\\xFF\", ARM core \"pH 7.[10\\x0D\\x0D\\x00\\xFF\"\n"
      "# end: host build idle, ARM core max-time\n");
}

// Where the debugger halts for a difference: the first parting event on the
// second run's clock, over every part the match compares.
TEST(CrosscheckJudging, TheFirstPartingIsTimedOnTheSecondRunsClock) {
  const struct {
    const char* what;
    crosscheck::Match match;
    std::function<void(Outcome&)> change;  // to the second run
    std::optional<uint64_t> at;
  } cases[] = {
      {"alike", crosscheck::Match::Exactly, [](Outcome&) {}, std::nullopt},
      {"a byte later", crosscheck::Match::Exactly, [](Outcome& o) { o.events[1].at = 40; }, 40},
      {"no more events", crosscheck::Match::Exactly, [](Outcome& o) { o.events.resize(2); }, 48},
      {"in order, a byte received fewer", crosscheck::Match::InOrder,
       [](Outcome& o) { o.events.erase(o.events.begin() + 2); }, 48},
      {"in order, times alone", crosscheck::Match::InOrder, [](Outcome& o) { o.events[1].at = 40; },
       std::nullopt},
  };
  for (const auto& c : cases) {
    Runs runs{sample(), sample(), {}, c.match};
    c.change(runs.second);
    EXPECT_EQ(crosscheck::first_parting_at(runs), c.at) << c.what;
  }
}

// In order (the ARM core's two timings), board times and the LED's edges
// against the bytes do not count; the bytes each way and their order do.
TEST(CrosscheckJudging, InOrderTheBytesAndTheirOrderCountAndTheirTimesDoNot) {
  constexpr crosscheck::Sides kTimings{"instant timing", "chip timing", "instant", "chip"};
  // A byte sent on each link, one received.
  Outcome run = sample();
  run.events.push_back({80, EventKind::Tx, sim::Link::Sensor, 'R'});
  const struct {
    const char* what;
    std::function<void(Outcome&)> change;  // to the second run
    std::string said;                      // "" when alike in order
  } cases[] = {
      {"every event later",
       [](Outcome& o) {
         for (sim::Event& e : o.events) e.at += 1000;
       },
       ""},
      {"the LED's edges across the bytes",
       [](Outcome& o) {
         o.events[0].at = 90;
         o.events[3].at = 95;
       },
       ""},
      {"a byte received across the bytes sent", [](Outcome& o) { o.events[2].at = 100; }, ""},
      {"the links' bytes in the other order",
       [](Outcome& o) { std::swap(o.events[1].at, o.events[4].at); },
       "# bytes sent part at byte 0 (instant timing 2 bytes, chip timing 2), none alike before it, "
       "board time in cycles:\n"
       "#   instant timing: 32 tx operator 70 (0.000002000 s)\n"
       "#   chip timing:    32 tx sensor 52 (0.000002000 s)\n"},
      {"a byte received fewer", [](Outcome& o) { o.events.erase(o.events.begin() + 2); },
       "# bytes received part at byte 0 (instant timing 1 bytes, chip timing 0), none alike before "
       "it, board time in cycles:\n"
       "#   instant timing: 48 rx sensor 0D (0.000003000 s)\n"
       "#   chip timing:    no more bytes\n"},
      {"a flash more", [](Outcome& o) { o.flashes = 3; },
       "# LED flashes: instant timing 2, chip timing 3\n"},
  };
  for (const auto& c : cases) {
    Runs in_order{run, run, {}, crosscheck::Match::InOrder};
    c.change(in_order.second);
    std::stable_sort(in_order.second.events.begin(), in_order.second.events.end(),
                     [](const sim::Event& a, const sim::Event& b) { return a.at < b.at; });
    EXPECT_EQ(in_order.differ(), !c.said.empty()) << c.what;
    EXPECT_EQ(crosscheck::describe(kTimings, in_order), c.said) << c.what;
    Runs exactly = in_order;
    exactly.match = crosscheck::Match::Exactly;
    EXPECT_TRUE(exactly.differ()) << c.what << ": exactly, any change is a difference";
  }
}

// The halt names the handler alone; the end keeps the fault's cause.
TEST(CrosscheckJudging, EventFileHasEachEventAtItsCycleThenTheEnd) {
  for (const std::string cause : {"", " (stack overflow: an access at 0x1FFFFFF8)"}) {
    Outcome o = sample();
    o.events.push_back({80, EventKind::Halt, sim::Link::Operator, 0});
    o.end = "parked in FaultISR" + cause;
    EXPECT_EQ(crosscheck::log_text(o),
              "16 led on\n32 tx operator 70\n48 rx sensor 0D\n64 led off\n80 halt FaultISR\n"
              "end parked in FaultISR" +
                  cause + "\n");
  }
}

TEST(CrosscheckJudging, ShorteningKeepsOnlyTheStepsTheDifferenceNeeds) {
  Input input;
  for (char c = 'a'; c <= 'i'; ++c) input.push_back(send(std::string(1, c)));
  const auto sends = [](const Input& in) {
    std::string s;
    for (const runner::Action& a : in) s += a.bytes;
    return s;
  };
  const auto needs_c_and_g = [&](const Input& in) {
    const std::string s = sends(in);
    return s.find('c') != std::string::npos && s.find('g') != std::string::npos;
  };
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(sends(crosscheck::shortened(input, needs_c_and_g, far)), "cg");
  const auto past = std::chrono::steady_clock::now();
  EXPECT_EQ(sends(crosscheck::shortened(input, needs_c_and_g, past)), "abcdefghi");
}

// --- The workers' frames -------------------------------------------------------------------

// What read_reply makes of `bytes` written to a pipe that then closes.
Reply through_pipe(const std::string& bytes) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("no pipe");
  const bool written = write(fds[1], bytes.data(), bytes.size()) ==
                       static_cast<ssize_t>(bytes.size());  // well under the pipe's buffer
  close(fds[1]);
  Reply r = crosscheck::read_reply(fds[0]);
  close(fds[0]);
  if (!written) throw std::runtime_error("short write");
  return r;
}

// A frame of `payload`, as reply_frame makes one.
std::string frame_of(const std::string& payload) {
  const auto size = static_cast<uint32_t>(payload.size());
  std::string frame(sizeof size, '\0');
  std::memcpy(frame.data(), &size, sizeof size);
  return frame + payload;
}

void expect_same(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.operator_bytes, b.operator_bytes);
  EXPECT_EQ(a.sensor_bytes, b.sensor_bytes);
  EXPECT_EQ(a.flashes, b.flashes);
  EXPECT_EQ(a.end, b.end);
  ASSERT_EQ(a.events.size(), b.events.size());
  for (size_t i = 0; i < a.events.size(); ++i) {
    EXPECT_EQ(a.events[i].at, b.events[i].at) << i;
    EXPECT_EQ(a.events[i].kind, b.events[i].kind) << i;
    EXPECT_EQ(a.events[i].link, b.events[i].link) << i;
    EXPECT_EQ(a.events[i].byte, b.events[i].byte) << i;
  }
}

TEST(CrosscheckFrames, AReplyComesBackWithEveryField) {
  Outcome other = sample();
  other.events.push_back({uint64_t{1} << 40, EventKind::Halt, sim::Link::Sensor, 0xFF});
  other.flashes = -1;
  other.end = "parked in FaultISR";
  const Reply sent{Reply::Status::Ran, {sample(), other, Outcome{}}, "an error's text", false};
  const Reply back = through_pipe(crosscheck::reply_frame(sent));
  EXPECT_EQ(back.status, sent.status);
  EXPECT_EQ(back.error, sent.error);
  ASSERT_EQ(back.outcomes.size(), sent.outcomes.size());
  for (size_t i = 0; i < sent.outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same(back.outcomes[i], sent.outcomes[i]);
  }
}

TEST(CrosscheckFrames, AFrameCutShortIsRefused) {
  const std::string frame = crosscheck::reply_frame({Reply::Status::Ran, {sample()}, "e", false});
  const std::string payload = frame.substr(sizeof(uint32_t));
  // Its fields cut anywhere.
  for (size_t n = 0; n < payload.size(); ++n) {
    const Reply r = through_pipe(frame_of(payload.substr(0, n)));
    EXPECT_EQ(r.status, Reply::Status::Failed) << n;
    EXPECT_EQ(r.error, "the worker sent a frame cut short") << n;
    EXPECT_TRUE(r.outcomes.empty()) << n;
  }
  // More than a reply.
  EXPECT_EQ(through_pipe(frame_of(payload + '\0')).error, "the worker sent a frame cut short");
  // A status it does not know.
  std::string unknown = payload;
  unknown[0] = static_cast<char>(Reply::Status::CannotStart) + 1;
  EXPECT_EQ(through_pipe(frame_of(unknown)).error, "the worker sent a frame cut short");
  // The pipe closed within the frame.
  for (const size_t n : {size_t{0}, size_t{2}, sizeof(uint32_t), frame.size() - 1}) {
    const Reply r = through_pipe(frame.substr(0, n));
    EXPECT_EQ(r.status, Reply::Status::Failed) << n;
    EXPECT_EQ(r.error, "the worker ended") << n;
  }
}

// --- The pool --------------------------------------------------------------------------------

// A worker whose job answers an input with its first send's bytes on the
// operator link and its process's id as the flashes; "hang" takes a minute,
// "die" ends the worker, "throw" throws and "cannot" says it cannot start.
std::unique_ptr<Worker> echo_worker() {
  return std::make_unique<Worker>([](int in, int out) {
    crosscheck::serve(in, out, [](const Input& input) {
      const std::string bytes = input.at(0).bytes;
      if (bytes == "hang") sleep(60);
      if (bytes == "die") _exit(1);
      if (bytes == "throw") throw std::runtime_error("no such input");
      Reply r;
      r.status = bytes == "cannot" ? Reply::Status::CannotStart : Reply::Status::Ran;
      if (bytes == "cannot") r.error = "no image";
      r.outcomes.push_back({bytes, {}, static_cast<int>(getpid()), "idle", {}});
      return r;
    });
  });
}

std::string script_of(const std::string& bytes) { return crosscheck::to_script({send(bytes)}, ""); }

// Runs `inputs` (first sends' bytes) on `pool`, "hang" with `hang_limit` of
// wall time and the others with a minute; the replies by input, and the
// inputs abandoned at `deadline`.
struct PoolRun {
  std::map<uint64_t, std::vector<Reply>> replies;
  std::vector<uint64_t> abandoned;
};
PoolRun run_all(
    WorkerPool& pool, const std::vector<std::string>& inputs, double hang_limit = 60,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
  PoolRun out;
  uint64_t next = 0;
  const WorkerPool::Hooks hooks{
      .next = [&](std::chrono::steady_clock::time_point) -> std::optional<WorkerPool::Job> {
        if (next == inputs.size()) return std::nullopt;
        const uint64_t index = next++;
        const double limit = inputs[index] == "hang" ? hang_limit : 60;
        return WorkerPool::Job{index, script_of(inputs[index]), limit};
      },
      .done = [&](uint64_t index, const Reply& reply) { out.replies[index].push_back(reply); },
      .abandoned = [&](uint64_t index) { out.abandoned.push_back(index); },
      .waited = {},
  };
  pool.run(hooks, deadline);
  return out;
}

TEST(CrosscheckPool, EachInputRunsOnceAndItsReplyIsItsOwn) {
  std::vector<std::string> inputs;
  inputs.reserve(25);
  for (int i = 0; i < 25; ++i) inputs.push_back("input " + std::to_string(i));
  WorkerPool pool(4, echo_worker);
  ASSERT_EQ(pool.size(), 4u);
  const PoolRun run = run_all(pool, inputs);
  EXPECT_TRUE(run.abandoned.empty());
  ASSERT_EQ(run.replies.size(), inputs.size());
  std::set<int> workers;
  for (const auto& [index, replies] : run.replies) {
    ASSERT_EQ(replies.size(), 1u) << index;
    const Reply& r = replies[0];
    EXPECT_EQ(r.status, Reply::Status::Ran) << index;
    ASSERT_EQ(r.outcomes.size(), 1u) << index;
    EXPECT_EQ(r.outcomes[0].operator_bytes, inputs[index]);
    workers.insert(r.outcomes[0].flashes);
  }
  EXPECT_EQ(workers.size(), 4u) << "each worker had an input at the start";
}

TEST(CrosscheckPool, AWorkerThatFailsOrOverrunsIsReplacedAndTheRestRun) {
  using Status = Reply::Status;
  const struct {
    std::string input;
    Status status;
    std::string error;
    bool overran;
  } cases[] = {
      {"a", Status::Ran, "", false},      {"die", Status::Failed, "the worker ended", false},
      {"b", Status::Ran, "", false},      {"throw", Status::Failed, "no such input", false},
      {"hang", Status::Failed, "", true}, {"c", Status::Ran, "", false},
      {"d", Status::Ran, "", false},
  };
  std::vector<std::string> inputs;
  for (const auto& c : cases) inputs.push_back(c.input);
  WorkerPool pool(2, echo_worker);
  const PoolRun run = run_all(pool, inputs, 0.3);
  ASSERT_EQ(run.replies.size(), inputs.size());
  for (const auto& [index, replies] : run.replies) {
    const auto& c = cases[index];
    ASSERT_EQ(replies.size(), 1u) << c.input;
    const Reply& r = replies[0];
    EXPECT_EQ(r.status, c.status) << c.input;
    EXPECT_EQ(r.error, c.error) << c.input;
    EXPECT_EQ(r.overran, c.overran) << c.input;
    if (c.status == Status::Ran) {
      EXPECT_EQ(r.outcomes.at(0).operator_bytes, c.input);
    }
  }

  // One at a time, alike.
  WorkerPool one(1, echo_worker);
  EXPECT_TRUE(one.run_one(script_of("hang"), 0.3).overran);
  const Reply after = one.run_one(script_of("e"), 10);
  EXPECT_EQ(after.status, Reply::Status::Ran);
  EXPECT_EQ(after.outcomes.at(0).operator_bytes, "e");
}

TEST(CrosscheckPool, InputsUnderWayAtTheDeadlineAreAbandoned) {
  WorkerPool pool(2, echo_worker);
  const PoolRun run = run_all(pool, {"hang", "hang"}, 60,
                              std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  EXPECT_TRUE(run.replies.empty());
  EXPECT_EQ(std::set<uint64_t>(run.abandoned.begin(), run.abandoned.end()),
            (std::set<uint64_t>{0, 1}));
}

TEST(CrosscheckPool, AWorkerThatCannotStartEndsTheRunWithItsError) {
  WorkerPool pool(1, echo_worker);
  try {
    run_all(pool, {"cannot"});
    ADD_FAILURE() << "the run went on";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no image");
  }
}

}  // namespace
