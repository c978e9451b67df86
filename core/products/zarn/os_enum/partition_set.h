// The partitions of some disks gathered once, with indexes by the names Linux
// boot configurations use (device name, LABEL=, UUID=), by model identifier,
// and the lists of swap partitions and of partitions holding etc/issue.
// Work is deferred: disks wait until the first question that needs a pass
// over them; each pass walks the pending disks once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/os_enum/partition_helper.h"

namespace zarn {

using PartitionInfoList = std::vector<std::shared_ptr<partition_info>>;

class PartitionSet {
 public:
  virtual ~PartitionSet() = default;
  // Indexed at once; a partition whose identifier is indexed already is left.
  virtual void AddPartition(const std::shared_ptr<partition_info>& partition) = 0;
  virtual void AddDisks(const std::shared_ptr<disk_iterator>& disks) = 0;
  virtual void AddDisk(const std::shared_ptr<disk_info>& disk) = 0;
  virtual PartitionInfoList GetEtcIssuePartitions() = 0;
  virtual PartitionInfoList GetSwapPartitions() = 0;
  virtual std::shared_ptr<partition_info> FindByIdentifier(const std::shared_ptr<partition_identifier>& id) = 0;
  // Texts compared byte for byte; among equal keys the first indexed wins.
  virtual std::shared_ptr<partition_info> FindByLabel(const std::string& label) = 0;
  virtual std::shared_ptr<partition_info> FindByUuid(const std::string& uuid) = 0;
  // "mapper/vg-root" looks up "vg-root", "mpath..." from its seventh character.
  virtual std::shared_ptr<partition_info> FindByDeviceName(const std::string& name) = 0;
};

std::shared_ptr<PartitionSet> CreatePartitionSet(PartitionMounter& mounter);

}  // namespace zarn
