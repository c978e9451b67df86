// The XFS volumes the processor's tests share: small volumes made by
// mkfs.xfs (which makes volumes under 300 MiB only for file-system test
// suites, so the helper sets the variables it looks for), and the used
// ranges partclone.xfs reports for a volume.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace resizer::xfs_test {

inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kVolumeBytes = 32 * kMiB;

// A volume of `bytes` with the options and, when `withFiles`, a tree of
// sample files in folders.
void MakeSmallXfs(const std::filesystem::path& volume, std::uint64_t bytes, const std::vector<std::string>& options,
                  bool withFiles = false);
// The shared 32 MiB version-5 volume with files (read only: copy it first).
std::filesystem::path SampleVolume();
// Bit i set = block i used, by `partclone.xfs -D` (block size `blockSize`).
std::vector<bool> PartcloneUsedBlocks(const std::filesystem::path& volume, std::uint32_t blockSize,
                                      std::uint32_t blocks);

}  // namespace resizer::xfs_test
