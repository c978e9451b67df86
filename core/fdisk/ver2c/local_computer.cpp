/*
 * Copies the classic model's disk list into engine disks, has the drivers read them, and writes
 * the findings back through the installed access object. The list lives in the computer's property
 * bag, so AddOldDisk and RemoveOldDisk take effect only at the next Refresh. The group lookups and
 * the GPT check read the manager's head layer and so depend on a refresh having filled it. The
 * deploy starts with a refresh of its own, then hands one disk and its portions to a driver.
 * SetClassicDiskAccess must come before listing, adapting or deploying a disk.
 */
#include "core/fdisk/ver2c/local_computer.h"

#include <algorithm>
#include <set>

#include "core/fdisk/ver2c/ps_manager.h"
#include "core/fdisk/ver2c/raw/ps_raw_driver.h"
#include "core/include/fdisk/ver2c/advanced_locus.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "core/include/fdisk/ver2c/named_vars_tools.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk {

namespace {
// Not owned here: one pointer shared by every computer in the process, which must stay valid until
// it is replaced.
ClassicDiskAccess* g_access = nullptr;

ClassicDiskAccess& Access() {
  // Only the classic model lists disks, and it installs its access first.
  if (!g_access) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsCodeNotImplemented, Msg::PsCodeNotImplemented));
  return *g_access;
}

// A portion with a zero group GUID leaves found false, so the walk goes on to the next portion
// instead of reporting an empty group.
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
  // Points into the visited portion, so it may be used only while that portion lives; null means
  // no VisitLdm call came.
  LdmLocation* location = nullptr;
};

// Finds the dynamic-disk driver among a factory's drivers.
class LdmFound : public PSDriverVisitor {
 public:
  void VisitLdm(PSLdmDriver&) override { found = true; }
  bool found = false;
};

// Keeps the MBR and GPT portions of one disk.
class PortionFilter : public LocationVisitor {
 public:
  explicit PortionFilter(ObjectId diskNumber) : disk_(diskNumber) {}
  void VisitMbr(MbrLocation& l) override { keep = l.GetDiskId() == disk_; }
  void VisitGpt(GptLocation& l) override { keep = l.GetDiskId() == disk_; }
  // Stays false for portions that are neither MBR nor GPT. Each visit overwrites it, so a filter
  // serves one portion.
  bool keep = false;

 private:
  ObjectId disk_;
};

// Calls visit on each head-layer portion until it returns true. The map is held by value for the
// length of the walk, and portions are passed as non-const because visitors take non-const
// locations.
template <typename Visit>
void WalkHeadCopy(Computer& computer, Visit visit) {
  PortionMap copy = computer.GetPSManager()->GetHeadLayer();
  for (auto& [id, portion] : copy)
    if (visit(portion)) return;
}
}  // namespace

void SetClassicDiskAccess(ClassicDiskAccess* access) { g_access = access; }
ClassicDiskAccess* GetClassicDiskAccess() { return g_access; }

// Stores an empty list instead of removing the key: Refresh then still clears and refreshes the
// manager with no disks, whereas a missing key makes it return early.
void ClearOldDiskList(Computer& computer) { ThrowIfError(computer.Properties().Set(Keys::kOldDiskList, OldDiskList{})); }

// Does not look for duplicates: a disk added twice is listed twice, and RemoveOldDisk drops both
// entries.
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

// Any property that cannot be set throws, so no half-filled adapter reaches the computer.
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
  // This property holds the classic handle, while the adapter's id holds the classic number;
  // lookups by id must use Number.
  ThrowIfError(p.Set(Keys::kDiskNumber, static_cast<unsigned int>(access.Handle(disk))));
  TraceF("Fdisk2: Use Disk %u host= %u bus = %u target = %u", GetId(), address.host, address.bus, address.target);
  ThrowIfError(p.Set(Keys::kEmulated, access.IsOnEmulatedComputer(disk)));
  // Starts false for every new adapter, so a true value found later in Refresh was set after this
  // point.
  ThrowIfError(p.Set(Keys::kCorrupted, false));
  window_ = std::make_unique<SimpleDiskRestricted>(device, SimpleDiskRestricted::Healthy);
}

std::unique_ptr<Disk> MakeClassicDiskAdapter(stddisk* disk) { return std::make_unique<ClassicDiskAdapter>(disk); }

// Joins two sources: the raw driver's own set, and the listed disks that at least one scheme
// driver calls unreachable. With 2 from the raw driver and 2 and 3 from a scheme driver, the
// result is 2 and 3.
std::set<ObjectId> UnreadDisks(Computer& computer) {
  std::set<ObjectId> unread;
  PSDriverFactory& factory = *computer.GetDriverFactory();
  unread = factory.GetRawDriver().Unread();
  for (const auto& [id, disk] : computer.GetDisks())
    for (const auto& [driverId, driver] : factory.GetDrivers())
      if (driver->Unreachable(id)) unread.insert(id);
  return unread;
}

void LocalComputer::Refresh() {
  TraceF("Retreiving Fdisk ver1 disk set to Fdisk ver2c disk set...");
  // The classic disks of the refresh before, by id: one listed again keeps
  // the tables the drivers knew of it when it cannot be read now.
  std::map<ObjectId, stddisk*> before;
  // Must run before RemoveAllDisks, which takes away the adapters that hold the classic pointers.
  for (const auto& [id, disk] : GetDisks())
    if (auto* adapter = dynamic_cast<ClassicDiskAdapter*>(disk)) before.emplace(id, adapter->Classic());
  RemoveAllDisks();
  RemoveAllVolumes();
  OldDiskList list;
  try {
    list = Properties().Get<OldDiskList>(Keys::kOldDiskList);
  } catch (const Common::Error&) {
    TraceF("!!! Attention disk list empty !!!");
    return;
  }
  std::set<ObjectId> again;
  for (stddisk* disk : list) {
    const ObjectId id = AddDisk(MakeClassicDiskAdapter(disk));
    // Both number and pointer must match. If number 1 now belongs to another classic disk, it is
    // left out, so the old disk's tables are not kept for the new one.
    if (const auto was = before.find(id); was != before.end() && was->second == disk) again.insert(id);
  }

  TraceF("Refreshing Drivers...");
  GetPSManager()->Clear();
  // Handed over before the manager's refresh, since that is when the drivers need to know which
  // disks may keep their tables.
  GetDriverFactory()->KeepKnownTables(std::move(again));
  GetPSManager()->Refresh(0);

  std::set<ObjectId> corrupted;
  for (const auto& [id, disk] : GetDisks()) {
    const auto& bag = disk->Properties();
    if (bag.Has(Keys::kCorrupted) && bag.Get<bool>(Keys::kCorrupted)) corrupted.insert(id);
  }

  ClassicDiskAccess& access = Access();
  for (stddisk* disk : list) {
    // Only the low byte counts: 0x1EE also passes as 0xEE.
    if ((access.SchemeCode(disk) & 0xFF) == 0xEE) {
      // With a dynamic portion on the disk the codes become 0x42 and secondary 0xEE; without one
      // the main code stays and the secondary is reset to 0.
      if (DetectLdmOnGptDisk(this, 0xEE, access.Number(disk)) == 0x42) {
        access.SetSchemeCode(disk, 0x42);
        access.SetSecondarySchemeCode(disk, 0xEE);
      } else {
        access.SetSecondarySchemeCode(disk, 0);
      }
    }
    // Written for every listed disk, so a flag left from an earlier refresh is also cleared.
    access.SetCorrupted(disk, corrupted.count(access.Number(disk)) != 0);
  }
  // A disk that could not be read shows what was known of it before (or
  // nothing, the first time): the refresh reports it, the rest stands.
  if (!UnreadDisks(*this).empty())
    throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsDriveNotReachable, Msg::PsDriveNotReachable));
}

std::uint8_t DetectLdmOnGptDisk(Computer* computer, std::uint8_t code, std::uint32_t diskNumber) {
  if (code != 0xEE || !computer) return code;
  bool onDisk = false;
  WalkHeadCopy(*computer, [&](PSPortion& portion) {
    LdmDetector detector;
    portion.GetLocation().Accept(detector);
    if (!detector.location) return false;
    // A dynamic portion can span disks, and one extent is enough: with extents on disks 1 and 2, a
    // query for disk 2 gives 0x42. The true result then ends the walk.
    for (const auto& [key, extent] : detector.location->GetExtents())
      if (extent.diskId == diskNumber) onDisk = true;
    return onDisk;
  });
  return onDisk ? 0x42 : 0xEE;
}

// Takes the GUID from the first portion that carries a nonzero group.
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

// Stops at the same portion as GetDiskGroupGuid while the head layer is unchanged, so name and
// GUID belong together. Empty text may also be a group without a name; the GUID tells the two
// apart.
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

Common::Error DeployLdmOnClassicDisk(stddisk* disk, const Guid& groupGuid) {
  ClassicDiskAccess& access = Access();
  // Read before the refresh and the deploy, because the old ids are needed after the holders have
  // been read again.
  const std::vector<ClassicDiskAccess::HolderPlace> before = access.HolderPlaces(disk);
  Computer* computer = access.EngineComputer(disk);
  if (!computer) return Common::Error(CORVANE_HERE, Msg::Id::PsDiskNotFound, Msg::PsDiskNotFound);
  try {
    // Refresh throws the unreachable error only after finishing its work, so the head layer can be
    // used afterwards. When deploying on disk 1, an unread disk 3 is passed over, but an unread
    // disk 1 is rethrown.
    computer->Refresh();
  } catch (const Common::Error& error) {
    // Another disk that cannot be read does not stop the deploy; this one does.
    if (error.FindCode(Msg::Id::PsDriveNotReachable).IsEmpty() || UnreadDisks(*computer).count(access.Number(disk)))
      throw;
  }

  PSDriverFactory& factory = *computer->GetDriverFactory();
  const PortionMap head = computer->GetPSManager()->GetHeadLayer();
  // Borrowed from the factory or from made below, which therefore has to live until Deploy
  // returns.
  PSDriver* driver = nullptr;
  for (const auto& [id, candidate] : factory.GetDrivers()) {
    LdmFound found;
    candidate->Accept(found);
    if (found.found) {
      driver = candidate.get();
      break;
    }
  }
  // A computer without dynamic disks has dropped its dynamic-disk driver:
  // one is made for this call.
  std::unique_ptr<PSDriver> made;
  if (!driver) {
    const PSDriverFactory::DriverMaker maker = PSDriverFactory::GetMaker(PSDriverFactory::kLdmSlot);
    if (!maker) return Common::Error(CORVANE_HERE, Msg::Id::PsDriverNotFound, Msg::PsDriverNotFound);
    made = maker();
    ThrowIfError(made->Properties().Set(Keys::kStageID, NamedVars::ULong(factory.GetStageId())));
    ThrowIfError(made->Properties().Set(Keys::kComputerID, NamedVars::ULong(factory.GetComputerId())));
    // A failure here is only traced; the deploy goes on and its own result decides.
    if (made->ProcessDisks(factory.GetRawDriver().GetPortions(), head).HasError())
      TraceF("Deploy: the dynamic-disk driver made for the call could not read the disks");
    driver = made.get();
  }

  PortionMap portions;
  for (const auto& [id, portion] : head) {
    PortionFilter filter(access.Number(disk));
    // Accept needs a non-const location and head is const, so the visitor gets a copy and the
    // original is stored under its id.
    PSPortion copy = portion;
    copy.GetLocation().Accept(filter);
    if (filter.keep) portions.emplace(id, portion);
  }
  NamedVars::Bag params;
  ThrowIfError(params.Set(Keys::kGroupGuid, groupGuid));
  // The deploy converts every disk it is given: only this one.
  DiskMap target;
  for (const auto& [id, engineDisk] : computer->GetDisks())
    if (id == access.Number(disk)) target.emplace(id, engineDisk);
  const Common::Error result = driver->Deploy(&factory, target, portions, params);
  // Returns before the holders are read again, so no ids are carried over in this case. Other
  // errors fall through: the holders are still refreshed and the error is returned at the end.
  if (result.HasError() && result.GetCode() == static_cast<std::uint32_t>(Msg::Id::PsRestartRequired)) {
    access.SetRestartRequired(disk);
    return Common::Error();
  }

  // The holders again; a dynamic volume where a former holder lay keeps
  // that holder's id.
  access.RefreshHolders(disk);
  for (const ClassicDiskAccess::HolderPlace& now : access.DynamicHolderPlaces(disk)) {
    for (const ClassicDiskAccess::HolderPlace& old : before) {
      // Disk, start and length must all be equal. A former holder 7 at start 2048 with count 1000
      // passes its id to a volume with that exact place; with count 999 the volume keeps its new
      // id.
      if (old.diskNumber == now.diskNumber && old.first == now.first && old.count == now.count) {
        access.SetHolderId(disk, now.id, old.id);
        break;
      }
    }
  }
  return result;
}

}  // namespace Fdisk
