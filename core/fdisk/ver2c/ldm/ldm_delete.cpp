// Deleting volumes, plexes and columns of a disk group in memory: the
// records go at once, and the space of every freed subdisk returns to the
// free list of the disk that holds it.
#include <algorithm>

#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"

namespace Fdisk {

using namespace Codec::Ldm;

// Rebuilds the free list from the subdisk records still present rather than adding one extent
// back, so running it again does no harm. A disk in another state keeps the list it has.
void LdmDgAccess::RecomputeFreeSpace(LdmDisk& disk) {
  if (disk.GetState() != LdmDiskState::kDynamic && disk.GetState() != LdmDiskState::kStalled) return;
  std::vector<const Record*> subdisks;
  for (const auto& r : records_)
    if (r.fields.kind == Kind::kSubdisk && r.fields.disk_rid == disk.GetRid() && disk.GetRid() != 0)
      subdisks.push_back(&r.fields);
  disk.ComputeFreeSpace(subdisks);
}

// The reference dies with the list entry, so the kind and the disk rid are copied first. Pointers
// to the record leave the other records' lists before the entry goes, or they would dangle.
void LdmDgAccess::FreeRecord(const LdmVblkRecord& record) {
  const bool subdisk = record.fields.kind == Kind::kSubdisk;
  const std::uint64_t diskRid = record.fields.disk_rid;
  for (auto& r : records_) {
    std::erase(r.children, &record);
    std::erase(r.diskSubdisks, &record);
  }
  records_.remove_if([&](const LdmVblkRecord& r) { return &r == &record; });
  // Only after the removal: the recount would otherwise still find this subdisk and keep its space
  // occupied.
  if (subdisk)
    if (LdmDisk* disk = FindDiskByRid(diskRid)) RecomputeFreeSpace(*disk);
}

void LdmDgAccess::DeletePlex(const LdmVblkRecord& plex) {
  // A copy, because FreeRecord erases each subdisk from plex.children while the loop runs.
  const std::vector<LdmVblkRecord*> subdisks = plex.children;
  for (const LdmVblkRecord* sd : subdisks) FreeRecord(*sd);
  FreeRecord(plex);
}

void LdmDgAccess::DeleteColumn(const LdmVblkRecord& plex, std::uint64_t column) {
  const std::vector<LdmVblkRecord*> subdisks = plex.children;
  for (const LdmVblkRecord* sd : subdisks)
    if (sd->fields.column == column) FreeRecord(*sd);
}

void LdmDgAccess::DeleteVolume(const LdmVblkRecord& volume, std::uint32_t flags) {
  // With the flag set, a failed reactivation ends the call before any record is deleted.
  if ((flags & kLdmReactivateStalled) && ReactivateVolumeDisks(volume).HasError()) {
    LdmTraceF("DeleteVolume: auto reactivation of stalled disks failed");
    return;
  }
  DeleteVolume(volume);
}

void LdmDgAccess::DeleteVolume(const LdmVblkRecord& volume) {
  LdmTraceF("DeleteVolume: '%s'", volume.fields.name.c_str());
  const std::vector<LdmVblkRecord*> plexes = volume.children;
  for (const LdmVblkRecord* plex : plexes) DeletePlex(*plex);
  const std::uint64_t rid = volume.fields.rid;
  std::erase_if(volumes_, [&](const LdmVolume& v) { return v.rid == rid; });
  // Last, since volume refers to the record itself and its children and rid are read above.
  FreeRecord(volume);
}

}  // namespace Fdisk
