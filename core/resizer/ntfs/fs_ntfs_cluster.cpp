// The NTFS resize into larger clusters. Every destination cluster of file
// data gathers R consecutive source clusters of one attribute (R = the ratio
// of the cluster sizes, VCN v of the source lands in destination VCN v / R),
// so the data cannot move cluster by cluster: a table lists, for each
// destination cluster, the R source clusters it holds (zeros for holes and
// for the slots past an attribute's end). The destination clusters are
// placed in the order of their first source cluster; the run lists, the
// attribute lists' starting VCNs and the index blocks' VCNs are converted to
// the new cluster; the copy runs in an order, with a read-ahead window,
// proven before the first write never to overwrite source data that is still
// to be read. Compressed units are carried over or decompressed
// (fs_ntfs_compressed.cpp); extents that a conversion would have to drop or
// merge are refused before anything is written.
#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "core/resizer/ntfs/bootcode/ntfs_bootcode.h"
#include "core/resizer/ntfs/ntfs_processor.h"
#include "messages/core_resizer_ntfs.h"

namespace resizer {

namespace ntfs = Codec::Ntfs;

namespace {

constexpr std::uint64_t kCopyBatchBytes = 16 * 1024 * 1024;
// The most a copy over itself may hold in memory while the sources of the
// clusters it is about to write are still unread.
constexpr std::uint64_t kCopyWindowBytes = 256 * 1024 * 1024;

// Streams that the resize rebuilds or drops: their clusters are in no table.
bool RebuiltStream(std::uint32_t owner, std::uint32_t type, std::u16string_view name) {
  if (owner == ntfs::kMftRecord) return type == ntfs::kBitmap && name.empty();
  if (owner == ntfs::kLogFileRecord || owner == ntfs::kBitmapRecord) return type == ntfs::kData && name.empty();
  if (owner == ntfs::kBadClusRecord) return type == ntfs::kData && name == u"$Bad";
  return false;
}

void AppendRun(std::vector<NTFSProcessor::ClusterRun>& out, std::uint64_t lcn, std::uint64_t length) {
  if (!out.empty()) {
    NTFSProcessor::ClusterRun& last = out.back();
    const bool sparse = lcn == ntfs::kSparseLcn;
    if (sparse && last.lcn == ntfs::kSparseLcn) {
      last.length += length;
      return;
    }
    if (!sparse && last.lcn != ntfs::kSparseLcn && last.lcn + last.length == lcn) {
      last.length += length;
      return;
    }
  }
  out.push_back({lcn, length});
}

}  // namespace

// Builds the table of destination clusters one attribute at a time, its
// extents in VCN order.
class NTFSProcessor::TableBuilder {
 public:
  TableBuilder(std::vector<std::uint32_t>& table, std::uint32_t ratio) : table_(table), ratio_(ratio) {}

  void BeginAttribute() {
    open_ = false;
    rows_ = 0;
    firstRow_ = table_.size() / ratio_;
    rowVcns_.clear();
    lastDataVcn_ = kNoVcn;
    boundaryRow_ = kNoVcn;
  }
  // An extent after the first starts at `lowVcn`: when that splits a
  // destination cluster, the previous extent describes it, which it can only
  // do when it holds data of that cluster itself.
  void BeginExtent(std::uint64_t lowVcn) {
    boundaryRow_ = kNoVcn;
    if (lowVcn % ratio_ == 0) return;
    const std::uint64_t row = lowVcn / ratio_;
    const bool previousHasData = lastDataVcn_ != kNoVcn && lastDataVcn_ / ratio_ == row;
    if (!previousHasData) boundaryRow_ = row;
  }
  void AddData(std::uint64_t vcn, std::uint32_t cluster) {
    const std::uint64_t row = vcn / ratio_;
    if (row == boundaryRow_) throw FullCopyingRequired(CORVANE_HERE);
    if (!open_ || row != openRow_) {
      if (open_ && row < openRow_) throw CorruptRunList(CORVANE_HERE);
      open_ = true;
      openRow_ = row;
      openAt_ = table_.size();
      table_.resize(table_.size() + ratio_, kNone32);
      ++rows_;
      rowVcns_.push_back(row);
    }
    table_[openAt_ + vcn % ratio_] = cluster;
    lastDataVcn_ = vcn;
  }
  std::uint32_t Rows() const { return rows_; }
  // The attribute's rows: the first one's place in the table and the
  // destination VCN of each.
  std::size_t FirstRow() const { return firstRow_; }
  const std::vector<std::uint64_t>& RowVcns() const { return rowVcns_; }

 private:
  static constexpr std::uint64_t kNoVcn = ~std::uint64_t{0};
  std::vector<std::uint32_t>& table_;
  std::uint32_t ratio_;
  bool open_ = false;
  std::uint64_t openRow_ = 0;
  std::size_t openAt_ = 0;
  std::uint32_t rows_ = 0;
  std::size_t firstRow_ = 0;
  std::vector<std::uint64_t> rowVcns_;
  std::uint64_t lastDataVcn_ = kNoVcn;
  std::uint64_t boundaryRow_ = kNoVcn;
};

bool NTFSProcessor::ConvertRuns(std::span<const ClusterRun> runs, std::uint64_t lowVcn, std::uint64_t highVcn,
                                std::uint32_t ratio, const std::function<std::uint32_t(std::uint64_t)>& remap,
                                std::vector<ClusterRun>& out, std::uint64_t& dataGroups) {
  out.clear();
  dataGroups = 0;
  const std::uint64_t r = ratio;
  const std::uint64_t first = lowVcn / r + (lowVcn % r != 0 ? 1 : 0);
  const std::uint64_t last = highVcn / r;
  if (first > last) return false;
  std::uint64_t next = first;  // the next destination VCN to describe
  std::uint64_t vcn = lowVcn;
  for (const ClusterRun& run : runs) {
    if (run.length == 0) continue;
    const std::uint64_t end = vcn + run.length;
    if (run.lcn != ntfs::kSparseLcn && end > next * r) {
      const std::uint64_t lastGroup = std::min((end - 1) / r, last);
      for (std::uint64_t g = std::max(vcn / r, next); g <= lastGroup; ++g) {
        if (g > next) AppendRun(out, ntfs::kSparseLcn, g - next);
        const std::uint64_t at = std::max(vcn, g * r);
        AppendRun(out, remap(run.lcn + (at - vcn)), 1);
        ++dataGroups;
        next = g + 1;
      }
    }
    vcn = end;
  }
  if (next <= last) AppendRun(out, ntfs::kSparseLcn, last + 1 - next);
  return true;
}

// ---------------------------------------------------------------------------
// Planning

void NTFSProcessor::ResizeEnlargeCluster() {
  NTFSProcessor& d = *resizeDestination_;
  FillSrcBlockTable();
  keepFirst_ = keepEnd_ = usedBeforeKeep_ = holesToFill_ = 0;
  d.keepFirst_ = d.keepEnd_ = 0;
  // Every record that names clusters is converted in memory first: a run
  // list that no longer fits, or an extent the conversion would drop, stops
  // the resize here, before anything is written. Rows left in place split
  // files more; when the records cannot take that, every row moves.
  bool planned = false;
  if (CalculateExactBlockBitmap()) {
    Bitmap savedRevisit;
    savedRevisit.Assign(recordsToRevisit_);
    Bitmap savedMftBitmap;
    savedMftBitmap.Assign(mftBitmap_);
    std::array<std::uint64_t, kSmallStructureClasses> savedSmall{};
    std::copy(std::begin(smallStructureSectors_), std::end(smallStructureSectors_), savedSmall.begin());
    try {
      CalculatePlacementLimits();
      VerifyRecords(false, nullptr);
      PlanEnlargeCopy();
      planned = true;
    } catch (const ResizeImpossible&) {
      recordsToRevisit_.Swap(savedRevisit);
      mftBitmap_.Swap(savedMftBitmap);
      ClearPatches();
      std::copy(savedSmall.begin(), savedSmall.end(), std::begin(smallStructureSectors_));
      std::copy(savedSmall.begin(), savedSmall.end(), std::begin(d.smallStructureSectors_));
      UndoExactBlockBitmap();
    }
  }
  if (!planned) {
    CalculatePlacementLimits();
    VerifyRecords(false, nullptr);
    PlanEnlargeCopy();
  }
  CopyDataEnlargeCluster();
}

// Feeds the files' non-resident attributes into the table of destination
// clusters, one attribute at a time.
class NTFSProcessor::SourceTableFill {
 public:
  explicit SourceTableFill(NTFSProcessor& p) : p_(p), r_(p.clustersPerUnit_), table_(p.srcBlockTable_, r_) {}

  // Every attribute of the file whose base record is `base` (record `n`).
  void FeedFile(FileRecord& base, std::uint32_t n);
  // The compressed regions marked so far.
  std::uint32_t Regions() const { return regions_; }

 private:
  // Feeds one extent's runs into the table.
  void Feed(Attr extent);
  // The marks of a compressed attribute's rows, once all its extents are in.
  void MarkCompressed();
  // The sparse and compressed attributes' destination clusters, for their
  // compressed size.
  void Finish(Attr first);
  // Entries are sorted by type, name and VCN: the extents of one attribute
  // follow each other.
  void FeedListed(File& file, std::uint32_t n);
  // Without a list every extent lies in the base record.
  void FeedUnlisted(FileRecord& base, std::uint32_t n);

  NTFSProcessor& p_;
  std::uint32_t r_;
  TableBuilder table_;
  // The compression unit, in source clusters, of the attribute being fed
  // (0: not compressed).
  std::uint32_t unitClusters_ = 0;
  std::uint32_t regions_ = 0;
};

void NTFSProcessor::SourceTableFill::Feed(Attr extent) {
  const ntfs::AttributeHeader h = extent.Header();
  if (h.startVcn == 0) {
    unitClusters_ = 0;
    if (h.flags & ntfs::kAttributeCompressionMask) {
      // LZNT1 units of 8 to 64 KiB, decompressed in memory as a whole.
      unitClusters_ = p_.GetCompressionUnit(extent);
      if (unitClusters_ == 0) throw FullCopyingRequired(CORVANE_HERE);
    }
  }
  table_.BeginExtent(h.startVcn);
  Runlist runs(p_, extent);
  std::uint64_t lcn;
  std::uint32_t length;
  std::uint64_t vcn = h.startVcn;
  while (runs.GetRun(lcn, length)) {
    if (lcn != ntfs::kSparseLcn) {
      for (std::uint32_t i = 0; i < length; ++i) table_.AddData(vcn + i, static_cast<std::uint32_t>(lcn + i));
    }
    vcn += length;
  }
}

void NTFSProcessor::SourceTableFill::MarkCompressed() {
  if (unitClusters_ < 2) return;
  const std::vector<std::uint64_t>& vcns = table_.RowVcns();
  p_.rowUnpack_.resize(p_.srcBlockTable_.size() / r_);
  const auto slots = std::span<const std::uint32_t>(p_.srcBlockTable_).subspan(table_.FirstRow() * r_, vcns.size() * r_);
  MarkCompressedRows(slots, vcns, r_, unitClusters_,
                     std::span<RowUnpack>(p_.rowUnpack_).subspan(table_.FirstRow(), vcns.size()), regions_);
}

void NTFSProcessor::SourceTableFill::Finish(Attr first) {
  const ntfs::AttributeHeader h = first.Header();
  if (h.flags & ntfs::kAttributeCompressedSizeFlags) {
    p_.sparseRows_[{first.record->RecordNumber(), h.id}] = table_.Rows();
  }
  MarkCompressed();
}

void NTFSProcessor::SourceTableFill::FeedFile(FileRecord& base, std::uint32_t n) {
  File file(base);
  const Attr list = base.FindAttr(ntfs::kAttributeList, 0, u"");
  if (list && list.Header().nonResident) {
    table_.BeginAttribute();
    Feed(list);
    unitClusters_ = 0;
    if (file.AttrListSectors() != 0) {
      p_.finalPassRecords_.Set(n, true);
      p_.finalPassSectors_ += file.AttrListSectors();
    }
  }
  if (!file.AttributeList().empty()) {
    FeedListed(file, n);
  } else {
    FeedUnlisted(base, n);
  }
  p_.NoteIndexRewrites(file, n, p_.resizeDestination_->ClusterBytes());
}

void NTFSProcessor::SourceTableFill::FeedListed(File& file, std::uint32_t n) {
  std::vector<std::size_t> entries;
  (void)ntfs::WalkAttributeList(file.AttributeList(), [&](std::size_t at) {
    entries.push_back(at);
    return true;
  });
  std::uint32_t type = 0;
  std::u16string name;
  bool open = false;
  std::uint32_t firstRecordOfAttr = 0;
  std::uint16_t firstId = 0;
  bool sparse = false;
  auto close = [&] {
    if (open && sparse) p_.sparseRows_[{firstRecordOfAttr, firstId}] = table_.Rows();
    if (open) MarkCompressed();
    open = false;
  };
  for (const std::size_t at : entries) {
    const auto bytes = file.AttributeList().subspan(at);
    const ntfs::AttributeListEntry e = ntfs::DecodeAttributeListEntry(bytes);
    if (e.type == ntfs::kAttributeList) continue;
    const std::u16string entryName = ntfs::AttributeListEntryName(bytes);
    if (RebuiltStream(n, e.type, entryName)) continue;
    const Attr extent = file.FindAttr(bytes);
    const ntfs::AttributeHeader h = extent.Header();
    if (!h.nonResident) continue;
    const bool same = open && e.type == type && entryName == name && e.startVcn != 0;
    if (!same) {
      close();
      if (e.startVcn != 0) throw CorruptAttributeList(CORVANE_HERE);
      table_.BeginAttribute();
      open = true;
      type = e.type;
      name = entryName;
      firstRecordOfAttr = extent.record->RecordNumber();
      firstId = h.id;
      sparse = (h.flags & ntfs::kAttributeCompressedSizeFlags) != 0;
    }
    Feed(extent);
  }
  close();
}

void NTFSProcessor::SourceTableFill::FeedUnlisted(FileRecord& base, std::uint32_t n) {
  const std::vector<Attr> attributes = base.Attributes();
  for (std::size_t k = 0; k < attributes.size(); ++k) {
    const ntfs::AttributeHeader h = attributes[k].Header();
    if (!h.nonResident || h.startVcn != 0) continue;
    const std::u16string name = attributes[k].Name();
    if (RebuiltStream(n, h.type, name)) continue;
    table_.BeginAttribute();
    Feed(attributes[k]);
    // Further extents of the same attribute in the record, by VCN.
    std::uint64_t next = h.lastVcn + 1;
    for (bool found = true; found;) {
      found = false;
      for (const Attr& other : attributes) {
        const ntfs::AttributeHeader e = other.Header();
        if (!e.nonResident || e.type != h.type || e.startVcn != next || other.Name() != name) continue;
        Feed(other);
        next = e.lastVcn + 1;
        found = true;
        break;
      }
    }
    Finish(attributes[k]);
  }
}

void NTFSProcessor::FillSrcBlockTable() {
  NTFSProcessor& d = *resizeDestination_;
  srcBlockTable_.clear();
  sparseRows_.clear();
  rowUnpack_.clear();
  unpackRegions_.clear();
  unpackedRegions_.clear();
  finalPassSectors_ = 0;
  SourceTableFill fill(*this);

  const std::uint32_t perBatch = RecordsPerBatch();
  AlignedBuffer batch(std::size_t{perBatch} * fileRecordSize_ + sectorSize_, sectorSize_);
  FileRecord base(*this, false);
  for (std::uint32_t firstRecord = 0; firstRecord < mftRecordCount_; firstRecord += perBatch) {
    const std::uint32_t count = std::min(perBatch, mftRecordCount_ - firstRecord);
    if (mftBitmap_.CountUsed(firstRecord, firstRecord + count) == 0) continue;
    ReadRecordBatch(batch.Span(), firstRecord, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t n = firstRecord + i;
      if (!mftBitmap_.IsSet(n)) continue;
      base.Load(n, batch.Span().subspan(std::size_t{i} * fileRecordSize_, fileRecordSize_));
      if (base.IsBaseRecord()) fill.FeedFile(base, n);
      base.Unload();
    }
  }

  // Every used cluster lies in exactly one destination cluster.
  const std::uint64_t data = CheckSourceTable();
  // Placement: the destination clusters in the order of their first source
  // cluster, so that $Boot stays first and $MFT stays contiguous.
  const std::size_t rows = PlaceSourceRows(fill.Regions(), data);
  CheckCompressedUnits();

  // The destination holds exactly these clusters of data.
  const std::uint64_t planned = d.reqBlocks_[0];
  if (rows > planned && rows - planned > d.freeBlocks_) throw ResizeImpossible(CORVANE_HERE);
  d.freeBlocks_ = static_cast<std::uint32_t>(std::uint64_t{d.freeBlocks_} + planned - rows);
  d.reqBlocks_[0] = static_cast<std::uint32_t>(rows);
  usedOutsideKeep_ = static_cast<std::uint32_t>(rows);
}

std::uint64_t NTFSProcessor::CheckSourceTable() const {
  Bitmap seen;
  seen.Create(blockCount_);
  std::uint64_t data = 0;
  for (const std::uint32_t c : srcBlockTable_) {
    if (c == kNone32) continue;
    if (c >= blockCount_ || !volumeBitmap_.IsSet(c)) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntRunlistBitmap);
    if (seen.IsSet(c)) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntBlockTwice);
    seen.Set(c, true);
    ++data;
  }
  if (data != volumeBitmap_.CountUsed(0, blockCount_)) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntUnreferenced);
  return data;
}

std::size_t NTFSProcessor::PlaceSourceRows(std::uint32_t regions, std::uint64_t data) {
  const std::uint32_t r = clustersPerUnit_;
  const std::size_t rows = srcBlockTable_.size() / r;
  std::vector<std::uint32_t> key(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    key[i] = *std::find_if(srcBlockTable_.begin() + i * r, srcBlockTable_.begin() + (i + 1) * r,
                           [](std::uint32_t c) { return c != kNone32; });
  }
  std::vector<std::uint32_t> order(rows);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return key[a] < key[b]; });
  std::vector<std::uint32_t> sorted(srcBlockTable_.size());
  for (std::size_t i = 0; i < rows; ++i) {
    std::copy_n(srcBlockTable_.begin() + std::size_t{order[i]} * r, r, sorted.begin() + i * r);
  }
  srcBlockTable_.swap(sorted);
  if (!rowUnpack_.empty()) {
    rowUnpack_.resize(rows);
    std::vector<RowUnpack> marks(rows);
    for (std::size_t i = 0; i < rows; ++i) marks[i] = rowUnpack_[order[i]];
    rowUnpack_.swap(marks);
    unpackRegions_.assign(regions, {});
    for (std::uint32_t i = 0; i < rows; ++i) {
      const RowUnpack& m = rowUnpack_[i];
      if (m.region == kNone32) continue;
      std::vector<std::uint32_t>& members = unpackRegions_[m.region];
      if (members.size() <= m.part) members.resize(m.part + 1, kNone32);
      members[m.part] = i;
    }
  }
  destOfUsed_.assign(data, kNone32);
  for (std::size_t i = 0; i < srcBlockTable_.size(); ++i) {
    const std::uint32_t c = srcBlockTable_[i];
    if (c != kNone32) destOfUsed_[usedClusterIndex_->CountUsed(0, c)] = static_cast<std::uint32_t>(i / r);
  }
  return rows;
}

void NTFSProcessor::NoteIndexRewrites(File& file, std::uint32_t n, std::uint32_t newClusterBytes) {
  // Indexes whose VCN unit changes: their blocks are rewritten after the
  // move. The roots are listed first: reading an index's runs may load
  // another extension record of the file.
  std::vector<std::pair<std::u16string, ntfs::IndexRootValue>> roots;
  file.EnumAttrs(ntfs::kIndexRoot, [&](Attr root) {
    if (CheckIndexRoot(root) == 0) return;
    const auto value = ntfs::ResidentValue(std::span<const std::uint8_t>(root.Bytes()));
    roots.emplace_back(root.Name(), ntfs::DecodeIndexRoot(value));
  });
  for (const auto& [name, v] : roots) {
    if (ntfs::IndexVcnsPerBlock(v.blockSize, newClusterBytes) == v.clustersPerBlock) continue;
    StoredRunlist runs;
    const std::uint64_t size = LoadRunlist(runs, file, ntfs::kIndexAllocation, name, Msg::Id::ResizerCorruptIndex);
    if (size == 0 || size % v.blockSize != 0 || size / v.blockSize > 0xFFFFFFFFu) throw CorruptIndex(CORVANE_HERE);
    const auto blocks = static_cast<std::uint32_t>(size / v.blockSize);
    Bitmap inUse;
    LoadBitmap(inUse, blocks, true, file, ntfs::kBitmap, name, Msg::Id::ResizerCorruptIndex);
    finalPassRecords_.Set(n, true);
    finalPassSectors_ += std::uint64_t{inUse.CountUsed(0, blocks)} * (v.blockSize / sectorSize_);
  }
}

void NTFSProcessor::PlanFinalPass() {
  finalPassSectors_ = 0;
  const std::uint32_t newClusterBytes = resizeDestination_->ClusterBytes();
  // Index roots and attribute lists are in records that the check left
  // marked for a revisit.
  FileRecord base(*this, false);
  for (std::uint32_t n = recordsToRevisit_.FindNthUsed(0, 0, mftRecordCount_); n != kNone32;
       n = recordsToRevisit_.FindNthUsed(n + 1, 0, mftRecordCount_)) {
    if (!mftBitmap_.IsSet(n)) continue;
    base.Load(n);
    // A file the filter leaves out is not copied.
    const bool excluded = fileFilterMode_ != kFilterOff && IsExcluded(base.GetFileRef());
    if (base.IsBaseRecord() && !excluded) {
      File file(base);
      // A list in clusters whose entries name later extents: their starting
      // VCNs change.
      if (file.AttrListSectors() != 0) {
        finalPassRecords_.Set(n, true);
        finalPassSectors_ += file.AttrListSectors();
      }
      NoteIndexRewrites(file, n, newClusterBytes);
    }
    base.Unload();
  }
}

void NTFSProcessor::PlanEnlargeCopy() {
  const NTFSProcessor& d = *resizeDestination_;
  const std::uint32_t r = clustersPerUnit_;
  const std::uint32_t rows = usedOutsideKeep_;
  const bool sameDisk = SameDisk(disk_, d.disk_);
  const std::int64_t sStart = static_cast<std::int64_t>(DeviceByteOffset() / sectorSize_);
  const std::int64_t dStart = static_cast<std::int64_t>(d.DeviceByteOffset() / sectorSize_);
  const std::int64_t sSpc = sectorsPerBlock_;
  const std::int64_t dSpc = d.sectorsPerBlock_;

  // A destination cluster whose R source clusters already lie, in order, on
  // its sectors is not copied.
  std::vector<bool> exact(rows, false);
  if (sameDisk) {
    // $Boot whose boot code is renewed is written even where it lies.
    const std::uint32_t bootRows = BootRowsToReplace();
    for (std::uint32_t i = bootRows; i < rows; ++i) {
      const std::uint32_t* slots = srcBlockTable_.data() + std::size_t{i} * r;
      bool in = slots[0] != kNone32 && sStart + slots[0] * sSpc == dStart + std::int64_t{EnlargedDest(i)} * dSpc;
      for (std::uint32_t j = 1; in && j < r; ++j) in = slots[j] == slots[0] + j;
      // Data that is decompressed changes on its way.
      if (!rowUnpack_.empty() && rowUnpack_[i] != RowUnpack{}) in = false;
      exact[i] = in;
    }
  }
  std::vector<std::uint32_t> moving;
  for (std::uint32_t i = 0; i < rows; ++i) {
    if (!exact[i]) moving.push_back(i);
  }

  // For a copy order: the last position whose source clusters the write at
  // each position covers, and the rows that must be in memory at once.
  std::vector<std::uint32_t> position(rows, kNone32);
  auto evaluate = [&](const std::vector<std::uint32_t>& order, std::vector<std::uint32_t>& need) {
    for (std::uint32_t k = 0; k < order.size(); ++k) position[order[k]] = k;
    need.assign(order.size(), 0);
    std::uint64_t window = order.empty() ? 0 : 1;
    std::uint64_t reach = 0;
    for (std::uint32_t k = 0; k < order.size(); ++k) {
      std::uint32_t last = k;
      if (sameDisk) {
        const std::int64_t from = dStart + std::int64_t{EnlargedDest(order[k])} * dSpc - sStart;
        const std::int64_t to = from + dSpc;  // exclusive, in source sectors
        if (to > 0) {
          const std::int64_t c0 = std::max<std::int64_t>(0, from) / sSpc;
          const std::int64_t c1 = std::min<std::int64_t>((to - 1) / sSpc + 1, blockCount_);
          for (std::int64_t c = c0; c < c1; ++c) {
            if (!volumeBitmap_.IsSet(static_cast<std::uint32_t>(c))) continue;
            const std::uint32_t reader = destOfUsed_[usedClusterIndex_->CountUsed(0, static_cast<std::uint32_t>(c))];
            if (exact[reader]) continue;
            last = std::max(last, position[reader]);
          }
        }
      }
      need[k] = last;
      reach = std::max<std::uint64_t>(reach, last);
      window = std::max<std::uint64_t>(window, reach + 1 - k);
    }
    return window;
  };

  // Candidates: ascending, descending, and the clusters that move up
  // (highest first) before those that move down (lowest first).
  std::vector<std::vector<std::uint32_t>> candidates(1, moving);
  if (sameDisk) {
    candidates.emplace_back(moving.rbegin(), moving.rend());
    std::vector<std::uint32_t> up, down;
    for (const std::uint32_t i : moving) {
      const std::uint32_t firstSlot = *std::find_if(srcBlockTable_.begin() + std::size_t{i} * r,
                                                    srcBlockTable_.begin() + std::size_t{i + 1} * r,
                                                    [](std::uint32_t c) { return c != kNone32; });
      (dStart + std::int64_t{EnlargedDest(i)} * dSpc > sStart + std::int64_t{firstSlot} * sSpc ? up : down).push_back(i);
    }
    std::reverse(up.begin(), up.end());
    up.insert(up.end(), down.begin(), down.end());
    candidates.push_back(std::move(up));
  }
  std::uint64_t best = ~std::uint64_t{0};
  std::vector<std::uint32_t> need;
  for (auto& order : candidates) {
    const std::uint64_t window = evaluate(order, need);
    if (window < best) {
      best = window;
      copyOrder_ = order;
      copyNeed_ = need;
    }
  }
  // The copy would have to hold more than it may before its first write.
  if (best * d.ClusterBytes() > std::max<std::uint64_t>(kCopyWindowBytes, d.ClusterBytes())) {
    throw ResizeImpossible(CORVANE_HERE);
  }
  copyWindow_ = static_cast<std::uint32_t>(best);
}

// ---------------------------------------------------------------------------
// Copy

void NTFSProcessor::ReadSlots(std::span<const std::uint32_t> slots, std::span<std::uint8_t> data) {
  const std::size_t bytes = ClusterBytes();
  std::size_t i = 0;
  while (i < slots.size()) {
    if (slots[i] == kNone32) {
      std::memset(data.data() + i * bytes, 0, bytes);
      ++i;
      continue;
    }
    std::size_t n = 1;
    while (i + n < slots.size() && slots[i + n] != kNone32 && slots[i + n] == slots[i] + n) ++n;
    Read(std::uint64_t{slots[i]} * sectorsPerBlock_, n * std::uint64_t{sectorsPerBlock_}, data.subspan(i * bytes));
    i += n;
  }
}

void NTFSProcessor::CopyDataEnlargeCluster() {
  NTFSProcessor& d = *resizeDestination_;
  const std::uint32_t r = clustersPerUnit_;
  const std::size_t rowBytes = d.ClusterBytes();
  const auto total = static_cast<std::uint32_t>(copyOrder_.size());

  d.expectedSectors_ = PlannedMetadataSectors() + std::uint64_t{total} * d.sectorsPerBlock_ + finalPassSectors_;
  d.progress_.Start(d.expectedSectors_, d.sectorSize_);
  if (total == 0) return;

  const std::uint32_t capacity = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      total, std::max<std::uint64_t>(copyWindow_, std::max<std::uint64_t>(1, kCopyBatchBytes / rowBytes))));
  AlignedBuffer buffer(std::size_t{capacity} * rowBytes, std::max(sectorSize_, d.sectorSize_));
  std::vector<std::uint32_t> slots(std::size_t{capacity} * r);
  std::vector<std::uint32_t> targets(capacity);
  const std::uint32_t bootRows = BootRowsToReplace();
  const auto program = NtfsBootProgram();

  // Rows [written, read) of the order are in the buffer, the first at its
  // start. A row is written only when every row whose source clusters its
  // destination covers has been read.
  std::uint32_t written = 0;
  std::uint32_t read = 0;
  while (written < total) {
    const std::uint32_t held = read - written;
    const std::uint32_t add = std::min(total - read, capacity - held);
    for (std::uint32_t k = 0; k < add; ++k) {
      const std::uint32_t row = copyOrder_[read + k];
      std::copy_n(srcBlockTable_.begin() + std::size_t{row} * r, r, slots.begin() + std::size_t{held + k} * r);
    }
    ReadSlots({slots.data() + std::size_t{held} * r, std::size_t{add} * r},
              buffer.Span().subspan(std::size_t{held} * rowBytes, std::size_t{add} * rowBytes));
    for (std::uint32_t k = 0; k < add && !rowUnpack_.empty(); ++k) {
      UnpackRow(copyOrder_[read + k], buffer.Span().subspan(std::size_t{held + k} * rowBytes, rowBytes));
    }
    // Boot code that cannot start a volume of the larger clusters is
    // replaced by our boot program; the boot sector's parameters stay.
    for (std::uint32_t k = 0; k < add && bootRows != 0; ++k) {
      const std::uint32_t row = copyOrder_[read + k];
      if (row >= bootRows) continue;
      const auto data = buffer.Span().subspan(std::size_t{held + k} * rowBytes, rowBytes);
      const std::size_t from = std::size_t{row} * rowBytes;
      std::array<std::uint8_t, kBootParameterEnd - kBootParameterStart> parameters{};
      if (row == 0) std::copy_n(data.begin() + kBootParameterStart, parameters.size(), parameters.begin());
      std::fill(data.begin(), data.end(), 0);
      if (from < program.size()) {
        std::copy_n(program.begin() + from, std::min(rowBytes, program.size() - from), data.begin());
      }
      if (row == 0) std::copy(parameters.begin(), parameters.end(), data.begin() + kBootParameterStart);
    }
    read += add;
    std::uint32_t ready = written;
    while (ready < read && copyNeed_[ready] < read) ++ready;
    if (ready == written) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntCopyOrder);
    const std::uint32_t n = ready - written;
    for (std::uint32_t k = 0; k < n; ++k) targets[k] = EnlargedDest(copyOrder_[written + k]);
    d.WriteBlockList({targets.data(), n}, buffer.Span().first(std::size_t{n} * rowBytes));
    // The rows still waiting move to the front.
    std::memmove(buffer.Data(), buffer.Data() + std::size_t{n} * rowBytes, std::size_t{read - ready} * rowBytes);
    written = ready;
  }
}

std::uint32_t NTFSProcessor::BootRowsToReplace() {
  const NTFSProcessor& d = *resizeDestination_;
  FileRecord record(*this, false);
  record.Load(ntfs::kRootRecord);
  File root(record);
  const Attr a = root.FindAttr(ntfs::kIndexRoot, 0, u"$I30");
  if (!a) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntIndexRootGone);
  const auto value = ntfs::ResidentValue(std::span<const std::uint8_t>(a.Bytes()));
  if (value.size() < ntfs::kIndexRootMinimum) throw CorruptIndex(CORVANE_HERE);
  // Our boot program reads index blocks of at least a cluster; boot code of
  // its family is renewed once the clusters outgrow the index blocks.
  const std::uint32_t blockSectors = ntfs::DecodeIndexRoot(value).blockSize / sectorSize_;
  if (!(sectorsPerBlock_ <= blockSectors && blockSectors < d.sectorsPerBlock_) ||
      std::uint64_t{bootFileClusters_} * sectorsPerBlock_ < 2) {
    return 0;
  }
  const auto program = NtfsBootProgram();
  if ((program.size() - 1) / d.ClusterBytes() >= d.bootFileClusters_ || program.size() < sectorSize_ + 12) return 0;
  AlignedBuffer sector(sectorSize_, sectorSize_);
  Read(1, 1, sector.Span());
  if (!std::equal(sector.Data(), sector.Data() + 12, program.begin() + sectorSize_)) return 0;
  return d.bootFileClusters_;
}

// ---------------------------------------------------------------------------
// Record conversions

bool NTFSProcessor::ConvertRunlist(FileRecord& record, std::size_t offset, ntfs::AttributeHeader& h,
                                   RunlistBuilder& builder) {
  const NTFSProcessor& d = *resizeDestination_;
  ConvertCompressionUnit(h, clustersPerUnit_);
  // An empty attribute keeps its header and gets an empty run list.
  if (h.lastVcn + 1 == h.startVcn) return true;
  std::vector<ClusterRun> runs;
  {
    Runlist decoder(*this, {&record, offset});
    std::uint64_t lcn;
    std::uint32_t length;
    while (decoder.GetRun(lcn, length)) runs.push_back({lcn, length});
  }
  std::vector<ClusterRun> out;
  std::uint64_t groups = 0;
  const auto remap = [this](std::uint64_t c) { return RemapBlock(static_cast<std::uint32_t>(c)); };
  if (!ConvertRuns(runs, h.startVcn, h.lastVcn, clustersPerUnit_, remap, out, groups)) return false;
  for (const ClusterRun& run : out) {
    builder.Add(run.lcn == ntfs::kSparseLcn ? kNone32 : static_cast<std::uint32_t>(run.lcn),
                static_cast<std::uint32_t>(run.length));
  }
  const std::uint64_t cluster = d.ClusterBytes();
  const bool firstExtent = h.startVcn == 0;
  h.startVcn = (h.startVcn + clustersPerUnit_ - 1) / clustersPerUnit_;
  h.lastVcn /= clustersPerUnit_;
  if (firstExtent) {
    h.allocatedSize = (h.allocatedSize + cluster - 1) / cluster * cluster;
    if (h.flags & ntfs::kAttributeCompressedSizeFlags) {
      const auto it = sparseRows_.find({record.RecordNumber(), h.id});
      h.compressedSize = (it != sparseRows_.end() ? it->second : groups) * cluster;
    }
  }
  return true;
}

bool NTFSProcessor::ConvertAttributeListValue(std::span<std::uint8_t> list) const {
  bool changed = false;
  const bool ok = ntfs::WalkAttributeList(list, [&](std::size_t at) {
    ntfs::AttributeListEntry e = ntfs::DecodeAttributeListEntry(list.subspan(at));
    if (e.startVcn == 0) return true;
    e.startVcn = (e.startVcn * unitsPerCluster_ + clustersPerUnit_ - 1) / clustersPerUnit_;
    ntfs::EncodeAttributeListEntry(e, list.subspan(at));
    changed = true;
    return true;
  });
  if (!ok) throw CorruptAttributeList(CORVANE_HERE);
  return changed;
}

bool NTFSProcessor::ConvertIndexRoot(FileRecord& record, std::size_t offset) {
  const NTFSProcessor& d = *resizeDestination_;
  const Attr root{&record, offset};
  const std::uint32_t children = CheckIndexRoot(root);
  const auto value = ntfs::ResidentValue(root.Bytes());
  const ntfs::IndexRootValue v = ntfs::DecodeIndexRoot(value);
  const std::uint32_t oldVcns = v.clustersPerBlock;
  const std::uint32_t newVcns = ntfs::IndexVcnsPerBlock(v.blockSize, d.ClusterBytes());
  if (oldVcns == newVcns || oldVcns == 0 || newVcns == 0) return false;
  if (children != 0) {
    const auto node = value.subspan(ntfs::kIndexRootHeaderOffset);
    const auto walked = ntfs::WalkIndexNode(node, static_cast<std::uint32_t>(node.size()), oldVcns,
                                            [&](std::size_t at, const ntfs::IndexEntry& e) {
                                              if (e.flags & ntfs::kIndexEntrySubnode) {
                                                ntfs::SetSubnodeVcn(node.subspan(at, e.length),
                                                                    e.subnodeVcn / oldVcns * newVcns);
                                              }
                                              return true;
                                            });
    if (!walked) throw CorruptIndex(CORVANE_HERE);
  }
  Codec::ViewOver<ntfs::IndexRootView>(value.data()).SetClustersPerBlock(static_cast<std::uint8_t>(newVcns));
  return true;
}

// ---------------------------------------------------------------------------
// After the move: index blocks and non-resident attribute lists, on the
// destination.

void NTFSProcessor::FinalPassEnlargeCluster() {
  NTFSProcessor& d = *resizeDestination_;
  FileRecord base(d, false);
  for (std::uint32_t n = finalPassRecords_.FindNthUsed(0, 0, mftRecordCount_); n != kNone32;
       n = finalPassRecords_.FindNthUsed(n + 1, 0, mftRecordCount_)) {
    base.Load(n);
    File file(base);
    // A split file's list was written new, with the new VCNs.
    if (!HasRecordPatch(n)) UpdateAttributeListOnDestination(file);
    std::vector<std::pair<std::u16string, ntfs::IndexRootValue>> roots;
    file.EnumAttrs(ntfs::kIndexRoot, [&](Attr root) {
      const auto value = ntfs::ResidentValue(std::span<const std::uint8_t>(root.Bytes()));
      if (value.size() < ntfs::kIndexRootMinimum) throw CorruptIndex(CORVANE_HERE);
      roots.emplace_back(root.Name(), ntfs::DecodeIndexRoot(value));
    });
    for (const auto& [name, v] : roots) {
      if (!(v.node.flags & ntfs::kIndexNodeHasChildren)) continue;
      const std::uint32_t oldVcns = ntfs::IndexVcnsPerBlock(v.blockSize, ClusterBytes());
      if (oldVcns == v.clustersPerBlock) continue;
      UpdateIndexBlocks(file, name, oldVcns, v.clustersPerBlock, v.blockSize);
    }
    base.Unload();
  }
}

void NTFSProcessor::UpdateAttributeListOnDestination(File& file) {
  NTFSProcessor& d = *resizeDestination_;
  if (file.AttrListSectors() == 0) return;
  const std::uint64_t sectors = file.AttrListSectors();
  AlignedBuffer buffer(static_cast<std::size_t>(sectors * d.sectorSize_), d.sectorSize_);
  std::memset(buffer.Data(), 0, buffer.Span().size());
  const auto list = file.AttributeList();
  std::memcpy(buffer.Data(), list.data(), list.size());
  (void)ConvertAttributeListValue(buffer.Span().first(list.size()));
  StoredRunlist runs;
  const std::uint64_t size = d.LoadRunlist(runs, file, ntfs::kAttributeList, u"", Msg::Id::ResizerCorruptAttributeList);
  if (size != list.size()) throw CorruptAttributeList(CORVANE_HERE);
  d.WriteRunlistSectors(buffer.Span(), runs, 0, sectors);
}

void NTFSProcessor::UpdateIndexBlocks(File& file, std::u16string_view name, std::uint32_t oldVcns,
                                      std::uint32_t newVcns, std::uint32_t blockSize) {
  NTFSProcessor& d = *resizeDestination_;
  StoredRunlist runs;
  const std::uint64_t size = d.LoadRunlist(runs, file, ntfs::kIndexAllocation, name, Msg::Id::ResizerCorruptIndex);
  if (size == 0 || size % blockSize != 0 || size / blockSize > 0xFFFFFFFFu) throw CorruptIndex(CORVANE_HERE);
  const auto blocks = static_cast<std::uint32_t>(size / blockSize);
  Bitmap inUse;
  d.LoadBitmap(inUse, blocks, true, file, ntfs::kBitmap, name, Msg::Id::ResizerCorruptIndex);
  const std::uint64_t spb = blockSize / d.sectorSize_;
  AlignedBuffer block(blockSize, d.sectorSize_);
  for (std::uint32_t k = inUse.FindNthUsed(0, 0, blocks); k != kNone32; k = inUse.FindNthUsed(k + 1, 0, blocks)) {
    d.ReadRunlistSectors(block.Span(), runs, std::uint64_t{k} * spb, spb);
    const auto bytes = block.Span();
    if (!ntfs::RemoveFixups(bytes, ntfs::kIndexUsaMinimum)) throw CorruptIndex(CORVANE_HERE);
    const ntfs::IndexBlockHeader h = ntfs::DecodeIndexBlockHeader(bytes);
    if (h.magic != ntfs::kIndexMagic || h.vcn != std::uint64_t{oldVcns} * k) throw CorruptIndex(CORVANE_HERE);
    const auto node = bytes.subspan(ntfs::kIndexBlockHeaderOffset);
    const auto walked = ntfs::WalkIndexNode(node, blockSize - ntfs::kIndexBlockHeaderOffset, oldVcns,
                                            [&](std::size_t at, const ntfs::IndexEntry& e) {
                                              if (!(e.flags & ntfs::kIndexEntrySubnode)) return true;
                                              const std::uint64_t child = e.subnodeVcn / oldVcns;
                                              if (child >= blocks || !inUse.IsSet(static_cast<std::uint32_t>(child))) {
                                                return false;
                                              }
                                              ntfs::SetSubnodeVcn(node.subspan(at, e.length), child * newVcns);
                                              return true;
                                            });
    if (!walked) throw CorruptIndex(CORVANE_HERE);
    Codec::ViewOver<ntfs::IndexBlockHeadView>(bytes.data()).SetVcn(std::uint64_t{newVcns} * k);
    if (!ntfs::ApplyFixups(bytes)) throw CorruptIndex(CORVANE_HERE);
    d.WriteRunlistSectors(bytes, runs, std::uint64_t{k} * spb, spb);
  }
  d.AdvanceProgress();
}

std::uint64_t NTFSProcessor::EnlargedTrackedSector(std::uint32_t cluster) const {
  const NTFSProcessor& d = *resizeDestination_;
  const std::uint32_t row = destOfUsed_[usedClusterIndex_->CountUsed(0, cluster)];
  const auto slots = srcBlockTable_.begin() + std::size_t{row} * clustersPerUnit_;
  const auto slot = static_cast<std::uint32_t>(std::find(slots, slots + clustersPerUnit_, cluster) - slots);
  return std::uint64_t{EnlargedDest(row)} * d.sectorsPerBlock_ + std::uint64_t{slot} * sectorsPerBlock_;
}

}  // namespace resizer
