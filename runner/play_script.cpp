// Plays a script on a session of the simulated board.
#include "runner/play_script.h"

#include <algorithm>

#include "runner/front_end.h"

namespace runner {

int play_script(sim::Session& session, const std::vector<Action>& actions, double max_time) {
  const sim::Cycles limit = sim::seconds(max_time);
  using Kind = Action::Kind;
  for (const Action& a : actions) {
    sim::Stop stop = sim::Stop::Idle;
    switch (a.kind) {
      case Kind::Send:
        session.send(sim::Link::Operator, a.bytes);
        continue;
      case Kind::Sensor:
        session.send(sim::Link::Sensor, a.bytes);
        continue;
      case Kind::Wait: {
        const sim::Cycles until = session.now() + sim::seconds(a.seconds);
        stop = session.board().run_until(std::min(until, limit));
        if (stop == sim::Stop::Time && until > limit) return kExitMaxTime;
        break;
      }
      case Kind::Idle:
        stop = session.run_until_idle(limit);
        if (stop == sim::Stop::Time) return kExitMaxTime;
        break;
    }
    if (stop == sim::Stop::Parked) return kExitParked;
  }
  switch (session.run_until_idle(limit)) {
    case sim::Stop::Parked:
      return kExitParked;
    case sim::Stop::Time:
      return kExitMaxTime;
    case sim::Stop::Idle:
      break;
  }
  return 0;
}

}  // namespace runner
