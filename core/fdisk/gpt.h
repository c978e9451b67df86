// GUID partition tables: the table record read from the primary or backup
// header, the holders of the two GPT areas, of reserved partitions and of
// partitions, and the iterator that checks the headers and rewrites them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/fdisk/holder.h"
#include "core/fdisk/ver2/alignbuf.h"
#include "core/fdisk/walker.h"

class GptTableHolder;

struct GptEntryRecord {
  bool used = false;  // the type GUID is not all zero
  GuidBytes typeGuid{};
  GuidBytes uniqueGuid{};
  std::uint64_t firstLba = 0;
  std::uint64_t lastLba = 0;
  std::uint64_t attributes = 0;
  std::u16string name;     // at most 36 units
  holder* owned = nullptr;  // the holder made for the entry (owned)
};

struct GptTableRecord {
  std::uint64_t backupLba = 0;
  std::uint64_t firstUsableLba = 0;
  std::uint64_t lastUsableLba = 0;
  std::uint64_t relocatedLastUsableLba = 0;  // 0, or where a moved backup would leave the last usable LBA
  GuidBytes diskGuid{};
  std::uint32_t entryCount = 0;
  std::vector<GptEntryRecord> entries;
  std::uint32_t arraySectors = 0;
};

// GPT attribute bits.
inline constexpr std::uint64_t kGptAttrLegacyBootable = 1ull << 2;
inline constexpr std::uint64_t kGptAttrHidden = 1ull << 62;

// Saved GUIDs of a disk, to renew only the GUIDs of partitions made since.
struct GptDiskSignaturesState {
  GuidBytes diskGuid{};
  std::vector<GuidBytes> uniqueGuids;
};

class GptBaseHolder : public virtual holder {
 public:
  GuidBytes GetGptTypeGuid() const override;
  // The entry's unique GUID (none without an entry).
  std::optional<GuidBytes> GetPartitionGuid() const override;
  // The entry's name (empty without an entry).
  Common::Error GetPartitionName(std::u16string& out) const override;
  bool IsInLayout() const override { return parent_ != nullptr; }
  // Every GPT partition and table is primary: the scheme has no logical ones.
  bool IsPrimary() const override { return true; }
  void RefreshAlignmentState() override;
  // The leading area holder of the disk (it owns the record).
  GptTableHolder* Leading() const;
  GptTableRecord* Record() const;
  GptEntryRecord* EntryRecord() const;
  holder* CreatePartition(std::uint64_t firstSector, std::uint64_t relativeStart, std::uint64_t count,
                          HolderInfoRecord& record, bool notify) override;
  // Renews the disk GUID and partition GUIDs (see the source for the modes).
  Common::Error CopyDiskSignatures(int mode, bool notify, const GptDiskSignaturesState* saved) override;
  // The disk GUID and the used entries' GUIDs; false without a table record.
  bool SaveSignatures(GptDiskSignaturesState& out) const override;
  // Rebuilds (or resets to protective) the hybrid MBR from the GPT entries.
  void UpdateHybridMbr(bool notify, bool rebuild) override;

 protected:
  void Announce(bool notify);
};

class GptTableHolder : public GptBaseHolder, public BaseMetaHolder {
 public:
  GptTableHolder(stddisk* disk, std::uint64_t first, std::uint64_t count, std::uint32_t entryIndex, holder* parent);
  ~GptTableHolder() override;
  bool IsMainTable() const override { return trailing_ != nullptr; }
  void SetModified(bool on) override;
  // The leading holder's disk GUID; none for the other areas.
  std::optional<GuidBytes> GetDiskGuid() const override {
    return record_ ? std::optional<GuidBytes>(record_->diskGuid) : std::nullopt;
  }
  GptTableRecord* TableRecord() const { return record_.get(); }
  void SetTableRecord(std::unique_ptr<GptTableRecord> record) { record_ = std::move(record); }
  GptTableHolder* Trailing() const { return trailing_; }
  void SetTrailing(GptTableHolder* trailing) { trailing_ = trailing; }
  Common::Error WipeTable(std::uint32_t* oldSignature) override;
  // The leading area's copy (with its record) becomes the record's scheme
  // holder; the trailing area's copy is linked from that copy; a reserved
  // partition's copy goes into the leading copy's entry.
  holder* CopyToDisk(stddisk* target, PartitionTableRecord* targetRecord, holder* targetParent) override;
  // Scheme 7 only: visible basic-data partitions in entry order.
  void AssignSchemeLetters(std::uint32_t scheme, std::uint8_t& counter) override;

 private:
  std::unique_ptr<GptTableRecord> record_;  // leading holder only
  GptTableHolder* trailing_ = nullptr;       // leading holder only (owned)
};

class GptPartitionHolder : public GptBaseHolder, public BasePartitionHolder {
 public:
  GptPartitionHolder(stddisk* disk, std::uint64_t first, std::uint64_t count, std::uint32_t entryIndex,
                     holder* parent, std::uint32_t id);
  std::uint64_t GetGptAttributes() const override;
  // The descriptor's GPT type and attributes; false without a type GUID.
  bool FillDescriptor(PartitionDescriptor& out) override;
  // On a hybrid disk: the boot flag of the MBR entry that starts where this
  // partition starts.
  bool IsActiveInHybridMbr() const override;
  // On a hybrid disk: the MBR entry that starts here becomes the only active one.
  void SetActiveInHybridMbr(bool notify) override;
  bool IsActive() const override;
  std::uint32_t GetHiddenState() const override;
  bool IsInternal() const override;
  void SetActive(bool notify) override;
  void SetHiddenState(std::uint32_t state, bool notify) override;
  bool SetGptType(const GuidBytes& type, bool notify);
  bool DeletePartition(std::uint32_t flags, HolderInfoRecord* out) override;
  void SetPlaceholder(bool on) override;
  holder* CopyToDisk(stddisk* target, PartitionTableRecord* targetRecord, holder* targetParent) override;
};

// Result codes of a header read (the partition-table record's scheme codes).
enum GptReadCode : std::uint32_t {
  kGptOk = 0,
  kGptUnreadable = 0x1002,
  kGptInvalid = 0x1003,
  kGptUnsupported = 0x1004,
};

class GptHolderIterator : public BaseHolderIterator {
 public:
  explicit GptHolderIterator(HolderWalker& walker);
  bool Produce() override;
  bool SamePosition(BaseHolderIterator& other) override;
  void Number() override;
  holder* Current() override { return current_; }
  std::uint32_t State() override { return state_; }
  bool Next(ProgressCallback callback, void* data) override;

  // Reads and checks the header at `lba`; on success fills `out`.
  std::uint32_t ReadHeader(std::uint64_t lba, GptTableRecord& out, Common::Error& error);

 private:
  bool Check();
  void RewriteHeaders(GptTableHolder* leading);
  // Writes one copy of the table (false when a write, or the read that
  // keeps what it overwrites, failed, or the copy would not fit the disk).
  bool WriteHeader(GptTableHolder* leading, bool primary);
  // Reads and keeps the sectors, then writes them; false when either failed.
  // Every write of a rewrite but its first follows a write barrier (the
  // engine's hook), so that a disk writing its cache in its own order never
  // leaves both copies half-written.
  bool WriteKeeping(std::uint64_t lba, std::uint8_t* data, std::uint64_t count);
  bool wroteSector_ = false;

  // Sectors a rewrite overwrote, as they were before, in write order.
  struct Kept {
    std::uint64_t sector, count;
    Fdisk::AlignedBuffer bytes;
  };
  std::vector<Kept> kept_;
  std::uint32_t state_ = 0xEE;
  std::uint32_t index_ = 0;
  holder* current_ = nullptr;
  bool hybridFound_ = false;
};

std::unique_ptr<BaseHolderIterator> MakeGptHolderIterator(HolderWalker& walker);

// A fresh protective MBR and GPT in the disk's current record (written by the
// next walk with write-back when `write` is set): first usable LBA J + 2 with
// J = ceiling(16384 / sector size), 128 entries, and unless `noReserved` a
// Microsoft reserved partition of 128 MiB (32 MiB below 16 GiB).
Common::Error ClearToGpt(stddisk* disk, const GuidBytes* diskGuid, bool write, bool noReserved);
