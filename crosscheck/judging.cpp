// The cross-check's judging (crosscheck/judging.h): where two runs part, in
// their bytes, flashes, ends and event logs, and the text that says so; the
// shortening of an input.
#include "crosscheck/judging.h"

#include <cstdio>

#include "runner/play_script.h"

namespace crosscheck {

namespace {

// Where two byte strings first part, with a little of each around it.
std::string first_parting(const Sides& n, const std::string& a, const std::string& b) {
  // Ends at the length of the shorter string when that one is the start of the other: "abc"
  // against "abcd" part at 3, and the excerpt of "abc" then has no bracket.
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  // An empty result means the strings are equal; describe() relies on that to leave the line out.
  if (at == a.size() && at == b.size()) return {};
  auto excerpt = [at](const std::string& s) {
    // Stops at 0 because the unsigned subtraction would wrap. The excerpt holds up to 12 bytes
    // before the parting and 12 from it on.
    const size_t from = at < 12 ? 0 : at - 12;
    std::string text;
    for (size_t i = from; i < std::min(s.size(), at + 12); ++i) {
      // Through unsigned char, so that a byte from 0x80 up prints as two hex digits rather than as
      // a negative number widened to int.
      const auto u = static_cast<unsigned char>(s[i]);
      char c[8];
      // The backslash is escaped as well, so that one in the data cannot be taken for the start of
      // an escape.
      std::snprintf(c, sizeof c, u >= 0x20 && u < 0x7F && u != '\\' ? "%c" : "\\x%02X", u);
      text += (i == at ? "[" : "") + std::string(c);
    }
    return text;
  };
  return "from byte " + std::to_string(at) + " (" + n.first + " " + std::to_string(a.size()) +
         " bytes, " + n.second + " " + std::to_string(b.size()) + " bytes): " + n.first + " \"" +
         excerpt(a) + "\", " + n.second + " \"" + excerpt(b) + "\"";
}

// The handler a run parked in, from how it ended: the word after "parked in",
// without the fault's cause that may follow it.
std::string parked_handler(const Outcome& o) {
  const std::string parked = "parked in ";
  if (!o.end.starts_with(parked)) return {};
  // For "parked in Foo cause" the search from position 10 finds the space at 13, and 13 - 10 = 3
  // characters are kept. With no space, find gives npos and the huge count is cut at the end of
  // the string.
  return o.end.substr(parked.size(), o.end.find(' ', parked.size()) - parked.size());
}

// Maps the simulator's event kinds to the runners', so that both logs use the same words. Halt
// leaves the switch for the last return, which would also catch a kind added without a case of its
// own.
runner::EventKind event_kind(sim::Event::Kind kind) {
  switch (kind) {
    case sim::Event::Kind::LedOn:
      return runner::EventKind::LedOn;
    case sim::Event::Kind::LedOff:
      return runner::EventKind::LedOff;
    case sim::Event::Kind::Tx:
      return runner::EventKind::Tx;
    case sim::Event::Kind::Rx:
      return runner::EventKind::Rx;
    case sim::Event::Kind::Lockup:
      return runner::EventKind::Lockup;
    case sim::Event::Kind::Enter:
      return runner::EventKind::Enter;
    case sim::Event::Kind::DelayStart:
      return runner::EventKind::DelayStart;
    case sim::Event::Kind::DelayEnd:
      return runner::EventKind::DelayEnd;
    case sim::Event::Kind::Halt:
      break;
  }
  return runner::EventKind::Halt;
}

// An event as the logs written beside a difference show it: its board time
// in cycles, then the runners' words for it.
std::string event_line(const sim::Event& e, const std::string& handler) {
  const runner::Link link =
      e.link == sim::Link::Operator ? runner::Link::Operator : runner::Link::Sensor;
  return std::to_string(e.at) + " " +
         runner::event_words(event_kind(e.kind), link, e.byte, handler);
}

// One side's line under a parting, its name padded to the other's.
std::string side_line(const std::string& name, const std::string& other, const std::string& text) {
  // The longer name gets one space and the shorter one more for each letter it lacks: "ab" beside
  // "abcde" gets 5 - 2 + 1 = 4. Taking the larger size first keeps the unsigned subtraction from
  // wrapping.
  return "#   " + name + ":" +
         std::string(std::max(name.size(), other.size()) - name.size() + 1, ' ') + text + "\n";
}

// Leaves out the time, so a byte that moved to another cycle still matches.
bool same_byte(const sim::Event& a, const sim::Event& b) {
  return a.kind == b.kind && a.link == b.link && a.byte == b.byte;
}

// A part of two event logs compared on its own: which events it takes, how
// two of them match, and its words for them.
struct Strand {
  const char* name;  // "event logs", "bytes sent", ...
  const char* unit;  // "event": a strand of events, "byte": a strand of bytes
  // Also tested in parts_differing(), which treats 'r' and 't' specially, so a change of letter
  // has to be made there too.
  char letter;       // in a difference's kind
  // Plain function pointers, which lambdas without captures convert to; this lets the strands
  // below be constants.
  bool (*takes)(const sim::Event&);
  bool (*same)(const sim::Event&, const sim::Event&);
};

// Takes the whole log and matches with same_event, so a shift in time alone counts as a parting.
constexpr Strand kEveryEvent{"event logs", "event", 'l', [](const sim::Event&) { return true; },
                             same_event};
constexpr Strand kSent{"bytes sent", "byte", 't',
                       [](const sim::Event& e) { return e.kind == sim::Event::Kind::Tx; },
                       same_byte};
constexpr Strand kReceived{"bytes received", "byte", 'r',
                           [](const sim::Event& e) { return e.kind == sim::Event::Kind::Rx; },
                           same_byte};

// An exact match has one strand, in which order across all kinds of event counts. Otherwise sent
// and received bytes are compared apart, so a received byte that comes before a sent one in one
// run and after it in the other is no difference.
std::vector<Strand> strands(Match match) {
  if (match == Match::Exactly) return {kEveryEvent};
  return {kSent, kReceived};
}

// The pointers lead into the outcome's own event list, so the outcome must stay alive and
// unchanged while they are in use.
std::vector<const sim::Event*> taken(const Outcome& o, const Strand& strand) {
  std::vector<const sim::Event*> events;
  for (const sim::Event& e : o.events) {
    if (strand.takes(e)) events.push_back(&e);
  }
  return events;
}

// Where two runs' strands first part: the index, or the length of both when they agree.
size_t parting_at(const std::vector<const sim::Event*>& a, const std::vector<const sim::Event*>& b,
                  const Strand& strand) {
  // When one strand is the start of the other this gives the shorter length, so a caller must
  // check the result against both sizes before it calls them alike.
  size_t at = 0;
  while (at < a.size() && at < b.size() && strand.same(*a[at], *b[at])) ++at;
  return at;
}

bool strand_alike(const Outcome& a, const Outcome& b, const Strand& strand) {
  const auto ta = taken(a, strand), tb = taken(b, strand);
  return ta.size() == tb.size() && parting_at(ta, tb, strand) == ta.size();
}

// The first event where two runs' strands part, the one before it and the
// next of each.
std::string log_parting(const Sides& n, const Outcome& a, const Outcome& b, const Strand& strand) {
  const auto ta = taken(a, strand), tb = taken(b, strand);
  const size_t at = parting_at(ta, tb, strand);
  // Empty when the strands agree, so describe() can append the result without a test.
  if (at == ta.size() && at == tb.size()) return {};
  const std::string unit = strand.unit;
  auto shown = [at, &unit](const Outcome& o, const std::vector<const sim::Event*>& events) {
    // A run whose strand ended first has no event at this index; the line says so instead of
    // reading past the end.
    if (at >= events.size()) return "no more " + unit + "s";
    const sim::Event& e = *events[at];
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, " (%.9f s)", static_cast<double>(e.at) / sim::kClockHz);
    return event_line(e, parked_handler(o)) + seconds;
  };
  // The event before the parting matched in both runs, so one copy stands for both. In the byte
  // strands its time may differ between the runs, and the one shown is the first run's.
  const std::string before =
      at == 0 ? "none alike before it" : "after " + event_line(*ta[at - 1], parked_handler(a));
  // The index counts from 0 within the strand, not within the whole log: "byte 3" of the bytes
  // sent is the fourth one sent, whatever was logged between.
  return "# " + std::string(strand.name) + " part at " + unit + " " + std::to_string(at) + " (" +
         n.first + " " + std::to_string(ta.size()) + " " + unit + "s, " + n.second + " " +
         std::to_string(tb.size()) + "), " + before + ", board time in cycles:\n" +
         side_line(n.first, n.second, shown(a, ta)) + side_line(n.second, n.first, shown(b, tb));
}

}  // namespace

bool same_event(const sim::Event& a, const sim::Event& b) {
  // For the other kinds the link and byte fields are not compared, so differing values left in
  // them do not make two events differ.
  const bool carries_byte = a.kind == sim::Event::Kind::Tx || a.kind == sim::Event::Kind::Rx ||
                            a.kind == sim::Event::Kind::Enter;
  return a.at == b.at && a.kind == b.kind &&
         (!carries_byte || (a.link == b.link && a.byte == b.byte));
}

bool alike(const Outcome& a, const Outcome& b, Match match) {
  if (match == Match::Exactly) return a == b;
  // The strands add what the links' bytes alone miss. If one run sends A to the operator and then
  // B to the sensor, and the other does so in reverse, each link's bytes agree but the order of
  // sending does not.
  return a.operator_bytes == b.operator_bytes && a.sensor_bytes == b.sensor_bytes &&
         a.flashes == b.flashes && a.end == b.end && strand_alike(a, b, kSent) &&
         strand_alike(a, b, kReceived);
}

// Empty when the strands agree, even if the runs differ in their flashes or in how they ended.
std::optional<uint64_t> first_parting_at(const Runs& r) {
  std::optional<uint64_t> first;
  for (const Strand& strand : strands(r.match)) {
    const auto ta = taken(r.first, strand), tb = taken(r.second, strand);
    const size_t at = parting_at(ta, tb, strand);
    if (at == ta.size() && at == tb.size()) continue;
    // The second run's time is taken if it has an event at the parting. Otherwise its strand ended
    // first, and after the check above the first run must have one there.
    const uint64_t when = at < tb.size() ? tb[at]->at : ta[at]->at;
    if (!first || when < *first) first = when;
  }
  return first;
}

std::string describe(const Sides& n, const Runs& r) {
  // With a failure noted, the two outcomes are not read at all.
  if (!r.failure.empty()) return "# the runs did not finish: " + r.failure + "\n";
  const Outcome& s = r.first;
  const Outcome& q = r.second;
  std::string text;
  for (const Strand& strand : strands(r.match)) text += log_parting(n, s, q, strand);
  if (const std::string d = first_parting(n, s.operator_bytes, q.operator_bytes); !d.empty())
    text += "# operator link " + d + "\n";
  if (const std::string d = first_parting(n, s.sensor_bytes, q.sensor_bytes); !d.empty())
    text += "# sensor link " + d + "\n";
  if (s.flashes != q.flashes)
    text += "# LED flashes: " + std::string(n.first) + " " + std::to_string(s.flashes) + ", " +
            n.second + " " + std::to_string(q.flashes) + "\n";
  if (s.end != q.end) {
    text += "# end: " + std::string(n.first) + " " + s.end + ", " + n.second + " " + q.end + "\n";
  } else if (s.unsupported()) {
    // Written although the ends agree, so the text can be non-empty for runs that do not differ.
    text += "# end: both " + s.end + ", which the simulated board does not model\n";
  }
  return text;
}

std::string log_text(const Outcome& o) {
  std::string text;
  for (const sim::Event& e : o.events) text += event_line(e, parked_handler(o)) + "\n";
  return text + "end " + o.end + "\n";
}

// A short key with one place for each part, '-' where the part agrees. If operator bytes and bytes
// sent differ and the second run ends idle, it reads "o---t-n", or "o---ln" under an exact match,
// which has the single log strand.
std::string difference_kind(const Runs& r) {
  if (!r.failure.empty()) return "failed";
  const Outcome& s = r.first;
  const Outcome& q = r.second;
  // Looks at the second run only; an end outside this list makes the last letter 'q'.
  const bool normal =
      q.end == "idle" || q.end == "max-time" || q.end == "lockup" || q.end.starts_with("parked");
  std::string kind{s.operator_bytes != q.operator_bytes ? 'o' : '-',
                   s.sensor_bytes != q.sensor_bytes ? 's' : '-', s.flashes != q.flashes ? 'f' : '-',
                   s.end != q.end ? 'e' : '-'};
  for (const Strand& strand : strands(r.match))
    kind += strand_alike(s, q, strand) ? '-' : strand.letter;
  return kind + (normal ? 'n' : 'q');
}

std::string parts_differing(const Runs& r) {
  if (!r.failure.empty()) return "the runs did not finish";
  const Outcome& s = r.first;
  const Outcome& q = r.second;
  std::vector<std::string> parts;
  // Remembered so that a parting in the log or in the bytes sent is not listed again when a link's
  // bytes already show it.
  const bool links = s.operator_bytes != q.operator_bytes || s.sensor_bytes != q.sensor_bytes;
  if (s.operator_bytes != q.operator_bytes) parts.emplace_back("operator link");
  if (s.sensor_bytes != q.sensor_bytes) parts.emplace_back("sensor link");
  if (s.flashes != q.flashes) parts.emplace_back("LED flashes");
  if (s.end != q.end) parts.emplace_back("end");
  for (const Strand& strand : strands(r.match)) {
    if (strand_alike(s, q, strand)) continue;
    // Logs or bytes sent that part show in the links' bytes, unless only their order differs.
    if (strand.letter == 'r') {
      parts.emplace_back(strand.name);
    } else if (!links) {
      // Here both links carried equal bytes, so sent bytes that part can differ only in their
      // order across the links.
      parts.emplace_back(strand.letter == 't' ? "order of the bytes sent" : strand.name);
    }
  }
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : ", ") + p;
  return text;
}

// Tries the input without one chunk of steps after another and keeps each cut that still differs.
// The input passed in is taken to differ and is not tested. The test must accept an empty input,
// since a cut can remove the last steps.
Input shortened(Input input, const std::function<bool(const Input&)>& still_differs,
                std::chrono::steady_clock::time_point give_up) {
  for (size_t chunk = std::max<size_t>(1, input.size() / 2);;) {
    bool dropped = false;
    // After a successful cut the position stays, because the steps behind have moved up to it. The
    // time is checked before each try, so a try under way can run past the limit.
    for (size_t at = 0; at < input.size() && std::chrono::steady_clock::now() < give_up;) {
      Input candidate = input;
      candidate.erase(
          candidate.begin() + static_cast<ptrdiff_t>(at),
          candidate.begin() + static_cast<ptrdiff_t>(std::min(at + chunk, candidate.size())));
      // Only a candidate that passed replaces the input, so stopping at the time limit still
      // returns a shortened input that differs.
      if (still_differs(candidate)) {
        input = std::move(candidate);
        dropped = true;
      } else {
        at += chunk;
      }
    }
    if (std::chrono::steady_clock::now() >= give_up) break;
    // Single steps are tried in repeated passes until one drops nothing, as a later cut can make
    // an earlier step removable. Unless time runs out, no single step can then be taken from the
    // result.
    if (chunk == 1 && !dropped) break;
    // The chunk is halved only after a pass without a cut: eight steps of which none can go are
    // tried in chunks of 4, 2 and 1.
    if (!dropped) chunk = std::max<size_t>(1, chunk / 2);
  }
  return input;
}

}  // namespace crosscheck
