// GPT layouts read, checked, repaired and edited by the model, judged by
// sgdisk (512-byte sectors) and fdisk -b 4096 (4096-byte sectors).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/codec/gpt_codec.h"
#include "core/fdisk/descriptor.h"
#include "core/fdisk/gpt.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/walker.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

constexpr std::uint32_t kRead = kWalkBuildList | kWalkUpdateRecord;

std::string Sgdisk(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testkit::FindTool("sgdisk")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::RunOk(argv);
}

struct Info {
  std::string type, unique, attrs, name;
  std::uint64_t first = 0, last = 0;
  bool operator==(const Info&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Info& i) {
  return os << "{" << i.type << " " << i.unique << " " << i.first << ".." << i.last << " attrs " << i.attrs
            << " '" << i.name << "'}";
}

Info SgdiskInfo(const std::filesystem::path& image, int n) {
  const std::string out = Sgdisk({"-i", std::to_string(n), image.string()});
  Info info;
  std::smatch m;
  if (std::regex_search(out, m, std::regex("GUID code: ([0-9A-F-]{36})"))) info.type = m[1];
  if (std::regex_search(out, m, std::regex("unique GUID: ([0-9A-F-]{36})"))) info.unique = m[1];
  if (std::regex_search(out, m, std::regex("First sector: (\\d+)"))) info.first = std::stoull(m[1]);
  if (std::regex_search(out, m, std::regex("Last sector: (\\d+)"))) info.last = std::stoull(m[1]);
  if (std::regex_search(out, m, std::regex("Attribute flags: ([0-9A-F]{16})"))) info.attrs = m[1];
  if (std::regex_search(out, m, std::regex("Partition name: '([^']*)'"))) info.name = m[1];
  return info;
}

std::string Hex16(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(v));
  return buf;
}

// The holder's partition name; the test images' names are ASCII.
std::string AsciiName(const holder& h) {
  std::u16string name;
  EXPECT_TRUE(h.GetPartitionName(name).IsOk());
  return std::string(name.begin(), name.end());
}

// Partition number (entry index + 1) -> what our model holds for it.
std::map<int, Info> OurEntries(plain_disk& disk) {
  std::map<int, Info> out;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    auto* g = dynamic_cast<GptBaseHolder*>(h);
    if (!g || !h->Parent()) continue;
    const GptEntryRecord* e = g->EntryRecord();
    if (!e) continue;
    out[static_cast<int>(h->EntryIndex()) + 1] = {GuidText(e->typeGuid), GuidText(e->uniqueGuid),
                                                  Hex16(e->attributes), AsciiName(*h), e->firstLba,
                                                  e->lastLba};
  }
  return out;
}

std::map<int, Info> SgdiskEntries(const std::filesystem::path& image) {
  const std::string list = Sgdisk({"-p", image.string()});
  std::map<int, Info> out;
  const std::regex row(R"(^\s+(\d+)\s+\d+\s+\d+)");
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) out[std::stoi(m[1])] = SgdiskInfo(image, std::stoi(m[1]));
  }
  return out;
}

GptTableRecord* GptRecordOf(plain_disk& disk) {
  auto* leading = dynamic_cast<GptTableHolder*>(disk.GetTableRecord(kRecordCurrent)->schemeHolder);
  return leading ? leading->TableRecord() : nullptr;
}

GptTableHolder* LeadingOf(plain_disk& disk) {
  return dynamic_cast<GptTableHolder*>(disk.GetTableRecord(kRecordCurrent)->schemeHolder);
}

std::string DiskGuidOf(const std::filesystem::path& image) {
  std::smatch m;
  const std::string out = Sgdisk({"-p", image.string()});
  return std::regex_search(out, m, std::regex("Disk identifier \\(GUID\\): ([0-9A-F-]{36})")) ? m[1].str() : "";
}

class GptImage : public ::testing::Test {
 protected:
  void Make(std::uint64_t mib = 64) {
    image_ = dir_ / "gpt.img";
    testkit::MakeSparseFile(image_, mib * testkit::kMiB);
    Sgdisk({"-o", "-n", "1:0:+8M", "-t", "1:ef00", "-c", "1:EFI system", "-n", "2:0:+8M", "-t", "2:0700", "-c",
            "2:Data with a name of thirty-five ch", "-A", "2:set:62", "-n", "3:0:+8M", "-t", "3:8300", "-A",
            "3:set:2", image_.string()});
  }
  bool VerifiedClean() {
    const auto out = testkit::Run({testkit::FindTool("sgdisk"), "-v", image_.string()});
    const bool clean = out.out.find("No problems found") != std::string::npos;
    if (!clean) ADD_FAILURE() << out.out << out.err;
    return clean;
  }
  testkit::TempDir dir_;
  std::filesystem::path image_;
};

TEST_F(GptImage, ReadsAsSgdiskDescribesIt) {
  Make();
  testkit::ImagePlainDisk disk(image_);
  ASSERT_FALSE(WalkDisk(&disk, kRead));
  EXPECT_EQ(disk.GetTableKind(kRecordCurrent), kTableGpt);
  const GptTableRecord* record = GptRecordOf(disk);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->entryCount, 128u);
  EXPECT_EQ(record->firstUsableLba, 34u);
  EXPECT_EQ(GuidText(record->diskGuid), DiskGuidOf(image_));
  EXPECT_EQ(OurEntries(disk), SgdiskEntries(image_));
  EXPECT_FALSE(disk.GetTableRecord(kRecordCurrent)->hybrid);
  // Numbering, activity and hiding as the attributes say.
  std::vector<holder*> parts;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace()) parts.push_back(h);
  }
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1]->GetNumberInScheme(0), 2u);
  EXPECT_EQ(parts[1]->GetHiddenState(), 1u);
  EXPECT_TRUE(parts[2]->IsActive());
}

TEST_F(GptImage, HybridMbrIsDetected) {
  Make();
  Sgdisk({"-h", "2:3", image_.string()});
  testkit::ImagePlainDisk disk(image_);
  WalkDisk(&disk, kRead);
  EXPECT_TRUE(disk.GetTableRecord(kRecordCurrent)->hybrid);
  EXPECT_EQ(OurEntries(disk), SgdiskEntries(image_));
}

// The holder interface reads the entries as sgdisk describes them: unique
// GUIDs, attributes, type GUIDs through a descriptor, names in UTF-16, the
// disk GUID on the leading area only.
TEST_F(GptImage, HolderInterfaceAnswersAsSgdiskDescribesTheEntries) {
  Make();
  Sgdisk({"-c", "3:Donn\xC3\xA9" "es", image_.string()});
  testkit::ImagePlainDisk disk(image_);
  ASSERT_FALSE(WalkDisk(&disk, kRead));
  const auto expected = SgdiskEntries(image_);
  ASSERT_EQ(expected.size(), 3u);
  std::size_t seen = 0;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    if (!h->OccupiesSpace()) continue;
    const Info& want = expected.at(static_cast<int>(h->EntryIndex()) + 1);
    ++seen;
    ASSERT_TRUE(h->GetPartitionGuid().has_value());
    EXPECT_EQ(GuidText(*h->GetPartitionGuid()), want.unique);
    EXPECT_EQ(Hex16(h->GetGptAttributes()), want.attrs);
    EXPECT_TRUE(h->IsInLayout());
    EXPECT_FALSE(h->GetDiskGuid().has_value()) << "the disk GUID belongs to the leading area";
    PartitionDescriptor d = MakeEmptyDescriptor();
    EXPECT_TRUE(h->FillDescriptor(d));
    EXPECT_EQ(GuidText(d.area.gpt.typeGuid), want.type);
    EXPECT_EQ(Hex16(d.area.gpt.attributes), want.attrs);
  }
  EXPECT_EQ(seen, 3u);
  std::u16string name;
  ASSERT_TRUE(LeadingOf(disk)->TableRecord()->entries[2].owned->GetPartitionName(name).IsOk());
  EXPECT_EQ(name, u"Donn\u00E9es");
  ASSERT_TRUE(LeadingOf(disk)->GetDiskGuid().has_value());
  EXPECT_EQ(GuidText(*LeadingOf(disk)->GetDiskGuid()), DiskGuidOf(image_));
}

// The boot flag of a hybrid MBR follows the partition asked for, on that
// entry only, as sfdisk reads the MBR back.
TEST_F(GptImage, ActiveInHybridMbrMovesTheBootFlag) {
  Make();
  Sgdisk({"-h", "2:3", image_.string()});
  auto bootable = [&] {
    const std::string dump = testkit::RunOk({testkit::FindTool("sfdisk"), "-d", "--label-nested", "dos", image_.string()});
    std::vector<std::string> starts;
    const std::regex row(R"(start=\s*(\d+),[^\n]*bootable)");
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), row); it != std::sregex_iterator(); ++it)
      starts.push_back((*it)[1]);
    return starts;
  };
  testkit::ImagePlainDisk disk(image_);
  ASSERT_FALSE(WalkDisk(&disk, kRead));
  std::vector<holder*> parts;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next())
    if (h->OccupiesSpace()) parts.push_back(h);
  ASSERT_EQ(parts.size(), 3u);
  for (std::size_t target : {2u, 1u}) {
    parts[target]->SetActiveInHybridMbr(true);
    EXPECT_EQ(bootable(), std::vector<std::string>{std::to_string(parts[target]->FirstSector())});
    for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i]->IsActiveInHybridMbr(), i == target) << i;
  }
  // The first partition has no hybrid entry: asking for it clears the flag,
  // and the write-back chooses no other entry in its place.
  parts[0]->SetActiveInHybridMbr(true);
  EXPECT_TRUE(bootable().empty());
  for (holder* h : parts) EXPECT_FALSE(h->IsActiveInHybridMbr());
  EXPECT_TRUE(VerifiedClean());
}

TEST(GptRead, FourKibSectorsAsFdiskDescribesThem) {
  testkit::TempDir dir;
  const auto image = dir / "gpt4k.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  testkit::Run({testkit::FindTool("fdisk"), "-b", "4096", image.string()},
               "g\nn\n\n\n+8M\nn\n\n\n+16M\nx\nn\n1\nFOURK\nr\nw\n");
  const std::string listing = testkit::RunOk({testkit::FindTool("fdisk"), "-b", "4096", "-l", "-x", image.string()});
  testkit::ImagePlainDisk disk(image, 4096);
  WalkDisk(&disk, kRead);
  const GptTableRecord* record = GptRecordOf(disk);
  ASSERT_NE(record, nullptr);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(listing, m, std::regex("First usable LBA: (\\d+)")));
  EXPECT_EQ(record->firstUsableLba, std::stoull(m[1]));
  ASSERT_TRUE(std::regex_search(listing, m, std::regex("Allocated partition entries: (\\d+)")));
  EXPECT_EQ(record->entryCount, std::stoul(m[1]));
  const std::regex row(R"(gpt4k\.img(\d)\s+(\d+)\s+(\d+)\s+\d+\s+([0-9A-F-]{36})\s+([0-9A-F-]{36})\s*(\S*))");
  std::map<int, Info> expected;
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), row); it != std::sregex_iterator(); ++it) {
    expected[std::stoi((*it)[1])] = {(*it)[4], (*it)[5], Hex16(0), (*it)[6], std::stoull((*it)[2]),
                                     std::stoull((*it)[3])};
  }
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(OurEntries(disk), expected);
}

// Damage applied to a good image, and what the read must make of it.
struct Damage {
  const char* what;
  void (*apply)(const std::filesystem::path& image);
  bool leadingRewritten;
  bool trailingRewritten;
};

void ZeroSector(const std::filesystem::path& image, std::uint64_t sector) {
  const std::vector<std::uint8_t> zero(512, 0);
  testkit::WriteBytes(image, sector * 512, zero.data(), zero.size());
}

std::uint64_t LastSector(const std::filesystem::path& image) { return std::filesystem::file_size(image) / 512 - 1; }

void FlipByte(const std::filesystem::path& image, std::uint64_t offset) {
  std::uint8_t b = testkit::ReadBytes(image, offset, 1)[0] ^ 0xFF;
  testkit::WriteBytes(image, offset, &b, 1);
}

const Damage kDamages[] = {
    {"primary zeroed", [](const auto& i) { ZeroSector(i, 1); }, true, false},
    {"backup zeroed", [](const auto& i) { ZeroSector(i, LastSector(i)); }, false, true},
    {"primary header CRC flipped", [](const auto& i) { FlipByte(i, 512 + 16); }, true, false},
    {"backup array CRC wrong", [](const auto& i) { FlipByte(i, (LastSector(i) - 32) * 512 + 100); }, false, true},
    {"disk grown", [](const auto& i) { std::filesystem::resize_file(i, std::filesystem::file_size(i) + 8 * testkit::kMiB); },
     false, true},
};

TEST_F(GptImage, DamagedCopiesAreChosenAroundAndRepaired) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.what);
    Make();
    const std::map<int, Info> before = SgdiskEntries(image_);
    d.apply(image_);
    {
      testkit::ImagePlainDisk disk(image_);
      WalkDisk(&disk, kRead);
      ASSERT_EQ(disk.GetTableKind(kRecordCurrent), kTableGpt);
      GptTableHolder* leading = LeadingOf(disk);
      ASSERT_NE(leading, nullptr);
      EXPECT_EQ(leading->IsModified(), d.leadingRewritten);
      EXPECT_EQ(leading->Trailing()->IsModified(), d.trailingRewritten);
      EXPECT_EQ(OurEntries(disk), before);
      if (std::string(d.what) == "disk grown") {
        EXPECT_EQ(GptRecordOf(disk)->relocatedLastUsableLba, disk.GetSize() - 33);
      }
      // A walk with write-back repairs the damaged copy.
      EXPECT_FALSE(RescanHoldersWithFlags(nullptr, true, &disk, 0, nullptr));
      EXPECT_FALSE(leading->IsModified());
    }
    EXPECT_TRUE(VerifiedClean());
    EXPECT_EQ(SgdiskEntries(image_), before);
  }
}

// Rewrites a header field in both copies and fixes their CRCs, so that only
// the field itself is wrong.
void MutateBothHeaders(const std::filesystem::path& image, std::size_t offset, const void* value, std::size_t n) {
  for (std::uint64_t lba : {std::uint64_t{1}, LastSector(image)}) {
    auto sector = testkit::ReadBytes(image, lba * 512, 512);
    std::memcpy(sector.data() + offset, value, n);
    const std::uint32_t headerSize = sector[12] | sector[13] << 8;
    std::memset(sector.data() + 16, 0, 4);
    const std::uint32_t crc = Codec::Crc32(sector.data(), std::min<std::uint32_t>(headerSize, 512));
    std::memcpy(sector.data() + 16, &crc, 4);
    testkit::WriteBytes(image, lba * 512, sector.data(), sector.size());
  }
}

TEST_F(GptImage, HeaderChecksGiveTheirCodes) {
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint64_t value;
    std::size_t width;
    std::uint32_t code;
  } cases[] = {
      {"header size 96 with junk", 12, 96, 4, kGptInvalid},  // bytes 92-95 hold the junk below
      {"entry size 256", 84, 256, 4, kGptUnsupported},
      {"entry size 96", 84, 96, 4, kGptInvalid},
      {"entry size 200", 84, 200, 4, kGptInvalid},
      {"revision 2", 8, 0x00020000, 4, kGptUnsupported},
      {"entry count beyond the cap", 80, 0xFFFFFFFFull, 4, kGptInvalid},
      {"entry array past the disk", 72, 1ull << 40, 8, kGptInvalid},
      {"last usable past the disk", 48, 1ull << 40, 8, kGptInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make();
    if (c.offset == 12) {
      const std::uint8_t junk[4] = {1, 2, 3, 4};
      for (std::uint64_t lba : {std::uint64_t{1}, LastSector(image_)}) testkit::WriteBytes(image_, lba * 512 + 92, junk, 4);
    }
    MutateBothHeaders(image_, c.offset, &c.value, c.width);
    const std::string before = testkit::Sha256File(image_);
    testkit::ImagePlainDisk disk(image_);
    WalkDisk(&disk, kRead);
    EXPECT_EQ(disk.GetSchemeCode(), c.code);
    EXPECT_EQ(LeadingOf(disk), nullptr);
    // A disk whose GPT is refused is never written, not even by a write-back walk.
    RescanHoldersWithFlags(nullptr, true, &disk, 0, nullptr);
    EXPECT_EQ(testkit::Sha256File(image_), before);
  }
}

TEST_F(GptImage, CreateAndDeleteKeepTheArrayInDiskOrder) {
  image_ = dir_ / "gpt.img";
  testkit::MakeSparseFile(image_, 64 * testkit::kMiB);
  Sgdisk({"-o", "-n", "1:2048:+4M", "-n", "2:10240:+4M", "-n", "3:40960:+4M", image_.string()});
  testkit::ImagePlainDisk disk(image_);
  WalkDisk(&disk, kRead);
  HolderInfoRecord rec;
  rec.typeGuid = PartitionTypeGuid(kGuidBasicData);
  rec.name = u"between";
  GptTableHolder* leading = LeadingOf(disk);
  ASSERT_NE(leading, nullptr);
  holder* created = leading->CreatePartition(20480, 0, 8192, rec, true);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->EntryIndex(), 2u);
  EXPECT_TRUE(VerifiedClean());
  Info third = SgdiskInfo(image_, 3);
  EXPECT_EQ(third.first, 20480u);
  EXPECT_EQ(third.name, "between");
  EXPECT_EQ(SgdiskInfo(image_, 4).first, 40960u);
  // Refused: overlapping, outside the usable area.
  EXPECT_EQ(leading->CreatePartition(12000, 0, 100, rec, true), nullptr);
  EXPECT_EQ(leading->CreatePartition(131040, 0, 10, rec, true), nullptr);

  // Delete the first: the others move down one entry.
  holder* first = nullptr;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace()) {
      first = h;
      break;
    }
  }
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->DeletePartition(1, nullptr));
  EXPECT_TRUE(VerifiedClean());
  const auto entries = SgdiskEntries(image_);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.at(1).first, 10240u);
  EXPECT_EQ(entries.at(2).first, 20480u);
  EXPECT_EQ(entries.at(3).first, 40960u);
}

TEST_F(GptImage, GuidRenewalKeepsOldPartitionsWithASavedState) {
  Make();
  testkit::ImagePlainDisk disk(image_);
  WalkDisk(&disk, kRead);
  GptTableHolder* leading = LeadingOf(disk);
  GptDiskSignaturesState saved;
  ASSERT_TRUE(leading->SaveSignatures(saved));
  HolderInfoRecord rec;
  rec.typeGuid = PartitionTypeGuid(kGuidLinuxData);
  ASSERT_NE(leading->CreatePartition(60000, 0, 2048, rec, true), nullptr);
  const auto before = OurEntries(disk);
  ASSERT_TRUE(leading->CopyDiskSignatures(0, true, &saved).IsOk());
  const auto after = OurEntries(disk);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(after.at(n).unique, before.at(n).unique);
  EXPECT_NE(after.at(4).unique, before.at(4).unique);
  EXPECT_EQ(GuidText(GptRecordOf(disk)->diskGuid), DiskGuidOf(image_));
  ASSERT_TRUE(leading->CopyDiskSignatures(1, true, nullptr).IsOk());
  EXPECT_NE(OurEntries(disk).at(1).unique, before.at(1).unique);
  EXPECT_EQ(OurEntries(disk), SgdiskEntries(image_));
  EXPECT_TRUE(VerifiedClean());
}

TEST(GptClear, ClearedDiskShowsTheInitialLayout) {
  struct Case {
    std::uint32_t sectorSize;
    std::uint64_t firstUsable;
  } cases[] = {{512, 34}, {4096, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectorSize);
    testkit::TempDir dir;
    const auto image = dir / "blank.img";
    testkit::MakeSparseFile(image, 64 * testkit::kMiB);
    testkit::ImagePlainDisk disk(image, c.sectorSize);
    ASSERT_TRUE(ClearToGpt(&disk, nullptr, true, false).IsOk());
    ASSERT_FALSE(RescanHoldersWithFlags(nullptr, true, &disk, 0, nullptr));
    if (c.sectorSize == 512) {
      const std::string list = Sgdisk({"-p", image.string()});
      EXPECT_NE(list.find("First usable sector is 34"), std::string::npos) << list;
      EXPECT_NE(list.find("holds up to 128 entries"), std::string::npos) << list;
      const Info reserved = SgdiskInfo(image, 1);
      EXPECT_EQ(reserved.type, "E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
      EXPECT_EQ(reserved.first, 34u);
      EXPECT_EQ(reserved.last - reserved.first + 1, 65536u);  // 32 MiB below 16 GiB
      const auto verify = testkit::Run({testkit::FindTool("sgdisk"), "-v", image.string()});
      EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out;
    } else {
      const std::string list =
          testkit::RunOk({testkit::FindTool("fdisk"), "-b", "4096", "-l", "-x", image.string()});
      EXPECT_NE(list.find("First usable LBA: 6\n"), std::string::npos) << list;
      EXPECT_NE(list.find("Allocated partition entries: 128"), std::string::npos) << list;
      EXPECT_NE(list.find("E3C9E316-0B5C-4DB8-817D-F92DF00215AE"), std::string::npos) << list;
    }
    // Our own read of what we wrote.
    testkit::ImagePlainDisk again(image, c.sectorSize);
    WalkDisk(&again, kRead);
    ASSERT_NE(GptRecordOf(again), nullptr);
    EXPECT_EQ(GptRecordOf(again)->firstUsableLba, c.firstUsable);
    EXPECT_FALSE(LeadingOf(again)->IsModified());
  }
}

}  // namespace
