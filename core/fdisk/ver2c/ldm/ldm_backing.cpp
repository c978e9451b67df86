// Partition-backed dynamic volumes: each copy of a new simple or mirrored
// volume is also an MBR partition of type 0x42 at exactly its extent, so
// that a system reading only the partition table still finds it. The
// partitions are made through the partition-scheme drivers below the LDM
// layer and committed there; the records take the partition's extent back,
// as the MBR driver may have aligned it.
#include <vector>

#include "core/fdisk/ver2c/ldm/ldm_convert.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/fdisk/ver2c/ps_driver.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace Fdisk {

using namespace Codec::Ldm;

namespace {

bool IsMbrActive(PSPortion& portion) {
  const auto* mbr = dynamic_cast<const MbrLocation*>(&portion.GetLocation());
  return mbr && mbr->IsActive();
}

}  // namespace

const LdmVblkRecord* LdmDgAccess::FindVolumeOfPartition(const LdmDisk& disk, std::uint64_t start,
                                                        std::uint64_t length) const {
  for (const auto& r : records_) {
    if (r.fields.kind != Kind::kVolume || r.children.empty() || r.children.front()->children.empty()) continue;
    const LdmVblkRecord& sd = *r.children.front()->children.front();
    if (sd.fields.disk_rid == disk.GetRid() && disk.GetPublicStart() + sd.fields.start == start &&
        sd.fields.size == length)
      return &r;
  }
  return nullptr;
}

Common::Error LdmDgAccess::BackByPartitions(LdmVblkRecord& volume, const LdmCreateRequest& request) {
  // The drivers below report some failures by throwing them.
  try {
    return BackByPartitionsOnce(volume, request);
  } catch (const Common::Error& e) {
    return e;
  }
}

Common::Error LdmDgAccess::BackByPartitionsOnce(LdmVblkRecord& volume, const LdmCreateRequest& request) {
  const LdmVolumeKind kind = GetVolumeKind(volume);
  if (kind != LdmVolumeKind::kSimple && kind != LdmVolumeKind::kMirrored)
    return Common::Error(CORVANE_HERE, Msg::Id::LdmNoFreeExtent, Msg::LdmNoFreeExtent);
  for (const LdmVblkRecord* plex : volume.children)
    if (plex->children.size() != 1) return Common::Error(CORVANE_HERE, Msg::Id::LdmNoFreeExtent, Msg::LdmNoFreeExtent);
  bool boot = request.boot;
  // Plexes in creation order: the list holds the newest first.
  const std::vector<LdmVblkRecord*> plexes(volume.children.rbegin(), volume.children.rend());
  for (LdmVblkRecord* plex : plexes) {
    LdmVblkRecord& sd = *plex->children.front();
    LdmDisk* disk = FindDiskByRid(sd.fields.disk_rid);
    if (!disk || !disk->GetDevice())
      return Common::Error(CORVANE_HERE, Msg::Id::LdmRecordMissing, Msg::LdmRecordMissing);
    const std::uint64_t base = disk->GetPublicStart();
    const ObjectId diskId = disk->GetDiskId();

    // The partitions of the disk below the LDM layer: free 0x42 ones go,
    // the driver that holds the disk's table makes the new one.
    PSDriver* driver = nullptr;
    std::vector<std::pair<PSDriver*, ObjectId>> unused;
    std::vector<LdmRegion> covered;  // what the removed partitions covered
    for (const auto& [driverId, d] : request.factory->GetDrivers()) {
      for (auto& [id, portion] : d->GetPortions()) {
        const LdmLowerPortion p = DescribeLowerPortion(portion);
        // Type 0x42 partitions exist in MBR tables only.
        if (p.diskId != diskId || p.kind != LdmLowerPortion::kMbr) continue;
        driver = d.get();
        if (p.isFree || p.mbrType != kLdmMbrPartitionType) continue;
        const LdmVblkRecord* backs = FindVolumeOfPartition(*disk, p.start, p.length);
        if (!backs || backs == &volume) {
          unused.emplace_back(d.get(), id);
          covered.push_back({p.start, p.length});
        } else if (IsMbrActive(portion)) {
          boot = false;  // another volume boots from this disk
        }
      }
    }
    if (!driver) continue;
    for (const auto& [d, id] : unused)
      if (Common::Error e = d->DeletePortion(LdmPortionRequest(id)); e.HasError()) return e;
    const Common::Result made =
        CreateLowerPartition(*driver, diskId, base + sd.fields.start, volume.fields.vol_size, request.primary, boot,
                             kLdmMbrPartitionType, false);
    if (made.error.HasError()) return made.error;

    // The partition as the driver placed it; what the removed partitions
    // covered around it is covered again by 0x42 partitions of exactly
    // those sectors, so that the public and private regions stay inside
    // partitions and no new sector is claimed.
    for (auto& [id, portion] : driver->GetPortions()) {
      const LdmLowerPortion p = DescribeLowerPortion(portion);
      if (p.diskId != diskId || p.kind != LdmLowerPortion::kMbr) continue;
      if (id == static_cast<ObjectId>(made.value)) {
        // Aligning may only shorten the extent: a partition reaching past
        // it would cover another volume's sectors.
        const std::uint64_t wanted = base + sd.fields.start;
        if (p.start < wanted || p.length == 0 || p.start - wanted + p.length > volume.fields.vol_size)
          return Common::Error(CORVANE_HERE, Msg::Id::LdmNoFreeExtent, Msg::LdmNoFreeExtent);
        volume.fields.vol_size = p.length;
        sd.fields.start = p.start - base;
        sd.fields.size = p.length;
        CutRegion(covered, p.start, p.length);
      }
    }
    for (const LdmRegion& r : covered) {
      const Common::Result filled = CreateLowerPartition(*driver, diskId, r.start, r.length, true, false,
                                                       kLdmMbrPartitionType, false);
      if (filled.error.HasError()) return filled.error;
    }
    if (Common::Error e = driver->Commit(); e.HasError()) return e;
    RecomputeFreeSpace(*disk);
  }
  RebuildVolumeObjects();
  return Common::Error();
}

}  // namespace Fdisk
