/*
 * Memory layout of a firmware image on the TM4C123GH6PM: 256 KiB of flash at
 * 0x00000000 and 32 KiB of SRAM at 0x20000000.
 *
 * Flash holds the vector table (first, at address 0, where the processor
 * reads its initial stack pointer and reset vector), then code, read-only
 * data, the constructor list and the initial values of .data and .tdata.
 *
 * SRAM starts with the stack, so that an overflow runs off the bottom of SRAM
 * into unmapped addresses and faults instead of overwriting variables. Then
 * come .data, the one TLS block (.tdata and .tbss, used by picolibc for errno)
 * and .bss. Nothing is left for a heap: the images have none.
 *
 * The memories and the ROM's API table are the chip's facts of
 * board/tm4c123_registers.h, which this script cannot include: the image
 * checks (tests/images/image_bounds_test.cpp) hold each link map's MEMORY and
 * rom_api_table to them.
 *
 * The image's link passes the stack size: --defsym=__STACK_SIZE=<bytes>.
 * _c_int00 (startup/reset.cpp) uses the symbols defined here.
 */

ENTRY(ResetISR)

MEMORY
{
  FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 256K
  SRAM (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

/* The ROM's API table: one word per driver group, each the address of that
   group's table of routine addresses (boot ROM at 0x01000000). */
PROVIDE(rom_api_table = 0x01000010);

SECTIONS
{
  .intvecs : {
    KEEP(*(.intvecs))
  } > FLASH

  .text : {
    *(.text.unlikely .text.unlikely.*)
    *(.text.startup .text.startup.*)
    *(.text .text.*)
    *(.gnu.linkonce.t.*)
  } > FLASH

  .rodata : {
    *(.rodata .rodata.*)
    *(.gnu.linkonce.r.*)
    *(.data.rel.ro .data.rel.ro.*)
  } > FLASH

  .init_array : ALIGN(4) {
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))
    KEEP(*(.init_array .ctors))
    __init_array_end = .;
    __fini_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*) SORT_BY_INIT_PRIORITY(.dtors.*)))
    KEEP(*(.fini_array .dtors))
    __fini_array_end = .;
  } > FLASH

  /* Unwind tables, should any library object bring them. */
  .ARM.extab : {
    *(.ARM.extab* .gnu.linkonce.armextab.*)
  } > FLASH

  .ARM.exidx : ALIGN(4) {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > FLASH

  .stack (NOLOAD) : ALIGN(8) {
    . += __STACK_SIZE;
  } > SRAM
  __stack_end = .;

  /* Copied from flash by _c_int00, a word at a time. */
  .data : ALIGN(4) {
    __data_start = .;
    *(.data .data.*)
    *(.gnu.linkonce.d.*)
    . = ALIGN(4);
    __data_end = .;
  } > SRAM AT > FLASH
  __data_source = LOADADDR(.data);

  /* The TLS block, copied and zeroed by picolibc's _init_tls. The thread
     pointer set by _set_tls sits __arm32_tls_tcb_offset bytes below
     __tls_base, where the linker's local-exec offsets expect it; so
     __tls_base must be where the linker's TLS segment starts, which is its
     first non-empty section (an empty .tdata may sit elsewhere). */
  .tdata : {
    *(.tdata .tdata.* .gnu.linkonce.td.*)
  } > SRAM AT > FLASH

  .tbss (NOLOAD) : {
    *(.tbss .tbss.* .gnu.linkonce.tb.*)
    *(.tcommon)
  } > SRAM

  __tls_base = SIZEOF(.tdata) > 0 ? ADDR(.tdata) : ADDR(.tbss);
  __tdata_source = LOADADDR(.tdata);
  __tdata_size = SIZEOF(.tdata);
  __tbss_offset = ADDR(.tbss) - __tls_base;
  __tbss_size = SIZEOF(.tbss);
  __tls_size = __tbss_offset + __tbss_size;
  __tls_align = MAX(ALIGNOF(.tdata), ALIGNOF(.tbss));
  __arm32_tls_tcb_offset = MAX(8, __tls_align);

  /* The linker does not advance the location counter over a TLS bss
     section; this reserves its bytes so that .bss does not overlap them. */
  .tbss_space (NOLOAD) : {
    . = ADDR(.tbss) + SIZEOF(.tbss);
  } > SRAM

  /* Zeroed by _c_int00, a word at a time. */
  .bss (NOLOAD) : ALIGN(4) {
    __bss_start = .;
    *(.bss .bss.*)
    *(.gnu.linkonce.b.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > SRAM

  /DISCARD/ : {
    *(.note .note.*)
    *(.eh_frame .eh_frame.*)
  }

  .comment 0 : { *(.comment) }
  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}

ASSERT(ADDR(.intvecs) == 0, "the vector table must sit at address 0")
ASSERT(SIZEOF(.intvecs) == 155 * 4, "the vector table must have 155 words")
ASSERT(__STACK_SIZE % 8 == 0, "__STACK_SIZE must be a multiple of 8")
ASSERT(__stack_end % 8 == 0, "the initial stack pointer must be 8-byte aligned")
ASSERT(__tbss_offset >= __tdata_size, "TLS zero-initialised data must follow the initialised")
