// Byte layout of the PE images that EFI loaders are: the PE signature, the
// COFF file header and the head of the optional header (read together where
// EFI loaders keep them, at file offset 0x80), the 40-byte section headers,
// the data-directory entries, and the module area of a GRUB 2 EFI image (its
// "mods" section: an information header, then module headers each followed
// by its data). All little-endian. What to trust and what to rewrite stays
// with the loader code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/codec/record_view.h"

namespace Codec::Pe {

// EFI loaders keep their PE header right after a 0x80-byte DOS stub.
inline constexpr std::uint64_t kHeadAt = 0x80;

// The PE signature, the COFF file header and the first 24 bytes of the
// optional header.
CODEC_RECORD(Head, 48, Little)
  CODEC_BYTES(Signature, 0, 4)
  CODEC_FIELD(Machine, std::uint16_t, 4)
  CODEC_FIELD(NumberOfSections, std::uint16_t, 6)
  CODEC_FIELD(TimeDateStamp, std::uint32_t, 8)
  CODEC_FIELD(PointerToSymbolTable, std::uint32_t, 12)
  CODEC_FIELD(NumberOfSymbols, std::uint32_t, 16)
  CODEC_FIELD(SizeOfOptionalHeader, std::uint16_t, 20)
  CODEC_FIELD(Characteristics, std::uint16_t, 22)
  CODEC_FIELD(Magic, std::uint16_t, 24)
  CODEC_FIELD(LinkerVersion, std::uint16_t, 26)
  CODEC_FIELD(SizeOfCode, std::uint32_t, 28)
  CODEC_FIELD(SizeOfInitializedData, std::uint32_t, 32)
  CODEC_FIELD(SizeOfUninitializedData, std::uint32_t, 36)
  CODEC_FIELD(AddressOfEntryPoint, std::uint32_t, 40)
  CODEC_FIELD(BaseOfCode, std::uint32_t, 44)
CODEC_END(Head)
static_assert(HeadView::kBaseOfCodeOffset + 4 == HeadView::kSize);
// Where the optional header starts, counted from the PE signature.
inline constexpr std::uint64_t kOptionalHeaderAt = HeadView::kMagicOffset;

inline constexpr std::uint16_t kMachineI386 = 0x014C;
inline constexpr std::uint16_t kMachineX64 = 0x8664;
inline constexpr std::uint16_t kMagicPe32 = 0x010B;
inline constexpr std::uint16_t kMagicPe32Plus = 0x020B;

CODEC_RECORD(SectionHeader, 40, Little)
  CODEC_BYTES(Name, 0, 8)
  CODEC_FIELD(VirtualSize, std::uint32_t, 8)
  CODEC_FIELD(VirtualAddress, std::uint32_t, 12)
  CODEC_FIELD(SizeOfRawData, std::uint32_t, 16)
  CODEC_FIELD(PointerToRawData, std::uint32_t, 20)
  CODEC_FIELD(PointerToRelocations, std::uint32_t, 24)
  CODEC_FIELD(PointerToLinenumbers, std::uint32_t, 28)
  CODEC_FIELD(NumberOfRelocations, std::uint16_t, 32)
  CODEC_FIELD(NumberOfLinenumbers, std::uint16_t, 34)
  CODEC_FIELD(Characteristics, std::uint32_t, 36)
CODEC_END(SectionHeader)
static_assert(SectionHeaderView::kCharacteristicsOffset + 4 == SectionHeaderView::kSize);

// A section's name: all 8 bytes when the eighth is not zero, else the bytes
// up to the first zero.
std::string SectionName(ConstSectionHeaderView header);

// One entry of the optional header's data directory: for the certificate
// table, a file offset and a size.
CODEC_RECORD(DataDirectory, 8, Little)
  CODEC_FIELD(Address, std::uint32_t, 0)
  CODEC_FIELD(Size, std::uint32_t, 4)
CODEC_END(DataDirectory)

CODEC_RECORD(RvaCount, 4, Little)
  CODEC_FIELD(Count, std::uint32_t, 0)
CODEC_END(RvaCount)

// The index of the certificate table (a signature) in the data directory.
inline constexpr std::uint32_t kCertificateDirectory = 4;
// Offsets inside the optional header of the data directory's entry count and
// of its first entry, by magic; 0 for another magic.
std::uint64_t RvaCountOffset(std::uint16_t magic);
std::uint64_t DataDirectoryOffset(std::uint16_t magic);

// ---------------------------------------------------------------- GRUB 2 module area

inline constexpr std::uint32_t kModuleAreaMagic = 0x676D696D;  // "mimg"
inline constexpr std::uint32_t kPrefixModuleType = 3;

// At the start of the "mods" section of a 32-bit image; Offset and Size
// count from the section's start.
CODEC_RECORD(ModuleInfo32, 12, Little)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(Offset, std::uint32_t, 4)
  CODEC_FIELD(Size, std::uint32_t, 8)
CODEC_END(ModuleInfo32)

// The same for a 64-bit image.
CODEC_RECORD(ModuleInfo64, 24, Little)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(Padding, std::uint32_t, 4)
  CODEC_FIELD(Offset, std::uint64_t, 8)
  CODEC_FIELD(Size, std::uint64_t, 16)
CODEC_END(ModuleInfo64)

// Each module: its type and its size with this header; its data follows.
CODEC_RECORD(ModuleHeader, 8, Little)
  CODEC_FIELD(Type, std::uint32_t, 0)
  CODEC_FIELD(Size, std::uint32_t, 4)
CODEC_END(ModuleHeader)

struct ModuleArea {
  std::uint64_t offset = 0;  // of the first module header, in the section
  std::uint64_t end = 0;     // offset + total size, cut to the section
};
// The module area of a "mods" section, read with the 64-bit or the 32-bit
// information header (only the low 32 bits of a 64-bit offset and size
// count); false when the section is too short for it or the magic is wrong.
bool ReadModuleArea(std::span<const std::uint8_t> section, bool wide, ModuleArea& area);

struct ModuleData {
  std::uint64_t offset = 0;  // of the data, in the section
  std::uint64_t length = 0;
};
// The data of the first module of `type` in the area; false when the walk
// (while a whole header lies before the end, up to a header whose size is
// below 8 or runs past the end) meets none.
bool FindModule(std::span<const std::uint8_t> section, const ModuleArea& area, std::uint32_t type, ModuleData& data);

}  // namespace Codec::Pe
