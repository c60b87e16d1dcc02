// The descriptor pump: poll(2) over the table, then the handlers.
#include "qemurunner/descriptor_pump.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "hostio/write_all.h"

namespace phqemu {

void send_all(int fd, std::string_view bytes) {
  if (!hostio::write_all(fd, bytes)) throw std::runtime_error("QEMU closed a channel");
}

void DescriptorPump::add(int fd, DataHandler on_data, EndHandler on_end) {
  remove(fd);
  entries_.push_back({fd, std::move(on_data), std::move(on_end)});
}

void DescriptorPump::remove(int fd) {
  std::erase_if(entries_, [fd](const Entry& e) { return e.fd == fd; });
}

bool DescriptorPump::pump(int timeout_ms) {
  std::vector<pollfd> fds;
  fds.reserve(entries_.size());
  for (const Entry& e : entries_) fds.push_back({e.fd, POLLIN, 0});
  if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return false;
  bool got_any = false;
  char buffer[4096];
  for (const pollfd& p : fds) {
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    // A handler may have changed the table: look the descriptor up again.
    const auto entry = std::find_if(entries_.begin(), entries_.end(),
                                    [&p](const Entry& e) { return e.fd == p.fd; });
    if (entry == entries_.end()) continue;
    const ssize_t got = read(p.fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) {
      const EndHandler on_end = entry->on_end;
      remove(p.fd);
      if (on_end) on_end();
      continue;
    }
    got_any = true;
    const DataHandler on_data = entry->on_data;  // a copy: the handler may remove its own entry
    on_data(std::string_view(buffer, static_cast<size_t>(got)));
  }
  return got_any;
}

void DescriptorPump::drain() {
  while (pump(0)) {
  }
}

}  // namespace phqemu
