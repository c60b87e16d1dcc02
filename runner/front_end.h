// What the runners, phsim (the simulated board) and phboard (a real board),
// share at their front: the exit statuses, the options both take, reading the
// script and writing what crossed the links to the files those options name.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "runner/play_script.h"
#include "runner/script.h"

namespace runner {

// Exit statuses; 0 is a script that ran to its end.
inline constexpr int kExitBadInput =
    2;  // a bad option or script line, an image that cannot be loaded, or an output not written
inline constexpr int kExitParked = 3;   // the processor parked in a handler
inline constexpr int kExitMaxTime = 4;  // --max-time of board time passed first
// The simulated board met what it does not model (simboard/unsupported.h).
inline constexpr int kExitUnsupported = 6;
// The processor locked up: it faulted where not even the hard fault could be
// taken. Not 5, which the front command gives a failed build.
inline constexpr int kExitLockup = 7;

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

// Reads argv into `options` and the extras; false, after saying on stderr
// under `program`'s name which argument is wrong, on an unknown option, an
// option without its value, a --max-time that is not a decimal number of
// seconds in (0, 1e9), or a second image.
bool parse_options(const char* program, int argc, char** argv, Options& options,
                   std::initializer_list<ExtraOption> extras);

// The whole content of the file at `path`; nullopt, after saying why on
// stderr under `program`'s name, when it cannot be read (a directory cannot).
std::optional<std::string> read_file(const char* program, const std::string& path);

// The actions of the script at `path`; nullopt, after saying why on stderr,
// when it cannot be read or has a bad line.
std::optional<std::vector<Action>> read_script(const char* program, const std::string& path);

// A run's output files. Each is opened before the run starts, so that a path
// that cannot be written stops it at once, and written at its end. A set that
// was not written in full, or is dropped unclosed, is removed: a run leaves
// all its output files or none (a device or pipe named as one stays).
// The run's output files, all or none: each regular file is written to a
// temporary file beside it, and the set is renamed into place at close only
// when every one was written. Until then, and when any write fails, the files
// that were there stay as they were. Other files (a device, a pipe) are
// written directly.
class OutputFiles {
 public:
  explicit OutputFiles(const char* program) : program_(program) {}
  ~OutputFiles();  // drops the temporary files of a set not closed
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;

  // Opens the file at `path`, none when it is empty; false, after saying why,
  // when it cannot be written, is a directory, or names (through a link or
  // not) a file another output already named.
  bool open(const std::string& path);
  // Writes `data` to the file opened at `path`; nothing when `path` is empty.
  void write(const std::string& path, const std::string& data);
  // Writes `data` to the standard output.
  void write_stdout(const std::string& data);
  // Closes every file and puts the set in place; false, after saying which
  // could not be written, when one (or the standard output) could not, and
  // then no file is changed.
  bool close();

 private:
  struct File {
    std::string path;    // as named
    std::string target;  // the file written in the end, links followed
    std::string temp;    // the temporary file beside it; empty when written directly
    std::FILE* stream = nullptr;
    int error = 0;  // the first errno of a failed write
  };
  bool cannot_write(const std::string& path, const char* why);
  void drop_all();

  const char* program_;
  std::vector<File> files_;
  bool stdout_failed_ = false;
};

// Opens the files the options name for the board's outputs.
bool open_outputs(const Options& options, OutputFiles& files);

// The widest line the runners print, so that a terminal of 80 columns
// does not wrap it.
inline constexpr size_t kTerminalColumns = 79;

// Writes the operator link's bytes to --operator-out (stdout without it), the
// sensor link's to --sensor-out and the log to --log, each only when named.
// A terminal on stdout gets the operator link's bytes made visible instead,
// as lines of a script's TEXT notation within kTerminalColumns; a pipe or a
// file gets them as they are.
void write_outputs(const Options& options, const ScriptBoard& board, OutputFiles& files);

// The exit status of a scripted run that ended with `status`, its outputs
// `written` or not; says on stderr under `program`'s name how the run ended
// when it did not run to its end: where the processor parked, what the
// board did not model, or that its `max_time` (--max-time) passed.
int end_of_run(const char* program, int status, bool written, double max_time,
               const std::string& parked_in, const std::string& unsupported = {});

}  // namespace runner
