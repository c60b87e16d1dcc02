// The firmware's fiber and its announced stack switches.
#include "simboard/firmware_fiber.h"

#include <boost/context/protected_fixedsize_stack.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define PHS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PHS_ASAN 1
#endif
#endif

#if defined(PHS_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace sim {

namespace {

namespace ctx = boost::context;

void start_switch(void** fake_stack_save, const void* bottom, size_t size) {
#if defined(PHS_ASAN)
  __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#else
  (void)fake_stack_save, (void)bottom, (void)size;
#endif
}

void finish_switch(void* fake_stack_save, const void** bottom_old, size_t* size_old) {
#if defined(PHS_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack_save, bottom_old, size_old);
#else
  (void)fake_stack_save, (void)bottom_old, (void)size_old;
#endif
}

// Guarded stacks kept for the next fiber: a board made after another takes
// the stack the last one left, with nothing to map or fault in.
std::vector<ctx::stack_context>& spare_stacks() {
  static std::vector<ctx::stack_context> stacks;
  return stacks;
}

// A guarded stack from the spares (or newly mapped) whose extent the fiber
// learns, for the announcements.
class RecordedStack {
 public:
  RecordedStack(size_t size, const void** bottom, size_t* extent)
      : inner_(size), bottom_(bottom), extent_(extent) {}
  ctx::stack_context allocate() {
    ctx::stack_context sc;
    if (spare_stacks().empty()) {
      sc = inner_.allocate();
    } else {
      sc = spare_stacks().back();
      spare_stacks().pop_back();
    }
    *bottom_ = static_cast<const char*>(sc.sp) - sc.size;
    *extent_ = sc.size;
#if defined(PHS_ASAN)
    // Frames the last fiber left behind may still be poisoned.
    __asan_unpoison_memory_region(*bottom_, sc.size);
#endif
    return sc;
  }
  void deallocate(ctx::stack_context& sc) noexcept {
    if (spare_stacks().size() < kSpareStacks) {
      spare_stacks().push_back(sc);
    } else {
      inner_.deallocate(sc);
    }
  }

 private:
  static constexpr size_t kSpareStacks = 2;
  ctx::protected_fixedsize_stack inner_;
  const void** bottom_;
  size_t* extent_;
};

}  // namespace

FirmwareFiber::FirmwareFiber(Body body, void* context) : body_(body), context_(context) {}

FirmwareFiber::~FirmwareFiber() {
  if (started_ && fiber_) {
    std::fprintf(stderr, "simulated board: firmware fiber destroyed while suspended\n");
    std::abort();
  }
}

void FirmwareFiber::resume() {
  if (!started_) {
    started_ = true;
    fiber_ =
        ctx::fiber(std::allocator_arg, RecordedStack(kStackBytes, &stack_bottom_, &stack_size_),
                   [this](ctx::fiber&& driver) {
                     driver_ = std::move(driver);
                     finish_switch(nullptr, &driver_bottom_, &driver_size_);
                     body_(context_);
                     // The fiber ends: its stack goes, and with it the sanitizer's state.
                     start_switch(nullptr, driver_bottom_, driver_size_);
                     return std::move(driver_);
                   });
  }
  start_switch(&driver_fake_stack_, stack_bottom_, stack_size_);
  fiber_ = std::move(fiber_).resume();
  finish_switch(driver_fake_stack_, nullptr, nullptr);
}

void FirmwareFiber::suspend() {
  start_switch(&firmware_fake_stack_, driver_bottom_, driver_size_);
  driver_ = std::move(driver_).resume();
  finish_switch(firmware_fake_stack_, &driver_bottom_, &driver_size_);
}

}  // namespace sim
