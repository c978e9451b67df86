; The stage file of the test kit's recovery loader activations: the program
; the loader's boot record loads and starts at 0000:8000 with DL = the BIOS
; disk and SI = the boot record (0000:7C00).
;
; It prints "WAKEGUARD STAGE OK", then reads the first line of KQZ.DAT the
; way the loader finds its files: the level-2 table that the boot record's
; patch record names, the map index, the block map, the loader directory
; (its first block, named by the table's head) and the file's first block.
; It prints that line (on the screen and the first serial port) and ends
; the machine through the isa-debug-exit port (a machine without that port
; halts).

        bits 16
        cpu 386
        org 0x8000

L2              equ 0x1000              ; the level-2 table's sector
WORK            equ 0x1200              ; one sector of a map
DIRSEC          equ 0x1400              ; the directory's first sector
DATA            equ 0x1600              ; the file's first sector
PACKET          equ 0x0800

start:
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov [drive], dl
        mov [record], si
        mov si, banner
        call print
        mov si, [record]
        mov eax, [si + 115 + 72]        ; the level-2 table's sector
        mov di, L2
        call read_sector
        jc fail
        cmp dword [L2], "KFN1"
        jne fail
        mov eax, [L2 + 16]              ; the directory's first block
        call block_sector
        jc fail
        mov di, DIRSEC
        call read_sector
        jc fail
        mov bx, DIRSEC
        mov cx, 16
.scan:
        mov si, bx
        mov di, kqz_name
        push cx
        mov cx, 11
        repe cmpsb
        pop cx
        je .found
        add bx, 32
        loop .scan
        jmp fail
.found:
        movzx eax, word [bx + 20]
        shl eax, 16
        mov ax, [bx + 26]
        sub eax, 2
        call block_sector
        jc fail
        mov di, DATA
        call read_sector
        jc fail
        mov si, DATA
        mov cx, 120
.line:
        lodsb
        cmp al, 10
        je .done
        cmp al, 13
        je .done
        test al, al
        jz .done
        call putc
        loop .line
.done:
        mov si, newline
        call print
        mov al, 0x10
        out 0xF4, al
.halt:
        hlt
        jmp .halt

fail:
        mov si, failed
        call print
        jmp start.halt

; EAX = block index of the content area -> EAX = its first absolute sector.
; The level-2 table gives the map-index block, the map index the block-map
; block, the block map the block's cluster. CF on a read error.
block_sector:
        movzx ecx, word [L2 + 20]       ; sectors per block
        mov [spb], ecx
        shl ecx, 7                      ; entries per block
        xor edx, edx
        div ecx                         ; EAX = n / c, EDX = i3
        mov [i3], edx
        xor edx, edx
        div ecx                         ; EAX = i1, EDX = i2
        mov [i2], edx
        mov ebx, [L2 + 24 + eax * 4]    ; map-index block's cluster
        mov eax, [i2]
        call map_entry
        jc .out
        mov ebx, eax                    ; block-map block's cluster
        mov eax, [i3]
        call map_entry
        jc .out
        mul dword [spb]
        add eax, [L2 + 4]
        clc
.out:
        ret

; EBX = cluster of a map block, EAX = entry index -> EAX = the entry.
map_entry:
        push eax
        mov eax, ebx
        mul dword [spb]
        add eax, [L2 + 4]
        pop edx
        push edx
        shr edx, 7                      ; the entry's sector in the block
        add eax, edx
        mov di, WORK
        call read_sector
        pop edx
        jc .out
        and edx, 127
        mov eax, [WORK + edx * 4]
        clc
.out:
        ret

; Reads sector EAX to 0000:DI; CF on failure.
read_sector:
        pushad
        mov si, PACKET
        mov word [si], 0x0010
        mov word [si + 2], 1
        mov [si + 4], di
        mov word [si + 6], 0
        mov [si + 8], eax
        mov dword [si + 12], 0
        mov dl, [drive]
        mov ah, 0x42
        int 0x13
        popad
        ret

print:
        lodsb
        test al, al
        jz .out
        call putc
        jmp print
.out:
        ret

; Each character goes to the screen and to the first serial port, which a
; test reads once the machine has ended.
putc:
        pusha
        mov dx, 0x3F8
        out dx, al
        mov ah, 0x0E
        mov bx, 0x0007
        int 0x10
        popa
        ret

banner:   db "WAKEGUARD STAGE OK", 13, 10, 0
newline:  db 13, 10, 0
failed:   db "WAKEGUARD STAGE FAILED", 13, 10, 0
kqz_name: db "KQZ     DAT"
drive:    db 0
record:   dw 0
spb:      dd 0
i2:       dd 0
i3:       dd 0
