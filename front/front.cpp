// What the front's commands share: processes through hostio, refusals, the
// build steps and their lock, the images' table.
#include "front/front.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "hostio/read_file.h"

namespace front {

namespace {

// The program's argv in a child: stdin from /dev/null unless redirected
// is the caller's concern; this one only spawns.
pid_t spawn(const Program& p) {
  const hostio::Environment env(p.env);
  return hostio::start_program(p.args, p.redirects, env.get());
}

}  // namespace

// Gives -1, with the reason on stderr, when the program could not be started; otherwise what
// wait_for makes of its end. build_step takes anything but 0 as a failed build, so both cases stop
// it.
int RealHost::run(const Program& p) {
  const pid_t pid = spawn(p);
  if (pid < 0) {
    std::cerr << "phstation: cannot start " << p.args[0] << ": " << std::strerror(errno) << "\n";
    return -1;
  }
  return hostio::wait_for(pid);
}

// Returns at once and, unlike run, prints nothing on failure: the caller must check for a negative
// pid and later hand a good one to wait, as debug_board does with OpenOCD.
pid_t RealHost::start(const Program& p) { return spawn(p); }

int RealHost::wait(pid_t pid) { return hostio::wait_for(pid); }

// Appends to OUT without clearing it first.
int RealHost::capture(const Program& p, std::string& out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  Program piped = p;
  // Put ahead of the program's own redirects, so that one sending stderr to descriptor 1 comes
  // after stdout is already the pipe.
  piped.redirects.insert(piped.redirects.begin(), hostio::Redirect(1, fds[1]));
  const pid_t pid = spawn(piped);
  // The parent's copy of the write end has to go before the loop below: while it is open, read
  // never reports the end of the output.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  char buffer[65536];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      // A real read error ends the loop but keeps the bytes read so far; the child is still waited
      // for.
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  return hostio::wait_for(pid);
}

// Returns only when execve failed. The flush comes first because a replaced process image loses
// whatever cout still buffers. execve does not search PATH, so args[0] must be a path.
void RealHost::exec(const Program& p) {
  std::cout.flush();
  std::vector<std::string> args = p.args;
  std::vector<char*> argv = hostio::argv_of(args);
  const hostio::Environment env(p.env);
  execve(argv[0], argv.data(), env.get());
  std::cerr << "phstation: cannot start " << p.args[0] << ": " << std::strerror(errno) << "\n";
}

bool RealHost::have(const std::string& tool) {
  const std::string path = env_or("PATH", "/usr/bin:/bin");
  size_t from = 0;
  while (from <= path.size()) {
    // The last entry has no colon after it, so npos is cut to the path's size. "/usr/bin:/bin" (13
    // characters) gives entries ending at 8 and 13; then from is 14 and the loop ends.
    const size_t colon = std::min(path.find(':', from), path.size());
    const std::string dir = path.substr(from, colon - from);
    if (!dir.empty() && access(concat(dir, "/", tool).c_str(), X_OK) == 0) return true;
    from = colon + 1;
  }
  return false;
}

// One image a line, in the file's order: name, edition, rate. Blank lines and those whose first
// word starts with # are skipped. A file that cannot be read gives an empty list, with which
// check_image refuses every name.
std::vector<Image> read_images(const std::string& top) {
  std::vector<Image> images;
  std::istringstream in(read_text(top + "/images.txt"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Image image;
    std::string edition;
    if (!(words >> image.name) || image.name.starts_with("#")) continue;
    words >> edition >> image.baud;
    images.push_back(image);
  }
  return images;
}

// Does not return: it throws Exit. Callers rely on that, such as value_of in devices.cpp, which
// indexes the next argument right after its check.
void refuse(Context& c, std::string_view command, const std::string& message) {
  const std::string named = command.empty() ? "" : " " + std::string(command);
  c.err << "phstation" << named << ": " << message << "\n";
  if (command.empty()) {
    c.err << "  (./phstation --help lists the commands)\n";
  } else {
    c.err << "  (./phstation" << named << " --help says what it takes)\n";
  }
  throw Exit{kExitRefused};
}

void build_failed(Context& c, const std::string& what) {
  c.err << "phstation: the build failed (" << what << "); exit " << kExitBuildFailed << "\n";
  throw Exit{kExitBuildFailed};
}

void build_step(Context& c, const Program& p) {
  if (c.host.run(p) != 0) build_failed(c, join(p.args));
}

std::string image_names(const Context& c) {
  std::vector<std::string> names;
  for (const Image& i : c.images) names.push_back(i.name);
  return join(names);
}

void check_image(Context& c, std::string_view command, const std::string& image) {
  for (const Image& i : c.images) {
    if (i.name == image) return;
  }
  refuse(c, command, "unknown image '" + image + "' (one of: " + image_names(c) + ")");
}

// An empty path stays empty instead of turning into the caller's directory, so callers can still
// test it for "not given".
std::string caller_path(const Context& c, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return c.caller_dir + "/" + path;
}

void check_count(Context& c, std::string_view command, std::string_view what,
                 const std::string& value) {
  // The value is judged as text, so no number of digits can overflow. Twelve digits (999999999999)
  // pass; of the thirteen-digit values only 1000000000000 does. "0" and "007" fail on their
  // leading zero.
  const bool digits = !value.empty() && value.size() <= 13 && value[0] != '0' &&
                      value.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || (value.size() == 13 && value != "1000000000000"))
    refuse(c, command,
           std::string(what) + " '" + value + "': expected a whole number from 1 to 1000000000000");
}

namespace {

// -1 while the lock file is not open. It is shared by the whole process, so a second
// lock_build_tree returns at once instead of waiting on itself.
int lock_fd = -1;
// When the current build began, on now_seconds' clock; negative when no clock runs. say_built
// resets it.
double building_since = -1;
std::vector<std::string> building;

}  // namespace

void lock_build_tree(Context& c) {
  if (lock_fd >= 0 || !c.take_lock) return;
  mkdir(c.build("").c_str(), 0777);
  // Close-on-exec matters: a child that inherited this descriptor would keep the lock after
  // unlock_build_tree closed it here. When the file cannot be opened the build goes on without a
  // lock.
  lock_fd = open(c.build(".lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (lock_fd < 0) return;
  // Tried without blocking first, only to be able to say that there is a wait; the blocking call
  // is then repeated if a signal interrupts it.
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    c.err << "phstation: waiting for another phstation's build in this tree" << std::endl;
    while (flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

void unlock_build_tree() {
  if (lock_fd < 0) return;
  close(lock_fd);
  lock_fd = -1;
}

namespace {

void cmake_build(Context& c, const std::string& preset, const std::vector<std::string>& targets,
                 bool quiet) {
  Program p{{"cmake", "--build", "--preset", preset}};
  for (const std::string& t : targets) p.args.insert(p.args.end(), {"--target", t});
  if (c.verbose) p.args.push_back("--verbose");
  // Only stdout is dropped; stderr still reaches the user.
  if (quiet) p.redirects.emplace_back(1, "/dev/null");
  build_step(c, p);
}

void configure(Context& c, const std::string& preset, const std::vector<std::string>& args) {
  Program p{{"cmake", "--preset", preset}};
  p.args.insert(p.args.end(), args.begin(), args.end());
  p.redirects.emplace_back(1, "/dev/null");
  build_step(c, p);
}

}  // namespace

void build_host(Context& c, const std::vector<std::string>& targets, bool quiet) {
  configure(c, "host", {"-DPHS_CHIP_BUILD_DIR=" + c.chip_dir()});
  cmake_build(c, "host", targets, quiet);
}

void build_chip(Context& c, const std::vector<std::string>& targets, bool quiet) {
  configure(c, "tm4c123", {});
  cmake_build(c, "tm4c123", targets, quiet);
}

void build_fuzz(Context& c, bool quiet) {
  configure(c, "fuzz", {});
  cmake_build(c, "fuzz", {}, quiet);
}

namespace {

// Strictly newer, with nanoseconds deciding within the same second. False when either file is
// missing, which makes configure_once configure.
bool newer(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_mtim.tv_sec != sb.st_mtim.tv_sec ? sa.st_mtim.tv_sec > sb.st_mtim.tv_sec
                                                : sa.st_mtim.tv_nsec > sb.st_mtim.tv_nsec;
}

}  // namespace

// A tree with build.ninja and a cache newer than the presets file is left as it is. ARGS are not
// compared with those it was configured with, so different ones alone do not reconfigure it.
void configure_once(Context& c, const std::string& preset, const std::string& dir,
                    const std::vector<std::string>& args) {
  if (file_exists(dir + "/build.ninja") &&
      newer(dir + "/CMakeCache.txt", c.top + "/CMakePresets.json"))
    return;
  configure(c, preset, args);
}

void build_quietly(Context& c, const std::string& dir, const std::vector<std::string>& targets) {
  Program p{{"ninja", "-C", dir}};
  p.args.insert(p.args.end(), targets.begin(), targets.end());
  // Taken before -v is inserted, so a failure names the same command in both modes.
  const std::string what = join(p.args);
  if (c.verbose) {
    p.args.insert(p.args.begin() + 1, "-v");
    p.redirects = {hostio::Redirect(1, 2)};
    if (c.host.run(p) != 0) build_failed(c, what);
    return;
  }
  const std::string log = dir + "/phstation-build.log";
  // The order counts: stdout goes to the log first, then stderr follows it there. The log is shown
  // only when the build fails.
  p.redirects = {hostio::Redirect(1, log), hostio::Redirect(2, 1)};
  if (c.host.run(p) == 0) return;
  c.err << read_text(log);
  build_failed(c, what);
}

namespace {

// Being set is enough, even to an empty value.
bool built_by_caller() { return std::getenv("PHS_BUILT_BY_CALLER") != nullptr; }

}  // namespace

void start_building_clock() { building_since = now_seconds(); }

void say_building(Context& c, const std::string& what) {
  if (built_by_caller()) return;
  c.err << "phstation: building " << what << " (only what changed)" << std::endl;
  // A clock already started by start_building_clock or an earlier say_building keeps running, so
  // the time said covers all the steps up to say_built.
  if (building_since < 0) building_since = now_seconds();
  building.push_back(what);
}

void say_built(Context& c, const std::string& what) {
  const std::string said = what.empty() ? join(building, "; ") : what;
  const double since = building_since < 0 ? now_seconds() : building_since;
  building.clear();
  // Names and clock are cleared even when nothing is printed, so the next build starts afresh; the
  // start was copied to `since` above for that reason.
  building_since = -1;
  if (built_by_caller()) return;
  // Rounded once, as whole tenths, so the carry reaches the seconds: 1.96 s becomes 20 tenths and
  // prints as 2.0.
  const long tenths = std::lround((now_seconds() - since) * 10);
  c.err << "phstation: built " << said << " in " << tenths / 10 << "." << tenths % 10 << " s"
        << std::endl;
}

void link_compile_database(Context& c) {
  const std::string link = c.top + "/compile_commands.json";
  struct stat s {};
  // lstat looks at the link itself, so a link is replaced even when its target is gone, while a
  // real file or directory of that name is left alone.
  if (lstat(link.c_str(), &s) == 0 && !S_ISLNK(s.st_mode)) return;
  unlink(link.c_str());
  if (symlink("build/host/compile_commands.json", link.c_str()) != 0)
    c.err << "phstation: cannot link " << link << ": " << std::strerror(errno) << "\n";
}

// Returns when the tool is there or its package was installed, else throws Exit. Only root
// installs; other users get the command to run.
void ensure_tool(Context& c, const std::string& tool, const std::string& package) {
  if (c.host.have(tool)) return;
  if (geteuid() != 0) {
    c.err << "phstation: " << tool << " is missing; install it with:\n"
          << "  sudo apt-get install -y " << package << "\n";
    throw Exit{kExitFailed};
  }
  c.err << "phstation: installing " << package << " (for " << tool << ")" << std::endl;
  const std::vector<std::string> env = {"DEBIAN_FRONTEND=noninteractive"};
  const std::vector<hostio::Redirect> to_stderr = {hostio::Redirect(1, 2)};
  if (c.host.run({{"apt-get", "update", "-q"}, to_stderr, env}) != 0 ||
      c.host.run({{"apt-get", "install", "-y", "-q", package}, to_stderr, env}) != 0) {
    c.err << "phstation: installing " << package << " failed\n";
    throw Exit{kExitFailed};
  }
}

std::string join(const std::vector<std::string>& words, std::string_view between) {
  std::string text;
  for (const std::string& w : words) {
    // The separator depends on the text so far, not on the position: {"", "a"} gives "a" with
    // nothing before it.
    if (!text.empty()) text += between;
    text += w;
  }
  return text;
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool is_dir(const std::string& path) {
  struct stat s {};
  return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// An unreadable file and an empty one look the same here; callers polling or probing for a file
// rely on getting "" instead of an error.
std::string read_text(const std::string& path) { return hostio::read_file(path).value_or(""); }

// A variable set to nothing counts as set and gives "", not OTHERWISE.
std::string env_or(const char* name, const std::string& otherwise) {
  const char* value = std::getenv(name);
  return value == nullptr ? otherwise : value;
}

// The steady clock does not jump when the system time is changed, but its values mean something
// only as differences.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace front
