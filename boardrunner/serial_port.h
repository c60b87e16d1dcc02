// A serial port on the host, a board's USB serial port or a USB-serial
// adapter: opened raw at a line rate, 8N1, no flow control, reads that never
// block; its earlier mode comes back when it is closed.
#pragma once

#include <termios.h>

#include <optional>
#include <string>

namespace phboard {

class SerialPort {
 public:
  // Throws std::runtime_error naming `path` when it cannot be opened or set
  // up; `baud` is one of the rates termios names (115200, 38400, ...).
  SerialPort(const std::string& path, unsigned baud);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Drops what the port received and has not been read yet.
  void discard_input();
  // Writes all of `bytes`, waiting for room when the port has none; throws
  // when the port is gone.
  void write_all(const std::string& bytes);

 private:
  std::string path_;
  int fd_ = -1;
  std::optional<termios> saved_;
};

}  // namespace phboard
