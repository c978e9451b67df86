; Loader of the master boot record: bytes 0-425 of sector 0.
;
; The firmware reads sector 0 of the boot disk to 0000:7C00 and jumps there
; with DL = the BIOS number of that disk. This loader brings the next boot
; sector to the same address, so it first moves itself out of the way.
;
; Sector 0 as the loader sees it:
;   0-425    this code and its texts
;   426-439  the advanced-boot area (14-byte form):
;              426-429 LBA of the boot sector to start instead of the active
;                      partition's, 430-433 saved real partition types,
;              434     BIOS number of the disk that holds that sector (bit 7
;                      set: the record is valid), 435 flags, 436 reserved,
;              437     checksum (bytes 426-439 add up to 0 modulo 256),
;              438-439 the word 14
;   440-443  disk signature, 444-445 reserved
;   446-509  the four partition entries, 510-511 the signature 55 AA
;
; Memory while the loader runs (segment 0 throughout):
;   0000:0600-07FF  the copy of sector 0 that runs
;   0000:0800-080F  a partition entry made up for the advanced-boot target
;   0000:0810-081F  the disk address packet of an extended read
;   below 0000:7C00 the stack
;   0000:7C00-7DFF  the boot sector that is read and started
;
; The started boot sector gets CS:IP = 0000:7C00, DL = its BIOS disk and
; DS:SI (and BP) = the partition entry it comes from, as boot sectors expect.

        bits 16
        cpu 386

RELOC           equ 0x0600
LOAD            equ 0x7C00
CODE_SIZE       equ 426
AREA            equ RELOC + 426         ; advanced-boot area, 14 bytes
AREA_SECTOR     equ RELOC + 426
AREA_DISK       equ RELOC + 434
AREA_LENGTH     equ RELOC + 438
TABLE           equ RELOC + 446
MADE_ENTRY      equ 0x0800
PACKET          equ 0x0810
LOADED_SIGN     equ LOAD + 510
READ_TRIES      equ 4

        org RELOC

start:
        cli                             ; no interrupt while SS:SP is half set
        xor ax, ax
        mov ss, ax
        mov sp, LOAD
        mov ds, ax
        mov es, ax
        sti
        cld
        mov si, LOAD                    ; move the whole sector, table included,
        mov di, RELOC                   ; so that 7C00 is free for the next one
        mov cx, 256
        rep movsw
        mov cx, 16                      ; DI = 0800 now: clear the made-up
        rep stosw                       ; entry and the packet
        jmp 0:relocated                 ; go on in the copy, with CS = 0

relocated:
        mov [boot_drive], dl

; The advanced-boot record counts only when the area carries the word 14, its
; bytes add up to 0 and the disk number has bit 7 set. A target that cannot be
; read or holds no boot sector is skipped in favour of the active partition.
        cmp word [AREA_LENGTH], 14
        jne find_active
        mov si, AREA
        mov cx, 14
        xor ah, ah
.sum:
        lodsb
        add ah, al                      ; LOOP leaves the flags of this ADD
        loop .sum
        jnz find_active
        mov dl, [AREA_DISK]
        test dl, dl
        jns find_active
        mov eax, [AREA_SECTOR]
        ; A boot sector reads its own start from the entry at DS:SI, so the
        ; target gets an entry of its own: active, its LBA, nothing else.
        mov si, MADE_ENTRY
        mov byte [si], 0x80
        mov [si + 8], eax
        call read_boot_sector
        jnc chain

; The first entry marked 0x80 that is in use is the one to start.
find_active:
        mov dl, [boot_drive]
        mov si, TABLE
        mov cx, 4
.scan:
        cmp byte [si], 0x80
        jne .next
        cmp byte [si + 4], 0            ; type 0: an unused slot
        jne .found
.next:
        add si, 16
        loop .scan
        mov di, msg_no_active
        jmp fail
.found:
        mov eax, [si + 8]
        call read_boot_sector
        jc fail

chain:                                  ; SI = entry, DL = disk
        mov bp, si
        jmp 0:LOAD

; Shows the zero-ended text at DI through the BIOS teletype and stops. The
; CPU halts with interrupts on, so the keyboard can still restart the machine.
fail:
        mov si, di
.char:
        lodsb
        test al, al
        jz .halt
        mov ah, 0x0E
        mov bx, 0x0007
        int 0x10
        jmp .char
.halt:
        hlt
        jmp .halt

; Reads sector EAX of BIOS disk DL to 0000:7C00 and checks its signature.
; Keeps EAX, DL and SI; uses BP to count the tries. CF clear: a boot sector is
; there; CF set: DI = the text that says why not.
read_boot_sector:
        mov di, msg_invalid
        test eax, eax                   ; sector 0 of our own disk is this very
        jnz .lba_ok                     ; loader: starting it would loop for ever
        cmp dl, [boot_drive]
        je .fail
.lba_ok:
        ; A read that reports success without moving data must not pass the
        ; signature check on what was left at 7C00 before.
        mov word [LOADED_SIGN], 0
        mov di, msg_read
        mov bp, READ_TRIES
.try:
        pushad
        call read_sector
        popad
        jnc .check
        pushad                          ; reset the disk and try again
        xor ah, ah
        int 0x13
        popad
        dec bp
        jnz .try
        jmp .fail
.check:
        mov di, msg_invalid
        cmp word [LOADED_SIGN], 0xAA55
        je .done                        ; equal: CF is clear
.fail:
        stc
.done:
        ret

; One attempt to read sector EAX of BIOS disk DL to 0000:7C00: the extended
; read when the BIOS offers it for this disk, else a CHS read through the
; geometry the BIOS reports. May change every register but the segment ones.
; CF set on failure.
read_sector:
        push eax
        push dx
        mov ah, 0x41                    ; extended functions present?
        mov bx, 0x55AA
        int 0x13
        pop dx
        pop eax
        jc .chs
        cmp bx, 0xAA55
        jne .chs
        test cl, 1                      ; bit 0: the packet interface
        jz .chs
        mov si, PACKET
        mov dword [si], 0x00010010      ; packet size 16, one sector
        mov word [si + 4], LOAD         ; to 0000:7C00 (segment word stays 0)
        mov [si + 8], eax               ; LBA bits 32-63 stay 0
        mov ah, 0x42
        int 0x13
        ret

.chs:
        push eax
        push dx
        mov ah, 0x08                    ; DH = highest head, CL 0-5 = sectors per track
        int 0x13
        push word 0                     ; a floppy BIOS points ES:DI at its
        pop es                          ; parameter table; ES must be 0 again
        mov bl, dh
        pop dx
        pop eax
        jc .ret
        and cx, 0x3F
        jz .error                       ; no geometry: nothing to compute with
        movzx ecx, cx
        movzx ebx, bl
        inc bx                          ; number of heads
        push dx
        xor edx, edx
        div ecx                         ; EAX = track, EDX = sector - 1
        mov cx, dx
        inc cx
        xor edx, edx
        div ebx                         ; EAX = cylinder, EDX = head
        cmp eax, 1023                   ; beyond what a CHS address can reach
        ja .too_far
        mov ch, al                      ; cylinder bits 0-7
        shl ah, 6
        or cl, ah                       ; cylinder bits 8-9 in CL bits 6-7
        mov al, dl
        pop dx
        mov dh, al
        mov bx, LOAD
        mov ax, 0x0201                  ; read one sector to ES:BX
        int 0x13
        ret
.too_far:
        pop dx
.error:
        stc
.ret:
        ret

boot_drive:     db 0
msg_no_active:  db 13, 10, "No active partition", 0
msg_read:       db 13, 10, "Boot sector read error", 0
msg_invalid:    db 13, 10, "Invalid boot sector", 0

        times CODE_SIZE - ($ - $$) db 0
