// Decimal formatting of the converting edition.
#include "app/format.h"

#include <cmath>

void reverse(char* str, int len) {
  int i = 0;
  int j = len - 1;
  while (i < j) {
    const char temp = str[i];
    str[i] = str[j];
    str[j] = temp;
    i = i + 1;
    j = j - 1;
  }
}

int intToStr(int x, char* str, int d) {
  int sign = 0;
  if (x < 0) str[sign++] = '-';
  char* digits = str + sign;
  // The magnitude as unsigned, so that the most negative int has one too.
  unsigned magnitude = x < 0 ? 0u - static_cast<unsigned>(x) : static_cast<unsigned>(x);
  int i = 0;
  while (magnitude != 0) {
    digits[i++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  }
  while (i < d) digits[i++] = '0';
  reverse(digits, i);
  digits[i] = '\0';
  return sign + i;
}

void ftoa(float n, char* res, int afterpoint) {
  if (!(n > -2147483648.0f && n < 2147483648.0f)) {
    res[0] = '\0';
    return;
  }
  if (n < 0) {
    *res++ = '-';
    n = -n;
  }
  if (afterpoint > 9) afterpoint = 9;  // keeps the scaled fraction below 2^31
  const int ipart = static_cast<int>(n);
  const int i = intToStr(ipart, res, 0);
  if (afterpoint <= 0) return;
  res[i] = '.';
  float fpart = n - static_cast<float>(ipart);
  fpart = static_cast<float>(fpart * std::pow(10.0, afterpoint));
  intToStr(static_cast<int>(fpart), res + i + 1, afterpoint);
}
