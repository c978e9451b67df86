// An OS-side disk model held in memory, for tests of code that works on the
// model (the boot restore and its passes): computers, disks and partitions
// described by plain records that the test changes between calls, as a
// commit changes the live model. Objects keep only their ids and look their
// record up at every call, as the live model does; identifiers are the live
// model's, so a fake model and a snapshot of it compare as the real ones do.
//
// Also here: a restorer of other systems that records what the boot
// restore hands it (InstallRecordingOtherSystemsRestorer).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/file/dir.h"
#include "core/include/zarn/disk_model.h"

namespace testkit {

struct FakePartition {
  std::uint64_t id = 0;
  std::uint64_t start = 0, length = 0;
  std::uint64_t number = 0;  // under every scheme
  std::uint64_t index = 0;   // the place in its partition table, from 0
  std::uint32_t kind = 0;
  std::uint8_t typeByte = 0;
  zarn::Guid guid{};
  zarn::Guid typeGuid{};
  std::u16string label;
  std::string serial;
  std::u16string deviceName;
  std::u16string alternativeName;
  std::uint8_t letter = 0;  // under every letter mode
  bool partOfComposite = false;
  std::uint64_t restoredFrom = 0;  // a partition id; 0: none
  bool active = false;
  bool primary = true;
  // FAT figures.
  std::uint64_t reservedSectors = 0, fatSize = 0, fatCount = 0, rootEntries = 0;
  // Sector 0 of the volume (one sector of the disk's size), read back by
  // IoOp; empty: it cannot be read.
  std::vector<std::uint8_t> bootSector;
  // Writes at sector 0 (any count of sectors) land in bootSector, which
  // then holds all their bytes; false: writes fail.
  bool bootWritable = false;
  // GetLocations names the partition's own disk and start; false: none.
  bool located = false;
  // A folder that stands for the file system: OpenRootDirectory opens it
  // (read and write); empty: the root does not open.
  std::filesystem::path root;
  // When set, OpenRootDirectory opens `root` through it (a folder that
  // fails where a test wants it to).
  std::function<std::unique_ptr<i_dir>(const std::filesystem::path&)> openRoot;
  // The file-system options word (GetFsOptions).
  std::uint32_t fsOptions = 0;
  std::u16string name;  // the partition's text identifier
};

struct FakeDisk {
  std::uint64_t number = 0;
  std::uint64_t size = 1 << 21;
  std::uint32_t sectorSize = 512;
  std::uint32_t biosNumber = 0;
  std::uint32_t style = zarn::kStyleMbr;
  std::uint32_t signature = 0;
  zarn::Guid guid{};
  std::uint32_t bus = zarn::kBusUsb;
  std::uint32_t host = 0, busNumber = 0, target = 0;  // interface address
  std::uint64_t restoredFrom = 0;  // a disk number; 0: none
  std::uint64_t pit = 0;           // archive point in time; 0: none
  std::vector<FakePartition> partitions;
  bool bootCamp = false;
  std::uint64_t unsupported = 0;  // IsUnsupported's answer
  DiskGeometry geometry;
  // Sector 0 of the disk, read and written by IoOp; empty: IoOp fails.
  std::vector<std::uint8_t> sector0;
  std::u16string name;  // the disk's text identifier
  // GetGroupName: a dynamic disk's group, or the name in a RAID array's
  // metadata ("host:name").
  std::string groupName;
};

struct FakeComputer {
  std::uint64_t id = 0;
  bool local = true;
  bool archive = false;
  // GetArchiveReader's answer: the address of a DaArchiveReader, or 0.
  std::uint64_t archiveReader = 0;
  std::uint32_t firmwareType = 0;  // 1 or 2: UEFI
  Common::MessageId firmwareError = 0;  // GetFirmwareType fails with it when set
  // The primary dynamic-disk group; none when the GUID is zero.
  zarn::Guid primaryGroupGuid{};
  std::string primaryGroupName;
  std::vector<FakeDisk> disks;
};

struct FakeModel {
  std::vector<FakeComputer> computers;
  // Calls of SaveSelection and RestoreSelection, for order checks.
  std::vector<std::string> selectionCalls;
  // The workspace's answer to IsBareMetal (a restore to new hardware).
  bool bareMetal = false;

  FakeDisk* FindDisk(std::uint64_t number);
  FakePartition* FindPartition(std::uint64_t id);
};

// The live ids behind an object's identifier (0 for another kind or none).
std::uint64_t PartitionIdOf(const std::shared_ptr<zarn::partition_info>& partition);
std::uint64_t DiskNumberOf(const std::shared_ptr<zarn::disk_info>& disk);
std::uint64_t ComputerIdOf(const std::shared_ptr<zarn::computer_info>& computer);

// The on-disk bytes of a GUID text ("8-4-4-4-12"); throws
// std::invalid_argument when the text does not parse.
zarn::Guid GuidOfText(const char* text);

// A workspace over the model; the model must outlive what it hands out.
std::shared_ptr<zarn::computers_workspace> MakeFakeWorkspace(const std::shared_ptr<FakeModel>& model);

// What the boot restore handed to the restorer of other systems in one call.
struct HandOff {
  std::uint32_t kind = 0;
  std::uint64_t computer = 0;
  // (current, before) disk numbers and partition ids, from the identifiers.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> disks;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> partitions;
  // The start of each current partition and the start it had before.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> starts;
};

// Installs a restorer of other systems that records each call and answers
// `answer`; RecordedHandOffs lists the calls since then.
void InstallRecordingOtherSystemsRestorer(Common::Error answer = {});
const std::vector<HandOff>& RecordedHandOffs();

}  // namespace testkit
