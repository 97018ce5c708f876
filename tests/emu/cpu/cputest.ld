/* The CPU test image: one loadable segment, physical 0x1000, run in
 * kseg0 at 0x80001000 like the kernel. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

PHDRS
{
  image PT_LOAD;
}

SECTIONS
{
  . = 0x80001000;
  .text : AT(0x1000) {
    *(.text.start)
    *(.text)
    *(.text.*)
  } :image
  .rodata : { *(.rodata) *(.rodata.*) } :image
  .data : { *(.data) *(.data.*) *(.sdata) } :image
  .bss : { *(.bss) *(.bss.*) *(.sbss) *(COMMON) } :image
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) *(.mdebug.*) }
}
