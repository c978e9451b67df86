#include "core/da_api/volume_rebind.h"

#include "core/fdisk/computer.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volume.h"

namespace {

// Whether a mount of the partition reads and writes at its extent: through
// a platform volume that covers exactly that extent, or (no handler, or one
// the platform serves no volume through) on the disk device at the extent.
bool CoversExtent(holder* h) {
  vol_handler* volume = h->VolHandler();
  if (!volume || volume->GetLibraryHandle() == 0) return true;
  return volume->FirstSector() == h->FirstSector() && volume->SectorCount() == h->SectorCount();
}

}  // namespace

bool DaRebindVolume(std::uint64_t holderId) {
  holder* h = FindHolderById(static_cast<std::uint32_t>(holderId));
  if (!h) return false;
  // A resize leaves the partition's handler on the platform volume of its
  // former extent: one that moved is gone from the platform, one that grew
  // or shrank in place keeps its old sector count. A driver mounted through
  // either would read and write with the old geometry.
  // The locks held on the old volume go with the partition to the new one:
  // given back first, or the platform would keep the old volume locked and
  // refuse the new one.
  const std::uint32_t held = h->IsVolumeLocked() ? (h->VolHandler()->LockState() & 3) : 0;
  if (held != 0) h->UnlockVolume(held);
  h->SetVolHandler(nullptr);
  if (auto* plain = dynamic_cast<plain_computer*>(h->GetComputer())) RefreshHolders(plain);
  h = FindHolderById(static_cast<std::uint32_t>(holderId));
  if (!h || !CoversExtent(h)) return false;
  return held == 0 || h->LockVolume(held, true);
}

bool DaRebindMovedVolume(std::uint64_t holderId) {
  holder* h = FindHolderById(static_cast<std::uint32_t>(holderId));
  if (!h || CoversExtent(h)) return true;
  // Only the platform's volumes of a plain computer are read again; other
  // computers keep the handlers they were given.
  if (!dynamic_cast<plain_computer*>(h->GetComputer())) return true;
  // The system reads the disk's table again, so that its volume list shows
  // the partition where it now is.
  if (stddisk* disk = h->Disk()) Common::Error dropped = disk->IoOp(Fdisk::kIoInvalidate, 0, nullptr, 0);
  return DaRebindVolume(holderId);
}
