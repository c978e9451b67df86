// The NTFS driver on volumes made by mkntfs and filled by wimapply and the
// ntfs-3g tools: what it mounts and refuses, and every value it reads
// compared with what ntfscat, icat and ntfsinfo read from the same volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/dir.h"
#include "core/file/file.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "testing/fixture_cache.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"

namespace ntfs_volume_test {

namespace fs = std::filesystem;
namespace codec = Codec::Ntfs;
using testkit::TempDir;

constexpr std::uint64_t kMiB = 1024 * 1024;
// Each mount takes the next value, so mounting the same path again after its bytes have changed
// does not reuse the key of the earlier mount.
std::uint32_t nextCacheKey = 0x4E540000;

using testkit::ThrownCode;

// A volume file mounted by the driver.
struct Mounted {
  // `filterBits` counts bits, not bytes, so a filter can end inside a byte. Without a filter the
  // driver gets a null pointer and a length of 0.
  Mounted(const fs::path& volume, std::uint32_t sectorSize, const std::uint8_t* filter = nullptr,
          std::uint64_t filterBits = 0)
      : disk(volume, sectorSize),
        driver(&disk, 0, disk.Image().SectorCount(), nextCacheKey++, {}, filter, filterBits) {}
  // Must stay declared before `driver`: the driver is built with a pointer to the disk, and
  // members are destroyed in reverse order, so the disk outlives it.
  testkit::ImageDisk disk;
  ntfs::NTFSDriver driver;
};

// Mounts the volume and unmounts it at once. The result is the code of the error thrown on the
// way, or 0 if the mount succeeds.
Common::MessageId MountCode(const fs::path& volume, std::uint32_t sectorSize) {
  return ThrownCode([&] { Mounted m(volume, sectorSize); });
}

// The whole value of an attribute of record `inode`.
std::string ReadValue(ntfs::NTFSDriver& driver, std::uint64_t inode, std::uint32_t type = codec::kData,
                      const std::u16string& name = u"") {
  ntfs::FileRecordCache& cache = driver.RecordCache();
  ntfs::BaseFileRecord* record = cache.Open(inode);
  std::string out;
  {
    // The hold lives in an inner block so that the attribute is given back before the record it
    // belongs to is released below.
    ntfs::AttributeHold attribute(*record, record->FindAttribute(type, name));
    if (attribute) {
      out.resize(attribute->Size());
      EXPECT_EQ(attribute->Read(0, out.size(), out.data()), out.size());
    } else {
      // A missing attribute fails the test but does not throw, so the record is still released and
      // the caller gets an empty string.
      ADD_FAILURE() << "record " << inode << " has no attribute " << type;
    }
  }
  cache.Release(record);
  return out;
}

// The file reference (with its sequence number) of a record.
std::uint64_t ReferenceOf(ntfs::NTFSDriver& driver, std::uint64_t inode) {
  ntfs::BaseFileRecord* record = driver.RecordCache().Open(inode);
  // The record number alone was enough to open the record. The full reference also carries the
  // sequence number in its top 16 bits, which OpenFileRecord checks.
  const std::uint64_t reference = record->GetFileReference();
  driver.RecordCache().Release(record);
  return reference;
}

// The byte ranges of the data that ntfsinfo's run list gives clusters.
std::map<std::uint64_t, std::uint64_t> OracleMap(const fs::path& volume, std::uint64_t inode, std::uint64_t size,
                                                 std::uint32_t clusterBytes) {
  std::map<std::uint64_t, std::uint64_t> map;
  std::uint64_t vcn = 0;
  for (const auto& run : testkit::NtfsInfoRunList(volume, inode)) {
    // The last run is cut at the file size: 9000 bytes in three clusters of 4096 end at 9000, not
    // at 12288.
    const std::uint64_t from = vcn * clusterBytes, to = std::min(size, (vcn + run.length) * clusterBytes);
    vcn += run.length;
    // An LCN of all ones marks a hole. `from >= to` drops clusters allocated past the end of the
    // file. The VCN has already moved on, so later runs keep their place.
    if (run.lcn == ~std::uint64_t{0} || from >= to) continue;
    // Keys are offsets in the file, so runs that follow each other there become one range even if
    // their clusters lie apart on the volume.
    if (!map.empty() && std::prev(map.end())->first + std::prev(map.end())->second == from) {
      std::prev(map.end())->second += to - from;
    } else {
      map.emplace(from, to - from);
    }
  }
  return map;
}

std::map<std::uint64_t, std::uint64_t> DriverMap(ntfs::NTFSDriver& driver, std::uint64_t inode) {
  ntfs::BaseFileRecord* record = driver.RecordCache().Open(inode);
  std::map<std::uint64_t, std::uint64_t> map;
  {
    ntfs::AttributeHold data(*record, record->FindAttribute(codec::kData, u""));
    // The length is 2^63 - 1, the largest signed 64-bit value, so the request reaches past the end
    // of the attribute whatever its size.
    data->GetAllocationMap(0, ~std::uint64_t{0} / 2, map);
  }
  driver.RecordCache().Release(record);
  return map;
}

// ---------------------------------------------------------------------------
// Mounting

struct FormatCase {
  std::uint32_t sectorSize;
  std::uint32_t clusterSize;
};

TEST(NtfsDriverMount, SizesLabelAndVersionMatchNtfsinfo) {
  // From one sector per cluster (512 on 512, 4096 on 4096) up to 128 sectors per cluster (65536 on
  // 512).
  const std::vector<FormatCase> cases = {{512, 512}, {512, 4096}, {512, 65536}, {4096, 4096}, {4096, 65536}};
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sector " << c.sectorSize << ", cluster " << c.clusterSize);
    const fs::path volume = dir / "v.img";
    testkit::NtfsFormat format;
    format.sectorSize = c.sectorSize;
    format.clusterSize = c.clusterSize;
    format.label = "Matrix" + std::to_string(c.clusterSize);
    testkit::MakeNtfsVolume(volume, 48 * kMiB, format);
    const testkit::NtfsInfo info = testkit::ReadNtfsInfo(volume);
    Mounted m(volume, c.sectorSize);
    EXPECT_EQ(m.driver.ClusterBytes(), c.clusterSize);
    EXPECT_EQ(m.driver.FileRecordBytes(), info.recordSize);
    EXPECT_EQ(m.driver.MftFirstCluster(), info.mftLcn);
    // Major version in the high byte and minor in the low one: NTFS 3.1.
    EXPECT_EQ(m.driver.Version(), 0x0301);
    std::uint64_t total = 0, free = 0, available = 0;
    m.driver.GetSizes(&total, &free, &available);
    EXPECT_EQ(free, info.freeClusters * info.clusterSize);
    EXPECT_EQ(available, free);
    // The division drops a remainder smaller than a cluster, so the total need not be a whole
    // number of clusters.
    EXPECT_EQ(total / info.clusterSize, info.clusters);
    char16_t label[64];
    m.driver.GetVolumeLabel(label, 64);
    EXPECT_EQ(std::u16string(label), std::u16string(format.label.begin(), format.label.end()));
    // A buffer of 4 units holds 3 and the terminator.
    m.driver.GetVolumeLabel(label, 4);
    EXPECT_EQ(std::u16string(label), u"Mat");
    EXPECT_STREQ(m.driver.FSType(), "NTFS");
    EXPECT_EQ(codec::RecordOf(m.driver.RootDirectoryId()), codec::kRootRecord);
    fs::remove(volume);
  }
}

// A clean 512-byte-sector volume for the tests that damage copies, made once
// for every test process of the build; each process has its own copy.
const fs::path& PlainVolume() {
  static TempDir* dir = new TempDir;
  // A static initialised by a lambda: the fixture is fetched and copied on the first call, and
  // later calls return the same path.
  static const fs::path volume = [] {
    const fs::path shared = testkit::SharedFixture("driver-plain", "1", [](const fs::path& folder) {
      const fs::path v = folder / "plain.img";
      testkit::NtfsFormat format;
      format.clusterSize = 4096;
      testkit::MakeNtfsVolume(v, 24 * kMiB, format);
      // The 5 bytes of a.txt fit in its file record, while b.bin needs three clusters of 4096
      // bytes. That gives the damage tests a run list to break in b.bin and a second file that
      // must still read.
      testkit::ApplyNtfsFiles(v, {{"a.txt", "alpha"}, {"b.bin", std::string(9000, 'b')}});
    });
    const fs::path v = *dir / "plain.img";
    testkit::CopyImage(shared / "plain.img", v);
    return v;
  }();
  return volume;
}

// Writes at an absolute offset in the volume file, so the small offsets used below are those of
// boot sector fields.
void PatchBytes(const fs::path& file, std::uint64_t offset, std::vector<std::uint8_t> bytes) {
  testkit::WriteBytes(file, offset, bytes.data(), bytes.size());
}

TEST(NtfsDriverMount, RefusesABootSectorThatBreaksARule) {
  struct Case {
    const char* what;
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
  };
  // Size bytes above 0x80 hold a negative power of two. At 0x0D, 0xF3 is -13 and means 2^13 = 8192
  // sectors per cluster. At 0x40 and 0x44, 0xF8 is -8 and means 256 bytes, and 0xEF is -17 and
  // means 128 KiB. Offset 0x34 is the fifth byte of the MFT's cluster number, so a 1 there adds
  // 2^32.
  const std::vector<Case> cases = {
      {"OEM identifier", 3, {'N', 'T', 'F', 'Z'}},
      {"bytes per sector unlike the device's", 0x0B, {0x00, 0x10}},
      {"cluster factor 8192 sectors", 0x0D, {0xF3}},
      {"cluster factor 224 (no power of two)", 0x0D, {0xE0}},
      {"cluster factor 0", 0x0D, {0x00}},
      {"more clusters than the device", 0x28, {0xFF, 0xFF, 0xFF, 0x00}},
      {"MFT at cluster 0", 0x30, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"MFT past 2^32 clusters", 0x34, {0x01}},
      {"mirror at cluster 0", 0x38, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"records of 256 bytes", 0x40, {0xF8}},
      {"records of 128 KiB", 0x40, {0xEF}},
      {"records of 0 clusters", 0x40, {0x00}},
      {"index buffers of 0 clusters", 0x44, {0x00}},
      {"index buffers of 128 KiB", 0x44, {0xEF}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path copy = dir / "copy.img";
    testkit::CopyImage(PlainVolume(), copy);
    PatchBytes(copy, c.offset, c.bytes);
    // Taken after the patch and compared after the mount attempt: a refused mount must not write
    // to the volume.
    const std::string before = testkit::Sha256File(copy);
    EXPECT_EQ(MountCode(copy, 512), Msg::Id::FileCorrupted);
    EXPECT_EQ(testkit::Sha256File(copy), before);
  }
  // The MFT mirror where the MFT is.
  const fs::path copy = dir / "copy.img";
  testkit::CopyImage(PlainVolume(), copy);
  // Copies the MFT's cluster number at 0x30 over the mirror's at 0x38. Each value is valid alone,
  // and what breaks the rule is that they are equal.
  const auto mft = testkit::ReadBytes(copy, 0x30, 8);
  PatchBytes(copy, 0x38, mft);
  EXPECT_EQ(MountCode(copy, 512), Msg::Id::FileCorrupted);
  // The volume on a device with 4096-byte sectors.
  testkit::CopyImage(PlainVolume(), copy);
  // The boot sector still says 512 bytes per sector, which no longer agrees with the device.
  EXPECT_EQ(MountCode(copy, 4096), Msg::Id::FileCorrupted);
  // The control: the undamaged volume mounts, so the refusals above come from the patches.
  EXPECT_EQ(MountCode(PlainVolume(), 512), 0u);
}

TEST(NtfsDriverMount, RefusesDamagedRecordsAndTables) {
  const fs::path& plain = PlainVolume();
  // The record number is looked up on the undamaged volume and holds for the copies, which are
  // byte for byte the same until they are damaged.
  const std::uint64_t file = testkit::NtfsInodeOf(plain, "/b.bin");
  const std::uint32_t cluster = testkit::NtfsClusterBytes(plain);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    bool failsMount;  // else opening and reading `file` fails
  };
  // Wraps an edit of the $DATA attribute of b.bin as a damage function. The edit gets the record's
  // bytes and the attribute's offset in them. `file` and `edit` are captured by value because the
  // returned function is called after this one has ended.
  auto editFileData = [file](const std::function<void(std::span<std::uint8_t>, std::size_t)>& edit) {
    return [file, edit](const fs::path& v) {
      testkit::PatchNtfsRecord(v, file, [&](std::span<std::uint8_t> r) {
        edit(r, testkit::FindNtfsAttribute(r, codec::kData));
      });
    };
  };
  // The mapping pairs offset counts from the start of the attribute, hence the added `at`. The
  // span runs on to the end of the record, not of the attribute.
  auto pairs = [](std::span<std::uint8_t> r, std::size_t at) {
    return r.subspan(at + codec::DecodeAttributeHeader(r.subspan(at)).mappingPairsOffset);
  };
  // In the attribute header the length is at +4 and the last VCN at +0x18. Setting the second
  // length byte to 0x10 makes the length at least 4096, far beyond the bytes in use. Adding 4 to
  // the low byte breaks the 8-byte alignment.
  const std::vector<Case> cases = {
      {"torn sector of a record",
       [file](const fs::path& v) {
         // The last two bytes of the record's first sector. They must equal the update sequence
         // number, so flipping bits there looks like a write that reached only part of the record.
         const std::uint64_t at = testkit::NtfsRecordOffset(v, file) + 510;
         auto word = testkit::ReadBytes(v, at, 2);
         word[0] ^= 0xFF;
         testkit::WriteBytes(v, at, word.data(), 2);
       },
       false},
      {"torn sector of $Volume",
       [](const fs::path& v) {
         // The same check on the second sector of the record: 2 * 512 - 2 = 1022. The mount itself
         // reads $Volume, so here the mount fails.
         const std::uint64_t at = testkit::NtfsRecordOffset(v, codec::kVolumeRecord) + 1022;
         auto word = testkit::ReadBytes(v, at, 2);
         word[1] ^= 0x01;
         testkit::WriteBytes(v, at, word.data(), 2);
       },
       true},
      {"attribute length 0", editFileData([](std::span<std::uint8_t> r, std::size_t at) { std::memset(r.data() + at + 4, 0, 4); }), false},
      {"attribute past the bytes in use",
       editFileData([](std::span<std::uint8_t> r, std::size_t at) { r[at + 5] = 0x10; }), false},
      {"attribute not 8-aligned", editFileData([](std::span<std::uint8_t> r, std::size_t at) { r[at + 4] += 4; }), false},
      {"first attribute inside the update sequence array",
       [file](const fs::path& v) {
         // Offset 0x14 of the record header says where the first attribute starts.
         testkit::PatchNtfsRecord(v, file, [](std::span<std::uint8_t> r) { r[0x14] = 0x28; });
       },
       false},
      {"negative run length", editFileData([&](std::span<std::uint8_t> r, std::size_t at) {
         auto p = pairs(r, at);
         // Header 0x21 means one length byte and two cluster bytes, and the length byte 0x80 reads
         // as -128.
         p[0] = 0x21;
         p[1] = 0x80;
       }),
       false},
      {"run list without its terminator", editFileData([&](std::span<std::uint8_t> r, std::size_t at) {
         auto p = pairs(r, at);
         const auto h = codec::DecodeAttributeHeader(r.subspan(at));
         // Fills the room up to the attribute's end with 0x11. This parses as three-byte runs of
         // length 0x11 with delta 0x11, and no zero header follows before the attribute ends.
         std::memset(p.data(), 0x11, h.length - h.mappingPairsOffset);
       }),
       false},
      {"run list one cluster short", editFileData([&](std::span<std::uint8_t> r, std::size_t at) {
         // The run list still maps three clusters, VCNs 0 to 2, but the header now claims that VCN
         // 3 is mapped as well.
         std::uint64_t last = codec::DecodeAttributeHeader(r.subspan(at)).lastVcn + 1;
         std::memcpy(r.data() + at + 0x18, &last, 8);
       }),
       false},
      {"run past the volume", editFileData([&](std::span<std::uint8_t> r, std::size_t at) {
         auto p = pairs(r, at);
         // Header 0x41 means one length byte and four cluster bytes. The length of 3 matches the
         // file, so the fault lies in the position alone: cluster 0x7F7F7F7F on a volume of 24
         // MiB.
         p[0] = 0x41;
         p[1] = 0x03;
         std::memset(p.data() + 2, 0x7F, 4);
         p[6] = 0;
       }),
       false},
      {"$UpCase that does not map to itself",
       [cluster](const fs::path& v) {
         const auto runs = testkit::NtfsAttributeRuns(v, codec::kUpCaseRecord, codec::kData);
         // The table holds two bytes per character, so the entry of 'A' (0x41) is 130 bytes into
         // the first run.
         const std::uint64_t at = runs.front().lcn * cluster + 2 * 0x41;
         const std::uint8_t lower[2] = {0x61, 0x00};  // 'A' -> 'a'
         testkit::WriteBytes(v, at, lower, 2);
       },
       true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path copy = dir / "copy.img";
    testkit::CopyImage(plain, copy);
    c.damage(copy);
    const std::string before = testkit::Sha256File(copy);
    if (c.failsMount) {
      EXPECT_EQ(MountCode(copy, 512), Msg::Id::FileCorrupted);
    } else {
      // Damage to the record of b.bin does not stop the mount. It shows when the file is opened
      // and read.
      Mounted m(copy, 512);
      EXPECT_EQ(ThrownCode([&] { ReadValue(m.driver, file); }), Msg::Id::FileCorrupted);
      // The volume's other files still read.
      EXPECT_EQ(ReadValue(m.driver, testkit::NtfsInodeOf(plain, "/a.txt")), "alpha");
    }
    // In the second branch the driver is already gone here, so the comparison covers reading and
    // unmounting too.
    EXPECT_EQ(testkit::Sha256File(copy), before);
  }
}

// NTFS accepts runs of length 0: one put in front of a file's runs maps no
// cluster, and the file reads as before.
TEST(NtfsDriverMount, ReadsAFileWhoseRunListHoldsAZeroLengthRun) {
  const fs::path& plain = PlainVolume();
  const std::uint64_t file = testkit::NtfsInodeOf(plain, "/b.bin");
  std::string expected;
  {
    Mounted m(plain, 512);
    expected = ReadValue(m.driver, file);
  }
  TempDir dir;
  const fs::path copy = dir / "copy.img";
  testkit::CopyImage(plain, copy);
  testkit::PatchNtfsRecord(copy, file, [](std::span<std::uint8_t> r) {
    const std::size_t at = testkit::FindNtfsAttribute(r, codec::kData);
    const auto h = codec::DecodeAttributeHeader(r.subspan(at));
    // Limited to the attribute, so that the check for free room below does not count the
    // attributes that follow.
    auto pairs = r.subspan(at + h.mappingPairsOffset, h.length - h.mappingPairsOffset);
    // Adds up the size of the runs in front of the terminator. A run takes its header byte plus
    // the two field sizes from the nibbles, so header 0x21 adds 1 + 1 + 2 = 4.
    std::size_t used = 0;
    while (pairs[used] != 0) used += 1 + (pairs[used] & 0x0F) + (pairs[used] >> 4);
    ASSERT_LE(used + 3, pairs.size());  // room for the two bytes 0x01 0x00
    // Source and target overlap, so this must be memmove. The extra byte takes the terminator
    // along.
    std::memmove(pairs.data() + 2, pairs.data(), used + 1);
    // The header has no cluster field, so the cluster base stays 0 and the delta of the first real
    // run keeps its meaning.
    pairs[0] = 0x01;  // a hole of length 0
    pairs[1] = 0x00;
  });
  Mounted m(copy, 512);
  EXPECT_EQ(ReadValue(m.driver, file), expected);
}

TEST(NtfsDriverMount, OpenFileRecordChecksTheSequenceNumber) {
  Mounted m(PlainVolume(), 512);
  // $ObjId and $Reparse stay open for the mount.
  const std::size_t held = m.driver.RecordCache().OpenCount();
  EXPECT_EQ(held, 2u);
  const std::uint64_t root = m.driver.RootDirectoryId();
  ntfs::BaseFileRecord* record = m.driver.OpenFileRecord(root);
  EXPECT_EQ(record->GetFileReference(), root);
  EXPECT_EQ(m.driver.RecordCache().Open(codec::kRootRecord), record);  // one object per record
  // Two releases, because the record was opened twice, once by reference and once by number, even
  // though both calls returned the same object.
  m.driver.ReleaseFileRecord(record);
  m.driver.ReleaseFileRecord(record);
  EXPECT_EQ(m.driver.RecordCache().OpenCount(), held);
  // Adding 2^48 raises the sequence number by one and leaves the record number as it was. The
  // count checked next shows that a failed open holds no record.
  EXPECT_EQ(ThrownCode([&] { m.driver.OpenFileRecord(root + (std::uint64_t{1} << 48)); }), Msg::Id::FileCorrupted);
  EXPECT_EQ(m.driver.RecordCache().OpenCount(), held);
  // A free record is no file.
  EXPECT_EQ(ThrownCode([&] { m.driver.RecordCache().Open(60); }), Msg::Id::FileCorrupted);
}

TEST(NtfsDriverMount, RecordFilterHidesByTableOrBitmap) {
  const fs::path& volume = PlainVolume();
  // Appends the low `bytes` bytes of `v`, lowest first.
  auto le = [](std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const std::uint64_t seq2 = std::uint64_t{2} << 48;
  std::vector<std::uint8_t> table;
  le(table, ntfs::kFilterTableMagic, 4);
  // The references are in ascending order as 64-bit numbers: 64 has sequence number 0, while the
  // other two carry a 2 in their top 16 bits.
  for (std::uint64_t ref : {std::uint64_t{64}, std::uint64_t{5} | seq2, std::uint64_t{70} | seq2}) le(table, ref, 8);
  {
    // The length in bits: 32 for the magic and 64 for each of the three references.
    Mounted m(volume, 512, table.data(), 32 + 3 * 64);
    EXPECT_TRUE(m.driver.IsRecordFiltered(5 | seq2));
    EXPECT_FALSE(m.driver.IsRecordFiltered(5));  // the whole reference counts
    EXPECT_TRUE(m.driver.IsRecordFiltered(64));
    EXPECT_TRUE(m.driver.IsRecordFiltered(70 | seq2));
    EXPECT_FALSE(m.driver.IsRecordFiltered(71));
  }
  {
    Mounted m(volume, 512, table.data(), 32);  // the magic alone: an empty table
    EXPECT_FALSE(m.driver.IsRecordFiltered(5 | seq2));
  }
  // One byte less cuts the last reference short, and the mount refuses the table instead of
  // dropping that entry.
  EXPECT_EQ(ThrownCode([&] { Mounted m(volume, 512, table.data(), 32 + 3 * 64 - 8); }), Msg::Id::FileCorrupted);
  // A table that names the same reference twice is refused as well.
  std::vector<std::uint8_t> repeated;
  le(repeated, ntfs::kFilterTableMagic, 4);
  le(repeated, 9, 8);
  le(repeated, 9, 8);
  EXPECT_EQ(ThrownCode([&] { Mounted m(volume, 512, repeated.data(), 32 + 2 * 64); }), Msg::Id::FileCorrupted);

  // Two bytes are too short to hold the magic, so this filter is read as a bitmap. A set bit means
  // shown: 0x21 sets bits 0 and 5, and 0x80 in the second byte sets bit 15.
  const std::uint8_t bitmap[2] = {0x21, 0x80};  // records 0, 5 and 15 shown
  Mounted m(volume, 512, bitmap, 12);
  EXPECT_FALSE(m.driver.IsRecordFiltered(0));
  // Unlike the table, the bitmap goes by record number alone, so the sequence number makes no
  // difference.
  EXPECT_FALSE(m.driver.IsRecordFiltered(5 | seq2));
  EXPECT_TRUE(m.driver.IsRecordFiltered(1));
  EXPECT_TRUE(m.driver.IsRecordFiltered(15));                      // past the 12 valid bits
  EXPECT_TRUE(m.driver.IsRecordFiltered(std::uint64_t{1} << 32));  // record number above 32 bits
  // Without a filter no record is hidden, not even record 1, which the bitmap hides on the mount
  // still open beside this one.
  Mounted none(volume, 512);
  EXPECT_FALSE(none.driver.IsRecordFiltered(1));
}

TEST(NtfsDriverMount, SystemProtectionControl) {
  Mounted m(PlainVolume(), 512);
  ntfs::SystemProtectionControl request;
  request.code = ntfs::kSystemProtectionCode;
  // With `set` left alone the request is a query: the driver writes the state into `value`, and
  // protection is on after a mount. With `set` at 1 the driver takes the state from `value`
  // instead.
  m.driver.IOCTL(&request);
  EXPECT_EQ(request.value, 1);
  request.set = 1;
  request.value = 0;
  m.driver.IOCTL(&request);
  EXPECT_FALSE(m.driver.SystemFileProtection());
  ControlBlock other;
  // A control code the driver does not know is reported as not supported.
  other.code = MakeControlCode("ABCD");
  EXPECT_EQ(ThrownCode([&] { m.driver.IOCTL(&other); }), Msg::Id::FileNotSupported);
  the_identifier a(u"readme.TXT", nullptr, 0), b(u"README.txt", nullptr, 0), c(u"README.txu", nullptr, 0);
  EXPECT_EQ(m.driver.CompareNames(&a, &b), 0);
  // The names differ in their last letter after upcasing, and T comes before U.
  EXPECT_EQ(m.driver.CompareNames(&a, &c), -1);
  // U+00E9 becomes U+00C9, so the upcasing reaches beyond ASCII.
  std::u16string name = u"a\u00e9z";
  m.driver.UpcaseName(name);
  EXPECT_EQ(name, u"A\u00c9Z");
}

// ---------------------------------------------------------------------------
// Reading

// A tree put on a 4096-byte-cluster volume by wimapply, a named stream by
// ntfscp, a sparse tail by ntfstruncate and a file and the $MFT whose $DATA
// lies in two extents named by an attribute list. Made once.
struct TreeVolume {
  TempDir dir;
  fs::path volume;
  // Record number by path. The paths have no leading slash, as in TreeFiles().
  std::map<std::string, std::uint64_t> inodes;
  std::uint32_t clusterBytes = 4096;
};

// The sizes sit around the edges that matter: nothing, one byte, one byte less than a cluster,
// exactly a cluster, and files of many clusters.
const std::vector<std::pair<std::string, std::size_t>>& TreeFiles() {
  static const std::vector<std::pair<std::string, std::size_t>> files = {
      {"empty.bin", 0},       {"one.bin", 1},         {"clusterless.bin", 4095}, {"cluster.bin", 4096},
      {"big.bin", 3 * kMiB},  {"dir/inner.txt", 700}, {"dir/deep/mid.bin", 70000}, {"split.bin", 300000},
  };
  return files;
}

// Makes the tree volume `volume` and writes the record numbers of its files
// to `inodes` ("record path" lines).
void MakeTreeVolume(const fs::path& volume, std::uint32_t clusterBytes, const fs::path& inodes) {
  const TempDir work;
  testkit::NtfsFormat format;
  format.clusterSize = clusterBytes;
  testkit::MakeNtfsVolume(volume, 40 * kMiB, format);
  const fs::path folder = work / "tree";
  std::uint32_t seed = 7;
  for (const auto& [path, size] : TreeFiles()) {
    fs::create_directories((folder / path).parent_path());
    // A new seed for each file, so that one file's bytes read in place of another's would show.
    const auto bytes = testkit::NoiseBytes(size, seed++);
    testkit::WriteFile(folder / path, bytes.data(), bytes.size());
  }
  fs::create_hard_link(folder / "cluster.bin", folder / "dir/link.bin");
  fs::create_symlink("../one.bin", folder / "dir/symlink");
  testkit::ApplyTreeToNtfs(volume, folder, work.path());
  // A named stream on one.bin, and a 10,000-byte file with a sparse tail.
  const auto stream = testkit::NoiseBytes(5000, 99);
  testkit::WriteFile(work / "stream", stream.data(), stream.size());
  // The -N option names the stream to write, so the 5000 bytes go into "side" and the unnamed data
  // of one.bin keeps its single byte.
  testkit::RunOk({testkit::FindTool("ntfscp"), "-q", "-N", "side", volume.string(), (work / "stream").string(),
                  "/one.bin"});
  const auto head = testkit::NoiseBytes(10000, 98);
  testkit::WriteFile(work / "head", head.data(), head.size());
  testkit::RunOk({testkit::FindTool("ntfscp"), "-q", volume.string(), (work / "head").string(), "/sparse.bin"});
  std::map<std::string, std::uint64_t> records;
  for (const auto& [path, size] : TreeFiles()) records[path] = testkit::NtfsInodeOf(volume, "/" + path);
  records["sparse.bin"] = testkit::NtfsInodeOf(volume, "/sparse.bin");
  // Takes the record number and the attribute type, 0x80 for $DATA. The file grows from 10,000 to
  // 200,000 bytes, and the added part holds no written data.
  testkit::RunOk({testkit::FindTool("ntfstruncate"), volume.string(), std::to_string(records["sparse.bin"]), "0x80",
                  "200000"});
  // split.bin's $DATA in two extents, the second in a free record.
  testkit::SplitNtfsData(volume, records["split.bin"], 30, 60);
  testkit::SplitMftData(volume, 4, 14);
  std::string text;
  // The record number comes first, so that a reader can take the rest of the line as the path.
  for (const auto& [path, record] : records) text += std::to_string(record) + " " + path + "\n";
  testkit::WriteFile(inodes, text);
}

// The tree volume, made once for every test process of the build; each
// process reads its own copy.
TreeVolume& Tree() {
  static TreeVolume* tree = [] {
    auto* t = new TreeVolume;
    // The function runs when the fixture has to be made. Processes that find it ready go on to the
    // copy.
    const fs::path shared = testkit::SharedFixture("driver-tree", "1", [t](const fs::path& folder) {
      MakeTreeVolume(folder / "tree.img", t->clusterBytes, folder / "inodes.txt");
    });
    t->volume = t->dir / "tree.img";
    testkit::CopyImage(shared / "tree.img", t->volume);
    const std::vector<std::uint8_t> text = testkit::ReadFile(shared / "inodes.txt");
    std::istringstream lines(std::string(text.begin(), text.end()));
    std::uint64_t record = 0;
    // Reads the number, skips the blank after it and takes the rest of the line as the path, which
    // may therefore contain blanks. The loop ends when no further number can be read.
    for (std::string path; lines >> record && std::getline(lines >> std::ws, path);) t->inodes[path] = record;
    return t;
  }();
  return *tree;
}

TEST(NtfsDriverRead, EveryFileAndStreamEqualsNtfscatAndIcat) {
  TreeVolume& t = Tree();
  Mounted m(t.volume, 512);
  // The records the driver keeps open for itself. The count must be back at this value at the end,
  // which shows that the reads released what they opened.
  const std::size_t held = m.driver.RecordCache().OpenCount();
  for (const auto& [path, size] : TreeFiles()) {
    SCOPED_TRACE(path);
    const std::uint64_t inode = t.inodes[path];
    const std::string value = ReadValue(m.driver, inode);
    EXPECT_EQ(value.size(), size);
    EXPECT_EQ(value, testkit::NtfsCat(t.volume, inode));
    // A second tool reads the same record, so a fault in one of the two reference readers would
    // show as a difference.
    EXPECT_EQ(value, testkit::ReadNtfsData(t.volume, std::to_string(inode)));
    // Data of more than 1024 bytes cannot fit in a file record of that size, so it has runs to
    // compare. Smaller files may lie inside the record, with no clusters at all.
    if (size > 1024) EXPECT_EQ(DriverMap(m.driver, inode), OracleMap(t.volume, inode, size, t.clusterBytes));
  }
  // The hard link is the same record; the stream is a named $DATA.
  EXPECT_EQ(testkit::NtfsInodeOf(t.volume, "/dir/link.bin"), t.inodes["cluster.bin"]);
  EXPECT_EQ(ReadValue(m.driver, t.inodes["one.bin"], codec::kData, u"side"),
            testkit::NtfsCat(t.volume, t.inodes["one.bin"], 0x80, "side"));
  // The symbolic link is stored as a reparse point, attribute type 0xC0, so that value is compared
  // and not a $DATA.
  const std::uint64_t symlink = testkit::NtfsInodeOf(t.volume, "/dir/symlink");
  EXPECT_EQ(ReadValue(m.driver, symlink, codec::kReparsePoint), testkit::NtfsCat(t.volume, symlink, 0xC0));
  EXPECT_EQ(m.driver.RecordCache().OpenCount(), held);
}

TEST(NtfsDriverRead, ReadsAcrossExtentsOfAnAttributeList) {
  TreeVolume& t = Tree();
  Mounted m(t.volume, 512);
  const std::uint64_t inode = t.inodes["split.bin"];
  const std::string oracle = testkit::NtfsCat(t.volume, inode);
  // RecordHold needs the full reference, not just the record number. Declared before the attribute
  // hold, it is destroyed after it, so the attribute goes back while its record is still open.
  ntfs::RecordHold record(m.driver, ReferenceOf(m.driver, inode));
  // Whole and in pieces that straddle the extents' border (cluster 30).
  ntfs::AttributeHold data(*record, record->FindAttribute(codec::kData, u""));
  ASSERT_TRUE(data);
  // The second piece starts 3 bytes before the border between the extents. The third starts a
  // whole cluster before it and also runs across, since 20,000 bytes cover almost five clusters.
  for (std::uint64_t offset : std::vector<std::uint64_t>{0, 30 * 4096 - 3, 29 * 4096, 250000}) {
    std::string piece(std::min<std::uint64_t>(20000, oracle.size() - offset), '\0');
    EXPECT_EQ(data->Read(offset, piece.size(), piece.data()), piece.size());
    EXPECT_EQ(piece, oracle.substr(offset, piece.size())) << offset;
  }
  // Record by record, $DATA shows twice; attribute by attribute, once.
  int records = 0, attributes = 0;
  for (ntfs::Attribute* a = record->NextAttributeRecord(nullptr); a;) {
    records += a->Type() == codec::kData;
    // The next attribute is looked up from the current one, so this has to happen before the
    // current one is released.
    ntfs::Attribute* next = record->NextAttributeRecord(a);
    record->ReleaseAttribute(a);
    a = next;
  }
  for (ntfs::Attribute* a = record->NextAttribute(nullptr); a;) {
    attributes += a->Type() == codec::kData;
    ntfs::Attribute* next = record->NextAttribute(a);
    record->ReleaseAttribute(a);
    a = next;
  }
  EXPECT_EQ(records, 2);
  EXPECT_EQ(attributes, 1);
  record->ReadAllAttributes();
  // The cast reaches GetAttributeList on the implementation class. A list that is not null shows
  // that the record really uses one, so the two extents above were found through it.
  EXPECT_NE(static_cast<ntfs::BaseFileRecordImpl&>(*record).GetAttributeList(), nullptr);
}

TEST(NtfsDriverRead, SparseTailReadsAsZerosAndStaysOutOfTheMap) {
  TreeVolume& t = Tree();
  Mounted m(t.volume, 512);
  const std::uint64_t inode = t.inodes["sparse.bin"];
  const std::string oracle = testkit::NtfsCat(t.volume, inode);
  // The two tools must agree before their output can serve as the reference.
  ASSERT_EQ(oracle, testkit::ReadNtfsData(t.volume, std::to_string(inode)));
  ASSERT_EQ(oracle.size(), 200000u);
  ntfs::RecordHold record(m.driver, ReferenceOf(m.driver, inode));
  ntfs::AttributeHold data(*record, record->FindAttribute(codec::kData, u""));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Flags(), codec::kAttributeSparse);
  // The unit is stored as a power of two: 2^4 = 16 clusters of 4096 bytes, or 65,536 bytes.
  EXPECT_EQ(codec::DecodeAttributeHeader(data->GetHeader()).compressionUnit, 4);
  // Pieces within the data, across the initialized size (10,000), across
  // the border of the first compression unit (65,536) and in the hole.
  for (std::uint64_t offset : std::vector<std::uint64_t>{0, 9990, 12280, 65530, 150000}) {
    std::string piece(5000, '\0');
    EXPECT_EQ(data->Read(offset, piece.size(), piece.data()), piece.size());
    EXPECT_EQ(piece, oracle.substr(offset, piece.size())) << offset;
  }
  EXPECT_EQ(DriverMap(m.driver, inode), OracleMap(t.volume, inode, oracle.size(), t.clusterBytes));
  // The initialized size ends inside a sector: no sector of the tail can be named.
  std::uint64_t first = 0, count = 0;
  // 150016 is 293 * 512, so the request is aligned and the refusal is not about the offset.
  EXPECT_EQ(ThrownCode([&] { data->GetPhysLocation(150016, first, count); }), Msg::Id::FileNotSupported);
}

TEST(NtfsDriverRead, PhysicalLocationFollowsTheRuns) {
  TreeVolume& t = Tree();
  Mounted m(t.volume, 512);
  const std::uint64_t inode = t.inodes["big.bin"];
  const auto runs = testkit::NtfsInfoRunList(t.volume, inode);
  ASSERT_FALSE(runs.empty());
  ntfs::RecordHold record(m.driver, ReferenceOf(m.driver, inode));
  ntfs::AttributeHold data(*record, record->FindAttribute(codec::kData, u""));
  // Sectors per cluster, here 8, to turn the cluster numbers of the run list into the sector
  // numbers the driver returns.
  const std::uint64_t spc = t.clusterBytes / 512;
  std::uint64_t first = 0, count = 0;
  // Byte 512 is the second sector of the first run, so the location is one sector further and the
  // count of sectors left in the run is one lower.
  data->GetPhysLocation(512, first, count);
  EXPECT_EQ(first, runs[0].lcn * spc + 1);
  EXPECT_EQ(count, runs[0].length * spc - 1);
  EXPECT_EQ(data->GetFirstSector(), runs[0].lcn * spc);
  // An offset inside a sector has no sector of its own and gets the same error as the offset just
  // past the last byte, tested next.
  EXPECT_EQ(ThrownCode([&] { data->GetPhysLocation(100, first, count); }), Msg::Id::FileEndOfFile);
  EXPECT_EQ(ThrownCode([&] { data->GetPhysLocation(3 * kMiB, first, count); }), Msg::Id::FileEndOfFile);
}

// The byte ranges of the compression units in which ntfsinfo's run list
// gives the first cluster data: a unit with data is allocated whole.
std::map<std::uint64_t, std::uint64_t> OracleUnitMap(const fs::path& volume, std::uint64_t inode, std::uint64_t size,
                                                     std::uint32_t clusterBytes, std::uint64_t unitClusters) {
  std::vector<std::pair<std::uint64_t, bool>> starts;  // VCN, hole
  std::uint64_t vcn = 0;
  for (const auto& run : testkit::NtfsInfoRunList(volume, inode)) {
    // Records where each run starts and whether it is a hole. The runs are added in VCN order,
    // which the binary search below relies on.
    starts.emplace_back(vcn, run.lcn == ~std::uint64_t{0});
    vcn += run.length;
  }
  std::map<std::uint64_t, std::uint64_t> map;
  const std::uint64_t unitBytes = unitClusters * clusterBytes;
  for (std::uint64_t unit = 0; unit * unitBytes < size; ++unit) {
    // Finds the first run that starts after the unit's first cluster, so the run before it holds
    // that cluster. Pairs compare false below true, so searching with true also steps over a hole
    // that starts exactly there.
    auto it = std::upper_bound(starts.begin(), starts.end(), std::make_pair(unit * unitClusters, true));
    // The first cluster decides for the unit. If 10 of 16 clusters hold compressed data and the
    // last 6 are a hole, all 16 count as data.
    if (it == starts.begin() || std::prev(it)->second) continue;
    const std::uint64_t from = unit * unitBytes, to = std::min(size, from + unitBytes);
    if (!map.empty() && std::prev(map.end())->first + std::prev(map.end())->second == from) {
      std::prev(map.end())->second += to - from;
    } else {
      map.emplace(from, to - from);
    }
  }
  return map;
}

// Compressed files (stored, compressed, hole and short units) and a sparse
// file with data in a partly allocated unit, put on volumes of 512- and
// 4096-byte clusters by wimapply from the checked-in fixture.
TEST(NtfsDriverRead, CompressedAndSparseFilesEqualNtfscatAndIcat) {
  const fs::path wim = testkit::SourceDir() / "testing/fixtures/ntfs-features.wim";
  TempDir dir;
  for (const std::uint32_t cluster : {512u, 4096u}) {
    SCOPED_TRACE(testing::Message() << "clusters of " << cluster);
    // Both passes use the same name, so after the loop the file is the volume with 4096-byte
    // clusters, which the damage tests further down rely on.
    const fs::path volume = dir / "features.img";
    testkit::NtfsFormat format;
    format.clusterSize = cluster;
    testkit::MakeNtfsVolume(volume, 16 * kMiB, format);
    testkit::RunOk({testkit::FindTool("wimapply"), wim.string(), "1", volume.string()});
    Mounted m(volume, 512);
    // Units of 16 clusters: 8192 bytes on the first volume and 65,536 on the second.
    const std::uint64_t unitBytes = 16ull * cluster;
    for (const char* path : {"/packed/text.txt", "/packed/mixed.bin", "/sparse.bin"}) {
      SCOPED_TRACE(path);
      const std::uint64_t inode = testkit::NtfsInodeOf(volume, path);
      const std::string oracle = testkit::NtfsCat(volume, inode);
      ASSERT_EQ(oracle, testkit::ReadNtfsData(volume, std::to_string(inode)));
      ntfs::RecordHold record(m.driver, ReferenceOf(m.driver, inode));
      ntfs::AttributeHold data(*record, record->FindAttribute(codec::kData, u""));
      ASSERT_TRUE(data);
      ASSERT_EQ(data->Size(), oracle.size());
      const bool sparseOnly = std::string(path) == "/sparse.bin";
      EXPECT_EQ(data->Flags(), sparseOnly ? codec::kAttributeSparse : 0x0001);
      std::string whole(oracle.size(), '\0');
      EXPECT_EQ(data->Read(0, whole.size(), whole.data()), whole.size());
      EXPECT_EQ(whole, oracle);
      // Pieces that start and end inside units and cross their borders.
      for (const std::uint64_t offset : {std::uint64_t{1}, unitBytes - 5, 2 * unitBytes - 100, 3 * unitBytes + 7}) {
        if (offset >= oracle.size()) continue;
        const std::uint64_t length = std::min<std::uint64_t>(unitBytes + 200, oracle.size() - offset);
        std::string piece(length, '\0');
        EXPECT_EQ(data->Read(offset, length, piece.data()), length);
        EXPECT_EQ(piece, oracle.substr(offset, length)) << offset;
      }
      // The sparse file is mapped run by run, so a hole inside a unit stays out. The compressed
      // files are mapped in whole units.
      const auto expected = sparseOnly ? OracleMap(volume, inode, oracle.size(), cluster)
                                       : OracleUnitMap(volume, inode, oracle.size(), cluster, 16);
      EXPECT_EQ(DriverMap(m.driver, inode), expected);
      std::uint64_t first = 0, count = 0;
      // The sectors of a compressed file hold packed bytes, so no sector can be named for an
      // offset in its data.
      if (!sparseOnly)
        EXPECT_EQ(ThrownCode([&] { data->GetPhysLocation(0, first, count); }), Msg::Id::FileNotSupported);
    }
  }
  const fs::path volume = dir / "features.img";
  const std::uint64_t inode = testkit::NtfsInodeOf(volume, "/packed/text.txt");
  {
    // A unit whose first chunk refers to bytes before the chunk's start does
    // not decompress: the read reports damage rather than zeros.
    const std::uint64_t lcn = testkit::NtfsInfoRunList(volume, inode).at(0).lcn;
    // The header 0xB002 marks a compressed chunk of 5 bytes, header included. The flag byte 0x01
    // makes the first token a back reference, and 0xFF 0xFF is that token. It stands at position
    // 0, where there is nothing yet to refer to.
    const std::uint8_t chunk[] = {0x02, 0xB0, 0x01, 0xFF, 0xFF};
    // The factor 4096 is the cluster size of the volume that the last pass of the loop left
    // behind.
    testkit::WriteBytes(volume, lcn * 4096, chunk, sizeof chunk);
    Mounted m(volume, 512);
    EXPECT_EQ(ThrownCode([&] { ReadValue(m.driver, inode); }), Msg::Id::FileCorrupted);
  }
  // A compression unit of 32 clusters of 4096 bytes (128 KiB) is damage.
  testkit::PatchNtfsRecord(volume, inode, [](std::span<std::uint8_t> r) {
    // Offset 0x22 of the attribute header holds the unit size as a power of two, and 2^5 = 32.
    r[testkit::FindNtfsAttribute(r, codec::kData) + 0x22] = 5;
  });
  Mounted m(volume, 512);
  EXPECT_EQ(ThrownCode([&] { ReadValue(m.driver, inode); }), Msg::Id::FileCorrupted);
}

}  // namespace ntfs_volume_test
