// Portions and their windows over image files.
#include <gtest/gtest.h>

#include <cstring>

#include "core/fdisk/ver2c/master.h"
#include "core/fdisk/ver2c/raw/ps_raw_driver.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "core/fdisk/ver2c/tests/test_util.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace {

using enginetest::ThrownId;

// Gives each test a fresh 8 MiB image of 16384 sectors in a temporary directory, with a disk
// object over it. Only the first 4096 sectors are stamped; the rest stay zero, so a test that
// checks content has to stay below sector 4096.
class PortionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "disk.img";
    testkit::MakeSparseFile(image_, 8ull << 20);
    // Every sector starts with its own number so that misplaced reads show.
    std::vector<std::uint8_t> sector(512);
    for (std::uint64_t s = 0; s < 4096; s += 1) {
      std::memcpy(sector.data(), &s, 8);
      // The last byte varies too, so a sector whose tail came from elsewhere shows: sector 100
      // ends in 700 mod 256 = 188.
      sector[511] = static_cast<std::uint8_t>(s * 7);
      testkit::WriteBytes(image_, s * 512, sector.data(), sector.size());
    }
    disk_ = std::make_unique<testkit::ImageDisk>(image_);
  }
  // Declared first so that it is destroyed last: the disk goes before the directory holding its
  // image.
  testkit::TempDir dir_;
  std::filesystem::path image_;
  std::unique_ptr<testkit::ImageDisk> disk_;
};

TEST_F(PortionTest, WindowReadsTheImageAtItsOffset) {
  const Fdisk::Guid g = Fdisk::GenerateGuid();
  // The portion covers image sectors 2048 to 2147, all of them stamped, so window sector 0 must
  // read as image sector 2048.
  Fdisk::PSPortion portion(1, std::make_unique<Fdisk::GptLocation>(7, 2048, 100, 0, g, g, disk_.get()), false, 0);
  std::vector<std::uint8_t> got(100 * 512);
  ASSERT_TRUE(portion.GetWindow().IoOp(Fdisk::kIoRead, 0, got.data(), 100).IsOk());
  EXPECT_EQ(got, testkit::ReadBytes(image_, 2048 * 512, got.size()));

  Fdisk::SimpleDisk& window = *portion.GetLocation().GetSimpleDisk();
  // For a window of 100 sectors GetSize answers 99, the index of the last sector and not the
  // count. The cases below agree: one sector at 99 is served, one at 100 is refused.
  EXPECT_EQ(window.GetSize(), 99u);
  const std::uint64_t reads = disk_->Reads();
  struct Case {
    std::uint64_t sector, count;
    Common::MessageId expected;
  };
  // The bound must hold without trusting sector + count, which wraps to 0 in the last case. An
  // empty request right at the end (100, 0) succeeds and counts as one of the two reads expected
  // below.
  for (const Case& c : std::vector<Case>{{100, 1, 0x102001},
                                         {99, 2, 0x102001},
                                         {100, 0, 0},
                                         {99, 1, 0},
                                         {UINT64_MAX, 2, 0x102001},  // sector + count wraps to 1
                                         {1, UINT64_MAX, 0x102001}}) {
    EXPECT_EQ(window.IoOp(Fdisk::kIoRead, c.sector, got.data(), c.count).GetCode(), c.expected)
        << c.sector << "+" << c.count;
  }
  EXPECT_EQ(disk_->Reads(), reads + 2);  // only the two requests inside the window reached the image
}

TEST_F(PortionTest, CopiesShareTheDeviceAndKeepTheId) {
  const Fdisk::Guid g = Fdisk::GenerateGuid();
  auto source = std::make_unique<Fdisk::PSPortion>(
      1, std::make_unique<Fdisk::GptLocation>(7, 10, 5, 0, g, g, disk_.get()), false, 0);
  // A weak pointer watches the device without keeping it alive, so after the source is reset only
  // the copy can be what holds it.
  std::weak_ptr<Fdisk::ContiguousDisk> device = static_cast<Fdisk::GptLocation&>(source->GetLocation()).GetDisk();
  Fdisk::PSPortion copy(*source);
  EXPECT_EQ(copy.GetId(), source->GetId());
  EXPECT_NE(&copy.GetWindow(), &source->GetWindow());
  source.reset();
  EXPECT_FALSE(device.expired());
  std::uint64_t first = 0;
  std::vector<std::uint8_t> sector(512);
  ASSERT_TRUE(copy.GetWindow().IoOp(Fdisk::kIoRead, 0, sector.data(), 1).IsOk());
  std::memcpy(&first, sector.data(), 8);
  // Window sector 0 of the copy is still image sector 10, whose stamp is 10.
  EXPECT_EQ(first, 10u);
  { Fdisk::PSPortion gone(std::move(copy)); }
}

TEST_F(PortionTest, WindowModesGateTheDevice) {
  std::vector<std::uint8_t> sector(512);
  // Offline refuses both directions with a returned error before the device is read, yet GetSize
  // still answers from the device.
  Fdisk::SimpleDiskRestricted offline(disk_.get(), Fdisk::SimpleDiskRestricted::Offline);
  const std::uint64_t reads = disk_->Reads();
  EXPECT_EQ(offline.IoOp(Fdisk::kIoRead, 0, sector.data(), 1).GetCode(), 0x100403u);
  EXPECT_EQ(offline.IoOp(Fdisk::kIoWrite, 0, sector.data(), 1).GetCode(), 0x100403u);
  EXPECT_EQ(disk_->Reads(), reads);
  EXPECT_EQ(offline.GetSize(), disk_->GetSize());
  // Without a device, modes 0 and 1 throw on reads and writes alike, where the offline mode
  // returns its error. Callers have to handle both forms.
  for (std::int32_t mode : {0, 1}) {
    Fdisk::SimpleDiskRestricted none(nullptr, mode);
    EXPECT_EQ(ThrownId([&] { return none.IoOp(Fdisk::kIoRead, 0, sector.data(), 1); }), 0x101C06u);
    EXPECT_EQ(ThrownId([&] { return none.IoOp(Fdisk::kIoWrite, 0, sector.data(), 1); }), 0x101C06u);
  }
  // A mode outside the known ones is accepted by the constructor and refused only at the transfer,
  // even with a device present.
  Fdisk::SimpleDiskRestricted odd(disk_.get(), 5);
  EXPECT_EQ(odd.IoOp(Fdisk::kIoRead, 0, sector.data(), 1).GetCode(), 0x100401u);
}

TEST_F(PortionTest, DummyLocationsAndDefaultPortionsFail) {
  EXPECT_EQ(ThrownId([] { Fdisk::PSPortion p; }), 0x100401u);
  Fdisk::DummyLocation dummy;
  Fdisk::LocationVisitor visitor;
  EXPECT_EQ(ThrownId([&] { dummy.Accept(visitor); }), 0x100401u);
  EXPECT_FALSE(dummy.HasVolumeFlag21());
}

TEST_F(PortionTest, MbrLocationLengthsMoveTogether) {
  const std::int32_t numbers[3] = {1, 2, 3};
  Fdisk::MbrLocation location(7, 2048, 100, 100, 2048, 7, disk_.get(), 0, true, numbers);
  // One call has to change both the length and the entry length; were one left at its old value,
  // the two would disagree about where the partition ends.
  location.SetLength(50);
  EXPECT_EQ(location.GetLength(), 50u);
  EXPECT_EQ(location.GetEntryLength(), 50u);
  // GetNumber counts from zero, so index 2 is the third number.
  EXPECT_EQ(location.GetNumber(2), 3);
}

TEST(RawProbeTest, SchemeKindOfTheFirstSector) {
  struct Case {
    std::vector<std::uint8_t> types;
    bool signature;
    bool er;
    int kind;
  };
  // The cases fix the precedence. Type bytes count only with the boot signature, and the first
  // recognised one in slot order decides: 0x42 before 0xEE gives 1, while 0xEE before 0x42 gives
  // 5. The "ER" mark counts only when the signature is absent.
  for (const Case& c : std::vector<Case>{{{0x07, 0xEE, 0x42}, true, false, 5},
                                         {{0x42, 0xEE}, true, false, 1},
                                         {{0x44}, true, false, 2},
                                         {{0x00, 0x00, 0x00, 0x55}, true, false, 4},
                                         {{0x83}, true, true, 0},
                                         {{}, false, true, 6},
                                         {{0xEE}, false, false, 0},
                                         {{}, false, false, 0}}) {
    std::uint8_t sector[512] = {};
    // The table starts at byte 446 with 16-byte entries whose type is at offset 4, so the fourth
    // entry's type lands at 446 + 48 + 4 = 498.
    for (std::size_t i = 0; i < c.types.size(); ++i) sector[446 + 16 * i + 4] = c.types[i];
    if (c.signature) sector[510] = 0x55, sector[511] = 0xAA;
    if (c.er) sector[0] = 'E', sector[1] = 'R';
    EXPECT_EQ(Fdisk::RawLocation::ProbeKind(sector), c.kind);
  }
}

TEST(ManagerTest, LayersAndEditsOfAnEmptyStack) {
  const Fdisk::ObjectId stageId = Fdisk::Master::Acquire();
  Fdisk::Stage* stage = Fdisk::Master::Instance()->GetStage(stageId);
  Fdisk::Computer* computer = stage->GetComputer(stage->CreateLocalComputer());
  Fdisk::PSManager& manager = *computer->GetPSManager();
  // Before the first refresh there are no layers, so asking for either end of the stack throws.
  EXPECT_EQ(ThrownId([&] { manager.GetHeadLayer(); }), 0x101C0Bu);
  EXPECT_EQ(ThrownId([&] { manager.GetRawLayer(); }), 0x101C0Bu);
  EXPECT_EQ(ThrownId([&] { manager.Refresh(3); }), 0x100404u);
  EXPECT_EQ(ThrownId([&] { manager.Refresh(-1); }), 0x100404u);
  // Mode 1 is valid but builds nothing on an empty stack. It has to run before mode 0, which
  // creates the four layers and would make the emptiness check fail.
  manager.Refresh(1);
  EXPECT_TRUE(manager.GetLayers().empty());
  manager.Refresh(0);
  EXPECT_EQ(manager.GetLayers().size(), 4u);
  EXPECT_EQ(ThrownId([&] { return manager.FindPortion(0); }), 0x101C09u);
  Fdisk::NamedVars::Bag params;
  // A missing portion ID and an unknown one are different errors: the empty bag gives 0x101C03,
  // and once 12345 is set the lookup fails with 0x101C09, as FindPortion does.
  EXPECT_EQ(ThrownId([&] { return manager.DeletePortion(params); }), 0x101C03u);
  EXPECT_TRUE(params.Set(Fdisk::Keys::kPortionID, Fdisk::NamedVars::ULong(12345)).IsOk());
  EXPECT_EQ(ThrownId([&] { return manager.ChangePortion(params); }), 0x101C09u);
  Fdisk::Master::Release();
}

}  // namespace
