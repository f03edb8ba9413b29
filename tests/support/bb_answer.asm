; A resident int 21h handler in front of DOS for the test machines: it answers function BBh with
; AH = 18h and its own segment in BX, and passes every other function on through the far
; pointer kept at offset 736h of its segment. It is placed at offset 400h of that segment.
bits 16
org 0x0400

saved_vector equ 0x0736

entry:
    cmp ah, 0xBB
    jne .chain
    mov ah, 0x18
    mov bx, cs
    iret
.chain:
    jmp far [cs:saved_vector]
