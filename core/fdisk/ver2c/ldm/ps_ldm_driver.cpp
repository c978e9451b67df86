#include "core/fdisk/ver2c/ldm/ps_ldm_driver.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "core/fdisk/ver2c/ldm/ldm_simple_disk.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/ver2c/old_fdisk/bridges.h"
#include "core/fdisk/ver2c/old_fdisk/composite_volume.h"
#include "core/fdisk/ver2c/old_fdisk/ldm_holders.h"
#include "core/fdisk/ver2c/raw/ps_raw_driver.h"
#include "core/fdisk/ver2c/utility.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "core/include/fdisk/ver2c/named_vars_tools.h"
#include "messages/core_fdisk_ver2c.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace Fdisk {

namespace {

// The two bits of a volume record's flags that its location carries.
constexpr std::uint32_t kVolumeFlagBit21 = 1u << 21;
constexpr std::uint32_t kVolumeFlagBit22 = 1u << 22;

// A free extent is no volume: its device has the extent's size but no I/O.
class LdmFreeDisk : public SimpleDisk {
 public:
  explicit LdmFreeDisk(std::uint64_t sectors) {
    SetSectorSize(512);
    SetSize(sectors == 0 ? 0 : sectors - 1);
  }
  Common::Error IoOp(std::uint32_t, std::uint64_t, void*, std::uint64_t) override {
    return Common::Error(CORVANE_HERE, Msg::Id::LdmVolumeIoUnsupported, Msg::LdmVolumeIoUnsupported);
  }
};

// Portion ids of volumes and free extents, kept over rebuilds: a volume by
// its group and RID, a free extent by its disk's GUID and first sector.
using PortionKey = std::tuple<std::string, std::string, std::uint64_t>;
std::mutex g_idsLock;
std::map<PortionKey, ObjectId>& StableIds() {
  static std::map<PortionKey, ObjectId> ids;
  return ids;
}
ObjectId StableId(const PortionKey& key, ObjectId fresh) {
  std::lock_guard<std::mutex> hold(g_idsLock);
  return StableIds().emplace(key, fresh).first->second;
}

}  // namespace

Guid ToGuid(const Codec::Ldm::Guid& bytes) {
  Guid g;
  g.bytes = bytes;
  std::reverse(g.bytes.begin(), g.bytes.begin() + 4);
  std::reverse(g.bytes.begin() + 4, g.bytes.begin() + 6);
  std::reverse(g.bytes.begin() + 6, g.bytes.begin() + 8);
  return g;
}

namespace {

bool HasRedundancy(LdmVolumeKind kind) {
  return kind == LdmVolumeKind::kMirrored || kind == LdmVolumeKind::kRaid01 || kind == LdmVolumeKind::kRaid5 ||
         kind == LdmVolumeKind::kStripeSetWithParity;
}

bool IsMirror(LdmVolumeKind kind) { return kind == LdmVolumeKind::kMirrored || kind == LdmVolumeKind::kRaid01; }

bool AnyMissing(const DM::Plex& plex, std::optional<std::uint32_t> exceptColumn = std::nullopt) {
  for (const DM::SubDiskRecord& r : plex.GetSubDisks())
    if (r.IsMissing() && r.column != exceptColumn) return true;
  return false;
}

}  // namespace

// The driver's end of its volume devices' failure listeners: one lock over
// the database edits they ask for, whatever threads their I/O runs on.
class LdmFailureRecorder {
 public:
  explicit LdmFailureRecorder(PSLdmDriver& driver) : driver_(driver) {}
  // A subdisk on a disk that is absent, before a write passes it by: an
  // error when the mark could not be stored.
  Common::Error RecordAbsent(const std::string& groupGuid, std::uint64_t subdiskRid) {
    std::lock_guard<std::mutex> hold(lock_);
    try {
      return driver_.RecordFailedSubdisk(groupGuid, subdiskRid, true);
    } catch (const Common::Error& e) {
      return e;  // a sector device's caller receives errors as results
    }
  }
  void Record(const std::string& groupGuid, std::uint64_t subdiskRid) {
    std::lock_guard<std::mutex> hold(lock_);
    const Common::Error e = driver_.RecordFailedSubdisk(groupGuid, subdiskRid);
    if (e.HasError())
      LdmTraceF("The failed subdisk %llx could not be recorded (0x%X)", static_cast<unsigned long long>(subdiskRid),
                e.GetCode());
  }

 private:
  std::mutex lock_;
  PSLdmDriver& driver_;
};

namespace {

// Listens to one volume's composed volume. A subdisk that failed while the
// volume is still served whole by its other copies or by its parity is out
// of date from then on (writes pass it by); the driver records that in the
// database. When nothing else serves the volume, the failed member is all
// there is and stays readable.
//
// A subdisk whose disk was already absent when the volume was composed
// misses every write as well, but no transfer fails to tell of it: before
// each write the listener has it marked the same way and the mark stored,
// so that the disk, should it come back with its old database, is never
// taken for current. A mark that cannot be stored refuses the write.
class LdmVolumeFailureListener : public DM::VolumeListener,
                                 public DM::MessageVisitor,
                                 public Old::ComposedWriteGate {
 public:
  // `subdisks`: the present subdisks' RIDs by (disk id, first sector);
  // `absent`: the RIDs of the subdisks on absent disks.
  LdmVolumeFailureListener(std::weak_ptr<LdmFailureRecorder> recorder, std::string groupGuid, LdmVolumeKind kind,
                           DM::Plextor& plextor, std::map<std::pair<ObjectId, std::uint64_t>, std::uint64_t> subdisks,
                           std::vector<std::uint64_t> absent)
      : recorder_(std::move(recorder)),
        groupGuid_(std::move(groupGuid)),
        kind_(kind),
        plextor_(plextor),
        subdisks_(std::move(subdisks)),
        absent_(std::move(absent)) {}

  bool HasAbsentSubdisks() const { return !absent_.empty(); }
  // Marks that are already stored are found and left as they are, so the
  // writes after the first cost a look at the records only.
  Common::Error BeforeWrite() override {
    auto recorder = recorder_.lock();
    if (!recorder) return Common::Error();
    for (std::uint64_t rid : absent_)
      if (Common::Error e = recorder->RecordAbsent(groupGuid_, rid); e.HasError()) return e;
    return Common::Error();
  }

  void OnMessage(const DM::Message& message) override { message.Accept(*this); }
  void VisitSubDiskError(const DM::SubDiskErrorMessage& message) override {
    const DM::SubDiskRecord& failed = message.Record();
    auto rid = subdisks_.find({failed.disk, failed.offset});
    if (rid == subdisks_.end()) return;
    if (!StillServed(failed)) {
      LdmTraceF("Subdisk %llx failed and nothing else serves its data: not marked",
                static_cast<unsigned long long>(rid->second));
      return;
    }
    if (auto recorder = recorder_.lock()) recorder->Record(groupGuid_, rid->second);
  }

 private:
  bool StillServed(const DM::SubDiskRecord& failed) const {
    const DM::Plex* owner = nullptr;
    for (const auto& [id, plex] : plextor_.GetPlexes())
      for (const DM::SubDiskRecord& r : plex->GetSubDisks())
        if (r.disk == failed.disk && r.offset == failed.offset && r.column == failed.column) owner = plex.get();
    if (!owner) return false;
    if (IsMirror(kind_)) {
      for (const auto& [id, plex] : plextor_.GetPlexes())
        if (plex.get() != owner && plex->GetIO() && plex->GetStatus() != DM::PlexStatus::Failed && !AnyMissing(*plex))
          return true;
      return false;
    }
    // A parity plex rebuilds one column; a second one gone fails the plex.
    return owner->GetStatus() != DM::PlexStatus::Failed && !AnyMissing(*owner, failed.column);
  }

  std::weak_ptr<LdmFailureRecorder> recorder_;
  std::string groupGuid_;
  LdmVolumeKind kind_;
  DM::Plextor& plextor_;
  std::map<std::pair<ObjectId, std::uint64_t>, std::uint64_t> subdisks_;
  std::vector<std::uint64_t> absent_;
};

}  // namespace

PSLdmDriver::PSLdmDriver() : recorder_(std::make_shared<LdmFailureRecorder>(*this)) {}

PSLdmDriver::PSLdmDriver(const PSLdmDriver& other)
    : PSDriver(other),
      raw_(other.raw_),
      lower_(other.lower_),
      portions_(other.portions_),
      ldm_(other.ldm_),
      initial_(other.initial_ ? other.initial_->Clone() : nullptr),
      inSync_(other.inSync_),
      recorder_(std::make_shared<LdmFailureRecorder>(*this)) {
  // The copy's absent members get stand-ins of their own, under the ids the
  // portions' extents name.
  GetDisks().clear();
  auto source = other.ldm_.GetMissingDisks().begin();
  for (const auto& disk : ldm_.GetMissingDisks()) {
    const LdmDisk* from = (source++)->get();
    auto id = other.missingIds_.find(from);
    if (id == other.missingIds_.end()) continue;
    auto missing = std::make_unique<DiskMissing>(*other.missing_.at(id->second));
    GetDisks()[id->second] = missing.get();
    missingIds_[disk.get()] = id->second;
    missing_[id->second] = std::move(missing);
  }
}
PSLdmDriver::~PSLdmDriver() = default;

Common::Error PSLdmDriver::RecordFailedSubdisk(const std::string& groupGuid, std::uint64_t subdiskRid,
                                               bool storeRequired) {
  using Codec::Ldm::Kind;
  // Without `storeRequired` a failure that cannot be marked is only traced;
  // with it a write waits on the answer, and every way out that leaves the
  // member without a stored mark refuses that write: the write would reach
  // the other members only, and the absent member's old copy, still in step
  // on the disks, could be read once its disk returns.
  auto refuse = [&](const char* why) -> Common::Error {
    if (!storeRequired) return Common::Error();
    LdmTraceF("Subdisk %llx on an absent disk is not marked out of date (%s): the write is refused",
              static_cast<unsigned long long>(subdiskRid), why);
    return Common::Error(CORVANE_HERE, Msg::Id::LdmSectorTransferFailed, Msg::LdmAbsentMemberUnmarked);
  };
  // While a change of the group is written the records are those of the
  // change: a mark stored now would store the change with it, and a change
  // taken back would take the mark back too.
  if (storeRequired && !holdingFailuresOf_.empty() && holdingFailuresOf_ == groupGuid)
    return refuse("a change of its group is being written");
  if (HoldBackFailure(groupGuid, subdiskRid)) return Common::Error();
  LdmDgAccess* group = nullptr;
  for (const auto& g : ldm_.GetGroups())
    if (g->GetGuid() == groupGuid) group = g.get();
  if (!group || !group->GetPrimary()) return refuse("no database of its group can be written");
  auto find = [&](std::uint64_t rid, Kind kind) -> LdmVblkRecord* {
    for (LdmVblkRecord& r : group->EditRecords())
      if (r.fields.rid == rid && r.fields.kind == kind) return &r;
    return nullptr;
  };
  // The records may have changed since the device was built (a change in
  // memory that is not stored yet among them): the member they no longer
  // name may still be in step in the databases on the disks.
  LdmVblkRecord* subdisk = find(subdiskRid, Kind::kSubdisk);
  LdmVblkRecord* plex = subdisk ? find(subdisk->fields.plex_rid, Kind::kPlex) : nullptr;
  LdmVblkRecord* volume = plex ? find(plex->fields.parent, Kind::kVolume) : nullptr;
  if (!volume) return refuse("the records no longer name it");
  const LdmVolumeKind kind = group->GetVolumeKind(*volume);
  LdmVblkRecord* marked = nullptr;
  if (IsMirror(kind)) {
    // Already marked: a mark that no member took is never left in memory.
    if (plex->fields.plex_flags & DM::kPlexFlagNotSynced) return Common::Error();
    // The last copy in step is never marked. An absent one is the volume's
    // only current data: a write that reaches only copies out of date
    // would be lost when its disk returns.
    const bool another = std::any_of(volume->children.begin(), volume->children.end(), [&](const LdmVblkRecord* p) {
      return p != plex && (p->fields.plex_flags & DM::kPlexFlagNotSynced) == 0;
    });
    if (!another) return refuse("it is the last copy in step");
    marked = plex;
  } else if (kind == LdmVolumeKind::kRaid5 || kind == LdmVolumeKind::kStripeSetWithParity) {
    if (subdisk->fields.sd_flags & DM::kSubdiskFlagNotRebuilt) return Common::Error();
    // Parity rebuilds one column only: with another one not rebuilt, the
    // write could be read back from neither.
    const bool another = std::any_of(plex->children.begin(), plex->children.end(), [&](const LdmVblkRecord* s) {
      return s->fields.column != subdisk->fields.column && (s->fields.sd_flags & DM::kSubdiskFlagNotRebuilt) != 0;
    });
    if (another) return refuse("another column is not rebuilt");
    marked = subdisk;
  } else {
    // A volume without redundancy has no mark to take. The device asks only
    // for volumes with redundancy: the records changed under it.
    return refuse("its volume has no redundancy in the records");
  }
  LdmTraceF("Subdisk %llx failed: marked out of date", static_cast<unsigned long long>(subdiskRid));
  MarkOutOfSync();
  const auto unmarked = marked->fields;
  if (marked == plex) marked->fields.plex_flags |= DM::kPlexFlagNotSynced;
  else marked->fields.sd_flags |= DM::kSubdiskFlagNotRebuilt;
  marked->fields.commit_id = group->NextCommitId();
  bool committed = false;
  Common::Error e = group->StoreDatabase(committed);
  // The failed member is often the primary itself: the mark then goes to
  // the next member whose database can be read.
  if (!committed && group->ReselectPrimaryDisk().IsOk()) {
    Common::Error again = group->StoreDatabase(committed);
    if (!e.HasError()) e = again;
  }
  if (!committed) {
    // No member holds the mark: it is taken back, so that the sub-disk's
    // next failure tries to store it again instead of taking it as done.
    marked->fields = unmarked;
    if (storeRequired && !e.HasError())
      e = Common::Error(CORVANE_HERE, Msg::Id::LdmSectorTransferFailed, Msg::LdmSectorTransferFailed);
  }
  return e;
}

DiskMissing::DiskMissing(const LdmDisk& ldm) : guid_(ldm.GetName()) {}

Common::Error PSLdmDriver::ProcessDisks(const PortionMap& raw, const PortionMap& lower) {
  if (&raw != &raw_) raw_ = raw;
  const PortionMap below = lower;  // `lower` may be this driver's own layer
  portions_.clear();
  missing_.clear();
  missingIds_.clear();
  GetDisks().clear();

  std::map<ObjectId, SimpleDisk*> devices;
  for (const auto& [id, portion] : raw_) {
    const LdmLowerPortion p = DescribeLowerPortion(portion);
    if (p.kind != LdmLowerPortion::kRaw) continue;
    LdmTraceF("ProcessDisks: One more disk to check");
    // A disk that already lies under a dynamic volume of the layer below is
    // that volume's, not a disk of this layer.
    if (!IsDiskUnderLdmPortion(p.diskId, below)) devices[p.diskId] = portion.GetLocation().GetSimpleDisk();
  }
  std::vector<LdmLowerPortion> described;
  for (const auto& [id, portion] : below) described.push_back(DescribeLowerPortion(portion));
  ldm_.Init(devices, described);
  BindEngineDisks();
  lower_ = below;
  // Members the databases name but that are not present are disks of
  // their own, so that a volume's extents on them name a disk.
  for (const auto& disk : ldm_.GetMissingDisks()) {
    auto missing = std::make_unique<DiskMissing>(*disk);
    GetDisks()[missing->GetId()] = missing.get();
    missingIds_[disk.get()] = missing->GetId();
    missing_[missing->GetId()] = std::move(missing);
  }
  BuildPortions();
  if (!initial_) initial_ = ldm_.Clone();
  return Common::Error();
}

void PSLdmDriver::BuildPortions() {
  portions_.clear();
  // A lower portion passes unless it is a structure of a dynamic disk whose
  // database was read: that disk's MBR partitions or raw portion, or a GPT
  // disk's LDM data and metadata partitions.
  for (const auto& [id, portion] : lower_) {
    const LdmLowerPortion p = DescribeLowerPortion(portion);
    const LdmDisk* disk = p.kind == LdmLowerPortion::kNone ? nullptr : ldm_.FindDisk(p.diskId);
    const bool replaced =
        disk && (disk->GetState() == LdmDiskState::kDynamic || disk->GetState() == LdmDiskState::kStalled) &&
        disk->GetGroup() && disk->GetGroup()->GetPrimary() &&
        (p.kind == LdmLowerPortion::kMbr || p.kind == LdmLowerPortion::kRaw ||
         (p.kind == LdmLowerPortion::kGpt &&
          (p.gptType == GptTypes::kLdmData || p.gptType == GptTypes::kLdmMetadata)));
    if (!replaced) portions_.emplace(id, portion);
  }
  for (const auto& group : ldm_.GetGroups()) {
    if (!group->GetPrimary()) continue;
    AddVolumePortions(*group);
    for (const LdmDisk* disk : group->GetMembers())
      if (disk->GetState() == LdmDiskState::kDynamic) AddFreePortions(*disk);
  }
}

bool PSLdmDriver::IsDiskUnderLdmPortion(ObjectId diskId, const PortionMap& layer) const {
  for (const auto& [id, portion] : layer) {
    if (portion.GetDriverId() == GetId()) continue;  // this layer's own volumes
    const auto* location = dynamic_cast<const LdmLocation*>(&portion.GetLocation());
    if (!location) continue;
    for (const auto& [index, extent] : location->GetExtents())
      if (extent.diskId == diskId) return true;
  }
  return false;
}

namespace {

// Tells each extent of a volume where it sits as the volume device places
// it: its plex's rank in the device's plex order (number, then record), its
// column and offset, and whether it serves I/O; the classic model rebuilds
// the same volume from these.
void DescribeExtentPlaces(const std::vector<DM::LdmVolumeExtent>& volumeExtents, LdmVolumeKind kind,
                          std::map<std::uint32_t, LdmExtent>& extents) {
  std::set<std::pair<std::uint32_t, std::uint64_t>> plexes;
  for (const DM::LdmVolumeExtent& v : volumeExtents) plexes.insert({v.plexNumber, v.plexRid});
  for (std::uint32_t i = 0; i < volumeExtents.size(); ++i) {
    const DM::LdmVolumeExtent& v = volumeExtents[i];
    LdmExtent& e = extents.at(i);
    e.plex = static_cast<std::uint32_t>(std::distance(plexes.begin(), plexes.find({v.plexNumber, v.plexRid})));
    e.column = v.column;
    e.volOffset = v.volOffset;
    e.present = v.insideRegion && DM::LdmExtentPresent(v, kind);
  }
}

}  // namespace

PSLdmDriver::VolumeExtents PSLdmDriver::ExtentsOfVolume(const LdmDgAccess& group, const LdmVblkRecord& record) const {
  VolumeExtents out;
  std::uint32_t index = 0;
  for (const LdmVblkRecord* plex : record.children) {
    for (const LdmVblkRecord* sd : plex->children) {
      const LdmDisk* disk = group.FindDiskByRid(sd->fields.disk_rid);
      LdmExtent e;
      e.length = sd->fields.size;
      bool inside = true;
      if (disk && disk->GetDevice()) {
        e.diskId = disk->GetDiskId();
        inside = sd->fields.start <= disk->GetPublicLength() &&
                 sd->fields.size <= disk->GetPublicLength() - sd->fields.start;
        e.start = inside ? disk->GetPublicStart() + sd->fields.start : 0;
        out.devices[e.diskId] = disk->GetDevice();
        out.subdiskRids[{e.diskId, e.start}] = sd->fields.rid;
      } else {
        e.diskId = disk ? DiskIdOf(*disk) : 0;
        e.start = sd->fields.start;
        out.absentRids.push_back(sd->fields.rid);
      }
      out.extents.emplace(index++, e);
      DM::LdmVolumeExtent v;
      v.diskId = e.diskId;
      v.start = e.start;
      v.length = e.length;
      v.volOffset = sd->fields.vol_offset;
      v.plexNumber = LdmPlexNumber(plex->fields.name);
      v.plexRid = plex->fields.rid;
      v.column = static_cast<std::uint32_t>(sd->fields.column);
      v.subdiskRid = sd->fields.rid;
      v.plexFlags = plex->fields.plex_flags;
      v.subdiskFlags = sd->fields.sd_flags;
      v.diskState = disk && disk->GetDevice() ? disk->GetState() : LdmDiskState::kMissing;
      v.insideRegion = inside;
      out.volume.push_back(v);
    }
  }
  return out;
}

void PSLdmDriver::AddVolumePortions(const LdmDgAccess& group) {
  for (const LdmVolume& volume : group.GetVolumes()) {
    const LdmVblkRecord* record = group.FindRecord(volume.rid);
    if (!record) continue;
    VolumeExtents set = ExtentsOfVolume(group, *record);
    std::map<std::uint32_t, LdmExtent>& extents = set.extents;
    const std::uint64_t chunk = record->children.empty() ? 0 : record->children.front()->fields.stripe_size;
    DescribeExtentPlaces(set.volume, volume.kind, extents);
    auto device =
        std::make_unique<DM::LdmSimpleDisk>(std::move(set.volume), volume.kind, volume.size, chunk, set.devices);
    if (DM::Plextor* plextor = device->GetPlextor(); plextor && HasRedundancy(volume.kind)) {
      auto listener = std::make_shared<LdmVolumeFailureListener>(recorder_, group.GetGuid(), volume.kind, *plextor,
                                                                 std::move(set.subdiskRids), std::move(set.absentRids));
      if (listener->HasAbsentSubdisks()) device->SetWriteGate([gate = listener.get()] { return gate->BeforeWrite(); });
      device->AddListener(listener);
    }
    // Bits 21 and 22 of the volume record's flags travel with the location;
    // the classic model keeps them in its descriptor of the volume.
    const std::uint32_t flags = record->fields.vol_flags;
    auto location = std::make_unique<LdmLocation>(std::move(extents), std::move(device), (flags & kVolumeFlagBit21) != 0,
                                                  (flags & kVolumeFlagBit22) != 0);
    location->SetVolumeGuid(ToGuid(volume.guid));
    location->SetGroupGuid(GuidFromString(group.GetGuid()));
    location->SetVolumeType(static_cast<std::int32_t>(volume.kind));
    location->SetVolumeState(static_cast<std::int32_t>(volume.health));
    location->SetVolumeLength(volume.size);
    location->SetStripeSize(chunk);
    location->SetName(volume.name);
    PSPortion portion(GetId(), std::move(location), false, SimpleDiskRestricted::Healthy);
    portion.SetId(StableId({"volume", group.GetGuid(), volume.rid}, portion.GetId()));
    portions_.emplace(portion.GetId(), portion);
  }
}

std::shared_ptr<DM::VolumeListener> PSLdmDriver::FailureListenerFor(const Guid& volumeGuid,
                                                                    DM::Plextor& plextor) const {
  for (const auto& group : ldm_.GetGroups()) {
    for (const LdmVolume& volume : group->GetVolumes()) {
      if (ToGuid(volume.guid) != volumeGuid || !HasRedundancy(volume.kind)) continue;
      const LdmVblkRecord* record = group->FindRecord(volume.rid);
      if (!record) return nullptr;
      std::map<std::pair<ObjectId, std::uint64_t>, std::uint64_t> subdiskRids;
      std::vector<std::uint64_t> absentRids;
      for (const LdmVblkRecord* plex : record->children)
        for (const LdmVblkRecord* sd : plex->children)
          if (const LdmDisk* disk = group->FindDiskByRid(sd->fields.disk_rid); disk && disk->GetDevice())
            subdiskRids[{disk->GetDiskId(), disk->GetPublicStart() + sd->fields.start}] = sd->fields.rid;
          else
            absentRids.push_back(sd->fields.rid);
      return std::make_shared<LdmVolumeFailureListener>(recorder_, group->GetGuid(), volume.kind, plextor,
                                                        std::move(subdiskRids), std::move(absentRids));
    }
  }
  return nullptr;
}

void PSLdmDriver::AddFreePortions(const LdmDisk& disk) {
  for (const LdmRegion& r : disk.GetFreeSpaces()) {
    if (r.length < kLdmMinFreePortionSectors) continue;
    std::map<std::uint32_t, LdmExtent> extents;
    extents.emplace(0, LdmExtent{disk.GetDiskId(), r.start, r.length});
    auto location = std::make_unique<LdmLocation>(std::move(extents), std::make_unique<LdmFreeDisk>(r.length),
                                                  false, false);
    location->SetGroupGuid(GuidFromString(disk.GetGroupGuid()));
    location->SetVolumeLength(r.length);
    PSPortion portion(GetId(), std::move(location), true, SimpleDiskRestricted::Healthy);
    portion.SetId(StableId({"free", disk.GetName(), r.start}, portion.GetId()));
    portions_.emplace(portion.GetId(), portion);
  }
}

// Each LDM disk locks through its engine disk; the engine disks whose
// dynamic-disk database is damaged carry "Corrupted", which the computer's
// refresh reads.
void PSLdmDriver::BindEngineDisks() {
  const ObjectId stageId = NamedVars::GetVerified<NamedVars::ULong>(Properties(), Keys::kStageID);
  const ObjectId computerId = NamedVars::GetVerified<NamedVars::ULong>(Properties(), Keys::kComputerID);
  for (const auto& disk : ldm_.GetDisks()) {
    try {
      Disk& engineDisk = Utility::GetDiskByIds(stageId, computerId, disk->GetDiskId());
      disk->SetLowerDisk(&engineDisk);
      if (disk->GetState() == LdmDiskState::kCorrupted)
        static_cast<void>(engineDisk.Properties().Set(Keys::kCorrupted, true));
    } catch (const Common::Error&) {
      LdmTraceF("No engine disk %u", static_cast<unsigned>(disk->GetDiskId()));
    }
  }
}

PSDriver::Location* PSLdmDriver::GetLocation() {
  PortionMap portions;
  std::map<ObjectId, std::list<std::uint64_t>> sectors;
  for (const auto& [id, portion] : raw_) {
    const LdmLowerPortion p = DescribeLowerPortion(portion);
    if (p.kind != LdmLowerPortion::kRaw) continue;
    const LdmDisk* disk = ldm_.FindDisk(p.diskId);
    if (!disk || (disk->GetState() != LdmDiskState::kDynamic && disk->GetState() != LdmDiskState::kStalled)) continue;
    portions.emplace(id, portion);
    sectors.emplace(id, disk->GetDatabaseSectors());
  }
  location_ = std::make_unique<LdmDriverLocation>(std::move(portions), std::move(sectors));
  return location_.get();
}

ObjectId PSLdmDriver::DiskIdOf(const LdmDisk& disk) const {
  if (disk.GetDevice()) return disk.GetDiskId();
  auto it = missingIds_.find(&disk);
  return it != missingIds_.end() ? it->second : 0;
}

void InstallLdmDriver() {
  Old::InstallOldInterface();
  InstallClassicConversions();
  // A volume the classic model composes over the disks of an LDM volume
  // records its failed members as the driver's own device does. Its members
  // name the classic disks by the engine's disk ids; the engine computer is
  // that of its first member found.
  Old::SetComposedVolumeWatch(
      [](const Codec::VolumeLayout& layout, DM::Plextor& plextor) -> std::shared_ptr<DM::VolumeListener> {
        Computer* engine = nullptr;
        for (const Codec::VolumeLayoutPlex& plex : layout.plexes)
          for (const Codec::VolumeLayoutMember& member : plex.members)
            if (!engine) engine = Old::EngineComputerOf(FindDiskByNumber(member.diskNumber));
        if (!engine || !engine->GetDriverFactory()) return nullptr;
        // The GUID in its on-disk (big-endian) form: the first three fields swapped back.
        Guid guid;
        guid.bytes = layout.volumeGuid;
        std::reverse(guid.bytes.begin(), guid.bytes.begin() + 4);
        std::reverse(guid.bytes.begin() + 4, guid.bytes.begin() + 6);
        std::reverse(guid.bytes.begin() + 6, guid.bytes.begin() + 8);
        for (const auto& [id, driver] : engine->GetDriverFactory()->GetDrivers())
          if (const auto* ldm = dynamic_cast<const PSLdmDriver*>(driver.get()))
            if (auto listener = ldm->FailureListenerFor(guid, plextor)) return listener;
        return nullptr;
      });
  PSDriverFactory::SetMaker(PSDriverFactory::kLdmSlot, [] { return std::make_unique<PSLdmDriver>(); });
  // The disks a volume's edit locks are those of its whole group.
  Utility::SetDiskGroupsQuery([](PSDriver& driver) -> std::optional<Utility::DiskGroups> {
    auto* ldm = dynamic_cast<PSLdmDriver*>(&driver);
    if (!ldm) return std::nullopt;
    Utility::DiskGroups groups;
    for (const auto& group : ldm->GetLdmComputer().GetGroups()) {
      auto& disks = groups[static_cast<ObjectId>(group->GetNumber())];
      for (const LdmDisk* disk : group->GetMembers()) disks.push_back(ldm->DiskIdOf(*disk));
    }
    return groups;
  });
}

}  // namespace Fdisk
