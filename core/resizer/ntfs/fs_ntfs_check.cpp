// The NTFS processor's reading side: the boot sector and the volume's
// geometry, the bootstrap of $MFT, the information record, the boot-sector
// fix-up, labels, the metadata check that builds the bitmaps and counts
// before a resize, and the incremental hash.
#include <algorithm>
#include <bit>
#include <cstring>

#include "core/common/checksum.h"
#include "core/codec/le.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/labels.h"
#include "core/resizer/library/memory.h"
#include "core/resizer/ntfs/ntfs_processor.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_ntfs.h"

namespace resizer {

namespace ntfs = Codec::Ntfs;

// The typed error of a structure's fault kind.
void RaiseStructureFault(const Common::ErrorLocation& where, Common::MessageId kind) {
  switch (kind) {
    case Msg::Id::ResizerCorruptBlockBitmap:
      throw CorruptBlockBitmap(where);
    case Msg::Id::ResizerCorruptMftBitmap:
      throw CorruptMFTBitmap(where);
    case Msg::Id::ResizerCorruptIndex:
      throw CorruptIndex(where);
    case Msg::Id::ResizerCorruptAttributeList:
      throw CorruptAttributeList(where);
    case Msg::Id::ResizerCorruptRunList:
      throw CorruptRunList(where);
    default:
      throw CorruptFileRecord(where);
  }
}

namespace {

// May be declared noreturn because RaiseStructureFault throws on every path: a kind it does not
// list falls to the default and becomes CorruptFileRecord. A case that returned instead would make
// the callers run on past a failed check, for instance with an empty extent in LoadRunlist.
[[noreturn]] void Raise(const Common::ErrorLocation& where, Common::MessageId kind) { RaiseStructureFault(where, kind); }

// Upper limit of the cluster count, a little below the end of the 32-bit range, so that arithmetic
// on cluster numbers has headroom. DeepScan rounds a cluster up to the next multiple of 32, and
// with at most 0xFFFFFF00 clusters that sum cannot wrap to zero.
constexpr std::uint32_t kMaxClusters = 0xFFFFFF00u;

// Clears the storage bits past the bit count of a bitmap read from disk,
// where the volume keeps padding.
void ClearTail(Bitmap& bitmap, std::size_t storageBytes) {
  const std::uint32_t bits = bitmap.BitCount();
  std::uint8_t* bytes = bitmap.Bits();
  if (!bytes) return;
  // Keeps the valid low bits of the last, partly used byte. With 13 bits, 13 % 8 is 5, so byte 1
  // is masked with 0x1F and its upper three bits become zero. Bits left set past the count would
  // otherwise stay in the storage as padding.
  if (bits % 8) bytes[bits / 8] &= static_cast<std::uint8_t>((1u << (bits % 8)) - 1);
  // First byte that holds no valid bit: 13 bits end in byte 1, so clearing starts at byte 2. A bit
  // count divisible by 8 has no partial byte and starts right after the last full one.
  const std::size_t firstClear = (std::size_t{bits} + 7) / 8;
  if (firstClear < storageBytes) std::memset(bytes + firstClear, 0, storageBytes - firstClear);
}

bool IsNamed(const NTFSProcessor::Attr& a, std::u16string_view name) { return a.Name() == name; }

}  // namespace

NTFSProcessor::NTFSProcessor() = default;
NTFSProcessor::~NTFSProcessor() = default;

std::uint64_t NTFSProcessor::SerialNumber() const {
  return Codec::ViewOver<ntfs::ConstVolumeSerialView>(volumeId_).Value();
}

// Reduces a 64-bit file reference to its record number, dropping the sequence number in the upper
// bits. A number past 32 bits is refused here, but it is not compared with mftRecordCount_;
// DoUpdateLinkCount, for one, does that itself.
std::uint32_t NTFSProcessor::Get(std::uint64_t reference) const {
  const std::uint64_t record = ntfs::RecordOf(reference);
  if (record > 0xFFFFFFFFu) throw InvalidFileReference(CORVANE_HERE);
  return static_cast<std::uint32_t>(record);
}

// ---------------------------------------------------------------------------
// Boot sector

void NTFSProcessor::ReadSuperblock() {
  // Checked before the buffer is allocated and before any division by the sector size, which a
  // zero would break.
  if (sectorSize_ < 512) throw InvalidFileSystem(CORVANE_HERE);
  AlignedBuffer sector(sectorSize_, sectorSize_);
  Read(0, 1, sector.Span());
  const ntfs::BootSector boot = ntfs::DecodeBootSector(sector.Span());
  ntfs::BootGeometry g;
  // CheckBootSector also fills g, so the geometry may be used only once it has reported no
  // problem.
  if (ntfs::CheckBootSector(boot, sectorSize_, g) != ntfs::BootProblem::None) throw InvalidFileSystem(CORVANE_HERE);
  sectorsPerBlock_ = g.sectorsPerCluster;
  bootTotalSectors_ = boot.totalSectors;
  fileRecordSize_ = g.fileRecordSize;
  mftLcn_ = static_cast<std::uint32_t>(boot.mftLcn);
  mftMirrLcn_ = static_cast<std::uint32_t>(boot.mftMirrLcn);
  // The division rounds down, so a partial cluster at the end of the partition does not count. A
  // partition of 1001 sectors with 8 sectors per cluster has room for 125 clusters, and a boot
  // sector that claims 126 is refused.
  if (g.clusterCount > fsSectors_ / sectorsPerBlock_) throw LargerThanPartition(CORVANE_HERE);
  // Has to come before the narrowing to 32 bits below, which would silently cut a larger count
  // down to a smaller, plausible one.
  if (g.clusterCount > kMaxClusters) {
    throw ErrorInSuperblock(CORVANE_HERE, Msg::Id::ResizerLimitOf32Bit, Msg::ResizerLimitOf32Bit);
  }
  blockCount_ = static_cast<std::uint32_t>(g.clusterCount);
  Codec::ViewOver<ntfs::VolumeSerialView>(volumeId_).SetValue(boot.serialNumber);
  hiddenSectors_ = boot.hiddenSectors;
  // Number of sectors that hold 4096 bytes, rounded up: 4095 / 512 + 1 is 8, and with 4096-byte
  // sectors 4095 / 4096 + 1 is 1. CheckIndex queues blocks of this size for CheckIndexNodes, which
  // reads no other size.
  standardIndexBlockSectors_ = 4095 / sectorSize_ + 1;
  // Set last, so that a boot sector that fails a check does not count as read. GetInformation
  // looks at this flag before it asks for the clean state.
  superblockRead_ = true;
}

// Finds $MFT by way of $MFT itself, then uses it to read the places of $MFTMirr and $Boot and the
// label. Needs the geometry from ReadSuperblock. The loaded flag is set at the very end: later
// calls return at once, while a call that threw leaves it clear and the next one starts over.
void NTFSProcessor::MinimalReadControlStructures() {
  if (controlStructuresLoaded_) return;
  const std::uint32_t cluster = ClusterBytes();
  // Record 0 first through a run of its own size at the boot sector's cluster.
  const std::uint32_t seed = std::max<std::uint32_t>(1, fileRecordSize_ / cluster);
  // The seed covers at least one cluster. Records of 1024 bytes in 4096-byte clusters give 1024 /
  // 4096 = 0, raised to 1; in 512-byte clusters they give 2. The list is cleared first because a
  // failed earlier call may have left runs in it.
  mftRunlist_.Clear();
  mftRunlist_.Add(0, mftLcn_, seed);
  // ReadFileRecord refuses numbers from mftRecordCount_ up, so at this point record 0 is the one
  // record that can be loaded.
  mftRecordCount_ = 1;

  FileRecord mft(*this, false);
  mft.Load(ntfs::kMftRecord);
  if (!mft.IsBaseRecord()) throw CorruptFileRecord(CORVANE_HERE);
  const Attr data = mft.FindAttr(ntfs::kData, 0, u"");
  if (!data) throw CorruptFileRecord(CORVANE_HERE);
  const ntfs::AttributeHeader h = data.Header();
  // $MFT must lie in plain clusters: a resident, compressed, sparse or encrypted $DATA could not
  // be addressed by sector through a run list. Its size has to be a whole number of records for
  // the division below to be exact.
  if (!h.nonResident || h.flags != 0 || h.dataSize % fileRecordSize_ != 0) throw CorruptFileRecord(CORVANE_HERE);
  const std::uint64_t count = h.dataSize / fileRecordSize_;
  // The system records have to be present, since the steps below load several of them by fixed
  // number, and the upper bound keeps the count within 32 bits.
  if (count < ntfs::kFirstUserRecord || count > 0xFFFFFFFFu) throw CorruptFileRecord(CORVANE_HERE);
  mftRecordCount_ = static_cast<std::uint32_t>(count);

  // The attribute is looked up again, this time through File, which also follows an attribute
  // list. Both searches have to end at the same record and offset; otherwise the list and record 0
  // disagree about where $MFT's data begins.
  File file(mft);
  const Attr again = file.FindAttr(ntfs::kData, 0, u"");
  if (again.record != data.record || again.offset != data.offset) throw CorruptAttributeList(CORVANE_HERE);

  // Every extent of $MFT:$DATA in VCN order; the first run must hold at least
  // the seed, and no run may be a hole.
  CollectMftExtents(file, data, seed);
  FileRecord record(*this, false);
  // $MFTMirr: contiguous from the boot sector's cluster.
  ReadMftMirrorPlace(record);
  // $Boot: from cluster 0.
  ReadBootFilePlace(record);
  // The label.
  ReadLabel(record);
  controlStructuresLoaded_ = 1;
}

// Extends mftRunlist_ from the seed to the whole of $MFT. Each further extent is looked up at the
// VCN where the previous one ended. The list grows inside the loop on purpose: the record that
// holds the next extent may lie in the clusters just added.
void NTFSProcessor::CollectMftExtents(File& file, Attr data, std::uint32_t seed) {
  const std::uint32_t cluster = ClusterBytes();
  std::uint32_t collected = 0;
  bool first = true;
  Attr extent = data;
  while (true) {
    if (!extent.Header().nonResident) throw CorruptFileRecord(CORVANE_HERE);
    Runlist runs(*this, extent);
    std::uint64_t lcn;
    std::uint32_t length;
    const std::uint32_t before = collected;
    while (runs.GetRun(lcn, length)) {
      if (lcn == ntfs::kSparseLcn) throw CorruptRunList(CORVANE_HERE);
      if (std::uint64_t{collected} + length > 0xFFFFFFFFu) throw CorruptRunList(CORVANE_HERE);
      // The very first run is the one the seed was taken from, so it must start at the boot
      // sector's cluster and be at least as long. The seed is already in the list, so only the
      // rest is added: a run of 64 clusters with a seed of 1 adds 63 clusters from VCN 1 on.
      if (first) {
        if (lcn != mftLcn_ || length < seed) throw CorruptFileRecord(CORVANE_HERE);
        // Records that lie wholly in the first run, capped at 16. Two clusters of 4096 bytes with
        // records of 1024 bytes give 8; a run of 4 clusters or more gives 16.
        mftHeadRecords_ = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(16, std::uint64_t{length} * cluster / fileRecordSize_));
        if (length > seed) mftRunlist_.Add(seed, mftLcn_ + seed, length - seed);
        first = false;
      } else {
        mftRunlist_.Add(collected, static_cast<std::uint32_t>(lcn), length);
      }
      collected += length;
    }
    // An extent without runs would be found again at the same VCN, and the loop would not end.
    if (collected == before) break;
    extent = file.FindAttr(ntfs::kData, collected, u"");
    if (!extent) break;
  }
  // Compares with the VCN of the last byte of $MFT. For 256 records of 1024 bytes in 4096-byte
  // clusters that is 262143 / 4096 = 63, so at least 64 clusters must have been collected.
  if (collected <= (std::uint64_t{mftRecordCount_} * fileRecordSize_ - 1) / cluster) {
    throw CorruptFileRecord(CORVANE_HERE);
  }
}

void NTFSProcessor::ReadMftMirrorPlace(FileRecord& record) {
  const std::uint32_t cluster = ClusterBytes();
  record.Load(ntfs::kMftMirrRecord);
  const Attr a = record.FindAttr(ntfs::kData, 0, u"");
  if (!a) throw CorruptFileRecord(CORVANE_HERE);
  const ntfs::AttributeHeader h = a.Header();
  if (!h.nonResident || h.flags != 0 || h.dataSize % fileRecordSize_ != 0) throw CorruptFileRecord(CORVANE_HERE);
  const std::uint64_t mirror = h.dataSize / fileRecordSize_;
  // Zero has to be refused here, because the size minus one is taken below and in the other places
  // that work out the mirror's cluster count. A mirror longer than $MFT would compare records that
  // do not exist.
  if (mirror == 0 || mirror > mftRecordCount_) throw CorruptFileRecord(CORVANE_HERE);
  mftMirrRecordCount_ = static_cast<std::uint32_t>(mirror);
  {
    Runlist runs(*this, a);
    std::uint64_t lcn;
    std::uint32_t length;
    // The first run alone must start at the boot sector's cluster and hold the whole mirror, as
    // CheckMftMirror and WriteFileRecord address it as a single run from mftMirrLcn_. Four records
    // of 1024 bytes end in cluster 4095 / 4096 = 0, so one 4096-byte cluster is enough.
    if (!runs.GetRun(lcn, length) || lcn != mftMirrLcn_ ||
        length <= (std::uint64_t{mftMirrRecordCount_} * fileRecordSize_ - 1) / cluster) {
      throw CorruptFileRecord(CORVANE_HERE);
    }
  }
}

void NTFSProcessor::ReadBootFilePlace(FileRecord& record) {
  const std::uint32_t cluster = ClusterBytes();
  record.Load(ntfs::kBootRecord);
  const Attr a = record.FindAttr(ntfs::kData, 0, u"");
  if (!a) throw CorruptFileRecord(CORVANE_HERE);
  const ntfs::AttributeHeader h = a.Header();
  if (!h.nonResident || h.flags != 0 || h.dataSize < sectorSize_) throw CorruptFileRecord(CORVANE_HERE);
  {
    const std::uint64_t size = std::min<std::uint64_t>(h.dataSize, 0x80000000u);
    Runlist runs(*this, a);
    std::uint64_t lcn;
    std::uint32_t length;
    if (!runs.GetRun(lcn, length) || lcn != 0) throw CorruptFileRecord(CORVANE_HERE);
    // The smaller of the first run's length and the clusters the data size needs. A size of 8192
    // bytes in 4096-byte clusters gives 8191 / 4096 + 1 = 2, even if the run is longer. The size
    // is at least one sector here, so the subtraction cannot wrap.
    bootFileClusters_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, (size - 1) / cluster + 1));
  }
}

void NTFSProcessor::ReadLabel(FileRecord& record) {
  record.Load(ntfs::kVolumeRecord);
  const Attr a = record.FindAttr(ntfs::kVolumeName, 0, u"");
  // A volume without a label, or with an empty one, is no error: label_ then keeps what it held.
  if (a && !a.Header().nonResident) {
    const auto value = ntfs::ResidentValue(std::span<const std::uint8_t>(a.Bytes()));
    const std::size_t units = std::min<std::size_t>(value.size() / 2, 32);
    if (units) {
      // Cleared first, so that a shorter label leaves no characters of an earlier one behind it.
      // At most 32 UTF-16 units are taken over.
      std::fill(std::begin(label_), std::end(label_), u'\0');
      Codec::LoadUtf16Le(value.data(), units, label_);
    }
  }
}

// Reads the mirrored records from both places and compares them pair by pair. Runs after
// MinimalReadControlStructures, which supplies mftRunlist_, the mirror's cluster and its record
// count. Both copies are tested for a torn write before they are compared, so that a half-written
// record is reported as such and not as a mere difference.
void NTFSProcessor::CheckMftMirror() {
  const std::uint64_t bytes = std::uint64_t{mftMirrRecordCount_} * fileRecordSize_;
  const std::uint64_t sectors = (bytes + sectorSize_ - 1) / sectorSize_;
  const auto size = static_cast<std::size_t>(sectors * sectorSize_);
  AlignedBuffer mft(size, sectorSize_), mirror(size, sectorSize_);
  ReadRunlistSectors(mft.Span(), mftRunlist_, 0, sectors);
  StoredRunlist mirrorRuns;
  mirrorRuns.Add(0, mftMirrLcn_, static_cast<std::uint32_t>((bytes - 1) / ClusterBytes() + 1));
  ReadRunlistSectors(mirror.Span(), mirrorRuns, 0, sectors);
  // Wraps the precise message in a CorruptFileRecord, so that code which catches that type still
  // sees it and the cause remains readable inside.
  const auto fault = [](const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text) {
    return CorruptFileRecord(where, Common::Error(where, id, text));
  };
  for (std::uint32_t n = 0; n < mftMirrRecordCount_; ++n) {
    const std::size_t at = std::size_t{n} * fileRecordSize_;
    const std::span<std::uint8_t> own = mft.Span().subspan(at, fileRecordSize_);
    const std::span<std::uint8_t> copy = mirror.Span().subspan(at, fileRecordSize_);
    // A copy cut off in the middle of its write: its update sequence does not
    // match, or a reader already marked it so.
    for (const std::span<std::uint8_t> record : {own, copy}) {
      const ntfs::FileRecordHeader h = ntfs::DecodeFileRecordHeader(record);
      // The allocated size is tested before the update sequence is removed, and a mismatch ends
      // the test there. RemoveFixups changes the buffer in place, so the comparison further down
      // sees both records with their sector ends restored.
      const bool torn = h.magic == ntfs::kBaadMagic ||
                        (h.magic == ntfs::kFileMagic &&
                         (h.bytesAllocated != fileRecordSize_ || !ntfs::RemoveFixups(record, ntfs::kRecordUsaMinimum)));
      if (torn) throw fault(CORVANE_HERE, Msg::Id::NtfsMirrorTorn, Msg::NtfsMirrorTorn);
    }
    const ntfs::FileRecordHeader h = ntfs::DecodeFileRecordHeader(own);
    // An entry of $MFT without the file magic is not compared. If only the copy lacks the magic,
    // it passes the torn test but then differs in the comparison below.
    if (h.magic != ntfs::kFileMagic) continue;
    // Bytes after the used part carry no attributes and may differ between the copies. The cap
    // keeps the comparison inside the record if the header states more than a record holds.
    const std::size_t used = std::min<std::size_t>(h.bytesInUse, fileRecordSize_);
    if (std::memcmp(own.data(), copy.data(), used) != 0) throw fault(CORVANE_HERE, Msg::Id::NtfsMirrorDiffers, Msg::NtfsMirrorDiffers);
  }
}

// ---------------------------------------------------------------------------
// Records through $MFT

std::uint64_t NTFSProcessor::GetContinuousArea(const StoredRunlist& runs, std::uint64_t sectorOffset,
                                               std::uint64_t& length) const {
  // Turns a sector offset in a file into a partition sector and the number of sectors that follow
  // it without a break. With 8 sectors per cluster, offset 19 is VCN 2 plus 3 sectors. If that VCN
  // maps to cluster 100 with 5 clusters left in its run, the result is sector 803 and a length of
  // 5 * 8 - 3 = 37.
  const std::uint64_t vcn = sectorOffset / sectorsPerBlock_;
  const std::uint32_t within = static_cast<std::uint32_t>(sectorOffset % sectorsPerBlock_);
  std::uint32_t remaining = 0;
  const std::uint32_t lcn = vcn > 0xFFFFFFFFu ? kNone32 : runs.Lookup(static_cast<std::uint32_t>(vcn), remaining);
  // Covers an offset the list does not map as well as a run that points past the end of the
  // volume, so that neither becomes a read or write elsewhere on the disk.
  if (lcn == kNone32 || lcn >= blockCount_) throw InvalidFileReference(CORVANE_HERE);
  length = std::uint64_t{remaining} * sectorsPerBlock_ - within;
  return std::uint64_t{lcn} * sectorsPerBlock_ + within;
}

namespace {

// Calls piece(partition sector, sectors, byte offset in the buffer) for each
// contiguous stretch of `count` sectors of a file from `sectorOffset` on.
template <typename Piece>
void ForEachContiguousPiece(const NTFSProcessor& p, const NTFSProcessor::StoredRunlist& runs,
                            std::uint64_t sectorOffset, std::uint64_t count, std::uint32_t sectorSize, Piece&& piece) {
  std::size_t at = 0;
  while (count) {
    // Each pass handles what is left of one run. If 40 sectors of 512 bytes are wanted and the
    // first stretch has 37, piece gets 37 sectors at buffer offset 0 and then 3 sectors at offset
    // 18944. A count of zero makes no call.
    std::uint64_t contiguous = 0;
    const std::uint64_t sector = p.GetContinuousArea(runs, sectorOffset, contiguous);
    const std::uint64_t n = std::min(count, contiguous);
    piece(sector, n, at);
    at += static_cast<std::size_t>(n * sectorSize);
    sectorOffset += n;
    count -= n;
  }
}

}  // namespace

void NTFSProcessor::ReadRunlistSectors(std::span<std::uint8_t> buffer, const StoredRunlist& runs,
                                       std::uint64_t sectorOffset, std::uint64_t count) {
  ForEachContiguousPiece(*this, runs, sectorOffset, count, sectorSize_,
                         [&](std::uint64_t sector, std::uint64_t n, std::size_t at) {
                           Read(sector, n, buffer.subspan(at, static_cast<std::size_t>(n * sectorSize_)));
                         });
}

void NTFSProcessor::WriteRunlistSectors(std::span<const std::uint8_t> buffer, const StoredRunlist& runs,
                                        std::uint64_t sectorOffset, std::uint64_t count) {
  ForEachContiguousPiece(*this, runs, sectorOffset, count, sectorSize_,
                         [&](std::uint64_t sector, std::uint64_t n, std::size_t at) {
                           Write(sector, n, buffer.subspan(at, static_cast<std::size_t>(n * sectorSize_)));
                         });
}

void NTFSProcessor::ReadFileRecord(std::span<std::uint8_t> buffer, std::uint32_t n) {
  if (n >= mftRecordCount_) throw InvalidFileReference(CORVANE_HERE);
  if (fileRecordSize_ >= sectorSize_) {
    // Records of at least a sector take whole sectors: with 1024-byte records and 512-byte
    // sectors, record 5 starts at sector 10 of $MFT and takes two.
    const std::uint32_t perRecord = fileRecordSize_ / sectorSize_;
    ReadRunlistSectors(buffer.first(fileRecordSize_), mftRunlist_, std::uint64_t{n} * perRecord, perRecord);
    return;
  }
  // Several records share a sector: read it and copy this one out.
  const std::uint32_t perSector = sectorSize_ / fileRecordSize_;
  AlignedBuffer sector(sectorSize_, sectorSize_);
  // With 1024-byte records in 4096-byte sectors there are 4 per sector, so record 6 is in sector 1
  // at byte offset 2048.
  ReadRunlistSectors(sector.Span(), mftRunlist_, n / perSector, 1);
  std::memcpy(buffer.data(), sector.Data() + (n % perSector) * fileRecordSize_, fileRecordSize_);
}

void NTFSProcessor::WriteFileRecord(std::span<const std::uint8_t> buffer, std::uint32_t n) {
  if (n >= mftRecordCount_) throw InvalidFileReference(CORVANE_HERE);
  // The first records are kept twice: in $MFT and, contiguous, in $MFTMirr.
  StoredRunlist mirror;
  // The list stays empty for a record outside the mirror, and both branches below test the number
  // again before they use it.
  if (n < mftMirrRecordCount_) {
    mirror.Add(0, mftMirrLcn_,
               static_cast<std::uint32_t>((std::uint64_t{mftMirrRecordCount_} * fileRecordSize_ - 1) / ClusterBytes() + 1));
  }
  if (fileRecordSize_ >= sectorSize_) {
    const std::uint32_t perRecord = fileRecordSize_ / sectorSize_;
    // The data is copied because the caller's buffer need not have the alignment that transfers of
    // whole sectors are given here.
    AlignedBuffer aligned(fileRecordSize_, sectorSize_);
    std::memcpy(aligned.Data(), buffer.data(), fileRecordSize_);
    WriteRunlistSectors(aligned.Span(), mftRunlist_, std::uint64_t{n} * perRecord, perRecord);
    // $MFT is written before its mirror. If the run stops between the two writes, the copies can
    // differ, and CheckMftMirror then refuses the volume at the next full read.
    if (n < mftMirrRecordCount_) WriteRunlistSectors(aligned.Span(), mirror, std::uint64_t{n} * perRecord, perRecord);
    return;
  }
  const std::uint32_t perSector = sectorSize_ / fileRecordSize_;
  AlignedBuffer sector(sectorSize_, sectorSize_);
  // The neighbours in the same sector have to survive, so the sector is read, one record replaced
  // and the sector written back. This is done separately for $MFT and for the mirror, each from
  // its own sector on disk.
  for (const StoredRunlist* runs : {&mftRunlist_, &mirror}) {
    if (runs == &mirror && n >= mftMirrRecordCount_) break;
    ReadRunlistSectors(sector.Span(), *runs, n / perSector, 1);
    std::memcpy(sector.Data() + (n % perSector) * fileRecordSize_, buffer.data(), fileRecordSize_);
    WriteRunlistSectors(sector.Span(), *runs, n / perSector, 1);
  }
}

// ---------------------------------------------------------------------------
// Information record

void NTFSProcessor::LoadInformation(const PartitionParameters& record) {
  // The base class goes first: the checks below use sectorSize_, fsSectors_ and sectorsPerBlock_,
  // which this method does not fill before that point.
  FSProcessor::LoadInformation(record);
  if (sectorSize_ < 512) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntSectorSize);
  if (record.partitionSectors < fsSectors_) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntPartitionInformation);
  if (record.blockCount > kMaxClusters) throw LimitOf32Bit(CORVANE_HERE);
  // From here on the field means the size of the partition, not that of the clusters.
  // GetInformation relies on this when it compares the two to find room for a backup boot sector
  // after the last cluster.
  fsSectors_ = record.partitionSectors;
  for (std::uint32_t k = 0; k < kReqBlockLevels; ++k) reqBlocks_[k] = static_cast<std::uint32_t>(record.reqBlocks[k]);
  std::copy(std::begin(record.smallStructureSectors), std::end(record.smallStructureSectors),
            std::begin(smallStructureSectors_));
  backupBootInMiddle_ = record.backupBootInMiddle;
  fileRecordSize_ = record.fileRecordSize;
  mftRecordCount_ = static_cast<std::uint32_t>(record.mftRecordCount);
  freeMftRecordCount_ = static_cast<std::uint32_t>(record.freeMftRecordCount);
  extraLinkCount_ = static_cast<std::uint32_t>(record.extraLinkCount);
  logFileClusters_ = static_cast<std::uint32_t>(record.logFileClusters);
  // Reverses the product that GetInformation stores: 16 reserved sectors with 8 per cluster are 2
  // clusters. The test guards the division while the cluster size is still unknown.
  bootFileClusters_ = sectorsPerBlock_ ? record.reservedSectors / sectorsPerBlock_ : 0;
}

void NTFSProcessor::GetInformation(PartitionParameters& record) {
  // Once another processor has been adopted, the whole record comes from it, and the fields of
  // this object are not consulted.
  if (adopted_) {
    adopted_->GetInformation(record);
    return;
  }
  // A volume read from its disk carries the decision whether it may be
  // written, so that planning from the record refuses what a run would.
  if (superblockRead_ && disk_) (void)CleanState();
  FSProcessor::GetInformation(record);
  const std::uint64_t clustersSectors = std::uint64_t{blockCount_} * sectorsPerBlock_;
  // The backup boot sector at the end belongs to the file system.
  const bool backupAtEnd = clustersSectors < fsSectors_ && !backupBootInMiddle_;
  // The extra sector is the backup boot sector behind the last cluster. 1000 clusters of 8 sectors
  // in a partition of 8001 sectors give 8001; in a partition of exactly 8000 sectors nothing is
  // added.
  record.fsSectors = clustersSectors + (backupAtEnd ? 1 : 0);
  // Zero means there is no size from a boot sector, so the size worked out from the clusters
  // stands in for it.
  if (bootTotalSectors_ == 0) {
    record.declaredSectors = record.fsSectors;
  } else {
    record.declaredSectors = bootTotalSectors_ + (bootTotalSectors_ < fsSectors_ && !backupBootInMiddle_ ? 1 : 0);
  }
  for (std::uint32_t k = 0; k < kReqBlockLevels; ++k) {
    // Level k is the need for clusters twice as large k times over: from 8 sectors the levels are
    // 8, 16, 32 and so on. The loop ends at the first size NTFS does not allow, and the entries
    // from there on stay as the caller had them.
    if (!ntfs::IsValidClusterFactor(sectorsPerBlock_ << k, sectorSize_)) break;
    record.reqBlocks[k] = reqBlocks_[k];
  }
  std::copy(std::begin(smallStructureSectors_), std::end(smallStructureSectors_), std::begin(record.smallStructureSectors));
  record.backupBootInMiddle = backupBootInMiddle_;
  record.fileRecordSize = fileRecordSize_;
  record.mftRecordCount = mftRecordCount_;
  record.freeMftRecordCount = freeMftRecordCount_;
  record.extraLinkCount = extraLinkCount_;
  record.reservedSectors = bootFileClusters_ * sectorsPerBlock_;
  record.logFileClusters = logFileClusters_;
}

// ---------------------------------------------------------------------------
// Boot sector fix-up, labels and the dirty flag

void NTFSProcessor::FixAfterRestore(const TargetParameters& target) {
  // The boot sector is read, changed and written to two places from the same buffer, so that the
  // primary and the backup end up identical. Fields not assigned below keep the values that were
  // on the disk.
  AlignedBuffer sector(sectorSize_, sectorSize_);
  Read(0, 1, sector.Span());
  ntfs::BootSector boot = ntfs::DecodeBootSector(sector.Span());
  // Counts whole clusters only; the backup boot sector behind them is not part of the number.
  boot.totalSectors = std::uint64_t{blockCount_} * sectorsPerBlock_;
  if (!target.keepBootGeometry) {
    const std::uint32_t geometry = GetDiskGeometryWord();
    // The word carries the sectors per track in its low half and the heads in its high half:
    // 0x00FF003F means 63 sectors and 255 heads.
    boot.sectorsPerTrack = static_cast<std::uint16_t>(geometry);
    boot.heads = static_cast<std::uint16_t>(geometry >> 16);
    // The start of the partition counted from the given base, so a partition at sector 2048 with
    // base 0 gets 2048.
    boot.hiddenSectors = static_cast<std::uint32_t>(startSector_) - target.hiddenSectorsBase;
  }
  ntfs::EncodeBootSector(boot, sector.Span());
  Write(0, 1, sector.Span());
  // The backup goes either to the first sector of the middle cluster or to the last sector of the
  // partition. The flag for the middle comes from the information record or from the metadata
  // check.
  const std::uint64_t backup =
      backupBootInMiddle_ ? std::uint64_t{blockCount_ / 2} * sectorsPerBlock_ : fsSectors_ - 1;
  Write(backup, 1, sector.Span());
  if (fileFilterMode_ != kFilterOff) DeleteExcludedFiles();
  if (target.forceCheck) {
    // SetVolumeDirty loads a file record, which needs the run list of $MFT. The call returns at
    // once if that is loaded already.
    MinimalReadControlStructures();
    SetVolumeDirty();
  }
}

void NTFSProcessor::SetVolumeLabel(const TargetParameters& target) {
  MinimalReadControlStructures();
  // From here on records are rewritten, so cancelling is switched off before the first write.
  DisableCancel();
  if (target.setLabel) {
    // $Volume must not be rewritten under a journal or a hibernated system
    // that would put their own copy back.
    RefuseUnlessClean();
    if (!WriteVolumeLabel(target.label)) throw UnableToSetVolumeLabel(CORVANE_HERE);
    // The cached label changes only after the one on disk did, so after a failure label_ still
    // describes the volume.
    std::copy(std::begin(target.label), std::end(target.label), std::begin(label_));
  }
  if (target.forceCheck) SetVolumeDirty();
}

// Rewrites the name in place within the $Volume record. Returns false, with nothing saved, if the
// name attribute is absent, non-resident or held by another record, or if the record has no room;
// SetVolumeLabel turns that into its error. The text ends at the first zero or after 32 units.
bool NTFSProcessor::WriteVolumeLabel(const char16_t* label) {
  FileRecord record(*this, false);
  record.Load(ntfs::kVolumeRecord);
  File file(record);
  Attr name = file.FindAttr(ntfs::kVolumeName, 0, u"");
  // The attribute has to be in this very record, because the resize and the save below work on
  // this one alone.
  if (!name || name.Header().nonResident || name.record != &record) return false;
  std::size_t units = 0;
  while (units < 32 && label[units]) ++units;
  const std::uint32_t bytes = static_cast<std::uint32_t>(2 * units);
  const std::uint16_t valueOffset = name.Header().valueOffset;
  try {
    // Resizing can move the attribute, so the returned offset replaces the old one, and the
    // pointer into the record is taken only afterwards. A label of 4 characters needs the value
    // offset plus 8 bytes.
    name.offset = record.ResizeAttribute(name.offset, valueOffset + bytes, false);
  } catch (const FullCopyingRequired&) {
    return false;  // the record has no room for the longer name: the caller reports it
  }
  std::uint8_t* attr = record.Data().data() + name.offset;
  Codec::ViewOver<ntfs::ResidentAttributeView>(attr).SetValueLength(bytes);
  Codec::StoreUtf16Le(attr + valueOffset, std::u16string_view(label, units));
  record.Save();
  return true;
}

// Sets the dirty bit of $Volume, which makes Windows check the volume. Missing or non-resident
// volume information is passed over without an error. The run list of $MFT must be loaded before
// the call.
void NTFSProcessor::SetVolumeDirty() {
  FileRecord record(*this, false);
  record.Load(ntfs::kVolumeRecord);
  const Attr info = record.FindAttr(ntfs::kVolumeInformation, 0, u"");
  if (!info || info.Header().nonResident) return;
  const auto value = ntfs::ResidentValue(info.Bytes());
  // The flags are the two bytes at offsets 10 and 11 of the value, so at least 12 bytes must be
  // there.
  if (value.size() <= 11) return;
  // The bit is added with OR, so the other volume flags are kept.
  value[ntfs::kVolumeFlagsOffset] |= static_cast<std::uint8_t>(ntfs::kVolumeDirty);
  record.Save();
}

// Hands the bitmap over by swapping, without a copy. Afterwards this object holds whatever the
// caller passed in, so steps that need the volume's bitmap have to be done before.
void NTFSProcessor::GetBitmap(Bitmap& bitmap) { volumeBitmap_.Swap(bitmap); }

// ---------------------------------------------------------------------------
// Metadata check

std::uint64_t NTFSProcessor::LoadRunlist(StoredRunlist& runs, File& file, std::uint32_t type,
                                         std::u16string_view name, Common::MessageId errorKind) {
  // Collects the runs of all extents of one attribute and returns its data size. Unlike a walk
  // that tolerates holes, this one accepts only fully mapped data, since the result is read by
  // sector. The caller passes the fault kind, so the same damage is reported as a bad index or a
  // bad bitmap depending on whose list it is.
  Attr extent = file.FindAttr(type, 0, name);
  if (!extent) Raise(CORVANE_HERE, errorKind);
  std::uint64_t dataSize = 0;
  bool first = true;
  while (true) {
    const ntfs::AttributeHeader h = extent.Header();
    if (!h.nonResident) Raise(CORVANE_HERE, errorKind);
    // Flags and data size are taken from the first extent, the one at VCN 0; the later extents
    // only add runs.
    if (first) {
      if (h.flags != 0) Raise(CORVANE_HERE, errorKind);
      dataSize = h.dataSize;
      first = false;
    }
    ntfs::MappingPairsDecoder decoder(ntfs::MappingPairs(std::span<const std::uint8_t>(extent.Bytes())), blockCount_);
    ntfs::Run run;
    ntfs::MappingPairsDecoder::Step step;
    const std::uint32_t before = runs.EndVcn();
    while ((step = decoder.Next(run)) == ntfs::MappingPairsDecoder::Step::Run) {
      // A hole has no cluster to read, and the sum is formed in 64 bits so that the 32-bit VCN
      // cannot wrap unnoticed.
      if (run.IsSparse() || std::uint64_t{runs.EndVcn()} + run.length > 0xFFFFFFFFu) Raise(CORVANE_HERE, errorKind);
      runs.Add(runs.EndVcn(), static_cast<std::uint32_t>(run.lcn), static_cast<std::uint32_t>(run.length));
    }
    if (step == ntfs::MappingPairsDecoder::Step::Corrupt) Raise(CORVANE_HERE, errorKind);
    // No progress means that the next lookup would return the same extent again.
    if (runs.EndVcn() == before) break;
    extent = file.FindAttr(type, runs.EndVcn(), name);
    if (!extent) break;
  }
  // The last byte must lie in a mapped cluster. A size of 4097 bytes in 4096-byte clusters ends in
  // VCN 1, so two clusters are needed. Size zero is left out because the subtraction would wrap.
  if (dataSize != 0 && (dataSize - 1) / ClusterBytes() >= runs.EndVcn()) Raise(CORVANE_HERE, errorKind);
  return dataSize;
}

void NTFSProcessor::LoadBitmap(Bitmap& bitmap, std::uint32_t bits, bool residentAllowed, File& file,
                               std::uint32_t type, std::u16string_view name, Common::MessageId errorKind) {
  const std::size_t bytes = (std::size_t{bits} + 7) / 8;
  // Without bits the attribute is not even looked up, so its absence is no fault.
  if (bits == 0) {
    bitmap.Create(0);
    return;
  }
  const Attr a = file.FindAttr(type, 0, name);
  if (!a) Raise(CORVANE_HERE, errorKind);
  // An index keeps a small bitmap inside the record, so CheckIndex allows that form. The bitmaps
  // of the volume and of $MFT are loaded with it switched off and must be non-resident.
  if (residentAllowed && !a.Header().nonResident) {
    const auto value = ntfs::ResidentValue(std::span<const std::uint8_t>(a.Bytes()));
    if (value.size() < bytes) Raise(CORVANE_HERE, errorKind);
    bitmap.Create(bits, bytes);
    std::memcpy(bitmap.Bits(), value.data(), bytes);
    // Has to follow the copy, which brings in the padding bits of the last byte. Counts taken word
    // by word over the storage would otherwise include them.
    ClearTail(bitmap, Bitmap::WordBytesFor(bits));
    return;
  }
  StoredRunlist runs;
  if (LoadRunlist(runs, file, type, name, errorKind) < bytes) Raise(CORVANE_HERE, errorKind);
  const std::uint64_t sectors = (bytes + sectorSize_ - 1) / sectorSize_;
  const std::size_t storage = static_cast<std::size_t>(sectors * sectorSize_);
  // Read into an aligned buffer, then into the bitmap's own storage.
  AlignedBuffer buffer(storage, sectorSize_);
  ReadRunlistSectors(buffer.Span(), runs, 0, sectors);
  bitmap.Create(bits, bytes);
  // Only the bytes that belong to the bits are copied; the rest of the last sector read stays in
  // the temporary buffer.
  std::memcpy(bitmap.Bits(), buffer.Data(), bytes);
  ClearTail(bitmap, std::max(bytes, Bitmap::WordBytesFor(bits)));
}

void NTFSProcessor::LoadMFTBitmap() {
  FileRecord record(*this, false);
  record.Load(ntfs::kMftRecord);
  File file(record);
  LoadBitmap(mftBitmap_, mftRecordCount_, false, file, ntfs::kBitmap, u"", Msg::Id::ResizerCorruptMftBitmap);
  // Every record below the first user record has to be marked as used. A zero bit there means the
  // bitmap cannot be right, as the system files occupy these places.
  if (mftBitmap_.CountUsed(0, ntfs::kFirstUserRecord) != ntfs::kFirstUserRecord) throw CorruptMFTBitmap(CORVANE_HERE);
}

// Takes the clusters of one attribute out of the planned copy and returns how many there were. The
// counts in reqBlocks_ go down in either mode, while the bits in volumeBitmap_ are cleared only if
// keep is false. Without keep the two therefore shrink together, which ReadVolumeStructures checks
// afterwards. Holes own no cluster and change no bit.
std::uint32_t NTFSProcessor::MarkDataAsUnused(File& file, bool keep, std::uint32_t type, std::u16string_view name) {
  const std::uint32_t before = reqBlocks_[0];
  std::uint32_t vcn = 0;
  Attr extent = file.FindAttr(type, 0, name);
  while (extent) {
    if (!extent.Header().nonResident) throw CorruptFileRecord(CORVANE_HERE);
    CountingRunlist runs(*this, extent);
    std::uint64_t lcn;
    std::uint32_t length;
    while (runs.GetRun(lcn, length)) {
      if (lcn != ntfs::kSparseLcn && !keep) volumeBitmap_.SetRange(static_cast<std::uint32_t>(lcn), static_cast<std::uint32_t>(lcn) + length, false);
    }
    for (std::uint32_t k = 0; k < kReqBlockLevels; ++k) reqBlocks_[k] -= runs.ReqBlocks(k);
    // Stops at an extent without VCNs, which the lookup would otherwise return endlessly.
    if (runs.Vcns() == 0) break;
    vcn += runs.Vcns();
    extent = file.FindAttr(type, vcn, name);
  }
  return before - reqBlocks_[0];
}

// Tells whether a later pass has to look at the record again. DeepScan calls AccountRecordRuns
// only for records that pass this test, so the non-resident case must stay in it: without it the
// clusters of such an attribute would seem to have no owner.
bool NTFSProcessor::RecordNeedsRevisit(FileRecord& record) {
  const std::uint64_t base = record.Header().baseReference;
  // An extension record is judged by the file it belongs to, so a name of $LogFile or $Bitmap is
  // recognized even if it was moved out of the base record.
  const std::uint32_t owner = base ? static_cast<std::uint32_t>(ntfs::RecordOf(base)) : record.RecordNumber();
  for (const Attr a : record.Attributes()) {
    const ntfs::AttributeHeader h = a.Header();
    if (h.nonResident) return true;
    if (h.type == ntfs::kAttributeList && h.nameLength == 0) return true;
    if (h.type == ntfs::kIndexRoot) return true;
    if (h.type == ntfs::kFileName && (owner == ntfs::kLogFileRecord || owner == ntfs::kBitmapRecord)) return true;
  }
  return false;
}

// Returns the clusters in a compression unit: 1 for uncompressed data and 0 for a form that is not
// supported. A stored value of 4 with 4096-byte clusters is 65536 bytes and returns 16; with
// 8192-byte clusters it would be 131072 bytes and returns 0.
std::uint32_t NTFSProcessor::GetCompressionUnit(Attr attr) {
  const ntfs::AttributeHeader h = attr.Header();
  // The compression unit is kept in the first extent only, so asking about a later one is an error
  // of the calling code and not of the volume. AccountRecordRuns tests the start VCN before it
  // calls.
  if (h.startVcn != 0) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntCompressionVcn);
  const std::uint32_t compression = h.flags & ntfs::kAttributeCompressionMask;
  if (compression == 0) return 1;
  if (compression != 1) return 0;
  const std::uint32_t unit = h.compressionUnit;
  if (unit < 1 || unit > 7) return 0;
  const std::uint64_t bytes = std::uint64_t{ClusterBytes()} << unit;
  return bytes >= 8192 && bytes <= 65536 ? (1u << unit) : 0;
}

void NTFSProcessor::DoUpdateLinkCount(Attr attr, std::uint32_t n) {
  const ntfs::AttributeHeader h = attr.Header();
  if (h.type != ntfs::kFileName) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntNotFileName);
  if (h.nonResident) throw CorruptFileRecord(CORVANE_HERE);
  const auto value = ntfs::DecodeFileName(ntfs::ResidentValue(std::span<const std::uint8_t>(attr.Bytes())));
  if (!value) throw CorruptFileRecord(CORVANE_HERE);
  const std::uint32_t parent = Get(value->parent);
  if (parent >= mftRecordCount_) throw InvalidFileReference(CORVANE_HERE);
  // Counts names in the root or in ordinary folders. A pure DOS name is the short twin of another
  // name and no further link. ScanBaseRecord compares the counter before and after, so what is
  // counted here also decides whether a record is a file.
  if ((parent == ntfs::kRootRecord || parent >= ntfs::kFirstUserRecord) && value->nameSpace != ntfs::kDosNamespace) {
    ++extraLinkCount_;
  }
  // The object identifier and reparse indexes have no fixed record numbers; they are recognized by
  // name inside $Extend and their numbers kept.
  if (parent == ntfs::kExtendRecord) {
    if (ntfs::NamesEqual(value->name, u"$ObjId")) objIdRecord_ = n;
    if (ntfs::NamesEqual(value->name, u"$Reparse")) reparseRecord_ = n;
  }
}

// Adds the size of one $DATA attribute to fileBytes_. A stream split over several records has one
// extent at VCN 0, which carries the size of the whole stream, so the further extents add nothing
// and the stream counts once.
void NTFSProcessor::DoUpdateUsefulInformation(Attr attr) {
  const ntfs::AttributeHeader h = attr.Header();
  if (h.type != ntfs::kData) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntNotData);
  if (!h.nonResident) {
    fileBytes_ += h.valueLength;
  } else if (h.startVcn == 0) {
    fileBytes_ += h.dataSize;
  }
}

// Checks one node and returns how many subnodes its entries name. If a list is given, it receives
// their block numbers, which are the VCNs divided by the VCNs per block: with 8 per block, VCN 16
// is block 2. Callers that need just the count pass null.
std::uint32_t NTFSProcessor::CheckIndexBuffer(std::span<const std::uint8_t> node, std::uint32_t size,
                                              std::uint32_t vcnPerBlock, std::vector<std::uint32_t>* children) {
  const auto subnodes = ntfs::WalkIndexNode(node, size, vcnPerBlock, [&](std::size_t, const ntfs::IndexEntry& e) {
    if (children && (e.flags & ntfs::kIndexEntrySubnode)) {
      if (e.subnodeVcn / vcnPerBlock > 0xFFFFFFFFu) return false;
      children->push_back(static_cast<std::uint32_t>(e.subnodeVcn / vcnPerBlock));
    }
    return true;
  });
  if (!subnodes) throw CorruptIndex(CORVANE_HERE);
  return *subnodes;
}

// Checks the root against the geometry of the volume and returns the number of its children. Zero
// means a small index that lives entirely in the record, with no blocks for CheckIndex to read.
std::uint32_t NTFSProcessor::CheckIndexRoot(Attr attr) {
  const ntfs::AttributeHeader h = attr.Header();
  if (h.type != ntfs::kIndexRoot) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntNotIndexRoot);
  if (h.nonResident || h.valueLength < ntfs::kIndexRootMinimum) throw CorruptIndex(CORVANE_HERE);
  const auto value = ntfs::ResidentValue(std::span<const std::uint8_t>(attr.Bytes()));
  const ntfs::IndexRootValue root = ntfs::DecodeIndexRoot(value);
  // The test for zero comes first because the size is used in divisions further on. The stated
  // clusters per block must be the value that follows from the block size and cluster size, since
  // all later VCN arithmetic depends on it.
  if (root.blockSize == 0 || root.blockSize % sectorSize_ != 0 ||
      ntfs::IndexVcnsPerBlock(root.blockSize, ClusterBytes()) != root.clustersPerBlock ||
      !ntfs::IsValidClusterFactor(root.blockSize / sectorSize_, sectorSize_)) {
    throw CorruptIndex(CORVANE_HERE);
  }
  return CheckIndexBuffer(value.subspan(ntfs::kIndexRootHeaderOffset),
                          static_cast<std::uint32_t>(value.size() - ntfs::kIndexRootHeaderOffset), root.clustersPerBlock,
                          nullptr);
}

namespace {

// The header checks of one index block read from disk: magic, VCN, the first
// entry after the update sequence array, and the update sequence itself.
bool IndexBlockValid(std::span<std::uint8_t> block, std::uint64_t vcn) {
  const ntfs::IndexBlockHeader h = ntfs::DecodeIndexBlockHeader(block);
  if (h.magic != ntfs::kIndexMagic || h.vcn != vcn) return false;
  // The first entry's offset counts from the node header, so the header's own offset is added
  // before the comparison with the end of the update sequence array, which counts two bytes for
  // each element.
  if (std::uint64_t{h.node.firstEntryOffset} + ntfs::kIndexBlockHeaderOffset < std::uint64_t{h.usaOffset} + 2u * h.usaCount) {
    return false;
  }
  // Comes last and changes the block in place: it puts back the real last bytes of each sector.
  // The entries may be walked only after this.
  return ntfs::RemoveFixups(block, ntfs::kIndexUsaMinimum);
}

}  // namespace

// Checks a whole index tree without recursion. The used blocks are read in ascending order, not
// from parent to child. Each child named must be in use and named once, and the number of children
// must equal the number of used blocks, which together prove that every used block has exactly one
// parent. A quick scan stops after the root.
void NTFSProcessor::CheckIndex(Attr attr, File& file) {
  std::uint32_t children = CheckIndexRoot(attr);
  if (children == 0 || quickCheck_) return;
  const auto value = ntfs::ResidentValue(std::span<const std::uint8_t>(attr.Bytes()));
  const ntfs::IndexRootValue root = ntfs::DecodeIndexRoot(value);
  const std::u16string name = attr.Name();
  const std::uint32_t blockBytes = root.blockSize;
  const std::uint32_t blockSectors = blockBytes / sectorSize_;
  const std::uint32_t vcnsPerBlock = root.clustersPerBlock;
  std::vector<std::uint32_t> rootChildren;
  (void)CheckIndexBuffer(value.subspan(ntfs::kIndexRootHeaderOffset),
                         static_cast<std::uint32_t>(value.size() - ntfs::kIndexRootHeaderOffset), vcnsPerBlock,
                         &rootChildren);

  StoredRunlist runs;
  const std::uint64_t size = LoadRunlist(runs, file, ntfs::kIndexAllocation, name, Msg::Id::ResizerCorruptIndex);
  // The allocation must be a whole number of blocks, because the block count is the limit for
  // child numbers and the length of the index's bitmap.
  if (size == 0 || size % blockBytes != 0 || size / blockBytes > 0xFFFFFFFFu) throw CorruptIndex(CORVANE_HERE);
  const std::uint32_t blocks = static_cast<std::uint32_t>(size / blockBytes);
  Bitmap inUse, visited;
  LoadBitmap(inUse, blocks, true, file, ntfs::kBitmap, name, Msg::Id::ResizerCorruptIndex);
  visited.Create(blocks);
  // Refuses a child outside the allocation, one the index's bitmap calls free and one already
  // named. The last case catches two parents that share a block, and loops.
  const auto visit = [&](std::uint32_t child) {
    if (child >= blocks || !inUse.IsSet(child) || visited.IsSet(child)) throw CorruptIndex(CORVANE_HERE);
    visited.Set(child, true);
  };
  for (const std::uint32_t child : rootChildren) visit(child);

  // Size class of the index's blocks for a later change of the cluster size.
  int sizeClass = std::bit_width(blockSectors) - 1 - (sectorSize_ == 512 ? 1 : 0);
  // A 4096-byte block has 8 sectors of 512 bytes: the bit width 4, less 1 and less 1 again, gives
  // class 2. In 4096-byte sectors the same block is a single sector and gives class 0. A block of
  // one 512-byte sector gives -1, which countSectors ignores.
  sizeClass = std::min(sizeClass, 11);
  const auto countSectors = [&](std::uint32_t sectors) {
    if (sizeClass >= 0) smallStructureSectors_[sizeClass] += sectors;
  };

  // Used blocks whose parent has not turned up yet. With 10 used blocks and 3 children in the root
  // it starts at 7 and falls by the subnodes found in each block read; it must end at 0. It is
  // signed so that a damaged index which names too many children cannot wrap it.
  std::int64_t remaining = std::int64_t{inUse.CountUsed(0, blocks)} - children;
  const std::uint32_t perBatch = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(kBatchBytes / blockBytes));
  AlignedBuffer batch;
  std::uint32_t block = inUse.FindNthUsed(0, 0, blocks);
  while (block != kNone32) {
    // The count can also reach zero part way, once the blocks read so far have named all the
    // others. What is left can then have no children, which CheckIndexNodes enforces. Other block
    // sizes stay with the direct read, because the queue is read with a single size.
    if (blockSectors == standardIndexBlockSectors_ && remaining == 0) {
      // Every used block is a child of the root, so all are leaves: queue them
      // to be read later in disk order.
      std::uint64_t contiguous = 0;
      std::uint64_t sector = GetContinuousArea(runs, std::uint64_t{block} * blockSectors, contiguous);
      while (true) {
        pendingIndexBlocks_.push_back({std::uint64_t{block} * vcnsPerBlock, sector});
        // Block 0 is counted only if it has subnodes, as in the direct read below. Queued blocks
        // are leaves, so here it is left out.
        if (block != 0) countSectors(blockSectors);
        // Empties the queue as soon as it is full. It therefore stays within the room DeepScan
        // reserved, and a large volume needs no more memory than a small one.
        if (pendingIndexBlocks_.size() >= kPendingIndexBlocks) CheckIndexNodes();
        const std::uint32_t next = block + 1;
        // Stays with the next block while it is in use and still within the same stretch on disk,
        // which saves a lookup in the run list. With 24 sectors left and 8 per block, three blocks
        // follow one another; at 8 left the next one needs a new lookup.
        if (next >= blocks || !inUse.IsSet(next) || contiguous <= blockSectors) {
          block = inUse.FindNthUsed(next, 0, blocks);
          break;
        }
        block = next;
        sector += blockSectors;
        contiguous -= blockSectors;
      }
      continue;
    }
    // Read a run of consecutive used blocks, at most one batch.
    std::uint32_t count = 1;
    while (count < perBatch && block + count < blocks && inUse.IsSet(block + count)) ++count;
    // Allocated once at the full batch size, even for a short first run of blocks, so that later
    // batches fit without another allocation.
    if (batch.Size() < std::size_t{count} * blockBytes) batch.Allocate(std::size_t{perBatch} * blockBytes, sectorSize_);
    const auto bytes = std::span<std::uint8_t>(batch.Data(), std::size_t{count} * blockBytes);
    ReadRunlistSectors(bytes, runs, std::uint64_t{block} * blockSectors, std::uint64_t{count} * blockSectors);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t b = block + i;
      const auto one = bytes.subspan(std::size_t{i} * blockBytes, blockBytes);
      // The block must carry the VCN of its own place, so a block written to the wrong position is
      // noticed even if it is sound in itself.
      if (!IndexBlockValid(one, std::uint64_t{b} * vcnsPerBlock)) throw CorruptIndex(CORVANE_HERE);
      std::vector<std::uint32_t> found;
      const std::uint32_t s = CheckIndexBuffer(one.subspan(ntfs::kIndexBlockHeaderOffset),
                                               blockBytes - static_cast<std::uint32_t>(ntfs::kIndexBlockHeaderOffset),
                                               vcnsPerBlock, &found);
      remaining -= s;
      if (s > 0 || b != 0) countSectors(blockSectors);
      // Checked in the same pass, whether the child's number is lower or higher than the parent's;
      // the order in which the blocks are read does not matter.
      for (const std::uint32_t child : found) visit(child);
    }
    block = inUse.FindNthUsed(block + count, 0, blocks);
  }
  // No used block without a parent.
  if (remaining != 0) throw CorruptIndex(CORVANE_HERE);
}

// Checks the queued leaf blocks of many folders in the order of their place on disk, which turns
// scattered reads into mostly forward ones, and then empties the queue. CheckIndex calls it when
// the queue is full, and DeepScan once more after the last record, so that the remainder is
// checked too.
void NTFSProcessor::CheckIndexNodes() {
  std::sort(pendingIndexBlocks_.begin(), pendingIndexBlocks_.end(),
            [](const PendingIndexBlock& a, const PendingIndexBlock& b) { return a.sector < b.sector; });
  const std::uint32_t blockSectors = standardIndexBlockSectors_;
  const std::uint32_t blockBytes = blockSectors * sectorSize_;
  const std::uint32_t vcnsPerBlock = ntfs::IndexVcnsPerBlock(blockBytes, ClusterBytes());
  const std::size_t perBatch = std::max<std::size_t>(1, kBatchBytes / blockBytes);
  AlignedBuffer batch(perBatch * blockBytes, sectorSize_);
  // Scattered small reads: the drive gets them all at once, ahead.
  ReadAhead ahead(ReadAhead::HintFor(disk_), kWalkReadAheadBytes);
  for (const PendingIndexBlock& b : pendingIndexBlocks_) {
    // Read-ahead is only a hint: once no more is accepted the loop ends, and the blocks without a
    // hint are still read below.
    if (!ahead.Add(DeviceByteOffset() + b.sector * sectorSize_, blockBytes)) break;
  }
  ahead.Start();
  std::size_t i = 0;
  while (i < pendingIndexBlocks_.size()) {
    // A run of blocks that follow each other on disk, at most one batch.
    std::size_t count = 1;
    // Joins blocks that touch on disk into one read. Sectors 800, 808 and 816 with 8 sectors per
    // block become a single read of 24 sectors, even if the blocks belong to different folders.
    while (count < perBatch && i + count < pendingIndexBlocks_.size() &&
           pendingIndexBlocks_[i + count].sector == pendingIndexBlocks_[i].sector + count * blockSectors) {
      ++count;
    }
    const auto bytes = std::span<std::uint8_t>(batch.Data(), count * blockBytes);
    Read(pendingIndexBlocks_[i].sector, count * blockSectors, bytes);
    for (std::size_t k = 0; k < count; ++k) {
      const auto one = bytes.subspan(k * blockBytes, blockBytes);
      if (!IndexBlockValid(one, pendingIndexBlocks_[i + k].vcn)) throw CorruptIndex(CORVANE_HERE);
      const ntfs::IndexBlockHeader h = ntfs::DecodeIndexBlockHeader(one);
      // A block was queued because its index had no subnodes left to account for, so one that
      // claims children contradicts the count made in CheckIndex.
      if (h.node.flags & ntfs::kIndexNodeHasChildren) throw CorruptIndex(CORVANE_HERE);
      (void)CheckIndexBuffer(one.subspan(ntfs::kIndexBlockHeaderOffset),
                             blockBytes - static_cast<std::uint32_t>(ntfs::kIndexBlockHeaderOffset), vcnsPerBlock,
                             nullptr);
    }
    i += count;
    ahead.Passed(std::uint64_t{i} * blockBytes);
  }
  pendingIndexBlocks_.clear();
}

void NTFSProcessor::HintFolderIndexes(const ReadAhead::Hint& hint, std::span<const std::uint8_t> images,
                                      AlignedBuffer& scratch) const {
  // Works on a copy, as removing the update sequence changes the bytes and the walk still needs
  // the image as it came from disk. The buffer belongs to the caller and is reused from batch to
  // batch.
  if (scratch.Size() < fileRecordSize_) scratch.Allocate(fileRecordSize_, sectorSize_);
  const std::span<std::uint8_t> copy = scratch.Span().first(fileRecordSize_);
  const std::uint64_t clusterBytes = ClusterBytes();
  for (std::size_t at = 0; at + fileRecordSize_ <= images.size(); at += fileRecordSize_) {
    const auto image = images.subspan(at, fileRecordSize_);
    const ntfs::FileRecordHeader h = ntfs::DecodeFileRecordHeader(image);
    constexpr std::uint16_t kFolder = ntfs::kRecordInUse | ntfs::kRecordIsDirectory;
    // Only base records of folders in use are looked at. An index allocation moved to an extension
    // record gets no hint, which costs speed but no check.
    if (h.magic != ntfs::kFileMagic || h.bytesAllocated != fileRecordSize_ || (h.flags & kFolder) != kFolder ||
        h.baseReference != 0) {
      continue;
    }
    // Only a record that reads cleanly gives hints: the walk judges the rest.
    std::memcpy(copy.data(), image.data(), copy.size());
    if (!ntfs::RemoveFixups(copy, ntfs::kRecordUsaMinimum) ||
        ntfs::CheckFileRecordLayout(copy) != ntfs::RecordProblem::None) {
      continue;
    }
    ntfs::AttributeWalker walker(copy);
    while (const auto offset = walker.Next()) {
      const auto attribute = std::span<const std::uint8_t>(copy).subspan(*offset);
      const ntfs::AttributeHeader a = ntfs::DecodeAttributeHeader(attribute);
      if (a.type != ntfs::kIndexAllocation || !a.nonResident) continue;
      const auto bytes = attribute.first(std::min<std::size_t>(a.length, attribute.size()));
      // $I30 is the index of file names, the one that makes a folder.
      if (!ntfs::NamesEqual(ntfs::AttributeName(bytes), u"$I30")) continue;
      ntfs::MappingPairsDecoder decoder(ntfs::MappingPairs(bytes), blockCount_,
                                        ntfs::MappingPairsDecoder::EmptyRuns::kSkip);
      std::uint64_t asked = 0;
      ntfs::Run run;
      // Limits the hints for one index to about the read-ahead window; the run that crosses the
      // limit is still passed on whole. A run list that cannot be decoded just ends the loop here,
      // without an error.
      while (asked < kWalkReadAheadBytes && decoder.Next(run) == ntfs::MappingPairsDecoder::Step::Run) {
        if (run.IsSparse()) continue;
        hint(DeviceByteOffset() + run.lcn * clusterBytes, run.length * clusterBytes);
        asked += run.length * clusterBytes;
      }
    }
  }
}

// Announces the first bytes of a file run by run, with the last run cut to what is left. Ends
// early if the list maps nothing at a VCN or if the read-ahead takes no more, since a missing hint
// does no harm.
void NTFSProcessor::AddRunlistReadAhead(ReadAhead& ahead, const StoredRunlist& list, std::uint64_t bytes) const {
  const std::uint64_t clusterBytes = ClusterBytes();
  std::uint64_t left = bytes;
  for (std::uint32_t vcn = 0; left > 0 && vcn < list.EndVcn();) {
    std::uint32_t run = 0;
    const std::uint32_t lcn = list.Lookup(vcn, run);
    if (run == 0) break;
    const std::uint64_t take = std::min<std::uint64_t>(left, std::uint64_t{run} * clusterBytes);
    if (lcn != kNone32 && !ahead.Add(DeviceByteOffset() + std::uint64_t{lcn} * clusterBytes, take)) break;
    left -= take;
    vcn += run;
  }
}

// Records read at once: at least 1, even if a record is larger than a batch. If several records
// share a sector, the number is rounded up to whole sectors, for instance from 10 to 12 with 4 per
// sector, so that each batch begins on a sector boundary. This can exceed the record count, so the
// callers limit the last batch themselves.
std::uint32_t NTFSProcessor::RecordsPerBatch() const {
  std::uint32_t batch = std::max<std::uint32_t>(
      1, std::min<std::uint32_t>(mftRecordCount_, static_cast<std::uint32_t>(kBatchBytes / fileRecordSize_)));
  if (fileRecordSize_ < sectorSize_) {
    const std::uint32_t perSector = sectorSize_ / fileRecordSize_;
    batch = (batch + perSector - 1) / perSector * perSector;
  }
  return batch;
}

// The first record must begin on a sector boundary, which the batch size from RecordsPerBatch
// ensures. The length is rounded up to whole sectors, so the buffer has to be larger than the
// records by up to a sector; the callers allocate one sector more.
void NTFSProcessor::ReadRecordBatch(std::span<std::uint8_t> batch, std::uint32_t first, std::uint32_t count) {
  const std::uint64_t firstByte = std::uint64_t{first} * fileRecordSize_;
  const std::uint64_t bytes = std::uint64_t{count} * fileRecordSize_;
  const std::uint64_t sectors = (bytes + sectorSize_ - 1) / sectorSize_;
  ReadRunlistSectors(batch.first(static_cast<std::size_t>(sectors * sectorSize_)), mftRunlist_, firstByte / sectorSize_,
                     sectors);
}

void NTFSProcessor::AccountRecordRuns(FileRecord& record, Bitmap& usedByFiles) {
  for (const Attr a : record.Attributes()) {
    const ntfs::AttributeHeader h = a.Header();
    if (!h.nonResident) continue;
    // The start VCN is tested first, as GetCompressionUnit treats a later extent as an internal
    // error. An unsupported form sets a flag and does not end the scan.
    if (h.startVcn == 0 && GetCompressionUnit(a) == 0) flags_ |= kFlagUnsupportedCompression;
    if (h.flags & ntfs::kAttributeCompressionMask) flags_ |= kFlagCompressedData;
    CountingRunlist runs(*this, a);
    // The runs, holes included, must fill exactly the VCN range of the header. An extent from VCN
    // 10 to 29 has to add up to 20.
    if (ClaimRuns(runs, usedByFiles) != h.lastVcn - h.startVcn + 1) throw CorruptRunList(CORVANE_HERE);
    for (std::uint32_t k = 0; k < kReqBlockLevels; ++k) reqBlocks_[k] += runs.ReqBlocks(k);
  }
}

// Marks the clusters of the runs as owned and returns the number of VCNs covered. Holes count
// towards that length but own nothing. The range is tested before it is set, so the same cluster
// in two files, or twice in one, is refused.
std::uint64_t NTFSProcessor::ClaimRuns(CountingRunlist& runs, Bitmap& used) {
  std::uint64_t lcn;
  std::uint32_t length;
  std::uint64_t total = 0;
  while (runs.GetRun(lcn, length)) {
    total += length;
    if (lcn == ntfs::kSparseLcn) continue;
    const auto from = static_cast<std::uint32_t>(lcn);
    // A cluster owned twice.
    if (used.CountUsed(from, from + length) != 0) throw CorruptRunList(CORVANE_HERE);
    used.SetRange(from, from + length, true);
  }
  return total;
}

void NTFSProcessor::ReadControlStructures(std::uint32_t mode, const PartitionParameters* information) {
  try {
    ReadVolumeStructures(mode, information);
  } catch (const Common::Error& error) {
    // A move an earlier run finished, all but the partition table, may have
    // put the new $Boot over structures of the old volume: say so.
    std::optional<FinishedMove> move;
    try {
      move = FinishedForwardMove();
    } catch (const Common::Error&) {
      // Unreadable: the first error stands.
    }
    // The inner handler has ended by now, so this rethrows the error of the outer catch unchanged.
    // An error while looking for the finished move thus does not hide the real one.
    if (!move) throw;
    Common::Error why(CORVANE_HERE, Msg::Id::NtfsMovedBefore, Msg::NtfsMovedBefore);
    why.AddError(error);
    throw ResizeImpossible(CORVANE_HERE, why);
  }
}

// Builds the bitmaps and counts for a resize in one of three ways: from $Bitmap alone if only a
// count is wanted, from an information record, or by a scan of all records. Afterwards the
// clusters of structures that are rebuilt or not copied are taken out, and the bitmap is compared
// with the counts. The order matters, as each part corrects what the one before it filled.
void NTFSProcessor::ReadVolumeStructures(std::uint32_t mode, const PartitionParameters* information) {
  MinimalReadControlStructures();
  CheckMftMirror();
  const bool countOnly = (mode & kModeCountOnly) != 0;

  FileRecord bitmapRecord(*this, false);
  bitmapRecord.Load(ntfs::kBitmapRecord);
  {
    File file(bitmapRecord);
    LoadBitmap(volumeBitmap_, blockCount_, false, file, ntfs::kData, u"", Msg::Id::ResizerCorruptBlockBitmap);
  }
  freeBlocks_ = blockCount_ - volumeBitmap_.CountUsed(0, blockCount_);
  bool fromInformation = false;

  if (countOnly) {
    // Without a scan there are no run lengths, so each larger cluster size is given the same
    // number: the clusters in use now.
    for (auto& r : reqBlocks_) r = blockCount_ - freeBlocks_;
  } else {
    LoadMFTBitmap();
    // Starts with each record in use marked. DeepScan then clears those that need no second look;
    // without a scan they all stay marked.
    recordsToRevisit_.Assign(mftBitmap_);
    // The numbers in an information record are enough only if it reported no unowned clusters and
    // no file filter applies, since both change which clusters are copied. If a scan is needed
    // although a record is given, it is the quick one, which skips the index blocks.
    const bool deep = !information || (information->flags & kFlagUnownedClusters) || fileFilterMode_ != 0;
    if (!deep) {
      directoryCount_ = static_cast<std::uint32_t>(information->directoryCount);
      fileCount_ = static_cast<std::uint32_t>(information->fileCount);
      extraLinkCount_ = static_cast<std::uint32_t>(information->extraLinkCount);
      fileBytes_ = information->fileBytes;
      badBlocks_ = static_cast<std::uint32_t>(information->badBlocks);
      freeMftRecordCount_ = static_cast<std::uint32_t>(information->freeMftRecordCount);
      fromInformation = true;
      if (information->backupBootInMiddle) {
        // The cluster with the backup boot sector is marked in $Bitmap but owned by no file. It is
        // taken out here by hand, as DeepScan does when it finds the cluster without an owner.
        const std::uint32_t middle = blockCount_ / 2;
        if (!volumeBitmap_.IsSet(middle)) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntBackupBootNotUsed);
        volumeBitmap_.Set(middle, false);
        backupBootInMiddle_ = 1;
      }
    } else {
      DeepScan(information != nullptr);
    }
  }

  // The metadata that a resize rebuilds or does not copy.
  {
    FileRecord record(*this, false);
    record.Load(ntfs::kMftRecord);
    File mft(record);
    MarkDataAsUnused(mft, countOnly, ntfs::kBitmap, u"");
  }
  {
    FileRecord record(*this, false);
    record.Load(ntfs::kLogFileRecord);
    File log(record);
    // The journal's bits are kept only if this is a plain count without a filter; its length in
    // clusters is recorded in either case.
    logFileClusters_ = MarkDataAsUnused(log, countOnly && fileFilterMode_ == 0, ntfs::kData, u"");
  }
  {
    File bitmap(bitmapRecord);
    MarkDataAsUnused(bitmap, countOnly, ntfs::kData, u"");
  }
  {
    FileRecord record(*this, false);
    record.Load(ntfs::kBadClusRecord);
    File bad(record);
    // The runs of the $Bad stream are the bad clusters themselves, so the number returned is their
    // count. Their bits are cleared in every mode, as there is nothing readable to copy.
    badBlocks_ = MarkDataAsUnused(bad, false, ntfs::kData, u"$Bad");
  }
  if (fromInformation) {
    // The calls above have subtracted the same structures once more from the counts, so the
    // figures of the record are put in place again.
    for (std::uint32_t k = 0; k < kReqBlockLevels; ++k) reqBlocks_[k] = static_cast<std::uint32_t>(information->reqBlocks[k]);
  }
  // A quick scan returns from CheckIndex before it counts any index block, so these sizes have to
  // come from the record as well.
  if (fromInformation || quickCheck_) {
    std::copy(std::begin(information->smallStructureSectors), std::end(information->smallStructureSectors),
              std::begin(smallStructureSectors_));
  }
  // Bits and counts are kept separately all the way through, and here they must agree: each
  // cluster still marked has to be part of the need at the present cluster size. A plain count
  // keeps its bits, so the comparison would not hold there.
  if (!countOnly && volumeBitmap_.CountUsed(0, blockCount_) != reqBlocks_[0]) {
    ThrowInternalError(CORVANE_HERE, Msg::NtfsIntReqBlocks);
  }
  if (fileFilterMode_ == kFilterOff) {
    // Page, hibernation and swap files of the root folder are not copied.
    ExcludeRootPagefiles();
    // The mode was off a moment ago, so this holds only if the call above found files to leave out
    // and switched it.
    if (fileFilterMode_ == kFilterExcludeList) {
      std::uint32_t saved[kReqBlockLevels];
      // For these files only the bits are to go. MarkDataAsUnused lowers the counts too, so they
      // are saved before and restored after the loop, and the space planned for still includes
      // these files.
      std::copy(std::begin(reqBlocks_), std::end(reqBlocks_), std::begin(saved));
      FileRecord record(*this, false);
      for (const std::uint64_t reference : excludedFiles_) {
        record.Load(Get(reference));
        record.CheckFileRef(reference);
        File file(record);
        const Attr data = file.FindAttr(ntfs::kData, 0, u"");
        // Resident data has no clusters to drop, and compressed, sparse or encrypted streams are
        // left in the copy.
        if (data && data.Header().nonResident && data.Header().flags == 0) {
          (void)MarkDataAsUnused(file, false, ntfs::kData, u"");
        }
      }
      std::copy(std::begin(saved), std::end(saved), std::begin(reqBlocks_));
    }
  }
}

// The walk meets the records in ascending order, so the numbers stay sorted.
void NTFSProcessor::KeepRecordImage(std::uint32_t n, std::span<const std::uint8_t> image) {
  // If the buffer is full or was not allocated, the image is just not kept, and the users of the
  // images have to look for it with KeptRecordImage. Bytes and number are appended together, so
  // the image at place i belongs to the number at place i.
  if (keptBytes_ + image.size() > keptImages_.Size()) return;
  std::memcpy(keptImages_.Data() + keptBytes_, image.data(), image.size());
  keptBytes_ += image.size();
  keptNumbers_.push_back(n);
}

std::span<const std::uint8_t> NTFSProcessor::KeptRecordImage(std::uint32_t n) const {
  const auto it = std::lower_bound(keptNumbers_.begin(), keptNumbers_.end(), n);
  // An empty span is the answer for a record that was not kept.
  if (it == keptNumbers_.end() || *it != n) return {};
  const auto i = static_cast<std::size_t>(it - keptNumbers_.begin());
  return keptImages_.Span().subspan(i * fileRecordSize_, fileRecordSize_);
}

// Tells whether one unit of $MFT, a cluster of the given size at the given VCN, can be taken from
// the kept images completely. With 4096-byte units and 1024-byte records, VCN 3 needs records 12
// to 15, and a single missing one makes the answer false.
bool NTFSProcessor::UnitKept(std::uint32_t vcn, std::size_t bytes) const {
  if (vcn == kNone32 || keptNumbers_.empty() || bytes == 0) return false;
  if (bytes >= fileRecordSize_) {
    // Whole records: every one of them kept.
    const std::uint64_t perUnit = bytes / fileRecordSize_;
    const std::uint64_t first = std::uint64_t{vcn} * perUnit;
    if (first + perUnit > mftRecordCount_) return false;
    for (std::uint64_t j = 0; j < perUnit; ++j) {
      if (KeptRecordImage(static_cast<std::uint32_t>(first + j)).empty()) return false;
    }
    return true;
  }
  // A part of one record.
  const std::uint64_t parts = fileRecordSize_ / bytes;
  // Here a record spans several units: 4096-byte records in 1024-byte units have 4 parts, so VCN 6
  // belongs to record 1.
  return vcn / parts < mftRecordCount_ && !KeptRecordImage(static_cast<std::uint32_t>(vcn / parts)).empty();
}

// Fills one unit of $MFT from memory in place of a read from disk. Either the whole unit is copied
// or out stays untouched, as UnitKept is asked first. The images are the bytes as read, with their
// update sequences still in place, so they equal what the disk would deliver.
bool NTFSProcessor::CopyKeptUnit(std::uint32_t vcn, std::span<std::uint8_t> out) const {
  if (!UnitKept(vcn, out.size())) return false;
  if (out.size() >= fileRecordSize_) {
    const std::uint64_t perUnit = out.size() / fileRecordSize_;
    const std::uint64_t first = vcn * perUnit;
    for (std::uint64_t j = 0; j < perUnit; ++j) {
      const auto image = KeptRecordImage(static_cast<std::uint32_t>(first + j));
      std::memcpy(out.data() + j * fileRecordSize_, image.data(), fileRecordSize_);
    }
    return true;
  }
  const std::uint64_t parts = fileRecordSize_ / out.size();
  const auto image = KeptRecordImage(static_cast<std::uint32_t>(vcn / parts));
  // Copies one part out of a larger record: with 4 parts of 1024 bytes, VCN 6 is part 2 of record
  // 1, at byte offset 2048.
  std::memcpy(out.data(), image.data() + (vcn % parts) * out.size(), out.size());
  return true;
}

// True if each marked record in the range has a kept image. A range without marked records is true
// as well, as nothing would have to be read.
bool NTFSProcessor::RecordsKept(const Bitmap& marked, std::uint32_t first, std::uint32_t count) const {
  for (std::uint32_t n = marked.FindNthUsed(first, 0, first + count); n != kNone32;
       n = marked.FindNthUsed(n + 1, 0, first + count)) {
    if (KeptRecordImage(n).empty()) return false;
  }
  return true;
}

// One buffer shared by successive steps. It grows but does not shrink, and a new allocation does
// not carry the contents over. A span from an earlier call must not be used after the next call,
// which may hand out the same bytes or free them.
std::span<std::uint8_t> NTFSProcessor::WorkBuffer(std::size_t bytes, std::size_t alignment) {
  if (workBuffer_.Size() < bytes || reinterpret_cast<std::uintptr_t>(workBuffer_.Data()) % alignment != 0)
    workBuffer_.Allocate(bytes, alignment);
  return workBuffer_.Span().first(bytes);
}

void NTFSProcessor::DropKeptRecords() {
  keptImages_ = AlignedBuffer();
  keptBytes_ = 0;
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<std::uint32_t>().swap(keptNumbers_);
}

// Walks all records of $MFT once and rebuilds counts and ownership from nothing. Each record in
// use claims its clusters in usedByFiles, which is then compared with $Bitmap, and the index
// blocks queued on the way are checked at the end. mftBitmap_ and volumeBitmap_ must be loaded,
// and recordsToRevisit_ must start as a copy of the former.
void NTFSProcessor::DeepScan(bool quick) {
  quickCheck_ = quick ? 1 : 0;
  DropKeptRecords();
  // The images serve a resize that follows; a read for information keeps
  // none (they would only cost memory and a copy of every record).
  const bool keep = fileFilterMode_ == kFilterOff && !ReadsOnly();
  if (keep) {
    // Room for the records in use at once, so that the images are never
    // copied to a larger buffer (pages that stay unused cost nothing).
    // A large buffer is rounded up to whole huge pages: a tail of small
    // pages costs a fault per 4 KiB.
    const std::uint64_t inUse = mftBitmap_.CountUsed(0, mftRecordCount_);
    std::uint64_t bytes = std::min<std::uint64_t>(kKeptRecordBytes, inUse * fileRecordSize_);
    if (bytes >= kHugePageBytes) {
      bytes = std::min<std::uint64_t>(kKeptRecordBytes, (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes);
    }
    keptImages_.Allocate(static_cast<std::size_t>(bytes), sectorSize_);
    keptNumbers_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(kKeptRecordBytes / fileRecordSize_, inUse)));
  }
  pendingIndexBlocks_.clear();
  pendingIndexBlocks_.reserve(kPendingIndexBlocks);
  directoryCount_ = 0;
  fileCount_ = 0;
  fileBytes_ = 0;
  extraLinkCount_ = 0;
  freeMftRecordCount_ = 0;
  for (auto& r : reqBlocks_) r = 0;
  std::fill(std::begin(smallStructureSectors_), std::end(smallStructureSectors_), 0);
  Bitmap usedByFiles;
  usedByFiles.Create(blockCount_);

  const std::uint32_t perBatch = RecordsPerBatch();
  const std::uint32_t batchCount = (mftRecordCount_ + perBatch - 1) / perBatch;
  // The batches are read a few ahead of the walk, so that the index blocks of
  // the folders they hold are asked for before the walk checks them.
  const std::size_t batchBytes = std::size_t{perBatch} * fileRecordSize_ + sectorSize_;
  // A ring with one slot more than the number of batches read ahead. Reading batch k +
  // kBatchesAhead overwrites the slot of batch k - 1, which the walk has finished, while batch k
  // is still whole. Each slot has a sector to spare for the rounding in ReadRecordBatch.
  AlignedBuffer batches(batchBytes * (kBatchesAhead + 1), sectorSize_);
  const auto slot = [&](std::uint32_t k) {
    return batches.Span().subspan((k % (kBatchesAhead + 1)) * batchBytes, batchBytes);
  };
  FileRecord record(*this, false);
  // $MFT is read in the order of its records: the drive is asked for it ahead.
  const ReadAhead::Hint hint = ReadAhead::HintFor(disk_);
  ReadAhead ahead(hint, kWalkReadAheadBytes);
  AddRunlistReadAhead(ahead, mftRunlist_, std::uint64_t{mftRecordCount_} * fileRecordSize_);
  ahead.Start();
  AlignedBuffer scratch;
  const auto readBatch = [&](std::uint32_t k) {
    const std::uint32_t first = k * perBatch;
    const std::uint32_t count = std::min(perBatch, mftRecordCount_ - first);
    ReadRecordBatch(slot(k), first, count);
    ahead.Passed(std::uint64_t{first + count} * fileRecordSize_);
    // Without a read-ahead hint, or in a quick scan that reads no index blocks, looking through
    // the batch would be wasted work.
    if (hint && !quickCheck_) HintFolderIndexes(hint, slot(k).first(std::size_t{count} * fileRecordSize_), scratch);
  };
  for (std::uint32_t k = 0; k < std::min(kBatchesAhead, batchCount); ++k) readBatch(k);
  for (std::uint32_t k = 0; k < batchCount; ++k) {
    // The first kBatchesAhead batches are already in memory, so each step adds one more at the far
    // end until $MFT runs out, and each batch is read once.
    if (k + kBatchesAhead < batchCount) readBatch(k + kBatchesAhead);
    const std::uint32_t first = k * perBatch;
    const std::uint32_t count = std::min(perBatch, mftRecordCount_ - first);
    const auto batch = slot(k);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t n = first + i;
      const auto image = std::span<const std::uint8_t>(batch.data() + std::size_t{i} * fileRecordSize_, fileRecordSize_);
      if (!mftBitmap_.IsSet(n)) {
        // A record in use that the MFT bitmap does not know.
        const ntfs::FileRecordHeader raw = ntfs::DecodeFileRecordHeader(image);
        if (raw.magic == ntfs::kFileMagic && (raw.flags & ntfs::kRecordInUse)) throw CorruptMFTBitmap(CORVANE_HERE);
        ++freeMftRecordCount_;
        recordsToRevisit_.Set(n, false);
        continue;
      }
      // Loads from the image in the batch, so this pass does not read the record from disk a
      // second time.
      record.Load(n, image);
      const std::uint64_t base = record.Header().baseReference;
      // An extension record is judged by its base reference, so a file is left out with all of its
      // records or not at all.
      if (fileFilterMode_ != kFilterOff && IsExcluded(base != 0 ? base : record.GetFileRef())) {
        // Left out by the filter: its record is freed by the copy, its
        // clusters are not copied (recordsToRevisit keeps it marked).
        mftBitmap_.Set(n, false);
        ++freeMftRecordCount_;
        continue;
      }
      if (base != 0) {
        // Has to come after the filter: a base record left out has had its bit cleared already,
        // and its extension records would fail this test. For the rest, an extension whose base is
        // free is damage.
        if (!mftBitmap_.IsSet(Get(base))) throw InvalidFileReference(CORVANE_HERE);
      } else {
        ScanBaseRecord(record, n);
      }
      if (RecordNeedsRevisit(record)) {
        AccountRecordRuns(record, usedByFiles);
        if (keep) KeepRecordImage(n, image);
      } else {
        recordsToRevisit_.Set(n, false);
      }
    }
  }

  // Clusters used by files must be used in $Bitmap; clusters $Bitmap marks
  // that no file owns are dropped from the copy.
  for (std::uint32_t c = 0; c < blockCount_;) {
    // Looks at 32 clusters at a time: from c = 70 the stretch ends at 96. If neither bitmap has a
    // bit there it is skipped whole, which is what makes large free areas cheap.
    const std::uint32_t wordEnd = std::min<std::uint32_t>(blockCount_, (c | 31) + 1);
    if (usedByFiles.CountUsed(c, wordEnd) == volumeBitmap_.CountUsed(c, wordEnd) &&
        usedByFiles.CountUsed(c, wordEnd) == 0) {
      c = wordEnd;
      continue;
    }
    for (; c < wordEnd; ++c) {
      const bool used = usedByFiles.IsSet(c);
      const bool marked = volumeBitmap_.IsSet(c);
      if (used && !marked) throw CorruptBlockBitmap(CORVANE_HERE);
      if (marked && !used) {
        volumeBitmap_.Set(c, false);
        if (fileFilterMode_ == 0) {
          // A marked cluster without an owner in the exact middle is taken as the place of the
          // backup boot sector. Any other one sets a flag, and an information record that carries
          // this flag leads to a new scan in ReadVolumeStructures.
          if (c == blockCount_ / 2) {
            backupBootInMiddle_ = 1;
          } else {
            flags_ |= kFlagUnownedClusters;
          }
        }
      }
    }
  }
  // With a filter, clusters of files left out have lost their bits above, so the number of free
  // clusters taken from $Bitmap no longer fits.
  if (fileFilterMode_ != 0) freeBlocks_ = blockCount_ - volumeBitmap_.CountUsed(0, blockCount_);
  // Checks the leaf blocks still in the queue, which did not fill it up. Without this call the
  // last folders would pass unread.
  CheckIndexNodes();
  pendingIndexBlocks_.clear();
  pendingIndexBlocks_.shrink_to_fit();
}

// Classifies one base record with the help of extraLinkCount_, which the names raise and which is
// corrected afterwards. With the counter at 5, a file with a long name, its DOS twin and one hard
// link raises it to 7; one file is counted and the counter goes to 6, for one extra link. Folders
// and system records put it back to 5.
void NTFSProcessor::ScanBaseRecord(FileRecord& record, std::uint32_t n) {
  File file(record);
  smallStructureSectors_[11] += file.AttrListSectors();
  const std::uint32_t before = extraLinkCount_;
  file.EnumAttrs(ntfs::kFileName, [&](Attr a) { DoUpdateLinkCount(a, n); });
  const bool directory = (record.Header().flags & ntfs::kRecordIsDirectory) != 0;
  if (directory) {
    if (n >= ntfs::kFirstUserRecord || n == ntfs::kRootRecord) ++directoryCount_;
    extraLinkCount_ = before;
  } else if (n >= ntfs::kFirstUserRecord && extraLinkCount_ > before) {
    ++fileCount_;
    file.EnumAttrs(ntfs::kData, [&](Attr a) { DoUpdateUsefulInformation(a); });
    --extraLinkCount_;  // the first name of a file is not an extra link
  } else {
    extraLinkCount_ = before;
  }
  file.EnumAttrs(ntfs::kIndexRoot, [&](Attr a) { CheckIndex(a, file); });
  if (fileFilterMode_ != kFilterOff) CalculateDeleteFilesFromIndexes(file);
}

// ---------------------------------------------------------------------------
// File record lists

std::size_t NTFSProcessor::MakeUnique(std::vector<std::uint64_t>& references) {
  if (references.size() < 2) return references.size();
  // Sorting by record number brings equal records next to each other, which the loop needs, and
  // gives callers an ascending order. The references 5, 3, 5 become 3, 5.
  std::sort(references.begin(), references.end(),
            [](std::uint64_t a, std::uint64_t b) { return ntfs::RecordOf(a) < ntfs::RecordOf(b); });
  std::size_t out = 1;
  for (std::size_t i = 1; i < references.size(); ++i) {
    if (ntfs::RecordOf(references[i]) == ntfs::RecordOf(references[out - 1])) {
      // The same record number with different sequence numbers means that one of the two
      // references is out of date, so the list as a whole is refused.
      if (references[i] != references[out - 1]) throw InvalidFileReference(CORVANE_HERE);
      continue;
    }
    references[out++] = references[i];
  }
  references.resize(out);
  return out;
}

// Lists the records that make up a file: its base record and those its attribute list names,
// without repeats and in ascending order. A file without a list gives just the base record. Each
// record must be marked in mftBitmap_, which therefore has to be loaded first.
std::vector<std::uint64_t> NTFSProcessor::BuildFileRecordList(File& file) {
  std::vector<std::uint64_t> references;
  references.reserve(file.AttributeList().size() / ntfs::kAttributeListEntryMinimum + 1);
  references.push_back(file.Base().GetFileRef());
  const auto list = file.AttributeList();
  (void)ntfs::WalkAttributeList(list, [&](std::size_t at) {  // checked whole when the file was opened
    references.push_back(ntfs::DecodeAttributeListEntry(list.subspan(at)).reference);
    return true;
  });
  MakeUnique(references);
  for (const std::uint64_t r : references) {
    if (!mftBitmap_.IsSet(Get(r))) throw InvalidFileReference(CORVANE_HERE);
  }
  return references;
}

// ---------------------------------------------------------------------------
// Incremental hash

void NTFSProcessor::UpdateBitmap(std::uint32_t n, Attr attr) {
  const ntfs::AttributeHeader h = attr.Header();
  // Streams of system files are not user data and do not add to the file bytes. The number is that
  // of the base record, so a stream kept in an extension record is counted for its file.
  if (h.type == ntfs::kData && n >= ntfs::kFirstUserRecord) DoUpdateUsefulInformation(attr);
  if (!h.nonResident) return;
  const bool unnamed = h.nameLength == 0;
  const bool logData = n == ntfs::kLogFileRecord && h.type == ntfs::kData && unnamed;
  // $MFT's own bitmap and the volume's bitmap are marked like other data but left out of the
  // required clusters at the end.
  const bool ownBitmap = (n == ntfs::kMftRecord && h.type == ntfs::kBitmap && unnamed) ||
                         (n == ntfs::kBitmapRecord && h.type == ntfs::kData && unnamed);
  const bool badClusters = n == ntfs::kBadClusRecord && h.type == ntfs::kData && IsNamed(attr, u"$Bad");
  // Clusters that describe the volume and not the contents of user files: attribute lists, folder
  // indexes and the streams of certain system files. They are marked in a second bitmap besides
  // the general one, so that the caller can tell them apart.
  const bool metadata =
      h.type == ntfs::kAttributeList ||
      (unnamed && h.type == ntfs::kData &&
       (n == ntfs::kMftRecord || n == ntfs::kAttrDefRecord || n == ntfs::kUpCaseRecord)) ||
      (n == ntfs::kSecureRecord &&
       (h.type == ntfs::kData || h.type == ntfs::kIndexAllocation || h.type == ntfs::kBitmap)) ||
      (h.type == ntfs::kIndexAllocation && IsNamed(attr, u"$I30"));

  CountingRunlist runs(*this, attr);
  std::uint64_t lcn;
  std::uint32_t length;
  std::uint64_t vcn = h.startVcn;
  const std::uint32_t option = hashOption_;
  while (runs.GetRun(lcn, length)) {
    const std::uint64_t runVcn = vcn;
    vcn += length;
    if (lcn == ntfs::kSparseLcn) continue;
    const auto from = static_cast<std::uint32_t>(lcn);
    // freeBlocks_ starts as the full cluster count in PrepareIncrementalHash and falls with each
    // run that owns clusters. Bad clusters and the journal are subtracted as well, although they
    // may be left out of the bitmap below.
    freeBlocks_ -= length;
    if (volumeBitmap_.CountUsed(from, from + length) != 0) throw CorruptRunList(CORVANE_HERE);
    if (badClusters) {
      badBlocks_ += length;
      continue;
    }
    if (logData) {
      logFileClusters_ += length;
      if (fileFilterMode_ != 0) continue;
    }
    volumeBitmap_.SetRange(from, from + length, true);
    if (metadata) metadataBitmap_.SetRange(from, from + length, true);
    if (option > 1) {
      // Marks where a run starts on disk and, if it begins inside a group of option clusters,
      // where the first full group begins. With option 16, a run from VCN 10 with 20 clusters at
      // cluster 1000 has its boundary at VCN 16, so clusters 1000 and 1006 are marked.
      runStartBitmap_.Set(from, true);
      if (runVcn % option != 0) {
        const std::uint64_t boundary = (runVcn / option + 1) * option;
        if (boundary < runVcn + length) runStartBitmap_.Set(from + static_cast<std::uint32_t>(boundary - runVcn), true);
      }
    }
  }
  // Holes moved the VCN forward as well, so the runs must end exactly where the header says the
  // extent does.
  if (vcn != h.lastVcn + 1) throw CorruptFileRecord(CORVANE_HERE);
  // These are the same structures that ReadVolumeStructures takes out of the counts with
  // MarkDataAsUnused, so both ways arrive at the same kind of figure.
  if (!logData && !ownBitmap && !badClusters) {
    for (std::uint32_t k = 0; k < kReqBlockLevels; ++k) reqBlocks_[k] += runs.ReqBlocks(k);
  }
}

void NTFSProcessor::HashRecordAttributes(FileRecord& record) {
  const std::uint64_t base = record.Header().baseReference;
  // Attributes of an extension record are booked under the base record's number, as the rules in
  // UpdateBitmap depend on which file owns them.
  const std::uint32_t n = base ? Get(base) : record.RecordNumber();
  for (const Attr a : record.Attributes()) UpdateBitmap(n, a);
}

namespace {

// Feeds one record to the digest: the update sequence array and the access
// times are zeroed first (a read of the file changes them, not its data), and
// the runs of its non-resident $DATA streams are collected.
void HashRecord(Common::Md5& md5, NTFSProcessor::StoredRunlist& runs, std::span<const std::uint8_t> loaded,
                std::uint32_t recordSize) {
  // A copy is changed and hashed, so the loaded record stays intact for the steps that follow.
  std::vector<std::uint8_t> image(loaded.begin(), loaded.begin() + recordSize);
  const ntfs::FileRecordHeader h = ntfs::DecodeFileRecordHeader(image);
  std::fill(image.begin() + h.usaOffset, image.begin() + h.usaOffset + 2 * h.usaCount, 0);
  ntfs::AttributeWalker walker(image);
  while (auto at = walker.Next()) {
    const std::span<std::uint8_t> attr(image.data() + *at, ntfs::DecodeAttributeHeader(std::span(image).subspan(*at)).length);
    const ntfs::AttributeHeader a = ntfs::DecodeAttributeHeader(attr);
    if (!a.nonResident) {
      const auto value = ntfs::ResidentValue(attr);
      if (a.type == ntfs::kStandardInformation && value.size() >= ntfs::kStandardInformationMinimum) {
        std::fill_n(value.begin() + ntfs::kStandardInformationAccessTime, 8, 0);
      }
      if (a.type == ntfs::kFileName && value.size() >= ntfs::kFileNameValueMinimum) {
        std::fill_n(value.begin() + ntfs::kFileNameAccessTime, 8, 0);
      }
      continue;
    }
    if (a.type != ntfs::kData) continue;
    ntfs::MappingPairsDecoder decoder(ntfs::MappingPairs(std::span<const std::uint8_t>(attr)), ~std::uint64_t{0} >> 1);
    ntfs::Run run;
    while (decoder.Next(run) == ntfs::MappingPairsDecoder::Step::Run) {
      // The runs of several streams are appended one after another, so the VCNs in this list are
      // only a running total. It serves as a collection of clusters to test for emptiness and to
      // mark in a bitmap, not for reading a file.
      if (run.IsSparse() || run.length > 0xFFFFFFFFu || std::uint64_t{runs.EndVcn()} + run.length > 0xFFFFFFFFu) continue;
      runs.Add(runs.EndVcn(), static_cast<std::uint32_t>(run.lcn), static_cast<std::uint32_t>(run.length));
    }
  }
  // The digest covers the records and not the contents of the clusters. A changed size, time stamp
  // or cluster position gives a new digest, while clusters rewritten in place are noticed through
  // what changes in the record.
  md5.Update(image.data(), image.size());
}

}  // namespace

void NTFSProcessor::PrepareIncrementalHash() {
  MinimalReadControlStructures();
  // Counts start from an empty volume: all clusters and records are free, and the walk takes away
  // what it finds in use.
  freeBlocks_ = blockCount_;
  fileCount_ = 0;
  directoryCount_ = 0;
  freeMftRecordCount_ = mftRecordCount_;
  LoadMFTBitmap();
  ExcludeRootPagefiles();
  if (fileFilterMode_ == kFilterKeptRecords) {
    // Every kept record of a file must be in use.
    const std::uint32_t end = std::min(keptRecords_.BitCount(), mftRecordCount_);
    for (std::uint32_t r = keptRecords_.FindNthUsed(ntfs::kFirstUserRecord, 0, end); r != kNone32;
         r = keptRecords_.FindNthUsed(r + 1, 0, end)) {
      if (!mftBitmap_.IsSet(r)) throw CorruptMFTBitmap(CORVANE_HERE);
    }
  }
}

// Hashes all records of one file, the base record first and the others in ascending order. The
// order has to be the same in each run, or an unchanged file would get a different digest. The
// runs of the file's data are collected in runs on the way.
void NTFSProcessor::DigestFile(FileRecord& record, FileRecord& other, std::span<const std::uint8_t> batch,
                               std::uint32_t first, std::uint32_t count, StoredRunlist& runs,
                               std::uint8_t (&digest)[16]) {
  const std::uint32_t n = record.RecordNumber();
  Common::Md5 md5;
  md5.Init();
  HashRecord(md5, runs, record.Data(), fileRecordSize_);
  File file(record);
  for (const std::uint64_t ref : BuildFileRecordList(file)) {
    const std::uint32_t m = Get(ref);
    if (m == n) continue;
    // A record in the current batch is taken from memory; only one outside it costs a read from
    // disk.
    if (m >= first && m < first + count) {
      other.Load(m, batch.subspan(std::size_t{m - first} * fileRecordSize_, fileRecordSize_));
    } else {
      other.Load(m);
    }
    other.CheckFileRef(ref);
    // The list names this record, and the record must name the file in turn. Both directions are
    // tested, the sequence number included, so a record now used by another file is not mixed into
    // the digest.
    if (other.Header().baseReference != record.GetFileRef()) throw InvalidFileReference(CORVANE_HERE);
    HashRecord(md5, runs, other.Data(), fileRecordSize_);
  }
  md5.Final(digest);
}

// Finds files that have not changed since the previous run and marks their clusters. The arguments
// are pointers, each of which may be null: a bitmap of records with a digest, their digests, and
// the result. The first two are input and output. Digests are stored 16 bytes apiece in the order
// of the bits, without record numbers.
void NTFSProcessor::GetIncrementalHash(const std::uintptr_t (&args)[3]) {
  auto* previousRecords = reinterpret_cast<Bitmap*>(args[0]);
  auto* previousHashes = reinterpret_cast<std::vector<std::uint8_t>*>(args[1]);
  auto* unchanged = reinterpret_cast<Bitmap*>(args[2]);
  std::vector<std::uint64_t> open = GetOpenFiles();
  // binary_search below needs the references in ascending order.
  std::sort(open.begin(), open.end());

  PrepareIncrementalHash();

  Bitmap hashed;
  hashed.Create(mftRecordCount_);
  volumeBitmap_.Create(blockCount_);
  metadataBitmap_.Create(blockCount_);
  // Cluster 0 holds the boot sector and counts as metadata even before $Boot's own record is met.
  metadataBitmap_.Set(0, true);
  runStartBitmap_.Create(hashOption_ > 1 ? blockCount_ : 0);
  const bool hadPrevious = previousRecords && previousRecords->CountUsed(0, previousRecords->BitCount()) != 0;
  Bitmap newUnchanged;
  // Without digests from a previous run the bitmap has no bits, so no cluster can be reported as
  // unchanged.
  newUnchanged.Create(hadPrevious ? blockCount_ : 0);
  std::vector<std::uint8_t> hashes;
  std::uint32_t rankPosition = 0, rank = 0;  // counting of the previous bitmap goes forward only

  const std::uint32_t perBatch = RecordsPerBatch();
  AlignedBuffer batch(std::size_t{perBatch} * fileRecordSize_ + sectorSize_, sectorSize_);
  FileRecord record(*this, false);
  FileRecord other(*this, false);
  for (std::uint32_t first = 0; first < mftRecordCount_; first += perBatch) {
    const std::uint32_t count = std::min(perBatch, mftRecordCount_ - first);
    ReadRecordBatch(batch.Span(), first, count);
    const auto imageOf = [&](std::uint32_t m) {
      return std::span<const std::uint8_t>(batch.Data() + std::size_t{m - first} * fileRecordSize_, fileRecordSize_);
    };
    for (std::uint32_t n = first; n < first + count; ++n) {
      if (!mftBitmap_.IsSet(n)) {
        const ntfs::FileRecordHeader raw = ntfs::DecodeFileRecordHeader(imageOf(n));
        if (raw.magic == ntfs::kFileMagic && (raw.flags & ntfs::kRecordInUse)) throw CorruptMFTBitmap(CORVANE_HERE);
        continue;
      }
      record.Load(n, imageOf(n));
      const std::uint64_t base = record.Header().baseReference;
      if (base != 0) {
        if (!mftBitmap_.IsSet(Get(base))) throw InvalidFileReference(CORVANE_HERE);
        // The filter keeps files by their base records only.
        if (fileFilterMode_ == kFilterKeptRecords && n >= ntfs::kFirstUserRecord && keptRecords_.IsSet(n)) {
          throw InvalidFileReference(CORVANE_HERE);
        }
        // Reached only after the base was found in use. Records of files left out stay counted as
        // free.
        if (IsExcluded(base)) continue;
        --freeMftRecordCount_;
        HashRecordAttributes(record);
        continue;
      }
      if (IsExcluded(record.GetFileRef())) {
        // Left out: only a list of its own clusters is still read.
        if (fileFilterMode_ == kFilterExcludeList) {
          if (const Attr list = record.FindAttr(ntfs::kAttributeList, 0, u"")) UpdateBitmap(n, list);
        }
        continue;
      }
      --freeMftRecordCount_;
      // Comes before the tests for folders, system records and open files, so their clusters still
      // enter the bitmaps although no digest is made.
      HashRecordAttributes(record);
      if (record.Header().flags & ntfs::kRecordIsDirectory) {
        if (n >= ntfs::kFirstUserRecord || n == ntfs::kRootRecord) ++directoryCount_;
        continue;
      }
      if (n < ntfs::kFirstUserRecord) continue;
      ++fileCount_;
      if (std::binary_search(open.begin(), open.end(), record.GetFileRef())) continue;  // no digest: new next time

      StoredRunlist runs;
      std::uint8_t digest[16];
      DigestFile(record, other, batch.Span(), first, count, runs, digest);
      if (runs.Empty()) continue;  // resident data: nothing to skip next time
      hashes.insert(hashes.end(), digest, digest + 16);
      hashed.Set(n, true);
      if (hadPrevious && previousRecords->IsSet(n)) {
        // The rank is the number of records with a digest before this one, which gives the place
        // of its 16 bytes. With bits 30, 42 and 57 set, record 57 has rank 2 and its digest is at
        // bytes 32 to 47. Counting resumes at the last position, so the bitmap is gone through
        // once in total.
        rank += previousRecords->CountUsed(rankPosition, n);
        rankPosition = n;
        const std::size_t at = std::size_t{rank} * 16;
        // The length is tested first, since the digests come from the caller and may be fewer than
        // the bits in the bitmap.
        if (previousHashes && at + 16 <= previousHashes->size() &&
            std::memcmp(previousHashes->data() + at, digest, 16) == 0) {
          runs.CopyToBitmap(newUnchanged, 1);
        }
      }
    }
  }
  // The results are handed over only after the last record. If a check throws before that, the
  // caller still has the bitmap and digests of the previous run, which remain usable together.
  if (previousRecords) previousRecords->Swap(hashed);
  if (previousHashes) previousHashes->swap(hashes);
  if (unchanged) unchanged->Swap(newUnchanged);
}

void NTFSProcessor::GetFSBitmaps(const std::uintptr_t (&args)[2]) {
  // Gives away the bitmaps that GetIncrementalHash filled, so it belongs after that call. They are
  // swapped and not copied: a second call would return what the caller handed in the first time. A
  // null argument leaves that bitmap here.
  if (auto* first = reinterpret_cast<Bitmap*>(args[0])) metadataBitmap_.Swap(*first);
  if (auto* second = reinterpret_cast<Bitmap*>(args[1])) runStartBitmap_.Swap(*second);
}

void RegisterNTFSProcessor() { RegisterProcessorClass<NTFSProcessor>(kFSNTFS); }

}  // namespace resizer
