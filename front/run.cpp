// ./phstation run: the run's options checked against the table of run
// options (runner/run_options.h) before anything is built, then phsim (the
// run build's, optimised) or phboard started on them as they were given,
// each path made absolute.
#include <sys/stat.h>

#include <algorithm>

#include "front/devices.h"
#include "front/front.h"
#include "runner/run_options.h"

namespace front {

namespace {

bool has(const std::vector<std::string>& given, std::string_view option) {
  return std::find(given.begin(), given.end(), option) != given.end();
}

}  // namespace

void check_file(Context& c, std::string_view command, const runopts::RunOption& option,
                const std::string& path) {
  const std::string name(option.name);
  struct stat s {};
  if (option.kind == runopts::Kind::FileIn) {
    if (stat(path.c_str(), &s) != 0) refuse(c, command, name + " " + path + ": no such file");
    if (S_ISDIR(s.st_mode)) refuse(c, command, name + " " + path + ": a directory, not a file");
    if (access(path.c_str(), R_OK) != 0) refuse(c, command, name + " " + path + ": cannot be read");
  } else if (option.kind == runopts::Kind::FileOut) {
    if (is_dir(path)) refuse(c, command, name + " " + path + ": a directory, not a file");
    const std::string dir = path.substr(0, path.rfind('/'));
    if (!is_dir(dir + "/")) refuse(c, command, name + " " + path + ": no directory " + dir + "/");
  }
}

RunPlan plan_run(Context& c, const Args& args) {
  if (args.empty()) refuse(c, "run", "IMAGE missing (one of: " + image_names(c) + ")");
  RunPlan plan;
  plan.image = args[0];
  check_image(c, "run", plan.image);
  std::vector<std::string> given;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-v") {
      c.verbose = true;
    } else if (a == "--qemu") {
      refuse(c, "run",
             "--qemu: QEMU has no machine for the TM4C123; the chip image runs on the simulated "
             "board's ARM core: --arm");
    } else if (a == "--monitor") {
      plan.monitor = true;
    } else if (a == "--board") {
      plan.board = true;
    } else if (a.starts_with("-")) {
      const runopts::RunOption* option = runopts::find(a);
      if (option == nullptr) refuse(c, "run", "unknown option '" + a + "'");
      given.push_back(a);
      plan.args.push_back(a);
      if (option->kind == runopts::Kind::Flag) continue;
      if (i + 1 >= args.size()) refuse(c, "run", a + " needs a " + std::string(option->value));
      const std::string& value = args[++i];
      switch (option->kind) {
        case runopts::Kind::FileIn:
        case runopts::Kind::FileOut:
        case runopts::Kind::Device:
          plan.args.push_back(caller_path(c, value));
          check_file(c, "run", *option, plan.args.back());
          break;
        case runopts::Kind::Word:
          if (!runopts::takes_word(*option, value))
            refuse(c, "run", concat(a, " '", value, "': expected ", runopts::expected(*option)));
          plan.args.push_back(value);
          break;
        default:
          if (!runopts::bounded(*option, value))
            refuse(c, "run", concat(a, " '", value, "': expected ", runopts::expected(*option)));
          plan.args.push_back(value);
      }
      if (a == "--script") plan.script = plan.args.back();
    } else {
      refuse(c, "run", "one image only: " + plan.image + ", then '" + a + "'");
    }
  }
  const unsigned runner = plan.board ? runopts::kBoard : runopts::kSim;
  for (const std::string& name : given) {
    const runopts::RunOption& option = *runopts::find(name);
    if ((option.runners & runner) == 0) {
      if (option.runners == runopts::kBoard) refuse(c, "run", name + ": only with --board");
      if (option.runners == runopts::kSim) refuse(c, "run", name + ": only on the simulated board");
      refuse(c, "run", name + ": not with --" + (plan.board ? "board" : "sim"));
    }
    if (option.when == runopts::When::Script && plan.script.empty())
      refuse(c, "run", name + ": only with --script FILE");
    if (option.when == runopts::When::Live && !plan.script.empty())
      refuse(c, "run", name + ": only without --script (live)");
  }
  if (has(given, "--fast") && has(given, "--speed"))
    refuse(c, "run", "--fast or --speed, not both");
  if (has(given, "--timing") && !has(given, "--arm"))
    refuse(c, "run", "--timing: only with --arm (the ARM core's timing)");
  if (has(given, "--gdb") && !has(given, "--arm"))
    refuse(c, "run", "--gdb: only with --arm (gdb's remote protocol on the ARM core)");
  if (plan.board) {
    if (plan.script.empty()) refuse(c, "run", "--board plays a script: --script FILE is needed");
    if (has(given, "--sensor-out") && !has(given, "--sensor-port"))
      refuse(c, "run", "--sensor-out needs --sensor-port DEVICE");
  }
  if (plan.monitor && (!plan.script.empty() || plan.board))
    refuse(c, "run",
           "--monitor is for a live run on the simulated board, not with --script or --board");
  plan.arm = has(given, "--arm");
  return plan;
}

int cmd_run(Context& c, const Args& args) {
  if (asks_help(c, "run", args)) return 0;
  const RunPlan plan = plan_run(c, args);
  lock_build_tree(c);
  if (plan.board) {
    say_building(c, "phboard (build/host)");
    configure_once(c, "host", c.host_dir(), {"-DPHS_CHIP_BUILD_DIR=" + c.chip_dir()});
    build_quietly(c, c.host_dir(), {"phboard"});
    say_built(c);
    unlock_build_tree();
    Program p{{c.host_dir() + "/phboard", plan.image}};
    p.args.insert(p.args.end(), plan.args.begin(), plan.args.end());
    c.host.exec(p);
    return kExitFailed;
  }
  if (plan.arm) {
    say_building(c, plan.image + "'s chip image (build/tm4c123)");
    build_chip(c, {plan.image}, true);
  }
  say_building(c, "phsim and " + plan.image + "'s module (build/run)");
  configure_once(c, "run", c.run_dir());
  build_quietly(c, c.run_dir(), {"phsim"});
  say_built(c);
  unlock_build_tree();
  Program p{{c.run_dir() + "/phsim", plan.image}};
  if (plan.script.empty()) p.args.push_back("--interactive");
  p.args.insert(p.args.end(), plan.args.begin(), plan.args.end());
  if (plan.monitor) return run_monitored(c, plan.image, p);
  c.host.exec(p);
  return kExitFailed;
}

}  // namespace front
