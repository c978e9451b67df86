// The cache of directory objects (by id, least recently used first) and of
// resolved path prefixes (upper-cased text → id), so that a directory is
// loaded once and shared and deep paths are not walked again.
#include <vector>

#include "core/file/filesys/filesys.h"
#include "core/file/filesys/filesys_errors.h"

FileSystemDriver::DirectoryObject::DirectoryObject(FileSystemDriver* owner) : driver(owner) {
  ++driver->directoryCount_;
  driver->directoryList_.PushBack(this);
}

FileSystemDriver::DirectoryObject::~DirectoryObject() {
  --driver->directoryCount_;
  driver->directoryList_.Remove(this);
}

FileSystemDriver::DirectoryObject* FileSystemDriver::GetDirectory(std::uint64_t id) {
  auto it = directories_.find(id);
  if (it != directories_.end()) {
    directoryList_.Touch(it->second);
    return it->second;
  }
  std::unique_ptr<DirectoryObject> made(OpenDirById(id));
  if (!made) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  // The object is filed under the id it was asked for: id 0 is the root
  // whatever the driver numbers it.
  DirectoryObject* object = made.get();
  directories_.emplace(id, object);
  made.release();
  return object;
}

FileSystemDriver::DirectoryObject* FileSystemDriver::OpenPath(std::u16string_view path) {
  std::u16string p(path.empty() ? path : path.substr(1));
  UpcaseName(p);

  // The longest prefix already resolved.
  std::uint64_t id = 0;
  std::size_t next = 0;
  for (std::size_t b = p.size(); !p.empty();) {
    auto it = pathCache_.find(p.substr(0, b));
    if (it != pathCache_.end()) {
      id = it->second;
      next = b + 1;
      break;
    }
    if (b == 0) break;
    const std::size_t slash = p.rfind(u'/', b - 1);
    if (slash == std::u16string::npos) break;
    b = slash;
  }

  DirectoryObject* dir = GetDirectory(id);
  while (next < p.size()) {
    std::size_t end = p.find(u'/', next);
    if (end == std::u16string::npos) end = p.size();
    id = dir->FindSubdir(p.substr(next, end - next));
    pathCache_[p.substr(0, end)] = id;
    dir = GetDirectory(id);
    next = end + 1;
  }

  if (pathCache_.size() > kPathCacheLimit) pathCache_.clear();

  if (directoryCount_ > kDirectoryLimit) {
    // The answer is held while the least recently used unreferenced objects go.
    dir->AddReference();
    for (DirectoryObject* d = directoryList_.Front(); d && directoryCount_ > kDirectoryLimit;) {
      DirectoryObject* after = LruList<DirectoryObject>::Next(d);
      if (d->ReferenceCountValue() == 0) {
        ForgetDirectory(d);
        delete d;
      }
      d = after;
    }
    dir->DropReference();
  }
  return dir;
}

void FileSystemDriver::ForgetDirectory(DirectoryObject* object) {
  auto it = directories_.find(object->id);
  if (it != directories_.end() && it->second == object) {
    directories_.erase(it);
    return;
  }
  // Filed under another id than it carries (the root under 0).
  for (it = directories_.begin(); it != directories_.end(); ++it)
    if (it->second == object) {
      directories_.erase(it);
      return;
    }
}

void FileSystemDriver::ClearObjectMap() {
  std::vector<DirectoryObject*> objects;
  objects.reserve(directories_.size());
  for (auto& [id, object] : directories_) objects.push_back(object);
  directories_.clear();
  for (DirectoryObject* object : objects) delete object;
}
