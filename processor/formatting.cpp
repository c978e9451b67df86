/*
 * Fills one table of callbacks with the processor's formatters and installs it in a single call.
 * The callbacks capture nothing, so they depend on no object that must outlive the installation.
 */
#include "processor/formatting.h"

#include "processor/date_format.h"
#include "processor/error_format.h"
#include "processor/message_format.h"
#include "processor/number_formats.h"
#include "processor/size_format.h"
#include "processor/utils/number_format.h"

namespace Processor {

void InstallFormatting() {
  FormatFactories factories;
  factories.makeLocaleNumberFormat = [] { return CreateNumberFormat(kNumberFormatLocale); };
  factories.makeSizeFormat = [] { return CreateSizeFormat(); };
  // A result of 0 from the date format is reported as failure; the error and message callbacks
  // below report success whatever they produce.
  factories.formatDateTime = [](double milliseconds, String& out) {
    return DateFormatWin::CreateDateTime(kDateStyleShort)->Format(out, milliseconds) != 0;
  };
  factories.formatError = [](const Common::Error& error, String& out) {
    ErrorFormatImpl().Format(out, error);
    return true;
  };
  factories.formatMessage = [](const String& pattern, const Variant* arguments, std::int32_t count, String& out) {
    out = FormatMessageText(pattern, arguments, count);
    return true;
  };
  InstallFormatFactories(factories);
}

}  // namespace Processor
