// The NTFS boot program judged by a real BIOS: a disk whose MBR holds our MBR
// loader and whose active partition holds an NTFS volume made by mkntfs and
// filled by wimapply, with our program put over mkntfs's boot code (its
// parameter fields kept), is booted in qemu with SeaBIOS. The loader file is
// serial_loader.asm, which names itself on the serial port.
#include "core/resizer/ntfs/bootcode/ntfs_bootcode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/fdisk/bootcode/bootcode.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/qemu.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kStart = 2048;
constexpr std::uint64_t kDiskBytes = 64 * testkit::kMiB;
constexpr std::size_t kTagOffset = 0x100;
constexpr int kReportedExit = (0x10 << 1) | 1;

std::string Describe(const testkit::QemuRun& run) {
  return "exit " + std::to_string(run.exitCode) + (run.timedOut ? " (timed out)" : "") + "\nserial:\n" + run.serial +
         "\nscreen:\n" + run.screen + "\nqemu:\n" + run.log;
}

std::vector<std::uint8_t> Loader(const std::string& tag) {
  auto bytes = testkit::ReadFile(CORVANE_SERIAL_LOADER);
  std::memset(bytes.data() + kTagOffset, 0, 32);
  std::memcpy(bytes.data() + kTagOffset, tag.data(), tag.size());
  return bytes;
}

// Puts our program over the first sectors of the volume's $Boot, keeping the
// parameter fields mkntfs wrote (bytes 0x0B to 0x53).
void InstallProgram(const fs::path& volume) {
  auto boot = testkit::ReadBytes(volume, 0, resizer::kNtfsBootProgramSize);
  std::vector<std::uint8_t> program(resizer::NtfsBootProgram().begin(), resizer::NtfsBootProgram().end());
  std::memcpy(program.data() + 0x0B, boot.data() + 0x0B, 0x54 - 0x0B);
  testkit::WriteBytes(volume, 0, program.data(), program.size());
}

struct BootCase {
  const char* name;
  std::uint32_t clusterSize;
  std::size_t rootEntries;     // files beside the loaders in the root folder
  std::vector<std::string> loaders;  // names put in the root
  std::string expected;        // the tag that must report, empty: none starts
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class NtfsBootProgram : public ::testing::TestWithParam<BootCase> {};

TEST_P(NtfsBootProgram, StartsTheLoaderFoundInTheRootIndex) {
  const BootCase& c = GetParam();
  testkit::TempDir dir;
  const fs::path image = dir / "disk.img", volume = dir / "volume.img", tree = dir / "tree";
  testkit::MakeSparseFile(image, kDiskBytes);
  testkit::WriteMbrTable(image, {{kStart, 0, "7", "", true}});
  const auto mbr = Fdisk::BuiltinMbrBootCode();
  testkit::WriteBytes(image, 0, mbr.data(), mbr.size());

  testkit::MakeNtfsVolume(volume, kDiskBytes - kStart * 512, {512, c.clusterSize, "BOOT", kStart});
  fs::create_directories(tree);
  // Names around the loaders' in the index order, so that the look-up has to
  // pass index blocks on both sides.
  for (std::size_t i = 0; i < c.rootEntries; ++i) {
    const std::string stem = (i % 2 ? "a" : "z") + std::to_string(i);
    testkit::WriteFile(tree / (stem + "-a-file-with-a-long-name.txt"), stem);
  }
  for (const auto& name : c.loaders) {
    const auto bytes = Loader(name);
    testkit::WriteFile(tree / name, bytes.data(), bytes.size());
  }
  testkit::ApplyTreeToNtfs(volume, tree, dir.path());
  InstallProgram(volume);
  testkit::CopyInto(image, kStart * 512, volume);

  const std::string missing = "BOOTMGR is missing";
  auto run = testkit::BootInQemu({.hardDisks = {image}, .screenText = c.expected.empty() ? missing : ""}, dir.path());
  if (c.expected.empty()) {
    EXPECT_FALSE(run.timedOut) << Describe(run);
    EXPECT_NE(run.screen.find(missing), std::string::npos) << Describe(run);
    return;
  }
  ASSERT_TRUE(run.guestExited) << Describe(run);
  EXPECT_EQ(run.exitCode, kReportedExit) << Describe(run);
  EXPECT_EQ(run.serial, c.expected + " dl=80\r\n") << Describe(run);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, NtfsBootProgram,
    ::testing::Values(BootCase{"SmallClustersDeepIndex", 512, 3000, {"BOOTMGR", "NTLDR"}, "BOOTMGR"},
                      BootCase{"DefaultClustersSmallRoot", 4096, 2, {"BOOTMGR"}, "BOOTMGR"},
                      BootCase{"LargeClusters", 65536, 400, {"BOOTMGR"}, "BOOTMGR"},
                      BootCase{"OnlyNtldr", 4096, 600, {"NTLDR"}, "NTLDR"},
                      BootCase{"LowerCaseName", 4096, 2, {"bootmgr"}, "bootmgr"},
                      BootCase{"NeitherFile", 4096, 600, {"BOOTMGS"}, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(NtfsBootProgram, CarriesTheFixedFieldsOfAnNtfsBootSector) {
  const auto program = resizer::NtfsBootProgram();
  const std::span<const std::uint8_t> sector = program.first(Codec::Ntfs::kBootSectorSize);
  const Codec::Ntfs::BootSector boot = Codec::Ntfs::DecodeBootSector(sector);
  EXPECT_EQ(boot.jump, (std::array<std::uint8_t, 3>{0xEB, 0x52, 0x90}));
  EXPECT_TRUE(boot.HasNtfsOemId());
  EXPECT_EQ(boot.mediaDescriptor, 0xF8);
  EXPECT_EQ(boot.driveNumber, 0x80);
  EXPECT_EQ(boot.extendedSignature, 0x80);
  EXPECT_EQ(boot.indexBlockCode, 8);
  EXPECT_EQ(boot.signature, Codec::Ntfs::kBootSignature);
  EXPECT_EQ(boot.bytesPerSector, 0);
  EXPECT_EQ(boot.totalSectors, 0u);
  EXPECT_EQ(boot.mftLcn, 0u);
  EXPECT_EQ(boot.serialNumber, 0u);
}

}  // namespace
