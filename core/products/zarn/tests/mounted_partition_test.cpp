// Mounted partitions, the EFI system partition detector and the file
// utilities of the boot fixers, on drive-table images of the live disk model:
// disk positions against sleuthkit's istat, mount points against the offline
// SYSTEM hive of the boot-repair USB disk, the detector on GPT and MBR disks
// made by sgdisk, sfdisk, mkfs.fat and mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/file/control_blocks.h"
#include "core/file/posix_dir.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/mounted_partition.h"
#include "testing/boot_fixture.h"
#include "testing/faulty_dir.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;
using zarn::partition_info;

// Opens "a/b/c" below `root` through the driver, one folder at a time.
std::unique_ptr<ri_file> OpenPath(i_dir& root, const std::string& path) {
  std::unique_ptr<i_dir> owned;
  i_dir* dir = &root;
  std::size_t from = 0;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', from)) {
    const std::string part = path.substr(from, slash - from);
    owned = zarn::OpenSubdirectory(dir, std::u16string(part.begin(), part.end()).c_str());
    if (!owned) return nullptr;
    dir = owned.get();
    from = slash + 1;
  }
  const std::string name = path.substr(from);
  return std::unique_ptr<ri_file>(dir->OpenI(std::u16string(name.begin(), name.end()).c_str(), true));
}

// The volume-relative 512-byte sector of byte `offset` of a file, as
// sleuthkit's istat lists the file's sectors (FAT) or clusters (NTFS).
std::uint64_t IstatSector(const fs::path& image, std::uint64_t volumeStart, const std::string& fsType,
                          const std::string& path, std::uint64_t offset) {
  const std::string start = std::to_string(volumeStart);
  const std::vector<std::uint64_t> units = testkit::IstatUnits(image, volumeStart, fsType, path);
  std::uint64_t bytesPerUnit = 512;
  if (fsType == "ntfs") {
    std::istringstream stat(testkit::RunOk({"fsstat", "-f", "ntfs", "-o", start, image.string()}));
    for (std::string line; std::getline(stat, line);) {
      if (line.rfind("Cluster Size: ", 0) == 0) bytesPerUnit = std::stoull(line.substr(14));
    }
  }
  const std::uint64_t index = offset / bytesPerUnit;
  if (index >= units.size()) {
    ADD_FAILURE() << "istat lists " << units.size() << " units of " << path;
    return 0;
  }
  return units[index] * (bytesPerUnit / 512) + (offset % bytesPerUnit) / 512;
}

class MountedPartitionTest : public FacadeTest {
 protected:
  void StartOn(const std::string& driveTable) {
    Drives(driveTable);
    Start();
    workspace_ = zarn::CreateDa1ComputersWorkspace();
    workspace_->SetTmpMode();
  }
  std::shared_ptr<zarn::computer_info> Computer() { return workspace_->GetLocalComputer(); }
  std::vector<std::shared_ptr<partition_info>> Partitions() {
    std::vector<std::shared_ptr<partition_info>> all;
    for (auto disks = Computer()->GetDisks(nullptr); disks->IsValid(); disks->Next()) {
      for (auto parts = disks->Get()->GetPartitions(); parts->IsValid(); parts->Next()) all.push_back(parts->Get());
    }
    return all;
  }
  std::shared_ptr<partition_info> StartingAt(std::uint64_t start) {
    for (auto& p : Partitions()) {
      if (p->GetStart() == start) return p;
    }
    return nullptr;
  }

  std::shared_ptr<zarn::computers_workspace> workspace_;
};

// Every sector GSEC gives, plus the partition's start, is the one istat
// lists for that byte: on the FAT32 rescue (whose answer counts from the
// volume start, so the data area's offset is not added twice) and the NTFS
// donor.
TEST_F(MountedPartitionTest, DiskPositionsAreTheSectorsIstatLists) {
  const testkit::BootRepairDisk d = testkit::CopyBootRepairUsbDisk(dir_.path(), {});
  StartOn(d.DriveTable());
  const struct {
    std::uint64_t start;
    const char* fsType;
    const char* path;
  } files[] = {{d.rescueStart, "fat", testkit::kBootmgrPath},
               {d.rescueStart, "fat", testkit::kBcdPath},
               {d.donorStart, "ntfs", testkit::kSystemHivePath},
               {d.donorStart, "ntfs", testkit::kKernelPath}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    std::shared_ptr<partition_info> partition = StartingAt(f.start);
    ASSERT_NE(partition, nullptr);
    std::unique_ptr<i_dir> root = partition->OpenRootDirectory(false);
    ASSERT_NE(root, nullptr);
    std::unique_ptr<ri_file> file = OpenPath(*root, f.path);
    ASSERT_NE(file, nullptr);
    const std::uint64_t size = file->GetSize();
    ASSERT_GT(size, 4096u);
    // Sector-aligned offsets: the FAT driver answers for the start of a sector only.
    for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{512}, std::uint64_t{4096}, (size - 1) / 512 * 512}) {
      SCOPED_TRACE(offset);
      std::uint64_t sector = 0;
      ASSERT_TRUE(zarn::GetMountPointDiskPosition(*partition, *file, offset, sector).IsEmpty());
      EXPECT_EQ(sector, f.start + IstatSector(d.usb, f.start, f.fsType, f.path, offset));
    }
  }

  // A byte past the end has no sector: the file's error comes back and the
  // output keeps its value.
  std::shared_ptr<partition_info> rescue = StartingAt(d.rescueStart);
  std::unique_ptr<i_dir> root = rescue->OpenRootDirectory(false);
  std::unique_ptr<ri_file> file = OpenPath(*root, testkit::kBootmgrPath);
  std::uint64_t sector = 77;
  EXPECT_TRUE(zarn::GetMountPointDiskPosition(*rescue, *file, file->GetSize() + 1024 * 1024, sector).HasError());
  EXPECT_EQ(sector, 77u);
}

// A file system that counts from its data area gets the data area's start
// added instead of the partition's.
TEST(FileDiskPositionTest, TheFlagChoosesTheBase) {
  class Answering : public ri_file {
   public:
    explicit Answering(std::uint8_t flag) : flag_(flag) {}
    void Read(void*, std::uint32_t, std::uint32_t& done) override { done = 0; }
    std::uint64_t SeekSet(std::int64_t offset) override { return position = static_cast<std::uint64_t>(offset); }
    std::uint64_t SeekCurrent(std::int64_t) override { return position; }
    std::uint64_t SeekEnd(std::int64_t) override { return position; }
    void IOCTL(ControlBlock* control) override {
      auto* block = static_cast<FileSectorsBlock*>(control);
      block->startSector = position / 512 + 10;
      block->flag = flag_;
    }
    std::uint64_t position = 0;

   private:
    std::uint8_t flag_;
  };
  for (const std::uint8_t flag : {0, 1}) {
    Answering file(flag);
    std::uint64_t sector = 0;
    ASSERT_TRUE(zarn::GetFileDiskPosition(1000, 1600, file, 1024, sector).IsEmpty());
    EXPECT_EQ(sector, (flag ? 1600u : 1000u) + 12u) << int(flag);
  }
}

// The donor's SYSTEM hive names the donor as C: by the USB disk's signature
// and the donor's offset; the rescue has no entry and is not listed.
TEST_F(MountedPartitionTest, MountPointsComeFromTheOfflineSystemHive) {
  const testkit::BootRepairDisk d = testkit::CopyBootRepairUsbDisk(dir_.path(), {});
  StartOn(d.DriveTable());
  std::shared_ptr<partition_info> donor = StartingAt(d.donorStart);
  std::shared_ptr<partition_info> rescue = StartingAt(d.rescueStart);
  ASSERT_TRUE(donor && rescue);

  zarn::MountPointsManager manager;
  // The rescue holds no Windows: nothing is read, and a later call tries again.
  EXPECT_EQ(manager.Init(*rescue, u"Windows").GetCode(), 1u);
  EXPECT_FALSE(manager.IsInitialized());
  ASSERT_TRUE(manager.Init(*donor, u"Windows").IsEmpty());
  EXPECT_TRUE(manager.IsInitialized());
  ASSERT_EQ(manager.MountPoints().entries.size(), 1u);
  // Read once: a second call on another partition keeps the list.
  EXPECT_TRUE(manager.Init(*rescue, u"Windows").IsEmpty());
  EXPECT_EQ(manager.MountPoints().entries.size(), 1u);

  const zarn::MountedPartitions mounted = manager.GetMountedPartitions(Computer());
  ASSERT_EQ(mounted.size(), 1u);
  EXPECT_EQ(mounted[0]->GetPartition()->GetStart(), d.donorStart);
  EXPECT_EQ(mounted[0]->GetMountPoint(), u"C:\\");
}

// Disks for the detector, made once: GPT disks of three and two FAT
// partitions and an MBR disk of one partition of type 0xEF.
constexpr std::uint64_t kPart = 32768;  // 16 MiB in sectors
fs::path EspImages() {
  return testkit::SharedFixture("esp_images", "1", [](const fs::path& folder) {
    const auto make = [&](const std::string& name, bool gpt, const std::vector<std::string>& types,
                          const std::vector<bool>& efiFolder) {
      const fs::path image = folder / name;
      testkit::MakeSparseFile(image, (types.size() * kPart + 4096) * 512);
      std::vector<testkit::PartitionLayout> layout;
      for (std::size_t i = 0; i < types.size(); ++i) layout.push_back({2048 + i * kPart, kPart, types[i]});
      if (gpt) {
        testkit::WriteGptTable(image, layout);
      } else {
        testkit::WriteMbrTable(image, layout);
      }
      for (std::size_t i = 0; i < types.size(); ++i) {
        const fs::path volume = folder / "volume";
        testkit::MakeFat(volume, kPart * 512, "PART" + std::to_string(i + 1), 16, 2048 + i * kPart);
        testkit::AddFatFiles(volume, {{efiFolder[i] ? "EFI/BOOT/BOOTX64.EFI" : "OTHER/FILE.TXT", "loader"}});
        testkit::CopyInto(image, (2048 + i * kPart) * 512, volume);
        fs::remove(volume);
      }
    };
    // A basic-data partition with EFI, then two EFI system partitions with it.
    make("gpt-three.img", true, {"0700", "ef00", "ef00"}, {true, true, true});
    // An EFI system partition without the folder, then a basic-data one with it.
    make("gpt-two.img", true, {"ef00", "0700"}, {false, true});
    make("mbr-ef.img", false, {"ef"}, {true});
  });
}

// The detector is offered the partitions in disk order, as the EFI-partition
// walk offers the FAT partitions of a GPT disk (none of them has type byte
// 0xEF), and stops when it answers 1; the walk itself finds the same one.
TEST_F(MountedPartitionTest, TheEspDetectorTakesAGptPartitionWithAnEfiFolder) {
  const struct {
    const char* image;
    std::uint64_t expectedStart;
    std::size_t offered;  // partitions the detector saw
  } cases[] = {
      // The basic-data partition is taken, then the first EFI system
      // partition replaces it and ends the walk.
      {"gpt-three.img", 2048 + kPart, 2},
      // Without an EFI system partition that has the folder, the basic-data
      // partition with it stays the answer.
      {"gpt-two.img", 2048 + kPart, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    TearDown();
    SetUp();
    testkit::CopyImage(EspImages() / c.image, dir_ / c.image);
    StartOn("image " + (dir_ / c.image).string() + " bus=usb bios=0x80\n");
    std::shared_ptr<partition_info> found;
    zarn::EspDetector detector(&found);
    std::size_t offered = 0;
    for (const auto& partition : Partitions()) {
      ++offered;
      if (detector.OnFound(partition) == zarn::kVisitStop) break;
    }
    EXPECT_EQ(offered, c.offered);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetStart(), c.expectedStart);

    // The walk over the live model reaches the same answer: every GPT
    // partition is primary, so none is skipped before its content is seen.
    std::shared_ptr<partition_info> walked;
    zarn::EspDetector walk(&walked);
    static_cast<void>(zarn::IterateComputer(Computer(), walk));
    ASSERT_NE(walked, nullptr) << "the walk found no EFI system partition";
    EXPECT_EQ(walked->GetStart(), c.expectedStart);
    for (const auto& partition : Partitions()) EXPECT_TRUE(partition->IsPrimary()) << partition->GetStart();
  }
}

// An MBR partition of type 0xEF with an EFI folder is never taken: not by
// the walk, and not when offered directly, which leaves the output as it was.
TEST_F(MountedPartitionTest, TheEspDetectorRefusesAnMbrPartition) {
  testkit::CopyImage(EspImages() / "mbr-ef.img", dir_ / "mbr-ef.img");
  StartOn("image " + (dir_ / "mbr-ef.img").string() + " bus=usb bios=0x80\n");
  std::shared_ptr<partition_info> found;
  zarn::EspDetector walk(&found);
  static_cast<void>(zarn::IterateComputer(Computer(), walk));
  EXPECT_EQ(found, nullptr);

  std::shared_ptr<partition_info> mbr = StartingAt(2048);
  ASSERT_NE(mbr, nullptr);
  ASSERT_EQ(mbr->GetTypeByte(), 0xEF);
  std::unique_ptr<i_dir> root = mbr->OpenRootDirectory(false);
  ASSERT_TRUE(root && zarn::FileExistsAt(*root, u"EFI/BOOT/BOOTX64.EFI"));
  std::shared_ptr<partition_info> held = mbr;
  zarn::EspDetector detector(&held);
  EXPECT_EQ(detector.OnFound(mbr), 0u);
  EXPECT_EQ(held, mbr) << "the output keeps what it held";
}

// A file read from memory that records the size of each read asked for.
class RecordingFile : public ri_file {
 public:
  explicit RecordingFile(std::string bytes) : bytes_(std::move(bytes)) {}
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
    reads.push_back(count);
    done = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, bytes_.size() - position_));
    std::memcpy(buffer, bytes_.data() + position_, done);
    position_ += done;
  }
  std::uint64_t SeekSet(std::int64_t offset) override { return position_ = static_cast<std::uint64_t>(offset); }
  std::uint64_t SeekCurrent(std::int64_t offset) override { return position_ += static_cast<std::uint64_t>(offset); }
  std::uint64_t SeekEnd(std::int64_t offset) override { return position_ = bytes_.size() + offset; }
  std::vector<std::uint32_t> reads;

 private:
  std::string bytes_;
  std::uint64_t position_ = 0;
};

TEST(CopyFileToStreamTest, ChunksOfHalfAMebibyteAndEveryFailureReported) {
  testkit::TempDir dir;
  const struct {
    std::size_t size;
    std::vector<std::uint32_t> reads;  // the last read finds the end
  } sizes[] = {
      {0, {}},
      {1000, {1000, 1000}},
      {524288, {524288, 524288}},
      {524289, {524288, 524288, 524288}},
  };
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.size);
    const std::vector<std::uint8_t> noise = testkit::NoiseBytes(s.size, 7);
    const std::string bytes(noise.begin(), noise.end());
    RecordingFile source(bytes);
    testkit::FaultyDir target(dir.path().string());
    ASSERT_TRUE(zarn::CopyFileToStream(source, target, u"copy.bin").IsEmpty());
    EXPECT_EQ(source.reads, s.reads);
    const std::vector<std::uint8_t> copied = testkit::ReadFile(dir / "copy.bin");
    EXPECT_TRUE(copied == noise);
  }

  const struct {
    testkit::FaultyDir::FileFault fault;
    const char16_t* name;
  } failures[] = {
      {testkit::FaultyDir::FileFault::Write, u"w.bin"},
      {testkit::FaultyDir::FileFault::Flush, u"f.bin"},
      {testkit::FaultyDir::FileFault::None, u"missing/x.bin"},  // the file cannot be made
  };
  for (const auto& f : failures) {
    RecordingFile source(std::string(600000, 'x'));
    testkit::FaultyDir target(dir.path().string());
    target.fileFault = f.fault;
    EXPECT_TRUE(zarn::CopyFileToStream(source, target, f.name).HasError()) << static_cast<int>(f.fault);
    EXPECT_FALSE(target.Failed()) << "the error was handed out";
  }
}

TEST(FileExistsAtTest, FilesAndFoldersAtAnyDepth) {
  testkit::TempDir dir;
  fs::create_directories(dir / "EFI/Boot");
  testkit::WriteFile(dir / "EFI/Boot/bootx64.efi", "x");
  testkit::WriteFile(dir / "top.txt", "x");
  std::unique_ptr<i_dir> root(posix_dir::Open(dir.path().string()));
  const struct {
    const char16_t* path;
    bool exists;
  } cases[] = {{u"top.txt", true},     {u"EFI", true},          {u"EFI/Boot", true}, {u"EFI/Boot/bootx64.efi", true},
               {u"none.txt", false},   {u"EFI/none.efi", false}, {u"none/x", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(zarn::FileExistsAt(*root, c.path), c.exists) << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
  }
}

}  // namespace
