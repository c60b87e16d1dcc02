// The front command's program, which ./phstation (a short bootstrap that
// installs the packages and builds this program) hands over to: what every
// command shares. The commands themselves are in commands.cpp's table.
#pragma once

#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "hostio/run_program.h"

namespace front {

// Exit statuses of the front's own; a run passes on its runner's.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitRefused = 2;
inline constexpr int kExitBuildFailed = 5;

// Ends a command with `status`; the dispatcher catches it.
struct Exit {
  int status;
};

// A program to start: its arguments, where its streams go, and settings
// over this process's environment.
struct Program {
  std::vector<std::string> args;
  std::vector<hostio::Redirect> redirects = {};
  std::vector<std::string> env = {};
};

// Every process the front starts goes through this (hostio underneath),
// so that its tests can stand in for the tools.
class Host {
 public:
  virtual ~Host() = default;
  // Starts `p` and waits: its exit status, -1 when it could not start or a
  // signal ended it.
  virtual int run(const Program& p) = 0;
  // Starts `p` in the background: its process id, or -1.
  virtual pid_t start(const Program& p) = 0;
  // The exit status of a program started before; -1 a signal ended it.
  virtual int wait(pid_t pid) = 0;
  // Runs `p` with its standard output read into `out`: its exit status.
  virtual int capture(const Program& p, std::string& out) = 0;
  // Becomes `p`; returns only when it cannot (its message said).
  virtual void exec(const Program& p) = 0;
  // Whether a program of that name is on PATH.
  virtual bool have(const std::string& tool) = 0;
};

// The host's own processes, by hostio.
class RealHost final : public Host {
 public:
  int run(const Program& p) override;
  pid_t start(const Program& p) override;
  int wait(pid_t pid) override;
  int capture(const Program& p, std::string& out) override;
  void exec(const Program& p) override;
  bool have(const std::string& tool) override;
};

struct Image {
  std::string name;
  std::string baud;
};

// What a command runs with.
struct Context {
  std::string top;         // the source tree
  std::string caller_dir;  // where phstation was started; relative paths are from there
  std::ostream& out;
  std::ostream& err;
  Host& host;
  std::vector<Image> images;          // images.txt's
  std::vector<std::string> packages;  // the bootstrap's list
  bool verbose = false;
  bool stderr_terminal = false;
  bool stdout_terminal = false;
  bool take_lock = true;  // the build tree's lock; the tests' contexts take none
  // Put before /sys and /dev where a board's probe and serial port are
  // looked for: empty for this machine's, a made-up tree in the tests.
  std::string devices_root = {};

  std::string build(std::string_view sub) const { return top + "/build/" + std::string(sub); }
  std::string host_dir() const { return build("host"); }
  std::string chip_dir() const { return build("tm4c123"); }
  std::string fuzz_dir() const { return build("fuzz"); }
  std::string run_dir() const { return build("run"); }
  std::string bench_dir() const { return build("bench"); }
};

// The images of images.txt at `top`, in its order.
std::vector<Image> read_images(const std::string& top);

// Refuses the command line (exit 2): "phstation COMMAND: MESSAGE" and where
// the help is.
[[noreturn]] void refuse(Context& c, std::string_view command, const std::string& message);

// A build that failed: says so and ends the command with exit 5.
[[noreturn]] void build_failed(Context& c, const std::string& what);

// Runs a build tool; a failure ends the command as a failed build.
void build_step(Context& c, const Program& p);

// The images' names, "bridge_image quellor tarnwick".
std::string image_names(const Context& c);
// Refuses an unknown image of `command`.
void check_image(Context& c, std::string_view command, const std::string& image);
// PATH as the caller meant it: relative ones from the caller's directory.
std::string caller_path(const Context& c, const std::string& path);
// A whole number from 1 to 10^12 for WHAT of COMMAND, or refused.
void check_count(Context& c, std::string_view command, std::string_view what,
                 const std::string& value);

// One build at a time in this tree: an exclusive lock on build/.lock from a
// command's first build step until it starts what it built.
void lock_build_tree(Context& c);
void unlock_build_tree();

// Build steps: CMake's configure and build of a preset, ninja alone where
// nothing may need doing, and the lines that say what a step built.
void build_host(Context& c, const std::vector<std::string>& targets = {}, bool quiet = false);
void build_chip(Context& c, const std::vector<std::string>& targets = {}, bool quiet = false);
void build_fuzz(Context& c, bool quiet = false);
void configure_once(Context& c, const std::string& preset, const std::string& dir,
                    const std::vector<std::string>& args = {});
void build_quietly(Context& c, const std::string& dir, const std::vector<std::string>& targets);
void say_building(Context& c, const std::string& what);
void say_built(Context& c, const std::string& what = {});
void start_building_clock();
void link_compile_database(Context& c);

// A tool a command needs: installed as root on first use, else the line to
// install it; exit 1 when it cannot be had.
void ensure_tool(Context& c, const std::string& tool, const std::string& package);

// Text helpers.
template <typename... Parts>
std::string concat(const Parts&... parts) {
  std::string text;
  ((text += parts), ...);
  return text;
}
std::string join(const std::vector<std::string>& words, std::string_view between = " ");
bool file_exists(const std::string& path);
bool is_dir(const std::string& path);
std::string read_text(const std::string& path);
std::string env_or(const char* name, const std::string& otherwise);
double now_seconds();

// The commands (each in its own file); ARGS are those after the command.
using Args = std::vector<std::string>;
int cmd_setup(Context& c, const Args& args);
int cmd_build(Context& c, const Args& args);
int cmd_clean(Context& c, const Args& args);
int cmd_run(Context& c, const Args& args);
int cmd_monitor(Context& c, const Args& args);
int cmd_debug(Context& c, const Args& args);
int cmd_flash(Context& c, const Args& args);
int cmd_size(Context& c, const Args& args);
int cmd_test(Context& c, const Args& args);
int cmd_lint(Context& c, const Args& args);
int cmd_bench(Context& c, const Args& args);
int cmd_fuzz(Context& c, const Args& args);
int cmd_crosscheck(Context& c, const Args& args);
int cmd_version(Context& c, const Args& args);
int cmd_format(Context& c, const Args& args);

// What ctest's LOG (LastTest.log) says was skipped: "TEST: REASON" each.
std::vector<std::string> host_test_skips(const std::string& log);

// Lint's run, as test's third step.
int lint(Context& c);

// Whether ARGS ask for the command's help; then it is printed.
bool asks_help(Context& c, std::string_view command, const Args& args);
// Takes no arguments but --help (and -v where `verbose_too`).
void no_arguments(Context& c, std::string_view command, const Args& args, bool verbose_too = false);
// One command's whole help, for COMMAND --help: its usage line, its text,
// the exit statuses.
std::string command_usage(std::string_view name);

// The whole front: argv less the program's name; the exit status.
int front_main(Context& c, const Args& argv);

}  // namespace front
