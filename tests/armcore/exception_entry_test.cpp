// The ARM core's exception entry and return, checked against an emulator
// written by other hands: the probe's exception check (probe.s, assembled as
// arm_probe_exceptions), which needs no ROM and no peripheral, runs on the
// ARM core and in qemu-system-arm (its lm3s6965evb machine with a
// Cortex-M4F: another board, the same processor). Both must leave the same
// words in the stack and in the probe's record: the basic and the
// floating-point frame, aligned and with the alignment word, lazily stacked
// floating-point registers, a tail-chained and a nested exception, the hard
// fault's frame, and every register after each handler. QEMU's side is the
// semihosting output of the probe's _exit; the test is skipped without
// qemu-system-arm on the PATH. Without QEMU, the ARM core's run of the check
// takes its exceptions in the architecture's order, each entered with the
// EXC_RETURN and IPSR the ARMv7-M architecture manual gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "armcore/flashed_image.h"
#include "imagetools/elf_image.h"
#include "simboard/session.h"
#include "tests/support/test_support.h"

namespace {

constexpr const char* kProbe = "arm_probe_exceptions";
constexpr uint32_t kFrameWords = 32, kSnapshotWords = 51;
constexpr uint32_t kFrameTag = 0x4600, kSnapshotTag = 0x5200;

std::vector<uint32_t> words_of(const std::string& bytes) {
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// What the check left: the stack's words and the record's.
struct Left {
  std::vector<uint32_t> stack, record;
};

class ExceptionCheck : public ::testing::Test {
 protected:
  ExceptionCheck() : elf_(std::string(PHS_PROBE_DIR "/") + kProbe + ".elf") {}

  uint32_t address(const char* name) const {
    const elf::Symbol* s = elf_.symbol(name);
    if (s == nullptr) throw std::runtime_error(std::string("the probe has no ") + name);
    return s->value;
  }
  uint32_t stack_bytes() const { return address("__stack_end") - address("__stack_start"); }
  uint32_t record_bytes() const { return address("record_end") - address("record"); }

  // The ARM core's run, to where it stops: the probe's _exit.
  Left on_the_arm_core() {
    setenv("PHS_CHIP_DIR", PHS_PROBE_DIR, 1);
    armcore::FlashedImage probe(kProbe);
    unsetenv("PHS_CHIP_DIR");
    sim::Session s(probe);
    EXPECT_EQ(s.run_until_idle(sim::seconds(1)), sim::Stop::Parked);
    EXPECT_EQ(s.board().parked_in(), "exit")
        << s.board().parked_report() << s.board().unsupported_text();
    const auto sram = [&](uint32_t at, uint32_t bytes) {
      return words_of(std::string(
          reinterpret_cast<const char*>(probe.core().sram()) + (at - armcore::kSramBase), bytes));
    };
    return {sram(address("__stack_start"), stack_bytes()), sram(address("record"), record_bytes())};
  }

  elf::Image elf_;
};

// --- The ARM core alone ---------------------------------------------------------------------

// A frame_entry: which step's handler, and what it found at its entry.
struct Entry {
  uint32_t tag;
  uint32_t exc_return;
  uint32_t ipsr;
};

// Every entry of the record in order. From thread mode with no floating-point
// state EXC_RETURN is 0xFFFFFFF9, with it 0xFFFFFFE9; from handler mode
// 0xFFFFFFF1 and 0xFFFFFFE1. PendSV, tail-chained, keeps the frame and so
// the EXC_RETURN of the supervisor call it follows (ARMv7-M, EXC_RETURN and
// tail-chaining).
const Entry kEntries[] = {
    {0x4601, 0xFFFFFFF9, 11}, {0x5201, 0, 0},           {0x4602, 0xFFFFFFF9, 11},
    {0x5202, 0, 0},           {0x4603, 0xFFFFFFE9, 11}, {0x4683, 0xFFFFFFE9, 11},
    {0x5203, 0, 0},           {0x4604, 0xFFFFFFE9, 11}, {0x4684, 0xFFFFFFE9, 11},
    {0x5204, 0, 0},           {0x4605, 0xFFFFFFE9, 11}, {0x4625, 0xFFFFFFE9, 14},
    {0x46A5, 0xFFFFFFE9, 14}, {0x5205, 0, 0},           {0x4606, 0xFFFFFFE9, 11},
    {0x4626, 0xFFFFFFE9, 14}, {0x46A6, 0xFFFFFFE9, 14}, {0x4646, 0xFFFFFFE1, 11},
    {0x46C6, 0xFFFFFFE1, 11}, {0x5226, 0, 0},           {0x5206, 0, 0},
    {0x4607, 0xFFFFFFE9, 11}, {0x4647, 0xFFFFFFF1, 3},
};

TEST_F(ExceptionCheck, ArmCoreTakesEachExceptionInTheArchitecturesOrder) {
  const Left arm = on_the_arm_core();
  size_t at = 0;
  for (const Entry& e : kEntries) {
    ASSERT_LT(at, arm.record.size());
    ASSERT_EQ(arm.record[at], e.tag) << "record word " << at;
    if ((e.tag >> 8) == (kFrameTag >> 8)) {
      EXPECT_EQ(arm.record[at + 1], e.exc_return) << std::hex << e.tag;
      EXPECT_EQ(arm.record[at + 2], e.ipsr) << std::hex << e.tag;
      at += kFrameWords;
    } else {
      at += kSnapshotWords;
    }
  }
  EXPECT_EQ(at, arm.record.size()) << "the record is full";
}

// --- Against QEMU -----------------------------------------------------------------------

bool on_the_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    dir += '/';
    dir += program;
    if (access(dir.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Where word `index` of the record is: the entry's tag and the slot's name.
std::string record_place(const std::vector<uint32_t>& record, size_t index) {
  static const char* const kFrame[] = {"r0",  "r1", "r2", "r3", "r12", "lr", "return address",
                                       "xPSR"};
  static const char* const kSnapshot[] = {"lr", "sp", "APSR", "CONTROL", "FPSCR"};
  for (size_t at = 0; at < record.size();) {
    const uint32_t tag = record[at];
    const bool frame = (tag >> 8) == (kFrameTag >> 8);
    if (!frame && (tag >> 8) != (kSnapshotTag >> 8)) break;
    const size_t size = frame ? kFrameWords : kSnapshotWords;
    if (index >= at + size) {
      at += size;
      continue;
    }
    const size_t slot = index - at;
    std::string name;
    if (slot == 0) {
      name = "the tag";
    } else if (frame && slot < 4) {
      name = slot == 1 ? "EXC_RETURN" : slot == 2 ? "IPSR" : "SP";
    } else if (frame) {
      // EXC_RETURN bit 4 clear: the 26-word frame, S0-S15 and FPSCR after the eight.
      const size_t word = slot - 4;
      const bool fp = (record[at + 1] & 0x10) == 0;
      name = "SP+" + std::to_string(4 * word);
      if (word < 8) name += std::string(" (") + kFrame[word] + ")";
      if (fp && word >= 8 && word < 24) name += " (s" + std::to_string(word - 8) + ")";
      if (fp && word == 24) name += " (FPSCR)";
    } else if (slot < 14) {
      name = "r" + std::to_string(slot - 1);
    } else if (slot < 19) {
      name = kSnapshot[slot - 14];
    } else {
      name = "s" + std::to_string(slot - 19);
    }
    char place[32];
    std::snprintf(place, sizeof place, "%s 0x%04X, ", frame ? "frame" : "snapshot", tag);
    return place + name;
  }
  return "past the entries";
}

// A line for each word where the two runs differ, the first `most` of them,
// each named by `place`; "" when they agree.
std::string differences(const std::vector<uint32_t>& arm, const std::vector<uint32_t>& qemu,
                        const std::function<std::string(size_t)>& place) {
  if (arm.size() != qemu.size()) return "sizes differ";
  std::string text;
  for (size_t i = 0, shown = 0; i < arm.size() && shown < 30; ++i) {
    if (arm[i] == qemu[i]) continue;
    char values[64];
    std::snprintf(values, sizeof values, ": ARM core 0x%08X, QEMU 0x%08X\n", arm[i], qemu[i]);
    text += place(i) + values;
    ++shown;
  }
  return text;
}

TEST_F(ExceptionCheck, QemuLeavesTheArmCoresWords) {
  if (!on_the_path("qemu-system-arm")) GTEST_SKIP() << "no qemu-system-arm on the PATH";
  const ScratchDir dir;
  // The probe's semihosting writes go to QEMU's standard output; `timeout`
  // ends a run that never reaches _exit.
  const int status = run_program(
      {"timeout", "60", "qemu-system-arm", "-M", "lm3s6965evb", "-cpu", "cortex-m4", "-kernel",
       std::string(PHS_PROBE_DIR "/") + kProbe + ".elf", "-display", "none", "-monitor", "none",
       "-serial", "null", "-nic", "none", "-semihosting-config", "enable=on,target=native"},
      STDOUT_FILENO, dir.path + "out");
  ASSERT_EQ(status, 0) << "qemu-system-arm did not reach the probe's _exit";
  const std::vector<uint32_t> out = words_of(slurp(dir.path + "out"));
  const size_t stack_words = stack_bytes() / 4;
  ASSERT_EQ(out.size(), stack_words + record_bytes() / 4) << "QEMU's output";
  const Left qemu{{out.begin(), out.begin() + static_cast<std::ptrdiff_t>(stack_words)},
                  {out.begin() + static_cast<std::ptrdiff_t>(stack_words), out.end()}};

  const Left arm = on_the_arm_core();
  const std::string in_record = differences(arm.record, qemu.record, [&](size_t i) {
    return "record word " + std::to_string(i) + ", " + record_place(arm.record, i);
  });
  EXPECT_TRUE(in_record.empty()) << in_record;
  const uint32_t stack = address("__stack_start");
  const std::string in_stack = differences(arm.stack, qemu.stack, [&](size_t i) {
    char at[32];
    std::snprintf(at, sizeof at, "stack word at 0x%08zX", stack + 4 * i);
    return std::string(at);
  });
  EXPECT_TRUE(in_stack.empty()) << in_stack;
}

}  // namespace
