// BIOS numbers of the disks a partition map names, over the live disk model
// of a drive table: a USB disk (bios=0x80) and a SATA disk (bios=0x81), MBR
// tables by sfdisk, and two disks the table gives no BIOS number (a GPT
// disk by sgdisk, an MBR disk by sfdisk). On a BIOS computer the numbered
// disks keep theirs and the others get the free ones in the order they were
// first met; on a UEFI computer every number is made up and GPT disks carry
// their partitions' UEFI nodes, checked against sfdisk's dump.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/fdisk/computer.h"
#include "core/restore_aw/bootability/disk_numbers.h"
#include "messages/core_restore_aw_bootability.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"

namespace disk_numbers_test {

namespace fs = std::filesystem;
using zarn::disk_info;
using zarn::partition_info;

constexpr std::uint64_t kMiB = 1ull << 20;
// Sizes tell the disks without a BIOS number apart.
constexpr std::uint64_t kGptBytes = 40 * kMiB;
constexpr std::uint64_t kMbrBytes = 24 * kMiB;

fs::path SharedImages() {
  return testkit::SharedFixture("disk_numbers_disks", "1", [](const fs::path& folder) {
    testkit::MakeSparseFile(folder / "usb.img", 32 * kMiB);
    testkit::WriteMbrTable(folder / "usb.img", {{2048, 8192, "83"}, {10240, 0, "83"}});
    testkit::MakeSparseFile(folder / "sata.img", 16 * kMiB);
    testkit::WriteMbrTable(folder / "sata.img", {{2048, 0, "83"}});
    testkit::MakeSparseFile(folder / "gpt.img", kGptBytes);
    testkit::WriteGptTable(folder / "gpt.img", {{2048, 8192, "ef00"}, {10240, 16384, "8300"}});
    testkit::MakeSparseFile(folder / "mbr.img", kMbrBytes);
    testkit::WriteMbrTable(folder / "mbr.img", {{2048, 0, "83"}});
  });
}

std::uint32_t NoFirmwareVariables() { return 0; }
std::uint32_t FirmwareVariables() { return 1; }

class DiskNumbers : public FacadeTest {
 protected:
  void Load(bool uefi) {
    const fs::path shared = SharedImages();
    for (const char* name : {"usb", "sata", "gpt", "mbr"}) {
      testkit::CopyImage(shared / (std::string(name) + ".img"), dir_ / (std::string(name) + ".img"));
    }
    // The local computer's firmware as the boot-store layer would tell it.
    SetUefiAvailabilityProbe(uefi ? &FirmwareVariables : &NoFirmwareVariables);
    Drives("image " + (dir_ / "usb.img").string() + " bus=usb bios=0x80\n" + "image " +
           (dir_ / "sata.img").string() + " bus=sata bios=0x81\n" + "image " + (dir_ / "gpt.img").string() +
           " bus=sata\n" + "image " + (dir_ / "mbr.img").string() + " bus=sata\n");
    Start();
    workspace_ = zarn::CreateDa1ComputersWorkspace();
    workspace_->SetTmpMode();
    ASSERT_EQ(workspace_->GetLocalComputer()->IsUefi(), uefi);
  }
  void TearDown() override {
    workspace_.reset();
    SetUefiAvailabilityProbe(nullptr);
    FacadeTest::TearDown();
  }

  // A fresh live object each call, as the model hands them out: by BIOS
  // number, or by size for the disks without one.
  std::shared_ptr<disk_info> Disk(const std::string& name) {
    for (auto disks = workspace_->GetLocalComputer()->GetDisks(); disks->IsValid(); disks->Next()) {
      std::shared_ptr<disk_info> disk = disks->Get();
      const std::uint64_t bytes = disk->GetSize() * disk->GetSectorSize();
      if ((name == "usb" && bytes == 32 * kMiB) || (name == "sata" && bytes == 16 * kMiB) ||
          (name == "gpt" && bytes == kGptBytes) || (name == "mbr" && bytes == kMbrBytes)) {
        return disk;
      }
    }
    ADD_FAILURE() << "no disk " << name;
    return nullptr;
  }
  std::shared_ptr<partition_info> Partition(const std::string& disk, std::uint64_t start) {
    std::shared_ptr<disk_info> d = Disk(disk);
    return d ? d->GetPartitionByStart(start) : nullptr;
  }

  std::shared_ptr<zarn::computers_workspace> workspace_;
};

struct Number {
  std::uint32_t bios;
  bool assigned;
  friend bool operator==(const Number&, const Number&) = default;
};

Number NumberOf(RestoreAnywhere::DiskNumbersMapper& mapper, const std::shared_ptr<disk_info>& disk) {
  bool assigned = false;
  const std::uint32_t bios = mapper.GetBiosNumber(disk, assigned);
  return {bios, assigned};
}

TEST_F(DiskNumbers, BiosComputerKeepsNumbersAndFillsTheGapsInOrderMet) {
  Load(false);
  ASSERT_EQ(Disk("usb")->GetBiosNumber(), 0x80u);
  ASSERT_EQ(Disk("gpt")->GetBiosNumber(), 0u);
  // Met in this order: gpt, usb, mbr, sata. Each disk appears through more
  // than one object of the same identity.
  const zarn::PartitionMap map = {
      {Partition("gpt", 2048), Partition("usb", 2048)},
      {Partition("mbr", 2048), Partition("gpt", 10240)},
      {Partition("sata", 2048), Partition("sata", 2048)},
      {Partition("usb", 10240), nullptr},
  };
  testkit::TraceRecorder trace;
  auto mapper = RestoreAnywhere::CreateDiskNumbersMapper(map);

  EXPECT_EQ(NumberOf(*mapper, Disk("usb")), (Number{0x80, false}));
  EXPECT_EQ(NumberOf(*mapper, Disk("sata")), (Number{0x81, false}));
  EXPECT_EQ(NumberOf(*mapper, Disk("gpt")), (Number{0x82, true}));
  EXPECT_EQ(NumberOf(*mapper, Disk("mbr")), (Number{0x83, true}));
  EXPECT_EQ(mapper->GetUefiLocations(Disk("gpt")), nullptr);

  // An unknown disk: 0, and the flag is not touched.
  bool assigned = true;
  EXPECT_EQ(mapper->GetBiosNumber(nullptr, assigned), 0u);
  EXPECT_TRUE(assigned);

  EXPECT_TRUE(trace.lines.empty());
  ASSERT_EQ(trace.errors.size(), 2u);
  const std::u16string names[] = {Disk("gpt")->GetStrid(), Disk("mbr")->GetStrid()};
  const char16_t* numbers[] = {u"130", u"131"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(trace.errors[i].level, 2);
    EXPECT_EQ(trace.errors[i].error.GetCode(), Msg::Id::BootabBiosNumberFailed);
    EXPECT_EQ(trace.errors[i].error.GetText(), u"Disk '" + names[i] + u"' has invalid BIOS number 0. " +
                                                   numbers[i] + u" will be used instead.");
  }
}

TEST_F(DiskNumbers, BiosComputerNeverHandsOutTheNumberOfADiskTheMapDoesNotName) {
  Load(false);
  const zarn::PartitionMap map = {{Partition("mbr", 2048), Partition("gpt", 2048)}};
  auto mapper = RestoreAnywhere::CreateDiskNumbersMapper(map);
  // 0x80 and 0x81 belong to disks the map does not name: still taken.
  EXPECT_EQ(NumberOf(*mapper, Disk("mbr")), (Number{0x82, true}));
  EXPECT_EQ(NumberOf(*mapper, Disk("gpt")), (Number{0x83, true}));
  EXPECT_EQ(NumberOf(*mapper, Disk("usb")), (Number{0, false}));
}

TEST_F(DiskNumbers, UefiComputerMakesEveryNumberUpAndKeepsUefiNodes) {
  Load(true);
  const zarn::PartitionMap map = {
      {Partition("gpt", 10240), Partition("usb", 2048)},
      {Partition("gpt", 2048), nullptr},
  };
  testkit::TraceRecorder trace;
  auto mapper = RestoreAnywhere::CreateDiskNumbersMapper(map);
  EXPECT_EQ(NumberOf(*mapper, Disk("gpt")), (Number{0x80, true}));
  EXPECT_EQ(NumberOf(*mapper, Disk("usb")), (Number{0x81, true}));
  EXPECT_TRUE(trace.errors.empty());

  const RestoreAnywhere::UefiLocationSet set = mapper->GetUefiLocations(Disk("gpt"));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set, mapper->GetUefiLocations(Disk("gpt")));  // shared, not copied
  const testkit::TableDump dump = testkit::ReadTable(dir_ / "gpt.img");
  ASSERT_EQ(dump.label, "gpt");
  std::vector<RestoreAnywhere::UefiLocationParameters> expected;
  for (const testkit::TableEntry& entry : dump.partitions) {
    Common::Guid guid;
    ASSERT_TRUE(Common::StringToGuid(guid, entry.uuid.c_str()));
    expected.push_back({static_cast<std::uint32_t>(entry.number), entry.start, entry.size, guid});
  }
  EXPECT_EQ(std::vector<RestoreAnywhere::UefiLocationParameters>(set->begin(), set->end()), expected);
}

}  // namespace disk_numbers_test
