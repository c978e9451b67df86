// BackupFileFilter: the file filter of a file-level backup. A processor that
// walks a volume's directory tree asks it once per file or directory whether
// the backup keeps the item, and whether to look inside a directory. The
// façade installs its rule-based filter; the resizers only call through this
// interface.
#pragma once

#include <cstdint>

class BackupFileFilter {
 public:
  virtual ~BackupFileFilter() = default;
  // The decision for one item. `path` is zero-terminated: the walk's start
  // text, then "/" and one name per directory level, ending with the item's
  // name.
  virtual std::int32_t Filter(const char16_t* path) = 0;
};

namespace resizer {

// Decisions of a BackupFileFilter. A walk stops with Canceled on any value
// other than kFilterKeepItem to kFilterLeaveOutButDescend.
inline constexpr std::int32_t kFilterKeepItem = 0;             // keep the item (a directory without its contents)
inline constexpr std::int32_t kFilterKeepAndDescend = 1;       // keep it and ask again for what it holds
inline constexpr std::int32_t kFilterKeepAll = 2;              // keep it and everything below it
inline constexpr std::int32_t kFilterLeaveOut = 3;             // leave it (and everything below it) out
inline constexpr std::int32_t kFilterLeaveOutButDescend = 4;   // leave it out unless something inside is kept
inline constexpr std::int32_t kFilterCannotExamine = 5;        // the filter could not look at the item

}  // namespace resizer
