// Decimal formatting of the converting edition: fixed-point text of a
// single-precision value, fraction cut off, never rounded.
#pragma once

// Reverses the first len characters of str in place.
void reverse(char* str, int len);

// Writes x in decimal with at least d digits (leading zeros), a "-" first when
// x is negative, then a NUL; returns the number of characters before the NUL.
int intToStr(int x, char* str, int d);

// Writes n with afterpoint digits after the point (at most 9), cut off, then
// a NUL. A value with no int integer part (NaN, infinite, magnitude 2^31 or
// more) is written as the empty text. res needs room for up to 22 bytes.
void ftoa(float n, char* res, int afterpoint);
