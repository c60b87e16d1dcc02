// The options that `./phstation run` passes on to its runners, in one table:
// each option's name, the kind of value it takes and its bounds, which
// runners take it (phsim, phboard) and in which kind of run (scripted, live).
// The runners parse their arguments with it (runner/front_end.cpp,
// runner/phsim.cpp, boardrunner/phboard.cpp) and the front command checks a
// run's arguments with it before it builds (front/run.cpp), so a bound
// stands here alone. Header only: the front is built apart from the runners.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace runopts {

enum class Kind {
  Flag,     // no value
  FileIn,   // a file read
  FileOut,  // a file written
  Device,   // a serial device
  Decimal,  // a decimal number within the bounds
  Word,     // one of `words`
};

enum Runner : unsigned { kSim = 1, kBoard = 2 };

enum class When {
  Any,
  Script,  // with --script only
  Live,    // without it
};

struct RunOption {
  std::string_view name;
  Kind kind;
  std::string_view value;  // the value's name in messages and usages: FILE, SECONDS, ...
  double low = 0, high = 0;
  bool low_taken = false, high_taken = false;  // whether a bound itself is within
  std::string_view words = {};                 // Word: the words, comma-separated
  unsigned runners = kSim;
  When when = When::Any;
};

inline constexpr RunOption kRunOptions[] = {
    {"--script", Kind::FileIn, "FILE", 0, 0, false, false, {}, kSim | kBoard, When::Any},
    {"--operator-out", Kind::FileOut, "FILE", 0, 0, false, false, {}, kSim | kBoard, When::Script},
    {"--sensor-out", Kind::FileOut, "FILE", 0, 0, false, false, {}, kSim | kBoard, When::Script},
    {"--log", Kind::FileOut, "FILE", 0, 0, false, false, {}, kSim | kBoard, When::Script},
    {"--max-time", Kind::Decimal, "SECONDS", 0, 1e9, false, false, {}, kSim | kBoard, When::Script},
    {"--vcd", Kind::FileOut, "FILE", 0, 0, false, false, {}, kSim, When::Any},
    {"--timeline", Kind::FileOut, "FILE", 0, 0, false, false, {}, kSim, When::Any},
    {"--transcript", Kind::FileOut, "FILE", 0, 0, false, false, {}, kSim, When::Any},
    {"--arm", Kind::Flag, {}, 0, 0, false, false, {}, kSim, When::Any},
    {"--timing", Kind::Word, "MODE", 0, 0, false, false, "chip,instant", kSim, When::Any},
    {"--gdb", Kind::Flag, {}, 0, 0, false, false, {}, kSim, When::Script},
    {"--stop-at", Kind::Decimal, "SECONDS", 0, 1e6, true, true, {}, kSim, When::Script},
    {"--pty", Kind::Flag, {}, 0, 0, false, false, {}, kSim, When::Live},
    {"--fast", Kind::Flag, {}, 0, 0, false, false, {}, kSim, When::Live},
    {"--quiet", Kind::Flag, {}, 0, 0, false, false, {}, kSim, When::Live},
    {"--no-sensor", Kind::Flag, {}, 0, 0, false, false, {}, kSim, When::Live},
    {"--speed", Kind::Decimal, "FACTOR", 1e-3, 1e6, true, true, {}, kSim, When::Live},
    {"--ph", Kind::Decimal, "VALUE", 0, 14, true, true, {}, kSim, When::Live},
    {"--port", Kind::Device, "DEVICE", 0, 0, false, false, {}, kBoard, When::Any},
    {"--sensor-port", Kind::Device, "DEVICE", 0, 0, false, false, {}, kBoard, When::Any},
    {"--idle-gap", Kind::Decimal, "SECONDS", 0, 3600, false, true, {}, kBoard, When::Any},
    {"--no-reset", Kind::Flag, {}, 0, 0, false, false, {}, kBoard, When::Any},
};

// The option of that name; null when there is none.
constexpr const RunOption* find(std::string_view name) {
  for (const RunOption& o : kRunOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// The option of that name, which must be in the table (a runner's own use).
constexpr const RunOption& option(std::string_view name) {
  const RunOption* o = find(name);
  return o == nullptr ? kRunOptions[0] : *o;
}

// A decimal number as the runners read it: digits with at most one point,
// at least one digit; no sign, no exponent.
inline std::optional<double> decimal(std::string_view text) {
  const size_t point = text.find('.');
  const auto digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
  };
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  if (whole.size() + fraction.size() == 0 || !digits(whole) || !digits(fraction))
    return std::nullopt;
  return std::strtod(std::string(text).c_str(), nullptr);
}

// A bound as a person writes it: 1000000000, 0.001, 14.
inline std::string bound_text(double bound) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", bound);
  return text;
}

// What a Decimal or Word option expects, for a refusal's message:
// "SECONDS, a decimal number above 0 and below 1000000000", "MODE, one of chip, instant".
inline std::string expected(const RunOption& o) {
  std::string text(o.value);
  if (o.kind == Kind::Word) {
    std::string words;
    for (const char ch : o.words) words += ch == ',' ? std::string(", ") : std::string(1, ch);
    return text + ", one of " + words;
  }
  const std::string low = bound_text(o.low), high = bound_text(o.high);
  text += ", a decimal number ";
  if (o.low_taken && o.high_taken) return text + "from " + low + " to " + high;
  if (o.low_taken) return text + "from " + low + " and below " + high;
  if (o.high_taken) return text + "above " + low + " and up to " + high;
  return text + "above " + low + " and below " + high;
}

// The value of Decimal option `o` given as `text`, when it is a decimal
// number within the option's bounds.
inline std::optional<double> bounded(const RunOption& o, std::string_view text) {
  const std::optional<double> v = decimal(text);
  if (!v) return std::nullopt;
  const bool above = o.low_taken ? *v >= o.low : *v > o.low;
  const bool below = o.high_taken ? *v <= o.high : *v < o.high;
  if (!above || !below) return std::nullopt;
  return v;
}

// Whether Word option `o` takes `text`.
inline bool takes_word(const RunOption& o, std::string_view text) {
  std::string_view words = o.words;
  while (!words.empty()) {
    const size_t comma = words.find(',');
    if (words.substr(0, comma) == text) return true;
    if (comma == std::string_view::npos) break;
    words.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace runopts
