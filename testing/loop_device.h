// A loop device over an image file for tests of the block-device paths: it is
// attached with losetup when made and detached when destroyed. It also
// detaches itself when the test process dies (the kernel's auto-clear flag,
// held by the object's own descriptor), so a crashed test leaves no device.
#pragma once

#include <cstdint>
#include <string>

namespace testkit {

class LoopDevice {
 public:
  // Attaches `image` to a free loop device ("losetup --find --show", with
  // -P when `partitionScan`, and with that logical sector size when
  // `sectorSize` is not 0). Throws std::runtime_error with losetup's words
  // when it cannot: a test that needs the device fails, it does not skip.
  explicit LoopDevice(const std::string& image, bool partitionScan = true, std::uint32_t sectorSize = 0);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  // "/dev/loopN".
  const std::string& path() const { return path_; }
  // "/sys/block/loopN".
  std::string SysfsDir() const;
  // The node the kernel gives partition `number` ("/dev/loopNpM").
  std::string PartitionNode(std::uint32_t number) const;
  // Makes the kernel list the partitions of the image's table (partx
  // --update, which tells it through BLKPG): the nodes that a kernel without
  // a partition parser for the disk never makes itself.
  void AddPartitionNodes() const;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace testkit
