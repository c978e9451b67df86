// Trace lines of the OS enumeration and of the repairs that share its log:
// lines at level 1 and error chains at level 2 in category 57, indented by
// two blanks for every open scope. A scope writes its text with " begin"
// when it opens and the same text with " end" when it closes (also when an
// exception passes), so a log reads as a tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/include/zarn/disk_model.h"

namespace zarn {

// Scopes deeper than this are not indented (two blanks a level, 512 at most).
inline constexpr int kOsEnumMaxIndent = 512;

// printf-style; the line is indented by the open scopes.
void OsEnumTracef(const char* format, ...) __attribute__((format(printf, 1, 2)));
// An error chain at level 2.
void OsEnumTraceError(const Common::Error& error);
// The current nesting level (for tests).
int OsEnumTraceLevel();

class OsEnumTraceScope {
 public:
  OsEnumTraceScope(const char* format, ...) __attribute__((format(printf, 2, 3)));
  ~OsEnumTraceScope();
  OsEnumTraceScope(const OsEnumTraceScope&) = delete;
  OsEnumTraceScope& operator=(const OsEnumTraceScope&) = delete;

 private:
  std::string text_;
};

// "Computer - local|emulated|archive".
std::string DescribeComputer(const std::shared_ptr<computer_info>& computer);
// "Disk[ BIOS num - N][ GUID - G] NtSignature - S".
std::string DescribeDisk(const std::shared_ptr<disk_info>& disk);
// "Partition num - N".
std::string DescribePartition(const std::shared_ptr<partition_info>& partition);

}  // namespace zarn
