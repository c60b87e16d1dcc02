// Parsing of simulator scripts.
#include "runner/script.h"

#include "runner/run_options.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace runner {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// TEXT's one-letter escapes: the letter after the backslash and its byte.
struct Escape {
  char letter, byte;
};
constexpr Escape kEscapes[] = {{'r', '\r'}, {'n', '\n'},  {'t', '\t'},
                               {'0', '\0'}, {'\\', '\\'}, {'"', '"'}};

// A double-quoted TEXT with its escapes, and nothing after it.
std::string parse_text(const std::string& arg, int line) {
  if (arg.size() < 2 || arg.front() != '"') throw ScriptError(line, "expected \"TEXT\"");
  std::string out;
  size_t i = 1;
  for (;;) {
    if (i >= arg.size()) throw ScriptError(line, "unterminated text");
    const char c = arg[i++];
    if (c == '"') break;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i >= arg.size()) throw ScriptError(line, "unterminated text");
    const char e = arg[i++];
    if (e == 'x') {
      const int hi = i < arg.size() ? hex_digit(arg[i]) : -1;
      const int lo = i + 1 < arg.size() ? hex_digit(arg[i + 1]) : -1;
      if (hi < 0 || lo < 0) throw ScriptError(line, "\\x needs two hex digits");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    const auto escape = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                     [e](const Escape& x) { return x.letter == e; });
    if (escape == std::end(kEscapes)) throw ScriptError(line, std::string("unknown escape \\") + e);
    out.push_back(escape->byte);
  }
  if (i != arg.size()) throw ScriptError(line, "text after the closing quote");
  return out;
}

double parse_seconds(const std::string& arg, int line) {
  const std::optional<double> value = decimal(arg);
  if (!value || *value >= 1e9) throw ScriptError(line, "expected SECONDS, a decimal number");
  return *value;
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The line without its comment: from a # that follows a blank (or starts
// the line) outside a quoted TEXT.
std::string without_comment(const std::string& line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return line.substr(0, i);
    }
  }
  return line;
}

struct Command {
  const char* name;
  Action::Kind kind;
};
constexpr Command kCommands[] = {{"send", Action::Kind::Send},
                                 {"sensor", Action::Kind::Sensor},
                                 {"wait", Action::Kind::Wait},
                                 {"idle", Action::Kind::Idle}};

// The edits that make `a` into `b`: a byte inserted, removed or changed, or
// two neighbours swapped (the optimal string alignment distance).
size_t edits(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t changed = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, changed});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// What an unknown command says: the nearest known one, when it is at most
// two edits away and fewer than the word has letters.
std::string unknown_command(const std::string& word) {
  std::string text = "unknown command '" + word + "'";
  const char* nearest = nullptr;
  size_t least = std::min<size_t>(3, word.size());
  for (const Command& command : kCommands) {
    const size_t n = edits(word, command.name);
    if (n < least) {
      least = n;
      nearest = command.name;
    }
  }
  if (nearest != nullptr) text += "; did you mean " + std::string(nearest) + "?";
  return text;
}

}  // namespace

std::optional<double> decimal(const std::string& text) { return runopts::decimal(text); }

std::vector<Action> parse_script(std::istream& in) {
  std::vector<Action> actions;
  std::string raw;
  for (int line = 1; std::getline(in, raw); ++line) {
    const std::string text = trim(without_comment(raw));
    if (text.empty()) continue;
    const size_t space = text.find_first_of(" \t");
    const std::string word = text.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : trim(text.substr(space));
    const auto command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                      [&](const Command& c) { return word == c.name; });
    if (command == std::end(kCommands)) throw ScriptError(line, unknown_command(word));
    Action a{command->kind, {}, 0, line};
    switch (a.kind) {
      case Action::Kind::Send:
      case Action::Kind::Sensor:
        a.bytes = parse_text(arg, line);
        break;
      case Action::Kind::Wait:
        a.seconds = parse_seconds(arg, line);
        break;
      case Action::Kind::Idle:
        if (!arg.empty()) throw ScriptError(line, "idle takes nothing");
        break;
    }
    actions.push_back(std::move(a));
  }
  return actions;
}

std::string escaped(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto escape = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                     [c](const Escape& x) { return x.byte == c; });
    const auto u = static_cast<unsigned char>(c);
    if (escape != std::end(kEscapes)) {
      text += {'\\', escape->letter};
    } else if (u >= 0x20 && u < 0x7F) {
      text += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      text += hex;
    }
  }
  return text;
}

std::vector<std::string> escaped_lines(std::string_view bytes, size_t width) {
  std::vector<std::string> lines;
  bool open = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const std::string text = escaped(bytes.substr(i, 1));
    if (!open || lines.back().size() + text.size() > width) lines.emplace_back();
    lines.back() += text;
    open = bytes[i] != '\n';
  }
  return lines;
}

}  // namespace runner
