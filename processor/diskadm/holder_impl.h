// The holder classes behind the interfaces of holder.h.
#pragma once

#include <array>
#include <cstdint>

#include "processor/diskadm/holder.h"
#include "processor/diskadm/shared_helpers.h"

namespace DaProcessor {

// Common base of the holder classes. It keeps the load-once state and answers what can be derived
// from GetKind, Relation and GetItemText; a concrete class supplies those together with Select and
// IsCurrent. The virtual bases leave a single Processor::Interface subobject, although several
// interfaces lead to it.
class HolderImpl : public virtual BrowserItem,
                   public virtual Processor::TextInterface,
                   public virtual Processor::ColorInterface,
                   public virtual Processor::IconInterface,
                   public virtual Holder {
 public:
  // Holder and browser item (both interfaces have these two).
  bool Select() override = 0;
  bool IsCurrent() override = 0;
  bool GetStrId(String& out) override;
  bool GetPath(String& out) override;
  bool GetDescription(String& out) override { return GetItemText(10, out, 0); }
  // GetKind is virtual, so the test uses the kind of the concrete class. An empty set matches
  // nothing.
  bool HasKind(const std::set<std::int32_t>& kinds) override { return kinds.count(GetKind()) != 0; }
  // computerOs_ starts at 0, which matches none of the three tests, so all of them answer false
  // until a value has been cached.
  bool IsComputerOs3() override { return computerOs_ == 3; }
  bool IsComputerOs1() override { return computerOs_ == 1; }
  bool IsComputerOs2() override { return computerOs_ == 2; }
  // Only the same node counts as equal. An area compared with its disk may give kAreaOfThisDisk,
  // which is 2 and so yields false here.
  bool IsEqual(Processor::Interface* other) override { return Relation(other) == Processor::kSameNode; }

  // Own interfaces load the cache first; the comparison chain does not.
  Processor::InterfacePair QueryInterface(std::uint32_t id) override;

 protected:
  // The class's own interface ids (answered after loading) and its answers.
  virtual bool IsOwnInterface(std::uint32_t id);
  // Works as a pair with IsOwnInterface: an id added to one override must be added to the other.
  // MarkedSpaceImpl shows the pattern, testing its own id first and passing the rest to its base
  // class.
  virtual Processor::InterfacePair Answer(std::uint32_t id);
  // Reads the cache from the façade while the holder is selected.
  virtual void Load();
  // Loads the cache once: inside a section, after selecting the holder.
  void EnsureLoaded();
  bool Loaded() const { return loaded_; }
  // Only sets the flag and reads nothing. It is for a derived class that has filled the cache
  // itself, as loaded_ is private; calling it earlier would leave the default values in place as
  // if they had been read.
  void MarkLoaded() { loaded_ = true; }

  std::uint64_t computerOs_ = 0;
  String strId_;
  String path_;

 private:
  // No method is declared for clearing this, so cached values stay as they were read. To see later
  // changes, make a new holder or a clone.
  bool loaded_ = false;
};

// The computer id is the whole identity. Load is not overridden, so the cache consists of what
// HolderImpl reads, and the colour and icons are constants that need no loading.
class ComputerImpl : public HolderImpl, public virtual Computer {
 public:
  // Marked explicit so that a bare number is not silently converted into a holder.
  explicit ComputerImpl(std::uint64_t computer) : computer_(computer) {}
  Ref<Processor::BrowserItem> Clone() override;
  bool Select() override;
  bool IsCurrent() override;
  bool IsContainer() override { return true; }
  std::int32_t GetKind() override { return HolderKind::kComputer; }
  std::int32_t Relation(Processor::Interface* other) override;
  std::uint64_t GetId() override { return computer_; }
  bool GetItemText(std::int32_t type, String& out, std::uint32_t spare) override;
  std::int32_t GetItemColor() override { return 3; }
  std::int32_t GetItemIcon(std::uint32_t) override { return 0; }
  std::int32_t GetItemStateIcon() override { return 0; }

 protected:
  bool IsOwnInterface(std::uint32_t id) override;
  Processor::InterfacePair Answer(std::uint32_t id) override;

 private:
  std::uint64_t computer_;
};

// Layout styles of a disk.
namespace DiskStyle {
// These numbers do not run parallel to HolderKind: styles 1 and 2 correspond to kinds 3 and 4, but
// kGpt is 3 here and 6 there, and kDynamicVolumes is 4 here and 5 there. Map them by name, never
// by adding an offset.
inline constexpr std::int32_t kSupported = 0;
inline constexpr std::int32_t kOtherUnsupported = 1;
inline constexpr std::int32_t kDynamic = 2;
inline constexpr std::int32_t kGpt = 3;
inline constexpr std::int32_t kDynamicVolumes = 4;
}  // namespace DiskStyle

// Layout codes the façade answers for unsupported disks.
inline constexpr std::uint32_t kDynamicLayoutCode = 0x42;
// The same value marks the protective entry that a GPT disk carries in its MBR.
inline constexpr std::uint32_t kGptLayoutCode = 0xEE;
// The partitioning kind of a GPT disk (property 309).
inline constexpr std::int64_t kGptPartitioning = 8;

// One class stands for every disk style; style_ tells them apart at run time, so behaviour that
// differs by style is a test on that field and not an override. Computer, disk and archive item
// are the identity, and the other fields are cache.
class DiskImpl : public HolderImpl, public virtual Disk {
 public:
  // Stores the identity without asking the façade, so no selection is needed. Sizes, names and
  // style keep their defaults until the cache is loaded.
  DiskImpl(std::uint64_t computer, std::uint64_t disk, std::int32_t archiveItem)
      : computer_(computer), disk_(disk), archiveItem_(archiveItem) {}
  Ref<Processor::BrowserItem> Clone() override;
  bool Select() override;
  bool IsCurrent() override;
  bool IsContainer() override { return true; }
  std::int32_t GetKind() override;
  bool HasKind(const std::set<std::int32_t>& kinds) override;
  std::int32_t Relation(Processor::Interface* other) override;
  bool GetItemText(std::int32_t type, String& out, std::uint32_t spare) override;
  std::int32_t GetItemColor() override { return 3; }
  // Only the dynamic-volume style has an icon of its own. A holder not yet loaded has style
  // kSupported and so answers 1.
  std::int32_t GetItemIcon(std::uint32_t) override { return style_ == DiskStyle::kDynamicVolumes ? 2 : 1; }
  std::int32_t GetItemStateIcon() override { return 0; }

  // The cast comes before the multiplication, so the product is formed in floating point and
  // cannot wrap around in 64 bits. The result is 0 while nothing is loaded.
  double GetSizeBytes() override { return static_cast<double>(sectorCount_) * sectorSize_; }
  // This is the identity number given at construction and is valid at once. GetDisplayNumber is a
  // separate cached value, 0 before loading, and cannot stand in for it.
  std::uint64_t GetNumber() override { return disk_; }
  std::int32_t GetDisplayNumber() override { return displayNumber_; }
  std::uint64_t GetSectorCount() override { return sectorCount_; }
  std::uint32_t GetSectorSize() override { return sectorSize_; }
  std::int32_t GetSizeUnit() override;
  std::uint64_t GetComputerId() override { return computer_; }
  // Answers from the cached flag and not from archiveItem_, so the item passed to the constructor
  // does not by itself make this true.
  bool IsArchive() override { return archiveComputer_; }
  // This test and the next two compare the same field, so at most one of them is true, and all are
  // false for kSupported.
  bool IsDynamicByCode() override { return style_ == DiskStyle::kDynamic; }
  bool IsDynamicVolumeDisk() override { return style_ == DiskStyle::kDynamicVolumes; }
  bool IsOtherUnsupported() override { return style_ == DiskStyle::kOtherUnsupported; }
  bool IsGpt() override;
  bool IsRemovable() override { return removable_; }
  bool IsSolidStateWithTrim() override { return solidStateWithTrim_; }
  bool LockVolumes() override;
  bool LockLayout() override;
  bool FindInterior(std::uint32_t sector) override;
  bool UnlockLayout() override;

 protected:
  bool IsOwnInterface(std::uint32_t id) override;
  Processor::InterfacePair Answer(std::uint32_t id) override;
  void Load() override;

 private:
  String Name();
  bool LayoutText(String& out);

  std::int32_t style_ = DiskStyle::kSupported;
  std::uint64_t underlyingCode_ = 0;
  std::uint64_t computer_;
  std::uint64_t disk_;
  std::int32_t archiveItem_;
  std::int32_t displayNumber_ = 0;
  std::uint32_t sectorSize_ = 0;
  std::uint64_t sectorCount_ = 0;
  std::uint32_t busType_ = 0;
  std::uint64_t busHost_ = 0, bus_ = 0, busTarget_ = 0;
  bool archiveComputer_ = false;
  String systemName_;
  String model_;
  bool solidStateWithTrim_ = false;
  std::int32_t partitioning_ = 0;
  bool removable_ = false;
};

// Base of the area classes, and itself the holder for an unsupported area. Computer, disk and
// first sector identify the area; its length is only cached, so it is 0 until loaded and cannot
// help to find the node.
class DiskSpaceImpl : public HolderImpl, public virtual DiskSpace {
 public:
  DiskSpaceImpl(std::uint64_t computer, std::uint64_t disk, std::uint64_t begin)
      : computer_(computer), disk_(disk), begin_(begin) {}
  Ref<Processor::BrowserItem> Clone() override;
  bool Select() override;
  bool IsCurrent() override;
  bool IsContainer() override { return false; }
  std::int32_t GetKind() override { return HolderKind::kUnsupportedArea; }
  std::int32_t Relation(Processor::Interface* other) override;
  bool GetItemText(std::int32_t type, String& out, std::uint32_t spare) override;
  // special_ changes the colour of the classes that inherit this method. FreeSpaceImpl and
  // PartitionImpl override it, so their colour does not come from here.
  std::int32_t GetItemColor() override { return special_ ? 4 : 3; }
  std::int32_t GetItemIcon(std::uint32_t) override { return 12; }
  std::int32_t GetItemStateIcon() override { return 0; }

  std::uint64_t GetBegin() override { return begin_; }
  double GetAreaBytes() override {
    // The product is formed in floating point, and lengths below 2^63 pass through the signed cast
    // unchanged: 2048 sectors of 512 bytes give 1048576.
    return static_cast<double>(static_cast<std::int64_t>(length_)) * sectorSize_;
  }
  std::uint64_t GetDiskNumber() override { return disk_; }
  std::uint64_t GetLength() override { return length_; }
  std::uint32_t GetSectorSize() override { return sectorSize_; }
  std::uint32_t GetUnsupportedCode() override { return unsupportedCode_; }
  bool IsWritable() override { return writable_; }

 protected:
  bool IsOwnInterface(std::uint32_t id) override;
  Processor::InterfacePair Answer(std::uint32_t id) override;
  void Load() override;
  // The rows every area class shares.
  bool AreaText(std::int32_t type, String& out);
  // 1 when the other is a disk-space holder of the same extent.
  std::int32_t SameExtent(Processor::Interface* other);

  // The three identity fields are protected because derived classes need them to construct their
  // clones.
  std::uint64_t computer_;
  std::uint64_t disk_;
  std::uint64_t begin_;
  std::uint64_t length_ = 0;
  std::uint32_t sectorSize_ = 0;
  std::uint32_t unsupportedCode_ = 0;
  // Held as a plain integer and not as a Ref, so it keeps no object alive.
  std::uintptr_t modelHolder_ = 0;
  bool writable_ = false;
  bool special_ = false;
};

// The area classes that only mark their kind.
template <class Marker, std::int32_t Kind>
class MarkedSpaceImpl : public DiskSpaceImpl, public virtual Marker {
 public:
  using DiskSpaceImpl::DiskSpaceImpl;
  // Inside the template, MarkedSpaceImpl names this instantiation and not a class derived from it.
  // A derived class must override Clone, or its copy would lose the derived behaviour: a cloned
  // TableImpl would answer icon 12 instead of 9.
  Ref<Processor::BrowserItem> Clone() override {
    return Ref<Processor::BrowserItem>(Processor::MakeRef<MarkedSpaceImpl>(computer_, disk_, begin_));
  }
  // Fixed by the template argument, so the kind is known without loading.
  std::int32_t GetKind() override { return Kind; }

 protected:
  bool IsOwnInterface(std::uint32_t id) override {
    return id == Marker::kInterfaceId || DiskSpaceImpl::IsOwnInterface(id);
  }
  Processor::InterfacePair Answer(std::uint32_t id) override {
    // The marker's id must be tested here because DiskSpaceImpl does not know it; the answer has
    // to be made for the Marker base of this object.
    if (id == Marker::kInterfaceId) return Processor::AnswerAs<Marker>(this);
    return DiskSpaceImpl::Answer(id);
  }
};

// Besides its kind, free space has its own relation, text, colour and icon. The colour is 2
// whatever special_ says.
class FreeSpaceImpl : public MarkedSpaceImpl<FreeSpace, HolderKind::kFreeSpace> {
 public:
  using MarkedSpaceImpl::MarkedSpaceImpl;
  Ref<Processor::BrowserItem> Clone() override;
  std::int32_t Relation(Processor::Interface* other) override;
  bool GetItemText(std::int32_t type, String& out, std::uint32_t spare) override;
  std::int32_t GetItemColor() override { return 2; }
  std::int32_t GetItemIcon(std::uint32_t) override { return 8; }
};

// Differs from a plain marked area in its icon alone. The colour is still inherited, so special_
// applies to tables too.
class TableImpl : public MarkedSpaceImpl<Table, HolderKind::kTable> {
 public:
  using MarkedSpaceImpl::MarkedSpaceImpl;
  Ref<Processor::BrowserItem> Clone() override;
  std::int32_t GetItemIcon(std::uint32_t) override { return 9; }
};

// Clone is overridden only to keep the concrete type; texts, colour and icon 12 come from
// DiskSpaceImpl.
class UnknownDiskSpaceImpl : public MarkedSpaceImpl<UnknownDiskSpace, HolderKind::kUnknownArea> {
 public:
  using MarkedSpaceImpl::MarkedSpaceImpl;
  Ref<Processor::BrowserItem> Clone() override;
};

class MBRImpl : public MarkedSpaceImpl<MBR, HolderKind::kMbr> {
 public:
  // Takes the flag as given, so it needs no selected disk. The three-argument constructor reads
  // from the façade, so the right disk must be selected before it runs.
  MBRImpl(std::uint64_t computer, std::uint64_t disk, std::uint64_t begin, bool trackZeroOnly)
      : MarkedSpaceImpl(computer, disk, begin), trackZeroOnly_(trackZeroOnly) {}
  // Reads the GPT partitioning kind of the selected disk.
  MBRImpl(std::uint64_t computer, std::uint64_t disk, std::uint64_t begin);
  Ref<Processor::BrowserItem> Clone() override;
  bool GetItemText(std::int32_t type, String& out, std::uint32_t spare) override;
  // Not part of the MBR interface, so it can be reached only through an MBRImpl and not through a
  // queried interface.
  bool TrackZeroOnly() const { return trackZeroOnly_; }

 private:
  bool trackZeroOnly_ = false;
};

// A partition has an id of its own in addition to the computer, disk and first sector of its area.
// One class covers primary, logical and dynamic-volume partitions, with tableKind_ telling them
// apart.
class PartitionImpl : public DiskSpaceImpl, public virtual Partition {
 public:
  // Reads the identity and loads the cache while the partition is selected.
  explicit PartitionImpl(std::uint64_t partition);
  // A copy of an identity, not loaded.
  PartitionImpl(std::uint64_t partition, std::uint64_t computer, std::uint64_t disk, std::uint64_t begin);

  Ref<Processor::BrowserItem> Clone() override;
  bool Select() override;
  bool IsCurrent() override;
  std::int32_t GetKind() override;
  std::int32_t Relation(Processor::Interface* other) override;
  bool GetItemText(std::int32_t type, String& out, std::uint32_t spare) override;
  std::int32_t GetItemColor() override;
  std::int32_t GetItemIcon(std::uint32_t request) override;
  // Any nonzero file system error gives state icon 1; which error it was is available from
  // GetFsErrorId.
  std::int32_t GetItemStateIcon() override { return fsErrorId_ != 0 ? 1 : 0; }

  std::int32_t GetFsKind() override { return fsKind_; }
  std::uint32_t GetFsErrorId() override { return fsErrorId_; }
  std::uint64_t GetFreeSectors() override { return free_; }
  double GetFreeBytes() override { return static_cast<double>(free_) * sectorSize_; }
  std::uint64_t GetLiveFreeSectors() override;
  // Fetches the live sector count on each call but multiplies it by the cached sector size, so the
  // result is 0 if the holder has not been loaded.
  double GetLiveFreeBytes() override { return static_cast<double>(GetLiveFreeSectors()) * sectorSize_; }
  std::uint64_t GetPartitionId() override { return partition_; }
  // Returns a reference to a member, as GetPathText does. Copy the string if it must outlive the
  // holder.
  const String& GetLabel() override { return label_; }
  const String& GetPathText() override { return path_; }
  char GetLetter() override { return letter_; }
  // Index 1 is the current value and index 0 the original, as in the other two-element arrays.
  std::uint16_t GetLetterKind2() override { return letterKind2_[1]; }
  std::uint16_t GetLetterKind3() override { return letterKind3_[1]; }
  std::int32_t GetCurrentValue() override { return current_; }
  std::int32_t GetNumberValue() override { return number_; }
  std::uint8_t GetTypeByte() override { return type_; }
  bool CanMount() override { return canMount_; }
  bool CanSetLetter() override { return canSetLetter_; }
  bool IsActive() override { return active_; }
  bool IsEfiSystem() override { return type_ == 0xEF; }
  bool GetFormatFlag() override { return format_; }
  bool IsFreeKnown() override { return freeKnown_; }
  bool IsHidden() override { return hidden_; }
  // The three table kinds exclude one another. kPrimaryTable is 0 and also the default, so a
  // holder not yet loaded reports itself as primary.
  bool IsLogical() override { return tableKind_ == kLogicalTable; }
  bool IsPrimary() override { return tableKind_ == kPrimaryTable; }
  bool IsRecovery() override;
  bool IsAppleHfs() override;
  bool IsFsUsable() override;
  bool IsCellarium() override { return type_ == 0xBC; }
  // Two of the conditions are calls to virtual methods, so a change to IsEfiSystem or IsRecovery
  // changes this answer too. Service partitions recognised by GUID or label are not included;
  // those have separate tests.
  bool IsServiceByType() override { return IsEfiSystem() || IsRecovery() || type_ == 0xDE; }
  bool IsServiceByGuid() override;
  // Tests the cached label, so a label changed after loading is not noticed.
  bool HasServiceLabel() override { return label_ == String(u"CORVANE SVC"); }
  bool IsOnDynamicVolumeDisk() override { return tableKind_ == kDynamicVolumeTable; }
  bool IsOnDynamicByCodeDisk() override { return onDynamicByCodeDisk_; }
  bool IsOnGptDisk() override { return onGptDisk_; }
  bool IsFsUnusable() override { return unusableFs_; }
  bool IsBitLocker() override { return bitLocker_; }
  bool IsCheckable() override;
  bool LockVolume() override;
  void RunFullCheck() override;
  void RunFastCheck() override;

 protected:
  bool IsOwnInterface(std::uint32_t id) override;
  Processor::InterfacePair Answer(std::uint32_t id) override;
  void Load() override;

 private:
  // These values are private to the class and differ from HolderKind: a logical partition is 1
  // here and 12 there, so never return them as a kind.
  static constexpr std::int32_t kPrimaryTable = 0;
  static constexpr std::int32_t kLogicalTable = 1;
  static constexpr std::int32_t kDynamicVolumeTable = 2;

  String Name();
  String FlagsText();
  // Takes an original and current pair in the order used by letterKind2_ and letterKind3_, so the
  // same code can serve either; swapping the elements would reverse the change described.
  bool LetterChangeText(const std::array<std::uint16_t, 2>& letters, String& out);
  void RunCheck(std::uint32_t command);

  std::uint64_t partition_;
  std::int32_t tableKind_ = kPrimaryTable;
  std::uint8_t type_ = 0;
  String label_;
  std::int32_t current_ = 0;
  std::int32_t number_ = 0;
  std::int32_t fsKind_ = 0;
  char letter_ = 0;
  std::uint64_t free_ = 0;
  bool canMount_ = false, active_ = false, hidden_ = false;
  // free_ starts at 0, so a zero there does not show whether the value is known. Consult this flag
  // before relying on it.
  bool freeKnown_ = false;
  bool noModelHolder_ = false;
  bool unusableFs_ = false;
  bool onDynamicByCodeDisk_ = false, onGptDisk_ = false;
  bool bitLocker_ = false;
  std::uint32_t fsErrorId_ = 0;
  // The empty braces zero all 16 bytes; without them the array would hold indeterminate values
  // until it is filled.
  std::array<std::uint8_t, 16> typeGuid_{};
  String systemName_;
  std::array<String, 2> deviceName1_;  // original, current
  std::array<String, 2> deviceName2_;
  std::array<std::uint16_t, 2> letterKind2_{};  // original, current
  std::array<std::uint16_t, 2> letterKind3_{};
  std::uint64_t useful_ = 0;
  bool format_ = false, canSetLetter_ = false;
};

}  // namespace DaProcessor
