; The clean master-boot loader: the first 256 bytes of a master boot record. The BIOS loads
; the record to 0000:7C00 and jumps to it with the boot drive in DL. The loader moves itself
; to 0000:0600, finds the one active entry of the partition table, loads that partition's
; first sector to 0000:7C00 and jumps to it with SI pointing at the entry.
;
; Assembled with nasm -f bin; the build checks the layout: code up to 0x8A, the three
; messages at 0x8B, 0xA3 and 0xC2, zero bytes from 0xDB to 0xFF.

        bits 16
        org 0x0600

loaded_at       equ 0x7C00
moved_to        equ 0x0600
partition_table equ moved_to + 0x1BE
entry_bytes     equ 16
entry_count     equ 4
boot_active     equ 0x80
end_mark        equ loaded_at + 0x1FE
read_attempts   equ 5

start:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, loaded_at
        mov ds, ax
        mov es, ax
        sti
        cld
        mov si, sp
        mov di, moved_to
        mov cx, 256                     ; 512 bytes, by words
        rep movsw
        jmp 0x0000:moved                ; on in the copy

moved:
        mov si, partition_table
        mov bl, entry_count
find_active:
        cmp byte [si], boot_active
        je found_active
        cmp byte [si], 0                ; an entry before the active one must be inactive
        jne invalid_table
        add si, entry_bytes
        dec bl
        jnz find_active
        int 0x18                        ; no active entry: the BIOS boot-failure interrupt
hang:
        jmp hang

found_active:                           ; SI stays on the active entry
        mov di, si
check_rest:
        dec bl
        jz load_boot_sector
        add di, entry_bytes
        cmp byte [di], 0                ; every entry after it must be inactive
        je check_rest
invalid_table:
        mov si, invalid_text
        jmp show_message

load_boot_sector:
        mov bp, read_attempts
read_attempt:
        mov dx, [si]                    ; DL the drive (the boot indicator), DH the head
        mov cx, [si + 2]                ; the cylinder-sector pair
        mov bx, loaded_at
        mov ax, 0x0201                  ; read one sector
        int 0x13
        jnc check_end_mark
        mov dl, [si]
        xor ax, ax                      ; reset the disk and try again
        int 0x13
        dec bp
        jnz read_attempt
        mov si, error_text
        jmp show_message

check_end_mark:
        cmp word [end_mark], 0xAA55
        jne missing_system
        jmp 0x0000:loaded_at            ; SI points at the active entry of the copy
missing_system:
        mov si, missing_text

show_message:                           ; the text at SI up to its zero byte, then a halt
        lodsb
        test al, al
        jz hang
        mov ah, 0x0E                    ; teletype output, page 0
        mov bx, 7
        int 0x10
        jmp show_message

        times 0x8B - ($ - $$) db 0
invalid_text:
        db "Invalid partition table", 0
error_text:
        db "Error loading operating system", 0
missing_text:
        db "Missing operating system", 0
        times 256 - ($ - $$) db 0
