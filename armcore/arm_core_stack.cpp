// The ARM core's stack: the ROM routines' frames below their callers' SP, and
// a push below the stack's bottom reported as a stack overflow.
//
// The images' stack sits at the bottom of SRAM (startup/tm4c123gh6pm.ld), so
// on the chip a push below it is an access outside the memory map: a bus
// fault, escalated to the hard fault. The core takes the same fault and
// names its cause. It checks the pushes it makes itself, a ROM routine's
// frame and an exception's, against the stack's bottom, and takes an access
// outside the memory map below the bottom and within a store's reach of SP
// as the firmware's own push running off the stack.
#include "armcore/arm_core.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "armcore/boot_rom.h"
#include "board/rom_ops.h"

namespace armcore {

namespace {

constexpr uint32_t kRomFrame = rom::kRoutineStackBytes;
// The furthest below SP a single store reaches: STRD's pre-indexed offset of
// -1020 bytes (ARMv7-M architecture manual, STRD (immediate)); a push reaches
// 64 bytes, VPUSH 128.
constexpr int64_t kStoreReach = 1020;

std::string hex_word(uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
  return text;
}

}  // namespace

void ArmCore::push_overflow(const std::string& what, uint32_t sp, int64_t lowest) {
  const uint32_t bottom = code_.stack_bottom;
  char text[200];
  std::snprintf(text, sizeof text,
                "stack overflow: %s, %" PRId64 " bytes below SP 0x%08" PRIX32 ", ends %" PRId64
                " bytes below the stack's bottom 0x%08" PRIX32,
                what.c_str(), int64_t{sp} - lowest, sp, int64_t{bottom} - lowest, bottom);
  take_fault(text);
}

// The routine's frame holds kRomFrameWord, up to the stack's bottom when it
// runs below it, and SP stays below it until the routine returns.
void ArmCore::take_rom_frame(uint32_t stub, uint32_t sp) {
  if (sp > kSramBase + kSramBytes)
    fault(std::string(rom_routine_name(stub)) + "'s frame below SP " + hex_word(sp) +
          ", outside the memory map");
  const uint32_t bottom = code_.stack_bottom;
  const bool overflows = sp < bottom + kRomFrame;
  for (uint32_t at = overflows ? bottom : sp - kRomFrame; at < sp; at += 4)
    std::memcpy(&sram_[at - kSramBase], &kRomFrameWord, 4);
  if (overflows)
    push_overflow(std::string(rom_routine_name(stub)) + "'s frame", sp, int64_t{sp} - kRomFrame);
  set_reg(UC_ARM_REG_SP, sp - kRomFrame);
}

void ArmCore::access_fault(uc_mem_type type, uint32_t address) {
  const bool data = type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED;
  // A fetch faults at the address fetched, which the frame takes for its
  // return address (ARMv7-M, exception entry behaviour).
  const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
  fault_pc_ = fetch ? address : faulting_access(address);
  const uint32_t bottom = code_.stack_bottom, sp = reg(UC_ARM_REG_SP);
  if (data && address < bottom && int64_t{sp} - address <= kStoreReach) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "stack overflow: an access at 0x%08" PRIX32 " with SP 0x%08" PRIX32
                  ", below the stack's bottom 0x%08" PRIX32,
                  address, sp, bottom);
    take_fault(text);
  }
  const char* what = "access";
  switch (type) {
    case UC_MEM_READ_UNMAPPED:
      what = "read";
      break;
    case UC_MEM_WRITE_UNMAPPED:
      what = "write";
      break;
    case UC_MEM_FETCH_UNMAPPED:
      what = "instruction fetch";
      break;
    case UC_MEM_WRITE_PROT:
      what = address < kFlashBytes ? "write to flash" : "write to the ROM";
      break;
    case UC_MEM_FETCH_PROT:
      what = "instruction fetch from memory that does not execute";
      break;
    default:
      break;
  }
  const bool mapped =
      type == UC_MEM_WRITE_PROT || type == UC_MEM_FETCH_PROT || type == UC_MEM_READ_PROT;
  fault(std::string(what) + " at " + hex_word(address) +
        (mapped ? "" : ", outside the memory map"));
}

}  // namespace armcore
