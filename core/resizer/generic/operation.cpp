/*
 * Runs the operations on partitions: flags choose the steps, and records describe the target, the
 * source and the destination. Operation::Execute gets a source processor from a kept read, from
 * detection or from a record, then works through the steps in a fixed order, with the creation of
 * the destination after the source has been queried. The creator table must be filled first,
 * because an empty slot counts as a kind that does not match. Functions that return Common::Error
 * run inside Guarded, which turns thrown errors into results; the void entry functions let them
 * through.
 */
#include "core/resizer/generic/operation.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "core/fdisk/ver2/snapshot_volume.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/memory.h"
#include "messages/core_resizer.h"

namespace resizer {

// ---- factory table ----

namespace {
// Slots start null, and detection skips a kind whose slot is null. Atomic elements let a lookup
// run beside a registration.
std::array<std::atomic<ProcessorCreator>, kFSKindCount> gCreators{};

// Bits 1 to 23: bit 0 (no file system) and bits 24 to 31 never take part.
constexpr std::uint32_t kDetectableKinds = 0x00FFFFFE;
}  // namespace

void SetProcessorCreator(std::uint32_t kind, ProcessorCreator creator) {
  // A kind outside the table is ignored here, and GetProcessorCreator answers null for it.
  if (kind < kFSKindCount) gCreators[kind].store(creator);
}

ProcessorCreator GetProcessorCreator(std::uint32_t kind) {
  return kind < kFSKindCount ? gCreators[kind].load() : nullptr;
}

std::unique_ptr<FSProcessor> DoCreateFSProcessor(std::uint32_t kind) {
  const ProcessorCreator creator = GetProcessorCreator(kind);
  // The same error as for a volume of another kind, so detection passes over a missing creator
  // instead of failing.
  if (!creator) throw InvalidFileSystem(CORVANE_HERE);
  return creator();
}

// ---- detection ----

std::unique_ptr<FSProcessor> InitSourceFSProcessor(const PartitionParameters& source, std::uint32_t kind) {
  if (source.partitionSectors == 0) throw InvalidPartitionSize(CORVANE_HERE);
  std::unique_ptr<FSProcessor> processor = DoCreateFSProcessor(kind);
  processor->SetPlacement(source.disk, source.sectorSize, source.startSector, source.partitionSectors,
                          source.cancelFlag, source.trackedSector);
  // The error is caught by reference and rethrown with a bare throw, so the same object, now
  // carrying the kind, reaches DetectOrLoadSourceFS. Other errors pass through unchanged.
  try {
    processor->ReadSuperblock();
  } catch (ErrorInSuperblock& error) {
    error.detectedKind = processor->GetType();
    throw;
  }
  return processor;
}

std::unique_ptr<FSProcessor> DetectSourceFSProcessor(const PartitionParameters& source) {
  // The hinted kind is tried first, then the candidates in ascending order, and "no file system"
  // last.
  std::uint32_t mask = source.candidateKinds & kDetectableKinds;
  const std::uint32_t kind = source.kind;
  // Without candidates the record's kind is the only choice, and its own error goes to the caller.
  if (mask == 0) return InitSourceFSProcessor(source, kind);
  // The hinted kind gets its own attempt below, so it leaves the mask: 0x4400 with kind 10 becomes
  // 0x4000. The test keeps the shift below 32, where it is defined.
  if (kind < 32) mask &= ~(1u << kind);
  for (std::uint32_t i = 1; i < kFSKindCount; ++i)
    if (!GetProcessorCreator(i)) mask &= ~(1u << i);
  if (mask == 0) return InitSourceFSProcessor(source, kind);
  // "No file system" is held back as the fallback after the loop, so that it cannot end detection
  // before the candidates were tried.
  if (kind != kFSNone) {
    try {
      return InitSourceFSProcessor(source, kind);
    } catch (const InvalidFileSystem&) {
      // Not this kind: the candidates are tried next.
    }
  }
  for (std::uint32_t i = 1; i < kFSKindCount; ++i) {
    if (!(mask & (1u << i))) continue;
    try {
      return InitSourceFSProcessor(source, i);
    } catch (const InvalidFileSystem&) {
      // Not this kind; any other error (a damaged header included) ends detection.
    }
  }
  // The fallback applies only when the record named no file system. A record that named one which
  // did not match ends in InvalidFileSystem.
  if (kind == kFSNone) return InitSourceFSProcessor(source, kFSNone);
  throw InvalidFileSystem(CORVANE_HERE);
}

namespace {

// The first sector of a FAT or exFAT data area from a record's words.
std::uint64_t DataAreaStart(const PartitionParametersData& record) {
  // The products are widened to 64 bits first. On FAT16, 1 reserved sector, 2 tables of 250
  // sectors and 32 root directory sectors put the data area at sector 533; FAT32 adds no root
  // area.
  switch (record.kind) {
    case kFSFAT16:
      return std::uint64_t{record.reservedSectors} + std::uint64_t{record.fatCount} * record.fatSectors +
             record.rootDirSectors;
    case kFSFAT32:
      return std::uint64_t{record.reservedSectors} + std::uint64_t{record.fatCount} * record.fatSectors;
    case kFSExFAT:
      return record.reservedSectors;
    default:
      return 0;
  }
}

[[noreturn]] void NoSourceDrive(const Common::ErrorLocation& where) {
  ThrowInternalError(where, Msg::ResizerIntSourceDrive);
}

std::unique_ptr<FSProcessor> DetectOrLoadSourceFS(const Operation& op) {
  const std::uint32_t flags = op.flags;
  PartitionParameters* source = op.source;
  PartitionParameters* destination = op.destination;
  std::unique_ptr<FSProcessor> q;
  const std::uint32_t targetKind = op.target ? op.target->kind : kFSNone;

  if (!(flags & kOpLoadSource)) {
    // Neither flag means that the operation has no source; Execute decides whether its other flags
    // allow that.
    if (!(flags & kOpSourceFromInformation)) return nullptr;
    if (!source) NoSourceDrive(CORVANE_HERE);
    if (targetKind == kFSNone) {
      q = DoCreateFSProcessor(kFSNone);
    } else {
      // A source whose reading failed cannot be copied into a file system.
      if (source->error.HasError()) throw ResizeImpossible(CORVANE_HERE);
      q = DoCreateFSProcessor(source->kind);
    }
    // Works from the record alone. No placement was made, so this processor can describe and
    // calculate, but Transfer would refuse to read with it.
    q->LoadInformation(*source);
    return q;
  }

  try {
    if ((flags & (kOpCreateDestination | kOpFixSourceAfterRestore)) && targetKind == kFSNone) {
      // A raw copy: the raw-copy processor carries the source's information.
      q = InitSourceFSProcessor(*source, kFSNone);
      // Must follow the placement, which sets the file-system size to the whole partition; the
      // record's own size and block counts replace it here.
      q->LoadInformation(*source);
    } else {
      q = DetectSourceFSProcessor(*source);
    }
  } catch (const ErrorInSuperblock& error) {
    // The kind is passed on even though the operation fails, so that a caller can still name the
    // file system whose header is damaged.
    if ((flags & kOpWriteInformation) && destination) destination->kind = error.detectedKind;
    throw;
  }

  // The filter goes in before the control structures are read below, so that the read can already
  // take it into account.
  if ((flags & kOpFileFilter) && op.fileFilter && op.fileFilter->Present()) q->SetFileFilterBitmap(op.fileFilter);

  // Worked out before the destination is written, because both roles may be one record and
  // GetInformation clears what it fills. A record is trusted only if it is complete and names the
  // kind just found.
  const bool valid = source->informationValid != 0 && q->GetType() == source->kind;
  if ((flags & kOpWriteInformation) && destination) {
    if (valid) {
      if (destination != source) *destination = *source;
    } else {
      q->GetInformation(*destination);
    }
  }
  if (flags & kOpBitmaps) q->SetExcludePagefiles(op.excludePagefiles != 0);
  q->SetKeepRebuildableBlocks(op.keepRebuildableBlocks != 0);

  // Comes after the step that fills the destination, because the data area and block geometry are
  // taken from that record.
  if ((flags & kOpReadFull) && (flags & kOpSnapshotBitmap) && destination) {
    // Tell the snapshot drive where the data area lies and its block geometry.
    if (auto* snapshot = dynamic_cast<Fdisk::SnapshotVolume*>(source->disk)) {
      Common::Error error =
          snapshot->SetBitmap(DataAreaStart(*destination), destination->sectorsPerBlock, destination->blockCount, nullptr);
      if (error.HasError()) throw SnapshotFailed(CORVANE_HERE, error);
    }
  }

  if ((flags & kOpReadModeBit) || (flags & kOpReadFull)) {
    // Only a copy or resize uses what the read keeps beyond the information,
    // also a resize that will take this read.
    q->SetReadsOnly((flags & kOpCopyOrResize) == 0 && !(op.keptRead && q->ServesLaterResize()));
    // When the record is valid, it was not cleared above even if it is also the destination, so it
    // can still be handed over here.
    q->ReadControlStructures(flags & kOpReadMode, valid ? source : nullptr);
    if ((flags & kOpWriteInformation) && destination) {
      // Written a second time, because the metadata read can supply counts that the header alone
      // did not give.
      q->GetInformation(*destination);
      // Only a full read marks the record as complete; a lighter mode leaves the mark as it was.
      if (flags & kOpReadFull) destination->informationValid = 1;
    }
  }
  return q;
}

// Runs `step` on a processor and records in *dataChanged that the operation
// failed after the processor had written sectors.
// A resize may write through its source too (a log replayed home before a
// move over itself): `also` is that source.
template <typename Step>
void RunMarkingChanges(FSProcessor& processor, bool* dataChanged, Step step, const FSProcessor* also = nullptr) {
  try {
    step();
  } catch (...) {
    // Sectors are counted after a successful transfer and before the cancellation check, so a
    // cancelled write shows up here. The flag is only ever set, so the entry function must clear
    // it beforehand.
    if (dataChanged && (processor.SectorsWritten() != 0 || (also && also->SectorsWritten() != 0)))
      *dataChanged = true;
    throw;  // the error goes on unchanged
  }
}

std::u16string DecimalText(std::uint32_t value) {
  const std::string digits = std::to_string(value);
  // Decimal digits have the same values in UTF-16, so copying them unit by unit is a full
  // conversion.
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

KeptRead::KeptRead() = default;
KeptRead::~KeptRead() = default;

void KeptRead::Clear() { processor_.reset(); }

namespace {
// A full read of the whole source in mode 0 without a file filter: what a
// kept read holds and what a resize would make again.
bool PlainFullRead(const OperationRecord& op) {
  // Asks that the source and its disk are present as its last condition. TakeKeptRead and Keep
  // rely on that when they use source->disk.
  return (op.flags & kOpLoadSource) && (op.flags & kOpReadFull) && (op.flags & kOpReadMode) == 0 &&
         !((op.flags & kOpFileFilter) && op.fileFilter && op.fileFilter->Present()) &&
         (op.flags & (kOpSnapshotBitmap | kOpFixSourceAfterRestore)) == 0 && op.source && op.source->disk;
}
}  // namespace

std::unique_ptr<FSProcessor> Operation::TakeKeptRead() {
  if (!keptRead || keptRead->Empty()) return nullptr;
  // Moved out before any test, so a kept read is used at most once: one that does not match is
  // destroyed on return.
  std::unique_ptr<FSProcessor> q = std::move(keptRead->processor_);
  const bool resize = (flags & kOpCopyOrResize) && (flags & kOpWriteInformation) == 0 && PlainFullRead(*this);
  // The resize test must stay first, because it proves that the source and its disk exist before
  // the comparisons use them. Disk object, identity, sector size and range must all match, or the
  // metadata in memory could belong to another place.
  if (!resize || q->GetType() != source->kind || source->disk != keptRead->disk_ ||
      source->disk->GetDeviceIdentity() != keptRead->identity_ || source->disk->GetSectorSize() != keptRead->sectorSize_ ||
      source->startSector != keptRead->startSector_ || source->partitionSectors != keptRead->partitionSectors_) {
    // Another place or another request: the read serves nothing.
    return nullptr;
  }
  // The disk is the same object here, so what changes is the cancel flag and tracked sector of the
  // new request; the geometry already read stays.
  q->RebindPlacement(source->disk, source->cancelFlag, source->trackedSector);
  q->SetKeepRebuildableBlocks(keepRebuildableBlocks != 0);
  return q;
}

void Operation::Keep(std::unique_ptr<FSProcessor>& processor) {
  if (!keptRead) return;
  // An older read is dropped even when nothing takes its place, so the holder never answers for an
  // earlier request.
  keptRead->Clear();
  // A resize is never kept, since it may have changed the volume that the processor describes.
  if (!processor || !processor->ServesLaterResize() || (flags & kOpCopyOrResize) || !PlainFullRead(*this)) return;
  keptRead->identity_ = source->disk->GetDeviceIdentity();
  keptRead->disk_ = source->disk;
  keptRead->sectorSize_ = source->disk->GetSectorSize();
  keptRead->startSector_ = source->startSector;
  keptRead->partitionSectors_ = source->partitionSectors;
  // Ownership moves only here. On the earlier returns the processor stays with Execute and ends
  // with it.
  keptRead->processor_ = std::move(processor);
}

void Operation::Execute() {
  // Tested before anything else, because detection dereferences the source without looking again.
  if ((flags & (kOpLoadSource | kOpFixSourceAfterRestore)) && (!source || !source->disk))
    NoSourceDrive(CORVANE_HERE);

  // A fitting kept read replaces both detection and the metadata read; otherwise the source is
  // opened afresh.
  std::unique_ptr<FSProcessor> q = TakeKeptRead();
  if (!q) q = DetectOrLoadSourceFS(*this);
  const std::uint32_t needsSource =
      kOpReplayDiskView | kOpIncrementalHash | kOpBitmaps | kOpSetLabel | kOpFixSourceAfterRestore;
  // The steps named in needsSource and the directory visit use q without a further null check, so
  // a missing source has to stop here.
  if (!q && ((flags & needsSource) || visitor)) NoSourceDrive(CORVANE_HERE);

  if ((flags & kOpReplayDiskView) && replayDiskOut) *replayDiskOut = q->GetJournalReplayDisk();
  // Set before the tree is walked and the hash is taken, so both see the caller's option.
  if (flags & kOpIncrementalHash) q->SetHashOption(hashOption);
  if (visitor) q->TraverseDirectoryTree(visitor, DecimalText(startId), (flags & kOpIncrementalHash) != 0);
  if (flags & kOpIncrementalHash) {
    q->GetIncrementalHash(hashArgs);
    q->GetFSBitmaps(fsBitmapArgs);
    q->GetFilterBitmap(fileFilter);
    if (destination) q->GetInformation(*destination);
  }
  if ((flags & kOpBitmaps) && bitmap) {
    if (flags & kOpSnapshotBitmap)
      q->GetBitmapSnapshot(*bitmap);
    else
      q->GetBitmap(*bitmap);
    if (metadataRegions) q->GetMetadataRegions(*metadataRegions);
  }
  if (flags & kOpSetLabel) {
    const TargetParameters none{};
    RunMarkingChanges(*q, dataChanged, [&] { q->SetVolumeLabel(target ? *target : none); });
    // A scratch record takes the full description, and only the label is copied over, so the
    // destination's other fields keep their values.
    PartitionParameters scratch;
    q->GetInformation(scratch);
    if (destination) std::memcpy(destination->label, scratch.label, sizeof scratch.label);
  }

  if (flags & kOpCreateDestination) {
    const TargetParameters none{};
    const TargetParameters& wanted = target ? *target : none;
    if (!destination) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntDestinationDrive);
    std::unique_ptr<FSProcessor> s = DoCreateFSProcessor(wanted.kind);
    // Only an operation that writes needs a real disk. The calculating branch places the processor
    // without one, so Transfer would refuse any I/O, and the record must then bring its own sector
    // size.
    if (flags & (kOpFormatDestination | kOpCopyOrResize)) {
      if (!destination->disk) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntDestinationDrive);
      // A copy obeys the source's cancel flag, because the source's flag belongs to the request as
      // a whole; a format has only the destination's.
      std::uint8_t* cancel = (flags & kOpCopyOrResize) && source ? source->cancelFlag : destination->cancelFlag;
      s->SetPlacement(destination->disk, destination->sectorSize, destination->startSector,
                      destination->partitionSectors, cancel, 0);
      s->SetProgressTarget(wanted.progressReceiver, wanted.progressCounter, firstStep, endStep);
      s->SetWriteBarrier(wanted.writeBarrier);
    } else {
      s->SetPlacement(nullptr, destination->sectorSize, 0, destination->partitionSectors, nullptr, 0);
    }
    // Must follow the placement, whose sizes it works from, and precede Format and Resize. The
    // source is null for a plain format.
    s->CalculateParameters(wanted, q.get());
    if (flags & kOpFormatDestination) RunMarkingChanges(*s, dataChanged, [&] { s->Format(); });
    if (flags & kOpCopyOrResize) {
      if (!q) NoSourceDrive(CORVANE_HERE);
      // A move over itself cannot stop half-way: part of the data would be
      // at its old place and part at its new one.
      if (dataChanged && s->OverlapsWith(*q)) {
        // Both processors are switched over, because reads look at the source's flag and writes at
        // the target's.
        s->DisableCancel();
        q->DisableCancel();
      }
      RunMarkingChanges(*s, dataChanged, [&] { s->Resize(*q); }, q.get());
    }
    // Saved before GetInformation, because the source and destination may be one record, which is
    // cleared there.
    const std::uint8_t sourceValid = source ? source->informationValid : 0;
    s->GetInformation(*destination);
    // A result worked out from a record alone is only as complete as that record; otherwise the
    // new description is marked complete.
    destination->informationValid = (flags & kOpSourceFromInformation) ? sourceValid : 1;
  }

  if (flags & kOpFixSourceAfterRestore) {
    const TargetParameters none{};
    q->FixAfterRestore(target ? *target : none);
  }
  // Reached only when no step threw, so a failed operation never leaves a read behind.
  Keep(q);
}

// ---- entry functions ----

namespace {
// A record with the roles filled and the full progress range.
Operation MakeOperation(std::uint32_t flags, const TargetParameters* target, PartitionParameters* source,
                        PartitionParameters* destination, const FileFilterArg* filter = nullptr) {
  Operation op;
  op.flags = flags;
  op.target = target;
  op.source = source;
  op.destination = destination;
  op.fileFilter = filter;
  // The first step keeps its default; FilteredCopy narrows both ends when the copy is one part of
  // a longer task.
  op.endStep = kFullProgressRange;
  return op;
}

template <typename Body>
Common::Error Guarded(Body body) {
  NewHandler handler;
  try {
    body();
  } catch (const Common::Error& error) {
    // The error is returned as a plain Common::Error, so callers tell errors apart by their code
    // and not by their class. Exceptions other than the two kinds caught here pass through.
    return error;
  } catch (const std::bad_alloc&) {
    return NotEnoughMemory(CORVANE_HERE);
  }
  return {};
}
}  // namespace

Common::Error RunOperation(std::uint32_t flags, const TargetParameters* target, PartitionParameters* source,
                           PartitionParameters* destination, bool* dataChanged, KeptRead* kept) {
  return Guarded([&] {
    Operation op = MakeOperation(flags, target, source, destination);
    op.dataChanged = dataChanged;
    op.keptRead = kept;
    op.Execute();
  });
}

Common::Error RunInformationOperation(std::uint32_t flags, PartitionParameters& record, KeptRead* kept) {
  // Results gather in a second record, so the caller's one stays whole as the source while the
  // operation runs and is replaced only at the end.
  PartitionParameters r;
  r.disk = record.disk;
  r.startSector = record.startSector;
  r.partitionSectors = record.partitionSectors;
  r.cancelFlag = record.cancelFlag;
  // Taken from the disk and not from the record, which may hold an older value; without a disk it
  // stays 0.
  r.sectorSize = record.disk ? record.disk->GetSectorSize() : 0;
  // These values describe the whole partition in blocks of one sector, for the case that the
  // operation fails before a processor fills the record.
  r.fsSectors = record.partitionSectors;
  r.declaredSectors = record.partitionSectors;
  r.sectorsPerBlock = 1;
  Common::Error result = RunOperation(flags, nullptr, &record, &r, nullptr, kept);
  // A cancelled read leaves the caller's record as it was.
  if (result.GetCode() == Msg::Id::ResizerCanceled) return result;
  if (result.HasError()) {
    // With no candidates left, a later detection tries only the kind noted in the record. The
    // stored error makes DetectOrLoadSourceFS refuse a copy of this source into a file system.
    r.candidateKinds = 0;
    r.informationValid = 0;
    r.error = result;
  }
  record = r;
  return result;
}

Common::Error QueryPartitionInfo(PartitionParameters& record) {
  return RunInformationOperation(kOpQueryPartitionInfo, record);
}

Common::Error ReadControlStructuresMode1(PartitionParameters& record) {
  return RunInformationOperation(kOpReadControlStructuresMode1, record);
}

Common::Error ReadControlStructures(PartitionParameters& record) {
  return RunInformationOperation(kOpReadControlStructures, record);
}

Common::Error ReadControlStructures(PartitionParameters& record, KeptRead& kept) {
  // Cleared up front, because a failed read never reaches Keep and would leave the earlier one in
  // place.
  kept.Clear();
  return RunInformationOperation(kOpReadControlStructures, record, &kept);
}

Common::Error PrepareControlStructuresOnDrive(PartitionParameters& record, Fdisk::SimpleDisk* drive) {
  return Guarded([&] {
    // The record is overwritten with the drive's placement during the query. The scope then puts
    // the partition's own disk and range back and leaves the information found.
    SetDrive scope(record, drive);
    Common::Error error = RunInformationOperation(kOpPrepareOnDrive, record);
    // Thrown again so that Guarded returns it once the scope has restored the record.
    if (error.HasError()) throw error;
  });
}

void DetectWithFileFilter(PartitionParameters& record, const FileFilterArg& filter) {
  MakeOperation(kOpDetectWithFileFilter, nullptr, &record, &record, &filter).Execute();
}

void FixDetectedFileSystem(PartitionParameters& record, const TargetParameters& target, const FileFilterArg& filter) {
  // Without a destination no information is written back; the record only tells where the volume
  // lies.
  MakeOperation(kOpFixDetectedFileSystem, &target, &record, nullptr, &filter).Execute();
}

Common::Error FormatPartition(PartitionParameters& destination, const TargetParameters& target) {
  return RunOperation(kOpFormatPartition, &target, nullptr, &destination, nullptr);
}

Common::Error CalculateParameters(PartitionParameters& destination, const TargetParameters& target) {
  return RunOperation(kOpCalculateParameters, &target, nullptr, &destination, nullptr);
}

Common::Error CalculateCopyParameters(PartitionParameters& destination, PartitionParameters& source,
                                      const TargetParameters& target) {
  return RunOperation(kOpCalculateCopyParameters, &target, &source, &destination, nullptr);
}

Common::Error ResizePartition(PartitionParameters& destination, PartitionParameters& source,
                              const TargetParameters& target, bool* dataChanged) {
  // Cleared here because RunMarkingChanges only ever sets it.
  if (dataChanged) *dataChanged = false;
  return RunOperation(kOpResizePartition, &target, &source, &destination, dataChanged);
}

Common::Error ResizePartition(PartitionParameters& destination, PartitionParameters& source,
                              const TargetParameters& target, bool* dataChanged, KeptRead& kept) {
  if (dataChanged) *dataChanged = false;
  Common::Error result = RunOperation(kOpResizePartition, &target, &source, &destination, dataChanged, &kept);
  // Whatever the outcome, the resize may have changed the volume, so no read made before it may
  // survive. This also covers a failure before TakeKeptRead emptied the holder.
  kept.Clear();
  return result;
}

void FilteredCopy(PartitionParameters& destination, PartitionParameters& source, const TargetParameters& target,
                  const FileFilterArg& filter, std::uint32_t firstStep, std::uint32_t endStep) {
  Operation op = MakeOperation(kOpFilteredCopy, &target, &source, &destination, &filter);
  op.firstStep = firstStep;
  op.endStep = endStep;
  op.Execute();
}

namespace {
bool SameLabel(const char16_t* a, const char16_t* b) {
  for (std::uint32_t i = 0; i < kLabelUnits; ++i) {
    // The comparison ends at the first shared zero, so units after the terminator do not matter.
    // Labels that fill the whole array without a terminator are equal when the loop runs out.
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
  return true;
}
}  // namespace

Common::Error SetVolumeLabel(PartitionParameters& record, const TargetParameters& target, bool* dataChanged) {
  if (dataChanged) *dataChanged = false;
  bool fullCopy = false;
  Common::Error result = Guarded([&] {
    // The inner catch sees ResizeRequired before Guarded could turn it into a result, so it starts
    // the full copy below instead of reaching the caller.
    try {
      Operation op = MakeOperation(kOpSetVolumeLabel, &target, &record, &record);
      op.dataChanged = dataChanged;
      op.Execute();
    } catch (const ResizeRequired&) {
      // The label needs more room than the file system has in place.
      fullCopy = true;
    }
  });
  if (!fullCopy) return result;
  // The second attempt reports its own changes, so a mark from the first one is removed.
  if (dataChanged) *dataChanged = false;
  // A full copy of the file system onto itself with its own kind: the
  // processor of that kind writes the label while it rebuilds the metadata.
  TargetParameters rewrite = target;
  rewrite.kind = record.kind;
  // Source and destination are the same record and so overlap. If dataChanged is given, Execute
  // turns cancelling off for the rewrite.
  result = RunOperation(kOpResizePartition, &rewrite, &record, &record, dataChanged);
  if (result.HasError()) return result;
  // The copy can succeed without taking the label over, so the label now in the record is compared
  // with the one asked for.
  if (target.setLabel && !SameLabel(record.label, target.label)) return UnableToSetVolumeLabel(CORVANE_HERE);
  return {};
}

Common::Error OpenJournalReplayDisk(PartitionParameters& record, std::unique_ptr<Fdisk::SimpleDisk>& disk) {
  return Guarded([&] {
    Operation op = MakeOperation(kOpOpenJournalReplayDisk, nullptr, &record, nullptr);
    // The caller's pointer receives ownership; it may be null after a success when the kind has no
    // replay view.
    op.replayDiskOut = &disk;
    op.Execute();
  });
}

// ---- SetDrive ----

SetDrive::SetDrive(PartitionParameters& record, Fdisk::SimpleDisk* disk)
    : record_(record), disk_(record.disk), startSector_(record.startSector),
      partitionSectors_(record.partitionSectors) {
  // Checked before the record is touched: if a constructor throws, the destructor does not run and
  // nothing would restore the record.
  if (!disk) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntDrive);
  record.disk = disk;
  record.startSector = 0;
  // The whole disk becomes the partition, with one more sector than GetSize returns: 999 gives
  // 1000.
  record.partitionSectors = disk->GetSize() + 1;
}

SetDrive::~SetDrive() {
  // Only the placement goes back. Other fields changed within the scope stay, which is how
  // PrepareControlStructuresOnDrive delivers its result.
  record_.disk = disk_;
  record_.startSector = startSector_;
  record_.partitionSectors = partitionSectors_;
}

}  // namespace resizer
