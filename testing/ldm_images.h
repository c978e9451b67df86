// Dynamic-disk images for the tests of the LDM code: a disk group's
// database (private header copies, tables of contents, VMDB, the VBLK
// records of every kind, the kernel log) written onto MBR or GPT images by a
// writer of its own, independent of the engine's codec; and the runner of
// ldmtool, which reads the same images and answers in JSON.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/raid_reference.h"

namespace testkit {

struct LdmSubdiskPlan {
  int disk = 0;                // index of the member disk
  std::uint64_t start = 0;     // sectors, relative to the disk's public region
  std::uint64_t size = 0;
  std::uint64_t volOffset = 0;
  int column = -1;             // -1: no column field
};

struct LdmPlexPlan {
  std::uint8_t layout = 2;  // 1 striped, 2 concatenated, 3 RAID-5
  std::uint64_t stripe = 0;
  std::uint64_t columns = 0;
  std::vector<LdmSubdiskPlan> subdisks;
};

struct LdmVolumePlan {
  std::string name;
  std::string typeText = "gen";  // "raid5" for RAID-5
  std::uint8_t type = 3;         // 4 for RAID-5
  std::uint64_t size = 0;        // sectors
  std::uint32_t flags = 0;
  std::string mountName;         // a long one spreads the record over several slots
  std::vector<LdmPlexPlan> plexes;
};

struct LdmGroupPlan {
  bool gpt = false;
  int disks = 1;
  std::uint64_t diskSectors = 65536;  // 32 MiB each
  std::string groupName = "TestDg0";
  std::vector<LdmVolumePlan> volumes;
  std::vector<std::uint64_t> vmdbTimestamps;  // per disk; empty: the same on all
  bool revision4Identities = false;           // disk and group records with binary GUIDs
  bool groupVersionFields = false;            // group record with the version and base-minor fields
  std::uint16_t privHeadMinor = 12;
};

// Where one member disk's regions lie (absolute sectors of 512 bytes).
struct LdmDiskLayout {
  std::uint64_t privateStart = 0;
  std::uint64_t publicStart = 0;
  std::uint64_t publicLength = 0;
  std::uint64_t configStart = 0;  // the VMDB sector
  std::uint64_t logStart = 0;
  std::uint64_t firstPrivHead = 0;  // 6 on MBR, the metadata partition's last sector on GPT
  std::string diskGuid;
  std::uint64_t diskRid = 0;
};

struct LdmImageSet {
  std::vector<std::filesystem::path> images;
  std::vector<LdmDiskLayout> disks;
  std::string groupGuid;
  // Each record as it lies in its slots (a multiple of 128 bytes), in store order.
  std::vector<std::vector<std::uint8_t>> recordSlots;
  std::vector<std::uint64_t> volumeRids;
};

// A group of three disks of `diskSectors` with one volume of each kind: a
// simple volume, a spanned one whose second piece lies below its first on
// another disk, a stripe of two columns, a mirror of two one-extent plexes
// and a RAID-5 volume of three columns.
LdmGroupPlan EveryKindLdmPlan(bool gpt, std::uint64_t diskSectors);

// How the RAID reference (testing/raid_reference.py) lays out each volume
// of EveryKindLdmPlan's group written as `set`.
struct LdmReferenceVolume {
  std::string name;
  RaidGeometry geometry;
  std::vector<RaidColumn> columns;
};
std::vector<LdmReferenceVolume> EveryKindLdmReference(const LdmImageSet& set);

// Writes the images of a disk group (disk0.img, disk1.img, ... in `dir`).
LdmImageSet WriteLdmGroup(const LdmGroupPlan& plan, const std::filesystem::path& dir);

// Stores `value` big-endian in `width` bytes at byte `offset` of sector
// `sector` (512-byte sectors) of an image; the damaged-input tests patch
// headers with it.
void PatchLdmImage(const std::filesystem::path& image, std::uint64_t sector, std::size_t offset, std::uint64_t value,
                   std::size_t width);

// Runs `ldmtool -d IMG... show ARGS...` and parses its JSON; fails the
// current test when ldmtool does.
class LdmTool {
 public:
  explicit LdmTool(std::vector<std::filesystem::path> images) : images_(std::move(images)) {}
  nlohmann::json Show(const std::vector<std::string>& args) const;
  // `ldmtool scan`: the GUIDs of the disk groups found.
  nlohmann::json Scan() const { return Run({"scan"}); }

 private:
  nlohmann::json Run(const std::vector<std::string>& command) const;
  std::vector<std::filesystem::path> images_;
};

}  // namespace testkit
