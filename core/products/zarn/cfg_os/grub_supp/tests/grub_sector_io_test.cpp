// Split sector transfers and fragment lists on an MBR image that sfdisk
// partitions: the model's disk and partitions lie over one ImageDisk, so its
// transfer record shows every request the split makes; the bytes that reach
// the file are compared with cmp.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"
#include "messages/core_products_zarn_cfg_os_grub_supp_ids.h"
#include "testing/fake_os_model.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"

namespace grub_sector_io_test {

namespace fs = std::filesystem;
using zarn::disk_info;
using zarn::partition_info;

// A partition whose sectors are those of the image from its start on.
class ImagePartition : public zarn::PartitionInfoWrapper {
 public:
  ImagePartition(zarn::WrapperObjectCreator* creator, std::shared_ptr<partition_info> wrapped,
                 testkit::ImageDisk* image)
      : PartitionInfoWrapper(creator, std::move(wrapped)), image_(image) {}
  Common::Error IoOp(std::uint32_t operation, std::uint64_t first, void* buffer, std::uint64_t count) override {
    const std::uint64_t length = GetLength();
    if (first > length || count > length - first) return zarn::UnsupportedError(CORVANE_HERE);
    return image_->IoOp(operation, GetStart() + first, buffer, count);
  }
  std::u16string GetStrid() override {
    const std::string name = "part" + std::to_string(GetNumber(0));
    return std::u16string(name.begin(), name.end());
  }

 private:
  testkit::ImageDisk* image_;
};

class ImageDiskInfo : public zarn::DiskInfoWrapper {
 public:
  ImageDiskInfo(zarn::WrapperObjectCreator* creator, std::shared_ptr<disk_info> wrapped, testkit::ImageDisk* image)
      : DiskInfoWrapper(creator, std::move(wrapped)), image_(image) {}
  Common::Error IoOp(std::uint32_t operation, std::uint64_t first, void* buffer, std::uint64_t count) override {
    return image_->IoOp(operation, first, buffer, count);
  }
  std::u16string GetStrid() override { return u"usb"; }

 private:
  testkit::ImageDisk* image_;
};

class ImageIo : public zarn::SimpleWrapperObjectCreator {
 public:
  explicit ImageIo(testkit::ImageDisk* image) : image_(image) {}
  std::shared_ptr<partition_info> WrapPartition(const std::shared_ptr<partition_info>& p) override {
    return p ? std::make_shared<ImagePartition>(this, p, image_) : nullptr;
  }
  std::shared_ptr<disk_info> WrapDisk(const std::shared_ptr<disk_info>& d) override {
    return d ? std::make_shared<ImageDiskInfo>(this, d, image_) : nullptr;
  }

 private:
  testkit::ImageDisk* image_;
};

// 40 MiB: partition 1 at 2048 (16 MiB), partition 2 at 40960 to the end, as
// sfdisk writes and reads them back.
class GrubSectorIo : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "usb.img";
    testkit::MakeSparseFile(image_, 40ull << 20);
    testkit::WriteMbrTable(image_, {{2048, 32768, "83"}, {40960, 0, "83"}});
    drives_ = std::make_unique<testkit::ScopedEnv>("CORVANE_DRIVES", (dir_ / "drives.txt").string());
    testkit::WriteFile(dir_ / "drives.txt", "image " + image_.string() + " bus=usb bios=0x80\n");

    model_ = std::make_shared<testkit::FakeModel>();
    testkit::FakeDisk disk;
    disk.number = 1;
    disk.size = fs::file_size(image_) / 512;
    disk.biosNumber = 0x80;
    std::uint64_t id = 1;
    for (const testkit::TableEntry& e : testkit::ReadTable(image_).partitions) {
      disk.partitions.push_back(
          {.id = id++, .start = e.start, .length = e.size, .number = static_cast<std::uint64_t>(e.number)});
    }
    ASSERT_EQ(disk.partitions.size(), 2u);
    ASSERT_EQ(disk.partitions[0].start, 2048u);
    testkit::FakeComputer computer;
    computer.id = 1;
    computer.disks = {disk};
    model_->computers.push_back(computer);
    workspace_ = testkit::MakeFakeWorkspace(model_);
    device_ = std::make_unique<testkit::ImageDisk>(image_);
    io_ = std::make_unique<ImageIo>(device_.get());
    disk_ = io_->WrapDisk(workspace_->GetLocalComputer()->GetDisks()->Get());
  }

  // The bytes of the image at a sector, through a fresh read of the file.
  std::vector<std::uint8_t> FileSectors(std::uint64_t first, std::uint64_t count) {
    return testkit::ReadBytes(image_, first * 512, count * 512);
  }

  testkit::TempDir dir_;
  fs::path image_;
  std::unique_ptr<testkit::ScopedEnv> drives_;
  std::shared_ptr<testkit::FakeModel> model_;
  std::shared_ptr<zarn::computers_workspace> workspace_;
  std::unique_ptr<testkit::ImageDisk> device_;
  std::unique_ptr<ImageIo> io_;
  std::shared_ptr<disk_info> disk_;
};

std::vector<testkit::Transfer> Writes(const std::vector<testkit::Transfer>& all) {
  std::vector<testkit::Transfer> writes;
  for (const testkit::Transfer& t : all) {
    if (t.op == zarn::kModelWrite) writes.push_back(t);
  }
  return writes;
}

// Sectors before the first partition go one by one; a request that crosses
// into the partition goes there in one piece, at the partition's offset.
TEST_F(GrubSectorIo, WritesAreSplitAtThePartitionBoundary) {
  std::shared_ptr<disk_info> split = zarn::PartitionedIODiskInfo::Create(disk_);
  const std::vector<std::uint8_t> gap = testkit::NoiseBytes(2048 * 512, 7);
  ASSERT_TRUE(split->IoOp(zarn::kModelWrite, 0, const_cast<std::uint8_t*>(gap.data()), 2048).IsOk());
  std::vector<testkit::Transfer> writes = Writes(device_->Image().Transfers());
  EXPECT_EQ(device_->Writes(), 2048u);
  ASSERT_EQ(writes.size(), 2048u);
  for (std::uint64_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].firstSector, i);
    EXPECT_EQ(writes[i].count, 1u);
  }
  EXPECT_EQ(FileSectors(0, 2048), gap);

  device_->Image().ClearTransfers();
  const std::vector<std::uint8_t> across = testkit::NoiseBytes(16 * 512, 8);
  ASSERT_TRUE(split->IoOp(zarn::kModelWrite, 2040, const_cast<std::uint8_t*>(across.data()), 16).IsOk());
  writes = Writes(device_->Image().Transfers());
  ASSERT_EQ(writes.size(), 9u);
  for (std::uint64_t i = 0; i < 8; ++i) {
    EXPECT_EQ(writes[i].firstSector, 2040 + i);
    EXPECT_EQ(writes[i].count, 1u);
  }
  EXPECT_EQ(writes[8].firstSector, 2048u);  // offset 0 of the partition
  EXPECT_EQ(writes[8].count, 8u);
  testkit::WriteFile(dir_ / "expected", across.data(), across.size());
  testkit::RunOk({"cmp", "-n", std::to_string(16 * 512), "-i", std::to_string(2040 * 512) + ":0", image_.string(),
                  (dir_ / "expected").string()});

  // A read across the end of partition 1 and the gap and into partition 2
  // gets the bytes the file holds.
  device_->Image().ClearTransfers();
  const std::uint64_t from = 34816 - 2, count = 2 + (40960 - 34816) + 4;
  std::vector<std::uint8_t> read(count * 512);
  ASSERT_TRUE(split->IoOp(zarn::kModelRead, from, read.data(), count).IsOk());
  EXPECT_EQ(read, FileSectors(from, count));
  const auto& reads = device_->Image().Transfers();
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.front().firstSector, from);
  EXPECT_EQ(reads.front().count, 2u);
  EXPECT_EQ(reads.back().firstSector, 40960u);
  EXPECT_EQ(reads.back().count, 4u);
  EXPECT_EQ(reads.size(), 2 + (40960 - 34816u));
}

// A failure inside a partition names the partition and the sector counted
// from its start, with the device's error behind it; outside partitions the
// disk and the absolute sector. A request that leaves the disk moves nothing.
TEST_F(GrubSectorIo, FailuresNameTheDeviceAndItsSector) {
  std::shared_ptr<disk_info> split = zarn::PartitionedIODiskInfo::Create(disk_);
  std::vector<std::uint8_t> buffer(8 * 512);
  device_->FailSector(2051);
  Common::Error error = split->IoOp(zarn::kModelRead, 2050, buffer.data(), 4);
  EXPECT_EQ(error.GetCode(), 0x390009u);
  EXPECT_EQ(error.GetText(), u"Failed to read sector 2 from device 'part1'.");
  EXPECT_FALSE(error.FindCode(testkit::kImageIoErrorId).IsEmpty());

  device_->FailSector(100);
  device_->SetFailWrites(true);
  error = split->IoOp(zarn::kModelWrite, 98, buffer.data(), 4);
  EXPECT_EQ(error.GetText(), u"Failed to write sector 100 to device 'usb'.");
  EXPECT_EQ(FileSectors(98, 2), std::vector<std::uint8_t>(1024, 0));  // written before the failure: zeros
  EXPECT_EQ(device_->Writes(), 2u);

  const std::uint64_t sectors = fs::file_size(image_) / 512;
  const std::uint64_t before = device_->Image().Transfers().size();
  EXPECT_TRUE(split->IoOp(zarn::kModelRead, sectors - 2, buffer.data(), 4).HasError());
  EXPECT_TRUE(split->IoOp(zarn::kModelRead, ~0ull - 1, buffer.data(), 4).HasError());
  EXPECT_EQ(device_->Image().Transfers().size(), before);

  // Other operations (an invalidation of a range) go to the disk as asked,
  // not cut at partitions.
  ASSERT_TRUE(split->IoOp(Fdisk::kIoInvalidate, 2040, nullptr, 16).IsOk());
  ASSERT_EQ(device_->Image().Transfers().size(), before + 1);
  EXPECT_EQ(device_->Image().Transfers().back().op, static_cast<std::uint32_t>(Fdisk::kIoInvalidate));
  EXPECT_EQ(device_->Image().Transfers().back().firstSector, 2040u);
  EXPECT_EQ(device_->Image().Transfers().back().count, 16u);
}

// Reads up to 65536 sectors in one list, one request per fragment; one more
// sector is refused before anything is read. Writes keep the same limit and
// pad the last sector with zeros.
TEST_F(GrubSectorIo, FragmentListsAreBoundedAndPadded) {
  zarn::DiskHelper helper(*disk_);
  const zarn::FragmentList full = {{0, 32768}, {40000, 32768}};
  EXPECT_EQ(helper.ReadFragmentedData(full).size(), 65536u * 512);
  EXPECT_EQ(device_->Reads(), 2u);

  testkit::ImageDisk counted(image_);
  ImageIo countedIo(&counted);
  std::shared_ptr<disk_info> disk = countedIo.WrapDisk(workspace_->GetLocalComputer()->GetDisks()->Get());
  zarn::DiskHelper limited(*disk);
  const zarn::FragmentList tooMany = {{0, 32768}, {40000, 32769}};
  EXPECT_EQ(testkit::ThrownCode([&] { limited.ReadFragmentedData(tooMany); }), 0x390007u);
  EXPECT_EQ(testkit::ThrownCode([&] { limited.WriteFragmentedData(tooMany, {1, 2, 3}); }), 0x390007u);
  // Counts that would wrap around when added up.
  EXPECT_EQ(testkit::ThrownCode([&] { limited.ReadFragmentedData({{0, 1}, {1, ~0ull}}); }), 0x390007u);
  // A fragment past the disk's end.
  EXPECT_NE(testkit::ThrownCode([&] { limited.WriteFragmentedData({{81919, 2}}, {1}); }), 0u);
  EXPECT_EQ(counted.Reads(), 0u);
  EXPECT_EQ(counted.Writes(), 0u);

  const std::vector<std::uint8_t> stage = testkit::NoiseBytes(1000, 3);
  limited.WriteFragmentedData({{100, 2}, {300, 1}}, stage);
  EXPECT_EQ(counted.Writes(), 2u);
  std::vector<std::uint8_t> expected(3 * 512, 0);
  std::memcpy(expected.data(), stage.data(), stage.size());
  testkit::WriteFile(dir_ / "expected", expected.data(), expected.size());
  const std::string file = (dir_ / "expected").string();
  testkit::RunOk({"cmp", "-n", "1024", "-i", std::to_string(100 * 512) + ":0", image_.string(), file});
  testkit::RunOk({"cmp", "-n", "512", "-i", std::to_string(300 * 512) + ":1024", image_.string(), file});
  EXPECT_EQ(limited.ReadFragmentedData({{100, 2}, {300, 1}}), expected);
}

}  // namespace grub_sector_io_test
