// Readers of the disassembly and the .su files, and the call graph over the
// disassembly. Instructions are taken as objdump spells them for ARMv7-M
// Thumb code.
#include "tests/images/image_analysis.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>

namespace image_analysis {

namespace {

// Turns objdump's text into functions, works out how each instruction moves the stack pointer and
// where it transfers control, and finds the call chain that needs the most stack. read_disassembly
// makes the Function records; CallGraph sorts them and links each into a node through stack_effect
// and flow_of; deepest then walks the nodes. What cannot be worked out is kept as a problem text
// and handed out with the chain, because the byte count leaves it out. read_stack_usage and
// qualified_name work apart from the graph, on the compiler's .su lines and on names.
std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Takes lower-case digits only, and at most eight of them, so the value cannot overflow 32 bits.
// Any other character gives no number, which leading_address relies on to tell an address from a
// register.
std::optional<uint32_t> hex_number(std::string_view text) {
  if (starts_with(text, "0x")) text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value << 4 | digit;
  }
  return value;
}

// An immediate as objdump prints it: "#68", "#-4", "#0x10".
std::optional<int64_t> immediate(std::string_view text) {
  if (!starts_with(text, "#")) return std::nullopt;
  text.remove_prefix(1);
  const bool negative = starts_with(text, "-");
  if (negative) text.remove_prefix(1);
  // 64 bits hold the negative of any 32-bit value. The sign is taken off before the 0x is looked
  // for, so "#-0x10" gives -16.
  int64_t value = 0;
  if (starts_with(text, "0x")) {
    const auto hex = hex_number(text);
    if (!hex) return std::nullopt;
    value = *hex;
  } else {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
  }
  return negative ? -value : value;
}

// --- Mnemonics ----------------------------------------------------------------------

constexpr std::array<std::string_view, 17> kConditions = {"eq", "ne", "cs", "hs", "cc", "lo",
                                                          "mi", "pl", "vs", "vc", "hi", "ls",
                                                          "ge", "lt", "gt", "le", "al"};

// A condition is cut off only when what remains is in this list. A mnemonic that flow_of or
// stack_effect compares by its full base has to be listed here, or its conditional form goes
// unrecognised.
constexpr std::array<std::string_view, 27> kBases = {
    "push",   "pop",    "vpush", "vpop", "stmdb", "stmfd", "ldm", "ldmia", "ldmfd",
    "vstmdb", "vldmia", "sub",   "subw", "add",   "addw",  "mov", "b",     "bl",
    "blx",    "bx",     "cbz",   "cbnz", "ldr",   "tbb",   "tbh", "udf",   "msr"};

struct Mnemonic {
  std::string base;
  bool conditional = false;
};

// "bne.n" is {"b", conditional}, "sub.w" {"sub"}; mnemonics the analysis does
// not name keep their spelling without the width.
Mnemonic split(std::string_view mnemonic) {
  if (mnemonic.ends_with(".w") || mnemonic.ends_with(".n")) mnemonic.remove_suffix(2);
  const auto known = [](std::string_view m) {
    return std::find(kBases.begin(), kBases.end(), m) != kBases.end();
  };
  if (known(mnemonic)) return {std::string(mnemonic), false};
  // "bls" becomes "b" with the condition "ls", while "teq" stays whole because "t" is no base.
  if (mnemonic.size() > 2) {
    const std::string_view condition = mnemonic.substr(mnemonic.size() - 2);
    const std::string_view base = mnemonic.substr(0, mnemonic.size() - 2);
    if (known(base) &&
        std::find(kConditions.begin(), kConditions.end(), condition) != kConditions.end()) {
      return {std::string(base), true};
    }
  }
  return {std::string(mnemonic), false};
}

std::string_view first_operand(std::string_view operands) {
  return trim(operands.substr(0, operands.find(',')));
}

// The registers of a "{r4, r5, lr}" or "{d8-d15}" list: count and whether
// they are double-precision registers.
struct RegisterList {
  uint32_t count = 0;
  bool doubles = false;
  bool has_pc = false;
};

// Without a pair of braces there is no list. "{r4-r7, lr}" counts 4 + 1 = 5 registers, and
// "{d8-d15}" counts 15 - 8 + 1 = 8 doubles.
std::optional<RegisterList> register_list(std::string_view operands) {
  const size_t open = operands.find('{');
  const size_t close = operands.find('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  RegisterList list;
  std::string_view items = operands.substr(open + 1, close - open - 1);
  const auto number = [](std::string_view reg) {
    const size_t digits = reg.find_first_of("0123456789");
    return digits == std::string_view::npos
               ? 0
               : static_cast<int>(
                     std::strtoul(std::string(reg.substr(digits)).c_str(), nullptr, 10));
  };
  while (!items.empty()) {
    const size_t comma = items.find(',');
    const std::string_view item = trim(items.substr(0, comma));
    items = comma == std::string_view::npos ? std::string_view{} : items.substr(comma + 1);
    if (item.empty()) continue;
    // The last item decides; a register list does not mix kinds.
    list.doubles = item.front() == 'd';
    list.has_pc = list.has_pc || item == "pc";
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      ++list.count;
    } else {
      list.count +=
          static_cast<uint32_t>(number(item.substr(dash + 1)) - number(item.substr(0, dash)) + 1);
    }
  }
  return list;
}

// "#N" of "sp, #N" or "sp, sp, #N".
std::optional<int64_t> stack_adjustment(std::string_view operands) {
  // The longer prefix has to be tried first: "sp, sp, #8" also starts with "sp, ", and the rest,
  // "sp, #8", would then fail as an immediate.
  for (std::string_view prefix : {"sp, sp, ", "sp, "}) {
    if (starts_with(operands, prefix)) return immediate(operands.substr(prefix.size()));
  }
  return std::nullopt;
}

// The offset of a "[sp, #N]!" pre-indexed or "[sp], #N" post-indexed address.
std::optional<int64_t> indexed_offset(std::string_view operands, bool& pre) {
  if (const size_t at = operands.find("[sp, #"); at != std::string_view::npos) {
    const size_t close = operands.find("]!", at);
    if (close == std::string_view::npos) return std::nullopt;  // no writeback
    pre = true;
    // Five characters on from the bracket stands the '#', so "[sp, #-8]!" yields "#-8".
    return immediate(operands.substr(at + 5, close - at - 5));
  }
  if (const size_t at = operands.find("[sp], "); at != std::string_view::npos) {
    pre = false;
    return immediate(trim(operands.substr(at + 6)));
  }
  return std::nullopt;
}

bool writes_back_stack_pointer(std::string_view operands) {
  return starts_with(operands, "sp!") || operands.find("[sp], ") != std::string_view::npos ||
         (operands.find("[sp") != std::string_view::npos && operands.ends_with("]!"));
}

// Instructions whose first operand is read, not written.
bool reads_first_operand(std::string_view base) {
  // Prefixes also cover the longer forms such as strb and strd. Without this test, "cmp sp, r3"
  // would pass for a write to the stack pointer.
  for (std::string_view prefix : {"cmp", "cmn", "tst", "teq", "str", "vstr", "stm", "vstm"}) {
    if (starts_with(base, prefix)) return true;
  }
  return false;
}

// Control transfer of one instruction.
struct Flow {
  // kNext runs on to the next instruction and kEnd leaves nothing to follow. conditional means
  // that control may also go on after the transfer.
  enum Kind { kNext, kBranch, kCall, kIndirect, kReturn, kEnd } kind = kNext;
  bool conditional = false;
  std::optional<uint32_t> target;
};

// Reads "270 <main>" as 0x270. A register such as r3 is no hex number and gives nothing, which is
// how flow_of tells a direct call from an indirect one.
std::optional<uint32_t> leading_address(std::string_view text) {
  const std::vector<std::string> words = words_of(text);
  return words.empty() ? std::nullopt : hex_number(words.front());
}

Flow flow_of(const Instruction& instruction) {
  const Mnemonic m = split(instruction.mnemonic);
  const std::string_view operands = instruction.operands;
  const std::string_view first = first_operand(operands);
  Flow flow;
  flow.conditional = m.conditional;
  if (m.base == "b") {
    flow.kind = Flow::kBranch;
    flow.target = leading_address(operands);
  } else if (m.base == "cbz" || m.base == "cbnz") {
    flow.kind = Flow::kBranch;
    flow.conditional = true;
    // The target of cbz and cbnz is the second operand, after the tested register.
    flow.target = leading_address(operands.substr(operands.find(',') + 1));
  } else if (m.base == "bl" || m.base == "blx") {
    flow.target = leading_address(operands);
    flow.kind = flow.target ? Flow::kCall : Flow::kIndirect;
    flow.conditional = true;  // the caller goes on after it
  } else if (m.base == "bx") {
    flow.kind = first == "lr" ? Flow::kReturn : Flow::kIndirect;
  } else if (m.base == "pop" || m.base == "ldm" || m.base == "ldmia" || m.base == "ldmfd") {
    const auto list = register_list(operands);
    // A pop that does not load pc keeps kNext, as it only restores registers.
    if (list && list->has_pc) flow.kind = Flow::kReturn;
  } else if (first == "pc" && (m.base == "ldr" || m.base == "mov" || m.base == "add")) {
    // "ldr pc, [sp], #4" pops a return address, so it is a return; a load of pc from elsewhere is
    // an indirect jump.
    const bool from_stack = m.base == "ldr" && operands.find("[sp], ") != std::string_view::npos;
    flow.kind = from_stack || operands == "pc, lr" ? Flow::kReturn : Flow::kIndirect;
  } else if (m.base == "tbb" || m.base == "tbh" || m.base == "udf") {
    flow.kind = Flow::kEnd;  // a table branch's targets lie within the function
  }
  return flow;
}

}  // namespace

// --- Commands -------------------------------------------------------------------------

std::optional<std::string> command_output(const std::string& command) {
  // NOLINTNEXTLINE(cert-env33-c): the cross tools, run by the paths CMake found
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return std::nullopt;
  std::string output;
  std::array<char, 65536> buffer;
  for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0;) {
    output.append(buffer.data(), n);
  }
  // release() hands the stream over, so that it is closed once and its status can be read. A
  // command that fails gives nothing, even if it has printed something.
  if (pclose(pipe.release()) != 0) return std::nullopt;
  return output;
}

// --- Disassembly ------------------------------------------------------------------------

std::vector<Function> read_disassembly(const std::string& text) {
  std::vector<Function> functions;
  std::istringstream in(text);
  uint32_t last_address = 0;
  for (std::string line; std::getline(in, line);) {
    // "00000270 <main>:"
    if (line.size() > 12 && line[8] == ' ' && line[9] == '<' && line.ends_with(">:")) {
      if (const auto start = hex_number(std::string_view(line).substr(0, 8))) {
        // A function ends where the next header starts, so its literal words and padding belong to
        // it. This needs the headers in ascending order of address.
        if (!functions.empty()) functions.back().end = *start;
        // The name starts after eight digits, a space and '<', and the closing ">:" goes too: 16
        // characters of "00000270 <main>:" leave 16 - 12 = 4.
        functions.push_back({line.substr(10, line.size() - 12), *start, *start, {}, {}});
      }
      continue;
    }
    // "     270:\tpush\t{r3, lr}"
    const size_t colon = line.find(":\t");
    if (functions.empty() || colon == std::string::npos) continue;
    const auto address = hex_number(trim(std::string_view(line).substr(0, colon)));
    if (!address) continue;
    // The mnemonic must be the first field after the colon, so the listing has to be made without
    // the raw instruction bytes.
    std::string_view rest = std::string_view(line).substr(colon + 2);
    const size_t tab = rest.find('\t');
    Instruction instruction{*address, std::string(trim(rest.substr(0, tab))), {}};
    if (tab != std::string_view::npos) {
      std::string_view operands = rest.substr(tab + 1);
      // Cuts off the remark that objdump adds after a tab and '@'.
      operands = operands.substr(0, operands.find("\t@"));
      instruction.operands = std::string(trim(operands));
    }
    last_address = *address;
    Function& function = functions.back();
    // Literal words are kept because link looks among them for the ROM table's address; other
    // directives are dropped.
    if (instruction.mnemonic == ".word") {
      if (const auto value = hex_number(instruction.operands)) function.words.push_back(*value);
    } else if (!starts_with(instruction.mnemonic, ".")) {
      function.code.push_back(std::move(instruction));
    }
  }
  // No header follows the last function. Four bytes cover a wide instruction or a word at its last
  // address.
  if (!functions.empty()) functions.back().end = last_address + 4;
  return functions;
}

// The forms with a known size are tried first, and a change of the stack pointer that none of them
// explains ends as kUnknown. "push {r4-r7, lr}" grows the stack by 4 * 5 = 20 bytes. A release
// carries no size, since link does not subtract it.
StackEffect stack_effect(const Instruction& instruction) {
  const Mnemonic m = split(instruction.mnemonic);
  const std::string_view operands = instruction.operands;
  const auto list = register_list(operands);
  // Multiple loads and stores through another register do not touch the stack.
  const bool on_stack = starts_with(operands, "sp!");
  if (m.base == "push" || ((m.base == "stmdb" || m.base == "stmfd") && on_stack)) {
    if (list) return {StackEffect::kGrow, 4 * list->count};
  }
  if (m.base == "vpush" || (m.base == "vstmdb" && on_stack)) {
    if (list) return {StackEffect::kGrow, (list->doubles ? 8 : 4) * list->count};
  }
  if (m.base == "pop" || m.base == "vpop" ||
      ((m.base == "ldm" || m.base == "ldmia" || m.base == "ldmfd" || m.base == "vldmia") &&
       on_stack)) {
    return {StackEffect::kRelease};
  }
  if (m.base == "sub" || m.base == "subw" || m.base == "add" || m.base == "addw") {
    if (const auto n = stack_adjustment(operands)) {
      // Subtracting a positive number and adding a negative one both grow the stack: "sub sp, #16"
      // and "add sp, #-16" each give 16.
      const bool grows = (m.base == "sub" || m.base == "subw") == (*n >= 0);
      return grows ? StackEffect{StackEffect::kGrow, static_cast<uint32_t>(*n < 0 ? -*n : *n)}
                   : StackEffect{StackEffect::kRelease};
    }
  }
  bool pre = false;
  if (const auto offset = indexed_offset(operands, pre)) {
    const bool store = starts_with(m.base, "str") || starts_with(m.base, "vstr");
    // "str lr, [sp, #-4]!" is a push of one register and grows the stack by 4. A store or load
    // with writeback that fits neither line falls through to kUnknown.
    if (store && pre && *offset < 0) return {StackEffect::kGrow, static_cast<uint32_t>(-*offset)};
    if (!store && *offset >= 0) return {StackEffect::kRelease};
  }
  const std::string_view first = first_operand(operands);
  // "mov sp, r7" and "sub sp, r3" end up here: how far they move the pointer depends on a
  // register.
  const bool sets_pointer =
      (first == "sp" && !reads_first_operand(m.base)) ||
      (m.base == "msr" && (starts_with(first, "msp") || starts_with(first, "MSP") ||
                           starts_with(first, "psp") || starts_with(first, "PSP")));
  if (sets_pointer || writes_back_stack_pointer(operands)) return {StackEffect::kUnknown};
  return {};
}

// --- Call graph ---------------------------------------------------------------------------

CallGraph::CallGraph(std::vector<Function> functions, uint32_t rom_table_address,
                     uint32_t rom_allowance)
    : functions_(std::move(functions)),
      nodes_(functions_.size()),
      rom_table_address_(rom_table_address),
      rom_allowance_(rom_allowance) {
  // Must come before any link: function_at searches by halving, and the callees are kept as
  // positions in functions_, which also number nodes_. A later change of order would break both.
  std::sort(functions_.begin(), functions_.end(),
            [](const Function& a, const Function& b) { return a.start < b.start; });
  for (size_t i = 0; i < functions_.size(); ++i) link(i);
}

const Function* CallGraph::function_at(uint32_t address) const {
  // Finds the first function that starts after the address, so the one before it is the only
  // candidate. With starts 0x100 and 0x140, address 0x120 leads to the first, provided that its
  // end lies beyond 0x120.
  auto after = std::upper_bound(functions_.begin(), functions_.end(), address,
                                [](uint32_t a, const Function& f) { return a < f.start; });
  if (after == functions_.begin()) return nullptr;
  const Function& function = *(after - 1);
  return address < function.end ? &function : nullptr;
}

const Function* CallGraph::function_named(const std::string& name) const {
  for (const Function& function : functions_) {
    if (function.name == name) return &function;
  }
  return nullptr;
}

std::optional<uint32_t> CallGraph::frame(const Function& function) const {
  // The position comes from the address of the object, so function must be a reference into this
  // graph and not a copy. The result is empty if the stack pointer was set in a way that could not
  // be followed.
  return nodes_[static_cast<size_t>(&function - functions_.data())].frame;
}

// Functions that jump to this one or run on into it count as callers too, because link records
// them as it does calls.
std::vector<const Function*> CallGraph::callers(const Function& function) const {
  const size_t index = static_cast<size_t>(&function - functions_.data());
  std::vector<const Function*> callers;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const auto& callees = nodes_[i].callees;
    if (std::find(callees.begin(), callees.end(), index) != callees.end()) {
      callers.push_back(&functions_[i]);
    }
  }
  return callers;
}

bool CallGraph::uses_floating_point() const {
  return std::any_of(functions_.begin(), functions_.end(), [](const Function& f) {
    return std::any_of(f.code.begin(), f.code.end(),
                       [](const Instruction& i) { return starts_with(i.mnemonic, "v"); });
  });
}

// Fills the node at index from one pass over the code: the frame size, the callees and the
// problems. It needs all functions in place and sorted, but no other node, so the order of linking
// does not matter.
void CallGraph::link(size_t index) {
  const Function& function = functions_[index];
  Node& node = nodes_[index];
  const auto hex = [](uint32_t value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
  };
  const auto add_callee = [&](const Instruction& at, uint32_t target) {
    const Function* callee = function_at(target);
    // A target in no function is noted as a problem, because the stack used there would be missing
    // from the sum.
    if (callee == nullptr) {
      node.problems.push_back(readable_name(function.name) + " transfers to " + hex(target) +
                              ", outside every function, at " + hex(at.address));
      return;
    }
    const size_t callee_index = static_cast<size_t>(callee - functions_.data());
    if (std::find(node.callees.begin(), node.callees.end(), callee_index) == node.callees.end()) {
      node.callees.push_back(callee_index);
    }
  };
  uint32_t frame = 0;
  bool indirect = false;
  std::vector<uint32_t> indirect_at;
  for (const Instruction& instruction : function.code) {
    const StackEffect effect = stack_effect(instruction);
    // Growth is summed over the whole code and releases are ignored: "push {r4, lr}" and "sub sp,
    // #16" make 8 + 16 = 24. Pushes on two separate paths are both counted, which errs on the high
    // side.
    if (effect.kind == StackEffect::kGrow) frame += effect.bytes;
    if (effect.kind == StackEffect::kUnknown && node.frame_problem.empty()) {
      node.frame_problem = readable_name(function.name) + " sets the stack pointer at " +
                           hex(instruction.address) + ": " + instruction.mnemonic + " " +
                           instruction.operands;
    }
    const Flow flow = flow_of(instruction);
    // A call into the function's own code past its entry (libgcc's
    // floating-point routines do it) runs in the function's own frame.
    const bool inside = flow.target && *flow.target > function.start && *flow.target < function.end;
    if (flow.kind == Flow::kCall && flow.target && !inside) add_callee(instruction, *flow.target);
    // A branch out of the function is a tail call and counts as a callee. One back to its own
    // start is a loop, whereas a bl to the start is recorded and shows up as recursion.
    if (flow.kind == Flow::kBranch && flow.target && !inside && *flow.target != function.start) {
      add_callee(instruction, *flow.target);
    }
    if (flow.kind == Flow::kIndirect) {
      indirect = true;
      indirect_at.push_back(instruction.address);
    }
  }
  if (node.frame_problem.empty()) node.frame = frame;
  // Code that does not end in a transfer runs on into the next function
  // (alignment nops after the transfer aside).
  auto last = std::find_if(function.code.rbegin(), function.code.rend(),
                           [](const Instruction& i) { return split(i.mnemonic).base != "nop"; });
  if (last != function.code.rend()) {
    const Flow flow = flow_of(*last);
    // A call at the very end counts as running on too, because flow_of marks calls as conditional.
    if ((flow.kind == Flow::kNext || flow.conditional) && function_at(function.end) != nullptr) {
      add_callee(*last, function.end);
    }
  }
  if (indirect) {
    // A function that holds the ROM table's address among its words is taken to call ROM routines
    // through it, and that covers all of its indirect transfers. In any other function each one
    // becomes a problem.
    if (std::find(function.words.begin(), function.words.end(), rom_table_address_) !=
        function.words.end()) {
      node.calls_rom = true;
    } else {
      for (uint32_t at : indirect_at) {
        node.problems.push_back("indirect call or jump in " + readable_name(function.name) +
                                " at " + hex(at));
      }
    }
  }
}

// Walks the callees depth first. The result of a node is its own frame plus the deepest result
// below it, kept in memo so that a function reached by several ways is worked out once. The byte
// count is complete only if problems is empty.
Chain CallGraph::deepest(const Function& root) const {
  using Result = std::pair<uint32_t, std::vector<Link>>;
  std::vector<std::optional<Result>> memo(nodes_.size());
  std::vector<size_t> path;
  Chain chain;
  // A lambda cannot name itself, so it gets itself as an argument for the recursive calls.
  const auto visit = [&](const auto& self, size_t index) -> Result {
    // path holds the functions entered and not yet left; meeting one of them again is recursion.
    // If a calls b and b calls a, the text is "recursion: a > b > a", and the empty result ends
    // the walk there.
    if (const auto cycle = std::find(path.begin(), path.end(), index); cycle != path.end()) {
      std::string names;
      for (auto i = cycle; i != path.end(); ++i)
        names += readable_name(functions_[*i].name) + " > ";
      chain.problems.push_back("recursion: " + names + readable_name(functions_[index].name));
      return {};
    }
    if (memo[index]) return *memo[index];
    const Node& node = nodes_[index];
    if (!node.frame) chain.problems.push_back(node.frame_problem);
    chain.problems.insert(chain.problems.end(), node.problems.begin(), node.problems.end());
    path.push_back(index);
    Result best;
    // The ROM allowance is the first candidate, and a callee replaces it only if it needs more.
    // They are not added, as the two calls do not run at the same time.
    if (node.calls_rom) best = {rom_allowance_, {Link{"ROM routine", rom_allowance_}}};
    for (size_t callee : node.callees) {
      Result below = self(self, callee);
      if (below.first > best.first) best = std::move(below);
    }
    path.pop_back();
    const uint32_t frame = node.frame.value_or(0);
    // A frame of 24 above a callee that needs 40 gives 64, with the links listed from the root
    // downwards.
    Result result{frame + best.first, {Link{readable_name(functions_[index].name), frame}}};
    result.second.insert(result.second.end(), best.second.begin(), best.second.end());
    memo[index] = result;
    return result;
  };
  const size_t root_index = static_cast<size_t>(&root - functions_.data());
  std::tie(chain.bytes, chain.links) = visit(visit, root_index);
  // unique removes only neighbours that are equal, so the sort has to come first.
  std::sort(chain.problems.begin(), chain.problems.end());
  chain.problems.erase(std::unique(chain.problems.begin(), chain.problems.end()),
                       chain.problems.end());
  return chain;
}

std::string readable_name(const std::string& symbol) {
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free. A plain C name is refused and
  // stays as it is.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : symbol;
  // Gives unnamed namespaces the spelling that GCC uses in .su files. It also removes a '(' that
  // qualified_name would take for the start of the parameters.
  for (size_t at; (at = name.find("(anonymous namespace)")) != std::string::npos;) {
    name.replace(at, 21, "{anonymous}");
  }
  return name;
}

// --- Compiler stack use ------------------------------------------------------------------

std::vector<StackUse> read_stack_usage(const std::string& text) {
  std::vector<StackUse> uses;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // "/path/file.cpp:12:6:void f(uint32_t)\t16\tstatic"
    const size_t tab = line.find('\t');
    const size_t second_tab = line.find('\t', tab + 1);
    if (tab == std::string::npos || second_tab == std::string::npos) continue;
    size_t colon = 0;
    // The third colon ends path, line and column, so the colons of a "::" in the declaration do no
    // harm. The path itself must not contain any.
    for (int i = 0; i < 3 && colon != std::string::npos; ++i) colon = line.find(':', colon + 1);
    if (colon == std::string::npos || colon > tab) continue;
    uses.push_back({line.substr(colon + 1, tab - colon - 1),
                    static_cast<uint32_t>(std::stoul(line.substr(tab + 1, second_tab - tab - 1))),
                    line.substr(second_tab + 1)});
  }
  return uses;
}

std::string qualified_name(const std::string& declaration) {
  std::string text = readable_name(declaration);
  // Before the parameters, after the return type.
  int depth = 0;
  // Looks for the first '(' outside angle brackets, so that one within a template argument is
  // passed over. "void ns::f<int>(int)" is cut to "void ns::f<int>".
  size_t open = std::string::npos;
  for (size_t i = 0; i < text.size() && open == std::string::npos; ++i) {
    if (text[i] == '<') ++depth;
    if (text[i] == '>') --depth;
    if (text[i] == '(' && depth == 0) open = i;
  }
  if (open == std::string::npos) return text.substr(0, text.find('.'));  // a C name, maybe a clone
  text.resize(open);
  depth = 0;
  size_t name_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') ++depth;
    if (text[i] == '>') --depth;
    // The last space outside angle brackets ends the return type, which leaves "ns::f<int>".
    // Without a return type the name starts at 0.
    if (text[i] == ' ' && depth == 0) name_start = i + 1;
  }
  return text.substr(name_start);
}

}  // namespace image_analysis
