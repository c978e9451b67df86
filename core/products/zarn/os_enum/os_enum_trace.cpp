/*
 * Writes the trace of the enumeration as nested blocks of indented lines. A scope writes its
 * "begin" line, raises the level shared by the whole unit, and on destruction lowers it and writes
 * "end". Scopes must therefore end in the reverse order of their creation, as local objects do.
 */
#include "core/products/zarn/os_enum/os_enum_trace.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "core/common/trace.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/system_hive.h"

namespace zarn {
namespace {

// The enumeration runs on one thread; the level is shared by every scope.
int g_level = 0;

// Two blanks per level, so level 3 gives six. Past the limit the indent is dropped altogether, not
// held at its maximum.
std::string Indent() {
  const int blanks = 2 * g_level;
  if (blanks <= 0 || blanks > kOsEnumMaxIndent) return {};
  return std::string(static_cast<std::size_t>(blanks), ' ');
}

// The text is formatted twice, first to measure it and then to write it. The first pass uses up
// its argument list, hence the copy. A failed or empty result gives an empty string.
std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return {};
  std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

void WriteLine(const std::string& line) { Common::Trace::LogA(1, kOsEnumTraceCategory, 0, line.c_str()); }

}  // namespace

void OsEnumTrace(const char* text) { WriteLine(Indent() + (text ? text : "")); }

void OsEnumTracef(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatV(format, args);
  va_end(args);
  WriteLine(Indent() + text);
}

void OsEnumTraceError(const Common::Error& error) { Common::Trace::LogError(2, error); }

int OsEnumTraceLevel() { return g_level; }

OsEnumTraceScope::OsEnumTraceScope(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatV(format, args);
  va_end(args);
  // Without text there is no "end" line, but the level still rises, because the destructor lowers
  // it in either case.
  if (text.empty()) {
    WriteLine(Indent() + " begin");
  } else {
    // Kept with its indent, so that "end" lines up with "begin".
    text_ = Indent() + text;
    WriteLine(text_ + " begin");
  }
  ++g_level;
}

OsEnumTraceScope::~OsEnumTraceScope() {
  --g_level;
  if (!text_.empty()) WriteLine(text_ + " end");
}

std::string DescribeComputer(const std::shared_ptr<computer_info>& computer) {
  const char* kind = "archive";
  if (computer && computer->IsLocal()) {
    kind = "local";
  } else if (computer && computer->IsEmulated()) {
    kind = "emulated";
  }
  return std::string("Computer - ") + kind;
}

std::string DescribeDisk(const std::shared_ptr<disk_info>& disk) {
  std::string text = "Disk";
  if (!disk) return text;
  std::shared_ptr<computer_info> computer = disk->GetComputer();
  char buffer[96];
  // The BIOS number is given only if the computer is known and not UEFI. With number 128, no GUID
  // and signature 1 the text is "Disk BIOS num - 128 NtSignature - 1".
  if (computer && !computer->IsUefi()) {
    std::snprintf(buffer, sizeof buffer, " BIOS num - %d", static_cast<int>(disk->GetBiosNumber()));
    text += buffer;
  }
  const Guid guid = disk->GetGptGuid();
  if (!IsZeroGuid(guid)) text += " GUID - " + WideToNarrow(GuidText(guid));
  std::snprintf(buffer, sizeof buffer, " NtSignature - %lu", static_cast<unsigned long>(disk->GetNtSignature()));
  text += buffer;
  return text;
}

std::string DescribePartition(const std::shared_ptr<partition_info>& partition) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "Partition num - %d", partition ? static_cast<int>(partition->GetNumber(0)) : 0);
  return buffer;
}

}  // namespace zarn
