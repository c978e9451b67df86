/*
 * Parses the string table in a single forward pass over the text, with one position shared by all
 * the parser's methods. Run drives it: OpenTag reads an element's start and key, Content gathers
 * its value, CloseTag checks its end, and SkipMisc steps over what may stand between elements.
 * Each method starts at the current position and moves it past what it accepted. A failure
 * anywhere abandons the whole parse, so no method restores the position and no partial table is
 * returned.
 */
#include "core/platform/resources/resource_xml.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "core/platform/resources/utf8.h"

namespace ResourceApi {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsNameStart(char c) {
  // Any byte of a multi-byte UTF-8 sequence has its top bit set and passes as a name character
  // without being decoded.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || (c & 0x80);
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The ICU macro does no checking, so the caller must pass a valid code point; Entity has ruled out
// surrogates and values above 0x10FFFF by then.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  char buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(cp));
  out.append(buf, static_cast<std::size_t>(n));
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<StringTable> Run() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    if (!SkipMisc()) return std::nullopt;
    std::string name;
    bool empty = false;
    if (!OpenTag(name, nullptr, empty) || name != "resource") return std::nullopt;
    StringTable table;
    // A root written as "<resource/>" has no end tag to look for and yields an empty table, which
    // is a success.
    if (!empty) {
      for (;;) {
        if (!SkipMisc()) return std::nullopt;
        if (Starts("</")) break;
        std::string key;
        // A missing "name" attribute and an empty one both leave the key empty and refuse the
        // file.
        if (!OpenTag(name, &key, empty) || name != "string" || key.empty()) return std::nullopt;
        std::string value;
        if (!empty && !Content(value)) return std::nullopt;
        if (!empty && !CloseTag("string")) return std::nullopt;
        auto wide = PlatformText::Utf8ToUtf16(value);
        // The key is stored as its UTF-8 bytes; converting it serves only as a check, so that a
        // key that cannot be converted refuses the file just as such a value does.
        if (!wide || !PlatformText::Utf8ToUtf16(key)) return std::nullopt;
        table.emplace(key, std::move(*wide));
      }
      if (!CloseTag("resource")) return std::nullopt;
    }
    // Only blanks, comments and processing instructions may follow the root; a second element or
    // stray text stops SkipMisc short of the end.
    if (!SkipMisc() || i_ != s_.size()) return std::nullopt;
    return table;
  }

 private:
  bool Starts(std::string_view p) const { return s_.substr(i_, p.size()) == p; }

  bool SkipTo(std::string_view end) {
    std::size_t at = s_.find(end, i_);
    if (at == std::string_view::npos) return false;
    i_ = at + end.size();
    return true;
  }

  // Blanks, comments and processing instructions (the declaration among them).
  bool SkipMisc() {
    for (;;) {
      while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
      if (Starts("<!--")) {
        if (!SkipTo("-->")) return false;
      } else if (Starts("<?")) {
        if (!SkipTo("?>")) return false;
      } else {
        return !Starts("<!D");  // no document type, so no entity definitions
      }
    }
  }

  bool Name(std::string& out) {
    std::size_t start = i_;
    if (i_ >= s_.size() || !IsNameStart(s_[i_])) return false;
    while (i_ < s_.size() && IsNameChar(s_[i_])) ++i_;
    out.assign(s_.substr(start, i_ - start));
    return true;
  }

  bool Entity(std::string& out) {
    std::size_t semi = s_.find(';', i_);
    // The position is still on the '&', so at most 11 characters may stand between it and the ';'.
    // A bare '&' in running text is thus refused rather than paired with some distant ';'.
    if (semi == std::string_view::npos || semi - i_ > 12) return false;
    std::string_view ref = s_.substr(i_ + 1, semi - i_ - 1);
    i_ = semi + 1;
    if (ref == "amp") out.push_back('&');
    else if (ref == "lt") out.push_back('<');
    else if (ref == "gt") out.push_back('>');
    else if (ref == "quot") out.push_back('"');
    else if (ref == "apos") out.push_back('\'');
    else if (ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      // For "&#x41;" the digits are "41": cp becomes 4, then 4 * 16 + 1 = 65, which is 'A'.
      std::uint32_t cp = 0;
      for (char c : digits) {
        int d = (c >= '0' && c <= '9') ? c - '0'
                : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                : -1;
        if (d < 0) return false;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        // Checked after every digit, so cp is at most 0x10FFFF before the next multiplication and
        // cannot overflow 32 bits.
        if (cp > 0x10FFFF) return false;
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      AppendUtf8(out, cp);
    } else {
      return false;
    }
    return true;
  }

  // "<name attr='v' ...>" or "<name .../>"; `key` receives the "name" attribute.
  bool OpenTag(std::string& name, std::string* key, bool& empty) {
    if (!Starts("<")) return false;
    ++i_;
    if (!Name(name)) return false;
    for (;;) {
      bool blank = false;
      while (i_ < s_.size() && IsSpace(s_[i_])) ++i_, blank = true;
      if (Starts("/>")) {
        i_ += 2;
        empty = true;
        return true;
      }
      if (Starts(">")) {
        ++i_;
        empty = false;
        return true;
      }
      std::string attr;
      // An attribute needs a blank before it, so a='1'b='2' is refused.
      if (!blank || !Name(attr)) return false;
      while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
      if (!Starts("=")) return false;
      ++i_;
      while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return false;
      char quote = s_[i_++];
      std::string value;
      while (i_ < s_.size() && s_[i_] != quote) {
        if (s_[i_] == '<') return false;
        if (s_[i_] == '&') {
          if (!Entity(value)) return false;
        } else {
          value.push_back(s_[i_++]);
        }
      }
      if (i_ >= s_.size()) return false;
      ++i_;
      // The root is opened with a null key, so a "name" attribute there is parsed but dropped.
      if (key && attr == "name") *key = value;
    }
  }

  // Character data up to the element's end tag; no child elements.
  bool Content(std::string& out) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '&') {
        if (!Entity(out)) return false;
      } else if (c == '<') {
        // The end tag is left unread for CloseTag, which checks that its name matches.
        if (Starts("</")) return true;
        if (Starts("<!--")) {
          // A comment adds nothing to the value, and the text on both sides joins up: "a<!--x-->b"
          // gives "ab".
          if (!SkipTo("-->")) return false;
        } else if (Starts("<![CDATA[")) {
          // The 9 is the length of "<![CDATA[". What follows is copied as it stands, so "&amp;" in
          // it stays five characters and '<' is plain text.
          std::size_t end = s_.find("]]>", i_ + 9);
          if (end == std::string_view::npos) return false;
          out.append(s_.substr(i_ + 9, end - i_ - 9));
          i_ = end + 3;
        } else {
          return false;
        }
      } else {
        out.push_back(c);
        ++i_;
      }
    }
    // The text ended before any end tag, so the element was never closed.
    return false;
  }

  bool CloseTag(std::string_view name) {
    if (!Starts("</")) return false;
    i_ += 2;
    std::string got;
    if (!Name(got) || got != name) return false;
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
    if (!Starts(">")) return false;
    ++i_;
    return true;
  }

  std::string_view s_;
  // Never exceeds s_.size(). Starts depends on this, since substr throws for a start beyond the
  // end but gives an empty view exactly at it.
  std::size_t i_ = 0;
};

}  // namespace

// The parser only views the caller's text, while the returned table holds copies, so the text may
// be released afterwards.
std::optional<StringTable> ParseStringTable(std::string_view xml) { return Parser(xml).Run(); }

}  // namespace ResourceApi
