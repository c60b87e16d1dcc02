// The table of commands, which the help, the dispatch, the suggestions for
// a misspelt command and the tests read, and the dispatch itself.
#include "front/commands.h"

#include <algorithm>
#include <sstream>

namespace front {

// Turns a ./phstation command line into a call of one command's handler, and writes the help, the
// refusals and the spelling suggestions that go with it. One table drives it all: front_main()
// looks the command up there and calls its handler with the remaining arguments, while the usage
// functions lay out the table's texts again for each kind of help. The Context passed along
// carries the output streams and the verbose flag. A refusal leaves by an Exit exception, which
// front_main() turns into the exit status, so code after a refusal does not run.
const std::vector<Command>& commands() {
  // Each row is the name typed, the summary for the short usage, the help text and the handler.
  // The rows' order is the order both usage lists print. The help's layout is parsed by
  // whole_help(): the synopsis starts after two spaces and has no double space inside, the text
  // starts at column 25, and a text line indented less than that and starting with the command's
  // name opens a further form. The table is static, so pointers and references into it stay valid
  // after the call that made them.
  static const std::vector<Command> table = {
      {"setup", "install the Debian packages the build and the tests need",
       R"~(  setup                  install the Debian packages the build and the tests need (as
                         root), or say that all are installed; every other command
                         does this first when one is missing)~",
       cmd_setup},
      {"build", "build the host side and the chip images",
       R"~(  build [-v] [IMAGE]
                         build the host side (simulated board, simulator, tests) and
                         the firmware images for the chip; with IMAGE only that
                         image's chip image and its host module. -v shows the
                         build's commands. Prints each image's flash and RAM use
                         and links compile_commands.json at the top for editors
                         (clangd))~",
       cmd_build},
      {"clean", "remove the build trees",
       R"~(  clean                  remove the build trees under build/ and the top's
                         compile_commands.json, saying which; keeps the package
                         stamp and what runs found (the fuzz corpus and findings,
                         build/crosscheck/))~",
       cmd_clean},
      {"run", "run an image on the simulated board, its ARM core or a board",
       R"~(  run IMAGE [-v] [OPTIONS]
                         run an image (bridge_image, quellor or tarnwick) on the
                         simulated board, building what changed first. Without
                         --script the terminal is the operator's: keys go to the
                         operator link, its bytes come back, board time runs with
                         the wall clock; Ctrl-] ends.
                         A simulated sensor circuit answers on the sensor link and
                         a status line on stderr shows the LED and its traffic:
                           --pty                the operator link on a new
                                                pseudo-terminal (its path is printed)
                                                for picocom, minicom or screen
                           --monitor            that pseudo-terminal with picocom
                                                on it in this terminal, without the
                                                status line; Ctrl-T q (or picocom's
                                                Ctrl-A Ctrl-X) quits
                           --speed FACTOR       board seconds per wall second (1)
                           --fast               pauses pass at once
                           --quiet              no status line
                           --no-sensor          no sensor circuit
                           --ph VALUE           the circuit's reading (7.0)
                         --arm runs the chip image itself (build/tm4c123/IMAGE.bin)
                         on the simulated board's ARM core, live or scripted, each
                         instruction taking the chip's cycles (--timing chip, the
                         default) or none, as the host build (--timing instant).
                         With a script, board time runs as fast as it can:
                           --script FILE        what the terminal and the sensor send
                           --operator-out FILE  operator-link bytes (default: stdout)
                           --sensor-out FILE    sensor-link bytes
                           --log FILE           one event a line, board time in us
                           --max-time SECONDS   stop after that board time (600)
                           --gdb                with --arm: gdb's remote protocol on
                                                stdin and stdout, for gdb's
                                                target remote | ./phstation run ...
                           --stop-at SECONDS    with --gdb: halted at that board time
                         Both take --vcd FILE: a logic trace of the four UART lines
                         and the LED; --timeline FILE.svg: a picture of the
                         session over board time (each link's bytes, the LED's
                         flashes, the pauses, the handlers' entries); and
                         --transcript FILE: its traffic for a person to read.
                         --board plays the script on a real board instead: the
                         operator link on its USB serial port (--port DEVICE,
                         else the one /dev/ttyACM*), the sensor link on an
                         optional adapter (--sensor-port DEVICE), reset through
                         OpenOCD first (--no-reset: not), board time from the
                         wall clock; idle is quiet links for --idle-gap SECONDS
                         (1.5); exit 1 when a port cannot be found or opened.
                         Paths are taken from the current directory. Before it
                         builds, run refuses (exit 2) an option the runner does
                         not take or that does not fit the run (an output
                         without --script, a live option with it), a value out
                         of range, a script it cannot read, an output in no
                         directory. Then the exit status is the runner's: 0
                         done, 2 a bad script line or file or an image that
                         cannot be run, 3 the processor parked in a handler,
                         4 --max-time passed first, 6 the firmware did what
                         the simulated board does not model, 7 the processor
                         locked up (--arm), 128 + N signal N)~",
       cmd_run},
      {"monitor", "picocom on a board's operator link",
       R"~(  monitor [IMAGE] [--port DEVICE]
                         picocom on a board's operator link at IMAGE's rate
                         (bridge_image and tarnwick 115200, quellor 38400;
                         without IMAGE 115200), 8N1, on the board's USB serial
                         port (the first /dev/ttyACM*); Ctrl-A Ctrl-X quits.
                         When the other end goes away (the runner quits, the
                         board is unplugged) it says so and ends.
                           --port DEVICE        that serial port instead, for
                                                example the pseudo-terminal of
                                                `run IMAGE --pty`
                         Exit 0 quit or closed at the other end; 1 no board's
                         port found, no such DEVICE, picocom missing or the
                         port failed; 2 an option or image it does not take)~",
       cmd_monitor},
      {"debug", "gdb with an image's symbols, stopped before the firmware runs",
       R"~(  debug IMAGE [--arm | --board | --host] [--script FILE [--stop-at-difference]]
               [-v] [-- GDB-ARGUMENTS]
                         gdb with IMAGE's symbols, stopped before the firmware
                         runs, on one of three targets; without one named, the
                         board when its debug probe (USB 1cbe:00fd) is plugged
                         in and no script is given, else the ARM core:
                           --arm                the chip image (build/tm4c123/IMAGE.elf)
                                                on the simulated board's ARM core,
                                                halted at the reset vector, through
                                                phsim's gdb server, reverse execution
                                                included; its operator link on a
                                                pseudo-terminal whose path is printed
                                                (for `monitor IMAGE --port PATH`)
                           --board              the chip image loaded into a board's
                                                flash through OpenOCD's gdb server,
                                                halted at reset
                           --host               the host build in the simulator
                                                (build/host/phsim): the image's module
                                                and its symbols come when phsim loads
                                                it, and breakpoints may be set before
                                                (`break UARTIntHandler`, then `run`);
                                                the operator link on a pseudo-terminal
                                                whose path is printed (--sim is its
                                                old name)
                           --script FILE        with --arm: plays FILE, its steps at
                                                their board times, the operator link's
                                                bytes then in build/debug/IMAGE.operator
                           --stop-at-difference with a script the cross-check wrote
                                                (build/crosscheck/IMAGE-N.txt): halts
                                                at the board time of the first event
                                                that differs, in the timing it ran
                           -v                   the builds' commands
                           -- GDB-ARGUMENTS     to gdb after these, for example -batch
                                                -ex 'break main' -ex continue, or -ex
                                                continue alone to let the script run
                         Exit status gdb's; 1 the board or a tool missing; 2 an
                         option or image it does not take, a script with another
                         target, --stop-at-difference without a cross-check's
                         script; 5 a build failed)~",
       cmd_debug},
      {"flash", "build the chip image and program a board",
       R"~(  flash IMAGE [-v] [--port DEVICE | --serial SERIAL] [--monitor]
                         build the chip image and program the board on the debug
                         USB port with OpenOCD, or lm4flash when only that is
                         there (OpenOCD is installed when neither is). The
                         board's debug probe (USB 1cbe:00fd) is looked for first:
                         without one it says "no board found" and installs and
                         builds nothing. Of several boards plugged in, one is
                         chosen by:
                           --serial SERIAL      its debug probe's USB serial number
                                                (letters, digits, . _ -; lsusb -v
                                                shows it as iSerial)
                           --port DEVICE        its USB serial port (a /dev/ttyACM*
                                                or a link to one, as monitor takes),
                                                whose probe's number is read from
                                                /sys
                           --monitor            once flashed, picocom on the board's
                                                operator link at IMAGE's rate, as
                                                `monitor IMAGE` opens it (the probe's
                                                USB serial port, or DEVICE); Ctrl-A
                                                Ctrl-X quits
                           -v                   the build's commands
                         Exit 0 flashed (with --monitor: monitor's statuses); 1
                         no board found, DEVICE no board's port, a tool missing
                         or the flashing failed; 2 an option or image it does not
                         take; 5 the build failed)~",
       cmd_flash},
      {"size", "each image's flash and RAM",
       R"~(  size [IMAGE]           each image's flash and RAM against the chip's (256 KB,
                         32 KB); with IMAGE also its largest symbols and each
                         object's share of flash and RAM, from its link map)~",
       cmd_size},
      {"test", "build everything, lint it and run every test",
       R"~(  test [-v]              install what is missing (as root), build everything, lint it
                         and run every test, then each image's fuzzer for a while
                         (PHS_FUZZ_SECONDS, 60) and the cross-check of each
                         image, all three at once: against the ARM core its fuzz
                         corpus, the seeds and random inputs for
                         PHS_CROSSCHECK_SECONDS (25).
                         Six steps: packages, builds, lint, host tests, fuzzing,
                         ARM cross-check, each named as it starts
                         and ended with a line that it passed or FAILED; a failed
                         step does not stop the ones after it, a failed install or
                         build does. Ends with each step's result and time and
                         every test, or part of the front command's test, that
                         was skipped, with its reason. Exit 0 all passed, 1 a step
                         failed, 5 a build failed.
                         The host tests print a line of counts and the tests
                         that failed; ctest's whole output is in
                         build/host/Testing/host-tests.log. On a terminal the
                         long steps show their progress on a line of their own.
  test host [-v] [-R PATTERN]
                         build what the host tests need (the chip images and the
                         host side) and run them, or those ctest's -R PATTERN
                         picks, with the same summary; test -R alone is refused.
                         Exit 0 all passed, 1 a test failed or none matched, 5 a
                         build failed)~",
       cmd_test},
      {"lint", "static analysis of every source and script",
       R"~(  lint                   static analysis: clang-format's check of every tracked C++
                         file and shellcheck over the shell scripts; clang-tidy (the
                         checks in .clang-tidy) over the firmware, the simulator, the
                         host programs, the tests and the benchmarks, and cppcheck
                         over all but the tests and the benchmarks, each file with its
                         build's flags; fails on any finding)~",
       cmd_lint},
      {"format", "clang-format in place over lint's files",
       R"~(  format                 apply clang-format (.clang-format) in place to every tracked
                         C++ file that lint checks the format of, and say how many
                         it changed and which)~",
       cmd_format},
      {"bench", "benchmarks against their targets",
       R"~(  bench [--benchmark_...]
                         benchmarks (Google Benchmark, optimised, no sanitizers): board
                         seconds simulated per wall second for a session of each
                         image and a long one of quellor, in process and as a
                         whole phsim run, and the same on the ARM core (the chip
                         images' own bytes; the long one with the chip's timing
                         too); quellor's session paced by waits on the simulated
                         board; each fuzzer's inputs a second; the cross-check's
                         inputs a second; what `run` adds to phsim; phsim's gdb
                         server (a continue with breakpoints set, board seconds
                         per wall second, and a reverse step and a reverse
                         continue, in milliseconds). Ends with a table of them
                         against their targets. The benchmark program's own
                         options (--benchmark_filter=REGEX, ...) go to it)~",
       cmd_bench},
      {"fuzz", "run an image's fuzzer",
       R"~(  fuzz IMAGE [SECONDS]   run an image's fuzzer (libFuzzer over the simulated board)
                         for SECONDS (600) on build/fuzz/corpus/IMAGE; what it
                         finds goes to build/fuzz/findings/. Ends with a line of
                         the inputs it ran, how many a second, and its findings;
                         exit 1 on a finding)~",
       cmd_fuzz},
      {"crosscheck", "the host build against the chip image on the ARM core",
       R"~(  crosscheck IMAGE [INPUTS] [--chip-timing]
                         replay INPUTS (1000) inputs on the image's host build and
                         on its chip image on the simulated board's ARM core, and
                         compare their event logs exactly: every byte on both
                         links and every LED edge at its board time, and how each
                         run ended. Inputs: the fuzz corpus, the seeds, then
                         random sessions (PHS_CROSSCHECK_SEED, 1). Worker
                         processes: PHS_CROSSCHECK_WORKERS, one a processor.
                         Exit 0 when all agree;
                         else 1, and each difference is a script in
                         build/crosscheck/ with both runs' outputs; 3 when an
                         image cannot be run.
                         --chip-timing runs the chip image on the ARM core with
                         instant timing and with the chip's, and lists each input
                         whose bytes or their order differ (the firmware's
                         behaviour hangs on its own speed there: a key in a
                         pause's last cycles), the first 20 written and shortened
                         as build/crosscheck/IMAGE-chip-N.txt; its last line
                         counts them. Exit 0 then; 1 only when two runs end
                         otherwise (one parks in a handler or runs out of board
                         time) or do not finish)~",
       cmd_crosscheck},
      {"version", "the commit this tree is at",
       R"~(  version                the commit this tree is at (git describe --always --dirty:
                         -dirty when it has changes), unknown outside a git
                         checkout; also ./phstation --version)~",
       cmd_version},
  };
  return table;
}

// A linear search for the exact name: case counts, and an abbreviation does not match. The pointer
// is to the row in the static table, so callers neither own nor free it; an unknown name gives
// null, which they have to test before using it.
const Command* find_command(std::string_view name) {
  for (const Command& command : commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

namespace {

// The table's help is in two columns: "  NAME SYNOPSIS" (more of the
// synopsis on lines indented less than the text), the text from this column.
constexpr size_t kTextColumn = 25;
// Only synopses are filled to this width. The help's text lines are printed with the breaks they
// have in the table, two columns further in, so their length has to be kept down there.
constexpr size_t kHelpWidth = 79;
// The mark is a control character so that no line of ordinary help text can start with it. It lets
// one list hold both kinds of line in their order, and it is cut off again before the line is
// printed.
constexpr char kForm = '\x01';  // marks a further usage line among the text's

// Both command_usage() and full_usage() put this after the commands' texts, as "the text above"
// requires. A command with statuses of its own names them in its table text, which then takes
// precedence over this list.
const char* const kExitStatus =
    "Exit status, where the text above names no other: 0 done; 1 the command\n"
    "failed (a test, a missing board or tool); 2 a command, option or argument\n"
    "that is not known or not valid, refused before anything runs; 5 a build\n"
    "failed.\n";

// LEAD and the synopsis, filled to the width; a bracketed group is not
// broken, and the lines after the first start under the command's first
// argument.
std::string wrap_synopsis(const std::string& lead, std::string_view name,
                          const std::string& synopsis) {
  // Starts with one empty group, so that back() is valid from the first character on.
  std::vector<std::string> groups(1);
  int depth = 0;
  for (const char ch : synopsis) {
    // Only a space outside all brackets ends a group, so "[--arm | --board | --host]" stays whole.
    // The test for an empty group makes a run of spaces count as one separator.
    if (ch == ' ' && depth == 0) {
      if (!groups.back().empty()) groups.emplace_back();
      continue;
    }
    // A depth rather than a flag, because groups nest: in "[--script FILE [--stop-at-difference]]"
    // the inner bracket's end brings the depth from 2 to 1, and the group goes on until the outer
    // one closes.
    depth += ch == '[' ? 1 : ch == ']' ? -1 : 0;
    groups.back() += ch;
  }
  // The 1 is for the space after the name. With the lead "usage: ./phstation " (19 characters) and
  // "debug" (5), further lines are indented by 25.
  const std::string indent(lead.size() + name.size() + 1, ' ');
  // The whole result grows in `text`, while `line` mirrors only its last line, to measure it.
  // Whatever is added to one has to be added to the other, or the breaks fall in the wrong place.
  // The command's name is not added here, as it is the synopsis's own first word.
  std::string text = lead + groups[0], line = text;
  for (size_t i = 1; i < groups.size(); ++i) {
    // The 1 is the space that would join the group to the line. For debug's usage, the line is 57
    // wide after "[--arm | --board | --host]"; the next group's 38 would make it 96, over 79, so
    // it moves to a new line, which is then 25 + 38 = 63 wide. A group too wide for a line of its
    // own is not split but runs past the width.
    if (line.size() + 1 + groups[i].size() > kHelpWidth && line != indent) {
      text += "\n" + indent;
      line = indent;
    } else {
      text += " ";
      line += " ";
    }
    text += groups[i];
    line += groups[i];
  }
  return text + "\n";
}

// One command's help as a whole text: LEAD and its synopsis, a blank line
// where GAP, then its text indented by two.
std::string whole_help(const Command& command, const std::string& lead, bool gap) {
  std::string synopsis;
  std::vector<std::string> lines;
  // Stays true from the first line until the first piece of text is found, either on a synopsis
  // line or on a line of its own. It does not become true again, so a later line with a small
  // indent is not taken for more of the first synopsis.
  bool in_synopsis = true;
  std::istringstream in{std::string(command.help)};
  for (std::string line; std::getline(in, line);) {
    // A blank line has no such character and find_first_not_of() gives npos; the minimum makes
    // that the line's length, which substr() and compare() below accept as a position, where npos
    // would make them throw.
    const size_t indent = std::min(line.find_first_not_of(' '), line.size());
    // The first line is synopsis whatever its indent; after it, only lines that start left of the
    // text column are. So debug's second line, "[-v] [-- GDB-ARGUMENTS]", is joined to its first,
    // while build's second line, at column 25, already begins the text.
    if (in_synopsis && (synopsis.empty() || indent < kTextColumn)) {
      // Two spaces in a row end the synopsis on a line that also holds text. In "  setup",
      // followed by 18 spaces and "install", the indent is 2, the gap is found at 7 and the text
      // at 25. Without such a gap the synopsis runs to the end of the line.
      const size_t gap_at = std::min(line.find("  ", indent), line.size());
      synopsis += (synopsis.empty() ? "" : " ") + line.substr(indent, gap_at - indent);
      const size_t text_at = line.find_first_not_of(' ', gap_at);
      // Nothing after the gap: the line was synopsis alone, and the next one may still continue
      // it, so in_synopsis stays true.
      if (text_at == std::string::npos) continue;
      in_synopsis = false;
      lines.push_back(line.substr(text_at));
      continue;
    }
    in_synopsis = false;
    // The indent matters as much as the name: a sentence of the text may well begin with the
    // command's name, but it does so at the text column and remains text.
    if (indent < kTextColumn && line.compare(indent, command.name.size(), command.name) == 0) {
      // A further form of the command ("  test host [-R PATTERN]"): a
      // usage line of its own, its text under it.
      lines.push_back(std::string(1, kForm) + line.substr(indent));
      continue;
    }
    // Cuts off at most the text column, so a line set further in keeps the rest of its indent:
    // run's "--pty" line, at column 27, keeps 2 spaces and so still stands in under the text
    // around it. A line indented less loses only its own spaces, not its first letters.
    lines.push_back(line.substr(std::min(indent, kTextColumn)));
  }
  // This has to wait for the loop's end, since the synopsis may go on over several lines of the
  // help.
  std::string text = wrap_synopsis(lead, command.name, synopsis) + (gap ? "\n" : "");
  // The table's texts leave out their final full stop, which is added here, once, to the last line
  // of all. A form that is followed by another one has to bring its own, as the first text of test
  // does.
  if (!lines.empty() && !lines.back().ends_with(".")) lines.back() += ".";
  for (const std::string& line : lines) {
    // A further form gets the same lead and wrapping as the first one, with a blank line before it
    // to set it off from the text above. substr(1) drops the mark.
    if (!line.empty() && line[0] == kForm) {
      text += "\n" + wrap_synopsis(lead, command.name, line.substr(1)) + (gap ? "\n" : "");
    } else {
      // A blank line gets no indent, so that the help has no trailing spaces.
      text += (line.empty() ? "" : "  ") + line + "\n";
    }
  }
  return text;
}

}  // namespace

// An unknown name gives an empty string rather than a refusal, so a caller that wants to report
// the name has to look it up first, as front_main() does for "help NAME".
std::string command_usage(std::string_view name) {
  const Command* command = find_command(name);
  if (command == nullptr) return {};
  return whole_help(*command, "usage: ./phstation ", true) + "\n" + kExitStatus;
}

// The commands' texts come without the blank line under each synopsis that a single command's help
// has; here blank lines separate the commands instead. The statuses that run passes on come after
// the general list, because they add to it.
std::string full_usage() {
  std::string text =
      "usage: ./phstation [-v] COMMAND [ARGS]\n"
      "       ./phstation COMMAND --help     (that command's help alone)\n"
      "       ./phstation --version\n";
  for (const Command& command : commands())
    text += "\n" + whole_help(command, "./phstation ", false);
  text += "\n-v (before the command or among its options) shows the commands of each build.\n";
  text += kExitStatus;
  text +=
      "run passes on its runner's own (3 parked, 4 --max-time, 6 not modelled by\n"
      "the simulated board, 7 locked up, 128 + N a signal).\n";
  return text;
}

// The brief list, which front_main() writes to the error stream when no command is given. It uses
// only names and summaries, not the long help texts.
std::string short_usage() {
  std::string text = "usage: ./phstation [-v] COMMAND [ARGS]\n\n";
  for (const Command& command : commands()) {
    std::string name(command.name);
    // Pads the name to a column of 12, which leaves two spaces after the longest one, "crosscheck"
    // (10). resize() also shortens, so a name of more than 12 letters would be cut off here and
    // the column would have to grow with it.
    name.resize(12, ' ');
    text += "  " + name + std::string(command.summary) + "\n";
  }
  text += "\n./phstation COMMAND --help says what one takes; ./phstation --help says all.\n";
  return text;
}

// The fewest insertions, deletions, replacements and swaps of two neighbouring letters that turn A
// into B, by dynamic programming over their prefixes. "tset" is 1 from "test", where without the
// swap it would be 2. Time and memory grow with the product of the two lengths, so callers should
// bound them.
size_t edit_distance(std::string_view a, std::string_view b) {
  const size_t n = a.size(), m = b.size();
  std::vector<size_t> d((n + 1) * (m + 1));
  // Entry (i, j) is the distance between the first i letters of A and the first j of B, kept row
  // by row in one vector; a row has m + 1 entries because the empty prefix counts too.
  const auto at = [&](size_t i, size_t j) -> size_t& { return d[i * (m + 1) + j]; };
  // Against an empty prefix the distance is the other prefix's length: all its letters are deleted
  // or inserted. These two loops also make empty arguments work, since the main loops then do not
  // run and at(n, m) is already right.
  for (size_t i = 0; i <= n; ++i) at(i, 0) = i;
  for (size_t j = 0; j <= m; ++j) at(0, j) = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // In order: drop a letter of A, insert one of B, or pair the two last letters, which costs
      // nothing when they are equal. All three entries are filled by now, as i and j both go
      // upwards.
      size_t best = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      // The last two letters of each prefix are the same pair, swapped. The tests of i and j come
      // first because the indices are unsigned, and i - 2 or j - 2 would wrap round for a prefix
      // of one letter.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        best = std::min(best, at(i - 2, j - 2) + 1);
      at(i, j) = best;
    }
  }
  return at(n, m);
}

// Gives one command's name or an empty string. It would rather say nothing than guess: when
// several commands are equally near, none is named. An unambiguous beginning of a name wins over
// any spelling distance, so "cross" gives "crosscheck" though five letters are missing.
std::string suggestion(std::string_view word) {
  std::vector<std::string_view> near, prefixed;
  // Both the limit and the best distance so far. A command at exactly 3 still enters the list, by
  // the equality below, and one further away does not.
  size_t closest = 3;
  // Bounds the distance table for an absurdly long word. Nothing is lost by it: the longest name
  // has 10 letters, so a word of more than 20 is at least 11 changes from each command and a
  // prefix of none.
  if (word.size() <= 20) {
    for (const Command& command : commands()) {
      // A single letter is too little to go on, so a beginning counts from two letters up.
      if (word.size() >= 2 && command.name.starts_with(word)) prefixed.push_back(command.name);
      const size_t distance = edit_distance(word, command.name);
      if (distance < closest) {
        closest = distance;
        // A nearer command throws out those found so far, so the list holds only names at the
        // current best distance.
        near = {command.name};
      } else if (distance == closest) {
        near.push_back(command.name);
      }
    }
  }
  // In a word of up to four letters, two changes would replace half of it or more, and nearly any
  // short word would resemble some command; there only a distance of 1 counts. This comes before
  // the prefix rule, which short words may still use.
  if (word.size() < 5 && closest > 1) near.clear();
  if (prefixed.size() == 1) near = prefixed;
  return near.size() == 1 ? std::string(near.front()) : std::string();
}

namespace {

// Marked as not returning because front_main() goes on to use the looked-up command right after
// calling it for a null one. That holds only while refuse() itself does not return.
[[noreturn]] void refuse_command(Context& c, const std::string& word) {
  const std::string near = suggestion(word);
  refuse(c, "",
         "unknown command '" + word + "'" + (near.empty() ? "" : "; did you mean " + near + "?"));
}

}  // namespace

// For a handler to call on its arguments before it acts on them: front_main() looks for help only
// in the command's place, so in "build --help" the option arrives here. True means the help has
// been printed and the handler has nothing left to do.
bool asks_help(Context& c, std::string_view command, const Args& args) {
  for (const std::string& a : args) {
    // What follows "--" is for another program: in "debug IMAGE -- --help" the help asked for is
    // gdb's.
    if (a == "--") return false;
    if (a == "-h" || a == "--help") {
      c.out << command_usage(command);
      return true;
    }
  }
  return false;
}

// The argument check for commands that take none. It returns normally only when the list is empty
// or, with VERBOSE_TOO, holds nothing but "-v"; the first other argument is refused.
void no_arguments(Context& c, std::string_view command, const Args& args, bool verbose_too) {
  for (const std::string& a : args) {
    // Without VERBOSE_TOO, "-v" falls through to the next branch and is refused like any unknown
    // option, rather than being accepted and having no effect.
    if (a == "-v" && verbose_too) {
      c.verbose = true;
    } else if (a.starts_with("-")) {
      refuse(c, command, "unknown option '" + a + "'");
    } else {
      refuse(c, command, "takes no arguments: '" + a + "'");
    }
  }
}

// ARGV starts with the first argument, without the program's name. The result is the process's
// exit status: the handler's own, or the one carried by an Exit thrown anywhere below.
int front_main(Context& c, const Args& argv) {
  try {
    size_t first = 0;
    // Takes "-v" before the command, also when repeated. One after the command is left among its
    // arguments for the handler to deal with.
    while (first < argv.size() && argv[first] == "-v") {
      c.verbose = true;
      ++first;
    }
    if (first == argv.size()) {
      // No command at all, or only "-v", is a mistake and not a request for help: the usage goes
      // to the error stream and the status is a refusal, whereas "help" writes to the output and
      // returns 0.
      c.err << short_usage();
      return kExitRefused;
    }
    const std::string& name = argv[first];
    const Args args(argv.begin() + static_cast<std::ptrdiff_t>(first) + 1, argv.end());
    if (name == "--version") {
      if (!args.empty()) refuse(c, "", "--version takes no arguments: '" + args[0] + "'");
      // Calls the same handler as the "version" command, so both spellings print the same.
      return cmd_version(c, {});
    }
    if (name == "-h" || name == "--help" || name == "help") {
      if (args.empty()) {
        c.out << full_usage();
        return 0;
      }
      // Checked before printing, since command_usage() would return an empty text for an unknown
      // name and the call would seem to succeed. The refusal also brings the spelling suggestion.
      if (find_command(args[0]) == nullptr) refuse_command(c, args[0]);
      c.out << command_usage(args[0]);
      return 0;
    }
    // Has to come after the options accepted above and before the lookup; otherwise an option
    // would be reported as a misspelt command, and "-run", one letter from "run", would even get a
    // suggestion.
    if (name.starts_with("-")) refuse(c, "", "unknown option '" + name + "'");
    const Command* command = find_command(name);
    if (command == nullptr) refuse_command(c, name);
    return command->handler(c, args);
  } catch (const Exit& e) {
    return e.status;
  }
}

}  // namespace front
