// The ARM core of the simulated board: runs a flashed image's bytes as the
// chip's Cortex-M4F would, on Unicorn's Thumb-2 emulation, against the same
// board models as the host build.
//
// Memory map: flash at 0 (read and execute only), SRAM at 0x20000000, the
// boot ROM at 0x01000000 (armcore/boot_rom.h), and the peripheral window and
// the system control space, whose accesses go to the board's register
// decode. The bit-band aliases of SRAM and of the peripherals reach the same.
// Anything else faults.
//
// Two timings. With the chip's (Timing::Chip) each instruction takes its
// Cortex-M4 cycles (armcore/instruction_timing.h), charged a translated block
// at a time as the next one starts: a board operation inside a block is made
// at the block's start, and interrupts that come due are taken at the next
// block or operation. Instant timing (Timing::Instant) runs instructions in
// no board time, as the host build's processor, so that the two compare
// exactly. In both, board time also moves by the board operations the image
// calls: its ROM routines, its register accesses, SysCtlDelay (counted when
// its bytes are the 3-cycle loop, else run), main's idle loop and a WFI's
// sleep. The board decides when an exception is taken, by the execution
// priority that the core's PRIMASK, FAULTMASK and BASEPRI are part of; the
// core stacks its frame, runs the handler to its exception return and
// unstacks it (ARMv7-M architecture manual, exception entry and return). A
// tail-chained handler, which the chip enters on the frame left stacked,
// finds the same frame and registers here, unstacked and stacked again; the
// board counts the tail chain's cycles in place of a return and an entry.
// Floating-point state is stacked lazily, as FPCCR.LSPEN has it from reset
// on: the 26-word frame's registers are written at the handler's first
// floating-point instruction, and unstacked only if they were.
// A fault's report names its kind, the faulting PC with its place in the
// image's source, and the frame the hard fault stacks for it (or would,
// where the image's FaultISR parks at once).
// Where Unicorn does not check what the chip checks, hooks on the
// instructions concerned do: floating point against CPACR, and a lowered
// mask lets a waiting interrupt in at once.
//
// Unicorn (2.0.1) shapes the design: its model is a Cortex-M33 whatever is
// asked, so the core does exception entry and return itself and treats every
// exception the emulator raises as the chip's fault; the board's operations
// run inside Unicorn's callbacks, a handler in a nested run; a stop is asked
// only to tear a run down, never with a write of the PC from the same
// callback (Unicorn loses such a stop).
//
// A debugger (DebugHook) sees each instruction before it runs, from a code
// hook on all of memory added before the core's own, so it halts ahead of
// an address's board operation. A PC it writes there, with no stop asked,
// is where Unicorn goes on: the instruction at the old PC does not run. It
// also sees each load and store of SRAM by an instruction, from a memory
// hook added with it alone, before the access is made (Unicorn calls its
// memory hooks ahead of the access): the PC then is the instruction's. The
// core's own stacking of exception frames and the bit-band alias are not
// seen.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "armcore/instruction_timing.h"
#include "board/tm4c123_registers.h"
#include "simboard/simulated_board.h"

namespace armcore {

using tm4c123::kFlashBytes, tm4c123::kSramBase, tm4c123::kSramBytes;
inline constexpr uint32_t kPaint = 0xC5C5C5C5;  // SRAM's contents at reset

enum class Timing {
  Instant,  // instructions take no board time, as on the host build
  Chip,     // each instruction takes the Cortex-M4's cycles
};

// SysCtlDelay's body when it is the loop the board counts: `subs r0, #1;
// bne .-2; bx lr`, 3 cycles a count.
inline constexpr uint8_t kCountedDelay[] = {0x01, 0x38, 0xFD, 0xD1, 0x70, 0x47};

// The places in a flashed image that the core treats as board operations.
struct FlashedCode {
  std::vector<uint8_t> flash;  // the image's bytes from address 0
  uint32_t delay = 0;          // SysCtlDelay: counted when its bytes are kCountedDelay
  uint32_t idle = 0;           // main's `b .`: the idle loop
  uint32_t exit = 0;           // _exit: main returned
  std::vector<std::pair<uint32_t, std::string>> parking;  // handlers that never return
  std::vector<std::pair<uint32_t, uint32_t>> functions;   // code: [start, end) of each
  uint32_t stack_bottom = kSramBase;  // the stack's lowest address: a push below it overflows
  // Where an address of code is in the image's source ("main+0x1c, main.cpp:42"),
  // for a fault's report; empty when unknown.
  std::function<std::string(uint32_t)> place;
};

// A debugger on the core: called before each instruction runs, with the PC
// at it, once attached. The core is halted for as long as the call lasts,
// inside Unicorn's callback on the firmware's fiber, so board time holds.
class DebugHook {
 public:
  virtual void before_instruction(uint32_t address) = 0;
  // An instruction's load (`write` false) or store of `size` bytes at
  // `address` in SRAM, before it is made.
  virtual void data_access(uint32_t address, uint32_t size, bool write) = 0;
  // The core takes a fault (its cause, worded as the run's report has it,
  // and the signal gdb shows for it: SIGILL for a usage fault, SIGSEGV for
  // the rest), before it enters the hard fault. The PC reads as the faulting
  // instruction's for as long as the call lasts.
  virtual void faulted(const std::string& cause, int signal) = 0;

 protected:
  ~DebugHook() = default;
};

class ArmCore final : public sim::Processor {
 public:
  // With `debug`, its hook runs before the core's own hooks at an address.
  explicit ArmCore(FlashedCode code, Timing timing = Timing::Instant, DebugHook* debug = nullptr);
  ~ArmCore();
  ArmCore(const ArmCore&) = delete;
  ArmCore& operator=(const ArmCore&) = delete;

  // Power-on: SRAM painted with kPaint, the processor's registers as at reset.
  void reset();
  uint8_t* sram() { return sram_.data(); }
  const uint8_t* sram() const { return sram_.data(); }
  const std::vector<uint8_t>& flash() const { return code_.flash; }
  Timing timing() const { return timing_; }
  // Whether SysCtlDelay is counted (its bytes are the loop the board counts).
  bool counts_delay() const { return code_.delay != 0; }
  // Asked now and then while the core runs code: a non-zero answer (a quit
  // signal's number) hands control back to the driver at once.
  void set_quit(int (*quit)()) { quit_ = quit; }

  // A debugger's access while halted in its hook: a register by Unicorn's
  // id (a PC written keeps the Thumb bit set), and memory.
  uint32_t read_reg(int id) const {
    return id == UC_ARM_REG_PC && faulting_pc_ ? *faulting_pc_ : reg(id);
  }
  void write_reg(int id, uint32_t value);
  // The bytes read from `address`: flash, the boot ROM and SRAM up to the
  // end of the region it is in; in the register windows (the peripherals,
  // their bit-band alias, the system control space) the words of the
  // current board's registers up to the first it has no value for
  // (Board::peek_register: a read's value, none of its side effects). 0
  // elsewhere.
  size_t read_memory(uint32_t address, uint8_t* to, size_t size) const;
  // All or nothing: bytes that fit in SRAM, or one store of 1, 2 or 4 bytes
  // to a register that the board's decode takes (Board::poke_register, the
  // firmware's own store at the present board time). False where nothing
  // was written.
  bool write_memory(uint32_t address, const uint8_t* from, size_t size);
  // From the hook: control back to the driver at once, as a quit does.
  void hand_back();
  // With the chip's timing, the cycles the instructions run so far have
  // taken beyond board time: those charged and not yet settled, and those of
  // the running block's instructions before the PC, which its block charges
  // only at its end. Board time plus these is the present moment of a halt.
  sim::Cycles cycles_ahead() const;

  void run() override;
  std::string parking_handler(uint32_t number) const override;
  void run_handler(uint32_t number) override;
  std::optional<uint32_t> pc() const override { return program_counter(); }
  bool takes_cycles() const override { return timing_ == Timing::Chip; }
  std::optional<sim::PriorityMasks> masks() const override;
  void clear_primask() override;

 private:
  static void on_debug(uc_engine* uc, uint64_t address, uint32_t size, void* core);
  static void on_debug_access(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                              int64_t value, void* core);
  static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* core);
  static void on_divide(uc_engine* uc, uint64_t address, uint32_t size, void* core);
  static void on_stub(uc_engine* uc, uint64_t address, uint32_t size, void* core);
  static void on_delay(uc_engine* uc, uint64_t address, uint32_t size, void* core);
  static void on_idle(uc_engine* uc, uint64_t address, uint32_t size, void* core);
  static void on_exit(uc_engine* uc, uint64_t address, uint32_t size, void* core);
  static void on_parking(uc_engine* uc, uint64_t address, uint32_t size, void* core);
  static void on_fp_code(uc_engine* uc, uint64_t address, uint32_t size, void* core);
  static void on_unmasked(uc_engine* uc, uint64_t address, uint32_t size, void* core);
  static void on_control_read(uc_engine* uc, uint64_t address, uint32_t size, void* core);
  static void on_control_accessed(uc_engine* uc, uint64_t address, uint32_t size, void* core);
  static void on_sram_code(uc_engine* uc, uint64_t address, uint32_t size, void* core);
  static void on_exception(uc_engine* uc, uint32_t number, void* core);
  static bool on_invalid(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                         void* core);
  // Every load and store in the register windows, before Unicorn splits an
  // unaligned one into aligned accesses: the board faults an unaligned one.
  static void on_register_access(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                                 int64_t value, void* core);
  // A window of registers at `Base` that the board's decode serves.
  template <uint32_t Base>
  static uint64_t on_register_read(uc_engine* uc, uint64_t offset, unsigned size, void* core);
  template <uint32_t Base>
  static void on_register_write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value,
                                void* core);
  static uint64_t on_sram_alias_read(uc_engine* uc, uint64_t offset, unsigned size, void* core);
  static void on_sram_alias_write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value,
                                  void* core);
  static uint64_t on_register_alias_read(uc_engine* uc, uint64_t offset, unsigned size, void* core);
  static void on_register_alias_write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value,
                                      void* core);

  // Runs a board operation from one of Unicorn's callbacks; a board torn
  // down meanwhile ends the run instead of unwinding through Unicorn.
  template <typename F>
  void guarded(F&& operation);
  // Chip timing: the cycles charged moved into board time.
  void settle();
  void charge_block_end(uint32_t next, bool next_wide);
  const BlockTiming& timing_of(uint32_t address, uint32_t size);
  uint32_t read_access(uint32_t address, unsigned size);
  void write_access(uint32_t address, unsigned size, uint32_t value);
  uint32_t program_counter() const;
  // Where the code that an exception taken now interrupts goes on: its
  // frame's return address.
  uint32_t return_address() const;
  // The basic frame's eight words, r0 to r3, r12, lr, the return address and
  // xPSR, as an exception taken now stacks them.
  std::array<uint32_t, tm4c123::kExceptionFrameWords> frame_words() const;
  // The hard fault, its cause the fault's kind with the faulting PC (the
  // frame's return address), where that is in the source, and the frame.
  [[noreturn]] void fault(const std::string& kind);
  // The board's hard fault for `cause`, the debugger told first.
  [[noreturn]] void take_fault(const std::string& cause);
  std::string decoded(const std::string& kind) const;
  // The instruction of the running block that made a data access at
  // `address` which faults: Unicorn 2.0.1's PC is still the block's start.
  uint32_t faulting_access(uint32_t address) const;
  uint32_t reg(int id) const;
  void set_reg(int id, uint32_t value);
  uint32_t flash_word(uint32_t address) const;
  // A halfword of code in flash or SRAM; 0 elsewhere.
  uint16_t code_halfword(uint32_t address) const;
  void check_fp_access();
  void preserve_fp_state();
  // CONTROL written with SFPA equal to FPCA (see kControlSfpa).
  void write_control(uint32_t control);
  // The stack's checks: a push by `what` (a ROM routine's frame, an
  // exception's) from `sp` down to `lowest` that ends below the stack's
  // bottom, and an access outside the memory map just below it.
  [[noreturn]] void push_overflow(const std::string& what, uint32_t sp, int64_t lowest);
  void take_rom_frame(uint32_t stub, uint32_t sp);
  [[noreturn]] void access_fault(uc_mem_type type, uint32_t address);
  bool fp_enabled() const;
  void hook_instructions();
  void execute(uint32_t address);
  bool stopped_at_wfi() const;
  // A code hook of the core's own on [address, end]; with a debugger, kept
  // in dispatched_ for on_debug to call, not given to Unicorn.
  void add_code_hook(uint32_t address, uint32_t end, void* callback);
  void dispatch(uc_engine* uc, uint64_t address, uint32_t size);

  FlashedCode code_;
  Timing timing_;
  DebugHook* debug_ = nullptr;
  // With a debugger, whose hook sees every instruction, Unicorn would walk
  // its whole list of code hooks at each one: the core's own are called
  // from the debugger's hook instead, in the order they were added, by the
  // flash halfwords they cover.
  using CodeCallback = void (*)(uc_engine*, uint64_t, uint32_t, void*);
  struct CodeHook {
    uint32_t begin, end;
    CodeCallback callback;
  };
  std::vector<CodeHook> dispatched_;
  std::vector<bool> hooked_;  // by flash halfword
  InstructionTiming decoder_;
  // By address and size; its nodes stay where they are, so block_ holds.
  std::unordered_map<uint64_t, BlockTiming> blocks_;
  std::unordered_map<uint32_t, Divide> divides_;  // by address
  const BlockTiming* block_ = nullptr;  // the block running at this depth, not yet charged
  sim::Cycles pending_ = 0;             // charged, not yet in board time
  uint32_t blocks_run_ = 0;
  int (*quit_)() = nullptr;
  std::optional<uint32_t>
      resume_at_;                     // the return address of an interrupt taken at a block's start
  std::optional<uint32_t> fault_pc_;  // the return address of a fault inside a block
  std::optional<uint32_t> faulting_pc_;       // what the debugger reads as the PC at a fault
  uint32_t block_start_ = 0, block_end_ = 0;  // the running block's code
  std::vector<uint8_t> rom_;
  std::array<uint8_t, kSramBytes> sram_{};
  uc_engine* uc_ = nullptr;
  uc_context* power_on_ = nullptr;  // the registers as Unicorn comes up
  int depth_ = 0;                   // handlers running
  bool returned_ = false;           // the innermost handler made its exception return
  uint32_t exc_return_ = 0;
  uint32_t resume_ = 0;  // where the code the last handler interrupted goes on
  bool stopping_ = false;
  bool unmasking_ = false;         // the last instruction run from SRAM may have lowered the masks
  bool control_accessed_ = false;  // ... or read or written CONTROL
  // FPCCR.LSPACT and FPCAR: where the frame an entry reserved for the
  // floating-point registers still waits for them.
  std::optional<uint32_t> lazy_fp_;
};

}  // namespace armcore
