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

#include "core/codec/ntfs/ntfs_clean.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/file.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_bitmap.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "core/file/filesys/ntfs/ntfs_logfile.h"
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


// The $MFT's run list outgrows record 0 when the MFT grows over free space cut
// into single clusters: the runs past the clusters of records 0 to 15 move to
// record 15, later ones to further extension records, and ntfs-3g reads the
// whole MFT through the new attribute list (a file it adds afterwards lands
// in the moved part).
std::vector<ntfs::Run> MftRuns(ntfs::NTFSDriver& driver) {
  ntfs::BaseFileRecordImpl& mft = driver.GetMft().MftRecord();
  ntfs::AttributeHold data(mft, mft.FindAttribute(codec::kData, u""));
  std::vector<ntfs::Run> out;
  for (auto* e = dynamic_cast<ntfs::NonresAttribute*>(data.get()); e; e = e->NextExtent()) {
    for (const ntfs::Run& r : e->Runs().Runs()) {
      if (!out.empty() && out.back().lcn + static_cast<std::int64_t>(out.back().length) == r.lcn) {
        out.back().length += r.length;
      } else {
        out.push_back(r);
      }
    }
  }
  return out;
}

// Takes every free cluster and gives back every other one: whatever is
// allocated next comes one cluster at a time. Returns the clusters kept.
std::vector<ntfs::BitRun> CutFreeSpace(ntfs::NTFSDriver& driver) {
  ntfs::ClusterAllocator& clusters = driver.Clusters();
  std::vector<ntfs::BitRun> all;
  clusters.AllocateBits(all, clusters.FreeCount(), false, true);
  std::vector<ntfs::BitRun> kept;
  for (const ntfs::BitRun& r : all) {
    for (std::uint64_t c = r.first; c < r.first + r.count; ++c) {
      if (c % 2) {
        clusters.Free(c, 1);
      } else {
        kept.push_back({c, 1});
      }
    }
  }
  return kept;
}

TEST(NtfsDriverWrite, MftDataMovesOutWhenRecordZeroFills) {
  for (const std::uint32_t cluster : {512u, 4096u}) {
    SCOPED_TRACE(cluster);
    TempDir dir;
    const fs::path volume = MakeVolume(dir, cluster, 32 * kMiB);
    const std::uint64_t keptVcns = (16u * 1024 + cluster - 1) / cluster;
    testkit::AddNtfsFiles(volume, {{"before.bin", Pattern(7000, 21)}});
    const std::uint64_t before = testkit::NtfsInodeOf(volume, "/before.bin");
    std::uint64_t free = 0;
    std::vector<ntfs::Run> runs;
    {
      Mounted m(volume);
      const std::vector<ntfs::BitRun> kept = CutFreeSpace(m.driver);
      ntfs::Mft& mft = m.driver.GetMft();
      std::vector<std::uint64_t> made;
      // Until the MFT spans record 0, record 15 and one more extension record.
      while (mft.MftRecord().ExtensionRecords().size() < 2) {
        std::uint64_t reference = 0;
        m.driver.RecordCache().Release(m.driver.RecordCache().CreateRecord(reference));
        made.push_back(codec::RecordOf(reference));
        ASSERT_LT(made.size(), 4000u);
      }
      const auto extensions = mft.MftRecord().ExtensionRecords();
      EXPECT_EQ(extensions.front(), 15u);
      EXPECT_GE(extensions.back(), 24u);
      for (const std::uint64_t n : made) mft.DeleteRecord(n);
      m.driver.Clusters().FreeRuns(kept);
      {
        // Record 0 keeps exactly the runs of records 0 to 15.
        ntfs::AttributeHold data(mft.MftRecord(), mft.MftRecord().FindAttribute(codec::kData, u""));
        auto* first = dynamic_cast<ntfs::NonresAttribute*>(data.get());
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->LastVcn() + 1, keptVcns);
      }
      runs = MftRuns(m.driver);
      EXPECT_GT(runs.size(), 150u);
      free = m.driver.FreeClusters();
      m.driver.Flush();
    }
    EXPECT_EQ(testkit::ReadNtfsInfo(volume).freeClusters, free);
    ExpectSound(volume);
    // ntfsinfo lists each extent's runs apart: touching runs are joined.
    std::vector<testkit::NtfsRun> oracle;
    for (const testkit::NtfsRun& r : testkit::NtfsInfoRunList(volume, 0)) {
      if (!oracle.empty() && oracle.back().lcn + oracle.back().length == r.lcn) {
        oracle.back().length += r.length;
      } else {
        oracle.push_back(r);
      }
    }
    ASSERT_EQ(oracle.size(), runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(oracle[i].lcn, static_cast<std::uint64_t>(runs[i].lcn)) << i;
      EXPECT_EQ(oracle[i].length, runs[i].length) << i;
    }
    std::set<std::uint64_t> dataRecords;
    bool list = false;
    for (const auto& d : DumpedAttributes(volume, 0)) {
      if (d.type == "$DATA") dataRecords.insert(d.record);
      list = list || d.type == "$ATTRIBUTE_LIST";
    }
    EXPECT_TRUE(list);
    EXPECT_TRUE(dataRecords.count(0) && dataRecords.count(15)) << testkit::NtfsInodeDump(volume, 0);
    EXPECT_GE(dataRecords.size(), 3u);
    EXPECT_EQ(testkit::NtfsCat(volume, before), Pattern(7000, 21));
    // ntfs-3g adds a file in the part of the MFT record 0 no longer maps.
    testkit::AddNtfsFiles(volume, {{"after.bin", Pattern(3000, 22)}});
    const std::uint64_t after = testkit::NtfsInodeOf(volume, "/after.bin");
    EXPECT_GE(after, 16u);
    EXPECT_EQ(testkit::NtfsCat(volume, after), Pattern(3000, 22));
    // sleuthkit finds the record through the $MFT's attribute list too.
    EXPECT_EQ(testkit::ReadNtfsData(volume, std::to_string(after)), Pattern(3000, 22));
    {
      Mounted m(volume);
      EXPECT_EQ(ReadValue(m.driver, after), Pattern(3000, 22));
    }
    ExpectSound(volume);
  }
}

// Record 15 holding anything (here a link count) is never taken: the
// growth that needs it fails with "disk full", and the MFT, record 15 and
// the free space stay as they were.
TEST(NtfsDriverWrite, MftGrowthStopsWhenRecord15IsTaken) {
  TempDir dir;
  const fs::path volume = MakeVolume(dir);
  testkit::AddNtfsFiles(volume, {{"before.bin", Pattern(7000, 23)}});
  testkit::PatchNtfsRecord(volume, 15, [](std::span<std::uint8_t> r) {
    Codec::ViewOver<codec::FileRecordHeadView>(r.data()).SetLinkCount(1);
  });
  const std::string record15 = testkit::NtfsInodeDump(volume, 15);
  std::uint64_t free = 0;
  {
    Mounted m(volume);
    free = m.driver.FreeClusters();
    const std::vector<ntfs::BitRun> kept = CutFreeSpace(m.driver);
    ntfs::Mft& mft = m.driver.GetMft();
    std::vector<std::uint64_t> made;
    Common::MessageId failure = 0;
    while (failure == 0) {
      failure = ThrownCode([&] {
        std::uint64_t reference = 0;
        m.driver.RecordCache().Release(m.driver.RecordCache().CreateRecord(reference));
        made.push_back(codec::RecordOf(reference));
      });
      ASSERT_LT(made.size(), 3000u);
    }
    EXPECT_EQ(failure, Msg::Id::FileDiskFull);
    EXPECT_TRUE(mft.MftRecord().ExtensionRecords().empty());
    for (const std::uint64_t n : made) mft.DeleteRecord(n);
    m.driver.Clusters().FreeRuns(kept);
    // What the MFT took for the records made stays with it.
    EXPECT_LE(m.driver.FreeClusters(), free);
    free = m.driver.FreeClusters();
    m.driver.Flush();
  }
  EXPECT_EQ(testkit::ReadNtfsInfo(volume).freeClusters, free);
  ExpectSound(volume);
  EXPECT_EQ(testkit::NtfsInodeDump(volume, 15), record15);
  EXPECT_EQ(testkit::NtfsCat(volume, testkit::NtfsInodeOf(volume, "/before.bin")), Pattern(7000, 23));
}

// Hard links: two new names (a Win32 name and its DOS partner) raise the
// link count; deleting the Win32 name takes its partner along and leaves the
// record as ntfs-3g made it.
TEST(NtfsDriverWrite, LinksComeAndGoWithTheirPartner) {
  TempDir dir;
  const fs::path volume = MakeVolume(dir);
  testkit::AddNtfsFiles(volume, {{"linked.bin", "data"}});
  const std::uint64_t inode = testkit::NtfsInodeOf(volume, "/linked.bin");
  const auto value = [](const std::u16string& name, std::uint8_t nameSpace, std::uint64_t parent) {
    std::vector<std::uint8_t> v = ntfs::MakeFileNameValue(name);
    const auto head = Codec::ViewOver<codec::FileNameHeadView>(v.data());
    head.SetParent(parent);
    head.SetNameSpace(nameSpace);
    return v;
  };
  const auto links = [](ntfs::NTFSDriver& d, std::uint64_t n) {
    ntfs::RecordHold record(d, d.RecordCache().Open(n));
    return codec::DecodeFileRecordHeader(record->GetHeader()).linkCount;
  };
  {
    Mounted m(volume);
    const std::uint64_t root = m.driver.RootDirectoryId();
    {
      ntfs::RecordHold record(m.driver, m.driver.RecordCache().Open(inode));
      record->CreateLink(value(u"Other Name.txt", 1, root));
      record->CreateLink(value(u"OTHERN~1.TXT", 2, root));
    }
    EXPECT_EQ(links(m.driver, inode), 3);
    {
      ntfs::RecordHold record(m.driver, m.driver.RecordCache().Open(inode));
      // A name of another parent is no link of this one.
      EXPECT_EQ(ThrownCode([&] { (void)record->DeleteLink(value(u"other name.txt", 1, root + 1)); }),
                Msg::Id::FileCorrupted);
      const auto removed = record->DeleteLink(value(u"other name.txt", 1, root));
      EXPECT_TRUE(removed.name == u"Other Name.txt");
      EXPECT_TRUE(removed.partner == u"OTHERN~1.TXT");
    }
    EXPECT_EQ(links(m.driver, inode), 1);
    EXPECT_EQ(ReadValue(m.driver, inode), "data");
    m.driver.Flush();
  }
  EXPECT_EQ(testkit::NtfsCat(volume, inode), "data");
  std::size_t names = 0;
  for (const auto& d : DumpedAttributes(volume, inode)) names += d.type == "$FILE_NAME";
  EXPECT_EQ(names, 1u);
  ExpectSound(volume);
}

// Adding and deleting attributes: a $FILE_NAME is indexed and counts as a
// link while it is there; other types leave the link count alone; an
// attribute someone else holds is kept when only a sole holder may delete.
TEST(NtfsDriverWrite, AddedAndDeletedAttributesKeepTheLinkCount) {
  TempDir dir;
  const fs::path volume = MakeVolume(dir);
  testkit::AddNtfsFiles(volume, {{"f.bin", "data"}});
  const std::uint64_t inode = testkit::NtfsInodeOf(volume, "/f.bin");
  const auto links = [](ntfs::BaseFileRecord& r) { return codec::DecodeFileRecordHeader(r.GetHeader()).linkCount; };
  {
    Mounted m(volume);
    ntfs::RecordHold record(m.driver, m.driver.RecordCache().Open(inode));
    ntfs::Attribute* name = record->AddAttribute(codec::kFileName, u"", true);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(links(*record), 2);
    EXPECT_EQ(codec::DecodeAttributeHeader(name->GetHeader()).residentFlags, codec::kResidentIndexed);
    EXPECT_EQ(record->DeleteAttribute(name, false), nullptr);
    EXPECT_EQ(links(*record), 1);

    ntfs::Attribute* side = record->AddAttribute(codec::kData, u"side", true);
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(links(*record), 1);
    ntfs::Attribute* again = record->FindAttribute(codec::kData, u"side");
    EXPECT_EQ(record->DeleteAttribute(side, true), side) << "held twice: kept";
    record->ReleaseAttribute(again);
    EXPECT_EQ(record->DeleteAttribute(side, true), nullptr);
    EXPECT_EQ(record->FindAttribute(codec::kData, u"side"), nullptr);
    EXPECT_EQ(links(*record), 1);
    m.driver.Flush();
  }
  std::size_t names = 0;
  std::size_t data = 0;
  for (const auto& d : DumpedAttributes(volume, inode)) {
    names += d.type == "$FILE_NAME";
    data += d.type == "$DATA";
  }
  EXPECT_EQ(names, 1u);
  EXPECT_EQ(data, 1u);
  EXPECT_EQ(testkit::NtfsCat(volume, inode), "data");
  ExpectSound(volume);
}

// ---------------------------------------------------------------------------
// The write gate

// A restart page of 4096 bytes (version 1.1, update sequence on) with one
// client "NTFS", in use or free, for a log of `logBytes` bytes.
std::vector<std::uint8_t> RestartPage(std::uint64_t logBytes, std::uint16_t flags, bool inUse, std::uint64_t current,
                                      std::uint64_t oldest, std::uint64_t restart) {
  std::vector<std::uint8_t> page(4096);
  codec::RestartPageHeader h;
  h.magic = codec::kRestartMagic;
  h.usaOffset = 0x1E;
  h.usaCount = 9;
  h.systemPageSize = 4096;
  h.logPageSize = 4096;
  h.restartAreaOffset = 0x30;
  h.minorVersion = 1;
  h.majorVersion = 1;
  codec::EncodeRestartPageHeader(h, page);
  codec::SetUpdateSequenceNumber(page, 1);
  codec::RestartArea area;
  area.currentLsn = current;
  area.logClients = 1;
  area.clientFreeList = inUse ? codec::kNoLogClient : 0;
  area.clientInUseList = inUse ? 0 : codec::kNoLogClient;
  area.flags = flags;
  area.sequenceNumberBits = 67 - static_cast<std::uint32_t>(std::bit_width(logBytes));
  area.restartAreaLength = 0x40 + 160;
  area.clientArrayOffset = 0x40;
  codec::EncodeRestartArea(area, std::span<std::uint8_t>(page).subspan(0x30));
  const auto tail = Codec::ViewOver<codec::RestartAreaTailView>(page.data() + 0x30);
  tail.SetFileSize(logBytes);
  tail.SetRecordHeaderLength(0x30);
  tail.SetLogPageDataOffset(0x40);
  const auto client = Codec::ViewOver<codec::LogClientView>(page.data() + 0x30 + area.clientArrayOffset);
  client.SetOldestLsn(oldest);
  client.SetClientRestartLsn(restart);
  client.SetPreviousClient(codec::kNoLogClient);
  client.SetNextClient(codec::kNoLogClient);
  const std::u16string_view name = u"NTFS";
  client.SetNameLength(static_cast<std::uint32_t>(2 * name.size()));
  for (std::size_t i = 0; i < name.size(); ++i) client.SetName(i, name[i]);
  EXPECT_TRUE(codec::ApplyFixups(page));
  return page;
}

// Writes bytes over the start of $LogFile's data, straight into the volume file.
void PutLogHead(const fs::path& volume, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  const auto runs = testkit::NtfsAttributeRuns(volume, codec::kLogFileRecord, codec::kData);
  ASSERT_FALSE(runs.empty());
  std::fstream f(volume, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(runs.front().lcn * testkit::NtfsClusterBytes(volume) + offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::uint64_t LogBytes(const fs::path& volume) { return testkit::NtfsCat(volume, codec::kLogFileRecord).size(); }

// $LogFile as a file object: read in pieces it is what ntfscat reads;
// seeking from the end stops reads at the data size; a position past the end
// stores "end of file" and the object then does nothing; a write lands
// where it was aimed.
TEST(NtfsDriverLogFile, ReadsSeeksAndWritesLikeAFile) {
  TempDir dir;
  const fs::path volume = MakeVolume(dir);
  const std::string log = testkit::NtfsCat(volume, codec::kLogFileRecord);
  ASSERT_GT(log.size(), 70000u);
  const std::string patch = Pattern(3000, 31);
  {
    Mounted m(volume);
    {
      ntfs::LogFile file(m.driver);
      ASSERT_FALSE(file.Failed());
      EXPECT_EQ(file.GetSize(), log.size());
      std::string read;
      std::vector<char> piece(7001);
      for (std::uint32_t done = 1; done != 0;) {
        file.Read(piece.data(), static_cast<std::uint32_t>(piece.size()), done);
        read.append(piece.data(), done);
      }
      EXPECT_EQ(read, log);
      EXPECT_EQ(file.SeekEnd(-100), log.size() - 100);
      std::uint32_t done = 0;
      file.Read(piece.data(), 200, done);
      EXPECT_EQ(done, 100u);
      EXPECT_EQ(file.GetPosition(), log.size());

      EXPECT_EQ(file.SeekSet(65536), 65536u);
      file.Write(patch.data(), static_cast<std::uint32_t>(patch.size()), done);
      EXPECT_EQ(done, patch.size());
      EXPECT_EQ(file.GetPosition(), 65536u + patch.size());

      file.SeekSet(static_cast<std::int64_t>(log.size()) + 1);
      file.Read(piece.data(), 10, done);
      EXPECT_EQ(done, 0u);
      EXPECT_EQ(file.LastError().GetCode(), Msg::Id::FileEndOfFile);
      EXPECT_EQ(file.SeekSet(0), log.size() + 1) << "a stored error stops seeking";
      file.Write(patch.data(), 10, done);
      EXPECT_EQ(done, 0u);
    }
    m.driver.Flush();
  }
  std::string expect = log;
  expect.replace(65536, patch.size(), patch);
  EXPECT_EQ(testkit::NtfsCat(volume, codec::kLogFileRecord), expect);
  ExpectSound(volume);
}

// A volume the gate refuses is never written: the first cached and the
// first uncached write both fail, and the volume file stays the same.
TEST(NtfsDriverWriteGate, RefusesAnUncleanVolumeBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"dirty flag",
       [](const fs::path& v) {
         testkit::PatchNtfsRecord(v, codec::kVolumeRecord, [](std::span<std::uint8_t> r) {
           const std::size_t at = testkit::FindNtfsAttribute(r, codec::kVolumeInformation);
           const auto h = codec::DecodeAttributeHeader(r.subspan(at));
           r[at + h.valueOffset + codec::kVolumeFlagsOffset] |= codec::kVolumeDirty;
         });
       }},
      {"hibernated", [](const fs::path& v) { testkit::AddNtfsFiles(v, {{"hiberfil.sys", "HIBR" + Pattern(9000, 7)}}); }},
      {"resumed", [](const fs::path& v) { testkit::AddNtfsFiles(v, {{"hiberfil.sys", "wake" + Pattern(300, 8)}}); }},
      {"client in use without the clean flag",
       [](const fs::path& v) {
         const std::uint64_t log = LogBytes(v);
         PutLogHead(v, 0, RestartPage(log, 0, true, 0x500, 0x400, 0x450));
         PutLogHead(v, 4096, RestartPage(log, 0, true, 0x480, 0x400, 0x450));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path volume = MakeVolume(dir);
    testkit::AddNtfsFiles(volume, {{"small.bin", "tiny"}, {"big.bin", Pattern(8192, 9)}});
    const std::uint64_t small = testkit::NtfsInodeOf(volume, "/small.bin");
    const std::uint64_t big = testkit::NtfsInodeOf(volume, "/big.bin");
    c.spoil(volume);
    const std::string before = testkit::Sha256File(volume);
    {
      Mounted m(volume);
      EXPECT_EQ(ThrownCode([&] { WriteValue(m.driver, small, 0, "changed"); }), Msg::Id::FileVolumeUnclean);
      alignas(4096) static std::uint8_t sector[4096] = {1, 2, 3};
      ntfs::RecordHold record(m.driver, m.driver.RecordCache().Open(big));
      ntfs::AttributeHold data(*record, record->FindAttribute(codec::kData, u""));
      EXPECT_EQ(ThrownCode([&] { (void)data->WriteNoCache(0, 512, sector); }), Msg::Id::FileVolumeUnclean);
      EXPECT_FALSE(m.driver.LogPrepared());
      m.driver.Flush();
    }
    EXPECT_EQ(testkit::Sha256File(volume), before);
  }
}

// A clean volume: an mkntfs log (all 0xFF) stays as it is; restart pages
// with the clean flag get the NTFS client's positions cleared, the current
// LSN lowered to the oldest position, and stay valid restart pages.
TEST(NtfsDriverWriteGate, ClearsTheClientPositionsOfACleanLog) {
  struct Case {
    const char* name;
    bool fabricate;
    bool pageAtZero;
    bool recordPageFirst;  // a log record page at 0 ends the search
  };
  for (const Case c : {Case{"mkntfs log", false, true, false}, Case{"two restart pages", true, true, false},
                       Case{"only the second page", true, false, false},
                       Case{"log record page first", true, false, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path volume = MakeVolume(dir);
    testkit::AddNtfsFiles(volume, {{"small.bin", "tiny"}});
    const std::uint64_t small = testkit::NtfsInodeOf(volume, "/small.bin");
    const std::uint64_t log = LogBytes(volume);
    if (c.fabricate) {
      if (c.pageAtZero) PutLogHead(volume, 0, RestartPage(log, codec::kRestartAreaClean, true, 0x900, 0x200, 0x100));
      PutLogHead(volume, 4096, RestartPage(log, codec::kRestartAreaClean, true, 0x800, 0x300, 0x300));
      if (c.recordPageFirst) PutLogHead(volume, 0, {'R', 'C', 'R', 'D'});
    }
    const std::string logBefore = testkit::NtfsCat(volume, codec::kLogFileRecord);
    {
      Mounted m(volume);
      WriteValue(m.driver, small, 0, "changed");
      EXPECT_TRUE(m.driver.LogPrepared());
      m.driver.Flush();
    }
    ExpectSound(volume);
    EXPECT_EQ(testkit::NtfsCat(volume, small), "changed");
    const std::string logAfter = testkit::NtfsCat(volume, codec::kLogFileRecord);
    if (!c.fabricate || c.recordPageFirst) {
      EXPECT_EQ(logAfter, logBefore);
      continue;
    }
    // Only the first 8 KiB (the two pages) changed.
    EXPECT_EQ(logAfter.substr(8192), logBefore.substr(8192));
    for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{4096}}) {
      std::vector<std::uint8_t> page(logAfter.begin() + at, logAfter.begin() + at + 4096);
      if (at == 0 && !c.pageAtZero) {
        EXPECT_EQ(logAfter.substr(0, 4096), logBefore.substr(0, 4096));
        continue;
      }
      ASSERT_TRUE(codec::RemoveFixups(page, 0x1E)) << at;
      const auto area = codec::DecodeRestartArea(std::span<const std::uint8_t>(page).subspan(0x30));
      EXPECT_EQ(area.currentLsn, at == 0 ? 0x100u : 0x300u) << at;
      const auto client = Codec::ViewOver<codec::ConstLogClientView>(page.data() + 0x30 + area.clientArrayOffset);
      EXPECT_EQ(client.OldestLsn(), 0u);
      EXPECT_EQ(client.ClientRestartLsn(), 0u);
    }
    EXPECT_EQ(codec::DecideLogState(std::span<const std::uint8_t>(
                  reinterpret_cast<const std::uint8_t*>(logAfter.data()), std::min<std::size_t>(logAfter.size(), codec::kLogHeadBytes))),
              codec::LogState::Clean);
  }
}

// ---------------------------------------------------------------------------
// Failures and stale clusters

// A $Bitmap write that fails makes the growth fail and takes nothing: the
// value, the free count and (once the sector works again) the volume are as
// before, with no cluster both used and free.
TEST(NtfsDriverWrite, FailedBitmapWriteTakesNothing) {
  TempDir dir;
  const fs::path volume = MakeVolume(dir);
  testkit::AddNtfsFiles(volume, {{"a.bin", "short"}});
  const std::uint64_t a = testkit::NtfsInodeOf(volume, "/a.bin");
  const auto bitmapRuns = testkit::NtfsAttributeRuns(volume, codec::kBitmapRecord, codec::kData);
  ASSERT_FALSE(bitmapRuns.empty());
  const std::uint64_t bitmapSector = bitmapRuns.front().lcn * testkit::NtfsClusterBytes(volume) / 512;
  std::uint64_t free = 0;
  {
    Mounted m(volume);
    WriteValue(m.driver, a, 0, "first");  // the gate and the write test pass
    free = m.driver.FreeClusters();
    m.disk.SetFailWrites(true);
    m.disk.FailSector(bitmapSector);
    EXPECT_EQ(ThrownCode([&] { WriteValue(m.driver, a, 0, Pattern(20000, 3)); }), Msg::Id::FileWriteError);
    EXPECT_EQ(ReadValue(m.driver, a), "first");
    EXPECT_TRUE(IsResident(m.driver, a));
    EXPECT_EQ(m.driver.FreeClusters(), free);
    m.disk.Image().ClearBadSectors();
    m.disk.SetFailWrites(false);
    EXPECT_EQ(ThrownCode([&] { m.driver.Flush(); }), Msg::Id::FileWriteError) << "the failure is reported once";
    m.driver.Flush();
  }
  EXPECT_EQ(testkit::NtfsCat(volume, a), "first");
  EXPECT_EQ(testkit::ReadNtfsInfo(volume).freeClusters, free);
  ExpectSound(volume);
}

// Clusters given back and taken again by a growing file held a pattern: the
// grown bytes read as zeros, here and for ntfscat.
TEST(NtfsDriverWrite, GrowingOverReusedClustersReadsZeros) {
  TempDir dir;
  const fs::path volume = MakeVolume(dir);
  testkit::AddNtfsFiles(volume, {{"old.bin", Pattern(65536, 4)}, {"new.bin", Pattern(2000, 5)}});
  const std::uint64_t oldFile = testkit::NtfsInodeOf(volume, "/old.bin");
  const std::uint64_t newFile = testkit::NtfsInodeOf(volume, "/new.bin");
  std::string expect = Pattern(2000, 5);
  expect.resize(70000, '\0');
  {
    Mounted m(volume);
    SetSize(m.driver, oldFile, 0);
    SetSize(m.driver, newFile, 70000);
    EXPECT_EQ(ReadValue(m.driver, newFile), expect);
    m.driver.Flush();
  }
  EXPECT_EQ(testkit::NtfsCat(volume, newFile), expect);
  EXPECT_EQ(testkit::NtfsCat(volume, oldFile), "");
  ExpectSound(volume);
}

// ---------------------------------------------------------------------------
// Compressed and sparse files

std::uint32_t StandardInformationBits(ntfs::NTFSDriver& driver, std::uint64_t inode) {
  ntfs::RecordHold record(driver, driver.RecordCache().Open(inode));
  ntfs::AttributeHold si(*record, record->FindAttribute(codec::kStandardInformation, u""));
  std::uint8_t value[codec::StandardInformationView::kSize] = {};
  EXPECT_EQ(si->Read(0, sizeof value, value), sizeof value);
  return Codec::ViewOver<codec::ConstStandardInformationView>(value).FileAttributes();
}

// The first change of a compressed file stores it plain: an overwrite in
// the middle, then a truncation; no compression method, unit or file bit
// is left. A write into the hole of a sparse file allocates just there.
TEST(NtfsDriverWrite, CompressedAndSparseFilesTakeWrites) {
  const fs::path wim = testkit::SourceDir() / "testing/fixtures/ntfs-features.wim";
  TempDir dir;
  const fs::path volume = MakeVolume(dir, 4096);
  testkit::RunOk({testkit::FindTool("wimapply"), wim.string(), "1", volume.string()});
  const auto head = Pattern(10000, 6);
  testkit::AddNtfsFiles(volume, {{"holes.bin", head}});
  const std::uint64_t holes = testkit::NtfsInodeOf(volume, "/holes.bin");
  testkit::RunOk({testkit::FindTool("ntfstruncate"), volume.string(), std::to_string(holes), "0x80", "300000"});
  const std::uint64_t text = testkit::NtfsInodeOf(volume, "/packed/text.txt");
  std::string expectText = testkit::NtfsCat(volume, text);
  ASSERT_GT(expectText.size(), 6000u);
  std::string expectHoles = testkit::NtfsCat(volume, holes);
  ASSERT_EQ(expectHoles.size(), 300000u);
  {
    Mounted m(volume);
    EXPECT_TRUE(StandardInformationBits(m.driver, text) & 0x800);
    const std::string patch = Pattern(100, 11);
    WriteValue(m.driver, text, 5000, patch);
    expectText.replace(5000, 100, patch);
    EXPECT_EQ(ReadValue(m.driver, text), expectText);
    SetSize(m.driver, text, 1000);
    expectText.resize(1000);
    const std::string middle = Pattern(5000, 12);
    WriteValue(m.driver, holes, 150000, middle);
    expectHoles.replace(150000, middle.size(), middle);
    m.driver.Flush();
  }
  EXPECT_EQ(testkit::NtfsCat(volume, text), expectText);
  EXPECT_EQ(testkit::ReadNtfsData(volume, std::to_string(text)), expectText);
  EXPECT_EQ(testkit::NtfsCat(volume, holes), expectHoles);
  ExpectSound(volume);
  {
    Mounted m(volume);
    ntfs::RecordHold record(m.driver, m.driver.RecordCache().Open(text));
    ntfs::AttributeHold data(*record, record->FindAttribute(codec::kData, u""));
    EXPECT_EQ(data->Flags() & 0x80FF, 0);
    EXPECT_EQ(codec::DecodeAttributeHeader(data->GetHeader()).compressionUnit, 0);
    EXPECT_EQ(StandardInformationBits(m.driver, text) & 0x800, 0u);
    // The sparse file kept its holes around the written piece.
    ntfs::RecordHold sparse(m.driver, m.driver.RecordCache().Open(holes));
    ntfs::AttributeHold sdata(*sparse, sparse->FindAttribute(codec::kData, u""));
    EXPECT_EQ(sdata->Flags(), codec::kAttributeSparse);
    std::map<std::uint64_t, std::uint64_t> map;
    sdata->GetAllocationMap(0, 300000, map);
    EXPECT_GE(map.size(), 2u);
  }
}

}  // namespace ntfs_write_test
