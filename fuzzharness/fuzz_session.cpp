// The fuzz session runner and its property checks.
#include "fuzzharness/fuzz_session.h"

#include <algorithm>

#include "app/phase.h"

namespace fuzz {

namespace {

struct FlagRange {
  const char* name;
  int low, high;
};

// Every flag and counter of each image with its set of values.
std::vector<FlagRange> flag_ranges(const std::string& name) {
  const FlagRange ready{"ready", phase::kStartUp, phase::kLastReady};
  if (name == "tarnwick") return {ready, {"count", 0, 30}, {"x", 17, 30}};
  std::vector<FlagRange> ranges = {
      ready,
      {"pH_READY", phase::kCommandLine, phase::kLastInput},
      {"count", 0, 20},
      {"done", 0, 1},
      {"a", 0, 30},
      {"b", 0, 30},
      {"z", 0, 20},
      {"x", 17, 30},
      {"btn1", 1, 1},
  };
  if (name == "quellor") ranges.push_back({"setup", 0, 1});
  return ranges;
}

class Checker {
 public:
  Checker(sim::Session& session, const std::string& name)
      : session_(session), ranges_(flag_ranges(name)), converting_(name == "quellor") {
    // A chip image keeps only the flags its edition uses: the linker drops
    // the others, which the host build's module still exports.
    std::erase_if(ranges_, [&](const FlagRange& r) {
      return session_.image().drops_unused_globals() &&
             session_.find_global<int>(r.name) == nullptr;
    });
    for (const FlagRange& r : ranges_) flags_.push_back(&session_.global<int>(r.name));
    if (converting_) setup_ = &session_.global<int>("setup");
  }

  // The properties that hold at every point; `stop` is how the last run ended.
  std::string after(sim::Stop stop, bool expect_idle) {
    if (stop == sim::Stop::Parked) return "parked in " + session_.board().parked_report();
    if (stop == sim::Stop::Unsupported) return "unsupported " + session_.board().unsupported_text();
    if (stop == sim::Stop::Lockup) return "locked up";
    if (expect_idle && stop != sim::Stop::Idle) return "busy for 120 s without waiting for input";
    for (size_t i = 0; i < ranges_.size(); ++i) {
      const FlagRange& r = ranges_[i];
      const int v = *flags_[i];
      if (v < r.low || v > r.high) return std::string(r.name) + " = " + std::to_string(v);
    }
    if (converting_) {
      const int setup = *setup_;
      if (setup_seen_ && setup == 0) return "setup fell back to 0";
      setup_seen_ = setup == 1;
    }
    return {};
  }

  // At the end, with nothing in flight.
  std::string lost_bytes() const {
    for (sim::Link link : {sim::Link::Operator, sim::Link::Sensor}) {
      const size_t put = session_.board().accepted(link);
      const size_t sent = session_.board().frames(link, sim::Direction::FromBoard).size();
      if (put != sent)
        return std::to_string(put - sent) + " bytes lost on the " + sim::link_name(link) + " link";
    }
    return {};
  }

 private:
  sim::Session& session_;
  std::vector<FlagRange> ranges_;
  std::vector<volatile int*> flags_;  // each range's flag in the image
  bool converting_;
  volatile int* setup_ = nullptr;
  bool setup_seen_ = false;
};

}  // namespace

std::string run_input(sim::LoadedImage& image, const std::string& name, const uint8_t* data,
                      size_t size) {
  sim::Session session(image);
  Checker check(session, name);
  std::string broken = check.after(sim::Stop::Time, false);
  for (size_t i = 0; broken.empty() && i + 1 < size; i += 2) {
    const uint8_t gap = data[i] & 0x7F;
    sim::Stop stop = sim::Stop::Time;
    if (gap == kUntilIdle) {
      stop = session.run_until_idle(session.now() + kBusyBudget);
    } else {
      stop = session.run_for(static_cast<sim::Cycles>(gap) * gap * sim::microseconds(250));
    }
    broken = check.after(stop, gap == kUntilIdle);
    const std::string byte(1, static_cast<char>(data[i + 1]));
    session.send(data[i] & kSensor ? sim::Link::Sensor : sim::Link::Operator, byte);
  }
  if (broken.empty())
    broken = check.after(session.run_until_idle(session.now() + kBusyBudget), true);
  if (broken.empty()) broken = check.lost_bytes();
  return broken;
}

Input& Input::after(uint8_t gap, const std::string& bytes, bool sensor) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes_ += static_cast<char>((i == 0 ? gap : 0) | (sensor ? kSensor : 0));
    bytes_ += bytes[i];
  }
  return *this;
}

Input& Input::idle_then(const std::string& operator_bytes) {
  return after(kUntilIdle, operator_bytes);
}

}  // namespace fuzz
