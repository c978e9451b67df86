/*
 * Keeps the façade's process-wide context and finds its selection again in the disk model on each
 * use. Disks and computers are remembered by number or id, partitions by a DaHolderRef whose
 * pointer is checked before use, so a selection can outlive a rebuild of the model. Selecting runs
 * upward, from partition to disk to computer. DaSetModes sets the working modes and, unless the
 * selection is kept, also clears the selection, parameter data and last error.
 */
#include "core/da_api/context.h"

#include <algorithm>

#include "core/da_api/engine.h"
#include "core/da_api/merge_split.h"
#include "core/da_api/params.h"
#include "core/da_api/snapshot_set.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/stddisk.h"

namespace {

// Snapshot copy flags after every reset of the context.
constexpr std::uint32_t kDefaultSnapCopyFlags = 908;

}  // namespace

DaContext& DaCtx() {
  static DaContext context;
  return context;
}

DaHolderRef DaHolderRef::Of(holder* h) {
  DaHolderRef ref;
  if (!h) return ref;
  ref.ptr = h;
  ref.id = h->GetId();
  ref.disk = h->Disk() ? h->Disk()->GetDiskNumber() : 0;
  ref.first = h->FirstSector();
  ref.count = h->SectorCount();
  return ref;
}

holder* DaHolderRef::Resolve() const {
  if (Empty()) return nullptr;
  // The pointer counts only while the model still lists it as the same holder.
  if (ptr && FindHolder(ptr) == ptr && ptr->GetId() == id) {
    // Id 0 doesn't identify a holder, so its extent must still match as well.
    if (id != 0 || (ptr->FirstSector() == first && ptr->SectorCount() == count)) return ptr;
  }
  // The extent is not compared here, so a partition that was moved or resized is still found by
  // its id.
  if (id != 0) return FindHolderById(id);
  stddisk* d = FindDiskByNumber(disk);
  if (!d) return nullptr;
  for (holder* h = d->CurrentHolders().first; h; h = h->Next()) {
    // Start and length must both match: a reference to 1000 free sectors at 2048 no longer
    // resolves once that run shrinks to 500.
    if (h->GetId() == 0 && h->IsFreeSpace() && h->FirstSector() == first && h->SectorCount() == count) return h;
  }
  return nullptr;
}

da_computer* DaCurrentComputer(const DaContext& ctx) { return da_computer::FindById(ctx.computerId); }

stddisk* DaCurrentDisk(const DaContext& ctx) { return FindDiskByNumber(ctx.diskNumber); }

holder* DaCurrentHolder(DaContext& ctx) {
  holder* h = ctx.partition.Resolve();
  // Renews the stored pointer and extent; a failed lookup leaves the old reference in place.
  if (h) ctx.partition = DaHolderRef::Of(h);
  return h;
}

holder* DaParameterHolder(const DaContext& ctx) {
  // The parameter partition counts while its parameter data lives.
  return ctx.data ? ctx.paramPartition.Resolve() : nullptr;
}

void DaSelectComputer(DaContext& ctx, da_computer* computer) {
  ctx.computerId = da_computer::GetId(computer);
  // Only archive computers have points in time.
  ctx.archiveIndex = -1;
}

// Leaves ctx.partition alone, so it may still name a partition of another disk. A null disk keeps
// the computer.
void DaSelectDisk(DaContext& ctx, stddisk* disk) {
  ctx.diskNumber = disk ? disk->GetDiskNumber() : 0;
  if (disk) DaSelectComputer(ctx, disk->GetComputer());
}

void DaSelectPartition(DaContext& ctx, holder* h) {
  ctx.partition = DaHolderRef::Of(h);
  if (h && h->Disk()) DaSelectDisk(ctx, h->Disk());
}

// paramPartition stays set, but DaParameterHolder answers null from here on.
void DaDropParameterData(DaContext& ctx) { ctx.data.reset(); }

void DaSetModes(DaContext& ctx, bool immediate, std::uint32_t suppression, bool keepSelection) {
  ctx.suppress = suppression;
  ctx.immediate = immediate;
  // Outside the commit the disk copies' snapshots end.
  if (!immediate && !keepSelection) DaSnapshots().Reset();
  if (!keepSelection) {
    ctx.lastError = Common::Error();
    ctx.diskNumber = 0;
    ctx.pool = 0;
    ctx.partition = {};
    ctx.userProperty = 0;
    ctx.fileReplacements.clear();
    DaDropFileOperations();
    DaSelectComputer(ctx, da_computer::GetFirst());
    // Goes back to the engine flags, dropping any value set since.
    ctx.includeDynamic = (ctx.engineFlags & kDaIncludeDynamicDisks) != 0;
  }
  ctx.opMode = false;
  ctx.opCursor = -1;
  ctx.opPart = false;
  ctx.original = false;
  ctx.consistency = false;
  if (!keepSelection) {
    DaDropParameterData(ctx);
    DaResetParamState();
    ctx.paramPartition = {};
    ctx.paramsHolder = {};
    ctx.paramsEdited = false;
    ctx.restoreMode = 0;
    ctx.gptNoMsr = false;
    ctx.restoreFiles = false;
    ctx.copyDataTotal = 0;
    ctx.snapCopyFlags = kDefaultSnapCopyFlags;
  }
}

void DaSetLastError(DaContext& ctx, Common::Error error) { ctx.lastError = std::move(error); }

bool DaDiskWalkable(const DaContext& ctx, stddisk* disk) { return disk && (!disk->IsDynamic() || ctx.includeDynamic); }

// The first access creates a default entry. Map references survive later insertions, so
// RecordAncestor can hold one disk's state while it fetches another's.
DaDiskState& DaDiskStateOf(std::uint32_t diskNumber) { return DaCtx().disks[diskNumber]; }

holder* DaCurrentHolder() { return DaCurrentHolder(DaCtx()); }

// False means the visitor stopped the walk; an empty journal gives true.
bool DaForEachJournalEntry(const std::function<bool(const DaJournalEntry&)>& visit) {
  DaChangeJournal& journal = DaJournal();
  for (auto it = journal.Begin(); it != journal.End(); ++it) {
    if (!visit(*it)) return false;
  }
  return true;
}

std::uint64_t DaJournalMarkBefore(std::uint32_t n) { return DaJournal().MarkBefore(n); }

// Returns the previous value so that a caller can put it back afterwards.
bool DaSetBatchLoading(bool loading) {
  DaContext& ctx = DaCtx();
  const bool saved = ctx.batchLoading;
  ctx.batchLoading = loading;
  return saved;
}

DaWorkingModes DaGetWorkingModes() {
  const DaContext& ctx = DaCtx();
  return {ctx.tmp, ctx.immediate, ctx.suppress};
}

char16_t* DaNewWideText(const std::u16string& text) {
  // One extra unit holds the terminator: "ab" takes three, and an empty text still gives an array
  // to free.
  auto* out = new char16_t[text.size() + 1];
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = 0;
  return out;
}

char* DaNewNarrowText(const std::string& text) {
  auto* out = new char[text.size() + 1];
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = 0;
  return out;
}
