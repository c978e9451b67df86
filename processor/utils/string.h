// The processor's text type: UTF-16 code units in an ICU string.
#pragma once

#include <unicode/unistr.h>

namespace Processor {

using String = icu::UnicodeString;

}  // namespace Processor
