// The command reader of both editions: where a line ends, which byte is its
// key, the echo and the key sent once more.
#include "tests/bridge_fixture.h"

using namespace bridge_test;

namespace {

struct LineCase {
  std::string name;
  Edition edition;
  // Each part is sent once the firmware waits again. A line that starts while
  // the firmware idles starts with one key: a burst of 8 bytes would enter the
  // handler, whose acknowledge hides the waiting bytes until the link is quiet.
  std::vector<std::string> typed;
  std::vector<std::string> lines;  // the lines the reader ends, in order
  std::string open;                // bytes of a line not yet ended
};

// A string literal with the NUL bytes inside it.
template <size_t N>
std::string literal(const char (&text)[N]) {
  return std::string(text, N - 1);
}

std::vector<LineCase> line_cases() {
  const std::string twenty = "abcdefghijklmnopqrst";
  std::vector<LineCase> cases = {
      // The prompt's key counts toward the converting edition's first line.
      {"FirstLineEndsAfterNineteenCharacters",
       kConverting,
       {twenty + "u\r"},
       {"abcdefghijklmnopqrs", "tu\r"},
       ""},
      {"FirstLineEndsAfterTwentyCharacters", kPassThrough, {twenty + "u\r"}, {twenty, "u\r"}, ""},
  };
  for (const Edition& e : kEditions) {
    const std::string n = edition_name(e);
    const std::vector<LineCase> each = {
        {n + "_BareCarriageReturnIsALine", e, {"\r"}, {"\r"}, ""},
        {n + "_LaterLineEndsAfterTwentyCharacters",
         e,
         {"\r", "a", twenty.substr(1) + "u\r"},
         {"\r", twenty, "u\r"},
         ""},
        {n + "_LineFeedAfterCarriageReturnStartsTheNextLine",
         e,
         {"1\r\n2\r"},
         {"1\r", "\n2\r"},
         ""},
        {n + "_CaseIsKept", e, {"q\rQ\r"}, {"q\r", "Q\r"}, ""},
        {n + "_ControlBytesAreOrdinary",
         e,
         {literal("\b1\r1\b\t\x7f\0"
                  "2\r")},
         {"\b1\r", literal("1\b\t\x7f\0"
                           "2\r")},
         ""},
        {n + "_BytesAreEchoedBeforeTheLineEnds", e, {"1\n2"}, {}, "1\n2"},
    };
    cases.insert(cases.end(), each.begin(), each.end());
  }
  return cases;
}

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class Reader : public ::testing::TestWithParam<LineCase> {};

TEST_P(Reader, EndsALineAtCarriageReturnOrItsLengthAndAnswersItsFirstByte) {
  const LineCase& c = GetParam();
  Bridge br(c.edition);
  br.answer_prompt();
  std::string out;
  for (const std::string& chunk : c.typed) out += br.type(chunk).operator_link;
  std::string expected;
  for (const std::string& line : c.lines) expected += answer(c.edition, line);
  EXPECT_EQ(out, expected + c.open);
}

INSTANTIATE_TEST_SUITE_P(Lines, Reader, ::testing::ValuesIn(line_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
