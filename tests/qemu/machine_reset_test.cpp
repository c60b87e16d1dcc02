// Machine::reset: one QEMU serves session after session. A session after a
// reset puts the same bytes on both links, and the same events at the same
// board times, as the same session in a fresh QEMU, reset after reset. (What
// a reset costs in wall time is bench/'s qemu/machine_reset row.)
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "qemurunner/qemu_machine.h"

namespace {

using phqemu::Link;
using phqemu::Machine;
using phqemu::Stop;

std::string qemu_elf(const std::string& image) {
  return std::string(PHS_QEMU_DIR "/") + image + ".elf";
}

// One step of a session: bytes on a link, then board time or idle.
struct Step {
  Link link;
  const char* bytes;
  double wait_s;  // 0: until idle
};

// What a session left: both links' bytes and its events with their board
// times, in order for each kind (the runner keeps no order between the LED
// and the links).
struct Record {
  std::string operator_bytes, sensor_bytes;
  std::map<std::string, std::string> events;  // "led", "tx operator", ...: what followed, in order
  bool operator==(const Record&) const = default;
};

void PrintTo(const Record& r, std::ostream* out) {
  *out << testing::PrintToString(r.operator_bytes) << " / "
       << testing::PrintToString(r.sensor_bytes) << " /";
  for (const auto& [kind, what] : r.events) *out << " " << kind << ":" << what;
}

Record play(Machine& m, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    m.send(s.link, s.bytes);
    const Stop stop = s.wait_s > 0 ? m.run_until(m.now_ns() + uint64_t(s.wait_s * 1e9), false)
                                   : m.run_until(60'000'000'000, true);
    EXPECT_NE(stop, Stop::Parked) << m.parked_in();
  }
  Record r{m.output(Link::Operator), m.output(Link::Sensor), {}};
  for (const phqemu::Event& e : m.events()) {
    const size_t cut = e.text.starts_with("led") ? 3 : e.text.rfind(' ');
    r.events[e.text.substr(0, cut)] += std::to_string(e.at_us) + e.text.substr(cut) + ";";
  }
  return r;
}

// The converting edition: the prompt's answer and a command, and a reading.
const std::vector<Step> kCommand = {
    {Link::Operator, "", 0}, {Link::Operator, "k", 0}, {Link::Operator, "Q\r", 0}};
const std::vector<Step> kReading = {{Link::Operator, "", 0},     {Link::Operator, "k", 0},
                                    {Link::Operator, "E\r", 0},  {Link::Operator, "8", 5},
                                    {Link::Sensor, "ok\r", 0.1}, {Link::Operator, ".12\r", 0}};

TEST(MachineReset, SessionsAfterResetsMatchSessionsInFreshQemus) {
  Record fresh_command, fresh_reading;
  {
    Machine m(qemu_elf("quellor"), false);
    fresh_command = play(m, kCommand);
  }
  {
    Machine m(qemu_elf("quellor"), false);
    fresh_reading = play(m, kReading);
  }
  ASSERT_NE(fresh_command.operator_bytes.find("Calibrate? "), std::string::npos);
  ASSERT_FALSE(fresh_reading.sensor_bytes.empty());

  Machine m(qemu_elf("quellor"), false);
  EXPECT_EQ(play(m, kReading), fresh_reading);
  m.reset();
  EXPECT_EQ(m.now_ns(), 0u);
  EXPECT_TRUE(m.output(Link::Operator).empty());
  EXPECT_TRUE(m.events().empty());
  EXPECT_EQ(play(m, kCommand), fresh_command);
  m.reset();
  EXPECT_EQ(play(m, kReading), fresh_reading);
}

// Bytes left waiting in a receive FIFO, and a session cut off in a pause,
// leave nothing behind for the next one.
TEST(MachineReset, BytesLeftInAReceiverDoNotReachTheNextSession) {
  Record fresh;
  {
    Machine m(qemu_elf("tarnwick"), false);
    fresh = play(m, {{Link::Operator, "", 0}, {Link::Operator, "k", 0}});
  }
  Machine m(qemu_elf("tarnwick"), false);
  m.send(Link::Operator, "xyz");
  m.send(Link::Sensor, "abc");  // tarnwick never sets up its sensor link: they stay
  m.run_until(2'000'000, false);
  m.reset();
  EXPECT_EQ(play(m, {{Link::Operator, "", 0}, {Link::Operator, "k", 0}}), fresh);
}

// A key at reset meets the UART as reset leaves it, not as the session
// before set it up.
TEST(MachineReset, AKeyAtResetFindsTheUartAsInAFreshQemu) {
  const std::vector<Step> key_at_reset = {{Link::Operator, "k", 0}, {Link::Operator, "Q\r", 0}};
  Record fresh;
  {
    Machine m(qemu_elf("quellor"), false);
    fresh = play(m, key_at_reset);
  }
  Machine m(qemu_elf("quellor"), false);
  play(m, kCommand);
  m.reset();
  EXPECT_EQ(play(m, key_at_reset), fresh);
}

TEST(MachineReset, EveryResetGreetsAndAnswersAgain) {
  Machine m(qemu_elf("tarnwick"), false);
  for (int i = 0; i < 5; ++i) {
    m.reset();
    ASSERT_EQ(m.run_until(Machine::kNever, true), Stop::Idle);
    m.send(Link::Operator, "k");
    m.run_until(m.now_ns() + 10'000'000, false);
    EXPECT_EQ(m.output(Link::Operator).substr(0, 17), std::string("\x1b[2JCalibrate? \0n", 17));
  }
}

}  // namespace
