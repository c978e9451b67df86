// WOF-compressed files on NTFS volumes: the compressed stream is an XPRESS
// resource that wimcapture wrote (located with wiminfo's blob table), put in
// the "WofCompressedData" stream by ntfscp, with a 24-byte reparse point
// written by ntfscp and the file's size set by ntfstruncate. Read through the
// driver's attributes, every file equals its source; reparse data that is not
// the file provider with an XPRESS algorithm is refused. Aligned attribute
// reads are compared with ntfscat.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "core/file/filesys/ntfs/ntfs_file_data.h"
#include "core/file/filesys/ntfs/ntfs_wof.h"
#include "testing/image_disk.h"
#include "testing/ntfs_images.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"
#include "testing/wim_archives.h"

namespace ntfs_wof_test {

namespace fs = std::filesystem;
using testkit::TempDir;

constexpr std::uint64_t kVolumeBytes = 8 * 1024 * 1024;
std::uint32_t nextCacheKey = 0x57460000;

struct WofVolume {
  WofVolume(const fs::path& volume, std::uint32_t sectorSize)
      : disk(volume, sectorSize), driver(&disk, 0, disk.Image().SectorCount(), nextCacheKey++, {}, nullptr, 0) {}
  testkit::ImageDisk disk;
  ntfs::NTFSDriver driver;
};

// WOF reparse data of `bytes` bytes (at least the record's 24).
std::vector<std::uint8_t> Reparse(std::uint32_t algorithm, std::uint32_t provider = 2, std::uint32_t tag = 0x80000017,
                                  std::size_t bytes = Codec::Ntfs::WofFileReparseView::kSize) {
  std::vector<std::uint8_t> data(bytes);
  const auto wof = Codec::ViewOver<Codec::Ntfs::WofFileReparseView>(data.data());
  wof.SetTag(tag);
  wof.SetDataLength(16);
  wof.SetWofVersion(1);
  wof.SetProvider(provider);
  wof.SetProviderVersion(1);
  wof.SetAlgorithm(algorithm);
  return data;
}

// Puts a file on the volume with a WOF stream (none when `stream` is empty),
// a reparse point and an unnamed $DATA of `size` bytes (a hole, as WOF leaves
// it); returns its record.
std::uint64_t PutWofFile(const fs::path& volume, const fs::path& scratch, const std::string& name, std::uint64_t size,
                         const std::vector<std::uint8_t>& stream, const std::vector<std::uint8_t>& reparse) {
  const std::string v = volume.string();
  testkit::WriteFile(scratch / "empty", "");
  testkit::WriteFile(scratch / "stream", stream.data(), stream.size());
  testkit::WriteFile(scratch / "reparse", reparse.data(), reparse.size());
  testkit::RunOk({"ntfscp", "-q", v, (scratch / "empty").string(), name});
  if (!stream.empty()) testkit::RunOk({"ntfscp", "-q", "-N", "WofCompressedData", v, (scratch / "stream").string(), name});
  testkit::RunOk({"ntfscp", "-q", "-a", "0xC0", v, (scratch / "reparse").string(), name});
  const std::uint64_t inode = testkit::NtfsInodeOf(volume, "/" + name);
  testkit::RunOk({"ntfstruncate", v, std::to_string(inode), "0x80", std::to_string(size)});
  return inode;
}

std::string Text(std::size_t bytes, unsigned seed) {
  std::string text;
  for (unsigned line = seed; text.size() < bytes; ++line) text += "entry " + std::to_string(line * 104729 % 977) + ";\n";
  text.resize(bytes);
  return text;
}

struct Source {
  std::string name;
  std::uint32_t algorithm;
  std::uint32_t chunk;
  std::vector<std::uint8_t> content;
  std::uint64_t inode = 0;
};

TEST(NtfsWof, CompressedFilesReadEqualTheirSource) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, kVolumeBytes, {512, 4096, "WOF"});
  std::vector<Source> sources;
  for (auto [algorithm, chunk] : {std::pair{0u, 4096u}, {2u, 8192u}, {3u, 16384u}}) {
    const auto noise = testkit::NoiseBytes(chunk, algorithm + 1);
    const std::string bytes = Text(chunk, algorithm) + std::string(noise.begin(), noise.end()) +
                              std::string(chunk, '\0') + Text(100, algorithm + 5);
    sources.push_back({"wof" + std::to_string(algorithm), algorithm, chunk, {bytes.begin(), bytes.end()}});
  }
  for (Source& s : sources) {
    const fs::path source = dir / ("src" + s.name);
    fs::create_directories(source);
    testkit::WriteFile(source / "f", s.content.data(), s.content.size());
    const fs::path wim = dir / (s.name + ".wim");
    testkit::WimCapture(source, wim, {"--compress=XPRESS", "--chunk-size=" + std::to_string(s.chunk)});
    const auto blob = testkit::FindWimBlob(testkit::WimLookupTable(wim), source / "f");
    ASSERT_TRUE(blob.compressed);
    const auto stream = testkit::ReadBytes(wim, blob.offset, blob.storedSize);
    s.inode = PutWofFile(volume, dir.path(), s.name, s.content.size(), stream, Reparse(s.algorithm));
  }

  const std::string plainContent = Text(10000, 77);
  testkit::WriteFile(dir / "plain", plainContent);
  testkit::RunOk({"ntfscp", "-q", volume.string(), (dir / "plain").string(), "plain"});
  const std::uint64_t plain = testkit::NtfsInodeOf(volume, "/plain");

  WofVolume mounted(volume, 512);
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    ntfs::RecordHold record(mounted.driver, mounted.driver.OpenFileRecord(s.inode | std::uint64_t{1} << 48));
    ntfs::NTFSFileData file(mounted.driver, *record);
    EXPECT_EQ(file.InitializeData(), s.content.size());
    EXPECT_TRUE(file.IsWof());
    std::vector<std::uint8_t> all(s.content.size());
    std::uint64_t at = 0;
    for (std::uint64_t done = 1; done != 0 && at < all.size(); at += done) {
      done = file.Read(all.data() + at, at, 3001);
    }
    EXPECT_EQ(at, s.content.size());
    EXPECT_TRUE(all == s.content);
    // Single bytes in the middle of the compressed, the stored, the zero and
    // the short last chunk, and none at the end.
    for (std::uint64_t offset : {s.chunk / 2ull, s.chunk + 17ull, 2ull * s.chunk + 1, 3ull * s.chunk + 99}) {
      std::uint8_t byte = 0;
      ASSERT_EQ(file.Read(&byte, offset, 1), 1u) << offset;
      EXPECT_EQ(byte, s.content[offset]) << offset;
    }
    std::uint8_t byte = 0;
    EXPECT_EQ(file.Read(&byte, s.content.size(), 1), 0u);
    // Every change of a WOF file is refused.
    EXPECT_EQ(testkit::ThrownCode([&] { file.RefuseChangeOfWof(); }), Msg::Id::FileReparseNotSupported);
  }
  // A plain file beside them reads through its $DATA and may change.
  ntfs::RecordHold record(mounted.driver, mounted.driver.OpenFileRecord(plain | std::uint64_t{1} << 48));
  ntfs::NTFSFileData file(mounted.driver, *record);
  std::string read(plainContent.size(), '\0');
  EXPECT_EQ(file.Read(read.data(), 0, static_cast<std::uint32_t>(read.size())), read.size());
  EXPECT_EQ(read, plainContent);
  EXPECT_FALSE(file.IsWof());
  EXPECT_EQ(testkit::ThrownCode([&] { file.RefuseChangeOfWof(); }), 0u);
}

TEST(NtfsWof, UnsupportedReparseDataAndDamagedStreamsAreRefused) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, kVolumeBytes, {512, 4096, "WOF"});
  const auto noise = testkit::NoiseBytes(5000, 3);
  const std::vector<std::uint8_t> stream(noise.begin(), noise.end());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> reparse;
    std::uint64_t size;
    Common::MessageId code;
  };
  const std::vector<Case> cases = {
      {"lzx", Reparse(1), 20000, Msg::Id::FileReparseNotSupported},
      {"algorithm4", Reparse(4), 20000, Msg::Id::FileReparseNotSupported},
      {"longer", Reparse(0, 2, 0x80000017, 28), 20000, Msg::Id::FileReparseNotSupported},
      {"wimprovider", Reparse(0, 1), 20000, Msg::Id::FileReparseNotSupported},
      {"othertag", Reparse(0, 2, 0x8000001B), 20000, Msg::Id::FileReparseNotSupported},
      // Noise as a chunk table: chunk starts beyond the stream show at the
      // first read, a table larger than the stream at once.
      {"tablebeyondstream", Reparse(0), 4096ull * 5000, Msg::Id::FileCorrupted},
      {"storedsizeequal", Reparse(0), 5000, Msg::Id::FileCorrupted},
      // A reparse point other than WOF (here a symbolic link's tag) and no
      // stream: the data is not reachable.
      {"link", Reparse(0, 2, 0xA000000C), 20000, Msg::Id::FileReparseNotSupported},
  };
  std::vector<std::uint64_t> inodes;
  for (const Case& c : cases) {
    const bool link = std::string(c.name) == "link";
    inodes.push_back(PutWofFile(volume, dir.path(), c.name, c.size, link ? std::vector<std::uint8_t>() : stream, c.reparse));
  }
  WofVolume mounted(volume, 512);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ntfs::RecordHold record(mounted.driver, mounted.driver.OpenFileRecord(inodes[i] | std::uint64_t{1} << 48));
    ntfs::NTFSFileData file(mounted.driver, *record);
    std::uint8_t byte = 0;
    EXPECT_EQ(testkit::ThrownCode([&] { (void)file.Read(&byte, 0, 1); }), cases[i].code);
  }
}

// ReadAttributeAligned against ntfscat: heads, uncached middles and tails,
// buffers that are and are not sector-aligned, and reads cut at the end.
TEST(NtfsWof, AlignedAttributeReadsEqualNtfscat) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, kVolumeBytes, {512, 4096, "RD"});
  const auto noise = testkit::NoiseBytes(50000, 9);
  testkit::WriteFile(dir / "plain", noise.data(), noise.size());
  testkit::WriteFile(dir / "small", std::string("a resident value"));
  testkit::RunOk({"ntfscp", "-q", volume.string(), (dir / "plain").string(), "plain"});
  testkit::RunOk({"ntfscp", "-q", volume.string(), (dir / "small").string(), "small"});
  const std::uint64_t plain = testkit::NtfsInodeOf(volume, "/plain");
  const std::uint64_t small = testkit::NtfsInodeOf(volume, "/small");
  struct Case {
    std::uint64_t inode;
    std::uint64_t position;
    std::uint64_t length;
    bool alignedBuffer;  // the buffer address at the first sector boundary
  };
  const std::vector<Case> cases = {
      {plain, 0, 50000, true},    {plain, 100, 10000, true}, {plain, 100, 10000, false}, {plain, 512, 8192, true},
      {plain, 512, 8000, true},   {plain, 3, 5, true},       {plain, 49990, 100, true},  {plain, 50000, 10, true},
      {plain, 4000, 46000, false}, {small, 0, 100, true},    {small, 5, 3, false},
  };
  WofVolume mounted(volume, 512);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inode << " at " << c.position << " for " << c.length
                                    << (c.alignedBuffer ? " aligned" : " unaligned"));
    const std::string expected = testkit::NtfsCat(volume, c.inode);
    ntfs::RecordHold record(mounted.driver, mounted.driver.OpenFileRecord(c.inode | std::uint64_t{1} << 48));
    ntfs::AttributeHold data(*record, record->FindAttribute(Codec::Ntfs::kData, u""));
    std::vector<std::uint8_t> room(c.length + 2048);
    const std::uint64_t head = (512 - c.position % 512) % 512;
    std::uint8_t* base = room.data() + (512 - reinterpret_cast<std::uintptr_t>(room.data() + head) % 512) % 512;
    if (!c.alignedBuffer) base += 1;
    const std::uint64_t got = ntfs::ReadAttributeAligned(base, *data.get(), c.position, c.length, 512, 4096);
    const std::uint64_t want = c.position >= expected.size() ? 0 : std::min(c.length, expected.size() - c.position);
    ASSERT_EQ(got, want);
    EXPECT_EQ(std::memcmp(base, expected.data() + std::min<std::uint64_t>(c.position, expected.size()), want), 0);
  }
}

}  // namespace ntfs_wof_test
