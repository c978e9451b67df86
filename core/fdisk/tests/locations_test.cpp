// Where the volume of a directory lies: location requests answered by a
// holder id or a platform path, volume and physical extents, the mirror rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/fdisk/computer.h"
#include "core/fdisk/holder_ev.h"
#include "core/fdisk/nt_signature.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/vollocat.h"
#include "core/fdisk/volume.h"
#include "core/fdisk/walker.h"
#include "testing/fdisk_images.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/located_dir.h"
#include "testing/testkit.h"

namespace {

using testkit::LocatedDir;

using Extent = std::tuple<std::uint64_t, std::uint64_t>;

bool IsExtendedType(const std::string& type) { return type == "5" || type == "f" || type == "85"; }

struct Layout {
  const char* what;
  std::uint32_t sectorSize;
  std::function<void(const std::filesystem::path&)> make;
  std::uint8_t schemeByte;
};

// Every partition of images made by sfdisk, sgdisk and fdisk (logical
// partitions, 4096-byte sectors) is found through its holder id at the
// extent the tool reports, on the right disk and with the disk's scheme.
TEST(VolumeLocations, HolderIdsGiveTheExtentsTheToolsReport) {
  const Layout layouts[] = {
      {"MBR with logicals", 512,
       [](const auto& image) {
         testkit::WriteMbrTable(image, {{2048, 8192, "c"}, {10240, 0, "5"}, {12288, 4096, "83"}, {18432, 4096, "7"}});
       },
       0},
      {"GPT", 512,
       [](const auto& image) {
         testkit::WriteGptTable(image, {{2048, 8192, "0700", "a"}, {10240, 4096, "8300", "b"}, {0, 0, "ef00", "c"}});
       },
       0xEE},
      {"MBR with logicals, 4096-byte sectors", 4096,
       [](const auto& image) {
         testkit::MakeFdiskImage(image, 64 * testkit::kMiB,
                                 "o\nn\np\n1\n256\n+2047\nn\ne\n2\n\n\nn\nl\n\n+511\nn\nl\n\n+255\nw\n", 4096);
       },
       0},
      {"GPT, 4096-byte sectors", 4096,
       [](const auto& image) {
         testkit::MakeFdiskImage(image, 64 * testkit::kMiB, "g\nn\n1\n256\n+2047\nn\n2\n\n+1023\nw\n", 4096);
       },
       0xEE},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    testkit::TempDir tmp;
    const auto image = tmp / "disk.img";
    if (layout.sectorSize == 512) testkit::MakeSparseFile(image, 64 * testkit::kMiB);
    layout.make(image);
    std::vector<Extent> expected;
    for (const testkit::TableEntry& e : testkit::FdiskList(image, layout.sectorSize).partitions) {
      if (!IsExtendedType(e.type)) expected.emplace_back(e.start, e.size);
    }
    ASSERT_GE(expected.size(), 2u);

    auto* computer = new plain_computer;
    da_computer::Register(computer);
    // A disk in front, so that the located disk is not simply the first one.
    testkit::MakeSparseFile(tmp / "other.img", testkit::kMiB);
    auto other = std::make_unique<testkit::ImagePlainDisk>(tmp / "other.img");
    auto disk = std::make_unique<testkit::ImagePlainDisk>(image, layout.sectorSize);
    computer->AppendDisk(other.get());
    computer->AppendDisk(disk.get());
    WalkDisk(disk.get(), kWalkBuildList | kWalkUpdateRecord);
    ASSERT_TRUE(RefreshStatusInfo(disk.get(), true).IsOk());  // the scheme code, as a refresh reads it

    LocatedDir dir(tmp);
    std::vector<Extent> found;
    for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
      if (h->GetId() == 0) continue;
      if (h->GetMbrType() == 0x05 || h->GetMbrType() == 0x0F || h->GetMbrType() == 0x85) continue;
      dir.holderId = h->GetId();
      std::vector<VolumeLocation> locations;
      std::uint8_t scheme = 0x55;
      ASSERT_TRUE(GetVolLocationsByDir(&dir, locations, scheme).IsOk());
      ASSERT_EQ(locations.size(), 1u);
      EXPECT_EQ(locations[0].diskNumber, disk->GetDiskNumber());
      EXPECT_EQ(scheme, layout.schemeByte);
      found.emplace_back(locations[0].firstSector, locations[0].sectorCount);

      std::vector<PhysLocation> phys;
      ASSERT_TRUE(GetVolActivatablePhysLocations(&dir, phys).IsOk());
      EXPECT_EQ(phys, (std::vector<PhysLocation>{{disk.get(), locations[0].firstSector, locations[0].sectorCount}}));
    }
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);

    // A holder that has gone since the directory was mounted: no volume, no error.
    dir.holderId = 0xFFFFFF;
    std::vector<VolumeLocation> locations(3);
    std::uint8_t scheme = 0x55;
    EXPECT_TRUE(GetVolLocationsByDir(&dir, locations, scheme).IsOk());
    EXPECT_TRUE(locations.empty());
    EXPECT_EQ(scheme, 0);
    disk.reset();
    other.reset();
    computer->Release();
  }
}

// A computer whose platform volume lies wherever the test says.
class FakeVolume : public vol_handler {
 public:
  FakeVolume(std::vector<HolderLocation> locations, std::uint32_t kind) : locations_(std::move(locations)), kind_(kind) {}
  Common::Error VolGetLocations(std::vector<HolderLocation>& locations, std::uint32_t& kind) override {
    locations = locations_;
    kind = kind_;
    return failure;
  }
  Common::Error failure;

 private:
  std::vector<HolderLocation> locations_;
  std::uint32_t kind_;
};

// The local computer, whose platform volume lies wherever the test says.
class PathComputer : public local_computer {
 public:
  Common::Error SbGetVolIndexByDir(const char16_t* directory, std::uint32_t& index) override {
    asked = directory ? directory : u"";
    index = volumeIndex;
    return indexFailure;
  }
  Common::Error SbOpenVolume(std::uint32_t, vol_handler*& out) override {
    out = nullptr;
    if (!volume) return {};
    volume->AddRef();
    out = volume;
    return {};
  }
  std::u16string asked;
  std::uint32_t volumeIndex = 3;
  Common::Error indexFailure;
  FakeVolume* volume = nullptr;
};

// An image disk that the platform knows by a library id.
class LibraryDisk : public testkit::ImagePlainDisk {
 public:
  LibraryDisk(const std::filesystem::path& file, std::uint32_t id) : testkit::ImagePlainDisk(file), id_(id) {}
  std::uint32_t GetId() override { return id_; }

 private:
  std::uint32_t id_;
};

class PathLocations : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLocalComputerFactory([]() -> local_computer* { return new PathComputer; });
    computer_ = static_cast<PathComputer*>(GetLocalComputer(0));
    for (const char* name : {"a.img", "b.img"}) {
      testkit::MakeSparseFile(tmp_ / name, 16 * testkit::kMiB);
      disks_.push_back(std::make_unique<LibraryDisk>(tmp_ / name, 40 + disks_.size()));
      computer_->AppendDisk(disks_.back().get());
    }
    testkit::WriteGptTable(tmp_ / "b.img", {{2048, 4096, "fd00", "raid"}});
    for (auto& d : disks_) {
      WalkDisk(d.get(), kWalkBuildList | kWalkUpdateRecord);
      ASSERT_TRUE(RefreshStatusInfo(d.get(), true).IsOk());
    }
    dir_.path = u"/srv/backups";
  }
  void TearDown() override {
    if (computer_->volume) computer_->volume->ReleaseRef();
    disks_.clear();
    computer_->Release();
    SetLocalComputerFactory(nullptr);
  }
  void SetVolume(std::vector<HolderLocation> locations, std::uint32_t kind) {
    if (computer_->volume) computer_->volume->ReleaseRef();
    computer_->volume = new FakeVolume(std::move(locations), kind);
  }

  testkit::TempDir tmp_;
  PathComputer* computer_ = nullptr;
  std::vector<std::unique_ptr<LibraryDisk>> disks_;
  LocatedDir dir_{tmp_};
};

// A software-RAID volume says so even when its first extent lies on a GPT
// disk; extents known by the engine's number keep it.
TEST_F(PathLocations, VolumeKindDecidesTheSchemeByteBeforeTheDisk) {
  const std::uint32_t gptDisk = disks_[1]->GetDiskNumber();
  struct Case {
    std::uint32_t kind;
    std::uint8_t scheme;
  } cases[] = {{32, 0xFD}, {64, 0x8E}, {0, 0xEE}, {8, 0xEE}};
  for (const Case& c : cases) {
    SetVolume({{gptDisk, 0, 2048, 4096}, {disks_[0]->GetDiskNumber(), 0, 100, 50}}, c.kind);
    std::vector<VolumeLocation> locations;
    std::uint8_t scheme = 0;
    ASSERT_TRUE(GetVolLocationsByDir(&dir_, locations, scheme).IsOk()) << c.kind;
    EXPECT_EQ(scheme, c.scheme) << c.kind;
    EXPECT_EQ(locations.size(), 2u);
    EXPECT_EQ(computer_->asked, u"/srv/backups");
  }
  EXPECT_EQ(computer_->volume->RefCount(), 1u) << "every opened reference was released";
}

// The platform names its disks by the library's id: the engine's number is
// filled in from the disk with that id, and unknown ids stay 0.
TEST_F(PathLocations, LibraryDiskIdsAreTurnedIntoEngineNumbers) {
  const std::uint32_t libraryId = disks_[1]->GetId();
  SetVolume({{0, libraryId, 2048, 4096}, {0, 0xBAD, 1, 1}}, 0);
  std::vector<VolumeLocation> locations;
  std::uint8_t scheme = 0;
  ASSERT_TRUE(GetVolLocationsByDir(&dir_, locations, scheme).IsOk());
  ASSERT_EQ(locations.size(), 2u);
  EXPECT_EQ(locations[0], (VolumeLocation{disks_[1]->GetDiskNumber(), libraryId, 2048, 4096}));
  EXPECT_EQ(locations[1].diskNumber, 0u);
  EXPECT_EQ(scheme, 0xEE);
}

TEST_F(PathLocations, FailuresNameTheStepAndKeepTheCause) {
  std::vector<VolumeLocation> locations;
  std::uint8_t scheme = 0;
  EXPECT_EQ(GetVolLocationsByDir(nullptr, locations, scheme).GetCode(), 0x100085u);

  // A directory that does not know the request.
  posix_dir plain(tmp_.path().string());
  Common::Error e = GetVolLocationsByDir(&plain, locations, scheme);
  EXPECT_EQ(e.GetCode(), 0x100086u);
  ASSERT_NE(e.Head()->cause, nullptr);
  EXPECT_EQ(e.Head()->cause->messageId, 0x4000Eu);
  std::vector<PhysLocation> phys;
  EXPECT_EQ(GetVolActivatablePhysLocations(&plain, phys).GetCode(), 0x100086u);

  // A computer that does not exist.
  dir_.computerId = 0xFFFF;
  EXPECT_EQ(GetVolLocationsByDir(&dir_, locations, scheme).GetCode(), 0x100089u);
  EXPECT_EQ(GetVolActivatablePhysLocations(&dir_, phys).GetCode(), 0x100089u);
  dir_.computerId = 0;

  // No volume holds the path: an index of 0, or a failing lookup.
  computer_->volumeIndex = 0;
  EXPECT_EQ(GetVolLocationsByDir(&dir_, locations, scheme).GetCode(), 0x10008Au);
  computer_->indexFailure = Common::Error(CORVANE_HERE, 0x100777, u"lookup failed");
  e = GetVolLocationsByDir(&dir_, locations, scheme);
  EXPECT_EQ(e.GetCode(), 0x10008Au);
  ASSERT_NE(e.Head()->cause, nullptr);
  EXPECT_EQ(e.Head()->cause->messageId, 0x100777u);
  EXPECT_EQ(GetVolActivatablePhysLocations(&dir_, phys).GetCode(), 0x100777u) << "passed on as it is";
  computer_->indexFailure = {};
  computer_->volumeIndex = 3;

  // The volume cannot be opened, or cannot say where it lies.
  EXPECT_EQ(GetVolLocationsByDir(&dir_, locations, scheme).GetCode(), 0x10008Bu);
  EXPECT_EQ(GetVolActivatablePhysLocations(&dir_, phys).GetCode(), 0x10008Bu);
  SetVolume({{0, 0, 1, 1}}, 0);
  computer_->volume->failure = Common::Error(CORVANE_HERE, 0x100778, u"no extents");
  e = GetVolLocationsByDir(&dir_, locations, scheme);
  EXPECT_EQ(e.GetCode(), 0x100087u);
  EXPECT_EQ(e.Head()->cause->messageId, 0x100778u);
  EXPECT_TRUE(locations.empty());
  EXPECT_EQ(GetVolActivatablePhysLocations(&dir_, phys).GetCode(), 0x100778u);
  EXPECT_EQ(computer_->volume->RefCount(), 1u);
}

// Without a holder the platform volume's extents are turned into disk
// extents; a volume on two disks is no place for a boot sector unless it is
// a mirror.
TEST_F(PathLocations, ActivatableExtentsOfAPlatformVolume) {
  SetVolume({{0, disks_[1]->GetId(), 2048, 4096}}, 0);
  std::vector<PhysLocation> phys;
  ASSERT_TRUE(GetVolActivatablePhysLocations(&dir_, phys).IsOk());
  EXPECT_EQ(phys, (std::vector<PhysLocation>{{disks_[1].get(), 2048, 4096}}));
  SetVolume({{0, disks_[1]->GetId(), 2048, 4096}, {0, disks_[0]->GetId(), 2048, 4096}}, 16);
  EXPECT_EQ(GetVolActivatablePhysLocations(&dir_, phys).GetCode(), 0x100158u);
  EXPECT_TRUE(phys.empty());
}

std::uint32_t g_mirrorAnswers = 0;
Common::Error MirrorAnswer(holder*, bool& mirror) {
  ++g_mirrorAnswers;
  mirror = true;
  return {};
}
Common::Error MirrorFailure(holder*, bool& mirror) {
  mirror = false;
  return Common::Error(CORVANE_HERE, 0x100779, u"no database");
}

// Several extents are taken only for a mirror of the local computer; disks
// are found by engine number, else by library id; an unknown disk stops the
// list where it is.
TEST_F(PathLocations, ExtentsToDiskExtentsAndTheMirrorRule) {
  auto* other = new plain_computer;
  da_computer::Register(other);
  holder* volume = nullptr;
  for (holder* h = disks_[1]->CurrentHolders().first; h && !volume; h = h->Next()) {
    if (h->GetId() != 0) volume = h;
  }
  ASSERT_NE(volume, nullptr);
  stddisk* a = disks_[0].get();
  stddisk* b = disks_[1].get();
  const VolumeLocation two[] = {{a->GetDiskNumber(), 0, 10, 20}, {0, b->GetId(), 30, 40}};
  const VolumeLocation unknownSecond[] = {{a->GetDiskNumber(), 0, 10, 20}, {0, 0xBAD, 30, 40}};
  struct Case {
    const char* what;
    da_computer* computer;
    holder* volume;
    const VolumeLocation* locations;
    std::size_t count;
    Fdisk::Old::LdmMirrorTest mirrorTest;
    Common::MessageId code;
    std::vector<PhysLocation> result;
  } cases[] = {
      {"no array", computer_, volume, nullptr, 0, nullptr, 0x100087, {}},
      {"no extents", computer_, volume, two, 0, nullptr, 0, {}},
      {"one extent by library id", computer_, nullptr, two + 1, 1, nullptr, 0, {{b, 30, 40}}},
      {"one extent by engine number, another computer", other, nullptr, two, 1, nullptr, 0, {{a, 10, 20}}},
      {"library id of another computer's disk", other, nullptr, two + 1, 1, nullptr, 0x100089, {}},
      {"two extents, not the local computer", other, volume, two, 2, MirrorAnswer, 0x100159, {}},
      {"two extents, no mirror", computer_, volume, two, 2, nullptr, 0x100158, {}},
      // Without a holder the installed test decides (the dynamic-disk layer's refuses it).
      {"two extents, no holder", computer_, nullptr, two, 2, MirrorFailure, 0x100779, {}},
      {"mirror test fails", computer_, volume, two, 2, MirrorFailure, 0x100779, {}},
      {"a mirror", computer_, volume, two, 2, MirrorAnswer, 0, {{a, 10, 20}, {b, 30, 40}}},
      {"a mirror with an unknown side", computer_, volume, unknownSecond, 2, MirrorAnswer, 0x100089, {{a, 10, 20}}},
  };
  for (const Case& c : cases) {
    Fdisk::Old::SetLdmMirrorTest(c.mirrorTest);
    std::vector<PhysLocation> phys{{b, 1, 1}};
    const Common::Error e = GetVolPhysLocationsByVolLocs(c.computer, c.volume, c.locations, c.count, u"x:", phys);
    EXPECT_EQ(e.GetCode(), c.code) << c.what;
    EXPECT_EQ(phys, c.result) << c.what;
  }
  Fdisk::Old::SetLdmMirrorTest(nullptr);
  EXPECT_GT(g_mirrorAnswers, 0u);
  other->Release();
}

// A volume holder spread over both disks gives its own extents; it is a place
// for a boot sector only as a mirror.
TEST_F(PathLocations, VolumeHolderOverTwoDisksGivesBothExtents) {
  stddisk* a = disks_[0].get();
  stddisk* b = disks_[1].get();
  auto* spread = new holder_easy_vol(a, {{a->GetDiskNumber(), 0, 100, 50}, {b->GetDiskNumber(), 0, 9000, 50}}, 50,
                                     GuidBytes{}, 0);
  a->CurrentHolders().Append(spread);
  dir_.holderId = spread->GetId();
  std::vector<VolumeLocation> locations;
  std::uint8_t scheme = 0x55;
  ASSERT_TRUE(GetVolLocationsByDir(&dir_, locations, scheme).IsOk());
  EXPECT_EQ(locations, (std::vector<VolumeLocation>{{a->GetDiskNumber(), 0, 100, 50}, {b->GetDiskNumber(), 0, 9000, 50}}));
  EXPECT_EQ(scheme, 0) << "the scheme of the first extent's disk, which has no table";
  std::vector<PhysLocation> phys;
  EXPECT_EQ(GetVolActivatablePhysLocations(&dir_, phys).GetCode(), 0x100158u);
  Fdisk::Old::SetLdmMirrorTest(MirrorAnswer);
  EXPECT_TRUE(GetVolActivatablePhysLocations(&dir_, phys).IsOk());
  Fdisk::Old::SetLdmMirrorTest(nullptr);
  EXPECT_EQ(phys, (std::vector<PhysLocation>{{a, 100, 50}, {b, 9000, 50}}));
  a->CurrentHolders().Remove(spread);
  delete spread;
}

// The holder of a path is found through the volume the platform names for
// it; its extents then come from the holder.
TEST_F(PathLocations, HolderOfAPathIsFoundByItsVolume) {
  holder* raid = nullptr;
  for (holder* h = disks_[1]->CurrentHolders().first; h && !raid; h = h->Next()) {
    if (h->GetId() != 0) raid = h;
  }
  ASSERT_NE(raid, nullptr);
  class IndexedVolume : public vol_handler {
   public:
    std::uint32_t GetId() override { return 3; }
  };
  raid->SetVolHandler(new IndexedVolume);
  EXPECT_EQ(FindHolderByLocation(&dir_), raid);
  EXPECT_EQ(FindFirstHolder(computer_, 3), raid);
  EXPECT_EQ(FindFirstHolder(computer_, 0), nullptr);
  std::vector<PhysLocation> phys;
  ASSERT_TRUE(GetVolActivatablePhysLocations(&dir_, phys).IsOk());
  EXPECT_EQ(phys, (std::vector<PhysLocation>{{disks_[1].get(), 2048, 4096}}));
  EXPECT_EQ(OpenVolumeDirectoryHook(raid->VolHandler()), nullptr);
}

}  // namespace
