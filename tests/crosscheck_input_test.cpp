// The cross-check's inputs: fuzz inputs read as script steps, scripts that
// give back the same steps, and random sessions.
#include "crosscheck/crosscheck_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>

namespace {

using crosscheck::Input;
using Kind = runner::Action::Kind;

runner::Action send(const std::string& bytes) { return {Kind::Send, bytes, 0, 0}; }
runner::Action sensor(const std::string& bytes) { return {Kind::Sensor, bytes, 0, 0}; }
runner::Action wait(double s) { return {Kind::Wait, {}, s, 0}; }
runner::Action idle() { return {Kind::Idle, {}, 0, 0}; }

std::string text_of(const Input& input) { return crosscheck::to_script(input, ""); }

TEST(CrosscheckInput, FuzzInputsReadAsTheFuzzerRunsThem) {
  const struct {
    std::string bytes;
    Input expected;
  } cases[] = {
      {std::string("\x00k\x00y", 4), {send("ky")}},  // no gap: one send
      {std::string("\x7Fk", 2), {idle(), send("k")}},
      {std::string("\x02k", 2), {wait(0.001), send("k")}},  // 2*2 quarter milliseconds
      {std::string("\x7F"
                   "a\x80"
                   "b\x80"
                   "c\x05",
                   7),
       {idle(), send("a"), sensor("bc")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(crosscheck::from_fuzz(c.bytes)), text_of(c.expected));
  }
}

TEST(CrosscheckInput, ScriptGivesBackEveryByteAndWait) {
  std::string every;
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  const Input input = {idle(),
                       send(every),
                       wait(0.000020001),
                       sensor("\"\\\r\n\t"),
                       wait(3.25),
                       send(std::string(1, '\0'))};
  std::istringstream script(crosscheck::to_script(input, "# a header\n"));
  const Input back = runner::parse_script(script);
  ASSERT_EQ(back.size(), input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    EXPECT_EQ(back[i].kind, input[i].kind) << i;
    EXPECT_EQ(back[i].bytes, input[i].bytes) << i;
    EXPECT_EQ(std::llround(back[i].seconds * 1e9), std::llround(input[i].seconds * 1e9)) << i;
  }
}

TEST(CrosscheckInput, RandomSessionsAnswerWithEveryKeyAndRepeat) {
  for (const char* image : {"bridge_image", "quellor", "tarnwick"}) {
    const crosscheck::Generator generator(image, 7);
    std::set<int> answers;
    bool burst = false;
    for (uint64_t i = 0; i < 256; ++i) {
      const Input input = generator.make(i);
      EXPECT_EQ(text_of(input), text_of(generator.make(i))) << image << " " << i;
      const auto first = std::find_if(input.begin(), input.end(),
                                      [](const runner::Action& a) { return a.kind == Kind::Send; });
      ASSERT_NE(first, input.end());
      answers.insert(static_cast<unsigned char>(first->bytes[0]));
      for (const runner::Action& a : input) burst |= a.bytes.size() > 16;
    }
    EXPECT_EQ(answers.size(), 256u) << image;
    EXPECT_TRUE(burst) << image;
  }
}

}  // namespace
