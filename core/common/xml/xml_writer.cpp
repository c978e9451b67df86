// The XML text writer. Escapes are chosen so that the text reader, with its
// whitespace folding, gets the same texts back: line-feed texts go into CDATA
// sections, and blanks that folding would lose are written as references.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/common/xml/xml_document.h"
#include "core/common/xml/xml_text.h"

namespace xml_parser {
namespace {

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool IsNonCharacter(char32_t c) { return c == 0xFFFE || c == 0xFFFF; }

void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Code points of a UTF-16 text, surrogate pairs joined; unpaired halves stay.
std::u32string CodePoints(const std::u16string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else {
      out.push_back(u);
    }
  }
  return out;
}

void AppendReference(char32_t cp, std::string& out) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "&#%u;", static_cast<unsigned>(cp));
  out += buf;
}

class Writer {
 public:
  Writer(o_file& output, bool indent) : out_(output), indent_(indent) {}

  void Put(const std::string& s) {
    if (!s.empty()) out_.Write(s.data(), static_cast<std::uint32_t>(s.size()));
  }
  void Tabs(int n) {
    if (n > 0) Put(std::string(static_cast<std::size_t>(n), '\t'));
  }

  void Element(const tag& t, int depth) {
    // A comment element is always written as a comment: written as an
    // element, "<!--" would open a comment that never ends.
    if (t.name == "!--") {
      Comment(t.texts.empty() ? std::u16string() : t.texts[0]);
      return;
    }
    std::string head = "<" + t.name;
    for (const auto& [name, value] : t.attributes) head += " " + name + "=\"" + Escape(value, true) + "\"";
    Put(head);
    const std::u16string empty;
    if (t.children.empty() && depth != 0) {
      const std::u16string& text = t.texts.empty() ? empty : t.texts[0];
      if (!text.empty())
        Put(">" + Escape(text, false) + "</" + t.name + ">");
      else
        Put(indent_ ? " />" : "/>");
      return;
    }
    Put(">");
    const int inner = depth + 1;
    for (std::size_t i = 0; i < t.texts.size(); ++i) {
      std::u16string text = t.texts[i];
      const bool childFollows = i < t.children.size();
      const bool last = i + 1 == t.texts.size();
      bool breakLine = false;
      if (childFollows && !text.empty() && text.back() == u' ') {
        text.pop_back();
        breakLine = true;
      }
      if (!text.empty()) {
        if (i > 0 && text.size() > 1 && text[0] == u' ') {
          text.erase(0, 1);
          Put("\r\n");
          Tabs(inner);
        } else if (indent_) {
          Put("\r\n");
          Tabs(inner);
        }
        Put(Escape(text, false));
      }
      if (indent_ || breakLine) {
        Put("\r\n");
        if (last) break;
        Tabs(inner);
      } else if (last) {
        break;
      }
      if (childFollows) Element(*t.children[i], indent_ ? inner : -1);
    }
    if (depth > 0) Tabs(depth);
    Put("</" + t.name + ">");
  }

 private:
  void Comment(const std::u16string& text) {
    std::string body = "<!-- ";
    char32_t previous = 0;
    for (char32_t cp : CodePoints(text)) {
      if (cp == '\n') {
        body += "\r\n";
      } else {
        if (cp == '-' && previous == '-') AppendUtf8(0x200B, body);  // "--" may not appear in a comment
        // Characters that may not stand in a document at all are replaced.
        const bool bad = IsSurrogate(cp) || IsNonCharacter(cp) || (cp < 0x20 && cp != '\t' && cp != '\r');
        AppendUtf8(bad ? 0xFFFD : cp, body);
      }
      previous = cp;
    }
    body += " -->";
    Put(body);
  }

  // The reader refuses C1 control characters as raw UTF-8; as references they read back.
  static bool IsC1Control(char32_t cp) { return cp >= 0x80 && cp < 0xA0; }

  static bool CdataSafe(const std::u32string& cps, const std::u16string& text) {
    if (text.find(u'\n') == std::u16string::npos) return false;
    if (text.find(u"]]>") != std::u16string::npos) return false;
    for (char32_t cp : cps) {
      if (cp < 0x20 && cp != '\t' && cp != '\n') return false;
      if (IsSurrogate(cp) || IsNonCharacter(cp) || IsC1Control(cp)) return false;
    }
    return true;
  }

  static std::string Escape(const std::u16string& text, bool attribute) {
    const std::u32string cps = CodePoints(text);
    std::string out;
    if (!attribute && CdataSafe(cps, text)) {
      out = "<![CDATA[";
      for (char32_t cp : cps) {
        if (cp == '\n') out += "\r\n";
        else AppendUtf8(cp, out);
      }
      out += "]]>";
      return out;
    }
    bool previousBlank = false;
    for (std::size_t i = 0; i < cps.size(); ++i) {
      const char32_t cp = cps[i];
      if (cp == ' ') {
        // The reader keeps a plain blank only between other characters, once.
        const bool plain = i > 0 && !previousBlank && i + 1 < cps.size();
        if (plain) out.push_back(' ');
        else AppendReference(cp, out);
        previousBlank = true;
        continue;
      }
      previousBlank = false;
      if (cp == '<') out += "&lt;";
      else if (cp == '&') out += "&amp;";
      else if (attribute && cp == '"') out += "&quot;";
      else if (!attribute && cp == '>' && i >= 2 && cps[i - 1] == ']' && cps[i - 2] == ']') out += "&gt;";
      else if (cp > 0x20 && !IsSurrogate(cp) && !IsNonCharacter(cp) && !IsC1Control(cp)) AppendUtf8(cp, out);
      else AppendReference(cp, out);
    }
    return out;
  }

  o_file& out_;
  bool indent_;
};

// Depth of the deepest element below `root` (0 for the root alone).
int TreeDepth(const tag& root) {
  int deepest = 0;
  std::vector<std::pair<const tag*, int>> work{{&root, 0}};
  while (!work.empty()) {
    auto [t, depth] = work.back();
    work.pop_back();
    deepest = std::max(deepest, depth);
    for (const tag* c : t->children) work.emplace_back(c, depth + 1);
  }
  return deepest;
}

}  // namespace

bool WriteDocument(const Document& document, o_file& output, std::uint32_t flags) {
  const tag* root = document.Root();
  // A tree deeper than the readers accept is not written at all: it could not
  // be read back, and writing it would recurse without bound.
  if (root && TreeDepth(*root) >= kMaxNestingDepth) return false;
  if (flags & kWriteBinary) return WriteBinaryXml(document, output);
  if (!root) return !output.Failed();
  Writer writer(output, (flags & kWriteIndent) != 0);
  if (flags & kWriteByteOrderMark) writer.Put("\xEF\xBB\xBF");
  if (!(flags & kWriteNoDeclaration)) writer.Put("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n");
  writer.Element(*root, (flags & kWriteIndent) ? 0 : -1);
  writer.Put("\r\n");
  output.Flush();
  return !output.Failed();
}

}  // namespace xml_parser
