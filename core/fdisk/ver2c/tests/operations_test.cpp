// The engine's requests through the stage, on image files, judged by sfdisk,
// sgdisk and blkid.
#include <gtest/gtest.h>

#include "core/fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "core/fdisk/ver2c/operation/operations.h"
#include "core/fdisk/ver2c/tests/engine_fixture.h"
#include "core/fdisk/ver2c/tests/test_util.h"
#include "testing/images.h"

namespace {

using enginetest::ThrownId;
using Fdisk::NamedVars::Bag;
using Fdisk::NamedVars::ULong;

// Fixture that replaces the formatter with a recorder. Each format call is appended to formats and
// answered with formatResult, so a test can inspect what the engine passed on or make the
// formatting step fail by setting formatResult first.
class OperationsTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Fdisk::Operation::SetFormatPartition([this](const Fdisk::Operation::PartitionParameters& p,
                                                const Fdisk::Operation::TargetParameters& t) {
      formats.push_back({p, t});
      return formatResult;
    });
  }
  // The hook captures this fixture, so it is removed before the fixture goes away; otherwise a
  // later create would call into a destroyed object.
  void TearDown() override {
    Fdisk::Operation::SetFormatPartition(nullptr);
    EngineTest::TearDown();
  }
  Fdisk::Stage& Stage() { return *Fdisk::Master::Instance()->GetStage(stageId_); }
  // Starts every request with the stage and computer IDs. They are wrapped in ULong because the
  // bag only gives a value back as the exact type it was stored with.
  Bag Request() {
    Bag b;
    EXPECT_TRUE(b.Set(Fdisk::Keys::kStageID, ULong(stageId_)).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kComputerID, ULong(computer_->GetId())).IsOk());
    return b;
  }
  // The free head-layer portion of a disk that holds the sector.
  Fdisk::ObjectId FreeAt(Fdisk::ObjectId diskId, std::uint64_t sector) {
    for (auto& [id, portion] : Manager().GetHeadLayer()) {
      if (!portion.IsFree()) continue;
      std::uint64_t start = 0, length = 0;
      Fdisk::ObjectId disk = 0;
      // A portion with neither kind of location keeps length 0 and so can never match. The range
      // is half open: start 2048 with length 20480 holds sectors 2048 to 22527.
      if (auto* m = dynamic_cast<Fdisk::MbrLocation*>(&portion.GetLocation()))
        start = m->GetStart(), length = m->GetLength(), disk = m->GetDiskId();
      else if (auto* g = dynamic_cast<Fdisk::GptLocation*>(&portion.GetLocation()))
        start = g->GetStart(), length = g->GetSize(), disk = g->GetDiskId();
      if (disk == diskId && start <= sector && sector < start + length) return id;
    }
    // FAIL cannot be used in a function that returns a value, so the failure is recorded and the
    // test runs on with ID 0.
    ADD_FAILURE() << "no free portion at " << sector;
    return 0;
  }
  // Builds a create request for disk 2 only. The portion ID is looked up in the current head
  // layer, so Refresh must have run after the image was prepared. Start and size are stored as
  // unsigned long long, the IDs and the type as ULong.
  Bag MbrCreate(std::uint64_t start, std::uint64_t size, int type) {
    Bag b = Request();
    EXPECT_TRUE(b.Set(Fdisk::Keys::kPortionID, ULong(FreeAt(2, start))).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kDiskID, ULong(2)).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kStart, static_cast<unsigned long long>(start)).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kSize, static_cast<unsigned long long>(size)).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kType, ULong(type)).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kPrimaryFlag, true).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kBeginAligned, false).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kEndAligned, false).IsOk());
    return b;
  }

  // Holds copies of both arguments, so tests can examine them, and read through the partition's
  // disk, after Create has returned.
  struct Formatted {
    Fdisk::Operation::PartitionParameters partition;
    Fdisk::Operation::TargetParameters target;
  };
  std::vector<Formatted> formats;
  // Left at its default value, this lets a create succeed.
  Common::Error formatResult;
};

// Takes one partition through create, change and delete. The value returned by Create is the
// volume ID that the two later requests name.
TEST_F(OperationsTest, CreateChangeDeleteOnMbr) {
  AddImage("disk.img", 2);
  const auto image = dir_ / "disk.img";
  // The table is written straight to the file, so Refresh has to follow before the engine is asked
  // for free space.
  testkit::WriteMbrTable(image, {});
  Refresh();

  Bag create = MbrCreate(2048, 20480, 0x07);
  const Common::Result made = Stage().Create(create);
  ASSERT_TRUE(made.IsOk()) << std::hex << made.error.GetCode();
  ASSERT_EQ(formats.size(), 1u);
  EXPECT_EQ(formats[0].target.wantedKind, 14);
  EXPECT_EQ(formats[0].target.blockSize, 0u);
  // The formatter sees the partition as a disk of its own: its start is 0, although it begins at
  // sector 2048 of the image.
  EXPECT_EQ(formats[0].partition.start, 0u);
  EXPECT_EQ(formats[0].partition.length, 20480u);
  EXPECT_EQ(formats[0].partition.sectorSize, 512u);
  auto dump = testkit::ReadTable(image);
  ASSERT_EQ(dump.partitions.size(), 1u);
  EXPECT_EQ(dump.partitions[0].start, 2048u);
  EXPECT_EQ(dump.partitions[0].size, 20480u);
  EXPECT_EQ(dump.partitions[0].type, "7");

  // The volume reaches the partition: its first sector is the image's sector 2048.
  const std::string marker = "volume data";
  // Written to the file directly at byte 1048576, so finding it through the partition's sector 0
  // proves that the engine adds the partition's start.
  testkit::WriteBytes(image, 2048ull * 512, marker.data(), marker.size());
  std::vector<char> sector(512);
  ASSERT_TRUE(formats[0].partition.disk->IoOp(Fdisk::kIoRead, 0, sector.data(), 1).IsOk());
  EXPECT_EQ(std::string(sector.data(), marker.size()), marker);

  Bag change = Request();
  EXPECT_TRUE(change.Set(Fdisk::Keys::kVolumeID, ULong(made.value)).IsOk());
  EXPECT_TRUE(change.Set(Fdisk::Keys::kType, ULong(0x83)).IsOk());
  EXPECT_TRUE(change.Set(Fdisk::Keys::kActiveBootStatus, true).IsOk());
  // A bag copy is independent of its source, so this snapshot keeps the size from before the call.
  const Bag before = change;
  ASSERT_TRUE(Stage().Change(change).IsOk());
  EXPECT_EQ(change.Size(), before.Size());  // the caller's bag is not changed
  dump = testkit::ReadTable(image);
  EXPECT_EQ(dump.partitions.at(0).type, "83");
  EXPECT_TRUE(dump.partitions.at(0).bootable);
  EXPECT_TRUE(testkit::VerifyMbr(image).ok);

  Bag del = Request();
  EXPECT_TRUE(del.Set(Fdisk::Keys::kVolumeID, ULong(made.value)).IsOk());
  ASSERT_TRUE(Stage().Delete(del).IsOk());
  EXPECT_TRUE(testkit::ReadTable(image).partitions.empty());
  EXPECT_TRUE(computer_->GetVolumes().empty());
  // The same request fails the second time because its volume ID no longer names anything.
  EXPECT_EQ(ThrownId([&] { return Stage().Delete(del); }), 0x101C10u);
}

TEST_F(OperationsTest, CreateOnGptPassesSgdisk) {
  AddImage("gpt.img", 2);
  const auto image = dir_ / "gpt.img";
  // Gives the image an empty GPT made by an outside tool, which the engine then has to read and
  // extend.
  testkit::RunOk({"sgdisk", "-o", image.string()});
  Refresh();
  Bag b = Request();
  EXPECT_TRUE(b.Set(Fdisk::Keys::kPortionID, ULong(FreeAt(2, 2048))).IsOk());
  EXPECT_TRUE(b.Set(Fdisk::Keys::kDiskID, ULong(2)).IsOk());
  EXPECT_TRUE(b.Set(Fdisk::Keys::kStart, 2048ull).IsOk());
  EXPECT_TRUE(b.Set(Fdisk::Keys::kSize, 40960ull).IsOk());
  // On GPT the partition type is a GUID under its own key, where the MBR request stores a number
  // under kType.
  EXPECT_TRUE(b.Set(Fdisk::Keys::kPartitionType, Fdisk::GptTypes::kBasicData).IsOk());
  EXPECT_TRUE(b.Set(Fdisk::Keys::kFS, Fdisk::Operation::FsKind::Ntfs).IsOk());
  const Common::Result made = Stage().Create(b);
  ASSERT_TRUE(made.IsOk());
  EXPECT_EQ(formats.at(0).target.wantedKind, 10);
  const testkit::Verdict verdict = testkit::VerifyGpt(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  const auto dump = testkit::ReadTable(image);
  ASSERT_EQ(dump.partitions.size(), 1u);
  EXPECT_EQ(dump.partitions[0].start, 2048u);
  EXPECT_EQ(dump.partitions[0].size, 40960u);
  // The request sets no name, so this one is supplied by the engine.
  EXPECT_EQ(dump.partitions[0].name, "Basic data partition");
}

// A create whose later step fails takes its partition off the disk again.
TEST_F(OperationsTest, FailedCreateRollsBack) {
  AddImage("disk.img", 2);
  const auto image = dir_ / "disk.img";
  testkit::WriteMbrTable(image, {});
  Refresh();
  // The formatter will return this error, and Create must throw it with its code unchanged.
  formatResult = Common::Error(CORVANE_HERE, 0x107777, u"format failed");
  Bag create = MbrCreate(2048, 20480, 0x07);
  try {
    static_cast<void>(Stage().Create(create));
    FAIL() << "create succeeded";
  } catch (const Fdisk::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x107777u);
  }
  // Both sides of the rollback are checked: the table in the image and the computer's list of
  // volumes.
  EXPECT_TRUE(testkit::ReadTable(image).partitions.empty());
  EXPECT_TRUE(computer_->GetVolumes().empty());

  // Without a formatter the create cannot finish either.
  Fdisk::Operation::SetFormatPartition(nullptr);
  Refresh();
  Bag again = MbrCreate(2048, 20480, 0x07);
  EXPECT_EQ(ThrownId([&] { return Stage().Create(again); }), 0x100401u);
  EXPECT_TRUE(testkit::ReadTable(image).partitions.empty());

  // A raw-layer portion: the raw driver refuses, nothing is made.
  Bag raw = MbrCreate(2048, 20480, 0x07);
  // Replaces the portion ID that MbrCreate stored, since a second Set under the same key
  // overwrites the first.
  EXPECT_TRUE(raw.Set(Fdisk::Keys::kPortionID, ULong(Manager().GetRawLayer().begin()->first)).IsOk());
  // Puts the raw portion into the head layer under its own ID, so that the ID in the request can
  // be found there.
  Manager().GetHeadLayer().insert(*Manager().GetRawLayer().begin());
  EXPECT_EQ(ThrownId([&] { return Stage().Create(raw); }), 0x100401u);
  EXPECT_TRUE(computer_->GetVolumes().empty());
}

// Each request names one object that does not exist, and each kind has its own code. Callers must
// handle both styles of failure, since a missing computer comes back as a returned error while the
// others are thrown.
TEST_F(OperationsTest, RequestsNamingMissingObjects) {
  AddImage("disk.img", 2);
  testkit::WriteMbrTable(dir_ / "disk.img", {});
  Refresh();
  Bag b = Request();
  EXPECT_TRUE(b.Set(Fdisk::Keys::kVolumeID, ULong(999)).IsOk());
  EXPECT_EQ(ThrownId([&] { return Stage().Change(b); }), 0x101C10u);
  Bag noComputer = Request();
  EXPECT_TRUE(noComputer.Set(Fdisk::Keys::kComputerID, ULong(999)).IsOk());
  EXPECT_TRUE(noComputer.Set(Fdisk::Keys::kVolumeID, ULong(1)).IsOk());
  EXPECT_EQ(Stage().Delete(noComputer).GetCode(), 0x101C05u);  // returned, not thrown
  // The call is made on an existing stage but still fails, so the stage ID in the bag is looked up
  // in its own right.
  Bag noStage = Request();
  EXPECT_TRUE(noStage.Set(Fdisk::Keys::kStageID, ULong(999)).IsOk());
  EXPECT_TRUE(noStage.Set(Fdisk::Keys::kVolumeID, ULong(1)).IsOk());
  EXPECT_EQ(ThrownId([&] { return Stage().Delete(noStage); }), 0x101C02u);
  // An empty bag fails with the same number GetVerified uses for a variable that is not there.
  Bag missing;
  EXPECT_EQ(ThrownId([&] { return Stage().ClearDisk(missing); }), 0x101C03u);
}

TEST_F(OperationsTest, ClearDiskRemovesGptAndProtectiveMbr) {
  auto& gptDisk = AddImage("gpt.img", 2);
  (void)gptDisk;
  const auto gpt = dir_ / "gpt.img";
  testkit::RunOk({"sgdisk", "-n", "1:2048:+10M", "-t", "1:0700", gpt.string()});
  AddImage("mbr.img", 3);
  const auto mbr = dir_ / "mbr.img";
  // The type 5 entry is an extended partition covering sectors 30000 to 49999. The type 83 entry,
  // 32048 to 40047, lies inside it as a logical partition, so clearing is tried on a nested table
  // too.
  testkit::WriteMbrTable(mbr, {{2048, 20480, "7"}, {30000, 20000, "5"}, {32048, 8000, "83"}});
  Refresh();
  for (Fdisk::ObjectId disk : {2u, 3u}) {
    Bag b = Request();
    EXPECT_TRUE(b.Set(Fdisk::Keys::kDiskID, ULong(disk)).IsOk());
    ASSERT_TRUE(Stage().ClearDisk(b).IsOk()) << disk;
  }
  for (const auto& image : {gpt, mbr}) {
    const testkit::RunResult probe = testkit::Run({"blkid", "-p", image.string()});
    // blkid prints PTTYPE when it recognises a partition table, so its absence means none is
    // detected.
    EXPECT_EQ(probe.out.find("PTTYPE"), std::string::npos) << image << ": " << probe.out;
    const auto sector0 = testkit::ReadBytes(image, 0, 512);
    // The bytes from 446 on are the four 16-byte table entries and the two signature bytes. The
    // boot code area before them is not checked.
    EXPECT_TRUE(std::all_of(sector0.begin() + 446, sector0.end(), [](std::uint8_t b) { return b == 0; })) << image;
  }
  // The primary and backup GPT headers are gone.
  EXPECT_EQ(testkit::ReadBytes(gpt, 512, 8), std::vector<std::uint8_t>(8, 0));
  // The backup header sits in the last sector. A 64 MiB image has 131072 sectors, so that is
  // sector 131071.
  EXPECT_EQ(testkit::ReadBytes(gpt, ((64ull << 20) - 512), 8), std::vector<std::uint8_t>(8, 0));
  // The layers were rebuilt from what the drivers hold now: nothing on either disk.
  for (auto& [id, portion] : Manager().GetHeadLayer()) {
    EXPECT_EQ(dynamic_cast<Fdisk::GptLocation*>(&portion.GetLocation()), nullptr);
    auto* m = dynamic_cast<Fdisk::MbrLocation*>(&portion.GetLocation());
    // Free space on an MBR location may remain, and a portion of another kind passes as well; only
    // an occupied MBR portion fails.
    EXPECT_TRUE(!m || portion.IsFree());
  }
}

// A new GPT on blank disks: both tools accept it, the protective partition
// covering the whole disk (capped at 0xFFFFFFFF sectors past 2 TiB).
TEST_F(OperationsTest, DeployGptOnBlankDisks) {
  struct Case {
    const char* name;
    std::uint64_t bytes;
    // The protective entry starts at sector 1, so its size is the sector count less one: 131071
    // for 64 MiB. At 3 TiB there are 6442450944 sectors, more than the 32-bit field holds, hence
    // the cap.
    std::uint64_t protectiveSize;
  };
  const std::vector<Case> cases{{"small.img", 64ull << 20, (64ull << 20) / 512 - 1},
                                {"huge.img", 3ull << 40, 0xFFFFFFFFull}};
  Fdisk::ObjectId number = 2;
  for (const Case& c : cases) AddImage(c.name, number++, c.bytes);
  Refresh();
  // The driver is run by hand here, without the stage: ProcessDisks takes in the raw layer, Deploy
  // prepares the tables, and Commit writes them.
  Fdisk::PSGptDriver gpt;
  ASSERT_TRUE(gpt.ProcessDisks(Manager().GetRawLayer(), Manager().GetRawLayer()).IsOk());
  ASSERT_TRUE(gpt.Deploy(computer_->GetDriverFactory(), computer_->GetDisks(), {}, Bag()).IsOk());
  // Nothing is written before the commit.
  EXPECT_EQ(testkit::ReadBytes(dir_ / "small.img", 0, 512), std::vector<std::uint8_t>(512, 0));
  ASSERT_TRUE(gpt.Commit().IsOk());
  for (const Case& c : cases) {
    const auto image = dir_ / c.name;
    const testkit::Verdict g = testkit::VerifyGpt(image);
    EXPECT_TRUE(g.ok && g.output.find("No problems found") != std::string::npos) << c.name << g.output;
    const testkit::Verdict m = testkit::VerifyMbr(image);
    EXPECT_TRUE(m.ok) << c.name << m.output;
    EXPECT_EQ(m.output.find("PMBR size mismatch"), std::string::npos) << c.name << m.output;
    const auto sector0 = testkit::ReadBytes(image, 0, 512);
    // The first table entry starts at byte 446. Its byte 4 is the partition type, and bytes 12 to
    // 15 are the sector count, lowest byte first.
    const std::uint8_t* e = sector0.data() + 446;
    EXPECT_EQ(e[4], 0xEE);
    // The top byte is widened before the shift because 0xFF shifted by 24 would reach the sign bit
    // of an int and spoil the 64-bit result, which matters for the capped size. For the small
    // image the bytes FF FF 01 00 give 131071.
    const std::uint64_t size = e[12] | e[13] << 8 | e[14] << 16 | std::uint64_t{e[15]} << 24;
    EXPECT_EQ(size, c.protectiveSize) << c.name;
  }
}

}  // namespace
