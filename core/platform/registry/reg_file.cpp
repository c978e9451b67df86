/*
 * Turns the text of a registry export into a RegTree and back. ParseRegText decodes the bytes to
 * UTF-16, joins physical lines into logical ones and applies them in order: a key line moves the
 * current section, and the value lines after it land in that section's key. FormatRegText walks a
 * tree and writes it out again. The two halves depend on each other: what Quote and FormatValue
 * emit has to be accepted by ParseQuoted, ParseValueData and the line joining, so that written
 * keys and values read back unchanged. Names are matched by case folding, through ICU.
 */
#include "core/platform/registry/reg_file.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdio>

#include "core/platform/resources/utf8.h"

namespace PlatformReg {
namespace {

// Both headers are accepted when reading; FormatRegText writes the 5.00 one whatever the source
// file had.
constexpr std::u16string_view kHeader5 = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kHeader4 = u"REGEDIT4";

// Strips spaces and tabs and returns a view into the caller's text, so that text must outlive the
// result.
std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return s;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool ParseHexNumber(std::u16string_view s, std::uint32_t& out) {
  // Eight hex digits fill 32 bits, so the length limit keeps the multiplication below from
  // overflowing.
  if (s.empty() || s.size() > 8) return false;
  out = 0;
  for (char16_t c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    out = out * 16 + static_cast<std::uint32_t>(d);
  }
  return true;
}

// "aa,bb, cc" -> bytes; an empty list is allowed.
bool ParseHexBytes(std::u16string_view s, std::vector<std::uint8_t>& out) {
  s = Trim(s);
  if (s.empty()) return true;
  while (true) {
    std::size_t comma = s.find(u',');
    std::u16string_view token = Trim(s.substr(0, comma));
    // Each token is exactly two digits. A trailing comma fails here: after "aa," the remaining
    // text is empty, and so is its token.
    if (token.size() != 2 || HexDigit(token[0]) < 0 || HexDigit(token[1]) < 0) return false;
    out.push_back(static_cast<std::uint8_t>(HexDigit(token[0]) * 16 + HexDigit(token[1])));
    if (comma == std::u16string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

// A quoted text starting at s[0] == '"', with \\ and \" escapes. `used`
// receives the characters consumed.
bool ParseQuoted(std::u16string_view s, std::u16string& out, std::size_t& used) {
  // On success `used` is the index just past the closing quote: the six characters "a\"b" yield
  // a"b and used = 6. The text is appended to `out`, which the callers pass in empty.
  if (s.empty() || s[0] != u'"') return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char16_t c = s[i];
    // A backslash before any other character stands for itself, so a hand-written "C:\dir" also
    // reads as C:\dir.
    if (c == u'\\' && i + 1 < s.size() && (s[i + 1] == u'\\' || s[i + 1] == u'"')) {
      out.push_back(s[++i]);
    } else if (c == u'"') {
      used = i + 1;
      return true;
    } else {
      out.push_back(c);
    }
  }
  return false;
}

// Low byte first, as registry strings are stored: u'A' becomes 41 00. No terminator is added here.
void AppendUtf16Bytes(std::vector<std::uint8_t>& out, std::u16string_view s) {
  for (char16_t c : s) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
}

// The result indexes RegTree::hives, so kShort has to keep the order of kHiveNames.
int HiveIndex(std::u16string_view root) {
  static constexpr std::array<std::u16string_view, 5> kShort = {u"HKLM", u"HKCU", u"HKCR", u"HKU", u"HKCC"};
  for (std::size_t i = 0; i < kHiveNames.size(); ++i)
    if (SameName(root, kHiveNames[i]) || SameName(root, kShort[i])) return static_cast<int>(i);
  return -1;
}

std::vector<std::u16string_view> SplitPath(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  while (!path.empty()) {
    std::size_t bs = path.find(u'\\');
    std::u16string_view part = path.substr(0, bs);
    // Empty parts are dropped, so doubled, leading or trailing backslashes do not create nameless
    // keys.
    if (!part.empty()) parts.push_back(part);
    if (bs == std::u16string_view::npos) break;
    path.remove_prefix(bs + 1);
  }
  return parts;
}

std::string Fail(std::size_t line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

}  // namespace

// The hive names must be set because FormatRegText starts each key path with them.
RegTree::RegTree() {
  for (std::size_t i = 0; i < hives.size(); ++i) hives[i].name = std::u16string(kHiveNames[i]);
}

std::u16string FoldName(std::u16string_view name) {
  // ICU takes lengths as int32_t; a longer name is returned unfolded rather than with a truncated
  // length.
  if (name.size() > 0x7FFFFFFF) return std::u16string(name);
  const auto* source = reinterpret_cast<const UChar*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  // Full folding may lengthen a name (U+00DF becomes "ss"): ask for the size first.
  UErrorCode status = U_ZERO_ERROR;
  int32_t need = u_strFoldCase(nullptr, 0, source, length, U_FOLD_CASE_DEFAULT, &status);
  // The sizing call reports a buffer overflow whenever the result is not empty, so that status is
  // the expected one and not a failure.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::u16string(name);
  std::u16string folded(static_cast<std::size_t>(need), u'\0');
  // ICU functions do nothing when handed a failing status, so the overflow left by the sizing call
  // has to be cleared first.
  status = U_ZERO_ERROR;
  u_strFoldCase(reinterpret_cast<UChar*>(folded.data()), need, source, length, U_FOLD_CASE_DEFAULT, &status);
  return U_SUCCESS(status) ? folded : std::u16string(name);
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  // Names too long for ICU's int32_t lengths compare as different, even from themselves.
  if (a.size() > 0x7FFFFFFF || b.size() > 0x7FFFFFFF) return false;
  UErrorCode status = U_ZERO_ERROR;
  int r = u_strCaseCompare(reinterpret_cast<const UChar*>(a.data()), static_cast<int32_t>(a.size()),
                           reinterpret_cast<const UChar*>(b.data()), static_cast<int32_t>(b.size()),
                           U_FOLD_CASE_DEFAULT, &status);
  return U_SUCCESS(status) && r == 0;
}

namespace {

// The file's bytes as text: UTF-16LE after its byte-order mark, else UTF-8
// (with or without one); `seen` learns which.
std::optional<std::u16string> DecodeRegText(std::string_view bytes, RegTextForm& seen, std::string* error) {
  std::u16string text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    if (bytes.size() % 2) {
      if (error) *error = "UTF-16 text of odd length";
      return std::nullopt;
    }
    // Starts behind the two mark bytes; the even length checked above guarantees that bytes[i + 1]
    // exists.
    for (std::size_t i = 2; i < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    seen.utf16 = true;
  } else {
    // The mark has to go, or the first line would not equal the header.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    auto wide = PlatformText::Utf8ToUtf16(bytes);
    if (!wide) {
      if (error) *error = "the text is neither UTF-16LE with a byte-order mark nor UTF-8";
      return std::nullopt;
    }
    text = std::move(*wide);
    seen.utf16 = false;
  }
  return text;
}

// One logical line from `pos` on: a value's hex list may continue over lines
// ending in '\'. Moves `pos` past it and counts its lines in `lineNo`.
std::u16string NextLogicalLine(const std::u16string& text, std::size_t& pos, std::size_t& lineNo) {
  std::u16string logical;
  for (;;) {
    // `pos` one past text.size() means the end was consumed. A text ending in a newline still
    // yields one last empty line, which the caller skips.
    if (pos > text.size()) break;
    std::size_t nl = text.find(u'\n', pos);
    std::u16string_view line(text.data() + pos, (nl == std::u16string::npos ? text.size() : nl) - pos);
    pos = nl == std::u16string::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    // The carriage return goes before the backslash test, since in a CRLF file it would otherwise
    // be the last character.
    if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
    std::u16string_view trimmed = logical.empty() ? line : Trim(line);
    // Only a value's hex list continues on the next line; a comment or a
    // text that ends in a backslash does not swallow the line after it.
    std::u16string_view lead = Trim(trimmed);
    bool hexValue =
        !lead.empty() && (lead[0] == u'"' || lead[0] == u'@') && trimmed.find(u"=hex") != std::u16string_view::npos;
    // Once something has been collected, a trailing backslash alone keeps the list going; the
    // first line must also look like a hex value.
    bool continues = !trimmed.empty() && trimmed.back() == u'\\' && (!logical.empty() || hexValue);
    if (continues) {
      trimmed.remove_suffix(1);
      logical += trimmed;
      continue;
    }
    logical += trimmed;
    break;
  }
  return logical;
}

// What a key line "[...]" or "[-...]" is parsing at: the key its values go
// to (null before the first key and in a deleted key's section).
struct RegSection {
  // Points into the tree. It stays valid while values are read because subkey lists change only in
  // ParseKeyLine, which then sets a new section.
  RegKeyNode* current = nullptr;
  // Tells the section of a deleted key, whose values are skipped, from the start of the file,
  // where a value is an error.
  bool deleted = false;
};

// A key line: makes the key and its parents, or deletes it; false with the
// reason in `error` for a malformed one.
bool ParseKeyLine(std::u16string_view line, std::size_t firstLine, RegTree& tree, RegSection& section,
                  std::string* error) {
  // The caller passes a trimmed line that starts with '[', so back() has a character to read. A
  // lone "[" fails here too.
  if (line.back() != u']') {
    if (error) *error = Fail(firstLine, "key line without ']'");
    return false;
  }
  std::u16string_view inner = line.substr(1, line.size() - 2);
  bool remove = !inner.empty() && inner[0] == u'-';
  if (remove) inner.remove_prefix(1);
  auto parts = SplitPath(inner);
  int hive = parts.empty() ? -1 : HiveIndex(parts[0]);
  if (hive < 0) {
    if (error) *error = Fail(firstLine, "unknown root key");
    return false;
  }
  // The root does not count towards the depth. The cap protects FormatKey, which recurses once per
  // level.
  if (parts.size() - 1 > kMaxKeyDepth) {
    if (error) *error = Fail(firstLine, "key nested deeper than " + std::to_string(kMaxKeyDepth) + " levels");
    return false;
  }
  RegKeyNode* node = &tree.hives[static_cast<std::size_t>(hive)];
  if (remove) {
    if (parts.size() == 1) {
      if (error) *error = Fail(firstLine, "a root key cannot be deleted");
      return false;
    }
    // Stops at the parent of the key to delete. A missing parent or key is not an error; there is
    // just nothing to erase.
    for (std::size_t i = 1; node && i + 1 < parts.size(); ++i) node = node->subkeys.Find(parts[i]);
    if (node) node->subkeys.Erase(parts.back());
    section = {nullptr, true};
    return true;
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    RegKeyNode* child = node->subkeys.Find(parts[i]);
    // Missing parents are created on the way, so a file may name a deep key without listing the
    // ones above it.
    node = child ? child : &node->subkeys.Add(RegKeyNode{std::u16string(parts[i]), {}, {}, {}});
  }
  section = {node, false};
  return true;
}

// The data after a value's '=': a quoted text, dword:, hex: or hex(type):;
// false when it is none of them or malformed.
bool ParseValueData(std::u16string_view rest, RegValueEntry& value) {
  std::size_t used = 1;
  if (!rest.empty() && rest[0] == u'"') {
    std::u16string s;
    // Only blanks may follow the closing quote; anything else makes the value malformed.
    const bool ok = ParseQuoted(rest, s, used) && Trim(rest.substr(used)).empty();
    value.type = kRegSz;
    AppendUtf16Bytes(value.data, s);
    // The text form leaves out the terminating zero, so it is added back: "ab" is stored as 61 00
    // 62 00 00 00.
    value.data.push_back(0), value.data.push_back(0);
    return ok;
  }
  if (rest.substr(0, 6) == u"dword:") {
    std::uint32_t n = 0;
    const bool ok = ParseHexNumber(rest.substr(6), n);
    value.type = kRegDword;
    // Stored little-endian: dword:0000001f becomes 1f 00 00 00.
    for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    return ok;
  }
  if (rest.substr(0, 4) == u"hex:") {
    value.type = kRegBinary;
    return ParseHexBytes(rest.substr(4), value.data);
  }
  if (rest.substr(0, 4) == u"hex(") {
    // The type in the parentheses is hexadecimal. In "hex(2):" the find returns 5, the type is the
    // single character at 4, and the bytes start at 7.
    std::size_t close = rest.find(u"):");
    return close != std::u16string_view::npos && ParseHexNumber(rest.substr(4, close - 4), value.type) &&
           ParseHexBytes(rest.substr(close + 2), value.data);
  }
  return false;
}

}  // namespace

// Stops at the first malformed line and returns no partial tree; `form` is written only on
// success. Sections apply in file order, so a later line can replace or delete what an earlier one
// set.
std::optional<RegTree> ParseRegText(std::string_view bytes, RegTextForm* form, std::string* error) {
  RegTextForm seen;
  std::optional<std::u16string> decoded = DecodeRegText(bytes, seen, error);
  if (!decoded) return std::nullopt;
  const std::u16string text = std::move(*decoded);
  // One CRLF anywhere selects CRLF for the rewrite, as does a text without any line break.
  seen.crlf = text.find(u"\r\n") != std::u16string::npos || text.find(u'\n') == std::u16string::npos;

  RegTree tree;
  RegSection section;
  bool headerSeen = false;
  std::size_t lineNo = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    // Errors name the first physical line of a joined value, not the line where its hex list ends.
    std::size_t firstLine = lineNo + 1;
    const std::u16string logical = NextLogicalLine(text, pos, lineNo);
    std::u16string_view line = Trim(logical);
    if (line.empty() || line[0] == u';') continue;
    if (!headerSeen) {
      if (line != kHeader5 && line != kHeader4) {
        if (error) *error = Fail(firstLine, "not a registry file (header missing)");
        return std::nullopt;
      }
      headerSeen = true;
      continue;
    }
    if (line[0] == u'[') {
      if (!ParseKeyLine(line, firstLine, tree, section, error)) return std::nullopt;
      continue;
    }
    if (line[0] != u'"' && line[0] != u'@') {
      if (error) *error = Fail(firstLine, "neither a key nor a value");
      return std::nullopt;
    }
    if (!section.current) {
      // Skipped before any parsing, so malformed value data below a deleted key does not fail the
      // file.
      if (section.deleted) continue;
      if (error) *error = Fail(firstLine, "value outside a key");
      return std::nullopt;
    }
    RegValueEntry value;
    std::size_t used = 1;
    // For '@' the name stays empty, which is the key's default value, and `used` stays 1 to step
    // over the sign.
    if (line[0] == u'"' && !ParseQuoted(line, value.name, used)) {
      if (error) *error = Fail(firstLine, "unterminated value name");
      return std::nullopt;
    }
    std::u16string_view rest = Trim(line.substr(used));
    if (rest.empty() || rest[0] != u'=') {
      if (error) *error = Fail(firstLine, "'=' expected after the value name");
      return std::nullopt;
    }
    rest = Trim(rest.substr(1));
    // An unquoted minus deletes the value; a quoted one is the text "-".
    if (rest == u"-") {
      section.current->values.Erase(value.name);
      continue;
    }
    if (!ParseValueData(rest, value)) {
      if (error) *error = Fail(firstLine, "malformed value data");
      return std::nullopt;
    }
    // A repeated name keeps its place in the order but takes the later spelling, type and data.
    if (RegValueEntry* same = section.current->values.Find(value.name))
      *same = std::move(value);
    else
      section.current->values.Add(std::move(value));
  }
  // Reached by an empty file or one that holds only blank lines and comments.
  if (!headerSeen) {
    if (error) *error = "not a registry file (header missing)";
    return std::nullopt;
  }
  if (form) *form = seen;
  return tree;
}

namespace {

// The reverse of ParseQuoted: escapes exactly the two characters that it unescapes.
std::u16string Quote(std::u16string_view s) {
  std::u16string out = u"\"";
  for (char16_t c : s) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
  out.push_back(u'"');
  return out;
}

// A REG_SZ is written as a quoted text only when reading it back gives the
// same bytes: one terminating zero, no other zero, no line break.
bool PlainString(const RegValueEntry& v, std::u16string& text) {
  if (v.type != kRegSz || v.data.size() < 2 || v.data.size() % 2) return false;
  // The character count without the terminator: the bytes 61 00 00 00 give n = 1, and the check
  // below looks at bytes 2 and 3.
  std::size_t n = v.data.size() / 2 - 1;
  if (v.data[2 * n] || v.data[2 * n + 1]) return false;
  text.clear();
  for (std::size_t i = 0; i < n; ++i) {
    char16_t c = static_cast<char16_t>(v.data[2 * i] | (v.data[2 * i + 1] << 8));
    if (c == 0 || c == u'\r' || c == u'\n') return false;
    text.push_back(c);
  }
  return true;
}

// Widens each char by itself, which is right for the ASCII that snprintf produces here but not for
// UTF-8.
std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void FormatValue(std::u16string& out, const RegValueEntry& v, std::u16string_view eol) {
  std::u16string line = v.name.empty() ? u"@" : Quote(v.name);
  line += u"=";
  std::u16string text;
  char buf[32];
  if (PlainString(v, text)) {
    line += Quote(text);
  } else if (v.type == kRegDword && v.data.size() == 4) {
    // The top byte is widened to unsigned first, because shifting a promoted int by 24 could reach
    // the sign bit.
    std::uint32_t n = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (std::uint32_t{v.data[3]} << 24);
    std::snprintf(buf, sizeof buf, "dword:%08x", n);
    line += Ascii(buf);
  } else {
    if (v.type == kRegBinary) {
      line += u"hex:";
    } else {
      std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
      line += Ascii(buf);
    }
    for (std::size_t i = 0; i < v.data.size(); ++i) {
      std::snprintf(buf, sizeof buf, "%02x", v.data[i]);
      line += Ascii(buf);
      // No comma after the last byte, since ParseHexBytes rejects an empty token.
      if (i + 1 < v.data.size()) {
        line += u",";
        // Breaks after a comma. NextLogicalLine can rejoin the pieces because the first one
        // contains "=hex", and it trims the indent of the following ones.
        if (line.size() > 76) {
          out += line + u"\\" + std::u16string(eol);
          line = u"  ";
        }
      }
    }
  }
  out += line + std::u16string(eol);
}

void FormatKey(std::u16string& out, const RegKeyNode& key, const std::u16string& path, bool root,
               std::u16string_view eol) {
  // A root without values needs no section of its own, but any other key is written even when
  // empty, or it would be lost on reading.
  if (!root || !key.values.empty()) {
    out += u"[" + path + u"]" + std::u16string(eol);
    for (const auto& v : key.values) FormatValue(out, v, eol);
    out += eol;
  }
  // Recursion depth is bounded by kMaxKeyDepth, which the parser and the calls enforce.
  for (const auto& sub : key.subkeys) FormatKey(out, sub, path + u"\\" + sub.name, false, eol);
}

}  // namespace

std::string FormatRegText(const RegTree& tree, const RegTextForm& form) {
  std::u16string_view eol = form.crlf ? u"\r\n" : u"\n";
  std::u16string text = std::u16string(kHeader5) + std::u16string(eol) + std::u16string(eol);
  for (const auto& hive : tree.hives) FormatKey(text, hive, hive.name, true, eol);
  if (form.utf16) {
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) bytes.push_back(static_cast<char>(c & 0xFF)), bytes.push_back(static_cast<char>(c >> 8));
    return bytes;
  }
  auto narrow = PlatformText::Utf16ToUtf8(text);
  // Names and texts came from valid input or from the calls, which may hold
  // unpaired surrogates; those are written as UTF-16 instead.
  if (!narrow) return FormatRegText(tree, RegTextForm{true, form.crlf});
  return *narrow;
}

}  // namespace PlatformReg
