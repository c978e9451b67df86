// Stand-ins for the restore's partition mapping and a GRUB layout in tests of
// the boot configuration model: partitions known by label and file-system
// UUID, nothing else.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"
#include "core/restore_aw/bootability/part_map.h"
#include "messages/core_products_zarn.h"

namespace boot_model_fakes {

// Answers partition lookups from containers and fields that a test fills in beforehand, so no disk
// model is needed. The mapping and the layout are filled separately and share no state. They
// report a miss differently: the mapping returns an empty pointer, while the layout returns an
// error and leaves the caller's output pointer as it was. Lookups with no container behind them
// miss whatever they are given.
class FakePartitionInfo : public RestoreAnywhere::PartitionInfo {
 public:
  FakePartitionInfo(std::u16string label, std::string uuid) : label_(std::move(label)), uuid_(std::move(uuid)) {}
  RestoreAnywhere::GrubLocationSet GetLocations() override { return locations; }
  std::string GetDeviceName() override { return deviceName; }
  std::u16string GetLabel() override { return label_; }
  std::string GetUuid() override { return uuid_; }
  zarn::Guid GetPartitionGuid() override { return guid; }
  // Null until SetRoot is called, so a test whose code opens files must set the root first.
  i_dir* GetRootDirectory() override { return root_; }
  RestoreAnywhere::PartitionRole GetRole() override { return role; }
  std::uint32_t GetFileSystemKind() override { return 0; }
  std::u16string GetDiskName() override { return {}; }
  std::uint32_t GetDiskStyle() override { return diskStyle; }
  std::string GetArrayName() override { return {}; }
  std::shared_ptr<RestoreAnywhere::PartitionID> GetPartitionID() override { return id; }
  // The new label shows in GetLabel at once, but a FakeMapping keeps its own keys: after a change
  // from "a" to "b", byLabel still finds the partition under "a". The counter also rises when the
  // label is unchanged, so it counts calls, not differences.
  Common::Error SetLabel(const std::u16string& label) override {
    label_ = label;
    ++labelsSet;
    return {};
  }
  // The pointer is borrowed, so the directory must outlive its use through this partition.
  void SetRoot(i_dir* root) { root_ = root; }

  std::string deviceName = "sdb1";
  RestoreAnywhere::PartitionRole role = RestoreAnywhere::kRoleNone;
  std::uint32_t diskStyle = 0;
  zarn::Guid guid{};
  RestoreAnywhere::GrubLocationSet locations;
  std::shared_ptr<RestoreAnywhere::PartitionID> id;
  int labelsSet = 0;

 private:
  std::u16string label_;
  std::string uuid_;
  i_dir* root_ = nullptr;  // the test's
};

// Labels and UUIDs a partition had before the operation -> the partition now.
class FakeMapping : public RestoreAnywhere::PartitionMapping {
 public:
  // Keys are independent of what the partitions themselves report. A test can therefore map an old
  // UUID to a partition whose GetUuid answers a new one.
  std::map<std::string, std::shared_ptr<RestoreAnywhere::PartitionInfo>> byLabel, byUuid, byMountPoint;
  // A list, not a map, because entries are matched with IsEqual, which needs no ordering or hash.
  std::vector<std::pair<RestoreAnywhere::GrubDeviceLocation, std::shared_ptr<RestoreAnywhere::PartitionInfo>>>
      byLocation;
  std::vector<std::pair<zarn::Guid, std::shared_ptr<RestoreAnywhere::PartitionInfo>>> byGuid;
  std::vector<std::shared_ptr<RestoreAnywhere::PartitionInfo>> swaps;

  std::shared_ptr<RestoreAnywhere::PartitionInfo> FindByDeviceName(const std::string&) override { return nullptr; }
  std::shared_ptr<RestoreAnywhere::PartitionInfo> FindByLocation(
      const RestoreAnywhere::GrubDeviceLocation& location) override {
    // Entries are tried in insertion order, so with two equal locations the first one added wins.
    for (const auto& [known, partition] : byLocation) {
      if (RestoreAnywhere::GrubDeviceLocation::IsEqual(known, location)) return partition;
    }
    return nullptr;
  }
  std::shared_ptr<RestoreAnywhere::PartitionInfo> FindByLabel(const std::string& label,
                                                              const std::u16string&) override {
    // Uses find, not operator[], so a miss adds no empty entry to the map. A key stored with an
    // empty pointer looks the same to the caller as a missing key.
    auto found = byLabel.find(label);
    return found == byLabel.end() ? nullptr : found->second;
  }
  std::shared_ptr<RestoreAnywhere::PartitionInfo> FindByUuid(const std::string& uuid, const std::u16string&) override {
    auto found = byUuid.find(uuid);
    return found == byUuid.end() ? nullptr : found->second;
  }
  std::shared_ptr<RestoreAnywhere::PartitionInfo> FindByGuid(const zarn::Guid& guid, const std::u16string&) override {
    for (const auto& [known, partition] : byGuid) {
      if (known == guid) return partition;
    }
    return nullptr;
  }
  std::shared_ptr<RestoreAnywhere::PartitionInfo> FindByMountPoint(const std::string& mountPoint,
                                                                   const std::u16string&) override {
    auto found = byMountPoint.find(mountPoint);
    return found == byMountPoint.end() ? nullptr : found->second;
  }
  // Independent of byMountPoint: a path can be shared without mapping to a partition, and the
  // reverse.
  bool IsMountPointShared(const std::string& mountPoint) override { return sharedMountPoints.count(mountPoint) != 0; }
  std::vector<std::shared_ptr<RestoreAnywhere::PartitionInfo>> GetSwapPartitions() override { return swaps; }
  std::set<std::string> sharedMountPoints;
};

// A layout that knows partitions by label and UUID only. The partitions are
// tokens compared by address; nothing reads them.
class FakeLayout : public zarn::GrubLayout {
 public:
  // Keys are UTF-16 here, unlike the narrow label keys of FakeMapping.
  std::map<std::u16string, std::shared_ptr<zarn::partition_info>> byLabel;
  std::map<std::string, std::shared_ptr<zarn::partition_info>> byUuid;
  int uuidLookups = 0;

  Fdisk::SimpleDisk* GetDiskDevice() override { return nullptr; }
  std::shared_ptr<zarn::disk_info> GetDisk() override { return nullptr; }
  std::shared_ptr<zarn::partition_info> GetBiosBootPartition(const std::shared_ptr<zarn::disk_info>&) override {
    return nullptr;
  }
  std::shared_ptr<zarn::disk_info> GetDiskByBiosNumber(std::uint8_t) override { return nullptr; }
  std::shared_ptr<zarn::disk_info> GetDiskByGuid(const zarn::Guid&) override { return nullptr; }
  std::shared_ptr<zarn::partition_info> FindPartitionByDiskSector(const std::shared_ptr<zarn::disk_info>&,
                                                                  std::uint64_t) override {
    return nullptr;
  }
  std::shared_ptr<zarn::partition_info> GetPartitionByIndex(const std::shared_ptr<zarn::disk_info>&,
                                                            std::uint64_t) override {
    return nullptr;
  }
  std::shared_ptr<zarn::disk_info> GetDiskOfPartition(const std::shared_ptr<zarn::partition_info>&) override {
    return nullptr;
  }
  Common::Error FindPartitionByDeviceName(const std::string&, std::shared_ptr<zarn::partition_info>&) override {
    return NotFound();
  }
  Common::Error FindPartitionByGuid(const zarn::Guid&, std::shared_ptr<zarn::partition_info>&) override {
    return NotFound();
  }
  Common::Error FindPartitionByFSUuid(const std::string& uuid, std::shared_ptr<zarn::partition_info>& p) override {
    // Counted before the search, so misses count too: one hit and one miss leave uuidLookups at 2.
    // Label lookups are not counted.
    ++uuidLookups;
    auto found = byUuid.find(uuid);
    // Returns before p is assigned, so the caller keeps whatever p held.
    if (found == byUuid.end()) return NotFound();
    p = found->second;
    return {};
  }
  Common::Error FindPartitionByFSLabel(const std::u16string& label, std::shared_ptr<zarn::partition_info>& p) override {
    auto found = byLabel.find(label);
    if (found == byLabel.end()) return NotFound();
    p = found->second;
    return {};
  }

  // A partition token: an address no one dereferences.
  static std::shared_ptr<zarn::partition_info> Token() {
    // The aliasing constructor shares ownership of this one char, so the last copy frees a char
    // and never runs a partition_info destructor. Tokens alive at the same time have different
    // addresses; once a token is released, its address may be reused, so keep tokens alive while
    // comparing them.
    auto holder = std::make_shared<char>(0);
    return std::shared_ptr<zarn::partition_info>(holder, reinterpret_cast<zarn::partition_info*>(holder.get()));
  }

 private:
  // The single error behind every failed lookup of the layout, so a test can't tell an unsupported
  // lookup from a missing key by its message id.
  static Common::Error NotFound() { return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnNotFound); }
};

}  // namespace boot_model_fakes
