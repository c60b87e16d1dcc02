// Stack and size bounds of the built chip images (PHS_CHIP_BUILD_DIR), read
// from each image's ELF file, its link map, its disassembly and the .su files
// of its objects.
//
// Stack: the interrupt-path bound of an image is the stack in use when its
// deepest interrupt handler is at its deepest point. It adds up:
//  - main's side: the frame of main's caller, the start-up routine, and
//    main's whole deepest chain of frames. An interrupt may arrive anywhere in
//    main once it has enabled one, and main enables them before it greets, so
//    all of main's chain counts, not only the call sites after that;
//  - the exception frame the core pushes: 26 words and an alignment word
//    (108 B) when the image links a floating-point instruction, because with
//    lazy stacking the core reserves the FP registers whenever the interrupted
//    code has FP state; 8 words and the alignment word (36 B) when the image
//    links none, since then no FP state ever becomes active (the ROM's
//    routines are taken to be integer code);
//  - the handler's deepest chain of frames, the deepest over every handler in
//    the vector table that does work, i.e. whose first instruction is not a
//    branch to itself. One handler is counted: the images leave every
//    interrupt at priority 0, so none preempts another; NMI and the faults
//    can preempt, but their handlers park the processor for good.
// A chain's frames come from the disassembly: a function's frame is all the
// stack its instructions grow (push, vpush, sub sp, pre-indexed stores to sp),
// and its callees are the targets of its calls, of its branches out of its
// own code (a tail call counts as a call) and the function it runs on into.
// A call through rom_api_table goes to a ROM routine, unknown code outside the
// image: it counts as a leaf of rom::kRoutineStackBytes (board/rom_ops.h says
// what the figure rests on), the frame the ARM core writes below SP at the
// call. Recursion, any other indirect call, or a stack pointer set in a way
// the analysis cannot follow, anywhere in a counted chain, fails the bound.
// The bound must stay within the image's stack reserve, the size of its
// .stack section (or within half of it, as images.txt has it for quellor,
// whose reserve was set from measurement), and within images.txt's figure.
//
// The frames are cross-checked with the compiler's: every function of the
// image's own objects has an .su entry, marked static, equal to its frame from
// the disassembly.
//
// Size: flash is the span of flash the image stores, from address 0 to the
// end of its last stored byte (code, read-only sections, the initial values of
// .data and .tdata, and the alignment gaps between them): what IMAGE.bin holds
// and the linker's --print-memory-usage would report. RAM is the span of SRAM its
// sections take, the stack, .data, the TLS block and .bss, from the start of
// SRAM, as the linker reports it. Both come from the link map; ./phstation
// build and ./phstation size print the same figures. Each must stay within
// the image's budget (images.txt), and within the chip's memories (board/tm4c123_registers.h),
// which each map's memory configuration must give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/rom_ops.h"
#include "board/tm4c123_registers.h"
#include "hostio/le_words.h"
#include "hostio/read_file.h"
#include "images/image_table.h"
#include "imagetools/elf_image.h"
#include "imagetools/link_map.h"
#include "tests/images/image_analysis.h"

namespace {

using namespace image_analysis;
using namespace linkmap;

constexpr uint32_t kRomAllowance = rom::kRoutineStackBytes;
constexpr uint32_t kExceptionFrameWithFp = tm4c123::exception_stack_bytes(true);
constexpr uint32_t kExceptionFrame = tm4c123::exception_stack_bytes(false);
constexpr int kVectorWords = int{tm4c123::kVectorWords};

using tm4c123::kFlashBase, tm4c123::kSramBase;
constexpr uint32_t kFlashSize = tm4c123::kFlashBytes;
constexpr uint32_t kSramSize = tm4c123::kSramBytes;

using images::Image;

std::filesystem::path chip_file(const std::string& relative) {
  return std::filesystem::path(PHS_CHIP_BUILD_DIR) / relative;
}

// --- How each instruction moves the stack pointer -------------------------------------

TEST(ImageBoundsStackEffect, OfEachWayTheStackIsGrownOrReleased) {
  struct Case {
    const char* mnemonic;
    const char* operands;
    StackEffect effect;
  };
  constexpr auto kGrow = StackEffect::kGrow;
  const Case cases[] = {
      {"push", "{r3, lr}", {kGrow, 8}},
      {"push.w", "{r4, r5, r6, r7, r8, r9, sl, fp, lr}", {kGrow, 36}},
      {"stmdb", "sp!, {r4, r5, r6, r8, r9, lr}", {kGrow, 24}},
      {"vpush", "{d8}", {kGrow, 8}},
      {"vpush", "{d8-d15}", {kGrow, 64}},
      {"vpush", "{s16-s19}", {kGrow, 16}},
      {"vstmdb", "sp!, {d8-d9}", {kGrow, 16}},
      {"sub", "sp, #68", {kGrow, 68}},
      {"sub.w", "sp, sp, #296", {kGrow, 296}},
      {"subw", "sp, sp, #1076", {kGrow, 1076}},
      {"str.w", "lr, [sp, #-8]!", {kGrow, 8}},
      {"strd", "r4, r5, [sp, #-8]!", {kGrow, 8}},
      {"pop", "{r4, r5, r6, pc}", {StackEffect::kRelease}},
      {"ldmia.w", "sp!, {r4, r5, r6, r7, r8, pc}", {StackEffect::kRelease}},
      {"vpop", "{d8}", {StackEffect::kRelease}},
      {"add", "sp, #68", {StackEffect::kRelease}},
      {"ldr.w", "pc, [sp], #4", {StackEffect::kRelease}},
      {"str", "r2, [sp, #4]", {}},
      {"add", "r7, sp, #8", {}},
      {"mov", "r0, sp", {}},
      {"mov", "sp, r0", {StackEffect::kUnknown}},
      {"sub.w", "sp, sp, r3", {StackEffect::kUnknown}},
      {"msr", "MSP, r0", {StackEffect::kUnknown}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stack_effect({0, c.mnemonic, c.operands}), c.effect)
        << c.mnemonic << " " << c.operands;
  }
}

// --- The images -------------------------------------------------------------------------

class ImageBounds : public testing::TestWithParam<Image> {
 protected:
  void SetUp() override {
    const std::string name = GetParam().name;
    const auto map_text = hostio::read_file(chip_file(name + ".map").string());
    ASSERT_TRUE(map_text) << "no " << chip_file(name + ".map")
                          << "; build the chip images first (cmake --preset tm4c123 && cmake "
                             "--build --preset tm4c123) or point PHS_CHIP_BUILD_DIR at them";
    map_ = read_map(*map_text);
  }

  std::string elf_path() const { return chip_file(std::string(GetParam().name) + ".elf").string(); }

  uint32_t output_size(const std::string& name) const {
    uint32_t size = 0;
    for (const MapSection& section : map_.outputs) size += section.name == name ? section.size : 0;
    return size;
  }

  // The disassembly's call graph; null after a failure.
  std::unique_ptr<CallGraph> call_graph() {
    std::unique_ptr<CallGraph> graph;
    try {
      image_.emplace(elf_path());
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << elf_path() << ": " << e.what();
      return graph;
    }
    const auto disassembly =
        command_output(std::string(PHS_ARM_OBJDUMP) + " -d --no-show-raw-insn " + elf_path());
    const elf::Symbol* rom_table = image_->symbol("rom_api_table");
    if (!disassembly || rom_table == nullptr) {
      ADD_FAILURE() << (disassembly ? "no symbol rom_api_table in " : PHS_ARM_OBJDUMP " failed on ")
                    << elf_path();
      return graph;
    }
    graph = std::make_unique<CallGraph>(read_disassembly(*disassembly), rom_table->value,
                                        kRomAllowance);
    return graph;
  }

  LinkMap map_;
  std::optional<elf::Image> image_;
};

std::string chain_text(const Chain& chain) {
  std::ostringstream out;
  for (size_t i = 0; i < chain.links.size(); ++i) {
    out << (i ? " > " : "") << chain.links[i].name << " " << chain.links[i].frame;
  }
  return out.str();
}

TEST_P(ImageBounds, InterruptPathFitsTheStackReserve) {
  const auto graph = call_graph();
  ASSERT_TRUE(graph);
  const auto table = image_->contents(0, kVectorWords * 4);
  ASSERT_TRUE(table) << "no vector table at address 0";

  // The handlers that do work: every distinct one whose first instruction is
  // not a branch to itself. Words 0 and 1 are the stack pointer and reset.
  std::set<const Function*> handlers;
  for (int n = 2; n < kVectorWords; ++n) {
    const uint32_t word = hostio::le32(table->data() + static_cast<size_t>(n) * 4);
    if (word == 0) continue;
    const Function* handler = graph->function_at(word & ~1u);
    ASSERT_NE(handler, nullptr) << "vector " << n << " enters no function";
    ASSERT_FALSE(handler->code.empty());
    const Instruction& first = handler->code.front();
    std::ostringstream itself;
    itself << std::hex << first.address << " ";
    const bool parks = (first.mnemonic == "b" || first.mnemonic == "b.n") &&
                       first.operands.starts_with(itself.str());
    if (!parks) handlers.insert(handler);
  }
  ASSERT_FALSE(handlers.empty()) << "no handler that does work";

  const Function* main = graph->function_named("main");
  ASSERT_NE(main, nullptr);
  const auto main_callers = graph->callers(*main);
  ASSERT_EQ(main_callers.size(), 1u) << "main should have one caller, the start-up routine";
  const auto start_up_frame = graph->frame(*main_callers.front());
  ASSERT_TRUE(start_up_frame) << "main's caller sets the stack pointer";

  Chain thread = graph->deepest(*main);
  thread.bytes += *start_up_frame;
  thread.links.insert(thread.links.begin(),
                      Link{readable_name(main_callers.front()->name), *start_up_frame});
  Chain handler;
  std::vector<std::string> problems = thread.problems;
  for (const Function* root : handlers) {
    Chain chain = graph->deepest(*root);
    problems.insert(problems.end(), chain.problems.begin(), chain.problems.end());
    if (chain.bytes >= handler.bytes) handler = chain;
  }
  const uint32_t exception_frame =
      graph->uses_floating_point() ? kExceptionFrameWithFp : kExceptionFrame;
  const uint32_t bound = thread.bytes + exception_frame + handler.bytes;
  const uint32_t reserve = output_size(".stack");
  const uint32_t limit = GetParam().half ? reserve / 2 : reserve;
  const long margin = static_cast<long>(limit) - static_cast<long>(bound);

  std::cout << GetParam().name << ": interrupt path " << bound << " of " << reserve
            << " bytes of stack, " << margin << " bytes to spare"
            << (GetParam().half ? " within half the reserve\n" : "\n") << "  main's side "
            << thread.bytes << ": " << chain_text(thread) << "\n"
            << "  exception frame " << exception_frame
            << (exception_frame == kExceptionFrame ? " (no floating-point instruction linked)\n"
                                                   : " (with the FP registers)\n")
            << "  handler " << handler.bytes << ": " << chain_text(handler) << "\n";
  for (const std::string& problem : problems) ADD_FAILURE() << problem;
  ASSERT_GT(reserve, 0u) << "no .stack section in the map";
  EXPECT_LE(bound, limit) << "the interrupt path needs " << bound << " bytes; "
                          << (GetParam().half ? "half of the " : "the ") << reserve
                          << "-byte stack reserve is " << limit;
  EXPECT_LE(bound, GetParam().bound) << "images.txt's bound, which the ARM core's tests hold "
                                        "the stack's high-water mark to";
}

TEST_P(ImageBounds, FramesMatchTheCompilersStackUse) {
  const auto graph = call_graph();
  ASSERT_TRUE(graph);
  // The object each function's code comes from, by the map's input sections.
  std::map<std::string, std::vector<const Function*>> by_object;
  for (const MapSection& input : map_.inputs) {
    if (!input.name.starts_with(".text") || !input.file.ends_with(".obj") || input.size == 0) {
      continue;
    }
    for (const Function& function : graph->functions()) {
      if (function.start >= input.address && function.start < input.address + input.size) {
        by_object[input.file].push_back(&function);
      }
    }
  }
  ASSERT_FALSE(by_object.empty()) << "no code of the image's own objects in the map";

  int checked = 0;
  for (const auto& [object, functions] : by_object) {
    const std::string su_path = chip_file(object.substr(0, object.size() - 4) + ".su").string();
    const auto su_text = hostio::read_file(su_path);
    ASSERT_TRUE(su_text) << "no " << su_path
                         << "; the chip build should compile with -fstack-usage";
    std::vector<StackUse> uses = read_stack_usage(*su_text);
    std::vector<const Function*> unmatched;
    std::vector<bool> used(uses.size());
    const auto check = [&](const Function& function, size_t use) {
      used[use] = true;
      ++checked;
      EXPECT_EQ(uses[use].qualifier, "static") << uses[use].function << " in " << su_path;
      const auto frame = graph->frame(function);
      if (frame) {
        EXPECT_EQ(*frame, uses[use].bytes)
            << function.name << ": frame from the disassembly against " << su_path;
      }
    };
    for (const Function* function : functions) {
      const std::string name = qualified_name(function->name);
      size_t match = uses.size();
      for (size_t i = 0; i < uses.size(); ++i) {
        if (!used[i] && qualified_name(uses[i].function) == name) match = i;
      }
      if (match < uses.size()) {
        check(*function, match);
      } else {
        unmatched.push_back(function);
      }
    }
    // A function renamed with an asm label keeps only its C++ name in the
    // .su file: one left over on each side pairs up.
    std::vector<size_t> left;
    for (size_t i = 0; i < uses.size(); ++i) {
      if (!used[i]) left.push_back(i);
    }
    if (unmatched.size() == 1 && left.size() == 1) {
      check(*unmatched.front(), left.front());
    } else {
      for (const Function* function : unmatched) {
        ADD_FAILURE() << function->name << " has no entry in " << su_path;
      }
    }
  }
  EXPECT_GT(checked, 0);
}

TEST_P(ImageBounds, FlashAndRamWithinTheirBudgets) {
  // Output sections by where they are: stored in flash, stored in flash and
  // copied to RAM, RAM only; and those no memory holds.
  const std::set<std::string> kFlash = {".intvecs",      ".text",      ".rodata", ".init_array",
                                        ".ARM.extab",    ".ARM.exidx", ".glue_7", ".glue_7t",
                                        ".vfp11_veneer", ".v4_bx",     ".iplt",   ".rel.dyn"};
  const std::set<std::string> kFlashAndRam = {".data", ".tdata", ".igot.plt"};
  const std::set<std::string> kRam = {".stack", ".tbss", ".tbss_space", ".bss"};
  const std::set<std::string> kNeither = {".comment", ".ARM.attributes", "/DISCARD/"};
  uint32_t flash_end = kFlashBase;
  uint32_t ram_end = kSramBase;
  for (const MapSection& section : map_.outputs) {
    const bool copied = kFlashAndRam.contains(section.name);
    if (kFlash.contains(section.name) || copied) {
      const uint32_t stored =
          copied ? section.load_address.value_or(section.address) : section.address;
      if (section.size > 0) flash_end = std::max(flash_end, stored + section.size);
    }
    if (kRam.contains(section.name) || copied) {
      if (section.size > 0) ram_end = std::max(ram_end, section.address + section.size);
    } else if (!kFlash.contains(section.name) && !kNeither.contains(section.name) &&
               !section.name.starts_with(".debug")) {
      EXPECT_EQ(section.size, 0u) << "output section " << section.name
                                  << " is in no memory this test counts";
    }
  }
  const uint32_t flash = flash_end - kFlashBase;
  const uint32_t ram = ram_end - kSramBase;

  // The raw image holds the same span of flash.
  const auto bin =
      std::filesystem::path(PHS_CHIP_BUILD_DIR) / (std::string(GetParam().name) + ".bin");
  std::error_code error;
  const auto bin_size = std::filesystem::file_size(bin, error);
  ASSERT_FALSE(error) << bin << ": " << error.message();
  EXPECT_EQ(flash, bin_size) << "flash from the map against " << bin;

  // And the ELF's section headers the same span of SRAM.
  const auto size_output = command_output(std::string(PHS_ARM_SIZE) + " -A " + elf_path());
  ASSERT_TRUE(size_output) << PHS_ARM_SIZE << " failed on " << elf_path();
  std::istringstream lines(*size_output);
  uint32_t elf_ram_end = kSramBase;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name;
    uint64_t size = 0, address = 0;
    if (words >> name >> size >> address && address >= kSramBase && size > 0) {
      elf_ram_end = std::max(elf_ram_end, static_cast<uint32_t>(address + size));
    }
  }
  EXPECT_EQ(ram, elf_ram_end - kSramBase) << "RAM from the map against " << PHS_ARM_SIZE << " -A";

  std::cout << GetParam().name << ": flash " << flash << " of " << GetParam().flash
            << " bytes budgeted (" << kFlashSize / 1024 << " KB on the chip), RAM " << ram << " of "
            << GetParam().ram << " (" << kSramSize / 1024 << " KB)\n";
  EXPECT_LE(flash, GetParam().flash);
  EXPECT_LE(ram, GetParam().ram);
  EXPECT_LE(flash, kFlashSize);
  EXPECT_LE(ram, kSramSize);
}

// The linker script cannot include the chip's facts: the MEMORY the linker
// took from it must be the memory map they give, and the ROM's API table the
// address it provides. ./phstation reads the chip's totals from these lines.
TEST_P(ImageBounds, LinkedForTheChipsMemoryMap) {
  const MemoryRegion expected[] = {{"FLASH", kFlashBase, kFlashSize},
                                   {"SRAM", kSramBase, kSramSize}};
  for (const MemoryRegion& memory : expected) {
    const auto region =
        std::find_if(map_.regions.begin(), map_.regions.end(),
                     [&memory](const MemoryRegion& r) { return r.name == memory.name; });
    ASSERT_NE(region, map_.regions.end()) << "no region " << memory.name << " in the map's MEMORY";
    EXPECT_EQ(region->origin, memory.origin) << memory.name;
    EXPECT_EQ(region->length, memory.length) << memory.name;
  }
  std::optional<elf::Image> image;
  try {
    image.emplace(elf_path());
  } catch (const std::runtime_error& e) {
    FAIL() << elf_path() << ": " << e.what();
  }
  const elf::Symbol* rom_table = image->symbol("rom_api_table");
  ASSERT_NE(rom_table, nullptr) << "no symbol rom_api_table in " << elf_path();
  EXPECT_EQ(rom_table->value, tm4c123::kRomApiTable);
}

INSTANTIATE_TEST_SUITE_P(Images, ImageBounds, testing::ValuesIn(images::kImages),
                         [](const testing::TestParamInfo<Image>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
