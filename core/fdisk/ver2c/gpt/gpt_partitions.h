// The GUID partition table of one disk in memory: the working (primary)
// header and the partitions in ascending start order. It loads from the
// primary copy, or from the alternate when the primary is damaged, and writes
// both copies. Sector 0 (the protective MBR) is not its business.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/codec/gpt_codec.h"
#include "core/fdisk/ver2c/engine_object.h"
#include "core/include/fdisk/ver2/fdisk_error.h"
#include "core/include/fdisk/ver2/simpdisk.h"
#include "core/include/fdisk/ver2c/guid.h"

namespace Fdisk::Gpt {

class Error : public Fdisk::Error {
 public:
  explicit Error(Common::Error e) : Fdisk::Error(std::move(e)) {}
};

using GptHeader = Codec::GptHeader;
using GptEntry = Codec::GptEntry;

#define GptTrace(...) ::Fdisk::TraceCategoryF(0x20, __VA_ARGS__)

class GptPartitions {
 public:
  // `length` of 0xFFFFFFFF or more stands for the rest of the device.
  GptPartitions(SimpleDisk* disk, std::uint64_t start, std::uint64_t length);
  GptPartitions(const GptPartitions&) = default;
  virtual ~GptPartitions() = default;

  Common::Error Initialize();
  Common::Error Refresh();
  Guid Create(std::uint64_t first, std::uint64_t length, const Guid& type, const std::u16string& name);
  void Create(const GptEntry& entry);
  void Delete(const Guid& unique);
  void Move(const Guid& unique, std::uint64_t first, std::uint64_t length);
  void SetName(const Guid& unique, const std::u16string& name);
  void SetType(const Guid& unique, const Guid& type);
  void SetNeedForSystemFlag(const Guid& unique, bool flag);
  std::vector<GptEntry> ListRegions() const;
  std::uint64_t GetArraySectorCount() const;
  std::uint64_t GetHeaderLba() const { return header_.myLba; }
  std::uint64_t GetAlternateLba() const { return header_.alternateLba; }

  // Writes the primary array and the header that vouches for it, then the
  // alternate ones. The first failed write is thrown; the table stays marked
  // for writing.
  virtual void Write();
  // A fresh copy of this table read from the disk into `out`; none, with
  // Refresh's error, when the disk holds no sound GPT or cannot be read. A
  // copy whose two tables are not both sound and alike is marked for
  // writing, so that the next commit repairs the disk.
  Common::Error Reread(std::unique_ptr<GptPartitions>& out) const;
  // The same for the table at `start` of `disk`.
  static Common::Error ReadFrom(SimpleDisk* disk, std::uint64_t start, std::uint64_t length,
                                std::unique_ptr<GptPartitions>& out);
  virtual std::unique_ptr<GptPartitions> Clone() const { return std::make_unique<GptPartitions>(*this); }

  const GptHeader& Header() const { return header_; }
  const std::vector<GptEntry>& Entries() const { return entries_; }
  bool IsDirty() const { return dirty_; }
  SimpleDisk* Disk() const { return disk_; }
  // The device the table is read and written through (a copy kept over
  // another view of the same disk takes the current one).
  void SetDisk(SimpleDisk* disk) { disk_ = disk; }
  std::uint64_t GetStart() const { return start_; }
  std::uint64_t GetLength() const { return length_; }

 protected:
  // Whether the header in `sector` (one whole sector read at `at`) may be used.
  bool CheckHeader(std::span<const std::uint8_t> sector, std::uint64_t at) const;
  bool LoadHeader(std::uint64_t sector);
  bool LoadArray(std::uint64_t sector);
  std::vector<std::uint8_t> ArrayImage() const;
  std::uint64_t ArrayBytes() const;
  std::vector<GptEntry>::iterator Find(const Guid& unique);

  SimpleDisk* disk_;
  std::uint64_t start_;
  std::uint64_t length_;
  GptHeader header_;
  std::vector<GptEntry> entries_;
  bool dirty_ = false;
  bool copiesAgree_ = false;  // the last Refresh found both tables sound and alike
  Common::Error readFailure_;  // the first read that failed during the last Refresh
};

// Takes the GPT off a disk: its Write clears both header sectors.
class GptPartitionsRemover : public GptPartitions {
 public:
  explicit GptPartitionsRemover(const GptPartitions& table) : GptPartitions(table) {}
  void Write() override;
  std::unique_ptr<GptPartitions> Clone() const override { return std::make_unique<GptPartitionsRemover>(*this); }
};

}  // namespace Fdisk::Gpt
