// Fork extents, the special-file base and the allocation file.
#include "core/file/filesys/hfsplus/hfsplus_fork_files.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/hfsplus/hfsplus_templates.h"

namespace hfsplus {

namespace H = Codec::HfsPlus;

// ---------------------------------------------------------------------------
// Extents

void ExtentsDescriptorArray::Append(Extent e) {
  // Refuses a half-empty descriptor, such as (5, 0) or (0, 5). A pair of zeros passes, so a caller
  // that must not store one, like the record form of Add, stops before it.
  if ((e.startBlock == 0) != (e.blockCount == 0)) filesys::Corrupted(CORVANE_HERE);
  extents_.push_back(e);
  totalBlocks_ += e.blockCount;
}

// Reads 8-byte descriptors one after another, so descriptor 2 sits at bytes 16 to 23. A larger n
// is cut to the eight a record holds, and whatever follows the first (0, 0) is ignored.
void ExtentsDescriptorArray::Add(std::span<const std::uint8_t, H::kExtentRecordSize> record, std::size_t n) {
  for (std::size_t i = 0; i < std::min<std::size_t>(n, H::kExtentRecordCount); ++i) {
    const H::ConstExtentDescriptorView d(std::span<const std::uint8_t, 8>(record.data() + 8 * i, 8));
    if (d.StartBlock() == 0 && d.BlockCount() == 0) return;
    Append({d.StartBlock(), d.BlockCount()});
  }
}

void ExtentsDescriptorArray::Add(const BlockArea& area) {
  if (area.Empty() || area.Length() == 0) filesys::Corrupted(CORVANE_HERE);
  Append({area.first, area.Length()});
}

void ExtentsDescriptorArray::Add(const ExtentsDescriptorArray& other) {
  // Iterates over a copy because `other` may be this same object: Append could then reallocate the
  // vector in the middle of the loop.
  for (const Extent& e : std::vector<Extent>(other.extents_)) Append(e);
}

const ExtentsDescriptorArray::Extent& ExtentsDescriptorArray::operator[](std::size_t i) const {
  return CheckedAt(extents_, i, CORVANE_HERE);
}

// Walks the extents while `before` counts the file blocks already passed. With extents (100, 4)
// and (200, 6), file block 5 lies in the second one: before is 4, so the answer is volume blocks
// 201 to 205.
BlockArea ExtentsDescriptorArray::ExtractExtentPartByBlockIndex(std::uint32_t fileBlock) const {
  if (fileBlock >= totalBlocks_) filesys::Corrupted(CORVANE_HERE);
  std::uint64_t before = 0;
  for (const Extent& e : extents_) {
    if (fileBlock < before + e.blockCount) {
      const std::uint64_t first = e.startBlock + (fileBlock - before);
      // Computed in 64 bits so that an extent running past the last 32-bit block number is caught
      // here and does not wrap round.
      const std::uint64_t last = std::uint64_t{e.startBlock} + e.blockCount - 1;
      if (last > 0xFFFFFFFF) filesys::Corrupted(CORVANE_HERE);
      return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
    }
    before += e.blockCount;
  }
  // Reached when totalBlocks_ is larger than the sum of the extents, for instance after a Delete
  // whose caller has not corrected the total.
  filesys::Corrupted(CORVANE_HERE);
}

std::array<std::uint8_t, H::kExtentRecordSize> ExtentsDescriptorArray::ExtentRecordByIndex(std::size_t r) const {
  // The division rounds up: 9 extents make 2 records, and record 1 holds extent 8 followed by
  // seven zero descriptors. A fork without extents has no record at all, so even r = 0 is refused.
  if (r >= (extents_.size() + 7) / 8) filesys::Corrupted(CORVANE_HERE);
  std::array<std::uint8_t, H::kExtentRecordSize> record{};
  for (std::size_t i = 0; i < 8 && 8 * r + i < extents_.size(); ++i) {
    const H::ExtentDescriptorView d(std::span<std::uint8_t, 8>(record.data() + 8 * i, 8));
    d.SetStartBlock(extents_[8 * r + i].startBlock);
    d.SetBlockCount(extents_[8 * r + i].blockCount);
  }
  return record;
}

std::uint64_t ExtentsDescriptorArray::CalculateStartBlockForExtent(std::size_t i) const {
  // Index Count() is refused too, so the fork's end has to come from TotalBlocks(), not from here.
  if (i >= extents_.size()) filesys::Corrupted(CORVANE_HERE);
  std::uint64_t start = 0;
  for (std::size_t k = 0; k < i; ++k) start += extents_[k].blockCount;
  return start;
}

// Works from the tail: whole extents are dropped until the one holding file block newTotal is
// reached, and that one is split. For (100, 4), (200, 6) cut to 2 blocks, `cut` is 102 to 103; 200
// to 205 goes first, then the first extent shrinks to (100, 2), and `removed` ends as 102 to 103
// and 200 to 205.
void ExtentsDescriptorArray::Shrink(std::uint64_t newTotal, ExtentsDescriptorArray& removed) {
  if (totalBlocks_ == newTotal) return;
  if (totalBlocks_ < newTotal || newTotal > 0xFFFFFFFF) filesys::Corrupted(CORVANE_HERE);
  // Must be taken before the loop changes anything, since the lookup depends on the extents and
  // the total still being those of the old fork.
  const BlockArea cut = ExtractExtentPartByBlockIndex(static_cast<std::uint32_t>(newTotal));
  for (;;) {
    if (extents_.empty()) filesys::Corrupted(CORVANE_HERE);
    Extent& last = extents_.back();
    if (last.startBlock == 0 || last.blockCount == 0) filesys::Corrupted(CORVANE_HERE);
    const BlockArea area = BlockArea::FromStart(last.startBlock, last.blockCount);
    if (area.Overlaps(cut)) {
      removed.Add(cut);
      const BlockArea keep = area.PartBefore(cut);
      // Nothing is kept when the cut falls exactly on the start of the extent; a count of 0 must
      // not stay behind, so the extent goes.
      if (keep.Empty())
        extents_.pop_back();
      else
        last.blockCount = keep.Length();
      totalBlocks_ -= cut.Length();
      if (totalBlocks_ != newTotal) filesys::Corrupted(CORVANE_HERE);
      break;
    }
    removed.Add(area);
    extents_.pop_back();
    totalBlocks_ -= area.Length();
    if (totalBlocks_ < newTotal) filesys::Corrupted(CORVANE_HERE);
    if (totalBlocks_ == newTotal) break;
  }
  // The runs were collected from the tail forwards, so they are put into volume order here.
  // `removed` may already hold runs from the caller, and these are sorted and merged along with
  // the new ones.
  removed.SortByStartAndMerge();
}

// Going backwards lets a chain fold in one pass and keeps erase from shifting pairs not yet
// visited: (10, 2), (12, 3), (15, 1) becomes (10, 2), (12, 4) and then (10, 6). The block total
// does not change. Two extents whose joint count would not fit 32 bits stay apart.
void ExtentsDescriptorArray::MergeAdjacent() {
  for (std::size_t i = extents_.size(); i-- > 1;) {
    Extent& before = extents_[i - 1];
    const Extent& after = extents_[i];
    if (before.startBlock && before.blockCount && after.startBlock && after.blockCount &&
        std::uint64_t{before.startBlock} + before.blockCount == after.startBlock &&
        std::uint64_t{before.blockCount} + after.blockCount <= 0xFFFFFFFF) {
      before.blockCount += after.blockCount;
      extents_.erase(extents_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

// Gives up the order of file blocks, so it suits lists of runs to be freed, not the extents of a
// fork that is still in use.
void ExtentsDescriptorArray::SortByStartAndMerge() {
  std::stable_sort(extents_.begin(), extents_.end(),
                   [](const Extent& a, const Extent& b) { return a.startBlock < b.startBlock; });
  MergeAdjacent();
}

void ExtentsDescriptorArray::Delete(std::size_t i) {
  if (i >= extents_.size()) filesys::Corrupted(CORVANE_HERE);
  extents_.erase(extents_.begin() + static_cast<std::ptrdiff_t>(i));
}

void ExtentsDescriptorArray::Clear() {
  extents_.clear();
  totalBlocks_ = 0;
}

// ---------------------------------------------------------------------------
// Names

namespace {
// The explicit length is needed: without it the view would end at the first U+0000 and be empty.
// It counts 4 zero units and 17 visible ones.
constexpr std::u16string_view kPrivateDataFolder(u"\0\0\0\0HFS+ Private Data", 21);
}  // namespace

std::uint16_t HFSPlusString::Length() const { return H::ConstUniStr255View(bytes_).Length(); }

void HFSPlusString::SetLength(std::size_t length) {
  // The cast loses nothing because callers stay within kMaxUnits: ConvertFrom checks the size
  // first, and an indirect node name has at most 5 + 10 units.
  H::UniStr255View(bytes_).SetLength(static_cast<std::uint16_t>(length));
}

void HFSPlusString::SetUnit(std::size_t i, char16_t unit) { H::UniStr255View(bytes_).SetUnit(i, unit); }

char16_t HFSPlusString::Unit(std::size_t i) const { return H::ConstUniStr255View(bytes_).Unit(i); }

void HFSPlusString::ConvertFrom(std::u16string_view text, bool keepColons) {
  // Checked before Zero, so a name that is too long leaves the old content in place.
  if (text.size() > kMaxUnits) filesys::Unsupported(CORVANE_HERE);
  Zero();
  SetLength(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) SetUnit(i, !keepColons && text[i] == u':' ? u'/' : text[i]);
}

std::u16string HFSPlusString::ConvertTo(bool keepColons) const {
  // The length field is 16 bits wide and could exceed the unit array; the clamp keeps the loop
  // inside it.
  const std::size_t length = std::min<std::size_t>(Length(), kMaxUnits);
  std::u16string text(length, u'\0');
  for (std::size_t i = 0; i < length; ++i) {
    const char16_t unit = Unit(i);
    text[i] = !keepColons && unit == u'/' ? u':' : unit;
  }
  return text;
}

// Takes the stored bytes as they are, since the key and this class share the big-endian layout.
// The span may be longer than the name; a name of 3 units needs 2 + 6 bytes of it. On an error the
// object is left as an empty name.
void HFSPlusString::FromAttributeKey(std::span<const std::uint8_t> lengthAndUnits) {
  Zero();
  if (lengthAndUnits.size() < 2) filesys::Corrupted(CORVANE_HERE);
  const std::size_t length = Codec::LoadField<std::uint16_t, Codec::ByteOrder::kBig>(lengthAndUnits.data());
  const std::size_t bytes = H::UniStr255View::kUnitOffset + 2 * length;
  if (length > kMaxUnits || lengthAndUnits.size() < bytes) filesys::Corrupted(CORVANE_HERE);
  std::memcpy(bytes_.data(), lengthAndUnits.data(), bytes);
}

// Compares the stored units bit for bit: no case folding and no Unicode normalisation, so "A" and
// "a" differ.
bool HFSPlusString::Equals(const HFSPlusString& other) const {
  const std::size_t length = std::min<std::size_t>(Length(), kMaxUnits);
  constexpr std::size_t units = H::UniStr255View::kUnitOffset;
  return Length() == other.Length() && std::memcmp(bytes_.data() + units, other.bytes_.data() + units, 2 * length) == 0;
}

// Does not touch the length field; the caller sets it from the returned digit count.
std::size_t HFSPlusString::ConvertNumberToUnicodeString(std::uint32_t n, std::size_t position) {
  const std::string digits = std::to_string(n);
  if (position > kMaxUnits - 1 || position + digits.size() > kMaxUnits) filesys::Corrupted(CORVANE_HERE);
  for (std::size_t i = 0; i < digits.size(); ++i) SetUnit(position + i, static_cast<char16_t>(digits[i]));
  return digits.size();
}

HFSPlusString HFSPlusString::IndirectNodeName(std::uint32_t n) {
  HFSPlusString name;
  name.ConvertFrom(u"iNode", true);
  // For n = 27 the digits fill units 5 and 6 and the length becomes 7, giving "iNode27". The
  // prefix is 5 units long, which is why 5 appears both as position and as addend.
  name.SetLength(5 + name.ConvertNumberToUnicodeString(n, 5));
  return name;
}

HFSPlusString HFSPlusString::PrivateDataFolderName() {
  HFSPlusString name;
  name.ConvertFrom(kPrivateDataFolder, true);
  return name;
}

bool HFSPlusString::IsPrivateDataFolderName(std::u16string_view name) { return name == kPrivateDataFolder; }

bool HFSPlusString::IsJournalFileName(std::u16string_view name, std::uint32_t parentId) {
  return parentId == H::FileId::kRootFolder && (name == u".journal" || name == u".journal_info_block");
}

void ReleaseCachedBlocks(FileSystemDriver* driver, const ExtentsDescriptorArray& extents, std::uint32_t blockSize) {
  // The block counter is 64 bits wide so that a run ending at block 0xFFFFFFFF still ends the
  // loop.
  for (const auto& e : extents.Extents())
    for (std::uint64_t block = e.startBlock; block < std::uint64_t{e.startBlock} + e.blockCount; ++block)
      driver->ReleaseCachedRange(BlocksToSectors(block, blockSize, driver->SectorSize()));
}

// ---------------------------------------------------------------------------
// Special files

SpecialFile::SpecialFile(VolumeContext& volume, std::uint32_t fileId, HFSPlusVolumeHeader& header)
    : JournaledFileSystemObject(volume), fileId_(fileId), header_(header) {
  // Only the inline extents are known at this point. When the fork has more, AreExtentsComplete
  // stays false, and AreaByOffset refuses to map anything, until the rest has been added through
  // Extents().
  extents_.Add(DataFork().ExtentRecord());
}

H::ForkDataView SpecialFile::DataFork() const {
  const std::size_t at = H::VolumeHeaderView::ForkOffsetOf(fileId_);
  // The startup file has a fork in the header but is not handled as a special file; the allocator
  // takes requests for it as for an ordinary file.
  if (at == 0 || fileId_ == H::FileId::kStartupFile) filesys::Corrupted(CORVANE_HERE);
  return header_.View().ForkAt(at);
}

bool SpecialFile::HasOverflowExtents(H::ConstForkDataView fork) {
  // Eight 32-bit counts cannot overflow the 64-bit sum. Eight inline extents of 10 blocks in a
  // fork of 100 give 80 < 100, so the remaining 20 blocks are described elsewhere.
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < H::kExtentRecordCount; ++i) sum += fork.Extent(i).BlockCount();
  return sum < fork.TotalBlocks();
}

void SpecialFile::MarkModified() {
  header_.MarkModified();
  modified_ = true;
}

// Maps the offset to a block run first and then drops the sectors in front of it. With 4096-byte
// blocks, 512-byte sectors and offset 9216, the file block is 2 and the remainder 1024, so 2
// sectors are cut from the front.
SectorArea SpecialFile::AreaByOffset(std::uint64_t offset) {
  const std::uint32_t sectorSize = volume_.driver->SectorSize();
  if (!AreExtentsComplete() || offset >= Size() || offset % sectorSize) filesys::Corrupted(CORVANE_HERE);
  const std::uint32_t blockSize = header_.View().BlockSize();
  const std::uint64_t fileBlock = offset / blockSize;
  if (fileBlock > 0xFFFFFFFF) filesys::Corrupted(CORVANE_HERE);
  const BlockArea blocks = extents_.ExtractExtentPartByBlockIndex(static_cast<std::uint32_t>(fileBlock));
  if (blocks.Empty()) filesys::Corrupted(CORVANE_HERE);
  const std::uint64_t perBlock = blockSize / sectorSize;
  SectorArea sectors = SectorArea::FromStart(BlocksToSectors(blocks.first, blockSize, sectorSize),
                                             std::uint64_t{blocks.Length()} * perBlock);
  if (sectors.Empty()) filesys::Corrupted(CORVANE_HERE);
  sectors.CutFront(offset % blockSize / sectorSize);
  return sectors;
}

// ---------------------------------------------------------------------------
// The search for free space
//
// The regions searched for a fork, in order: behind its last extent to the
// volume's end, then from the volume's start to its first extent. The blocks
// between its first and its last extent are not searched: a fork that cannot
// grow outside them moves whole (DefragmentAndAllocate). A fork without
// extents searches the whole volume.

class AllocationFile::SearchFreeSpace {
 public:
  // Callers test the free count first and answer "no space" themselves, so a count that fails here
  // means inconsistent state. The check also comes before BitCount() - 1 is computed below. The
  // region list belongs to the allocation file and is emptied before use.
  SearchFreeSpace(AllocationFile& file, std::uint64_t count, const ExtentsDescriptorArray& extents)
      : file_(file), remaining_(count) {
    const Bitmap& bitmap = file.bitmap_;
    if (count == 0 || count > bitmap.FreeCount()) filesys::Corrupted(CORVANE_HERE);
    std::deque<BlockArea>& regions = file.regions_;
    regions.clear();
    const BlockArea whole(0, bitmap.BitCount() - 1);
    if (extents.Count() == 0) {
      regions.push_back(whole);
      return;
    }
    // First and last mean the order of file blocks. On a volume of 1000 blocks, a fork of (100,
    // 10) and (300, 20) searches 320 to 999 and then 0 to 99.
    const BlockArea last = Checked(extents[extents.Count() - 1], whole);
    const BlockArea first = Checked(extents[0], whole);
    const BlockArea behind = whole.PartAfter(last), before = whole.PartBefore(first);
    if (!behind.Empty()) regions.push_back(behind);
    if (!before.Empty()) regions.push_back(before);
  }

  // Also true when the regions have run out, so success has to be read from Remaining().
  bool Done() const { return remaining_ == 0 || file_.regions_.empty(); }
  std::uint64_t Remaining() const { return remaining_; }

  // Takes at most one run from the front region. Its bits are set at once so that no later step
  // finds them again, while the header's free count stays as it is until TakeInto accepts the
  // whole request.
  void Step(std::uint32_t granularity) {
    if (Done()) return;
    const std::uint32_t want = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining_, 0xFFFFFFFF));
    found_ = file_.bitmap_.FindArea(want, file_.regions_.front());
    if (found_.Empty()) return;
    found_.TruncateTo(want);
    // Rounds the run down to whole units: 10 blocks at granularity 4 become 8. Granularity 0 or 1
    // leaves the length alone.
    if (granularity > 1 && found_.Length() % granularity) found_.TruncateTo(granularity * (found_.Length() / granularity));
    if (found_.Empty()) return;
    file_.bitmap_.Set(found_, true);
    file_.scratch_.Add(found_);
    remaining_ -= found_.Length();
  }

  void Advance() {
    if (Done()) return;
    std::deque<BlockArea>& regions = file_.regions_;
    // The last step took nothing from this region, so the search goes on with the next one.
    if (found_.Empty()) {
      regions.pop_front();
      return;
    }
    const BlockArea front = regions.front();
    if (front.Intersect(found_).Empty()) filesys::Corrupted(CORVANE_HERE);
    // Only the part behind the run stays in the search: region 320 to 999 with run 400 to 449
    // becomes 450 to 999. Regions therefore shrink or vanish on each round, and the loop in
    // Request ends.
    const BlockArea rest = front.PartAfter(found_);
    if (rest.Empty())
      regions.pop_front();
    else
      regions.front() = rest;
    found_ = {};
  }

 private:
  static BlockArea Checked(const ExtentsDescriptorArray::Extent& e, const BlockArea& whole) {
    if (e.startBlock == 0 || e.blockCount == 0) filesys::Corrupted(CORVANE_HERE);
    const std::uint64_t last = std::uint64_t{e.startBlock} + e.blockCount - 1;
    // The end is clamped just to build a valid area; an extent whose true end passes 32 bits is
    // refused on the next line. One that only partly leaves the volume is cut to the volume.
    const BlockArea area(e.startBlock, static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFF)));
    if (last > 0xFFFFFFFF || !area.Overlaps(whole)) filesys::Corrupted(CORVANE_HERE);
    return area.Intersect(whole);
  }

  AllocationFile& file_;
  std::uint64_t remaining_;
  BlockArea found_;
};

// ---------------------------------------------------------------------------
// The allocation file

AllocationFile::AllocationFile(VolumeContext& volume, HFSPlusVolumeHeader& header, const std::uint8_t* image,
                               std::uint64_t imageBytes)
    : SpecialFile(volume, H::FileId::kAllocationFile, header),
      bitmap_(image, imageBytes, header.View().TotalBlocks()),
      bitmapLoaded_(image != nullptr) {
  // Nothing has changed yet, so the bitmap counts as clean. MarkModified clears the bit and a
  // completed Flush sets it again.
  volume_.cleanMask |= CleanBit::kAllocationFile;
}

void AllocationFile::LoadBitmap() {
  if (!AreExtentsComplete()) filesys::Corrupted(CORVANE_HERE);
  if (bitmapLoaded_) return;
  const std::span<std::uint8_t> bytes = bitmap_.MutableBytes();
  // The file may be longer than the bitmap needs, but not shorter; only the needed bytes are read.
  if (bytes.size() > Size()) filesys::Corrupted(CORVANE_HERE);
  std::uint32_t done = 0;
  Read(bytes.data(), 0, static_cast<std::uint32_t>(bytes.size()), done);
  if (done != bytes.size()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  // The bytes were filled directly and not through Set, so Rebuild must run before bitmapLoaded_
  // opens the bitmap to the allocator.
  bitmap_.Rebuild();
  bitmapLoaded_ = true;
}

// `where` is the caller's location, so the error names the operation that was refused and not this
// helper.
void AllocationFile::CheckCanChange(const Common::ErrorLocation& where) const {
  if (volume_.readOnly) filesys::Raise(where, Msg::Id::FileReadOnly);
  if (!AreExtentsComplete() || !bitmapLoaded_) filesys::Corrupted(where);
}

// Even on failure the runs found so far stay in scratch_ with their bits set; the caller has to
// give them back.
bool AllocationFile::Request(std::uint64_t count, const ExtentsDescriptorArray& extents, std::uint32_t granularity) {
  SearchFreeSpace search(*this, count, extents);
  while (!search.Done()) {
    search.Step(granularity);
    search.Advance();
  }
  regions_.clear();
  return search.Remaining() == 0;
}

void AllocationFile::GiveBack(const ExtentsDescriptorArray& runs) {
  // Touches bits only: the header's free count has not been lowered yet at this stage, unlike in
  // Free.
  for (const auto& e : runs.Extents()) bitmap_.Set(BlockArea::FromStart(e.startBlock, e.blockCount), false);
}

// `decides` and `into` may be the same object, as both Allocate forms pass it: the search has
// finished reading `decides` before `into` changes. The limit counts the new runs before merging.
bool AllocationFile::TakeInto(std::uint64_t count, const ExtentsDescriptorArray& decides, ExtentsDescriptorArray& into,
                              std::uint32_t granularity, std::size_t extentLimit) {
  scratch_.Clear();
  const bool ok = Request(count, decides, granularity) && scratch_.Count() <= extentLimit;
  if (!ok) {
    GiveBack(scratch_);
  } else {
    into.Add(scratch_);
    // A run directly behind the fork's last extent extends it: (100, 10) and a new (110, 5) become
    // (100, 15).
    into.MergeAdjacent();
    const H::VolumeHeaderView header = header_.View();
    if (header.FreeBlocks() < scratch_.TotalBlocks()) filesys::Corrupted(CORVANE_HERE);
    header.SetFreeBlocks(static_cast<std::uint32_t>(header.FreeBlocks() - scratch_.TotalBlocks()));
    MarkModified();
  }
  scratch_.Clear();
  return ok;
}

void AllocationFile::CheckSpecialFileRequest(const SpecialFile& file) const {
  if (&file == this || file.FileId() == H::FileId::kAllocationFile) filesys::Unsupported(CORVANE_HERE);
}

void AllocationFile::CheckOrdinaryFileRequest(std::uint32_t fileId) const {
  // Ids with a fork in the volume header must come through the SpecialFile overloads. The startup
  // file is the exception, since SpecialFile refuses it.
  if (H::VolumeHeaderView::ForkOffsetOf(fileId) != 0 && fileId != H::FileId::kStartupFile)
    filesys::Unsupported(CORVANE_HERE);
}

bool AllocationFile::Allocate(SpecialFile& file) {
  CheckCanChange(CORVANE_HERE);
  CheckSpecialFileRequest(file);
  // The extents overflow file keeps all its extents in its fork data.
  const bool overflowFile = file.FileId() == H::FileId::kExtentsFile;
  if (overflowFile && file.Extents().Count() >= H::kExtentRecordCount) return false;
  // A clump of 65536 bytes on 4096-byte blocks adds 16 blocks. A clump smaller than one block
  // gives 0 and is treated as corruption.
  const std::uint64_t step = file.GrowthBytes() / header_.View().BlockSize();
  if (step == 0) filesys::Corrupted(CORVANE_HERE);
  if (step > bitmap_.FreeCount()) return false;
  // An extents overflow file that already has 6 extents may take at most 2 new runs; other files
  // have no limit.
  const std::size_t limit = overflowFile ? H::kExtentRecordCount - file.Extents().Count() : SIZE_MAX;
  return TakeInto(step, file.Extents(), file.Extents(), file.AllocationGranularity(), limit);
}

bool AllocationFile::Allocate(std::uint32_t fileId, std::uint32_t count, ExtentsDescriptorArray& extents) {
  CheckCanChange(CORVANE_HERE);
  CheckOrdinaryFileRequest(fileId);
  if (count == 0 || count > bitmap_.FreeCount()) return false;
  return TakeInto(count, extents, extents, 0, SIZE_MAX);
}

// Leaves the file's own extents alone; the caller copies the data and installs the new ones. The
// returned reference is to result_, which the next call of either overload overwrites and
// AbandonRelocation empties.
const ExtentsDescriptorArray& AllocationFile::DefragmentAndAllocate(SpecialFile& file) {
  CheckCanChange(CORVANE_HERE);
  CheckSpecialFileRequest(file);
  result_.Clear();
  // The old blocks stay taken during the copy, so the full new size must be free besides them: a
  // 40-block file growing by 16 needs 56 free blocks.
  const std::uint64_t n = file.GrowthBytes() / header_.View().BlockSize() + file.Extents().TotalBlocks();
  if (n == 0 || n > bitmap_.FreeCount()) return result_;
  const std::size_t limit = file.FileId() == H::FileId::kExtentsFile ? H::kExtentRecordCount : SIZE_MAX;
  // result_ is empty: the whole volume is searched.
  TakeInto(n, ExtentsDescriptorArray(), result_, file.AllocationGranularity(), limit);
  return result_;
}

const ExtentsDescriptorArray& AllocationFile::DefragmentAndAllocate(std::uint32_t fileId, std::uint32_t extra,
                                                                    const ExtentsDescriptorArray& extents) {
  CheckCanChange(CORVANE_HERE);
  CheckOrdinaryFileRequest(fileId);
  result_.Clear();
  const std::uint64_t n = std::uint64_t{extra} + extents.TotalBlocks();
  if (n == 0 || n > bitmap_.FreeCount()) return result_;
  TakeInto(n, ExtentsDescriptorArray(), result_, 0, SIZE_MAX);
  return result_;
}

void AllocationFile::CompleteRelocation(const ExtentsDescriptorArray& old) { Release(old); }

void AllocationFile::Release(const ExtentsDescriptorArray& extents) {
  CheckCanChange(CORVANE_HERE);
  // This first pass only checks, so a bad extent raises the error before anything has been added
  // to pending_.
  for (const auto& e : extents.Extents()) {
    if (e.startBlock == 0 || e.blockCount == 0) continue;
    const BlockArea area = BlockArea::FromStart(e.startBlock, e.blockCount);
    if (std::uint64_t{e.startBlock} + e.blockCount > bitmap_.BitCount()) filesys::Corrupted(CORVANE_HERE);
    for (std::uint32_t b = area.first; b <= area.last; ++b)
      if (!bitmap_[b]) filesys::Corrupted(CORVANE_HERE);
    for (const auto& p : pending_.Extents())
      if (area.Overlaps(BlockArea::FromStart(p.startBlock, p.blockCount))) filesys::Corrupted(CORVANE_HERE);
  }
  for (const auto& e : extents.Extents()) {
    if (e.startBlock == 0 || e.blockCount == 0) continue;
    // The bits stay set and the header's free count stays unchanged, which is what keeps the
    // search from handing these blocks out before ReleasePending.
    pending_.Add(BlockArea::FromStart(e.startBlock, e.blockCount));
    pendingBlocks_ += e.blockCount;
  }
}

bool AllocationFile::ReleasePending() {
  if (pending_.Count() == 0) return false;
  // Works on a copy with the list already emptied, so pending_ and pendingBlocks_ are both reset
  // before Free changes the bitmap and the header.
  const ExtentsDescriptorArray pending = pending_;
  pending_.Clear();
  pendingBlocks_ = 0;
  Free(pending);
  return true;
}

void AllocationFile::AbandonRelocation() {
  const ExtentsDescriptorArray taken = result_;
  result_.Clear();
  Free(taken);
}

void AllocationFile::Free(const ExtentsDescriptorArray& extents) {
  CheckCanChange(CORVANE_HERE);
  if (extents.Count() == 0) return;
  for (const auto& e : extents.Extents())
    if (e.startBlock && e.blockCount) bitmap_.Set(BlockArea::FromStart(e.startBlock, e.blockCount), false);
  const H::VolumeHeaderView header = header_.View();
  // Guards the header's count: with 1000 blocks in total and 990 free, giving back 20 is refused.
  if (std::uint64_t{header.FreeBlocks()} + extents.TotalBlocks() > header.TotalBlocks())
    filesys::Corrupted(CORVANE_HERE);
  header.SetFreeBlocks(static_cast<std::uint32_t>(header.FreeBlocks() + extents.TotalBlocks()));
  MarkModified();
}

void AllocationFile::MarkModified() {
  // The header is marked as well through the base call, because its free count changes together
  // with the bitmap.
  volume_.cleanMask &= ~CleanBit::kAllocationFile;
  SpecialFile::MarkModified();
}

void AllocationFile::Flush() {
  if (!AreExtentsComplete() || !bitmapLoaded_) filesys::Corrupted(CORVANE_HERE);
  // The catalog and the other trees are written before the bitmap: no
  // record on the disk points at the blocks given back since the last flush.
  if (!volume_.readOnly) ReleasePending();
  // Tested only after ReleasePending, whose Free marks the file modified: waiting blocks alone are
  // enough to get the bitmap written.
  if (!modified_) return;
  if (!volume_.readOnly) {
    const H::VolumeHeaderView header = header_.View();
    const std::uint32_t zero = bitmap_.FindZero();
    // Points at the first free block, or at the block count when the volume is full.
    header.SetNextAllocation(zero == Bitset::kNone ? header.TotalBlocks() : zero);
    header_.UpdateModifyDate();
    const std::span<const std::uint8_t> bytes = bitmap_.Bytes();
    std::uint32_t done = 0;
    Write(bytes.data(), 0, static_cast<std::uint32_t>(bytes.size()), done);
    if (done != bytes.size()) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
    JournaledFileSystemObject::Flush();
    // Set only once the write and the base flush have returned. If either raises an error, the bit
    // stays clear and modified_ stays true, so the next Flush writes again.
    volume_.cleanMask |= CleanBit::kAllocationFile;
  }
  modified_ = false;
}

}  // namespace hfsplus
