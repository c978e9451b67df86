/*
 * Splits an fstab text into lines, remembers which of them are entries, and joins the lines again
 * for saving. lines_ owns the text, and entryLines_ holds, in ascending order, the positions of
 * the entry lines in it. Callers number entries by their place in entryLines_, so an entry keeps
 * its index when a line is put in above it. GetEntry parses a copy out of the line, so a changed
 * record has to go back through SetEntry before Save writes the file.
 */
#include "core/restore_aw/bootability/fstab_config.h"

#include <array>

#include "core/common/message_catalog.h"
#include "core/common/number_text.h"
#include "core/file/replace_file.h"
#include "core/restore_aw/bootability/bootability.h"
#include "messages/core_file.h"
#include "messages/core_restore_aw_bootability.h"

namespace RestoreAnywhere {

namespace {

constexpr char kWhiteSpace[] = " \t\v\f\r\n";
constexpr char kSavedLineTail[] = " [auto saved line]";

// The part of a line that holds fields: before the first "#" and before a
// NUL byte, which no text of an fstab holds.
std::string_view FieldPart(std::string_view line) {
  // A character that is not found gives npos, the largest value, so the minimum picks whichever
  // comes first and a line with neither is taken whole.
  return line.substr(0, std::min(line.find('#'), line.find('\0')));
}

// Up to seven fields, to tell exactly six from more.
std::vector<std::string_view> SplitFields(std::string_view text) {
  // The fields are views into the given text and must not outlive it.
  std::vector<std::string_view> fields;
  std::size_t position = 0;
  while (fields.size() < 7) {
    const std::size_t begin = text.find_first_not_of(kWhiteSpace, position);
    if (begin == std::string_view::npos) break;
    std::size_t end = text.find_first_of(kWhiteSpace, begin);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(begin, end - begin));
    position = end;
  }
  return fields;
}

// A line that leaves out freq and passno has four fields, so it is not handed out as an entry and
// is kept as it stands.
bool IsEntryLine(std::string_view line) { return SplitFields(FieldPart(line)).size() == 6; }

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is not itself replaced.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

Common::Error InvalidFstab(const Common::ErrorLocation& where, const Common::Error& cause) {
  Common::Error error(where, Msg::Id::BootabFstabInvalid, Msg::BootabFstabInvalid);
  error.AddError(cause);
  return error;
}

std::uint32_t ParseNumberField(std::string_view field) {
  const std::u16string wide(field.begin(), field.end());
  std::uint64_t value = 0;
  if (field.empty() || !Common::ParseNumber64W(value, wide.c_str(), 10)) {
    throw FstabInvalidFileFormatError(InvalidFstab(
        CORVANE_HERE, Common::Error(CORVANE_HERE, Msg::Id::BootabFstabBadEntry, Msg::BootabFstabBadEntry)));
  }
  return static_cast<std::uint32_t>(value);
}

bool IsMarkerLine(const std::string& line) {
  // An entry that happens to carry the text in its comment is no marker: it
  // must never be replaced by one.
  return line.find(linux_keys::kFstabChangeMark) != std::string::npos && !IsEntryLine(line);
}

}  // namespace

std::unique_ptr<FstabConfig> FstabConfig::Create(ri_file& file) {
  // An error left by an earlier use of the file would otherwise be taken for a failure of this
  // read.
  file.ClearError();
  const std::uint64_t size = file.GetSize();
  if (file.Failed()) throw InvalidFstab(CORVANE_HERE, file.TakeError());
  // Checked before the buffer is allocated; the limit also lets the size fit the 32-bit count that
  // Read takes.
  if (size > kMaxFstabSize) throw InvalidFstab(CORVANE_HERE, MakeFileError(CORVANE_HERE, Msg::Id::FileNotSupported));
  std::string text(static_cast<std::size_t>(size), '\0');
  file.Rewind();
  if (!text.empty()) file.i_file::Read(text.data(), static_cast<std::uint32_t>(text.size()));
  // A file that did not read whole is not rewritten from what did.
  if (file.Failed()) throw InvalidFstab(CORVANE_HERE, file.TakeError());
  return FromText(text);
}

std::unique_ptr<FstabConfig> FstabConfig::FromText(std::string_view text) {
  return std::unique_ptr<FstabConfig>(new FstabConfig(text));
}

FstabConfig::FstabConfig(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    // A text ending in a line feed gets no empty last line: "a\nb\n" gives two lines, which Render
    // turns back into the same text.
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    // A carriage return is dropped only in front of a line feed; one at the very end of the text
    // stays in its line.
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxFstabLine) {
      throw InvalidFstab(CORVANE_HERE, MakeFileError(CORVANE_HERE, Msg::Id::FileNotSupported));
    }
    if (IsEntryLine(line)) entryLines_.push_back(lines_.size());
    lines_.emplace_back(line);
    begin = next;
  }
}

// The reference points into lines_, so adding or inserting a line can invalidate it.
const std::string& FstabConfig::EntryLine(std::size_t index) const {
  if (index >= entryLines_.size()) {
    throw MakeBootabilityError(CORVANE_HERE, Msg::Id::BootabInvalidArguments,
                               Common::LocalizeText(Msg::BootabInvalidArguments), {u"FstabConfig"});
  }
  return lines_[entryLines_[index]];
}

FstabEntry FstabConfig::GetEntry(std::size_t index) const {
  const std::vector<std::string_view> fields = SplitFields(FieldPart(EntryLine(index)));
  FstabEntry entry;
  entry.source = fields[0];
  // Only "\040" is decoded here and encoded again in FormatEntry; another escape, such as "\011",
  // passes through both ways unchanged.
  entry.file = ReplaceAll(std::string(fields[1]), "\\040", " ");
  entry.type = fields[2];
  entry.options = fields[3];
  entry.freq = ParseNumberField(fields[4]);
  entry.passno = ParseNumberField(fields[5]);
  return entry;
}

std::string FstabConfig::FormatEntry(const FstabEntry& entry) {
  // The closing blank keeps a note apart from passno: "0 1 " and "# note" join as "0 1 # note".
  // Source, type and options are written as given, so they must be non-empty and free of white
  // space for the line to keep six fields.
  return entry.source + " " + ReplaceAll(entry.file, " ", "\\040") + " " + entry.type + " " + entry.options + " " +
         std::to_string(entry.freq) + " " + std::to_string(entry.passno) + " ";
}

void FstabConfig::SetEntry(std::size_t index, const FstabEntry& entry) {
  const std::string& old = EntryLine(index);
  const std::size_t hash = old.find('#');
  std::string line = FormatEntry(entry);
  // The user's note after the fields is part of the line, not of the fields.
  if (hash != std::string::npos) line += old.substr(hash);
  // The old line is overwritten last, because the note above is copied out of it.
  lines_[entryLines_[index]] = std::move(line);
}

void FstabConfig::AddEntry(const FstabEntry& entry) {
  entryLines_.push_back(lines_.size());
  lines_.push_back(FormatEntry(entry));
}

void FstabConfig::InsertLine(std::size_t position, std::string line) {
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(position), std::move(line));
  for (std::size_t& number : entryLines_) {
    // The line that stood at the position moves down too, hence ">=": entries at 2 and 5 become 3
    // and 6 after an insertion at 2.
    if (number >= position) ++number;
  }
}

void FstabConfig::SaveEntryLine(std::size_t index) {
  const std::string saved = "# " + EntryLine(index) + " #" + kSavedLineTail;
  // The leading "#" keeps the copy from counting as an entry. The position is passed by value, so
  // it holds still while InsertLine raises the entry's own number.
  InsertLine(entryLines_[index], saved);
}

std::string FstabConfig::GetChangeId() const {
  for (const std::string& line : lines_) {
    if (!IsMarkerLine(line)) continue;
    const std::size_t equal = line.find('=');
    // The id begins two characters after the first "=": with "=" at 20 it is read from 22, and a
    // line that ends before that gives an empty id.
    return equal + 2 >= line.size() ? std::string() : line.substr(equal + 2);
  }
  return {};
}

void FstabConfig::SetChangeId(const std::string& id) {
  const std::string marker = linux_keys::kFstabChangeMark + id;
  for (std::string& line : lines_) {
    if (IsMarkerLine(line)) {
      line = marker;
      return;
    }
  }
  // Inserting goes through InsertLine so that the entry positions below the marker stay right.
  InsertLine(entryLines_.empty() ? lines_.size() : entryLines_.front(), marker);
}

std::string FstabConfig::Render() const {
  std::string text;
  for (const std::string& line : lines_) {
    text += line;
    text += '\n';
  }
  return text;
}

Common::Error FstabConfig::Save(o_dir& directory, const char16_t* name) const {
  return ReplaceFileContents(directory, name, Render());
}

}  // namespace RestoreAnywhere
