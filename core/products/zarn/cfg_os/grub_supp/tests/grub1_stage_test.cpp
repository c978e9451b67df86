// GRUB legacy's stage formats on small images seen through the live disk
// model: recognition of stage1, where stage1's boot drive leads, block lists
// read, laid out and checked, the stage headers' device fields and
// configuration path, the room after sector 0, and how stages name another
// disk.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/grub1_codec.h"
#include "core/products/zarn/cfg_os/grub_supp/grub1.h"
#include "core/products/zarn/cfg_os/grub_supp/tests/grub_bios_fixture.h"
#include "testing/grub1_install.h"
#include "testing/images.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"

namespace grub1_stage_test {

namespace fs = std::filesystem;
namespace G = Codec::Grub1;
using grub_bios_fixture::Chain;
using zarn::Grub1::BootImage;
using zarn::Grub1::StageBlockListEntry;
using zarn::Grub1::StageDrive;

// grub-legacy's stage1 with "GRUB " moved to `nameAt` and this boot drive.
std::vector<std::uint8_t> Stage1(std::size_t nameAt, std::uint8_t drive = 0xFF) {
  std::vector<std::uint8_t> sector = testkit::Grub1StageFile("stage1");
  auto area = Codec::ViewOver<G::Stage1View>(sector.data()).CodeArea();
  std::fill(area.begin(), area.end(), 0);
  std::memcpy(sector.data() + nameAt, "GRUB ", 5);
  sector[G::Stage1View::kBootDriveOffset] = drive;
  return sector;
}

TEST(Grub1Stage1, NameMustEndInsideTheCodeArea) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> sector;
    bool recognised;
  };
  std::vector<std::uint8_t> grub2Jump = Stage1(0x100);
  grub2Jump[1] = 0x63;
  std::vector<std::uint8_t> unsigned_ = Stage1(0x100);
  unsigned_[0x1FF] = 0;
  const Case cases[] = {
      {"grub-legacy's own", testkit::Grub1StageFile("stage1"), true},
      {"name at 0x04A", Stage1(0x4A), true},
      {"name at 0x1B3", Stage1(0x1B3), true},
      {"name at 0x1B4", Stage1(0x1B4), false},
      {"name at 0x049", Stage1(0x49), false},
      {"GRUB 2's jump", grub2Jump, false},
      {"no 55 AA", unsigned_, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zarn::Grub1::IsGrub1Stage1(c.sector), c.recognised) << c.what;
  }
}

// A stage image of the stage file `name` whose texts after the version are
// `texts` (the rest of the header zero).
std::vector<std::uint8_t> StageWithTexts(const std::string& name, const std::vector<std::uint8_t>& texts) {
  std::vector<std::uint8_t> stage = testkit::Grub1StageFile(name);
  std::fill(stage.begin() + 0x217, stage.begin() + 0x270, 0);
  std::copy(texts.begin(), texts.end(), stage.begin() + 0x217);
  return stage;
}

zarn::Grub1::ConstHeaderBytes HeaderOf(const std::vector<std::uint8_t>& stage) {
  return zarn::Grub1::ConstHeaderBytes(stage.data() + 0x200, 0x70);
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Grub1StageHeader, KindsAndTexts) {
  const std::vector<std::uint8_t> stage2 = testkit::Grub1StageFile("stage2");
  const std::vector<std::uint8_t> stage1_5 = testkit::Grub1StageFile("e2fs_stage1_5");
  EXPECT_EQ(zarn::Grub1::KindOfStage(stage2), zarn::Grub1::StageKind::kStage2);
  EXPECT_EQ(zarn::Grub1::KindOfStage(stage1_5), zarn::Grub1::StageKind::kStage1_5);
  for (const char* name : {"fat_stage1_5", "xfs_stage1_5", "jfs_stage1_5", "reiserfs_stage1_5", "minix_stage1_5"}) {
    EXPECT_EQ(zarn::Grub1::KindOfStage(testkit::Grub1StageFile(name)), zarn::Grub1::StageKind::kStage1_5) << name;
  }
  std::vector<std::uint8_t> badId = stage1_5;
  badId[0x210] = 11;
  std::vector<std::uint8_t> badJump = stage2;
  badJump[0x201] = 0x71;
  for (const auto& stage : {badId, badJump, std::vector<std::uint8_t>(stage2.begin(), stage2.begin() + 623)}) {
    EXPECT_EQ(zarn::Grub1::KindOfStage(stage), zarn::Grub1::StageKind::kNone);
  }

  EXPECT_EQ(zarn::Grub1::ReadStage2ConfigText(HeaderOf(stage2)), "/boot/grub/menu.lst");
  EXPECT_EQ(zarn::Grub1::ReadStage1_5Stage2Path(HeaderOf(stage1_5)), "/boot/grub/stage2");
  EXPECT_EQ(zarn::Grub1::Stage1_5DeviceFieldOffset(HeaderOf(stage1_5)), 0x17u);
  // Blanks and control bytes before the text are skipped, the first one
  // after it ends it.
  EXPECT_EQ(zarn::Grub1::ReadStage2ConfigText(HeaderOf(StageWithTexts("stage2", Bytes(" \t/a.lst x")))), "/a.lst");
  // Without a NUL after the version there is no text; a stage 1.5 needs
  // room for the device field after it.
  std::vector<std::uint8_t> noNul = stage2;
  std::fill(noNul.begin() + 0x212, noNul.begin() + 0x270, 'v');
  EXPECT_EQ(zarn::Grub1::ReadStage2ConfigText(HeaderOf(noNul)), "");
  std::vector<std::uint8_t> late = stage1_5;
  std::fill(late.begin() + 0x212, late.begin() + 0x26C, 'v');
  late[0x26C] = 0;
  EXPECT_EQ(zarn::Grub1::Stage1_5DeviceFieldOffset(HeaderOf(late)), 0u);
  EXPECT_EQ(zarn::Grub1::ReadStage1_5Stage2Path(HeaderOf(late)), "");
  late[0x26B] = 0;
  EXPECT_EQ(zarn::Grub1::Stage1_5DeviceFieldOffset(HeaderOf(late)), 0x6Cu);
}

// The room for a configuration path runs to the header's last byte.
TEST(Grub1StageHeader, ConfigPathMustFitWithItsNul) {
  for (const std::size_t length : {88u, 89u}) {
    std::vector<std::uint8_t> stage = testkit::Grub1StageFile("stage2");
    const std::vector<std::uint8_t> before = stage;
    const zarn::Grub1::HeaderBytes header(stage.data() + 0x200, 0x70);
    const std::string text(length, 'p');
    if (length == 88) {
      zarn::Grub1::WriteStageConfigPath(header, text);
      EXPECT_EQ(zarn::Grub1::ReadStage2ConfigText(HeaderOf(stage)), text);
      EXPECT_EQ(stage[0x26F], 0);
      continue;
    }
    try {
      zarn::Grub1::WriteStageConfigPath(header, text);
      ADD_FAILURE() << "written";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetText(), u"Not enough space to place grub config path");
      EXPECT_EQ(e.GetCode(), 0x390007u);
    }
    EXPECT_TRUE(stage == before);
  }
}

TEST(Grub1StageNames, FileNamesByKind) {
  struct Case {
    std::uint32_t kind;
    const char* name;
  };
  for (const Case& c : {Case{1, "reiserfs_stage1_5"}, Case{2, "reiserfs_stage1_5"}, Case{3, "jfs_stage1_5"},
                        Case{4, "e2fs_stage1_5"}, Case{6, "e2fs_stage1_5"}, Case{9, "xfs_stage1_5"},
                        Case{15, "fat_stage1_5"}, Case{16, "fat_stage1_5"}, Case{7, "invalid filesystem"}}) {
    EXPECT_EQ(zarn::Grub1::GetStage1_5FileName(c.kind), c.name) << c.kind;
  }
}

// ---------------------------------------------------------------- on a live disk

constexpr std::uint64_t kDiskBytes = 4ull << 20;

class Grub1Stage : public grub_bios_fixture::GrubBiosTest {
 protected:
  // A disk with one partition at `start` and `sector0` in sector 0.
  void OpenDisk(std::uint64_t start, const std::vector<std::uint8_t>& sector0 = {}, bool gpt = false) {
    testkit::MakeSparseFile(image_, kDiskBytes);
    if (gpt) {
      testkit::WriteGptTable(image_, {{start, 2048, "8300"}});
    } else {
      testkit::WriteMbrTable(image_, {{start, 2048, "83"}});
    }
    if (!sector0.empty()) {
      std::vector<std::uint8_t> sector = testkit::ReadBytes(image_, 0, 512);
      std::copy(sector0.begin(), sector0.begin() + 0x1B8, sector.begin());
      testkit::WriteBytes(image_, 0, sector.data(), sector.size());
    }
    Open();
    layout_ = zarn::CreateGrubLayout(disk_, device_);
  }

  // A stage image over `regions` (by default sectors from 1 for all of it)
  // whose working copy is `bytes`.
  std::unique_ptr<BootImage> ImageOf(std::vector<std::uint8_t> bytes, zarn::FragmentList regions = {}) {
    auto image = std::make_unique<BootImage>(disk_);
    if (regions.empty()) regions = {{1, (bytes.size() + 511) / 512}};
    image->LoadFromData(0x800, regions);
    image->SetWorkingCopy(std::move(bytes));
    return image;
  }
};

// A boot drive below 0x80 is refused before anything else; 0x80 and 0xFF
// both lead to the layout's own disk.
TEST_F(Grub1Stage, BootDriveLeadsToTheStageDisk) {
  OpenDisk(2048);
  for (const std::uint8_t drive : {0x00, 0x7F}) {
    const std::vector<std::uint8_t> stage1 = Stage1(0x100, drive);
    try {
      zarn::Grub1::StageLocation location(stage1, layout_);
      ADD_FAILURE() << int{drive};
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetText(), u"The bootdevice of the detected GRUB loader is unsupported.");
    }
    // The factory reports it under its own text and writes nothing.
    testkit::TraceRecorder trace;
    EXPECT_EQ(zarn::Grub1::IsGrub1Stage1(stage1), true);
    EXPECT_THROW((void)zarn::Grub1::CreateActivator(stage1, layout_), Common::Error);
  }
  for (const std::uint8_t drive : {0x80, 0xFF}) {
    const std::vector<std::uint8_t> stage1 = Stage1(0x100, drive);
    zarn::Grub1::StageLocation location(stage1, layout_);
    ASSERT_NE(location.GetStageDisk(), nullptr);
    EXPECT_TRUE(location.GetStageDisk()->GetIdentifier()->Equals(*disk_->GetIdentifier())) << int{drive};
  }
  const std::vector<std::uint8_t> stage1 = Stage1(0x100, 0x81);
  try {
    zarn::Grub1::StageLocation(stage1, layout_).FillStageDisk();
    ADD_FAILURE() << "no disk 0x81";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetText(), u"An invalid disk for GRUB stage 2 (129).");
  }
}

// Sector 0 of the image through the BIOS factories: recognised GRUB legacy
// code whose boot drive is refused fails under the factory's text.
TEST_F(Grub1Stage, FactoriesReportARefusedBootDrive) {
  OpenDisk(2048, Stage1(0x1B3, 0x7F));
  testkit::TraceRecorder trace;
  EXPECT_EQ(zarn::GrubActivator::Create(layout_), nullptr);
  ASSERT_EQ(trace.errors.size(), 1u);
  EXPECT_EQ(Chain(trace.errors[0].error),
            "Failed to detect GRUB activator. / Failed to process GRUB loader on disk '" +
                grub_bios_fixture::Narrow(disk_->GetStrid()) +
                "'. / The bootdevice of the detected GRUB loader is unsupported. / ");
  Common::Error collected;
  EXPECT_EQ(zarn::GrubLoader::Create(layout_, &collected), nullptr);
  EXPECT_EQ(collected.GetText(), u"Failed to detect GRUB loader.");
  EXPECT_EQ(trace.errors.size(), 1u);
}

TEST_F(Grub1Stage, RegionsBecomeBlockLists) {
  OpenDisk(2048);
  BootImage image(disk_);
  image.LoadFromData(0x800, {{10, 5}, {100, 3}, {7, 1}});
  EXPECT_EQ(image.BlockList(), (std::vector<StageBlockListEntry>{
                                   {10, 1, 0x800}, {11, 4, 0x820}, {100, 3, 0x8A0}, {7, 1, 0x900}}));
  BootImage single(disk_);
  single.LoadFromData(0x200, {{1, 1}});
  EXPECT_EQ(single.BlockList(), (std::vector<StageBlockListEntry>{{1, 1, 0x200}}));
  BootImage far(disk_);
  EXPECT_THROW(far.LoadFromData(0x800, {{1ull << 32, 2}}), Common::Error);
}

// A first sector whose 64 slots all hold entries gives 64 of them.
TEST_F(Grub1Stage, ReadingTakesAtMostTheSectorsSlots) {
  OpenDisk(2048);
  std::vector<std::uint8_t> first(512);
  for (std::size_t i = 0; i < 64; ++i) {
    auto entry = Codec::ViewOver<G::StageBlockListEntryView>(first.data() + 0x1F8 - 8 * i);
    entry.SetStart(static_cast<std::uint32_t>(1000 + i));
    entry.SetCount(1);
    entry.SetSegment(static_cast<std::uint16_t>(0x820 + 0x20 * i));
  }
  testkit::WriteBytes(image_, 5 * 512, first.data(), first.size());
  std::vector<std::uint8_t> stage1 = Stage1(0x100);
  Codec::ViewOver<G::Stage1View>(stage1.data()).SetStageSector(5);
  BootImage image(disk_);
  image.LoadFromDisk(stage1);
  ASSERT_EQ(image.BlockList().size(), 65u);
  EXPECT_EQ(image.BlockList()[0], (StageBlockListEntry{5, 1, 0x800}));
  EXPECT_EQ(image.BlockList()[64], (StageBlockListEntry{1063, 1, 0x820 + 0x20 * 63}));
}

// A block list of n entries (entry 0 stays with stage1) needs n slots below
// the code: the last one stays zero to end the list.
TEST_F(Grub1Stage, BlockListNeedsASlotPerEntry) {
  OpenDisk(2048);
  constexpr std::size_t kSlots = 4;
  for (const std::size_t entries : {kSlots, kSlots + 1}) {
    SCOPED_TRACE(entries);
    std::vector<std::uint8_t> stage = testkit::Grub1StageFile("stage2");
    std::fill(stage.begin(), stage.begin() + 0x200, 0xCC);
    std::fill(stage.begin() + 0x200 - 8 * kSlots, stage.begin() + 0x200, 0);
    zarn::FragmentList regions = {{1, 1}};
    for (std::size_t i = 1; i < entries; ++i) regions.push_back({100 + 10 * i, 1});
    auto image = ImageOf(stage, regions);
    ASSERT_EQ(image->BlockList().size(), entries);
    if (entries > kSlots) {
      EXPECT_THROW(image->AffectStageLocation(), Common::Error);
      continue;
    }
    image->AffectStageLocation();
    const std::vector<std::uint8_t>& bytes = image->GetCachedContent();
    EXPECT_EQ(testkit::StoredGrub1BlockList(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 512)).size(),
              entries - 1);
    EXPECT_TRUE(std::all_of(bytes.begin() + 0x1E0, bytes.begin() + 0x1E8, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(bytes[0x1DF], 0xCC);
  }
}

// Two stages: a stage 2 (its install partition and configuration path)
// and a stage 1.5 (its install partition and stage 2 device).
TEST_F(Grub1Stage, StageDeviceNamesTheNewPartition) {
  OpenDisk(2048);
  struct Case {
    const char* text;
    StageDrive drive;
    bool leaveBarePath;
    const char* expected;
    std::uint8_t driveByte;
  };
  const Case cases[] = {
      {"(hd0,0)/boot/grub/menu.lst", {}, false, "(hd0,2)/boot/grub/menu.lst", 0xFF},
      {"/boot/grub/menu.lst", {}, false, "(,2)/boot/grub/menu.lst", 0xFF},
      {"/boot/grub/menu.lst", {}, true, "/boot/grub/menu.lst", 0xFF},
      {"(,0)/boot/grub/menu.lst", {}, true, "(,2)/boot/grub/menu.lst", 0xFF},
      {"(hd1,0)/boot/grub/menu.lst", {false, 0x82}, false, "(hd2,2)/boot/grub/menu.lst", 0x82},
      // The own disk named by another number gets its own number.
      {"(hd1,0)/menu.lst", {}, false, "(hd0,2)/menu.lst", 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::uint8_t> texts = Bytes(c.text);
    texts.push_back(0);
    auto image = ImageOf(StageWithTexts("stage2", texts));
    image->SetStageDevice(c.drive, 2, c.leaveBarePath);
    const std::vector<std::uint8_t>& bytes = image->GetCachedContent();
    EXPECT_EQ(zarn::Grub1::ReadStage2ConfigText(HeaderOf(bytes)), c.expected);
    EXPECT_EQ(bytes[0x208], 0xFF);  // kept
    EXPECT_EQ(bytes[0x209], 0xFF);
    EXPECT_EQ(bytes[0x20A], 2);
    EXPECT_EQ(bytes[0x20B], c.driveByte);
  }

  auto stage1_5 = ImageOf(testkit::Grub1StageFile("e2fs_stage1_5"));
  stage1_5->SetStageDevice({}, 3, false);
  const std::vector<std::uint8_t>& bytes = stage1_5->GetCachedContent();
  EXPECT_EQ(Codec::ViewOver<G::ConstStageHeaderView>(bytes.data() + 0x200).InstallPartition(), 0xFFFFFFFFu);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 0x217, bytes.begin() + 0x21B),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 3, 0xFF}));
  EXPECT_EQ(zarn::Grub1::ReadStage1_5Stage2Path(HeaderOf(bytes)), "/boot/grub/stage2");

  // Neither kind: refused.
  std::vector<std::uint8_t> neither = testkit::Grub1StageFile("stage2");
  neither[0x202] = 0x42;
  EXPECT_THROW(ImageOf(neither)->SetStageDevice({}, 2, false), Common::Error);
}

TEST_F(Grub1Stage, BlockListsMustNotOverlapNorLeaveGaps) {
  OpenDisk(2048);
  struct Case {
    const char* what;
    zarn::FragmentList regions;
    std::uint16_t moveSegment;  // added to the last entry's segment
    bool valid;
  };
  const Case cases[] = {
      {"one run", {{10, 5}}, 0, true},
      {"runs anywhere on the disk", {{10, 2}, {300, 4}, {20, 1}}, 0, true},
      {"overlapping sectors", {{10, 3}, {12, 2}}, 0, false},
      {"a gap in memory", {{10, 2}, {300, 4}}, 0x20, false},
      {"overlapping memory", {{10, 2}, {300, 4}}, 0xFFE0, false},
  };
  for (const Case& c : cases) {
    BootImage image(disk_);
    image.LoadFromData(0x800, c.regions);
    std::vector<StageBlockListEntry> list = image.BlockList();
    if (c.moveSegment != 0) {
      // Rebuilt through a first sector that carries the changed list.
      std::vector<std::uint8_t> first(512);
      for (std::size_t i = 1; i < list.size(); ++i) {
        auto entry = Codec::ViewOver<G::StageBlockListEntryView>(first.data() + 0x1F8 - 8 * (i - 1));
        entry.SetStart(static_cast<std::uint32_t>(list[i].start));
        entry.SetCount(list[i].count);
        const bool last = i + 1 == list.size();
        entry.SetSegment(static_cast<std::uint16_t>(list[i].segment + (last ? c.moveSegment : 0)));
      }
      testkit::WriteBytes(image_, list[0].start * 512, first.data(), first.size());
      std::vector<std::uint8_t> stage1 = Stage1(0x100);
      Codec::ViewOver<G::Stage1View>(stage1.data()).SetStageSector(static_cast<std::uint32_t>(list[0].start));
      BootImage read(disk_);
      read.LoadFromDisk(stage1);
      EXPECT_EQ(read.HasValidBlockList(), c.valid) << c.what;
      continue;
    }
    EXPECT_EQ(image.HasValidBlockList(), c.valid) << c.what;
  }
}

// Room after sector 0: up to the end of track 0 (63 sectors) or the first
// partition, none on GPT.
TEST_F(Grub1Stage, EmbeddingRegionEndsAtTheFirstPartition) {
  struct Case {
    std::uint64_t start;
    bool gpt;
    zarn::SectorRegion region;
  };
  for (const Case& c : {Case{2048, false, {1, 62}}, Case{16, false, {1, 15}}, Case{63, false, {1, 62}},
                        Case{2048, true, {1, 0}}}) {
    SCOPED_TRACE(c.start);
    TearDown();
    SetUp();
    OpenDisk(c.start, {}, c.gpt);
    EXPECT_EQ(zarn::Grub1::GetEmbeddingRegion(disk_), c.region);
  }
}

// Stages name their own disk by 0xFF; another disk only by its BIOS number,
// which both disks must have.
TEST_F(Grub1Stage, AnotherDiskIsNamedOnlyByNumber) {
  std::vector<fs::path> images;
  std::string table;
  const char* options[] = {" bios=0x80", " bios=0x81", ""};
  for (int i = 0; i < 3; ++i) {
    images.push_back(dir_ / ("disk" + std::to_string(i) + ".img"));
    testkit::MakeSparseFile(images.back(), kDiskBytes);
    testkit::WriteMbrTable(images.back(), {{2048, 2048, "83"}});
    table += "image " + images.back().string() + " bus=usb" + options[i] + "\n";
  }
  const std::vector<std::uint8_t> stage1 = Stage1(0x100);
  testkit::WriteBytes(images[0], 0, stage1.data(), 0x1B8);
  Drives(table);
  Start();
  workspace_ = zarn::CreateDa1ComputersWorkspace();
  workspace_->SetTmpMode();
  std::vector<std::shared_ptr<zarn::disk_info>> disks(3);
  for (auto it = workspace_->GetLocalComputer()->GetDisks(); it && it->IsValid(); it->Next()) {
    const std::uint32_t bios = it->Get()->GetBiosNumber();
    disks[bios == 0x80 ? 0 : bios == 0x81 ? 1 : 2] = it->Get();
  }
  for (const auto& disk : disks) ASSERT_NE(disk, nullptr);

  EXPECT_TRUE(zarn::Grub1::StageDriveFor(disks[0], disks[0]).own);
  EXPECT_TRUE(zarn::Grub1::StageDriveFor(disks[2], disks[2]).own);
  const StageDrive other = zarn::Grub1::StageDriveFor(disks[0], disks[1]);
  EXPECT_FALSE(other.own);
  EXPECT_EQ(other.bios, 0x81);
  for (const auto& [holder, target] : {std::pair{0, 2}, std::pair{2, 1}}) {
    try {
      (void)zarn::Grub1::StageDriveFor(disks[holder], disks[target]);
      ADD_FAILURE() << holder << " -> " << target;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetText(), u"GRUB cannot name disk '" + disks[target]->GetStrid() +
                                 u"' by number: the disk or the disk holding sector 0 has no BIOS number.");
    }
  }

  // Sector 0 of the first disk: the boot drive names the second disk by
  // number, then its own again by 0xFF; a disk without number is refused
  // and the byte stays.
  auto device = std::make_shared<testkit::ImageDisk>(images[0]);
  std::shared_ptr<zarn::GrubLayout> layout = zarn::CreateGrubLayout(disks[0], device);
  zarn::Grub1::Grub1Mbr mbr(stage1, layout);
  mbr.ChangeBootDisk(disks[1]);
  EXPECT_EQ(mbr.Working()[0x40], 0x81);
  EXPECT_THROW(mbr.ChangeBootDisk(disks[2]), Common::Error);
  EXPECT_EQ(mbr.Working()[0x40], 0x81);
  mbr.ChangeBootDisk(disks[0]);
  EXPECT_EQ(mbr.Working()[0x40], 0xFF);
  mbr.Commit();
  EXPECT_EQ(device->Writes(), 0u);  // back as it was: nothing to write
}

// Code after sector 0 that GRUB legacy's stage1 loads but that is no GRUB
// stage: a loader that knows nothing of its files, and no activator; fewer
// bytes than a stage header are no loader either.
TEST_F(Grub1Stage, TrackZeroCodeThatIsNoStage) {
  std::vector<std::uint8_t> stage1 = Stage1(0x100);
  Codec::ViewOver<G::Stage1View>(stage1.data()).SetStageSector(1);
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed);
    TearDown();
    SetUp();
    OpenDisk(2048, stage1);
    std::vector<std::uint8_t> first(512, 0x90);
    std::fill(first.begin() + 0x1F0, first.end(), 0);
    if (listed) Codec::ViewOver<G::StageBlockListEntryView>(first.data() + 0x1F8).SetCount(1);
    Codec::ViewOver<G::StageBlockListEntryView>(first.data() + 0x1F8).SetStart(2);
    testkit::WriteBytes(image_, 512, first.data(), first.size());
    Common::Error collected;
    std::shared_ptr<zarn::GrubLoader> loader = zarn::GrubLoader::Create(layout_, &collected);
    if (!listed) {
      EXPECT_EQ(loader, nullptr);
      EXPECT_NE(Chain(collected).find("Invalid stage data."), std::string::npos) << Chain(collected);
      continue;
    }
    ASSERT_NE(loader, nullptr) << Chain(collected);
    EXPECT_NE(dynamic_cast<zarn::Grub1::CustomStage1_5Loader*>(loader.get()), nullptr);
    EXPECT_FALSE(loader->HasBootPartition());
    EXPECT_EQ(loader->GetConfigPath(), "");
    testkit::TraceRecorder trace;
    EXPECT_EQ(zarn::GrubActivator::Create(layout_), nullptr);
    ASSERT_EQ(trace.errors.size(), 1u);
    EXPECT_NE(Chain(trace.errors[0].error).find("Failed to process GRUB loader on disk '" +
                                                grub_bios_fixture::Narrow(disk_->GetStrid()) +
                                                "'. / Stage data has invalid location."),
              std::string::npos)
        << Chain(trace.errors[0].error);
  }
}

// An embedded stage 2 whose partition byte names no partition of its disk
// has no boot partition.
TEST_F(Grub1Stage, EmbeddedStage2NamingNoPartition) {
  OpenDisk(2048);
  testkit::EmbedGrub1Stage(image_, 1, "stage2", 5);
  Common::Error collected;
  std::shared_ptr<zarn::GrubLoader> loader = zarn::GrubLoader::Create(layout_, &collected);
  ASSERT_NE(loader, nullptr) << Chain(collected);
  EXPECT_NE(dynamic_cast<zarn::Grub1::EmbeddedStage2Loader*>(loader.get()), nullptr);
  EXPECT_FALSE(loader->HasBootPartition());
  EXPECT_EQ(loader->GetConfigPath(), "boot/grub/menu.lst");
}

// Only ReiserFS and JFS keep a boot block for stages.
TEST_F(Grub1Stage, FileSystemsWithoutBootBlock) {
  OpenDisk(2048);
  std::shared_ptr<zarn::partition_info> partition = Live(2048);
  EXPECT_EQ(zarn::Grub1::GetFsBootBlockSectors(*partition), 0u);
  try {
    (void)zarn::Grub1::CreateStageInFsBootBlock(disk_, partition, "e2fs_stage1_5");
    ADD_FAILURE() << "placed";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetText(), u"The file system does not support embedding of bootloaders.");
  }
}

}  // namespace grub1_stage_test
