// Directory-name hashes against debugfs's dx_hash, and directories indexed by
// e2fsck -fyD: names found through the index, a root the driver cannot use
// searched linearly, and a volume marked for unsigned hashing.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/codec/ext/ext_codec.h"
#include "testing/ext_driver_mount.h"
#include "testing/fixture_cache.h"
#include "core/file/filesys/filesys_errors.h"

namespace extfs_index_test {

using testkit::ExtMount;
using testkit::Wide;
namespace fs = std::filesystem;

std::vector<std::uint8_t> UuidBytes(const std::string& uuid) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < uuid.size();) {
    if (uuid[i] == '-') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(uuid.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(ExtfsHash, EqualsDebugfsForEveryVariant) {
  testkit::TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 4 * testkit::kMiB, {"-t", "ext4"});
  const std::string seeds[] = {"00000000-0000-0000-0000-000000000000", "9c1a07e2-55b3-4d0f-8e21-3a6f0c4b7d19"};
  const std::string names[] = {
      "a", "hello", std::string(31, 'x'), std::string(32, 'y'), std::string(33, 'z'), std::string(70, 'q'),
      "caf\xC3\xA9", "\xFF\x80\x81-high", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E-name", "mixed\xC3\xA9-and-ascii-of-some-length"};
  const struct {
    const char* alg;
    std::uint32_t type;
  } algs[] = {{"half_md4", 1}, {"tea", 2}, {"HASHALG_4", 4}, {"HASHALG_5", 5}};
  // Every case in one debugfs run; its answers come back in order.
  std::vector<std::string> requests;
  for (const auto& seed : seeds)
    for (const auto& alg : algs)
      for (const auto& name : names) requests.push_back(std::string("dx_hash -h ") + alg.alg + " -s " + seed + " " + name);
  std::istringstream answers(testkit::DebugfsBatch(volume, requests));
  std::string line;
  for (const auto& seed : seeds) {
    const auto bytes = UuidBytes(seed);
    for (const auto& alg : algs) {
      extfs::HashParameters p;
      p.hashType = alg.type;
      const auto seedWords = Codec::ViewOver<Codec::Ext::ConstHashSeedView>(bytes.data());
      for (std::size_t i = 0; i < seedWords.kWordCount; ++i) p.seed[i] = seedWords.Word(i);
      for (const auto& name : names) {
        SCOPED_TRACE(std::string(alg.alg) + " " + seed + " " + name);
        std::string::size_type at = std::string::npos;
        while (at == std::string::npos && std::getline(answers, line)) at = line.find(" is 0x");
        ASSERT_NE(at, std::string::npos);
        const auto major = static_cast<std::uint32_t>(std::stoul(line.substr(at + 4), nullptr, 16));
        const auto minor = static_cast<std::uint32_t>(std::stoul(line.substr(line.find("minor 0x") + 6), nullptr, 16));
        const auto [ourMajor, ourMinor] = extfs::GetDirEntryHash(name, p);
        EXPECT_EQ(ourMajor, major);
        EXPECT_EQ(ourMinor, minor);
      }
    }
  }
  // An empty name leaves the buffer as loaded from the seed.
  extfs::HashParameters p;
  p.hashType = 1;
  EXPECT_EQ(extfs::GetDirEntryHash("", p).first, 0xEFCDAB88u);
  p.hashType = 2;
  EXPECT_EQ(extfs::GetDirEntryHash("", p).first, 0x67452300u);
}

TEST(ExtfsHash, VariantChoice) {
  struct Case {
    std::uint32_t def, root;
    bool unsignedFlag;
    std::uint32_t chosen;
  } cases[] = {{1, 2, false, 2}, {4, 2, false, 5}, {1, 1, true, 4}, {2, 2, true, 5}, {0, 1, false, 1}};
  for (const auto& c : cases) {
    extfs::HashParameters p;
    p.hashType = c.def;
    p.unsignedFlag = c.unsignedFlag;
    extfs::ChooseHashVersion(p, c.root);
    EXPECT_EQ(p.hashType, c.chosen);
  }
  extfs::HashParameters legacy;
  legacy.hashType = 1;
  EXPECT_THROW(extfs::ChooseHashVersion(legacy, 0), Common::Error);
  extfs::HashParameters unknown;
  EXPECT_THROW(extfs::ChooseHashVersion(unknown, 3), Common::Error);
}

// A 1 KiB-block volume with one directory of `count` names of about 100
// bytes, indexed by e2fsck -fyD (from about 1,200 names the index has two
// levels). `names[i]` is the i-th name.
std::vector<std::string> MakeIndexedVolume(const fs::path& dir, const fs::path& volume,
                                           const std::vector<std::string>& options, int count,
                                           const char* beforeIndexing = nullptr) {
  fs::create_directories(dir / "src/big");
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string name = std::string(80, 'n') + "-hashed-index-" + std::to_string(i);
    if (i % 7 == 0) name += "-\xC3\xA9t\xC3\xA9-\xE2\x82\xAC";  // bytes from 0x80 up
    names.push_back(name);
    std::ofstream(dir / "src/big" / name) << i;
  }
  testkit::MakeExt(volume, 32 * testkit::kMiB, options, dir / "src");
  if (beforeIndexing) testkit::Debugfs(volume, beforeIndexing, true);
  const testkit::RunResult r = testkit::Run({"e2fsck", "-fyD", volume.string()});
  EXPECT_LT(r.exitCode, 4) << r.out << r.err;  // 1 and 2: the directory was rebuilt
  EXPECT_TRUE(testkit::CheckExt(volume).ok);
  return names;
}

// Looks up every `step`-th name on a fresh mount and answers the number of
// cached buffers the lookups left (a linear search reads every block).
std::size_t LookUpSample(const fs::path& volume, const std::vector<std::string>& names, std::size_t step) {
  ExtMount m(volume);
  std::unique_ptr<i_dir> big(m.root->OpenDir(u"big"));
  for (std::size_t i = 0; i < names.size(); i += step) {
    std::unique_ptr<i_dir::iterator> it(big->GetIterator(Wide(names[i]).c_str()));
    EXPECT_TRUE(it) << names[i] << ": " << std::hex << big->LastError().GetCode();
  }
  std::unique_ptr<i_dir::iterator> missing(big->GetIterator(u"not-there"));
  EXPECT_FALSE(missing);
  EXPECT_EQ(big->LastError().GetCode(), Msg::Id::FileNotFound);
  return m.driver->CachedBufferCount();
}

// The directory's first block, as debugfs maps it.
std::uint64_t FirstBlockOf(const fs::path& volume, const std::string& path) {
  return std::stoull(testkit::Debugfs(volume, "bmap " + path + " 0"));
}

void PatchByte(const fs::path& volume, std::uint64_t offset, std::uint8_t value) {
  std::fstream f(volume, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(value));
}

TEST(ExtfsIndex, NamesFoundThroughTheIndexAndAroundAnIndexItCannotUse) {
  testkit::TempDir dir;
  const fs::path volume = dir / "v.img";
  const auto names = MakeIndexedVolume(dir.path(), volume, {"-t", "ext4", "-b", "1024", "-O", "^metadata_csum"}, 1600);
  const std::string stat = testkit::Debugfs(volume, "stat /big");
  ASSERT_NE(stat.find("Flags: 0x81000"), std::string::npos) << stat;  // indexed, extents
  const std::string htree = testkit::Debugfs(volume, "htree /big");
  ASSERT_NE(htree.find("Indirect levels: 1"), std::string::npos);

  const std::size_t indexed = LookUpSample(volume, names, 37);
  const std::uint64_t root = FirstBlockOf(volume, "/big");
  // A hash version the driver does not know, then a tree deeper than it
  // reads: both searched linearly, every name still found.
  testkit::CopyImage(volume, dir / "bad-hash.img");
  PatchByte(dir / "bad-hash.img", root * 1024 + 28, 3);
  testkit::CopyImage(volume, dir / "deep.img");
  PatchByte(dir / "deep.img", root * 1024 + 30, 2);
  const std::size_t linearHash = LookUpSample(dir / "bad-hash.img", names, 37);
  const std::size_t linearDeep = LookUpSample(dir / "deep.img", names, 37);
  // The index reads a few blocks per name; the linear search reads the
  // directory's hundreds of blocks.
  EXPECT_LT(indexed * 3, linearHash);
  EXPECT_LT(indexed * 3, linearDeep);
}

TEST(ExtfsIndex, IndexedDirectoryWithMetadataChecksums) {
  testkit::TempDir dir;
  const fs::path volume = dir / "v.img";
  const auto names = MakeIndexedVolume(dir.path(), volume, {"-t", "ext4", "-b", "1024"}, 600);
  LookUpSample(volume, names, 13);
  // A damaged index block is not trusted: the search goes around it.
  const std::uint64_t root = FirstBlockOf(volume, "/big");
  PatchByte(volume, root * 1024 + 40, 0x77);
  LookUpSample(volume, names, 13);
}

TEST(ExtfsIndex, VolumeMarkedForUnsignedHashing) {
  testkit::TempDir dir;
  const fs::path volume = dir / "v.img";
  // The volume's flags say unsigned before e2fsck builds the index, so the
  // index orders names by the unsigned hash.
  const auto names =
      MakeIndexedVolume(dir.path(), volume, {"-t", "ext4", "-b", "1024", "-O", "^metadata_csum"}, 600, "ssv flags 2");
  ASSERT_NE(testkit::RunOk({"dumpe2fs", "-h", volume.string()}).find("unsigned_directory_hash"), std::string::npos);
  // Every name with bytes from 0x80 up (every 7th) is found.
  LookUpSample(volume, names, 7);
}

}  // namespace extfs_index_test
