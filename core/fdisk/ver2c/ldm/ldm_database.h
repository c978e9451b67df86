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
#include <set>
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

// RAID-5 layouts (both parity orders), and layouts of two or more copies.
inline bool IsParityKind(LdmVolumeKind kind) {
  return kind == LdmVolumeKind::kRaid5 || kind == LdmVolumeKind::kStripeSetWithParity;
}
inline bool IsMirrorKind(LdmVolumeKind kind) {
  return kind == LdmVolumeKind::kMirrored || kind == LdmVolumeKind::kRaid01;
}

enum class LdmHealth : std::int32_t { kInvalid = 0, kHealthy = 1, kFailedRedundancy = 2, kFailed = 3 };

inline constexpr std::uint64_t kLdmMaxPrivateSectors = 65536;

// A plex's flag that marks a copy not yet synchronised, and a subdisk's flag
// that marks a column not yet rebuilt: neither serves reads.
inline constexpr std::uint32_t kPlexFlagNotSynced = 0x02;
inline constexpr std::uint32_t kSubdiskFlagNotRebuilt = 0x08;

class LdmComputer;
class LdmDgAccess;
class LdmDmRecord;
class PSDriverFactory;

// What the Windows ways learn about a disk, a group or a record: the
// Virtual Disk Service's id bound to it (all zero: not bound), and for a
// disk whether Windows knows it and whether Windows refuses changes to it.
struct LdmWindowsMarks {
  Codec::Ldm::Guid vdsId{};
  bool knownToWindows = false;
  bool windowsRefuses = false;
  bool IsVdsBound() const { return vdsId != Codec::Ldm::Guid{}; }
};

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
  // Forgets everything read from the disk: its state is undetermined again
  // and the next DetermineKind reads it afresh.
  void Reset();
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
  // The engine disk's `DiskNumber` (from 1); nothing when it cannot be read.
  std::optional<unsigned> GetDiskNumber() const;
  // "Harddisk%d" with the disk number minus one, as Windows names the disk.
  std::optional<std::string> GetWindowsName() const;

  LdmWindowsMarks windows;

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

  // A conversion lays out a new member's regions and headers.
  friend class LdmDgAccess;
};

// A number no other record of the process has had: the identity a new
// volume is handed out by.
std::uint64_t NewRecordIdentity();

// One database record of a group, with the links the scan makes.
struct LdmVblkRecord {
  Codec::Ldm::Record fields;
  std::vector<LdmVblkRecord*> children;  // a volume's plexes, a plex's subdisks
  std::vector<LdmVblkRecord*> diskSubdisks;  // a disk record's subdisks
  // Set on the records the running edit created or backed up: a rollback
  // drops them (and puts the backed-up copies back).
  bool isNew = false;
  std::uint64_t identity = NewRecordIdentity();
  // Set while a synchronisation with Windows finds the record still there.
  bool seen = false;
  LdmWindowsMarks windows;
};

// One disk offered to a volume edit: the RID of its disk record, the
// sectors to take from it where the edit takes per-disk sizes, and a
// placement window (absolute sectors; a length of 0 puts no bound).
struct LdmOpRequest {
  std::uint64_t rid = 0;
  std::uint64_t size = 0;
  std::uint64_t reserved = 0;
  std::uint64_t windowStart = 0;
  std::uint64_t windowLength = 0;
};

// What CreateVolume makes: the layout kind, the size in sectors, the mirror
// count (RAID 0+1), the stripe size in sectors, the disks in order, the
// partition type of the volume record; `options` 0x04 reactivates stalled
// disks of the request first.
struct LdmCreateRequest {
  LdmVolumeKind kind = LdmVolumeKind::kSimple;
  std::uint64_t size = 0;
  std::uint32_t mirrors = 1;
  std::uint64_t stripe = 128;
  std::vector<LdmOpRequest> disks;
  std::uint32_t partType = 7;
  std::uint32_t options = 0;
  // Partition-backed: a simple or mirrored volume whose every copy is also
  // an MBR partition of type 0x42 at exactly its extent (made through the
  // drivers of `factory` below the LDM layer); `primary` and `boot` are the
  // partition's.
  bool retaining = false;
  bool primary = true;
  bool boot = false;
  PSDriverFactory* factory = nullptr;
};

// One entry of an automatic layout: which disk, how many sectors, which
// plex and which column.
struct LdmAutoExtent {
  std::uint64_t rid = 0;
  std::uint64_t size = 0;
  std::uint32_t plex = 0;
  std::uint32_t column = 0;
  bool operator==(const LdmAutoExtent&) const = default;
};

// A disk as the automatic layout sees it: its record's RID and the lengths
// of its free regions in list order.
struct LdmAutoDisk {
  std::uint64_t rid = 0;
  std::vector<std::uint64_t> regions;
};
// The automatic layout of a volume of `kind` and `size` over `disks`, or
// nothing when they cannot hold it (or the request is incomplete: a size of
// 0, a kind outside 1..8, a striped kind without a stripe size).
std::optional<std::vector<LdmAutoExtent>> AutoLayout(LdmVolumeKind kind, std::uint64_t size, std::uint32_t mirrors,
                                                     std::uint64_t stripe, const std::vector<LdmAutoDisk>& disks,
                                                     std::uint32_t strategy);

// Sets a volume record's state text to "ACTIVE".
void SetVolumeActive(Codec::Ldm::Record& volume);

// Options of the volume edits.
inline constexpr std::uint32_t kLdmGrowNeverInPlace = 0x01;
inline constexpr std::uint32_t kLdmReactivateStalled = 0x04;

// The number after the last '-' of a plex's name ("Volume1-02" is 2); 0
// when the name has none.
std::uint32_t LdmPlexNumber(const std::string& name);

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
  // A new, empty group named `name` (cut to 31 characters) with a new GUID
  // and the computer's host GUID text: its only record is the disk-group
  // record (RID 1028, commit id 1030).
  LdmDgAccess(const std::string& name, const std::string& hostGuid, int number);
  // A copy whose members are the copies `disks` maps them to (members not
  // in the map are left out); the records are copied and linked among
  // themselves.
  LdmDgAccess(const LdmDgAccess& other, const std::map<const LdmDisk*, LdmDisk*>& disks);
  // Takes the disk out of the member list (the primary too).
  void RemoveMember(const LdmDisk* disk);
  // Made here rather than read from a disk, and not stored yet.
  bool IsNew() const { return new_; }
  void SetNew() { new_ = true; }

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
  // whose records or VMDB could not be written; once its VMDB is written
  // "consistent" every other member is written, whatever fails later. The
  // first error is returned. Without a primary nothing is written.
  Common::Error StoreDatabase();
  // The same; `committed` tells whether the primary's VMDB was written
  // consistent, that is whether the new records are on some member.
  Common::Error StoreDatabase(bool& committed);
  // A copy of the group's records, linked among themselves, taken before a
  // change that is to be stored: when the store writes nothing, the change
  // must not stay in memory, where the next unrelated store would write it.
  std::list<LdmVblkRecord> SnapshotRecords() const;
  // The volumes with parity made in memory only, whose parity was never
  // written: their columns hold whatever the free space held. Only those
  // still in the records are returned. While one is owed, StoreDatabase
  // refuses and writes nothing; the driver writes their parity and then
  // clears them before it stores.
  void OweParity(std::uint64_t volumeRid) { parityOwed_.insert(volumeRid); }
  std::set<std::uint64_t> ParityOwed() const;
  void SetParityOwed(std::set<std::uint64_t> rids) { parityOwed_ = std::move(rids); }
  // Puts the records of a snapshot back (the staging is dropped), and with
  // them every member's free space and the volume objects. RIDs and commit
  // ids handed out since go on counting from where they are.
  void RestoreRecords(std::list<LdmVblkRecord> snapshot);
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
  // Makes the first other dynamic member whose VMDB reads the primary;
  // 0x101C06 when there is none, and the primary stays (a group without one
  // would take every later store as done while writing nothing).
  Common::Error ReselectPrimaryDisk();

  // A basic disk becomes a member of this group: its partitions become
  // simple volumes at their places and its table gets the LDM partitions.
  // Everything is planned and checked first (regions, volumes, the new
  // table in the drivers' memory); then the private region is written and
  // the records stored; the table is committed last. A failure on the way
  // clears the PRIVHEAD copies written, reads the tables again and leaves
  // the group as it was. `write` false plans only: nothing is written and
  // the drivers' edits are dropped.
  Common::Error ConvertDiskToDynamic(LdmDisk& disk, bool write, PSDriverFactory* factory);
  // A member without subdisks leaves the group and becomes basic again
  // (0x10901D while a subdisk lies on it); the group is stored on the
  // members that remain.
  Common::Error ConvertDiskToBasic(LdmDisk& disk, PSDriverFactory* factory);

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

  // Staging of an edit. AcceptChanges clears every new mark and the backup
  // list; BackupVolume does the same, then keeps copies of the volume, its
  // plexes and their subdisks and marks the originals new. Rollback drops
  // every record marked new, puts the copies back, relinks the records from
  // their RID fields and recomputes every dynamic or stalled member's free
  // space: the group holds again what it held when the edit began.
  void AcceptChanges();
  void BackupVolume(LdmVblkRecord& volume);
  void Rollback();

  // A new volume in the records (not on the disks until StoreDatabase):
  // checked whole first (kind, disk count, stripe size, disks, free space),
  // then placed best fit on each requested disk; an internal failure rolls
  // back. `identity` receives the new volume record's identity.
  Common::Error CreateVolume(const LdmCreateRequest& request, std::uint64_t* identity);
  // A simple volume over exactly [start, start + length) of `disk` (absolute
  // sectors), as a kept partition becomes one; no space check.
  Common::Error CreateVolumeStrictlyAtPartition(LdmDisk& disk, std::uint64_t start, std::uint64_t length,
                                                std::uint32_t partType, std::uint64_t* identity, bool keepMarks,
                                                bool boot);
  // The disks and sectors of a new volume chosen from the members' free
  // space (given extents pass through when `given` is not empty); bit 0 of
  // `strategy` asks for best fit, bit 1 for spreading. Every failure is
  // 0x109017 with nothing returned.
  Common::Error AutoSizeCreateVolume(LdmVolumeKind kind, std::uint64_t size, std::uint32_t mirrors,
                                     std::uint64_t stripe, const std::vector<LdmAutoExtent>& given,
                                     std::uint32_t strategy, std::vector<LdmAutoExtent>& out) const;

  // Checks of a request's disks: each a member in state 3, 4 or 6 (else
  // 0x10900C not a member, 0x10900D missing, 0x109005 incompatible,
  // 0x109002 corrupted, 0x1090D4 not dynamic); an empty list is 0x109009.
  Common::Error ValidateRequestSpaceArray(const std::vector<LdmOpRequest>& requests) const;
  // Reactivates the stalled disks of a request.
  Common::Error ReactivateRequestSpaceArray(const std::vector<LdmOpRequest>& requests);
  // Reactivates the stalled disks under the volume's subdisks.
  Common::Error ReactivateVolumeDisks(const LdmVblkRecord& volume);
  // Both of the above for an edit named `edit` ("GrowVolume", "AddMirror"),
  // tracing which of them failed.
  Common::Error ReactivateForEdit(const LdmVblkRecord& volume, const std::vector<LdmOpRequest>& requests,
                                  const char* edit);
  // A stalled disk becomes dynamic again; the copies on it are marked for
  // resynchronisation (mirror plex flag 0x02) or regeneration (RAID-5
  // subdisk flag 0x08).
  Common::Error ReactivateDisk(LdmDisk& disk);
  // Marks the volume and its plexes "ACTIVE". The resynchronisation and
  // regeneration marks stay: nothing here copies the data that would make
  // a stale copy current again.
  void MarkVolumeActive(LdmVblkRecord& volume);
  // Takes one plex out of a mirrored or RAID 0+1 volume.
  Common::Error RemoveMirror(LdmVblkRecord& volume, LdmVblkRecord& plex, std::uint32_t options);
  // Moves one column of a RAID-5 volume to the disk with record `targetRid`;
  // the new subdisks are marked for regeneration (flag 0x08), as their
  // sectors hold whatever the disk held.
  Common::Error ReplaceRAID5Column(LdmVblkRecord& volume, std::uint64_t column, std::uint64_t targetRid,
                                   std::uint32_t options);
  // Brings a volume whose disks are back to the active state.
  Common::Error ReactivateVolume(LdmVblkRecord& volume);

  // Grows a volume to `size` sectors on the requested disks: the last
  // subdisk of each column is extended in place where free space follows it
  // (unless `options` has kLdmGrowNeverInPlace), the rest comes as new
  // subdisks; `allowNewDisk` lets a simple volume take a subdisk on another
  // disk. Shrinks a volume to `size`: subdisks past the new end go, the one
  // holding it is cut. Both edit the records only, checked before anything
  // changes; a failure after the first change rolls the group back.
  Common::Error GrowVolume(LdmVblkRecord& volume, std::uint64_t size, const std::vector<LdmOpRequest>& requests,
                           bool allowNewDisk, std::uint32_t options);
  Common::Error ShrinkVolume(LdmVblkRecord& volume, std::uint64_t size, std::uint32_t options);
  // Adds one plex laid out like the first on the requested disks (records
  // only: the new plex is marked not synchronised, so that nothing reads its
  // sectors before a resynchronisation copies the data).
  Common::Error AddMirror(LdmVblkRecord& volume, const std::vector<LdmOpRequest>& requests, std::uint32_t options);

  // A disk leaving the group: every volume on it loses what lay there (a
  // mirror its plexes on the disk, a RAID-5 volume the column, other
  // volumes are deleted). A volume whose removal fails is passed over; the
  // first such error is returned once every other volume is done.
  Common::Error RemoveDiskFromVolumes(const LdmDisk& disk);
  Common::Error RemoveDiskFromVolume(const LdmVblkRecord& volume, std::uint64_t diskRid);
  // Takes the record out of the group's list (the disk record once no
  // subdisk names it); nothing for an unknown RID.
  void DeleteRecordByRid(std::uint64_t rid);
  // Detaches the disk: another primary when it was the primary (none when
  // no other member can be), out of the member list, no group, no RID,
  // state basic.
  void RemoveDiskFromGroup(LdmDisk& disk);

  // The volume record whose GUID is `guid`; null for none.
  LdmVblkRecord* FindVolumeByGuid(const Codec::Ldm::Guid& guid);
  // The plex of the volume whose name ends in "-<number>"; null for none.
  LdmVblkRecord* FindPlexByNumber(const LdmVblkRecord& volume, std::uint32_t number) const;
  std::uint64_t GetVolumeSize(const LdmVblkRecord& volume) const { return volume.fields.vol_size; }
  // After a failed edit that rolled back, a caller's record references may
  // name records that were replaced by their copies: find them again by RID.

  bool IsVolumeActive(const LdmVblkRecord& volume) const;
  bool IsColumnMissing(const LdmVblkRecord& volume, std::uint64_t column) const;
  bool ColumnNeedsRegeneration(const LdmVblkRecord& volume, std::uint64_t column) const;
  bool IsPlexBroken(const LdmVblkRecord& plex) const;
  bool PlexNeedsResync(const LdmVblkRecord& plex) const;
  bool DiskHasOnlySimpleVolumes(const LdmDisk& disk) const;
  bool HasGptDisk() const;
  // The first plex neither broken nor in need of resynchronisation whose
  // subdisks all lie on dynamic or foreign members; null for none.
  const LdmVblkRecord* FindFirstUsablePlex(const LdmVblkRecord& volume) const;
  // The next plex after `previous` (from the first without one) that needs
  // resynchronisation (PlexNeedsResync); null for none, or when `previous`
  // is no plex of the volume.
  const LdmVblkRecord* FindNextPlexToResync(const LdmVblkRecord& volume, const LdmVblkRecord* previous) const;
  // Sets the volume's drive hint (at most 255 characters); none clears it
  // to a single space.
  void SetDriveHint(LdmVblkRecord& volume, const std::string* hint);

  // The largest VolOff + Size over a plex's subdisks (a column's length for
  // striped and RAID plexes).
  std::uint64_t GetPlexLength(const LdmVblkRecord& plex) const;
  LdmVblkRecord* FindRecord(std::uint64_t rid);
  // The volume record whose identity is `identity`; null for none.
  LdmVblkRecord* FindVolumeByIdentity(std::uint64_t identity);

  // Take records out of the group at once (not staged): a whole volume with
  // its plexes and subdisks, one plex with its subdisks, or the subdisks of
  // one column of a plex. Each freed subdisk's space goes back to its disk's
  // free list when the disk is dynamic or stalled; the database reaches the
  // disks at the next store.
  void DeleteVolume(const LdmVblkRecord& volume);
  // The same, after reactivating the volume's stalled disks when `flags` has
  // 0x04; a failed reactivation leaves the volume in place.
  void DeleteVolume(const LdmVblkRecord& volume, std::uint32_t flags);
  void DeletePlex(const LdmVblkRecord& plex);
  void DeleteColumn(const LdmVblkRecord& plex, std::uint64_t column);
  // The disk's free list again from the partitional space and the group's
  // subdisks on it (dynamic and stalled disks only).
  void RecomputeFreeSpace(LdmDisk& disk);

  LdmVolumeKind GetVolumeKind(const LdmVblkRecord& volume) const;
  LdmHealth GetVolumeState(const LdmVblkRecord& volume) const;
  // The columns of a parity plex that hold their data: each of its
  // subdisks on a present dynamic member, none marked for regeneration. A
  // column with no subdisk is missing.
  std::uint64_t CountIntactColumns(const LdmVblkRecord& plex) const;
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

  // --- The Windows ways (ldm_win_way.cpp, ldm_win_sync.cpp, ldm_vds.cpp,
  // ldm_dm_way.cpp). Extents are the entries of an automatic layout: disk
  // record RID, sectors, plex and column. A change Windows made is brought
  // into the records by the way's synchronisation; a failed request changes
  // nothing in them.
  LdmWindowsMarks windows;  // vdsId: the group's VDS pack
  // The computer whose group list holds this group (set by the computer).
  LdmComputer* GetComputer() const { return computer_; }
  void SetComputer(LdmComputer* computer) { computer_ = computer; }
  // What Windows would refuse, checked before a Windows-way request; `size`
  // may be rounded down.
  Common::Error WinCheckCreateVolume(LdmVolumeKind kind, std::uint64_t& size, std::uint32_t mirrors,
                                     std::uint64_t stripe, const std::vector<LdmAutoExtent>& extents,
                                     std::uint32_t platformWord, bool align) const;
  Common::Error WinCheckGrowVolume(const LdmVblkRecord& volume, std::uint64_t newSize,
                                   const std::vector<LdmAutoExtent>& extents) const;
  Common::Error WinCheckAddMirror(const LdmVblkRecord& volume, const std::vector<LdmAutoExtent>& extents,
                                  std::uint32_t platformWord) const;
  Common::Error WinCheckRemoveMirror(const LdmVblkRecord& volume, const LdmVblkRecord& plex,
                                     std::uint32_t platformWord) const;
  // `identity` receives the new volume record's identity (0 when the
  // synchronisation brought none).
  Common::Error WinCreateVolume(LdmVolumeKind kind, std::uint64_t size, const std::vector<LdmAutoExtent>& extents,
                                std::uint64_t* identity);
  Common::Error WinDeleteVolume(const LdmVblkRecord& volume);
  Common::Error WinGrowVolume(const LdmVblkRecord& volume, std::uint64_t newSize,
                              const std::vector<LdmAutoExtent>& extents);
  Common::Error WinAddMirror(const LdmVblkRecord& volume, const std::vector<LdmAutoExtent>& extents);
  Common::Error WinRemoveMirror(const LdmVblkRecord& volume, const LdmVblkRecord& plex);
  Common::Error WinReplaceRAID5Column(const LdmVblkRecord& volume, std::uint64_t column, std::uint64_t newDiskRid);
  Common::Error WinSetDriveHint(const LdmVblkRecord& volume, const std::string& hint);
  Common::Error WinReactivateDisk(const LdmDisk& disk);
  Common::Error WinConvertDiskToBasic(const LdmDisk& disk);
  Common::Error WinConvertDiskToDynamic(LdmDisk& disk, bool encapsulate);
  // Brings the records into line with the configuration library's view.
  void SynchronizeWinAndRawLdm();
  // False when a subdisk of the group on `disk` belongs to a volume of more
  // than one plex or of type code 4.
  bool IsNonRedundantDisk(const LdmDisk& disk) const;
  void ClearRecordLinks();
  void RelinkRecords();
  void ClearNewFlags();
  // Ends a synchronisation: the records it did not see go (their disks'
  // space back to the free lists), the rest are linked again.
  void RemoveUnseenRecords();

  Common::Error BindVdsGroup();
  Common::Error BindVdsVolumes();
  bool IsVolumeBoundToVds(const LdmVblkRecord& volume) const;
  bool AreExtentDisksBoundToVds(const std::vector<LdmAutoExtent>& extents) const;
  LdmVblkRecord* FindVolumeRecordByVdsId(const Codec::Ldm::Guid& id);
  Common::Error VdsConvertDisk(const LdmDisk& disk);
  Common::Error VdsCreateVolume(LdmVolumeKind kind, const std::vector<LdmAutoExtent>& extents,
                                std::uint64_t* identity);
  Common::Error VdsDeleteVolume(const LdmVblkRecord& volume);
  Common::Error VdsSetDriveHint(const LdmVblkRecord& volume, const std::string& hint);

  Common::Error DmCreateVolume(LdmVolumeKind kind, std::uint64_t size, const std::vector<LdmAutoExtent>& extents,
                               std::uint64_t* identity);
  Common::Error DmDeleteVolume(const LdmVblkRecord& volume);
  Common::Error DmDeploy(const LdmDisk& disk);
  void SynchronizeDmAndRawLdm();
  void DmMergeRecord(const LdmDmRecord& record);
  // False when a disk the extents (or the volume's subdisks) name carries
  // the Windows-refusal mark.
  bool HasNoForeignDisk(const std::vector<LdmAutoExtent>& extents) const;
  bool HasNoForeignDisk(const LdmVblkRecord& volume) const;

 private:
  // PackAndStoreDB; `committed` tells whether the primary's VMDB was
  // written "consistent" (the new records are then the database).
  Common::Error StorePrimary(bool& committed);
  void ChoosePrimary();
  void ReadRecords();
  void LinkRecords(std::list<std::unique_ptr<LdmDisk>>& missing);
  // Unlinks the record from its parent's and its disk record's lists and
  // erases it; a freed subdisk's disk gets its free space back.
  void FreeRecord(const LdmVblkRecord& record);
  // The first free name `prefix` + number (printf `format` for the number),
  // the prefix cut so that the whole fits 31 characters.
  std::optional<std::string> FreeName(const std::string& prefix, const char* format) const;
  // Links every plex to its volume and every subdisk to its plex and disk
  // record from their RID fields, in record-list order.
  void Relink();
  // The volume views again from the volume records.
  void RebuildVolumeObjects();
  // A new record of `kind` at the head of the record list, marked new, with
  // the next RID.
  LdmVblkRecord& AddNewRecord(Codec::Ldm::Kind kind);
  // A new subdisk of `plex` on the disk of `diskRecord`: `start` relative
  // to the disk's public region, linked to the plex and the disk record.
  LdmVblkRecord& AddSubdisk(LdmVblkRecord& plex, LdmVblkRecord& diskRecord, std::uint64_t start, std::uint64_t size,
                            std::uint64_t volOffset, std::uint64_t column, std::uint32_t flags);
  // Puts `child` at the head of `parent`'s child list.
  static void LinkChild(LdmVblkRecord& parent, LdmVblkRecord& child);
  // The traces of a placement that fails: `noRecord` is followed by the
  // disk's RID in hexadecimal.
  struct PlaceTexts {
    const char* noRecord;
    const char* noExtent;
  };
  // Takes `amount` sectors of `disk` for `plex` as subdisks (best fit, inside
  // the window), their volume offsets from `offset` on.
  Common::Error PlaceSubdisks(LdmVblkRecord& plex, LdmDisk& disk, std::uint64_t amount, const LdmOpRequest& window,
                              std::uint64_t& offset, std::uint64_t column, const PlaceTexts& texts);
  // GrowVolume's parts by layout: concatenated, one striped or parity plex,
  // the plexes of a mirror, and RAID 0+1; each adds to the records only.
  Common::Error GrowConcatenated(LdmVblkRecord& volume, std::uint64_t size, const std::vector<LdmOpRequest>& requests,
                                 bool allowNewDisk, std::uint32_t options);
  Common::Error GrowStriped(LdmVblkRecord& volume, std::uint64_t size, const std::vector<LdmOpRequest>& requests,
                            std::uint32_t options);
  Common::Error GrowMirror(LdmVblkRecord& volume, std::uint64_t size, const std::vector<LdmOpRequest>& requests);
  Common::Error GrowRaid01(LdmVblkRecord& volume, std::uint64_t size, const std::vector<LdmOpRequest>& requests,
                           std::uint32_t options);
  // Lengthens one column of `plex` by `amount`: its last subdisk in place
  // when free space follows it (unless `options` forbids it), the rest as
  // new subdisks on `disk`.
  Common::Error GrowColumn(LdmVblkRecord& plex, LdmDisk& disk, std::uint64_t column, std::uint64_t amount,
                           std::uint32_t options, const char* noExtentTrace);
  // Gives every plex's subdisk of a new simple or mirrored volume its MBR
  // partition of type 0x42 (partition-backed creation), and takes the
  // partition's actual extent back into the records.
  Common::Error BackByPartitions(LdmVblkRecord& volume, const LdmCreateRequest& request);
  Common::Error BackByPartitionsOnce(LdmVblkRecord& volume, const LdmCreateRequest& request);
  // The volume record whose first subdisk an MBR partition of `disk` at
  // [start, start + length) backs; null for none.
  const LdmVblkRecord* FindVolumeOfPartition(const LdmDisk& disk, std::uint64_t start, std::uint64_t length) const;
  // The disk's free sectors inside the request's window.
  std::uint64_t FreeSpaceFor(LdmDisk& disk, const LdmOpRequest& window);
  Common::Error Fail(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text,
                     const char* trace);
  // The same with `format` traced with one RID.
  static Common::Error FailRid(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text,
                               const char* format, std::uint64_t rid);
  // AddMirror's checks of the requested disks and the new plex with its
  // subdisks (records only; the caller rolls back on failure).
  Common::Error AddMirrorPlex(LdmVblkRecord& volume, const std::vector<LdmOpRequest>& requests, bool striped);

  std::string name_, guid_, hostGuid_;
  int number_ = 0;
  bool root_ = false;
  LdmComputer* computer_ = nullptr;
  std::vector<LdmDisk*> members_;
  LdmDisk* primary_ = nullptr;
  bool new_ = false;
  std::uint64_t timestamp_ = 0;
  std::uint32_t lastSlotInUse_ = 0;
  std::set<std::uint64_t> parityOwed_;
  std::array<std::uint8_t, Codec::Ldm::kSectorSize> vmdb_{};  // the primary's VMDB as read
  std::uint64_t nextCommit_ = 0;
  std::uint64_t nextRid_ = 0;
  std::list<LdmVblkRecord> records_;
  std::list<LdmVblkRecord> backup_;  // copies a rollback puts back
  std::vector<LdmVolume> volumes_;
};

// The dynamic disks and groups of one computer, built by Init.
class LdmComputer {
 public:
  LdmComputer() = default;
  // A deep copy: its own disks, missing disks and groups (the groups' members
  // and records linked among the copies); the devices are shared.
  LdmComputer(const LdmComputer& other);
  LdmComputer& operator=(const LdmComputer& other);
  std::unique_ptr<LdmComputer> Clone() const { return std::make_unique<LdmComputer>(*this); }

  // `disks` are the devices of the computer's disks by disk id (512-byte
  // sectors only take part); `lower` is the layer below the LDM layer, kept
  // for the disks admitted later.
  void Init(const std::map<ObjectId, SimpleDisk*>& disks, const std::vector<LdmLowerPortion>& lower);

  // Marks the root groups: every group when the platform word has 0x40,
  // else the group whose name and GUID text both equal the registry's.
  void MarkRootGroups(std::uint32_t platformWord);
  // The same with the running system's platform word (0 when the system
  // cannot be asked).
  void MarkRootGroups();

  // The disk's state; a disk whose state is not known yet determines it
  // first (once; the error of that step is dropped).
  LdmDiskState GetDiskState(LdmDisk& disk);
  // A new empty group "VelloranDg0" at the head of the group list, marked
  // new and root; the computer's host GUID text is cleared first.
  LdmDgAccess& CreateDefaultDiskGroup();
  // Admits a disk afresh (after a conversion, say): its state is determined
  // again; a dynamic disk joins the group of its identity (a new group at
  // the head of the list, marked new, when none matches), the group is
  // scanned again and the root groups are marked. Never fails: a disk in any
  // other state, a damaged private header among them (state 8), joins no
  // group, and null is returned. A disk not yet in the computer's list is
  // taken into it.
  LdmDgAccess* AddDisk(std::unique_ptr<LdmDisk> disk);
  LdmDgAccess* AddDisk(LdmDisk& disk);

  LdmDisk* FindDisk(ObjectId diskId) const;
  // The group whose host GUID, group GUID and name equal the disk's.
  LdmDgAccess* FindGroupForDisk(const LdmDisk& disk) const;
  // The first group whose GUID text reads as `guid`.
  LdmDgAccess* FindGroupByGuid(const Guid& guid) const;
  // The first disk whose Windows name ("Harddisk%d") is `name`.
  LdmDisk* FindDiskByName(const std::string& name) const;

  // The Windows ways of making a disk dynamic, and the VDS bindings.
  Common::Error WinConvertDiskToDynamicInternal(const LdmDisk& disk, bool encapsulate, std::uint64_t groupId);
  Common::Error WinConvertFirstDiskToDynamic(const LdmDisk& disk);
  Common::Error BindVds();
  Common::Error RebindVds();
  Common::Error BindVdsDisks();
  Common::Error BindVdsGroups();
  void ClearVdsBindings();
  Common::Error VdsConvertDiskInternal(const Codec::Ldm::Guid& disk, const Codec::Ldm::Guid& pack);
  Common::Error VdsConvertDiskToDynamicFromScratch(const LdmDisk& disk);
  const std::list<std::unique_ptr<LdmDisk>>& GetDisks() const { return disks_; }
  const std::list<std::unique_ptr<LdmDisk>>& GetMissingDisks() const { return missing_; }
  const std::list<std::unique_ptr<LdmDgAccess>>& GetGroups() const { return groups_; }
  const std::string& GetHostGuid() const { return hostGuid_; }

 private:
  std::list<std::unique_ptr<LdmDisk>> disks_;
  std::list<std::unique_ptr<LdmDisk>> missing_;
  std::list<std::unique_ptr<LdmDgAccess>> groups_;
  std::vector<LdmLowerPortion> lower_;
  std::string hostGuid_;
  int groupNumber_ = 0;
};

}  // namespace Fdisk
