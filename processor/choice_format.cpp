/*
 * Picks one text out of a clause list such as "0#none|1#one|1<many" for a value. ScanClauses
 * splits the list into limit, relation and text and offers each clause in turn to Match, stopping
 * at the first that accepts. SubformatChoice compares the value itself with the limit, while
 * SubformatConcord first turns the value into a plural category and looks for the clause with that
 * number.
 */
#include "processor/choice_format.h"

#include <algorithm>
#include <cmath>

#include "core/common/utilities.h"

namespace Processor {

namespace {

constexpr char16_t kLessOrEqual = u'\u2264';

enum class ClausePart { Limit, Relation, Text };

bool IsRelationMark(char16_t c) { return c == u'#' || c == u'>' || c == kLessOrEqual; }

}  // namespace

// Strings count by their length, so "abc" compares as 3; types not listed count as 0.
double ChoiceNumber(const Variant& value) {
  switch (value.GetType()) {
    case Variant::TDate: return value.GetDate();
    case Variant::TDouble: return value.GetDouble();
    case Variant::TLong:
    case Variant::TLong64: return static_cast<double>(value.Signed());
    case Variant::TULong: return static_cast<double>(value.Unsigned() & 0xFFFFFFFFu);
    case Variant::TULong64: return static_cast<double>(value.Unsigned());
    case Variant::TString: return value.GetString().length();
    case Variant::TBool: return value.GetBool() ? 1 : 0;
    default: return 0;
  }
}

// With three forms the last two digits decide: 21 gives 0, 22 gives 1, and 11 or 111 gives 2
// because 5 to 20 is tested before the last digit. Fractions and non-finite values give 1. The
// sign is ignored there, whereas with two forms only exactly 1 gives 0.
std::int32_t PluralCategory(double value, bool twoForms) {
  if (twoForms) return value == 1 ? 0 : 1;
  if (std::fmod(value, 1.0) != 0 || !std::isfinite(value)) return 1;
  const double n = std::fmod(std::fabs(value), 100.0);
  if (n >= 5 && n <= 20) return 2;
  const double m = std::fmod(n, 10.0);
  if (m == 1) return 0;
  if (m >= 2 && m <= 4) return 1;
  return 2;
}

std::int32_t SubformatChoice::ReadLimit(const String& limit) {
  if (!limits_) limits_ = std::make_unique<NumberFormatWin>();
  const double read = std::trunc(limits_->Parse(limit, nullptr));
  if (std::isnan(read)) return 0;
  // Clamped first, since converting an out-of-range double to an integer is undefined.
  return static_cast<std::int32_t>(std::clamp(read, -2147483648.0, 2147483647.0));
}

bool SubformatChoice::Match(const Variant& value, String& out, const String& limit, const String& relation,
                            const String& text) {
  const double number = ChoiceNumber(value);
  const double bound = ReadLimit(limit);
  bool holds = false;
  // One mark that holds is enough. The limit stands on the left: "5<" accepts 7 but not 5. An
  // empty relation accepts nothing.
  for (std::int32_t i = 0; i < relation.length(); ++i) {
    const char16_t mark = relation.charAt(i);
    holds |= ((mark == u'#' || mark == kLessOrEqual) && number == bound) || (mark == u'<' && bound < number) ||
             (mark == u'>' && bound > number);
  }
  if (holds) out.append(text);
  return holds;
}

bool SubformatChoice::ScanClauses(const Variant& value, String& out, const String* fields, std::int32_t count) {
  // The message format split the style at commas; the clauses may hold them.
  String clauses = count > kFieldStyle ? fields[kFieldStyle] : String();
  if (count > kFieldRest) clauses.append(u',').append(fields[kFieldRest]);
  String parts[3];
  ClausePart part = ClausePart::Limit;
  bool quoted = false;
  auto current = [&]() -> String& { return parts[static_cast<int>(part)]; };
  for (std::int32_t i = 0; i < clauses.length(); ++i) {
    const char16_t c = clauses.charAt(i);
    // Quotes are dropped from the output; between them "|" and the relation marks are plain
    // characters.
    if (c == kQuoteMark) {
      quoted = !quoted;
      if (part == ClausePart::Relation) part = ClausePart::Text;
      continue;
    }
    if (quoted) {
      current().append(c);
      continue;
    }
    if (c == u'|') {
      if (part == ClausePart::Limit) {
        current().append(c);
        continue;
      }
      if (Match(value, out, parts[0], parts[1], parts[2])) return true;
      for (String& p : parts) p.remove();
      part = ClausePart::Limit;
      continue;
    }
    // In "1#<b>" the "#" is the relation, "<" then opens the text, and ">" is kept as text.
    if (part != ClausePart::Text && (IsRelationMark(c) || (c == u'<' && part == ClausePart::Limit))) {
      parts[1].append(c);
      part = ClausePart::Relation;
      continue;
    }
    if (c == u' ' && part == ClausePart::Limit) continue;
    if (part == ClausePart::Relation) part = ClausePart::Text;  // "<", a blank or any other character opens the text
    current().append(c);
  }
  // The last clause has no "|" behind it, so it is tried here.
  return Match(value, out, parts[0], parts[1], parts[2]);
}

std::int32_t SubformatChoice::Format(const Variant& value, String& out, const String* fields, std::int32_t count) {
  return ScanClauses(value, out, fields, count) ? out.length() : 0;
}

bool SubformatConcord::Match(const Variant&, String& out, const String& limit, const String&, const String& text) {
  if (ReadLimit(limit) == category_) {
    out.append(text);
    return true;
  }
  // Each miss overwrites this, leaving the last clause's text when none fits: category 2 with only
  // clauses 0 and 1 yields the text of 1.
  fallback_ = text;
  return false;
}

std::int32_t SubformatConcord::Format(const Variant& value, String& out, const String* fields, std::int32_t count) {
  // Cleared so that a text from an earlier call cannot reappear.
  fallback_.remove();
  // The catalogue says which rule its language follows ("1": two forms).
  category_ = PluralCategory(ChoiceNumber(value), Common::GetLocalizedInt() != 0);
  if (!ScanClauses(value, out, fields, count)) out.append(fallback_);
  return out.length();
}

}  // namespace Processor
