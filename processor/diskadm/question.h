// The question record the commit hands to whoever drives it (through its
// messenger): texts, the answers offered, and the help fields of an error.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "processor/utils/string.h"

namespace Processor {

struct QuestionInfo {
  std::uint32_t reserved = 0;
  std::uint32_t eventCode = 0;  // (category << 16) | code
  String title;
  String message;
  std::uint32_t answerFlags = 0;  // offered answers and presentation bits
  String caption;
  String extraText;
  String eventText;
  String helpLink;
  std::map<std::uint32_t, std::string> reportFields;
  std::map<std::string, String> namedValues;
};

// Answer and presentation bits of questions.
namespace Answer {
inline constexpr std::uint32_t kRestartNow = 0x100;
inline constexpr std::uint32_t kRetry = 0x200;
inline constexpr std::uint32_t kIgnore = 0x400;
inline constexpr std::uint32_t kIgnoreAll = 0x800;
inline constexpr std::uint32_t kHelpLink = 0x4000000;
}  // namespace Answer

}  // namespace Processor
