// Number formats beyond the radix format of the value layer: the ICU pattern
// format, the format of the user's regional settings (separators, grouping,
// leading zero, negative-number form) with its process-wide options, and the
// message format's "number" subformat.
#pragma once

#include <cstdint>
#include <memory>

#include <unicode/decimfmt.h>

#include "core/platform/nls/nls.h"
#include "processor/message_format.h"
#include "processor/utils/number_format.h"
#include "processor/utils/protected_object.h"

namespace Processor {

// Kinds of CreateNumberFormat.
inline constexpr std::int32_t kNumberFormatLocale = 0;
inline constexpr std::int32_t kNumberFormatHex = 1;
inline constexpr std::int32_t kNumberFormatDecimal = 2;

// Kind 0: the regional format; 1: radix 16; anything else: radix 10.
std::unique_ptr<NumberFormat> CreateNumberFormat(std::int32_t kind);

// An ICU decimal-format pattern ("#,##0.00"). 64-bit integers are written in
// plain decimal and never reach ICU.
class NumberFormatICU : public NumberFormat {
 public:
  explicit NumberFormatICU(const String& pattern);
  std::int32_t Format(String& out, const Variant& value, std::int32_t minimumDigits) override;
  double Parse(const String& text, std::int32_t* end) override;
  void SetFractionDigits(std::int32_t digits) override;
  // At most `capacity` units, a terminating zero only when there is room;
  // answers the full length.
  std::int32_t FormatToBuffer(char16_t* buffer, std::int32_t capacity, const Variant& value, std::int32_t minimumDigits);

 private:
  std::unique_ptr<icu::DecimalFormat> format_;
};

// Where the negative sign goes.
enum class SignPlacement : std::int32_t { Before = 0, After = 1, Parentheses = 2 };

// The user's number settings, read once and again after each change.
class NumberFormatWinOptions : public Singleton<NumberFormatWinOptions>, public ProtectedObject {
 public:
  NumberFormatWinOptions();
  // Reads every setting again. On a failed read the options stay invalid:
  // formatting uses what was read, reading numbers answers 0.
  void Load();

  // The picture for fractional values (numDigits fraction digits) or for
  // integers (none).
  PlatformNls::NumberFmt Picture(std::uint32_t numDigits) const;

  bool valid = false;
  bool lastRead = false;
  std::uint32_t grouping = 3;
  std::uint32_t leadingZero = 1;
  std::u16string decimalSep = u".";
  std::u16string thousandSep = u",";
  std::uint32_t negativeOrder = 1;
  std::uint32_t fractionDigits = 2;
  std::u16string negativeSign = u"-";
  std::u16string positiveSign;
  std::u16string nativeDigits = u"0123456789";
  SignPlacement placement = SignPlacement::Before;
  std::uint16_t languageId = 0x0409;
};

// The one watcher of regional-settings changes. On the main thread each use
// first looks at the settings file's stamp and reloads the options when it
// changed; other threads keep the settings as last loaded.
class LcidControl : public ProtectedObject {
 public:
  static LcidControl& Instance();
  // The options, reloaded first when a change is pending.
  Ref<NumberFormatWinOptions> GetOptions();

 private:
  LcidControl();
  PlatformNls::SettingsStamp stamp_;
};

// Numbers in the user's regional settings.
class NumberFormatWin : public NumberFormat {
 public:
  NumberFormatWin();
  std::int32_t Format(String& out, const Variant& value, std::int32_t minimumDigits) override;
  // Reads a number written in the user's settings: any grouping, and the
  // negative sign before or after the number or parentheses around it.
  double Parse(const String& text, std::int32_t* end) override;
  // -1 restores the locale's default.
  void SetFractionDigits(std::int32_t digits) override { fractionDigits_ = digits; }

 private:
  LcidControl* control_;
  std::int32_t fractionDigits_ = -1;
};

// "{n,number}", "{n,number,hex}", "{n,number,simple}",
// "{n,number,integer,<ICU pattern>}".
class SubformatNumber : public SubformatBase {
 public:
  std::int32_t Format(const Variant& value, String& out, const String* fields, std::int32_t count) override;
};

}  // namespace Processor
