// The sorted holder list: the holders of the whole model that match the sort
// settings, in the asked order, walked with property 43 and counted by 387.
// Also the three answers the disk model asks the façade for: the MBR type of
// a FAT12/16 partition, whether a disk without a table holds a file system on
// its whole surface, and how to erase it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/common/error.h"
#include "core/da_api/context.h"

namespace Fdisk {
class SimpleDisk;
}
class holder;

// Orders of the list (sort_method).
enum DaSortKind : std::uint32_t {
  kSortByLetterOrNumber = 1,
  kSortByOrdinal = 2,
  kSortByFirstSector = 3,
  kSortByLength = 4,
};

struct DaSortSettings {
  std::uint8_t showAdvanced = 0;            // 207
  std::uint8_t skipUnallocated = 0;         // 215
  std::uint8_t descending = 0;              // 209
  std::uint8_t byNumber = 0;                // 213
  std::uint32_t computer = 0;               // 208
  std::uint32_t disk = 0;                   // 210
  std::uint32_t letterKind = 8;             // 211
  std::uint32_t numberSelector = 0;         // 214
  std::uint32_t kind = kSortByFirstSector;  // 212
};

DaSortSettings& DaSortSettingsRecord();
void DaResetHolderQuerySettings(DaSortSettings& settings);

// Rebuilds the list while the query is armed; `arm` (the refresh of all
// partitions) arms it first.
void DaRunHolderQuery(bool arm = false);
// The listed holders in order (a holder the model no longer lists is skipped
// by the readers).
const std::vector<DaHolderRef>& DaHolderQueryResult();
std::uint32_t DaHolderQueryCount();
void DaFreeHolderQueryResult();
// Builds the list for the settings.
std::vector<DaHolderRef> DaBuildHolderQuery(const DaSortSettings& settings, std::uint32_t* count);

// The disk-model hooks.
std::uint8_t DaFatTypeHook(holder* h);
bool DaRawDeviceHasFsHook(Fdisk::SimpleDisk* device);
void DaFormatRawDeviceHook(Common::Error& out, Fdisk::SimpleDisk* device);
void DaInstallDiskModelHooks();
