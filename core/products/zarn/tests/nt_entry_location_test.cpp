// Where the Windows of a boot entry lives, over a model held in memory whose
// NTFS partitions are folders holding a kernel linked by the mingw-w64
// binutils: the detector's search over candidate disks and the boot-store
// repair's single-disk form, with the order of their rules, the locate walk
// over partition numbers and the 512-byte units of an entry's start.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/products/zarn/os_enum/nt_entry_location.h"
#include "testing/boot_fixture.h"
#include "testing/fake_os_model.h"
#include "testing/fixture_cache.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace zarn;
using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;

// An entry that says what the test gives it.
class GivenEntry : public nt_boot_entry {
 public:
  GivenEntry(nt_boot_parameters parameters, nt_boot_device_kinds kinds, std::u16string root)
      : parameters_(parameters), kinds_(kinds), root_(std::move(root)) {}
  std::u16string GetDescription() override { return u"given"; }
  bool ResetDevice(std::uint32_t, bool) override { return false; }
  std::uint32_t GetDeviceKinds(std::uint32_t, nt_boot_device_kinds& kinds) override {
    kinds = kinds_;
    return 0;
  }
  std::uint32_t GetParameters(std::uint32_t, nt_boot_parameters& parameters) override {
    parameters = parameters_;
    return 0;
  }
  Common::Error SetParameters(std::uint32_t, const nt_boot_parameters&) override { return {}; }
  bool GetFirmwareKind(std::uint32_t&) override { return false; }
  bool SetFirmwareKind(std::uint32_t) override { return false; }
  bool GetSafeBootMode(std::uint32_t&) override { return false; }
  bool SetSafeBootMode(std::uint32_t) override { return false; }
  bool GetGraphicsModeDisabled() override { return false; }
  bool SetGraphicsModeDisabled(std::uint8_t) override { return false; }
  std::string GetIdentity() override { return {}; }
  std::u16string GetSystemRoot() override { return root_; }
  std::u16string GetBootSectorFile() override { return {}; }
  bool IsWindowsEntry() override { return true; }
  bool GetNtldrPath(std::u16string&) override { return false; }
  bool IsDosPathEntry() override { return false; }
  bool HasDevice() override { return true; }
  Common::Error MergeEntry(const std::shared_ptr<nt_boot_entry>&) override { return {}; }

 private:
  nt_boot_parameters parameters_;
  nt_boot_device_kinds kinds_;
  std::u16string root_;
};

Guid G(std::uint8_t b) {
  Guid g{};
  g.fill(b);
  return g;
}

// Folders standing for NTFS volumes with a kernel of Windows 10 or XP below
// "Windows", linked once per build.
fs::path Kernels() {
  return testkit::SharedFixture("nt_entry_kernels", "1", [](const fs::path& dir) {
    for (const auto& [name, major, minor] : {std::tuple{"win10", 10, 0}, std::tuple{"xp", 5, 1}}) {
      fs::create_directories(dir / name / "Windows" / "system32");
      testkit::MakeVersionedPe(dir / name / "Windows" / "system32" / "ntoskrnl.exe", static_cast<std::uint16_t>(major),
                               static_cast<std::uint16_t>(minor), 2600, 1);
    }
  });
}

// Disk 1: MBR, BIOS 0x80, signature A1, 512-byte sectors; partitions
//   1 (id 11, FAT32 at 2048), 2 (id 12, NTFS at 4096, Windows XP), 6 (id 16,
//   NTFS at 8192, Windows 10) - numbers 3, 4 and 5 are missing.
// Disk 2: MBR, BIOS 0x81, signature A2, 4096-byte sectors; 1 (id 21, NTFS
//   at 256, Windows 10), 2 (id 22, at 1024).
// Disk 3: GPT, BIOS 0x82, GUID 33; 1 (id 31, GUID 31, at 34).
// Disk 4: MBR without BIOS number, signature A1 as disk 1; 1 (id 41 at 2048).
std::shared_ptr<FakeModel> Model() {
  const fs::path kernels = Kernels();
  auto m = std::make_shared<FakeModel>();
  FakeDisk d1{.number = 1, .biosNumber = 0x80, .signature = 0xA1};
  d1.partitions = {{.id = 11, .start = 2048, .length = 2048, .number = 1, .kind = kKindFat32, .typeByte = 0x0C},
                   {.id = 12, .start = 4096, .length = 4096, .number = 2, .kind = kKindNtfs, .typeByte = 0x07},
                   {.id = 16, .start = 8192, .length = 4096, .number = 6, .kind = kKindNtfs, .typeByte = 0x07}};
  d1.partitions[1].root = kernels / "xp";
  d1.partitions[2].root = kernels / "win10";
  FakeDisk d2{.number = 2, .sectorSize = 4096, .biosNumber = 0x81, .signature = 0xA2};
  d2.partitions = {{.id = 21, .start = 256, .length = 512, .number = 1, .kind = kKindNtfs, .typeByte = 0x07},
                   {.id = 22, .start = 1024, .length = 512, .number = 2, .kind = kKindNtfs, .typeByte = 0x07}};
  d2.partitions[0].root = kernels / "win10";
  FakeDisk d3{.number = 3, .biosNumber = 0x82, .style = kStyleGpt, .guid = G(0x33)};
  d3.partitions = {{.id = 31, .start = 34, .length = 100, .number = 1, .guid = G(0x31)}};
  FakeDisk d4{.number = 4, .signature = 0xA1};
  d4.partitions = {{.id = 41, .start = 2048, .length = 100, .number = 1}};
  m->computers = {FakeComputer{.id = 1, .disks = {d1, d2, d3, d4}}};
  return m;
}

struct Found {
  std::shared_ptr<FakeModel> model = Model();
  std::shared_ptr<computers_workspace> workspace = testkit::MakeFakeWorkspace(model);
  std::shared_ptr<disk_info> Disk(std::uint64_t number) {
    for (auto it = workspace->GetLocalComputer()->GetDisks(); it->IsValid(); it->Next()) {
      if (it->Get()->GetNumber() == number) return it->Get();
    }
    return nullptr;
  }
  std::shared_ptr<partition_info> Partition(std::uint64_t id) {
    for (auto d = workspace->GetLocalComputer()->GetDisks(); d->IsValid(); d->Next()) {
      for (auto p = d->Get()->GetPartitions(); p->IsValid(); p->Next()) {
        if (testkit::PartitionIdOf(p->Get()) == id) return p->Get();
      }
    }
    return nullptr;
  }
};

nt_boot_parameters Arc(std::int32_t rdisk, std::int32_t partition) {
  nt_boot_parameters p;
  p.hasBiosDisk = true;
  p.biosDisk = 0x80 + rdisk;
  p.hasPartitionNumber = true;
  p.partitionNumber = partition;
  return p;
}
nt_boot_parameters SignatureAndStart(std::uint32_t signature, std::uint64_t start512) {
  nt_boot_parameters p;
  p.hasNtSignature = true;
  p.ntSignature = signature;
  p.hasStartSector = true;
  p.startSector = start512;
  return p;
}
nt_boot_parameters SignatureAndNumber(std::uint32_t signature, std::int32_t number) {
  nt_boot_parameters p;
  p.hasNtSignature = true;
  p.ntSignature = signature;
  p.hasPartitionNumber = true;
  p.partitionNumber = number;
  return p;
}
nt_boot_parameters Gpt(Guid disk, Guid partition) {
  nt_boot_parameters p;
  p.hasDiskGuid = true;
  p.diskGuid = Common::Guid::FromBytes(disk.data());
  p.hasPartitionGuid = true;
  p.partitionGuid = Common::Guid::FromBytes(partition.data());
  return p;
}

constexpr nt_boot_device_kinds kFixed{};
constexpr nt_boot_device_kinds kBootDevice{.bootDevice = true};
constexpr nt_boot_device_kinds kLocate{.shortLocate = true};

// Both forms on one table: the store lies on partition `store` of disk
// `disk`; the detector's search (with the Windows found so far) and the
// single-disk form give a partition id (0: none; -1: handed back as the boot
// device or a search).
TEST(NtEntryLocation, BothFormsFindTheWindowsOfAnEntry) {
  nt_boot_parameters both = Arc(1, 1);  // BIOS 0x81, number 1, and a GPT identity of disk 3
  const nt_boot_parameters gpt = Gpt(G(0x33), G(0x31));
  both.hasDiskGuid = both.hasPartitionGuid = true;
  both.diskGuid = gpt.diskGuid;
  both.partitionGuid = gpt.partitionGuid;
  const struct {
    const char* name;
    nt_boot_parameters parameters;
    nt_boot_device_kinds kinds;
    std::u16string root;
    std::uint64_t disk, store;
    std::vector<std::pair<std::uint64_t, std::u16string>> foundIds;  // Windows found: (partition id, root)
    std::int64_t search, single;
  } cases[] = {
      {"rdisk 0 partition 1 is on the store's own disk", Arc(0, 1), kFixed, u"WINDOWS", 1, 11, {}, 11, 11},
      {"rdisk 0 is the store's disk whatever its BIOS number", Arc(0, 1), kFixed, u"WINDOWS", 2, 21, {}, 21, 21},
      {"rdisk 1 is the disk with BIOS number 0x81", Arc(1, 2), kFixed, u"WINDOWS", 1, 11, {}, 22, 22},
      {"a BIOS number no disk has", Arc(5, 1), kFixed, u"WINDOWS", 1, 11, {}, 0, 0},
      {"the signature's disk, the store's first", SignatureAndNumber(0xA1, 1), kFixed, u"W", 4, 41, {}, 41, 11},
      {"the signature's disk from another disk", SignatureAndNumber(0xA1, 1), kFixed, u"W", 2, 21, {}, 11, 11},
      {"a signature no disk has", SignatureAndNumber(0xDEAD, 1), kFixed, u"W", 1, 11, {}, 0, 0},
      {"a start in 512-byte units on a 4096-byte disk", SignatureAndStart(0xA2, 1024 * 8), kFixed, u"W", 1, 11,
       {}, 22, 22},
      {"a start that is no whole 4096-byte sector", SignatureAndStart(0xA2, 1024 * 8 + 4), kFixed, u"W", 1, 11,
       {}, 0, 0},
      {"a start read as disk sectors would miss", SignatureAndStart(0xA2, 1024), kFixed, u"W", 1, 11, {}, 0, 0},
      {"the GPT identity", gpt, kFixed, u"W", 1, 11, {}, 31, 31},
      {"GPT first when searching, the BIOS number first on one disk", both, kFixed, u"W", 1, 11, {}, 31, 21},
      {"the boot device is the store's partition", Arc(0, 2), kBootDevice, u"W", 1, 11, {{11, u"W"}}, 11, -1},
      {"the locate walk: 1 (FAT32), 2 (XP kernel), 3 and 4 missing, 5 missing ends the disk; then 0x81",
       {}, kLocate, u"Windows", 4, 41, {}, 21, -1},
      {"the locate walk without a system root finds nothing", {}, kLocate, u"", 4, 41, {}, 0, -1},
      {"a Windows already found (root without case) is none", Arc(0, 2), kFixed, u"WINDOWS", 1, 11,
       {{12, u"windows"}}, 0, 12},
      {"another root on the same partition is another Windows", Arc(0, 2), kFixed, u"WINNT", 1, 11,
       {{12, u"windows"}}, 12, 12},
      {"an entry without values", {}, kFixed, u"W", 1, 11, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Found model;
    FoundWindowsList found;
    for (const auto& [id, root] : c.foundIds) found.push_back({model.Partition(id), root});
    GivenEntry entry(c.parameters, c.kinds, c.root);
    std::shared_ptr<disk_info> disk = model.Disk(c.disk);
    ASSERT_NE(disk, nullptr);

    NtEntryLocation location(found);
    location.FromEntry(entry, 2, kOsDevice);
    const std::shared_ptr<partition_info> searched = location.Resolve(disk, model.Partition(c.store));
    EXPECT_EQ(searched ? static_cast<std::int64_t>(testkit::PartitionIdOf(searched)) : 0, c.search);

    LocatedOsPartition located;
    LocateOsPartition(located, entry, disk, 2, kOsDevice);
    const std::int64_t single = located.bootDevice || located.locate ? -1
                                : located.partition ? static_cast<std::int64_t>(testkit::PartitionIdOf(located.partition))
                                                    : 0;
    EXPECT_EQ(single, c.single);
    EXPECT_EQ(located.bootDevice, c.kinds.bootDevice);
    EXPECT_EQ(located.locate, c.kinds.shortLocate);
  }
}

// The disks searched, in order: the signature's disks with the store's
// first, the others in the computer's order; a search over every disk with
// a BIOS number by that number.
TEST(NtEntryLocation, CandidateDisksInTheirOrder) {
  Found model;
  auto numbers = [](const std::vector<std::shared_ptr<disk_info>>& disks) {
    std::vector<std::uint64_t> out;
    for (const auto& d : disks) out.push_back(d->GetNumber());
    return out;
  };
  model.model->FindDisk(1)->biosNumber = 0x82;
  model.model->FindDisk(3)->biosNumber = 0x80;
  NtEntryLocation bySignature;
  GivenEntry signature(SignatureAndNumber(0xA1, 1), kFixed, u"W");
  bySignature.FromEntry(signature, 2, kOsDevice);
  EXPECT_EQ(numbers(bySignature.FindCandidateDisks(model.Disk(4))), (std::vector<std::uint64_t>{4, 1}));
  EXPECT_EQ(numbers(bySignature.FindCandidateDisks(model.Disk(2))), (std::vector<std::uint64_t>{1, 4}));
  NtEntryLocation search;
  GivenEntry locate({}, kLocate, u"Windows");
  search.FromEntry(locate, 2, kOsDevice);
  EXPECT_EQ(numbers(search.FindCandidateDisks(model.Disk(4))), (std::vector<std::uint64_t>{3, 2, 1}));
}

TEST(NtEntryLocation, EntryStartsInDiskSectors) {
  const struct {
    std::uint64_t start512;
    std::uint32_t sectorSize;
    bool whole;
    std::uint64_t sector;
  } cases[] = {{2048, 512, true, 2048}, {2048, 4096, true, 256}, {2049, 4096, false, 0}, {0, 4096, true, 0},
               {~0ull, 512, false, 0},  {8, 0, false, 0}};
  for (const auto& c : cases) {
    std::uint64_t sector = 0;
    EXPECT_EQ(EntryStartToDiskSector(c.start512, c.sectorSize, sector), c.whole) << c.start512 << " " << c.sectorSize;
    if (c.whole) EXPECT_EQ(sector, c.sector);
  }
}

}  // namespace
