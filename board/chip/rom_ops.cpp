// Chip backend of the ROM driver operations of board/board.h.
//
// The boot ROM holds a table of driver groups; each group's entry points to a
// table of routine addresses, and each operation here calls one of them, in
// the group and slot of board/rom_ops.h's list. Every lookup goes through the
// one symbol rom_api_table, so that an image may link a table of its own
// there instead of the ROM's.
#include <cstdint>

#include "board/board.h"
#include "board/rom_ops.h"

// The ROM's API table (0x01000010, set by the linker script): entry g is the
// address of group g's table.
extern "C" const rom::Slot* const rom_api_table[];

#define PHS_ROM_CALL(function, routine, group, slot, result, parameters, arguments) \
  result function parameters { return rom_api_table[rom::group][slot].routine arguments; }
PHS_ROM_OPS(PHS_ROM_CALL)
#undef PHS_ROM_CALL
