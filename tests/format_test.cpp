// The converting edition's decimal formatting: fixed-point text of a float
// with its fraction cut off, integers with leading zeros, in-place reversal.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "app/format.h"

namespace {

// Runs ftoa, intToStr and reverse over tables of inputs and compares the text each leaves in the
// caller's memory. A struct per function holds one row, and the loops print the row's inputs when
// a check fails. Except in the test of negative values, the char buffers start out full of 'X', so
// a text matches only if the function wrote its own terminating zero.
struct FtoaCase {
  float value;
  int afterpoint;
  std::string text;
};

TEST(Ftoa, WritesTheFractionCutOffNeverRounded) {
  // The digits are those of the nearest float: 8.12f is about 8.1199999, which cuts to 8.1199. An
  // integer part of zero gets no digit, so 0.5f is .5000, and with afterpoint 0 the point is left
  // out too.
  const std::vector<FtoaCase> cases = {
      {7.5f, 4, "7.5000"},
      {8.12f, 4, "8.1199"},
      {9.999f, 4, "9.9989"},
      {7.05f, 4, "7.0500"},
      {14.0f, 4, "14.0000"},
      {13.99995f, 4, "13.9999"},
      {12.3456789f, 4, "12.3456"},
      {0.5f, 4, ".5000"},
      {3.25f, 2, "3.25"},
      {3.25f, 0, "3"},
      {7.00001f, 4, "7.0000"},
      {2147483520.0f, 4, "2147483520.0000"},  // the largest float below 2^31
      {0.5f, 12, ".500000000"},               // at most nine decimals
  };
  for (const FtoaCase& c : cases) {
    char res[32];
    std::fill(std::begin(res), std::end(res), 'X');
    ftoa(c.value, res, c.afterpoint);
    EXPECT_EQ(std::string(res), c.text) << c.value << " with " << c.afterpoint;
  }
}

TEST(Ftoa, NegativeValueGetsAMinusAndTheDigitsOfItsMagnitude) {
  const std::vector<FtoaCase> cases = {
      {-3.25f, 2, "-3.25"},
      {-8.12f, 4, "-8.1199"},
      {-0.5f, 4, "-.5000"},
      {-2147483520.0f, 0, "-2147483520"},
  };
  for (const FtoaCase& c : cases) {
    char res[32] = {};
    ftoa(c.value, res, c.afterpoint);
    EXPECT_EQ(std::string(res), c.text) << c.value;
  }
}

// Such a value has no int integer part; converting it would be undefined.
TEST(Ftoa, ValueWithoutAnIntIntegerPartIsTheEmptyText) {
  // The limit is on the magnitude: 2147483648.0f is 2^31, while the next float below it,
  // 2147483520, still converts in the first table.
  for (const float value : {2147483648.0f, -2147483648.0f, 1e30f, INFINITY, -INFINITY, NAN}) {
    char res[32];
    std::fill(std::begin(res), std::end(res), 'X');
    ftoa(value, res, 4);
    EXPECT_EQ(std::string(res), "") << value;
  }
}

struct IntCase {
  int x;
  int d;
  std::string text;
};

TEST(IntToStr, WritesAtLeastDDigitsAndReturnsTheLength) {
  // d counts digits and not the sign: -5 with d 3 gives -005, length 4. Zero with d 0 has no
  // digits at all, so its text is empty and its length 0.
  const std::vector<IntCase> cases = {
      {123, 0, "123"}, {5, 4, "0005"},  {0, 3, "000"},
      {42, 1, "42"},   {0, 0, ""},      {2147483647, 0, "2147483647"},
      {-42, 0, "-42"}, {-5, 3, "-005"}, {INT_MIN, 0, "-2147483648"},
  };
  for (const IntCase& c : cases) {
    char str[32];
    std::fill(std::begin(str), std::end(str), 'X');
    EXPECT_EQ(intToStr(c.x, str, c.d), static_cast<int>(c.text.size())) << c.x << " d" << c.d;
    EXPECT_EQ(std::string(str), c.text) << c.x << " d" << c.d;
  }
}

struct ReverseCase {
  std::string before;
  int len;
  std::string after;
};

TEST(Reverse, ReversesTheFirstLenCharactersInPlace) {
  const std::vector<ReverseCase> cases = {
      {"", 0, ""},         {"ab", 0, "ab"},       {"a", 1, "a"},
      {"abcd", 4, "dcba"}, {"abcde", 5, "edcba"}, {"abcdef", 3, "cbadef"},
  };
  for (const ReverseCase& c : cases) {
    std::string s = c.before;
    reverse(s.data(), c.len);
    EXPECT_EQ(s, c.after) << c.before << " len " << c.len;
  }
}

}  // namespace
