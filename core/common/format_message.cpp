/*
 * Fills the numbered placeholders of a UTF-16 pattern in place, one argument at a time. Each added
 * argument goes through Substitute, which scans text_ for "{", cuts out number, type and style
 * with NextToken, and splices in what the sub-format registered for that type writes. counter_
 * decides which number is being filled, so arguments have to be added in the order of their
 * numbers, and a sub-format has to be registered before the argument that uses it.
 */
#include "core/common/format_message.h"

#include <cstdio>

#include "core/common/message_catalog.h"
#include "core/common/number_text.h"
#include "messages/core_common.h"

namespace Fdisk {

namespace {

constexpr std::size_t kNone = std::u16string::npos;

// Reads the token after position p (a "{" or the character that ended the
// previous token). A "}" at p means an empty token with p unchanged. Otherwise
// the token runs to the next "}" or "," outside nested braces, and p moves to
// that character; without one, p becomes kNone.
std::u16string NextToken(const std::u16string& text, std::size_t& p) {
  // Lets Substitute ask for type and style without checking that they exist: for "{0}" both calls
  // find "}" at p and give empty tokens.
  if (text[p] == u'}') return {};
  int depth = 0;
  for (std::size_t q = p + 1; q < text.size(); ++q) {
    const char16_t c = text[q];
    if (c == u'{') {
      ++depth;
    } else if (c == u'}') {
      if (depth == 0) {
        std::u16string token = text.substr(p + 1, q - p - 1);
        p = q;
        return token;
      }
      --depth;
    } else if (c == u',' && depth == 0) {
      std::u16string token = text.substr(p + 1, q - p - 1);
      p = q;
      return token;
    }
  }
  p = kNone;
  return {};
}

std::u16string TrimBlanks(const std::u16string& s) {
  std::size_t b = s.find_first_not_of(u' ');
  if (b == kNone) return {};
  std::size_t e = s.find_last_not_of(u' ');
  return s.substr(b, e - b + 1);
}

// The unsigned decimal value of the digits at the start of the text (after
// blanks); reading stops at the first other character.
std::uint64_t LeadingDecimal(const std::u16string& s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == u' ') ++i;
  std::uint64_t v = 0;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    const unsigned d = s[i] - u'0';
    // Tested before multiplying, because v * 10 + d could wrap. 1844674407370955161 can still take
    // a 5, which gives UINT64_MAX; a 6 stops here and saturates to the same value.
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t StylePrecision(const std::u16string& style) {
  std::uint64_t v = 0;
  return Common::ParseNumber64W(v, style.c_str(), 10) ? v : 0;
}

// Keeps `precision` digits behind the first "." (the whole text when there is
// no "."); precision 0 drops the point as well.
std::u16string CutDecimals(const std::u16string& s, std::uint64_t precision) {
  const std::size_t dot = s.find(u'.');
  if (dot == kNone) return s;
  if (precision == 0) return s.substr(0, dot);
  // No zeros are added, so "1.5" cut to 3 stays "1.5". Returning here also bounds the precision
  // before the cast and sum below, which a huge value could overflow.
  if (precision >= s.size() - dot - 1) return s;
  return s.substr(0, dot + 1 + static_cast<std::size_t>(precision));
}

}  // namespace

int SubformatSimple::Format(const std::u16string& argument, std::u16string& out, const std::u16string&) {
  out = argument;
  return static_cast<int>(out.size());
}

// Walks the style once, collecting limit, relation and text of one alternative and testing it at
// each unquoted "|". The search ends at the first limit the value does not reach, so limits must
// ascend. With "0#none|1#one|1<many", 5 is above every limit and ends with "many", while 1 matches
// the second alternative exactly and returns "one".
int SubformatChoice::Format(const std::u16string& argument, std::u16string& out, const std::u16string& style) {
  enum class Part { Limit, Relation, Text };
  enum class Verdict { Exact, Above, Below };
  const std::uint64_t value = LeadingDecimal(argument);
  Part part = Part::Limit;
  std::u16string limit, relation, text, best;
  bool haveBest = false;
  bool quoted = false;

  auto test = [&]() {
    const std::uint64_t l = LeadingDecimal(limit);
    for (char16_t r : relation) {
      if ((r == u'#' || r == u'\u2264') && value == l) return Verdict::Exact;
      if ((r == u'#' || r == u'\u2264' || r == u'<') && value > l) return Verdict::Above;
    }
    return Verdict::Below;
  };

  for (char16_t c : style) {
    if (c == u'\uF800') {
      quoted = !quoted;
      continue;
    }
    std::u16string& current = part == Part::Limit ? limit : part == Part::Relation ? relation : text;
    if (quoted) {
      current.push_back(c);
      continue;
    }
    if (c == u'|' && part != Part::Limit) {
      switch (test()) {
        case Verdict::Exact:
          out = text;
          return static_cast<int>(out.size());
        case Verdict::Above:
          best = text;
          haveBest = true;
          limit.clear();
          relation.clear();
          text.clear();
          part = Part::Limit;
          continue;
        case Verdict::Below:
          out = haveBest ? best : text;
          return static_cast<int>(out.size());
      }
    }
    switch (part) {
      case Part::Limit:
        if (c == u' ') break;
        if (c == u'#' || c == u'\u2264' || c == u'<') {
          relation.push_back(c);
          part = Part::Relation;
        } else {
          limit.push_back(c);
        }
        break;
      case Part::Relation:
        if (c == u'#' || c == u'\u2264') {
          relation.push_back(c);
        } else {
          text.push_back(c);
          part = Part::Text;
        }
        break;
      case Part::Text:
        text.push_back(c);
        break;
    }
  }
  // The end of the style closes the last alternative as a "|" would. After a trailing "|" the
  // pieces are empty and the test gives Below, so the remembered text is used.
  out = (test() == Verdict::Below && haveBest) ? best : text;
  return static_cast<int>(out.size());
}

int SubformatBytesize::Format(const std::u16string& argument, std::u16string& out, const std::u16string& style) {
  double v = static_cast<double>(LeadingDecimal(argument));
  const std::uint64_t precision = StylePrecision(style);
  int unitIndex = 0;
  // The factor is 1/1024, a power of two, so no step loses precision. 1536 becomes 1.5 with
  // unitIndex 1; printed as "1.500000" and cut with style "1", it gives "1.5" and the KB unit.
  while (v >= 1024.0) {
    v *= 0.0009765625;
    ++unitIndex;
  }
  static constexpr Common::WideMessage kUnits[] = {Msg::SizeUnitBytes, Msg::SizeUnitKB, Msg::SizeUnitMB,
                                                   Msg::SizeUnitGB, Msg::SizeUnitTB};
  const char16_t* unit = unitIndex < 5 ? Common::LocalizeText(kUnits[unitIndex]) : nullptr;
  char printed[400];
  std::snprintf(printed, sizeof printed, "%f", v);
  std::u16string number;
  for (const char* p = printed; *p; ++p) number.push_back(static_cast<unsigned char>(*p));
  out = CutDecimals(number, unitIndex == 0 ? 0 : precision);
  out += u' ';
  if (unit) out += unit;
  return static_cast<int>(out.size());
}

int SubformatCurrency::Format(const std::u16string& argument, std::u16string& out, const std::u16string& style) {
  const std::uint64_t precision = StylePrecision(style);
  // Zero also stands for an unreadable style and leaves the argument whole, whereas CutDecimals
  // would drop its decimals. "12.345" with style "2" gives "12.34".
  out = precision != 0 ? CutDecimals(argument, precision) : argument;
  return static_cast<int>(out.size());
}

FormatMessage::FormatMessage(std::u16string pattern) : text_(std::move(pattern)) {
  SetSubformat(u"simple", std::make_unique<SubformatSimple>());
  SetSubformat(u"choice", std::make_unique<SubformatChoice>());
  SetSubformat(u"bytesize", std::make_unique<SubformatBytesize>());
  SetSubformat(u"currency", std::make_unique<SubformatCurrency>());
}

void FormatMessage::SetSubformat(const std::u16string& type, std::unique_ptr<SubformatBase> subformat) {
  subformats_[type] = std::move(subformat);
}

void FormatMessage::AddArgument(const std::string& argument) {
  std::u16string wide;
  wide.reserve(argument.size());
  // Going through unsigned char prevents sign extension: byte 0xE9 becomes U+00E9, not U+FFE9.
  for (char c : argument) wide.push_back(static_cast<unsigned char>(c));
  Substitute(wide);
  ++counter_;
}

void FormatMessage::AddArgumentW(const std::u16string& argument) {
  Substitute(argument);
  ++counter_;
}

// With "(hd{0},{1})" and a first argument "2", text_ becomes "(hd2,{1})"; the scan resumes at
// index 4 and passes {1} by, as counter_ is still 0.
void FormatMessage::Substitute(const std::u16string& argument) {
  std::size_t d = text_.find(u'{');
  while (d != kNone) {
    std::size_t p = d;
    const std::u16string number = NextToken(text_, p);
    // An unterminated placeholder ends the work of this argument.
    if (p == kNone) return;
    std::uint64_t n = 0;
    if (Common::ParseNumber64W(n, number.c_str(), 10) && static_cast<std::uint32_t>(n) == counter_) {
      std::u16string type = TrimBlanks(NextToken(text_, p));
      if (p == kNone) return;
      const std::u16string style = NextToken(text_, p);
      if (p == kNone) return;
      if (type.empty()) type = u"simple";
      std::u16string out;
      auto it = subformats_.find(type);
      // A type with no sub-format leaves out empty, so its placeholder disappears from the text.
      if (it != subformats_.end() && it->second) it->second->Format(argument, out, style);
      const std::size_t resume = d + out.size();
      text_ = text_.substr(0, d) + out + text_.substr(p + 1);
      // Continue after the inserted text, so an argument that holds its own
      // placeholder is not filled again.
      d = text_.find(u'{', resume);
    } else {
      // The search goes on just behind the number, not behind the whole placeholder, so a "{0}"
      // nested in the style of a "{1,choice,...}" is filled before argument 1 picks its text.
      d = text_.find(u'{', p + 1);
    }
  }
}

}  // namespace Fdisk
