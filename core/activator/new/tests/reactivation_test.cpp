// Re-activation of a kit activation whose FAT32 partition moved: the check
// fails, FixWakgActivation rebuilds the maps, and the check passes again.
// The tables are judged against sleuthkit's istat for the file where it now
// lies, the MBR's record against the bytes od reads, the saved MBR against
// sector 0 as it was; an intact activation and a refused one change no byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "core/activator/new/loader_dir.h"
#include "core/activator/new/wakg_activator.h"
#include "core/codec/loader/loader_codec.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/products/zarn/cfg_os/wakg_activation.h"
#include "messages/core_activator_ids.h"
#include "testing/boot_fixture.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;
namespace L = Codec::Loader;

constexpr std::uint64_t kStart = 2048;
constexpr std::uint64_t kMovedStart = kStart + 8192;
constexpr std::uint32_t kCluster = 4096;

std::string Sha(const fs::path& file) { return testkit::Sha256File(file); }
std::int64_t ModifiedNs(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
std::uint32_t Dword(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return Codec::LoadField<std::uint32_t, Codec::ByteOrder::kLittle>(bytes.data() + at);
}

class ReactivationTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    zarn::InstallWakgActivator(LoaderActivator::CreateWakgActivator());
  }
  void TearDown() override {
    zarn::InstallWakgActivator(nullptr);
    FacadeTest::TearDown();
  }

  // A FAT32 partition at kStart activated by the kit, then moved to
  // kMovedStart (its bytes copied, the table rewritten by sfdisk).
  void MakeMovedActivation() {
    image_ = dir_ / "disk.img";
    sectors_ = 65600ull * kCluster / 512 + 16384;
    testkit::MakeSparseFile(image_, (kMovedStart + sectors_ + 2048) * 512);
    testkit::WriteMbrTable(image_, {{kStart, sectors_, "c"}});
    testkit::RunOk({"mkfs.fat", "-F", "32", "-S", "512", "-s", std::to_string(kCluster / 512), "--offset=" +
                    std::to_string(kStart), image_.string(), std::to_string(sectors_ / 2)});
    testkit::WakeguardOptions options;
    options.partitionStart = kStart;
    options.partitionSectors = sectors_;
    options.kqzPadding = 2 * kCluster;
    activation_ = testkit::AddWakeguardActivation(image_, options);
    const fs::path volume = dir_ / "volume";
    testkit::CopyOut(image_, kStart * 512, sectors_ * 512, volume);
    testkit::WriteMbrTable(image_, {{kMovedStart, sectors_, "c"}});
    testkit::CopyInto(image_, kMovedStart * 512, volume);
    fs::remove(volume);
  }

  std::shared_ptr<zarn::computer_info> Computer() {
    if (!workspace_) {
      Drives("image " + image_.string() + " bus=usb bios=0x80\n");
      Start();
      workspace_ = zarn::CreateDa1ComputersWorkspace();
      workspace_->SetTmpMode();
    }
    return workspace_->GetLocalComputer();
  }
  std::shared_ptr<zarn::partition_info> Moved() {
    auto disks = Computer()->GetDisks();
    return disks->Get()->GetPartitionByStart(kMovedStart);
  }
  zarn::WakgActivation Record() {
    zarn::WakgActivation record;
    record.partition = Moved()->GetIdentifier();
    record.directory = u"bramble";
    record.mbrDisk = Computer()->GetDisks()->Get()->GetIdentifier();
    return record;
  }
  std::vector<std::uint8_t> WakgBin() {
    const fs::path out = dir_ / "wakg.out";
    fs::remove(out);
    testkit::RunOk({"mcopy", "-n", "-i", image_.string() + "@@" + std::to_string(kMovedStart * 512),
                    "::bramble/wakg.bin", out.string()});
    return testkit::ReadFile(out);
  }

  fs::path image_;
  std::uint64_t sectors_ = 0;
  testkit::WakeguardActivation activation_;
  std::shared_ptr<zarn::computers_workspace> workspace_;
};

TEST_F(ReactivationTest, MovedActivationIsRebuiltWhereItLies) {
  MakeMovedActivation();
  const std::vector<std::uint8_t> oldSector0 = testkit::ReadBytes(image_, 0, 512);
  ASSERT_FALSE(zarn::CheckWakgActivation(Computer(), 0));

  // A header whose block size is not the volume's: refused, nothing written.
  const std::vector<std::uint8_t> original = WakgBin();
  {
    std::vector<std::uint8_t> header(original.begin(), original.begin() + 512);
    const L::ActivationHeaderView view = Codec::ViewOver<L::ActivationHeaderView>(header.data());
    view.SetBlockSize(2 * kCluster);
    L::SealHeader(view);
    const std::vector<std::uint32_t> clusters = testkit::IstatClusters(image_, kMovedStart, "fat", "bramble/wakg.bin");
    const std::uint64_t headerAt = activation_.clusterAreaStart + (kMovedStart - kStart) + clusters[0] * (kCluster / 512);
    const std::vector<std::uint8_t> kept = testkit::ReadBytes(image_, headerAt * 512, 512);
    testkit::WriteBytes(image_, headerAt * 512, header.data(), header.size());
    const std::string sha = Sha(image_);
    const Common::Error refused = zarn::FixWakgActivation(Computer(), Moved(), Record());
    EXPECT_EQ(refused.GetCode(), Msg::Id::ActRecoverActivation);
    EXPECT_EQ(Sha(image_), sha);
    testkit::WriteBytes(image_, headerAt * 512, kept.data(), kept.size());
  }

  const Common::Error fixed = zarn::FixWakgActivation(Computer(), Moved(), Record());
  ASSERT_TRUE(fixed.IsOk()) << std::hex << fixed.GetCode();
  EXPECT_TRUE(zarn::CheckWakgActivation(Computer(), 0));
  {
    std::unique_ptr<LoaderActivator::LoaderDir> dir = LoaderActivator::OpenLoaderDir(Computer());
    std::unique_ptr<ri_file> kqz(dir->OpenI(u"kqz.dat", true));
    ASSERT_NE(kqz, nullptr);
    std::string read(activation_.kqz.size(), '\0');
    kqz->Read(read.data(), static_cast<std::uint32_t>(read.size()));
    EXPECT_EQ(read, activation_.kqz);
  }

  // The tables against istat: cluster numbers counted from the cluster area.
  const std::vector<std::uint32_t> clusters = testkit::IstatClusters(image_, kMovedStart, "fat", "bramble/wakg.bin");
  const std::vector<std::uint8_t> bytes = WakgBin();
  const L::ConstActivationHeaderView header = Codec::ViewOver<L::ConstActivationHeaderView>(bytes.data());
  const std::uint32_t b = kCluster;
  const std::uint32_t contentBlocks = header.ContentSize() / b;
  const std::uint32_t mapOffset = header.StageOffset() + (header.StageSize() + b - 1) / b * b;
  for (std::uint32_t i = 0; i < contentBlocks; ++i)
    EXPECT_EQ(Dword(bytes, mapOffset + 4 * i), clusters[header.ContentOffset() / b + i]) << i;
  const std::uint32_t mapSize = (4 * contentBlocks + b - 1) / b * b;
  const std::uint32_t indexOffset = mapOffset + mapSize;
  EXPECT_EQ(Dword(bytes, indexOffset), clusters[mapOffset / b]);
  const std::uint32_t level2Offset = indexOffset + b;
  EXPECT_EQ(std::string(bytes.begin() + level2Offset, bytes.begin() + level2Offset + 4), "KFN1");
  const std::uint64_t clusterArea = activation_.clusterAreaStart + (kMovedStart - kStart);
  EXPECT_EQ(Dword(bytes, level2Offset + 4), clusterArea);
  EXPECT_EQ(Dword(bytes, level2Offset + 24), clusters[indexOffset / b]);
  const std::uint32_t bootOffset = level2Offset + 2 * b;
  const std::uint64_t bootSector = clusterArea + std::uint64_t{clusters[bootOffset / b]} * (b / 512);
  // MBR bytes 426 to 429 as od reads them.
  const std::string od = testkit::RunOk({"od", "-A", "n", "-t", "u4", "-j", "426", "-N", "4", image_.string()});
  EXPECT_EQ(std::stoull(od), bootSector);
  EXPECT_EQ(L::ByteSum(std::span<const std::uint8_t>(testkit::ReadBytes(image_, 426, 14))), 0);
  // The MBR as it was, beside the activation file.
  const fs::path saved = dir_ / "wakg.mbr";
  testkit::RunOk({"mcopy", "-n", "-i", image_.string() + "@@" + std::to_string(kMovedStart * 512),
                  "::bramble/wakg.mbr", saved.string()});
  EXPECT_EQ(testkit::ReadFile(saved), oldSector0);

  // Intact now: another repair writes nothing.
  const std::string sha = Sha(image_);
  const std::int64_t modified = ModifiedNs(image_);
  EXPECT_TRUE(zarn::FixWakgActivation(Computer(), Moved(), Record()).IsOk());
  EXPECT_EQ(Sha(image_), sha);
  EXPECT_EQ(ModifiedNs(image_), modified);
}

// The scan before a commit records an intact activation: the partition that
// holds it, the folder's name as stored, the file and the disk whose MBR
// names the loader; a computer whose MBR names no loader records nothing.
TEST_F(ReactivationTest, ScanRecordsTheIntactActivation) {
  for (const char* fsType : {"fat", "ntfs"}) {
    SCOPED_TRACE(fsType);
    image_ = dir_ / (std::string(fsType) + ".img");
    sectors_ = std::string(fsType) == "fat" ? 65600ull * 1024 / 512 + 16384 : 131072;
    testkit::MakeSparseFile(image_, (kStart + sectors_ + 2048) * 512);
    testkit::WriteMbrTable(image_, {{kStart, sectors_, std::string(fsType) == "fat" ? "c" : "7"}});
    if (std::string(fsType) == "fat") {
      testkit::RunOk({"mkfs.fat", "-F", "32", "-S", "512", "-s", "2", "--offset=" + std::to_string(kStart),
                      image_.string(), std::to_string(sectors_ / 2)});
    } else {
      const fs::path volume = dir_ / "volume.ntfs";
      testkit::NtfsFormat format;
      format.hiddenSectors = kStart;
      testkit::MakeNtfsVolume(volume, sectors_ * 512, format);
      testkit::CopyInto(image_, kStart * 512, volume);
      fs::remove(volume);
    }
    testkit::WakeguardOptions options;
    options.fsType = fsType;
    options.partitionStart = kStart;
    options.partitionSectors = sectors_;
    activation_ = testkit::AddWakeguardActivation(image_, options);

    const zarn::WakgActivation record = zarn::FindWakgActivation(Computer());
    ASSERT_NE(record.partition, nullptr);
    const std::shared_ptr<zarn::disk_info> disk = Computer()->GetDisks()->Get();
    EXPECT_TRUE(zarn::IdentifierAccepts(record.partition, disk->GetPartitionByStart(kStart)->GetIdentifier()));
    EXPECT_EQ(record.directory, u"bramble");
    EXPECT_EQ(record.file, u"wakg.bin");
    ASSERT_NE(record.mbrDisk, nullptr);
    EXPECT_TRUE(zarn::IdentifierAccepts(record.mbrDisk, disk->GetIdentifier()));
    const zarn::Activations scanned = zarn::ScanWakgActivations(workspace_);
    ASSERT_EQ(scanned.size(), 1u);
    EXPECT_TRUE(zarn::IdentifierAccepts(scanned[0].first, Computer()->GetIdentifier()));

    // The loader record gone from the MBR: nothing to record.
    const std::uint8_t none[14] = {};
    testkit::WriteBytes(image_, 426, none, sizeof none);
    EXPECT_EQ(zarn::FindWakgActivation(Computer()).partition, nullptr);
    EXPECT_TRUE(zarn::ScanWakgActivations(workspace_).empty());
    workspace_.reset();
    TearDown();
    SetUp();
  }
}

}  // namespace
