// The command reader of both editions: where a line ends, which byte is its
// key, the echo and the key sent once more.
#include "tests/bridge_fixture.h"

using namespace bridge_test;

namespace {

struct LineCase {
  std::string name;
  Edition edition;
  // Each part is sent at once, when the firmware waits again.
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

TEST_P(Reader, EndsALineAtCarriageReturnOrItsLengthAndKeepsEveryByte) {
  const LineCase& c = GetParam();
  Bridge br(c.edition);
  br.answer_prompt();
  std::string out;
  for (const std::string& chunk : c.typed) out += br.type(chunk).operator_link;
  std::string expected;
  for (const std::string& line : c.lines) expected += answer(c.edition, line);
  EXPECT_EQ(out, expected + c.open);
  EXPECT_EQ(br.s.board().overruns(Link::Operator), 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, Reader, ::testing::ValuesIn(line_cases()),
                         [](const auto& info) { return info.param.name; });

// Where the reader ends the lines of `typed` when it starts with `count`
// characters counted: at each carriage return, else after the 20th.
LineCase split(std::string name, const Edition& e, const std::string& typed, int count) {
  LineCase c{std::move(name), e, {typed}, {}, ""};
  for (const char ch : typed) {
    c.open += ch;
    if (ch == '\r' || ++count == 20) {
      c.lines.push_back(c.open);
      c.open.clear();
      count = 0;
    }
  }
  return c;
}

// Text sent in one write, as a program or a paste sends it: lines of 15 to
// 25 characters with and without a carriage return, three lines back to
// back, and a burst of 30. What arrives while the firmware answers a line
// waits in the receive FIFO, within its 16 bytes, for the next line.
std::vector<LineCase> sent_at_once_cases() {
  const std::string text = "S23456789012345678901234567890";
  std::vector<LineCase> cases;
  for (const Edition& e : kEditions) {
    for (const bool later : {false, true}) {
      // The prompt's key counts toward the converting edition's first line.
      const int count = e.converting && !later ? 1 : 0;
      const std::string where = edition_name(e) + (later ? "_Later" : "_First");
      for (size_t length = 15; length <= 25; ++length) {
        for (const bool cr : {false, true}) {
          cases.push_back(split(where + "Line" + std::to_string(length) + (cr ? "WithCr" : ""), e,
                                text.substr(0, length) + (cr ? "\r" : ""), count));
        }
      }
      cases.push_back(split(where + "ThreeLines", e, "Q\rS\r1\r", count));
      cases.push_back(split(where + "BurstOf30", e, text, count));
    }
  }
  for (LineCase& c : cases) {
    if (c.name.find("_Later") != std::string::npos) {
      c.typed.insert(c.typed.begin(), "Q\r");
      c.lines.insert(c.lines.begin(), "Q\r");
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(SentAtOnce, Reader, ::testing::ValuesIn(sent_at_once_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
