/*
 * Answers a computer's drive calls from a table of image files, recording drive counts, opens and
 * refreshes, and lists the disks and space-occupying holders for tests to inspect.
 */
#include "testing/image_computer.h"

#include "core/fdisk/holder.h"
#include "core/fdisk/refresh.h"

namespace testkit {

ImageComputer::~ImageComputer() {
  // Unlinking comes before the delete, so that FirstDisk moves on and never meets a freed disk.
  while (stddisk* d = FirstDisk()) {
    UnlinkDisk(d);
    delete d;
  }
}

bool ImageComputer::RefreshDiskList(std::uint32_t argument) { return PlainRefreshDiskList(this, argument); }

Common::Error ImageComputer::SbGetDiskCnt(std::uint32_t& count) {
  ++countCalls;
  count = static_cast<std::uint32_t>(drives.size());
  return {};
}

Common::Error ImageComputer::SbOpenDisk(std::uint32_t id, stddisk*& disk) {
  opened.push_back(id);
  disk = nullptr;
  // Ids start at 1, so id 2 opens drives[1]. A refused id is still recorded in `opened`, and
  // `disk` stays null.
  if (id == 0 || id > drives.size() || drives[id - 1].image.empty()) {
    return Common::Error::ErrorNoText(CORVANE_HERE, 0x100164);
  }
  auto* d = new DriveDisk(drives[id - 1].image, id);
  d->SetIdentity(drives[id - 1].bus, drives[id - 1].address, 0, 0);
  disk = d;
  return {};
}

Common::Error ImageComputer::Refresh(std::uint32_t& changes) {
  ++refreshCalls;
  changes = 0;
  return refreshError;
}

std::vector<stddisk*> DisksOf(da_computer& computer) {
  std::vector<stddisk*> out;
  for (stddisk* d = computer.FirstDisk(); d; d = d->NextDisk()) out.push_back(d);
  return out;
}

std::vector<holder*> PartitionsOf(stddisk* disk) {
  std::vector<holder*> out;
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace()) out.push_back(h);
  }
  return out;
}

}  // namespace testkit
