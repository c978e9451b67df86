// Holders: the nodes of a disk's layout. A holder is a partition table (the
// MBR, an EBR, ...), a partition inside a table, or free space between them. A
// plain `holder` object is a free-space holder; table and partition kinds
// derive from it through BaseMetaHolder / BasePartitionHolder and one scheme
// class each, over one shared virtual `holder` base.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/fdisk/parttypes.h"

class stddisk;
class vol_handler;
class da_computer;
struct MbrEntryRecord;
class smart_op_disk;
struct PartitionDescriptor;
struct GptDiskSignaturesState;
namespace Fdisk {
class SimpleDisk;
}

// The façade's per-holder record; the model keeps it and copies it, nothing more.
class user_holder_data {
 public:
  virtual ~user_holder_data() = default;
  // The record keeps the volume's write counter at which the file system was
  // last looked at. Resync clears what it noted since and takes the volume's
  // present counter; Reset only clears. Nothing in the base.
  virtual void ResyncWriteCounter() {}
  virtual void ResetWriteCounter() {}
  virtual std::shared_ptr<user_holder_data> Copy() const = 0;
};
struct PartitionTableRecord;

// State flag bits of a holder.
enum HolderStateBits : std::uint32_t {
  kHolderMatched = 1u << 0,
  kHolderReadFailed = 1u << 1,
  kHolderInvalidTable = 1u << 2,
  kHolderWriteFailed = 1u << 3,
  kHolderNotRead = 1u << 4,
};

inline constexpr std::uint8_t kNoLetter = 0x7F;
inline constexpr std::uint32_t kNotNumbered = 0xFFFF;

// DeletePartition flag: the partition is made again at once (moved or
// resized), so its table stays as it is; an EBR left empty is not taken out
// of the chain, and the extended partition keeps its entry for the new place.
inline constexpr std::uint32_t kDeleteToPlaceAgain = 1u << 3;

// What CreatePartition takes and DeletePartition gives back, so that a deleted
// partition can be created again with the same identity.
struct HolderInfoRecord {
  HolderInfoRecord() = default;
  HolderInfoRecord(const HolderInfoRecord&) = delete;
  HolderInfoRecord& operator=(const HolderInfoRecord&) = delete;
  // Releases the volume reference the record still holds.
  ~HolderInfoRecord();

  std::uint32_t id = 0;  // 0 asks for a new id
  std::uint8_t letter = 0;
  bool keepVolume = false;
  std::uint32_t number = 0;
  vol_handler* volume = nullptr;  // one reference handed over
  GuidBytes uniqueGuid{};
  std::u16string name;
  std::uint8_t wantedMbrSlot = 4;  // 4 or more: none
  bool primary = false;
  std::uint8_t mbrType = 0;
  // The MBR or EBR entry's boot indicator: a partition made again (moved or
  // resized) keeps its boot flag, and one made new has none.
  std::uint8_t bootIndicator = 0;
  GuidBytes typeGuid{};
  std::uint64_t gptAttributes = 0;
};

// One physical location of a partition.
struct HolderLocation {
  std::uint32_t diskNumber = 0;
  std::uint32_t zero = 0;
  std::uint64_t firstSector = 0;
  std::uint64_t sectorCount = 0;
  auto operator<=>(const HolderLocation&) const = default;
};

// The process-wide id source: two counters starting at 217 and 218 that
// advance by 2, so the first hands out odd ids and the second even ones.
enum HolderIdCounter : int { kIdsFound = 0, kIdsMade = 1 };
std::uint32_t NewHolderId(HolderIdCounter counter);
// The last id a counter gave, and setting it (a batch replay binds recorded
// ids to the holders it finds and goes on counting above them).
std::uint32_t HolderIdCounterValue(HolderIdCounter counter);
void SetHolderIdCounter(HolderIdCounter counter, std::uint32_t value);
void SaveGlobalCounters(const std::u16string& key);
bool RestoreGlobalCounters(const std::u16string& key);

struct HolderList;

class holder {
 public:
  holder() = default;
  // A free-space (or any) holder with an explicit extent.
  holder(stddisk* disk, std::uint64_t firstSector, std::uint64_t count, std::uint32_t entryIndex = 0,
         holder* parent = nullptr);
  holder(const holder&) = delete;
  holder& operator=(const holder&) = delete;
  virtual ~holder();

  virtual holder* Clone() { return nullptr; }
  virtual bool DeletePartition(std::uint32_t, HolderInfoRecord*) { return false; }
  virtual Common::Error WipeTable(std::uint32_t* oldSignature) {
    (void)oldSignature;
    return {};
  }
  virtual std::uint32_t GetId() const { return 0; }
  virtual void SetId(std::uint32_t) {}
  virtual std::uint8_t GetSchemeLetter(std::uint32_t) const { return 0x20; }
  virtual std::uint32_t GetNumberInScheme(std::uint32_t) const { return 0; }
  virtual void SetNumberInScheme(std::uint32_t, std::uint32_t) {}
  virtual void TakeSequenceNumber(std::uint32_t, std::uint32_t*) {}
  virtual void ResetAttributes() {}
  virtual void AssignNextSchemeLetter(std::uint32_t, std::uint8_t&, std::uint32_t) {}
  // A table holder gives letters of one scheme to the partitions it lists.
  virtual void AssignSchemeLetters(std::uint32_t, std::uint8_t&) {}
  virtual std::array<MbrEntryRecord, 4>* GetTableEntries() { return nullptr; }
  virtual std::uint8_t GetMbrType() const { return 0; }
  virtual GuidBytes GetGptTypeGuid() const { return {}; }
  virtual std::uint32_t GetNumber() const { return 0; }
  virtual void SetNumber(std::uint32_t) {}
  virtual std::uint8_t GetLetter() const { return 0; }
  virtual void SetLetter(std::uint8_t) {}
  virtual bool IsModified() const { return false; }
  virtual void SetModified(bool) {}
  virtual bool IsActive() const { return false; }
  virtual bool IsFreeSpace() const { return true; }
  virtual std::uint32_t GetHiddenState() const { return 0; }
  virtual bool WantsTableVolume() const { return false; }
  virtual bool OccupiesSpace() const { return false; }
  virtual bool IsMainTable() const { return false; }
  virtual bool IsPrimary() const { return false; }
  virtual bool IsMbrScheme() const { return false; }
  virtual bool IsTableHolder() const { return false; }
  virtual bool IsInternal() const { return false; }
  virtual void SetActive(bool) {}
  virtual bool SetType(std::uint8_t, bool) { return false; }
  virtual void SetHiddenState(std::uint32_t, bool) {}
  virtual void SetLbaMode(bool, bool) {}
  virtual vol_handler* GetTableVolHandler() const { return nullptr; }
  // Keeps no table volume: drops the given reference.
  virtual void SetTableVolHandler(vol_handler* handler);
  virtual void ReleaseVolumes() { SetVolHandler(nullptr); }
  virtual holder* CreatePartition(std::uint64_t, std::uint64_t, std::uint64_t, HolderInfoRecord&, bool) {
    return nullptr;
  }
  virtual void AttachVolume(bool, vol_handler* handler, std::uint8_t) {
    if (handler) SetVolHandler(handler);
  }
  // Copies this holder into the layout of `target` (its record, under the
  // copy of this holder's parent table); none when the kind does not copy.
  virtual holder* CopyToDisk(stddisk* target, PartitionTableRecord* targetRecord, holder* targetParent) {
    (void)target, (void)targetRecord, (void)targetParent;
    return nullptr;
  }
  // Moves the holder's entry to another slot of its table.
  virtual void MoveToSlot(std::uint32_t index, bool notify) { (void)index, (void)notify; }

  // Operations that only some kinds give a meaning; the defaults are what
  // free space answers. "None" is an empty optional.
  // GPT kinds renew the disk GUID and the partition GUIDs.
  virtual Common::Error CopyDiskSignatures(int mode, bool notify, const GptDiskSignaturesState* saved) {
    (void)mode, (void)notify, (void)saved;
    return {};
  }
  // GPT kinds save the disk's GUIDs; false when there is nothing to save.
  virtual bool SaveSignatures(GptDiskSignaturesState& out) const {
    (void)out;
    return false;
  }
  // Fills the scheme's fields of a descriptor; false when the kind has none.
  virtual bool FillDescriptor(PartitionDescriptor& out) {
    (void)out;
    return false;
  }
  // The device that reads an archive partition's stored data.
  virtual std::shared_ptr<Fdisk::SimpleDisk> GetArchiveValue() const { return {}; }
  virtual std::uint64_t GetGptAttributes() const { return 0; }
  virtual std::optional<GuidBytes> GetDiskGuid() const { return std::nullopt; }
  virtual std::optional<GuidBytes> GetPartitionGuid() const { return std::nullopt; }
  virtual std::optional<GuidBytes> GetExtraGuid() const { return std::nullopt; }
  virtual std::uint32_t GetSchemeLetterFlags(std::uint32_t scheme) const {
    (void)scheme;
    return 0;
  }
  // The pending letter that overrides the current-scheme letter.
  virtual std::uint8_t GetLetterOverride() const { return 0; }
  virtual void SetLetterOverride(std::uint8_t letter) { (void)letter; }
  virtual void SetSchemeLetter(std::uint32_t scheme, std::uint8_t letter, std::uint32_t flags) {
    (void)scheme, (void)letter, (void)flags;
  }
  // The drive letter imposed on an archive partition.
  virtual std::uint8_t GetArchiveFlag() const { return 0; }
  virtual void SetArchiveFlag(std::uint8_t letter) { (void)letter; }
  // Marks an archive partition as standing for a disk of unsupported style.
  virtual void SetArchiveMark(std::uint32_t value) { (void)value; }
  virtual bool GetSecondFlag() const { return false; }
  // The physical locations of a partition.
  virtual std::span<const HolderLocation> GetLocations() const { return {}; }
  virtual Common::Error GetPartitionName(std::u16string& out) const {
    out.clear();
    return {};
  }
  // The attached volume's paths; nothing added without a volume.
  virtual Common::Error GetVolumePaths(std::vector<std::u16string>& out) const;
  virtual Common::Error GetVolumeText(std::u16string& out) const {
    out.clear();
    return {};
  }
  // The volume GUID kept in the holder (a volume holder may ask its volume).
  virtual std::optional<GuidBytes> GetStoredVolumeGuid() { return std::nullopt; }
  // The attached volume's second name.
  virtual std::optional<std::u16string> GetVolumeAltName() const;
  // The in-memory table sector that a copy walk renders into (tables only).
  virtual std::uint8_t* GetSectorImage() const { return nullptr; }
  virtual void SetSectorImage(std::uint8_t* image) { (void)image; }
  virtual bool IsActiveInHybridMbr() const { return false; }
  virtual void SetActiveInHybridMbr(bool notify) { (void)notify; }
  // The holder is part of the table layout.
  virtual bool IsInLayout() const { return OccupiesSpace(); }
  // Turns on the disk's alignment checks that the table's layout allows.
  virtual void RefreshAlignmentState() {}
  // Rebuilds (or refreshes) the hybrid MBR from the GPT entries.
  virtual void UpdateHybridMbr(bool notify, bool rebuild) { (void)notify, (void)rebuild; }
  // Sets the current letter and, with `apply`, gives it to the volume.
  virtual void SetDriveLetter(std::uint8_t letter, bool apply) { (void)letter, (void)apply; }
  virtual void IgnoreValue(std::uint32_t value) { (void)value; }
  // The attached volume's mount and unmount; success without a volume.
  virtual Common::Error MountVolume(std::uint32_t argument);
  virtual Common::Error UnmountVolume();
  // The table volume of an MBR table: its lock state (0 without a table
  // volume kind), its lock and unlock.
  virtual std::uint32_t GetTableVolumeLockState() const { return 0; }
  virtual bool LockTableVolume(std::uint32_t flags, bool wait) {
    (void)flags, (void)wait;
    return false;
  }
  virtual void UnlockTableVolume(std::uint32_t flags) { (void)flags; }

  // Extent and links.
  std::uint64_t FirstSector() const { return first_; }
  std::uint64_t SectorCount() const { return count_; }
  std::uint64_t LastSector() const { return first_ + count_ - 1; }
  void SetExtent(std::uint64_t first, std::uint64_t count);
  stddisk* Disk() const { return disk_; }
  holder* Parent() const { return parent_; }
  void SetParent(holder* parent) { parent_ = parent; }
  std::uint32_t EntryIndex() const { return entryIndex_; }
  void SetEntryIndex(std::uint32_t index) { entryIndex_ = index; }
  std::uint32_t StateFlags() const { return state_; }
  void SetStateBits(std::uint32_t bits) { state_ |= bits; }
  void ClearStateBits(std::uint32_t bits) { state_ &= ~bits; }
  std::uint32_t PlaceholderState() const { return placeholder_; }
  // 0 normal, 2 a partition kept as a placeholder, 1 a table holding only placeholders.
  void SetPlaceholderState(std::uint32_t state) { placeholder_ = state; }
  // Partitions keep themselves as placeholders (left out of the current list) or are released.
  virtual void SetPlaceholder(bool) {}
  std::uint32_t Kind() const { return kind_; }
  virtual void SetKind(std::uint32_t kind) { kind_ = kind; }
  std::uint32_t WalkSequence() const { return sequence_; }
  void SetWalkSequence(std::uint32_t n) { sequence_ = n; }
  da_computer* GetComputer() const;

  // The attached volume (one reference owned).
  vol_handler* VolHandler() const { return volume_; }
  virtual void SetVolHandler(vol_handler* handler);
  // Shares the source's volume when both lie on the same disk.
  void ShareVolumeOf(const holder& source);
  // The volume's lock-state word (2 without a volume) and whether it holds a lock.
  std::uint32_t GetVolumeLockState() const;
  bool IsVolumeLocked() const;
  // Locks the volume after the disk shares of the platform lock (the first
  // BIOS disk's too); true on success or without a volume.
  bool LockVolume(std::uint32_t flags, bool silent);
  virtual void UnlockVolume(std::uint32_t flags);

  // Holder-list links (HolderList below).
  holder* Next() const { return next_; }
  holder* Prev() const { return prev_; }

  // Operating-system volumes shown as partitions (holder_easy_vol and the
  // dynamic-disk holders built on it) answer these.
  virtual bool IsVolumeHolder() const { return false; }
  virtual bool IsDynamicVolume() const { return false; }
  virtual void SetLetterKeep(std::uint8_t letter) { SetLetter(letter); }
  virtual void KeepVolumeState(bool restore) { (void)restore; }
  virtual Common::Error DirectPartitionCreate() { return {}; }
  virtual Common::Error DirectPartitionRemove() { return {}; }
  // The sector device the holder lies on: the disk, or the volume itself.
  virtual smart_op_disk* GetDevice() const;
  virtual std::shared_ptr<user_holder_data> GetUserData() const { return {}; }
  virtual void SetUserData(std::shared_ptr<user_holder_data> data) { (void)data; }
  // The second mark byte: a saved holder of a dynamic disk whose volume has
  // not been found again by the running volume refresh is stale.
  std::uint8_t SecondMark() const { return mark2_; }
  void SetSecondMark(std::uint8_t mark) { mark2_ = mark; }
  // A mark the layers above set on a holder and clear on the whole model
  // (ClearAllHolderMarks); the model itself never reads it.
  bool UserMark() const { return userMark_; }
  void SetUserMark(bool on) { userMark_ = on; }

 protected:
  // Locks or unlocks a volume of this holder (its own or its table's) after
  // the disk shares, as LockVolume and UnlockVolume do for its own.
  bool LockHandler(vol_handler* handler, std::uint32_t flags, bool silent);
  void UnlockHandler(vol_handler* handler, std::uint32_t flags);

  // The disk's layout could not be read (stddisk::LayoutUnread): no edit of
  // its tables is taken until a read succeeds.
  bool EditsRefused() const;

  friend struct HolderList;
  holder* next_ = nullptr;
  holder* prev_ = nullptr;
  HolderList* list_ = nullptr;  // the list the holder is linked into
  std::uint64_t first_ = 0;
  std::uint64_t count_ = 0;
  std::uint32_t placeholder_ = 0;
  std::uint32_t entryIndex_ = 0;
  holder* parent_ = nullptr;
  vol_handler* volume_ = nullptr;
  std::uint32_t kind_ = 0;
  stddisk* disk_ = nullptr;
  std::uint32_t state_ = 0;
  std::uint32_t sequence_ = 0;
  std::uint8_t mark2_ = 0;
  bool userMark_ = false;
};

// A copy of a free-space holder as what it is: a kind that clones itself (the
// dynamic-disk layer's free space of a group, with its extents) keeps its
// kind; plain free space is copied as plain free space.
holder* CopyFreeSpaceHolder(holder* h);

// A position-ordered list of holders linked through the holders themselves.
struct HolderList {
  HolderList() = default;
  ~HolderList();
  // Holders point back to their list, so a list stays where it was made.
  HolderList(const HolderList&) = delete;
  HolderList& operator=(const HolderList&) = delete;

  holder* first = nullptr;
  holder* last = nullptr;
  // Counts every change of the list's members or of a member's extent, so an
  // index built over the list can tell that it is stale.
  std::uint64_t version = 0;

  void Append(holder* h);
  void PushFront(holder* h);
  void InsertAfter(holder* after, holder* h);
  bool Contains(const holder* h) const;
  // Unlinks the holder when it is in this list; otherwise changes nothing.
  void Remove(holder* h);
  std::size_t Count() const;
  holder* FindById(std::uint32_t id) const;
  // Unlinks every holder and deletes those the list owns (free space);
  // tables and partitions belong to their table records.
  void Clear();
  void DeleteFreeSpace();
  // For lists that own their holders (a dynamic disk's): deletes every
  // holder, then appends a clone of each holder of `other` (a plain holder
  // like it for free space).
  void AssignFrom(const HolderList& other);
};

// Extent tests (unsigned 64-bit, inclusive ends).
bool RangesOverlap(std::uint64_t first1, std::uint64_t count1, std::uint64_t first2, std::uint64_t count2);
bool ExtentsOverlap(const holder& h, std::uint64_t first, std::uint64_t count);

// The part every table holder shares: a modified flag and an optional
// in-memory copy of the table sector that a walk renders into instead of
// writing the disk.
class BaseMetaHolder : public virtual holder {
 public:
  std::uint8_t* GetSectorImage() const override { return image_; }
  void SetSectorImage(std::uint8_t* image) override { image_ = image; }
  bool IsModified() const override { return modified_; }
  void SetModified(bool on) override { modified_ = on; }
  bool IsTableHolder() const override { return true; }
  bool IsInternal() const override { return true; }
  bool IsFreeSpace() const override { return false; }

 protected:
  bool modified_ = false;
  std::uint8_t* image_ = nullptr;  // not owned
};

// The part every partition holder shares: id, number, letters, numberings.
class BasePartitionHolder : public virtual holder {
 public:
  explicit BasePartitionHolder(std::uint32_t id = 0);
  std::uint32_t GetId() const override { return id_; }
  void SetId(std::uint32_t id) override;
  std::uint32_t GetNumber() const override { return number_; }
  void SetNumber(std::uint32_t number) override { number_ = number; }
  std::uint8_t GetSchemeLetter(std::uint32_t scheme) const override;
  std::uint8_t GetLetter() const override { return letters_[8]; }
  void SetLetter(std::uint8_t letter) override {
    letters_[8] = letter;
    letterFlags_[8] = 0;
  }
  void SetSchemeLetter(std::uint32_t scheme, std::uint8_t letter, std::uint32_t flags) override {
    if (scheme > 8) return;
    letters_[scheme] = letter;
    letterFlags_[scheme] = flags;
  }
  std::uint32_t GetSchemeLetterFlags(std::uint32_t scheme) const override {
    return scheme <= 8 ? letterFlags_[scheme] : 0;
  }
  std::uint8_t GetLetterOverride() const override { return pendingLetter_; }
  void SetLetterOverride(std::uint8_t letter) override { pendingLetter_ = letter; }
  std::span<const HolderLocation> GetLocations() const override { return locations_; }
  // Without a computer or a volume nothing happens; a letter outside A to Z
  // counts as none. A new letter is set and the computer's layout rebuilt;
  // with `apply` the volume (or the disk, for a volume without a platform
  // handle) takes it too.
  void SetDriveLetter(std::uint8_t letter, bool apply) override;
  void AssignNextSchemeLetter(std::uint32_t scheme, std::uint8_t& counter, std::uint32_t flags) override;
  std::uint32_t GetNumberInScheme(std::uint32_t numbering) const override {
    return numbering < 3 ? numbering_[numbering] : 0;
  }
  void SetNumberInScheme(std::uint32_t numbering, std::uint32_t value) override {
    if (numbering < 3) numbering_[numbering] = value;
  }
  void TakeSequenceNumber(std::uint32_t numbering, std::uint32_t* counters) override {
    if (numbering >= 3) return;
    numbering_[numbering] = counters[numbering]++;
  }
  void ResetAttributes() override;
  // A plain partition holder on the same disk with the same extent, id,
  // number, letters, numberings and locations, without the parent.
  holder* Clone() override;
  const std::vector<HolderLocation>& Locations() const { return locations_; }
  bool IsFreeSpace() const override { return false; }
  bool OccupiesSpace() const override { return true; }
  void AttachVolume(bool create, vol_handler* handler, std::uint8_t letter) override;
  std::shared_ptr<user_holder_data> GetUserData() const override { return userData_; }
  void SetUserData(std::shared_ptr<user_holder_data> data) override { userData_ = std::move(data); }

  // The last step of a table's CreatePartition: rescans the disk (writing the
  // changed `table` when `written`), then numbers the partition and attaches
  // the record's volume.
  void FinishCreate(bool written, HolderInfoRecord& record, holder* table);
  // The last step of DeletePartition: rescans (writing with flags bit 0;
  // taking empty EBRs out unless kDeleteToPlaceAgain is set), deletes the
  // volume unless the record keeps it, hands id, number and volume to the
  // record and deletes the holder.
  void FinishDelete(std::uint32_t flags, HolderInfoRecord* out, holder* table);

 protected:
  // What a copy for `target` takes from `source` beyond its extent: the
  // state flags, the volume (shared on the same disk), the number (same disk
  // only) and the current letter.
  void TakeCopyState(const holder& source, stddisk* target);
  // The location reset: the first location becomes this holder's extent.
  void ResetLocation();
  std::array<std::uint8_t, 9> letters_{};
  std::array<std::uint32_t, 9> letterFlags_{};
  std::array<std::uint32_t, 3> numbering_{};
  std::vector<HolderLocation> locations_;
  std::uint32_t id_ = 0;
  std::uint8_t pendingLetter_ = 0;
  std::uint32_t number_ = 0;
  std::shared_ptr<user_holder_data> userData_;
};
