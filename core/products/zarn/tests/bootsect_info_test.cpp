// The boot-sector view of a partition: cluster geometry from the boot
// sectors mkfs.fat and mkntfs write, the first data sector checked against
// the cluster area sleuthkit's fsstat reports, and the buffers it refuses.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/codec/fat/fat_codec.h"
#include "core/products/zarn/zarn_da/bootsect_info.h"
#include "testing/ntfs_images.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;

// Checks what GetBootsectorInfo reads from a 512-byte boot sector against independent sources.
// Volumes made by mkfs.fat and the NTFS helper go through ViewOf, and for FAT the first data
// sector must equal the start of the cluster area that fsstat prints, which the capture group
// picks out here. Hand-built sectors then cover the kinds and the refused buffers. Without a match
// this records a failure and returns 0.
std::uint64_t FsstatClusterArea(const fs::path& volume) {
  const std::string out = testkit::RunOk({"fsstat", "-f", "fat", volume.string()});
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out, m, std::regex(R"(\*+ Cluster Area: (\d+) -)")));
  return m.empty() ? 0 : std::stoull(m[1]);
}

// EXPECT rather than ASSERT, since gtest's fatal assertions need a void function; callers
// therefore test the returned pointer for null before using it.
std::shared_ptr<zarn::partition_info> ViewOf(const fs::path& volume, std::uint32_t kind) {
  const std::vector<std::uint8_t> sector = testkit::ReadBytes(volume, 0, 512);
  std::shared_ptr<zarn::partition_info> view;
  EXPECT_TRUE(zarn::GetBootsectorInfo(sector, kind, view).IsOk());
  return view;
}

TEST(BootsectInfoTest, GeometryOfMadeVolumes) {
  testkit::TempDir dir;
  // FAT12 is passed as kKindFat16: both keep a fixed root directory between the FATs and the
  // clusters. The -s value must come back as the block size, which is counted in sectors.
  const struct {
    const char* what;
    std::vector<std::string> mkfs;
    std::uint64_t megabytes;
    std::uint32_t kind;
    std::uint32_t sectorsPerCluster;
  } rows[] = {
      {"FAT12", {"-F", "12", "-s", "2"}, 4, zarn::kKindFat16, 2},
      {"FAT16", {"-F", "16", "-s", "4", "-r", "512"}, 64, zarn::kKindFat16, 4},
      {"FAT32", {"-F", "32", "-s", "8", "-R", "32"}, 300, zarn::kKindFat32, 8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path volume = dir / "fat.img";
    // Every row reuses the same path, so the previous row's image goes first; on the first pass
    // there is nothing to remove and that is no error.
    fs::remove(volume);
    testkit::MakeSparseFile(volume, row.megabytes << 20);
    std::vector<std::string> argv = {"mkfs.fat"};
    argv.insert(argv.end(), row.mkfs.begin(), row.mkfs.end());
    argv.push_back(volume.string());
    testkit::RunOk(argv);
    const auto view = ViewOf(volume, row.kind);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetKind(), row.kind);
    EXPECT_EQ(view->GetBlockSize(), row.sectorsPerCluster);
    EXPECT_EQ(view->GetFirstDataSector(), FsstatClusterArea(volume));
    EXPECT_EQ(view->GetVolumeSectorSize(), 512u);
    EXPECT_EQ(view->GetStart(), 0u);
    // The view is built from bytes alone, with no volume behind it: no root directory opens and
    // reads are refused.
    EXPECT_EQ(view->OpenRootDirectory(false), nullptr);
    EXPECT_EQ(view->IoOp(zarn::kModelRead, 0, nullptr, 1).GetCode(), Msg::Id::ZarnUnsupported);
  }
  const fs::path ntfs = dir / "ntfs.img";
  testkit::NtfsFormat format;
  format.clusterSize = 8192;
  testkit::MakeNtfsVolume(ntfs, 32 << 20, format);
  const auto view = ViewOf(ntfs, zarn::kKindNtfs);
  ASSERT_NE(view, nullptr);
  // 8192-byte clusters over 512-byte sectors give 16.
  EXPECT_EQ(view->GetBlockSize(), 16u);
  EXPECT_EQ(view->GetFirstDataSector(), 0u);
  EXPECT_EQ(view->GetFatCount(), 0u);
}

// Fields written by the FAT codec: the first data sector follows the kind
// the caller names, not the bytes.
TEST(BootsectInfoTest, FieldsByKind) {
  const auto sector = [](std::uint8_t spc, std::uint16_t reserved, std::uint8_t fats, std::uint16_t root,
                         std::uint16_t fat16, std::uint32_t fat32) {
    std::vector<std::uint8_t> s(512, 0);
    Codec::Fat::BootSector b;
    b.bytesPerSector = 512;
    b.sectorsPerCluster = spc;
    b.reservedSectors = reserved;
    b.fatCount = fats;
    b.rootEntries = root;
    b.fatSectors16 = fat16;
    b.fatSectors32 = fat32;
    b.signature = Codec::Fat::kBootSignature;
    // A nonzero 16-bit FAT size selects the FAT16 layout, zero the FAT32 one.
    Codec::Fat::EncodeBootSector(b, s, fat16 ? Codec::Fat::Layout::kFat16 : Codec::Fat::Layout::kFat32);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
  };
  // FAT16: 1 reserved + 2 * 256 FAT sectors + 512 * 32 / 512 = 32 root directory sectors = 545.
  // FAT32: 32 + 2 * 1000 = 2032; counting its 512 root entries would wrongly give 2064. The last
  // three rows share nearly the same bytes, so their differing results come from the kind.
  const struct {
    std::vector<std::uint8_t> bytes;
    std::uint32_t kind;
    std::uint64_t firstData, blockSize, rootEntries;
  } rows[] = {
      {sector(4, 1, 2, 512, 256, 0), zarn::kKindFat16, 545, 4, 512},
      {sector(8, 32, 2, 512, 0, 1000), zarn::kKindFat32, 2032, 8, 0},  // root entries ignored
      {sector(8, 32, 2, 0, 0, 1000), zarn::kKindNtfs, 0, 8, 0},
      {sector(8, 32, 2, 0, 0, 1000), 7, 0, 0, 0},  // another kind: no geometry
  };
  for (const auto& row : rows) {
    std::shared_ptr<zarn::partition_info> view;
    ASSERT_TRUE(zarn::GetBootsectorInfo(row.bytes, row.kind, view).IsOk());
    EXPECT_EQ(view->GetFirstDataSector(), row.firstData);
    EXPECT_EQ(view->GetBlockSize(), row.blockSize);
    EXPECT_EQ(view->GetRootEntries(), row.rootEntries);
  }

  // Buffers: whole 512-byte units with 55 AA.
  std::vector<std::uint8_t> big(4096, 0);
  const auto good = sector(4, 1, 2, 512, 256, 0);
  std::copy(good.begin(), good.end(), big.begin());
  std::vector<std::uint8_t> swapped = good;
  std::swap(swapped[510], swapped[511]);
  // 4096 bytes are eight whole units, and the signature is looked for at the end of the first one,
  // as the rest is zero. 1000 leaves a remainder of 488. Empty is refused although 0 is a multiple
  // of 512.
  const struct {
    std::span<const std::uint8_t> bytes;
    bool ok;
  } buffers[] = {{big, true},
                 {std::span<const std::uint8_t>(big).first(1000), false},
                 {std::span<const std::uint8_t>(), false},
                 {swapped, false}};
  for (const auto& b : buffers) {
    std::shared_ptr<zarn::partition_info> view;
    // Starting from a filled view makes the null check below prove that a refused buffer resets
    // the pointer, not merely that it was left alone.
    ASSERT_TRUE(zarn::GetBootsectorInfo(good, zarn::kKindFat16, view).IsOk());  // cleared by the next call
    const Common::Error e = zarn::GetBootsectorInfo(b.bytes, zarn::kKindFat16, view);
    EXPECT_EQ(e.IsOk(), b.ok) << b.bytes.size();
    if (!b.ok) {
      EXPECT_EQ(e.GetCode(), Msg::Id::ZarnInvalidBootsector);
      EXPECT_EQ(view, nullptr);
    }
  }
}

}  // namespace
