// The drive letters of a computer's only operating system: when the volume
// refresh of a computer finds exactly one installed system, the volumes get
// the letters that system gives them (from its mounted partitions) instead
// of the running system's, and the system's letters are kept out of the
// free ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/fdisk/volrefresh.h"
#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/os_enum/mounted_partition.h"
#include "core/products/zarn/os_enum/os_info.h"

namespace zarn {

class SingleOsLetterSetterImpl final : public SingleOsLetterSetter {
 public:
  using WorkspaceFactory = std::function<std::shared_ptr<computers_workspace>()>;
  // The live workspace unless another one is given.
  explicit SingleOsLetterSetterImpl(WorkspaceFactory workspace = {});

  Common::Error Init(da_computer* computer) override;
  // Bit (letter - 'C') cleared for every mount point with a letter C to Z.
  void RestrictMask(std::uint32_t& mask) override;
  Common::Error GetHolderLetter(holder* h, std::uint8_t& letter) override;

  // Init for the computer with that engine id: 0x600005 without a
  // workspace or a computer of that id; 0x390008 unless it holds exactly one
  // system; else that system's mounted partitions (or their error).
  Common::Error InitForComputerId(std::uint64_t computerId);
  // The letter of the mounted partition whose partition id is `id`;
  // 0x390021 when none is or its mount point gives no letter.
  Common::Error GetLetterOfPartitionId(std::uint64_t id, std::uint8_t& letter);

 private:
  WorkspaceFactory workspace_;
  MountedPartitions mounted_;
};

// The only system on the computer: 0x390008 when there is none, or more
// than one (then `os` holds the first).
Common::Error FindSingleOsOnComputer(const std::shared_ptr<computer_info>& computer, std::shared_ptr<os_info>& os);

// The drive letter a mount point ("D:\\", "D:") names: its first character,
// stored even when it is no letter C to Z, which fails with 0x390021 (as
// does an empty or unconvertible text).
Common::Error ObtainLetterFromMountPoint(const std::u16string& mountPoint, std::uint8_t& letter);

// Makes the process-wide setter and hands it to the volume refresh.
void InstallSingleOsLetterSetter();

}  // namespace zarn
