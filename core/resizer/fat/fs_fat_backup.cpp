// Backup services of the FAT processors: digests that tell which files and
// directories are unchanged since the previous backup, the clusters of
// directories and the sample clusters of files.
#include <algorithm>
#include <cstring>

#include "core/common/checksum.h"
#include "core/codec/fat/fat_codec.h"
#include "core/resizer/fat/fat_processor.h"
#include "core/resizer/library/errors.h"

namespace resizer {

namespace fat = Codec::Fat;

namespace {

void UpdateWithIndex(Common::Md5& md5, std::uint32_t index) {
  // The index as a FAT32 entry holds it.
  std::uint8_t bytes[fat::Fat32EntryView::kSize];
  Codec::ViewOver<fat::Fat32EntryView>(bytes).SetValue(index);
  md5.Update(bytes, sizeof bytes);
}

// The smallest bitmap that holds every marked cluster (one clear bit when
// none is marked).
void ToBitmap(const std::vector<std::uint32_t>& clusters, Bitmap& out) {
  const std::uint32_t top = clusters.empty() ? 0 : *std::max_element(clusters.begin(), clusters.end());
  out.Create(clusters.empty() ? 1 : top + 1);
  for (const std::uint32_t c : clusters) out.Set(c, true);
}

}  // namespace

std::uint64_t FATProcessor::EntryBytePosition(std::uint32_t dir, std::size_t entry) const {
  const Directory& d = directories_[dir];
  const std::uint64_t at = std::uint64_t{entry} * fat::kDirEntrySize;
  if (d.first == kFixedRoot) return (FirstDataSector() - rootSectors_) * sectorSize_ + at;
  const std::uint64_t clusterBytes = std::uint64_t{sectorsPerBlock_} * sectorSize_;
  const std::size_t k = static_cast<std::size_t>(at / clusterBytes);
  if (k >= d.clusters.size()) return 0;
  return (FirstDataSector() + std::uint64_t{d.clusters[k]} * sectorsPerBlock_) * sectorSize_ + at % clusterBytes;
}

void FATProcessor::AddFileDigest(std::span<const std::uint8_t> entry, std::uint32_t first) {
  // The entry without its last-access date (reading a file changes only
  // that), then the clusters after the first.
  std::array<std::uint8_t, fat::kDirEntrySize> copy{};
  std::copy_n(entry.begin(), fat::kDirEntrySize, copy.begin());
  copy[fat::kEntryAccessDateAt] = 0;
  copy[fat::kEntryAccessDateAt + 1] = 0;
  Common::Md5 md5;
  md5.Init();
  md5.Update(copy.data(), copy.size());
  for (std::uint32_t c = first; link_[c] >= kLinkNextBase;) {
    c = link_[c] - kLinkNextBase;
    UpdateWithIndex(md5, c);
  }
  Digest d;
  d.first = first;
  md5.Final(d.md5.data());
  digests_.push_back(d);
}

void FATProcessor::AddDirectoryDigest(std::span<const std::uint8_t> entries, const std::vector<std::uint32_t>& clusters,
                                      std::int64_t first) {
  // The fixed root has no cluster to key its digest by: it is always saved.
  if (first < 0) return;
  Common::Md5 md5;
  md5.Init();
  md5.Update(entries.data(), entries.size());
  for (const std::uint32_t c : clusters) UpdateWithIndex(md5, c);
  Digest d;
  d.first = static_cast<std::uint32_t>(first);
  md5.Final(d.md5.data());
  digests_.push_back(d);
}

void FATProcessor::BackupRead(bool askOpenFiles) {
  openFiles_.clear();
  if (askOpenFiles) {
    openFiles_ = GetOpenFiles();
    std::sort(openFiles_.begin(), openFiles_.end());
  }
  digests_.clear();
  collectDigests_ = true;
  LoadFat(true);
  WalkDirectories();
  collectDigests_ = false;
  openFiles_.clear();
  backupRead_ = true;
}

void FATProcessor::ReadForBackup() {
  if (!backupRead_) BackupRead(true);
}

void FATProcessor::SetFileFilterBitmap(const FileFilterArg* filter) {
  if (!filter || !filter->bitmap) return;
  filterBitmap_.Assign(*filter->bitmap);
  filterInstalled_ = true;
}

void FATProcessor::TraverseDirectoryTree(BackupFileFilter* visitor, const std::u16string& startPath, bool reuse) {
  if (!visitor) return;
  struct VisitorScope {
    FATProcessor& p;
    VisitorScope(FATProcessor& processor, BackupFileFilter* v, const std::u16string& start) : p(processor) {
      p.visitor_ = v;
      p.startPath_ = start;
    }
    ~VisitorScope() {
      p.visitor_ = nullptr;
      p.startPath_.clear();
    }
  };
  {
    const VisitorScope scope(*this, visitor, startPath);
    // The walk is the backup read; with `reuse` it also leaves the files open
    // on the live volume without digests.
    BackupRead(reuse);
  }
  traversed_ = true;
  // What the walk left out counts as free from now on: it is neither saved
  // nor listed among the directories.
  for (std::uint32_t i = 0; i < blockCount_; ++i)
    if (role_[i] != 0 && link_[i] != kLinkBad && !keptClusters_.IsSet(i)) link_[i] = kLinkBroken;
  std::sort(keptHeads_.begin(), keptHeads_.end());
  keptHeads_.erase(std::unique(keptHeads_.begin(), keptHeads_.end()), keptHeads_.end());
}

void FATProcessor::GetFilterBitmap(const FileFilterArg* filter) {
  if (!filter || !filter->bitmap) return;
  if (traversed_)
    ToBitmap(keptHeads_, *filter->bitmap);
  else if (filterInstalled_)
    filter->bitmap->Assign(filterBitmap_);
}

void FATProcessor::GetIncrementalHash(const std::uintptr_t (&args)[3]) {
  auto* hashed = reinterpret_cast<Bitmap*>(args[0]);
  auto* previous = reinterpret_cast<std::vector<std::uint8_t>*>(args[1]);
  auto* unchanged = reinterpret_cast<Bitmap*>(args[2]);
  ReadForBackup();
  std::vector<Digest> records = digests_;
  std::sort(records.begin(), records.end(), [](const Digest& a, const Digest& b) { return a.first < b.first; });
  if (traversed_) {
    // Items the walk left out are not in the backup: no digest is kept for
    // them and none is reported unchanged.
    std::erase_if(records,
                  [&](const Digest& d) { return !std::binary_search(keptHeads_.begin(), keptHeads_.end(), d.first); });
  }

  const bool hadPrevious = hashed && hashed->CountUsed(0, hashed->BitCount()) != 0;
  Bitmap same;
  same.Create(hadPrevious ? blockCount_ : 0);
  if (hadPrevious && previous) {
    std::uint32_t rank = 0, counted = 0;
    for (const Digest& d : records) {
      if (!hashed->IsSet(d.first)) continue;
      rank += hashed->CountUsed(counted, d.first);
      counted = d.first;
      const std::size_t at = std::size_t{rank} * 16;
      if (at + 16 > previous->size() || std::memcmp(previous->data() + at, d.md5.data(), 16) != 0) continue;
      // Unchanged: every cluster of its chain.
      for (std::uint32_t c = d.first;;) {
        same.Set(c, true);
        if (link_[c] < kLinkNextBase) break;
        c = link_[c] - kLinkNextBase;
      }
    }
  }
  std::vector<std::uint32_t> firsts;
  std::vector<std::uint8_t> digests;
  for (const Digest& d : records) {
    firsts.push_back(d.first);
    digests.insert(digests.end(), d.md5.begin(), d.md5.end());
  }
  Bitmap next;
  ToBitmap(firsts, next);
  if (hashed) hashed->Swap(next);
  if (previous) previous->swap(digests);
  if (unchanged) unchanged->Swap(same);
}

void FATProcessor::GetFSBitmaps(const std::uintptr_t (&args)[2]) {
  ReadForBackup();
  if (auto* dirs = reinterpret_cast<Bitmap*>(args[0])) {
    std::vector<std::uint32_t> clusters;
    for (const Directory& d : directories_)
      if (d.kept) clusters.insert(clusters.end(), d.clusters.begin(), d.clusters.end());
    ToBitmap(clusters, *dirs);
  }
  if (auto* samples = reinterpret_cast<Bitmap*>(args[1])) {
    std::vector<std::uint32_t> clusters;
    if (hashOption_ >= 2) {
      for (const std::uint32_t first : files_) {
        std::uint32_t k = 0, previous = first;
        for (std::uint32_t c = first;; ++k) {
          if (k % hashOption_ == 0 || c != previous + 1) clusters.push_back(c);
          previous = c;
          if (link_[c] < kLinkNextBase) break;
          c = link_[c] - kLinkNextBase;
        }
      }
    }
    ToBitmap(clusters, *samples);
  }
}

}  // namespace resizer
