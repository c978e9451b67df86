/*
 * Holders made here stand for items of the disk model: the computer, a disk, a partition or
 * another area of a disk. The two factory functions at the end read the façade's current selection
 * and choose the class, while a holder's Select goes the other way and makes the façade point at
 * the item again. The first query for an interface that needs data runs EnsureLoaded, which
 * selects the item inside a CurrentSection, copies façade values into fields and puts the old
 * selection back. Texts, kinds, icons and comparisons are then answered mostly from those fields.
 * Some methods still read the façade live, so their answers depend on what is selected at the time
 * of the call.
 */
#include <cstring>

#include "core/common/message_catalog.h"
#include "core/da_api/da_api.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/kind_map.h"
#include "core/fdisk/stddisk.h"
#include "messages/processor_diskadm.h"
#include "processor/bitlocker.h"
#include "processor/diskadm/holder_impl.h"
#include "processor/diskadm/names.h"
#include "processor/diskadm/shared_helpers.h"
#include "processor/facade_link.h"
#include "processor/utils/number_format.h"
#include "processor/utils/variant.h"
#include "properties/property_ids.h"

namespace DaProcessor {

using namespace DaProp;
using Processor::AnswerAs;
using Processor::InterfacePair;
using Processor::Variant;

namespace {

using Shared::Catalogue;
using Shared::WideAt;

// A wide text the façade allocated for the reader (freed here).
String TakeWide(std::uint64_t address) {
  // The façade passes pointers as 64-bit numbers. Zero gives an empty text. The text is copied
  // before the buffer goes, and the address must not be used again after this call.
  auto* text = reinterpret_cast<char16_t*>(static_cast<std::uintptr_t>(address));
  if (!text) return String();
  String out(text);
  delete[] text;
  return out;
}

// A narrow text, each byte widened.
String NarrowAt(std::uint64_t address) {
  // Unlike TakeWide this leaves the buffer alone. The step through unsigned char matters where
  // char is signed: byte 0xE9 must become 0x00E9, not 0xFFE9.
  const auto* text = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(address));
  String out;
  if (text)
    for (; *text; ++text) out.append(static_cast<char16_t>(static_cast<unsigned char>(*text)));
  return out;
}

bool Flag(std::uint32_t number) { return Get(number) != 0; }

// Looks at the low byte only and accepts capital letters only: 0x43 gives 'C', 0x63 gives 0. Zero
// is how the holders store "no letter".
char LetterOf(std::uint64_t value) {
  const auto letter = static_cast<char>(value & 0xFF);
  return letter >= 'A' && letter <= 'Z' ? letter : 0;
}

using Shared::Number;

// Sizes are written by the size format of the processor's formatting; until
// it is installed the text stays empty.
String SizeText(double) { return String(); }

// The type byte as "%Xh", with a "0" in front of a leading letter.
String TypeHexText(std::uint8_t type) {
  // Digits "7" become "7h" and digits "C7" become "0C7h". The test knows capital hex letters only,
  // so it relies on the formatter writing them that way.
  String hex;
  Processor::FormatersHolder::Require()->Hex().Format(hex, Variant::ULong(type), 0);
  if (!hex.isEmpty() && hex.charAt(0) >= u'A' && hex.charAt(0) <= u'F') hex = String(u"0") + hex;
  return hex + String(u"h");
}

using Shared::Pattern;

// 16-byte GUIDs in their on-disk layout.
using Guid = std::array<std::uint8_t, 16>;
// The first three groups are stored low byte first, so bytes 00 53 46 48 read as 48465300, while
// the last eight bytes keep their written order. A new constant must follow this order, because it
// is compared byte by byte with what PartitionImpl::Load copies.
constexpr Guid kAppleHfsGuid = {0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11,
                                0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};  // 48465300-0000-11AA-AA11-00306543ECAC
constexpr Guid kAppleBootGuid = {0x74, 0x6F, 0x6F, 0x42, 0x00, 0x00, 0xAA, 0x11,
                                 0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};  // 426F6F74-0000-11AA-AA11-00306543ECAC
constexpr Guid kWindowsRecoveryGuid = {0xA4, 0xBB, 0x94, 0xDE, 0xD1, 0x06, 0x40, 0x4D,
                                       0xA1, 0x6A, 0xBF, 0xD5, 0x01, 0x79, 0xD6, 0xAC};  // DE94BBA4-06D1-4D40-A16A-BFD50179D6AC

// Whether the selected disk is a GPT disk: partitioned as GPT, or shown by
// the classic model as a protective MBR whose layout it does not support
// (code 0xEE), as the disk holder's IsGpt decides.
bool SelectedDiskIsGpt() {
  // These reads concern whichever disk is selected, so the caller must have selected one. A single
  // match out of the three is enough.
  return static_cast<std::int64_t>(Get(kDiskPsType)) == kGptPartitioning || Get(kDiskUnsup) == kGptLayoutCode ||
         Get(kDiskUnderlayerLdmPartStruc) == kGptLayoutCode;
}

// Bus-type names (text type 12).
Common::WideMessage BusName(std::uint32_t bus) {
  // The order of the table is the meaning of the code: codes count from 1, so code 1 is the first
  // entry and code 18 the last. Zero and codes beyond the table give the unknown text, so a new
  // name may only be added at the end.
  static constexpr Common::WideMessage kNames[] = {
      Msg::BusScsi, Msg::BusAtapi,    Msg::BusAta,   Msg::BusFireWire, Msg::BusSsa,         Msg::BusFibreChannel,
      Msg::BusUsb,  Msg::BusRaid,     Msg::BusIscsi, Msg::BusSas,      Msg::BusSata,        Msg::BusSd,
      Msg::BusMmc,  Msg::BusVirtual,  Msg::BusFileBackedVirtual,       Msg::BusStorageSpaces, Msg::BusNvme,
      Msg::BusNdas};
  return bus >= 1 && bus <= std::size(kNames) ? kNames[bus - 1] : Msg::TextUnknown;
}

}  // namespace

// --- The selection scope ---------------------------------------------------------------

CurrentSection::CurrentSection() {
  // Pushes and pops work as a stack, so each value saved here needs its pop at the mirrored place
  // in the destructor. A missing or misplaced pop would hand later parameters the wrong values.
  Set(kPush, kStackMark);
  Set(kPush, kTmp);
  Set(kTmp, 1);
  // Given back in reverse: settings, computer, archive item, disk, walk
  // position, and the holder last, so that re-selecting the disk does not
  // drop it.
  Set(kPush, kHolder);
  Set(kPush, kSortDisk);
  Set(kPush, kCurDisk);
  // The answer is remembered because the code inside the section may select another computer.
  // Asking again in the destructor could then pop a value that was never pushed, or leave one
  // behind.
  archiveSaved_ = Flag(kComputerArchive);
  if (archiveSaved_) Set(kPush, kArchivePitCur);
  Set(kPush, kComputer);
  Set(kPush, kOriginal);
  Set(kPush, kSortNumbers);
  Set(kPush, kSortLetters);
}

// The computer comes back before the archive item, the disk and the holder, from outer to inner,
// the same order in which DiskImpl::Select sets them.
CurrentSection::~CurrentSection() {
  Set(kPop, kSortLetters);
  Set(kPop, kSortNumbers);
  Set(kPop, kOriginal);
  Set(kPop, kComputer);
  if (archiveSaved_) Set(kPop, kArchivePitCur);
  Set(kPop, kCurDisk);
  Set(kPop, kSortDisk);
  Set(kPop, kHolder);
  Set(kPop, kTmp);
  Set(kPop, kStackMark);
}

// --- HolderImpl --------------------------------------------------------------------------

bool HolderImpl::GetStrId(String& out) {
  // An empty text counts as having none: the result is false and the caller's string keeps its
  // former content.
  if (strId_.isEmpty()) return false;
  out = strId_;
  return true;
}

bool HolderImpl::GetPath(String& out) {
  if (path_.isEmpty()) return false;
  out = path_;
  return true;
}

// A query for an own interface loads the holder first, so whoever receives it finds the fields
// filled. The browser and compare interfaces are answered without loading this holder.
InterfacePair HolderImpl::QueryInterface(std::uint32_t id) {
  if (IsOwnInterface(id)) EnsureLoaded();
  return Answer(id);
}

// Lists the interfaces that need loaded fields. A derived class that offers one more must name it
// both here and in Answer; with only the latter, the interface would be handed out before Load has
// run.
bool HolderImpl::IsOwnInterface(std::uint32_t id) {
  return id == Processor::IconInterface::kInterfaceId || id == Holder::kInterfaceId ||
         id == Processor::ColorInterface::kInterfaceId || id == Processor::TextInterface::kInterfaceId;
}

// Derived classes test their own interface first and pass the rest on to this switch. An empty
// pair means that the interface is not offered.
InterfacePair HolderImpl::Answer(std::uint32_t id) {
  switch (id) {
    case Processor::IconInterface::kInterfaceId: return AnswerAs<Processor::IconInterface>(this);
    case Holder::kInterfaceId: return AnswerAs<Holder>(this);
    case Processor::ColorInterface::kInterfaceId: return AnswerAs<Processor::ColorInterface>(this);
    case Processor::TextInterface::kInterfaceId: return AnswerAs<Processor::TextInterface>(this);
    case BrowserItem::kInterfaceId: return AnswerAs<BrowserItem>(this);
    case Processor::BrowserItem::kInterfaceId: return AnswerAs<Processor::BrowserItem>(this);
    case Processor::CompareTree::kInterfaceId: return AnswerAs<Processor::CompareTree>(this);
    case Processor::Compare::kInterfaceId: return AnswerAs<Processor::Compare>(this);
    default: return {};
  }
}

// Expects the item to be selected already. The kStrid buffer belongs to the reader and is freed by
// TakeWide, the kPath text is only copied, and an empty path leaves path_ as it was.
void HolderImpl::Load() {
  computerOs_ = Get(kComputerOs);
  strId_ = TakeWide(Get(kStrid));
  const String path = WideAt(Get(kPath));
  if (!path.isEmpty()) path_ = path;
}

// Runs at most once per holder, so the fields are a snapshot from the first query and do not
// follow later changes in the façade. Select and Load are virtual: each class finds its item in
// its own way and adds its own values, and the section hides the change of selection from the
// caller.
void HolderImpl::EnsureLoaded() {
  if (loaded_) return;
  CurrentSection section;
  (void)Select();  // a holder that is gone loads what the façade then shows
  Load();
  loaded_ = true;
}

// --- ComputerImpl ------------------------------------------------------------------------

Ref<Processor::BrowserItem> ComputerImpl::Clone() {
  // A clone is given only what identifies the item, here the computer, and none of the loaded
  // fields.
  return Ref<Processor::BrowserItem>(Processor::MakeRef<ComputerImpl>(computer_));
}

// Disk and holder are cleared so that the computer itself is the selected item.
// CreateHolderForSelection looks at the holder first and the disk next, and would otherwise make a
// holder for one of those.
bool ComputerImpl::Select() {
  Set(kComputer, computer_);
  Set(kCurDisk, 0);
  Set(kHolder, 0);
  return true;
}

bool ComputerImpl::IsCurrent() { return Get(kComputer) == computer_; }

// Holders are compared by the id behind them, so two separate objects for one computer count as
// the same node.
std::int32_t ComputerImpl::Relation(Processor::Interface* other) {
  Ref<Computer> computer = Processor::QueryAs<Computer>(other);
  return computer && computer->GetId() == computer_ ? Processor::kSameNode : Processor::kUnrelated;
}

bool ComputerImpl::GetItemText(std::int32_t type, String& out, std::uint32_t) {
  switch (type) {
    case 0: return ShellSpecialFolderName(out);
    case 1:
    case 6:
    case 7: out = Catalogue(Msg::MyComputer); return true;
    case 5: out = Catalogue(Msg::LocalComputer); return true;
    default: return false;
  }
}

bool ComputerImpl::IsOwnInterface(std::uint32_t id) {
  return id == Computer::kInterfaceId || HolderImpl::IsOwnInterface(id);
}

InterfacePair ComputerImpl::Answer(std::uint32_t id) {
  if (id == Computer::kInterfaceId) return AnswerAs<Computer>(this);
  return HolderImpl::Answer(id);
}

// --- DiskImpl ------------------------------------------------------------------------------

Ref<Processor::BrowserItem> DiskImpl::Clone() {
  return Ref<Processor::BrowserItem>(Processor::MakeRef<DiskImpl>(computer_, disk_, archiveItem_));
}

// Works from outer to inner: computer, archive item, disk, and finally no holder, which makes the
// disk the selected item. An archive item of -1 means there is none, and the façade's own value is
// then left alone. The result is always true and says nothing about whether the disk exists.
bool DiskImpl::Select() {
  Set(kComputer, computer_);
  if (archiveItem_ != -1) Set(kArchivePitCur, static_cast<std::uint32_t>(archiveItem_));
  Set(kCurDisk, disk_);
  Set(kHolder, 0);
  return true;
}

// Computer and disk must both match. A holder without an archive item (-1) does not care which
// archive item is selected.
bool DiskImpl::IsCurrent() {
  if (Get(kComputer) != computer_ || Get(kCurDisk) != disk_) return false;
  return archiveItem_ == -1 ||
         Get(kArchivePitCur) == static_cast<std::uint64_t>(static_cast<std::int64_t>(archiveItem_));
}

bool DiskImpl::IsGpt() {
  return style_ == DiskStyle::kGpt || underlyingCode_ == kGptLayoutCode || partitioning_ == kGptPartitioning;
}

// The order of the tests decides. A dynamic disk on top of a GPT layout also satisfies IsGpt, but
// is reported as dynamic because that test comes first.
std::int32_t DiskImpl::GetKind() {
  if (style_ == DiskStyle::kDynamicVolumes) return HolderKind::kDiskDynamicVolumes;
  if (style_ == DiskStyle::kDynamic) return HolderKind::kDiskDynamic;
  if (IsGpt()) return HolderKind::kDiskGpt;
  if (style_ == DiskStyle::kOtherUnsupported) return HolderKind::kDiskOtherUnsupported;
  return HolderKind::kDisk;
}

// Makes up for GetKind giving a single answer: a dynamic disk with a GPT layout underneath matches
// a set that asks for GPT disks as well.
bool DiskImpl::HasKind(const std::set<std::int32_t>& kinds) {
  return HolderImpl::HasKind(kinds) || (IsGpt() && kinds.count(HolderKind::kDiskGpt) != 0);
}

// Another disk is the same node when the numbers agree. An area is asked which disk it lies on, so
// areas of this disk get a relation of their own instead of counting as unrelated.
std::int32_t DiskImpl::Relation(Processor::Interface* other) {
  if (Ref<Disk> disk = Processor::QueryAs<Disk>(other))
    return disk->GetNumber() == disk_ ? Processor::kSameNode : Processor::kUnrelated;
  if (Ref<DiskSpace> area = Processor::QueryAs<DiskSpace>(other))
    return area->GetDiskNumber() == disk_ ? Processor::kAreaOfThisDisk : Processor::kUnrelated;
  return Processor::kUnrelated;
}

std::int32_t DiskImpl::GetSizeUnit() {
  // The unit whose figure is at least 1: bytes, KB, MB, GB, TB.
  double size = GetSizeBytes();
  // For example, 500,000,000,000 bytes are divided three times to about 465.7, which gives unit 3
  // (GB). The limit of 4 keeps larger sizes in TB, and a size of 0 stays in bytes.
  std::int32_t unit = 0;
  while (size >= 1024.0 && unit < 4) {
    size /= 1024.0;
    ++unit;
  }
  return unit;
}

// The façade's own set is called because its answer tells whether the lock was obtained. The disk
// stays selected afterwards, as with the other lock and find calls below, so a caller that needs
// the earlier selection must hold a CurrentSection around the call.
bool DiskImpl::LockVolumes() {
  Select();
  return Processor::Facade().set(kDiskLock, 1) != 0;
}

// UnlockLayout is the counterpart and writes 0 to the same parameter. Each selects the disk again,
// so the selection may change between the two calls.
bool DiskImpl::LockLayout() {
  Select();
  return Processor::Facade().set(kLockPartStruc, 1) != 0;
}

bool DiskImpl::FindInterior(std::uint32_t sector) {
  Select();
  return Processor::Facade().set(kFindInterior, sector) != 0;
}

bool DiskImpl::UnlockLayout() {
  Select();
  return Processor::Facade().set(kLockPartStruc, 0) != 0;
}

void DiskImpl::Load() {
  HolderImpl::Load();
  // Cleared first because the dynamic-volumes branch below does not read it, and IsGpt looks at it
  // whatever the style is.
  underlyingCode_ = 0;
  auto* object = reinterpret_cast<stddisk*>(static_cast<std::uintptr_t>(Get(kDiskObject)));
  solidStateWithTrim_ = object && object->IsSolidStateWithTrim();
  // The dynamic-volumes flag outranks the layout code, which is not even read in that case.
  // Otherwise code 0 means a supported layout, two codes have styles of their own, and any other
  // value becomes kOtherUnsupported.
  if (Flag(kEasyVolDisk)) {
    style_ = DiskStyle::kDynamicVolumes;
  } else {
    const std::uint64_t code = Get(kDiskUnsup);
    underlyingCode_ = Get(kDiskUnderlayerLdmPartStruc);
    style_ = code == 0                    ? DiskStyle::kSupported
             : code == kDynamicLayoutCode ? DiskStyle::kDynamic
             : code == kGptLayoutCode     ? DiskStyle::kGpt
                                          : DiskStyle::kOtherUnsupported;
  }
  displayNumber_ = static_cast<std::int32_t>(Get(kDiskNum));
  partitioning_ = static_cast<std::int32_t>(Get(kDiskPsType));
  removable_ = Flag(kDiskIsRemovable);
  sectorSize_ = static_cast<std::uint32_t>(Get(kSectorSize));
  // The façade's value is one less than the count: 999 stands for 1000 sectors.
  sectorCount_ = Get(kDiskSize1) + 1;
  busType_ = static_cast<std::uint32_t>(Get(kDiskIfaceType));
  // Host, bus and target are asked for only when the bus type is known; otherwise they are set to
  // 0 rather than left undefined.
  if (busType_ != 0) {
    busHost_ = Get(kDiskIfaceHost);
    bus_ = Get(kDiskIfaceBus);
    busTarget_ = Get(kDiskIfaceTarget);
  } else {
    busHost_ = bus_ = busTarget_ = 0;
  }
  archiveComputer_ = Flag(kComputerArchive);
  systemName_ = WideAt(Get(kDiskSysname));
  model_ = NarrowAt(Get(kDiskModel));
}

// Only dynamic and GPT disks have a layout text. A dynamic disk over GPT gets both words, joined
// by a comma without a space. False tells Name to fall back to the general unsupported text.
bool DiskImpl::LayoutText(String& out) {
  if (style_ == DiskStyle::kDynamic) {
    out = Catalogue(Msg::LayoutDynamic);
    if (underlyingCode_ == kGptLayoutCode) out += String(u",") + Catalogue(Msg::LayoutGpt);
    return true;
  }
  if (style_ == DiskStyle::kGpt) {
    out = Catalogue(Msg::LayoutGpt);
    return true;
  }
  return false;
}

String DiskImpl::Name() {
  if (IsOtherUnsupported() || IsDynamicByCode()) {
    String layout;
    if (!LayoutText(layout) || layout.isEmpty()) layout = Catalogue(Msg::DiskUnsupported);
    return Pattern(Msg::DiskNameUnsupported, {Variant::Long(displayNumber_), Variant(layout)});
  }
  if (style_ == DiskStyle::kDynamicVolumes) return Catalogue(Msg::DiskDynamicVolumes);
  // This reads the computer selected at the time of the call, not the loaded computerOs_, so this
  // disk's computer should be selected when the name is asked for.
  if (Get(kComputerOs) == 3) return systemName_;
  return Pattern(Msg::DiskName, {Variant::Long(displayNumber_)});
}

bool DiskImpl::GetItemText(std::int32_t type, String& out, std::uint32_t) {
  switch (type) {
    case 0:
    case 5:
    case 6:
    case 7: out = Name(); return true;
    case 8: out = style_ == DiskStyle::kDynamicVolumes ? String() : SizeText(GetSizeBytes()); return true;
    case 9: out = Number(Variant::Long(displayNumber_)); return true;
    case 10: out = systemName_; return true;
    case 11: out = model_; return true;
    case 12: out = Catalogue(BusName(busType_)); return true;
    case 13:
      // Codes 2 and 3 are ATAPI and ATA in BusName, the only buses with primary/secondary and
      // master/slave places. Host 0, bus 0, target 1 reads "(0) ", then the primary text and the
      // slave text. Any non-zero bus counts as secondary and any non-zero target as slave.
      if (busType_ != 2 && busType_ != 3) return false;
      out = String(u"(") + Number(Variant::ULong64(busHost_)) + String(u") ") +
            Catalogue(bus_ == 0 ? Msg::BusPrimary : Msg::BusSecondary) + String(u" ") +
            Catalogue(busTarget_ == 0 ? Msg::BusMaster : Msg::BusSlave);
      return true;
    case 14: return LayoutText(out);
    case 35:
      // The known values are single bits, but they are compared as whole numbers, so a combination
      // such as 3 has no text and gives false.
      switch (partitioning_) {
        case 0: out = Catalogue(Msg::TextUnknown); return true;
        case 1: out = Catalogue(Msg::PartitioningRaw); return true;
        case 2: out = Catalogue(Msg::PartitioningMbr); return true;
        case 4: out = Catalogue(Msg::PartitioningApple); return true;
        case 8: out = Catalogue(Msg::PartitioningGpt); return true;
        case 16: out = Catalogue(Msg::PartitioningLdm); return true;
        case 32: out = Catalogue(Msg::PartitioningMd); return true;
        case 64: out = Catalogue(Msg::PartitioningLvm); return true;
        case 0x8000: out = Catalogue(Msg::TextNone); return true;
        default: return false;
      }
    default: return false;
  }
}

bool DiskImpl::IsOwnInterface(std::uint32_t id) { return id == Disk::kInterfaceId || HolderImpl::IsOwnInterface(id); }

InterfacePair DiskImpl::Answer(std::uint32_t id) {
  if (id == Disk::kInterfaceId) return AnswerAs<Disk>(this);
  return HolderImpl::Answer(id);
}

// --- DiskSpaceImpl and the area classes ---------------------------------------------------

Ref<Processor::BrowserItem> DiskSpaceImpl::Clone() {
  return Ref<Processor::BrowserItem>(Processor::MakeRef<DiskSpaceImpl>(computer_, disk_, begin_));
}

// There is no direct way by id as for partitions, so the areas of the disk are walked until one
// begins at begin_. Clearing kHolder starts the walk from the front, and a kHolder of 0 after a
// step marks the end. With an MBR area at 0, a partition at 2048 and free space at 206848, the
// search for 206848 takes three steps and passes over the partition. On failure no holder is left
// selected.
bool DiskSpaceImpl::Select() {
  Set(kCurDisk, disk_);
  Set(kSortDisk, disk_);
  Set(kHolder, 0);
  for (;;) {
    Set(kNextDisk, 0);
    if (Get(kHolder) == 0) return false;
    if (Flag(kIsPartition)) continue;
    if (Get(kBegin) == begin_) return true;
  }
}

bool DiskSpaceImpl::IsCurrent() { return Get(kDisk) == disk_ && Get(kBegin) == begin_; }

// Start, disk and length must all agree, so a free area that has grown from 1000 to 2000 sectors
// is no longer the same node. length_ is filled by Load, so the comparison counts on a loaded
// holder.
std::int32_t DiskSpaceImpl::SameExtent(Processor::Interface* other) {
  Ref<DiskSpace> area = Processor::QueryAs<DiskSpace>(other);
  return area && area->GetBegin() == begin_ && area->GetDiskNumber() == disk_ && area->GetLength() == length_
             ? Processor::kSameNode
             : Processor::kUnrelated;
}

std::int32_t DiskSpaceImpl::Relation(Processor::Interface* other) { return SameExtent(other); }

void DiskSpaceImpl::Load() {
  HolderImpl::Load();
  length_ = Get(kSize);
  sectorSize_ = static_cast<std::uint32_t>(Get(kSectorSize));
  // The low byte is kept for choosing the area's text, while the comparison for special_ uses the
  // whole value.
  const std::uint64_t code = Get(kDiskUnsup);
  unsupportedCode_ = static_cast<std::uint32_t>(code & 0xFF);
  modelHolder_ = static_cast<std::uintptr_t>(Get(kHolder));
  writable_ = Flag(kDiskIsReadWrite);
  special_ = Flag(kEasyVolDisk) || code == kDynamicLayoutCode || code == kGptLayoutCode;
}

// The last resort of the area classes, which handle their own types first and pass on the rest.
// False means that there is no text. An unlisted type also empties the string, while type 18 and a
// layout code without a name leave it untouched.
bool DiskSpaceImpl::AreaText(std::int32_t type, String& out) {
  switch (type) {
    case 0:
    case 5:
    case 6:
    case 7:
      switch (unsupportedCode_) {
        case kDynamicLayoutCode: out = Catalogue(Msg::AreaDynamicDisk); return true;
        case 0x44: out = Catalogue(Msg::AreaRoxioGoBack); return true;
        case 0x54: out = Catalogue(Msg::AreaOntrackDdo); return true;
        case 0x55: out = Catalogue(Msg::AreaEzBios); return true;
        case kGptLayoutCode: out = Catalogue(Msg::AreaGpt); return true;
        default: return false;
      }
    case 8: out = SizeText(GetAreaBytes()); return true;
    case 18: return false;
    default: out.remove(); return false;
  }
}

bool DiskSpaceImpl::GetItemText(std::int32_t type, String& out, std::uint32_t) { return AreaText(type, out); }

bool DiskSpaceImpl::IsOwnInterface(std::uint32_t id) {
  return id == DiskSpace::kInterfaceId || HolderImpl::IsOwnInterface(id);
}

InterfacePair DiskSpaceImpl::Answer(std::uint32_t id) {
  if (id == DiskSpace::kInterfaceId) return AnswerAs<DiskSpace>(this);
  return HolderImpl::Answer(id);
}

Ref<Processor::BrowserItem> FreeSpaceImpl::Clone() {
  return Ref<Processor::BrowserItem>(Processor::MakeRef<FreeSpaceImpl>(computer_, disk_, begin_));
}

// Free space matches only other free space. Without the extra query, a different kind of area with
// the same extent would count as the same node.
std::int32_t FreeSpaceImpl::Relation(Processor::Interface* other) {
  return Processor::QueryAs<FreeSpace>(other) ? SameExtent(other) : Processor::kUnrelated;
}

bool FreeSpaceImpl::GetItemText(std::int32_t type, String& out, std::uint32_t) {
  if (type == 0 || (type >= 5 && type <= 7)) {
    out = Catalogue(Msg::AreaUnallocated);
    return true;
  }
  return AreaText(type, out);
}

Ref<Processor::BrowserItem> TableImpl::Clone() {
  return Ref<Processor::BrowserItem>(Processor::MakeRef<TableImpl>(computer_, disk_, begin_));
}

Ref<Processor::BrowserItem> UnknownDiskSpaceImpl::Clone() {
  return Ref<Processor::BrowserItem>(Processor::MakeRef<UnknownDiskSpaceImpl>(computer_, disk_, begin_));
}

// Reads the GPT state from the façade, so it must be called while the area's disk is selected.
// Clone passes the decision on instead and so does not depend on the selection.
MBRImpl::MBRImpl(std::uint64_t computer, std::uint64_t disk, std::uint64_t begin)
    : MBRImpl(computer, disk, begin, SelectedDiskIsGpt()) {}

Ref<Processor::BrowserItem> MBRImpl::Clone() {
  return Ref<Processor::BrowserItem>(Processor::MakeRef<MBRImpl>(computer_, disk_, begin_, trackZeroOnly_));
}

bool MBRImpl::GetItemText(std::int32_t type, String& out, std::uint32_t) {
  if (type == 0 || (type >= 5 && type <= 7)) {
    out = Catalogue(trackZeroOnly_ ? Msg::AreaTrackZero : Msg::AreaMbrAndTrackZero);
    return true;
  }
  // The size is deliberately answered as an empty text with true, which stops AreaText from
  // supplying a figure.
  if (type == 8) {
    out.remove();
    return true;
  }
  return AreaText(type, out);
}

// --- PartitionImpl ---------------------------------------------------------------------------

PartitionImpl::PartitionImpl(std::uint64_t partition) : DiskSpaceImpl(0, 0, 0), partition_(partition) {
  CurrentSection section;
  Set(kId, partition_);
  computer_ = Get(kComputer);
  disk_ = Get(kCurDisk);
  begin_ = Get(kBegin);
  EnsureLoaded();
}

// Takes a place that is already known and reads nothing from the façade; Clone uses it.
PartitionImpl::PartitionImpl(std::uint64_t partition, std::uint64_t computer, std::uint64_t disk, std::uint64_t begin)
    : DiskSpaceImpl(computer, disk, begin), partition_(partition) {}

Ref<Processor::BrowserItem> PartitionImpl::Clone() {
  return Ref<Processor::BrowserItem>(Processor::MakeRef<PartitionImpl>(partition_, computer_, disk_, begin_));
}

bool PartitionImpl::Select() {
  Set(kId, partition_);
  return true;
}

bool PartitionImpl::IsCurrent() { return Get(kId) == partition_; }

std::int32_t PartitionImpl::GetKind() {
  if (IsOnDynamicVolumeDisk()) return HolderKind::kDynamicVolumePartition;
  return IsPrimary() ? HolderKind::kPrimary : HolderKind::kLogical;
}

// The id alone is not enough: when the file system changes between usable and unusable, the old
// and the new holder count as different nodes.
std::int32_t PartitionImpl::Relation(Processor::Interface* other) {
  Ref<Partition> partition = Processor::QueryAs<Partition>(other);
  return partition && partition->GetPartitionId() == partition_ && partition->IsFsUnusable() == unusableFs_
             ? Processor::kSameNode
             : Processor::kUnrelated;
}

void PartitionImpl::Load() {
  // The base part must come first. Later steps replace its sector size with the volume's and, for
  // the parameter partition, its start and length, and noModelHolder_ is derived from the
  // modelHolder_ it sets.
  DiskSpaceImpl::Load();
  // 1-3: sector size, table kind, values and flags.
  sectorSize_ = static_cast<std::uint32_t>(Get(kVolSectorSize));
  tableKind_ = Flag(kEasyVolDisk) ? kDynamicVolumeTable : Flag(kPrimary) ? kPrimaryTable : kLogicalTable;
  current_ = static_cast<std::int32_t>(Get(kCurrent));
  number_ = static_cast<std::int32_t>(Get(kNumber));
  type_ = static_cast<std::uint8_t>(Get(kType));
  fsKind_ = static_cast<std::int32_t>(Get(kFs));
  letter_ = LetterOf(Get(kLetter));
  free_ = Get(kFree);
  canMount_ = Flag(kCanMount);
  active_ = Flag(kActive);
  hidden_ = Flag(kHidden);
  freeKnown_ = Flag(kIsFreeKnown);
  noModelHolder_ = modelHolder_ == 0;
  unusableFs_ = Flag(kUnusableFs);
  // 4: BitLocker, through the OS-side model (clear while none is installed).
  {
    // The section keeps this partition selected for the reads that follow, whatever the BitLocker
    // query selects.
    CurrentSection section;
    bitLocker_ = Processor::IsPartitionBitLocker(partition_);
  }
  // 5: label, file-system error, type GUID, useful size, format and letter flags.
  label_ = SelectedPartitionLabel();
  fsErrorId_ = DaGetPartitionFsError().GetCode();
  // Zeros stand for a missing type GUID, so that none of the GUID constants above matches.
  typeGuid_ = {};
  if (const auto* guid = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(Get(kGptType))))
    std::memcpy(typeGuid_.data(), guid, typeGuid_.size());
  // The size arrives in two halves: high 1 and low 0x10 give 0x100000010. The mask keeps stray
  // upper bits of the low value out of the high half.
  useful_ = Get(kHighUseful) << 32 | (Get(kUseful) & 0xFFFFFFFFu);
  format_ = Flag(kFormat);
  canSetLetter_ = Flag(kCanSetLetter);
  // 6: the façade's parameter partition is where the last flush put it.
  if (Flag(kIsContext)) {
    begin_ = Get(kFullBegin);
    length_ = Get(kFullSize);
  }
  // 7: path and system name, when the façade has them.
  if (const String path = WideAt(Get(kPath)); !path.isEmpty()) path_ = path;
  if (const String system = WideAt(Get(kVolSysname)); !system.isEmpty()) systemName_ = system;
  // 8: device names of styles 1 and 2, original and current layout.
  Set(kSortNumbers, 2);
  // kOriginal chooses which layout the façade describes, so index 0 holds the original name and
  // index 1 the current one. The sort parameters changed from here on are not put back by this
  // method; it relies on the section that EnsureLoaded holds.
  Set(kOriginal, 1);
  PartitionDeviceName(deviceName1_[0], 1, 0);
  Set(kOriginal, 0);
  PartitionDeviceName(deviceName1_[1], 1, 0);
  Set(kSortNumbers, 0);
  Set(kOriginal, 1);
  PartitionDeviceName(deviceName2_[0], 2, 0);
  Set(kOriginal, 0);
  PartitionDeviceName(deviceName2_[1], 2, 0);
  // 9: letters of kinds 2 and 3, original and current.
  for (auto [kind, letters] : {std::pair<std::uint64_t, std::array<std::uint16_t, 2>*>{2, &letterKind2_},
                               std::pair<std::uint64_t, std::array<std::uint16_t, 2>*>{3, &letterKind3_}}) {
    // The kind must be set before the letter is read, since it decides which letter the façade
    // reports. The pairs feed LetterChangeText, with the original letter at index 0 and the
    // current one at index 1.
    Set(kSortLetters, kind);
    Set(kOriginal, 1);
    (*letters)[0] = static_cast<std::uint16_t>(LetterOf(Get(kLetter)));
    Set(kOriginal, 0);
    (*letters)[1] = static_cast<std::uint16_t>(LetterOf(Get(kLetter)));
  }
  // 10: the disk flags.
  onDynamicByCodeDisk_ = onGptDisk_ = false;
  if (IsOnDynamicVolumeDisk()) {
    CurrentSection section;
    // Such a volume names the disks it lies on, and the first one listed decides the flags.
    // Without a list both stay false. The section undoes the change of disk.
    const std::uint64_t count = Get(kVolLocationCnt);
    const auto* locations = reinterpret_cast<const std::uint32_t*>(static_cast<std::uintptr_t>(Get(kVolLocations)));
    if (count != 0 && locations) {
      Set(kCurDisk, locations[0]);
      const std::uint64_t code = Get(kDiskUnsup);
      onDynamicByCodeDisk_ = code == kDynamicLayoutCode;
      onGptDisk_ = code == kGptLayoutCode || Get(kDiskUnderlayerLdmPartStruc) == kGptLayoutCode;
    }
  } else {
    onGptDisk_ = SelectedDiskIsGpt();
  }
}

// Asks the façade anew instead of using the loaded free_. Only the id is saved and put back,
// because selecting a partition sets nothing else here.
std::uint64_t PartitionImpl::GetLiveFreeSectors() {
  Set(kPush, kId);
  Select();
  const std::uint64_t free = Get(kFreeDyn);
  Set(kPop, kId);
  return free;
}

bool PartitionImpl::IsRecovery() {
  if (type_ == 0x27) return true;
  if (typeGuid_ == kWindowsRecoveryGuid) return true;
  // The Apple boot type alone does not make a recovery partition; the label has to be exactly
  // "Recovery HD" too.
  if (typeGuid_ == kAppleBootGuid) return label_ == String(u"Recovery HD");
  return false;
}

bool PartitionImpl::IsAppleHfs() { return typeGuid_ == kAppleHfsGuid && fsKind_ != 0; }

// Here the Apple boot type counts whatever the label is, unlike in IsRecovery.
bool PartitionImpl::IsServiceByGuid() { return IsEfiSystem() || IsRecovery() || typeGuid_ == kAppleBootGuid; }

bool PartitionImpl::IsFsUsable() {
  constexpr std::int32_t kSwapKind = 17;
  if (fsKind_ == 0 || fsKind_ == kSwapKind) return false;
  // Kinds 14 to 16 count as usable only when the MBR type byte agrees with them; for other kinds
  // the type byte is not consulted.
  if (fsKind_ >= 14 && fsKind_ <= 16 && !IsMbrTypeMatchingFs(static_cast<std::uint32_t>(fsKind_), type_)) return false;
  return fsErrorId_ == 0;
}

bool PartitionImpl::IsCheckable() {
  // What follows reads the façade live, so the answer is false unless this partition is the
  // selected one.
  if (!IsCurrent()) return false;
  const std::uint64_t volume = Get(kIsVolume);
  // Spelled out: volume 0 is not mounted, volume 2 is mounted unless kOsUnlocked is set, and any
  // other value is mounted only while kLock is non-zero.
  const bool mounted = volume != 0 && !(volume == 2 && Flag(kOsUnlocked)) && !(volume != 2 && Get(kLock) == 0);
  if (mounted) {
    Set(kPush, kId);
    Set(kOpMode, 1);
    Set(kOpMode, 0);
    Set(kPop, 0);
    if (Get(kDiscardRedo) == 0) return false;
  }
  return DaIsSpecialFsType(static_cast<std::uint32_t>(fsKind_)) && !IsCellarium();
}

bool PartitionImpl::LockVolume() {
  Select();
  return Processor::Facade().set(kLock, 1) != 0;
}

// The section restores the caller's selection after the check. Three file-system kinds and
// computers that are not local are passed over silently, and fsErrorId_ then keeps its old value.
// After a check it is read again, because IsFsUsable judges by this field.
void PartitionImpl::RunCheck(std::uint32_t command) {
  CurrentSection section;
  Select();
  if (fsKind_ == 7 || fsKind_ == 16 || fsKind_ == 23) return;
  if (!Flag(kComputerLocal)) return;
  Set(command, 0);
  fsErrorId_ = DaGetPartitionFsError().GetCode();
}

void PartitionImpl::RunFullCheck() { RunCheck(kCheckFull); }
void PartitionImpl::RunFastCheck() { RunCheck(kFastCheck); }

String PartitionImpl::FlagsText() {
  String out;
  if (IsPrimary()) out = Catalogue(Msg::FlagPrimary);
  else if (IsLogical()) out = Catalogue(Msg::FlagLogical);
  if (active_) {
    // A partition may be neither primary nor logical, so the comma depends on whether something
    // has been written already and not on the position.
    if (!out.isEmpty()) out += String(u",");
    out += Catalogue(Msg::FlagActive);
  }
  if (hidden_) {
    if (!out.isEmpty()) out += String(u",");
    out += Catalogue(Msg::FlagHidden);
  }
  return out;
}

// Examples: D and D give "D", D and E give "D -> E", and no letter before E gives "- -> E". With
// neither letter the request goes to AreaText, which empties the string and returns false.
bool PartitionImpl::LetterChangeText(const std::array<std::uint16_t, 2>& letters, String& out) {
  const std::uint16_t original = letters[0], current = letters[1];
  if (original == 0 && current == 0) return AreaText(26, out);
  auto one = [](std::uint16_t letter) { return letter ? String(static_cast<char16_t>(letter)) : String(u"-"); };
  out = original == current ? one(current) : one(original) + String(u" -> ") + one(current);
  return true;
}

String PartitionImpl::Name() {
  // Special roles come first and hide label and letter. Otherwise a kind shown as NTFS with label
  // Data and letter D gives "NTFS (Data) (D:)".
  if (IsCellarium()) return Catalogue(Msg::PartitionCellarium);
  if (IsEfiSystem()) return Catalogue(Msg::PartitionEfiSystem);
  if (IsRecovery()) return Catalogue(Msg::PartitionRecovery);
  String out;
  if (Get(kComputerOs) == 3) {
    GetItemText(30, out, 0);
    if (!label_.isEmpty()) out += String(u" (") + label_ + String(u")");
    return out;
  }
  out = FileSystemKindName(fsKind_, 16) + String(u" (") + (label_.isEmpty() ? Catalogue(Msg::PartitionUnlabeled) : label_) +
        String(u")");
  if (letter_) out += String(u" (") + String(static_cast<char16_t>(letter_)) + String(u":)");
  return out;
}

bool PartitionImpl::GetItemText(std::int32_t type, String& out, std::uint32_t spare) {
  const bool freeRows = type >= 20 && type <= 23;
  // Types 20 to 23 are computed from the free space. While that is unknown, AreaText empties the
  // string and returns false, so no made-up figure is shown.
  if (freeRows && !freeKnown_) return AreaText(type, out);
  switch (type) {
    case 0: out = Name(); return true;
    case 5:
    case 6:
    case 7:
      // Without a model holder the text names just the file system, leaving out the type byte.
      if (noModelHolder_) return GetItemText(18, out, spare);
      out = FileSystemAndTypeText(type_, fsKind_);
      return true;
    case 9:
      if (current_ == 0) return AreaText(type, out);
      out = Number(Variant::Long(current_));
      return true;
    case 10: out = systemName_; return true;
    case 15: out = label_; return true;
    case 16:
      if (!letter_) return AreaText(type, out);
      out = String(static_cast<char16_t>(letter_));
      return true;
    case 17: out = TypeHexText(type_); return true;
    case 18: out = FileSystemKindName(fsKind_, 16); return true;
    case 19: out = FlagsText(); return true;
    case 20: out = SizeText(GetLiveFreeBytes()); return true;
    case 21:
    case 23: {
      const double area = GetAreaBytes();
      const double free = GetLiveFreeBytes();
      const double part = type == 21 ? free : area - free;
      // Fractions are cut off and an empty area gives 0 instead of a division by zero. With 1000
      // units and 333 free, type 21 gives 33 and type 23 gives 66, so the two need not add up to
      // 100.
      out = PercentText(area > 0 ? static_cast<std::uint64_t>(part * 100.0 / area) : 0);
      return true;
    }
    case 22: out = SizeText(GetAreaBytes() - GetLiveFreeBytes()); return true;
    case 24: out = Number(Variant::ULong64(begin_)); return true;
    // The last sector belongs to the partition: start 2048 and length 1000 end at 3047.
    case 25: out = Number(Variant::ULong64(begin_ + length_ - 1)); return true;
    case 26: return LetterChangeText(letterKind2_, out);
    case 27: return LetterChangeText(letterKind3_, out);
    case 28:
    case 30: {
      const std::array<String, 2>& names = type == 28 ? deviceName1_ : deviceName2_;
      // The arrow form appears only when an original name exists and differs. A partition without
      // an original name shows just its current one.
      out = !names[0].isEmpty() && names[0] != names[1] ? names[0] + String(u" -> ") + names[1] : names[1];
      return true;
    }
    case 29:
      if (deviceName1_[1].isEmpty()) return AreaText(type, out);
      out = deviceName1_[1];
      return true;
    case 31:
      // A partition without a device name is identified by its first sector instead.
      out = deviceName2_[1].isEmpty() ? Number(Variant::ULong64(begin_)) : deviceName2_[1];
      return true;
    case 33: out = SizeText(static_cast<double>(useful_)); return true;
    case 34: out = path_; return true;
    default: return AreaText(type, out);
  }
}

std::int32_t PartitionImpl::GetItemColor() {
  if (IsOnDynamicVolumeDisk()) return 4;
  return IsPrimary() ? 0 : 1;
}

std::int32_t PartitionImpl::GetItemIcon(std::uint32_t request) {
  if (request == 1) return GetItemStateIcon() == 1 ? 11 : 12;
  if (IsCellarium()) return 10;
  // Hidden outranks active, so a primary partition that is both gets icon 5. Anything that is not
  // primary, dynamic volumes included, falls to the logical pair below.
  if (IsPrimary()) return hidden_ ? 5 : active_ ? 4 : 3;
  return hidden_ ? 7 : 6;
}

bool PartitionImpl::IsOwnInterface(std::uint32_t id) {
  return id == Partition::kInterfaceId || DiskSpaceImpl::IsOwnInterface(id);
}

InterfacePair PartitionImpl::Answer(std::uint32_t id) {
  if (id == Partition::kInterfaceId) return AnswerAs<Partition>(this);
  return DiskSpaceImpl::Answer(id);
}

// --- The factory -----------------------------------------------------------------------------

Ref<Holder> CreateAreaHolderForSelection() {
  // Needs a selected area. Partitions are tested first and found again by id; the other classes
  // are identified by computer, disk and start.
  if (Flag(kIsPartition)) return Ref<Holder>(Processor::MakeRef<PartitionImpl>(Get(kId)));
  const std::uint64_t computer = Get(kComputer), disk = Get(kDisk), begin = Get(kBegin);
  if (Flag(kIsMbr)) return Ref<Holder>(Processor::MakeRef<MBRImpl>(computer, disk, begin));
  if (Flag(kIsTable)) return Ref<Holder>(Processor::MakeRef<TableImpl>(computer, disk, begin));
  if (Flag(kIsUnallocated)) {
    // On a disk whose layout is not supported, the space is only unallocated in the classic
    // model's view. The plain area class names it after the layout code instead of calling it
    // unallocated.
    if (Flag(kDiskUnsup)) return Ref<Holder>(Processor::MakeRef<DiskSpaceImpl>(computer, disk, begin));
    return Ref<Holder>(Processor::MakeRef<FreeSpaceImpl>(computer, disk, begin));
  }
  return Ref<Holder>(Processor::MakeRef<UnknownDiskSpaceImpl>(computer, disk, begin));
}

Ref<Holder> CreateHolderForSelection() {
  // Goes from the innermost selection outwards: area, disk, computer. With nothing selected the
  // reference is empty, so callers must test it.
  if (Flag(kHolder)) return CreateAreaHolderForSelection();
  if (Flag(kCurDisk)) {
    // The mask and the cast turn 0xFFFFFFFF into -1, which DiskImpl takes as "no archive item".
    return Ref<Holder>(Processor::MakeRef<DiskImpl>(Get(kComputer), Get(kCurDisk),
                                                    static_cast<std::int32_t>(Get(kArchivePitCur) & 0xFFFFFFFFu)));
  }
  if (Flag(kComputer)) return Ref<Holder>(Processor::MakeRef<ComputerImpl>(Get(kComputer)));
  return {};
}

}  // namespace DaProcessor
