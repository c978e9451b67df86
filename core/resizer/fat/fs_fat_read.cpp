// Reading a FAT file system: the boot sector, the FAT copies, and the walk of
// every directory that claims each cluster for exactly one file or directory.
#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/common/text_convert.h"
#include "core/codec/host_records.h"
#include "core/resizer/fat/fat_processor.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/system_names.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_fat.h"

namespace resizer {

namespace fat = Codec::Fat;

namespace {

constexpr std::uint32_t kFlagNeedsCheck = 0x01;
constexpr std::uint32_t kFlagCopiesDiffer = 0x02;
constexpr std::uint32_t kFlagBadLongName = 0x04;
constexpr std::uint32_t kFlagShortened = 0x40;
constexpr std::uint32_t kMaxFatCount = 127;
constexpr std::uint32_t kMaxClusterSectors = 128;
constexpr std::uint64_t kFatPieceBytes = 0x40000;
// A swap file of an old system whose size may exceed its chain.
constexpr std::uint8_t kWin386Swap[fat::kShortNameBytes] = {'W', 'I', 'N', '3', '8', '6', ' ', ' ', 'S', 'W', 'P'};
constexpr std::uint8_t kDotName[fat::kShortNameBytes] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
constexpr std::uint8_t kDotDotName[fat::kShortNameBytes] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
// Loader names searched in the boot code, by boot-code kind 1 to 3.
constexpr const char* kLoaderSignatures[] = {"IO      SYSMSDOS   SYS", "NTLDR      ", "BOOTMGR    "};

// The per-cluster tables of a FAT processor that goes, kept for the next
// one. A job reads the rescue's FAT several times, each time with a processor
// of its own; filling memory already in use costs a fraction of what fresh
// memory of the table's size does (every new page is faulted in and cleared
// first). One table of each kind is kept, none larger than 64 MiB, so that
// little memory waits idle.
template <typename T>
class SpareTable {
 public:
  static SpareTable& Instance() {
    static auto* spare = new SpareTable();  // never destroyed: processors may outlive static objects
    return *spare;
  }
  // `table` takes the kept storage when its own cannot hold `size` entries
  // and the kept one can.
  void Lend(std::vector<T>& table, std::size_t size) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (table.capacity() >= size || kept_.capacity() < size) return;
    table.swap(kept_);
    std::vector<T>().swap(kept_);
  }
  // Keeps the storage of `table` when it is larger than the kept one.
  void Keep(std::vector<T>& table) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (table.capacity() * sizeof(T) > kMaxBytes || table.capacity() <= kept_.capacity()) return;
    table.clear();
    kept_.swap(table);
  }

 private:
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;
  std::mutex lock_;
  std::vector<T> kept_;
};

bool ValidSectorSize(std::uint32_t size) { return size >= 512 && size <= 4096 && std::has_single_bit(size); }

std::uint32_t Log2(std::uint32_t v) { return static_cast<std::uint32_t>(std::countr_zero(v)); }

}  // namespace

void RegisterFAT16Processor() { RegisterProcessorClass<FAT16Processor>(kFSFAT16); }
void RegisterFAT32Processor() { RegisterProcessorClass<FAT32Processor>(kFSFAT32); }

FATProcessor::FATProcessor() { directoryCount_ = 0; }
FATProcessor::~FATProcessor() {
  SpareTable<std::uint32_t>::Instance().Keep(link_);
  SpareTable<std::uint8_t>::Instance().Keep(role_);
}

// ---- geometry helpers ----

std::uint32_t FATProcessor::FatBits() const {
  return IsFat32() ? 32 : fat::FatBitsForClusters(blockCount_);
}

std::uint64_t FATProcessor::FirstDataSector() const {
  return std::uint64_t{reservedSectors_} + std::uint64_t{fatCount_} * fatSectors_ + (IsFat32() ? 0 : rootSectors_);
}

std::uint64_t FATProcessor::FatSectorsNeeded() const {
  return fat::FatSectorsNeeded(blockCount_, FatBits(), sectorSize_);
}

std::uint32_t FATProcessor::RootClustersNeeded(std::uint32_t sectors) const {
  const std::uint64_t perUnit = std::uint64_t{sectors} * sectorSize_ / fat::kDirEntrySize;
  if (perUnit == 0) return 0;
  return static_cast<std::uint32_t>((std::uint64_t{rootEntriesNeeded_} + perUnit - 1) / perUnit);
}

std::uint32_t FATProcessor::ClustersNeeded() const {
  const std::uint32_t all = clustersNeededBySize_[Log2(sectorsPerBlock_) & 7];
  if (IsFat32()) return all;
  // The fixed root lies outside the data area.
  const std::uint32_t root = RootClustersNeeded(sectorsPerBlock_);
  return all > root ? all - root : 0;
}

std::int64_t FATProcessor::EntryFirstCluster(const fat::DirEntry& entry) const {
  const std::uint32_t v = entry.FirstCluster(IsFat32());
  if (v == 0) {
    if (!entry.IsDirectory()) return kNoCluster;
    return IsFat32() ? rootCluster_ : kFixedRoot;
  }
  if (v >= 2 && v - 2 < blockCount_) return v - 2;
  return kInvalidCluster;
}

// ---- boot sector ----

void FATProcessor::ReadSuperblock() {
  if (!ValidSectorSize(sectorSize_)) throw InvalidFileSystem(CORVANE_HERE);
  AlignedBuffer sector(sectorSize_, sectorSize_);
  Read(0, 1, sector.Span());
  const auto bytes = sector.Span();
  // The variant of the boot sector decides the kind: FAT32 has a 16-bit FAT
  // size of 0. Detection tries kind 14 first, so each kind refuses the other.
  if ((fat::LayoutOf(bytes) == fat::Layout::kFat32) != IsFat32()) throw InvalidFileSystem(CORVANE_HERE);
  const fat::BootSector boot = fat::DecodeBootSector(bytes, BootLayout());
  const std::uint32_t bytesPerSector = boot.bytesPerSector ? boot.bytesPerSector : 512;
  if ((boot.jump[0] != 0xE9 && boot.jump[0] != 0xEB) || bytesPerSector != sectorSize_ ||
      boot.sectorsPerCluster == 0 || boot.sectorsPerCluster > kMaxClusterSectors ||
      !std::has_single_bit(std::uint32_t{boot.sectorsPerCluster}) || boot.reservedSectors == 0 || boot.fatCount == 0 ||
      boot.fatCount > kMaxFatCount)
    throw InvalidFileSystem(CORVANE_HERE);
  sectorsPerBlock_ = boot.sectorsPerCluster;
  reservedSectors_ = boot.reservedSectors;
  fatCount_ = boot.fatCount;
  ParseBootSector(boot);
  if (fsSectors_ > partitionSectors_) throw LargerThanPartition(CORVANE_HERE);
  std::memcpy(bootLabel_.data(), boot.label.data(), bootLabel_.size());
  media_ = boot.media;
  DetectBootCode(bytes.subspan(IsFat32() ? fat::kFat32BootCodeAt : fat::kFat16BootCodeAt,
                               fat::kBootCodeEnd - (IsFat32() ? fat::kFat32BootCodeAt : fat::kFat16BootCodeAt)));
}

void FATProcessor::ParseBootSector(const fat::BootSector& boot) {
  if (IsFat32()) {
    bpbTotalSectors_ = boot.totalSectors32 ? boot.totalSectors32 : boot.totalSectors16;
    if (boot.fatSectors16 != 0 || boot.fatSectors32 == 0) throw InvalidFileSystem(CORVANE_HERE);
    fatSectors_ = boot.fatSectors32;
  } else {
    bpbTotalSectors_ = boot.totalSectors16 ? boot.totalSectors16 : boot.totalSectors32;
    const std::uint32_t perSector = sectorSize_ / fat::kDirEntrySize;
    if (boot.rootEntries == 0 || boot.rootEntries % perSector != 0) throw InvalidFileSystem(CORVANE_HERE);
    rootSectors_ = boot.rootEntries / perSector;
    if (boot.fatSectors16 == 0) throw InvalidFileSystem(CORVANE_HERE);
    fatSectors_ = boot.fatSectors16;
  }
  fsSectors_ = bpbTotalSectors_;
  const std::uint64_t first = FirstDataSector();
  if (first >= fsSectors_) throw InvalidFileSystem(CORVANE_HERE);
  const std::uint64_t clusters = (fsSectors_ - first) / sectorsPerBlock_;
  const std::uint64_t maxClusters = IsFat32() ? fat::kMaxFat32Clusters : fat::kMaxFat16Clusters;
  // Too many clusters for a 16-bit FAT: the checkers and the kernels refuse
  // such a volume as well.
  if (clusters == 0 || clusters > maxClusters) throw InvalidFileSystem(CORVANE_HERE);
  blockCount_ = static_cast<std::uint32_t>(clusters);
  fsSectors_ = first + std::uint64_t{blockCount_} * sectorsPerBlock_;
  if (fatSectors_ < FatSectorsNeeded()) {
    // The FAT cannot describe every cluster: the file system ends where the
    // FAT does.
    const std::uint64_t fatBytes = std::uint64_t{fatSectors_} * sectorSize_;
    std::uint64_t n;
    if (IsFat32()) {
      n = fatBytes / 4;
    } else {
      n = FatBits() == 12 ? fatBytes * 2 / 3 : fatBytes / 2;
      // A FAT16 that its FAT would shrink into the FAT12 range is refused.
      if (FatBits() == 16 && n - 2 < fat::kFat16MinClusters) throw InvalidFileSystem(CORVANE_HERE);
    }
    if (n <= 2) throw InvalidFileSystem(CORVANE_HERE);
    flags_ |= kFlagShortened;
    blockCount_ = static_cast<std::uint32_t>(n - 2);
    fsSectors_ = first + std::uint64_t{blockCount_} * sectorsPerBlock_;
  }
  if (IsFat32()) {
    if (boot.rootCluster < 2 || boot.rootCluster - 2 >= blockCount_) throw InvalidFileSystem(CORVANE_HERE);
    rootCluster_ = boot.rootCluster - 2;
    activeFat_ = static_cast<std::uint8_t>(boot.extendedFlags & fat::kActiveFatMask);
    if (activeFat_ >= fatCount_) throw InvalidFileSystem(CORVANE_HERE);
    fatsMirrored_ = (boot.extendedFlags & fat::kFatNotMirrored) == 0;
    if (boot.version != 0)
      throw ErrorInSuperblock(CORVANE_HERE, Msg::Id::ResizerUnsupportedVersion, Msg::ResizerUnsupportedVersion);
  } else {
    rootCluster_ = kFixedRoot;
  }
  std::memset(volumeId_, 0, sizeof volumeId_);
  Codec::ViewOver<Codec::HostRecord::SerialVolumeIdView>(volumeId_).SetSerial(boot.serialNumber);
}

void FATProcessor::DetectBootCode(std::span<const std::uint8_t> code) {
  for (std::uint32_t kind = 1; kind <= 3; ++kind) {
    const char* signature = kLoaderSignatures[kind - 1];
    const std::size_t n = std::strlen(signature);
    const auto found = std::search(code.begin(), code.end(), signature, signature + n,
                                   [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    if (found != code.end()) {
      bootCodeKind_ = kind;
      return;
    }
  }
}

// ---- FAT ----

std::uint64_t FATProcessor::FatPieceCount() const {
  if (FatBits() != 32) return 1;
  const std::uint64_t pieceSectors = kFatPieceBytes / sectorSize_;
  return (FatSectorsNeeded() + pieceSectors - 1) / pieceSectors;
}

std::uint64_t FATProcessor::FatPieceBufferBytes() const {
  // FAT12/16 FATs are at most 128 KiB + a sector: read whole.
  return FatBits() != 32 ? FatSectorsNeeded() * sectorSize_ : kFatPieceBytes + sectorSize_;
}

template <typename Take>
void FATProcessor::VisitFatPiece(std::uint32_t copy, std::uint64_t piece, AlignedBuffer& raw, Take take) {
  const std::uint32_t bits = FatBits();
  const std::uint64_t sectors = FatSectorsNeeded();
  const std::uint64_t base = reservedSectors_ + std::uint64_t{copy} * fatSectors_;
  if (bits != 32) {
    Read(base, sectors, raw.Span());
    const auto bytes = raw.Span();
    const std::uint32_t markers = bits == 12 ? (bytes[0] | bytes[1] << 8 | bytes[2] << 16) & 0xFFFFF0u
                                             : (std::uint32_t{Codec::ViewOver<fat::ConstFat16EntryView>(bytes.data()).Value()} |
                                                std::uint32_t{Codec::ViewOver<fat::ConstFat16EntryView>(bytes.data() + 2).Value()} << 16) &
                                                   0xFFFFFFF0u;
    if (markers != (bits == 12 ? 0xFFFFF0u : 0xFFFFFFF0u)) flags_ |= kFlagNeedsCheck;
    for (std::uint32_t i = 0; i < blockCount_; ++i) take(i, fat::WidenFatValue(fat::ReadFatEntry(bytes, bits, i + 2), bits));
    return;
  }
  const std::uint64_t pieceSectors = kFatPieceBytes / sectorSize_;
  const std::uint64_t done = piece * pieceSectors;
  const std::uint64_t n = std::min(pieceSectors, sectors - done);
  Read(base + done, n, raw.Span());
  const std::uint64_t entries = n * sectorSize_ / 4;
  const std::uint64_t firstEntry = done * sectorSize_ / 4;
  auto entryValue = [&](std::uint64_t k) {
    return Codec::ViewOver<fat::ConstFat32EntryView>(raw.Data() + 4 * k).Value() & fat::kFatValueMask;
  };
  // The markers of entries 0 and 1 first, then the clusters' entries in one
  // loop without a test per entry.
  std::uint64_t k = 0;
  for (; k < entries && firstEntry + k < 2; ++k) {
    const std::uint32_t v = entryValue(k);
    if (firstEntry + k == 0 ? (v & 0x0FFFFFF0u) != 0x0FFFFFF0u : v != fat::kFatValueMask) flags_ |= kFlagNeedsCheck;
  }
  const std::uint64_t entryEnd = std::uint64_t{blockCount_} + 2;
  const std::uint64_t end = firstEntry >= entryEnd ? 0 : std::min(entries, entryEnd - firstEntry);
  for (; k < end; ++k) take(static_cast<std::uint32_t>(firstEntry + k - 2), entryValue(k));
}

void FATProcessor::LoadFat(bool skipCompare) {
  // The active copy's values go straight into the link table, which then
  // turns into links in place: a free cluster reads 0 (kLinkFree) both as a
  // value and as a link, so the test of a chain's next cluster holds whether
  // that entry was turned already or not. No second table of the volume's
  // size is made, nor one per copy compared.
  static_assert(kLinkFree == fat::kFatFree);
  SpareTable<std::uint32_t>::Instance().Lend(link_, blockCount_);
  link_.assign(std::size_t{blockCount_}, kLinkFree);
  AlignedBuffer raw(FatPieceBufferBytes(), sectorSize_);
  const std::uint64_t pieces = FatPieceCount();
  std::uint32_t* const links = link_.data();
  for (std::uint64_t p = 0; p < pieces; ++p)
    VisitFatPiece(activeFat_, p, raw, [links](std::uint32_t cluster, std::uint32_t v) { links[cluster] = v; });
  usedCount_ = 0;
  badBlocks_ = 0;
  for (std::uint32_t i = 0; i < blockCount_; ++i) {
    const std::uint32_t v = links[i];
    if (v == fat::kFatFree) continue;
    ++usedCount_;
    if (v >= 2 && v - 2 < blockCount_)
      links[i] = links[v - 2] == kLinkFree ? kLinkBroken : kLinkNextBase + (v - 2);
    else if (v == fat::kFatBad)
      links[i] = kLinkBad, ++badBlocks_;
    else if (v >= fat::kFatEndMin)
      links[i] = kLinkEnd;
    else
      links[i] = kLinkBroken;
  }
  freeBlocks_ = blockCount_ - usedCount_;
  if (!skipCompare && fatsMirrored_) {
    // The other copies against the active one, a piece of each at a time.
    AlignedBuffer otherRaw(FatPieceBufferBytes(), sectorSize_);
    std::vector<std::uint32_t> active, other;
    for (std::uint32_t copy = 0; copy < fatCount_; ++copy) {
      if (copy == activeFat_) continue;
      bool same = true;
      for (std::uint64_t p = 0; p < pieces && same; ++p) {
        active.clear();
        other.clear();
        VisitFatPiece(activeFat_, p, raw, [&active](std::uint32_t, std::uint32_t v) { active.push_back(v); });
        VisitFatPiece(copy, p, otherRaw, [&other](std::uint32_t, std::uint32_t v) { other.push_back(v); });
        same = active == other;
      }
      if (!same) {
        // The active copy is used; the others are rewritten from it.
        flags_ |= kFlagCopiesDiffer;
        break;
      }
    }
  }
}

void FATProcessor::ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) {
  const bool skipCompare = (mode & kOpReadMode) != 0 || source != nullptr;
  LoadFat(skipCompare);
  WalkDirectories();
}

// ---- directories ----

std::vector<std::uint32_t> FATProcessor::DirectoryChain(std::uint32_t first) {
  if (first >= blockCount_) throw CorruptDirectory(CORVANE_HERE);
  if (link_[first] == kLinkFree) throw CorruptFAT(CORVANE_HERE);
  std::vector<std::uint32_t> chain;
  const std::uint64_t maxClusters = 0xFFFFFFFFull / sectorsPerBlock_ / sectorSize_;
  std::uint32_t c = first;
  for (;;) {
    // A cluster claimed twice is a cross-link or a loop.
    if (role_[c] != 0 || chain.size() >= maxClusters) throw CorruptFAT(CORVANE_HERE);
    role_[c] = kRoleDirectory;
    chain.push_back(c);
    const std::uint32_t l = link_[c];
    if (l == kLinkEnd) break;
    if (l < kLinkNextBase) throw CorruptFAT(CORVANE_HERE);
    c = l - kLinkNextBase;
  }
  return chain;
}

void FATProcessor::TransferDirectory(std::uint32_t index, std::span<std::uint8_t> buffer, bool write) {
  const Directory& d = directories_[index];
  const std::uint64_t clusterBytes = std::uint64_t{sectorsPerBlock_} * sectorSize_;
  if (buffer.size() != d.clusters.size() * clusterBytes) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntShortBuffer);
  // One transfer per run of consecutive clusters.
  for (std::size_t i = 0; i < d.clusters.size();) {
    std::size_t n = 1;
    while (i + n < d.clusters.size() && d.clusters[i + n] == d.clusters[i] + n) ++n;
    const std::uint64_t first = FirstDataSector() + std::uint64_t{d.clusters[i]} * sectorsPerBlock_;
    const auto part = buffer.subspan(i * clusterBytes, n * clusterBytes);
    if (write)
      Write(first, n * sectorsPerBlock_, part);
    else
      Read(first, n * sectorsPerBlock_, part);
    i += n;
  }
}

std::vector<std::uint8_t> FATProcessor::ReadDirectoryBytes(std::uint32_t index) {
  const Directory& d = directories_[index];
  if (d.first == kFixedRoot) return rootBuffer_;
  AlignedBuffer buffer(d.clusters.size() * std::uint64_t{sectorsPerBlock_} * sectorSize_, sectorSize_);
  TransferDirectory(index, buffer.Span(), false);
  return std::vector<std::uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

void FATProcessor::WalkDirectories() {
  SpareTable<std::uint8_t>::Instance().Lend(role_, blockCount_);
  role_.assign(std::size_t{blockCount_}, 0);
  tail_.assign(sectorsPerBlock_ > 1 ? std::size_t{blockCount_} : 0, 0);
  directories_.clear();
  files_.clear();
  excludedHeads_.clear();
  rewrites_.clear();
  std::fill(std::begin(clustersNeededBySize_), std::end(clustersNeededBySize_), 0);
  fileCount_ = 0;
  directoryCount_ = 0;
  fileBytes_ = 0;
  std::memset(label_, 0, sizeof label_);
  labelPresent_ = false;
  // Bad clusters are claimed by nobody else (the table read right before
  // counted them).
  if (badBlocks_ != 0)
    for (std::uint32_t i = 0; i < blockCount_; ++i)
      if (link_[i] == kLinkBad) role_[i] = kRoleFile;
  if (visitor_) {
    keptClusters_.Create(blockCount_);
    keptHeads_.clear();
  }

  Directory root;
  root.first = rootCluster_;
  root.path = startPath_;
  root.decision = kFilterKeepAndDescend;
  if (IsFat32()) {
    root.clusters = DirectoryChain(static_cast<std::uint32_t>(rootCluster_));
    // The root is always kept.
    if (visitor_) {
      for (const std::uint32_t c : root.clusters) keptClusters_.Set(c, true);
      keptHeads_.push_back(static_cast<std::uint32_t>(rootCluster_));
    }
  } else {
    AlignedBuffer buffer(std::uint64_t{rootSectors_} * sectorSize_, sectorSize_);
    Read(FirstDataSector() - rootSectors_, rootSectors_, buffer.Span());
    rootBuffer_.assign(buffer.Data(), buffer.Data() + buffer.Size());
  }
  directories_.push_back(std::move(root));
  for (std::size_t index = 0; index < directories_.size(); ++index) {
    if (!directories_[index].descend) {
      // Kept without its contents: its entries are not looked at.
      ++directoryCount_;
      StoreFileSize(fat::kDirEntrySize * 2);
      continue;
    }
    std::vector<std::uint8_t> bytes = ReadDirectoryBytes(static_cast<std::uint32_t>(index));
    ParseDirectory(static_cast<std::uint32_t>(index), bytes);
  }
  // Clusters in use that nothing claims are lost: they are not copied and a
  // rewritten FAT frees them. Those of items a filter left out are expected.
  const bool filtering = visitor_ != nullptr || filterInstalled_;
  for (std::uint32_t i = 0; i < blockCount_; ++i) {
    if (link_[i] != kLinkFree && role_[i] == 0) {
      link_[i] = kLinkBroken;
      if (!filtering) flags_ |= kFlagNeedsCheck;
    }
  }
}

bool FATProcessor::Admits(std::int64_t first) const {
  if (!filterInstalled_) return true;
  return first >= 0 && first < filterBitmap_.BitCount() && filterBitmap_.IsSet(static_cast<std::uint32_t>(first));
}

std::u16string FATProcessor::EntryName(std::span<const std::uint8_t> bytes, std::size_t setStart, std::uint32_t k,
                                       const fat::DirEntry& entry) const {
  if (k != 0) return fat::LongName(bytes, setStart, k);
  const fat::ShortNameParts parts = fat::SplitShortName(std::span<const std::uint8_t, fat::kShortNameBytes>(entry.name));
  auto convert = [](const std::string& oem, bool lower) {
    std::u16string text;
    // A byte without a mapping leaves the part empty; the walk still goes on.
    if (!Common::OemToWide(text, oem.data(), oem.size())) text.clear();
    if (lower && !Common::ToLowerW(text)) text.clear();
    return text;
  };
  std::u16string name = convert(parts.base, (entry.caseFlags & fat::kCaseLowerBase) != 0);
  const std::u16string extension = convert(parts.extension, (entry.caseFlags & fat::kCaseLowerExtension) != 0);
  if (!extension.empty()) name += u"." + extension;
  return name;
}

std::int32_t FATProcessor::Decide(std::uint32_t index, const std::u16string& name, bool isRoot) {
  if (excludePagefiles_ && IsSpecialSystemFileName(name.c_str(), isRoot)) return kFilterLeaveOut;
  const Directory& self = directories_[index];
  if (self.decision == kFilterKeepAll) return kFilterKeepAll;
  const std::u16string path = self.path + u"/" + name;
  const std::int32_t d = visitor_->Filter(path.c_str());
  if (d < kFilterKeepItem || d > kFilterLeaveOutButDescend) throw Canceled(CORVANE_HERE);
  return d;
}

void FATProcessor::KeepChain(std::uint32_t first) {
  keptHeads_.push_back(first);
  for (std::uint32_t c = first;;) {
    keptClusters_.Set(c, true);
    const std::uint32_t l = link_[c];
    if (l < kLinkNextBase) break;
    c = l - kLinkNextBase;
  }
}

void FATProcessor::KeepDirectory(std::uint32_t index) {
  // A directory left out is kept after all once something inside it is, so
  // that the item stays reachable; its parents follow in turn.
  while (!directories_[index].kept) {
    Directory& d = directories_[index];
    d.kept = true;
    for (const std::uint32_t c : d.clusters) keptClusters_.Set(c, true);
    if (d.first >= 0) keptHeads_.push_back(static_cast<std::uint32_t>(d.first));
    index = d.parent;
  }
}

void FATProcessor::ParseDirectory(std::uint32_t index, std::span<std::uint8_t> bytes) {
  const bool isRoot = index == 0;
  const std::size_t count = bytes.size() / fat::kDirEntrySize;
  auto entryAt = [&](std::size_t i) { return bytes.subspan(i * fat::kDirEntrySize, fat::kDirEntrySize); };
  std::uint32_t counted = 1;  // the root keeps room for a label entry
  std::size_t i = 0;
  bool rewrite = false;
  if (!isRoot) {
    const Directory& self = directories_[index];
    const Directory& parent = directories_[self.parent];
    if (count < 2) throw CorruptDirectory(CORVANE_HERE);
    const fat::DirEntry dot = fat::DecodeDirEntry(entryAt(0));
    const fat::DirEntry dotDot = fat::DecodeDirEntry(entryAt(1));
    const std::int64_t parentFirst = parent.first;
    if (!dot.IsDirectory() || std::memcmp(dot.name.data(), kDotName, fat::kShortNameBytes) != 0 ||
        EntryFirstCluster(dot) != self.first || !dotDot.IsDirectory() ||
        std::memcmp(dotDot.name.data(), kDotDotName, fat::kShortNameBytes) != 0 ||
        EntryFirstCluster(dotDot) != parentFirst)
      throw CorruptDirectory(CORVANE_HERE);
    counted = 2;
    i = 2;
  }
  for (; i < count; ++i) {
    const auto raw = entryAt(i);
    if (raw[0] == fat::kEntryEnd) break;
    if (raw[0] == fat::kEntryDeleted) continue;
    fat::DirEntry e = fat::DecodeDirEntry(raw);
    const std::size_t setStart = i;
    std::uint32_t k = 0;
    if (e.IsLongName()) {
      k = fat::LongNameSetLength(bytes, i);
      if (k == 0) {
        flags_ |= kFlagBadLongName;
        continue;
      }
      i += k;
      e = fat::DecodeDirEntry(entryAt(i));
    }
    if (e.IsVolumeLabel()) {
      if (isRoot)
        SetLabelFromEntry(e.name.data());
      else
        counted += 1;
      continue;
    }
    const std::int64_t v = EntryFirstCluster(e);
    if (e.IsDirectory() && e.size != 0) throw CorruptDirectory(CORVANE_HERE);
    if (!e.IsDirectory() && e.size == 0) {
      // An empty file holds no cluster: no filter can name it, it stays.
      counted += k + 1;
      if (v != kNoCluster) flags_ |= kFlagNeedsCheck;
      ++fileCount_;
      continue;
    }
    if (v < 0) throw CorruptDirectory(CORVANE_HERE);
    if (link_[v] == kLinkFree) throw CorruptFAT(CORVANE_HERE);
    const std::uint32_t c = static_cast<std::uint32_t>(v);
    if (!Admits(v)) {
      // Left out of the backup: a restore deletes the entry with its long
      // name; the item's clusters are claimed by nothing and become free.
      if (restoreFilter_) {
        for (std::size_t j = setStart; j <= i; ++j) bytes[j * fat::kDirEntrySize] = fat::kEntryDeleted;
        rewrite = true;
      }
      continue;
    }
    std::int32_t decision = kFilterKeepAll;
    if (visitor_) {
      decision = Decide(index, EntryName(bytes, setStart, k, e), isRoot);
      if (decision == kFilterLeaveOut || (!e.IsDirectory() && decision == kFilterLeaveOutButDescend)) continue;
    }
    counted += k + 1;
    if (e.IsDirectory()) {
      Directory d;
      d.first = c;
      d.parent = index;
      d.clusters = DirectoryChain(c);
      if (visitor_) {
        d.path = directories_[index].path + u"/" + EntryName(bytes, setStart, k, e);
        d.decision = decision;
        d.descend = decision != kFilterKeepItem;
        d.kept = false;
      }
      directories_.push_back(std::move(d));
      if (visitor_ && decision != kFilterLeaveOutButDescend) {
        KeepDirectory(index);
        KeepDirectory(static_cast<std::uint32_t>(directories_.size() - 1));
      }
    } else {
      ClaimFile(c, e.size, e.name.data());
      files_.push_back(c);
      if (visitor_) {
        KeepDirectory(index);
        KeepChain(c);
      }
      if (collectDigests_) {
        const std::uint64_t position = EntryBytePosition(index, i);
        if (!std::binary_search(openFiles_.begin(), openFiles_.end(), position)) {
          const fat::ShortNameParts parts =
              fat::SplitShortName(std::span<const std::uint8_t, fat::kShortNameBytes>(e.name));
          const std::string name = parts.extension.empty() ? parts.base : parts.base + "." + parts.extension;
          if (!FindSpecialSystemFileName(name.c_str(), isRoot)) AddFileDigest(entryAt(i), c);
        }
      }
      if (excludePagefiles_ && isRoot && !visitor_) {
        const fat::ShortNameParts parts = fat::SplitShortName(std::span<const std::uint8_t, fat::kShortNameBytes>(e.name));
        const std::string name = parts.extension.empty() ? parts.base : parts.base + "." + parts.extension;
        if (FindSpecialSystemFileName(name.c_str(), true)) excludedHeads_.push_back(c);
      }
    }
  }
  Directory& self = directories_[index];
  self.counted = counted;
  if (collectDigests_) AddDirectoryDigest(bytes, self.clusters, self.first);
  ++directoryCount_;
  StoreFileSize(std::uint64_t{counted} * fat::kDirEntrySize);
  if (isRoot) rootEntriesNeeded_ = counted;
  // Rewritten only once the whole walk has succeeded.
  if (rewrite) rewrites_.push_back({index, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

void FATProcessor::ClaimFile(std::uint32_t first, std::uint32_t size, const std::uint8_t* shortName) {
  const std::uint64_t clusterBytes = std::uint64_t{sectorsPerBlock_} * sectorSize_;
  std::uint64_t covered = 0;
  std::uint32_t c = first;
  std::uint32_t last = first;
  for (;;) {
    if (role_[c] != 0) throw CorruptFAT(CORVANE_HERE);  // cross-linked
    role_[c] = kRoleFile;
    const std::uint64_t remaining = size - covered;
    if (!tail_.empty()) {
      const std::uint64_t sectors = std::min<std::uint64_t>((remaining + sectorSize_ - 1) / sectorSize_, sectorsPerBlock_);
      tail_[c] = static_cast<std::uint8_t>(sectors - 1);
    }
    covered += clusterBytes;
    last = c;
    if (covered >= size) break;
    const std::uint32_t l = link_[c];
    if (l == kLinkEnd) {
      // The chain is shorter than the size.
      if (std::memcmp(shortName, kWin386Swap, fat::kShortNameBytes) == 0) {
        flags_ |= kFlagNeedsCheck;
        size = static_cast<std::uint32_t>(covered);
        break;
      }
      if (flags_ & kFlagNeedsCheck) throw CorruptFAT(CORVANE_HERE);
      throw InvalidFileSize(CORVANE_HERE);
    }
    if (l < kLinkNextBase) throw CorruptFAT(CORVANE_HERE);
    c = l - kLinkNextBase;
  }
  if (link_[last] != kLinkEnd) {
    // A chain longer than the file: the rest becomes lost and is freed.
    link_[last] = kLinkEnd;
    flags_ |= kFlagNeedsCheck;
  }
  ++fileCount_;
  fileBytes_ += size;
  StoreFileSize(size);
}

void FATProcessor::StoreFileSize(std::uint64_t bytes) {
  if (bytes == 0) ThrowInternalError(CORVANE_HERE, Msg::FatIntZeroSize);
  const std::uint64_t sectors = (bytes + sectorSize_ - 1) / sectorSize_;
  for (std::uint32_t k = 0; k < 8; ++k) {
    const std::uint64_t n = (sectors + (1ull << k) - 1) >> k;
    clustersNeededBySize_[k] = SaturateTo32(std::uint64_t{clustersNeededBySize_[k]} + n);
  }
}

void FATProcessor::SetLabelFromEntry(const std::uint8_t* bytes) {
  std::memset(label_, 0, sizeof label_);
  for (std::size_t i = 0; i < shortLabel_.size(); ++i) shortLabel_[i] = bytes[i] ? bytes[i] : ' ';
  labelPresent_ = true;
  std::size_t n = shortLabel_.size();
  while (n > 0 && shortLabel_[n - 1] == ' ') --n;
  std::u16string text;
  if (Common::OemToWide(text, reinterpret_cast<const char*>(shortLabel_.data()), n))
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), kLabelUnits - 1), label_);
}

// ---- information ----

void FATProcessor::GetInformation(PartitionParameters& record) {
  FSProcessor::GetInformation(record);
  if (bpbTotalSectors_ != 0) record.declaredSectors = bpbTotalSectors_;
  std::copy(std::begin(clustersNeededBySize_), std::end(clustersNeededBySize_), record.clustersNeededBySize);
  record.reservedSectors = reservedSectors_;
  record.fatSectors = fatSectors_;
  record.fatCount = fatCount_;
  record.rootEntriesNeeded = rootEntriesNeeded_;
  record.activeFat = activeFat_;
  if (!IsFat32()) {
    record.rootDirSectors = rootSectors_;
    if (blockCount_ < fat::kFat16MinClusters) record.fatFlags |= 1;
  }
}

void FATProcessor::LoadInformation(const PartitionParameters& record) {
  if (!IsFat32()) rootSectors_ = record.rootDirSectors;
  FSProcessor::LoadInformation(record);
  if (!ValidSectorSize(sectorSize_)) ThrowInternalError(CORVANE_HERE, Msg::FatIntSectorSize);
  if (sectorsPerBlock_ == 0 || sectorsPerBlock_ > kMaxClusterSectors || !std::has_single_bit(sectorsPerBlock_))
    ThrowInternalError(CORVANE_HERE, Msg::FatIntClusterSize);
  std::copy(std::begin(record.clustersNeededBySize), std::end(record.clustersNeededBySize), clustersNeededBySize_);
  reservedSectors_ = record.reservedSectors;
  fatSectors_ = record.fatSectors;
  fatCount_ = record.fatCount;
  rootEntriesNeeded_ = record.rootEntriesNeeded;
  activeFat_ = record.activeFat;
  if (reservedSectors_ == 0 || fatCount_ == 0 || fatCount_ > kMaxFatCount || fatSectors_ < FatSectorsNeeded() ||
      std::uint64_t{blockCount_} * sectorsPerBlock_ + FirstDataSector() != fsSectors_)
    ThrowInternalError(CORVANE_HERE, Msg::FatIntInformation);
  if (!IsFat32() && (std::uint64_t{rootSectors_} * sectorSize_ / fat::kDirEntrySize > 0xFFFF ||
                     rootSectors_ < RootClustersNeeded(1)))
    ThrowInternalError(CORVANE_HERE, Msg::FatIntFat16Information);
}

void FATProcessor::GetBitmap(Bitmap& bitmap) {
  // Clusters to save: those of files and directories (bad, lost and free
  // clusters are left out).
  Bitmap used;
  used.Create(blockCount_);
  for (std::uint32_t i = 0; i < blockCount_ && i < role_.size(); ++i)
    if (role_[i] != 0 && link_[i] != kLinkBad && link_[i] != kLinkBroken) used.Set(i, true);
  // Page, swap and hibernation files hold nothing worth saving.
  for (std::uint32_t c : excludedHeads_) {
    for (;;) {
      used.Set(c, false);
      const std::uint32_t l = link_[c];
      if (l < kLinkNextBase) break;
      c = l - kLinkNextBase;
    }
  }
  bitmap.Swap(used);
}

void FATProcessor::GetMetadataRegions(NumberArray& regions) {
  // Alternating regions from sector 0, the first to save: the reserved area,
  // the active FAT copy, (the other copies are rebuilt from it), the root.
  std::vector<std::uint64_t> bounds = {0};
  auto add = [&](std::uint64_t v) {
    if (bounds.size() > 1 && v == bounds.back())
      bounds.pop_back();
    else
      bounds.push_back(v);
  };
  const std::uint64_t activeStart = reservedSectors_ + std::uint64_t{activeFat_} * fatSectors_;
  add(reservedSectors_);
  add(activeStart);
  add(activeStart + fatSectors_);
  add(reservedSectors_ + std::uint64_t{fatCount_} * fatSectors_);
  const std::uint64_t first = FirstDataSector();
  if (bounds.back() != first) bounds.push_back(first);
  regions.Create(static_cast<std::uint32_t>(bounds.size()), SaturateTo32(first));
  for (std::uint32_t i = 0; i < bounds.size(); ++i) regions.Set(i, SaturateTo32(bounds[i]));
}

}  // namespace resizer
