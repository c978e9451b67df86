// The ReFS (version 3) processor on volumes of the test kit's ReFS builder,
// written with the cluster allocator's table: which volumes it takes, the
// used clusters it finds (the builder's allocation), the damage it refuses,
// and moves that keep every used cluster and the backup boot sector.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/refs/refs_processor.h"
#include "core/resizer/refs/refs_v1_processor.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/recording_disk.h"
#include "testing/refs_builder.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace resizer::refs_test {
namespace {

namespace fs = std::filesystem;
namespace rb = testkit::refs;
constexpr std::uint64_t kMiB = 1024 * 1024;

// Version 1 takes 64 KiB clusters along with its version number, because the version-1 processor
// refuses a boot sector that states 4 KiB clusters. Tests adjust the returned options further
// before they build an image.
rb::Options WithAllocator(int version = 3) {
  rb::Options o;
  o.allocatorTable = true;
  if (version == 1) {
    o.version = 1;
    o.clusterBytes = 65536;
  }
  return o;
}

// One fixture serves both versions. ReadVolume and Recognise call a processor class directly on an
// image file, while MoveVolume goes through the generic operations that detect and move a
// partition. gtest makes a new fixture for each test, so files in dir_ pass between the loops of
// one test but not between tests.
class RefsProcessor : public testing::Test {
 protected:
  void SetUp() override {
    // MoveVolume names a processor only by its kind number, so both kinds have to be registered
    // before the generic operations can find them. The helpers that construct a Processor
    // themselves do not depend on this.
    RegisterReFSProcessor();
    RegisterReFS1Processor();
    env_ = std::make_unique<testkit::ScopedEnv>("CORVANE_DRIVES", (dir_ / "drives").string());
  }

  // Any file of the same name is removed first, so a case in a loop does not start from the file
  // of the case before it. A path from an earlier call with that name then refers to the new
  // image; a test that needs two volumes side by side must pass different names.
  fs::path Write(const rb::Image& image, const std::string& name = "v.refs") {
    const fs::path file = dir_ / name;
    fs::remove(file);
    image.Write(file);
    return file;
  }

  // Reads the volume in full; answers the error's code (0: read) and fills
  // `used` and the processor's counts.
  struct Reading {
    Common::MessageId code = 0;
    Bitmap used;
    std::uint32_t freeBlocks = 0;
    std::u16string label;
  };
  // The calls build on each other: placement gives the processor its disk and extent,
  // ReadSuperblock the geometry, ReadControlStructures the metadata, and only then are bitmap,
  // free count and label asked for. With no source record passed, the counts have to come from the
  // volume itself.
  template <typename Processor = ReFSProcessor>
  Reading ReadVolume(const fs::path& volume, std::uint32_t sectorSize = 512) {
    testkit::ImageDisk disk(volume, sectorSize);
    Processor p;
    // The volume fills the whole image file, so it starts at sector 0 and its length is the file
    // size in sectors: 512 MiB with 512-byte sectors gives 1,048,576.
    p.SetPlacement(&disk, sectorSize, 0, fs::file_size(volume) / sectorSize, nullptr, 0);
    Reading r;
    // If a step throws, the fields assigned after it keep their defaults, so a Reading with a
    // nonzero code says nothing about free blocks or label.
    try {
      p.ReadSuperblock();
      p.ReadControlStructures(0, nullptr);
      p.GetBitmap(r.used);
      r.freeBlocks = p.FreeBlocks();
      r.label = p.Label();
    } catch (const Common::Error& e) {
      // Only Common::Error is turned into a code. Any other exception leaves the helper and fails
      // the test, so damage has to be refused with a coded error to satisfy a case.
      r.code = e.GetCode();
    }
    return r;
  }

  // The code the boot-sector check ends with (0: taken).
  template <typename Processor>
  static Common::MessageId Recognise(const fs::path& volume) {
    testkit::ImageDisk disk(volume);
    Processor p;
    p.SetPlacement(&disk, 512, 0, fs::file_size(volume) / 512, nullptr, 0);
    // ReadControlStructures is not called, so the answer does not depend on the state of the
    // allocator's table.
    try {
      p.ReadSuperblock();
      return 0;
    } catch (const Common::Error& e) {
      return e.GetCode();
    }
  }

  static void ExpectBuilderAllocation(const Reading& r, const rb::Image& image) {
    const std::vector<bool>& allocated = image.layout.allocated;
    // The sizes must agree before the loop uses one index for both. A failed ASSERT returns from
    // this helper only; the calling test goes on.
    ASSERT_EQ(r.used.BitCount(), allocated.size());
    std::uint32_t differ = 0, free = 0;
    for (std::uint32_t c = 0; c < allocated.size(); ++c) {
      // The counter rises only on a mismatch, because && skips it otherwise. The first four
      // differing clusters are named and later ones are just counted, which keeps the output short
      // when a whole range is wrong.
      if (r.used.IsSet(c) != allocated[c] && ++differ < 5) ADD_FAILURE() << "cluster " << c;
      // The free count is taken from the builder's allocation, not from the bitmap under test, so
      // a wrong FreeBlocks shows even when the bitmap is right.
      free += !allocated[c];
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(r.freeBlocks, free);
  }

  // Moves the builder's volume up and down over itself and to another image.
  template <typename Processor>
  void MoveVolume(const rb::Options& options, std::uint32_t kind);

  testkit::TempDir dir_;
  // Declared after dir_ and therefore destroyed before it: the variable's scope ends while the
  // directory it points into still exists.
  std::unique_ptr<testkit::ScopedEnv> env_;
};

// The used clusters are the builder's allocation, over the layouts it makes.
TEST_F(RefsProcessor, UsedClustersAreTheBuildersAllocation) {
  struct Case {
    const char* what;
    std::function<void(rb::Options&)> set;
  };
  const Case cases[] = {
      {"4 KiB clusters, CRC-32C nodes", [](rb::Options&) {}},
      {"64 KiB clusters, CRC-64 nodes",
       [](rb::Options& o) {
         o.clusterBytes = 65536;
         o.nodeChecksum = rb::Checksum::kCrc64;
       }},
      {"16 KiB nodes over scattered clusters",
       [](rb::Options& o) {
         // Four clusters of 4 KiB make one 16 KiB node, and scattering them means a node cannot be
         // read as one contiguous run.
         o.nodeClusters = 4;
         o.scatterNodes = true;
       }},
      {"shuffled containers, 1 GiB", [](rb::Options& o) {
         o.shuffleContainers = true;
         o.volumeBytes = 1024 * kMiB;
       }},
      {"small nodes: trees of several levels, small records",
       [](rb::Options& o) {
         // A record of 512 clusters of 4 KiB describes 2 MiB, so the volume needs many records,
         // and three rows to a node spread them over several levels.
         o.maxRowsPerNode = 3;
         o.allocatorRecordClusters = 512;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rb::Options o = WithAllocator();
    c.set(o);
    // The tree is made after c.set has run, because one case changes the cluster size and the
    // sample tree must be made for the same size as the volume.
    const rb::Image image = rb::Build(o, rb::SampleTree(o.clusterBytes));
    const Reading r = ReadVolume(Write(image));
    ASSERT_EQ(r.code, 0u);
    EXPECT_EQ(r.label, u"Backups");
    ExpectBuilderAllocation(r, image);
  }
}

// Version 1: the used clusters are the builder's allocation; clusters no
// allocator record covers are copied all the same.
TEST_F(RefsProcessor, Version1UsedClustersAreTheBuildersAllocation) {
  for (const bool dropRecord : {false, true}) {
    SCOPED_TRACE(dropRecord ? "second record left out" : "every cluster covered");
    rb::Options o = WithAllocator(1);
    o.allocatorRecordClusters = 2048;
    // Records of 2048 clusters start at 0, 2048, 4096 and so on, so erasing index 1 leaves a gap
    // in the middle and not at the end, where a walk that simply stopped early could pass
    // unnoticed.
    if (dropRecord) o.patchAllocator = [](auto& values) { values.erase(values.begin() + 1); };
    const rb::Image image = rb::Build(o, rb::SampleTree(o.clusterBytes));
    const Reading r = ReadVolume<ReFSv1Processor>(Write(image));
    ASSERT_EQ(r.code, 0u);
    EXPECT_EQ(r.label, u"Backups");
    if (!dropRecord) {
      ExpectBuilderAllocation(r, image);
      continue;
    }
    // Clusters 2048 to 4095 lie in no record; the records after them still count.
    const std::vector<bool>& allocated = image.layout.allocated;
    std::uint32_t free = 0;
    for (std::uint32_t c = 0; c < allocated.size(); ++c) {
      // Bitmap and free count disagree on purpose inside the gap. Cluster 3000 is expected to be
      // set in the bitmap, so that it gets copied, and still adds one to the free count, whether
      // or not the builder allocated it.
      const bool uncovered = c >= 2048 && c < 4096;
      EXPECT_EQ(r.used.IsSet(c), uncovered || allocated[c]) << "cluster " << c;
      free += uncovered || !allocated[c];
      // One mismatch is enough; going on could report thousands of clusters.
      if (r.used.IsSet(c) != (uncovered || allocated[c])) break;
    }
    EXPECT_EQ(r.freeBlocks, free);
  }
}

// Boot sectors this kind does not take, and the size limits.
TEST_F(RefsProcessor, TakesOnlyVersion3BootSectors) {
  struct Case {
    const char* what;
    std::function<void(rb::Image&)> change;
    std::uint64_t extraBytes;
    Common::MessageId code;
  };
  // Wraps an edit of the boot sector and then repairs its checksum, so that a refusal comes from
  // the edited field. The "bad checksum" case bypasses this wrapper, since the repair would undo
  // what it tests.
  const auto boot = [](std::function<void(std::span<std::uint8_t>)> f) {
    return [f](rb::Image& image) {
      f(image.BootSector());
      rb::FixBootChecksum(image.BootSector());
    };
  };
  // Byte 0x24 counts sectors per cluster: 16 × 512 is 8 KiB. Adding 8 at 0x18 lengthens the volume
  // by 8 sectors, or 4 KiB, and extraBytes enlarges the file by as much, so the volume still fits
  // and its size itself is refused. Byte 0x1B is the fourth byte of the same little-endian count:
  // adding 1 there means 2^24 more sectors, 8 GiB, far beyond the partition.
  const Case cases[] = {
      {"512 MiB", [](rb::Image&) {}, 0, 0},
      {"major version 1", boot([](auto s) { s[0x28] = 1; }), 0, Msg::Id::ResizerInvalidFormat},
      {"major version 2", boot([](auto s) { s[0x28] = 2; }), 0, Msg::Id::ResizerInvalidFormat},
      {"8 KiB clusters", boot([](auto s) { s[0x24] = 16; }), 0, Msg::Id::ResizerInvalidFormat},
      {"512 MiB + 4 KiB", boot([](auto s) { s[0x18] += 8; }), 4096, Msg::Id::ResizerInvalidFormat},
      {"bad checksum", [](rb::Image& image) { image.BootSector()[0x16] ^= 1; }, 0, Msg::Id::ResizerInvalidFormat},
      {"larger than the partition", boot([](auto s) { s[0x1B] += 1; }), 0, Msg::Id::ResizerInvalidPartitionSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rb::Image image = rb::Build(WithAllocator(), rb::SampleTree(4096));
    c.change(image);
    const fs::path volume = Write(image);
    if (c.extraBytes) fs::resize_file(volume, fs::file_size(volume) + c.extraBytes);
    EXPECT_EQ(Recognise<ReFSProcessor>(volume), c.code);
  }
  // Each kind takes only its own version: version 1 with 4 KiB clusters is
  // no version-1 volume either.
  rb::Options v1 = WithAllocator(1);
  const fs::path one = Write(rb::Build(v1, rb::SampleTree(v1.clusterBytes)), "v1.refs");
  EXPECT_EQ(Recognise<ReFSv1Processor>(one), 0u);
  EXPECT_EQ(Recognise<ReFSProcessor>(one), Msg::Id::ResizerInvalidFormat);
  const fs::path three = Write(rb::Build(WithAllocator(), rb::SampleTree(4096)), "v3.refs");
  EXPECT_EQ(Recognise<ReFSv1Processor>(three), Msg::Id::ResizerInvalidFormat);
  rb::Image small = rb::Build(v1, rb::SampleTree(v1.clusterBytes));
  small.BootSector()[0x24] = 8;  // 4 KiB clusters
  rb::FixBootChecksum(small.BootSector());
  EXPECT_EQ(Recognise<ReFSv1Processor>(Write(small, "small.refs")), Msg::Id::ResizerInvalidFormat);
}

// Damaged metadata: "Node is corrupted.", never a crash or a hang; a damaged
// copy the processor can do without is passed over.
TEST_F(RefsProcessor, RefusesDamagedMetadata) {
  struct Case {
    const char* what;
    // Changes the options before the image is built; damage below changes the bytes of the
    // finished image instead. A code of 0 marks damage the processor must read past.
    std::function<void(rb::Options&)> set;
    std::function<void(rb::Image&)> damage;
    Common::MessageId code;
  };
  // The hook receives a checkpoint's index along with its bytes, so only the chosen one is changed
  // and the other stays intact.
  const auto breakCheckpoint = [](int which) {
    return [which](int index, std::span<std::uint8_t> c) {
      if (index == which) c[0x90] = 12;  // 12 root references
    };
  };
  // Inverts one byte of the chosen cluster. XOR with 0xFF alters the byte whatever it held, where
  // a fixed value might already be there. The cluster is passed as a function because its number
  // is known only once the image has been laid out.
  const auto zeroCluster = [](std::function<std::uint64_t(const rb::Image&)> cluster) {
    return [cluster](rb::Image& image) {
      auto& bytes = image.clusters.at(cluster(image));
      bytes[0x40] ^= 0xFF;
    };
  };
  const auto none = [](rb::Image&) {};
  const Case cases[] = {
      {"first superblock damaged", [](rb::Options&) {},
       zeroCluster([](const rb::Image& i) { return i.layout.superblock[0]; }), 0},
      {"both superblocks damaged", [](rb::Options&) {},
       [](rb::Image& image) {
         for (const std::uint64_t c : image.layout.superblock) image.clusters.at(c)[0x40] ^= 0xFF;
       },
       Msg::Id::ResizerCorruptNode},
      {"older checkpoint broken", [&](rb::Options& o) { o.patchCheckpoint = breakCheckpoint(0); }, none, 0},
      {"newer checkpoint broken",
       [&](rb::Options& o) {
         // Sequence 9 makes checkpoint 0 the newer one. The same damage was harmless while it was
         // the older; now the volume is refused although checkpoint 1 is intact.
         o.checkpointSequence[0] = 9;
         o.patchCheckpoint = breakCheckpoint(0);
       },
       none, Msg::Id::ResizerCorruptNode},
      {"equal sequences: the later one counts",
       [&](rb::Options& o) {
         // With the sequences equal, only checkpoint 1 is broken. Had the first one won the tie,
         // the volume would read without an error, so the refusal shows which one was chosen.
         o.checkpointSequence[0] = 8;
         o.patchCheckpoint = breakCheckpoint(1);
       },
       none, Msg::Id::ResizerCorruptNode},
      {"container numbers out of order",
       [](rb::Options& o) {
         // Only the numbers change places; the starts stay in their rows, so the keys no longer
         // ascend.
         o.patchContainers = [](auto& rows) { std::swap(rows[0].first, rows[1].first); };
       },
       none, Msg::Id::ResizerCorruptNode},
      {"container start off a band",
       [](rb::Options& o) { o.patchContainers = [](auto& rows) { rows[1].second += 1; }; }, none,
       Msg::Id::ResizerCorruptNode},
      {"allocator records overlap",
       [](rb::Options& o) {
         o.patchAllocator = [](auto& values) { values[1][0] -= 1; };
       },
       none, Msg::Id::ResizerCorruptNode},
      {"allocator record past the volume",
       [](rb::Options& o) { o.patchAllocator = [](auto& values) { values.back()[8] += 1; }; }, none,
       Msg::Id::ResizerCorruptNode},
      {"allocator bits cut short",
       [](rb::Options& o) { o.patchAllocator = [](auto& values) { values[0].resize(30); }; }, none,
       Msg::Id::ResizerCorruptNode},
      {"allocator tree 30 levels deep", [](rb::Options& o) { o.allocatorChainDepth = 30; }, none, 0},
      {"allocator tree 40 levels deep", [](rb::Options& o) { o.allocatorChainDepth = 40; }, none,
       Msg::Id::ResizerCorruptNode},
      {"node checksum",
       [](rb::Options&) {},
       zeroCluster([](const rb::Image& i) { return i.layout.objectRootCluster.at(0x500); }),
       Msg::Id::ResizerCorruptNode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rb::Options o = WithAllocator();
    c.set(o);
    rb::Image image = rb::Build(o, rb::SampleTree(4096));
    c.damage(image);
    EXPECT_EQ(ReadVolume(Write(image)).code, c.code);
  }
}

// Version 1 allocator records the processor cannot read: "Node is
// corrupted.".
TEST_F(RefsProcessor, Version1RefusesDamagedAllocatorRecords) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> patch;
  };
  // Version 1 counts in quarter clusters, so whole clusters are multiples of four. Adding 1 to the
  // first unit or 2 to the count leaves a remainder of 1 or 2, and neither can be turned into
  // clusters.
  const Case cases[] = {
      {"first unit not a whole cluster", [](auto& v) { v[0] += 1; }},
      {"unit count not whole clusters", [](auto& v) { v[8] += 2; }},
      {"not a bitmap record", [](auto& v) { v[24] = 3; }},
      {"bits shorter than the clusters", [](auto& v) { v[52] = 10; }},
      {"bits past the value", [](auto& v) { v[48] = 200; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rb::Options o = WithAllocator(1);
    // Only the first record is spoiled: one unreadable record must refuse the volume, however good
    // the others are.
    o.patchAllocator = [&](auto& values) { c.patch(values[0]); };
    EXPECT_EQ(ReadVolume<ReFSv1Processor>(Write(rb::Build(o, rb::SampleTree(o.clusterBytes)))).code,
              Msg::Id::ResizerCorruptNode);
  }
  // A tree deeper than 32 levels ends there, as a loop of child references
  // would.
  for (const std::uint32_t depth : {30u, 40u}) {
    SCOPED_TRACE(depth);
    rb::Options o = WithAllocator(1);
    // The two depths lie on either side of kMaxTreeDepth: 30 levels must still be read, 40 must
    // end in an error.
    o.allocatorChainDepth = depth;
    EXPECT_EQ(ReadVolume<ReFSv1Processor>(Write(rb::Build(o, rb::SampleTree(o.clusterBytes)))).code,
              depth < 32 ? 0u : Msg::Id::ResizerCorruptNode);
  }
}

// A label row of 600 bytes gives 255 characters; the label is read from the
// volume information.
TEST_F(RefsProcessor, LongLabelsAreCut) {
  rb::Options o = WithAllocator();
  // 300 UTF-16 units of two bytes are the 600 bytes; the last 45 units are dropped and the volume
  // is still accepted.
  o.label = std::u16string(300, u'L');
  const Reading r = ReadVolume(Write(rb::Build(o, rb::SampleTree(4096))));
  ASSERT_EQ(r.code, 0u);
  EXPECT_EQ(r.label, std::u16string(255, u'L'));
}

// Moves up and down over the volume itself and to another image: every used
// cluster arrives, the boot sector's backup lies in the last sector, nothing
// is overwritten before it was read, and the moved volume reads the same.
TEST_F(RefsProcessor, MovesKeepEveryUsedCluster) {
  for (const int version : {3, 1}) {
    SCOPED_TRACE(version);
    // Processor and kind must name the same version: the class reads the volume before and after
    // the move, the number selects the processor that performs it.
    if (version == 3) MoveVolume<ReFSProcessor>(WithAllocator(3), kFSReFS);
    else MoveVolume<ReFSv1Processor>(WithAllocator(1), kFSReFS1);
  }
}

// Reads the volume once as a reference, then moves it three times in a chain, each step starting
// where the last one ended. After each step the volume is copied out to its own file and compared
// with the builder's clusters and the reference reading.
template <typename Processor>
void RefsProcessor::MoveVolume(const rb::Options& options, std::uint32_t kind) {
  const rb::Image image = rb::Build(options, rb::SampleTree(options.clusterBytes));
  const std::uint32_t clusterBytes = options.clusterBytes;
  const fs::path volume = Write(image);
  const std::uint64_t sectors = image.volumeBytes / 512;
  const fs::path disk = dir_ / "disk.img";
  // The highest position used is sector 2048 + 204,800 = 206,848, which is 101 MiB into the disk,
  // so 200 MiB beyond the volume's size leaves room for it.
  testkit::MakeSparseFile(disk, image.volumeBytes + 200 * kMiB);
  testkit::CopyInto(disk, 2048 * 512, volume);
  const fs::path other = dir_ / "other.img";
  testkit::MakeSparseFile(other, image.volumeBytes + kMiB);
  const Reading before = ReadVolume<Processor>(volume);
  ASSERT_EQ(before.code, 0u);
  const std::uint32_t usedCount = before.used.CountUsed(0, before.used.BitCount());

  struct Step {
    const char* what;
    std::uint64_t from, to;
    bool otherImage;
  };
  // The positions are sectors. Both moves within the disk shift the volume by about 100 MiB, less
  // than a volume of 512 MiB, so source and destination overlap and the copying order matters.
  // Reordering the steps would break the chain, since each from must equal the previous to.
  const Step steps[] = {
      {"up over itself", 2048, 2048 + 100 * 2048, false},
      {"down over itself", 2048 + 100 * 2048, 1024, false},
      {"to another image", 1024, 64, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    testkit::ImageDisk sourceDisk(disk);
    testkit::RecordingDisk recorder(sourceDisk);
    testkit::ImageDisk otherDisk(other);
    testkit::RecordingDisk otherRecorder(otherDisk);
    PartitionParameters source = testkit::PlaceRecord(&recorder, s.from, sectors);
    // A mask with one bit per kind; kind 12 gives 4096. Only the expected kind is offered to the
    // detection.
    source.candidateKinds = 1u << kind;
    ASSERT_TRUE(ReadControlStructures(source).IsOk());
    ASSERT_EQ(source.kind, kind);
    // Marks the sectors of each used cluster at the old place. With 64 KiB clusters that is 128
    // sectors each, so cluster 10 of a volume at sector 2048 starts at 2048 + 1280 = 3328. This
    // has to precede the move, whose writes are judged against the marks.
    for (std::uint32_t c = 0; c < before.used.BitCount(); ++c)
      if (before.used.IsSet(c)) recorder.MarkNeeded(s.from + std::uint64_t{c} * (clusterBytes / 512), clusterBytes / 512);
    // For a move within the disk, source and target share one recorder, so reads and overlapping
    // writes end up in the same log.
    testkit::RecordingDisk& target = s.otherImage ? otherRecorder : recorder;
    PartitionParameters destination = testkit::PlaceRecord(&target, s.to, sectors);
    TargetParameters wanted;
    wanted.kind = kind;
    // Detection has already read parts of the volume through this recorder; clearing the log
    // leaves the move's own accesses to be judged.
    recorder.ClearLog();
    ASSERT_TRUE(ResizePartition(destination, source, wanted, nullptr).IsOk());
    EXPECT_TRUE(recorder.Violations().empty());
    // The used clusters and the backup boot sector at the end.
    testkit::ExpectMovedBytes(target.BytesWritten(), std::uint64_t{usedCount} * clusterBytes + 512,
                              !s.otherImage && s.to > s.from, sectors, s.to - s.from);

    const fs::path moved = dir_ / "moved.refs";
    fs::remove(moved);
    testkit::CopyOut(s.otherImage ? other : disk, s.to * 512, image.volumeBytes, moved);
    // Every cluster the builder wrote, but the volume's last sector: the
    // backup boot sector goes there.
    for (const auto& [cluster, bytes] : image.clusters) {
      std::vector<std::uint8_t> expected = bytes;
      // Holds only for the cluster that ends the volume, such as 131,071 for 512 MiB in 4 KiB
      // clusters. Just its last 512 bytes are replaced by the boot sector; the rest must arrive as
      // built.
      if ((cluster + 1) * clusterBytes == image.volumeBytes)
        std::copy_n(image.clusters.at(0).begin(), 512, expected.end() - 512);
      ASSERT_EQ(testkit::ReadBytes(moved, cluster * clusterBytes, clusterBytes), expected) << "cluster " << cluster;
    }
    // Checked separately because the loop covers only clusters the builder wrote, and the volume's
    // last one need not be among them.
    EXPECT_EQ(testkit::ReadBytes(moved, image.volumeBytes - 512, 512), testkit::ReadBytes(moved, 0, 512));
    const Reading after = ReadVolume<Processor>(moved);
    ASSERT_EQ(after.code, 0u);
    EXPECT_EQ(after.freeBlocks, before.freeBlocks);
    EXPECT_EQ(after.label, before.label);
  }
}

}  // namespace
}  // namespace resizer::refs_test
