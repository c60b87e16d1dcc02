// qemu-system-arm as a child process: its arguments, its start with the
// processor halted at reset, and its four channels (gdb stub, QMP, the two
// links) on Unix sockets in a temporary directory that is gone once QEMU
// has connected, or has failed to; its standard error, which carries the
// trace, on a pipe. QEMU that cannot run, or ends before it connects, is
// reported at once, with what it said.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace phqemu {

class QemuProcess {
 public:
  struct Options {
    std::string program = "qemu-system-arm";
    // Board time follows the wall clock (an interactive run), else it runs
    // as fast as the host goes.
    bool wall_clock = false;
    std::vector<std::string> extra_arguments;  // such as the trace's
  };

  // Throws std::runtime_error naming what failed.
  QemuProcess(const std::string& elf_path, const Options& options);
  ~QemuProcess();
  QemuProcess(const QemuProcess&) = delete;
  QemuProcess& operator=(const QemuProcess&) = delete;

  // The command line for an image, its sockets in `dir`.
  static std::vector<std::string> arguments(const std::string& elf_path, const Options& options,
                                            const std::string& dir);

  int gdb() const { return fds_[kGdb]; }
  int qmp() const { return fds_[kQmp]; }
  int link(int n) const { return fds_[kOperator + n]; }
  int trace() const { return trace_; }

 private:
  enum { kGdb, kQmp, kOperator, kSensor, kChannels };

  void start(const std::string& elf_path, const Options& options, const std::string& dir);
  int accept_from_qemu(int listener, const std::string& program);
  void stop();

  pid_t pid_ = -1;
  int fds_[kChannels] = {-1, -1, -1, -1};
  int trace_ = -1;
};

}  // namespace phqemu
