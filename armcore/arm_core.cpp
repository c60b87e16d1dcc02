// The ARM core: Unicorn's engine set up as the TM4C123's memory map, its
// callbacks as board operations, and exception entry and return.
#include "armcore/arm_core.h"

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <type_traits>

#include "armcore/boot_rom.h"
#include "board/tm4c123_registers.h"
#include "simboard/unsupported.h"

namespace armcore {

namespace {

// The peripheral window and the system control space, which the register
// decode serves, and the bit-band aliases of SRAM and of the peripherals,
// which reach single bits of the same.
constexpr uint32_t kPeripherals = tm4c123::kPeripheralBase;
constexpr uint32_t kPeripheralBytes = tm4c123::kPeripheralBytes;
constexpr uint32_t kScs = tm4c123::scs::kBase, kScsBytes = tm4c123::scs::kBytes;
constexpr uint32_t kAliasScale = tm4c123::kBitBandAliasBytesPerByte;
constexpr uint32_t kSramAlias = tm4c123::kSramBitBandAlias;
constexpr uint32_t kSramAliasBytes = kSramBytes * kAliasScale;
constexpr uint32_t kPeripheralAlias = tm4c123::kPeripheralBitBandAlias;
constexpr uint32_t kPeripheralAliasBytes = kPeripheralBytes * kAliasScale;

// The bit that the peripherals' bit-band alias reaches at `offset` from its
// start: each word of the alias is one bit, 32 bytes of it one byte of the
// peripherals (ARMv7-M architecture manual, bit-banding). The register's
// word, and the bit in it.
struct AliasBit {
  uint32_t word;
  uint32_t bit;
};
constexpr AliasBit alias_bit(uint32_t offset) {
  const uint32_t byte = kPeripherals + offset / kAliasScale;
  return {byte & ~3u, 8 * (byte & 3) + (offset / 4) % 8};
}

// Exception return values that go back to thread mode, or to handler mode,
// on the main stack; with the floating-point frame bit 4 is clear (ARMv7-M,
// EXC_RETURN).
constexpr uint32_t kReturnToThread = 0xFFFFFFF9, kReturnToHandler = 0xFFFFFFF1;
constexpr uint32_t kExcReturnNoFp = 1u << 4;
constexpr uint32_t kControlNpriv = 1u << 0, kControlSpsel = 1u << 1, kControlFpca = 1u << 2;
// CONTROL.SFPA, bit 3, is the Armv8-M Security Extension's; a Cortex-M4 has
// no such bit. Unicorn's secure Cortex-M33 sets it with FPCA and, where it
// is clear, takes an FP instruction as the start of a new floating-point
// context (FPSCR from FPDSCR) even with FPCA set: the core keeps it equal to
// FPCA, and hides it from MRS.
constexpr uint32_t kControlSfpa = 1u << 3;
constexpr uint32_t kXpsrStackAligned = tm4c123::xpsr::kStackAligned;
constexpr uint32_t kBasicFrame = tm4c123::kExceptionFrameBytes;
constexpr uint32_t kFpFrame = tm4c123::kExceptionFrameFpBytes;
constexpr uint32_t kFpSlots = 0x20, kFpscrSlot = 0x60;  // S0 and FPSCR in the 26-word frame

// Unicorn's numbers for the processor's own exceptions (its ARM target's
// EXCP_ values): the exception return and the supervisor call; every other
// one is a fault here, its kind in the fault's report by its number. A WFI
// raises none: it ends the run (EXCP_HLT), as the run's end address does.
constexpr uint32_t kExcpSwi = 2, kExcpExceptionExit = 8;

std::string emulator_fault(uint32_t number) {
  switch (number) {
    case 1:
      return "undefined instruction (UNDEFINSTR)";
    case 3:
      return "instruction fetch abort";
    case 4:
      return "data abort";
    case 7:
      return "breakpoint";
    case 17:
      return "coprocessor instruction without access (NOCP)";
    case 18:
      return "invalid state (INVSTATE): execution without the Thumb bit";
    case 19:
      return "stack limit (STKOF)";
    case 22:
      return "unaligned access (UNALIGNED)";
    default:
      return "exception " + std::to_string(number) + " from the emulator";
  }
}

std::string hex(uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
  return text;
}

// WFI, 16 and 32 bits (ARMv7-M, WFI).
constexpr uint16_t kWfi = 0xBF30, kWfiWide[2] = {0xF3AF, 0x8003};

// Thumb's floating-point instructions are the coprocessor instructions of
// CP10 and CP11: a first halfword 0b111011xx'xxxxxxxx, the coprocessor's
// number in the second's bits 11:8 (ARMv7-M, floating-point instruction
// encodings).
bool fp_instruction(uint16_t first, uint16_t second) {
  return (first & 0xFC00) == 0xEC00 && (second & 0x0E00) == 0x0A00;
}

// Whether the instruction is an MRS (read) or MSR of CONTROL: 0xF3EF, 0x8d14
// and 0xF38n, 0x8814 (ARMv7-M, MRS and MSR; CONTROL is SYSm 20).
bool control_read(uint16_t first, uint16_t second) {
  return first == 0xF3EF && (second & 0xF0FF) == 0x8014;
}
bool control_written(uint16_t first, uint16_t second) {
  return (first & 0xFFF0) == 0xF380 && second == 0x8814;
}

// The size of an instruction that may lower the execution priority, 0 for
// any other: CPSIE with I or F (0xB660 | I << 1 | F) and MSR to PRIMASK,
// BASEPRI, BASEPRI_MAX or FAULTMASK (0xF380 | Rn, then SYSm 16 to 19 in the
// second halfword's low byte) (ARMv7-M, CPS and MSR).
uint32_t unmasking_size(uint16_t first, uint16_t second) {
  if ((first & 0xFFFC) == 0xB660 && (first & 3) != 0) return 2;
  const uint32_t sysm = second & 0xFF;
  if ((first & 0xFFF0) == 0xF380 && (second & 0xF300) == 0x8000 && sysm >= 16 && sysm <= 19)
    return 4;
  return 0;
}

// Stacked in this order at the frame's base.
constexpr int kFrameRegs[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                               UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};

const void* site(uint32_t address) {
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
}

[[noreturn]] void fatal(const char* what, uc_err err) {
  std::fprintf(stderr, "ARM core: %s: %s\n", what, uc_strerror(err));
  std::abort();
}

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) fatal(what, err);
}

ArmCore& self(void* core) { return *static_cast<ArmCore*>(core); }

sim::Board& board() { return sim::Board::current(); }

}  // namespace

ArmCore::ArmCore(FlashedCode code, Timing timing, DebugHook* debug)
    : code_(std::move(code)), timing_(timing), debug_(debug), rom_(boot_rom_bytes()) {
  code_.flash.resize(kFlashBytes, 0xFF);  // erased flash reads as ones
  if (code_.delay != 0 &&
      std::memcmp(&code_.flash[code_.delay], kCountedDelay, sizeof kCountedDelay) != 0)
    code_.delay = 0;  // another loop: it runs as the instructions it is
  check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_),
        "uc_open");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "the CPU model");
  check(uc_mem_map_ptr(uc_, tm4c123::kFlashBase, kFlashBytes, UC_PROT_READ | UC_PROT_EXEC,
                       code_.flash.data()),
        "mapping flash");
  check(uc_mem_map_ptr(uc_, kRomBase, kRomBytes, UC_PROT_READ | UC_PROT_EXEC, rom_.data()),
        "mapping the ROM");
  check(uc_mem_map_ptr(uc_, kSramBase, kSramBytes, UC_PROT_ALL, sram_.data()), "mapping SRAM");
  check(uc_mmio_map(uc_, kPeripherals, kPeripheralBytes, &ArmCore::on_register_read<kPeripherals>,
                    this, &ArmCore::on_register_write<kPeripherals>, this),
        "mapping the peripherals");
  check(uc_mmio_map(uc_, kScs, kScsBytes, &ArmCore::on_register_read<kScs>, this,
                    &ArmCore::on_register_write<kScs>, this),
        "mapping the system control space");
  check(uc_mmio_map(uc_, kSramAlias, kSramAliasBytes, &ArmCore::on_sram_alias_read, this,
                    &ArmCore::on_sram_alias_write, this),
        "mapping SRAM's bit-band alias");
  check(uc_mmio_map(uc_, kPeripheralAlias, kPeripheralAliasBytes, &ArmCore::on_register_alias_read,
                    this, &ArmCore::on_register_alias_write, this),
        "mapping the peripherals' bit-band alias");

  // Unicorn calls an address's code hooks in the order they were added.
  if (debug_ != nullptr) {
    uc_hook every;
    check(uc_hook_add(uc_, &every, UC_HOOK_CODE, reinterpret_cast<void*>(&on_debug), this, 1, 0),
          "the debugger's code hook");
    hooked_.assign(kFlashBytes / 2, false);
    uc_hook access;
    check(uc_hook_add(uc_, &access, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(&on_debug_access), this, kSramBase,
                      kSramBase + kSramBytes - 1),
          "the debugger's memory hook");
  }

  add_code_hook(rom_stubs_begin(), rom_stubs_end() - 1, reinterpret_cast<void*>(&on_stub));
  if (code_.delay != 0) add_code_hook(code_.delay, code_.delay, reinterpret_cast<void*>(&on_delay));
  if (code_.idle != 0) add_code_hook(code_.idle, code_.idle, reinterpret_cast<void*>(&on_idle));
  if (code_.exit != 0) add_code_hook(code_.exit, code_.exit, reinterpret_cast<void*>(&on_exit));
  for (const auto& [address, name] : code_.parking)
    add_code_hook(address, address, reinterpret_cast<void*>(&on_parking));
  hook_instructions();
  uc_hook hook;
  // Every block, for the cycles its instructions take and for a quit asked.
  check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), this, 1, 0),
        "the block hook");
  if (timing_ == Timing::Chip) {
    for (const auto& [start, end] : code_.functions) {
      if (start >= end || end > kFlashBytes) continue;
      for (const Divide& d : decoder_.divides(&code_.flash[start], end - start, start)) {
        divides_[d.address] = d;
        add_code_hook(d.address, d.address, reinterpret_cast<void*>(&on_divide));
      }
    }
  }
  check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&on_exception), this, 1, 0),
        "the exception hook");
  check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&on_invalid), this, 1,
                    0),
        "the fault hook");
  for (const auto& [first, bytes] :
       {std::pair{kPeripherals, kPeripheralAlias + kPeripheralAliasBytes - kPeripherals},
        std::pair{kScs, kScsBytes}})
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(&on_register_access), this, first, first + bytes - 1),
          "the register windows' hook");
  check(uc_context_alloc(uc_, &power_on_), "a context");
  check(uc_context_save(uc_, power_on_), "saving the power-on context");
}

ArmCore::~ArmCore() {
  uc_context_free(power_on_);
  uc_close(uc_);
}

void ArmCore::add_code_hook(uint32_t address, uint32_t end, void* callback) {
  if (debug_ == nullptr) {
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, callback, this, address, end), "a code hook");
    return;
  }
  dispatched_.push_back({address, end, reinterpret_cast<CodeCallback>(callback)});
  for (uint64_t at = address; at <= end && at < kFlashBytes; at += 2) hooked_[at / 2] = true;
}

// Unicorn's own order and bounds: each hook whose range holds the address,
// as added, none after one that stopped the run.
void ArmCore::dispatch(uc_engine* uc, uint64_t address, uint32_t size) {
  if (address < kFlashBytes && !hooked_[address / 2]) return;
  for (const CodeHook& hook : dispatched_) {
    if (stopping_) return;
    if (address >= hook.begin && address <= hook.end) hook.callback(uc, address, size, this);
  }
}

void ArmCore::reset() {
  for (size_t i = 0; i < kSramBytes; i += 4) std::memcpy(&sram_[i], &kPaint, 4);
  check(uc_context_restore(uc_, power_on_), "restoring the power-on context");
  depth_ = 0;
  returned_ = false;
  stopping_ = false;
  block_ = nullptr;
  pending_ = 0;
  resume_at_.reset();
  fault_pc_.reset();
  unmasking_ = false;
  control_accessed_ = false;
  lazy_fp_.reset();
  resume_ = 0;
}

uint32_t ArmCore::reg(int id) const {
  uint32_t value = 0;
  uc_reg_read(uc_, id, &value);
  return value;
}

void ArmCore::set_reg(int id, uint32_t value) { uc_reg_write(uc_, id, &value); }

uint32_t ArmCore::flash_word(uint32_t address) const {
  uint32_t word;
  std::memcpy(&word, &code_.flash[address], 4);
  return word;
}

uint16_t ArmCore::code_halfword(uint32_t address) const {
  const uint8_t* at = nullptr;
  if (address <= kFlashBytes - 2) at = &code_.flash[address];
  if (address >= kSramBase && address - kSramBase <= kSramBytes - 2)
    at = &sram_[address - kSramBase];
  return at == nullptr ? 0 : static_cast<uint16_t>(at[0] | at[1] << 8);
}

void ArmCore::write_reg(int id, uint32_t value) {
  set_reg(id, id == UC_ARM_REG_PC ? value | 1 : value);
}

namespace {

// Where the register windows end, the window that holds `address`: the
// peripherals, their bit-band alias and the system control space; 0 outside
// them.
uint64_t register_window_end(uint32_t address) {
  for (const auto& [first, bytes] : {std::pair{kPeripherals, kPeripheralBytes},
                                     {kPeripheralAlias, kPeripheralAliasBytes},
                                     {kScs, kScsBytes}}) {
    if (address >= first && address - first < bytes) return uint64_t{first} + bytes;
  }
  return 0;
}

bool in_peripheral_alias(uint32_t address) {
  return address >= kPeripheralAlias && address - kPeripheralAlias < kPeripheralAliasBytes;
}

// The word of the register at `address` (word aligned) as a read would give
// it, without the read's side effects; a word of the bit-band alias is its
// bit, 0 or 1.
std::optional<uint32_t> peek_word(const sim::Board& board, uint32_t address) {
  if (!in_peripheral_alias(address)) return board.peek_register(address);
  const AliasBit target = alias_bit(address - kPeripheralAlias);
  const std::optional<uint32_t> word = board.peek_register(target.word);
  if (!word) return std::nullopt;
  return (*word >> target.bit) & 1;
}

// The bytes of `region` (based at `base`) from `address`, at most `size`;
// empty when the address is outside it.
template <typename Bytes>
auto region_span(Bytes& region, uint32_t base, uint32_t address, size_t size) {
  using Byte = std::remove_reference_t<decltype(region[0])>;
  if (address < base || address - base >= region.size()) return std::span<Byte>();
  const size_t offset = address - base;
  return std::span<Byte>(&region[offset], std::min(size, region.size() - offset));
}

}  // namespace

size_t ArmCore::read_memory(uint32_t address, uint8_t* to, size_t size) const {
  for (const std::span<const uint8_t> from :
       {region_span(code_.flash, tm4c123::kFlashBase, address, size),
        region_span(rom_, kRomBase, address, size), region_span(sram_, kSramBase, address, size)}) {
    if (!from.empty()) {
      std::memcpy(to, from.data(), from.size());
      return from.size();
    }
  }
  const sim::Board* board = sim::Board::current_or_null();
  const uint64_t end = register_window_end(address);
  if (board == nullptr || end == 0) return 0;
  size_t n = 0;
  while (n < size && address + n < end) {
    const auto at = static_cast<uint32_t>(address + n);
    const std::optional<uint32_t> word = peek_word(*board, at & ~3u);
    if (!word) break;
    for (uint32_t byte = at & 3; byte < 4 && n < size; ++byte)
      to[n++] = static_cast<uint8_t>(*word >> (8 * byte));
  }
  return n;
}

bool ArmCore::write_memory(uint32_t address, const uint8_t* from, size_t size) {
  if (const std::span<uint8_t> to = region_span(sram_, kSramBase, address, size); !to.empty()) {
    if (to.size() != size) return false;
    std::memcpy(to.data(), from, size);
    return true;
  }
  sim::Board* board = sim::Board::current_or_null();
  if (board == nullptr || register_window_end(address) == 0 ||
      (size != 1 && size != 2 && size != 4))
    return false;
  uint32_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= uint32_t{from[i]} << (8 * i);
  if (!in_peripheral_alias(address))
    return board->poke_register(address, value, static_cast<unsigned>(size));
  // A store to the alias writes bit 0 of its value to the bit, in a read and
  // a write of the register's word (ARMv7-M architecture manual,
  // bit-banding); the debugger's read takes nothing.
  if (!sim::Board::aligned(address, static_cast<unsigned>(size))) return false;
  const AliasBit target = alias_bit(address - kPeripheralAlias);
  const std::optional<uint32_t> word = board->peek_register(target.word);
  if (!word) return false;
  const uint32_t bit = 1u << target.bit;
  return board->poke_register(target.word, (value & 1) != 0 ? *word | bit : *word & ~bit, 4);
}

void ArmCore::hand_back() {
  guarded([] { board().hand_back(); });
}

sim::Cycles ArmCore::cycles_ahead() const {
  if (timing_ == Timing::Instant) return 0;
  sim::Cycles cycles = pending_;
  const uint32_t pc = program_counter();
  if (block_ != nullptr && pc > block_->address && pc < block_->address + block_->size) {
    std::vector<uint8_t> bytes(pc - block_->address);
    if (uc_mem_read(uc_, block_->address, bytes.data(), bytes.size()) == UC_ERR_OK)
      cycles +=
          decoder_.block(bytes.data(), static_cast<uint32_t>(bytes.size()), block_->address).cycles;
  }
  return cycles;
}

uint32_t ArmCore::program_counter() const { return reg(UC_ARM_REG_PC); }

template <typename F>
void ArmCore::guarded(F&& operation) {
  if (stopping_) {
    uc_emu_stop(uc_);
    return;
  }
  try {
    if (timing_ == Timing::Chip) settle();
    operation();
  } catch (const sim::FirmwareStopped&) {
    stopping_ = true;
    uc_emu_stop(uc_);
  }
}

// --- Instruction timing -------------------------------------------------------------

// Blocks are decoded once, by where they start and how long they are; code
// that an image would write into SRAM keeps its first timing.
const BlockTiming& ArmCore::timing_of(uint32_t address, uint32_t size) {
  const uint64_t key = uint64_t{address} << 32 | size;
  auto found = blocks_.find(key);
  if (found == blocks_.end()) {
    std::vector<uint8_t> bytes(size);
    check(uc_mem_read(uc_, address, bytes.data(), size), "reading a block");
    found = blocks_.emplace(key, decoder_.block(bytes.data(), size, address)).first;
  }
  return found->second;
}

// The running block has ended and the one at `next` starts: the rest of its
// cycles, and the refill of a branch that was taken.
void ArmCore::charge_block_end(uint32_t next, bool next_wide) {
  if (block_ == nullptr) return;
  sim::Cycles cycles = block_->cycles;
  if (block_->exit != Exit::FallThrough &&
      (!block_->conditional || next != block_->address + block_->size))
    cycles += InstructionTiming::refill(block_->exit, next, next_wide);
  pending_ += cycles;
  block_ = nullptr;
}

// Unicorn 2.0.1 keeps the PC in its register only at block boundaries and
// hooks, not at a register access inside a block, so the blocks before the
// running one are what is charged when an operation is made.
void ArmCore::settle() {
  const sim::Cycles cycles = pending_;
  pending_ = 0;
  if (cycles > 0) board().run_cycles(cycles);
}

void ArmCore::on_debug(uc_engine* uc, uint64_t address, uint32_t size, void* core) {
  ArmCore& c = self(core);
  if (!c.stopping_) c.debug_->before_instruction(static_cast<uint32_t>(address));
  c.dispatch(uc, address, size);
}

void ArmCore::on_debug_access(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                              void* core) {
  ArmCore& c = self(core);
  if (!c.stopping_)
    c.debug_->data_access(static_cast<uint32_t>(address), static_cast<uint32_t>(size),
                          type == UC_MEM_WRITE);
}

void ArmCore::on_block(uc_engine*, uint64_t address, uint32_t size, void* core) {
  ArmCore& c = self(core);
  const auto at = static_cast<uint32_t>(address);
  if (c.stopping_ || at == rom_halt_address()) return;
  c.block_start_ = at;
  c.block_end_ = at + size;
  if (c.timing_ == Timing::Chip && size > 0) {
    const BlockTiming& next = c.timing_of(at, size);
    c.charge_block_end(at, next.first_wide);
    // main's idle loop takes the board's time waiting, not cycles of its own.
    c.block_ = at == c.code_.idle ? nullptr : &next;
    // Board time catches up once it reaches the next event or the run's end:
    // an interrupt that comes due is taken here, at this block's start.
    sim::Board& b = board();
    if (b.now() + c.pending_ >= b.horizon()) {
      c.resume_at_ = at;
      c.guarded([] {});
      c.resume_at_.reset();
    }
  }
  if ((++c.blocks_run_ & 0xFFFF) == 0 && c.quit_ != nullptr && c.quit_() != 0) {
    c.guarded([&] {
      if (c.timing_ == Timing::Chip) c.settle();
      board().hand_back();
    });
  }
}

// A divide ends early by its operands: what it takes beyond what its block
// counts.
void ArmCore::on_divide(uc_engine*, uint64_t address, uint32_t, void* core) {
  ArmCore& c = self(core);
  const auto found = c.divides_.find(static_cast<uint32_t>(address));
  if (found == c.divides_.end()) return;
  const Divide& d = found->second;
  c.pending_ += InstructionTiming::divide_cycles(c.reg(d.dividend), c.reg(d.divisor), d.is_signed) -
                InstructionTiming::kDivideBase;
}

// --- Reset and the thread's run ---------------------------------------------------

// The processor takes its stack pointer and entry point from the vector
// table's first two words (ARMv7-M, reset behaviour).
void ArmCore::run() {
  set_reg(UC_ARM_REG_MSP, flash_word(0) & ~3u);
  block_ = nullptr;
  const uint32_t entry = flash_word(4);
  if ((entry & 1) != 0) execute(entry);
  if (stopping_) throw sim::FirmwareStopped{};
  // A reset vector without the Thumb bit faults on its first instruction; a
  // run that Unicorn ended by itself met something it cannot carry on from.
  if ((entry & 1) == 0)
    fault("invalid state (INVSTATE): reset vector " + hex(entry) + " without the Thumb bit");
  fault("the emulator ended the run by itself");
}

// Runs from `address` until the run reaches the ROM's stopping loop or ends
// by itself. At a WFI the processor sleeps on the board, and the run goes
// on after it.
void ArmCore::execute(uint32_t address) {
  for (;;) {
    const uc_err err = uc_emu_start(uc_, address, rom_halt_address(), 0, 0);
    // A run that ends on an error took no fault in a callback: Unicorn ends
    // it so at an undefined instruction, and at one run with EPSR.T clear (a
    // branch to an address without the Thumb bit), with the PC at it.
    if (err != UC_ERR_OK && !stopping_) {
      if (err != UC_ERR_INSN_INVALID)
        fault(std::string("the emulator ended the run: ") + uc_strerror(err));
      if ((reg(UC_ARM_REG_XPSR) & tm4c123::xpsr::kThumb) == 0)
        fault("invalid state (INVSTATE): execution without the Thumb bit");
      fault("undefined instruction (UNDEFINSTR)");
    }
    if (err != UC_ERR_OK || stopping_ || !stopped_at_wfi()) return;
    const uint32_t after = program_counter();
    guarded([&] {
      sim::Board& b = board();
      b.begin_op(site(after));
      b.wait_for_interrupt();
      b.end_op();
    });
    if (stopping_) return;
    address = (program_counter() == rom_halt_address() ? resume_ : program_counter()) | 1;
  }
}

// Unicorn ends a run at a WFI with the PC after it, as it ends one at its end
// address; any other run that ends without an error was stopped.
bool ArmCore::stopped_at_wfi() const {
  const uint32_t pc = program_counter();
  if (pc == rom_halt_address() || pc < 4) return false;
  const uint16_t first = code_halfword(pc - 4), last = code_halfword(pc - 2);
  return last == kWfi || (first == kWfiWide[0] && last == kWfiWide[1]);
}

// --- Exceptions --------------------------------------------------------------------

std::string ArmCore::parking_handler(uint32_t number) const {
  const uint32_t entry = flash_word(4 * number) & ~1u;
  for (const auto& [address, name] : code_.parking) {
    if (entry == address) return name;
  }
  return {};
}

uint32_t ArmCore::return_address() const {
  // A fault returns to the instruction that took it. An interrupt taken at a
  // block's start returns there; after a handler entered from the same
  // place, the PC is still where that handler's run ended.
  if (fault_pc_) return *fault_pc_;
  const uint32_t pc = reg(UC_ARM_REG_PC);
  return resume_at_ ? *resume_at_ : pc == rom_halt_address() ? resume_ : pc;
}

// Each load and store from the PC to the block's end, its address worked out
// from the registers as they are now, before the faulting one has run; the
// first that reaches `address` is taken for it, the PC when none does. A
// single access reaches 8 bytes (LDRD), from its address's word, where
// Unicorn may split an unaligned one; a register list its bytes either way
// of its base.
uint32_t ArmCore::faulting_access(uint32_t address) const {
  const uint32_t pc = reg(UC_ARM_REG_PC);
  const uint32_t end = pc >= block_start_ && pc < block_end_ ? block_end_ : pc + 4;
  std::vector<uint8_t> bytes(end - pc);
  if (uc_mem_read(uc_, pc, bytes.data(), bytes.size()) != UC_ERR_OK) return pc;
  for (const Access& a : decoder_.accesses(bytes.data(), end - pc, pc)) {
    const uint32_t base = a.base == UC_ARM_REG_PC ? (a.address + 4) & ~3u
                          : a.base != 0           ? reg(a.base)
                                                  : 0;
    if (a.list_bytes != 0) {
      if (address + a.list_bytes >= base && address <= base + a.list_bytes) return a.address;
      continue;
    }
    const uint32_t index = a.index != 0 ? reg(a.index) << a.shift : 0;
    const uint32_t at =
        (a.subtract ? base - index : base + index) + static_cast<uint32_t>(a.offset);
    if (address >= (at & ~3u) && address - (at & ~3u) < 12) return a.address;
  }
  return pc;
}

std::array<uint32_t, tm4c123::kExceptionFrameWords> ArmCore::frame_words() const {
  std::array<uint32_t, tm4c123::kExceptionFrameWords> words{};
  for (int i = 0; i < 6; ++i) words[i] = reg(kFrameRegs[i]);
  words[tm4c123::kFrameReturnAddressWord] = return_address();
  const uint32_t sp = reg(UC_ARM_REG_SP);
  words[tm4c123::kFrameXpsrWord] = reg(UC_ARM_REG_XPSR) | ((sp & 4) != 0 ? kXpsrStackAligned : 0);
  return words;
}

std::string ArmCore::decoded(const std::string& kind) const {
  const auto words = frame_words();
  const uint32_t pc = words[tm4c123::kFrameReturnAddressWord];
  std::string text = kind + " at pc " + hex(pc);
  const std::string place = code_.place ? code_.place(pc) : std::string();
  if (!place.empty()) text += " in " + place;
  text += "; frame";
  static constexpr const char* kNames[] = {"r0", "r1", "r2", "r3", "r12", "lr", "pc", "xpsr"};
  for (size_t i = 0; i < words.size(); ++i)
    text += std::string(" ") + kNames[i] + "=" + hex(words[i]);
  return text;
}

void ArmCore::fault(const std::string& kind) { take_fault(decoded(kind)); }

void ArmCore::take_fault(const std::string& cause) {
  if (debug_ != nullptr && !stopping_) {
    // Usage faults (ARMv7-M architecture manual, UFSR) as an illegal
    // instruction; bus and memory management faults as a bad access.
    const bool usage = cause.find("UNDEFINSTR") != std::string::npos ||
                       cause.find("INVSTATE") != std::string::npos ||
                       cause.find("INVPC") != std::string::npos ||
                       cause.find("NOCP") != std::string::npos;
    // Unicorn's PC may still be its block's start: the frame's return
    // address is the faulting instruction's. It is not written, since the
    // core goes on into the hard fault from here.
    faulting_pc_ = frame_words()[tm4c123::kFrameReturnAddressWord];
    debug_->faulted(cause, usage ? SIGILL : SIGSEGV);
    faulting_pc_.reset();
    // The debugger ended the run there (a kill, a replay): it unwinds.
    if (stopping_) throw sim::FirmwareStopped{};
  }
  board().fault(cause);
}

void ArmCore::run_handler(uint32_t number) {
  const uint32_t vector = flash_word(4 * number);
  if ((vector & 1) == 0 || number == 0)
    fault("invalid state (INVSTATE): exception " + std::to_string(number) + "'s vector " +
          hex(vector) + " without the Thumb bit");
  const uint32_t control = reg(UC_ARM_REG_CONTROL);
  if ((control & kControlSpsel) != 0)
    sim::unsupported("thread on the process stack, CONTROL", control);
  const bool fp = (control & kControlFpca) != 0;
  // An exception taken in a handler (a fault there) returns to handler mode.
  const bool nested = tm4c123::xpsr::kException.get(reg(UC_ARM_REG_XPSR)) != 0;
  const uint32_t returns_to = nested ? kReturnToHandler : kReturnToThread;
  const uint32_t sp = reg(UC_ARM_REG_SP);
  const uint32_t size = fp ? kFpFrame : kBasicFrame;
  // CCR.STKALIGN is set: the frame starts on an 8-byte boundary.
  const uint32_t frame = (sp - size) & ~7u;
  if (sp < code_.stack_bottom + size || frame < code_.stack_bottom)
    push_overflow("exception " + std::to_string(number) + "'s frame", sp,
                  (int64_t{sp} - size) & ~int64_t{7});
  if (frame < kSramBase || frame + size > kSramBase + kSramBytes)
    fault("stacking exception " + std::to_string(number) + "'s frame at " + hex(frame) +
          ", outside SRAM (STKERR)");

  uint32_t words[tm4c123::kExceptionFrameFpWords];
  const auto basic = frame_words();
  fault_pc_.reset();
  std::copy(basic.begin(), basic.end(), words);
  const uint32_t return_address = basic[tm4c123::kFrameReturnAddressWord];
  std::memcpy(&sram_[frame - kSramBase], words, kBasicFrame);
  // FPCCR.LSPEN is set from reset on (datasheet, FPCCR), and the firmware
  // keeps it so: the 26-word frame's S0-S15 and FPSCR are reserved, and
  // stacked by the handler's first floating-point instruction
  // (preserve_fp_state()). The frame's last word is reserved: nothing
  // writes it (ARMv7-M, exception entry and lazy FP state preservation).
  if (fp) lazy_fp_ = frame + kFpSlots;

  set_reg(UC_ARM_REG_SP, frame);
  set_reg(UC_ARM_REG_LR, fp ? returns_to & ~kExcReturnNoFp : returns_to);
  write_control(control & ~kControlFpca);
  set_reg(UC_ARM_REG_IPSR, number);

  const BlockTiming* interrupted = block_;
  const std::optional<uint32_t> resume_at = resume_at_;
  const uint32_t block_start = block_start_, block_end = block_end_;
  block_ = nullptr;
  resume_at_.reset();
  ++depth_;
  returned_ = false;
  execute(vector);
  --depth_;
  if (stopping_) throw sim::FirmwareStopped{};
  if (!returned_)
    fault("exception " + std::to_string(number) + "'s handler ended without returning");
  returned_ = false;
  if (timing_ == Timing::Chip) {
    // The handler's last block, up to its exception return, whose own
    // cycles are the exit's.
    if (block_ != nullptr) pending_ += block_->cycles;
    block_ = nullptr;
    settle();
  }
  block_ = interrupted;
  resume_at_ = resume_at;
  block_start_ = block_start;
  block_end_ = block_end;

  // Exception return on the main stack (the only one here), to where the
  // exception was taken from.
  const uint32_t exc_return = exc_return_;
  if ((exc_return | kExcReturnNoFp) != returns_to)
    fault("bad EXC_RETURN " + hex(exc_return) + " (INVPC)");
  const bool fp_frame = (exc_return & kExcReturnNoFp) == 0;
  const uint32_t at = reg(UC_ARM_REG_SP);
  // Floating-point state that no handler's instruction stacked is still in
  // the registers, and stays; state that was stacked is unstacked, which
  // needs access to the FPU (ARMv7-M, exception return).
  const bool fp_unstacked = fp_frame && lazy_fp_ != at + kFpSlots;
  if (fp_frame && !fp_unstacked) lazy_fp_.reset();
  if (fp_unstacked && !fp_enabled())
    fault("unstacking floating-point state without access in CPACR (NOCP)");
  const uint32_t unstack = fp_frame ? kFpFrame : kBasicFrame;
  if (at < kSramBase || at + unstack > kSramBase + kSramBytes)
    fault("unstacking a frame at " + hex(at) + ", outside SRAM (UNSTKERR)");
  std::memcpy(words, &sram_[at - kSramBase], unstack);
  for (int i = 0; i < 6; ++i) set_reg(kFrameRegs[i], words[i]);
  set_reg(UC_ARM_REG_XPSR_NZCVQG, words[tm4c123::kFrameXpsrWord]);
  if (fp_unstacked) {
    for (int i = 0; i < 16; ++i) set_reg(UC_ARM_REG_S0 + i, words[8 + i]);
    set_reg(UC_ARM_REG_FPSCR, words[kFpscrSlot / 4]);
  }
  const uint32_t after = reg(UC_ARM_REG_CONTROL);
  write_control(fp_frame ? after | kControlFpca : after & ~kControlFpca);
  // The return from any exception but NMI clears FAULTMASK (ARMv7-M, exception return).
  if (number != tm4c123::kNmi) set_reg(UC_ARM_REG_FAULTMASK, 0);
  set_reg(UC_ARM_REG_SP,
          at + unstack + ((words[tm4c123::kFrameXpsrWord] & kXpsrStackAligned) != 0 ? 4 : 0));
  // The code goes on where it was taken from. The PC is written only when
  // the handler changed its frame's: a callback that took the exception is
  // still in the instruction it interrupted. Where no run of that code is
  // under way (a WFI ended it, or Unicorn raised the exception), it goes on
  // from resume_.
  resume_ = words[tm4c123::kFrameReturnAddressWord];
  if (resume_ != return_address) set_reg(UC_ARM_REG_PC, resume_ | 1);  // Thumb
}

// A floating-point instruction without access to the FPU in CPACR takes a
// UsageFault (NOCP), which escalates to the hard fault (ARMv7-M,
// floating-point access). Unicorn runs it regardless, so the core looks at
// each one before it runs; Unicorn calls no hook for an instruction its IT
// block skips.
void ArmCore::check_fp_access() {
  if (!fp_enabled()) guarded([&] { fault("floating point without access in CPACR (NOCP)"); });
  if (lazy_fp_) preserve_fp_state();
}

// The floating-point state that an exception's entry left in the registers,
// into the frame it reserved, before the instruction that needs it runs.
void ArmCore::preserve_fp_state() {
  uint32_t words[17];
  for (int i = 0; i < 16; ++i) words[i] = reg(UC_ARM_REG_S0 + i);
  words[16] = reg(UC_ARM_REG_FPSCR);
  std::memcpy(&sram_[*lazy_fp_ - kSramBase], words, sizeof words);
  lazy_fp_.reset();
}

void ArmCore::write_control(uint32_t control) {
  set_reg(UC_ARM_REG_CONTROL,
          (control & ~kControlSfpa) | ((control & kControlFpca) != 0 ? kControlSfpa : 0));
}

bool ArmCore::fp_enabled() const {
  const uint32_t access = tm4c123::scs::kCpacrCp10.get(board().read_register(tm4c123::scs::kCpacr));
  const bool privileged = tm4c123::xpsr::kException.get(reg(UC_ARM_REG_XPSR)) != 0 ||
                          (reg(UC_ARM_REG_CONTROL) & kControlNpriv) == 0;
  return access == 3 || (access == 1 && privileged);
}

std::optional<sim::PriorityMasks> ArmCore::masks() const {
  int ids[3] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK, UC_ARM_REG_BASEPRI};
  uint32_t values[3] = {};
  void* to[3] = {&values[0], &values[1], &values[2]};
  uc_reg_read_batch(uc_, ids, to, 3);
  return sim::PriorityMasks{
      .primask = (values[0] & 1) != 0, .faultmask = (values[1] & 1) != 0, .basepri = values[2]};
}

void ArmCore::clear_primask() { set_reg(UC_ARM_REG_PRIMASK, 0); }

// Flash holds the image's code and cannot change, so the floating-point
// instructions and those that may lower the masks are found in it once and
// hooked: the floating-point ones (a run of them under one hook) before they
// run, the others at the halfword after them, where a pending interrupt the
// masks held off is taken. Code run from SRAM is looked at as it runs. A
// halfword inside another instruction or in data matches at times; its hook
// never runs, or runs where its check holds anyway.
void ArmCore::hook_instructions() {
  std::vector<std::pair<uint32_t, uint32_t>> fp;  // runs of them, first and last
  for (uint32_t at = 0; at + 4 <= kFlashBytes; at += 2) {
    const uint16_t first = code_halfword(at), second = code_halfword(at + 2);
    if (fp_instruction(first, second)) {
      if (!fp.empty() && at <= fp.back().second + 4) {
        fp.back().second = at;
      } else {
        fp.emplace_back(at, at);
      }
    }
    if (const uint32_t size = unmasking_size(first, second); size != 0)
      add_code_hook(at + size, at + size, reinterpret_cast<void*>(&on_unmasked));
    if (control_read(first, second))
      add_code_hook(at, at, reinterpret_cast<void*>(&on_control_read));
    if (control_read(first, second) || control_written(first, second))
      add_code_hook(at + 4, at + 4, reinterpret_cast<void*>(&on_control_accessed));
  }
  for (const auto& [first, last] : fp)
    add_code_hook(first, last, reinterpret_cast<void*>(&on_fp_code));
  add_code_hook(kSramBase, kSramBase + kSramBytes - 1, reinterpret_cast<void*>(&on_sram_code));
}

// --- Callbacks -----------------------------------------------------------------------

// A ROM routine's call: its frame is taken below the caller's SP while the
// board operation runs, so that an interrupt taken in the routine stacks
// beneath it, as on the chip; the routine returns with the caller's SP.
void ArmCore::on_stub(uc_engine*, uint64_t address, uint32_t, void* core) {
  ArmCore& c = self(core);
  c.guarded([&] {
    // One read of r0 to r3, lr and sp.
    int ids[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,
                  UC_ARM_REG_R3, UC_ARM_REG_LR, UC_ARM_REG_SP};
    uint32_t values[6];
    void* to[6] = {&values[0], &values[1], &values[2], &values[3], &values[4], &values[5]};
    uc_reg_read_batch(c.uc_, ids, to, 6);
    const uint32_t r[4] = {values[0], values[1], values[2], values[3]};
    const uint32_t stub = static_cast<uint32_t>(address);
    c.take_rom_frame(stub, values[5]);
    sim::Board& b = board();
    b.begin_op(site(values[4]));
    // r0's result and the caller's sp in one write.
    uint32_t back[2] = {call_rom_operation(b, stub, r), values[5]};
    int back_ids[2] = {UC_ARM_REG_R0, UC_ARM_REG_SP};
    void* from[2] = {&back[0], &back[1]};
    uc_reg_write_batch(c.uc_, back_ids, from, 2);
    b.end_op();
  });
}

// SysCtlDelay's loop spends three cycles a count: the board counts them, and
// the loop runs once. With the chip's timing that last pass, 2 cycles and
// the return's, runs as instructions, so the board counts one pass less (a
// count of 0 wraps: 2^32 passes).
void ArmCore::on_delay(uc_engine*, uint64_t, uint32_t, void* core) {
  ArmCore& c = self(core);
  c.guarded([&] {
    sim::Board& b = board();
    b.begin_op(site(c.reg(UC_ARM_REG_LR)));
    const uint32_t count = c.reg(UC_ARM_REG_R0);
    b.sysctl_delay(c.timing_ == Timing::Chip ? count - 1 : count);
    c.set_reg(UC_ARM_REG_R0, 1);
    b.end_op();
  });
}

void ArmCore::on_idle(uc_engine*, uint64_t address, uint32_t, void* core) {
  ArmCore& c = self(core);
  c.guarded([&] {
    sim::Board& b = board();
    b.begin_op(site(static_cast<uint32_t>(address)));
    b.idle();
    b.end_op();
  });
}

void ArmCore::on_exit(uc_engine*, uint64_t, uint32_t, void* core) {
  self(core).guarded([] { board().park("exit"); });
}

void ArmCore::on_parking(uc_engine*, uint64_t address, uint32_t, void* core) {
  ArmCore& c = self(core);
  c.guarded([&] {
    for (const auto& [at, name] : c.code_.parking) {
      if (at == address) board().park(name);
    }
  });
}

void ArmCore::on_fp_code(uc_engine*, uint64_t address, uint32_t size, void* core) {
  ArmCore& c = self(core);
  const auto at = static_cast<uint32_t>(address);
  if (size == 4 && fp_instruction(c.code_halfword(at), c.code_halfword(at + 2)))
    c.check_fp_access();
}

void ArmCore::on_unmasked(uc_engine*, uint64_t, uint32_t, void* core) {
  self(core).guarded([] { board().unmasked(); });
}

// Before an MRS of CONTROL: SFPA clear, for it to read as the Cortex-M4's;
// after it, or after an MSR, SFPA back to FPCA (a hook that runs where no
// such instruction ran finds them equal already).
void ArmCore::on_control_read(uc_engine*, uint64_t, uint32_t, void* core) {
  ArmCore& c = self(core);
  c.set_reg(UC_ARM_REG_CONTROL, c.reg(UC_ARM_REG_CONTROL) & ~kControlSfpa);
}

void ArmCore::on_control_accessed(uc_engine*, uint64_t, uint32_t, void* core) {
  ArmCore& c = self(core);
  c.write_control(c.reg(UC_ARM_REG_CONTROL));
}

// Each instruction run from SRAM: after one that may have lowered the masks,
// a pending interrupt is taken; a floating-point one is checked.
void ArmCore::on_sram_code(uc_engine*, uint64_t address, uint32_t size, void* core) {
  ArmCore& c = self(core);
  if (c.unmasking_) {
    c.unmasking_ = false;
    c.guarded([] { board().unmasked(); });
  }
  if (c.control_accessed_) {
    c.control_accessed_ = false;
    c.write_control(c.reg(UC_ARM_REG_CONTROL));
  }
  const auto at = static_cast<uint32_t>(address);
  const uint16_t first = c.code_halfword(at), second = c.code_halfword(at + 2);
  if (size == 4 && fp_instruction(first, second)) c.check_fp_access();
  c.unmasking_ = unmasking_size(first, second) == size;
  if (size == 4 && control_read(first, second)) on_control_read(nullptr, address, size, core);
  c.control_accessed_ =
      size == 4 && (control_read(first, second) || control_written(first, second));
}

void ArmCore::on_exception(uc_engine*, uint32_t number, void* core) {
  ArmCore& c = self(core);
  if (number == kExcpExceptionExit && c.depth_ > 0 && !c.stopping_) {
    // The handler's run ends at the ROM's stopping loop, its `until`: a stop
    // asked here would stay asked in the run it returns to, where Unicorn
    // would then skip every callback.
    c.exc_return_ = c.reg(UC_ARM_REG_PC) | 1;
    c.returned_ = true;
    c.set_reg(UC_ARM_REG_PC, rom_halt_address() | 1);
    return;
  }
  c.guarded([&] {
    if (number == kExcpSwi) {
      board().exception(tm4c123::kSvCall,
                        c.decoded("supervisor call escalated: it cannot preempt"));
      // Unicorn goes on from the PC, which the handler's run left at its end.
      c.set_reg(UC_ARM_REG_PC, c.resume_ | 1);
      return;
    }
    c.fault(emulator_fault(number));
  });
}

bool ArmCore::on_invalid(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* core) {
  ArmCore& c = self(core);
  c.guarded([&] { c.access_fault(type, static_cast<uint32_t>(address)); });
  return false;
}

// --- Registers -------------------------------------------------------------------------

void ArmCore::on_register_access(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                                 void* core) {
  ArmCore& c = self(core);
  c.guarded([&] {
    const auto at = static_cast<uint32_t>(address);
    const auto bytes = static_cast<unsigned>(size);
    if (!sim::Board::aligned(at, bytes)) {
      c.fault_pc_ = c.faulting_access(at);
      c.fault("unaligned " + std::string(type == UC_MEM_WRITE ? "write" : "read") + " of " +
              std::to_string(bytes) + " bytes at " + hex(at) + " (UNALIGNED)");
    }
  });
}

// A register access is a board operation, of the size the load or store made.
uint32_t ArmCore::read_access(uint32_t address, unsigned size) {
  uint32_t value = 0;
  guarded([&] {
    sim::Board& b = board();
    b.begin_op(site(program_counter()));
    value = b.read_register(address, size);
    b.end_op();
  });
  return value;
}

void ArmCore::write_access(uint32_t address, unsigned size, uint32_t value) {
  guarded([&] {
    sim::Board& b = board();
    b.begin_op(site(program_counter()));
    b.write_register(address, value, size);
    b.end_op();
  });
}

template <uint32_t Base>
uint64_t ArmCore::on_register_read(uc_engine*, uint64_t offset, unsigned size, void* core) {
  return self(core).read_access(Base + static_cast<uint32_t>(offset), size);
}

template <uint32_t Base>
void ArmCore::on_register_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                                void* core) {
  self(core).write_access(Base + static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
}

uint64_t ArmCore::on_sram_alias_read(uc_engine*, uint64_t offset, unsigned, void* core) {
  const uint32_t bit = (static_cast<uint32_t>(offset) / 4) % 8;
  return (self(core).sram_[offset / kAliasScale] >> bit) & 1;
}

void ArmCore::on_sram_alias_write(uc_engine*, uint64_t offset, unsigned, uint64_t value,
                                  void* core) {
  const uint32_t bit = (static_cast<uint32_t>(offset) / 4) % 8;
  uint8_t& byte = self(core).sram_[offset / kAliasScale];
  byte = static_cast<uint8_t>((value & 1) != 0 ? byte | (1u << bit) : byte & ~(1u << bit));
}

// A peripheral's bit through its alias: a read, or a read and a write back,
// of the register's word.
uint64_t ArmCore::on_register_alias_read(uc_engine*, uint64_t offset, unsigned, void* core) {
  const AliasBit target = alias_bit(static_cast<uint32_t>(offset));
  return (self(core).read_access(target.word, 4) >> target.bit) & 1;
}

void ArmCore::on_register_alias_write(uc_engine*, uint64_t offset, unsigned, uint64_t value,
                                      void* core) {
  ArmCore& c = self(core);
  const AliasBit target = alias_bit(static_cast<uint32_t>(offset));
  const uint32_t word = c.read_access(target.word, 4);
  const uint32_t bit = 1u << target.bit;
  c.write_access(target.word, 4, (value & 1) != 0 ? word | bit : word & ~bit);
}

}  // namespace armcore
