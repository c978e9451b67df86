// Simulated sector faults over image files.
#include <gtest/gtest.h>

#include <cstring>

#include "core/fdisk/ver2c/raw/ps_raw_driver.h"
#include "core/fdisk/ver2c/simpdisk_error_mapper.h"
#include "core/fdisk/ver2c/tests/engine_fixture.h"
#include "core/fdisk/ver2c/tests/test_util.h"
#include "testing/thrown_code.h"

namespace {

using namespace Fdisk::ErrorSimulation;

class SimulationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "disk.img";
    testkit::MakeSparseFile(image_, 100 * 512);
    std::vector<std::uint8_t> all(100 * 512);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i / 512 + 1);
    testkit::WriteBytes(image_, 0, all.data(), all.size());
    disk_ = std::make_unique<testkit::ImageDisk>(image_);
  }
  std::vector<std::uint8_t> Sectors(std::uint64_t first, std::uint64_t count) {
    return testkit::ReadBytes(image_, first * 512, count * 512);
  }
  testkit::TempDir dir_;
  std::filesystem::path image_;
  std::unique_ptr<testkit::ImageDisk> disk_;
};

TEST_F(SimulationTest, DamagedReadsAndAbortedWrites) {
  SimpleDiskErrorMapper mapper(disk_.get());
  mapper.AddRegion(Fdisk::kIoRead, 13, 2, std::make_unique<NotAbortedErrorDescription>(1, 512));
  mapper.AddRegion(Fdisk::kIoWrite, 43, 2, std::make_unique<AbortedErrorDescription>(0));

  std::vector<std::uint8_t> buffer(10 * 512);
  ASSERT_TRUE(mapper.IoOp(Fdisk::kIoRead, 10, buffer.data(), 10).IsOk());
  std::vector<std::uint8_t> expected = Sectors(10, 10);
  std::memset(expected.data() + 3 * 512, 0, 2 * 512);
  EXPECT_EQ(buffer, expected);

  // A write region does not touch reads; a read region does not touch writes.
  ASSERT_TRUE(mapper.IoOp(Fdisk::kIoRead, 40, buffer.data(), 10).IsOk());
  EXPECT_EQ(buffer, Sectors(40, 10));
  std::vector<std::uint8_t> data(10 * 512, 0xAB);
  ASSERT_TRUE(mapper.IoOp(Fdisk::kIoWrite, 10, data.data(), 10).IsOk());
  EXPECT_EQ(Sectors(10, 10), data);

  const auto after = Sectors(43, 7);
  EXPECT_EQ(mapper.IoOp(Fdisk::kIoWrite, 40, data.data(), 10).GetCode(), 0x102801u);
  EXPECT_EQ(Sectors(40, 3), std::vector<std::uint8_t>(data.begin(), data.begin() + 3 * 512));
  EXPECT_EQ(Sectors(43, 7), after);  // the region and what follows it are not written
}

TEST_F(SimulationTest, DamagedWritesLeaveTheCallersBuffer) {
  SimpleDiskErrorMapper mapper(disk_.get());
  mapper.AddRegion(Fdisk::kIoWrite, 20, 4, std::make_unique<NotAbortedErrorDescription>(3, 512));
  std::vector<std::uint8_t> data(8 * 512, 0xCD);
  const auto copy = data;
  ASSERT_TRUE(mapper.IoOp(Fdisk::kIoWrite, 18, data.data(), 8).IsOk());
  EXPECT_EQ(data, copy);
  EXPECT_EQ(Sectors(18, 2), std::vector<std::uint8_t>(data.begin(), data.begin() + 1024));
  EXPECT_EQ(Sectors(24, 2), std::vector<std::uint8_t>(data.begin(), data.begin() + 1024));
  // Inside the region every word is a draw: 0 to 32767.
  const auto damaged = Sectors(20, 4);
  for (std::size_t w = 0; w < damaged.size() / 4; ++w) {
    std::uint32_t word;
    std::memcpy(&word, damaged.data() + 4 * w, 4);
    ASSERT_LT(word, 32768u);
  }
}

TEST_F(SimulationTest, RegionsAreCheckedWhenAdded) {
  SimpleDiskErrorMapper mapper(disk_.get());
  auto add = [&](int op, std::uint64_t first, std::uint64_t count) {
    return enginetest::ThrownId(
        [&] { mapper.AddRegion(op, first, count, std::make_unique<AbortedErrorDescription>(0)); });
  };
  EXPECT_EQ(add(Fdisk::kIoRead, 90, 10), 0x102801u);  // reaches the last sector
  EXPECT_EQ(add(Fdisk::kIoRead, 89, 10), 0u);
  EXPECT_EQ(add(Fdisk::kIoRead, 80, 10), 0x102801u);  // overlaps the read region
  EXPECT_EQ(add(Fdisk::kIoWrite, 85, 5), 0u);         // other operation: fine
  EXPECT_EQ(add(Fdisk::kIoRead, 10, 5), 0u);
}

TEST_F(SimulationTest, ModesAndHalfTheOperations) {
  std::srand(1);
  std::vector<std::uint8_t> words(4096 * 4, 0x11);
  NotAbortedErrorDescription sparse(2, 512);
  ASSERT_TRUE(sparse.SimulateIO(Fdisk::kIoRead, 0, words.data(), 32).IsOk());
  int changed = 0;
  for (std::size_t w = 0; w < 4096; ++w) changed += std::memcmp(words.data() + 4 * w, "\x11\x11\x11\x11", 4) != 0;
  EXPECT_GT(changed, 0);
  EXPECT_LT(changed, 16);

  TwoComposeErrorDescription half(std::make_unique<AbortedErrorDescription>(0),
                                  std::make_unique<NotAbortedErrorDescription>(0, 512),
                                  std::make_unique<RandomGenerator>(2));
  int failed = 0;
  for (int i = 0; i < 1000; ++i) failed += half.SimulateIO(Fdisk::kIoRead, 0, words.data(), 1).HasError();
  EXPECT_GT(failed, 400);
  EXPECT_LT(failed, 600);
}

using SimulatedComputerTest = enginetest::EngineTest;

// Any disk of a computer can be put behind the simulator by its address; the
// layers above then meet the faults (here: sector 0 cannot be read, so the
// disk has no raw portion).
TEST_F(SimulatedComputerTest, TableEntriesWrapMatchingDisks) {
  auto& a = AddImage("a.img", 2);
  a.address = {Fdisk::HDInterfaceType::Usb, 1, 2, 3};
  auto& b = AddImage("b.img", 3);
  b.address = {Fdisk::HDInterfaceType::Usb, 1, 2, 4};  // three of four values match
  computer_->AddErrorRegion({Fdisk::HDInterfaceType::Usb, 1, 2, 3}, ErrorRegion{Fdisk::kIoRead, 0, 1, 0, 0, 0});
  // The refresh reports the disk whose simulated read failed.
  EXPECT_EQ(testkit::ThrownCode([&] { Refresh(); }), 0x100410u);
  auto* simulated = dynamic_cast<DiskErrorSimulator*>(computer_->GetDisks().at(2));
  ASSERT_NE(simulated, nullptr);
  EXPECT_EQ(simulated->GetId(), 2u);
  EXPECT_EQ(dynamic_cast<DiskErrorSimulator*>(computer_->GetDisks().at(3)), nullptr);
  std::set<Fdisk::ObjectId> raw;
  for (auto& [id, portion] : Manager().GetRawLayer())
    raw.insert(static_cast<Fdisk::RawLocation&>(portion.GetLocation()).GetDiskId());
  EXPECT_EQ(raw, (std::set<Fdisk::ObjectId>{3}));

  // Properties set on the simulator reach the wrapped disk with the next operation.
  EXPECT_TRUE(simulated->Properties().Set(Fdisk::Keys::kModel, std::string("changed")).IsOk());
  ASSERT_TRUE(simulated->Lock().IsOk());
  EXPECT_EQ(simulated->Wrapped().Properties().Get<std::string>(Fdisk::Keys::kModel), "changed");
}

}  // namespace
