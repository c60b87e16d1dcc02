// The status line, drawn with ECMA-48 control sequences: DECSTBM ("CSI t;b r")
// confines scrolling to the rows above it, DECSC/DECRC ("ESC 7", "ESC 8")
// save and restore the operator's cursor around each drawing. SIGWINCH says
// that the terminal's size changed.
#include "runner/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "hostio/write_all.h"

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

// The tail within `room` columns, its oldest bytes left out where they do
// not fit.
std::string tail_text(const StatusText::Tail& t, size_t room) {
  std::string whole;
  for (const std::string& b : t.bytes) whole += b;
  if (t.label.size() + 3 + whole.size() <= room) return t.label + " \"" + whole + "\"";
  const size_t fixed = t.label.size() + 5;  // the blank, the quotes and ".."
  std::string kept;
  for (size_t i = t.bytes.size(); i > 0 && fixed + kept.size() + t.bytes[i - 1].size() <= room; --i)
    kept.insert(0, t.bytes[i - 1]);
  return t.label + " \".." + kept + "\"";
}

}  // namespace

std::string fit(const StatusText& text, size_t width) {
  std::vector<std::string> tails;
  for (const StatusText::Tail& t : text.tails) tails.push_back(tail_text(t, SIZE_MAX));
  const auto line = [&](bool image, bool led) {
    std::vector<std::string> parts;
    if (image) parts.push_back(text.image);
    parts.push_back(text.phase);
    if (led) parts.push_back(text.led);
    parts.insert(parts.end(), tails.begin(), tails.end());
    parts.push_back(text.keys);
    return join(parts);
  };
  if (line(true, true).size() <= width) return line(true, true);

  // The tails share the room the rest leaves; one that needs less than its
  // share gives the rest to those after it.
  tails.clear();
  const size_t used = line(true, true).size() + kSeparatorSize * text.tails.size();
  size_t room = width > used ? width - used : 0;
  for (size_t i = 0; i < text.tails.size(); ++i) {
    const StatusText::Tail& t = text.tails[i];
    const size_t share = room / (text.tails.size() - i);
    const std::string shown = tail_text(t, share);
    if (shown.size() > share || (!t.bytes.empty() && shown.ends_with("..\""))) break;
    tails.push_back(shown);
    room -= tails.back().size();
  }
  if (tails.size() == text.tails.size()) return line(true, true);
  tails.clear();
  if (line(true, true).size() <= width) return line(true, true);
  if (line(true, false).size() <= width) return line(true, false);
  if (line(false, false).size() <= width) return line(false, false);
  if (text.keys.size() + kSeparatorSize >= width) return text.keys.substr(0, width);
  return text.phase.substr(0, width - text.keys.size() - kSeparatorSize) + kSeparator + text.keys;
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
