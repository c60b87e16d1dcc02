// A session as an SVG picture over board time.
#include "runner/timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/script.h"

namespace runner {

namespace {

// The picture's geometry, in pixels.
constexpr double kWidth = 960;
constexpr double kPlotLeft = 180;   // lane labels to the left
constexpr double kPlotRight = 940;  // board time's end
constexpr double kTop = 48;         // the first lane, below the title and key
constexpr double kLane = 26;        // a lane's height
constexpr double kBox = 18;         // a box's height in its lane
constexpr double kCharWidth = 6.6;  // of the 11 px monospace font
constexpr double kNested = 5;       // a nested pause's inset
constexpr double kSpeck = 1.5;      // a box narrower than this is a speck

const char* const kRxFill = "#d4e4fa";
const char* const kRxLine = "#3a6db5";
const char* const kTxFill = "#d8efd0";
const char* const kTxLine = "#3b8a2c";

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Text as XML character data or an attribute's value.
std::string xml(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A length of board time to three digits in the unit that suits it: "1 s"
// (for SysCtlDelay's 15,999,999 cycles too), "1 ms", "62.5 us".
std::string length_text(sim::Cycles cycles) {
  const double s = static_cast<double>(cycles) / sim::kClockHz;
  char text[32];
  if (s >= 0.9995) {
    std::snprintf(text, sizeof text, "%.3g s", s);
  } else if (s >= 0.9995e-3) {
    std::snprintf(text, sizeof text, "%.3g ms", s * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.3g us", s * 1e6);
  }
  return text;
}

// The bytes' TEXT notation within `chars` columns, an escape never cut; a
// cut ends in "...". Empty where not even one byte and the cut's mark fit.
std::string label(std::string_view bytes, size_t chars) {
  std::string whole = escaped(bytes);
  if (whole.size() <= chars) return whole;
  std::string kept;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const std::string next = escaped(bytes.substr(i, 1));
    if (kept.size() + next.size() + 3 > chars) break;
    kept += next;
  }
  return kept.empty() ? "" : kept + "...";
}

class Picture {
 public:
  Picture(const SessionRecord& record, std::string title)
      : record_(record), title_(std::move(title)) {}

  std::string draw() {
    draw_runs(sim::Link::Operator, sim::Direction::ToBoard);
    draw_runs(sim::Link::Operator, sim::Direction::FromBoard);
    draw_runs(sim::Link::Sensor, sim::Direction::ToBoard);
    draw_runs(sim::Link::Sensor, sim::Direction::FromBoard);
    draw_flashes();
    draw_pauses();
    draw_entries();
    draw_scale();
    const double height = kTop + lanes_ * kLane + 40;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(kWidth) +
                      "\" height=\"" + number(height) + "\" viewBox=\"0 0 " + number(kWidth) + " " +
                      number(height) +
                      "\" font-family=\"monospace\" font-size=\"11\">\n"
                      "<title>" +
                      xml(title_) + "</title>\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg += "<text x=\"10\" y=\"18\" font-size=\"14\">" + xml(title_) + ": " +
           seconds_text(record_.end) + " s of board time</text>\n";
    svg +=
        "<text x=\"10\" y=\"36\">rx: to the board, tx: from it; bytes in a script's TEXT "
        "notation</text>\n";
    return svg + body_ + "</svg>\n";
  }

 private:
  double x(sim::Cycles at) const {
    const double end = record_.end > 0 ? static_cast<double>(record_.end) : 1;
    return kPlotLeft + static_cast<double>(at) / end * (kPlotRight - kPlotLeft);
  }
  double lane_top() const { return kTop + lanes_ * kLane; }

  // Starts a lane with its label and its guide line.
  void lane(const std::string& name) {
    const double y = lane_top() + kLane / 2;
    body_ += "<g class=\"lane\"><title>" + xml(name) + "</title><text x=\"10\" y=\"" +
             number(y + 4) + "\">" + xml(name) + "</text><line x1=\"" + number(kPlotLeft) +
             "\" y1=\"" + number(y) + "\" x2=\"" + number(kPlotRight) + "\" y2=\"" + number(y) +
             "\" stroke=\"#e4e4e4\"/></g>\n";
  }
  void end_lane() { ++lanes_; }

  // A box from `from` to `to` (at least a pixel wide), `inset` pixels in
  // from the lane's box at the top and bottom.
  std::string box(sim::Cycles from, sim::Cycles to, double inset, const char* fill,
                  const char* line) const {
    const double top = lane_top() + (kLane - kBox) / 2 + inset;
    return "<rect x=\"" + number(x(from)) + "\" y=\"" + number(top) + "\" width=\"" +
           number(std::max(x(to) - x(from), 1.0)) + "\" height=\"" + number(kBox - 2 * inset) +
           "\" fill=\"" + fill + "\" stroke=\"" + line + "\" stroke-width=\"0.5\"/>";
  }
  std::string text(double at, const std::string& words) const {
    return "<text x=\"" + number(at) + "\" y=\"" + number(lane_top() + kLane / 2 + 4) + "\">" +
           xml(words) + "</text>";
  }

  void draw_runs(sim::Link link, sim::Direction direction) {
    const char* way = direction_word(direction);
    lane(std::string(sim::link_name(link)) + " " + way);
    std::vector<const TextRun*> runs;
    for (const TextRun& r : record_.runs)
      if (r.link == link && r.direction == direction) runs.push_back(&r);
    const bool rx = direction == sim::Direction::ToBoard;
    for (size_t i = 0; i < runs.size(); ++i) {
      const TextRun& r = *runs[i];
      const double room =
          (i + 1 < runs.size() ? x(runs[i + 1]->start) : kPlotRight + 16) - x(r.start) - 4;
      const std::string words =
          label(r.bytes, room > 0 ? static_cast<size_t>(room / kCharWidth) : 0);
      body_ += "<g class=\"run " + std::string(way) + "\"><title>" + sim::link_name(link) + " " +
               way + " at " + seconds_text(r.start) + " s, " + std::to_string(r.bytes.size()) +
               (r.bytes.size() == 1 ? " byte" : " bytes") + ": &quot;" + xml(escaped(r.bytes)) +
               "&quot;</title>" +
               box(r.start, r.end, 0, rx ? kRxFill : kTxFill, rx ? kRxLine : kTxLine);
      if (!words.empty()) body_ += text(x(r.start) + 2, words);
      body_ += "</g>\n";
    }
    end_lane();
  }

  // The spans as drawn: a box each, but specks that follow each other
  // within a pixel (the greeting's 20 flashes of 1 ms in 20 ms) as one box
  // for all of them. Each group is the first span's index and the count.
  std::vector<std::pair<size_t, size_t>> groups(const std::vector<Span>& spans) const {
    std::vector<std::pair<size_t, size_t>> out;
    const auto speck = [this](const Span& s) { return x(s.end) - x(s.start) < kSpeck; };
    for (size_t i = 0; i < spans.size(); ++i) {
      if (!out.empty()) {
        const Span& first = spans[out.back().first];
        const Span& last = spans[out.back().first + out.back().second - 1];
        if (speck(last) && speck(spans[i]) && spans[i].depth == first.depth &&
            x(spans[i].start) <= x(last.end) + 1) {
          ++out.back().second;
          continue;
        }
      }
      out.emplace_back(i, 1);
    }
    return out;
  }

  void draw_flashes() {
    const std::vector<Span>& flashes = record_.flashes;
    const size_t n = flashes.size();
    lane("LED, " + std::to_string(n) + (n == 1 ? " flash" : " flashes"));
    for (const auto& [first, count] : groups(flashes)) {
      const Span& f = flashes[first];
      const Span& last = flashes[first + count - 1];
      const std::string what =
          count == 1
              ? "LED lit at " + seconds_text(f.start) + " s for " + length_text(f.end - f.start)
              : std::to_string(count) + " flashes from " + seconds_text(f.start) + " s to " +
                    seconds_text(last.end) + " s";
      body_ += "<g class=\"flash\"><title>" + what + "</title>" +
               box(f.start, last.end, 0, "#f2b600", "#b08400") + "</g>\n";
    }
    end_lane();
  }

  void draw_pauses() {
    const std::vector<Span>& delays = record_.delays;
    lane("pauses (delays)");
    for (const auto& [first, count] : groups(delays)) {
      const Span& d = delays[first];
      const Span& last = delays[first + count - 1];
      const std::string length = length_text(d.end - d.start);
      const std::string what =
          count == 1 ? "a delay of " + length + " from " + seconds_text(d.start) + " s"
                     : std::to_string(count) + " delays from " + seconds_text(d.start) + " s to " +
                           seconds_text(last.end) + " s";
      body_ += "<g class=\"pause\"><title>" + what + "</title>" +
               box(d.start, last.end, kNested * std::min(d.depth, 1),
                   d.depth > 0 ? "#d0d0d0" : "#ececec", "#909090");
      if (count == 1 &&
          x(d.end) - x(d.start) >= (static_cast<double>(length.size()) + 1) * kCharWidth)
        body_ += text(x(d.start) + 3, length);
      body_ += "</g>\n";
    }
    end_lane();
  }

  void draw_entries() {
    std::map<uint32_t, std::vector<sim::Cycles>> by_handler;
    for (const HandlerEntry& e : record_.entries) by_handler[e.exception].push_back(e.at);
    for (const auto& [exception, times] : by_handler) {
      const std::string name = handler_name(exception) + " handler";
      lane(name + ", " + std::to_string(times.size()) +
           (times.size() == 1 ? " entry" : " entries"));
      const double top = lane_top() + (kLane - kBox) / 2;
      for (const sim::Cycles at : times) {
        body_ += "<g class=\"entry\"><title>" + name + " entered at " + seconds_text(at) +
                 " s</title><line x1=\"" + number(x(at)) + "\" y1=\"" + number(top) + "\" x2=\"" +
                 number(x(at)) + "\" y2=\"" + number(top + kBox) + "\" stroke=\"#b23030\"/></g>\n";
      }
      end_lane();
    }
  }

  // Ticks at 1, 2 or 5 times a power of ten seconds, ten or fewer.
  void draw_scale() {
    const double seconds = static_cast<double>(record_.end) / sim::kClockHz;
    const double rough = std::max(seconds / 10, 1e-6);
    const double power = std::pow(10, std::floor(std::log10(rough)));
    double step = power * 10;
    for (const double m : {1.0, 2.0, 5.0}) {
      if (power * m >= rough) {
        step = power * m;
        break;
      }
    }
    const double y = lane_top() + 6;
    body_ += "<line x1=\"" + number(kPlotLeft) + "\" y1=\"" + number(y) + "\" x2=\"" +
             number(kPlotRight) + "\" y2=\"" + number(y) + "\" stroke=\"#606060\"/>\n";
    for (int i = 0; i * step <= seconds * (1 + 1e-9); ++i) {
      const double at =
          kPlotLeft + (seconds > 0 ? i * step / seconds : 0) * (kPlotRight - kPlotLeft);
      char words[32];
      std::snprintf(words, sizeof words, "%g s", i * step);
      body_ += "<g class=\"tick\"><title>" + std::string(words) + "</title><line x1=\"" +
               number(at) + "\" y1=\"" + number(y) + "\" x2=\"" + number(at) + "\" y2=\"" +
               number(y + 5) + "\" stroke=\"#606060\"/><text x=\"" + number(at) + "\" y=\"" +
               number(y + 17) + "\" text-anchor=\"middle\">" + words + "</text></g>\n";
    }
  }

  const SessionRecord& record_;
  std::string title_;
  std::string body_;
  int lanes_ = 0;
};

}  // namespace

std::string timeline_svg(const SessionRecord& record, const std::string& title) {
  return Picture(record, title).draw();
}

}  // namespace runner
