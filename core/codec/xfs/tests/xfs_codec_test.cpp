// The XFS records' field tables read volumes that mkfs.xfs made from a
// protofile (version 4 and version 5) as xfs_db reads them: the superblock,
// the inode cores of a file, a device node and the root folder, the root's
// short-form entries against xfs_db's listing, and packed extent records
// that xfs_db itself wrote at the limits of their fields.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/xfs/xfs_codec.h"
#include "testing/testkit.h"
#include "testing/xfs_images.h"

namespace xfs_codec_test {

namespace fs = std::filesystem;
namespace X = Codec::Xfs;
using Codec::ViewOver;

struct Version {
  const char* name;
  std::vector<std::string> options;
  bool v5;
};

void PrintTo(const Version& version, std::ostream* out) { *out << version.name; }

const Version kVersions[] = {
    {"v4", {"-m", "crc=0"}, false},
    {"v5", {"-m", "crc=1,bigtime=0"}, true},
};

// The volume, made once per version: a file of five blocks owned by
// 1000:100, a character device 4:5 and a folder in the root.
class XfsCodec : public ::testing::TestWithParam<Version> {
 protected:
  void SetUp() override {
    const fs::path data = dir_ / "data.bin";
    std::string bytes(20000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 251);
    testkit::WriteFile(data, bytes);
    testkit::XfsProtoEntry root{"", 'd', 0755};
    testkit::XfsProtoEntry file{"file", '-', 0640, 1000, 100, data.string()};
    root.children.push_back(file);
    root.children.push_back(testkit::XfsProtoEntry{"chr", 'c', 0620, 0, 5, "", 4, 5});
    root.children.push_back(testkit::XfsProtoEntry{"sub", 'd', 0750});
    testkit::WriteFile(dir_ / "tree.proto", testkit::XfsProtoText(root));
    volume_ = dir_ / "v.img";
    testkit::MakeXfs(volume_, 320ull << 20, GetParam().options, dir_ / "tree.proto");
    superblock_ = testkit::ReadBytes(volume_, 0, 512);
  }

  X::ConstSuperblockView Superblock() const { return ViewOver<X::ConstSuperblockView>(superblock_.data()); }

  // The bytes of inode `number`, where xfs_db says it lies.
  std::vector<std::uint8_t> InodeBytes(std::uint64_t number) const {
    const std::string out = testkit::XfsDb(volume_, {"convert ino " + std::to_string(number) + " byte"});
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(\((\d+)\))"))) {
      ADD_FAILURE() << out;
      return std::vector<std::uint8_t>(Superblock().InodeSize());
    }
    return testkit::ReadBytes(volume_, std::stoull(m[1]), Superblock().InodeSize());
  }

  // "name = value" lines xfs_db prints for inode `number`'s fields.
  std::map<std::string, std::string> InodeFields(std::uint64_t number, const std::vector<std::string>& fields) const {
    std::string print = "p";
    for (const std::string& f : fields) print += " " + f;
    std::istringstream in(testkit::XfsDb(volume_, {"inode " + std::to_string(number), print}));
    std::map<std::string, std::string> out;
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find(" = ");
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 3);
    }
    return out;
  }

  // The union's name in xfs_db: "u3" on version 5 inodes, "u" before.
  std::string Union() const { return GetParam().v5 ? "u3" : "u"; }

  testkit::TempDir dir_;
  fs::path volume_;
  std::vector<std::uint8_t> superblock_;
};

std::uint64_t Number(const std::string& text) { return std::stoull(text, nullptr, 0); }

// The root's short-form entries as xfs_db lists them: name to inode number.
std::map<std::string, std::uint64_t> Listing(const fs::path& volume) {
  std::map<std::string, std::uint64_t> out;
  std::istringstream in(testkit::XfsDb(volume, {"path /", "ls"}));
  const std::regex line(R"(^\s*\d+\s+(\d+)\s+\S+\s+\S+\s+\d+\s+(\S+) \(good\))");
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_search(text, m, line) && m[2] != "." && m[2] != "..") out[m[2]] = std::stoull(m[1]);
  }
  return out;
}

TEST_P(XfsCodec, InodeCoresAndTheRootsShortFormEntries) {
  const bool v5 = GetParam().v5;
  const std::uint64_t rootNumber = Superblock().RootInode();
  EXPECT_EQ(Superblock().Magic(), X::kSuperMagic);
  EXPECT_EQ(Superblock().VersionNum() & X::Version::kNumberMask, v5 ? 5 : 4);

  // The root folder's short form: every entry named and numbered as xfs_db
  // lists it, file types where the volume has them.
  const std::vector<std::uint8_t> root = InodeBytes(rootNumber);
  const auto rootCore = ViewOver<X::ConstInodeCoreView>(root.data());
  ASSERT_EQ(rootCore.Format(), X::Fork::kLocal);
  EXPECT_EQ(X::FileType::Of(rootCore.Mode()), X::FileType::kDir);
  const std::uint8_t* fork = root.data() + (v5 ? X::kInodeCoreV3 : X::kInodeCoreV2);
  const auto head = ViewOver<X::ConstShortDirHeadView>(fork);
  const bool wide = head.WideCount() != 0;
  EXPECT_EQ(X::ShortDirNumber(fork + X::ShortDirHeadView::kSize, wide), rootNumber);  // the parent of the root
  const std::uint32_t type = (Superblock().Features2() & X::Features2::kFileType) ||
                                     (v5 && (Superblock().IncompatFeatures() & X::Incompat::kFileType))
                                 ? 1
                                 : 0;
  std::map<std::string, std::uint64_t> walked;
  const std::uint8_t* at = fork + X::ShortDirHeadSize(wide);
  for (std::uint32_t i = 0; i < head.Count(); ++i) {
    const auto entry = ViewOver<X::ConstShortDirEntryView>(at);
    const std::uint8_t* name = at + X::ShortDirEntryView::kSize;
    walked[std::string(reinterpret_cast<const char*>(name), entry.NameLength())] =
        X::ShortDirNumber(name + entry.NameLength() + type, wide);
    at = name + entry.NameLength() + type + (wide ? 8 : 4);
  }
  const std::map<std::string, std::uint64_t> listed = Listing(volume_);
  ASSERT_EQ(walked, listed);

  // Each inode's core against xfs_db's fields.
  for (const auto& [name, number] : listed) {
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> bytes = InodeBytes(number);
    const auto core = ViewOver<X::ConstInodeCoreView>(bytes.data());
    auto f = InodeFields(number, {"core.magic", "core.mode", "core.version", "core.format", "core.uid", "core.gid",
                                  "core.nlinkv2", "core.size", "core.nblocks", "core.nextents", "core.naextents",
                                  "core.forkoff"});
    EXPECT_EQ(core.Magic(), Number(f["core.magic"]));
    EXPECT_EQ(core.Mode(), std::stoul(f["core.mode"], nullptr, 8));
    EXPECT_EQ(core.Version(), Number(f["core.version"]));
    EXPECT_EQ(core.Format(), Number(f["core.format"].substr(0, f["core.format"].find(' '))));
    EXPECT_EQ(core.Uid(), Number(f["core.uid"]));
    EXPECT_EQ(core.Gid(), Number(f["core.gid"]));
    EXPECT_EQ(core.LinkCount(), Number(f["core.nlinkv2"]));
    EXPECT_EQ(core.Size(), Number(f["core.size"]));
    EXPECT_EQ(core.Blocks(), Number(f["core.nblocks"]));
    EXPECT_EQ(core.Extents(), Number(f["core.nextents"]));
    EXPECT_EQ(core.AttrExtents(), Number(f["core.naextents"]));
    EXPECT_EQ(core.ForkOffset(), Number(f["core.forkoff"]));
    if (v5) {
      EXPECT_EQ(core.Number(), number);
      EXPECT_TRUE(std::equal(core.Uuid().begin(), core.Uuid().end(), Superblock().Uuid().begin()));
      EXPECT_TRUE(X::CrcMatches(bytes, X::ConstInodeCoreView::kCrcOffset));
    }
    const std::uint8_t* data = bytes.data() + (v5 ? X::kInodeCoreV3 : X::kInodeCoreV2);
    if (name == "chr") {
      const auto device = ViewOver<X::ConstDeviceForkView>(data);
      EXPECT_EQ(device.Device(), Number(InodeFields(number, {Union() + ".dev"})[Union() + ".dev"]));
      EXPECT_EQ(device.Major(), 4u);
      EXPECT_EQ(device.Minor(), 5u);
    }
    if (name == "file") {
      EXPECT_EQ(core.Uid(), 1000u);
      ASSERT_EQ(core.Format(), X::Fork::kExtents);
      // "data offset 0 startblock 12 (0/12) count 5 flag 0"
      std::smatch m;
      const std::string bmap = testkit::XfsDb(volume_, {"inode " + std::to_string(number), "bmap"});
      ASSERT_TRUE(std::regex_search(bmap, m, std::regex(R"(offset (\d+) startblock (\d+) .*count (\d+))"))) << bmap;
      const auto extent = X::PackedExtentAt(data, 0);
      EXPECT_EQ(extent.FileOffset(), std::stoull(m[1]));
      EXPECT_EQ(extent.StartBlock(), std::stoull(m[2]));
      EXPECT_EQ(extent.BlockCount(), std::stoull(m[3]));
    }
  }
}

// xfs_db writes each field of a packed extent; the view reads back what it
// wrote, the fields at their widest and with neighbouring bits set.
TEST_P(XfsCodec, PackedExtentsAsXfsDbWritesThem) {
  const std::uint64_t number = Listing(volume_).at("file");
  struct Case {
    std::uint64_t offset, start, count;
  };
  const Case cases[] = {
      {(std::uint64_t{1} << 54) - 1, (std::uint64_t{1} << 52) - 1, (1u << 21) - 1},
      {1, 1, 1},
      {std::uint64_t{1} << 53, std::uint64_t{1} << 51, 1u << 20},
      {0x2AAAAAAAAAAAAA, 0x5555555555555, 0x15555},
  };
  const std::string bmx = Union() + ".bmx[0].";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    testkit::XfsDb(volume_,
                   {"inode " + std::to_string(number), "write " + bmx + "startoff " + std::to_string(c.offset),
                    "write " + bmx + "startblock " + std::to_string(c.start),
                    "write " + bmx + "blockcount " + std::to_string(c.count)},
                   true);
    const std::vector<std::uint8_t> bytes = InodeBytes(number);
    const auto extent = X::PackedExtentAt(bytes.data() + (GetParam().v5 ? X::kInodeCoreV3 : X::kInodeCoreV2), 0);
    EXPECT_EQ(extent.FileOffset(), c.offset);
    EXPECT_EQ(extent.StartBlock(), c.start);
    EXPECT_EQ(extent.BlockCount(), c.count);
    // The unwritten flag, the top bit, stays clear.
    EXPECT_EQ(extent.High() >> 63, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, XfsCodec, ::testing::ValuesIn(kVersions),
                         [](const ::testing::TestParamInfo<Version>& info) { return std::string(info.param.name); });

}  // namespace xfs_codec_test
