// The command menu of both editions: the 20 bytes each key draws, what it
// leaves in pH_out and whether it makes a reading due.
#include <tuple>

#include "tests/bridge_fixture.h"

using namespace bridge_test;

namespace {

struct KeyCase {
  char key;
  std::string name;
  std::string converting, pass_through;  // the bytes shown; empty: the error text
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

std::vector<KeyCase> key_cases() {
  std::vector<KeyCase> cases;
  cases.reserve(kCommands.size() + 4);
  for (const Command& c : kCommands) cases.push_back({c.key, c.name, c.converting, c.pass_through});
  cases.push_back({'s', "LowerCaseS", "", ""});
  cases.push_back({'\r', "CarriageReturn", "", ""});
  cases.push_back({'\n', "LineFeed", "", ""});
  cases.push_back({' ', "Space", "", ""});
  return cases;
}

class Menu : public ::testing::TestWithParam<std::tuple<Edition, KeyCase>> {};

TEST_P(Menu, KeyDrawsItsTwentyBytesAndLeavesThemInPhOut) {
  const auto& [edition, c] = GetParam();
  const std::string text = edition.converting ? c.converting : c.pass_through;
  const bool known = !text.empty();
  const std::string block = known ? padded(text) : kError;
  const std::string line = c.key == '\r' ? "\r" : std::string(1, c.key) + "\r";

  Bridge br(edition);
  br.answer_prompt();
  EXPECT_EQ(br.type(line).operator_link, line + block + c.key + reply(edition));
  EXPECT_EQ(br.s.bytes("pH_out", 20), known ? block : nul(20));
  EXPECT_EQ(br.s.flag("pH_READY"), c.key == 'E' ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(EveryKey, Menu,
                         ::testing::Combine(::testing::ValuesIn(kEditions),
                                            ::testing::ValuesIn(key_cases())),
                         [](const auto& info) {
                           return edition_name(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

class MenuSequence : public ::testing::TestWithParam<Edition> {};

// Each command replaces pH_out whole, a shorter one leaving no tail of a
// longer one, and an unknown key leaves it as the last command left it.
TEST_P(MenuSequence, EachCommandReplacesPhOutAndAnErrorKeepsIt) {
  const Edition& edition = GetParam();
  Bridge br(edition);
  br.answer_prompt();
  for (const std::string line : {"L\r", "S\r", "x\r", "Q\r"}) {
    EXPECT_EQ(br.type(line).operator_link, answer(edition, line)) << line;
    const char last_command = line[0] == 'x' ? 'S' : line[0];
    EXPECT_EQ(br.s.bytes("pH_out", 20), menu_block(edition, last_command)) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(BothEditions, MenuSequence, ::testing::ValuesIn(kEditions),
                         [](const auto& info) { return edition_name(info.param); });

}  // namespace
