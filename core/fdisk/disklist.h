// Ordered lists of a computer's disks, by BIOS number or by bus and address;
// the layout rebuild numbers disks and gives drive letters in these orders.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

class da_computer;
class stddisk;

// Rank of the disk's bus type (SCSI first, or ATA first).
int BusTypeRank(const stddisk* disk, bool ataFirst);
// True when disk a may stand before disk b (bus rank, then address words).
bool DiskOrderNotAfter(const stddisk* a, const stddisk* b, bool ataFirst);
bool BiosNumberLess(const stddisk* a, const stddisk* b);
bool BiosThenAddressLess(const stddisk* a, const stddisk* b, bool ataFirst);
// A disk has a BIOS number when the counting pair's BIOS-disk bit is set.
bool HasBiosNumber(const stddisk* disk);

struct DiskList {
  std::list<stddisk*> disks;
  da_computer* computer = nullptr;

  void Init(da_computer* c) {
    disks.clear();
    computer = c;
  }
  void Append(stddisk* disk) { disks.push_back(disk); }
  void Clear() { disks.clear(); }
  std::vector<stddisk*> ToVector() const { return {disks.begin(), disks.end()}; }
};

using DiskLess = bool (*)(const stddisk* a, const stddisk* b);

void AppendChainDisks(DiskList& list, const std::vector<stddisk*>& chain);
// Inserts every present disk of the computer with (or without) a BIOS number,
// in the computer's order, before the first entry e with less(disk, e).
void InsertSortedDisks(DiskList& list, da_computer* computer, bool withBiosNumber,
                       bool (*less)(const stddisk*, const stddisk*, bool), bool ataFirst);
void ListBiosDisks(DiskList& list, da_computer* computer);
void ListDisksAfterChain(DiskList& list, da_computer* computer, const std::vector<stddisk*>& chain);
void ListNonBiosDisks(DiskList& list, da_computer* computer, const std::vector<stddisk*>& chain);
