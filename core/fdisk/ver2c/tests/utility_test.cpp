// The disk locker: every disk of a portion is locked, and a failing lock
// rolls back the locks taken before it.
#include <gtest/gtest.h>

#include "core/fdisk/ver2c/master.h"
#include "core/fdisk/ver2c/tests/test_util.h"
#include "core/fdisk/ver2c/utility.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace {

using Fdisk::ObjectId;

// A disk whose lock and unlock can be made to fail; it records every call.
class LockableDisk : public Fdisk::Disk {
 public:
  // The log is borrowed and shared by the three disks of the fixture, so one list shows the order
  // of calls across them.
  LockableDisk(ObjectId id, const std::filesystem::path& image, std::vector<std::string>* log)
      : device_(image), log_(log) {
    SetId(id);
  }
  void Accept(Fdisk::DiskVisitor&) override {}
  Fdisk::SimpleDisk* GetSimpleDisk() override { return &device_; }
  Common::Error Lock() override {
    // Logged before the result is chosen, so a failing lock leaves its entry too.
    log_->push_back("lock " + std::to_string(GetId()));
    return failLock ? Common::Error(CORVANE_HERE, 0x107001, u"lock failed") : Common::Error();
  }
  Common::Error Unlock() override {
    log_->push_back("unlock " + std::to_string(GetId()));
    return failUnlock ? Common::Error(CORVANE_HERE, 0x107002, u"unlock failed") : Common::Error();
  }
  bool failLock = false, failUnlock = false;

 private:
  testkit::ImageDisk device_;
  std::vector<std::string>* log_;
};

// The dynamic-disk slot: one volume whose extents lie on disks 1, 2 and 3.
class VolumeDriver : public Fdisk::PSPassThroughDriver {
 public:
  Common::Error ProcessDisks(const Fdisk::PortionMap& raw, const Fdisk::PortionMap& lower) override {
    EXPECT_TRUE(Fdisk::PSPassThroughDriver::ProcessDisks(raw, lower).IsOk());
    // The disk ids come in the order 3, 1, 2 on purpose: the seeker has to sort them before it can
    // find them in a group.
    std::map<std::uint32_t, Fdisk::LdmExtent> extents{{0, {3, 100, 10}}, {1, {1, 100, 10}}, {2, {2, 100, 10}}};
    auto location = std::make_unique<Fdisk::LdmLocation>(
        extents, std::make_unique<Fdisk::ContiguousDisk>(&raw.begin()->second.GetWindow(), 100, 10), false, false);
    Fdisk::PSPortion volume(GetId(), std::move(location), false, 0);
    // The driver is made inside the factory, out of the tests' reach, so the new portion's id is
    // handed out through a static member.
    volumeId = volume.GetId();
    GetPortions().emplace(volume.GetId(), volume);
    return {};
  }
  static inline ObjectId volumeId = 0;
};

class LockerTest : public ::testing::Test {
 protected:
  // Maker and query are installed before Refresh, because the refresh runs the drivers and thereby
  // sets volumeId, which the tests need.
  void SetUp() override {
    stageId_ = Fdisk::Master::Acquire();
    Fdisk::Stage* stage = Fdisk::Master::Instance()->GetStage(stageId_);
    computer_ = stage->GetComputer(stage->CreateLocalComputer());
    for (ObjectId id : {1u, 2u, 3u}) {
      const auto image = dir_ / ("d" + std::to_string(id));
      testkit::MakeSparseFile(image, 1 << 20);
      auto disk = std::make_unique<LockableDisk>(id, image, &log_);
      // The raw pointer is taken before the move. The computer owns the disk afterwards, and the
      // map only serves to set its failure flags.
      disks_[id] = disk.get();
      computer_->AddDisk(std::move(disk));
    }
    Fdisk::PSDriverFactory::SetMaker(Fdisk::PSDriverFactory::kLdmSlot, [] { return std::make_unique<VolumeDriver>(); });
    // Group 50 comes first in the map but lacks the volume's disks, so it has to be passed over.
    // Group 60 lists its disks backwards, yet they must be locked as 1, 2, 3.
    Fdisk::Utility::SetDiskGroupsQuery([](Fdisk::PSDriver& d) -> std::optional<Fdisk::Utility::DiskGroups> {
      if (!dynamic_cast<VolumeDriver*>(&d)) return std::nullopt;
      return Fdisk::Utility::DiskGroups{{50, {7}}, {60, {3, 2, 1}}};
    });
    computer_->GetPSManager()->Refresh(0);
  }
  // Maker and query are global state and would otherwise still be in force for whatever test runs
  // next in this process.
  void TearDown() override {
    Fdisk::PSDriverFactory::SetMaker(Fdisk::PSDriverFactory::kLdmSlot, nullptr);
    Fdisk::Utility::SetDiskGroupsQuery(nullptr);
    Fdisk::Master::Release();
  }

  testkit::TempDir dir_;
  std::vector<std::string> log_;
  std::map<ObjectId, LockableDisk*> disks_;
  ObjectId stageId_ = 0;
  Fdisk::Computer* computer_ = nullptr;
};

TEST_F(LockerTest, LocksTheWholeGroupAndRollsBack) {
  struct Case {
    const char* what;
    ObjectId failLock;    // 0: none
    ObjectId failUnlock;  // 0: none
    Common::MessageId result;
    Common::MessageId thrown;
    std::vector<std::string> calls;
  };
  // In "second fails" disk 2 was not locked, so only disk 1 is unlocked. In "roll-back fails" disk
  // 3 refuses the lock and disk 1 the unlock: the throw ends the roll-back before disk 2, and no
  // result is returned.
  const std::vector<Case> cases{
      {"all lock", 0, 0, 0, 0, {"lock 1", "lock 2", "lock 3"}},
      {"second fails", 2, 0, 0x107001, 0, {"lock 1", "lock 2", "unlock 1"}},
      {"first fails", 1, 0, 0x107001, 0, {"lock 1"}},
      {"roll-back fails", 3, 1, 0, 0x107002, {"lock 1", "lock 2", "lock 3", "unlock 1"}},
  };
  for (const Case& c : cases) {
    log_.clear();
    // Disk ids start at 1, so a 0 in the case matches no disk and clears the flag everywhere.
    for (auto& [id, d] : disks_) d->failLock = id == c.failLock, d->failUnlock = id == c.failUnlock;
    Fdisk::Utility::DiskLocker locker(stageId_, computer_->GetId(), VolumeDriver::volumeId);
    EXPECT_EQ(locker.DiskIds(), (std::list<ObjectId>{1, 2, 3})) << c.what;
    Common::MessageId result = 0;
    // When Lock throws, the assignment does not take place and result keeps its 0, which is what
    // the roll-back case expects.
    const Common::MessageId thrown = enginetest::ThrownId([&] { result = locker.Lock().GetCode(); });
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(thrown, c.thrown) << c.what;
    EXPECT_EQ(log_, c.calls) << c.what;
  }
  log_.clear();
  // Disk 2 refuses the unlock, so the log must end there, without an entry for disk 3.
  for (auto& [id, d] : disks_) d->failLock = false, d->failUnlock = id == 2;
  EXPECT_EQ(enginetest::ThrownId([&] {
              Fdisk::Utility::DiskLocker(stageId_, computer_->GetId(), VolumeDriver::volumeId).Unlock();
            }),
            0x107002u);
  EXPECT_EQ(log_, (std::vector<std::string>{"unlock 1", "unlock 2"}));
  // The one-call forms return what the locker throws.
  EXPECT_EQ(Fdisk::Utility::UnlockDisks(stageId_, computer_->GetId(), VolumeDriver::volumeId).GetCode(), 0x107002u);
  // No head-layer portion has this id. The locker's constructor throws, and LockDisks has to turn
  // that into a returned error as well.
  EXPECT_EQ(Fdisk::Utility::LockDisks(stageId_, computer_->GetId(), 424242).GetCode(), 0x101C09u);
}

TEST(DiskGroupSeekerTest, MatchesAContiguousRun) {
  const Fdisk::Utility::DiskGroups groups{{1, {3, 2, 1}}, {2, {1, 3, 5}}};
  struct Case {
    std::list<ObjectId> wanted, group;
  };
  // Wanted {1, 3} is no run in the sorted {1, 2, 3}, so the second group wins. {3, 2} is sorted to
  // {2, 3} and found in the first group. An empty list takes the first group that has disks, and
  // {4} finds none.
  for (const Case& c : std::vector<Case>{{{1, 3}, {1, 3, 5}}, {{3, 2}, {1, 2, 3}}, {{}, {1, 2, 3}}, {{4}, {}}}) {
    Fdisk::Utility::LdmDiskGroupSeeker seeker;
    seeker.wanted = c.wanted;
    seeker.Match(groups);
    EXPECT_EQ(seeker.group, c.group);
  }
}

}  // namespace
