// OS descriptions and their inspection context on drive-table images of the
// live disk model (the boot-repair disks of testing/boot_fixture.h): the
// hives of an offline Windows opened read-only leave every image byte as it
// was (sha256sum), the partitions it mounts are those of the MountedDevices
// values hivexregedit lists in its SYSTEM hive (taken out with icat), and
// detection finds the donor's Windows through the rescue's BCD once its boot
// code names BOOTMGR, through the donor's boot.ini otherwise.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/os_detect.h"
#include "core/products/zarn/os_enum/os_info.h"
#include "core/products/zarn/os_enum/os_types.h"
#include "core/products/zarn/os_enum/system_hive.h"
#include "messages/core_products_zarn_ids.h"
#include "testing/boot_fixture.h"
#include "testing/hive_fixture.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"

namespace os_context_test {

namespace fs = std::filesystem;
using zarn::partition_info;

class OsContextTest : public FacadeTest {
 protected:
  void StartOn(const std::string& driveTable) {
    Drives(driveTable);
    Start();
    workspace_ = zarn::CreateDa1ComputersWorkspace();
    workspace_->SetTmpMode();
  }
  std::shared_ptr<zarn::computer_info> Computer() { return workspace_->GetLocalComputer(); }
  // The partition that starts at `start` on the disk with that signature.
  std::shared_ptr<partition_info> At(std::uint32_t signature, std::uint64_t start) {
    for (auto disks = Computer()->GetDisks(); disks->IsValid(); disks->Next()) {
      auto disk = disks->Get();
      if (disk->GetNtSignature() == signature) return disk->GetPartitionByStart(start);
    }
    return nullptr;
  }

  std::shared_ptr<zarn::computers_workspace> workspace_;
};

std::string Sha256(const fs::path& image) { return testkit::Sha256File(image); }

// MountedDevices of a SYSTEM hive inside an NTFS volume as hivexregedit
// exports it: drive letter -> (signature, offset in bytes).
std::map<char, std::pair<std::uint32_t, std::uint64_t>> ExportedLetters(const fs::path& image, std::uint64_t start,
                                                                       const fs::path& scratch) {
  std::string inode = testkit::RunOk({"ifind", "-f", "ntfs", "-o", std::to_string(start), "-n",
                                      std::string("/") + testkit::kSystemHivePath, image.string()});
  inode.erase(inode.find_last_not_of("\n ") + 1);
  const fs::path hive = scratch / "SYSTEM";
  testkit::WriteFile(hive, testkit::ReadNtfsData(image, inode, start));
  std::map<char, std::pair<std::uint32_t, std::uint64_t>> letters;
  const std::string prefix = "\\\\DosDevices\\\\";
  const testkit::HiveExport exported = testkit::ExportHive(hive);
  const auto key = exported.find("\\MountedDevices");
  if (key == exported.end()) return letters;
  for (const auto& [name, value] : key->second) {
    // Binary values are exported as hex(3):..
    if (name.rfind(prefix, 0) != 0 || value.rfind("hex(3):", 0) != 0) continue;
    std::vector<std::uint8_t> bytes;
    std::istringstream hex(value.substr(7));
    for (std::string byte; std::getline(hex, byte, ',');) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    if (bytes.size() != 12) continue;
    std::uint32_t signature = 0;
    std::uint64_t offset = 0;
    for (int i = 3; i >= 0; --i) signature = (signature << 8) | bytes[static_cast<std::size_t>(i)];
    for (int i = 11; i >= 4; --i) offset = (offset << 8) | bytes[static_cast<std::size_t>(i)];
    letters[name[prefix.size()]] = {signature, offset};
  }
  return letters;
}

// The internal Windows read offline: hives opened read-only change no byte
// of its disk; its mounted partitions are the hive's drive letters; a
// Windows 98 description is offline and says so once; unknown hive numbers
// and a description without system partition fail.
TEST_F(OsContextTest, OfflineWindowsHivesAndMountedPartitions) {
  testkit::BootRepairOptions options;
  options.internalDisk = true;
  const testkit::BootRepairDisk d = testkit::CopyBootRepairUsbDisk(dir_.path(), options);
  // Only the internal disk's volume is mounted and read.
  const std::string internalBefore = Sha256(d.internal);
  StartOn(d.DriveTable());

  auto windows = std::make_shared<zarn::os_info_impl>(zarn::OsTypeFromWindowsVersion(10, 0));
  std::shared_ptr<partition_info> internal = At(testkit::kInternalSignature, d.internalStart);
  ASSERT_NE(internal, nullptr);
  windows->SetBootPartition(internal);
  windows->SetSystemPartition(internal);
  windows->SetSystemRoot(u"Windows");
  {
    testkit::TraceRecorder trace;
    zarn::OsInfoContext context(false);
    EXPECT_FALSE(context.IsLiveSystem(*windows)) << "the default stand-ins run no Windows";
    std::unique_ptr<Common::RegKey> key;
    ASSERT_TRUE(context.GetRegistryKey(key, zarn::kHiveSoftware, *windows).IsOk());
    std::unique_ptr<Common::RegKey> product;
    EXPECT_TRUE(key->OpenSubkey(u"Microsoft\\Windows NT\\CurrentVersion", product).IsOk());
    ASSERT_TRUE(context.GetRegistryKey(key, zarn::kHiveSystem, *windows).IsOk());
    Common::RegKey* system = context.GetSystemKey(*windows);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(context.GetSystemKey(*windows), system);
    zarn::MountedDevicesList devices;
    EXPECT_TRUE(zarn::ReadMountedDevices(*system, devices));
    EXPECT_EQ(context.GetRegistryKey(key, 7, *windows).GetCode(), Msg::Id::ZarnHiveNotOpened);
    EXPECT_EQ(key, nullptr);
  }

  zarn::MountedPartitions mounted;
  ASSERT_TRUE(windows->GetMountedPartitions(mounted).IsOk());
  std::map<char, std::pair<std::uint32_t, std::uint64_t>> got;
  for (const auto& m : mounted) {
    const std::u16string point = m->GetMountPoint();
    ASSERT_EQ(point.size(), 3u) << zarn::WideToNarrow(point);
    auto disk = m->GetPartition()->GetDisk();
    got[static_cast<char>(point[0])] = {disk->GetNtSignature(),
                                        m->GetPartition()->GetStart() * disk->GetSectorSize()};
  }
  EXPECT_EQ(got, ExportedLetters(d.internal, d.internalStart, dir_.path()));
  EXPECT_EQ(got.size(), 2u);

  // Windows 98 is never live: its hives are looked for offline.
  auto win98 = std::make_shared<zarn::os_info_impl>(static_cast<zarn::os_info&>(*windows));
  win98->SetType(9);
  {
    testkit::TraceRecorder trace;
    zarn::OsInfoContext context(false);
    std::unique_ptr<Common::RegKey> key;
    EXPECT_TRUE(context.GetRegistryKey(key, zarn::kHiveSoftware, *win98).IsOk());
    EXPECT_FALSE(context.IsLiveSystem(*win98));
    int notNt = 0;
    for (const auto& line : trace.lines) notNt += line.text == u"OS type is not Windows NT based";
    EXPECT_EQ(notNt, 1);
  }

  zarn::os_info_impl nowhere(26);
  mounted.push_back(nullptr);
  EXPECT_EQ(nowhere.GetMountedPartitions(mounted).GetCode(), Msg::Id::ZarnNoMountedPartitions);
  EXPECT_TRUE(mounted.empty());

  EXPECT_EQ(zarn::DetectLiveOs(Computer()), nullptr);
  workspace_.reset();
  EXPECT_EQ(Sha256(d.internal), internalBefore);
}

// The rescue's FAT32 boot code as mkfs.fat writes it names no loader: the
// donor's Windows is found through the donor's own boot.ini. Made to name
// BOOTMGR, the rescue's BCD leads to it first and the donor's boot.ini entry
// for the same Windows is dropped.
struct DonorRow {
  bool patched;
  std::string name;
  bool bootOnRescue;
  std::u16string root;
};

class DonorWindowsTest : public OsContextTest, public ::testing::WithParamInterface<DonorRow> {};

TEST_P(DonorWindowsTest, ListedOnceWithItsBootPartition) {
  const DonorRow& row = GetParam();
  const testkit::BootRepairDisk d = testkit::CopyBootRepairUsbDisk(dir_.path(), {});
  if (row.patched) testkit::WriteBytes(d.usb, d.rescueStart * 512 + 0x1A0, "BOOTMGR    ", 11);
  StartOn(d.DriveTable());
  std::vector<std::shared_ptr<zarn::os_info>> found;
  for (auto it = zarn::CreateOsIterator(Computer()); it->IsValid(); it->Next()) found.push_back(it->Get());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(zarn::WideToNarrow(found[0]->GetName()), row.name);
  EXPECT_EQ(zarn::OsTypeName(found[0]->GetType()), u"Windows 10");
  EXPECT_EQ(found[0]->GetBootPartition()->GetStart(), row.bootOnRescue ? d.rescueStart : d.donorStart);
  EXPECT_EQ(found[0]->GetSystemPartition()->GetStart(), d.donorStart);
  EXPECT_EQ(found[0]->GetSystemRoot(), row.root);
}

INSTANTIATE_TEST_SUITE_P(BootCode, DonorWindowsTest,
                         ::testing::Values(DonorRow{false, "Microsoft Windows XP Professional", false, u"windows"},
                                           DonorRow{true, "Windows 10", true, u"Windows"}));

}  // namespace os_context_test
