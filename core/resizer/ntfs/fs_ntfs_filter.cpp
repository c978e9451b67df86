// The NTFS file filter: the walk over a directory or view index, the walk
// over the directory tree that asks a caller's filter about every path and
// leaves either a list of excluded file references or a bitmap of kept
// records; the removal of excluded files from a copied volume (records,
// bitmaps, names in folders and views); and the rewrite of an index whose
// B-tree lost entries, packed into the blocks it already owns.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

#include "core/common/message_catalog.h"
#include "core/resizer/library/system_names.h"
#include "core/resizer/ntfs/ntfs_processor.h"
#include "core/winex/named_fields.h"
#include "messages/core_resizer_ntfs.h"

namespace resizer {

namespace ntfs = Codec::Ntfs;

namespace {

// In $I30 an entry's key is a FILE_NAME value.
constexpr std::uint32_t kFileAttributeDirectory = 0x10000000u;
// A closing entry is a bare 16-byte entry header without a key; when its node has children, 8 more
// bytes for the sub-node pointer follow.
constexpr std::size_t kIndexLastEntryBytes = 16;
// The part of an index block in front of the update sequence array.
constexpr std::uint16_t kBlockUsaOffset = 40;
// Batch of the removal's transfers.
constexpr std::size_t kRemovalBatchBytes = 16 * 1024 * 1024;
// A saved exclusion list: its head, then one file reference per entry.
constexpr std::uint32_t kFilterHeadBits = 8 * ntfs::RecordFilterHeadView::kSize;
// Both sizes are in bits because the saved list travels inside a Bitmap, whose length is a bit
// count.
constexpr std::uint32_t kFilterEntryBits = 8 * ntfs::RecordFilterEntryView::kSize;

// The header of the index entry at `p`.
ntfs::ConstIndexEntryHeaderView EntryHead(const std::uint8_t* p) {
  return Codec::ViewOver<ntfs::ConstIndexEntryHeaderView>(p);
}
ntfs::IndexEntryHeaderView EntryHead(std::uint8_t* p) { return Codec::ViewOver<ntfs::IndexEntryHeaderView>(p); }

std::uint16_t EntryFlags(std::span<const std::uint8_t> entry) { return EntryHead(entry.data()).Flags(); }
// The closing entry of a node carries no key, so the visitors below test for it before they read a
// name or a reference.
bool IsLastEntry(std::span<const std::uint8_t> entry) { return (EntryFlags(entry) & ntfs::kIndexEntryLast) != 0; }

// A FILE_NAME key inside an index entry, checked against the entry.
struct EntryName {
  // The reference comes from the entry header and names the file; the parent comes from the
  // FILE_NAME key and names the directory that should hold the entry.
  std::uint64_t reference = 0;
  std::uint64_t parent = 0;
  // Taken from the attribute bits stored in the key, so the file's own record need not be loaded
  // to learn whether it is a directory.
  bool directory = false;
  std::uint8_t nameSpace = 0;
  std::u16string name;
};

// The $I30 key of an entry; CorruptIndex when the key is shorter than a
// FILE_NAME with its name, or the record number is not on the volume.
EntryName ReadEntryName(std::span<const std::uint8_t> entry, std::uint32_t recordCount) {
  const auto head = EntryHead(entry.data());
  const std::uint16_t keyLength = head.KeyLength();
  // The entry's own size is tested as well as the key length, because the key is cut out of the
  // entry by that length just below.
  if (keyLength < ntfs::kFileNameValueMinimum || entry.size() < ntfs::kIndexEntryHeaderSize + keyLength) {
    throw CorruptIndex(CORVANE_HERE);
  }
  EntryName out;
  out.reference = head.Reference();
  // After this test a caller may use the record number directly as an index into bitmaps of
  // recordCount bits. The parent gets no such test here; the visitors compare it with the
  // directory being walked.
  if (ntfs::RecordOf(out.reference) >= recordCount) throw CorruptIndex(CORVANE_HERE);
  const std::optional<ntfs::FileNameValue> key =
      ntfs::DecodeFileName(entry.subspan(ntfs::kIndexEntryHeaderSize, keyLength));
  if (!key) throw CorruptIndex(CORVANE_HERE);
  out.parent = key->parent;
  out.directory = (key->fileAttributes & kFileAttributeDirectory) != 0;
  out.nameSpace = key->nameSpace;
  out.name = key->name;
  return out;
}

// The header checks of one index block read from disk: magic, VCN, the first
// entry after the update sequence array, and the update sequence itself.
bool OldBlockValid(std::span<std::uint8_t> block, std::uint64_t vcn) {
  const ntfs::IndexBlockHeader h = ntfs::DecodeIndexBlockHeader(block);
  if (h.magic != ntfs::kIndexMagic || h.vcn != vcn) return false;
  // The first entry's offset counts from the node header and the update sequence's from the start
  // of the block, so the node header's position is added before they are compared. For an array at
  // 40 with 9 words of 2 bytes, the first entry may not start before byte 58.
  if (std::uint64_t{h.node.firstEntryOffset} + ntfs::kIndexBlockHeaderOffset <
      std::uint64_t{h.usaOffset} + 2u * h.usaCount) {
    return false;
  }
  // This changes the block in place: the sector ends get their real bytes back. Entries may be
  // read only after it has succeeded, and a block that went through it must be read from disk
  // again before it can be checked a second time.
  return ntfs::RemoveFixups(block, ntfs::kIndexUsaMinimum);
}

// Reference extractors of the three indexes an exclusion touches.
std::uint64_t FileRefFromIndexEntry(std::span<const std::uint8_t> entry) { return EntryHead(entry.data()).Reference(); }

// $O of $ObjId: the entry's data (offset and length at bytes 0 and 2) must
// lie inside the entry; the reference is the data's first 8 bytes.
std::uint64_t FileRefFromObjectId(std::span<const std::uint8_t> entry) {
  const auto head = EntryHead(entry.data());
  const std::uint32_t dataOffset = head.DataOffset();
  const std::uint32_t dataLength = head.DataLength();
  const std::uint32_t length = head.Length();
  const std::uint32_t keyLength = head.KeyLength();
  // The length is compared with the data offset before the subtraction, so the unsigned difference
  // cannot wrap. With a 16-byte key the data may start at byte 32 at the earliest, behind the
  // 16-byte header and the key.
  if (dataOffset < keyLength + ntfs::kIndexEntryHeaderSize || length < dataOffset || length - dataOffset < dataLength ||
      dataLength < 8 || entry.size() < std::size_t{dataOffset} + 8) {
    throw CorruptIndex(CORVANE_HERE);
  }
  return Codec::ViewOver<ntfs::ConstObjectIdDataView>(entry.data() + dataOffset).Reference();
}

// $R of $Reparse: the key is the reparse tag and the file reference.
std::uint64_t FileRefFromReparsePoint(std::span<const std::uint8_t> entry) {
  const std::uint32_t keyLength = EntryHead(entry.data()).KeyLength();
  constexpr std::size_t kKeyBytes = ntfs::ReparseKeyView::kSize;
  // A key longer than the expected one is accepted; only its leading part is read.
  if (keyLength < kKeyBytes || entry.size() < ntfs::kIndexEntryHeaderSize + kKeyBytes) {
    throw CorruptIndex(CORVANE_HERE);
  }
  return Codec::ViewOver<ntfs::ConstReparseKeyView>(entry.data() + ntfs::kIndexEntryHeaderSize).Reference();
}

constexpr std::u16string_view kI30 = u"$I30";

}  // namespace

// ---------------------------------------------------------------------------
// Filter value

bool NTFSProcessor::IsExcluded(std::uint64_t reference) const {
  // How a reference is judged depends on which of the two filter forms is active; without a filter
  // nothing is excluded.
  switch (fileFilterMode_) {
    // The binary search needs the list in ascending order, which each place that fills
    // excludedFiles_ has to ensure. The whole reference is compared, so an entry with the same
    // record number but another sequence number does not match.
    case kFilterExcludeList: {
      const auto it = std::lower_bound(excludedFiles_.begin(), excludedFiles_.end(), reference);
      return it != excludedFiles_.end() && *it == reference;
    }
    // Here the sequence number is ignored and just the record number counts. A number past the end
    // of the bitmap is treated as excluded: with 1000 bits, record 1000 is left out.
    case kFilterKeptRecords: {
      const std::uint64_t n = ntfs::RecordOf(reference);
      return n >= keptRecords_.BitCount() || !keptRecords_.IsSet(static_cast<std::uint32_t>(n));
    }
    default:
      return false;
  }
}

// Accepts either form of filter in one Bitmap and tells them apart by the magic at its start. A
// null filter or a null bitmap leaves the current setting as it is.
void NTFSProcessor::SetFileFilterBitmap(const FileFilterArg* filter) {
  if (!filter || !filter->bitmap) return;
  const Bitmap& value = *filter->bitmap;
  const std::uint32_t bits = value.BitCount();
  // The length is tested first, so the magic is not read from a bitmap too short to hold it.
  // Whatever does not begin with the magic is taken as one bit per kept record.
  if (bits < kFilterHeadBits ||
      Codec::ViewOver<ntfs::ConstRecordFilterHeadView>(value.Bits()).Magic() != kExcludeListMagic) {
    keptRecords_.Assign(value);
    excludedFiles_.clear();
    fileFilterMode_ = kFilterKeptRecords;
    return;
  }
  // After the head the size must be a whole number of entries; a remainder means the list was cut
  // short or built wrongly.
  if ((bits - kFilterHeadBits) % kFilterEntryBits != 0) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntExcludeListSize);
  const std::size_t n = (bits - kFilterHeadBits) / kFilterEntryBits;
  // The list is built in a local vector and moved into place once every entry has passed, so a
  // rejected list leaves the earlier filter untouched.
  std::vector<std::uint64_t> list(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* entry = value.Bits() + ntfs::RecordFilterEntryOffset(i);
    list[i] = Codec::ViewOver<ntfs::ConstRecordFilterEntryView>(entry).Reference();
    // Strictly ascending order is demanded, which rules out duplicates too, because IsExcluded
    // looks references up by binary search.
    if (i > 0 && list[i] <= list[i - 1]) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntExcludeListOrder);
  }
  excludedFiles_ = std::move(list);
  fileFilterMode_ = kFilterExcludeList;
}

// The counterpart of SetFileFilterBitmap: an exclusion list is serialised with its magic, so that
// a later load recognises it. With no filter active the caller's bitmap is not touched.
void NTFSProcessor::GetFilterBitmap(const FileFilterArg* filter) {
  if (!filter || !filter->bitmap) return;
  if (fileFilterMode_ == kFilterExcludeList) {
    const std::size_t n = excludedFiles_.size();
    Bitmap& out = *filter->bitmap;
    out.Create(static_cast<std::uint32_t>(kFilterHeadBits + kFilterEntryBits * n), ntfs::RecordFilterEntryOffset(n));
    Codec::ViewOver<ntfs::RecordFilterHeadView>(out.Bits()).SetMagic(kExcludeListMagic);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t* entry = out.Bits() + ntfs::RecordFilterEntryOffset(i);
      Codec::ViewOver<ntfs::RecordFilterEntryView>(entry).SetReference(excludedFiles_[i]);
    }
  } else if (fileFilterMode_ == kFilterKeptRecords) {
    // The kept-record bitmap is handed over by swap, not copied: afterwards keptRecords_ holds
    // whatever the caller's bitmap held before.
    filter->bitmap->Swap(keptRecords_);
  }
}

// ---------------------------------------------------------------------------
// Index walk

void NTFSProcessor::TraverseIndex(File& file, std::u16string_view name, IndexTraverser& visitor) {
  // Visits the root's entries first and then those of each block in use, in ascending block order,
  // which is not key order. The visitor sees the closing entry of every node too, and the entry
  // spans it receives stay valid until the next NextBuffer call returns. Any structural damage
  // ends the walk with an exception.
  const Attr rootAttr = file.FindAttr(ntfs::kIndexRoot, 0, name);
  if (!rootAttr) throw CorruptIndex(CORVANE_HERE);
  const std::uint32_t children = CheckIndexRoot(rootAttr);
  visitor.AttributeFound(rootAttr.Header());
  // The root's value is copied: finding the other attributes may load
  // another record into the buffer that holds it.
  const auto rootValue = ntfs::ResidentValue(std::span<const std::uint8_t>(rootAttr.Bytes()));
  const std::vector<std::uint8_t> value(rootValue.begin(), rootValue.end());
  const ntfs::IndexRootValue root = ntfs::DecodeIndexRoot(value);
  const std::uint32_t vcnsPerBlock = root.clustersPerBlock;
  const auto rootNode = std::span<const std::uint8_t>(value).subspan(ntfs::kIndexRootHeaderOffset);
  const auto walk = [&](std::span<const std::uint8_t> node, std::uint32_t size, std::int64_t vcn) {
    // Offsets are gathered first and the visitor is called afterwards, so it sees entries of a
    // node only once that whole node has been checked.
    std::vector<std::size_t> offsets;
    (void)CheckIndexBuffer(node, size, vcnsPerBlock, nullptr);
    (void)ntfs::WalkIndexNode(node, size, vcnsPerBlock, [&](std::size_t at, const ntfs::IndexEntry&) {
      offsets.push_back(at);
      return true;
    });
    for (const std::size_t at : offsets) {
      visitor.ProcessRecord(vcn, node.subspan(at, EntryHead(node.data() + at).Length()));
    }
  };
  // The root is reported with VCN -1, since 0 is the VCN of the first index block.
  walk(rootNode, static_cast<std::uint32_t>(rootNode.size()), -1);
  visitor.NextBuffer();
  // An index that fits into its root has no sub-nodes, so the allocation and bitmap attributes are
  // not looked for.
  if (children == 0) return;

  StoredRunlist runs;
  const Attr allocation = file.FindAttr(ntfs::kIndexAllocation, 0, name);
  if (!allocation) throw CorruptIndex(CORVANE_HERE);
  const ntfs::AttributeHeader ah = allocation.Header();
  // The blocks are read straight through the runlist, so the attribute must be non-resident and
  // carry no flags; in NTFS these mark compressed, encrypted or sparse data.
  if (!ah.nonResident || ah.flags != 0) throw CorruptIndex(CORVANE_HERE);
  visitor.AttributeFound(ah);
  const std::uint64_t size = LoadRunlist(runs, file, ntfs::kIndexAllocation, name, Msg::Id::ResizerCorruptIndex);
  const std::uint32_t blockBytes = root.blockSize;
  // The size must be a whole number of blocks, and the block count must fit 32 bits because the
  // bitmap is indexed with 32-bit numbers.
  if (size == 0 || size % blockBytes != 0 || size / blockBytes > 0xFFFFFFFFu) throw CorruptIndex(CORVANE_HERE);
  const auto blocks = static_cast<std::uint32_t>(size / blockBytes);
  const Attr bitmapAttr = file.FindAttr(ntfs::kBitmap, 0, name);
  if (!bitmapAttr) throw CorruptIndex(CORVANE_HERE);
  visitor.AttributeFound(bitmapAttr.Header());
  Bitmap inUse;
  LoadBitmap(inUse, blocks, true, file, ntfs::kBitmap, name, Msg::Id::ResizerCorruptIndex);
  const std::uint32_t used = inUse.CountUsed(0, blocks);
  // A root with children but no block in use contradicts itself.
  if (used == 0) throw CorruptIndex(CORVANE_HERE);

  const std::uint32_t blockSectors = blockBytes / sectorSize_;
  // A batch is no larger than the number of blocks in use, so a small index gets a small buffer,
  // and it holds at least one block even when a block exceeds the batch size.
  const std::uint32_t perBatch =
      std::max<std::uint32_t>(1, std::min<std::uint32_t>(used, static_cast<std::uint32_t>(kBatchBytes / blockBytes)));
  AlignedBuffer batch(std::size_t{perBatch} * blockBytes, sectorSize_);
  // Neighbouring used blocks are read together and unused ones are skipped. With bits 0, 1, 2 and
  // 5 set and room for four blocks, the first read takes blocks 0 to 2 and the second takes block
  // 5.
  for (std::uint32_t b = inUse.FindNthUsed(0, 0, blocks); b != kNone32; ) {
    std::uint32_t count = 1;
    while (count < perBatch && b + count < blocks && inUse.IsSet(b + count)) ++count;
    const auto bytes = batch.Span().first(std::size_t{count} * blockBytes);
    ReadRunlistSectors(bytes, runs, std::uint64_t{b} * blockSectors, std::uint64_t{count} * blockSectors);
    for (std::uint32_t i = 0; i < count; ++i) {
      // A block's VCN is its number times the VCNs per block: with 4 per block, block 3 must carry
      // VCN 12. OldBlockValid compares this with the VCN stored in the block.
      const std::uint64_t vcn = std::uint64_t{b + i} * vcnsPerBlock;
      const auto one = bytes.subspan(std::size_t{i} * blockBytes, blockBytes);
      if (!OldBlockValid(one, vcn)) throw CorruptIndex(CORVANE_HERE);
      walk(one.subspan(ntfs::kIndexBlockHeaderOffset),
           blockBytes - static_cast<std::uint32_t>(ntfs::kIndexBlockHeaderOffset), static_cast<std::int64_t>(vcn));
    }
    // This call must come before the next read into the batch buffer, because a visitor may still
    // hold spans into it, as the directory filter does.
    visitor.NextBuffer();
    b = inUse.FindNthUsed(b + count, 0, blocks);
  }
}

// ---------------------------------------------------------------------------
// Directory-tree walk with a caller's filter

class NTFSProcessor::FileFilterTraverser : public IndexTraverser {
 public:
  // Entries are collected by ProcessRecord, judged by Decide when NextBuffer arrives, and settled
  // by FinishDirectory once a file has been judged under all its names in that directory. Finish
  // then turns the outcome into the processor's filter and has to be called after the last
  // directory.
  FileFilterTraverser(NTFSProcessor& processor, FileRecord& cursor, BackupFileFilter* filter,
                      const std::u16string& start)
      : p_(processor), cursor_(cursor), filter_(filter) {
    root_ = std::make_unique<Node>();
    // Sequence number 0 is enough here: the walk starts at the root by its record number, and this
    // reference is not checked against the record.
    root_->reference = ntfs::MakeReference(ntfs::kRootRecord, 0);
    root_->decision = kFilterKeepAndDescend;
    root_->path = start;
    current_ = root_.get();
    visited_.Create(p_.mftRecordCount_);
    // The records below the first user record count as kept from the start, so no filter decision
    // can drop the volume's own metadata. The minimum covers an MFT shorter than that range.
    visited_.SetRange(0, std::min<std::uint32_t>(ntfs::kFirstUserRecord, p_.mftRecordCount_), true);
    // A list entry takes 64 bits and a bitmap takes one bit per record, so at this length the list
    // is as large as the bitmap. With 1,000,000 records the limit is 15,625 references.
    listLimit_ = p_.mftRecordCount_ / 64;
    // A count of -1 means that no list is collected. This is so from the start when a filter is
    // already active, and the result is then a bitmap of kept records.
    listCount_ = p_.fileFilterMode_ != kFilterOff ? -1 : 0;
  }

  void ProcessRecord(std::int64_t, std::span<const std::uint8_t> entry) override {
    if (IsLastEntry(entry)) return;
    const EntryName e = ReadEntryName(entry, p_.mftRecordCount_);
    // The parent named in the key must be the directory now in the cursor; an entry that claims
    // another parent stops the walk.
    cursor_.CheckFileRef(e.parent);
    // Just the span is kept, without a copy, so the collected entries have to be used up before
    // the buffer behind them changes; NextBuffer does that.
    collected_.push_back(entry);
  }

  void NextBuffer() override {
    if (collected_.empty()) return;
    // Sorting by record number puts entries for the same record side by side, which the check
    // after it depends on.
    std::sort(collected_.begin(), collected_.end(), [](const auto& a, const auto& b) {
      return ntfs::RecordOf(EntryHead(a.data()).Reference()) < ntfs::RecordOf(EntryHead(b.data()).Reference());
    });
    for (std::size_t i = 1; i < collected_.size(); ++i) {
      const std::uint64_t a = EntryHead(collected_[i - 1].data()).Reference();
      const std::uint64_t b = EntryHead(collected_[i].data()).Reference();
      // The same reference may occur twice, for a hard link or for a long name with its DOS name.
      // One record under two sequence numbers is an error, since at most one of them can match the
      // record.
      if (ntfs::RecordOf(a) == ntfs::RecordOf(b) && a != b) throw InvalidFileReference(CORVANE_HERE);
    }
    for (const auto entry : collected_) Decide(ReadEntryName(entry, p_.mftRecordCount_));
    collected_.clear();
  }

  // After a directory's walk: true when a directory (or the same one again,
  // for its DOS-only names) is loaded into the cursor to be walked next.
  bool FinishDirectory() {
    // A file seen only under a DOS name has not been put to the filter yet. If there is one, the
    // same directory is walked a second time, and there Decide handles just those names as
    // ordinary ones. Returning true without touching the cursor causes the repeat. Below a
    // left-out directory the repeat is not needed, because everything there is left out anyway.
    if (dosPass_) {
      dosPass_ = false;
    } else if (current_->decision != kFilterLeaveOut) {
      for (const auto& [reference, pending] : pending_) {
        if (pending.dosOnly) {
          dosPass_ = true;
          return true;
        }
      }
    }
    if (listCount_ != -1) {
      for (const auto& [reference, pending] : pending_) {
        // A directory that is left out but still searched is not final here; NextDirectory lists
        // it when its subtree is finished, if nothing below it was kept.
        if (!pending.finalExclude) continue;
        // Once the list is given up, the remaining names need no attention, because the bitmap of
        // kept records already leaves them out.
        if (!Append(reference)) break;
        // A left-out directory is queued so that its contents get listed as well. Its path can
        // stay empty, because Decide does not ask the filter anything below such a directory.
        if (pending.isDirectory) Push(reference, kFilterLeaveOut, u"");
      }
    }
    // The map describes one directory only and must be empty before the next one is walked.
    pending_.clear();
    NextDirectory();
    if (!current_) return false;
    // The record is loaded by number and then compared with the full reference, so an entry
    // pointing to a reused record is caught.
    cursor_.Load(p_.Get(current_->reference));
    cursor_.CheckFileRef(current_->reference);
    return true;
  }

  void Finish() {
    // Zero means that no filter was active before and nothing was left out now, so the filter
    // stays off.
    if (listCount_ == 0) return;
    if (listCount_ != -1) {
      MakeUnique(list_);
      for (const std::uint64_t r : list_) {
        // A file with hard links may be left out in one directory and kept in another. Its
        // reference is then in the list although its record is kept, so the list is dropped in
        // favour of the bitmap, which has the right answer.
        if (visited_.IsSet(static_cast<std::uint32_t>(ntfs::RecordOf(r)))) {
          listCount_ = -1;
          break;
        }
      }
    }
    // The list is used when it is smaller than a bitmap reaching to the last kept record. Ten
    // references take 640 bits, so some kept record must have number 640 or higher. The first
    // comparison keeps the start of the search inside the bitmap.
    if (listCount_ != -1 &&
        std::uint64_t{64} * list_.size() < visited_.BitCount() &&
        visited_.FindNthUsed(static_cast<std::uint32_t>(64 * list_.size()), 0, visited_.BitCount()) != kNone32) {
      // IsExcluded searches this list by bisection.
      std::sort(list_.begin(), list_.end());
      p_.excludedFiles_ = std::move(list_);
      p_.keptRecords_.Create(0);
      p_.fileFilterMode_ = kFilterExcludeList;
      return;
    }
    // Everything that was not explicitly kept, including records the walk did not reach, counts as
    // excluded in this form.
    p_.keptRecords_.Swap(visited_);
    p_.excludedFiles_.clear();
    p_.fileFilterMode_ = kFilterKeptRecords;
  }

 private:
  // One directory waiting to be walked, being walked, or lying on the way from the root to the
  // current one.
  struct Node {
    std::uint64_t reference = 0;
    // May change during the walk: a directory that was left out but searched becomes a kept one as
    // soon as something below it is kept.
    std::int32_t decision = 0;
    Node* parent = nullptr;
    std::size_t index = 0;  // among the parent's children
    // A finished child is freed but its slot remains, so the index stored in each sibling stays
    // right.
    std::vector<std::unique_ptr<Node>> children;
    std::u16string path;
  };
  struct Pending {
    // True while every name seen for the file in this directory is a DOS name.
    bool dosOnly = false;
    bool isDirectory = false;
    // True when no name seen so far asks for the directory to be searched, so the reference can be
    // listed as soon as the directory is finished.
    bool finalExclude = false;
  };

  // False (and the list abandoned) when the list would outgrow the bitmap.
  bool Append(std::uint64_t reference) {
    if (listCount_ == -1) return false;
    // Giving up clears the list and sets the count to -1 for the rest of the walk; from then on
    // left-out directories are no longer entered.
    if (static_cast<std::uint64_t>(listCount_) >= listLimit_) {
      listCount_ = -1;
      list_.clear();
      return false;
    }
    list_.push_back(reference);
    ++listCount_;
    return true;
  }

  // The new node becomes a child of the directory being walked, so this has to happen before
  // NextDirectory moves on.
  void Push(std::uint64_t reference, std::int32_t decision, std::u16string path) {
    auto node = std::make_unique<Node>();
    node->reference = reference;
    node->decision = decision;
    node->parent = current_;
    node->index = current_->children.size();
    node->path = std::move(path);
    current_->children.push_back(std::move(node));
  }

  bool Skipped(const Node* node) const { return node->decision == kFilterLeaveOut && listCount_ == -1; }

  // Depth first: the first child, else the next sibling of the nearest
  // finished directory; a directory left out with everything below it is
  // walked only while the list is collected (to list its contents).
  void NextDirectory() {
    // If a directory has children A and B, it is followed by A, then by everything below A, then
    // by B. When B is done the loop climbs to the parent, frees B there, and continues with the
    // parent's next sibling.
    Node* next = current_->children.empty() ? nullptr : current_->children.front().get();
    if (next && !Skipped(next)) {
      current_ = next;
      return;
    }
    // A first child that is to be skipped still becomes the current node, so that the loop below
    // can retire it and go on to its siblings.
    if (next) current_ = next;
    while (true) {
      // The whole subtree is done at this point. A node that still has this decision had nothing
      // kept below it, so the directory itself goes onto the list now.
      if (current_->decision == kFilterLeaveOutButDescend) (void)Append(current_->reference);
      Node* parent = current_->parent;
      if (!parent) {
        // Climbing past the root ends the walk; the null current node tells FinishDirectory so.
        root_.reset();
        current_ = nullptr;
        return;
      }
      const std::size_t index = current_->index;
      parent->children[index].reset();
      if (index + 1 < parent->children.size()) {
        current_ = parent->children[index + 1].get();
        // A sibling that is to be skipped stays current for one more round, in which it is freed
        // and the next one is tried.
        if (!Skipped(current_)) return;
      } else {
        current_ = parent;
      }
    }
  }

  // Settles one name of a file. The system-record rule comes first, then the earlier filter and
  // DOS names, then page files, then a decision inherited from the directory, and the caller's
  // filter is asked last.
  void Decide(const EntryName& e) {
    // The root directory lists itself under this name; following it would walk the root again.
    if (e.name == u".") return;
    if (e.name.find(u'/') != std::u16string::npos || e.name.find(u'\0') != std::u16string::npos) {
      // A name that would make the path mean another file.
      throw CorruptIndex(CORVANE_HERE);
    }
    const auto record = static_cast<std::uint32_t>(ntfs::RecordOf(e.reference));
    bool dos = e.nameSpace == ntfs::kDosNamespace;
    auto found = pending_.find(e.reference);
    // In the repeat walk every entry is ignored except the DOS names of files that had no other
    // name here. Clearing the DOS mark lets such an entry through to the normal decision.
    if (dosPass_) {
      if (!dos || found == pending_.end() || !found->second.dosOnly) return;
      dos = false;
    }
    std::u16string path = current_->path + u"/" + e.name;
    std::int32_t decision;
    if (record < ntfs::kFirstUserRecord) {
      // Everything below a system directory inherits this decision, so the files in it are kept
      // without asking the filter.
      decision = kFilterKeepAll;
    } else if (p_.IsExcluded(e.reference) || dos) {
      // A DOS name is provisionally left out. If the file also has a long name here, that name
      // decides; otherwise FinishDirectory arranges the repeat walk.
      decision = kFilterLeaveOut;
    } else if (p_.excludePagefiles_ && !e.directory &&
               IsSpecialSystemFileName(e.name.c_str(), current_->parent == nullptr)) {
      decision = kFilterLeaveOut;
    } else if (current_->decision == kFilterKeepAll || current_->decision == kFilterLeaveOut) {
      // Below a directory kept or left out as a whole, its decision is passed on and the filter is
      // not consulted.
      decision = current_->decision;
    } else {
      // Without a filter object everything is kept, which lets this walk be used for page files or
      // an earlier filter alone. An answer outside the known range cancels the operation.
      decision = filter_ ? filter_->Filter(path.c_str()) : kFilterKeepAndDescend;
      if (decision < 0 || decision > kFilterLeaveOutButDescend) throw Canceled(CORVANE_HERE);
    }
    if (decision <= kFilterKeepAll) {
      // One kept name keeps the file, so what its other names had noted is dropped.
      if (found != pending_.end()) pending_.erase(found);
      visited_.Set(record, true);
      // A kept entry needs its directories to be reachable. With a/b both left out but searched,
      // keeping a/b/c sets the record bits of b and a and turns both into kept directories. The
      // climb can stop at the first directory with another decision, because those above it were
      // handled when that one was entered.
      for (Node* n = current_; n && n->decision == kFilterLeaveOutButDescend; n = n->parent) {
        visited_.Set(static_cast<std::uint32_t>(ntfs::RecordOf(n->reference)), true);
        n->decision = kFilterKeepAndDescend;
      }
    } else if (!visited_.IsSet(record)) {
      const bool finalExclude = !(decision == kFilterLeaveOutButDescend && e.directory);
      if (found == pending_.end()) {
        pending_[e.reference] = {dos, e.directory, finalExclude};
      } else {
        // Both marks survive only if every name agrees. A long name clears the DOS mark, and one
        // name that asks for a search of the directory prevents an immediate listing.
        found->second.dosOnly = found->second.dosOnly && dos;
        found->second.finalExclude = found->second.finalExclude && finalExclude;
      }
    }
    // Left-out directories are not queued here; FinishDirectory does that, once no other name can
    // still change the outcome.
    if (e.directory && (decision == kFilterKeepAndDescend || decision == kFilterKeepAll ||
                        decision == kFilterLeaveOutButDescend)) {
      Push(e.reference, decision, std::move(path));
    }
  }

  NTFSProcessor& p_;
  FileRecord& cursor_;
  BackupFileFilter* filter_;
  std::vector<std::span<const std::uint8_t>> collected_;
  std::unique_ptr<Node> root_;
  Node* current_ = nullptr;
  // One bit per MFT record, set for kept records. It becomes the processor's kept-record bitmap
  // unless Finish chooses the list.
  Bitmap visited_;
  std::map<std::uint64_t, Pending> pending_;
  bool dosPass_ = false;
  std::vector<std::uint64_t> list_;
  // The length of the list, or -1 when no list is being made.
  std::int64_t listCount_ = 0;
  std::uint64_t listLimit_ = 0;
};

void NTFSProcessor::TraverseDirectoryTree(BackupFileFilter* visitor, const std::u16string& startId, bool) {
  MinimalReadControlStructures();
  FileRecord cursor(*this, false);
  cursor.Load(ntfs::kRootRecord);
  FileFilterTraverser traverser(*this, cursor, visitor, startId);
  // The first round walks the root loaded above; after that FinishDirectory loads each next
  // directory into the same cursor. The directory flag is tested in each round, so a record that
  // is not a directory stops the walk.
  do {
    if (!(cursor.Header().flags & ntfs::kRecordIsDirectory)) throw CorruptIndex(CORVANE_HERE);
    File file(cursor);
    TraverseIndex(file, kI30, traverser);
  } while (traverser.FinishDirectory());
  traverser.Finish();
  // The page files are part of the filter now, so a later ExcludeRootPagefiles returns at once and
  // does not replace it.
  excludePagefiles_ = false;
}

// ---------------------------------------------------------------------------
// Page files of the root folder

class NTFSProcessor::ExcludePagefilesTraverser : public IndexTraverser {
 public:
  ExcludePagefilesTraverser(NTFSProcessor& processor, FileRecord& cursor) : p_(processor), cursor_(cursor) {}
  void ProcessRecord(std::int64_t, std::span<const std::uint8_t> entry) override {
    if (IsLastEntry(entry)) return;
    const EntryName e = ReadEntryName(entry, p_.mftRecordCount_);
    cursor_.CheckFileRef(e.parent);
    if (e.directory || e.name.size() > 255) return;
    // A file can be collected twice, by its long and its DOS name; the caller removes duplicates.
    if (IsSpecialSystemFileName(e.name.c_str(), true)) found.push_back(e.reference);
  }
  std::vector<std::uint64_t> found;

 private:
  NTFSProcessor& p_;
  FileRecord& cursor_;
};

// Finds page files by walking just the root folder. When some are found, the list of them replaces
// the active filter; when none are found, the filter stays as it was.
void NTFSProcessor::ExcludeRootPagefiles() {
  if (!excludePagefiles_) return;
  FileRecord cursor(*this, false);
  cursor.Load(ntfs::kRootRecord);
  File file(cursor);
  ExcludePagefilesTraverser traverser(*this, cursor);
  TraverseIndex(file, kI30, traverser);
  if (traverser.found.empty()) return;
  MakeUnique(traverser.found);
  // The order is required by the binary search in IsExcluded.
  std::sort(traverser.found.begin(), traverser.found.end());
  excludedFiles_ = std::move(traverser.found);
  keptRecords_.Create(0);
  fileFilterMode_ = kFilterExcludeList;
}

// ---------------------------------------------------------------------------
// Removal of excluded files

class NTFSProcessor::FindObjIdAndReparseTraverser : public IndexTraverser {
 public:
  // Walks the $Extend directory to learn the record numbers of the two metadata files whose
  // indexes refer to files.
  FindObjIdAndReparseTraverser(NTFSProcessor& processor, FileRecord& extend) : p_(processor), extend_(extend) {}
  void ProcessRecord(std::int64_t, std::span<const std::uint8_t> entry) override {
    if (IsLastEntry(entry)) return;
    const EntryName e = ReadEntryName(entry, p_.mftRecordCount_);
    extend_.CheckFileRef(e.parent);
    p_.NoteExtendName(e.name, static_cast<std::uint32_t>(ntfs::RecordOf(e.reference)));
  }

 private:
  NTFSProcessor& p_;
  FileRecord& extend_;
};

// Fed from two sides: by the walk over $Extend when a list is active, and by the record scan when
// a bitmap is active.
void NTFSProcessor::NoteExtendName(std::u16string_view name, std::uint32_t n) {
  if (ntfs::NamesEqual(name, u"$ObjId")) objIdRecord_ = n;
  if (ntfs::NamesEqual(name, u"$Reparse")) reparseRecord_ = n;
}

namespace {

// A FILE_NAME attribute of a record checked as the removal needs it: resident,
// with a value long enough for its name.
ntfs::FileNameValue CheckedFileName(std::span<const std::uint8_t> attribute, const ntfs::AttributeHeader& h) {
  if (h.nonResident) throw CorruptFileRecord(CORVANE_HERE);
  const auto value = ntfs::DecodeFileName(ntfs::ResidentValue(attribute));
  if (!value) throw CorruptFileRecord(CORVANE_HERE);
  return *value;
}

}  // namespace

// Raising the sequence number makes references to the old file stale. Zero is skipped, so 0xFFFF
// is followed by 1, because NTFS uses 0 for a reference without a sequence check. Only the header
// in memory changes; the caller saves the record.
void NTFSProcessor::MarkRecordFree(std::span<std::uint8_t> record) {
  ntfs::FileRecordHeader h = ntfs::DecodeFileRecordHeader(record);
  h.sequenceNumber = h.sequenceNumber == 0xFFFF ? 1 : static_cast<std::uint16_t>(h.sequenceNumber + 1);
  h.flags = static_cast<std::uint16_t>(h.flags & ~ntfs::kRecordInUse);
  ntfs::EncodeFileRecordHeader(h, record);
}

// Does the bookkeeping for one record to be freed, in memory only: its bit in the new MFT bitmap,
// its clusters in the new volume bitmap, and the directories that still name it.
void NTFSProcessor::UnuseExcludedFileRecord(FileRecord& record) {
  recordsToRevisit_.Set(record.RecordNumber(), false);
  for (const Attr a : record.Attributes()) {
    const ntfs::AttributeHeader h = a.Header();
    // These marks tell later steps whether the indexes of object ids and reparse points can hold
    // entries for freed files at all.
    if (h.type == ntfs::kObjectId) objIdSeen_ = true;
    if (h.type == ntfs::kReparsePoint) reparseSeen_ = true;
    if (h.type == ntfs::kFileName && h.nameLength == 0) {
      const ntfs::FileNameValue name = CheckedFileName(a.Bytes(), h);
      // A directory that remains must lose this name, so it is put down for the final pass. An
      // excluded parent goes away with its index and needs no rewrite.
      if (!IsExcluded(name.parent)) {
        const std::uint32_t parent = Get(name.parent);
        if (parent >= mftRecordCount_) throw InvalidFileReference(CORVANE_HERE);
        finalPassRecords_.Set(parent, true);
      }
    }
    if (!h.nonResident) continue;
    Runlist runs(*this, a);
    std::uint64_t lcn;
    std::uint32_t length;
    while (runs.GetRun(lcn, length)) {
      // Sparse runs own no clusters, so there is nothing to release.
      if (lcn == ntfs::kSparseLcn) continue;
      const auto from = static_cast<std::uint32_t>(lcn);
      // All clusters of the run must still be marked used. Since earlier runs have already been
      // cleared, a cluster claimed by two excluded files is caught here too, as is one the bitmap
      // calls free.
      if (volumeBitmap_.CountUsed(from, from + length) != length) throw CorruptBlockBitmap(CORVANE_HERE);
      volumeBitmap_.SetRange(from, from + length, false);
    }
  }
}

// Removes excluded entries from an index that lies wholly in its root, and returns true if the
// record in memory changed; saving is left to the caller. An index with sub-nodes is not touched
// but put down for the final pass.
bool NTFSProcessor::DeleteFilesFromIndexRoot(FileRecord& record, std::size_t offset) {
  const Attr attr{&record, offset};
  const std::uint32_t children = CheckIndexRoot(attr);
  const ntfs::AttributeHeader h = attr.Header();
  auto value = ntfs::ResidentValue(attr.Bytes());
  ntfs::IndexNodeHeader node = ntfs::DecodeIndexNodeHeader(value.subspan(ntfs::kIndexRootHeaderOffset));
  if (children != 0 || (node.flags & ntfs::kIndexNodeHasChildren)) {
    // A zero base reference means that this is the base record itself. The final pass opens files
    // by base record, so for an extension record the base's number is noted.
    const std::uint64_t base = record.Header().baseReference;
    finalPassRecords_.Set(base ? Get(base) : record.RecordNumber(), true);
    return false;
  }
  // The kept entries, moved together in place.
  const std::size_t first = ntfs::kIndexRootHeaderOffset + node.firstEntryOffset;
  // Two positions move through the node, and the gap between them is what was removed so far. With
  // entries of 96 and 104 bytes before the closing one and the second excluded, the closing entry
  // moves from 200 to 96 and the node shrinks by 104. The ranges may overlap, hence memmove.
  std::size_t read = first;
  std::size_t write = first;
  std::uint32_t removed = 0;
  while (true) {
    const auto entry = value.subspan(read, EntryHead(value.data() + read).Length());
    const std::size_t length = entry.size();
    // The closing entry is kept in every case; a node without it could not be walked.
    if (IsLastEntry(entry)) {
      std::memmove(value.data() + write, entry.data(), length);
      break;
    }
    const EntryName e = ReadEntryName(entry, mftRecordCount_);
    if (IsExcluded(e.reference)) {
      removed += static_cast<std::uint32_t>(length);
    } else {
      std::memmove(value.data() + write, entry.data(), length);
      write += length;
    }
    read += length;
  }
  if (removed == 0) return false;
  // All three sizes drop by the same amount: the bytes in use, the bytes allocated in the node
  // header, and the attribute's value length.
  node.bytesInUse -= removed;
  node.bytesAllocated -= removed;
  ntfs::EncodeIndexNodeHeader(node, value.subspan(ntfs::kIndexRootHeaderOffset));
  const std::uint32_t valueLength = h.valueLength - removed;
  Codec::ViewOver<ntfs::ResidentAttributeView>(record.Data().data() + offset).SetValueLength(valueLength);
  record.ResizeAttribute(offset, std::uint32_t{h.valueOffset} + valueLength, false);
  return true;
}

// Works in two halves: first everything is read, checked and planned in memory, then it is
// written. Code that can fail on a damaged volume belongs in the first half.
void NTFSProcessor::DeleteExcludedFiles() {
  MinimalReadControlStructures();
  // With no filter IsExcluded would answer false for everything, so running without one is treated
  // as a caller's mistake.
  if (fileFilterMode_ != kFilterExcludeList && fileFilterMode_ != kFilterKeptRecords) {
    ThrowInternalError(CORVANE_HERE, Msg::NtfsIntFilterNotSet);
  }
  // A journal with changes still to apply would put freed records back: such
  // a volume is refused before anything is written.
  RefuseUnlessClean();
  finalPassRecords_.Create(mftRecordCount_);
  LoadMFTBitmap();

  // Every record is read and checked, and the new bitmaps are made, before
  // the first write: a damaged volume stops the removal unchanged.
  std::vector<std::uint32_t> toFree;
  std::vector<std::uint32_t> rootsToClean;
  FileRecord record(*this, false);
  if (fileFilterMode_ == kFilterExcludeList) {
    CollectExcludedRecords(record, toFree);
  } else {
    CollectUnkeptRecords(record, toFree, rootsToClean);
  }
  // The index of object ids is visited only if a freed file may appear in it and its record was
  // found; kNone32 marks a record that was not. The same holds for reparse points.
  if (objIdSeen_ && objIdRecord_ != kNone32 && objIdRecord_ < mftRecordCount_) finalPassRecords_.Set(objIdRecord_, true);
  if (reparseSeen_ && reparseRecord_ != kNone32 && reparseRecord_ < mftRecordCount_) {
    finalPassRecords_.Set(reparseRecord_, true);
  }
  // The indexes to rewrite are walked once here, so that a damaged one stops
  // the removal before anything is written.
  CheckIndexesToRewrite(record);
  // The journal's runs are looked up before the first write as well, so a damaged runlist cannot
  // stop the removal halfway.
  StoredRunlist logRuns;
  {
    record.Load(ntfs::kLogFileRecord);
    File file(record);
    (void)LoadRunlist(logRuns, file, ntfs::kData, u"", Msg::Id::ResizerCorruptRunList);
  }

  // Writes: the freed records, the roots that lost entries, both bitmaps,
  // the indexes, and the emptied journal last.
  WriteRemoval(record, toFree, rootsToClean);
  EmptyJournal(logRuns);
}

// Used with an exclusion list: both new bitmaps start as copies of the volume's current ones, and
// each excluded file clears its bits in them.
void NTFSProcessor::CollectExcludedRecords(FileRecord& record, std::vector<std::uint32_t>& toFree) {
  recordsToRevisit_.Assign(mftBitmap_);
  {
    record.Load(ntfs::kBitmapRecord);
    File file(record);
    LoadBitmap(volumeBitmap_, blockCount_, false, file, ntfs::kData, u"", Msg::Id::ResizerCorruptBlockBitmap);
  }
  FileRecord extension(*this, false);
  for (const std::uint64_t reference : excludedFiles_) {
    const std::uint32_t n = Get(reference);
    // The list may come from elsewhere, so a reference to a record that is not in use is refused
    // before the record is loaded.
    if (n >= mftBitmap_.BitCount() || !mftBitmap_.IsSet(n)) throw InvalidFileReference(CORVANE_HERE);
    record.Load(n);
    record.CheckFileRef(reference);
    std::vector<std::uint64_t> list;
    {
      File file(record);
      // A file with many attributes is spread over extension records, and all of them have to be
      // freed along with the base.
      list = BuildFileRecordList(file);
    }
    UnuseExcludedFileRecord(record);
    toFree.push_back(n);
    for (const std::uint64_t r : list) {
      const std::uint32_t e = Get(r);
      // The list may contain the base record, which was dealt with above; handling it twice would
      // fail, because its clusters are already marked free.
      if (e == n) continue;
      extension.Load(e);
      extension.CheckFileRef(r);
      UnuseExcludedFileRecord(extension);
      toFree.push_back(e);
    }
  }
  // The walk over $Extend is spared when no freed record had an object id or a reparse point.
  if (objIdSeen_ || reparseSeen_) {
    record.Load(ntfs::kExtendRecord);
    File file(record);
    FindObjIdAndReparseTraverser traverser(*this, record);
    TraverseIndex(file, kI30, traverser);
  }
}

// Used with a bitmap of kept records: both new bitmaps start empty and are filled from the records
// that stay. Clusters of dropped files become free simply because nothing claims them.
void NTFSProcessor::CollectUnkeptRecords(FileRecord& record, std::vector<std::uint32_t>& toFree,
                                         std::vector<std::uint32_t>& rootsToClean) {
  // The attributes of dropped records are not looked at in this mode, so both indexes are assumed
  // to be affected.
  objIdSeen_ = reparseSeen_ = true;
  recordsToRevisit_.Create(mftRecordCount_);
  volumeBitmap_.Create(blockCount_);
  // A backup boot sector in the middle of the volume belongs to no file's runs, so its cluster has
  // to be marked by hand.
  if (backupBootInMiddle_) volumeBitmap_.Set(blockCount_ / 2, true);
  const std::uint32_t perBatch = RecordsPerBatch();
  AlignedBuffer batch(std::size_t{perBatch} * fileRecordSize_ + sectorSize_, sectorSize_);
  for (std::uint32_t first = 0; first < mftRecordCount_; first += perBatch) {
    const std::uint32_t count = std::min(perBatch, mftRecordCount_ - first);
    // A batch without a single record in use is not read at all.
    if (mftBitmap_.CountUsed(first, first + count) == 0) continue;
    ReadRecordBatch(batch.Span(), first, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t n = first + i;
      if (!mftBitmap_.IsSet(n)) continue;
      record.Load(n, batch.Span().subspan(std::size_t{i} * fileRecordSize_, fileRecordSize_));
      const std::uint64_t baseReference = record.Header().baseReference;
      // An extension record shares the fate of its base record: a kept base keeps it and a dropped
      // base drops it.
      const std::uint32_t base = baseReference ? Get(baseReference) : n;
      if (base >= mftBitmap_.BitCount() || !mftBitmap_.IsSet(base)) throw InvalidFileReference(CORVANE_HERE);
      if (!keptRecords_.IsSet(base)) {
        toFree.push_back(n);
        continue;
      }
      recordsToRevisit_.Set(n, true);
      std::optional<std::size_t> i30;
      for (const Attr a : record.Attributes()) {
        const ntfs::AttributeHeader h = a.Header();
        if (h.nonResident) {
          CountingRunlist runs(*this, a);
          const std::uint64_t total = ClaimRuns(runs, volumeBitmap_);
          // The clusters claimed must match the attribute's VCN range: from 0 to 9 it must be ten.
          // The order of the two VCNs is tested first, so that the subtraction cannot wrap.
          if (h.lastVcn < h.startVcn || total != h.lastVcn - h.startVcn + 1) throw CorruptFileRecord(CORVANE_HERE);
        } else if (h.type == ntfs::kFileName && h.nameLength == 0) {
          const ntfs::FileNameValue name = CheckedFileName(a.Bytes(), h);
          const std::uint32_t parent = Get(name.parent);
          if (parent >= mftRecordCount_) throw InvalidFileReference(CORVANE_HERE);
          // Here $ObjId and $Reparse are recognised by a name whose parent is $Extend, without a
          // walk over that directory. The base number is noted even if the name sits in an
          // extension record.
          if (parent == ntfs::kExtendRecord) NoteExtendName(name.name, base);
        } else if (h.type == ntfs::kIndexRoot && a.Name() == kI30) {
          // Only the position is noted, because removing entries resizes the attribute and must
          // wait until the loop over the attributes is over.
          i30 = a.offset;
        }
      }
      // The result of this call is not saved: it checks the root and finds out whether it would
      // change. WriteRemoval repeats the work on a newly loaded record and saves it.
      if (i30 && DeleteFilesFromIndexRoot(record, *i30)) rootsToClean.push_back(n);
    }
  }
}

void NTFSProcessor::CheckIndexesToRewrite(FileRecord& record) {
  // A visitor that ignores every entry: the walk is done for the checks in TraverseIndex, which
  // throw on damage.
  class Check : public IndexTraverser {
    void ProcessRecord(std::int64_t, std::span<const std::uint8_t>) override {}
  } check;
  for (std::uint32_t n = finalPassRecords_.FindNthUsed(0, 0, mftRecordCount_); n != kNone32;
       n = finalPassRecords_.FindNthUsed(n + 1, 0, mftRecordCount_)) {
    record.Load(n);
    File file(record);
    // Each record is tried with all three index names; a name that the file does not have is
    // passed over.
    for (const std::u16string_view name : {kI30, std::u16string_view(u"$O"), std::u16string_view(u"$R")}) {
      if (file.FindAttr(ntfs::kIndexRoot, 0, name)) TraverseIndex(file, name, check);
    }
  }
  record.Unload();
}

void NTFSProcessor::WriteRemoval(FileRecord& record, const std::vector<std::uint32_t>& toFree,
                                 const std::vector<std::uint32_t>& rootsToClean) {
  for (const std::uint32_t n : toFree) {
    record.Load(n);
    MarkRecordFree(record.Data());
    record.Save();
  }
  for (const std::uint32_t n : rootsToClean) {
    record.Load(n);
    // The root is looked up again because the record was loaded anew; the offset from the planning
    // scan is not reused.
    const Attr root = record.FindAttr(ntfs::kIndexRoot, 0, kI30);
    if (root && DeleteFilesFromIndexRoot(record, root.offset)) record.Save();
  }
  {
    record.Load(ntfs::kMftRecord);
    File file(record);
    // By now recordsToRevisit_ has become the new MFT bitmap, with a bit for each record that
    // stays in use. Bits after the last record are written as zero.
    SaveBitmap(recordsToRevisit_, 0, true, file, ntfs::kBitmap, u"", Msg::Id::ResizerCorruptMftBitmap);
  }
  {
    record.Load(ntfs::kBitmapRecord);
    File file(record);
    // Bits after the last cluster are written as ones, so that nothing beyond the end of the
    // volume looks free.
    SaveBitmap(volumeBitmap_, 0xFF, true, file, ntfs::kData, u"", Msg::Id::ResizerCorruptBlockBitmap);
  }
  // The copy in memory has to follow what was just written.
  mftBitmap_.Assign(recordsToRevisit_);
  // Only files in the final pass are opened here: directories with sub-nodes or lost names, and
  // the two metadata files when affected.
  for (std::uint32_t n = finalPassRecords_.FindNthUsed(0, 0, mftRecordCount_); n != kNone32;
       n = finalPassRecords_.FindNthUsed(n + 1, 0, mftRecordCount_)) {
    record.Load(n);
    File file(record);
    DeleteFilesFromIndexes(file);
    record.Unload();
  }
}

// Overwrites the whole journal with 0xFF bytes, which NTFS takes for an empty log, so that no old
// change is replayed over the altered volume.
void NTFSProcessor::EmptyJournal(const StoredRunlist& logRuns) {
  const std::size_t batchSectors = std::max<std::size_t>(
      {kRemovalBatchBytes / sectorSize_, sectorsPerBlock_, std::max<std::size_t>(1, fileRecordSize_ / sectorSize_)});
  const std::uint64_t logClusters = logRuns.EndVcn();
  // The batch in whole clusters, at least one. With 512-byte sectors and 8 sectors per cluster, 16
  // MiB are 32,768 sectors or 4,096 clusters.
  const std::uint64_t piece = std::max<std::uint64_t>(1, batchSectors / sectorsPerBlock_);
  AlignedBuffer fill(static_cast<std::size_t>(std::min(piece, std::max<std::uint64_t>(1, logClusters)) * ClusterBytes()),
                     sectorSize_);
  std::memset(fill.Data(), 0xFF, fill.Size());
  for (std::uint64_t vcn = 0; vcn < logClusters; vcn += piece) {
    // The last piece may be shorter, and only that much of the buffer is written.
    const std::uint64_t n = std::min(piece, logClusters - vcn);
    WriteRunlistSectors(fill.Span().first(static_cast<std::size_t>(n * ClusterBytes())), logRuns,
                        vcn * sectorsPerBlock_, n * sectorsPerBlock_);
  }
}

// ---------------------------------------------------------------------------
// SaveBitmap

void NTFSProcessor::SaveBitmap(const Bitmap& bitmap, std::uint8_t fill, bool whole, File& file, std::uint32_t type,
                               std::u16string_view name, Common::MessageId errorKind) {
  // A bitmap in a resident attribute is changed inside its record; one stored in clusters is
  // written through its runlist. With `whole` set, every allocated cluster is written and padded
  // with `fill`; without it, just the clusters that hold bits.
  const std::uint32_t bits = bitmap.BitCount();
  const std::size_t bytes = (std::size_t{bits} + 7) / 8;
  const unsigned partial = bits % 8;
  // Copies the bitmap bytes of [from, from + out.size()) into out, `fill`
  // after the last bit.
  const auto copy = [&](std::span<std::uint8_t> out, std::size_t from) {
    std::memset(out.data(), fill, out.size());
    // Beyond the end of the bitmap the piece consists of filler alone.
    if (from >= bytes) return;
    const std::size_t n = std::min(out.size(), bytes - from);
    std::memcpy(out.data(), bitmap.Bits() + from, n);
    // In the last byte the unused high bits take the filler too. With 13 bits and a filler of 0xFF
    // the mask is 0x1F, so the second byte keeps its low five bits and gets its upper three set.
    if (partial != 0 && from + n == bytes) {
      const auto low = static_cast<std::uint8_t>((1u << partial) - 1);
      out[n - 1] = static_cast<std::uint8_t>((out[n - 1] & low) | (fill & ~low));
    }
  };
  const Attr a = file.FindAttr(type, 0, name);
  if (!a) RaiseStructureFault(CORVANE_HERE, errorKind);
  if (!a.Header().nonResident) {
    const auto value = ntfs::ResidentValue(a.Bytes());
    // The attribute is not enlarged here; one too small for the bitmap is reported as damaged.
    if (value.size() < bytes) RaiseStructureFault(CORVANE_HERE, errorKind);
    copy(value, 0);
    a.record->Save();
    return;
  }
  StoredRunlist runs;
  if (LoadRunlist(runs, file, type, name, errorKind) < bytes) RaiseStructureFault(CORVANE_HERE, errorKind);
  const std::uint64_t cluster = ClusterBytes();
  const std::uint64_t allocated = runs.EndVcn();
  // Without `whole` the length is rounded up to clusters: 5000 bytes at 4096 per cluster take two.
  const std::uint64_t clusters = whole ? allocated : (bytes + cluster - 1) / cluster;
  const std::uint64_t batch = std::max<std::uint64_t>(1, std::min<std::uint64_t>(allocated, kRemovalBatchBytes / cluster));
  AlignedBuffer buffer(static_cast<std::size_t>(std::min(batch, std::max<std::uint64_t>(clusters, 1)) * cluster),
                       sectorSize_);
  for (std::uint64_t c = 0; c < clusters; c += batch) {
    const std::uint64_t n = std::min(batch, clusters - c);
    const auto out = buffer.Span().first(static_cast<std::size_t>(n * cluster));
    copy(out, static_cast<std::size_t>(c * cluster));
    WriteRunlistSectors(out, runs, c * sectorsPerBlock_, n * sectorsPerBlock_);
  }
}

// ---------------------------------------------------------------------------
// Index rewrite

class NTFSProcessor::DeleteFromIndexTraverser : public IndexTraverser {
 public:
  // What the rewrite must know about one old entry without holding its bytes. An item's place in
  // the vector identifies it in all later steps, so the vector must not be reordered.
  struct Item {
    std::int64_t vcn = -1;      // the old block's VCN, -1 for the root
    std::int64_t child = -1;    // the old sub-node VCN, -1 without one
    std::uint32_t order = kNone32;  // rank of a kept entry in key order
    std::uint16_t size = 0;     // length without the sub-node pointer; 0 for last and excluded entries
    std::uint16_t position = 0;  // in its old node
    bool last = false;
  };

  DeleteFromIndexTraverser(NTFSProcessor& processor, ReferenceExtractor extractor)
      : p_(processor), extractor_(extractor) {}

  void ProcessRecord(std::int64_t vcn, std::span<const std::uint8_t> entry) override {
    Item item;
    item.vcn = vcn;
    const std::uint16_t flags = EntryFlags(entry);
    const std::uint16_t length = EntryHead(entry.data()).Length();
    const bool sub = (flags & ntfs::kIndexEntrySubnode) != 0;
    // In NTFS the sub-node pointer lies in the last 8 bytes of the entry. It is left out of the
    // size, because the new tree alone decides whether the entry needs one.
    if (sub) item.child = static_cast<std::int64_t>(ntfs::SubnodeVcn(entry.first(length)));
    item.size = static_cast<std::uint16_t>(sub ? length - 8 : length);
    // Counts entries within a node and starts at 0 when the VCN changes, which works because
    // TraverseIndex delivers each node's entries without interruption. OldEntry finds the entry
    // again by this number.
    if (!items.empty() && items.back().vcn == vcn) item.position = static_cast<std::uint16_t>(items.back().position + 1);
    if (flags & ntfs::kIndexEntryLast) {
      item.size = 0;
      item.last = true;
      // Every node has exactly one closing entry, so counting these counts the nodes, the root
      // included.
      ++nodeCount;
    } else if (p_.IsExcluded(extractor_(entry))) {
      // A size of zero keeps the entry out of the ranking, and thereby out of the new tree, while
      // its place in the old tree stays known.
      item.size = 0;
      excludedFound = true;
    }
    items.push_back(item);
  }

  void AttributeFound(const ntfs::AttributeHeader& h) override {
    if (h.type == ntfs::kIndexAllocation) allocationSize = h.dataSize;
    if (h.type == ntfs::kBitmap) bitmapNonResident = h.nonResident;
  }

  std::vector<Item> items;
  std::uint32_t nodeCount = 0;
  std::uint64_t allocationSize = 0;
  bool excludedFound = false;
  bool bitmapNonResident = false;

 private:
  NTFSProcessor& p_;
  ReferenceExtractor extractor_;
};

// Adds the cost of rewriting all indexes of this file to the running totals. It picks the same
// indexes as DeleteFilesFromIndexes.
void NTFSProcessor::CalculateDeleteFilesFromIndexes(File& file) {
  (void)CalculateDeleteFilesFromIndex(file, kI30, true);
  const std::uint32_t n = file.Base().RecordNumber();
  if (n == objIdRecord_) (void)CalculateDeleteFilesFromIndex(file, u"$O", true);
  if (n == reparseRecord_) (void)CalculateDeleteFilesFromIndex(file, u"$R", true);
}

// Gives an upper bound for the sectors that a rewrite of one index writes: the record with the
// root, the index bitmap and every block in use. With `account` set it is also added to the
// totals. An index that does not exist costs nothing.
std::uint64_t NTFSProcessor::CalculateDeleteFilesFromIndex(File& file, std::u16string_view name, bool account) {
  const Attr rootAttr = file.FindAttr(ntfs::kIndexRoot, 0, name);
  if (!rootAttr) return 0;
  // The sectors of one file record, at least one when a sector is larger than a record.
  const std::uint64_t r = std::max<std::uint32_t>(1, fileRecordSize_ / sectorSize_);
  const std::uint32_t children = CheckIndexRoot(rootAttr);
  const ntfs::IndexRootValue root =
      ntfs::DecodeIndexRoot(ntfs::ResidentValue(std::span<const std::uint8_t>(rootAttr.Bytes())));
  if (children == 0 && !(root.node.flags & ntfs::kIndexNodeHasChildren)) {
    // A root-only $I30 is cleaned with its record's update.
    const std::uint64_t sectors = account && name == kI30 ? 0 : r;
    if (account) indexRewriteSectors_ += sectors;
    return sectors;
  }
  std::uint64_t sectors = r;
  const std::uint32_t blockBytes = root.blockSize;
  const Attr allocation = file.FindAttr(ntfs::kIndexAllocation, 0, name);
  if (!allocation) throw CorruptIndex(CORVANE_HERE);
  const ntfs::AttributeHeader ah = allocation.Header();
  if (!ah.nonResident || ah.flags != 0 || ah.dataSize == 0 || ah.dataSize % blockBytes != 0 ||
      ah.dataSize / blockBytes > 0xFFFFFFFFu) {
    throw CorruptIndex(CORVANE_HERE);
  }
  const auto blocks = static_cast<std::uint32_t>(ah.dataSize / blockBytes);
  const Attr bitmapAttr = file.FindAttr(ntfs::kBitmap, 0, name);
  if (!bitmapAttr) throw CorruptIndex(CORVANE_HERE);
  if (bitmapAttr.Header().nonResident) {
    // The sectors needed for one bit per block, rounded up: 5000 blocks with 512-byte sectors give
    // 4999 / 4096 + 1 = 2.
    const std::uint64_t l = (std::uint64_t{blocks} - 1) / (8ull * sectorSize_) + 1;
    if (account) {
      sectors += l;
      // Keeps the rounding to clusters open for every cluster size of a power of two. The sum of
      // the first k slots is the padding for clusters of 2^k sectors. For l = 3, slot 0 gets 1,
      // slot 1 gets 0 and slot 2 gets 4: clusters of 4 sectors need 1 more sector, clusters of 8
      // need 5.
      for (std::uint32_t i = 0; i < 12; ++i) indexBitmapPadding_[i] += (0 - l) & (1ull << i);
    } else {
      // The bitmap is written in whole clusters of this volume.
      sectors += (l + sectorsPerBlock_ - 1) / sectorsPerBlock_ * sectorsPerBlock_;
    }
  } else {
    sectors += r;
  }
  Bitmap inUse;
  LoadBitmap(inUse, blocks, true, file, ntfs::kBitmap, name, Msg::Id::ResizerCorruptIndex);
  const std::uint32_t m = inUse.CountUsed(0, blocks);
  if (m == 0) throw CorruptIndex(CORVANE_HERE);
  // Each block in use is counted once, since the rewrite either fills it anew or empties it.
  const std::uint64_t total = sectors + std::uint64_t{m} * (blockBytes / sectorSize_);
  if (account) indexRewriteSectors_ += total;
  return total;
}

// The flag is shared by all indexes of the file, so a file with several unusable indexes yields a
// single warning.
void NTFSProcessor::DeleteFilesFromIndexes(File& file) {
  bool failed = false;
  DeleteFilesFromIndex(file, kI30, FileRefFromIndexEntry, failed);
  const std::uint32_t n = file.Base().RecordNumber();
  if (n == objIdRecord_) DeleteFilesFromIndex(file, u"$O", FileRefFromObjectId, failed);
  if (n == reparseRecord_) DeleteFilesFromIndex(file, u"$R", FileRefFromReparsePoint, failed);
  if (!failed) return;
  // The folder keeps its old index: the operation goes on, and the user is
  // told which folder to have checked.
  const Common::Error warning = Windows::MakeNamedFieldsError(
      CORVANE_HERE, Msg::Id::NtfsExclusionsFailed, Common::LocalizeText(Msg::NtfsExclusionsFailed),
      {Windows::NamedField::Number("fileid", file.Base().GetFileRef())}, "fileid,$module");
  progress_.ReportError(warning);
}

// The rewrite of one index whose B-tree lost entries: the kept entries are
// ranked in key order, packed into levels and nodes, and written into the
// blocks the index already owns, root last.
class NTFSProcessor::IndexRewrite {
 public:
  using Item = DeleteFromIndexTraverser::Item;

  // Reads the root as it is now; `items` are the old tree's entries in walk
  // order, filled by the caller's traverser before the first step.
  IndexRewrite(NTFSProcessor& processor, File& file, std::u16string_view name, std::vector<Item>& items)
      : p_(processor), file_(file), name_(name), items_(items) {
    const Attr root = file.FindAttr(ntfs::kIndexRoot, 0, name);
    large_ = p_.CheckIndexRoot(root) != 0;
    const auto rootBytes = root.Bytes();
    // The root is copied because later steps load or change the record that holds it. The saved
    // value is a view into this copy, so the copy must not be resized or replaced while the object
    // lives.
    savedRoot_.assign(rootBytes.begin(), rootBytes.end());
    const ntfs::AttributeHeader rootHeader = ntfs::DecodeAttributeHeader(savedRoot_);
    savedValue_ = ntfs::ResidentValue(std::span<const std::uint8_t>(savedRoot_));
    const ntfs::IndexRootValue rootValue = ntfs::DecodeIndexRoot(savedValue_);
    blockBytes_ = rootValue.blockSize;
    vcnsPerBlock_ = rootValue.clustersPerBlock;
    const ntfs::FileRecordHeader rh = root.record->Header();
    // The largest value the new root may have: the free bytes of its record plus the present
    // attribute, less the part in front of the value. With 1024 allocated, 600 in use, an
    // attribute of 200 and a value offset of 32, that is 592.
    rootRoom_ = std::uint64_t{rh.bytesAllocated} - rh.bytesInUse + rootHeader.length - rootHeader.valueOffset;
    blockSectors_ = blockBytes_ / p_.sectorSize_;
    readBlock_.Allocate(large_ ? blockBytes_ : p_.sectorSize_, p_.sectorSize_);
  }

  bool Large() const { return large_; }
  const Bitmap& NewBitmap() const { return newBitmap_; }

  // In-order walk of the old tree: gives every kept entry its rank in key
  // order and proves that every block is reached exactly once from the root.
  // False when it is not.
  bool RankKeptEntries();
  // Kept entries in key order, all on level 0; then levels: pack each level
  // into as few blocks as possible (then the fewest separator bytes); the
  // separators form the next level, until one fits into the root.
  void PackLevels();
  // The new tree in key order: before a separator of level L the last
  // entries that close the nodes of levels below it, and at the end those
  // of every level up to the root.
  void LayOutTree();
  // Node numbers: the root's entries first, then the nodes level by level
  // from the root down, each node's entries in key order.
  void NumberNodes();
  // Blocks: node n goes to the lowest free block whose old entries are all
  // taken by nodes up to n + lag; a block is written lag nodes after it was
  // built, so no block is overwritten before its entries were read.
  void PlaceBlocks();
  // The root's value with its entries.
  std::vector<std::uint8_t> BuildRoot();
  // The blocks, each written `lag` nodes after it was built.
  void WriteBlocks();
  // Blocks the old tree used and the new one does not are emptied, so that
  // no reader that scans every block finds the left-out names there; the
  // estimate has room for as many blocks as the old tree used.
  void EmptySpareBlocks(std::uint32_t oldNodeCount);
  // The new root, in the record that holds it.
  void StoreRoot(const std::vector<std::uint8_t>& newRoot);

 private:
  struct NewItem {
    std::size_t source = SIZE_MAX;  // the old item, SIZE_MAX for a new last entry
    // Height above the leaves, where 0 is a leaf entry.
    std::uint32_t level = 0;
    // The final position in tree_, assigned by NumberNodes and used as its sort key.
    std::uint64_t unique = 0;
    // The number of the new node that holds the entry; -1 stands for the root.
    std::int64_t node = -1;
    // The number of the new node below the entry, not a VCN; nodeVcn_ translates it once the
    // blocks are placed. It is -1 for leaf entries.
    std::int64_t child = -1;
  };

  // An old entry without its sub-node pointer; old blocks are read one at a
  // time.
  std::span<const std::uint8_t> OldEntry(const Item& item);
  // Appends the entries of one node after its header at `out[headerAt]`.
  std::uint32_t Fill(std::span<std::uint8_t> out, std::size_t headerAt, std::size_t begin, std::size_t end);
  // A node image with its header; `begin` == `end` makes an empty leaf.
  AlignedBuffer Build(std::int64_t vcn, std::size_t begin, std::size_t end);
  void WriteOldest();

  NTFSProcessor& p_;
  File& file_;
  std::u16string_view name_;
  std::vector<Item>& items_;
  bool large_ = false;
  std::vector<std::uint8_t> savedRoot_;
  std::span<const std::uint8_t> savedValue_;
  std::uint32_t blockBytes_ = 0;
  std::uint32_t vcnsPerBlock_ = 0;
  std::uint64_t rootRoom_ = 0;
  std::uint32_t blockSectors_ = 0;

  // Indexes into items_, in key order; level_ runs parallel to it.
  std::vector<std::size_t> kept_;
  std::vector<std::uint32_t> level_;
  std::uint32_t rootLevel_ = 0;
  std::vector<NewItem> tree_;
  std::uint64_t newNodes_ = 0;
  std::size_t rootEnd_ = 0;  // the root's entries are tree_[0, rootEnd_)

  std::uint64_t blocks_ = 0;
  std::uint64_t lag_ = 0;
  std::vector<std::int64_t> nodeVcn_;
  Bitmap newBitmap_;
  StoredRunlist allocationRuns_;
  AlignedBuffer readBlock_;
  // The VCN of the block held in readBlock_, or -1 when its content must not be used.
  std::int64_t readVcn_ = -1;
  // Nodes that are built but not yet on disk, oldest first. Holding them back protects old blocks
  // whose entries are still needed.
  std::deque<std::pair<std::int64_t, AlignedBuffer>> waiting_;
};

bool NTFSProcessor::IndexRewrite::RankKeptEntries() {
  std::vector<Item>& items = items_;
  // Ascending by VCN, because TraverseIndex visits the blocks in that order; the binary search
  // below depends on it.
  std::vector<std::pair<std::int64_t, std::size_t>> blockFirst;  // (vcn, first item)
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].vcn >= 0 && (i == 0 || items[i - 1].vcn != items[i].vcn)) blockFirst.emplace_back(items[i].vcn, i);
  }
  std::vector<bool> entered(blockFirst.size(), false);
  std::vector<std::size_t> stack;
  std::size_t i = 0;
  std::size_t count = 0;
  std::uint32_t order = 0;
  // True when the current entry's sub-node has still to be visited, false when the walk has just
  // come back from it.
  bool fresh = true;
  bool consistent = !items.empty();
  while (consistent) {
    Item& it = items[i];
    // Everything below an entry sorts before it, so the child is walked first. A child that does
    // not exist or was entered before ends the walk, which also breaks any cycle.
    if (fresh && it.child >= 0) {
      const auto found = std::lower_bound(blockFirst.begin(), blockFirst.end(), std::make_pair(it.child, std::size_t{0}));
      if (found == blockFirst.end() || found->first != it.child || entered[found - blockFirst.begin()] ||
          stack.size() >= items.size()) {
        consistent = false;
        break;
      }
      entered[found - blockFirst.begin()] = true;
      stack.push_back(i);
      i = found->second;
      continue;
    }
    // Counts each entry once, ranked or not. For a root with K above block 0 and its closing entry
    // above block 4, where the blocks hold A and Z, the ranks are A 0, K 1, Z 2 and the count is 6
    // with the three closing entries.
    ++count;
    if (it.size != 0) it.order = order++;
    if (!it.last) {
      // A node has to end with a closing entry; running into the next node's items means it lacks
      // one.
      if (i + 1 >= items.size() || items[i + 1].vcn != it.vcn) {
        consistent = false;
        break;
      }
      ++i;
      fresh = true;
      continue;
    }
    if (stack.empty()) break;
    // The node below is finished, so the walk returns to the entry that led there and counts it,
    // without descending again.
    i = stack.back();
    stack.pop_back();
    fresh = false;
  }
  // Equal counts show that no block was left unreached from the root.
  return consistent && count == items.size();
}

void NTFSProcessor::IndexRewrite::PackLevels() {
  const std::vector<Item>& items = items_;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].order != kNone32) kept_.push_back(i);
  }
  std::sort(kept_.begin(), kept_.end(), [&](std::size_t a, std::size_t b) { return items[a].order < items[b].order; });
  level_.assign(kept_.size(), 0);

  // The bytes one block has for entries, after its headers and update sequence array, rounded down
  // to a multiple of 8. For 4096 bytes it is 4096 - 16 - 42 = 4038, which becomes 4032.
  const std::uint64_t room = (blockBytes_ - 2 * (blockBytes_ / 512) - 42) & ~std::uint64_t{7};
  for (std::uint32_t k = 0;; ++k) {
    if (k > 64) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntIndexSize);
    std::vector<std::size_t> ids;
    for (std::size_t j = 0; j < kept_.size(); ++j) {
      if (level_[j] == k) ids.push_back(j);
    }
    // Above the leaves every entry, the closing one included, carries an 8-byte pointer to its
    // child.
    const std::uint64_t extra = k > 0 ? 8 : 0;
    const std::uint64_t lastEntry = kIndexLastEntryBytes + extra;
    const auto weight = [&](std::size_t j) { return std::uint64_t{items[kept_[ids[j]]].size} + extra; };
    const std::size_t m = ids.size();
    std::uint64_t total = lastEntry;
    std::size_t fit = 0;
    while (fit < m && total + weight(fit) <= room) total += weight(fit++);
    if (fit == m) {
      // The 32 bytes are the index root header and the node header, 16 each, which the root's
      // value holds besides its entries.
      if (total + 32 <= rootRoom_) {
        rootLevel_ = k;
        break;
      }
      // The level fits one block but not the root. The next round finds no entries on its level,
      // so the root becomes a single closing entry that points to this block.
      continue;  // one node; the next level is empty
    }
    constexpr std::uint64_t kInfinite = ~std::uint64_t{0};
    // cost[i] is the cheapest way to pack entries 0 to i, with choice[i] as the last separator
    // used. The upper 32 bits count separators and the lower ones their bytes, so fewer nodes win
    // first. The first `fit` entries cost nothing because one node holds them.
    std::vector<std::uint64_t> cost(m, kInfinite);
    std::vector<std::size_t> choice(m, 0);
    for (std::size_t i = 0; i < fit; ++i) cost[i] = 0;
    for (std::size_t i = fit; i < m; ++i) {
      std::uint64_t sum = lastEntry;
      // Tries j as the separator with entries j + 1 to i in the last node. With room 100, a
      // closing entry of 16 and five entries of 30, two fit a node; for i = 4, j = 2 gives one
      // separator and j = 3 would need two, so the nodes hold 0, 1 and 3, 4. The search stops when
      // the last node overflows, since it only gets fuller.
      for (std::size_t j = i; j-- > 1;) {
        sum += weight(j + 1);
        if (sum > room) break;
        if (cost[j - 1] == kInfinite) continue;
        const std::uint64_t candidate = cost[j - 1] + (std::uint64_t{1} << 32) + weight(j);
        if (candidate < cost[i]) {
          cost[i] = candidate;
          choice[i] = j;
        }
      }
    }
    // No division into nodes fits, so the index cannot be rebuilt with this block size.
    if (cost[m - 1] == kInfinite) throw CorruptIndex(CORVANE_HERE);
    // Follows the choices back from the last entry and raises each separator by one level, until
    // the rest fits the first node.
    for (std::size_t i = m - 1; i >= fit;) {
      const std::size_t j = choice[i];
      level_[ids[j]] = k + 1;
      if (j == 0) break;
      i = j - 1;
    }
  }
}

void NTFSProcessor::IndexRewrite::LayOutTree() {
  tree_.reserve(items_.size());
  for (std::size_t j = 0; j < kept_.size(); ++j) {
    // A separator ends one node on each level below its own. With levels 0 0 1 0 0 and the root on
    // level 1, the result is two entries, a closing entry, the separator, two entries, a closing
    // entry, and the root's closing entry.
    for (std::uint32_t l = 0; l < level_[j]; ++l) tree_.push_back({SIZE_MAX, l});
    tree_.push_back({kept_[j], level_[j]});
  }
  for (std::uint32_t l = 0; l <= rootLevel_; ++l) tree_.push_back({SIZE_MAX, l});
  // Removing entries must not make the tree larger than the old one, as it has to fit the blocks
  // already owned.
  if (tree_.size() > items_.size()) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntIndexGrew);
}

void NTFSProcessor::IndexRewrite::NumberNodes() {
  std::uint64_t unique = 0;
  for (NewItem& t : tree_) {
    if (t.level == rootLevel_) t.unique = unique++;
  }
  std::int64_t counter = 0;
  // In key order the entries of a node come just before the parent entry that points to them. So
  // they take the current counter as their node, and the parent entry then takes the same number
  // as its child and moves the counter on. One separator between two leaves yields nodes 0 and 1.
  for (std::int64_t l = static_cast<std::int64_t>(rootLevel_) - 1; l >= 0; --l) {
    for (NewItem& t : tree_) {
      if (t.level == static_cast<std::uint32_t>(l)) {
        t.unique = unique++;
        t.node = counter;
      } else if (t.level == static_cast<std::uint32_t>(l + 1)) {
        t.child = counter++;
      }
    }
  }
  newNodes_ = static_cast<std::uint64_t>(counter);
  // From here on tree_ is in writing order, root first and each node in one piece, and no longer
  // in key order.
  std::sort(tree_.begin(), tree_.end(), [](const NewItem& a, const NewItem& b) { return a.unique < b.unique; });
}

void NTFSProcessor::IndexRewrite::PlaceBlocks() {
  nodeVcn_.assign(newNodes_, -1);
  if (large_) {
    const std::uint64_t size =
        p_.LoadRunlist(allocationRuns_, file_, ntfs::kIndexAllocation, name_, Msg::Id::ResizerCorruptIndex);
    if (size == 0 || size % blockBytes_ != 0 || size / blockBytes_ > 0xFFFFFFFFu) throw CorruptIndex(CORVANE_HERE);
    blocks_ = size / blockBytes_;
  }
  // An index without sub-nodes has no blocks, so this also demands that its new tree fits into the
  // root.
  if (newNodes_ > blocks_) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntIndexBuffersExceed);
  if (!large_) return;
  // For each old block, the highest number of a new node that takes an entry from it. The root's
  // entries have node -1 and do not raise it, because the root is built before any block is
  // written.
  std::vector<std::int64_t> need(blocks_, 0);
  for (const NewItem& t : tree_) {
    if (t.source == SIZE_MAX || items_[t.source].vcn < 0) continue;
    const std::uint64_t b = static_cast<std::uint64_t>(items_[t.source].vcn) / vcnsPerBlock_;
    if (b >= blocks_) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntIndexVcnRange);
    need[b] = std::max(need[b], t.node);
  }
  std::vector<std::int64_t> sorted = need;
  std::sort(sorted.begin(), sorted.end());
  for (std::uint64_t i = 0; i < newNodes_; ++i) {
    // The smallest delay that leaves a free block for each node. Needs of 2, 2 and 0 sort to 0, 2,
    // 2, and node 1 then asks for 2 - 1 = 1. With lag 1, node 0 goes to block 2, node 1 to block 0
    // and node 2 to block 1.
    lag_ = std::max<std::uint64_t>(lag_, sorted[i] > static_cast<std::int64_t>(i) ? sorted[i] - i : 0);
  }
  newBitmap_.Create(static_cast<std::uint32_t>(blocks_));
  for (std::uint64_t n = 0; n < newNodes_; ++n) {
    std::uint64_t b = 0;
    while (b < blocks_ && (newBitmap_.IsSet(static_cast<std::uint32_t>(b)) ||
                           need[b] > static_cast<std::int64_t>(n + lag_))) {
      ++b;
    }
    if (b == blocks_) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntIndexAllocate);
    newBitmap_.Set(static_cast<std::uint32_t>(b), true);
    nodeVcn_[n] = static_cast<std::int64_t>(b * vcnsPerBlock_);
  }
}

// Fetches the bytes of an old entry by its node and position. The returned span points into the
// saved root or the single block buffer, so it has to be copied before another old entry is asked
// for.
std::span<const std::uint8_t> NTFSProcessor::IndexRewrite::OldEntry(const Item& item) {
  std::span<const std::uint8_t> node;
  std::uint32_t nodeSize;
  if (item.vcn < 0) {
    node = savedValue_.subspan(ntfs::kIndexRootHeaderOffset);
    nodeSize = static_cast<std::uint32_t>(node.size());
  } else {
    if (item.vcn != readVcn_) {
      // Invalidated before the read, so that a failed read or check does not leave a VCN that
      // matches half-loaded content.
      readVcn_ = -1;
      p_.ReadRunlistSectors(readBlock_.Span(), allocationRuns_,
                            static_cast<std::uint64_t>(item.vcn) / vcnsPerBlock_ * blockSectors_, blockSectors_);
      if (!OldBlockValid(readBlock_.Span(), static_cast<std::uint64_t>(item.vcn))) throw CorruptIndex(CORVANE_HERE);
      (void)p_.CheckIndexBuffer(readBlock_.Span().subspan(ntfs::kIndexBlockHeaderOffset),
                                blockBytes_ - static_cast<std::uint32_t>(ntfs::kIndexBlockHeaderOffset), vcnsPerBlock_,
                                nullptr);
      readVcn_ = item.vcn;
    }
    node = readBlock_.Span().subspan(ntfs::kIndexBlockHeaderOffset);
    nodeSize = blockBytes_ - static_cast<std::uint32_t>(ntfs::kIndexBlockHeaderOffset);
  }
  std::size_t at = ntfs::DecodeIndexNodeHeader(node).firstEntryOffset;
  for (std::uint32_t p = 0;; ++p) {
    if (at + ntfs::kIndexEntryHeaderSize > nodeSize) throw CorruptIndex(CORVANE_HERE);
    const auto entry = node.subspan(at, EntryHead(node.data() + at).Length());
    if (p == item.position) {
      if (IsLastEntry(entry)) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntIndexRecordNotFound);
      const bool sub = (EntryFlags(entry) & ntfs::kIndexEntrySubnode) != 0;
      // The size noted during the walk must match what is read now; a difference means the block
      // is no longer the one that was walked.
      if (entry.size() - (sub ? 8 : 0) != item.size) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntIndexRecordSize);
      // Cuts off the old sub-node pointer at the end, which refers to the old tree.
      return entry.first(item.size);
    }
    if (IsLastEntry(entry)) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntIndexRecordNotFound);
    at += entry.size();
  }
}

// Expects a node header already encoded at `headerAt`, because the position of the first entry is
// taken from there. Writes the entries tree_[begin, end) one after another and completes the
// header.
std::uint32_t NTFSProcessor::IndexRewrite::Fill(std::span<std::uint8_t> out, std::size_t headerAt, std::size_t begin,
                                                std::size_t end) {
  ntfs::IndexNodeHeader header = ntfs::DecodeIndexNodeHeader(out.subspan(headerAt));
  std::size_t at = headerAt + header.firstEntryOffset;
  for (std::size_t t = begin; t < end; ++t) {
    const NewItem& n = tree_[t];
    std::size_t length;
    if (n.source == SIZE_MAX) {
      length = kIndexLastEntryBytes;
      if (at + length + 8 > out.size()) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntIndexSize);
      std::memset(out.data() + at, 0, length);
      const auto head = EntryHead(out.data() + at);
      head.SetLength(static_cast<std::uint16_t>(length));
      head.SetFlags(ntfs::kIndexEntryLast);
    } else {
      const auto entry = OldEntry(items_[n.source]);
      length = entry.size();
      if (at + length + 8 > out.size()) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntIndexSize);
      std::memcpy(out.data() + at, entry.data(), length);
      const auto head = EntryHead(out.data() + at);
      // The flag and length of the old tree are reset first; the pointer is added again below if
      // the entry has a child in the new tree.
      head.SetFlags(static_cast<std::uint16_t>(EntryFlags(entry) & ~ntfs::kIndexEntrySubnode));
      head.SetLength(static_cast<std::uint16_t>(length));
    }
    if (n.child >= 0) {
      // The child's VCN comes from PlaceBlocks, which therefore has to run before any node is
      // built.
      ntfs::SetSubnodeVcn(out.subspan(at, length + 8), static_cast<std::uint64_t>(nodeVcn_[n.child]));
      length += 8;
      const auto head = EntryHead(out.data() + at);
      head.SetLength(static_cast<std::uint16_t>(length));
      head.SetFlags(static_cast<std::uint16_t>(head.Flags() | ntfs::kIndexEntrySubnode));
    }
    at += length;
  }
  header.bytesInUse = static_cast<std::uint32_t>(at - headerAt);
  // The root is handed in with an allocated size of 0 and gets exactly what it uses; a block has
  // its fixed size set beforehand.
  if (header.bytesAllocated == 0) header.bytesAllocated = header.bytesInUse;
  ntfs::EncodeIndexNodeHeader(header, out.subspan(headerAt));
  return header.bytesInUse;
}

std::vector<std::uint8_t> NTFSProcessor::IndexRewrite::BuildRoot() {
  while (rootEnd_ < tree_.size() && tree_[rootEnd_].node == -1) ++rootEnd_;
  // The buffer is made larger than the root may become and is cut to its true length at the end.
  std::vector<std::uint8_t> newRoot(ntfs::kIndexRootHeaderOffset + rootRoom_ + blockBytes_, 0);
  std::memcpy(newRoot.data(), savedValue_.data(), ntfs::kIndexRootHeaderOffset);
  ntfs::IndexNodeHeader header;
  header.firstEntryOffset = 16;
  // The entries of one node lie on one level, so the first one tells whether they all have
  // children.
  header.flags = tree_[0].child >= 0 ? ntfs::kIndexNodeHasChildren : 0;
  ntfs::EncodeIndexNodeHeader(header, std::span<std::uint8_t>(newRoot).subspan(ntfs::kIndexRootHeaderOffset));
  const std::uint32_t rootInUse = Fill(newRoot, ntfs::kIndexRootHeaderOffset, 0, rootEnd_);
  newRoot.resize(ntfs::kIndexRootHeaderOffset + rootInUse);
  return newRoot;
}

AlignedBuffer NTFSProcessor::IndexRewrite::Build(std::int64_t vcn, std::size_t begin, std::size_t end) {
  AlignedBuffer image(blockBytes_, p_.sectorSize_);
  std::memset(image.Data(), 0, blockBytes_);
  const auto bytes = image.Span();
  const auto head = Codec::ViewOver<ntfs::IndexBlockHeadView>(bytes.data());
  head.SetMagic(ntfs::kIndexMagic);
  head.SetUsaOffset(kBlockUsaOffset);
  // One word per stride and one for the sequence number itself: 4096 bytes in strides of 512 give
  // 9.
  const auto usaCount = static_cast<std::uint16_t>(blockBytes_ / ntfs::kFixupStride + 1);
  head.SetUsaCount(usaCount);
  head.SetVcn(static_cast<std::uint64_t>(vcn));
  ntfs::IndexNodeHeader header;
  // The first multiple of 8 behind the update sequence array, counted from the node header. With 9
  // words it is (18 + 23) & ~7 = 40, which is byte 64 of the block.
  header.firstEntryOffset = (2u * usaCount + 23) & ~7u;
  header.bytesAllocated = blockBytes_ - static_cast<std::uint32_t>(ntfs::kIndexBlockHeaderOffset);
  header.flags = begin < end && tree_[begin].child >= 0 ? ntfs::kIndexNodeHasChildren : 0;
  ntfs::EncodeIndexNodeHeader(header, bytes.subspan(ntfs::kIndexBlockHeaderOffset));
  if (begin < end) {
    (void)Fill(bytes, ntfs::kIndexBlockHeaderOffset, begin, end);
  } else {
    const auto last = EntryHead(bytes.data() + ntfs::kIndexBlockHeaderOffset + header.firstEntryOffset);
    last.SetLength(kIndexLastEntryBytes);
    last.SetFlags(ntfs::kIndexEntryLast);
    header.bytesInUse = header.firstEntryOffset + kIndexLastEntryBytes;
    ntfs::EncodeIndexNodeHeader(header, bytes.subspan(ntfs::kIndexBlockHeaderOffset));
  }
  // Has to come last: the fixups replace the end of each stride, and a later change there would
  // damage the block.
  if (!ntfs::ApplyFixups(bytes)) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntUnpatch);
  return image;
}

void NTFSProcessor::IndexRewrite::WriteOldest() {
  auto& [vcn, image] = waiting_.front();
  p_.WriteRunlistSectors(image.Span(), allocationRuns_, static_cast<std::uint64_t>(vcn) / vcnsPerBlock_ * blockSectors_,
                         blockSectors_);
  // The entry is removed after the write, because `vcn` and `image` refer to it.
  waiting_.pop_front();
  p_.AdvanceProgress();
}

void NTFSProcessor::IndexRewrite::WriteBlocks() {
  for (std::size_t begin = rootEnd_; begin < tree_.size();) {
    std::size_t end = begin;
    while (end < tree_.size() && tree_[end].node == tree_[begin].node) ++end;
    const std::int64_t vcn = nodeVcn_[tree_[begin].node];
    waiting_.emplace_back(vcn, Build(vcn, begin, end));
    // Once more than `lag_` nodes wait, the oldest is written. With a lag of 1, node 0 reaches the
    // disk after node 1 was built, and so after node 1 has copied its entries from the old blocks.
    if (waiting_.size() > lag_) WriteOldest();
    begin = end;
  }
  while (!waiting_.empty()) WriteOldest();
}

void NTFSProcessor::IndexRewrite::EmptySpareBlocks(std::uint32_t oldNodeCount) {
  if (!large_) return;
  // The old count includes the root, which is no block. With 6 old nodes and 3 new ones there are
  // 2 blocks to empty, so together with WriteBlocks no more blocks are written than the old tree
  // had.
  std::uint64_t spareBlocks = oldNodeCount > newNodes_ ? oldNodeCount - 1 - newNodes_ : 0;
  for (std::size_t i = 0; i < items_.size() && spareBlocks > 0; ++i) {
    // Takes each old block once, at its first item, and passes over the root's items.
    if (items_[i].vcn < 0 || (i > 0 && items_[i - 1].vcn == items_[i].vcn)) continue;
    const std::uint64_t b = static_cast<std::uint64_t>(items_[i].vcn) / vcnsPerBlock_;
    if (b >= blocks_ || newBitmap_.IsSet(static_cast<std::uint32_t>(b))) continue;
    // WriteBlocks has left the queue empty, so the block added here is the one written by the next
    // call.
    waiting_.emplace_back(items_[i].vcn, Build(items_[i].vcn, 0, 0));
    WriteOldest();
    --spareBlocks;
  }
}

void NTFSProcessor::IndexRewrite::StoreRoot(const std::vector<std::uint8_t>& newRoot) {
  // Looked up again because other records may have been loaded since the constructor saw the root.
  const Attr again = file_.FindAttr(ntfs::kIndexRoot, 0, name_);
  if (!again || again.Header().nonResident) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntIndexRootGone);
  const std::uint16_t valueOffset = again.Header().valueOffset;
  // Resizing may move the attribute, so the returned offset is used from here on, and the value is
  // copied only after there is room for it.
  const std::size_t offset = again.record->ResizeAttribute(
      again.offset, static_cast<std::uint32_t>(valueOffset + newRoot.size()), false);
  std::uint8_t* attr = again.record->Data().data() + offset;
  Codec::ViewOver<ntfs::ResidentAttributeView>(attr).SetValueLength(static_cast<std::uint32_t>(newRoot.size()));
  std::memcpy(attr + valueOffset, newRoot.data(), newRoot.size());
  again.record->Save();
}

void NTFSProcessor::DeleteFilesFromIndex(File& file, std::u16string_view name, ReferenceExtractor extractor,
                                         bool& failed) {
  if (!file.FindAttr(ntfs::kIndexRoot, 0, name)) return;
  const std::uint64_t estimate = CalculateDeleteFilesFromIndex(file, name, false);
  const std::uint64_t writtenBefore = sectorsWritten_;
  // Progress and the copy's sector count advance by the estimate whether the
  // index is rewritten or kept.
  const auto account = [&] {
    // Writing more than estimated would break the sector total announced in advance, so it counts
    // as an internal error.
    if (sectorsWritten_ - writtenBefore > estimate) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntIndexSize);
    sectorsWritten_ = writtenBefore + estimate;
    AdvanceProgress();
  };
  DeleteFromIndexTraverser walk(*this, extractor);
  // Created before the walk, while the root is still as found; it holds a reference to the item
  // list that TraverseIndex then fills.
  IndexRewrite rewrite(*this, file, name, walk.items);
  TraverseIndex(file, name, walk);
  // No entry of this index is excluded, so nothing is written.
  if (!walk.excludedFound) {
    account();
    return;
  }
  // Nothing has been written yet at this point, so an index whose tree does not hang together
  // stays exactly as it was and is reported by the caller.
  if (!rewrite.RankKeptEntries()) {
    failed = true;
    account();
    return;
  }
  rewrite.PackLevels();
  rewrite.LayOutTree();
  rewrite.NumberNodes();
  rewrite.PlaceBlocks();
  // The root is built before any block is written, because its new entries may come from old
  // blocks that WriteBlocks overwrites.
  const std::vector<std::uint8_t> newRoot = rewrite.BuildRoot();
  rewrite.WriteBlocks();
  rewrite.EmptySpareBlocks(walk.nodeCount);
  if (rewrite.Large()) {
    SaveBitmap(rewrite.NewBitmap(), 0, false, file, ntfs::kBitmap, name, Msg::Id::ResizerCorruptIndex);
  }
  // Stored after the blocks and their bitmap, so that the new root does not point to blocks that
  // are not on disk yet.
  rewrite.StoreRoot(newRoot);
  account();
}

}  // namespace resizer
