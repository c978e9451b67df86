// Converting a basic disk into a member of a disk group, and an empty member
// back into a basic disk.
//
// The order keeps the user's data safe: the private region's place, every
// partition's fate (a simple volume at exactly its place, or a refusal), the
// LDM metadata partition's place and the whole new MBR or GPT table are
// settled in memory first; only then is the private region written and the
// records stored; the table, which is what makes the disk dynamic to every
// reader, is committed last and once. A failure past the first write
// clears the PRIVHEAD copies written, reads the tables again and gives the
// group back what it held, so the disk stays the basic disk it was.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/fdisk/ver2c/gpt/gpt_partitions.h"
#include "core/fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "core/fdisk/ver2c/ldm/ldm_convert.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "core/fdisk/ver2c/raw/ps_raw_driver.h"
#include "core/fdisk/ver2c/utility.h"
#include "core/include/fdisk/ver2c/advanced_locus.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "core/platform/system/os_info.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace Fdisk {

using namespace Codec::Ldm;
using Codec::ViewOver;

namespace {

constexpr std::uint64_t kConfigRelative = 17;
constexpr std::uint64_t kConfigSectors = 1481;
constexpr std::uint64_t kLogRelative = 1498;
constexpr std::uint64_t kLogSectors = 224;
constexpr std::uint64_t kPrivHeadCopy0Relative = 2047;
constexpr std::uint64_t kPrivHeadCopy1Relative = 1856;
constexpr std::uint32_t kVblkCount = 5924;  // four slots per configuration sector
// An MSR shorter than this gives no room for the metadata partition at its tail.
constexpr std::uint64_t kMinReservedForMetadata = 2304;

Common::Error NoPlace(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::LdmNoPlaceForDatabase, Msg::LdmNoPlaceForDatabase);
}

Common::Error RegionWriteFailed(const Common::ErrorLocation& where, const Common::Error& cause) {
  Common::Error e(where, Msg::Id::LdmSectorTransferFailed, Msg::LdmSectorTransferFailed);
  e.AddError(cause);
  return e;
}

Common::Error BadConversionRequest(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::LdmWrongParameters, Msg::LdmWrongParameters);
}

class TableDriverFinder : public PSDriverVisitor {
 public:
  void VisitMbr(PSMbrDriver& d) override { found.mbr = &d; }
  void VisitGpt(PSGptDriver& d) override { found.gpt = &d; }
  LdmTableDrivers found;
};

// Runs a driver call; the drivers report some failures by throwing them.
template <typename Call>
Common::Error Guarded(Call call) {
  try {
    return call();
  } catch (const Common::Error& e) {
    return e;
  }
}

Common::Error CommitDriver(PSDriver& driver) {
  return Guarded([&] { return driver.Commit(); });
}

// An MBR partition or free range of the disk as the MBR driver now shows it.
struct MbrPart {
  ObjectId id = 0;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::int32_t type = 0;
  bool free = false;
  bool logical = false;
  bool active = false;
  std::uint64_t End() const { return start + length; }
};

std::vector<MbrPart> MbrPartsOf(PSMbrDriver& driver, ObjectId diskId) {
  std::vector<MbrPart> out;
  for (auto& [id, portion] : driver.GetPortions()) {
    const auto* location = dynamic_cast<const MbrLocation*>(&portion.GetLocation());
    if (!location || location->GetDiskId() != diskId) continue;
    MbrPart p;
    p.id = id;
    p.start = location->GetStart();
    p.length = location->GetLength();
    p.type = location->GetType();
    p.free = portion.IsFree();
    p.logical = location->IsLogical();
    p.active = location->IsActive();
    out.push_back(p);
  }
  return out;
}

// A data partition: neither free space, nor an empty entry, nor an
// extended container.
bool IsDataPartition(const MbrPart& p) {
  return !p.free && p.type != 0 && p.type != 0x05 && p.type != 0x0F && p.type != 0x85;
}

std::vector<LdmFoundPortion> GptPartsOf(PSGptDriver& driver, ObjectId diskId) {
  std::vector<LdmFoundPortion> out;
  for (const auto& [id, portion] : driver.GetPortions()) {
    LdmLowerPortion p = DescribeLowerPortion(portion);
    if (p.kind == LdmLowerPortion::kGpt && p.diskId == diskId) out.push_back({id, p});
  }
  return out;
}

std::vector<LdmLowerPortion> Described(const PortionMap& layer) {
  std::vector<LdmLowerPortion> out;
  for (const auto& [id, portion] : layer) out.push_back(DescribeLowerPortion(portion));
  return out;
}

// Where the regions of the disk being converted go.
struct Regions {
  std::uint64_t P = 0;  // private region start (2048 sectors)
  std::uint64_t B = 0;  // public region start
  std::uint64_t L = 0;  // public region length
};

std::string LowerGuidText(const Guid& guid) {
  std::string text = FormatGuid(guid);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

void SetConversionChecksum(std::array<std::uint8_t, kSectorSize>& sector) {
  const auto view = ViewOver<PrivHeadView>(sector.data());
  view.SetChecksumHigh(0);
  view.SetChecksum(HeaderChecksum(sector));
}

// The sectors of a new private region (PRIVHEAD, TOCBLOCK, the first KLOG
// sector and the VMDB) with their creation values.
struct SkeletonSectors {
  std::array<std::uint8_t, kSectorSize> privHead{}, toc{}, klog{}, vmdb{};
};

SkeletonSectors MakeSkeleton(const Regions& r, const std::string& disk, const std::string& host,
                             const std::string& group, const std::string& groupName, std::uint64_t now) {
  SkeletonSectors out;
  {
    const auto v = ViewOver<PrivHeadView>(out.privHead.data());
    SetFieldText(v.Magic(), "PRIVHEAD");
    v.SetVersionMajor(2);
    v.SetVersionMinor(11);
    v.SetTimestamp(now);
    v.SetUpdateSequence(1);
    v.SetEndCopyRelative(kPrivHeadCopy0Relative);
    v.SetSecondCopyRelative(kPrivHeadCopy1Relative);
    SetFieldText(v.DiskGuid(), disk);
    SetFieldText(v.HostGuid(), host);
    SetFieldText(v.GroupGuid(), group);
    SetFieldText(v.GroupName(), groupName);
    v.Marker()[2] = 0x02;
    v.SetPublicStart(r.B);
    v.SetPublicLength(r.L);
    v.SetPrivateStart(r.P);
    v.SetPrivateLength(kPrivateRegionSectors);
    v.SetTocCount(2);
    v.SetTocSize(2045);
    v.SetConfigCount(1);
    v.SetLogCount(1);
    v.SetConfigSize(kConfigSectors);
    v.SetLogSize(kLogSectors);
    SetConversionChecksum(out.privHead);
  }
  {
    const auto v = ViewOver<TocBlockView>(out.toc.data());
    SetFieldText(v.Magic(), "TOCBLOCK");
    v.SetSequence(1);
    SetFieldText(v.Area(0).Name(), "config");
    v.Area(0).SetStart(kConfigRelative);
    v.Area(0).SetSize(kConfigSectors);
    SetFieldText(v.Area(1).Name(), "log");
    v.Area(1).SetStart(kLogRelative);
    v.Area(1).SetSize(kLogSectors);
    SetConversionChecksum(out.toc);
  }
  {
    const auto v = ViewOver<KlogView>(out.klog.data());
    SetFieldText(v.Magic(), "KLOG");
    v.Marker()[2] = 0x04;
    v.Marker()[3] = 0x04;
    v.SetTwo(2);
    v.SetState(3);
  }
  {
    const auto v = ViewOver<VmdbView>(out.vmdb.data());
    SetFieldText(v.Magic(), "VMDB");
    v.SetSlotCount(kVblkCount);
    v.SetSlotSize(kSlotSize);
    v.SetFirstSlotOffset(kSectorSize);
    v.SetUpdateStatus(1);
    v.SetVersionMajor(4);
    v.SetVersionMinor(10);
    SetFieldText(v.GroupName(), groupName);
    SetFieldText(v.GroupGuid(), group);
    v.SetTimestamp(now);
  }
  return out;
}

// ---- MBR disks ----

// The private region ends at the last sector of the last whole track; the
// public region runs from the first track to it, or from behind a primary
// vendor partition that is the disk's first partition.
Common::Error PlanMbrRegions(const AdvancedLocus& locus, const std::vector<MbrPart>& parts, Regions& r) {
  const std::uint64_t E = locus.size;
  const std::uint64_t T = locus.sector;
  // With tracks of 6 sectors or fewer the first track, where partitions
  // start, holds the PRIVHEAD copy written at sector 6.
  if (T <= kMbrPrivHeadSector) return NoPlace(CORVANE_HERE);
  const std::uint64_t lastTrackEnd = E < T ? E : ((E + 1) / T) * T - 1;
  if (lastTrackEnd < kPrivateRegionSectors - 1) return NoPlace(CORVANE_HERE);
  r.P = lastTrackEnd - (kPrivateRegionSectors - 1);
  r.B = T;
  bool vendor = false;
  const MbrPart* lowest = nullptr;
  for (const MbrPart& p : parts) {
    if (!IsDataPartition(p)) continue;
    if (IsVendorMbrType(p.type)) vendor = true;
    if (p.start < r.P && (!lowest || p.start < lowest->start)) lowest = &p;
  }
  if (vendor && lowest && IsVendorMbrType(lowest->type) && !lowest->logical) r.B = lowest->End();
  if (r.P <= r.B) return NoPlace(CORVANE_HERE);
  r.L = r.P - r.B;
  return Common::Error();
}

// Every partition that stays must lie clear of the private region and of
// the PRIVHEAD copy at sector 6, and a partition that becomes a volume must
// lie in the public region: its type becomes 0x42 and only the volume
// reaches its data from then on.
Common::Error ConvertDiskToDynamicMbrInternal1(const std::vector<MbrPart>& parts, const Regions& r) {
  for (const MbrPart& p : parts) {
    if (!IsDataPartition(p)) continue;
    const bool holdsPrivHead = p.start <= kMbrPrivHeadSector && p.End() > kMbrPrivHeadSector;
    if (holdsPrivHead || p.End() > r.P || (!IsVendorMbrType(p.type) && p.start < r.B)) {
      LdmTraceF("Partition at %llx is in the way of the LDM regions", static_cast<unsigned long long>(p.start));
      return NoPlace(CORVANE_HERE);
    }
  }
  LdmTraceF("Convertation MBR -> LDM possible");
  return Common::Error();
}

// Puts the vendor partition kept before the public region where the
// system's own conversion puts it among the primary entries `list`, and a
// data partition first when the vendor partition does not start the disk.
void ReorderSnapshots(std::vector<MbrPart>& list, const MbrPart& kept, std::uint64_t T) {
  auto vendor = std::find_if(list.begin(), list.end(), [](const MbrPart& p) { return IsVendorMbrType(p.type); });
  if (vendor == list.end()) return;
  auto isData = [](const MbrPart& p) { return !IsVendorMbrType(p.type); };
  if (kept.start == T) {
    std::rotate(list.begin(), vendor, vendor + 1);
    return;
  }
  if (list.size() < 2) return;
  if (vendor != list.begin() + 1) {
    const MbrPart moved = *vendor;
    list.erase(vendor);
    list.insert(list.begin() + 1, moved);
  }
  if (list.front().start != T) {
    auto at = std::find_if(list.begin() + 1, list.end(),
                           [&](const MbrPart& p) { return p.start == T && isData(p); });
    if (at != list.end()) std::swap(list.front(), *at);
  }
}

// The MBR side of the conversion, in the MBR driver's memory: every data
// partition of the public region becomes a simple volume, the vendor
// partitions in the public region go, the rest of the disk is covered by
// partitions of type 0x42.
Common::Error ConvertDiskToDynamicMbrInternal(LdmDgAccess& group, LdmDisk& disk, PSMbrDriver& driver,
                                              const Regions& r, std::uint64_t T) {
  const ObjectId diskId = disk.GetDiskId();
  // 1. Volumes at exactly the partitions' places.
  for (const MbrPart& p : MbrPartsOf(driver, diskId)) {
    if (!IsDataPartition(p) || IsVendorMbrType(p.type) || p.start < r.B || p.End() > r.P) continue;
    if (Common::Error e = group.CreateVolumeStrictlyAtPartition(disk, p.start, p.length,
                                                                static_cast<std::uint32_t>(p.type), nullptr, false,
                                                                p.active);
        e.HasError())
      return e;
  }
  // 2. Vendor partitions: the last one in front of the public region stays.
  std::optional<MbrPart> kept;
  for (const MbrPart& p : MbrPartsOf(driver, diskId))
    if (IsDataPartition(p) && IsVendorMbrType(p.type) && p.start < r.B) kept = p;
  for (const MbrPart& p : MbrPartsOf(driver, diskId)) {
    if (!IsDataPartition(p) || !IsVendorMbrType(p.type) || (kept && p.id == kept->id)) continue;
    if (Common::Error e = Guarded([&] { return driver.DeletePortion(LdmPortionRequest(p.id)); }); e.HasError())
      return e;
  }
  // 3. LDM partitions: each free range covered once and exactly (so that
  // the private region lies inside one), primary while the table takes
  // primaries; every other data partition takes type 0x42.
  bool primary = true;
  const std::vector<MbrPart> before = MbrPartsOf(driver, diskId);
  const std::uint64_t privateEnd = r.P + kPrivateRegionSectors;
  for (const MbrPart& p : before) {
    if (p.free) {
      // The last free range reaches to the private region's end, which the
      // driver may not offer as free (a partial cylinder): the private
      // region then lies inside an LDM partition, as no other partition
      // may be put over it.
      std::uint64_t length = p.length;
      const bool last = std::none_of(before.begin(), before.end(),
                                     [&](const MbrPart& q) { return !q.free && q.start >= p.End(); });
      if (last && p.start < privateEnd && p.End() < privateEnd) length = privateEnd - p.start;
      // A range the table takes no primary entry for is covered by a
      // logical one, also up to the private region's end: the extended
      // partition grows over it.
      auto create = [&](std::uint64_t sectors) {
        Common::Result made =
            CreateLowerPartition(driver, diskId, p.start, sectors, primary, false, kLdmMbrPartitionType, false);
        if (made.HasError() && primary) {
          primary = false;
          made = CreateLowerPartition(driver, diskId, p.start, sectors, false, false, kLdmMbrPartitionType, false);
        }
        return made;
      };
      Common::Result made = create(length);
      if (made.HasError() && length != p.length) {
        length = p.length;
        made = create(length);
      }
      // A free range of the public region or the private region that no
      // table entry covers would be taken for free LDM space, or leave the
      // private region unnamed by the table: the conversion is refused.
      if (made.HasError()) {
        LdmTraceF("No LDM partition over the free range at %llx", static_cast<unsigned long long>(p.start));
        if (p.End() > r.B && p.start < privateEnd) return NoPlace(CORVANE_HERE);
      }
      continue;
    }
    if (!IsDataPartition(p) || p.type == kLdmMbrPartitionType || IsVendorMbrType(p.type)) continue;
    if (p.End() > r.P) return NoPlace(CORVANE_HERE);
    NamedVars::Bag change = LdmPortionRequest(p.id);
    static_cast<void>(change.Set(Keys::kType, NamedVars::ULong(kLdmMbrPartitionType)));
    if (Common::Error e = Guarded([&] { return driver.ChangePortion(change); }); e.HasError()) return e;
  }
  // The private region lies inside one LDM partition of the new table.
  const auto after = MbrPartsOf(driver, diskId);
  if (std::none_of(after.begin(), after.end(), [&](const MbrPart& p) {
        return !p.free && p.type == kLdmMbrPartitionType && p.start <= r.P && p.End() >= privateEnd;
      }))
    return NoPlace(CORVANE_HERE);
  // 4. Table order, when a vendor partition stays in front: the primary
  // entries are made again in their new order. Logical partitions stay as
  // they are: made again, each would get its EBR at its first sector, over
  // the volume's data. Like every step here this edits the MBR driver's
  // lists in memory only: the disk's table is written once, by the commit
  // that ends the conversion, and a creation refused half-way returns
  // through the caller's undo, which reads the tables back from the disk.
  if (!kept) return Common::Error();
  std::vector<MbrPart> list;
  for (const MbrPart& p : MbrPartsOf(driver, diskId))
    if (IsDataPartition(p) && !p.logical) list.push_back(p);
  for (const MbrPart& p : list)
    if (Common::Error e = Guarded([&] { return driver.DeletePortion(LdmPortionRequest(p.id)); }); e.HasError())
      return e;
  ReorderSnapshots(list, *kept, T);
  for (const MbrPart& p : list) {
    const Common::Result made =
        CreateLowerPartition(driver, diskId, p.start, p.length, true, p.active, p.type, false);
    if (made.HasError()) return made.error;
  }
  return Common::Error();
}

// ---- GPT disks ----

Common::Error PlanGptRegions(const LdmDisk& disk, PSDriverFactory& factory, PSGptDriver& driver, Regions& r) {
  Gpt::GptPartitions* table = driver.GetArray(disk.GetDiskId());
  if (!table) return Common::Error(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup);
  // The public region ends at the GPT's last usable sector, never on the
  // backup table behind it.
  const std::uint64_t E = table->Header().lastUsableLba;
  const ObjectId diskId = disk.GetDiskId();
  const LdmGptPortionFilter reserved{GptTypes::kMicrosoftReserved, 0, 0, kLdmTypeEquals | kLdmIsNotFree};
  const auto msr = FindGptPortion(driver.GetPortions(), diskId, reserved);
  const auto meta =
      FindGptPortion(driver.GetPortions(), diskId, {GptTypes::kLdmMetadata, 0, 0, kLdmTypeEquals | kLdmIsNotFree});
  // A metadata partition the disk already holds becomes the private region
  // as it is. Only the one a conversion makes is taken: the 2048 sectors
  // right behind the reserved partition. Any other would put the private
  // region over a neighbour's data, in the public region, or away from the
  // partition that names it.
  if (meta && (!msr || meta->what.length != kPrivateRegionSectors ||
               meta->what.start != msr->what.start + msr->what.length)) {
    LdmTraceF("The LDM metadata partition at %llx is not where the private region goes",
              static_cast<unsigned long long>(meta->what.start));
    return NoPlace(CORVANE_HERE);
  }
  bool publicSet = false;
  if (msr) {
    const std::uint64_t R =
        msr->what.length >= kMinReservedForMetadata ? msr->what.start + msr->what.length : 0;
    r.P = meta ? meta->what.start : (R != 0 ? R - kPrivateRegionSectors : 0);
    r.B = std::max(r.P + kPrivateRegionSectors, R);
  } else {
    LdmReservedArea area;
    if (Common::Error e = TryCreateMSReservedArea(disk, factory, kPrivateRegionSectors, area); e.HasError()) return e;
    r.P = area.end != 0 ? area.end - kPrivateRegionSectors : 0;
    if (area.start == area.firstStart) {
      r.B = std::max(r.P + kPrivateRegionSectors, area.end);
    } else {
      r.B = area.firstStart;
      r.L = area.start - area.firstStart;
      publicSet = true;
    }
  }
  if (r.P == 0) return NoPlace(CORVANE_HERE);
  if (!publicSet) r.L = E + 1 > r.B ? E + 1 - r.B : 0;
  if (r.L == 0) return NoPlace(CORVANE_HERE);
  return Common::Error();
}

// The GPT side of the conversion, in the GPT driver's memory: the LDM
// metadata partition at exactly the private region (from the reserved
// partition's tail or from free space, never from a data partition), every
// data partition becomes a simple volume and gives its place to LDM data
// partitions, which then cover every free range of the disk.
Common::Error ConvertDiskToDynamicGptInternal(LdmDgAccess& group, LdmDisk& disk, PSGptDriver& driver,
                                              const Regions& r) {
  const ObjectId diskId = disk.GetDiskId();
  const bool hasMetadata = FindGptPortion(driver.GetPortions(), diskId,
                                          {GptTypes::kLdmMetadata, 0, 0, kLdmTypeEquals | kLdmIsNotFree})
                               .has_value();
  if (!hasMetadata) {
    const auto msr = FindGptPortion(driver.GetPortions(), diskId,
                                    {GptTypes::kMicrosoftReserved, 0, 0, kLdmTypeEquals | kLdmIsNotFree});
    if (msr && msr->what.start + msr->what.length == r.P + kPrivateRegionSectors &&
        msr->what.length > kPrivateRegionSectors) {
      NamedVars::Bag shrink = LdmPortionRequest(msr->id);
      const std::uint64_t kept = msr->what.length - kPrivateRegionSectors;
      static_cast<void>(shrink.Set(Keys::kSize, static_cast<unsigned long long>(kept)));
      if (Common::Error e = Guarded([&] { return driver.ChangePortion(shrink); }); e.HasError()) return e;
    }
    if (Common::Error e = CreateGptSystemPartition(driver, diskId, r.P, kPrivateRegionSectors, true, false,
                                                   Msg::Id::LdmNoPlaceForDatabase);
        e.HasError())
      return e;
  }
  for (const LdmFoundPortion& p : GptPartsOf(driver, diskId)) {
    if (p.what.isFree || p.what.gptType == GptTypes::kMicrosoftReserved || p.what.gptType == GptTypes::kLdmMetadata ||
        p.what.gptType == GptTypes::kEfiSystem)
      continue;
    if (Common::Error e = group.CreateVolumeStrictlyAtPartition(disk, p.what.start, p.what.length, 7, nullptr, false,
                                                                false);
        e.HasError())
      return e;
    if (Common::Error e = Guarded([&] { return driver.DeletePortion(LdmPortionRequest(p.id)); }); e.HasError())
      return e;
  }
  // Each free range in turn; a range that a creation does not fill would
  // come back for ever, so it ends the work with an error.
  std::optional<std::uint64_t> previous;
  for (;;) {
    const auto free = FindGptPortion(driver.GetPortions(), diskId, {Guid{}, 0, 0, kLdmIsFree});
    if (!free) break;
    if (previous == free->what.start) return NoPlace(CORVANE_HERE);
    previous = free->what.start;
    if (Common::Error e = CreateGptSystemPartition(driver, diskId, free->what.start, free->what.length, false, false,
                                                   Msg::Id::LdmNoPlaceForDatabase);
        e.HasError())
      return e;
  }
  return Common::Error();
}

}  // namespace

NamedVars::Bag LdmPortionRequest(ObjectId id) {
  NamedVars::Bag b;
  static_cast<void>(b.Set(Keys::kPortionID, NamedVars::ULong(static_cast<std::uint32_t>(id))));
  return b;
}

Common::Result CreateLowerPartition(PSDriver& driver, ObjectId diskId, std::uint64_t start, std::uint64_t size,
                                    bool primary, bool boot, std::int32_t type, bool aligned) {
  NamedVars::Bag b;
  static_cast<void>(b.Set(Keys::kStart, static_cast<unsigned long long>(start)));
  static_cast<void>(b.Set(Keys::kSize, static_cast<unsigned long long>(size)));
  static_cast<void>(b.Set(Keys::kType, NamedVars::ULong(static_cast<std::uint32_t>(type))));
  static_cast<void>(b.Set(Keys::kPrimaryFlag, primary));
  static_cast<void>(b.Set(Keys::kDiskID, NamedVars::ULong(static_cast<std::uint32_t>(diskId))));
  if (!aligned) {
    static_cast<void>(b.Set(Keys::kBeginAligned, false));
    static_cast<void>(b.Set(Keys::kEndAligned, false));
  }
  Common::Result made;
  try {
    made = driver.CreatePortion(b);
  } catch (const Common::Error& e) {
    return Common::MakeErrorResult(e);
  }
  if (made.error.HasError() || !boot) return made;
  NamedVars::Bag active = LdmPortionRequest(static_cast<ObjectId>(made.value));
  static_cast<void>(active.Set(Keys::kActiveBootStatus, true));
  if (Common::Error e = Guarded([&] { return driver.ChangePortion(active); }); e.HasError())
    return Common::MakeErrorResult(e);
  return made;
}

bool IsVendorMbrType(std::int32_t type) {
  return type == 0x12 || type == 0x84 || type == 0xA0 || type == 0xDE || type == 0xFE;
}

std::optional<LdmFoundPortion> FindGptPortion(const PortionMap& layer, ObjectId diskId,
                                              const LdmGptPortionFilter& filter) {
  const std::uint32_t f = filter.flags;
  for (const auto& [id, portion] : layer) {
    const LdmLowerPortion p = DescribeLowerPortion(portion);
    if (p.kind != LdmLowerPortion::kGpt || p.diskId != diskId) continue;
    if (filter.start != 0) {
      if ((f & kLdmStartsBefore) && !(p.start < filter.start)) continue;
      if ((f & kLdmStartsAfter) && !(p.start > filter.start)) continue;
    }
    if (filter.length != 0) {
      if ((f & kLdmLengthEquals) && p.length != filter.length) continue;
      if ((f & kLdmShorter) && !(p.length < filter.length)) continue;
      if ((f & kLdmLonger) && !(p.length > filter.length)) continue;
    }
    if ((f & kLdmTypeEquals) && !(p.gptType == filter.type)) continue;
    if ((f & kLdmIsFree) && !p.isFree) continue;
    if ((f & kLdmIsNotFree) && p.isFree) continue;
    return LdmFoundPortion{id, p};
  }
  return std::nullopt;
}

LdmTableDrivers FindTableDrivers(PSDriverFactory& factory) {
  TableDriverFinder finder;
  for (const auto& [id, driver] : factory.GetDrivers()) driver->Accept(finder);
  return finder.found;
}

void ReloadTableDrivers(PSDriverFactory& factory) {
  const PortionMap raw = factory.GetRawDriver().GetPortions();
  const LdmTableDrivers drivers = FindTableDrivers(factory);
  // A table that cannot be read leaves its disk out of the layer, as in a
  // refresh; the caller reports the failure that led here.
  if (drivers.mbr) static_cast<void>(Guarded([&] { return drivers.mbr->ProcessDisks(raw, raw); }));
  if (drivers.gpt) {
    const PortionMap below = drivers.mbr ? drivers.mbr->GetPortions() : raw;
    static_cast<void>(Guarded([&] { return drivers.gpt->ProcessDisks(raw, below); }));
  }
}

const PortionMap& LayerBelowLdm(PSDriverFactory& factory) {
  const LdmTableDrivers drivers = FindTableDrivers(factory);
  if (drivers.gpt) return drivers.gpt->GetPortions();
  if (drivers.mbr) return drivers.mbr->GetPortions();
  return factory.GetRawDriver().GetPortions();
}

Common::Error TryCreateMSReservedArea(const LdmDisk& disk, PSDriverFactory& factory, std::uint64_t minimum,
                                      LdmReservedArea& out) {
  out = LdmReservedArea{};
  const LdmTableDrivers drivers = FindTableDrivers(factory);
  if (!drivers.gpt) return Common::Error(CORVANE_HERE, Msg::Id::LdmNoReservedArea, Msg::LdmNoReservedArea);
  PSGptDriver& driver = *drivers.gpt;
  const std::uint64_t sectorSize = disk.GetDevice() ? disk.GetDevice()->GetSectorSize() : kSectorSize;
  const std::uint64_t sectors = disk.GetDevice() ? disk.GetDevice()->SectorCount() : 0;
  const std::uint64_t perMiB = 1048576 / sectorSize;
  const std::uint64_t S = sectors < (1073741824 / sectorSize) * 16 ? perMiB * 32 : perMiB * 128;

  const auto parts = GptPartsOf(driver, disk.GetDiskId());
  if (parts.empty()) return Common::Error(CORVANE_HERE, Msg::Id::LdmNoReservedArea, Msg::LdmNoReservedArea);
  auto byStart = [](const LdmFoundPortion& a, const LdmFoundPortion& b) { return a.what.start < b.what.start; };
  const LdmFoundPortion& first = *std::min_element(parts.begin(), parts.end(), byStart);
  const LdmFoundPortion& last = *std::max_element(parts.begin(), parts.end(), byStart);
  out.firstStart = first.what.start;

  std::uint64_t start = 0, length = 0;
  if (first.what.isFree && first.what.length >= S && first.what.start != 0) {
    start = first.what.start;
    length = S;
  } else if (last.what.isFree && last.what.length >= minimum) {
    length = std::min(last.what.length, S);
    start = last.what.start + last.what.length - length;
  }
  if (start == 0 || length == 0) {
    LdmTraceF("No free region for the reserved partition");
    return Common::Error(CORVANE_HERE, Msg::Id::LdmNoReservedArea, Msg::LdmNoReservedArea);
  }
  out.start = start;
  out.end = start + length;
  if (length > minimum) {
    if (Common::Error e = CreateGptSystemPartition(driver, disk.GetDiskId(), start, length, false, true,
                                                   Msg::Id::LdmNoReservedArea);
        e.HasError())
      return e;
  }
  out.driver = &driver;
  return Common::Error();
}

Common::Error CreateGptSystemPartition(PSGptDriver& driver, ObjectId diskId, std::uint64_t start,
                                       std::uint64_t length, bool metadata, bool reserved, Common::MessageId noRoom) {
  bool inside = false;
  for (const LdmFoundPortion& p : GptPartsOf(driver, diskId))
    if (p.what.isFree && p.what.start <= start && length <= p.what.length &&
        start - p.what.start <= p.what.length - length)
      inside = true;
  if (!inside || length == 0) {
    LdmTraceF("No free range holds [%llx, +%llx)", static_cast<unsigned long long>(start),
              static_cast<unsigned long long>(length));
    return Common::Error(CORVANE_HERE, noRoom, noRoom == Msg::Id::LdmNoReservedArea ? Msg::LdmNoReservedArea
                                                                                     : Msg::LdmNoPlaceForDatabase);
  }
  NamedVars::Bag b;
  static_cast<void>(b.Set(Keys::kStart, static_cast<unsigned long long>(start)));
  static_cast<void>(b.Set(Keys::kSize, static_cast<unsigned long long>(length)));
  static_cast<void>(b.Set(Keys::kDiskID, NamedVars::ULong(static_cast<std::uint32_t>(diskId))));
  const Guid& type = reserved ? GptTypes::kMicrosoftReserved : metadata ? GptTypes::kLdmMetadata : GptTypes::kLdmData;
  static_cast<void>(b.Set(Keys::kPartitionType, type));
  const std::u16string name = reserved   ? u"Microsoft reserved partition"
                              : metadata ? u"LDM metadata partition"
                                         : u"LDM data partition";
  static_cast<void>(b.Set(Keys::kFriendlyName, name));
  Common::Result made;
  try {
    made = driver.CreatePortion(b);
  } catch (const Common::Error& e) {
    return e;
  }
  return made.error;
}

Common::Error RemoveLdmGptPartitions(const LdmDisk& disk, PSDriverFactory& factory) {
  const LdmTableDrivers drivers = FindTableDrivers(factory);
  // Without the disk's GPT in memory nothing could be deleted or written:
  // the disk would keep its LDM partitions.
  if (!drivers.gpt || !drivers.gpt->GetArray(disk.GetDiskId()))
    return Common::Error(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup);
  for (const LdmFoundPortion& p : GptPartsOf(*drivers.gpt, disk.GetDiskId())) {
    if (p.what.isFree || !(p.what.gptType == GptTypes::kLdmData || p.what.gptType == GptTypes::kLdmMetadata)) continue;
    if (Common::Error e = Guarded([&] { return drivers.gpt->DeletePortion(LdmPortionRequest(p.id)); }); e.HasError())
      return e;
  }
  return Common::Error();
}

namespace {

// Zeroes every PRIVHEAD copy of the disk (sector 6 of an MBR disk and both
// copies in the private region), once its table no longer names the private
// region: without them no reader takes the disk for a dynamic one again.
// The places of two copies come from offsets in the header itself: a place
// off the disk, or a sector that holds no PRIVHEAD, is left alone, so that
// a damaged offset never zeroes a sector of the user's data. Every copy is
// tried; the first failure is returned.
Common::Error ClearPrivHeads(LdmDisk& disk) {
  const std::array<std::uint8_t, kSectorSize> zero{};
  const std::uint64_t sectors = disk.GetDevice() ? disk.GetDevice()->SectorCount() : 0;
  std::vector<std::uint64_t> places;
  for (int copy : {0, 1, 2}) {
    const std::uint64_t at = disk.GetPrivHeadSector(copy);
    if (at == 0 || at >= sectors || std::find(places.begin(), places.end(), at) != places.end()) continue;
    places.push_back(at);
  }
  Common::Error first;
  for (std::uint64_t at : places) {
    std::array<std::uint8_t, kSectorSize> sector{};
    if (Common::Error e = disk.Read(at, sector.data(), 1); e.HasError()) {
      if (!first.HasError()) first = e;
      continue;
    }
    if (!HasMagic(sector, "PRIVHEAD")) {
      LdmTraceF("No PRIVHEAD at %llx: the sector is left as it is", static_cast<unsigned long long>(at));
      continue;
    }
    if (Common::Error e = disk.Write(at, zero.data(), 1); e.HasError() && !first.HasError()) first = e;
  }
  if (!first.HasError()) return first;
  LdmTraceF("A PRIVHEAD copy could not be cleared");
  return RegionWriteFailed(CORVANE_HERE, first);
}

}  // namespace

Common::Error RemoveMbrPartitionsAndPrivHeads(LdmDisk& disk, PSDriverFactory& factory, bool* tableWritten) {
  if (tableWritten) *tableWritten = false;
  const LdmTableDrivers drivers = FindTableDrivers(factory);
  if (!drivers.mbr) return Common::Error(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup);
  // Only the LDM partitions go: a vendor partition kept in front of the
  // public region holds what it held before the disk became dynamic.
  for (const MbrPart& p : MbrPartsOf(*drivers.mbr, disk.GetDiskId())) {
    if (p.free || p.type != kLdmMbrPartitionType) continue;
    if (Common::Error e = Guarded([&] { return drivers.mbr->DeletePortion(LdmPortionRequest(p.id)); }); e.HasError())
      return e;
  }
  if (Common::Error e = CommitDriver(*drivers.mbr); e.HasError()) return e;
  if (tableWritten) *tableWritten = true;
  return ClearPrivHeads(disk);
}

// ---- Conversion to dynamic ----

namespace {

// A disk's GPT as it was before the conversion's edits, to be written back
// in full when the new table's commit fails part way. The primary array and
// header are written before the backup ones: a commit cut short can leave a
// sound new primary table beside the old backup, and the disk would read as
// converted once its PRIVHEAD copies are cleared; a damaged primary copy
// would stay for the next reader to pass over.
class FormerGpt : public Gpt::GptPartitions {
 public:
  explicit FormerGpt(const Gpt::GptPartitions& table) : GptPartitions(table) { dirty_ = true; }
  Common::Error WriteBack() {
    return Guarded([&] {
      Write();
      return Common::Error();
    });
  }
};

// What a conversion changed in the group and on the disk, and how to give
// it back after a failure.
class ConversionUndo {
 public:
  ConversionUndo(LdmDgAccess& group, LdmDisk& disk, PSDriverFactory& factory)
      : group_(group), disk_(disk), savedDisk_(disk), factory_(factory) {}
  void NoteWritten(std::uint64_t sector) { privHeads_.push_back(sector); }
  void NoteStored() { stored_ = true; }
  std::vector<std::uint64_t>& PrivHeads() { return privHeads_; }
  LdmDisk& SavedDisk() { return savedDisk_; }
  LdmDgAccess& Group() { return group_; }
  LdmDisk& Disk() { return disk_; }
  PSDriverFactory& Factory() { return factory_; }
  bool Stored() const { return stored_; }

 private:
  LdmDgAccess& group_;
  LdmDisk& disk_;
  LdmDisk savedDisk_;
  PSDriverFactory& factory_;
  std::vector<std::uint64_t> privHeads_;
  bool stored_ = false;
};

}  // namespace

Common::Error LdmDgAccess::ConvertDiskToDynamic(LdmDisk& disk, bool write, PSDriverFactory* factory) {
  if (!factory) return BadConversionRequest(CORVANE_HERE);
  if (disk.GetState() != LdmDiskState::kBasic || disk.GetGroup())
    return Common::Error(CORVANE_HERE, Msg::Id::LdmNotDynamicMember, Msg::LdmNotDynamicMember);
  if (!disk.GetDevice() || disk.GetDevice()->GetSectorSize() != kSectorSize)
    return Common::Error(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup);

  // What a failure gives back.
  ConversionUndo undo(*this, disk, *factory);
  const std::uint64_t firstNewRid = nextRid_;
  const std::uint64_t savedCommit = nextCommit_;
  LdmDisk* const savedPrimary = primary_;
  const auto savedVmdb = vmdb_;
  const auto savedMembers = members_;
  const std::uint64_t savedTimestamp = timestamp_;
  auto restore = [&](Common::Error e) {
    const std::array<std::uint8_t, kSectorSize> zero{};
    for (std::uint64_t at : undo.PrivHeads())
      if (disk.Write(at, zero.data(), 1).HasError()) LdmTraceF("A PRIVHEAD copy could not be cleared");
    records_.remove_if([&](const LdmVblkRecord& r) { return r.fields.rid >= firstNewRid; });
    nextRid_ = firstNewRid;
    nextCommit_ = savedCommit;
    primary_ = savedPrimary;
    vmdb_ = savedVmdb;
    members_ = savedMembers;
    // A store cut short before its VMDB said "consistent" may have filled
    // slots past the last one in use, which it never noted: the store that
    // gives the members their old records empties every slot, or a reader
    // would find the new disk's records beside them.
    if (undo.Stored() && primary_) {
      const std::uint64_t slots = ViewOver<ConstVmdbView>(vmdb_.data()).SlotCount();
      if (slots > kFirstRecordSlot)
        lastSlotInUse_ = std::max(lastSlotInUse_, static_cast<std::uint32_t>(slots - 1));
    }
    timestamp_ = savedTimestamp;
    disk = undo.SavedDisk();
    RebuildVolumeObjects();
    ReloadTableDrivers(*factory);
    // The other members were given the new records: they get the old ones back.
    if (undo.Stored() && primary_ && StoreDatabase().HasError())
      LdmTraceF("The group's records could not be stored again after the failed conversion");
    return e;
  };

  try {
    // 1. Where the regions go, from the disk's geometry and its table.
    const Disk& engineDisk = Utility::GetDiskByIds(factory->GetStageId(), factory->GetComputerId(), disk.GetDiskId());
    const AdvancedLocus locus = NamedVars::GetVerified<AdvancedLocus>(engineDisk.Properties(), Keys::kAdvancedLocus);
    const LdmTableDrivers drivers = FindTableDrivers(*factory);
    Regions r;
    std::optional<FormerGpt> formerGpt;
    if (disk.IsGpt()) {
      if (!drivers.gpt) return restore(Common::Error(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup));
      if (const Gpt::GptPartitions* table = drivers.gpt->GetArray(disk.GetDiskId())) formerGpt.emplace(*table);
      if (Common::Error e = PlanGptRegions(disk, *factory, *drivers.gpt, r); e.HasError()) return restore(e);
    } else {
      if (!drivers.mbr || !drivers.mbr->GetList(disk.GetDiskId()))
        return restore(Common::Error(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup));
      const auto parts = MbrPartsOf(*drivers.mbr, disk.GetDiskId());
      if (Common::Error e = PlanMbrRegions(locus, parts, r); e.HasError()) return restore(e);
      if (Common::Error e = ConvertDiskToDynamicMbrInternal1(parts, r); e.HasError()) return restore(e);
    }
    LdmTraceF("Private region %llx, public region %llx + %llx", static_cast<unsigned long long>(r.P),
              static_cast<unsigned long long>(r.B), static_cast<unsigned long long>(r.L));

    // 2. The member in memory: regions, headers, disk record.
    static_cast<void>(NextRid());  // held by the disk until its record has its own
    const std::string diskGuid = LowerGuidText(GenerateGuid());
    disk.privateStart_ = r.P;
    disk.privateLength_ = kPrivateRegionSectors;
    disk.publicStart_ = r.B;
    disk.publicLength_ = r.L;
    disk.configStart_ = r.P + kConfigRelative;
    disk.configSize_ = kConfigSectors;
    disk.logStart_ = r.P + kLogRelative;
    disk.logSize_ = kLogSectors;
    disk.privHeadCopy0_ = r.P + kPrivHeadCopy0Relative;
    disk.privHeadCopy1_ = r.P + kPrivHeadCopy1Relative;
    disk.firstPrivHead_ = disk.IsGpt() ? disk.privHeadCopy0_ : kMbrPrivHeadSector;
    disk.name_ = diskGuid;
    disk.hostGuid_ = hostGuid_;
    disk.groupGuid_ = guid_;
    disk.groupName_ = name_;
    const std::uint64_t now = Platform::GetSystemTimeAsFileTime();

    const SkeletonSectors skeleton = MakeSkeleton(r, diskGuid, hostGuid_, guid_, name_, now);
    const auto& privHead = skeleton.privHead;
    const auto& toc = skeleton.toc;
    auto klog = skeleton.klog;
    const auto& vmdb = skeleton.vmdb;
    disk.privHead_ = privHead;

    LdmVblkRecord& diskRecord = AddNewRecord(Kind::kDisk);
    diskRecord.fields.revision = 3;
    diskRecord.fields.flags = 0;
    NameDiskRecord(diskRecord.fields);
    diskRecord.fields.guid_text = diskGuid;
    diskRecord.fields.dk_flags = 0;
    diskRecord.fields.commit_id = NextCommitId();
    disk.rid_ = diskRecord.fields.rid;
    disk.state_ = LdmDiskState::kDynamic;
    disk.dbState_ = LdmDbState::kValid;
    disk.vmdbTimestamp_ = now;
    disk.group_ = this;
    AddMember(&disk);
    if (!primary_) {
      primary_ = &disk;
      vmdb_ = vmdb;
      lastSlotInUse_ = 0;
    }

    // 3. Volumes and the new table, in memory.
    if (disk.IsGpt()) {
      disk.ComputePartitionalSpace(Described(drivers.gpt->GetPortions()));
      RecomputeFreeSpace(disk);
      if (Common::Error e = ConvertDiskToDynamicGptInternal(*this, disk, *drivers.gpt, r); e.HasError())
        return restore(e);
    } else {
      disk.ComputePartitionalSpace(Described(drivers.mbr->GetPortions()));
      RecomputeFreeSpace(disk);
      if (Common::Error e = ConvertDiskToDynamicMbrInternal(*this, disk, *drivers.mbr, r, locus.sector); e.HasError())
        return restore(e);
    }
    if (!write) {
      LdmTraceF("ConvertDiskToDynamic: planned only");
      return restore(Common::Error());
    }

    // 4. The private region: headers, tables of contents, log, VMDB and
    // empty slots; every failed write ends the conversion.
    disk.Lock();
    auto written = [&](Common::Error e) {
      disk.Unlock();
      return e;
    };
    for (std::uint64_t at : {disk.privHeadCopy0_, disk.privHeadCopy1_, disk.firstPrivHead_}) {
      if (std::find(undo.PrivHeads().begin(), undo.PrivHeads().end(), at) != undo.PrivHeads().end()) continue;
      undo.NoteWritten(at);
      if (Common::Error e = disk.Write(at, privHead.data(), 1); e.HasError())
        return restore(written(RegionWriteFailed(CORVANE_HERE, e)));
    }
    for (std::uint64_t rel : kTocRelativeSectors)
      if (Common::Error e = disk.Write(r.P + rel, toc.data(), 1); e.HasError())
        return restore(written(RegionWriteFailed(CORVANE_HERE, e)));
    if (Common::Error e = disk.Write(disk.logStart_, klog.data(), 1); e.HasError())
      return restore(written(RegionWriteFailed(CORVANE_HERE, e)));
    ViewOver<KlogView>(klog.data()).SetIndex(1);
    if (Common::Error e = disk.Write(disk.logStart_ + 1, klog.data(), 1); e.HasError())
      return restore(written(RegionWriteFailed(CORVANE_HERE, e)));
    if (Common::Error e = disk.Write(disk.configStart_, vmdb.data(), 1); e.HasError())
      return restore(written(RegionWriteFailed(CORVANE_HERE, e)));
    {
      // Slots 4 .. count - 1 fill the configuration sectors after the VMDB.
      const std::uint64_t sectors = (kVblkCount - kFirstRecordSlot) / 4;
      std::vector<std::uint8_t> area(sectors * kSectorSize, 0);
      for (std::uint32_t slot = kFirstRecordSlot; slot < kVblkCount; ++slot) {
        const auto view = ViewOver<SlotView>(area.data() + (slot - kFirstRecordSlot) * kSlotSize);
        SetFieldText(view.Magic(), "VBLK");
        view.SetSequence(slot);
      }
      if (Common::Error e = disk.Write(disk.configStart_ + 1, area.data(), sectors); e.HasError()) {
        LdmTraceF("Failed to init VBLK");
        return restore(written(RegionWriteFailed(CORVANE_HERE, e)));
      }
    }
    disk.Unlock();

    // 5. The records, on every member.
    undo.NoteStored();
    if (Common::Error e = StoreDatabase(); e.HasError()) return restore(e);

    // 6. The table, once: from here on the disk is dynamic.
    PSDriver& tableDriver = disk.IsGpt() ? static_cast<PSDriver&>(*drivers.gpt) : *drivers.mbr;
    if (Common::Error e = CommitDriver(tableDriver); e.HasError()) {
      if (formerGpt && formerGpt->WriteBack().HasError()) {
        // The disk keeps whichever table its readers now find. When that is
        // the new one, the disk is the dynamic disk just written, which the
        // undo would leave without its PRIVHEAD copies: it stays so, and the
        // failure is reported.
        LdmTraceF("The disk's former GPT could not be written back");
        ReloadTableDrivers(*factory);
        const auto meta = FindGptPortion(drivers.gpt->GetPortions(), disk.GetDiskId(),
                                         {GptTypes::kLdmMetadata, 0, 0, kLdmTypeEquals | kLdmIsNotFree});
        if (meta && meta->what.start == r.P && meta->what.length == kPrivateRegionSectors) {
          disk.ComputePartitionalSpace(Described(LayerBelowLdm(*factory)));
          RecomputeFreeSpace(disk);
          return e;
        }
      }
      return restore(e);
    }
    if (drivers.gpt && !disk.IsGpt()) {
      // The GPT layer passes the MBR disk's new partitions up.
      const PortionMap raw = factory->GetRawDriver().GetPortions();
      static_cast<void>(Guarded([&] { return drivers.gpt->ProcessDisks(raw, drivers.mbr->GetPortions()); }));
    }
    disk.ComputePartitionalSpace(Described(LayerBelowLdm(*factory)));
    RecomputeFreeSpace(disk);
    if (disk.ClearKlog().HasError()) LdmTraceF("The new disk's KLOG could not be cleared");
    LdmTraceF("ConvertDiskToDynamic: success");
    return Common::Error();
  } catch (const Common::Error& e) {
    return restore(e);
  }
}

Common::Error LdmDgAccess::ConvertDiskToBasic(LdmDisk& disk, PSDriverFactory* factory) {
  if (!factory) return BadConversionRequest(CORVANE_HERE);
  if (disk.GetGroup() != this || disk.GetRid() == 0)
    return Common::Error(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup);
  for (const LdmVblkRecord& r : records_) {
    if (r.fields.kind == Kind::kSubdisk && r.fields.disk_rid == disk.GetRid()) {
      LdmTraceF("ConvertDiskToBasic: Disk is not empty");
      return Common::Error(CORVANE_HERE, Msg::Id::LdmDiskNotEmpty, Msg::LdmDiskNotEmpty);
    }
  }
  // The table first: a table that cannot be written leaves the disk the
  // whole dynamic disk it was, and the group unchanged.
  bool tableWritten = false;
  Common::Error result;
  if (disk.IsGpt()) {
    // RemoveLdmGptPartitions refuses a disk whose GPT the factory does not
    // hold, before anything is written.
    result = RemoveLdmGptPartitions(disk, *factory);
    if (!result.HasError()) result = CommitDriver(*FindTableDrivers(*factory).gpt);
    if (!result.HasError()) {
      tableWritten = true;
      result = ClearPrivHeads(disk);
    }
  } else {
    result = RemoveMbrPartitionsAndPrivHeads(disk, *factory, &tableWritten);
  }
  if (!tableWritten) {
    ReloadTableDrivers(*factory);
    return result;
  }
  // From here the table no longer names the private region: the disk has
  // left the group, also when a PRIVHEAD copy could not be cleared. The
  // group forgets it and the members that remain no longer name it, then
  // that failure is reported.
  if (const LdmVblkRecord* record = FindRecord(disk.GetRid()); record && record->fields.kind == Kind::kDisk)
    FreeRecord(*record);
  if (primary_ == &disk && ReselectPrimaryDisk().HasError()) LdmTraceF("ConvertDiskToBasic: no other primary disk");
  RemoveMember(&disk);
  disk.group_ = nullptr;
  disk.rid_ = 0;
  disk.state_ = LdmDiskState::kBasic;
  RebuildVolumeObjects();
  const Common::Error stored = primary_ ? StoreDatabase() : Common::Error();
  if (!result.HasError()) return stored;
  if (stored.HasError()) result.AddError(stored);
  return result;
}

}  // namespace Fdisk
