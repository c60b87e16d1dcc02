// gdb's `monitor` commands on a scripted run's board: its time, bytes on the
// operator link and the last events of its log.
#pragma once

#include <cstdint>
#include <functional>

#include "gdbserver/gdb_server.h"
#include "runner/play_script.h"

namespace runner {

// The monitor on the board `board` points to once the run has one (the core
// first halts while the board is still being made); the pointer outlives it.
// `ahead` gives the processor's cycles beyond the board's time at a halt.
gdbserver::Monitor board_monitor(ScriptBoard* const& board, std::function<uint64_t()> ahead);

}  // namespace runner
