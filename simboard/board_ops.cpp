// The board operations of board/board.h and the register door of
// board/register_access.h, acting on the simulated board.
#include <type_traits>

#include "board/board.h"
#include "board/register_access.h"
#include "board/rom_ops.h"
#include "simboard/simulated_board.h"

namespace {

// Runs one operation on the current board; interrupts that became pending
// are taken when it ends. The caller's return address tells a polling loop
// from two reads at different places.
template <typename F>
auto board_op(const void* site, F&& f) {
  sim::Board& board = sim::Board::current();
  board.begin_op(site);
  if constexpr (std::is_void_v<std::invoke_result_t<F, sim::Board&>>) {
    f(board);
    board.end_op();
  } else {
    auto result = f(board);
    board.end_op();
    return result;
  }
}

}  // namespace

// The ROM's operations, each on the board's routine of the same name.
#define PHS_SIM_ROM_OP(function, routine, group, slot, result, parameters, arguments) \
  result function parameters {                                                        \
    return board_op(__builtin_return_address(0),                                      \
                    [=](sim::Board& b) { return b.routine arguments; });              \
  }
PHS_ROM_OPS(PHS_SIM_ROM_OP)
#undef PHS_SIM_ROM_OP

void SysCtlDelay(uint32_t count) {
  board_op(__builtin_return_address(0), [=](sim::Board& b) { b.sysctl_delay(count); });
}
void board_idle() {
  board_op(__builtin_return_address(0), [](sim::Board& b) { b.idle(); });
}

uint32_t board::read_register(uint32_t address) {
  return board_op(__builtin_return_address(0),
                  [=](sim::Board& b) { return b.read_register(address); });
}
void board::write_register(uint32_t address, uint32_t value) {
  board_op(__builtin_return_address(0), [=](sim::Board& b) { b.write_register(address, value); });
}
