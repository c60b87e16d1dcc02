// Raw terminal mode, the pseudo-terminal and the quit signals.
#include "runner/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace runner {

RawTerminal::RawTerminal(int fd) : fd_(fd) {
  termios mode{};
  if (tcgetattr(fd, &mode) != 0) return;
  saved_ = mode;
  cfmakeraw(&mode);
  tcsetattr(fd, TCSAFLUSH, &mode);
}

RawTerminal::~RawTerminal() {
  if (saved_) tcsetattr(fd_, TCSAFLUSH, &*saved_);
}

PseudoTerminal::PseudoTerminal() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) return;
  const char* name = nullptr;
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || (name = ptsname(master_)) == nullptr) {
    close(master_);
    master_ = -1;
    return;
  }
  path_ = name;
  // Without this the pseudo-terminal would echo the firmware's bytes back to
  // it as keys and turn its carriage returns into line feeds.
  termios mode{};
  tcgetattr(master_, &mode);
  cfmakeraw(&mode);
  tcsetattr(master_, TCSANOW, &mode);
  // Opened and closed once, the other side reads as hung up (POLLHUP on
  // this side) until the terminal program opens it.
  const int first = open(name, O_RDWR | O_NOCTTY);
  if (first >= 0) close(first);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

bool PseudoTerminal::opened() {
  if (slave_ >= 0) return true;
  pollfd p{master_, 0, 0};
  if (poll(&p, 1, 0) < 0 || (p.revents & POLLHUP) != 0) return false;
  slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
  return true;
}

PseudoTerminal::~PseudoTerminal() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

namespace {

constexpr std::array<int, 4> kQuitSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
std::array<int, 2> g_pipe = {-1, -1};
volatile sig_atomic_t g_signal = 0;
std::array<struct sigaction, kQuitSignals.size()> g_saved{};

void on_quit_signal(int number) {
  if (g_signal == 0) g_signal = number;
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = write(g_pipe[1], &byte, 1);
}

}  // namespace

QuitSignals::QuitSignals() {
  if (pipe(g_pipe.data()) != 0) std::abort();
  for (int fd : g_pipe) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kQuitSignals.size(); ++i) sigaction(kQuitSignals[i], &action, &g_saved[i]);
}

QuitSignals::~QuitSignals() {
  for (size_t i = 0; i < kQuitSignals.size(); ++i) sigaction(kQuitSignals[i], &g_saved[i], nullptr);
  for (int& fd : g_pipe) {
    close(fd);
    fd = -1;
  }
}

int QuitSignals::fd() const { return g_pipe[0]; }
int QuitSignals::signal() const { return g_signal; }
int QuitSignals::pending() { return g_signal; }

bool open_pseudo_terminal(const char* program, LiveLink& link) {
  link.pty.emplace();
  if (link.pty->fd() < 0) {
    std::fprintf(stderr, "%s: no pseudo-terminal: %s\n", program, std::strerror(errno));
    return false;
  }
  link.in = link.out = link.pty->fd();
  return true;
}

bool open_live_link(const char* program, const std::string& image, bool use_pty, LiveLink& link) {
  if (!use_pty) return true;
  if (!open_pseudo_terminal(program, link)) return false;
  std::printf("%s\n", link.pty->path().c_str());
  // NOLINTNEXTLINE(cert-err33-c): the run goes on whether or not the path could be shown
  std::fflush(stdout);
  std::fprintf(stderr,
               "%s: %s's operator link is %s,\n"
               "%s: held at reset until a terminal program opens it; Ctrl-C quits\n",
               program, image.c_str(), link.pty->path().c_str(), program);
  return true;
}

}  // namespace runner
