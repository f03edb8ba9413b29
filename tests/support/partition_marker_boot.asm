; A partition boot sector for the tests of the clean master-boot loader: it writes a marker and
; the SI it was started with, in hexadecimal, to the debug console port E9h, then halts.
        bits 16
        org 0x7C00
        xor ax, ax
        mov ds, ax
        mov bx, si
        mov si, marker
text:   lodsb
        test al, al
        jz digits
        out 0xE9, al
        jmp text
digits: mov cx, 4
digit:  rol bx, 4
        mov al, bl
        and al, 0x0F
        add al, '0'
        cmp al, '9'
        jbe put
        add al, 7
put:    out 0xE9, al
        loop digit
stop:   cli
        hlt
        jmp stop
marker: db "partition booted, SI=", 0
        times 510 - ($ - $$) db 0
        dw 0xAA55
