// The library over block devices: loop devices over image files, attached in
// the test and always detached (testkit::LoopDevice). The kernel may list no
// partition of a loop device (no nodes), list them because partx told it
// (nodes), or refuse partitions of it altogether (a loop device without -P).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/drvgate/tests/fixture.h"
#include "testing/loop_device.h"

namespace drvgate::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> g_notes;
void CollectNote(const char* text) { g_notes.emplace_back(text); }

// How the USB image reaches the library.
struct Rig {
  const char* name;
  bool loop;           // through a loop device, else the image itself
  bool partitionScan;  // losetup -P
  bool nodes;          // the kernel lists the partitions (partx --update)
};

constexpr Rig kImage{"image", false, false, false};
constexpr Rig kLoopScan{"loop device with -P", true, true, false};
constexpr Rig kLoopNoScan{"loop device without -P", true, false, false};
constexpr Rig kLoopNodes{"loop device with partition nodes", true, true, true};

using Extent = std::pair<std::uint64_t, std::uint64_t>;  // first sector, sector count

// A descriptor the test holds on a path (a partition node kept open or
// claimed, as a mounted file system would).
class HeldOpen {
 public:
  HeldOpen(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path << ": " << std::strerror(errno);
  }
  ~HeldOpen() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;

 private:
  int fd_;
};

class BlockDeviceTest : public DrvgateTest {
 protected:
  void SetUp() override {
    g_notes.clear();
    SetTraceCallback(CollectNote);
  }
  void TearDown() override {
    DrvgateTest::TearDown();
    SetTraceCallback(nullptr);
    loop_.reset();
  }

  // Starts the library over a fresh USB image (partition 1: 2048+40960,
  // partition 2: 43008 to the end of 64 MiB) as the rig lists it.
  void StartOn(const Rig& rig) {
    image_ = UsbMbrImage("usb" + std::to_string(++images_) + ".img");
    if (rig.loop) {
      loop_ = std::make_unique<testkit::LoopDevice>(image_, rig.partitionScan);
      if (rig.nodes) loop_->AddPartitionNodes();
      Table("device " + loop_->path() + " bus=usb\n");
    } else {
      Table("image " + image_ + "\n");
    }
    Start();
  }

  void Stop() {
    EXPECT_EQ(sbDoneLib(), kSuccess);
    started_ = false;
    loop_.reset();
  }

  // A new partition through the library; its volume's handle.
  Handle CreateVolumeAt(std::uint64_t first, std::uint64_t count) {
    CreateVolume create;
    create.firstSector = first;
    create.sectorCount = count;
    std::uint32_t index = 0;
    Handle created = 0;
    EXPECT_EQ(sbCreateVolumeEx(OpenDrive(1), &create, 0, &index, &created), kSuccess);
    return created;
  }

  // The volumes as the library lists them now.
  std::vector<Extent> LibraryView() {
    std::uint32_t count = 0;
    EXPECT_EQ(sbGetVolumes(&count), kSuccess);
    std::vector<Extent> extents;
    for (std::uint32_t i = 1; i <= count; ++i) {
      const VolumeInfo info = Info(OpenVolume(i));
      extents.emplace_back(info.firstSector, info.sectorCount);
    }
    return extents;
  }

  // The table as sfdisk reads it from the device.
  std::vector<Extent> SfdiskView() const {
    std::vector<Extent> extents;
    for (const auto& p : testkit::ReadTable(loop_->path()).partitions) extents.emplace_back(p.start, p.size);
    return extents;
  }

  // The partitions the kernel lists for the loop device, as its sysfs folder
  // reports them (number, start, size).
  std::vector<std::array<std::uint64_t, 3>> KernelView() const {
    std::vector<std::array<std::uint64_t, 3>> out;
    for (std::uint32_t n = 1; n <= 8; ++n) {
      const fs::path dir = fs::path(loop_->SysfsDir()) / fs::path(loop_->PartitionNode(n)).filename();
      std::ifstream start(dir / "start"), size(dir / "size");
      std::uint64_t s = 0, z = 0;
      if (start >> s && size >> z) out.push_back({n, s, z});
    }
    return out;
  }

  std::string image_;
  int images_ = 0;
  std::unique_ptr<testkit::LoopDevice> loop_;
};

// The main job locks every volume of the disk, then the disk. On a block
// device the locks share one exclusive open of the whole disk, so the answers
// are those of an image; while they are held nobody else gets the device.
TEST_F(BlockDeviceTest, MainJobLockSequenceAnswersAsOnAnImage) {
  for (const Rig& rig : {kImage, kLoopScan, kLoopNoScan, kLoopNodes}) {
    SCOPED_TRACE(rig.name);
    StartOn(rig);
    ASSERT_EQ(LibraryView().size(), 2u);
    const Handle first = OpenVolume(1), second = OpenVolume(2), drive = OpenDrive(1);
    EXPECT_EQ(sbLockVolume(first, 2), kSuccess);
    EXPECT_EQ(sbLockVolume(second, 2), kSuccess);
    EXPECT_EQ(sbLockDrive(drive, 2, u"the job"), kSuccess);
    // Held for real: another program's exclusive open (or flock) is refused.
    const std::string held = rig.loop ? loop_->path() : image_;
    auto othersGetIt = [&] {
      const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC | (rig.loop ? O_EXCL : 0));
      const bool got = fd >= 0 && (rig.loop || ::flock(fd, LOCK_EX | LOCK_NB) == 0);
      if (fd >= 0) ::close(fd);
      return got;
    };
    EXPECT_FALSE(othersGetIt());
    if (rig.nodes) EXPECT_LT(::open(loop_->PartitionNode(1).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC), 0);
    EXPECT_EQ(sbUnlockDrive(drive), kSuccess);
    EXPECT_EQ(sbUnlockVolume(first), kSuccess);
    EXPECT_FALSE(othersGetIt());  // the second volume still holds it
    EXPECT_EQ(sbUnlockVolume(second), kSuccess);
    EXPECT_TRUE(othersGetIt());
    Stop();
  }
}

// A partition that someone else claims (as a mount does): its volume is
// refused, the other volume still locks alone, and the drive is refused; once
// the claim ends, the whole sequence succeeds.
TEST_F(BlockDeviceTest, APartitionClaimedElsewhereRefusesItsVolumeAndTheDrive) {
  StartOn(kLoopNodes);
  const Handle first = OpenVolume(1), second = OpenVolume(2), drive = OpenDrive(1);
  {
    HeldOpen claim(loop_->PartitionNode(2), O_RDONLY | O_EXCL);
    EXPECT_EQ(sbLockVolume(first, 2), kSuccess);
    EXPECT_EQ(sbLockVolume(second, 2), kAccessDenied);
    EXPECT_EQ(sbLockDrive(drive, 2, u"the job"), kLockViolation);
    EXPECT_EQ(sbUnlockVolume(first), kSuccess);
  }
  EXPECT_EQ(sbLockVolume(first, 2), kSuccess);
  EXPECT_EQ(sbLockVolume(second, 2), kSuccess);
  EXPECT_EQ(sbLockDrive(drive, 2, u"the job"), kSuccess);
}

// Table edits through the library reach the disk (sfdisk reads them from the
// device), the library's own volume list at once, and the kernel: with a
// partition node open, partition by partition (BLKPG), as partitioning tools
// do. Then the engine's way: new table sectors written under the main job's
// locks, then the drive invalidated.
TEST_F(BlockDeviceTest, TableChangesReachTheDiskTheLibraryAndTheKernel) {
  StartOn(kLoopNodes);
  HeldOpen busy(loop_->PartitionNode(1), O_RDONLY);  // the kernel cannot re-read the whole table
  ASSERT_EQ(sbDeleteVolume(OpenVolume(2)), kSuccess);
  ASSERT_EQ(sbExtendVolume(OpenVolume(1), 61440), kSuccess);
  const Handle created = CreateVolumeAt(63488, 40960);
  const std::vector<Extent> edited = {{2048, 61440}, {63488, 40960}};
  EXPECT_EQ(SfdiskView(), edited);
  EXPECT_EQ(LibraryView(), edited);
  EXPECT_EQ(KernelView(), (std::vector<std::array<std::uint64_t, 3>>{{1, 2048, 61440}, {2, 63488, 40960}}));
  EXPECT_EQ(std::string(Info(created).deviceName), loop_->PartitionNode(2));
  EXPECT_EQ(g_notes, std::vector<std::string>{});

  // The main job: lock every volume and the drive, write the grown first
  // partition and the moved second one, tell the library.
  const Handle first = OpenVolume(1), second = OpenVolume(2), drive = OpenDrive(1);
  ASSERT_EQ(sbLockVolume(first, 2), kSuccess);
  ASSERT_EQ(sbLockVolume(second, 2), kSuccess);
  ASSERT_EQ(sbLockDrive(drive, 2, u"the job"), kSuccess);
  const std::string scratch = (dir_ / "scratch.img").string();
  testkit::MakeSparseFile(scratch, 64 << 20);
  testkit::WriteMbrTable(scratch, {{2048, 81920, "c"}, {83968, 40960, "7"}});
  const std::vector<std::uint8_t> mbr = testkit::ReadBytes(scratch, 0, 512);
  ASSERT_EQ(sbWriteDrive(drive, 0, 1, mbr.data()), kSuccess);
  ASSERT_EQ(sbInvalidateDrive(drive, 0), kSuccess);
  const std::vector<Extent> moved = {{2048, 81920}, {83968, 40960}};
  EXPECT_EQ(SfdiskView(), moved);
  EXPECT_EQ(LibraryView(), moved);
  EXPECT_EQ(KernelView(), (std::vector<std::array<std::uint64_t, 3>>{{1, 2048, 81920}, {2, 83968, 40960}}));
  EXPECT_EQ(g_notes, std::vector<std::string>{});
}

// Where the kernel refuses the change (no partitions on a loop device without
// -P; a partition node held open), the refusal is a note for the trace, the
// call succeeds, the disk and the library's list show the change, and a
// stale node is never taken for the volume.
TEST_F(BlockDeviceTest, KernelRefusalsAreTracedAndFailNoCall) {
  StartOn(kLoopNoScan);
  ASSERT_EQ(sbDeleteVolume(OpenVolume(2)), kSuccess);
  EXPECT_EQ(SfdiskView(), (std::vector<Extent>{{2048, 40960}}));
  EXPECT_EQ(LibraryView(), (std::vector<Extent>{{2048, 40960}}));
  EXPECT_EQ(g_notes, std::vector<std::string>{"the kernel refused to re-read the partition table of " + loop_->path() +
                                              ": Invalid argument"});
  Stop();

  g_notes.clear();
  StartOn(kLoopNodes);
  {
    HeldOpen busy(loop_->PartitionNode(2), O_RDONLY);
    ASSERT_EQ(sbDeleteVolume(OpenVolume(2)), kSuccess);
    const Handle created = CreateVolumeAt(63488, 40960);
    EXPECT_EQ(SfdiskView(), (std::vector<Extent>{{2048, 40960}, {63488, 40960}}));
    EXPECT_EQ(LibraryView(), (std::vector<Extent>{{2048, 40960}, {63488, 40960}}));
    // The kernel keeps the old partition 2, which is not the new volume's node.
    EXPECT_EQ(KernelView(), (std::vector<std::array<std::uint64_t, 3>>{{1, 2048, 40960}, {2, 43008, 88064}}));
    EXPECT_NE(std::string(Info(created).deviceName), loop_->PartitionNode(2));
    const std::string refusal = "the kernel refused to remove partition 2 of " + loop_->path() +
                                ": Device or resource busy";
    EXPECT_EQ(g_notes, (std::vector<std::string>{refusal, refusal}));
  }
}

}  // namespace
}  // namespace drvgate::testing
