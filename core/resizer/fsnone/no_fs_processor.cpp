#include "core/resizer/fsnone/no_fs_processor.h"

#include <algorithm>
#include <cstring>

#include "core/codec/fat/fat_codec.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"

namespace resizer {

namespace {
constexpr std::uint32_t kCopyBatchBytes = 0x1000000;  // 16 MiB per batch
constexpr std::uint32_t kMinBatchUnits = 64;
constexpr std::uint32_t kFormatHeadBytes = 0x100FFF;  // a little over 1 MiB zeroed at the start
constexpr std::uint32_t kFormatTailBytes = 0x1FFFF;   // 128 KiB zeroed at the end

bool CarriesBootSector(std::uint32_t kind) {
  return kind == kFSNTFS || kind == kFSHPFS || kind == kFSFAT16 || kind == kFSFAT32;
}

// Kinds whose on-disk structures are laid out in sectors of the device they
// were made on; such a file system cannot change its sector size by a copy.
bool TiedToSectorSize(std::uint32_t kind) {
  return kind == kFSXFS || kind == kFSNTFS || kind == kFSHPFS || kind == kFSFAT16 || kind == kFSFAT32 ||
         kind == kFSExFAT;
}

}  // namespace

void RegisterNoFSProcessor() { RegisterProcessorClass<NoFSProcessor>(kFSNone); }

NoFSProcessor::NoFSProcessor() {
  directoryCount_ = 0;
  std::memset(volumeId_, 0, sizeof volumeId_);
}

void NoFSProcessor::SetBlockCountFromSize() {
  sectorsPerBlock_ = 1;
  blockCount_ = SaturateTo32(fsSectors_);
}

void NoFSProcessor::ReadSuperblock() { SetBlockCountFromSize(); }

void NoFSProcessor::ReadControlStructures(std::uint32_t, const PartitionParameters*) {}

void NoFSProcessor::LoadInformation(const PartitionParameters& record) {
  if (record.fsSectors == 0 || record.sectorSize == 0)
    ThrowInternalError(CORVANE_HERE, Msg::ResizerIntNoneInformation);
  sourceInformation_ = record;
  fsSectors_ = record.fsSectors;
  sectorSize_ = record.sectorSize;
  SetBlockCountFromSize();
}

void NoFSProcessor::GetInformation(PartitionParameters& record) {
  if (sourceInformation_.kind == kFSNone) {
    FSProcessor::GetInformation(record);
    return;
  }
  record = sourceInformation_;
  record.disk = disk_;
  record.sectorSize = sectorSize_;
  record.startSector = startSector_;
  record.partitionSectors = partitionSectors_;
  record.fsSectors = fsSectors_;
  record.trackedSector = trackedSector_;
  record.cancelFlag = cancelFlag_ == NeverSetCancelFlag() ? nullptr : cancelFlag_;
  if (sectorSize_ != 0)
    record.sectorsPerBlock = static_cast<std::uint32_t>(std::uint64_t{sourceInformation_.sectorsPerBlock} *
                                                        sourceInformation_.sectorSize / sectorSize_);
}

void NoFSProcessor::CalculateParameters(const TargetParameters& target, FSProcessor* source) {
  if (target.wantedClusterSectors > 1) throw FormatImpossible(CORVANE_HERE);
  if (!source) {
    if (target.minimalSize) fsSectors_ = 1;
    freeBlocks_ = SaturateTo32(fsSectors_);
  } else {
    source->GetInformation(sourceInformation_);
    const std::uint32_t from = sourceInformation_.sectorSize;
    if (from == 0 || sectorSize_ == 0) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntNoneInformation);
    const std::uint32_t d = std::max<std::uint32_t>(sectorSize_ / from, 1);
    const std::uint32_t u = std::max<std::uint32_t>(from / sectorSize_, 1);
    // One size must be a multiple of the other.
    if (std::uint64_t{from} * d != std::uint64_t{sectorSize_} * u) throw ResizeImpossible(CORVANE_HERE);
    const std::uint32_t carried = sourceInformation_.kind;
    if (from != sectorSize_ && TiedToSectorSize(carried)) throw SectorSizeMismatch(CORVANE_HERE);
    if (carried != kFSNone && sourceInformation_.sectorsPerBlock % d != 0) throw SectorSizeMismatch(CORVANE_HERE);
    // Sizes in units of the larger sector.
    const std::uint64_t needed = (sourceInformation_.fsSectors + d - 1) / d;
    if (fsSectors_ / u < needed) throw ResizeImpossible(CORVANE_HERE);
    fsSectors_ = needed * u;
    const std::uint64_t tracked = sourceInformation_.trackedSector;
    if (tracked < sourceInformation_.fsSectors && tracked % d == 0) trackedSector_ = tracked / d * u;
  }
  SetBlockCountFromSize();
  SetBootPatch(target);
}

void NoFSProcessor::SetBootPatch(const TargetParameters& target) {
  keepBootGeometry_ = target.keepBootGeometry != 0;
  hiddenSectorsBase_ = target.hiddenSectorsBase;
  SetCarriedKind(sourceInformation_.kind);
}

void NoFSProcessor::SetCarriedKind(std::uint32_t carried) {
  patchBootSector_ = false;
  fixInnerFileSystem_ = false;
  if (keepBootGeometry_) return;
  if (CarriesBootSector(carried)) {
    patchBootSector_ = true;
    hiddenSectors_ = static_cast<std::uint32_t>(startSector_ - hiddenSectorsBase_);
  } else if (carried == kFSExFAT) {
    fixInnerFileSystem_ = true;
  }
}

bool NoFSProcessor::PatchBootSectorBuffer(std::span<std::uint8_t> sector) const {
  namespace fat = Codec::Fat;
  const auto end = Codec::ViewAt<fat::ConstBootSectorEndView>(std::span<const std::uint8_t>(sector));
  if (!patchBootSector_ || !end) return false;
  if (end->Signature() != fat::kBootSignature) return false;
  if (sector[0] != 0xE9 && sector[0] != 0xEB) return false;
  const auto geometry = Codec::ViewOver<fat::BootGeometryView>(sector.data());
  fat::StoreGeometryWord(geometry, GetDiskGeometryWord());
  geometry.SetHiddenSectors(hiddenSectors_);
  return true;
}

void NoFSProcessor::PatchBootSector() {
  if (!patchBootSector_) return;
  AlignedBuffer sector(sectorSize_, sectorSize_);
  Read(0, 1, sector.Span());
  if (PatchBootSectorBuffer(sector.Span())) Write(0, 1, sector.Span());
}

void NoFSProcessor::FixInnerFileSystem() {
  if (!fixInnerFileSystem_) return;
  PartitionParameters record;
  GetInformation(record);
  TargetParameters target;
  // A non-zero kind makes the operation detect the file system in the copy
  // instead of taking the raw-copy processor.
  target.kind = kFSExFAT;
  FixDetectedFileSystem(record, target, FileFilterArg{});
}

void NoFSProcessor::FixAfterRestore(const TargetParameters& target) {
  SetBootPatch(target);
  PatchBootSector();
  FixInnerFileSystem();
}

void NoFSProcessor::GetBitmap(Bitmap&) {}

void NoFSProcessor::Format() {
  const std::uint64_t head = std::min<std::uint64_t>(fsSectors_, kFormatHeadBytes / sectorSize_ + 1);
  const std::uint64_t tail = std::min<std::uint64_t>(fsSectors_ - head, kFormatTailBytes / sectorSize_ + 1);
  AlignedBuffer zeros(static_cast<std::size_t>(head) * sectorSize_, sectorSize_);
  std::memset(zeros.Data(), 0, zeros.Size());
  Write(0, head, zeros.Span());
  if (tail) Write(fsSectors_ - tail, tail, zeros.Span());
}

void NoFSProcessor::ReadUnits(FSProcessor& source, std::uint64_t firstUnit, std::uint64_t count, std::uint32_t unit,
                              std::uint64_t sourceBytes, std::span<std::uint8_t> buffer) const {
  const std::uint64_t from = firstUnit * unit;
  const std::uint64_t to = std::min(sourceBytes, (firstUnit + count) * unit);
  const std::uint32_t ss = source.SectorSize();
  if (to > from) source.Read(from / ss, (to - from) / ss, buffer);
  // A last unit that runs past the source (a larger destination sector) is
  // filled with zeros.
  const std::uint64_t filled = to > from ? to - from : 0;
  std::memset(buffer.data() + filled, 0, static_cast<std::size_t>(count * unit - filled));
}

void NoFSProcessor::CopyBackward(FSProcessor& source, std::uint64_t units, std::uint32_t unit,
                                 std::uint64_t sourceBytes, std::span<std::uint8_t> buffer) {
  const std::uint64_t batch = buffer.size() / unit;
  std::uint64_t end = units;
  while (end > 0) {
    const std::uint64_t count = std::min(batch, end);
    const std::uint64_t first = end - count;
    ReadUnits(source, first, count, unit, sourceBytes, buffer);
    if (first == 0) PatchBootSectorBuffer(buffer.first(unit));
    WriteSectorsAndAdvance(first * unit / sectorSize_, count * unit / sectorSize_, buffer.first(count * unit));
    end = first;
  }
}

void NoFSProcessor::CopyForward(FSProcessor& source, std::uint64_t units, std::uint32_t unit,
                                std::uint64_t sourceBytes, std::span<std::uint8_t> buffer) {
  auto pipeline = CopyPipeline::ForSectors(static_cast<std::uint32_t>(buffer.size() / unit), buffer.data(), unit,
                                           *this, source.Disk());
  std::uint64_t done = 0;
  while (done < units) {
    pipeline->WaitForRegion();
    CopyPipeline::Region& region = pipeline->Current();
    const std::uint64_t count = std::min<std::uint64_t>(region.capacity, units - done);
    std::span<std::uint8_t> data(region.data, static_cast<std::size_t>(count * unit));
    ReadUnits(source, done, count, unit, sourceBytes, data);
    if (done == 0) PatchBootSectorBuffer(data.first(unit));
    pipeline->SubmitSectors(done * unit / sectorSize_, count * unit / sectorSize_);
    done += count;
  }
  pipeline->Flush();
}

void NoFSProcessor::Resize(FSProcessor& source) {
  if (SameDisk(disk_, source.Disk()) && DeviceByteOffset() == source.DeviceByteOffset()) {
    // Already in place: only what the new placement changes is repaired.
    PatchBootSector();
    FixInnerFileSystem();
    return;
  }
  // A move an earlier run stopped in is finished from where it stopped; what
  // the new place changes in the kind it moved is repaired as a raw move of
  // that kind repairs it.
  std::uint32_t moved = kFSNone;
  if (FinishEarlierShift(source, &moved)) {
    if (sourceInformation_.kind == kFSNone) {
      sourceInformation_.kind = moved;
      SetCarriedKind(moved);
    }
    return FinishShift();
  }
  const std::uint32_t unit = std::max(sectorSize_, source.SectorSize());
  const std::uint32_t batch = std::max(kCopyBatchBytes / unit, kMinBatchUnits);
  AlignedBuffer buffer(std::size_t{batch} * unit, unit);
  // CalculateParameters made fsSectors a whole number of units that holds the
  // carried file system.
  const std::uint64_t units = fsSectors_ * sectorSize_ / unit;
  const std::uint64_t sourceBytes = std::min(sourceInformation_.fsSectors * source.SectorSize(), units * unit);
  expectedSectors_ = fsSectors_;
  progress_.Start(fsSectors_, sectorSize_);

  const std::uint64_t from = source.DeviceByteOffset();
  const std::uint64_t to = DeviceByteOffset();
  if (SameDisk(disk_, source.Disk()) && to > from && to < from + sourceBytes) {
    // Over itself to a later place: a shift that a cut leaves for the next
    // run to finish, where the distance allows one.
    expectedSectors_ = 0;
    if (unit == sectorSize_ && ShiftOverItself(source, sourceBytes / unit, ShiftedBlocks{}, sourceInformation_.kind))
      return FinishShift();
    expectedSectors_ = fsSectors_;
    CopyBackward(source, units, unit, sourceBytes, buffer.Span());
  } else {
    CopyForward(source, units, unit, sourceBytes, buffer.Span());
  }
  CheckSectorsCopied();
  FixInnerFileSystem();
}

void NoFSProcessor::FinishShift() {
  CheckSectorsCopied();
  // What the new placement changes in a carried boot sector, once every
  // sector is in place.
  PatchBootSector();
  FixInnerFileSystem();
}

}  // namespace resizer
