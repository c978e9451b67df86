// The ESP fixer's sequence and the load-option functions over a model held in
// memory whose partitions mount host folders: the firmware entries they write
// into a test's own variables folder are read back by efibootmgr.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/grub_parser/uefi_bootvars/boot_entries.h"
#include "core/grub_parser/uefi_bootvars/load_options.h"
#include "core/platform/system/security.h"
#include "core/products/zarn/cfg_os/boot_restore.h"
#include "core/products/zarn/cfg_os/boot_variables.h"
#include "core/products/zarn/cfg_os/esp_fixer.h"
#include "core/products/zarn/cfg_os/repair_errors.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "testing/efivars.h"
#include "testing/fake_os_model.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace zarn;
using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;
using testkit::FakePartition;

constexpr std::uint32_t kSignature = 0x5CA1AB1E;
// 4B3C2D1E-6F5A-4B7C-8D9E-A0B1C2D3E4F5 as stored.
const Guid kPartitionGuid = {0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x6F, 0x7C, 0x4B,
                             0x8D, 0x9E, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
constexpr char kPartitionGuidText[] = "4b3c2d1e-6f5a-4b7c-8d9e-a0b1c2d3e4f5";
constexpr char16_t kLoader[] = u"\\EFI\\Corvane\\loader.efi";

Common::MessageId CauseOf(const Common::Error& error) {
  const Common::ErrorRecord* cause = error.Head() ? error.Head()->cause : nullptr;
  return cause ? cause->messageId : 0;
}

// A computer with an MBR disk (ESP as its second table entry) and a GPT disk
// (ESP first), each ESP a host folder holding the loader.
class EspFixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Platform::SetProcessTokenForTesting(true);
    for (const char* name : {"mbr", "gpt"}) {
      fs::create_directories(dir_ / name / "EFI" / "Corvane");
      testkit::WriteFile(dir_ / name / "EFI" / "Corvane" / "loader.efi", "loader");
    }
    model_ = std::make_shared<FakeModel>();
    FakeComputer computer{.id = 1, .local = true, .firmwareType = 1};
    FakeDisk mbr{.number = 1, .style = kStyleMbr, .signature = kSignature};
    mbr.partitions.push_back({.id = 11, .start = 2048, .length = 8192, .number = 1, .index = 0, .kind = kKindNtfs});
    mbr.partitions.push_back({.id = 12, .start = 10240, .length = 4096, .number = 2, .index = 1, .kind = kKindFat32,
                              .typeByte = 0xEF, .root = dir_ / "mbr"});
    FakeDisk gpt{.number = 2, .style = kStyleGpt};
    gpt.guid[0] = 0x77;
    gpt.partitions.push_back({.id = 21, .start = 2048, .length = 204800, .number = 1, .index = 0,
                              .kind = kKindFat32, .guid = kPartitionGuid, .root = dir_ / "gpt"});
    computer.disks = {mbr, gpt};
    model_->computers = {computer};
    workspace_ = testkit::MakeFakeWorkspace(model_);
  }

  std::shared_ptr<partition_info> Partition(std::uint64_t id) {
    for (auto disks = workspace_->GetComputers()->Get()->GetDisks(); disks->IsValid(); disks->Next()) {
      for (auto parts = disks->Get()->GetPartitions(); parts->IsValid(); parts->Next()) {
        if (auto p = parts->Get(); testkit::PartitionIdOf(p) == id) return p;
      }
    }
    return nullptr;
  }

  // Boot0000 and Boot0001 on partitions of no model disk, BootOrder 0, 1.
  void TwoOtherEntries() {
    for (std::uint32_t n : {0u, 1u}) {
      auto options = std::make_shared<Uefi::LoadOptionsImpl>();
      (void)options->SetDescription(n == 0 ? u"Other 0" : u"Other 1");
      (void)options->SetNtSignature(0x11111111);
      (void)options->SetPartitionNumber(n + 1);
      (void)options->SetPartitionStart(2048);
      (void)options->SetPartitionSize(2048);
      (void)options->SetPath(u"\\EFI\\other.efi");
      std::vector<std::uint8_t> record;
      options->Serialize(record);
      vars_.Write(n == 0 ? "Boot0000" : "Boot0001", 7, record);
    }
    vars_.Write("BootOrder", 7, testkit::BootOrderBytes({0, 1}));
  }

  testkit::EfibootmgrListing Listing() {
    const testkit::RunResult run = vars_.Efibootmgr({"-v"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return testkit::ParseEfibootmgr(run.out);
  }

  testkit::TempDir dir_;
  testkit::EfiVarFolder vars_;
  std::shared_ptr<FakeModel> model_;
  std::shared_ptr<computers_workspace> workspace_;
};

// The entry efibootmgr reads back: the hard-drive node of each disk style
// with the partition's table index + 1, start and size; its place in
// BootOrder by placement, whether the entry is new or already there.
TEST_F(EspFixerTest, EntriesAreWhatEfibootmgrReadsBack) {
  std::ostringstream mbrNode, gptNode;
  mbrNode << "HD(2,MBR,0x5ca1ab1e,0x2800,0x1000)/File(\\EFI\\Corvane\\loader.efi)";
  gptNode << "HD(1,GPT," << kPartitionGuidText << ",0x800,0x32000)/File(\\EFI\\Corvane\\loader.efi)";
  const struct {
    const char* name;
    std::uint64_t esp;
    std::uint32_t placement;
    bool existing;       // an equal entry is there before (Boot0001)
    bool emptyOrder;     // BootOrder holds no number
    std::vector<std::uint16_t> order;
    std::uint16_t number;
    std::string node;
  } cases[] = {
      {"MBR first", 12, kBootFirst, false, false, {2, 0, 1}, 2, mbrNode.str()},
      {"GPT second", 21, kBootSecond, false, false, {0, 2, 1}, 2, gptNode.str()},
      {"existing moved first", 12, kBootFirst, true, false, {1, 0}, 1, mbrNode.str()},
      {"existing moved second", 21, kBootSecond, true, false, {0, 1}, 1, gptNode.str()},
      {"second on an empty order", 12, kBootSecond, false, true, {2}, 2, mbrNode.str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : vars_.Names()) fs::remove(vars_.File(name));
    TwoOtherEntries();
    if (c.existing) {
      // The entry the call would make, already there as Boot0001.
      ASSERT_TRUE(CreateLoaderBootEntry(Partition(c.esp), kLoader, u"Corvane", {}, kBootFirst).IsOk());
      fs::remove(vars_.File("Boot0001"));
      fs::rename(vars_.File("Boot0002"), vars_.File("Boot0001"));
      vars_.Write("BootOrder", 7, testkit::BootOrderBytes({0, 1}));
    }
    if (c.emptyOrder) vars_.Write("BootOrder", 7, {});
    const auto before = c.existing ? vars_.Read("Boot0001") : std::nullopt;

    const Common::Error error = CreateLoaderBootEntry(Partition(c.esp), kLoader, u"Corvane", {}, c.placement);
    ASSERT_TRUE(error.IsOk()) << std::hex << error.GetCode();

    const testkit::EfibootmgrListing listing = Listing();
    EXPECT_EQ(listing.bootOrder, c.order);
    const testkit::EfibootmgrEntry* entry = listing.Find(c.number);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->active);
    EXPECT_EQ(entry->description, "Corvane");
    EXPECT_EQ(entry->devicePath, c.node);
    EXPECT_EQ(listing.entries.size(), c.existing ? 2u : 3u);
    if (c.existing) EXPECT_EQ(vars_.Read("Boot0001"), before);  // moved, not rewritten
  }
}

TEST_F(EspFixerTest, OptionalDataGoesBehindTheLoadOption) {
  TwoOtherEntries();
  ASSERT_TRUE(CreateLoaderBootEntry(Partition(21), kLoader, u"Corvane", {'W', 'A', 'K', 'G'}, kBootFirst).IsOk());
  // efibootmgr prints optional data it cannot read as text after the path.
  const testkit::EfibootmgrListing listing = Listing();
  const testkit::EfibootmgrEntry* entry = listing.Find(2);
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(entry->devicePath.find("WAKG"), std::string::npos) << entry->devicePath;
  const auto value = vars_.Read("Boot0002");
  ASSERT_TRUE(value);
  ASSERT_GE(value->data.size(), 4u);
  EXPECT_EQ(std::string(value->data.end() - 4, value->data.end()), "WAKG");
}

// Where firmware entries cannot or must not be made, the folder keeps every
// byte: another computer, a BIOS machine, a loader that is not on the ESP,
// an ESP that does not mount.
TEST_F(EspFixerTest, NothingIsWrittenWhereNoEntryBelongs) {
  TwoOtherEntries();
  const auto snapshot = vars_.Snapshot();
  const struct {
    const char* name;
    std::function<void(FakeModel&)> change;
    std::u16string path;
    Common::MessageId code;
  } cases[] = {
      {"not the running computer", [](FakeModel& m) { m.computers[0].local = false; }, kLoader, 0},
      {"BIOS firmware", [](FakeModel& m) { m.computers[0].firmwareType = 0; }, kLoader, 0},
      {"firmware type unreadable", [](FakeModel& m) { m.computers[0].firmwareError = 0x1234; }, kLoader, 0},
      {"archive", [](FakeModel& m) { m.computers[0].archive = true; }, kLoader, 0},
      {"loader missing", [](FakeModel&) {}, u"\\EFI\\Corvane\\missing.efi", RepairError::kCannotOpen},
      {"ESP does not mount", [](FakeModel& m) { m.FindPartition(21)->root.clear(); }, kLoader,
       RepairError::kCannotOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    TwoOtherEntries();
    c.change(*model_);
    EXPECT_EQ(CreateLoaderBootEntry(Partition(21), c.path, u"Corvane", {}, kBootFirst).GetCode(), c.code);
    EXPECT_EQ(vars_.Snapshot(), snapshot);
  }
}

TEST_F(EspFixerTest, ALoadOptionNeedsAPartitionTheFirmwareCanName) {
  std::shared_ptr<Uefi::LoadOptions> options;
  model_->FindPartition(21)->guid = {};
  Common::Error error = CreateLoadOptionFromPartition(Partition(21), options);
  EXPECT_EQ(error.GetCode(), RepairError::kLoadOptionFailed);
  model_->FindDisk(2)->style = kStyleNone;
  options.reset();
  error = CreateLoadOptionFromPartition(Partition(21), options);
  EXPECT_EQ(error.GetCode(), RepairError::kLoadOptionFailed);
  EXPECT_EQ(CauseOf(error), RepairError::kStyleUnsupported);
}

// A load option made for a partition leads back to it: by signature and
// number (numbering scheme 2) on MBR, by GUID on GPT.
TEST_F(EspFixerTest, LoadOptionsLeadBackToTheirPartition) {
  auto computer = workspace_->GetLocalComputer();
  for (std::uint64_t id : {12u, 21u}) {
    SCOPED_TRACE(id);
    std::shared_ptr<Uefi::LoadOptions> options;
    ASSERT_TRUE(CreateLoadOptionFromPartition(Partition(id), options).IsOk());
    std::shared_ptr<partition_info> found;
    ASSERT_TRUE(GetPartitionByLoadOptions(computer, options, found).IsOk());
    EXPECT_EQ(testkit::PartitionIdOf(found), id);
  }
  std::shared_ptr<Uefi::LoadOptions> options;
  ASSERT_TRUE(CreateLoadOptionFromPartition(Partition(12), options).IsOk());
  std::shared_ptr<partition_info> found;
  // The number is the partition's place in the table + 1, not its own number.
  model_->FindPartition(12)->number = 7;
  EXPECT_EQ(GetPartitionByLoadOptions(computer, options, found).GetCode(), RepairError::kPartitionNotFound);
  EXPECT_EQ(found, nullptr);
  model_->FindPartition(12)->number = 2;
  (void)options->SetNtSignature(0x0BADF00D);
  EXPECT_EQ(GetPartitionByLoadOptions(computer, options, found).GetCode(), RepairError::kPartitionNotFound);
  model_->computers[0].local = false;
  EXPECT_EQ(GetPartitionByLoadOptions(workspace_->GetComputers()->Get(), options, found).GetCode(),
            RepairError::kNotLocal);
}

// A fixer that records what the sequence asks of it.
class RecordingFixer : public ESPFixerBase {
 public:
  using ESPFixerBase::ESPFixerBase;
  Common::Error IsFixAvailable(bool& available) override {
    calls += "available ";
    available = loaderThere;
    return {};
  }
  Common::Error CreateBootEntry() override {
    calls += "entry ";
    return Common::Error::ErrorNoText(CORVANE_HERE, 0x390012);
  }
  Common::Error FixDefaultBootPlacement() override {
    calls += "default ";
    return Common::Error::ErrorNoText(CORVANE_HERE, 0x390099);
  }
  Common::Error AdditionalFix() override {
    calls += "additional ";
    return Common::Error::ErrorNoText(CORVANE_HERE, 0x390098);
  }
  bool loaderThere = true;
  std::string calls;
};

TEST_F(EspFixerTest, TheFixRunsItsStepsByWhatIsOnTheEsp) {
  const struct {
    const char* name;
    bool loader;
    bool defaultLoader;
    bool mounts;
    std::string calls;
    Common::MessageId code;
  } cases[] = {
      {"no loader", false, false, true, "available ", 0},
      {"no default loader", true, false, true, "available entry default ", 0x390099},
      {"default loader there", true, true, true, "available entry additional ", 0},
      {"ESP does not mount", true, false, false, "available entry ", RepairError::kCannotOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.defaultLoader) {
      fs::create_directories(dir_ / "gpt" / "EFI" / "Boot");
      testkit::WriteFile(dir_ / "gpt" / "EFI" / "Boot" / "bootx64.efi", "x");
    }
    if (!c.mounts) model_->FindPartition(21)->root.clear();
    RecordingFixer fixer(Partition(21));
    fixer.loaderThere = c.loader;
    EXPECT_EQ(fixer.Fix().GetCode(), c.code);
    EXPECT_EQ(fixer.calls, c.calls);
  }
}

TEST_F(EspFixerTest, TheDefaultBootFolderIsMadeWhenMissing) {
  std::unique_ptr<i_dir> root = Partition(21)->OpenRootDirectory(false);
  std::unique_ptr<i_dir> boot;
  ASSERT_TRUE(OpenDefaultEfiBootDir(*root, boot).IsOk());
  ASSERT_NE(boot, nullptr);
  EXPECT_TRUE(fs::is_directory(dir_ / "gpt" / "EFI" / "Boot"));
  // Opened again when it is there.
  std::unique_ptr<i_dir> again;
  EXPECT_TRUE(OpenDefaultEfiBootDir(*root, again).IsOk());
  fs::remove_all(dir_ / "gpt" / "EFI");
  EXPECT_EQ(OpenDefaultEfiBootDir(*root, again).GetCode(), RepairError::kCannotOpen);
  EXPECT_NE(again, nullptr);  // the holder keeps what it held
}

// The firmware pass around a commit of the model: a partition without a
// counterpart before the commit touches no entry, and without a record of
// the entries before (their listing failed) no entry of a deleted partition
// is deleted.
TEST_F(EspFixerTest, TheFirmwarePassTouchesOnlyWhatItKnew) {
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "nothing recorded");
    SetUp();
    TwoOtherEntries();
    // Boot0002 names the MBR disk's third slot, where a new partition comes.
    std::vector<std::uint8_t> record;
    auto options = std::make_shared<Uefi::LoadOptionsImpl>();
    (void)options->SetDescription(u"Third");
    (void)options->SetNtSignature(kSignature);
    (void)options->SetPartitionNumber(3);
    (void)options->SetPath(u"\\EFI\\third.efi");
    options->Serialize(record);
    vars_.Write("Boot0002", 7, record);
    // Boot0003 names the first MBR partition, which the commit deletes.
    std::shared_ptr<Uefi::LoadOptions> first;
    ASSERT_TRUE(CreateLoadOptionFromPartition(Partition(11), first).IsOk());
    (void)first->SetPath(u"\\EFI\\first.efi");
    record.clear();
    std::dynamic_pointer_cast<Uefi::LoadOptionsImpl>(first)->Serialize(record);
    vars_.Write("Boot0003", 7, record);

    RepairPasses passes;
    if (recorded) passes.obtainBootEntries = ObtainBootEntriesBeforeRestore;
    passes.updateBootVariables = UpdateBootVariables;
    boot_restore_impl driver(passes);
    driver.PrepareRestoreAllComputers(workspace_, {});
    FakeDisk& mbr = *model_->FindDisk(1);
    mbr.partitions.erase(mbr.partitions.begin());
    mbr.partitions.push_back({.id = 13, .start = 20480, .length = 2048, .number = 3, .index = 2, .kind = kKindFat32,
                              .root = dir_ / "mbr"});
    auto before = vars_.Snapshot();
    driver.RestoreBootabilityAllComputers(workspace_);
    auto after = vars_.Snapshot();
    if (recorded) {
      EXPECT_FALSE(vars_.Exists("Boot0003"));
      std::erase_if(before, [](const auto& file) { return file.first.rfind("Boot0003-", 0) == 0; });
    }
    EXPECT_EQ(after, before);  // Boot0002 and every other variable keep their bytes
  }
}

}  // namespace
