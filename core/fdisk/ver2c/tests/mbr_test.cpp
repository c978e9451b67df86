// The MBR scheme read and edited through the engine, judged by sfdisk and partx.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "core/fdisk/ver2c/mbr/partitions.h"
#include "core/fdisk/ver2c/tests/engine_fixture.h"
#include "core/fdisk/ver2c/tests/test_util.h"
#include "testing/ebr_chain.h"
#include "testing/images.h"
#include "testing/thrown_code.h"

namespace {

using enginetest::ThrownId;
using Fdisk::MbrLocation;
using Fdisk::NamedVars::ULong;

struct Part {
  std::uint64_t start, size;
  int type;
  bool operator==(const Part&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Part& p) {
  return o << "{" << p.start << "," << p.size << ",0x" << std::hex << p.type << std::dec << "}";
}

// number -> partition, as partx reads the image (the extended container left out).
std::map<int, Part> PartxView(const std::filesystem::path& image, const std::map<int, int>& types) {
  std::map<int, Part> out;
  std::istringstream in(testkit::RunOk({"partx", "--show", "-g", "-o", "NR,START,SECTORS", image.string()}));
  int nr;
  std::uint64_t start, sectors;
  while (in >> nr >> start >> sectors)
    if (types.count(nr)) out[nr] = Part{start, sectors, types.at(nr)};
  return out;
}

class MbrTest : public enginetest::EngineTest {
 protected:
  // number -> partition, as the engine's head layer shows the data partitions of a disk.
  std::map<int, Part> EngineView(Fdisk::ObjectId diskId) {
    std::map<int, Part> out;
    for (auto [id, l] : Head<MbrLocation>())
      if (l->GetDiskId() == diskId) out[l->GetNumber(0)] = Part{l->GetStart(), l->GetEntryLength(), l->GetType()};
    return out;
  }
  // The same from sfdisk's dump, with hidden Windows types shown unhidden.
  std::map<int, Part> SfdiskView(const std::filesystem::path& image) {
    std::map<int, Part> out;
    for (const auto& p : testkit::ReadTable(image).partitions) {
      int type = std::stoi(p.type, nullptr, 16);
      if (type == 0x05 || type == 0x0F) continue;
      if ((type & 0x10) && Fdisk::IsWindowsPartitionType(type & ~0x10)) type &= ~0x10;
      out[p.number] = Part{p.start, p.size, type};
    }
    return out;
  }
  Fdisk::ObjectId FreeRegion(Fdisk::ObjectId diskId, std::uint64_t containing) {
    for (auto [id, l] : Head<MbrLocation>(true))
      if (l->GetDiskId() == diskId && l->GetType() == 0 && l->GetStart() <= containing &&
          containing < l->GetStart() + l->GetLength())
        return id;
    ADD_FAILURE() << "no free region around " << containing;
    return 0;
  }
  Common::Result Create(Fdisk::ObjectId diskId, std::uint64_t start, std::uint64_t size, int type, bool primary,
                        bool aligned) {
    Fdisk::NamedVars::Bag p;
    EXPECT_TRUE(p.Set(Fdisk::Keys::kPortionID, ULong(FreeRegion(diskId, start))).IsOk());
    EXPECT_TRUE(p.Set(Fdisk::Keys::kDiskID, ULong(diskId)).IsOk());
    EXPECT_TRUE(p.Set(Fdisk::Keys::kStart, static_cast<unsigned long long>(start)).IsOk());
    EXPECT_TRUE(p.Set(Fdisk::Keys::kSize, static_cast<unsigned long long>(size)).IsOk());
    EXPECT_TRUE(p.Set(Fdisk::Keys::kType, ULong(type)).IsOk());
    EXPECT_TRUE(p.Set(Fdisk::Keys::kPrimaryFlag, primary).IsOk());
    if (!aligned) {
      EXPECT_TRUE(p.Set(Fdisk::Keys::kBeginAligned, false).IsOk());
      EXPECT_TRUE(p.Set(Fdisk::Keys::kEndAligned, false).IsOk());
    }
    return Manager().CreatePortion(p);
  }
  Common::Error Delete(Fdisk::ObjectId portion) {
    Fdisk::NamedVars::Bag p;
    EXPECT_TRUE(p.Set(Fdisk::Keys::kPortionID, ULong(portion)).IsOk());
    return Manager().DeletePortion(p);
  }
};

TEST_F(MbrTest, ReadsPrimariesLogicalsAndHiddenTypes) {
  AddImage("disk.img", 2);
  const auto image = dir_ / "disk.img";
  testkit::WriteMbrTable(image, {{2048, 20480, "7"},
                                 {22528, 40960, "1c"},
                                 {83968, 40000, "5"},
                                 {86016, 8192, "83"},
                                 {96256, 8192, "17"},
                                 {106496, 8192, "bb"}});
  Refresh();
  const std::map<int, Part> expected = SfdiskView(image);
  ASSERT_EQ(expected.size(), 5u);
  EXPECT_EQ(EngineView(2), expected);
  std::map<int, int> types;
  for (auto& [nr, p] : expected) types[nr] = p.type;
  EXPECT_EQ(PartxView(image, types), expected);

  // Hidden types read back as the real type; the three logical partitions are logical.
  int logical = 0;
  for (auto [id, l] : Head<MbrLocation>()) logical += l->IsLogical();
  EXPECT_EQ(logical, 3);
  EXPECT_EQ(EngineView(2).at(2).type, 0x0C);
  EXPECT_EQ(EngineView(2).at(6).type, 0x07);
  EXPECT_EQ(EngineView(2).at(7).type, 0xBB);
}

// A disk of one sector that holds only an MBR signature has no room for a
// partition: the refresh reads it without any data partition.
TEST_F(MbrTest, OneSectorDiskWithSignatureReadsEmpty) {
  AddImage("one.img", 2, 512);
  const std::uint8_t signature[2] = {0x55, 0xAA};
  testkit::WriteBytes(dir_ / "one.img", 510, signature, 2);
  EXPECT_EQ(ThrownId([&] { Refresh(); }), 0u);
  EXPECT_TRUE(EngineView(2).empty());
}

TEST_F(MbrTest, CreateAndDeleteThroughTheManager) {
  AddImage("disk.img", 2);
  const auto image = dir_ / "disk.img";
  testkit::WriteMbrTable(image, {});
  Refresh();

  // Every edit is on the disk when the manager returns; the next one starts
  // from a refreshed view, as the classic model runs it.
  ASSERT_TRUE(Create(2, 2048, 20480, 0x07, true, false).IsOk());
  Refresh();
  ASSERT_TRUE(Create(2, 40000, 10000, 0x83, false, false).IsOk());
  Refresh();
  ASSERT_TRUE(Create(2, 60000, 10000, 0x83, false, false).IsOk());
  Refresh();
  ASSERT_TRUE(Create(2, 80000, 10000, 0x0C, false, false).IsOk());
  Refresh();
  Fdisk::ObjectId middle = 0;
  for (auto [id, l] : Head<MbrLocation>())
    if (l->GetStart() == 60039) middle = id;
  ASSERT_TRUE(Delete(middle).IsOk());

  testkit::Verdict verdict = testkit::VerifyMbr(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  // Each logical partition starts one track after its EBR; a logical 0x0C is 0x0B.
  const std::map<int, Part> expected{{1, {2048, 20480, 0x07}}, {5, {40005, 9995, 0x83}}, {6, {80010, 9990, 0x0B}}};
  EXPECT_EQ(SfdiskView(image), expected);
  Refresh();
  EXPECT_EQ(EngineView(2), expected);
}

TEST_F(MbrTest, AlignedCreateFollowsTheGeometry) {
  AddImage("disk.img", 2);
  testkit::WriteMbrTable(dir_ / "disk.img", {});
  Refresh();
  ASSERT_TRUE(Create(2, 2048, 40000, 0x07, true, true).IsOk());
  // Start at the next track start, end at the last cylinder end inside the request.
  EXPECT_EQ(SfdiskView(dir_ / "disk.img"), (std::map<int, Part>{{1, {2079, 32130 - 2079, 0x07}}}));
  EXPECT_TRUE(testkit::VerifyMbr(dir_ / "disk.img").ok);
}

TEST_F(MbrTest, RefusedCreatesChangeNothing) {
  AddImage("disk.img", 2);
  const auto image = dir_ / "disk.img";
  testkit::WriteMbrTable(image, {{2048, 2048, "7"}, {4096, 2048, "7"}, {6144, 2048, "7"}, {8192, 2048, "7"}});
  Refresh();
  const auto before = testkit::ReadBytes(image, 0, 512);
  struct Case {
    std::uint64_t start, size;
    bool primary;
    Common::MessageId cause;
  };
  for (const Case& c : std::vector<Case>{{20000, 1000, true, 0x10840A},       // no free slot left
                                         {100, 3000, true, 0x108405},         // runs into the next partition
                                         {120000, 20000, false, 0x108001}}) {  // past the end of the disk
    Common::Result r = Create(2, c.start, c.size, 0x83, c.primary, false);
    ASSERT_TRUE(r.HasError());
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.error.GetCode(), 0x100401u);
    ASSERT_NE(r.error.Head()->cause, nullptr);
    EXPECT_EQ(r.error.Head()->cause->messageId, c.cause);
  }
  EXPECT_EQ(testkit::ReadBytes(image, 0, 512), before);
}

TEST_F(MbrTest, MovedPartitionReadsAtItsNewPlace) {
  auto& d = AddImage("disk.img", 2);
  const auto image = dir_ / "disk.img";
  testkit::WriteMbrTable(image, {{16065, 16065, "83"}});
  const std::string marker = "the new first sector";
  testkit::WriteBytes(image, 48195ull * 512, marker.data(), marker.size());
  Refresh();
  const auto parts = Head<MbrLocation>();
  ASSERT_EQ(parts.size(), 1u);
  const Fdisk::ObjectId id = parts[0].first;
  Fdisk::NamedVars::Bag p;
  EXPECT_TRUE(p.Set(Fdisk::Keys::kPortionID, ULong(id)).IsOk());
  EXPECT_TRUE(p.Set(Fdisk::Keys::kStart, 48195ull).IsOk());
  ASSERT_TRUE(Manager().ChangePortion(p).IsOk());
  // The driver keeps the portion id; its window reaches the new place.
  Fdisk::PSDriver& driver = computer_->GetDriverFactory()->GetDriver(Manager().FindPortion(id).GetDriverId());
  Fdisk::PSPortion& moved = driver.GetPortions().at(id);
  std::vector<char> sector(512);
  ASSERT_TRUE(moved.GetWindow().IoOp(Fdisk::kIoRead, 0, sector.data(), 1).IsOk());
  EXPECT_EQ(std::string(sector.data(), marker.size()), marker);
  EXPECT_EQ(testkit::ReadTable(image).partitions.at(0).start, 48195u);
  EXPECT_TRUE(testkit::VerifyMbr(image).ok);
  (void)d;
}

TEST_F(MbrTest, LoopingChainEndsAndUnreadableMbrIsNoMbr) {
  AddImage("loop.img", 2);
  const auto image = dir_ / "loop.img";
  testkit::WriteMbrTable(image, {{2048, 100000, "5"}, {4096, 4096, "83"}, {10240, 4096, "83"}});
  // Point the last EBR's link back at the first EBR.
  const auto dump = testkit::ReadTable(image);
  std::uint64_t secondEbr = 0;
  for (auto& p : dump.partitions)
    if (p.number == 6) secondEbr = p.start - 2048;
  std::uint8_t link[16] = {0, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0};  // relative start 0: the first EBR
  testkit::WriteBytes(image, secondEbr * 512 + 446 + 16, link, 16);
  auto& bad = AddImage("bad.img", 3);
  Device(bad).FailSector(0);
  // The disk that cannot be read is reported; the other one reads.
  EXPECT_EQ(testkit::ThrownCode([&] { Refresh(); }), 0x100410u);
  EXPECT_EQ(EngineView(2).size(), 2u);
  EXPECT_TRUE(EngineView(3).empty());
}

}  // namespace

namespace {

// A long EBR chain loads whole: every logical partition partx sees, the
// engine sees at the same place with the same number.
TEST_F(MbrTest, LongChainLoadsWhole) {
  AddImage("chain.img", 2, 512ull << 20);
  const auto image = dir_ / "chain.img";
  testkit::WriteEbrChain(image, 3000);
  Refresh();
  std::map<int, int> logicalTypes;
  for (int nr = 5; nr < 5 + 3000; ++nr) logicalTypes[nr] = 0x83;
  const std::map<int, Part> expected = PartxView(image, logicalTypes);
  ASSERT_EQ(expected.size(), 3000u);
  EXPECT_EQ(EngineView(2), expected);
}

}  // namespace

namespace {

// An EBR far in front of its partition moves to the start of the partition's
// cylinder; the logical partition itself stays where it is.
TEST_F(MbrTest, DistantEbrMovesUpToItsPartition) {
  AddImage("disk.img", 2);
  const auto image = dir_ / "disk.img";
  testkit::WriteMbrTable(image, {{32030, 20000, "5"}, {34078, 8000, "83"}});
  const auto before = testkit::ReadBytes(image, 0, 64ull << 20);
  Refresh();
  EXPECT_EQ(EngineView(2), (std::map<int, Part>{{5, {34078, 8000, 0x83}}}));
  EXPECT_EQ(testkit::ReadBytes(image, 0, 64ull << 20), before);  // loading writes nothing
  ASSERT_TRUE(Create(2, 2048, 20480, 0x07, true, false).IsOk());
  const testkit::Verdict verdict = testkit::VerifyMbr(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  const auto dump = testkit::ReadTable(image);
  std::map<int, std::pair<std::uint64_t, std::uint64_t>> byNumber;
  for (const auto& p : dump.partitions) byNumber[p.number] = {p.start, p.size};
  EXPECT_EQ(byNumber, (std::map<int, std::pair<std::uint64_t, std::uint64_t>>{
                          {1, {32130, 19900}},  // the extended partition, from the cylinder start
                          {2, {2048, 20480}},
                          {5, {34078, 8000}}}));
}

}  // namespace

namespace {

// Tables of random bytes (with the signature, so that they are taken as
// tables) load or fail cleanly, and free space is never found past the disk.
TEST(MbrRobustnessTest, RandomTablesLoadOrFail) {
  testkit::TempDir dir;
  const auto image = dir / "random.img";
  testkit::MakeSparseFile(image, 4ull << 20);
  testkit::ImageDisk disk(image);
  std::mt19937 random(7);
  std::vector<std::uint8_t> sector(512);
  for (int round = 0; round < 300; ++round) {
    for (std::uint64_t s : {0ull, 63ull, 2048ull, 4096ull}) {
      for (auto& b : sector) b = static_cast<std::uint8_t>(random());
      // Mostly small, plausible starts so that chains are followed.
      for (int e = 0; e < 4; ++e) {
        std::uint8_t* entry = sector.data() + 446 + 16 * e;
        if (random() % 2) entry[4] = (random() % 3 == 0) ? 0x05 : 0x83;
        if (random() % 2) entry[10] = entry[11] = 0, entry[9] &= 0x1F;
      }
      sector[510] = 0x55;
      sector[511] = 0xAA;
      testkit::WriteBytes(image, s * 512, sector.data(), sector.size());
    }
    Fdisk::Mbr::Partitions list(&disk);
    if (list.Load().IsOk()) {
      list.Renumber();
      for (const auto& r : list.GetRegions()) {
        if (r.GetType() == 0) {
          EXPECT_LE(r.start + r.Length() - 1, disk.GetSize());
        }
      }
    }
  }
}

}  // namespace

namespace {

// A moved partition is still the active one: the boot flag goes with it, for
// a primary partition as for a logical one.
TEST_F(MbrTest, AMovedPartitionKeepsItsBootFlag) {
  AddImage("disk.img", 2);
  const auto image = dir_ / "disk.img";
  testkit::WriteMbrTable(image, {{.start = 2048, .size = 8192, .type = "7", .bootable = true},
                                 {.start = 20480, .size = 40960, .type = "5"},
                                 {.start = 22528, .size = 8192, .type = "83"}});
  testkit::RunOk({"sfdisk", "--activate", image.string(), "1", "5"});
  Refresh();
  for (const auto& [from, to] : {std::pair{2048ull, 4096ull}, std::pair{22528ull, 32823ull}}) {
    Fdisk::ObjectId id = 0;
    for (auto [pid, l] : Head<MbrLocation>())
      if (l->GetStart() == from) id = pid;
    Fdisk::NamedVars::Bag p;
    EXPECT_TRUE(p.Set(Fdisk::Keys::kPortionID, ULong(id)).IsOk());
    EXPECT_TRUE(p.Set(Fdisk::Keys::kStart, static_cast<unsigned long long>(to)).IsOk());
    const Common::Error moved = Manager().ChangePortion(p);
    ASSERT_TRUE(moved.IsOk()) << from << " " << std::hex << (moved.Head()->cause ? moved.Head()->cause->messageId : 0);
  }
  std::map<std::uint64_t, bool> bootable;
  for (const auto& e : testkit::ReadTable(image).partitions) bootable[e.start] = e.bootable;
  EXPECT_EQ(bootable, (std::map<std::uint64_t, bool>{{4096, true}, {32822, false}, {32823, true}}));
  EXPECT_TRUE(testkit::VerifyMbr(image).ok);
}

// Hiding keeps the real type in the table's own record: sfdisk sees the
// hiding type byte, the engine reads the real type back.
TEST_F(MbrTest, HidingAndPrimaryLogicalConversion) {
  AddImage("disk.img", 2);
  const auto image = dir_ / "disk.img";
  testkit::WriteMbrTable(image, {{2079, 14000, "7"}, {32130, 40000, "5"}, {32193, 8000, "83"}});
  Refresh();
  auto portionAt = [&](std::uint64_t start) {
    for (auto [id, l] : Head<MbrLocation>())
      if (l->GetStart() == start) return id;
    ADD_FAILURE() << "no partition at " << start;
    return Fdisk::ObjectId{0};
  };
  auto change = [&](std::uint64_t start, const std::function<void(Fdisk::NamedVars::Bag&)>& fill) {
    Fdisk::NamedVars::Bag p;
    EXPECT_TRUE(p.Set(Fdisk::Keys::kPortionID, ULong(portionAt(start))).IsOk());
    fill(p);
    return Manager().ChangePortion(p);
  };

  ASSERT_TRUE(change(32193, [](auto& p) { EXPECT_TRUE(p.Set(Fdisk::Keys::kHiddenFlag, Fdisk::Mbr::Hidden).IsOk()); }).IsOk());
  Common::Error refused = change(2079, [](auto& p) { EXPECT_TRUE(p.Set(Fdisk::Keys::kHiddenFlag, Fdisk::Mbr::Hidden).IsOk()); });
  ASSERT_NE(refused.Head()->cause, nullptr);
  EXPECT_EQ(refused.Head()->cause->messageId, 0x10840Cu);
  std::map<int, std::string> types;
  for (const auto& p : testkit::ReadTable(image).partitions) types[p.number] = p.type;
  EXPECT_EQ(types.at(5), "bb");
  EXPECT_EQ(types.at(1), "7");
  Refresh();
  EXPECT_EQ(EngineView(2).at(5).type, 0x83);

  // A hidden logical partition does not become primary: sector 0 cannot
  // hide it. Shown again, it becomes primary on exactly its sectors, and the
  // empty extended partition goes.
  const std::string hidden = testkit::Sha256File(image);
  const Common::Error kept = change(32193, [](auto& p) { EXPECT_TRUE(p.Set(Fdisk::Keys::kPrimaryFlag, true).IsOk()); });
  ASSERT_NE(kept.Head()->cause, nullptr);
  EXPECT_EQ(kept.Head()->cause->messageId, 0x10840Cu);
  EXPECT_EQ(testkit::Sha256File(image), hidden);
  ASSERT_TRUE(change(32193, [](auto& p) { EXPECT_TRUE(p.Set(Fdisk::Keys::kHiddenFlag, Fdisk::Mbr::NotHidden).IsOk()); }).IsOk());
  const Common::Error converted = change(32193, [](auto& p) { EXPECT_TRUE(p.Set(Fdisk::Keys::kPrimaryFlag, true).IsOk()); });
  ASSERT_TRUE(converted.IsOk()) << std::hex << converted.GetCode() << " "
                                << (converted.Head()->cause ? converted.Head()->cause->messageId : 0);
  const testkit::Verdict verdict = testkit::VerifyMbr(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  std::map<int, std::pair<std::uint64_t, std::string>> after;
  for (const auto& p : testkit::ReadTable(image).partitions) after[p.number] = {p.start, p.type};
  EXPECT_EQ(after, (std::map<int, std::pair<std::uint64_t, std::string>>{{1, {2079, "7"}}, {2, {32193, "83"}}}));
  Refresh();
  EXPECT_EQ(EngineView(2).at(2), (Part{32193, 8000, 0x83}));

  // A primary partition becomes logical with its EBR in the sector in front of it.
  ASSERT_TRUE(change(2079, [](auto& p) { EXPECT_TRUE(p.Set(Fdisk::Keys::kPrimaryFlag, false).IsOk()); }).IsOk());
  EXPECT_TRUE(testkit::VerifyMbr(image).ok);
  Refresh();
  const auto view = EngineView(2);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view.at(5), (Part{2079, 14000, 0x07}));
}

}  // namespace
