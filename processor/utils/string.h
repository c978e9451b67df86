// The processor's text type: UTF-16 code units in an ICU string.
#pragma once

#include <string>

#include <unicode/unistr.h>

namespace Processor {

using String = icu::UnicodeString;

inline std::string ToUtf8(const String& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace Processor
