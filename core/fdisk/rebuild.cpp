#include "core/fdisk/rebuild.h"

#include <algorithm>
#include <vector>

#include "core/fdisk/computer.h"
#include "core/fdisk/gpt.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/rawdisk.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/walker.h"

namespace {

struct Range {
  std::uint64_t first;
  std::uint64_t last;
};

void SetAllSwitches(stddisk* disk, bool on) {
  for (int mode = 0; mode < 3; ++mode) {
    for (int kind = 0; kind < 5; ++kind) disk->SetAlignmentCheck(mode, kind, on);
  }
}

// Turns on the switches that the table layout allows.
void RefreshAlignmentState(stddisk* disk) {
  PartitionTableRecord* record = disk->GetTableRecord(kRecordCurrent);
  if (!record) return;
  auto* plain = dynamic_cast<plain_disk*>(disk);
  auto switchMode = [disk](int mode) {
    for (int kind = 0; kind < 5; ++kind) disk->SetAlignmentCheck(mode, kind, true);
  };
  if (auto* leading = dynamic_cast<GptTableHolder*>(record->schemeHolder)) {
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
    const bool live = extended ? e.logicalCount != 0
                               : (!e.IsEmpty() && !(e.owned && e.owned->PlaceholderState() != 0));
    if (live && extended) {
      switchMode(0);
      switchMode(1);
    } else if (live) {
      if (IsFatOrNtfsTypeByte(e.Type()) && plain) plain->SetExtraAlignmentSwitch(true);
    } else {
      switchMode(0);
      switchMode(1);
      switchMode(2);
    }
  }
}

void RebuildDisk(stddisk* disk, std::uint32_t walkMode, bool* failed) {
  disk->ClearHolders();
  if (WalkDisk(disk, walkMode | kWalkBuildList | kWalkUpdateRecord) && failed) *failed = true;

  // Occupied ranges, merged where they overlap or touch.
  std::vector<Range> ranges;
  for (holder* h = disk->CurrentHolders().last; h; h = h->Prev()) {
    if (h->SectorCount() != 0) ranges.push_back({h->FirstSector(), h->LastSector()});
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<Range> merged;
  for (const Range& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().last + 1) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }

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
    for (std::size_t i = merged.size() - 1; i > 0; --i) {
      const std::uint64_t from = merged[i - 1].last + 1;
      const std::uint64_t to = std::min(merged[i].first - 1, usableEnd);
      if (from <= to) gaps.push_back({from, to});
    }
  }

  bool counted[3][5] = {};
  bool keptAny = false;
  for (const Range& g : gaps) {
    auto* free = new holder(disk, g.first, g.last - g.first + 1);
    bool keep = false;
    for (int mode = 0; mode < 3; ++mode) {
      for (int kind = 0; kind < 5; ++kind) {
        const bool fits = CheckAlignment(free, mode, AlignmentSetting{0, kind});
        counted[mode][kind] |= fits;
        if (mode == 2 && kind >= 1 && fits) keep = true;
      }
    }
    if (!keep) {
      delete free;
      continue;
    }
    keptAny = true;
    holder* after = nullptr;
    for (holder* p = disk->CurrentHolders().first; p; p = p->Next()) {
      if (p->FirstSector() <= free->FirstSector()) after = p;
    }
    disk->CurrentHolders().InsertAfter(after, free);
  }

  SetAllSwitches(disk, false);
  auto* plain = dynamic_cast<plain_disk*>(disk);
  if (plain) plain->SetExtraAlignmentSwitch(false);
  if (keptAny) {
    RefreshAlignmentState(disk);
    bool mixedOn = false;
    for (int kind = 1; kind < 5; ++kind) mixedOn |= disk->IsAlignmentCheckOn(2, kind);
    if (!mixedOn && plain) plain->SetExtraAlignmentSwitch(true);
    for (int mode = 0; mode < 3; ++mode) {
      for (int kind = 0; kind < 5; ++kind) {
        if (!counted[mode][kind]) disk->SetAlignmentCheck(mode, kind, false);
      }
    }
  }
}

}  // namespace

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
  for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) {
    if (!d->IsPresent()) continue;
    std::uint32_t walkMode = mode;
    if (disk && d != disk) walkMode &= ~std::uint32_t{kWalkWriteBack | kWalkCollapseEmptyEbrs};
    if (!disk) walkMode &= ~std::uint32_t{kWalkWriteBack};
    RebuildDisk(d, walkMode & (kWalkWriteBack | kWalkCollapseEmptyEbrs), failed);
  }
  return true;
}

bool CheckAlignment(holder* h, int mode, const AlignmentSetting& setting) {
  if (!h || !h->IsFreeSpace() || !h->Disk()) return false;
  stddisk* disk = h->Disk();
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
    const bool firstOk = first == 0 || ApplyAlignmentRuleWithMode(16, first, *disk, mode);
    return firstOk && ApplyAlignmentRuleWithMode(19, last, *disk, mode);
  };
  if (passes(kAlignMegabyte)) return 3;
  if (passes(kAlignChs)) return 1;
  if (passes(kAlignMixed)) return 2;
  return 0;
}
