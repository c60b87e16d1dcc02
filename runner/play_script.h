// A script played on a session of the simulated board, as phsim runs it: the
// sends at once, the waits and idles in board time up to `max_time` seconds,
// then until the firmware waits for input.
#pragma once

#include <vector>

#include "runner/script.h"
#include "simboard/session.h"

namespace runner {

// The run's exit status: 0 the script ran to its end, kExitParked or
// kExitMaxTime.
int play_script(sim::Session& session, const std::vector<Action>& actions, double max_time);

}  // namespace runner
