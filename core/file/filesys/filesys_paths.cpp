// Path-level operations of the driver base that the directory adapters
// serve: renaming and moving, removing a directory, and links. Paths are
// '/'-separated from the volume's root.
#include <string>

#include "core/file/filesys/filesys.h"
#include "core/file/filesys/filesys_errors.h"

namespace {

using Dir = FileSystemDriver::DirectoryObject;
using DirectoryHold = FileSystemDriver::DirectoryHold;

}  // namespace

std::u16string FileSystemDriver::ParentOf(std::u16string_view path) {
  const std::size_t slash = path.rfind(u'/');
  if (slash == std::u16string_view::npos) return {};
  if (slash == 0) return u"/";
  return std::u16string(path.substr(0, slash));
}

std::u16string FileSystemDriver::LeafOf(std::u16string_view path) {
  const std::size_t slash = path.rfind(u'/');
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

void FileSystemDriver::RemoveDir(std::u16string_view path) {
  if (path.size() < 2) filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);  // the root
  Common::ScopedLock lock(&objectLock_);
  Dir* dir = OpenPath(path);
  // In use by an adapter, an iterator or a pending operation.
  if (dir->ReferenceCountValue() != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  if (std::unique_ptr<IteratorObject> entry{dir->GetIterator()})
    filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);  // not empty
  const std::uint64_t id = dir->id;
  ForgetDirectory(dir);
  for (auto it = pathCache_.begin(); it != pathCache_.end();)
    it = it->second == id ? pathCache_.erase(it) : std::next(it);
  delete dir;
  OpenPath(ParentOf(path))->RemoveDir(LeafOf(path));
}

void FileSystemDriver::Rename(std::u16string_view oldPath, std::u16string_view newPath) {
  if (oldPath.size() < 2 || newPath.size() < 2) filesys::Raise(CORVANE_HERE, Msg::Id::FileRenameError);
  Common::ScopedLock lock(&objectLock_);
  const std::u16string oldParent = ParentOf(oldPath);
  const std::u16string newParent = ParentOf(newPath);
  const std::u16string oldLeaf = LeafOf(oldPath);
  const std::u16string newLeaf = LeafOf(newPath);
  DirectoryHold from(OpenPath(oldParent));
  DirectoryHold to(oldParent == newParent ? from.get() : OpenPath(newParent));

  // Is the entry a directory? A resolved path says so at once.
  std::u16string key(oldPath.substr(1));
  UpcaseName(key);
  std::uint64_t movedId = 0;
  auto cached = pathCache_.find(key);
  if (cached != pathCache_.end()) {
    movedId = cached->second;
  } else {
    bool isFile = false;
    Common::Error e = ScopedNewHandler::Run([&] { movedId = from->FindSubdir(oldLeaf); });
    if (e.HasError()) {
      if (e.GetCode() != Msg::Id::FileOpenError) throw e;
      isFile = true;
    } else {
      pathCache_[key] = movedId;
    }
    if (isFile) {
      RenameFile(from.get(), oldLeaf, to.get(), newLeaf);
      return;
    }
  }

  // A directory cannot move into itself or below itself: walk the new parent
  // from the root and look for the moved directory's id.
  if (from.get() != to.get() && newParent.size() > 1) {
    std::u16string p = newParent.substr(1);
    UpcaseName(p);
    std::uint64_t id = 0;
    for (std::size_t next = 0; next <= p.size();) {
      std::size_t end = p.find(u'/', next);
      if (end == std::u16string::npos) end = p.size();
      const std::u16string prefix = p.substr(0, end);
      auto it = pathCache_.find(prefix);
      if (it != pathCache_.end()) {
        id = it->second;
      } else {
        id = GetDirectory(id)->FindSubdir(p.substr(next, end - next));
        pathCache_[prefix] = id;
      }
      if (id == movedId) filesys::Raise(CORVANE_HERE, Msg::Id::FileRenameError);
      next = end + 1;
    }
  }
  from->Rename(oldLeaf, to.get(), newLeaf);
  ClearPathCache();
}

void FileSystemDriver::RenameFile(DirectoryObject* from, const std::u16string& oldLeaf, DirectoryObject* to,
                                  const std::u16string& newLeaf) {
  Common::Error e = ScopedNewHandler::Run([&] { from->Rename(oldLeaf, to, newLeaf); });
  if (!e.HasError()) return;
  if (e.GetCode() != Msg::Id::FileExists) throw e;
  // The new name exists. Replacing an entry by itself (a name that differs
  // only where the file system ignores it) would remove the file.
  std::u16string a = oldLeaf;
  std::u16string b = newLeaf;
  UpcaseName(a);
  UpcaseName(b);
  if (from == to && a == b) filesys::Raise(CORVANE_HERE, Msg::Id::FileRenameError);
  to->Remove(newLeaf);
  from->Rename(oldLeaf, to, newLeaf);
}

void FileSystemDriver::CreateHardLink(std::u16string_view path, std::u16string_view newPath) {
  Common::ScopedLock lock(&objectLock_);
  const std::u16string parent = ParentOf(path);
  const std::u16string newParent = ParentOf(newPath);
  DirectoryHold from(OpenPath(parent));
  DirectoryHold to(parent == newParent ? from.get() : OpenPath(newParent));
  from->CreateHardLink(LeafOf(path), to.get(), LeafOf(newPath));
}

void FileSystemDriver::CreateSymLink(std::u16string_view path, std::u16string_view target) {
  Common::ScopedLock lock(&objectLock_);
  OpenPath(ParentOf(path))->CreateSymLink(LeafOf(path), std::u16string(target));
}
