// The script player's calls on a session of the simulated board.
#include "runner/sim_script_board.h"

namespace runner {

namespace {

sim::Link sim_link(Link link) {
  return link == Link::Operator ? sim::Link::Operator : sim::Link::Sensor;
}

Stop stop_of(sim::Stop stop) {
  switch (stop) {
    case sim::Stop::Idle:
      return Stop::Idle;
    case sim::Stop::Time:
      return Stop::Time;
    case sim::Stop::Unsupported:
      return Stop::Unsupported;
    case sim::Stop::Lockup:
      return Stop::Lockup;
    case sim::Stop::Parked:
      break;
  }
  return Stop::Parked;
}

EventKind kind_of(sim::Event::Kind kind) {
  switch (kind) {
    case sim::Event::Kind::LedOn:
      return EventKind::LedOn;
    case sim::Event::Kind::LedOff:
      return EventKind::LedOff;
    case sim::Event::Kind::Tx:
      return EventKind::Tx;
    case sim::Event::Kind::Rx:
      return EventKind::Rx;
    case sim::Event::Kind::Lockup:
      return EventKind::Lockup;
    case sim::Event::Kind::Enter:
      return EventKind::Enter;
    case sim::Event::Kind::DelayStart:
      return EventKind::DelayStart;
    case sim::Event::Kind::DelayEnd:
      return EventKind::DelayEnd;
    case sim::Event::Kind::Halt:
      break;
  }
  return EventKind::Halt;
}

// The events that every back end logs.
bool logged(sim::Event::Kind kind) {
  using Kind = sim::Event::Kind;
  return kind != Kind::Enter && kind != Kind::DelayStart && kind != Kind::DelayEnd;
}

}  // namespace

void SimScriptBoard::send(Link link, const std::string& bytes) {
  session_.send(sim_link(link), bytes);
}

Stop SimScriptBoard::run_until(uint64_t deadline) {
  return stop_of(session_.board().run_until(deadline));
}

Stop SimScriptBoard::run_until_idle(uint64_t limit) {
  return stop_of(session_.run_until_idle(limit));
}

std::string SimScriptBoard::output(Link link) const { return session_.output(sim_link(link)); }

std::vector<LogEvent> SimScriptBoard::events() const {
  std::vector<LogEvent> log;
  for (const sim::Event& e : session_.board().events()) {
    if (!logged(e.kind)) continue;
    const Link link = e.link == sim::Link::Operator ? Link::Operator : Link::Sensor;
    const std::string& handler =
        e.kind == sim::Event::Kind::Halt ? session_.board().parked_in() : "";
    log.push_back(
        {e.at / (sim::kClockHz / 1'000'000), event_words(kind_of(e.kind), link, e.byte, handler)});
  }
  return log;
}

}  // namespace runner
