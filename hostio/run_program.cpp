// Starting a program with posix_spawnp and waiting for it; see run_program.h.
#include "hostio/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string_view>

namespace hostio {

Environment::Environment(std::vector<std::string> settings) {
  const auto set = [&settings](std::string_view entry) {
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view name = entry.substr(0, equals + 1);
    for (const std::string& s : settings) {
      if (s.starts_with(name)) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!set(*e)) entries_.emplace_back(*e);
  }
  entries_.insert(entries_.end(), settings.begin(), settings.end());
  for (std::string& e : entries_) pointers_.push_back(e.data());
  pointers_.push_back(nullptr);
}

std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

pid_t start_program(std::vector<std::string> args, const std::vector<Redirect>& redirects,
                    char* const* env) {
  std::vector<char*> argv = argv_of(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const Redirect& r : redirects) {
    if (r.file.empty()) {
      posix_spawn_file_actions_adddup2(&actions, r.fd, r.stream);
    } else {
      const int flags = r.stream == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
      posix_spawn_file_actions_addopen(&actions, r.stream, r.file.c_str(), flags, 0644);
    }
  }
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_program(std::vector<std::string> args, const std::vector<Redirect>& redirects,
                char* const* env) {
  const pid_t pid = start_program(std::move(args), redirects, env);
  return pid < 0 ? -1 : wait_for(pid);
}

}  // namespace hostio
