// An fstab file held as its lines: the entry lines (six fields before any
// "#") are handed out as records and written back in a fixed layout, every
// other line stays byte for byte; a marker line carries the change id of the
// run that last rewrote the file. Saving goes through the safe file writer,
// so a failed save leaves the old file whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/file/dir.h"
#include "core/file/file.h"

namespace RestoreAnywhere {

// The largest fstab read, and its longest line.
inline constexpr std::uint64_t kMaxFstabSize = 8u << 20;
inline constexpr std::size_t kMaxFstabLine = 64u << 10;

struct FstabEntry {
  std::string source;     // as written ("\040" stays)
  std::string file;     // mount point, "\040" read as a blank
  std::string type;
  std::string options;
  std::uint32_t freq = 0;
  std::uint32_t passno = 0;
};

// A freq or passno that is no number: 0x1D02BD over 0x1D02BC.
class FstabInvalidFileFormatError : public Common::Error {
 public:
  explicit FstabInvalidFileFormatError(const Common::Error& error) : Common::Error(error) {}
};

class FstabConfig {
 public:
  // Reads the whole file from its start. A read error, a file over
  // kMaxFstabSize or a line over kMaxFstabLine throws 0x1D02BD with the cause;
  // nothing is kept of a file that did not read whole.
  static std::unique_ptr<FstabConfig> Create(ri_file& file);
  // The same over text already read.
  static std::unique_ptr<FstabConfig> FromText(std::string_view text);

  std::size_t GetEntryCount() const { return entryLines_.size(); }
  // Throws FstabInvalidFileFormatError for a freq or passno that is no number.
  FstabEntry GetEntry(std::size_t index) const;
  // Rewrites the entry's line in the fixed layout; a comment that followed
  // the fields stays after them.
  void SetEntry(std::size_t index, const FstabEntry& entry);
  void AddEntry(const FstabEntry& entry);
  // Puts "# <line> # [auto saved line]" just above the entry's line.
  void SaveEntryLine(std::size_t index);
  // The id of the first marker line, or empty.
  std::string GetChangeId() const;
  // Rewrites the marker line, or adds one above the first entry (at the end
  // without entries).
  void SetChangeId(const std::string& id);

  // Every line followed by a line feed.
  std::string Render() const;
  [[nodiscard]] Common::Error Save(o_dir& directory, const char16_t* name) const;

  // The entry-line layout of a record.
  static std::string FormatEntry(const FstabEntry& entry);

 private:
  explicit FstabConfig(std::string_view text);
  void InsertLine(std::size_t position, std::string line);
  const std::string& EntryLine(std::size_t index) const;

  std::vector<std::string> lines_;
  std::vector<std::size_t> entryLines_;
};

}  // namespace RestoreAnywhere
