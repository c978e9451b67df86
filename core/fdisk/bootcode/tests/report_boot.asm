; Test boot sector: reports on the first serial port how it was started and
; then ends the emulator through its debug-exit port.
;
; The line it writes is "<tag> dl=XX status=XX lba=XXXXXXXX": the tag stored
; at TAG_OFFSET (tests patch it per copy so that each copy names itself), DL as
; it came in, and the status byte and the LBA of the partition entry at DS:SI.

        bits 16
        cpu 386
        org 0x7C00

COM1            equ 0x3F8
EXIT_PORT       equ 0xF4                ; qemu's isa-debug-exit
EXIT_VALUE      equ 0x10                ; qemu exits with (0x10 << 1) | 1 = 33
TAG_OFFSET      equ 0x100
TAG_SIZE        equ 32

start:
        mov bl, dl                      ; take what the loader handed over
        mov bh, [si]                    ; before DS changes
        mov ecx, [si + 8]
        cli
        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7C00
        sti
        cld

        mov si, tag
        call puts
        mov si, text_dl
        call puts
        mov al, bl
        call hex8
        mov si, text_status
        call puts
        mov al, bh
        call hex8
        mov si, text_lba
        call puts
        mov dx, 4
.lba:
        rol ecx, 8                      ; highest byte first
        mov al, cl
        push dx
        call hex8
        pop dx
        dec dx
        jnz .lba
        mov si, text_end
        call puts

        mov al, EXIT_VALUE
        out EXIT_PORT, al
.halt:
        hlt
        jmp .halt

; Writes the zero-ended text at SI.
puts:
        lodsb
        test al, al
        jz .done
        call putc
        jmp puts
.done:
        ret

; Writes AL as two hex digits.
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
        ; falls through

; Writes AL once the transmitter holds no byte.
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
text_status:    db " status=", 0
text_lba:       db " lba=", 0
text_end:       db 13, 10, 0

        times TAG_OFFSET - ($ - $$) db 0
tag:    db "FIXTURE", 0
        times TAG_OFFSET + TAG_SIZE - ($ - $$) db 0

        times 510 - ($ - $$) db 0
        dw 0xAA55
