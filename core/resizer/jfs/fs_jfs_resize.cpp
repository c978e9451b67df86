// Copy and move of a JFS aggregate into a partition of its own size: the
// destination takes the source's geometry, and every block the full check
// found in use (the fixed metadata from byte 0 on, with the first 32 KiB that
// may hold a boot loader, the inode extents and maps, the trees, file data and
// the inline log) is copied to the same block of the destination. JFS keeps
// only partition-relative block numbers, so nothing else changes.
//
// A source left mounted was checked through its replayed log. On a move that
// overlaps its source the replay is first written to its home places and the
// source checked again without the overlay, so the blocks copied are the
// replayed ones; a copy elsewhere leaves the source as it is and replays the
// copied log on the destination.
//
// A partition of another size gets a new aggregate laid out for it, which the
// source's resize fills (fs_jfs_copy.cpp), elsewhere or over itself.
#include <algorithm>
#include <cstring>

#include "core/codec/jfs/jfs_codec.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "core/resizer/library/errors.h"

namespace resizer {

namespace {
namespace J = Codec::Jfs;
}  // namespace

void JFSProcessor::TakeGeometryOf(const TargetParameters& target, FSProcessor& other) {
  auto* source = dynamic_cast<JFSProcessor*>(&other);
  if (!source || source->sectorSize_ != sectorSize_) throw ResizeImpossible(CORVANE_HERE);
  if (target.wantedClusterSectors != 0 && target.wantedClusterSectors != source->sectorsPerBlock_)
    throw ResizeImpossible(CORVANE_HERE);
  if (!source->controlStructuresRead_) source->DoReadControlStructures();
  if (source->fsSectors_ / source->sectorsPerBlock_ != partitionSectors_ / source->sectorsPerBlock_) {
    // Smaller or larger: a new layout that the resize fills.
    LayOut(source->sectorsPerBlock_, false);
    sectorFactor_ = static_cast<std::uint16_t>(512 / sectorSize_);
    const std::uint32_t logLength = logLength_;
    PartitionParameters info;
    source->GetInformation(info);
    TakeCounters(info);
    logLength_ = logLength;
    std::memcpy(volumeId_, info.volumeId, sizeof volumeId_);
    std::memcpy(label_, info.label, sizeof label_);
    fileCount_ = source->fileCount_;
    directoryCount_ = source->directoryCount_;
    fileBytes_ = source->fileBytes_;
    time_ = source->time_;
    resized_ = true;
    return;
  }
  resized_ = false;
  PartitionParameters info;
  source->GetInformation(info);
  info.disk = disk_;
  info.startSector = startSector_;
  info.partitionSectors = partitionSectors_;
  LoadInformation(info);
  sectorsPerPage_ = source->sectorsPerPage_;
  reservedBlocks_ = source->reservedBlocks_;
  version_ = source->version_;
  time_ = source->time_;
  compress_ = source->compress_;
  superFlags_ = source->superFlags_;
  state_ = source->state_;
  agSize_ = source->agSize_;
  fixedAreaEnd_ = source->fixedAreaEnd_;
  metadataAreaEnd_ = source->metadataAreaEnd_;
  blockUnits512_ = source->blockUnits512_;
  logStart_ = source->logStart_;
  logSerial_ = source->logSerial_;
  fsckStart_ = source->fsckStart_;
  fsckLength_ = source->fsckLength_;
  // LoadInformation took the counters, the log length among them.
  logLength_ = source->logLength_;
}

void JFSProcessor::Resize(FSProcessor& other) {
  auto* source = dynamic_cast<JFSProcessor*>(&other);
  if (!source) throw ResizeImpossible(CORVANE_HERE);
  if (resized_) {
    if (OverlapsWith(*source)) {
      // Over itself the resize cannot stop half way, and the source's place
      // is overwritten: a log replayed only in memory could lose pages that
      // later reads still need. Everything is decided first (a refusal
      // changes nothing); then the replay goes home, the source is checked
      // again without the overlay, and the resize runs on what is on disk.
      source->DisableCancel();
      DisableCancel();
      if ((source->state_ & J::kStateDirty) != 0 && !source->replay_.empty()) {
        source->ResizeTo(*this, true);
        source->DoReadControlStructures();  // the plan consumed the bitmaps
        source->RecoverJournal(false);
        source->DoReadControlStructures();
      }
    }
    source->ResizeTo(*this);
    return;
  }
  if (SameDisk(disk_, source->Disk()) && DeviceByteOffset() == source->DeviceByteOffset()) return;
  const bool overlap = OverlapsWith(*source);
  const bool replayed = (source->state_ & J::kStateDirty) != 0 && !source->replay_.empty();
  if (replayed && overlap) {
    // The copy below reads raw blocks, and the source's place is about to be
    // overwritten: the replay goes home first, and the check is repeated
    // without the overlay (GetBitmap runs it).
    source->DisableCancel();
    source->RecoverJournal(false);
    state_ = source->state_;
  }
  Bitmap used;
  source->GetBitmap(used);
  CopyUsedBlocks(*source, used);
  CheckSectorsCopied();
  if (replayed && !overlap) {
    // The copy holds the source's log as it was: replay it there, in place.
    DisableCancel();
    RecoverJournal(false);
  }
}

}  // namespace resizer
