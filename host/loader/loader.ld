/* The loader: its first page ends in the setup gate, its second page starts
   with the other gates; code, read-only data and the signal stack follow. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

PHDRS
{
  text PT_LOAD FILEHDR PHDRS FLAGS (5);  /* R + X */
  bss PT_LOAD FLAGS (6);                 /* R + W */
}

SECTIONS
{
  . = 0xE0000000 + SIZEOF_HEADERS;
  .setup_gate 0xE0000FFE : { KEEP (*(.text.setup_gate)) } :text
  .text 0xE0001000 : { KEEP (*(.text.gates)) *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) } :text
  ASSERT (ADDR (.setup_gate) + SIZEOF (.setup_gate) == ADDR (.text), "the setup gate must end its page")

  . = ALIGN (0x1000);
  .bss (NOLOAD) : { *(.bss .bss.*) *(COMMON) } :bss
  .data : { *(.data .data.*) }
  ASSERT (SIZEOF (.data) == 0, "the loader has no initialised writable data")

  /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame .eh_frame_hdr)
                *(.interp) *(.dynamic) *(.got .got.plt .plt .rel.*) *(.init_array .ctors) }
}
