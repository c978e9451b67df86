#include "core/fdisk/ver2c/ps_manager.h"

#include <set>

#include "core/codec/mbr_codec.h"
#include "core/fdisk/ver2c/master.h"
#include "core/fdisk/ver2c/raw/ps_raw_driver.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "core/include/fdisk/ver2c/named_vars_tools.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk {

namespace {
[[noreturn]] void LayerNotFound(const Common::ErrorLocation& where) {
  throw Fdisk::Error(Common::Error(where, Msg::Id::PsLayerNotFound, Msg::PsLayerNotFound));
}
}  // namespace

PSManager::PSManager(ObjectId stageId, ObjectId computerId) : stageId_(stageId), computerId_(computerId) {}

Computer& PSManager::LookUpComputer() const { return Fdisk::LookUpComputer(stageId_, computerId_); }

void PSManager::Clear() {
  layers_.clear();
  raw_.reset();
  head_.reset();
  order_.clear();
}

PortionMap& PSManager::GetHeadLayer() {
  if (!head_) LayerNotFound(CORVANE_HERE);
  return layers_.at(*head_);
}

PortionMap& PSManager::GetRawLayer() {
  if (!raw_) LayerNotFound(CORVANE_HERE);
  return layers_.at(*raw_);
}

void PSManager::Refresh(std::int32_t mode) {
  if (mode == 1) return;
  if (mode == 2) {
    RefreshSift(order_);
    return;
  }
  if (mode != 0) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsInvalidParameter, Msg::PsInvalidParameter));

  Clear();
  Computer& computer = LookUpComputer();
  PSDriverFactory& factory = *computer.GetDriverFactory();
  factory.Reset();

  PSRawDriver& raw = factory.GetRawDriver();
  PortionMap empty;
  // Its failures leave disks out of the raw layer, nothing more.
  static_cast<void>(raw.ProcessDisks(computer.GetDisks(), empty));
  if (layers_.count(raw.GetId())) LayerNotFound(CORVANE_HERE);
  layers_.emplace(raw.GetId(), raw.GetPortions());
  raw_ = raw.GetId();
  computer.AddDriverDisks(raw.GetDisks());

  const PortionMap* below = &layers_.at(*raw_);
  for (PSDriver* driver : factory.CreateDrivers()) {
    // A driver that cannot read its tables holds no portions of those disks;
    // the refresh goes on with the layer below.
    static_cast<void>(driver->ProcessDisksDefault(layers_.at(*raw_), *below));
    if (layers_.count(driver->GetId())) LayerNotFound(CORVANE_HERE);
    layers_.emplace(driver->GetId(), driver->GetPortions());
    head_ = driver->GetId();
    computer.AddDriverDisks(driver->GetDisks());
    order_.push_back(driver->GetId());
    below = &layers_.at(*head_);
  }
  factory.DropEmptyDrivers();
  PruneOrder();
}

// Rebuilds the stack from the drivers that remain, without resetting the
// factory. `order` is the order as it stood before the clear, since Clear
// empties the recorded one.
void PSManager::RefreshSift(std::list<ObjectId> order) {
  Clear();
  Computer& computer = LookUpComputer();
  PSDriverFactory& factory = *computer.GetDriverFactory();
  PSRawDriver& raw = factory.GetRawDriver();
  if (order.empty()) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsDriverNotFound, Msg::PsDriverNotFound));
  if (layers_.count(raw.GetId())) LayerNotFound(CORVANE_HERE);
  layers_.emplace(raw.GetId(), raw.GetPortions());
  raw_ = raw.GetId();
  head_ = raw.GetId();
  if (order.front() == raw.GetId()) order.pop_front();
  for (ObjectId id : order) {
    PSDriver& driver = factory.GetDriver(id);
    // Each remaining driver re-reads what it holds from the layer below it;
    // one that cannot keeps no portions, as in a full refresh.
    static_cast<void>(driver.SiftRefresh(layers_.at(*head_)));
    const PortionMap& mine = driver.GetPortions();
    const PortionMap& rawLayer = layers_.at(*raw_);
    bool same = mine.size() == rawLayer.size();
    if (same) {
      for (auto a = mine.begin(), b = rawLayer.begin(); a != mine.end(); ++a, ++b)
        if (a->first != b->first || !(a->second == b->second)) {
          same = false;
          break;
        }
    }
    if (same) continue;
    if (layers_.count(id)) LayerNotFound(CORVANE_HERE);
    layers_.emplace(id, mine);
    head_ = id;
    computer.AddDriverDisks(driver.GetDisks());
    order_.push_back(id);
  }
  factory.DropEmptyDrivers();
  PruneOrder();
}

void PSManager::PruneOrder() {
  Computer& computer = LookUpComputer();
  const auto& drivers = computer.GetDriverFactory()->GetDrivers();
  order_.remove_if([&](ObjectId id) { return drivers.count(id) == 0; });
}

PSPortion& PSManager::FindPortion(ObjectId id) {
  for (auto& [driverId, layer] : layers_) {
    auto it = layer.find(id);
    if (it != layer.end()) return it->second;
  }
  throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound));
}

namespace {
// The disks a location lies on.
class DisksOfLocation : public LocationVisitor {
 public:
  void VisitMbr(MbrLocation& l) override { disks.insert(l.GetDiskId()); }
  void VisitGpt(GptLocation& l) override { disks.insert(l.GetDiskId()); }
  void VisitRaw(RawLocation& l) override { disks.insert(l.GetDiskId()); }
  void VisitLdm(LdmLocation& l) override {
    for (const auto& [key, extent] : l.GetExtents()) disks.insert(extent.diskId);
  }
  std::set<ObjectId> disks;
};

// 0x100401 with the cause behind it: how the manager reports what a driver
// refused or failed to write.
Common::Error ManagerError(const Common::ErrorLocation& where, const Common::Error& cause) {
  Common::Error e(where, Msg::Id::PsCodeNotImplemented, Msg::PsCodeNotImplemented);
  e.AddError(cause);
  return e;
}

PSPortion& HeadPortion(PSManager& manager, ObjectId id) {
  PortionMap& head = manager.GetHeadLayer();
  auto it = head.find(id);
  if (it == head.end()) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound));
  return it->second;
}

// Type 0xEE marks the protective entry of a GPT disk: a partition of that
// type makes every reader take the disk for a GPT disk and ignore the rest
// of its MBR. The GPT driver writes that entry through the MBR driver
// itself; no request may give a partition that type.
void RefuseProtectiveType(const NamedVars::Bag& params, const Common::ErrorLocation& where) {
  if (params.Has(Keys::kType) && params.Get<NamedVars::ULong>(Keys::kType) == Codec::kProtectiveGptType)
    throw Fdisk::Error(Common::Error(where, Msg::Id::PsInvalidParameter, Msg::PsInvalidParameter));
}
}  // namespace

Common::Error PSManager::ReachDisk(ObjectId diskId) {
  PSDriverFactory& factory = *LookUpComputer().GetDriverFactory();
  for (ObjectId id : std::list<ObjectId>(order_)) {
    PSDriver& driver = factory.GetDriver(id);
    if (!driver.Unreachable(diskId)) continue;
    Common::Error e = driver.Reach(diskId);
    FollowEdit(driver);
    if (e.HasError()) return e;
  }
  return Common::Error();
}

Common::Error PSManager::ReachDisks(ObjectId portionId, const NamedVars::Bag& params) {
  DisksOfLocation on;
  HeadPortion(*this, portionId).GetLocation().Accept(on);
  if (params.Has(Keys::kDiskID)) on.disks.insert(params.Get<NamedVars::ULong>(Keys::kDiskID));
  for (ObjectId diskId : on.disks) {
    Common::Error e = ReachDisk(diskId);
    if (e.HasError()) return e;
  }
  return Common::Error();
}

Common::Result PSManager::CreatePortion(const NamedVars::Bag& params) {
  const ObjectId portionId = NamedVars::GetVerified<NamedVars::ULong>(params, Keys::kPortionID);
  if (Common::Error unread = ReachDisks(portionId, params); unread.HasError())
    return Common::MakeErrorResult(ManagerError(CORVANE_HERE, unread));
  PSPortion& portion = HeadPortion(*this, portionId);
  PSDriver& driver = LookUpComputer().GetDriverFactory()->GetDriver(portion.GetDriverId());
  try {
    RefuseProtectiveType(params, CORVANE_HERE);
    Common::Result made = driver.CreatePortion(params);
    if (made.HasError()) throw made.error;
    Common::Error committed = CommitEdit(driver);
    if (committed.HasError()) throw committed;
    return Common::Result{made.value, Common::Error()};
  } catch (const Common::Error& cause) {
    return Common::MakeErrorResult(ManagerError(CORVANE_HERE, cause));
  }
}

// After an edit the driver's layer shows the driver's portions again, and
// every layer above it follows: portions of the driver that are gone leave
// them (and so do portions the driver passed up before and no longer does,
// as a protective partition once the driver reads the GPT behind it),
// changed ones are replaced and new ones appear. Without this a portion just
// made could not be named by the next request.
void PSManager::FollowEdit(PSDriver& driver) {
  auto own = layers_.find(driver.GetId());
  if (own == layers_.end()) return;
  const PortionMap& now = driver.GetPortions();
  std::set<ObjectId> before;
  for (const auto& entry : own->second) before.insert(entry.first);
  own->second = now;
  bool above = false;
  for (ObjectId id : order_) {
    if (id == driver.GetId()) {
      above = true;
      continue;
    }
    if (!above) continue;
    PortionMap& layer = layers_.at(id);
    for (auto it = layer.begin(); it != layer.end();) {
      if (!now.count(it->first) && (it->second.GetDriverId() == driver.GetId() || before.count(it->first)))
        it = layer.erase(it);
      else
        ++it;
    }
    for (const auto& [pid, portion] : now) {
      auto at = layer.find(pid);
      if (at != layer.end())
        at->second = portion;
      else if (!before.count(pid))
        layer.emplace(pid, portion);
    }
  }
}

// The layers follow the driver also when its commit fails: the driver has
// then gone back to what is on the disk, and so does the view.
Common::Error PSManager::CommitEdit(PSDriver& driver) {
  Common::Error committed;
  try {
    committed = driver.Commit();
  } catch (const Common::Error& e) {
    committed = e;
  }
  FollowEdit(driver);
  return committed;
}

namespace {
// Runs a driver edit and the driver's commit; a failure of either comes back
// as 0x100401 with the driver's error as its cause.
template <typename Edit, typename Commit>
Common::Error EditAndCommit(Edit edit, Commit commit, const Common::ErrorLocation& where) {
  try {
    Common::Error e = edit();
    if (e.HasError()) throw e;
    Common::Error committed = commit();
    if (committed.HasError()) throw committed;
    return Common::Error();
  } catch (const Common::Error& cause) {
    return ManagerError(where, cause);
  }
}
}  // namespace

Common::Error PSManager::DeletePortion(const NamedVars::Bag& params) {
  const ObjectId portionId = NamedVars::GetVerified<NamedVars::ULong>(params, Keys::kPortionID);
  if (Common::Error unread = ReachDisks(portionId, params); unread.HasError())
    return ManagerError(CORVANE_HERE, unread);
  PSPortion& portion = HeadPortion(*this, portionId);
  if (portion.IsFree()) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound));
  PSDriver& driver = LookUpComputer().GetDriverFactory()->GetDriver(portion.GetDriverId());
  return EditAndCommit([&] { return driver.DeletePortion(params); }, [&] { return CommitEdit(driver); },
                       CORVANE_HERE);
}

Common::Error PSManager::ChangePortion(const NamedVars::Bag& params) {
  const ObjectId portionId = NamedVars::GetVerified<NamedVars::ULong>(params, Keys::kPortionID);
  if (Common::Error unread = ReachDisks(portionId, params); unread.HasError())
    return ManagerError(CORVANE_HERE, unread);
  PSPortion& portion = HeadPortion(*this, portionId);
  PSDriver& driver = LookUpComputer().GetDriverFactory()->GetDriver(portion.GetDriverId());
  return EditAndCommit(
      [&] {
        RefuseProtectiveType(params, CORVANE_HERE);
        return driver.ChangePortion(params);
      },
      [&] { return CommitEdit(driver); }, CORVANE_HERE);
}

}  // namespace Fdisk
