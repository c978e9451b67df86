/*
 * Reads section names, optional-header offsets and GRUB modules from PE bytes the caller holds. A
 * module lookup has two steps: ReadModuleArea checks the magic and sets the bounds, then
 * FindModule walks the headers within them. Their offsets count from the section's start, so both
 * calls need the same section.
 */
#include "core/codec/pe/pe_codec.h"

#include <algorithm>

namespace Codec::Pe {

std::string SectionName(ConstSectionHeaderView header) {
  const auto name = header.Name();
  std::size_t length = 0;
  while (length < name.size() && name[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(name.data()), length);
}

std::uint64_t RvaCountOffset(std::uint16_t magic) {
  if (magic == kMagicPe32) return 92;
  if (magic == kMagicPe32Plus) return 108;
  return 0;
}

std::uint64_t DataDirectoryOffset(std::uint16_t magic) {
  const std::uint64_t count = RvaCountOffset(magic);
  return count == 0 ? 0 : count + RvaCountView::kSize;
}

bool ReadModuleArea(std::span<const std::uint8_t> section, bool wide, ModuleArea& area) {
  std::uint64_t offset = 0, size = 0;
  if (wide) {
    const auto info = ViewAt<ConstModuleInfo64View>(section);
    if (!info || info->Magic() != kModuleAreaMagic) return false;
    offset = static_cast<std::uint32_t>(info->Offset());
    size = static_cast<std::uint32_t>(info->Size());
  } else {
    const auto info = ViewAt<ConstModuleInfo32View>(section);
    if (!info || info->Magic() != kModuleAreaMagic) return false;
    offset = info->Offset();
    size = info->Size();
  }
  area.offset = offset;
  // Both values fit in 32 bits, so the 64-bit sum cannot wrap. The offset itself is not cut;
  // FindModule finds nothing when it lies past the end.
  area.end = std::min<std::uint64_t>(offset + size, section.size());
  return true;
}

bool FindModule(std::span<const std::uint8_t> section, const ModuleArea& area, std::uint32_t type, ModuleData& data) {
  const std::uint64_t end = std::min<std::uint64_t>(area.end, section.size());
  std::uint64_t at = area.offset;
  while (at < end && end - at >= ModuleHeaderView::kSize) {
    const auto header = ViewOver<ConstModuleHeaderView>(section.data() + at);
    const std::uint32_t size = header.Size();
    // A size of 0 would keep the walk in place forever, and one below 8 would make the data length
    // wrap.
    if (size < ModuleHeaderView::kSize || size > end - at) return false;
    if (header.Type() == type) {
      data.offset = at + ModuleHeaderView::kSize;
      data.length = size - ModuleHeaderView::kSize;
      return true;
    }
    at += size;
  }
  return false;
}

}  // namespace Codec::Pe
