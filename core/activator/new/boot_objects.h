// The two sectors that start the recovery loader: the loader record in the
// MBR of the computer's first BIOS disk (MbrObject), and the loader's boot
// record with its patch record (BrambleBootsectorObject), which the MBR
// record names by absolute sector. Every operation throws Common::Error.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/codec/loader/loader_codec.h"
#include "core/include/zarn/disk_model.h"

namespace LoaderActivator {

class MbrObject {
 public:
  // Keeps the device and sizes the image to one of its sectors; a device
  // without sector size: 0xFFF2.
  void Init(const std::shared_ptr<Fdisk::SimpleDisk>& device);
  void Init(const std::shared_ptr<zarn::disk_info>& disk);
  // Reads sector 0 (its first 512 bytes): 0x5F000F with the cause.
  void Read();
  // 0x5F001A unless the MBR carries a loader record (see IsLoaderMbr).
  void CheckForActiveBrambleMbr(bool acceptFlagged) const;

  std::uint8_t GetBiosNumber() const { return Record().BiosDrive(); }
  std::uint32_t GetBootRecordSector() const { return Record().BootRecordSector(); }
  std::uint8_t GetChecksum() const { return Codec::Loader::ByteSum(Record().Bytes()); }
  std::span<const std::uint8_t> Image() const { return std::span<const std::uint8_t>(image_).first(512); }

 private:
  Codec::Loader::ConstMbrRecordView Record() const {
    return Codec::ViewOver<Codec::Loader::ConstMbrRecordView>(image_.data() + Codec::Loader::kMbrRecordAt);
  }
  std::uint32_t SectorSize() const;

  std::shared_ptr<Fdisk::SimpleDisk> device_;
  std::shared_ptr<zarn::disk_info> disk_;
  std::vector<std::uint8_t> image_ = std::vector<std::uint8_t>(512);
};

// The partition that holds the loader's boot record, followed from the MBR
// disk's loader record; `partitionStart` is the start of the volume extent
// that holds it and `offset` the boot record's sector inside it. 0x5F001A,
// 0x5F001B or the BIOS-number lookup's error.
std::shared_ptr<zarn::partition_info> GetBrambleBootSectorInfo(const std::shared_ptr<zarn::computer_info>& computer,
                                                               std::uint64_t& partitionStart, std::uint32_t& offset);

class BrambleBootsectorObject {
 public:
  // Finds, reads and checks the boot record of the computer's loader.
  void Init(const std::shared_ptr<zarn::computer_info>& computer);
  // Over a known partition device (tests and the loader directory's copies).
  void Init(const std::shared_ptr<Fdisk::SimpleDisk>& device, std::uint64_t partitionStart, std::uint32_t offset);
  void Read();
  // 0x5F0012 unless the image starts with E9, ends with 55 AA and carries
  // "BRAMBLE SYS" from the jump displacement's low byte on.
  void CheckForValidBootRecord() const;
  // Writes the image back; the write's error, thrown as 0x5F001D when asked.
  Common::Error Write(bool throwOnError);
  // Reads the level-2 table of the group and copy into `buffer` (512
  // bytes); its sector relative to the partition.
  std::uint32_t GetFsInfo(std::span<std::uint8_t> buffer, std::uint32_t group, std::uint32_t copy) const;
  Codec::Loader::ConstPatchRecordView GetPatchFields() const;
  bool FindPatchFieldsSlot(std::uint32_t tableSector, std::uint32_t& group, std::uint32_t& copy) const;
  void SwapPatchFields();
  // Dwords 0 to 17 of the patch record all non-zero.
  bool IsPatchRecordComplete() const;

  const std::shared_ptr<Fdisk::SimpleDisk>& Device() const { return device_; }
  std::uint64_t PartitionStart() const { return partitionStart_; }
  std::uint32_t Offset() const { return offset_; }
  std::vector<std::uint8_t>& Image() { return image_; }
  const std::vector<std::uint8_t>& Image() const { return image_; }

 private:
  std::size_t PatchStart() const;
  Codec::Loader::PatchRecordView MutablePatch();

  std::shared_ptr<Fdisk::SimpleDisk> device_;
  std::uint64_t partitionStart_ = 0;
  std::uint32_t offset_ = 0;
  std::vector<std::uint8_t> image_;
  bool swapped_ = false;
};

// Reads `count` sectors of the device from `first` into a buffer of whole
// device sectors; the device's error.
Common::Error ReadDeviceSectors(Fdisk::SimpleDisk& device, std::uint64_t first, std::uint64_t count,
                                std::vector<std::uint8_t>& out);

}  // namespace LoaderActivator
