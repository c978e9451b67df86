/*
 * Fills a blank activation header, stamps the loader identification into a boot record block and
 * hands out the built-in boot record program. The check byte is summed over the type and version
 * bytes as they lie in the block, so it has to be written after them.
 */
#include "core/activator/new/header.h"

#include <algorithm>

#include "core/activator/new/bootrec.h"
#include "core/activator/new/errors.h"

namespace LoaderActivator {

using Codec::Loader::ActivationHeaderView;
using Codec::Loader::IdentificationView;

ActivatorHeader::ActivatorHeader() {
  const ActivationHeaderView view{std::span<std::uint8_t, kSize>(bytes_)};
  std::copy(std::begin(Codec::Loader::kHeaderSignature), std::end(Codec::Loader::kHeaderSignature),
            view.Signature().begin());
  view.SetVersion(Codec::Loader::kHeaderVersion);
}

Common::Error WriteBiosLoaderIdentification(std::span<std::uint8_t> block, std::uint32_t blockSize,
                                            const LoaderIdentification& identification) {
  // Both the span and the stated block size bound the write; the smaller one counts.
  const std::size_t size = std::min<std::size_t>(block.size(), blockSize);
  if (size < Codec::Loader::kIdentificationAt + IdentificationView::kSize)
    return MakeError(CORVANE_HERE, Msg::Id::ActInvalidSectorSize, Msg::ActInvalidSectorSize);
  const IdentificationView id = Codec::ViewOver<IdentificationView>(block.data() + Codec::Loader::kIdentificationAt);
  const auto type = static_cast<std::uint8_t>(identification.type);
  id.SetType(type);
  if (identification.type == 0) {
    id.SetVersion(0);
    id.SetCheck(0);
    return {};
  }
  id.SetVersion(static_cast<std::uint16_t>(identification.version));
  // Type 1 with version 0x0203 sums 1 + 2 + 3 and stores 6.
  id.SetCheck(Codec::Loader::ByteSum(id.Bytes().first(3)));
  return {};
}

std::span<const std::uint8_t> BootRecordTemplate() {
  return BuiltinBootRecord();
}

}  // namespace LoaderActivator
