// The monitor's commands: time, send "TEXT", log [N] and help.
#include "runner/gdb_monitor.h"

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "runner/script.h"

namespace runner {

namespace {

// Answers the text commands a gdb user gives with "monitor", working on the script player's board.
// board_monitor returns a closure that trims the command, splits off its first word and hands the
// rest to the helper for that word. It keeps no state between commands: the time, the events and
// the board itself are looked up afresh for each one. Mistakes in a command come back as answer
// text.
constexpr std::string_view kHelp =
    "monitor time        board time, in seconds and in the board's cycles\n"
    "monitor send \"TEXT\" TEXT on the operator link now, as a script's send\n"
    "monitor log [N]     the run's last N events (10 unless given), as --log words them\n"
    "monitor reset       back to reset: board time 0, SRAM painted, the script from its start\n"
    "monitor help        this list\n";

// For "  log 5 " first is 2 and last is 6, so five characters remain: "log 5".
std::string trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

std::string board_time(ScriptBoard& board, uint64_t ahead) {
  const uint64_t now = board.now() + ahead;
  char text[96];
  // time_of(1.0) is the board's own count for one second, so the division holds for any time unit.
  // At 16000000 a second, a count of 24000000 prints as 1.500000 s.
  std::snprintf(text, sizeof text, "board time %.6f s (%" PRIu64 " cycles)\n",
                static_cast<double>(now) / static_cast<double>(board.time_of(1.0)), now);
  return text;
}

// The line as a script's, so that its text takes the script's escapes.
gdbserver::MonitorAnswer send(ScriptBoard& board, const std::string& command) {
  std::istringstream line(command);
  try {
    const std::vector<Action> actions = parse_script(line);
    board.send(Link::Operator, actions.at(0).bytes);
    // Only a successful send sets the answer's second value to true.
    return {"sent " + std::to_string(actions[0].bytes.size()) + " bytes\n", true};
  } catch (const ScriptError& e) {
    // Its words without the script's line number.
    const std::string_view what = e.what();
    return {"monitor send: " + std::string(what.substr(what.find(": ") + 2)) + "\n"};
  }
}

std::string log(ScriptBoard& board, const std::string& count) {
  size_t n = 10;
  if (!count.empty()) {
    const std::optional<double> value = decimal(count);
    // The round trip through size_t rejects fractions: 2.5 becomes 2, which differs.
    if (!value || *value != static_cast<double>(static_cast<size_t>(*value)))
      return "monitor log: N is a whole number\n";
    n = static_cast<size_t>(*value);
  }
  std::vector<LogEvent> events = board.events();
  // With 25 events and N at 10, the first 15 go. The size check keeps the end of the range from
  // falling before its beginning.
  if (events.size() > n) events.erase(events.begin(), events.end() - static_cast<ptrdiff_t>(n));
  if (events.empty()) return "no events yet\n";
  return log_text(events);
}

}  // namespace

// The closure refers to the caller's pointer variable, not to a copy, so it sees a board that is
// made or replaced later. That variable must outlive the monitor and be a ScriptBoard* itself, as
// a pointer of a derived type would bind a temporary.
gdbserver::Monitor board_monitor(ScriptBoard* const& board_at, std::function<uint64_t()> ahead) {
  return
      [&board_at, ahead = std::move(ahead)](std::string_view command) -> gdbserver::MonitorAnswer {
        const std::string text = trim(command);
        if (board_at == nullptr)
          return {
              "the board is still being made: monitor commands work from its first "
              "instruction on (break main, then continue)\n"};
        ScriptBoard& board = *board_at;
        const std::string word = text.substr(0, text.find_first_of(" \t"));
        const std::string arg = trim(std::string_view(text).substr(word.size()));
        if (word == "time" && arg.empty()) return {board_time(board, ahead())};
        // send gets the whole text, because the script parser needs the word "send" too.
        if (word == "send") return send(board, text);
        if (word == "log") return {log(board, arg)};
        if (word == "help" && arg.empty()) return {std::string(kHelp)};
        return {"unknown monitor command '" + text + "'; monitor help lists them\n"};
      };
}

}  // namespace runner
