// The PE header of an EFI loader as the GRUB 2 code needs it: the machine
// and optional-header kind, the entry point, where each section lies in the
// file, and whether the image carries a certificate table (a signature that
// any change of the file would break). The header is read at 0x80, where EFI
// loaders keep it; every offset and size read from it is checked against the
// file's size before it is used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/file/file.h"

namespace zarn::Grub2 {

// GetFormat's answers.
inline constexpr int kPeFormatOther = 0;
inline constexpr int kPeFormatI386 = 1;
inline constexpr int kPeFormatX64 = 2;

struct SectionInfo {
  std::uint64_t offset = 0;  // in the file; 0 when there is no such section
  std::uint64_t size = 0;
  bool operator==(const SectionInfo&) const = default;
};

class PEHeader {
 public:
  virtual ~PEHeader() = default;
  // Reads the header and the section table, dropping what was read before.
  // Throws 0x4000E for a machine other than i386 and x86-64 or an unknown
  // optional header, 0x4000D for no sections or a header or table that the
  // file does not hold, and the file's own error when a read fails.
  virtual void Read(ri_file& file) = 0;
  virtual std::uint32_t GetEntryPoint() = 0;
  virtual int GetFormat() = 0;
  // The first section of exactly this name; {0, 0} when there is none.
  // Throws 0x4000E for an empty name or one longer than 8 characters.
  virtual SectionInfo GetSectionInfo(const std::string& name) = 0;
  // The data directory names a certificate table of non-zero size.
  virtual bool IsSigned() = 0;

  // A header that has already read `file`; throws as Read does.
  static std::shared_ptr<PEHeader> Create(ri_file& file);
};

// Reads `length` bytes at `offset`; the file's error is thrown, and so is
// 0x4000D when the bytes do not lie inside the file.
std::vector<std::uint8_t> ReadFileBytes(ri_file& file, std::uint64_t offset, std::uint64_t length);

// The name firmware starts a loader of this machine type by from EFI\Boot:
// bootia32.efi for an i386 image, bootx64.efi for any other, or for a file
// whose header does not read.
std::u16string DefaultEfiLoaderName(ri_file& file);

}  // namespace zarn::Grub2
