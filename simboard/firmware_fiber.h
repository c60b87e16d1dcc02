// The firmware's own stack on the host: a fiber (Boost.Context) that runs the
// image from reset and gives control back to the board's driver wherever the
// firmware waits for the outside world. Both sides run on one thread; every
// switch is announced to AddressSanitizer, which otherwise takes the other
// stack for an overflow of this one.
#pragma once

#include <boost/context/fiber.hpp>
#include <cstddef>

namespace sim {

class FirmwareFiber {
 public:
  using Body = void (*)(void* context);

  FirmwareFiber(Body body, void* context);
  ~FirmwareFiber();  // the body must have returned, or never started
  FirmwareFiber(const FirmwareFiber&) = delete;
  FirmwareFiber& operator=(const FirmwareFiber&) = delete;

  // Driver side: runs the body until it suspends or returns.
  void resume();
  // Firmware side: back to the driver, until it resumes the fiber again.
  void suspend();
  bool started() const { return started_; }
  bool finished() const { return started_ && !fiber_; }

 private:
  static constexpr size_t kStackBytes = size_t{256} * 1024;  // room for the sanitizers' reports

  Body body_;
  void* context_;
  bool started_ = false;
  boost::context::fiber fiber_;   // held by the driver while the firmware is suspended
  boost::context::fiber driver_;  // held by the firmware while it runs
  // The two stacks' extents and the sanitizer's saved state of each side.
  const void* stack_bottom_ = nullptr;
  size_t stack_size_ = 0;
  const void* driver_bottom_ = nullptr;
  size_t driver_size_ = 0;
  void* driver_fake_stack_ = nullptr;
  void* firmware_fake_stack_ = nullptr;
};

}  // namespace sim
