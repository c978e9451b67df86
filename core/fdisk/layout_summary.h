// The checksum of a disk's partition layout that the operations processor
// keeps in its batch state, to notice that a layout changed behind its back.
#pragma once

#include <cstdint>

class stddisk;

// Adler-32 of sectors 0 and 1 with the boot flags, CHS fields and the boot
// signature of sector 0 zeroed (they change without the layout changing);
// 0 for no disk or a failed read.
std::uint32_t ComputeMbrLayoutChecksum(stddisk* disk);
