// The commands on a terminal or a board: monitor (picocom), flash (OpenOCD
// or lm4flash, then picocom with --monitor) and debug (gdb on the ARM core,
// a board or the host build), and run's --monitor; where a board's debug
// probe and serial port are found.
#include "front/devices.h"

#include <arpa/inet.h>
#include <glob.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

namespace front {

std::string image_rate(const Context& c, const std::string& image) {
  for (const Image& i : c.images) {
    if (i.name == image) return i.baud;
  }
  return "115200";
}

namespace {

std::vector<std::string> glob_paths(const std::string& pattern) {
  glob_t found{};
  std::vector<std::string> paths;
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0)
    paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  globfree(&found);
  return paths;
}

bool is_char_device(const std::string& path) {
  struct stat s {};
  return stat(path.c_str(), &s) == 0 && S_ISCHR(s.st_mode);
}

std::string temp_file(const char* what) {
  std::string path = env_or("TMPDIR", "/tmp") + "/phstation-" + what + ".XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd >= 0) close(fd);
  return path;
}

std::string without_cr(std::string text) {
  std::erase(text, '\r');
  return text;
}

// The value after `option` in ARGS at I, or refused as missing.
const std::string& value_of(Context& c, std::string_view command, const Args& args, size_t& i,
                            std::string_view what) {
  if (i + 1 >= args.size()) refuse(c, command, args[i] + " needs a " + std::string(what));
  return args[++i];
}

bool good_serial(const std::string& s) {
  static const std::regex serial("[A-Za-z0-9._-]{1,64}");
  return std::regex_match(s, serial);
}

}  // namespace

// picocom on PORT at RATE until it is quit (Ctrl-A Ctrl-X) or the port's
// other end goes away. picocom reports that end as a fatal error with
// status 1: "read zero bytes from port" when the program holding a
// pseudo-terminal closes it, a failed read or write when a board's USB
// serial port is unplugged. Both are said here as what happened, GONE.
// Status: 0 quit or closed at the other end, 1 the port failed, else
// picocom's.
int picocom_session(Context& c, const std::string& who, const std::string& port,
                    const std::string& rate, const std::string& gone) {
  const std::string errors = temp_file("picocom");
  const int status = c.host.run(
      {{"picocom", "--quiet", "--baud", rate, "--omap", "", "--imap", "", "--emap", "", port},
       {hostio::Redirect(2, errors)}});
  std::string said = without_cr(read_text(errors));
  unlink(errors.c_str());
  if (said.find("FATAL: read zero bytes from port") != std::string::npos) {
    c.err << "\nphstation " << who << ": " << port << " closed at its other end: " << gone << "\n";
    return 0;
  }
  for (const char* failed : {"FATAL: read from port failed: ", "FATAL: write to port failed: "}) {
    const size_t at = said.find(failed);
    if (at == std::string::npos) continue;
    std::string line = said.substr(at + 7);
    line.resize(std::min(line.size(), line.find('\n')));
    c.err << "\nphstation " << who << ": " << port << ": " << line << ": " << gone << "\n";
    return 1;
  }
  if (!said.empty()) c.err << said << (said.ends_with("\n") ? "" : "\n");
  return status;
}

namespace {

// picocom's session on a terminal keeps its banner on the screen's last
// row, the screen cleared first: the firmware's greeting homes the cursor
// and would write over a banner at the top. When picocom ends the banner
// row is cleared and the cursor left there, so that the shell's prompt
// comes on a line of its own. In a pipe the banner is a line.
void show_banner(Context& c, const std::string& banner) {
  if (c.stderr_terminal) {
    c.err << "\033[2J\033[999;1H" << banner << "\033[H" << std::flush;
  } else {
    c.err << banner << std::endl;
  }
}

void end_banner(Context& c) {
  if (c.stderr_terminal) c.err << "\033[999;1H\033[2K" << std::flush;
}

}  // namespace

std::string monitored_banner(const std::string& image, const std::string& runner,
                             const std::string& pty, const std::string& rate) {
  const std::string banner =
      runner + ": " + image + " on " + pty + ", " + rate + " baud; Ctrl-T q quits";
  const std::string help = ", Ctrl-T h helps";
  return banner.size() + help.size() <= kBannerWidth ? banner + help : banner;
}

int run_monitored(Context& c, const std::string& image, Program runner) {
  const std::string name = runner.args[0].substr(runner.args[0].rfind('/') + 1);
  const std::string out = temp_file("run"), err = temp_file("run");
  ensure_tool(c, "picocom", "picocom");
  runner.args.insert(runner.args.end(), {"--pty", "--quiet"});
  runner.redirects = {hostio::Redirect(0, "/dev/null"), hostio::Redirect(1, out),
                      hostio::Redirect(2, err)};
  const pid_t pid = c.host.start(runner);
  // The runner prints its pseudo-terminal's path first, then holds the board
  // at reset until picocom opens it.
  static const std::regex pts("^/dev/pts/[0-9]+");
  std::string pty;
  for (int i = 0; i < 200 && pty.empty(); ++i) {
    std::smatch m;
    const std::string text = read_text(out);
    if (std::regex_search(text, m, pts)) {
      pty = m.str();
      break;
    }
    if (pid < 0 || kill(pid, 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto cleanup = [&] {
    unlink(out.c_str());
    unlink(err.c_str());
  };
  if (pty.empty()) {
    const int status = pid < 0 ? 1 : c.host.wait(pid);
    c.err << read_text(err) << "phstation run: " << name << " gave no pseudo-terminal\n";
    cleanup();
    return status == 0 ? 1 : status;
  }
  const std::string rate = image_rate(c, image);
  show_banner(c, monitored_banner(image, name, pty, rate));
  int status = picocom_session(c, "run", pty, rate, name + " quit");
  end_banner(c);
  int exited = 0;
  if (kill(pid, 0) == 0 && waitpid(pid, &exited, WNOHANG) == 0) {
    kill(pid, SIGTERM);
    c.host.wait(pid);
  } else {
    status = WIFEXITED(exited) ? WEXITSTATUS(exited) : 128 + WTERMSIG(exited);
    if (status != 0) c.err << read_text(err);
  }
  cleanup();
  return status;
}

namespace {

// The USB serial number of the USB device that serial port DEVICE belongs
// to, from /sys (the port's interface sits in the USB device that has the
// number); empty when it is no such port.
std::string usb_serial_of(const Context& c, const std::string& device) {
  const std::string devices = c.devices_root + "/sys/devices/";
  std::string dir;
  if (char* tty = realpath(device.c_str(), nullptr)) {
    const std::string name = std::string(tty).substr(std::string(tty).rfind('/') + 1);
    free(tty);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
    const std::string link = c.devices_root + "/sys/class/tty/" + name + "/device";
    if (char* d = realpath(link.c_str(), nullptr)) {
      dir = d;
      free(d);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
    }
  }
  while (dir.starts_with(devices) && !file_exists(dir + "/serial")) dir.resize(dir.rfind('/'));
  if (!dir.starts_with(devices)) return {};
  std::string serial = read_text(dir + "/serial");
  while (!serial.empty() && (serial.back() == '\n' || serial.back() == ' ')) serial.pop_back();
  return serial;
}

// The probe's number of the board on serial port DEVICE, given as --port;
// exit 1 when it is none.
std::string port_serial(Context& c, const std::string& device) {
  if (!is_char_device(device)) {
    c.err << "phstation flash: " << device << ": no such serial device\n";
    throw Exit{kExitFailed};
  }
  std::string serial = usb_serial_of(c, device);
  if (serial.empty()) {
    c.err << "phstation flash: " << device
          << " is not a USB serial port with a serial number, as a board's debug USB port is; "
             "name its probe with --serial SERIAL\n";
    throw Exit{kExitFailed};
  }
  return serial;
}

// The USB serial numbers of the TM4C123 boards' debug probes plugged in,
// the in-circuit debug interface on a board's debug USB port (USB
// 1cbe:00fd), as the kernel lists them; empty for one without a number.
std::vector<std::string> probe_serials(const Context& c) {
  std::vector<std::string> serials;
  for (const std::string& d : glob_paths(c.devices_root + "/sys/bus/usb/devices/*")) {
    if (read_text(d + "/idVendor") != "1cbe\n" || read_text(d + "/idProduct") != "00fd\n") continue;
    std::string serial = read_text(d + "/serial");
    while (!serial.empty() && (serial.back() == '\n' || serial.back() == ' ')) serial.pop_back();
    serials.push_back(serial);
  }
  return serials;
}

bool board_plugged_in(const Context& c) { return !probe_serials(c).empty(); }

const char* const kNoProbe = "no board found: no debug probe (USB 1cbe:00fd) on the debug USB port";

// The board's USB serial port, which carries its operator link (the debug
// probe bridges the chip's UART0 to it): the one of the probe with SERIAL
// when that is known and found, else the first /dev/ttyACM*. Empty, and
// said, when there is none.
std::string board_port(Context& c, std::string_view who, const std::string& serial) {
  const std::vector<std::string> found = glob_paths(c.devices_root + "/dev/ttyACM*");
  if (found.empty()) {
    c.err << "phstation " << who
          << ": no board found: no USB serial port /dev/ttyACM*; plug the board in on its debug "
             "USB port, or name the port with --port DEVICE\n";
    return {};
  }
  if (!serial.empty()) {
    for (const std::string& port : found) {
      if (usb_serial_of(c, port) == serial) return port;
    }
  }
  if (found.size() > 1)
    c.err << "phstation " << who << ": " << join(found) << " found; " << found[0] << " taken\n";
  return found[0];
}

// picocom on the board's PORT at RATE, as monitor and flash --monitor open it.
int watch_port(Context& c, std::string_view who, const std::string& port, const std::string& rate) {
  const std::string gone =
      port.starts_with("/dev/pts/") ? "the simulator on it quit" : "the board went away";
  show_banner(c, "phstation " + std::string(who) + ": " + port + " at " + rate +
                     " baud, 8N1; Ctrl-A Ctrl-X quits");
  const int status = picocom_session(c, std::string(who), port, rate, gone);
  end_banner(c);
  return status;
}

}  // namespace

int cmd_monitor(Context& c, const Args& args) {
  if (asks_help(c, "monitor", args)) return 0;
  std::string image, port;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--port") {
      port = caller_path(c, value_of(c, "monitor", args, i, "DEVICE"));
    } else if (args[i].starts_with("-")) {
      refuse(c, "monitor", "unknown option '" + args[i] + "'");
    } else if (!image.empty()) {
      refuse(c, "monitor", "one image only: " + image + ", then '" + args[i] + "'");
    } else {
      image = args[i];
    }
  }
  if (!image.empty()) check_image(c, "monitor", image);
  if (port.empty()) {
    port = board_port(c, "monitor", {});
    if (port.empty()) return kExitFailed;
  } else if (!is_char_device(port)) {
    c.err << "phstation monitor: " << port << ": no such serial device\n";
    return kExitFailed;
  }
  ensure_tool(c, "picocom", "picocom");
  return watch_port(c, "monitor", port, image_rate(c, image.empty() ? "bridge_image" : image));
}

int cmd_flash(Context& c, const Args& args) {
  if (asks_help(c, "flash", args)) return 0;
  std::string image, port, serial;
  bool monitor = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-v") {
      c.verbose = true;
    } else if (a == "--monitor") {
      monitor = true;
    } else if (a == "--port") {
      port = caller_path(c, value_of(c, "flash", args, i, "DEVICE"));
    } else if (a == "--serial") {
      serial = value_of(c, "flash", args, i, "SERIAL");
      if (!good_serial(serial))
        refuse(c, "flash",
               "--serial '" + serial +
                   "': expected a USB serial number, 1 to 64 letters, digits, . _ or -");
    } else if (a.starts_with("-")) {
      refuse(c, "flash", "unknown option '" + a + "'");
    } else if (!image.empty()) {
      refuse(c, "flash", concat("one image only: ", image, ", then '", a, "'"));
    } else {
      image = a;
    }
  }
  if (image.empty()) refuse(c, "flash", "IMAGE missing (one of: " + image_names(c) + ")");
  check_image(c, "flash", image);
  if (!port.empty() && !serial.empty()) refuse(c, "flash", "--port or --serial, not both");
  if (!port.empty()) {
    serial = port_serial(c, port);
    if (!good_serial(serial)) {
      c.err << "phstation flash: " << port << "'s USB serial number, '" << serial
            << "', is not one the flashers take; name the probe with --serial\n";
      return kExitFailed;
    }
  }
  // The board is looked for before anything is installed or built.
  const std::vector<std::string> probes = probe_serials(c);
  if (probes.empty()) {
    c.err << "phstation flash: " << kNoProbe << "\n";
    return kExitFailed;
  }
  if (!serial.empty() && std::find(probes.begin(), probes.end(), serial) == probes.end()) {
    c.err << "phstation flash: no board found: no debug probe (USB 1cbe:00fd) has the USB serial "
             "number "
          << serial << "; plugged in: " << join(probes) << "\n";
    return kExitFailed;
  }
  std::string watched = port;
  if (monitor) {
    if (watched.empty()) watched = board_port(c, "flash", probes.size() == 1 ? probes[0] : serial);
    if (watched.empty()) return kExitFailed;
    ensure_tool(c, "picocom", "picocom");
  }
  lock_build_tree(c);
  say_building(c, "the chip images (build/tm4c123)");
  configure_once(c, "tm4c123", c.chip_dir());
  build_quietly(c, c.chip_dir(), {image + ".elf"});
  say_built(c);
  const std::string elf = c.chip_dir() + "/" + image + ".elf";
  const std::string bin = c.chip_dir() + "/" + image + ".bin";
  if (!c.host.have("lm4flash")) ensure_tool(c, "openocd", "openocd");
  // OpenOCD takes the probe's number as a setting before its board file;
  // the braces keep a path with spaces one word of its command.
  Program p;
  if (c.host.have("openocd")) {
    p.args = {"openocd"};
    if (!serial.empty()) p.args.insert(p.args.end(), {"-c", "adapter serial " + serial});
    p.args.insert(p.args.end(), {"-f", "board/ti_ek-tm4c123gxl.cfg", "-c",
                                 "program {" + elf + "} verify reset exit"});
  } else {
    p.args = {"lm4flash"};
    if (!serial.empty()) p.args.insert(p.args.end(), {"-s", serial});
    p.args.push_back(bin);
  }
  if (c.host.run(p) != 0) {
    c.err << "phstation: flashing " << image
          << " failed: is the board plugged in on its debug USB port"
          << (serial.empty() ? "" : " (probe " + serial + ")") << ", and may this user open it?\n";
    return kExitFailed;
  }
  if (!monitor) return 0;
  // The flashed image is read; the build tree is free for others while
  // picocom runs. The serial port is the debug probe's (EK-TM4C123GXL
  // user's guide: the in-circuit debug interface's virtual COM port), not
  // the chip's, so it stays through the chip's reset after programming.
  unlock_build_tree();
  return watch_port(c, "flash", watched, image_rate(c, image));
}

namespace {

// A TCP port on this machine that nothing listens on, from FIRST up.
int free_port(int port) {
  for (;; ++port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (!taken) return port;
  }
}

// WORD in single quotes for sh, which gdb's `target remote |` runs.
std::string sh_quote(const std::string& word) {
  std::string quoted = "'";
  for (const char ch : word) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return quoted + "'";
}

int debug_board(Context& c, const std::string& image, const Args& gdb_args) {
  if (!board_plugged_in(c)) {
    c.err << "phstation debug: " << kNoProbe << "\n";
    return kExitFailed;
  }
  ensure_tool(c, "gdb-multiarch", "gdb-multiarch");
  ensure_tool(c, "openocd", "openocd");
  lock_build_tree(c);
  say_building(c, "the chip images (build/tm4c123)");
  configure_once(c, "tm4c123", c.chip_dir());
  build_quietly(c, c.chip_dir(), {image + ".elf"});
  say_built(c);
  unlock_build_tree();
  const std::string port = std::to_string(free_port(3333));
  const pid_t openocd =
      c.host.start({{"openocd", "-f", "board/ti_ek-tm4c123gxl.cfg", "-c", "gdb_port " + port, "-c",
                     "telnet_port disabled", "-c", "tcl_port disabled"},
                    {hostio::Redirect(1, c.chip_dir() + "/openocd.log"), hostio::Redirect(2, 1)}});
  c.out << "phstation debug: OpenOCD's gdb server on port " << port
        << " (its log: build/tm4c123/openocd.log); the operator link is the board's USB serial "
           "port (./phstation monitor "
        << image << ")" << std::endl;
  Program gdb{{"gdb-multiarch", "-q", "-ex", "target extended-remote 127.0.0.1:" + port, "-ex",
               "load", "-ex", "monitor reset halt", c.chip_dir() + "/" + image + ".elf"}};
  gdb.args.insert(gdb.args.end(), gdb_args.begin(), gdb_args.end());
  const int status = c.host.run(gdb);
  if (openocd > 0) {
    kill(openocd, SIGTERM);
    c.host.wait(openocd);
  }
  return status < 0 ? kExitFailed : status;
}

int debug_host(Context& c, const std::string& image, const Args& gdb_args) {
  ensure_tool(c, "gdb-multiarch", "gdb-multiarch");
  lock_build_tree(c);
  say_building(c, "phsim and " + image + "'s module (build/host)");
  configure_once(c, "host", c.host_dir(), {"-DPHS_CHIP_BUILD_DIR=" + c.chip_dir()});
  build_quietly(c, c.host_dir(), {"phsim", image});
  say_built(c);
  unlock_build_tree();
  c.out << "phstation debug: " << image
        << " on the simulated board (build/host/phsim); 'run' starts it, its operator link's "
           "pseudo-terminal is printed then"
        << std::endl;
  // LeakSanitizer cannot run under a debugger.
  const std::string asan = env_or("ASAN_OPTIONS", "");
  Program gdb{{"gdb-multiarch", "-q", "-ex", "set breakpoint pending on"},
              {},
              {"ASAN_OPTIONS=detect_leaks=0" + (asan.empty() ? "" : ":" + asan)}};
  gdb.args.insert(gdb.args.end(), gdb_args.begin(), gdb_args.end());
  gdb.args.insert(gdb.args.end(),
                  {"--args", c.host_dir() + "/phsim", image, "--interactive", "--pty", "--quiet"});
  const int status = c.host.run(gdb);
  return status < 0 ? kExitFailed : status;
}

// The chip image on the simulated board's ARM core under gdb: phsim's gdb
// server on a pipe (gdb's `target remote | COMMAND`), halted at the reset
// vector, playing SCRIPT (the operator link's bytes then in
// build/debug/IMAGE.operator) or, without one, live with the operator link
// on a pseudo-terminal.
int debug_arm(Context& c, const std::string& image, const std::string& script,
              const std::string& phsim_args, const Args& gdb_args) {
  ensure_tool(c, "gdb-multiarch", "gdb-multiarch");
  lock_build_tree(c);
  say_building(c, image + "'s chip image (build/tm4c123)");
  build_chip(c, {image}, true);
  // The optimised phsim, as run's: a replay from reset is a whole session.
  say_building(c, "phsim (build/run)");
  configure_once(c, "run", c.run_dir());
  build_quietly(c, c.run_dir(), {"phsim"});
  say_built(c);
  unlock_build_tree();
  std::string run;
  if (!script.empty()) {
    const std::string operator_out = c.build("debug/" + image + ".operator");
    mkdir(c.build("debug").c_str(), 0777);
    c.out << "phstation debug: " << image
          << "'s chip image on the ARM core (build/run/phsim --arm --gdb), halted at the reset "
             "vector, playing "
          << script << "; operator link's bytes in " << operator_out << std::endl;
    run = "--script " + sh_quote(script) + " --operator-out " + sh_quote(operator_out);
  } else {
    c.out << "phstation debug: " << image
          << "'s chip image on the ARM core (build/run/phsim --arm --gdb), halted at the reset "
             "vector; its operator link is the pseudo-terminal phsim names: ./phstation monitor "
          << image << " --port PATH" << std::endl;
    run = "--interactive --pty";
  }
  Program gdb{{"gdb-multiarch", "-q", "-ex",
               "target remote | " + sh_quote(c.run_dir() + "/phsim") + " " + image +
                   " --arm --gdb " + run + phsim_args,
               c.chip_dir() + "/" + image + ".elf"}};
  gdb.args.insert(gdb.args.end(), gdb_args.begin(), gdb_args.end());
  const int status = c.host.run(gdb);
  return status < 0 ? kExitFailed : status;
}

// phsim's options that halt at the first difference a cross-check's SCRIPT
// names, in the timing it ran; refused when it names none.
std::string difference_options(Context& c, const std::string& script) {
  static const std::regex line(
      "^# first difference at board time ([0-9.]+) s on the ARM core's (chip|instant) timing$");
  std::istringstream in(read_text(script));
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line)) return " --stop-at " + m.str(1) + " --timing " + m.str(2);
  }
  refuse(c, "debug",
         "--stop-at-difference: " + script +
             " names no first difference (the cross-check writes it into the scripts of the "
             "differences it finds)");
}

}  // namespace

int cmd_debug(Context& c, const Args& args) {
  if (asks_help(c, "debug", args)) return 0;
  std::string image, where, script;
  bool at_difference = false;
  Args gdb_args;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-v") {
      c.verbose = true;
    } else if (a == "--qemu") {
      refuse(c, "debug",
             "--qemu: QEMU has no machine for the TM4C123; debug the chip image on the "
             "simulated board's ARM core: --arm");
    } else if (a == "--arm" || a == "--board" || a == "--host" || a == "--sim") {
      const std::string named = a == "--sim" ? "--host" : a;
      if (!where.empty() && where != named)
        refuse(c, "debug", concat(where, " or ", a, ", not both"));
      where = named;
    } else if (a == "--script") {
      script = caller_path(c, value_of(c, "debug", args, i, "FILE"));
    } else if (a == "--stop-at-difference") {
      at_difference = true;
    } else if (a == "--") {
      gdb_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (a.starts_with("-")) {
      refuse(c, "debug", "unknown option '" + a + "'");
    } else if (!image.empty()) {
      refuse(c, "debug", concat("one image only: ", image, ", then '", a, "'"));
    } else {
      image = a;
    }
  }
  if (image.empty()) refuse(c, "debug", "IMAGE missing (one of: " + image_names(c) + ")");
  check_image(c, "debug", image);
  if (!script.empty()) {
    if (!where.empty() && where != "--arm")
      refuse(c, "debug", "--script: only on the ARM core (--arm), not with " + where);
    check_file(c, "debug", runopts::option("--script"), script);
  }
  if (where.empty()) where = script.empty() && board_plugged_in(c) ? "--board" : "--arm";
  std::string phsim_args;
  if (at_difference) {
    if (script.empty())
      refuse(c, "debug", "--stop-at-difference needs --script FILE, a cross-check's script");
    phsim_args = difference_options(c, script);
  }
  // gdb's arguments after the -- come behind the session's own, so that the
  // commands they may hold run after the connection is made.
  if (where == "--arm") return debug_arm(c, image, script, phsim_args, gdb_args);
  if (where == "--board") return debug_board(c, image, gdb_args);
  return debug_host(c, image, gdb_args);
}

}  // namespace front
