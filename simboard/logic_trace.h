// A logic analyser's view of the simulated board: its four UART lines and the
// activity LED as a Value Change Dump, for GTKWave or sigrok.
//
// Wires, one bit each: operator_tx (U0TX), operator_rx (U0RX), sensor_tx
// (U1TX), sensor_rx (U1RX) and led (PF2). The lines idle high and carry 8N1
// frames; the LED starts dark. The trace runs from board time 0 to now in
// steps of 100 ns, and time 0 holds only the reset levels. A change at the
// same board time as its wire's previous one, or at reset, shows one step
// later, so that back-to-back flashes stay apart and a byte sent at reset
// begins with an edge. A byte still on its way to the board appears once it
// has arrived.
//
// sigrok's VCD input makes a sample of every step (10 MHz) and fills each
// gap between time stamps sample by sample. Capping the gaps at 1 ms, longer
// than a frame at 38400 baud, decodes a long session in a fraction of a
// second, as in
//   sigrok-cli -I vcd:compress=10000 -i trace.vcd -P uart:rx=operator_tx:baudrate=38400 -B uart=rx
// Its downsample option would merge the one-step changes; leave it off.
#pragma once

#include <string>

#include "simboard/simulated_board.h"

namespace sim {

std::string logic_trace(const Board& board);

}  // namespace sim
