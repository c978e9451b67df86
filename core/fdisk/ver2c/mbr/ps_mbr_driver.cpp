#include "core/fdisk/ver2c/mbr/ps_mbr_driver.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <set>

#include "core/common/trace.h"
#include "core/fdisk/ver2c/raw/ps_raw_driver.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "core/include/fdisk/ver2c/named_vars_tools.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk {

namespace {
using NamedVars::GetVerified;
using NamedVars::ULong;


class GetLocationVisitor : public LocationVisitor {
 public:
  void VisitMbr(MbrLocation& l) override {
    found = true;
    start = l.GetStart();
    length = l.GetLength();
    diskId = l.GetDiskId();
  }
  bool found = false;
  std::uint64_t start = 0, length = 0;
  ObjectId diskId = 0;
};
}  // namespace

PSMbrDriver::PSMbrDriver() : location_(std::make_unique<StoreMbrLocation>(*this)) {}

PSMbrDriver::~PSMbrDriver() { Clear(); }

void PSMbrDriver::Clear() {
  lists_.clear();
  starts_.clear();
  portions_.clear();
  cleared_.clear();
  known_.clear();
  unreachable_.clear();
}

Mbr::Partitions* PSMbrDriver::GetList(ObjectId diskId) {
  auto it = lists_.find(diskId);
  return it == lists_.end() ? nullptr : it->second.get();
}

// A disk whose tables cannot be read keeps the list the driver last knew of
// it (a full refresh makes a new driver, which takes over the lists of the
// one before: TakeKnownTables) and is refused edits until it reads again;
// it is never taken for a disk without a table.
Common::Error PSMbrDriver::ProcessDisks(const PortionMap&, const PortionMap& lower) {
  auto known = std::move(known_);
  Clear();
  TraceCategoryF(30, "Enter to process disks in Mbr Driver (id = %u)", GetId());
  if (&lower != &lower_) lower_ = lower;
  for (const auto& [id, portion] : lower_) {
    GetRawLocationVisitor raw;
    portion.GetLocation().Accept(raw);
    if (raw.found) {
      SimpleDisk* device = &portion.GetWindow();
      auto list = std::make_unique<Mbr::Partitions>(device);
      const Common::Error loaded = list->Load();
      if (loaded.HasError() && IsUnreadable(loaded)) {
        unreachable_[raw.diskId] = device;
        auto last = known.find(raw.diskId);
        list = last == known.end() ? nullptr : std::move(last->second);
        if (list) list->SetDisk(device);
      } else if (loaded.HasError()) {
        list = nullptr;
      }
      if (list) {
        known_[raw.diskId] = std::make_unique<Mbr::Partitions>(*list);
        lists_[raw.diskId] = std::move(list);
        continue;
      }
    }
    portions_.emplace(id, portion);
  }
  SyncPortions();
  TraceCategoryF(30, "Exit from process disks in Mbr Driver (id = %u)", GetId());
  return Common::Error();
}

std::unique_ptr<MbrLocation> PSMbrDriver::MakeLocation(ObjectId diskId, const Mbr::Partitions& list,
                                                       const Mbr::PartitionInfo& r, bool limitLength) const {
  const std::uint64_t length = limitLength ? std::min<std::uint64_t>(r.Length(), list.GetAddressableSize())
                                           : r.Length();
  return std::make_unique<MbrLocation>(diskId, r.start, length, r.Length(), r.RelativeStart(), r.GetType(),
                                       list.Disk(), r.tableSector != 0 ? 1 : 0, r.Status() == 0x80, r.numbers);
}

// Rebuilds the portions from the lists. A data partition whose first sector
// is known keeps its portion id; its location is made anew, so its window
// always covers where the partition lies now.
void PSMbrDriver::SyncPortions() {
  PortionMap fresh;
  std::map<ObjectId, std::map<std::uint64_t, ObjectId>> freshStarts;
  for (auto& [diskId, list] : lists_) {
    auto& old = starts_[diskId];
    auto& now = freshStarts[diskId];
    list->Renumber();
    for (const Mbr::PartitionInfo& r : list->GetRegions()) {
      PSPortion portion(GetId(), MakeLocation(diskId, *list, r, true), r.GetType() == 0, SimpleDiskRestricted::Healthy);
      auto known = old.find(r.start);
      if (known != old.end() && r.GetType() != 0) portion.SetId(known->second);
      now[r.start] = portion.GetId();
      fresh.emplace(portion.GetId(), portion);
    }
  }
  for (const auto& [id, portion] : portions_)
    if (portion.GetDriverId() != GetId()) fresh.emplace(id, portion);
  portions_.swap(fresh);
  starts_.swap(freshStarts);
}

void PSMbrDriver::RefuseIfUnreachable(ObjectId diskId, const Common::ErrorLocation& where) const {
  if (unreachable_.count(diskId))
    throw Mbr::Error(Common::Error(where, Msg::Id::PsDriveNotReachable, Msg::PsDriveNotReachable));
}

ObjectId PSMbrDriver::CreatePortion(ObjectId diskId, std::uint64_t start, std::uint64_t size, std::uint32_t type,
                                    bool primary, bool beginAligned, bool endAligned) {
  RefuseIfUnreachable(diskId, CORVANE_HERE);
  Mbr::Partitions* list = GetList(diskId);
  if (!list) throw Mbr::Error(Common::Error(CORVANE_HERE, Msg::Id::PsDiskNotFound, Msg::PsDiskNotFound));
  // Edits run on a copy of the list: a refused request leaves no trace.
  Mbr::Partitions copy(*list);
  const Mbr::PartitionInfo r =
      copy.Create(start, size, primary, static_cast<std::int32_t>(type), beginAligned, endAligned);
  list->Swap(copy);
  PSPortion portion(GetId(), MakeLocation(diskId, *list, r, false), false, SimpleDiskRestricted::Healthy);
  const ObjectId id = portion.GetId();
  portions_.emplace(id, portion);
  starts_[diskId][r.start] = id;
  SyncPortions();
  return id;
}

Common::Result PSMbrDriver::CreatePortion(const NamedVars::Bag& params) {
  try {
    const bool primary = GetVerified<bool>(params, Keys::kPrimaryFlag);
    const std::uint32_t type = GetVerified<ULong>(params, Keys::kType);
    const std::uint64_t size = GetVerified<unsigned long long>(params, Keys::kSize);
    const std::uint64_t start = GetVerified<unsigned long long>(params, Keys::kStart);
    const ObjectId diskId = GetVerified<ULong>(params, Keys::kDiskID);
    const bool beginAligned = params.Has(Keys::kBeginAligned) ? params.Get<bool>(Keys::kBeginAligned) : true;
    const bool endAligned = params.Has(Keys::kEndAligned) ? params.Get<bool>(Keys::kEndAligned) : true;
    const ObjectId id = CreatePortion(diskId, start, size, type, primary, beginAligned, endAligned);
    return Common::Result{static_cast<std::int32_t>(id), Common::Error()};
  } catch (const Fdisk::Error& e) {
    return Common::MakeErrorResult(e);
  }
}

PSPortion& PSMbrDriver::OwnPortion(const NamedVars::Bag& params, const Common::ErrorLocation& where) {
  const ObjectId id = GetVerified<ULong>(params, Keys::kPortionID);
  auto it = portions_.find(id);
  if (it == portions_.end()) throw Mbr::Error(Common::Error(where, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound));
  return it->second;
}

Common::Error PSMbrDriver::DeletePortion(const NamedVars::Bag& params) {
  try {
    PSPortion& portion = OwnPortion(params, CORVANE_HERE);
    const ObjectId id = portion.GetId();
    GetLocationVisitor where;
    portion.GetLocation().Accept(where);
    Mbr::Partitions* list = where.found ? GetList(where.diskId) : nullptr;
    if (!list) throw Mbr::Error(Common::Error(CORVANE_HERE, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound));
    RefuseIfUnreachable(where.diskId, CORVANE_HERE);
    Mbr::Partitions copy(*list);
    copy.Delete(where.start);
    list->Swap(copy);
    portions_.erase(id);
    starts_[where.diskId].erase(where.start);
    SyncPortions();
    return Common::Error();
  } catch (const Fdisk::Error& e) {
    return e;
  }
}

// Every step works on one copy of the disk's list, which replaces the list
// only when all of them succeeded: a request refused half-way leaves the
// list, the start map and the portion as they were.
Common::Error PSMbrDriver::ChangePortion(const NamedVars::Bag& params) {
  try {
    PSPortion& portion = OwnPortion(params, CORVANE_HERE);
    const ObjectId id = portion.GetId();
    GetLocationVisitor where;
    portion.GetLocation().Accept(where);
    Mbr::Partitions* list = where.found ? GetList(where.diskId) : nullptr;
    if (!list) throw Mbr::Error(Common::Error(CORVANE_HERE, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound));
    RefuseIfUnreachable(where.diskId, CORVANE_HERE);
    Mbr::Partitions work(*list);
    std::uint64_t at = where.start;  // the partition's first sector as the steps move it

    {  // start and size
      std::uint64_t start = params.Has(Keys::kStart) ? params.Get<unsigned long long>(Keys::kStart) : at;
      std::uint64_t size = params.Has(Keys::kSize) ? params.Get<unsigned long long>(Keys::kSize) : where.length;
      if (start != at || size != where.length) at = work.MoveOn(at, start, size).start;
    }
    if (params.Has(Keys::kType)) work.ChangeType(at, static_cast<std::int32_t>(params.Get<ULong>(Keys::kType)));
    if (params.Has(Keys::kHiddenFlag)) work.SetHidden(at, params.Get<Mbr::HiddenMode>(Keys::kHiddenFlag));
    if (params.Has(Keys::kPrimaryFlag)) at = work.ChangePrimaryFlag(at, params.Get<bool>(Keys::kPrimaryFlag)).start;
    if (params.Has(Keys::kActiveBootStatus))
      work.SetStatus(at, params.Get<bool>(Keys::kActiveBootStatus) ? 0x80 : 0x00);

    list->Swap(work);
    // The portion keeps its id at its new place; the rebuild makes its
    // location anew from the list.
    auto& starts = starts_[where.diskId];
    starts.erase(where.start);
    starts[at] = id;
    SyncPortions();
    return Common::Error();
  } catch (const Common::Error& e) {
    return e;
  }
}

void PSMbrDriver::Show(ObjectId diskId, std::unique_ptr<Mbr::Partitions> list) {
  const auto rawPortions = RawPortionsByDisk(lower_);
  const auto raw = rawPortions.find(diskId);
  if (list) {
    known_[diskId] = std::make_unique<Mbr::Partitions>(*list);
    lists_[diskId] = std::move(list);
    if (raw != rawPortions.end()) portions_.erase(raw->second->GetId());
  } else {
    known_.erase(diskId);
    lists_.erase(diskId);
    starts_.erase(diskId);
    if (raw != rawPortions.end()) portions_.emplace(raw->second->GetId(), *raw->second);
  }
  SyncPortions();
}

void PSMbrDriver::TakeKnownTables(PSDriver& before, const std::set<ObjectId>& disks) {
  auto* same = dynamic_cast<PSMbrDriver*>(&before);
  if (!same) return;
  for (auto& [diskId, list] : same->known_)
    if (disks.count(diskId)) known_[diskId] = std::move(list);
}

std::unique_ptr<Mbr::Partitions> PSMbrDriver::LastKnown(ObjectId diskId, SimpleDisk* device) const {
  const auto last = known_.find(diskId);
  if (last == known_.end()) return nullptr;
  auto copy = std::make_unique<Mbr::Partitions>(*last->second);
  copy->SetDisk(device);
  return copy;
}

// A write that failed may have left some tables written and others not, so
// the list of that disk is read again: the driver goes on from what is on
// the disk, and nothing of the failed request is written later. A disk that
// cannot be read back keeps the list of before the request and is refused
// edits until it reads again (Reach); a disk that reads without an MBR
// passes through this layer.
void PSMbrDriver::ReloadDisk(ObjectId diskId, SimpleDisk* device) {
  auto reread = std::make_unique<Mbr::Partitions>(device);
  const Common::Error loaded = reread->Load();
  if (loaded.HasError() && IsUnreadable(loaded)) {
    unreachable_[diskId] = device;
    Show(diskId, LastKnown(diskId, device));
    return;
  }
  Show(diskId, loaded.IsOk() ? std::move(reread) : nullptr);
}

Common::Error PSMbrDriver::Reach(ObjectId diskId) {
  const auto it = unreachable_.find(diskId);
  if (it == unreachable_.end()) return Common::Error();
  auto list = std::make_unique<Mbr::Partitions>(it->second);
  const Common::Error loaded = list->Load();
  if (loaded.HasError() && IsUnreadable(loaded)) return NotReachable(CORVANE_HERE, loaded);
  unreachable_.erase(it);
  Show(diskId, loaded.IsOk() ? std::move(list) : nullptr);
  return Common::Error();
}

Common::Error PSMbrDriver::Commit() {
  while (!cleared_.empty()) {
    auto [diskId, list] = std::move(cleared_.front());
    cleared_.pop_front();
    try {
      ThrowIfError(list->Commit());
    } catch (const Common::Error&) {
      ReloadDisk(diskId, list->Disk());
      throw;
    }
    known_.erase(diskId);
  }
  for (auto& [diskId, list] : lists_) {
    try {
      ThrowIfError(list->Commit());
    } catch (const Common::Error&) {
      ReloadDisk(diskId, list->Disk());
      throw;
    }
    known_[diskId] = std::make_unique<Mbr::Partitions>(*list);
  }
  return Common::Error();
}

Common::Error PSMbrDriver::Deploy(PSDriverFactory*, const PortionMap& lower, const PortionMap&,
                                  const NamedVars::Bag&) {
  for (const auto& [key, portion] : lower) {
    if (lists_.count(key)) continue;
    auto list = std::make_unique<Mbr::Partitions>(&portion.GetWindow());
    list->Reset();
    lists_[key] = std::move(list);
  }
  return Common::Error();
}

Common::Error PSMbrDriver::Deploy(PSDriverFactory*, const DiskMap& disks, const PortionMap&, const NamedVars::Bag&) {
  for (const auto& [diskId, disk] : disks) {
    if (lists_.count(diskId)) continue;
    auto list = std::make_unique<Mbr::Partitions>(disk->GetSimpleDisk());
    list->Reset();
    lists_[diskId] = std::move(list);
  }
  SyncPortions();
  return Common::Error();
}

void PSMbrDriver::AddEmptyList(ObjectId diskId, SimpleDisk* device) {
  if (lists_.count(diskId)) return;
  auto list = std::make_unique<Mbr::Partitions>(device);
  list->Reset();
  lists_[diskId] = std::move(list);
}

// Takes the MBR off every disk that a given portion lies on: the table of
// sector 0 is cleared at the next Commit (the boot code stays), and the disk
// passes through this layer unchanged from then on.
Common::Error PSMbrDriver::Remove(PSDriverFactory*, const PortionMap&, const PortionMap& portions,
                                  const NamedVars::Bag&) {
  std::set<ObjectId> disks;
  for (const auto& [id, portion] : portions) {
    GetRawLocationVisitor raw;
    portion.GetLocation().Accept(raw);
    GetLocationVisitor mbr;
    portion.GetLocation().Accept(mbr);
    if (raw.found) disks.insert(raw.diskId);
    if (mbr.found) disks.insert(mbr.diskId);
  }
  for (ObjectId diskId : disks)
    if (unreachable_.count(diskId))
      return Common::Error(CORVANE_HERE, Msg::Id::PsDriveNotReachable, Msg::PsDriveNotReachable);
  for (ObjectId diskId : disks) {
    auto it = lists_.find(diskId);
    if (it == lists_.end()) continue;
    it->second->ClearTableInImage();
    it->second->Records().clear();
    cleared_.emplace_back(diskId, std::move(it->second));
    lists_.erase(it);
    starts_.erase(diskId);
    for (const auto& [id, portion] : lower_) {
      GetRawLocationVisitor raw;
      portion.GetLocation().Accept(raw);
      if (raw.found && raw.diskId == diskId) portions_.emplace(id, portion);
    }
  }
  SyncPortions();
  return Common::Error();
}

Common::Error PSMbrDriver::Remove(PSDriverFactory*, const DiskMap& disks, const PortionMap&, const NamedVars::Bag&) {
  for (const auto& [diskId, disk] : disks)
    if (Mbr::Partitions* list = GetList(diskId)) list->ZeroImage();
  return Common::Error();
}

// A disk whose tables could not be read counts too: the driver stays, to
// refuse its edits until it reads.
PortionMap PSMbrDriver::StoreMbrLocation::GetStoredPortions() const {
  PortionMap result;
  const auto byDisk = RawPortionsByDisk(driver_.lower_);
  auto add = [&](ObjectId diskId) {
    auto it = byDisk.find(diskId);
    if (it != byDisk.end()) result.emplace(it->second->GetId(), *it->second);
  };
  for (const auto& [diskId, list] : driver_.lists_) add(diskId);
  for (const auto& [diskId, device] : driver_.unreachable_) add(diskId);
  return result;
}

std::map<ObjectId, std::list<std::uint64_t>> PSMbrDriver::StoreMbrLocation::GetStoredSectors() const {
  std::map<ObjectId, std::list<std::uint64_t>> result;
  const auto byDisk = RawPortionsByDisk(driver_.lower_);
  for (const auto& [diskId, list] : driver_.lists_) {
    auto it = byDisk.find(diskId);
    if (it == byDisk.end()) continue;
    std::list<std::uint64_t> sectors;
    for (Mbr::PartitionIterator walk(list.get(), true); !walk.AtEnd(); walk.Next()) {
      const Mbr::PartitionInfo& r = walk.Front();
      if (IsExtendedPartitionType(static_cast<std::uint8_t>(r.GetType())) && r.start != 0) sectors.push_back(r.start);
    }
    result.emplace(it->second->GetId(), sectors);
  }
  return result;
}

}  // namespace Fdisk
