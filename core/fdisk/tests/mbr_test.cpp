// MBR and EBR layouts read, edited and written by the model, judged by sfdisk
// and sleuthkit's mmls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "core/fdisk/bootcode/bootcode.h"
#include "core/fdisk/layout_summary.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/walker.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/python.h"
#include "testing/table_oracle.h"
#include "testing/testkit.h"

namespace {

struct Part {
  std::uint32_t number;
  std::uint64_t start;
  std::uint64_t size;
  unsigned type;  // the type byte as it lies on disk
  bool operator==(const Part&) const = default;
  bool operator<(const Part& o) const { return number < o.number; }
};

std::ostream& operator<<(std::ostream& os, const Part& p) {
  return os << "{#" << p.number << " " << p.start << "+" << p.size << " type " << std::hex << p.type << std::dec
            << "}";
}

// The type byte an entry is written with: hidden FAT/NTFS types carry bit 4.
unsigned OnDiskType(const MbrEntryRecord& e) {
  const unsigned t = e.Type();
  if (e.hiddenState == 1 && (t == 0x01 || t == 0x04 || t == 0x06 || t == 0x07 || t == 0x0B || t == 0x0C || t == 0x0E)) {
    return t | 0x10;
  }
  return t;
}

// Every partition the model shows: primaries and logicals from the current
// list, the extended partition from its MBR entry.
std::vector<Part> OurLayout(plain_disk& disk) {
  std::vector<Part> parts;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    auto* base = dynamic_cast<MbrBaseHolder*>(h);
    if (!base) continue;
    MbrEntryRecord* e = base->Entry();
    if (!e) continue;
    if (h->IsTableHolder()) {
      if (h->IsInternal()) continue;  // EBRs other than the first stand for nothing of their own
      parts.push_back({h->GetNumberInScheme(0), e->Lba(), e->Count(), OnDiskType(*e)});
    } else {
      parts.push_back({h->GetNumberInScheme(0), h->FirstSector(), h->SectorCount(), OnDiskType(*e)});
    }
  }
  std::sort(parts.begin(), parts.end());
  return parts;
}

std::vector<Part> SfdiskLayout(const std::filesystem::path& image, std::string* id) {
  const testkit::TableDump dump = testkit::ReadTable(image);
  std::vector<Part> parts;
  for (const testkit::TableEntry& e : dump.partitions) {
    parts.push_back({static_cast<std::uint32_t>(e.number), e.start, e.size,
                     static_cast<unsigned>(std::stoul(e.type, nullptr, 16))});
  }
  if (id) *id = dump.id.rfind("0x", 0) == 0 ? dump.id.substr(2) : dump.id;
  std::sort(parts.begin(), parts.end());
  return parts;
}

// Data partitions as mmls lists them: start, length, type (numbers not given).
std::vector<Part> MmlsLayout(const std::filesystem::path& image) {
  const std::string out = testkit::RunOk({testkit::FindTool("mmls"), "-a", image.string()});
  std::vector<Part> parts;
  const std::regex line(R"(\d+:\s+\d+:\d+\s+(\d+)\s+\d+\s+(\d+)\s+.*\(0x([0-9a-f]+)\))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    parts.push_back({0, std::stoull((*it)[1]), std::stoull((*it)[2]),
                     static_cast<unsigned>(std::stoul((*it)[3], nullptr, 16))});
  }
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.start < b.start; });
  return parts;
}

std::vector<Part> DataOnly(std::vector<Part> parts) {
  std::erase_if(parts, [](const Part& p) { return p.type == 0x05 || p.type == 0x0F || p.type == 0x85; });
  for (Part& p : parts) p.number = 0;
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.start < b.start; });
  return parts;
}

void Sfdisk(const std::filesystem::path& image, const std::string& script) {
  testkit::RunOk({testkit::FindTool("sfdisk"), "-q", image.string()}, script);
}

unsigned long ParseHex(const std::string& text) { return std::stoul(text, nullptr, 16); }

struct CorpusCase {
  const char* what;
  const char* script;
};

const CorpusCase kCorpus[] = {
    {"primaries only", "label: dos\nlabel-id: 0xdeadbeef\n,8M,7\n,8M,c,*\n,8M,83\n"},
    {"extended with one logical", "label: dos\nlabel-id: 0x01020304\n,8M,7\n,,5\n,8M,83\n"},
    {"extended with four logicals",
     "label: dos\nlabel-id: 0x0badf00d\n,4M,c\n,,f\n,4M,7\n,4M,83\n,4M,82\n,4M,b\n"},
    {"hidden types", "label: dos\nlabel-id: 0x7e57ab1e\n,4M,17\n,4M,1b\n,4M,bb\n,,5\n,4M,17\n"},
};

TEST(MbrRead, CorpusMatchesSfdiskAndMmls) {
  for (const CorpusCase& c : kCorpus) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    const auto image = dir / "disk.img";
    testkit::MakeSparseFile(image, 64 * testkit::kMiB);
    Sfdisk(image, c.script);
    testkit::ImagePlainDisk disk(image);
    ASSERT_FALSE(WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord));
    std::string id;
    const std::vector<Part> expected = SfdiskLayout(image, &id);
    const std::vector<Part> ours = OurLayout(disk);
    EXPECT_EQ(ours, expected);
    EXPECT_EQ(DataOnly(ours), MmlsLayout(image));
    EXPECT_EQ(disk.GetNtSignature(), ParseHex(id));
    EXPECT_EQ(disk.GetTableKind(kRecordCurrent), kTableMbr);
    EXPECT_TRUE(disk.GetTableRecord(kRecordCurrent)->error.IsEmpty());
    // The order of the list follows the disk.
    std::uint64_t last = 0;
    for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
      EXPECT_LE(last, h->FirstSector());
      last = h->FirstSector();
    }
  }
}

TEST(MbrRead, HiddenTypesAreKeptApartFromTheRealType) {
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  Sfdisk(image, "label: dos\n,4M,1b\n,4M,7\n");
  testkit::ImagePlainDisk disk(image);
  WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
  std::vector<holder*> parts;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace()) parts.push_back(h);
  }
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]->GetMbrType(), 0x0B);
  EXPECT_EQ(parts[0]->GetHiddenState(), 1u);
  EXPECT_EQ(parts[1]->GetHiddenState(), 0u);
}

TEST(MbrRead, ProtectiveMbrLeavesTheDiskToAnotherScheme) {
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  testkit::RunOk({testkit::FindTool("sgdisk"), "-o", "-n", "1:0:+8M", image.string()});
  testkit::ImagePlainDisk disk(image);
  WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
  // The GPT stage took the disk; the MBR's protective entry is not listed.
  EXPECT_EQ(disk.GetTableKind(kRecordCurrent), kTableGpt);
  std::size_t mbrPartitions = 0, tables = 0;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    mbrPartitions += h->IsMbrScheme() && h->OccupiesSpace();
    tables += h->IsTableHolder();
  }
  EXPECT_EQ(mbrPartitions, 0u);
  EXPECT_EQ(tables, 3u);  // the MBR and the two GPT areas
}

// Sector `n` of the image as bytes.
std::vector<std::uint8_t> Sector(const std::filesystem::path& image, std::uint64_t n) {
  return testkit::ReadBytes(image, n * 512, 512);
}

void PutEntry(const std::filesystem::path& image, std::uint64_t sector, int slot, std::uint8_t type,
              std::uint32_t lba, std::uint32_t count) {
  std::uint8_t e[16] = {};
  e[4] = type;
  std::memcpy(e + 8, &lba, 4);
  std::memcpy(e + 12, &count, 4);
  testkit::WriteBytes(image, sector * 512 + 446 + 16 * slot, e, 16);
}

class MbrDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "disk.img";
    testkit::MakeSparseFile(image_, 64 * testkit::kMiB);
    // Extended partition at 2048 with logicals behind EBRs at 2048 and 10240.
    Sfdisk(image_, "label: dos\n,,5\n,4M,83\n,4M,7\n");
    const auto ebr1 = Sector(image_, 2048);
    ASSERT_EQ(ebr1[446 + 16 + 4], 0x05);  // EBR 1 links on
    std::memcpy(&secondEbrRel_, ebr1.data() + 446 + 16 + 8, 4);
  }

  std::size_t CountPartitions(plain_disk& disk) {
    std::size_t n = 0;
    for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) n += h->OccupiesSpace();
    return n;
  }

  testkit::TempDir dir_;
  std::filesystem::path image_;
  std::uint32_t secondEbrRel_ = 0;
};

TEST_F(MbrDamage, ChainThatLoopsBackEndsAndIsReported) {
  // EBR 2 links back to EBR 1 (relative LBA 0 of the extended partition).
  PutEntry(image_, 2048 + secondEbrRel_, 1, 0x05, 0, 1);
  for (std::uint32_t mode : {kWalkBuildList | kWalkUpdateRecord, kWalkReadOnly | kWalkUpdateRecord}) {
    testkit::ImagePlainDisk disk(image_);
    WalkDisk(&disk, mode);
    const auto* record = disk.GetTableRecord(kRecordCurrent);
    EXPECT_EQ(record->error.GetCode(), 0x100301u);
    if (mode & kWalkBuildList) EXPECT_EQ(CountPartitions(disk), 2u);
  }
}

TEST_F(MbrDamage, ChainThatLinksToItselfEnds) {
  PutEntry(image_, 2048, 1, 0x05, 0, 1);
  testkit::ImagePlainDisk disk(image_);
  WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
  EXPECT_EQ(disk.GetTableRecord(kRecordCurrent)->error.GetCode(), 0x100301u);
  EXPECT_EQ(CountPartitions(disk), 1u);
}

TEST_F(MbrDamage, EntryPastTheDiskEndIsReported) {
  PutEntry(image_, 0, 3, 0x83, 130000, 4096);  // the disk has 131072 sectors
  testkit::ImagePlainDisk disk(image_);
  WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
  EXPECT_EQ(disk.GetTableRecord(kRecordCurrent)->error.GetCode(), 0x100300u);
  EXPECT_EQ(CountPartitions(disk), 3u);
}

TEST_F(MbrDamage, LinkPastTheDiskEndKeepsTheReadError) {
  PutEntry(image_, 2048 + secondEbrRel_, 1, 0x05, 500000, 1);
  testkit::ImagePlainDisk disk(image_);
  WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
  EXPECT_EQ(disk.GetTableRecord(kRecordCurrent)->error.GetCode(), testkit::kImageIoErrorId);
  EXPECT_EQ(CountPartitions(disk), 2u);
}

TEST_F(MbrDamage, OverlappingEntriesAreReported) {
  PutEntry(image_, 0, 1, 0x07, 1000, 2000);
  PutEntry(image_, 0, 2, 0x0C, 2500, 2000);
  testkit::ImagePlainDisk disk(image_);
  WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
  EXPECT_EQ(disk.GetTableRecord(kRecordCurrent)->error.GetCode(), 0x100302u);
}

TEST_F(MbrDamage, SectorWithoutSignatureIsNoMbr) {
  const std::uint8_t zero[2] = {0, 0};
  testkit::WriteBytes(image_, 510, zero, 2);
  testkit::ImagePlainDisk disk(image_);
  WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
  EXPECT_EQ(disk.GetTableHolder(kRecordCurrent), nullptr);
  // Only the marker of an unsupported disk is listed.
  EXPECT_EQ(disk.GetTableKind(kRecordCurrent), kTableUnsupported);
  EXPECT_EQ(disk.CurrentHolders().Count(), 1u);
}

MbrTableHolder* TopTable(plain_disk& disk) {
  return dynamic_cast<MbrTableHolder*>(disk.GetTableHolder(kRecordCurrent));
}

holder* PartitionNumber(plain_disk& disk, std::uint32_t number) {
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace() && h->GetNumberInScheme(0) == number) return h;
  }
  return nullptr;
}

TEST(MbrEdit, EditsWrittenBackPassSfdiskVerify) {
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 128 * testkit::kMiB);
  // 1: NTFS at 2048, 2: extended 34816..(+64M) holding one logical.
  Sfdisk(image,
         "label: dos\nlabel-id: 0x11223344\nstart=2048, size=32768, type=7\n"
         "start=34816, size=131072, type=5\nstart=36864, size=16384, type=83\n");
  testkit::ImagePlainDisk disk(image);
  WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
  MbrTableHolder* mbr = TopTable(disk);
  ASSERT_NE(mbr, nullptr);

  // A FAT32 primary after the extended partition.
  HolderInfoRecord primary;
  primary.primary = true;
  primary.mbrType = 0x0C;
  const std::uint64_t extEnd = 34816 + 131072;
  holder* p3 = mbr->CreatePartition(extEnd, extEnd, 32768, primary, true);
  ASSERT_NE(p3, nullptr);
  // A second logical after the first one, its EBR 1 MiB before it.
  holder* logical5 = PartitionNumber(disk, 5);
  ASSERT_NE(logical5, nullptr);
  const std::uint64_t l6 = logical5->LastSector() + 1 + 2048;
  HolderInfoRecord logical;
  logical.mbrType = 0x07;
  ASSERT_NE(mbr->CreatePartition(l6, 2048, 16384, logical, true), nullptr);

  ASSERT_TRUE(PartitionNumber(disk, 1)->SetType(0x0B, true));  // retype
  EXPECT_FALSE(PartitionNumber(disk, 1)->SetType(0x05, true));  // a data entry refuses extended types
  PartitionNumber(disk, 6)->SetHiddenState(1, true);             // hide: written as 0x17
  PartitionNumber(disk, 3)->SetActive(true);                     // activate
  ASSERT_TRUE(PartitionNumber(disk, 5)->DeletePartition(1, nullptr));

  const testkit::Verdict verdict = testkit::VerifyMbr(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  const testkit::TableDump dump = testkit::ReadTable(image);
  ASSERT_EQ(dump.label, "dos");
  std::vector<std::string> got;
  for (const auto& e : dump.partitions) {
    got.push_back(std::to_string(e.number) + ":" + std::to_string(e.start) + "+" + std::to_string(e.size) + ":" +
                  e.type + (e.bootable ? "*" : ""));
  }
  // sfdisk numbers the logicals that remain from 5. The first EBR lost its
  // partition but stays, empty, where the extended partition starts: the
  // links of the chain count from there.
  const std::vector<std::string> expected = {"1:2048+32768:b", "2:34816+131072:5", "3:165888+32768:c*",
                                             "5:" + std::to_string(l6) + "+16384:17"};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(testkit::ReadBytes(image, 440, 4), (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11}));

  // A fresh read of what we wrote shows the same layout.
  testkit::ImagePlainDisk again(image);
  WalkDisk(&again, kWalkBuildList | kWalkUpdateRecord);
  EXPECT_EQ(OurLayout(again), SfdiskLayout(image, nullptr));
}

TEST(MbrEdit, EditsRefusedOnTypeClassAndSpace) {
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  Sfdisk(image, "label: dos\n,16M,7\n,,f\n,8M,83\n");
  testkit::ImagePlainDisk disk(image);
  WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
  MbrTableHolder* mbr = TopTable(disk);
  holder* firstEbr = nullptr;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    if (h->IsTableHolder() && h != mbr && !h->IsInternal()) firstEbr = h;
  }
  ASSERT_NE(firstEbr, nullptr);
  EXPECT_FALSE(firstEbr->SetType(0x07, true));
  EXPECT_TRUE(firstEbr->SetType(0x05, true));
  const std::string before = testkit::Sha256File(image);
  HolderInfoRecord rec;
  rec.primary = true;
  rec.mbrType = 0x83;
  EXPECT_EQ(mbr->CreatePartition(4096, 4096, 4096, rec, true), nullptr);          // overlaps partition 1
  EXPECT_EQ(mbr->CreatePartition(130000, 130000, 8192, rec, true), nullptr);      // past the disk's end
  EXPECT_EQ(testkit::Sha256File(image), before);
}

// Sector 0 read without a hidden-type area hides only the types bit 4 hides:
// a hidden partition there is not retyped to another type, which would be
// written as a visible entry while the model holds it hidden.
TEST(MbrEdit, AHiddenPartitionIsRetypedOnlyToATypeItCanStayHiddenAs) {
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  Sfdisk(image, "label: dos\n,4M,6\n,4M,83\n");
  testkit::ImagePlainDisk disk(image);
  WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
  holder* fat = PartitionNumber(disk, 1);
  ASSERT_NE(fat, nullptr);
  fat->SetHiddenState(1, true);
  ASSERT_EQ(SfdiskLayout(image, nullptr).at(0).type, 0x16u);
  const std::string hidden = testkit::Sha256File(image);
  EXPECT_FALSE(fat->SetType(0x8E, true));
  EXPECT_EQ(testkit::Sha256File(image), hidden);
  EXPECT_EQ(fat->GetHiddenState(), 1u);
  EXPECT_TRUE(fat->SetType(0x07, true));
  EXPECT_EQ(SfdiskLayout(image, nullptr).at(0).type, 0x17u);
  // Shown again, it takes any type.
  fat->SetHiddenState(0, true);
  EXPECT_TRUE(fat->SetType(0x8E, true));
  EXPECT_EQ(SfdiskLayout(image, nullptr).at(0).type, 0x8Eu);
}

// A type byte that is the hidden form of a type (bit 4 added) hides the
// partition, as a read of the table takes it, and a later retype keeps it
// hidden: 0x1C then 0x0E is written 0x1E, never the visible 0x0E. The same
// in sector 0 and in an EBR, with 512- and 4096-byte sectors.
struct HiddenRetype {
  const char* name;
  std::uint32_t sectorSize;
  const char* script;
  std::uint32_t number;  // the partition retyped
};

void PrintTo(const HiddenRetype& c, std::ostream* out) { *out << c.name; }

class MbrHiddenRetype : public ::testing::TestWithParam<HiddenRetype> {};

TEST_P(MbrHiddenRetype, AHiddenTypeByteHidesAndARetypeKeepsItHidden) {
  const HiddenRetype& c = GetParam();
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  testkit::ApplyTableScript(image, c.script, c.sectorSize);
  auto typeOnDisk = [&] {
    for (const testkit::OraclePartition& p : testkit::InspectTables(image, c.sectorSize).partitions)
      if (p.number == static_cast<int>(c.number)) return p.type;
    return std::string("none");
  };
  testkit::ImagePlainDisk disk(image, c.sectorSize);
  WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
  holder* partition = PartitionNumber(disk, c.number);
  ASSERT_NE(partition, nullptr);
  struct Step {
    std::uint8_t type;
    const char* onDisk;
    std::uint8_t held;  // the real type the model holds
  };
  for (const Step& step : {Step{0x1C, "1c", 0x0C}, Step{0x0E, "1e", 0x0E}, Step{0x07, "17", 0x07}}) {
    SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << int{step.type});
    ASSERT_TRUE(partition->SetType(step.type, true));
    EXPECT_EQ(typeOnDisk(), step.onDisk);
    EXPECT_EQ(partition->GetHiddenState(), 1u);
    EXPECT_EQ(partition->GetMbrType(), step.held);
    // A new reader of the disk holds what the model holds.
    testkit::ImagePlainDisk fresh(image, c.sectorSize);
    WalkDisk(&fresh, kWalkBuildList | kWalkUpdateRecord);
    holder* again = PartitionNumber(fresh, c.number);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetHiddenState(), 1u);
    EXPECT_EQ(again->GetMbrType(), step.held);
  }
  EXPECT_TRUE(testkit::InspectTables(image, c.sectorSize).problems.empty());
}

const HiddenRetype kHiddenRetypes[] = {
    {"primary_512", 512, "label: dos\nunit: sectors\n2048,8192,82\n", 1},
    {"primary_4096", 4096, "label: dos\nunit: sectors\n512,36,82\n", 1},
    {"logical_512", 512, "label: dos\nunit: sectors\n2048,20480,5\n4096,8192,82\n", 5},
    {"logical_4096", 4096, "label: dos\nunit: sectors\n256,4096,5\n512,1024,82\n", 5},
};

INSTANTIATE_TEST_SUITE_P(Cases, MbrHiddenRetype, ::testing::ValuesIn(kHiddenRetypes),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(MbrEdit, ClearedDiskGetsOurBootCodeAndASignature) {
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  const std::vector<std::uint8_t> junk(512, 0xE5);
  testkit::WriteBytes(image, 0, junk.data(), junk.size());
  testkit::ImagePlainDisk disk(image);
  ASSERT_TRUE(ClearToMbr(&disk, 0, true).IsOk());
  HolderInfoRecord rec;
  rec.primary = true;
  rec.mbrType = 0x0C;
  holder* p = TopTable(disk)->CreatePartition(2048, 2048, 65536, rec, true);
  ASSERT_NE(p, nullptr);
  const auto sector = Sector(image, 0);
  const auto code = Fdisk::BuiltinMbrBootCode();
  EXPECT_TRUE(std::equal(code.begin(), code.end(), sector.begin()));
  EXPECT_NE(disk.GetNtSignature(), 0u);
  EXPECT_TRUE(testkit::VerifyMbr(image).ok);
  const testkit::TableDump dump = testkit::ReadTable(image);
  ASSERT_EQ(dump.partitions.size(), 1u);
  EXPECT_EQ(dump.partitions[0].start, 2048u);
  EXPECT_EQ(dump.partitions[0].size, 65536u);
  EXPECT_TRUE(dump.partitions[0].bootable);  // the only FAT entry becomes active
}

// Sector 0 written without an active entry gets one: the first entry of a
// FAT type (by its real type, hidden or not), else the first that is neither
// extended nor 0xEE, else the first that is not 0xEE, an extended partition
// when it is all there is. A boot flag that a disk already has stays where it
// is, and none goes on an EBR's entries.
TEST(MbrEdit, SectorZeroWithoutAnActiveEntryGetsTheFirstFatThenDataThenAnyEntry) {
  struct Case {
    const char* what;
    const char* script;
    std::vector<int> bootable;  // sfdisk's numbers of the partitions with the flag after the write
  };
  const Case kCases[] = {
      {"a FAT entry wins over earlier ones", "label: dos\n,4M,83\n,4M,7\n,4M,c\n", {3}},
      {"a hidden FAT entry counts by its real type", "label: dos\n,4M,83\n,4M,1b\n", {2}},
      {"without FAT the first data entry", "label: dos\n,4M,83\n,4M,7\n", {1}},
      {"a data entry wins over an earlier extended one", "label: dos\n,16M,5\n,4M,83\n,4M,83\n", {2}},
      {"an extended partition when it is all there is",
       "label: dos\nstart=2048, size=32768, type=5\nstart=4096, size=8192, type=c\n", {1}},
      {"a flag the disk has stays", "label: dos\n,4M,c\n,4M,83,*\n", {2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    const auto image = dir / "disk.img";
    testkit::MakeSparseFile(image, 64 * testkit::kMiB);
    Sfdisk(image, c.script);
    testkit::ImagePlainDisk disk(image);
    WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
    for (holder* h = disk.CurrentHolders().first; h; h = h->Next())
      if (h->IsTableHolder()) h->SetModified(true);
    WalkDisk(&disk, kWalkWriteBack);
    EXPECT_TRUE(testkit::VerifyMbr(image).ok) << testkit::VerifyMbr(image).output;
    std::vector<int> bootable;
    for (const auto& e : testkit::ReadTable(image).partitions)
      if (e.bootable) bootable.push_back(e.number);
    EXPECT_EQ(bootable, c.bootable);
  }
}

TEST(MbrEdit, NewExtendedPartitionTakesLogicalsInItsFirstEbr) {
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  Sfdisk(image, "label: dos\n,8M,83\n");
  // Stale data where the new extended partition will start.
  std::vector<std::uint8_t> stale(512, 0);
  stale[510] = 0x55;
  stale[511] = 0xAA;
  stale[446 + 4] = 0x83;
  stale[446 + 8] = 0x10;
  stale[446 + 12] = 0x10;
  testkit::WriteBytes(image, 20480ull * 512, stale.data(), stale.size());
  testkit::ImagePlainDisk disk(image);
  WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
  HolderInfoRecord ext;
  ext.primary = true;
  ext.mbrType = 0x05;
  ASSERT_NE(TopTable(disk)->CreatePartition(20480, 20480, 40960, ext, true), nullptr);
  HolderInfoRecord logical;
  logical.mbrType = 0x83;
  ASSERT_NE(TopTable(disk)->CreatePartition(22528, 2048, 8192, logical, true), nullptr);
  EXPECT_TRUE(testkit::VerifyMbr(image).ok) << testkit::VerifyMbr(image).output;
  std::string id;
  const std::vector<Part> expected = {{1, 2048, 16384, 0x83}, {2, 20480, 40960, 0x05}, {5, 22528, 8192, 0x83}};
  EXPECT_EQ(SfdiskLayout(image, &id), expected);
}

TEST(HolderLists, RemoveFromAnotherListChangesNothing) {
  holder a, b, c;
  HolderList one, two;
  one.Append(&a);
  one.Append(&b);
  two.Append(&c);
  two.Remove(&a);
  EXPECT_EQ(one.Count(), 2u);
  EXPECT_EQ(two.Count(), 1u);
  one.Remove(&a);
  EXPECT_EQ(one.first, &b);
  one.Remove(&b);
  two.Remove(&c);
}

TEST(HolderIds, CountersHandOutOddAndEvenIds) {
  const std::uint32_t found = NewHolderId(kIdsFound);
  const std::uint32_t made = NewHolderId(kIdsMade);
  EXPECT_EQ(found % 2, 1u);
  EXPECT_EQ(made % 2, 0u);
  EXPECT_GE(found, 219u);
  EXPECT_GE(made, 220u);
  EXPECT_EQ(NewHolderId(kIdsFound), found + 2);
  SaveGlobalCounters(u"Global");
  NewHolderId(kIdsMade);
  ASSERT_TRUE(RestoreGlobalCounters(u"Global"));
  EXPECT_EQ(NewHolderId(kIdsMade), made + 2);
}

}  // namespace

namespace {

TEST(LayoutChecksum, EqualsPythonAdler32OverTheMaskedSectors) {
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  Sfdisk(image, "label: dos\nlabel-id: 0x5eed5eed\n,8M,c,*\n,8M,83\n");
  std::vector<std::uint8_t> code(440);
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 7);
  testkit::WriteBytes(image, 0, code.data(), code.size());
  testkit::ImagePlainDisk disk(image);
  const std::uint32_t ours = ComputeMbrLayoutChecksum(&disk);
  // Python's zlib over the same two sectors, masked the same way.
  const std::string script =
      "import sys, zlib\n"
      "b = bytearray(open(sys.argv[1], 'rb').read(1024))\n"
      "for i in range(4):\n"
      "    e = 446 + 16 * i\n"
      "    b[e:e+4] = bytes(4)\n"
      "    b[e+5:e+8] = bytes(3)\n"
      "b[510:512] = bytes(2)\n"
      "print(zlib.adler32(bytes(b)))\n";
  const std::string python = testkit::RunOk({testkit::kPython, "-c", script, image.string()});
  EXPECT_EQ(ours, std::stoul(python));

  // Boot flag, CHS and signature do not count; a type, a start or sector 1 do.
  std::uint8_t byte = 0x00;
  testkit::WriteBytes(image, 446, &byte, 1);
  testkit::WriteBytes(image, 447, &byte, 1);
  testkit::WriteBytes(image, 510, &byte, 1);
  EXPECT_EQ(ComputeMbrLayoutChecksum(&disk), ours);
  byte = 0x0B;
  testkit::WriteBytes(image, 446 + 4, &byte, 1);
  EXPECT_NE(ComputeMbrLayoutChecksum(&disk), ours);
  byte = 0x0C;
  testkit::WriteBytes(image, 446 + 4, &byte, 1);
  EXPECT_EQ(ComputeMbrLayoutChecksum(&disk), ours);
  byte = 1;
  testkit::WriteBytes(image, 600, &byte, 1);
  EXPECT_NE(ComputeMbrLayoutChecksum(&disk), ours);
  EXPECT_EQ(ComputeMbrLayoutChecksum(nullptr), 0u);
}

}  // namespace
