#include "processor/ellipsis_format.h"

#include <unicode/locid.h>
#include <unicode/utf16.h>

#include <vector>

namespace Processor {

namespace {

constexpr std::int32_t kMaxSeparators = 10;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The decimal number at the start of the style; 0 when it starts with no
// digit. Large numbers saturate.
std::int32_t MaximumLength(const String* fields, std::int32_t count) {
  if (count <= kFieldStyle) return 0;
  const String& style = fields[kFieldStyle];
  std::int64_t value = 0;
  for (std::int32_t i = 0; i < style.length() && style.charAt(i) >= u'0' && style.charAt(i) <= u'9'; ++i)
    value = std::min<std::int64_t>(value * 10 + (style.charAt(i) - u'0'), 0x7FFFFFFF);
  return static_cast<std::int32_t>(value);
}

// The first `length` units, one fewer when the cut would split a surrogate pair.
String Head(const String& text, std::int32_t length) {
  if (length > 0 && length < text.length() && U16_IS_LEAD(text.charAt(length - 1))) --length;
  return String(text, 0, length);
}

}  // namespace

std::unique_ptr<BreakIterator> BreakIterator::Create(std::int32_t kind) {
  if (kind == kBreakPath) return std::make_unique<PathBreakIterator>();
  if (kind != kBreakLine && kind != kBreakWord) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      kind == kBreakLine ? icu::BreakIterator::createLineInstance(icu::Locale::getDefault(), status)
                         : icu::BreakIterator::createWordInstance(icu::Locale::getDefault(), status));
  if (!iterator || U_FAILURE(status)) return nullptr;
  return std::make_unique<ICUBreakIterator>(std::move(iterator));
}

void ICUBreakIterator::SetText(const String& text) {
  text_ = text;
  if (iterator_) iterator_->setText(text_);
  current_ = 0;
}

std::int32_t ICUBreakIterator::Next() {
  if (!IsValid()) return current_;
  const std::int32_t next = iterator_->next();
  current_ = next == icu::BreakIterator::DONE ? -1 : next;
  return current_;
}

std::int32_t ICUBreakIterator::Previous() {
  if (!IsValid()) return current_;
  const std::int32_t previous = iterator_->previous();
  current_ = previous == icu::BreakIterator::DONE ? -1 : previous;
  return current_;
}

void PathBreakIterator::SetText(const String& text) {
  text_ = text;
  position_ = 0;
}

std::int32_t PathBreakIterator::Next() {
  ++position_;
  while (position_ < text_.length() && !IsSeparator(text_.charAt(position_))) ++position_;
  return position_;
}

String SubformatEllipsis::Shorten(const String& text, std::int32_t maximum) {
  if (maximum <= 3 || text.length() <= maximum) return text;
  const std::int32_t room = maximum - 3;
  String result;
  std::int32_t last = 0;
  std::unique_ptr<BreakIterator> words = BreakIterator::Create(kBreakWord);
  if (words) {
    words->SetText(text);
    while (words->IsValid() && words->Current() <= room) {
      last = words->Current();
      words->Next();
    }
  }
  // No word fits (or no word iterator): a hard cut.
  result = last == 0 ? Head(text, room) : String(text, 0, last);
  return result.append(kEllipsisMark);
}

String SubformatPathEllipsis::Shorten(const String& text, std::int32_t maximum) {
  std::vector<std::int32_t> separators;
  PathBreakIterator path;
  path.SetText(text);
  // The iterator stops on every separator after the start; one at the start
  // counts too.
  if (!text.isEmpty() && IsSeparator(text.charAt(0))) separators.push_back(0);
  for (path.Next(); path.IsValid() && path.Current() < text.length() && separators.size() < kMaxSeparators; path.Next())
    separators.push_back(path.Current());
  const std::int32_t count = static_cast<std::int32_t>(separators.size());
  if (count < 3 || text.length() <= maximum) return text;
  String attempt;
  // Drops the folders between the kept head (up to separator h) and the tail
  // (from separator k); true once an attempt fits.
  auto fits = [&](std::int32_t k) {
    const String tail(text, separators[k]);
    for (std::int32_t h = k - 1; h >= 0; --h) {
      attempt = String(text, 0, separators[h] + 1);
      attempt.append(kEllipsisMark).append(tail);
      if (attempt.length() <= maximum) return true;
    }
    return false;
  };
  const std::int32_t k = count > 3 ? count - 2 : 2;
  if (fits(k)) return attempt;
  if (k < count - 1 && fits(count - 1)) return attempt;
  return attempt;  // nothing fits: the shortest attempt
}

std::int32_t SubformatEllipsis::Format(const Variant& value, String& out, const String* fields, std::int32_t count) {
  out.append(Shorten(value.ToString(), MaximumLength(fields, count)));
  return out.length();
}

std::int32_t SubformatPathEllipsis::Format(const Variant& value, String& out, const String* fields,
                                           std::int32_t count) {
  out.append(Shorten(value.ToString(), MaximumLength(fields, count)));
  return out.length();
}

}  // namespace Processor
