#include "testing/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "testing/testkit.h"

namespace testkit {

LoopDevice::LoopDevice(const std::string& image, bool partitionScan, std::uint32_t sectorSize) {
  std::vector<std::string> argv = {"losetup", "--find", "--show"};
  if (partitionScan) argv.push_back("--partscan");
  if (sectorSize != 0) {
    argv.push_back("--sector-size");
    argv.push_back(std::to_string(sectorSize));
  }
  argv.push_back(image);
  RunResult r = Run(argv);
  std::string device = r.out.substr(0, r.out.find('\n'));
  if (r.exitCode != 0 || device.empty())
    throw std::runtime_error("losetup could not attach " + image + ": " + r.err);
  path_ = device;
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  loop_info64 info{};
  if (fd_ < 0 || ::ioctl(fd_, LOOP_GET_STATUS64, &info) != 0) {
    const std::string why = std::strerror(errno);
    Run({"losetup", "--detach", path_});
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot open the loop device " + path_ + ": " + why);
  }
  // With auto-clear the kernel detaches the device when its last descriptor
  // closes: ours closes at the latest when the test process ends.
  info.lo_flags |= LO_FLAGS_AUTOCLEAR;
  if (::ioctl(fd_, LOOP_SET_STATUS64, &info) != 0) {
    const std::string why = std::strerror(errno);
    Run({"losetup", "--detach", path_});
    ::close(fd_);
    throw std::runtime_error("cannot set auto-clear on " + path_ + ": " + why);
  }
}

LoopDevice::~LoopDevice() {
  // Detach now (with auto-clear set, the kernel finishes it when the last
  // descriptor closes, ours just below); a failure leaves nothing to do.
  ::ioctl(fd_, LOOP_CLR_FD, 0);
  ::close(fd_);
}

std::string LoopDevice::SysfsDir() const { return "/sys/block/" + path_.substr(path_.rfind('/') + 1); }

std::string LoopDevice::PartitionNode(std::uint32_t number) const { return path_ + "p" + std::to_string(number); }

void LoopDevice::AddPartitionNodes() const { RunOk({"partx", "--update", path_}); }

}  // namespace testkit
