// The live sessions' parts: the menu key on the operator's keys, the status
// line fitted to a width and drawn beside the operator's bytes on a
// pseudo-terminal, the phase in words.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/phase.h"
#include "runner/front_end.h"
#include "runner/live_session.h"
#include "runner/status_line.h"

namespace {

using runner::MenuKeys;
using Command = MenuKeys::Command;

// Each case: the reads, in turn, and what reaches the board and which
// commands come, in order.
TEST(MenuKeys, TakesTheRunnersKeysOutOfTheOperatorsKeys) {
  struct Case {
    const char* what;
    bool quit_key;
    std::vector<std::string> reads;
    std::string to_board;
    std::vector<Command> commands;
  };
  const Case cases[] = {
      {"plain keys", true, {"E\r8"}, "E\r8", {}},
      {"help between keys", true, {"a\x14hb"}, "ab", {Command::Help}},
      {"reset, upper case", true, {"\x14R"}, "", {Command::Reset}},
      {"quit, the rest not sent", true, {"x\x14qy"}, "x", {Command::Quit}},
      {"Ctrl-T twice is one Ctrl-T", true, {"\x14\x14k"}, "\x14k", {}},
      {"the menu key split over reads", true, {"a\x14", "hb"}, "ab", {Command::Help}},
      {"an unknown letter", true, {"\x14z1"}, "1", {Command::Unknown}},
      {"Ctrl-] quits",
       true,
       {"k\x1d"
        "E"},
       "k",
       {Command::Quit}},
      {"Ctrl-] passes where it does not quit", false, {"k\x1d"}, "k\x1d", {}},
      {"two commands in one read", true, {"\x14h\x14r"}, "", {Command::Help, Command::Reset}},
      // As other embedded monitors take them: Ctrl-T Ctrl-H, Ctrl-R, Ctrl-X.
      {"help, reset and quit by Ctrl",
       true,
       {"a\x14\x08", "\x14\x12", "\x14\x18"},
       "a",
       {Command::Help, Command::Reset, Command::Quit}},
      {"Ctrl-X quits on the port too", false, {"\x14\x18k"}, "", {Command::Quit}},
      {"a Ctrl letter alone goes to the firmware", true, {"\x08\x12\x18"}, "\x08\x12\x18", {}},
  };
  for (const Case& c : cases) {
    MenuKeys keys(c.quit_key);
    std::string to_board;
    std::vector<Command> commands;
    for (std::string typed : c.reads) {
      while (!typed.empty()) {
        std::string rest;
        const MenuKeys::Result r = keys.take(typed, rest);
        to_board += r.to_board;
        if (r.command != Command::None) commands.push_back(r.command);
        if (r.command == Command::Quit) rest.clear();
        typed = rest;
      }
    }
    EXPECT_EQ(to_board, c.to_board) << c.what;
    EXPECT_EQ(commands, c.commands) << c.what;
  }
}

runner::StatusText sample() {
  runner::StatusText t;
  t.image = "quellor";
  t.phase = "reading: type the reply, e.g. 7.02 and Enter";
  t.led = "LED off, 20 flashes";
  t.link = "sensor";
  t.tails = {{"to", {"1", "R", "\\r", "\\n", "\\0{17}"}},
             {"from", {"*", "E", "R", "\\r", "7", ".", "0", "2", "\\r"}}};
  t.help = "Ctrl-T h help";
  t.quit = "Ctrl-] quits";
  return t;
}

// The fixed parts go before the live ones: the help hint, the image, the
// phase's example, the LED; then the traffic's oldest bytes, whole (an
// escape is never cut), then the traffic; the quit key stays.
TEST(StatusLine, FitsTheWidthDroppingTheFixedHintsBeforeTheTraffic) {
  struct Case {
    size_t width;
    std::string line;
  };
  const std::string traffic = "sensor: to \"1R\\r\\n\\0{17}\" from \"*ER\\r7.02\\r\"";
  const Case cases[] = {
      {160, "quellor | reading: type the reply, e.g. 7.02 and Enter | LED off, 20 flashes | " +
                traffic + " | Ctrl-T h help, Ctrl-] quits"},
      {150, "quellor | reading: type the reply, e.g. 7.02 and Enter | LED off, 20 flashes | " +
                traffic + " | Ctrl-] quits"},
      {130, "reading: type the reply, e.g. 7.02 and Enter | LED off, 20 flashes | " + traffic +
                " | Ctrl-] quits"},
      {110, "reading: type the reply | LED off, 20 flashes | " + traffic + " | Ctrl-] quits"},
      {85, "reading: type the reply | " + traffic + " | Ctrl-] quits"},
      {79,
       "reading: type the reply | sensor: to \"..\\n\\0{17}\" from \"...02\\r\" | Ctrl-] quits"},
      {75, "reading: type the reply | sensor: to \"..\\0{17}\" from \"..2\\r\" | Ctrl-] quits"},
      {70, "reading: type the reply | Ctrl-] quits"},
      {39, "reading: type the reply | Ctrl-] quits"},
      {30, "reading: type t | Ctrl-] quits"},
      {10, "Ctrl-] qui"},
  };
  for (const Case& c : cases) {
    const std::string line = runner::fit(sample(), c.width);
    EXPECT_EQ(line, c.line) << c.width;
    EXPECT_LE(line.size(), c.width);
  }
  // The chip image's bytes on the ARM core: the image's short form stays
  // after the image, while the traffic's newest bytes fit beside it.
  runner::StatusText flashed = sample();
  flashed.image = "quellor (flashed bytes, ARM core)";
  flashed.image_short = "quellor (ARM core)";
  const Case flashed_cases[] = {
      {170,
       "quellor (flashed bytes, ARM core) | reading: type the reply, e.g. 7.02 and Enter | "
       "LED off, 20 flashes | " +
           traffic + " | Ctrl-] quits"},
      {140, "quellor (ARM core) | reading: type the reply | LED off, 20 flashes | " + traffic +
                " | Ctrl-] quits"},
      {95,
       "quellor (ARM core) | reading: type the reply | sensor: to \"..\\0{17}\" from "
       "\"..\\r\" | Ctrl-] quits"},
      {85, "reading: type the reply | " + traffic + " | Ctrl-] quits"},
      {70, "quellor (ARM core) | reading: type the reply | Ctrl-] quits"},
      {50, "reading: type the reply | Ctrl-] quits"},
  };
  for (const Case& c : flashed_cases) EXPECT_EQ(runner::fit(flashed, c.width), c.line) << c.width;
  // A link with no bytes yet shows no traffic at all.
  runner::StatusText quiet = sample();
  for (runner::StatusText::Tail& t : quiet.tails) t.bytes.clear();
  EXPECT_EQ(runner::fit(quiet, 200),
            "quellor | reading: type the reply, e.g. 7.02 and Enter | LED off, 20 flashes | "
            "Ctrl-T h help, Ctrl-] quits");
}

TEST(StatusLine, ShowsControlBytesEscapedAndNulRunsCounted) {
  const std::vector<std::string> expected = {"1",     "R",    "\\r",  "\\n", "\\0{16}",
                                             "\\x1B", "\\\\", "\\\"", "\\0"};
  EXPECT_EQ(runner::shown_bytes(std::string("1R\r\n", 4) + std::string(16, '\0') + "\x1b\\\"" +
                                std::string(1, '\0')),
            expected);
  EXPECT_EQ(runner::shown_bytes(std::string(30, 'x')).size(), runner::kTrafficShown);
}

// What the terminal's side of a pseudo-terminal has been sent so far.
std::string drain(int master) {
  std::string got;
  char buffer[512];
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  return got;
}

// The firmware's greeting starts with ESC[1;1H, and the bytes go out as the
// board sends them: the status line must not put its own sequence between
// the ESC and the rest, nor stay erased after it.
TEST(StatusLine, WaitsForTheEndOfTheOperatorsControlSequence) {
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
  {
    runner::StatusLine line(runner::StatusLine::Place::BottomRow, slave);
    runner::StatusText text = sample();
    line.show(text);
    EXPECT_NE(drain(master).find("reading: type the reply"), std::string::npos);
    const auto later = [] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); };
    for (const std::string& cut : {std::string("\x1b"), std::string("\x1b[1;")}) {
      line.passed(cut.data(), cut.size());
      text.phase = "press any key " + cut;
      later();
      line.show(text);
      EXPECT_EQ(drain(master), "") << "inside " << cut.size() << " bytes of a sequence";
      const std::string end = cut.size() == 1 ? "[1;1H" : "1H";
      line.passed(end.data(), end.size());
      later();
      line.show(text);
      EXPECT_NE(drain(master).find("press any key"), std::string::npos);
    }
    // A sequence that ends within one write leaves the line free at once,
    // and has it drawn again though its text did not change.
    const std::string whole = "\x1b[2J";
    line.passed(whole.data(), whole.size());
    later();
    line.show(text);
    EXPECT_NE(drain(master).find("press any key"), std::string::npos);
  }
  close(slave);
  close(master);
}

TEST(Phase, NamesWhatTheFirmwareWaitsFor) {
  using runner::Firmware;
  struct Case {
    Firmware firmware;
    runner::FirmwareState state;
    const char* phase;
  };
  const Case cases[] = {
      {Firmware::Converting,
       {.greeted = false, .waiting = false, .ready = phase::kInput},
       "waiting for the greeting"},
      // The converting edition's handler takes a key in the greeting's closing
      // pause as the start of a command line.
      {Firmware::Converting,
       {.greeted = false, .waiting = true, .ready = phase::kInput, .count = 1},
       "command line started during the greeting: Enter ends it"},
      {Firmware::Converting,
       {.greeted = false, .waiting = true, .ready = phase::kInput},
       "waiting for the greeting"},
      {Firmware::Converting,
       {.greeted = true, .waiting = true, .ready = phase::kAnswerPrompt},
       "press any key"},
      {Firmware::Converting,
       {.greeted = true, .waiting = false, .ready = phase::kInput},
       "busy: answering"},
      {Firmware::Converting,
       {.greeted = true, .waiting = true, .ready = phase::kInput},
       "command: a key and Enter"},
      {Firmware::Converting,
       {.greeted = true, .waiting = true, .ready = phase::kInput, .ph_ready = phase::kReading},
       "reading: type the reply, e.g. 7.02 and Enter"},
      // After the first reading every key starts another.
      {Firmware::Converting,
       {.greeted = true, .waiting = true, .ready = phase::kInput, .setup = 1},
       "reading: type the reply, e.g. 7.02 and Enter"},
      {Firmware::Bridge,
       {.greeted = true, .waiting = true, .ready = phase::kInput},
       "command: a key and Enter"},
      {Firmware::Console,
       {.greeted = true, .waiting = true, .ready = phase::kAnswerPrompt},
       "press any key"},
      {Firmware::Console,
       {.greeted = true, .waiting = true, .ready = phase::kInput},
       "a key shows the screen again"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runner::phase(c.firmware, c.state), c.phase)
        << static_cast<int>(c.firmware) << " ready " << c.state.ready;
}

// The help and the menu's short keys, on a terminal of 80 columns, wrap no
// line.
TEST(Help, EveryLineFitsATerminalOf80Columns) {
  using runner::Firmware;
  std::vector<std::string> texts = {runner::kMenuKeysShort};
  for (const Firmware f :
       {Firmware::Bridge, Firmware::Converting, Firmware::Console, Firmware::Unknown}) {
    texts.push_back(runner::help_text(f, true));
    texts.push_back(runner::help_text(f, false));
  }
  for (const std::string& text : texts) {
    ASSERT_TRUE(text.ends_with("\r\n")) << text;
    for (size_t at = 0, end; at < text.size(); at = end + 2) {
      end = text.find("\r\n", at);
      const std::string line = text.substr(at, end - at);
      EXPECT_LE(line.size(), runner::kTerminalColumns) << line;
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
  }
}

TEST(Help, ExplainsEachEchoOfTheImage) {
  const std::string bridge = runner::help_text(runner::Firmware::Converting, true);
  for (const char* echo : {" f ", " s ", " t ", " X ", " c ", " R ", " I ", " L0 ", " L1 ", " e "})
    EXPECT_NE(bridge.find(echo), std::string::npos) << echo;
  EXPECT_NE(bridge.find("Ctrl-] quits"), std::string::npos);
  EXPECT_EQ(runner::help_text(runner::Firmware::Converting, false).find("Ctrl-]"),
            std::string::npos);
  EXPECT_NE(runner::help_text(runner::Firmware::Console, true).find("answers it: n"),
            std::string::npos);
  EXPECT_EQ(runner::firmware_of("tarnwick"), runner::Firmware::Console);
}

}  // namespace
