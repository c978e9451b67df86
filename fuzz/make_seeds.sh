#!/usr/bin/env bash
# Regenerates the small seed inputs of the fuzz targets from images made with
# the partitioning tools. Seeds are committed; rerun after a layout change.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

seed() { mkdir -p "corpus/$1"; cat > "corpus/$1/$2"; }

# MBR: primaries, an extended partition with logicals.
truncate -s 600M "$tmp/mbr.img"
printf 'label: dos\nlabel-id: 0x1a2b3c4d\nstart=2048, size=20480, type=c, bootable\nstart=22528, size=1024000, type=7\nstart=1046528, type=5\nstart=1050624, size=8192, type=83\nstart=1060864, size=8192, type=1b\n' \
  | sfdisk -q --no-reread --no-tell-kernel "$tmp/mbr.img"
dd if="$tmp/mbr.img" bs=512 count=1 status=none | seed mbr_codec mbr-primary-extended
dd if="$tmp/mbr.img" bs=512 skip=1046528 count=1 status=none | seed mbr_codec ebr-first

# GPT: header sector plus entry array, 512-byte sectors (first byte 0 selects 512).
truncate -s 64M "$tmp/gpt.img"
sgdisk -q -n 1:2048:+10M -t 1:EF00 -c 1:EFI -n 2:0:+20M -t 2:0700 -A 2:set:60 "$tmp/gpt.img" >/dev/null
{ printf '\0'; dd if="$tmp/gpt.img" bs=512 skip=1 count=33 status=none; } | seed gpt_codec gpt-primary-512

# NTFS: the boot sector, records 0, 3 and 5, and a root index block of a
# volume with enough files for the root folder to need one.
truncate -s 16M "$tmp/ntfs.img"
mkntfs -q -F -f -c 4096 -L SEEDS "$tmp/ntfs.img" >/dev/null 2>&1
for i in $(seq 1 40); do echo "file $i" > "$tmp/f"; ntfscp -q "$tmp/ntfs.img" "$tmp/f" "file-with-a-long-name-$i.txt"; done
dd if="$tmp/ntfs.img" bs=512 count=1 status=none | seed ntfs_codec boot-sector
mft=$(ntfsinfo -m "$tmp/ntfs.img" | sed -n 's/.*LCN of Data Attribute for FILE_MFT: //p')
for record in 0 3 5; do
  dd if="$tmp/ntfs.img" bs=1024 skip=$((mft * 4 + record)) count=1 status=none | seed ntfs_codec "record-$record"
done
icat "$tmp/ntfs.img" 5-160 | head -c 4096 | seed ntfs_codec root-index-block
# NTFS driver: records of that volume behind the size byte (0: 1024 bytes),
# and the start of a 2 MiB volume with 512-byte clusters up to the end of its
# $UpCase (the driver reads neither $LogFile nor the mirror at the end).
for record in 0 5 64; do
  { printf '\0'; dd if="$tmp/ntfs.img" bs=1024 skip=$((mft * 4 + record)) count=1 status=none; } | seed ntfs_record "record-$record"
done
truncate -s 2M "$tmp/small.img"
mkntfs -q -F -f -c 512 -L S "$tmp/small.img" >/dev/null 2>&1
echo small > "$tmp/f"; ntfscp -q "$tmp/small.img" "$tmp/f" small.txt
end=$(istat "$tmp/small.img" 10 | awk '/^Type: \$DATA/{d=1; next} d && /^[0-9]/{for (i = 1; i <= NF; i++) if ($i > m) m = $i} END{print m + 1}')
head -c $((end * 512)) "$tmp/small.img" | seed ntfs_volume small-volume
# The filter walks and repairs a whole small volume: two folders, a few files.
mkdir -p "$tmp/tree/keep" "$tmp/tree/drop"
for i in 1 2 3; do echo "keep $i" > "$tmp/tree/keep/k$i.txt"; echo "drop $i" > "$tmp/tree/drop/d$i.txt"; done
truncate -s 2M "$tmp/filter.img"
mkntfs -q -F -f -c 512 -L F "$tmp/filter.img" >/dev/null 2>&1
wimcapture "$tmp/tree" "$tmp/tree.wim" --compress=none >/dev/null && wimapply "$tmp/tree.wim" 1 "$tmp/filter.img" >/dev/null
seed ntfs_filter small-volume < "$tmp/filter.img"

# XML text: declaration, attributes, CDATA, references, comments, nesting.
printf '<?xml version="1.0" encoding="UTF-8"?>\n<resource>\n  <string name="ombrik_size">OmbrikSize</string>\n  <string name="a&amp;b" x=\x27y\x27>v&lt;w&#x41;&#65;</string>\n  <!-- note -->\n  <data><![CDATA[<raw> & text]]></data>\n  <empty/>\n  <deep><a><b><c d="e">f</c></b></a></deep>\n</resource>\n' \
  | seed xml_text resource
printf '\xef\xbb\xbf<r><t k="caf\xc3\xa9">\xe2\x82\xac</t>  text  </r>' | seed xml_text bom-utf8

# Whole small disks for the disk-model and scheme-engine readers: a leading
# flag byte (0: 512-byte sectors), then the image. Partitions start at small
# sector numbers so that the disks stay a few dozen KiB.
truncate -s 64K "$tmp/small-mbr.img"
printf 'label: dos\nlabel-id: 0x1a2b3c4d\nstart=4, size=20, type=c, bootable\nstart=24, size=30, type=7\nstart=60, size=60, type=5\nstart=62, size=10, type=83\nstart=76, size=10, type=1b\nstart=90, size=20, type=7\n' \
  | sfdisk -q --no-reread --no-tell-kernel "$tmp/small-mbr.img"
sfdisk --verify "$tmp/small-mbr.img" >/dev/null
truncate -s 64K "$tmp/small-gpt.img"
sgdisk -q -a 1 -n 1:34:+10 -t 1:EF00 -c 1:EFI -n 2:0:+20 -t 2:0700 -c 2:DATA -A 2:set:60 "$tmp/small-gpt.img" >/dev/null
sgdisk -v "$tmp/small-gpt.img" | grep -q 'No problems found'
for target in disk_mbr scheme_mbr; do
  { printf '\0'; cat "$tmp/small-mbr.img"; } | seed $target small-mbr-extended
  { printf '\0'; cat "$tmp/small-gpt.img"; } | seed $target small-gpt
done
# The GPT targets write the protective MBR themselves: the seed starts at sector 1.
for target in disk_gpt scheme_gpt; do
  { printf '\0'; dd if="$tmp/small-gpt.img" bs=512 skip=1 status=none; } | seed $target small-gpt
done

# The disk access library's table reader gets the same small disks.
for image in small-mbr small-gpt; do
  { printf '\0'; cat "$tmp/$image.img"; } | seed drvgate_tables "$image"
done

# Drive tables: images and devices with every option, quoting and comments.
printf '# the test rig\nimage /tmp/a.img\n\nimage "/tmp/with space.img" bus=sata sector=4096 physical=4096 model="Big Disk 2"\ndevice /dev/sdz   # a real stick\nimage /tmp/n.img bus=17\n' \
  | seed drive_table rig
printf 'image /srv/usb.img bus=usb sector=512\r\ndevice /dev/sdb bus=7 model=Stick\r\n' | seed drive_table crlf
# Quotes holding '#' and escapes, comments after them, blanks; a table of many
# drives; a line just at the length limit.
printf '  # rig\n\t\nimage "/tmp/we#ird \\"one\\".img" bus=usb # odd name\ndevice "/dev/disk/by-id/usb-A B" model="A \\\\ B"\t# stick\n' \
  | seed drive_table quoted-comments
for i in $(seq 1 200); do printf 'image /srv/disk%03d.img bus=sata sector=4096 # disk %d\n' "$i" "$i"; done | seed drive_table many
{ printf 'image /'; head -c 4089 /dev/zero | tr '\0' a; printf '\n'; } | seed drive_table longest-line

tool=${CORVANE_SEED_TOOL:-../build/asan/fuzz/fuzz_seed_tool}
if [ -x "$tool" ]; then
  # Binary XML: the XML seeds written by our own writer.
  mkdir -p corpus/binary_xml
  for f in corpus/xml_text/*; do "$tool" "$f" "corpus/binary_xml/$(basename "$f")"; done
  # Hives: the test kit's empty hive, filled by hivexsh with keys and every value type.
  "$tool" hive "$tmp/hive"
  printf '%s\n' 'add Vendor' 'cd Vendor' 'add Product' 'add alpha' 'add Zulu' 'setval 6' 'Label' 'string:Hello' \
    'Size' 'dword:0x00000010' 'Wide' 'hex:11:88,77,66,55,44,33,22,11' 'Raw' 'hex:3:de,ad,be,ef,01' \
    'List' 'hex:7:61,00,00,00,62,00,63,00,00,00,00,00' 'Path' 'hex:2:25,00,78,00,25,00,00,00' \
    'cd Product' 'add Deeper' 'setval 1' '@' 'string:default' 'commit' | hivexsh -w "$tmp/hive" >/dev/null
  cp "$tmp/hive" corpus/hive/vendor-values
  # Enough subkeys under one key for an index of several leaves.
  "$tool" hive "$tmp/wide"
  { for i in $(seq 1 40); do echo "add Key$i"; done; echo commit; } | hivexsh -w "$tmp/wide" >/dev/null
  cp "$tmp/wide" corpus/hive/many-subkeys
  # The built-in English catalogue.
  mkdir -p corpus/message_catalog
  "$tool" catalog corpus/message_catalog/builtin-english
  # ReFS: a small volume written by the test kit (no tool makes ReFS).
  mkdir -p corpus/refs_volume
  "$tool" refs corpus/refs_volume/small-volume
  "$tool" refs corpus/refs_volume/small-volume-v1
  # The same volume with the cluster allocator's table, for the ReFS resizer.
  mkdir -p corpus/resizer_refs
  "$tool" refs corpus/resizer_refs/allocator-volume
  "$tool" refs corpus/resizer_refs/allocator-volume-v1
else
  echo "build fuzz_seed_tool first (scripts/test.sh) to refresh the binary XML, hive and catalogue seeds" >&2
fi

# Registry text: UTF-8 with LF, and UTF-16LE with a byte-order mark and CRLF.
reg='Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\Software\Corvane\Tessaly\Settings]
"OmbrikSize"=dword:00000008
"Name"="Caf\u00e9 \"quoted\" \\\\ back"
@="default"
"Bin"=hex:01,02,ff,\
  00
"Multi"=hex(7):41,00,00,00,00,00
"Q"=hex(b):01,00,00,00,00,00,00,00
"Gone"=-

[-HKEY_LOCAL_MACHINE\Software\Old]
'
printf '%s' "$reg" | seed reg_file utf8-lf
printf '%s' "$reg" | sed 's/$/\r/' | iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } | seed reg_file utf16-crlf
# A key 512 levels deep (the deepest accepted), thousands of values in one key
# with deletions, and a UTF-16 export of many keys with every value form.
{ printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE'; for i in $(seq 1 512); do printf '\\k'; done
  printf ']\n"V"=dword:00000001\n'; } | seed reg_file deepest-key
{ printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Many]\n'
  for i in $(seq 1 3000); do printf '"Value%d"=dword:%08x\n' "$i" "$i"; done
  for i in $(seq 1 3 3000); do printf '"VALUE%d"=-\n' "$i"; done; } | seed reg_file many-values
for i in $(seq 1 300); do
  printf '[HKEY_CURRENT_USER\\Keys\\K%d]\n"S"="text %d"\n"D"=dword:%08x\n"B"=hex:01,02,%02x\n@="default"\n\n' "$i" "$i" "$i" $((i % 256))
done | { printf 'Windows Registry Editor Version 5.00\n\n'; cat; } | sed 's/$/\r/' | iconv -f UTF-8 -t UTF-16LE \
  | { printf '\xff\xfe'; cat; } | seed reg_file utf16-many-keys
# System Restore: a registry volume list (first byte even) and a drive table (odd).
{ printf '\x00'; printf '\\\\?\\Volume{aa}\\:(C%%3A)\0x:(D%%30)\0\0' | iconv -f UTF-8 -t UTF-16LE; } | seed system_restore volume-list
{ printf '\x01'; printf '\\\\?\\Volume{aa}\\/C:\\ 08 0 1\r\n\\\\?\\Volume{bb}\\/D:\\ 00 0 1\r\n' | iconv -f UTF-8 -t UTF-16LE; } \
  | seed system_restore drive-table
# WIM: an XPRESS archive whose lookup-table header points at a compressed
# stream of 20000 bytes (so the header target reads chunks), that stream's
# first chunk behind its output length minus one, and an overlay database.
mkdir -p "$tmp/wim"
python3 -c "import sys; sys.stdout.write(''.join('line %d of a log\n' % (i * 7919 % 1000) for i in range(2000))[:20000])" > "$tmp/wim/text"
wimcapture "$tmp/wim" "$tmp/a.wim" --compress=XPRESS --chunk-size=4096 >/dev/null
wiminfo "$tmp/a.wim" --lookup-table > "$tmp/blobs.txt"
python3 - "$tmp" <<'PY'
import os, struct, sys
tmp = sys.argv[1]
blobs = [dict((k.strip(), v.strip()) for k, v in (l.split('=', 1) for l in b.splitlines() if '=' in l))
         for b in open(tmp + '/blobs.txt').read().strip().split('\n\n')]
b = next(x for x in blobs if 'COMPRESSED' in x['Flags'])
unc, stored, off = (int(b[k].split()[0]) for k in ('Uncompressed size', 'Compressed size', 'Offset in WIM'))
w = bytearray(open(tmp + '/a.wim', 'rb').read())
w[48:72] = struct.pack('<QQQ', stored | 0x04 << 56, off, unc)
def seed(target, name, data):
    os.makedirs('corpus/' + target, exist_ok=True)
    open('corpus/%s/%s' % (target, name), 'wb').write(data)
seed('wim_header', 'xpress-lookup-points-at-text', bytes(w))
first = struct.unpack_from('<I', w, off)[0]
seed('xpress_chunk', 'text-4096', struct.pack('<H', 4095) + bytes(w[off + 16:off + 16 + first]))
out = bytearray(24 + 80); out[0:4] = b'WoCf'; struct.pack_into('<II', out, 4, 1, 0); struct.pack_into('<I', out, 12, 2)
for i, (source, path, kind) in enumerate([(1, '\\Windows\\install.wim', 0), (2, '\\x.wim', 1)]):
    p = path.encode('utf-16-le') + b'\0\0'; length = 104 + len(p)
    struct.pack_into('<QIII', out, 24 + 40 * i, source, len(out), length, 1)
    second = bytearray(length); struct.pack_into('<I', second, 8, length); struct.pack_into('<I', second, 24, length - 20)
    struct.pack_into('<I', second, 68, kind); second[48:64] = bytes(range(16)); second[72:88] = bytes(range(16, 32))
    second[104:] = p; out += second
seed('wim_overlay', 'two-sources', bytes(out))
PY

# XFS versions 5 and 4 from a protofile (a file, a link, a device node, a
# subdirectory): everything the driver reads lies in the first 96 KiB.
mkdir -p "$tmp/xfs"
printf 'hello\n' > "$tmp/xfs/a"
head -c 9000 /dev/zero | tr '\0' 'x' > "$tmp/xfs/b"
printf '/dev/null\n0 0\nd--755 0 0\na ---644 0 0 %s\nb ---644 0 0 %s\nl l--777 0 0 a\nd d--755 0 0\nc c--644 0 0 1 3\nx ---644 0 0 %s\n$\n$\n' \
  "$tmp/xfs/a" "$tmp/xfs/b" "$tmp/xfs/a" > "$tmp/xfs/proto"
for version in 5 4; do
  crc=$((version == 5 ? 1 : 0))
  truncate -s 300M "$tmp/xfs/v.img"
  mkfs.xfs -q -f -m crc=$crc,bigtime=0 -p "$tmp/xfs/proto" "$tmp/xfs/v.img" 2>/dev/null
  { printf '\0'; head -c 98304 "$tmp/xfs/v.img"; } | seed xfs_volume "v$version-small"
  rm -f "$tmp/xfs/v.img"
done

# HFS+: the volume xorriso makes of a small tree (a file in a folder, a
# symbolic link, a decomposed name), cut out of its Apple partition map; the
# alternate header and the zeros behind the last used byte are left to the
# target, which puts them back.
mkdir -p "$tmp/hfs/tree/sub"
printf 'hello\n' > "$tmp/hfs/tree/a.txt"
head -c 5000 /dev/zero | tr '\0' 'y' > "$tmp/hfs/tree/sub/b"
ln -s a.txt "$tmp/hfs/tree/link"
printf 'z' > "$tmp/hfs/tree/$(printf 'e\xcc\x81')"
xorriso -report_about FAILURE -as mkisofs -quiet -hfsplus -o "$tmp/hfs/x.iso" "$tmp/hfs/tree"
python3 - "$tmp/hfs/x.iso" <<'PY' | seed hfsplus_volume xorriso-small
import struct, sys
d = open(sys.argv[1], 'rb').read()
bs = struct.unpack('>H', d[2:4])[0]
for i in range(1, 16):
    e = d[i * bs:(i + 1) * bs]
    if e[:2] != b'PM':
        break
    start = struct.unpack('>I', e[8:12])[0]
    if e[48:80].rstrip(b'\0') == b'Apple_HFS':
        v = d[start * bs:]
        size = struct.unpack('>I', v[1024 + 40:1024 + 44])[0] * struct.unpack('>I', v[1024 + 44:1024 + 48])[0]
        v = bytearray(v[:size])
        v[len(v) - 1024:len(v) - 512] = bytes(512)
        sys.stdout.buffer.write(b'\0' + bytes(v).rstrip(b'\0'))
PY

# corpus/hfsplus_volume/decmpfs-hand (compressed files of types 3, 4 and 7 on
# a hand-made attributes file) comes from the test kit's MakeHandHfsPlus
# (testing/hfsplus_compressed_images.h), not from this script.

# Boot-loader configurations: the configuration tests' fixtures, an entry left
# open inside another, and sections run into each other with stray CRs.
for f in ../core/grub_parser/tests/fixtures/*; do seed grub_config "$(basename "$f")" < "$f"; done
printf 'menuentry a {\nmenuentry b {\n' | seed grub_config unclosed-nested
printf 'title A\nkernel /a\ntitle B\n\r\r\nimage=x\n' | seed grub_config mixed

# EFI load options (Boot#### values): a GPT loader with optional data, an MBR
# loader, a file path alone, and bytes kept after the end node.
python3 - <<'PY'
import os, struct
def seed(target, name, data):
    os.makedirs(f'corpus/{target}', exist_ok=True)
    open(f'corpus/{target}/{name}', 'wb').write(data)
def utf16(text): return text.encode('utf-16-le') + b'\0\0'
def hd(number, start, size, signature, kind): return struct.pack('<BBHIQQ16sBB', 4, 1, 42, number, start, size, signature, kind, kind)
def path(text): body = utf16(text); return struct.pack('<BBH', 4, 4, 4 + len(body)) + body
end = struct.pack('<BBH', 0x7F, 0xFF, 4)
def record(description, nodes, optional=b''):
    return struct.pack('<IH', 1, len(nodes)) + utf16(description) + nodes + optional
gpt = bytes.fromhex('28732ac11ff8d211ba4b00a0c93ec93b')
seed('efi_load_option', 'gpt-optional-data', record('Rescue', hd(1, 2048, 204800, gpt, 2) + path('\\EFI\\BOOT\\BOOTX64.EFI') + end, b'WAKG\0\1\2'))
seed('efi_load_option', 'mbr', record('Windows', hd(2, 2048, 409600, b'\x4d\x3c\x2b\x1a' + bytes(12), 1) + path('\\EFI\\Microsoft\\Boot\\bootmgfw.efi') + end))
seed('efi_load_option', 'file-only', record('Shell', path('\\shell.efi') + end))
seed('efi_load_option', 'after-end', record('Kept', hd(1, 34, 2048, gpt, 2) + path('\\a.efi') + end + bytes([1, 1, 0x40, 0, 9, 9, 9, 9]), b'\x55'))
PY

# BLS entries: a distribution's entry, and CR LF lines with blanks and comments.
printf 'title Fedora Linux\nversion 6.5.6\nlinux /vmlinuz-6.5.6\ninitrd /initramfs-6.5.6.img\noptions root=UUID=2f1d ro rhgb quiet\ngrub_class fedora\n' \
  | seed bls_entry fedora.conf
printf '# a comment\r\n  title\tT  \r\nlinux /v\r\n\r\ninitrd /a\ninitrd /b' | seed bls_entry crlf-and-blanks.conf

# GRUB environment blocks: one of grub-editenv with escaped values, and one
# with comment and blank lines.
grub-editenv "$tmp/grubenv" create
grub-editenv "$tmp/grubenv" set saved_entry=0 'a=x\y' "b=1
2"
seed grubenv editenv < "$tmp/grubenv"
printf '# GRUB Environment Block\n# kept\n\na=1\n####' | seed grubenv comments

# EFI loaders: a 64-bit image whose "mods" section holds a module and then
# the prefix module, and a 32-bit one whose ".text" starts with the short
# jump over its prefix area; both with a certificate-table entry.
python3 - <<'PY'
import os, struct
def seed(target, name, data):
    os.makedirs('corpus/' + target, exist_ok=True)
    open('corpus/%s/%s' % (target, name), 'wb').write(data)
def image(machine, magic, sections, optional_size):
    head = bytearray(b'MZ' + bytes(0x7E))
    struct.pack_into('<I', head, 0x3C, 0x80)
    coff = b'PE\0\0' + struct.pack('<HHIIIHH', machine, len(sections), 0, 0, 0, optional_size, 0x0206)
    optional = bytearray(optional_size)
    struct.pack_into('<H', optional, 0, magic)
    struct.pack_into('<I', optional, 16, 0x1000)
    count_at, dirs_at = (108, 112) if magic == 0x20B else (92, 96)
    struct.pack_into('<I', optional, count_at, 16)
    table = bytearray()
    data = bytearray()
    at = 0x200
    for name, body in sections:
        table += name.ljust(8, b'\0') + struct.pack('<IIIIIIHHI', len(body), at, len(body), at, 0, 0, 0, 0, 0x60000020)
        data += body
        at += len(body)
    struct.pack_into('<II', optional, dirs_at + 4 * 8, at, 16)
    out = bytes(head) + coff + bytes(optional) + table
    return out.ljust(0x200, b'\0') + data + b'\xA5' * 16
prefix = b'(hd0,gpt2)/boot/grub'.ljust(24, b'\0')
mods = struct.pack('<IIQQ', 0x676D696D, 0, 24, 24 + 16 + 8 + len(prefix)) + struct.pack('<II', 2, 16) + b'x' * 8 \
    + struct.pack('<II', 3, 8 + len(prefix)) + prefix
seed('pe_header', 'x64-mods-prefix', image(0x8664, 0x20B, [(b'.text', b'\x90' * 64), (b'mods', mods)], 240))
text = b'\xEB\x4E' + bytes(6) + b'/boot/grub'.ljust(72, b'\0') + b'\x90' * 16
seed('pe_header', 'ia32-jump-prefix', image(0x14C, 0x10B, [(b'.text', text)], 224))
PY

# FAT codec: the boot sector of a FAT32 and of a FAT16 volume, each followed by
# its root folder (long names, a short name, a folder) and, for FAT32, the
# FSInfo sector with the first FAT sector behind it.
export MTOOLS_SKIP_CHECK=1
for bits in 32 16; do
  rm -f "$tmp/fat.img"
  mkfs.fat -C -F "$bits" -n SEEDS "$tmp/fat.img" 65536 >/dev/null
  echo data > "$tmp/f"
  mcopy -i "$tmp/fat.img" "$tmp/f" "::A file with a long name.txt"
  mcopy -i "$tmp/fat.img" "$tmp/f" "::SHORT.TXT"
  mmd -i "$tmp/fat.img" "::Folder with long name"
  reserved=$(od -An -tu2 -j14 -N2 "$tmp/fat.img" | tr -d ' ')
  if [ "$bits" = 32 ]; then
    root=$(od -An -tu4 -j44 -N4 "$tmp/fat.img" | tr -d ' ')
    fat=$(od -An -tu4 -j36 -N4 "$tmp/fat.img" | tr -d ' ')
    spc=$(od -An -tu1 -j13 -N1 "$tmp/fat.img" | tr -d ' ')
    { dd if="$tmp/fat.img" bs=512 count=1 status=none
      dd if="$tmp/fat.img" bs=512 skip=$((reserved + 2 * fat + (root - 2) * spc)) count=1 status=none
    } | seed fat_codec fat32-boot-root
    { dd if="$tmp/fat.img" bs=512 skip=1 count=1 status=none
      dd if="$tmp/fat.img" bs=512 skip="$reserved" count=1 status=none
    } | seed fat_codec fat32-fsinfo-fat
  else
    fat=$(od -An -tu2 -j22 -N2 "$tmp/fat.img" | tr -d ' ')
    { dd if="$tmp/fat.img" bs=512 count=1 status=none
      dd if="$tmp/fat.img" bs=512 skip=$((reserved + 2 * fat)) count=1 status=none
    } | seed fat_codec fat16-boot-root
  fi
done

# JFS: the start of a labelled aggregate from mkfs.jfs (superblocks, inode
# maps and tables, block map, root directory), and of the guest-made
# populated aggregate (testing/fixtures/linux_guest).
truncate -s 32M "$tmp/jfs.img"
mkfs.jfs -q -L hello "$tmp/jfs.img" >/dev/null
head -c 147456 "$tmp/jfs.img" | seed resizer_jfs mkfs_labelled
xz -dc ../testing/fixtures/linux_guest/jfs-populated.img.xz | head -c 196608 | seed resizer_jfs guest_populated
# The guest's crash image: its first 512 KiB, then the first 80 KiB of its
# log (the target places them at the start of the volume's last MiB), the
# log's size cut to those 20 pages (its records end on page 18).
xz -dc ../testing/fixtures/linux_guest/jfs-crash.img.xz > "$tmp/jfs-crash.img"
{ head -c 524288 "$tmp/jfs-crash.img"; dd if="$tmp/jfs-crash.img" bs=4096 skip=7936 count=20 status=none; } > "$tmp/jfs-crash.seed"
printf '\024\0\0\0' | dd of="$tmp/jfs-crash.seed" bs=1 seek=$((524288 + 4096 + 12)) conv=notrunc status=none
seed resizer_jfs guest_crash < "$tmp/jfs-crash.seed"

# ext volumes of 4 MiB as the non-zero 1 KiB chunks the ext targets read
# (fuzz/sparse_input_disk.h): a tree with a sparse file, a symbolic link, extended
# attributes and a folder whose many entries get a hashed index; and for the
# journal replay the same volumes with a change that debugfs logged in the
# journal and did not apply (ext4 with checksums, ext3 without).
chunks() { python3 -c '
import struct, sys
data = open(sys.argv[1], "rb").read()
size = int(sys.argv[2])
out = sys.stdout.buffer
for i in range(len(data) // size):
    chunk = data[i * size:(i + 1) * size]
    if any(chunk): out.write(struct.pack("<I", i) + chunk)
' "$1" "${2:-1024}"; }
mkdir -p "$tmp/ext/many"
for i in $(seq 1 40); do echo "entry $i" > "$tmp/ext/many/a-longer-file-name-$i"; done
head -c 20000 /dev/urandom > "$tmp/ext/data.bin"
truncate -s 30000 "$tmp/ext/sparse.bin"; echo tail >> "$tmp/ext/sparse.bin"
ln -s data.bin "$tmp/ext/link"
for kind in ext4 ext3; do
  truncate -s 4M "$tmp/$kind.img"
  mke2fs -q -F -t "$kind" -d "$tmp/ext" "$tmp/$kind.img"
  printf 'value' > "$tmp/value"
  debugfs -w -R "ea_set -f $tmp/value /data.bin user.seed" "$tmp/$kind.img" >/dev/null 2>&1
  e2fsck -fyD "$tmp/$kind.img" >/dev/null 2>&1 || true
  chunks "$tmp/$kind.img" | seed ext_write "$kind-tree"
  chunks "$tmp/$kind.img" | seed ext_backup "$kind-tree"
  chunks "$tmp/$kind.img" | seed resizer_ext_backup "$kind-tree"
  # The orphan list of a volume saved live: a file unlinked while open (no
  # links) chained after one whose truncation to 3000 bytes was not finished.
  cp "$tmp/$kind.img" "$tmp/orphans.img"
  gone=$(debugfs -R "stat /many/a-longer-file-name-3" "$tmp/orphans.img" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p')
  cut=$(debugfs -R "stat /data.bin" "$tmp/orphans.img" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p')
  printf 'unlink /many/a-longer-file-name-3\nsif <%s> links_count 0\nsif <%s> size 3000\nsif <%s> dtime %s\nssv last_orphan %s\n' \
    "$gone" "$cut" "$cut" "$gone" "$cut" | debugfs -w -f - "$tmp/orphans.img" >/dev/null 2>&1
  chunks "$tmp/orphans.img" | seed resizer_ext_backup "$kind-orphans"
  # The change: a new folder with a file, a file removed; its blocks logged.
  cp "$tmp/$kind.img" "$tmp/changed.img"
  printf 'mkdir /new\nwrite %s /new/copy.bin\nrm /many/a-longer-file-name-7\n' "$tmp/ext/data.bin" \
    | debugfs -w -f - "$tmp/changed.img" >/dev/null 2>&1
  list=$(cmp -l "$tmp/$kind.img" "$tmp/changed.img" | awk '{print int(($1 - 1) / 1024)}' | uniq | paste -sd,)
  : > "$tmp/logged"
  for b in ${list//,/ }; do dd if="$tmp/changed.img" bs=1024 skip="$b" count=1 status=none >> "$tmp/logged"; done
  opts=""; [ "$kind" = ext4 ] && opts="-c"
  printf 'jo %s\njw -b %s %s\njc\n' "$opts" "$list" "$tmp/logged" | debugfs -w -f - "$tmp/$kind.img" >/dev/null 2>&1
  chunks "$tmp/$kind.img" | seed ext_journal_replay "$kind-needs-recovery"
done

# XFS volumes of 32 MiB as the non-zero 4 KiB chunks the XFS resizer target
# reads (fuzz/sparse_input_disk.h; `chunks` above with 4 KiB chunks):
# version 5 with a few files, version 4.
# mkfs.xfs makes volumes this small only for file-system test suites.
mkdir -p "$tmp/xfs"
head -c 70000 /dev/urandom > "$tmp/xfs/a.bin"
printf '/dev/null\n0 0\nd--755 0 0\na.bin ---644 0 0 %s\nd d--755 0 0\nb.bin ---644 0 0 %s\n$\n$\n' \
  "$tmp/xfs/a.bin" "$tmp/xfs/a.bin" > "$tmp/xfs/proto"
for v in 5 4; do
  opts=""; [ "$v" = 4 ] && opts="-m crc=0"
  truncate -s 32M "$tmp/xfs$v.img"
  TEST_DIR=/nonexistent TEST_DEV=/nonexistent QA_CHECK_FS=1 mkfs.xfs -q -f $opts -L seed -p "$tmp/xfs/proto" "$tmp/xfs$v.img" 2>/dev/null
  chunks "$tmp/xfs$v.img" 4096 | seed resizer_xfs "mkfs-v$v"
done
# ReiserFS: the start of a volume with 512-byte blocks from mkreiserfs (the
# superblock at 64 KiB, the bitmap after it, the journal's first blocks), and
# the same with one transaction written by hand at the journal's start (its
# description, the logged bitmap block and the commit; mount id 10, so that
# the scan of a journal whose header lies past the input takes it).
truncate -s 8M "$tmp/reiserfs.img"
mkreiserfs -q -f -b 512 "$tmp/reiserfs.img" >/dev/null 2>&1
head -c 67584 "$tmp/reiserfs.img" | seed resizer_reiserfs mkfs_512
python3 - "$tmp/reiserfs.img" > "$tmp/reiserfs-journal.seed" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read()[:68608])
bs, j = 512, 130
desc = bytearray(bs)
struct.pack_into("<III", desc, 0, 10, 1, 10)
struct.pack_into("<I", desc, 12, 129)
desc[bs - 12:bs - 4] = b"ReIsErLB"
commit = bytearray(bs)
struct.pack_into("<II", commit, 0, 10, 1)
data[j * bs:(j + 1) * bs] = desc
data[(j + 1) * bs:(j + 2) * bs] = data[129 * bs:130 * bs]
data[(j + 2) * bs:(j + 3) * bs] = commit
sys.stdout.buffer.write(data)
PY
seed resizer_reiserfs journal_512 < "$tmp/reiserfs-journal.seed"

# Reiser4: the first 25 blocks of a 16 MiB volume from mkfs.reiser4 (master
# and format superblocks, bitmap, journal header and footer, status block,
# backup, root), and the same with a transaction written by hand in blocks
# 30 to 33 (head, log record, two wandered copies) that the journal header
# names as committed.
truncate -s 16M "$tmp/reiser4.img"
mkfs.reiser4 -f -y "$tmp/reiser4.img" >/dev/null 2>&1
head -c 102400 "$tmp/reiser4.img" | seed resizer_reiser4 mkfs_16m
python3 - "$tmp/reiser4.img" > "$tmp/reiser4-log.seed" <<'PY'
import struct, sys
bs = 4096
data = bytearray(open(sys.argv[1], "rb").read()[:34 * bs])
head = bytearray(bs)
head[0:8] = b"TxMagic4"
struct.pack_into("<IxxxxQQ", head, 16, 1, 0, 31)
record = bytearray(bs)
record[0:8] = b"LogMagc4"
struct.pack_into("<Q", record, 24, 30)
struct.pack_into("<QQQQ", record, 32, 23, 32, 24, 33)
data[30 * bs:31 * bs] = head
data[31 * bs:32 * bs] = record
data[32 * bs:33 * bs] = data[23 * bs:24 * bs]
data[33 * bs:34 * bs] = data[24 * bs:25 * bs]
struct.pack_into("<Q", data, 19 * bs, 30)
sys.stdout.buffer.write(data)
PY
seed resizer_reiser4 log_16m < "$tmp/reiser4-log.seed"
