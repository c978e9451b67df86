/*
 * Builds the activator's errors from a place, an id and a text, with optional arguments and a
 * cause chained beneath. FileError picks its message by whether the file object reported an error
 * of its own.
 */
#include "core/activator/new/errors.h"

#include "core/common/format_message.h"
#include "core/common/message_catalog.h"
#include "core/common/trace.h"

namespace LoaderActivator {

Common::Error MakeError(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text,
                        std::initializer_list<std::string> arguments) {
  // Without arguments the text goes on as it is; the formatter is only needed to fill in values.
  if (arguments.size() == 0) return Common::Error(where, id, text);
  Fdisk::FormatMessage line(Common::LocalizeText(text));
  for (const std::string& argument : arguments) line.AddArgument(argument);
  return Common::Error(where, id, line.Text().c_str());
}

Common::Error MakeError(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text,
                        const Common::Error& cause, std::initializer_list<std::string> arguments) {
  Common::Error error = MakeError(where, id, text, arguments);
  // An empty cause is left out, so callers may pass a default Common::Error when nothing more is
  // known.
  if (cause.HasError()) error.AddError(cause);
  return error;
}

void Throw(Common::Error error) { throw error; }

Common::Error FileError(const Common::ErrorLocation& where, const Common::Error& fileError) {
  if (fileError.HasError()) return MakeError(where, Msg::Id::ActFileError, Msg::ActFileError, fileError);
  return MakeError(where, Msg::Id::ActUnknownFileError, Msg::ActUnknownFileError);
}

void TraceLine(const char* text) { Common::Trace::LogA(kTraceLevel, kTraceCategory, 0, text); }

}  // namespace LoaderActivator
