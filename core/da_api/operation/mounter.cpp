/*
 * Answers path questions about one volume and opens or creates things on it, all through a single
 * cached root directory object. Whole-path overloads cut the path with SplitPath and pass both
 * parts to their two-part forms, where OpenEntry opens the parent directory and the entry's
 * iterator tells existence and type. Directories handed out have first been looked up by
 * OpenExistingDir. Returned objects belong to the caller, while the root stays with the Mounter
 * until Close.
 */
#include "core/da_api/operation/mounter.h"

#include "core/file/control_blocks.h"
#include "core/file/file.h"
#include "core/file/filesys/mount/mount.h"

namespace parter_operation {

namespace {

// Opens `name` below `from` when it is a directory now. Directories of some
// drivers resolve their path only when used, so the entry is looked at here:
// the callers take a directory they got for one that exists.
std::unique_ptr<i_dir> OpenExistingDir(i_dir& from, const char16_t* name) {
  std::unique_ptr<i_dir> dir(from.OpenDir(name));
  if (!dir || dir->Failed()) return nullptr;
  std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
  if (!self || self->Failed()) return nullptr;
  const int type = self->FileType();
  // FileType() can itself fail, so the error state is read again before its bits are believed.
  if (self->Failed() || (type & FileType::kDirectoryBit) == 0) return nullptr;
  return dir;
}

}  // namespace

Mounter::Mounter() = default;

Mounter::~Mounter() = default;

void Mounter::SetVolume(std::uint64_t holderId) { holderId_ = holderId; }

i_dir* Mounter::OpenRoot() {
  // Only the low 32 bits name the volume for the mount probe.
  return MountProbeSet::kFull.OpenVolumeDirectory(static_cast<std::uint32_t>(holderId_), kMountPreferWindows);
}

// A null result is not remembered, so the next call probes again. A root object that reports
// Failed() is kept until Close().
i_dir* Mounter::Root() {
  if (!root_) root_.reset(OpenRoot());
  return root_.get();
}

bool Mounter::IsDirectAccess() {
  i_dir* root = Root();
  if (!root || root->Failed()) return false;
  // The program's own driver names the holder it was mounted for; a
  // directory of the operating system answers with its path instead.
  PhysLocationRecord request;
  root->IOCTL(&request);
  if (root->Failed()) return false;
  // Holder id 0 alone does not mean the operating system: with no path and both words 0 the root
  // still counts as the program's own.
  return request.holderId != 0 || (request.path == nullptr && request.word1 == 0 && request.word2 == 0);
}

// Asking for the separator may open the volume, so EnsureSeparator and SplitPath can do so too.
char16_t Mounter::Separator() {
  i_dir* root = Root();
  return root ? root->GetSeparator() : u'\\';
}

void Mounter::EnsureSeparator(std::u16string& path) {
  const char16_t separator = Separator();
  if (path.empty() || path.back() != separator) path.push_back(separator);
}

void Mounter::SplitPath(const std::u16string& path, std::u16string& directory, std::u16string& name) {
  const char16_t separator = Separator();
  // Working on a copy lets `path` be the same string as one of the outputs. Only one trailing
  // separator is dropped: "a\b\\" gives "a\b\" and an empty name.
  std::u16string text = path;
  if (!text.empty() && text.back() == separator) text.pop_back();
  const std::size_t last = text.rfind(separator);
  if (last == std::u16string::npos) {
    directory.clear();
    name = text;
    return;
  }
  name = text.substr(last + 1);
  directory = text.substr(0, last + 1);
}

std::unique_ptr<i_dir> Mounter::OpenDirectory(const std::u16string& path) {
  i_dir* root = Root();
  if (!root) return nullptr;
  // A failure is the caller's null result; the root's next operation
  // replaces the error it keeps.
  return OpenExistingDir(*root, path.empty() ? u"." : path.c_str());
}

std::unique_ptr<i_dir> Mounter::OpenDirectory(const std::u16string& directory, const std::u16string& name) {
  if (name.empty()) return OpenDirectory(directory);
  std::u16string path = directory;
  // An empty directory gets no separator, so "" and "b" give "b", still relative to the root.
  if (!path.empty()) EnsureSeparator(path);
  return OpenDirectory(path + name);
}

std::unique_ptr<i_dir::iterator> Mounter::OpenEntry(const std::u16string& directory, const std::u16string& name) {
  std::unique_ptr<i_dir> dir = OpenDirectory(directory);
  if (!dir) return nullptr;
  // A non-null iterator may still report Failed(), so callers test both, as Exists does.
  return std::unique_ptr<i_dir::iterator>(name.empty() ? dir->GetIterator() : dir->GetIterator(name.c_str()));
}

std::unique_ptr<i_dir::iterator> Mounter::OpenEntry(const std::u16string& path) {
  std::u16string directory, name;
  SplitPath(path, directory, name);
  return OpenEntry(directory, name);
}

bool Mounter::Exists(const std::u16string& directory, const std::u16string& name) {
  std::unique_ptr<i_dir::iterator> entry = OpenEntry(directory, name);
  return entry && !entry->Failed();
}

bool Mounter::Exists(const std::u16string& path) {
  std::u16string directory, name;
  SplitPath(path, directory, name);
  return Exists(directory, name);
}

std::u16string Mounter::GetFullPath(const std::u16string& path) {
  std::u16string directory, name;
  SplitPath(path, directory, name);
  std::unique_ptr<i_dir> dir = OpenDirectory(directory);
  if (!dir) return {};
  // The name is appended directly, which relies on GetPath() ending with a separator. The entry
  // itself is not checked for existence.
  return dir->GetPath() + name;
}

int Mounter::GetEntryType(const std::u16string& directory, const std::u16string& name) {
  std::unique_ptr<i_dir::iterator> entry = OpenEntry(directory, name);
  if (!entry || entry->Failed()) return FileType::kUnknownDrive;
  const int type = entry->FileType();
  return entry->Failed() ? FileType::kUnknownDrive : type;
}

int Mounter::GetEntryType(const std::u16string& path) {
  std::u16string directory, name;
  SplitPath(path, directory, name);
  return GetEntryType(directory, name);
}

std::unique_ptr<i_dir> Mounter::CreateDirectoryPath(const std::u16string& path) {
  i_dir* root = Root();
  if (!root) return nullptr;
  std::unique_ptr<i_dir> current = OpenExistingDir(*root, u".");
  if (!current) return nullptr;
  const char16_t separator = Separator();
  std::size_t from = 0;
  // For "a\b" `from` runs 0, 2, 4 and stops past size 3. Doubled or trailing separators give empty
  // components, which are skipped; an empty path returns the root directory.
  while (from <= path.size()) {
    std::size_t end = path.find(separator, from);
    if (end == std::u16string::npos) end = path.size();
    const std::u16string component = path.substr(from, end - from);
    from = end + 1;
    if (component.empty()) continue;
    if (auto* writable = dynamic_cast<o_dir*>(current.get())) {
      // An existing directory refuses the creation; opening it below tells.
      writable->CreateDir(component.c_str(), nullptr);
    }
    std::unique_ptr<i_dir> next = OpenExistingDir(*current, component.c_str());
    // Parents made before a failure stay on the volume.
    if (!next) return nullptr;
    current = std::move(next);
  }
  current->ClearError();
  return current;
}

std::unique_ptr<rio_file> Mounter::OpenFile(const std::u16string& path) {
  // The cast gives null both for a missing root and for one without read-write access.
  auto* root = dynamic_cast<rio_dir*>(Root());
  if (!root) return nullptr;
  return std::unique_ptr<rio_file>(root->OpenIO(path.c_str(), false));
}

std::unique_ptr<rio_file> Mounter::OpenFile(const std::u16string& directory, const std::u16string& name) {
  std::u16string path = directory;
  if (!path.empty()) EnsureSeparator(path);
  return OpenFile(path + name);
}

std::uint64_t Mounter::GetFreeSpace() {
  i_dir* root = Root();
  if (!root) return 0;
  std::uint64_t total = 0, free = 0, available = 0;
  root->GetDriveSize(&total, &free, &available);
  // The error is tested after the query, so a failed one reports 0.
  return root->Failed() ? 0 : free;
}

// The holder id is kept, so the same volume is reopened later; pointers obtained from Root() are
// invalid from here on.
void Mounter::Close() { root_.reset(); }

}  // namespace parter_operation
