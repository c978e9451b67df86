// Engine error chains as text: the plain form (one line per error, "text
// (0xID)"), the full form (each error's detail fields and the place that
// raised it) and an HTML form of the full text. The HTML form escapes every
// piece it takes from the records, and the raising place is plain text: a
// message never carries markup or a link from the records into a viewer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "processor/message_format.h"

namespace Processor {

class ErrorFormat {
 public:
  static std::unique_ptr<ErrorFormat> CreateFull();
  static std::unique_ptr<ErrorFormat> CreatePlain();
  virtual ~ErrorFormat() = default;
  // Replace out; see the implementations for the results.
  virtual std::int32_t Format(String& /*out*/, const Common::Error& /*error*/) { return 0; }
  virtual std::int32_t FormatHtml(String& /*out*/, const Common::Error& /*error*/) { return 0; }
};

// The full text ("line", detail fields, "function: file(line)") of every
// record, and its HTML form; both answer the length of out.
class ErrorFormatImpl : public ErrorFormat {
 public:
  std::int32_t Format(String& out, const Common::Error& error) override;
  std::int32_t FormatHtml(String& out, const Common::Error& error) override;
};

// One line per record. An empty chain leaves out as it is and answers 1;
// otherwise 0.
class ErrorPlainFormatImpl : public ErrorFormat {
 public:
  std::int32_t Format(String& out, const Common::Error& error) override;
};

// The message text of a record: its own, else the system's text of an OS
// code or the standard text of a file error.
String ErrorMessageText(const Common::ErrorRecord* record);
// A detail field: a text field (between double quotes when `quoted`), else the
// number field as "decimal (0xHEX)".
String ErrorFieldValue(const Common::ErrorRecord* record, const std::string& name, bool quoted);
// & < > " ' as character references.
String EscapeHtml(const String& text);

// "{n,error,full|code|tag|message|field,NAME}".
class SubformatError : public SubformatBase {
 public:
  std::int32_t Format(const Variant& value, String& out, const String* fields, std::int32_t count) override;
};

}  // namespace Processor
