// The HFS+ processor on volumes that xorriso made: detection, the used-block
// bitmap and free count against the allocation file as sleuthkit reads it
// (icat, inode 6), headers edited into the faults a damaged or foreign volume
// shows, allocation files continued in the extents-overflow tree, and names
// searched in the catalog by the format's case folding.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "core/common/text_convert.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/hfsplus/hfsplus_processor.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer_hfsplus.h"
#include "testing/fixture_cache.h"
#include "testing/hfsplus_images.h"
#include "testing/image_disk.h"
#include "testing/ntfs_images.h"
#include "testing/recording_disk.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace resizer::hfsplus_read_test {
namespace {

namespace fs = std::filesystem;
namespace H = Codec::HfsPlus;
constexpr std::uint64_t kMiB = 1024 * 1024;

// xorriso volumes shared by the tests of this program: "plain" as xorriso
// writes it (freeBlocks 0 in the header), "grown" to 16 MiB and writable.
fs::path Fixture(const std::string& name) {
  const fs::path folder = testkit::SharedFixture("hfsplus-read", "2", [](const fs::path& dir) {
    testkit::WriteSampleHfsTree(dir / "tree");
    testkit::WriteFile(dir / "tree" / u8"\u03c3.txt", std::string("sigma\n"));
    testkit::MakeHfsPlus(dir / "plain.hfs", dir / "tree");
    testkit::MakeHfsPlus(dir / "grown.hfs", dir / "tree", 16 * kMiB, true);
  });
  return folder / (name + ".hfs");
}

// The allocation file as sleuthkit reads it, one flag per block (the most
// significant bit of each byte first).
std::vector<bool> AllocationFileBits(const fs::path& volume, std::uint32_t blocks) {
  const std::string bytes = testkit::RunOk({"icat", "-f", "hfs", volume.string(), "6"});
  std::vector<bool> used(blocks);
  for (std::uint32_t i = 0; i < blocks && i / 8 < bytes.size(); ++i)
    used[i] = (static_cast<std::uint8_t>(bytes[i / 8]) >> (7 - i % 8)) & 1;
  return used;
}

class HfsRead : public testing::Test {
 protected:
  void SetUp() override {
    RegisterHFSPlusProcessor();
    RegisterHFSXProcessor();
    env_ = std::make_unique<testkit::ScopedEnv>("CORVANE_DRIVES", (dir_ / "drives").string());
  }

  fs::path Copy(const std::string& name) {
    const fs::path to = dir_ / (name + ".hfs");
    testkit::CopyImage(Fixture(name), to);
    return to;
  }

  // The processor of `kind` placed on the first `bytes` of `image` (0: all)
  // with its header read; the error when it refuses.
  Common::Error Open(const fs::path& image, std::uint32_t kind, std::unique_ptr<FSProcessor>& out,
                     std::uint64_t bytes = 0, Fdisk::SimpleDisk* disk = nullptr) {
    if (!disk) {
      disk_ = std::make_unique<testkit::ImageDisk>(image);
      disk = disk_.get();
    }
    PartitionParameters record = testkit::PlaceRecord(disk, 0, (bytes ? bytes : fs::file_size(image)) / 512);
    try {
      out = InitSourceFSProcessor(record, kind);
    } catch (const Common::Error& e) {
      return e;
    }
    return {};
  }

  HFSPlusProcessor& OpenRead(const fs::path& image) {
    std::unique_ptr<FSProcessor> p;
    EXPECT_TRUE(Open(image, kFSHFSPlus, p).IsOk());
    processor_.reset(static_cast<HFSPlusProcessor*>(p.release()));
    processor_->ReadControlStructures(0, nullptr);
    return *processor_;
  }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::ScopedEnv> env_;
  std::unique_ptr<testkit::ImageDisk> disk_;
  std::unique_ptr<HFSPlusProcessor> processor_;
};

TEST_F(HfsRead, UsedBlocksAndFreeCountComeFromTheAllocationFile) {
  for (const char* name : {"plain", "grown"}) {
    SCOPED_TRACE(name);
    const fs::path image = Copy(name);
    // A header whose free count says nothing of the allocation file.
    testkit::PatchHfsHeaders(image, [](std::span<std::uint8_t, 512> bytes) { H::VolumeHeaderView(bytes).SetFreeBlocks(0); });
    const auto stat = testkit::HfsFsstat(image);
    HFSPlusProcessor& p = OpenRead(image);
    const std::vector<bool> expected = AllocationFileBits(image, p.BlockCount());
    Bitmap bitmap;
    p.GetBitmap(bitmap);
    ASSERT_EQ(bitmap.BitCount(), p.BlockCount());
    std::uint32_t clear = 0;
    for (std::uint32_t i = 0; i < p.BlockCount(); ++i) {
      ASSERT_EQ(bitmap.IsSet(i), expected[i]) << "block " << i;
      clear += !expected[i];
    }
    if (std::string(name) == "grown") EXPECT_GT(clear, 0u);
    EXPECT_EQ(p.FreeBlocks(), clear);
    EXPECT_EQ(stat.at("Number of Free Blocks"), "0");
    EXPECT_EQ(p.SectorsPerBlock(), 2048u / 512);

    PartitionParameters info;
    p.GetInformation(info);
    EXPECT_EQ(info.kind, kFSHFSPlus);
    EXPECT_EQ(info.fsSectors, std::uint64_t{p.BlockCount()} * 4);
    EXPECT_EQ(info.hfsWords[3], 4096u);  // catalog node size
    EXPECT_EQ(info.hfsWords[0], p.UserDataBlocks());
    const std::string volumeName = stat.count("Volume Name") ? stat.at("Volume Name") : "";
    EXPECT_FALSE(volumeName.empty());
    std::string label;
    for (const char16_t* c = info.label; *c; ++c) label += static_cast<char>(*c);
    EXPECT_EQ(label, volumeName);
    // A label is only given at formatting.
    TargetParameters relabel;
    relabel.setLabel = 1;
    try {
      p.SetVolumeLabel(relabel);
      ADD_FAILURE() << "relabelled";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), Msg::Id::ResizerCannotSetLabel);
    }
  }
}

TEST_F(HfsRead, DetectionTakesTheKindOfTheSignature) {
  const fs::path image = Copy("grown");
  testkit::ImageDisk disk(image);
  PartitionParameters record = testkit::PlaceRecord(&disk, 0, fs::file_size(image) / 512);
  record.candidateKinds = (1u << kFSHFSPlus) | (1u << kFSHFSX);
  ASSERT_TRUE(QueryPartitionInfo(record).IsOk());
  EXPECT_EQ(record.kind, kFSHFSPlus);
}

// Each edit of both header copies, and what each kind answers.
TEST_F(HfsRead, DamagedAndForeignHeadersAreRefused) {
  struct Case {
    const char* what;
    std::function<void(H::VolumeHeaderView)> edit;
    bool plusAccepts;
    bool hfsxAccepts;
  };
  const Case cases[] = {
      {"as made", [](H::VolumeHeaderView) {}, true, false},
      {"HX with version 5", [](H::VolumeHeaderView h) { h.SetSignature(H::kSignatureHfsx); h.SetVersion(5); }, false, true},
      {"H+ with version 5", [](H::VolumeHeaderView h) { h.SetVersion(5); }, false, false},
      {"HX with version 4", [](H::VolumeHeaderView h) { h.SetSignature(H::kSignatureHfsx); }, false, false},
      {"block size not a power of two", [](H::VolumeHeaderView h) { h.SetBlockSize(3072); }, false, false},
      {"block size below the sector", [](H::VolumeHeaderView h) { h.SetBlockSize(256); }, false, false},
      {"more blocks than the partition", [](H::VolumeHeaderView h) { h.SetTotalBlocks(h.TotalBlocks() + 1); }, false, false},
      {"journal info block past the end",
       [](H::VolumeHeaderView h) {
         h.SetAttributes(h.Attributes() | H::VolumeAttribute::kJournaled);
         h.SetJournalInfoBlock(h.TotalBlocks());
       },
       false, false},
      {"catalog extent over the volume header",
       [](H::VolumeHeaderView h) { h.CatalogFile().Extent(0).SetStartBlock(0); }, false, false},
      {"catalog extent past the end",
       [](H::VolumeHeaderView h) { h.CatalogFile().Extent(0).SetStartBlock(h.TotalBlocks()); }, false, false},
      {"fork blocks that do not add up",
       [](H::VolumeHeaderView h) { h.CatalogFile().SetTotalBlocks(h.CatalogFile().TotalBlocks() + 1); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = dir_ / "edited.hfs";
    testkit::CopyImage(Fixture("grown"), image);
    testkit::PatchHfsHeaders(image, [&](std::span<std::uint8_t, 512> bytes) { c.edit(H::VolumeHeaderView(bytes)); });
    for (const auto& [kind, accepts] : {std::pair{kFSHFSPlus, c.plusAccepts}, std::pair{kFSHFSX, c.hfsxAccepts}}) {
      SCOPED_TRACE(kind);
      std::unique_ptr<FSProcessor> p;
      const Common::Error e = Open(image, kind, p);
      EXPECT_EQ(e.GetCode(), accepts ? 0 : Msg::Id::ResizerInvalidFormat);
    }
    disk_.reset();
  }
}

// The main job's donor and rescue partition are tried as kinds 7 and 8
// before their own kinds: both refuse them as "not this kind", and so does a
// partition too small for the header, which is not read at all.
TEST_F(HfsRead, ForeignVolumesAndTinyPartitionsAreNotThisKind) {
  const fs::path ntfs = dir_ / "donor.img";
  testkit::MakeNtfsVolume(ntfs, 32 * kMiB, {});
  const fs::path fat = dir_ / "rescue.img";
  testkit::MakeSparseFile(fat, 32 * kMiB);
  testkit::RunOk({testkit::FindTool("mkfs.fat"), "-F", "32", "-n", "CORVANE PX", fat.string()});
  const fs::path hfs = Copy("grown");
  for (const auto& [image, bytes] : {std::pair{ntfs, 0ull}, std::pair{fat, 0ull}, std::pair{hfs, 1024ull}}) {
    SCOPED_TRACE(image.string() + " " + std::to_string(bytes));
    testkit::ImageDisk inner(image);
    testkit::RecordingDisk recording(inner);
    for (const std::uint32_t kind : {kFSHFSPlus, kFSHFSX}) {
      std::unique_ptr<FSProcessor> p;
      EXPECT_EQ(Open(image, kind, p, bytes, &recording).GetCode(), Msg::Id::ResizerInvalidFormat);
    }
    for (const auto& t : recording.Transfers())
      EXPECT_LE((t.firstSector + t.count) * 512, bytes ? bytes : fs::file_size(image));
    if (bytes) EXPECT_EQ(recording.BytesRead(), 0u);
  }
}

// The catalog is searched in the order the volume keeps it: by the format's
// case-folding table, which folds more than A to Z.
TEST_F(HfsRead, CatalogSearchesFoldCaseByTheFormatsTable) {
  HFSPlusProcessor& p = OpenRead(Copy("grown"));
  const auto key = [](std::u16string name) {
    std::vector<std::uint8_t> k(8 + 2 * name.size());
    const auto v = Codec::ViewOver<H::CatalogKeyView>(k.data());
    v.SetKeyLength(static_cast<std::uint16_t>(6 + 2 * name.size()));
    v.SetParentId(H::FileId::kRootFolder);
    v.SetNameLength(static_cast<std::uint16_t>(name.size()));
    for (std::size_t i = 0; i < name.size(); ++i) H::NameUnits::Store(k, 4 + i, name[i]);
    return k;
  };
  for (const auto& [name, found] : {std::pair{u"A.TXT", true}, std::pair{u"\u03a3.TXT", true},
                                    std::pair{u"sub", true}, std::pair{u"c.txt", false}}) {
    SCOPED_TRACE(std::string(name, name + 1));
    HfsSearchPosition pos{p.CatalogTree().rootNode, p.CatalogTree().depth, HfsSearchPosition::kNoRecord, 0};
    EXPECT_EQ(p.FindBTreeRecord(p.CatalogTree(), key(name), pos), found);
  }
  // An HFSX catalog (our format, binary compare) matches names exactly.
  const fs::path hfsx = dir_ / "x.hfs";
  testkit::MakeSparseFile(hfsx, 16 * kMiB);
  {
    testkit::ImageDisk disk(hfsx);
    PartitionParameters record = testkit::PlaceRecord(&disk, 0, 16 * kMiB / 512);
    TargetParameters target;
    target.kind = kFSHFSX;
    ASSERT_TRUE(FormatPartition(record, target).IsOk());
  }
  std::unique_ptr<FSProcessor> x;
  ASSERT_TRUE(Open(hfsx, kFSHFSX, x).IsOk());
  auto& px = static_cast<HFSXProcessor&>(*x);
  px.ReadControlStructures(0, nullptr);
  EXPECT_TRUE(px.IsCaseSensitive());
  for (const auto& [name, found] : {std::pair{u".journal", true}, std::pair{u".JOURNAL", false}}) {
    HfsSearchPosition pos{px.CatalogTree().rootNode, px.CatalogTree().depth, HfsSearchPosition::kNoRecord, 0};
    EXPECT_EQ(px.FindBTreeRecord(px.CatalogTree(), key(name), pos), found);
  }
}

// A metadata file continued in the extents-overflow tree (records written by
// the test kit): blocks behind the eight inline extents are found through
// the record whose start is the running block total; a record that adds no
// block, or none at all, is an error instead of a search without end.
TEST_F(HfsRead, OverflowExtentsAreFollowedByTheRunningTotal) {
  const fs::path image = Copy("grown");
  const auto record = [](std::uint32_t start, std::vector<std::pair<std::uint32_t, std::uint32_t>> extents) {
    std::vector<std::uint8_t> r(H::ExtentKeyView::kSize + H::kExtentRecordSize, 0);
    const auto k = Codec::ViewOver<H::ExtentKeyView>(r.data());
    k.SetKeyLength(H::ExtentKeyView::kKeyLength);
    k.SetFileId(H::FileId::kCatalogFile);
    k.SetStartBlock(start);
    for (std::size_t i = 0; i < extents.size(); ++i) {
      const auto e = Codec::ViewOver<H::ExtentDescriptorView>(r.data() + H::ExtentKeyView::kSize + 8 * i);
      e.SetStartBlock(extents[i].first);
      e.SetBlockCount(extents[i].second);
    }
    return r;
  };
  testkit::HfsBTreePlan plan;
  plan.leaves = {{record(8, {{1000, 5}}), record(13, {})}};
  testkit::WriteHfsBTree(image, H::FileId::kExtentsFile, plan);

  // The catalog's fork as a processor would keep it for a file of 20 blocks
  // in eight one-block extents and the overflow records above.
  struct Probe : HFSPlusProcessor {
    void SplitCatalog() {
      const H::ForkDataView fork(catalogFork_);
      fork.SetTotalBlocks(20);
      for (std::size_t i = 0; i < H::kExtentRecordCount; ++i) {
        fork.Extent(i).SetStartBlock(static_cast<std::uint32_t>(100 + i));
        fork.Extent(i).SetBlockCount(1);
      }
    }
  };
  disk_ = std::make_unique<testkit::ImageDisk>(image);
  Probe p;
  p.SetPlacement(disk_.get(), 512, 0, fs::file_size(image) / 512, nullptr, 0);
  p.ReadSuperblock();
  p.ReadControlStructures(0, nullptr);
  p.SplitCatalog();
  const auto inline5 = p.LogicalToPhysicalBlock(H::FileId::kCatalogFile, 5 * 4 + 3);
  EXPECT_EQ(inline5.block, 105u);
  EXPECT_EQ(inline5.blocksLeft, 1u);
  for (const std::uint32_t block : {9u, 12u, 9u}) {  // the search resumes, then starts over
    const auto place = p.LogicalToPhysicalBlock(H::FileId::kCatalogFile, std::uint64_t{block} * 4 + 1);
    EXPECT_EQ(place.block, 1000u + block - 8);
    EXPECT_EQ(place.sector, std::uint64_t{place.block} * 4 + 1);
    EXPECT_EQ(place.blocksLeft, 13u - block);
  }
  for (const std::uint32_t block : {13u, 19u}) {
    try {
      p.LogicalToPhysicalBlock(H::FileId::kCatalogFile, std::uint64_t{block} * 4);
      ADD_FAILURE() << block;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), Msg::Id::ResizerInternalError);
      EXPECT_EQ(Common::WideToUtf8(e.GetText()), "Internal error: Extents overflow file is corrupted");
    }
  }
}

}  // namespace
}  // namespace resizer::hfsplus_read_test
