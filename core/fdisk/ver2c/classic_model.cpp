/*
 * Joins the classic disk model to the engine in both directions. The engine reads and changes
 * classic disks through StdDiskAccess, and the classic model reaches the engine through
 * ClassicEngineLink. What ties the two together is the pair of ids that Attach stores in a
 * plain_computer: GetVer2cComputer turns it back into an engine computer at each call, and link
 * methods that need one quietly do nothing when it yields null. InstallClassicModel registers both
 * objects and the opener for emulated disks.
 */
#include "core/fdisk/ver2c/classic_model.h"

#include "core/common/trace.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/disk_ev.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2c/master.h"
#include "core/include/fdisk/ver2c/guid.h"
#include "messages/core_fdisk.h"

namespace Fdisk {

namespace {

// Never destroyed: computers left at process exit detach through the link
// while static objects of other units may already be gone.
StdDiskAccess* const g_stdDiskAccess = new StdDiskAccess;
ClassicEngineLink* const g_link = new ClassicEngineLink;
// Stays null until SetPortionFillHook runs; PortionFillGuid then returns without touching the
// engine.
PortionFillHook g_portionFill = nullptr;

// Records what the dynamic-disk layer owns among the head layer's volumes.
class Ver2cEasyVolDetector : public LocationVisitor {
 public:
  void VisitGpt(GptLocation& location) override {
    const Guid type = location.GetTypeGuid();
    // Other GPT partitions leave the record as constructed, so the visit callback can tell them
    // apart by kind.
    if (type != GptTypes::kLdmMetadata && type != GptTypes::kLdmData) return;
    detected.kind = 8;
    detected.identifier = location.GetGuid().bytes;
    detected.name.clear();
  }
  void VisitLdm(LdmLocation& location) override {
    detected.kind = 0x10;
    detected.identifier = location.GetVolumeGuid().bytes;
    detected.name = location.GetName();
  }
  SchemeDetectedVolume detected;
};

// Gives null both for a null computer and for one that is not a plain_computer; callers rely on
// this single test.
plain_computer* Plain(da_computer* computer) { return dynamic_cast<plain_computer*>(computer); }

}  // namespace

SimpleDisk* StdDiskAccess::SectorDevice(stddisk* disk) { return disk; }
std::uint32_t StdDiskAccess::Number(stddisk* disk) { return disk->GetDiskNumber(); }
std::uint32_t StdDiskAccess::Handle(stddisk* disk) { return disk->GetHandle(); }
bool StdDiskAccess::IsUnavailable(stddisk* disk) { return disk->IsUnavailable(); }
std::uint32_t StdDiskAccess::OpenFlags(stddisk* disk) { return disk->GetOpenFlags(); }

// Bus types without a case of their own, such as 2, become Other; Unknown is kept for bus type 0.
HDInterfaceType InterfaceTypeOfBus(std::uint32_t busType) {
  switch (busType) {
    case 0: return HDInterfaceType::Unknown;
    case 1: return HDInterfaceType::Scsi;
    case 3: return HDInterfaceType::Ide;
    case 7: return HDInterfaceType::Usb;
    case 11: return HDInterfaceType::Sata;
    case 17: return HDInterfaceType::Nvme;
    default: return HDInterfaceType::Other;
  }
}

ClassicDiskAccess::InterfaceAddress StdDiskAccess::Address(stddisk* disk) {
  InterfaceAddress address;
  address.type = InterfaceTypeOfBus(disk->BusType());
  address.host = disk->Address1();
  address.bus = disk->Address2();
  address.target = disk->Address3();
  return address;
}

bool StdDiskAccess::IsOnEmulatedComputer(stddisk* disk) {
  // Emulated computers carry kind word 1.
  return disk->GetComputer() && disk->GetComputer()->KindWord() == 1;
}

// A GPT disk whose table the classic model read carries scheme code 0 there
// (the GPT replaced the protective MBR); the engine knows it as 0xEE.
std::uint32_t StdDiskAccess::SchemeCode(stddisk* disk) {
  const std::uint32_t code = disk->GetSchemeCode();
  // Both conditions are needed: a code of 0 without a current GPT table is passed on as 0, and a
  // nonzero code is passed on even with one.
  if (code == 0 && disk->GetTableKind(kRecordCurrent) == kTableGpt) return 0xEE;
  return code;
}
void StdDiskAccess::SetSchemeCode(stddisk* disk, std::uint8_t code) { disk->SetSchemeCode(code); }
void StdDiskAccess::SetSecondarySchemeCode(stddisk* disk, std::uint8_t code) { disk->SetSecondarySchemeCode(code); }
void StdDiskAccess::SetCorrupted(stddisk* disk, bool corrupted) { disk->SetCorrupted(corrupted); }

namespace {
// The holders of a disk's current list that lie in exactly one place. The
// list, not the table record: an easy-volume disk has no table.
void AddHolderPlaces(stddisk* disk, std::vector<ClassicDiskAccess::HolderPlace>& out) {
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    const auto places = h->GetLocations();
    // A HolderPlace describes a single extent, so a holder spread over several places, or having
    // none, is left out.
    if (places.size() != 1) continue;
    out.push_back({h->GetId(), places[0].diskNumber, places[0].firstSector, places[0].sectorCount});
  }
}
}  // namespace

Computer* StdDiskAccess::EngineComputer(stddisk* disk) {
  return disk->GetComputer() ? GetVer2cComputer(disk->GetComputer()) : nullptr;
}

std::vector<ClassicDiskAccess::HolderPlace> StdDiskAccess::HolderPlaces(stddisk* disk) {
  std::vector<HolderPlace> out;
  AddHolderPlaces(disk, out);
  return out;
}

void StdDiskAccess::RefreshHolders(stddisk* disk) {
  // The leading :: is needed because the member of the same name would otherwise hide the free
  // function. Its result is dropped, so the caller does not learn of a failure.
  if (plain_computer* plain = Plain(disk->GetComputer())) static_cast<void>(::RefreshHolders(plain));
}

// Looks at the whole computer, not just the given disk: that disk serves to find the computer, and
// the places come from its dynamic disks with current table kind 16. A disk without a computer
// gives an empty list.
std::vector<ClassicDiskAccess::HolderPlace> StdDiskAccess::DynamicHolderPlaces(stddisk* disk) {
  std::vector<HolderPlace> out;
  if (!disk->GetComputer()) return out;
  for (stddisk* d = disk->GetComputer()->FirstDisk(); d; d = d->NextDisk())
    if (d->IsDynamic() && d->GetTableKind(kRecordCurrent) == 16) AddHolderPlaces(d, out);
  return out;
}

// Searches the disks of the whole computer and renames the first holder with this id, so ids are
// expected to be unique there. An unknown id changes nothing.
void StdDiskAccess::SetHolderId(stddisk* disk, std::uint32_t id, std::uint32_t newId) {
  if (!disk->GetComputer()) return;
  for (stddisk* d = disk->GetComputer()->FirstDisk(); d; d = d->NextDisk())
    for (holder* h = d->CurrentHolders().first; h; h = h->Next())
      if (h->GetId() == id) {
        h->SetId(newId);
        return;
      }
}

Computer* GetVer2cComputer(da_computer* computer) {
  plain_computer* plain = Plain(computer);
  // An engine computer id of 0 means not attached. The master is tested as well, because it may
  // not exist yet or may already be gone.
  if (!plain || plain->EngineComputerId() == 0 || !Master::Instance()) return nullptr;
  try {
    return Master::Instance()->GetStage(plain->EngineStageId())->GetComputer(plain->EngineComputerId());
  } catch (const Common::Error&) {
    return nullptr;  // the engine no longer knows it: the computer has no counterpart
  }
}

void ClassicEngineLink::Attach(plain_computer* computer) {
  if (!computer || computer->EngineComputerId() != 0) return;
  // Acquire has to come first, as the next line uses the master without a test. Detach gives this
  // hold back with Release. The ids are stored last, which is what marks the computer as attached.
  const ObjectId stageId = Master::Acquire();
  const ObjectId computerId = Master::Instance()->GetStage(stageId)->CreateLocalComputer();
  computer->SetEngineIds(static_cast<std::uint32_t>(stageId), static_cast<std::uint32_t>(computerId));
}

void ClassicEngineLink::Detach(plain_computer* computer) {
  if (!computer || computer->EngineComputerId() == 0) return;
  if (Master* master = Master::Instance()) {
    try {
      // The stage is reached through the master, so the computer is removed before the hold is
      // released. Release also runs when the stage was not found.
      master->GetStage(computer->EngineStageId())->RemoveComputer(computer->EngineComputerId());
    } catch (const Common::Error&) {
      // The stage is gone already; the computer went with it.
    }
    Master::Release();
  }
  // Zero ids make a second Detach return early, so the hold is released once, and they let Attach
  // work again.
  computer->SetEngineIds(0, 0);
}

bool ClassicEngineLink::HasEngineComputer(da_computer* computer) { return GetVer2cComputer(computer) != nullptr; }

void ClassicEngineLink::ResetOldDiskList(da_computer* computer) {
  if (Computer* engine = GetVer2cComputer(computer)) ClearOldDiskList(*engine);
}

void ClassicEngineLink::OfferOldDisk(da_computer* computer, stddisk* disk) {
  if (Computer* engine = GetVer2cComputer(computer)) AddOldDisk(*engine, disk);
}

void ClassicEngineLink::RemoveOldDisk(da_computer* computer, stddisk* disk) {
  // The qualifier picks the free function; unqualified, the name would mean this method.
  if (Computer* engine = GetVer2cComputer(computer)) Fdisk::RemoveOldDisk(*engine, disk);
}

// Turns a thrown engine error into a returned one. A computer without a counterpart gives the same
// empty error as a successful refresh.
Common::Error ClassicEngineLink::RefreshEngineComputer(da_computer* computer) {
  Computer* engine = GetVer2cComputer(computer);
  if (!engine) return {};
  try {
    engine->Refresh();
  } catch (const Common::Error& error) {
    return error;
  }
  return {};
}

void ClassicEngineLink::ForEachHeadPortion(da_computer* computer, const DetectedVisit& visit) {
  Computer* engine = GetVer2cComputer(computer);
  if (!engine || !engine->GetPSManager()) return;
  PortionMap head;
  try {
    // The map is copied, so the loop below does not walk the engine's own map while the callback
    // runs.
    head = engine->GetPSManager()->GetHeadLayer();
  } catch (const Common::Error&) {
    return;  // no layer yet: nothing was read
  }
  for (auto& [id, portion] : head) {
    // A new detector for each portion keeps one portion's findings out of the next. The callback
    // runs for every portion, including those where nothing was detected.
    Ver2cEasyVolDetector detector;
    portion.GetLocation().Accept(detector);
    detector.detected.portionId = id;
    visit(detector.detected);
  }
}

void ClassicEngineLink::PortionFillGuid(da_computer* computer, const SchemeDetectedVolume& detected,
                                        stddisk* easyDisk) {
  Computer* engine = GetVer2cComputer(computer);
  if (!g_portionFill || !engine || !engine->GetPSManager()) return;
  try {
    PortionMap& head = engine->GetPSManager()->GetHeadLayer();
    // Finds the portion by the id that ForEachHeadPortion recorded, this time in the engine's own
    // map, so the hook works on the live portion. An id that has since vanished is ignored.
    auto it = head.find(detected.portionId);
    if (it != head.end()) g_portionFill(*engine, it->second, easyDisk);
  } catch (const Common::Error& error) {
    Common::Trace::LogError(3, error);  // no layer: nothing to describe
  }
}

void SetPortionFillHook(PortionFillHook hook) { g_portionFill = hook; }

namespace {
// An emulated disk joins the "OldDiskList" of its computer's counterpart,
// once, whether or not the computer's refresh lists its disks there.
Common::Error OpenEmulatedDisk(void*, void* emulatedDisk, std::uint32_t, void* object, std::uint32_t) {
  // Both pointers arrive untyped, so the registered opener must be handed exactly a stddisk and a
  // da_computer.
  auto* disk = static_cast<stddisk*>(emulatedDisk);
  Computer* engine = GetVer2cComputer(static_cast<da_computer*>(object));
  if (!disk || !engine) return Common::Error(CORVANE_HERE, Msg::Id::PsComputerNotFound, Msg::PsComputerNotFound);
  try {
    // Removing first keeps a disk that is opened again from being listed twice.
    Fdisk::RemoveOldDisk(*engine, disk);
    AddOldDisk(*engine, disk);
  } catch (const Common::Error& error) {
    return error;
  }
  return {};
}
}  // namespace

void InstallClassicModel() {
  SetClassicDiskAccess(g_stdDiskAccess);
  SetSchemeEngineLink(g_link);
  SetEmulatedDiskOpener(&OpenEmulatedDisk);
}

void UninstallClassicModel() {
  // Each pointer is cleared only if it is still the one installed here, so a replacement set by
  // someone else survives. The objects themselves are kept, and InstallClassicModel can register
  // them again.
  if (GetClassicDiskAccess() == g_stdDiskAccess) SetClassicDiskAccess(nullptr);
  if (GetSchemeEngineLink() == g_link) SetSchemeEngineLink(nullptr);
  SetEmulatedDiskOpener(nullptr);
}

}  // namespace Fdisk
