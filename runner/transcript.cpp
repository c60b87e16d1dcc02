// A session's traffic as lines of text.
#include "runner/transcript.h"

#include <cstdio>

#include "runner/front_end.h"
#include "runner/script.h"

namespace runner {

namespace {

// A line's columns before the quoted bytes.
std::string columns(const std::string& time, const char* link, const char* way) {
  char text[96];
  std::snprintf(text, sizeof text, "%11s  %-8s  %-3s  ", time.c_str(), link, way);
  return text;
}

}  // namespace

std::string transcript(const SessionRecord& record, const std::string& title) {
  std::string text = "# " + title + ": " + seconds_text(record.end) + " s of board time\n";
  text += columns("time (s)", "link", "way") + "bytes, in a script's TEXT notation\n";
  for (const TextRun& run : record.runs) {
    std::string head =
        columns(seconds_text(run.start), sim::link_name(run.link), direction_word(run.direction));
    const size_t indent = head.size();
    for (const std::string& line : escaped_lines(run.bytes, kTerminalColumns - indent - 2)) {
      text.append(head).append(1, '"').append(line).append("\"\n");
      head.assign(indent, ' ');
    }
  }
  return text;
}

}  // namespace runner
