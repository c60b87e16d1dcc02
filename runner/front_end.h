// What the two runners, phsim (the simulated board) and phqemu (an image's
// QEMU variant), share at their front: the exit statuses, the options both
// take, reading the script and writing what crossed the links to the files
// those options name.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "runner/play_script.h"
#include "runner/script.h"

namespace runner {

// Exit statuses; 0 is a script that ran to its end.
inline constexpr int kExitBadInput =
    2;                                 // a bad option or script line, or an output file not written
inline constexpr int kExitParked = 3;  // the processor parked in a handler
inline constexpr int kExitMaxTime = 4;  // --max-time of board time passed first

// IMAGE [--script FILE] [--operator-out FILE] [--sensor-out FILE] [--log FILE]
// [--max-time SECONDS]
struct Options {
  std::string image;  // the one argument that is not an option
  std::string script, operator_out, sensor_out, log;
  double max_time = 600;  // seconds of board time
};

// An option that one runner takes besides the common ones: either one with a
// value, stored in `*value`, or a flag, `*flag` set when it is given.
struct ExtraOption {
  const char* name;
  std::string* value = nullptr;
  bool* flag = nullptr;
};

// Reads argv into `options` and the extras; false on an unknown option, an
// option without its value, a --max-time that is not a number of seconds in
// (0, 1e9), or a second image.
bool parse_options(int argc, char** argv, Options& options,
                   std::initializer_list<ExtraOption> extras);

// The actions of the script at `path`; nullopt, after saying why on stderr
// under `program`'s name, when it cannot be read or has a bad line.
std::optional<std::vector<Action>> read_script(const char* program, const std::string& path);

bool write_file(const std::string& path, const std::string& data);

// Writes the operator link's bytes to --operator-out (stdout without it), the
// sensor link's to --sensor-out and the log to --log, each only when named;
// false when a file could not be written.
bool write_outputs(const Options& options, const ScriptBoard& board);

// The exit status of a scripted run that ended with `status`, its outputs
// `written` or not; says on stderr under `program`'s name what went wrong.
int end_of_run(const char* program, int status, bool written, const std::string& parked_in);

}  // namespace runner
