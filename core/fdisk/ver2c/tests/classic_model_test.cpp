// The engine over the classic model's own disks: image drives that sfdisk
// and sgdisk partitioned, listed by the classic computer's refresh and read
// by the engine's MBR and GPT drivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "core/fdisk/comput_l.h"
#include "core/fdisk/disk_ev.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2c/classic_model.h"
#include "core/fdisk/ver2c/master.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "core/platform/drvgate/drvgate_test.h"
#include "testing/image_computer.h"
#include "testing/images.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace {

struct Extent {
  Fdisk::ObjectId disk;
  std::uint64_t start;
  std::uint64_t length;
  auto operator<=>(const Extent&) const = default;
};

class ClassicModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fdisk::InstallClassicModel();
    mbr_ = dir_ / "mbr.img";
    gpt_ = dir_ / "gpt.img";
    testkit::MakeSparseFile(mbr_, 64 * testkit::kMiB);
    testkit::WriteMbrTable(mbr_, {{2048, 20480, "7"}, {22528, 40960, "83"}});
    testkit::MakeSparseFile(gpt_, 64 * testkit::kMiB);
    testkit::WriteGptTable(gpt_, {{2048, 20480, "8300", "linux"}, {22528, 30000, "0700", "data"}});
    computer_.SetStateWord(3);
    computer_.drives = {{mbr_, 7, 0}, {gpt_, 11, 2}};
  }
  void TearDown() override {
    computer_.DetachStage();
    Fdisk::UninstallClassicModel();
  }

  // The engine computer after the classic computer's first refresh with the engine.
  Fdisk::Computer* Load() {
    computer_.AttachStage();
    computer_.OnDisksChanged();
    RefreshDisks(&computer_, 0x10);
    return Fdisk::GetVer2cComputer(&computer_);
  }

  std::vector<Extent> MbrExtents(Fdisk::Computer& engine) {
    std::vector<Extent> out;
    for (auto& [id, portion] : engine.GetPSManager()->GetHeadLayer()) {
      auto* l = dynamic_cast<Fdisk::MbrLocation*>(&portion.GetLocation());
      if (l && !portion.IsFree()) out.push_back({l->GetDiskId(), l->GetStart(), l->GetLength()});
    }
    return out;
  }

  testkit::TempDir dir_;
  std::filesystem::path mbr_, gpt_;
  testkit::ImageComputer computer_;
};

TEST_F(ClassicModelTest, TheEngineReadsTheSchemesOfTheClassicDisks) {
  Fdisk::Computer* engine = Load();
  ASSERT_NE(engine, nullptr);
  std::vector<stddisk*> disks = testkit::DisksOf(computer_);
  ASSERT_EQ(disks.size(), 2u);
  stddisk* mbr = disks[0];
  stddisk* gpt = disks[1];

  // One adapter per classic disk, under the classic disk's number.
  std::vector<Fdisk::ObjectId> ids;
  for (auto& [id, disk] : engine->GetDisks()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<Fdisk::ObjectId>{mbr->GetDiskNumber(), gpt->GetDiskNumber()}));
  const auto& usb = engine->GetDisks().at(mbr->GetDiskNumber())->Properties();
  EXPECT_EQ(usb.Get<Fdisk::HDInterfaceType>(Fdisk::Keys::kHDInterfaceType), Fdisk::HDInterfaceType::Usb);
  EXPECT_EQ(usb.Get<unsigned>(Fdisk::Keys::kDiskNumber), 1u);  // the platform's drive number
  EXPECT_EQ(usb.Get<unsigned>(Fdisk::Keys::kSectorSize), 512u);
  const auto& sata = engine->GetDisks().at(gpt->GetDiskNumber())->Properties();
  EXPECT_EQ(sata.Get<Fdisk::HDInterfaceType>(Fdisk::Keys::kHDInterfaceType), Fdisk::HDInterfaceType::Sata);
  EXPECT_EQ(sata.Get<unsigned>(Fdisk::Keys::kHDInterfaceHost), 2u);

  // The MBR partitions as sfdisk lists them.
  std::vector<Extent> expected;
  for (const auto& p : testkit::ReadTable(mbr_).partitions) expected.push_back({mbr->GetDiskNumber(), p.start, p.size});
  EXPECT_EQ(MbrExtents(*engine), expected);

  // The GPT partitions with the GUIDs sgdisk gave them.
  const auto table = testkit::ReadTable(gpt_).partitions;
  std::vector<std::pair<Extent, std::string>> gptSeen, gptExpected;
  for (const auto& p : table) gptExpected.push_back({{gpt->GetDiskNumber(), p.start, p.size}, p.uuid});
  for (auto& [id, portion] : engine->GetPSManager()->GetHeadLayer()) {
    auto* l = dynamic_cast<Fdisk::GptLocation*>(&portion.GetLocation());
    if (l && !portion.IsFree()) {
      gptSeen.push_back({{l->GetDiskId(), l->GetStart(), l->GetSize()}, Fdisk::FormatGuid(l->GetGuid())});
    }
  }
  EXPECT_EQ(gptSeen, gptExpected);

  // A refresh of the engine writes back into the classic disks: no dynamic
  // disk on the GPT disk (its second scheme code is cleared), nothing
  // corrupted; the MBR disk's codes are not touched.
  for (stddisk* d : disks) {
    d->SetSecondarySchemeCode(0x55);
    d->SetCorrupted(true);
  }
  SchemeVolumeStep(&computer_);
  EXPECT_EQ(gpt->GetSchemeCode(), 0u);
  EXPECT_EQ(gpt->GetSecondarySchemeCode(), 0u);
  EXPECT_EQ(mbr->GetSecondarySchemeCode(), 0x55u);
  EXPECT_FALSE(gpt->IsCorrupted());
  EXPECT_FALSE(mbr->IsCorrupted());
}

TEST_F(ClassicModelTest, GoneAndSecurityLockedDisksAreNotHandedToTheEngine) {
  const auto locked = dir_ / "locked.img";
  testkit::MakeSparseFile(locked, 16 * testkit::kMiB);
  testkit::WriteMbrTable(locked, {{2048, 4096, "7"}});
  computer_.drives.push_back({locked, 11, 3});
  ASSERT_NE(Load(), nullptr);
  std::vector<stddisk*> disks = testkit::DisksOf(computer_);
  ASSERT_EQ(disks.size(), 3u);

  // The third drive turns out locked (ATA security: supported, enabled,
  // locked); the first goes away.
  std::vector<std::uint8_t> identify(512, 0);
  identify[256] = 0x07;
  disks[2]->ApplyIdentifyData(identify.data());
  EXPECT_EQ(disks[2]->GetOpenFlags(), 0x1008u);
  static_cast<testkit::DriveDisk*>(disks[0])->gone = true;
  computer_.OnDisksChanged();
  RefreshDisks(&computer_, 0x10);

  Fdisk::Computer* engine = Fdisk::GetVer2cComputer(&computer_);
  ASSERT_NE(engine, nullptr);
  std::vector<Fdisk::ObjectId> ids;
  for (auto& [id, disk] : engine->GetDisks()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<Fdisk::ObjectId>{disks[1]->GetDiskNumber()}));

  // A disk the façade drops leaves the engine's list at the next refresh.
  computer_.RemoveFromOldDiskList(disks[1]);
  SchemeVolumeStep(&computer_);
  EXPECT_TRUE(engine->GetDisks().empty());
}

TEST_F(ClassicModelTest, DynamicDiskPartitionsOfAGptDiskAreDetected) {
  testkit::RunOk({"sgdisk", "-t", "2:4200", gpt_.string()});  // a dynamic-disk data partition
  Fdisk::Computer* engine = Load();
  ASSERT_NE(engine, nullptr);
  std::vector<SchemeDetectedVolume> seen;
  GetSchemeEngineLink()->ForEachHeadPortion(&computer_, [&](const SchemeDetectedVolume& v) {
    if (v.kind != 0) seen.push_back(v);
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, 8u);
  const auto uuid = testkit::ReadTable(gpt_).partitions.at(1).uuid;
  EXPECT_EQ(Fdisk::FormatGuid(Fdisk::Guid{seen[0].identifier}), uuid);

  // The refresh's volume step made the easy-volume disk that stands for it,
  // named by the partition's GUID; a second refresh finds it again.
  auto easyDisks = [&] {
    std::vector<disk_easy_vol*> out;
    for (stddisk* d : testkit::DisksOf(computer_)) {
      if (auto* e = dynamic_cast<disk_easy_vol*>(d)) out.push_back(e);
    }
    return out;
  };
  ASSERT_EQ(easyDisks().size(), 1u);
  EXPECT_EQ(easyDisks()[0]->GetEasyVolumeName(), uuid);
  EXPECT_EQ(easyDisks()[0]->VolumeKind(), 8u);
  SchemeVolumeStep(&computer_);
  EXPECT_EQ(easyDisks().size(), 1u);
}

TEST_F(ClassicModelTest, TheEngineComputerGoesWithTheClassicComputer) {
  Fdisk::Computer* engine = nullptr;
  std::uint32_t stage = 0, id = 0;
  {
    testkit::ImageComputer other;
    other.AttachStage();
    stage = other.EngineStageId();
    id = other.EngineComputerId();
    engine = Fdisk::GetVer2cComputer(&other);
    ASSERT_NE(engine, nullptr);
    ASSERT_NE(Load(), nullptr);  // a second computer holds the master too
  }
  EXPECT_THROW(Fdisk::Master::Instance()->GetStage(stage)->GetComputer(id), Common::Error);
}

// The local computer of the running system over the disk access library,
// as the program starts it: its disks are the library's drives.
class ClassicModelWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    Fdisk::InstallClassicModel();
    SetLocalComputerFactory(WindowsComputer::Create);
  }
  void TearDown() override {
    da_computer::ReleaseAll();
    drvgate::test::Reset();
    ResetWindowsComputerGlobalsForTest();
    SetLocalComputerFactory(nullptr);
    Fdisk::UninstallClassicModel();
  }
};

TEST_F(ClassicModelWindows, TheEngineReadsTheDrivesOfTheLocalComputer) {
  testkit::TempDir dir;
  const auto usb = dir.path() / "usb.img";
  const auto sata = dir.path() / "sata.img";
  testkit::MakeSampleUsbDisk(usb, 96, 40, {{"A.TXT", "data"}});
  testkit::MakeSparseFile(sata, 64 * testkit::kMiB);
  testkit::WriteGptTable(sata, {{2048, 20480, "8300", "linux"}, {0, 0, "0700", "data"}});
  const auto table = dir.path() / "drives.txt";
  testkit::WriteFile(table, "image " + usb.string() + " bus=usb\nimage " + sata.string() + " bus=sata\n");
  testkit::ScopedEnv env("CORVANE_DRIVES", table.string());
  {
    local_computer* computer = GetLocalComputer(0x10);
    ASSERT_NE(computer, nullptr);
    RefreshDisks(computer, 0x10);
    Fdisk::Computer* engine = Fdisk::GetVer2cComputer(computer);
    ASSERT_NE(engine, nullptr);

    stddisk* usbDisk = computer->FirstDisk();
    ASSERT_NE(usbDisk, nullptr);
    stddisk* sataDisk = usbDisk->NextDisk();
    ASSERT_NE(sataDisk, nullptr);
    const auto& usbProps = engine->GetDisks().at(usbDisk->GetDiskNumber())->Properties();
    EXPECT_EQ(usbProps.Get<Fdisk::HDInterfaceType>(Fdisk::Keys::kHDInterfaceType), Fdisk::HDInterfaceType::Usb);
    EXPECT_EQ(usbProps.Get<unsigned>(Fdisk::Keys::kDiskNumber), 1u);  // the library's drive number
    const auto& sataProps = engine->GetDisks().at(sataDisk->GetDiskNumber())->Properties();
    EXPECT_EQ(sataProps.Get<Fdisk::HDInterfaceType>(Fdisk::Keys::kHDInterfaceType), Fdisk::HDInterfaceType::Sata);

    std::vector<Extent> seen, expected;
    for (const auto& [disk, image] : {std::pair{usbDisk, usb}, std::pair{sataDisk, sata}}) {
      for (const auto& p : testkit::ReadTable(image).partitions) {
        expected.push_back({disk->GetDiskNumber(), p.start, p.size});
      }
    }
    for (auto& [id, portion] : engine->GetPSManager()->GetHeadLayer()) {
      if (portion.IsFree()) continue;
      if (auto* m = dynamic_cast<Fdisk::MbrLocation*>(&portion.GetLocation())) {
        seen.push_back({m->GetDiskId(), m->GetStart(), m->GetLength()});
      } else if (auto* g = dynamic_cast<Fdisk::GptLocation*>(&portion.GetLocation())) {
        seen.push_back({g->GetDiskId(), g->GetStart(), g->GetSize()});
      }
    }
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
  }
  da_computer::ReleaseAll();  // before the images go
}

}  // namespace
