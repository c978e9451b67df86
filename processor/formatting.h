// Installs the processor's formatting into the value layer: the regional
// number format, the size format, the date format of TDate values, the full
// error text and the message format. Call once at start-up, before the first
// value conversion.
#pragma once

namespace Processor {

void InstallFormatting();

}  // namespace Processor
