// The full check on aggregates the Linux kernel's JFS wrote (the committed
// guest fixtures of testing/fixtures/linux_guest): its counters against
// fsck.jfs -n -v, the used-block bitmap it hands out, and forged faults, each
// with the error kind the check must give.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "core/codec/jfs/jfs_codec.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "core/resizer/jfs/tests/jfs_guest_images.h"
#include "core/resizer/jfs/tests/jfs_tool_output.h"
#include "core/resizer/library/errors.h"
#include "testing/fixture_cache.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace resizer::jfs_check_test {
namespace {

namespace fs = std::filesystem;
using jfs_tests::CodeOf;
using jfs_tests::Failure;
using jfs_tests::Field;
using jfs_tests::GuestImage;
using jfs_tests::Hex;
using jfs_tests::Opened;
namespace J = Codec::Jfs;
constexpr std::uint32_t kInternal = 0x70001;

// Byte offset of fileset inode `number` in the populated image and its copies
// (its IAG 0 names the inode's extent).
std::uint64_t InodeOffset(std::uint32_t number) {
  static std::map<std::uint32_t, std::uint64_t> known;
  if (const auto found = known.find(number); found != known.end()) return found->second;
  const fs::path image = GuestImage("populated");
  Opened o(image);
  o.processor.ReadControlStructures(0, nullptr);
  const std::uint64_t iagAt = std::uint64_t{o.processor.InodeMapPages().at(1)} * 4096;
  auto bytes = testkit::ReadBytes(image, iagAt, J::kPageSize);
  const J::ConstIagView iag(std::span<const std::uint8_t, J::kPageSize>(bytes.data(), bytes.size()));
  return known[number] = iag.Extent(number / 32).Address() * 4096 + std::uint64_t{number % 32} * J::kInodeSize;
}

class JfsCheck : public testing::Test {
 protected:
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  testkit::TempDir dir_;
};

TEST_F(JfsCheck, CountersAgreeWithFsck) {
  const fs::path image = GuestImage("populated");
  const std::string fsck = testkit::Run({testkit::FindTool("fsck.jfs"), "-n", "-v", image.string()}).out;
  ASSERT_NE(fsck.find("Filesystem is clean"), std::string::npos) << fsck;
  Opened o(image);
  ASSERT_EQ(Failure([&] { o.processor.ReadControlStructures(0, nullptr); }), "");
  JFSProcessor& p = o.processor;
  // fsck.jfs counts the aggregate's own 32 inodes in its inode count.
  EXPECT_EQ(p.Directories(), Field(fsck, "Directory count"));
  EXPECT_EQ(p.FreeBlocks(), Field(fsck, "Free block count"));
  EXPECT_EQ(p.InodeCount() + 32, Field(fsck, "Inode count"));
  // What make_fixtures.sh wrote: 600 entries, holes, big, attrs, bigattrs (an
  // attribute list of three blocks), linked (three names) and
  // deep/a/b/c/file; symbolic links of 100 and 200 bytes (in the inode) and of
  // 300 bytes (in a block).
  EXPECT_EQ(p.RegularFiles(), 606u);
  EXPECT_EQ(p.Symlinks(), 3u);
  EXPECT_EQ(p.RegularLinks(), 608u);
  // The directory of 600 entries has an index table in an extent tree and a
  // directory tree of several pages.
  EXPECT_GT(p.DirectoryPages(), 3u);

  PartitionParameters record;
  p.GetInformation(record);
  EXPECT_EQ(record.counters[1], p.RegularFiles());
  Bitmap used;
  p.GetBitmap(used);
  ASSERT_EQ(used.BitCount(), p.BlockCount() + p.FsckLength() + p.LogLength());
  EXPECT_EQ(used.CountUsed(p.FsckStart(), p.FsckStart() + p.FsckLength()), 0u);
  EXPECT_EQ(used.CountUsed(p.LogStart(), p.LogStart() + p.LogLength()), p.LogLength());
  EXPECT_EQ(used.CountUsed(0, p.BlockCount()), p.BlockCount() - p.FreeBlocks());
}

// An edit of a copy of the populated image, and the error the check gives.
struct Forged {
  const char* what;
  std::function<void(const fs::path&)> edit;
  Common::MessageId code;
};

// Rewrites the 512 bytes of inode `number` through `change`.
void EditInode(const fs::path& image, std::uint32_t number, const std::function<void(J::InodeView)>& change) {
  const std::uint64_t at = InodeOffset(number);
  auto bytes = testkit::ReadBytes(image, at, J::kInodeSize);
  change(J::InodeView(std::span<std::uint8_t, J::kInodeSize>(bytes.data(), bytes.size())));
  testkit::WriteBytes(image, at, bytes.data(), bytes.size());
}

// Inode numbers the guest gave (jfs_debugfs "dir 2"): holes 4, big 5, link300 7,
// attrs 8, fifo 10, bigattrs 14, the directory "deep" 640.
TEST_F(JfsCheck, ForgedFaults) {
  const Forged cases[] = {
      {"allocated blocks one too high", [](const fs::path& v) { EditInode(v, 5, [](auto i) { i.SetBlocks(i.Blocks() + 1); }); },
       Msg::Id::ResizerCorruptInode},
      {"a block of two files",
       [](const fs::path& v) {
         // The first extent of "holes" (one block) points at the first block
         // of "big".
         std::uint8_t address[4];
         EditInode(v, 5, [&](auto i) { std::memcpy(address, i.TreeRoot().data() + 32 + 12, 4); });
         EditInode(v, 4, [&](auto i) { std::memcpy(i.TreeRoot().data() + 32 + 12, address, 4); });
       },
       Msg::Id::ResizerCorruptBlockBitmap},
      {"directory size not its index count",
       [](const fs::path& v) { EditInode(v, 640, [](auto i) { i.SetSize(i.Size() + 8); }); },
       Msg::Id::ResizerCorruptDirectory},
      {"a high address byte", [](const fs::path& v) { EditInode(v, 5, [](auto i) { i.TreeRoot()[32 + 11] = 1; }); },
       Msg::Id::ResizerCorruptInode},
      {"unknown inode type", [](const fs::path& v) { EditInode(v, 10, [](auto i) { i.SetMode((i.Mode() & ~0xF000u) | 0xE000); }); },
       Msg::Id::ResizerCorruptInode},
      {"long symbolic link without its tree",
       [](const fs::path& v) { EditInode(v, 7, [](auto i) { i.TreeRoot()[16] = 0; }); }, Msg::Id::ResizerCorruptInode},
      {"an attribute extent shorter than its list",
       [](const fs::path& v) { EditInode(v, 14, [](auto i) { i.Ea().Extent().Set(2, i.Ea().Extent().Address()); }); },
       Msg::Id::ResizerCorruptAttributeList},
      {"an extended-attribute extent before the metadata end",
       [](const fs::path& v) { EditInode(v, 8, [](auto i) { i.Ea().Extent().Set(1, 3); }); },
       Msg::Id::ResizerCorruptAttributeList},
      {"a block the block map does not have",
       [](const fs::path& v) {
         // The first dmap's working map: mark block 7000 (free) used, and its
         // free count one lower, so the dmap itself stays consistent.
         const std::uint64_t dmap = J::kBlockMapOffset + 4 * J::kPageSize;
         auto bytes = testkit::ReadBytes(v, dmap, J::kPageSize);
         const J::DmapView view(std::span<std::uint8_t, J::kPageSize>(bytes.data(), bytes.size()));
         view.SetWorking(7000 / 32, view.Working(7000 / 32) | (0x80000000u >> (7000 % 32)));
         view.SetFreeCount(view.FreeCount() - 1);
         testkit::WriteBytes(v, dmap, bytes.data(), bytes.size());
       },
       kInternal},
  };
  for (const Forged& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = dir_ / "forged.img";
    fs::remove(image);
    testkit::CopyImage(GuestImage("populated"), image);
    c.edit(image);
    Opened o(image);
    const std::string failure = Failure([&] { o.processor.ReadControlStructures(0, nullptr); });
    EXPECT_EQ(CodeOf(failure), Hex(c.code)) << failure;
  }
}

}  // namespace
}  // namespace resizer::jfs_check_test
