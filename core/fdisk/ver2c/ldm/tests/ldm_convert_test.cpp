// Basic disks made dynamic through the classic model's deploy: MBR and GPT
// images made by sfdisk, sgdisk, mkfs.fat and mkntfs are converted by the
// engine and judged by ldmtool, sfdisk, sgdisk, fsck.fat, ntfsresize and
// sleuthkit; failed conversions leave the image byte for byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "core/codec/ldm/ldm_codec.h"
#include "core/fdisk/ver2c/ldm/ldm_convert.h"
#include "core/fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "core/fdisk/ver2c/simpdisk_error_mapper.h"
#include "core/fdisk/ver2c/ldm/tests/ldm_group_fixture.h"
#include "core/fdisk/ver2c/tests/engine_fixture.h"
#include "messages/core_fdisk_ver2c.h"
#include "messages/core_fdisk_ver2c_ldm.h"
#include "testing/images.h"
#include "testing/ldm_images.h"
#include "testing/scoped_env.h"

namespace {

using testkit::PartitionLayout;

// The classic model's side of a deploy for the fake disks: the engine
// computer, and holders kept here (one per partition before, one per
// dynamic volume after) whose ids the deploy carries over.
class DeployAccess : public testkit::FakeClassicAccess {
 public:
  Fdisk::Computer* computer = nullptr;
  std::vector<HolderPlace> holders;  // the disk's holders before the deploy
  std::vector<HolderPlace> dynamic;  // the dynamic-volume holders after it
  bool restart = false;

  Fdisk::Computer* EngineComputer(stddisk*) override { return computer; }
  std::vector<HolderPlace> HolderPlaces(stddisk*) override { return holders; }
  void RefreshHolders(stddisk*) override {
    computer->Refresh();
    dynamic.clear();
    std::uint32_t next = 1001;
    for (auto& [id, portion] : computer->GetPSManager()->GetHeadLayer()) {
      const auto* ldm = dynamic_cast<const Fdisk::LdmLocation*>(&portion.GetLocation());
      if (!ldm || portion.IsFree() || ldm->GetExtents().size() != 1) continue;
      const Fdisk::LdmExtent& e = ldm->GetExtents().begin()->second;
      dynamic.push_back({next++, static_cast<std::uint32_t>(e.diskId), e.start, e.length});
    }
  }
  std::vector<HolderPlace> DynamicHolderPlaces(stddisk*) override { return dynamic; }
  void SetHolderId(stddisk*, std::uint32_t id, std::uint32_t newId) override {
    for (HolderPlace& h : dynamic)
      if (h.id == id) h.id = newId;
  }
  void SetRestartRequired(stddisk*) override { restart = true; }
};

// The writes of a run over one or more images: the n-th from Arm on fails
// and reaches nothing, and so does every later one that `laterFails` picks
// by its first sector. A conversion meets a failure at each of its writes in
// turn, whichever disk it writes to.
struct WriteFaults {
  void Arm(std::uint64_t n, std::function<bool(std::uint64_t)> later) {
    failAt = n;
    laterFails = std::move(later);
    written.clear();
    armed = true;
  }
  bool armed = false;
  std::uint64_t failAt = 0;
  std::function<bool(std::uint64_t)> laterFails;
  std::vector<std::pair<int, std::uint64_t>> written;  // image and first sector of every write since Arm
};

class FaultyImageDisk : public testkit::ImageDisk {
 public:
  FaultyImageDisk(const std::filesystem::path& image, std::shared_ptr<WriteFaults> faults, int index)
      : ImageDisk(image), faults_(std::move(faults)), index_(index) {}
  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override {
    WriteFaults& f = *faults_;
    if (f.armed && op == Fdisk::kIoWrite) {
      f.written.emplace_back(index_, first);
      const std::uint64_t n = f.written.size();
      if (f.failAt != 0 && (n == f.failAt || (n > f.failAt && f.laterFails && f.laterFails(first))))
        return Common::Error(CORVANE_HERE, testkit::kImageIoErrorId, u"Injected write error.");
    }
    return ImageDisk::IoOp(op, first, buffer, count);
  }

 private:
  std::shared_ptr<WriteFaults> faults_;
  int index_;
};

class LdmConvertTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Fdisk::InstallLdmDriver();
    deploy_.computer = computer_;
  }

  // An image of `sectors` sectors with the partitions sfdisk (or sgdisk) writes.
  std::filesystem::path MakeDisk(const std::string& name, std::uint64_t sectors,
                                 const std::vector<PartitionLayout>& parts,
                                 bool gpt = false) {
    const auto path = dir_ / name;
    testkit::MakeSparseFile(path, sectors * 512);
    if (gpt)
      testkit::WriteGptTable(path, parts);
    else
      testkit::WriteMbrTable(path, parts);
    return path;
  }
  void PutFat(const std::filesystem::path& image, std::uint64_t start, std::uint64_t sectors,
              const std::map<std::string, std::string>& files) {
    testkit::PutFatVolume(image, start, sectors, files, dir_.path());
  }
  void PutNtfs(const std::filesystem::path& image, std::uint64_t start, std::uint64_t sectors,
               const std::map<std::string, std::string>& files) {
    testkit::PutNtfsVolume(image, start, sectors, files, dir_.path());
  }
  // Lists the image as disk 0, refreshes and deploys the LDM scheme on it.
  Common::Error Deploy(const std::filesystem::path& image, std::uint32_t sectorSize = 512,
                       std::uint8_t sectorsPerTrack = 63) {
    testkit::FakeClassicDisk& disk = AddImage(image.string(), 0, 0, sectorSize);
    if (sectorsPerTrack != 63) disk.device = std::make_unique<testkit::ImageDisk>(image, sectorSize, sectorsPerTrack);
    Refresh();
    return Fdisk::DeployLdmOnClassicDisk(disk.AsClassic(), Fdisk::Guid{});
  }

  // ldmtool's view: the one group's GUID, its one disk and its volumes'
  // partitions as {absolute start, size}.
  struct LdmView {
    std::string group;
    std::string groupName;
    std::uint64_t dataStart = 0, dataSize = 0, metadataStart = 0;
    std::set<std::pair<std::uint64_t, std::uint64_t>> partitions;
  };
  LdmView ReadLdm(const std::filesystem::path& image) {
    testkit::LdmTool tool({image});
    LdmView view;
    const auto groups = tool.Scan();
    EXPECT_EQ(groups.size(), 1u);
    if (groups.empty()) return view;
    view.group = groups[0].get<std::string>();
    const auto group = tool.Show({"diskgroup", view.group});
    view.groupName = group["name"].get<std::string>();
    EXPECT_EQ(group["disks"].size(), 1u);
    const auto disk = tool.Show({"disk", view.group, group["disks"][0].get<std::string>()});
    view.dataStart = disk["data-start"].get<std::uint64_t>();
    view.dataSize = disk["data-size"].get<std::uint64_t>();
    view.metadataStart = disk["metadata-start"].get<std::uint64_t>();
    for (const auto& v : group["volumes"]) {
      const auto volume = tool.Show({"volume", view.group, v.get<std::string>()});
      EXPECT_EQ(volume["type"].get<std::string>(), "simple");
      for (const auto& p : volume["partitions"]) {
        const auto part = tool.Show({"partition", view.group, p.get<std::string>()});
        const std::uint64_t start = part["start"].get<std::uint64_t>() + view.dataStart;
        view.partitions.insert({start, part["size"].get<std::uint64_t>()});
      }
    }
    return view;
  }
  // A GPT written by sgdisk without alignment: each part at exactly its
  // start (a size of 0 takes the rest of the disk).
  std::filesystem::path MakeGptDisk(const std::string& name, std::uint64_t sectors,
                                    const std::vector<PartitionLayout>& parts) {
    const auto path = dir_ / name;
    testkit::MakeSparseFile(path, sectors * 512);
    std::vector<std::string> argv = {"sgdisk", "--clear", "--set-alignment=1"};
    int n = 0;
    for (const auto& p : parts) {
      ++n;
      const std::string last = p.size == 0 ? "0" : std::to_string(p.start + p.size - 1);
      argv.push_back("--new=" + std::to_string(n) + ":" + std::to_string(p.start) + ":" + last);
      argv.push_back("--typecode=" + std::to_string(n) + ":" + p.type);
    }
    argv.push_back(path.string());
    testkit::RunOk(argv);
    return path;
  }
  // sgdisk's partitions: first sector, last sector and type code by number.
  struct GptPart {
    std::uint64_t first = 0, last = 0;
    std::string code;
    bool operator==(const GptPart&) const = default;
  };
  static std::vector<GptPart> GptParts(const std::filesystem::path& image) {
    std::vector<GptPart> out;
    std::istringstream in(testkit::RunOk({"sgdisk", "-p", image.string()}));
    std::string line;
    bool table = false;
    while (std::getline(in, line)) {
      if (line.find("Number") != std::string::npos && line.find("Start") != std::string::npos) {
        table = true;
        continue;
      }
      if (!table) continue;
      std::istringstream fields(line);
      int number = 0;
      GptPart p;
      std::string size, unit;
      if (fields >> number >> p.first >> p.last >> size >> unit >> p.code) out.push_back(p);
    }
    return out;
  }
  Fdisk::PSLdmDriver* LdmDriver() {
    for (const auto& [id, driver] : computer_->GetDriverFactory()->GetDrivers())
      if (auto* ldm = dynamic_cast<Fdisk::PSLdmDriver*>(driver.get())) return ldm;
    return nullptr;
  }
  // Gives the listed disks back to basic through the LDM driver.
  Common::Error RemoveDisks(const std::set<Fdisk::ObjectId>& ids, const Fdisk::NamedVars::Bag& params = {}) {
    Fdisk::PSLdmDriver* driver = LdmDriver();
    if (!driver) return Common::Error(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup);
    Fdisk::DiskMap disks;
    for (auto& [id, disk] : computer_->GetDisks())
      if (ids.count(id)) disks[id] = disk;
    const Fdisk::PortionMap head = Manager().GetHeadLayer();
    return driver->Remove(computer_->GetDriverFactory(), disks, head, params);
  }
  static std::uint64_t BigEndian(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t v = 0;
    for (std::uint8_t b : bytes) v = (v << 8) | b;
    return v;
  }
  static bool IsPrivHead(const std::filesystem::path& image, std::uint64_t sector) {
    const auto bytes = testkit::ReadBytes(image, sector * 512, 8);
    return std::string(bytes.begin(), bytes.end()) == "PRIVHEAD";
  }

  testkit::ScopedEnv drives_{"CORVANE_DRIVES", (dir_ / "drives").string()};
  DeployAccess deploy_;
};

TEST_F(LdmConvertTest, MbrPartitionsBecomeSimpleVolumesAtTheirPlaces) {
  // The last sector 2,000,060 ends a track of 63 sectors: the private
  // region ends there.
  const auto image = MakeDisk("mbr.img", 2000061, {{2048, 300000, "c"}, {302048, 600000, "7"}});
  const auto fatFiles = testkit::SampleFiles(20, 30000, 1);
  const auto ntfsFiles = testkit::SampleFiles(20, 30000, 2);
  PutFat(image, 2048, 300000, fatFiles);
  PutNtfs(image, 302048, 600000, ntfsFiles);
  deploy_.holders = {{71, 0, 2048, 300000}, {73, 0, 302048, 600000}};

  ASSERT_TRUE(Deploy(image).IsOk());

  const LdmView ldm = ReadLdm(image);
  EXPECT_EQ(ldm.groupName, "VelloranDg0");
  EXPECT_EQ(ldm.metadataStart, 1998013u);
  EXPECT_EQ(ldm.dataStart, 63u);
  EXPECT_EQ(ldm.dataSize, 1998013u - 63u);
  const std::set<std::pair<std::uint64_t, std::uint64_t>> expected = {{2048, 300000}, {302048, 600000}};
  EXPECT_EQ(ldm.partitions, expected);
  // PRIVHEAD copies at P + 2047, P + 1856 and sector 6.
  for (std::uint64_t s : {2000060ull, 1999869ull, 6ull}) EXPECT_TRUE(IsPrivHead(image, s)) << s;

  const auto table = testkit::ReadTable(image);
  ASSERT_FALSE(table.partitions.empty());
  bool privateCovered = false;
  for (const auto& p : table.partitions) {
    EXPECT_EQ(p.type, "42") << p.start;
    if (p.start <= 1998013 && p.start + p.size >= 1998013 + 2048) privateCovered = true;
  }
  EXPECT_TRUE(privateCovered);
  EXPECT_TRUE(testkit::VerifyMbr(image).ok) << testkit::VerifyMbr(image).output;
  const testkit::TempDir scratch;
  EXPECT_TRUE(testkit::CheckFatAt(image, 2048, 300000, scratch.path()).ok);
  EXPECT_TRUE(testkit::CheckNtfsAt(image, 302048, 600000, scratch.path()).ok);
  EXPECT_EQ(testkit::ReadAllFiles(image, 2048), fatFiles);
  EXPECT_EQ(testkit::ReadAllFiles(image, 302048), ntfsFiles);

  // The dynamic volumes took the ids of the partitions they replace.
  std::set<std::uint32_t> ids;
  for (const auto& h : deploy_.dynamic) ids.insert(h.id);
  EXPECT_EQ(ids, (std::set<std::uint32_t>{71, 73}));
}

// An MSR of 262,144 sectors at 34 gives up its last 2048 sectors to the
// metadata partition; the ESP stays, the data partitions become volumes at
// their places and LDM data partitions cover the rest.
TEST_F(LdmConvertTest, GptReservedPartitionTailTakesTheMetadata) {
  const auto image = MakeGptDisk("gpt.img", 1000000,
                                 {{34, 262144, "0c01"}, {262178, 65536, "ef00"}, {327714, 200000, "0700"},
                                  {527714, 300000, "0700"}});
  const auto fatFiles = testkit::SampleFiles(10, 20000, 3);
  const auto ntfsFiles = testkit::SampleFiles(10, 20000, 4);
  PutFat(image, 327714, 200000, fatFiles);
  PutNtfs(image, 527714, 300000, ntfsFiles);
  const std::string espBefore = testkit::Sha256Range(image, 262178, 65536);

  ASSERT_TRUE(Deploy(image).IsOk());

  const auto parts = GptParts(image);
  const std::uint64_t lastUsable = 1000000 - 34;
  const std::vector<GptPart> expected = {{34, 260129, "0C01"},
                                         {262178, 327713, "EF00"},
                                         {260130, 262177, "4201"},
                                         {327714, lastUsable, "4200"}};
  std::vector<GptPart> sorted = parts, want = expected;
  auto byFirst = [](const GptPart& a, const GptPart& b) { return a.first < b.first; };
  std::sort(sorted.begin(), sorted.end(), byFirst);
  std::sort(want.begin(), want.end(), byFirst);
  EXPECT_EQ(sorted, want);
  EXPECT_TRUE(testkit::VerifyGpt(image).ok) << testkit::VerifyGpt(image).output;
  EXPECT_EQ(testkit::Sha256Range(image, 262178, 65536), espBefore);

  const LdmView ldm = ReadLdm(image);
  EXPECT_EQ(ldm.metadataStart, 260130u);
  EXPECT_EQ(ldm.dataStart, 262178u);
  EXPECT_EQ(ldm.dataStart + ldm.dataSize, lastUsable + 1);  // never on the backup GPT
  const std::set<std::pair<std::uint64_t, std::uint64_t>> volumes = {{327714, 200000}, {527714, 300000}};
  EXPECT_EQ(ldm.partitions, volumes);
  const testkit::TempDir scratch;
  EXPECT_TRUE(testkit::CheckFatAt(image, 327714, 200000, scratch.path()).ok);
  EXPECT_TRUE(testkit::CheckNtfsAt(image, 527714, 300000, scratch.path()).ok);
  EXPECT_EQ(testkit::ReadAllFiles(image, 327714), fatFiles);
  EXPECT_EQ(testkit::ReadAllFiles(image, 527714), ntfsFiles);
}

// Without an MSR, room at the front of the disk takes a new one and the
// metadata partition at its tail; a data partition filling the rest of the
// disk is never shortened for it.
TEST_F(LdmConvertTest, GptWithoutReservedPartitionNeverShortensData) {
  const auto image = MakeGptDisk("gpt.img", 400000, {{65570 + 34, 0, "0700"}});
  const std::uint64_t ntfsStart = 65604, ntfsSectors = 400000 - 33 - ntfsStart;  // to the last usable sector
  const auto files = testkit::SampleFiles(10, 20000, 5);
  PutNtfs(image, ntfsStart, ntfsSectors, files);

  ASSERT_TRUE(Deploy(image).IsOk());

  const LdmView ldm = ReadLdm(image);
  // A disk below 16 GiB gets an area of 32 MiB: [34, 65570), P at its tail.
  EXPECT_EQ(ldm.metadataStart, 65570u - 2048u);
  EXPECT_EQ(ldm.partitions, (std::set<std::pair<std::uint64_t, std::uint64_t>>{{ntfsStart, ntfsSectors}}));
  // An LDM data partition holds the whole former partition.
  bool covered = false;
  for (const GptPart& p : GptParts(image))
    if (p.code == "4200" && p.first <= ntfsStart && p.last == ntfsStart + ntfsSectors - 1) covered = true;
  EXPECT_TRUE(covered);
  const testkit::TempDir scratch;
  EXPECT_TRUE(testkit::CheckNtfsAt(image, ntfsStart, ntfsSectors, scratch.path()).ok);
  EXPECT_EQ(testkit::ReadAllFiles(image, ntfsStart), files);
}

// A metadata partition right behind the reserved partition, as a former
// conversion leaves it, holds the new private region.
TEST_F(LdmConvertTest, GptMetadataPartitionBehindTheReservedOneIsUsed) {
  const auto image =
      MakeGptDisk("gpt.img", 200000, {{34, 63488, "0c01"}, {63522, 2048, "4201"}, {65570, 100000, "0700"}});
  const auto files = testkit::SampleFiles(5, 20000, 6);
  PutNtfs(image, 65570, 100000, files);

  ASSERT_TRUE(Deploy(image).IsOk());

  const LdmView ldm = ReadLdm(image);
  EXPECT_EQ(ldm.metadataStart, 63522u);
  EXPECT_EQ(ldm.dataStart, 65570u);
  EXPECT_EQ(ldm.partitions, (std::set<std::pair<std::uint64_t, std::uint64_t>>{{65570, 100000}}));
  EXPECT_TRUE(testkit::VerifyGpt(image).ok) << testkit::VerifyGpt(image).output;
  const testkit::TempDir scratch;
  EXPECT_TRUE(testkit::CheckNtfsAt(image, 65570, 100000, scratch.path()).ok);
  EXPECT_EQ(testkit::ReadAllFiles(image, 65570), files);
}

// Disks that offer no place for the private region, or none for the
// reserved area, are refused before anything is written.
TEST_F(LdmConvertTest, DisksWithoutRoomAreRefusedUnchanged) {
  struct Case {
    const char* name;
    bool gpt;
    std::uint64_t sectors;
    std::vector<PartitionLayout> parts;
    Common::MessageId expected;
    std::uint8_t sectorsPerTrack = 63;
  };
  const std::vector<Case> cases = {
      // An MSR too short to give up 2048 sectors.
      {"short MSR", true, 100000, {{34, 2000, "0c01"}, {2034, 0, "0700"}}, Msg::Id::LdmNoPlaceForDatabase},
      // Only 2048 free sectors at the front, a data partition to the end.
      {"no reserved area", true, 100000, {{2082, 0, "0700"}}, Msg::Id::LdmNoReservedArea},
      // A partition reaching into the private region, which ends at the
      // last whole track's end (200,024): P is 197,977.
      {"partition over the private region", false, 200061, {{2048, 196000, "7"}}, Msg::Id::LdmNoPlaceForDatabase},
      // A vendor partition from sector 1 holds sector 6, where the first
      // PRIVHEAD copy of an MBR disk goes.
      {"vendor partition over sector 6",
       false,
       100061,
       {{1, 20000, "de"}, {22528, 30000, "7"}},
       Msg::Id::LdmNoPlaceForDatabase},
      // Tracks of six sectors: the first partition may start at or before sector 6.
      {"six-sector tracks", false, 200061, {{2048, 100000, "7"}}, Msg::Id::LdmNoPlaceForDatabase, 6},
      // A metadata partition the disk already holds must be the 2048
      // sectors right behind the reserved partition: one shorter (the
      // private region would reach into the data behind it), one away from
      // the reserved partition, or one without a reserved partition is refused.
      {"short metadata partition",
       true,
       100000,
       {{34, 63488, "0c01"}, {63522, 1024, "4201"}, {64546, 0, "0700"}},
       Msg::Id::LdmNoPlaceForDatabase},
      {"metadata partition away from the MSR",
       true,
       100000,
       {{34, 63488, "0c01"}, {63522, 20000, "0700"}, {90000, 2048, "4201"}},
       Msg::Id::LdmNoPlaceForDatabase},
      {"metadata partition without MSR", true, 100000, {{34, 2048, "4201"}, {2082, 50000, "0700"}},
       Msg::Id::LdmNoPlaceForDatabase},
      // Four primaries: no entry is left to cover the free range holding
      // the private region.
      {"four primaries",
       false,
       100061,
       {{2048, 10000, "7"}, {12048, 10000, "7"}, {22048, 10000, "83"}, {32048, 10000, "c"}},
       Msg::Id::LdmNoPlaceForDatabase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = c.gpt ? MakeGptDisk(testkit::TestName(c.name), c.sectors, c.parts)
                             : MakeDisk(testkit::TestName(c.name), c.sectors, c.parts);
    const std::string before = testkit::Sha256File(image);
    disks_.clear();
    const Common::Error e = Deploy(image, 512, c.sectorsPerTrack);
    EXPECT_EQ(e.GetCode(), c.expected);
    EXPECT_EQ(testkit::Sha256File(image), before);
  }
}

// A disk without a partition table offers nothing to convert: the deploy
// fails and the disk stays as it was.
TEST_F(LdmConvertTest, DiskWithoutTableIsRefusedUnchanged) {
  const auto image = dir_ / "raw.img";
  testkit::MakeSparseFile(image, 200061ull * 512);
  const std::string before = testkit::Sha256File(image);
  EXPECT_EQ(Deploy(image).GetCode(), Msg::Id::LdmDiskNotInGroup);
  EXPECT_EQ(testkit::Sha256File(image), before);
}

// A primary vendor partition at the start of the disk moves the public
// region behind it; a logical one does not. A vendor partition kept in
// front is put first in the table when it starts the first track, second
// behind an LDM partition that does otherwise.
TEST_F(LdmConvertTest, VendorPartitionAtTheStartMovesThePublicRegion) {
  struct Case {
    const char* name;
    std::vector<PartitionLayout> parts;
    std::uint64_t dataStart;
    std::vector<std::string> firstTypes;  // the table's first entries after the conversion
  };
  const std::vector<Case> cases = {
      {"primary vendor", {{63, 200000, "de"}, {200063, 300000, "7"}}, 200063, {"de", "42"}},
      {"vendor after the first track", {{2048, 200000, "de"}, {202048, 300000, "7"}}, 202048, {"42", "de"}},
      {"logical vendor", {{63, 400000, "5"}, {126, 200000, "de"}, {200253, 100000, "7"}}, 63, {"5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = MakeDisk(testkit::TestName(c.name), 2000061, c.parts);
    disks_.clear();
    ASSERT_TRUE(Deploy(image).IsOk());
    // ldmtool reads only disks whose first entry is of type 0x42: the
    // public region is read from the PRIVHEAD at sector 6.
    ASSERT_TRUE(IsPrivHead(image, 6));
    EXPECT_EQ(BigEndian(testkit::ReadBytes(image, 6 * 512 + 0x11B, 8)), c.dataStart);
    EXPECT_TRUE(testkit::VerifyMbr(image).ok) << testkit::VerifyMbr(image).output;
    const auto table = testkit::ReadTable(image);
    ASSERT_GE(table.partitions.size(), c.firstTypes.size());
    for (std::size_t i = 0; i < c.firstTypes.size(); ++i) EXPECT_EQ(table.partitions[i].type, c.firstTypes[i]) << i;
  }
}

// A primary vendor partition kept in front puts the primary entries in a
// new order; logical partitions stay where they are, their first sectors
// untouched. Free space inside the extended partition and behind it is
// covered by a logical LDM partition up to the private region's end, where
// the driver offers free space only to the last whole cylinder.
TEST_F(LdmConvertTest, LogicalPartitionsBehindAVendorPartitionKeepTheirPlaces) {
  const std::uint64_t P = 197977;  // the last whole track ends at 200,024
  using Extents = std::set<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    const char* name;
    std::vector<PartitionLayout> parts;
    Extents volumes;
    std::uint64_t dataStart;
  };
  const std::vector<Case> cases = {
      {"logical partition, free space behind the extended one",
       {{63, 2016, "de"}, {2079, 100000, "5"}, {2142, 99937, "7"}},
       {{2142, 99937}},
       2079},
      {"free space inside and behind the extended partition",
       {{63, 2000, "de"}, {2063, 22033, "7"}, {24096, 100000, "5"}, {24159, 30000, "83"}},
       {{2063, 22033}, {24159, 30000}},
       2063},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disks_.clear();
    const auto image = MakeDisk(testkit::TestName(c.name) + ".img", 200061, c.parts);
    std::vector<std::uint8_t> pattern(64 * 512);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 13 + 5);
    for (const auto& [start, size] : c.volumes) testkit::WriteBytes(image, start * 512, pattern.data(), pattern.size());

    ASSERT_EQ(Deploy(image).GetCode(), 0u);

    EXPECT_TRUE(testkit::VerifyMbr(image).ok) << testkit::VerifyMbr(image).output;
    const auto table = testkit::ReadTable(image);
    ASSERT_FALSE(table.partitions.empty());
    EXPECT_EQ(table.partitions[0].type, "de");
    EXPECT_TRUE(std::any_of(table.partitions.begin(), table.partitions.end(), [&](const testkit::TableEntry& e) {
      return e.type == "42" && e.start <= P && e.start + e.size >= P + 2048;
    }));
    for (const auto& [start, size] : c.volumes)
      EXPECT_EQ(testkit::ReadBytes(image, start * 512, pattern.size()), pattern) << start;
    ASSERT_TRUE(IsPrivHead(image, 6));
    EXPECT_EQ(BigEndian(testkit::ReadBytes(image, 6 * 512 + 0x11B, 8)), c.dataStart);
    Refresh();
    Extents volumes;
    for (auto& [id, portion] : Manager().GetHeadLayer()) {
      const auto* ldm = dynamic_cast<const Fdisk::LdmLocation*>(&portion.GetLocation());
      if (!ldm || portion.IsFree() || ldm->GetExtents().size() != 1) continue;
      const Fdisk::LdmExtent& x = ldm->GetExtents().begin()->second;
      volumes.insert({x.start, x.length});
    }
    EXPECT_EQ(volumes, c.volumes);
  }
}

// The table rewrite is the last step: when sector 0 cannot be written the
// error comes back, the table is as it was and no PRIVHEAD is left behind.
TEST_F(LdmConvertTest, FailedTableRewriteLeavesTheDiskBasic) {
  const auto image = MakeDisk("vendor.img", 2000061, {{63, 200000, "de"}, {202752, 300000, "7"}});
  const std::string tableBefore = testkit::RunOk({"sfdisk", "--dump", image.string()});
  testkit::FakeClassicDisk& disk = AddImage(image.string(), 0);
  disk.address = {Fdisk::HDInterfaceType::Usb, 1, 2, 3};
  computer_->AddErrorRegion({Fdisk::HDInterfaceType::Usb, 1, 2, 3},
                            Fdisk::ErrorSimulation::ErrorRegion{Fdisk::kIoWrite, 0, 1, 0, 0, 0});
  Refresh();

  const Common::Error e = Fdisk::DeployLdmOnClassicDisk(disk.AsClassic(), Fdisk::Guid{});

  EXPECT_EQ(e.GetCode(), Msg::Id::MbrTableWriteFailed);
  EXPECT_EQ(testkit::RunOk({"sfdisk", "--dump", image.string()}), tableBefore);
  EXPECT_FALSE(IsPrivHead(image, 6));
  EXPECT_FALSE(IsPrivHead(image, 1998013 + 2047));
  EXPECT_FALSE(IsPrivHead(image, 1998013 + 1856));
}

// A second disk joins the group the caller names; its partition becomes a
// volume of that group and the first disk's records name it too. When its
// table cannot be written, the first disk's database is as it was.
TEST_F(LdmConvertTest, SecondDiskJoinsTheNamedGroup) {
  const auto first = MakeDisk("first.img", 200061, {{2048, 100000, "7"}});
  const auto second = MakeDisk("second.img", 200061, {{4096, 50000, "83"}});
  const auto third = MakeDisk("third.img", 200061, {{4096, 60000, "83"}});
  ASSERT_TRUE(Deploy(first).IsOk());
  testkit::FakeClassicDisk& two = AddImage(second.string(), 1);
  testkit::FakeClassicDisk& three = AddImage(third.string(), 2);
  three.address = {Fdisk::HDInterfaceType::Usb, 1, 2, 3};
  computer_->AddErrorRegion({Fdisk::HDInterfaceType::Usb, 1, 2, 3},
                            Fdisk::ErrorSimulation::ErrorRegion{Fdisk::kIoWrite, 0, 1, 0, 0, 0});
  Refresh();
  const Fdisk::Guid group = Fdisk::GetDiskGroupGuid(*computer_);
  ASSERT_FALSE(group.IsZero());
  const std::string firstDatabase = testkit::Sha256Range(first, 197977, 2048);

  EXPECT_EQ(Fdisk::DeployLdmOnClassicDisk(three.AsClassic(), group).GetCode(), Msg::Id::MbrTableWriteFailed);
  EXPECT_FALSE(IsPrivHead(third, 6));
  testkit::LdmTool alone({first});
  const auto groups = alone.Scan();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(alone.Show({"diskgroup", groups[0].get<std::string>()})["disks"].size(), 1u);

  ASSERT_TRUE(Fdisk::DeployLdmOnClassicDisk(two.AsClassic(), group).IsOk());

  testkit::LdmTool both({first, second});
  const auto scanned = both.Scan();
  ASSERT_EQ(scanned.size(), 1u);
  const auto shown = both.Show({"diskgroup", scanned[0].get<std::string>()});
  EXPECT_EQ(shown["disks"].size(), 2u);
  EXPECT_EQ(shown["volumes"].size(), 2u);
  EXPECT_NE(testkit::Sha256Range(first, 197977, 2048), firstDatabase);
}

// An empty dynamic disk given back loses its 0x42 partitions and every
// PRIVHEAD copy; a vendor partition kept in front stays.
TEST_F(LdmConvertTest, EmptyDynamicDiskBecomesBasicAgain) {
  const auto image = MakeDisk("empty.img", 200061, {{63, 2000, "de"}});
  ASSERT_TRUE(Deploy(image).IsOk());
  const std::uint64_t P = 197977ull;  // the private region ends with the last whole track, at 200,024
  for (std::uint64_t s : {std::uint64_t{6}, P + 1856, P + 2047}) ASSERT_TRUE(IsPrivHead(image, s)) << s;
  Refresh();

  ASSERT_TRUE(RemoveDisks({0}).IsOk());

  const auto table = testkit::ReadTable(image);
  ASSERT_EQ(table.partitions.size(), 1u);
  EXPECT_EQ(table.partitions[0].type, "de");
  EXPECT_EQ(table.partitions[0].start, 63u);
  const std::vector<std::uint8_t> zero(512, 0);
  for (std::uint64_t s : {std::uint64_t{6}, P + 1856, P + 2047})
    EXPECT_EQ(testkit::ReadBytes(image, s * 512, 512), zero) << s;
  Refresh();
  EXPECT_EQ(LdmDriver(), nullptr);  // no dynamic disk is left
}

// A conversion whose write fails, at each of its writes in turn, leaves
// either the basic disk it was (its table and every data byte as before, no
// PRIVHEAD anywhere) or, when the failure was past the table, a dynamic disk
// that ldmtool and the engine read alike; no data byte changes either way.
class ConvertFailingWriteTest : public LdmConvertTest {
 protected:
  struct Layout {
    bool gpt;
    std::uint64_t sectors;
    std::vector<PartitionLayout> parts;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> data;  // FAT first, NTFS second
    std::uint64_t P;
  };
  // A logical NTFS partition: its EBR is written too. The last whole track
  // ends at 200,024: P is 197,977.
  static Layout Mbr() {
    return {false,
            200061,
            {{2048, 70000, "c"}, {72048, 60063, "5"}, {72111, 60000, "7"}},
            {{2048, 70000}, {72111, 60000}},
            197977};
  }
  // A vendor partition kept in front, behind the first track: the primary
  // entries are made again in a new order (an LDM partition over the first
  // track first), and the free space behind the extended partition takes a
  // logical LDM partition, so that the table commit writes sector 0 and
  // EBRs.
  static Layout MbrWithVendor() {
    return {false,
            200061,
            {{2048, 2000, "de"}, {4048, 68000, "c"}, {72048, 60063, "5"}, {72111, 60000, "7"}},
            {{4048, 68000}, {72111, 60000}},
            197977};
  }
  // The MSR [34, 65570) gives its tail to the metadata partition.
  static Layout Gpt() {
    return {true,
            200000,
            {{34, 65536, "0c01"}, {65570, 70000, "0700"}, {135570, 60000, "0700"}},
            {{65570, 70000}, {135570, 60000}},
            63522};
  }

  void MakeModel(const Layout& layout) {
    layout_ = layout;
    model_ = layout.gpt ? MakeGptDisk("model.img", layout.sectors, layout.parts)
                        : MakeDisk("model.img", layout.sectors, layout.parts);
    PutFat(model_, layout.data[0].first, layout.data[0].second, testkit::SampleFiles(5, 20000, 7));
    PutNtfs(model_, layout.data[1].first, layout.data[1].second, testkit::SampleFiles(5, 20000, 8));
    tableBefore_ = TableText(model_);
    dataBefore_.clear();
    for (const auto& [start, size] : layout.data) dataBefore_.push_back(testkit::Sha256Range(model_, start, size));
  }
  // The table as sfdisk reads it, without the image's name.
  static std::string TableText(const std::filesystem::path& path) {
    const testkit::TableDump dump = testkit::ReadTable(path);
    std::ostringstream out;
    out << dump.label << " " << dump.id << "\n";
    for (const testkit::TableEntry& p : dump.partitions)
      out << p.number << " " << p.start << " " << p.size << " " << p.type << " " << p.name << " " << p.uuid << " "
          << p.bootable << "\n";
    return out.str();
  }
  // Converts a fresh copy of the model whose n-th write fails (none for
  // n = 0), and every later one `laterFails` picks; with a member model, the
  // copy joins the group of a fresh copy of the member.
  Common::Error Convert(std::uint64_t n, std::function<bool(std::uint64_t)> laterFails = {}) {
    const auto faults = std::make_shared<WriteFaults>();
    disks_.clear();
    auto add = [&](const std::filesystem::path& model, const std::filesystem::path& copy, int index) -> auto& {
      testkit::RunOk({"cp", "--sparse=always", model.string(), copy.string()});
      testkit::FakeClassicDisk& disk = AddImage(copy.string(), static_cast<std::uint32_t>(index));
      disk.device = std::make_unique<FaultyImageDisk>(copy, faults, index);
      return disk;
    };
    image_ = dir_ / ("run" + std::to_string(n) + ".img");
    member_ = dir_ / ("member" + std::to_string(n) + ".img");
    if (!memberModel_.empty()) add(memberModel_, member_, 0);
    testkit::FakeClassicDisk& disk = add(model_, image_, memberModel_.empty() ? 0 : 1);
    Refresh();
    const Fdisk::Guid group = memberModel_.empty() ? Fdisk::Guid{} : Fdisk::GetDiskGroupGuid(*computer_);
    faults->Arm(n, std::move(laterFails));
    const Common::Error e = Fdisk::DeployLdmOnClassicDisk(disk.AsClassic(), group);
    written_ = faults->written;
    return e;
  }
  std::set<std::pair<std::uint64_t, std::uint64_t>> Volumes() const {
    return {layout_.data.begin(), layout_.data.end()};
  }
  // The images of the last run, the member first when there is one.
  std::vector<std::filesystem::path> Images() const {
    if (memberModel_.empty()) return {image_};
    return {member_, image_};
  }
  // The disks of the one group ldmtool finds on `images`, and its volumes.
  static std::pair<std::size_t, std::size_t> LdmToolGroup(const std::vector<std::filesystem::path>& images) {
    testkit::LdmTool tool(images);
    const auto groups = tool.Scan();
    if (groups.size() != 1) return {0, 0};
    const auto shown = tool.Show({"diskgroup", groups[0].get<std::string>()});
    return {shown["disks"].size(), shown["volumes"].size()};
  }
  // The judgement of a conversion `e` left on the image (and on the member).
  void Check(const Common::Error& e, bool privHeadsCleared = true) {
    for (std::size_t i = 0; i < layout_.data.size(); ++i)
      EXPECT_EQ(testkit::Sha256Range(image_, layout_.data[i].first, layout_.data[i].second), dataBefore_[i]) << i;
    if (!memberModel_.empty()) {
      EXPECT_EQ(testkit::Sha256Range(member_, 2048, 100000), memberData_);
    }
    const std::string tableAfter = TableText(image_);
    const testkit::Verdict verdict = layout_.gpt ? testkit::VerifyGpt(image_) : testkit::VerifyMbr(image_);
    EXPECT_TRUE(verdict.ok) << verdict.output;
    Refresh();
    Fdisk::PSLdmDriver* driver = LdmDriver();
    if (tableAfter == tableBefore_) {
      // The basic disk it was.
      EXPECT_TRUE(e.HasError());
      if (privHeadsCleared)
        for (std::uint64_t s : {std::uint64_t{6}, layout_.P + 1856, layout_.P + 2047})
          EXPECT_FALSE(IsPrivHead(image_, s)) << s;
      EXPECT_TRUE(testkit::LdmTool({image_}).Scan().empty());
      if (memberModel_.empty()) {
        if (driver) EXPECT_TRUE(driver->GetLdmComputer().GetGroups().empty());
        return;
      }
      // The group is the member's alone, for ldmtool and for the engine.
      EXPECT_EQ(LdmToolGroup(Images()), std::make_pair(std::size_t{1}, std::size_t{1}));
      ASSERT_NE(driver, nullptr);
      ASSERT_EQ(driver->GetLdmComputer().GetGroups().size(), 1u);
      EXPECT_EQ(driver->GetLdmComputer().GetGroups().front()->GetMembers().size(), 1u);
      return;
    }
    // Past the table: a dynamic disk whose volumes are the partitions, for
    // ldmtool and for the engine.
    SCOPED_TRACE("result " + std::to_string(e.GetCode()) + ", table before:\n" + tableBefore_ + "after:\n" +
                 tableAfter);
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->GetLdmComputer().GetGroups().size(), 1u);
    const Fdisk::ObjectId diskId = memberModel_.empty() ? 0 : 1;
    std::set<std::pair<std::uint64_t, std::uint64_t>> engine;
    for (auto& [id, portion] : Manager().GetHeadLayer()) {
      const auto* ldm = dynamic_cast<const Fdisk::LdmLocation*>(&portion.GetLocation());
      if (!ldm || portion.IsFree() || ldm->GetExtents().size() != 1) continue;
      const Fdisk::LdmExtent& x = ldm->GetExtents().begin()->second;
      if (x.diskId == diskId) engine.insert({x.start, x.length});
    }
    EXPECT_EQ(engine, Volumes());
    if (memberModel_.empty()) {
      EXPECT_EQ(ReadLdm(image_).partitions, Volumes());
      return;
    }
    EXPECT_EQ(LdmToolGroup(Images()), std::make_pair(std::size_t{2}, std::size_t{1} + layout_.data.size()));
    EXPECT_EQ(driver->GetLdmComputer().GetGroups().front()->GetMembers().size(), 2u);
  }
  // Fails each write in turn (only those to image `onlyImage` when it is
  // not negative).
  void Sweep(const Layout& layout, int onlyImage = -1) {
    MakeModel(layout);
    ASSERT_TRUE(Convert(0).IsOk());
    const auto writes = written_;
    ASSERT_GT(writes.size(), 10u);
    Check(Common::Error());
    for (const auto& image : Images()) std::filesystem::remove(image);
    for (std::uint64_t n = 1; n <= writes.size(); ++n) {
      if (onlyImage >= 0 && writes[n - 1].first != onlyImage) continue;
      SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes.size()) + ", to disk " +
                   std::to_string(writes[n - 1].first) + " at sector " + std::to_string(writes[n - 1].second));
      Check(Convert(n));
      for (const auto& image : Images()) std::filesystem::remove(image);
    }
  }

  Layout layout_;
  std::filesystem::path model_, image_;
  std::filesystem::path memberModel_, member_;  // a dynamic disk whose group the model joins
  std::string memberData_;
  std::string tableBefore_;
  std::vector<std::string> dataBefore_;
  std::vector<std::pair<int, std::uint64_t>> written_;  // the writes of the last conversion
};

TEST_F(ConvertFailingWriteTest, AtEachWriteOfAnMbrConversion) { Sweep(Mbr()); }
TEST_F(ConvertFailingWriteTest, AtEachWriteOfAGptConversion) { Sweep(Gpt()); }
TEST_F(ConvertFailingWriteTest, AtEachWriteOfAnMbrConversionThatReordersTheTable) { Sweep(MbrWithVendor()); }

// A disk joining a group: the records go to the member too. A failed write
// to the member (those to the joining disk are those of an MBR conversion)
// leaves the member's group as it was, or both disks in it.
TEST_F(ConvertFailingWriteTest, AtEachWriteOfADiskJoiningAGroup) {
  memberModel_ = MakeDisk("member.model", 200061, {{2048, 100000, "7"}});
  PutNtfs(memberModel_, 2048, 100000, testkit::SampleFiles(5, 20000, 9));
  ASSERT_TRUE(Deploy(memberModel_).IsOk());
  memberData_ = testkit::Sha256Range(memberModel_, 2048, 100000);
  Sweep(Mbr(), 0);
}

// A GPT commit cut at the backup array leaves a sound new primary table.
// When the former table cannot be written back either (no table write goes
// through any more), the disk stays the dynamic disk just written, its
// PRIVHEAD copies and records kept, and the failure is reported.
TEST_F(ConvertFailingWriteTest, GptCommitCutForGoodAtTheBackupKeepsTheDynamicDisk) {
  MakeModel(Gpt());
  ASSERT_TRUE(Convert(0).IsOk());
  const std::uint64_t lastUsable = Gpt().sectors - 34;
  const auto backup =
      std::find_if(written_.begin(), written_.end(), [&](const auto& w) { return w.second > lastUsable; });
  ASSERT_NE(backup, written_.end());
  const auto n = static_cast<std::uint64_t>(backup - written_.begin()) + 1;

  const Common::Error e = Convert(n, [&](std::uint64_t s) { return s < 34 || s > lastUsable; });

  EXPECT_EQ(e.GetCode(), testkit::kImageIoErrorId);
  // The backup table is the old one; readers take the sound new primary.
  EXPECT_EQ(ReadLdm(image_).partitions, Volumes());
  for (std::uint64_t s : {std::uint64_t{Gpt().P + 1856}, Gpt().P + 2047}) EXPECT_TRUE(IsPrivHead(image_, s)) << s;
  for (std::size_t i = 0; i < layout_.data.size(); ++i)
    EXPECT_EQ(testkit::Sha256Range(image_, layout_.data[i].first, layout_.data[i].second), dataBefore_[i]) << i;
  Refresh();
  ASSERT_NE(LdmDriver(), nullptr);
  ASSERT_EQ(LdmDriver()->GetLdmComputer().GetGroups().size(), 1u);
}

// Going back to basic writes the table first, then clears the PRIVHEAD
// copies. When a copy cannot be cleared the table already shows a basic
// disk: the failure is reported, and the member that remains no longer names
// the disk, for ldmtool as for the engine.
TEST_F(LdmConvertTest, UnclearablePrivHeadStillTakesTheDiskOutOfTheGroup) {
  struct Case {
    const char* name;
    bool gpt;
    std::vector<PartitionLayout> parts;
    std::uint64_t failing;  // the PRIVHEAD copy whose clearing write fails
  };
  const std::vector<Case> cases = {
      // MSR [34, 65570): the private region is [63522, 65570), copies at
      // P + 2047 and P + 1856.
      {"gpt", true, {{34, 65536, "0c01"}}, 63522 + 1856},
      // The last whole track ends at 200,024: P is 197,977; sector 6 fails.
      {"mbr", false, {{63, 2000, "de"}}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disks_.clear();
    const auto first = MakeDisk(testkit::TestName(c.name) + "_first.img", 200061, {{2048, 100000, "7"}});
    const auto second = c.gpt ? MakeGptDisk(testkit::TestName(c.name) + "_second.img", 200000, c.parts)
                              : MakeDisk(testkit::TestName(c.name) + "_second.img", 200061, c.parts);
    ASSERT_TRUE(Deploy(first).IsOk());
    testkit::FakeClassicDisk& two = AddImage(second.filename().string(), 1);
    two.address = {Fdisk::HDInterfaceType::Usb, 1, 2, 4};
    Refresh();
    ASSERT_TRUE(Fdisk::DeployLdmOnClassicDisk(two.AsClassic(), Fdisk::GetDiskGroupGuid(*computer_)).IsOk());
    ASSERT_TRUE(IsPrivHead(second, c.failing));
    computer_->AddErrorRegion({Fdisk::HDInterfaceType::Usb, 1, 2, 4},
                              Fdisk::ErrorSimulation::ErrorRegion{Fdisk::kIoWrite, c.failing, 1, 0, 0, 0});
    Refresh();

    EXPECT_EQ(RemoveDisks({1}).GetCode(), Msg::Id::LdmSectorTransferFailed);

    // The table names no LDM partition any more.
    if (c.gpt) {
      EXPECT_TRUE(testkit::VerifyGpt(second).ok) << testkit::VerifyGpt(second).output;
      EXPECT_EQ(GptParts(second), (std::vector<GptPart>{{34, 65569 - 2048, "0C01"}}));
    } else {
      const auto table = testkit::ReadTable(second);
      ASSERT_EQ(table.partitions.size(), 1u);
      EXPECT_EQ(table.partitions[0].type, "de");
    }
    // ldmtool, on the remaining member alone and on both disks, sees a
    // group of one disk.
    for (const std::vector<std::filesystem::path>& images :
         {std::vector<std::filesystem::path>{first}, std::vector<std::filesystem::path>{first, second}}) {
      testkit::LdmTool tool(images);
      const auto groups = tool.Scan();
      ASSERT_EQ(groups.size(), 1u);
      EXPECT_EQ(tool.Show({"diskgroup", groups[0].get<std::string>()})["disks"].size(), 1u);
    }
    // The engine reads both disks again the same way.
    Refresh();
    ASSERT_NE(LdmDriver(), nullptr);
    Fdisk::LdmComputer& ldm = LdmDriver()->GetLdmComputer();
    ASSERT_EQ(ldm.GetGroups().size(), 1u);
    ASSERT_EQ(ldm.GetGroups().front()->GetMembers().size(), 1u);
    EXPECT_EQ(ldm.GetGroups().front()->GetMembers().front()->GetDiskId(), 0u);
    Fdisk::LdmDisk* basic = ldm.FindDisk(1);
    ASSERT_NE(basic, nullptr);
    EXPECT_EQ(ldm.GetDiskState(*basic), Fdisk::LdmDiskState::kBasic);
  }
}

// The driver's deploy converts every disk it is handed. A disk that no
// target portion lies on refuses the whole request before any disk is
// written; handed the portions of both disks, the same call converts both.
TEST_F(LdmConvertTest, DeployRefusesADiskNoTargetPortionLiesOn) {
  const auto member = MakeDisk("member.img", 200061, {{2048, 50000, "7"}});
  ASSERT_TRUE(Deploy(member).IsOk());
  const auto first = MakeDisk("first.img", 200061, {{2048, 50000, "7"}});
  const auto second = MakeDisk("second.img", 200061, {{4096, 50000, "83"}});
  AddImage(first.string(), 1);
  AddImage(second.string(), 2);
  Refresh();
  const std::vector<std::filesystem::path> images = {member, first, second};
  std::vector<std::string> before;
  for (const auto& image : images) before.push_back(testkit::Sha256File(image));
  // The disk objects and portions of the computer as they are now: a
  // refresh makes them anew.
  auto twoDisks = [&] {
    Fdisk::DiskMap disks;
    for (auto& [id, disk] : computer_->GetDisks())
      if (id == 1 || id == 2) disks[id] = disk;
    return disks;
  };
  auto portionsOn = [&](const std::set<Fdisk::ObjectId>& ids) {
    Fdisk::PortionMap portions;
    for (const auto& [id, portion] : Manager().GetHeadLayer())
      if (ids.count(Fdisk::DescribeLowerPortion(portion).diskId)) portions.emplace(id, portion);
    return portions;
  };
  ASSERT_NE(LdmDriver(), nullptr);

  EXPECT_EQ(LdmDriver()->Deploy(computer_->GetDriverFactory(), twoDisks(), portionsOn({1}), {}).GetCode(),
            Msg::Id::LdmDiskNotInGroup);

  for (std::size_t i = 0; i < images.size(); ++i) EXPECT_EQ(testkit::Sha256File(images[i]), before[i]) << i;
  Refresh();
  ASSERT_TRUE(LdmDriver()->Deploy(computer_->GetDriverFactory(), twoDisks(), portionsOn({1, 2}), {}).IsOk());
  testkit::LdmTool tool(images);
  const auto groups = tool.Scan();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(tool.Show({"diskgroup", groups[0].get<std::string>()})["disks"].size(), 3u);
}

// Two PRIVHEAD copies are found through offsets in the header at sector 6.
// Going back to basic zeroes a copy only where a PRIVHEAD lies: an offset
// that points at a data sector, or past the end of the disk, leaves that
// sector alone, and the disk still becomes basic.
TEST_F(LdmConvertTest, DamagedCopyOffsetZeroesNoDataSector) {
  struct Case {
    const char* name;
    bool secondCopy;          // which offset is damaged: the second copy's, else the end copy's
    std::uint64_t pointsAt;   // the sector the damaged offset names
  };
  const std::uint64_t P = 197977;  // the last whole track ends at 200,024
  const std::vector<Case> cases = {
      {"second copy in the vendor partition", true, 100},
      {"end copy in the vendor partition", false, 1000},
      {"second copy past the end of the disk", true, 5000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disks_.clear();
    const auto image = MakeDisk(testkit::TestName(c.name) + ".img", 200061, {{63, 2000, "de"}});
    std::vector<std::uint8_t> pattern(2000 * 512);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + 3);
    testkit::WriteBytes(image, 63 * 512, pattern.data(), pattern.size());
    ASSERT_TRUE(Deploy(image).IsOk());
    auto head = testkit::ReadBytes(image, 6 * 512, 512);
    const auto view = Codec::ViewOver<Codec::Ldm::PrivHeadView>(head.data());
    // The intact copy: the one whose offset is left as it was.
    const std::uint64_t intact = P + (c.secondCopy ? view.EndCopyRelative() : view.SecondCopyRelative());
    if (c.secondCopy)
      view.SetSecondCopyRelative(c.pointsAt - P);
    else
      view.SetEndCopyRelative(c.pointsAt - P);
    testkit::WriteBytes(image, 6 * 512, head.data(), head.size());
    Refresh();

    ASSERT_EQ(RemoveDisks({0}).GetCode(), 0u);

    EXPECT_EQ(testkit::ReadBytes(image, 63 * 512, pattern.size()), pattern);
    const std::vector<std::uint8_t> zero(512, 0);
    for (std::uint64_t s : {std::uint64_t{6}, intact}) EXPECT_EQ(testkit::ReadBytes(image, s * 512, 512), zero) << s;
    const auto table = testkit::ReadTable(image);
    ASSERT_EQ(table.partitions.size(), 1u);
    EXPECT_EQ(table.partitions[0].type, "de");
  }
}

// The LDM layer takes no disk whose sectors are not 512 bytes.
TEST_F(LdmConvertTest, LargeSectorDiskIsRefusedUnchanged) {
  const auto image = dir_ / "4k.img";
  testkit::MakeSparseFile(image, 64ull << 20);
  // One primary entry of type 7 at sector 256 (of 4096 bytes), 8192 long.
  std::uint8_t mbr[512] = {};
  const std::uint8_t entry[16] = {0, 0, 0, 0, 0x07, 0, 0, 0, 0x00, 0x01, 0, 0, 0x00, 0x20, 0, 0};
  std::memcpy(mbr + 0x1BE, entry, sizeof entry);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  testkit::WriteBytes(image, 0, mbr, sizeof mbr);
  const std::string before = testkit::Sha256File(image);
  EXPECT_EQ(Deploy(image, 4096).GetCode(), Msg::Id::LdmDiskNotInGroup);
  EXPECT_EQ(testkit::Sha256File(image), before);
}

}  // namespace

namespace {

using ConvertGroupTest = ldmtest::LdmGroupTest;

// A disk that still holds a subdisk stays dynamic, byte for byte.
TEST_F(ConvertGroupTest, DiskWithAMirrorSubdiskStaysDynamic) {
  testkit::LdmGroupPlan plan;
  plan.disks = 2;
  const auto sd = [](int disk) { return testkit::LdmSubdiskPlan{disk, 0, 4096, 0, -1}; };
  plan.volumes = {
      {.name = "M", .size = 4096, .plexes = {{.layout = 2, .subdisks = {sd(0)}}, {.layout = 2, .subdisks = {sd(1)}}}}};
  Load(plan);
  const std::string before = testkit::Sha256File(set_.images[0]);
  Fdisk::DiskMap disks;
  for (auto& [id, disk] : computer_->GetDisks())
    if (id == Member(0).GetDiskId()) disks[id] = disk;
  const Fdisk::PortionMap head = Manager().GetHeadLayer();

  const Common::Error e = Driver().Remove(computer_->GetDriverFactory(), disks, head, {});

  EXPECT_EQ(e.GetCode(), Msg::Id::LdmDiskNotEmpty);
  EXPECT_EQ(testkit::Sha256File(set_.images[0]), before);
  EXPECT_EQ(LdmToolVolumes(), (std::set<std::string>{"M"}));
}

// Going back to basic on a GPT disk needs the disk's table in a GPT driver:
// without one the LDM partitions could not be deleted. The request is
// refused before anything is written, and the disk stays a member.
TEST_F(ConvertGroupTest, GptDiskWithoutItsTableIsNotMadeBasic) {
  testkit::LdmGroupPlan plan;
  plan.gpt = true;
  plan.disks = 2;
  Load(plan);
  std::vector<std::string> before;
  for (const auto& image : set_.images) before.push_back(testkit::Sha256File(image));
  const std::vector<std::string> group = Dump();
  Fdisk::PSDriverFactory withoutTables(computer_->GetDriverFactory()->GetStageId(),
                                       computer_->GetDriverFactory()->GetComputerId());

  EXPECT_EQ(Group().ConvertDiskToBasic(Member(0), &withoutTables).GetCode(), Msg::Id::LdmDiskNotInGroup);

  for (std::size_t i = 0; i < set_.images.size(); ++i) EXPECT_EQ(testkit::Sha256File(set_.images[i]), before[i]) << i;
  EXPECT_EQ(Dump(), group);
  EXPECT_EQ(Member(0).GetState(), Fdisk::LdmDiskState::kDynamic);
}

}  // namespace

namespace {

// Two members, a simple volume on each; disk 0 is dropped from the group's
// records by the cleanup removal.
class CleanupTest : public ldmtest::LdmGroupTest {
 protected:
  void SetUp() override {
    LdmGroupTest::SetUp();
    testkit::LdmGroupPlan plan;
    plan.disks = 2;
    const auto simple = [](const char* name, int disk) {
      return testkit::LdmVolumePlan{.name = name, .size = 4096,
                                    .plexes = {{.layout = 2, .subdisks = {{disk, 0, 4096, 0, -1}}}}};
    };
    plan.volumes = {simple("A", 0), simple("B", 1)};
    Load(plan);
  }
  Common::Error Cleanup(bool real) {
    Fdisk::DiskMap disks;
    const Fdisk::ObjectId dropped = Member(0).GetDiskId();
    for (auto& [id, disk] : computer_->GetDisks())
      if (id == dropped) disks[id] = disk;
    Fdisk::NamedVars::Bag params;
    static_cast<void>(params.Set(Fdisk::Keys::kRemoveCleanup, true));
    static_cast<void>(params.Set(Fdisk::Keys::kRealOperation, real));
    const Fdisk::PortionMap head = Manager().GetHeadLayer();
    return Driver().Remove(computer_->GetDriverFactory(), disks, head, params);
  }
};

TEST_F(CleanupTest, TheOtherMembersNoLongerNameTheDisk) {
  const std::string dropped = testkit::Sha256File(set_.images[0]);
  ASSERT_TRUE(Cleanup(true).IsOk());
  EXPECT_EQ(testkit::Sha256File(set_.images[0]), dropped);
  testkit::LdmTool remaining({set_.images[1]});
  const auto group = remaining.Show({"diskgroup", set_.groupGuid});
  EXPECT_EQ(group["disks"].size(), 1u);
  std::set<std::string> volumes;
  for (const auto& v : group["volumes"]) volumes.insert(v.get<std::string>());
  EXPECT_EQ(volumes, (std::set<std::string>{"B"}));
}

TEST_F(CleanupTest, WithoutRealOperationOnlyTheRecordsChange) {
  const std::string first = testkit::Sha256File(set_.images[0]);
  const std::string second = testkit::Sha256File(set_.images[1]);
  ASSERT_TRUE(Cleanup(false).IsOk());
  EXPECT_EQ(testkit::Sha256File(set_.images[0]), first);
  EXPECT_EQ(testkit::Sha256File(set_.images[1]), second);
  // In memory the group has lost the disk and volume A.
  EXPECT_EQ(Group().GetMembers().size(), 1u);
  EXPECT_EQ(Named("A"), nullptr);
  EXPECT_NE(Named("B"), nullptr);
}

}  // namespace
