// Parsing of simulator scripts.
#include "runner/script.h"

#include "runner/run_options.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace runner {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
    switch (e) {
      case 'r':
        out.push_back('\r');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '0':
        out.push_back('\0');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x': {
        const int hi = i < arg.size() ? hex_digit(arg[i]) : -1;
        const int lo = i + 1 < arg.size() ? hex_digit(arg[i + 1]) : -1;
        if (hi < 0 || lo < 0) throw ScriptError(line, "\\x needs two hex digits");
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        throw ScriptError(line, std::string("unknown escape \\") + e);
    }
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

}  // namespace

std::optional<double> decimal(const std::string& text) { return runopts::decimal(text); }

std::vector<Action> parse_script(std::istream& in) {
  std::vector<Action> actions;
  std::string raw;
  for (int line = 1; std::getline(in, raw); ++line) {
    const std::string text = trim(raw);
    if (text.empty() || text[0] == '#') continue;
    const size_t space = text.find_first_of(" \t");
    const std::string word = text.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : trim(text.substr(space));
    Action a{Action::Kind::Idle, {}, 0, line};
    if (word == "send" || word == "sensor") {
      a.kind = word == "send" ? Action::Kind::Send : Action::Kind::Sensor;
      a.bytes = parse_text(arg, line);
    } else if (word == "wait") {
      a.kind = Action::Kind::Wait;
      a.seconds = parse_seconds(arg, line);
    } else if (word == "idle") {
      if (!arg.empty()) throw ScriptError(line, "idle takes nothing");
    } else {
      throw ScriptError(line, "unknown command '" + word + "'");
    }
    actions.push_back(std::move(a));
  }
  return actions;
}

}  // namespace runner
