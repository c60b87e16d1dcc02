// A reading's text to its value, against the host's C library (glibc's
// strtod, correctly rounded, hexadecimal by the C standard): a table of the
// cases where the chip's C library and rounding part ways, then random texts
// of strtod's grammar as long as a reading line.
#include "app/text_value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace {

::testing::AssertionResult same_as_strtod(const std::string& text) {
  const double ours = text_value(text.c_str()), libc = std::strtod(text.c_str(), nullptr);
  if (std::bit_cast<uint64_t>(ours) == std::bit_cast<uint64_t>(libc) ||
      (std::isnan(ours) && std::isnan(libc)))
    return ::testing::AssertionSuccess();
  char message[160];
  std::snprintf(message, sizeof message, "\"%s\": %.17g (%a), strtod %.17g (%a)", text.c_str(),
                ours, ours, libc, libc);
  return ::testing::AssertionFailure() << message;
}

TEST(TextValue, IsStrtodsOnTheEdges) {
  const char* const kCases[] = {
      // Hexadecimal: fractions, exponents, a prefix only after a sign.
      "0x8",
      "0x7.8",
      "0x9.f",
      "0x7.5e0",
      "0X1.8p3",
      "0x.8p1",
      "-0x1p-2",
      "00x8",
      "00X729",
      "0x",
      "0x.",
      "0xg",
      "0x1p",
      "0x1p+",
      "0x000000000000000000001p0",
      "0x123456789abcdef123p0",
      // Rounding: ties to even at 2^53 and next to 7.5 in single precision's terms.
      "9007199254740993",
      "9007199254740995",
      "7.49999976158142046",
      "7.4999997615814209",
      "7.49995",
      "8.12345",
      // Range: the largest, overflow, the least subnormal and below it.
      "1.7976931348623157e308",
      "1.7976931348623159e308",
      "1e309",
      "4.9e-324",
      "2.4703282292062328e-324",
      "2.4703282292062327e-324",
      "1e-400",
      "0x1p-1074",
      "0x1p-1075",
      "0x1.8p-1075",
      "0x1.fffffffffffff8p1023",
      "2.2250738585072011e-308",
      // Grammar: space, signs, incomplete exponents, no number at all.
      " \t\n+1.5e-3x",
      "-0",
      "1e",
      "1e+",
      ".5",
      ".",
      "-",
      "+.e5",
      "12345678901234567890",
      "inf",
      "-Infinity",
      "INFx",
      "nan",
      "-nan(12_ab)",
      "nanx",
      "in",
      "7.02\r",
  };
  for (const char* text : kCases) EXPECT_TRUE(same_as_strtod(text));
}

// Random texts of up to 20 characters: decimal and hexadecimal constants of
// up to 20 digits, exponents over the whole range, cut anywhere.
TEST(TextValue, IsStrtodsOnAMillionRandomTexts) {
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed, so that a failure repeats
  std::mt19937_64 rng(20261221);
  const std::string decimal_digits = "0123456789", hex_digits = "0123456789abcdefABCDEF";
  int failures = 0;
  for (int i = 0; i < 1'000'000 && failures < 10; ++i) {
    std::string s;
    const int kind = static_cast<int>(rng() % 4);  // decimal, hexadecimal, wide exponent, cut
    if (rng() % 4 == 0) s += rng() % 2 != 0 ? "-" : "+";
    const bool hex = kind == 1;
    if (hex) s += rng() % 2 != 0 ? "0x" : "0X";
    const std::string& digits = hex ? hex_digits : decimal_digits;
    const int n = 1 + static_cast<int>(rng() % 20), point = static_cast<int>(rng() % (n + 2));
    for (int k = 0; k < n; ++k) {
      if (k == point) s += '.';
      s += digits[rng() % digits.size()];
    }
    if (rng() % 2 != 0) {
      s += hex ? "pP"[rng() % 2] : "eE"[rng() % 2];
      if (rng() % 2 != 0) s += rng() % 2 != 0 ? "-" : "+";
      s += std::to_string(rng() % (kind == 2 ? 400 : hex ? 1100 : 30));
    }
    if (kind == 3) s.resize(1 + rng() % s.size());
    if (s.size() > 20) s.resize(20);
    const auto result = same_as_strtod(s);
    if (!result) ++failures;
    EXPECT_TRUE(result);
  }
}

}  // namespace
