/*
 * Turns numbers into text and back through an ICU pattern or the user's regional settings, and
 * picks the plain radix formats. For regional output a value first becomes plain digits with a
 * point, and the platform's picture call then adds separators and sign; reading goes the other way
 * and reduces the text to plain digits for the C++ library. The regional settings live in one
 * shared options object, fetched through a watcher that reloads it on the main thread after a
 * change. The formatters here clear their output, so the message subformat fills a text of its own
 * and appends that.
 */
#include "processor/number_formats.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <unicode/fmtable.h>
#include <unicode/parsepos.h>

namespace Processor {

namespace {

using PlatformNls::kLocaleUserDefault;

std::u16string Units(const String& text) { return std::u16string(text.getBuffer(), static_cast<std::size_t>(text.length())); }

// The value as plain digits for the picture call: doubles with nine digits
// after the point (the buffer grows for large magnitudes), integers whole.
bool PlainText(const Variant& value, std::u16string& out) {
  std::string text;
  switch (value.GetType()) {
    case Variant::TDouble: {
      const double v = value.GetDouble();
      // The first call only measures: 1.5 needs 11 characters for "1.500000000". The text gets one
      // more for the terminating zero, which the second resize drops again.
      const int needed = std::snprintf(nullptr, 0, "%.9f", v);
      if (needed <= 0) return false;
      text.resize(static_cast<std::size_t>(needed) + 1);
      std::snprintf(text.data(), text.size(), "%.9f", v);
      text.resize(static_cast<std::size_t>(needed));
      break;
    }
    case Variant::TLong:
    case Variant::TLong64:
      text = std::to_string(value.Signed());
      break;
    case Variant::TULong:
    case Variant::TULong64:
      text = std::to_string(value.Unsigned());
      break;
    default:
      // Dates, texts and other types have no plain form; the regional format then answers 0 with
      // an empty output.
      return false;
  }
  // The C library writes "." as the point whatever the user's settings are,
  // which is what the picture call expects.
  out.assign(text.begin(), text.end());
  return true;
}

bool ReadText(std::uint32_t item, std::u16string& out) {
  auto text = PlatformNls::GetLocaleInfo(kLocaleUserDefault, item);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

// Numeric settings are decimal texts from 0 to 2^31-1.
bool ReadNumber(std::uint32_t item, std::uint32_t& out) {
  std::u16string text;
  // The largest accepted value, 2147483647, has ten digits. Ten digits always fit the 64-bit sum,
  // so the range can be tested once after the loop. On any failure out keeps its old value.
  if (!ReadText(item, text) || text.empty() || text.size() > 10) return false;
  std::uint64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - u'0');
  }
  if (value > 0x7FFFFFFF) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

// An empty part never matches. The positive sign may be empty, and a match of length zero would
// keep the reading loop in Parse on the same spot forever.
bool StartsWith(const std::u16string& text, std::size_t at, const std::u16string& part) {
  return !part.empty() && text.compare(at, part.size(), part) == 0;
}

}  // namespace

std::unique_ptr<NumberFormat> CreateNumberFormat(std::int32_t kind) {
  if (kind == kNumberFormatLocale) return std::make_unique<NumberFormatWin>();
  return std::make_unique<NumberFormatHEX>(kind == kNumberFormatHex ? 16 : 10);
}

// --- Pattern format ---------------------------------------------------------------------

NumberFormatICU::NumberFormatICU(const String& pattern) {
  // An invalid pattern is not reported: whatever ICU then formats is used.
  UErrorCode status = U_ZERO_ERROR;
  format_ = std::make_unique<icu::DecimalFormat>(pattern, status);
}

std::int32_t NumberFormatICU::Format(String& out, const Variant& value, std::int32_t minimumDigits) {
  out.remove();
  switch (value.GetType()) {
    // 64-bit integers leave here for the radix format, so the pattern has no effect on them.
    case Variant::TLong64:
    case Variant::TULong64:
      return NumberFormatHEX(10).Format(out, value, minimumDigits);
    default:
      break;
  }
  icu::Formattable item;
  switch (value.GetType()) {
    case Variant::TDate: item = icu::Formattable(value.GetDate(), icu::Formattable::kIsDate); break;
    case Variant::TDouble: item = icu::Formattable(value.GetDouble()); break;
    case Variant::TLong: item = icu::Formattable(static_cast<std::int32_t>(value.Signed())); break;
    // The value is widened to 64 bits because ICU's integers are signed: 4294967295 as a 32-bit
    // item would be written as -1.
    case Variant::TULong: item = icu::Formattable(static_cast<std::int64_t>(value.Unsigned() & 0xFFFFFFFFu)); break;
    case Variant::TString: item = icu::Formattable(value.GetString()); break;
    default: return 0;
  }
  if (!format_) return 0;
  UErrorCode status = U_ZERO_ERROR;
  format_->format(item, out, status);
  if (U_FAILURE(status)) out.remove();  // a date or a text: nothing
  return out.length();
}

double NumberFormatICU::Parse(const String& text, std::int32_t* end) {
  if (end) *end = 0;
  if (!format_) return 0;
  icu::Formattable result;
  icu::ParsePosition position(0);
  // On a failed parse the position stays at 0 and the result keeps its initial integer 0, so the
  // method answers 0 with end 0. A text "0" also gives 0, but with end 1; end is what tells them
  // apart.
  format_->parse(text, result, position);
  if (end) *end = position.getIndex();
  UErrorCode status = U_ZERO_ERROR;
  switch (result.getType()) {
    case icu::Formattable::kDouble:
    case icu::Formattable::kLong:
    case icu::Formattable::kInt64:
      return result.getDouble(status);
    default:
      return 0;
  }
}

void NumberFormatICU::SetFractionDigits(std::int32_t digits) {
  if (format_) format_->setMaximumFractionDigits(digits);
}

std::int32_t NumberFormatICU::FormatToBuffer(char16_t* buffer, std::int32_t capacity, const Variant& value,
                                             std::int32_t minimumDigits) {
  String text;
  (void)Format(text, value, minimumDigits);
  return CopyToBuffer(text, buffer, capacity);
}

// --- Regional options -------------------------------------------------------------------

NumberFormatWinOptions::NumberFormatWinOptions() { Load(); }

void NumberFormatWinOptions::Load() {
  ProtectedLock hold(*this);
  // The flag stays false until the last setting has been read and checked, so each early return
  // leaves the options marked invalid.
  valid = false;
  lastRead = true;
  languageId = PlatformNls::GetUserDefaultLangID();
  std::u16string groupingText;
  lastRead = ReadText(PlatformNls::kLocaleSGrouping, groupingText);
  if (!lastRead) return;
  // The value 32 asks for a group of three followed by groups of two, as in 12,34,567. Other texts
  // than the two named here fall back to groups of three.
  grouping = groupingText == u"3;2;0" ? 32 : groupingText == u"2" ? 2 : 3;
  // The chain stops at the first setting that cannot be read. Those before it are already new,
  // those after it keep their former values.
  lastRead = ReadNumber(PlatformNls::kLocaleILZero, leadingZero) && ReadText(PlatformNls::kLocaleSDecimal, decimalSep) &&
             ReadText(PlatformNls::kLocaleSThousand, thousandSep) &&
             ReadNumber(PlatformNls::kLocaleINegNumber, negativeOrder) &&
             ReadText(PlatformNls::kLocaleSNegativeSign, negativeSign) &&
             ReadText(PlatformNls::kLocaleSPositiveSign, positiveSign) &&
             ReadText(PlatformNls::kLocaleSNativeDigits, nativeDigits) &&
             ReadNumber(PlatformNls::kLocaleIDigits, fractionDigits);
  if (!lastRead) return;
  // The orders stand for (1), -1, - 1, 1- and 1 - in turn. A number above 4 counts as a failed
  // read.
  switch (negativeOrder) {
    case 0: placement = SignPlacement::Parentheses; break;
    case 1:
    case 2: placement = SignPlacement::Before; break;
    case 3:
    case 4: placement = SignPlacement::After; break;
    default: lastRead = false; return;
  }
  valid = true;
}

PlatformNls::NumberFmt NumberFormatWinOptions::Picture(std::uint32_t numDigits) const {
  // The texts are copied into the picture, so it stays usable after the caller has released the
  // lock on the options. The caller must hold that lock during this call.
  PlatformNls::NumberFmt picture;
  picture.numDigits = numDigits;
  picture.leadingZero = leadingZero;
  picture.grouping = grouping;
  picture.decimalSep = decimalSep;
  picture.thousandSep = thousandSep;
  picture.negativeOrder = negativeOrder;
  picture.negativeSign = negativeSign;
  return picture;
}

LcidControl& LcidControl::Instance() {
  static LcidControl* control = new LcidControl;  // kept to the end: formats may run in exit routines
  return *control;
}

// The stamp taken here is the one later calls compare with, so the first use reloads only if the
// settings changed in between.
LcidControl::LcidControl() : stamp_(PlatformNls::CurrentSettingsStamp()) {}

Ref<NumberFormatWinOptions> LcidControl::GetOptions() {
  // This lock is taken before the lock of the options, which Load acquires. Code that already
  // holds the options' lock must not call this method, or two threads could wait for each other;
  // Format and Parse therefore fetch the options before locking them.
  ProtectedLock hold(*this);
  Ref<NumberFormatWinOptions> options = NumberFormatWinOptions::Require();
  // The settings-change notice reaches the main thread only; other threads
  // keep the settings as last loaded.
  if (PlatformNls::OnMainThread()) {
    // The stamp is taken before the settings are read. A change that arrives during Load then
    // differs from the stored stamp and causes another reload at the next use.
    PlatformNls::SettingsStamp now = PlatformNls::CurrentSettingsStamp();
    if (!(now == stamp_)) {
      stamp_ = std::move(now);
      options->Load();
    }
  }
  return options;
}

// --- Regional format --------------------------------------------------------------------

NumberFormatWin::NumberFormatWin() : control_(&LcidControl::Instance()) {}

std::int32_t NumberFormatWin::Format(String& out, const Variant& value, std::int32_t minimumDigits) {
  out.remove();
  Ref<NumberFormatWinOptions> options = control_->GetOptions();
  std::u16string plain;
  if (!PlainText(value, plain)) return 0;
  PlatformNls::NumberFmt picture;
  std::uint16_t language = 0;
  {
    // The lock covers only the copying of the picture and the language; the platform call below
    // works on these copies without it.
    ProtectedLock hold(*options);
    std::uint32_t digits = 0;
    // Only a double with a fractional part gets fraction digits: with two digits set, 2.5 is
    // written with two places while 3.0 is written like the integer 3.
    if (value.GetType() == Variant::TDouble && std::fmod(value.GetDouble(), 1.0) != 0) {
      // Here -1 selects the user's own setting, and other negative numbers count as 0.
      digits = fractionDigits_ != -1 ? static_cast<std::uint32_t>(std::max(fractionDigits_, 0)) : options->fractionDigits;
      // Nine is also the number of places PlainText writes, so no more digits would be available
      // anyway.
      digits = std::min<std::uint32_t>(digits, 9);  // the picture's limit
    }
    picture = options->Picture(digits);
    language = options->languageId;
  }
  const auto text = PlatformNls::GetNumberFormat(language, 0, plain, &picture);
  if (!text) return 0;
  out.setTo(text->data(), static_cast<std::int32_t>(text->size()));
  while (out.length() < minimumDigits) out.insert(0, u'0');
  return out.length();
}

double NumberFormatWin::Parse(const String& source, std::int32_t* end) {
  if (end) *end = 0;
  Ref<NumberFormatWinOptions> options = control_->GetOptions();
  // Held to the end, because the signs and separators below are used in place, not copied.
  ProtectedLock hold(*options);
  if (!options->valid) return 0;
  const std::u16string text = Units(source);
  const std::u16string& minus = options->negativeSign;
  std::size_t at = 0;
  bool negative = false, parentheses = false;
  // A sign or an opening parenthesis in front ("-1", "- 1", "(1)").
  if (at < text.size() && text[at] == u'(') {
    parentheses = true;
    ++at;
  } else if (StartsWith(text, at, minus)) {
    negative = true;
    at += minus.size();
    // One space is allowed after the sign, for the form "- 1"; a second one ends the reading
    // without a number.
    if (at < text.size() && text[at] == u' ') ++at;
  }
  // The number: digits (native ones mapped), one decimal separator, any
  // thousands separators and positive signs.
  std::string plain;
  // Marks the end of the last digit or decimal separator. Thousands separators and positive signs
  // move only the reading position, so with "," as thousands separator "12," gives 12 and end 2.
  std::size_t numberEnd = 0;
  bool point = false;
  while (at < text.size()) {
    const char16_t c = text[at];
    const std::size_t native = options->nativeDigits.find(c);
    if (c >= u'0' && c <= u'9') {
      plain.push_back(static_cast<char>(c));
      numberEnd = ++at;
    } else if (native != std::u16string::npos) {
      // The index within the native digits is the digit's value; the cap keeps a longer list from
      // producing a character beyond '9'.
      plain.push_back(static_cast<char>('0' + std::min<std::size_t>(native, 9)));
      numberEnd = ++at;
    } else if (!point && StartsWith(text, at, options->decimalSep)) {
      // With "." for thousands and "," for decimals, "1.234,5" becomes "1234.5". After the point
      // neither separator is accepted again, so a second one ends the number.
      plain.push_back('.');
      point = true;
      numberEnd = at += options->decimalSep.size();
    } else if (!point && StartsWith(text, at, options->thousandSep)) {
      at += options->thousandSep.size();
    } else if (StartsWith(text, at, options->positiveSign)) {
      at += options->positiveSign.size();
    } else {
      break;
    }
  }
  // A separator or sign alone is no number; end stays 0.
  if (plain.find_first_of("0123456789") == std::string::npos) return 0;
  std::size_t last = numberEnd;
  // A sign or a closing parenthesis behind ("1-", "1 -", "(1)").
  if (parentheses) {
    // An unclosed parenthesis rejects the whole text instead of yielding a positive number. For
    // "(1)" numberEnd is 2, the value becomes -1 and end is 3.
    if (numberEnd >= text.size() || text[numberEnd] != u')') return 0;
    negative = true;
    last = numberEnd + 1;
  } else if (!negative) {
    // A sign behind is looked for only when none stood in front, so "-1-" reads as -1 and ends at
    // 2.
    if (StartsWith(text, numberEnd, minus)) {
      negative = true;
      last = numberEnd + minus.size();
    } else if (numberEnd < text.size() && text[numberEnd] == u' ' && StartsWith(text, numberEnd + 1, minus)) {
      negative = true;
      last = numberEnd + 1 + minus.size();
    }
  }
  double value = 0;
  const auto [stop, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  // A number too large for a double ends here too, with 0 and end 0.
  if (error != std::errc() || stop == plain.data()) return 0;
  if (end) *end = static_cast<std::int32_t>(last);
  return negative ? -value : value;
}

// --- "number" subformat ------------------------------------------------------------------

std::int32_t SubformatNumber::Format(const Variant& value, String& out, const String* fields, std::int32_t count) {
  // Fields from count on were not reached in the pattern, so the style and the rest are read only
  // after a check.
  const String style = count > kFieldStyle ? fields[kFieldStyle] : String();
  std::unique_ptr<NumberFormat> format;
  if (style == u"integer") format = std::make_unique<NumberFormatICU>(count > kFieldRest ? fields[kFieldRest] : String());
  else if (style == u"hex") format = CreateNumberFormat(kNumberFormatHex);
  else if (style == u"simple") format = CreateNumberFormat(kNumberFormatDecimal);
  else format = CreateNumberFormat(kNumberFormatLocale);
  // A separate text is needed because the formats replace their output, and out already holds the
  // message written so far.
  String text;
  if (format->Format(text, value, 0) == 0) return 0;
  out.append(text);
  return out.length();
}

}  // namespace Processor
