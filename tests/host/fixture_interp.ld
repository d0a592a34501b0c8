/* An i386 image that names an interpreter and has no dynamic section, so
   that the host's refusal of an interpreter is seen on its own. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(_start)
PHDRS
{
  interp PT_INTERP;
  text PT_LOAD FILEHDR PHDRS FLAGS (5);
}
SECTIONS
{
  . = 0x08048000 + SIZEOF_HEADERS;
  .interp : { *(.interp) } :text :interp
  .text : { *(.text .text.*) } :text
  /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame) *(.dynamic) }
}
