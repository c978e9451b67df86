; Test stand-in for a system loader: loaded at 2000:0000 by the NTFS boot
; program, it writes "<tag> dl=XX" on the first serial port and ends qemu
; through its debug-exit port. Tests patch the tag per copy. The filler makes
; the file span several reads (more than 64 KiB) so that a loader that loses
; its place between reads never reaches the end where the check lies.

        bits 16
        cpu 386
        org 0

COM1            equ 0x3F8
EXIT_PORT       equ 0xF4
EXIT_VALUE      equ 0x10                ; qemu exits with (0x10 << 1) | 1 = 33
TAG_OFFSET      equ 0x100
TAG_SIZE        equ 32
FILLER          equ 90000

start:
        mov bl, dl
        push cs
        pop ds
        cld
        ; The last word of the file must have arrived as well.
        mov ax, cs
        add ax, (tail - start) >> 4
        mov es, ax
        cmp word [es:(tail - start) & 0x0F], 0x4B4F   ; "OK"
        jne .halt
        mov si, tag
        call puts
        mov si, text_dl
        call puts
        mov al, bl
        call hex8
        mov si, text_end
        call puts
        mov al, EXIT_VALUE
        out EXIT_PORT, al
.halt:
        hlt
        jmp .halt

puts:
        lodsb
        test al, al
        jz .done
        call putc
        jmp puts
.done:
        ret

hex8:
        push ax
        shr al, 4
        call .digit
        pop ax
        and al, 0x0F
.digit:
        and al, 0x0F
        add al, '0'
        cmp al, '9'
        jbe putc
        add al, 'A' - '9' - 1

putc:
        push dx
        push ax
        mov dx, COM1 + 5
.wait:
        in al, dx
        test al, 0x20
        jz .wait
        pop ax
        mov dx, COM1
        out dx, al
        pop dx
        ret

text_dl:        db " dl=", 0
text_end:       db 13, 10, 0

        times TAG_OFFSET - ($ - $$) db 0
tag:    db "LOADER", 0
        times TAG_OFFSET + TAG_SIZE - ($ - $$) db 0
        times FILLER db 0x90
tail:   dw 0x4B4F
