/*
 * Builds a filtered view of the disk model: computers, disks and partitions are recorded in three
 * sets, and callers walk wrappers that lead to recorded objects alone. A caller first adds
 * partitions, may then widen the sets to the rest of the same computers, and starts reading at
 * GetComputers. From there each step down through an iterator, or up from a partition to its disk
 * and computer, goes back to the shared core, which looks the object up in its set and wraps it,
 * or gives null when it is not recorded. Most other questions pass straight to the real object.
 */
#include "core/restore_aw/bootability/partitions_dispatcher.h"

#include "core/common/format_message.h"
#include "core/common/message_catalog.h"
#include "core/common/text_convert.h"
#include "core/common/trace.h"

#include <string>
#include <type_traits>
#include "messages/core_restore_aw_bootability.h"

namespace RestoreAnywhere {

namespace {

using zarn::computer_info;
using zarn::disk_info;
using zarn::partition_info;

// Progress lines: fixed English, each byte widened, one argument, level 1.
void TraceAdded(const char* pattern, const std::u16string& name) {
  Fdisk::FormatMessage text(Common::WidenBytesToString(pattern, std::char_traits<char>::length(pattern)));
  text.AddArgumentW(name);
  Common::Trace::Log(1, kBootabilityTraceCategory, 0, text.Text().c_str());
}

// What the wrappers need from the dispatcher: turning a real model object into its view. The
// wrappers hold it by shared_ptr, so a view still in use keeps the three sets alive after the
// caller has dropped the dispatcher.
class WrapperCore {
 public:
  virtual ~WrapperCore() = default;
  virtual std::shared_ptr<partition_info> WrapPartition(const std::shared_ptr<partition_info>& partition) = 0;
  virtual std::shared_ptr<disk_info> WrapDisk(const std::shared_ptr<disk_info>& disk) = 0;
  virtual std::shared_ptr<computer_info> WrapComputer(const std::shared_ptr<computer_info>& computer) = 0;
};

// Wraps elements one at a time as they are read, so membership is checked at the moment of
// reading, not when the iterator is made.
template <typename T>
class WrappedIterator : public TransformIterator<T> {
 public:
  WrappedIterator(std::shared_ptr<zarn::basic_iterator<T>> source, std::shared_ptr<WrapperCore> core)
      : TransformIterator<T>(std::move(source)), core_(std::move(core)) {}
  std::shared_ptr<T> Transform(const std::shared_ptr<T>& element) override {
    // An empty element stays empty and does not reach the set lookup.
    if (!element) return nullptr;
    if constexpr (std::is_same_v<T, computer_info>) {
      return core_->WrapComputer(element);
    } else if constexpr (std::is_same_v<T, disk_info>) {
      return core_->WrapDisk(element);
    } else {
      // This branch takes every remaining type, but WrapPartition accepts partition_info alone, so
      // an iterator over another type fails to compile.
      return core_->WrapPartition(element);
    }
  }

 private:
  std::shared_ptr<WrapperCore> core_;
};

// A computer as the view shows it. Plain properties come from the real computer; the disks are
// narrowed to the recorded ones.
class WrappedComputerInfo : public zarn::computer_info_base {
 public:
  WrappedComputerInfo(std::shared_ptr<computer_info> wrapped, std::shared_ptr<WrapperCore> core)
      : wrapped_(std::move(wrapped)), core_(std::move(core)) {}
  std::shared_ptr<zarn::disk_iterator> GetDisks(const std::shared_ptr<zarn::pit_identifier>& filter) override {
    // Two filters apply in turn: the real computer applies the caller's, then the iterator checks
    // each disk against the recorded set. A null iterator is handed on as null, so callers must
    // test for it.
    std::shared_ptr<zarn::disk_iterator> disks = wrapped_->GetDisks(filter);
    return disks ? std::make_shared<WrappedIterator<disk_info>>(std::move(disks), core_) : nullptr;
  }
  bool IsLocal() override { return wrapped_->IsLocal(); }
  bool IsArchive() override { return wrapped_->IsArchive(); }
  bool IsEmulated() override { return wrapped_->IsEmulated(); }
  bool IsOffline() override { return wrapped_->IsOffline(); }
  bool IsUefi() override { return wrapped_->IsUefi(); }
  Common::Error GetFirmwareType(std::uint32_t& type) override { return wrapped_->GetFirmwareType(type); }
  // The view has no folders of its own to look a volume up by.
  Common::Error GetPartitionByDir(const std::u16string&, std::shared_ptr<partition_info>&) override {
    return Common::Error::ErrorNoText(CORVANE_HERE, 1);
  }
  zarn::Guid GetPrimaryGroupGuid() override { return wrapped_->GetPrimaryGroupGuid(); }
  std::string GetPrimaryGroupName() override { return wrapped_->GetPrimaryGroupName(); }
  // Resolves nothing: the outputs stay as the caller set them.
  Common::Error ResolveStrid(const std::u16string&, std::shared_ptr<partition_info>&,
                             std::shared_ptr<disk_info>&) override {
    return {};
  }
  // Passed through unnarrowed: the answer comes from the real computer and is not checked against
  // the recorded partitions.
  zarn::VolumeLocations GetActivatableLocations(i_dir* dir) override { return wrapped_->GetActivatableLocations(dir); }
  std::shared_ptr<zarn::computer_identifier> GetIdentifier() override { return wrapped_->GetIdentifier(); }
  std::uint64_t GetArchiveReader() override { return wrapped_->GetArchiveReader(); }

 private:
  std::shared_ptr<computer_info> wrapped_;
  std::shared_ptr<WrapperCore> core_;
};

// A disk whose ways up and down, to its computer and its partitions, stay inside the view; both
// delegates are the real disk, so I/O is not filtered.
class WrappedDiskInfo : public DelegatedDiskInfo {
 public:
  WrappedDiskInfo(std::shared_ptr<WrapperCore> core, std::shared_ptr<disk_info> wrapped)
      : core_(std::move(core)), wrapped_(std::move(wrapped)) {}
  std::shared_ptr<disk_info> GetDelegate() override { return wrapped_; }
  std::shared_ptr<disk_info> GetIoDelegate() override { return wrapped_; }
  std::shared_ptr<computer_info> GetComputer() override { return core_->WrapComputer(wrapped_->GetComputer()); }
  std::shared_ptr<zarn::partition_iterator> GetPartitions() override {
    std::shared_ptr<zarn::partition_iterator> parts = wrapped_->GetPartitions();
    return parts ? std::make_shared<WrappedIterator<partition_info>>(std::move(parts), core_) : nullptr;
  }

 private:
  std::shared_ptr<WrapperCore> core_;
  std::shared_ptr<disk_info> wrapped_;
};

// A partition whose disk is again a view object. Returning the real disk here would let a caller
// walk from it to partitions that were not recorded.
class WrappedPartitionInfo : public DelegatedPartitionInfo {
 public:
  WrappedPartitionInfo(std::shared_ptr<WrapperCore> core, std::shared_ptr<partition_info> wrapped)
      : core_(std::move(core)), wrapped_(std::move(wrapped)) {}
  std::shared_ptr<partition_info> GetDelegate() override { return wrapped_; }
  std::shared_ptr<partition_info> GetIoDelegate() override { return wrapped_; }
  std::shared_ptr<disk_info> GetDisk() override { return core_->WrapDisk(wrapped_->GetDisk()); }
  // This and SetLabel name partition_info_base outright, which passes over whatever
  // DelegatedPartitionInfo does for them; dropping either override would change which version
  // runs.
  std::uint64_t GetFirstDataSector() override { return partition_info_base::GetFirstDataSector(); }
  Common::Error SetLabel(const std::u16string& label) override { return partition_info_base::SetLabel(label); }

 private:
  std::shared_ptr<WrapperCore> core_;
  std::shared_ptr<partition_info> wrapped_;
};

// The dispatcher and the wrappers' core in one object. It stores real model objects and no
// wrappers, so wrappers pointing back at it form no ownership cycle.
class WrapperCoreImpl : public WrapperCore,
                        public PartitionsDispatcher,
                        public std::enable_shared_from_this<WrapperCoreImpl> {
 public:
  void AddPartition(const std::shared_ptr<partition_info>& partition) override {
    if (!partition) return;
    std::shared_ptr<disk_info> disk = partition->GetDisk();
    std::shared_ptr<computer_info> computer = disk ? disk->GetComputer() : nullptr;
    // A partition without a disk, or whose disk has no computer, could not be reached from
    // GetComputers. It is logged and left out before any set is touched.
    if (!computer) {
      Fdisk::FormatMessage text(Common::LocalizeText(Msg::BootabMachineNotFound));
      text.AddArgumentW(partition->GetStrid());
      Common::Trace::LogError(3, Common::Error(CORVANE_HERE, Msg::Id::BootabMachineNotFound, text.Text().c_str()));
      return;
    }
    computers_.Insert(computer);
    // Insert tells whether the disk was new, so a second partition of the same disk adds and
    // traces just itself.
    if (disks_.Insert(disk)) TraceAdded("Added dispatched dependent disk '{0}'", disk->GetStrid());
    if (partitions_.Insert(partition)) TraceAdded("Added dispatched partition '{0}'", partition->GetStrid());
  }

  void AddRestDisks() override { Widen(true); }
  void AddRestPartitions() override { Widen(false); }

  std::shared_ptr<zarn::computer_iterator> GetComputers() override {
    std::vector<std::shared_ptr<computer_info>> copy;
    computers_.ForEach([&](const std::shared_ptr<computer_info>& c) { copy.push_back(c); });
    // The list of computers is a snapshot, but each wrapper consults the live sets: a disk added
    // after this call still shows up when GetDisks is called later on a computer obtained here.
    return std::make_shared<WrappedIterator<computer_info>>(
        std::make_shared<IteratorFromContainer>(std::move(copy)), Self());
  }

  std::shared_ptr<partition_info> WrapPartition(const std::shared_ptr<partition_info>& partition) override {
    // The wrapper is built around the recorded object, not the one passed in. Each call makes a
    // new wrapper, so two views of one partition differ as pointers.
    std::shared_ptr<partition_info> stored = partitions_.Find(partition);
    return stored ? std::make_shared<WrappedPartitionInfo>(Self(), std::move(stored)) : nullptr;
  }
  std::shared_ptr<disk_info> WrapDisk(const std::shared_ptr<disk_info>& disk) override {
    std::shared_ptr<disk_info> stored = disks_.Find(disk);
    return stored ? std::make_shared<WrappedDiskInfo>(Self(), std::move(stored)) : nullptr;
  }
  std::shared_ptr<computer_info> WrapComputer(const std::shared_ptr<computer_info>& computer) override {
    std::shared_ptr<computer_info> stored = computers_.Find(computer);
    return stored ? std::make_shared<WrappedComputerInfo>(std::move(stored), Self()) : nullptr;
  }

 private:
  // Needs the object to be owned by a shared_ptr already; otherwise shared_from_this throws
  // std::bad_weak_ptr.
  std::shared_ptr<WrapperCore> Self() { return shared_from_this(); }

  // Adds the partitions of one disk; the disk too when one of them was new.
  void AddPartitionsOf(const std::shared_ptr<disk_info>& disk) {
    bool added = false;
    std::shared_ptr<zarn::partition_iterator> parts = disk->GetPartitions();
    for (; parts && parts->IsValid(); parts->Next()) {
      std::shared_ptr<partition_info> partition = parts->Get();
      if (partition && partitions_.Insert(partition)) {
        added = true;
        TraceAdded("Added rest dispatched partition '{0}'", partition->GetStrid());
      }
    }
    if (added && disks_.Insert(disk)) TraceAdded("Added rest dispatched disk '{0}'", disk->GetStrid());
  }

  // Covers computers already recorded, so calling it before any AddPartition succeeded adds
  // nothing. Example: a computer has disk A with two partitions, one of them recorded, and disk B
  // with none. With false, A's second partition is added and B stays out; with true, B is added as
  // well.
  void Widen(bool everyDisk) {
    std::vector<std::shared_ptr<computer_info>> computers;
    computers_.ForEach([&](const std::shared_ptr<computer_info>& c) { computers.push_back(c); });
    for (const std::shared_ptr<computer_info>& computer : computers) {
      std::shared_ptr<zarn::disk_iterator> disks = computer->GetDisks();
      for (; disks && disks->IsValid(); disks->Next()) {
        std::shared_ptr<disk_info> disk = disks->Get();
        if (!disk) continue;
        AddPartitionsOf(disk);
        // Catches disks that brought no new partition. One that AddPartitionsOf has just inserted
        // is no longer new here, so it is not traced twice.
        if (everyDisk && disks_.Insert(disk)) TraceAdded("Added rest dispatched disk '{0}'", disk->GetStrid());
      }
    }
  }

  UniqueComputerList computers_;
  UniqueDiskList disks_;
  UniquePartitionList partitions_;
};

}  // namespace

// make_shared provides the shared ownership that Self() relies on.
std::shared_ptr<PartitionsDispatcher> CreatePartitionsDispatcher() { return std::make_shared<WrapperCoreImpl>(); }

}  // namespace RestoreAnywhere
