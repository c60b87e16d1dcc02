// What the image bounds are computed from besides the link map
// (imagetools/link_map.h): a chip image's disassembly (arm-none-eabi-objdump
// -d) read into functions and a call graph with each function's stack frame,
// and the compiler's per-function stack use (the .su files that -fstack-usage
// leaves beside the objects).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace image_analysis {

// Runs a shell command; its standard output, or nullopt when it fails.
std::optional<std::string> command_output(const std::string& command);

// --- Disassembly and call graph ---------------------------------------------------

struct Instruction {
  uint32_t address = 0;
  std::string mnemonic;  // as objdump prints it: "push", "sub.w", "bne.n"
  std::string operands;  // without objdump's "@ ..." comment
};

// The code from one symbol's label to the next.
struct Function {
  std::string name;
  uint32_t start = 0;
  uint32_t end = 0;
  std::vector<Instruction> code;
  std::vector<uint32_t> words;  // literal pool and table words in its range
};

std::vector<Function> read_disassembly(const std::string& text);

// What an instruction does to the stack pointer: grows the stack by `bytes`,
// releases stack, or sets the pointer in a way the analysis cannot follow.
struct StackEffect {
  enum Kind { kNone, kGrow, kRelease, kUnknown } kind = kNone;
  uint32_t bytes = 0;
  bool operator==(const StackEffect&) const = default;
};
StackEffect stack_effect(const Instruction& instruction);

// One link of a deepest chain: a function and its frame.
struct Link {
  std::string name;
  uint32_t frame = 0;
};

struct Chain {
  uint32_t bytes = 0;
  std::vector<Link> links;
  std::vector<std::string> problems;  // recursion, unknown calls, unknown stack pointer writes
};

// The functions' frames and call edges. A function's frame is the sum of the
// stack its instructions grow; its callees are the targets of its calls and
// of its branches out of its own range (tail calls), and, when its last
// instruction does not end it, the next function it runs into. A call into
// its own code past its entry stays in its frame. An indirect call or jump
// counts as a call of a ROM routine (`rom_allowance` bytes) when the
// function's literals hold the ROM table's address; any other is a problem.
class CallGraph {
 public:
  CallGraph(std::vector<Function> functions, uint32_t rom_table_address, uint32_t rom_allowance);

  const std::vector<Function>& functions() const { return functions_; }
  const Function* function_at(uint32_t address) const;  // the one whose range holds it
  const Function* function_named(const std::string& name) const;
  // The frame from the disassembly; nullopt when an instruction sets the
  // stack pointer in a way that cannot be followed.
  std::optional<uint32_t> frame(const Function& function) const;
  std::vector<const Function*> callers(const Function& function) const;
  // The deepest chain of frames from `root`, ROM allowance included.
  Chain deepest(const Function& root) const;
  // Whether any floating-point instruction is linked.
  bool uses_floating_point() const;

 private:
  struct Node {
    std::optional<uint32_t> frame;
    std::string frame_problem;
    std::vector<size_t> callees;
    bool calls_rom = false;
    std::vector<std::string> problems;  // indirect transfers that are not ROM calls
  };
  void link(size_t index);

  std::vector<Function> functions_;
  std::vector<Node> nodes_;
  uint32_t rom_table_address_;
  uint32_t rom_allowance_;
};

// A readable name: demangled, "(anonymous namespace)" kept short.
std::string readable_name(const std::string& symbol);

// --- Compiler stack use -------------------------------------------------------------

struct StackUse {
  std::string function;  // the compiler's spelling: "void {anonymous}::f(uint32_t)"
  uint32_t bytes = 0;
  std::string qualifier;  // "static", "dynamic", "dynamic,bounded"
};

std::vector<StackUse> read_stack_usage(const std::string& text);

// The function's qualified name without return type and parameters, the same
// for the compiler's spelling and a demangled symbol: "{anonymous}::f".
std::string qualified_name(const std::string& declaration);

}  // namespace image_analysis
