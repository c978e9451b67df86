/*
 * Converts in two passes through ICU: the first measures the output, the second fills a string of
 * exactly that length. An ill-formed sequence fails a pass and yields nullopt, while empty input
 * yields an empty string.
 */
#include "core/platform/resources/utf8.h"

#include <unicode/ustring.h>

#include <cstdint>

namespace PlatformText {

std::optional<std::u16string> Utf8ToUtf16(std::string_view s) {
  if (s.empty()) return std::u16string();
  if (s.size() > 0x3FFFFFFF) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strFromUTF8(nullptr, 0, &needed, s.data(), static_cast<int32_t>(s.size()), &status);
  // Measuring with no buffer reports an overflow even when the text is well formed, so that one
  // error is expected. It must be reset before the second pass, because ICU functions return at
  // once on a failed status.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string out(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), needed, nullptr, s.data(), static_cast<int32_t>(s.size()),
                &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

std::optional<std::string> Utf16ToUtf8(std::u16string_view s) {
  if (s.empty()) return std::string();
  // A UTF-16 unit needs at most 3 UTF-8 bytes, so 0x1FFFFFFF units give at most 1,610,612,733
  // bytes, which still fits the int32_t length.
  if (s.size() > 0x1FFFFFFF) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  const auto* src = reinterpret_cast<const UChar*>(s.data());
  u_strToUTF8(nullptr, 0, &needed, src, static_cast<int32_t>(s.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), needed, nullptr, src, static_cast<int32_t>(s.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

}  // namespace PlatformText
