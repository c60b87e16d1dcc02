// The cross-check (crosscheck/) end to end. Each image's host build and its
// chip image on the ARM core agree on the seeds and on random inputs,
// exactly as many as asked for; a chip image with one byte of a text
// changed differs at that one byte's event, its time alike, and the script
// it leaves, shortened, replays the difference on both; a chip image whose
// handler faults differs at its first input, and its script, shortened,
// still parks the ARM core. The ARM core's instant timing against the
// chip's: a key at a pause's edge is listed, not failed, and its script
// replays both runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hostio/run_program.h"
#include "runner/script.h"
#include "tests/support/test_support.h"

namespace {

// Runs a program with its standard output to `out_file`; its exit status.
int run(std::vector<std::string> args, const std::string& out_file) {
  return run_program(std::move(args), STDOUT_FILENO, out_file);
}

// Runs a program as run() does, the ARM core's chip images taken from `chip_dir`.
int run_on_chip_dir(std::vector<std::string> args, const std::string& out_file,
                    const std::string& chip_dir) {
  const hostio::Environment env({"PHS_CHIP_DIR=" + chip_dir});
  return run_program(std::move(args), STDOUT_FILENO, out_file, env.get());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t steps_in(const std::string& script_path) {
  std::istringstream text(slurp(script_path));
  return runner::parse_script(text).size();
}

// --- Against the ARM core ----------------------------------------------------------------

struct ArmRun {
  const char* image;
  int inputs;  // more than the image's seeds
  int workers;
};

void PrintTo(const ArmRun& r, std::ostream* out) { *out << r.image; }

class CrosscheckArm : public ::testing::TestWithParam<ArmRun> {};

TEST_P(CrosscheckArm, HostBuildAndChipImageAgreeOnTheSeedsAndRandomInputs) {
  const ArmRun& r = GetParam();
  const ScratchDir dir;
  const int status =
      run_on_chip_dir({CROSSCHECK, r.image, "--inputs", std::to_string(r.inputs), "--workers",
                       std::to_string(r.workers), "--out", dir.path + "found"},
                      dir.path + "out", PHS_CHIP_DIR);
  const std::string out = slurp(dir.path + "out");
  EXPECT_EQ(status, 0) << out;
  std::smatch plan;
  ASSERT_TRUE(std::regex_search(
      out, plan,
      std::regex(R"(; (\d+) inputs: the (\d+) from the corpus, the findings and the seeds, )"
                 R"(then (\d+) random ones\n)")))
      << out;
  EXPECT_EQ(std::stoi(plan[1]), r.inputs) << out;
  EXPECT_EQ(std::stoi(plan[2]) + std::stoi(plan[3]), r.inputs)
      << "every seed runs, and random inputs after them: " << out;
  const std::string n = std::to_string(r.inputs);
  EXPECT_NE(out.find(n + " inputs in"), std::string::npos) << out;
  EXPECT_NE(out.find(n + " agree, 0 differ"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(dir.path + "found"));
}

const ArmRun kArmRuns[] = {
    {"bridge_image", 150, 4},
    {"quellor", 150, 1},
    {"tarnwick", 120, 16},  // idle workers at the end take no input beyond the 120th
};

INSTANTIATE_TEST_SUITE_P(Crosscheck, CrosscheckArm, ::testing::ValuesIn(kArmRuns),
                         [](const auto& info) { return std::string(info.param.image); });

// A count beyond what the tool takes is refused with the usage status, not
// cut or run.
TEST(Crosscheck, RefusesCountsBeyondItsLimits) {
  const ScratchDir dir;
  const std::vector<std::vector<std::string>> kRefused = {
      {"--inputs", "99999999999999999999999"},
      {"--inputs", "1000000000001"},
      {"--workers", "99999999999"},
      {"--inputs", "12x"},
      {"--skip", "-1"},
      {"--seconds", "1e30"},
  };
  for (const auto& extra : kRefused) {
    std::vector<std::string> args = {CROSSCHECK, "quellor"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(run_program(args, STDERR_FILENO, dir.path + "out"), 2) << extra[0] << " " << extra[1];
    EXPECT_NE(slurp(dir.path + "out").find(extra[0] + " " + extra[1] + ": expected"),
              std::string::npos)
        << slurp(dir.path + "out");
  }
}

// The fuzzers' findings for the image (IMAGE-*) run beside the corpus and
// the seeds; another image's are not its inputs.
TEST(Crosscheck, RunsTheImagesFindings) {
  const ScratchDir dir;
  std::filesystem::create_directories(dir.path + "findings");
  std::ofstream(dir.path + "findings/quellor-crash-1") << "\x7f"
                                                          "k\x7f"
                                                          "E\r";
  std::ofstream(dir.path + "findings/tarnwick-crash-1") << "\x7fk";
  const auto fixed_inputs = [&](bool with_findings) {
    std::vector<std::string> args = {CROSSCHECK, "quellor", "--inputs", "1"};
    if (with_findings) args.insert(args.end(), {"--findings", dir.path + "findings"});
    EXPECT_EQ(run_on_chip_dir(args, dir.path + "out", PHS_CHIP_DIR), 0);
    std::smatch fixed;
    const std::string out = slurp(dir.path + "out");
    EXPECT_TRUE(
        std::regex_search(out, fixed, std::regex(R"(1 input: 1 of the (\d+) from the corpus)")))
        << out;
    return fixed.empty() ? 0 : std::stoi(fixed[1]);
  };
  EXPECT_EQ(fixed_inputs(true), fixed_inputs(false) + 1);
}

TEST(Crosscheck, AChangedByteOfTheChipImageIsTheEventThatDiffers) {
  const ScratchDir dir;
  // quellor's chip image with the reading's "Current pH is: " as "Current PH is: ",
  // in the .bin and in the ELF it must match.
  const std::string chip = dir.path + "chip";
  std::filesystem::create_directories(chip);
  for (const char* file : {"/quellor.bin", "/quellor.elf"}) {
    std::string bytes = slurp(PHS_CHIP_DIR + std::string(file));
    const size_t text = bytes.find("Current pH is: ");
    ASSERT_NE(text, std::string::npos) << file;
    ASSERT_EQ(bytes.find("Current pH is: ", text + 1), std::string::npos) << file;
    bytes[text + 8] = 'P';
    std::ofstream(chip + file, std::ios::binary) << bytes;
  }

  const std::string found = dir.path + "found";
  const int status = run_on_chip_dir({CROSSCHECK, "quellor", "--inputs", "300", "--workers", "4",
                                      "--shrink-seconds", "60", "--out", found},
                                     dir.path + "out", chip);
  const std::string out = slurp(dir.path + "out");
  ASSERT_EQ(status, 1) << out;
  std::smatch first;
  ASSERT_TRUE(std::regex_search(out, first, std::regex(R"(first difference: [^\n]*, (\S+)\.txt)")))
      << out;
  const std::string base = first[1];
  const std::string script = slurp(base + ".txt");
  EXPECT_NE(script.find("# event logs part at event"), std::string::npos) << script;
  EXPECT_NE(script.find("host build \""), std::string::npos) << script;
  EXPECT_NE(script.find("Current [pH is"), std::string::npos) << script;
  EXPECT_NE(script.find("Current [PH is"), std::string::npos) << script;
  EXPECT_EQ(script.find("# end:"), std::string::npos) << "both end alike: " << script;

  // The logs agree event for event, time for time, but for that byte.
  const std::vector<std::string> host = lines_of(slurp(base + ".host.events"));
  const std::vector<std::string> arm = lines_of(slurp(base + ".arm.events"));
  ASSERT_EQ(host.size(), arm.size());
  std::vector<std::pair<std::string, std::string>> differing;
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] != arm[i]) differing.emplace_back(host[i], arm[i]);
  }
  ASSERT_EQ(differing.size(), 1u) << slurp(base + ".host.events");
  const std::string at = differing[0].first.substr(0, differing[0].first.find(' '));
  EXPECT_EQ(differing[0].first, at + " tx operator 70");
  EXPECT_EQ(differing[0].second, at + " tx operator 50");

  // Shortened, it still differs so on both runners.
  const std::string shortened = base + "-short.txt";
  ASSERT_TRUE(std::filesystem::exists(shortened)) << out;
  EXPECT_LT(steps_in(shortened), steps_in(base + ".txt")) << out;
  EXPECT_EQ(run({PHSIM, "quellor", "--script", shortened, "--operator-out", dir.path + "host"},
                dir.path + "host.out"),
            0);
  EXPECT_EQ(run_on_chip_dir({PHSIM, "quellor", "--arm", "--timing", "instant", "--script",
                             shortened, "--operator-out", dir.path + "arm"},
                            dir.path + "arm.out", chip),
            0);
  EXPECT_EQ(slurp(dir.path + "host"), slurp(base + "-short.host.operator"));
  EXPECT_EQ(slurp(dir.path + "arm"), slurp(base + "-short.arm.operator"));
  EXPECT_NE(slurp(dir.path + "host").find("Current pH is: "), std::string::npos);
  EXPECT_NE(slurp(dir.path + "arm").find("Current PH is: "), std::string::npos);
}

// --- The ARM core's instant timing against the chip's -------------------------------------

// quellor's greeting ends with a 1 s pause; a key sent 1.01905 s after reset
// arrives just after it with instant timing, and is the prompt's answer (y),
// but inside it with the chip's, whose greeting takes some 290 us longer,
// and starts a command line (its echo, k). The input is listed and written
// beside the seeds that differ, the command exits 0, and each run replays
// from its script.
TEST(Crosscheck, ChipTimingListsAKeyAtThePausesEdgeAndExitsZero) {
  const ScratchDir dir;
  const std::string edge = dir.path + "edge.txt";
  std::ofstream(edge) << "wait 1.01905\nsend \"k\"\nidle\n";
  const std::string found = dir.path + "found";
  const int status =
      run_on_chip_dir({CROSSCHECK, "quellor", "--chip-timing", "--script", edge, "--inputs", "30",
                       "--workers", "4", "--shrink-seconds", "10", "--out", found},
                      dir.path + "out", PHS_CHIP_DIR);
  const std::string out = slurp(dir.path + "out");
  EXPECT_EQ(status, 0) << out;
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_FALSE(lines.empty());
  std::smatch counts;
  ASSERT_TRUE(std::regex_match(
      lines.back(), counts,
      std::regex(R"(crosscheck quellor: 30 inputs in .*, instant timing against the chip's: )"
                 R"((\d+) alike, (\d+) differ in their bytes or order, 0 failed)")))
      << out;
  EXPECT_EQ(std::stoi(counts[1]) + std::stoi(counts[2]), 30) << out;
  const std::string base = found + "/quellor-chip-0";
  EXPECT_NE(out.find("differs: script " + edge + ", " + base + ".txt: operator link\n"),
            std::string::npos)
      << out;
  for (const auto& f : std::filesystem::directory_iterator(found))
    EXPECT_TRUE(f.path().filename().string().starts_with("quellor-chip-")) << f.path();

  const std::string instant = slurp(base + ".instant.operator"),
                    chip = slurp(base + ".chip.operator");
  ASSERT_FALSE(instant.empty());
  ASSERT_FALSE(chip.empty());
  EXPECT_EQ(instant.back(), 'y');
  EXPECT_EQ(chip.back(), 'k');
  EXPECT_EQ(instant.substr(0, instant.size() - 1), chip.substr(0, chip.size() - 1));
  for (const char* timing : {"instant", "chip"}) {
    EXPECT_EQ(run_on_chip_dir({PHSIM, "quellor", "--arm", "--timing", timing, "--script",
                               base + ".txt", "--operator-out", dir.path + timing},
                              dir.path + "replay.out", PHS_CHIP_DIR),
              0);
    EXPECT_EQ(slurp(dir.path + timing), slurp(base + "." + timing + ".operator")) << timing;
  }
}

// --- A chip image that faults --------------------------------------------------------------

// tarnwick's chip image with an undefined instruction at the start of its
// receive interrupt's handler: the first random input (the seeds run first)
// parks the ARM core in FaultISR at its first key; the cross-check exits 1
// with the script, whose shortened form still shows the fault when each
// runner replays it.
TEST(Crosscheck, AFaultIsADifferenceWhoseScriptBothRunnersReplay) {
  const ScratchDir dir;
  write_patched_chip_image(PHS_CHIP_DIR, "tarnwick", dir.path, "UARTIntHandler", 0xDE00);
  const std::string found = dir.path + "found";
  const int status = run_on_chip_dir({CROSSCHECK, "tarnwick", "--skip", "6", "--inputs", "1",
                                      "--workers", "1", "--shrink-seconds", "60", "--out", found},
                                     dir.path + "out", dir.path);
  const std::string out = slurp(dir.path + "out");
  ASSERT_EQ(status, 1) << out;
  EXPECT_NE(out.find("first difference: random 2 (seed 1), " + found + "/tarnwick-6.txt"),
            std::string::npos)
      << out;
  const std::string script = found + "/tarnwick-6.txt";
  EXPECT_NE(slurp(script).find("ARM core parked in FaultISR (undefined instruction (UNDEFINSTR)"),
            std::string::npos)
      << slurp(script);
  EXPECT_NE(slurp(found + "/tarnwick-6.host.operator").find("hello"), std::string::npos)
      << "the host build shows the screen";

  const std::string shortened = found + "/tarnwick-6-short.txt";
  ASSERT_TRUE(std::filesystem::exists(shortened)) << out;
  EXPECT_LT(steps_in(shortened), steps_in(script)) << out;
  EXPECT_EQ(run({PHSIM, "tarnwick", "--script", shortened, "--operator-out", dir.path + "host"},
                dir.path + "host.out"),
            0);
  EXPECT_EQ(run_on_chip_dir({PHSIM, "tarnwick", "--arm", "--timing", "instant", "--script",
                             shortened, "--operator-out", dir.path + "arm"},
                            dir.path + "arm.out", dir.path),
            3)
      << "parked";
  EXPECT_EQ(slurp(dir.path + "host"), slurp(found + "/tarnwick-6-short.host.operator"));
  EXPECT_EQ(slurp(dir.path + "arm"), slurp(found + "/tarnwick-6-short.arm.operator"));
}

}  // namespace
