// A backup image builder that writes no image: it records every call the
// façade makes, in order, answers its commit with a scripted error, and can
// replay commit-callback steps and a cancel request while it commits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/da_api/backup.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2/snapshot_volume.h"

namespace testkit {

struct BuilderCall {
  std::string what;  // "params", "disk", "group", "partition", "source", "files", "boot"
  std::uint32_t id = 0;  // holder id, or the engine disk number
  bool location = false;
  // Disks.
  DaDiskRecord disk;
  bool hasRegions = false;
  std::vector<DiskRegion> regions;
  // Groups.
  DaGroupRecord group;
  // Partitions.
  std::uint64_t start = 0, sectors = 0;
  std::uint32_t paramDisk = 0;
  std::uint8_t wholeCopy = 0;
  std::uint8_t mbrType = 0;
  std::uint32_t tableKind = 0;
  GuidBytes identity{};
  std::vector<std::uint8_t> parameters;
  // Sources: the snapshot parameters handed with them.
  bool hasSnapshotParameters = false;
  std::u16string snapshotParameters;
  // What the source's snapshot showed when it was passed: its length, its
  // first sector and the state its changes are tracked from (empty when the
  // source gave no snapshot).
  std::uint64_t snapshotSectors = 0;
  std::vector<std::uint8_t> snapshotFirstSector;
  std::string snapshotTracking;
  // Boot entries ("boot").
  std::vector<BootEntryInformation> bootEntries;
};

class RecordingBuilder : public DaBackupImageBuilder {
 public:
  // `deleted` is set when the façade deletes the builder.
  explicit RecordingBuilder(bool* deleted = nullptr) : deleted_(deleted) {}
  ~RecordingBuilder() override {
    if (deleted_) *deleted_ = true;
  }

  void SetParameters(std::span<const std::uint8_t> parameters) override {
    BuilderCall c;
    c.what = "params";
    c.parameters.assign(parameters.begin(), parameters.end());
    calls.push_back(std::move(c));
  }
  void AddDisk(std::uint32_t diskNumber, stddisk*, const DaDiskRecord& record, const std::vector<DiskRegion>* regions,
               bool location) override {
    BuilderCall c;
    c.what = "disk";
    c.id = diskNumber;
    c.disk = record;
    c.hasRegions = regions != nullptr;
    if (regions) c.regions = *regions;
    c.location = location;
    calls.push_back(std::move(c));
  }
  void AddGroupDisks(const DaGroupRecord& record) override {
    BuilderCall c;
    c.what = "group";
    c.group = record;
    calls.push_back(std::move(c));
  }
  void AddPartitionFromSource(std::uint32_t id, smart_op_disk* source, const resizer::PartitionParameters& params,
                              const PartitionDescriptor& descriptor, bool location,
                              const std::u16string* snapshotParameters) override {
    BuilderCall c = Partition("source", id, params, descriptor, location);
    c.hasSnapshotParameters = snapshotParameters != nullptr;
    if (snapshotParameters) c.snapshotParameters = *snapshotParameters;
    // The host reads the source through its snapshot, as an image writer would.
    std::unique_ptr<Fdisk::SnapshotVolume> snapshot{readSources && source ? source->CreateSnapshotVolume() : nullptr};
    if (snapshot) {
      c.snapshotSectors = snapshot->SectorCount();
      c.snapshotTracking = snapshot->GetTrackingId();
      c.snapshotFirstSector.resize(snapshot->GetSectorSize());
      if (snapshot->IoOp(Fdisk::kIoRead, 0, c.snapshotFirstSector.data(), 1).HasError()) c.snapshotFirstSector.clear();
    }
    calls.push_back(std::move(c));
  }
  void AddPartition(std::uint32_t id, const resizer::PartitionParameters& params, const PartitionDescriptor& descriptor,
                    bool location) override {
    calls.push_back(Partition("partition", id, params, descriptor, location));
  }
  void AddPartitionFiles(std::uint32_t id, const resizer::PartitionParameters& params,
                         const PartitionDescriptor& descriptor) override {
    calls.push_back(Partition("files", id, params, descriptor, false));
  }
  Common::Error Commit(const std::uint8_t* cancel, DaBackupCommitCallback& callback, ResizerCallback*) override {
    committed = true;
    for (std::uint32_t type : steps) callback.OnCommitStep(type, 7);
    if (duringCommit) duringCommit();
    cancelSeen = cancel ? *cancel : 0xFF;
    return commitError;
  }
  Common::Error AddBootVariables(std::uint32_t id, const std::vector<BootEntryInformation>& entries) override {
    BuilderCall c;
    c.what = "boot";
    c.id = id;
    c.bootEntries = entries;
    calls.push_back(std::move(c));
    return {};
  }
  file_object* GetLocation() override { return location; }
  bool ExcludesLocation() override { return excludes; }

  // Calls of one kind, in order.
  std::vector<BuilderCall> Of(const std::string& what) const {
    std::vector<BuilderCall> out;
    for (const BuilderCall& c : calls) {
      if (c.what == what) out.push_back(c);
    }
    return out;
  }

  std::vector<BuilderCall> calls;
  bool committed = false;
  std::uint8_t cancelSeen = 0;
  Common::Error commitError;
  std::vector<std::uint32_t> steps;
  std::function<void()> duringCommit;
  file_object* location = nullptr;
  bool excludes = false;
  // Sources passed with a snapshot are read through it (see BuilderCall).
  bool readSources = false;

 private:
  static BuilderCall Partition(const char* what, std::uint32_t id, const resizer::PartitionParameters& params,
                               const PartitionDescriptor& descriptor, bool location) {
    BuilderCall c;
    c.what = what;
    c.id = id;
    c.location = location;
    c.start = params.startSector;
    c.sectors = params.partitionSectors;
    auto* disk = dynamic_cast<stddisk*>(params.disk);
    c.paramDisk = disk ? disk->GetDiskNumber() : 0;
    c.wholeCopy = descriptor.styleFlag;
    c.mbrType = descriptor.partitionType;
    c.tableKind = descriptor.styleWord;
    c.identity = descriptor.partitionGuid;
    return c;
  }

  bool* deleted_;
};

}  // namespace testkit
