// The runners' common options, script reading and output files.
#include "runner/front_end.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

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
      const std::optional<double> seconds = decimal(value);
      if (!seconds || !(*seconds > 0 && *seconds < 1e9)) {
        std::fprintf(
            stderr,
            "%s: --max-time %s: expected SECONDS, a decimal number above 0 and below 1000000000\n",
            program, value.c_str());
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
  std::FILE* in = std::fopen(path.c_str(), "rb");
  std::string text;
  int error = in == nullptr ? errno : 0;
  if (in != nullptr) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
    if (std::ferror(in)) error = errno;
    // NOLINTNEXTLINE(cert-err33-c): a file only read has nothing left to lose at close
    std::fclose(in);
  }
  if (error != 0) {
    std::fprintf(stderr, "%s: cannot read %s: %s\n", program, path.c_str(), std::strerror(error));
    return std::nullopt;
  }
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

OutputFiles::~OutputFiles() {
  if (!files_.empty()) remove_all();
}

bool OutputFiles::open(const std::string& path) {
  if (path.empty()) return true;
  std::FILE* stream = std::fopen(path.c_str(), "wb");
  struct stat status {};
  if (stream == nullptr || fstat(fileno(stream), &status) != 0) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", program_, path.c_str(), std::strerror(errno));
    if (stream != nullptr) files_.push_back({path, stream, false});
    return false;
  }
  const bool regular = S_ISREG(status.st_mode);
  const bool named_before = std::any_of(files_.begin(), files_.end(), [&](const File& f) {
    return regular && f.regular && f.device == status.st_dev && f.inode == status.st_ino;
  });
  files_.push_back({path, stream, regular, status.st_dev, status.st_ino});
  if (named_before) {
    std::fprintf(stderr, "%s: %s is named for two outputs\n", program_, path.c_str());
    return false;
  }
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
    if (f.error != 0) {
      std::fprintf(stderr, "%s: cannot write %s: %s\n", program_, f.path.c_str(),
                   std::strerror(f.error));
      written = false;
    }
  }
  if (written) {
    files_.clear();
  } else {
    remove_all();
  }
  return written;
}

void OutputFiles::remove_all() {
  for (File& f : files_) {
    // NOLINTNEXTLINE(cert-err33-c): a file being dropped loses nothing at its close
    if (f.stream != nullptr) std::fclose(f.stream);
    // NOLINTNEXTLINE(cert-err33-c): a file already gone is as good as removed
    if (f.regular) std::remove(f.path.c_str());
  }
  files_.clear();
}

bool open_outputs(const Options& options, OutputFiles& files) {
  return files.open(options.operator_out) && files.open(options.sensor_out) &&
         files.open(options.log);
}

void write_outputs(const Options& options, const ScriptBoard& board, OutputFiles& files) {
  if (options.operator_out.empty()) {
    files.write_stdout(board.output(Link::Operator));
  } else {
    files.write(options.operator_out, board.output(Link::Operator));
  }
  if (!options.sensor_out.empty()) files.write(options.sensor_out, board.output(Link::Sensor));
  if (!options.log.empty()) files.write(options.log, log_text(board.events()));
}

int end_of_run(const char* program, int status, bool written, const std::string& parked_in) {
  if (!written) return kExitBadInput;
  if (status == kExitParked)
    std::fprintf(stderr, "%s: the processor parked in %s\n", program, parked_in.c_str());
  if (status == kExitMaxTime)
    std::fprintf(stderr, "%s: --max-time of board time passed\n", program);
  return status;
}

}  // namespace runner
