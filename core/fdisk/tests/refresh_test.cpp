// The refresh of a computer's disk list and of its changed disks, over a
// computer whose drives are image files that sfdisk partitions.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/fdisk/comput_l.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/disk_ev.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/holder_ev.h"
#include "core/fdisk/volume.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/scheme_link.h"
#include "core/fdisk/stddisk.h"
#include "testing/image_computer.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

constexpr std::uint32_t kBusScsi = 1, kBusSata = 11, kBusUsb = 7;

using testkit::DriveDisk;
using FakeComputer = testkit::ImageComputer;
using Drive = testkit::ImageDrive;

std::vector<stddisk*> Disks(da_computer& c) { return testkit::DisksOf(c); }
std::vector<holder*> Partitions(stddisk* disk) { return testkit::PartitionsOf(disk); }

// What the façade does after each refresh: the change records go.
void DropChanges(da_computer& computer) {
  while (ChangeRecord* r = computer.FirstChange()) {
    computer.UnlinkChange(r);
    delete r;
  }
}

class RefreshTest : public ::testing::Test {
 protected:
  std::filesystem::path Blank(const std::string& name) {
    auto path = dir_ / name;
    testkit::MakeSparseFile(path, 4 * testkit::kMiB);
    return path;
  }
  // Puts an MBR image with these partitions first in the computer's drive
  // table and refreshes the computer once; answers that image's disk.
  stddisk* LoadMbr(FakeComputer& computer, std::uint64_t mib, const std::vector<testkit::PartitionLayout>& parts) {
    image_ = dir_ / "mbr.img";
    testkit::MakeSparseFile(image_, mib * testkit::kMiB);
    testkit::WriteMbrTable(image_, parts);
    computer.SetStateWord(3);
    computer.drives.insert(computer.drives.begin(), {image_});
    computer.OnDisksChanged();
    RefreshDisks(&computer, 0);
    return computer.FirstDisk();
  }
  testkit::TempDir dir_;
  std::filesystem::path image_;
};

TEST_F(RefreshTest, StateWordsBelowThreeNeverEnumerate) {
  for (std::uint32_t state : {1u, 2u}) {
    FakeComputer computer;
    computer.drives = {{Blank("a.img")}};
    computer.SetStateWord(state);
    EXPECT_FALSE(computer.RefreshDiskList(0));
    EXPECT_EQ(computer.countCalls, 0) << state;
    EXPECT_TRUE(computer.opened.empty());
    EXPECT_EQ(computer.FirstDisk(), nullptr);
  }
}

TEST_F(RefreshTest, IdsAreTriedOnceAndKnownIdsAreNotOpenedAgain) {
  FakeComputer computer;
  computer.SetStateWord(3);
  computer.drives = {{Blank("a.img")}, {}, {Blank("c.img")}};  // id 2 cannot be opened
  EXPECT_TRUE(computer.RefreshDiskList(0));
  EXPECT_EQ(computer.opened, (std::vector<std::uint32_t>{1, 2, 3}));
  ASSERT_EQ(Disks(computer).size(), 2u);
  EXPECT_EQ(Disks(computer)[0]->GetId(), 1u);
  EXPECT_EQ(Disks(computer)[1]->GetId(), 3u);

  // A fourth drive arrives: only it is opened.
  computer.opened.clear();
  computer.drives.push_back({Blank("d.img")});
  EXPECT_TRUE(computer.RefreshDiskList(0));
  EXPECT_EQ(computer.opened, (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(Disks(computer).size(), 3u);

  // Nothing new: no disk added.
  computer.opened.clear();
  EXPECT_FALSE(computer.RefreshDiskList(0));
  EXPECT_EQ(computer.opened, (std::vector<std::uint32_t>{2}));
}

TEST_F(RefreshTest, SortedInsertionFollowsBusRankThenAddressAndKeepsArrivalOrder) {
  struct Case {
    const char* what;
    std::vector<Drive> known;
    Drive arriving;
    std::vector<std::uint32_t> expectedIds;  // the ids in list order afterwards
  };
  const auto a = Blank("a.img"), b = Blank("b.img"), c = Blank("c.img");
  const std::vector<Case> cases = {
      {"USB after two SATA", {{a, kBusSata, 1}, {b, kBusSata, 2}}, {c, kBusUsb, 0}, {1, 2, 3}},
      {"SATA before USB", {{a, kBusUsb, 0}, {b, kBusUsb, 1}}, {c, kBusSata, 5}, {3, 1, 2}},
      {"SCSI first of all", {{a, kBusSata, 0}, {b, kBusUsb, 0}}, {c, kBusScsi, 9}, {3, 1, 2}},
      {"equal keys keep arrival order", {{a, kBusSata, 4}, {b, kBusSata, 4}}, {c, kBusSata, 4}, {1, 2, 3}},
      {"lower address first", {{a, kBusSata, 1}, {b, kBusSata, 7}}, {c, kBusSata, 3}, {1, 3, 2}},
  };
  for (const Case& t : cases) {
    FakeComputer computer;
    computer.SetStateWord(3);
    computer.SetOptions(kOptSortedInsertion);
    computer.drives = t.known;
    ASSERT_TRUE(computer.RefreshDiskList(0)) << t.what;
    computer.drives.push_back(t.arriving);
    ASSERT_TRUE(computer.RefreshDiskList(0)) << t.what;
    std::vector<std::uint32_t> ids;
    for (stddisk* d : Disks(computer)) ids.push_back(d->GetId());
    EXPECT_EQ(ids, t.expectedIds) << t.what;
  }
}

TEST_F(RefreshTest, AGoneDriveIsClosedFlaggedKeptAndThenNoLongerPresent) {
  FakeComputer computer;
  computer.drives = {{Blank("other.img")}};
  auto* gone = static_cast<DriveDisk*>(LoadMbr(computer, 16, {{2048, 8192, "7"}, {10240, 8192, "83"}}));
  ASSERT_EQ(Disks(computer).size(), 2u);
  ASSERT_EQ(Partitions(gone).size(), 2u);

  gone->gone = true;
  computer.OnDisksChanged();
  ASSERT_TRUE(computer.RefreshDiskList(0) == false);
  EXPECT_EQ(gone->closes, 1);
  EXPECT_NE(gone->GetFlags() & kDiskFlagGone, 0u);
  EXPECT_TRUE(gone->IsPresent());  // the list refresh only flags it
  EXPECT_EQ(computer.FirstDisk(), gone);

  const std::uint32_t result = RefreshDisks(&computer, 0);
  EXPECT_NE(result & kRefreshVolumesChanged, 0u);
  EXPECT_FALSE(gone->IsPresent());
  EXPECT_EQ(computer.FirstDisk(), gone);  // kept in the list
  EXPECT_TRUE(Partitions(gone).empty());
  EXPECT_EQ(gone->GetTableRecord(kRecordCurrent)->HasHolder(), false);
  // Already not present: a further refresh reports nothing for it.
  EXPECT_EQ(RefreshDisks(&computer, 0), 0u);
}

// The disk the fake platform reports changed is read again; partitions that
// kept type and extent keep their ids, the saved record follows the disk.
TEST_F(RefreshTest, AChangedDiskKeepsTheIdsOfPartitionsThatKeptTheirExtents) {
  FakeComputer computer;
  stddisk* disk = LoadMbr(computer, 32, {{2048, 8192, "7"}, {10240, 8192, "83"}, {18432, 4096, "c"}});
  ASSERT_NE(disk, nullptr);
  const auto image = image_;
  std::vector<holder*> before = Partitions(disk);
  ASSERT_EQ(before.size(), 3u);
  const std::uint32_t ntfsId = before[0]->GetId(), linuxId = before[1]->GetId(), fatId = before[2]->GetId();
  // The first refresh gave the saved record a copy of the layout, same ids.
  const PartitionTableRecord* saved = disk->GetTableRecord(kRecordSaved);
  ASSERT_TRUE(saved->HasHolder());

  // A notification without a real change: the layout stays as it was.
  ASSERT_TRUE(computer.SbNotifyDiskByNumber(1).IsOk());
  EXPECT_EQ(RefreshDisks(&computer, 0) & kRefreshDisksChanged, 0u);
  EXPECT_EQ(Partitions(disk), before);  // the same holder objects
  DropChanges(computer);

  // Another program changes the type of the second partition and grows the third.
  testkit::RunOk({"sfdisk", "-q", "--part-type", image.string(), "2", "82"});
  testkit::RunOk({"sfdisk", "-q", "-N", "3", image.string()}, "18432,6144\n");
  ASSERT_TRUE(computer.SbNotifyDiskByNumber(1).IsOk());
  const std::uint32_t result = RefreshDisks(&computer, 0);
  EXPECT_EQ(result & kRefreshDisksChanged, kRefreshDisksChanged);

  std::vector<holder*> after = Partitions(disk);
  ASSERT_EQ(after.size(), 3u);
  const auto sfdisk = testkit::ReadTable(image).partitions;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(after[i]->FirstSector(), sfdisk[i].start) << i;
    EXPECT_EQ(after[i]->SectorCount(), sfdisk[i].size) << i;
  }
  EXPECT_EQ(after[0]->GetId(), ntfsId);
  EXPECT_NE(after[1]->GetId(), linuxId);  // retyped
  EXPECT_EQ(after[1]->GetMbrType(), 0x82);
  EXPECT_NE(after[2]->GetId(), fatId);  // grown
  // Ids stay unique on the disk.
  EXPECT_NE(after[1]->GetId(), after[2]->GetId());
  EXPECT_NE(after[1]->GetId(), ntfsId);
  // The change record was bound to the disk and is not acted on twice.
  ASSERT_NE(computer.FirstChange(), nullptr);
  EXPECT_EQ(computer.FirstChange()->boundDevice, disk);
  EXPECT_EQ(RefreshDisks(&computer, 0) & kRefreshDisksChanged, 0u);
  EXPECT_EQ(Partitions(disk)[0]->GetId(), ntfsId);
}

// A partition that the model created and wrote is not in the saved record;
// an outside change of the disk afterwards must not take its id.
TEST_F(RefreshTest, APartitionTheModelWroteKeepsItsIdThroughAnOutsideChange) {
  FakeComputer computer;
  stddisk* disk = LoadMbr(computer, 32, {{2048, 8192, "7"}});
  auto* table = dynamic_cast<MbrTableHolder*>(disk->GetTableHolder(kRecordCurrent));
  ASSERT_NE(table, nullptr);
  HolderInfoRecord record;
  record.primary = true;
  record.mbrType = 0x83;
  holder* made = table->CreatePartition(10240, 10240, 8192, record, true);
  ASSERT_NE(made, nullptr);
  const std::uint32_t madeId = made->GetId();
  const std::uint32_t firstId = Partitions(disk).at(0)->GetId();
  ASSERT_EQ(testkit::ReadTable(image_).partitions.size(), 2u);

  testkit::RunOk({"sfdisk", "-q", "--append", image_.string()}, "20480,4096,c\n");
  DropChanges(computer);
  ASSERT_TRUE(computer.SbNotifyDiskByNumber(1).IsOk());
  EXPECT_EQ(RefreshDisks(&computer, 0) & kRefreshDisksChanged, kRefreshDisksChanged);
  std::vector<holder*> after = Partitions(disk);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0]->GetId(), firstId);
  EXPECT_EQ(after[1]->GetId(), madeId);
  EXPECT_EQ(after[2]->FirstSector(), 20480u);
}

// A changed disk that the drive does not let be read (every transfer after
// the first N fails) keeps the layout the model holds, takes no edit, and
// shows what the disk holds once a refresh reads it again.
TEST_F(RefreshTest, AChangedDiskThatCannotBeReadKeepsItsLayoutUntilItReadsAgain) {
  FakeComputer computer;
  stddisk* disk =
      LoadMbr(computer, 32, {{2048, 8192, "83"}, {10240, 40960, "5"}, {12288, 8192, "83"}, {22528, 8192, "7"}});
  auto* drive = dynamic_cast<testkit::DriveDisk*>(disk);
  ASSERT_NE(drive, nullptr);
  auto extents = [&] {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (holder* h : Partitions(disk)) out.emplace_back(h->FirstSector(), h->SectorCount());
    return out;
  };
  const auto before = extents();
  ASSERT_EQ(before.size(), 3u);
  const std::string hash = testkit::Sha256File(image_);
  HolderInfoRecord record;
  record.primary = true;
  record.mbrType = 0x83;
  for (std::uint64_t transfers : {0, 1, 2}) {
    SCOPED_TRACE("the drive fails every transfer after " + std::to_string(transfers));
    drive->Image().VanishAfter(transfers);
    DropChanges(computer);
    ASSERT_TRUE(computer.SbNotifyDiskByNumber(1).IsOk());
    EXPECT_EQ(RefreshDisks(&computer, 0) & kRefreshDisksChanged, 0u);
    drive->Image().Reappear();
    EXPECT_EQ(extents(), before);
    EXPECT_TRUE(disk->LayoutUnread());
    holder* table = disk->GetTableHolder(kRecordCurrent);
    ASSERT_NE(table, nullptr) << "the MBR is gone";
    EXPECT_EQ(table->CreatePartition(55296, 55296, 4096, record, true), nullptr);
    EXPECT_EQ(testkit::Sha256File(image_), hash) << "the unread disk was written";
  }
  // Read again after another program's change, the disk shows it.
  testkit::RunOk({"sfdisk", "-q", "--delete", image_.string(), "6"});
  DropChanges(computer);
  ASSERT_TRUE(computer.SbNotifyDiskByNumber(1).IsOk());
  EXPECT_EQ(RefreshDisks(&computer, 0) & kRefreshDisksChanged, kRefreshDisksChanged);
  EXPECT_FALSE(disk->LayoutUnread());
  EXPECT_EQ(extents(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2048, 8192}, {12288, 8192}}));
  holder* table = disk->GetTableHolder(kRecordCurrent);
  ASSERT_NE(table, nullptr);
  EXPECT_NE(table->CreatePartition(55296, 55296, 4096, record, true), nullptr);
  EXPECT_TRUE(testkit::VerifyMbr(image_).ok);
}

TEST_F(RefreshTest, AComputerInErrorIsNotRefreshed) {
  FakeComputer computer;
  computer.SetStateWord(3);
  computer.drives = {{Blank("a.img")}};
  computer.SetErrorRecord(Common::Error::ErrorNoText(CORVANE_HERE, 0x100005));
  computer.OnDisksChanged();
  EXPECT_EQ(RefreshDisks(&computer, 0), 0u);
  EXPECT_EQ(computer.countCalls, 0);
}

TEST_F(RefreshTest, RefreshWithCallbackRunsTheVolumeRefreshAndOnRequestTheDisks) {
  FakeComputer computer;
  stddisk* disk = LoadMbr(computer, 16, {{2048, 8192, "7"}});
  // The id of the holder read first: a holder read again gets a new one (a
  // new holder object may take the address of one deleted before).
  const std::uint32_t firstId = Partitions(disk).at(0)->GetId();
  // A rescan from the saved record leaves the disk without layout or saved copy.
  RescanFromSaved(disk);
  ASSERT_FALSE(disk->GetTableRecord(kRecordSaved)->HasHolder());
  ASSERT_TRUE(Partitions(disk).empty());

  EXPECT_TRUE(RefreshWithCallback(&computer, 0, 0).IsOk());
  EXPECT_EQ(computer.refreshCalls, 1);
  EXPECT_TRUE(Partitions(disk).empty());  // no disk looked at

  EXPECT_TRUE(RefreshWithCallback(&computer, 0, 1).IsOk());
  EXPECT_EQ(computer.refreshCalls, 2);
  ASSERT_EQ(Partitions(disk).size(), 1u);
  EXPECT_NE(Partitions(disk)[0]->GetId(), firstId);
  EXPECT_TRUE(disk->GetTableRecord(kRecordSaved)->HasHolder());

  // A failing volume refresh is handed back.
  computer.refreshError = Common::Error::ErrorNoText(CORVANE_HERE, 0x100001);
  EXPECT_EQ(RefreshWithCallback(&computer, 0, 1).GetCode(), 0x100001u);
}

// A volume of the platform that is not a plain partition.
class PlatformVolume : public vol_handler {
 public:
  PlatformVolume(std::uint32_t id, std::vector<HolderLocation> locations, std::uint32_t kind, std::uint32_t sectorSize)
      : id_(id), locations_(std::move(locations)), kind_(kind) {
    Fdisk::SimpleDisk::SetSectorSize(sectorSize);
    guid_[0] = static_cast<std::uint8_t>(id);
    guid_[15] = 0x5A;
  }
  std::uint32_t GetId() override { return id_; }
  std::uint64_t GetDefaultSectorCount() override { return 2048; }
  Common::Error VolGetFlags(std::uint32_t& flags) override {
    flags = 0;
    return {};
  }
  Common::Error VolGetGuid(GuidBytes& guid) override {
    guid = guid_;
    return {};
  }
  Common::Error VolGetLocations(std::vector<HolderLocation>& locations, std::uint32_t& kind) override {
    locations = locations_;
    kind = kind_;
    return {};
  }
  const GuidBytes& Guid() const { return guid_; }

 private:
  std::uint32_t id_;
  std::vector<HolderLocation> locations_;
  std::uint32_t kind_;
  GuidBytes guid_{};
};

// A computer whose platform also lists volumes; `carrier` is the disk it
// names for any volume that is not a partition.
class VolumeComputer : public FakeComputer {
 public:
  Common::Error SbGetVolumeCnt(std::uint32_t& count) override {
    count = static_cast<std::uint32_t>(volumes.size());
    return {};
  }
  Common::Error SbOpenVolume(std::uint32_t index, vol_handler*& volume) override {
    volume = nullptr;
    if (index == 0 || index > volumes.size()) return {};
    volume = volumes[index - 1];
    volume->AddRef();
    return {};
  }
  stddisk* FindDiskOfVolume(vol_handler*) override { return carrier; }
  ~VolumeComputer() override {
    for (vol_handler* v : volumes) v->ReleaseRef();
  }
  std::vector<vol_handler*> volumes;  // one reference each
  stddisk* carrier = nullptr;
};

// The volume holders of a disk and their volumes.
std::vector<std::pair<holder_easy_vol*, vol_handler*>> VolumeHolders(stddisk* disk) {
  std::vector<std::pair<holder_easy_vol*, vol_handler*>> out;
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    if (auto* v = dynamic_cast<holder_easy_vol*>(h)) out.emplace_back(v, v->VolHandler());
  }
  return out;
}

class VolumeRefreshTest : public RefreshTest {
 protected:
  // The computer with one MBR drive, refreshed with the native volume
  // refresher and, when asked, the partition-scheme engine.
  stddisk* Load(const std::vector<testkit::PartitionLayout>& parts, bool engine) {
    computer_.SetOptions(kOptNativeVolumeRefresher);
    stddisk* disk = LoadMbr(computer_, 16, parts);
    if (engine) Refresh(0x10);
    return disk;
  }
  std::uint32_t Refresh(std::uint32_t argument) {
    computer_.OnDisksChanged();
    computer_.OnVolumesChanged();
    return RefreshDisks(&computer_, argument);
  }
  // A volume on drive 1 at `first`, listed by the platform.
  PlatformVolume* AddVolume(std::uint32_t kind, std::uint64_t first, std::uint32_t sectorSize = 512) {
    const std::uint32_t id = static_cast<std::uint32_t>(computer_.volumes.size()) + 1;
    auto* v = new PlatformVolume(id, {{0, 1, first, 2048}}, kind, sectorSize);
    computer_.volumes.push_back(v);
    return v;
  }
  VolumeComputer computer_;
};

TEST_F(VolumeRefreshTest, AGuidVolumeGetsAVolumeHolderOnItsDiskOnlyWithTheEngine) {
  stddisk* disk = Load({{2048, 8192, "7"}}, false);
  disk_easy_vol* carrier = FindOrAddEasyVolumeDisk(&computer_, "VOLUME", 256);
  computer_.carrier = carrier;
  PlatformVolume* volume = AddVolume(256, 20480, 4096);

  // Without the engine the volume is not placed.
  Refresh(0);
  EXPECT_TRUE(VolumeHolders(carrier).empty());

  EXPECT_NE(Refresh(0x10) & kRefreshVolumesChanged, 0u);
  auto placed = VolumeHolders(carrier);
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].second, volume);
  EXPECT_EQ(placed[0].first->VolumeKind(), 256u);
  EXPECT_EQ(volume->GetSectorSize(), 4096u);  // its own, not the disk's
  // The engine number of the disk replaced the library's id in the locations.
  EXPECT_EQ(placed[0].first->Locations(), (std::vector<HolderLocation>{{disk->GetDiskNumber(), 0, 20480, 2048}}));
  // A further refresh finds the same volume already placed.
  Refresh(0x10);
  EXPECT_EQ(VolumeHolders(carrier).size(), 1u);
}

// The volume of a partition that another program deleted is reported as a
// change of that volume, bound to the disk and the partition's old extent.
TEST_F(VolumeRefreshTest, TheVolumeOfAVanishedPartitionBecomesAVolumeChange) {
  computer_.SetOptions(kOptNativeVolumeRefresher);
  stddisk* disk = LoadMbr(computer_, 16, {{2048, 8192, "7"}, {10240, 8192, "7"}});
  AddVolume(0, 10240);
  Refresh(0);
  ASSERT_EQ(Partitions(disk).at(1)->VolHandler(), computer_.volumes[0]);

  testkit::RunOk({"sfdisk", "-q", "--delete", image_.string(), "2"});
  DropChanges(computer_);
  ASSERT_TRUE(computer_.SbNotifyDiskByNumber(1).IsOk());
  RefreshDisks(&computer_, 0);
  EXPECT_EQ(Partitions(disk).size(), 1u);
  const ChangeRecord* volumeChange = nullptr;
  for (const ChangeRecord* r = computer_.FirstChange(); r; r = r->next) {
    if (r->volumeId != 0) volumeChange = r;
  }
  ASSERT_NE(volumeChange, nullptr);
  EXPECT_EQ(volumeChange->volumeId, 1u);
  EXPECT_EQ(volumeChange->boundDevice, disk);
  EXPECT_EQ(volumeChange->firstSector, 10240u);
  EXPECT_EQ(volumeChange->sectorCount, 8192u);
}

TEST_F(VolumeRefreshTest, ADynamicDiskHolderOfTheSameIdentityTakesTheVolume) {
  stddisk* disk = Load({{2048, 8192, "7"}}, true);
  disk_easy_vol* dynamic = FindOrAddEasyVolumeDisk(&computer_, "GROUP", 16);
  PlatformVolume* volume = AddVolume(16, 20480);
  auto* waiting = new holder_easy_vol(dynamic, {{disk->GetDiskNumber(), 0, 20480, 2048}}, 2048, volume->Guid(), 0);
  dynamic->CurrentHolders().Append(waiting);
  waiting->SetSecondMark(1);

  Refresh(0x10);
  ASSERT_EQ(VolumeHolders(dynamic).size(), 1u);
  holder_easy_vol* taken = VolumeHolders(dynamic)[0].first;
  EXPECT_EQ(taken->GetId(), waiting->GetId());
  EXPECT_EQ(taken->VolHandler(), volume);
  EXPECT_EQ(taken->SecondMark(), 0);
}

TEST_F(VolumeRefreshTest, TheProtectiveAreaOfAGptDiskIsNoVolume) {
  // A disk whose MBR protects a GPT (a readable GPT gives the disk scheme
  // code 0 in this model, so the code is set as the MBR walk leaves it).
  stddisk* disk = Load({{2048, 8192, "7"}}, true);
  disk->SetSchemeCode(0xEE);
  disk_easy_vol* carrier = FindOrAddEasyVolumeDisk(&computer_, "VOLUME", 0);
  computer_.carrier = carrier;
  AddVolume(0, 1);
  PlatformVolume* elsewhere = AddVolume(0, 4096);
  Refresh(0x10);
  auto placed = VolumeHolders(carrier);
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].second, elsewhere);
}

// A disk that counts the invalidations it is asked for.
class CountingDisk : public stddisk {
 public:
  Common::Error IoOp(std::uint32_t op, std::uint64_t, void*, std::uint64_t) override {
    if (op == Fdisk::kIoInvalidate) ++invalidations;
    return {};
  }
  int invalidations = 0;
};

TEST(RefreshGlobal, PendingInvalidationsAndOverridesReachEveryDisk) {
  auto* first = new plain_computer;
  auto* second = new plain_computer;
  da_computer::Register(first);
  da_computer::Register(second);
  std::vector<std::unique_ptr<CountingDisk>> disks;
  for (da_computer* c : {static_cast<da_computer*>(first), static_cast<da_computer*>(second)}) {
    for (bool present : {true, false}) {
      disks.push_back(std::make_unique<CountingDisk>());
      disks.back()->SetPresent(present);
      disks.back()->SetInvalidatePending(true);
      disks.back()->SetReportedPhysicalSector(0, 512);
      disks.back()->SetPhysicalSectorOverride(1, 4096);
      c->AppendDisk(disks.back().get());
    }
  }
  FlushPendingInvalidations();
  for (auto& d : disks) {
    EXPECT_EQ(d->invalidations, 1);  // present or not
    EXPECT_FALSE(d->InvalidatePending());
  }
  // Every present disk is asked for its override, none skipped; the others keep it.
  RescanAllChangedComputers(0);
  for (auto& d : disks) EXPECT_EQ(d->PhysicalSectorBytes(), d->IsPresent() ? 512u : 4096u);
  disks.clear();
  first->Release();
  second->Release();
}

// A scheme engine that records what the model asks of it.
class RecordingLink : public SchemeEngineLink {
 public:
  void Attach(plain_computer* c) override { c->SetEngineIds(1, 2); }
  void Detach(plain_computer* c) override { c->SetEngineIds(0, 0); }
  bool HasEngineComputer(da_computer* c) override {
    auto* p = dynamic_cast<plain_computer*>(c);
    return p && p->EngineComputerId() != 0;
  }
  void ResetOldDiskList(da_computer*) override { list.clear(); }
  // The engine takes only disks that are usable and not special.
  void OfferOldDisk(da_computer*, stddisk* d) override {
    if (!d->IsUnavailable() && d->GetOpenFlags() == 0) list.push_back(d);
  }
  void RemoveOldDisk(da_computer*, stddisk* d) override { std::erase(list, d); }
  Common::Error RefreshEngineComputer(da_computer*) override {
    ++refreshes;
    return refreshError;
  }
  void ForEachHeadPortion(da_computer*, const DetectedVisit& visit) override {
    for (const auto& v : portions) visit(v);
    ++walks;
  }
  std::vector<stddisk*> list;
  std::vector<SchemeDetectedVolume> portions;
  int refreshes = 0;
  int walks = 0;
  Common::Error refreshError;
};

TEST_F(RefreshTest, TheEngineIsOfferedThePresentDisksAndRefreshedWhenAsked) {
  RecordingLink link;
  SetSchemeEngineLink(&link);
  {
    FakeComputer computer;
    computer.AttachStage();
    ASSERT_EQ(computer.EngineComputerId(), 2u);
    computer.SetStateWord(3);
    computer.drives = {{Blank("a.img")}, {Blank("b.img")}};

    // Without argument bit 4 the computer does not use the engine.
    computer.OnDisksChanged();
    RefreshDisks(&computer, 0);
    EXPECT_FALSE(computer.UsesSchemeEngine());
    EXPECT_TRUE(link.list.empty());
    EXPECT_EQ(link.refreshes, 0);

    // With it the list holds the present disks in list order, and the volume
    // step refreshes the engine and walks its head layer; an engine error is
    // reported and the refresh goes on.
    link.refreshError = Common::Error::ErrorNoText(CORVANE_HERE, 0x101C02);
    computer.drives.push_back({Blank("c.img")});
    computer.OnDisksChanged();
    testing::internal::CaptureStderr();
    const std::uint32_t result = RefreshDisks(&computer, 0x10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "New volumes filled with errors!\n");
    link.refreshError = Common::Error();
    EXPECT_EQ(result & kRefreshDisksChanged, kRefreshDisksChanged);
    EXPECT_TRUE(computer.UsesSchemeEngine());
    EXPECT_EQ(link.list, Disks(computer));
    EXPECT_EQ(link.refreshes, 1);
    EXPECT_EQ(link.walks, 1);

    // A gone disk is not offered again.
    static_cast<DriveDisk*>(computer.FirstDisk())->gone = true;
    computer.OnDisksChanged();
    RefreshDisks(&computer, 0x10);
    EXPECT_EQ(link.list, (std::vector<stddisk*>{Disks(computer)[1], Disks(computer)[2]}));

    computer.RemoveFromOldDiskList(Disks(computer)[1]);
    EXPECT_EQ(link.list, (std::vector<stddisk*>{Disks(computer)[2]}));
  }
  SetSchemeEngineLink(nullptr);
}

}  // namespace
