; Boot program of an NTFS volume: the first clusters of $Boot.
;
; A master boot record starts sector 0 of the volume at 0000:7C00 with DL = the
; BIOS disk. The program reads the rest of itself, then the volume's master
; file table through the boot sector's fields, looks "BOOTMGR" (else "NTLDR")
; up in the root folder's $I30 index (the root node and, through
; $INDEX_ALLOCATION, the index blocks below it), loads the file's unnamed
; $DATA to 2000:0000 and jumps there with DL = the BIOS disk.
;
; Every read is an extended (LBA) read of sector "hidden sectors + n", so the
; volume is found wherever its partition starts. Records and index blocks get
; their update sequence checked and removed (stride 512 bytes).
;
; Sector 0 holds the parameter fields (the format fills them), the code that
; loads the rest of the program, the disk read and the error display; the
; search and the loading follow in the next sectors.
;
; Memory while the program runs:
;   0000:0600-060F  the disk address packet
;   0000:7C00-8BFF  this program (PROGRAM_SIZE bytes)
;   0000:9000-9FFF  a bounce sector for records smaller than a sector
;   1000:0000-3FFF  record 0 ($MFT), kept for the mapping of every record
;   1000:4000-7FFF  the record being read (the root folder, then the file)
;   1000:8000-FFFF  the index block being read
;   2000:0000-9EFFF the loaded file (at most LOAD_LIMIT bytes)

        bits 16
        cpu 386
        org 0x7C00

PROGRAM_SIZE    equ 4096
PACKET          equ 0x0600
BOUNCE          equ 0x9000
BUFFER_SEG      equ 0x1000
MFT0            equ 0x0000
RECORD          equ 0x4000
INDEX           equ 0x8000
BUFFER_LIMIT    equ 0x4000                ; records: at most 16 KiB
INDEX_LIMIT     equ 0x8000                ; index blocks: at most 32 KiB
LOAD_SEG        equ 0x2000
LOAD_LIMIT      equ 0x7F000               ; 2000:0000 up to the BIOS data below 9F000
CHUNK_BYTES     equ 0x8000                ; one read moves at most 32 KiB
READ_TRIES      equ 4
MAX_DEPTH       equ 16                    ; index levels followed before giving up

; ---------------------------------------------------------------------------
; Sector 0: the parameter fields, at the offsets every NTFS reader expects.

start:
        jmp short main                    ; EB 52
        nop                               ; 90
        db "NTFS    "                     ; 0x03 OEM identifier
bytes_per_sector:       dw 0              ; 0x0B
sectors_per_cluster:    db 0              ; 0x0D
                        times 0x15 - ($ - $$) db 0
                        db 0xF8           ; 0x15 media descriptor
                        times 0x18 - ($ - $$) db 0
sectors_per_track:      dw 0              ; 0x18
heads:                  dw 0              ; 0x1A
hidden_sectors:         dd 0              ; 0x1C
                        dd 0              ; 0x20
                        db 0x80, 0, 0x80, 0 ; 0x24 drive number, 0x26 signature
total_sectors:          dq 0              ; 0x28
mft_lcn:                dq 0              ; 0x30
mft_mirr_lcn:           dq 0              ; 0x38
record_code:            db 0              ; 0x40
                        times 3 db 0
index_code:             db 8              ; 0x44
                        times 3 db 0
serial_number:          dq 0              ; 0x48
                        dd 0              ; 0x50 checksum

%if ($ - $$) != 0x54
%error "the parameter fields must end at 0x54"
%endif

main:
        cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x7C00
        sti
        cld
        jmp 0:.normalised                 ; some loaders start us at 07C0:0000
.normalised:
        mov [drive], dl

        mov ah, 0x41                      ; extended reads are the only reads
        mov bx, 0x55AA
        int 0x13
        mov si, msg_read
        jc fail
        cmp bx, 0xAA55
        jne fail
        test cl, 1
        jz fail

        ; The rest of the program: the sectors after the one the loader read.
        movzx ecx, word [bytes_per_sector]
        mov si, msg_read
        cmp cx, 512
        jb fail
        mov ax, PROGRAM_SIZE - 1
        xor dx, dx
        div cx                            ; AX = sectors that hold the program - 1
        mov cx, ax
        jcxz .loaded
        mov bx, 0x7C00
        add bx, [bytes_per_sector]
        mov eax, 1
        xor edx, edx
        call read_sectors
.loaded:
        jmp stage2

; Reads CX sectors (at most what CHUNK_BYTES holds) from volume sector EDX:EAX
; to ES:BX. Keeps every register. Shows the read error and stops when the
; disk refuses READ_TRIES times.
read_sectors:
        pushad
        add eax, [hidden_sectors]
        adc edx, 0
        mov si, PACKET
        mov word [si], 0x0010
        mov [si + 2], cx
        mov [si + 4], bx
        mov [si + 6], es
        mov [si + 8], eax
        mov [si + 12], edx
        mov bp, READ_TRIES
.try:
        mov si, PACKET
        mov dl, [drive]
        mov ah, 0x42
        int 0x13
        jnc .done
        xor ah, ah                        ; reset the disk and try again
        mov dl, [drive]
        int 0x13
        dec bp
        jnz .try
        mov si, msg_read
        jmp fail
.done:
        popad
        ret

; Shows the zero-ended text at DS:SI and stops. The CPU halts with interrupts
; on, so the keyboard can still restart the machine.
fail:
        push cs
        pop ds
        call show
        mov si, msg_restart
        call show
.halt:
        hlt
        jmp .halt

; Shows the zero-ended text at DS:SI.
show:
        lodsb
        test al, al
        jz .done
        mov ah, 0x0E
        mov bx, 0x0007
        int 0x10
        jmp show
.done:
        ret

drive:          db 0
; A BIOS without extended reads and a sector size the program cannot use
; end as a read error too: the volume cannot be read either way.
msg_read:       db 13, 10, "A disk read error occurred", 0
msg_restart:    db 13, 10, "Press Ctrl+Alt+Del to restart", 0

        times 510 - ($ - $$) db 0
        dw 0xAA55

; ---------------------------------------------------------------------------
; The following sectors.

stage2:
        ; Cluster and record geometry from the parameter fields.
        movzx eax, byte [sectors_per_cluster]
        cmp al, 0xE0
        jbe .factor
        mov cl, al
        neg cl                            ; 256 - value
        mov eax, 1
        shl eax, cl
.factor:
        mov si, msg_read
        test eax, eax
        jz fail
        mov [cluster_sectors], eax
        movzx ecx, word [bytes_per_sector]
        mul ecx
        mov [cluster_bytes], eax
        movsx ecx, byte [record_code]
        test ecx, ecx
        jle .bytes
        mul ecx                           ; a positive code counts clusters
        jmp .record
.bytes:
        neg cl
        cmp cl, 31
        ja fail
        mov eax, 1
        shl eax, cl
.record:
        cmp eax, 1024
        jb fail
        cmp eax, BUFFER_LIMIT
        ja fail
        mov [record_size], eax

        ; Record 0 through the boot sector's cluster; from then on every record
        ; is found through $MFT's own run list.
        mov word [mft_data], 0xFFFF
        xor eax, eax
        mov di, MFT0
        call read_record
        mov eax, TYPE_DATA
        xor cx, cx
        mov si, MFT0
        call find_attribute
        mov si, msg_missing
        jc fail
        cmp byte [fs:bx + 8], 0
        je fail
        mov [mft_data], bx

        ; The root folder's index.
        mov eax, 5
        mov di, RECORD
        call read_record
        mov eax, TYPE_INDEX_ROOT
        mov cx, 4
        mov si, RECORD
        call find_attribute
        mov si, msg_missing
        jc fail
        cmp byte [fs:bx + 8], 0
        jne fail
        add bx, [fs:bx + 0x14]            ; the root's value
        mov eax, [fs:bx + 8]              ; bytes per index block
        cmp eax, INDEX_LIMIT
        ja fail
        movzx ecx, word [bytes_per_sector]
        cmp eax, ecx
        jb fail
        mov [block_size], eax
        mov ecx, 512                      ; VCNs count 512-byte units in blocks
        cmp eax, [cluster_bytes]          ; smaller than a cluster, else clusters
        jb .unit
        mov ecx, [cluster_bytes]
.unit:
        mov [vcn_bytes], ecx
        mov [root_value], bx
        mov eax, TYPE_INDEX_ALLOCATION
        mov cx, 4
        mov si, RECORD
        call find_attribute
        jnc .allocation
        mov bx, 0xFFFF                    ; a small root has no blocks
.allocation:
        mov [index_allocation], bx

        mov di, name_bootmgr
        call look_up
        jnc load_file
        mov di, name_ntldr
        call look_up
        jnc load_file
        mov si, msg_missing
        jmp fail

; Loads record EAX's unnamed $DATA to LOAD_SEG:0000 and starts it.
load_file:
        mov di, RECORD
        call read_record
        mov eax, TYPE_DATA
        xor cx, cx
        mov si, RECORD
        call find_attribute
        mov si, msg_missing
        jc fail
        cmp byte [fs:bx + 8], 0
        jne .nonresident
        ; A resident value is copied as it is.
        mov cx, [fs:bx + 0x10]
        mov si, bx
        add si, [fs:bx + 0x14]
        push es
        push LOAD_SEG
        pop es
        xor di, di
        push ds
        push fs
        pop ds
        rep movsb
        pop ds
        pop es
        jmp .start
.nonresident:
        mov si, msg_compressed
        test word [fs:bx + 0x0C], 0x40FF  ; compressed or encrypted data
        jnz fail
        cmp dword [fs:bx + 0x34], 0       ; data size above 4 GiB
        jne fail
        mov eax, [fs:bx + 0x30]
        cmp eax, LOAD_LIMIT
        ja fail
        movzx ecx, word [bytes_per_sector]
        add eax, ecx
        dec eax
        xor edx, edx
        div ecx                           ; sectors to load
        mov cx, ax
        mov si, bx
        xor eax, eax
        push LOAD_SEG
        pop es
        xor bx, bx
        call read_stream
.start:
        mov dl, [drive]
        jmp LOAD_SEG:0

; ---------------------------------------------------------------------------
; Records

; Reads record EAX of $MFT to BUFFER_SEG:DI, removes its update sequence and
; checks that it is a record in use. Keeps nothing but FS = BUFFER_SEG.
read_record:
        push BUFFER_SEG
        pop fs
        push fs
        pop es
        mov ecx, [record_size]
        movzx ebx, word [bytes_per_sector]
        cmp ecx, ebx
        jb .small
        push eax
        mov eax, ecx
        xor edx, edx
        div ebx
        mov cx, ax                        ; sectors per record
        pop eax
        movzx edx, cx
        mul edx                           ; first sector of the record
        mov bx, di
        mov si, [mft_data]
        call read_stream
        jmp .fix
.small:
        ; Several records share a sector: read it aside and copy ours out.
        push eax
        mov eax, ebx
        xor edx, edx
        div ecx                           ; records per sector
        mov ecx, eax
        pop eax
        xor edx, edx
        div ecx                           ; EAX = sector, EDX = record in it
        push edx
        push di
        push 0
        pop es
        mov bx, BOUNCE
        mov cx, 1
        mov si, [mft_data]
        call read_stream
        pop di
        pop eax
        mul dword [record_size]
        mov si, BOUNCE
        add si, ax
        push BUFFER_SEG
        pop es
        mov cx, [record_size]
        rep movsb
        sub di, [record_size]
.fix:
        mov si, msg_read
        cmp dword [fs:di], 'FILE'
        jne fail
        mov cx, [record_size]
        call remove_fixups
        jc fail
        test byte [fs:di + 0x16], 1       ; in use
        jz fail
        ret

; Removes the update sequence of the CX-byte structure at FS:DI (strides of
; 512 bytes). CF set when a stride does not end with the sequence number.
; Keeps DI.
remove_fixups:
        pusha
        shr cx, 9                         ; strides
        mov si, di
        add si, [fs:di + 4]               ; the update sequence array
        mov ax, cx
        inc ax
        cmp [fs:di + 6], ax               ; count = strides + 1
        jne .bad
        mov ax, [fs:si]                   ; the sequence number
        mov bx, di
.stride:
        add bx, 512
        add si, 2
        cmp [fs:bx - 2], ax
        jne .bad
        mov dx, [fs:si]
        mov [fs:bx - 2], dx
        loop .stride
        popa
        clc
        ret
.bad:
        popa
        stc
        ret

; Finds the attribute of type EAX whose name is the CX UTF-16 units at
; DS:name_i30 (CX = 0: unnamed) in the record at FS:SI. BX = the attribute;
; CF set when there is none.
find_attribute:
        mov bx, si
        add bx, [fs:si + 0x14]
.next:
        cmp dword [fs:bx], 0xFFFFFFFF
        je .none
        cmp [fs:bx], eax
        jne .skip
        cmp [fs:bx + 9], cl
        jne .skip
        jcxz .found
        pusha
        mov si, bx
        add si, [fs:bx + 0x0A]
        mov di, name_i30
.compare:
        mov ax, [fs:si]
        cmp ax, [di]
        jne .differs
        add si, 2
        add di, 2
        loop .compare
        popa
        jmp .found
.differs:
        popa
.skip:
        mov dx, [fs:bx + 4]
        test dx, dx
        jz .none
        add bx, dx
        mov dx, si
        add dx, [record_size]
        cmp bx, dx
        jb .next
.none:
        stc
        ret
.found:
        clc
        ret

; ---------------------------------------------------------------------------
; Streams

; Reads CX sectors of a non-resident attribute, from its sector EAX on, to
; ES:BX. SI = the attribute in BUFFER_SEG, or 0xFFFF for $MFT before its record
; is known (contiguous from the boot sector's cluster). Holes read as zeros.
; Keeps every register.
read_stream:
        pushad
        push es
        ; ES:BX as a segment with an offset below 16, so that ES alone moves.
        mov dx, bx
        shr dx, 4
        mov di, es
        add di, dx
        mov es, di
        and bx, 0x0F
        mov [stream_sector], eax
        mov [wanted], cx
.chunk:
        cmp word [wanted], 0
        je .done
        mov eax, [stream_sector]
        xor edx, edx
        div dword [cluster_sectors]       ; EAX = VCN, EDX = sector in the cluster
        mov [in_cluster], edx
        call map_vcn
        jnc .mapped
        mov si, msg_read
        jmp fail
.mapped:
        ; Sectors left in the run from here, capped so that the product stays
        ; small, then at most one chunk and at most what is still wanted.
        mov ecx, [run_left]
        cmp ecx, 0x10000
        jb .capped
        mov ecx, 0x10000
.capped:
        imul ecx, [cluster_sectors]
        sub ecx, [in_cluster]
        mov eax, CHUNK_BYTES
        xor edx, edx
        movzx edi, word [bytes_per_sector]
        div edi
        cmp ecx, eax
        jbe .chunk_ok
        mov ecx, eax
.chunk_ok:
        movzx eax, word [wanted]
        cmp ecx, eax
        jbe .count_ok
        mov ecx, eax
.count_ok:
        cmp byte [run_sparse], 0
        jne .hole
        mov eax, [run_lcn]                ; disk sector = LCN * cluster sectors
        mul dword [cluster_sectors]       ;   + the sector in the cluster
        add eax, [in_cluster]
        adc edx, 0
        call read_sectors
        jmp .advance
.hole:
        pusha
        mov ax, cx
        mul word [bytes_per_sector]
        mov cx, ax
        mov di, bx
        xor al, al
        rep stosb
        popa
.advance:
        add [stream_sector], ecx
        sub [wanted], cx
        mov ax, cx
        mul word [bytes_per_sector]
        shr ax, 4
        mov di, es
        add di, ax
        mov es, di
        jmp .chunk
.done:
        pop es
        popad
        ret

; Finds VCN EAX in the run list of the attribute at BUFFER_SEG:SI (0xFFFF: the
; boot sector's $MFT cluster). Sets run_lcn, run_left (clusters from this VCN
; to the run's end) and run_sparse; CF set when the VCN is not mapped or the
; run list is malformed. Keeps every register.
map_vcn:
        pushad
        mov byte [run_sparse], 0
        cmp si, 0xFFFF
        jne .runs
        mov edx, [mft_lcn]
        add edx, eax
        mov [run_lcn], edx
        mov dword [run_left], 0x10000
        jmp .found
.runs:
        mov [wanted_vcn], eax
        mov edi, [fs:si + 0x10]           ; the extent's first VCN
        add si, [fs:si + 0x20]            ; its mapping pairs
        xor ebp, ebp                      ; LCN so far
.pair:
        mov cl, [fs:si]
        test cl, cl
        jz .none                          ; the end: the VCN lies beyond
        inc si
        mov ch, cl
        and cl, 0x0F                      ; bytes of the length
        shr ch, 4                         ; bytes of the cluster delta (0: a hole)
        cmp cl, 0
        je .none
        cmp cl, 8
        ja .none
        cmp ch, 8
        ja .none
        push cx
        movzx cx, cl
        call read_number
        pop cx
        mov [run_length], eax
        mov byte [run_sparse], 1
        test ch, ch
        jz .place
        mov byte [run_sparse], 0
        push cx
        movzx cx, ch
        call read_number
        pop cx
        add ebp, eax
.place:
        mov eax, [wanted_vcn]
        sub eax, edi                      ; VCN inside this run?
        cmp eax, [run_length]
        jb .inside
        add edi, [run_length]
        jmp .pair
.inside:
        mov ebx, [run_length]
        sub ebx, eax
        mov [run_left], ebx
        add eax, ebp
        mov [run_lcn], eax
.found:
        popad
        clc
        ret
.none:
        popad
        stc
        ret

; The CX-byte little-endian two's-complement number at FS:SI (its low 32
; bits). Advances SI.
read_number:
        mov bx, si
        add bx, cx
        movsx eax, byte [fs:bx - 1]
        sar eax, 31                       ; the sign fills what is not there
.byte:
        dec bx
        shl eax, 8
        mov al, [fs:bx]
        cmp bx, si
        ja .byte
        add si, cx
        ret

; ---------------------------------------------------------------------------
; The root index

; Looks the zero-ended ASCII name at DS:DI up in the root folder: the root
; node, then the index blocks the entries lead to. EAX = the file's record;
; CF set when the name is not there.
look_up:
        mov [target], di
        mov byte [depth], 0
        mov bx, [root_value]
        add bx, 0x10                      ; the root's node header
.node:
        mov si, bx
        add si, [fs:bx]                   ; first entry
        mov dx, bx
        add dx, [fs:bx + 4]               ; end of the entries in use
.entry:
        cmp si, dx
        jae .absent
        test byte [fs:si + 12], 2         ; the last entry only leads down
        jnz .down
        call compare_name
        je .found
        jb .down
        mov ax, [fs:si + 8]
        cmp ax, 16
        jb .absent
        add si, ax
        jmp .entry
.found:
        mov eax, [fs:si]
        cmp word [fs:si + 4], 0           ; records beyond 32 bits are not ours
        jne .absent
        clc
        ret
.down:
        test byte [fs:si + 12], 1
        jz .absent
        cmp word [index_allocation], 0xFFFF
        je .absent
        inc byte [depth]
        cmp byte [depth], MAX_DEPTH
        ja .absent
        ; The block's VCN is the entry's last 8 bytes.
        add si, [fs:si + 8]
        mov eax, [fs:si - 8]
        mul dword [vcn_bytes]
        movzx ecx, word [bytes_per_sector]
        div ecx                           ; first sector of the block
        push eax
        mov eax, [block_size]
        xor edx, edx
        div ecx
        mov cx, ax
        pop eax
        mov si, [index_allocation]
        push BUFFER_SEG
        pop es
        mov bx, INDEX
        call read_stream
        mov di, INDEX
        mov si, msg_read
        cmp dword [fs:di], 'INDX'
        jne fail
        mov cx, [block_size]
        call remove_fixups
        jc fail
        mov bx, INDEX + 0x18
        jmp .node
.absent:
        stc
        ret

; Compares the target name with the file name key of the entry at FS:SI,
; letters A to Z taken as their upper case: flags as for target - key.
; Keeps SI and DX.
compare_name:
        pusha
        mov di, [target]
        movzx cx, byte [fs:si + 0x10 + 0x40]   ; the key's name length
        add si, 0x10 + 0x42
.unit:
        mov al, [di]
        test al, al
        jz .target_ended
        jcxz .greater                     ; the key is a prefix of the target
        call upper
        mov bl, al
        mov ax, [fs:si]
        cmp ax, 0x80
        jae .less                         ; ASCII sorts before other characters
        call upper
        cmp bl, al
        jne .done
        inc di
        add si, 2
        dec cx
        jmp .unit
.target_ended:
        cmp cx, 0                         ; equal when the key ended too
        je .done
.less:
        mov al, 0
        cmp al, 1
        jmp .done
.greater:
        mov al, 1
        cmp al, 0
.done:
        popa
        ret

upper:
        cmp al, 'a'
        jb .ok
        cmp al, 'z'
        ja .ok
        sub al, 'a' - 'A'
.ok:
        ret

; ---------------------------------------------------------------------------
; Data

TYPE_DATA               equ 0x80
TYPE_INDEX_ROOT         equ 0x90
TYPE_INDEX_ALLOCATION   equ 0xA0

name_i30:       dw '$', 'I', '3', '0'
name_bootmgr:   db "BOOTMGR", 0
name_ntldr:     db "NTLDR", 0
; Damaged structures read as a failed read; a root without the loader (or
; without an index to find it in) as a missing loader; a loader the program
; cannot load (compressed, encrypted or too large) as a compressed one.
msg_missing:    db 13, 10, "BOOTMGR is missing", 0
msg_compressed: db 13, 10, "BOOTMGR is compressed", 0

        align 4
cluster_sectors:        dd 0
cluster_bytes:          dd 0
record_size:            dd 0
block_size:             dd 0
vcn_bytes:              dd 0
run_lcn:                dd 0
run_left:               dd 0
wanted_vcn:             dd 0
stream_sector:          dd 0
in_cluster:             dd 0
run_length:             dd 0
mft_data:               dw 0
root_value:             dw 0
index_allocation:       dw 0
target:                 dw 0
wanted:                 dw 0
run_sparse:             db 0
depth:                  db 0

%if ($ - $$) > PROGRAM_SIZE
%error "the boot program outgrew PROGRAM_SIZE"
%endif
        times PROGRAM_SIZE - ($ - $$) db 0
