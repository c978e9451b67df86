/*
 * Serves a test's plain records through the interfaces of the live disk model. Control starts at
 * the workspace, which lists computers; a computer lists its disks and a disk its partitions, and
 * partitions and disks also lead back up. Computer, disk and partition objects hold a share of the
 * model and one key, and search the records by it on each lookup, so a test's edits show through
 * objects already handed out. Iterators fix their keys when made but build objects only on Get.
 * Apart from this, process-wide variables hold the recorded calls of the other-systems restorer
 * and its answer, which installing it resets.
 */
#include "testing/fake_os_model.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/common/guid.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/file/posix_dir.h"
#include "core/include/zarn/disk_slice_iterator.h"
#include "core/products/zarn/cfg_os/other_systems.h"

namespace testkit {

// Disk numbers are one space across all computers: if two computers both have a disk 1, the one on
// the earlier computer is found and the other is out of reach. The pointer leads into a vector, so
// adding or removing computers or disks can leave it dangling; look it up again after such a
// change.
FakeDisk* FakeModel::FindDisk(std::uint64_t number) {
  for (FakeComputer& c : computers) {
    for (FakeDisk& d : c.disks) {
      if (d.number == number) return &d;
    }
  }
  return nullptr;
}

// Ids must be unique in the whole model, not just within a disk. The search order is the same as
// in DiskOfPartition, so with a duplicate id both still settle on the same record and its disk.
FakePartition* FakeModel::FindPartition(std::uint64_t id) {
  for (FakeComputer& c : computers) {
    for (FakeDisk& d : c.disks) {
      for (FakePartition& p : d.partitions) {
        if (p.id == id) return &p;
      }
    }
  }
  return nullptr;
}

namespace {

using zarn::da1_object_creator;
using Model = std::shared_ptr<FakeModel>;

FakeComputer* FindComputer(FakeModel& model, std::uint64_t id) {
  for (FakeComputer& c : model.computers) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// A disk record has no link to its owner, so the way up is found by searching down from the
// computers. The first match wins, in the same order as FindDisk.
FakeComputer* ComputerOfDisk(FakeModel& model, std::uint64_t number) {
  for (FakeComputer& c : model.computers) {
    for (FakeDisk& d : c.disks) {
      if (d.number == number) return &c;
    }
  }
  return nullptr;
}

FakeDisk* DiskOfPartition(FakeModel& model, std::uint64_t id) {
  for (FakeComputer& c : model.computers) {
    for (FakeDisk& d : c.disks) {
      for (FakePartition& p : d.partitions) {
        if (p.id == id) return &d;
      }
    }
  }
  return nullptr;
}

// Walks a list of keys copied when the iterator was made. A record added later does not appear,
// and one removed later still gets an object, which then answers from its empty record. Get builds
// a new object at each call, so two calls at one position give different pointers with the same
// key; compare identifiers, not pointers.
template <typename T, typename Make>
class ListIterator : public zarn::basic_iterator<T> {
 public:
  ListIterator(std::vector<std::uint64_t> ids, Make make) : ids_(std::move(ids)), make_(std::move(make)) {}
  bool IsValid() override { return position_ < ids_.size(); }
  void Next() override {
    // The position stops at the end, so extra calls of Next do no harm and Get goes on answering
    // null there.
    if (IsValid()) ++position_;
  }
  std::shared_ptr<T> Get() override { return IsValid() ? make_(ids_[position_]) : nullptr; }

 private:
  std::vector<std::uint64_t> ids_;
  Make make_;
  std::size_t position_ = 0;
};

// T has to be named by the caller, since it appears in no argument; Make is deduced from the
// lambda.
template <typename T, typename Make>
std::shared_ptr<zarn::basic_iterator<T>> MakeIterator(std::vector<std::uint64_t> ids, Make make) {
  return std::make_shared<ListIterator<T, Make>>(std::move(ids), std::move(make));
}

// Declared ahead because the classes below need each other in a circle: a partition makes its
// disk, a disk makes its computer and its partitions, and a computer makes its disks.
std::shared_ptr<zarn::computer_info> MakeComputer(const Model& model, std::uint64_t id);
std::shared_ptr<zarn::disk_info> MakeDisk(const Model& model, std::uint64_t number);
std::shared_ptr<zarn::partition_info> MakePartition(const Model& model, std::uint64_t id);

// Unlike the model objects, a location keeps the start and length it was made with. If the test
// moves the partition afterwards, the location still gives the old place, while the disk it holds
// keeps answering from the current record.
class FakeLocation : public zarn::volume_location_base {
 public:
  FakeLocation(std::shared_ptr<zarn::disk_info> disk, std::uint64_t start, std::uint64_t length)
      : disk_(std::move(disk)), start_(start), length_(length) {}
  std::shared_ptr<zarn::disk_info> GetDisk() override { return disk_; }
  std::uint64_t GetStart() override { return start_; }
  std::uint64_t GetLength() override { return length_; }

 private:
  std::shared_ptr<zarn::disk_info> disk_;
  std::uint64_t start_, length_;
};

class FakePartitionInfo : public zarn::partition_info_base {
 public:
  FakePartitionInfo(Model model, std::uint64_t id) : model_(std::move(model)), id_(id) {}
  std::uint64_t GetStart() override { return P().start; }
  std::uint64_t GetLength() override { return P().length; }
  std::uint64_t GetNumber(std::uint32_t) override { return P().number; }
  std::uint8_t GetSortedLetter(std::uint32_t) override { return P().letter; }
  std::uint8_t GetLetter() override { return P().letter; }
  // A new disk object is made for each call. A partition whose record is gone has no disk, so the
  // answer is null and callers must check it.
  std::shared_ptr<zarn::disk_info> GetDisk() override {
    FakeDisk* d = DiskOfPartition(*model_, id_);
    return d ? MakeDisk(model_, d->number) : nullptr;
  }
  // Sector 0 of the volume is its boot sector when one is given; nothing
  // else can be read or written.
  Common::Error IoOp(std::uint32_t operation, std::uint64_t first, void* buffer, std::uint64_t count) override {
    // A reference into the record, so the assignment below changes what later reads see. For a
    // partition that is gone it is the empty record's vector, and both reading and writing end in
    // the error below.
    std::vector<std::uint8_t>& boot = P().bootSector;
    FakeDisk* d = DiskOfPartition(*model_, id_);
    // A write replaces the whole vector rather than patching it: 2 sectors on a disk of 512-byte
    // sectors leave 1024 bytes, and a later 1-sector write cuts that back to 512. A count of 0
    // leaves it empty, after which reads fail. The buffer must hold count times the sector size.
    if (operation == zarn::kModelWrite && first == 0 && P().bootWritable && d) {
      const auto* bytes = static_cast<const std::uint8_t*>(buffer);
      boot.assign(bytes, bytes + count * d->sectorSize);
      return {};
    }
    // Refused writes also end here, because their operation is not a read. Reads take exactly one
    // sector, even when a longer write left more bytes in the record.
    if (operation != zarn::kModelRead || first != 0 || count != 1 || boot.empty()) {
      return zarn::UnsupportedError(CORVANE_HERE);
    }
    // The smaller size wins. With 1024 bytes stored and 512-byte sectors, 512 are copied, which is
    // all a one-sector buffer need hold. With only 100 bytes stored, 100 are copied and the rest
    // of the caller's buffer keeps its old contents.
    std::memcpy(buffer, boot.data(), std::min<std::size_t>(boot.size(), d ? d->sectorSize : boot.size()));
    return {};
  }
  std::uint64_t GetBlockSize() override { return 0; }
  std::uint64_t GetFatSize() override { return P().fatSize; }
  std::uint64_t GetFatCount() override { return P().fatCount; }
  std::uint64_t GetRootEntries() override { return P().rootEntries; }
  std::uint64_t GetReservedSectors() override { return P().reservedSectors; }
  std::uint32_t GetKind() override { return P().kind; }
  std::uint8_t GetTypeByte() override { return P().typeByte; }
  std::unique_ptr<i_dir> OpenRootDirectory(bool) override {
    const std::filesystem::path& root = P().root;
    // Tested before openRoot, so a partition without a folder does not open even if the test has
    // set that function.
    if (root.empty()) return nullptr;
    // The function and the path it receives both live in the record, so the function must not add
    // or remove records of the model while it runs.
    if (P().openRoot) return P().openRoot(root);
    return std::unique_ptr<i_dir>(posix_dir::Open(root.string()));
  }
  std::shared_ptr<zarn::partition_identifier> GetIdentifier() override {
    // Built from the key alone, without a lookup, so it stays correct after the record is removed.
    return da1_object_creator::Instance().CreatePartitionIdentifier(id_);
  }
  std::shared_ptr<zarn::partition_identifier> GetRestoredFrom() override {
    const std::uint64_t from = P().restoredFrom;
    return from ? da1_object_creator::Instance().CreatePartitionIdentifier(from) : nullptr;
  }
  zarn::Guid GetPartitionGuid() override { return P().guid; }
  zarn::Guid GetAuxGuid() override { return {}; }
  zarn::Guid GetTypeGuid() override { return P().typeGuid; }
  std::string GetFsSerial() override { return P().serial; }
  std::u16string GetLabel() override { return P().label; }
  std::u16string GetDeviceName() override { return P().deviceName; }
  std::u16string GetAlternativeName() override { return P().alternativeName; }
  std::shared_ptr<Fdisk::SimpleDisk> GetSimpleDisk() override { return nullptr; }
  std::u16string GetStrid() override { return P().name; }
  bool IsPrimary() override { return P().primary; }
  bool IsActive() override { return P().active; }
  bool IsHidden() override { return false; }
  bool IsPartOfComposite() override { return P().partOfComposite; }
  std::uint64_t GetIndex() override { return P().index; }
  zarn::VolumeLocations GetLocations() override {
    FakeDisk* d = DiskOfPartition(*model_, id_);
    // Needs both the test's consent and an existing disk; otherwise the list is empty. It never
    // holds more than one location, so a volume spread over several disks cannot be described
    // here.
    if (!P().located || !d) return {};
    return {std::make_shared<FakeLocation>(MakeDisk(model_, d->number), P().start, P().length)};
  }
  std::uint32_t GetVolumeSectorSize() override {
    FakeDisk* d = DiskOfPartition(*model_, id_);
    // The sector size belongs to the disk, so a partition that is gone gives 0, not the 512 that a
    // default disk record would give.
    return d ? d->sectorSize : 0;
  }
  std::uint32_t GetFsOptions() override { return P().fsOptions; }
  zarn::Guid GetApfsGroupGuid() override { return {}; }

 private:
  // A partition that is gone answers as an empty record.
  FakePartition& P() {
    // Searched afresh on each call, so callers should not hold the returned reference across a
    // change to the model's vectors.
    FakePartition* p = model_->FindPartition(id_);
    return p ? *p : gone_;
  }
  // A shared pointer, so the model lives at least as long as this object.
  Model model_;
  std::uint64_t id_;
  FakePartition gone_;
};

// Once its record is gone, a disk answers with the defaults of FakeDisk, which are not all zero: a
// size of 2097152 and sectors of 512 bytes. GetNumber and GetIdentifier still give the original
// number. A test that removes a disk should therefore not expect a size of 0.
class FakeDiskInfo : public zarn::disk_info_base {
 public:
  FakeDiskInfo(Model model, std::uint64_t number) : model_(std::move(model)), number_(number) {}
  std::uint64_t GetSize() override { return D().size; }
  std::uint64_t GetNumber() override { return number_; }
  std::uint32_t GetBiosNumber() override { return D().biosNumber; }
  zarn::Guid GetGptGuid() override { return D().guid; }
  std::uint32_t GetNtSignature() override { return D().signature; }
  std::shared_ptr<zarn::computer_info> GetComputer() override {
    FakeComputer* c = ComputerOfDisk(*model_, number_);
    return c ? MakeComputer(model_, c->id) : nullptr;
  }
  std::shared_ptr<zarn::partition_iterator> GetPartitions() override {
    std::vector<std::uint64_t> ids;
    for (const FakePartition& p : D().partitions) ids.push_back(p.id);
    // A local copy, so that the lambda holds its own share of the model instead of this; the
    // iterator can then outlive the disk object that made it.
    Model model = model_;
    return MakeIterator<zarn::partition_info>(std::move(ids),
                                              [model](std::uint64_t id) { return MakePartition(model, id); });
  }
  Common::Error IoOp(std::uint32_t operation, std::uint64_t first, void* buffer, std::uint64_t count) override {
    std::vector<std::uint8_t>& sector = D().sector0;
    // Just one sector at position 0 is served, and an empty record also covers a disk that is
    // gone.
    if (first != 0 || count != 1 || sector.empty()) return zarn::UnsupportedError(CORVANE_HERE);
    if (operation == zarn::kModelRead) {
      // The length of sector0 decides how many bytes move, not sectorSize, so a test must give it
      // exactly one sector of bytes or the caller's buffer will not match. A write keeps that
      // length, unlike a write to a partition's boot sector.
      std::memcpy(buffer, sector.data(), sector.size());
    } else if (operation == zarn::kModelWrite) {
      std::memcpy(sector.data(), buffer, sector.size());
    } else {
      return zarn::UnsupportedError(CORVANE_HERE);
    }
    return {};
  }
  std::uint32_t GetSectorSize() override { return D().sectorSize; }
  void GetGeometry(DiskGeometry& geometry) override { geometry = D().geometry; }
  Common::Error ActivateSector(const std::shared_ptr<zarn::disk_info>&, std::uint64_t, std::uint8_t*) override {
    return zarn::UnsupportedError(CORVANE_HERE);
  }
  std::shared_ptr<zarn::volume_location> GetLocationBySector(std::uint64_t) override { return nullptr; }
  std::shared_ptr<zarn::disk_identifier> GetIdentifier() override {
    return da1_object_creator::Instance().CreateDiskIdentifier(number_);
  }
  std::shared_ptr<zarn::disk_identifier> GetRestoredFrom() override {
    const std::uint64_t from = D().restoredFrom;
    return from ? da1_object_creator::Instance().CreateDiskIdentifier(from) : nullptr;
  }
  std::shared_ptr<zarn::pit_identifier> GetPit() override {
    FakeComputer* c = ComputerOfDisk(*model_, number_);
    // A point in time exists only for a disk of an archive computer. A pit number set on a disk of
    // any other computer is ignored, and so is 0.
    if (!c || !c->archive || D().pit == 0) return nullptr;
    // The identifier pairs the computer's id with the pit number, so equal pit numbers in two
    // archives stay distinct.
    return da1_object_creator::Instance().CreatePitIdentifier(c->id, D().pit);
  }
  std::shared_ptr<Fdisk::SimpleDisk> GetSimpleDisk() override { return nullptr; }
  std::uint64_t IsUnsupported() override { return D().unsupported; }
  std::uint64_t GetLdmUnderlayer() override { return 0; }
  std::uint32_t GetPartitionStyle() override { return D().style; }
  std::u16string GetStrid() override { return D().name; }
  std::uint32_t GetBusType() override { return D().bus; }
  std::uint32_t GetInterfaceHost() override { return D().host; }
  std::uint32_t GetInterfaceBus() override { return D().busNumber; }
  std::uint32_t GetInterfaceTarget() override { return D().target; }
  std::string GetGroupName() override { return D().groupName; }
  bool IsBootCamp() override { return D().bootCamp; }
  zarn::Guid GetCompositeDiskGuid() override { return {}; }

 private:
  FakeDisk& D() {
    FakeDisk* d = model_->FindDisk(number_);
    return d ? *d : gone_;
  }
  Model model_;
  std::uint64_t number_;
  FakeDisk gone_;
};

class FakeComputerInfo : public zarn::computer_info_base {
 public:
  FakeComputerInfo(Model model, std::uint64_t id) : model_(std::move(model)), id_(id) {}
  // The list always takes in every disk of the computer; a filter does not shorten it here but
  // wraps it in DiskSliceIterator, which does the choosing. A computer that is gone gives an empty
  // list, not null.
  std::shared_ptr<zarn::disk_iterator> GetDisks(const std::shared_ptr<zarn::pit_identifier>& filter) override {
    std::vector<std::uint64_t> numbers;
    if (FakeComputer* c = FindComputer(*model_, id_)) {
      for (const FakeDisk& d : c->disks) numbers.push_back(d.number);
    }
    Model model = model_;
    auto disks =
        MakeIterator<zarn::disk_info>(std::move(numbers), [model](std::uint64_t n) { return MakeDisk(model, n); });
    if (!filter) return disks;
    return std::make_shared<zarn::DiskSliceIterator>(std::move(disks), filter);
  }
  bool IsLocal() override { return C().local; }
  bool IsArchive() override { return C().archive; }
  bool IsEmulated() override { return false; }
  bool IsOffline() override { return false; }
  Common::Error GetFirmwareType(std::uint32_t& type) override {
    // On failure the caller's type is left as it was, so it must not be read unless the call
    // succeeded.
    if (C().firmwareError != 0) return Common::Error::ErrorNoText(CORVANE_HERE, C().firmwareError);
    type = C().firmwareType;
    return {};
  }
  Common::Error GetPartitionByDir(const std::u16string&, std::shared_ptr<zarn::partition_info>&) override {
    return zarn::NotFoundError(CORVANE_HERE);
  }
  Common::Error ResolveStrid(const std::u16string& strid, std::shared_ptr<zarn::partition_info>&,
                             std::shared_ptr<zarn::disk_info>&) override {
    return zarn::StridNotResolvedError(CORVANE_HERE, strid);
  }
  zarn::VolumeLocations GetActivatableLocations(i_dir*) override { return {}; }
  zarn::Guid GetPrimaryGroupGuid() override { return C().primaryGroupGuid; }
  std::string GetPrimaryGroupName() override { return C().primaryGroupName; }
  std::shared_ptr<zarn::computer_identifier> GetIdentifier() override {
    return da1_object_creator::Instance().CreateComputerIdentifier(id_);
  }
  std::uint64_t GetArchiveReader() override { return C().archiveReader; }

 private:
  // The fallback record has local set to true by default, so a computer that has been removed
  // still claims to be local.
  FakeComputer& C() {
    FakeComputer* c = FindComputer(*model_, id_);
    return c ? *c : gone_;
  }
  Model model_;
  std::uint64_t id_;
  FakeComputer gone_;
};

class FakeWorkspace : public zarn::computers_workspace_base {
 public:
  explicit FakeWorkspace(Model model) : model_(std::move(model)) {}
  std::shared_ptr<zarn::computer_iterator> GetComputers() override {
    std::vector<std::uint64_t> ids;
    for (const FakeComputer& c : model_->computers) ids.push_back(c.id);
    Model model = model_;
    return MakeIterator<zarn::computer_info>(std::move(ids),
                                             [model](std::uint64_t id) { return MakeComputer(model, id); });
  }
  bool HasPendingChanges() override { return false; }
  // Recorded in the model, not in the workspace, so several workspaces over one model add to a
  // single list in the order of their calls.
  void SaveSelection() override { model_->selectionCalls.push_back("save"); }
  void RestoreSelection() override { model_->selectionCalls.push_back("restore"); }
  void SetTmpMode() override {}
  void Hint(std::uint32_t, std::uint32_t) override {}
  void SuspendNotifications(bool) override {}
  void Rescan() override {}
  bool IsBareMetal() override { return model_->bareMetal; }

 private:
  Model model_;
};

// These are defined only here because make_shared needs the complete classes.
std::shared_ptr<zarn::computer_info> MakeComputer(const Model& model, std::uint64_t id) {
  return std::make_shared<FakeComputerInfo>(model, id);
}
std::shared_ptr<zarn::disk_info> MakeDisk(const Model& model, std::uint64_t number) {
  return std::make_shared<FakeDiskInfo>(model, number);
}
std::shared_ptr<zarn::partition_info> MakePartition(const Model& model, std::uint64_t id) {
  return std::make_shared<FakePartitionInfo>(model, id);
}

// Global because the restorer is installed as a plain function with no state of its own. The list
// is shared by all tests in the process and has no lock, so calls must not run at the same time.
std::vector<HandOff> gHandOffs;
Common::Error gHandOffAnswer;

// Identifiers and starts are read during the call, so the record keeps the values of that moment
// even if the test changes the model afterwards.
Common::Error RecordHandOff(const zarn::DiskMap& disks, const zarn::PartitionMap& partitions,
                            const std::shared_ptr<zarn::computer_info>& computer, std::uint32_t kind) {
  HandOff call;
  call.kind = kind;
  call.computer = ComputerIdOf(computer);
  for (const auto& [now, before] : disks) call.disks.emplace_back(DiskNumberOf(now), DiskNumberOf(before));
  for (const auto& [now, before] : partitions) {
    call.partitions.emplace_back(PartitionIdOf(now), PartitionIdOf(before));
    // Ids of null objects come out as 0, but the starts are read directly, so both partitions of a
    // pair must be non-null.
    call.starts.emplace_back(now->GetStart(), before->GetStart());
  }
  // Sorted, so that tests compare the pairs as sets.
  std::sort(call.disks.begin(), call.disks.end());
  std::sort(call.partitions.begin(), call.partitions.end());
  // Each list is sorted on its own, so positions do not match between them. Partitions (1,9) and
  // (2,8) with starts (500,0) and (100,0) give starts of (100,0), (500,0): the first start then
  // belongs to partition 2.
  std::sort(call.starts.begin(), call.starts.end());
  gHandOffs.push_back(std::move(call));
  return gHandOffAnswer;
}

}  // namespace

zarn::Guid GuidOfText(const char* text) {
  Common::Guid guid;
  if (!Common::StringToGuid(guid, text)) throw std::invalid_argument(std::string("not a GUID: ") + text);
  return guid.ToBytes();
}

std::uint64_t PartitionIdOf(const std::shared_ptr<zarn::partition_info>& partition) {
  const auto id = partition ? partition->GetIdentifier() : nullptr;
  // A cast of a null pointer gives null, so a missing object, a missing identifier and one of
  // another kind all end as 0. Give records ids other than 0, or they cannot be told from these
  // cases.
  auto* live = dynamic_cast<zarn::da1_partition_identifier*>(id.get());
  return live ? live->PartitionId() : 0;
}

std::uint64_t DiskNumberOf(const std::shared_ptr<zarn::disk_info>& disk) {
  const auto id = disk ? disk->GetIdentifier() : nullptr;
  auto* live = dynamic_cast<zarn::da1_disk_identifier*>(id.get());
  return live ? live->DiskNumber() : 0;
}

std::uint64_t ComputerIdOf(const std::shared_ptr<zarn::computer_info>& computer) {
  const auto id = computer ? computer->GetIdentifier() : nullptr;
  auto* live = dynamic_cast<zarn::da1_computer_identifier*>(id.get());
  return live ? live->ComputerId() : 0;
}

std::shared_ptr<zarn::computers_workspace> MakeFakeWorkspace(const std::shared_ptr<FakeModel>& model) {
  return std::make_shared<FakeWorkspace>(model);
}

// Clears the old calls and sets the answer before installing, so the first recorded call already
// sees the new state. The same answer is given to every call until the next install.
void InstallRecordingOtherSystemsRestorer(Common::Error answer) {
  gHandOffs.clear();
  gHandOffAnswer = std::move(answer);
  zarn::InstallOtherSystemsRestorer(RecordHandOff);
}

// Refers to the live list: it grows with further calls and is emptied by the next install. Copy it
// to compare two runs.
const std::vector<HandOff>& RecordedHandOffs() { return gHandOffs; }

}  // namespace testkit
