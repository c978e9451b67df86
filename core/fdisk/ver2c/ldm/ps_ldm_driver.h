// The dynamic-disk (LDM) layer of the partition-scheme engine. It finds the
// dynamic disks below it, reads their disk groups and shows one portion per
// dynamic volume (its extents on the member disks) and one free portion per
// free extent of at least 16,384 sectors. Every other portion of the layer
// below passes up unchanged; only the structures of a dynamic disk whose
// database it read (the disk's MBR partitions or raw portion, a GPT disk's
// LDM data and metadata partitions) are replaced by the volumes. The
// driver creates, changes and deletes volumes on its groups' own databases
// (ps_ldm_driver_ops.cpp), or through a Windows service for dynamic disks
// where one runs (ldm_way.cpp); a volume portion's device (DM::LdmSimpleDisk)
// reads and writes the volume's sectors through a composed volume.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/fdisk/ver2c/disk.h"
#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ldm/ldm_simple_disk.h"
#include "core/fdisk/ver2c/ps_driver.h"

namespace Fdisk {

inline constexpr std::uint64_t kLdmMinFreePortionSectors = 16384;

// A member disk that a group's database names but that is not present.
class DiskMissing : public Disk {
 public:
  explicit DiskMissing(const LdmDisk& ldm);
  void Accept(DiskVisitor&) override {}
  SimpleDisk* GetSimpleDisk() override { return nullptr; }
  Common::Error Lock() override { return Common::Error(); }
  Common::Error Unlock() override { return Common::Error(); }
  const std::string& GetDiskGuid() const { return guid_; }

 private:
  std::string guid_;
};

class LdmFailureRecorder;
namespace DM {
class Plextor;
class VolumeListener;
}  // namespace DM
// How an LDM change is made: refused (0: not possible here, 1: another
// Windows service is already in use), on the group's own database (4), or
// through the Windows configuration library (5) or the Virtual Disk
// Service (6).
enum LdmOperationWay : int {
  kLdmWayNotPossible = 0,
  kLdmWayOtherServiceInUse = 1,
  kLdmWayOwnDatabase = 4,
  kLdmWayWindows = 5,
  kLdmWayVds = 6,
};

// One change as the choice of the way sees it.
struct LdmWayRequest {
  bool capable = false;  // a Windows service could make this change
  const LdmDgAccess* group = nullptr;
  const LdmDgAccess* otherGroup = nullptr;
  const LdmDisk* disk = nullptr;
  const LdmVblkRecord* volume = nullptr;
  std::vector<LdmOpRequest> disks;
  // False when a GPT dynamic disk is involved and the platform word lacks
  // 0x08 (its services do not handle them); else `capable`.
  bool IsPlatformCapable(std::uint32_t platformWord) const;
};

// The disks of a request as the Windows ways take them: RID and sectors.
std::vector<LdmAutoExtent> LdmAutoExtentsOf(const std::vector<LdmOpRequest>& disks);

// The layout kind a new volume's "VolumeType" names.
using LdmVolType = LdmVolumeKind;
// The disks an "OpRequest" offers to a volume operation: each element's
// `rid` holds the engine's object id of an LDM disk (the driver puts the
// disk record's RID in its place), `size` the sectors to take from it and,
// for growing a mirror, `reserved` the number of the plex it is meant for.
using LdmOpRequestQueue = std::deque<LdmOpRequest>;

// A volume record keeps its GUID in text order (all groups big-endian);
// the engine's GUIDs keep the first three groups little-endian. The swap
// is its own inverse.
Guid ToGuid(const Codec::Ldm::Guid& bytes);

// The error an operation reports for way 0 (0x109012) or 1 (0x109013);
// success for the others.
Common::Error LdmWayError(int way);

class PSLdmDriver : public PSDriver {
 public:
  PSLdmDriver();
  // A driver with deep copies of the LDM computer and of the initial one,
  // the same portions and stand-ins for the absent members; it writes
  // through the same devices and records its own volumes' failures.
  PSLdmDriver(const PSLdmDriver& other);
  PSLdmDriver& operator=(const PSLdmDriver&) = delete;
  ~PSLdmDriver() override;

  std::unique_ptr<PSDriver> Clone() const override { return std::make_unique<PSLdmDriver>(*this); }

  // The failure listener of the driver's own devices for a composed volume
  // built elsewhere over the LDM volume `volumeGuid` (its sub-disks filed
  // under engine disk id and first sector on the disk): a member that fails
  // while the volume is still served is recorded in the database. Null when
  // no volume of the driver has the GUID or the volume has no redundancy.
  std::shared_ptr<DM::VolumeListener> FailureListenerFor(const Guid& volumeGuid, DM::Plextor& plextor) const;

  // The whole disks that hold dynamic-disk databases (those of dynamic and
  // stalled members) and the sectors each database occupies, as the driver
  // found them at its last call of GetLocation.
  class LdmDriverLocation : public PSDriver::Location {
   public:
    LdmDriverLocation(PortionMap portions, std::map<ObjectId, std::list<std::uint64_t>> sectors)
        : portions_(std::move(portions)), sectors_(std::move(sectors)) {}
    PortionMap GetStoredPortions() const override { return portions_; }
    std::map<ObjectId, std::list<std::uint64_t>> GetStoredSectors() const override { return sectors_; }

   private:
    PortionMap portions_;
    std::map<ObjectId, std::list<std::uint64_t>> sectors_;
  };

  void Accept(PSDriverVisitor& visitor) override { visitor.VisitLdm(*this); }
  using PSDriver::ProcessDisks;
  Common::Error ProcessDisks(const PortionMap& raw, const PortionMap& lower) override;
  Common::Error SiftRefresh(const PortionMap& lower) override { return ProcessDisks(raw_, lower); }
  PortionMap& GetPortions() override { return portions_; }
  Common::Result CreatePortion(const NamedVars::Bag& params) override;
  Common::Error DeletePortion(const NamedVars::Bag& params) override;
  Common::Error ChangePortion(const NamedVars::Bag& params) override;
  Common::Error Commit() override { return Common::Error(); }
  // Turns the basic disks under `portions` into members of one disk group
  // (the one "GroupGuid" names, else the computer's first, made when there
  // is none), each disk once; the factory's MBR and GPT drivers take the
  // table changes. A disk converted before a failure stays converted.
  // The first form takes the disks of the raw portions of `lower`.
  Common::Error Deploy(PSDriverFactory* factory, const PortionMap& lower, const PortionMap& portions,
                       const NamedVars::Bag& params) override;
  Common::Error Deploy(PSDriverFactory* factory, const DiskMap& disks, const PortionMap& portions,
                       const NamedVars::Bag& params) override;
  // Gives back the dynamic disks of `disks` that an LDM portion of `layer`
  // lies on: each becomes basic (with "WindowsLdm" by the configuration
  // library, refused when it cannot start), or with "RemoveCleanup" is dropped from its
  // group's records without a sector of it being touched, the group stored
  // when "RealOperation" is set. The driver is out of step with the
  // system's service afterwards. The first form takes the disks of the raw
  // portions of `raw`.
  Common::Error Remove(PSDriverFactory* factory, const PortionMap& raw, const PortionMap& layer,
                       const NamedVars::Bag& params) override;
  Common::Error Remove(PSDriverFactory* factory, const DiskMap& disks, const PortionMap& layer,
                       const NamedVars::Bag& params) override;
  // A new location from the current disks on every call; the previous one
  // is deleted. A driver whose location lists no disk is dropped by the
  // factory after a refresh.
  Location* GetLocation() override;
  // True once the driver has edited a database itself, so that its layer no
  // longer matches what the system's own dynamic-disk service knows.
  bool IsDeferred() const override { return !inSync_; }
  void MarkOutOfSync() { inSync_ = false; }

  // The way from the platform word and the request alone.
  int PreselectWay(const LdmWayRequest& request) const;
  // The way the change is made: the preselected one, with the chosen
  // service started first. A service that cannot start leaves the change to
  // the own database (4), and only a started service marks this driver as
  // using it. Throws 0x109001 when the started service cannot take the
  // volume or the disks.
  int SelectLdmOperationWay(const LdmWayRequest& request);
  // The portion map again from the LDM state as it is now (after an edit),
  // without reading the disks: the layer below's portions that pass, one
  // portion per volume and one per large free extent.
  void BuildPortions();
  // Start one service: the way it gives (5 or 6), or 4 when it is not
  // available (always here: no Windows service runs beside this engine).
  int InitWinWay();
  int InitVdsWay();
  // Forgets which services the process started (tests install and remove
  // their stand-ins between cases).
  static void ResetWayStartsForTesting();

  const LdmComputer& GetLdmComputer() const { return ldm_; }
  LdmComputer& GetLdmComputer() { return ldm_; }
  // A copy of the LDM computer as the first ProcessDisks left it; null
  // before it. Later scans keep it.
  const LdmComputer* GetInitialLdmComputer() const { return initial_.get(); }
  // Whether an LDM portion of `layer` that another driver made has an
  // extent on the disk.
  bool IsDiskUnderLdmPortion(ObjectId diskId, const PortionMap& layer) const;
  // The engine's disk id of a member: its disk's, or for a member that is
  // not present the id of its DiskMissing.
  ObjectId DiskIdOf(const LdmDisk& disk) const;

  // Notes in the group's database that the subdisk failed while its volume
  // went on without it, so that no later refresh serves its stale data: a
  // mirror's plex gets the resync mark (PlxFlags 0x02), a RAID-5 column's
  // subdisk the regeneration mark (Flags 0x08); the database is stored on
  // every member at once. Other kinds, and marks already set, change
  // nothing. The volume devices call it through their failure listeners;
  // with `storeRequired` (a subdisk on an absent disk, before a write) it
  // succeeds only when the mark is stored or was already set: a mark that
  // no member took, or one that cannot be set (no such records any more, a
  // change of the group being written, the last copy in step, a second
  // RAID-5 column out), is an error, so that the write is refused.
  Common::Error RecordFailedSubdisk(const std::string& groupGuid, std::uint64_t subdiskRid,
                                    bool storeRequired = false);

 private:
  Common::Error DeployOnDisks(PSDriverFactory& factory, const DiskMap& disks, const PortionMap& portions,
                              const NamedVars::Bag& params);
  Common::Error RemoveFromDisks(PSDriverFactory& factory, const DiskMap& disks, const PortionMap& layer,
                               const NamedVars::Bag& params);
  // The portions again from the tables below as the disks now hold them.
  Common::Error RebuildFromDisks(PSDriverFactory& factory);
  // The LDM disk of an engine disk id: a present disk's, or the member a
  // DiskMissing stands for.
  LdmDisk* FindMemberById(ObjectId diskId) const;

  void AddVolumePortions(const LdmDgAccess& group);
  // A volume's subdisks as its composed volume takes them: the location's
  // extents, the composed volume's extents, the devices of the present
  // disks, and which subdisk lies where (present) or is absent.
  struct VolumeExtents {
    std::map<std::uint32_t, LdmExtent> extents;
    std::vector<DM::LdmVolumeExtent> volume;
    std::map<ObjectId, SimpleDisk*> devices;
    std::map<std::pair<ObjectId, std::uint64_t>, std::uint64_t> subdiskRids;
    std::vector<std::uint64_t> absentRids;
  };
  VolumeExtents ExtentsOfVolume(const LdmDgAccess& group, const LdmVblkRecord& record) const;
  // Brings the copies of a volume that its records mark out of date up to
  // date from the data that is in step, then clears their marks in a store
  // of their own (ldm_resync.cpp). A copy that cannot be brought up to date
  // keeps its mark, so that no read reaches it; the error is returned.
  Common::Error ResyncVolume(LdmDgAccess& group, std::uint64_t volumeRid);
  void AddFreePortions(const LdmDisk& disk);
  void BindEngineDisks();
  // The volume record of an LDM volume portion and its group; throws
  // 0x101C09 (no such volume portion), 0x101C0A (no location) or 0x109001
  // (no such group or volume record).
  std::pair<LdmDgAccess*, LdmVblkRecord*> FindVolumeOfPortion(ObjectId portionId);
  // The request's disks with each LDM disk's object id turned into its disk
  // record's RID; `stalledToo` admits stalled disks beside dynamic ones,
  // `wholeElements` keeps every field (else only the size and the plex).
  // Every disk must be of `*group`; a null `*group` becomes the first
  // disk's group (a later disk of another one: 0x109016).
  std::vector<LdmOpRequest> ResolveRequestDisks(const LdmOpRequestQueue& queue, bool stalledToo, bool wholeElements,
                                                LdmDgAccess** group);
  // Puts the group's records from before a change back and rebuilds the
  // portions from them.
  void TakeBack(LdmDgAccess& group, std::list<LdmVblkRecord> before);
  // Stores the group after a real change; when no member took the new
  // records the change is taken back (`before` holds the records from
  // before it), so that the next unrelated store does not write it. The
  // store's error is returned.
  Common::Error StoreChange(LdmDgAccess& group, std::list<LdmVblkRecord> before);
  // Stores the records as they are, or takes them back to `before` when no
  // member took them (`committed` false).
  Common::Error StoreRecords(LdmDgAccess& group, std::list<LdmVblkRecord> before, bool& committed);
  // Computes and writes, through the volume's device, the parity of every
  // stripe row of the parity volume from column offset `from` to its end:
  // rows a growth added hold whatever the free space held.
  Common::Error WriteParityFrom(LdmDgAccess& group, std::uint64_t volumeRid, std::uint64_t from);
  // Writes that parity from `from` on, then stores the change, or takes it
  // back when the parity cannot be written. The subdisks the volume's
  // device reports failed meanwhile are recorded only once the change is
  // stored or taken back, so that the listener's store never writes records
  // that may yet be taken back.
  // `rows` maps a volume's RID to the column offset its parity is written
  // from; the volumes whose parity the group owes are written from 0.
  Common::Error WriteParityAndStore(LdmDgAccess& group, std::map<std::uint64_t, std::uint64_t> rows,
                                    std::list<LdmVblkRecord> before);
  // True when a failure of the group's subdisk is held back (a change of
  // the group is being written); it is noted by the subdisk's extent.
  bool HoldBackFailure(const std::string& groupGuid, std::uint64_t subdiskRid);

  // --- The operations through a Windows service (ldm_way.cpp) ---------
  // A creation goes to a service when it is real, the driver is in step
  // with the system, the configuration library's checks accept it and a
  // service starts (the Virtual Disk Service first): the service makes the
  // volume, sets its drive hint, and the portions are rebuilt; the result
  // holds the new volume's id. Nothing (no service asked) when the group's
  // own database is to make it. A service's failure is thrown.
  std::optional<Common::Result> CreateThroughService(LdmDgAccess& group, const LdmCreateRequest& create,
                                                     const std::string& hint, const NamedVars::Bag& params);
  // The way of a deletion: the full choice for a real one; a plan starts no
  // service and is refused only where the platform refuses the group.
  int ChooseDeleteWay(const LdmWayRequest& request, bool real);
  // Way 5 or 6: the service deletes the volume and the records follow.
  Common::Error DeleteThroughService(int way, LdmDgAccess& group, const LdmVblkRecord& volume);
  // Whether a change asked with "WindowsLdm" is handed to the configuration
  // library: a real one whose check (given the platform word) passes, once
  // the library's way is started. Otherwise the group's own database makes
  // it and stores it.
  bool ChangesThroughWindows(bool windowsLdm, bool real, const std::function<Common::Error(std::uint32_t)>& check);
  // One disk of a deploy made dynamic by way 5 or 6: into `group`, or, with
  // none, as the first disk of a new one (`group` then becomes the
  // computer's first group).
  Common::Error ConvertThroughService(int way, LdmDgAccess*& group, LdmDisk& disk, bool keepPartitions);
  // A disk given back with "WindowsLdm": the configuration library makes it
  // basic; refused (0x109012) when its way cannot start.
  Common::Error ConvertToBasicThroughWindows(LdmDisk& disk);

  PortionMap raw_;
  PortionMap lower_;
  PortionMap portions_;
  LdmComputer ldm_;
  std::unique_ptr<LdmComputer> initial_;
  std::map<ObjectId, std::unique_ptr<DiskMissing>> missing_;
  std::map<const LdmDisk*, ObjectId> missingIds_;
  std::unique_ptr<LdmDriverLocation> location_;
  bool inSync_ = true;
  // Reached by the volume devices' listeners for as long as the driver lives.
  std::shared_ptr<LdmFailureRecorder> recorder_;
  // The group whose change is being written, and the extents (disk RID,
  // first sector) of the subdisks that failed meanwhile.
  std::string holdingFailuresOf_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> heldFailures_;
  bool winWayStarted_ = false;
  bool vdsWayStarted_ = false;
};

// Puts the LDM driver in the factory's dynamic-disk slot and gives the
// classic model its conversions of disks to dynamic and back.
void InstallLdmDriver();
// The classic model's conversions alone (ldm_classic.cpp).
void InstallClassicConversions();

}  // namespace Fdisk
