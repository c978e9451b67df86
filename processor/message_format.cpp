/*
 * Expands patterns such as "{0,number,hex}" by replacing each placeholder with the text of an
 * argument. ScanPattern walks the pattern once and splits each placeholder into fields;
 * FormatPlaceholder then picks the argument and runs the subformat registered under the keyword,
 * or the simple one when there is no keyword. Nested placeholders are scanned by recursion over
 * one shared position, and their text becomes part of the enclosing field. Subformats append to
 * the output, so text keeps the order of the pattern.
 */
#include "processor/message_format.h"

#include <cctype>

#include "processor/choice_format.h"
#include "processor/date_format.h"
#include "processor/ellipsis_format.h"
#include "processor/error_format.h"
#include "processor/number_formats.h"
#include "processor/size_format.h"

namespace Processor {

namespace {

// The argument number as C's atoi reads it: leading white space, an optional
// sign and decimal digits; anything else reads as 0. Values far outside the
// argument range saturate, so they stay outside it.
std::int64_t ArgumentNumber(const String& field) {
  // The test below 0x80 keeps isspace within the values it is defined for.
  std::int32_t at = 0;
  while (at < field.length() && field.charAt(at) < 0x80 && std::isspace(field.charAt(at))) ++at;
  bool negative = false;
  if (at < field.length() && (field.charAt(at) == u'+' || field.charAt(at) == u'-')) negative = field.charAt(at++) == u'-';
  // The cap of 2^40 lies above any 32-bit argument count, and ten times the cap still fits in 64
  // bits, so a long run of digits cannot overflow.
  std::int64_t value = 0;
  for (; at < field.length() && field.charAt(at) >= u'0' && field.charAt(at) <= u'9'; ++at)
    value = std::min<std::int64_t>(value * 10 + (field.charAt(at) - u'0'), std::int64_t{1} << 40);
  return negative ? -value : value;
}

// Copied by length, because getBuffer does not promise a terminating zero.
std::u16string Key(const String& text) { return std::u16string(text.getBuffer(), static_cast<std::size_t>(text.length())); }

}  // namespace

// Answers the full length, not the copied one, so a result of at least the capacity tells the
// caller that no terminator was written. "hello" with capacity 6 is copied with its zero; with
// capacity 5 or 3 the buffer is filled without one, and the answer is 5 each time. A capacity of 0
// or less writes nothing.
std::int32_t CopyToBuffer(const String& text, char16_t* buffer, std::int32_t capacity) {
  const std::int32_t copied = std::min(std::max(capacity, 0), text.length());
  for (std::int32_t i = 0; i < copied; ++i) buffer[i] = text.charAt(i);
  if (copied < capacity) buffer[copied] = 0;
  return text.length();
}

std::unique_ptr<MessageFormat> MessageFormat::Create() { return std::make_unique<MessageFormatImpl>(); }

// --- Simple subformat ----------------------------------------------------------------------

SubformatSimple::SubformatSimple() = default;
SubformatSimple::~SubformatSimple() = default;

String SubformatSimple::Text(const Variant& value) {
  switch (value.GetType()) {
    case Variant::TDate: {
      // Made on first use and kept for later values, as is the number format below.
      if (!date_) date_ = DateFormatWin::CreateDateTime(kDateStyleShort);
      String text;
      if (date_->Format(text, value.GetDate()) == 0) return String(u"<unknown>");
      return text;
    }
    case Variant::TDouble:
    case Variant::TLong:
    case Variant::TULong:
    case Variant::TLong64:
    case Variant::TULong64: {
      if (!number_) number_ = CreateNumberFormat(kNumberFormatLocale);
      String text;
      if (number_->Format(text, value, 0) == 0) return String(u"<unknown>");
      return text;
    }
    case Variant::TInterface: {
      // Named objects show their "Name" property; others their type name.
      const InterfacePair object = value.InterfaceValue();
      if (!object.object || !object.meta) return String(u"<unknown interface>");
      const InterfacePair holderPair = object.meta->Query(object.object, PropertyHolder::kInterfaceId);
      if (!holderPair.object) return String(u"<unknown interface>");
      // The holder takes over the reference that Query returned. The property further down stays a
      // raw pointer and is released by hand, once its value interface has been queried.
      Ref<PropertyHolder> holder = Ref<PropertyHolder>::Adopt(static_cast<PropertyHolder*>(holderPair.object));
      const InterfacePair property = holder->GetProperty("Name", 0);
      if (!property.object || !property.meta) return String();
      const InterfacePair valuePair = property.meta->Query(property.object, ValueHolder::kInterfaceId);
      property.meta->Release(property.object);
      if (!valuePair.object) return String();
      Ref<ValueHolder> named = Ref<ValueHolder>::Adopt(static_cast<ValueHolder*>(valuePair.object));
      const Variant name = named->GetValue();
      // A name of another type is not converted; the object's type name in angle brackets stands
      // in for it.
      if (name.GetType() == Variant::TString) return name.GetString();
      return u"<" + String::fromUTF8(object.meta->Name()) + u">";
    }
    default:
      // The value layer writes the other kinds the same way.
      return SimpleText(value);
  }
}

std::int32_t SubformatSimple::Format(const Variant& value, String& out, const String*, std::int32_t) {
  out.append(Text(value));
  return out.length();
}

// --- Message format ------------------------------------------------------------------------

struct MessageFormatImpl::Scan {
  // Held by reference, so the pattern must outlive the scan.
  const String& pattern;
  const Variant* arguments;
  std::int32_t count;
  // Shared by nested scans: what an inner one consumes, the outer one does not see again.
  std::int32_t position = 0;
};

MessageFormatImpl::MessageFormatImpl() {
  // Keywords must match these spellings exactly, including case.
  registry_.emplace(u"number", std::make_unique<SubformatNumber>());
  registry_.emplace(u"date", std::make_unique<SubformatDate>(kDateKindDate));
  registry_.emplace(u"time", std::make_unique<SubformatDate>(kDateKindTime));
  registry_.emplace(u"date_time", std::make_unique<SubformatDate>(kDateKindDateTime));
  registry_.emplace(u"choice", std::make_unique<SubformatChoice>());
  registry_.emplace(u"concord", std::make_unique<SubformatConcord>());
  registry_.emplace(u"error", std::make_unique<SubformatError>());
  registry_.emplace(u"size", std::make_unique<SubformatSize>());
  registry_.emplace(u"ellipsis", std::make_unique<SubformatEllipsis>());
  registry_.emplace(u"path_ellipsis", std::make_unique<SubformatPathEllipsis>());
  registry_.emplace(u"time_span", std::make_unique<SubformatTimeSpan>());
}

MessageFormatImpl::~MessageFormatImpl() = default;

std::int32_t MessageFormatImpl::Format(String& out, const String& pattern, const Variant* arguments, std::int32_t count) {
  // out is not cleared here; the text is added to what it holds, and the result counts both.
  Scan scan{pattern, arguments, count};
  ScanPattern(scan, out, false, 0);
  return out.length();
}

std::int32_t MessageFormatImpl::FormatToBuffer(char16_t* buffer, std::int32_t capacity, const char16_t* pattern,
                                               std::int32_t patternLength, const Variant* arguments, std::int32_t count) {
  String text;
  Format(text, String(pattern, patternLength), arguments, count);
  return CopyToBuffer(text, buffer, capacity);
}

// One pass over the pattern. A nested scan (a placeholder inside another
// placeholder's field) formats exactly one placeholder and returns with the
// position on its closing brace.
void MessageFormatImpl::ScanPattern(Scan& scan, String& out, bool nested, std::int32_t depth) {
  // For "a{0,number,hex}" the fields become "a", "0", "number" and "hex".
  String fields[kPlaceholderFields];
  std::int32_t field = kFieldLiteral;
  bool inPlaceholder = false, quoted = false;
  const std::int32_t length = scan.pattern.length();
  for (; scan.position < length; ++scan.position) {
    const char16_t c = scan.pattern.charAt(scan.position);
    if (c == kQuoteMark) {
      // Outside a placeholder the mark itself disappears. An unclosed quote runs to the end of the
      // pattern.
      quoted = !quoted;
      // Subformats see the mark and use it as their own quote.
      if (inPlaceholder) fields[field].append(c);
      continue;
    }
    // Tested before the comma and the braces, which is what makes them plain text inside quotes.
    if (quoted) {
      fields[field].append(c);
      continue;
    }
    // Once the last field is reached, commas belong to its text: "{0,choice,x,a,b}" leaves "a,b"
    // there.
    if (c == u',' && inPlaceholder && field < kFieldRest) {
      ++field;
      continue;
    }
    if (c == u'{') {
      if (!inPlaceholder) {
        field = kFieldArgument;
        inPlaceholder = true;
      } else if (depth + 1 < kMaxPlaceholderDepth) {
        String inner;
        // The position still points at the brace, so the inner scan opens its placeholder at once.
        // With the text "hex" as argument 1, "{0,number,{1}}" acts like "{0,number,hex}". The
        // depth limit bounds the recursion whatever the pattern holds.
        ScanPattern(scan, inner, true, depth + 1);
        fields[field].append(inner);
      } else {
        fields[field].append(c);  // too deep: the brace stays literal
      }
      continue;
    }
    if (c == u'}' && inPlaceholder) {
      FormatPlaceholder(scan, fields, out, field + 1);
      // Returns without stepping on; the outer loop's increment passes the closing brace.
      if (nested) return;
      // Without this the next placeholder would start with the texts of this one.
      for (String& f : fields) f.remove();
      field = kFieldLiteral;
      inPlaceholder = false;
      continue;
    }
    fields[field].append(c);
  }
  // Literal text is otherwise written along with the placeholder after it, so the text behind the
  // last one is still pending here.
  out.append(fields[field]);
}

void MessageFormatImpl::FormatPlaceholder(Scan& scan, const String* fields, String& out, std::int32_t fieldCount) {
  out.append(fields[kFieldLiteral]);
  const std::int64_t number = ArgumentNumber(fields[kFieldArgument]);
  // A number outside the arguments is shown in braces without its other fields: with two arguments
  // "{7,number}" gives "{7}".
  if (number < 0 || number >= scan.count) {
    out.append(u'{').append(fields[kFieldArgument]).append(u'}');
    return;
  }
  const Variant& argument = scan.arguments[number];
  // The count is the last field's index plus one, so "{0}" ends up here.
  if (fieldCount <= kFieldKeyword) {  // no keyword
    if (!simple_) simple_ = std::make_unique<SubformatSimple>();
    simple_->Format(argument, out, fields, fieldCount);
    return;
  }
  String keyword(fields[kFieldKeyword]);
  // Allows "{0, number}"; the style and the rest are passed on untrimmed.
  keyword.trim();
  const auto found = registry_.find(Key(keyword));
  // For an unknown keyword the literal text before the placeholder is already written, and the
  // placeholder itself yields nothing.
  if (found == registry_.end()) return;
  // The result only says whether something was appended.
  (void)found->second->Format(argument, out, fields, fieldCount);
}

String FormatMessageText(const String& pattern, const Variant* arguments, std::int32_t count) {
  String out;
  // Each call builds a whole registry for one pattern; a MessageFormatImpl that is kept reuses its
  // subformats.
  MessageFormatImpl().Format(out, pattern, arguments, count);
  return out;
}

}  // namespace Processor
