/*
 * Accepts an HPFS volume by checking its boot sector first, then its super and spare blocks, and
 * takes the serial, label, sizes and bad-sector count from them. A failed check throws
 * InvalidFileSystem, except for a volume larger than its partition, which is tested last and gets
 * an error of its own. The serial and label are stored before the super block is checked, so a
 * refusal there leaves them set.
 */
#include "core/resizer/hpfs/hpfs_processor.h"

#include <cstring>
#include <string>

#include "core/common/text_convert.h"
#include "core/codec/hpfs_codec.h"
#include "core/resizer/generic/header_bytes.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"

namespace resizer {

namespace {
namespace layout = Codec::Hpfs;

constexpr std::uint32_t kSectorBytes = layout::kSectorBytes;
constexpr std::uint64_t kMinSectors = 18;  // boot block, then super and spare blocks at 16 and 17

}  // namespace

void RegisterHPFSProcessor() { RegisterProcessorClass<HPFSProcessor>(kFSHPFS); }

void HPFSProcessor::ReadSuperblock() {
  if (sectorSize_ != kSectorBytes || fsSectors_ < kMinSectors) throw InvalidFileSystem(CORVANE_HERE);
  const HeaderBytes boot = ReadHeaderBytes(*this, 0, kSectorBytes);
  const auto b = Codec::ViewOver<layout::ConstBootSectorView>(boot.at);
  if (b.Signature() != layout::kBootSignature || std::memcmp(b.FsName().data(), layout::kFsName, 8) != 0)
    throw InvalidFileSystem(CORVANE_HERE);
  std::uint64_t sectors = b.Sectors16();
  // A zero 16-bit count means that the 32-bit field holds the size.
  if (sectors == 0) sectors = b.Sectors32();
  if (sectors < kMinSectors) throw InvalidFileSystem(CORVANE_HERE);
  std::memset(volumeId_, 0, sizeof volumeId_);
  std::memcpy(volumeId_, b.Serial().data(), b.kSerialSize);
  const auto stored = b.Label();
  char label[layout::ConstBootSectorView::kLabelSize];
  std::size_t length = 0;
  // Zero bytes count as spaces, and length ends after the last non-space: "AB", a zero, "C" and
  // padding give "AB C", length 4. A blank label gives 0.
  for (std::size_t i = 0; i < stored.size(); ++i) {
    label[i] = stored[i] == 0 ? ' ' : static_cast<char>(stored[i]);
    if (label[i] != ' ') length = i + 1;
  }
  std::u16string text;
  std::memset(label_, 0, sizeof label_);
  // A label that cannot be converted stays empty and does not refuse the volume.
  if (length && Common::OemToWide(text, label, length)) std::memcpy(label_, text.data(), text.size() * 2);

  const HeaderBytes blocks =
      ReadHeaderBytes(*this, layout::kSuperBlockSector * kSectorBytes, 2 * kSectorBytes);
  const auto super = Codec::ViewOver<layout::ConstSuperBlockView>(blocks.at);
  const auto spare = Codec::ViewOver<layout::ConstSpareBlockView>(blocks.at + kSectorBytes);
  const std::uint32_t total = super.TotalSectors();
  // The band must span exactly its stated size: first 100 and last 149 need 50 sectors, as 50 +
  // 100 = 149 + 1. The 64-bit sums cannot wrap.
  if (super.Magic(0) != layout::kSuperMagic[0] || super.Magic(1) != layout::kSuperMagic[1] ||
      spare.Magic(0) != layout::kSpareMagic[0] || spare.Magic(1) != layout::kSpareMagic[1] || total < kMinSectors ||
      total > sectors || std::uint64_t{super.BandSectors()} + super.BandFirst() != std::uint64_t{super.BandLast()} + 1)
    throw InvalidFileSystem(CORVANE_HERE);
  // The boot sector's count becomes the volume size; the super block's total, which may be
  // smaller, becomes the block count.
  fsSectors_ = sectors;
  blockCount_ = total;
  badBlocks_ = super.BadSectors();
  // A header that declares more than the partition holds is a damaged HPFS.
  if (fsSectors_ > partitionSectors_)
    throw ErrorInSuperblock(CORVANE_HERE, Msg::Id::ResizerInvalidPartitionSize, Msg::ResizerInvalidPartitionSize);
}

}  // namespace resizer
