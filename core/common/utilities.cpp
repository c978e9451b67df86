/*
 * Implements the helpers that are not inline: an in-place byte swap, the plural rule lookup and
 * string splitting.
 */
#include "core/common/utilities.h"

#include <cstdlib>

#include "core/common/message_catalog.h"
#include "messages/core_common.h"

namespace Common {

void SwapBytes64(std::uint64_t& field) { field = ByteSwap64(field); }

int GetLocalizedInt() {
  const char* text = LocalizeText(Msg::PluralRule);
  // A missing message and a text without a leading number both give 0.
  return text ? std::atoi(text) : 0;
}

}  // namespace Common

// `text` must not be an element of `out`, which is cleared first. A trailing separator adds an
// empty piece: "a," gives "a" and "".
void SplitString(const std::string& text, char separator, std::vector<std::string>& out) {
  out.clear();
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}
