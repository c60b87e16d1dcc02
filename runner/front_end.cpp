// The runners' common options, script reading and output files.
#include "runner/front_end.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "hostio/read_file.h"
#include "runner/run_options.h"

namespace runner {

bool parse_options(const char* program, int argc, char** argv, Options& options,
                   std::initializer_list<ExtraOption> extras) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto extra = std::find_if(extras.begin(), extras.end(),
                                    [&](const ExtraOption& e) { return arg == e.name; });
    const bool common = arg == "--script" || arg == "--operator-out" || arg == "--sensor-out" ||
                        arg == "--log" || arg == "--max-time";
    if (!common && extra == extras.end()) {
      if (!arg.empty() && arg[0] != '-' && options.image.empty()) {
        options.image = arg;
        continue;
      }
      if (!arg.empty() && arg[0] != '-') {
        std::fprintf(stderr, "%s: one image only: %s, then %s\n", program, options.image.c_str(),
                     arg.c_str());
      } else {
        std::fprintf(stderr, "%s: unknown option '%s'\n", program, arg.c_str());
      }
      return false;
    }
    if (extra != extras.end() && extra->flag != nullptr) {
      *extra->flag = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s: %s needs a value\n", program, arg.c_str());
      return false;
    }
    const std::string value = argv[++i];
    if (arg == "--script") {
      options.script = value;
    } else if (arg == "--operator-out") {
      options.operator_out = value;
    } else if (arg == "--sensor-out") {
      options.sensor_out = value;
    } else if (arg == "--log") {
      options.log = value;
    } else if (arg == "--max-time") {
      const runopts::RunOption& max_time = runopts::option("--max-time");
      const std::optional<double> seconds = runopts::bounded(max_time, value);
      if (!seconds) {
        std::fprintf(stderr, "%s: --max-time %s: expected %s\n", program, value.c_str(),
                     runopts::expected(max_time).c_str());
        return false;
      }
      options.max_time = *seconds;
    } else {
      *extra->value = value;
    }
  }
  return true;
}

std::optional<std::string> read_file(const char* program, const std::string& path) {
  std::optional<std::string> text = hostio::read_file(path);
  if (!text)
    std::fprintf(stderr, "%s: cannot read %s: %s\n", program, path.c_str(), std::strerror(errno));
  return text;
}

std::optional<std::vector<Action>> read_script(const char* program, const std::string& path) {
  const std::optional<std::string> text = read_file(program, path);
  if (!text) return std::nullopt;
  std::istringstream script(*text);
  try {
    return parse_script(script);
  } catch (const ScriptError& e) {
    std::fprintf(stderr, "%s: %s: %s\n", program, path.c_str(), e.what());
    return std::nullopt;
  }
}

OutputFiles::~OutputFiles() { drop_all(); }

namespace {

// The file that writing `path` would change: links followed; for a file not
// there yet, its directory's real path and its name. Empty, with errno set,
// when there is none (no such directory, a link to nowhere).
std::string final_path(const std::string& path) {
  if (char* real = realpath(path.c_str(), nullptr)) {
    std::string resolved = real;
    std::free(real);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
    return resolved;
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat link {};
  if (name.empty() || lstat(path.c_str(), &link) == 0) {
    errno = ENOENT;  // a link to nowhere
    return {};
  }
  char* real_dir = realpath(dir.c_str(), nullptr);
  if (real_dir == nullptr) return {};
  std::string resolved = std::string(real_dir) + "/" + name;
  std::free(real_dir);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
  return resolved;
}

}  // namespace

// Says that `path` cannot be written and why; false, for the caller to return.
bool OutputFiles::cannot_write(const std::string& path, const char* why) {
  std::fprintf(stderr, "%s: cannot write %s: %s\n", program_, path.c_str(), why);
  return false;
}

bool OutputFiles::open(const std::string& path) {
  if (path.empty()) return true;
  const std::string target = final_path(path);
  if (target.empty()) return cannot_write(path, std::strerror(errno));
  struct stat status {};
  const bool exists = stat(target.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) return cannot_write(path, "it is a directory");
  const bool regular = !exists || S_ISREG(status.st_mode);
  for (const File& f : files_) {
    struct stat other {};
    const bool same =
        f.target == target || (exists && stat(f.target.c_str(), &other) == 0 &&
                               other.st_dev == status.st_dev && other.st_ino == status.st_ino);
    if (same) {
      std::fprintf(stderr, "%s: %s is named for two outputs\n", program_, path.c_str());
      return false;
    }
  }
  File file{path, target, {}, nullptr, 0};
  if (regular) {
    file.temp = target.substr(0, target.rfind('/') + 1) + "." +
                target.substr(target.rfind('/') + 1) + ".phs-XXXXXX";
    const int fd = mkstemp(file.temp.data());
    if (fd < 0) return cannot_write(path, std::strerror(errno));
    // The file keeps the mode it had, or takes the usual one of a new file.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, exists ? status.st_mode & 07777 : 0666 & ~mask);
    file.stream = fdopen(fd, "wb");
  } else {
    file.stream = std::fopen(target.c_str(), "wb");
  }
  if (file.stream == nullptr) {
    const int error = errno;
    if (!file.temp.empty()) unlink(file.temp.c_str());
    return cannot_write(path, std::strerror(error));
  }
  files_.push_back(std::move(file));
  return true;
}

void OutputFiles::write(const std::string& path, const std::string& data) {
  if (path.empty()) return;
  const auto file =
      std::find_if(files_.begin(), files_.end(), [&](const File& f) { return f.path == path; });
  if (file == files_.end() || file->error != 0) return;
  if (std::fwrite(data.data(), 1, data.size(), file->stream) != data.size() ||
      std::fflush(file->stream) != 0)
    file->error = errno;
}

void OutputFiles::write_stdout(const std::string& data) {
  if (stdout_failed_) return;
  if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "%s: cannot write the standard output: %s\n", program_,
                 std::strerror(errno));
    stdout_failed_ = true;
  }
}

bool OutputFiles::close() {
  bool written = !stdout_failed_;
  for (File& f : files_) {
    if (std::fclose(f.stream) != 0 && f.error == 0) f.error = errno;
    f.stream = nullptr;
    if (f.error != 0) written = cannot_write(f.path, std::strerror(f.error));
  }
  if (!written) {
    drop_all();
    return false;
  }
  for (File& f : files_) {
    if (f.temp.empty()) continue;
    if (std::rename(f.temp.c_str(), f.target.c_str()) != 0) {
      written = cannot_write(f.path, std::strerror(errno));
    } else {
      f.temp.clear();
    }
  }
  drop_all();
  return written;
}

void OutputFiles::drop_all() {
  for (File& f : files_) {
    // NOLINTNEXTLINE(cert-err33-c): a file being dropped loses nothing at its close
    if (f.stream != nullptr) std::fclose(f.stream);
    if (!f.temp.empty()) unlink(f.temp.c_str());
  }
  files_.clear();
}

bool open_outputs(const Options& options, OutputFiles& files) {
  return files.open(options.operator_out) && files.open(options.sensor_out) &&
         files.open(options.log);
}

void write_outputs(const Options& options, const ScriptBoard& board, OutputFiles& files) {
  if (options.operator_out.empty() && isatty(STDOUT_FILENO)) {
    std::string shown;
    for (const std::string& line : escaped_lines(board.output(Link::Operator), kTerminalColumns))
      shown += line + "\n";
    files.write_stdout(shown);
  } else if (options.operator_out.empty()) {
    files.write_stdout(board.output(Link::Operator));
  } else {
    files.write(options.operator_out, board.output(Link::Operator));
  }
  if (!options.sensor_out.empty()) files.write(options.sensor_out, board.output(Link::Sensor));
  if (!options.log.empty()) files.write(options.log, log_text(board.events()));
}

int end_of_run(const char* program, int status, bool written, double max_time,
               const std::string& parked_in, const std::string& unsupported) {
  if (!written) return kExitBadInput;
  if (status == kExitParked)
    std::fprintf(stderr, "%s: the processor parked in %s\n", program, parked_in.c_str());
  if (status == kExitUnsupported)
    std::fprintf(stderr, "%s: simulated board: unsupported %s\n", program, unsupported.c_str());
  if (status == kExitLockup)
    std::fprintf(stderr,
                 "%s: the processor locked up: it faulted where the hard fault could not be "
                 "taken (in that handler, or with FAULTMASK set)\n",
                 program);
  if (status == kExitMaxTime)
    std::fprintf(stderr, "%s: --max-time %.9g s of board time passed\n", program, max_time);
  return status;
}

}  // namespace runner
