// Pieces the configuration readers share: the keywords of the three dialects,
// the tokenizer that cuts a line into words, and blank trimming.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace Grub {

namespace Keyword {
inline constexpr std::string_view kComment = "#";
inline constexpr std::string_view kChainloader = "chainloader";
inline constexpr std::string_view kInitrd = "initrd";
inline constexpr std::string_view kDefault = "default";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kRoot = "root";
inline constexpr std::string_view kBlank = " ";
inline constexpr std::string_view kTab = "\t";
inline constexpr std::string_view kEquals = "=";
inline constexpr std::string_view kBlanks = " \t";         // the blank set
inline constexpr std::string_view kNameEnds = " \t=";      // what ends a keyword
inline constexpr std::string_view kApostrophe = "'";
inline constexpr std::string_view kDoubleQuote = "\"";
inline constexpr std::string_view kQuotes = "'\"";
inline constexpr std::string_view kLf = "\n";
inline constexpr std::string_view kCrLf = "\r\n";
inline constexpr std::string_view kMenuEntry = "menuentry";
inline constexpr std::string_view kSet = "set";
inline constexpr std::string_view kLinux = "linux";
inline constexpr std::string_view kLinux16 = "linux16";
inline constexpr std::string_view kInitrd16 = "initrd16";
inline constexpr std::string_view kLinuxEfi = "linuxefi";
inline constexpr std::string_view kInitrdEfi = "initrdefi";
inline constexpr std::string_view kSearch = "search";
inline constexpr std::string_view kBlsCfg = "blscfg";
inline constexpr std::string_view kTitle = "title";
inline constexpr std::string_view kKernel = "kernel";
inline constexpr std::string_view kFind = "find";
inline constexpr std::string_view kRootNoVerify = "rootnoverify";
inline constexpr std::string_view kSplashImage = "splashimage";
inline constexpr std::string_view kModule = "module";
inline constexpr std::string_view kDevice = "device";
inline constexpr std::string_view kGfxMenu = "gfxmenu";
inline constexpr std::string_view kImage = "image";
inline constexpr std::string_view kChooser = "chooser";
inline constexpr std::string_view kDelay = "delay";
inline constexpr std::string_view kPrompt = "prompt";
inline constexpr std::string_view kRelocatable = "relocatable";
inline constexpr std::string_view kLabel = "label";
inline constexpr std::string_view kOpenBrace = "{";
inline constexpr std::string_view kCloseBrace = "}";
}  // namespace Keyword

// Cuts one line into words. The position is the index of the next unread byte,
// or -1 once the text is used up; it starts at the first byte that is neither a
// blank nor a tab. A failing call answers GrubNotFound and still hands out what
// it read.
class StrTok {
 public:
  explicit StrTok(std::string text);

  // The text up to the next byte of `set`; moves past it and every byte of the
  // set after it. Without such a byte: the rest of the text and a failure.
  [[nodiscard]] Common::Error NextOneOf(std::string_view set, std::string& token);
  // The text up to the next `delimiter`; moves one byte past its start.
  [[nodiscard]] Common::Error Next(std::string_view delimiter, std::string& token);
  // The rest of the text; fails (token untouched) when nothing is left.
  [[nodiscard]] Common::Error GetRestOfString(std::string& token) const;

  std::int64_t Position() const { return position_; }
  const std::string& Text() const { return text_; }

 private:
  // The token up to `end`, and the new position `next`.
  void Take(std::size_t end, std::size_t next, std::string& token);
  // The rest of the text (nothing once used up); the text is used up.
  void TakeRest(std::string& token);

  std::string text_;
  std::int64_t position_ = -1;
};

// Leading and trailing tabs removed, then leading and trailing blanks.
std::string TrimBlanks(std::string_view text);
// `text` without the bytes of `set` at its end.
std::string TrimRight(std::string_view text, std::string_view set);

}  // namespace Grub
