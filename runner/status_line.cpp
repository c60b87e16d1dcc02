// The status line, drawn with ECMA-48 control sequences: DECSTBM ("CSI t;b r")
// confines scrolling to the rows above it, DECSC/DECRC ("ESC 7", "ESC 8")
// save and restore the operator's cursor around each drawing.
#include "runner/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace runner {

StatusLine::StatusLine(Place place, int fd) : place_(place), fd_(fd) {
  if (place_ == Place::None) return;
  winsize size{};
  if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_row > 2 && size.ws_col > 0) {
    rows_ = size.ws_row;
    columns_ = size.ws_col;
  }
  if (place_ == Place::BottomRow) {
    if (rows_ == 0) {
      place_ = Place::None;
      return;
    }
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
      break;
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
}

bool StatusLine::show(const std::string& text) {
  if (place_ == Place::None) return true;
  text_ = text.substr(0, static_cast<size_t>(columns_ - 1));
  const auto now = std::chrono::steady_clock::now();
  if (text_ == drawn_ || now - drawn_at_ < std::chrono::milliseconds(50)) return false;
  draw();
  return true;
}

void StatusLine::redraw() {
  if (place_ != Place::None && !text_.empty()) draw();
}

void StatusLine::draw() {
  drawn_ = text_;
  drawn_at_ = std::chrono::steady_clock::now();
  if (place_ == Place::BottomRow) {
    write_out(
        "\x1b"
        "7\x1b[" +
        std::to_string(rows_) + ";1H\x1b[2K\x1b[7m" + text_ +
        "\x1b[m\x1b"
        "8");
  } else {
    write_out("\r\x1b[2K" + text_);
  }
}

void StatusLine::write_out(const std::string& bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace runner
