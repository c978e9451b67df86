// Holder objects: the processor's handles on the nodes of the façade's disk
// model (a computer, a disk, an area of a disk). A holder keeps only the
// identity it needs to find its node again through the façade (ids, numbers,
// a first sector) and a cache of property values read once, the first time
// one of its own interfaces is asked for. It can make itself the façade's
// selection again, tell whether it is the selection, describe itself in
// texts, icons and colours, and compare itself with another holder.
#pragma once

#include <array>
#include <cstdint>
#include <set>

#include "core/common/noncopyable.h"
#include "processor/ref/ref.h"
#include "processor/utils/string.h"

namespace Processor {

// Equality is derived from the finer comparison: HolderImpl answers IsEqual by calling Relation
// and accepting kSameNode alone, so a holder class changes both results when it overrides
// Relation.
class Compare : public virtual Interface {
 public:
  // An interface is asked for by this number and the answering code compares it by value, so two
  // interfaces answered by one object must not share an id.
  static constexpr std::uint32_t kInterfaceId = 0x24F68610;
  static constexpr const char* kInterfaceName = "Processor::Compare";
  using BaseInterface = void;
  virtual bool IsEqual(Interface* other) = 0;
};

// Relations between two holders.
inline constexpr std::int32_t kUnrelated = 0;
inline constexpr std::int32_t kSameNode = 1;
// This value is nonzero but does not mean equality: a Relation of 2 makes IsEqual false, so
// compare with the named constant instead of testing for nonzero.
inline constexpr std::int32_t kAreaOfThisDisk = 2;

// BaseInterface repeats the C++ base as a type, with void at the root of a chain. Keep the alias
// and the base class in step when the inheritance changes.
class CompareTree : public virtual Compare {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x24F0DA10;
  static constexpr const char* kInterfaceName = "Processor::CompareTree";
  using BaseInterface = Compare;
  virtual std::int32_t Relation(Interface* other) = 0;
};

class BrowserItem : public virtual CompareTree {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x1E7B2E10;
  static constexpr const char* kInterfaceName = "Processor::BrowserItem";
  using BaseInterface = CompareTree;
  // The marker area classes build the copy from the identity numbers alone, so such a clone starts
  // with an empty cache and reads its own values when first needed.
  virtual Ref<BrowserItem> Clone() = 0;
};

class TextInterface : public virtual Interface {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x2DA3DA10;
  static constexpr const char* kInterfaceName = "Processor::TextInterface";
  using BaseInterface = void;
  // The type number selects which text is wanted, and the text comes back in out. Type 10 is the
  // description: HolderImpl::GetDescription asks for it with spare set to 0.
  virtual bool GetItemText(std::int32_t type, String& out, std::uint32_t spare) = 0;
};

class ColorInterface : public virtual Interface {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x20E68610;
  static constexpr const char* kInterfaceName = "Processor::ColorInterface";
  using BaseInterface = void;
  virtual std::int32_t GetItemColor() = 0;
};

class IconInterface : public virtual Interface {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x18D0AE10;
  static constexpr const char* kInterfaceName = "Processor::IconInterface";
  using BaseInterface = void;
  virtual std::int32_t GetItemIcon(std::uint32_t request) = 0;
  virtual std::int32_t GetItemStateIcon() = 0;
};

}  // namespace Processor

namespace DaProcessor {

using Processor::Ref;
using Processor::String;

// The short name is the same as that of the Processor interface it extends, so qualify it wherever
// both are in reach. Holder declares Select, IsCurrent and GetStrId again; a class deriving from
// both serves the two declarations with a single override.
class BrowserItem : public virtual Processor::BrowserItem {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x1F658064;
  static constexpr const char* kInterfaceName = "DaProcessor::BrowserItem";
  using BaseInterface = Processor::BrowserItem;
  virtual bool Select() = 0;
  virtual bool IsCurrent() = 0;
  virtual bool GetStrId(String& out) = 0;
  virtual bool IsContainer() = 0;
  virtual std::int32_t GetKind() = 0;
};

// Kind codes of holders.
namespace HolderKind {
inline constexpr std::int32_t kComputer = 1;
inline constexpr std::int32_t kDisk = 2;
// This code and the next three are disks as well, so comparing a kind with kDisk alone does not
// cover them.
inline constexpr std::int32_t kDiskOtherUnsupported = 3;
inline constexpr std::int32_t kDiskDynamic = 4;
inline constexpr std::int32_t kDiskDynamicVolumes = 5;
inline constexpr std::int32_t kDiskGpt = 6;
inline constexpr std::int32_t kTable = 7;
inline constexpr std::int32_t kUnsupportedArea = 8;
inline constexpr std::int32_t kUnknownArea = 9;
inline constexpr std::int32_t kFreeSpace = 10;
inline constexpr std::int32_t kPrimary = 11;
inline constexpr std::int32_t kLogical = 12;
inline constexpr std::int32_t kDynamicVolumePartition = 13;
inline constexpr std::int32_t kMbr = 14;
}  // namespace HolderKind

// Holder does not derive from BrowserItem, so Clone, Relation and GetKind cannot be called through
// a Holder reference. Query for the browser item interface, or use HasKind when only the kind
// matters.
class Holder : public virtual Processor::Interface {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x20672864;
  static constexpr const char* kInterfaceName = "DaProcessor::Holder";
  using BaseInterface = void;
  virtual bool Select() = 0;
  virtual bool IsCurrent() = 0;
  virtual bool GetStrId(String& out) = 0;
  virtual bool GetPath(String& out) = 0;
  virtual bool GetDescription(String& out) = 0;
  virtual bool HasKind(const std::set<std::int32_t>& kinds) = 0;
  virtual bool IsComputerOs3() = 0;
  virtual bool IsComputerOs1() = 0;
  virtual bool IsComputerOs2() = 0;
};

class Computer : public virtual Holder {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x21278464;
  static constexpr const char* kInterfaceName = "DaProcessor::Computer";
  using BaseInterface = Holder;
  virtual std::uint64_t GetId() = 0;
};

class Disk : public virtual Holder {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x13159864;
  static constexpr const char* kInterfaceName = "DaProcessor::Disk";
  using BaseInterface = Holder;
  // A double holds whole byte counts exactly up to 2^53. For example, 1953525168 sectors of 512
  // bytes give 1000204886016.
  virtual double GetSizeBytes() = 0;
  virtual std::uint64_t GetNumber() = 0;
  virtual std::int32_t GetDisplayNumber() = 0;
  virtual std::uint64_t GetSectorCount() = 0;
  virtual std::uint32_t GetSectorSize() = 0;
  virtual std::int32_t GetSizeUnit() = 0;
  virtual std::uint64_t GetComputerId() = 0;
  virtual bool IsArchive() = 0;
  virtual bool IsDynamicByCode() = 0;
  virtual bool IsDynamicVolumeDisk() = 0;
  virtual bool IsOtherUnsupported() = 0;
  virtual bool IsGpt() = 0;
  virtual bool IsRemovable() = 0;
  virtual bool IsSolidStateWithTrim() = 0;
  virtual bool LockVolumes() = 0;
  virtual bool LockLayout() = 0;
  // The argument is 32 bits wide although sector counts are 64, so the sector passed must be below
  // 4294967296.
  virtual bool FindInterior(std::uint32_t sector) = 0;
  virtual bool UnlockLayout() = 0;
};

class DiskSpace : public virtual Holder {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x23289864;
  static constexpr const char* kInterfaceName = "DaProcessor::DiskSpace";
  using BaseInterface = Holder;
  // An area runs from this sector for GetLength sectors: begin 2048 with length 1000 covers
  // sectors 2048 to 3047.
  virtual std::uint64_t GetBegin() = 0;
  virtual double GetAreaBytes() = 0;
  virtual std::uint64_t GetDiskNumber() = 0;
  virtual std::uint64_t GetLength() = 0;
  virtual std::uint32_t GetSectorSize() = 0;
  virtual std::uint32_t GetUnsupportedCode() = 0;
  virtual bool IsWritable() = 0;
};

// Builds an interface that adds no methods to DiskSpace; its separate id is what lets a query tell
// one sort of area from another. The # operator turns the argument into text, so FreeSpace yields
// the name "DaProcessor::FreeSpace", and renaming a marker also changes its kInterfaceName.
#define CORVANE_MARKER_INTERFACE(Name, Id)                                  \
  class Name : public virtual DiskSpace {                                   \
   public:                                                                  \
    static constexpr std::uint32_t kInterfaceId = Id;                       \
    static constexpr const char* kInterfaceName = "DaProcessor::" #Name;    \
    using BaseInterface = DiskSpace;                                        \
  };
CORVANE_MARKER_INTERFACE(FreeSpace, 0x23289064)
CORVANE_MARKER_INTERFACE(Table, 0x1C01D864)
CORVANE_MARKER_INTERFACE(MBR, 0x21003C64)
CORVANE_MARKER_INTERFACE(UnknownDiskSpace, 0x22665C64)
#undef CORVANE_MARKER_INTERFACE

class Partition : public virtual DiskSpace {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x19684864;
  static constexpr const char* kInterfaceName = "DaProcessor::Partition";
  using BaseInterface = DiskSpace;
  virtual std::int32_t GetFsKind() = 0;
  virtual std::uint32_t GetFsErrorId() = 0;
  virtual std::uint64_t GetFreeSectors() = 0;
  virtual double GetFreeBytes() = 0;
  // GetFreeSectors returns the number cached at loading, which can be out of date. Use the live
  // pair when the present value matters.
  virtual std::uint64_t GetLiveFreeSectors() = 0;
  virtual double GetLiveFreeBytes() = 0;
  virtual std::uint64_t GetPartitionId() = 0;
  virtual const String& GetLabel() = 0;
  virtual const String& GetPathText() = 0;
  virtual char GetLetter() = 0;
  // This and GetLetterKind3 answer the current value; the implementation also keeps the original
  // one, which this interface does not expose.
  virtual std::uint16_t GetLetterKind2() = 0;
  virtual std::uint16_t GetLetterKind3() = 0;
  virtual std::int32_t GetCurrentValue() = 0;
  virtual std::int32_t GetNumberValue() = 0;
  virtual std::uint8_t GetTypeByte() = 0;
  virtual bool CanMount() = 0;
  virtual bool CanSetLetter() = 0;
  virtual bool IsActive() = 0;
  virtual bool IsEfiSystem() = 0;
  virtual bool GetFormatFlag() = 0;
  virtual bool IsFreeKnown() = 0;
  virtual bool IsHidden() = 0;
  virtual bool IsLogical() = 0;
  virtual bool IsPrimary() = 0;
  virtual bool IsRecovery() = 0;
  virtual bool IsAppleHfs() = 0;
  virtual bool IsFsUsable() = 0;
  virtual bool IsCellarium() = 0;
  virtual bool IsServiceByType() = 0;
  virtual bool IsServiceByGuid() = 0;
  virtual bool HasServiceLabel() = 0;
  virtual bool IsOnDynamicVolumeDisk() = 0;
  virtual bool IsOnDynamicByCodeDisk() = 0;
  virtual bool IsOnGptDisk() = 0;
  virtual bool IsFsUnusable() = 0;
  virtual bool IsBitLocker() = 0;
  virtual bool IsCheckable() = 0;
  virtual bool LockVolume() = 0;
  // Neither check returns a result, so a caller cannot learn the outcome from the call itself.
  virtual void RunFullCheck() = 0;
  virtual void RunFastCheck() = 0;
};

// Saves the façade's selection for a scope and gives it back: computer,
// disk, the disk's walk position, the holder (by id), the original-layout
// switch and the sort settings, and the no-journal flag, which is raised
// inside the scope so that selection moves are not journalled. Sections nest.
class CurrentSection : public Common::NonCopyable {
 public:
  // Declare the section as a named local: an unnamed temporary would be destroyed at the end of
  // its statement and the selection given back before the work starts. Copying is barred, since a
  // copy would restore the same selection a second time.
  CurrentSection();
  virtual ~CurrentSection();

 private:
  // The object itself holds nothing but this flag, so the saved selection lives outside it. Nested
  // sections must therefore end in the reverse order of their creation, which scoped locals
  // guarantee.
  bool archiveSaved_ = false;
};

// Holders for the façade's current selection (null when nothing is selected).
Ref<Holder> CreateHolderForSelection();
// The result is typed as a plain Holder, so check it for null and then query for DiskSpace or
// Partition to reach the extent.
Ref<Holder> CreateAreaHolderForSelection();

}  // namespace DaProcessor
