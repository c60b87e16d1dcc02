// A client of QEMU's machine protocol (QMP): one JSON object a line; the
// replies ("return" or "error") in order, the events kept apart.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "qemurunner/descriptor_pump.h"

namespace phqemu {

// The unsigned number after "key": in a line of QMP's JSON.
std::optional<uint64_t> qmp_number(const std::string& json, const std::string& key);

class QmpClient {
 public:
  // `fd` is QMP's socket; the client adds it to `pump`, with `on_end` for
  // QEMU closing it. The greeting line passes as neither reply nor event.
  QmpClient(DescriptorPump& pump, int fd, DescriptorPump::EndHandler on_end);

  // Sends `json` and returns its reply line, waiting up to 10 s of wall
  // time; throws std::runtime_error with an error reply's text.
  std::string command(const std::string& json);
  // Waits up to 10 s for an event named `name` (such as "RESET") that came
  // after the last clear_events; throws when none comes.
  void wait_for_event(std::string_view name);
  void clear_events() { events_.clear(); }
  // QEMU's instruction count, which query-replay reports with -icount.
  uint64_t icount();

 private:
  void take(std::string_view data);

  DescriptorPump& pump_;
  int fd_;
  std::string in_;
  std::deque<std::string> replies_, events_;
};

}  // namespace phqemu
