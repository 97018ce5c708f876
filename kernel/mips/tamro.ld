/* The image is loaded at physical 0x1000 and runs in kseg0. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(kernel_entry)

PHDRS
{
  kernel PT_LOAD;
}

SECTIONS
{
  . = 0x80001000;
  _text = .;
  .text : AT(0x1000) {
    *(.text.entry)
    *(.text)
    *(.text.[!i]*)
    *(.fixup)
  } :kernel
  . = ALIGN(16);
  __ex_table : {
    __start___ex_table = .;
    *(__ex_table)
    __stop___ex_table = .;
  }
  _etext = .;

  .rodata : {
    *(.rodata) *(.rodata.*)
    . = ALIGN(4);
    __ktest_start = .;
    KEEP(*(.ktest.early))
    KEEP(*(.ktest))
    __ktest_end = .;
  }
  __ksymtab : { __start___ksymtab = .; *(__ksymtab) __stop___ksymtab = .; }
  __kstrtab : { *(.kstrtab) }

  . = ALIGN(8192);
  _data = .;
  .data : {
    *(.data.init_task)
    *(.data)
    *(.data.[!i]*)
  }
  _edata = .;

  /* Boot-only code and data, freed by the init thread. */
  . = ALIGN(4096);
  __init_begin = .;
  .text.init : { *(.text.init) }
  .data.init : { *(.data.init) }
  . = ALIGN(16);
  /* One input section per table slot (".setup.init.NN"), in slot order. */
  .setup.init : {
    __setup_start = .;
    KEEP(*(SORT_BY_NAME(.setup.init.*)))
    __setup_end = .;
  }
  .initcall.init : {
    __initcall_start = .;
    KEEP(*(SORT_BY_NAME(.initcall.init.*)))
    __initcall_end = .;
  }
  . = ALIGN(4096);
  __init_end = .;

  .bss : {
    __bss_start = .;
    *(.sbss) *(.sbss.*) *(.bss) *(.bss.*) *(COMMON)
    . = ALIGN(4);
  }
  _end = .;

  /DISCARD/ : {
    *(.comment) *(.note*) *(.MIPS.abiflags) *(.MIPS.options) *(.reginfo)
    *(.pdr) *(.gnu.attributes) *(.eh_frame) *(.eh_frame_hdr)
  }
  .init_array : { *(.init_array*) *(.ctors*) }
  ASSERT(SIZEOF(.init_array) == 0, "the kernel must not have global constructors")
  .mdebug.abi32 0 : { *(.mdebug.abi32) }
  .debug_info 0 : { *(.debug_info) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line) }
  .debug_str 0 : { *(.debug_str) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_frame 0 : { *(.debug_frame) }
  .debug_addr 0 : { *(.debug_addr) }
  .debug_str_offsets 0 : { *(.debug_str_offsets) }
}
