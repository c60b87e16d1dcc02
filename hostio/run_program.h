// Starting a program with its standard streams sent elsewhere, and waiting
// for its end: the tests' and the benchmarks' runs of the tools, and the
// board runner's run of OpenOCD.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace hostio {

// One of a program's standard streams (0, 1 or 2) sent elsewhere: to a file,
// which standard input reads and an output creates or truncates; or onto a
// descriptor, of this process or, after an earlier redirect, of the
// program's own ({2, 1}: standard error to where standard output now goes).
struct Redirect {
  Redirect(int stream, std::string file) : stream(stream), file(std::move(file)) {}
  Redirect(int stream, int fd) : stream(stream), fd(fd) {}

  int stream;
  std::string file;  // empty: onto `fd`
  int fd = -1;
};

// This process's environment with `settings` ("NAME=VALUE") set over it, each
// in place of the variable of its name; get() is for start_program's `env`.
class Environment {
 public:
  explicit Environment(std::vector<std::string> settings);
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// The null-ended argument vector of `args`, which must outlive it, for
// exec and posix_spawn.
std::vector<char*> argv_of(std::vector<std::string>& args);

// Starts `args` (args[0] a path, or a name looked up in PATH) with the
// redirects done in their order, in the environment `env`; its process id,
// or -1 when it cannot be started (errno says why).
pid_t start_program(std::vector<std::string> args, const std::vector<Redirect>& redirects,
                    char* const* env = environ);

// Waits for a started program's end; its exit status, or -1 when a signal
// ended it.
int wait_for(pid_t pid);

// Starts a program and waits for it: its exit status, or -1 when it could
// not be started or a signal ended it.
int run_program(std::vector<std::string> args, const std::vector<Redirect>& redirects,
                char* const* env = environ);

}  // namespace hostio
