/*
 * Reads and edits boot.ini, the text boot menu of the NT loader, behind the boot-store interface.
 * The parser holds the whole file as one string and scans it anew for each lookup, so bytes an
 * edit does not touch, comments and line ends included, stay as they were. An iterator walks the
 * lines under "operating systems" and makes entries, each tied to a position recorded in the
 * parser. Splice moves those positions as the text changes, and Edit writes the file and puts text
 * and positions back when the write fails. Entries and iterators refer to the parser, which must
 * outlive them.
 */
#include "core/products/zarn/cfg_os/boot_ini.h"

#include <cstdio>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/format_message.h"
#include "core/common/message_catalog.h"
#include "core/common/number_text.h"
#include "core/file/dir.h"
#include "core/file/file.h"
#include "core/file/replace_file.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "messages/core_products_zarn.h"

namespace zarn {

namespace {

constexpr char16_t kFileNameW[] = u"boot.ini";
constexpr std::string_view kLoaderSection = "boot loader";
constexpr std::string_view kSystemsSection = "operating systems";
constexpr std::string_view kKeyDefault = "default";
constexpr std::string_view kKeyTimeout = "timeout";
// The saved copies sit in the same section as the live keys. Keys are compared as a whole, so a
// lookup of "default" does not hit "corvanedefault".
constexpr std::string_view kKeySavedDefault = "corvanedefault";
constexpr std::string_view kKeySavedTimeout = "corvanetimeout";

// Means "not found" in searches, marks a deleted line in a Position, and tells Splice that whole
// lines are inserted or removed.
constexpr std::size_t kNone = std::string::npos;

// A recorded line: its start and the offset just after its LF. A deleted
// line's start becomes kNone.
using Position = std::pair<std::size_t, std::size_t>;

bool IsIniBlank(char c) { return c == ' ' || c == '\t'; }
// Folds ASCII letters only. Bytes from 0x80 up pass unchanged, so text in a national code page
// compares exactly there.
char LowerA(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
std::string LowerText(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = LowerA(c);
  return lower;
}
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerA(a[i]) != LowerA(b[i])) return false;
  return true;
}
std::size_t FindNoCase(std::string_view text, std::string_view what, std::size_t from = 0) {
  if (what.size() > text.size()) return kNone;
  for (std::size_t i = from; i + what.size() <= text.size(); ++i)
    if (EqualNoCase(text.substr(i, what.size()), what)) return i;
  return kNone;
}

struct Line {
  std::size_t start;
  std::size_t end;   // end of the content: before the CR of a CR LF
  std::size_t next;  // after the LF, or the end of the text
};

// Splits off one line without copying. For "a\r\nb" and start 0 the LF is at 2, so end is 1 and
// next is 3; starting the next search at next walks the text line by line.
Line LineAt(const std::string& text, std::size_t start) {
  const std::size_t lf = text.find('\n', start);
  const std::size_t next = lf == kNone ? text.size() : lf + 1;
  std::size_t end = lf == kNone ? text.size() : lf;
  // The test against start keeps an empty line from looking at a byte of the line before it, or in
  // front of the text.
  if (end > start && text[end - 1] == '\r') --end;
  return {start, end, next};
}
// The view points into text, so it must not be used after a Splice has changed that string.
std::string_view Content(const std::string& text, const Line& line) {
  return std::string_view(text).substr(line.start, line.end - line.start);
}

std::size_t FirstNonBlank(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && IsIniBlank(line[i])) ++i;
  return i;
}
bool IsComment(std::string_view line) {
  const std::size_t i = FirstNonBlank(line);
  return i < line.size() && line[i] == ';';
}
bool IsHeader(std::string_view line, std::string* name = nullptr) {
  std::string ignored;
  return ParseIniSectionHeader(name ? *name : ignored, line);
}
// KEY [blanks] [=] [blanks] VALUE; false for comments and headers.
bool ParseKeyLine(std::string_view line, std::string& key, std::string& value) {
  // On false, key and value are left as the caller passed them, so they may be read only after a
  // true answer or when they started out empty.
  if (IsComment(line) || IsHeader(line)) return false;
  SplitIniLine(line, key, value);
  return true;
}

// Lines [from, to) of the first section called `name`.
bool FindIniSection(const std::string& text, std::string_view name, std::size_t& from, std::size_t& to) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Line line = LineAt(text, pos);
    std::string header;
    // The range starts after the header line and stops at the next header or the end of the text.
    // In "[boot loader]\r\ntimeout=30\r\n[operating systems]" the section "boot loader" gives from
    // 15 and to 27. A section without lines gives from equal to to, and a second section of the
    // same name is not reached.
    if (IsHeader(Content(text, line), &header) && EqualNoCase(header, name)) {
      from = to = line.next;
      while (to < text.size()) {
        const Line inside = LineAt(text, to);
        if (IsHeader(Content(text, inside))) break;
        to = inside.next;
      }
      return true;
    }
    pos = line.next;
  }
  return false;
}

// The number of an ARC path part: NAME(NUMBER). False when the name is not
// followed by '(' or the number has no ')'.
bool FindPart(const std::string& path, std::string_view name, std::size_t& numberStart, std::size_t& numberEnd) {
  // The search is case-sensitive and looks at the first occurrence only; it works because entry
  // paths are kept in lower case. In "multi(0)disk(0)rdisk(1)partition(2)" the name "rdisk" is
  // found at 15, so the number runs from 21 to 22 and is "1".
  const std::size_t at = path.find(name);
  if (at == kNone || at + name.size() >= path.size() || path[at + name.size()] != '(') return false;
  numberStart = at + name.size() + 1;
  numberEnd = path.find(')', numberStart);
  return numberEnd != kNone;
}
bool ReadPart(const std::string& path, std::string_view name, unsigned base, std::uint64_t& value) {
  std::size_t from = 0, to = 0;
  if (!FindPart(path, name, from, to)) return false;
  return Common::ParseNumber64(value, path.substr(from, to - from).c_str(), base);
}

bool ReadWholeFile(i_dir& directory, const char16_t* name, std::string& bytes) {
  std::unique_ptr<ri_file> file(directory.OpenI(name, true));
  directory.ClearError();
  if (!file) return false;
  const std::uint64_t size = file->GetSize();
  // The limit of 64 MiB bounds the allocation and lets the size fit the 32-bit count that Read
  // takes.
  if (file->Failed() || size > 0x4000000) return false;
  bytes.assign(static_cast<std::size_t>(size), '\0');
  if (size != 0) file->Read(bytes.data(), static_cast<std::uint32_t>(size));
  // After a failed read, bytes is already resized and may hold zeros or part of the file, so
  // callers must drop it when the answer is false.
  return !file->Failed();
}

class bootini_parser_impl;

// One menu line, PATH="description" options, parsed once when the entry is made. Path and
// description are copies; position_ leads back to the line in the parser's text and is needed only
// to rewrite it.
class bootini_entry_impl : public nt_boot_entry {
 public:
  bootini_entry_impl(bootini_parser_impl& parser, std::string_view line, std::list<Position>::iterator position)
      : parser_(parser), position_(position) {
    std::string key, value;
    ParseKeyLine(line, key, value);
    arc_ = LowerText(key);
    const std::size_t open = value.find('"');
    const std::size_t close = open == kNone ? kNone : value.find('"', open + 1);
    // Without a pair of quotes the whole value serves as the description.
    const std::string description = close == kNone ? value : value.substr(open + 1, close - open - 1);
    // Each byte becomes one UTF-16 unit with the same number, and SetParameters takes the low byte
    // again, so the description goes back unchanged in its code page. Without the unsigned cast, a
    // byte such as 0xE4 could turn into 0xFFE4.
    for (char c : description) description_ += static_cast<char16_t>(static_cast<unsigned char>(c));
  }

  const std::string& Arc() const { return arc_; }

  std::u16string GetDescription() override { return description_; }
  bool ResetDevice(std::uint32_t, bool) override { return false; }
  std::uint32_t GetDeviceKinds(std::uint32_t, nt_boot_device_kinds& kinds) override {
    kinds = {};
    return 0;
  }
  // Reports the parts the path holds; a part that is missing or does not parse leaves its flag
  // false, and any selector but kOsDevice gets an empty record.
  std::uint32_t GetParameters(std::uint32_t selector, nt_boot_parameters& p) override {
    p = {};
    if (selector != kOsDevice) return 0;
    std::uint64_t value = 0;
    if (ReadPart(arc_, "rdisk", 10, value)) {
      p.hasBiosDisk = true;
      // BIOS numbers hard disks from 0x80 while rdisk counts from 0, so rdisk(1) becomes 0x81.
      // SetParameters subtracts the same offset.
      p.biosDisk = static_cast<std::int32_t>(value + 0x80);
    }
    if (ReadPart(arc_, "signature", 16, value)) {
      p.hasNtSignature = true;
      p.ntSignature = static_cast<std::uint32_t>(value);
    }
    if (ReadPart(arc_, "partition", 10, value)) {
      p.hasPartitionNumber = true;
      p.partitionNumber = static_cast<std::int32_t>(value);
    }
    return 0;
  }
  Common::Error SetParameters(std::uint32_t selector, const nt_boot_parameters& p) override;
  bool GetFirmwareKind(std::uint32_t&) override { return false; }
  bool SetFirmwareKind(std::uint32_t) override { return false; }
  bool GetSafeBootMode(std::uint32_t&) override { return false; }
  bool SetSafeBootMode(std::uint32_t) override { return false; }
  bool GetGraphicsModeDisabled() override { return false; }
  bool SetGraphicsModeDisabled(std::uint8_t) override { return true; }
  // The path itself is the identity, so two lines with the same path share it, and it changes when
  // SetParameters rewrites the path.
  std::string GetIdentity() override { return arc_; }
  std::u16string GetSystemRoot() override {
    std::string root = arc_;
    if (IsWindowsEntry()) {
      const std::size_t slash = arc_.find('\\');
      // Takes what follows the first backslash: "multi(0)disk(0)rdisk(0)partition(1)\windows"
      // gives "windows". An entry that is not a Windows one returns its full path instead.
      root = slash == kNone ? std::string() : arc_.substr(slash + 1);
    }
    return std::u16string(root.begin(), root.end());
  }
  std::u16string GetBootSectorFile() override {
    if (!IsDosPathEntry()) return {};
    std::string file = arc_;
    // A bare root stands for the default file name, so "c:\" becomes "c:\bootsect.dos", while a
    // path that names a file is kept. back() has a character to return because a DOS path entry is
    // at least three long.
    if (file.back() == '\\') file += "bootsect.dos";
    return std::u16string(file.begin(), file.end());
  }
  bool IsWindowsEntry() override {
    std::size_t a = 0, b = 0;
    // A multi(...) part is enough by itself; a path without it must have all four parts listed
    // below.
    if (FindPart(arc_, "multi", a, b)) return true;
    for (std::string_view part : {"signature", "disk", "rdisk", "partition"})
      if (!FindPart(arc_, part, a, b)) return false;
    return true;
  }
  bool GetNtldrPath(std::u16string&) override { return false; }
  bool IsDosPathEntry() override { return arc_.size() > 2 && arc_[1] == ':' && arc_[2] == '\\'; }
  bool HasDevice() override { return true; }
  Common::Error MergeEntry(const std::shared_ptr<nt_boot_entry>&) override {
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnBootNotSupported);
  }

 private:
  bootini_parser_impl& parser_;
  std::string arc_;  // lower case
  std::u16string description_;
  std::list<Position>::iterator position_;
};

class bootini_iterator_impl;

class bootini_parser_impl : public nt_boot_parser {
 public:
  explicit bootini_parser_impl(i_dir& directory) {
    // The parser keeps a directory object of its own for later reads and writes, so it does not
    // hold on to the caller's pointer.
    directory_.reset(directory.OpenSelf());
    if (!directory_) directory_.reset(directory.OpenDir(u"."));
    directory.ClearError();
    if (!directory_) return;
    std::string bytes;
    // The text is taken over only after a complete read. Otherwise it stays empty, no section is
    // found, and the key edits change nothing and so write nothing.
    if (ReadWholeFile(*directory_, kFileNameW, bytes)) text_ = std::move(bytes);
  }

  const std::string& Text() const { return text_; }
  // A list keeps its iterators valid while it grows, which is why entries can hold one. Each call
  // adds a record, even for a line that already has one.
  std::list<Position>::iterator Record(Position position) {
    positions_.push_back(position);
    return std::prev(positions_.end());
  }

  // Returns the value of the first match. An empty optional means the section or key is absent,
  // which differs from a key with an empty value.
  std::optional<std::string> FindKey(std::string_view section, std::string_view key) const {
    std::size_t from = 0, to = 0;
    if (!FindIniSection(text_, section, from, to)) return std::nullopt;
    for (std::size_t pos = from; pos < to;) {
      const Line line = LineAt(text_, pos);
      std::string k, v;
      if (ParseKeyLine(Content(text_, line), k, v) && EqualNoCase(k, key)) return v;
      pos = line.next;
    }
    return std::nullopt;
  }

  // Replaces `length` bytes at `at` and moves the recorded lines behind the
  // change. `ownLine` is the start of the line the change lies in (its end
  // moves), kNone when whole lines are removed or inserted; a line removed
  // whole is marked gone.
  void Splice(std::size_t at, std::size_t length, std::string_view with, std::size_t ownLine) {
    const std::ptrdiff_t delta = static_cast<std::ptrdiff_t>(with.size()) - static_cast<std::ptrdiff_t>(length);
    text_.replace(at, length, with);
    auto move = [delta](std::size_t& offset) {
      offset = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(offset) + delta);
    };
    for (Position& p : positions_) {
      // This test has to come first: a deleted record holds kNone, which would otherwise equal an
      // ownLine of kNone and have its end moved.
      if (p.first == kNone) continue;
      if (p.first == ownLine) {
        move(p.second);
      } else if (ownLine == kNone && with.empty() && p.first == at && p.second == at + length) {
        p.first = p.second = kNone;
      } else if (p.first >= at + length) {
        // Removing 12 bytes at offset 15 turns a record of 40 and 90 into 28 and 78. An insertion
        // has length 0, so a line that starts exactly at the insertion point moves down too.
        move(p.first);
        move(p.second);
      }
    }
  }

  // Calls `change` for each key line of the section whose key matches; it
  // answers the change in length, or nothing when it left the line.
  template <typename Change>
  int ForMatchingLines(std::string_view section, std::string_view key, bool firstOnly, Change change) {
    std::size_t from = 0, to = 0;
    if (!FindIniSection(text_, section, from, to)) return 0;
    int count = 0;
    for (std::size_t pos = from; pos < to;) {
      const Line line = LineAt(text_, pos);
      std::string k, v;
      if (ParseKeyLine(Content(text_, line), k, v) && EqualNoCase(k, key)) {
        if (std::optional<std::ptrdiff_t> delta = change(line, v)) {
          ++count;
          // The section end and the next line lie behind the change, so both must shift by the
          // same amount. If the line from 15 to 27 is deleted, the delta is -12 and the scan goes
          // on at 15, where the following line now starts. A wrong delta from change would make
          // the scan start in the middle of a line.
          to = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(to) + *delta);
          pos = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(line.next) + *delta);
          if (firstOnly) break;
          continue;
        }
      }
      pos = line.next;
    }
    return count;
  }

  int DeleteKey(std::string_view section, std::string_view key, bool firstOnly) {
    return ForMatchingLines(section, key, firstOnly, [&](const Line& line, const std::string&) {
      const std::size_t length = line.next - line.start;
      Splice(line.start, length, {}, kNone);
      return std::optional<std::ptrdiff_t>(-static_cast<std::ptrdiff_t>(length));
    });
  }

  int ChangeKey(std::string_view section, std::string_view key, std::string_view newKey, bool firstOnly) {
    return ForMatchingLines(section, key, firstOnly, [&](const Line& line, const std::string&) {
      const std::size_t at = FindNoCase(Content(text_, line), key);
      if (at == kNone) return std::optional<std::ptrdiff_t>();
      Splice(line.start + at, key.size(), newKey, line.start);
      return std::optional<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(newKey.size()) -
                                           static_cast<std::ptrdiff_t>(key.size()));
    });
  }

  // The old value's text after the line's '=' becomes the new value; a line
  // without '=' or without that text is left. An empty value is added at the
  // end of the line.
  int ReplaceValue(std::string_view section, std::string_view key, std::string_view newValue, bool firstOnly) {
    return ForMatchingLines(section, key, firstOnly, [&](const Line& line, const std::string& old) {
      const std::string_view content = Content(text_, line);
      const std::size_t equals = content.find('=');
      if (equals == kNone) return std::optional<std::ptrdiff_t>();
      // The search begins at the '=' so that a value which also occurs in the key is not replaced
      // there. Setting "timeout=30" to 5 finds the old text at 8 and returns -1.
      const std::size_t at = old.empty() ? content.size() : FindNoCase(content, old, equals);
      if (at == kNone) return std::optional<std::ptrdiff_t>();
      Splice(line.start + at, old.size(), newValue, line.start);
      return std::optional<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(newValue.size()) -
                                           static_cast<std::ptrdiff_t>(old.size()));
    });
  }

  // Inserts after the first matching line a copy of it under the new key.
  bool CopyKeyLine(std::string_view section, std::string_view key, std::string_view newKey) {
    return ForMatchingLines(section, key, true, [&](const Line& line, const std::string&) {
      std::string copy = text_.substr(line.start, line.next - line.start);
      const std::size_t at = FindNoCase(copy, key);
      if (at == kNone) return std::optional<std::ptrdiff_t>();
      copy.replace(at, key.size(), newKey);
      if (copy.empty() || copy.back() != '\n')  // the last line: the copy gets a line of its own
        copy.insert(0, text_.find("\r\n") != kNone ? "\r\n" : "\n");
      Splice(line.next, 0, copy, kNone);
      return std::optional<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(copy.size()));
    }) != 0;
  }

  // Writes the whole text over boot.ini through the safe writer, under the
  // name the directory entry has (FAT keeps the spelling of its short name).
  bool Save() {
    auto* out = dynamic_cast<o_dir*>(directory_.get());
    if (!out) return false;
    // The name is copied out in a block of its own, so the directory iterator is gone before the
    // file is replaced.
    std::u16string name;
    {
      std::unique_ptr<i_dir::iterator> entry(directory_->GetIterator(kFileNameW));
      directory_->ClearError();
      if (!entry) return false;
      name = entry->FileName();
    }
    if (name.empty()) return false;
    return ReplaceFileContents(*out, name.c_str(), text_).IsEmpty();
  }

  // Runs an edit and writes the file when it changed a line; when the write
  // fails the text is put back and the answer is 0.
  template <typename Change>
  int Edit(Change change) {
    // The answer is the number of changed lines, and a count of 0 skips the write. The change must
    // not record new positions, because the restore below pairs old and current records by index.
    const std::string text = text_;
    std::vector<Position> positions(positions_.begin(), positions_.end());
    const int changed = change();
    if (changed > 0 && !Save()) {
      text_ = text;
      std::size_t i = 0;
      // The values are put back into the existing list nodes. Assigning a new list could drop
      // nodes that entries still point to.
      for (Position& p : positions_) p = positions[i++];
      return 0;
    }
    return changed;
  }

  std::shared_ptr<nt_boot_entry> GetDefaultEntry() override;
  std::shared_ptr<nt_boot_entry> GetBootManagerEntry() override { return nullptr; }

  bool SetDefault(const std::shared_ptr<nt_boot_entry>& entry) override {
    auto* target = dynamic_cast<bootini_entry_impl*>(entry.get());
    return target && SetDefaultPath(target->Arc());
  }
  bool SetDefaultPath(const std::string& arc) {
    // All "default" lines in the section are changed. When there is none, nothing is added and the
    // answer is false.
    return Edit([&] { return ReplaceValue(kLoaderSection, kKeyDefault, arc, false); }) > 0;
  }

  // Keeps the value aside under the saved key unless a saved copy is already
  // there (it holds the value from before the first of several calls), then
  // sets the new value, all in one write.
  bool SetOwn(std::string_view key, std::string_view saved, const std::string& value) {
    return Edit([&] {
             // Fails when there is neither a saved copy nor a line to copy, so a value that was
             // never in the file is not set.
             if (!FindKey(kLoaderSection, saved) && !CopyKeyLine(kLoaderSection, key, saved)) return 0;
             return ReplaceValue(kLoaderSection, key, value, false);
           }) > 0;
  }
  bool Restore(std::string_view key, std::string_view saved) {
    return Edit([&] {
             // Without a saved copy the live key must stay, since nothing could take its place.
             if (!FindKey(kLoaderSection, saved)) return 0;
             // The live key has to go before the saved one is renamed; in the other order this
             // deletion would also remove the line just restored.
             DeleteKey(kLoaderSection, key, false);
             return ChangeKey(kLoaderSection, saved, key, false);
           }) > 0;
  }

  bool SetOwnDefault(const std::shared_ptr<nt_boot_entry>& entry) override {
    // A null entry or one from another kind of store gives a null target, and the answer is false.
    auto* target = dynamic_cast<bootini_entry_impl*>(entry.get());
    return target && SetOwn(kKeyDefault, kKeySavedDefault, target->Arc());
  }
  bool SetBootSequence(const std::shared_ptr<nt_boot_entry>&) override { return false; }
  bool RestoreDefault() override { return Restore(kKeyDefault, kKeySavedDefault); }
  bool SetTimeout(std::uint32_t seconds) override {
    const std::string value = std::to_string(seconds);
    return Edit([&] { return ReplaceValue(kLoaderSection, kKeyTimeout, value, false); }) > 0;
  }
  bool SetOwnTimeout(std::uint32_t seconds) override {
    return SetOwn(kKeyTimeout, kKeySavedTimeout, std::to_string(seconds));
  }
  bool RestoreTimeout() override { return Restore(kKeyTimeout, kKeySavedTimeout); }

  nt_boot_iterator* CreateIterator() override;

  Common::Error CreateNewBootEntry(const std::u16string&, std::shared_ptr<nt_boot_entry>&) override {
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnBootNotSupported);
  }
  Common::Error DeleteEntry(const std::shared_ptr<nt_boot_entry>&) override {
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnBootNotSupported);
  }
  Common::Error FindEntry(const std::shared_ptr<partition_info>&, std::shared_ptr<nt_boot_entry>&) override {
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnBootNotSupported);
  }

  // Reads the digit after the marker in ntldr: "OS Loader V5" gives 2, and V3 gives 1. Every other
  // case, including a file that is missing, unreadable or without the marker, gives 3.
  std::uint32_t GetLoaderGeneration() override {
    std::string loader;
    if (!directory_ || !ReadWholeFile(*directory_, u"ntldr", loader) || loader.empty()) return 3;
    constexpr std::string_view kMarker = "OS Loader V";
    const std::size_t at = FindNoCase(loader, kMarker);
    if (at == kNone || at + kMarker.size() >= loader.size()) return 3;
    const char version = loader[at + kMarker.size()];
    return version == '3' ? 1 : version == '4' || version == '5' ? 2 : 3;
  }

 private:
  std::unique_ptr<i_dir> directory_;
  std::string text_;
  std::list<Position> positions_;  // grows only; entries point into it
};

// Walks the menu lines by plain offsets. Splice does not move these, so finish a walk before
// editing and create a new iterator afterwards.
class bootini_iterator_impl : public nt_boot_iterator {
 public:
  explicit bootini_iterator_impl(bootini_parser_impl& parser) : parser_(parser) {
    std::size_t from = 0, to = 0;
    if (FindIniSection(parser_.Text(), kSystemsSection, from, to)) MoveTo(from);
  }
  void Reset() override {}
  void Next() override {
    if (valid_) MoveTo(next_);
  }
  bool IsValid() override { return valid_; }
  nt_boot_entry* Get() override {
    if (!valid_) return nullptr;
    const std::string& text = parser_.Text();
    const Line line = LineAt(text, start_);
    // The caller owns the new entry. Recording the line here is what lets the entry find it again
    // after later edits.
    return new bootini_entry_impl(parser_, Content(text, line), parser_.Record({start_, next_}));
  }

 private:
  // The first line from `pos` that is not a comment; a header or the end of
  // the text ends the walk.
  void MoveTo(std::size_t pos) {
    const std::string& text = parser_.Text();
    valid_ = false;
    while (pos < text.size()) {
      const Line line = LineAt(text, pos);
      const std::string_view content = Content(text, line);
      if (IsComment(content)) {
        pos = line.next;
        continue;
      }
      if (IsHeader(content)) return;
      start_ = line.start;
      next_ = line.next;
      valid_ = true;
      return;
    }
  }

  bootini_parser_impl& parser_;
  bool valid_ = false;
  std::size_t start_ = 0;
  std::size_t next_ = 0;
};

nt_boot_iterator* bootini_parser_impl::CreateIterator() { return new bootini_iterator_impl(*this); }

std::shared_ptr<nt_boot_entry> bootini_parser_impl::GetDefaultEntry() {
  const std::optional<std::string> def = FindKey(kLoaderSection, kKeyDefault);
  if (!def) return nullptr;
  std::unique_ptr<nt_boot_iterator> it(CreateIterator());
  for (; it->IsValid(); it->Next()) {
    std::shared_ptr<nt_boot_entry> entry(it->Get());
    // The whole path must match, ignoring ASCII case; if two lines share the path, the first wins.
    // The cast holds because this iterator makes no other entry type.
    if (EqualNoCase(static_cast<bootini_entry_impl&>(*entry).Arc(), *def)) return entry;
  }
  return nullptr;
}

// Rewrites the device parts of the entry's path in its menu line, and then in the default key if
// that named the old path. The file is written once for each of the two.
Common::Error bootini_entry_impl::SetParameters(std::uint32_t selector, const nt_boot_parameters& p) {
  if (selector != kOsDevice) return {};
  auto notSet = [](const Common::ErrorLocation& where) {
    return Common::Error::ErrorNoText(where, Msg::Id::ZarnBootDeviceNotSet);
  };
  const std::optional<std::string> def = parser_.FindKey(kLoaderSection, kKeyDefault);
  // Decided before the edit, while arc_ still holds the old path that the default key is compared
  // with.
  const bool wasDefault = def && EqualNoCase(*def, arc_);

  // The new path, with every part the record names; a missing part changes
  // nothing.
  std::string arc = arc_;
  auto setPart = [&](std::string_view name, const std::string& number) {
    std::size_t from = 0, to = 0;
    if (!FindPart(arc, name, from, to)) return false;
    arc.replace(from, to - from, number);
    return true;
  };
  if (p.hasBiosDisk && !setPart("rdisk", std::to_string(p.biosDisk - 0x80))) return notSet(CORVANE_HERE);
  if (p.hasNtSignature) {
    // Room for eight hex digits and the terminator: a signature of 0x1A2B is written as
    // "00001A2B".
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", p.ntSignature);
    if (!setPart("signature", hex)) return notSet(CORVANE_HERE);
  }
  if (p.hasPartitionNumber && !setPart("partition", std::to_string(p.partitionNumber))) return notSet(CORVANE_HERE);

  // The line keeps its load options: everything after its last quote.
  if (position_->first == kNone || position_->first >= parser_.Text().size()) return notSet(CORVANE_HERE);
  const std::string& text = parser_.Text();
  const Line line = LineAt(text, position_->first);
  const std::string_view content = Content(text, line);
  const std::size_t lastQuote = content.rfind('"');
  // For a line ending in "XP" /fastdetect with the name in quotes, the prefix ends just after the
  // closing quote, so " /fastdetect" is not touched. A line without quotes is replaced up to its
  // line end.
  const std::size_t prefix = lastQuote == kNone ? content.size() : lastQuote + 1;
  std::string head = arc + "=\"";
  for (char16_t c : description_) head += static_cast<char>(c & 0xFF);
  head += '"';
  // Start, prefix and head are fixed before the edit, because the view in content no longer fits
  // the text once Splice has run.
  const std::size_t start = line.start;
  if (parser_.Edit([&] {
        parser_.Splice(start, prefix, head, start);
        return 1;
      }) == 0)
    return notSet(CORVANE_HERE);
  arc_ = arc;
  // A default left naming the old path would start another system.
  if (wasDefault && !parser_.SetDefaultPath(arc_)) return notSet(CORVANE_HERE);

  // This answer comes after the write, so a caller that gets it finds the disk, signature and
  // partition parts already set.
  if (p.hasStartSector || p.hasDiskGuid || p.hasPartitionGuid)
    return Common::Error(CORVANE_HERE, Msg::Id::ZarnBootParameterNotSupported, Msg::ZarnBootParameterNotSupported);
  return {};
}

}  // namespace

std::shared_ptr<nt_boot_parser> OpenBootIni(i_dir* directory) {
  if (!directory) return nullptr;
  {
    // The constructor cannot report a missing file, so it is probed here first and closed again
    // before the parser reads it. A file that opens but cannot be read still gives a parser, one
    // with empty text.
    std::unique_ptr<ri_file> probe(directory->OpenI(kFileNameW, true));
    directory->ClearError();
    if (!probe) return nullptr;
  }
  return std::make_shared<bootini_parser_impl>(*directory);
}

}  // namespace zarn
