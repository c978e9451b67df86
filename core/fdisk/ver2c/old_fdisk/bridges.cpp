/*
 * Turns portions of the layered engine into the descriptors and holders of the classic model, and
 * answers that model's questions about dynamic volumes. InstallOldInterface hands the entry points
 * to the classic model as hooks. PortionFillGuid then takes one portion at a time: a visitor fills
 * a PortionDescription from its location, and the description becomes a holder on the easy-volume
 * disk. For a simple or mirrored dynamic volume the visitor also searches the engine's layers for
 * the partition underneath.
 */
#include "core/fdisk/ver2c/old_fdisk/bridges.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "core/fdisk/descriptor.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/ldm_volumes.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2c/classic_model.h"
#include "core/fdisk/ver2c/old_fdisk/composite_volume.h"
#include "core/fdisk/ver2c/old_fdisk/create_partition.h"
#include "core/fdisk/ver2c/old_fdisk/ldm_holders.h"
#include "core/fdisk/ver2c/computer.h"
#include "core/fdisk/ver2c/ps_manager.h"
#include "core/fdisk/vollocat.h"
#include "core/include/fdisk/ver2c/guid.h"
#include "messages/core_fdisk.h"

namespace Fdisk::Old {

namespace {

// These codes are compared both with a descriptor's layoutCode and with a location's volume type;
// VisitLdm copies the one into the other, so both use the same numbering.
constexpr std::uint32_t kLayoutSimple = 2;
constexpr std::uint32_t kLayoutMirrored = 5;

}  // namespace

Common::Error TestLdmMirror(holder* volume, bool& mirror) {
  mirror = false;
  if (!volume) return Common::Error(CORVANE_HERE, Msg::Id::FdiskLocLdmType, Msg::FdiskLocLdmType);
  PartitionDescriptor d = MakeEmptyDescriptor();
  const bool filled = volume->FillDescriptor(d);
  bool oneExtentEach = true;
  // The members pointer is tested along with the count, so a descriptor without a table skips the
  // loop. A mirror whose sides have 1 and 2 extents fails here on the second member.
  for (std::uint32_t i = 0; i < d.memberTable.memberCount && d.memberTable.members; ++i)
    if (d.memberTable.members[i].extentCount != 1) oneExtentEach = false;
  mirror = filled && (d.styleWord & kStyleDynamic) != 0 && d.area.dynamic.layoutCode == kLayoutMirrored &&
           oneExtentEach;
  // The result has to be worked out before this call, because the member table read above belongs
  // to the descriptor.
  FreePartitionDescriptor(d);
  return {};
}

bool IsEasyVolumeGptLocation(const GptLocation& location) {
  const Guid type = location.GetTypeGuid();
  if (type == GptTypes::kMicrosoftReserved || type.IsZero() || location.GetGuid().IsZero()) return false;
  stddisk* disk = FindDiskByNumber(static_cast<std::uint32_t>(location.GetDiskId()));
  if (!disk) return false;
  // A GPT disk whose table the classic model read carries scheme code 0
  // there (the table replaced the protective MBR); it counts as 0xEE.
  const std::uint32_t code =
      disk->GetSchemeCode() == 0 && disk->GetTableKind(kRecordCurrent) == kTableGpt ? 0xEE : disk->GetSchemeCode();
  return code == 0xEE || code == 0x42;
}

// Starting from an empty descriptor lets the destructor free it unconditionally, even when no
// visitor filled it. Copying is deleted because two copies would free the same member table.
PortionDescription::PortionDescription() : descriptor(MakeEmptyDescriptor()) {}
PortionDescription::~PortionDescription() { FreePartitionDescriptor(descriptor); }

namespace {

constexpr std::int32_t kHealthy = 1;
constexpr std::int32_t kFailedRedundancy = 2;

// Copies what the descriptor of a dynamic volume keeps of the partition
// under it: the boot flag, the logical mark and the three numbers of an MBR
// partition, the unique GUID of a GPT one.
class UnderlyingLocationExtractor : public LocationVisitor {
 public:
  explicit UnderlyingLocationExtractor(PartitionDescriptor& d) : d_(d) {}
  void VisitMbr(MbrLocation& location) override {
    d_.reserved[kUnderBoot] = location.IsActive() ? 1 : 0;
    d_.reserved[kUnderNotPrimary] = location.IsLogical() ? 1 : 0;
    for (int i = 0; i < 3; ++i) d_.numbers[i] = static_cast<std::uint32_t>(location.GetNumber(i));
  }
  void VisitGpt(GptLocation& location) override { d_.area.dynamic.underGuid = location.GetGuid().bytes; }

 private:
  PartitionDescriptor& d_;
};

// The partition of a lower layer (MBR or GPT) that holds a dynamic volume's
// extent, from the highest such layer; null when no layer has one.
PSPortion::Location* LocationUnder(Computer& engine, const LdmExtent& extent) {
  PSManager* manager = engine.GetPSManager();
  if (!manager) return nullptr;
  struct Partition : LocationVisitor {
    void VisitMbr(MbrLocation& l) override { Take(l, l.GetDiskId(), l.GetStart(), l.GetLength()); }
    void VisitGpt(GptLocation& l) override { Take(l, l.GetDiskId(), l.GetStart(), l.GetSize()); }
    void Take(PSPortion::Location& l, ObjectId disk, std::uint64_t start, std::uint64_t length) {
      // Testing start first keeps the unsigned subtraction from wrapping, and subtracting avoids
      // the overflow that start + length could give. With start 2048 and length 1000, sector 3047
      // gives 999 and matches, while 3048 gives 1000 and does not. Only the extent's first sector
      // is checked.
      if (disk == wanted.diskId && wanted.start >= start && wanted.start - start < length) found = &l;
    }
    LdmExtent wanted;
    PSPortion::Location* found = nullptr;
  } partition;
  partition.wanted = extent;
  // The layers from the top down: the partition the dynamic-disk layer
  // stands on comes before the protective MBR entry under a GPT disk.
  PSManager::Layers& layers = manager->GetLayers();
  for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer)
    for (auto& [id, portion] : layer->second) {
      // Free regions have locations too, and one of them could cover the sector without being a
      // partition.
      if (portion.IsFree()) continue;
      portion.GetLocation().Accept(partition);
      if (partition.found) return partition.found;
    }
  return nullptr;
}

class PortionFillGuidVisitor : public LocationVisitor {
 public:
  PortionFillGuidVisitor(PortionDescription& out, Computer* engine) : out_(out), engine_(engine) {}

  void VisitGpt(GptLocation& location) override {
    // Kind and type GUID are set before the test below, so a partition that fails it still comes
    // out as kind 8, but with no extents, size 0 and a zero GUID.
    out_.kind = 8;
    out_.descriptor.styleWord = kStyleGpt;
    out_.descriptor.area.gpt.typeGuid = location.GetTypeGuid().bytes;
    if (!IsEasyVolumeGptLocation(location)) return;
    out_.extents = {{static_cast<std::uint32_t>(location.GetDiskId()), 0, location.GetStart(), location.GetSize()}};
    out_.size = location.GetSize();
    out_.guid = location.GetGuid().bytes;
    out_.descriptor.partitionGuid = out_.guid;
  }

  void VisitLdm(LdmLocation& location) override {
    out_.kind = 16;
    // Only a volume that serves its data is shown: a healthy one or one that
    // lost its redundancy (the volume's health, not its layout kind).
    const std::int32_t health = location.GetVolumeState();
    if (health != kHealthy && health != kFailedRedundancy) return;
    std::vector<LdmExtent> extents;
    // Extents on disks unknown to the classic model are dropped here, yet the size set further
    // down stays the length of the whole volume.
    for (const auto& [index, extent] : location.GetExtents())
      if (FindDiskByNumber(static_cast<std::uint32_t>(extent.diskId))) extents.push_back(extent);
    // The order matters to everything below: front() must be the first extent of the lowest plex,
    // and the extents of one plex must be adjacent for the grouping to count them together.
    std::sort(extents.begin(), extents.end(), [](const LdmExtent& a, const LdmExtent& b) {
      return std::tie(a.plex, a.column, a.volOffset, a.start) < std::tie(b.plex, b.column, b.volOffset, b.start);
    });
    if (extents.empty()) return;
    // The count is that of the extents kept above, but the record is built from the whole
    // location.
    if (extents.size() >= 2) out_.record = LdmLocationToLayoutRecord(location);
    const auto kind = static_cast<std::uint32_t>(location.GetVolumeType());
    out_.descriptor.styleWord = kStyleDynamic;
    out_.descriptor.area.dynamic.layoutCode = kind;
    if (location.HasVolumeFlag21()) out_.descriptor.area.dynamic.volumeFlags |= kDynamicVolumeFlag21;
    if (location.HasVolumeFlag22()) out_.descriptor.area.dynamic.volumeFlags |= kDynamicVolumeFlag22;
    // Simple and mirrored volumes may stand on a partition of their own
    // (the first extent's): the descriptor keeps what that partition says.
    if (engine_ && (kind == kLayoutSimple || kind == kLayoutMirrored)) {
      if (PSPortion::Location* under = LocationUnder(*engine_, extents.front())) {
        UnderlyingLocationExtractor extractor(out_.descriptor);
        under->Accept(extractor);
      }
    }
    out_.guid = location.GetVolumeGuid().bytes;
    out_.group = location.GetGroupGuid().bytes;
    out_.descriptor.partitionGuid = out_.guid;
    out_.size = location.GetVolumeLength();
    std::vector<std::uint32_t> perPlex;
    // Being empty at first, it makes the first extent open a group even when its plex is 0. Sorted
    // extents of plexes 0, 0, 1 give perPlex {2, 1}.
    std::optional<std::uint32_t> plex;
    for (const LdmExtent& e : extents) {
      if (!plex || *plex != e.plex) {
        perPlex.push_back(0);
        plex = e.plex;
      }
      ++perPlex.back();
      out_.extents.push_back({static_cast<std::uint32_t>(e.diskId), 0, e.start, e.length});
    }
    AllocateMemberTable(out_.descriptor, kind, perPlex);
    // One running index walks the sorted extents across all members, relying on the table having
    // the shape of perPlex. With {2, 1}, member 0 takes extents 0 and 1, and member 1 takes extent
    // 2.
    std::size_t next = 0;
    for (std::uint32_t m = 0; m < out_.descriptor.memberTable.memberCount; ++m) {
      DescriptorMember& member = out_.descriptor.memberTable.members[m];
      for (std::uint32_t x = 0; x < member.extentCount; ++x, ++next) {
        member.extents[x].firstSector = extents[next].start;
        member.extents[x].sectorCount = extents[next].length;
        member.extents[x].diskId = static_cast<std::uint32_t>(extents[next].diskId);
      }
    }
  }

 private:
  PortionDescription& out_;
  Computer* engine_;
};

}  // namespace

void FillDescriptorFromPortion(PSPortion::Location& location, PortionDescription& out, Computer* engine) {
  PortionFillGuidVisitor visitor(out, engine);
  location.Accept(visitor);
}

void PortionFillGuid(Computer& engine, PSPortion& portion, stddisk* easyDisk) {
  if (!easyDisk) return;
  // Both conditions are needed: a used LDM portion is a volume and goes on to the description
  // below, as does a free portion of another kind.
  if (auto* free = dynamic_cast<LdmLocation*>(&portion.GetLocation()); free && portion.IsFree()) {
    std::vector<HolderLocation> extents;
    for (const auto& [index, e] : free->GetExtents())
      extents.push_back({static_cast<std::uint32_t>(e.diskId), 0, e.start, e.length});
    AddLdmFreeSpaceHolder(easyDisk, free->GetGroupGuid().bytes, extents, free->GetVolumeLength());
    return;
  }
  PortionDescription description;
  FillDescriptorFromPortion(portion.GetLocation(), description, &engine);
  holder* made = AddEasyVolumeHolder(easyDisk, description.extents, description.size, description.kind,
                                     description.descriptor, description.guid, description.record);
  // The cast gives null for a null holder or one of another class, so the group is set only on
  // dynamic-volume holders.
  if (auto* ldm = dynamic_cast<LdmHolder*>(made)) ldm->SetGroupGuid(description.group);
}

void InstallOldInterface() {
  SetLdmMirrorTest(&TestLdmMirror);
  SetMappedDiskFactory(&BuildMappedDisk);
  SetPortionFillHook(&PortionFillGuid);
  SetCreatePartitionHook(&CreatePartition);
}

}  // namespace Fdisk::Old
