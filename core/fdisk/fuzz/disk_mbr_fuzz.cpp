// Reads a disk made of the fuzz input through the classic model's holder walk
// (MBR and the EBR chain behind it), builds the holder list, visits every
// holder and walks the disk again read-only, as a refresh does.
#include <cstdint>

#include "core/fdisk/holder.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/walker.h"
#include "fuzz/memory_disk.h"

namespace {

// Touches what the model shows of each holder; a list that does not end is a fault.
void VisitHolders(plain_disk& disk) {
  std::uint64_t seen = 0;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    if (++seen > 1000000) __builtin_trap();
    (void)h->FirstSector();
    (void)h->SectorCount();
    (void)h->OccupiesSpace();
    if (auto* base = dynamic_cast<MbrBaseHolder*>(h)) {
      (void)base->GetNumberInScheme(0);
      if (MbrEntryRecord* e = base->Entry()) (void)e->Type();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::DiskBytes bytes = fuzzdisk::FromInput(data, size);
  {
    fuzzdisk::MemoryPlainDisk disk(bytes);
    WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
    VisitHolders(disk);
    (void)disk.GetTableHolder(kRecordCurrent);
    (void)disk.GetTableKind(kRecordCurrent);
    // A second walk over what the first one built.
    disk.RescanHolders();
    WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
    VisitHolders(disk);
  }
  {
    fuzzdisk::MemoryPlainDisk disk(bytes);
    WalkDisk(&disk, kWalkReadOnly | kWalkUpdateRecord);
  }
  return 0;
}
