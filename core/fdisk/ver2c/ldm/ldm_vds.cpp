// The Virtual Disk Service way: the connection to the service, the binding
// of its disks, packs, volumes and plexes to the group's disks and records,
// and the operations carried out through it. Every failing call ends a walk
// quietly: what was bound stays bound, the rest stays unbound, and the way
// refuses unbound objects.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/fdisk/ver2c/ldm/ldm_windows_ways.h"
#include "messages/core_fdisk_ver2c_ldm_ways.h"

namespace Fdisk {

namespace Vds = Platform::Vds;
using Codec::Ldm::Kind;

namespace {

// Guards the two variables below, not the object itself. Instance and Connected hand out the
// object after letting go of the lock, so nobody may go on using it once Destroy has run. The
// mutex is not recursive: code holding it must not call Instance, Connected or Destroy.
std::mutex vdsLock;
std::unique_ptr<VdsServiceAccess> vdsInstance;
bool vdsConnected = false;

// The records count in sectors while the service takes offsets and sizes in bytes, so values are
// multiplied by this on the way out.
constexpr std::uint64_t kVdsSectorBytes = 512;
constexpr std::uint32_t kVdsStripeBytes = 65536;

Guid VdsIdAsGuid(const Vds::ObjectId& id) {
  Guid g;
  static_assert(sizeof(g) == 16);
  std::memcpy(&g, id.data(), 16);
  return g;
}

// Works per UTF-16 unit: anything outside ASCII becomes '?', and a surrogate pair becomes two.
// BindVdsGroup compares group names with this narrowed form, so a change here also changes which
// packs match.
std::string VdsNarrowText(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

Common::Error VdsErrorWithHResult(Common::Error e, Vds::HResult hr) {
  e.AddHResult(static_cast<std::uint32_t>(hr));
  return e;
}

// The VDS volume type and stripe size (bytes) of a volume kind.
bool VdsTypeOf(LdmVolumeKind kind, std::uint32_t& type, std::uint32_t& stripe) {
  // Stays 0 for the kinds without striping; the striped and parity kinds set it to 65536 below.
  stripe = 0;
  switch (kind) {
    case LdmVolumeKind::kSimple: type = Vds::kVolumeSimple; return true;
    case LdmVolumeKind::kSpanned: type = Vds::kVolumeSpan; return true;
    case LdmVolumeKind::kStriped: type = Vds::kVolumeStripe; stripe = kVdsStripeBytes; return true;
    case LdmVolumeKind::kMirrored: type = Vds::kVolumeMirror; return true;
    case LdmVolumeKind::kRaid5:
    case LdmVolumeKind::kStripeSetWithParity: type = Vds::kVolumeParity; stripe = kVdsStripeBytes; return true;
    // Kinds without a case, kRaid01 among them, are refused, and type keeps the caller's value.
    default: return false;
  }
}

}  // namespace

// --- The connection ---------------------------------------------------------

VdsServiceAccess& VdsServiceAccess::Instance() {
  std::lock_guard<std::mutex> guard(vdsLock);
  if (!vdsInstance) vdsInstance = std::make_unique<VdsServiceAccess>();
  return *vdsInstance;
}

// Gives null until Connect has succeeded, even if Instance has already made the object, and null
// again after Destroy. The binding code and the operations below use this as their test for a
// usable service.
VdsServiceAccess* VdsServiceAccess::Connected() {
  std::lock_guard<std::mutex> guard(vdsLock);
  return vdsConnected ? vdsInstance.get() : nullptr;
}

void VdsServiceAccess::Destroy() {
  std::lock_guard<std::mutex> guard(vdsLock);
  vdsInstance.reset();
  vdsConnected = false;
}

// Loads the service, waits until it is ready, then looks up the dynamic provider. The lock is
// taken just for setting the flag at the end, so a long wait does not block other callers of
// Connected.
Vds::HResult VdsServiceAccess::Connect() {
  std::shared_ptr<Vds::Service> service;
  Vds::HResult hr = Vds::LoadService(service);
  if (Vds::Failed(hr)) return hr;
  LdmTraceF("Wait while VDS Service ready");
  hr = service->WaitForServiceReady();
  if (Vds::Failed(hr)) return hr;
  // Must be set before the provider lookup, because FindDynamicProvider reads service_.
  service_ = service;
  provider_ = GetDynamicSwProvider();
  // Without a dynamic provider the service is dropped again and the connected flag is not set, so
  // Connected does not start to offer a half-made connection.
  if (!provider_) {
    service_.reset();
    return Vds::kFalse;
  }
  std::lock_guard<std::mutex> guard(vdsLock);
  vdsConnected = true;
  return hr;
}

// Returns the first software provider with the dynamic flag. A provider that is null or cannot be
// read ends the search, even if a later one would have matched.
std::shared_ptr<Vds::Provider> VdsServiceAccess::FindDynamicProvider() {
  if (!service_) return nullptr;
  std::vector<std::shared_ptr<Vds::Provider>> providers;
  if (Vds::Failed(service_->QueryProviders(Vds::kQuerySoftwareProviders, providers))) return nullptr;
  for (const auto& p : providers) {
    Vds::ProviderProp prop;
    if (!p || Vds::Failed(p->GetProperties(prop))) return nullptr;
    if (prop.flags & Vds::kProviderDynamic) return p;
  }
  return nullptr;
}

std::shared_ptr<Vds::SwProvider> VdsServiceAccess::GetDynamicSwProvider() {
  std::shared_ptr<Vds::Provider> p = FindDynamicProvider();
  // The second try queries the service afresh, so it can succeed where the first query failed or
  // came back without the provider.
  if (!p) p = FindDynamicProvider();
  std::shared_ptr<Vds::SwProvider> sw;
  if (!p || Vds::Failed(p->QuerySwProvider(sw))) return nullptr;
  return sw;
}

// A failed query and a provider without packs both give an empty list, so the Find methods report
// either one as not found.
std::vector<std::shared_ptr<Vds::Pack>> VdsServiceAccess::Packs() {
  std::vector<std::shared_ptr<Vds::Pack>> packs;
  if (!provider_ || Vds::Failed(provider_->QueryPacks(packs))) return {};
  return packs;
}

// Null means either that no pack has this id or that the walk met an unreadable pack first;
// callers cannot tell the two apart. The packs are queried again on each call, so nothing here
// goes stale.
std::shared_ptr<Vds::Pack> VdsServiceAccess::FindPack(const Vds::ObjectId& id) {
  for (const auto& pack : Packs()) {
    Vds::PackProp prop;
    if (!pack || Vds::Failed(pack->GetProperties(prop))) return nullptr;
    if (prop.id == id) return pack;
  }
  return nullptr;
}

// Searches the volumes of pack after pack. One unreadable pack or volume ends the whole search
// with null, not just its own branch.
std::shared_ptr<Vds::Volume> VdsServiceAccess::FindVolume(const Vds::ObjectId& id) {
  for (const auto& pack : Packs()) {
    std::vector<std::shared_ptr<Vds::Volume>> volumes;
    if (!pack || Vds::Failed(pack->QueryVolumes(volumes))) return nullptr;
    for (const auto& v : volumes) {
      Vds::VolumeProp prop;
      if (!v || Vds::Failed(v->GetProperties(prop))) return nullptr;
      if (prop.id == id) return v;
    }
  }
  return nullptr;
}

std::shared_ptr<Vds::VolumeMF> VdsServiceAccess::FindVolumeMF(const Vds::ObjectId& id) {
  std::shared_ptr<Vds::Volume> v = FindVolume(id);
  std::shared_ptr<Vds::VolumeMF> mf;
  if (!v || Vds::Failed(v->QueryVolumeMF(mf))) return nullptr;
  return mf;
}

// Finds the plex that owns a given stretch of a disk. Offset and size are in bytes and must equal
// those of a data extent exactly; an overlap is not enough. A plex with several extents is found
// through any one of them. BindVdsVolumes uses this to tie a subdisk to its plex.
std::shared_ptr<Vds::Plex> VdsServiceAccess::FindVdsPlexByExtent(const Vds::ObjectId& disk, std::uint64_t offset,
                                                                  std::uint64_t size) {
  for (const auto& pack : Packs()) {
    std::vector<std::shared_ptr<Vds::Volume>> volumes;
    if (!pack || Vds::Failed(pack->QueryVolumes(volumes))) return nullptr;
    for (const auto& v : volumes) {
      std::vector<std::shared_ptr<Vds::Plex>> plexes;
      if (!v || Vds::Failed(v->QueryPlexes(plexes))) return nullptr;
      for (const auto& plex : plexes) {
        std::vector<Vds::DiskExtent> extents;
        if (!plex || Vds::Failed(plex->QueryExtents(extents))) return nullptr;
        for (const auto& e : extents)
          if (e.type == Vds::kExtentData && e.diskId == disk && e.offset == offset && e.size == size) return plex;
      }
    }
  }
  return nullptr;
}

long long VdsDiskNumberFromName(const std::u16string& name) {
  // Names under 16 characters give -1, as do names that do not end in a digit; BindVdsDisks skips
  // those disks.
  if (name.size() < 16) return -1;
  long long value = 0, scale = 1;
  std::size_t digits = 0;
  // Reads the trailing digits from right to left: a long enough name ending in "Drive12" adds 2 *
  // 1, then 1 * 10, and stops at the 'e' with 12. The limit of 18 digits keeps both value and
  // scale within a signed 64-bit number.
  for (auto it = name.rbegin(); it != name.rend() && *it >= u'0' && *it <= u'9' && digits < 18; ++it, ++digits) {
    value += (*it - u'0') * scale;
    scale *= 10;
  }
  return digits == 0 ? -1 : value;
}

// --- Binding ----------------------------------------------------------------

void LdmComputer::ClearVdsBindings() {
  for (const auto& d : disks_) d->windows.vdsId = {};
  for (const auto& g : groups_) {
    g->windows.vdsId = {};
    for (auto& r : g->EditRecords()) r.windows.vdsId = {};
  }
}

// Walks providers, packs and disks, and gives a group disk the VDS id of the service's disk with
// the same number. It returns success even when the walk breaks off or there is no connection, so
// callers must check the disks' own bound state.
Common::Error LdmComputer::BindVdsDisks() {
  LdmTraceF("** Start Binding VDS disks **");
  VdsServiceAccess* vds = VdsServiceAccess::Connected();
  std::vector<std::shared_ptr<Vds::Provider>> providers;
  if (vds && vds->Service() &&
      !Vds::Failed(vds->Service()->QueryProviders(Vds::kQuerySoftwareProviders, providers))) {
    // Carries a failure in the inner loops outwards, since a break leaves one loop only: the pack
    // and provider loops test it and stop as well.
    bool failed = false;
    for (const auto& provider : providers) {
      Vds::ProviderProp prop;
      // Unreadable properties cost just the name in the trace; the provider's packs are still
      // walked.
      if (Vds::Failed(provider->GetProperties(prop))) {
        LdmTraceF("VDS PROVIDER: Get Properties failed");
      } else {
        LdmTraceF("VDS PROVIDER: %s", VdsNarrowText(prop.name).c_str());
      }
      std::shared_ptr<Vds::SwProvider> sw;
      std::vector<std::shared_ptr<Vds::Pack>> packs;
      if (Vds::Failed(provider->QuerySwProvider(sw)) || Vds::Failed(sw->QueryPacks(packs))) break;
      for (const auto& pack : packs) {
        LdmTraceF("VDS Pack");
        std::vector<std::shared_ptr<Vds::Disk>> disks;
        if (Vds::Failed(pack->QueryDisks(disks))) {
          failed = true;
          break;
        }
        for (const auto& vdsDisk : disks) {
          Vds::DiskProp dp;
          if (Vds::Failed(vdsDisk->GetProperties(dp))) {
            failed = true;
            break;
          }
          LdmTraceF("VDS Disk Name = %s", VdsNarrowText(dp.name).c_str());
          const long long number = VdsDiskNumberFromName(dp.name);
          if (number < 0) continue;
          for (const auto& d : disks_) {
            const auto n = d->GetDiskNumber();
            // The number in the VDS name counts from 0 and GetDiskNumber from 1, so a name ending
            // in 0 belongs to disk 1. Disks without a number stay unbound.
            if (n && static_cast<long long>(*n) == number + 1) {
              d->windows.vdsId = dp.id;
              LdmTraceGuid("Disk GUID = ", VdsIdAsGuid(dp.id));
            }
          }
        }
        if (failed) break;
      }
      if (failed) break;
    }
  }
  LdmTraceF("** End Binding VDS disks");
  return {};
}

Common::Error LdmComputer::BindVdsGroups() {
  for (const auto& g : groups_)
    if (Common::Error e = g->BindVdsGroup(); e.HasError()) return e;
  return {};
}

// The order matters. Old ids are cleared first, even if there turns out to be no connection, and
// disks come before volumes because BindVdsVolumes skips subdisks whose disk is not yet bound.
Common::Error LdmComputer::BindVds() {
  ClearVdsBindings();
  if (!VdsServiceAccess::Connected())
    return Common::Error(CORVANE_HERE, Msg::Id::WayVdsNoInterface, Msg::WayVdsNoInterface);
  if (Common::Error e = BindVdsDisks(); e.HasError()) return e;
  if (Common::Error e = BindVdsGroups(); e.HasError()) return e;
  for (const auto& g : groups_) {
    LdmTraceF("Binding volumes in Group : '%s'", g->GetName().c_str());
    static_cast<void>(g->BindVdsVolumes());  // always succeeds
  }
  return {};
}

// Has the service enumerate and refresh its objects before binding anew. If either call fails, the
// old bindings are left as they were, as clearing them is the first step of BindVds.
Common::Error LdmComputer::RebindVds() {
  VdsServiceAccess* vds = VdsServiceAccess::Connected();
  if (!vds) return Common::Error(CORVANE_HERE, Msg::Id::WayVdsNoInterfaceRebind, Msg::WayVdsNoInterface);
  if (!vds->Service()) return Common::Error(CORVANE_HERE, Msg::Id::WayVdsNotInitialized, Msg::WayVdsNotInitialized);
  if (Vds::HResult hr = vds->Service()->Reenumerate(); Vds::Failed(hr))
    return VdsErrorWithHResult(Common::Error(CORVANE_HERE, Msg::Id::WayVdsRebindFailed, Msg::WayVdsRebindFailed), hr);
  if (Vds::HResult hr = vds->Service()->Refresh(); Vds::Failed(hr))
    return VdsErrorWithHResult(Common::Error(CORVANE_HERE, Msg::Id::WayVdsRefreshFailed, Msg::WayVdsRefreshFailed), hr);
  return BindVds();
}

Common::Error LdmDgAccess::BindVdsGroup() {
  VdsServiceAccess* vds = VdsServiceAccess::Connected();
  if (!vds) return Common::Error(CORVANE_HERE, Msg::Id::WayVdsNoInterfaceGroup, Msg::WayVdsNoInterfaceGroup);
  LdmTraceF("** Start Binding VDS Groups **");
  for (const auto& pack : vds->Packs()) {
    Vds::PackProp prop;
    if (Vds::Failed(pack->GetProperties(prop))) break;
    const std::string packName = VdsNarrowText(prop.name);
    // The pack name has to be a prefix of the group name: pack "Data" fits group "DataDg0", but
    // pack "DataDg01" does not. The first pack that fits is kept, since the group counts as bound
    // from then on.
    if (name_.compare(0, packName.size(), packName) == 0 && !windows.IsVdsBound()) {
      windows.vdsId = prop.id;
      LdmTraceF("Bind Group = '%s'", name_.c_str());
      LdmTraceGuid("Group GUID = ", VdsIdAsGuid(prop.id));
    }
  }
  LdmTraceF("** End Binding VDS Groups **");
  return {};
}

// VDS ids are not stored in the records, so volumes and plexes are matched by place: a subdisk's
// position on its disk leads to the VDS plex there, and that plex leads to its volume. A subdisk
// that cannot be resolved is skipped and the next one tried. The disks must be bound beforehand.
Common::Error LdmDgAccess::BindVdsVolumes() {
  LdmTraceF("** Start Binding VDS Volumes **");
  VdsServiceAccess* vds = VdsServiceAccess::Connected();
  for (auto& volume : records_) {
    if (!vds || volume.fields.kind != Kind::kVolume) continue;
    for (LdmVblkRecord* plex : volume.children) {
      for (const LdmVblkRecord* sd : plex->children) {
        const LdmDisk* disk = FindDiskByRid(sd->fields.disk_rid);
        if (!disk || disk->GetState() == LdmDiskState::kMissing || !disk->windows.IsVdsBound()) continue;
        // A subdisk's start counts from the disk's public region, whereas VDS counts from the
        // start of the disk. With a public start of 2048 and a subdisk start of 100, the offset is
        // 2148 * 512 = 1099776 bytes.
        const std::uint64_t offset = (disk->GetPublicStart() + sd->fields.start) * kVdsSectorBytes;
        auto vdsPlex = vds->FindVdsPlexByExtent(disk->windows.vdsId, offset, sd->fields.size * kVdsSectorBytes);
        if (!vdsPlex) continue;
        std::shared_ptr<Vds::Volume> vdsVolume;
        Vds::PlexProp plexProp;
        Vds::VolumeProp volumeProp;
        if (Vds::Failed(vdsPlex->GetVolume(vdsVolume)) || Vds::Failed(vdsPlex->GetProperties(plexProp)) ||
            Vds::Failed(vdsVolume->GetProperties(volumeProp)))
          continue;
        // The first subdisk that resolves settles the volume's id; later ones can still bind
        // further plexes of the same volume.
        if (!volume.windows.IsVdsBound()) {
          volume.windows.vdsId = volumeProp.id;
          LdmTraceF("BindVdsVolumes: Volume Binded, name = '%s'", volume.fields.name.c_str());
        }
        if (!plex->windows.IsVdsBound()) plex->windows.vdsId = plexProp.id;
      }
    }
  }
  LdmTraceF("** End Binding VDS Volumes **");
  return {};
}

// Asks for the volume and each of its plexes to be bound, so a mirror with one unresolved plex
// does not pass. A bound volume without plexes does.
bool LdmDgAccess::IsVolumeBoundToVds(const LdmVblkRecord& volume) const {
  if (!volume.windows.IsVdsBound()) return false;
  return std::all_of(volume.children.begin(), volume.children.end(),
                     [](const LdmVblkRecord* p) { return p->windows.IsVdsBound(); });
}

// One unknown, missing or unbound disk is enough to refuse the list; an empty list passes.
bool LdmDgAccess::AreExtentDisksBoundToVds(const std::vector<LdmAutoExtent>& extents) const {
  for (const auto& e : extents) {
    const LdmDisk* disk = FindDiskByRid(e.rid);
    if (!disk || disk->GetState() == LdmDiskState::kMissing || !disk->windows.IsVdsBound()) return false;
  }
  return true;
}

// The result points into records_, so it must not be kept across a rescan or a deletion.
LdmVblkRecord* LdmDgAccess::FindVolumeRecordByVdsId(const Codec::Ldm::Guid& id) {
  for (auto& r : records_)
    if (r.fields.kind == Kind::kVolume && r.windows.IsVdsBound() && r.windows.vdsId == id) return &r;
  return nullptr;
}

// --- Operations -------------------------------------------------------------

Common::Error LdmComputer::VdsConvertDiskInternal(const Codec::Ldm::Guid& diskId, const Codec::Ldm::Guid& packId) {
  VdsServiceAccess* vds = VdsServiceAccess::Connected();
  if (!vds) return Common::Error(CORVANE_HERE, Msg::Id::WayVdsNoInterfaceConvert, Msg::WayVdsNoInterfaceConvert);
  if (!vds->Service())
    return Common::Error(CORVANE_HERE, Msg::Id::WayVdsNotInitializedConvert, Msg::WayVdsNotInitialized);
  std::shared_ptr<Vds::Disk> disk;
  std::shared_ptr<Vds::Pack> pack;
  if (Vds::Failed(vds->Service()->GetObject(diskId, Vds::kObjectDisk, disk)) || !disk ||
      Vds::Failed(disk->GetPack(pack)) || !pack)
    return Common::Error(CORVANE_HERE, Msg::Id::WayVdsConvertFailed, Msg::WayVdsConvertFailed);
  Vds::HResult result = Vds::kOk;
  bool reboot = false;
  Vds::HResult hr = pack->MigrateDisks({diskId}, packId, false, false, result, reboot);
  // There are two outcomes: hr tells whether the call went through, result what became of the
  // disk. The disk's result counts only once the call itself has succeeded.
  if (!Vds::Failed(hr)) hr = result;
  if (Vds::Failed(hr))
    return VdsErrorWithHResult(Common::Error(CORVANE_HERE, Msg::Id::WayVdsMigrateFailed, Msg::WayVdsMigrateFailed), hr);
  // The references to the service's objects are let go before RebindVds has the service enumerate
  // them again.
  disk.reset();
  pack.reset();
  if (Common::Error e = RebindVds(); e.HasError())
    return Common::Error(CORVANE_HERE, Msg::Id::WayVdsConvertFailed, Msg::WayVdsConvertFailed).AddError(e);
  // Comes back as an error although the disk has already been moved and rebound, so callers must
  // not treat it as a failed conversion and try again.
  if (reboot) return Common::Error(CORVANE_HERE, Msg::Id::WayRestartRequired, Msg::WayRestartRequired);
  return {};
}

// For a disk with no group to join: makes a new pack and migrates the disk into it, the same way
// VdsConvertDisk does with an existing group's pack. The disk must already be bound, as its VDS id
// is what names it to the service.
Common::Error LdmComputer::VdsConvertDiskToDynamicFromScratch(const LdmDisk& disk) {
  VdsServiceAccess* vds = VdsServiceAccess::Connected();
  if (!vds) return Common::Error(CORVANE_HERE, Msg::Id::WayVdsNoInterfaceScratch, Msg::WayVdsNoInterfaceConvert);
  if (!vds->Service())
    return Common::Error(CORVANE_HERE, Msg::Id::WayVdsNotInitializedScratch, Msg::WayVdsNotInitialized);
  if (!vds->DynamicProvider())
    return Common::Error(CORVANE_HERE, Msg::Id::WayVdsNoDynamicProvider, Msg::WayVdsNoDynamicProvider);
  std::shared_ptr<Vds::Pack> pack;
  // Success without a pack object is turned into kFail, so the error carries a failing code in
  // both cases.
  if (Vds::HResult hr = vds->DynamicProvider()->CreatePack(pack); Vds::Failed(hr) || !pack)
    return VdsErrorWithHResult(Common::Error(CORVANE_HERE, Msg::Id::WayVdsCreatePackFailed, Msg::WayVdsCreatePackFailed),
                       Vds::Failed(hr) ? hr : Vds::kFail);
  Vds::PackProp prop;
  if (Vds::HResult hr = pack->GetProperties(prop); Vds::Failed(hr))
    return VdsErrorWithHResult(Common::Error(CORVANE_HERE, Msg::Id::WayVdsPackUnavailable, Msg::WayVdsPackUnavailable), hr);
  pack.reset();
  return VdsConvertDiskInternal(disk.windows.vdsId, prop.id);
}

// The target is this group's own pack. Both ids are handed on as they stand, so the caller must
// see to it that the disk and the group are bound.
Common::Error LdmDgAccess::VdsConvertDisk(const LdmDisk& disk) {
  if (!computer_)
    return Common::Error(CORVANE_HERE, Msg::Id::WayVdsNoInterfaceConvert, Msg::WayVdsNoInterfaceConvert);
  return computer_->VdsConvertDiskInternal(disk.windows.vdsId, windows.vdsId);
}

// Checks the input, has the service create the volume and waits for it, then rescans the database
// and rebinds to find the record that belongs to it. On success identity receives that record's
// identity; on every error it is 0. Null is allowed for it.
Common::Error LdmDgAccess::VdsCreateVolume(LdmVolumeKind kind, const std::vector<LdmAutoExtent>& extents,
                                           std::uint64_t* identity) {
  if (identity) *identity = 0;
  // VdsTypeOf would refuse this kind too; testing it first gives it a message of its own.
  if (kind == LdmVolumeKind::kRaid01)
    return Common::Error(CORVANE_HERE, Msg::Id::WayForcedWayRestricted, Msg::WayForcedWayRestricted);
  std::uint32_t type = 0, stripe = 0;
  if (!VdsTypeOf(kind, type, stripe))
    return Common::Error(CORVANE_HERE, Msg::Id::WayInvalidVolumeType, Msg::WayInvalidVolumeType);
  // The input disks: each extent's disk by its VDS id, its size in bytes.
  std::vector<Vds::InputDisk> inputs;
  for (const auto& e : extents) {
    const LdmDisk* disk = FindDiskByRid(e.rid);
    if (!disk) return Common::Error(CORVANE_HERE, Msg::Id::WayVdsInputDisks, Msg::WayVdsInputDisks);
    // Sizes go over in bytes: an extent of 204800 sectors becomes 104857600. The inputs keep the
    // order of the extents.
    inputs.push_back({.diskId = disk->windows.vdsId, .size = e.size * kVdsSectorBytes});
  }
  VdsServiceAccess* vds = VdsServiceAccess::Connected();
  std::shared_ptr<Vds::Pack> pack = vds && windows.IsVdsBound() ? vds->FindPack(windows.vdsId) : nullptr;
  if (!pack) return Common::Error(CORVANE_HERE, Msg::Id::WayVdsNoPack, Msg::WayVdsNoPack);
  auto failed = [](Vds::HResult hr) {
    LdmTraceF("VdsCreateVolume, HRESULT = %x", static_cast<unsigned>(hr));
    return VdsErrorWithHResult(Common::Error(CORVANE_HERE, Msg::Id::WayVdsCreateFailed, Msg::WayVdsCreateFailed), hr);
  };
  std::shared_ptr<Vds::Async> async;
  Vds::HResult hr = pack->CreateVolume(type, inputs, stripe, async);
  if (Vds::Failed(hr) || !async) return failed(Vds::Failed(hr) ? hr : Vds::kFail);
  Vds::HResult result = Vds::kOk;
  std::shared_ptr<Vds::Volume> volume;
  hr = async->Wait(result, volume);
  // As with a migration, the wait and the creation report separately. From here each step runs
  // only if hr has not failed so far, so the first failing code is the one reported.
  if (!Vds::Failed(hr)) hr = result;
  Vds::VolumeProp prop;
  if (!Vds::Failed(hr) && !volume) hr = Vds::kFail;
  if (!Vds::Failed(hr)) hr = volume->GetProperties(prop);
  if (Vds::Failed(hr)) return failed(hr);

  // The new volume comes in from the database, then is bound.
  std::list<std::unique_ptr<LdmDisk>> missing;
  // The service has written the volume, but this group holds no record of it yet. The rescan
  // brings the record in, the rebind gives it a VDS id, and prop.id, read beforehand, then picks
  // it out. None of the three steps can be moved. An error from here on does not mean that no
  // volume was created.
  primary_ = nullptr;
  ScanDatabase(missing);
  if (!computer_) return failed(Vds::kFail);
  if (Common::Error e = computer_->RebindVds(); e.HasError()) return failed(Vds::kFail).AddError(e);
  LdmVblkRecord* record = FindVolumeRecordByVdsId(prop.id);
  if (!record) return failed(Vds::kFail);
  if (identity) *identity = record->identity;
  return {};
}

// The service deletes the volume first and the group's records follow only on success, so a
// refusal leaves them untouched. The record behind the volume argument is being removed, so
// callers should not use that reference afterwards.
Common::Error LdmDgAccess::VdsDeleteVolume(const LdmVblkRecord& volume) {
  VdsServiceAccess* vds = VdsServiceAccess::Connected();
  std::shared_ptr<Vds::Volume> v = vds && volume.windows.IsVdsBound() ? vds->FindVolume(volume.windows.vdsId) : nullptr;
  if (!v) return Common::Error(CORVANE_HERE, Msg::Id::WayVdsNoVolume, Msg::WayVdsNoVolume);
  const Vds::HResult hr = v->Delete(true);
  v.reset();
  if (Vds::Failed(hr))
    return VdsErrorWithHResult(Common::Error(CORVANE_HERE, Msg::Id::WayVdsDeleteFailed, Msg::WayVdsDeleteFailed), hr);
  DeleteVolume(volume, 0);
  RebuildVolumeObjects();
  return {};
}

// Takes a bare drive letter or a full root path: "E" becomes "E:\", while a hint that already
// contains ":\" is used unchanged.
Common::Error LdmDgAccess::VdsSetDriveHint(const LdmVblkRecord& volume, const std::string& hint) {
  VdsServiceAccess* vds = VdsServiceAccess::Connected();
  std::shared_ptr<Vds::VolumeMF> mf =
      vds && volume.windows.IsVdsBound() ? vds->FindVolumeMF(volume.windows.vdsId) : nullptr;
  if (!mf) return Common::Error(CORVANE_HERE, Msg::Id::WayVdsNoModifier, Msg::WayVdsNoModifier);
  std::string path = hint;
  if (path.find(":\\") == std::string::npos) path += ":\\";
  // Widens character by character, which is right for ASCII paths such as drive roots.
  const std::u16string wide(path.begin(), path.end());
  if (Vds::HResult hr = mf->AddAccessPath(wide); Vds::Failed(hr))
    return VdsErrorWithHResult(Common::Error(CORVANE_HERE, Msg::Id::WayVdsDriveHintFailed, Msg::WayVdsDriveHintFailed), hr);
  return {};
}

}  // namespace Fdisk
