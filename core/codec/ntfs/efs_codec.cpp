// EFS raw data heads, laid out through the views.
#include "core/codec/ntfs/efs_codec.h"

#include <algorithm>

#include "core/codec/le.h"

namespace Codec::Ntfs::Efs {

// The marker takes bytes 0-19, the stream head 20-47, its one-unit name 48-49 and the block head
// 50-65.
void EncodeRawEfsHead(std::span<std::uint8_t, kRawEfsHeadSize> out, std::uint32_t efsSize) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  const auto marker = ViewOver<RawMarkerView>(out.data());
  marker.SetWord(kRawMarkerWord);
  StoreRawSignature(marker.Signature(), kRawMarkerSignature);
  // The name is a single unit without a terminator, so its length is given explicitly.
  const std::u16string_view name(&kRawEfsStreamName, 1);
  (void)EncodeRawStreamHead(out.subspan(kRawEfsStreamOffset, RawStreamHeadView::kSize + 2), name);
  const auto block = ViewOver<RawBlockHeadView>(out.data() + kRawEfsBlockOffset);
  // The block's length counts its own 16-byte head: a value of 600 bytes gives 616.
  block.SetLength(static_cast<std::uint32_t>(RawBlockHeadView::kSize) + efsSize);
  StoreRawSignature(block.Signature(), kRawBlockSignature);
}

// The caller provides room for the name too, as it is stored right behind the 28-byte head; a
// one-unit name gives a length of 30.
std::uint32_t EncodeRawStreamHead(std::span<std::uint8_t> out, std::u16string_view name) {
  const auto length = static_cast<std::uint32_t>(RawStreamHeadView::kSize + 2 * name.size());
  std::fill_n(out.begin(), RawStreamHeadView::kSize, std::uint8_t{0});
  const auto head = ViewOver<RawStreamHeadView>(out.data());
  head.SetLength(length);
  StoreRawSignature(head.Signature(), kRawStreamSignature);
  head.SetNameSize(static_cast<std::uint32_t>(2 * name.size()));
  Codec::StoreUtf16Le(out.data() + RawStreamHeadView::kSize, name);
  return length;
}

bool StoreRawDataEntries(std::span<std::uint8_t> sector, std::span<const std::uint32_t> entries) {
  // The size test keeps the subtraction below from wrapping, and 0xFFFF is the most the 16-bit
  // count can hold. A 512-byte sector has room for (512 - 44) / 4 = 117 entries.
  if (sector.size() < kRawDataEntriesOffset || entries.size() > 0xFFFF ||
      entries.size() > (sector.size() - kRawDataEntriesOffset) / 4) {
    return false;
  }
  ViewOver<RawDataBlockHeadView>(sector.data()).SetEntryCount(static_cast<std::uint16_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    StoreField<std::uint32_t, ByteOrder::kLittle>(sector.data() + kRawDataEntriesOffset + 4 * i, entries[i]);
  }
  return true;
}

}  // namespace Codec::Ntfs::Efs
