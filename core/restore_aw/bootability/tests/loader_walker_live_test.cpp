// The loader walk over the live disk model of a drive table: a USB GPT
// disk listed first (BIOS 0x81: an EFI system partition made by mkfs.fat
// with EFI/debian, EFI/BOOT and a file EFI/x.txt, and an NTFS volume by
// mkntfs) and an internal MBR disk listed second (BIOS 0x80: a primary
// partition and a logical FAT16 volume with an EFI folder, by sfdisk and
// mkfs.fat). Recording services stand in for the loader code.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/restore_aw/bootability/linux_bootability.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"

namespace loader_walker_live_test {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1ull << 20;

fs::path SharedImages() {
  return testkit::SharedFixture("loader_walk_disks", "1", [](const fs::path& folder) {
    testkit::TempDir scratch;
    const fs::path usb = folder / "usb.img";
    testkit::MakeSparseFile(usb, 64 * kMiB);
    testkit::WriteGptTable(usb, {{2048, 40 * kMiB / 512, "ef00"}, {0, 16 * kMiB / 512, "0700"}});
    const testkit::TableDump gpt = testkit::ReadTable(usb);
    const fs::path esp = scratch.path() / "esp";
    testkit::RunOk({"mkfs.fat", "-F", "32", "-s", "1", "-n", "ESP", "-C", esp.string(), std::to_string(40 * 1024)});
    testkit::RunOk({"mmd", "-i", esp.string(), "::EFI", "::EFI/debian", "::EFI/BOOT"});
    testkit::WriteFile(scratch.path() / "x.txt", "x");
    testkit::RunOk({"mcopy", "-i", esp.string(), (scratch.path() / "x.txt").string(), "::EFI/x.txt"});
    testkit::CopyInto(usb, gpt.partitions.at(0).start * 512, esp);
    testkit::MakeNtfs(scratch.path() / "ntfs", gpt.partitions.at(1).size * 512, "DATA", gpt.partitions.at(1).start);
    testkit::CopyInto(usb, gpt.partitions.at(1).start * 512, scratch.path() / "ntfs");

    const fs::path internal = folder / "internal.img";
    testkit::MakeSparseFile(internal, 48 * kMiB);
    testkit::WriteMbrTable(internal, {{2048, 8 * kMiB / 512, "83"}, {0, 0, "5"}, {0, 24 * kMiB / 512, "6"}});
    const testkit::TableDump mbr = testkit::ReadTable(internal);
    const testkit::TableEntry& logical = mbr.partitions.back();
    const fs::path fat = scratch.path() / "fat16";
    testkit::RunOk({"mkfs.fat", "-F", "16", "-n", "LOGICAL", "-h", std::to_string(logical.start), "-C", fat.string(),
                    std::to_string(logical.size / 2)});
    testkit::RunOk({"mmd", "-i", fat.string(), "::EFI", "::EFI/debian"});
    testkit::CopyInto(internal, logical.start * 512, fat);
  });
}

// Who asked for what: "disk <bios>", "record <bios>:<start>", "efi <bios>:<start>".
std::vector<std::string> gCalls;

std::uint64_t StartOf(const std::shared_ptr<zarn::GrubLayout>& layout) {
  // A partition's device is as long as the partition; the disk's is the disk.
  Fdisk::SimpleDisk* device = layout->GetDiskDevice();
  std::shared_ptr<zarn::disk_info> disk = layout->GetDisk();
  if (!device) return ~0ull;
  const std::uint64_t sectors = device->GetSize() + 1;  // it gives its last sector's number
  if (sectors == disk->GetSize()) return 0;
  for (auto parts = disk->GetPartitions(); parts->IsValid(); parts->Next()) {
    if (parts->Get()->GetLength() == sectors) return parts->Get()->GetStart();
  }
  return ~0ull;
}

class LiveLoaderWalk : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    const fs::path shared = SharedImages();
    for (const char* name : {"usb", "internal"}) {
      testkit::CopyImage(shared / (std::string(name) + ".img"), dir_ / (std::string(name) + ".img"));
    }
    Drives("image " + (dir_ / "usb.img").string() + " bus=usb bios=0x81\n" + "image " +
           (dir_ / "internal.img").string() + " bus=sata bios=0x80\n");
    Start();
    workspace_ = zarn::CreateDa1ComputersWorkspace();
    workspace_->SetTmpMode();
    gCalls.clear();
  }
  void TearDown() override {
    RestoreAnywhere::InstallLoaderServices({});
    workspace_.reset();
    FacadeTest::TearDown();
  }
  std::shared_ptr<zarn::computers_workspace> workspace_;
};

TEST_F(LiveLoaderWalk, BootRecordsAndEfiFoldersInWalkOrder) {
  RestoreAnywhere::LoaderServices services;
  services.createActivator = [](const std::shared_ptr<zarn::GrubLayout>& layout) {
    const std::uint64_t start = StartOf(layout);
    gCalls.push_back(start == 0 ? "disk " + std::to_string(layout->GetDisk()->GetBiosNumber())
                                : "record " + std::to_string(layout->GetDisk()->GetBiosNumber()) + ":" +
                                      std::to_string(start));
    return std::shared_ptr<zarn::GrubActivator>();
  };
  services.createUefiActivator = [](const std::shared_ptr<zarn::GrubLayout>&,
                                    const std::shared_ptr<zarn::partition_info>& esp, i_dir&,
                                    std::shared_ptr<zarn::ESPFixer>&) {
    gCalls.push_back("efi " + std::to_string(esp->GetDisk()->GetBiosNumber()) + ":" + std::to_string(esp->GetStart()));
    return std::shared_ptr<zarn::GrubActivator>();
  };
  RestoreAnywhere::InstallLoaderServices(services);

  RestoreAnywhere::MappedObjectsFinder finder({}, {});
  auto mapping = RestoreAnywhere::PartitionMapping::Create({});
  RestoreAnywhere::GrubActivator walker(&finder, mapping.get());
  testkit::TraceRecorder trace;
  RestoreAnywhere::VisitDiskSubsystem(workspace_->GetLocalComputer(), walker);

  const testkit::TableDump gpt = testkit::ReadTable(dir_ / "usb.img");
  const testkit::TableDump mbr = testkit::ReadTable(dir_ / "internal.img");
  const std::string esp = "129:" + std::to_string(gpt.partitions.at(0).start);
  SCOPED_TRACE(::testing::PrintToString(gCalls));
  ASSERT_FALSE(gCalls.empty());
  // The disk numbered 0x80 comes first although the table lists it second.
  EXPECT_EQ(gCalls.front(), "disk 128");
  std::map<std::string, int> counts;
  for (const std::string& call : gCalls) ++counts[call];
  EXPECT_EQ(counts["disk 128"], 1);
  EXPECT_EQ(counts["disk 129"], 1);
  // Two loader folders on the ESP (the file is passed over), then its boot record.
  EXPECT_EQ(counts["efi " + esp], 2);
  EXPECT_EQ(counts.count("efi 128:" + std::to_string(mbr.partitions.back().start)), 0u);
  EXPECT_EQ(counts["record " + esp], 1);
  const auto firstEfi = std::find(gCalls.begin(), gCalls.end(), "efi " + esp);
  const auto espRecord = std::find(gCalls.begin(), gCalls.end(), "record " + esp);
  EXPECT_LT(firstEfi, espRecord);
  // The logical FAT volume and the NTFS volume: the boot record only.
  EXPECT_EQ(counts["record 128:" + std::to_string(mbr.partitions.back().start)], 1);
  EXPECT_EQ(counts["record 129:" + std::to_string(gpt.partitions.at(1).start)], 1);
  EXPECT_EQ(counts["record 128:" + std::to_string(mbr.partitions.at(0).start)], 1);
  // Nothing else: one check per disk and partition, two EFI folders.
  EXPECT_EQ(gCalls.size(), 8u);
  EXPECT_TRUE(trace.errors.empty());
}

}  // namespace loader_walker_live_test
