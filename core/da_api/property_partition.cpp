// The partition group of the property rows: what the current partition and
// its file system answer, and the partition's edits and commands (attributes,
// delete and wipe, file replacement, merge and split, checks, stores, locks).
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/da_api/archive_computer.h"
#include "core/da_api/backup.h"
#include "core/da_api/context.h"
#include "core/da_api/edits.h"
#include "core/da_api/engine.h"
#include "core/da_api/errors.h"
#include "core/da_api/file_replacement.h"
#include "core/da_api/fs_records.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/holder_query.h"
#include "core/da_api/kind_map.h"
#include "core/da_api/merge_split.h"
#include "core/da_api/params.h"
#include "core/da_api/property_table.h"
#include "core/da_api/strid.h"
#include "core/fdisk/align.h"
#include "core/fdisk/gpt.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volume.h"
#include "properties/property_ids.h"

namespace DaProperty {

using namespace DaProp;

namespace {

// The scheme a partition without a disk reports (223).
constexpr std::uint32_t kNoLocationScheme = 187;
// Tri-state answers of the file-system flag bits.
constexpr std::uint64_t kBitSet = 2;
// Answers are 1 or 2 and not 0 or 1, in step with the edits of the same numbers, where 1 clears
// the bit, 2 sets it and 0 leaves the choice to the file system.
constexpr std::uint64_t kBitClear = 1;
// Lock kind 1 of the partition's volume lock (194).
constexpr std::uint32_t kVolumeLockKind = 1;

// Null when the partition has no façade data, so callers test it before reading a field. The
// shared pointer keeps the data alive while the caller holds it.
std::shared_ptr<virt_fs> DataOf(holder* h) { return GetHolderUserData(h); }

// Whether the disk model's alignment check accepts the free space for a new
// partition of the creation kind (0 any, 1 logical, 2 primary) in one of the
// alignment modes 1 to 4.
bool Creatable(holder* h, int creationKind) {
  // The modes are tried in rising order with a unit of 0, and the first one accepted ends the
  // search. The loop relies on the mode constants being consecutive numbers.
  for (std::int32_t mode = kAlignChs; mode <= kAlignWholeDisk; ++mode) {
    if (CheckAlignment(h, creationKind, AlignmentSetting{0, mode})) return true;
  }
  return false;
}

// The size of the serial for the file-system kind selects the layout; a kind with another size
// gives an empty text. Digits are upper case and each byte always gives two of them, so leading
// zeros are kept.
std::u16string SerialText(const resizer::PartitionParameters& p) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::u16string out;
  auto hexByte = [&](std::uint8_t b) {
    // The high half goes first: 0xA7 gives 0xA7 >> 4 = 10, the digit A, and then 0xA7 & 0xF = 7,
    // so the text is "A7".
    out.push_back(static_cast<char16_t>(kDigits[b >> 4]));
    out.push_back(static_cast<char16_t>(kDigits[b & 0xF]));
  };
  switch (FsSerialSize(p.kind)) {
    case 4:  // the 32-bit serial as two groups of four digits, high word first
      // The bytes are stored low byte first, so they are read backwards: 78 56 34 12 becomes
      // "1234-5678".
      hexByte(p.volumeId[3]);
      hexByte(p.volumeId[2]);
      out.push_back(u'-');
      hexByte(p.volumeId[1]);
      hexByte(p.volumeId[0]);
      break;
    case 8:  // the 64-bit serial, most significant digit first
      // The index must be signed, because the loop ends when it reaches -1.
      for (int i = 7; i >= 0; --i) hexByte(p.volumeId[i]);
      break;
    case 16:
      for (int i = 0; i < 16; ++i) {
        // A dash before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 digits. The bytes
        // are written in stored order, with no swapping inside the groups.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back(u'-');
        hexByte(p.volumeId[i]);
      }
      break;
    default:
      break;
  }
  return out;
}

// A name the volume hands out by address; 0 without a volume or a name.
template <typename Get>
std::uint64_t VolumeName(holder* h, Get get) {
  vol_handler* volume = h->VolHandler();
  const char16_t* name = nullptr;
  // The null test must stay first, since `get` is handed the volume by reference. A failed call
  // answers 0 whatever it left in `name`.
  if (!volume || get(*volume, name).HasError()) return 0;
  return Address(name);
}

}  // namespace

// ---- Reads of the partition ----

std::uint64_t Zero(const GetCall&) { return 0; }

// Read with the partition's other numbers, but never answered (0x2160006).
std::uint64_t Unreadable(const GetCall&) { DaFail(Msg::Id::DaInvalidProperty); }

std::uint64_t GetActive(const GetCall& call) { return Flag(call.partition->IsActive()); }

std::uint64_t GetFlag(const GetCall& call) { return Flag(call.partition->UserMark()); }

std::uint64_t GetCurrent(const GetCall& call) {
  const std::uint32_t slot = call.partition->GetNumberInScheme(0);
  // Slot values from 0xFFFF up are answered as 0, so slot 3 gives 3 and 0xFFFF gives 0.
  return slot >= 0xFFFF ? 0 : slot;
}

std::uint64_t GetGptType(const GetCall& call) {
  DaContext& ctx = call.ctx;
  // The caller receives an address, so the GUID is kept in the context, which outlives this call.
  // GetPartVolGuid uses the same buffer: a caller that needs both GUIDs has to copy the first
  // before reading the second.
  ctx.scratchGuid = call.partition->GetGptTypeGuid();
  return Address(ctx.scratchGuid.data());
}

std::uint64_t GetHidden(const GetCall& call) { return call.partition->GetHiddenState(); }

// 85 and 352.
std::uint64_t GetId(const GetCall& call) { return call.partition->GetId(); }

std::uint64_t GetLetter(const GetCall& call) {
  const DaSortSettings& sort = DaSortSettingsRecord();
  // Letter kind 8 reads the holder's own letter; every other kind is passed on as the scheme whose
  // letter is wanted. The same partition can therefore answer differently after the sort settings
  // change.
  return sort.letterKind == 8 ? call.partition->GetLetter() : call.partition->GetSchemeLetter(sort.letterKind);
}

std::uint64_t GetPath(const GetCall& call) {
  DaContext& ctx = call.ctx;
  vol_handler* volume = call.partition->VolHandler();
  std::u16string path;
  if (!volume || volume->VolGetPath(path).HasError()) return 0;
  // The text moves to the context because the local string ends with this call. GetSernum writes
  // to the same buffer, so the address is good only until either of the two is read again. After a
  // failure the earlier text stays untouched.
  ctx.scratchText = path;
  return Address(ctx.scratchText.c_str());
}

std::uint64_t GetRestored(const GetCall& call) {
  std::shared_ptr<virt_fs> data = DataOf(call.partition);
  return data ? data->restored : 0;
}

std::uint64_t GetStridPartition(const GetCall& call) { return Address(FormatPartitionStrId(call.partition)); }

std::uint64_t GetType(const GetCall& call) { return call.partition->GetMbrType(); }

std::uint64_t GetUserData(const GetCall& call) {
  std::shared_ptr<virt_fs> data = DataOf(call.partition);
  return data ? data->userValue : 0;
}

std::uint64_t GetIndex(const GetCall& call) { return call.partition->EntryIndex(); }

std::uint64_t GetDisk(const GetCall& call) {
  return call.partition->Disk() ? call.partition->Disk()->GetDiskNumber() : 0;
}

std::uint64_t GetBackupPart(const GetCall& call) { return DaPartitionBackupMode(call.partition->GetId()); }

std::uint64_t GetDiscardRedo(const GetCall& call) {
  std::shared_ptr<virt_fs> data = DataOf(call.partition);
  // The answer is 0 only when the data exists and carries the mark; a partition without data
  // answers 1.
  return Flag(!(data && data->noFsMark));
}

std::uint64_t GetLock(const GetCall& call) { return call.partition->GetVolumeLockState(); }

std::uint64_t GetMountLetter(const GetCall& call) { return call.partition->GetArchiveFlag(); }

std::uint64_t GetVolUnsupPs(const GetCall& call) {
  return call.partition->Disk() ? call.partition->Disk()->GetSchemeCode() : kNoLocationScheme;
}

std::uint64_t GetArchiveIndex(const GetCall& call) { return DaArchivePartitionItem(call.partition); }

std::uint64_t GetExtPartStart(const GetCall& call) {
  auto* mbr = dynamic_cast<MbrBaseHolder*>(call.partition);
  // A holder that is not an MBR one gets base 0 and so shares the failure below with a partition
  // that has no extended base. Callers get an error and never a start sector of 0.
  const std::uint64_t base = mbr ? ExtendedBaseOf(mbr->ParentTable()) : 0;
  if (base == 0) DaFail(Msg::Id::DaNoCurrentPartition);
  return base;
}

std::uint64_t GetGptAttributes(const GetCall& call) {
  // The cast gives null for a holder of another scheme, which answers 0 instead of failing. A GPT
  // partition without attributes set can answer 0 too.
  auto* gpt = dynamic_cast<GptPartitionHolder*>(call.partition);
  return gpt ? gpt->GetGptAttributes() : 0;
}

std::uint64_t GetIsCreatable(const GetCall& call) {
  holder* h = call.partition;
  // The kinds are tried one after another, and the first that fits in some alignment mode settles
  // the answer.
  return Flag(Creatable(h, 0) || Creatable(h, 1) || Creatable(h, 2));
}

std::uint64_t GetIsCreatableLog(const GetCall& call) {
  holder* h = call.partition;
  // The start value 4 lies outside the accepted slots 0 to 3, so a search that leaves it unchanged
  // does not count as a find.
  std::uint32_t slot = 4;
  const bool slotFound = h->Disk() && FindHolderWithFreeSlot(h->Disk(), h->FirstSector(), slot) && slot < 4;
  // With a slot found, the space is tested for a logical partition (1); otherwise for any kind
  // (0), so a missing slot does not by itself make the answer 0.
  return Flag(Creatable(h, slotFound ? 1 : 0));
}

std::uint64_t GetIsCreatablePri(const GetCall& call) { return Flag(Creatable(call.partition, 2)); }

std::uint64_t GetIsMbr(const GetCall& call) { return Flag(call.partition->IsMbrScheme()); }

std::uint64_t GetIsPartition(const GetCall& call) { return Flag(call.partition->OccupiesSpace()); }

std::uint64_t GetIsTable(const GetCall& call) { return Flag(call.partition->IsTableHolder()); }

std::uint64_t GetIsUnallocated(const GetCall& call) { return Flag(call.partition->IsFreeSpace()); }

// Answers 0 without a file-system record, 4 when the record holds an error, 1 when it was read but
// has no file system, and 2 when it has one. The error is tested before the kind, so a failed read
// is never reported as 1 or 2.
std::uint64_t GetIsVolume(const GetCall& call) {
  std::shared_ptr<virt_fs> data = DataOf(call.partition);
  DaFsRecord* record = data ? data->Description() : nullptr;
  if (!record) return 0;
  if (record->params.error.HasError()) return 4;
  return record->params.kind == resizer::kFSNone ? 1 : 2;
}

std::uint64_t GetPartVolGuid(const GetCall& call) {
  DaContext& ctx = call.ctx;
  auto* gpt = dynamic_cast<GptPartitionHolder*>(call.partition);
  if (!gpt) return 0;
  // A GPT partition that has no GUID still answers an address, that of an empty GuidBytes; only a
  // holder that is not GPT answers 0.
  ctx.scratchGuid = gpt->GetPartitionGuid().value_or(GuidBytes{});
  return Address(ctx.scratchGuid.data());
}

// 356, 397: an empty text made for the caller.
std::uint64_t GetEmptyText(const GetCall&) { return Address(DaNewWideText(std::u16string())); }

std::uint64_t GetNumber(const GetCall& call) {
  // The sort settings choose which numbering is used, whereas GetCurrent is fixed to selector 0.
  return call.partition->GetNumberInScheme(DaSortSettingsRecord().numberSelector);
}

std::uint64_t GetOsUnlocked(const GetCall& call) {
  vol_handler* volume = call.partition->VolHandler();
  // All three conditions are needed: a volume, an open library handle and a lock state that does
  // not count as locked. Without a volume the answer is 0.
  return Flag(volume && volume->GetLibraryHandle() != 0 && !vol_handler::IsLocked(volume->LockState()));
}

std::uint64_t GetUnusableFs(const GetCall& call) {
  std::shared_ptr<virt_fs> data = DataOf(call.partition);
  return data ? data->unusableFs : 0;
}

std::uint64_t GetVolDevname(const GetCall& call) {
  return VolumeName(call.partition, [](vol_handler& v, const char16_t*& name) { return v.GetName(name); });
}

std::uint64_t GetVolSysname(const GetCall& call) {
  return VolumeName(call.partition, [](vol_handler& v, const char16_t*& name) { return v.GetAltName(name); });
}

std::uint64_t GetVolFlags(const GetCall& call) {
  vol_handler* volume = call.partition->VolHandler();
  std::uint32_t flags = 0;
  // A failed read answers 0, which a caller cannot tell from a volume with no flags set.
  if (!volume || volume->VolGetFlags(flags).HasError()) return 0;
  return flags;
}

// Where a partition's volume lies: the locations the holder keeps (a
// volume of several extents), else its own extent on its disk.
std::vector<HolderLocation> VolumeLocationsOf(holder* h) {
  // The span only views the holder's own list, so the entries are copied into the returned vector.
  const std::span<const HolderLocation> kept = h->GetLocations();
  if (!kept.empty()) return {kept.begin(), kept.end()};
  if (!h->Disk() || h->SectorCount() == 0) return {};
  // One extent that covers the whole partition: 4096 sectors from sector 2048 on disk 1 give {1,
  // 0, 2048, 4096}.
  return {HolderLocation{h->Disk()->GetDiskNumber(), 0, h->FirstSector(), h->SectorCount()}};
}

// Built by the same function as the list of GetVolLocations, so the count matches that list as
// long as the partition does not change between the two reads.
std::uint64_t GetVolLocationCnt(const GetCall& call) { return VolumeLocationsOf(call.partition).size(); }

std::uint64_t GetVolLocations(const GetCall& call) {
  static std::vector<HolderLocation> locations;  // valid until the next call
  // The list is static because the caller gets the address of its elements. All contexts share it,
  // and the assignment may move or overwrite the entries handed out before.
  locations = VolumeLocationsOf(call.partition);
  return Address(locations.data());
}

std::uint64_t GetVolMountPoint(const GetCall& call) {
  vol_handler* volume = call.partition->VolHandler();
  std::vector<std::u16string> paths;
  // Only the first mount path is answered. Unlike GetPath, a missing volume or a failed read gives
  // a new empty text and not 0.
  if (volume && volume->VolGetPaths(paths).IsOk() && !paths.empty()) return Address(DaNewWideText(paths.front()));
  return Address(DaNewWideText(std::u16string()));
}

std::uint64_t GetVolWriteCounter(const GetCall& call) {
  vol_handler* volume = call.partition->VolHandler();
  std::uint64_t counter = 0;
  if (!volume || volume->VolGetWriteCounter(counter).HasError()) return 0;
  return counter;
}

// ---- File-system figures ----

// The extent and sector size of a figure read come from the partition itself.
std::uint64_t GetBegin(const GetCall& call) { return call.partition->FirstSector(); }

std::uint64_t GetSize(const GetCall& call) { return call.partition->SectorCount(); }

std::uint64_t GetVolSectorSize(const GetCall& call) {
  return call.partition->Disk() ? call.partition->Disk()->GetSectorSize() : 0;
}

// Picks the figures that the reads below answer from; null when the partition has no data and the
// working values do not apply. The result points into the data or the context and owns nothing, so
// the holder has to keep its data while the figures are in use.
const resizer::PartitionParameters* FiguresOf(const DaContext& ctx, holder* h) {
  std::shared_ptr<virt_fs> data = DataOf(h);
  // A request for the original figures takes those of the file-system record and passes over any
  // edits. Without a record it falls through to the choices below.
  if (ctx.original && data) {
    if (DaFsRecord* record = data->Description()) return &record->params;
  }
  // The working values stand in only for the partition being prepared, and only once they have
  // been edited; other partitions keep their own figures.
  if (h == DaParameterHolder(ctx) && ctx.data && ctx.paramsEdited) return &ctx.working;
  return data ? &data->params : nullptr;
}

// 141 to 163, 370 to 374: 2 when the file system has the bit, else 1.
std::uint64_t GetFsFlag(const GetCall& call) {
  const std::uint32_t bit = DaFsFlagBit(call.number);
  // A number without a flag bit answers 1, the same as a bit that is clear.
  return bit != 0 && (call.figures->flags & bit) != 0 ? kBitSet : kBitClear;
}

std::uint64_t GetLabel(const GetCall& call) { return Address(call.figures->label); }

std::uint64_t GetBlock(const GetCall& call) { return call.figures->sectorsPerBlock; }

std::uint64_t GetFs(const GetCall& call) { return call.figures->kind; }

std::uint64_t GetBlocks(const GetCall& call) { return call.figures->blockCount; }

std::uint64_t GetBlocksBad(const GetCall& call) { return call.figures->badBlocks; }

// 238, 239.
std::uint64_t GetBlocksFree(const GetCall& call) { return call.figures->freeBlocks; }

std::uint64_t GetDirs(const GetCall& call) { return call.figures->directoryCount; }

std::uint64_t GetFiles(const GetCall& call) { return call.figures->fileCount; }

std::uint64_t GetFsSize(const GetCall& call) { return call.figures->fsSectors; }

// 322, 323.
std::uint64_t GetFree(const GetCall& call) {
  // One factor is widened first, so the product is formed in 64 bits: 8 sectors per block and
  // 600,000,000 free blocks give 4,800,000,000, more than 32 bits hold.
  return std::uint64_t{call.figures->sectorsPerBlock} * call.figures->freeBlocks;
}

std::uint64_t GetCanMount(const GetCall& call) {
  const std::uint32_t kind = call.figures->kind;
  // FAT12 volumes have this kind too (see GetFatType), so they also answer 1. FAT32 and NTFS
  // depend on a further query, and other kinds answer 0.
  if (kind == resizer::kFSFAT16) return 1;
  if (kind == resizer::kFSFAT32) return Flag(DaFat32Mountable());
  if (kind == resizer::kFSNTFS) return Flag(DaNtfsMountable());
  return 0;
}

std::uint64_t GetFatType(const GetCall& call) {
  const resizer::PartitionParameters& p = *call.figures;
  // FAT12 has no kind of its own here: it is FAT16 with the 12-bit flag set, so the flag is looked
  // at only for that kind.
  if (p.kind == resizer::kFSFAT16) return (p.fatFlags & kFatFlag12Bit) ? 12 : 16;
  return p.kind == resizer::kFSFAT32 ? 32 : 0;
}

std::uint64_t GetFsWarnings(const GetCall& call) { return call.figures->flags; }

std::uint64_t GetIsFreeKnown(const GetCall& call) {
  const resizer::PartitionParameters& p = *call.figures;
  // Kinds 0, 13 and those above 16 are left out. A kind in range still needs a block count other
  // than 0 before its free figure counts as known.
  const bool readable = (p.kind >= 1 && p.kind <= 12) || (p.kind >= 14 && p.kind <= 16);
  return Flag(readable && p.blockCount != 0);
}

std::uint64_t GetSernum(const GetCall& call) {
  DaContext& ctx = call.ctx;
  // This replaces the text GetPath may have left in the same buffer, so a path still needed must
  // be copied first.
  ctx.scratchText = SerialText(*call.figures);
  return Address(ctx.scratchText.c_str());
}

// ---- Attribute edits, delete and wipe ----

void SetActive(SetCall& call) {
  DaContext& ctx = call.ctx;
  DaSetActive(ctx);
}

void SetBootcampActive(SetCall& call) {
  DaContext& ctx = call.ctx;
  DaSetBootcampActive(ctx);
}

void SetHidden(SetCall& call) { DaSetHidden(call.ctx, call.value != 0); }

// Only the low byte of the value is used: 0x102 selects index 2.
void SetIndex(SetCall& call) { DaSetIndex(call.ctx, static_cast<std::uint32_t>(call.value & 0xFF)); }

void SetType(SetCall& call) { DaSetTypeByte(call.ctx, static_cast<std::uint8_t>(call.value)); }

void SetGptType(SetCall& call) { DaSetTypeGuid(call.ctx, call.guid); }

void SetLetter(SetCall& call) { DaSetLetter(call.ctx, static_cast<std::uint8_t>(call.value)); }

// 86, and 193 at once whatever the mode.
void SetLabel(SetCall& call) {
  DaContext& ctx = call.ctx;
  // Both numbers run the same edit. The immediate mode is forced for this one call and the earlier
  // mode put back afterwards, so later edits follow the mode the caller chose.
  const bool savedImmediate = ctx.immediate;
  if (call.number == kLabelNow) ctx.immediate = true;
  DaSetLabel(ctx, call.text);
  ctx.immediate = savedImmediate;
}

void SetForceCheck(SetCall& call) {
  DaContext& ctx = call.ctx;
  DaSetForceCheckFlag(ctx);
}

void SetRestored(SetCall& call) { DaSetRestored(call.ctx, static_cast<std::uint32_t>(call.value)); }

void SetDelete(SetCall& call) { call.result = DaDeleteCurPart(call.ctx, 0); }

void SetWipe(SetCall& call) { DaWipe(call.ctx, static_cast<std::uint32_t>(call.value)); }

void SetUserProperty(SetCall& call) { DaSetUserProperty(call.ctx, call.value); }

// ---- File replacement: the journal replays the path at the commit ----

void SetFileDelete(SetCall& call) { DaAddFileReplacement(call.ctx, call.text); }

void SetFileRename(SetCall& call) { DaSetFileReplacementSource(call.ctx, call.text); }

void SetFileStart(SetCall& call) {
  DaContext& ctx = call.ctx;
  DaApplyFileReplacements(ctx);
}

// ---- Merge and split ----

void SetMergeInit(SetCall& call) { call.result = DaMergeInit(call.ctx, call.value); }

void SetMergeParams(SetCall& call) { DaMergeSetParams(call.ctx, call.block); }

void SetMergeStart(SetCall& call) { call.result = DaMergeStart(call.ctx, call.block); }

void SetMergeSetPath(SetCall& call) { DaMergeSetPath(call.ctx, call.text); }

void SetSplitInit(SetCall& call) {
  // A block handed back is the caller's own, not the journal's copy.
  call.result = DaSplitInit(call.ctx, call.block);
  // The result is compared as an address: if the split returned the very block it was given, the
  // caller's own value replaces it. Any other result passes unchanged, and the null test keeps a
  // result of 0 from matching a missing block.
  if (call.block && call.result == reinterpret_cast<std::uintptr_t>(call.block)) call.result = call.value;
}

void SetSplitParams(SetCall& call) { DaSplitSetParams(call.ctx, call.block); }

void SetSplitStart(SetCall& call) { call.result = DaSplitStart(call.ctx, call.block); }

void SetSplitAddPath(SetCall& call) { DaSplitAddPath(call.ctx, call.text); }

void SetSplitDelPath(SetCall& call) { DaSplitDelPath(call.ctx, call.text); }

void SetSplitPercent(SetCall& call) { DaSplitSetPercent(call.ctx, call.value); }

// ---- Partition stores, checks and locks ----

void SetFlag(SetCall& call) {
  holder* h = call.partition;
  // The value of the call is not looked at: the mark is set on the partition and, if it has one,
  // on its disk. GetFlag reads the partition's mark back.
  h->SetUserMark(true);
  if (h->Disk()) h->Disk()->SetUserMark(true);
}

// 35, 36, 39: the partition's file system is read again.
void SetCheck(SetCall& call) {
  DaRefreshAllPartitions(false, call.partition->GetId());
  // The refresh returns no error itself, so its outcome is fetched right after it and thrown for
  // the caller to receive.
  Common::Error error = DaGetPartitionFsError();
  if (error.HasError()) throw error;
}

void SetFlushCache(SetCall& call) {
  std::shared_ptr<virt_fs> data = DataOf(call.partition);
  if (!data || !data->Description()) DaFail(Msg::Id::DaNoCurrentPartition);
}

void SetUserData(SetCall& call) {
  std::shared_ptr<virt_fs> data = DataOf(call.partition);
  // For free space or a partition without data the value is dropped without an error.
  if (call.partition->OccupiesSpace() && data) data->userValue = call.value;
}

void SetBackupPart(SetCall& call) {
  // The mode is stored under the partition's id, the same key GetBackupPart reads it by.
  DaSetPartitionBackupMode(call.partition->GetId(), static_cast<std::uint32_t>(call.value));
}

// A letter imposed on an archive partition under every letter scheme (other
// holders keep none).
void SetMountLetter(SetCall& call) { call.partition->SetArchiveFlag(static_cast<std::uint8_t>(call.value)); }

void SetLock(SetCall& call) {
  holder* h = call.partition;
  if (call.value == 0) {
    // The kind must be the one used for locking below. The result is left as it was.
    h->UnlockVolume(kVolumeLockKind);
    return;
  }
  // A lock that cannot be taken is reported as 0 in the result and does not throw here, so callers
  // have to check it.
  call.result = h->LockVolume(kVolumeLockKind, false) ? 1 : 0;
}

}  // namespace DaProperty
