; A DOS-like int 21h entry for the test machines. It answers get-version (30h); a function it
; does not know comes back with AL = 0 and every other register as it was, after passing the
; critical-section hook (int 2Ah), as DOS does.
bits 16
org 0

entry:
    sti
    cmp ah, 0x30
    je .version
    push ax
    mov ax, 0x8002          ; int 2Ah AH=80h: begin critical section
    int 0x2A
    pop ax
    mov al, 0
    iret
.version:
    mov ax, 0x0005          ; DOS 5.0
    xor bx, bx
    xor cx, cx
    iret
