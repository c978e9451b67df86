// The boot stores after a commit: BCD stores made by hivexregedit and
// boot.ini files on folders that stand for the volumes of a model held in
// memory, re-pointed by the boot restore's store pass (or the fix of one
// store that a Windows restore hands over) and judged by hivexregedit
// --export, hivexget and sha256.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/text_convert.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/file/posix_dir.h"
#include "core/products/zarn/cfg_os/bcd_store.h"
#include "core/products/zarn/cfg_os/boot_restore.h"
#include "core/products/zarn/cfg_os/boot_store_pass.h"
#include "core/products/zarn/cfg_os/failed_repairs.h"
#include "core/products/zarn/cfg_os/nt_boot_db_fix.h"
#include "core/products/zarn/os_enum/system_hive.h"
#include "messages/core_products_zarn.h"
#include "testing/boot_fixture.h"
#include "testing/fake_os_model.h"
#include "testing/faulty_dir.h"
#include "testing/hive_fixture.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace zarn;
using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;
using testkit::FakePartition;

constexpr char kManager[] = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
constexpr char kWin[] = "{3f6a8e4c-1b2d-4c5e-9f70-81a2b3c4d5e6}";
constexpr char kFixedNew[] = "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}";
constexpr char kDiskGuid[] = "7A3C9E12-4B5D-4F60-8A71-92B3C4D5E6F7";
constexpr char kDonorGuid[] = "2F3E4D5C-6B7A-4899-A8B7-C6D5E4F30212";
constexpr std::uint32_t kSignature = 0xA1B2C3D4;
constexpr std::uint64_t kDonorBefore = 4096, kDonorAfter = 6144;

Guid GuidOf(const char* text) {
  Common::Guid g;
  EXPECT_TRUE(Common::StringToGuid(g, text));
  return g.ToBytes();
}

std::string Elements(const char* object) { return std::string("\\Objects\\") + object + "\\Elements\\"; }

using WindowsObject = testkit::BcdWindowsEntry;

// A device record by hand: the boot device (type 5) or the short locate
// form (type 8), 88 bytes.
testkit::RegBytes FormOnly(std::uint8_t type) {
  testkit::RegBytes r(88, 0);
  r[16] = type;
  r[24] = 72;
  return r;
}

// Where a store lies in its volume folder.
enum class Place { kBios, kUefi };

// The store folder of a volume: the boot manager and its BCD store, and
// optionally boot.ini with an NT 5 loader.
void MakeStoreVolume(const fs::path& root, Place place, const WindowsObject& w, const std::string& bootIni = {}) {
  const fs::path boot = place == Place::kBios ? root / "Boot" : root / "EFI" / "Microsoft" / "Boot";
  fs::create_directories(boot);
  testkit::WriteFile(place == Place::kBios ? root / "bootmgr" : boot / "bootmgfw.efi", "BOOTMGR");
  testkit::MakeMergedHive(boot / "BCD", testkit::BcdStoreText(w));
  if (!bootIni.empty()) {
    testkit::WriteFile(root / "boot.ini", bootIni);
    testkit::WriteFile(root / "ntldr", std::string(512, '\0').replace(0x100, 14, "OS Loader V5.1"));
  }
}

// One computer: disk 1 (MBR, signature kSignature, BIOS 0x80) with the store
// volume 11 at 2048 and the Windows 12 at kDonorBefore (number 2); the
// commit moves 12 to kDonorAfter.
struct Scenario {
  testkit::TempDir folder;
  std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
  std::shared_ptr<computers_workspace> workspace = testkit::MakeFakeWorkspace(model);
  std::unique_ptr<boot_restore_impl> driver;

  Scenario() {
    FakeDisk disk{.number = 1, .biosNumber = 0x80, .signature = kSignature};
    disk.partitions = {{.id = 11, .start = 2048, .length = 2048, .number = 1, .kind = kKindFat32, .typeByte = 0x0C},
                       {.id = 12, .start = kDonorBefore, .length = 8192, .number = 2, .kind = kKindNtfs,
                        .typeByte = 0x07, .serial = "D0N0R"}};
    disk.partitions[0].root = folder / "store";
    model->computers = {FakeComputer{.id = 1, .disks = {disk}}};
  }
  FakeDisk& Disk() { return *model->FindDisk(1); }
  fs::path Store() const { return folder / "store"; }
  fs::path Bcd(Place place) const {
    return place == Place::kBios ? Store() / "Boot" / "BCD" : Store() / "EFI" / "Microsoft" / "Boot" / "BCD";
  }
  void MakeGpt(bool esp) {
    Disk().style = kStyleGpt;
    Disk().signature = 0;
    Disk().guid = GuidOf(kDiskGuid);
    Disk().partitions[0].guid = GuidOf("1E2D3C4B-5A69-4788-97A6-B5C4D3E2F101");
    if (esp) Disk().partitions[0].typeGuid = kEspPartitionType;
    Disk().partitions[1].guid = GuidOf(kDonorGuid);
  }
  // The layout from before is taken, then `commit` changes the model and
  // the boot restore runs with the store pass (or `pass` in its place).
  void Run(const std::function<void(FakeModel&)>& commit,
           std::function<Common::Error(boot_restore_impl&, const std::shared_ptr<computer_info>&)> pass = nullptr,
           const RestoredPartitions& restored = {}) {
    RepairPasses passes;
    passes.fixBootStores = DefaultRepairPasses().fixBootStores;
    if (pass) {
      passes.fixBootStores = [pass](boot_restore_impl& d, const std::shared_ptr<computer_info>& c,
                                    const ChangedDisks&) { return pass(d, c); };
    }
    driver = std::make_unique<boot_restore_impl>(passes);
    const ComputerList listed = {da1_object_creator::Instance().CreateComputerIdentifier(1)};
    driver->PrepareRestore(workspace, listed, {}, {});
    commit(*model);
    driver->RestoreBootability(workspace, listed, restored);
  }
};

void MoveDonor(FakeModel& m) { m.FindDisk(1)->partitions[1].start = kDonorAfter; }

std::uint64_t ReadLe(const std::string& bytes, std::size_t at, int count) {
  std::uint64_t v = 0;
  for (int i = count - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes.at(at + static_cast<std::size_t>(i)));
  return v;
}

std::string Element(const fs::path& hive, const char* object, const char* element) {
  return testkit::RunOk({"hivexget", hive.string(), Elements(object) + element, "Element"});
}

// A BCD entry on each kind of disk: what the store pass leaves in the store,
// as hivexregedit --export lists what changed; `check` looks closer.
TEST(BootStoreFix, TheStorePassRepointsOrLeavesEachEntry) {
  const testkit::RegBytes mbrDonor = testkit::BcdMbrDevice(kSignature, kDonorBefore * 512);
  const testkit::RegBytes gptDonor = testkit::BcdGptDevice(kDiskGuid, kDonorGuid);
  const std::string win = Elements(kWin);
  struct Case {
    const char* name;
    std::function<void(Scenario&)> setUp;  // the layout before, the store
    Place place;
    std::vector<std::string> changed;       // export differences; none: every byte kept
    std::function<void(const fs::path& bcd)> check;
  };
  const Case cases[] = {
      {"MBR: both devices follow the moved Windows, .efi becomes .exe, text mode is given up",
       [&](Scenario& s) {
         MakeStoreVolume(s.Store(), Place::kBios,
                         {mbrDonor, mbrDonor, "\\Windows\\system32\\winload.efi", /*graphicsModeDisabled=*/true});
       },
       Place::kBios,
       {win + "11000001 Element", win + "12000002 Element", win + "16000046 Element", win + "21000001 Element"},
       [&](const fs::path& bcd) {
         for (const char* e : {"11000001", "21000001"}) {
           const std::string record = Element(bcd, kWin, e);
           EXPECT_EQ(ReadLe(record, 32, 8), kDonorAfter * 512) << e;
           EXPECT_EQ(ReadLe(record, 56, 4), kSignature) << e;
         }
         EXPECT_EQ(Element(bcd, kWin, "12000002"), "\\Windows\\system32\\winload.exe\n");
         EXPECT_EQ(Element(bcd, kWin, "16000046"), std::string(1, '\0'));
       }},
      {"GPT: the GUIDs stay, .exe becomes .efi, text mode stays",
       [&](Scenario& s) {
         s.MakeGpt(true);
         MakeStoreVolume(s.Store(), Place::kUefi, {gptDonor, gptDonor, "\\Windows\\system32\\winload.exe", true});
       },
       Place::kUefi,
       {win + "12000002 Element"},
       [&](const fs::path& bcd) {
         EXPECT_EQ(Element(bcd, kWin, "12000002"), "\\Windows\\system32\\winload.efi\n");
       }},
      {"the boot device and the locate form name no partition: untouched",
       [&](Scenario& s) {
         MakeStoreVolume(s.Store(), Place::kBios, {FormOnly(5), FormOnly(8), "\\Windows\\system32\\winload.efi"});
       },
       Place::kBios, {}, nullptr},
      {"nothing to change: the store keeps every byte, text mode included",
       [&](Scenario& s) {
         const testkit::RegBytes there = testkit::BcdMbrDevice(kSignature, kDonorAfter * 512);
         MakeStoreVolume(s.Store(), Place::kBios, {there, there, "\\Windows\\system32\\winload.exe", true});
       },
       Place::kBios, {}, nullptr},
      {"an entry naming no partition of the layout is left",
       [&](Scenario& s) {
         const testkit::RegBytes elsewhere = testkit::BcdMbrDevice(0x0BADF00D, kDonorBefore * 512);
         MakeStoreVolume(s.Store(), Place::kBios, {elsewhere, elsewhere});
       },
       Place::kBios, {}, nullptr},
      {"GPT: a store outside the ESP is not a store of this disk",
       [&](Scenario& s) {
         s.MakeGpt(false);
         MakeStoreVolume(s.Store(), Place::kBios, {mbrDonor, mbrDonor});
       },
       Place::kBios, {}, nullptr},
      {"GPT of Boot Camp: Boot\\BCD follows in the MBR form",
       [&](Scenario& s) {
         s.MakeGpt(false);
         s.Disk().bootCamp = true;
         s.Disk().signature = kSignature;
         MakeStoreVolume(s.Store(), Place::kBios, {mbrDonor, mbrDonor});
       },
       Place::kBios,
       {win + "11000001 Element", win + "21000001 Element"},
       [&](const fs::path& bcd) { EXPECT_EQ(ReadLe(Element(bcd, kWin, "21000001"), 32, 8), kDonorAfter * 512); }},
      {"an ESP without EFI\\Microsoft has no store",
       [&](Scenario& s) {
         s.MakeGpt(true);
         MakeStoreVolume(s.Store(), Place::kBios, {gptDonor, gptDonor});
       },
       Place::kBios, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)TakeFailedRepairs();
    Scenario s;
    c.setUp(s);
    const fs::path bcd = s.Bcd(c.place);
    const testkit::HiveExport before = testkit::ExportHive(bcd);
    const std::string sha = testkit::Sha256File(bcd);
    s.Run(MoveDonor);
    EXPECT_EQ(testkit::HiveDifferences(before, testkit::ExportHive(bcd)), c.changed);
    if (c.changed.empty()) EXPECT_EQ(testkit::Sha256File(bcd), sha);
    if (c.check) c.check(bcd);
    EXPECT_TRUE(TakeFailedRepairs().empty());
  }
}

// A store of two Windows entries on a volume whose writes fail: the first
// entry follows the moved Windows and cannot be written, the second names a
// partition of no disk here. The failure of the first is the store's
// answer and a failed repair, however the second ends.
TEST(BootStoreFix, AnEntryLeftAloneNeverHidesAFailedOne) {
  Scenario s;
  testkit::BcdWindowsEntry moved{testkit::BcdMbrDevice(kSignature, kDonorBefore * 512),
                                 testkit::BcdMbrDevice(kSignature, kDonorBefore * 512)};
  testkit::BcdWindowsEntry elsewhere{testkit::BcdMbrDevice(0x0BADF00D, kDonorBefore * 512),
                                     testkit::BcdMbrDevice(0x0BADF00D, kDonorBefore * 512)};
  elsewhere.object = "{f1f2f3f4-0000-4000-8000-000000000002}";
  const fs::path boot = s.Store() / "Boot";
  fs::create_directories(boot);
  testkit::WriteFile(s.Store() / "bootmgr", "BOOTMGR");
  testkit::MakeMergedHive(boot / "BCD", testkit::BcdStoreText(moved) + testkit::BcdStoreText(elsewhere));
  s.Disk().partitions[0].openRoot = [](const fs::path& root) -> std::unique_ptr<i_dir> {
    auto dir = std::make_unique<testkit::FaultyDir>(root.string());
    dir->openedFileFault = testkit::FaultyDir::FileFault::Write;
    return dir;
  };
  (void)TakeFailedRepairs();
  s.Run(MoveDonor);
  const std::vector<Common::Error> failed = TakeFailedRepairs();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].GetCode(), Msg::Id::ZarnBootStoreNotUpdated);
  EXPECT_TRUE(failed[0].FindCode(NtBootFixError::kNoPartitionNamed).IsOk())
      << "the entry that failed, not the one left";
}

// A store on an MBR disk whose Windows now lies on a GPT disk (the disk was
// converted): the element is reset to the GPT form and names the disk and
// partition by GUID; the loader kind follows the store's own disk.
TEST(BootStoreFix, AnMbrElementOfAPartitionNowOnGptTakesTheGptForm) {
  Scenario s;
  // The store on a second MBR disk.
  FakeDisk internal{.number = 2, .biosNumber = 0x81, .signature = 0x22222222};
  internal.partitions = {{.id = 21, .start = 2048, .length = 2048, .number = 1, .kind = kKindFat32, .typeByte = 0x0C}};
  internal.partitions[0].root = s.folder / "internal";
  s.model->computers[0].disks.push_back(internal);
  s.Disk().partitions[0].root.clear();
  const testkit::RegBytes mbrDonor = testkit::BcdMbrDevice(kSignature, kDonorBefore * 512);
  MakeStoreVolume(s.folder / "internal", Place::kBios, {mbrDonor, mbrDonor});
  const fs::path bcd = s.folder / "internal" / "Boot" / "BCD";
  const testkit::HiveExport before = testkit::ExportHive(bcd);
  s.Run([&](FakeModel& m) {
    MoveDonor(m);
    s.MakeGpt(false);
  });
  const std::string win = Elements(kWin);
  EXPECT_EQ(testkit::HiveDifferences(before, testkit::ExportHive(bcd)),
            (std::vector<std::string>{win + "11000001 Element", win + "21000001 Element"}));
  const testkit::RegBytes gpt = testkit::BcdGptDevice(kDiskGuid, kDonorGuid);
  for (const char* e : {"11000001", "21000001"})
    EXPECT_EQ(Element(bcd, kWin, e), std::string(gpt.begin(), gpt.end())) << e;
  EXPECT_EQ(Element(bcd, kWin, "12000002"), "\\Windows\\system32\\winload.exe\n");
  EXPECT_TRUE(TakeFailedRepairs().empty());
}

// boot.ini and Boot\BCD on one volume are both repaired: a partition in
// front of the Windows is gone, so its number drops and boot.ini's line (and
// "default") follow; the BCD names it by start and follows the move.
TEST(BootStoreFix, BootIniAndBcdOnOneVolumeAreBothRepaired) {
  Scenario s;
  s.Disk().partitions[1].number = 3;
  s.Disk().partitions.insert(s.Disk().partitions.begin() + 1,
                             FakePartition{.id = 13, .start = 3000, .length = 1000, .number = 2});
  const testkit::RegBytes mbrDonor = testkit::BcdMbrDevice(kSignature, kDonorBefore * 512);
  MakeStoreVolume(s.Store(), Place::kBios, {mbrDonor, mbrDonor},
                  "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(3)\\WINDOWS\r\n"
                  "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(3)\\WINDOWS=\"Windows XP\" /fastdetect\r\n");
  s.Run([](FakeModel& m) {
    FakeDisk& d = *m.FindDisk(1);
    d.partitions.erase(d.partitions.begin() + 1);
    d.partitions[1].number = 2;
    d.partitions[1].start = kDonorAfter;
  });
  // The editor writes the path it rewrites in lower case, as the loader reads it.
  const std::vector<std::uint8_t> text = testkit::ReadFile(s.Store() / "boot.ini");
  EXPECT_EQ(std::string(text.begin(), text.end()),
            "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\windows\r\n"
            "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(2)\\windows=\"Windows XP\" /fastdetect\r\n");
  EXPECT_EQ(ReadLe(Element(s.Bcd(Place::kBios), kWin, "21000001"), 32, 8), kDonorAfter * 512);
  EXPECT_TRUE(TakeFailedRepairs().empty());
}

// The store a Windows restore hands over: placed with a copy of a Windows
// (kind 1, "the only copy"). The entry names a partition that was copied
// twice, so it names none: 0x390018 caused by 0x390026; the entry is
// replaced by a new "Windows" object (its GUID from the generator) for the
// system's copy, in the display order, and the old object is gone.
TEST(BootStoreFix, AnEntryWithTwoCounterpartsIsReplaced) {
  Scenario s;
  // Disk 1 after the commit: 11 (store), 12 (the old Windows), 14 and 15
  // copies of 12, 16 the store's copy (from 11), 17 a copy of the system 18.
  s.Disk().partitions.push_back({.id = 18, .start = 40000, .length = 1000, .number = 3, .kind = kKindNtfs});
  const testkit::RegBytes mbrDonor = testkit::BcdMbrDevice(kSignature, kDonorBefore * 512);
  MakeStoreVolume(s.folder / "copy", Place::kBios, {mbrDonor, mbrDonor});
  const fs::path bcd = s.folder / "copy" / "Boot" / "BCD";
  const testkit::HiveExport before = testkit::ExportHive(bcd);
  SetGuidGenerator(
      [](Common::Guid& guid) { return Common::StringToGuid(guid, std::string(kFixedNew).substr(1, 36).c_str()); });

  Common::Error walk, fixed;
  s.Run(
      [&](FakeModel& m) {
        FakeDisk& d = *m.FindDisk(1);
        d.partitions.push_back({.id = 14, .start = 20000, .length = 100, .number = 4, .restoredFrom = 12});
        d.partitions.push_back({.id = 15, .start = 21000, .length = 100, .number = 5, .restoredFrom = 12});
        d.partitions.push_back({.id = 16, .start = 22000, .length = 100, .number = 6, .kind = kKindFat32,
                                .restoredFrom = 11, .root = s.folder / "copy"});
        d.partitions.push_back({.id = 17, .start = 30000, .length = 1000, .number = 7, .kind = kKindNtfs,
                                .restoredFrom = 18});
      },
      [&](boot_restore_impl& driver, const std::shared_ptr<computer_info>& computer) {
        std::shared_ptr<partition_info> store, windows;
        for (auto d = computer->GetDisks(); d->IsValid(); d->Next()) {
          for (auto p = d->Get()->GetPartitions(); p->IsValid(); p->Next()) {
            if (testkit::PartitionIdOf(p->Get()) == 16) store = p->Get();
            if (testkit::PartitionIdOf(p->Get()) == 17) windows = p->Get();
          }
        }
        std::unique_ptr<i_dir> root(posix_dir::Open((s.folder / "copy").string()));
        std::shared_ptr<nt_boot_parser> parser = OpenBcdParser(root.get(), kBcdBios, false);
        // The walk alone, without the system to replace the entry for.
        NtBootDBFix alone(driver, parser, store);
        std::shared_ptr<partition_info> source = driver.FindSourcePartition(store);
        alone.SetSourceDisk(source ? source->GetDisk() : nullptr);
        walk = alone.FixEntries();
        fixed = FixNtBootDatabase(driver, parser, windows, store);
        return Common::Error();
      });
  SetGuidGenerator(nullptr);
  auto codes = [](const Common::Error& e) {
    std::string out;
    for (const Common::ErrorRecord* r = e.Head(); r; r = r->cause) { char hex[16]; std::snprintf(hex, sizeof hex, "%X ", static_cast<unsigned>(r->messageId)); out += hex; }
    return out;
  };
  EXPECT_EQ(walk.GetCode(), NtBootFixError::kEntryNotFixed) << codes(walk);
  EXPECT_EQ(fixed.GetCode(), 0u) << codes(fixed);
  EXPECT_FALSE(walk.FindCode(NtBootFixError::kNoPartitionNamed).IsOk());
  EXPECT_FALSE(walk.FindCode(NtBootFixError::kNotOneCounterpart).IsOk()) << codes(walk);
  EXPECT_TRUE(fixed.IsOk()) << Common::WideToUtf8(fixed.GetText());

  const testkit::HiveExport after = testkit::ExportHive(bcd);
  EXPECT_EQ(after.count(std::string("\\Objects\\") + kWin), 0u);
  const std::string made = Elements(kFixedNew);
  ASSERT_EQ(after.count(made + "21000001"), 1u) << testkit::RunOk({"hivexregedit", "--export", bcd.string(), "\\"});
  EXPECT_EQ(Element(bcd, kFixedNew, "12000004"), "Windows\n");
  for (const char* e : {"11000001", "21000001"}) {
    const std::string record = Element(bcd, kFixedNew, e);
    EXPECT_EQ(ReadLe(record, 32, 8), 30000u * 512) << e;
    EXPECT_EQ(ReadLe(record, 56, 4), kSignature) << e;
  }
  EXPECT_EQ(Element(bcd, kFixedNew, "12000002"), "\\Windows\\system32\\winload.exe\n");
  // The display order (hivexget prints one item a line) names the new object only.
  std::istringstream items(Element(bcd, kManager, "24000001"));
  std::vector<std::string> order;
  for (std::string item; std::getline(items, item);) {
    if (!item.empty()) order.push_back(item);
  }
  EXPECT_EQ(order, std::vector<std::string>{kFixedNew});
}

TEST(BootStoreFix, NoStoreIsAnError) {
  Scenario s;
  Common::Error e;
  s.Run(MoveDonor, [&](boot_restore_impl& driver, const std::shared_ptr<computer_info>&) {
    e = FixNtBootDatabase(driver, nullptr, nullptr, nullptr);
    return Common::Error();
  });
  EXPECT_EQ(e.GetCode(), NtBootFixError::kNoStore);
}

}  // namespace
