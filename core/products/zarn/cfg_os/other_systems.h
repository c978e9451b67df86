// The hand-off of Linux and Mac systems to their bootability restore, which
// lives in a higher layer: the program installs it here at start-up
// (InstallOtherSystemsRestorer). Without one nothing is handed on, and one
// trace line per hand-off says so.
//
// The boot restore hands over, for one computer, which current disk and
// partition came from which disk and partition of the layout before the
// commit (the keys are objects of the current model, the values the same
// objects in the source model).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/include/zarn/disk_model.h"

namespace zarn {

// (current, before) pairs in the order the current computer lists its disks
// and their partitions; each current object once.
using DiskMap = std::vector<std::pair<std::shared_ptr<disk_info>, std::shared_ptr<disk_info>>>;
using PartitionMap = std::vector<std::pair<std::shared_ptr<partition_info>, std::shared_ptr<partition_info>>>;

// Kinds of a hand-off.
inline constexpr std::uint32_t kRestoreLinux = 0;
inline constexpr std::uint32_t kRestoreMac = 1;

// Repairs the systems of one kind on the computer; answers its failure.
using OtherSystemsRestorer = Common::Error (*)(const DiskMap& disks, const PartitionMap& partitions,
                                               const std::shared_ptr<computer_info>& computer, std::uint32_t kind);
void InstallOtherSystemsRestorer(OtherSystemsRestorer restorer);
OtherSystemsRestorer InstalledOtherSystemsRestorer();

}  // namespace zarn
