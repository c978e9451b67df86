// GRUB 2 device names beyond the BIOS "(hdN,M)" forms: the names of
// device-mapper volumes ("(lvm/VG-LV)", "(VG-LV)"), software RAID arrays
// ("(md/N)", "(md0)", "(mduuid/<32 hex digits>)") and logical volumes by
// UUID ("(lvmid/<VG UUID>/<LV UUID>)"); from a partition to the name a core
// image understands, from a GRUB name to a Linux device name, and from a
// prefix's device to a partition of a GRUB layout. Nothing here fails on a
// bad name: the answers are empty, zero or false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"

namespace zarn::Grub2 {

// Which names a core image understands.
inline constexpr int kDeviceMapperNames = 1;
inline constexpr int kRaidNames = 2;
inline constexpr int kNewNameForms = 4;
inline constexpr int kMdUuidNames = 8;

// The name a core image with these flags gives the partition; empty when no
// special name applies.
std::string MakeGrubDeviceName(const std::shared_ptr<partition_info>& partition, int flags);
bool TryMakeGrubDeviceName(const std::shared_ptr<partition_info>& partition, std::string& name, int flags);

// "(md/0)" -> "md0", "(lvm/vg-lv)" and "(vg-lv)" -> "mapper/vg-lv"; empty
// for BIOS disks and names it does not know.
std::string GrubDeviceToLinuxName(const std::string& device);

// The partition a prefix's device names in the layout; empty when none.
std::shared_ptr<partition_info> FindPartitionByGrubDevice(const std::string& prefix, GrubLayout& layout);

// "mduuid/" and 32 hex digits -> the array's identifier; zero otherwise.
Guid ParseMdUuidName(const std::string& diskName);
// "lvmid/" VG-UUID "/" LV-UUID (83 characters) -> the two digests.
bool ParseLvmIdName(const std::string& diskName, Guid& volumeGroup, Guid& logicalVolume);

std::string MakeLvmGrubName(const std::string& name);
std::string MakeMdGrubName(std::uint64_t number);
std::string MakeMdGrubPartitionName(std::uint64_t number, std::uint64_t partition);
std::string MakeMdUuidGrubName(const Guid& identifier);
std::string MakeMdUuidGrubPartitionName(const Guid& identifier, std::uint64_t partition);

// The GUID text without dashes, in lower case.
std::string GuidToGrubHex(const Guid& identifier);
// MD5 of the UUID text with its dashes removed.
Guid LvmUuidDigest(const std::string& uuid);

// Where `component` starts in `name` (at 0 or after a "/", with something
// after it); npos when it does not.
std::size_t StartsWithDeviceComponent(const std::string& name, const std::string& component);
// "0p2" -> 2 with the text cut to "0"; kGrubNotGiven without such a suffix.
std::uint64_t SplitMdPartitionSuffix(std::string& rest);
// The text after the first ":" (the array's host), or all of it.
std::string StripArrayHostName(const std::string& arrayName);
// "({0}{1})", or "({0}{1},{2})" when the partition is given.
std::string FormatGrubName(const std::string& kind, const std::string& name, std::uint64_t partition = kGrubNotGiven);

// ---------------------------------------------------------------- boot information

// The largest decompressed part a core image may claim; its size fields come
// from the disk and are checked against this before anything is allocated.
inline constexpr std::uint32_t kMaxDecompressedSize = 4u << 20;

// Where a core image's compressed part lies, relative to the bytes handed to
// BootInformation::FindCompressedData.
struct CompressedPart {
  std::size_t offset = 0;
  std::uint32_t compressedSize = 0;
  std::uint32_t uncompressedSize = 0;
};

// The boot information at the start of a core image's second sector (three
// layouts over GRUB's versions): the compressed part, the install partition
// and the prefix. A record made without copying edits the caller's bytes in
// place; the decompressed part handed to it likewise.
class BootInformation {
 public:
  virtual ~BootInformation() = default;
  // -1 when the layout has no such field.
  virtual std::int32_t GetInstallPartition() = 0;
  virtual void SetInstallPartition(std::int32_t partition) = 0;
  // True when the prefix is now `prefix` (stored, or already there); false
  // when the layout cannot hold it, and then nothing changed.
  virtual bool SetPrefix(const std::string& prefix) = 0;
  virtual std::string GetPrefix() = 0;
  virtual bool IsCompressed() = 0;
  // Throws 0x4000E when the layout has no compressed part or none is found,
  // 0x4000D when its sizes disagree.
  virtual CompressedPart FindCompressedData(const std::uint8_t* bytes, std::size_t length) = 0;
  virtual void SetDecompressedData(std::uint8_t* bytes, std::size_t length, bool copy) = 0;
  virtual void SetCompressedSize(std::uint32_t size) = 0;
  // The prefix needs a "(,N)" device in front to name the partition.
  virtual bool NeedsPrefixDevice() = 0;
  // Which device-name forms the core image understands (kDeviceMapperNames...).
  virtual int GetDeviceNameFlags() = 0;

  // The record of the layout the bytes carry; throws 0x390007 "File
  // 'core.img' is invalid." for an unknown layout or too few bytes.
  static std::shared_ptr<BootInformation> Create(std::uint8_t* bytes, std::size_t length, bool copy);
  // 0, 1 or 2 for the three layouts; -1 when none. Reads bytes 0 to 2.
  static int CheckVersion(const std::uint8_t* bytes);
};

// The bytes a record reads and edits: its own copy or the caller's.
class HeldBytes {
 public:
  void Hold(std::uint8_t* bytes, std::size_t length, bool copy) {
    if (copy) {
      own_.assign(bytes, bytes + length);
      bytes_ = own_.data();
    } else {
      own_.clear();
      bytes_ = bytes;
    }
    length_ = length;
  }
  std::uint8_t* data() const { return bytes_; }
  std::size_t size() const { return length_; }
  bool empty() const { return bytes_ == nullptr; }

 private:
  std::vector<std::uint8_t> own_;
  std::uint8_t* bytes_ = nullptr;
  std::size_t length_ = 0;
};

// The text in `bytes` up to the first zero byte.
std::string TextUpToZero(const std::uint8_t* bytes, std::size_t length);

// The current layout's record; `length` is at least 28.
std::shared_ptr<BootInformation> CreateBootInformationVer3(std::uint8_t* bytes, std::size_t length, bool copy);

[[noreturn]] void ThrowCoreImageInvalid();

}  // namespace zarn::Grub2
