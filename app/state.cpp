// The bridge application's shared state, at its reset values.
#include "app/bridge.h"

volatile int ready = phase::kStartUp;
volatile int pH_READY = phase::kCommandLine;
#if BRIDGE_CONVERTING
volatile int setup = 0;
#endif
volatile int count = 0;
volatile int done = 0;
volatile int a = 0;
volatile int b = 0;
volatile int z = 0;
volatile int x = 17;
volatile int btn1 = 1;
volatile float pH = 0.0f;

unsigned char test[kLineSize];
unsigned char pH_in[kLineSize];
unsigned char pc_in[kLineSize];
unsigned char pH_out[kLineSize];
unsigned char pc_out[kLineSize];
unsigned char string[kScreenSize] = "\x1b[2J\x1b[1;1H";
