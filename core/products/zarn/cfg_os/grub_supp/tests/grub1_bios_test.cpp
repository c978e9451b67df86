// GRUB legacy for BIOS on disk images installed from grub-legacy's stage
// files (testing/grub1_install.h), seen through the live disk model of a
// drive table; SeaBIOS in qemu judges every re-pointed installation by
// booting it to the menu whose title is the marker. Three installations on
// ext2: e2fs_stage1_5 after the MBR with the stage2 file, stage2 itself
// after the MBR, and stage1 linked to the stage2 file; each partition moves
// and the installation is activated onto it through the mapped layout.
// Then what an activation refuses, each refusal leaving the image as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/grub1_codec.h"
#include "core/products/zarn/cfg_os/grub_supp/grub1.h"
#include "core/products/zarn/cfg_os/grub_supp/tests/grub_bios_fixture.h"
#include "core/products/zarn/zarn_da/wrappers.h"
#include "testing/ext_images.h"
#include "testing/fixture_cache.h"
#include "testing/grub1_install.h"
#include "testing/grub2_install.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace grub1_bios_test {

namespace fs = std::filesystem;
namespace G = Codec::Grub1;
using grub_bios_fixture::Chain;
using grub_bios_fixture::MoveSectors;
using grub_bios_fixture::Narrow;
using zarn::disk_info;
using zarn::partition_info;

constexpr char kMarker[] = "CORVANE-GRUB1-MARKER";
constexpr std::uint64_t kVolumeSectors = 8192;  // 4 MiB of ext2, 1 KiB blocks
constexpr std::uint64_t kDiskBytes = 8ull << 20;
// The wait ends when the marker shows; the limit is for a machine busy with
// other tests, where the emulated boot can take minutes.
constexpr auto kBoots = std::chrono::seconds(180);
constexpr auto kDoesNotBoot = std::chrono::seconds(6);

// An ext2 volume holding the GRUB legacy tree, placed at `start`.
void PutVolume(const fs::path& image, std::uint64_t start) {
  testkit::TempDir work;
  testkit::FillGrub1Tree(work / "tree", kMarker);
  testkit::MakeExt(work / "volume", kVolumeSectors * 512, {"-t", "ext2"}, work / "tree");
  testkit::CopyInto(image, start * 512, work / "volume");
}

// e2fs_stage1_5 in sectors 1 to 19, the tree on partition 1 (2048).
fs::path Stage1_5Disk() {
  return testkit::SharedFixture("grub1_stage1_5", "1", [](const fs::path& folder) {
    const fs::path image = folder / "disk.img";
    testkit::MakeSparseFile(image, kDiskBytes);
    testkit::WriteMbrTable(image, {{2048, kVolumeSectors, "83"}});
    PutVolume(image, 2048);
    testkit::EmbedGrub1Stage(image, 1, "e2fs_stage1_5", 0);
  });
}

// stage2 in sectors 1 to 234, the tree on partition 1 (256): room for it
// on a disk of 255 sectors per track.
fs::path EmbeddedDisk() {
  return testkit::SharedFixture("grub1_embedded", "1", [](const fs::path& folder) {
    const fs::path image = folder / "disk.img";
    testkit::MakeSparseFile(image, kDiskBytes);
    testkit::WriteMbrTable(image, {{256, kVolumeSectors, "83"}});
    PutVolume(image, 256);
    testkit::EmbedGrub1Stage(image, 1, "stage2", 0);
  });
}

// stage1 pointing at the file stage2 of partition 1 (2048).
fs::path LinkedDisk() {
  return testkit::SharedFixture("grub1_linked", "1", [](const fs::path& folder) {
    const fs::path image = folder / "disk.img";
    testkit::MakeSparseFile(image, kDiskBytes);
    testkit::WriteMbrTable(image, {{2048, kVolumeSectors, "83"}});
    PutVolume(image, 2048);
    testkit::LinkGrub1Stage2(image, 2048, kVolumeSectors, 0);
  });
}

// The linked disk with a stage2 file of 1,100,000 bytes: loaded at segment
// 0x800, its last sectors would need segments past 0xFFFF.
fs::path OversizedStage2Disk() {
  return testkit::SharedFixture("grub1_oversized_stage2", "1", [](const fs::path& folder) {
    const fs::path image = folder / "disk.img";
    testkit::MakeSparseFile(image, kDiskBytes);
    testkit::WriteMbrTable(image, {{2048, kVolumeSectors, "83"}});
    testkit::TempDir work;
    testkit::FillGrub1Tree(work / "tree", kMarker);
    const fs::path stage2 = work / "tree" / "boot" / "grub" / "stage2";
    std::vector<std::uint8_t> bytes = testkit::ReadFile(stage2);
    bytes.resize(1'100'000, 0x5A);  // written out, so that every block is allocated
    testkit::WriteBytes(stage2, 0, bytes.data(), bytes.size());
    testkit::MakeExt(work / "volume", kVolumeSectors * 512, {"-t", "ext2"}, work / "tree");
    testkit::CopyInto(image, 2048 * 512, work / "volume");
    testkit::LinkGrub1Stage2(image, 2048, kVolumeSectors, 0);
  });
}

// A disk as the layout hands it out, with 255 sectors per track.
class WideTrackDisk : public zarn::DiskInfoWrapper {
 public:
  explicit WideTrackDisk(std::shared_ptr<disk_info> disk) : DiskInfoWrapper(&creator_, std::move(disk)) {}
  void GetGeometry(DiskGeometry& geometry) override {
    Wrapped()->GetGeometry(geometry);
    geometry.sectorsPerTrack = 255;
  }

 private:
  zarn::SimpleWrapperObjectCreator creator_;
};

// A layout whose disks have 255 sectors per track.
class WideTrackLayout : public zarn::GrubLayout {
 public:
  explicit WideTrackLayout(std::shared_ptr<zarn::GrubLayout> inner) : inner_(std::move(inner)) {}
  Fdisk::SimpleDisk* GetDiskDevice() override { return inner_->GetDiskDevice(); }
  std::shared_ptr<disk_info> GetDisk() override { return Wide(inner_->GetDisk()); }
  std::shared_ptr<partition_info> GetBiosBootPartition(const std::shared_ptr<disk_info>& disk) override {
    return inner_->GetBiosBootPartition(Narrowed(disk));
  }
  std::shared_ptr<disk_info> GetDiskByBiosNumber(std::uint8_t number) override {
    return Wide(inner_->GetDiskByBiosNumber(number));
  }
  std::shared_ptr<disk_info> GetDiskByGuid(const zarn::Guid& guid) override { return Wide(inner_->GetDiskByGuid(guid)); }
  std::shared_ptr<partition_info> FindPartitionByDiskSector(const std::shared_ptr<disk_info>& disk,
                                                            std::uint64_t sector) override {
    return inner_->FindPartitionByDiskSector(Narrowed(disk), sector);
  }
  std::shared_ptr<partition_info> GetPartitionByIndex(const std::shared_ptr<disk_info>& disk,
                                                      std::uint64_t index) override {
    return inner_->GetPartitionByIndex(Narrowed(disk), index);
  }
  std::shared_ptr<disk_info> GetDiskOfPartition(const std::shared_ptr<partition_info>& partition) override {
    return Wide(inner_->GetDiskOfPartition(partition));
  }
  Common::Error FindPartitionByDeviceName(const std::string& name, std::shared_ptr<partition_info>& p) override {
    return inner_->FindPartitionByDeviceName(name, p);
  }
  Common::Error FindPartitionByGuid(const zarn::Guid& guid, std::shared_ptr<partition_info>& p) override {
    return inner_->FindPartitionByGuid(guid, p);
  }
  Common::Error FindPartitionByFSUuid(const std::string& uuid, std::shared_ptr<partition_info>& p) override {
    return inner_->FindPartitionByFSUuid(uuid, p);
  }
  Common::Error FindPartitionByFSLabel(const std::u16string& label, std::shared_ptr<partition_info>& p) override {
    return inner_->FindPartitionByFSLabel(label, p);
  }

 private:
  static std::shared_ptr<disk_info> Wide(std::shared_ptr<disk_info> disk) {
    return disk ? std::make_shared<WideTrackDisk>(std::move(disk)) : nullptr;
  }
  static std::shared_ptr<disk_info> Narrowed(const std::shared_ptr<disk_info>& disk) {
    auto* wide = dynamic_cast<WideTrackDisk*>(disk.get());
    return wide ? wide->Wrapped() : disk;
  }
  std::shared_ptr<zarn::GrubLayout> inner_;
};

std::vector<std::uint8_t> Sector(const fs::path& image, std::uint64_t sector) {
  return testkit::ReadBytes(image, sector * 512, 512);
}

std::uint64_t StageSector(const fs::path& image) {
  const std::vector<std::uint8_t> sector = Sector(image, 0);
  return Codec::ViewOver<G::ConstStage1View>(sector.data()).StageSector();
}

class Grub1Bios : public grub_bios_fixture::GrubBiosTest {
 protected:
  // The former disk: one partition at `was`, now at `is`.
  void MovedLayout(std::uint64_t was, std::uint64_t is) {
    testkit::FakeDisk before{.number = 1, .size = kDiskBytes / 512, .biosNumber = 0x80};
    before.partitions = {{.id = 1, .start = was, .length = kVolumeSectors, .number = 1, .kind = 6}};
    MappedLayoutOf(before, {{was, is}});
  }

  // Moves the one partition from `was` to `is` (vacated sectors zeroed).
  void Move(std::uint64_t was, std::uint64_t is) {
    MoveSectors(image_, was, kVolumeSectors, is - was);
    testkit::WriteMbrTable(image_, {{is, kVolumeSectors, "83"}});
  }

  void ExpectVolumeChecks(std::uint64_t start) {
    const fs::path volume = dir_ / "volume";
    testkit::RunOk({"dd", "if=" + image_.string(), "of=" + volume.string(), "bs=512", "skip=" + std::to_string(start),
                    "count=" + std::to_string(kVolumeSectors), "status=none"});
    const testkit::Verdict verdict = testkit::CheckExt(volume);
    EXPECT_TRUE(verdict.ok) << verdict.output;
  }
};

// e2fs_stage1_5 after the MBR: the partition moves by 1 MiB, the stage 1.5
// is embedded again from the file on the moved partition, and it boots.
TEST_F(Grub1Bios, Stage1_5FollowsItsMovedPartition) {
  testkit::CopyImage(Stage1_5Disk() / "disk.img", image_);
  ASSERT_TRUE(testkit::Grub2BootsToMarker(image_, kMarker, kBoots));
  Move(2048, 4096);
  Open();
  MovedLayout(2048, 4096);
  std::shared_ptr<zarn::GrubActivator> activator = CreateActivator();
  ASSERT_NE(activator, nullptr);
  ASSERT_NE(dynamic_cast<zarn::Grub1::Track0Stage1_5Activator*>(activator.get()), nullptr);
  ASSERT_TRUE(activator->HasBootPartition());
  EXPECT_EQ(activator->GetConfigPath(), "boot/grub/menu.lst");

  ActivateTwice(*activator, Live(4096));
  EXPECT_EQ(StageSector(image_), 1u);
  const std::vector<std::uint8_t> file = testkit::Grub1StageFile("e2fs_stage1_5");
  const std::vector<std::uint8_t> written = testkit::ReadBytes(image_, 512, file.size());
  // Past the block list, the stage is the file's, but for its device fields.
  EXPECT_TRUE(std::equal(file.begin() + 0x200, file.begin() + 0x208, written.begin() + 0x200));
  EXPECT_TRUE(std::equal(file.begin() + 0x270, file.end(), written.begin() + 0x270));
  EXPECT_EQ(testkit::StoredGrub1BlockList(Sector(image_, 1)), (testkit::Grub1Runs{{2, 18}}));
  ExpectVolumeChecks(4096);
  EXPECT_TRUE(testkit::Grub2BootsToMarker(image_, kMarker, kBoots));
}

// stage2 after the MBR of a disk with 255 sectors per track: embedded again
// from the stage2 file of the moved partition, with the configuration path
// naming its partition.
TEST_F(Grub1Bios, EmbeddedStage2FollowsItsMovedPartition) {
  testkit::CopyImage(EmbeddedDisk() / "disk.img", image_);
  ASSERT_TRUE(testkit::Grub2BootsToMarker(image_, kMarker, kBoots));
  Move(256, 2048);
  Open();
  MovedLayout(256, 2048);
  layout_ = std::make_shared<WideTrackLayout>(layout_);
  std::shared_ptr<zarn::GrubActivator> activator = CreateActivator();
  ASSERT_NE(activator, nullptr);
  ASSERT_NE(dynamic_cast<zarn::Grub1::EmbeddedStage2Activator*>(activator.get()), nullptr);
  EXPECT_EQ(activator->GetConfigPath(), "boot/grub/menu.lst");

  ActivateTwice(*activator, Live(2048));
  EXPECT_EQ(StageSector(image_), 1u);
  EXPECT_EQ(testkit::StoredGrub1BlockList(Sector(image_, 1)), (testkit::Grub1Runs{{2, 233}}));
  std::vector<std::uint8_t> stage = testkit::ReadBytes(image_, 512, 1024);
  const auto header = std::span<const std::uint8_t, 0x70>(stage.data() + 0x200, 0x70);
  EXPECT_EQ(zarn::Grub1::ReadStage2ConfigText(header), "(,0)/boot/grub/menu.lst");
  EXPECT_EQ(activator->GetConfigPath(), "boot/grub/menu.lst");
  EXPECT_TRUE(testkit::Grub2BootsToMarker(image_, kMarker, kBoots));
}

// stage1 linked to the file stage2: the moved partition no longer boots;
// the activation points stage1 at the file's first sector and its block
// list at the sectors debugfs lists now, through the file system.
TEST_F(Grub1Bios, LinkedStage2FollowsItsMovedPartition) {
  testkit::CopyImage(LinkedDisk() / "disk.img", image_);
  ASSERT_TRUE(testkit::Grub2BootsToMarker(image_, kMarker, kBoots));
  Move(2048, 4096);
  EXPECT_FALSE(testkit::Grub2BootsToMarker(image_, kMarker, kDoesNotBoot));
  Open();
  MovedLayout(2048, 4096);
  std::shared_ptr<zarn::GrubActivator> activator = CreateActivator();
  ASSERT_NE(activator, nullptr);
  ASSERT_NE(dynamic_cast<zarn::Grub1::Stage2LinkedActivator*>(activator.get()), nullptr);

  ActivateTwice(*activator, Live(4096));
  const testkit::Grub1Runs runs = testkit::Grub1FileSectors(image_, 4096, kVolumeSectors, "/boot/grub/stage2");
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(StageSector(image_), runs.front().first);
  testkit::Grub1Runs rest = runs;
  rest.front().first += 1;
  rest.front().second -= 1;
  if (rest.front().second == 0) rest.erase(rest.begin());
  EXPECT_EQ(testkit::StoredGrub1BlockList(Sector(image_, runs.front().first)), rest);
  EXPECT_EQ(activator->GetConfigPath(), "boot/grub/menu.lst");
  ExpectVolumeChecks(4096);
  EXPECT_TRUE(testkit::Grub2BootsToMarker(image_, kMarker, kBoots));
}

// ---------------------------------------------------------------- refusals

// Sectors of the file stage2 of the linked disk's partition (2048).
testkit::Grub1Runs LinkedStage2Runs(const fs::path& image) {
  return testkit::Grub1FileSectors(image, 2048, kVolumeSectors, "/boot/grub/stage2");
}

// The disk sector of byte `offset` of the stage2 file.
std::uint64_t LinkedStage2Sector(const fs::path& image, std::uint64_t offset) {
  std::uint64_t sector = offset / 512;
  for (const auto& [first, count] : LinkedStage2Runs(image)) {
    if (sector < count) return first + sector;
    sector -= count;
  }
  throw std::runtime_error("offset past stage2");
}

// The stage2 file's configuration text, written over its header on the
// image (the file system does not see it).
void SetLinkedConfigText(const fs::path& image, const std::string& text) {
  const std::uint64_t second = LinkedStage2Sector(image, 512);
  std::vector<std::uint8_t> sector = Sector(image, second);
  std::fill(sector.begin() + 0x17, sector.begin() + 0x70, 0);
  std::copy(text.begin(), text.end(), sector.begin() + 0x17);
  testkit::WriteBytes(image, second * 512, sector.data(), sector.size());
}

// A first partition at sector 16 leaves 15 sectors for a stage 1.5 of 19.
fs::path LowPartitionDisk() {
  return testkit::SharedFixture("grub1_low_partition", "1", [](const fs::path& folder) {
    const fs::path image = folder / "disk.img";
    testkit::MakeSparseFile(image, kDiskBytes);
    testkit::WriteMbrTable(image, {{16, 2032, "83"}, {2048, kVolumeSectors, "83"}});
    PutVolume(image, 2048);
    testkit::EmbedGrub1Stage(image, 1, "e2fs_stage1_5", 1);
  });
}

// Each activation fails with its cause and leaves every byte of the image.
TEST_F(Grub1Bios, RefusedActivationsLeaveTheImageAsItWas) {
  struct Case {
    const char* what;
    std::function<fs::path()> fixture;
    std::function<void(const fs::path&)> change;
    std::uint64_t target;
    std::u16string cause;
  };
  const std::string fits(84, 'm');
  const Case cases[] = {
      {"19-sector stage 1.5 before a partition at 16", LowPartitionDisk, nullptr, 2048,
       u"File 'e2fs_stage1_5' is too large to be embedded into track 0 (9460 bytes)."},
      {"target without a stage 1.5 of its kind", LowPartitionDisk, nullptr, 16,
       u"Failed to find file 'invalid filesystem'."},
      {"configuration path one byte too long", LinkedDisk,
       [&](const fs::path& image) { SetLinkedConfigText(image, "/" + fits); }, 2048,
       u"Not enough space to place grub config path"},
      {"stage2's first sector without a free slot", LinkedDisk,
       [](const fs::path& image) {
         const std::uint64_t first = LinkedStage2Sector(image, 0);
         const std::vector<std::uint8_t> full(512, 0xEE);
         testkit::WriteBytes(image, first * 512, full.data(), full.size());
       },
       2048, u"Stage data has invalid location."},
      {"stage2 too large for 16-bit load segments", OversizedStage2Disk, nullptr, 2048, u"has invalid structure."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    testkit::CopyImage(c.fixture() / "disk.img", image_);
    if (c.change) c.change(image_);
    Open();
    layout_ = zarn::CreateGrubLayout(disk_, device_);
    std::shared_ptr<zarn::GrubActivator> activator = CreateActivator();
    ASSERT_NE(activator, nullptr);
    const std::vector<std::uint8_t> before = testkit::ReadFile(image_);
    std::shared_ptr<partition_info> target = Live(c.target);
    const Common::Error error = activator->Activate(target);
    ASSERT_TRUE(error.HasError());
    EXPECT_EQ(error.GetCode(), 0x390007u);
    EXPECT_EQ(error.GetText(),
              u"Failed to activate GRUB loader.\nDisk '" + disk_->GetStrid() + u"'\nVolume '" + target->GetStrid() + u"'");
    EXPECT_NE(Chain(error).find(Narrow(c.cause)), std::string::npos) << Chain(error);
    EXPECT_EQ(device_->Writes(), 0u);
    EXPECT_TRUE(testkit::ReadFile(image_) == before);
  }
}

// A configuration path that fits to the last byte is written.
TEST_F(Grub1Bios, ConfigurationPathThatJustFitsIsWritten) {
  testkit::CopyImage(LinkedDisk() / "disk.img", image_);
  const std::string path = "/" + std::string(83, 'm');
  SetLinkedConfigText(image_, path);
  Open();
  layout_ = zarn::CreateGrubLayout(disk_, device_);
  std::shared_ptr<zarn::GrubActivator> activator = CreateActivator();
  ASSERT_NE(activator, nullptr);
  const Common::Error error = activator->Activate(Live(2048));
  ASSERT_TRUE(error.IsOk()) << Chain(error);
  const std::vector<std::uint8_t> header = Sector(image_, LinkedStage2Sector(image_, 512));
  EXPECT_EQ(zarn::Grub1::ReadStage2ConfigText(std::span<const std::uint8_t, 0x70>(header.data(), 0x70)),
            "(,0)" + path);
  EXPECT_EQ(header[0x6F], 0);
}

// A GPT disk has no room after sector 0: stage1 pointing there finds no
// installation, and nothing is written.
TEST_F(Grub1Bios, GptDiskIsRefused) {
  testkit::MakeSparseFile(image_, kDiskBytes);
  testkit::WriteGptTable(image_, {{2048, kVolumeSectors, "8300"}});
  PutVolume(image_, 2048);
  testkit::EmbedGrub1Stage(image_, 34, "e2fs_stage1_5", 0);
  const std::vector<std::uint8_t> before = testkit::ReadFile(image_);
  Open();
  layout_ = zarn::CreateGrubLayout(disk_, device_);
  testkit::TraceRecorder trace;
  EXPECT_EQ(zarn::GrubActivator::Create(layout_), nullptr);
  ASSERT_EQ(trace.errors.size(), 1u);
  EXPECT_NE(Chain(trace.errors[0].error).find("An invalid volume for GRUB stage 2."), std::string::npos)
      << Chain(trace.errors[0].error);
  // Placing a stage there is refused too.
  try {
    (void)zarn::Grub1::CreateStageInTrack0(disk_, Live(2048), "e2fs_stage1_5");
    ADD_FAILURE() << "placed on GPT";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetText(), u"GRUB stages cannot be embedded after sector 0 of the GPT disk '" + disk_->GetStrid() + u"'.");
  }
  EXPECT_EQ(device_->Writes(), 0u);
  EXPECT_TRUE(testkit::ReadFile(image_) == before);
}

// On a disk without BIOS number, a stage field that names 0x80 keeps it:
// only its partition changes.
TEST_F(Grub1Bios, DiskWithoutBiosNumberKeepsAnExplicitDrive) {
  testkit::CopyImage(LinkedDisk() / "disk.img", image_);
  const std::uint64_t second = LinkedStage2Sector(image_, 512);
  std::vector<std::uint8_t> header = Sector(image_, second);
  header[0x0A] = 5;
  header[0x0B] = 0x80;
  testkit::WriteBytes(image_, second * 512, header.data(), header.size());
  Open("");
  ASSERT_EQ(disk_->GetBiosNumber(), 0u);
  layout_ = zarn::CreateGrubLayout(disk_, device_);
  std::shared_ptr<zarn::GrubActivator> activator = CreateActivator();
  ASSERT_NE(activator, nullptr);
  const Common::Error error = activator->Activate(Live(2048));
  ASSERT_TRUE(error.IsOk()) << Chain(error);
  header = Sector(image_, second);
  EXPECT_EQ(header[0x0A], 0);
  EXPECT_EQ(header[0x0B], 0x80);
  EXPECT_EQ(Sector(image_, 0)[0x40], 0xFF);
}

// A stage 1.5 whose stage 2 device is 0xFFFFFFFF finds its stage 2 by
// searching its own disk for the stage 2 path.
TEST_F(Grub1Bios, Stage1_5WithoutDeviceSearchesItsDisk) {
  testkit::CopyImage(Stage1_5Disk() / "disk.img", image_);
  const std::uint8_t none[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  testkit::WriteBytes(image_, 512 + 0x217, none, sizeof none);
  Open();
  layout_ = zarn::CreateGrubLayout(disk_, device_);
  Common::Error collected;
  std::shared_ptr<zarn::GrubLoader> loader = zarn::GrubLoader::Create(layout_, &collected);
  ASSERT_NE(loader, nullptr) << Chain(collected);
  ASSERT_TRUE(loader->HasBootPartition());
  EXPECT_EQ(loader->GetBootPartition()->GetStart(), 2048u);
  EXPECT_EQ(loader->GetConfigPath(), "boot/grub/menu.lst");
}

}  // namespace grub1_bios_test
