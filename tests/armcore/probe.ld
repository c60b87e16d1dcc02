/* The ARM core's probe program: flash at 0, SRAM at 0x20000000 with the
   stack first, 1 KiB unless the link passes --defsym=__STACK_SIZE=<bytes>.
   Its .data is not copied: the core's tests read SRAM only after the
   program wrote what they check. */
MEMORY
{
  FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 256K
  SRAM (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}
SECTIONS
{
  .intvecs : { KEEP(*(.intvecs)) } > FLASH
  .text : { *(.text*) } > FLASH
  .stack (NOLOAD) : ALIGN(8) {
    __stack_start = .;
    . += DEFINED(__STACK_SIZE) ? __STACK_SIZE : 0x400;
  } > SRAM
  __stack_end = .;
  .data (NOLOAD) : { *(.data*) } > SRAM
}
