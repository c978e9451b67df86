// The BIOS factories on sector 0 of an image file: which boot code they
// recognise, what they do with a sector they cannot read, and a disk whose
// sectors are not 512 bytes, which they leave alone.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"

namespace grub2_factories_test {

namespace fs = std::filesystem;

// A GRUB 2 boot image with "GRUB " at `nameAt` and a boot drive the GRUB 2
// factory refuses (0x7F): a recognised sector shows as a refusal.
std::vector<std::uint8_t> BootSector(std::size_t nameAt) {
  std::vector<std::uint8_t> sector(512, 0);
  sector[0] = 0xEB;
  sector[1] = 0x63;
  sector[2] = 0x90;
  sector[0x64] = 0x7F;
  std::memcpy(sector.data() + nameAt, "GRUB ", 5);
  sector[0x1FE] = 0x55;
  sector[0x1FF] = 0xAA;
  return sector;
}

class Grub2Factories : public ::testing::Test {
 protected:
  std::shared_ptr<testkit::ImageDisk> Disk(const std::vector<std::uint8_t>& sector0, std::uint32_t sectorSize = 512) {
    const fs::path image = dir_ / ("disk" + std::to_string(++count_) + ".img");
    testkit::MakeSparseFile(image, 1 << 20);
    testkit::WriteBytes(image, 0, sector0.data(), sector0.size());
    return std::make_shared<testkit::ImageDisk>(image, sectorSize);
  }
  testkit::TempDir dir_;
  int count_ = 0;
};

// "GRUB " must lie wholly inside the boot code area: at 0x1B9 the GRUB 2
// factory takes the sector (and refuses its drive, one level-4 trace entry);
// at 0x1BA nothing is recognised and nothing is traced.
TEST_F(Grub2Factories, BootImageNameMustEndInsideTheCodeArea) {
  struct Case {
    std::size_t at;
    bool recognised;
  };
  for (const Case& c : {Case{0x1B9, true}, Case{0x1BA, false}}) {
    std::shared_ptr<zarn::GrubLayout> layout = zarn::CreateGrubLayout(nullptr, Disk(BootSector(c.at)));
    testkit::TraceRecorder trace;
    EXPECT_EQ(zarn::GrubActivator::Create(layout), nullptr);
    ASSERT_EQ(trace.errors.size(), c.recognised ? 1u : 0u) << c.at;
    if (c.recognised) {
      const Common::Error& error = trace.errors[0].error;
      EXPECT_EQ(trace.errors[0].level, 4);
      EXPECT_EQ(error.GetText(), u"Failed to detect GRUB activator.");
      EXPECT_EQ(error.GetCode(), 0x390007u);
      ASSERT_NE(error.Head()->cause, nullptr);
      EXPECT_EQ(error.Head()->cause->GetText(), u"Failed to process GRUB 2 on disk ''.");
      ASSERT_NE(error.Head()->cause->cause, nullptr);
      EXPECT_EQ(error.Head()->cause->cause->GetText(), u"The bootdevice of the detected GRUB 2 loader is unsupported.");
    }
    Common::Error collected;
    EXPECT_EQ(zarn::GrubLoader::Create(layout, &collected), nullptr);
    EXPECT_EQ(collected.HasError(), c.recognised);
    if (c.recognised) EXPECT_EQ(collected.GetText(), u"Failed to detect GRUB loader.");
    EXPECT_EQ(trace.errors.size(), c.recognised ? 1u : 0u);  // the loader factory does not trace
  }
  // Other boot code is no GRUB 2: an empty sector is nothing, GRUB legacy's
  // stage 1 (with "GRUB " in both code areas) goes to GRUB legacy's factory,
  // which refuses its boot drive 0.
  std::vector<std::uint8_t> legacy = BootSector(0x100);
  legacy[1] = 0x48;
  {
    testkit::TraceRecorder trace;
    EXPECT_EQ(zarn::GrubActivator::Create(zarn::CreateGrubLayout(nullptr, Disk(std::vector<std::uint8_t>(512, 0)))),
              nullptr);
    EXPECT_TRUE(trace.errors.empty());
  }
  testkit::TraceRecorder trace;
  EXPECT_EQ(zarn::GrubActivator::Create(zarn::CreateGrubLayout(nullptr, Disk(legacy))), nullptr);
  ASSERT_EQ(trace.errors.size(), 1u);
  ASSERT_NE(trace.errors[0].error.Head()->cause, nullptr);
  EXPECT_EQ(trace.errors[0].error.Head()->cause->GetText(), u"Failed to process GRUB loader on disk ''.");
}

TEST_F(Grub2Factories, UnreadableSectorZeroIsTracedOnce) {
  std::shared_ptr<testkit::ImageDisk> disk = Disk(BootSector(0x100));
  disk->FailSector(0);
  std::shared_ptr<zarn::GrubLayout> layout = zarn::CreateGrubLayout(nullptr, disk);
  testkit::TraceRecorder trace;
  EXPECT_EQ(zarn::GrubActivator::Create(layout), nullptr);
  ASSERT_EQ(trace.errors.size(), 1u);
  EXPECT_EQ(trace.errors[0].level, 4);
  EXPECT_EQ(trace.errors[0].error.GetText(), u"Failed to detect GRUB activator.");
  ASSERT_NE(trace.errors[0].error.Head()->cause, nullptr);
  EXPECT_EQ(trace.errors[0].error.Head()->cause->messageId, testkit::kImageIoErrorId);

  Common::Error collected;
  EXPECT_EQ(zarn::GrubLoader::Create(layout, &collected), nullptr);
  EXPECT_EQ(collected.GetText(), u"Failed to detect GRUB loader.");
  EXPECT_TRUE(collected.FindCode(testkit::kImageIoErrorId).HasError());
  EXPECT_EQ(zarn::GrubLoader::Create(layout, nullptr), nullptr);
  EXPECT_EQ(zarn::GrubLoader::Create(nullptr, &collected), nullptr);
  EXPECT_EQ(trace.errors.size(), 1u);
}

// 4096-byte sectors: nothing is read, nothing is traced, no error.
TEST_F(Grub2Factories, FourKilobyteSectorsAreLeftAlone) {
  std::vector<std::uint8_t> sector = BootSector(0x100);
  sector.resize(4096, 0);
  std::shared_ptr<testkit::ImageDisk> disk = Disk(sector, 4096);
  std::shared_ptr<zarn::GrubLayout> layout = zarn::CreateGrubLayout(nullptr, disk);
  testkit::TraceRecorder trace;
  Common::Error collected;
  EXPECT_EQ(zarn::GrubActivator::Create(layout), nullptr);
  EXPECT_EQ(zarn::GrubLoader::Create(layout, &collected), nullptr);
  EXPECT_TRUE(trace.lines.empty());
  EXPECT_TRUE(trace.errors.empty());
  EXPECT_FALSE(collected.HasError());
  EXPECT_EQ(disk->Reads(), 0u);
}

}  // namespace grub2_factories_test
