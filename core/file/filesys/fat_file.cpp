// FAT files: data moves through the file's cluster chain, whole sectors
// straight between the caller and the device and partial sectors through the
// cached cluster; the chain grows while writing, shrinks at Flush, and its
// start can be made contiguous.
#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "core/file/control_blocks.h"
#include "core/file/filesys/fat.h"
#include "core/file/filesys/fat_internal.h"

using namespace fat_detail;
namespace FatCodec = Codec::Fat;
using File = FATDriver::FATFile;

namespace {

// Offsets arrive unsigned, so a negative signed value shows up with this top bit set.
constexpr std::uint64_t kNegative = std::uint64_t{1} << 63;
// The entry stores the size in 32 bits, so each file position lies below this bound.
constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;
// Zeros written per call when a file grows by whole clusters.
constexpr std::size_t kZeroChunk = 1 << 20;

}  // namespace

// The checks run before the reference is taken and the file is registered, because the destructor
// does not run when a constructor throws. runNext starts at the entry's first cluster so that the
// first seek begins there.
File::FATFile(FATDirectory* dir, std::uint32_t index) : entryIndex(index), directory(dir) {
  const std::uint8_t* e = dir->Entry(index);
  if ((e[FatCodec::kEntryAttributesAt] & (FatCodec::kAttrDirectory | FatCodec::kAttrVolumeLabel)) ||
      e[0] == FatCodec::kEntryDeleted)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  size = ShortEntry(e).Size();
  runNext = dir->EntryCluster(e);
  directory->AddReference();
  directory->openFiles[entryIndex] = this;
}

File::~FATFile() {
  auto it = directory->openFiles.find(entryIndex);
  // A later open of the same entry replaces the pointer in the map, so the slot is erased only
  // while it still names this object.
  if (it != directory->openFiles.end() && it->second == this) directory->openFiles.erase(it);
  directory->DropReference();
}

FATDriver* File::Fat() const { return directory->fat; }
std::uint8_t* File::EntryBytes() const { return directory->Entry(entryIndex); }
std::uint32_t File::FirstCluster() const { return directory->EntryCluster(EntryBytes()); }

// Changes the entry but not the cached run, which still describes the old chain. Callers follow it
// with ResetRun.
void File::SetFirstCluster(std::uint32_t cluster) {
  directory->BeginChange();
  FatCodec::StoreEntryFirstCluster(std::span<std::uint8_t>(EntryBytes(), kEntryBytes), cluster, true);
  directory->MarkDirty(entryIndex);
}

void File::ResetRun() {
  // An empty run with runEnd at 0 means nothing has been walked yet. runNext is then the first
  // cluster, read from the entry, so the entry must be up to date before this call.
  runIndex = runStart = runEnd = 0;
  runNext = FirstCluster();
}

// ---------------------------------------------------------------------------
// Walking the chain

void File::SeekToCluster(std::uint32_t k) {
  // The cached run maps file clusters from runIndex on to disk clusters runStart up to but
  // excluding runEnd, and runNext is the link after it. On return runIndex is at most k and the
  // run reaches at least to k, so k itself may lie just past it. With disk runs 10-12 and 20-21,
  // seeking 4 from the start ends with runIndex 3 and run 20-21. Links lead only forward, so going
  // back means starting over.
  if (k < runIndex) ResetRun();
  FATDriver* fat = Fat();
  while (runIndex + (runEnd - runStart) < k) {
    ChainRun run;
    run.next = runNext;
    // The chain ended before k clusters were found, so callers may ask only for clusters the file
    // should hold.
    if (!fat->Handler().NextRun(run)) RaiseCorrupted(CORVANE_HERE);
    // A run that begins where the cached one ends is joined to it and runIndex stays put. The test
    // on runEnd keeps the empty starting state out of this case.
    if (runEnd != 0 && run.start == runEnd) {
      runEnd = run.end;
    } else {
      runIndex += runEnd - runStart;
      runStart = run.start;
      runEnd = run.end;
    }
    runNext = run.next;
    // No file holds more clusters than the volume: a longer chain loops.
    if (std::uint64_t{runIndex} + (runEnd - runStart) > fat->clusterCount) RaiseCorrupted(CORVANE_HERE);
  }
}

std::uint32_t File::Locate(std::uint32_t k, std::uint32_t want, std::uint32_t& contiguous) {
  // Cluster k may lie before the cached run (a write that grew the file into
  // a run of its own leaves the new run cached): the walk then starts again.
  SeekToCluster(k);
  // The first seek guarantees that the run does not start after k, and this one that it contains
  // k. Seeking k + 1 alone would accept a cached run starting at k + 1.
  SeekToCluster(k + 1);
  FATDriver* fat = Fat();
  const std::uint32_t d = runStart + (k - runIndex);
  contiguous = std::min(want, runEnd - d);
  // Extends the run while the next link is its direct neighbour on disk, so one transfer can cover
  // more. If no further run can be read, the caller just gets the shorter count.
  while (contiguous < want && runNext == runEnd && fat->ValidCluster(runNext)) {
    ChainRun run;
    run.next = runNext;
    if (!fat->Handler().NextRun(run)) break;
    runEnd = run.end;
    runNext = run.next;
    if (std::uint64_t{runIndex} + (runEnd - runStart) > fat->clusterCount) RaiseCorrupted(CORVANE_HERE);
    contiguous = std::min(want, runEnd - d);
  }
  return d;
}

std::uint32_t File::ClustersHeld() {
  // Walks to the end of the chain from the cached run.
  FATDriver* fat = Fat();
  // An unwalked file without a valid first cluster holds nothing. Otherwise the walk leaves the
  // chain's last run cached, and Grow relies on runEnd - 1 being the tail.
  if (runEnd == 0) {
    if (!fat->ValidCluster(runNext)) return 0;
  }
  while (fat->ValidCluster(runNext)) SeekToCluster(runIndex + (runEnd - runStart) + 1);
  return runIndex + (runEnd - runStart);
}

// Links clusters until file cluster last is held and returns the number held, which can exceed
// last + 1 if the chain was already longer. Filling the new clusters is left to the callers. With
// kNoIndex as firstWritten, a full disk always throws.
std::uint32_t File::Grow(std::uint32_t last, std::uint32_t firstWritten) {
  FATDriver* fat = Fat();
  FATHandler& table = fat->Handler();
  if (FirstCluster() == 0) {
    const std::uint32_t c = fat->AllocateCluster();  // a full disk is the caller's error here
    SetFirstCluster(c);
    ResetRun();
    dirty = true;
  }
  std::uint32_t held = ClustersHeld();
  while (held <= last) {
    std::uint32_t c = 0;
    try {
      c = fat->AllocateCluster();
    } catch (const FileDiskFull&) {
      // Once the first cluster written is held, a write is shortened to
      // what fits.
      if (firstWritten == kNoIndex || held <= firstWritten) throw;
      return held;
    }
    const std::uint32_t tail = runEnd - 1;
    table.SetEntry(tail, c);
    // A cluster next to the tail lengthens the cached run; any other starts a run of its own.
    // After run 10-12 at runIndex 0, getting cluster 20 gives runIndex 3 and run 20-20.
    if (c == runEnd) {
      ++runEnd;
    } else {
      runIndex += runEnd - runStart;
      runStart = c;
      runEnd = c + 1;
    }
    runNext = fat->EndOfChain();
    ++held;
    dirty = true;
  }
  return held;
}

// ---------------------------------------------------------------------------
// Reading and writing

std::uint32_t File::NextPiece(std::uint64_t pos, std::uint32_t left, std::uint64_t& clusterSector) {
  // Returns how many bytes from pos lie in one stretch on disk, at most left. clusterSector is the
  // first sector of the cluster holding pos, not of pos itself, so callers add the offset within
  // the cluster.
  FATDriver* fat = Fat();
  const std::uint32_t c = fat->ClusterBytes();
  const std::uint32_t k = static_cast<std::uint32_t>(pos / c);
  const std::uint32_t o = static_cast<std::uint32_t>(pos % c);
  std::uint32_t contiguous = 0;
  // Clusters touched, rounded up, in 64 bits so that a large left cannot wrap. With 4096-byte
  // clusters, pos 5000 and left 10000, o is 904 and want is 3; if only two are contiguous, the
  // piece is 8192 - 904 = 7288 bytes.
  const std::uint32_t want = static_cast<std::uint32_t>((std::uint64_t{o} + left + c - 1) / c);
  clusterSector = fat->ClusterSector(Locate(k, want, contiguous));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(left, std::uint64_t{contiguous} * c - o));
}

void File::Read(void* buffer, std::uint64_t offset, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  // Reading at or past the end is no error: done stays 0.
  if (offset >= kFourGiB || offset >= size || count == 0) return;
  count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, size - offset));
  FATDriver* fat = Fat();
  const std::uint32_t c = fat->ClusterBytes();
  const std::uint32_t ss = fat->SectorSize();
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint64_t pos = offset;
  std::uint32_t left = count;
  while (left) {
    const std::uint32_t o = static_cast<std::uint32_t>(pos % c);
    std::uint64_t pieceStart = 0;
    const std::uint32_t piece = NextPiece(pos, left, pieceStart);
    std::uint32_t moved = 0;
    // With 4096-byte clusters and 512-byte sectors, reading 10000 contiguous bytes from offset 100
    // takes 3996 through the cache to reach the cluster's end, then 5632 directly, then the last
    // 372 through the cache.
    if (o % ss != 0) {
      // A start inside a sector: the first cluster through the cache.
      FileSystemDriver::Buffer cluster = fat->GetBuffer(pieceStart, fat->sectorsPerCluster);
      moved = std::min(piece, c - o);
      std::memcpy(out, cluster.Data() + o, moved);
    } else {
      const std::uint32_t whole = piece / ss * ss;
      if (whole) {
        fat->ReadNoCache(out, pieceStart + o / ss, whole / ss, fat->sectorsPerCluster, fat->firstDataSector);
        moved = whole;
      } else {
        // Less than one sector left: the last cluster through the cache.
        FileSystemDriver::Buffer cluster = fat->GetBuffer(pieceStart, fat->sectorsPerCluster);
        // At a sector boundary a piece below one sector means that little is left, so it cannot
        // cross the cluster's end.
        moved = piece;
        std::memcpy(out, cluster.Data() + o, moved);
      }
    }
    out += moved;
    pos += moved;
    left -= moved;
    done += moved;
  }
}

void File::Write(const void* buffer, std::uint64_t offset, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  if (count == 0) return;
  if (offset & kNegative) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  FATDriver* fat = Fat();
  const std::uint32_t ss = fat->SectorSize();
  // A write past the end first grows the file, so the gap reads as zeros.
  if (offset > size) Truncate(offset);
  // Growth stops one sector short of 4 GiB, but a file already larger can still be rewritten up to
  // its own size. At the limit, done stays 0 without an error.
  const std::uint64_t limit = std::max<std::uint64_t>(size, kFourGiB - ss);
  if (offset >= limit) return;
  count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, limit - offset));
  const std::uint32_t c = fat->ClusterBytes();
  const std::uint32_t last = static_cast<std::uint32_t>((offset + count - 1) / c);
  const std::uint32_t held = Grow(last, static_cast<std::uint32_t>(offset / c));
  // Grow guarantees that the first written cluster is held, so something remains to write. With
  // 4096-byte clusters, offset 8000, count 10000 and 3 clusters held, count becomes 12288 - 8000 =
  // 4288.
  if (held <= last) count = static_cast<std::uint32_t>(std::uint64_t{held} * c - offset);

  const auto* in = static_cast<const std::uint8_t*>(buffer);
  std::uint64_t pos = offset;
  std::uint32_t left = count;
  while (left) {
    const std::uint32_t o = static_cast<std::uint32_t>(pos % c);
    std::uint64_t pieceStart = 0;
    const std::uint32_t piece = NextPiece(pos, left, pieceStart);
    std::uint32_t moved = 0;
    const std::uint32_t whole = o % ss == 0 ? piece / ss * ss : 0;
    if (whole) {
      fat->WriteNoCache(in, pieceStart + o / ss, whole / ss);
      moved = whole;
    } else {
      // A partial sector: through the cached cluster. It is not read when the
      // write covers it whole, or starts it at the end of the file (what lies
      // after the end is then zeroed).
      moved = std::min(piece, c - o);
      const bool covers = o == 0 && moved == c;
      // Only a write at a cluster's start qualifies; when the end lies inside a cluster, the
      // earlier bytes must be read in and kept. Appending 100 bytes at size 8192 with 4096-byte
      // clusters zeroes the other 3996.
      const bool atEnd = o == 0 && pos == size;
      FileSystemDriver::Buffer cluster = fat->GetBuffer(pieceStart, fat->sectorsPerCluster, covers || atEnd);
      cluster.PrepareToWrite();
      std::memcpy(cluster.Data() + o, in, moved);
      if (atEnd && !covers) std::memset(cluster.Data() + o + moved, 0, c - o - moved);
      cluster.SetDirty();
    }
    in += moved;
    pos += moved;
    left -= moved;
    done += moved;
    // The size follows each finished piece, so an exception midway leaves it covering only what
    // was written. dirty is set even when the size stays the same, because Flush also stamps the
    // times.
    if (pos > size) size = static_cast<std::uint32_t>(pos);
    dirty = true;
  }
}

void File::Truncate(std::uint64_t newSize) {
  if (newSize == size) return;
  if (newSize & kNegative) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  // Shrinking changes only the size in memory; the clusters stay linked until Flush.
  if (newSize < size) {
    size = static_cast<std::uint32_t>(newSize);
    dirty = true;
    return;
  }
  FATDriver* fat = Fat();
  const std::uint32_t ss = fat->SectorSize();
  if (newSize > kFourGiB - ss) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  const std::uint32_t c = fat->ClusterBytes();
  // Growing from 10000 to 20000 bytes with 4096-byte clusters gives first 2, o 1808 and last 4:
  // cluster 2 is zeroed from byte 1808, clusters 3 and 4 whole.
  const std::uint32_t first = size / c;
  const std::uint32_t o = size % c;
  const std::uint32_t last = static_cast<std::uint32_t>((newSize - 1) / c);
  const std::uint32_t neededBefore = (size + c - 1) / c;
  try {
    static_cast<void>(Grow(last, kNoIndex));
  } catch (const FileDiskFull&) {
    // The clusters added for the failed growth go back.
    if (Fat()->ValidCluster(FirstCluster())) {
      ResetRun();
      const std::uint32_t held = ClustersHeld();
      if (held > neededBefore) {
        const std::uint32_t keep = neededBefore;
        if (keep == 0) {
          const std::uint32_t chain = FirstCluster();
          SetFirstCluster(0);
          ResetRun();
          fat->FreeClusterChain(chain);
        } else {
          SeekToCluster(keep);
          const std::uint32_t tail = runStart + (keep - 1 - runIndex);
          const std::uint32_t release = tail + 1 < runEnd ? tail + 1 : runNext;
          runEnd = tail + 1;
          runNext = fat->EndOfChain();
          fat->Handler().SetEntry(tail, fat->EndOfChain());
          if (fat->ValidCluster(release)) fat->FreeClusterChain(release);
        }
      }
    }
    throw;
  }
  // The old end's cluster is zeroed past the old end; the clusters after it
  // are zeroed whole.
  std::vector<std::uint8_t> zeros;
  // The range is zeroed whether or not its clusters are new, since an earlier shrink may have left
  // old data in clusters still linked.
  for (std::uint32_t k = first; k <= last;) {
    if (k == first && o != 0) {
      std::uint32_t contiguous = 0;
      const std::uint32_t d = Locate(k, 1, contiguous);
      FileSystemDriver::Buffer cluster = fat->GetBuffer(fat->ClusterSector(d), fat->sectorsPerCluster);
      cluster.PrepareToWrite();
      std::memset(cluster.Data() + o, 0, c - o);
      cluster.SetDirty();
      ++k;
      continue;
    }
    std::uint32_t contiguous = 0;
    const std::uint32_t d = Locate(k, last - k + 1, contiguous);
    if (zeros.empty()) zeros.assign(std::max<std::size_t>(kZeroChunk, c) / c * c, 0);
    std::uint64_t sector = fat->ClusterSector(d);
    std::uint64_t sectors = std::uint64_t{contiguous} * fat->sectorsPerCluster;
    // A long stretch goes out in chunks: 300 clusters of 4096 bytes are 2400 sectors of 512,
    // written as 2048 and then 352.
    while (sectors) {
      const std::uint64_t n = std::min<std::uint64_t>(sectors, zeros.size() / ss);
      fat->WriteNoCache(zeros.data(), sector, n);
      sector += n;
      sectors -= n;
    }
    k += contiguous;
  }
  // Set only after the zeroing, so a failed write leaves the old size in force.
  size = static_cast<std::uint32_t>(newSize);
  dirty = true;
}

// ---------------------------------------------------------------------------
// The entry

void File::Flush() {
  if (!dirty) return;
  FATDriver* fat = Fat();
  directory->BeginChange();
  std::uint8_t* e = EntryBytes();
  ShortEntry(e).SetSize(size);
  // Held in 64 bits so that rounding up a size close to 4 GiB cannot wrap.
  const std::uint64_t c = fat->ClusterBytes();
  const std::uint32_t need = static_cast<std::uint32_t>((std::uint64_t{size} + c - 1) / c);
  // The chain, not the size the entry held before, tells what goes back: a
  // file that grew and was cut back while open never had its larger size
  // written.
  const std::uint32_t held = fat->ValidCluster(FirstCluster()) ? ClustersHeld() : 0;
  if (need < held) {
    std::uint32_t release = 0;
    if (need > 0) {
      // ClustersHeld left the last run cached. If that run starts exactly at need, seeking need
      // alone would stay there, while the last kept cluster lies in the run before.
      SeekToCluster(need - 1);
      SeekToCluster(need);
      // d is one past the last kept cluster. With runs 10-12 and 20-21, need 2 gives d 12, inside
      // the run, so 12 is released; need 3 gives d 13, the run's end, so release is runNext, 20.
      // runNext must be read before it is overwritten.
      const std::uint32_t d = runStart + need - runIndex;
      release = d < runEnd ? d : runNext;
      runEnd = d;
      runNext = fat->EndOfChain();
      // The kept part is ended before the rest is freed, so it never links to a freed cluster.
      fat->Handler().SetEntry(d - 1, fat->EndOfChain());
    } else {
      release = FirstCluster();
      // Stored directly because BeginChange above and MarkDirty below already enclose this change.
      // ResetRun must come after it, as it reads the entry.
      FatCodec::StoreEntryFirstCluster(std::span<std::uint8_t>(e, kEntryBytes), 0, true);
      ResetRun();
    }
    if (fat->ValidCluster(release)) fat->FreeClusterChain(release);
  }
  std::uint16_t date = 0, time = 0;
  if (FATDriver::ToFatTime(Common::GetCurrentTimeMs(), &date, &time, nullptr)) {
    ShortEntry(e).SetWriteDate(date);
    ShortEntry(e).SetWriteTime(time);
    ShortEntry(e).SetAccessDate(date);
  }
  directory->MarkDirty(entryIndex);
  // Cleared last, so an exception earlier leaves the file dirty and the next Flush tries again.
  dirty = false;
}

void File::SetTime(std::int64_t modification, std::int64_t creation, std::int64_t access) {
  // Pending changes go out first, because a later Flush would stamp the current time over the
  // times set here. A time of 0 leaves its field unchanged.
  Flush();
  directory->BeginChange();
  std::uint8_t* e = EntryBytes();
  std::uint16_t date = 0, time = 0;
  std::uint8_t ten = 0;
  const auto entry = ShortEntry(e);
  if (modification && FATDriver::ToFatTime(modification, &date, &time, nullptr)) {
    entry.SetWriteDate(date);
    entry.SetWriteTime(time);
  }
  if (creation && FATDriver::ToFatTime(creation, &date, &time, &ten)) {
    entry.SetCreateDate(date);
    entry.SetCreateTime(time);
    entry.SetCreateTenths(ten);
  }
  if (access && FATDriver::ToFatTime(access, &date, nullptr, nullptr)) entry.SetAccessDate(date);
  directory->MarkDirty(entryIndex);
}

void File::GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector, std::uint64_t& runLength) {
  FATDriver* fat = Fat();
  const std::uint32_t ss = fat->SectorSize();
  // Only a sector-aligned offset inside the file has a location.
  if (offset >= kFourGiB || offset >= size || offset % ss != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileEndOfFile);
  const std::uint64_t s = offset / ss;
  const std::uint32_t k = static_cast<std::uint32_t>(s / fat->sectorsPerCluster);
  const std::uint32_t r = static_cast<std::uint32_t>(s % fat->sectorsPerCluster);
  // The cluster and every cluster after it on disk, up to the file's end.
  const std::uint32_t left = static_cast<std::uint32_t>((std::uint64_t{size} - 1) / fat->ClusterBytes()) - k + 1;
  std::uint32_t clusters = 0;
  const std::uint32_t d = Locate(k, left, clusters);
  startSector = fat->ClusterSector(d) + r;
  // Counts whole clusters, so it can run past the file's last byte. With 8 sectors per cluster,
  // sector 10 gives k 1 and r 2, and four contiguous clusters give 30 sectors.
  runLength = std::uint64_t{clusters} * fat->sectorsPerCluster - r;
}

void File::IOCTL(ControlBlock* control) {
  // The code tells which block type this is, so the cast depends on the caller pairing the two
  // correctly.
  if (control && control->code == ControlCode::kDefragment) {
    Defragment(static_cast<DefragmentBlock*>(control)->bytes);
    return;
  }
  FileObject::IOCTL(control);
}

// ---------------------------------------------------------------------------
// Making the start contiguous

void File::Defragment(std::uint64_t bytes) {
  if (bytes == 0 || (bytes & kNegative) || size == 0) return;
  FATDriver* fat = Fat();
  FATHandler& table = fat->Handler();
  const std::uint64_t c = fat->ClusterBytes();
  const std::uint64_t n = std::min<std::uint64_t>(bytes, size);
  // Clusters needed for the first n bytes: 10000 bytes in 4096-byte clusters need 3.
  const std::uint32_t k = static_cast<std::uint32_t>((n - 1) / c + 1);
  SeekToCluster(k - 1);
  SeekToCluster(k);
  // Neighbouring runs are joined while seeking, so a run from file cluster 0 with at least k
  // clusters means there is nothing to move.
  if (runIndex == 0 && runEnd - runStart >= k) return;

  // k free clusters in a row, from the driver's free run on.
  FreeRun& free = fat->freeRun;
  bool fresh = false;
  if (free.start == free.end) {
    if (!table.FindFreeRun(free)) RaiseDiskFull(CORVANE_HERE);
    fresh = true;
  }
  if (free.end - free.start < k) {
    const std::uint32_t s0 = free.start;
    // A run just found already carries the hint for the next search; an older one is searched on
    // from its end.
    if (!fresh) free.hint = free.end;
    for (std::uint64_t searches = 0;; ++searches) {
      if (searches > std::uint64_t{fat->clusterCount} + 2) RaiseDiskFull(CORVANE_HERE);
      FreeRun found;
      found.hint = free.hint;
      if (!table.FindFreeRun(found)) RaiseDiskFull(CORVANE_HERE);
      // Meeting the starting point again means the search has gone round the volume without
      // finding k in a row.
      if (found.start <= s0 && s0 < found.end) RaiseDiskFull(CORVANE_HERE);
      // A neighbouring find lengthens the candidate; any other replaces it.
      if (found.start == free.end) {
        free.end = found.end;
      } else {
        free.start = found.start;
        free.end = found.end;
      }
      free.hint = found.hint;
      if (free.end - free.start >= k) break;
    }
  }
  const std::uint32_t g = free.start;
  free.start += k;

  // The disk cluster of file cluster k: the rest of the chain, or its end.
  const std::uint32_t rest = k < runIndex + (runEnd - runStart) ? runStart + (k - runIndex) : runNext;
  for (std::uint32_t i = 0; i + 1 < k; ++i) table.SetEntry(g + i, g + i + 1);
  table.SetEntry(g + k - 1, rest);

  // The old clusters' data moves with their buffers; the old clusters are freed.
  ChainRun run;
  run.next = FirstCluster();
  std::uint32_t moved = 0;
  while (moved < k) {
    if (!table.NextRun(run)) RaiseCorrupted(CORVANE_HERE);
    // Stops at file cluster k, since the clusters from there on stay in place and are linked from
    // the new part.
    const std::uint32_t end = std::min<std::uint32_t>(run.end, run.start + (k - moved));
    for (std::uint32_t old = run.start; old < end; ++old, ++moved) {
      const std::uint64_t target = fat->ClusterSector(g + moved);
      fat->ReleaseCachedRange(target);
      FileSystemDriver::Buffer data = fat->GetBuffer(fat->ClusterSector(old), fat->sectorsPerCluster);
      data.PrepareToWrite();
      data.Move(target);
      // Clearing entries does not disturb the walk, because NextRun has already put the following
      // link in run.next.
      table.SetEntry(old, 0);
    }
  }
  // The entry switches to the new start after all k clusters have moved. The cached run still
  // names freed clusters, so it is reset next.
  SetFirstCluster(g);
  ResetRun();
}
