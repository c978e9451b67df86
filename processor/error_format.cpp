/*
 * Turns chains of error records into text. A formatter starts at the error's head record, writes
 * its message line and, in the full form, its detail fields and raising place, then asks
 * NextRecord for the cause until none is left. Message texts and field values are read through the
 * record's table of functions, whose entries may be null and are tested before each call. The
 * ErrorFormat classes replace the output string, while the "error" subformat appends to it.
 */
#include "processor/error_format.h"

#include <vector>

#include "core/common/os_messages.h"
#include "core/common/utilities.h"
#include "processor/number_formats.h"

namespace Processor {

namespace {

// Each byte as the UTF-16 unit of the same value.
String Widen(const std::string& text) {
  String out;
  for (unsigned char c : text) out.append(static_cast<char16_t>(c));
  return out;
}

String Hex(const Variant& value) {
  String text;
  NumberFormatHEX(16).Format(text, value, 0);
  return text;
}

// A null record gives an empty message and ID 0, so the result is never an empty string.
String LineOf(const Common::ErrorRecord* record) {
  String line = ErrorMessageText(record);
  line.append(u" (0x").append(Hex(Variant::ULong(record ? record->messageId : 0))).append(u")");
  return line;
}

std::vector<std::string> FieldNames(const Common::ErrorRecord* record) {
  std::vector<std::string> names;
  const char* list = record && record->ops && record->ops->GetFieldNames ? record->ops->GetFieldNames(record) : nullptr;
  if (list && *list) ::SplitString(list, ',', names);
  return names;
}

// "\n    name = value," for each detail field.
String DetailLines(const Common::ErrorRecord* record) {
  String lines;
  const std::vector<std::string> names = FieldNames(record);
  for (std::size_t i = 0; i < names.size(); ++i) {
    lines.append(u"\n    ").append(Widen(names[i])).append(u" = ").append(ErrorFieldValue(record, names[i], true));
    // The last field gets no comma, so two fields have one comma between their lines.
    if (i + 1 < names.size()) lines.append(u",");
  }
  return lines;
}

// The raising place as plain text, "function: file(line)".
String LocationLine(const Common::ErrorRecord* record) {
  // The names are passed as arguments and not built into the pattern, so a brace in a file name is
  // not read as a placeholder. Missing values become an empty text or 0.
  const Variant arguments[] = {Variant(Widen(record ? record->FunctionName() : std::string())),
                               Variant(Widen(record && record->sourceFile ? record->sourceFile : "")),
                               Variant::ULong(record ? record->line : 0)};
  return u"\n    " + FormatMessageText(u"{0}: {1}({2})", arguments, 3);
}

// The next record that carries an error, or null.
const Common::ErrorRecord* NextRecord(const Common::ErrorRecord* record) {
  const Common::ErrorRecord* next = record ? record->cause : nullptr;
  // A cause with ID 0 ends the chain just as a null one does; records behind it are not reached.
  return next && next->messageId != 0 ? next : nullptr;
}

}  // namespace

std::unique_ptr<ErrorFormat> ErrorFormat::CreateFull() { return std::make_unique<ErrorFormatImpl>(); }
std::unique_ptr<ErrorFormat> ErrorFormat::CreatePlain() { return std::make_unique<ErrorPlainFormatImpl>(); }

String ErrorMessageText(const Common::ErrorRecord* record) {
  if (!record) return String();
  std::u16string own;
  if (record->ops && record->ops->GetText) record->ops->GetText(own, record);
  if (!own.empty()) return String(own.data(), static_cast<std::int32_t>(own.size()));
  if (record->messageId == Common::kOsCodeMessageId) {
    // The system's error number is the record's number field "code"; 0, or a record that cannot
    // answer, gives an empty text.
    const std::uint64_t code = record->ops && record->ops->GetNumberField ? record->ops->GetNumberField(record, "code") : 0;
    if (code == 0) return String();
    const char16_t* text = Common::SystemErrorText(static_cast<std::uint32_t>(code));
    if (!text) return String(u"Unknown Win32 error");
    // Trimming drops a line break at the end, which would otherwise separate the text from the ID
    // that LineOf puts behind it.
    return String(text).trim();
  }
  // Both ends belong to the range: 0x4000A gets a file error text, 0x50000 an empty one.
  if (record->messageId >= 0x40000 && record->messageId <= 0x4FFFF) return StringFromFileError(record);
  return String();
}

String ErrorFieldValue(const Common::ErrorRecord* record, const std::string& name, bool quoted) {
  const Common::ErrorRecordOps* ops = record ? record->ops : nullptr;
  String text;
  // Kept apart from the text so that a field which exists but is empty does not fall through to
  // the number.
  bool found = false;
  if (ops && ops->GetOtherField) {
    if (const char16_t* wide = ops->GetOtherField(record, name.c_str())) text = String(wide), found = true;
  }
  if (!found && ops && ops->GetStringField) {
    if (const char* narrow = ops->GetStringField(record, name.c_str())) text = Widen(narrow), found = true;
  }
  // An empty text stays without quotes even when quotes are asked for.
  if (found) return text.isEmpty() || !quoted ? text : u"\"" + text + u"\"";
  const std::uint64_t number = ops && ops->GetNumberField ? ops->GetNumberField(record, name.c_str()) : 0;
  // The same 64 bits are shown twice, signed in decimal and unsigned in hex, so a field with all
  // bits set reads as -1 followed by its full hex value.
  String value;
  (void)CreateNumberFormat(kNumberFormatLocale)->Format(value, Variant::Long64(static_cast<std::int64_t>(number)), 0);
  return value.append(u" (0x").append(Hex(Variant::ULong64(number))).append(u")");
}

String EscapeHtml(const String& text) {
  String out;
  // A single pass over the source, so the ampersands it inserts are not escaped again.
  for (std::int32_t i = 0; i < text.length(); ++i) {
    switch (const char16_t c = text.charAt(i)) {
      case u'&': out.append(u"&amp;"); break;
      case u'<': out.append(u"&lt;"); break;
      case u'>': out.append(u"&gt;"); break;
      case u'"': out.append(u"&quot;"); break;
      case u'\'': out.append(u"&#39;"); break;
      default: out.append(c);
    }
  }
  return out;
}

std::int32_t ErrorFormatImpl::Format(String& out, const Common::Error& error) {
  out.remove();
  const Common::ErrorRecord* record = error.Head();
  while (true) {
    // Runs before the first test for a record, so an error without a head still gives one block
    // with ID 0.
    out.append(LineOf(record)).append(DetailLines(record)).append(LocationLine(record));
    record = NextRecord(record);
    if (!record) break;
    out.append(u'\n');
  }
  return out.length();
}

std::int32_t ErrorFormatImpl::FormatHtml(String& out, const Common::Error& error) {
  out = u"<html><body>";
  const Common::ErrorRecord* record = error.Head();
  while (true) {
    // Each piece is escaped after it is put together, so the field names, values and file names in
    // it are covered while the tags around it stay markup.
    out.append(u"<p>").append(EscapeHtml(LineOf(record))).append(u"</p>");
    out.append(u"<p>").append(EscapeHtml(DetailLines(record))).append(u"</p>");
    out.append(u"<p>").append(EscapeHtml(LocationLine(record))).append(u"</p>");
    record = NextRecord(record);
    if (!record) break;
    out.append(u'\n');
  }
  out.append(u"</body></html>");
  return out.length();
}

std::int32_t ErrorPlainFormatImpl::Format(String& out, const Common::Error& error) {
  const Common::ErrorRecord* record = error.Head();
  if (!record || record->messageId == 0) return 1;
  out.remove();
  for (; record; record = NextRecord(record)) {
    // LineOf never answers an empty text, so a non-empty out means that a line came before this
    // one.
    if (!out.isEmpty()) out.append(u'\n');
    out.append(LineOf(record));
  }
  return 0;
}

std::int32_t SubformatError::Format(const Variant& value, String& out, const String* fields, std::int32_t count) {
  const Common::Error error = value.GetError();  // anything else raises
  const Common::ErrorRecord* head = error.Head();
  const String style = count > kFieldStyle ? fields[kFieldStyle] : String();
  if (style == u"full") {
    // Format clears its target. Writing straight into out would erase the message text already
    // placed before this placeholder.
    String text;
    ErrorFormatImpl().Format(text, error);
    out.append(text);
  } else if (style == u"code") {
    const Variant id = Variant::ULong(head ? head->messageId : 0);
    out.append(FormatMessageText(u"0x{0,number,hex}", &id, 1));
  } else if (style == u"tag") {
    // The file number fills the upper 32 bits and the location code the lower ones: 0x12 and 0x34
    // give 0x1200000034.
    const std::uint64_t tag = head ? std::uint64_t{head->fileNumber} << 32 | head->locationCode : 0;
    const Variant value64 = Variant::ULong64(tag);
    out.append(FormatMessageText(u"0x{0,number,hex}", &value64, 1));
  } else if (style == u"message") {
    out.append(ErrorMessageText(head));
  } else if (style == u"field") {
    // The field name narrowed to the low byte of each unit.
    std::string name;
    // The last field keeps its commas, so the name arrives whole.
    const String wide = count > kFieldRest ? fields[kFieldRest] : String();
    for (std::int32_t i = 0; i < wide.length(); ++i) name.push_back(static_cast<char>(wide.charAt(i) & 0xFF));
    out.append(ErrorFieldValue(head, name, false));
  } else {
    // An unknown or absent style appends nothing.
    return 0;
  }
  return out.length();
}

}  // namespace Processor
