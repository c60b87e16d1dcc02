// The QEMU machine as the script player's back end, for phqemu and the
// cross-check: board time in nanoseconds.
#pragma once

#include "qemurunner/qemu_machine.h"
#include "runner/play_script.h"

namespace phqemu {

class QemuScriptBoard : public runner::ScriptBoard {
 public:
  explicit QemuScriptBoard(Machine& machine) : machine_(machine) {}

  uint64_t time_of(double seconds) const override;
  uint64_t time_of_ns(uint64_t ns) const override;
  uint64_t now() override { return machine_.now_ns(); }
  void send(runner::Link link, const std::string& bytes) override;
  runner::Stop run_until(uint64_t deadline) override;
  runner::Stop run_until_idle(uint64_t limit) override;

  std::string output(runner::Link link) const override;
  std::vector<runner::LogEvent> events() const override;
  std::string parked_in() const override { return machine_.parked_in(); }

 private:
  Machine& machine_;
};

}  // namespace phqemu
