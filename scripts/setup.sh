#!/usr/bin/env bash
# Installs everything the build and the tests need: compilers, libraries and the
# disk tools whose verdicts the tests compare against. Safe to run again.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ mold python3 pkg-config nasm
  libgtest-dev libgmock-dev libbenchmark-dev
  libicu-dev zlib1g-dev liblzma-dev lzma-dev libboost-dev libzip-dev libssl-dev
  # fuzzing build (clang + libFuzzer)
  clang-14 libclang-rt-14-dev
  clang-format-14 clang-tidy-14 git  # scripts/check.sh: the style and the tidy checks of changed lines
  # oracles and fixture builders
  fdisk libfdisk-dev gdisk util-linux dosfstools mtools ntfs-3g exfatprogs e2fsprogs xfsprogs gfs2-utils
  openssl  # certificates, PKCS #12 files and ciphertext for the encrypted-file tests
  sleuthkit hdparm zip unzip libxml2-utils libhivex-bin libwin-hivex-perl libregf-utils qemu-system-x86 python3 wimtools
  libfsntfs-utils  # fsntfsinfo: a third reader of NTFS folder indexes
  strace  # which files a run opens
  ldmtool nlohmann-json3-dev  # a second reader of dynamic-disk databases, and the JSON it answers in
  fatresize  # the peer tool of the FAT benchmark
  grub-common  # grub-script-check, grub-menulst2cfg and grub-editenv judge the boot configurations; grub-fstest reads HFS+
  grub-pc-bin  # GRUB 2 for BIOS: grub-mkimage and boot.img build the installations the GRUB 2 tests boot
  grub-legacy  # GRUB legacy's stage files (stage1, stage2, e2fs_stage1_5, ...) the GRUB legacy tests install and boot
  efibootmgr efivar libefiboot-dev libefivar-dev  # firmware boot variables: the readers and the load-option library
  ovmf grub-efi-amd64-bin grub-efi-ia32-bin  # UEFI firmware for qemu, and GRUB 2 EFI images from grub-mkimage
  # boot-repair fixtures: PE images with version resources, read back by pefile
  # (Debian's python3)
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 python3-pefile
  xorriso 7zip  # HFS+ volumes (xorriso -hfsplus) and a second reader of them (7zz)
  libfshfs-utils  # fshfsinfo lists the extended attributes of HFS+ files
  jfsutils busybox-static cpio attr  # JFS volumes and their checker; the Linux guest's initramfs
  partclone  # partclone.xfs -D: a second view of an XFS volume's used blocks
  reiserfsprogs  # ReiserFS volumes and their checker (mkreiserfs, reiserfsck, debugreiserfs)
  reiser4progs  # Reiser4 volumes and their checker (partclone.reiser4, above, lists their used blocks)
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Linux guest's kernel (Debian's linux-image package, unpacked into a
# cache, never installed) and its initramfs.
"$(dirname "$0")/../testing/fixtures/linux_guest/linux_guest.sh" prepare >/dev/null
