#include "core/resizer/library/labels.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "core/common/text_convert.h"

namespace resizer {

void DecodeVolumeLabel(char16_t (&out)[256], std::span<const std::uint8_t> bytes) {
  std::u16string text;
  // An invalid sequence becomes U+FFFD; the label is still shown.
  (void)Common::Utf8ToUtf16(text, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t n = std::min<std::size_t>(text.size(), 255);
  std::fill(std::begin(out), std::end(out), u'\0');
  std::copy_n(text.data(), n, out);
}

void EncodeVolumeLabel(std::span<std::uint8_t> out, const char16_t* label) {
  std::size_t units = 0;
  while (label && units < 255 && label[units] != 0) ++units;
  std::string text;
  // Unpaired surrogates become U+FFFD; the rest of the label is kept.
  (void)Common::Utf16ToUtf8(text, label, units);
  std::size_t n = std::min(text.size(), out.size());
  if (n < text.size()) {
    // Cut before the character the limit falls into.
    while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  std::memcpy(out.data(), text.data(), n);
}

std::uint32_t CurrentUnixTime() { return static_cast<std::uint32_t>(std::time(nullptr)); }

}  // namespace resizer
