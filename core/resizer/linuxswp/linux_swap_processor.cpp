/*
 * Reads and writes the single header page that describes a swap area. ReadSuperblock chooses a
 * header reader by the signature, and the reader fills the page count, bad pages, UUID and label,
 * from which the free pages and the size follow. For a new area CalculateParameters sets the same
 * fields instead. Format turns them into a version-1 header, so they must be set before it runs;
 * Resize and SetVolumeLabel both end in it.
 */
#include "core/resizer/linuxswp/linux_swap_processor.h"

#include <cstring>
#include <set>

#include "core/codec/linux_swap_codec.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/labels.h"
#include "messages/core_resizer.h"

namespace resizer {

namespace {

namespace layout = Codec::LinuxSwap;
using HeaderPage = layout::HeaderPageView;

constexpr std::uint32_t kPageBytes = layout::kPageBytes;
constexpr std::size_t kSignatureBytes = HeaderPage::kSignatureSize;

}  // namespace

void RegisterLinuxSwapProcessor() { RegisterProcessorClass<LinuxSwapProcessor>(kFSLinuxSwap); }

LinuxSwapProcessor::LinuxSwapProcessor() { directoryCount_ = 0; }

void LinuxSwapProcessor::ReadNewHeader(const std::uint8_t* page) {
  const auto header = Codec::ViewOver<layout::ConstHeaderPageView>(page);
  const std::uint32_t version = header.Version();
  if (version > 1) throw UnsupportedFSVersion(CORVANE_HERE);
  if (version == 0) throw InvalidFileSystem(CORVANE_HERE);
  blockCount_ = header.LastPage() + 1;  // 0xFFFFFFFF wraps to 0
  // Refuses the wrapped 0 as well as an area of the header page alone.
  if (blockCount_ < 2) throw InvalidFileSystem(CORVANE_HERE);
  const std::uint32_t bad = header.BadPageCount();
  // The count comes from the disk and bounds the loop over the fixed list below, so it is checked
  // first.
  if (bad > HeaderPage::kBadPageCount) throw InvalidFileSystem(CORVANE_HERE);
  std::set<std::uint32_t> seen;
  for (std::uint32_t i = 0; i < bad; ++i) {
    const std::uint32_t entry = header.BadPage(i);
    // Page 0 is the header itself, and a page listed twice would be subtracted twice from the free
    // pages.
    if (entry == 0 || entry >= blockCount_ || !seen.insert(entry).second) throw InvalidFileSystem(CORVANE_HERE);
  }
  badBlocks_ = bad;
  static_assert(sizeof volumeId_ == HeaderPage::kUuidSize);
  std::memcpy(volumeId_, header.Uuid().data(), sizeof volumeId_);
  DecodeVolumeLabel(label_, header.Label());
}

// The old header is a bitmap with a set bit for each usable page, and the highest set bit gives
// the size. With bits 1 to 10 set except 5, last is 10, so there are 11 pages, 1 of them bad. With
// no bit set the count is 1, which ReadSuperblock refuses.
void LinuxSwapProcessor::ReadOldHeader(const std::uint8_t* page) {
  std::uint32_t last = 0;
  std::uint32_t clear = 0;
  for (std::uint32_t bit = 1; bit < layout::kOldBitmapBits; ++bit) {
    if ((page[bit / 8] >> (bit % 8)) & 1) {
      // Clear bits below a usable page are bad pages.
      last = bit;
    }
  }
  // Needs the final value of last: clear bits above it lie past the end of the area and are not
  // bad pages.
  for (std::uint32_t bit = 1; bit < last; ++bit) clear += ((page[bit / 8] >> (bit % 8)) & 1) ? 0 : 1;
  blockCount_ = last + 1;
  badBlocks_ = clear;
  std::memset(volumeId_, 0, sizeof volumeId_);
  std::memset(label_, 0, sizeof label_);
}

void LinuxSwapProcessor::ReadSuperblock() {
  // A page must be a whole number of sectors: 512 gives 8 per page, while 8192 leaves a remainder
  // and is refused.
  if (sectorSize_ == 0 || kPageBytes % sectorSize_ != 0) throw InvalidFileSystem(CORVANE_HERE);
  sectorsPerBlock_ = kPageBytes / sectorSize_;
  if (fsSectors_ < sectorsPerBlock_) throw InvalidFileSystem(CORVANE_HERE);
  AlignedBuffer page(kPageBytes, sectorSize_);
  Read(0, sectorsPerBlock_, page.Span());
  const std::uint8_t* signature = Codec::ViewOver<layout::ConstHeaderPageView>(page.Data()).Signature().data();
  if (std::memcmp(signature, layout::kNewSignature, kSignatureBytes) == 0)
    ReadNewHeader(page.Data());
  else if (std::memcmp(signature, layout::kOldSignature, kSignatureBytes) == 0)
    ReadOldHeader(page.Data());
  else
    throw InvalidFileSystem(CORVANE_HERE);
  // The header page is not free.
  if (blockCount_ < badBlocks_ + 2) throw InvalidFileSystem(CORVANE_HERE);
  // Cannot wrap, because the check above leaves at least one page besides the header and the bad
  // ones.
  freeBlocks_ = blockCount_ - badBlocks_ - 1;
  // Widened before the multiplication, since a 32-bit page count times the sectors per page may
  // need more than 32 bits.
  fsSectors_ = std::uint64_t{blockCount_} * sectorsPerBlock_;
  if (fsSectors_ > partitionSectors_)
    throw ErrorInSuperblock(CORVANE_HERE, Msg::Id::ResizerInvalidPartitionSize, Msg::ResizerInvalidPartitionSize);
}

void LinuxSwapProcessor::ReadControlStructures(std::uint32_t, const PartitionParameters*) {}

void LinuxSwapProcessor::CalculateParameters(const TargetParameters& target, FSProcessor* source) {
  if (source && source->GetType() != kFSLinuxSwap) throw ResizeImpossible(CORVANE_HERE);
  if (sectorSize_ == 0 || kPageBytes % sectorSize_ != 0) throw FormatImpossible(CORVANE_HERE);
  sectorsPerBlock_ = kPageBytes / sectorSize_;
  if (target.wantedClusterSectors != 0 && target.wantedClusterSectors != sectorsPerBlock_)
    throw FormatImpossible(CORVANE_HERE);
  // The minimal area is the header and one page. Otherwise the cap keeps the count in 32 bits, so
  // the last page is at most 0xFFFFFFFE and does not wrap when read back.
  const std::uint64_t bound = target.minimalSize ? 2 : 0xFFFFFFFFu;
  const std::uint64_t pages = std::min(fsSectors_ / sectorsPerBlock_, bound);
  if (pages < 2) throw FormatImpossible(CORVANE_HERE);
  blockCount_ = static_cast<std::uint32_t>(pages);
  // Rounds down to whole pages: 20483 sectors of 512 bytes give 2560 pages, or 20480 sectors.
  fsSectors_ = pages * sectorsPerBlock_;
  freeBlocks_ = blockCount_ - 1;
  badBlocks_ = 0;
  // No UUID of our own: a new area, or one asked for a new serial, gets zeros.
  std::memset(volumeId_, 0, sizeof volumeId_);
  if (source) {
    PartitionParameters info;
    source->GetInformation(info);
    if (!target.newSerial) std::memcpy(volumeId_, info.volumeId, sizeof volumeId_);
    std::memcpy(label_, info.label, sizeof label_);
  }
  // Comes after the source's label is copied, so that a label asked for wins over the inherited
  // one.
  if (target.setLabel) std::memcpy(label_, target.label, sizeof label_);
}

void LinuxSwapProcessor::Format() {
  expectedSectors_ = sectorsPerBlock_;
  progress_.Start(sectorsPerBlock_, sectorSize_);
  AlignedBuffer page(kPageBytes, sectorSize_);
  std::memset(page.Data(), 0, kPageBytes);
  const auto header = Codec::ViewOver<layout::HeaderPageView>(page.Data());
  header.SetVersion(1);
  // The header stores the index of the last page, one less than the count; ReadNewHeader adds it
  // back.
  header.SetLastPage(blockCount_ - 1);
  std::memcpy(header.Uuid().data(), volumeId_, sizeof volumeId_);
  EncodeVolumeLabel(header.Label(), label_);
  std::memcpy(header.Signature().data(), layout::kNewSignature, kSignatureBytes);
  WriteSectorsAndAdvance(0, sectorsPerBlock_, page.Span());
}

// The source is not needed here: CalculateParameters has already taken its UUID and label.
void LinuxSwapProcessor::Resize(FSProcessor&) { Format(); }

// Rewrites the whole header through Format, so an area with the old header becomes version 1.
// Without a label asked for, nothing is written.
void LinuxSwapProcessor::SetVolumeLabel(const TargetParameters& target) {
  if (!target.setLabel) return;
  std::memcpy(label_, target.label, sizeof label_);
  DisableCancel();
  // A fresh header with the geometry read; bad pages are dropped.
  badBlocks_ = 0;
  // Counts the former bad pages as free again, to match the header that Format writes without a
  // bad-page list.
  freeBlocks_ = blockCount_ - 1;
  Format();
}

void LinuxSwapProcessor::GetBitmap(Bitmap& bitmap) {
  // Only the header page counts: block-copying callers copy page 0 alone.
  bitmap.Create(1, 0);
  bitmap.Set(0, true);
}

}  // namespace resizer
