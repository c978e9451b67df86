// Shared part of the classic model's fuzz targets: walks a memory disk as a
// refresh does, visits every holder, lets a write-back walk repair what the
// read found damaged and one collapse the empty EBRs, and reads the disk again.
#pragma once

#include <cstdint>

#include "core/fdisk/gpt.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/walker.h"
#include "fuzz/memory_disk.h"

namespace diskfuzz {

// Touches what the model shows of each holder; a list that does not end is a fault.
inline void VisitHolders(plain_disk& disk) {
  std::uint64_t seen = 0;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    if (++seen > 1000000) __builtin_trap();
    (void)h->FirstSector();
    (void)h->SectorCount();
    (void)h->OccupiesSpace();
    if (auto* mbr = dynamic_cast<MbrBaseHolder*>(h)) {
      (void)mbr->GetNumberInScheme(0);
      if (MbrEntryRecord* e = mbr->Entry()) (void)e->Type();
    }
    if (auto* gpt = dynamic_cast<GptBaseHolder*>(h)) {
      std::u16string name;
      if (gpt->GetPartitionName(name).HasError()) __builtin_trap();  // reading a name never fails
      (void)gpt->GetGptTypeGuid();
      (void)gpt->EntryRecord();
    }
  }
  (void)disk.GetTableHolder(kRecordCurrent);
  (void)disk.GetTableKind(kRecordCurrent);
}

inline void WalkAndRepair(fuzzdisk::DiskBytes& bytes) {
  {
    fuzzdisk::MemoryPlainDisk disk(bytes);
    WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
    VisitHolders(disk);
    // Writes back what the read walk marked for rewriting (a damaged header copy).
    RescanHoldersWithFlags(nullptr, true, &disk, 0, nullptr);
    VisitHolders(disk);
    // As after a partition edit: EBRs without a partition leave the chain.
    RescanHoldersWithFlags(nullptr, true, &disk, 1, nullptr);
    VisitHolders(disk);
  }
  {
    fuzzdisk::MemoryPlainDisk disk(bytes);
    WalkDisk(&disk, kWalkReadOnly | kWalkUpdateRecord);
    WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
    VisitHolders(disk);
  }
}

}  // namespace diskfuzz
