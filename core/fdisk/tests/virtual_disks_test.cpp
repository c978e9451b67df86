// Emulated computers: the reader over an archive's disks, change tracking of
// composite volumes and the snapshot volume of an emulated volume, judged
// against cmp and dd on the images behind them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/fdisk/virtual/archive_emulated_computer_reader.h"
#include "core/fdisk/virtual/cbt_snapshot.h"
#include "core/fdisk/virtual/composite_volume_mapper.h"
#include "testing/archive_fixture.h"
#include "testing/images.h"
#include "testing/testkit.h"
#include "testing/fixture_cache.h"

namespace {

using Fdisk::SectorRange;
using VirtualDisks::CompositeExtent;
using VirtualDisks::CompositeLayout;
using VirtualDisks::CompositeVolumeMapper;
using VirtualDisks::MakeVirtualDiskId;
using VirtualDisks::VirtualMachineDisk;

// The unit for the sizes and offsets the tests work out themselves. The dd calls spell the same
// value as bs=512, so both must change together or the seek and skip counts land elsewhere.
constexpr std::uint32_t kSector = 512;

// Reads the whole device in one request. A failed read is recorded with EXPECT, so the caller
// still gets a buffer of full size and carries on to its own comparison.
std::vector<std::uint8_t> ReadAll(Fdisk::SimpleDisk& device) {
  std::vector<std::uint8_t> bytes(device.SectorCount() * device.GetSectorSize());
  EXPECT_FALSE(device.IoOp(Fdisk::kIoRead, 0, bytes.data(), device.SectorCount()).HasError());
  return bytes;
}

// ---- The reader over an archive's disks ----

TEST(ArchiveEmulatedReader, ThreeDisksReadAsTheirImages) {
  testkit::TempDir dir;
  std::vector<testkit::ArchiveImageItem> items;
  for (int i = 1; i <= 3; ++i) {
    const auto image = dir / ("disk" + std::to_string(i) + ".img");
    // The disks get 512, 768 and 1024 sectors, so a reader that mixes up two of them already fails
    // on the sector count.
    testkit::MakeSparseFile(image, (1 + i) * 256 * kSector);
    const std::vector<std::uint8_t> noise = testkit::NoiseBytes(64 * kSector, i);
    // Noise covers sectors 7 to 70 and is seeded by the disk's number. The comparison therefore
    // sees both written data and untouched space, and no two disks hold the same bytes.
    testkit::WriteBytes(image, 7 * kSector, noise.data(), noise.size());
    items.push_back({image, 0, {}});
  }
  testkit::ArchiveFixture archive(items);
  // Index 1 is the second disk, which the reader calls "Disk:2". Only this disk gets an identity,
  // so the values 7 and 11, 12, 13 must turn up there and the others keep bus type 0.
  archive.disks[1]->SetIdentity(7, 11, 12, 13);
  archive.disks[1]->SetReportedPhysicalSector(1, 4096);
  // The reader is given raw pointers while the fixture keeps ownership. The archive is declared
  // before the reader and so is destroyed after it.
  std::vector<stddisk*> sources;
  for (auto& d : archive.disks) sources.push_back(d.get());
  VirtualDisks::ArchiveEmulatedComputerReader reader(sources, "archive");
  EXPECT_EQ(reader.GetDiskCount(), 3u);
  EXPECT_EQ(reader.GetName(), "archive");

  // Lookups that find nothing fail and leave the caller's slot alone.
  std::unique_ptr<VirtualMachineDisk> slot = std::make_unique<testkit::CmpTrackedDisk>(items[0].image, items[0].image, "x");
  // The raw address is kept so that a failed lookup which resets or replaces the slot shows up.
  // The bus type 99 below does the same job for the parameters.
  VirtualMachineDisk* before = slot.get();
  VirtualDisks::VirtualDiskParameters parameters;
  parameters.busType = 99;
  // Disk numbers run from 1 to the count, so 0 and 4 are the nearest misses on either side of
  // three disks.
  for (std::uint32_t index : {0u, 4u}) {
    EXPECT_EQ(reader.GetDisk(index, slot).GetCode(), 0x100404u) << index;
    EXPECT_EQ(reader.GetDiskParameters(index, parameters).GetCode(), 0x100404u) << index;
  }
  // The text has to match in full: a missing number, a number past the last disk, a trailing space
  // and an empty string all count as not found.
  for (const char* id : {"Disk:", "Disk:4", "Disk:1 ", ""}) EXPECT_EQ(reader.GetDiskByStrId(id, slot).GetCode(), 0x100404u) << id;
  // Disk 2 exists, but its id carries 0 as the second key, so the same number with second key 1
  // must not find it.
  EXPECT_EQ(reader.GetDiskById(MakeVirtualDiskId(2, 1), slot).GetCode(), 0x100404u);
  EXPECT_EQ(reader.GetDiskParametersById(MakeVirtualDiskId(4, 0), parameters).GetCode(), 0x100404u);
  EXPECT_EQ(slot.get(), before);
  EXPECT_EQ(parameters.busType, 99u);

  ASSERT_FALSE(reader.GetDiskParameters(2, parameters).HasError());
  EXPECT_EQ(parameters.IdText(), "Disk:2");
  EXPECT_EQ(parameters.DiskNumber(), 2u);
  EXPECT_EQ(parameters.SecondKey(), 0u);
  EXPECT_EQ(parameters.biosNumber, 0x51u);
  EXPECT_EQ(parameters.busType, 7u);
  EXPECT_EQ((std::vector<std::uint32_t>{parameters.address[0], parameters.address[1], parameters.address[2]}),
            (std::vector<std::uint32_t>{11, 12, 13}));
  EXPECT_STREQ(parameters.model, "Corvane archive emulated disk");
  EXPECT_EQ(parameters.alignmentOffset, 1u);
  EXPECT_EQ(parameters.physicalSectorSize, 4096u);
  VirtualDisks::VirtualDiskParameters byText;
  // Looking the disk up by its text id has to give the same record as looking it up by number.
  ASSERT_FALSE(reader.GetDiskParametersByStrId("Disk:2", byText).HasError());
  // Field by field: the struct's padding bytes carry whatever the stack held.
  EXPECT_EQ(byText.diskId, parameters.diskId);
  EXPECT_EQ(std::memcmp(byText.idText, parameters.idText, sizeof byText.idText), 0);
  EXPECT_EQ(byText.biosNumber, parameters.biosNumber);
  EXPECT_EQ(byText.busType, parameters.busType);
  EXPECT_EQ(std::memcmp(byText.address, parameters.address, sizeof byText.address), 0);
  EXPECT_EQ(std::memcmp(byText.model, parameters.model, sizeof byText.model), 0);
  EXPECT_EQ(byText.alignmentOffset, parameters.alignmentOffset);
  EXPECT_EQ(byText.physicalSectorSize, parameters.physicalSectorSize);

  for (std::uint32_t n = 1; n <= 3; ++n) {
    // Each successful lookup replaces the disk in the slot. After the loop it holds disk 3, which
    // is the one the checks below the loop ask about.
    ASSERT_FALSE(reader.GetDiskByStrId("Disk:" + std::to_string(n), slot).HasError());
    EXPECT_EQ(slot->GetBusType(), n == 2 ? 7u : 0u);
    EXPECT_EQ(slot->SectorCount(), archive.disks[n - 1]->SectorCount());
    const std::vector<std::uint8_t> bytes = ReadAll(*slot);
    const auto out = dir / "read.bin";
    testkit::WriteFile(out, bytes.data(), bytes.size());
    // cmp exits with an error on a differing byte as well as on a differing length, so this covers
    // the whole disk, including the space around the noise.
    testkit::RunOk({testkit::FindTool("cmp"), out.string(), items[n - 1].image.string()});
  }
  // Archive disks keep no change record.
  std::vector<SectorRange> changed;
  EXPECT_TRUE(slot->GetName().empty());
  EXPECT_EQ(slot->GetChangedSectors("", {0, 1}, changed).GetCode(), 0x100401u);
}

TEST(ArchiveEmulatedReader, ADiskWithoutStoredDataFailsItsReads) {
  testkit::TempDir dir;
  const auto image = dir / "empty.img";
  testkit::MakeSparseFile(image, 64 * kSector);
  testkit::ArchiveFixtureDisk bare(image, 0);  // no holder: nothing stored
  VirtualDisks::ArchiveEmulatedComputerReader reader({&bare}, "archive");
  std::unique_ptr<VirtualMachineDisk> disk;
  // Handing out the disk succeeds even though nothing is stored for it; the error comes only with
  // the first read.
  ASSERT_FALSE(reader.GetDisk(1, disk).HasError());
  std::vector<std::uint8_t> sector(kSector);
  EXPECT_EQ(disk->IoOp(Fdisk::kIoRead, 0, sector.data(), 1).GetCode(), 0x1000E2u);
}

// ---- Composite volumes ----

// A volume over member images per its layout: extent i is column i of a
// striped layout, or the i-th piece of a span (one column).
void AssembleComposite(const CompositeLayout& layout, const std::vector<std::filesystem::path>& members,
                       const std::filesystem::path& out, std::uint64_t sectors) {
  // The buffer starts zeroed, so a volume sector that no extent covers stays zero in both the
  // earlier and the later assembly and never counts as a change.
  std::vector<std::uint8_t> volume(sectors * kSector);
  const std::uint64_t stripe = layout.stripeSize;
  const std::uint64_t row = stripe * layout.columnCount;
  for (std::uint64_t v = 0; v < sectors; ++v) {
    // With stripes of 128 and two columns a row is 256 sectors. Volume sector 300 is 44 into the
    // second row, so it falls in column 0.
    const std::uint64_t column = (v % row) / stripe;
    // Full rows before the sector each add one stripe to the column, then comes the place within
    // the stripe: sector 300 gives 300 / 256 * 128 + 44 = 172. The division must come first. With
    // one column the result is the volume sector itself.
    const std::uint64_t inColumn = v / row * stripe + v % stripe;
    for (std::size_t i = 0; i < layout.extents.size(); ++i) {
      const CompositeExtent& e = layout.extents[i];
      // The index picks the extent only when there are several columns. In a span every extent is
      // tried and the offset test below decides.
      if (layout.columnCount > 1 && i != column) continue;
      if (inColumn < e.offset || inColumn >= e.offset + e.sectorCount) continue;
      // Members count from 1, hence the -1. In the spanned case further down, volume sector 750
      // lies 50 into the piece at offset 700, so it is read from sector 300 + 50 = 350 of member
      // 2.
      const std::vector<std::uint8_t> bytes =
          testkit::ReadBytes(members[e.member - 1], (e.firstSector + inColumn - e.offset) * kSector, kSector);
      std::memcpy(volume.data() + v * kSector, bytes.data(), kSector);
    }
  }
  testkit::WriteFile(out, volume.data(), volume.size());
}

// The sectors the ranges cover, as sorted runs (touching runs joined).
std::vector<SectorRange> Covered(std::vector<SectorRange> ranges) {
  // Joining looks only at the last run, so the ranges have to be in order of their start first.
  std::sort(ranges.begin(), ranges.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<SectorRange> runs;
  for (const SectorRange& r : ranges) {
    if (!runs.empty() && r.first <= runs.back().first + runs.back().count) {
      // The larger end wins because a range may lie inside the run: {0, 10} followed by {2, 3}
      // must stay 10 long.
      runs.back().count = std::max(runs.back().first + runs.back().count, r.first + r.count) - runs.back().first;
    } else {
      runs.push_back(r);
    }
  }
  return runs;
}

// The runs of whole rows holding the given sectors.
std::vector<SectorRange> WholeRows(const std::vector<SectorRange>& sectors, std::uint64_t row) {
  std::vector<SectorRange> rows;
  for (const SectorRange& r : sectors) {
    // The start is rounded down and the end up to a row boundary. With rows of 256, {250, 10}
    // becomes 0 to 512, as it touches two rows. A row of 1 changes nothing.
    const std::uint64_t first = r.first / row * row;
    const std::uint64_t end = (r.first + r.count + row - 1) / row * row;
    rows.push_back({first, end - first});
  }
  // Two changes in one row give the same range twice, so the result is joined before it is
  // returned.
  return Covered(rows);
}

// Member disks of 2048 sectors, each with a saved copy taken before any write. The tracked disk is
// given both files, so what counts as changed is the difference between them, and copying the
// saved file back clears all changes.
struct MemberImages {
  explicit MemberImages(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      images.push_back(dir / ("member" + std::to_string(i + 1) + ".img"));
      saved.push_back(dir / ("member" + std::to_string(i + 1) + ".saved"));
      const std::vector<std::uint8_t> noise = testkit::NoiseBytes(2048 * kSector, 40 + i);
      testkit::WriteFile(images.back(), noise.data(), noise.size());
      testkit::CopyImage(images.back(), saved.back());
      auto disk = std::make_shared<testkit::CmpTrackedDisk>(images.back(), saved.back(), "m" + std::to_string(i + 1));
      // The order of adding sets the member number used in the layouts: the disk named m1 is
      // member 1.
      reader.Add(disk);
      disks.push_back(disk);
    }
  }
  // dd writes `count` sectors of new bytes at `sector` of member `member` (from 1).
  void Write(std::size_t member, std::uint64_t sector, std::uint64_t count) {
    const auto patch = dir / "patch.bin";
    const std::vector<std::uint8_t> noise = testkit::NoiseBytes(count * kSector, 900 + sector);
    testkit::WriteFile(patch, noise.data(), noise.size());
    // seek counts in blocks of bs, so it takes the sector number directly. Without conv=notrunc dd
    // would cut the image off after the patch and the sectors behind it would be lost.
    testkit::RunOk({testkit::FindTool("dd"), "if=" + patch.string(), "of=" + images[member - 1].string(), "bs=512",
                    "seek=" + std::to_string(sector), "conv=notrunc", "status=none"});
  }

  // Declared first so that the directory exists before the constructor body builds paths in it,
  // and is destroyed after the reader and the disks.
  testkit::TempDir dir;
  std::vector<std::filesystem::path> images, saved;
  testkit::CmpEmulatedReader reader;
  std::vector<std::shared_ptr<testkit::CmpTrackedDisk>> disks;
};

TEST(CompositeMapper, LayoutsThatCannotBeTracked) {
  MemberImages members(1);
  std::unique_ptr<CompositeVolumeMapper> mapper;
  struct Row {
    CompositeLayout layout;
    std::uint32_t code;
  };
  const CompositeExtent one{0, 100, 0, 1, 0};
  // The third row's stripe is 2^63 sectors, so two columns make a row of 2^64, which wraps to 0.
  // In the fourth the extent's offset plus its 100 sectors wraps round to 49. A layout without
  // extents has a code of its own.
  const Row rows[] = {
      {{0, 128, {one}}, 0x10200C},
      {{1, 0, {one}}, 0x10200C},  // no stripe size: rows would divide by zero
      {{2, ~std::uint64_t{0} / 2 + 1, {one}}, 0x10200C},
      {{1, 1, {{0, 100, ~std::uint64_t{0} - 50, 1, 0}}}, 0x10200C},
      {{1, 128, {}}, 0x101C06},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CompositeVolumeMapper::Create(row.layout, members.reader, mapper).GetCode(), row.code);
    EXPECT_FALSE(mapper);
  }
}

TEST(CompositeMapper, TrackingIdsAndRowWidening) {
  MemberImages members(2);
  std::unique_ptr<CompositeVolumeMapper> mapper;
  // One column with stripes of 128 makes a row of 128 sectors, the step to which changed ranges
  // are widened.
  const CompositeLayout layout{1, 128, {{0, 1024, 0, 1, 0}}};
  ASSERT_FALSE(CompositeVolumeMapper::Create(layout, members.reader, mapper).HasError());
  const std::string id = mapper->GetTrackingId();
  // The id holds the extent's first sector, its length and the name of the member disk. Later
  // requests pass it back so that the mapper can compare it with the present layout.
  EXPECT_EQ(id, "0,1024,m1");

  struct Row {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;  // member 1 sector, count
    std::vector<SectorRange> expected;
  };
  // In the last row, sectors 1020 to 1027 are written but the extent ends at 1024. What remains
  // lies in the row from 896, and nothing is reported past the extent.
  const Row rows[] = {
      {{{10, 10}}, {{0, 128}}},
      {{{10, 1}, {100, 1}}, {{0, 128}}},  // one row: one merged range
      {{{10, 1}, {130, 1}}, {{0, 128}, {128, 128}}},  // adjacent rows stay apart
      {{{1020, 8}}, {{896, 128}}},  // cut at the extent's end
  };
  for (const Row& row : rows) {
    // Starting again from the saved image keeps the writes of one row out of the next row's
    // answer.
    testkit::CopyImage(members.saved[0], members.images[0]);
    for (auto [sector, count] : row.writes) members.Write(1, sector, count);
    std::vector<SectorRange> changed;
    ASSERT_FALSE(mapper->GetChangedSectors(id, {0, 1024}, changed).HasError());
    EXPECT_EQ(changed, row.expected) << row.writes[0].first;
  }
  // A change that starts before the extent maps as if it started at its start.
  testkit::CopyImage(members.saved[0], members.images[0]);
  // Sectors 59 to 68 change and the extent starts at 64, so 64 to 68 become volume sectors 0 to 4,
  // which widen to the first row.
  members.Write(1, 59, 10);
  const CompositeLayout later{1, 128, {{64, 512, 0, 1, 0}}};
  ASSERT_FALSE(CompositeVolumeMapper::Create(later, members.reader, mapper).HasError());
  std::vector<SectorRange> changed;
  ASSERT_FALSE(mapper->GetChangedSectors("64,512,m1", {0, 512}, changed).HasError());
  EXPECT_EQ(changed, (std::vector<SectorRange>{{0, 128}}));
}

TEST(CompositeMapper, EarlierIdsThatDoNotFit) {
  MemberImages members(2);
  std::unique_ptr<CompositeVolumeMapper> mapper;
  const CompositeLayout layout{2, 128, {{0, 1024, 0, 1, 0}, {0, 1024, 0, 2, 0}}};
  ASSERT_FALSE(CompositeVolumeMapper::Create(layout, members.reader, mapper).HasError());
  // One line for each extent, in layout order, separated by a newline.
  EXPECT_EQ(mapper->GetTrackingId(), "0,1024,m1\n0,1024,m2");
  struct Row {
    std::string id;
    std::uint32_t code;
  };
  // Two kinds of refusal: an id that cannot be read or has the wrong number of lines gives
  // 0x101C04, while one that reads well but describes a different extent gives 0x101C06.
  const Row rows[] = {
      {"0,1024,m1\n0,1024,m2\n0,1024,m3", 0x101C04},  // three extents recorded, two now
      {"0,1024,m1\n0,1024,", 0x101C04},               // an empty name
      {"0,1024,m1\n0,x,m2", 0x101C04},
      {"0,1024,m1", 0x101C04},
      {"0,1024,m1\n0,1000,m2", 0x101C06},  // the extent moved
  };
  std::vector<SectorRange> changed;
  for (const Row& row : rows) EXPECT_EQ(mapper->GetChangedSectors(row.id, {0, 2048}, changed).GetCode(), row.code) << row.id;
  // A member the reader does not have.
  const CompositeLayout missing{1, 128, {{0, 1024, 0, 5, 0}}};
  // Create does not look the members up, so a layout naming member 5 is accepted. The gap shows
  // only as an empty id and as an error when changes are asked for.
  ASSERT_FALSE(CompositeVolumeMapper::Create(missing, members.reader, mapper).HasError());
  EXPECT_TRUE(mapper->GetTrackingId().empty());
  EXPECT_EQ(mapper->GetChangedSectors("0,1024,m5", {0, 1024}, changed).GetCode(), 0x100404u);
  // A member without a name leaves the volume without one.
  testkit::CmpEmulatedReader unnamed;
  unnamed.Add(std::make_shared<testkit::CmpTrackedDisk>(members.images[0], members.saved[0], ""));
  ASSERT_FALSE(CompositeVolumeMapper::Create({1, 128, {{0, 1024, 0, 1, 0}}}, unnamed, mapper).HasError());
  EXPECT_TRUE(mapper->GetTrackingId().empty());
}

// The mapper's ranges cover exactly the rows of the composite volume that
// hold a byte cmp finds changed, for a striped and a spanned layout.
TEST(CompositeMapper, ChangedRowsMatchCmpOnTheAssembledVolume) {
  struct Case {
    const char* name;
    CompositeLayout layout;
    std::uint64_t sectors;  // of the assembled volume
    std::uint64_t row;
  };
  // The striped volume has two columns of 1024 sectors, 2048 in all, in rows of 2 * 128. The
  // spanned one joins 700 and 900 sectors to 1600, and its row of 1 means no widening.
  const Case cases[] = {
      {"striped", {2, 128, {{64, 1024, 0, 1, 0}, {128, 1024, 0, 2, 0}}}, 2048, 256},
      {"spanned", {1, 1, {{100, 700, 0, 1, 0}, {300, 900, 700, 2, 0}}}, 1600, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemberImages members(2);
    const auto before = members.dir / "before.img";
    const auto after = members.dir / "after.img";
    // This assembly and the id below must come before the writes, as both stand for the earlier
    // state.
    AssembleComposite(c.layout, members.images, before, c.sectors);
    std::unique_ptr<CompositeVolumeMapper> mapper;
    ASSERT_FALSE(CompositeVolumeMapper::Create(c.layout, members.reader, mapper).HasError());
    const std::string id = mapper->GetTrackingId();
    // The spanned extents start at member sectors 100 and 300, so this write and the one at 128
    // below change only the striped volume.
    members.Write(1, 70, 3);     // inside member 1's extent
    members.Write(1, 2000, 5);   // outside any extent
    members.Write(2, 128, 1);    // member 2's first extent sector
    members.Write(2, 500, 200);  // a long run
    // The striped extent ends at 128 + 1024 = 1152, so two of these sectors count there. The
    // spanned one ends at 1200 and takes all 40.
    members.Write(2, 1150, 40);  // runs past the striped extent's end
    AssembleComposite(c.layout, members.images, after, c.sectors);
    std::vector<SectorRange> changed;
    ASSERT_FALSE(mapper->GetChangedSectors(id, {0, c.sectors}, changed).HasError());
    // Ranges may touch, since the mapper can leave adjacent rows apart, but they must not overlap
    // or go backwards.
    for (std::size_t i = 1; i < changed.size(); ++i)
      EXPECT_GE(changed[i].first, changed[i - 1].first + changed[i - 1].count) << "sorted, not overlapping";
    // Both sides are joined into runs first, so only the covered sectors matter and not how they
    // are split. For the striped case the runs are {0, 256}, {512, 768} and {1792, 256}.
    EXPECT_EQ(Covered(changed), WholeRows(testkit::DifferingSectors(before, after), c.row));
    // A window: ranges relative to its start, cut at its edges.
    std::vector<SectorRange> windowed;
    ASSERT_FALSE(mapper->GetChangedSectors(id, {200, 400}, windowed).HasError());
    std::vector<SectorRange> expected;
    for (const SectorRange& r : Covered(changed)) {
      // The window spans sectors 200 to 599. In the striped case the first run leaves {0, 56} and
      // the second {312, 88}. A run outside the window ends up with first not below end and is
      // skipped before the unsigned subtraction.
      const std::uint64_t first = std::max<std::uint64_t>(r.first, 200), end = std::min<std::uint64_t>(r.first + r.count, 600);
      if (first < end) expected.push_back({first - 200, end - first});
    }
    EXPECT_EQ(Covered(windowed), expected);
  }
}

// ---- The snapshot volume of an emulated volume ----

class CbtVolume : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so writes never carry over. The saved copy has
  // to be made before the first write, as changes are measured against it.
  void SetUp() override {
    image_ = dir_ / "disk.img";
    saved_ = dir_ / "disk.saved";
    const std::vector<std::uint8_t> noise = testkit::NoiseBytes(4096 * kSector, 5);
    testkit::WriteFile(image_, noise.data(), noise.size());
    testkit::CopyImage(image_, saved_);
    disk_ = std::make_shared<testkit::CmpTrackedDisk>(image_, saved_, "disk1");
    reader_.Add(disk_);
  }
  // Sector numbers here are those of the whole disk, not of the snapshot volume, which in most
  // tests starts at disk sector 2048.
  void Write(std::uint64_t sector, std::uint64_t count) {
    const std::vector<std::uint8_t> noise = testkit::NoiseBytes(count * kSector, 77 + sector);
    testkit::WriteBytes(image_, sector * kSector, noise.data(), noise.size());
  }

  testkit::TempDir dir_;
  std::filesystem::path image_, saved_;
  std::shared_ptr<testkit::CmpTrackedDisk> disk_;
  testkit::CmpEmulatedReader reader_;
};

TEST_F(CbtVolume, ReadsTheWindowAndRefusesWrites) {
  testkit::EmulatedImageDevice device(image_, "Disk:1");
  // The last two arguments are the volume's first sector on the device and its length, so volume
  // sector 0 is device sector 2048.
  auto volume = VirtualDisks::CreateCBTSnapshotVolume(reader_, device, 2048, 1024);
  EXPECT_EQ(volume->SectorCount(), 1024u);
  const std::vector<std::uint8_t> bytes = ReadAll(*volume);
  const auto out = dir_ / "read.bin";
  const auto cut = dir_ / "dd.bin";
  testkit::WriteFile(out, bytes.data(), bytes.size());
  testkit::RunOk({testkit::FindTool("dd"), "if=" + image_.string(), "of=" + cut.string(), "bs=512", "skip=2048",
                  "count=1024", "status=none"});
  testkit::RunOk({testkit::FindTool("cmp"), out.string(), cut.string()});

  // The sum is taken before the refused requests, so that an error code returned after the image
  // was altered anyway would still be caught.
  const std::string md5 = testkit::RunOk({testkit::FindTool("md5sum"), image_.string()});
  std::vector<std::uint8_t> sector(kSector, 0xEE);
  EXPECT_EQ(volume->IoOp(Fdisk::kIoWrite, 0, sector.data(), 1).GetCode(), 0x102009u);
  EXPECT_EQ(volume->IoOp(Fdisk::kIoInvalidate, 0, nullptr, 1).GetCode(), 0x102009u);
  EXPECT_EQ(testkit::RunOk({testkit::FindTool("md5sum"), image_.string()}), md5);
  // Nothing past the volume's end is read.
  EXPECT_TRUE(volume->IoOp(Fdisk::kIoRead, 1020, sector.data(), 8).HasError());
  // A request for no sectors succeeds even far past the end, unlike the read above, whose 1020 + 8
  // runs over 1024.
  EXPECT_FALSE(volume->IoOp(Fdisk::kIoRead, 5000, sector.data(), 0).HasError());
}

TEST_F(CbtVolume, ChangesAreAskedOnTheDeviceAndAnsweredInTheVolume) {
  testkit::EmulatedImageDevice device(image_, "Disk:1");
  auto volume = VirtualDisks::CreateCBTSnapshotVolume(reader_, device, 2048, 1024);
  EXPECT_EQ(volume->GetTrackingId(), "disk1");
  Write(2040, 20);  // crosses the volume's start
  Write(2500, 1);
  Write(100, 4);    // before the volume
  std::vector<SectorRange> changed;
  // Writing disk sectors 2040 to 2059 leaves 12 sectors inside the volume. The write at 2500 is
  // volume sector 452, outside this window, and appears only in the full request below.
  ASSERT_FALSE(volume->GetChangedSectors("disk1", {0, 100}, changed).HasError());
  // The disk keeps a record of the ranges it was asked for. The last one shows that the window was
  // moved by the volume's start before it was passed on.
  EXPECT_EQ(disk_->asked->back(), (SectorRange{2048, 100}));
  EXPECT_EQ(changed, (std::vector<SectorRange>{{0, 12}}));
  ASSERT_FALSE(volume->GetChangedSectors("disk1", {0, 1024}, changed).HasError());
  EXPECT_EQ(changed, (std::vector<SectorRange>{{0, 12}, {452, 1}}));
  EXPECT_FALSE(volume->GetChangedSectors("", {0, 1024}, changed).IsOk());

  // The image can be read, but the reader has no disk under this id. The volume is still created,
  // and only the tracking calls show that its disk was not found.
  testkit::EmulatedImageDevice stray(image_, "Disk:9");
  auto lost = VirtualDisks::CreateCBTSnapshotVolume(reader_, stray, 2048, 1024);
  EXPECT_TRUE(lost->GetTrackingId().empty());
  EXPECT_EQ(lost->GetChangedSectors("disk1", {0, 1}, changed).GetCode(), 0x100404u);
}

// Through a one-extent composite layout the volume answers what it answers
// straight from its disk, windows of every kind included.
TEST_F(CbtVolume, MapperAndDiskPathsAgree) {
  Write(2040, 20);
  Write(2600, 300);
  Write(3100, 2);
  testkit::EmulatedImageDevice direct(image_, "Disk:1");
  // A stripe of 1 in one column gives rows of one sector, so the mapper widens nothing and its
  // answers can equal the disk's exactly.
  testkit::EmulatedImageDevice composite(image_, "Disk:1", CompositeLayout{1, 1, {{0, 4096, 0, 1, 0}}});
  auto a = VirtualDisks::CreateCBTSnapshotVolume(reader_, direct, 2048, 2048);
  auto b = VirtualDisks::CreateCBTSnapshotVolume(reader_, composite, 2048, 2048);
  EXPECT_EQ(b->GetTrackingId(), "0,4096,disk1");
  // The changes lie at volume sectors 0 to 11, 552 to 851, and 1052 and 1053. The third window
  // starts in the middle of the second run, and the last falls between runs and holds no change.
  for (SectorRange window : {SectorRange{0, 2048}, SectorRange{0, 100}, SectorRange{600, 500}, SectorRange{1000, 48}}) {
    std::vector<SectorRange> fromDisk, fromMapper;
    ASSERT_FALSE(a->GetChangedSectors("disk1", window, fromDisk).HasError());
    ASSERT_FALSE(b->GetChangedSectors("0,4096,disk1", window, fromMapper).HasError());
    EXPECT_EQ(fromMapper, fromDisk) << window.first << "+" << window.count;
    // Two empty answers would also be equal, so the full window must report something.
    EXPECT_FALSE(fromDisk.empty() && window.count == 2048);
  }
}

TEST_F(CbtVolume, DefaultsAndJoining) {
  testkit::EmulatedImageDevice device(image_, "Disk:1");
  auto a = VirtualDisks::CreateCBTSnapshotVolume(reader_, device, 0, 10);
  auto b = VirtualDisks::CreateCBTSnapshotVolume(reader_, device, 10, 10);
  testkit::CmpEmulatedReader other;
  auto c = VirtualDisks::CreateCBTSnapshotVolume(other, device, 0, 10);
  // Joining works for two volumes of the same reader. It is refused for the volume itself and for
  // one made from another reader, even on the same device.
  EXPECT_TRUE(a->JoinSnapshot(b.get()));
  EXPECT_FALSE(a->JoinSnapshot(a.get()));
  EXPECT_FALSE(a->JoinSnapshot(c.get()));
  EXPECT_TRUE(a->IsVirtual());
  EXPECT_FALSE(a->Control(0xFF).HasError());
  EXPECT_EQ(a->AllocateSharedMemory().GetCode(), 0x102005u);
  // The start values here and below differ from the expected results, so a call that reports
  // success without setting its outputs fails the test.
  std::uint64_t counter = 5;
  EXPECT_FALSE(a->GetWriteCounter(counter).HasError());
  EXPECT_EQ(counter, 0u);
  Fdisk::SnapshotVolume* next = a.get();
  std::uint64_t sector = 0;
  EXPECT_FALSE(a->GetNextSector(next, sector).HasError());
  EXPECT_EQ(next, nullptr);
  EXPECT_EQ(sector, ~std::uint64_t{0});
}

TEST(RebaseRanges, DropsClipsAndMoves) {
  // The second range ends exactly at 2048 and is dropped like the first. The third loses its 8
  // leading sectors and keeps 12. The end of the last would pass 2^64, so its length is cut to 1
  // before it is moved.
  std::vector<SectorRange> ranges{{0, 10}, {2040, 8}, {2040, 20}, {2048, 5}, {3000, 1}, {~std::uint64_t{0} - 1, 10}};
  Fdisk::RebaseRanges(ranges, 2048);
  // The results {0, 12} and {0, 5} overlap and stay separate: rebasing neither joins nor reorders
  // ranges.
  EXPECT_EQ(ranges, (std::vector<SectorRange>{{0, 12}, {0, 5}, {952, 1}, {~std::uint64_t{0} - 2049, 1}}));
}

}  // namespace
