// In-memory stand-ins for the Windows services that change dynamic disks,
// installed by tests only: the dynamic-disk service "dmio" and its
// configuration library "dmconfig.dll", the Virtual Disk Service and the
// disk-management server. Each records what the engine asked of it and
// answers from what the test put in; none touches the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/ldm/library_records.h"
#include "core/platform/system/dm_admin.h"
#include "core/platform/system/dm_config.h"
#include "core/platform/system/service_control.h"
#include "core/platform/system/vds.h"

namespace testkit {

// The library's (and the server's) view of one of our database records.
Codec::Ldm::LibraryRecord LibraryFromRecord(const Codec::Ldm::Record& record);
// A simple volume as the library holds it: the volume ("Volume9", GUID
// 00 11 22 … FF in text order), its plex (`rid` + 1) and its subdisk
// (`rid` + 2) of `size` sectors at `start` of the disk `diskRid`.
std::vector<Codec::Ldm::LibraryRecord> LibrarySimpleVolume(std::uint64_t rid, std::uint64_t diskRid,
                                                           std::uint64_t start, std::uint64_t size);

// A service whose status a test sets; Start moves it to `afterStart`.
class FakeService : public Platform::ServiceStandIn {
 public:
  Platform::ServiceStatus status{Platform::kServiceRunning, 0, 0};
  Platform::ServiceStatus afterStart{Platform::kServiceRunning, 0, 0};
  bool startFails = false;
  int starts = 0;
  bool QueryStatus(Platform::ServiceStatus& out) override {
    out = status;
    return true;
  }
  bool Start() override {
    ++starts;
    if (startFails) return false;
    status = afterStart;
    return true;
  }
};

// The configuration library: one disk group (or none) with its records and
// the disks it sees. Requests complete on a thread of the library with
// `status`, after `onRequest` (the test's change to the configuration) ran.
class FakeDmConfigLibrary {
 public:
  enum class Readiness { kConfigStatus, kNoWork, kNever };

  // Registers "dmconfig.dll" and the "dmio" service (running).
  FakeDmConfigLibrary();
  // Unregisters both and resets the client, so the next test starts afresh.
  ~FakeDmConfigLibrary();

  Platform::DmConfig::GroupRecord group{1, "", ""};
  bool hasGroup = true;
  bool rootQueryWorks = true;
  std::vector<Platform::DmConfig::ConfigRecord> records;
  std::vector<Platform::DmConfig::DiskRecord> disks;
  Readiness readiness = Readiness::kConfigStatus;
  std::uint32_t status = 0;            // of every request but the rescan
  bool completeRequests = true;        // false: requests never complete
  bool completeTasks = true;           // the task-completion callback after a request
  std::function<void(const Platform::DmConfig::Request&)> onRequest;
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();

  // The requests received, in order (copies), without the start-up rescan.
  std::vector<std::shared_ptr<Platform::DmConfig::Request>> requests;
  int locks = 0, unlocks = 0;

  // Adds or replaces a record of the group from a library record.
  void Put(const Codec::Ldm::LibraryRecord& record);
  void Remove(std::uint64_t rid);

 private:
  static void GetApiCalls(Platform::DmConfig::ApiTable* table);
  void Fill(Platform::DmConfig::ApiTable& table);
  void Handle(std::uint32_t opcode, Platform::DmConfig::Request* request);

  std::mutex lock_;
  const Platform::DmConfig::CallbackBlock* callbacks_ = nullptr;
  std::vector<std::thread> threads_;
};

// --- Virtual Disk Service ----------------------------------------------------

struct FakeVdsExtent {
  Platform::Vds::ObjectId disk{};
  std::uint32_t type = Platform::Vds::kExtentData;
  std::uint64_t offset = 0, size = 0;
};
struct FakeVdsPlex {
  Platform::Vds::ObjectId id{};
  std::vector<FakeVdsExtent> extents;
};
struct FakeVdsVolume {
  Platform::Vds::ObjectId id{};
  std::vector<FakeVdsPlex> plexes;
  bool deleted = false;
  std::vector<std::u16string> accessPaths;
};
struct FakeVdsDisk {
  Platform::Vds::ObjectId id{};
  std::u16string name;
};
struct FakeVdsPack {
  Platform::Vds::ObjectId id{};
  std::u16string name;
  std::vector<FakeVdsDisk> disks;
  std::vector<std::shared_ptr<FakeVdsVolume>> volumes;
};
struct FakeVdsCreation {
  Platform::Vds::ObjectId pack{};
  std::uint32_t type = 0;
  std::vector<Platform::Vds::InputDisk> disks;
  std::uint32_t stripe = 0;
};
struct FakeVdsMigration {
  std::vector<Platform::Vds::ObjectId> disks;
  Platform::Vds::ObjectId target{};
};

// One service with one software provider (dynamic unless `dynamic` is
// false) and the packs a test puts in. Install() hands it to the loader.
class FakeVdsService {
 public:
  FakeVdsService();
  ~FakeVdsService();
  void Install();
  std::vector<FakeVdsPack> packs;
  bool dynamic = true;
  Platform::Vds::HResult createResult = Platform::Vds::kOk;
  Platform::Vds::HResult failQueryExtents = Platform::Vds::kOk;
  // The volume a creation makes (id); none: the creation's output is empty.
  Platform::Vds::ObjectId createdVolume{};
  // Runs on the volume a successful creation made, before the creation
  // answers (where Windows would write it into the group's database).
  std::function<void(FakeVdsVolume&)> onCreate;
  Platform::Vds::HResult deleteResult = Platform::Vds::kOk;
  Platform::Vds::HResult migrateResult = Platform::Vds::kOk;
  std::vector<FakeVdsCreation> creations;
  std::vector<FakeVdsMigration> migrations;
  int reenumerates = 0, refreshes = 0;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

// --- Disk-management server ----------------------------------------------------

class FakeDmAdminServer : public Platform::DmAdmin::Server {
 public:
  std::vector<Platform::DmAdmin::DiskEntry> disks;
  std::vector<Codec::Ldm::LibraryRecord> groups;  // kind 5 entries
  std::vector<Codec::Ldm::LibraryRecord> contents;  // volumes, plexes, subdisks, disks
  std::vector<std::string> daDiskNames;
  std::map<std::uint64_t, std::uint64_t> ridToId;
  std::uint64_t createdId = 0x77;
  std::vector<std::pair<Platform::DmAdmin::VolumeParameters, std::vector<Platform::DmAdmin::RequestEntry>>> creations;
  std::function<void()> onCreate;
  int deploys = 0;
  bool failContents = false;

  Platform::DmAdmin::HResult EnumDisks(std::vector<Platform::DmAdmin::DiskEntry>& out) override;
  Platform::DmAdmin::HResult CreateVolume(const Platform::DmAdmin::VolumeParameters& parameters,
                                          const std::vector<Platform::DmAdmin::RequestEntry>& requests,
                                          Platform::DmAdmin::ResultBlock& result) override;
  Platform::DmAdmin::HResult DeployDisk(const Platform::DmAdmin::DiskEntry& disk,
                                        Platform::DmAdmin::ResultBlock& block) override;
  Platform::DmAdmin::HResult GetRawDiskGroups(Platform::DmAdmin::EntryArray& groups) override;
  Platform::DmAdmin::HResult GetRawDiskGroupContents(std::uint64_t groupId, Platform::DmAdmin::EntryArray& volumes,
                                                     Platform::DmAdmin::EntryArray& plexes,
                                                     Platform::DmAdmin::EntryArray& subdisks,
                                                     Platform::DmAdmin::EntryArray& disks) override;
  Platform::DmAdmin::HResult GetRawDaRecords(Platform::DmAdmin::EntryArray& records) override;
  Platform::DmAdmin::HResult VolRidToLdmId(std::uint64_t rid, std::uint64_t& id) override;
  Platform::DmAdmin::HResult PrepareDeploy() override { return Platform::Vds::kOk; }
};

}  // namespace testkit
