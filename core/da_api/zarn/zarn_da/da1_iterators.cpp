// The live model's iterators. Each keeps only its position (an engine
// computer, a disk number, a holder) and reads the façade again on every
// step, so it sees uncommitted edits and moves the façade's selection.
#include "core/da_api/zarn/zarn_da/da1_facade.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/fdisk/computer.h"

namespace zarn {

using namespace DaProp;
using da1::Set;

namespace {

constexpr std::uint64_t kNoPit = 0xFFFFFFFF;
constexpr std::uint64_t kGptProtectiveScheme = 0xEE;

class da1_computer_iterator : public computer_iterator {
 public:
  da1_computer_iterator() : current_(da_computer::NextComputer(nullptr)) {}
  bool IsValid() override { return current_ != nullptr; }
  void Next() override {
    if (current_) current_ = da_computer::NextComputer(current_);
  }
  std::shared_ptr<computer_info> Get() override {
    if (!current_) return nullptr;
    return da1_object_creator::Instance().CreateComputerInfo(da_computer::GetId(current_));
  }

 private:
  da_computer* current_;
};

// The disks of a computer; on an archive, the disks of each point in time in
// turn.
class da1_disk_iterator : public disk_iterator {
 public:
  explicit da1_disk_iterator(std::uint64_t computer) : computer_(computer) { Position(); }
  bool IsValid() override { return disk_ != 0; }
  void Next() override {
    if (IsValid()) Position();
  }
  std::shared_ptr<disk_info> Get() override {
    if (!IsValid()) return nullptr;
    return da1_object_creator::Instance().CreateDiskInfo(disk_);
  }

 private:
  void Position() {
    Set(kComputer, computer_);
    const bool archive = da1::Get(kComputerArchive) != 0;
    for (;;) {
      if (disk_ == 0 && archive) {
        Set(kArchivePitCur, pit_);
        Set(kArchivePitNext, 0);
        pit_ = da1::Get(kArchivePitCur) & 0xFFFFFFFF;
        if (pit_ == kNoPit) return;
      }
      if (archive) Set(kArchivePitCur, pit_);
      Set(kCurDisk, disk_);
      Set(kDiskNext, 0);
      disk_ = da1::Get(kCurDisk);
      if (disk_ != 0 || !archive) return;
    }
  }

  std::uint64_t computer_;
  std::uint64_t pit_ = kNoPit;
  std::uint64_t disk_ = 0;
};

// A walk over façade holders: the position is the current holder (0 at the
// end); an element is the partition of that holder's id.
class HolderWalk : public partition_iterator {
 public:
  bool IsValid() override { return holder_ != 0; }
  void Next() override {
    if (IsValid()) Position();
  }
  std::shared_ptr<partition_info> Get() override {
    if (!IsValid() || !da1::SetChecked(kHolder, holder_)) return nullptr;
    return da1_object_creator::Instance().CreatePartitionInfo(da1::Get(kId));
  }

 protected:
  // Moves to the next holder the walk stops on.
  virtual void Position() = 0;
  std::uint64_t holder_ = 0;
};

// The holders of a disk that carry an id; a dynamic disk's volumes of the
// dynamic scheme are left out.
class da1_partition_iterator : public HolderWalk {
 public:
  da1_partition_iterator(std::uint64_t disk, bool skipDynamicScheme)
      : disk_(disk), skipDynamicScheme_(skipDynamicScheme) {
    Position();
  }

 private:
  void Position() override {
    if (holder_ == 0) Set(kCurDisk, disk_);
    // A holder the model no longer lists (a rebuild freed it) ends the walk.
    if (!da1::SetChecked(kHolder, holder_)) {
      holder_ = 0;
      return;
    }
    do {
      Set(kNextDisk, 0);
      holder_ = da1::Get(kHolder);
    } while (holder_ != 0 && !Wanted());
  }
  bool Wanted() {
    if (da1::Get(kId) == 0) return false;
    return !skipDynamicScheme_ || da1::Get(kVolUnsupPs) != da1::kDynamicScheme;
  }

  std::uint64_t disk_;
  bool skipDynamicScheme_;
};

// On a physical disk whose layout the engine leaves unsupported: the dynamic
// volumes (of the easy-volume disks of the same computer and point in time)
// that have an extent on it.
class da1_ldm_partition_iterator : public HolderWalk {
 public:
  explicit da1_ldm_partition_iterator(std::uint64_t disk) : disk_(disk) {
    std::shared_ptr<disk_info> own = da1_object_creator::Instance().CreateDiskInfo(disk_);
    std::shared_ptr<computer_info> computer = own->GetComputer();
    if (computer) disks_ = computer->GetDisks(own->GetPit());
    if (NextVolumeDisk()) Position();
  }

 private:
  // Moves to the next easy-volume disk of the inner iterator; false at the end.
  bool NextVolumeDisk() {
    for (; disks_ && disks_->IsValid(); disks_->Next()) {
      std::shared_ptr<disk_info> disk = disks_->Get();
      auto* live = dynamic_cast<da1_disk_info*>(disk.get());
      if (!live || live->DiskNumber() == volumeDisk_) continue;
      Set(kCurDisk, live->DiskNumber());
      if (da1::Get(kEasyVolDisk) == 0) continue;
      volumeDisk_ = live->DiskNumber();
      holder_ = 0;
      return true;
    }
    volumeDisk_ = 0;
    holder_ = 0;
    return false;
  }

  void Position() override {
    for (;;) {
      if (holder_ == 0) Set(kCurDisk, volumeDisk_);
      if (!da1::SetChecked(kHolder, holder_)) {
        holder_ = 0;
        return;
      }
      for (Set(kNextDisk, 0), holder_ = da1::Get(kHolder); holder_ != 0; Set(kNextDisk, 0), holder_ = da1::Get(kHolder)) {
        if (Qualifies()) return;
      }
      if (!NextVolumeDisk()) return;
    }
  }

  bool Qualifies() {
    if (da1::Get(kId) == 0 || da1::Get(kVolUnsupPs) != da1::kDynamicScheme) return false;
    if (disk_ > UINT32_MAX) return false;
    for (const da1::LocationRecord& r : da1::SelectedLocations()) {
      if (r.disk == disk_) return true;
    }
    return false;
  }

  std::uint64_t disk_;
  std::shared_ptr<disk_iterator> disks_;
  std::uint64_t volumeDisk_ = 0;
};

}  // namespace

std::shared_ptr<computer_iterator> da1_object_creator::CreateComputerIterator() {
  return std::make_shared<da1_computer_iterator>();
}

std::shared_ptr<disk_iterator> da1_object_creator::CreateDiskIterator(std::uint64_t computer) {
  return std::make_shared<da1_disk_iterator>(computer);
}

std::shared_ptr<partition_iterator> da1_object_creator::CreatePartitionIterator(std::uint64_t disk) {
  Set(kCurDisk, disk);
  (void)da1::Get(kDiskObject);  // the engine disk is read before the layout kind
  if (da1::Get(kEasyVolDisk) != 0) return std::make_shared<da1_partition_iterator>(disk, true);
  // The scheme code of a disk whose layout the engine does not read itself;
  // a GPT disk carries the protective code 0xEE, and its partitions are the
  // engine's own.
  const std::uint64_t scheme = da1::Get(kDiskUnsup);
  if (scheme != 0 && scheme != kGptProtectiveScheme) return std::make_shared<da1_ldm_partition_iterator>(disk);
  return std::make_shared<da1_partition_iterator>(disk, false);
}

}  // namespace zarn
