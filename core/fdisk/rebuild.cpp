/*
 * Rebuilds the layout model of a computer's disks after a change. RebuildHolderLists walks each
 * present disk again, puts free-space holders into the gaps and sets the alignment switches, then
 * deals the drive letters of the emulated systems over the finished lists. The order matters:
 * letters depend on the holders and types of several disks, so they come after the last walk. The
 * switches on the disk are shared state, since CheckAlignment reads them while the rebuild is
 * still working them out. Type normalization and placeholder release change the model first and
 * then rebuild through the same path.
 */
#include "core/fdisk/rebuild.h"

#include <algorithm>
#include <set>
#include <vector>

#include "core/fdisk/computer.h"
#include "core/fdisk/disklist.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/parttypes.h"
#include "core/fdisk/gpt.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/rawdisk.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/walker.h"

namespace {

// Both ends are inclusive: a single sector has first equal to last.
struct Range {
  std::uint64_t first;
  std::uint64_t last;
};

void SetAllSwitches(stddisk* disk, bool on) {
  for (int mode = 0; mode < 3; ++mode) {
    for (int kind = 0; kind < 5; ++kind) disk->SetAlignmentCheck(mode, kind, on);
  }
}

// Marks every table of the disk's current layout that waits to be written
// as not written; true when there was one.
bool RefuseTableWrites(stddisk* disk) {
  bool any = false;
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    if (!h->IsTableHolder() || !h->IsModified()) continue;
    h->SetStateBits(kHolderWriteFailed);
    any = true;
  }
  return any;
}

// `failed` is only ever set to true here, so one flag can collect the result over several disks;
// the caller clears it beforehand.
void RebuildDisk(stddisk* disk, std::uint32_t walkMode, bool* failed) {
  disk->ClearHolders();
  const PartitionTableRecord* before = disk->GetTableRecord(kRecordCurrent);
  // A walk over an empty record reads the layout from the disk; one over the
  // layout the model holds reads no table.
  const bool fresh = before && !before->HasHolder();
  // An unread disk's tables are not written: what the drive holds is not
  // known, and a write could only be made blind. A write-back asked for
  // then fails when there was something to write.
  const bool blind = !fresh && disk->LayoutUnread() && (walkMode & kWalkWriteBack) != 0;
  // The walk itself still runs; only its write bit is taken away.
  if (blind) walkMode &= ~std::uint32_t{kWalkWriteBack};
  // Compared again after the walk: a count that moved means that a read failed during it.
  const std::uint64_t failedReads = disk->FailedReads();
  // Without the build bit the walk leaves placeholders out of the list.
  if (WalkDisk(disk, walkMode | kWalkUpdateRecord) && failed) *failed = true;
  if (fresh) {
    // A read that failed part-way is no layout: the disk keeps the one it
    // had and is walked again over it.
    if (disk->SettleFreshRead(disk->FailedReads() != failedReads)) {
      // The failed walk may have listed holders already, so the list is emptied before the second
      // walk, which runs without the caller's write and collapse bits.
      disk->ClearHolders();
      WalkDisk(disk, kWalkUpdateRecord);
    }
  } else if (auto* plain = dynamic_cast<plain_disk*>(disk)) {
    plain->DropLastKnown();
  }
  // This has to follow the walk, because it searches the holder list that the walk has just
  // filled.
  if (blind && RefuseTableWrites(disk) && failed) *failed = true;

  // Occupied ranges, merged where they overlap or touch.
  std::vector<Range> ranges;
  for (holder* h = disk->CurrentHolders().last; h; h = h->Prev()) {
    if (h->SectorCount() != 0) ranges.push_back({h->FirstSector(), h->LastSector()});
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<Range> merged;
  for (const Range& r : ranges) {
    // With inclusive ends, {0, 62} and {63, 1000} touch and become {0, 1000}. The max keeps the
    // outer end when a range lies inside the previous one, as partitions do inside an extended
    // one. Afterwards at least one free sector lies between neighbours, which the gap arithmetic
    // below relies on.
    if (!merged.empty() && r.first <= merged.back().last + 1) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }

  // CheckAlignment refuses any rule whose switch is off, so all are turned on while the gaps are
  // measured; the real settings follow after the loop.
  SetAllSwitches(disk, true);
  std::uint64_t usableEnd = disk->GetSize();
  const PartitionTableRecord* record = disk->GetTableRecord(kRecordCurrent);
  if (record && record->mbrHolder && record->tableKind == kTableMbr) {
    usableEnd = std::min<std::uint64_t>(usableEnd, 0xFFFFFFFFull);  // MBR entries hold 32-bit sectors
  }
  std::vector<Range> gaps;
  if (merged.empty()) {
    gaps.push_back({0, usableEnd});
  } else {
    if (merged.back().last < usableEnd) gaps.push_back({merged.back().last + 1, usableEnd});
    // Ranges {0, 62}, {2048, 4095} and {8192, 9999} with an end of 20479 give {10000, 20479}, then
    // {4096, 8191}, then {63, 2047}. A gap that begins past usableEnd fails the from <= to test
    // and is dropped.
    for (std::size_t i = merged.size() - 1; i > 0; --i) {
      const std::uint64_t from = merged[i - 1].last + 1;
      const std::uint64_t to = std::min(merged[i].first - 1, usableEnd);
      if (from <= to) gaps.push_back({from, to});
    }
  }

  // Records which mode and kind pairs fit at least one gap, including gaps that are not kept.
  bool counted[3][5] = {};
  bool keptAny = false;
  for (const Range& g : gaps) {
    auto* free = new holder(disk, g.first, g.last - g.first + 1);
    bool keep = false;
    for (int mode = 0; mode < 3; ++mode) {
      for (int kind = 0; kind < 5; ++kind) {
        const bool fits = CheckAlignment(free, mode, AlignmentSetting{0, kind});
        counted[mode][kind] |= fits;
        // Only mode 2 with a kind from 1 to 4 earns a gap its place in the list; fitting kind 0 or
        // the other modes alone is not enough.
        if (mode == 2 && kind >= 1 && fits) keep = true;
      }
    }
    if (!keep) {
      delete free;
      continue;
    }
    keptAny = true;
    holder* after = nullptr;
    // The scan runs to the end of the list so that the last holder starting at or before the gap
    // wins; a gap inside an extended partition thus lands behind the holders that start ahead of
    // it.
    for (holder* p = disk->CurrentHolders().first; p; p = p->Next()) {
      if (p->FirstSector() <= free->FirstSector()) after = p;
    }
    disk->CurrentHolders().InsertAfter(after, free);
  }

  // The final switches are the overlap of two conditions: the table layout allows the pair, and
  // some gap fits it. When no gap was kept, everything stays off.
  SetAllSwitches(disk, false);
  auto* plain = dynamic_cast<plain_disk*>(disk);
  if (plain) plain->SetExtraAlignmentSwitch(false);
  if (keptAny) {
    RefreshDiskAlignmentState(disk);
    bool mixedOn = false;
    for (int kind = 1; kind < 5; ++kind) mixedOn |= disk->IsAlignmentCheckOn(2, kind);
    // Tested before the unfitting pairs are removed, so it depends on the table layout alone and
    // not on the size of the gaps.
    if (!mixedOn && plain) plain->SetExtraAlignmentSwitch(true);
    for (int mode = 0; mode < 3; ++mode) {
      for (int kind = 0; kind < 5; ++kind) {
        if (!counted[mode][kind]) disk->SetAlignmentCheck(mode, kind, false);
      }
    }
  }
}

// ---- Drive letters that each emulated operating system would give ----

// Types a scheme letters, and whether it letters only the first match of a table.
bool SchemeTakesType(std::uint32_t scheme, std::uint8_t type) {
  const bool smallFat = type == 0x01 || type == 0x04 || type == 0x06;
  const bool fat32OrLba = type == 0x0B || type == 0x0C || type == 0x0E;
  switch (scheme) {
    case 1:
    case 2:
      return smallFat;
    case 3:
      return smallFat || fat32OrLba;
    case 4:
    case 6:
      return smallFat || type == 0x07;
    case 7:
      return smallFat || fat32OrLba || type == 0x07;
    // Schemes 0 and 5 are lettered during the table walk in AssignAllSchemeLetters and do not come
    // through here.
    default:
      return false;
  }
}

bool SchemeFirstOnly(std::uint32_t scheme) { return scheme == 2 || scheme == 3 || scheme == 4; }
bool SchemeFollowsLbaLinks(std::uint32_t scheme) { return scheme == 3 || scheme == 7; }
bool IsLbaTypeByte(std::uint8_t type) { return type == 0x0C || type == 0x0E || type == 0x0F; }

MbrTableHolder* TopMbr(stddisk* disk) {
  PartitionTableRecord* record = disk->GetTableRecord(kRecordCurrent);
  return record ? dynamic_cast<MbrTableHolder*>(record->mbrHolder) : nullptr;
}

bool HasLetter(const holder* h, std::uint32_t scheme) {
  const std::uint8_t letter = h->GetSchemeLetter(scheme);
  return letter >= 'A' && letter <= 'Z';
}

// Letters one slot of a table; true when the scheme stops at this table.
// Bit 0 of `flags` asks for the CHS-limit check; bit 1 marks a partition
// that only an LBA-aware system can reach, and sticks for the rest of the pass.
bool LetterEntry(std::uint32_t scheme, MbrTableHolder* table, std::uint32_t slot, std::uint8_t& counter,
                 bool activeOnly, std::uint32_t& flags, bool lbaLinkMet) {
  const MbrEntryRecord& e = table->Entries()[slot];
  if (e.hiddenState != 0 || !SchemeTakesType(scheme, e.Type())) return false;
  if (activeOnly && e.raw[0] < 0x80) return false;
  // Several passes go over the same slots; skipping partitions that already have a letter keeps a
  // later pass from using up a second one.
  if (!e.owned || HasLetter(e.owned, scheme)) return false;
  if ((flags & 1) != 0) {
    stddisk* disk = table->Disk();
    // An LBA type counts as beyond the limit only inside an EBR, not in the MBR. Other types count
    // when their last sector passes the CHS boundary, unless an LBA link in the MBR led here.
    const bool beyondChs = IsLbaTypeByte(e.Type())
                               ? table->IsEbr()
                               : !lbaLinkMet && disk && e.owned->LastSector() > disk->GetChsBoundary();
    // Set before the letter is assigned, so that this partition is already assigned with the mark,
    // as are the ones after it.
    if (beyondChs) flags |= 2;
  }
  e.owned->AssignNextSchemeLetter(scheme, counter, flags);
  return SchemeFirstOnly(scheme);
}

bool LetterSlots(std::uint32_t scheme, MbrTableHolder* table, std::uint8_t& counter, bool activeOnly,
                 std::uint32_t& flags, bool lbaLinkMet) {
  for (std::uint32_t slot = 0; slot < 4; ++slot) {
    if (LetterEntry(scheme, table, slot, counter, activeOnly, flags, lbaLinkMet)) return true;
  }
  return false;
}

// Letters go out in up to three rounds: MBR partitions of every disk, then the logical partitions
// along each EBR chain, then the MBR partitions left over. `counter` runs on through all of them,
// so the order of `disks` decides the result.
std::uint32_t AssignDosLetters(std::uint32_t scheme, std::uint8_t& counter, const std::vector<stddisk*>& disks,
                               bool primaryFirst) {
  std::uint32_t flags = primaryFirst ? 1 : 0;
  const bool noActivePreference = scheme == 1 || scheme == 4;

  for (stddisk* disk : disks) {
    if (MbrTableHolder* mbr = TopMbr(disk)) {
      // For schemes 2 and 3 an active match ends the table. With an inactive 0x06 in slot 0 and an
      // active one in slot 1, slot 1 gets its letter now and slot 0 waits for the closing round.
      // Schemes 6 and 7 letter the active partitions first and go straight on to the others.
      const bool stopped = !noActivePreference && LetterSlots(scheme, mbr, counter, true, flags, false);
      if (!stopped) LetterSlots(scheme, mbr, counter, false, flags, false);
    }
    PartitionTableRecord* record = disk->GetTableRecord(kRecordCurrent);
    if (record && record->schemeHolder) record->schemeHolder->AssignSchemeLetters(scheme, counter);
  }

  bool endedAtChsLimit = false;
  for (stddisk* disk : disks) {
    MbrTableHolder* table = TopMbr(disk);
    if (!table || disk->GetSchemeCode() != 0) continue;
    // Reset for each disk walked, so after the loop it describes only the last one.
    endedAtChsLimit = false;
    bool lbaLinkMet = false;
    const std::uint64_t chsLimit = disk->GetChsBoundary();
    const DiskGeometry& g = *disk->GetGeometry();
    // highestHead counts from zero: 254 with 63 sectors per track gives 255 * 63 = 16065 sectors
    // in a cylinder.
    const std::uint64_t cylinderSectors = (std::uint64_t{g.highestHead} + 1) * g.sectorsPerTrack;
    std::set<const holder*> visited{table};  // a chain that loops ends at the first repeat
    for (;;) {
      const MbrEntryRecord* link = nullptr;
      for (const MbrEntryRecord& e : table->Entries()) {
        if (e.hiddenState != 0 || !IsExtendedPartitionType(e.Type())) continue;
        if (e.Type() == 0x0F && !SchemeFollowsLbaLinks(scheme)) continue;
        link = &e;
        break;
      }
      if (!link) break;
      auto* ebr = dynamic_cast<MbrTableHolder*>(link->owned);
      if (!ebr || !visited.insert(ebr).second) break;
      if (link->Type() == 0x0F) {
        // An LBA link in the MBR lifts the CHS checks for the rest of this disk's chain; one found
        // deeper in the chain sets the LBA mark instead.
        if (!table->IsEbr()) {
          lbaLinkMet = true;
        } else if ((flags & 1) != 0) {
          flags |= 2;
        }
      }
      if (primaryFirst && !lbaLinkMet) {
        // An EBR that starts past the limit ends the chain, so nothing behind it is lettered. One
        // that starts off a cylinder boundary is still followed, but sets the mark: at 16065
        // sectors per cylinder, sector 2048 does.
        if (ebr->FirstSector() > chsLimit) {
          endedAtChsLimit = true;
          break;
        }
        if (cylinderSectors != 0 && ebr->FirstSector() % cylinderSectors != 0 && (flags & 1) != 0) flags |= 2;
      }
      LetterSlots(scheme, ebr, counter, false, flags, lbaLinkMet);
      table = ebr;
    }
  }

  // Scheme 4 takes one partition per table and returns here, so its remaining MBR partitions stay
  // without a letter.
  if (noActivePreference) return flags;
  if (endedAtChsLimit && (flags & 1) != 0) flags |= 2;
  for (stddisk* disk : disks) {
    MbrTableHolder* mbr = TopMbr(disk);
    if (!mbr) continue;
    // The result is ignored on purpose of the round: even first-only schemes letter all remaining
    // slots here.
    for (std::uint32_t slot = 0; slot < 4; ++slot) LetterEntry(scheme, mbr, slot, counter, false, flags, false);
  }
  return flags;
}

void ResetSchemeLetters(stddisk* disk, std::uint32_t scheme) {
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    if (auto* p = dynamic_cast<BasePartitionHolder*>(h)) p->SetSchemeLetter(scheme, kNoLetter, 0);
  }
}

// Old letters are cleared on all present disks before any are dealt, because HasLetter would
// otherwise make the passes skip partitions lettered by the previous rebuild.
void AssignAllSchemeLetters(da_computer* computer) {
  std::vector<stddisk*> present;
  for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) {
    if (!d->IsPresent()) continue;
    present.push_back(d);
    for (std::uint32_t scheme = 0; scheme < 8; ++scheme) ResetSchemeLetters(d, scheme);
  }

  DiskList biosList;
  biosList.Init(computer);
  ListBiosDisks(biosList, computer);
  const std::vector<stddisk*> bios = biosList.ToVector();
  DiskList fullList;
  fullList.Init(computer);
  ListNonBiosDisks(fullList, computer, bios);
  DiskList secondList;
  secondList.Init(computer);
  ListDisksAfterChain(secondList, computer, bios);

  // Schemes 0 and 5 follow the table walk of every BIOS disk with shared counters.
  std::uint8_t counter0 = 'C';
  std::uint8_t counter5 = 'C';
  for (stddisk* d : bios) {
    HolderWalker walker(d, kWalkReadOnly);
    for (bool more = !walker.AtEnd(); more; more = walker.Next()) {
      auto* it = dynamic_cast<MbrHolderIterator*>(walker.Iterator());
      if (it && walker.Current()) it->AssignLetters(counter0, counter5);
    }
    walker.Finish();
  }

  for (std::uint32_t scheme : {1u, 2u, 3u, 4u, 6u, 7u}) {
    const bool dos = scheme <= 4;
    const bool secondRound = scheme == 2 || scheme == 3;
    std::uint8_t counter = 'C';
    // Schemes 1 to 4 see only the BIOS disks and have the CHS limit checked; 6 and 7 get the full
    // list without that check.
    AssignDosLetters(scheme, counter, dos ? bios : fullList.ToVector(), dos);
    if (secondRound) {
      // Each disk is passed alone, so all its partitions are lettered before the next disk's, with
      // the counter continuing from the first round.
      for (stddisk* d : secondList.ToVector()) AssignDosLetters(scheme, counter, {d}, false);
    }
    // Disks with separate lettering were part of the shared run above. Their letters are now
    // replaced by a run of their own from C, while the other disks keep what they got, so letters
    // may repeat between disks.
    for (stddisk* d : present) {
      auto* plain = dynamic_cast<plain_disk*>(d);
      if (!plain || plain->SeparateLettering() == 0) continue;
      ResetSchemeLetters(d, scheme);
      std::uint8_t own = 'C';
      AssignDosLetters(scheme, own, {d}, dos);
      if (secondRound) AssignDosLetters(scheme, own, {d}, false);
    }
  }
}

}  // namespace

// The answer covers only failures met during the walks. When RebuildHolderLists refuses the
// computer, nothing has failed and this returns false as well.
bool RescanHoldersWithFlags(da_computer* computer, bool write, stddisk* disk, int collapse, bool* failed) {
  bool anyFailed = false;
  RebuildHolderLists(computer, (write ? 2u : 0u) | (collapse == 1 ? 1u : 0u), disk, &anyFailed);
  if (failed) *failed = anyFailed;
  return anyFailed;
}

bool RebuildHolderLists(da_computer* computer, std::uint32_t mode, stddisk* disk, bool* failed) {
  if (failed) *failed = false;
  if (!computer) {
    // A disk of no computer is rebuilt on its own.
    if (!disk) return false;
    RebuildDisk(disk, mode & (kWalkWriteBack | kWalkCollapseEmptyEbrs), failed);
    return true;
  }
  if (!computer->IsPresent() || computer->ErrorRecord().HasError()) return false;
  computer->SetHasRoom(false);
  for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) {
    if (!d->IsPresent()) continue;
    std::uint32_t walkMode = mode;
    // The other disks are still rebuilt, since letters are counted across disks, but their tables
    // are neither written nor collapsed.
    if (disk && d != disk) walkMode &= ~std::uint32_t{kWalkWriteBack | kWalkCollapseEmptyEbrs};
    // Writing needs a named disk: mode 3 without one is reduced to 1, which collapses but does not
    // write.
    if (!disk) walkMode &= ~std::uint32_t{kWalkWriteBack};
    RebuildDisk(d, walkMode & (kWalkWriteBack | kWalkCollapseEmptyEbrs), failed);
    // Room for a new partition: a switch on for some kind other than 0.
    for (int m = 0; m < 3; ++m) {
      for (int kind = 1; kind < 5; ++kind) {
        if (d->IsAlignmentCheckOn(m, kind)) computer->SetHasRoom(true);
      }
    }
  }
  AssignAllSchemeLetters(computer);
  return true;
}

bool CheckAlignment(holder* h, int mode, const AlignmentSetting& setting) {
  if (!h || !h->IsFreeSpace() || !h->Disk()) return false;
  stddisk* disk = h->Disk();
  // A setting with its own unit is governed by the kind 0 switch; otherwise the setting's mode
  // number picks the switch.
  const int kind = setting.unit ? 0 : setting.mode;
  if (!disk->IsAlignmentCheckOn(mode, kind)) return false;
  std::uint64_t first = h->FirstSector();
  std::uint64_t last = h->LastSector();
  bool ok;
  if (mode == 2) {
    ok = ApplyAlignmentRule(7, first, *disk, setting);
  } else {
    ok = ApplyAlignmentRule(mode == 1 ? 3 : 2, first, *disk, setting) && ApplyAlignmentRule(6, first, *disk, setting);
  }
  ok = ok && ApplyAlignmentRule(4, last, *disk, setting) && first <= last;
  if (ok && mode == 2 && setting.unit == 0 && setting.mode == 1) {
    const DiskGeometry& g = *disk->GetGeometry();
    // With a highest head of 254 and 63 sectors per track the gap needs at least 254 * 63 = 16002
    // sectors, one track less than a cylinder of 16065.
    ok = h->SectorCount() >= std::uint64_t{g.highestHead} * g.sectorsPerTrack;
  }
  return ok;
}

int DetectAlignment(holder* h) {
  if (!h || !h->Disk()) return 80;
  stddisk* disk = h->Disk();
  auto passes = [&](std::int32_t mode) {
    std::uint64_t first = h->FirstSector();
    std::uint64_t last = h->LastSector();
    // A start at sector 0 passes under every mode, so a holder covering the whole disk is judged
    // by its end alone.
    const bool firstOk = first == 0 || ApplyAlignmentRuleWithMode(16, first, *disk, mode);
    return firstOk && ApplyAlignmentRuleWithMode(19, last, *disk, mode);
  };
  // The first match wins, so a holder that satisfies several modes is reported as megabyte before
  // CHS and CHS before mixed.
  if (passes(kAlignMegabyte)) return 3;
  if (passes(kAlignChs)) return 1;
  if (passes(kAlignMixed)) return 2;
  return 0;
}

namespace {

bool HasDosLetter(const holder* h) {
  const std::uint8_t letter = h->GetSchemeLetter(3);
  return letter >= 'C' && letter <= 'Z';
}

void SetEntryType(MbrTableHolder* table, MbrEntryRecord& entry, std::uint8_t type, bool markChanged) {
  // An unchanged type must not mark the table as modified, or the next write-back would write it
  // for nothing.
  if (entry.Type() == type) return;
  entry.SetType(type);
  if (markChanged) table->SetModified(true);
}

// Scheme-3 lettered partitions past the CHS boundary need the LBA types.
void RestoreLbaTypes(stddisk* d, bool markChanged) {
  MbrTableHolder* mbr = TopMbr(d);
  if (!mbr) return;
  const std::uint64_t boundary = d->GetChsBoundary();
  for (MbrEntryRecord& e : mbr->Entries()) {
    if (e.hiddenState != 0 || !IsFatTypeByte(e.Type()) || !e.owned || !HasDosLetter(e.owned)) continue;
    if (e.owned->LastSector() <= boundary) continue;
    // Past the boundary 0x06 becomes 0x0E and 0x0B becomes 0x0C.
    SetEntryType(mbr, e, IsFat16TypeByte(e.Type()) ? 0x0E : 0x0C, markChanged);
  }

  // The logical partition with the highest scheme-3 letter decides whether
  // the extended link must be LBA: its chain up to the MBR is checked.
  holder* highest = nullptr;
  for (holder* h = d->CurrentHolders().first; h; h = h->Next()) {
    if (!h->OccupiesSpace() || h->IsPrimary() || !HasDosLetter(h)) continue;
    if (!highest || h->GetSchemeLetter(3) > highest->GetSchemeLetter(3)) highest = h;
  }
  auto* partition = dynamic_cast<MbrBaseHolder*>(highest);
  if (!partition) return;
  bool beyond = false;
  std::set<const MbrTableHolder*> seen;
  // `seen` ends the climb if the parent links form a loop. A single table or lettered partition
  // past the boundary on the way up is enough.
  for (MbrTableHolder* t = partition->ParentTable(); t && seen.insert(t).second; t = t->ParentTable()) {
    if (t->FirstSector() > boundary) beyond = true;
    for (const MbrEntryRecord& e : t->Entries()) {
      if (e.owned && e.owned->OccupiesSpace() && HasDosLetter(e.owned) && e.owned->LastSector() > boundary) {
        beyond = true;
      }
    }
  }
  if (!beyond) return;
  for (MbrEntryRecord& e : mbr->Entries()) {
    if (IsExtendedPartitionType(e.Type())) {
      SetEntryType(mbr, e, 0x0F, markChanged);
      break;
    }
  }
}

}  // namespace

// Works in two steps: all visible types are first reduced to their plain forms, then LBA types are
// put back where the scheme 3 letters show a need. Both steps change the model; writing is left to
// the closing rebuild, which writes only when `markChanged` is set and `disk` names a disk.
bool NormalizePartitionTypes(da_computer* computer, bool useLba, stddisk* disk, bool markChanged) {
  std::vector<da_computer*> computers;
  if (computer) {
    computers.push_back(computer);
  } else {
    for (da_computer* c = da_computer::GetFirst(); c; c = da_computer::NextComputer(c)) computers.push_back(c);
  }

  for (da_computer* c : computers) {
    for (stddisk* d = c->FirstDisk(); d; d = d->NextDisk()) {
      if (disk && d != disk) continue;
      for (holder* h = d->CurrentHolders().first; h; h = h->Next()) {
        auto* mbrHolder = dynamic_cast<MbrBaseHolder*>(h);
        if (!mbrHolder || h->GetHiddenState() != 0) continue;
        MbrTableHolder* parent = mbrHolder->ParentTable();
        MbrEntryRecord* entry = mbrHolder->Entry();
        if (!parent || !entry) continue;
        const std::uint8_t type = entry->Type();
        std::uint8_t wanted = type;
        if (IsFatTypeByte(type)) {
          wanted = IsFat16TypeByte(type) ? FdiskHooks::FatType(h) : 0x0B;
        } else if (IsExtendedPartitionType(type)) {
          wanted = 0x05;
        }
        SetEntryType(parent, *entry, wanted, markChanged);
      }
    }
  }

  if (useLba) {
    for (da_computer* c : computers) {
      // RestoreLbaTypes reads letters and these depend on the types just changed, so they are
      // dealt again first, without writing the interim types.
      RebuildHolderLists(c, 0, disk, nullptr);
      for (stddisk* d = c->FirstDisk(); d; d = d->NextDisk()) {
        if (d->IsPresent() && (!disk || d == disk)) RestoreLbaTypes(d, markChanged);
      }
    }
  }

  bool rebuilt = true;
  // The &= does not short-circuit, so each computer is rebuilt even after an earlier one has
  // refused.
  for (da_computer* c : computers) rebuilt &= RebuildHolderLists(c, markChanged ? std::uint32_t{kWalkWriteBack} : 0u, disk, nullptr);
  return rebuilt;
}

void RescanChangedDisks(da_computer* computer, bool fromSaved, stddisk* diskWithoutComputer) {
  const int collapse = fromSaved ? 1 : 0;
  if (computer) {
    RescanHoldersWithFlags(computer, false, nullptr, collapse, nullptr);
  } else if (diskWithoutComputer) {
    RescanHoldersWithFlags(nullptr, false, diskWithoutComputer, collapse, nullptr);
  }
}

void ReleasePlaceholders(da_computer* computer) {
  if (!computer) return;
  bool released = false;
  for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) {
    if (!d->IsPresent()) continue;
    HolderWalker walker(d, kWalkReadOnly);
    for (bool more = !walker.AtEnd(); more; more = walker.Next()) {
      holder* h = walker.Current();
      if (!h || h->PlaceholderState() == 0) continue;
      if (h->PlaceholderState() == 2) ToggleLetterBit(h);
      h->SetPlaceholderState(0);
      released = true;
    }
    walker.Finish();
  }
  // Runs once, after every walker has finished, because the rebuild clears the holder lists.
  if (released) RescanChangedDisks(computer, false);
}

// Turns on the switches that the table layout allows.
void RefreshDiskAlignmentState(stddisk* disk) {
  PartitionTableRecord* record = disk->GetTableRecord(kRecordCurrent);
  if (!record) return;
  auto* plain = dynamic_cast<plain_disk*>(disk);
  auto switchMode = [disk](int mode) {
    for (int kind = 0; kind < 5; ++kind) disk->SetAlignmentCheck(mode, kind, true);
  };
  if (auto* leading = dynamic_cast<GptTableHolder*>(record->schemeHolder)) {
    // One free entry settles it; a full GPT leaves the switches as they were.
    for (const GptEntryRecord& e : leading->TableRecord()->entries) {
      if (!e.used || (e.owned && e.owned->PlaceholderState() != 0)) {
        switchMode(2);
        break;
      }
    }
    return;
  }
  if (auto* raw = dynamic_cast<RawMetaHolder*>(record->schemeHolder)) {
    if (!raw->Partition() || raw->Partition()->PlaceholderState() != 0) switchMode(2);
    return;
  }
  auto* mbr = dynamic_cast<MbrTableHolder*>(record->mbrHolder);
  if (!mbr || disk->GetSchemeCode() != 0) return;
  for (const MbrEntryRecord& e : mbr->Entries()) {
    const bool extended = IsExtendedPartitionType(e.Type());
    // An extended entry without logical partitions counts as a free slot.
    const bool live = extended ? e.logicalCount != 0
                               : (!e.IsEmpty() && !(e.owned && e.owned->PlaceholderState() != 0));
    if (live && extended) {
      switchMode(0);
      switchMode(1);
    } else if (live) {
      if (IsFatOrNtfsTypeByte(e.Type()) && plain) plain->SetExtraAlignmentSwitch(true);
    } else {
      // A free slot opens all three modes, an extended entry in use only 0 and 1. Four ordinary
      // partitions therefore turn on no mode, and at most the extra switch.
      switchMode(0);
      switchMode(1);
      switchMode(2);
    }
  }
}
