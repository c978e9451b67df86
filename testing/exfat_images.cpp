/*
 * Adds files to an exFAT volume by writing its structures directly. The constructor reads the
 * geometry and the allocation bitmap once; AddFile then allocates clusters in that memory copy,
 * writes contents, FAT links and bitmap, and lastly puts the entry set into the root directory.
 * Since the bitmap and the next free position are kept between calls, the volume must not be
 * changed by anything else while a writer is in use.
 */
#include "testing/exfat_images.h"

#include <cctype>
#include <stdexcept>

#include "core/codec/exfat/exfat_codec.h"
#include "testing/testkit.h"

namespace testkit {

namespace ex = Codec::ExFat;

ExfatWriter::ExfatWriter(const std::filesystem::path& volume) : volume_(volume) {
  const auto boot = ex::DecodeBootSector(ReadBytes(volume, 0, ex::kBootSectorSize));
  sectorBytes_ = 1ull << boot.bytesPerSectorShift;
  clusterBytes_ = sectorBytes_ << boot.sectorsPerClusterShift;
  heapOffset_ = boot.clusterHeapOffset * sectorBytes_;
  fatOffset_ = boot.fatOffset * sectorBytes_;
  clusterCount_ = boot.clusterCount;
  rootCluster_ = boot.rootCluster;
  // Looks at the root directory's first cluster only, so the bitmap entry has to be there.
  const auto root = ReadBytes(volume, ClusterOffset(rootCluster_), clusterBytes_);
  for (std::size_t at = 0; at < root.size(); at += ex::kEntrySize) {
    const auto e = ex::DecodeClusterEntry({root.data() + at, ex::kEntrySize});
    if (e.type != ex::kEntryBitmap) continue;
    bitmapOffset_ = ClusterOffset(e.firstCluster);
    // One bit per cluster, rounded up to whole bytes.
    bitmap_ = ReadBytes(volume, bitmapOffset_, (clusterCount_ + 7) / 8);
  }
  if (bitmap_.empty()) throw std::runtime_error("no allocation bitmap in the root directory");
}

std::uint64_t ExfatWriter::ClusterOffset(std::uint32_t cluster) const {
  // Cluster numbers start at 2, which is the heap's first cluster; a smaller number would wrap
  // around in the unsigned subtraction.
  return heapOffset_ + std::uint64_t{cluster - 2} * clusterBytes_;
}

// Searches upward from `from` and marks the cluster in memory only; AddFile writes the bitmap out.
// Cluster 10 is bit 8, so byte 1, bit 0.
std::uint32_t ExfatWriter::AllocateCluster(std::uint32_t from) {
  for (std::uint32_t c = from; c < clusterCount_ + 2; ++c) {
    const std::uint32_t i = c - 2;
    if (bitmap_[i / 8] & (1u << (i % 8))) continue;
    bitmap_[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    return c;
  }
  throw std::runtime_error("exFAT volume full");
}

void ExfatWriter::AddFile(const std::string& name, const std::string& contents, bool fragmented) {
  if (name.empty() || name.size() > 255) throw std::invalid_argument("bad exFAT name");
  // Clusters, with a FAT chain when they are not contiguous.
  const std::uint64_t clusters = (contents.size() + clusterBytes_ - 1) / clusterBytes_;
  std::vector<std::uint32_t> chain;
  std::uint32_t at = nextFree_;
  for (std::uint64_t k = 0; k < clusters; ++k) {
    const std::uint32_t c = AllocateCluster(at);
    chain.push_back(c);
    // On free space from cluster 10, a fragmented file of three clusters gets 10, 12 and 14, and
    // the next file starts its search at 16.
    at = c + (fragmented ? 2 : 1);
  }
  nextFree_ = at;
  bool contiguous = true;
  // Judged from the clusters really obtained: ones already in use can split a file that wasn't
  // meant to be fragmented, and it needs a FAT chain too. A file of one cluster counts as
  // contiguous even when fragmentation was asked for.
  for (std::size_t k = 1; k < chain.size(); ++k) contiguous = contiguous && chain[k] == chain[k - 1] + 1;
  for (std::size_t k = 0; k < chain.size(); ++k) {
    // The last cluster takes only the remainder: 5000 bytes in 4096-byte clusters leave 904 for
    // the second.
    const std::uint64_t n = std::min<std::uint64_t>(clusterBytes_, contents.size() - k * clusterBytes_);
    WriteBytes(volume_, ClusterOffset(chain[k]), contents.data() + k * clusterBytes_, n);
    if (!contiguous) {
      std::uint8_t entry[ex::FatEntryView::kSize];
      Codec::ViewOver<ex::FatEntryView>(entry).SetValue(k + 1 < chain.size() ? chain[k + 1] : ex::kFatEnd);
      WriteBytes(volume_, fatOffset_ + std::uint64_t{ex::FatEntryView::kSize} * chain[k], entry, sizeof entry);
    }
  }
  WriteBytes(volume_, bitmapOffset_, bitmap_.data(), bitmap_.size());

  // The entry set: file, stream extension, names of 15 units each.
  const std::uint32_t nameEntries = static_cast<std::uint32_t>((name.size() + 14) / 15);
  std::vector<std::uint8_t> set(ex::kEntrySize * (2 + nameEntries), 0);
  const auto file = Codec::ViewOver<ex::FileEntryView>(set.data());
  file.SetType(ex::kEntryFile);
  // Counts the entries after the file entry: the stream entry and the names. A name of 16
  // characters needs two name entries, which makes 3.
  file.SetSecondaryCount(static_cast<std::uint8_t>(1 + nameEntries));
  file.SetAttributes(ex::kAttrArchive);
  // Created, modified and accessed on 2024-01-01 00:00 (readers check the dates).
  constexpr std::uint32_t kTimestamp = std::uint32_t{(44u << 9) | (1u << 5) | 1u} << 16;
  file.SetCreateTimestamp(kTimestamp);
  file.SetModifyTimestamp(kTimestamp);
  file.SetAccessTimestamp(kTimestamp);
  const auto stream = Codec::ViewOver<ex::StreamEntryView>(&set[ex::kEntrySize]);
  stream.SetType(ex::kEntryStream);
  stream.SetFlags(static_cast<std::uint8_t>(ex::kStreamAllocationPossible | (contiguous ? ex::kStreamNoFatChain : 0)));
  stream.SetNameLength(static_cast<std::uint8_t>(name.size()));
  std::u16string upper;
  for (const char ch : name) upper.push_back(static_cast<char16_t>(std::toupper(static_cast<unsigned char>(ch))));
  stream.SetNameHash(ex::NameHash(upper));
  stream.SetValidDataLength(contents.size());
  stream.SetFirstCluster(chain.empty() ? 0 : chain[0]);
  stream.SetDataLength(contents.size());
  for (std::uint32_t k = 0; k < nameEntries; ++k) {
    const auto e = Codec::ViewOver<ex::NameEntryView>(&set[ex::kEntrySize * (2 + k)]);
    e.SetType(ex::kEntryName);
    for (std::uint32_t u = 0; u < ex::kNameUnitsPerEntry && k * ex::kNameUnitsPerEntry + u < name.size(); ++u)
      e.SetUnit(u, static_cast<std::uint8_t>(name[k * ex::kNameUnitsPerEntry + u]));
  }
  // Computed last because it covers the entries filled in above; a field changed after this would
  // make it stale.
  file.SetSetChecksum(ex::EntrySetChecksum(set));

  // Into the first free place of the root directory's first cluster.
  const auto root = ReadBytes(volume_, ClusterOffset(rootCluster_), clusterBytes_);
  // Takes the first end-of-directory entry from which the whole set still fits in this cluster.
  // Places of deleted entries are not reused, and the directory is not extended.
  for (std::size_t off = 0; off + set.size() <= root.size(); off += ex::kEntrySize) {
    if (root[off] != ex::kEntryEndOfDirectory) continue;
    WriteBytes(volume_, ClusterOffset(rootCluster_) + off, set.data(), set.size());
    return;
  }
  throw std::runtime_error("exFAT root directory full");
}

}  // namespace testkit
