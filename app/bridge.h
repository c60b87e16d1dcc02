// The bridge application: its shared state, fixed texts and routines.
//
// One module, built in two editions: BRIDGE_CONVERTING=1 is the converting
// edition (it requests a reading on the sensor link, converts and reports it),
// BRIDGE_CONVERTING=0 the pass-through edition. All work after start-up runs
// inside UARTIntHandler and hands on through these flags.
//
// The host tests, the fuzzers and the ARM core reach these globals by their
// names (e.g. Session::flag("ready"), the ELF's symbols): a name or type
// changed here changes what they read.
#pragma once

#include <cstdint>

#include "app/phase.h"

#ifndef BRIDGE_CONVERTING
#error "BRIDGE_CONVERTING selects the edition: 1 converting, 0 pass-through"
#endif

inline constexpr int kLineSize = 20;    // test, pH_in, pc_in, pH_out, pc_out
inline constexpr int kScreenSize = 30;  // string, current_pH

// Phase flags, counters and shared indices.
extern volatile int ready;     // the phase, phase::Ready (app/phase.h)
extern volatile int pH_READY;  // what the input phase collects, phase::Input
#if BRIDGE_CONVERTING
extern volatile int setup;  // 1 once the first reading has been reported
#endif
extern volatile int count;  // bytes accepted into the current input line
extern volatile int done;   // 1 once a carriage return ended the input line
extern volatile int a;      // key position, re-send position, transmit position
extern volatile int b;      // input write position, transmit length
extern volatile int z;      // the menu's transmit position
extern volatile int x;      // pass-through: write position in string while the banner is built
extern volatile int btn1;   // selects the prompt's answer: "y" while nonzero
extern volatile float pH;   // the last reading as a number

// Buffers.
extern unsigned char test[kLineSize];
extern unsigned char pH_in[kLineSize];
extern unsigned char pc_in[kLineSize];
extern unsigned char pH_out[kLineSize];
extern unsigned char pc_out[kLineSize];
extern unsigned char string[kScreenSize];

// Fixed texts: each a text followed by NUL bytes to its size.
extern const unsigned char current_pH[kScreenSize];
extern const unsigned char error[kLineSize];
extern const unsigned char string2[kLineSize];
extern const unsigned char set_4[kLineSize];
extern const unsigned char set_7[kLineSize];
extern const unsigned char set_10[kLineSize];
extern const unsigned char reset[kLineSize];
extern const unsigned char read_cont[kLineSize];
extern const unsigned char cont_esc[kLineSize];
extern const unsigned char read_one[kLineSize];
extern const unsigned char info[kLineSize];
extern const unsigned char led_off[kLineSize];
extern const unsigned char led_on[kLineSize];

// Routines.
#if BRIDGE_CONVERTING
void init_TM4C();
void init_base(uint32_t ui32Base);
void pH_convert();
#else
void initialize_microcontroller();
#endif
void UART_write(uint32_t ui32Base);
void read_PC();
void cal_choose();
void read_pH();
extern "C" void UARTIntHandler();
