// Files whose records no longer hold their run lists after the placement.
// The verify pass hands each such file to SplitFile before anything is
// written: its attributes, with their new run lists, are spread over the base
// record and as many extension records as they need, an attribute list names
// them (in the base record, or in clusters of its own when it does not fit
// there), and records the file no longer needs are given back. The new record
// images and list clusters wait as patches and are written once the data has
// moved, so that the copy reads every record as it was.
//
// What is not split here raises FullCopyingRequired, and the placement then
// packs every used cluster in order from cluster 0, which never lengthens a
// run list: the system files other than $MFT (their records are found by
// number), compressed attributes (their extents must start on compression
// units), a file that needs more records than $MFT has free, a list for
// which no free cluster is left.
#include <algorithm>
#include <iterator>
#include <list>
#include <cstring>

#include "core/resizer/ntfs/ntfs_processor.h"
#include "messages/core_resizer_ntfs.h"

namespace resizer {

namespace ntfs = Codec::Ntfs;

namespace {

constexpr std::uint32_t kUnassigned = ~0u;
// Extension records are taken from here on: the records below are reserved
// for the system files and for the first extension records of $MFT.
constexpr std::uint32_t kFirstFreeExtension = 24;
// The extension record $MFT takes when it gets its first one: its records
// are found through $MFT's first extent, which maps every record up to it.
constexpr std::uint32_t kMftExtensionRecord = 15;
// An attribute list longer than this many clusters is not a list.
constexpr std::uint64_t kHugeListVcn = 0x1FFFFFFF;
// The class of small structures that counts non-resident attribute lists.
constexpr std::size_t kAttrListClass = 11;

}  // namespace

// One attribute of the file being split: a copy of its bytes (length a
// multiple of 8) and the index of the record it goes to.
struct NTFSProcessor::SplitNode {
  std::vector<std::uint8_t> bytes;
  std::uint32_t record = kUnassigned;

  ntfs::AttributeHeader Header() const { return ntfs::DecodeAttributeHeader(bytes); }
  std::u16string Name() const { return ntfs::AttributeName(bytes); }
  std::uint32_t Length() const { return static_cast<std::uint32_t>(bytes.size()); }
};

namespace {

using Node = NTFSProcessor::SplitNode;

// The attribute header at the start of a node, in place.
ntfs::AttributeHeadView HeadOf(Node& node) { return Codec::ViewOver<ntfs::AttributeHeadView>(node.bytes.data()); }

// The end of the consecutive extents of the attribute at `i` (same type and
// name, all non-resident), and whether that attribute is non-resident.
std::pair<std::size_t, bool> ExtentRange(std::span<const Node> nodes, std::size_t i) {
  const ntfs::AttributeHeader h = nodes[i].Header();
  if (!h.nonResident) return {i + 1, false};
  const std::u16string name = nodes[i].Name();
  std::size_t j = i + 1;
  while (j < nodes.size() && nodes[j].Header().type == h.type && nodes[j].Header().nonResident &&
         nodes[j].Name() == name) {
    ++j;
  }
  return {j, true};
}

// Whether `node` continues the attribute of `previous` (the extent after it).
bool IsLaterExtent(const Node& previous, const Node& node) {
  const ntfs::AttributeHeader p = previous.Header();
  const ntfs::AttributeHeader h = node.Header();
  return h.nonResident && p.nonResident && h.startVcn != 0 && h.type == p.type && previous.Name() == node.Name();
}

std::uint32_t RoundUp8(std::uint64_t n) { return static_cast<std::uint32_t>((n + 7) & ~std::uint64_t{7}); }

std::uint16_t NextSequence(std::uint16_t sequence) {
  const std::uint16_t next = static_cast<std::uint16_t>(sequence + 1);
  return next ? next : 1;
}

// Mapping pairs cut into pieces of at most `room` bytes (the terminator
// included); each piece starts over from cluster 0, as every extent's pairs
// do.
class PieceEncoder {
 public:
  struct Piece {
    std::uint64_t startVcn = 0;
    std::uint64_t endVcn = 0;
    std::vector<std::uint8_t> pairs;
  };

  explicit PieceEncoder(std::size_t room) : room_(room) { pieces_.emplace_back(); }

  void Add(std::uint64_t lcn, std::uint64_t length) {
    const bool sparse = lcn == ntfs::kSparseLcn;
    std::uint8_t entry[1 + 8 + 8];
    Piece* piece = &pieces_.back();
    std::size_t size = Encode(entry, lcn, length, sparse);
    if (piece->pairs.size() + size + 1 > room_) {
      if (piece->pairs.empty()) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntNothingToSplit);
      Break();
      piece = &pieces_.back();
      size = Encode(entry, lcn, length, sparse);
    }
    piece->pairs.insert(piece->pairs.end(), entry, entry + size);
    piece->endVcn += length;
    if (!sparse) lastLcn_ = static_cast<std::int64_t>(lcn);
  }

  // The next run starts a new piece.
  void Break() {
    if (pieces_.back().pairs.empty()) return;
    Piece next;
    next.startVcn = next.endVcn = pieces_.back().endVcn;
    pieces_.push_back(std::move(next));
    lastLcn_ = 0;
  }

  std::vector<Piece>& Finish() {
    for (Piece& p : pieces_) p.pairs.push_back(0);
    return pieces_;
  }

 private:
  std::size_t Encode(std::span<std::uint8_t> out, std::uint64_t lcn, std::uint64_t length, bool sparse) const {
    const std::int64_t delta = sparse ? 0 : static_cast<std::int64_t>(lcn) - lastLcn_;
    const std::size_t size = ntfs::EncodeRun(out, length, delta, sparse);
    if (size == 0) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntNothingToSplit);
    return size;
  }

  std::size_t room_;
  std::int64_t lastLcn_ = 0;
  std::vector<Piece> pieces_;
};

// The extents of one attribute (consecutive nodes of one type and name, in
// VCN order) re-cut so that each piece fits an empty record of `space` bytes,
// the first one ending at `splitVcn` at the latest. The pieces take the
// header of the extent at VCN 0.
std::vector<Node> ResplitAttribute(std::span<const Node> extents, std::uint32_t space, std::uint64_t clusterCount,
                                   std::uint64_t splitVcn = ~std::uint64_t{0}) {
  const Node& first = extents.front();
  const ntfs::AttributeHeader h = first.Header();
  if (h.startVcn != 0) throw CorruptRunList(CORVANE_HERE);
  // Extents of a compressed stream must begin on a compression unit.
  if (h.compressionUnit != 0 || (h.flags & ntfs::kAttributeCompressionMask) != 0) {
    throw NTFSProcessor::FullCopyingRequired(CORVANE_HERE);
  }
  // Room for at least one run of the longest form and the terminator.
  const std::size_t headerBytes = h.mappingPairsOffset;
  if (headerBytes + 24 > space) throw NTFSProcessor::FullCopyingRequired(CORVANE_HERE);
  PieceEncoder encoder(space - headerBytes);
  std::uint64_t vcn = 0;
  for (const Node& extent : extents) {
    const ntfs::AttributeHeader e = extent.Header();
    if (e.startVcn != vcn) throw CorruptRunList(CORVANE_HERE);
    ntfs::MappingPairsDecoder decoder(ntfs::MappingPairs(extent.bytes), clusterCount);
    ntfs::Run run;
    while (true) {
      const auto step = decoder.Next(run);
      if (step == ntfs::MappingPairsDecoder::Step::End) break;
      if (step == ntfs::MappingPairsDecoder::Step::Corrupt) throw CorruptRunList(CORVANE_HERE);
      if (vcn < splitVcn && vcn + run.length > splitVcn) {
        // The first piece ends at the split VCN.
        const std::uint64_t head = splitVcn - vcn;
        encoder.Add(run.lcn, head);
        encoder.Break();
        encoder.Add(run.IsSparse() ? run.lcn : run.lcn + head, run.length - head);
      } else {
        if (vcn == splitVcn && vcn != 0) encoder.Break();
        encoder.Add(run.lcn, run.length);
      }
      vcn += run.length;
    }
    if (e.lastVcn + 1 != vcn) throw CorruptRunList(CORVANE_HERE);
  }

  std::vector<Node> pieces;
  for (PieceEncoder::Piece& p : encoder.Finish()) {
    Node node;
    node.bytes.assign(first.bytes.begin(), first.bytes.begin() + static_cast<std::ptrdiff_t>(headerBytes));
    node.bytes.insert(node.bytes.end(), p.pairs.begin(), p.pairs.end());
    node.bytes.resize(RoundUp8(node.bytes.size()), 0);
    ntfs::AttributeHeader ph = h;
    ph.length = node.Length();
    ph.startVcn = p.startVcn;
    ph.lastVcn = p.endVcn - 1;
    ntfs::EncodeAttributeHeader(ph, node.bytes);
    pieces.push_back(std::move(node));
  }
  return pieces;
}

// Replaces every run of consecutive non-resident extents of one attribute by
// its pieces.
void ResplitAll(std::vector<Node>& nodes, std::uint32_t space, std::uint64_t clusterCount) {
  std::vector<Node> cut;
  for (std::size_t i = 0; i < nodes.size();) {
    const auto [j, nonResident] = ExtentRange(nodes, i);
    if (!nonResident) {
      cut.push_back(std::move(nodes[i++]));
      continue;
    }
    for (Node& piece : ResplitAttribute(std::span(nodes).subspan(i, j - i), space, clusterCount)) {
      cut.push_back(std::move(piece));
    }
    i = j;
  }
  nodes = std::move(cut);
}

// The clusters of a non-resident attribute list, in run order; the list
// holds no hole and exactly the clusters its last VCN says.
std::vector<std::uint32_t> ListClusters(std::span<const std::uint8_t> attribute, std::uint64_t clusterCount) {
  const ntfs::AttributeHeader h = ntfs::DecodeAttributeHeader(attribute);
  if (h.lastVcn > kHugeListVcn) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntHugeList);
  const std::uint64_t count = h.lastVcn + 1;
  std::vector<std::uint32_t> clusters;
  ntfs::MappingPairsDecoder decoder(ntfs::MappingPairs(attribute), clusterCount);
  ntfs::Run run;
  while (true) {
    const auto step = decoder.Next(run);
    if (step == ntfs::MappingPairsDecoder::Step::End) break;
    if (step == ntfs::MappingPairsDecoder::Step::Corrupt || run.IsSparse() ||
        clusters.size() + run.length > count) {
      throw CorruptRunList(CORVANE_HERE);
    }
    for (std::uint64_t i = 0; i < run.length; ++i) clusters.push_back(static_cast<std::uint32_t>(run.lcn + i));
  }
  if (clusters.size() != count) throw CorruptRunList(CORVANE_HERE);
  return clusters;
}

// A non-resident $ATTRIBUTE_LIST of `length` bytes over `clusters` (single
// clusters, joined where consecutive).
Node NonResidentListNode(std::span<const std::uint32_t> clusters, std::uint64_t length, std::uint32_t clusterBytes) {
  std::vector<std::uint8_t> pairs;
  std::int64_t last = 0;
  for (std::size_t i = 0; i < clusters.size();) {
    std::size_t j = i + 1;
    while (j < clusters.size() && clusters[j] == clusters[j - 1] + 1) ++j;
    std::uint8_t entry[1 + 8 + 8];
    const std::size_t size = ntfs::EncodeRun(entry, j - i, std::int64_t{clusters[i]} - last, false);
    pairs.insert(pairs.end(), entry, entry + size);
    last = clusters[i];
    i = j;
  }
  pairs.push_back(0);
  Node node;
  node.bytes.assign(RoundUp8(ntfs::kNonResidentHeaderSize + pairs.size()), 0);
  ntfs::AttributeHeader h;
  h.type = ntfs::kAttributeList;
  h.nonResident = true;
  h.length = node.Length();
  h.nameOffset = static_cast<std::uint16_t>(ntfs::kNonResidentHeaderSize);
  h.mappingPairsOffset = static_cast<std::uint16_t>(ntfs::kNonResidentHeaderSize);
  h.startVcn = 0;
  h.lastVcn = clusters.size() - 1;
  h.allocatedSize = std::uint64_t{clusters.size()} * clusterBytes;
  h.dataSize = h.initializedSize = length;
  ntfs::EncodeAttributeHeader(h, node.bytes);
  std::memcpy(node.bytes.data() + ntfs::kNonResidentHeaderSize, pairs.data(), pairs.size());
  return node;
}

// A resident $ATTRIBUTE_LIST with room for `listBytes` bytes of entries.
Node ResidentListNode(std::uint64_t listBytes) {
  Node node;
  node.bytes.assign(RoundUp8(ntfs::kResidentHeaderSize + listBytes), 0);
  ntfs::AttributeHeader h;
  h.type = ntfs::kAttributeList;
  h.length = node.Length();
  h.valueLength = static_cast<std::uint32_t>(listBytes);
  h.nameOffset = static_cast<std::uint16_t>(ntfs::kResidentHeaderSize);
  h.valueOffset = static_cast<std::uint16_t>(ntfs::kResidentHeaderSize);
  ntfs::EncodeAttributeHeader(h, node.bytes);
  return node;
}

std::uint16_t EntryLength(std::uint32_t nameLength) {
  return static_cast<std::uint16_t>(RoundUp8(ntfs::kAttributeListEntryMinimum + 2 * nameLength));
}

}  // namespace

std::uint32_t NTFSProcessor::AllocateBlockForAttrlist() {
  const NTFSProcessor& d = *resizeDestination_;
  // First the free clusters after the packed part, stepping over the kept
  // region.
  if (compactEnd_ < d.blockCount_) {
    std::uint32_t x = compactEnd_;
    if (x >= fillEnd_ && x < keepRegionEnd_) x = keepRegionEnd_;
    while (x < d.blockCount_ && IsExactCluster(x)) ++x;
    // A plan that spares the old volume steps over its clusters too.
    for (std::uint32_t next = spareOld_ ? SkipOldClusters(x) : x; next != x; next = SkipOldClusters(x)) {
      x = next;
      if (x >= fillEnd_ && x < keepRegionEnd_) x = keepRegionEnd_;
    }
    if (x < d.blockCount_) {
      compactEnd_ = x + 1;
      return x;
    }
    compactEnd_ = d.blockCount_;
  }
  // Then the holes of the kept region that moved data did not fill.
  const std::int64_t delta = std::int64_t{d.keepFirst_} - std::int64_t{keepFirst_};
  while (fillEnd_ < keepRegionEnd_) {
    const std::int64_t from = std::int64_t{fillEnd_} - delta;
    if (from < 0) break;
    const std::uint32_t hole = spareOld_ ? SpareHole(static_cast<std::uint32_t>(from), 0)
                                         : placementIndex_->FindNthFree(static_cast<std::uint32_t>(from), 0);
    if (hole == kNone32) break;
    const std::int64_t x = std::int64_t{hole} + delta;
    if (x >= fillEnd_ && x < keepRegionEnd_) {
      fillEnd_ = static_cast<std::uint32_t>(x + 1);
      return static_cast<std::uint32_t>(x);
    }
    fillEnd_ = keepRegionEnd_;
  }
  throw FullCopyingRequired(CORVANE_HERE);
}

std::list<NTFSProcessor::ClusterPatch>::iterator NTFSProcessor::MakeAttrlistPatch(
    std::uint64_t length, std::span<const std::uint32_t> oldClusters) {
  NTFSProcessor& d = *resizeDestination_;
  const std::uint64_t sectors = (length + sectorSize_ - 1) / sectorSize_;
  const std::uint64_t wanted = length ? (sectors - 1) / d.sectorsPerBlock_ + 1 : 0;
  ClusterPatch patch;
  patch.used = static_cast<std::uint32_t>(wanted);
  // The old list's clusters first, then free ones. A plan that spares the
  // old volume writes no new list over one of its clusters that stays where
  // it is: those are only freed.
  std::vector<std::uint32_t> kept;
  for (const std::uint32_t c : oldClusters) (spareOld_ && KeptInPlace(c) ? kept : patch.clusters).push_back(c);
  while (patch.clusters.size() < wanted) patch.clusters.push_back(AllocateBlockForAttrlist());
  std::sort(patch.clusters.begin(), patch.clusters.end());
  patch.clusters.insert(patch.clusters.end(), kept.begin(), kept.end());
  d.freeBlocks_ = static_cast<std::uint32_t>(std::int64_t{d.freeBlocks_} + std::int64_t(oldClusters.size()) -
                                             static_cast<std::int64_t>(wanted));
  attrListPatches_.push_back(std::move(patch));
  return std::prev(attrListPatches_.end());
}

// One file's split: its records (base first) and its attributes in list
// order with their run lists already naming destination clusters, and where
// each goes.
struct NTFSProcessor::FileSplit {
  std::uint64_t reference = 0;
  std::uint32_t baseNumber = 0;
  bool mft = false;
  // The bytes of an empty record that attributes may take.
  std::uint32_t space = 0;
  std::vector<std::uint64_t> references;
  std::vector<Node> nodes;
  // The clusters of an old non-resident list, as destination clusters.
  std::vector<std::uint32_t> oldListClusters;
  bool oldListNonResident = false;
  // Where the pieces of $MFT's $DATA lie among the nodes.
  std::size_t mftDataAt = 0;
  std::size_t mftPieces = 0;
  // The records in use after the split.
  std::uint32_t used = 1;
  // The new attribute list: its node, its length, whether it went to
  // clusters of its own (and which).
  std::size_t listIndex = 0;
  std::uint64_t listBytes = 0;
  bool laterExtents = false;
  bool listTaken = false;
  std::list<ClusterPatch>::iterator listPatch;
};

void NTFSProcessor::GatherUnlistedNodes(FileSplit& s, FileRecord& base) {
  recordsToRevisit_.Set(s.baseNumber, false);
  std::uint32_t removed = 0;
  UpdateFileRecord(base, &removed);
  if (removed != 0) throw CorruptFileRecord(CORVANE_HERE);
  for (const Attr a : base.Attributes()) {
    const auto bytes = a.Bytes();
    s.nodes.push_back({{bytes.begin(), bytes.end()}});
  }
}

std::vector<std::uint8_t> NTFSProcessor::ReadSplitList(FileSplit& s, FileRecord& base, const Attr& listAttr) {
  NTFSProcessor& d = *resizeDestination_;
  std::vector<std::uint8_t> list;
  s.oldListNonResident = listAttr.Header().nonResident;
  if (!s.oldListNonResident) {
    const auto value = ntfs::ResidentValue(std::span<const std::uint8_t>(listAttr.Bytes()));
    list.assign(value.begin(), value.end());
  } else {
    // The list is read from the source's clusters; its sectors leave the
    // count of small structures (the new list adds its own).
    File file(base);
    list.assign(file.AttributeList().begin(), file.AttributeList().end());
    const std::uint64_t sectors = file.AttrListSectors();
    smallStructureSectors_[kAttrListClass] -= std::min(smallStructureSectors_[kAttrListClass], sectors);
    d.smallStructureSectors_[kAttrListClass] -= std::min(d.smallStructureSectors_[kAttrListClass], sectors);
    // Nor is the old list rewritten after the move.
    if (unitsPerCluster_ > 1 && finalPassRecords_.IsSet(s.baseNumber)) {
      finalPassSectors_ -= std::min(finalPassSectors_, sectors);
    }
  }
  // The updated records name their extents by the new VCNs.
  if (unitsPerCluster_ > 1) (void)ConvertAttributeListValue(list);
  return list;
}

void NTFSProcessor::GatherListedNodes(FileSplit& s, FileRecord& base, const Attr& listAttr) {
  NTFSProcessor& d = *resizeDestination_;
  const std::vector<std::uint8_t> list = ReadSplitList(s, base, listAttr);
  std::vector<std::size_t> entries;
  const bool ok = ntfs::WalkAttributeList(std::span<const std::uint8_t>(list), [&](std::size_t at) {
    const ntfs::AttributeListEntry e = ntfs::DecodeAttributeListEntry(std::span(list).subspan(at));
    if (Get(e.reference) >= mftRecordCount_) return false;
    if (e.type != ntfs::kAttributeList) entries.push_back(at);
    s.references.push_back(e.reference);
    return true;
  });
  if (!ok) throw CorruptAttributeList(CORVANE_HERE);
  MakeUnique(s.references);
  std::stable_partition(s.references.begin(), s.references.end(),
                        [&](std::uint64_t r) { return Get(r) == s.baseNumber; });
  if (s.references.front() != s.reference) throw InvalidFileReference(CORVANE_HERE);

  s.nodes.resize(entries.size());
  std::vector<bool> filled(entries.size(), false);
  FileRecord extension(*this, true);
  for (std::uint64_t& ref : s.references) {
    const std::uint32_t n = Get(ref);
    if (!mftBitmap_.IsSet(n)) throw InvalidFileReference(CORVANE_HERE);
    recordsToRevisit_.Set(n, false);
    FileRecord* record = &base;
    if (n != s.baseNumber) {
      extension.Load(n);
      extension.CheckFileRef(ref);
      if (extension.Header().baseReference != s.reference) throw InvalidFileReference(CORVANE_HERE);
      record = &extension;
    }
    std::uint32_t removed = 0;
    UpdateFileRecord(*record, &removed);
    if (removed != 0) throw CorruptAttributeList(CORVANE_HERE);
    if (n == s.baseNumber && s.oldListNonResident) {
      // The old list's run list now names destination clusters.
      const Attr updated = base.FindAttr(ntfs::kAttributeList, 0, u"");
      if (!updated) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntListLost);
      s.oldListClusters = ListClusters(updated.Bytes(), d.blockCount_);
    }
    // Every attribute of the record is named by exactly one entry.
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto entry = std::span<const std::uint8_t>(list).subspan(entries[i]);
      if (ntfs::DecodeAttributeListEntry(entry).reference != ref) continue;
      const Attr a = record->FindAttr(entry);
      if (!a || filled[i]) throw CorruptAttributeList(CORVANE_HERE);
      const auto bytes = a.Bytes();
      s.nodes[i].bytes.assign(bytes.begin(), bytes.end());
      filled[i] = true;
      found.push_back(a.offset);
    }
    std::sort(found.begin(), found.end());
    if (std::adjacent_find(found.begin(), found.end()) != found.end()) throw CorruptAttributeList(CORVANE_HERE);
    std::size_t present = 0;
    for (const Attr a : record->Attributes()) {
      const ntfs::AttributeHeader h = a.Header();
      if (!(h.type == ntfs::kAttributeList && h.nameLength == 0)) ++present;
    }
    if (found.size() != present) throw CorruptAttributeList(CORVANE_HERE);
    // The record's contents change: references to its old contents stop
    // matching.
    if (n != s.baseNumber && n >= ntfs::kFirstUserRecord) {
      ref = ntfs::MakeReference(n, NextSequence(ntfs::SequenceOf(ref)));
    }
    record->Unload();
  }
  if (std::find(filled.begin(), filled.end(), false) != filled.end()) throw CorruptAttributeList(CORVANE_HERE);
}

void NTFSProcessor::SplitMftData(FileSplit& s) {
  NTFSProcessor& d = *resizeDestination_;
  std::vector<Node>& nodes = s.nodes;
  if (s.references.size() == 1) {
    FileRecord reserved(*this, false);
    reserved.Load(kMftExtensionRecord);
    if (RecordNeedsRevisit(reserved)) throw FullCopyingRequired(CORVANE_HERE);
    recordsToRevisit_.Set(kMftExtensionRecord, false);
    mftBitmap_.Set(kMftExtensionRecord, true);
    s.references.push_back(ntfs::MakeReference(kMftExtensionRecord, reserved.Header().sequenceNumber));
  }
  std::uint32_t firstExtension = kNone32;
  for (std::size_t i = 1; i < s.references.size(); ++i) firstExtension = std::min(firstExtension, Get(s.references[i]));
  const std::uint64_t splitVcn =
      ((std::uint64_t{std::max(firstExtension, kMftExtensionRecord)} + 1) * fileRecordSize_ + d.ClusterBytes() - 1) /
      d.ClusterBytes();
  std::size_t k = 0;
  while (k < nodes.size() && (nodes[k].Header().type < ntfs::kData ||
                              (nodes[k].Header().type == ntfs::kData && nodes[k].Header().nameLength != 0))) {
    ++k;
  }
  if (k == nodes.size() || nodes[k].Header().type != ntfs::kData || !nodes[k].Header().nonResident ||
      nodes[k].Header().startVcn != 0) {
    ThrowInternalError(CORVANE_HERE, Msg::NtfsIntStrangeMftData);
  }
  const std::size_t end = ExtentRange(nodes, k).first;
  std::vector<Node> pieces = ResplitAttribute(std::span(nodes).subspan(k, end - k), s.space, d.blockCount_, splitVcn);
  if (pieces.front().Header().lastVcn + 1 < splitVcn) throw FullCopyingRequired(CORVANE_HERE);
  s.mftPieces = pieces.size();
  nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(k), nodes.begin() + static_cast<std::ptrdiff_t>(end));
  nodes.insert(nodes.begin() + static_cast<std::ptrdiff_t>(k), std::make_move_iterator(pieces.begin()),
               std::make_move_iterator(pieces.end()));
  s.mftDataAt = k;
}

void NTFSProcessor::InsertSplitList(FileSplit& s) {
  for (const Node& n : s.nodes) {
    const ntfs::AttributeHeader h = n.Header();
    s.listBytes += EntryLength(h.nameLength);
    if (h.nonResident && h.startVcn != 0) s.laterExtents = true;
  }
  const auto at = std::find_if(s.nodes.begin(), s.nodes.end(),
                               [](const Node& n) { return n.Header().type >= ntfs::kAttributeList; });
  s.listIndex = static_cast<std::size_t>(at - s.nodes.begin());
  s.nodes.insert(at, ResidentListNode(s.listBytes));
  if (s.mft && s.listIndex <= s.mftDataAt) ++s.mftDataAt;
}

void NTFSProcessor::AssignSplitRecords(FileSplit& s) {
  NTFSProcessor& d = *resizeDestination_;
  std::vector<Node>& nodes = s.nodes;
  std::vector<std::uint32_t> left;
  for (bool again = true; again;) {
    again = false;
    left.assign(1, s.space);
    for (std::size_t k = 0; k < nodes.size() && !again; ++k) {
      Node& n = nodes[k];
      const std::uint32_t type = n.Header().type;
      std::uint32_t r = 0;
      const bool mftPiece = s.mft && k >= s.mftDataAt && k < s.mftDataAt + s.mftPieces;
      if (mftPiece && k > s.mftDataAt) {
        // Piece j of $MFT's $DATA goes to the file's record j.
        r = static_cast<std::uint32_t>(k - s.mftDataAt);
        while (left.size() <= r) left.push_back(s.space);
        if (left[r] < n.Length()) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntMftSplit);
      } else if (type == ntfs::kStandardInformation || type == ntfs::kAttributeList || mftPiece) {
        if (left[0] < n.Length()) {
          if (s.listTaken) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntListRunlistOverflow);
          s.listPatch = MakeAttrlistPatch(s.listBytes, s.oldListClusters);
          s.listTaken = true;
          nodes[s.listIndex] = NonResidentListNode(std::span(s.listPatch->clusters).first(s.listPatch->used),
                                                   s.listBytes, d.ClusterBytes());
          if (s.laterExtents) d.smallStructureSectors_[kAttrListClass] += (s.listBytes + sectorSize_ - 1) / sectorSize_;
          again = true;
          continue;
        }
      } else {
        // An attribute's extents go to records in the order of their VCNs,
        // so that no reader meets a later extent before the first one.
        if (k > 0 && IsLaterExtent(nodes[k - 1], n)) r = nodes[k - 1].record;
        while (r < left.size() && left[r] < n.Length()) ++r;
        if (r == left.size()) {
          if (n.Length() > s.space) throw FullCopyingRequired(CORVANE_HERE);
          left.push_back(s.space);
        }
      }
      left[r] -= n.Length();
      n.record = r;
    }
  }
  s.used = static_cast<std::uint32_t>(left.size());
}

void NTFSProcessor::TakeSplitRecords(FileSplit& s) {
  std::uint32_t search = kFirstFreeExtension;
  for (std::size_t i = s.references.size(); i < s.used; ++i) {
    std::uint32_t n = search;
    while (n < mftRecordCount_ && mftBitmap_.IsSet(n)) ++n;
    if (n >= mftRecordCount_) throw FullCopyingRequired(CORVANE_HERE);
    search = n + 1;
    mftBitmap_.Set(n, true);
    recordsToRevisit_.Set(n, false);
    // A new sequence number, so that no old reference to the record matches.
    AlignedBuffer image(fileRecordSize_, sectorSize_);
    const auto patch = std::find_if(recordPatches_.begin(), recordPatches_.end(),
                                    [n](const RecordPatch& p) { return p.recordNumber == n; });
    if (patch != recordPatches_.end()) {
      std::memcpy(image.Data(), patch->image.data(), fileRecordSize_);
    } else {
      ReadFileRecord(image.Span(), n);
    }
    const ntfs::FileRecordHeader old = ntfs::DecodeFileRecordHeader(image.Span());
    const std::uint16_t sequence =
        old.magic == ntfs::kFileMagic ? NextSequence(old.sequenceNumber) : static_cast<std::uint16_t>(n);
    s.references.push_back(ntfs::MakeReference(n, sequence ? sequence : 1));
  }
  std::sort(s.references.begin() + 1, s.references.end(),
            [this](std::uint64_t a, std::uint64_t b) { return Get(a) < Get(b); });
}

void NTFSProcessor::WriteSplitList(FileSplit& s) {
  std::vector<Node>& nodes = s.nodes;
  std::uint16_t nextId = 0;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const bool laterExtent = k > 0 && IsLaterExtent(nodes[k - 1], nodes[k]);
    const std::uint16_t id = laterExtent ? HeadOf(nodes[k - 1]).Id() : nextId++;
    HeadOf(nodes[k]).SetId(id);
  }
  std::vector<std::uint8_t> listValue(s.listBytes, 0);
  std::size_t entryAt = 0;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    if (k == s.listIndex) continue;  // the list does not name itself
    const Node& n = nodes[k];
    const ntfs::AttributeHeader h = n.Header();
    ntfs::AttributeListEntry e;
    e.type = h.type;
    e.nameLength = h.nameLength;
    e.length = EntryLength(h.nameLength);
    e.nameOffset = static_cast<std::uint8_t>(ntfs::kAttributeListEntryMinimum);
    e.startVcn = h.nonResident ? h.startVcn : 0;
    e.reference = s.references[n.record];
    e.id = h.id;
    const std::span<std::uint8_t> entry(listValue.data() + entryAt, e.length);
    ntfs::EncodeAttributeListEntry(e, entry);
    if (h.nameLength) {
      std::memcpy(entry.data() + ntfs::kAttributeListEntryMinimum, n.bytes.data() + h.nameOffset,
                  2 * std::size_t{h.nameLength});
    }
    entryAt += e.length;
  }
  if (s.listTaken) {
    s.listPatch->data = std::move(listValue);
  } else {
    auto value = ntfs::ResidentValue(std::span<std::uint8_t>(nodes[s.listIndex].bytes));
    std::memcpy(value.data(), listValue.data(), listValue.size());
  }
}

void NTFSProcessor::WriteSplitRecords(FileSplit& s, FileRecord& base) {
  FileRecord image(*this, false);
  base.Unload();
  base.Load(s.baseNumber);
  for (std::uint32_t i = 0; i < s.references.size(); ++i) {
    const std::uint32_t n = Get(s.references[i]);
    image.Init(n, &base);
    ntfs::FileRecordHeader h = image.Header();
    h.sequenceNumber = ntfs::SequenceOf(s.references[i]);
    if (i >= s.used) {
      if (n <= ntfs::kUpCaseRecord) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntExtensionStandard);
      h.baseReference = 0;
      h.linkCount = 0;
      h.flags = ntfs::kRecordInUse;
      ntfs::EncodeFileRecordHeader(h, image.Data());
      InitFileRecord(image);
      if ((image.Header().flags & ntfs::kRecordInUse) == 0) mftBitmap_.Set(n, false);
    } else {
      if (i > 0) {
        h.baseReference = s.reference;
        h.linkCount = 0;
        h.flags = ntfs::kRecordInUse;
      }
      std::size_t at = h.firstAttributeOffset;
      std::uint16_t nextId = 0;
      auto data = image.Data();
      for (const Node& node : s.nodes) {
        if (node.record != i) continue;
        std::memcpy(data.data() + at, node.bytes.data(), node.bytes.size());
        at += node.bytes.size();
        nextId = std::max<std::uint16_t>(nextId, node.Header().id + 1);
      }
      ntfs::EncodeAttributesEnd(data.subspan(at));
      h.bytesInUse = static_cast<std::uint32_t>(at + 8);
      h.nextAttributeId = nextId;
      ntfs::EncodeFileRecordHeader(h, data);
    }
    RecordPatch patch{n, std::vector<std::uint8_t>(fileRecordSize_)};
    image.Save(patch.image);
    std::erase_if(recordPatches_, [n](const RecordPatch& p) { return p.recordNumber == n; });
    recordPatches_.push_back(std::move(patch));
  }
}

void NTFSProcessor::SplitFile(std::uint64_t reference) {
  FileSplit s;
  s.reference = reference;
  s.baseNumber = Get(reference);
  // The system files are found through fixed records and keep their shape;
  // $MFT alone may spread its extents over extension records.
  s.mft = s.baseNumber == ntfs::kMftRecord;
  if (s.baseNumber < ntfs::kFirstUserRecord && !s.mft) throw FullCopyingRequired(CORVANE_HERE);

  FileRecord base(*this, true);
  base.Load(s.baseNumber);
  base.CheckFileRef(reference);
  if (!base.IsBaseRecord()) throw InvalidFileReference(CORVANE_HERE);
  s.space = (fileRecordSize_ - base.Header().firstAttributeOffset - 8u) & ~7u;

  // The file's records, base first, and its attributes in list order with
  // their run lists already naming destination clusters.
  s.references.push_back(reference);
  const Attr listAttr = base.FindAttr(ntfs::kAttributeList, 0, u"");
  if (!listAttr) {
    GatherUnlistedNodes(s, base);
  } else {
    GatherListedNodes(s, base, listAttr);
  }

  // Non-resident attributes re-cut into extents that each fit an empty record.
  ResplitAll(s.nodes, s.space, resizeDestination_->blockCount_);

  // $MFT: record 15 becomes its first extension record, unless it has one,
  // and the first extent of its $DATA maps every record up to the first
  // extension record, so that a reader finds them from record 0. The other
  // pieces go to the extension records in VCN order.
  if (s.mft) SplitMftData(s);

  std::uint64_t total = 0;
  for (const Node& n : s.nodes) total += n.Length();
  if (total <= s.space && !s.mft) {
    for (Node& n : s.nodes) n.record = 0;
  } else {
    // An attribute list in the base record, one entry per attribute.
    InsertSplitList(s);
    // Record 0 takes the standard information and the list; a list that does
    // not fit there goes to clusters of its own. Everything else goes to the
    // first record with room, in node order.
    AssignSplitRecords(s);
    // Records beyond those the file has: the first free ones of $MFT.
    TakeSplitRecords(s);
    // Attribute ids in node order, one per attribute of the file: the extents
    // of an attribute share its id, and no two attributes share one, so a
    // reader that gathers extents by type and id (whatever record they lie
    // in) finds exactly the attribute's extents. The list names each
    // attribute by its record and id.
    WriteSplitList(s);
  }
  if (s.used == 1) {
    for (std::size_t i = 0; i < s.nodes.size(); ++i) HeadOf(s.nodes[i]).SetId(static_cast<std::uint16_t>(i));
  }
  // An old list in clusters that the new list did not take over: its
  // clusters are given back.
  if (s.oldListNonResident && !s.listTaken) (void)MakeAttrlistPatch(0, s.oldListClusters);

  // The new images: the records in use, then the file's surplus records
  // given back as free records.
  WriteSplitRecords(s, base);
}

bool NTFSProcessor::HasRecordPatch(std::uint32_t n) const {
  return std::any_of(recordPatches_.begin(), recordPatches_.end(),
                     [n](const RecordPatch& p) { return p.recordNumber == n; });
}

void NTFSProcessor::ClearPatches() {
  recordPatches_.clear();
  attrListPatches_.clear();
}

std::uint64_t NTFSProcessor::PatchedSectors() const {
  const std::uint64_t spr = std::max<std::uint32_t>(1, fileRecordSize_ / sectorSize_);
  std::uint64_t clusters = 0;
  for (const ClusterPatch& p : attrListPatches_) clusters += p.used;
  return recordPatches_.size() * spr + clusters * resizeDestination_->sectorsPerBlock_;
}

std::vector<std::uint32_t> NTFSProcessor::FreedListClusters() const {
  std::vector<std::uint32_t> freed;
  for (const ClusterPatch& p : attrListPatches_) freed.insert(freed.end(), p.clusters.begin() + p.used, p.clusters.end());
  std::sort(freed.begin(), freed.end());
  return freed;
}

void NTFSProcessor::WritePatches() {
  NTFSProcessor& d = *resizeDestination_;
  const std::size_t clusterBytes = d.ClusterBytes();
  for (const ClusterPatch& p : attrListPatches_) {
    if (p.used == 0) continue;
    AlignedBuffer buffer(std::size_t{p.used} * clusterBytes, d.sectorSize_);
    std::memset(buffer.Data(), 0, buffer.Size());
    std::memcpy(buffer.Data(), p.data.data(), std::min(p.data.size(), buffer.Size()));
    for (std::uint32_t j = 0; j < p.used; ++j) CheckSparesOld(p.clusters[j]);
    d.WriteBlockList(std::span(p.clusters).first(p.used), buffer.Span());
  }
  for (const RecordPatch& p : recordPatches_) {
    if (spareOld_) CheckRecordSparesOld(p.recordNumber);
    d.WriteFileRecord(p.image, p.recordNumber);
  }
}

}  // namespace resizer
