// The parts of the QEMU runner (qemurunner/) on their own, without QEMU: the
// descriptor pump over socket pairs, the gdb remote protocol's framing and
// requests against a fake stub, QMP's replies and events, QEMU's trace lines,
// the Thumb instructions the runner does itself, and how a QEMU that cannot
// start is reported.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "qemurunner/descriptor_pump.h"
#include "qemurunner/gdb_client.h"
#include "qemurunner/qemu_process.h"
#include "qemurunner/qemu_trace.h"
#include "qemurunner/qmp_client.h"
#include "qemurunner/thumb_step.h"
#include "tests/support/test_support.h"

namespace {

using namespace phqemu;

// Both ends of a Unix stream socket pair: the runner's and the far end's.
struct Pair {
  int near = -1, far = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    near = fds[0];
    far = fds[1];
  }
  ~Pair() {
    if (near >= 0) close(near);
    if (far >= 0) close(far);
  }
  void say(const std::string& text) const {
    ASSERT_EQ(write(far, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // What the runner wrote so far.
  std::string heard() const {
    char buffer[4096];
    const ssize_t n = recv(far, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
};

[[noreturn]] void unexpected_end() { throw std::logic_error("channel closed"); }

// --- Descriptor pump --------------------------------------------------------------

TEST(DescriptorPump, EachReadableDescriptorGoesToItsHandlerAndAnEndIsReportedOnce) {
  Pair a, b;
  std::string got_a, got_b;
  int ends = 0;
  DescriptorPump pump;
  pump.add(
      a.near, [&](std::string_view d) { got_a += d; }, [&] { ++ends; });
  pump.add(
      b.near, [&](std::string_view d) { got_b += d; }, [&] { ++ends; });
  EXPECT_FALSE(pump.pump(0));
  a.say("one");
  b.say("two");
  EXPECT_TRUE(pump.pump(100));
  EXPECT_EQ(got_a, "one");
  EXPECT_EQ(got_b, "two");
  close(b.far);
  b.far = -1;
  pump.drain();
  EXPECT_EQ(ends, 1);
  pump.drain();  // the closed one is out of the table
  EXPECT_EQ(ends, 1);
  a.say("three");
  pump.drain();
  EXPECT_EQ(got_a, "onethree");
}

// --- gdb remote protocol ------------------------------------------------------------

TEST(GdbFraming, PacketsCarryTheirPayloadsByteSumInHex) {
  EXPECT_EQ(gdb_frame("g"), "$g#67");
  EXPECT_EQ(gdb_frame("OK"), "$OK#9a");
  EXPECT_EQ(gdb_frame(""), "$#00");
  EXPECT_EQ(gdb_frame("m20000000,4"), "$m20000000,4#4f");
}

TEST(GdbFraming, WholePacketsAreTakenInOrderPastAcknowledgements) {
  std::string in = "+$OK#9a+$T05#b9$O";
  EXPECT_EQ(gdb_take_packet(in), "OK");
  EXPECT_EQ(gdb_take_packet(in), "T05");
  EXPECT_EQ(gdb_take_packet(in), std::nullopt);  // a part packet waits for the rest
  in += "K#9";
  EXPECT_EQ(gdb_take_packet(in), std::nullopt);
  in += "a";
  EXPECT_EQ(gdb_take_packet(in), "OK");
  EXPECT_TRUE(in.empty());
  std::string bad = "$OK#00";
  EXPECT_THROW(gdb_take_packet(bad), std::runtime_error);
}

TEST(GdbClient, RegistersMemoryAndBreakpointsAgainstAFakeStub) {
  Pair stub;
  DescriptorPump pump;
  GdbClient gdb(pump, stub.near, unexpected_end);

  // 'g': r0 = 0x04030201, r1 = 0x20001000, then the rest.
  stub.say("+" + gdb_frame("0102030400100020" + std::string(size_t{14} * 8, '0')));
  EXPECT_EQ(gdb.read_register(1), 0x20001000u);
  EXPECT_EQ(stub.heard(), "$g#67");

  stub.say(gdb_frame("efbeadde"));
  EXPECT_EQ(gdb.read_word(0x4000C018), 0xDEADBEEFu);
  EXPECT_EQ(stub.heard(), gdb_frame("m4000c018,4"));

  stub.say(gdb_frame("OK"));
  gdb.write_word(0x4000C030, 0x301);
  EXPECT_EQ(stub.heard(), gdb_frame("M4000c030,4:01030000"));

  stub.say(gdb_frame("E22"));
  EXPECT_THROW(gdb.set_breakpoint(0x1234), std::runtime_error);
  EXPECT_EQ(stub.heard(), gdb_frame("Z0,1234,2"));

  // A stop reply of a running processor, in two parts.
  EXPECT_FALSE(gdb.has_packet());
  stub.say("$T05thread:01;");
  pump.drain();
  EXPECT_FALSE(gdb.has_packet());
  stub.say("#07");
  pump.drain();
  EXPECT_TRUE(gdb.has_packet());
  EXPECT_EQ(gdb.reply(), "T05thread:01;");
}

// The round trips the client saves: registers read once a stop and written
// back in one 'G' ahead of the next request, writes not waited for (a failed
// one reported at the next answer), several words asked for at once.
TEST(GdbClient, SavesRoundTripsWithoutLosingAFailure) {
  Pair stub;
  DescriptorPump pump;
  GdbClient gdb(pump, stub.near, unexpected_end);
  // r0, r1, r2 to r15, the FPA registers and FPS, xPSR (Thumb bit set).
  const std::string block = "0102030400100020" + std::string(size_t{14} * 8, '0') +
                            std::string(size_t{100} * 2, '0') + "00000001";

  stub.say(gdb_frame(block));
  EXPECT_EQ(gdb.read_register(0), 0x04030201u);
  EXPECT_EQ(gdb.read_core().r[1], 0x20001000u);
  EXPECT_EQ(gdb.read_core().xpsr, 0x01000000u);
  EXPECT_EQ(stub.heard(), "$g#67");

  gdb.write_register(0, 0xAABBCCDD);
  gdb.write_register(15, 0x454);
  EXPECT_EQ(gdb.read_register(15), 0x454u);
  EXPECT_EQ(stub.heard(), "");
  gdb.write_word(0x20000400, 1);
  std::string written = block;
  written.replace(0, 8, "ddccbbaa");
  written.replace(size_t{15} * 8, 8, "54040000");
  EXPECT_EQ(stub.heard(), gdb_frame("G" + written) + gdb_frame("M20000400,4:01000000"));

  // Both writes' replies come before the words asked for next.
  stub.say(gdb_frame("OK") + gdb_frame("OK") + gdb_frame("01000000") + gdb_frame("02000000"));
  EXPECT_EQ(gdb.read_words({0x10, 0x14}), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(stub.heard(), gdb_frame("m10,4") + gdb_frame("m14,4"));

  // A resume forgets the registers: the next read asks again.
  gdb.resume(false);
  EXPECT_EQ(stub.heard(), "$c#63");
  stub.say(gdb_frame("T05thread:01;") + gdb_frame(block));
  pump.drain();
  EXPECT_TRUE(gdb.has_packet());
  EXPECT_EQ(gdb.reply(), "T05thread:01;");
  EXPECT_EQ(gdb.read_register(0), 0x04030201u);
  EXPECT_EQ(stub.heard(), "$g#67");

  gdb.write_word(0x20000400, 2);
  stub.heard();
  stub.say(gdb_frame("E14") + gdb_frame("05000000"));
  EXPECT_THROW(gdb.read_word(0x10), std::runtime_error);
}

// --- QMP ------------------------------------------------------------------------------

TEST(QmpClient, RepliesComeInOrderWithEventsAndTheGreetingApart) {
  Pair qmp;
  DescriptorPump pump;
  QmpClient client(pump, qmp.near, unexpected_end);
  qmp.say(R"({"QMP": {"version": {"qemu": {"major": 7}}, "capabilities": []}})"
          "\n"
          R"({"timestamp": {"seconds": 1}, "event": "RESET", "data": {"guest": false}})"
          "\n"
          R"({"return": {}})"
          "\n"
          R"({"return": {"mode": "none", "icount": 123456789})");
  EXPECT_EQ(client.command(R"({"execute": "system_reset"})"), R"({"return": {}})");
  EXPECT_EQ(qmp.heard(), "{\"execute\": \"system_reset\"}\n");
  client.wait_for_event("RESET");
  qmp.say("}\n");
  EXPECT_EQ(client.icount(), 123456789u);

  qmp.say(R"({"error": {"class": "GenericError", "desc": "no such device"}})"
          "\n");
  try {
    client.command(R"({"execute": "qom-get"})");
    ADD_FAILURE() << "an error reply must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no such device"), std::string::npos) << e.what();
  }
}

TEST(QmpNumber, TheNumberAfterAKey) {
  EXPECT_EQ(qmp_number(R"({"return": 1073893376})", "return"), 1073893376u);
  EXPECT_EQ(qmp_number(R"({"return": {"icount": 42}})", "icount"), 42u);
  EXPECT_EQ(qmp_number(R"({"return": {"icount": 42}})", "count"), std::nullopt);
  EXPECT_EQ(qmp_number(R"({"return": "text"})", "return"), std::nullopt);
}

// --- QEMU's trace -----------------------------------------------------------------------

TEST(QemuTrace, LedEdgesOfItsPinReceivedBytesAndQemusOwnLines) {
  QemuTrace trace;
  trace.watch_led("/machine/unattached/device[7]", 2);
  trace.take("pl061_set_output /machine/unattached/device[7] setting output 2 to 1\npl061_set");
  trace.take("_output /machine/unattached/device[7] setting output 2 to 1\n");  // no change
  trace.take("pl061_set_output /machine/unattached/device[6] setting output 2 to 0\n");
  trace.take("pl061_set_output /machine/unattached/device[7] setting output 3 to 0\n");
  trace.take("pl011_put_fifo new char 0x6b read_count now 1\n");
  trace.take("qemu-system-arm: warning: something\n");
  trace.take("pl061_set_output /machine/unattached/device[7] setting output 2 to 0\n");
  const std::vector<TraceEvent> events = trace.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, TraceEvent::Kind::Led);
  EXPECT_TRUE(events[0].led_on);
  EXPECT_EQ(events[1].kind, TraceEvent::Kind::Received);
  EXPECT_EQ(events[1].byte, 0x6B);
  EXPECT_EQ(events[2].kind, TraceEvent::Kind::Led);
  EXPECT_FALSE(events[2].led_on);
  EXPECT_TRUE(trace.events().empty());
  EXPECT_EQ(trace.messages(), "qemu-system-arm: warning: something\n");
}

// Each instruction the runner does itself, and its neighbours it leaves to
// QEMU: branches both ways (B.W's J bits inverted against S), BX LR to code
// and not to an exception return, PUSH and POP without pc, and nothing
// inside an IT block.
struct StepCase {
  const char* name;
  uint32_t pc;
  uint16_t first, second;
  uint32_t xpsr, lr;
  std::optional<ThumbStep> expected;
};

constexpr uint32_t kSp = 0x20001000;
constexpr uint32_t kThumb = 0x01000000;  // xPSR.T, set in Thumb state
using K = ThumbStep::Kind;

const StepCase kSteps[] = {
    {"b_forward", 0x100, 0xE002, 0, kThumb, 0, ThumbStep{K::Branch, 0x108, kSp, {}}},
    {"b_to_itself", 0x100, 0xE7FE, 0, kThumb, 0, ThumbStep{K::Branch, 0x100, kSp, {}}},
    {"b_w_forward", 0x1000, 0xF000, 0xBFFE, kThumb, 0, ThumbStep{K::Branch, 0x2000, kSp, {}}},
    {"b_w_backward", 0x1000, 0xF7FE, 0xBFFE, kThumb, 0, ThumbStep{K::Branch, 0x0, kSp, {}}},
    {"bl_is_not_b_w", 0x1000, 0xF000, 0xF800, kThumb, 0, std::nullopt},
    {"bx_lr", 0x200, 0x4770, 0, kThumb, 0x1235, ThumbStep{K::Branch, 0x1234, kSp, {}}},
    {"bx_lr_exception_return", 0x200, 0x4770, 0, kThumb, 0xFFFFFFF9, std::nullopt},
    {"push_r4_lr", 0x300, 0xB510, 0, kThumb, 0, ThumbStep{K::Push, 0x302, kSp - 8, {4, 14}}},
    {"push_r0_r7", 0x300, 0xB481, 0, kThumb, 0, ThumbStep{K::Push, 0x302, kSp - 8, {0, 7}}},
    {"pop_r4_r5", 0x300, 0xBC30, 0, kThumb, 0, ThumbStep{K::Pop, 0x302, kSp + 8, {4, 5}}},
    {"pop_with_pc", 0x300, 0xBD10, 0, kThumb, 0, std::nullopt},
    {"movs", 0x300, 0x2001, 0, kThumb, 0, std::nullopt},
    {"b_in_an_it_block", 0x100, 0xE002, 0, kThumb | 0x0C00, 0, std::nullopt},
};

class ThumbSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(ThumbSteps, TheRunnerDoesOnlyItsOwnInstructionsAndEachAsTheProcessorWould) {
  const StepCase& c = GetParam();
  const std::optional<ThumbStep> step = thumb_step(c.pc, c.first, c.second, c.xpsr, c.lr, kSp);
  ASSERT_EQ(step.has_value(), c.expected.has_value());
  if (!step) return;
  EXPECT_EQ(step->kind, c.expected->kind);
  EXPECT_EQ(step->pc, c.expected->pc);
  EXPECT_EQ(step->sp, c.expected->sp);
  EXPECT_EQ(step->registers, c.expected->registers);
}

INSTANTIATE_TEST_SUITE_P(Instructions, ThumbSteps, testing::ValuesIn(kSteps),
                         [](const testing::TestParamInfo<StepCase>& info) {
                           return std::string(info.param.name);
                         });

// --- Starting QEMU ------------------------------------------------------------------------

// A fresh TMPDIR for the process's sockets, so that what it leaves shows.
class QemuStart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path + "tmp";
    std::filesystem::create_directories(dir_);
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override { unsetenv("TMPDIR"); }
  // Starts `program`; returns the error. Its words say which way the start
  // failed, and so that it failed without waiting for a connection's time-out.
  std::string start_failure(const std::string& program) {
    QemuProcess::Options options;
    options.program = program;
    try {
      QemuProcess qemu("image.elf", options);
      ADD_FAILURE() << program << " started";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }
  bool dir_is_empty() const { return std::filesystem::is_empty(dir_); }
  const ScratchDir scratch_;
  std::string dir_;
};

TEST_F(QemuStart, AMissingProgramIsNamedAtOnceAndLeavesNothingBehind) {
  EXPECT_EQ(start_failure("/nonexistent/qemu-system-arm"),
            "cannot run /nonexistent/qemu-system-arm: No such file or directory");
  EXPECT_TRUE(dir_is_empty());
}

TEST_F(QemuStart, AProgramThatEndsAtOnceIsReportedWithWhatItSaid) {
  const std::string fake = scratch_.path + "fake_qemu";
  std::ofstream(fake) << "#!/bin/sh\necho 'qemu-system-arm: -M lm3s6965evb: no such machine' >&2\n"
                         "exit 1\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const std::string what = start_failure(fake);
  EXPECT_NE(what.find(fake + " ended with exit status 1 before it connected"), std::string::npos)
      << what;
  EXPECT_NE(what.find("no such machine"), std::string::npos) << what;
  EXPECT_TRUE(dir_is_empty());
}

}  // namespace
