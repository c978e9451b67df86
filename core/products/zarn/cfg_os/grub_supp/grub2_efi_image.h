// A GRUB 2 EFI loader's prefix (the device and folder of its modules and
// grub.cfg), which the image carries inside itself: either in the 72 bytes
// after a short jump at the start of ".text" (older images) or as the data
// of the prefix module in the module area of the "mods" section.
//
// Open reads the prefix through a read-only opening of the file; only
// CommitChanges opens it for writing, and writes the whole prefix area (the
// prefix, then zeros). A signed image (one with a certificate table) is
// never written: its signature would no longer match and Secure Boot would
// refuse to start it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/include/zarn/disk_model.h"

namespace zarn::Grub2 {

class Grub2UefiImage {
 public:
  virtual ~Grub2UefiImage() = default;
  virtual std::string GetPrefix() = 0;
  // False, keeping the old prefix, when the text and its terminating zero do
  // not fit the prefix area. Changes nothing on the disk.
  virtual bool SetPrefix(const std::string& prefix) = 0;
  // Writes the prefix area; throws 0x40007 when the file does not open for
  // writing, 0x4000E for a signed image, and the file's error when a write
  // fails.
  virtual void CommitChanges() = 0;
  virtual bool IsSigned() = 0;
  // The prefix area's length, the terminating zero included.
  virtual std::uint32_t GetPrefixCapacity() = 0;

  // The image at `path` (from the ESP's root) with its prefix read. Throws
  // 0x40007 when it does not open, 0x4000D for a prefix area not ended by a
  // zero or a header or section the file does not hold, 0x4000E for an image
  // without a prefix area this code knows, and the file's errors.
  static std::shared_ptr<Grub2UefiImage> Open(std::shared_ptr<partition_info> esp, const std::u16string& path);
};

}  // namespace zarn::Grub2
