// Volume creation through the classic model: the requests choose disks with
// free dynamic-disk space by the rules of each layout (one table), a request
// that finds no room falls back to a spanned volume, and a planned volume
// takes its space out of the group's free-space holder.
#include <gtest/gtest.h>

#include "core/fdisk/disk_ev.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/ver2c/old_fdisk/create_partition.h"
#include "core/fdisk/ver2c/old_fdisk/ldm_holders.h"
#include "core/fdisk/ver2c/old_fdisk/tests/classic_ldm_fixture.h"

namespace {

using Fdisk::Old::FreeSpaceMap;
using Fdisk::Old::Piece;

// A dynamic descriptor of `kind` whose member table names `disks` (one
// member each).
PartitionDescriptor Wanted(std::uint32_t kind, const std::vector<std::uint32_t>& disks) {
  PartitionDescriptor d = MakeEmptyDescriptor();
  d.styleWord = kStyleDynamic;
  AllocateMemberTable(d, kind, std::vector<std::uint32_t>(disks.size(), 1));
  for (std::size_t i = 0; i < disks.size(); ++i) d.memberTable.members[i].extents[0] = {0, 2048, disks[i]};
  return d;
}

struct RequestCase {
  const char* what;
  std::uint32_t kind;
  std::vector<std::uint32_t> preferred;
  FreeSpaceMap free;
  std::uint64_t size;
  bool retain;
  bool ok;
  std::vector<Piece> pieces;
  std::uint64_t total = 0;
  std::vector<std::uint32_t> tried = {};
};

class RequestRules : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestRules, ChooseDisksByTheRulesOfTheLayout) {
  const RequestCase& c = GetParam();
  PartitionDescriptor d = Wanted(c.kind, c.preferred);
  auto request = Fdisk::Old::MakeRequest(d, c.free, c.size, c.retain, true);
  ASSERT_TRUE(request);
  const Common::Error error = request->Execute();
  EXPECT_EQ(error.IsOk(), c.ok) << std::hex << error.GetCode();
  if (!c.ok) EXPECT_EQ(error.GetCode(), 0x100161u);
  if (c.ok) {
    EXPECT_EQ(request->Results(), c.pieces);
    EXPECT_EQ(request->TotalSize(), c.total);
  }
  if (!c.tried.empty()) EXPECT_EQ(dynamic_cast<Fdisk::Old::LayoutedRequest&>(*request).Tried(), c.tried);
  FreePartitionDescriptor(d);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestRules,
    ::testing::Values(
        // Spanned: the largest disk first, pieces in whole MiB; with fit a
        // volume smaller than asked.
        RequestCase{"spanned_6000", 3, {}, {{1, 3000}, {2, 5000}}, 6000, false, true, {{2, 4096, 0}, {1, 2048, 0}}, 6144},
        RequestCase{"spanned_9000_fits", 3, {}, {{1, 3000}, {2, 5000}}, 9000, false, true,
                    {{2, 4096, 0}, {1, 2048, 0}}, 6144},
        RequestCase{"spanned_nothing_free", 3, {}, {{1, 1000}}, 4096, false, false, {}},
        // Simple: the preferred disk when it holds the size, else the largest;
        // with retain the largest free space when none holds it.
        RequestCase{"simple_preferred", 2, {2}, {{1, 9000}, {2, 5000}}, 4096, false, true, {{2, 4096, 0}}, 4096},
        RequestCase{"simple_largest", 2, {2}, {{1, 9000}, {2, 3000}}, 4096, false, true, {{1, 4096, 0}}, 4096},
        RequestCase{"simple_too_large", 2, {}, {{1, 9000}, {2, 3000}}, 12000, false, false, {}},
        RequestCase{"simple_too_large_retained", 2, {}, {{1, 9000}, {2, 3000}}, 10000, true, true, {{1, 8192, 0}},
                    8192},
        // Mirror: one piece per plex, preferred disks first.
        RequestCase{"mirror", 5, {3, 1}, {{1, 9000}, {2, 9000}, {3, 9000}}, 4000, false, true,
                    {{1, 4096, 0}, {3, 4096, 1}}, 4096},
        // Striped: the size split over the members.
        RequestCase{"striped", 4, {1, 2}, {{1, 9000}, {2, 9000}}, 8192, false, true, {{1, 4096, 0}, {2, 4096, 0}},
                    8192},
        // RAID-5 of three members that do not fit: 2 is below the minimum,
        // four members take less each.
        RequestCase{"raid5_three_then_four", 6, {1, 2, 3}, {{1, 3072}, {2, 3072}, {3, 3072}, {4, 3072}}, 6144, false,
                    true, {{1, 2048, 0}, {2, 2048, 0}, {3, 2048, 0}, {4, 2048, 0}}, 6144, {3, 4}},
        RequestCase{"raid5_no_room", 6, {1, 2, 3}, {{1, 1024}, {2, 1024}, {3, 1024}}, 6144, false, false, {}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(RequestKinds, WithoutARequest) {
  for (std::uint32_t kind : {0u, 9u}) {
    PartitionDescriptor d = Wanted(kind, {1});
    EXPECT_FALSE(Fdisk::Old::MakeRequest(d, {{1, 9000}}, 2048, false, true)) << kind;
    FreePartitionDescriptor(d);
  }
}

using ClassicLdm = oldtest::ClassicLdmTest;

class PlannedVolume : public ClassicLdm {
 protected:
  // The group's free-space holder and the disk it lies on.
  Fdisk::Old::LdmFreeSpace* Free() {
    for (stddisk* d : testkit::DisksOf(computer_))
      for (holder* h = d->CurrentHolders().first; h; h = h->Next())
        if (auto* f = dynamic_cast<Fdisk::Old::LdmFreeSpace*>(h)) return f;
    return nullptr;
  }
  // A plain partition of `disk` as the volume's source: its own extent.
  holder* Source(std::uint32_t diskNumber, std::uint64_t first, std::uint64_t count) {
    stddisk* disk = FindDiskByNumber(diskNumber);
    auto* h = new holder_easy_vol(disk, std::vector<HolderLocation>{{diskNumber, 0, first, count}}, count, GuidBytes{},
                                  0);
    sources_.emplace_back(h);
    return h;
  }
  // Loads the group; the first free extent of its free-space holder (at
  // least 8192 sectors from sector `at_` of disk `disk_`) is the test's
  // ground, offered by Offer in the pieces the test wants.
  void LoadOnFreeTail() {
    Load(oldtest::EveryKindPlan(false));
    Fdisk::Old::LdmFreeSpace* free = Free();
    ASSERT_NE(free, nullptr);
    easy_ = free->Disk();
    group_ = free->GroupGuid();
    const HolderLocation tail = free->GetLocations()[0];
    ASSERT_GE(tail.sectorCount, 8192u);
    disk_ = tail.diskNumber;
    at_ = tail.firstSector;
  }
  // The group's free-space holder offers `extents` instead.
  void Offer(const std::vector<HolderLocation>& extents) {
    Fdisk::Old::RemoveHolderByGuid(easy_->CurrentHolders(), group_);
    std::uint64_t total = 0;
    for (const HolderLocation& e : extents) total += e.sectorCount;
    Fdisk::Old::AddLdmFreeSpaceHolder(easy_, group_, extents, total);
  }
  std::vector<std::unique_ptr<holder>> sources_;
  stddisk* easy_ = nullptr;
  GuidBytes group_{};
  std::uint32_t disk_ = 0;
  std::uint64_t at_ = 0;
};

TEST_F(PlannedVolume, TakesItsSpaceFromTheFreeSpaceHolder) {
  Load(oldtest::EveryKindPlan(false));
  Fdisk::Old::LdmFreeSpace* free = Free();
  ASSERT_NE(free, nullptr);
  stddisk* easy = free->Disk();
  const std::uint64_t before = free->TotalSectors();
  const std::vector<HolderLocation> extents(free->GetLocations().begin(), free->GetLocations().end());
  ASSERT_EQ(extents.size(), 3u);

  // A spanned volume over the free space (the source is no dynamic volume).
  holder* source = Source(extents[0].diskNumber, extents[0].firstSector, 1000);
  Fdisk::Old::CreateRecord record;
  holder* made = Fdisk::Old::CreatePartitionForward(false, source, record, 6000, easy, false);
  ASSERT_NE(made, nullptr);
  auto* planned = dynamic_cast<Fdisk::Old::LdmHolder*>(made);
  ASSERT_NE(planned, nullptr);
  EXPECT_EQ(planned->SectorCount(), 6144u);
  EXPECT_EQ(planned->GetId(), source->GetId());
  EXPECT_NE(record.volumeId, 0u);
  EXPECT_TRUE(easy->CurrentHolders().Contains(planned));
  // The piece lies at the start of the largest free extent, which shrinks by it.
  ASSERT_EQ(planned->GetLocations().size(), 1u);
  const HolderLocation piece = planned->GetLocations()[0];
  free = Free();
  ASSERT_NE(free, nullptr);
  EXPECT_EQ(free->TotalSectors(), before - 6144);
  bool shrunk = false;
  for (const HolderLocation& e : free->GetLocations())
    shrunk = shrunk || (e.diskNumber == piece.diskNumber && e.firstSector == piece.firstSector + 6144);
  EXPECT_TRUE(shrunk);

  // A striped volume when only one disk has free space: the stripe finds no
  // second member, so the volume becomes spanned over that disk.
  const GuidBytes group = free->GroupGuid();
  const std::vector<HolderLocation> current(free->GetLocations().begin(), free->GetLocations().end());
  const std::uint64_t currentTotal = free->TotalSectors();
  const HolderLocation only = current[1];
  Fdisk::Old::RemoveHolderByGuid(easy->CurrentHolders(), group);
  Fdisk::Old::AddLdmFreeSpaceHolder(easy, group, {only}, only.sectorCount);
  PartitionDescriptor striped = Wanted(4, {extents[0].diskNumber, extents[2].diskNumber});
  auto* stripedSource = new Fdisk::Old::LdmHolder(easy, {{extents[0].diskNumber, 0, 0, 2048}}, 4096, striped, nullptr,
                                                  GuidBytes{}, 0);
  sources_.emplace_back(stripedSource);
  FreePartitionDescriptor(striped);
  Fdisk::Old::CreateRecord stripedRecord;
  auto* spanned = dynamic_cast<Fdisk::Old::LdmHolder*>(
      Fdisk::Old::CreatePartitionForward(false, stripedSource, stripedRecord, 4096, easy, false));
  ASSERT_NE(spanned, nullptr);
  EXPECT_EQ(spanned->Descriptor().memberTable.layoutCode, 3u);
  ASSERT_EQ(spanned->GetLocations().size(), 1u);
  EXPECT_EQ(spanned->GetLocations()[0].diskNumber, only.diskNumber);
  EXPECT_EQ(spanned->GetLocations()[0].firstSector, only.firstSector);
  ASSERT_TRUE(spanned->Remove(0, nullptr));
  Fdisk::Old::RemoveHolderByGuid(easy->CurrentHolders(), group);
  Fdisk::Old::AddLdmFreeSpaceHolder(easy, group, current, currentTotal);
  const std::uint64_t afterSpanned = currentTotal;

  // Removing the holder (bit 0 clear) gives the space back and leaves the
  // disks as they were.
  const auto image = testkit::ReadFile(set_.images[0]);
  ASSERT_TRUE(planned->Remove(0, nullptr));
  free = Free();
  ASSERT_NE(free, nullptr);
  EXPECT_EQ(free->TotalSectors(), afterSpanned + 6144);
  bool joined = false;
  for (const HolderLocation& e : free->GetLocations())
    joined = joined || (e.diskNumber == piece.diskNumber && e.firstSector == piece.firstSector);
  EXPECT_TRUE(joined) << "the freed piece joins the free extent behind it";
  EXPECT_TRUE(testkit::ReadFile(set_.images[0]) == image);
}

// A piece of a planned volume lies in free space: a simple piece in one
// free extent that holds it (the request falls back to a spanned volume
// when no single extent does), a spanned piece over the free extents of its
// disk; with no room the volume is refused and the free space stays.
TEST_F(PlannedVolume, PiecesLieInsideFreeExtents) {
  ASSERT_NO_FATAL_FAILURE(LoadOnFreeTail());
  stddisk* easy = easy_;
  const std::uint32_t disk = disk_;
  const std::uint64_t at = at_;
  struct Case {
    const char* what;
    std::uint32_t kind;
    std::uint64_t size;
    std::vector<HolderLocation> free;
    std::vector<HolderLocation> placed;  // none: refused
  };
  const std::vector<HolderLocation> twoOf3072 = {{disk, 0, at, 3072}, {disk, 0, at + 5120, 3072}};
  const Case cases[] = {
      {"simple_in_one_extent", 2, 2048, twoOf3072, {{disk, 0, at, 2048}}},
      {"simple_larger_than_any_extent_spans", 2, 4096, twoOf3072, {{disk, 0, at, 3072}, {disk, 0, at + 5120, 1024}}},
      {"spanned_over_both_extents", 3, 6144, twoOf3072, {{disk, 0, at, 3072}, {disk, 0, at + 5120, 3072}}},
      {"simple_second_extent_holds_it", 2, 4096, {{disk, 0, at, 3072}, {disk, 0, at + 5120, 4096}},
       {{disk, 0, at + 5120, 4096}}},
      // Extents of 1 MiB or less are not offered: nothing is free.
      {"no_room", 2, 4096, {{disk, 0, at, 2048}, {disk, 0, at + 5120, 1000}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Offer(c.free);
    std::uint64_t total = 0;
    for (const HolderLocation& e : c.free) total += e.sectorCount;
    PartitionDescriptor d = Wanted(c.kind, {disk});
    auto* source = new Fdisk::Old::LdmHolder(easy, {{disk, 0, 0, 2048}}, 2048, d, nullptr, GuidBytes{}, 0);
    sources_.emplace_back(source);
    FreePartitionDescriptor(d);
    Fdisk::Old::CreateRecord record;
    ASSERT_NE(Free(), nullptr);
    const std::vector<HolderLocation> offered(Free()->GetLocations().begin(), Free()->GetLocations().end());
    holder* made = Fdisk::Old::CreatePartitionForward(false, source, record, c.size, easy, false);
    if (c.placed.empty()) {
      EXPECT_EQ(made, nullptr);
      ASSERT_NE(Free(), nullptr);
      EXPECT_EQ(std::vector<HolderLocation>(Free()->GetLocations().begin(), Free()->GetLocations().end()), offered);
      continue;
    }
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(std::vector<HolderLocation>(made->GetLocations().begin(), made->GetLocations().end()), c.placed);
    std::uint64_t placed = 0;
    for (const HolderLocation& l : c.placed) placed += l.sectorCount;
    ASSERT_NE(Free(), nullptr);
    EXPECT_EQ(Free()->TotalSectors(), total - placed);
    auto* planned = dynamic_cast<Fdisk::Old::LdmHolder*>(made);
    ASSERT_NE(planned, nullptr);
    ASSERT_TRUE(planned->Remove(0, nullptr));
  }
}

// A volume taken out of the model between two free extents joins both:
// one free extent across the three.
TEST_F(PlannedVolume, AFreedVolumeJoinsTheFreeExtentsOnBothSides) {
  ASSERT_NO_FATAL_FAILURE(LoadOnFreeTail());
  stddisk* easy = easy_;
  const std::uint32_t disk = disk_;
  const std::uint64_t at = at_;
  Offer({{disk, 0, at, 3072}, {disk, 0, at + 5120, 3072}});
  PartitionDescriptor d = Wanted(2, {disk});
  auto* between = new Fdisk::Old::LdmHolder(easy, {{disk, 0, at + 3072, 2048}}, 2048, d, nullptr, GuidBytes{}, 0);
  FreePartitionDescriptor(d);
  easy->CurrentHolders().Append(between);
  ASSERT_TRUE(between->Remove(0, nullptr));
  ASSERT_NE(Free(), nullptr);
  EXPECT_EQ(std::vector<HolderLocation>(Free()->GetLocations().begin(), Free()->GetLocations().end()),
            (std::vector<HolderLocation>{{disk, 0, at, 8192}}));
  EXPECT_EQ(Free()->TotalSectors(), 8192u);
}

}  // namespace
