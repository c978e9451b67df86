// MBR partition type bytes and file-system kinds in both directions, the test
// whether a type byte fits a kind, and the effective MBR type of a partition
// from its stored byte, its file system and its GPT type. Every function
// answers 0 or false until the process start-up has registered the kinds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/fdisk/parttypes.h"

class holder;

// Every kind a detection may try: bits 1 to 23 of a record's candidate word.
inline constexpr std::uint32_t kDaAllCandidateKinds = 0xFFFFFE;
// Bit 0 of a record's FAT flag word: the volume has at most 4084 clusters, so
// its FAT has 12-bit entries.
inline constexpr std::uint32_t kFatFlag12Bit = 1;

std::uint32_t DaFsKindFromMbrType(std::uint32_t type);
// `fat12` is the FAT flag word's 12-bit mark (kFatFlag12Bit).
std::uint8_t DaMbrTypeForFsKind(std::uint32_t kind, bool lba, std::uint64_t sectors, std::uint32_t fatFlags);
bool IsMbrTypeMatchingFs(std::uint32_t kind, std::uint32_t type);
// The type byte of a FAT partition after a resize that may have changed its
// FAT's width (the resizer chose another cluster size): a stored FAT type
// whose width is the file system's stays; otherwise 0x01 for a 12-bit FAT,
// else the kind's type for the length, with LBA addressing when the stored
// type had it or `lba` says the partition needs it. Other bytes stay.
std::uint8_t DaFatTypeAfterResize(std::uint8_t stored, std::uint32_t kind, std::uint32_t fatFlags,
                                  std::uint64_t sectors, bool lba);
// Whether a file system of kind `current` may be turned into one of kind
// `candidate`: 0, 2, 3, 4, 7, 8, 10 and 17 only into themselves, ext3 and ext2
// into ext2 to ext4, FAT12/16 and FAT32 into either, every other kind into
// nothing.
bool DaFsKindCompatible(std::uint32_t current, std::uint32_t candidate);
// The longest label of a kind, in characters (0: the kind has none).
std::size_t DaFsMaxLabelLength(std::uint32_t kind);
// The kinds whose resize the engine carries out itself.
bool DaIsSpecialFsType(std::uint32_t kind);

// The effective MBR type of a partition: a stored byte that names a
// partition stands; an empty or extended byte takes the byte the file system
// asks for, unless a GPT type other than basic data names another.
std::uint8_t DaEffectiveMbrType(std::uint8_t storedType, const GuidBytes& gptType, std::uint64_t sectors,
                                std::uint32_t fsKind, std::uint32_t fatFlags);
// The same for a holder and the kind and FAT flags of its file system.
std::uint8_t DaHolderMbrType(holder* h, std::uint32_t fsKind, std::uint32_t fatFlags);
