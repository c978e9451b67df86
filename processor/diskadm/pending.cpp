/*
 * Builds and tracks the process-wide list of planned changes that a commit reports on.
 * BuildPendingOperations steps through the façade's planned changes, reads the state around each
 * one in three passes, lets Title choose a text by comparing those passes, and then scales the
 * weights for the progress. The selection functions afterwards move one current position through
 * that list and recompute the weight lying before it. Everything works on a single shared list
 * without taking a lock, so callers on several threads must serialize their calls, and a rebuild
 * drops the previous selection.
 */
#include "processor/diskadm/pending.h"

#include <algorithm>

#include "core/common/message_catalog.h"
#include "messages/processor_diskadm.h"
#include "processor/diskadm/names.h"
#include "processor/diskadm/shared_helpers.h"
#include "processor/facade_link.h"
#include "properties/property_ids.h"

namespace DaProcessor {

namespace {

using namespace DaProp;

using Shared::Catalogue;

// Planned-change kinds (the façade commands that plan them).
constexpr std::uint32_t kKindActive = 2, kKindValidate = 4, kKindMoveResize = 11, kKindCopy = 14, kKindCopyFull = 15,
                        kKindCreate = 17, kKindDelete = 20, kKindRename = 22, kKindClearDisk = 53,
                        kKindCopyDisk = 56, kKindCopyMbr = 62, kKindDeploy = 69, kKindHide = 83, kKindLabel = 86,
                        kKindLba = 87, kKindLetter = 89, kKindSplit = 112, kKindType = 117, kKindText = 119,
                        kKindUserProperty = 120, kKindWipe = 121, kKindArrange = 123, kKindCopyToNew = 127,
                        kKindFormat = 128, kKindRecover = 168, kKindSaveStructure = 175, kKindImage = 178;

// Weights above this sum are scaled down so that they fit the progress.
constexpr double kWeightScale = 1000.0;

// What one pass reads of a planned change: pass 0 the state before it,
// pass 1 after it, pass 2 the second partition of a merge or a split.
struct Pass {
  std::uint64_t disk = 0;
  bool local = false, archive = false, emulated = false;
  // The file system read from kFs, where 0 means none; it is unrelated to the kKind constants,
  // which number the planned change itself.
  std::int32_t kind = 0;
  bool primary = false;
  std::uint64_t cylinderBytes = 0;
  // Both ends are inclusive cylinder numbers, and both stay 0 when the geometry has no sectors per
  // track.
  std::uint64_t startCylinder = 0, endCylinder = 0;
  std::uint64_t hidden = 0;
  std::uint8_t type = 0;
  std::uint64_t id = 0;
  std::uint64_t computerOs = 0;
  double sizeBytes = 0, clusterBytes = 0;
  bool dynamic = false;
  String label;
};

// What this returns depends on the change and the part selected in the façade beforehand through
// kOpNext and kOpPart. The disk is made current before the other properties are read.
Pass ReadPass() {
  Pass p;
  p.disk = Get(kDisk);
  Set(kCurDisk, p.disk);
  p.local = Get(kComputerLocal) != 0;
  p.archive = Get(kComputerArchive) != 0;
  p.emulated = Get(kComputerEmulated) != 0;
  p.kind = static_cast<std::int32_t>(Get(kFs));
  p.primary = Get(kPrimary) != 0;
  // kMaxHead is the highest head number, counted from 0, hence the 1 added: 254 gives 255 heads,
  // and with 63 sectors per track a cylinder has 16065 sectors.
  const std::uint64_t heads = Get(kMaxHead) + 1, perTrack = Get(kMaxSect), sectorSize = Get(kSectorSize);
  p.cylinderBytes = sectorSize * heads * perTrack;
  const std::uint64_t start = Get(kBegin), length = Get(kSize);
  // Guards the divisions below against a geometry without sectors per track.
  if (perTrack != 0) {
    const std::uint64_t cylinderSectors = heads * perTrack;
    p.startCylinder = start / cylinderSectors;
    // The last sector is start + length - 1. With 16065 sectors per cylinder, start 2048 and
    // length 2000000 end at sector 2002047, which is cylinder 124.
    p.endCylinder = (start + length - 1) / cylinderSectors;
  }
  p.hidden = Get(kHidden);
  p.type = static_cast<std::uint8_t>(Get(kType));
  p.id = Get(kId);
  p.computerOs = Get(kComputerOs);
  p.sizeBytes = static_cast<double>(sectorSize) * static_cast<double>(length);
  p.clusterBytes = static_cast<double>(sectorSize) * static_cast<double>(Get(kBlock));
  p.dynamic = Get(kEasyVolDisk) != 0;
  p.label = SelectedPartitionLabel();
  return p;
}

// The copy rules (kinds 14 and 127).
Common::WideMessage CopyTitle(const Pass& before, const Pass& after, bool recovering) {
  const bool sectors = after.kind == 0;
  // The case with both sides dynamic has to come first, because the two tests after it look at one
  // side only.
  if (before.dynamic && after.dynamic) {
    if (recovering) return sectors ? Msg::OpRestoreVolumeSectors : Msg::OpRecoverVolume;
    return sectors ? Msg::OpCopyVolumeSectors : Msg::OpCopyVolume;
  }
  if (before.dynamic) {
    if (recovering) return sectors ? Msg::OpRecoverVolumeToPartSec : Msg::OpRecoverVolumeToPart;
    return sectors ? Msg::OpCopyVolumeToPartSec : Msg::OpCopyVolumeToPart;
  }
  if (after.dynamic) {
    if (recovering) return sectors ? Msg::OpRecoverPartToVolumeSec : Msg::OpRecoverPartToVolume;
    return sectors ? Msg::OpCopyPartToVolumeSec : Msg::OpCopyPartToVolume;
  }
  if (recovering) return sectors ? Msg::OpRecoverPartSectors : Msg::OpRecoverPartition;
  return sectors ? Msg::OpCopyPartitionSectors : Msg::OpCopyPartition;
}

// The move and resize rules of one partition (kind 11).
Common::WideMessage MoveResizeTitle(Pass before, Pass after) {
  // Both passes are taken by value because the start cylinders may be adjusted below without
  // changing the caller's copies.
  const bool volume = before.dynamic;
  const bool converting = after.primary != before.primary;
  // When a partition changes between primary and not primary, a start in cylinder 0 counts as
  // cylinder 1 on both sides. A start that goes from 0 to 1 with the same end is then titled as a
  // conversion, not as a resize.
  if (converting) {
    if (before.startCylinder == 0) before.startCylinder = 1;
    if (after.startCylinder == 0) after.startCylinder = 1;
  }
  // Cylinder counts are comparable only when both sides have equal cylinders; otherwise the byte
  // sizes decide. Cylinders 0 to 124 becoming 261 to 323 is a span of 124 against 62, so the
  // partition was resized.
  const bool resized = after.cylinderBytes != before.cylinderBytes
                           ? before.sizeBytes != after.sizeBytes
                           : (before.endCylinder - before.startCylinder) != (after.endCylinder - after.startCylinder);
  // On the same disk both ends must change to count as a move. If only the end goes from cylinder
  // 62 to 124, the change is a resize.
  const bool moved = after.disk != before.disk ||
                     (after.startCylinder != before.startCylinder && after.endCylinder != before.endCylinder);
  if (moved) {
    if (after.kind == 0) return Msg::OpMoveSectors;
    if (after.kind != before.kind) return Msg::OpMoveConvert;
    return resized ? Msg::OpMoveResize : Msg::OpMove;
  }
  if (after.kind != 0 && after.kind != before.kind)
    return resized ? Msg::OpConvertResize : volume ? Msg::OpConvertVolume : Msg::OpConvertPartition;
  if (after.kind != 0 && after.kind == before.kind && resized) return converting ? Msg::OpConvertResize : Msg::OpResize;
  if (converting) return volume ? Msg::OpConvertVolume : Msg::OpConvertPartition;
  // Reached only when neither a move nor a conversion gave a title, so a different cluster size is
  // the next thing worth naming.
  if (before.clusterBytes != after.clusterBytes) {
    const bool clusters = before.kind >= 10 && before.kind <= 16;
    if (clusters) return volume ? Msg::OpResizeVolumeClusters : Msg::OpResizePartClusters;
    return volume ? Msg::OpResizeVolumeBlocks : Msg::OpResizePartBlocks;
  }
  return volume ? Msg::OpChangeVolumeParams : Msg::OpChangePartParams;
}

String Title(std::uint32_t kind, const Pass (&pass)[3]) {
  const bool volume = pass[0].dynamic;
  // A copy counts as a recovery when its source lies in an archive or on an emulated computer and
  // its target is on the local one.
  const bool recovering = (pass[0].archive || pass[0].emulated) && pass[1].local;
  switch (kind) {
    case kKindActive: return Catalogue(Msg::OpSetActive);
    case kKindValidate: return Catalogue(Msg::OpValidateArchive);
    case kKindMoveResize: return Catalogue(MoveResizeTitle(pass[0], pass[1]));
    case kKindCopy:
    case kKindCopyToNew: return Catalogue(CopyTitle(pass[0], pass[1], recovering));
    case kKindCopyFull:
    case kKindCreate: return Catalogue(Msg::OpCreate);
    case kKindDelete: return Catalogue(Msg::OpDelete);
    case kKindRename: return Catalogue(Msg::OpRenameFiles);
    // kParameter is read from the façade here, not from a pass, so Title must run while its change
    // is still the selected one.
    case kKindClearDisk: return Catalogue(Get(kParameter) != 0 ? Msg::OpWipeDisk : Msg::OpClearDisk);
    case kKindCopyDisk: return Catalogue(recovering ? Msg::OpRecoverStructure : Msg::OpCopyStructure);
    case kKindCopyMbr: return Catalogue(recovering ? Msg::OpRecoverMbr : Msg::OpCopyMbr);
    case kKindDeploy: return Catalogue(Msg::OpDeployStructure);
    case kKindHide:
      return Catalogue(pass[1].hidden == 2 ? Msg::OpHideNt : pass[1].hidden != 0 ? Msg::OpHide : Msg::OpUnhide);
    case kKindLabel: return Catalogue(volume ? Msg::OpVolumeLabel : Msg::OpPartitionLabel);
    case kKindLba: return Catalogue(pass[1].type != 0 ? Msg::OpSetLba : Msg::OpClearLba);
    case kKindLetter: return Catalogue(volume ? Msg::OpVolumeLetter : Msg::OpPartitionLetter);
    case kKindSplit: return Catalogue(Msg::OpSplit);
    case kKindType: return Catalogue(Msg::OpChangeType);
    case kKindText: {
      // For this kind kParameter holds the address of a UTF-16 text, and a null address gives an
      // empty title.
      const auto* text = reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(Get(kParameter)));
      return text ? String(text) : String();
    }
    case kKindWipe: return Catalogue(pass[0].type != 0 ? Msg::OpWipePartition : Msg::OpWipeUnallocated);
    case kKindArrange: return Catalogue(Msg::OpArrange);
    case kKindFormat: return Catalogue(volume ? Msg::OpFormatVolume : Msg::OpFormatPartition);
    case kKindRecover: return Catalogue(Msg::OpRecoverPartition);
    case kKindSaveStructure: return Catalogue(Msg::OpSaveStructure);
    case kKindImage: return Catalogue(volume ? Msg::OpVolumeImage : Msg::OpPartitionImage);
    default: return String();
  }
}

}  // namespace

PendingOperationList& PendingOperations() {
  static auto* list = new PendingOperationList;  // lives to the very end
  return *list;
}

// Leaves the divisor, the total weight and the offsets alone; a build sets the first two again and
// still needs the offsets.
void ClearPendingOperations() {
  PendingOperationList& list = PendingOperations();
  while (!list.operations.empty()) list.operations.pop_back();
  // The pointer referred to an element that the loop has just destroyed.
  list.current = nullptr;
  list.currentIndex = 0;
  list.weightDone = 0;
}

void BuildPendingOperations(std::uint8_t flag) {
  PendingOperationList& list = PendingOperations();
  ClearPendingOperations();
  // The push is matched by the pop at the end under the same condition, so a return added in
  // between would leave the façade's stack unbalanced.
  if (flag == 0) {
    Set(kPush, kNoRelock);
    Set(kNoRelock, 0);
  }
  const std::uint32_t view = flag == 0 ? kOpMode : kBackupOpMode;
  Set(view, 1);
  // Writing 0 goes to the first planned change and writing 1 to the following one, while reading
  // tells whether there is one. An empty plan skips the loop and leaves a total weight of 0 with
  // divisor 1.
  Set(kOpNext, 0);
  double weightSum = 0.0;
  while (Get(kOpNext) != 0) {
    PendingOperation op;
    op.kind = static_cast<std::uint32_t>(Get(kOpCode));
    Pass pass[3];
    for (int p = 0; p < 3; ++p) {
      // The part is selected for the first two passes only; the third reads on without selecting
      // one, after the discarded kUserProperty read of the second.
      if (p < 2) Set(kOpPart, static_cast<std::uint64_t>(p));
      if (op.kind != kKindUserProperty) pass[p] = ReadPass();
      (void)Get(kUserProperty);
    }
    // A change that leaves no file system takes over the source's before
    // its summary is written.
    if ((op.kind == kKindMoveResize || op.kind == kKindCopy || op.kind == kKindCopyToNew) && pass[1].kind == 0) {
      pass[1].label = pass[0].label;
    }
    if (op.kind != kKindUserProperty) {
      op.title = Title(op.kind, pass);
      // SelectPendingByKey compares against this id from the third pass. An operation left with
      // key 0 can be reached only by stepping, since key 0 asks for the next one.
      op.key = static_cast<std::uint32_t>(pass[2].id);
    }
    // The user-property registry of this program holds no entries: such a
    // change has an empty title and no key.
    // The summary is written by the processor's message format; until it is
    // installed, summaries stay empty.
    op.weight = Get(kOpDuration);
    weightSum += static_cast<double>(op.weight);
    list.operations.push_back(std::move(op));
    Set(kOpNext, 1);
  }
  // The 1 added keeps the scaled sum within 1000 despite the truncation. Weights 600 and 700 sum
  // to 1300, so the divisor is 2 and they become 300 and 350. A sum of exactly 1000 is not scaled.
  list.weightDivisor = weightSum <= kWeightScale ? 1 : static_cast<std::uint32_t>(weightSum / kWeightScale) + 1;
  // Summed again from the scaled weights, because each division rounds down and the total must
  // match what the operations add up to.
  list.totalWeight = 0;
  const String count = String(u"%??");
  // The number of operations is known only after the loop, so the placeholder in the summaries is
  // filled in afterwards.
  const String total = Processor::String(std::to_string(list.countOffset + static_cast<std::int32_t>(list.Count())).c_str(), "");
  for (PendingOperation& op : list.operations) {
    op.weight /= list.weightDivisor;
    list.totalWeight += op.weight;
    op.summary.findAndReplace(count, total);
  }
  list.current = nullptr;
  list.currentIndex = 0;
  list.weightDone = 0;
  Set(view, 0);
  if (flag == 0) Set(kPop, kNoRelock);
  // The offsets serve one build: they are published for readers and then zeroed, so the next build
  // starts without them.
  list.publishedCountOffset = list.countOffset;
  list.countOffset = 0;
  list.publishedNumberOffset = list.numberOffset;
  list.numberOffset = 0;
}

namespace {

// Makes the operation at a 1-based position current. The weight done is the
// sum of the weights of the operations before it, so that selecting an
// operation again, or out of order, never counts a weight twice and the
// overall progress stays within its range.
void MakeCurrent(PendingOperationList& list, std::uint32_t position) {
  // With weights 100, 200 and 700, position 3 gives a weight done of 300. A position outside the
  // list matches nothing and leaves the selection as it was.
  std::uint64_t before = 0;
  std::uint32_t index = 0;
  for (const PendingOperation& op : list.operations) {
    if (++index == position) {
      // Elements of a std::list keep their address when others are added, so this pointer holds
      // until the list is cleared.
      list.current = &op;
      list.currentIndex = position;
      list.weightDone = before;
      return;
    }
    before += op.weight;
  }
}

}  // namespace

void SelectNextPending() {
  PendingOperationList& list = PendingOperations();
  // Covers the empty list as well as the last operation, which stays current.
  if (list.currentIndex >= list.Count()) return;
  MakeCurrent(list, list.currentIndex + 1);
}

void SelectPendingByKey(std::uint32_t key) {
  if (key == 0) {
    SelectNextPending();
    return;
  }
  PendingOperationList& list = PendingOperations();
  std::uint32_t index = 0;
  for (const PendingOperation& op : list.operations) {
    ++index;
    // If several operations share a key, the first in plan order is chosen, wherever the current
    // position is.
    if (op.key == key) {
      MakeCurrent(list, index);
      return;
    }
  }
}

}  // namespace DaProcessor
