#include "core/fdisk/ver2c/gpt/ps_gpt_driver.h"

#include <set>

#include "core/fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "core/fdisk/ver2c/raw/ps_raw_driver.h"
#include "core/include/fdisk/ver2c/advanced_locus.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "core/include/fdisk/ver2c/named_vars_tools.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk {

namespace {
using NamedVars::GetVerified;
using NamedVars::ULong;

// Sorts a portion of the layer below: 1 a protective MBR partition, 2 a free
// range of a GPT, 0 anything else.
class IsEfiTypeVisitor : public LocationVisitor {
 public:
  void VisitMbr(MbrLocation& l) override {
    kind = l.GetType() == 0xEE ? 1 : 0;
    diskId = l.GetDiskId();
    start = l.GetStart();
    length = l.GetLength();
    entryLength = l.GetEntryLength();
  }
  void VisitGpt(GptLocation& l) override {
    kind = l.GetGuid().IsZero() ? 2 : 0;
    diskId = l.GetDiskId();
    start = l.GetStart();
    length = l.GetSize();
    entryLength = 0;
  }
  int kind = 0;
  ObjectId diskId = 0;
  std::uint64_t start = 0, length = 0, entryLength = 0;
};

class GetGptIdVisitor : public LocationVisitor {
 public:
  void VisitGpt(GptLocation& l) override {
    found = true;
    unique = l.GetGuid();
    diskId = l.GetDiskId();
    start = l.GetStart();
    length = l.GetSize();
  }
  bool found = false;
  Guid unique;
  ObjectId diskId = 0;
  std::uint64_t start = 0, length = 0;
};

bool IsEntryEmpty(const Gpt::GptEntry& e) {
  return e.typeGuid == Codec::GuidBytes{} && e.uniqueGuid == Codec::GuidBytes{};
}

Guid ToGuid(const Codec::GuidBytes& b) {
  Guid g;
  g.bytes = b;
  return g;
}
}  // namespace

PSGptDriver::PSGptDriver() : context_(std::make_unique<StoreGptContext>(*this)) {}

PSGptDriver::~PSGptDriver() { Clear(); }

void PSGptDriver::Clear() {
  arrays_.clear();
  pending_.clear();
  portions_.clear();
}

Gpt::GptPartitions* PSGptDriver::GetArray(ObjectId diskId) {
  auto it = arrays_.find(diskId);
  return it == arrays_.end() ? nullptr : it->second.get();
}

void PSGptDriver::TakeKnownTables(PSDriver& before, const std::set<ObjectId>& disks) {
  auto* same = dynamic_cast<PSGptDriver*>(&before);
  if (!same) return;
  for (auto& [diskId, array] : same->known_)
    if (disks.count(diskId)) known_[diskId] = std::move(array);
}

// A disk whose GPT cannot be read keeps the table the driver last knew of
// it (a full refresh makes a new driver, which takes over the tables of the
// one before: TakeKnownTables; without one the protective partition stays
// in the layer) and is refused edits until it reads again; it is never
// taken for a disk without a GPT.
Common::Error PSGptDriver::ProcessDisks(const PortionMap& raw, const PortionMap& lower) {
  Clear();
  unreachable_.clear();
  GptTrace("Enter to process disks in Gpt Driver (id = %u)", GetId());
  if (&raw != &raw_) raw_ = raw;
  if (&lower != &lower_) lower_ = lower;
  portions_ = lower_;
  windows_.clear();
  for (auto& [id, portion] : raw_) {
    GetRawLocationVisitor v;
    portion.GetLocation().Accept(v);
    if (v.found) windows_.emplace(v.diskId, &portion.GetWindow());
  }
  Common::Error e = RebuildPortions();
  for (auto it = known_.begin(); it != known_.end();)
    it = arrays_.count(it->first) ? std::next(it) : known_.erase(it);
  GptTrace("Exit from process disks in Gpt Driver (id = %u)", GetId());
  return e;
}

PSPortion PSGptDriver::MakePortion(ObjectId diskId, const Gpt::GptEntry& element, std::uint32_t index) {
  const std::uint64_t length = element.lastLba - element.firstLba + 1;
  auto location = std::make_unique<GptLocation>(diskId, element.firstLba, length, index, ToGuid(element.uniqueGuid),
                                                ToGuid(element.typeGuid), windows_.at(diskId));
  return PSPortion(GetId(), std::move(location), IsEntryEmpty(element), SimpleDiskRestricted::Healthy);
}

Common::Error PSGptDriver::LoadDisk(PortionMap& into, ObjectId diskId, std::uint64_t first, std::uint64_t length,
                                   const std::map<Codec::GuidBytes, ObjectId>* keepIds) {
  if (!arrays_.count(diskId)) {
    auto window = windows_.find(diskId);
    if (window == windows_.end()) return Common::Error(CORVANE_HERE, Msg::Id::PsDiskNotFound, Msg::PsDiskNotFound);
    auto array = std::make_unique<Gpt::GptPartitions>(window->second, first, length);
    if (Common::Error e = array->Refresh(); e.HasError()) {
      if (!IsUnreadable(e)) {
        known_.erase(diskId);
        return e;
      }
      unreachable_[diskId] = Unread{window->second, first, length};
      const auto last = known_.find(diskId);
      if (last == known_.end()) return e;
      array = last->second->Clone();
      array->SetDisk(window->second);
    } else {
      unreachable_.erase(diskId);
      known_[diskId] = array->Clone();
    }
    arrays_[diskId] = std::move(array);
  }
  std::uint32_t counter = 0;
  for (const Gpt::GptEntry& element : arrays_.at(diskId)->ListRegions()) {
    PSPortion portion = MakePortion(diskId, element, counter);
    if (keepIds && !IsEntryEmpty(element)) {
      auto known = keepIds->find(element.uniqueGuid);
      if (known != keepIds->end()) portion.SetId(known->second);
    }
    into.emplace(portion.GetId(), portion);
    if (!IsEntryEmpty(element)) ++counter;
  }
  return Common::Error();
}

Common::Error PSGptDriver::RebuildPortions() {
  PortionMap next;
  std::set<ObjectId> handled, remade;
  for (auto& [id, portion] : portions_) {
    IsEfiTypeVisitor v;
    portion.GetLocation().Accept(v);
    if (v.kind == 1) {
      if (handled.count(v.diskId)) continue;
      handled.insert(v.diskId);
      Common::Error e = LoadDisk(next, v.diskId, v.start, v.entryLength);
      if (e.HasError()) {
        next.emplace(id, portion);
        handled.erase(v.diskId);
      }
    } else if (v.kind == 2 && portion.GetDriverId() == GetId()) {
      remade.insert(v.diskId);
    } else {
      next.emplace(id, portion);
    }
  }
  // Every disk of the driver gets its free ranges anew, also one whose
  // partitions left no gap before the edit.
  for (auto& [diskId, array] : arrays_)
    if (!handled.count(diskId)) remade.insert(diskId);
  for (ObjectId diskId : remade) {
    if (handled.count(diskId) || !arrays_.count(diskId)) continue;
    std::uint32_t counter = 0;
    for (const Gpt::GptEntry& element : arrays_.at(diskId)->ListRegions()) {
      if (IsEntryEmpty(element)) {
        PSPortion portion = MakePortion(diskId, element, counter);
        next.emplace(portion.GetId(), portion);
      } else {
        ++counter;
      }
    }
  }
  portions_.swap(next);
  return Common::Error();
}

PSPortion& PSGptDriver::GetPortion(const NamedVars::Bag& params) {
  const ObjectId id = GetVerified<ULong>(params, Keys::kPortionID);
  auto it = portions_.find(id);
  if (it == portions_.end()) throw Gpt::Error(Common::Error(CORVANE_HERE, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound));
  return it->second;
}

PSGptDriver::Named PSGptDriver::NameGptPartition(const NamedVars::Bag& params, const Common::ErrorLocation& where) {
  PSPortion& p = GetPortion(params);
  GetGptIdVisitor v;
  p.GetLocation().Accept(v);
  Gpt::GptPartitions* array = v.found ? GetArray(v.diskId) : nullptr;
  if (!array) throw Gpt::Error(Common::Error(where, Msg::Id::PsDiskNotFound, Msg::PsDiskNotFound));
  RefuseIfUnreachable(v.diskId, where);
  return Named{&p, v.unique, v.diskId, v.start, v.length, array};
}

void PSGptDriver::RefuseIfUnreachable(ObjectId diskId, const Common::ErrorLocation& where) const {
  if (unreachable_.count(diskId))
    throw Gpt::Error(Common::Error(where, Msg::Id::PsDriveNotReachable, Msg::PsDriveNotReachable));
}

Common::Result PSGptDriver::CreatePortion(const NamedVars::Bag& params) {
  try {
    const ObjectId diskId = GetVerified<ULong>(params, Keys::kDiskID);
    RefuseIfUnreachable(diskId, CORVANE_HERE);
    Gpt::GptPartitions* array = GetArray(diskId);
    if (!array) throw Gpt::Error(Common::Error(CORVANE_HERE, Msg::Id::PsDiskNotFound, Msg::PsDiskNotFound));
    const std::uint64_t start = GetVerified<unsigned long long>(params, Keys::kStart);
    const std::uint64_t size = GetVerified<unsigned long long>(params, Keys::kSize);
    const std::uint32_t index = params.Has(Keys::kIndex) ? params.Get<unsigned int>(Keys::kIndex) : 0u;
    const Guid type = GetVerified<Guid>(params, Keys::kPartitionType);
    const std::u16string name =
        NamedVars::GetOrDefault<std::u16string>(params, Keys::kFriendlyName, u"Basic data partition");
    const Guid unique = array->Create(start, size, type, name);
    auto location = std::make_unique<GptLocation>(diskId, start, size, index, unique, type, windows_.at(diskId));
    PSPortion portion(GetId(), std::move(location), false, SimpleDiskRestricted::Healthy);
    const ObjectId id = portion.GetId();
    portions_.emplace(id, portion);
    ThrowIfError(RebuildPortions());
    return Common::Result{static_cast<std::int32_t>(id), Common::Error()};
  } catch (const Fdisk::Error& e) {
    return Common::MakeErrorResult(e);
  }
}

Common::Error PSGptDriver::DeletePortion(const NamedVars::Bag& params) {
  try {
    Named n = NameGptPartition(params, CORVANE_HERE);
    n.array->Delete(n.unique);
    portions_.erase(n.portion->GetId());
    return RebuildPortions();
  } catch (const Fdisk::Error& e) {
    return e;
  }
}

void PSGptDriver::Move(const NamedVars::Bag& params) {
  Named n = NameGptPartition(params, CORVANE_HERE);
  const std::uint64_t start = params.Has(Keys::kStart) ? params.Get<unsigned long long>(Keys::kStart) : n.start;
  const std::uint64_t size = params.Has(Keys::kSize) ? params.Get<unsigned long long>(Keys::kSize) : n.length;
  if (start == n.start && size == n.length) return;
  n.array->Move(n.unique, start, size);
  // The portion keeps its id; its location and window are made anew over the
  // new extent, so reads and writes through it reach the partition's new place.
  auto& old = static_cast<GptLocation&>(n.portion->GetLocation());
  auto location = std::make_unique<GptLocation>(n.diskId, start, size, old.GetIndex(), n.unique, old.GetTypeGuid(),
                                                windows_.at(n.diskId));
  PSPortion moved(GetId(), std::move(location), false, SimpleDiskRestricted::Healthy);
  const ObjectId id = n.portion->GetId();
  moved.SetId(id);
  portions_.erase(id);
  portions_.emplace(id, moved);
}

void PSGptDriver::SetType(const NamedVars::Bag& params) {
  Named n = NameGptPartition(params, CORVANE_HERE);
  if (params.Has(Keys::kPartitionType)) n.array->SetType(n.unique, params.Get<Guid>(Keys::kPartitionType));
}

void PSGptDriver::SetName(const NamedVars::Bag& params) {
  Named n = NameGptPartition(params, CORVANE_HERE);
  if (params.Has(Keys::kFriendlyName)) n.array->SetName(n.unique, params.Get<std::u16string>(Keys::kFriendlyName));
}

void PSGptDriver::SetFlagPartitionAsHardwarePart(const NamedVars::Bag& params) {
  Named n = NameGptPartition(params, CORVANE_HERE);
  if (params.Has(Keys::kFlagPartitionAsHardwarePart))
    n.array->SetNeedForSystemFlag(n.unique, params.Get<bool>(Keys::kFlagPartitionAsHardwarePart));
}

// The steps run on the table and the portions as they are; when one of them
// is refused, both go back to what they were before the request.
Common::Error PSGptDriver::ChangePortion(const NamedVars::Bag& params) {
  try {
    const Named n = NameGptPartition(params, CORVANE_HERE);
    std::unique_ptr<Gpt::GptPartitions> savedArray = n.array->Clone();
    PortionMap savedPortions = portions_;
    try {
      Move(params);
      SetType(params);
      SetName(params);
      SetFlagPartitionAsHardwarePart(params);
    } catch (const Fdisk::Error&) {
      arrays_[n.diskId] = std::move(savedArray);
      portions_ = std::move(savedPortions);
      throw;
    }
  } catch (const Fdisk::Error& e) {
    return e;
  }
  return RebuildPortions();
}

// Pending MBR drivers first (the protective MBR goes before the GPT that it
// protects), then every array. The first failure ends the commit and is
// reported; the driver then reads its disks again, so that its view is what
// the disks hold and nothing of the failed request is written later.
Common::Error PSGptDriver::Commit() {
  try {
    while (!pending_.empty()) {
      Common::Error e = pending_.front()->Commit();
      if (e.HasError()) throw e;
      pending_.pop_front();
    }
    for (auto& [diskId, array] : arrays_) {
      array->Write();
      // A GPT taken off the disk leaves nothing to know of it.
      if (dynamic_cast<Gpt::GptPartitionsRemover*>(array.get()))
        known_.erase(diskId);
      else
        known_[diskId] = array->Clone();
    }
  } catch (const Common::Error&) {
    ReloadDisks();
    throw;
  }
  return Common::Error();
}

void PSGptDriver::ReloadDisks() {
  std::set<ObjectId> pendingDrivers;
  for (const auto& driver : pending_) pendingDrivers.insert(driver->GetId());
  pending_.clear();
  // Other layers' portions stay (but not those of a deployment that did not
  // happen); this driver's partitions keep their ids by GUID.
  std::map<Codec::GuidBytes, ObjectId> ids;
  PortionMap next;
  for (auto& [id, portion] : portions_) {
    GetGptIdVisitor v;
    portion.GetLocation().Accept(v);
    if (v.found && portion.GetDriverId() == GetId()) {
      if (!v.unique.IsZero()) ids.emplace(v.unique.bytes, id);
    } else if (!pendingDrivers.count(portion.GetDriverId())) {
      next.emplace(id, portion);
    }
  }
  // A disk that cannot be read keeps the table of before the request and is
  // refused edits until it reads again (Reach).
  std::map<ObjectId, std::unique_ptr<Gpt::GptPartitions>> reread;
  for (auto& [diskId, array] : arrays_) {
    std::unique_ptr<Gpt::GptPartitions> fresh;
    const Common::Error e = array->Reread(fresh);
    if (e.IsOk()) {
      known_[diskId] = fresh->Clone();
      reread.emplace(diskId, std::move(fresh));
    } else if (IsUnreadable(e)) {
      unreachable_[diskId] = Unread{array->Disk(), array->GetStart(), array->GetLength()};
      if (const auto last = known_.find(diskId); last != known_.end()) reread.emplace(diskId, last->second->Clone());
    } else {
      known_.erase(diskId);
    }
  }
  // A disk that reads without a GPT shows what the layer below has of it.
  for (auto& [id, portion] : lower_) {
    IsEfiTypeVisitor mbr;
    portion.GetLocation().Accept(mbr);
    GetRawLocationVisitor raw;
    portion.GetLocation().Accept(raw);
    const ObjectId diskId = raw.found ? raw.diskId : mbr.diskId;
    if ((raw.found || mbr.diskId != 0) && arrays_.count(diskId) && !reread.count(diskId)) next.emplace(id, portion);
  }
  arrays_ = std::move(reread);
  for (auto& [diskId, array] : arrays_) {
    Common::Error dropped = LoadDisk(next, diskId, 0, 0, &ids);  // the table is loaded: nothing can fail
    (void)dropped;
  }
  portions_.swap(next);
}

Common::Error PSGptDriver::Reach(ObjectId diskId) {
  const auto it = unreachable_.find(diskId);
  if (it == unreachable_.end()) return Common::Error();
  std::unique_ptr<Gpt::GptPartitions> fresh;
  const Common::Error e = Gpt::GptPartitions::ReadFrom(it->second.window, it->second.first, it->second.length, fresh);
  if (e.HasError() && IsUnreadable(e)) return NotReachable(CORVANE_HERE, e);
  unreachable_.erase(it);
  if (fresh) {
    known_[diskId] = fresh->Clone();
    arrays_[diskId] = std::move(fresh);
  } else {
    known_.erase(diskId);
    arrays_.erase(diskId);
  }
  try {
    ShowDisk(diskId);
  } catch (const Common::Error& failed) {
    return failed;
  }
  return Common::Error();
}

void PSGptDriver::ShowDisk(ObjectId diskId) {
  auto lowerDisk = [](PSPortion& portion) {
    IsEfiTypeVisitor scheme;
    portion.GetLocation().Accept(scheme);
    GetRawLocationVisitor raw;
    portion.GetLocation().Accept(raw);
    return raw.found ? raw.diskId : scheme.diskId;
  };
  std::map<Codec::GuidBytes, ObjectId> ids;
  for (auto it = portions_.begin(); it != portions_.end();) {
    GetGptIdVisitor v;
    it->second.GetLocation().Accept(v);
    const bool mine = v.found && it->second.GetDriverId() == GetId() && v.diskId == diskId;
    if (mine && !v.unique.IsZero()) ids.emplace(v.unique.bytes, it->first);
    const auto below = lower_.find(it->first);
    if (mine || (below != lower_.end() && lowerDisk(below->second) == diskId))
      it = portions_.erase(it);
    else
      ++it;
  }
  if (arrays_.count(diskId)) {
    ThrowIfError(LoadDisk(portions_, diskId, 0, 0, &ids));
    return;
  }
  for (auto& [id, portion] : lower_)
    if (lowerDisk(portion) == diskId) portions_.emplace(id, portion);
}

Common::Error PSGptDriver::Deploy(PSDriverFactory*, const PortionMap&, const PortionMap&, const NamedVars::Bag&) {
  return Common::Error();
}

Common::Error PSGptDriver::Deploy(PSDriverFactory* factory, const DiskMap& disks, const PortionMap& portions,
                                  const NamedVars::Bag& params) {
  auto mbr = std::make_unique<PSMbrDriver>();
  if (Common::Error e = mbr->Deploy(factory, disks, portions, params); e.HasError()) return e;
  for (const auto& [diskId, disk] : disks) {
    SimpleDisk* device = disk->GetSimpleDisk();
    std::unique_ptr<Gpt::GptPartitions> made;
    Gpt::GptPartitions* array = GetArray(diskId);
    if (!array) {
      made = std::make_unique<Gpt::GptPartitions>(device, 1, 0xFFFFFFFF);
      array = made.get();
    }
    if (Common::Error e = array->Initialize(); e.HasError()) return e;
    // The protective partition covers the whole disk after sector 0, capped
    // at what an MBR entry can hold, so that other tools accept it.
    const std::uint64_t size = std::min<std::uint64_t>(device->GetSize(), 0xFFFFFFFF);
    NamedVars::Bag bag;
    ThrowIfError(bag.Set(Keys::kDiskID, ULong(diskId)));
    ThrowIfError(bag.Set(Keys::kStart, 1ull));
    ThrowIfError(bag.Set(Keys::kSize, static_cast<unsigned long long>(size)));
    ThrowIfError(bag.Set(Keys::kPrimaryFlag, true));
    ThrowIfError(bag.Set(Keys::kType, ULong(0xEE)));
    ThrowIfError(bag.Set(Keys::kBeginAligned, false));
    ThrowIfError(bag.Set(Keys::kEndAligned, false));
    Common::Result r = mbr->CreatePortion(bag);
    if (r.HasError()) return r.error;
    if (made) arrays_[diskId] = std::move(made);
  }
  PortionMap mine = mbr->GetPortions();
  pending_.push_back(std::move(mbr));
  for (const auto& [diskId, disk] : disks) windows_.emplace(diskId, disk->GetSimpleDisk());
  for (const auto& [id, portion] : mine) portions_.emplace(id, portion);
  return RebuildPortions();
}

// Takes the GPT off the disks at the next Commit: sector 0 first, so that no
// protective partition is left to claim the disk, then both GPT headers.
void PSGptDriver::RemoveFrom(const std::map<ObjectId, SimpleDisk*>& devices) {
  auto mbr = std::make_unique<PSMbrDriver>();
  for (const auto& [diskId, device] : devices) {
    Gpt::GptPartitions* array = GetArray(diskId);
    if (!array) continue;
    mbr->AddEmptyList(diskId, device);
    Mbr::Partitions& list = *mbr->GetList(diskId);
    // Keeps the boot code of sector 0 when it can be read. Whatever Load
    // refuses (an unreadable sector, a damaged table) is cleared just below,
    // so its error is not needed.
    static_cast<void>(list.Load());
    list.ClearTableInImage();
    list.Records().clear();
    arrays_[diskId] = std::make_unique<Gpt::GptPartitionsRemover>(*array);
  }
  pending_.push_back(std::move(mbr));
}

Common::Error PSGptDriver::Remove(PSDriverFactory*, const DiskMap& disks, const PortionMap&, const NamedVars::Bag&) {
  std::map<ObjectId, SimpleDisk*> devices;
  for (const auto& [diskId, disk] : disks) {
    if (Unreachable(diskId)) return Common::Error(CORVANE_HERE, Msg::Id::PsDriveNotReachable, Msg::PsDriveNotReachable);
    devices.emplace(diskId, disk->GetSimpleDisk());
  }
  RemoveFrom(devices);
  return Common::Error();
}

Common::Error PSGptDriver::Remove(PSDriverFactory*, const PortionMap&, const PortionMap& portions,
                                  const NamedVars::Bag&) {
  std::map<ObjectId, SimpleDisk*> devices;
  for (const auto& [id, portion] : portions) {
    IsEfiTypeVisitor v;
    portion.GetLocation().Accept(v);
    GetRawLocationVisitor raw;
    portion.GetLocation().Accept(raw);
    const ObjectId diskId = raw.found ? raw.diskId : v.diskId;
    if (Unreachable(diskId)) return Common::Error(CORVANE_HERE, Msg::Id::PsDriveNotReachable, Msg::PsDriveNotReachable);
    auto window = windows_.find(diskId);
    if (window != windows_.end() && arrays_.count(diskId)) devices.emplace(diskId, window->second);
  }
  RemoveFrom(devices);
  return Common::Error();
}

// A disk whose GPT could not be read counts too: the driver stays, to refuse
// its edits until it reads.
PortionMap PSGptDriver::StoreGptContext::GetStoredPortions() const {
  PortionMap result;
  const auto byDisk = RawPortionsByDisk(driver_.raw_);
  auto add = [&](ObjectId diskId) {
    auto it = byDisk.find(diskId);
    if (it != byDisk.end()) result.emplace(it->second->GetId(), *it->second);
  };
  for (const auto& [diskId, array] : driver_.arrays_) add(diskId);
  for (const auto& [diskId, unread] : driver_.unreachable_) add(diskId);
  return result;
}

// Both headers and both arrays whole.
std::map<ObjectId, std::list<std::uint64_t>> PSGptDriver::StoreGptContext::GetStoredSectors() const {
  std::map<ObjectId, std::list<std::uint64_t>> result;
  const auto byDisk = RawPortionsByDisk(driver_.raw_);
  for (const auto& [diskId, array] : driver_.arrays_) {
    auto it = byDisk.find(diskId);
    if (it == byDisk.end()) continue;
    std::list<std::uint64_t> sectors;
    const std::uint64_t n = array->GetArraySectorCount();
    for (std::uint64_t i = 0; i <= n; ++i) {
      sectors.push_back(array->GetHeaderLba() + i);
      sectors.push_back(array->GetAlternateLba() - i);
    }
    result.emplace(it->second->GetId(), sectors);
  }
  return result;
}

}  // namespace Fdisk
