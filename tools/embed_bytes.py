#!/usr/bin/env python3
"""Turns an assembled binary into a C++ source that holds it as a byte array.

usage: embed_bytes.py BINARY OUTPUT.cpp SIZE HEADER NAMESPACE FUNCTION SIZE_CONSTANT

The binary must be exactly SIZE bytes: the array's type carries the size, so a
program that grew past its room fails the build instead of overwriting the
bytes that follow it. The source includes HEADER, which declares
`std::span<const std::uint8_t, SIZE_CONSTANT> FUNCTION();` in NAMESPACE.
"""
import os
import sys


def main() -> int:
    binary, output, size, header, namespace, function, size_constant = sys.argv[1:8]
    size = int(size)
    with open(binary, "rb") as f:
        data = f.read()
    if len(data) != size:
        sys.stderr.write(f"{binary}: {len(data)} bytes, expected {size}\n")
        return 1
    rows = []
    for i in range(0, len(data), 16):
        rows.append("    " + ", ".join(f"0x{b:02X}" for b in data[i:i + 16]) + ",")
    source = os.path.basename(binary).rsplit(".", 1)[0] + ".asm"
    text = (
        f"// Generated from {source} by embed_bytes.py; do not edit.\n"
        f'#include "{header}"\n\n'
        f"namespace {namespace} {{\n\n"
        "namespace {\n"
        f"constexpr std::array<std::uint8_t, {size}> kImage = {{\n"
        + "\n".join(rows)
        + "\n};\n"
        "}  // namespace\n\n"
        f"std::span<const std::uint8_t, {size_constant}> {function}() {{ return kImage; }}\n\n"
        f"}}  // namespace {namespace}\n"
    )
    with open(output, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
