// The value of a reading's text as the C standard's strtod gives it, the same
// on the chip and in the host build: one routine of our own in place of the
// two C libraries' strtod, which part on hexadecimal text (picolibc reads
// "00x8" as 8) and on long digit strings.
#pragma once

// strtod(text, nullptr) by the C standard's grammar: leading white space, a
// sign, then a decimal or hexadecimal floating constant, an infinity or a
// NaN; 0 when the text begins with none. Decimal and hexadecimal values are
// rounded correctly, to nearest with ties to even, subnormals included, out
// of range giving an infinity or zero. Of a decimal constant's significant
// digits the first 20 count (a reading line holds 20 characters); any after
// them are read as zeros.
double text_value(const char* text);
