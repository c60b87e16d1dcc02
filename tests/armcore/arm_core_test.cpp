// The ARM core running flashed bytes: the chip images give the host build's
// sessions event for event and time for time (the golden sessions, the long
// one, the links' edge cases, handlers tail-chained, sessions one after
// another on one loaded image), also when a run is cut at any moment; their
// stack stays within its bound; a chip image whose handler faults parks, and
// the runner says so; and the probe program (probe.s) shows the exception
// frame, the registers across a handler that uses the FPU, a ROM routine's
// frame, the faults, a stack overflow and the bit-band alias, and the
// processor's state in the board's decisions: the masks, wfi, supervisor
// calls, the escalation to the hard fault and lockup.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "armcore/boot_rom.h"
#include "armcore/flashed_image.h"
#include "board/rom_ops.h"
#include "fuzzharness/fuzz_session.h"
#include "hostio/run_program.h"
#include "images/image_table.h"
#include "runner/front_end.h"
#include "runner/play_script.h"
#include "runner/sim_script_board.h"
#include "simboard/session.h"
#include "tests/support/test_support.h"

namespace {

constexpr double kMaxTime = 600;

std::string events_text(const sim::Board& board) {
  std::string text;
  for (const sim::Event& e : board.events()) {
    char line[64];
    std::snprintf(line, sizeof line, "%llu %d %d %02X\n", static_cast<unsigned long long>(e.at),
                  static_cast<int>(e.kind), static_cast<int>(e.link), e.byte);
    text += line;
  }
  return text + board.parked_in();
}

// The operator link's bytes and the LED's flashes of a run.
struct Shown {
  std::string operator_bytes;
  int flashes = 0;
};

// Everything the run showed: each event with its board time, and where the
// processor parked; `shown`, when given, gets the bytes and the flashes.
std::string play(sim::LoadedImage& image, const std::vector<runner::Action>& actions,
                 Shown* shown = nullptr) {
  sim::Session session(image);
  runner::SimScriptBoard board(session);
  const int status = runner::play_script(board, actions, kMaxTime);
  if (shown != nullptr) *shown = {session.output(sim::Link::Operator), session.flashes()};
  return std::to_string(status) + "\n" + events_text(session.board());
}

std::vector<runner::Action> script(const std::string& path) {
  auto actions = runner::read_script("arm_core_test", path);
  if (!actions) throw std::runtime_error("cannot read " + path);
  return *actions;
}

std::vector<runner::Action> script_of(const std::string& text) {
  std::istringstream in(text);
  return runner::parse_script(in);
}

// --- The chip images against their host builds ------------------------------------------

struct Image {
  const char* name;
  const char* last_words;  // text each session's operator bytes hold
  std::vector<std::string> scripts;
};

void PrintTo(const Image& i, std::ostream* out) { *out << i.name; }

// quellor also plays the long session: after 100 readings (911 s) every
// event still comes at the same cycle.
const Image kImages[] = {
    {"bridge_image", "ready: ", {PHS_SESSION_DIR "/bridge_image.txt"}},
    {"quellor",
     "Current pH is: ",
     {PHS_SESSION_DIR "/quellor.txt", PHS_BENCH_SESSION_DIR "/quellor_long.txt"}},
    {"tarnwick", "hello\n", {PHS_SESSION_DIR "/tarnwick.txt"}},
};

class FlashedImage : public ::testing::TestWithParam<Image> {};

TEST_P(FlashedImage, GivesTheHostBuildsEventsAtTheSameBoardTimes) {
  const Image& i = GetParam();
  armcore::FlashedImage flashed(i.name);
  sim::Image host(i.name);
  for (const std::string& path : i.scripts) {
    const std::vector<runner::Action> actions = script(path);
    Shown shown;
    const std::string on_host = play(host, actions, &shown);
    EXPECT_NE(shown.operator_bytes.find(i.last_words), std::string::npos) << path;
    EXPECT_GT(shown.flashes, 0) << path;
    EXPECT_EQ(play(flashed, actions), on_host) << path;
  }
}

// A run stopped every 0.37 ms of board time, wherever the firmware is (in a
// delay, a poll, a handler), goes on exactly as one run.
TEST_P(FlashedImage, RunsTheSameInSlicesAsInOne) {
  const Image& i = GetParam();
  armcore::FlashedImage flashed(i.name);
  const auto session = [&](bool sliced) {
    sim::Session s(flashed);
    s.send(sim::Link::Operator, "k");
    s.board().send_at(sim::Link::Operator, sim::seconds(2.5), "E\r");
    s.board().send_at(sim::Link::Operator, sim::seconds(5), "7");
    s.board().send_at(sim::Link::Operator, sim::seconds(9), ".5\r");
    const sim::Cycles end = sim::seconds(16);
    if (sliced) {
      while (s.now() < end && s.board().parked_in().empty())
        s.board().run_until(std::min(end, s.now() + sim::microseconds(370)));
    } else {
      s.board().run_until(end);
    }
    return events_text(s.board());
  };
  const std::string whole = session(false);
  EXPECT_GT(whole.size(), 100u);
  EXPECT_EQ(session(true), whole);
}

// The deepest the stack reached over the golden sessions and the fuzz seeds,
// with SRAM painted at reset and the ROM routines' frames below SP at their
// calls, within images.txt's bound (which the image checks hold the
// disassembly's to) and the image's reserve, which no push overran.
TEST_P(FlashedImage, StackStaysWithinItsBound) {
  const Image& i = GetParam();
  armcore::FlashedImage flashed(i.name);
  uint32_t deepest = 0;
  for (const std::string& path : i.scripts) {
    sim::Session session(flashed);
    runner::SimScriptBoard board(session);
    runner::play_script(board, script(path), kMaxTime);
    EXPECT_EQ(session.board().parked_report(), "") << path;
    deepest = std::max(deepest, flashed.stack_used());
  }
  for (const std::string& seed : fuzz::seeds(i.name)) {
    const auto* data = reinterpret_cast<const uint8_t*>(seed.data());
    EXPECT_EQ(fuzz::run_input(flashed, i.name, data, seed.size()), "");
    deepest = std::max(deepest, flashed.stack_used());
  }
  std::printf("%s: stack high-water mark %u of %u bytes on the ARM core\n", i.name, deepest,
              flashed.stack_size());
  EXPECT_GT(deepest, 0u);
  EXPECT_LE(deepest, images::find(i.name)->bound);
  EXPECT_LE(deepest, flashed.stack_size());
}

INSTANTIATE_TEST_SUITE_P(Images, FlashedImage, testing::ValuesIn(kImages),
                         [](const testing::TestParamInfo<Image>& info) { return info.param.name; });

// --- The links' edge cases ---------------------------------------------------------------

// Input the chip takes differently from a plain session: a key at reset or
// during the greeting (the time-out rises and is cleared while the firmware
// is not ready yet), a byte on a link the image never switches on, bursts
// beyond the 16-byte receive FIFO, and keys queued at reset, each handler's
// return going straight into the next one (tail-chaining). The chip image
// gives the host build's events, each at its cycle.
struct EdgeCase {
  const char* name;
  const char* image;
  std::string script;
};

void PrintTo(const EdgeCase& c, std::ostream* out) { *out << c.name; }

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

const EdgeCase kEdgeCases[] = {
    {"bridge_image_key_at_reset", "bridge_image", "send \"k\"\nidle\nsend \"Q\\r\"\nidle\n"},
    {"quellor_key_at_reset", "quellor", "send \"k\"\nidle\nsend \"Q\\r\"\nidle\n"},
    {"tarnwick_key_at_reset", "tarnwick", "send \"k\"\nidle\n"},
    {"bridge_image_key_in_greeting", "bridge_image", "wait 0.005\nsend \"k\"\nidle\n"},
    {"quellor_key_in_greeting", "quellor", "wait 0.005\nsend \"k\"\nidle\nsend \"S\\r\"\nidle\n"},
    {"quellor_key_in_greetings_pause", "quellor", "wait 0.5\nsend \"k\"\nidle\n"},
    {"tarnwick_key_in_greeting", "tarnwick", "wait 0.0005\nsend \"k\"\nidle\n"},
    {"bridge_image_sensor_byte", "bridge_image",
     "wait 2\nsensor \"x\"\nidle\nsend \"k\"\nidle\nsensor \"yz\"\nidle\n"},
    {"quellor_20_replies_after_E", "quellor",
     "wait 2\nsend \"k\"\nwait 2\nsend \"E\\r\"\nidle\nsend \"" + repeated("8.12\\r", 20) +
         "\"\nidle\n"},
    {"bridge_image_line_of_20", "bridge_image",
     "wait 2\nsend \"k\"\nwait 2\nsend \"Qabcdefghijklmnopqrs\"\nidle\n"},
    {"quellor_line_of_20", "quellor",
     "wait 2\nsend \"k\"\nwait 2\nsend \"Qabcdefghijklmnopqrs\"\nidle\n"},
    {"bridge_image_three_lines", "bridge_image",
     "wait 2\nsend \"k\"\nwait 2\nsend \"Q\\rS\\r1\\r\"\nidle\n"},
    {"quellor_three_lines", "quellor", "wait 2\nsend \"k\"\nwait 2\nsend \"Q\\rS\\r1\\r\"\nidle\n"},
    // Keys sent 2 ns apart, on the two sides of the cycle that decides whether
    // the key answers the prompt or is read as a command.
    {"quellor_key_in_the_greetings_last_cycle", "quellor",
     "wait 1.018904718\nsend \"k\"\nidle\nsend \"S\\r\"\nidle\n"},
    {"quellor_key_after_the_greetings_last_cycle", "quellor",
     "wait 1.018904720\nsend \"k\"\nidle\nsend \"S\\r\"\nidle\n"},
    // After the warm-up, three times: a line whose reply ends in a 1 s
    // pause, and a key whose receive time-out rises 1 cycle into the
    // unstacking of that pause's return. It cuts the return short and is
    // tail-chained, and the next line is sent once the firmware idles: a
    // core that took it as a new entry after the return would fall behind
    // by 15 cycles a round.
    {"quellor_timeouts_inside_returns", "quellor",
     "wait 2\nsend \"k\"\nidle\nsend \"S\\r\"\nidle\n" +
         repeated("send \"S\\r\"\nwait 1.0220835\nsend \"z\"\nidle\nsend \"\\r\"\nidle\n", 3)},
    // The script's end comes while a byte waits for room in the full
    // transmit FIFO: the LED's flash after it keeps its time.
    {"bridge_image_end_at_a_full_fifo", "bridge_image",
     "send \"\\r\\n\"\nidle\nsend \"25620580759501569245780455\\r\"\nwait 0.002021672\n"},
    // Keys sent at reset queue in the receive FIFO: each handler's return
    // goes straight into the next handler, 6 cycles between.
    {"quellor_handlers_tail_chained", "quellor", "send \"k1\\r2\\r3\\rR\\rC\\rE\\r\"\n"},
};

class LinkEdgeCase : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(LinkEdgeCase, GivesTheHostBuildsEventsAtTheSameBoardTimes) {
  const EdgeCase& c = GetParam();
  const std::vector<runner::Action> actions = script_of(c.script);
  sim::Image host(c.image);
  armcore::FlashedImage flashed(c.image);
  Shown shown;
  const std::string on_host = play(host, actions, &shown);
  EXPECT_FALSE(shown.operator_bytes.empty());
  EXPECT_EQ(play(flashed, actions), on_host);
}

INSTANTIATE_TEST_SUITE_P(Images, LinkEdgeCase, testing::ValuesIn(kEdgeCases),
                         [](const testing::TestParamInfo<EdgeCase>& info) {
                           return std::string(info.param.name);
                         });

// --- Session after session on one loaded image ------------------------------------------

// The cross-check loads a chip image once and puts it back to reset for
// every input. Whatever the session before it left (a reading, bytes
// waiting in a receive FIFO, a session cut off in a pause, a UART set up),
// each gives the host build's events, as on a fresh board.
const char kCommand[] = "idle\nsend \"k\"\nidle\nsend \"Q\\r\"\nidle\n";
const char kReading[] =
    "idle\nsend \"k\"\nidle\nsend \"E\\r\"\nidle\nsend \"8\"\nwait 5\nsensor \"ok\\r\"\n"
    "wait 0.1\nsend \".12\\r\"\nidle\n";
const char kKeyAtReset[] = "send \"k\"\nidle\nsend \"Q\\r\"\nidle\n";

struct Resets {
  const char* name;
  const char* image;
  bool burst_first;                  // first a session cut 2 ms into a burst on both links
  std::vector<const char*> scripts;  // then these, in turn on the same loaded image
};

void PrintTo(const Resets& r, std::ostream* out) { *out << r.name; }

const Resets kResets[] = {
    {"reading_command_reading", "quellor", false, {kReading, kCommand, kReading}},
    {"key_at_reset_after_a_command", "quellor", false, {kCommand, kKeyAtReset}},
    {"bytes_left_in_the_receivers", "tarnwick", true, {"idle\nsend \"k\"\nidle\n"}},
    {"five_greetings", "tarnwick", false, std::vector<const char*>(5, "idle\nsend \"k\"\nidle\n")},
};

class ResetSessions : public ::testing::TestWithParam<Resets> {};

TEST_P(ResetSessions, EachGivesTheHostBuildsEventsAsOnAFreshBoard) {
  const Resets& r = GetParam();
  armcore::FlashedImage flashed(r.image);
  if (r.burst_first) {
    // tarnwick never sets up its sensor link: its bytes stay there.
    sim::Session s(flashed);
    s.send(sim::Link::Operator, "xyz");
    s.send(sim::Link::Sensor, "abc");
    s.run_for(sim::microseconds(2000));
  }
  for (size_t i = 0; i < r.scripts.size(); ++i) {
    const std::vector<runner::Action> actions = script_of(r.scripts[i]);
    sim::Image host(r.image);
    const std::string on_host = play(host, actions);
    EXPECT_GT(on_host.size(), 100u);
    EXPECT_EQ(play(flashed, actions), on_host) << "session " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ResetSessions, testing::ValuesIn(kResets),
                         [](const testing::TestParamInfo<Resets>& info) {
                           return std::string(info.param.name);
                         });

// --- A chip image that faults -------------------------------------------------------------

// tarnwick's chip image with an undefined instruction at the start of its
// receive interrupt's handler: the greeting goes out, the first key's
// interrupt faults, and the hard fault parks the processor in FaultISR.
// phsim --arm ends with the parked status, says where, and logs the halt.
TEST(FaultingChipImage, ParksInFaultIsrAndTheRunnerSaysSo) {
  const ScratchDir dir;
  write_patched_chip_image(armcore::FlashedImage::directory(), "tarnwick", dir.path,
                           "UARTIntHandler", 0xDE00);  // udf #0
  std::ofstream(dir.path + "script.txt") << "wait 1\nsend \"k\"\nwait 1\n";
  const hostio::Environment env({"PHS_CHIP_DIR=" + dir.path});
  const int status = run_program({PHSIM, "tarnwick", "--arm", "--script", dir.path + "script.txt",
                                  "--operator-out", dir.path + "op", "--log", dir.path + "log"},
                                 STDERR_FILENO, dir.path + "err", env.get());
  const std::string errors = slurp(dir.path + "err");
  EXPECT_EQ(status, runner::kExitParked) << errors;
  EXPECT_NE(errors.find("parked in FaultISR (undefined instruction (UNDEFINSTR) at pc "),
            std::string::npos)
      << errors;
  EXPECT_NE(slurp(dir.path + "log").find(" halt FaultISR\n"), std::string::npos);
  const std::string operator_bytes = slurp(dir.path + "op");
  EXPECT_EQ(operator_bytes.substr(0, operator_bytes.find('\0')), "\x1b[2JCalibrate? ");
}

// --- The probe program ---------------------------------------------------------------------

// A session on one of the probe programs (armcore/probe.s as assembled
// here): arm_probe polls UART0's status register itself, arm_probe_rom
// through the ROM's UARTIntStatus.
class ProbeImage {
 protected:
  explicit ProbeImage(const char* name)
      : elf_(std::string(PHS_PROBE_DIR "/") + name + ".elf"), probe_(chip_dir_set(name)) {}

  static const char* chip_dir_set(const char* name) {
    setenv("PHS_CHIP_DIR", PHS_PROBE_DIR, 1);
    return name;
  }
  uint32_t word(const sim::Session& s, const char* name, size_t index) {
    uint32_t w;
    std::memcpy(&w, s.bytes(name, 4 * (index + 1)).data() + 4 * index, 4);
    return w;
  }
  uint32_t sram_word(uint32_t address) {
    uint32_t w;
    std::memcpy(&w, probe_.core().sram() + (address - armcore::kSramBase), 4);
    return w;
  }
  bool in_main(uint32_t address) const {
    const elf::Symbol* main = elf_.symbol("main");
    return main != nullptr && address >= (main->value & ~1u) &&
           address < (main->value & ~1u) + main->size;
  }
  static uint32_t float_bits(float f) {
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return w;
  }

  elf::Image elf_;
  armcore::FlashedImage probe_;
};

class Probe : public ProbeImage, public ::testing::Test {
 protected:
  Probe() : ProbeImage("arm_probe") {}
  ~Probe() override { unsetenv("PHS_CHIP_DIR"); }
};

// `after` holds r0-r11, lr, s0-s31, APSR, SP and FPSCR as main found them
// once the handler had returned.
enum AfterSlot { kR0 = 0, kR7 = 7, kR11 = 11, kLr = 12, kS0 = 13, kApsr = 45, kSp, kFpscr };

constexpr uint32_t kStackTop = 0x20000400;
constexpr uint32_t kFlags = 0xF80A0000;  // N Z C V Q, GE 0b1010
constexpr uint32_t kRoundTowardZero = 0x00C00000;
constexpr uint32_t kUart0Ris = 0x4000C03C;
const uint32_t kIntStatusStub = armcore::rom_stubs_begin() + 4 * 10;  // the list's 11th

// How the thread polls, and what that leaves where the interrupt finds it.
struct Polls {
  const char* name;
  const char* image;
  uint32_t r0_stacked;  // r0 when the interrupt is taken
  uint32_t r0_after;    // r0 after the last poll
  uint32_t r11;         // what the polls go through
  bool by_call;         // lr is the call's return address, the frame's that of the stub
};

void PrintTo(const Polls& p, std::ostream* out) { *out << p.name; }

const Polls kPolls[] = {
    // The interrupt is taken inside the second read's wait, between two reads.
    {"register_reads", "arm_probe", 0x1000, 0x1000, kUart0Ris, false},
    // The same inside the routine's wait: r0 still holds its argument.
    {"rom_calls", "arm_probe_rom", 0x4000C000, 0, kIntStatusStub + 1, true},
};

class ProbePolls : public ProbeImage, public ::testing::TestWithParam<Polls> {
 protected:
  ProbePolls() : ProbeImage(GetParam().image) {}
  ~ProbePolls() override { unsetenv("PHS_CHIP_DIR"); }
};

TEST_P(ProbePolls, HandlerThatUsesTheFpuLeavesTheThreadsRegistersAsTheyWere) {
  const Polls& p = GetParam();
  sim::Session s(probe_);
  s.send(sim::Link::Operator, "c");
  ASSERT_EQ(s.run_until_idle(sim::seconds(1)), sim::Stop::Idle);
  for (int n = 1; n <= 10; ++n) {
    if (n == 7) continue;
    EXPECT_EQ(word(s, "after", kR0 + n), 0x1000u + n) << "r" << n;
  }
  EXPECT_EQ(word(s, "after", kR0), p.r0_after);
  EXPECT_EQ(word(s, "after", kR7), 1u) << "handled";
  EXPECT_EQ(word(s, "after", kR11), p.r11);
  const uint32_t lr = word(s, "after", kLr);
  if (p.by_call) {
    EXPECT_TRUE(in_main(lr & ~1u)) << "the poll's return address";
  } else {
    EXPECT_EQ(lr, 0x1014u);
  }
  for (int n = 0; n < 32; ++n)
    EXPECT_EQ(word(s, "after", kS0 + n), float_bits(1.0f + n)) << "s" << n;
  EXPECT_EQ(word(s, "after", kApsr), kFlags);
  EXPECT_EQ(word(s, "after", kSp), kStackTop);
  EXPECT_EQ(word(s, "after", kFpscr), kRoundTowardZero);
}

// With floating-point state live the core stacks 26 words, 8-byte aligned,
// and enters with EXC_RETURN 0xFFFFFFE9 (thread mode, main stack, FP frame);
// the handler's first floating-point instruction stacks the FP registers.
// Taken in a ROM routine, the frame lies below the routine's own, which
// holds its fill; the high-water mark counts both.
TEST_P(ProbePolls, FrameHoldsTheIntegerAndFloatingPointState) {
  const Polls& p = GetParam();
  sim::Session s(probe_);
  s.send(sim::Link::Operator, "c");
  ASSERT_EQ(s.run_until_idle(sim::seconds(1)), sim::Stop::Idle);
  const uint32_t frame = word(s, "seen", 0);
  const uint32_t routine = p.by_call ? rom::kRoutineStackBytes : 0;
  EXPECT_EQ(frame, (kStackTop - routine - 26 * 4) & ~7u);
  for (uint32_t at = kStackTop - routine; at < kStackTop; at += 4)
    EXPECT_EQ(sram_word(at), armcore::kRomFrameWord) << "the routine's frame at " << at;
  EXPECT_EQ(probe_.stack_used(), kStackTop - frame);
  EXPECT_EQ(word(s, "seen", 1), 0xFFFFFFE9u);
  EXPECT_EQ(sram_word(frame), p.r0_stacked) << "r0";
  for (uint32_t n = 1; n < 4; ++n) EXPECT_EQ(sram_word(frame + 4 * n), 0x1000u + n) << "r" << n;
  const uint32_t lr = sram_word(frame + 20), return_address = sram_word(frame + 24);
  if (p.by_call) {
    EXPECT_TRUE(in_main(lr & ~1u)) << "lr: the poll's return address";
    EXPECT_EQ(return_address, kIntStatusStub) << "the stub, whose call the interrupt came in";
  } else {
    EXPECT_EQ(lr, 0x1014u);
    EXPECT_TRUE(in_main(return_address)) << "the poll";
  }
  EXPECT_EQ(sram_word(frame + 28), kFlags | 1u << 24) << "xPSR: the flags, Thumb, thread mode";
  for (uint32_t n = 0; n < 16; ++n)
    EXPECT_EQ(sram_word(frame + 32 + 4 * n), float_bits(1.0f + n)) << "s" << n;
  EXPECT_EQ(sram_word(frame + 96), kRoundTowardZero) << "FPSCR";
}

INSTANTIATE_TEST_SUITE_P(Polls, ProbePolls, testing::ValuesIn(kPolls),
                         [](const testing::TestParamInfo<Polls>& info) { return info.param.name; });

struct Fault {
  const char* name;
  const char* key;
  const char* kind;   // how the report starts
  const char* label;  // the faulting instruction is the label's
  uint32_t offset;    // bytes from the label to it
  int lines;          // and the source lines
};

void PrintTo(const Fault& f, std::ostream* out) { *out << f.name; }

class ProbeFault : public Probe, public ::testing::WithParamInterface<Fault> {};

uint32_t symbol_address(const elf::Image& elf, const char* name) {
  const elf::Symbol* s = elf.symbol(name);
  if (s == nullptr) throw std::runtime_error(std::string("the probe has no ") + name);
  return s->value & ~1u;
}

// The line of probe.s that is `lines` after the label's.
int probe_line(const char* label, int lines) {
  std::ifstream source(PHS_PROBE_SOURCE);
  std::string text;
  for (int n = 1; std::getline(source, text); ++n) {
    if (text.starts_with(std::string(label) + ":")) return n + lines;
  }
  return 0;
}

std::string hex8(uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Each fault escalates to the hard fault, whose handler parks the
// processor: the run ends as parked, and the runner goes on. Its report
// names the fault, the faulting instruction (the frame's return address,
// which the probe's handler found stacked) by its label, offset and line,
// and the frame: the handler's r1 at UART0 and r2 the key, its lr the
// EXC_RETURN, and the xPSR stacked.
TEST_P(ProbeFault, ParksInTheHardFaultsHandlerAndSaysWhatItWas) {
  const Fault& f = GetParam();
  sim::Session s(probe_);
  s.send(sim::Link::Operator, "c");
  ASSERT_EQ(s.run_until_idle(sim::seconds(1)), sim::Stop::Idle);
  s.send(sim::Link::Operator, f.key);
  EXPECT_EQ(s.run_until_idle(sim::seconds(1)), sim::Stop::Parked);
  EXPECT_EQ(s.board().parked_in(), "FaultISR");
  const uint32_t pc = symbol_address(elf_, f.label) + f.offset;
  EXPECT_EQ(word(s, "fault", 0), pc) << "the stacked return address";
  char where[64];
  std::snprintf(where, sizeof where, "%s+0x%x, probe.s:%d", f.label, f.offset,
                probe_line(f.label, f.lines));
  const std::string& cause = s.board().fault_cause();
  EXPECT_TRUE(cause.starts_with(std::string(f.kind) + " at pc " + hex8(pc) + " in " + where +
                                "; frame r0="))
      << cause;
  EXPECT_NE(cause.find(" r1=0x4000C000 r2=" + hex8(static_cast<uint8_t>(*f.key)) + " r3="),
            std::string::npos)
      << cause;
  EXPECT_NE(cause.find(" lr=0xFFFFFFE9 pc=" + hex8(pc) + " xpsr=" + hex8(word(s, "fault", 1))),
            std::string::npos)
      << cause;
  EXPECT_EQ(s.board().parked_report(), "FaultISR (" + cause + ")");
}

const Fault kFaults[] = {
    {"undefined_instruction", "u", "undefined instruction (UNDEFINSTR)", "undefined", 0, 1},
    // The load after the one that makes its address: the PC Unicorn gives
    // inside a block is the block's start.
    {"read_outside_the_memory_map", "m", "read at 0x60000000, outside the memory map", "outside", 4,
     2},
    // Unicorn splits it into two aligned reads; the chip takes a UsageFault.
    {"unaligned_peripheral_read", "a", "unaligned read of 4 bytes at 0x4000C001 (UNALIGNED)",
     "unaligned_read", 0, 1},
    // At the branch's target, with EPSR.T clear in the stacked xPSR.
    {"branch_without_the_thumb_bit", "j",
     "invalid state (INVSTATE): execution without the Thumb bit", "flash_store", 0, 1},
    {"store_to_flash", "r", "write to flash at 0x00000400", "flash_store", 2, 2},
};

INSTANTIATE_TEST_SUITE_P(Faults, ProbeFault, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault>& info) { return info.param.name; });

// A push below the stack's bottom: a ROM routine's frame (the probe with 24
// bytes of stack, at main's first call), the interrupt's frame (32 bytes:
// main's calls fit exactly, the 26-word frame does not) and the firmware's
// own pushes (the handler's 'o', on 1 KiB). Each is the fault the chip
// takes, with its cause; the probe's hard fault handler is entered by
// stacking on the overflowed stack as well, so the processor locks up.
struct Overflow {
  const char* name;
  const char* image;
  const char* key;  // sent once main idles; none when main overflows first
  const char* cause;
};

void PrintTo(const Overflow& o, std::ostream* out) { *out << o.name; }

const Overflow kOverflows[] = {
    {"rom_frame", "arm_probe_stack24", "",
     "stack overflow: rom_sysctl_periph_enable's frame, 32 bytes below SP 0x20000018, ends 8 "
     "bytes below the stack's bottom 0x20000000"},
    {"exception_frame", "arm_probe_stack32", "c",
     "stack overflow: exception 21's frame, 104 bytes below SP 0x20000020, ends 72 bytes below "
     "the stack's bottom 0x20000000"},
    {"firmware_push", "arm_probe", "o",
     "stack overflow: an access at 0x1FFFFFF8 with SP 0x20000018, below the stack's bottom "
     "0x20000000"},
};

class ProbeOverflow : public ProbeImage, public ::testing::TestWithParam<Overflow> {
 protected:
  ProbeOverflow() : ProbeImage(GetParam().image) {}
  ~ProbeOverflow() override { unsetenv("PHS_CHIP_DIR"); }
};

TEST_P(ProbeOverflow, IsTheFaultWithItsCause) {
  const Overflow& o = GetParam();
  sim::Session s(probe_);
  if (*o.key != '\0') {
    ASSERT_EQ(s.run_until_idle(sim::seconds(1)), sim::Stop::Idle);
    s.send(sim::Link::Operator, o.key);
  }
  EXPECT_EQ(s.run_until_idle(sim::seconds(1)), sim::Stop::Lockup);
  EXPECT_TRUE(s.board().locked_up());
  EXPECT_EQ(s.board().fault_cause(), o.cause);
}

INSTANTIATE_TEST_SUITE_P(Overflows, ProbeOverflow, testing::ValuesIn(kOverflows),
                         [](const testing::TestParamInfo<Overflow>& info) {
                           return info.param.name;
                         });

// A read of a register the board does not model stops the run where it
// is, for good, and says which: the run ends, not the process.
TEST_F(Probe, ReadOfARegisterTheBoardDoesNotModelStopsTheRun) {
  sim::Session s(probe_);
  s.send(sim::Link::Operator, "c");
  ASSERT_EQ(s.run_until_idle(sim::seconds(1)), sim::Stop::Idle);
  s.send(sim::Link::Operator, "w");
  EXPECT_EQ(s.run_until_idle(sim::seconds(1)), sim::Stop::Unsupported);
  EXPECT_TRUE(s.board().unsupported_text().starts_with("read at 0x40000000 (pc 0x"))
      << s.board().unsupported_text();
  EXPECT_EQ(s.run_until_idle(sim::seconds(1)), sim::Stop::Unsupported);
}

// A halfword store of 0x2148 and a byte store of 'B' to UART0's data
// register send 'H' and 'B'.
TEST_F(Probe, PartWordStoresToTheDataRegisterSendTheirLowByte) {
  sim::Session s(probe_);
  s.send(sim::Link::Operator, "c");
  ASSERT_EQ(s.run_until_idle(sim::seconds(1)), sim::Stop::Idle);
  s.send(sim::Link::Operator, "h");
  EXPECT_EQ(s.run_until_idle(sim::seconds(1)), sim::Stop::Idle);
  EXPECT_EQ(s.output(sim::Link::Operator), "HB");
}

// A word of SRAM's bit-band alias is one bit of SRAM: bit 3 of `bits` set
// and bit 0 cleared through it, then bits 3 and 1 read back.
TEST_F(Probe, BitBandAliasReachesSingleBitsOfSram) {
  sim::Session s(probe_);
  s.send(sim::Link::Operator, "b");
  ASSERT_EQ(s.run_until_idle(sim::seconds(1)), sim::Stop::Idle);
  EXPECT_EQ(s.bytes("bits", 1), "\x08");
  EXPECT_EQ(s.bytes("bits_read", 2), std::string("\x01\x00", 2));
}

// SRAM is not zero at power-on: the core paints it, so that code relying on
// zeroed memory without its start-up shows.
TEST_F(Probe, SramIsPaintedAtReset) {
  sim::Session s(probe_);
  EXPECT_EQ(sram_word(0x20001000), armcore::kPaint);
  EXPECT_EQ(sram_word(armcore::kSramBase + armcore::kSramBytes - 4), armcore::kPaint);
}

// --- The processor's state in the board's decisions ---------------------------------------

struct Mask {
  const char* name;
  const char* key;
  uint32_t under_mask;  // interrupts taken by main's wait under the mask: 2 when the next key's was
};

void PrintTo(const Mask& m, std::ostream* out) { *out << m.name; }

class ProbeMask : public Probe, public ::testing::WithParamInterface<Mask> {};

// Main raises a mask and waits for the next key's interrupt (in a wfi, or
// polling under FAULTMASK, which no interrupt would wake a wfi from). What
// the mask holds off is taken as soon as it is lowered, before main's next
// instruction reads the count.
TEST_P(ProbeMask, HoldsOffWhatItMasksUntilItIsLowered) {
  const Mask& m = GetParam();
  sim::Session s(probe_);
  s.send(sim::Link::Operator, m.key);
  ASSERT_EQ(s.run_until_idle(sim::seconds(1)), sim::Stop::Idle);
  EXPECT_EQ(word(s, "taken", 0), 1u);
  EXPECT_EQ(word(s, "under_mask", 0), armcore::kPaint) << "main waits for the next key";
  s.send(sim::Link::Operator, ".");
  ASSERT_EQ(s.run_until_idle(sim::seconds(1)), sim::Stop::Idle);
  EXPECT_EQ(word(s, "under_mask", 0), m.under_mask);
  EXPECT_EQ(word(s, "unmasked", 0), 2u);
}

const Mask kMasks[] = {
    // The wfi wakes for the interrupt that PRIMASK holds off.
    {"primask", "p", 1},
    // BASEPRI 0x20 holds off priorities 0x20 and below; the interrupts keep
    // their reset priority 0, which is above it, so BASEPRI masks nothing.
    {"basepri", "q", 2},
    {"faultmask", "x", 1},
};

INSTANTIATE_TEST_SUITE_P(Masks, ProbeMask, testing::ValuesIn(kMasks),
                         [](const testing::TestParamInfo<Mask>& info) { return info.param.name; });

// A wfi sleeps through board time to the next key's interrupt, which is
// taken there, and main goes on after it. A session ended while the
// processor sleeps unwinds from the sleep.
TEST_F(Probe, WfiSleepsUntilAnInterruptIsTakenAndGoesOnAfterIt) {
  {
    sim::Session asleep(probe_);
    asleep.send(sim::Link::Operator, "i");
    ASSERT_EQ(asleep.run_until_idle(sim::seconds(1)), sim::Stop::Idle);
  }
  sim::Session s(probe_);
  s.send(sim::Link::Operator, "i");
  ASSERT_EQ(s.run_until_idle(sim::seconds(1)), sim::Stop::Idle);
  EXPECT_EQ(word(s, "under_mask", 0), armcore::kPaint) << "asleep";
  s.board().send_at(sim::Link::Operator, sim::seconds(2), ".");
  ASSERT_EQ(s.run_until_idle(sim::seconds(3)), sim::Stop::Idle);
  EXPECT_GT(s.now(), sim::seconds(2));
  EXPECT_EQ(word(s, "under_mask", 0), 2u) << "main went on once the handler had run";
  EXPECT_EQ(sram_word(word(s, "seen", 0) + 24), symbol_address(elf_, "woke"))
      << "the interrupt's return address: the instruction after the wfi";
}

// In thread mode a supervisor call preempts: its handler runs and returns
// to the instruction after the svc.
TEST_F(Probe, SupervisorCallRunsItsHandlerAndReturns) {
  sim::Session s(probe_);
  s.send(sim::Link::Operator, "s");
  ASSERT_EQ(s.run_until_idle(sim::seconds(1)), sim::Stop::Idle);
  EXPECT_EQ(word(s, "svc_seen", 0), symbol_address(elf_, "after_svc"));
  EXPECT_EQ(word(s, "unmasked", 0), 1u) << "main went on";
  EXPECT_EQ(s.board().parked_in(), "");
}

struct HardFault {
  const char* name;
  const char* key;
  const char* at;       // the symbol of the stacked return address
  uint32_t ipsr;        // the stacked xPSR's exception: where it was taken from
  uint32_t exc_return;  // handler or thread mode, with the FP frame or not
  const char* kind;     // how the fault's report starts
};

void PrintTo(const HardFault& f, std::ostream* out) { *out << f.name; }

class ProbeHardFault : public Probe, public ::testing::WithParamInterface<HardFault> {};

// What the chip takes as the hard fault: its handler records its frame and
// goes on to FaultISR, where the processor parks; the report names the
// fault at the frame's return address.
TEST_P(ProbeHardFault, IsTakenWhereTheChipTakesIt) {
  const HardFault& f = GetParam();
  sim::Session s(probe_);
  s.send(sim::Link::Operator, f.key);
  EXPECT_EQ(s.run_until_idle(sim::seconds(1)), sim::Stop::Parked);
  EXPECT_EQ(s.board().parked_in(), "FaultISR");
  EXPECT_EQ(word(s, "fault", 0), symbol_address(elf_, f.at));
  EXPECT_EQ(word(s, "fault", 1) & 0x1FF, f.ipsr);
  EXPECT_EQ(word(s, "fault", 2), f.exc_return);
  const std::string at = " at pc " + hex8(symbol_address(elf_, f.at)) + " in " + f.at + "+0x0, ";
  EXPECT_TRUE(s.board().fault_cause().starts_with(f.kind + at)) << s.board().fault_cause();
  EXPECT_EQ(word(s, "svc_seen", 0), armcore::kPaint) << "the supervisor call's handler never ran";
}

const HardFault kHardFaults[] = {
    // A supervisor call cannot preempt the handler of the same priority: it
    // escalates, with the svc's return address.
    {"svc_in_a_handler", "e", "after_svc_in_handler", 21, 0xFFFFFFF1,
     "supervisor call escalated: it cannot preempt"},
    // Floating point with CPACR closed: NOCP, escalated, at the instruction.
    {"fp_in_a_handler_with_cpacr_closed", "f", "fp_in_handler", 21, 0xFFFFFFF1,
     "floating point without access in CPACR (NOCP)"},
    // The same in main, after the ROM's FPUEnable opened CPACR for the
    // instruction before; main's floating-point state is live.
    {"fp_in_main_with_cpacr_closed", "n", "fp_in_main", 0, 0xFFFFFFE9,
     "floating point without access in CPACR (NOCP)"},
};

INSTANTIATE_TEST_SUITE_P(Escalation, ProbeHardFault, testing::ValuesIn(kHardFaults),
                         [](const testing::TestParamInfo<HardFault>& i) { return i.param.name; });

struct Lockup {
  const char* name;
  const char* key;
  bool hard_fault_ran;
};

void PrintTo(const Lockup& l, std::ostream* out) { *out << l.name; }

class ProbeLockup : public Probe, public ::testing::WithParamInterface<Lockup> {};

// A fault where not even the hard fault can be taken locks the processor
// up: the run ends with a status of its own and "lockup" in its log.
TEST_P(ProbeLockup, EndsTheRunLockedUp) {
  const Lockup& l = GetParam();
  sim::Session s(probe_);
  runner::SimScriptBoard board(s);
  using Kind = runner::Action::Kind;
  const std::vector<runner::Action> actions = {{.kind = Kind::Send, .bytes = l.key},
                                               {.kind = Kind::Idle, .bytes = ""}};
  EXPECT_EQ(runner::play_script(board, actions, kMaxTime), runner::kExitLockup);
  EXPECT_TRUE(s.board().locked_up());
  EXPECT_EQ(s.board().parked_in(), "");
  ASSERT_FALSE(board.events().empty());
  EXPECT_EQ(board.events().back().what, "lockup");
  EXPECT_EQ(s.run_until_idle(sim::seconds(1)), sim::Stop::Lockup) << "and stays so";
  EXPECT_EQ(word(s, "fault", 0) != armcore::kPaint, l.hard_fault_ran);
}

const Lockup kLockups[] = {
    {"fault_in_the_hard_faults_handler", "k", true},
    {"fault_with_faultmask_set", "z", false},
};

INSTANTIATE_TEST_SUITE_P(Lockups, ProbeLockup, testing::ValuesIn(kLockups),
                         [](const testing::TestParamInfo<Lockup>& i) { return i.param.name; });

}  // namespace
