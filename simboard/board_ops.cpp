// The board operations of board/board.h and the register door of
// board/register_access.h, acting on the simulated board.
#include <type_traits>

#include "board/board.h"
#include "board/register_access.h"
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

// The host's floating point needs no enabling.
void rom_fpu_enable() {
  board_op(__builtin_return_address(0), [](sim::Board&) {});
}
void rom_fpu_lazy_stacking_enable() {
  board_op(__builtin_return_address(0), [](sim::Board&) {});
}
void rom_sysctl_clock_set(uint32_t config) {
  board_op(__builtin_return_address(0), [=](sim::Board& b) { b.clock_set(config); });
}
uint32_t rom_sysctl_clock_get() {
  return board_op(__builtin_return_address(0), [](sim::Board& b) { return b.clock_get(); });
}
void rom_sysctl_periph_enable(uint32_t peripheral) {
  board_op(__builtin_return_address(0), [=](sim::Board& b) { b.periph_enable(peripheral); });
}
void rom_sysctl_delay(uint32_t count) {
  board_op(__builtin_return_address(0), [=](sim::Board& b) { b.delay(count); });
}
void SysCtlDelay(uint32_t count) {
  board_op(__builtin_return_address(0), [=](sim::Board& b) { b.delay(count); });
}
void rom_gpio_type_output(uint32_t port, uint8_t pins) {
  board_op(__builtin_return_address(0), [=](sim::Board& b) { b.gpio_type_output(port, pins); });
}
void rom_gpio_type_uart(uint32_t port, uint8_t pins) {
  board_op(__builtin_return_address(0), [=](sim::Board& b) { b.gpio_type_uart(port, pins); });
}
void rom_uart_config_set(uint32_t base, uint32_t clock, uint32_t baud, uint32_t format) {
  board_op(__builtin_return_address(0),
           [=](sim::Board& b) { b.uart_config_set(base, clock, baud, format); });
}
void rom_uart_int_enable(uint32_t base, uint32_t sources) {
  board_op(__builtin_return_address(0), [=](sim::Board& b) { b.uart_int_enable(base, sources); });
}
uint32_t rom_uart_int_status(uint32_t base, bool masked) {
  return board_op(__builtin_return_address(0),
                  [=](sim::Board& b) { return b.uart_int_status(base, masked); });
}
void rom_uart_int_clear(uint32_t base, uint32_t sources) {
  board_op(__builtin_return_address(0), [=](sim::Board& b) { b.uart_int_clear(base, sources); });
}
bool rom_uart_chars_avail(uint32_t base) {
  return board_op(__builtin_return_address(0),
                  [=](sim::Board& b) { return b.uart_chars_avail(base); });
}
int32_t rom_uart_get_nowait(uint32_t base) {
  return board_op(__builtin_return_address(0), [=](sim::Board& b) { return b.uart_get(base); });
}
bool rom_uart_put_nowait(uint32_t base, unsigned char byte) {
  return board_op(__builtin_return_address(0),
                  [=](sim::Board& b) { return b.uart_put(base, byte); });
}
void IntEnable(uint32_t interrupt) {
  board_op(__builtin_return_address(0), [=](sim::Board& b) { b.int_enable(interrupt); });
}
bool rom_int_master_enable() {
  return board_op(__builtin_return_address(0), [](sim::Board& b) { return b.int_master_enable(); });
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
