// The read side of the façade: DaGetProperty and the getters of its groups.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/da_api/backup.h"
#include "core/da_api/context.h"
#include "core/da_api/context_disk.h"
#include "core/da_api/da_api.h"
#include "core/da_api/archive_computer.h"
#include "core/da_api/emulated_computer.h"
#include "core/da_api/engine.h"
#include "core/da_api/errors.h"
#include "core/da_api/fs_records.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/merge_split.h"
#include "core/da_api/holder_query.h"
#include "core/da_api/journal.h"
#include "core/da_api/kind_map.h"
#include "core/da_api/params.h"
#include "core/da_api/planned_ops.h"
#include "core/da_api/property_ids.h"
#include "core/da_api/strid.h"
#include "core/fdisk/align.h"
#include "core/fdisk/comput_l.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/disk_w.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/gpt.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/nt_signature.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volume.h"

namespace {

using namespace DaProp;

// The answer of a number that has no object to read.
struct Failed {
  Common::MessageId id;
};

constexpr std::uint64_t kNoArchiveIndex = 0xFFFFFFFF;
constexpr std::uint32_t kNoLocationScheme = 187;
// Alignment rule that cuts a disk size to the whole-disk unit.
constexpr int kRuleDiskSizeUnit = 11;
// Tri-state answers of the file-system flag bits.
constexpr std::uint64_t kBitSet = 2;
constexpr std::uint64_t kBitClear = 1;

std::uint64_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
std::uint64_t Flag(bool on) { return on ? 1 : 0; }
std::uint64_t SignExtend(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

bool InList(std::uint32_t n, std::initializer_list<std::uint32_t> list) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

bool IsComputerNumber(std::uint32_t n) {
  return InList(n, {kComputerArchive,
                    kComputerEmulated,
                    kComputerLocal,
                    kArchivePitCur,
                    kArchivePitUuid,
                    kArchivePitDesc,
                    kArchivePitTime,
                    kArchivePitType,
                    kComputerRemote,
                    kStridComputer,
                    kComputerOs,
                    kArchiveComputerReader,
                    kArchivePitRaw,
                    kCanSetLetter,
                    kComputerIsUefi,
                    kComputerFirmwareType,
                    kDisks,
                    kEmulatedComputerReader,
                    kFreeLetters,
                    kNeedRebootAfter,
                    kNeedRebootObligatoryAfter,
                    kPrimaryGroupGuid,
                    kPrimaryGroupName});
}

bool IsDiskNumber(std::uint32_t n) {
  if (n >= kDiskArchivePit && n <= kDiskUnsup) return true;
  return InList(n, {kDiskCheck,
                    kDiskBootcamp,
                    kDiskBiosNum,
                    kDiskData,
                    kDiskNum,
                    kDiskDrvgateNum,
                    kDiskStorageSpaceName,
                    kLbaFlag,
                    kStridDisk,
                    kBackupDisk,
                    kDiskBiosNumEmu,
                    kDiskBiosNumEmuActive,
                    kDiskHasBiosNumEmu,
                    kDiskLock,
                    kDiskMigrated,
                    kDiskRestored,
                    kLockMbrBootCode,
                    kLockPartStruc,
                    kEasyVolDisk,
                    kLinuxIde,
                    kMaxCyl,
                    kMaxCylPts,
                    kMaxHead,
                    kMaxSect,
                    kSectorSize});
}

bool IsContextNumber(std::uint32_t n) {
  if (n >= kSortAdvanced && n <= kSortSkipUnallocated) return true;
  return InList(n, {kDefaultGroup,
                    kComputer,
                    kCurDisk,
                    kCurPool,
                    kIncludeDynamic,
                    kGptNoMsr,
                    kHolder,
                    kMergeParams,
                    kPoolDescription,
                    kPoolName,
                    kRestoreMode,
                    kSnapCopyFlags,
                    kSplitParams,
                    kUserProperty,
                    kClone,
                    kAutoCloseArchive,
                    kBackupCommit,
                    kBackupOpMode,
                    kBackupParams,
                    kCancelFlag,
                    kConsistency,
                    kDeactPart,
                    kNoRelock,
                    kOpMode,
                    kOpNext,
                    kOpPart,
                    kOriginal,
                    kRefreshAllow,
                    kRefreshPrevent,
                    kStrid,
                    kTmp,
                    kTraceDisk,
                    kTraceSector,
                    kFsLen,
                    kHistoryLen,
                    kIsContext,
                    kNeedRebootBefore,
                    kOpCode,
                    kOpDuration,
                    kOpLen,
                    kSortSize,
                    kStackLen,
                    kOverrideCommand,
                    kUseBareMetal});
}

bool IsParameterNumber(std::uint32_t n) {
  if (n >= kDesiredAlignCustom && n <= kDesiredSize) return true;
  return InList(n, {kAlignCustom, kAlignMode, kAlignModeForDisplaying, kFormat, kBigend, kBlock128, kFull, kNofit,
                    kPrimary, kRetain});
}

bool IsLimitsNumber(std::uint32_t n) {
  return InList(n, {kContextOp, kFullBegin, kFullSize, kIsContextFilled, kIsPrimaryLocked, kMaximum, kMinimum,
                    kUnallocatedBegin, kUnallocatedSize});
}

// ---- Computer group ----

std::uint64_t GetComputerProperty(std::uint32_t n, da_computer* c) {
  DaContext& ctx = DaCtx();
  switch (n) {
    case kComputerArchive:
      return Flag(AsArchiveComputer(c) != nullptr);
    case kComputerEmulated:
      return Flag(AsEmulatedComputer(c) != nullptr);
    case kComputerLocal:
      return Flag(IsLocalComputer(c));
    case kArchivePitCur:
      if (!AsArchiveComputer(c)) {
        ctx.lastError = DaMakeError(CORVANE_HERE, DaError::kNoCurrentMachine);
        return kNoArchiveIndex;
      }
      return SignExtend(ctx.archiveIndex);
    case kArchivePitUuid:
    case kArchivePitDesc:
    case kArchivePitTime:
    case kArchivePitType: {
      archive_computer* archive = AsArchiveComputer(c);
      if (!archive || !archive->Reader() || ctx.archiveIndex == -1) throw Failed{DaError::kNoCurrentMachine};
      DaArchiveReader& reader = *archive->Reader();
      const auto pit = static_cast<std::uint32_t>(ctx.archiveIndex);
      if (n == kArchivePitUuid) return Address(reader.GetPitGuid(pit));
      if (n == kArchivePitDesc) return Address(DaNewWideText(reader.GetPitDescription(pit)));
      if (n == kArchivePitTime) return reader.GetPitTime(pit);
      return reader.GetPitType(pit);
    }
    case kEmulatedComputerReader: {
      emulated_computer* emulated = AsEmulatedComputer(c);
      if (!emulated) throw Failed{DaError::kNoCurrentMachine};
      return Address(emulated->Reader());
    }
    case kComputerRemote:
      return 0;
    case kStridComputer:
      return Address(FormatComputerStrId(c, ctx.archiveIndex));
    case kComputerOs:
      return ctx.computerOs;
    case kArchiveComputerReader: {
      archive_computer* archive = AsArchiveComputer(c);
      return archive ? Address(archive->Reader()) : 0;
    }
    case kArchivePitRaw:
      return Flag(!DaArchiveRawDisks(AsArchiveComputer(c), ctx.archiveIndex, ctx.includeDynamic).empty());
    case kCanSetLetter:
      return Flag((c->Options() & kOptCanSetLetter) != 0);
    case kComputerIsUefi:
    case kComputerFirmwareType: {
      auto* local = dynamic_cast<local_computer*>(c);
      emulated_computer* emulated = AsEmulatedComputer(c);
      const std::uint32_t type = local ? local->BootFirmwareWord() : emulated ? emulated->FirmwareType() : 0;
      return n == kComputerIsUefi ? Flag(type == 1 || type == 2) : type;
    }
    case kDisks: {
      std::uint64_t count = 0;
      for (stddisk* d = c->FirstDisk(); d; d = d->NextDisk()) count += d->IsDynamic() ? 0 : 1;
      return count;
    }
    case kFreeLetters: {
      std::uint32_t mask = 0;
      if (Common::Error error = c->SbGetFreeLetters(mask); error.HasError()) throw error;
      return mask;
    }
    case kNeedRebootAfter:
    case kNeedRebootObligatoryAfter:
    case kPrimaryGroupGuid:
    case kPrimaryGroupName:
      return 0;
    default:
      throw Failed{DaError::kInvalidProperty};
  }
}

// ---- Disk group ----

std::uint32_t VolumeLockStateOf(vol_handler* volume) { return volume ? volume->LockState() : 2; }

bool AllVolumesLocked(stddisk* d) {
  for (holder* h = d->CurrentHolders().first; h; h = h->Next()) {
    if (h->VolHandler() && !h->IsVolumeLocked()) return false;
  }
  return true;
}

std::uint64_t GetDiskProperty(std::uint32_t n, stddisk* d) {
  DaContext& ctx = DaCtx();
  DaDiskState& state = DaDiskStateOf(d->GetDiskNumber());
  auto* disk = dynamic_cast<disk_w*>(d);
  auto* plain = dynamic_cast<plain_disk*>(d);
  const DiskGeometry* g = d->GetGeometry();
  switch (n) {
    case kDiskCheck:
      return 1;
    case kDiskBootcamp:
      return DaBootcampSetting(d->GetDiskNumber());
    case kDiskBiosNum:
      return state.biosEmuActive ? state.biosEmu : d->BiosNumber();
    case kDiskData:
      return state.data;
    case kDiskNum: {
      const std::uint32_t handle = d->GetHandle();
      return handle != 0 ? handle : d->GetListPosition();
    }
    case kDiskDrvgateNum:
      return d->GetId();
    case kDiskStorageSpaceName: {
      std::u16string name;
      if (disk) {
        if (Common::Error error = disk->GetStorageSpaceName(name); error.HasError()) {
          Common::Error wrapped = DaMakeError(CORVANE_HERE, DaError::kInternalError);
          wrapped.AddError(error);
          throw wrapped;
        }
      }
      return Address(DaNewWideText(name));
    }
    case kLbaFlag:
      return plain ? plain->LbaFlag() : 0;
    case kStridDisk:
      return Address(FormatDiskStrId(d, false, true));
    case kBackupDisk:
      return state.backupMode;
    case kDiskBiosNumEmu:
      return state.biosEmu;
    case kDiskBiosNumEmuActive:
      return Flag(state.biosEmuActive);
    case kDiskHasBiosNumEmu:
      return Flag(state.biosEmuValid);
    case kDiskLock:
      return Flag(AllVolumesLocked(d));
    case kDiskMigrated:
      return 0;
    case kDiskRestored:
      return state.restored;
    case kLockMbrBootCode: {
      holder* table = d->GetTableHolder(kRecordCurrent);
      return table ? VolumeLockStateOf(table->GetTableVolHandler()) : 0;
    }
    case kLockPartStruc: {
      holder* table = d->GetTableHolder(kRecordCurrent);
      return table ? table->GetVolumeLockState() : 0;
    }
    case kDiskArchivePit: {
      const archive_disk* archive = AsArchiveDisk(d);
      return archive ? archive->GetArchivePitIndex() : 0;
    }
    case kDiskBiosEdd:
    case kDiskBiosExt:
    case kDiskBiosHdd:
    case kDiskCompositeDiskGuid:
    case kDiskControllerDesc:
      return 0;
    case kDiskCounterRead:
      return d->SectorsRead();
    case kDiskCounterWrite:
      return 0;
    case kDiskDevname: {
      const char16_t* name = nullptr;
      if (d->GetName(name).HasError()) return 0;
      return Address(name);
    }
    case kDiskFlag:
      return Flag(d->UserMark());
    case kDiskGptGuid:
      if (!DiskGptGuid(d, ctx.scratchGuid)) return 0;
      return Address(ctx.scratchGuid.data());
    case kDiskGroupName:
    case kDiskGroupUniqueId:
      return Address(DaNewNarrowText(std::string()));
    case kDiskHasBiosNum:
      return Flag(state.biosEmuActive ? state.biosEmuValid : d->IsBiosDisk());
    case kDiskHasMsr:
      return Flag(d->HasMsReservedPartition());
    case kDiskHwSerial:
      return 0;
    case kDiskIfaceType:
      return d->BusType();
    case kDiskIfaceHost:
      return d->Address1();
    case kDiskIfaceBus:
      return d->Address2();
    case kDiskIfaceTarget:
      return d->Address3();
    case kDiskIsBiosExt:
      return 1;
    case kDiskIsCopied:
      return Flag(plain != nullptr);
    case kDiskIsLegacyAtaEncrypted:
      return Flag(d->IsSecurityLocked());
    case kDiskIsMbrExt:
      return 0;
    case kDiskIsPresent:
      return Flag(d->IsPresent());
    case kDiskIsReadWrite:
      return Flag(d->IsOnlineInActiveComputer());
    case kDiskIsRemovable:
      return Flag(disk && disk->IsFlaggedDrive());
    case kDiskIsStorageSpace:
      return Flag(disk && disk->IsStorageSpace());
    case kDiskIsTcgEncryptionCapable:
      return Flag(d->HasTrustedComputing());
    case kDiskLocationCnt:
    case kDiskLocations:
      return 0;
    case kDiskLogicalSectorOffset:
      return d->PhysicalAlignmentOffset();
    case kDiskModel:
      return d->ModelName().empty() ? 0 : Address(d->ModelName().c_str());
    case kDiskMsdosSize1:
      return g ? g->cylinders * (std::uint64_t{g->highestHead} + 1) * g->sectorsPerTrack : 0;
    case kDiskNtSerial:
    case kDiskNtSignature: {
      // Asked for explicitly: a signature that another disk of the computer
      // also carries is replaced by a new one (sector 0 is rewritten).
      std::uint32_t signature = 0;
      if (!RegenerateNtSignature(d, signature)) throw Failed{DaError::kDiskReadOnly};
      return signature;
    }
    case kDiskNtSize1: {
      std::uint64_t size = d->SectorCount();
      ApplyAlignmentRule(kRuleDiskSizeUnit, size, *d, AlignmentSetting{});
      return size;
    }
    case kDiskObject:
      return Address(d);
    case kDiskPhysicalSectorSize:
      return d->PhysicalSectorBytes();
    case kDiskPsType:
      return d->GetTableKind(kRecordCurrent);
    case kDiskSize1:
      return d->GetSize();
    case kDiskSysname: {
      const char16_t* name = nullptr;
      if (d->GetAltName(name).HasError()) return 0;
      return Address(name);
    }
    case kDiskUnderlayerLdmPartStruc:
      return d->GetSecondarySchemeCode();
    case kDiskUnsup:
      return d->GetSchemeCode();
    case kEasyVolDisk:
      return Flag(d->IsDynamic());
    case kLinuxIde:
      return 0;
    case kMaxCyl:
      return g ? g->cylinders : 0;
    case kMaxCylPts: {
      if (!g) return 0;
      const std::uint64_t cap = g->highestHead > 63 ? 1023 : 4095;
      return std::min<std::uint64_t>(g->cylinders, cap);
    }
    case kMaxHead:
      return g ? g->highestHead : 0;
    case kMaxSect:
      return g ? g->sectorsPerTrack : 0;
    case kSectorSize:
      return d->GetSectorSize();
    default:
      (void)ctx;
      throw Failed{DaError::kInvalidProperty};
  }
}

// ---- Context group ----

std::uint64_t GetContextProperty(std::uint32_t n) {
  DaContext& ctx = DaCtx();
  const DaSortSettings& sort = DaSortSettingsRecord();
  const auto& ops = DaPlannedOperations();
  const bool opCurrent = ctx.opCursor >= 0 && static_cast<std::size_t>(ctx.opCursor) < ops.size();
  switch (n) {
    case kDefaultGroup:
      return ctx.hasDefaultGroup ? Address(ctx.defaultGroup.data()) : 0;
    case kComputer:
      return ctx.computerId;
    case kCurDisk:
      return ctx.diskNumber;
    case kCurPool:
      return ctx.pool;
    case kIncludeDynamic:
      return Flag(ctx.includeDynamic);
    case kGptNoMsr:
      return Flag(ctx.gptNoMsr);
    case kHolder:
      return Address(DaCurrentHolder());
    case kMergeParams:
      return DaMergeGetParams();
    case kSplitParams:
      return DaSplitGetParams();
    case kPoolDescription:
    case kPoolName:
      throw Failed{DaError::kNoStoragePool};
    case kRestoreMode:
      return ctx.restoreMode;
    case kSnapCopyFlags:
      return ctx.snapCopyFlags;
    case kUserProperty:
      if (ctx.opMode) {
        // In op mode: the length the operation gives its partition.
        if (!opCurrent) return 0;
        const auto& op = ops[static_cast<std::size_t>(ctx.opCursor)];
        return op.after ? op.after->count : 0;
      }
      return ctx.userProperty;
    case kClone:
      return 0;
    case kAutoCloseArchive:
      return Flag(DaBackupAutoClose());
    case kBackupCommit:
      return Flag(DaBackupAnythingMarked());
    case kBackupOpMode:
      return Flag(DaBackupOpMode());
    case kBackupParams:
      return DaBackupParameters();
    case kCancelFlag:
      return ctx.cancel;
    case kConsistency:
      return Flag(ctx.consistency);
    case kDeactPart:
      return ctx.deactPart;
    case kNoRelock:
      return Flag(ctx.noRelock);
    case kOpMode:
      return Flag(ctx.opMode);
    case kOpNext:
      return Flag(opCurrent);
    case kOpPart:
      return Flag(ctx.opPart);
    case kOriginal:
      return Flag(ctx.original);
    case kRefreshAllow:
      return Flag(GetNotifySuspendCount() >= 0);
    case kRefreshPrevent:
      return SignExtend(GetNotifySuspendCount());
    case kSortAdvanced:
      return sort.showAdvanced;
    case kSortComputer:
      return sort.computer;
    case kSortDescending:
      return sort.descending;
    case kSortDisk:
      return sort.disk;
    case kSortLetters:
      return sort.letterKind;
    case kSortMethod:
      return sort.kind;
    case kSortNumber:
      return sort.byNumber;
    case kSortNumbers:
      return sort.numberSelector;
    case kSortSkipUnallocated:
      return sort.skipUnallocated;
    case kStrid: {
      if (holder* h = DaCurrentHolder()) return Address(FormatPartitionStrId(h));
      if (stddisk* d = DaCurrentDisk()) return Address(FormatDiskStrId(d, false, true));
      return Address(FormatComputerStrId(DaCurrentComputer(), ctx.archiveIndex));
    }
    case kTmp:
      return Flag(ctx.tmp);
    case kTraceDisk:
      return ctx.traceDisk;
    case kTraceSector:
      return ctx.traceSector;
    case kFsLen:
      return DaFsRecordCount();
    case kHistoryLen:
      return DaJournal().Count();
    case kIsContext: {
      holder* h = DaCurrentHolder();
      return Flag(h && h == DaParameterHolder());
    }
    case kNeedRebootBefore:
      return 0;
    case kOpCode:
      return opCurrent ? ops[static_cast<std::size_t>(ctx.opCursor)].code : 0;
    case kOpDuration:
      return opCurrent ? ops[static_cast<std::size_t>(ctx.opCursor)].duration : 0;
    case kOpLen:
      return ops.size();
    case kSortSize:
      return DaHolderQueryCount();
    case kStackLen:
      return ctx.stack.size();
    case kOverrideCommand:
      return 0;
    case kUseBareMetal:
      return Flag(ctx.useBareMetal);
    default:
      throw Failed{DaError::kInvalidProperty};
  }
}

// ---- Partition group ----

bool IsFsFlagNumber(std::uint32_t n) {
  return (n >= kOptFat12 && n <= kOptApfsVolumeRoleHardware) || (n >= kOptExt2LargeFile && n <= kOptExt4Bit64);
}

std::u16string SerialText(const resizer::PartitionParameters& p) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::u16string out;
  auto hexByte = [&](std::uint8_t b) {
    out.push_back(static_cast<char16_t>(kDigits[b >> 4]));
    out.push_back(static_cast<char16_t>(kDigits[b & 0xF]));
  };
  switch (FsSerialSize(p.kind)) {
    case 4:  // the 32-bit serial as two groups of four digits, high word first
      hexByte(p.volumeId[3]);
      hexByte(p.volumeId[2]);
      out.push_back(u'-');
      hexByte(p.volumeId[1]);
      hexByte(p.volumeId[0]);
      break;
    case 8:  // the 64-bit serial, most significant digit first
      for (int i = 7; i >= 0; --i) hexByte(p.volumeId[i]);
      break;
    case 16:
      for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back(u'-');
        hexByte(p.volumeId[i]);
      }
      break;
    default:
      break;
  }
  return out;
}

// A file-system figure of a parameter record.
std::uint64_t GetFsFigure(std::uint32_t n, resizer::PartitionParameters& p) {
  DaContext& ctx = DaCtx();
  if (IsFsFlagNumber(n)) {
    const std::uint32_t bit = DaFsFlagBit(n);
    return bit != 0 && (p.flags & bit) != 0 ? kBitSet : kBitClear;
  }
  switch (n) {
    case kCheck:
      return 0;
    case kLabel:
      return Address(p.label);
    case kDisk:
      return DaCurrentDisk() ? DaCurrentDisk()->GetDiskNumber() : 0;
    case kBegin:
      return p.startSector;
    case kBlock:
      return p.sectorsPerBlock;
    case kBoot:
    case kFats:
    case kInodeBytes:
    case kFat:
    case kInode:
    case kRootUsed:
      return 0;
    case kFs:
      return p.kind;
    case kRootEntries:
      return 0;
    case kSize:
      return p.partitionSectors;
    case kBlocks:
      return p.blockCount;
    case kBlocksBad:
      return p.badBlocks;
    case kBlocksFree:
    case kBlocksFreeDyn:
      return p.freeBlocks;
    case kDevsBlk:
    case kDevsChar:
    case kFifos:
    case kInodes:
    case kInodesFree:
    case kJournal:
    case kLinksHard:
    case kLinksSym:
    case kSafeShrinkSize:
    case kSockets:
    case kUseful:
    case kHighUseful:
      return 0;
    case kDirs:
      return p.directoryCount;
    case kFiles:
      return p.fileCount;
    case kFsSize:
      return p.fsSectors;
    case kFree:
    case kFreeDyn:
      return std::uint64_t{p.sectorsPerBlock} * p.freeBlocks;
    case kCanMount:
      if (p.kind == resizer::kFSFAT16) return 1;
      if (p.kind == resizer::kFSFAT32) return Flag(DaFat32Mountable());
      if (p.kind == resizer::kFSNTFS) return Flag(DaNtfsMountable());
      return 0;
    case kFatType:
      if (p.kind == resizer::kFSFAT16) return (p.fatFlags & kFatFlag12Bit) ? 12 : 16;
      return p.kind == resizer::kFSFAT32 ? 32 : 0;
    case kFsWarnings:
      return p.flags;
    case kIsFreeKnown: {
      const bool readable = (p.kind >= 1 && p.kind <= 12) || (p.kind >= 14 && p.kind <= 16);
      return Flag(readable && p.blockCount != 0);
    }
    case kSernum:
      ctx.scratchText = SerialText(p);
      return Address(ctx.scratchText.c_str());
    case kVolSectorSize:
      return p.sectorSize;
    default:
      throw Failed{DaError::kInvalidProperty};
  }
}

bool IsFsFigure(std::uint32_t n) {
  if (IsFsFlagNumber(n)) return true;
  return InList(
      n, {kCheck,         kLabel,    kBegin,     kBlock,       kBoot,           kFats,    kInodeBytes, kFat,
          kInode,         kRootUsed, kFs,        kRootEntries, kSize,           kBlocks,  kBlocksBad,  kBlocksFree,
          kBlocksFreeDyn, kDevsBlk,  kDevsChar,  kDirs,        kFifos,          kFiles,   kFsSize,     kInodes,
          kInodesFree,    kJournal,  kLinksHard, kLinksSym,    kSafeShrinkSize, kSockets, kUseful,     kFree,
          kFreeDyn,       kCanMount, kFatType,   kFsWarnings,  kIsFreeKnown,    kSernum,  kHighUseful, kVolSectorSize});
}

// The record the figures of a partition come from.
resizer::PartitionParameters* FiguresOf(holder* h, virt_fs* data) {
  DaContext& ctx = DaCtx();
  if (ctx.original && data) {
    if (DaFsRecord* record = data->Description()) return &record->params;
  }
  if (h == DaParameterHolder() && ctx.data && ctx.paramsEdited) return &ctx.working;
  return data ? &data->params : nullptr;
}

// Whether the disk model's alignment check accepts the free space for a new
// partition of the creation kind (0 any, 1 logical, 2 primary) in one of the
// alignment modes 1 to 4.
bool Creatable(holder* h, int creationKind) {
  for (std::int32_t mode = kAlignChs; mode <= kAlignWholeDisk; ++mode) {
    if (CheckAlignment(h, creationKind, AlignmentSetting{0, mode})) return true;
  }
  return false;
}

// Where a partition's volume lies: the locations the holder keeps (a
// volume of several extents), else its own extent on its disk.
std::vector<HolderLocation> VolumeLocationsOf(holder* h) {
  const std::span<const HolderLocation> kept = h->GetLocations();
  if (!kept.empty()) return {kept.begin(), kept.end()};
  if (!h->Disk() || h->SectorCount() == 0) return {};
  return {HolderLocation{h->Disk()->GetDiskNumber(), 0, h->FirstSector(), h->SectorCount()}};
}

std::uint64_t GetPartitionProperty(std::uint32_t n, holder* h) {
  DaContext& ctx = DaCtx();
  std::shared_ptr<virt_fs> data = GetHolderUserData(h);
  const DaSortSettings& sort = DaSortSettingsRecord();
  vol_handler* volume = h->VolHandler();
  switch (n) {
    case kActive:
      return Flag(h->IsActive());
    case kBootcampActive:
      throw Failed{DaError::kInvalidProperty};
    case kCopy:
      return 0;
    case kFlag:
      return Flag(h->UserMark());
    case kCurrent: {
      const std::uint32_t slot = h->GetNumberInScheme(0);
      return slot >= 0xFFFF ? 0 : slot;
    }
    case kGptType:
      ctx.scratchGuid = h->GetGptTypeGuid();
      return Address(ctx.scratchGuid.data());
    case kHidden:
      return h->GetHiddenState();
    case kId:
      return h->GetId();
    case kLetter:
      return sort.letterKind == 8 ? h->GetLetter() : h->GetSchemeLetter(sort.letterKind);
    case kLetterFlags:
      return 0;
    case kPath: {
      std::u16string path;
      if (!volume || volume->VolGetPath(path).HasError()) return 0;
      ctx.scratchText = path;
      return Address(ctx.scratchText.c_str());
    }
    case kRestored:
      return data ? data->restored : 0;
    case kStridPartition:
      return Address(FormatPartitionStrId(h));
    case kType:
      return h->GetMbrType();
    case kUserData:
      return data ? data->userValue : 0;
    case kIndex:
      return h->EntryIndex();
    case kDisk:
      return h->Disk() ? h->Disk()->GetDiskNumber() : 0;
    case kUndelete:
      return 0;
    case kBackupPart:
      return DaPartitionBackupMode(h->GetId());
    case kDiscardRedo:
      return Flag(!(data && data->noFsMark));
    case kLock:
      return h->GetVolumeLockState();
    case kMountLetter:
      return h->GetArchiveFlag();
    case kUefiBootVariables:
      return 0;
    case kVolUnsupPs:
      return h->Disk() ? h->Disk()->GetSchemeCode() : kNoLocationScheme;
    case kApfsVolGroupUuid:
      return 0;
    case kArchiveIndex:
      return DaArchivePartitionItem(h);
    case kExtPartStart: {
      auto* mbr = dynamic_cast<MbrBaseHolder*>(h);
      const std::uint64_t base = mbr ? ExtendedBaseOf(mbr->ParentTable()) : 0;
      if (base == 0) throw Failed{DaError::kNoCurrentPartition};
      return base;
    }
    case kGptAttributes: {
      auto* gpt = dynamic_cast<GptPartitionHolder*>(h);
      return gpt ? gpt->GetGptAttributes() : 0;
    }
    case kIsCreatable:
      return Flag(Creatable(h, 0) || Creatable(h, 1) || Creatable(h, 2));
    case kIsCreatableLog: {
      std::uint32_t slot = 4;
      const bool slotFound = h->Disk() && FindHolderWithFreeSlot(h->Disk(), h->FirstSector(), slot) && slot < 4;
      return Flag(Creatable(h, slotFound ? 1 : 0));
    }
    case kIsCreatablePri:
      return Flag(Creatable(h, 2));
    case kIsFsArchive:
      return 0;
    case kIsMbr:
      return Flag(h->IsMbrScheme());
    case kIsPartition:
      return Flag(h->OccupiesSpace());
    case kIsTable:
      return Flag(h->IsTableHolder());
    case kIsUnallocated:
      return Flag(h->IsFreeSpace());
    case kIsVolume: {
      DaFsRecord* record = data ? data->Description() : nullptr;
      if (!record) return 0;
      if (record->params.error.HasError()) return 4;
      return record->params.kind == resizer::kFSNone ? 1 : 2;
    }
    case kLdmVolGuid:
      return 0;
    case kPartVolGuid: {
      auto* gpt = dynamic_cast<GptPartitionHolder*>(h);
      if (!gpt) return 0;
      ctx.scratchGuid = gpt->GetPartitionGuid().value_or(GuidBytes{});
      return Address(ctx.scratchGuid.data());
    }
    case kLinkedId:
      return h->GetId();
    case kLvmVolUuid:
    case kVolFriendlyName:
      return Address(DaNewWideText(std::u16string()));
    case kNumber:
      return h->GetNumberInScheme(sort.numberSelector);
    case kOsUnlocked:
      return Flag(volume && volume->GetLibraryHandle() != 0 && !vol_handler::IsLocked(volume->LockState()));
    case kPartOfComposite:
      return 0;
    case kStructErrs:
      return 0;
    case kUnusableFs:
      return data ? data->unusableFs : 0;
    case kVolDevname: {
      const char16_t* name = nullptr;
      if (!volume || volume->GetName(name).HasError()) return 0;
      return Address(name);
    }
    case kVolFlags: {
      std::uint32_t flags = 0;
      if (!volume || volume->VolGetFlags(flags).HasError()) return 0;
      return flags;
    }
    case kVolIsSnapshot:
      return 0;
    case kVolLocationCnt:
      return VolumeLocationsOf(h).size();
    case kVolLocations: {
      static std::vector<HolderLocation> locations;  // valid until the next call
      locations = VolumeLocationsOf(h);
      return Address(locations.data());
    }
    case kVolMountPoint: {
      std::vector<std::u16string> paths;
      if (volume && volume->VolGetPaths(paths).IsOk() && !paths.empty()) return Address(DaNewWideText(paths.front()));
      return Address(DaNewWideText(std::u16string()));
    }
    case kVolMountPoints:
    case kVolRaidLevel:
      return 0;
    case kVolSysname: {
      const char16_t* name = nullptr;
      if (!volume || volume->GetAltName(name).HasError()) return 0;
      return Address(name);
    }
    case kAlwaysZero:
      return 0;
    case kVolWriteCounter: {
      std::uint64_t counter = 0;
      if (!volume || volume->VolGetWriteCounter(counter).HasError()) return 0;
      return counter;
    }
    default:
      break;
  }
  if (IsFsFigure(n)) {
    if (n == kBegin) return h->FirstSector();
    if (n == kSize) return h->SectorCount();
    if (n == kVolSectorSize) return h->Disk() ? h->Disk()->GetSectorSize() : 0;
    resizer::PartitionParameters* p = FiguresOf(h, data.get());
    if (!p) return 0;
    return GetFsFigure(n, *p);
  }
  throw Failed{DaError::kInvalidProperty};
}

// ---- Parameter and limits groups (the parameter partition) ----

// The parameter group of a partition that is not being prepared.
std::uint64_t GetParameterProperty(std::uint32_t n, holder* h) {
  std::shared_ptr<virt_fs> data = GetHolderUserData(h);
  const int detected = DetectAlignment(h);
  switch (n) {
    case kAlignMode:
      if (!h->Disk()) return kDaAlignKindNone;
      return detected == kAlignMegabyte ? std::uint64_t{kAlignMegabyte} : std::uint64_t{kAlignChs};
    case kAlignModeForDisplaying:
      return detected == kDaAlignKindNone ? 0 : static_cast<std::uint64_t>(detected);
    case kPrimary:
      return Flag(h->IsPrimary());
    case kFormat:
      return Flag(!data || !data->Description());
    case kBigend:
      return data ? data->flagByte1 : 0;
    case kRetain:
      return data ? data->flagByte2 : 0;
    case kDesiredAlignCustom:
      return data ? data->alignValue : 0;
    case kDesiredAlignMode:
      return data ? data->alignKind : kDaAlignKindNone;
    default:
      return 0;
  }
}

bool IsPartitionNumber(std::uint32_t n) {
  if (IsFsFigure(n)) return true;
  return InList(n, {kActive,
                    kBootcampActive,
                    kCopy,
                    kFlag,
                    kCurrent,
                    kGptType,
                    kHidden,
                    kId,
                    kLetter,
                    kPath,
                    kRestored,
                    kStridPartition,
                    kType,
                    kUserData,
                    kIndex,
                    kDisk,
                    kUndelete,
                    kBackupPart,
                    kDiscardRedo,
                    kLock,
                    kMountLetter,
                    kUefiBootVariables,
                    kVolUnsupPs,
                    kApfsVolGroupUuid,
                    kArchiveIndex,
                    kExtPartStart,
                    kGptAttributes,
                    kIsCreatable,
                    kIsCreatableLog,
                    kIsCreatablePri,
                    kIsFsArchive,
                    kIsMbr,
                    kIsPartition,
                    kIsTable,
                    kIsUnallocated,
                    kIsVolume,
                    kLdmVolGuid,
                    kPartVolGuid,
                    kLetterFlags,
                    kLinkedId,
                    kLvmVolUuid,
                    kVolFriendlyName,
                    kNumber,
                    kOsUnlocked,
                    kPartOfComposite,
                    kStructErrs,
                    kUnusableFs,
                    kVolDevname,
                    kVolFlags,
                    kVolIsSnapshot,
                    kVolLocationCnt,
                    kVolLocations,
                    kVolMountPoint,
                    kVolMountPoints,
                    kVolRaidLevel,
                    kVolSysname,
                    kAlwaysZero,
                    kVolWriteCounter});
}

std::uint64_t Get(std::uint32_t n) {
  DaContext& ctx = DaCtx();
  if (IsComputerNumber(n)) {
    da_computer* c = DaCurrentComputer();
    if (!c) {
      if (n == kArchivePitCur) {
        ctx.lastError = DaMakeError(CORVANE_HERE, DaError::kNoCurrentMachine);
        return kNoArchiveIndex;
      }
      throw Failed{DaError::kNoCurrentMachine};
    }
    return GetComputerProperty(n, c);
  }
  if (IsDiskNumber(n)) {
    stddisk* d = DaCurrentDisk();
    if (!d) throw Failed{DaError::kNoCurrentDisk};
    return GetDiskProperty(n, d);
  }
  if (IsContextNumber(n)) return GetContextProperty(n);
  if (std::uint64_t value = 0; (IsLimitsNumber(n) || IsParameterNumber(n)) && DaGetParameterProperty(n, value)) {
    return value;
  }
  const bool parameter = IsParameterNumber(n);
  if (!parameter && !IsPartitionNumber(n)) throw Failed{DaError::kInvalidProperty};
  holder* h = DaCurrentHolder();
  if (!h) throw Failed{DaError::kNoCurrentPartition};
  if (parameter) return GetParameterProperty(n, h);
  return GetPartitionProperty(n, h);
}

}  // namespace

std::uint64_t DaGetProperty(std::uint32_t number) {
  DaContext& ctx = DaCtx();
  ctx.lastError = Common::Error();
  try {
    return Get(number);
  } catch (const Failed& failed) {
    ctx.lastError = DaMakeError(CORVANE_HERE, failed.id);
  } catch (const Common::Error& error) {
    ctx.lastError = error;
  }
  return 0;
}

Common::Error DaGetLastError() { return DaCtx().lastError; }

Common::Error DaGetComputerError() {
  da_computer* c = DaCurrentComputer();
  if (!c) return DaMakeError(CORVANE_HERE, DaError::kComputerNotFound);
  return c->ErrorRecord();
}
