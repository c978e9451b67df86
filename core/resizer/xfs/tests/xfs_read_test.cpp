// The XFS processor reading volumes that mkfs.xfs and xfs_db made: which
// volumes it takes, the used blocks it finds (checked against
// partclone.xfs), the damage it refuses, and the label it writes (checked
// with xfs_admin and xfs_repair).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/xfs/xfs_codec.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/xfs/tests/xfs_volumes.h"
#include "core/resizer/xfs/xfs_processor.h"
#include "testing/fixture_cache.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"
#include "testing/xfs_images.h"

namespace resizer::xfs_test {
namespace {

namespace fs = std::filesystem;
namespace X = Codec::Xfs;

class XfsRead : public testing::Test {
 protected:
  void SetUp() override {
    RegisterXFSProcessor();
    env_ = std::make_unique<testkit::ScopedEnv>("CORVANE_DRIVES", (dir_ / "drives").string());
  }

  // Queries the volume as XFS only; answers the error's code.
  Common::MessageId Query(const fs::path& volume, PartitionParameters& record, std::uint32_t sectorSize = 512) {
    disk_ = std::make_unique<testkit::ImageDisk>(volume, sectorSize);
    record = testkit::PlaceRecord(disk_.get(), 0, fs::file_size(volume) / sectorSize);
    record.candidateKinds = 1u << kFSXFS;
    return ReadControlStructures(record).GetCode();
  }

  // The code the processor's superblock check ends with (0: taken). The
  // operation is not used: with the kind "none" registered, a refused
  // volume is taken as having no file system.
  static Common::MessageId Recognise(const fs::path& volume) {
    testkit::ImageDisk disk(volume);
    XFSProcessor p;
    p.SetPlacement(&disk, 512, 0, fs::file_size(volume) / 512, nullptr, 0);
    try {
      p.ReadSuperblock();
      return 0;
    } catch (const Common::Error& e) {
      return e.GetCode();
    }
  }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::ScopedEnv> env_;
  std::unique_ptr<testkit::ImageDisk> disk_;
};

// Each volume is read with the geometry xfs_db reports.
TEST_F(XfsRead, TakesTheVolumesMkfsMakes) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::uint32_t sectorSize;
    std::uint32_t featureWord;
  };
  const Case cases[] = {
      {"default (bigtime, version 5)", {}, 512, 0},
      {"version 4", {"-m", "crc=0"}, 512, 1024},
      {"reverse mapping", {"-m", "rmapbt=1"}, 512, 0},
      {"4096-byte sectors", {"-s", "size=4096"}, 4096, 0},
      {"1 KiB blocks, large extent counts", {"-b", "size=1024", "-i", "nrext64=1"}, 512, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path volume = dir_ / "v.xfs";
    fs::remove(volume);
    MakeSmallXfs(volume, kVolumeBytes, c.options);
    PartitionParameters record;
    ASSERT_EQ(Query(volume, record, c.sectorSize), 0u);
    EXPECT_EQ(record.kind, kFSXFS);
    EXPECT_EQ(record.featureWord, c.featureWord);
    EXPECT_EQ(std::to_string(record.blockCount), testkit::XfsDbField(volume, {"sb 0"}, "dblocks"));
    EXPECT_EQ(std::to_string(record.freeBlocks), testkit::XfsDbField(volume, {"sb 0"}, "fdblocks"));
    const std::uint32_t blockSize = std::stoul(testkit::XfsDbField(volume, {"sb 0"}, "blocksize"));
    EXPECT_EQ(record.sectorsPerBlock * c.sectorSize, blockSize);
    // The log mkfs.xfs writes ends in an unmount record.
    testkit::ImageDisk disk(volume, c.sectorSize);
    XFSProcessor p;
    p.SetPlacement(&disk, c.sectorSize, 0, kVolumeBytes / c.sectorSize, nullptr, 0);
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    EXPECT_TRUE(p.LogClean());
  }
}

// Refusals by what the superblock says, each made by xfs_db or by hand.
TEST_F(XfsRead, RefusesWhatItCannotMove) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    Common::MessageId error;
  };
  const auto write = [](const std::string& field, const std::string& value) {
    return [=](const fs::path& v) { testkit::XfsDb(v, {"sb 0", "write -d " + field + " " + value}, true); };
  };
  const Case cases[] = {
      {"needs repair", write("features_incompat", "0x1b"), Msg::Id::ResizerUnsupportedVersion},
      {"unknown incompatible feature", write("features_incompat", "0x4b"), Msg::Id::ResizerInvalidFormat},
      {"superblock checksum", [](const fs::path& v) { testkit::WriteBytes(v, 108, "X", 1); },
       Msg::Id::ResizerInvalidFormat},
      {"AG count 0", write("agcount", "0"), Msg::Id::ResizerInvalidFormat},
      {"more blocks than the groups hold", write("dblocks", "9000"), Msg::Id::ResizerInvalidFormat},
  };
  const fs::path clean = dir_ / "clean.xfs";
  MakeSmallXfs(clean, kVolumeBytes, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path volume = dir_ / "v.xfs";
    testkit::CopyImage(clean, volume);
    c.spoil(volume);
    EXPECT_EQ(Recognise(volume), c.error);
  }
  // The program's NTFS donor and FAT32 rescue partition are not XFS.
  const fs::path other = dir_ / "other.img";
  for (const bool ntfs : {true, false}) {
    SCOPED_TRACE(ntfs ? "NTFS" : "FAT32");
    fs::remove(other);
    if (ntfs) testkit::MakeNtfs(other, kVolumeBytes, "DATA");
    else testkit::MakeFat(other, kVolumeBytes, "CORVANE PX", 32);
    EXPECT_EQ(Recognise(other), Msg::Id::ResizerInvalidFormat);
  }
  // A device of 256-byte sectors is refused before the superblock is read.
  testkit::ImageDisk disk(clean, 256);
  XFSProcessor p;
  p.SetPlacement(&disk, 256, 0, kVolumeBytes / 256, nullptr, 0);
  EXPECT_THROW(p.ReadSuperblock(), InvalidFileSystem);
}

// The used blocks equal partclone.xfs's on volumes of both versions; the
// free count is what the superblock says.
TEST_F(XfsRead, UsedBlocksMatchPartclone) {
  for (const auto& options : {std::vector<std::string>{}, std::vector<std::string>{"-m", "crc=0"},
                              std::vector<std::string>{"-m", "rmapbt=1"}}) {
    SCOPED_TRACE(options.empty() ? "default" : options[1]);
    const fs::path volume = dir_ / "v.xfs";
    fs::remove(volume);
    MakeSmallXfs(volume, kVolumeBytes, options, true);
    testkit::ImageDisk disk(volume);
    XFSProcessor p;
    p.SetPlacement(&disk, 512, 0, kVolumeBytes / 512, nullptr, 0);
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    EXPECT_TRUE(p.LogClean());
    Bitmap used;
    p.GetBitmap(used);
    ASSERT_EQ(used.BitCount(), p.BlockCount());
    const std::vector<bool> theirs = PartcloneUsedBlocks(volume, p.SectorsPerBlock() * 512, p.BlockCount());
    std::uint32_t differ = 0, usedCount = 0;
    for (std::uint32_t b = 0; b < used.BitCount(); ++b) {
      if (used.IsSet(b) != theirs[b] && ++differ < 10) ADD_FAILURE() << "block " << b << " ours " << used.IsSet(b);
      usedCount += used.IsSet(b);
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_LT(usedCount, p.BlockCount());
  }
}

// Damage to the allocation-group headers and free-space trees, each made in
// place with xfs_db (which keeps the checksums right).
TEST_F(XfsRead, RefusesDamagedGroups) {
  struct Case {
    const char* what;
    std::vector<std::string> requests;
    Common::MessageId error;
  };
  const Case cases[] = {
      {"AGF sequence number", {"agf 1", "write -d seqno 0"}, Msg::Id::ResizerCorruptNode},
      {"AGF length", {"agf 0", "write -d length 100"}, Msg::Id::ResizerCorruptNode},
      {"AGFL owner", {"agfl 1", "write -d seqno 0"}, Msg::Id::ResizerCorruptNode},
      {"free list longer than its slots", {"agf 0", "write -d flcount 200"}, Msg::Id::ResizerCorruptNode},
      {"free list last slot", {"agf 0", "write -d fllast 10"}, Msg::Id::ResizerCorruptNode},
      {"tree level", {"agf 0", "write -d bnolevel 2"}, Msg::Id::ResizerCorruptNode},
      {"tree root outside the group", {"agf 0", "write -d bnoroot 5000"}, Msg::Id::ResizerCorruptNode},
      {"free extent over the headers", {"agf 0", "addr bnoroot", "write -d recs[1].startblock 0"},
       Msg::Id::ResizerCorruptBlockBitmap},
      {"free extent past the group", {"agf 0", "addr bnoroot", "write -d recs[1].blockcount 100000"},
       Msg::Id::ResizerCorruptNode},
      {"node magic", {"agf 0", "addr bnoroot", "write -d magic 0"}, Msg::Id::ResizerCorruptNode},
  };
  const fs::path clean = dir_ / "clean.xfs";
  MakeSmallXfs(clean, kVolumeBytes, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path volume = dir_ / "v.xfs";
    testkit::CopyImage(clean, volume);
    testkit::XfsDb(volume, c.requests, true);
    PartitionParameters record;
    EXPECT_EQ(Query(volume, record), c.error);
  }
}

// Free lists of 512-byte sectors have 119 slots; some kernels wrote them with
// 118. A wrapped list that only fits 118 slots is read with 118 and gives the
// same used blocks; one that fits neither is refused.
TEST_F(XfsRead, ReadsFreeListsWrittenWith118Slots) {
  const fs::path clean = dir_ / "clean.xfs";
  MakeSmallXfs(clean, kVolumeBytes, {});
  // The blocks on group 0's free list, from xfs_db ("bno[0-118] = 0:null 1:6 ...").
  const std::string slots = testkit::XfsDb(clean, {"agfl 0", "p bno"});
  std::vector<std::string> blocks;
  std::istringstream in(slots.substr(slots.find('=') + 1));
  for (std::string item; in >> item;) {
    const std::size_t colon = item.find(':');
    if (colon != std::string::npos && item.substr(colon + 1) != "null") blocks.push_back(item.substr(colon + 1));
  }
  ASSERT_EQ(blocks.size(), 4u) << slots;
  const auto usedBlocks = [](const fs::path& volume) {
    testkit::ImageDisk disk(volume);
    XFSProcessor p;
    p.SetPlacement(&disk, 512, 0, kVolumeBytes / 512, nullptr, 0);
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    Bitmap used;
    p.GetBitmap(used);
    std::vector<bool> bits(used.BitCount());
    for (std::uint32_t b = 0; b < used.BitCount(); ++b) bits[b] = used.IsSet(b);
    return bits;
  };
  const std::vector<bool> expected = usedBlocks(clean);
  for (const int last : {2, 3}) {
    SCOPED_TRACE(last);
    const fs::path volume = dir_ / "v.xfs";
    testkit::CopyImage(clean, volume);
    std::vector<std::string> requests = {"agfl 0"};
    for (int i = 0; i < 119; ++i) requests.push_back("write -d bno[" + std::to_string(i) + "] null");
    const int places[4] = {117, 0, 1, 2};
    for (int i = 0; i < 4; ++i)
      requests.push_back("write -d bno[" + std::to_string(places[i]) + "] " + blocks[static_cast<std::size_t>(i)]);
    requests.insert(requests.end(), {"agf 0", "write -d flfirst 117", "write -d fllast " + std::to_string(last)});
    testkit::XfsDb(volume, requests, true);
    if (last == 2) {
      EXPECT_TRUE(usedBlocks(volume) == expected);
    } else {
      PartitionParameters record;
      EXPECT_EQ(Query(volume, record), Msg::Id::ResizerCorruptNode);
    }
  }
}

// A free-list entry of group 0 that names a block past the group's end would
// free a used block of group 1 (here its inode tree's root): refused.
TEST_F(XfsRead, RefusesAFreeListEntryPastItsGroup) {
  const fs::path volume = dir_ / "v.xfs";
  MakeSmallXfs(volume, kVolumeBytes, {});
  const std::uint64_t agBlocks = std::stoull(testkit::XfsDbField(volume, {"sb 0"}, "agblocks"));
  const std::string first = testkit::XfsDbField(volume, {"agf 0"}, "flfirst");
  const std::uint64_t inodeRoot = std::stoull(testkit::XfsDbField(volume, {"agi 1"}, "root"));
  testkit::XfsDb(volume, {"agfl 0", "write -d bno[" + first + "] " + std::to_string(agBlocks + inodeRoot)}, true);
  PartitionParameters record;
  EXPECT_EQ(Query(volume, record), Msg::Id::ResizerCorruptNode);
}

// A label written by the processor is the one xfs_admin reads in every
// group's superblock, and xfs_repair finds nothing wrong; nothing but the
// superblocks changes.
TEST_F(XfsRead, WritesTheLabel) {
  for (const auto& options : {std::vector<std::string>{}, std::vector<std::string>{"-m", "crc=0"}}) {
    SCOPED_TRACE(options.empty() ? "version 5" : "version 4");
    const fs::path volume = dir_ / "v.xfs";
    fs::remove(volume);
    MakeSmallXfs(volume, kVolumeBytes, options);
    const std::uint64_t groupBytes = std::stoull(testkit::XfsDbField(volume, {"sb 0"}, "agblocks")) * 4096;
    const auto before = testkit::ReadBytes(volume, 0, kVolumeBytes);
    {
      PartitionParameters record;
      ASSERT_EQ(Query(volume, record), 0u);
      TargetParameters target;
      target.setLabel = 1;
      std::u16string wanted = u"Sicherung\u00e4\u00e4";  // 13 bytes of UTF-8: the last letter does not fit
      std::copy(wanted.begin(), wanted.end(), target.label);
      bool changed = false;
      ASSERT_TRUE(SetVolumeLabel(record, target, &changed).IsOk());
    }
    EXPECT_EQ(testkit::RunOk({testkit::FindTool("xfs_admin"), "-l", volume.string()}),
              "label = \"Sicherung\xc3\xa4\"\n");
    const testkit::Verdict verdict = testkit::CheckXfs(volume);
    EXPECT_TRUE(verdict.ok) << verdict.output;
    auto after = testkit::ReadBytes(volume, 0, kVolumeBytes);
    for (std::uint64_t at = 0; at < kVolumeBytes; at += groupBytes)
      std::copy_n(before.begin() + at, 512, after.begin() + at);  // the superblocks
    EXPECT_TRUE(after == before);
    PartitionParameters again;
    ASSERT_EQ(Query(volume, again), 0u);
    EXPECT_EQ(std::u16string(again.label), u"Sicherung\u00e4");
  }
}

}  // namespace
}  // namespace resizer::xfs_test
