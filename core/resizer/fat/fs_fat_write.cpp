// Writing FAT metadata: the reserved area with the boot sector (FAT32: FSInfo,
// backup boot sector, boot-code continuation sectors), every FAT copy and the
// root directory; directory conversion, format, labels and the fix-up after a
// restore.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "core/codec/host_records.h"
#include "core/resizer/fat/fat_processor.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_fat.h"

namespace resizer {

namespace fat = Codec::Fat;

namespace {

// BIOS number of the first hard disk, stored in each boot sector that FillBootSector fills.
constexpr std::uint8_t kDriveNumber = 0x80;
// Sector numbers inside the reserved area where PrepareMetadata puts the same boot-code
// continuation.
constexpr std::uint32_t kContinuationSector = 2;
constexpr std::uint32_t kSecondContinuationSector = 8;
constexpr std::uint32_t kThirdContinuationSector = 12;
// Upper bound for the buffer WriteFat builds FAT16 and FAT32 tables in, so memory use does not
// grow with the FAT. FixAfterRestore has its own bound, kFatCopyBytes.
constexpr std::uint64_t kWritePieceBytes = 0x40000;
constexpr std::uint64_t kFatCopyBytes = 0x400000;
// The type field is exactly eight bytes, padded with spaces and without a terminating zero.
constexpr std::array<char, 8> kFat12Type = {'F', 'A', 'T', '1', '2', ' ', ' ', ' '};
constexpr std::array<char, 8> kFat16Type = {'F', 'A', 'T', '1', '6', ' ', ' ', ' '};
constexpr std::array<char, 8> kFat32Type = {'F', 'A', 'T', '3', '2', ' ', ' ', ' '};

// End-of-chain mark for the given entry width in bits; a width other than 12 or 16 is taken as
// FAT32.
std::uint32_t EndValue(std::uint32_t bits) { return bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : fat::kFatEnd; }
std::uint32_t BadValue(std::uint32_t bits) { return bits == 12 ? 0xFF7 : bits == 16 ? 0xFFF7 : fat::kFatBad; }

}  // namespace

// ---- boot sector ----

void FATProcessor::FillBootSector(std::span<std::uint8_t> sector) const {
  // The sector is decoded first and encoded again at the end, so fields not assigned here keep
  // what the template put there. PrepareMetadata must therefore have placed the template before
  // this runs.
  const fat::Layout layout = BootLayout();
  fat::BootSector b = fat::DecodeBootSector(sector, layout);
  b.bytesPerSector = static_cast<std::uint16_t>(sectorSize_);
  b.sectorsPerCluster = static_cast<std::uint8_t>(sectorsPerBlock_);
  b.reservedSectors = static_cast<std::uint16_t>(reservedSectors_);
  b.fatCount = fatCount_;
  b.media = fat::kMediaFixedDisk;
  const std::uint32_t geometry = GetDiskGeometryWord();
  // The geometry word holds the sectors per track in its low half and the heads in its high half:
  // 0x00FF003F gives 63 sectors and 255 heads.
  b.sectorsPerTrack = static_cast<std::uint16_t>(geometry);
  b.heads = static_cast<std::uint16_t>(geometry >> 16);
  b.hiddenSectors = hiddenSectors_;
  if (IsFat32()) {
    // FAT32 has no fixed root area, so the root entry count and the 16-bit size fields are 0 and
    // the 32-bit fields carry the sizes.
    b.rootEntries = 0;
    b.totalSectors16 = 0;
    b.fatSectors16 = 0;
    b.totalSectors32 = static_cast<std::uint32_t>(fsSectors_);
    b.fatSectors32 = fatSectors_;
    b.extendedFlags = 0;
    b.version = 0;
    // Clusters are counted from 0 in memory and from 2 on disk, so a root at index 0 is stored as
    // 2.
    b.rootCluster = static_cast<std::uint32_t>(rootCluster_ + 2);
    b.fsInfoSector = kFsInfoSector;
    // Zero tells readers that there is no backup boot sector, which is the case when the reserved
    // area is too short for one.
    b.backupBootSector = reservedSectors_ >= 9 ? kBackupBootSector : 0;
    b.fsType = kFat32Type;
  } else {
    // The root size is stored as a number of 32-byte entries: 32 sectors of 512 bytes give 512.
    b.rootEntries = static_cast<std::uint16_t>(std::uint64_t{rootSectors_} * sectorSize_ / fat::kDirEntrySize);
    // One of the two totals holds the size; the other is 0.
    b.totalSectors16 = fsSectors_ < 0x10000 ? static_cast<std::uint16_t>(fsSectors_) : 0;
    // A volume of 65535 sectors still fits the 16-bit field; from 65536 on the 32-bit field is
    // used.
    b.totalSectors32 = fsSectors_ < 0x10000 ? 0 : static_cast<std::uint32_t>(fsSectors_);
    b.fatSectors16 = static_cast<std::uint16_t>(fatSectors_);
    // The cluster count alone decides between FAT12 and FAT16, not the size in bytes.
    b.fsType = blockCount_ < fat::kFat16MinClusters ? kFat12Type : kFat16Type;
  }
  b.driveNumber = kDriveNumber;
  // The dirty bit asks the operating system to check the volume when it next starts or mounts it.
  b.reservedFlags = forceCheck_ ? fat::kDirtyBit : 0;
  b.extendedSignature = fat::kExtendedBootSignature;
  b.serialNumber = Codec::ViewOver<Codec::HostRecord::ConstSerialVolumeIdView>(volumeId_).Serial();
  b.label = bootLabel_;
  b.signature = fat::kBootSignature;
  fat::EncodeBootSector(b, sector, layout);
}

// Sets the bit in the caller's buffer only and keeps the other bits of that byte. The caller has
// to write the sector, and its backup, afterwards.
void FATProcessor::MarkBootSectorDirty(std::span<std::uint8_t> sector) const {
  sector[fat::DirtyByteOffset(BootLayout())] |= fat::kDirtyBit;
}

// Does nothing on FAT12 and FAT16 or when the reserved area ends before the backup's place, so
// callers can call it after each write of sector 0 without testing the type.
void FATProcessor::WriteBackupBootSector(std::span<const std::uint8_t> sector) {
  if (IsFat32() && reservedSectors_ > kBackupBootSector) WriteSectorsAndAdvance(kBackupBootSector, 1, sector);
}

// ---- metadata ----

void FATProcessor::PrepareMetadata() {
  // Builds the starting state in memory without writing to the disk: a zeroed reserved area with
  // the boot code, an empty fixed root on FAT12 and FAT16, and a table with all clusters free. It
  // discards earlier contents of these buffers, so it has to run before links or root entries are
  // set.
  reservedArea_.assign(std::size_t{reservedSectors_} * sectorSize_, 0);
  const auto boot = BootSectorTemplate(bootCodeKind_, IsFat32());
  std::copy(boot.begin(), boot.end(), reservedArea_.begin());
  if (IsFat32()) {
    const auto continuation = ContinuationSector();
    auto put = [&](std::uint32_t sector) {
      // A sector outside the reserved area is skipped, as the copy would run past the buffer. With
      // 12 reserved sectors, 2 and 8 are filled and 12 is not.
      if (reservedSectors_ > sector)
        std::copy(continuation.begin(), continuation.end(), reservedArea_.begin() + std::size_t{sector} * sectorSize_);
    };
    put(kContinuationSector);
    put(kSecondContinuationSector);
    put(kThirdContinuationSector);
  } else {
    rootBuffer_.assign(std::size_t{rootSectors_} * sectorSize_, 0);
  }
  // One link per cluster, without the two reserved FAT entries: link_[i] belongs to FAT entry i +
  // 2.
  link_.assign(std::size_t{blockCount_}, kLinkFree);
}

// Turns the in-memory links into one on-disk FAT and writes it at that copy's place. It reads
// link_ without changing it, so calls for different copies give identical tables.
void FATProcessor::WriteFat(std::uint32_t copy) {
  const std::uint32_t bits = FatBits();
  const std::uint64_t base = reservedSectors_ + std::uint64_t{copy} * fatSectors_;
  // Maps a link to its on-disk value. A link to cluster index 5 is held as kLinkNextBase + 5 and
  // written as 7. A next cluster outside the volume stops the write with an internal error rather
  // than reaching the disk.
  auto value = [&](std::uint32_t i) -> std::uint32_t {
    const std::uint32_t l = link_[i];
    if (l == kLinkEnd) return EndValue(bits);
    if (l == kLinkBad) return BadValue(bits);
    if (l >= kLinkNextBase) {
      if (l - kLinkNextBase >= blockCount_) ThrowInternalError(CORVANE_HERE, Msg::FatIntClusterValue);
      return l - kLinkNextBase + 2;
    }
    // Free, freed and lost clusters are written free.
    return fat::kFatFree;
  };
  // With 512-byte sectors a piece is 512 sectors, which hold 131072 FAT16 or 65536 FAT32 entries.
  // At least one sector is used even if a sector is larger than the piece size.
  const std::uint64_t pieceSectors = std::max<std::uint64_t>(1, kWritePieceBytes / sectorSize_);
  const std::uint64_t entriesPerPiece = pieceSectors * sectorSize_ * 8 / bits;
  AlignedBuffer piece(pieceSectors * sectorSize_, sectorSize_);
  // FAT12 entries straddle sector boundaries: FAT12 is built whole (at most
  // 6 KiB).
  if (bits == 12) {
    AlignedBuffer all(std::uint64_t{fatSectors_} * sectorSize_, sectorSize_);
    std::memset(all.Data(), 0, all.Size());
    // Entries 0 and 1 belong to no cluster: the first carries the media byte in its low eight
    // bits, the second an end mark. Cluster data starts at entry 2.
    fat::WriteFatEntry(all.Span(), 12, 0, 0xF00 | media_);
    fat::WriteFatEntry(all.Span(), 12, 1, 0xFFF);
    for (std::uint32_t i = 0; i < blockCount_; ++i) fat::WriteFatEntry(all.Span(), 12, i + 2, value(i));
    WriteSectorsAndAdvance(base, fatSectors_, all.Span());
    return;
  }
  // Each entry is stored through its record view in one pass; the entries
  // past the last cluster are zero. A piece holds a whole number of entries.
  const std::uint64_t entryCount = std::uint64_t{blockCount_} + 2;
  const std::uint32_t entryBytes = bits / 8;
  for (std::uint64_t first = 0; first < fatSectors_; first += pieceSectors) {
    const std::uint64_t n = std::min<std::uint64_t>(pieceSectors, fatSectors_ - first);
    const std::uint64_t firstEntry = first / pieceSectors * entriesPerPiece;
    // The FAT may have more room than there are clusters. Once firstEntry passes the last entry
    // the count is 0 and the whole piece is written as zeros; testing first also keeps the
    // unsigned subtraction from wrapping.
    const std::uint64_t count = firstEntry < entryCount ? std::min(entriesPerPiece, entryCount - firstEntry) : 0;
    std::uint8_t* const out = piece.Data();
    std::uint64_t k = 0;
    // Runs only in the first piece, where it leaves k at 2; in later pieces firstEntry is already
    // past the markers.
    for (; k < count && firstEntry + k < 2; ++k) {
      const std::uint32_t marker = firstEntry + k == 0 ? (bits == 16 ? 0xFF00u | media_ : 0x0FFFFF00u | media_)
                                                       : (bits == 16 ? 0xFFFFu : fat::kFatEnd);
      fat::WriteFatEntry(piece.Span(), bits, static_cast<std::uint32_t>(k), marker);
    }
    // Index in link_ of the first entry still to be stored. In the first piece it is 0 + 2 - 2 =
    // 0; in the second FAT32 piece of 65536 entries it is 65534.
    const auto cluster = static_cast<std::uint32_t>(firstEntry + k - 2);
    if (bits == 32) {
      for (std::uint32_t i = 0; k < count; ++k, ++i)
        Codec::ViewOver<fat::Fat32EntryView>(out + 4 * k).SetValue(value(cluster + i));
    } else {
      for (std::uint32_t i = 0; k < count; ++k, ++i)
        Codec::ViewOver<fat::Fat16EntryView>(out + 2 * k).SetValue(static_cast<std::uint16_t>(value(cluster + i)));
    }
    // The buffer is reused, so without this the last pieces would carry entries left from the
    // piece before.
    std::memset(out + count * entryBytes, 0, piece.Size() - count * entryBytes);
    WriteSectorsAndAdvance(base + first, n, piece.Span());
  }
}

// Completes the reserved area in memory and returns it as a sector-aligned copy ready to be
// written. Only the free count comes from the caller; the next-free hint is stored as unknown.
AlignedBuffer FATProcessor::FillReservedArea(std::uint32_t freeClusters) {
  auto sector = [&](std::uint32_t n) {
    return std::span<std::uint8_t>(reservedArea_.data() + std::size_t{n} * sectorSize_, sectorSize_);
  };
  // The boot sector and FSInfo must be complete before they are copied below, or the backups would
  // hold the bare template.
  FillBootSector(sector(0));
  if (IsFat32()) {
    if (reservedSectors_ >= 2) fat::EncodeFsInfo(sector(kFsInfoSector), freeClusters, fat::kFsInfoUnknown);
    if (reservedSectors_ > kBackupBootSector) std::copy_n(sector(0).begin(), sectorSize_, sector(kBackupBootSector).begin());
    if (reservedSectors_ > kBackupFsInfoSector)
      std::copy_n(sector(kFsInfoSector).begin(), sectorSize_, sector(kBackupFsInfoSector).begin());
  }
  AlignedBuffer area(reservedArea_.size(), sectorSize_);
  std::memcpy(area.Data(), reservedArea_.data(), reservedArea_.size());
  return area;
}

// Writes the reserved area, each FAT copy and, on FAT12 and FAT16, the fixed root, in disk order.
// link_, rootBuffer_ and, for FAT32, freeBlocks_ must be final by now. A FAT32 root lies in the
// data area and is left to the caller.
void FATProcessor::WriteMetadata() {
  progress_.Update();
  const AlignedBuffer area = FillReservedArea(freeBlocks_);
  WriteSectorsAndAdvance(0, reservedSectors_, area.Span());
  for (std::uint32_t copy = 0; copy < fatCount_; ++copy) WriteFat(copy);
  if (!IsFat32()) {
    AlignedBuffer root(rootBuffer_.size(), sectorSize_);
    std::memcpy(root.Data(), rootBuffer_.data(), rootBuffer_.size());
    // The fixed root occupies the sectors directly before the first data sector.
    WriteSectorsAndAdvance(FirstDataSector() - rootSectors_, rootSectors_, root.Span());
  }
  progress_.Update();
}

// ---- directories ----

bool FATProcessor::ConvertDirectory(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, bool isRoot,
                                    const FATProcessor& source, ClusterMap map, const void* context) {
  // Copies the live entries from in to out, packed together, and replaces each first cluster with
  // what map returns for it. False means that out is too small; out may then be partly filled, so
  // callers must not write it to disk.
  const std::size_t count = in.size() / fat::kDirEntrySize;
  const std::size_t capacity = out.size() / fat::kDirEntrySize;
  // The output may be the input itself: it never runs ahead of the reading.
  std::size_t written = 0;
  auto copyEntries = [&](std::size_t from, std::size_t n) -> std::uint8_t* {
    // The ranges overlap when a directory is converted in place, hence memmove. The result points
    // to the last entry copied, which is the short entry that holds the cluster.
    std::memmove(out.data() + written * fat::kDirEntrySize, in.data() + from * fat::kDirEntrySize, n * fat::kDirEntrySize);
    written += n;
    return out.data() + (written - 1) * fat::kDirEntrySize;
  };
  const bool highWord = IsFat32();
  // From FAT32 to FAT12 or FAT16 the high half of the cluster number must be overwritten too, or
  // the old volume's bits would stay in the entry.
  const bool clearHigh = !IsFat32() && source.IsFat32();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* raw = in.data() + i * fat::kDirEntrySize;
    if (raw[0] == fat::kEntryEnd) break;
    if (raw[0] == fat::kEntryDeleted) continue;
    fat::DirEntry e = fat::DecodeDirEntry({raw, fat::kDirEntrySize});
    std::uint32_t k = 0;
    if (e.IsLongName()) {
      // k counts the long-name entries before the short one. With k = 2 at i = 5 the short entry
      // is at 7; the three are then kept or skipped together by moving i on by k.
      k = fat::LongNameSetLength(in, i);
      if (k == 0) continue;  // an invalid long-name entry is dropped
      e = fat::DecodeDirEntry(in.subspan((i + k) * fat::kDirEntrySize, fat::kDirEntrySize));
    }
    if (e.IsVolumeLabel() && isRoot) {
      i += k;
      continue;  // the root's label entry is written at the end
    }
    // Empty files have no cluster and keep kNoCluster. Directories are looked up whatever their
    // size field says, since FAT stores 0 there.
    std::int64_t n = kNoCluster;
    if (!e.IsVolumeLabel() && (e.size != 0 || e.IsDirectory())) n = source.EntryFirstCluster(e);
    // Items the source's filter leaves out are not copied: neither their
    // entries nor their clusters.
    if (n >= 0 && n != source.rootCluster_ && !source.Admits(n)) {
      i += k;
      continue;
    }
    // Tested for the whole set, so a long name is never separated from its short entry by a full
    // directory.
    if (written + k + 1 > capacity) return false;
    std::uint8_t* entry = copyEntries(i, k + 1);
    i += k;
    if (e.IsVolumeLabel()) continue;
    std::uint32_t cluster = 0;
    // Entries without a cluster, and those that lead to the root, such as the parent entry of a
    // directory just below it, are stored with 0.
    if (n >= 0 && n != source.rootCluster_) cluster = map(context, n);
    std::span<std::uint8_t> target(entry, fat::kDirEntrySize);
    if (highWord || clearHigh)
      fat::StoreEntryFirstCluster(target, cluster, true);
    else
      fat::StoreEntryFirstCluster(target, cluster, false);
  }
  // A blank label gets no entry; as the old one was skipped above, this also removes an existing
  // label.
  if (isRoot && labelPresent_ && std::any_of(shortLabel_.begin(), shortLabel_.end(), [](std::uint8_t b) { return b != ' '; })) {
    if (written + 1 > capacity) return false;
    std::uint8_t* entry = out.data() + written * fat::kDirEntrySize;
    std::memset(entry, 0, fat::kDirEntrySize);
    std::copy(shortLabel_.begin(), shortLabel_.end(), entry);
    entry[fat::kEntryAttributesAt] = fat::kAttrVolumeLabel;
    // The time is taken once and kept, so later calls on this object give the label the same
    // stamp.
    if (labelTimestamp_ == 0) {
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      labelTimestamp_ = fat::DosTimestamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                          local.tm_min, local.tm_sec);
    }
    // The stamp holds the DOS time in the low 16 bits and the date in the high 16.
    const auto time = static_cast<std::uint16_t>(labelTimestamp_);
    const auto date = static_cast<std::uint16_t>(labelTimestamp_ >> 16);
    const auto view = Codec::ViewOver<fat::DirEntryView>(entry);
    view.SetCreateTime(time);
    view.SetWriteTime(time);
    view.SetCreateDate(date);
    view.SetAccessDate(date);
    view.SetWriteDate(date);
    ++written;
  }
  // A zero first byte ends a directory. In an in-place conversion this also wipes the old entries
  // left behind the packed ones.
  std::memset(out.data() + written * fat::kDirEntrySize, 0, out.size() - written * fat::kDirEntrySize);
  return true;
}

// ---- format ----

void FATProcessor::Format() {
  // Everything before the data area is written, plus one cluster for the root on FAT32.
  expectedSectors_ = FirstDataSector() + (IsFat32() ? sectorsPerBlock_ : 0);
  progress_.Start(expectedSectors_, sectorSize_);
  // Must come first: it sizes link_ and rootBuffer_, which the next steps fill.
  PrepareMetadata();
  const std::uint64_t clusterBytes = std::uint64_t{sectorsPerBlock_} * sectorSize_;
  auto noClusters = [](const void*, std::int64_t) -> std::uint32_t { return 0; };
  if (IsFat32()) {
    // The root takes the first cluster as a chain of one, which leaves one cluster fewer free.
    // This has to be set before WriteMetadata, which stores the links, the root cluster number and
    // the free count.
    rootCluster_ = 0;
    link_[0] = kLinkEnd;
    freeBlocks_ = blockCount_ - 1;
  } else if (!ConvertDirectory({}, rootBuffer_, true, *this, noClusters, nullptr)) {
    ThrowInternalError(CORVANE_HERE, Msg::FatIntLabelSpace);
  }
  WriteMetadata();
  if (IsFat32()) {
    // ConvertDirectory with no input yields just the label entry, if there is one, and zeros for
    // the rest of the cluster.
    AlignedBuffer root(clusterBytes, sectorSize_);
    if (!ConvertDirectory({}, root.Span(), true, *this, noClusters, nullptr))
      ThrowInternalError(CORVANE_HERE, Msg::FatIntLabelSpace);
    WriteSectorsAndAdvance(FirstDataSector() + std::uint64_t{sectorsPerBlock_} * static_cast<std::uint64_t>(rootCluster_),
                           sectorsPerBlock_, root.Span());
  }
  CheckSectorsCopied();
}

// ---- labels ----

std::vector<std::uint32_t> FATProcessor::LoadRootOnly() {
  // Loads the FAT and finds the root. On FAT12 and FAT16 the root's bytes go into rootBuffer_ and
  // the result is empty; on FAT32 the result lists the root's clusters in chain order and the
  // caller reads them.
  LoadFat(true);
  if (!IsFat32()) {
    AlignedBuffer buffer(std::uint64_t{rootSectors_} * sectorSize_, sectorSize_);
    Read(FirstDataSector() - rootSectors_, rootSectors_, buffer.Span());
    rootBuffer_.assign(buffer.Data(), buffer.Data() + buffer.Size());
    return {};
  }
  role_.assign(std::size_t{blockCount_}, 0);
  return DirectoryChain(static_cast<std::uint32_t>(rootCluster_));
}

void FATProcessor::SetVolumeLabel(const TargetParameters& target) {
  AlignedBuffer boot(sectorSize_, sectorSize_);
  // Without a new label only the dirty bit may have to be set, and then the root directory and the
  // FAT are not read at all.
  if (!target.setLabel) {
    if (!target.forceCheck) return;
    Read(0, 1, boot.Span());
    MarkBootSectorDirty(boot.Span());
    DisableCancel();
    Write(0, 1, boot.Span());
    WriteBackupBootSector(boot.Span());
    return;
  }
  const std::vector<std::uint32_t> chain = LoadRootOnly();
  std::memset(label_, 0, sizeof label_);
  SetLabelFromText(target.label);
  forceCheck_ = target.forceCheck != 0;
  // Loading is finished and the writes are near; from here on a cancel must not leave the root and
  // the boot sector with different labels.
  DisableCancel();
  // Entries keep their clusters: this only turns the index back into the on-disk number, so 5
  // becomes 7.
  auto identity = [](const void*, std::int64_t n) -> std::uint32_t { return static_cast<std::uint32_t>(n + 2); };
  const std::uint64_t clusterBytes = std::uint64_t{sectorsPerBlock_} * sectorSize_;
  if (!IsFat32()) {
    AlignedBuffer root(rootBuffer_.size(), sectorSize_);
    std::memcpy(root.Data(), rootBuffer_.data(), rootBuffer_.size());
    // No room for the label entry: only a copy into a new file system can add it.
    if (!ConvertDirectory(root.Span(), root.Span(), true, *this, identity, nullptr)) throw ResizeRequired(CORVANE_HERE);
    Write(FirstDataSector() - rootSectors_, rootSectors_, root.Span());
  } else {
    // Keeps the buffer below 4 GiB; with 32 KiB clusters the limit is 131071 clusters.
    if (chain.size() > 0xFFFFFFFFull / clusterBytes) throw NotEnoughMemory(CORVANE_HERE);
    AlignedBuffer root(chain.size() * clusterBytes, sectorSize_);
    // The clusters may be scattered on disk. Joining them in chain order lets a long name that
    // crosses a cluster border be handled as one set.
    for (std::size_t i = 0; i < chain.size(); ++i)
      Read(FirstDataSector() + std::uint64_t{chain[i]} * sectorsPerBlock_, sectorsPerBlock_,
           root.Span().subspan(i * clusterBytes, clusterBytes));
    // The chain is not extended here, so a full root fails before anything has been written.
    if (!ConvertDirectory(root.Span(), root.Span(), true, *this, identity, nullptr)) throw ResizeRequired(CORVANE_HERE);
    for (std::size_t i = 0; i < chain.size(); ++i)
      Write(FirstDataSector() + std::uint64_t{chain[i]} * sectorsPerBlock_, sectorsPerBlock_,
            root.Span().subspan(i * clusterBytes, clusterBytes));
  }
  // The sector is read from disk and only the label and dirty bit are changed, which leaves its
  // boot code and sizes as they are.
  Read(0, 1, boot.Span());
  std::copy(bootLabel_.begin(), bootLabel_.end(), boot.Data() + fat::LabelOffset(BootLayout()));
  if (forceCheck_) MarkBootSectorDirty(boot.Span());
  Write(0, 1, boot.Span());
  WriteBackupBootSector(boot.Span());
}

// ---- after a restore ----

void FATProcessor::FixAfterRestore(const TargetParameters& target) {
  // Geometry and dirty bit share one read and one write of the boot sector; if neither changes,
  // the sector is not touched.
  if (!target.keepBootGeometry || target.forceCheck) {
    AlignedBuffer boot(sectorSize_, sectorSize_);
    Read(0, 1, boot.Span());
    if (!target.keepBootGeometry) {
      const auto geometry = Codec::ViewOver<fat::BootGeometryView>(boot.Data());
      fat::StoreGeometryWord(geometry, GetDiskGeometryWord());
      // The partition start relative to the given base: start 1050624 with base 1048576 gives
      // 2048.
      geometry.SetHiddenSectors(static_cast<std::uint32_t>(startSector_ - target.hiddenSectorsBase));
    }
    if (target.forceCheck) MarkBootSectorDirty(boot.Span());
    Write(0, 1, boot.Span());
    WriteBackupBootSector(boot.Span());
  }
  if (filterInstalled_) {
    // The backup left items out: walk the restored tree with the filter,
    // delete the entries of what it refuses, then write the directories that
    // changed, every FAT copy (the refused items' clusters free) and the free
    // count. Nothing is written before the whole walk has succeeded.
    struct RestoreWalk {
      // Turns the filter on for the walk only. The destructor turns it off again even if loading
      // or walking throws.
      bool& on;
      explicit RestoreWalk(bool& flag) : on(flag) { on = true; }
      ~RestoreWalk() { on = false; }
    };
    {
      const RestoreWalk walk(restoreFilter_);
      LoadFat(true);
      WalkDirectories();
    }
    for (const Rewrite& r : rewrites_) WriteDirectoryBytes(r.directory, r.bytes);
    rewrites_.clear();
    for (std::uint32_t copy = 0; copy < fatCount_; ++copy) WriteFat(copy);
    UpdateFsInfo();
    // The FAT copies were all written from link_ above, so the copying below is not needed.
    return;
  }
  if (fatCount_ < 2) return;
  // The active FAT over every other copy.
  const std::uint64_t pieceSectors = std::max<std::uint64_t>(1, std::min<std::uint64_t>(fatSectors_, kFatCopyBytes / sectorSize_));
  AlignedBuffer piece(pieceSectors * sectorSize_, sectorSize_);
  for (std::uint64_t first = 0; first < fatSectors_; first += pieceSectors) {
    const std::uint64_t n = std::min<std::uint64_t>(pieceSectors, fatSectors_ - first);
    Read(reservedSectors_ + std::uint64_t{activeFat_} * fatSectors_ + first, n, piece.Span());
    for (std::uint32_t copy = 0; copy < fatCount_; ++copy)
      if (copy != activeFat_) Write(reservedSectors_ + std::uint64_t{copy} * fatSectors_ + first, n, piece.Span());
  }
}

// Writes a directory's changed bytes back to where it lies. For the fixed root the bytes must
// cover all its sectors, since the full root area is written.
void FATProcessor::WriteDirectoryBytes(std::uint32_t index, std::span<const std::uint8_t> bytes) {
  const Directory& d = directories_[index];
  AlignedBuffer buffer(bytes.size(), sectorSize_);
  std::memcpy(buffer.Data(), bytes.data(), bytes.size());
  if (d.first == kFixedRoot) {
    Write(FirstDataSector() - rootSectors_, rootSectors_, buffer.Span());
    return;
  }
  TransferDirectory(index, buffer.Span(), true);
}

// Recounts the free clusters from link_ and stores the result on a FAT32 volume. link_ must
// already be in its final state, as after the filtered walk.
void FATProcessor::UpdateFsInfo() {
  if (!IsFat32()) return;
  AlignedBuffer sector(sectorSize_, sectorSize_);
  Read(0, 1, sector.Span());
  // The places are taken from the volume's own boot sector, because a restored volume need not use
  // the numbers that FillBootSector writes.
  const fat::BootSector boot = fat::DecodeBootSector(sector.Span(), fat::Layout::kFat32);
  std::uint32_t freeClusters = 0;
  for (std::uint32_t i = 0; i < blockCount_; ++i)
    if (link_[i] == kLinkFree || link_[i] == kLinkBroken) ++freeClusters;
  freeBlocks_ = freeClusters;
  // The information sector and its copy after the backup boot sector; one
  // without its signatures is left alone.
  std::vector<std::uint32_t> places = {boot.fsInfoSector};
  // The copy has the same distance from the backup as the original from sector 0: backup 6 and
  // information sector 1 give 7.
  if (boot.backupBootSector != 0) places.push_back(std::uint32_t{boot.backupBootSector} + boot.fsInfoSector);
  for (const std::uint32_t at : places) {
    // Zero means that there is no such sector, and a number past the reserved area would hit a
    // FAT.
    if (at == 0 || at >= reservedSectors_) continue;
    Read(at, 1, sector.Span());
    const fat::FsInfo info = fat::DecodeFsInfo(sector.Span());
    if (info.leadSignature != fat::kFsInfoLeadSignature || info.structSignature != fat::kFsInfoStructSignature) continue;
    fat::EncodeFsInfo(sector.Span(), freeClusters, fat::kFsInfoUnknown);
    Write(at, 1, sector.Span());
  }
}

}  // namespace resizer
