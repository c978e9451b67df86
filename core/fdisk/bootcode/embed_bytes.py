#!/usr/bin/env python3
"""Turns an assembled binary into a C++ source that holds it as a byte array.

usage: embed_bytes.py BINARY OUTPUT.cpp SIZE

The binary must be exactly SIZE bytes: the array's type carries the size, so a
loader that grew past its room fails the build instead of overwriting the
bytes that follow it in the sector.
"""
import sys


def main() -> int:
    binary, output, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(binary, "rb") as f:
        data = f.read()
    if len(data) != size:
        sys.stderr.write(f"{binary}: {len(data)} bytes, expected {size}\n")
        return 1
    rows = []
    for i in range(0, len(data), 16):
        rows.append("    " + ", ".join(f"0x{b:02X}" for b in data[i:i + 16]) + ",")
    text = (
        "// Generated from mbr_boot.asm by embed_bytes.py; do not edit.\n"
        '#include "core/fdisk/bootcode/bootcode.h"\n\n'
        "namespace Fdisk {\n\n"
        "namespace {\n"
        f"constexpr std::array<std::uint8_t, {size}> kImage = {{\n"
        + "\n".join(rows)
        + "\n};\n"
        "}  // namespace\n\n"
        "std::span<const std::uint8_t, kBuiltinMbrBootCodeSize> BuiltinMbrBootCode() { return kImage; }\n\n"
        "}  // namespace Fdisk\n"
    )
    with open(output, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
