#include "core/fdisk/ver2c/ldm/ldm_simple_disk.h"

#include <algorithm>
#include <tuple>

#include "core/fdisk/ver2c/devicemapper/fast_plextor_io.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/include/fdisk/ver2/fdisk_error.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "messages/core_fdisk_ver2c_devicemapper.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace Fdisk::DM {

bool LdmExtentPresent(const LdmVolumeExtent& extent, LdmVolumeKind kind) {
  const bool online = extent.diskState == LdmDiskState::kDynamic || extent.diskState == LdmDiskState::kForeign;
  // A stalled disk holds an older database; its data serves only volumes
  // that have no other copy of it.
  const bool stalledServes = extent.diskState == LdmDiskState::kStalled &&
                             (kind == LdmVolumeKind::kSimple || kind == LdmVolumeKind::kSpanned ||
                              kind == LdmVolumeKind::kStriped);
  return (online || stalledServes) && (extent.plexFlags & kPlexFlagNotSynced) == 0 &&
         (extent.subdiskFlags & kSubdiskFlagNotRebuilt) == 0;
}

LdmSimpleDisk::LdmSimpleDisk(std::vector<LdmVolumeExtent> extents, LdmVolumeKind kind, std::uint64_t volSize,
                             std::uint64_t chunk, const std::map<ObjectId, SimpleDisk*>& devices) {
  SetSectorSize(kSectorBytes);
  SetGeometry(63, 15);
  // The size field is the last sector's number.
  SetSize(volSize == 0 ? 0 : volSize - 1);
  if (volSize == 0) return;
  try {
    Build(std::move(extents), kind, volSize, chunk, devices);
  } catch (const Common::Error& e) {
    // The device stays, without I/O; its requests say why.
    buildError_ = e;
    holder_.reset();
    io_ = nullptr;
    LdmTraceF("LdmSimpleDisk: the composed volume cannot be built (0x%X)", e.GetCode());
  }
}

void LdmSimpleDisk::Build(std::vector<LdmVolumeExtent> extents, LdmVolumeKind kind, std::uint64_t volSize,
                          std::uint64_t chunk, const std::map<ObjectId, SimpleDisk*>& devices) {
  NamedVars::Bag plex;
  switch (kind) {
    case LdmVolumeKind::kSimple:
    case LdmVolumeKind::kSpanned:
    case LdmVolumeKind::kMirrored:
      static_cast<void>(plex.Set(Keys::kPlexTypeName, PlexType::Simple));
      break;
    case LdmVolumeKind::kStriped:
    case LdmVolumeKind::kRaid01:
      static_cast<void>(plex.Set(Keys::kPlexTypeName, PlexType::Striped));
      static_cast<void>(plex.Set(Keys::kChunkSize, static_cast<std::uint32_t>(chunk)));
      break;
    case LdmVolumeKind::kRaid5:
      static_cast<void>(plex.Set(Keys::kPlexTypeName, PlexType::Raid5));
      static_cast<void>(plex.Set(Keys::kLayoutName, LayoutType::LeftSymmetric));
      static_cast<void>(plex.Set(Keys::kChunkSize, static_cast<std::uint32_t>(chunk)));
      break;
    case LdmVolumeKind::kStripeSetWithParity:
      static_cast<void>(plex.Set(Keys::kPlexTypeName, PlexType::Raid5));
      static_cast<void>(plex.Set(Keys::kLayoutName, LayoutType::RightAsymmetric));
      static_cast<void>(plex.Set(Keys::kChunkSize, static_cast<std::uint32_t>(chunk)));
      break;
    default: return;  // no composed volume for this kind
  }
  // A stripe's chunk sizes the row buffers of every column: a chunk taken
  // from a damaged record must not ask for gigabytes. Dynamic volumes use
  // 64 KiB chunks; 4 MiB leaves ample room.
  constexpr std::uint64_t kLargestChunk = 8192;
  const bool striped = kind != LdmVolumeKind::kSimple && kind != LdmVolumeKind::kSpanned &&
                       kind != LdmVolumeKind::kMirrored;
  const bool outside = std::any_of(extents.begin(), extents.end(),
                                   [](const LdmVolumeExtent& e) { return !e.insideRegion; });
  if ((striped && chunk > kLargestChunk) || outside)
    throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::DmPlexLayoutInvalid, Msg::DmPlexLayoutInvalid));

  DiskMap disks;
  for (const LdmVolumeExtent& e : extents) {
    auto device = devices.find(e.diskId);
    disks[e.diskId] = device != devices.end() && device->second ? device->second : &offline_;
  }
  PlextorBuilder builder(NamedVars::Bag(), std::move(disks));
  // Plex by plex (by its number, then its record, so that plexes whose
  // names carry no number stay apart), column by column, in volume order.
  std::sort(extents.begin(), extents.end(), [](const LdmVolumeExtent& a, const LdmVolumeExtent& b) {
    return std::tie(a.plexNumber, a.plexRid, a.column, a.volOffset) <
           std::tie(b.plexNumber, b.plexRid, b.column, b.volOffset);
  });
  bool first = true;
  std::uint32_t plexId = 0;
  std::tuple<std::uint32_t, std::uint64_t> current{};
  for (const LdmVolumeExtent& e : extents) {
    const auto key = std::make_tuple(e.plexNumber, e.plexRid);
    if (first || key != current) {
      plexId = builder.AddPlex(plex);
      plexIds_[e.plexRid] = plexId;
      current = key;
      first = false;
    }
    builder.AddSubDisk(plexId, e.column, e.start, e.length, e.diskId, LdmExtentPresent(e, kind));
  }
  // A volume larger than a plex's columns would fail mid-request past them.
  holder_ = builder.Release(volSize);
  io_ = &holder_->GetPlextor().GetIO();
}

std::optional<std::uint32_t> LdmSimpleDisk::PlexIdOf(std::uint64_t plexRid) const {
  auto it = plexIds_.find(plexRid);
  if (!io_ || it == plexIds_.end()) return std::nullopt;
  return it->second;
}

void LdmSimpleDisk::AddListener(const std::shared_ptr<VolumeListener>& listener) {
  if (!holder_) return;
  holder_->Info().AddListener(listener);
  holder_->KeepAlive(listener);
}

Common::Error LdmSimpleDisk::IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) {
  if (!io_) {
    Common::Error e(CORVANE_HERE, Msg::Id::LdmVolumeIoUnsupported, Msg::LdmVolumeIoUnsupported);
    if (buildError_.HasError()) e.AddError(buildError_);
    return e;
  }
  // A request that runs past the volume is refused before any sector moves:
  // the plexes would otherwise write its first pieces and fail on the last.
  if (firstSector > SectorCount() || count > SectorCount() - firstSector)
    return Common::Error(CORVANE_HERE, Msg::Id::DmSectorBeyondColumn, Msg::DmSectorBeyondColumn);
  if (op == kIoWrite && writeGate_)
    if (Common::Error e = writeGate_(); e.HasError()) return e;
  try {
    return io_->IoOp(op, firstSector, buffer, count);
  } catch (const Common::Error& e) {
    // A sector past a column's end is raised below; callers of a sector
    // device receive errors as results.
    return e;
  }
}

}  // namespace Fdisk::DM
