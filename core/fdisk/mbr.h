// MBR layouts: the MBR and EBR table holders with their four entry records,
// the MBR partition holders, and the iterator that reads the MBR and the EBR
// chain behind it and writes changed tables back.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/codec/mbr_codec.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/walker.h"

class MbrTableHolder;

// One slot of a table: the entry as on disk (with the real type; hiding is
// kept in hiddenState) and what the model knows about it.
struct MbrEntryRecord {
  std::array<std::uint8_t, 16> raw{};
  std::uint32_t hiddenState = 0;  // 0 visible, 1 hidden, 2 hidden by a cleared type
  std::uint32_t reserved = 0;
  std::uint32_t logicalCount = 0;  // extended link: logical partitions behind it
  holder* owned = nullptr;         // the holder made for this entry (owned)
  std::uint32_t savedCount = 0;
  std::uint32_t maxEnd = 0;  // the MBR's extended entry: highest last sector of its logicals

  std::uint8_t Type() const { return raw[4]; }
  void SetType(std::uint8_t type) { raw[4] = type; }
  std::uint32_t Lba() const;
  void SetLba(std::uint32_t lba);
  std::uint32_t Count() const;
  void SetCount(std::uint32_t count);
  bool IsEmpty() const { return Type() == 0; }
  // Clears the slot (the holder is not deleted).
  void Clear() { *this = MbrEntryRecord{}; }
};

// Behaviour shared by MBR tables and partitions.
class MbrBaseHolder : public virtual holder {
 public:
  std::uint8_t GetMbrType() const override;
  bool IsPrimary() const override;
  bool IsActive() const override;
  std::uint32_t GetHiddenState() const override;
  bool IsMbrScheme() const override { return true; }
  bool SetType(std::uint8_t type, bool notify) override;
  void SetHiddenState(std::uint32_t state, bool notify) override;
  void SetLbaMode(bool lba, bool notify) override;
  // Moves the entry to slot `index` of the same table, making room there.
  void MoveToSlot(std::uint32_t index, bool notify) override;
  void RefreshAlignmentState() override;

  // The entry record of this holder in its parent table (none at the top).
  MbrEntryRecord* Entry() const;
  MbrTableHolder* ParentTable() const;

 protected:
  // Marks the parent table modified (with notify) and rescans the disk.
  void Announce(bool notify);

 private:
  // Whether the entry can be written hidden in `state` with real type `type`.
  bool HidingFits(std::uint32_t state, std::uint8_t type) const;
};

class MbrTableHolder : public MbrBaseHolder, public BaseMetaHolder {
 public:
  MbrTableHolder(stddisk* disk, std::uint64_t sector, std::uint32_t entryIndex, holder* parent);
  ~MbrTableHolder() override;

  std::array<MbrEntryRecord, 4>* GetTableEntries() override { return &entries_; }
  std::array<MbrEntryRecord, 4>& Entries() { return entries_; }
  std::uint8_t GetMbrType() const override;
  bool WantsTableVolume() const override { return parent_ == nullptr; }
  bool IsMainTable() const override { return true; }
  bool IsInternal() const override;
  std::uint32_t GetNumberInScheme(std::uint32_t numbering) const override;
  vol_handler* GetTableVolHandler() const override { return tableVolume_; }
  void SetTableVolHandler(vol_handler* handler) override;
  // The table volume's lock state (2 without one), its lock (true without
  // one; `wait` false locks without asking) and unlock.
  std::uint32_t GetTableVolumeLockState() const override;
  bool LockTableVolume(std::uint32_t flags, bool wait) override;
  void UnlockTableVolume(std::uint32_t flags) override;
  // The table volume first, then the table's own.
  void UnlockVolume(std::uint32_t flags) override;
  void ReleaseVolumes() override;
  holder* CreatePartition(std::uint64_t firstSector, std::uint64_t relativeStart, std::uint64_t count,
                          HolderInfoRecord& record, bool notify) override;
  // Erases the table: sector 0 becomes all zero; returns the old signature.
  Common::Error WipeTable(std::uint32_t* oldSignature) override;
  bool IsEbr() const { return parent_ != nullptr; }
  // A copy for `target` with the entries (without their holders); it goes
  // into the parent copy's entry, or becomes the record's MBR holder.
  holder* CopyToDisk(stddisk* target, PartitionTableRecord* targetRecord, holder* targetParent) override;

  // Makes room at slot b by moving entries towards an empty slot.
  void MakeRoomAt(std::uint32_t b);

 private:
  std::array<MbrEntryRecord, 4> entries_;
  vol_handler* tableVolume_ = nullptr;
};

class MbrPartitionHolder : public MbrBaseHolder, public BasePartitionHolder {
 public:
  MbrPartitionHolder(stddisk* disk, std::uint64_t firstSector, std::uint64_t count, std::uint32_t entryIndex,
                     holder* parent, std::uint32_t id);
  void SetActive(bool notify) override;
  bool DeletePartition(std::uint32_t flags, HolderInfoRecord* out) override;
  // Keeps the partition as a placeholder (left out of the current list) or
  // releases it; tables that then carry nothing but placeholders are marked too.
  void SetPlaceholder(bool on) override;
  holder* CopyToDisk(stddisk* target, PartitionTableRecord* targetRecord, holder* targetParent) override;
};

// The first sector of the extended partition that `table` lies in (the first
// EBR of its chain); 0 for the MBR or a table linked from it.
std::uint64_t ExtendedBaseOf(const MbrTableHolder* table);
// The table (and slot) where a logical partition starting at `sector` goes:
// an extended link first, else the first empty slot in the order 1, 2, 3, 0;
// slot 4 when no table offers one.
holder* FindHolderWithFreeSlot(stddisk* disk, std::uint64_t sector, std::uint32_t& slot);


// The sector an entry of the table at `tableLba` counts its start from: for a
// link (0x05, 0x0F) the start of the extended partition of the disk's MBR
// that holds the table, for any other entry the table itself.
std::uint64_t ExtendedBaseLba(const std::uint8_t* entry, stddisk& disk, std::uint64_t tableLba);
// Completes a 16-byte MBR entry of the table at `tableLba` whose CHS or LBA
// fields are zero: zero CHS addresses are written from the LBA fields, a zero
// start or count is taken from CHS addresses that fit the disk's geometry.
// Entries with both forms, or neither, are left alone. True when it changed.
bool FillEntryChsOrLba(std::uint8_t* entry, stddisk& disk, std::uint64_t tableLba);

// A fresh MBR in the disk's current record (nothing written until a walk with
// write-back); `write` marks it modified and asks for our boot code.
Common::Error ClearToMbr(stddisk* disk, std::uint32_t signature, bool write);

// The iterator of the walker's MBR stage.
std::unique_ptr<BaseHolderIterator> MakeMbrHolderIterator(HolderWalker& walker);

class MbrHolderIterator : public BaseHolderIterator {
 public:
  explicit MbrHolderIterator(HolderWalker& walker);
  bool Produce() override;
  bool SamePosition(BaseHolderIterator& other) override;
  void Number() override;
  holder* Current() override { return current_; }
  std::uint32_t State() override { return type_; }
  bool Next(ProgressCallback callback, void* data) override;
  // Letters of schemes 0 and 5 for the current holder.
  void AssignLetters(std::uint8_t& counter0, std::uint8_t& counter5);

 private:
  bool ReadTable(MbrTableHolder* table);
  // Removes an EBR that holds no partition: the parent links past it (or
  // loses its link when the EBR links nowhere). True when `h` was removed.
  bool CollapseEmptyEbr(holder* h);
  // Makes, matches and reads the holder of the current entry; none when the
  // disk turned out to have no MBR.
  holder* ProduceAtPosition();
  void WriteBack(MbrTableHolder* table);
  // Keeps what a table's sector held before this walk writes it.
  void Keep(MbrTableHolder* table, std::span<const std::uint8_t> sector);
  // Writes every kept sector back after a failed write; no table of this
  // walk is written from then on.
  void PutBackKept();
  // When a read of the walk failed: reports the walk failed, puts back what
  // it wrote and answers true (the walk then writes no table).
  bool StopAfterFailedRead();
  // Writes one table sector, kept first; a failure puts back what this walk
  // wrote.
  void WriteTableSector(MbrTableHolder* table, std::span<const std::uint8_t> bytes, bool keepFirst);
  // Whether an EBR must wait for sector 0: it points past the extended
  // partition that sector 0 on the disk describes, or links to an EBR that
  // waits.
  bool MustFollowSectorZero(MbrTableHolder* table, std::span<const std::uint8_t> bytes);
  // Writes the EBRs that waited for sector 0; when sector 0 was not written
  // they stay modified for the next write-back.
  void WriteLateTables(bool sectorZeroWritten);
  // Writes the EBR at the extended partition's start on the disk without its
  // links, once per walk; false when that failed (what the walk wrote is put
  // back then).
  bool CutChainAtOldStart(MbrTableHolder* table);
  void Position();
  void ReportOnce(Common::MessageId id, const char16_t* text);

  holder* current_ = nullptr;
  std::uint32_t lba_ = 0;
  std::uint32_t pass_ = 1;
  std::uint32_t index_ = 0;
  std::uint32_t extendedBase_ = 0;
  std::uint32_t hiddenFrom1_ = 0;
  std::uint32_t hiddenFrom2_ = 0;
  std::uint32_t inside0F_ = 0;
  std::uint32_t logicalCount_ = 0;
  std::uint32_t counters_[3] = {1, 1, 1};
  std::uint32_t ebrBase_ = 0;
  std::uint32_t count_ = 0;
  bool skip_ = false;
  MbrTableHolder* table_ = nullptr;
  std::uint8_t type_ = 0x05;
  std::uint64_t maxEnd_ = 0;
  // What entering each nested table added to the counters above.
  struct NestingStep {
    bool one, two, f;
  };
  std::vector<NestingStep> nesting_;
  // Table sectors read by this walk: a chain that comes back to one ends
  // there, and a chain longer than the bound is not read further.
  Codec::EbrChainGuard chain_;
  struct KeptSector {
    MbrTableHolder* table;
    std::uint64_t sector;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<KeptSector> kept_;  // in write order
  bool writeFailed_ = false;
  // The extended partition as sector 0 on the disk held it when this walk
  // first wrote an EBR: first sector and end (one past its last sector),
  // end 0 when there is none.
  bool extendedOnDiskRead_ = false;
  bool extendedOnDiskUnknown_ = false;  // sector 0 could not be read
  std::uint64_t extendedOnDiskFirst_ = 0, extendedOnDiskEnd_ = 0;
  struct LateTable {
    MbrTableHolder* table;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<LateTable> late_;  // in write order, deepest first
  bool chainCut_ = false;  // the chain at the old start of the extended partition was cut
  bool wroteTable_ = false;  // a table sector of this walk was written
  // A write barrier before every table sector of the walk but its first,
  // so that a disk writing its cache in its own order keeps the order the
  // walk writes in; false, the walk failed and its writes put back, when
  // the barrier failed.
  bool FenceBeforeWrite(MbrTableHolder* table);
  std::vector<std::uint64_t> lateSectors_;
};
