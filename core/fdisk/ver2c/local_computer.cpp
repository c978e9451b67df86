#include "core/fdisk/ver2c/local_computer.h"

#include <algorithm>
#include <set>

#include "core/include/fdisk/ver2c/advanced_locus.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "core/include/fdisk/ver2c/named_vars_tools.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk {

namespace {
ClassicDiskAccess* g_access = nullptr;

ClassicDiskAccess& Access() {
  // Only the classic model lists disks, and it installs its access first.
  if (!g_access) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsCodeNotImplemented, Msg::PsCodeNotImplemented));
  return *g_access;
}

class ParameterExtractor : public LocationVisitor {
 public:
  void VisitLdm(LdmLocation& location) override {
    if (location.GetGroupGuid().IsZero()) return;
    guid = location.GetGroupGuid();
    name = location.GetName();
    found = true;
  }
  bool found = false;
  Guid guid;
  std::string name;
};

class LdmDetector : public LocationVisitor {
 public:
  void VisitLdm(LdmLocation& visited) override { location = &visited; }
  LdmLocation* location = nullptr;
};

template <typename Visit>
void WalkHeadCopy(Computer& computer, Visit visit) {
  PortionMap copy = computer.GetPSManager()->GetHeadLayer();
  for (auto& [id, portion] : copy)
    if (visit(portion)) return;
}
}  // namespace

void SetClassicDiskAccess(ClassicDiskAccess* access) { g_access = access; }
ClassicDiskAccess* GetClassicDiskAccess() { return g_access; }

void ClearOldDiskList(Computer& computer) { ThrowIfError(computer.Properties().Set(Keys::kOldDiskList, OldDiskList{})); }

void AddOldDisk(Computer& computer, stddisk* disk) {
  if (Access().IsUnavailable(disk) || Access().OpenFlags(disk) != 0) return;
  auto& bag = computer.Properties();
  OldDiskList list;
  if (bag.Has(Keys::kOldDiskList)) list = NamedVars::GetVerified<OldDiskList>(bag, Keys::kOldDiskList);
  list.push_back(disk);
  ThrowIfError(bag.Set(Keys::kOldDiskList, list));
}

void RemoveOldDisk(Computer& computer, stddisk* disk) {
  auto& bag = computer.Properties();
  if (!bag.Has(Keys::kOldDiskList)) return;
  OldDiskList list = NamedVars::GetVerified<OldDiskList>(bag, Keys::kOldDiskList);
  list.erase(std::remove(list.begin(), list.end(), disk), list.end());
  ThrowIfError(bag.Set(Keys::kOldDiskList, list));
}

ClassicDiskAdapter::ClassicDiskAdapter(stddisk* disk) : classic_(disk) {
  ClassicDiskAccess& access = Access();
  SetId(access.Number(disk));
  SimpleDisk* device = access.SectorDevice(disk);
  const ClassicDiskAccess::InterfaceAddress address = access.Address(disk);
  auto& p = Properties();
  ThrowIfError(p.Set(Keys::kSectorSize, static_cast<unsigned int>(device->GetSectorSize())));
  const DiskGeometry* g = device->GetGeometry();
  ThrowIfError(p.Set(Keys::kAdvancedLocus, AdvancedLocus::FromGeometry(g->sectorsPerTrack, g->highestHead, device->GetSize())));
  ThrowIfError(p.Set(Keys::kHDInterfaceHost, static_cast<unsigned int>(address.host)));
  ThrowIfError(p.Set(Keys::kHDInterfaceBus, static_cast<unsigned int>(address.bus)));
  ThrowIfError(p.Set(Keys::kHDInterfaceTarget, static_cast<unsigned int>(address.target)));
  ThrowIfError(p.Set(Keys::kHDInterfaceType, address.type));
  ThrowIfError(p.Set(Keys::kDiskNumber, static_cast<unsigned int>(access.Handle(disk))));
  TraceF("Fdisk2: Use Disk %u host= %u bus = %u target = %u", GetId(), address.host, address.bus, address.target);
  ThrowIfError(p.Set(Keys::kEmulated, access.IsOnEmulatedComputer(disk)));
  ThrowIfError(p.Set(Keys::kCorrupted, false));
  window_ = std::make_unique<SimpleDiskRestricted>(device, SimpleDiskRestricted::Healthy);
}

std::unique_ptr<Disk> MakeClassicDiskAdapter(stddisk* disk) { return std::make_unique<ClassicDiskAdapter>(disk); }

void LocalComputer::Refresh() {
  TraceF("Retreiving Fdisk ver1 disk set to Fdisk ver2c disk set...");
  RemoveAllDisks();
  RemoveAllVolumes();
  OldDiskList list;
  try {
    list = Properties().Get<OldDiskList>(Keys::kOldDiskList);
  } catch (const Common::Error&) {
    TraceF("!!! Attention disk list empty !!!");
    return;
  }
  for (stddisk* disk : list) AddDisk(MakeClassicDiskAdapter(disk));

  TraceF("Refreshing Drivers...");
  GetPSManager()->Clear();
  GetPSManager()->Refresh(0);

  std::set<ObjectId> corrupted;
  for (const auto& [id, disk] : GetDisks()) {
    const auto& bag = disk->Properties();
    if (bag.Has(Keys::kCorrupted) && bag.Get<bool>(Keys::kCorrupted)) corrupted.insert(id);
  }

  ClassicDiskAccess& access = Access();
  for (stddisk* disk : list) {
    if ((access.SchemeCode(disk) & 0xFF) == 0xEE) {
      if (DetectLdmOnGptDisk(this, 0xEE, access.Number(disk)) == 0x42) {
        access.SetSchemeCode(disk, 0x42);
        access.SetSecondarySchemeCode(disk, 0xEE);
      } else {
        access.SetSecondarySchemeCode(disk, 0);
      }
    }
    access.SetCorrupted(disk, corrupted.count(access.Number(disk)) != 0);
  }
}

std::uint8_t DetectLdmOnGptDisk(Computer* computer, std::uint8_t code, std::uint32_t diskNumber) {
  if (code != 0xEE || !computer) return code;
  bool onDisk = false;
  WalkHeadCopy(*computer, [&](PSPortion& portion) {
    LdmDetector detector;
    portion.GetLocation().Accept(detector);
    if (!detector.location) return false;
    for (const auto& [key, extent] : detector.location->GetExtents())
      if (extent.diskId == diskNumber) onDisk = true;
    return onDisk;
  });
  return onDisk ? 0x42 : 0xEE;
}

Guid GetDiskGroupGuid(Computer& computer) {
  Guid result;
  try {
    WalkHeadCopy(computer, [&](PSPortion& portion) {
      ParameterExtractor extractor;
      portion.GetLocation().Accept(extractor);
      if (extractor.found) result = extractor.guid;
      return extractor.found;
    });
  } catch (const Common::Error&) {
    // No layer yet, or an unreadable location: no group is seen.
    return Guid{};
  }
  return result;
}

std::string GetDiskGroupName(Computer& computer) {
  std::string result;
  try {
    WalkHeadCopy(computer, [&](PSPortion& portion) {
      ParameterExtractor extractor;
      portion.GetLocation().Accept(extractor);
      if (extractor.found) result = extractor.name;
      return extractor.found;
    });
  } catch (const Common::Error&) {
    return std::string();
  }
  return result;
}

}  // namespace Fdisk
