// The simulator's terminal plumbing for interactive runs: this process's
// terminal in raw mode (restored on every way out), a pseudo-terminal that
// stands in for a board's USB serial port, and signals that end the run.
#pragma once

#include <termios.h>

#include <optional>
#include <string>

namespace runner {

// Puts the terminal on `fd` in raw mode, so every key reaches the operator
// link as typed, and restores its earlier mode when destroyed. Nothing
// happens when `fd` is not a terminal.
class RawTerminal {
 public:
  explicit RawTerminal(int fd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  int fd_;
  std::optional<termios> saved_;
};

// A new pseudo-terminal in raw mode. `fd` is its controlling side, where the
// runner reads the keys that a terminal program types on `path`. Once a
// terminal program has opened `path`, the runner holds it open too, so the
// program may close it and come back.
class PseudoTerminal {
 public:
  PseudoTerminal();  // fd < 0 when none could be made
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int fd() const { return master_; }
  const std::string& path() const { return path_; }
  // Whether a terminal program has opened `path` yet; until it has, `fd`
  // must be neither read nor written.
  bool opened();

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
};

// Where a live session talks to the person: this process's own terminal, or
// a new pseudo-terminal for a terminal program, whose path is printed on
// standard output (and named on standard error) for it.
struct LiveLink {
  std::optional<PseudoTerminal> pty;
  int in = 0, out = 1;  // standard input and output, or the pseudo-terminal
};
// False, having said why, when no pseudo-terminal could be made.
bool open_live_link(const char* program, const std::string& image, bool use_pty, LiveLink& link);
// The pseudo-terminal alone, named nowhere; false, having said why, when
// none could be made.
bool open_pseudo_terminal(const char* program, LiveLink& link);

// From construction on, SIGINT, SIGTERM, SIGHUP and SIGQUIT no longer kill
// the process: each makes the descriptor `fd()` readable and `signal()` the
// number of the first one, so the run can end in order and restore the
// terminal. The earlier handlers come back on destruction.
class QuitSignals {
 public:
  QuitSignals();
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  int fd() const;
  int signal() const;
  // The same, for a caller that holds no instance.
  static int pending();
};

}  // namespace runner
