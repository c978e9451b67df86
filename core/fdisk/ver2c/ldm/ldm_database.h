// The dynamic disks of a computer as the LDM layer sees them: each disk's
// kind and private header (LdmDisk), the disk groups with their member
// disks, the primary disk whose database is read, the records and the
// volumes built from them (LdmDgAccess), and the scan over all disks of a
// computer (LdmComputer).
//
// Everything read from a disk is bounded before use: a private region lies
// inside its disk and holds at most 65,536 sectors, the configuration and
// log areas lie inside it, the VBLK count is at least 4 and at most four
// slots per configuration sector. A disk whose database breaks these is
// "corrupted" (state 8) and takes no part in its group.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/ldm/ldm_codec.h"
#include "core/common/error.h"
#include "core/fdisk/ver2c/disk.h"
#include "core/fdisk/ver2c/ps_portion.h"

namespace Fdisk {

enum class LdmDiskState : std::int32_t {
  kUndetermined = 0,
  kNotInitialized = 1,
  kBasic = 2,
  kDynamic = 3,
  kForeign = 4,
  kMissing = 5,
  kStalled = 6,
  kIncompatible = 7,
  kCorrupted = 8,
};

enum class LdmDbState : std::int32_t { kValid = 0, kValidating = 1, kInconsistent = 2, kNeverValidated = 3 };

enum class LdmVolumeKind : std::int32_t {
  kInvalid = 0,
  kSimple = 2,
  kSpanned = 3,
  kStriped = 4,
  kMirrored = 5,
  kRaid5 = 6,
  kStripeSetWithParity = 7,
  kRaid01 = 8,
};

enum class LdmHealth : std::int32_t { kInvalid = 0, kHealthy = 1, kFailedRedundancy = 2, kFailed = 3 };

inline constexpr std::uint64_t kLdmMaxPrivateSectors = 65536;

// A plex's flag that marks a copy not yet synchronised, and a subdisk's flag
// that marks a column not yet rebuilt: neither serves reads.
inline constexpr std::uint32_t kPlexFlagNotSynced = 0x02;
inline constexpr std::uint32_t kSubdiskFlagNotRebuilt = 0x08;

class LdmDgAccess;

// One free or used extent of a disk, in absolute sectors.
struct LdmRegion {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool operator==(const LdmRegion&) const = default;
};

// Cuts [start, start + length) out of the regions: the parts before and
// after the cut stay, a region inside it goes.
void CutRegion(std::vector<LdmRegion>& regions, std::uint64_t start, std::uint64_t length);

// Chooses a free extent for a new subdisk of at least `minimum` sectors
// among `regions`, each first clipped to [windowStart, windowStart +
// windowLength) (no upper bound for a length of 0): the smallest extent that
// is large enough, else the largest one; the first among equals. Nothing
// when no extent reaches into the window.
std::optional<LdmRegion> ChooseFreeExtent(const std::vector<LdmRegion>& regions, std::uint64_t minimum,
                                          std::uint64_t windowStart, std::uint64_t windowLength);

// A portion of the layer below, seen by what kind of location it has.
struct LdmLowerPortion {
  enum Kind { kNone, kMbr, kGpt, kLdm, kRaw } kind = kNone;
  ObjectId diskId = 0;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::int32_t mbrType = 0;
  Guid gptType;
  bool isFree = false;
};
LdmLowerPortion DescribeLowerPortion(const PSPortion& portion);

class LdmDisk {
 public:
  // A disk of the layer below, reached through `device` (not owned).
  LdmDisk(ObjectId diskId, SimpleDisk* device);
  // A member a disk record names whose disk is not present (state 5).
  LdmDisk(const Codec::Ldm::Record& diskRecord, const LdmDgAccess& group);

  // Sets the state, the GPT flag, the names and the regions; `lower` is the
  // layer below (its portions of this disk decide basic or dynamic).
  Common::Error DetermineKind(const std::vector<LdmLowerPortion>& lower);
  Common::Error ReadPrivHead();
  // Chooses the table of contents, finds the configuration and log areas
  // and reads the VMDB: database state and timestamp.
  Common::Error ValidateDB();
  // The public region's extents the layer below leaves to dynamic volumes.
  void ComputePartitionalSpace(const std::vector<LdmLowerPortion>& lower);
  // The partitional space with the group's subdisks on this disk cut out.
  void ComputeFreeSpace(const std::vector<const Codec::Ldm::Record*>& subdisks);

  // ChooseFreeExtent over the disk's free extents; the free list itself is
  // not clipped.
  std::optional<LdmRegion> FindFreeSpace(std::uint64_t minimum, std::uint64_t windowStart = 0,
                                         std::uint64_t windowLength = 0) const;
  // The free extent that starts exactly at `sector`.
  std::optional<LdmRegion> FindFreeSpaceAt(std::uint64_t sector) const;
  std::uint64_t GetTotalFreeSpace() const;
  // Every sector the database occupies: sector 6 on MBR disks, then each
  // sector of the private region.
  std::list<std::uint64_t> GetDatabaseSectors() const;
  // The sector of PRIVHEAD copy 0, 1 or 2 (copy 2 is the first copy: sector
  // 6 on MBR disks, the metadata partition's last sector on GPT disks).
  std::uint64_t GetPrivHeadSector(int copy) const;

  Common::Error Read(std::uint64_t sector, void* buffer, std::uint64_t count);
  // Writes database sectors only: every sector must lie in the private
  // region or be the first PRIVHEAD copy; anything else is refused unwritten.
  Common::Error Write(std::uint64_t sector, const void* buffer, std::uint64_t count);
  // The engine disk whose lock guards this disk's writes (not owned).
  void SetLowerDisk(Disk* disk) { lower_ = disk; }
  // Asks the engine disk to lock or unlock itself for writing; a disk that
  // cannot is written all the same, as the lock is advisory here.
  void Lock();
  void Unlock();
  // Rewrite every TOCBLOCK copy with sequence `n`, and both KLOG sectors
  // with commit ids `commit` - 1 and `commit` (or a cleared log). A copy that
  // cannot be read, or does not hold its magic, is left as it is; every
  // copy is tried and the first failure is returned.
  Common::Error UpdateTocSequence(std::uint64_t n);
  Common::Error WriteKlog(std::uint64_t commit);
  Common::Error ClearKlog();
  // The PRIVHEAD update sequence as last read or stored.
  std::uint64_t GetUpdateSequence() const;
  // Notes what a store wrote: the new update sequence and VMDB timestamp.
  void NoteStored(std::uint64_t sequence, std::uint64_t vmdbTimestamp);

  ObjectId GetDiskId() const { return diskId_; }
  SimpleDisk* GetDevice() const { return device_; }
  LdmDiskState GetState() const { return state_; }
  void SetState(LdmDiskState s) { state_ = s; }
  LdmDbState GetDbState() const { return dbState_; }
  bool IsGpt() const { return gpt_; }
  const std::string& GetName() const { return name_; }
  const std::string& GetHostGuid() const { return hostGuid_; }
  const std::string& GetGroupGuid() const { return groupGuid_; }
  const std::string& GetGroupName() const { return groupName_; }
  std::uint64_t GetRid() const { return rid_; }
  void SetRid(std::uint64_t rid) { rid_ = rid; }
  std::uint64_t GetVmdbTimestamp() const { return vmdbTimestamp_; }
  std::uint64_t GetPrivateStart() const { return privateStart_; }
  std::uint64_t GetPrivateLength() const { return privateLength_; }
  std::uint64_t GetPublicStart() const { return publicStart_; }
  std::uint64_t GetPublicLength() const { return publicLength_; }
  std::uint64_t GetConfigStart() const { return configStart_; }
  std::uint64_t GetConfigSize() const { return configSize_; }
  std::uint64_t GetLogStart() const { return logStart_; }
  std::uint64_t GetLogSize() const { return logSize_; }
  const std::vector<LdmRegion>& GetPartitionalArea() const { return partitional_; }
  const std::vector<LdmRegion>& GetFreeSpaces() const { return free_; }
  LdmDgAccess* GetGroup() const { return group_; }
  void SetGroup(LdmDgAccess* g) { group_ = g; }

 private:
  Common::Error ReadSector(std::uint64_t sector, std::array<std::uint8_t, 512>& out);
  std::uint64_t SectorCount() const;
  bool IsDatabaseSector(std::uint64_t sector) const;
  Common::Error RewriteKlog(std::uint8_t state, std::uint64_t previous, std::uint64_t current);

  ObjectId diskId_ = 0;
  SimpleDisk* device_ = nullptr;
  Disk* lower_ = nullptr;
  std::uint64_t rid_ = 0;
  LdmDiskState state_ = LdmDiskState::kUndetermined;
  std::string name_, hostGuid_, groupGuid_, groupName_;
  LdmDgAccess* group_ = nullptr;
  bool gpt_ = false;
  std::uint64_t privateStart_ = 0, privateLength_ = 0, publicStart_ = 0, publicLength_ = 0;
  LdmDbState dbState_ = LdmDbState::kNeverValidated;
  std::uint64_t vmdbTimestamp_ = 0;
  std::uint64_t configStart_ = 0, configSize_ = 0, logStart_ = 0, logSize_ = 0;
  std::array<std::uint8_t, 512> privHead_{};
  std::uint64_t privHeadCopy0_ = 0, privHeadCopy1_ = 0, firstPrivHead_ = 0;
  std::vector<LdmRegion> partitional_;
  std::vector<LdmRegion> free_;
};

// One database record of a group, with the links the scan makes.
struct LdmVblkRecord {
  Codec::Ldm::Record fields;
  std::vector<LdmVblkRecord*> children;  // a volume's plexes, a plex's subdisks
  std::vector<LdmVblkRecord*> diskSubdisks;  // a disk record's subdisks
};

// The view of one volume record that the group keeps.
struct LdmVolume {
  std::uint64_t rid = 0;
  std::string name;
  LdmVolumeKind kind = LdmVolumeKind::kInvalid;
  std::uint64_t size = 0;
  LdmHealth health = LdmHealth::kInvalid;
  Codec::Ldm::Guid guid{};
};

class LdmDgAccess {
 public:
  LdmDgAccess(const LdmDisk& first, int number);

  bool Matches(const LdmDisk& disk) const;
  void AddMember(LdmDisk* disk) { members_.push_back(disk); }
  // Validates every member, chooses the primary disk (the newest database;
  // every valid member older than it is stalled, the first scan included),
  // reads its records and links them. `missing` receives the disks the
  // records name that are not present.
  void ScanDatabase(std::list<std::unique_ptr<LdmDisk>>& missing);

  // Record ids and commit ids for new records: NextRid hands out the next
  // free RID, NextCommitId advances the commit id by 2 and returns it.
  std::uint64_t NextRid() { return nextRid_++; }
  std::uint64_t NextCommitId() { return nextCommit_ += 2; }
  // The highest commit id and RID over the records; 0 without records.
  std::uint64_t GetMaxCommitId() const;
  std::uint64_t GetMaxRid() const;
  std::list<LdmVblkRecord>& EditRecords() { return records_; }

  // Writes the group's records to every member: the primary's database
  // first (PackAndStoreDB), then a copy of its configuration area on every
  // other dynamic member (ReplicateDB). Nothing is replicated from a primary
  // whose store failed; the first error is returned. Without a primary
  // nothing is written.
  Common::Error StoreDatabase();
  // Packs the records into the primary's VBLK slots and brings its VMDB,
  // PRIVHEAD copies, TOCBLOCKs and KLOG up to date. The VMDB is marked
  // in progress (status 2) before the first slot is written and consistent
  // (status 1) after the last, so a store cut short leaves a database the
  // scan skips. Records that do not fit the slots are refused (0x109006)
  // before anything is written.
  Common::Error PackAndStoreDB();
  // Copies the primary's configuration area to `target` (the VMDB last) and
  // advances its headers as the primary's.
  Common::Error ReplicateDB(LdmDisk& target);
  // Writes one 128-byte slot image into slot `slot` (4 .. VBLK count - 1)
  // of the disk's configuration area.
  Common::Error WriteVblk(std::uint64_t slot, std::span<const std::uint8_t> image, LdmDisk& disk);
  // Sets the timestamp (`timestamp`, or now for 0) and update sequence of
  // every PRIVHEAD copy of the disk; every copy is tried, the first failure
  // is returned.
  Common::Error UpdatePrivHeadTimestamp(LdmDisk& disk, std::uint64_t timestamp, std::uint64_t sequence);
  // Makes the first other dynamic member the primary; 0x101C06 when there
  // is none (the group is then left without a primary).
  Common::Error ReselectPrimaryDisk();

  // Names for new records, unique among every record name of the group:
  // "Disk1", "Volume1"/"Stripe1"/"Raid1" by layout kind (other kinds keep
  // the name), and "<parent>-01" for a plex on its volume's name and a
  // subdisk on its disk record's name, the number the smallest free one.
  // A name never exceeds 31 characters: a long parent name is cut so that
  // the number still fits.
  void NameDiskRecord(Codec::Ldm::Record& disk) const;
  void NameVolumeRecord(Codec::Ldm::Record& volume, LdmVolumeKind kind) const;
  void NamePlexRecord(Codec::Ldm::Record& plex) const;
  void NameSubdiskRecord(Codec::Ldm::Record& subdisk) const;
  // The smallest volume number from 5 up that no volume record holds.
  std::uint64_t NextVolumeNumber() const;

  // Take records out of the group at once (not staged): a whole volume with
  // its plexes and subdisks, one plex with its subdisks, or the subdisks of
  // one column of a plex. Each freed subdisk's space goes back to its disk's
  // free list when the disk is dynamic or stalled; the database reaches the
  // disks at the next store.
  void DeleteVolume(const LdmVblkRecord& volume);
  void DeletePlex(const LdmVblkRecord& plex);
  void DeleteColumn(const LdmVblkRecord& plex, std::uint64_t column);
  // The disk's free list again from the partitional space and the group's
  // subdisks on it (dynamic and stalled disks only).
  void RecomputeFreeSpace(LdmDisk& disk);

  LdmVolumeKind GetVolumeKind(const LdmVblkRecord& volume) const;
  LdmHealth GetVolumeState(const LdmVblkRecord& volume) const;
  // The member disk a disk record's RID names; null for none.
  LdmDisk* FindDiskByRid(std::uint64_t rid) const;
  const LdmVblkRecord* FindRecord(std::uint64_t rid) const;

  const std::string& GetName() const { return name_; }
  const std::string& GetGuid() const { return guid_; }
  const std::string& GetHostGuid() const { return hostGuid_; }
  int GetNumber() const { return number_; }
  LdmDisk* GetPrimary() const { return primary_; }
  const std::vector<LdmDisk*>& GetMembers() const { return members_; }
  const std::list<LdmVblkRecord>& GetRecords() const { return records_; }
  const std::vector<LdmVolume>& GetVolumes() const { return volumes_; }
  std::uint64_t GetTimestamp() const { return timestamp_; }
  std::uint64_t GetNextCommitId() const { return nextCommit_; }
  std::uint64_t GetNextRid() const { return nextRid_; }
  bool IsRoot() const { return root_; }
  void SetRoot() { root_ = true; }

 private:
  void ChoosePrimary();
  void ReadRecords();
  void LinkRecords(std::list<std::unique_ptr<LdmDisk>>& missing);
  // Unlinks the record from its parent's and its disk record's lists and
  // erases it; a freed subdisk's disk gets its free space back.
  void FreeRecord(const LdmVblkRecord& record);
  // The first free name `prefix` + number (printf `format` for the number),
  // the prefix cut so that the whole fits 31 characters.
  std::optional<std::string> FreeName(const std::string& prefix, const char* format) const;

  std::string name_, guid_, hostGuid_;
  int number_ = 0;
  bool root_ = false;
  std::vector<LdmDisk*> members_;
  LdmDisk* primary_ = nullptr;
  std::uint64_t timestamp_ = 0;
  std::uint32_t lastSlotInUse_ = 0;
  std::array<std::uint8_t, Codec::Ldm::kSectorSize> vmdb_{};  // the primary's VMDB as read
  std::uint64_t nextCommit_ = 0;
  std::uint64_t nextRid_ = 0;
  std::list<LdmVblkRecord> records_;
  std::vector<LdmVolume> volumes_;
};

// The dynamic disks and groups of one computer, built by Init.
class LdmComputer {
 public:
  // `disks` are the devices of the computer's disks by disk id (512-byte
  // sectors only take part); `lower` is the layer below the LDM layer.
  void Init(const std::map<ObjectId, SimpleDisk*>& disks, const std::vector<LdmLowerPortion>& lower);

  // Marks the root groups: every group when the platform word has 0x40,
  // else the group whose name and GUID text both equal the registry's.
  void MarkRootGroups(std::uint32_t platformWord);

  LdmDisk* FindDisk(ObjectId diskId) const;
  const std::list<std::unique_ptr<LdmDisk>>& GetDisks() const { return disks_; }
  const std::list<std::unique_ptr<LdmDisk>>& GetMissingDisks() const { return missing_; }
  const std::list<std::unique_ptr<LdmDgAccess>>& GetGroups() const { return groups_; }

 private:
  std::list<std::unique_ptr<LdmDisk>> disks_;
  std::list<std::unique_ptr<LdmDisk>> missing_;
  std::list<std::unique_ptr<LdmDgAccess>> groups_;
};

}  // namespace Fdisk
