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
