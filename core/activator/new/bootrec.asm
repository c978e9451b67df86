; Boot record of the recovery loader: one sector inside the activation file.
;
; Our MBR loader (or any loader that follows the MBR's loader record) reads
; this sector to 0000:7C00 and jumps there with DL = the BIOS number of its
; disk. It reads the sector list named by the patch record, loads the stage
; file's sectors one by one from 0000:8000 on and starts the stage with
; DL = the disk and SI = 7C00, the address of this record, so that the stage
; finds the patch record (level-2 table, geometry) where it lies here.
;
; Layout (the activator patches the record in place):
;     0-2   E9 CA 00, a near jump to the code at 205
;     3-6   the loader identification (type, version, check byte)
;   115-198 the patch record: further table sectors (115-186), the level-2
;           table's sector (187), the sector list's sector (191), heads and
;           sectors per track (195, 197); "PATCH FIELDS" until patched
;   205-    the code, then the message and the marker "BRAMBLE SYS" at 477
;   510-511 55 AA
;
; Memory: 0000:0600-07FF the sector list, 0000:0800-080F the disk address
; packet, the stage from 0000:8000 on (at most 128 sectors), stack below 7C00.

        bits 16
        cpu 386

LOAD            equ 0x7C00
LIST            equ 0x0600
PACKET          equ 0x0800
STAGE_SEGMENT   equ 0x0800              ; 0800:0000 = 0000:8000
PATCH           equ 115
LEVEL2_SECTOR   equ PATCH + 72
LIST_SECTOR     equ PATCH + 76
MAX_SECTORS     equ 128

        org LOAD

        jmp near code                   ; E9 CA 00
        times 115 - ($ - $$) db 0
patch_record:
        times 72 db 0
        db "PATCH FIELDS"
        times 205 - ($ - $$) db 0

code:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, LOAD
        mov ds, ax
        mov es, ax
        sti
        cld
        mov [drive], dl
        mov eax, [LOAD + LIST_SECTOR]   ; the sector list
        test eax, eax
        jz fail
        mov bx, LIST >> 4
        call read_sector
        jc fail
        mov si, LIST
        mov bx, STAGE_SEGMENT
        xor cx, cx
.next:
        cmp cx, MAX_SECTORS
        jae .start
        mov eax, [si]
        test eax, eax
        jz .start
        push si
        push cx
        call read_sector
        pop cx
        pop si
        jc fail
        add bx, 0x20                    ; 512 bytes further
        add si, 4
        inc cx
        jmp .next
.start:
        test cx, cx
        jz fail
        mov dl, [drive]
        mov si, LOAD
        jmp 0:0x8000

; Reads sector EAX of the disk to BX:0000 with the extended read. CF set on
; failure. Keeps BX.
read_sector:
        mov di, PACKET
        mov word [di], 0x0010           ; size, reserved
        mov word [di + 2], 1            ; one sector
        mov word [di + 4], 0            ; offset
        mov [di + 6], bx                ; segment
        mov [di + 8], eax               ; LBA, low
        mov dword [di + 12], 0          ; LBA, high
        mov si, di
        mov dl, [drive]
        mov ah, 0x42
        int 0x13
        ret

; Shows the message, waits for a key and hands the boot on to the firmware.
fail:
        mov si, message
.char:
        lodsb
        test al, al
        jz .key
        mov ah, 0x0E
        mov bx, 0x0007
        int 0x10
        jmp .char
.key:
        xor ax, ax
        int 0x16
        int 0x18

drive:  db 0x80

        times 440 - ($ - $$) db 0
message:
        db "Non-system disk, press any key...", 7, 0
        times 477 - ($ - $$) db 0
        db "BRAMBLE SYS"
        times 510 - ($ - $$) db 0
        dw 0xAA55
