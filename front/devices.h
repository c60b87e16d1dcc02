// What run, monitor, flash and debug share: a run's plan, picocom's
// session, a board's debug probe.
#pragma once

#include <string>
#include <vector>

#include "front/front.h"
#include "runner/run_options.h"

namespace front {

// A run's command line, checked: the runner's arguments as given (paths
// made absolute).
struct RunPlan {
  std::string image, script;
  bool board = false, monitor = false, arm = false;
  std::vector<std::string> args;
};

// Checks run's arguments against the table of run options; refuses (exit 2)
// what does not fit.
RunPlan plan_run(Context& c, const Args& args);

// Refuses OPTION PATH of COMMAND when the option names a file and PATH
// cannot be one: a script must be a file that can be read, an output must
// be in a directory that is there.
void check_file(Context& c, std::string_view command, const runopts::RunOption& option,
                const std::string& path);

// `run IMAGE --monitor`: the live runner with its operator link on a
// pseudo-terminal and picocom on it; the runner's status when it ended first.
int run_monitored(Context& c, const std::string& image, Program runner);
// Its banner, the keys named, within kBannerWidth columns for every image
// and pseudo-terminal: "phsim: quellor on /dev/pts/3, 38400 baud; Ctrl-T q
// quits, Ctrl-T h helps", without the help's key where it would not fit.
inline constexpr size_t kBannerWidth = 79;
std::string monitored_banner(const std::string& image, const std::string& runner,
                             const std::string& pty, const std::string& rate);

// Each image's operator-link rate (images.txt).
std::string image_rate(const Context& c, const std::string& image);

}  // namespace front
