// What the QEMU runner's machine and its links' glue share: the links'
// UARTs, receive pins and interrupts.
#pragma once

#include <cstdint>

#include "board/board.h"
#include "board/tm4c123_registers.h"

namespace phqemu::links {

constexpr uint32_t kUartBase[2] = {board::kOperatorLink, board::kSensorLink};
// The receive pins, with their GPIOAFSEL and GPIODEN bits.
constexpr uint32_t kRxPort[2] = {tm4c123::gpio_port_base(tm4c123::pinmux_port(board::kPinPA0U0Rx)),
                                 tm4c123::gpio_port_base(tm4c123::pinmux_port(board::kPinPC4U1Rx))};
constexpr uint32_t kRxPin[2] = {
    1u << (tm4c123::pinmux_shift(board::kPinPA0U0Rx) / tm4c123::gpio::kPctlFieldBits),
    1u << (tm4c123::pinmux_shift(board::kPinPC4U1Rx) / tm4c123::gpio::kPctlFieldBits)};
constexpr uint32_t kLinkInterrupt[2] = {board::kOperatorLinkInterrupt, board::kSensorLinkInterrupt};
// The links' interrupts are in the NVIC's first words, the only ones read.
static_assert(kLinkInterrupt[0] - tm4c123::kFirstInterrupt < 32 &&
              kLinkInterrupt[1] - tm4c123::kFirstInterrupt < 32);
// read_line_setup reads UARTIBRD, UARTFBRD and UARTLCRH in one go.
static_assert(tm4c123::uart::kFbrd == tm4c123::uart::kIbrd + 4 &&
              tm4c123::uart::kLcrh == tm4c123::uart::kIbrd + 8);

inline const char* link_name(int link) { return link == 0 ? "operator" : "sensor"; }

}  // namespace phqemu::links
