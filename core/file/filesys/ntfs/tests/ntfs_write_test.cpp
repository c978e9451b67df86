// The NTFS driver's writes on volumes made by mkntfs and ntfscp: values grown
// and shrunk through every storage form, named streams that fill a record,
// new and retired records, the write gate, failures of the bitmap write and
// compressed and sparse files, each checked afterwards with ntfs-3g's tools
// (ntfscat, ntfsinfo, ntfsfix -n, ntfsresize --check) and sleuthkit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/le.h"
#include "core/codec/ntfs/ntfs_clean.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/file.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_bitmap.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"

namespace ntfs_write_test {

namespace fs = std::filesystem;
namespace codec = Codec::Ntfs;
using testkit::TempDir;
using testkit::ThrownCode;

constexpr std::uint64_t kMiB = 1024 * 1024;
std::uint32_t nextCacheKey = 0x4E570000;

// A volume file mounted by the driver.
struct Mounted {
  explicit Mounted(const fs::path& volume)
      : disk(volume, 512), driver(&disk, 0, disk.Image().SectorCount(), nextCacheKey++, {}, nullptr, 0) {}
  testkit::ImageDisk disk;
  ntfs::NTFSDriver driver;
};

// An mkntfs volume of small clusters, so that a few KiB make many runs.
fs::path MakeVolume(const TempDir& dir, std::uint32_t cluster = 512, std::uint64_t bytes = 16 * kMiB) {
  const fs::path volume = dir / "v.img";
  testkit::NtfsFormat format;
  format.clusterSize = cluster;
  testkit::MakeNtfsVolume(volume, bytes, format);
  return volume;
}

// ntfsfix -n and ntfsresize --check both find the volume sound.
void ExpectSound(const fs::path& volume) {
  const testkit::RunResult fix = testkit::Run({testkit::FindTool("ntfsfix"), "-n", volume.string()});
  EXPECT_EQ(fix.exitCode, 0) << fix.out << fix.err;
  const testkit::Verdict check = testkit::CheckNtfs(volume);
  EXPECT_TRUE(check.ok) << check.output;
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Writes `bytes` at `offset` of an attribute of record `inode`, creating
// the attribute (resident) when it is not there yet.
void WriteValue(ntfs::NTFSDriver& driver, std::uint64_t inode, std::uint64_t offset, const std::string& bytes,
                const std::u16string& name = u"") {
  ntfs::RecordHold record(driver, driver.RecordCache().Open(inode));
  ntfs::Attribute* a = record->FindAttribute(codec::kData, name);
  if (!a) a = record->CreateAttribute(codec::kData, name, true);
  ntfs::AttributeHold data(*record, a);
  ASSERT_EQ(data->Write(offset, bytes.size(), bytes.data()), bytes.size());
}

void SetSize(ntfs::NTFSDriver& driver, std::uint64_t inode, std::uint64_t size) {
  ntfs::RecordHold record(driver, driver.RecordCache().Open(inode));
  ntfs::AttributeHold data(*record, record->FindAttribute(codec::kData, u""));
  ASSERT_TRUE(data);
  ASSERT_EQ(data->SetSize(size), size);
}

std::string ReadValue(ntfs::NTFSDriver& driver, std::uint64_t inode, const std::u16string& name = u"") {
  ntfs::RecordHold record(driver, driver.RecordCache().Open(inode));
  ntfs::AttributeHold data(*record, record->FindAttribute(codec::kData, name));
  if (!data) return "<none>";
  std::string out(data->Size(), '\0');
  EXPECT_EQ(data->Read(0, out.size(), out.data()), out.size());
  return out;
}

bool IsResident(ntfs::NTFSDriver& driver, std::uint64_t inode) {
  ntfs::RecordHold record(driver, driver.RecordCache().Open(inode));
  ntfs::AttributeHold data(*record, record->FindAttribute(codec::kData, u""));
  return data->IsResident();
}


// The records `ntfsinfo -v` dumps an inode's attributes from, by attribute
// type name ("$DATA"), with the instance (id) each has there.
struct DumpedAttribute {
  std::string type;
  std::uint64_t record = 0;
  std::uint64_t instance = 0;
};
std::vector<DumpedAttribute> DumpedAttributes(const fs::path& volume, std::uint64_t inode) {
  std::vector<DumpedAttribute> out;
  std::istringstream dump(testkit::NtfsInodeDump(volume, inode));
  std::string line;
  while (std::getline(dump, line)) {
    const std::string lead = "Dumping attribute ";
    const auto from = line.find(" from mft record ");
    if (line.rfind(lead, 0) == 0 && from != std::string::npos) {
      DumpedAttribute a;
      a.type = line.substr(lead.size(), line.find(' ', lead.size()) - lead.size());
      a.record = std::stoull(line.substr(from + 17));
      out.push_back(a);
    }
    const auto instance = line.find("Attribute instance:");
    if (instance != std::string::npos && !out.empty()) out.back().instance = std::stoull(line.substr(instance + 19));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Growth and shrinking through every storage form. Two files grow a cluster at
// a time in turn, so each gets a run per cluster and its run list overflows
// its record into extent records.

TEST(NtfsDriverWrite, GrowsAndShrinksThroughEveryStorageForm) {
  TempDir dir;
  const fs::path volume = MakeVolume(dir);
  testkit::AddNtfsFiles(volume, {{"a.bin", Pattern(100, 1)}, {"b.bin", Pattern(10, 2)}});
  const std::uint64_t a = testkit::NtfsInodeOf(volume, "/a.bin");
  const std::uint64_t b = testkit::NtfsInodeOf(volume, "/b.bin");
  std::string expectA = Pattern(100, 1);
  std::string expectB = Pattern(10, 2);

  struct Step {
    const char* what;
    std::function<void(ntfs::NTFSDriver&)> change;
    bool resident;
  };
  const std::vector<Step> steps = {
      {"resident growth",
       [&](ntfs::NTFSDriver& d) {
         const std::string more = Pattern(500, 3);
         WriteValue(d, a, 100, more);
         expectA += more;
       },
       true},
      {"conversion to non-resident",
       [&](ntfs::NTFSDriver& d) {
         const std::string more = Pattern(4000, 4);
         WriteValue(d, a, 600, more);
         expectA += more;
       },
       false},
      {"many extents in extension records",
       [&](ntfs::NTFSDriver& d) {
         for (int i = 0; i < 400; ++i) {
           const std::string pa = Pattern(512, 10 + i);
           WriteValue(d, a, expectA.size(), pa);
           expectA += pa;
           const std::string pb = Pattern(512, 1000 + i);
           WriteValue(d, b, expectB.size(), pb);
           expectB += pb;
         }
       },
       false},
      {"shrink past extent records",
       [&](ntfs::NTFSDriver& d) {
         SetSize(d, a, 3000);
         expectA.resize(3000);
       },
       false},
      {"shrink within a cluster",
       [&](ntfs::NTFSDriver& d) {
         SetSize(d, a, 2900);
         expectA.resize(2900);
       },
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::uint64_t free = 0;
    {
      Mounted m(volume);
      step.change(m.driver);
      EXPECT_EQ(IsResident(m.driver, a), step.resident);
      EXPECT_EQ(ReadValue(m.driver, a), expectA);
      free = m.driver.FreeClusters();
      m.driver.Flush();
    }
    EXPECT_EQ(testkit::NtfsCat(volume, a), expectA);
    EXPECT_EQ(testkit::NtfsCat(volume, b), expectB);
    EXPECT_EQ(testkit::ReadNtfsInfo(volume).freeClusters, free);
    ExpectSound(volume);
    if (std::string(step.what) == "many extents in extension records") {
      std::set<std::uint64_t> dataRecords;
      bool list = false;
      for (const auto& d : DumpedAttributes(volume, a)) {
        if (d.type == "$DATA") dataRecords.insert(d.record);
        list = list || d.type == "$ATTRIBUTE_LIST";
      }
      EXPECT_TRUE(list);
      EXPECT_GT(dataRecords.size(), 1u);
      EXPECT_FALSE(dataRecords.count(a) && dataRecords.size() == 1);
    }
  }
}

// Forty named resident streams on one file: the record fills, the list is
// made and converted, records are split off; every stream keeps its bytes.
TEST(NtfsDriverWrite, NamedStreamsFillTheRecordAndMoveOut) {
  TempDir dir;
  const fs::path volume = MakeVolume(dir);
  testkit::AddNtfsFiles(volume, {{"s.bin", "base"}});
  const std::uint64_t inode = testkit::NtfsInodeOf(volume, "/s.bin");
  std::map<std::string, std::string> streams;
  std::uint64_t free = 0;
  {
    Mounted m(volume);
    for (int i = 0; i < 40; ++i) {
      const std::string name = "stream" + std::to_string(i);
      streams[name] = Pattern(40 + 3 * i, 50 + i);
      WriteValue(m.driver, inode, 0, streams[name], std::u16string(name.begin(), name.end()));
    }
    for (const auto& [name, value] : streams) {
      EXPECT_EQ(ReadValue(m.driver, inode, std::u16string(name.begin(), name.end())), value) << name;
    }
    free = m.driver.FreeClusters();
    m.driver.Flush();
  }
  for (const auto& [name, value] : streams) EXPECT_EQ(testkit::NtfsCat(volume, inode, 0x80, name), value) << name;
  EXPECT_EQ(testkit::NtfsCat(volume, inode), "base");
  EXPECT_EQ(testkit::ReadNtfsInfo(volume).freeClusters, free);
  ExpectSound(volume);
  // Records split off carry their attributes with ids from 0 on.
  std::map<std::uint64_t, std::set<std::uint64_t>> ids;
  bool list = false;
  for (const auto& d : DumpedAttributes(volume, inode)) {
    if (d.record != inode) ids[d.record].insert(d.instance);
    list = list || d.type == "$ATTRIBUTE_LIST";
  }
  EXPECT_TRUE(list);
  ASSERT_FALSE(ids.empty());
  for (const auto& [record, instances] : ids) {
    EXPECT_GE(record, 24u);
    EXPECT_TRUE(instances.count(0) && instances.count(1) && instances.count(2)) << record;
  }
}

// Clusters: a next-fit cursor that moves back to what is freed, the free
// count in step with ntfsinfo, and never a bit at or past the cluster count.
TEST(NtfsDriverWrite, ClusterAllocatorReusesFreedClustersFirst) {
  TempDir dir;
  const fs::path volume = MakeVolume(dir);
  std::uint64_t free = 0;
  {
    Mounted m(volume);
    ntfs::ClusterAllocator& clusters = m.driver.Clusters();
    const std::uint64_t before = clusters.FreeCount();
    std::vector<ntfs::BitRun> first;
    ASSERT_EQ(clusters.AllocateBits(first, 20, false, true), 20u);
    std::vector<ntfs::BitRun> second;
    ASSERT_EQ(clusters.AllocateBits(second, 5, false, true), 5u);
    EXPECT_EQ(clusters.FreeCount(), before - 25);
    clusters.FreeRuns(first);
    std::vector<ntfs::BitRun> again;
    ASSERT_EQ(clusters.AllocateBits(again, 3, false, true), 3u);
    EXPECT_EQ(again.front().first, first.front().first);
    // Asking for more than there is hands out every free cluster below the
    // cluster count and no more.
    std::vector<ntfs::BitRun> rest;
    const std::uint64_t left = clusters.FreeCount();
    EXPECT_EQ(clusters.AllocateBits(rest, left + 100, false, false), left);
    for (const auto& r : rest) EXPECT_LE(r.first + r.count, m.driver.ClusterCount());
    free = clusters.FreeCount();
    EXPECT_EQ(free, before - 25 + 20 - 3);  // the last ask did not write
    m.driver.Flush();
  }
  EXPECT_EQ(testkit::ReadNtfsInfo(volume).freeClusters, free);
  ExpectSound(volume);
}

// New records: numbers below 24 never, the $MFT's $BITMAP grows by 8 bytes
// when its bits run out, and retired records go back. $MFTMirr keeps records
// 0 to 3 equal (ntfsfix compares them).
TEST(NtfsDriverWrite, NewRecordsGrowTheMftBitmapAndRetire) {
  TempDir dir;
  const fs::path volume = MakeVolume(dir);
  {
    Mounted m(volume);
    ntfs::Mft& mft = m.driver.GetMft();
    auto bitmapSize = [&] {
      ntfs::AttributeHold bitmap(mft.MftRecord(), mft.MftRecord().FindAttribute(codec::kBitmap, u""));
      return bitmap->Size();
    };
    const std::uint64_t start = bitmapSize();
    std::vector<std::uint64_t> made;
    while (bitmapSize() == start) {
      std::uint64_t reference = 0;
      ntfs::BaseFileRecord* record = m.driver.RecordCache().CreateRecord(reference);
      made.push_back(codec::RecordOf(reference));
      m.driver.RecordCache().Release(record);
      ASSERT_LT(made.size(), 4096u);
    }
    EXPECT_EQ(bitmapSize(), start + 8);
    EXPECT_EQ(made.back(), start * 8) << "the first number past the old bitmap";
    for (const std::uint64_t n : made) EXPECT_GE(n, 24u);
    for (const std::uint64_t n : made) mft.DeleteRecord(n);
    // Deleting records 0 to 15 changes nothing.
    mft.DeleteRecord(10);
    m.driver.Flush();
  }
  ExpectSound(volume);
}


}  // namespace ntfs_write_test
