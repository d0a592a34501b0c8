/* A Vorlan program image: one read+execute segment holding the ELF header,
   code and read-only data, and one writable segment of zero-filled data that
   takes no bytes in the file.  Nothing else is loaded. */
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
  . = 0x08048000 + SIZEOF_HEADERS;
  .text : { *(.text.startup .text.startup.*) *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) } :text

  . = ALIGN (0x1000);
  .bss (NOLOAD) : { *(.bss .bss.*) *(COMMON) } :bss

  /* Where the library raises its kernel call traps; read by the host, not
     loaded. */
  .vorlan.call_sites 0 : { KEEP (*(.vorlan.call_sites)) }

  /* Initialised writable data, constructors and relocations have no place
     in a program that the kernel maps as it stands. */
  .data : { *(.data .data.*) }
  ASSERT (SIZEOF (.data) == 0, "initialised writable data is not supported")
  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
  ASSERT (SIZEOF (.init_array) == 0, "static constructors are not supported")

  /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame .eh_frame_hdr)
                *(.interp) *(.dynamic) *(.got .got.plt .plt .rel.*) }
}
