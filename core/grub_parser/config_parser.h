// Reading configuration files: lines out of a file, and the parser that finds
// a file's dialect and reads it into a configuration tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/file/file.h"

namespace Grub {

class CommonFactory;
class ConfigImpl;
class StringEntry;

// The longest line a reader accepts; a longer one ends the reading.
inline constexpr std::size_t kMaxLineLength = 16 * 1024 * 1024;
// The size a line buffer starts with.
inline constexpr std::size_t kLineBufferSize = 0x10000;

// Reads the next line from the file's position into `buffer` (its size is the
// buffer's size; it is doubled plus one as often as a line needs). A line ends
// at LF or CR LF, neither kept; the line's bytes start the buffer and a NUL
// follows them, and the file is left just behind the line's ending. Answers
// the line's length, 0 for an empty buffer, or -1 when nothing could be read
// (the end of the file, a read error before the first byte) and when the line
// is longer than kMaxLineLength, which sets *tooLong. A read error within a
// line ends the line there; the error stays in the file.
std::int64_t ReadLine(ri_file& file, std::vector<char>& buffer, bool* tooLong = nullptr);

// Looks for the first line ending in up to `length` bytes from the file's
// position: true and `mode` 0 for CR LF, 1 for LF; false when there is none or
// the file cannot be read.
bool FindFirstLineEnding(ri_file& file, std::uint32_t length, std::int32_t& mode);

// Walks the lines of a file for the parser and the recognisers. Constructing
// it puts the file back to its start.
class LineReader {
 public:
  explicit LineReader(ri_file& file);

  // False at the end of the file, and from then on once a line was too long.
  bool NextLine();
  // The current line, every byte of it (a NUL byte included).
  const std::string& GetLine() const { return line_; }
  std::uint64_t GetLinePosition() const { return linePosition_; }
  // The next NextLine reads the line that starts at `position` again.
  void SeekToLine(std::uint64_t position);
  // The file's line-ending mode (1 LF, 0 CR LF, LF when the first 64 KiB hold
  // none); leaves the reader at the start of the file.
  std::int32_t DetectLineEnding();
  bool LineTooLong() const { return tooLong_; }
  ri_file& File() { return file_; }

 private:
  std::vector<char> buffer_;
  std::string line_;
  std::uint64_t linePosition_ = 0;
  ri_file& file_;
  bool tooLong_ = false;
};

// Finds the dialect of a file and reads it. Lives for one parse and borrows
// the file.
class ConfigurationParser {
 public:
  explicit ConfigurationParser(ri_file& file) : file_(file) {}

  [[nodiscard]] Common::Error DetectAndParse(ConfigImpl& config);
  // The dialect: the first of GRUB 2, GRUB legacy and ELILO that finds a menu
  // entry (or, for GRUB 2, a "blscfg" line); else the one that understands
  // most lines, GRUB legacy before GRUB 2 before ELILO.
  [[nodiscard]] Common::Error CheckGrubVersion(int& dialect);
  // One pass over the file with the dialect's recognisers: lines left
  // verbatim, and menu entries plus "blscfg" lines.
  [[nodiscard]] Common::Error CheckSpecialEntriesCount(int dialect, std::uint32_t& failures,
                                                       std::uint32_t& specials);
  [[nodiscard]] Common::Error Parse(int dialect, ConfigImpl& config);
  // Recognises the entry at the reader's line: GrubNotThisKind (with the entry
  // set) for a verbatim line, GrubNoEntry when nothing was made.
  [[nodiscard]] static Common::Error ParseEntry(LineReader& reader, CommonFactory& factory,
                                                std::shared_ptr<StringEntry>& entry);

 private:
  // After the last line of a pass: a file that failed, or a line too long to
  // read, ends the parse instead of passing for the end of the file.
  [[nodiscard]] Common::Error EndOfPass(LineReader& reader);

  ri_file& file_;
};

}  // namespace Grub
