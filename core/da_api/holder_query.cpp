/*
 * Builds a filtered, sorted list of the model's holders and answers questions the disk model
 * passes to the façade through hooks. The list is made by walking all holders, counting those that
 * pass the settings and inserting each at its place among the holders of its disk. The result is
 * kept as references in one shared state, rebuilt only while the query is armed. The raw-device
 * hooks work on a parameter record that covers the device from sector 0.
 */
#include "core/da_api/holder_query.h"

#include <iterator>

#include "core/da_api/holder_data.h"
#include "core/da_api/kind_map.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/stddisk.h"
#include "core/resizer/generic/operation.h"

namespace {

constexpr std::uint8_t kFat16Type = 0x06;
constexpr std::uint8_t kNoLetter = 127;
constexpr std::uint32_t kNoNumber = 0xFFFF;

// The count can be larger than the list: holders that pass the filters are counted even when the
// sort kind is unknown and nothing is listed.
struct QueryState {
  bool armed = false;
  std::vector<DaHolderRef> list;
  std::uint32_t count = 0;
};

QueryState& State() {
  static QueryState state;
  return state;
}

bool IsAdvanced(holder* h) { return h->IsTableHolder() || h->IsInternal(); }

// The value of kind 1: the letter of the chosen kind, or the number.
std::uint32_t SortValue(holder* h, const DaSortSettings& s, bool& has) {
  if (s.byNumber) {
    const std::uint32_t n = h->GetNumberInScheme(s.numberSelector) & 0xFFFF;
    has = n != kNoNumber;
    return n;
  }
  // A letter of 0 or 127 counts as none, like number 0xFFFF above; Before() puts partitions
  // without a value behind those that have one.
  const std::uint8_t letter = s.letterKind == 8 ? h->GetLetter() : h->GetSchemeLetter(s.letterKind);
  has = letter != kNoLetter && letter != 0;
  return letter;
}

bool Less(std::uint64_t a, std::uint64_t b, bool descending) { return descending ? a > b : a < b; }

// Whether holder r goes in front of the listed holder b of the same disk.
bool Before(holder* r, holder* b, const DaSortSettings& s) {
  const bool desc = s.descending != 0;
  switch (s.kind) {
    // Holders that occupy space come first, those with a value ahead of those without; then come
    // table holders, and free space is last. Descending order turns round only the values, not
    // these groups.
    case kSortByLetterOrNumber: {
      const bool rPart = r->OccupiesSpace();
      const bool bPart = b->OccupiesSpace();
      if (rPart && !bPart) return true;
      if (rPart && bPart) {
        bool rHas = false, bHas = false;
        const std::uint32_t rv = SortValue(r, s, rHas);
        const std::uint32_t bv = SortValue(b, s, bHas);
        if (!bHas) return true;
        if (rHas) {
          if (rv != bv) return Less(rv, bv, desc);
        }
      }
      if (r->IsTableHolder()) return !bPart;
      return b->IsFreeSpace();
    }
    case kSortByOrdinal:
      if (b->IsFreeSpace()) return true;
      return !r->IsFreeSpace() && Less(r->WalkSequence(), b->WalkSequence(), desc);
    case kSortByFirstSector:
      return Less(r->FirstSector(), b->FirstSector(), desc);
    case kSortByLength:
      // Equal lengths are ordered by first sector, in the same direction.
      if (r->SectorCount() != b->SectorCount()) return Less(r->SectorCount(), b->SectorCount(), desc);
      return Less(r->FirstSector(), b->FirstSector(), desc);
    default:
      return false;
  }
}

}  // namespace

DaSortSettings& DaSortSettingsRecord() {
  static DaSortSettings settings;
  return settings;
}

void DaResetHolderQuerySettings(DaSortSettings& settings) {
  const std::uint32_t computer = settings.computer;
  settings = DaSortSettings{};
  settings.computer = computer;
}

std::vector<DaHolderRef> DaBuildHolderQuery(const DaSortSettings& s, std::uint32_t* count) {
  // A number that finds no computer or disk sets no limit: that filter is then not applied.
  da_computer* onlyComputer = da_computer::FindById(s.computer);
  stddisk* onlyDisk = FindDiskByNumber(s.disk);
  std::vector<holder*> list;
  std::uint32_t n = 0;
  for (holder* h = NextHolder(nullptr); h; h = NextHolder(h)) {
    stddisk* disk = h->Disk();
    if (!disk || !disk->GetComputer()) continue;
    if (onlyDisk && disk != onlyDisk) continue;
    if (onlyComputer && disk->GetComputer() != onlyComputer) continue;
    // Archive computers would show their advanced holders; none exists here.
    if (!s.showAdvanced && IsAdvanced(h)) continue;
    if (s.skipUnallocated && h->IsFreeSpace()) continue;
    ++n;
    if (s.kind < kSortByLetterOrNumber || s.kind > kSortByLength) continue;
    // An insertion sort: the holder goes in front of the first listed one of its disk that it
    // precedes, else to the end of the list. Ascending by first sector, 63, 2048 and 34 on one
    // disk grow into 63; 63, 2048; 34, 63, 2048.
    auto at = list.end();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)->Disk() == disk && Before(h, *it, s)) {
        at = it;
        break;
      }
    }
    list.insert(at, h);
  }
  if (count) *count = n;
  std::vector<DaHolderRef> refs;
  refs.reserve(list.size());
  for (holder* h : list) refs.push_back(DaHolderRef::Of(h));
  return refs;
}

void DaRunHolderQuery(bool arm) {
  QueryState& state = State();
  if (arm) state.armed = true;
  // Nothing is built before a refresh has armed the query, nor after DaFreeHolderQueryResult()
  // until the next one.
  if (!state.armed) return;
  state.list = DaBuildHolderQuery(DaSortSettingsRecord(), &state.count);
}

const std::vector<DaHolderRef>& DaHolderQueryResult() { return State().list; }

std::uint32_t DaHolderQueryCount() { return State().count; }

void DaFreeHolderQueryResult() {
  QueryState& state = State();
  state.armed = false;
  state.list.clear();
  state.count = 0;
}

std::uint8_t DaFatTypeHook(holder* h) {
  // A null holder or one that is no partition gets 0x06, as does a partition for which the mapping
  // returns 0. The FAT flags count as 0 while the holder has no façade data.
  if (!h || !h->OccupiesSpace()) return kFat16Type;
  std::shared_ptr<virt_fs> data = GetHolderUserData(h);
  // The kind mapping's choice for FAT12/16 without LBA: 1, 4 or 6.
  const std::uint8_t type =
      DaMbrTypeForFsKind(resizer::kFSFAT16, false, h->SectorCount(), data ? data->params.fatFlags : 0);
  return type != 0 ? type : kFat16Type;
}

namespace {

// A record over the whole device.
resizer::PartitionParameters WholeDevice(Fdisk::SimpleDisk* device) {
  resizer::PartitionParameters record;
  record.disk = device;
  record.sectorSize = device->GetSectorSize();
  record.startSector = 0;
  // GetSize() is taken as the number of the last sector, so one is added: 99 gives 100 sectors, 0
  // to 99.
  record.partitionSectors = device->GetSize() + 1;
  return record;
}

}  // namespace

bool DaRawDeviceHasFsHook(Fdisk::SimpleDisk* device) {
  if (!device) return false;
  resizer::PartitionParameters record = WholeDevice(device);
  record.candidateKinds = kDaAllCandidateKinds;
  const Common::Error error = resizer::QueryPartitionInfo(record);
  // A failed query gives the same answer as finding no file system.
  return error.IsOk() && record.kind != resizer::kFSNone;
}

void DaFormatRawDeviceHook(Common::Error& out, Fdisk::SimpleDisk* device) {
  // Without a device, out is still overwritten, so an error left there by an earlier call does not
  // stay.
  if (!device) {
    out = Common::Error();
    return;
  }
  resizer::PartitionParameters record = WholeDevice(device);
  out = resizer::FormatPartition(record, resizer::TargetParameters{});
}

void DaInstallDiskModelHooks() {
  SetFatTypeHook(DaFatTypeHook);
  SetRawFsProbeHook(DaRawDeviceHasFsHook);
  SetRawWipeHook(DaFormatRawDeviceHook);
}
