# Host build: the simulated board, each image's application code as a module
# the simulator loads, the scripted runner and the tests; or, with PHS_BENCH,
# the benchmarks; or, with PHS_RUN, the simulator phsim alone.

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS context)
include(GoogleTest)
enable_testing()

option(PHS_SANITIZE "build with AddressSanitizer and UndefinedBehaviorSanitizer" ON)
option(PHS_FUZZ "build only the fuzzers (clang, libFuzzer)" OFF)
option(PHS_BENCH "build only the benchmarks (bench/)" OFF)
option(PHS_RUN "build only phsim and the image modules (./phstation run)" OFF)
set(PHS_SANITIZERS)
if(PHS_SANITIZE OR PHS_FUZZ)
  set(PHS_SANITIZERS -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
endif()
if(PHS_FUZZ)
  list(APPEND PHS_SANITIZERS -fsanitize=fuzzer-no-link)
endif()
add_compile_options(-Wall -Wextra -Wundef -Werror ${PHS_SANITIZERS})
# GCC 12 at -O3 (the Release builds of the benchmarks and of phsim for
# ./phstation run) takes `"text" + std::string` for an overlapping copy and
# warns; it is not one.
if((PHS_BENCH OR PHS_RUN) AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-restrict)
endif()
add_link_options(${PHS_SANITIZERS})
add_compile_definitions(PHS_SIMULATED_BOARD)
include_directories(${CMAKE_SOURCE_DIR})

set(PHS_IMAGE_DIR ${CMAKE_BINARY_DIR}/images)

# images.txt as a C++ table for the host programs and the tests:
# "images/image_table.h" of the image_table library.
set(phs_rows "")
foreach(image IN LISTS PHS_IMAGES)
  string(REPLACE "pass-through" "PassThrough" edition "${PHS_IMAGE_EDITION_${image}}")
  string(REPLACE "converting" "Converting" edition "${edition}")
  string(REPLACE "console" "Console" edition "${edition}")
  if(PHS_IMAGE_HALF_${image} STREQUAL "yes")
    set(half true)
  else()
    set(half false)
  endif()
  string(APPEND phs_rows "    {\"${image}\", Edition::${edition}, ${PHS_IMAGE_BAUD_${image}}, "
    "${PHS_IMAGE_STACK_${image}}, ${PHS_IMAGE_BOUND_${image}}, ${half}, "
    "${PHS_IMAGE_FLASH_${image}}, ${PHS_IMAGE_RAM_${image}}},\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/images/image_table.h
  CONTENT [=[
// The firmware images of images.txt, as CMake read it (cmake/host.cmake); made
// at configure time: the table to edit is images.txt.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include "board/board.h"

namespace images {

enum class Edition { PassThrough, Converting, Console };

struct Image {
  const char* name;
  Edition edition;
  uint32_t baud;   // the operator link's rate
  uint32_t stack;  // the stack reserve, bytes
  uint32_t bound;  // the interrupt path's stack bound, bytes
  bool half;       // the bound within half the reserve
  uint32_t flash, ram;  // budgets, bytes
};

inline constexpr Image kImages[] = {
@phs_rows@};

inline std::ostream& operator<<(std::ostream& out, const Image& image) { return out << image.name; }

// The image named `name`; null for none.
constexpr const Image* find(std::string_view name) {
  for (const Image& image : kImages) {
    if (name == image.name) return &image;
  }
  return nullptr;
}

// The rate each edition's code sets for its operator link (board/board.h).
constexpr bool bauds_are_the_editions() {
  for (const Image& image : kImages) {
    const uint32_t set = image.edition == Edition::Converting ? board::kConvertingRate
                                                               : board::kPassThroughRate;
    if (image.baud != set) return false;
  }
  return true;
}
static_assert(bauds_are_the_editions(), "images.txt: a baud its edition's code does not set");

}  // namespace images
]=] @ONLY)
add_library(image_table INTERFACE)
target_include_directories(image_table INTERFACE ${CMAKE_BINARY_DIR}/generated)

add_library(simboard SHARED
  simboard/simulated_board.cpp
  simboard/sysctl_model.cpp
  simboard/gpio_model.cpp
  simboard/uart_model.cpp
  simboard/nvic_model.cpp
  simboard/board_ops.cpp
  simboard/firmware_fiber.cpp
  simboard/logic_trace.cpp
  simboard/sensor_circuit.cpp
  simboard/session.cpp
)
target_link_libraries(simboard PUBLIC Boost::context ${CMAKE_DL_LIBS})
target_compile_definitions(simboard PRIVATE PHS_DEFAULT_IMAGE_DIR="${PHS_IMAGE_DIR}")
# Calls inside the library go straight to their targets (and may be inlined):
# nothing outside it replaces its functions.
target_compile_options(simboard PRIVATE -fno-semantic-interposition)
# The fuzzers test the firmware: its modules and the harness carry the
# sanitizers and the coverage that steers them. The board model, which the
# host tests run under the sanitizers, is built optimised and plain here: its
# own branches would only add noise to the coverage, and its checks cost more
# than half of each input's time.
if(PHS_FUZZ)
  target_compile_options(simboard PRIVATE -O3 -fno-sanitize=address,undefined
    -fno-sanitize-coverage=trace-pc-guard,trace-cmp,inline-8bit-counters,pc-table,indirect-calls)
endif()

add_subdirectory(hostio)
add_subdirectory(imagetools)
add_subdirectory(armcore)

# Each image's application and start-up code, loaded anew for every session.
# -Bsymbolic binds the module's references to its own globals, so a name such
# as `error` never resolves to the C library's.
foreach(image ${PHS_IMAGES})
  phs_image_parts(${image} sources definitions)
  add_library(${image} MODULE ${sources} ${BOARD_REGISTER_SOURCES})
  target_compile_definitions(${image} PRIVATE ${definitions})
  target_link_libraries(${image} PRIVATE simboard)
  target_link_options(${image} PRIVATE -Wl,-Bsymbolic)
  # clang's sanitizer runtimes live in the executable, so the fuzzers' modules
  # must leave them undefined.
  if(NOT PHS_FUZZ)
    target_link_options(${image} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${image} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PHS_IMAGE_DIR})
endforeach()

add_subdirectory(fuzzharness)
if(PHS_FUZZ)
  add_subdirectory(tests/fuzz)
  return()
endif()

# What the runners, phsim and phboard, and the benchmarks share: scripts,
# options, the script player and the outputs.
add_library(runner STATIC runner/script.cpp runner/front_end.cpp runner/play_script.cpp
  runner/terminal.cpp runner/live_session.cpp runner/status_line.cpp)
target_link_libraries(runner PUBLIC hostio)
# The simulated board as the script player's back end.
add_library(sim_script_board STATIC runner/sim_script_board.cpp)
target_link_libraries(sim_script_board PUBLIC runner simboard)

if(PHS_BENCH)
  add_subdirectory(gdbserver)  # its packet layer speaks to phsim's gdb server there
  add_subdirectory(bench)
  return()
endif()

add_subdirectory(gdbserver)  # phsim's --gdb
# A simulated board's session for a person: --timeline and --transcript.
add_library(session_views STATIC runner/session_record.cpp runner/timeline.cpp
  runner/transcript.cpp)
target_link_libraries(session_views PUBLIC runner simboard)
add_executable(phsim runner/phsim.cpp runner/interactive.cpp runner/gdb_monitor.cpp)
target_link_libraries(phsim PRIVATE sim_script_board session_views armcore gdb_server)
add_dependencies(phsim ${PHS_IMAGES})
if(PHS_RUN)
  return()
endif()

# Its build directory is named apart from the tool, build/host/crosscheck.
add_subdirectory(crosscheck crosscheck_parts)
add_subdirectory(boardrunner)
add_subdirectory(front)  # the front command's program, as a library for its tests
add_subdirectory(tests)
option(PHS_IMAGE_CHECKS "check the chip build's images" ON)
if(PHS_IMAGE_CHECKS)
  add_subdirectory(tests/images)
endif()
