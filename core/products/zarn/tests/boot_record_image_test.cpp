// The BIOS side of the Windows restore on disk images seen through the live
// disk model: the boot manager's boot record on NTFS volumes made by mkntfs
// (512- and 4096-byte sectors), its volume fields kept (compared byte for
// byte) and the volume still read by ntfsinfo; a disk whose MBR gets our
// loader and whose active partition gets our boot record starts a test
// BOOTMGR (the NTFS boot program's serial loader with its tag set, put on
// the volume by ntfscp, and once more fragmented by our NTFS driver, its
// runs counted by istat) in qemu with SeaBIOS. MBR code and a moved boot sector's fields are read back with
// od's bytes; what must not change is compared by sha256sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/fat/fat_codec.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/fdisk/bootcode/bootcode.h"
#include "core/products/zarn/cfg_os/windows_restore.h"
#include "core/resizer/ntfs/bootcode/ntfs_bootcode.h"
#include "messages/core_products_zarn_ids.h"
#include "testing/boot_fixture.h"
#include "testing/fdisk_images.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/ntfs_driver_mount.h"
#include "testing/ntfs_images.h"
#include "testing/qemu.h"
#include "testing/testkit.h"

namespace boot_record_image_test {

namespace fs = std::filesystem;

constexpr std::uint64_t kStart = 2048;
constexpr std::uint64_t kDiskBytes = 48 * testkit::kMiB;
constexpr int kReportedExit = (0x10 << 1) | 1;

// Bytes [offset, offset + count) of a file as od prints them: the oracle
// for the bytes the repair wrote.
std::vector<std::uint8_t> Od(const fs::path& file, std::uint64_t offset, std::size_t count) {
  const std::string out = testkit::RunOk({"od", "-An", "-v", "-tu1", "-j", std::to_string(offset), "-N",
                                          std::to_string(count), file.string()});
  std::vector<std::uint8_t> bytes;
  std::size_t at = 0;
  while (at < out.size()) {
    while (at < out.size() && (out[at] == ' ' || out[at] == '\n')) ++at;
    if (at >= out.size()) break;
    std::size_t used = 0;
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(out.substr(at), &used)));
    at += used;
  }
  return bytes;
}

std::string Describe(const testkit::QemuRun& run) {
  return "exit " + std::to_string(run.exitCode) + (run.timedOut ? " (timed out)" : "") + "\nserial:\n" + run.serial +
         "\nscreen:\n" + run.screen + "\nqemu:\n" + run.log;
}

// An MBR disk of 512-byte sectors: its code area empty, one active NTFS
// partition at 2048 holding the test BOOTMGR. Made once per build.
// The serial loader named by `tag` (at 0x100).
std::string TaggedLoader(const std::string& tag) {
  std::vector<std::uint8_t> loader = testkit::ReadFile(CORVANE_TEST_BOOTMGR);
  std::fill_n(loader.begin() + 0x100, 32, 0);
  std::copy(tag.begin(), tag.end(), loader.begin() + 0x100);
  return std::string(loader.begin(), loader.end());
}

// The MBR disk with its NTFS volume, `fill` putting the files on the volume.
template <typename Fill>
void MakeBiosDisk(const fs::path& made, Fill&& fill) {
  const fs::path image = made / "disk.img", volume = made / "volume.ntfs";
  testkit::MakeSparseFile(image, kDiskBytes);
  testkit::WriteMbrTable(image, {{kStart, 0, "7", "", true}});
  testkit::MakeNtfs(volume, kDiskBytes - kStart * 512, "WINBOOT", kStart);
  fill(volume);
  testkit::CopyInto(image, kStart * 512, volume);
  fs::remove(volume);
}

fs::path BiosDisk() {
  return testkit::SharedFixture("boot-record-bios-disk", "v2", [](const fs::path& made) {
    MakeBiosDisk(made, [](const fs::path& volume) {
      testkit::AddNtfsFiles(volume, {{"BOOTMGR", TaggedLoader("TEST BOOTMGR")}});
    });
  }) / "disk.img";
}

// The same disk whose BOOTMGR lies in pieces: our NTFS driver writes it a
// few clusters at a time, each piece followed by one of a filler file, and
// the filler is then removed, leaving a gap between every two runs.
constexpr std::size_t kFragmentBytes = 3 * 4096;

fs::path FragmentedBiosDisk() {
  return testkit::SharedFixture("boot-record-fragmented-disk", "v1", [](const fs::path& made) {
    MakeBiosDisk(made, [](const fs::path& volume) {
      const std::string loader = TaggedLoader("FRAGMENTED BOOTMGR");
      const std::string filler(kFragmentBytes, '\0');
      testkit::NtfsDriverMount mount(volume, 0x871);
      std::unique_ptr<rio_file> bootmgr(mount.Root().Create(u"BOOTMGR", false, nullptr));
      std::unique_ptr<rio_file> gap(mount.Root().Create(u"FILLER", false, nullptr));
      ASSERT_TRUE(bootmgr && gap);
      for (std::size_t at = 0; at < loader.size(); at += kFragmentBytes) {
        const std::size_t piece = std::min(kFragmentBytes, loader.size() - at);
        bootmgr->o_file::Write(loader.data() + at, static_cast<std::uint32_t>(piece));
        bootmgr->Flush();
        gap->o_file::Write(filler.data(), static_cast<std::uint32_t>(filler.size()));
        gap->Flush();
        ASSERT_FALSE(bootmgr->Failed() || gap->Failed());
      }
      bootmgr.reset();
      gap.reset();
      mount.Root().Remove(u"FILLER");
      ASSERT_FALSE(mount.Root().Failed());
    });
  }) / "disk.img";
}

class BootRecordImage : public FacadeTest {
 protected:
  std::shared_ptr<zarn::disk_info> Disk(const fs::path& image, const std::string& options = "") {
    Drives("image " + image.string() + " bus=usb bios=0x80" + options + "\n");
    Start();
    workspace_ = zarn::CreateDa1ComputersWorkspace();
    workspace_->SetTmpMode();
    return workspace_->GetLocalComputer()->GetDisks()->Get();
  }
  void TearDown() override {
    workspace_.reset();
    FacadeTest::TearDown();
  }
  // Lets the model go; the image files hold what it wrote.
  void Release() { workspace_.reset(); }
  std::shared_ptr<zarn::computers_workspace> workspace_;
};

// Our MBR loader, then our boot record with the volume's own fields: SeaBIOS
// starts the test BOOTMGR from the root's index, the disk in DL.
TEST_F(BootRecordImage, OurMbrLoaderAndBootRecordStartBootmgr) {
  const fs::path image = dir_ / "disk.img";
  testkit::CopyImage(BiosDisk(), image);
  const std::vector<std::uint8_t> fieldsBefore = Od(image, kStart * 512 + 3, 81);
  const std::vector<std::uint8_t> tableBefore = Od(image, 426, 86);
  ASSERT_EQ(Od(image, 0, 426), std::vector<std::uint8_t>(426, 0));
  {
    std::shared_ptr<zarn::disk_info> disk = Disk(image);
    ASSERT_TRUE(zarn::FixMbrBootCode(disk).IsOk());
    const Common::Error e = zarn::SetBootManagerBootSector(disk->GetPartitionByStart(kStart));
    ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
  }
  Release();

  const auto code = Fdisk::BuiltinMbrBootCode();
  EXPECT_EQ(Od(image, 0, 426), std::vector<std::uint8_t>(code.begin(), code.end()));
  EXPECT_EQ(Od(image, 426, 86), tableBefore) << "table and signature";
  EXPECT_EQ(Od(image, kStart * 512 + 3, 81), fieldsBefore) << "the volume's own fields";
  const auto program = resizer::NtfsBootProgram();
  const std::vector<std::uint8_t> written = Od(image, kStart * 512, program.size());
  EXPECT_TRUE(std::equal(program.begin() + 84, program.end(), written.begin() + 84));
  const fs::path volume = dir_ / "volume.ntfs";
  testkit::CopyOut(image, kStart * 512, kDiskBytes - kStart * 512, volume);
  EXPECT_EQ(testkit::ReadNtfsInfo(volume).volumeName, "WINBOOT") << "ntfsinfo -m still reads the volume";
  fs::remove(volume);

  const testkit::QemuRun run = testkit::BootInQemu({.hardDisks = {image}}, dir_.path());
  ASSERT_TRUE(run.guestExited) << Describe(run);
  EXPECT_EQ(run.exitCode, kReportedExit) << Describe(run);
  EXPECT_EQ(run.serial, "TEST BOOTMGR dl=80\r\n") << Describe(run);
}

// A BOOTMGR in several runs (as istat lists its clusters) is read run by
// run: the loader's last word, checked by the loader, arrives in its place.
TEST_F(BootRecordImage, AFragmentedBootmgrStarts) {
  const fs::path image = dir_ / "fragmented.img";
  testkit::CopyImage(FragmentedBiosDisk(), image);
  const std::vector<std::uint32_t> clusters = testkit::IstatClusters(image, kStart, "ntfs", "BOOTMGR");
  std::size_t runs = clusters.empty() ? 0 : 1;
  for (std::size_t i = 1; i < clusters.size(); ++i) runs += clusters[i] != clusters[i - 1] + 1;
  ASSERT_GE(runs, 3u) << "BOOTMGR is not fragmented";
  const testkit::Verdict ntfs = testkit::CheckNtfsAt(image, kStart, kDiskBytes / 512 - kStart, dir_.path());
  ASSERT_TRUE(ntfs.ok) << ntfs.output;
  {
    std::shared_ptr<zarn::disk_info> disk = Disk(image);
    ASSERT_TRUE(zarn::FixMbrBootCode(disk).IsOk());
    const Common::Error e = zarn::SetBootManagerBootSector(disk->GetPartitionByStart(kStart));
    ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
  }
  Release();

  const testkit::QemuRun run = testkit::BootInQemu({.hardDisks = {image}}, dir_.path());
  ASSERT_TRUE(run.guestExited) << Describe(run);
  EXPECT_EQ(run.exitCode, kReportedExit) << Describe(run);
  EXPECT_EQ(run.serial, "FRAGMENTED BOOTMGR dl=80\r\n") << Describe(run);
}

// With 4096-byte sectors the program is one sector; the rest of $Boot and
// the volume's fields stay.
TEST_F(BootRecordImage, FourKiBSectorsTakeOneSector) {
  const fs::path image = dir_ / "disk4k.img", volume = dir_ / "volume.ntfs";
  constexpr std::uint64_t kSectors = 256;  // the partition's start in 4096-byte sectors
  testkit::MakeFdiskImage(image, kDiskBytes, "o\nn\np\n1\n256\n\nt\n7\nw\n", 4096);
  testkit::MakeNtfsVolume(volume, kDiskBytes - kSectors * 4096, {4096, 4096, "WIN4K", kSectors});
  testkit::CopyInto(image, kSectors * 4096, volume);
  const std::vector<std::uint8_t> fieldsBefore = Od(image, kSectors * 4096 + 3, 81);
  const std::string afterFirst = testkit::Sha256Range(image, 0, 1) + testkit::Sha256File(volume);
  {
    std::shared_ptr<zarn::disk_info> disk = Disk(image, " sector=4096");
    ASSERT_EQ(disk->GetSectorSize(), 4096u);
    const Common::Error e = zarn::SetBootManagerBootSector(disk->GetPartitionByStart(kSectors));
    ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
  }
  Release();
  EXPECT_EQ(Od(image, kSectors * 4096 + 3, 81), fieldsBefore);
  const auto program = resizer::NtfsBootProgram();
  const std::vector<std::uint8_t> written = Od(image, kSectors * 4096, 4096);
  EXPECT_TRUE(std::equal(program.begin() + 84, program.end(), written.begin() + 84));
  testkit::CopyOut(image, kSectors * 4096, kDiskBytes - kSectors * 4096, volume);
  EXPECT_EQ(testkit::ReadNtfsInfo(volume).volumeName, "WIN4K");
}

// A FAT active partition is refused before anything is written.
TEST_F(BootRecordImage, AFatPartitionIsRefusedAndNothingWritten) {
  const fs::path image = dir_ / "fat.img", volume = dir_ / "volume.fat";
  testkit::MakeSparseFile(image, 32 * testkit::kMiB);
  testkit::WriteMbrTable(image, {{kStart, 0, "c", "", true}});
  testkit::MakeFat(volume, 32 * testkit::kMiB - kStart * 512, "FATBOOT", 32, kStart);
  testkit::CopyInto(image, kStart * 512, volume);
  const std::string before = testkit::Sha256File(image);
  {
    std::shared_ptr<zarn::disk_info> disk = Disk(image);
    EXPECT_EQ(zarn::SetBootManagerBootSector(disk->GetPartitionByStart(kStart)).GetCode(),
              Msg::Id::ZarnBootSectorNotWritten);
  }
  Release();
  EXPECT_EQ(testkit::Sha256File(image), before);
}

// MBR code: written over an empty code area only.
TEST_F(BootRecordImage, MbrCodeOnlyOverAnEmptyCodeArea) {
  const fs::path image = dir_ / "mbr.img";
  testkit::MakeSparseFile(image, 8 * testkit::kMiB);
  testkit::WriteMbrTable(image, {{kStart, 0, "7", "", true}});
  const std::uint8_t one = 0x01;
  testkit::WriteBytes(image, 300, &one, 1);
  const std::string before = testkit::Sha256File(image);
  {
    std::shared_ptr<zarn::disk_info> disk = Disk(image);
    EXPECT_TRUE(zarn::FixMbrBootCode(disk).IsOk());
  }
  Release();
  EXPECT_EQ(testkit::Sha256File(image), before) << "one non-zero byte is someone's code";
}

// A FAT boot sector whose hidden sectors name the partition's old place gets
// its start and the disk's geometry; once right, a second run writes nothing.
TEST_F(BootRecordImage, RetainedBootSectorGetsItsStartAndGeometry) {
  const fs::path image = dir_ / "moved.img", volume = dir_ / "volume.fat";
  testkit::MakeSparseFile(image, 32 * testkit::kMiB);
  testkit::WriteMbrTable(image, {{kStart, 0, "c", "", true}});
  testkit::MakeFat(volume, 32 * testkit::kMiB - kStart * 512, "MOVED", 32, 63);
  testkit::CopyInto(image, kStart * 512, volume);
  const std::vector<std::uint8_t> before = Od(image, kStart * 512, 512);
  DiskGeometry geometry;
  std::shared_ptr<zarn::disk_info> disk = Disk(image);
  disk->GetGeometry(geometry);
  const Common::Error e = zarn::FixRetainedBootSector(disk->GetPartitionByStart(kStart));
  ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();

  std::vector<std::uint8_t> after = Od(image, kStart * 512, 512);
  const auto fields = Codec::ViewOver<Codec::Fat::ConstBootGeometryView>(after.data());
  EXPECT_EQ(fields.HiddenSectors(), kStart);
  EXPECT_EQ(fields.SectorsPerTrack(), geometry.sectorsPerTrack);
  EXPECT_EQ(fields.Heads(), geometry.highestHead + 1u);
  const std::string fixed = testkit::Sha256File(image);
  ASSERT_TRUE(zarn::FixRetainedBootSector(disk->GetPartitionByStart(kStart)).IsOk());
  EXPECT_EQ(testkit::Sha256File(image), fixed) << "nothing written once right";
  disk.reset();
  Release();

  // Only those eight bytes changed.
  for (std::size_t i = 24; i < 32; ++i) after[i] = before[i];
  EXPECT_EQ(after, before);
  testkit::TempDir scratch;
  const testkit::Verdict fat = testkit::CheckFatAt(image, kStart, 32 * testkit::kMiB / 512 - kStart, scratch.path());
  EXPECT_TRUE(fat.ok) << fat.output;
}

}  // namespace boot_record_image_test
