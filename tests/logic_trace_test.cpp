// The logic trace as others read it: sigrok's UART decoder gets back every
// byte on each of the four lines, and the LED wire rises once a flash.
#include "simboard/logic_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "board/board.h"
#include "simboard/session.h"
#include "tests/support/test_support.h"

using namespace sim;

namespace {

// Each wire's levels in turn, the one at time 0 first; fails the test on a
// time stamp that does not increase, or a wire that does not change or
// changes twice at one time stamp, which readers could not show.
std::map<std::string, std::vector<bool>> wire_levels(const std::string& vcd) {
  std::map<std::string, std::string> name_of;
  std::map<std::string, std::vector<bool>> levels;
  std::map<std::string, long long> changed_at;
  std::istringstream in(vcd);
  std::string line;
  long long time = -1;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first, type, size, id, name;
    words >> first;
    if (first == "$var" && words >> type >> size >> id >> name) {
      name_of[id] = name;
    } else if (first.size() > 1 && first[0] == '#') {
      const long long t = std::stoll(first.substr(1));
      EXPECT_GT(t, time) << line;
      time = t;
    } else if (first.size() > 1 && (first[0] == '0' || first[0] == '1')) {
      const std::string& wire = name_of.at(first.substr(1));
      std::vector<bool>& seen = levels[wire];
      const bool level = first[0] == '1';
      if (!seen.empty()) {
        EXPECT_NE(seen.back(), level) << wire << " repeats its value at #" << time;
        EXPECT_LT(changed_at[wire], time) << wire << " changes twice at #" << time;
      }
      seen.push_back(level);
      changed_at[wire] = time;
    }
  }
  return levels;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");  // NOLINT(cert-env33-c): the test's sigrok-cli line
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

std::string decoded(const std::string& path, const std::string& wire, uint32_t baud) {
  return run("sigrok-cli -I vcd:compress=10000 -i " + path + " -P uart:rx=" + wire +
             ":baudrate=" + std::to_string(baud) + " -B uart=rx");
}

// What the far end sent on each link, and each link's rate on the wire.
struct Traffic {
  std::array<std::string, 2> sent;
  std::array<uint32_t, 2> baud;
};

void expect_trace_reads_back(const Session& s, const Traffic& traffic, const std::string& name) {
  // NOLINTNEXTLINE(cert-env33-c): a fixed line, to see that sigrok-cli is there
  ASSERT_EQ(std::system("sigrok-cli --version >/dev/null 2>&1"), 0)
      << "sigrok-cli is missing; the logic trace tests need Debian's sigrok-cli";
  const std::string vcd = logic_trace(s.board());
  const ScratchDir scratch;
  const std::string path = scratch.path + name + ".vcd";
  std::ofstream(path) << vcd;

  struct Line {
    const char* wire;
    Link link;
    bool from_board;
  };
  for (const Line& line :
       {Line{"operator_tx", Link::Operator, true}, Line{"operator_rx", Link::Operator, false},
        Line{"sensor_tx", Link::Sensor, true}, Line{"sensor_rx", Link::Sensor, false}}) {
    const int n = static_cast<int>(line.link);
    const std::string expected = line.from_board ? s.output(line.link) : traffic.sent[n];
    EXPECT_EQ(decoded(path, line.wire, traffic.baud[n]), expected) << line.wire;
  }

  const std::vector<bool> led = wire_levels(vcd)["led"];
  EXPECT_EQ(std::count(led.begin(), led.end(), true), s.flashes());
}

// Drives a session and keeps what the far end sent.
struct Driver {
  Session& s;
  Traffic& traffic;
  void send(Link link, const std::string& bytes) {
    s.send(link, bytes);
    traffic.sent[static_cast<int>(link)] += bytes;
  }
};

TEST(LogicTrace, ConvertingEditionReadingDecodesOnAllLinesAt38400) {
  Session s("quellor");
  Traffic traffic{{}, {board::kConvertingRate, board::kConvertingRate}};
  Driver d{s, traffic};
  ASSERT_EQ(s.run_until_idle(), Stop::Idle);
  for (const char* key : {"k", "E\r"}) {
    d.send(Link::Operator, key);
    ASSERT_EQ(s.run_until_idle(), Stop::Idle);
  }
  d.send(Link::Operator, "8");
  s.run_for(seconds(5));
  d.send(Link::Operator, ".12\r");
  ASSERT_EQ(s.run_until_idle(), Stop::Idle);
  ASSERT_EQ(s.output(Link::Sensor).size(), 21u);  // the reading request
  d.send(Link::Sensor, "7.02\r");
  ASSERT_EQ(s.run_until_idle(), Stop::Idle);
  expect_trace_reads_back(s, traffic, "converting");
}

// This edition never configures the sensor link; the far end's bytes still
// cross its line, at 115200 baud.
TEST(LogicTrace, PassThroughEditionDecodesAt115200) {
  Session s("bridge_image");
  Traffic traffic{{}, {board::kPassThroughRate, board::kPassThroughRate}};
  Driver d{s, traffic};
  ASSERT_EQ(s.run_until_idle(), Stop::Idle);
  for (const char* key : {"k", "1\r", "7.5\r"}) {
    d.send(Link::Operator, key);
    ASSERT_EQ(s.run_until_idle(), Stop::Idle);
  }
  d.send(Link::Sensor, "7.02\r");
  ASSERT_EQ(s.run_until_idle(), Stop::Idle);
  expect_trace_reads_back(s, traffic, "pass_through");
}

}  // namespace
