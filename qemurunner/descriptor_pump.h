// A table of descriptors, each with the handler of what arrives on it: one
// poll over all of them, and each readable one read once. The runner's
// channels to QEMU (gdb stub, QMP, the links, QEMU's trace) share one pump,
// so that waiting on one of them keeps the others drained.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

namespace phqemu {

// Writes all of `bytes` to one of the channels; throws when QEMU has closed it.
void send_all(int fd, std::string_view bytes);

class DescriptorPump {
 public:
  using DataHandler = std::function<void(std::string_view data)>;
  using EndHandler = std::function<void()>;

  // `on_data` gets each read's bytes; `on_end` is called once when the peer
  // closes (or the read fails), after which the descriptor is out of the table.
  void add(int fd, DataHandler on_data, EndHandler on_end);
  void remove(int fd);
  // Waits up to `timeout_ms` (0: not at all) for any descriptor to become
  // readable and reads each that is; returns whether anything arrived.
  bool pump(int timeout_ms);
  // Pumps without waiting until nothing more arrives.
  void drain();

 private:
  struct Entry {
    int fd;
    DataHandler on_data;
    EndHandler on_end;
  };
  std::vector<Entry> entries_;
};

}  // namespace phqemu
