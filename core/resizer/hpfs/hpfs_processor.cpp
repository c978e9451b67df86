#include "core/resizer/hpfs/hpfs_processor.h"

#include <cstring>
#include <string>

#include "core/common/text_convert.h"
#include "core/codec/le.h"
#include "core/resizer/generic/header_bytes.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"

namespace resizer {

namespace {
using Codec::LoadLe16;
using Codec::LoadLe32;

constexpr std::uint32_t kSectorBytes = 512;
constexpr std::uint64_t kMinSectors = 18;  // boot block, then super and spare blocks at 16 and 17
// Boot sector.
constexpr std::size_t kSignature = 0x1FE;
constexpr std::size_t kFsName = 0x36;
constexpr std::size_t kSectors16 = 0x13;
constexpr std::size_t kSectors32 = 0x20;
constexpr std::size_t kSerial = 0x27;
constexpr std::size_t kLabel = 0x2B;
constexpr std::size_t kLabelBytes = 11;
// Super block (sector 16) and spare block (sector 17).
constexpr std::uint32_t kSuperMagic[2] = {0xF995E849, 0xFA53E9C5};
constexpr std::uint32_t kSpareMagic[2] = {0xF9911849, 0xFA5229C5};
constexpr std::size_t kTotalSectors = 0x10;
constexpr std::size_t kBadSectors = 0x14;
constexpr std::size_t kBandSectors = 0x30;
constexpr std::size_t kBandFirst = 0x34;
constexpr std::size_t kBandLast = 0x38;

}  // namespace

void RegisterHPFSProcessor() { RegisterProcessorClass<HPFSProcessor>(kFSHPFS); }

void HPFSProcessor::ReadSuperblock() {
  if (sectorSize_ != kSectorBytes || fsSectors_ < kMinSectors) throw InvalidFileSystem(CORVANE_HERE);
  const HeaderBytes boot = ReadHeaderBytes(*this, 0, kSectorBytes);
  const std::uint8_t* b = boot.at;
  if (LoadLe16(b + kSignature) != 0xAA55 || std::memcmp(b + kFsName, "HPFS    ", 8) != 0)
    throw InvalidFileSystem(CORVANE_HERE);
  std::uint64_t sectors = LoadLe16(b + kSectors16);
  if (sectors == 0) sectors = LoadLe32(b + kSectors32);
  if (sectors < kMinSectors) throw InvalidFileSystem(CORVANE_HERE);
  std::memset(volumeId_, 0, sizeof volumeId_);
  std::memcpy(volumeId_, b + kSerial, 4);
  char label[kLabelBytes];
  std::size_t length = 0;
  for (std::size_t i = 0; i < kLabelBytes; ++i) {
    label[i] = b[kLabel + i] == 0 ? ' ' : static_cast<char>(b[kLabel + i]);
    if (label[i] != ' ') length = i + 1;
  }
  std::u16string text;
  std::memset(label_, 0, sizeof label_);
  if (length && Common::OemToWide(text, label, length)) std::memcpy(label_, text.data(), text.size() * 2);

  const HeaderBytes blocks = ReadHeaderBytes(*this, 16 * kSectorBytes, 2 * kSectorBytes);
  const std::uint8_t* super = blocks.at;
  const std::uint8_t* spare = blocks.at + kSectorBytes;
  const std::uint32_t total = LoadLe32(super + kTotalSectors);
  if (LoadLe32(super) != kSuperMagic[0] || LoadLe32(super + 4) != kSuperMagic[1] ||
      LoadLe32(spare) != kSpareMagic[0] || LoadLe32(spare + 4) != kSpareMagic[1] || total < kMinSectors ||
      total > sectors ||
      std::uint64_t{LoadLe32(super + kBandSectors)} + LoadLe32(super + kBandFirst) !=
          std::uint64_t{LoadLe32(super + kBandLast)} + 1)
    throw InvalidFileSystem(CORVANE_HERE);
  fsSectors_ = sectors;
  blockCount_ = total;
  badBlocks_ = LoadLe32(super + kBadSectors);
  // A header that declares more than the partition holds is a damaged HPFS.
  if (fsSectors_ > partitionSectors_)
    throw ErrorInSuperblock(CORVANE_HERE, Msg::Id::ResizerInvalidPartitionSize, Msg::ResizerInvalidPartitionSize);
}

}  // namespace resizer
