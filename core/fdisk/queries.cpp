/*
 * Walks the model of computers, disks and holders and answers searches over it. NextDisk and
 * NextHolder are the base steps: called with null they start, and called with the last result they
 * go on, so the model-wide searches are plain loops over them. Searches by number or extent read a
 * disk's current list, while the table areas and the platform-volume search run a read-only
 * HolderWalker over a table record. Sector arithmetic here takes GetSize() as the number of the
 * last sector, so a disk holds GetSize() + 1 sectors.
 */
#include "core/fdisk/queries.h"

#include "core/fdisk/computer.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/vollocat.h"
#include "core/fdisk/volume.h"
#include "core/fdisk/walker.h"

#include <algorithm>

stddisk* NextDisk(stddisk* disk) {
  if (disk && disk->NextDisk()) return disk->NextDisk();
  da_computer* computer = disk ? da_computer::NextComputer(disk->GetComputer()) : da_computer::GetFirst();
  // A disk that belongs to no computer ends the walk here, whatever NextComputer answered for its
  // null computer.
  if (disk && !disk->GetComputer()) return nullptr;
  // Computers without disks are skipped, so null means that the whole model is done.
  for (; computer; computer = da_computer::NextComputer(computer)) {
    if (computer->FirstDisk()) return computer->FirstDisk();
  }
  return nullptr;
}

holder* NextHolder(holder* h, da_computer* computer) {
  if (h && h->Next()) return h->Next();
  stddisk* disk = h ? h->Disk() : nullptr;
  // With a computer given the step stays on that computer's disks; otherwise it crosses to the
  // next computer through NextDisk.
  auto advance = [computer](stddisk* d) -> stddisk* {
    if (computer) return d ? d->NextDisk() : computer->FirstDisk();
    return NextDisk(d);
  };
  // A holder without a disk has to end the walk: advance(nullptr) would start again at the first
  // disk, and a caller's loop might never finish.
  if (h && !disk) return nullptr;
  for (disk = advance(disk); disk; disk = advance(disk)) {
    if (disk->CurrentHolders().first) return disk->CurrentHolders().first;
  }
  return nullptr;
}

holder* FindHolder(holder* h) {
  if (!h) return nullptr;
  for (holder* p = NextHolder(nullptr); p; p = NextHolder(p)) {
    // Only the pointer value is compared and h is never read, so a caller can ask about a holder
    // that may have left the lists.
    if (p == h) return p;
  }
  return nullptr;
}

holder* FindHolderById(std::uint32_t id) {
  // Walks made with kWalkZeroIds give holders the id 0, so 0 cannot single one out.
  if (id == 0) return nullptr;
  for (holder* p = NextHolder(nullptr); p; p = NextHolder(p)) {
    if (p->GetId() == id) return p;
  }
  return nullptr;
}

stddisk* FindDiskByNumber(std::uint32_t number) {
  if (number == 0) return nullptr;
  for (stddisk* d = NextDisk(nullptr); d; d = NextDisk(d)) {
    if (d->GetDiskNumber() == number) return d;
  }
  return nullptr;
}

stddisk* FindDiskByPosition(da_computer* computer, std::uint32_t position, const FdiskDiskFilter* filter) {
  if (!computer) return nullptr;
  for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) {
    if (d->GetListPosition() == position && (!filter || filter->Accept(d))) return d;
  }
  return nullptr;
}

stddisk* FindDiskBySignature(da_computer* computer, std::uint32_t signature, bool* duplicate,
                             const FdiskDiskFilter* filter) {
  if (duplicate) *duplicate = false;
  if (!computer) return nullptr;
  stddisk* found = nullptr;
  for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) {
    if (d->GetNtSignature() != signature || (filter && !filter->Accept(d))) continue;
    // The second match settles the question, so the search stops there; the first disk found is
    // still the one returned. Signature 0 gets no special treatment and matches disks that answer
    // 0.
    if (found) {
      if (duplicate) *duplicate = true;
      break;
    }
    found = d;
  }
  return found;
}

holder* FindHolderByNumber(stddisk* disk, std::uint32_t number, std::uint32_t numbering) {
  if (!disk || number == 0) return nullptr;
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    if (h->GetNumberInScheme(numbering) == number) return h;
  }
  return nullptr;
}

holder* FindHolderByExtent(stddisk* disk, std::uint64_t first, std::uint64_t count) {
  if (!disk) return nullptr;
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    // An overlap is enough, an equal extent is not required; when several holders overlap the
    // range, the first in list order wins.
    if (h->Disk() && h->Disk()->GetDiskNumber() == disk->GetDiskNumber() && ExtentsOverlap(*h, first, count)) return h;
  }
  return nullptr;
}

// Sweeps the list once, with `from` as the first sector not yet covered. With GetSize() 99 and
// holders on sectors 10-19 and 30-39, the gaps are {0, 10}, {20, 10} and {40, 60}. The sweep
// relies on the list being ordered by first sector.
std::vector<DiskRegion> GetDiskGaps(stddisk* disk) {
  std::vector<DiskRegion> regions;
  if (!disk) return regions;
  const std::uint64_t last = disk->GetSize();
  std::uint64_t from = 0;
  auto addGap = [&](std::uint64_t to) {  // the gap from `from` up to the sector before `to`
    if (to > from) regions.push_back({from, to - from});
  };
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    if (!h->OccupiesSpace()) continue;
    // The cap keeps a gap from running past the disk when a holder starts beyond its end.
    addGap(std::min(h->FirstSector(), last + 1));
    // The maximum keeps a holder nested in an earlier one from pulling `from` back: after 10-49, a
    // holder on 20-29 leaves it at 50.
    from = std::max(from, h->FirstSector() + h->SectorCount());
  }
  addGap(last + 1);
  return regions;
}

namespace {

std::vector<DiskRegion> TableAreas(stddisk* disk, PartitionTableRecord* saved, bool topAreaOnly) {
  struct Seen {
    std::uint64_t first, count;
    bool topTable, mainTable;
  };
  // The walk's results are copied into plain values, so the area arithmetic below needs neither
  // the walker nor its holders once Finish has run.
  std::vector<Seen> seen;
  bool hasTableHolder = false;
  {
    HolderWalker walker(disk, kWalkReadOnly, saved);
    for (bool more = !walker.AtEnd(); more; more = walker.Next()) {
      const holder* h = walker.Current();
      if (!h) continue;
      seen.push_back({h->FirstSector(), h->SectorCount(), h->WantsTableVolume(), h->IsMainTable()});
    }
    hasTableHolder = walker.Table().HasHolder();
    walker.Finish();
  }

  // The leading area: one track or 256 KiB, whichever is larger, but not
  // into the first holder other than the MBR, nor past the disk.
  const DiskGeometry* g = disk->GetGeometry();
  const std::uint32_t sectorSize = disk->GetSectorSize();
  // With 512-byte sectors and 63 sectors per track this is max(63, 512) = 512; with 4096-byte
  // sectors it is max(63, 64) = 64. Missing geometry or a zero sector size counts as 0, which also
  // avoids a division by zero.
  std::uint64_t leadingEnd = std::max<std::uint64_t>(g ? g->sectorsPerTrack : 0, sectorSize ? 262144 / sectorSize : 0);
  for (const Seen& s : seen) {
    // A first partition at sector 63 cuts an area of 512 sectors down to 63; one at sector 2048
    // leaves it alone.
    if (!s.topTable) leadingEnd = std::min(leadingEnd, s.first);
  }
  leadingEnd = std::min(leadingEnd, disk->GetSize() + 1);

  std::vector<DiskRegion> regions;
  for (const Seen& s : seen) {
    if (!s.mainTable) continue;
    if (s.topTable) {
      // Inserted at the front, so the MBR's area leads the result wherever the walk met its
      // holder.
      regions.insert(regions.begin(), DiskRegion{0, leadingEnd});
      continue;
    }
    if (topAreaOnly) continue;
    DiskRegion r{s.first, s.count};
    if (hasTableHolder && r.count != 0) {
      const std::uint64_t last = r.first + r.count - 1;
      if (last < leadingEnd) continue;
      if (r.first < leadingEnd) r = {leadingEnd, last - leadingEnd + 1};
    }
    regions.push_back(r);
  }
  return regions;
}

}  // namespace

std::optional<std::vector<DiskRegion>> GetDiskRegions(stddisk* disk, bool gaps, bool topAreaOnly) {
  PartitionTableRecord* saved = disk ? disk->GetTableRecord(kRecordSaved) : nullptr;
  // The saved record is required even for gaps, although GetDiskGaps reads just the current list.
  if (!saved) return std::nullopt;
  if (gaps) return GetDiskGaps(disk);
  return TableAreas(disk, saved, topAreaOnly);
}

std::uint64_t GetRegionsTotal(stddisk* disk, bool gaps, bool topAreaOnly) {
  std::uint64_t total = 0;
  // A disk without a saved record totals 0, the same as one with no regions; callers that must
  // tell them apart need GetDiskRegions.
  if (const auto regions = GetDiskRegions(disk, gaps, topAreaOnly)) {
    for (const DiskRegion& r : *regions) total += r.count;
  }
  return total;
}

void ToggleLetterBit(holder* h) {
  da_computer* computer = h ? h->GetComputer() : nullptr;
  if (!computer || (computer->Options() & kOptToggleSavedLetter) == 0) return;
  const std::uint8_t letter = h->GetLetter();
  if (letter < 'A' || letter > 'Z') return;
  // Adding 32 keeps A and B from going negative: A gives -2 + 32 = 30. The remainder brings the
  // other letters back into range: E gives 34 % 32 = 2.
  const std::uint32_t bit = 1u << ((letter - 'C' + 32u) % 32u);
  // The bit is flipped, not set, so a second call for the same letter undoes the first. The
  // current free-letter mask is passed through unchanged.
  computer->SetFreeLetters(computer->FreeLetters(), computer->SavedFreeLetters() ^ bit);
}

holder* FindFirstHolder(da_computer* computer, std::uint32_t volumeId) {
  if (!computer || volumeId == 0) return nullptr;
  for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
    holder* found = nullptr;
    HolderWalker walker(disk, kWalkReadOnly);
    for (bool more = !walker.AtEnd(); more && !found; more = walker.Next()) {
      holder* h = walker.Current();
      // The loop still takes one more step after a match, so the holder is kept in `found` and not
      // read from the walker again. Finish then runs whether or not there was a match.
      if (h && h->VolHandler() && h->VolHandler()->GetId() == volumeId) found = h;
    }
    walker.Finish();
    if (found) return found;
  }
  return nullptr;
}

holder* FindHolderByLocation(file_object* location) {
  if (!location) return nullptr;
  PhysLocationRecord request;
  if (SendLocationRequest(location, request).HasError()) return nullptr;
  // A holder id in the answer settles the search; the computer and path are used just when it is
  // 0.
  if (request.holderId != 0) return FindHolderById(request.holderId);
  da_computer* computer = da_computer::FindByKey(request.computerId, CurrentLocalComputer());
  if (!computer) return nullptr;
  std::uint32_t volumeId = 0;
  if (computer->SbGetVolIndexByDir(request.path, volumeId).HasError()) return nullptr;
  return FindFirstHolder(computer, volumeId);
}
