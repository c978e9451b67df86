// The live OS-side disk model over drive-table images (MBR and GPT, 512- and
// 4096-byte sectors, a USB disk with BIOS number 0x80 and a SATA disk with
// 0x81): its walk against sfdisk, fdisk and blkid, its sector access and
// boot redirection against od and sha256sum, and the selection it gives back.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "core/codec/mbr_codec.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/da_api/zarn/zarn_da/simple_disk.h"
#include "core/fdisk/bootcode/bootcode.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/volume.h"
#include "core/file/dir.h"
#include "core/file/file.h"
#include "testing/fdisk_images.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/recording_disk.h"
#include "testing/xfs_images.h"

namespace {

namespace fs = std::filesystem;
using namespace DaProp;
using namespace zarn;

constexpr std::uint64_t kDiskBytes = 64 * testkit::kMiB;

// A 4096-byte-sector disk of fdisk: FAT16 at sector 256 (32 MiB), NTFS after it.
void MakeDisk4096(const fs::path& image, bool gpt) {
  constexpr std::uint64_t kStart = 256, kSectors = 8192;
  const std::string commands = gpt ? "g\nn\n1\n256\n+8191\nn\n2\n\n\nt\n1\n11\nt\n2\n11\nw\n"
                                   : "o\nn\np\n1\n256\n+8191\nn\np\n2\n\n\nt\n1\n6\nt\n2\n7\nw\n";
  testkit::MakeFdiskImage(image, kDiskBytes, commands, 4096);
  const testkit::TableDump table = testkit::FdiskList(image, 4096);
  testkit::TempDir scratch;
  const fs::path fat = scratch / "fat";
  testkit::RunOk({"mkfs.fat", "-F", "16", "-S", "4096", "-s", "1", "-i", "5E6F7A8B", "-n", "SMALL", "-h",
                  std::to_string(kStart), "-C", fat.string(), std::to_string(kSectors * 4)});
  testkit::CopyInto(image, kStart * 4096, fat);
  const testkit::TableEntry& second = table.partitions.at(1);
  testkit::MakeNtfsVolume(scratch / "ntfs", second.size * 4096, {4096, 0, "BIG", second.start});
  testkit::CopyInto(image, second.start * 4096, scratch / "ntfs");
}

// An MBR disk with one XFS volume (at sector 2048) holding kXfsFile.
constexpr std::uint64_t kXfsBytes = 300 * testkit::kMiB;
constexpr char kXfsFile[] = "xfs file\n";
void MakeXfsDisk(const fs::path& image) {
  testkit::TempDir scratch;
  testkit::WriteFile(scratch / "file", kXfsFile);
  testkit::XfsProtoEntry root{.name = "", .type = 'd', .mode = 0755};
  root.children = {{.name = "hello.txt", .source = (scratch / "file").string()}};
  testkit::WriteFile(scratch / "proto", testkit::XfsProtoText(root));
  testkit::MakeXfs(scratch / "xfs", kXfsBytes, {"-m", "crc=1,bigtime=0"}, scratch / "proto");
  testkit::MakeSparseFile(image, kXfsBytes + 2 * testkit::kMiB);
  testkit::WriteMbrTable(image, {{2048, kXfsBytes / 512, "83"}});
  testkit::CopyInto(image, 2048 * 512, scratch / "xfs");
}

// The images, made once per build: mbr512, gpt512, mbr4096, gpt4096 and an
// MBR disk without partitions, an MBR disk with an XFS volume.
fs::path Images() {
  return testkit::SharedFixture("live_model_images", "3", [](const fs::path& folder) {
    testkit::MakeSampleUsbDisk(folder / "mbr512.img", 64, 16, {{"A.TXT", "a"}});
    testkit::MakeSampleUsbDisk(folder / "gpt512.img", 64, 16, {{"A.TXT", "a"}}, "CORVANE PX", true);
    MakeDisk4096(folder / "mbr4096.img", false);
    MakeDisk4096(folder / "gpt4096.img", true);
    testkit::MakeSparseFile(folder / "empty.img", kDiskBytes);
    testkit::RunOk({"sfdisk", "--quiet", (folder / "empty.img").string()}, "label: dos\n");
    MakeXfsDisk(folder / "xfs.img");
  });
}

std::string Hex(const std::string& bytes, bool reversed) {
  std::string out;
  char digits[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(bytes[reversed ? bytes.size() - 1 - i : i]);
    std::snprintf(digits, sizeof digits, "%02X", b);
    out += digits;
  }
  return out;
}

// A GUID in the usual text form, upper case (the first three fields little-endian).
std::string GuidText(const Guid& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

std::uint64_t IdOf(const std::shared_ptr<partition_info>& p) {
  auto* live = dynamic_cast<da1_partition_info*>(p.get());
  return live ? live->PartitionId() : 0;
}

// A volume that counts the locks a write takes and gives back.
class CountingVolume : public vol_handler {
 public:
  CountingVolume(std::uint32_t lockState, bool lockFails) : vol_handler(lockState), lockFails_(lockFails) {}
  Common::Error VolLockFull() override {
    ++locks;
    return lockFails_ ? Common::Error(CORVANE_HERE, 0x100555, u"in use") : Common::Error();
  }
  Common::Error VolUnlock() override {
    ++unlocks;
    return {};
  }
  int locks = 0, unlocks = 0;

 private:
  bool lockFails_;
};

class LiveModelTest : public FacadeTest {
 protected:
  // Copies the images into the test's folder and starts the façade on them.
  void StartOn(const std::vector<std::pair<std::string, std::string>>& drives) {
    std::string table;
    for (const auto& [name, options] : drives) {
      testkit::CopyImage(Images() / name, dir_ / name);
      table += "image " + (dir_ / name).string() + " " + options + "\n";
    }
    Drives(table);
    Start();
    workspace_ = CreateDa1ComputersWorkspace();
    workspace_->SetTmpMode();
  }
  std::shared_ptr<disk_info> DiskOf(const std::string& image) {
    const std::uint32_t sector = image.find("4096") != std::string::npos ? 4096 : 512;
    for (auto it = workspace_->GetLocalComputer()->GetDisks(); it->IsValid(); it->Next()) {
      auto disk = it->Get();
      if (disk->GetSectorSize() == sector && disk->GetSize() == kDiskBytes / sector &&
          disk->GetPartitionStyle() == (image.rfind("gpt", 0) == 0 ? kStyleGpt : kStyleMbr))
        return disk;
    }
    return nullptr;
  }
  std::shared_ptr<computers_workspace> workspace_;
};

// The walk, disk by disk and partition by partition, against the table as
// sfdisk (512) or fdisk (4096) lists it and the file systems as blkid finds them.
TEST_F(LiveModelTest, TheWalkIsWhatTheOtherToolsSee) {
  const struct {
    const char* usb;
    const char* sata;
  } configurations[] = {{"mbr512.img", "gpt4096.img"}, {"gpt512.img", "mbr4096.img"}};
  for (const auto& c : configurations) {
    SCOPED_TRACE(std::string(c.usb) + " + " + c.sata);
    TearDown();
    SetUp();
    StartOn({{c.usb, "bus=usb bios=0x80"}, {c.sata, "bus=sata bios=0x81 sector=" +
                                                    std::string(std::string(c.sata).find("4096") != std::string::npos
                                                                    ? "4096"
                                                                    : "512")}});
    auto computer = workspace_->GetLocalComputer();
    ASSERT_NE(computer, nullptr);
    EXPECT_TRUE(computer->IsLocal());
    EXPECT_FALSE(computer->IsOffline());
    std::map<std::uint32_t, std::string> biosNumbers;
    int disks = 0;
    for (auto it = computer->GetDisks(); it->IsValid(); it->Next(), ++disks) {
      auto disk = it->Get();
      const std::uint32_t sector = disk->GetSectorSize();
      const bool usb = disk->GetBusType() == kBusUsb;
      const std::string name = usb ? c.usb : c.sata;
      SCOPED_TRACE(name);
      const fs::path image = dir_ / name;
      const testkit::TableDump table = sector == 512 ? testkit::ReadTable(image) : testkit::FdiskList(image, 4096);
      biosNumbers[disk->GetBiosNumber()] = name;
      EXPECT_EQ(disk->GetSize(), kDiskBytes / sector);
      EXPECT_EQ(disk->GetPit(), nullptr);
      EXPECT_TRUE(disk->GetComputer()->IsLocal());
      if (table.label == "gpt") {
        EXPECT_EQ(disk->GetPartitionStyle(), kStyleGpt);
        EXPECT_EQ(GuidText(disk->GetGptGuid()), table.id);
      } else {
        EXPECT_EQ(disk->GetPartitionStyle(), kStyleMbr);
        char id[16];
        std::snprintf(id, sizeof id, "0x%08x", disk->GetNtSignature());
        EXPECT_EQ(id, table.id);
      }
      std::size_t index = 0;
      for (auto parts = disk->GetPartitions(); parts->IsValid(); parts->Next(), ++index) {
        auto p = parts->Get();
        ASSERT_LT(index, table.partitions.size());
        const testkit::TableEntry& e = table.partitions[index];
        SCOPED_TRACE(e.number);
        EXPECT_EQ(p->GetStart(), e.start);
        EXPECT_EQ(p->GetLength(), e.size);
        EXPECT_EQ(p->GetNumber(0), static_cast<std::uint64_t>(e.number));
        if (table.label == "gpt") {
          EXPECT_EQ(GuidText(p->GetTypeGuid()), e.type);
          EXPECT_EQ(GuidText(p->GetPartitionGuid()), e.uuid);
        } else {
          EXPECT_EQ(p->GetTypeByte(), std::stoul(e.type, nullptr, 16));
          EXPECT_TRUE(zarn::IsZeroGuid(p->GetPartitionGuid()));
        }
        const VolumeLocations locations = p->GetLocations();
        ASSERT_EQ(locations.size(), 1u);
        EXPECT_EQ(locations[0]->GetStart(), e.start);
        EXPECT_EQ(locations[0]->GetLength(), e.size);
        EXPECT_TRUE(IdentifierAccepts(locations[0]->GetDisk()->GetIdentifier(), disk->GetIdentifier()));
        EXPECT_EQ(p->GetVolumeSectorSize(), sector);
        // Sector lookups find the volume inside its extent only.
        EXPECT_TRUE(IdentifierAccepts(disk->GetPartitionBySector(e.start + e.size - 1)->GetIdentifier(),
                                      p->GetIdentifier()));
        auto after = disk->GetPartitionBySector(e.start + e.size);
        EXPECT_TRUE(!after || !IdentifierAccepts(after->GetIdentifier(), p->GetIdentifier()));
        // The file system as blkid sees it.
        const auto tags = testkit::BlkidTags(image, e.start * sector);
        const std::string type = tags.count("TYPE") ? tags.at("TYPE") : "";
        if (type == "ntfs") {
          EXPECT_EQ(p->GetKind(), kKindNtfs);
          EXPECT_EQ(Hex(p->GetFsSerial(), true), tags.at("UUID"));
        } else {
          ASSERT_EQ(type, "vfat");
          EXPECT_EQ(p->GetKind(), tags.at("VERSION") == "FAT32" ? kKindFat32 : kKindFat16);
          const std::string serial = Hex(p->GetFsSerial(), true);
          EXPECT_EQ(serial.substr(0, 4) + "-" + serial.substr(4), tags.at("UUID"));
        }
        EXPECT_EQ(Narrow(p->GetLabel()), tags.count("LABEL") ? tags.at("LABEL") : "");
        EXPECT_EQ(p->GetFsOptions(), 0u);  // FAT12 reads 1 (clear) on these kinds
      }
      EXPECT_EQ(index, table.partitions.size());
    }
    EXPECT_EQ(disks, 2);
    EXPECT_EQ(biosNumbers, (std::map<std::uint32_t, std::string>{{0x80, c.usb}, {0x81, c.sata}}));
  }
}

// Edge cases of the live model's sector access and boot redirection.
TEST_F(LiveModelTest, SectorAccessAndBootRedirection) {
  StartOn({{"mbr512.img", "bus=usb bios=0x81"}, {"mbr4096.img", "bus=sata sector=4096"},
           {"empty.img", "bus=sata"}});
  const fs::path usbImage = dir_ / "mbr512.img";
  auto usb = DiskOf("mbr512.img");
  auto other = DiskOf("mbr4096.img");
  ASSERT_NE(usb, nullptr);
  ASSERT_NE(other, nullptr);
  const auto sha = [&] { return testkit::Sha256File(usbImage); };
  const auto od = [&](int from, int count) {
    return testkit::RunOk({"od", "-A", "d", "-t", "x1", "-j", std::to_string(from), "-N", std::to_string(count),
                           usbImage.string()});
  };

  // A window over 100 sectors: its last sector is 99; a transfer that leaves
  // it fails before the device is called.
  testkit::NullDisk null(1000, 512);
  testkit::RecordingDisk recording(null);
  simple_disk<Fdisk::SimpleDisk> window(&recording, 10, 100);
  std::vector<std::uint8_t> buffer(2 * 512);
  EXPECT_EQ(window.GetSize(), 99u);
  EXPECT_TRUE(window.IoOp(kModelWrite, 99, buffer.data(), 1).IsOk());
  ASSERT_EQ(recording.Transfers().size(), 1u);
  EXPECT_EQ(recording.Transfers()[0].firstSector, 109u);
  for (const auto& [first, count] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 1}, {99, 2}, {~0ull, 2}})
    EXPECT_EQ(window.IoOp(kModelRead, first, buffer.data(), count).GetCode(), 0x100404u) << first;
  EXPECT_EQ(recording.Transfers().size(), 1u);

  // No BIOS number from the table: 0. A disk without partitions walks empty.
  EXPECT_EQ(other->GetBiosNumber(), 0u);
  for (auto it = workspace_->GetLocalComputer()->GetDisks(); it->IsValid(); it->Next()) {
    auto d = it->Get();
    if (d->GetSectorSize() == 512 && d->GetPartitionStyle() == kStyleMbr && d->GetBusType() != kBusUsb)
      EXPECT_FALSE(d->GetPartitions()->IsValid());
  }

  // A write locks the volume for itself unless someone in the program holds
  // it locked already, and gives back only the lock it took; a lock refused
  // refuses the write.
  auto rescue = usb->GetPartitionByNumber(0, 1);
  ASSERT_NE(rescue, nullptr);
  holder* rescueHolder = FindHolderById(static_cast<std::uint32_t>(IdOf(rescue)));
  vol_handler* rescueVolume = rescueHolder->VolHandler();
  ASSERT_NE(rescueVolume, nullptr);
  const std::uint64_t lastByte = (rescue->GetStart() + rescue->GetLength() - 1) * 512;
  const struct {
    const char* name;
    std::uint32_t lockState;
    bool lockFails;
    int locks, unlocks;
    bool written;
  } lockCases[] = {
      {"locked already", 1, false, 0, 0, true},
      {"not locked", 0, false, 1, 1, true},
      {"a lock given up (state 4) counts as none", 4 | 1, false, 1, 1, true},
      {"the lock refused", 0, true, 1, 0, false},
  };
  for (const auto& c : lockCases) {
    SCOPED_TRACE(c.name);
    CountingVolume* counting = new CountingVolume(c.lockState, c.lockFails);  // the holder's reference
    rescueVolume->AddRef();
    rescueHolder->SetVolHandler(counting);
    const std::vector<std::uint8_t> was = testkit::ReadBytes(usbImage, lastByte, 512);
    std::vector<std::uint8_t> mark(512, static_cast<std::uint8_t>(0xA0 + (&c - lockCases)));
    const Common::Error written = rescue->IoOp(kModelWrite, rescue->GetLength() - 1, mark.data(), 1);
    EXPECT_EQ(written.IsOk(), c.written);
    if (!c.written) {
      EXPECT_EQ(written.GetCode(), Msg::Id::ZarnSectorIo);
      EXPECT_EQ(written.FindCode(0x100555).GetCode(), 0x100555u);  // the refusal as the cause
    }
    EXPECT_EQ(counting->locks, c.locks);
    EXPECT_EQ(counting->unlocks, c.unlocks);
    EXPECT_EQ(testkit::ReadBytes(usbImage, lastByte, 512), c.written ? mark : was);
    rescueHolder->SetVolHandler(rescueVolume);  // frees the counting volume
  }

  // A partition without a volume handler: reads go through, a write is refused.
  auto donor = usb->GetPartitionByNumber(0, 2);
  ASSERT_NE(donor, nullptr);
  holder* h = FindHolderById(static_cast<std::uint32_t>(IdOf(donor)));
  ASSERT_NE(h, nullptr);
  h->SetVolHandler(nullptr);
  std::vector<std::uint8_t> sector(512);
  EXPECT_TRUE(donor->IoOp(kModelRead, 0, sector.data(), 1).IsOk());
  EXPECT_EQ(sector[3], 'N');  // "NTFS    " of the boot sector
  const Common::Error refused = donor->IoOp(kModelWrite, 0, sector.data(), 1);
  EXPECT_EQ(refused.GetCode(), Msg::Id::ZarnSectorIo);
  const std::string expected = "Write error: disk " + std::to_string(usb->GetNumber()) + " (local), partition 2, sector 0";
  EXPECT_EQ(Narrow(refused.GetText()), expected);

  // Boot redirection: a sector the record cannot name, a boot disk without a
  // BIOS number, and the rendering into a buffer change nothing on disk.
  const std::string before = sha();
  const std::string tailBefore = od(440, 72);
  std::vector<std::uint8_t> image(512);
  EXPECT_EQ(usb->ActivateSector(usb, 0x100000000ull, nullptr).GetCode(), 0x100404u);
  const Common::Error noBios = usb->ActivateSector(other, 4000, nullptr);
  EXPECT_EQ(noBios.GetCode(), Msg::Id::ZarnNoBiosNumber);
  EXPECT_EQ(noBios.GetText(), u"Disk doesn't have BIOS number");
  ASSERT_TRUE(usb->ActivateSector(usb, 4000, image.data()).IsOk());
  EXPECT_EQ(sha(), before);
  // Our loader, and a record that names sector 4000 of drive 0x80: the boot
  // disk is this disk, whatever its own BIOS number (0x81).
  const auto loader = Fdisk::BuiltinMbrBootCode();
  EXPECT_TRUE(std::equal(loader.begin(), loader.end(), image.begin()));
  const Codec::BootRecord record = Codec::DecodeBootRecord(image);
  EXPECT_EQ(record.sector, 4000u);
  EXPECT_EQ(record.biosDisk, 0x80);

  // Written to the disk: the same sector 0; the signature, the table and
  // 55 AA (bytes 440-511) kept.
  ASSERT_TRUE(usb->ActivateSector(usb, 4000, nullptr).IsOk());
  EXPECT_NE(sha(), before);
  EXPECT_EQ(testkit::ReadBytes(usbImage, 0, 512), image);
  EXPECT_EQ(od(440, 72), tailBefore);
  EXPECT_EQ(testkit::RunOk({"sfdisk", "--verify", usbImage.string()}).find("No errors detected") != std::string::npos,
            true);
}

// The selection given back after a walk that ends on another disk: the
// partition is found again on its own disk (Mend: the holder is looked for
// after the disk and the computer are back).
TEST_F(LiveModelTest, TheSelectionComesBackAfterAWalkOverOtherDisks) {
  StartOn({{"mbr512.img", "bus=usb bios=0x80"}, {"gpt4096.img", "bus=sata bios=0x81 sector=4096"}});
  auto usb = DiskOf("mbr512.img");
  auto donor = usb->GetPartitionByNumber(0, 2);
  const std::uint64_t id = IdOf(donor);
  DaSetProperty(kSortNumbers, 1);
  DaSetProperty(kId, id);
  const std::uint64_t disk = DaGetProperty(kCurDisk), computer = DaGetProperty(kComputer);
  const std::uint64_t stack = DaGetProperty(kStackLen);
  for (int nested = 0; nested < 2; ++nested) {
    workspace_->SaveSelection();
    // Walk everything: the façade ends on the SATA disk, where no partition
    // holds the donor's first sector.
    for (auto it = workspace_->GetLocalComputer()->GetDisks(); it->IsValid(); it->Next()) {
      for (auto parts = it->Get()->GetPartitions(); parts->IsValid(); parts->Next())
        (void)parts->Get()->GetNumber(2);
    }
    ASSERT_NE(DaGetProperty(kCurDisk), disk);
  }
  workspace_->RestoreSelection();
  workspace_->RestoreSelection();
  EXPECT_EQ(DaGetProperty(kId), id);
  EXPECT_EQ(DaGetProperty(kCurDisk), disk);
  EXPECT_EQ(DaGetProperty(kComputer), computer);
  EXPECT_EQ(DaGetProperty(kSortNumbers), 1u);
  EXPECT_EQ(DaGetProperty(kStackLen), stack);

  // Nothing selected: nothing to find again, and the stack stays balanced.
  DaSetProperty(kHolder, 0);
  workspace_->SaveSelection();
  (void)usb->GetPartitionByNumber(0, 1)->GetStart();
  workspace_->RestoreSelection();
  EXPECT_EQ(DaGetProperty(kStackLen), stack);
  EXPECT_EQ(DaGetProperty(kCurDisk), disk);
}

// What the boot repairs reach the volumes through: roots of their file
// systems (a folder made through a root opened without the write flag opens
// again through it, and the file systems stay sound by their own checkers),
// a deferred label that reaches the volume when its view goes, and text
// identifiers resolved back to their objects.
TEST_F(LiveModelTest, RootsLabelsAndTextIdentifiers) {
  StartOn({{"mbr512.img", "bus=usb bios=0x80"}});
  const fs::path image = dir_ / "mbr512.img";
  auto usb = DiskOf("mbr512.img");
  ASSERT_NE(usb, nullptr);
  auto computer = usb->GetComputer();
  auto rescue = usb->GetPartitionByNumber(0, 1);
  auto donor = usb->GetPartitionByNumber(0, 2);
  ASSERT_NE(rescue, nullptr);
  ASSERT_NE(donor, nullptr);
  const std::uint64_t donorStart = donor->GetStart(), donorLength = donor->GetLength();
  const std::uint64_t rescueStart = rescue->GetStart(), rescueLength = rescue->GetLength();

  // The donor's root: its file as sleuthkit reads it; a folder made through it.
  {
    std::unique_ptr<i_dir> root = donor->OpenRootDirectory(false);
    ASSERT_NE(root, nullptr);
    std::unique_ptr<ri_file> file(root->OpenI(u"A.TXT", true));
    ASSERT_NE(file, nullptr);
    char byte = 0;
    std::uint32_t done = 0;
    file->Read(&byte, 1, done);
    EXPECT_EQ(std::string(&byte, done), testkit::ReadAllFiles(image, donorStart).at("A.TXT"));
    file.reset();
    auto* writable = dynamic_cast<o_dir*>(root.get());
    ASSERT_NE(writable, nullptr);
    writable->CreateDir(u"Boot", nullptr);
    EXPECT_NE(std::unique_ptr<i_dir>(root->OpenDir(u"Boot")), nullptr);
  }
  bool listed = false;
  for (const testkit::FlsEntry& e : testkit::ListNtfsTree(image, donorStart))
    listed = listed || (e.type == "d/d" && e.path == "Boot");
  EXPECT_TRUE(listed);
  testkit::TempDir scratch;
  const testkit::Verdict ntfs = testkit::CheckNtfsAt(image, donorStart, donorLength, scratch.path());
  EXPECT_TRUE(ntfs.ok) << ntfs.output;

  // A label waits in its view: the view reads it, the volume and another
  // view do not, until the view goes.
  {
    auto view = usb->GetPartitionByNumber(0, 1);
    ASSERT_TRUE(view->SetLabel(u"RESCUE 2").IsOk());
    EXPECT_EQ(view->GetLabel(), u"RESCUE 2");
    EXPECT_EQ(rescue->GetLabel(), u"CORVANE PX");
    EXPECT_EQ(testkit::BlkidTags(image, rescueStart * 512).at("LABEL"), "CORVANE PX");
  }
  EXPECT_EQ(testkit::BlkidTags(image, rescueStart * 512).at("LABEL"), "RESCUE 2");
  EXPECT_EQ(rescue->GetLabel(), u"RESCUE 2");
  const testkit::Verdict fat = testkit::CheckFatAt(image, rescueStart, rescueLength, scratch.path());
  EXPECT_TRUE(fat.ok) << fat.output;

  // Text identifiers back to their objects; one that names nothing leaves
  // the outputs as they were.
  std::shared_ptr<partition_info> partition;
  std::shared_ptr<disk_info> disk;
  ASSERT_FALSE(donor->GetStrid().empty());
  ASSERT_TRUE(computer->ResolveStrid(donor->GetStrid(), partition, disk).IsOk());
  EXPECT_EQ(IdOf(partition), IdOf(donor));
  EXPECT_EQ(disk, nullptr);
  ASSERT_TRUE(computer->ResolveStrid(usb->GetStrid(), partition, disk).IsOk());
  EXPECT_EQ(partition, nullptr);
  ASSERT_NE(disk, nullptr);
  EXPECT_TRUE(IdentifierAccepts(disk->GetIdentifier(), usb->GetIdentifier()));
  const Common::Error unknown = computer->ResolveStrid(u"no such \u0141", partition, disk);
  EXPECT_EQ(unknown.GetCode(), Msg::Id::ZarnStridNotResolved);
  EXPECT_EQ(Narrow(unknown.GetText()), "Unable to resolve strid: no such A");
  EXPECT_NE(disk, nullptr);
}

// The write flag chooses the drivers a root may come from: the read-only
// XFS driver serves a root only without it.
TEST_F(LiveModelTest, AnXfsRootOnlyWithoutTheWriteFlag) {
  StartOn({{"xfs.img", "bus=sata"}});
  auto disks = workspace_->GetLocalComputer()->GetDisks();
  ASSERT_TRUE(disks->IsValid());
  auto xfs = disks->Get()->GetPartitionByStart(2048);
  ASSERT_NE(xfs, nullptr);
  EXPECT_EQ(xfs->OpenRootDirectory(true), nullptr);
  std::unique_ptr<i_dir> root = xfs->OpenRootDirectory(false);
  ASSERT_NE(root, nullptr);
  std::unique_ptr<ri_file> file(root->OpenI(u"hello.txt", true));
  ASSERT_NE(file, nullptr);
  std::string bytes(64, '\0');
  std::uint32_t done = 0;
  file->Read(bytes.data(), static_cast<std::uint32_t>(bytes.size()), done);
  EXPECT_EQ(bytes.substr(0, done), kXfsFile);
}

// A drive table without drives: the local computer is there, its disk
// iterator is invalid from the start and gives nothing.
TEST_F(LiveModelTest, AComputerWithoutDisks) {
  StartOn({});
  auto computer = workspace_->GetLocalComputer();
  ASSERT_NE(computer, nullptr);
  auto disks = computer->GetDisks();
  ASSERT_NE(disks, nullptr);
  EXPECT_FALSE(disks->IsValid());
  EXPECT_EQ(disks->Get(), nullptr);
  disks->Next();
  EXPECT_FALSE(disks->IsValid());
}

}  // namespace
