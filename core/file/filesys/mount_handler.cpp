// Reference release of mounted handlers and the allocation-failure scope of
// every call into a driver.
#include <atomic>

#include "core/file/filesys/filesys.h"
#include "core/file/filesys/filesys_errors.h"

namespace {
std::atomic<FileSystemMountHandler::MapRelease> g_mapRelease{nullptr};
}  // namespace

namespace filesys {

Common::Error MakeError(const Common::ErrorLocation& where, Common::MessageId id, const Common::Error& cause) {
  Common::Error e = MakeFileError(where, id);
  // An empty cause is left out, so the error then carries only its own id and location.
  if (cause.HasError()) e.AddError(cause);
  return e;
}

void Raise(const Common::ErrorLocation& where, Common::MessageId id, const Common::Error& cause) {
  throw MakeError(where, id, cause);
}

}  // namespace filesys

Common::Error ScopedNewHandler::OutOfMemory() noexcept {
  return MakeFileError(CORVANE_HERE, Msg::Id::FileNoMemory);
}

void FileSystemMountHandler::SetMapRelease(MapRelease release) { g_mapRelease = release; }

void FileSystemMountHandler::Release() noexcept {
  if (DropReference() != 0) return;
  // Loaded once into a local, so the null test and the call see the same pointer even if
  // SetMapRelease runs in between.
  MapRelease release = g_mapRelease.load();
  if (key != 0 && release) {
    // The callback takes over the object here, so this function must neither delete nor touch it
    // afterwards.
    release(this);
    return;
  }
  delete this;
}
