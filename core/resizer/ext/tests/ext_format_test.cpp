// New ext2/3/4 file systems made through resizer::FormatPartition on disk
// images and judged by e2fsprogs: e2fsck -fn clean, dumpe2fs's block count,
// inode count, block size and features, debugfs's root listing ("lost+found"
// as inode 11, link counts 3 and 2). The volume is then read back by the
// processors' own full check and written by the engine's ext driver, and what
// the driver wrote is read back with debugfs. The bytes around the placement
// stay as they were; a placement or block size that cannot hold a file system
// is refused before anything is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "core/resizer/ext/tests/ext_test_kinds.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "testing/ext_driver_mount.h"
#include "testing/ext_images.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace resizer::ext_format_test {
namespace {

namespace fs = std::filesystem;
using namespace ext_tests;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGapBytes = kMiB;  // before and after the placement

std::uint64_t HeaderValue(const std::string& header, const std::string& field) {
  std::smatch m;
  if (!std::regex_search(header, m, std::regex(field + ":\\s+(\\d+)"))) return ~std::uint64_t{0};
  return std::stoull(m[1]);
}

std::set<std::string> HeaderFeatures(const std::string& header) {
  std::smatch m;
  std::set<std::string> out;
  if (!std::regex_search(header, m, std::regex("Filesystem features:\\s+([^\\n]*)"))) return out;
  std::stringstream words(m[1].str());
  for (std::string w; words >> w;) out.insert(w);
  return out;
}

// An image of the placement with noise around it (and in it, as a disk
// that held data before), and the sector size of its disk.
struct Placed {
  fs::path image;
  std::uint32_t sectorSize;
  std::uint64_t startSector, sectors;
};

Placed MakePlacement(const fs::path& dir, const std::string& name, std::uint64_t bytes, std::uint32_t sectorSize) {
  Placed p{dir / (name + ".img"), sectorSize, kGapBytes / sectorSize, bytes / sectorSize};
  testkit::MakeSparseFile(p.image, bytes + 2 * kGapBytes);
  const auto noise = testkit::NoiseBytes(kGapBytes, 7);
  testkit::WriteBytes(p.image, 0, noise.data(), noise.size());
  testkit::WriteBytes(p.image, kGapBytes + bytes, noise.data(), noise.size());
  // Old contents where the superblock copies, bitmaps and tables go.
  const auto old = testkit::NoiseBytes(4 * kMiB, 11);
  testkit::WriteBytes(p.image, kGapBytes, old.data(), std::min<std::uint64_t>(old.size(), bytes));
  return p;
}

Common::Error Format(const Placed& p, const TargetParameters& target, PartitionParameters& record) {
  RegisterExtKinds();
  testkit::ImageDisk disk(p.image, p.sectorSize);
  record = testkit::PlaceRecord(&disk, p.startSector, p.sectors);
  Common::Error error = FormatPartition(record, target);
  record.disk = nullptr;
  return error;
}

struct FormatCase {
  const char* name;
  std::uint32_t kind;
  std::uint64_t mib;
  std::uint32_t sectorSize;
  std::uint32_t wantedClusterSectors;
  bool minimal;
  std::uint32_t blockBytes;
  std::set<std::string> features;
  // Features switched by the request (feature-word bits) and bytes per inode.
  std::uint32_t fsOptions = 0, fsOptionsMask = 0, bytesPerInode = 0;
};

// Feature-word bits.
constexpr std::uint32_t kSparseSuper = 0x2, kFileType = 0x4, kDirIndex = 0x40, kHugeFile = 0x800,
                        kGdtCsum = 0x1000, kDirNlink = 0x2000, kExtents = 0x4000, k64Bit = 0x8000,
                        kFlexBg = 0x10000, kExtraIsize = 0x20000, kMetadataCsum = 0x40000;

const std::set<std::string> kExt2Features = {"dir_index", "filetype", "sparse_super"};
const std::set<std::string> kExt3Features = {"has_journal", "ext_attr", "dir_index", "filetype", "sparse_super"};
const std::set<std::string> kExt4Features = {"has_journal", "ext_attr", "dir_index", "filetype",
                                             "extent",      "flex_bg",  "sparse_super", "uninit_bg"};

const FormatCase kCases[] = {
    {"ext2-1k", kFSExt2, 64, 512, 0, false, 1024, kExt2Features},
    {"ext3-1k", kFSExt3, 64, 512, 0, false, 1024, kExt3Features},
    {"ext4-1k", kFSExt4, 64, 512, 0, false, 1024, kExt4Features},
    // 37 groups: three flex groups, groups with uninitialised bitmaps, a short last group.
    {"ext4-1k-flex-groups", kFSExt4, 300, 512, 0, false, 1024, kExt4Features},
    // From 512 MiB on, 4 KiB blocks; the journal grows with the volume.
    {"ext3-4k", kFSExt3, 600, 512, 0, false, 4096, kExt3Features},
    {"ext4-4k", kFSExt4, 1100, 512, 0, false, 4096, kExt4Features},
    // A block size asked for, and a disk of 4 KiB sectors.
    {"ext2-4k-asked", kFSExt2, 40, 512, 8, false, 4096, kExt2Features},
    {"ext4-4k-sectors", kFSExt4, 48, 4096, 0, false, 4096, kExt4Features},
    // As small as the file system can be.
    {"ext4-minimal", kFSExt4, 64, 512, 0, true, 1024, kExt4Features},
    {"ext2-minimal", kFSExt2, 64, 512, 0, true, 1024, kExt2Features},
    // Features asked for: 64-bit descriptors and metadata checksums (which
    // replace the older descriptor checksums), over 37 groups.
    {"ext4-64bit-csum", kFSExt4, 300, 512, 0, false, 1024,
     {"has_journal", "ext_attr", "dir_index", "filetype", "extent", "flex_bg", "sparse_super", "64bit",
      "metadata_csum"},
     k64Bit | kMetadataCsum, k64Bit | kMetadataCsum},
    // Checksums with large-inode extra space, more inodes, 4 KiB blocks asked,
    // no flex groups.
    {"ext4-csum-dense-4k", kFSExt4, 64, 512, 8, false, 4096,
     {"has_journal", "ext_attr", "dir_index", "filetype", "extent", "sparse_super", "metadata_csum", "extra_isize",
      "dir_nlink", "huge_file"},
     kMetadataCsum | kExtraIsize | kDirNlink | kHugeFile, kMetadataCsum | kExtraIsize | kDirNlink | kHugeFile | kFlexBg,
     4096},
    // Features taken away: no file types, hashed directories nor sparse copies.
    {"ext2-bare", kFSExt2, 40, 512, 0, false, 1024, {"(none)"}, 0, kSparseSuper | kFileType | kDirIndex, 16384},
    {"ext3-no-filetype", kFSExt3, 64, 512, 0, false, 1024, {"has_journal", "ext_attr", "dir_index", "sparse_super"},
     0, kFileType},
};

class ExtFormat : public ::testing::Test {
 protected:
  void SetUp() override { RegisterExtKinds(); }
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  testkit::TempDir dir_;
};

TEST_F(ExtFormat, MakesCleanEmptyVolumesTheDriverCanWrite) {
  for (const FormatCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t bytes = c.mib * kMiB;
    const Placed p = MakePlacement(dir_.path(), c.name, bytes, c.sectorSize);
    TargetParameters target;
    target.kind = c.kind;
    target.wantedClusterSectors = c.wantedClusterSectors;
    target.minimalSize = c.minimal;
    target.fsOptions = c.fsOptions;
    target.fsOptionsMask = c.fsOptionsMask;
    target.bytesPerInode = c.bytesPerInode;
    target.setLabel = 1;
    std::copy_n(u"NEW-VOLUME", 10, target.label);

    // What planning without a disk promises is what the format makes.
    PartitionParameters planned;
    planned.sectorSize = c.sectorSize;
    planned.partitionSectors = p.sectors;
    const Common::Error planError = CalculateParameters(planned, target);
    ASSERT_TRUE(planError.IsOk()) << std::hex << planError.GetCode();

    PartitionParameters record;
    const Common::Error error = Format(p, target, record);
    ASSERT_TRUE(error.IsOk()) << std::hex << error.GetCode();
    EXPECT_EQ(record.kind, c.kind);
    EXPECT_EQ(record.blockCount, planned.blockCount);
    EXPECT_EQ(std::uint64_t{record.sectorsPerBlock} * c.sectorSize, c.blockBytes);
    if (c.minimal) {
      EXPECT_LE(record.freeBlocks, 64u);
      EXPECT_LT(record.blockCount, bytes / c.blockBytes / 4);
    } else {
      // All of the placement but at most a last group too small to keep.
      EXPECT_GT(record.blockCount, bytes / c.blockBytes * 9 / 10);
      EXPECT_LE(record.blockCount, bytes / c.blockBytes);
    }

    // Nothing outside the placement changed.
    const auto noise = testkit::NoiseBytes(kGapBytes, 7);
    EXPECT_EQ(testkit::ReadBytes(p.image, 0, kGapBytes), noise);
    EXPECT_EQ(testkit::ReadBytes(p.image, kGapBytes + bytes, kGapBytes), noise);

    const fs::path volume = dir_ / "volume.img";
    testkit::CopyOut(p.image, kGapBytes, record.blockCount * c.blockBytes, volume);
    const testkit::Verdict check = testkit::CheckExt(volume);
    EXPECT_TRUE(check.ok) << check.output;
    const std::string header = testkit::RunOk({"dumpe2fs", "-h", volume.string()});
    EXPECT_EQ(HeaderValue(header, "Block count"), record.blockCount);
    EXPECT_EQ(HeaderValue(header, "Inode count"), record.inodeCount);
    EXPECT_EQ(HeaderValue(header, "Block size"), c.blockBytes);
    EXPECT_EQ(HeaderValue(header, "Free blocks"), record.freeBlocks);
    EXPECT_EQ(HeaderValue(header, "Free inodes"), record.inodeCount - 11);
    EXPECT_EQ(HeaderFeatures(header), c.features);
    if (c.bytesPerInode != 0) {
      // One inode for each such number of bytes, give or take a group's rounding.
      const std::uint64_t wanted = record.blockCount * c.blockBytes / c.bytesPerInode;
      EXPECT_NEAR(static_cast<double>(HeaderValue(header, "Inode count")), static_cast<double>(wanted),
                  static_cast<double>(wanted) / 20) << header;
    }
    // A twentieth of the blocks that are not metadata is kept for the superuser.
    if (!c.minimal) EXPECT_NEAR(HeaderValue(header, "Reserved block count"), record.blockCount / 20, record.blockCount / 200);
    EXPECT_TRUE(std::regex_search(header, std::regex("Filesystem volume name:\\s+NEW-VOLUME\\n"))) << header;
    const std::string root = testkit::Debugfs(volume, "ls -l /");
    EXPECT_TRUE(std::regex_search(root, std::regex("\\b11\\s+40700\\b[^\\n]*lost\\+found"))) << root;
    EXPECT_NE(testkit::Debugfs(volume, "stat /").find("Links: 3"), std::string::npos);
    EXPECT_NE(testkit::Debugfs(volume, "stat /lost+found").find("Links: 2"), std::string::npos);

    // The processors' own full check takes the volume.
    {
      RegisterExtKinds();
      testkit::ImageDisk disk(p.image, c.sectorSize);
      PartitionParameters read = testkit::PlaceRecord(&disk, p.startSector, p.sectors);
      read.candidateKinds = 1u << c.kind;
      const Common::Error readError = ReadControlStructures(read);
      EXPECT_TRUE(readError.IsOk()) << std::hex << readError.GetCode();
      EXPECT_EQ(read.kind, c.kind);
    }

    // The engine's ext driver writes into it; debugfs reads it back.
    if (c.sectorSize == 512 && !c.minimal) {
      const std::string bytesWritten = testkit::Pattern(300000, 3);
      {
        testkit::ExtMount m(volume);
        rio_dir& top = m.Root();
        top.CreateDir(u"written", nullptr);
        ASSERT_FALSE(top.Failed());
        std::unique_ptr<rio_dir> sub(dynamic_cast<rio_dir*>(top.OpenDir(u"written")));
        ASSERT_TRUE(sub);
        std::unique_ptr<rio_file> f(sub->Create(u"file.bin", false, nullptr));
        ASSERT_TRUE(f);
        f->Write(bytesWritten.data(), static_cast<std::uint32_t>(bytesWritten.size()));
        ASSERT_FALSE(f->Failed());
      }
      const fs::path out = dir_ / "dumped";
      testkit::Debugfs(volume, "dump /written/file.bin " + out.string());
      EXPECT_EQ(testkit::FileBytes(out), bytesWritten);
      const testkit::Verdict after = testkit::CheckExt(volume);
      EXPECT_TRUE(after.ok) << after.output;
      fs::remove(out);
    }
    fs::remove(volume);
    fs::remove(p.image);
  }
}

// A journal too large for the volume, no room for the first groups, block
// sizes the kind cannot have, features that would make another kind: the
// format is refused and the image unchanged.
TEST_F(ExtFormat, RefusesWhatCannotHoldAFileSystemWritingNothing) {
  struct RefusedCase {
    const char* name;
    std::uint32_t kind;
    std::uint64_t bytes;
    std::uint32_t wantedClusterSectors;
    std::uint32_t fsOptions = 0, fsOptionsMask = 0;
  };
  const RefusedCase cases[] = {
      {"ext2-6k", kFSExt2, 6 * 1024, 0},
      {"ext4-1m", kFSExt4, kMiB, 0},
      {"ext3-1536-byte-blocks", kFSExt3, 8 * kMiB, 3},
      {"ext2-8k-blocks", kFSExt2, 64 * kMiB, 16},
      {"ext4-32k-blocks", kFSExt4, 64 * kMiB, 64},
      {"ext3-with-extents", kFSExt3, 64 * kMiB, 0, kExtents, kExtents},
      {"ext2-with-checksums", kFSExt2, 64 * kMiB, 0, kMetadataCsum, kMetadataCsum},
      {"ext4-without-its-features", kFSExt4, 64 * kMiB, 0, 0, kExtents | kFlexBg | kGdtCsum},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Placed p = MakePlacement(dir_.path(), c.name, c.bytes, 512);
    const std::string before = testkit::Sha256File(p.image);
    TargetParameters target;
    target.kind = c.kind;
    target.wantedClusterSectors = c.wantedClusterSectors;
    target.fsOptions = c.fsOptions;
    target.fsOptionsMask = c.fsOptionsMask;
    PartitionParameters record;
    const Common::Error error = Format(p, target, record);
    EXPECT_EQ(error.GetCode(), Msg::Id::ResizerFormatImpossible);
    EXPECT_EQ(testkit::Sha256File(p.image), before);
    fs::remove(p.image);
  }
}

}  // namespace
}  // namespace resizer::ext_format_test
