// A session for a person: its record (text runs, flashes, delays, handler
// entries), its transcript and its timeline, on a small session of quellor:
// the greeting, a key and its answer, and a line from the sensor circuit
// too long for one line of the transcript.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "runner/front_end.h"
#include "runner/session_record.h"
#include "runner/timeline.h"
#include "runner/transcript.h"
#include "simboard/session.h"

namespace {

using runner::SessionRecord;

const std::string kReply = "pH 7.02: the circuit's reply, longer than a line of a transcript\r";

SessionRecord fixture() {
  sim::Session s("quellor");
  s.run_until_idle();
  s.send(sim::Link::Operator, "k");
  s.run_until_idle();
  s.send(sim::Link::Sensor, kReply);
  s.run_until_idle();
  return runner::record_of(s.board());
}

TEST(SessionRecord, HoldsEachLinksRunsBothWaysTheFlashesDelaysAndEntries) {
  const SessionRecord r = fixture();
  struct Run {
    sim::Link link;
    sim::Direction direction;
    std::string bytes;
  };
  using enum sim::Direction;
  const std::vector<Run> expected = {
      {sim::Link::Operator, FromBoard, std::string("\x1b[1;1HCalibrate? \0\0\0", 20)},
      {sim::Link::Operator, ToBoard, "k"},
      {sim::Link::Operator, FromBoard, "y"},
      {sim::Link::Sensor, ToBoard, kReply},
  };
  ASSERT_EQ(r.runs.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(r.runs[i].link, expected[i].link) << i;
    EXPECT_EQ(r.runs[i].direction, expected[i].direction) << i;
    EXPECT_EQ(r.runs[i].bytes, expected[i].bytes) << i;
    EXPECT_LT(r.runs[i].start, r.runs[i].end) << i;
    if (i > 0) {
      EXPECT_LE(r.runs[i - 1].start, r.runs[i].start) << i;
    }
  }
  // 38400 baud: a frame is 4,168 cycles, and the greeting's paced bytes,
  // 1 ms apart, are one run.
  EXPECT_EQ(r.runs[1].end - r.runs[1].start, 4168u);
  EXPECT_EQ(r.flashes.size(), 20u);
  ASSERT_FALSE(r.delays.empty());
  for (const runner::Span& d : r.delays) EXPECT_LE(d.start, d.end);
  // The greeting's closing second.
  EXPECT_EQ(r.delays[20].end - r.delays[20].start, 3 * (sim::Cycles{sim::kClockHz} / 3));
  // The key's receive interrupt; the sensor link's is not enabled yet.
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries.front().exception, board::kOperatorLinkInterrupt);
  EXPECT_GT(r.entries.front().at, r.runs[1].end);
  EXPECT_GE(r.end, r.runs.back().end);
}

// A command line typed inside the greeting's closing pause: its handler
// runs within the pause, and the delays it makes there (the echo's flashes)
// lie one deep inside it.
TEST(SessionRecord, ADelayInAHandlerThatInterruptedADelayIsOneDeep) {
  sim::Session s("quellor");
  s.run_for(sim::milliseconds(30));
  s.send(sim::Link::Operator, "k");
  s.run_for(sim::milliseconds(200));
  s.send(sim::Link::Operator, "E\r");
  s.run_for(sim::seconds(2));
  const SessionRecord r = runner::record_of(s.board());
  const runner::Span& pause = r.delays.at(20);
  EXPECT_EQ(pause.depth, 0);
  size_t nested = 0;
  for (const runner::Span& d : r.delays) {
    if (d.depth == 0) continue;
    ++nested;
    EXPECT_EQ(d.depth, 1);
    EXPECT_GE(d.start, pause.start);
    EXPECT_LE(d.end, pause.end);
  }
  EXPECT_GT(nested, 0u);
}

TEST(Transcript, ShowsEachRunWithItsTimeLinkAndWayWithin79Columns) {
  const std::string text = runner::transcript(fixture(), "quellor, fixture");
  EXPECT_EQ(text,
            "# quellor, fixture: 1.038286 s of board time\n"
            "   time (s)  link      way  bytes, in a script's TEXT notation\n"
            "   0.000000  operator  tx   \"\\x1B[1;1HCalibrate? \\0\\0\\0\"\n"
            "   1.019998  operator  rx   \"k\"\n"
            "   1.021093  operator  tx   \"y\"\n"
            "   1.021353  sensor    rx   \"pH 7.02: the circuit's reply, longer than a line \"\n"
            "                            \"of a transcript\\r\"\n");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    EXPECT_LE(line.size(), runner::kTerminalColumns) << line;
}

// The SVG's elements, as tags: each start tag's name and attributes, each end
// tag as "/name"; a self-closing tag gives both.
std::vector<std::string> tags(const std::string& svg, bool& balanced) {
  std::vector<std::string> out, open;
  balanced = true;
  const std::regex tag("<(/?)([a-z]+)([^>]*?)(/?)>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tag); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    if (m[1] == "/") {
      balanced = balanced && !open.empty() && open.back() == m[2];
      if (!open.empty()) open.pop_back();
      out.push_back("/" + m[2].str());
      continue;
    }
    out.push_back(m[2].str() + m[3].str());
    if (m[4] == "/") {
      out.push_back("/" + m[2].str());
    } else {
      open.push_back(m[2]);
    }
  }
  balanced = balanced && open.empty();
  return out;
}

size_t count(const std::vector<std::string>& tags, const std::string& start) {
  size_t n = 0;
  for (const std::string& t : tags) n += t.starts_with(start);
  return n;
}

TEST(Timeline, DrawsALaneEachWithEveryRunFlashPauseAndEntry) {
  const SessionRecord r = fixture();
  const std::string svg = runner::timeline_svg(r, "quellor, fixture");
  EXPECT_EQ(svg, runner::timeline_svg(fixture(), "quellor, fixture")) << "not deterministic";
  bool balanced = false;
  const std::vector<std::string> t = tags(svg, balanced);
  EXPECT_TRUE(balanced);
  ASSERT_FALSE(t.empty());
  EXPECT_TRUE(t.front().starts_with("svg xmlns=\"http://www.w3.org/2000/svg\"")) << t.front();
  // Four lanes of the links, the LED's, the pauses', one a handler.
  EXPECT_EQ(count(t, "g class=\"lane\""), 4u + 2 + 1);
  for (const char* lane : {">operator rx<", ">operator tx<", ">sensor rx<", ">sensor tx<",
                           ">LED, 20 flashes<", ">pauses (delays)<", ">UART0 handler, 1 entry<"})
    EXPECT_NE(svg.find(lane), std::string::npos) << lane;
  EXPECT_EQ(count(t, "g class=\"run rx\""), 2u);
  EXPECT_EQ(count(t, "g class=\"run tx\""), 2u);
  // Each run's whole text in its tooltip, the greeting's label cut.
  EXPECT_NE(svg.find("operator tx at 0.000000 s, 20 bytes: &quot;\\x1B[1;1HCalibrate? "
                     "\\0\\0\\0&quot;</title>"),
            std::string::npos);
  EXPECT_NE(svg.find("sensor rx at "), std::string::npos);
  // The greeting's 20 flashes in 20 ms are specks drawn as one box.
  EXPECT_NE(svg.find("<title>20 flashes from 0.000000 s to "), std::string::npos);
  EXPECT_EQ(count(t, "g class=\"flash\""), 1u);
  EXPECT_NE(svg.find(">1 s</text>"), std::string::npos) << "the greeting's closing pause";
  EXPECT_EQ(count(t, "g class=\"entry\""), r.entries.size());
  EXPECT_GE(count(t, "g class=\"tick\""), 2u);
  // Every x within the picture.
  const std::regex x(" x[12]?=\"([0-9.-]+)\"");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), x); it != std::sregex_iterator();
       ++it) {
    const double at = std::stod((*it)[1]);
    EXPECT_GE(at, 0);
    EXPECT_LE(at, 960);
  }
}

}  // namespace
