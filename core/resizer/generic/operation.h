// The resizer's operation interface. Every request of the rest of the engine
// is an operation record (source, destination, target description) and a flag
// word selecting the steps; Operation::Execute turns the flags into calls on
// file-system processors made from the table of 24 kinds. The entry functions
// below fill the record for each kind of request; those that return a
// Common::Error run with the resizer's allocation-failure handler installed.
#pragma once

#include <cstdint>
#include <memory>

#include "core/common/error.h"
#include "core/resizer/generic/fs_processor.h"
#include "core/resizer/generic/partition_parameters.h"

namespace resizer {

// Operation flag bits.
inline constexpr std::uint32_t kOpReadMode = 0x0003;  // mode passed to ReadControlStructures
inline constexpr std::uint32_t kOpReadModeBit = 0x0001;
inline constexpr std::uint32_t kOpLoadSource = 0x0004;
inline constexpr std::uint32_t kOpReadFull = 0x0008;
inline constexpr std::uint32_t kOpSnapshotBitmap = 0x0010;
inline constexpr std::uint32_t kOpSourceFromInformation = 0x0020;
inline constexpr std::uint32_t kOpSetLabel = 0x0040;
inline constexpr std::uint32_t kOpCreateDestination = 0x0080;
inline constexpr std::uint32_t kOpFormatDestination = 0x0100;
inline constexpr std::uint32_t kOpCopyOrResize = 0x0200;
inline constexpr std::uint32_t kOpFixSourceAfterRestore = 0x0400;
inline constexpr std::uint32_t kOpBitmaps = 0x0800;
inline constexpr std::uint32_t kOpIncrementalHash = 0x1000;
inline constexpr std::uint32_t kOpFileFilter = 0x2000;
inline constexpr std::uint32_t kOpReplayDiskView = 0x4000;
inline constexpr std::uint32_t kOpWriteInformation = 0x8000;

// The flag words of the entry functions.
inline constexpr std::uint32_t kOpQueryPartitionInfo = kOpWriteInformation | kOpLoadSource;  // 0x8004
inline constexpr std::uint32_t kOpReadControlStructuresMode1 = kOpQueryPartitionInfo | kOpReadModeBit;  // 0x8005
inline constexpr std::uint32_t kOpReadControlStructures = kOpQueryPartitionInfo | kOpReadFull;  // 0x800C
inline constexpr std::uint32_t kOpPrepareOnDrive = kOpReadControlStructures | kOpSnapshotBitmap;  // 0x801C
inline constexpr std::uint32_t kOpDetectWithFileFilter =
    kOpWriteInformation | kOpFileFilter | kOpReadFull | kOpLoadSource | 0x0002;  // 0xA00E
inline constexpr std::uint32_t kOpFixDetectedFileSystem =
    kOpFileFilter | kOpFixSourceAfterRestore | kOpLoadSource;  // 0x2404
inline constexpr std::uint32_t kOpFormatPartition = kOpFormatDestination | kOpCreateDestination;  // 0x0180
inline constexpr std::uint32_t kOpCalculateParameters = kOpCreateDestination;  // 0x0080
inline constexpr std::uint32_t kOpCalculateCopyParameters = kOpCreateDestination | kOpSourceFromInformation;  // 0x00A0
inline constexpr std::uint32_t kOpResizePartition =
    kOpCopyOrResize | kOpCreateDestination | kOpReadFull | kOpLoadSource;  // 0x028C
inline constexpr std::uint32_t kOpFilteredCopy =
    kOpFileFilter | kOpCopyOrResize | kOpCreateDestination | kOpReadFull | kOpLoadSource | 0x0002;  // 0x228E
inline constexpr std::uint32_t kOpSetVolumeLabel = kOpSetLabel | kOpLoadSource;  // 0x0044
inline constexpr std::uint32_t kOpOpenJournalReplayDisk = kOpReplayDiskView | kOpLoadSource;  // 0x4004
inline constexpr std::uint32_t kOpSnapshotBitmapRead =
    kOpWriteInformation | kOpBitmaps | kOpSnapshotBitmap | kOpLoadSource | kOpReadModeBit;  // 0x8815
inline constexpr std::uint32_t kOpUpdateSnapshot =
    kOpWriteInformation | kOpIncrementalHash | kOpBitmaps | kOpLoadSource;  // 0x9804

// The progress range of every record that RunOperation builds.
inline constexpr std::uint32_t kFullProgressRange = 1000;

// A full read of a file system kept for a resize of the same volume that
// follows: the processor as ReadControlStructures left it (its checks made,
// what it keeps for a copy kept), with the place it read. Empty when the
// kind keeps nothing for a resize or the read failed. Whoever hands it to a
// resize vouches that not one sector of the volume changed since the read.
class KeptRead {
 public:
  KeptRead();
  ~KeptRead();
  KeptRead(const KeptRead&) = delete;
  KeptRead& operator=(const KeptRead&) = delete;
  bool Empty() const { return !processor_; }
  void Clear();

 private:
  friend class Operation;
  std::unique_ptr<FSProcessor> processor_;
  Fdisk::DeviceIdentity identity_;
  const Fdisk::SimpleDisk* disk_ = nullptr;
  std::uint32_t sectorSize_ = 0;
  std::uint64_t startSector_ = 0;
  std::uint64_t partitionSectors_ = 0;
};

struct OperationRecord {
  std::uint32_t flags = 0;
  const TargetParameters* target = nullptr;
  PartitionParameters* source = nullptr;
  PartitionParameters* destination = nullptr;
  bool* dataChanged = nullptr;
  NumberArray* metadataRegions = nullptr;
  Bitmap* bitmap = nullptr;
  std::uintptr_t hashArgs[3] = {};
  std::uintptr_t fsBitmapArgs[2] = {};
  BackupFileFilter* visitor = nullptr;
  const FileFilterArg* fileFilter = nullptr;
  std::uint32_t excludePagefiles = 0;
  // The bitmaps keep what a restore's fix-up would rebuild (see
  // FSProcessor::SetKeepRebuildableBlocks); 0 only for a caller that runs
  // the fix-up on what it writes.
  std::uint32_t keepRebuildableBlocks = 1;
  std::uint32_t startId = 0;
  std::uint32_t hashOption = 0;
  std::unique_ptr<Fdisk::SimpleDisk>* replayDiskOut = nullptr;
  std::uint32_t firstStep = 0;
  std::uint32_t endStep = 0;
  // A full read (kOpReadFull without a copy) fills it when the kind can
  // serve a later resize; a resize of the same place takes its processor
  // instead of reading the volume again. Left empty either way.
  KeptRead* keptRead = nullptr;
};

class Operation : public OperationRecord {
 public:
  // Runs the steps that `flags` selects. Processor errors pass unchanged.
  void Execute();

 private:
  // The kept read's processor when it read exactly the source's place.
  std::unique_ptr<FSProcessor> TakeKeptRead();
  // Moves the processor of a full read into the kept read when it can serve.
  void Keep(std::unique_ptr<FSProcessor>& processor);
};

// ---- factory table ----
using ProcessorCreator = std::unique_ptr<FSProcessor> (*)();
// Stores the creator of a kind (kinds of 24 or more are ignored).
void SetProcessorCreator(std::uint32_t kind, ProcessorCreator creator);
ProcessorCreator GetProcessorCreator(std::uint32_t kind);
// Stores the creator of processors of class P in the slot of `kind`.
template <typename P>
void RegisterProcessorClass(std::uint32_t kind) {
  SetProcessorCreator(kind, []() -> std::unique_ptr<FSProcessor> { return std::make_unique<P>(); });
}
// A new processor of `kind`; an empty slot or a kind of 24 or more raises
// InvalidFileSystem.
std::unique_ptr<FSProcessor> DoCreateFSProcessor(std::uint32_t kind);

// ---- the interpreter's steps ----
std::unique_ptr<FSProcessor> InitSourceFSProcessor(const PartitionParameters& source, std::uint32_t kind);
std::unique_ptr<FSProcessor> DetectSourceFSProcessor(const PartitionParameters& source);

// ---- entry functions ----
[[nodiscard]] Common::Error RunOperation(std::uint32_t flags, const TargetParameters* target,
                                         PartitionParameters* source, PartitionParameters* destination,
                                         bool* dataChanged, KeptRead* kept = nullptr);
[[nodiscard]] Common::Error RunInformationOperation(std::uint32_t flags, PartitionParameters& record,
                                                    KeptRead* kept = nullptr);

[[nodiscard]] Common::Error QueryPartitionInfo(PartitionParameters& record);
[[nodiscard]] Common::Error ReadControlStructuresMode1(PartitionParameters& record);
[[nodiscard]] Common::Error ReadControlStructures(PartitionParameters& record);
// The same, keeping the read in `kept` (see KeptRead) when the kind can
// serve a later resize with it.
[[nodiscard]] Common::Error ReadControlStructures(PartitionParameters& record, KeptRead& kept);
[[nodiscard]] Common::Error PrepareControlStructuresOnDrive(PartitionParameters& record, Fdisk::SimpleDisk* drive);
// Throws.
void DetectWithFileFilter(PartitionParameters& record, const FileFilterArg& filter);
// Throws.
void FixDetectedFileSystem(PartitionParameters& record, const TargetParameters& target, const FileFilterArg& filter);
[[nodiscard]] Common::Error FormatPartition(PartitionParameters& destination, const TargetParameters& target);
[[nodiscard]] Common::Error CalculateParameters(PartitionParameters& destination, const TargetParameters& target);
[[nodiscard]] Common::Error CalculateCopyParameters(PartitionParameters& destination, PartitionParameters& source,
                                                    const TargetParameters& target);
// Moves, copies or resizes `source` into `destination`. `*dataChanged` is
// cleared first and set when the operation fails after it wrote sectors.
[[nodiscard]] Common::Error ResizePartition(PartitionParameters& destination, PartitionParameters& source,
                                            const TargetParameters& target, bool* dataChanged);
// The same, from the kept read of the source when it read the source's
// place (the caller vouches the volume is unchanged since); `kept` is left
// empty.
[[nodiscard]] Common::Error ResizePartition(PartitionParameters& destination, PartitionParameters& source,
                                            const TargetParameters& target, bool* dataChanged, KeptRead& kept);
// Throws.
void FilteredCopy(PartitionParameters& destination, PartitionParameters& source, const TargetParameters& target,
                  const FileFilterArg& filter, std::uint32_t firstStep, std::uint32_t endStep);
// Sets the label (and force-check) of the record's file system. When the
// processor can only do it by a full rewrite, the request runs again as a
// full copy of the file system onto itself with the record's own kind; a
// label that is still not the wanted one then is UnableToSetVolumeLabel.
[[nodiscard]] Common::Error SetVolumeLabel(PartitionParameters& record, const TargetParameters& target,
                                           bool* dataChanged);
[[nodiscard]] Common::Error OpenJournalReplayDisk(PartitionParameters& record,
                                                  std::unique_ptr<Fdisk::SimpleDisk>& disk);

// Puts a whole disk into a record for its life: start 0, all its sectors;
// the record's disk, start and size come back at the end (also on errors).
class SetDrive {
 public:
  SetDrive(PartitionParameters& record, Fdisk::SimpleDisk* disk);
  ~SetDrive();
  SetDrive(const SetDrive&) = delete;
  SetDrive& operator=(const SetDrive&) = delete;

 private:
  PartitionParameters& record_;
  Fdisk::SimpleDisk* disk_;
  std::uint64_t startSector_;
  std::uint64_t partitionSectors_;
};

}  // namespace resizer
