/*
 * Serves OS inspection with read-only views of the façade's live disk model. FindPartition selects
 * a façade id inside a SelectionScope, copies the partition's properties into plain objects and
 * lets the scope put the earlier selection back. The disk object it hands out keeps a disk number
 * and a sector size and looks the disk up again at each read, so a disk that has gone gives an
 * error instead of a stale pointer.
 */
#include "core/products/zarn/os_model.h"

#include <iterator>

#include "core/da_api/da_api.h"
#include "core/da_api/property_ids.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/stddisk.h"
#include "core/include/fdisk/ver2/simpdisk.h"
#include "messages/core_products_zarn.h"

namespace zarn {

namespace {

using namespace DaProp;

// Message ids of the workspace's refusals.
constexpr Common::MessageId kDiskGoneId = 0x2170001;
constexpr Common::MessageId kNotReadId = 0x2170002;

// Moves the façade's selection for the scope and gives it back, outside the
// journal: each saved value is popped into its own property (computer, disk,
// then the holder, so that re-selecting the disk does not drop the holder),
// then the scope's mark.
class SelectionScope {
 public:
  SelectionScope() {
    (void)DaSetProperty(kPush, kStackMark);
    (void)DaSetProperty(kPush, kTmp);
    (void)DaSetProperty(kTmp, 1);
    // The holder is pushed first and the computer last, and a stack gives them back in reverse;
    // the destructor must therefore walk kSaved from its end, or the values would land in the
    // wrong properties.
    for (std::uint32_t property : kSaved) (void)DaSetProperty(kPush, property);
  }
  ~SelectionScope() {
    for (auto it = std::rbegin(kSaved); it != std::rend(kSaved); ++it) (void)DaSetProperty(kPop, *it);
    (void)DaSetProperty(kPop, kTmp);
    (void)DaSetProperty(kPop, kStackMark);
  }
  SelectionScope(const SelectionScope&) = delete;
  SelectionScope& operator=(const SelectionScope&) = delete;

 private:
  static constexpr std::uint32_t kSaved[] = {kHolder, kCurDisk, kComputer};
};

}  // namespace

std::shared_ptr<da1_computer_identifier> da1_object_creator::CreateComputerIdentifier(std::uint64_t computer) {
  return std::make_shared<da1_computer_identifier>(computer);
}

std::shared_ptr<da1_pit_identifier> da1_object_creator::CreatePitIdentifier(std::uint64_t computer,
                                                                             std::uint64_t pit) {
  return std::make_shared<da1_pit_identifier>(computer, pit);
}

std::shared_ptr<da1_partition_identifier> da1_object_creator::CreatePartitionIdentifier(std::uint64_t partition) {
  return std::make_shared<da1_partition_identifier>(partition);
}

void disk_info::IoOp(Common::Error& error, std::uint32_t operation, std::uint64_t first, void* buffer,
                     std::uint32_t count, std::uint32_t) {
  if (operation != kDiskRead) {
    error = Common::Error(CORVANE_HERE, kNotReadId, Msg::ZarnWorkspaceReadOnly);
    return;
  }
  // The lookup takes 32 bits, so a larger number must be refused first: 0x100000001 would be cut
  // to 1 and read disk 1.
  if (number_ > UINT32_MAX) {
    error = Common::Error(CORVANE_HERE, kDiskGoneId, Msg::ZarnDiskGone);
    return;
  }
  stddisk* disk = FindDiskByNumber(static_cast<std::uint32_t>(number_));
  if (!disk) {
    error = Common::Error(CORVANE_HERE, kDiskGoneId, Msg::ZarnDiskGone);
    return;
  }
  error = disk->IoOp(Fdisk::kIoRead, first, buffer, count);
}

Common::Error disk_info::Read(std::uint64_t first, std::span<std::uint8_t> buffer) {
  Common::Error error;
  // A tail shorter than a sector is not read: 1000 bytes at 512 a sector ask for 1 sector. The
  // sector size must not be zero; FindPartition makes no disk with a zero size.
  IoOp(error, kDiskRead, first, buffer.data(), static_cast<std::uint32_t>(buffer.size() / sectorSize_), 0);
  return error;
}

std::shared_ptr<partition_info> computers_workspace::FindPartition(std::uint64_t facadeId) {
  if (facadeId == 0) return nullptr;
  SelectionScope scope;
  (void)DaSetProperty(kId, facadeId);
  // Reading the id back shows whether the selection took; without this check an unknown id could
  // yield the properties of whatever was selected before.
  if (DaGetProperty(kId) != facadeId || DaGetProperty(kIsPartition) == 0) return nullptr;
  const std::uint64_t diskNumber = DaGetProperty(kCurDisk);
  const auto sectorSize = static_cast<std::uint32_t>(DaGetProperty(kSectorSize));
  const auto kind = static_cast<std::int32_t>(DaGetProperty(kFs));
  const std::uint64_t begin = DaGetProperty(kBegin);
  std::vector<std::shared_ptr<Processor::OsVolumeExtent>> extents;
  // Without a disk or a sector size the partition is still returned, with an empty extent list.
  if (diskNumber != 0 && sectorSize != 0)
    extents.push_back(std::make_shared<volume_location>(std::make_shared<disk_info>(diskNumber, sectorSize), begin));
  return std::make_shared<partition_info>(facadeId, kind, std::move(extents));
}

std::shared_ptr<computers_workspace> CreateDa1ComputersWorkspace() { return std::make_shared<computers_workspace>(); }

}  // namespace zarn
