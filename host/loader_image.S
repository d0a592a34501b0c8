// The loader's image, carried inside the host so that no file on disk can
// stand in for it.
        .section .rodata
        .balign 16
        .globl  vorlan_loader_image_start
        .globl  vorlan_loader_image_end
vorlan_loader_image_start:
        .incbin VORLAN_LOADER_FILE
vorlan_loader_image_end:
        .section .note.GNU-stack, "", @progbits
