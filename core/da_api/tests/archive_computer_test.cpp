// Archive computers: a scripted archive reader's items shown as disks and
// partitions, grouped and ordered by point in time, and the raw disk images
// of one point in time opened as an emulated computer.
#include "core/da_api/archive_computer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/codec/mbr_codec.h"
#include "core/common/guid.h"
#include "core/da_api/commit.h"
#include "core/da_api/context.h"
#include "core/da_api/da_api.h"
#include "core/da_api/emulated_computer.h"
#include "core/da_api/errors.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/strid.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/queries.h"
#include "messages/core_da_api.h"
#include "testing/archive_fixture.h"
#include "testing/images.h"
#include "testing/recording_builder.h"
#include "testing/scripted_archive_reader.h"

namespace {

using namespace DaProp;
using testkit::ScriptDisk;
using testkit::ScriptedArchiveItem;
using testkit::ScriptedArchiveReader;
using testkit::ScriptPartition;
using testkit::ScriptPit;

std::uint64_t Address(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

class ArchiveComputerTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    // No local drives: every disk the façade sees comes from the archive.
    Drives("");
    Start();
  }

  // Opens the script as an archive computer through the façade, which owns
  // the reader from then on.
  archive_computer* Open(std::vector<ScriptedArchiveItem> script, ScriptedArchiveReader** out = nullptr,
                         bool* deleted = nullptr) {
    auto reader = std::make_unique<ScriptedArchiveReader>(std::move(script), deleted);
    if (out) *out = reader.get();
    DaSetProperty(kOpenArchive, Address(reader.release()));
    EXPECT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
    return AsArchiveComputer(DaCurrentComputer(DaCtx()));
  }

  // (PIT index, drive number) of every disk in list order.
  static std::vector<std::pair<std::uint32_t, std::uint32_t>> Order(archive_computer* c) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
    for (stddisk* d = c->FirstDisk(); d; d = d->NextDisk()) {
      archive_disk* disk = AsArchiveDisk(d);
      order.emplace_back(disk->GetArchivePitIndex(), disk->DriveNumber());
    }
    return order;
  }
};

using DiskOrder = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST_F(ArchiveComputerTest, DisksAreOrderedByPointInTimeThenNumber) {
  // Items 0 and 3 begin the points in time; the reader reports the disks of
  // each out of order.
  ScriptedArchiveItem named = ScriptDisk(2, 1000);
  named.disk.deviceNamePresent = true;
  named.disk.deviceName = u"\\Device\\Harddisk1";
  archive_computer* c = Open({ScriptPit(1), named, ScriptDisk(1, 2000), ScriptPit(2),
                              ScriptDisk(2, 3000), ScriptDisk(1, 4000)});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(DaGetProperty(kComputerArchive), 1u);
  EXPECT_EQ(Order(c), (DiskOrder{{0, 1}, {0, 2}, {3, 1}, {3, 2}}));
  EXPECT_EQ(c->FirstDisk()->SectorCount(), 2000u);
  EXPECT_EQ(c->LastPit(), 3);
  // What the disk records said: the device name that one of them recorded.
  archive_disk* namedDisk = AsArchiveDisk(c->FirstDisk()->NextDisk());
  ASSERT_EQ(namedDisk->DeviceName(), u"\\Device\\Harddisk1");
  DaSetProperty(kCurDisk, namedDisk->GetDiskNumber());
  const auto* name = reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(DaGetProperty(kDiskSysname)));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::u16string(name), u"\\Device\\Harddisk1");
  // The façade reads a disk's point in time.
  DaSetProperty(kCurDisk, c->LastDisk()->GetDiskNumber());
  EXPECT_EQ(DaGetProperty(kDiskArchivePit), 3u);
}

TEST_F(ArchiveComputerTest, EarlyPartitionsGoOnOneExtraDiskAfterTheOthers) {
  archive_computer* c = Open({ScriptPit(1), ScriptPartition(4096, 100, 7), ScriptPartition(2048, 100, 7),
                              ScriptDisk(1, 9000), ScriptDisk(2, 9000), ScriptPit(2), ScriptDisk(1, 9000)});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Order(c), (DiskOrder{{0, 1}, {0, 2}, {0, 3}, {5, 1}}));
  archive_disk* extra = AsArchiveDisk(c->FirstDisk()->NextDisk()->NextDisk());
  ASSERT_EQ(extra->Partitions().size(), 2u);
  // Its holders are ordered by first sector and answer their items.
  holder* first = extra->CurrentHolders().first;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->FirstSector(), 2048u);
  EXPECT_EQ(DaArchivePartitionItem(first), 2u);
  EXPECT_EQ(first->Next()->FirstSector(), 4096u);
  EXPECT_EQ(extra->GetSchemeCode(), 0u);
  // Without stored sectors a read fails, an invalidation does not.
  std::vector<std::uint8_t> sector(512);
  Common::Error read = extra->OpInt(Fdisk::kIoRead, 0, sector.data(), 1);
  EXPECT_EQ(read.GetCode(), Msg::Id::DaArchiveNoPlainSectors);
  EXPECT_TRUE(extra->OpInt(Fdisk::kIoInvalidate, 0, nullptr, 0).IsOk());
}

TEST_F(ArchiveComputerTest, PitNextCyclesThroughThePointsInTime) {
  ScriptedArchiveItem second = ScriptPit(0xB2);
  second.pitDescription = u"Tuesday";
  second.pitTime = 1700000000;
  second.pitType = 3;
  Open({ScriptPit(0xA1), ScriptDisk(1, 100), second, ScriptDisk(1, 100)});
  EXPECT_EQ(DaGetProperty(kArchivePitCur), 0xFFFFFFFFFFFFFFFFull);
  // No PIT is current yet: the reader's values are not there.
  EXPECT_EQ(DaGetProperty(kArchivePitTime), 0u);
  EXPECT_EQ(DaGetLastError().GetCode(), 0x2160013u);

  const std::vector<std::int64_t> expected = {0, 2, -1, 0};
  for (std::int64_t want : expected) {
    DaSetProperty(kArchivePitNext, 0);
    EXPECT_EQ(static_cast<std::int64_t>(DaGetProperty(kArchivePitCur)), want);
  }
  DaSetProperty(kArchivePitNext, 0);
  ASSERT_EQ(DaGetProperty(kArchivePitCur), 2u);
  EXPECT_EQ(DaGetProperty(kArchivePitTime), 1700000000u);
  EXPECT_EQ(DaGetProperty(kArchivePitType), 3u);
  auto* desc = reinterpret_cast<char16_t*>(static_cast<std::uintptr_t>(DaGetProperty(kArchivePitDesc)));
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(std::u16string(desc), u"Tuesday");
  delete[] desc;
  const auto* guid = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(DaGetProperty(kArchivePitUuid)));
  ASSERT_NE(guid, nullptr);
  EXPECT_EQ(guid[0], 0xB2);

  // Selection by GUID: the first PIT's, then one that no PIT has.
  GuidBytes wanted{};
  wanted.fill(0xA1);
  DaSetProperty(kArchivePitUuid, Address(wanted.data()));
  EXPECT_EQ(DaGetProperty(kArchivePitCur), 0u);
  wanted.fill(0x77);
  DaSetProperty(kArchivePitUuid, Address(wanted.data()));
  EXPECT_EQ(DaGetProperty(kArchivePitCur), 0xFFFFFFFFFFFFFFFFull);
}

TEST_F(ArchiveComputerTest, PointsInTimeBelongToArchiveComputersOnly) {
  DaSetProperty(kOpenLocal, 0);
  DaSetProperty(kArchivePitNext, 0);
  EXPECT_EQ(DaGetLastError().GetCode(), 0x2160013u);
  EXPECT_EQ(DaGetProperty(kArchivePitCur), 0xFFFFFFFFu);
  EXPECT_EQ(DaGetProperty(kComputerArchive), 0u);
}

TEST_F(ArchiveComputerTest, AStoredTableGivesTheDiskItsPartitions) {
  const auto image = dir_ / "mbr.img";
  testkit::MakeSparseFile(image, 8 * testkit::kMiB);
  testkit::WriteMbrTable(image, {{2048, 4096, "7"}, {6144, 8192, "83"}});
  archive_computer* c = Open({ScriptPit(1), ScriptDisk(1, 16384, image, 512)});
  ASSERT_NE(c, nullptr);
  archive_disk* disk = AsArchiveDisk(c->FirstDisk());
  ASSERT_TRUE(disk->HasOwnLayout());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace() && !h->IsTableHolder()) found.emplace_back(h->FirstSector(), h->SectorCount());
  }
  EXPECT_EQ(found, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2048, 4096}, {6144, 8192}}));
  EXPECT_EQ(disk->GetTableKind(kRecordCurrent), 2u);
  EXPECT_FALSE(disk->IsHybridMbr());  // not a GPT disk
}

TEST_F(ArchiveComputerTest, DamagedRecordsStillGiveADisk) {
  ScriptedArchiveItem bad = ScriptDisk(1, 100);
  bad.rawDiskRecord.assign(kDaDiskRecordBytes, 0);
  bad.rawDiskRecord[32] = 3;  // a sector size of three bytes
  ScriptedArchiveItem unterminated = ScriptDisk(1, 100);
  unterminated.rawDiskRecord.assign(kDaDiskRecordBytes, 'A');  // no text ends inside its field
  archive_computer* c = Open({ScriptPit(1), bad, unterminated, ScriptDisk(7, 500)});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Order(c).size(), 3u);
  EXPECT_EQ(c->ErrorRecord().GetCode(), 0x2160040u);
  for (stddisk* d = c->FirstDisk(); d; d = d->NextDisk()) {
    if (AsArchiveDisk(d)->DriveNumber() != 7) EXPECT_EQ(d->SectorCount(), 1u);  // nothing taken from the record
  }
}

TEST_F(ArchiveComputerTest, APartitionPastTheEndOfSectorNumbersDoesNotSizeItsDisk) {
  archive_computer* c =
      Open({ScriptPit(1), ScriptPartition(2048, 100, 7), ScriptPartition(~std::uint64_t{0} - 10, 100, 7)});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->FirstDisk()->SectorCount(), 2148u);
}

TEST_F(ArchiveComputerTest, RawImagesOfAPointInTimeOpenAsAnEmulatedComputer) {
  const auto image = dir_ / "raw.img";
  testkit::MakeSparseFile(image, 1 * testkit::kMiB);
  const std::vector<std::uint8_t> noise = testkit::NoiseBytes(testkit::kMiB, 11);
  testkit::WriteBytes(image, 0, noise.data(), noise.size());
  const std::uint64_t sectors = testkit::kMiB / 512;
  archive_computer* c = Open({ScriptPit(0x10), ScriptPartition(0, sectors, 0, image), ScriptPit(0x20),
                              ScriptDisk(1, 100, {}, 512)});
  ASSERT_NE(c, nullptr);
  archive_disk* raw = AsArchiveDisk(c->FirstDisk());
  EXPECT_EQ(raw->GetSchemeCode(), kArchiveRawSchemeCode);
  EXPECT_EQ(raw->GetTableKind(kRecordCurrent), kArchiveRawTableKind);
  EXPECT_TRUE(raw->CurrentHolders().first->IsTableHolder());

  // The second point in time holds a disk with a table: not raw.
  DaSetProperty(kArchivePitCur, 2);
  EXPECT_EQ(DaGetProperty(kArchivePitRaw), 0u);
  DaSetProperty(kArchivePitCur, 0);
  EXPECT_EQ(DaGetProperty(kArchivePitRaw), 1u);

  DaSetProperty(kOpenArchiveEmulated, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  emulated_computer* emulated = AsEmulatedComputer(DaCurrentComputer(DaCtx()));
  ASSERT_NE(emulated, nullptr);
  EXPECT_EQ(emulated->Reader()->GetName(), "10101010-1010-1010-1010-101010101010");
  auto* disk = dynamic_cast<emulated_disk*>(emulated->FirstDisk());
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->EmulatedName(), "Disk:1");
  ASSERT_EQ(disk->SectorCount(), sectors);
  std::vector<std::uint8_t> bytes(testkit::kMiB);
  ASSERT_TRUE(disk->OpInt(Fdisk::kIoRead, 0, bytes.data(), sectors).IsOk());
  EXPECT_EQ(bytes, noise);

  // Back on the archive, the second point in time gives no disks.
  DaSetProperty(kComputer, c->Id());
  ASSERT_NE(AsArchiveComputer(DaCurrentComputer(DaCtx())), nullptr);
  DaSetProperty(kArchivePitCur, 2);
  DaSetProperty(kOpenArchiveEmulated, 0);
  emulated = AsEmulatedComputer(DaCurrentComputer(DaCtx()));
  ASSERT_NE(emulated, nullptr);
  EXPECT_EQ(emulated->FirstDisk(), nullptr);
}

TEST_F(ArchiveComputerTest, BootEntriesAndTheReaderStayWithTheComputer) {
  ScriptedArchiveItem part = ScriptPartition(2048, 100, 0xEF);
  part.bootEntries = {{u"Rescue", u"\\EFI\\BOOT\\BOOTX64.EFI", {1, 2, 3}}};
  bool deleted = false;
  archive_computer* c = Open({ScriptPit(1), part}, nullptr, &deleted);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(DaGetProperty(kArchiveComputerReader), Address(c->Reader()));
  holder* h = c->FirstDisk()->CurrentHolders().first;
  std::vector<BootEntryInformation> entries;
  ASSERT_TRUE(c->GetUefiBootVariables(h, entries).IsOk());
  EXPECT_EQ(entries, part.bootEntries);
  ASSERT_TRUE(c->SetUefiBootVariables(h, {}).IsOk());
  ASSERT_TRUE(c->GetUefiBootVariables(h, entries).IsOk());
  EXPECT_TRUE(entries.empty());
  // No archive partition.
  EXPECT_EQ(c->GetUefiBootVariables(nullptr, entries).GetCode(), Msg::Id::DaArchiveObjectNotFound);
  EXPECT_FALSE(deleted);
  c->Detach();
  EXPECT_TRUE(deleted);
}

}  // namespace

namespace {

TEST_F(ArchiveComputerTest, ABackupOfAnArchivePartitionCarriesItsBootEntries) {
  ScriptedArchiveItem part = ScriptPartition(2048, 100, 0xEF);
  part.bootEntries = {{u"Rescue", u"\\EFI\\BOOT\\BOOTX64.EFI", {9}}};
  archive_computer* c = Open({ScriptPit(1), part, ScriptPartition(4096, 100, 7)});
  ASSERT_NE(c, nullptr);
  holder* first = c->FirstDisk()->CurrentHolders().first;
  ASSERT_NE(first, nullptr);
  DaSetProperty(kId, first->GetId());
  DaSetProperty(kBackupPart, 1);
  DaSetProperty(kId, first->Next()->GetId());
  DaSetProperty(kBackupPart, 1);
  testkit::RecordingBuilder builder;
  DaSetProperty(kAutoCloseArchive, 0);
  DaSetProperty(kBackupCommit, Address(&builder));
  ASSERT_TRUE(builder.committed);
  // The disk, then each passed partition followed by its boot entries.
  std::vector<std::string> order;
  for (const auto& call : builder.calls) order.push_back(call.what + ":" + std::to_string(call.id));
  const std::string one = std::to_string(first->GetId()), two = std::to_string(first->Next()->GetId());
  const std::string disk = "disk:" + std::to_string(c->FirstDisk()->GetDiskNumber());
  EXPECT_EQ(order,
            (std::vector<std::string>{disk, "partition:" + one, "boot:" + one, "partition:" + two, "boot:" + two}));
  const auto boots = builder.Of("boot");
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_EQ(boots[0].bootEntries, part.bootEntries);
  EXPECT_TRUE(boots[1].bootEntries.empty());
}

}  // namespace

namespace {

TEST_F(ArchiveComputerTest, ABackupOfAGroupVolumeNamesItsMemberDisks) {
  ScriptedArchiveItem group;
  group.kind = kArchiveItemGroupDisk;
  group.group.tableKind = 32;
  group.group.groupId = "md-7f3a";
  group.group.narrowName = "host:store";
  ScriptedArchiveItem volume = ScriptPartition(0, 4096, 0);
  volume.style = kStyleDynamic;
  volume.members = {{2048, 2048, 1}, {2048, 2048, 2}};  // one extent on each member disk
  archive_computer* c = Open({ScriptPit(1), ScriptDisk(5, 9000), ScriptDisk(6, 9000), group, volume});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Order(c), (DiskOrder{{0, 5}, {0, 6}, {0, 7}}));
  archive_disk* groupDisk = AsArchiveDisk(c->LastDisk());
  ASSERT_TRUE(groupDisk->IsDynamic());
  EXPECT_EQ(groupDisk->GetEasyVolumeText(), "md-7f3a");
  EXPECT_EQ(groupDisk->GetEasyVolumeName(), "host:store");
  // The façade names the group as its record does (the array's name with
  // its host, as the array's metadata holds it); a member disk is in no
  // group.
  const auto text = [](std::uint32_t property) {
    std::unique_ptr<char[]> taken(reinterpret_cast<char*>(DaGetProperty(property)));
    return taken ? std::string(taken.get()) : std::string("(none)");
  };
  DaSetProperty(kCurDisk, groupDisk->GetDiskNumber());
  EXPECT_EQ(DaGetProperty(kDiskPsType), 32u);
  EXPECT_EQ(text(kDiskGroupName), "host:store");
  EXPECT_EQ(text(kDiskGroupUniqueId), "md-7f3a");
  DaSetProperty(kCurDisk, c->FirstDisk()->GetDiskNumber());
  EXPECT_EQ(text(kDiskGroupName), "");
  EXPECT_EQ(text(kDiskGroupUniqueId), "");
  holder* v = groupDisk->CurrentHolders().first;
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->GetLocations().size(), 2u);
  EXPECT_EQ(v->GetLocations()[1].diskNumber, c->FirstDisk()->NextDisk()->GetDiskNumber());

  DaSetProperty(kId, v->GetId());
  DaSetProperty(kBackupPart, 1);
  testkit::RecordingBuilder builder;
  DaSetProperty(kAutoCloseArchive, 0);
  DaSetProperty(kBackupCommit, Address(&builder));
  ASSERT_TRUE(builder.committed);
  // Both member disks are passed (the volume has extents on them), then the
  // group with its members' drive numbers, then the volume.
  std::vector<std::string> order;
  for (const auto& call : builder.calls) order.push_back(call.what);
  EXPECT_EQ(order, (std::vector<std::string>{"disk", "disk", "group", "partition", "boot"}));
  const auto groups = builder.Of("group");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].group.tableKind, 32u);
  EXPECT_EQ(groups[0].group.driveNumbers, (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(groups[0].group.groupId, "md-7f3a");
  EXPECT_EQ(groups[0].group.narrowName, "host:store");
  EXPECT_EQ(builder.Of("partition")[0].id, v->GetId());
}

}  // namespace

namespace {

TEST_F(ArchiveComputerTest, AGptDiskWithASecondMbrEntryIsAHybrid) {
  const auto plain = dir_ / "gpt.img";
  const auto hybrid = dir_ / "hybrid.img";
  for (const auto& image : {plain, hybrid}) {
    testkit::MakeSparseFile(image, 8 * testkit::kMiB);
    testkit::RunOk({testkit::FindTool("sgdisk"), "-n", "1:2048:+2M", "-t", "1:0700", image.string()});
  }
  testkit::RunOk({testkit::FindTool("sgdisk"), "-h", "1", hybrid.string()});
  auto gptDisk = [](std::uint32_t number, const std::filesystem::path& image) {
    ScriptedArchiveItem it = ScriptDisk(number, 8 * testkit::kMiB / 512, image, 16384);
    it.disk.gptDiskGuid.fill(0x42);
    return it;
  };
  archive_computer* c = Open({ScriptPit(1), gptDisk(1, plain), gptDisk(2, hybrid), ScriptDisk(3, 100)});
  ASSERT_NE(c, nullptr);
  archive_disk* first = AsArchiveDisk(c->FirstDisk());
  archive_disk* second = AsArchiveDisk(first->NextDisk());
  EXPECT_EQ(first->GetTableKind(kRecordCurrent), 8u);
  EXPECT_FALSE(first->IsHybridMbr());
  EXPECT_TRUE(second->IsHybridMbr());
  // A disk without a GPT GUID never is.
  EXPECT_FALSE(AsArchiveDisk(c->LastDisk())->IsHybridMbr());
}

}  // namespace

namespace {

// Writes a FAT12 volume holding `files` into `image` at sector `start`.
void PlaceFat(const std::filesystem::path& image, std::uint64_t start, std::uint64_t sectors, const std::string& label,
              const std::map<std::string, std::string>& files) {
  const auto volume = image.parent_path() / (label + ".vol");
  testkit::MakeFat(volume, sectors * 512, label, 12, start);
  testkit::AddFatFiles(volume, files);
  testkit::CopyInto(image, start * 512, volume);
  std::filesystem::remove(volume);
}

// Copies from an archive onto one local disk, or onto the disk of an
// emulated computer whose reader tracks its changes.
class ArchiveDestinationTest : public FacadeTest {
 protected:
  // The engine started with one local disk of `bytes` holding one partition.
  void StartWithDestination(std::uint64_t bytes) {
    destination_ = dir_ / "destination.img";
    testkit::MakeSparseFile(destination_, bytes);
    testkit::WriteMbrTable(destination_, {{2048, 4096, "83"}});
    Drives("image " + destination_.string() + " bus=usb\n");
    Start();
    DaSetProperty(kCurDisk, 0);
    DaSetProperty(kDiskNextFull, 0);
    destinationNumber_ = DaGetProperty(kCurDisk);
  }

  // Makes the destination an empty disk of `bytes` of an emulated computer
  // instead; its image.
  std::filesystem::path UseEmulatedDestination(std::uint64_t bytes) {
    const auto emulated = dir_ / "emulated.img";
    testkit::MakeSparseFile(emulated, bytes);
    auto tracked = std::make_unique<testkit::CmpEmulatedReader>();
    tracked->Add(std::make_shared<testkit::CmpTrackedDisk>(emulated, emulated, "state-1"));
    DaSetProperty(kOpenEmulated, Address(tracked.release()));
    emulated_computer* computer = AsEmulatedComputer(DaCurrentComputer(DaCtx()));
    EXPECT_NE(computer, nullptr);
    if (computer) destinationNumber_ = computer->FirstDisk()->GetDiskNumber();
    return emulated;
  }

  std::filesystem::path destination_;
  std::uint64_t destinationNumber_ = 0;
};

// A disk image stored whole in an archive, copied onto a local disk.
class ArchiveRestoreTest : public ArchiveDestinationTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    StartWithDestination(4 * testkit::kMiB);
    stored_ = dir_ / "stored.img";
    noise_ = testkit::NoiseBytes(2 * testkit::kMiB, 21);
    noise_[510] = noise_[511] = 0;  // no table: the disk is copied whole
    testkit::WriteFile(stored_, noise_.data(), noise_.size());
    auto reader = std::make_unique<ScriptedArchiveReader>(std::vector<ScriptedArchiveItem>{
        ScriptPit(1), ScriptPartition(0, noise_.size() / 512, 0, stored_)});
    reader_ = reader.get();
    DaSetProperty(kOpenArchive, Address(reader.release()));
    archive_computer* c = AsArchiveComputer(DaCurrentComputer(DaCtx()));
    ASSERT_NE(c, nullptr);
    sourceNumber_ = c->FirstDisk()->GetDiskNumber();
  }

  void CopyOntoDestination(std::uint64_t restoreMode = 0) {
    DaSetProperty(kTmp, 0);  // journalled, then carried out by the commit
    DaSetProperty(kRestoreMode, restoreMode);
    DaSetProperty(kCurDisk, destinationNumber_);
    DaSetProperty(kCopyDisk, sourceNumber_);
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
    DaCommitOperations(nullptr);
  }

  std::filesystem::path stored_;
  std::vector<std::uint8_t> noise_;
  ScriptedArchiveReader* reader_ = nullptr;
  std::uint64_t sourceNumber_ = 0;
};

TEST_F(ArchiveRestoreTest, AWholeStoredDiskIsRestoredOntoTheDestination) {
  CopyOntoDestination();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  ASSERT_EQ(reader_->restores.size(), 1u);
  EXPECT_EQ(reader_->restores[0].item, 1u);
  EXPECT_EQ(testkit::ReadBytes(destination_, 0, noise_.size()), noise_);
}

TEST_F(ArchiveRestoreTest, AFailedRestoreFailsTheCopyWithTheArchivesError) {
  reader_->restoreError = Common::Error(CORVANE_HERE, 0x10FFF3, u"The archive is damaged.");
  CopyOntoDestination();
  const Common::Error error = DaGetLastError();
  EXPECT_EQ(error.GetCode(), Msg::Id::DaRecoverError);
  EXPECT_TRUE(error.FindCode(0x10FFF3).HasError());
  // No copied data is left to pass for the stored disk.
  EXPECT_NE(testkit::ReadBytes(destination_, 0, 440), std::vector<std::uint8_t>(noise_.begin(), noise_.begin() + 440));
}

}  // namespace

namespace {

// A PIT list as the host hands it over: a block made with new[].
std::uint64_t NewPitList(const std::vector<std::uint32_t>& pits) {
  auto* block = new std::uint8_t[4 + 4 * pits.size()];
  const auto count = static_cast<std::uint32_t>(pits.size());
  std::memcpy(block, &count, 4);
  if (!pits.empty()) std::memcpy(block + 4, pits.data(), 4 * pits.size());
  return Address(block);
}

TEST_F(ArchiveComputerTest, TheArchiveIsCheckedWholeOrByPointsInTime) {
  ScriptedArchiveReader* reader = nullptr;
  Open({ScriptPit(1), ScriptDisk(1, 100), ScriptPit(2), ScriptDisk(1, 100)}, &reader);
  DaSetProperty(kArchiveCheckNow, 0);
  EXPECT_TRUE(DaGetLastError().IsOk());
  DaSetProperty(kArchiveCheckPitsNow, NewPitList({2, 0}));
  EXPECT_TRUE(DaGetLastError().IsOk());
  ASSERT_EQ(reader->checks.size(), 2u);
  EXPECT_TRUE(reader->checks[0].empty());
  EXPECT_EQ(reader->checks[1], (std::vector<std::uint32_t>{2, 0}));

  // The reader's failures, each under its own message with the cause kept.
  reader->checkError = Common::Error(CORVANE_HERE, 0x10FFF4, u"A PIT's metadata is damaged.");
  DaSetProperty(kArchiveCheckPitsNow, NewPitList({2}));
  EXPECT_EQ(DaGetLastError().GetCode(), Msg::Id::DaPitCheckError);
  EXPECT_TRUE(DaGetLastError().FindCode(0x10FFF4).HasError());
  DaSetProperty(kArchiveCheckNow, 0);
  EXPECT_EQ(DaGetLastError().GetCode(), Msg::Id::DaArchiveCheckError);
}

TEST_F(ArchiveComputerTest, APlannedCheckWaitsForTheCommitAndKeepsItsList) {
  ScriptedArchiveReader* reader = nullptr;
  archive_computer* c = Open({ScriptPit(1), ScriptDisk(1, 100), ScriptPartition(2048, 100, 7)}, &reader);
  ASSERT_NE(c, nullptr);
  reader->archiveBytes = 5 * testkit::kMiB;
  DaSetProperty(kTmp, 0);
  DaSetProperty(kComputer, c->Id());  // the commit selects it again
  DaSetProperty(kArchiveCheckPits, NewPitList({0}));  // the caller's block is the command's from here on
  ASSERT_TRUE(DaGetLastError().IsOk());
  EXPECT_TRUE(reader->checks.empty());
  DaCommitOperations(nullptr);
  EXPECT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  ASSERT_EQ(reader->checks.size(), 1u);
  EXPECT_EQ(reader->checks[0], (std::vector<std::uint32_t>{0}));
  // The commit read the local disks again; the archive's model stays as built.
  const HolderList& partitions = c->LastDisk()->CurrentHolders();
  ASSERT_NE(partitions.first, nullptr);
  EXPECT_EQ(partitions.first->FirstSector(), 2048u);
  EXPECT_EQ(partitions.first, partitions.last);
}

TEST_F(ArchiveComputerTest, AnArchiveCheckNeedsAnArchiveComputer) {
  DaSetProperty(kOpenLocal, 0);
  DaSetProperty(kArchiveCheckPitsNow, NewPitList({1}));  // freed all the same
  EXPECT_EQ(DaGetLastError().GetCode(), Msg::Id::DaNoCurrentMachine);
  DaSetProperty(kArchiveCheckNow, 0);
  EXPECT_EQ(DaGetLastError().GetCode(), Msg::Id::DaNoCurrentMachine);
}

}  // namespace

namespace {

TEST_F(ArchiveRestoreTest, ADiskWhoseTableWasRecordedButNotItsSectorsIsNoCopySource) {
  const std::string before = testkit::Sha256File(destination_);
  auto reader = std::make_unique<ScriptedArchiveReader>(
      std::vector<ScriptedArchiveItem>{ScriptPit(1), ScriptDisk(1, 8192, {}, 512)});
  DaSetProperty(kOpenArchive, Address(reader.release()));
  archive_computer* c = AsArchiveComputer(DaCurrentComputer(DaCtx()));
  ASSERT_NE(c, nullptr);
  DaSetProperty(kCurDisk, destinationNumber_);
  DaSetProperty(kCopyDisk, c->FirstDisk()->GetDiskNumber());
  EXPECT_EQ(DaGetLastError().GetCode(), Msg::Id::DaNoDisk);
  DaCommitOperations(nullptr);
  EXPECT_EQ(testkit::Sha256File(destination_), before);
}

}  // namespace

namespace {

TEST_F(ArchiveComputerTest, StrIdsNameArchiveItemsByThePathsTheArchiveKnows) {
  ScriptedArchiveItem disk = ScriptDisk(1, 100);
  ScriptedArchiveItem part = ScriptPartition(2048, 100, 7);
  archive_computer* c = Open({ScriptPit(0x5C), disk, part});
  ASSERT_NE(c, nullptr);
  const std::u16string computer = ComputerStrId(c, 0);
  ASSERT_FALSE(computer.empty());
  ScriptedArchiveReader& reader = *static_cast<ScriptedArchiveReader*>(c->Reader());
  reader.items[1].path = computer + u"\\disk_a";
  reader.items[2].path = computer + u"\\vol_b";

  // A disk built from the named item.
  StrIdResolution r;
  EXPECT_EQ(FindDiskByStrId(c, computer + u"\\DISK_A", r), c->FirstDisk());
  EXPECT_EQ(r.pit, 0);
  // A partition item: no disk was built from it, the partition level finds it.
  StrIdResolution rp;
  EXPECT_EQ(FindDiskByStrId(c, computer + u"\\vol_b\\x", rp), nullptr);
  EXPECT_EQ(rp.archiveItem, std::optional<std::uint32_t>(2));
  StrIdResolution rh;
  holder* h = FindPartitionByStrId(c, computer + u"\\vol_b\\x", rh);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->FirstSector(), 2048u);
  // The façade selects it from the whole text.
  const std::u16string text = computer + u"\\vol_b\\x";
  DaSetProperty(kStrid, Address(text.c_str()));
  ASSERT_NE(DaCurrentHolder(DaCtx()), nullptr);
  EXPECT_EQ(DaCurrentHolder(DaCtx())->GetId(), h->GetId());
  // A path the archive does not know names nothing.
  StrIdResolution none;
  EXPECT_EQ(FindDiskByStrId(c, computer + u"\\other", none), nullptr);
  EXPECT_FALSE(none.archiveItem.has_value());
}

}  // namespace

namespace {

TEST_F(ArchiveComputerTest, AMountLetterIsImposedOnAnArchivePartition) {
  archive_computer* c = Open({ScriptPit(1), ScriptPartition(2048, 100, 7)});
  ASSERT_NE(c, nullptr);
  holder* h = c->FirstDisk()->CurrentHolders().first;
  DaSetProperty(kId, h->GetId());
  EXPECT_EQ(DaGetProperty(kMountLetter), 0u);
  DaSetProperty(kMountLetter, 'K');
  EXPECT_EQ(DaGetProperty(kMountLetter), static_cast<std::uint64_t>('K'));
  for (std::uint32_t scheme = 0; scheme <= 8; ++scheme) EXPECT_EQ(h->GetSchemeLetter(scheme), 'K') << scheme;
  DaSetProperty(kMountLetter, 0);
  EXPECT_EQ(h->GetArchiveFlag(), 0);
}

}  // namespace

namespace {

TEST_F(ArchiveRestoreTest, AnIncrementalRestoreOntoAnEmulatedDiskGetsTheDisksChangeTracker) {
  // The destination's reader tracks what changed since the restored state.
  const auto emulated = UseEmulatedDestination(4 * testkit::kMiB);
  CopyOntoDestination(1);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  ASSERT_EQ(reader_->restores.size(), 1u);
  EXPECT_EQ(reader_->restores[0].mode, 1u);
  EXPECT_TRUE(reader_->restores[0].withChanges);
  EXPECT_EQ(testkit::ReadBytes(emulated, 0, noise_.size()), noise_);
}

// The restore mode is set while nothing is journalled (the temporary flag)
// and then changed: each copy still restores in the mode it was planned in,
// through layout rebuilds (which reset the context's modes) and the commit.
TEST_F(ArchiveRestoreTest, EachCopyRestoresInTheModeItWasPlannedIn) {
  for (const std::uint64_t mode : {1u, 0u}) {
    DaSetProperty(kTmp, 1);
    DaSetProperty(kRestoreMode, mode);
    DaSetProperty(kTmp, 0);
    DaSetProperty(kCurDisk, destinationNumber_);
    DaSetProperty(kCopyDisk, sourceNumber_);
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
    DaSetProperty(kValidateOps, 0);
    EXPECT_EQ(DaGetProperty(kRestoreMode), mode);
  }
  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  ASSERT_EQ(reader_->restores.size(), 2u);
  EXPECT_EQ(reader_->restores[0].mode, 1u);
  EXPECT_EQ(reader_->restores[1].mode, 0u);
  EXPECT_EQ(testkit::ReadBytes(destination_, 0, noise_.size()), noise_);
}

TEST_F(ArchiveRestoreTest, AnIncrementalRestoreOntoALocalDiskHasNoChangeTracker) {
  CopyOntoDestination(1);
  ASSERT_EQ(reader_->restores.size(), 1u);
  EXPECT_EQ(reader_->restores[0].mode, 1u);
  EXPECT_FALSE(reader_->restores[0].withChanges);
}

}  // namespace

namespace {

// A disk whose archive stored its partitions only (no table, no sectors of
// the disk itself), copied onto a local disk: the destination is laid out
// afresh and every partition is restored through the archive.
class StoredPartitionsCopyTest : public ArchiveDestinationTest {
 protected:
  // The stored partitions: a primary FAT, then two logical partitions (FAT
  // and raw data) with 1 MiB in front of each for its EBR.
  static constexpr std::uint64_t kFirst = 2048, kFirstSectors = 16384;
  static constexpr std::uint64_t kSecond = 20480, kSecondSectors = 8192;
  static constexpr std::uint64_t kThird = 30720, kThirdSectors = 8192;

  void SetUp() override {
    FacadeTest::SetUp();
    StartWithDestination(32 * testkit::kMiB);

    // What the archive holds: the partitions' data at their own sectors.
    stored_ = dir_ / "stored.img";
    testkit::MakeSparseFile(stored_, 20 * testkit::kMiB);
    PlaceFat(stored_, kFirst, kFirstSectors, "ONE", testkit::SampleFiles(5, 30000, 7));
    PlaceFat(stored_, kSecond, kSecondSectors, "TWO", testkit::SampleFiles(4, 20000, 8));
    raw_ = testkit::NoiseBytes(kThirdSectors * 512, 9);
    testkit::WriteBytes(stored_, kThird * 512, raw_.data(), raw_.size());
    firstFiles_ = testkit::ReadAllFiles(stored_, kFirst);
    secondFiles_ = testkit::ReadAllFiles(stored_, kSecond);
    ASSERT_FALSE(firstFiles_.empty());
    ASSERT_FALSE(secondFiles_.empty());
  }

  std::vector<ScriptedArchiveItem> MbrScript() const {
    ScriptedArchiveItem second = ScriptPartition(kSecond, kSecondSectors, 0x01, stored_);
    second.logical = true;
    ScriptedArchiveItem third = ScriptPartition(kThird, kThirdSectors, 0x83, stored_);
    third.logical = true;
    return {ScriptPit(1), ScriptPartition(kFirst, kFirstSectors, 0x01, stored_), second, third};
  }

  // Opens the script as an archive computer; the number of its disk.
  std::uint64_t OpenArchive(std::vector<ScriptedArchiveItem> script) {
    auto reader = std::make_unique<ScriptedArchiveReader>(std::move(script));
    reader_ = reader.get();
    DaSetProperty(kOpenArchive, Address(reader.release()));
    archive_computer* c = AsArchiveComputer(DaCurrentComputer(DaCtx()));
    EXPECT_NE(c, nullptr);
    return c ? c->FirstDisk()->GetDiskNumber() : 0;
  }

  // Plans the copy of disk `source` onto the current destination and commits it.
  void Copy(std::uint64_t source, std::uint64_t restoreMode = 0, std::uint32_t mode = kCopyDisk) {
    DaSetProperty(kTmp, 0);
    DaSetProperty(kRestoreMode, restoreMode);
    DaSetProperty(kCurDisk, destinationNumber_);
    DaSetProperty(mode, source);
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
    DaCommitOperations(nullptr);
  }

  std::filesystem::path stored_;
  std::vector<std::uint8_t> raw_;
  std::map<std::string, std::string> firstFiles_, secondFiles_;
  ScriptedArchiveReader* reader_ = nullptr;
};

// The restored value of each destination partition, by first sector, once
// the copy has restored the partitions (it then tells the edit hook that it
// goes on with the rest of the disk).
std::uint64_t g_storedDestination = 0;
std::map<std::uint64_t, std::uint32_t> g_storedRestored;

std::uint32_t RecordStoredRestored(std::uint32_t number, std::uint32_t) {
  if (number != kCopyDisk) return 0;
  stddisk* disk = FindDiskByNumber(static_cast<std::uint32_t>(g_storedDestination));
  for (holder* h = disk ? disk->CurrentHolders().first : nullptr; h; h = h->Next()) {
    std::shared_ptr<virt_fs> data = GetHolderUserData(h);
    if (h->OccupiesSpace() && h->GetMbrType() != 0x0F && data) g_storedRestored[h->FirstSector()] = data->restored;
  }
  return 0;
}

// A partition restored from the archive names the stored partition by its id.
TEST_F(StoredPartitionsCopyTest, EachRestoredPartitionNamesTheStoredPartition) {
  const std::uint64_t source = OpenArchive(MbrScript());
  std::map<std::uint64_t, std::uint32_t> stored;
  for (holder* h = FindDiskByNumber(static_cast<std::uint32_t>(source))->CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace()) stored[h->FirstSector()] = h->GetId();
  }
  ASSERT_EQ(stored.size(), 3u);
  g_storedDestination = destinationNumber_;
  g_storedRestored.clear();
  DaSetEditHook(RecordStoredRestored);
  Copy(source);
  DaSetEditHook(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  EXPECT_EQ(g_storedRestored, stored);
}

TEST_F(StoredPartitionsCopyTest, AnMbrDiskOfStoredPartitionsIsLaidOutAndRestoredPartitionByPartition) {
  Copy(OpenArchive(MbrScript()));
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();

  // sfdisk reads the stored extents and types back, the logical partitions
  // inside one extended partition that starts at the first one's EBR.
  const testkit::TableDump table = testkit::ReadTable(destination_);
  EXPECT_EQ(table.label, "dos");
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> found;
  for (const testkit::TableEntry& e : table.partitions) found.emplace_back(e.start, e.size, e.type);
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> expected = {
      {kFirst, kFirstSectors, "1"},
      {kSecond - 2048, kThird + kThirdSectors - (kSecond - 2048), "f"},
      {kSecond, kSecondSectors, "1"},
      {kThird, kThirdSectors, "83"}};
  EXPECT_EQ(found, expected);

  // Every partition's data came from the archive, in layout order.
  ASSERT_EQ(reader_->restores.size(), 3u);
  EXPECT_EQ(reader_->restores[0].item, 1u);
  EXPECT_EQ(reader_->restores[1].item, 2u);
  EXPECT_EQ(reader_->restores[2].item, 3u);
  EXPECT_EQ(testkit::ReadAllFiles(destination_, kFirst), firstFiles_);
  EXPECT_EQ(testkit::ReadAllFiles(destination_, kSecond), secondFiles_);
  EXPECT_TRUE(testkit::CheckFatAt(destination_, kFirst, kFirstSectors, dir_.path()).ok);
  EXPECT_TRUE(testkit::CheckFatAt(destination_, kSecond, kSecondSectors, dir_.path()).ok);
  EXPECT_EQ(testkit::ReadBytes(destination_, kThird * 512, raw_.size()), raw_);
}

TEST_F(StoredPartitionsCopyTest, AGptDiskOfStoredPartitionsKeepsTheirTypesGuidsAndAttributes) {
  const auto guid = [](const char* text) {
    Common::Guid g;
    EXPECT_TRUE(Common::StringToGuid(g, text)) << text;
    GuidBytes bytes{};
    const auto b = g.ToBytes();
    std::copy(b.begin(), b.end(), bytes.begin());
    return bytes;
  };
  const GuidBytes basic = guid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  const GuidBytes linux = guid("0FC63DAF-8483-4772-8E79-3D69D8477DE4");
  const GuidBytes own = guid("6D2A6C53-1B1B-4C4A-9E55-2E1F5C0C7A11");
  ScriptedArchiveItem first = ScriptPartition(kFirst, kFirstSectors, 0x07, stored_);
  first.style = 8;
  first.typeGuid = basic;
  first.partitionGuid = own;
  first.gptAttributes = 1ull << 63;
  ScriptedArchiveItem third = ScriptPartition(kThird, kThirdSectors, 0x83, stored_);
  third.style = 8;
  third.typeGuid = linux;
  // The copy that keeps the source's GUIDs.
  Copy(OpenArchive({ScriptPit(1), first, third}), 0, kCopyDiskDangerous);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();

  const testkit::TableDump table = testkit::ReadTable(destination_);
  EXPECT_EQ(table.label, "gpt");
  ASSERT_EQ(table.partitions.size(), 2u);  // no reserved partition of a new GPT in between
  EXPECT_EQ(table.partitions[0].start, kFirst);
  EXPECT_EQ(table.partitions[0].size, kFirstSectors);
  EXPECT_EQ(table.partitions[0].type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  EXPECT_EQ(table.partitions[0].uuid, "6D2A6C53-1B1B-4C4A-9E55-2E1F5C0C7A11");
  EXPECT_EQ(table.partitions[1].start, kThird);
  EXPECT_EQ(table.partitions[1].type, "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
  EXPECT_NE(table.partitions[1].uuid, "00000000-0000-0000-0000-000000000000");  // none was stored: a new one
  EXPECT_NE(testkit::RunOk({"sgdisk", "-i", "1", destination_.string()}).find("Attribute flags: 8000000000000000"),
            std::string::npos);
  EXPECT_NE(testkit::RunOk({"sgdisk", "-v", destination_.string()}).find("No problems found"), std::string::npos);
  EXPECT_EQ(testkit::ReadAllFiles(destination_, kFirst), firstFiles_);
  EXPECT_EQ(testkit::ReadBytes(destination_, kThird * 512, raw_.size()), raw_);
}

// The letters the planned copy gives the destination's partitions, by first
// sector: (letter or 0, explicit flag).
std::map<std::uint64_t, std::pair<std::uint8_t, std::uint8_t>> CopiedLetters(std::uint64_t diskNumber) {
  std::map<std::uint64_t, std::pair<std::uint8_t, std::uint8_t>> letters;
  stddisk* disk = FindDiskByNumber(static_cast<std::uint32_t>(diskNumber));
  for (holder* h = disk ? disk->CurrentHolders().first : nullptr; h; h = h->Next()) {
    if (!h->OccupiesSpace()) continue;
    std::shared_ptr<virt_fs> data = GetHolderUserData(h);
    if (!data) continue;
    const std::uint8_t shown = h->GetLetter() == kNoLetter ? 0 : h->GetLetter();
    EXPECT_EQ(shown, data->letter) << h->FirstSector();
    letters[h->FirstSector()] = {data->letter, data->explicitLetter};
  }
  return letters;
}

TEST_F(StoredPartitionsCopyTest, CopiedPartitionsTakeTheirStoredLettersWhereTheyAreFree) {
  std::vector<ScriptedArchiveItem> script = MbrScript();
  script[1].letter = 'K';  // FAT, free on the destination's computer
  script[3].letter = 'L';  // raw data, a type the system gives no letter by itself
  const std::uint64_t source = OpenArchive(script);
  DaSetProperty(kTmp, 0);
  DaSetProperty(kCurDisk, destinationNumber_);
  DaSetProperty(kCopyDisk, source);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  // A FAT partition stored without a letter gets none, and says that this
  // was asked for; a letter on a type the system does not mount is explicit.
  const std::map<std::uint64_t, std::pair<std::uint8_t, std::uint8_t>> expected = {
      {kFirst, {'K', 0}}, {kSecond, {0, 1}}, {kThird, {'L', 1}}};
  EXPECT_EQ(CopiedLetters(destinationNumber_), expected);
}

TEST_F(StoredPartitionsCopyTest, AFailedRestoreFailsTheCopyAndLeavesTheDestinationEmpty) {
  const std::uint64_t source = OpenArchive(MbrScript());
  reader_->restoreError = Common::Error(CORVANE_HERE, 0x10FFF3, u"The archive is damaged.");
  Copy(source);
  const Common::Error error = DaGetLastError();
  EXPECT_EQ(error.GetCode(), Msg::Id::DaFormatResizeError);
  EXPECT_TRUE(error.FindCode(0x10FFF3).HasError());
  EXPECT_EQ(reader_->restores.size(), 1u);  // the first failure ends the copy
  EXPECT_TRUE(testkit::ReadTable(destination_).partitions.empty());
  // Nothing restored, nothing for the archive to finish.
  EXPECT_TRUE(reader_->finishedRestores.empty());
}

TEST_F(StoredPartitionsCopyTest, ACancelDuringARestoreEndsTheCopyWithAnEmptyDestination) {
  const std::uint64_t source = OpenArchive(MbrScript());
  // The client asks to stop while the first partition is restored.
  reader_->duringRestore = [](const resizer::PartitionParameters& destination) {
    *destination.cancelFlag = 1;
  };
  Copy(source);
  EXPECT_EQ(reader_->restores.size(), 1u);
  EXPECT_TRUE(testkit::ReadTable(destination_).partitions.empty());
}

// Once the commit is through, the archive is asked to complete its work and
// receives, in one batch, every partition restored from it paired with the
// holder that now holds it; the pairs do not wait for a later commit.
TEST_F(StoredPartitionsCopyTest, TheCommitHandsTheArchiveEveryPartitionRestoredFromIt) {
  Copy(OpenArchive(MbrScript()));
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  EXPECT_EQ(reader_->completions, 1);
  const auto disk = static_cast<std::uint32_t>(destinationNumber_);
  using Finished = ScriptedArchiveReader::FinishedRestore;
  const std::vector<std::vector<Finished>> expected = {
      {{1, kFirst, disk}, {2, kSecond, disk}, {3, kThird, disk}}};
  EXPECT_EQ(reader_->finishedRestores, expected);

  DaCommitOperations(nullptr);
  EXPECT_EQ(reader_->finishedRestores.size(), 1u);
}

std::vector<Common::Error> g_archiveHookErrors;
std::uint32_t RecordArchiveHookError(std::uint32_t, std::uint32_t, std::uint32_t, const Common::Error& error) {
  g_archiveHookErrors.push_back(error);
  return 0;
}

// The archive refusing to complete its work, or to finish the restored
// partitions, fails the commit with 0x2160008 and the archive's error; the
// error hook hears of it. The restored data stays on the destination.
class ArchiveFinishFailureTest : public StoredPartitionsCopyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ArchiveFinishFailureTest, FailsTheCommitWithTheArchivesError) {
  const std::uint64_t source = OpenArchive(MbrScript());
  const Common::Error cause(CORVANE_HERE, 0x10FFF4, u"The archive cannot be closed.");
  (GetParam() ? reader_->completeError : reader_->finishError) = cause;
  g_archiveHookErrors.clear();
  DaSetErrorHook(RecordArchiveHookError);
  Copy(source);
  DaSetErrorHook(nullptr);

  const Common::Error error = DaGetLastError();
  EXPECT_EQ(error.GetCode(), Msg::Id::DaFormatResizeError);
  EXPECT_TRUE(error.FindCode(0x10FFF4).HasError());
  ASSERT_EQ(g_archiveHookErrors.size(), 1u);
  EXPECT_EQ(g_archiveHookErrors[0].GetCode(), Msg::Id::DaFormatResizeError);
  EXPECT_TRUE(g_archiveHookErrors[0].FindCode(0x10FFF4).HasError());
  EXPECT_EQ(reader_->finishedRestores.size(), 1u);
  EXPECT_EQ(testkit::ReadAllFiles(destination_, kFirst), firstFiles_);
}

INSTANTIATE_TEST_SUITE_P(CompletionOrRestores, ArchiveFinishFailureTest, ::testing::Bool());

TEST_F(StoredPartitionsCopyTest, ALogicalPartitionWithoutRoomForItsEbrIsRefusedBeforeAnythingIsWritten) {
  const std::string before = testkit::Sha256File(destination_);
  ScriptedArchiveItem second = ScriptPartition(kFirst + kFirstSectors, kSecondSectors, 0x83, stored_);
  second.logical = true;
  const std::uint64_t source = OpenArchive({ScriptPit(1), ScriptPartition(kFirst, kFirstSectors, 0x06, stored_), second});
  DaSetProperty(kTmp, 0);
  DaSetProperty(kCurDisk, destinationNumber_);
  DaSetProperty(kCopyDisk, source);
  EXPECT_EQ(DaGetLastError().GetCode(), Msg::Id::DaNoDisk);
  DaCommitOperations(nullptr);
  EXPECT_TRUE(reader_->restores.empty());
  EXPECT_EQ(testkit::Sha256File(destination_), before);
}

TEST_F(StoredPartitionsCopyTest, AnIncrementalRestoreTracksEachPartitionOfAnEmulatedDestination) {
  const auto emulated = UseEmulatedDestination(32 * testkit::kMiB);
  Copy(OpenArchive(MbrScript()), 1);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  ASSERT_EQ(reader_->restores.size(), 3u);
  for (const ScriptedArchiveReader::Restore& r : reader_->restores) {
    EXPECT_EQ(r.mode, 1u);
    EXPECT_TRUE(r.withChanges);
  }
  EXPECT_EQ(testkit::ReadAllFiles(emulated, kFirst), firstFiles_);
}

}  // namespace

namespace {

std::vector<std::uint32_t> g_edits;
std::uint32_t RecordEdit(std::uint32_t number, std::uint32_t) {
  g_edits.push_back(number);
  return 0;
}

// A disk whose archive recorded its table and the areas outside its
// partitions but carries only two of its three partitions: A (FAT, stored
// by its data) and C (raw, stored whole). B was left out of the backup; the
// destination holds a partition of its own exactly there, which the copy
// keeps with its data and id.
class CarriedPartitionsCopyTest : public ArchiveDestinationTest {
 protected:
  static constexpr std::uint64_t kA = 2048, kASectors = 16384;
  static constexpr std::uint64_t kB = 20480, kBSectors = 8192;
  static constexpr std::uint64_t kC = 30720, kCSectors = 8192;
  static constexpr std::uint64_t kDiskBytes = 32 * testkit::kMiB;
  // What the archive reports: A's file-system figures and the disk's
  // used-size count.
  static constexpr std::uint64_t kAFsSectors = 16384, kASectorsPerCluster = 4, kAFreeClusters = 1000;
  static constexpr std::uint64_t kUsedSectors = 3000;

  // Set by a test's own fixture before SetUp: the destination has nothing
  // where B lies (the copy makes B afresh), and the recorded sector 0 carries
  // a boot-manager record (14-byte form) that starts code inside B.
  bool destinationWithoutB_ = false;
  bool bootRecordInB_ = false;

  void SetUp() override {
    FacadeTest::SetUp();
    g_edits.clear();
    // The destination: a partition of its own where B lies, full of data
    // that must survive the copy, and one in A's way.
    destination_ = dir_ / "destination.img";
    testkit::MakeSparseFile(destination_, kDiskBytes);
    if (destinationWithoutB_) {
      testkit::WriteMbrTable(destination_, {{kA, 4096, "83"}});
    } else {
      testkit::WriteMbrTable(destination_, {{kA, 4096, "83"}, {kB, kBSectors, "1"}});
      PlaceFat(destination_, kB, kBSectors, "KEPT", testkit::SampleFiles(5, 20000, 41));
      keptBytes_ = testkit::ReadBytes(destination_, kB * 512, kBSectors * 512);
      keptFiles_ = testkit::ReadAllFiles(destination_, kB);
      ASSERT_FALSE(keptFiles_.empty());
    }
    Drives("image " + destination_.string() + " bus=usb\n");
    Start();
    DaSetProperty(kCurDisk, 0);
    DaSetProperty(kDiskNextFull, 0);
    destinationNumber_ = DaGetProperty(kCurDisk);
    stddisk* destination = FindDiskByNumber(static_cast<std::uint32_t>(destinationNumber_));
    ASSERT_NE(destination, nullptr);
    for (holder* h = destination->CurrentHolders().first; h; h = h->Next()) {
      if (h->OccupiesSpace() && h->FirstSector() == kB) keptId_ = h->GetId();
    }
    ASSERT_EQ(keptId_ != 0, !destinationWithoutB_);

    // The recorded table with boot code in the gap behind it and the copy
    // marker in sector 7; nothing of the partitions' data.
    table_ = dir_ / "table.img";
    testkit::MakeSparseFile(table_, kDiskBytes);
    testkit::WriteMbrTable(table_, {{kA, kASectors, "1"}, {kB, kBSectors, "1"}, {kC, kCSectors, "83"}});
    const std::uint8_t signature[4] = {0x10, 0x20, 0x30, 0x40};
    testkit::WriteBytes(table_, 440, signature, 4);
    if (bootRecordInB_) {
      std::vector<std::uint8_t> sector0 = testkit::ReadBytes(table_, 0, 512);
      Codec::BootRecord boot;
      boot.sector = static_cast<std::uint32_t>(kB + 1);
      boot.biosDisk = 0x80;
      Codec::EncodeBootRecord(boot, sector0);
      ASSERT_EQ(Codec::DecodeBootRecord(sector0).form, Codec::BootRecord::kShort);
      testkit::WriteBytes(table_, 0, sector0.data(), sector0.size());
    }
    gap_ = testkit::NoiseBytes((kA - 1) * 512, 42);
    std::memcpy(gap_.data() + 6 * 512, "GATEPART", 8);
    testkit::WriteBytes(table_, 512, gap_.data(), gap_.size());

    // The partitions' stored data.
    data_ = dir_ / "data.img";
    testkit::MakeSparseFile(data_, kDiskBytes);
    PlaceFat(data_, kA, kASectors, "CARRIED", testkit::SampleFiles(6, 30000, 43));
    raw_ = testkit::NoiseBytes(kCSectors * 512, 44);
    testkit::WriteBytes(data_, kC * 512, raw_.data(), raw_.size());
    files_ = testkit::ReadAllFiles(data_, kA);
    ASSERT_FALSE(files_.empty());

    ScriptedArchiveItem disk = ScriptDisk(1, kDiskBytes / 512, table_, 512);
    disk.disk.plainSectorsMissing = true;  // the image holds the table and outside areas only
    disk.outsideAreas = {{0, kA}};
    disk.usedSectors = kUsedSectors;
    ScriptedArchiveItem a = ScriptPartition(kA, kASectors, 0x01, data_);
    a.fsKind = resizer::kFSFAT16;
    a.fsSectors = kAFsSectors;
    a.sectorsPerBlock = kASectorsPerCluster;
    a.freeBlocks = kAFreeClusters;
    ScriptedArchiveItem c = ScriptPartition(kC, kCSectors, 0x83, data_);
    c.storedWhole = true;
    auto reader = std::make_unique<ScriptedArchiveReader>(std::vector<ScriptedArchiveItem>{ScriptPit(1), disk, a, c});
    reader_ = reader.get();
    DaSetProperty(kOpenArchive, Address(reader.release()));
    archive_computer* computer = AsArchiveComputer(DaCurrentComputer(DaCtx()));
    ASSERT_NE(computer, nullptr);
    archive_disk* source = AsArchiveDisk(computer->FirstDisk());
    ASSERT_TRUE(source->CarriesOutsideAreas());
    sourceNumber_ = source->GetDiskNumber();
    DaSetEditHook(RecordEdit);
  }
  void TearDown() override {
    DaSetEditHook(nullptr);
    ArchiveDestinationTest::TearDown();
  }

  void Plan() {
    DaSetProperty(kTmp, 0);
    DaSetProperty(kCurDisk, destinationNumber_);
    DaSetProperty(kCopyDisk, sourceNumber_);
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  }

  // The planned operations as the façade lists them: (code, duration), the
  // deletes of the destination's old partitions left out.
  static std::vector<std::pair<std::uint64_t, std::uint64_t>> PlannedOperations() {
    DaSetProperty(kOpMode, 1);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ops;
    const std::uint64_t count = DaGetProperty(kOpLen);
    DaSetProperty(kOpNext, 0);
    for (std::uint64_t i = 0; i < count; ++i, DaSetProperty(kOpNext, 1)) {
      if (DaGetProperty(kOpCode) == kDelete) continue;
      ops.emplace_back(DaGetProperty(kOpCode), DaGetProperty(kOpDuration));
    }
    DaSetProperty(kOpMode, 0);
    return ops;
  }

  std::filesystem::path table_, data_;
  std::vector<std::uint8_t> keptBytes_, gap_, raw_;
  std::map<std::string, std::string> files_, keptFiles_;
  std::uint32_t keptId_ = 0;
  ScriptedArchiveReader* reader_ = nullptr;
  std::uint64_t sourceNumber_ = 0;
};

TEST_F(CarriedPartitionsCopyTest, ThePlanRestoresFilesKeepsThePartitionLeftOutAndWeighsTheOutsideAreas) {
  Plan();
  // The partition left out of the backup is the destination's own, id and all.
  stddisk* destination = FindDiskByNumber(static_cast<std::uint32_t>(destinationNumber_));
  std::vector<std::pair<std::uint64_t, std::uint32_t>> planned;
  for (holder* h = destination->CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace()) planned.emplace_back(h->FirstSector(), h->GetId());
  }
  ASSERT_EQ(planned.size(), 3u);
  EXPECT_EQ(planned[1], std::make_pair(kB, keptId_));

  // A, stored by its data, becomes a new partition whose files the restore
  // brings back, weighed by its used data read and written; C, stored
  // whole, is a clone weighed by both extents; B is not an operation; the
  // outside areas weigh the archive's used-size count.
  const std::uint64_t usedA = kAFsSectors - kASectorsPerCluster * kAFreeClusters;
  // The new partition weighs its used data and its table, twice over.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {kCreate, (usedA + 4) * 512},
      {kClone, (kCSectors + kCSectors) * 512},
      {kCopyDisk, kUsedSectors * 512},
      {kRestoreFiles, 2 * usedA * 512}};
  EXPECT_EQ(PlannedOperations(), expected);
  EXPECT_TRUE(reader_->restores.empty());
}

TEST_F(CarriedPartitionsCopyTest, TheCommitRestoresTheCarriedPartitionsAndTheOutsideAreasAndKeepsTheRest) {
  Plan();
  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();

  // The destination's table is the recorded one (sfdisk), with its signature.
  const testkit::TableDump want = testkit::ReadTable(table_);
  const testkit::TableDump got = testkit::ReadTable(destination_);
  EXPECT_EQ(got.label, "dos");
  ASSERT_EQ(got.partitions.size(), want.partitions.size());
  for (std::size_t i = 0; i < want.partitions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.partitions[i].start, want.partitions[i].start);
    EXPECT_EQ(got.partitions[i].size, want.partitions[i].size);
    EXPECT_EQ(got.partitions[i].type, want.partitions[i].type);
  }
  EXPECT_EQ(got.id, want.id);

  // A and C came from the archive, B stayed as it was.
  ASSERT_EQ(reader_->restores.size(), 2u);
  EXPECT_EQ(reader_->restores[0].item, 2u);
  EXPECT_EQ(reader_->restores[1].item, 3u);
  EXPECT_EQ(testkit::ReadAllFiles(destination_, kA), files_);
  const testkit::Verdict fsck = testkit::CheckFatAt(destination_, kA, kASectors, dir_.path());
  EXPECT_TRUE(fsck.ok) << fsck.output;
  EXPECT_EQ(testkit::ReadAllFiles(destination_, kB), keptFiles_);
  EXPECT_EQ(testkit::ReadBytes(destination_, kB * 512, keptBytes_.size()), keptBytes_);
  EXPECT_EQ(testkit::ReadBytes(destination_, kC * 512, raw_.size()), raw_);

  // The outside areas came from the archive, the copy marker cleared.
  ASSERT_EQ(reader_->outsideRestores.size(), 1u);
  EXPECT_EQ(reader_->outsideRestores[0].item, 1u);
  std::vector<std::uint8_t> gap = gap_;
  std::memset(gap.data() + 6 * 512, 0, 8);
  EXPECT_EQ(testkit::ReadBytes(destination_, 512, gap.size()), gap);

  // The client heard that files were restored, after the commit's own notice.
  const auto commit = std::find(g_edits.begin(), g_edits.end(), kCommit);
  ASSERT_NE(commit, g_edits.end());
  EXPECT_NE(std::find(commit, g_edits.end(), kRestoreFiles), g_edits.end());
}

// The recorded boot record starts code inside B, which the copy makes afresh
// (no stored data, nothing kept): the record is cleared on the destination
// and B is noted as the copy's advanced-boot partition.
class CarriedCopyBootRecordTest : public CarriedPartitionsCopyTest {
 protected:
  CarriedCopyBootRecordTest() {
    destinationWithoutB_ = true;
    bootRecordInB_ = true;
  }
};

TEST_F(CarriedCopyBootRecordTest, ABootRecordIntoAPartitionMadeAfreshIsCleared) {
  DaCtx().advBootPartition = 0;
  Plan();
  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();

  stddisk* destination = FindDiskByNumber(static_cast<std::uint32_t>(destinationNumber_));
  std::uint32_t madeB = 0;
  for (holder* h = destination->CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace() && h->FirstSector() == kB) madeB = h->GetId();
  }
  ASSERT_NE(madeB, 0u);
  EXPECT_EQ(DaCtx().advBootPartition, madeB);

  // Sector 0: no boot record any more (the boot code in front of it is the
  // engine's own again); the signature and the table are the recorded ones.
  const std::vector<std::uint8_t> got = testkit::ReadBytes(destination_, 0, 512);
  const std::vector<std::uint8_t> want = testkit::ReadBytes(table_, 0, 512);
  const Codec::BootRecord left = Codec::DecodeBootRecord(got);
  EXPECT_TRUE(left.form == Codec::BootRecord::kAbsent || left.biosDisk == 0) << int(left.form);
  EXPECT_TRUE(std::equal(got.begin() + 440, got.end(), want.begin() + 440));
  EXPECT_EQ(testkit::ReadAllFiles(destination_, kA), files_);
}

TEST_F(CarriedPartitionsCopyTest, TheSourceDiskReadsItsOutsideAreasButNothingInsideAPartition) {
  stddisk* source = FindDiskByNumber(static_cast<std::uint32_t>(sourceNumber_));
  std::vector<std::uint8_t> sector(512);
  ASSERT_TRUE(source->IoOp(Fdisk::kIoRead, 1, sector.data(), 1).IsOk());
  EXPECT_EQ(sector, std::vector<std::uint8_t>(gap_.begin(), gap_.begin() + 512));
  // A partition's sectors, carried or not, are not behind the stored disk:
  // reading them fails rather than giving zeros for data.
  for (std::uint64_t at : {kA, kB + 5, kC + kCSectors - 1}) {
    EXPECT_EQ(source->IoOp(Fdisk::kIoRead, at, sector.data(), 1).GetCode(), Msg::Id::DaArchiveNoPlainSectors) << at;
  }
  EXPECT_TRUE(source->IoOp(Fdisk::kIoRead, kA - 1, sector.data(), 1).IsOk());
}

TEST_F(CarriedPartitionsCopyTest, AFailedRestoreOfTheOutsideAreasLeavesTheDestinationCleared) {
  reader_->outsideError = Common::Error(CORVANE_HERE, 0x10FFF4, u"The archive's disk areas are damaged.");
  Plan();
  DaCommitOperations(nullptr);
  const Common::Error error = DaGetLastError();
  EXPECT_EQ(error.GetCode(), Msg::Id::DaRecoverError);
  EXPECT_TRUE(error.FindCode(0x10FFF4).HasError());
  const testkit::TableDump table = testkit::ReadTable(destination_);
  EXPECT_EQ(table.label, "dos");
  EXPECT_TRUE(table.partitions.empty());
}

}  // namespace
