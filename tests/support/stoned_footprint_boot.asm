; A boot sector for QEMU tests: it leaves Stoned's memory footprint in the machine and halts.
; At 9F80:0000 it puts the bytes that the memory check recognises (the key word and the further
; bytes) and the old int 13h vector at +9, points vector 13h and the DOS disk chain pointer at
; 9F80:0020 and lowers the memory count to 638 KiB. It is no virus: nothing else is there.
; When done it writes 'K' to the debug console port E9h.
bits 16
org 0x7C00

start:
    cli
    xor ax, ax
    mov ds, ax
    mov ax, 0x9F80
    mov es, ax
    mov word [0x0413], 638
    mov word [es:0x0000], 0x05EA
    mov word [es:0x007F], 0x03B1
    mov word [es:0x00FB], 0x07B9
    mov byte [es:0x00FD], 0x00
    mov word [es:0x0106], 0x03B9
    mov byte [es:0x0108], 0x00
    mov ax, [0x004C]
    mov [es:0x0009], ax
    mov ax, [0x004E]
    mov [es:0x000B], ax
    mov word [0x004C], 0x0020
    mov word [0x004E], 0x9F80
    mov word [0x07B4], 0x0020
    mov word [0x07B6], 0x9F80
    mov al, 'K'
    out 0xE9, al
.halt:
    hlt
    jmp .halt

    times 510 - ($ - $$) db 0
    dw 0xAA55
