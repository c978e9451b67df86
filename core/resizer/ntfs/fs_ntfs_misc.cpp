// Records, attributes and run lists of the NTFS processor: one record image
// with its checks, update sequence and in-place attribute resizing; a base
// record with its attribute list; the decoders and the encoder of mapping
// pairs; a run list kept in memory.
#include <algorithm>
#include <cstring>

#include "core/resizer/ntfs/ntfs_processor.h"
#include "messages/core_resizer_ntfs.h"

namespace resizer {

namespace ntfs = Codec::Ntfs;

// ---------------------------------------------------------------------------
// Attr

std::span<std::uint8_t> NTFSProcessor::Attr::Bytes() const {
  // The attribute's length is read from its own header on each call, so the span follows a
  // ResizeAttribute at this offset. `offset` must lie inside the record, because the bound below
  // is an unsigned subtraction.
  const auto data = record->Data();
  const std::uint32_t length = ntfs::DecodeAttributeHeader(data.subspan(offset)).length;
  return data.subspan(offset, std::min<std::size_t>(length, data.size() - offset));
}

ntfs::AttributeHeader NTFSProcessor::Attr::Header() const {
  return ntfs::DecodeAttributeHeader(record->Data().subspan(offset));
}

std::u16string NTFSProcessor::Attr::Name() const { return ntfs::AttributeName(Bytes()); }

// ---------------------------------------------------------------------------
// FileRecord

NTFSProcessor::FileRecord::FileRecord(NTFSProcessor& processor, bool mayGrow)
    : processor_(processor), size_(processor.fileRecordSize_), mayGrow_(mayGrow) {
  buffer_.Allocate(size_, processor.sectorSize_);
}

// Despite its name this is a guard: it throws an internal error unless a record is loaded and
// returns silently otherwise.
void NTFSProcessor::FileRecord::NotInitialized() const {
  if (!loaded_) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntNotInitialized);
}

std::span<std::uint8_t> NTFSProcessor::FileRecord::Data() {
  NotInitialized();
  return {buffer_.Data(), size_};
}

ntfs::FileRecordHeader NTFSProcessor::FileRecord::Header() { return ntfs::DecodeFileRecordHeader(Data()); }

// Takes the record from `image` when one is given, else from disk. A non-empty image must hold at
// least one whole file record and still carry its fixups, since they are removed here.
void NTFSProcessor::FileRecord::Load(std::uint32_t n, std::span<const std::uint8_t> image) {
  // The record number alone decides this shortcut, even when an image is passed. Whoever changed
  // the buffer without wanting to keep the change has to unload the record first.
  if (loaded_ && n == recordNumber_) return;
  // Cleared before anything can throw, so a record that fails a check below cannot be used
  // afterwards.
  loaded_ = false;
  const std::uint32_t recordSize = processor_.fileRecordSize_;
  // A buffer that ResizeAttribute enlarged, or one made for another record size, goes back to the
  // processor's size here.
  if (size_ != recordSize || buffer_.Size() < recordSize) {
    buffer_.Allocate(recordSize, processor_.sectorSize_);
    size_ = recordSize;
  }
  const std::span<std::uint8_t> data(buffer_.Data(), size_);
  if (!image.empty()) {
    std::memcpy(data.data(), image.data(), size_);
  } else {
    processor_.ReadFileRecord(data, n);
  }
  const ntfs::FileRecordHeader h = ntfs::DecodeFileRecordHeader(data);
  if (h.magic != ntfs::kFileMagic || h.bytesAllocated != recordSize) throw CorruptFileRecord(CORVANE_HERE);
  // Has to come before the layout check: until the fixups are removed, the last two bytes of each
  // stride hold the update sequence number instead of record data.
  if (!ntfs::RemoveFixups(data, ntfs::kRecordUsaMinimum))
    throw CorruptFileRecord(CORVANE_HERE, Common::Error(CORVANE_HERE, Msg::Id::NtfsRecordTorn, Msg::NtfsRecordTorn));
  // A record reached through a reference or the MFT bitmap must be in use.
  if (!(h.flags & ntfs::kRecordInUse)) throw CorruptMFTBitmap(CORVANE_HERE);
  if (ntfs::CheckFileRecordLayout(data) != ntfs::RecordProblem::None) throw CorruptFileRecord(CORVANE_HERE);
  loaded_ = true;
  recordNumber_ = n;
}

void NTFSProcessor::FileRecord::Save(std::span<std::uint8_t> image) {
  NotInitialized();
  const std::span<std::uint8_t> data(buffer_.Data(), size_);
  const ntfs::FileRecordHeader h = ntfs::DecodeFileRecordHeader(data);
  // A record that grew in memory under mayGrow_ can be saved only once its contents fit the
  // on-disk size again.
  if (h.bytesInUse > h.bytesAllocated || h.bytesAllocated != processor_.fileRecordSize_) {
    ThrowInternalError(CORVANE_HERE, Msg::NtfsIntSaveExpanded);
  }
  // While the fixups are applied the buffer holds the on-disk form. If the write throws, the
  // record stays unloaded and nobody reads those bytes as attributes.
  loaded_ = false;
  const std::span<std::uint8_t> record = data.first(h.bytesAllocated);
  // Zeroes the slack behind the used part, so remains of removed or shrunk attributes do not reach
  // the disk.
  std::fill(record.begin() + h.bytesInUse, record.end(), 0);
  if (!ntfs::ApplyFixups(record)) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntUnpatch);
  if (!image.empty()) {
    std::memcpy(image.data(), record.data(), record.size());
  } else {
    processor_.WriteFileRecord(record, recordNumber_);
  }
  if (!ntfs::RemoveFixups(record, ntfs::kRecordUsaMinimum)) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntUnpatch);
  loaded_ = true;
}

// Builds an empty record in memory; nothing is written before Save. A template must be loaded and
// must be a different record, because this buffer is zeroed before the template is read.
void NTFSProcessor::FileRecord::Init(std::uint32_t n, const FileRecord* templateRecord) {
  const std::uint32_t recordSize = processor_.fileRecordSize_;
  if (size_ != recordSize || buffer_.Size() < recordSize) buffer_.Allocate(recordSize, processor_.sectorSize_);
  size_ = recordSize;
  loaded_ = true;
  recordNumber_ = n;
  const std::span<std::uint8_t> data(buffer_.Data(), size_);
  std::fill(data.begin(), data.end(), 0);
  ntfs::FileRecordHeader h;
  if (templateRecord) {
    const auto source = const_cast<FileRecord*>(templateRecord)->Data();
    h = ntfs::DecodeFileRecordHeader(source);
    // Everything before the first attribute is taken over, including sequence number, flags and
    // base reference. The fields set after this branch then replace the ones that belong to the
    // new record.
    std::memcpy(data.data(), source.data(), h.firstAttributeOffset);
    h.recordNumber = n;
  } else {
    h.magic = ntfs::kFileMagic;
    h.usaOffset = ntfs::kRecordUsaMinimum;
    h.usaCount = static_cast<std::uint16_t>(recordSize / ntfs::kFixupStride + 1);
    // The number is cut to 16 bits, and 0 is replaced by 1: record 65541 gets 5, record 65536 gets
    // 1.
    h.sequenceNumber = static_cast<std::uint16_t>(n) ? static_cast<std::uint16_t>(n) : 1;
    h.flags = ntfs::kRecordInUse;
    // Leaves room for the update sequence array and aligns to 8. With a stride of 512, a 1024-byte
    // record gives (4 + 51) & ~7 = 48 and a 4096-byte record (16 + 51) & ~7 = 64.
    h.firstAttributeOffset = static_cast<std::uint16_t>((2 * (recordSize / ntfs::kFixupStride) + 51) & ~7u);
    h.recordNumber = n;
  }
  h.nextAttributeId = 1;
  h.bytesAllocated = recordSize;
  // The 8 bytes are the end marker written below and four bytes left zero by the fill.
  // ResizeAttribute relies on this count to move the marker along with the attributes.
  h.bytesInUse = h.firstAttributeOffset + 8u;
  ntfs::EncodeFileRecordHeader(h, data);
  std::memset(data.data() + h.firstAttributeOffset, 0xFF, 4);
}

// Each Attr holds the record and an offset, not a copy. After a ResizeAttribute, the offsets
// behind the changed attribute are stale and the list must be fetched again.
std::vector<NTFSProcessor::Attr> NTFSProcessor::FileRecord::Attributes() {
  // Room for the attributes of nearly every record at once: the walk over
  // $MFT asks for them several times a record, and a vector that grows
  // allocates at each doubling.
  std::vector<Attr> out;
  out.reserve(16);
  ntfs::AttributeWalker walker(Data());
  while (auto at = walker.Next()) out.push_back({this, *at});
  return out;
}

// Type, starting VCN and exact name must all match. A resident attribute counts as starting at VCN
// 0, so VCN 0 finds either a resident attribute or the first extent. Returns an empty Attr when
// nothing matches.
NTFSProcessor::Attr NTFSProcessor::FileRecord::FindAttr(std::uint32_t type, std::uint64_t vcn,
                                                        std::u16string_view name) {
  if (type == ntfs::kEndOfAttributes) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntFindAttrType);
  for (const Attr a : Attributes()) {
    const ntfs::AttributeHeader h = a.Header();
    if (h.type != type) continue;
    if ((h.nonResident ? h.startVcn : 0) != vcn) continue;
    if (a.Name() != name) continue;
    return a;
  }
  return {};
}

NTFSProcessor::Attr NTFSProcessor::FileRecord::FindAttr(std::span<const std::uint8_t> listEntry) {
  const ntfs::AttributeListEntry e = ntfs::DecodeAttributeListEntry(listEntry);
  CheckFileRef(e.reference);
  if (e.type == ntfs::kEndOfAttributes) throw CorruptAttributeList(CORVANE_HERE);
  const std::u16string name = ntfs::AttributeListEntryName(listEntry);
  for (const Attr a : Attributes()) {
    const ntfs::AttributeHeader h = a.Header();
    // The id is compared as well, because attributes such as several file names of one file can
    // agree in type, VCN and name.
    if (h.type != e.type || h.id != e.id) continue;
    if ((h.nonResident ? h.startVcn : 0) != e.startVcn) continue;
    if (a.Name() != name) continue;
    return a;
  }
  return {};
}

// The sequence part catches a stale reference: the record number may match although the record has
// since been reused for another file.
void NTFSProcessor::FileRecord::CheckFileRef(std::uint64_t reference) const {
  NotInitialized();
  const std::uint16_t sequence = ntfs::DecodeFileRecordHeader({buffer_.Data(), size_}).sequenceNumber;
  if (ntfs::RecordOf(reference) != recordNumber_ || ntfs::SequenceOf(reference) != sequence) {
    throw InvalidFileReference(CORVANE_HERE);
  }
}

bool NTFSProcessor::FileRecord::IsBaseRecord() const {
  NotInitialized();
  return ntfs::DecodeFileRecordHeader({buffer_.Data(), size_}).baseReference == 0;
}

std::uint64_t NTFSProcessor::FileRecord::GetFileRef() const {
  NotInitialized();
  return ntfs::MakeReference(recordNumber_, ntfs::DecodeFileRecordHeader({buffer_.Data(), size_}).sequenceNumber);
}

// Grows, shrinks, inserts or (with length 0) removes the attribute at `offset`, moving what
// follows. An inserted attribute is all zero apart from its length; the caller fills in the rest.
std::size_t NTFSProcessor::FileRecord::ResizeAttribute(std::size_t offset, std::uint32_t length, bool insert) {
  NotInitialized();
  ntfs::FileRecordHeader h = Header();
  const std::uint32_t newLength = (length + 7) & ~7u;
  const std::uint32_t oldLength = insert ? 0 : ntfs::DecodeAttributeHeader(Data().subspan(offset)).length;
  const std::int64_t delta = std::int64_t{newLength} - oldLength;
  // Nothing to do when the present space suffices and rounding would not shrink it: an old length
  // of 72 and a request for 70 round to the same 72. A request for 60 goes on and gives back 8
  // bytes.
  if (delta >= 0 && oldLength >= length) return offset;
  if (delta > 0 && h.bytesInUse + delta > h.bytesAllocated) {
    // Thrown before any byte has moved, so the record is unchanged when the caller catches it.
    if (!mayGrow_) throw FullCopyingRequired(CORVANE_HERE);
    const std::size_t needed = h.bytesInUse + static_cast<std::size_t>(delta);
    if (needed > size_) {
      AlignedBuffer bigger(needed, processor_.sectorSize_);
      std::memcpy(bigger.Data(), buffer_.Data(), size_);
      std::memset(bigger.Data() + size_, 0, needed - size_);
      buffer_ = std::move(bigger);
      size_ = needed;
    }
  }
  std::uint8_t* base = buffer_.Data();
  const std::size_t tail = offset + oldLength;
  // The ranges may overlap, hence memmove. With offset 56, old length 72, new length 80 and 400
  // bytes in use, the 272 bytes from 128 move to 136, and the 8 bytes at 128 are zeroed next.
  std::memmove(base + tail + delta, base + tail, h.bytesInUse - tail);
  if (delta > 0) std::memset(base + tail, 0, static_cast<std::size_t>(delta));
  // Length 0 removes the attribute: what followed it now starts at `offset`.
  if (newLength != 0) Codec::ViewOver<ntfs::AttributeHeadView>(base + offset).SetLength(newLength);
  h.bytesInUse = static_cast<std::uint32_t>(h.bytesInUse + delta);
  ntfs::EncodeFileRecordHeader(h, {base, size_});
  return offset;
}

// ---------------------------------------------------------------------------
// File

NTFSProcessor::File::File(FileRecord& base) : base_(base), extension_(base.Processor(), false) {
  if (!base_.Loaded() || !base_.IsBaseRecord()) throw InvalidFileReference(CORVANE_HERE);
  NTFSProcessor& p = base_.Processor();
  const Attr list = base_.FindAttr(ntfs::kAttributeList, 0, u"");
  // Without an attribute list list_ stays empty, which sends later lookups to the base record
  // alone.
  if (!list) return;
  const ntfs::AttributeHeader h = list.Header();
  if (!h.nonResident) {
    // A view into the base record's buffer: resizing attributes of the base or loading another
    // record into it invalidates the list.
    list_ = ntfs::ResidentValue(std::span<const std::uint8_t>(list.Bytes()));
  } else {
    StoredRunlist runs;
    const std::uint64_t size =
        p.LoadRunlist(runs, *this, ntfs::kAttributeList, u"", Msg::Id::ResizerCorruptAttributeList);
    if (size == 0 || size > 0x80000000u) throw CorruptAttributeList(CORVANE_HERE);
    // Rounded up to whole sectors for the read: 1300 bytes at 512 per sector need 3. Only `size`
    // bytes are kept afterwards, so the sector's tail is not parsed as entries.
    const std::uint64_t sectors = (size + p.sectorSize_ - 1) / p.sectorSize_;
    AlignedBuffer buffer(static_cast<std::size_t>(sectors * p.sectorSize_), p.sectorSize_);
    p.ReadRunlistSectors(buffer.Span(), runs, 0, sectors);
    listBuffer_.assign(buffer.Data(), buffer.Data() + size);
    list_ = listBuffer_;
    bool laterExtents = false;
    const bool walked = ntfs::WalkAttributeList(list_, [&](std::size_t at) {
      if (ntfs::DecodeAttributeListEntry(list_.subspan(at)).startVcn != 0) laterExtents = true;
      return true;
    });
    if (walked && laterExtents) attrListSectors_ = static_cast<std::uint32_t>(sectors);
  }
  // The list's structure, its records inside $MFT, and the base's own entries.
  const bool ok = ntfs::WalkAttributeList(list_, [&](std::size_t at) {
    const ntfs::AttributeListEntry e = ntfs::DecodeAttributeListEntry(list_.subspan(at));
    const std::uint32_t record = p.Get(e.reference);
    // Only the range is checked for extension records here; their sequence numbers are compared
    // when FindAttr loads them.
    if (record >= p.mftRecordCount_) return false;
    if (record == base_.RecordNumber()) base_.CheckFileRef(e.reference);
    return true;
  });
  if (!ok) throw CorruptAttributeList(CORVANE_HERE);
}

NTFSProcessor::Attr NTFSProcessor::File::FindAttr(std::span<const std::uint8_t> listEntry) {
  const ntfs::AttributeListEntry e = ntfs::DecodeAttributeListEntry(listEntry);
  NTFSProcessor& p = base_.Processor();
  const std::uint32_t record = p.Get(e.reference);
  FileRecord* holder = &base_;
  if (record != base_.RecordNumber()) {
    // One buffer serves all extension records. An Attr returned earlier from another extension
    // record is no longer valid after this load.
    extension_.Load(record);
    holder = &extension_;
  }
  const Attr a = holder->FindAttr(listEntry);
  // An entry that names an attribute its record does not hold is corruption, whereas the search by
  // type returns an empty Attr when the list has no such entry.
  if (!a) throw CorruptAttributeList(CORVANE_HERE);
  return a;
}

NTFSProcessor::Attr NTFSProcessor::File::FindAttr(std::uint32_t type, std::uint64_t vcn, std::u16string_view name) {
  // The attribute list itself is looked for in the base record, which is also where the
  // constructor finds it.
  if (list_.empty() || (type == ntfs::kAttributeList && name.empty())) return base_.FindAttr(type, vcn, name);
  std::optional<std::size_t> found;
  (void)ntfs::WalkAttributeList(list_, [&](std::size_t at) {
    const ntfs::AttributeListEntry e = ntfs::DecodeAttributeListEntry(list_.subspan(at));
    if (e.type == type && e.startVcn == vcn && ntfs::AttributeListEntryName(list_.subspan(at)) == name) {
      found = at;
      return false;  // stop: the walk's verdict is not needed here
    }
    return true;
  });
  if (!found) return {};
  return FindAttr(list_.subspan(*found));
}

void NTFSProcessor::File::EnumAttrs(std::uint32_t type, const std::function<void(Attr)>& visit) {
  if (type == ntfs::kEndOfAttributes) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntEnumAttrsType);
  if (!list_.empty() && type != ntfs::kAttributeList) {
    std::vector<std::size_t> entries;
    (void)ntfs::WalkAttributeList(list_, [&](std::size_t at) {  // checked whole when the file was opened
      if (ntfs::DecodeAttributeListEntry(list_.subspan(at)).type == type) entries.push_back(at);
      return true;
    });
    // Each visit may reload the extension record, so the visitor must not keep the Attr beyond its
    // call.
    for (const std::size_t at : entries) visit(FindAttr(list_.subspan(at)));
    return;
  }
  for (const Attr a : base_.Attributes()) {
    if (a.Header().type == type) visit(a);
  }
}

// ---------------------------------------------------------------------------
// Run lists

NTFSProcessor::Runlist::Runlist(NTFSProcessor& processor, Attr attr)
    : decoder_(ntfs::MappingPairs(std::span<const std::uint8_t>(attr.Bytes())), processor.blockCount_) {
  if (!attr.Header().nonResident) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntResidentRunlist);
}

// Returns false at the end and leaves both outputs untouched. For a hole it returns true with lcn
// set to kSparseLcn, so callers must test for that before using the cluster.
bool NTFSProcessor::Runlist::GetRun(std::uint64_t& lcn, std::uint32_t& length) {
  ntfs::Run run;
  switch (decoder_.Next(run)) {
    case ntfs::MappingPairsDecoder::Step::End:
      return false;
    case ntfs::MappingPairsDecoder::Step::Corrupt:
      throw CorruptRunList(CORVANE_HERE);
    case ntfs::MappingPairsDecoder::Step::Run:
      break;
  }
  if (run.length > 0xFFFFFFFFu) throw CorruptRunList(CORVANE_HERE);
  lcn = run.lcn;
  length = static_cast<std::uint32_t>(run.length);
  return true;
}

// Passes runs through unchanged while counting, so the totals of ReqBlocks are complete only after
// the caller has read the list to its end.
bool NTFSProcessor::CountingRunlist::GetRun(std::uint64_t& lcn, std::uint32_t& length) {
  if (!runs_.GetRun(lcn, length)) return false;
  const std::uint64_t start = vcn_;
  const std::uint64_t end = start + length;
  if (lcn != ntfs::kSparseLcn) {
    // Clusters of size 2^k touched by [start, end), a cluster shared with the
    // previous run counted once.
    for (std::uint32_t k = 0; k < kReqBlockLevels; ++k) {
      const std::uint64_t step = std::uint64_t{1} << k;
      const std::uint64_t endK = (end + step - 1) >> k;
      const std::uint64_t lastEndK = (std::uint64_t{lastEnd_} + step - 1) >> k;
      const std::uint64_t startK = start >> k;
      // Example for k = 1: run [0, 3) adds 2 clusters. Run [3, 6) then has endK 3, lastEndK 2 and
      // startK 1, and adds only 1, as VCNs 2 and 3 share a cluster. The total of 3 covers VCNs 0
      // to 5.
      counts_[k] += static_cast<std::uint32_t>(endK - std::max(lastEndK, startK));
    }
    lastEnd_ = static_cast<std::uint32_t>(end);
  }
  if (end > 0xFFFFFFFFu) throw CorruptRunList(CORVANE_HERE);
  vcn_ = static_cast<std::uint32_t>(end);
  return true;
}

std::uint32_t NTFSProcessor::CountingRunlist::ReqBlocks(std::uint32_t k) const {
  if (k >= kReqBlockLevels) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntReqBlocksIndex);
  return counts_[k];
}

// The single zero byte is the terminator, so a builder without runs already holds a valid empty
// list.
NTFSProcessor::RunlistBuilder::RunlistBuilder(std::uint32_t maxBytes) : bytes_(1, 0), maxBytes_(maxBytes) {}

// Keeps the newest run pending so that a neighbour can still extend it: 8 clusters at 100 followed
// by 4 at 108 become one run of 12. Adjoining holes merge too.
void NTFSProcessor::RunlistBuilder::Add(std::uint32_t lcn, std::uint32_t length) {
  if (length == 0) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntEmptyRun);
  if (pendingLength_ != 0) {
    const bool continues = (lcn == kNone32 && pendingLcn_ == kNone32) ||
                           (lcn != kNone32 && pendingLcn_ != kNone32 && lcn == pendingLcn_ + pendingLength_);
    if (continues) {
      pendingLength_ += length;
      return;
    }
    // Size() has just encoded the pending run at used_; moving used_ up to the terminator makes
    // that run final.
    used_ = Size() - 1;
    // Holes store no cluster, so the next delta still counts from the last real run.
    if (pendingLcn_ != kNone32) lastLcn_ = pendingLcn_;
  }
  pendingLcn_ = lcn;
  pendingLength_ = length;
}

// Writes the pending run and a terminator behind the final runs and returns the whole length. The
// run stays pending, so Add may follow; call this before reading Data(), or the last run is
// missing there.
std::uint32_t NTFSProcessor::RunlistBuilder::Size() {
  if (pendingLength_ == 0) return used_ + 1;
  const bool sparse = pendingLcn_ == kNone32;
  // Mapping pairs store signed differences: after a run at 500, a run at 470 is encoded as -30.
  const std::int64_t delta = sparse ? 0 : std::int64_t{pendingLcn_} - std::int64_t{lastLcn_};
  std::uint8_t entry[1 + 8 + 8];
  const std::size_t size = ntfs::EncodeRun(entry, pendingLength_, delta, sparse);
  if (size + 1 > std::size_t{maxBytes_} - used_) throw FullCopyingRequired(CORVANE_HERE);
  bytes_.resize(std::max<std::size_t>(bytes_.size(), used_ + size + 1));
  std::memcpy(bytes_.data() + used_, entry, size);
  bytes_[used_ + size] = 0;
  return static_cast<std::uint32_t>(used_ + size + 1);
}

NTFSProcessor::StoredRunlist::StoredRunlist() { Clear(); }

void NTFSProcessor::StoredRunlist::Clear() {
  // The last item is a sentinel whose VCN is the end of the list. A run's length is the next
  // item's VCN minus its own.
  items_.assign(1, Item{0, kNone32});
  byLcn_.clear();
  sorted_ = false;
}

void NTFSProcessor::StoredRunlist::Add(std::uint32_t vcn, std::uint32_t lcn, std::uint32_t length) {
  // Runs must arrive in VCN order without gaps, holes being added explicitly, and not after Sort,
  // whose index would no longer match.
  if (vcn != EndVcn() || length == 0 || sorted_ || std::uint64_t{vcn} + length > 0xFFFFFFFFu) {
    ThrowInternalError(CORVANE_HERE, Msg::NtfsIntStoredRunlistAdd);
  }
  if (!Empty()) {
    const Item& last = items_[items_.size() - 2];
    // Contiguous on disk: with a last run at VCN 0 and cluster 100, VCN 8 at cluster 108 only
    // moves the sentinel. Consecutive holes stay separate items.
    if (last.lcn != kNone32 && lcn != kNone32 && lcn == last.lcn + (vcn - last.vcn)) {
      items_.back().vcn = vcn + length;
      return;
    }
  }
  items_.back() = Item{vcn, lcn};
  items_.push_back(Item{vcn + length, kNone32});
}

void NTFSProcessor::StoredRunlist::Sort() {
  if (sorted_) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntAlreadySorting);
  byLcn_.resize(Count());
  for (std::uint32_t i = 0; i < Count(); ++i) byLcn_[i] = i;
  // Indexes are sorted rather than the items, which Lookup needs in VCN order.
  std::stable_sort(byLcn_.begin(), byLcn_.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return items_[a].lcn < items_[b].lcn; });
  sorted_ = true;
}

// The reverse of Lookup, from cluster to VCN. For a run of 8 at VCN 20 and cluster 100, cluster
// 105 gives 25; cluster 112 would give 32, past the run's end at 28, and yields kNone32.
std::uint32_t NTFSProcessor::StoredRunlist::FindLCN(std::uint32_t lcn) const {
  if (!sorted_) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntNotSorting);
  if (byLcn_.empty() || lcn < items_[byLcn_.front()].lcn) return kNone32;
  // The last run in cluster order whose cluster is not above lcn.
  const auto it = std::upper_bound(byLcn_.begin(), byLcn_.end(), lcn,
                                   [&](std::uint32_t value, std::uint32_t i) { return value < items_[i].lcn; });
  const std::uint32_t i = *(it - 1);
  if (items_[i].lcn == kNone32) return kNone32;
  const std::uint64_t vcn = std::uint64_t{lcn} - items_[i].lcn + items_[i].vcn;
  return vcn < items_[i + 1].vcn ? static_cast<std::uint32_t>(vcn) : kNone32;
}

// Both a hole and a VCN past the end return kNone32; `remaining` tells them apart, being 0 only
// past the end. Otherwise it counts the clusters left in the run, this one included.
std::uint32_t NTFSProcessor::StoredRunlist::Lookup(std::uint32_t vcn, std::uint32_t& remaining) const {
  if (vcn >= EndVcn()) {
    remaining = 0;
    return kNone32;
  }
  const auto it = std::upper_bound(items_.begin(), items_.end(), vcn,
                                   [](std::uint32_t value, const Item& item) { return value < item.vcn; });
  // The first item starts at VCN 0 and the sentinel lies above vcn, so both `it` and the item
  // before it exist.
  const Item& item = *(it - 1);
  remaining = it->vcn - vcn;
  return item.lcn == kNone32 ? kNone32 : item.lcn + (vcn - item.vcn);
}

// Each cluster covers `factor` bits: with factor 4, a run of 3 clusters at 10 sets bits 40 to 51.
// Holes are skipped.
void NTFSProcessor::StoredRunlist::CopyToBitmap(Bitmap& bitmap, std::uint32_t factor) const {
  for (std::uint32_t i = 0; i < Count(); ++i) {
    if (items_[i].lcn == kNone32) continue;
    const std::uint64_t first = std::uint64_t{factor} * items_[i].lcn;
    const std::uint64_t end = std::uint64_t{factor} * (std::uint64_t{items_[i].lcn} + items_[i + 1].vcn - items_[i].vcn);
    // Clamped to the bitmap, so the part of a run beyond its last bit is neither checked nor
    // marked.
    const std::uint32_t from = static_cast<std::uint32_t>(std::min<std::uint64_t>(first, bitmap.BitCount()));
    const std::uint32_t to = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, bitmap.BitCount()));
    // A bit already set means that this cluster was claimed before, by this list or by whatever
    // filled the bitmap earlier. Runs marked up to this point stay marked when it throws.
    if (bitmap.CountUsed(from, to) != 0) throw CorruptRunList(CORVANE_HERE);
    bitmap.SetRange(from, to, true);
  }
}

}  // namespace resizer
