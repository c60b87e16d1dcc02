// The gdb server on the ARM core: its replies to packets on a halted core,
// from a table, and gdb-multiarch's own session on quellor through
// `target remote | phsim quellor --arm --gdb`.
#include "gdbserver/gdb_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "armcore/flashed_image.h"
#include "gdbserver/rsp_packets.h"
#include "tests/support/test_support.h"

namespace {

using gdbserver::Resume;

struct Case {
  const char* packet;
  std::string reply;
  Resume resume = Resume::kNone;
};

std::string flash_hex(const armcore::ArmCore& core, uint32_t address, size_t size) {
  return rsp::to_hex(std::span<const uint8_t>(&core.flash()[address], size));
}

TEST(GdbServerPackets, RepliesOnAHaltedCore) {
  armcore::FlashedImage image("quellor");
  armcore::ArmCore& core = image.core();
  image.reset();
  core.write_reg(UC_ARM_REG_R10, 0x12345678);
  core.write_reg(UC_ARM_REG_S2, 0x3FC00000);  // d1's low half: 1.5f
  core.write_reg(UC_ARM_REG_S3, 0x11223344);
  core.write_reg(UC_ARM_REG_FPSCR, 0x03000000);
  std::set<uint32_t> breakpoints;
  gdbserver::Watchpoints watchpoints;
  const std::string paint = rsp::word_to_hex(armcore::kPaint);
  const Case cases[] = {
      {"qSupported:multiprocess+;swbreak+;xmlRegisters=arm",
       "PacketSize=20040;qXfer:features:read+;ReverseStep+;ReverseContinue+;vContSupported+"},
      {"?", "S05"},
      {"qAttached", "1"},
      {"qC", "QC1"},
      {"qfThreadInfo", "m1"},
      {"qsThreadInfo", "l"},
      {"Hg0", "OK"},
      {"Hc-1", "OK"},
      {"vCont?", "vCont;c;C;s;S"},
      {"vMustReplyEmpty", ""},
      {"qTStatus", ""},
      {"X20000000,0:", ""},
      // Registers: r10 by number, xpsr at 25, none between pc and xpsr.
      {"pa", "78563412"},
      {"P1=efbeadde", "OK"},
      {"p1", "efbeadde"},
      {"p10", "E01"},
      {"P10=00000000", "E01"},
      {"P2=123", "E01"},
      // The FPU: d0 to d15 from 26 as their singles' pairs, low first; fpscr
      // at 42; msp to control at 43 to 48, nothing after.
      {"p1b", "0000c03f44332211"},
      {"P1a=0100000002000000", "OK"},
      {"p1a", "0100000002000000"},
      {"P1a=01000000", "E01"},
      {"p2a", "00000003"},
      {"p2b", rsp::word_to_hex(core.read_reg(UC_ARM_REG_MSP))},
      {"p30", "00000000"},
      {"p31", "E01"},
      // Memory: flash as the image's bytes, to its end; the ROM; SRAM painted
      // and written; the register windows (no board is made here) and unmapped
      // space not read.
      {"m0,8", flash_hex(core, 0, 8)},
      {"m3fffe,4", flash_hex(core, 0x3FFFE, 2)},
      {"m1000000,4", "00000000"},
      {"m20007ffc,4", paint},
      {"M20000010,4:01020304", "OK"},
      {"m2000000f,6", "c501020304c5"},
      {"M20007ffe,4:01020304", "E01"},
      {"M0,2:0000", "E01"},
      {"M20000000,2:00", "E01"},
      {"m40000000,4", "E01"},
      {"me000ed00,4", "E01"},
      {"m30000000,4", "E01"},
      {"m0,10001", "E01"},
      {"m0", "E01"},
      // Breakpoints at instruction addresses; watchpoints on SRAM alone.
      {"Z0,136c,2", "OK"},
      {"Z1,1370,2", "OK"},
      {"z0,136c,2", "OK"},
      {"Z0,zz,2", "E01"},
      {"Z2,20000000,4", "OK"},
      {"Z3,20007ffc,4", "OK"},
      {"Z4,20000100,1", "OK"},
      {"z3,20007ffc,4", "OK"},
      {"Z2,20007ffe,4", "E01"},
      {"Z2,1ffffffc,4", "E01"},
      {"Z3,20000000,0", "E01"},
      {"Z4,20000000", "E01"},
      // Resuming, detaching, killing.
      {"c", "", Resume::kContinue},
      {"s", "", Resume::kStep},
      {"vCont;c", "", Resume::kContinue},
      {"vCont;s:1;c", "", Resume::kStep},
      {"vCont;C05", "", Resume::kContinue},
      {"c1000", "E01"},
      {"D", "OK", Resume::kDetach},
      {"k", "", Resume::kKill},
      {"bs", "", Resume::kReverseStep},
      {"bc", "", Resume::kReverseContinue},
      {"bx", "E01"},
  };
  for (const Case& c : cases) {
    const gdbserver::Reply reply =
        gdbserver::handle_packet(core, breakpoints, watchpoints, 5, c.packet);
    EXPECT_EQ(reply.payload, c.reply) << c.packet;
    EXPECT_EQ(reply.resume, c.resume) << c.packet;
  }
  EXPECT_EQ(breakpoints, std::set<uint32_t>{0x1370});
  EXPECT_EQ(watchpoints, (gdbserver::Watchpoints{{'2', 0x20000000, 4}, {'4', 0x20000100, 1}}));
}

// The register windows on quellor's board once it waits for a key: reads
// show the registers' words (the UART at 38400 8N1 with its receive sources
// unmasked, both UARTs' interrupts enabled, the FPU on), part of a word as its
// bytes, a span up to the first register the board does not model, an
// error where a read starts at one or at a port whose clock is off. A store
// is the firmware's own: a byte to UARTDR goes out, the LED's data lights
// it, its bit-band alias clears it; the decode's refusals are errors, and the
// run goes on.
TEST(GdbServerPackets, RegisterWindowsReadWithoutSideEffectsAndStoreThroughTheDecode) {
  armcore::FlashedImage image("quellor");
  sim::Session session(image);
  ASSERT_EQ(session.run_until_idle(), sim::Stop::Idle);
  const sim::Board& board = session.board();
  const size_t sent = board.transmitted(sim::Link::Operator).size();
  std::set<uint32_t> breakpoints;
  const struct {
    const char* packet;
    const char* reply;
    bool led = false;  // the LED after it
  } cases[] = {
      {"m4000c024,10", "1a000000030000007000000001030000"},  // IBRD, FBRD, LCRH, CTL
      {"m4000c024,14", "1a000000030000007000000001030000"},  // IFLS after them: not modelled
      {"m4000c038,c", "500000000000000000000000"},           // IM, RIS, MIS
      {"m4000c018,2", "9000"},                               // FR: TXFE and RXFE
      {"m4000c026,4", "00000300"},                           // IBRD's upper half, FBRD's lower
      {"m4000c000,4", "00000000"},                           // UARTDR with its FIFO empty
      {"m4000c004,4", "E01"},                                // UARTRSR: not modelled
      {"m4000c022,4", "E01"},                                // UARTILPR's upper half: not modelled
      {"m40005000,4", "E01"},                                // port B: its clock is off
      {"m40000000,4", "E01"},
      {"me000e100,4", "60000000"},  // ISER0: UART0 and UART1, interrupts 5 and 6
      {"me000ed88,4", "0000f000"},  // CPACR: CP10 and CP11 full access
      {"me000ed00,4", "E01"},       // CPUID: not modelled
      {"M4000c000,1:41", "OK"},
      {"M40025010,4:04000000", "OK", true},
      {"m40025010,4", "04000000", true},
      {"m424a0208,4", "01000000", true},  // PF2's bit in the alias
      {"M424a0208,4:00000000", "OK"},
      {"M4000c038,2:5000", "E01"},  // a halfword to IM
      {"M4000c001,1:41", "E01"},    // a byte to UARTDR's second byte
      {"M4000c000,8:4142434445464748", "E01"},
      {"M400fe060,4:00000000", "E01"},  // RCC: a clock word the board does not model
      {"M40005010,4:04000000", "E01"},
      {"M40000000,4:00000000", "E01"},
      {"M4000c002,4:00000000", "E01"},  // unaligned
  };
  for (const auto& c : cases) {
    const gdbserver::Reply reply = gdbserver::handle_packet(image.core(), breakpoints, 5, c.packet);
    EXPECT_EQ(reply.payload, c.reply) << c.packet;
    EXPECT_EQ(reply.changed, c.packet[0] == 'M' && reply.payload == "OK") << c.packet;
    EXPECT_EQ(board.led(), c.led) << c.packet;
  }
  // Port F's block from its start: the data registers' 0x400 bytes and
  // GPIODIR, up to GPIOIS, which the board does not model.
  const std::string port_f =
      gdbserver::handle_packet(image.core(), breakpoints, 5, "m40025000,1000").payload;
  EXPECT_EQ(port_f.size(), 2u * 0x404);
  EXPECT_EQ(port_f.substr(size_t{2} * 0x400), "04000000");  // PF2 an output
  EXPECT_EQ(session.run_until_idle(), sim::Stop::Idle) << board.unsupported_text();
  EXPECT_EQ(board.unsupported_text(), "");
  EXPECT_EQ(board.parked_in(), "");
  ASSERT_EQ(board.transmitted(sim::Link::Operator).size(), sent + 1);
  EXPECT_EQ(board.transmitted(sim::Link::Operator).back().byte, 'A');
}

// Which accesses a watchpoint halts: its kind against a load or a store, and
// the bytes an access covers against its range at both ends.
TEST(GdbServerPackets, WatchpointsHitAccessesThatOverlapThem) {
  const gdbserver::Watchpoints watchpoints = {
      {'2', 0x20000010, 4}, {'3', 0x20000020, 2}, {'4', 0x20000030, 1}};
  struct Access {
    uint32_t address, size;
    bool write;
    char hit;  // the watchpoint's type, or 0 for none
  };
  const Access accesses[] = {
      {0x20000010, 4, true, '2'},  {0x20000010, 4, false, 0},  {0x2000000c, 4, true, 0},
      {0x2000000d, 4, true, '2'},  {0x20000013, 1, true, '2'}, {0x20000014, 4, true, 0},
      {0x20000020, 2, false, '3'}, {0x20000020, 2, true, 0},   {0x2000001c, 8, false, '3'},
      {0x20000030, 1, false, '4'}, {0x20000030, 1, true, '4'}, {0x20000031, 1, true, 0},
  };
  for (const Access& a : accesses) {
    const gdbserver::Watchpoint* w =
        gdbserver::watchpoint_hit(watchpoints, a.address, a.size, a.write);
    EXPECT_EQ(w == nullptr ? 0 : w->type, a.hit) << std::hex << a.address << " " << a.size;
  }
}

TEST(GdbServerPackets, RegistersAndTargetDescription) {
  armcore::FlashedImage image("quellor");
  armcore::ArmCore& core = image.core();
  image.reset();
  std::set<uint32_t> breakpoints;
  const auto reply = [&](const std::string& packet) {
    return gdbserver::handle_packet(core, breakpoints, 2, packet).payload;
  };
  EXPECT_EQ(reply("?"), "S02");
  // G writes the 17 core registers, the PC keeping the Thumb state, then the
  // 16 d registers, fpscr and the 6 special registers; g gives them back.
  std::string all;
  for (uint32_t i = 0; i < 17; ++i) all += rsp::word_to_hex(i == 15 ? 0x514 : 0x100 + i);
  for (uint32_t i = 0; i < 32; ++i) all += rsp::word_to_hex(0x3F800000 + i);
  all += rsp::word_to_hex(0x00400000);  // fpscr: round towards minus infinity
  const std::string fp = all.substr(size_t{17} * 8);
  all += rsp::word_to_hex(0x10D);  // msp: sp as written above
  for (int i = 0; i < 5; ++i) all += rsp::word_to_hex(0);
  EXPECT_EQ(reply("G" + all), "OK");
  EXPECT_EQ(reply("p0"), rsp::word_to_hex(0x100));
  EXPECT_EQ(reply("pd"), rsp::word_to_hex(0x10D));
  EXPECT_EQ(reply("pf"), rsp::word_to_hex(0x514));
  EXPECT_EQ(core.read_reg(UC_ARM_REG_S31), 0x3F80001Fu);
  EXPECT_EQ(reply("g").size(), all.size());
  EXPECT_EQ(reply("g").substr(0, size_t{16} * 8), all.substr(0, size_t{16} * 8));
  EXPECT_EQ(reply("g").substr(size_t{17} * 8, fp.size()), fp);
  EXPECT_EQ(reply("G" + all.substr(8)), "E01");
  EXPECT_EQ(reply("G" + all.substr(8) + "zzzzzzzz"), "E01");

  // The description in pieces, as gdb asks for it, ending with 'l'.
  std::string xml;
  for (uint32_t offset = 0;; offset += 0x40) {
    char packet[64];
    std::snprintf(packet, sizeof packet, "qXfer:features:read:target.xml:%x,40", offset);
    const std::string part = reply(packet);
    ASSERT_FALSE(part.empty());
    xml += part.substr(1);
    if (part[0] == 'l') break;
    ASSERT_EQ(part[0], 'm');
  }
  EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-profile\">"), std::string::npos);
  for (const char* reg : {"\"r0\"", "\"r12\"", "\"sp\"", "\"lr\"", "\"pc\""})
    EXPECT_NE(xml.find(reg), std::string::npos) << reg;
  EXPECT_NE(xml.find("<reg name=\"xpsr\" bitsize=\"32\" regnum=\"25\"/>"), std::string::npos);
  EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.vfp\">\n<reg name=\"d0\" bitsize=\"64\" "
                     "type=\"ieee_double\" regnum=\"26\"/>"),
            std::string::npos);
  for (const char* reg : {"\"d15\"", "\"fpscr\"", "\"msp\"", "\"psp\"", "\"control\""})
    EXPECT_NE(xml.find(reg), std::string::npos) << reg;
  EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-system\">"), std::string::npos);
  EXPECT_EQ(xml.rfind("</target>\n"), xml.size() - 10);
  EXPECT_EQ(reply("qXfer:features:read:other.xml:0,40"), "E00");
}

// phsim's side of the link with gdb's bytes all sent at once, before it
// runs: a continue, a Ctrl-C, then a register read and a kill, which ends
// the run there. The Ctrl-C
// waits in the link until the core looks for one, 1024 instructions into
// quellor's start-up code, which halts there.
TEST(GdbServerLink, CtrlCHaltsTheRunningCoreAndKillEndsIt) {
  const ScratchDir scratch;
  const std::string& dir = scratch.path;
  std::ofstream(dir + "script.txt") << "wait 1\n";
  std::ofstream(dir + "in.bin") << rsp::encode_packet("c") << rsp::kInterrupt
                                << rsp::encode_packet("pf") << rsp::encode_packet("k");
  const std::string command = std::string(PHSIM) + " quellor --arm --gdb --script " + dir +
                              "script.txt --operator-out " + dir + "op.bin <" + dir + "in.bin >" +
                              dir + "out.bin";
  // NOLINTNEXTLINE(cert-env33-c): phsim by the path CMake gave, on the test's own files
  const int status = std::system(command.c_str());
  // Killed: SIGKILL's status, the run's outputs written as far as it went.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL) << status;
  EXPECT_EQ(std::filesystem::exists(dir + "op.bin"), true);
  const std::string out = slurp(dir + "out.bin");
  // No stop reply before gdb resumed the run; the interrupt's SIGINT after.
  ASSERT_TRUE(out.starts_with("+" + rsp::encode_packet("S02") + "+$")) << out;
  const size_t reply = out.find("+$", 2) + 2;
  const auto pc = rsp::run_length_decode(out.substr(reply, out.find('#', reply) - reply));
  const auto value = rsp::word_from_hex(pc.value_or(""));
  ASSERT_TRUE(value) << out;
  EXPECT_LT(*value, armcore::kFlashBytes);
  EXPECT_NE(*value, 0x514u);               // no longer the reset vector's entry
  EXPECT_TRUE(out.ends_with("+")) << out;  // the kill acknowledged, no exit reply
}

// qRcmd's hex command reaches the monitor decoded, its text for gdb's
// console; a payload that is not hex is an error.
TEST(GdbServerPackets, MonitorCommands) {
  const gdbserver::Monitor monitor = [](std::string_view command) -> gdbserver::MonitorAnswer {
    if (command == "send") return {"sent\n", true};
    return {command == "time" ? "board time 0.000000 s (0 cycles)\n" : "unknown\n"};
  };
  const struct {
    const char* packet;
    const char* reply;
    std::string console;
    bool changed = false;  // a replay makes it again
  } cases[] = {
      {"qRcmd,74696d65", "OK", "board time 0.000000 s (0 cycles)\n"},  // "time"
      {"qRcmd,7a6170", "OK", "unknown\n"},                             // "zap"
      {"qRcmd,73656e64", "OK", "sent\n", true},                        // "send"
      {"qRcmd,7", "E01", ""},                                          // not hex
  };
  for (const auto& c : cases) {
    const gdbserver::Reply reply = gdbserver::monitor_reply(monitor, c.packet);
    EXPECT_EQ(reply.payload, c.reply) << c.packet;
    EXPECT_EQ(reply.console, c.console) << c.packet;
    EXPECT_EQ(reply.resume, Resume::kNone) << c.packet;
    EXPECT_EQ(reply.changed, c.changed) << c.packet;
  }
}

// gdb-multiarch's batch session on quellor, its output with its errors.
class GdbSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // NOLINTNEXTLINE(cert-env33-c): a probe for the tool, no input of the test's
    if (std::system("command -v gdb-multiarch >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "gdb-multiarch is not installed";
  }

  // Runs gdb's `commands` after connecting to phsim on quellor, which gets
  // a key press on its operator link (or the steps of `script`), phsim
  // taking `options` too.
  std::string session(const std::string& commands,
                      const std::string& script = "wait 0.01\nsend \"?\"\nidle\n",
                      const std::string& options = "") {
    const std::string& dir = scratch_.path;
    std::ofstream(dir + "script.txt") << script;
    std::ofstream(dir + "commands.gdb")
        << "set pagination off\nset confirm off\nfile "
        << armcore::FlashedImage::file("quellor", ".elf") << "\ntarget remote | " << PHSIM
        << " quellor --arm --gdb --script " << dir << "script.txt --operator-out " << dir
        << "op.bin " << options << "\n"
        << commands;
    const std::string command =
        "timeout 120 gdb-multiarch -nx -batch -x " + dir + "commands.gdb >" + dir + "gdb.txt 2>&1";
    // NOLINTNEXTLINE(cert-env33-c): gdb on the test's own files
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << slurp(dir + "gdb.txt");
    return slurp(dir + "gdb.txt");
  }

  std::string operator_bytes() const { return slurp(scratch_.path + "op.bin"); }
  std::string file(const std::string& name) const { return slurp(scratch_.path + name); }
  const std::string& dir() const { return scratch_.path; }

  ScratchDir scratch_;
};

// The value gdb's `info registers` prints for `name`, or "" when it does not.
std::string register_line(const std::string& text, const std::string& name) {
  std::smatch m;
  const std::regex line("(^|\n)" + name + " +(0x[0-9a-f]+) +([^\n]*)");
  return std::regex_search(text, m, line) ? m[2].str() + " " + m[3].str() : "";
}

TEST_F(GdbSession, BreaksInTheHandlerStepsAndRunsToTheEnd) {
  const std::string out = session(
      "info registers pc\n"
      "break UARTIntHandler\n"
      "continue\n"
      "info registers\n"
      "x/8wx $sp\n"
      "stepi\n"
      "info registers pc\n"
      "delete\n"
      "continue\n");
  // Halted at the reset vector's entry before its first instruction.
  EXPECT_NE(register_line(out, "pc").find("<ResetISR()>"), std::string::npos) << out;
  EXPECT_NE(out.find("Breakpoint 1, UARTIntHandler ()"), std::string::npos) << out;
  const size_t stop = out.find("Breakpoint 1, UARTIntHandler ()");
  const std::string at_break = stop == std::string::npos ? "" : out.substr(stop);
  EXPECT_NE(register_line(at_break, "pc").find("<UARTIntHandler()>"), std::string::npos) << out;
  for (const char* reg : {"r0", "r7", "r12", "sp", "lr", "xpsr"})
    EXPECT_NE(register_line(at_break, reg), "") << reg << "\n" << out;
  // An exception return value in lr, to thread mode on the main stack; the
  // exception's number in IPSR: UART0's interrupt 5, exception 21 (TM4C123
  // datasheet, interrupt table).
  EXPECT_EQ(register_line(at_break, "lr").substr(0, 10), "0xfffffff9") << out;
  const std::string xpsr_now = register_line(at_break, "xpsr");
  EXPECT_EQ(xpsr_now.empty() ? 0 : std::stoul(xpsr_now.substr(0, 10), nullptr, 16) & 0x1FF, 21u)
      << out;

  // The frame stacked at entry: its return address in flash, halfword
  // aligned, its xPSR with the Thumb bit.
  const std::string sp = register_line(at_break, "sp").substr(0, 10);
  std::smatch frame;
  const std::regex words(sp +
                         ":(\\s+0x[0-9a-f]{8}){4}\n0x[0-9a-f]+:\\s+0x[0-9a-f]{8}\\s+"
                         "0x[0-9a-f]{8}\\s+(0x[0-9a-f]{8})\\s+(0x[0-9a-f]{8})");
  ASSERT_TRUE(std::regex_search(at_break, frame, words)) << out;
  const unsigned long ret = std::stoul(frame[2].str(), nullptr, 16);
  const unsigned long xpsr = std::stoul(frame[3].str(), nullptr, 16);
  EXPECT_LT(ret, armcore::kFlashBytes);
  EXPECT_EQ(ret & 1, 0u);
  EXPECT_NE(xpsr & 0x01000000, 0u);

  // One instruction on: the pc line after the frame's words.
  EXPECT_NE(
      register_line(at_break.substr(at_break.find(sp + ":")), "pc").find("<UARTIntHandler()+2>"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos) << out;
  EXPECT_NE(operator_bytes().find("Calibrate?"), std::string::npos);
}

// Halted in the handler for the script's key, gdb reads UARTDR twice and
// sees the key both times: its reads take nothing, and the handler still
// takes it, the firmware's answer on the operator link byte for byte that of
// a session where gdb did not look. Words stored to PF2's data turn the LED
// off and on again (the handler came within the greeting's flash, the LED
// on), in the board's log at the halt's board time.
TEST_F(GdbSession, ReadingUartdrTakesNothingAndStoresToTheLedShowInTheLog) {
  session(
      "break UARTIntHandler\n"
      "continue\n"
      "delete\n"
      "continue\n");
  const std::string unwatched = operator_bytes();
  const std::string out = session(
      "break UARTIntHandler\n"
      "continue\n"
      "x/wx 0x4000C000\n"
      "x/wx 0x4000C000\n"
      "monitor log 1\n"
      "set {int}0x40025010 = 0\n"
      "set {int}0x40025010 = 4\n"
      "monitor log 2\n"
      "monitor time\n"
      "delete\n"
      "continue\n");
  const std::string dr = "0x4000c000:\t0x0000003f\n";
  const size_t first = out.find(dr);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(dr, first + dr.size()), first + dr.size()) << out;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(out, m,
                        std::regex("\n([0-9]+) rx operator 3F\n([0-9]+) led off\n([0-9]+) led on\n"
                                   "board time ([0-9.]+) s")))
      << out;
  EXPECT_LE(std::stoull(m[1].str()), std::stoull(m[2].str())) << out;
  EXPECT_EQ(m[2].str(), m[3].str()) << out;
  EXPECT_LE(std::stod(m[3].str()), std::stod(m[4].str()) * 1e6) << out;
  EXPECT_NE(unwatched.find("Calibrate?"), std::string::npos) << unwatched;
  EXPECT_EQ(operator_bytes(), unwatched);
  EXPECT_NE(out.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos) << out;
}

// A pc written at a halt is where the core goes on: past the handler's push,
// so that its pop takes the frame's words for its registers and its return
// branches to an address without the Thumb bit. The fault halts there with
// SIGILL, its cause on the console with the function and line; one step back
// is the handler's return that made it; going on parks the processor in
// FaultISR (exit 3).
TEST_F(GdbSession, APcWrittenTakesEffectAtOnceAndItsFaultHalts) {
  const std::string out = session(
      "break UARTIntHandler\n"
      "continue\n"
      "set $pc = $pc + 2\n"
      "stepi\n"
      "info registers\n"
      "delete\n"
      "continue\n"
      "reverse-stepi\n"
      "continue\n"
      "continue\n");
  const size_t stop = out.find("Breakpoint 1, UARTIntHandler ()");
  ASSERT_NE(stop, std::string::npos) << out;
  const std::string after = out.substr(stop);
  EXPECT_NE(register_line(after, "pc").find("<UARTIntHandler()+4>"), std::string::npos) << out;
  const std::regex fault(
      "fault: invalid state \\(INVSTATE\\): execution without the Thumb bit at pc 0x[0-9A-F]+ in "
      "[^\n]+, [a-z_]+\\.cpp:[0-9]+; frame r0=[^\n]+\n\nProgram received signal SIGILL");
  EXPECT_TRUE(std::regex_search(out, fault)) << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex("in UARTIntHandler \\(\\) at [^\n]*/app/dispatcher\\.cpp:72")))
      << out;
  EXPECT_NE(out.find("[Inferior 1 (Remote target) exited with code 03]"), std::string::npos) << out;
}

// `watch ready` halts where quellor's UART_write stores 2, gdb stepping the
// store itself and printing the old value and the new; the singles written
// survive a step, and fpscr reads. (The script's end comes in the second
// that UART_write then waits.)
TEST_F(GdbSession, WatchpointStopsAfterTheStoreAndFpRegistersRead) {
  const std::string out = session(
      "break main\n"
      "continue\n"
      "watch ready\n"
      "continue\n"
      "info registers pc\n"
      "set $s0 = 1.5\n"
      "set $s3 = -2\n"
      "stepi\n"
      "p $s0\n"
      "p $s3\n"
      "p/x $d1\n"
      "info registers fpscr\n"
      "delete\n"
      "continue\n");
  const size_t first = out.find("Hardware watchpoint 2: ready\n\nOld value = 0\nNew value = 2\n");
  ASSERT_NE(first, std::string::npos) << out;
  const std::string after = out.substr(first);
  // Stopped on the instruction after the store, the line after transmit.cpp's.
  EXPECT_NE(after.find("transmit.cpp:51"), std::string::npos) << out;
  EXPECT_NE(register_line(after, "pc").find("<UART_write(unsigned long)+"), std::string::npos)
      << out;
  EXPECT_NE(out.find("= 1.5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("= -2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("= 0xc000000000000000\n"), std::string::npos) << out;
  EXPECT_NE(register_line(out, "fpscr"), "") << out;
  EXPECT_NE(out.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos) << out;
}

// Board time at the handler for the script's key and later at the handler
// for a key sent while halted there, the log's last events showing it came.
TEST_F(GdbSession, MonitorTimeSendAndLog) {
  const std::string out = session(
      "monitor time\n"
      "break UARTIntHandler\n"
      "continue\n"
      "monitor time\n"
      "monitor send \"k\"\n"
      "continue\n"
      "monitor time\n"
      "monitor log 3\n"
      "monitor zap\n"
      "monitor help\n"
      "delete\n"
      "continue\n");
  EXPECT_NE(out.find("the board is still being made"), std::string::npos) << out;
  const std::regex time("board time ([0-9.]+) s \\(([0-9]+) cycles\\)");
  std::vector<double> seconds;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), time); it != std::sregex_iterator();
       ++it)
    seconds.push_back(std::stod((*it)[1].str()));
  ASSERT_EQ(seconds.size(), 2u) << out;
  EXPECT_LT(seconds[0], seconds[1]) << out;
  EXPECT_NE(out.find("rx operator 6B"), std::string::npos) << out;
  EXPECT_NE(out.find("unknown monitor command 'zap'"), std::string::npos) << out;
  EXPECT_NE(out.find("monitor log [N]"), std::string::npos) << out;
  EXPECT_NE(out.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos) << out;
}

// The text between gdb's echo of "==NAME==" and the next "==".
std::string marked(const std::string& out, const std::string& name) {
  const size_t from = out.find("==" + name + "==");
  if (from == std::string::npos) return {};
  const size_t start = from + name.size() + 4;
  return out.substr(start, out.find("==", start) - start);
}

// Going back replays from reset with what gdb changed on the way. A key
// sent from the monitor at the first handler's entry brings the second
// handler; 30 instructions into it, back 60 (to before its entry) and
// forward 60 again give every register, all of SRAM and the board's log as
// they were; back twice with reverse-continue and forward again, the key is
// sent again at its place and the second handler comes again.
TEST_F(GdbSession, GoingBackAndForwardAgainGivesTheSameState) {
  const auto state = [this](const char* name) {
    return std::string("echo ==") + name + "==\\n\ninfo all-registers\nmonitor log 1000\n" +
           "echo ==\\n\ndump binary memory " + dir() + name + ".bin 0x20000000 0x20008000\n";
  };
  const std::string out = session(
      "break UARTIntHandler\n"
      "continue\n"
      "monitor send \"k\"\n"
      "continue\n"
      "delete\n"
      "stepi 30\n" +
      state("A") +
      "reverse-stepi 60\n"
      "echo ==back==\\n\n"
      "info registers pc\n"
      "stepi 60\n" +
      state("B") +
      "break UARTIntHandler\n"
      "reverse-continue\n"
      "reverse-continue\n"
      "monitor log 1\n"
      "continue\n"
      "echo ==again==\\n\n"
      "monitor log 1\n"
      "delete\n"
      "continue\n");
  const std::string a = marked(out, "A"), b = marked(out, "B");
  EXPECT_NE(register_line(a, "pc"), "") << out;
  EXPECT_NE(a.find("\ns31 "), std::string::npos) << out;
  EXPECT_NE(a.find("rx operator 6B"), std::string::npos) << out;
  EXPECT_EQ(a, b) << out;
  EXPECT_EQ(file("A.bin").size(), armcore::kSramBytes);
  EXPECT_TRUE(file("A.bin") == file("B.bin"));
  // 60 back is before the second handler's entry: in the code it interrupted.
  EXPECT_EQ(register_line(marked(out, "back"), "pc").find("<UARTIntHandler()"), std::string::npos)
      << out;
  // Back at the first handler the key has not come; forward, it comes again.
  EXPECT_NE(out.find("rx operator 3F\n"), std::string::npos) << out;
  EXPECT_NE(marked(out, "again").find("rx operator 6B"), std::string::npos) << out;
  EXPECT_NE(out.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos) << out;
}

// `watch ready` through the prompt's answer: its three writes forward, then
// back with reverse-continue to each earlier one, halted at the store with
// gdb's old and new values the other way round, and forward again.
TEST_F(GdbSession, ReverseContinueGoesBackToTheEarlierWrites) {
  const std::string out = session(
      "break main\n"
      "continue\n"
      "watch ready\n"
      "continue\n"
      "continue\n"
      "continue\n"
      "reverse-continue\n"
      "info registers pc\n"
      "reverse-continue\n"
      "info registers pc\n"
      "continue\n"
      "delete\n"
      "continue\n",
      "idle\nsend \"k\"\nidle\n");
  const auto at = [&out](size_t from, const std::string& text) {
    const size_t found = out.find(text, from);
    EXPECT_NE(found, std::string::npos) << text << "\n" << out;
    return found == std::string::npos ? out.size() : found + text.size();
  };
  size_t n = at(0, "Old value = 0\nNew value = 2\n");
  n = at(n, "Old value = 2\nNew value = 1\n");
  n = at(n, "Old value = 1\nNew value = 2\n");
  // Back: at `ready = 2`'s store, then at `ready = 1`'s.
  n = at(n, "Old value = 2\nNew value = 1\n");
  n = at(n, "dispatcher.cpp:27\n27\t    ready = phase::kInput;\n");
  const std::string store = register_line(out.substr(n), "pc");
  n = at(n, "Old value = 1\nNew value = 2\n");
  n = at(n, "main.cpp:54\n54\t  ready = phase::kAnswerPrompt;\n");
  n = at(n, "Old value = 2\nNew value = 1\n");
  at(n, "[Inferior 1 (Remote target) exited normally]");
  // The store's own address: a Thumb STR (2 bytes) before the line's next.
  EXPECT_NE(store.find("<(anonymous namespace)::answer_prompt()+"), std::string::npos) << out;
}

// gdb's reverse stepping by source lines, made of the server's steps and
// continues back: through the greeting's send_paced forward line by line,
// then back over the same lines, into the line before, and out to its
// caller.
TEST_F(GdbSession, ReverseNextStepAndFinishRetraceTheSource) {
  const std::string out = session(
      "break send_paced\n"
      "continue\n"
      "delete\n"
      "next\n"
      "next\n"
      "next\n"
      "next\n"
      "echo ==back==\\n\n"
      "reverse-next\n"
      "reverse-next\n"
      "reverse-next\n"
      "reverse-step\n"
      "reverse-finish\n"
      "echo ==\\n\n"
      "continue\n",
      "wait 0.1\n");
  std::vector<int> lines;
  const std::string back = marked(out, "back");
  const std::regex line("(^|\n)(0x[0-9a-f]+\t)?([0-9]+)\t");
  for (auto it = std::sregex_iterator(back.begin(), back.end(), line); it != std::sregex_iterator();
       ++it)
    lines.push_back(std::stoi((*it)[3].str()));
  EXPECT_NE(out.find("19\t    flash_activity_led();\n==back=="), std::string::npos) << out;
  EXPECT_EQ(lines, (std::vector<int>{18, 17, 16, 15, 44})) << out;
  EXPECT_NE(back.find("in UART_write ("), std::string::npos) << out;
  EXPECT_NE(out.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos) << out;
}

// The cycles in board time: one step over the LED's 1 ms SysCtlDelay takes
// its 5333 counts of 3 cycles (the last pass runs as instructions); a halt
// asked at a board time comes at the first instruction at or after it, the
// one before it being earlier; the monitor's reset goes back to the reset
// vector.
TEST_F(GdbSession, BoardTimeAcrossADelayAStopAtAndAReset) {
  const std::string out = session(
      "break flash_activity_led\n"
      "continue\n"
      "break SysCtlDelay\n"
      "continue\n"
      "monitor time\n"
      "stepi\n"
      "monitor time\n"
      "delete\n"
      "continue\n"
      "monitor time\n"
      "reverse-stepi\n"
      "monitor time\n"
      "monitor reset\n"
      "maintenance flush register-cache\n"
      "info registers pc\n"
      "continue\n",
      "wait 2\n", "--stop-at 1.02");
  const std::regex time("board time [0-9.]+ s \\(([0-9]+) cycles\\)");
  std::vector<uint64_t> cycles;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), time); it != std::sregex_iterator();
       ++it)
    cycles.push_back(std::stoull((*it)[1].str()));
  ASSERT_EQ(cycles.size(), 4u) << out;
  EXPECT_GE(cycles[1] - cycles[0], 3u * (5333 - 1)) << out;
  EXPECT_LE(cycles[1] - cycles[0], 3u * 5333 + 20) << out;
  EXPECT_GE(cycles[2], sim::seconds(1.02)) << out;
  EXPECT_LT(cycles[3], sim::seconds(1.02)) << out;
  EXPECT_NE(out.find("back at reset"), std::string::npos) << out;
  EXPECT_NE(register_line(out.substr(out.find("back at reset")), "pc").find("<ResetISR()>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos) << out;
}

// Live, the operator link on a pseudo-terminal: a key typed there brings
// the handler; going back one instruction replays the session from reset
// with the key at its board time, and one step forward is the handler's
// entry again, registers and board time as they were.
TEST_F(GdbSession, LiveKeysAreReplayedGoingBack) {
  const std::string& d = dir();
  const std::string state = "info registers\nmonitor time\n";
  std::ofstream(d + "live.gdb") << "set pagination off\nset confirm off\nfile "
                                << armcore::FlashedImage::file("quellor", ".elf")
                                << "\ntarget remote | " << PHSIM
                                << " quellor --arm --gdb --interactive --pty\n"
                                   "break UARTIntHandler\ncontinue\necho ==A==\\n\n"
                                << state << "echo ==\\n\nreverse-stepi\nstepi\necho ==B==\\n\n"
                                << state << "echo ==\\n\nkill\n";
  // gdb in the background; the key goes in once the greeting is out.
  const std::string command = "(timeout 60 gdb-multiarch -nx -batch -x " + d + "live.gdb >" + d +
                              "gdb.txt 2>&1; touch " + d + "done) &";
  // NOLINTNEXTLINE(cert-env33-c): gdb on the test's own files
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::smatch path;
  const std::regex pty("/dev/pts/[0-9]+");
  std::string out;
  for (int i = 0; i < 200 && !std::regex_search(out = file("gdb.txt"), path, pty); ++i)
    usleep(50'000);
  ASSERT_FALSE(path.empty()) << out;
  const int terminal = open(path.str().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0) << path.str();
  usleep(1'500'000);
  EXPECT_EQ(write(terminal, "k", 1), 1);
  for (int i = 0; i < 600 && !std::filesystem::exists(d + "done"); ++i) usleep(100'000);
  close(terminal);
  out = file("gdb.txt");
  const std::string a = marked(out, "A"), b = marked(out, "B");
  EXPECT_NE(register_line(a, "pc").find("<UARTIntHandler()>"), std::string::npos) << out;
  EXPECT_NE(a.find("board time 1."), std::string::npos) << out;
  EXPECT_EQ(a, b) << out;
}

// The README's debugging transcript, run: its commands are its "(gdb) "
// lines, and what gdb prints from the connection on, the source tree's path
// taken off, is the transcript.
TEST_F(GdbSession, ReadmeTranscript) {
  const std::string readme = slurp(PHS_SOURCE_DIR "/README.md");
  const std::string shell = "$ ./phstation debug quellor --script examples/first-reading.txt\n";
  const size_t from = readme.find(shell);
  ASSERT_NE(from, std::string::npos);
  const size_t begin = from + shell.size();
  const std::string expected = readme.substr(begin, readme.find("```", begin) - begin);
  std::vector<std::string> commands;
  std::istringstream lines(expected);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("(gdb) ")) commands.push_back(line.substr(6));
  std::string batch = "set trace-commands on\n";
  for (const std::string& c : commands) batch += c + "\n";
  const std::string out = session(batch, slurp(PHS_SOURCE_DIR "/examples/first-reading.txt"));

  // gdb traces each command as "+COMMAND", and the commands it runs for
  // one (a reverse continue's step over) as well.
  std::string transcript;
  std::istringstream printed(out.substr(std::min(out.find("ResetISR ()"), out.size())));
  size_t next = 0;
  for (std::string line; std::getline(printed, line);) {
    if (line.starts_with("+")) {
      if (next < commands.size() && line.substr(1) == commands[next])
        transcript += "(gdb) " + commands[next++] + "\n";
      continue;
    }
    for (size_t at; (at = line.find(PHS_SOURCE_DIR "/")) != std::string::npos;)
      line.erase(at, std::string_view(PHS_SOURCE_DIR "/").size());
    transcript += line + "\n";
  }
  EXPECT_EQ(transcript, expected);
}

TEST_F(GdbSession, DetachRunsOnToTheEnd) {
  const std::string out = session(
      "break UARTIntHandler\n"
      "continue\n"
      "detach\n");
  EXPECT_NE(out.find("Breakpoint 1, UARTIntHandler ()"), std::string::npos) << out;
  EXPECT_NE(out.find("[Inferior 1 (Remote target) detached]"), std::string::npos) << out;
}

}  // namespace
