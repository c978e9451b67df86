#include "core/platform/drvgate/kernel_partitions.h"

#include <linux/blkpg.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

namespace drvgate::detail {
namespace {

namespace fs = std::filesystem;

bool ReadNumber(const fs::path& file, std::uint64_t* value) {
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  *value = std::stoull(text);
  return true;
}

// A partition as the kernel is to know it: extent in 512-byte units.
struct Wanted {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  bool container = false;  // an MBR extended partition: the kernel lists it one sector long
};

std::map<std::uint32_t, Wanted> WantedPartitions(const PartitionTable& table, std::uint32_t sectorSize) {
  const std::uint64_t scale = sectorSize / 512;
  std::map<std::uint32_t, Wanted> wanted;
  for (const Partition& p : table.partitions) wanted[p.number] = {p.first * scale, p.count * scale, false};
  for (const Partition& c : table.containers) wanted[c.number] = {c.first * scale, scale, true};
  return wanted;
}

// One BLKPG request; 0 or the errno of the refusal.
int Blkpg(int fd, int op, std::uint32_t number, std::uint64_t start512, std::uint64_t size512) {
  blkpg_partition part{};
  part.pno = static_cast<int>(number);
  part.start = static_cast<long long>(start512 * 512);
  part.length = static_cast<long long>(size512 * 512);
  blkpg_ioctl_arg arg{};
  arg.op = op;
  arg.datalen = sizeof part;
  arg.data = &part;
  return ::ioctl(fd, BLKPG, &arg) == 0 ? 0 : errno;
}

}  // namespace

std::vector<KernelPartition> KernelPartitions(const std::string& sysfsDir) {
  std::vector<KernelPartition> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sysfsDir, ec)) {
    std::uint64_t number = 0, start = 0, size = 0;
    if (!ReadNumber(entry.path() / "partition", &number) || number == 0 || number > 0xFFFFFFFFu) continue;
    if (!ReadNumber(entry.path() / "start", &start) || !ReadNumber(entry.path() / "size", &size)) continue;
    std::ifstream devFile(entry.path() / "dev");
    unsigned maj = 0, min = 0;
    char colon = 0;
    if (!(devFile >> maj >> colon >> min) || colon != ':') continue;
    out.push_back({static_cast<std::uint32_t>(number), start, size, entry.path().filename().string(), makedev(maj, min)});
  }
  std::sort(out.begin(), out.end(), [](const KernelPartition& a, const KernelPartition& b) { return a.number < b.number; });
  return out;
}

std::string PartitionNode(const std::string& sysfsDir, std::uint32_t sectorSize, const Partition& partition,
                          dev_t* rdev) {
  if (sysfsDir.empty()) return {};
  const std::uint64_t scale = sectorSize / 512;
  for (const KernelPartition& k : KernelPartitions(sysfsDir)) {
    if (k.number != partition.number || k.start != partition.first * scale || k.size != partition.count * scale)
      continue;
    // The node must be the kernel's partition, not a stale file of that name.
    const std::string node = "/dev/" + k.name;
    struct stat st;
    if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != k.devno) return {};
    if (rdev) *rdev = st.st_rdev;
    return node;
  }
  return {};
}

std::vector<std::string> TellKernel(int fd, const std::string& devicePath, const std::string& sysfsDir,
                                    std::uint32_t sectorSize, const PartitionTable& table) {
  std::vector<std::string> refusals;
  if (::ioctl(fd, BLKRRPART) == 0) return refusals;
  const int rereadError = errno;
  if (rereadError != EBUSY) {
    refusals.push_back("the kernel refused to re-read the partition table of " + devicePath + ": " +
                       std::strerror(rereadError));
    return refusals;
  }
  // A partition of the disk is open: tell the kernel each change alone, as
  // partitioning tools do then. Partitions that moved or went are removed
  // first, then those that kept their start are resized, then the new ones
  // are added, so that no request overlaps a partition still listed.
  const std::map<std::uint32_t, Wanted> wanted = WantedPartitions(table, sectorSize);
  std::map<std::uint32_t, KernelPartition> known;
  for (const KernelPartition& k : KernelPartitions(sysfsDir)) known[k.number] = k;
  auto refuse = [&](const char* what, std::uint32_t number, int error) {
    refusals.push_back("the kernel refused to " + std::string(what) + " partition " + std::to_string(number) + " of " +
                       devicePath + ": " + std::strerror(error));
  };
  for (auto it = known.begin(); it != known.end();) {
    auto w = wanted.find(it->first);
    if (w != wanted.end() && w->second.start == it->second.start) {
      ++it;
      continue;
    }
    if (int error = Blkpg(fd, BLKPG_DEL_PARTITION, it->first, 0, 0)) {
      refuse("remove", it->first, error);
      ++it;  // still listed: no new partition of that number is added
    } else {
      it = known.erase(it);
    }
  }
  for (const auto& [number, w] : wanted) {
    auto k = known.find(number);
    if (k == known.end() || k->second.start != w.start || w.container || k->second.size == w.size) continue;
    if (int error = Blkpg(fd, BLKPG_RESIZE_PARTITION, number, w.start, w.size)) refuse("resize", number, error);
  }
  for (const auto& [number, w] : wanted) {
    if (known.count(number)) continue;
    if (int error = Blkpg(fd, BLKPG_ADD_PARTITION, number, w.start, w.size)) refuse("add", number, error);
  }
  return refusals;
}

bool LayoutDiffers(const PartitionTable& a, const PartitionTable& b) {
  auto same = [](const std::vector<Partition>& x, const std::vector<Partition>& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const Partition& p, const Partition& q) {
      return p.number == q.number && p.first == q.first && p.count == q.count;
    });
  };
  return !same(a.partitions, b.partitions) || !same(a.containers, b.containers);
}

}  // namespace drvgate::detail
