// The storage-pool stages of a computer. Every computer owns a real and a
// virtual stage for its lifetime. A stage creates a storage pool through a
// storage manager: the real stage's manager creates it on the live system
// through Windows Storage Management; the virtual stage's manager only records
// a pool with a fresh id in the stage's list.
//
// These are the global Stage and RealStage, not the partition-scheme engine's
// Fdisk::Stage and Fdisk::RealStage: a file that sees both writes ::Stage.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"

class stddisk;

// A storage pool recorded by a virtual stage.
class StoragePool {
 public:
  explicit StoragePool(std::uint32_t id) : id_(id) {}
  std::uint32_t Id() const { return id_; }

 private:
  std::uint32_t id_;
};

namespace Fdisk::StorageSpaces {

class StorageManager {
 public:
  virtual ~StorageManager() = default;
  virtual Common::Error CreateStoragePool(const std::u16string& friendlyName, const std::vector<stddisk*>& disks,
                                          const std::u16string& otherUsageDescription) = 0;
};

}  // namespace Fdisk::StorageSpaces

class Stage {
 public:
  virtual ~Stage() = default;
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // Creates a pool of that name with no disks through the stage's manager.
  Common::Error CreateStoragePool(const std::u16string& name);
  // The manager set on the stage, else a new one of the concrete stage.
  Common::Error GetManager(std::shared_ptr<Fdisk::StorageSpaces::StorageManager>& out);

  const std::vector<std::shared_ptr<StoragePool>>& Pools() const { return pools_; }
  void AppendPool(std::shared_ptr<StoragePool> pool) { pools_.push_back(std::move(pool)); }

 protected:
  Stage() = default;
  virtual Common::Error GetManagerInternal(std::shared_ptr<Fdisk::StorageSpaces::StorageManager>& out) = 0;

 private:
  std::shared_ptr<Fdisk::StorageSpaces::StorageManager> manager_;
  std::vector<std::shared_ptr<StoragePool>> pools_;
};

// Creates pools on the live system; every request opens a new connection.
class RealStage : public Stage {
 public:
  static std::shared_ptr<RealStage> Create();

 protected:
  Common::Error GetManagerInternal(std::shared_ptr<Fdisk::StorageSpaces::StorageManager>& out) override;
};

// Records pools in memory only.
class VirtualStage : public Stage, public std::enable_shared_from_this<VirtualStage> {
 public:
  static std::shared_ptr<VirtualStage> Create();

 protected:
  Common::Error GetManagerInternal(std::shared_ptr<Fdisk::StorageSpaces::StorageManager>& out) override;
};

namespace Fdisk::StorageSpaces {

// The virtual stage's manager: a new pool record with the next process-wide
// id (2, 4, 6 ...) in the stage's list. It reaches its stage through a weak
// reference, so a manager kept past its stage fails instead of touching it.
class VirtualStorageManager : public StorageManager {
 public:
  explicit VirtualStorageManager(std::weak_ptr<VirtualStage> stage) : stage_(std::move(stage)) {}
  Common::Error CreateStoragePool(const std::u16string& friendlyName, const std::vector<stddisk*>& disks,
                                  const std::u16string& otherUsageDescription) override;

 private:
  std::weak_ptr<VirtualStage> stage_;
};

}  // namespace Fdisk::StorageSpaces
