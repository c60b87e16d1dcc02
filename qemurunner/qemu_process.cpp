// Starting qemu-system-arm: sockets, fork and exec, connections.
#include "qemurunner/qemu_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "hostio/run_program.h"

namespace phqemu {

namespace {

constexpr int kConnectTimeoutMs = 10'000;
const char* const kChannelNames[] = {"gdb", "qmp", "operator", "sensor"};

// A temporary directory, removed with everything in it when it goes out of scope.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/phqemu.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary directory like " + pattern + ": " +
                               std::strerror(errno));
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int listen_at(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    throw std::runtime_error("socket path too long: " + path);
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("no socket: ") + std::strerror(errno));
  std::strcpy(address.sun_path, path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen at " + path);
  }
  return fd;
}

// Everything QEMU wrote on its standard error so far, without waiting.
std::string read_available(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

std::vector<std::string> QemuProcess::arguments(const std::string& elf_path, const Options& options,
                                                const std::string& dir) {
  // Scripted runs: board time as fast as the host goes. Interactive: QEMU
  // keeps board time in step with the wall clock, so pauses last as on the board.
  const std::string icount = options.wall_clock ? "shift=6,align=on,sleep=on" : "shift=6,sleep=off";
  std::vector<std::string> args = {options.program, "-M",
                                   "lm3s6965evb",   "-cpu",
                                   "cortex-m4",     "-kernel",
                                   elf_path,        "-display",
                                   "none",          "-monitor",
                                   "none",          "-nic",
                                   "none",          "-icount",
                                   icount,          "-S",
                                   "-chardev",      "socket,id=gdb,path=" + dir + "/gdb",
                                   "-gdb",          "chardev:gdb",
                                   "-chardev",      "socket,id=qmp,path=" + dir + "/qmp",
                                   "-mon",          "chardev=qmp,mode=control"};
  for (const char* link : {"operator", "sensor"}) {
    args.insert(args.end(),
                {"-chardev", "socket,id=" + std::string(link) + ",path=" + dir + "/" + link,
                 "-serial", "chardev:" + std::string(link)});
  }
  args.insert(args.end(), options.extra_arguments.begin(), options.extra_arguments.end());
  return args;
}

QemuProcess::QemuProcess(const std::string& elf_path, const Options& options) {
  // Once QEMU has connected, the sockets need their paths no more: the
  // directory goes when this returns (or throws), so nothing is left behind
  // should the runner be killed later.
  const TempDir dir;
  try {
    start(elf_path, options, dir.path());
  } catch (...) {
    stop();
    throw;
  }
}

QemuProcess::~QemuProcess() { stop(); }

void QemuProcess::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  for (int& fd : fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (trace_ >= 0) close(trace_);
  trace_ = -1;
}

void QemuProcess::start(const std::string& elf_path, const Options& options,
                        const std::string& dir) {
  int listeners[kChannels];
  for (int i = 0; i < kChannels; ++i) listeners[i] = -1;
  struct CloseListeners {
    int* fds;
    ~CloseListeners() {
      for (int i = 0; i < kChannels; ++i) {
        if (fds[i] >= 0) close(fds[i]);
      }
    }
  } closer{listeners};
  for (int i = 0; i < kChannels; ++i) listeners[i] = listen_at(dir + "/" + kChannelNames[i]);

  // QEMU's standard error, and a pipe on which the child reports a failed
  // exec (it closes on a successful one).
  int trace_pipe[2], exec_pipe[2];
  if (pipe2(trace_pipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    close(trace_pipe[0]);
    close(trace_pipe[1]);
    throw std::runtime_error("no pipe");
  }
  std::vector<std::string> args = arguments(elf_path, options, dir);
  std::vector<char*> argv = hostio::argv_of(args);

  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // QEMU ends with the runner, however it ends
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(trace_pipe[1], STDERR_FILENO);
    execvp(argv[0], argv.data());
    const int error = errno;
    // NOLINTNEXTLINE(cert-err33-c): the parent reads an empty pipe as a failure too
    write(exec_pipe[1], &error, sizeof error);
    _exit(127);
  }
  close(trace_pipe[1]);
  close(exec_pipe[1]);
  trace_ = trace_pipe[0];
  if (pid_ < 0) {
    close(exec_pipe[0]);
    throw std::runtime_error(std::string("cannot fork: ") + std::strerror(errno));
  }
  int error = 0;
  ssize_t n;
  do {
    n = read(exec_pipe[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(exec_pipe[0]);
  if (n > 0) {
    throw std::runtime_error("cannot run " + options.program + ": " + std::strerror(error));
  }
  fcntl(trace_, F_SETFL, O_NONBLOCK);
  for (int i = 0; i < kChannels; ++i) fds_[i] = accept_from_qemu(listeners[i], options.program);
}

// Waits for QEMU to connect on `listener`, and for as long as it runs.
int QemuProcess::accept_from_qemu(int listener, const std::string& program) {
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  std::string said;
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {trace_, POLLIN, 0}};
    poll(p, 2, 50);
    if ((p[0].revents & POLLIN) != 0) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
    }
    if ((p[1].revents & (POLLIN | POLLHUP)) != 0) said += read_available(trace_);
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      said += read_available(trace_);
      const std::string how = WIFEXITED(status)
                                  ? "with exit status " + std::to_string(WEXITSTATUS(status))
                                  : "on signal " + std::to_string(WTERMSIG(status));
      std::string text = program;
      text += " ended " + how + " before it connected";
      if (!said.empty()) text += ":\n" + said;
      throw std::runtime_error(text);
    }
    if (std::chrono::steady_clock::now() > give_up) {
      std::string text = program;
      text += " did not connect within " + std::to_string(kConnectTimeoutMs / 1000) + " s";
      if (!said.empty()) text += ":\n" + said;
      throw std::runtime_error(text);
    }
  }
}

}  // namespace phqemu
