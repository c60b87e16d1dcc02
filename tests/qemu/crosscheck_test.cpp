// The cross-check (tools/crosscheck) end to end: an image and its QEMU
// variant agree on the seeds; against tarnwick_faulting, whose receive
// routine faults under QEMU, it stops at the first input, exits 1 and leaves
// a script that both runners replay, and the shortened one still shows the
// fault.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runner/script.h"
#include "tests/qemu/run_program.h"
#include "tests/scratch_dir.h"

extern char** environ;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a program with its standard output to `out_file`; its exit status.
int run(std::vector<std::string> args, const std::string& out_file) {
  return run_program(std::move(args), STDOUT_FILENO, out_file);
}

std::string qemu_elf(const std::string& name) { return PHS_QEMU_DIR "/" + name + ".elf"; }

size_t steps_in(const std::string& script_path) {
  std::istringstream text(slurp(script_path));
  return runner::parse_script(text).size();
}

TEST(Crosscheck, AnImageAndItsQemuVariantAgreeOnTheSeeds) {
  const ScratchDir dir;
  const int status = run({CROSSCHECK, "quellor", "--qemu-elf", qemu_elf("quellor"), "--inputs",
                          "12", "--workers", "3", "--out", dir.path + "found"},
                         dir.path + "out");
  const std::string out = slurp(dir.path + "out");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("12 inputs in"), std::string::npos) << out;
  EXPECT_NE(out.find("12 agree, 0 on a timing edge, 0 differ"), std::string::npos) << out;
}

TEST(Crosscheck, ADifferenceIsAScriptBothRunnersReplay) {
  const ScratchDir dir;
  const std::string found = dir.path + "found";
  // Input 6 is the third random session: keys and a burst, the first key faults.
  const int status =
      run({CROSSCHECK, "tarnwick", "--qemu-elf", qemu_elf("tarnwick_faulting"), "--skip", "6",
           "--inputs", "1", "--workers", "1", "--shrink-seconds", "60", "--out", found},
          dir.path + "out");
  const std::string out = slurp(dir.path + "out");
  ASSERT_EQ(status, 1) << out;
  EXPECT_NE(out.find("first difference: random 2 (seed 1), " + found + "/tarnwick-6.txt"),
            std::string::npos)
      << out;
  const std::string script = found + "/tarnwick-6.txt";
  EXPECT_NE(slurp(script).find("QEMU parked in FaultISR"), std::string::npos) << slurp(script);
  EXPECT_NE(slurp(found + "/tarnwick-6.sim.operator").find("hello"), std::string::npos)
      << "the simulated board shows the screen";

  const std::string shortened = found + "/tarnwick-6-short.txt";
  ASSERT_TRUE(std::filesystem::exists(shortened)) << out;
  EXPECT_LT(steps_in(shortened), steps_in(script)) << out;
  EXPECT_EQ(run({PHSIM, "tarnwick", "--script", shortened, "--operator-out", dir.path + "sim"},
                dir.path + "sim.out"),
            0);
  EXPECT_EQ(run({PHQEMU, qemu_elf("tarnwick_faulting"), "--script", shortened, "--operator-out",
                 dir.path + "qemu"},
                dir.path + "qemu.out"),
            3)
      << "parked";
  EXPECT_EQ(slurp(dir.path + "sim"), slurp(found + "/tarnwick-6-short.sim.operator"));
  EXPECT_EQ(slurp(dir.path + "qemu"), slurp(found + "/tarnwick-6-short.qemu.operator"));
}

}  // namespace
