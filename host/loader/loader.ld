/* The loader: the page of the setup gate, then its code, which starts with
   the other gates at fixed addresses (see layout.h), and its signal stack.
   The ELF headers are not loaded; the stack is not executable. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

PHDRS
{
  /* The setup gates' page and the code: one mapping, which Linux's first
     fault in it maps whole (a page of its own took one fault more and one
     more mapping at each exec); unmapping the gates' page splits it. */
  text PT_LOAD FLAGS (5);                /* R + X */
  bss PT_LOAD FLAGS (6);                 /* R + W */
  /* Without it Linux runs an i386 program with READ_IMPLIES_EXEC and an
     executable stack: everything readable would run code. */
  stack PT_GNU_STACK FLAGS (6);          /* R + W */
}

SECTIONS
{
  .gate 0xE0000000 : { KEEP (*(.gate)) } :text
  ASSERT (SIZEOF (.gate) == 0x1000, "the setup gates fill one page (see layout.h)")
  .text 0xE0001000 : { KEEP (*(.text.gates)) *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) } :text

  . = ALIGN (0x1000);
  ASSERT (. <= 0xE0002000, "the loader's code must fit in one page (see layout.h)")
  .bss 0xE0010000 (NOLOAD) : { *(.bss.signal_stack) *(.bss .bss.*) *(COMMON) } :bss
  .data : { *(.data .data.*) }
  ASSERT (SIZEOF (.data) == 0, "the loader has no initialised writable data")

  /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame .eh_frame_hdr)
                *(.interp) *(.dynamic) *(.got .got.plt .plt .rel.*) *(.init_array .ctors) }
}
