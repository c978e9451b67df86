/*
 * Loads boot entries from loader/entries into editable line lists and writes the changed ones
 * back. Open binds a Config to the directory; GetEntry reads and parses a file on first request
 * and keeps the object in a cache. Callers edit that same shared object, and CommitEntries finds
 * the edits through its modified flag, so nothing reaches the disk before that call. ReadEntry
 * parses bytes without a directory or cache, so CommitEntries does not see its result.
 */
#include "core/grub_parser/bls.h"

#include <list>
#include <map>
#include <string_view>
#include <utility>

#include "core/file/dir.h"
#include "core/file/replace_file.h"
#include "messages/core_grub_parser.h"

namespace BLS {

namespace {

constexpr std::string_view kEntriesPath = "loader/entries";
constexpr std::u16string_view kEntrySuffix = u".conf";
// The largest entry file read.
constexpr std::uint64_t kMaxEntrySize = 0x100000;
constexpr std::string_view kTitle = "title";
constexpr std::string_view kLinux = "linux";
constexpr std::string_view kInitrd = "initrd";
constexpr std::string_view kOptions = "options";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// At least one character before ".conf", which must be written so.
bool IsEntryName(const std::u16string& name) {
  return name.size() > kEntrySuffix.size() && std::u16string_view(name).ends_with(kEntrySuffix);
}

// A new record whose cause is the error taken out of `object`.
Common::Error WithCause(const Common::ErrorLocation& where, Common::MessageId id, file_object& object) {
  // The new record is an error even when the object has none to give; the cause is then simply
  // absent.
  Common::Error e = Common::Error::ErrorNoText(where, id);
  if (Common::Error cause = object.TakeError(); cause.HasError()) e.AddError(cause);
  return e;
}

// Entry's destructor is protected and not virtual, so entries are held in a shared_ptr made from
// this concrete type, whose deleter destroys the whole object.
class BlsEntryImpl final : public Entry {
 public:
  Common::Error Init(const std::vector<std::uint8_t>& data) override;
  std::vector<std::string> GetValues(const std::string& key) override;
  void SetValues(const std::string& key, const std::vector<std::string>& values) override;
  std::string GetTitle() override { return First(kTitle); }
  std::string GetLinux() override { return First(kLinux); }
  std::string GetOptions() override;
  // The first options line takes the text and further ones are erased, so GetOptions afterwards
  // returns exactly this text.
  void SetOptions(const std::string& text) override { SetValues(std::string(kOptions), {text}); }
  std::vector<std::string> GetInitrd() override { return GetValues(std::string(kInitrd)); }
  bool IsModified() override { return modified_; }
  std::string ToString() override;

  // The entry's file now holds its text.
  void MarkWritten() { modified_ = false; }

 private:
  std::string First(std::string_view key);

  // (key, value); comment and blank lines have an empty key and the whole
  // line as value.
  std::list<std::pair<std::string, std::string>> lines_;
  bool modified_ = false;
};

// The old lines go before parsing starts, so after an error the object holds just the lines read
// up to that point. GetEntry and ReadEntry drop such an object and leave the caller's pointer
// alone.
Common::Error BlsEntryImpl::Init(const std::vector<std::uint8_t>& data) {
  lines_.clear();
  modified_ = false;
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  bool kernelSeen = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // A CR before the LF stays: it is part of the value.
    const std::string_view line = text.substr(start, end - start);
    // One past the LF. For "a b\n" end is 3 and start becomes 4, the size, so a final LF adds no
    // empty line; a last line without LF ends the loop the same way.
    start = end + 1;

    std::size_t key = 0;
    while (key < line.size() && IsBlank(line[key])) ++key;
    // The line is stored whole, leading blanks included, so ToString can give it back unchanged.
    if (key == line.size() || line[key] == '#') {
      lines_.emplace_back(std::string(), std::string(line));
      continue;
    }
    // For "linux  /vmlinuz" key is 0, blank 5 and value 7, which stores "linux" and "/vmlinuz".
    // Blanks inside or after the value stay in it.
    std::size_t blank = key;
    while (blank < line.size() && !IsBlank(line[blank])) ++blank;
    std::size_t value = blank;
    while (value < line.size() && IsBlank(line[value])) ++value;
    // A key without a value: no blank after it, or blanks only.
    if (value == line.size()) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::BlsBadEntry);
    lines_.emplace_back(std::string(line.substr(key, blank - key)), std::string(line.substr(value)));
    if (lines_.back().first == kLinux) kernelSeen = true;
  }
  // An empty file also ends here, since the loop never runs.
  if (!kernelSeen) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::BlsBadEntry);
  return {};
}

std::vector<std::string> BlsEntryImpl::GetValues(const std::string& key) {
  std::vector<std::string> values;
  // The empty key marks comment and blank lines; without this test they would come back as values.
  if (key.empty()) return values;
  for (const auto& [lineKey, value] : lines_) {
    if (lineKey == key) values.push_back(value);
  }
  return values;
}

// With two initrd lines, the values a, b, c replace both and append c at the end; the value a
// alone replaces the first and erases the second; an empty list removes the key. The empty key is
// refused so that comments cannot be overwritten or erased.
void BlsEntryImpl::SetValues(const std::string& key, const std::vector<std::string>& values) {
  if (key.empty()) return;
  // Set without comparing, so writing back equal values still causes a rewrite.
  modified_ = true;
  std::size_t next = 0;
  for (auto it = lines_.begin(); it != lines_.end();) {
    if (it->first != key) {
      ++it;
    } else if (next < values.size()) {
      it->second = values[next++];
      ++it;
    } else {
      it = lines_.erase(it);
    }
  }
  for (; next < values.size(); ++next) lines_.emplace_back(key, values[next]);
}

// In a freshly parsed entry an empty result means the key is absent, because Init rejects a key
// without a value.
std::string BlsEntryImpl::First(std::string_view key) {
  for (const auto& [lineKey, value] : lines_) {
    if (lineKey == key) return value;
  }
  return {};
}

// Lines "options a b" and "options c" give "a b c".
std::string BlsEntryImpl::GetOptions() {
  std::string joined;
  for (const std::string& value : GetValues(std::string(kOptions))) {
    if (!joined.empty()) joined += ' ';
    joined += value;
  }
  return joined;
}

std::string BlsEntryImpl::ToString() {
  std::string text;
  for (const auto& [key, value] : lines_) {
    if (!key.empty()) {
      text += key;
      text += ' ';
    }
    text += value;
    text += '\n';
  }
  return text;
}

class BlsConfigImpl final : public Config {
 public:
  explicit BlsConfigImpl(std::unique_ptr<i_dir> directory) : directory_(std::move(directory)) {}
  ~BlsConfigImpl() {
    // The entries go before the directory they were read from.
    cache_.clear();
  }

  Common::Error ListEntries(std::vector<std::u16string>& names) override;
  Common::Error GetEntry(const std::u16string& name, std::shared_ptr<Entry>& entry) override;
  Common::Error CommitEntries() override;

 private:
  std::unique_ptr<i_dir> directory_;
  // Ordered by UTF-16 code units.
  std::map<std::u16string, std::shared_ptr<BlsEntryImpl>> cache_;
};

// Reads the directory anew on each call and does not consult the cache; names is emptied first, so
// a failure leaves it empty.
Common::Error BlsConfigImpl::ListEntries(std::vector<std::u16string>& names) {
  names.clear();
  std::unique_ptr<i_dir::iterator> it(directory_->GetIterator());
  if (!it) return WithCause(CORVANE_HERE, Msg::Id::BlsNoEntriesFolder, *directory_);
  // The walk ends at the end of the directory or at a failing step alike;
  // the entry's type is not looked at.
  for (; !it->Failed(); it->Next()) {
    std::u16string name = it->FileName();
    if (IsEntryName(name)) names.push_back(std::move(name));
  }
  return {};
}

// The cache is consulted before the disk, so unsaved edits are seen by later callers and a file
// changed on disk meanwhile is not read again. A failed read or parse is not cached; the next call
// tries the file again.
Common::Error BlsConfigImpl::GetEntry(const std::u16string& name, std::shared_ptr<Entry>& entry) {
  if (!IsEntryName(name)) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::BlsNotAnEntryName);
  if (auto cached = cache_.find(name); cached != cache_.end()) {
    entry = cached->second;
    return {};
  }
  std::unique_ptr<ri_file> file(directory_->OpenI(name.c_str(), false));
  if (!file) return WithCause(CORVANE_HERE, Msg::Id::BlsCannotOpen, *directory_);
  const std::uint64_t size = file->GetSize();
  // Exactly 1048576 bytes still pass. The limit also keeps the size within the 32 bits that Read
  // is given.
  if (size > kMaxEntrySize) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::BlsBadEntry);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
  if (!data.empty()) file->i_file::Read(data.data(), static_cast<std::uint32_t>(data.size()));
  if (file->Failed()) return WithCause(CORVANE_HERE, Msg::Id::BlsCannotRead, *file);
  file.reset();

  auto parsed = std::make_shared<BlsEntryImpl>();
  if (Common::Error e = parsed->Init(data); e.HasError()) return e;
  cache_.emplace(name, parsed);
  entry = parsed;
  return {};
}

// Stops at the first failure. Entries written before it have lost their mark, while the failed one
// and those after it keep theirs, so a repeated call resumes with them.
Common::Error BlsConfigImpl::CommitEntries() {
  // Null when the directory cannot be written. That becomes an error only once a modified entry
  // turns up, so committing without changes succeeds there too.
  auto* writable = dynamic_cast<o_dir*>(directory_.get());
  for (auto& [name, entry] : cache_) {
    if (!entry->IsModified()) continue;
    if (!writable) {
      Common::Error e = Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::BlsCannotWrite);
      e.AddError(MakeFileError(CORVANE_HERE, Msg::Id::FileReadOnly));
      return e;
    }
    // A new file takes the entry's name only once it holds the whole text: a
    // failure leaves the old entry as it was.
    if (Common::Error cause = ReplaceFileContents(*writable, name.c_str(), entry->ToString()); cause.HasError()) {
      Common::Error e = Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::BlsCannotWrite);
      e.AddError(cause);
      return e;
    }
    entry->MarkWritten();
  }
  return {};
}

}  // namespace

Common::Error Open(i_dir& dir, std::shared_ptr<Config>& config) {
  // The path is widened byte by byte; its parts are separated by "/".
  const std::u16string path(kEntriesPath.begin(), kEntriesPath.end());
  std::unique_ptr<i_dir> entries(dir.OpenDir(path.c_str()));
  if (!entries) return WithCause(CORVANE_HERE, Msg::Id::BlsNoEntriesFolder, dir);
  // The directory's own entry tells its type; anything but a plain directory is refused even
  // though it could be opened.
  std::unique_ptr<i_dir::iterator> self(entries->GetSelfIterator());
  if (!self) return WithCause(CORVANE_HERE, Msg::Id::BlsNoEntriesFolder, *entries);
  if (self->FileType() != FileType::kDirectory)
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::BlsNoEntriesFolder);
  self.reset();
  config = std::make_shared<BlsConfigImpl>(std::move(entries));
  return {};
}

Common::Error ReadEntry(const std::vector<std::uint8_t>& data, std::shared_ptr<Entry>& entry) {
  auto parsed = std::make_shared<BlsEntryImpl>();
  if (Common::Error e = parsed->Init(data); e.HasError()) return e;
  entry = parsed;
  return {};
}

}  // namespace BLS
