/*
 * Builds ordered disk lists from a computer's disk chain. The three list functions test
 * kOptOwnDiskOrder and then either walk FirstDisk/NextDisk as it stands or place disks by
 * comparison through InsertSortedDisks. Those walks skip disks that are not present, while disks
 * handed in as a chain are appended as given. The lists hold bare pointers, so the disks must
 * outlive them.
 */
#include "core/fdisk/disklist.h"

#include "core/fdisk/computer.h"
#include "core/fdisk/stddisk.h"

int BusTypeRank(const stddisk* disk, bool ataFirst) {
  // Platform storage bus types: 1 SCSI, 3 ATA, 4 IEEE 1394, 7 USB, 8 RAID, 11 SATA.
  switch (disk->BusType()) {
    case 1: return ataFirst ? 3 : 0;
    case 3: return ataFirst ? 0 : 1;
    case 11: return ataFirst ? 1 : 2;
    case 8: return ataFirst ? 2 : 3;
    case 4: return 4;
    case 7: return 5;
    default: return 6;
  }
}

// The third address word is compared with >=, so two disks equal in all keys compare true in both
// directions. That suits the linear scan of InsertSortedDisks, but std::sort needs a strict order
// and must not get this function.
bool DiskOrderNotAfter(const stddisk* a, const stddisk* b, bool ataFirst) {
  const int ra = BusTypeRank(a, ataFirst);
  const int rb = BusTypeRank(b, ataFirst);
  if (ra != rb) return ra < rb;
  if (a->Address1() != b->Address1()) return a->Address1() < b->Address1();
  if (a->Address2() != b->Address2()) return a->Address2() < b->Address2();
  return b->Address3() >= a->Address3();
}

bool HasBiosNumber(const stddisk* disk) { return disk->IsBiosDisk(); }

bool BiosNumberLess(const stddisk* a, const stddisk* b) { return a->BiosNumber() < b->BiosNumber(); }

bool BiosThenAddressLess(const stddisk* a, const stddisk* b, bool ataFirst) {
  const bool ha = HasBiosNumber(a);
  const bool hb = HasBiosNumber(b);
  if (ha != hb) return ha;
  if (ha) return BiosNumberLess(a, b);
  return DiskOrderNotAfter(a, b, ataFirst);
}

void AppendChainDisks(DiskList& list, const std::vector<stddisk*>& chain) {
  for (stddisk* d : chain) list.Append(d);
}

void InsertSortedDisks(DiskList& list, da_computer* computer, bool withBiosNumber,
                       bool (*less)(const stddisk*, const stddisk*, bool), bool ataFirst) {
  if (!computer) return;
  for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) {
    if (!d->IsPresent() || HasBiosNumber(d) != withBiosNumber) continue;
    // Entries already in the list take part in the scan. A disk equal to an entry goes in front of
    // it under DiskOrderNotAfter, but behind it under the strict BiosNumberLess.
    auto at = list.disks.begin();
    while (at != list.disks.end() && !less(d, *at, ataFirst)) ++at;
    list.disks.insert(at, d);
  }
}

namespace {
bool BiosLess3(const stddisk* a, const stddisk* b, bool) { return BiosNumberLess(a, b); }
}  // namespace

void ListBiosDisks(DiskList& list, da_computer* computer) {
  if (!computer) return;
  if ((computer->Options() & kOptOwnDiskOrder) == 0) {
    InsertSortedDisks(list, computer, true, BiosLess3, false);
    return;
  }
  for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) {
    if (!d->IsPresent()) continue;
    // Ends the list at the first present disk without a BIOS number: numbered, numbered,
    // unnumbered, numbered yields two disks.
    if (!HasBiosNumber(d)) break;
    list.Append(d);
  }
}

void ListDisksAfterChain(DiskList& list, da_computer* computer, const std::vector<stddisk*>& chain) {
  if (!computer) return;
  if ((computer->Options() & kOptOwnDiskOrder) == 0) {
    AppendChainDisks(list, chain);
    InsertSortedDisks(list, computer, false, BiosThenAddressLess, false);
    return;
  }
  for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) {
    if (d->IsPresent()) list.Append(d);
  }
}

void ListNonBiosDisks(DiskList& list, da_computer* computer, const std::vector<stddisk*>& chain) {
  AppendChainDisks(list, chain);
  if (!computer) return;
  // Here the option selects the sorted order, with ATA ranked first; in the two functions above it
  // selects the plain walk.
  if ((computer->Options() & kOptOwnDiskOrder) != 0) {
    InsertSortedDisks(list, computer, false, BiosThenAddressLess, true);
    return;
  }
  for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) {
    if (d->IsPresent() && !HasBiosNumber(d)) list.Append(d);
  }
}
