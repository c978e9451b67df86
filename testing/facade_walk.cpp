/*
 * Steps through disks and their entries purely by writing and reading numbered properties, and
 * copies the USB ones into plain structs. The current selection lives behind the two callbacks, so
 * a read depends on the writes before it: a disk must be selected before its entries can be
 * stepped. The two lookups need only the copied result.
 */
#include "testing/facade_walk.h"

namespace testkit {

namespace {

constexpr std::uint32_t kCurDisk = 67, kDiskNext = 190, kBusType = 286, kHolder = 84, kNextDisk = 24;
constexpr std::uint32_t kId = 85, kIsPartition = 344, kBegin = 131, kSize = 167, kLabel = 86;
constexpr std::uint32_t kSectorSize = 384, kPush = 103, kPop = 99, kTmp = 219;
constexpr std::uint64_t kBusUsb = 7;

// The property value carries a pointer to zero-terminated text, which is copied out; a null
// pointer gives an empty string.
std::u16string TextAt(std::uint64_t address) {
  const auto* p = reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(address));
  return p ? std::u16string(p) : std::u16string();
}

}  // namespace

std::vector<WalkedDisk> WalkUsbDisksByNumbers(const PropertyGet& get, const PropertySet& set) {
  std::vector<WalkedDisk> disks;
  set(kPush, kTmp);
  set(kTmp, 1);
  set(kCurDisk, 0);
  for (;;) {
    set(kDiskNext, 0);
    const std::uint64_t number = get(kCurDisk);
    if (number == 0) break;
    // Skipping here still makes progress, because the loop head steps to the next disk.
    if (get(kBusType) != kBusUsb) continue;
    WalkedDisk disk;
    disk.number = number;
    disk.sectorSize = get(kSectorSize);
    set(kHolder, 0);
    for (;;) {
      set(kNextDisk, 0);
      if (get(kHolder) == 0) break;
      WalkedEntry e;
      e.id = get(kId);
      e.partition = get(kIsPartition) != 0;
      e.first = get(kBegin);
      e.count = get(kSize);
      if (e.partition) e.label = TextAt(get(kLabel));
      disk.entries.push_back(e);
    }
    disks.push_back(disk);
  }
  set(kPop, kTmp);
  return disks;
}

std::uint64_t FirstPartitionId(const WalkedDisk& disk) {
  for (const WalkedEntry& e : disk.entries)
    if (e.partition) return e.id;
  return 0;
}

// Overwrites on each match, so the last one in walk order remains.
std::uint64_t LastPartitionId(const WalkedDisk& disk) {
  std::uint64_t last = 0;
  for (const WalkedEntry& e : disk.entries)
    if (e.partition) last = e.id;
  return last;
}

}  // namespace testkit
