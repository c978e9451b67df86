// exFAT volumes for tests: ExfatWriter adds files to a volume made by
// mkfs.exfat (no Debian tool fills an exFAT volume offline). Each file gets an
// entry set in the root directory (file, stream extension and name entries
// with their checksum and name hash), clusters marked in the allocation bitmap
// and, for fragmented files, a FAT chain.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

class ExfatWriter {
 public:
  explicit ExfatWriter(const std::filesystem::path& volume);
  // `name` is ASCII (its up-case form is its ASCII upper case). A fragmented
  // file's clusters are spread with a free cluster between them.
  void AddFile(const std::string& name, const std::string& contents, bool fragmented = false);

 private:
  std::uint32_t AllocateCluster(std::uint32_t from);
  std::uint64_t ClusterOffset(std::uint32_t cluster) const;
  std::filesystem::path volume_;
  std::uint64_t sectorBytes_ = 0, clusterBytes_ = 0, heapOffset_ = 0, fatOffset_ = 0;
  std::uint32_t clusterCount_ = 0, rootCluster_ = 0;
  std::uint64_t bitmapOffset_ = 0;
  std::vector<std::uint8_t> bitmap_;
  std::uint32_t nextFree_ = 2;
};

}  // namespace testkit
