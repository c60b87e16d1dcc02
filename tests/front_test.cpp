// The front command's program in process, its tools stood in for: what it
// refuses and how (before any build), each command's --help from the table
// of commands, the suggestions for a misspelt command, the run options'
// table against the runners' usages and refusals, the board looked for
// (in a made-up /sys and /dev) before flash installs or builds anything, the
// command lines of the flashers and of flash --monitor, and the checking
// commands' tool calls and summaries.
#include <glob.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "front/checks.h"
#include "front/commands.h"
#include "front/devices.h"
#include "front/front.h"
#include "hostio/run_program.h"
#include "runner/run_options.h"

namespace {

namespace fs = std::filesystem;

// Stands in for every tool: notes each program it is asked to run, and
// answers with `status` (1: a failed build, as a stand-in cmake fails), or
// with `answer` where set (which may write the program's output).
class FakeHost final : public front::Host {
 public:
  int run(const front::Program& p) override { return note(p); }
  pid_t start(const front::Program& p) override {
    note(p);
    return -1;
  }
  int wait(pid_t) override { return -1; }
  int capture(const front::Program& p, std::string& out) override {
    ran.push_back(p.args);
    return answer ? answer(p, out) : status;
  }
  void exec(const front::Program& p) override {
    note(p);
    throw front::Exit{0};
  }
  bool have(const std::string& tool) override {
    return std::find(tools.begin(), tools.end(), tool) != tools.end();
  }

  std::vector<std::vector<std::string>> ran;
  std::vector<std::string> tools;
  int status = 1;
  std::function<int(const front::Program&, std::string&)> answer;
  std::string failing;  // a program that fails whatever `status` says

 private:
  int note(const front::Program& p) {
    ran.push_back(p.args);
    std::string out;
    if (p.args[0] == failing) return 1;
    return answer ? answer(p, out) : status;
  }
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  return w;
}

class Front : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/front_test.XXXXXX";
    work = mkdtemp(dir);
    std::ofstream(work + "/idle.txt") << "idle\n";
  }
  void TearDown() override { fs::remove_all(work); }

  // The front on `line`'s words, with `@` for the work directory;
  // `terminal`: standard error is one.
  int front(std::string line, bool terminal = false) {
    for (size_t at; (at = line.find('@')) != std::string::npos;) line.replace(at, 1, work);
    out.str("");
    err.str("");
    host.ran.clear();
    front::Context c{PHS_SOURCE_DIR, work, out, err, host, front::read_images(PHS_SOURCE_DIR), {}};
    c.take_lock = false;
    c.devices_root = machine();
    c.stderr_terminal = terminal;
    return front::front_main(c, words(line));
  }

  // The same with the work directory as the source tree, whose build/
  // the commands write to; `terminal`: standard error is one.
  int front_in_work(const std::string& line, bool terminal = false) {
    out.str("");
    err.str("");
    host.ran.clear();
    front::Context c{work, work, out, err, host, front::read_images(PHS_SOURCE_DIR), {}};
    c.take_lock = false;
    c.stderr_terminal = terminal;
    return front::front_main(c, words(line));
  }

  bool ran(const std::vector<std::string>& args) const {
    return std::find(host.ran.begin(), host.ran.end(), args) != host.ran.end();
  }

  // Where the front looks for boards (its /sys and /dev): none until one is
  // plugged in.
  std::string machine() const { return work + "/machine"; }

  // A board plugged in, as the kernel lists it: its debug probe (USB
  // 1cbe:00fd) with SERIAL, a USB device whose interface is serial port TTY.
  void plug_in_board(const std::string& serial, const std::string& tty) {
    const std::string device = machine() + "/sys/devices/pci0/usb1/1-" + serial;
    fs::create_directories(device + "/1-" + serial + ":1.0");
    std::ofstream(device + "/idVendor") << "1cbe\n";
    std::ofstream(device + "/idProduct") << "00fd\n";
    std::ofstream(device + "/serial") << serial << "\n";
    fs::create_directories(machine() + "/sys/bus/usb/devices");
    fs::create_directory_symlink(device, machine() + "/sys/bus/usb/devices/1-" + serial);
    fs::create_directories(machine() + "/sys/class/tty/" + tty);
    fs::create_directory_symlink(device + "/1-" + serial + ":1.0",
                                 machine() + "/sys/class/tty/" + tty + "/device");
    fs::create_directories(machine() + "/dev");
    std::ofstream(machine() + "/dev/" + tty);
  }

  std::string work;
  std::ostringstream out, err;
  FakeHost host;
};

// Writes TEXT where P's standard output goes.
void write_output(const front::Program& p, const std::string& text) {
  for (const hostio::Redirect& r : p.redirects) {
    if (r.stream == 1 && !r.file.empty()) std::ofstream(r.file) << text;
  }
}

struct Refusal {
  const char* args;
  const char* says;
};

const Refusal kRefusals[] = {
    {"build --clean", "unknown option '--clean'"},
    {"build quellor extra", "one image only: quellor, then 'extra'"},
    {"build --verbose", "unknown option '--verbose'"},
    {"build nosuch", "unknown image 'nosuch'"},
    {"frobnicate", "unknown command 'frobnicate'"},
    {"help frobnicate", "unknown command 'frobnicate'"},
    {"biuld", "unknown command 'biuld'; did you mean build?"},
    {"help moniter", "unknown command 'moniter'; did you mean monitor?"},
    {"cross 5", "unknown command 'cross'; did you mean crosscheck?"},
    {"--bogus", "unknown option '--bogus'"},
    {"version now", "takes no arguments: 'now'"},
    {"--version now", "--version takes no arguments: 'now'"},
    {"run", "IMAGE missing"},
    {"run nosuch --script x", "unknown image 'nosuch'"},
    {"monitor --baud 9600", "unknown option '--baud'"},
    {"monitor quellor tarnwick", "one image only: quellor, then 'tarnwick'"},
    {"monitor --port", "--port needs a DEVICE"},
    {"run quellor --monitor --script @/idle.txt", "--monitor is for a live run"},
    {"debug", "IMAGE missing"},
    {"debug quellor --qemu",
     "--qemu: QEMU has no machine for the TM4C123; debug the chip image on the simulated board's "
     "ARM core: --arm"},
    {"debug quellor --board --sim", "--board or --sim, not both"},
    {"debug quellor --gdb", "unknown option '--gdb'"},
    {"debug quellor --arm --stop-at-difference", "--stop-at-difference needs --script FILE"},
    {"debug quellor --stop-at-difference --script @/idle.txt",
     "@/idle.txt names no first difference"},
    {"debug quellor --sim --arm --script @/idle.txt", "--host or --arm, not both"},
    {"debug quellor --board --script @/idle.txt",
     "--script: only on the ARM core (--arm), not with --board"},
    {"debug quellor --script @/none.txt", "--script @/none.txt: no such file"},
    {"debug quellor --script", "--script needs a FILE"},
    {"flash", "IMAGE missing"},
    {"flash quellor --erase", "unknown option '--erase'"},
    {"flash quellor --serial", "--serial needs a SERIAL"},
    {"flash quellor --serial a;b", "--serial 'a;b': expected a USB serial number"},
    {"flash quellor --serial 0123456789012345678901234567890123456789012345678901234567890123x",
     "expected a USB serial number"},
    {"flash quellor --port", "--port needs a DEVICE"},
    {"flash quellor --port /dev/null --serial 0E10A2B3", "--port or --serial, not both"},
    {"size quellor extra", "one image only: quellor, then 'extra'"},
    {"fuzz quellor ten", "SECONDS 'ten': expected a whole number from 1 to 1000000000000"},
    {"fuzz quellor 0", "SECONDS '0'"},
    {"fuzz", "IMAGE missing"},
    {"crosscheck quellor 5 6", "stray argument '6'"},
    {"crosscheck quellor 99999999999999999999999",
     "INPUTS '99999999999999999999999': expected a whole number from 1 to 1000000000000"},
    {"crosscheck quellor 1000000000001", "INPUTS '1000000000001'"},
    {"crosscheck quellor --qemu",
     "--qemu: QEMU has no machine for the TM4C123; the cross-check runs the chip image on the "
     "simulated board's ARM core"},
    {"bench --filter=x", "'--filter=x' is not one of the benchmark program's options"},
    {"clean all", "takes no arguments: 'all'"},
    {"lint --fix", "unknown option '--fix'"},
    {"test quick", "takes no arguments: 'quick'"},
    {"test -R Front", "-R: only with host, the host tests alone: ./phstation test host -R PATTERN"},
    {"test host -R", "-R needs a PATTERN"},
    {"test host -R a -R b", "-R once only"},
    {"test host quick", "stray argument 'quick'"},
    {"test host --rerun-failed", "unknown option '--rerun-failed'"},
    {"format now", "takes no arguments: 'now'"},
    {"setup -v", "unknown option '-v'"},
    {"run quellor --bogus", "unknown option '--bogus'"},
    {"run quellor --interactive", "unknown option '--interactive'"},
    {"run quellor stray", "one image only: quellor, then 'stray'"},
    {"run quellor --script", "--script needs a FILE"},
    {"run quellor --script @/none.txt", "--script @/none.txt: no such file"},
    {"run quellor --script @", "--script @: a directory, not a file"},
    {"run quellor --script @/idle.txt --log @/none/log.txt",
     "--log @/none/log.txt: no directory @/none/"},
    {"run quellor --script @/idle.txt --operator-out @",
     "--operator-out @: a directory, not a file"},
    {"run quellor --qemu",
     "--qemu: QEMU has no machine for the TM4C123; the chip image runs on the simulated board's "
     "ARM core: --arm"},
    {"run quellor --arm --board --script @/idle.txt", "--arm: only on the simulated board"},
    {"run quellor --timing instant --script @/idle.txt", "--timing: only with --arm"},
    {"run quellor --arm --timing slow --script @/idle.txt",
     "--timing 'slow': expected MODE, one of chip, instant"},
    {"run quellor --port /dev/null", "--port: only with --board"},
    {"run quellor --no-reset", "--no-reset: only with --board"},
    {"run quellor --board --pty --script @/idle.txt", "--pty: only on the simulated board"},
    {"run quellor --board", "--board plays a script: --script FILE is needed"},
    {"run quellor --board --script @/idle.txt --sensor-out @/s.bin",
     "--sensor-out needs --sensor-port DEVICE"},
    {"run quellor --log @/log.txt", "--log: only with --script FILE"},
    {"run quellor --max-time 5", "--max-time: only with --script FILE"},
    {"run quellor --pty --script @/idle.txt", "--pty: only without --script"},
    {"run quellor --fast --speed 2", "--fast or --speed, not both"},
    {"run quellor --speed 0",
     "--speed '0': expected FACTOR, a decimal number from 0.001 to 1000000"},
    {"run quellor --ph 14.5", "--ph '14.5': expected VALUE, a decimal number from 0 to 14"},
    {"run quellor --ph 7,5", "--ph '7,5'"},
    {"run quellor --ph -1", "--ph '-1'"},
    {"run quellor --script @/idle.txt --max-time 1e3",
     "--max-time '1e3': expected SECONDS, a decimal number above 0 and below 1000000000"},
    {"run quellor --script @/idle.txt --max-time 1000000000", "--max-time '1000000000'"},
    {"run quellor --board --script @/idle.txt --idle-gap 3600.5",
     "--idle-gap '3600.5': expected SECONDS, a decimal number above 0 and up to 3600"},
};

// Each is refused (exit 2) with a message naming what is wrong and where the
// help is, before any program runs.
TEST_F(Front, RefusesBeforeAnyBuild) {
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.args);
    EXPECT_EQ(front(r.args), 2);
    std::string says = r.says;
    for (size_t at; (at = says.find('@')) != std::string::npos;) says.replace(at, 1, work);
    EXPECT_NE(err.str().find(says), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("--help"), std::string::npos) << err.str();
    EXPECT_TRUE(host.ran.empty()) << host.ran.front().front();
  }
}

TEST_F(Front, RefusesCrosscheckWorkersOutOfRange) {
  setenv("PHS_CROSSCHECK_WORKERS", "0", 1);
  EXPECT_EQ(front("crosscheck quellor 5"), 2);
  unsetenv("PHS_CROSSCHECK_WORKERS");
  EXPECT_NE(err.str().find("PHS_CROSSCHECK_WORKERS '0'"), std::string::npos) << err.str();
  EXPECT_TRUE(host.ran.empty());
}

// A port that is no board's is found before the build: exit 1.
TEST_F(Front, FlashPortThatIsNoBoard) {
  const std::pair<std::string, std::string> cases[] = {
      {work + "/none", work + "/none: no such serial device"},
      {"/dev/null", "/dev/null is not a USB serial port with a serial number"}};
  for (const auto& [port, says] : cases) {
    EXPECT_EQ(front("flash quellor --port " + port), 1);
    EXPECT_NE(err.str().find(says), std::string::npos) << err.str();
    EXPECT_TRUE(host.ran.empty());
  }
}

// The usage text of a runner (printed when it is given no arguments).
std::string usage_of(const std::string& runner) {
  char name[] = "/tmp/front_usage.XXXXXX";
  const int fd = mkstemp(name);
  close(fd);
  hostio::run_program({runner}, {hostio::Redirect(1, name), hostio::Redirect(2, 1)});
  std::ifstream in(name);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(name);
  return text;
}

// Every option a runner's usage names is in the table of run options, for
// that runner, and passes the front's checks in a scripted or a live run
// (it reaches the build, which the stand-in fails: exit 5).
TEST_F(Front, TakesEveryOptionOfTheRunnersUsages) {
  const std::map<std::string, std::string> placeholder = {
      {"FILE", work + "/out"}, {"SECONDS", "1"},        {"FACTOR", "2"},
      {"VALUE", "7"},          {"DEVICE", "/dev/null"}, {"MODE", "chip"}};
  const std::map<std::string, std::string> companion = {{"--timing", "--arm"}, {"--gdb", "--arm"}};
  for (const auto& [runner, with] :
       {std::pair<std::string, std::string>{PHSIM, ""},
        std::pair<std::string, std::string>{PHBOARD, "--board --sensor-port /dev/null"}}) {
    const std::string usage = usage_of(runner);
    static const std::regex option("--[a-z-]+( [A-Z]+)?");
    std::map<std::string, std::string> options;
    for (auto m = std::sregex_iterator(usage.begin(), usage.end(), option);
         m != std::sregex_iterator(); ++m) {
      const std::vector<std::string> w = words(m->str());
      options.try_emplace(w[0], w.size() > 1 ? w[1] : "");
      if (w.size() > 1) options[w[0]] = w[1];
    }
    ASSERT_GT(options.size(), 3u) << runner << ": " << usage;
    for (const auto& [name, value] : options) {
      if (name == "--interactive") continue;  // run's own choice: a run without --script
      SCOPED_TRACE(front::concat(runner, " ", name));
      const runopts::RunOption* row = runopts::find(name);
      ASSERT_NE(row, nullptr);
      EXPECT_NE(row->runners & (with.empty() ? runopts::kSim : runopts::kBoard), 0u);
      std::string given = name == "--script" ? "--script " + work + "/idle.txt" : name;
      if (!value.empty() && name != "--script") given += " " + placeholder.at(value);
      if (companion.contains(name)) given += " " + companion.at(name);
      const int live = front(front::concat("run quellor ", with, " ", given));
      const int scripted =
          front(front::concat("run quellor ", with, " ", given, " --script @/idle.txt"));
      EXPECT_TRUE(live == 5 || scripted == 5) << err.str();
    }
  }
}

// Each decimal option's bounds, from the one table, are where both the
// front and the runner refuse: a value at an open bound or past a closed one
// is refused by both (exit 2), one within by neither.
TEST_F(Front, RunnersAndFrontRefuseAtTheTablesBounds) {
  for (const runopts::RunOption& o : runopts::kRunOptions) {
    if (o.kind != runopts::Kind::Decimal) continue;
    SCOPED_TRACE(std::string(o.name));
    const bool board = o.runners == runopts::kBoard;
    const std::string past = runopts::bound_text(o.high_taken ? o.high + 1 : o.high);
    const std::string within = runopts::bound_text(o.high_taken ? o.high : (o.low + o.high) / 2);
    std::string runner_args = " quellor --script " + work + "/idle.txt --operator-out /dev/null";
    std::string front_args = "run quellor";
    if (board) front_args += " --board --port /dev/null";
    if (o.when == runopts::When::Live) {
      runner_args = " quellor --interactive";
    } else {
      front_args += " --script @/idle.txt";
    }
    if (o.name == "--stop-at") runner_args += " --arm --gdb";
    if (o.name == "--stop-at") front_args += " --arm --gdb";
    EXPECT_EQ(front(front::concat(front_args, " ", o.name, " ", past)), 2);
    EXPECT_NE(err.str().find("expected " + runopts::expected(o)), std::string::npos) << err.str();
    EXPECT_EQ(front(front::concat(front_args, " ", o.name, " ", within)), 5) << err.str();
    const std::string runner = board ? PHBOARD : PHSIM;
    char log[] = "/tmp/front_runner.XXXXXX";
    close(mkstemp(log));
    std::vector<std::string> args =
        words(front::concat(runner, runner_args, " ", o.name, " ", past));
    EXPECT_EQ(
        hostio::run_program(args, {hostio::Redirect(0, "/dev/null"),
                                   hostio::Redirect(1, "/dev/null"), hostio::Redirect(2, log)}),
        2);
    std::ifstream in(log);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(log);
    EXPECT_NE(said.find(std::string(o.name) + " " + past + ": expected " + runopts::expected(o)),
              std::string::npos)
        << said;
  }
}

TEST(RunOptions, ExpectedTexts) {
  EXPECT_EQ(runopts::expected(runopts::option("--max-time")),
            "SECONDS, a decimal number above 0 and below 1000000000");
  EXPECT_EQ(runopts::expected(runopts::option("--idle-gap")),
            "SECONDS, a decimal number above 0 and up to 3600");
  EXPECT_EQ(runopts::expected(runopts::option("--speed")),
            "FACTOR, a decimal number from 0.001 to 1000000");
  EXPECT_EQ(runopts::expected(runopts::option("--timing")), "MODE, one of chip, instant");
  for (const char* bad : {"", ".", "1e3", "-1", "7,5", "1.2.3", " 1"})
    EXPECT_FALSE(runopts::decimal(bad)) << bad;
  EXPECT_EQ(runopts::decimal(".5"), 0.5);
  EXPECT_EQ(runopts::decimal("5."), 5.0);
}

// Every line of TEXT fits a terminal of 80 columns.
void fits_79_columns(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), 79u) << line;
}

// Each command's --help (and help COMMAND) is whole: its usage line naming
// the command, its text, the exit statuses, within 79 columns; --help has
// every command's, no arguments a line a command.
TEST_F(Front, EachCommandsHelp) {
  for (const front::Command& command : front::commands()) {
    const std::string name(command.name);
    SCOPED_TRACE(name);
    for (const std::string& asked : {name + " --help", "help " + name, name + " -v -h"}) {
      EXPECT_EQ(front(asked), 0);
      const std::string help = out.str();
      EXPECT_TRUE(help.starts_with("usage: ./phstation " + name + " ") ||
                  help.starts_with("usage: ./phstation " + name + "\n"))
          << help;
      EXPECT_NE(help.find("\n\n  "), std::string::npos) << help;
      EXPECT_NE(help.find("\nExit status"), std::string::npos) << help;
      fits_79_columns(help);
    }
  }
  // The debug row's synopsis is longer than a line: it goes on under its
  // first argument, a bracketed group unbroken.
  EXPECT_EQ(front("debug --help"), 0);
  EXPECT_TRUE(out.str().starts_with(
      "usage: ./phstation debug IMAGE [--arm | --board | --host]\n"
      "                         [--script FILE [--stop-at-difference]] [-v]\n"))
      << out.str();
  EXPECT_EQ(front("--help"), 0);
  for (const front::Command& command : front::commands())
    EXPECT_NE(out.str().find("\n\n./phstation " + std::string(command.name)), std::string::npos);
  EXPECT_NE(out.str().find("\nExit status"), std::string::npos);
  fits_79_columns(out.str());
  // No arguments: a line a command, exit 2.
  EXPECT_EQ(front(""), 2);
  for (const front::Command& command : front::commands())
    EXPECT_NE(err.str().find("  " + std::string(command.name) + " "), std::string::npos);
  const std::string listed = err.str();
  EXPECT_LT(std::count(listed.begin(), listed.end(), '\n'), 25);
}

// run --monitor's banner on the screen's last row: one row of 79 columns at
// most for the longest image's name and rate and a long pseudo-terminal,
// the quit key always in it.
TEST(MonitoredBanner, FitsOneRow) {
  for (const char* image : {"quellor", "bridge_image"}) {
    for (const char* pty : {"/dev/pts/3", "/dev/pts/1234"}) {
      const std::string banner = front::monitored_banner(image, "phboard", pty, "115200");
      EXPECT_LE(banner.size(), front::kBannerWidth) << banner;
      EXPECT_NE(banner.find("Ctrl-T q quits"), std::string::npos) << banner;
    }
  }
  EXPECT_EQ(front::monitored_banner("quellor", "phsim", "/dev/pts/3", "38400"),
            "phsim: quellor on /dev/pts/3, 38400 baud; Ctrl-T q quits, Ctrl-T h helps");
}

// Two files that include one header give its finding twice: lint says it
// once, with its notes, and drops clang-tidy's own lines.
TEST(LintFindings, EachSaidOnce) {
  const std::string header_finding =
      "/src/a.h:3:5: error: x is unused [misc-unused] \n"
      "/src/a.h:1:1: note: declared here\n";
  const std::string first = "12 warnings generated.\n" + header_finding +
                            "/src/one.cpp:7:1: error: y [readability-y]\n"
                            "Error while processing /src/one.cpp.\n";
  const std::string second = header_finding + "Error while processing /src/two.cpp.\n";
  std::set<std::string> said;
  EXPECT_EQ(front::new_tidy_findings(first, said),
            header_finding + "/src/one.cpp:7:1: error: y [readability-y]\n");
  EXPECT_EQ(front::new_tidy_findings(second, said), "");
  EXPECT_EQ(said.size(), 2u);
}

TEST(Suggestions, NearestCommandOrNone) {
  const std::pair<const char*, const char*> cases[] = {
      {"biuld", "build"}, {"moniter", "monitor"}, {"cross", "crosscheck"},
      {"tset", "test"},   {"frobnicate", ""},     {"x", ""},
      {"bu", "build"},    {"fla", "flash"},       {"verison", "version"},
      {"lnt", "lint"},    {"sise", "size"}};
  for (const auto& [word, meant] : cases) EXPECT_EQ(front::suggestion(word), meant) << word;
  EXPECT_EQ(front::edit_distance("ab", "ba"), 1u);
  EXPECT_EQ(front::edit_distance("", "abc"), 3u);
}

TEST_F(Front, FarWordGetsNoGuess) {
  EXPECT_EQ(front("frobnicate"), 2);
  EXPECT_EQ(err.str().find("did you mean"), std::string::npos) << err.str();
}

// The flasher's command line: OpenOCD when it is there, else lm4flash; the
// stand-in flashers succeed.
TEST_F(Front, FlashersCommandLines) {
  const std::string chip = std::string(PHS_SOURCE_DIR) + "/build/tm4c123";
  struct Case {
    const char* flasher;
    const char* args;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {"openocd",
       "flash quellor",
       {"openocd", "-f", "board/ti_ek-tm4c123gxl.cfg", "-c",
        "program {" + chip + "/quellor.elf} verify reset exit"}},
      {"openocd",
       "flash quellor --serial 0E10A2B3",
       {"openocd", "-c", "adapter serial 0E10A2B3", "-f", "board/ti_ek-tm4c123gxl.cfg", "-c",
        "program {" + chip + "/quellor.elf} verify reset exit"}},
      {"lm4flash", "flash tarnwick", {"lm4flash", chip + "/tarnwick.bin"}},
      {"lm4flash",
       "flash tarnwick --serial 0E10A2B3",
       {"lm4flash", "-s", "0E10A2B3", chip + "/tarnwick.bin"}},
  };
  host.status = 0;
  plug_in_board("0E10A2B3", "ttyACM0");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args);
    host.tools = {k.flasher};
    EXPECT_EQ(front(k.args), 0) << err.str();
    ASSERT_FALSE(host.ran.empty());
    EXPECT_EQ(host.ran.back(), k.ran);
  }
}

// Without the board flash (and monitor, debug --board) says so before it
// installs or builds anything: exit 1.
// On a terminal monitor's line goes on the screen's last row, the screen
// cleared (the firmware's greeting homes the cursor), and that row is
// cleared when picocom ends, for the shell's prompt; in a pipe, a line.
TEST_F(Front, MonitorsLineOnTheLastRowAndGoneAfter) {
  plug_in_board("0E10A2B3", "ttyACM0");
  host.status = 0;
  const std::string line =
      "phstation monitor: " + machine() + "/dev/ttyACM0 at 38400 baud, 8N1; Ctrl-A Ctrl-X quits";
  EXPECT_EQ(front("monitor quellor", true), 0);
  EXPECT_NE(err.str().find("\033[2J\033[999;1H" + line + "\033[H"), std::string::npos) << err.str();
  EXPECT_TRUE(err.str().ends_with("\033[999;1H\033[2K")) << err.str();
  EXPECT_EQ(front("monitor quellor"), 0);
  EXPECT_NE(err.str().find(line + "\n"), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find('\033'), std::string::npos) << err.str();
}

TEST_F(Front, NoBoardFoundBeforeAnyInstallOrBuild) {
  struct Case {
    const char* args;
    const char* says;
    bool probe;  // a board's debug probe plugged in, 0E10A2B3
  };
  const Case cases[] = {
      {"flash quellor", "phstation flash: no board found: no debug probe (USB 1cbe:00fd)", false},
      {"flash quellor --monitor", "phstation flash: no board found: no debug probe", false},
      {"flash quellor --serial 0E10A2B3", "phstation flash: no board found", false},
      {"flash quellor --serial 0F00",
       "no debug probe (USB 1cbe:00fd) has the USB serial number 0F00; plugged in: 0E10A2B3", true},
      {"monitor quellor", "phstation monitor: no board found: no USB serial port", false},
      {"debug quellor --board", "phstation debug: no board found: no debug probe", false},
  };
  host.status = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args);
    fs::remove_all(machine());
    if (k.probe) plug_in_board("0E10A2B3", "ttyACM0");
    EXPECT_EQ(front(k.args), 1);
    EXPECT_NE(err.str().find(k.says), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find("building"), std::string::npos) << err.str();
    EXPECT_TRUE(host.ran.empty()) << host.ran.front().front();
  }
  // A probe without its serial port: flash alone goes on, --monitor is
  // refused as monitor would be, before the build.
  fs::remove_all(machine());
  plug_in_board("0E10A2B3", "ttyACM0");
  fs::remove(machine() + "/dev/ttyACM0");
  EXPECT_EQ(front("flash quellor --monitor"), 1);
  EXPECT_NE(err.str().find("phstation flash: no board found: no USB serial port /dev/ttyACM*"),
            std::string::npos)
      << err.str();
  EXPECT_TRUE(host.ran.empty());
  EXPECT_EQ(front("monitor --port @/no-such-port"), 1);
  EXPECT_NE(err.str().find(work + "/no-such-port: no such serial device"), std::string::npos)
      << err.str();
}

// The names of the programs it ran, in order.
std::vector<std::string> names(const std::vector<std::vector<std::string>>& ran) {
  std::vector<std::string> n(ran.size());
  std::transform(ran.begin(), ran.end(), n.begin(), [](const auto& args) { return args.front(); });
  return n;
}

// flash --monitor: the build, the flasher, then picocom on the flashed
// board's serial port (the one of the probe named, of several) at the
// image's rate; no picocom when the flashing failed.
TEST_F(Front, FlashThenMonitor) {
  plug_in_board("0E10A2B3", "ttyACM0");
  host.status = 0;
  host.tools = {"openocd", "picocom"};
  EXPECT_EQ(front("flash quellor --monitor"), 0) << err.str();
  std::vector<std::string> ran = names(host.ran);
  ASSERT_GE(ran.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(ran.end() - 3, ran.end()),
            (std::vector<std::string>{"ninja", "openocd", "picocom"}));
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "picocom"), 1);
  const std::vector<std::string> picocom = host.ran.back();
  EXPECT_EQ(picocom[3], "38400");
  EXPECT_EQ(picocom.back(), machine() + "/dev/ttyACM0");
  EXPECT_NE(err.str().find("phstation flash: " + machine() + "/dev/ttyACM0 at 38400 baud"),
            std::string::npos)
      << err.str();

  plug_in_board("0E10A2B4", "ttyACM1");
  EXPECT_EQ(front("flash tarnwick --serial 0E10A2B4 --monitor"), 0) << err.str();
  EXPECT_EQ(host.ran.back()[3], "115200");
  EXPECT_EQ(host.ran.back().back(), machine() + "/dev/ttyACM1");
  EXPECT_EQ(host.ran[host.ran.size() - 2][2], "adapter serial 0E10A2B4");

  host.failing = "openocd";
  EXPECT_EQ(front("flash quellor --serial 0E10A2B3 --monitor"), 1);
  EXPECT_NE(err.str().find("flashing quellor failed"), std::string::npos) << err.str();
  EXPECT_EQ(names(host.ran).back(), "openocd");
}

TEST_F(Front, VersionInThisCheckout) {
  front::RealHost real;
  std::string described;
  ASSERT_EQ(
      real.capture({{"git", "-C", PHS_SOURCE_DIR, "describe", "--always", "--dirty"}}, described),
      0);
  for (const char* args : {"--version", "version"}) {
    front::Context c{PHS_SOURCE_DIR, work, out, err, real, {}, {}};
    out.str("");
    EXPECT_EQ(front::front_main(c, {args}), 0);
    EXPECT_EQ(out.str(), "phstation " + described);
  }
}

// The skipped tests ctest's log names, with their reasons.
TEST(HostTestSkips, FromCtestsLog) {
  const std::string log =
      "1/3 Test: Board.Thing\n"
      "tests/x.cpp:10: Skipped\n"
      "no qemu-system-arm\n"
      "2/3 Test: Cases/Table.Row/1  # GetParam() = 4\n"
      "tests/y.cpp:20: Skipped\n"
      "\n"
      "3/3 Test: Front.Passes\n"
      "tests/z.cpp:30: Failure\n";
  const std::vector<std::string> skips = front::host_test_skips(log);
  const std::vector<std::string> expected = {"Board.Thing: no qemu-system-arm",
                                             "Cases/Table.Row/1: no reason given"};
  EXPECT_EQ(skips, expected);
}

}  // namespace

namespace {

// format and lint over the one list of files, git's tracked *.cpp and *.h
// that are in the tree (gone.cpp is not): format says which clang-format
// changed, lint's finding points at format.
TEST_F(Front, FormatAndLintShareTheFileList) {
  std::ofstream(work + "/a.cpp") << "int a;\n";
  std::ofstream(work + "/b.h") << "int  b;\n";
  bool format_fails = false;
  host.answer = [&](const front::Program& p, std::string& said) {
    if (p.args[0] == "git") said = "a.cpp\nb.h\ngone.cpp\n";
    if (p.args[0] != "clang-format") return 0;
    if (p.args[1] == "--dry-run") return 1;
    std::ofstream(work + "/b.h") << "int b;\n";
    return format_fails ? 1 : 0;
  };
  EXPECT_EQ(front_in_work("format"), 0) << err.str();
  EXPECT_TRUE(ran({"clang-format", "-i", "a.cpp", "b.h"}));
  EXPECT_EQ(out.str(), "phstation: format: clang-format changed 1 of 2 files: b.h\n");
  EXPECT_EQ(front_in_work("format"), 0);
  EXPECT_EQ(out.str(), "phstation: format: clang-format changed 0 of 2 files\n");
  format_fails = true;
  EXPECT_EQ(front_in_work("format"), 1);
  EXPECT_NE(err.str().find("clang-format failed"), std::string::npos) << err.str();

  EXPECT_EQ(front_in_work("lint"), 1);
  EXPECT_TRUE(ran({"clang-format", "--dry-run", "-Werror", "a.cpp", "b.h"}));
  EXPECT_NE(err.str().find("phstation: lint: findings above (clang-format)\n"
                           "phstation: lint: ./phstation format applies clang-format's changes"),
            std::string::npos)
      << err.str();
}

// The counts and the failed tests from ctest's output, whatever the reason
// each failed; none without ctest's summary line.
TEST(CtestSummary, CountsAndFailures) {
  struct Case {
    const char* output;
    bool found;
    size_t passed;
    std::vector<std::string> failed;
  };
  const Case cases[] = {
      {"  1/3 Test  #1: A.a ....   Passed    0.01 sec\n\n"
       "100% tests passed, 0 tests failed out of 3\n\nTotal Test time (real) =   1.00 sec\n",
       true,
       3,
       {}},
      {"67% tests passed, 2 tests failed out of 6\n\nTotal Test time (real) =   1.00 sec\n\n"
       "The following tests FAILED:\n\t  2 - Board.Thing (Failed)\n"
       "\t  5 - Cases/Table.Row/1 (SEGFAULT)\nErrors while running CTest\n",
       true,
       4,
       {"Board.Thing", "Cases/Table.Row/1"}},
      {"0% tests passed, 1 tests failed out of 1\n\nThe following tests FAILED:\n"
       "\t  7 - Slow.One (Timeout)\n",
       true,
       0,
       {"Slow.One"}},
      {"No tests were found!!!\n", false, 0, {}},
      {"", false, 0, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.output);
    const front::TestSummary s = front::ctest_summary(k.output);
    EXPECT_EQ(s.found, k.found);
    EXPECT_EQ(s.passed, k.passed);
    EXPECT_EQ(s.failed, k.failed);
  }
  EXPECT_EQ(front::summary_line(front::ctest_summary(cases[1].output)),
            "host tests: 4 passed, 2 failed: Board.Thing, Cases/Table.Row/1");
  EXPECT_EQ(front::summary_line(front::ctest_summary(cases[0].output)), "host tests: 3 passed");
}

// test host -R: the chip images and the host side built, then ctest on the
// pattern with its output in the log it names; the summary and the exit
// status from what ctest said. A failed build runs no test.
TEST_F(Front, TestHostRunsTheSubset) {
  struct Case {
    const char* ctest_says;
    int ctest_status;
    int status;
    const char* shown;
  };
  const Case cases[] = {
      {"100% tests passed, 0 tests failed out of 2\n", 0, 0, "host tests: 2 passed\n"},
      {"50% tests passed, 1 tests failed out of 2\n\nThe following tests FAILED:\n"
       "\t 9 - Front.B (Failed)\n",
       8, 1, "host tests: 1 passed, 1 failed: Front.B\n"},
      {"No tests were found!!!\n", 8, 1, "the end of its log:\nNo tests were found!!!\n"},
  };
  const std::string chip = work + "/build/tm4c123";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ctest_says);
    host.answer = [&](const front::Program& p, std::string&) {
      if (p.args[0] != "ctest") return 0;
      write_output(p, k.ctest_says);
      return k.ctest_status;
    };
    EXPECT_EQ(front_in_work("test host -R Front"), k.status);
    const std::vector<std::vector<std::string>> expected = {
        {"cmake", "--preset", "tm4c123"},
        {"cmake", "--build", "--preset", "tm4c123"},
        {"cmake", "--preset", "host", "-DPHS_CHIP_BUILD_DIR=" + chip},
        {"cmake", "--build", "--preset", "host"},
        {"ctest", "--preset", "host", "-R", "Front", "--no-tests=error"}};
    EXPECT_EQ(host.ran, expected);
    EXPECT_NE((out.str() + err.str()).find(k.shown), std::string::npos) << out.str() << err.str();
    EXPECT_NE(out.str().find("host tests: the whole log is build/host/Testing/host-tests.log"),
              std::string::npos)
        << out.str();
    std::ifstream in(work + "/build/host/Testing/host-tests.log");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              k.ctest_says);
    EXPECT_EQ(err.str().find('\r'), std::string::npos) << "progress in a pipe";
  }
  host.answer = nullptr;
  host.status = 1;
  EXPECT_EQ(front_in_work("test host"), 5);
  EXPECT_EQ(host.ran.size(), 1u);
}

// A line of progress is drawn and redrawn in place on a terminal, and is
// nothing at all in a pipe.
TEST(Progress, OnATerminalOnly) {
  for (const bool terminal : {true, false}) {
    std::ostringstream out, err;
    FakeHost host;
    front::Context c{"/", "/", out, err, host, {}, {}};
    c.stderr_terminal = terminal;
    {
      front::Progress progress(c);
      progress.show("lint: 1 of 2");
      progress.show("lint: 2 of 2");
      progress.clear();
      err << "finding\n";
      progress.show("lint: 2 of 2");
    }
    EXPECT_EQ(err.str(), terminal ? "\rlint: 1 of 2\033[K\rlint: 2 of 2\033[K\r\033[Kfinding\n"
                                    "\rlint: 2 of 2\033[K\n"
                                  : "finding\n");
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
