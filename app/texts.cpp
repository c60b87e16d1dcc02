// The bridge application's fixed texts: terminal messages (ECMA-48 control
// sequences) and the pH sensor circuit's commands, in each edition's bytes.
// "\x1b[2J" erases the display, "\x1b[1;1H" homes the cursor, "\x1b[E" moves
// to the start of the next line.
#include "app/bridge.h"

const unsigned char error[kLineSize] = "\x1b[Eerror";
const unsigned char string2[kLineSize] = "ready: ";

#if BRIDGE_CONVERTING
// The converting edition ends every command with CR LF; the calibration,
// reset and continuous-reading commands also start on a fresh line.
const unsigned char current_pH[kScreenSize] = "\nCurrent pH is: ";
const unsigned char set_4[kLineSize] = "\nf\r\n";
const unsigned char set_7[kLineSize] = "\ns\r\n";
const unsigned char set_10[kLineSize] = "\nt\r\n";
const unsigned char reset[kLineSize] = "\nX\r\n";
const unsigned char read_cont[kLineSize] = "\nc\r\n";
const unsigned char cont_esc[kLineSize] = "e\r\n";
const unsigned char read_one[kLineSize] = "R\r\n";
const unsigned char info[kLineSize] = "I\r\n";
const unsigned char led_off[kLineSize] = "L0\r\n";
const unsigned char led_on[kLineSize] = "L1\r\n";
#else
const unsigned char current_pH[kScreenSize] = "Current pH is: ";
const unsigned char set_4[kLineSize] = "f\r";
const unsigned char set_7[kLineSize] = "s\r";
const unsigned char set_10[kLineSize] = "t\r";
const unsigned char reset[kLineSize] = "X\r";
const unsigned char read_cont[kLineSize] = "c\r";
const unsigned char cont_esc[kLineSize] = "e\r";
const unsigned char read_one[kLineSize] = "R\r";
const unsigned char info[kLineSize] = "I\r";
const unsigned char led_off[kLineSize] = "L0\r";
const unsigned char led_on[kLineSize] = "L1\r";
#endif
