// Free functions over the firmware boot entries: the searches by load option
// and by optional data, the deletion of an entry with its place in
// BootOrder, the texts of a load option and of a boot entry, and small text
// helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/platform/efivars/efivars.h"

namespace Uefi {

class BootEntry;
class LoadOptions;

// Points `target` at `text` (kept alive by the caller) through the system's
// RtlInitUnicodeString, looked up on every call; 0x12F0001 when it is missing.
Common::Error InitUnicodeString(efivars::UnicodeString& target, const std::u16string& text);

// Appends every enumerated entry whose load option `templateOptions`
// matches, in enumeration order; entries whose load option cannot be read
// are passed over. An enumeration failure is answered as it is (never as
// 0x12F0008, which says that an entry is missing).
Common::Error FindBootEntriesByLoadOptionsTemplate(const std::shared_ptr<LoadOptions>& templateOptions,
                                                   std::vector<std::shared_ptr<BootEntry>>& entries);
// The first enumerated entry that a template with a file path and a
// hard-drive node matches; 0x12F0008 naming the template's path when there
// is none, the enumeration's failure as it is.
Common::Error FindBootEntryByLoadOptions(const std::shared_ptr<LoadOptions>& templateOptions,
                                         std::shared_ptr<BootEntry>& entry);
// The first BootOrder entry whose optional data holds `pattern`; 0x12F0008
// when there is none, the BootOrder error when it cannot be read.
Common::Error FindBootEntryByAdditionalInfo(const std::vector<std::uint8_t>& pattern,
                                            std::shared_ptr<BootEntry>& entry);
// Takes the entry's number out of BootOrder and deletes its variable. When
// BootOrder cannot be saved the variable is still deleted and the BootOrder
// failure is returned.
Common::Error DeleteBootEntry(const std::shared_ptr<BootEntry>& entry);

// The load-option text: "Description:", "Path:", "GUID:", "Partition
// number:", "Begin:" and "Partition Size:" lines ("Unknown" where a value
// cannot be read), an empty line, 16 hyphens and two line breaks (CR LF).
void AppendLoadOptionsText(LoadOptions& options, std::u16string& out);

// The decimal text of a value, without padding.
std::u16string FormatDecimalU64(std::uint64_t value);
// The characters of a NUL-terminated text (empty for null).
std::u16string MakeWideString(const char16_t* text);

}  // namespace Uefi
