// The processor's message format: a pattern of literal text and placeholders
// "{n}", "{n,keyword}", "{n,keyword,style}" or "{n,keyword,style,rest}" filled
// with typed values. The keyword picks a subformat (number, date, time,
// date_time, choice, concord, error, size, ellipsis, path_ellipsis,
// time_span); a placeholder without one is written by the simple subformat.
// U+F800 toggles quoting; a style may hold placeholders of its own, which are
// filled before the subformat reads it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "processor/ref/ref.h"
#include "processor/utils/number_format.h"
#include "processor/utils/string.h"
#include "processor/utils/variant.h"

namespace Processor {

class DateFormat;

// The five fields of a placeholder: the literal text before it, the argument
// number, the keyword, the style and everything after the third comma.
inline constexpr std::int32_t kPlaceholderFields = 5;
inline constexpr std::int32_t kFieldLiteral = 0;
inline constexpr std::int32_t kFieldArgument = 1;
inline constexpr std::int32_t kFieldKeyword = 2;
inline constexpr std::int32_t kFieldStyle = 3;
inline constexpr std::int32_t kFieldRest = 4;

// The quote mark of patterns and clause texts.
inline constexpr char16_t kQuoteMark = u'\uF800';

// How deep placeholders may nest inside styles. Deeper braces stay literal,
// so a damaged translated pattern cannot exhaust the stack.
inline constexpr std::int32_t kMaxPlaceholderDepth = 32;

class SubformatBase {
 public:
  virtual ~SubformatBase() = default;
  // Appends the rendering of one argument to out; the new length of out, or
  // 0 when nothing was appended. `count` is the number of fields reached.
  virtual std::int32_t Format(const Variant& value, String& out, const String* fields, std::int32_t count) = 0;
};

class MessageFormat {
 public:
  static std::unique_ptr<MessageFormat> Create();
  virtual ~MessageFormat() = default;
  // Appends the filled pattern to out (which it does not clear) and answers
  // the length of out. Errors of the value conversions pass out as
  // Variant::Error exceptions.
  virtual std::int32_t Format(String& out, const String& pattern, const Variant* arguments, std::int32_t count) = 0;
  // Formats into the caller's buffer: at most `capacity` units, a terminating
  // zero only when there is room; answers the full length.
  virtual std::int32_t FormatToBuffer(char16_t* buffer, std::int32_t capacity, const char16_t* pattern,
                                      std::int32_t patternLength, const Variant* arguments, std::int32_t count) = 0;
};

// Writes values that carry no keyword: numbers in the regional format, dates
// in the short date-and-time style, texts as they are, and fixed marks for
// the rest ("<void>", "<binary data>", ...).
class SubformatSimple : public SubformatBase {
 public:
  SubformatSimple();
  ~SubformatSimple() override;
  std::int32_t Format(const Variant& value, String& out, const String* fields, std::int32_t count) override;

 private:
  String Text(const Variant& value);
  std::unique_ptr<NumberFormat> number_;
  std::unique_ptr<DateFormat> date_;
};

class MessageFormatImpl : public MessageFormat {
 public:
  MessageFormatImpl();
  ~MessageFormatImpl() override;
  std::int32_t Format(String& out, const String& pattern, const Variant* arguments, std::int32_t count) override;
  std::int32_t FormatToBuffer(char16_t* buffer, std::int32_t capacity, const char16_t* pattern,
                              std::int32_t patternLength, const Variant* arguments, std::int32_t count) override;

 private:
  struct Scan;
  void ScanPattern(Scan& scan, String& out, bool nested, std::int32_t depth);
  void FormatPlaceholder(Scan& scan, const String* fields, String& out, std::int32_t fieldCount);

  std::map<std::u16string, std::unique_ptr<SubformatBase>> registry_;
  std::unique_ptr<SubformatSimple> simple_;
};

// Interfaces through which the simple subformat names an object: its named
// properties, and the value behind a property.
class PropertyHolder : public virtual Interface {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x1CF3BDE6;
  static constexpr const char* kInterfaceName = "PropertyHolder";
  using BaseInterface = void;
  // The property object of that name, with a new reference; empty when none.
  virtual InterfacePair GetProperty(const std::string& name, std::uint32_t flags) = 0;
};

class ValueHolder : public virtual Interface {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x1B0849E6;
  static constexpr const char* kInterfaceName = "ValueHolder";
  using BaseInterface = void;
  virtual Variant GetValue() = 0;
};

// Copies at most `capacity` units of the text into the buffer, with a
// terminating zero only when there is room; answers the text's full length.
std::int32_t CopyToBuffer(const String& text, char16_t* buffer, std::int32_t capacity);

// Fills a pattern with values through a fresh message format.
String FormatMessageText(const String& pattern, const Variant* arguments, std::int32_t count);

}  // namespace Processor
