// New HFS+ and HFSX volumes: the geometry and the header, journal info block
// and catalog decoded against the values of the layout; sleuthkit, the test
// kit's B-tree and catalog checker, the engine's HFS+ driver and the
// processor itself read each one. Linux (in the guest) mounts a new volume,
// writes and reads a file, and mounts a moved copy of a populated volume
// whose files read as the source's.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "core/common/text_convert.h"
#include "core/file/filesys/hfsplus/hfsplus_names.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/hfsplus/hfsplus_processor.h"
#include "testing/hfsplus_btree_check.h"
#include "testing/hfsplus_driver_mount.h"
#include "testing/hfsplus_images.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/linux_guest.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace resizer::hfsplus_format_test {
namespace {

namespace fs = std::filesystem;
namespace H = Codec::HfsPlus;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

class HfsFormat : public testing::Test {
 protected:
  void SetUp() override {
    RegisterHFSPlusProcessor();
    RegisterHFSXProcessor();
    env_ = std::make_unique<testkit::ScopedEnv>("CORVANE_DRIVES", (dir_ / "drives").string());
  }

  Common::Error Format(const fs::path& image, std::uint64_t bytes, const TargetParameters& target,
                       PartitionParameters& record) {
    fs::remove(image);
    testkit::MakeSparseFile(image, bytes);
    testkit::ImageDisk disk(image);
    record = testkit::PlaceRecord(&disk, 0, bytes / 512);
    Common::Error e = FormatPartition(record, target);
    record.disk = nullptr;
    return e;
  }

  static std::vector<std::uint8_t> Header(const fs::path& image) { return testkit::ReadBytes(image, 1024, 512); }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::ScopedEnv> env_;
};

TEST_F(HfsFormat, NewVolumesHaveTheLayoutsValues) {
  struct Case {
    const char* what;
    std::uint32_t kind;
    std::uint64_t bytes;
    bool minimal;
    const char16_t* label;
    // Expected: block count, journal info block (0: none), catalog start,
    // free blocks; 0 for "not compared".
    std::uint32_t blocks, infoBlock, catalogStart, freeBlocks;
  };
  const Case cases[] = {
      {"HFS+ of 1 MiB", kFSHFSPlus, 1 * kMiB, false, nullptr, 256, 0, 10, 237},
      {"HFS+ of 16 MiB with a label to decompose", kFSHFSPlus, 16 * kMiB, false, u"Donn\u00e9es", 4096, 2, 2083, 1980},
      {"HFSX of 16 MiB", kFSHFSX, 16 * kMiB, false, u"X", 4096, 2, 2083, 1980},
      {"HFS+ at its smallest in 64 MiB", kFSHFSPlus, 64 * kMiB, true, nullptr, 0x880000 / 4096, 2, 0, 0},
      {"HFS+ of 12 GiB", kFSHFSPlus, 12 * kGiB, false, nullptr, 12 * kGiB / 4096, 0, 0, 0},
      {"HFSX of 12 GiB", kFSHFSX, 12 * kGiB, false, nullptr, 12 * kGiB / 4096, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = dir_ / "new.hfs";
    TargetParameters target;
    target.kind = c.kind;
    target.minimalSize = c.minimal;
    if (c.label) {
      target.setLabel = 1;
      std::u16string(c.label).copy(target.label, kLabelUnits - 1);
    }
    PartitionParameters record;
    ASSERT_TRUE(Format(image, c.bytes, target, record).IsOk());
    const std::vector<std::uint8_t> bytes = Header(image);
    const H::ConstVolumeHeaderView h(std::span<const std::uint8_t, 512>(bytes.data(), 512));
    EXPECT_EQ(h.Signature(), c.kind == kFSHFSX ? H::kSignatureHfsx : H::kSignatureHfsPlus);
    EXPECT_EQ(h.Version(), c.kind == kFSHFSX ? 5 : 4);
    EXPECT_EQ(h.BlockSize(), 4096u);
    EXPECT_EQ(h.TotalBlocks(), c.blocks);
    const bool journaled = std::uint64_t{h.TotalBlocks()} * 4096 >= 0x880000;
    EXPECT_EQ((h.Attributes() & H::VolumeAttribute::kJournaled) != 0, journaled);
    if (c.infoBlock) EXPECT_EQ(h.JournalInfoBlock(), c.infoBlock);
    if (c.catalogStart) EXPECT_EQ(h.CatalogFile().Extent(0).StartBlock(), c.catalogStart);
    if (c.freeBlocks) EXPECT_EQ(h.FreeBlocks(), c.freeBlocks);
    EXPECT_EQ(h.NextCatalogId(), journaled ? 18u : 16u);
    EXPECT_EQ(h.FileCount(), journaled ? 2u : 0u);
    // The alternate copy: 1024 bytes before the end of the volume (the last
    // block at the smallest size, else the partition's end).
    const std::uint64_t end = c.minimal ? std::uint64_t{h.TotalBlocks()} * 4096 : c.bytes;
    EXPECT_EQ(testkit::ReadBytes(image, end - 1024, 512), bytes);
    if (journaled) {
      const auto info = testkit::ReadBytes(image, std::uint64_t{h.JournalInfoBlock()} * 4096, 4096);
      const H::ConstJournalInfoBlockView ib(std::span<const std::uint8_t, 180>(info.data(), 180));
      EXPECT_EQ(ib.Flags(), H::JournalFlag::kInFileSystem | H::JournalFlag::kNeedsInit);
      EXPECT_EQ(ib.Offset(), (std::uint64_t{h.JournalInfoBlock()} + 1) * 4096);
      EXPECT_EQ(ib.Size(), c.bytes >= 12 * kGiB ? 8 * kMiB : 8 * kMiB);
      EXPECT_EQ(info[180], 0xDB);
    }
    // Big volumes: 8 KiB catalog nodes; HFSX keeps new allocations out of its
    // metadata zone, HFS+ starts them ten catalog sizes behind the catalog.
    const std::uint32_t catalogBlocks = h.CatalogFile().TotalBlocks();
    const std::uint32_t catalogEnd = h.CatalogFile().Extent(0).StartBlock() + catalogBlocks;
    if (c.bytes >= 12 * kGiB) {
      if (c.kind == kFSHFSX)
        EXPECT_GT(h.NextAllocation(), catalogEnd + 10 * catalogBlocks);
      else
        EXPECT_EQ(h.NextAllocation(), catalogEnd + 10 * catalogBlocks);
    }

    // The trees and the catalog as the kit's checker reads them.
    const testkit::HfsBTreeReport catalog = testkit::CheckHfsBTree(image, H::FileId::kCatalogFile);
    EXPECT_TRUE(catalog.ok) << catalog.problems;
    EXPECT_EQ(catalog.nodeSize, c.bytes >= kGiB ? 8192 : 4096);
    EXPECT_EQ(catalog.leafRecords, journaled ? 6u : 2u);
    const std::u16string label = hfsplus::DecomposeName(c.label ? c.label : u"untitled");
    ASSERT_FALSE(catalog.leafKeys.empty());
    EXPECT_EQ(testkit::HfsCatalogKeyName(catalog.leafKeys[0]), label);
    const testkit::HfsBTreeReport extents = testkit::CheckHfsBTree(image, H::FileId::kExtentsFile);
    EXPECT_TRUE(extents.ok) << extents.problems;
    const testkit::HfsCatalogReport whole = testkit::CheckHfsCatalog(image);
    EXPECT_TRUE(whole.ok) << whole.problems;

    // sleuthkit lists the journal files.
    const std::string fls = testkit::RunOk({"fls", "-f", "hfs", image.string()});
    EXPECT_EQ(fls.find(".journal_info_block") != std::string::npos, journaled) << fls;

    // The engine's driver mounts it; the processor reads it back.
    // A volume at its smallest ends inside the partition: the driver gets
    // the partition cut to it.
    fs::path mounted = image;
    if (c.minimal) {
      mounted = dir_ / "cut.hfs";
      fs::remove(mounted);
      testkit::CopyOut(image, 0, end, mounted);
    }
    try {
      testkit::HfsMount mount(mounted, true);
      EXPECT_NE(mount.root, nullptr);
    } catch (const Common::Error& e) {
      ADD_FAILURE() << "mount: " << Common::WideToUtf8(e.GetText());
    }
    testkit::ImageDisk disk(image);
    PartitionParameters again = testkit::PlaceRecord(&disk, 0, c.bytes / 512);
    again.candidateKinds = (1u << kFSHFSPlus) | (1u << kFSHFSX);
    ASSERT_TRUE(ReadControlStructures(again).IsOk());
    EXPECT_EQ(again.kind, c.kind);
    EXPECT_EQ(again.freeBlocks, h.FreeBlocks());
    EXPECT_EQ(std::u16string(again.label), label);
  }
}

TEST_F(HfsFormat, GeometryLimits) {
  const auto calculate = [](std::uint32_t kind, std::uint64_t sectors, std::uint32_t spb, PartitionParameters& record) {
    record = PartitionParameters{};
    record.sectorSize = 512;
    record.partitionSectors = sectors;
    TargetParameters target;
    target.kind = kind;
    target.wantedClusterSectors = spb;
    return CalculateParameters(record, target);
  };
  PartitionParameters record;
  // Blocks that are not a power of two of sectors, and volumes below 512 KiB.
  EXPECT_EQ(calculate(kFSHFSPlus, 1 << 16, 3, record).GetCode(), Msg::Id::ResizerFormatImpossible);
  EXPECT_EQ(calculate(kFSHFSPlus, 1023, 0, record).GetCode(), Msg::Id::ResizerResizeImpossible);
  // 2^32 blocks of 4 KiB or more take larger blocks; a block size asked for
  // that leaves too many blocks is refused.
  const std::uint64_t sectors = (std::uint64_t{1} << 32) * 8 + 8;
  ASSERT_TRUE(calculate(kFSHFSX, sectors, 0, record).IsOk());
  EXPECT_EQ(record.sectorsPerBlock, 16u);
  EXPECT_EQ(record.blockCount, sectors / 16);
  EXPECT_EQ(calculate(kFSHFSX, sectors, 8, record).GetCode(), Msg::Id::ResizerFormatImpossible);
  // Journal sizes grow with the volume: 24 MiB at 200 GiB, 512 MiB from 6300 GiB.
  ASSERT_TRUE(calculate(kFSHFSPlus, 200 * kGiB / 512, 0, record).IsOk());
  EXPECT_EQ(record.hfsJournalBlocks, 24 * kMiB / 4096);
  ASSERT_TRUE(calculate(kFSHFSPlus, 6300 * kGiB / 512, 0, record).IsOk());
  EXPECT_EQ(record.hfsJournalBlocks, 512 * kMiB / 4096);
}

// One guest run: Linux mounts a new HFSX volume (forced writable past its
// journal), writes a file and reads it back after a new mount; it mounts a
// moved copy of a populated volume and reads every file as the source holds
// it. The processor then reads the volume Linux wrote.
TEST_F(HfsFormat, LinuxWritesANewVolumeAndReadsAMovedOne) {
  const fs::path image = dir_ / "guest.hfs";
  TargetParameters target;
  target.kind = kFSHFSX;
  PartitionParameters record;
  ASSERT_TRUE(Format(image, 16 * kMiB, target, record).IsOk());

  // A populated volume moved to another image.
  testkit::WriteSampleHfsTree(dir_ / "tree");
  for (const auto& [name, contents] : testkit::SampleFiles(12, 50000)) testkit::WriteFile(dir_ / "tree" / name, contents);
  testkit::MakeHfsPlus(dir_ / "source.hfs", dir_ / "tree", 8 * kMiB, true);
  const fs::path moved = dir_ / "moved.img";
  testkit::MakeSparseFile(moved, 8 * kMiB + 4096 * 512);
  {
    testkit::ImageDisk from(dir_ / "source.hfs");
    testkit::ImageDisk to(moved);
    PartitionParameters source = testkit::PlaceRecord(&from, 0, 8 * kMiB / 512);
    source.candidateKinds = 1u << kFSHFSPlus;
    PartitionParameters destination = testkit::PlaceRecord(&to, 4096, 8 * kMiB / 512);
    TargetParameters wanted;
    wanted.kind = kFSHFSPlus;
    ASSERT_TRUE(ResizePartition(destination, source, wanted, nullptr).IsOk());
  }
  const fs::path movedVolume = dir_ / "moved.hfs";
  testkit::CopyOut(moved, 4096 * 512, 8 * kMiB, movedVolume);
  const std::string expected =
      testkit::RunOk({"sh", "-c", "cd '" + (dir_ / "tree").string() + "' && find . -type f | sort | xargs md5sum"});

  const testkit::LinuxGuestRun run = testkit::LinuxGuest().Run(R"(set -e
mkdir -p /a /b
mount -t hfsplus -o ro $2 /a
(cd /a && find . -type f | sort | xargs md5sum)
umount /a
mount -t hfsplus -o force $1 /b
seq 1 20000 > /b/written
md5sum < /b/written > /tmp/w
umount /b
mount -t hfsplus -o ro,force $1 /b
md5sum < /b/written | cmp - /tmp/w
umount /b
)",
                                                               {image, movedVolume});
  ASSERT_TRUE(run.finished) << run.console;
  EXPECT_EQ(run.exitCode, 0) << run.console;
  EXPECT_EQ(run.output, expected) << run.console;

  testkit::ImageDisk disk(image);
  PartitionParameters again = testkit::PlaceRecord(&disk, 0, 16 * kMiB / 512);
  again.candidateKinds = 1u << kFSHFSX;
  ASSERT_TRUE(ReadControlStructures(again).IsOk());
  EXPECT_EQ(again.kind, kFSHFSX);
  EXPECT_LT(again.freeBlocks, record.freeBlocks);  // the file Linux wrote
}

}  // namespace
}  // namespace resizer::hfsplus_format_test
