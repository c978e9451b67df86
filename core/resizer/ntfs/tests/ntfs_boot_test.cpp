// A volume we format boots: a disk whose MBR holds our MBR loader and whose
// active partition holds a volume formatted by us, with a small loader put in
// as BOOTMGR by ntfscp, starts that loader in qemu with SeaBIOS.
#include <gtest/gtest.h>

#include <cstring>

#include "core/fdisk/bootcode/bootcode.h"
#include "core/resizer/ntfs/tests/ntfs_volume.h"
#include "testing/images.h"
#include "testing/qemu.h"

namespace resizer::ntfs_test {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kStart = 2048;

TEST(NtfsFormatBoot, TheFormattedVolumeStartsItsBootmgr) {
  testkit::TempDir dir;
  const fs::path image = dir / "disk.img";
  testkit::MakeSparseFile(image, 96 * kMiB);
  testkit::WriteMbrTable(image, {{kStart, 0, "7", "", true}});
  const auto mbr = Fdisk::BuiltinMbrBootCode();
  testkit::WriteBytes(image, 0, mbr.data(), mbr.size());
  const std::uint64_t sectors = testkit::ReadTable(image).partitions.at(0).size;
  {
    Volume v(image);
    v.record.startSector = kStart;
    v.record.partitionSectors = sectors;
    TargetParameters target;
    target.kind = kFSNTFS;
    const Common::Error error = FormatPartition(v.record, target);
    ASSERT_TRUE(error.IsOk()) << std::hex << error.GetCode();
  }
  // ntfscp takes a volume file: the partition goes out and back in.
  const fs::path volume = dir / "volume.img";
  testkit::CopyOut(image, kStart * 512, sectors * 512, volume);
  auto loader = testkit::ReadFile(CORVANE_SERIAL_LOADER);
  std::memcpy(loader.data() + 0x100, "BOOTMGR", 8);
  testkit::WriteFile(dir / "bootmgr", loader.data(), loader.size());
  testkit::RunOk({"ntfscp", "--quiet", volume.string(), (dir / "bootmgr").string(), "BOOTMGR"});
  testkit::CopyInto(image, kStart * 512, volume);

  const testkit::QemuRun run = testkit::BootInQemu({.hardDisks = {image}}, dir.path());
  ASSERT_TRUE(run.guestExited) << run.serial << run.screen << run.log;
  EXPECT_EQ(run.serial, "BOOTMGR dl=80\r\n") << run.screen;
}

}  // namespace
}  // namespace resizer::ntfs_test
