// Raw mode, rate and writes of a host serial port.
#include "boardrunner/serial_port.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "hostio/write_all.h"

namespace phboard {

namespace {

// Opens a host serial port, switches it to raw mode at a rate looked up from a plain number, and
// puts the earlier settings back on destruction. An unlisted rate throws std::invalid_argument
// before the port is opened; failures to open, set up or write throw std::runtime_error with the
// path and errno's text.
speed_t speed_of(unsigned baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      break;
  }
  throw std::invalid_argument("no termios rate " + std::to_string(baud));
}

std::runtime_error failure(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Closes `fd` and throws the failure that errno says.
[[noreturn]] void give_up(int fd, const std::string& what, const std::string& path) {
  // close() may overwrite errno, which failure() reads for its message, so the value is kept
  // across it. The constructor needs this explicit close because a destructor does not run for an
  // object whose constructor threw.
  const int error = errno;
  close(fd);
  errno = error;
  throw failure(what, path);
}

}  // namespace

SerialPort::SerialPort(const std::string& path, unsigned baud) : path_(path) {
  const speed_t speed = speed_of(baud);
  // O_NOCTTY keeps the port from becoming the process's controlling terminal, O_NONBLOCK keeps
  // open() from waiting for a carrier, and O_CLOEXEC keeps the descriptor out of programs started
  // later.
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw failure("cannot open", path);
  termios mode{};
  if (tcgetattr(fd_, &mode) != 0) give_up(fd_, "not a serial port:", path);
  saved_ = mode;
  cfmakeraw(&mode);
  mode.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
  mode.c_cflag |= CLOCAL | CREAD | CS8;
  mode.c_iflag &= ~(IXON | IXOFF | IXANY);
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 0;
  if (cfsetispeed(&mode, speed) != 0 || cfsetospeed(&mode, speed) != 0 ||
      tcsetattr(fd_, TCSANOW, &mode) != 0)
    give_up(fd_, "cannot set up", path);
}

SerialPort::~SerialPort() {
  if (saved_) tcsetattr(fd_, TCSANOW, &*saved_);
  close(fd_);
}

void SerialPort::discard_input() { tcflush(fd_, TCIFLUSH); }

void SerialPort::write_all(const std::string& bytes) {
  if (!hostio::write_all(fd_, bytes)) throw failure("lost", path_);
}

}  // namespace phboard
