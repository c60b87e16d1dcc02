// The cross-check's judging of two runs of one input: what a run showed, where
// two runs part (their bytes, flashes and ends, their event logs exactly or
// in order), the text that says so and the shortening of a difference.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crosscheck/crosscheck_input.h"
#include "simboard/board_time.h"

namespace crosscheck {

// The same event at the same board time: kind, and for a byte its link and value.
bool same_event(const sim::Event& a, const sim::Event& b);

// What one run showed: both links' bytes, the flashes, how it ended and its
// event log.
struct Outcome {
  std::string operator_bytes, sensor_bytes;
  int flashes = 0;
  std::string end;  // "idle", "max-time", "parked in HANDLER" (with its fault's cause when
                    // known), "lockup" or "unsupported WHAT"
  std::vector<sim::Event> events;

  // The run stopped where the simulated board does not model what the
  // firmware did: it shows nothing of the chip, and is a difference alone.
  bool unsupported() const { return end.starts_with("unsupported "); }

  bool operator==(const Outcome& o) const {
    return operator_bytes == o.operator_bytes && sensor_bytes == o.sensor_bytes &&
           flashes == o.flashes && end == o.end &&
           std::equal(events.begin(), events.end(), o.events.begin(), o.events.end(), same_event);
  }
};

// How two runs' event logs are held to each other. Exactly: every event at
// its board time (the host build against the ARM core). In order: the bytes
// sent on both links in the order they left, and the bytes received in the
// order they came, whatever their board times; the LED's edges by their
// count alone, since a flash's edges may fall either side of a byte on the
// wire by how fast the firmware gets there (the ARM core's instant timing
// against the chip's, whose instructions take their cycles by design).
enum class Match : uint8_t { Exactly, InOrder };

// Whether two runs showed the same, `match` deciding how their event logs compare.
bool alike(const Outcome& a, const Outcome& b, Match match);

// Both runs of one input: the host build's and the ARM core's, or the ARM
// core's with instant timing and with the chip's.
struct Runs {
  Outcome first, second;
  std::string failure;  // against the ARM core: why the worker's runs did not finish
  Match match = Match::Exactly;

  bool differ() const {
    return !failure.empty() || first.unsupported() || second.unsupported() ||
           !alike(first, second, match);
  }
};

// The board time, in cycles, of the first event where the two runs' event
// logs part, on the second run's clock (the ARM core's, or the chip
// timing's): the second's event there, or the first's when the second has
// no more. None when the logs agree.
std::optional<uint64_t> first_parting_at(const Runs& r);

// The two back ends' names, in the reports and in the names of the files.
struct Sides {
  const char* first;
  const char* second;
  const char* first_file;
  const char* second_file;
};

// What the runs' difference is, a comment line for each part that differs:
// where the event logs part (in order: where the bytes sent, and the bytes
// received, part), where each link's bytes part, the flashes and the ends;
// "" when they agree.
std::string describe(const Sides& n, const Runs& r);

// A run's event log as the files beside a difference hold it: a line an
// event, its board time in cycles, then the runners' words; then its end.
std::string log_text(const Outcome& o);

// Which parts of two runs differ (in order: the bytes sent and the bytes
// received each), and whether the second run ended as a run does (idle,
// max-time, parked, lockup) or otherwise: a shorter input must keep the same
// kind of difference.
std::string difference_kind(const Runs& r);

// The parts of two runs that differ, in words: "operator link, LED flashes".
std::string parts_differing(const Runs& r);

// The input with steps dropped, halves first, while `still_differs` holds
// for what is left, until `give_up`.
Input shortened(Input input, const std::function<bool(const Input&)>& still_differs,
                std::chrono::steady_clock::time_point give_up);

}  // namespace crosscheck
