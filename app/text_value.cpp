// A reading's text to its value: the subject sequence found by strtod's
// grammar, then an exact conversion. Decimal constants are converted with a
// small big-integer (M * 5^q, or M / 5^-q by long division, a bit at a
// time) and one rounding step; hexadecimal ones are exact bits with one rounding step.
#include "app/text_value.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr int kMaxDigits = 20;         // significant decimal digits that count
constexpr int kExponentLimit = 99999;  // beyond this any exponent is as large

// An unsigned integer of up to kWords 32-bit words, least significant first:
// room for 10^20 * 5^309 (785 bits) and for twice 5^344 (801 bits). It lives
// on the interrupt handler's stack, so it is no larger.
constexpr int kWords = 26;
struct Big {
  uint32_t w[kWords];
  int n;  // words in use; the top one is nonzero, or n is 0
};

void set_u64(Big& b, uint64_t v) {
  b.n = 0;
  while (v != 0) {
    b.w[b.n++] = static_cast<uint32_t>(v);
    v >>= 32;
  }
}

void multiply_small(Big& b, uint32_t m) {
  uint64_t carry = 0;
  for (int i = 0; i < b.n; ++i) {
    const uint64_t p = uint64_t{b.w[i]} * m + carry;
    b.w[i] = static_cast<uint32_t>(p);
    carry = p >> 32;
  }
  if (carry != 0 && b.n < kWords) b.w[b.n++] = static_cast<uint32_t>(carry);
}

void add_small(Big& b, uint32_t a) {
  uint64_t carry = a;
  for (int i = 0; i < b.n && carry != 0; ++i) {
    const uint64_t s = uint64_t{b.w[i]} + carry;
    b.w[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
  if (carry != 0 && b.n < kWords) b.w[b.n++] = static_cast<uint32_t>(carry);
}

void multiply_pow5(Big& b, int e) {
  for (; e >= 13; e -= 13) multiply_small(b, 1220703125u);  // 5^13
  uint32_t m = 1;
  for (; e > 0; --e) m *= 5;
  multiply_small(b, m);
}

int bit_length(const Big& b) {
  if (b.n == 0) return 0;
  return 32 * (b.n - 1) + (32 - __builtin_clz(b.w[b.n - 1]));
}

bool bit(const Big& b, int i) { return i / 32 < b.n && ((b.w[i / 32] >> (i % 32)) & 1) != 0; }

// b <<= shift, in place: each word is made from lower ones, top first.
void shift_left(Big& b, int shift) {
  const int words = shift / 32, bits = shift % 32;
  const auto source = [&b](int i) { return i >= 0 && i < b.n ? b.w[i] : 0u; };
  int n = b.n + words + 1;
  if (n > kWords) n = kWords;
  for (int i = n - 1; i >= 0; --i) {
    const uint32_t low = source(i - words);
    b.w[i] = bits == 0 ? low : (low << bits) | (source(i - words - 1) >> (32 - bits));
  }
  b.n = n;
  while (b.n > 0 && b.w[b.n - 1] == 0) --b.n;
}

bool at_least(const Big& a, const Big& d) {
  if (a.n != d.n) return a.n > d.n;
  for (int i = a.n - 1; i >= 0; --i) {
    if (a.w[i] != d.w[i]) return a.w[i] > d.w[i];
  }
  return true;
}

// a -= d, with a >= d.
void subtract(Big& a, const Big& d) {
  uint32_t borrow = 0;
  for (int i = 0; i < a.n; ++i) {
    const uint32_t y = i < d.n ? d.w[i] : 0;
    const uint64_t v = uint64_t{a.w[i]} - y - borrow;
    a.w[i] = static_cast<uint32_t>(v);
    borrow = static_cast<uint32_t>(v >> 63);
  }
  while (a.n > 0 && a.w[a.n - 1] == 0) --a.n;
}

double from_bits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// q * 2^e, plus something below q's last bit when `sticky`, rounded to the
// nearest double, ties to even (IEEE 754 binary64, subnormals included).
double round_to_double(uint64_t q, int e, bool sticky, bool negative) {
  const uint64_t sign = negative ? uint64_t{1} << 63 : 0;
  if (q == 0) return from_bits(sign);
  const int lead = __builtin_clzll(q);
  q <<= lead;
  e -= lead;
  // Now q is in [2^63, 2^64) and the value in [2^E, 2^(E+1)) with E = e + 63.
  const int E = e + 63;
  if (E > 1023) return from_bits(sign | uint64_t{0x7FF} << 52);
  int drop = 11;  // 64 bits less the 53 of a double's significand
  if (E < -1022) drop += -1022 - E;
  if (drop > 64) return from_bits(sign);
  const uint64_t kept = drop == 64 ? 0 : q >> drop;
  const bool round = ((q >> (drop - 1)) & 1) != 0;
  const bool rest = sticky || (drop >= 2 && (q & ((uint64_t{1} << (drop - 1)) - 1)) != 0);
  uint64_t m = kept + (round && (rest || (kept & 1) != 0) ? 1 : 0);
  if (E < -1022) return from_bits(sign | m);  // 2^52 here is the least normal, as bits
  int biased = E + 1023;
  if (m == uint64_t{1} << 53) {
    m >>= 1;
    ++biased;
  }
  if (biased >= 0x7FF) return from_bits(sign | uint64_t{0x7FF} << 52);
  return from_bits(sign | uint64_t(biased) << 52 | (m & ((uint64_t{1} << 52) - 1)));
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `p` begins with `word` (lower case), letters compared without case.
bool begins_with(const char* p, const char* word) {
  for (; *word != '\0'; ++p, ++word) {
    if (lower(*p) != *word) return false;
  }
  return true;
}

// An exponent's digits after its letter and sign: added to `value`, clamped;
// false when no digit follows, so that the letter is not part of the number.
bool exponent(const char* p, int& value) {
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!is_digit(*p)) return false;
  int e = 0;
  for (; is_digit(*p); ++p) e = e > kExponentLimit ? e : e * 10 + (*p - '0');
  value += negative ? -e : e;
  return true;
}

double hexadecimal(const char* p, bool negative) {
  uint64_t q = 0;
  int e = 0, digits = 0;
  bool sticky = false, point = false, any = false;
  for (;; ++p) {
    if (*p == '.' && !point) {
      point = true;
      continue;
    }
    const int d = hex_digit(*p);
    if (d < 0) break;
    any = true;
    if (q == 0 && d == 0) {
      if (point) e -= 4;
      continue;
    }
    if (digits < 16) {
      q = q << 4 | static_cast<uint64_t>(d);
      ++digits;
      if (point) e -= 4;
    } else {
      sticky = sticky || d != 0;
      if (!point) e += 4;
    }
  }
  if (!any) return negative ? -0.0 : 0.0;  // "0x" alone is the constant 0
  if (*p == 'p' || *p == 'P') exponent(p + 1, e);
  if (e > 4 * kExponentLimit) e = 4 * kExponentLimit;
  if (e < -4 * kExponentLimit) e = -4 * kExponentLimit;
  return round_to_double(q, e, sticky, negative);
}

double decimal(const char* p, bool negative) {
  Big m;
  m.n = 0;
  int digits = 0, q = 0;
  bool point = false, any = false;
  for (;; ++p) {
    if (*p == '.' && !point) {
      point = true;
      continue;
    }
    if (!is_digit(*p)) break;
    any = true;
    const uint32_t d = static_cast<uint32_t>(*p - '0');
    if (m.n == 0 && d == 0) {
      if (point) --q;
      continue;
    }
    if (digits < kMaxDigits) {
      multiply_small(m, 10);
      add_small(m, d);
      ++digits;
      if (point) --q;
    } else if (!point) {
      ++q;
    }
  }
  if (!any) return 0.0;
  if (*p == 'e' || *p == 'E') exponent(p + 1, q);
  if (m.n == 0) return negative ? -0.0 : 0.0;
  // The value lies in [10^(q+digits-1), 10^(q+digits)).
  if (q + digits > 310) return round_to_double(1, 2000, false, negative);
  if (q + digits < -324) return negative ? -0.0 : 0.0;
  if (q >= 0) {
    // M * 10^q = (M * 5^q) * 2^q: its top 64 bits, the rest as sticky.
    multiply_pow5(m, q);
    const int length = bit_length(m);
    const int low = length > 64 ? length - 64 : 0;
    uint64_t top = 0;
    for (int i = length - 1; i >= low; --i) top = top << 1 | (bit(m, i) ? 1 : 0);
    bool sticky = false;
    for (int i = 0; i < low && !sticky; ++i) sticky = bit(m, i);
    return round_to_double(top, q + low, sticky, negative);
  }
  // M / 10^-q = (M / 5^-q) * 2^q. Scaled by a power of two so that
  // D <= R < 2D, the quotient's 64 bits come one at a time, R doubled each
  // step; what remains of R is the sticky part.
  Big d;
  set_u64(d, 1);
  multiply_pow5(d, -q);
  int scale = bit_length(d) - bit_length(m);  // R = M * 2^scale, or D * 2^-scale
  if (scale > 0) shift_left(m, scale);
  if (scale < 0) shift_left(d, -scale);
  if (!at_least(m, d)) {
    shift_left(m, 1);
    ++scale;
  }
  uint64_t quotient = 0;
  for (int i = 63; i >= 0; --i) {
    if (at_least(m, d)) {
      subtract(m, d);
      quotient |= uint64_t{1} << i;
    }
    if (i > 0) shift_left(m, 1);
  }
  return round_to_double(quotient, q - scale - 63, m.n != 0, negative);
}

}  // namespace

double text_value(const char* text) {
  const char* p = text;
  while (is_space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (begins_with(p, "inf")) return round_to_double(1, 2000, false, negative);
  if (begins_with(p, "nan"))
    return from_bits((negative ? uint64_t{1} << 63 : 0) | uint64_t{0x7FF8} << 48);
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    const char* digits = p + 2;
    const bool subject =
        hex_digit(digits[0]) >= 0 || (digits[0] == '.' && hex_digit(digits[1]) >= 0);
    if (subject) return hexadecimal(digits, negative);
  }
  return decimal(p, negative);
}
