// The status line, drawn with ECMA-48 control sequences: DECSTBM ("CSI t;b r")
// confines scrolling to the rows above it, DECSC/DECRC ("ESC 7", "ESC 8")
// save and restore the operator's cursor around each drawing. SIGWINCH says
// that the terminal's size changed.
#include "runner/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "hostio/write_all.h"
#include "runner/script.h"

namespace runner {

namespace {

constexpr char kSeparator[] = " | ";
constexpr size_t kSeparatorSize = sizeof kSeparator - 1;

volatile sig_atomic_t g_resized = 0;
struct sigaction g_saved_winch {};

void on_resize(int /*signal*/) { g_resized = 1; }

std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& p : parts)
    if (!p.empty()) text += (text.empty() ? "" : kSeparator) + p;
  return text;
}

// A tail as shown after its link's name: ` label "bytes"`, within `room`
// columns by leaving out its oldest bytes (` label "..bytes"`); empty where
// not even its newest byte fits.
std::string tail_text(const StatusText::Tail& t, size_t room) {
  std::string whole;
  for (const std::string& b : t.bytes) whole += b;
  if (t.label.size() + 4 + whole.size() <= room) return " " + t.label + " \"" + whole + "\"";
  const size_t fixed = t.label.size() + 6;  // the blanks, the quotes and ".."
  std::string kept;
  for (size_t i = t.bytes.size(); i > 0 && fixed + kept.size() + t.bytes[i - 1].size() <= room; --i)
    kept.insert(0, t.bytes[i - 1]);
  return kept.empty() ? "" : " " + t.label + " \".." + kept + "\"";
}

// The link's traffic within `room` columns, or empty where a tail with
// bytes cannot keep its newest one: each such tail gets that much, and the
// room left is shared among them, one that needs less than its share giving
// the rest to the others.
std::string traffic_text(const StatusText& text, size_t room) {
  std::vector<const StatusText::Tail*> tails;
  for (const StatusText::Tail& t : text.tails)
    if (!t.bytes.empty()) tails.push_back(&t);
  std::string shown = text.link + ":";
  if (tails.empty() || shown.size() > room) return "";
  room -= shown.size();
  std::vector<size_t> shares, wants, by_want;
  for (const StatusText::Tail* t : tails) {
    const size_t least = tail_text(*t, t->label.size() + 6 + t->bytes.back().size()).size();
    if (least > room) return "";
    room -= least;
    shares.push_back(least);
    wants.push_back(tail_text(*t, SIZE_MAX).size() - least);
    by_want.push_back(by_want.size());
  }
  std::stable_sort(by_want.begin(), by_want.end(),
                   [&](size_t x, size_t y) { return wants[x] < wants[y]; });
  for (size_t k = 0; k < by_want.size(); ++k) {
    const size_t i = by_want[k];
    const size_t more = std::min(wants[i], room / (by_want.size() - k));
    shares[i] += more;
    room -= more;
  }
  for (size_t i = 0; i < tails.size(); ++i) shown += tail_text(*tails[i], shares[i]);
  return shown;
}

}  // namespace

std::string fit(const StatusText& text, size_t width) {
  const size_t example = text.phase.find(", e.g. ");
  struct Shown {
    bool help = true, image = true, example = true, led = true, image_short = true;
    std::string traffic;
  } s;
  s.traffic = traffic_text(text, SIZE_MAX);
  const auto line = [&](const Shown& shown) {
    std::string keys = text.quit;
    if (shown.help && !text.help.empty()) keys = text.help + (keys.empty() ? "" : ", ") + keys;
    const std::string& image = shown.image ? text.image : text.image_short;
    return join({shown.image || shown.image_short ? image : "",
                 shown.example ? text.phase : text.phase.substr(0, example),
                 shown.led ? text.led : "", shown.traffic, keys});
  };
  // What goes, in turn, while the line is too long.
  bool Shown::*const drops[] = {&Shown::help, &Shown::image, &Shown::example, &Shown::led};
  for (bool Shown::*drop : drops) {
    if (line(s).size() <= width) return line(s);
    s.*drop = false;
  }
  // The traffic's newest bytes, beside the image's short form while both
  // fit; then no traffic, the short form kept while it fits.
  const std::string traffic = s.traffic;
  for (const bool image_short : {true, false}) {
    s.image_short = image_short;
    s.traffic = traffic;
    if (line(s).size() <= width) return line(s);
    if (traffic.empty()) continue;
    s.traffic.clear();
    const size_t rest = line(s).size() + kSeparatorSize;
    s.traffic = traffic_text(text, width > rest ? width - rest : 0);
    if (!s.traffic.empty() && line(s).size() <= width) return line(s);
  }
  s.traffic.clear();
  for (const bool image_short : {true, false}) {
    s.image_short = image_short;
    if (line(s).size() <= width) return line(s);
  }
  if (text.quit.size() + kSeparatorSize >= width) return text.quit.substr(0, width);
  return text.phase.substr(0, std::min(example, width - text.quit.size() - kSeparatorSize)) +
         kSeparator + text.quit;
}

std::vector<std::string> shown_bytes(std::string_view bytes) {
  if (bytes.size() > kTrafficShown) bytes.remove_prefix(bytes.size() - kTrafficShown);
  std::vector<std::string> shown;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != 0) {
      shown.push_back(escaped(bytes.substr(i, 1)));
      continue;
    }
    size_t run = 1;
    while (i + 1 < bytes.size() && bytes[i + 1] == 0) ++run, ++i;
    shown.push_back(run == 1 ? "\\0" : "\\0{" + std::to_string(run) + "}");
  }
  return shown;
}

void live_keys(StatusText& text, bool pty) {
  text.help = pty ? "on the port Ctrl-T h help" : "Ctrl-T h help";
  text.quit = pty ? "Ctrl-C quits" : "Ctrl-] quits";
}

StatusLine::StatusLine(Place place, int fd) : place_(place), fd_(fd) {
  if (place_ == Place::None) return;
  take_size();
  if (place_ == Place::BottomRow && rows_ == 0) {
    place_ = Place::None;
    return;
  }
  struct sigaction action {};
  action.sa_handler = on_resize;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  g_resized = 0;
  sigaction(SIGWINCH, &action, &g_saved_winch);
  if (place_ == Place::BottomRow) {
    // A line feed first, so a cursor on the last row moves up out of it.
    write_out(
        "\n\x1b[A\x1b"
        "7\x1b[1;" +
        std::to_string(rows_ - 1) +
        "r\x1b"
        "8");
  }
}

StatusLine::~StatusLine() {
  switch (place_) {
    case Place::None:
      return;
    case Place::BottomRow:
      write_out(
          "\x1b"
          "7\x1b[" +
          std::to_string(rows_) +
          ";1H\x1b[2K\x1b[r\x1b"
          "8\r\n");
      break;
    case Place::InPlace:
      write_out("\r\x1b[2K");
      break;
  }
  sigaction(SIGWINCH, &g_saved_winch, nullptr);
}

void StatusLine::take_size() {
  winsize size{};
  if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_row > 2 && size.ws_col > 0) {
    rows_ = size.ws_row;
    columns_ = size.ws_col;
  }
}

void StatusLine::show(const StatusText& text) {
  if (place_ == Place::None) return;
  text_ = text;
  if (escape_ != Escape::None) return;
  if (g_resized != 0) {
    g_resized = 0;
    const int old_rows = rows_;
    take_size();
    if (place_ == Place::BottomRow) {
      // The old status row, now inside the operator's rows, is erased.
      std::string bytes =
          "\x1b"
          "7";
      if (rows_ > old_rows) bytes += "\x1b[" + std::to_string(old_rows) + ";1H\x1b[2K";
      bytes += "\x1b[1;" + std::to_string(rows_ - 1) +
               "r\x1b"
               "8";
      write_out(bytes);
    }
    drawn_.clear();
  }
  const auto now = std::chrono::steady_clock::now();
  if (fit(text_, static_cast<size_t>(columns_ - 1)) == drawn_ ||
      now - drawn_at_ < std::chrono::milliseconds(50))
    return;
  draw();
}

void StatusLine::redraw() { drawn_.clear(); }

// ESC, then '[' and parameters up to a final byte from 0x40 to 0x7E (a
// control sequence), or any other byte (a two-byte escape).
void StatusLine::passed(const char* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    switch (escape_) {
      case Escape::None:
        if (byte == 0x1B) {
          escape_ = Escape::Started;
          redraw();
        }
        break;
      case Escape::Started:
        escape_ = byte == '[' ? Escape::Csi : Escape::None;
        break;
      case Escape::Csi:
        if (byte >= 0x40 && byte <= 0x7E) escape_ = Escape::None;
        break;
    }
  }
}

void StatusLine::draw() {
  drawn_ = fit(text_, static_cast<size_t>(columns_ - 1));
  drawn_at_ = std::chrono::steady_clock::now();
  if (place_ == Place::BottomRow) {
    write_out(
        "\x1b"
        "7\x1b[" +
        std::to_string(rows_) + ";1H\x1b[2K\x1b[7m" + drawn_ +
        "\x1b[m\x1b"
        "8");
  } else {
    write_out("\r\x1b[2K" + drawn_);
  }
}

void StatusLine::write_out(const std::string& bytes) const { hostio::write_some(fd_, bytes); }

StatusLine::Place live_status_place(bool quiet, bool pty) {
  if (quiet || !isatty(STDERR_FILENO)) return StatusLine::Place::None;
  return pty ? StatusLine::Place::InPlace : StatusLine::Place::BottomRow;
}

void live_banner(const StatusLine& status, bool pty, const std::string& program,
                 const std::string& what) {
  if (pty || status.shown()) return;
  const bool row = isatty(STDERR_FILENO);
  std::fprintf(stderr, "%s%s: %s; Ctrl-T h help, Ctrl-] quits%s", row ? "\x1b[999;1H" : "",
               program.c_str(), what.c_str(), row ? "\x1b[H" : "\n");
}

}  // namespace runner
