/*
 * Estimates the work of planned operations and keeps them in one list for the whole process.
 * Snapshots of the partition before and after supply the figures: the estimate adds them up in
 * sectors by the operation's code and multiplies by the sector size at the end. Queuing computes
 * that duration first and then moves the snapshots into the new entry. Freeing empties the list,
 * so the numbering starts at 0 again.
 */
#include "core/da_api/planned_ops.h"

#include <algorithm>

#include "core/da_api/holder_data.h"
#include "core/da_api/kind_map.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/stddisk.h"
#include "properties/property_ids.h"

namespace {

using namespace DaProp;

// Bytes the estimate charges for an unusable file system's metadata.
constexpr std::uint64_t kUnusableSectors = 137;

// Starts at the parent, so a table holder does not count itself; a null holder has 0.
std::uint32_t TablesAbove(holder* h) {
  std::uint32_t n = 0;
  for (holder* p = h ? h->Parent() : nullptr; p; p = p->Parent()) n += p->IsTableHolder() ? 1 : 0;
  return n;
}

std::uint64_t Total(const DaHolderSnapshot& s) { return s.params.fsSectors; }
// The block size is widened first, so the product is worked out in 64 bits.
std::uint64_t Free(const DaHolderSnapshot& s) { return std::uint64_t{s.params.sectorsPerBlock} * s.params.freeBlocks; }
// Used sectors; a file system that reports more free than total uses none.
std::uint64_t UsedOf(const DaHolderSnapshot& s) { return Total(s) > Free(s) ? Total(s) - Free(s) : 0; }
// Two sectors for each table holder. Most sums below double this again: deleting a partition under
// one table holder costs 2 * 2 = 4 sectors.
std::uint64_t Tables(const DaHolderSnapshot* s) { return s ? 2ull * s->tableHolders : 0; }

}  // namespace

DaHolderSnapshot DaHolderSnapshot::Of(holder* h, const resizer::PartitionParameters* params) {
  DaHolderSnapshot s;
  if (!h) return s;
  stddisk* disk = h->Disk();
  s.diskNumber = disk ? disk->GetDiskNumber() : 0;
  s.first = h->FirstSector();
  s.count = h->SectorCount();
  s.holderId = h->GetId();
  s.computerId = da_computer::GetId(h->GetComputer());
  s.active = h->IsPrimary() && h->IsActive();
  const GuidBytes type = h->GetGptTypeGuid();
  // An all-zero type leaves the optional unset, so a reader can tell "no GPT type" from a real
  // one.
  if (!IsZeroGuid(type)) s.typeGuid = type;
  s.hidden = h->GetHiddenState();
  s.tableHolders = TablesAbove(h);
  // Parameters given by the caller win, then those kept with the holder. With neither, only the
  // sector size is known and the other figures keep their defaults.
  if (params) {
    s.params = *params;
  } else if (std::shared_ptr<virt_fs> data = GetHolderUserData(h)) {
    s.params = data->params;
  } else if (disk) {
    s.params.sectorSize = disk->GetSectorSize();
  }
  // Has to follow the choice of parameters, as the type is worked out from their kind and FAT
  // flags.
  s.mbrType = DaHolderMbrType(h, s.params.kind, s.params.fatFlags);
  return s;
}

std::vector<DaPlannedOperation>& DaPlannedOperations() {
  static std::vector<DaPlannedOperation> list;
  return list;
}

void FreeDaPlannedOperations() { DaPlannedOperations().clear(); }

std::uint64_t DaEstimateWork(std::uint32_t code, const DaHolderSnapshot* a, const DaHolderSnapshot* b, std::uint64_t n,
                             std::uint64_t x) {
  // The sector size comes from the first snapshot alone; without one, or with a size of 0, it is
  // 512.
  const std::uint64_t v = a && a->params.sectorSize ? a->params.sectorSize : 512;
  // With no usable file system on the target, used space is unknown, so both sides are charged
  // their whole sector count. A non-zero x switches this off.
  const bool bUnusable = b && (b->params.kind == resizer::kFSNone || b->params.error.HasError()) && x == 0;
  const std::uint64_t usedB = !b ? 0 : (bUnusable ? b->count : UsedOf(*b));
  const std::uint64_t usedA = !a ? 0 : (bUnusable ? a->count : UsedOf(*a));
  const std::uint64_t u = Tables(b) + (bUnusable ? kUnusableSectors : usedB);

  std::uint64_t sum = 0;
  switch (code) {
    case kActive:
      sum = 2;
      break;
    case kContext:
      if (n != 0) {
        sum = 2 * n;
        break;
      }
      {
        std::uint64_t y = usedA;
        std::uint64_t z = usedB;
        // Disk number 0 also stands for "no disk", so two zeros do not count as the same disk. The
        // tests for empty totals keep the "- 1" below from wrapping.
        if (a && b && !bUnusable && a->diskNumber != 0 && a->diskNumber == b->diskNumber && Total(*a) != 0 &&
            Total(*b) != 0 && RangesOverlap(a->first, Total(*a), b->first, Total(*b))) {
          const std::uint64_t m = std::min(a->first + Total(*a) - 1, b->first + Total(*b) - 1);
          const std::uint64_t s = std::max(a->first, b->first);
          // Example: a at 1000 and b at 1200, 500 sectors each, give m = 1499, s = 1200, an
          // overlap of 300 and w = 200.
          const std::uint64_t overlap = m - s + 1;
          const std::uint64_t w = Total(*a) > overlap ? Total(*a) - overlap : 0;
          y = std::min(usedA, w);
          z = std::min(usedB, w);
        }
        const std::uint64_t r = std::max({z, usedB / 10, u});
        const std::uint64_t q = std::max(y, usedA / 10);
        sum = q + 2 * Tables(a) + r + 2 * Tables(b);
      }
      break;
    case kCopy:
    case kCopyEx:
      sum = usedA + usedB + 2 * Tables(b);
      break;
    case kCreate:
      sum = u + Tables(b);
      break;
    case kDelete:
    case kHidden:
    case kLbaFlag:
    case kType:
    case kIndex:
      sum = 2 * Tables(a);
      break;
    case kClearDisk:
      sum = (n + 1) * x + 1;
      break;
    case kCopyDisk:
      sum = n != 0 ? n : usedA;
      break;
    case kCopyMbr:
      sum = 127;
      break;
    case kDeploy:
      sum = n;
      break;
    case kLabel:
      sum = 1;
      break;
    case kSplitStart: {
      // A full file system counts as one free sector to avoid dividing by zero. With n = 1000, 400
      // free, 2000 used and Tables(a) = 2, the sum is 4 * (1000 + 3 * 102) = 5224 sectors.
      const std::uint64_t f = a && Free(*a) ? Free(*a) : 1;
      sum = 4 * (n + (n / f + 1) * (usedA / 20 + Tables(a)));
      break;
    }
    case kWipe:
      sum = (a ? a->count : 0) * x;
      break;
    case kClone:
      sum = usedA + usedB;
      break;
    case kFormat:
      sum = 2 * Tables(a) + u + Tables(b);
      break;
    case kUndelete:
      sum = 2 * (Tables(b) + 1);
      break;
    case kBackupDisk:
    case kBackupPart:
      sum = 2 * (n != 0 ? n : usedA);
      break;
    case kBackupFiles:
    case kRestoreFiles:
      // The amount is taken as bytes here, so it skips the sector multiplication.
      return n != 0 ? n : 1;
    default:
      return 1;
  }
  const std::uint64_t bytes = sum * v;
  return bytes != 0 ? bytes : 1;
}

DaPlannedOperation& DaQueueOperation(std::uint32_t code, std::unique_ptr<DaHolderSnapshot> before,
                                     std::unique_ptr<DaHolderSnapshot> after, std::uint64_t amount,
                                     std::uint64_t extra) {
  DaPlannedOperation op;
  op.code = code;
  // Must run before the moves below, which leave both pointers null.
  op.duration = DaEstimateWork(code, before.get(), after.get(), amount, extra);
  op.extra = extra;
  op.before = std::move(before);
  op.after = std::move(after);
  auto& list = DaPlannedOperations();
  op.number = static_cast<std::uint32_t>(list.size());
  list.push_back(std::move(op));
  // The reference holds only until the next entry is queued or the list is freed, since growth can
  // move the entries.
  return list.back();
}
