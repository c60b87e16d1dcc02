// The runners' common options, script reading and output files.
#include "runner/front_end.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace runner {

bool parse_options(int argc, char** argv, Options& options,
                   std::initializer_list<ExtraOption> extras) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--script" && (v = value())) {
      options.script = v;
    } else if (arg == "--operator-out" && (v = value())) {
      options.operator_out = v;
    } else if (arg == "--sensor-out" && (v = value())) {
      options.sensor_out = v;
    } else if (arg == "--log" && (v = value())) {
      options.log = v;
    } else if (arg == "--max-time" && (v = value())) {
      char* end = nullptr;
      options.max_time = std::strtod(v, &end);
      if (*end != '\0' || !(options.max_time > 0 && options.max_time < 1e9)) return false;
    } else if (!arg.empty() && arg[0] != '-' && options.image.empty()) {
      options.image = arg;
    } else {
      const auto extra = std::find_if(extras.begin(), extras.end(),
                                      [&](const ExtraOption& e) { return arg == e.name; });
      if (extra == extras.end()) return false;
      if (extra->flag != nullptr) {
        *extra->flag = true;
      } else if ((v = value())) {
        *extra->value = v;
      } else {
        return false;
      }
    }
  }
  return true;
}

std::optional<std::vector<Action>> read_script(const char* program, const std::string& path) {
  std::ifstream script(path);
  if (!script) {
    std::fprintf(stderr, "%s: cannot read %s\n", program, path.c_str());
    return std::nullopt;
  }
  try {
    return parse_script(script);
  } catch (const ScriptError& e) {
    std::fprintf(stderr, "%s: %s: %s\n", program, path.c_str(), e.what());
    return std::nullopt;
  }
}

bool write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  return static_cast<bool>(out);
}

bool write_outputs(const Options& options, const ScriptBoard& board) {
  const std::string operator_bytes = board.output(Link::Operator);
  bool written = true;
  if (options.operator_out.empty()) {
    const size_t put = std::fwrite(operator_bytes.data(), 1, operator_bytes.size(), stdout);
    written &= put == operator_bytes.size() && std::fflush(stdout) == 0;
  } else {
    written &= write_file(options.operator_out, operator_bytes);
  }
  if (!options.sensor_out.empty())
    written &= write_file(options.sensor_out, board.output(Link::Sensor));
  if (!options.log.empty()) written &= write_file(options.log, log_text(board.events()));
  return written;
}

int end_of_run(const char* program, int status, bool written, const std::string& parked_in) {
  if (!written) {
    std::fprintf(stderr, "%s: cannot write an output file\n", program);
    return kExitBadInput;
  }
  if (status == kExitParked)
    std::fprintf(stderr, "%s: the processor parked in %s\n", program, parked_in.c_str());
  if (status == kExitMaxTime)
    std::fprintf(stderr, "%s: --max-time of board time passed\n", program);
  return status;
}

}  // namespace runner
