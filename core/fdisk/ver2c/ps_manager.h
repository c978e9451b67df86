// A computer's stack of partition-scheme layers: the raw layer at the bottom,
// then one layer per upper driver. It rebuilds the stack, answers lookups and
// hands each edit to the driver that made the named portion, committing it at
// once so that every edit is on the disk before the next one is handled.
#pragma once

#include <list>
#include <map>
#include <optional>

#include "core/fdisk/ver2c/ps_driver.h"

namespace Fdisk {

class Computer;

class PSManager {
 public:
  using Layers = std::map<ObjectId, PortionMap>;

  PSManager(ObjectId stageId, ObjectId computerId);
  virtual ~PSManager() = default;

  void Clear();
  // Mode 0 rebuilds everything; 1 does nothing; 2 re-sifts the stack from the
  // drivers that remain (after a clear-disk removed structures).
  void Refresh(std::int32_t mode);
  PortionMap& GetHeadLayer();
  PortionMap& GetRawLayer();
  Layers& GetLayers() { return layers_; }
  std::list<ObjectId> GetOrder() const { return order_; }
  // The first layer, by ascending driver id, that holds the portion.
  PSPortion& FindPortion(ObjectId id);

  Common::Result CreatePortion(const NamedVars::Bag& params);
  Common::Error DeletePortion(const NamedVars::Bag& params);
  Common::Error ChangePortion(const NamedVars::Bag& params);
  void PruneOrder();
  // Every driver that could not read the disk after a failure reads it
  // again, and the layers follow; the first that still cannot refuses
  // (0x100410). Each edit of a disk runs this first: no edit goes ahead on
  // tables the engine could not read.
  Common::Error ReachDisk(ObjectId diskId);

  ObjectId GetStageId() const { return stageId_; }
  ObjectId GetComputerId() const { return computerId_; }

 private:
  Computer& LookUpComputer() const;
  void FollowEdit(PSDriver& driver);
  // ReachDisk for every disk that the head-layer portion (and "DiskID",
  // when given) lies on.
  Common::Error ReachDisks(ObjectId portionId, const NamedVars::Bag& params);
  // The driver's commit, after which the layers follow the driver; the
  // commit's error (returned or thrown) is returned.
  Common::Error CommitEdit(PSDriver& driver);
  void RefreshSift(std::list<ObjectId> order);

  ObjectId stageId_;
  ObjectId computerId_;
  Layers layers_;
  std::list<ObjectId> order_;
  std::optional<ObjectId> raw_;
  std::optional<ObjectId> head_;
};

}  // namespace Fdisk
