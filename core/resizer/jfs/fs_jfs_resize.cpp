// Copy and move of a JFS aggregate into a partition of its own size: the
// destination takes the source's geometry, and every block the full check
// found in use (the fixed metadata from byte 0 on, with the first 32 KiB that
// may hold a boot loader, the inode extents and maps, the trees, file data and
// the inline log) is copied to the same block of the destination. JFS keeps
// only partition-relative block numbers, so nothing else changes.
//
// A move to higher sectors over itself that keeps the size is made by the
// resize instead (fs_jfs_copy.cpp): a block copy over itself overwrites what
// the old aggregate still needs from its first write on, while the resize
// leaves every block in place that the new layout has room for, moves only
// the others into blocks the old aggregate leaves free, and holds back what
// must land on the old aggregate's blocks until the new one is complete
// (fs_jfs_fence.h). Where the resize refuses (attribute extents it would
// split, blocks below a page with tree pages) the block copy moves it.
//
// A source left mounted was checked through its replayed log. On a move that
// overlaps its source the replay is first written to its home places and the
// source checked again without the overlay, so the blocks copied are the
// replayed ones; a copy elsewhere leaves the source as it is and replays the
// copied log on the destination. A failure after the replay went home says
// so.
//
// A partition of another size gets a new aggregate laid out for it, which the
// source's resize fills (fs_jfs_copy.cpp), elsewhere or over itself.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "core/codec/jfs/jfs_codec.h"
#include "core/common/message_catalog.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer_jfs.h"

namespace resizer {

namespace {
namespace J = Codec::Jfs;

// Whether the error is the resize's refusal of a layout it cannot make,
// raised before anything is written: a smaller volume than its contents need
// (the defragmentation hint) or a shape it does not move.
bool RefusedLayout(const Common::Error& error) {
  if (error.GetCode() == Msg::Id::ResizerResizeImpossible) return true;
  if (error.GetCode() != Msg::Id::ResizerInternalError) return false;
  const std::string_view defrag = Common::LocalizeText(Msg::JfsIntDefrag);
  return error.GetText() == std::u16string(defrag.begin(), defrag.end());
}
}  // namespace

void JFSProcessor::TakeGeometryOf(const TargetParameters& target, FSProcessor& other) {
  auto* source = dynamic_cast<JFSProcessor*>(&other);
  if (!source || source->sectorSize_ != sectorSize_) throw ResizeImpossible(CORVANE_HERE);
  if (target.wantedClusterSectors != 0 && target.wantedClusterSectors != source->sectorsPerBlock_)
    throw ResizeImpossible(CORVANE_HERE);
  finishMove_ = movedWhole_ = false;
  if (source->pendingMove_) {
    // An earlier run of a move over itself stopped after it had set aside
    // the writes that finish it: only that move may follow, and it writes
    // them.
    const PendingMove& m = *source->pendingMove_;
    const bool same = source->Disk() != nullptr && SameDisk(disk_, source->Disk()) && !target.minimalSize &&
                      static_cast<std::int64_t>(DeviceByteOffset() - source->DeviceByteOffset()) == m.offset &&
                      partitionSectors_ == m.partitionSectors && m.fsSectors <= partitionSectors_;
    if (!same) RefuseMovedBefore(CORVANE_HERE);
    source->ReadPendingMove();
    sectorsPerBlock_ = source->sectorsPerBlock_;
    fsSectors_ = m.fsSectors;
    blockCount_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(m.fsSectors / sectorsPerBlock_, 0xFFFFFFFFu));
    std::memcpy(volumeId_, source->volumeId_, sizeof volumeId_);
    std::memcpy(label_, source->label_, sizeof label_);
    finishMove_ = resized_ = true;
    return;
  }
  // A source read from its drive is checked in full before anything is
  // decided. One loaded from its information record (the limits the façade
  // asks for while it plans) has no drive: its record's block counts are
  // what the layout needs.
  if (source->Disk() != nullptr && !source->controlStructuresRead_) source->DoReadControlStructures();
  const bool sameSize = source->fsSectors_ / source->sectorsPerBlock_ == partitionSectors_ / source->sectorsPerBlock_;
  movedWhole_ = sameSize && !target.minimalSize && source->Disk() != nullptr && OverlapsWith(*source) &&
                DeviceByteOffset() > source->DeviceByteOffset();
  if (target.minimalSize || !sameSize || movedWhole_) {
    // Smaller or larger: a new layout that the resize fills; the smallest
    // one whose data area holds what the source brings along. A volume too
    // full for the resize's room keeps its layout when it only moves: the
    // block copy moves it.
    try {
      LayOut(source->sectorsPerBlock_, target.minimalSize != 0, source->BlocksToKeep());
    } catch (const ResizeImpossible&) {
      if (!movedWhole_) throw;
      movedWhole_ = false;
      TakeSameGeometry(*source);
      return;
    }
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
  TakeSameGeometry(*source);
}

void JFSProcessor::TakeSameGeometry(JFSProcessor& source) {
  resized_ = false;
  PartitionParameters info;
  source.GetInformation(info);
  info.disk = disk_;
  info.startSector = startSector_;
  info.partitionSectors = partitionSectors_;
  LoadInformation(info);
  sectorsPerPage_ = source.sectorsPerPage_;
  reservedBlocks_ = source.reservedBlocks_;
  version_ = source.version_;
  time_ = source.time_;
  compress_ = source.compress_;
  superFlags_ = source.superFlags_;
  state_ = source.state_;
  agSize_ = source.agSize_;
  fixedAreaEnd_ = source.fixedAreaEnd_;
  metadataAreaEnd_ = source.metadataAreaEnd_;
  blockUnits512_ = source.blockUnits512_;
  logStart_ = source.logStart_;
  logSerial_ = source.logSerial_;
  fsckStart_ = source.fsckStart_;
  fsckLength_ = source.fsckLength_;
  // LoadInformation took the counters, the log length among them.
  logLength_ = source.logLength_;
}

// The source's used blocks outside its fixed metadata area: its file data,
// trees, attribute extents, inode extents and inode-map pages, which the
// resize places in the destination's data area (its fixed area, first inode
// extent and first two inode-map pages are made anew for the destination's
// size). Added to them: an inode-map page per allocation group, since each
// group's inode extents start an IAG of their own, and one block in 64 for
// the extent-tree pages of files whose extents split where they move.
std::uint64_t JFSProcessor::BlocksToKeep() const {
  const std::uint64_t fixed = std::uint64_t{FixedAreaEndFor(blockCount_, BlockSize())} + 0x6000 / BlockSize();
  const std::uint64_t used = std::uint64_t{blockCount_} - std::min(freeBlocks_, blockCount_);
  const std::uint64_t brought = used > fixed ? used - fixed : 0;
  return brought + brought / 64 + 128 * std::uint64_t{BlocksPerPage()};
}

void JFSProcessor::Resize(FSProcessor& other) {
  auto* source = dynamic_cast<JFSProcessor*>(&other);
  if (!source) throw ResizeImpossible(CORVANE_HERE);
  if (finishMove_) {
    FinishMove(*source);
    return;
  }
  // A log replayed home is said with a failure that follows: the volume
  // at its old place changed.
  logWrittenHome_ = false;
  try {
    if (resized_) {
      if (OverlapsWith(*source)) {
        // Over itself the resize cannot stop half way, and the source's place
        // is overwritten: a log replayed only in memory could lose pages that
        // later reads still need. Everything is decided first (a refusal
        // changes nothing); then the replay goes home, the source is checked
        // again without the overlay, and the resize runs on what is on disk.
        source->DisableCancel();
        DisableCancel();
        bool planned = true;
        try {
          source->ResizeTo(*this, true);
        } catch (const Common::Error& error) {
          if (!movedWhole_ || !RefusedLayout(error)) throw;
          // The resize cannot make this volume's layout: the block copy
          // moves it whole.
          planned = false;
        }
        source->DoReadControlStructures();  // the plan consumed the bitmaps
        if (!planned) {
          TakeSameGeometry(*source);
          movedWhole_ = false;
        } else if ((source->state_ & J::kStateDirty) != 0 && !source->replay_.empty()) {
          source->RecoverJournal(false);
          logWrittenHome_ = true;
          // The replayed volume is on the disk before the resize decides
          // from it which of its blocks are free.
          WriteBarrier();
          source->DoReadControlStructures();
        }
      }
      if (resized_) {
        source->ResizeTo(*this);
        return;
      }
    }
    CopyWhole(*source);
  } catch (const Common::Error& error) {
    if (!logWrittenHome_) throw;
    Common::Error written(CORVANE_HERE, Msg::Id::JfsLogWrittenHome, Msg::JfsLogWrittenHome);
    written.AddError(error);
    throw written;
  }
}

void JFSProcessor::CopyWhole(JFSProcessor& source) {
  if (SameDisk(disk_, source.Disk()) && DeviceByteOffset() == source.DeviceByteOffset()) return;
  const bool overlap = OverlapsWith(source);
  const bool replayed = (source.state_ & J::kStateDirty) != 0 && !source.replay_.empty();
  if (replayed && overlap) {
    // The copy below reads raw blocks, and the source's place is about to be
    // overwritten: the replay goes home first, and the check is repeated
    // without the overlay (GetBitmap runs it).
    source.DisableCancel();
    source.RecoverJournal(false);
    logWrittenHome_ = true;
    WriteBarrier();
    state_ = source.state_;
  }
  Bitmap used;
  source.GetBitmap(used);
  CopyUsedBlocks(source, used);
  CheckSectorsCopied();
  if (replayed && !overlap) {
    // The copy holds the source's log as it was: replay it there, in place.
    DisableCancel();
    RecoverJournal(false);
  }
  // The copy is on the disk before anything names it.
  WriteBarrier();
}

}  // namespace resizer
