// The directory change-notification service: it keeps the change handles that
// Windows directories asked for, waits on them in worker threads (one per
// group of 63 handles, plus the group's control event) and calls the
// directory's listener with a fresh directory object when a handle fires.
// Every call holds one process-wide recursive lock; workers take it only after
// a listener returned, so a listener may call the service itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/platform/winfs/winfs.h"

class i_dir;
class win32_dir;

// A reference-counted listener. The service holds a reference while it uses one.
class ChangeListener {
 public:
  // Called on a worker thread with a new directory object for the directory
  // that changed; the service owns the object for the duration of the call.
  virtual void OnChange(i_dir* directory) = 0;
  void AddRef() { refs_.fetch_add(1); }
  void Release() {
    if (refs_.fetch_sub(1) == 1) Destroy();
  }

 protected:
  virtual ~ChangeListener() = default;
  // Called when the last reference goes.
  virtual void Destroy() { delete this; }

 private:
  std::atomic<std::int32_t> refs_{1};
};

namespace ChangeNotificationService {

inline constexpr std::uint32_t kSlotsPerGroup = 63;
// What a group without a free slot answers.
inline constexpr std::uint32_t kGroupFull = 0x80000000;

// Add (id 0 with handle, directory and listener): the new id (1 + slot + 63 ×
// group), or 0 when no group can be made (the handle is then closed).
// Replace (id, no handle, directory and listener): swaps the listener of a used
// slot and answers the id, else 0.
// Remove (id without directory or listener): frees the slot, closes a handle
// passed along; the last removal stops every worker. Answers 0.
std::uint32_t Register(std::uint32_t id, WinFs::Handle handle, win32_dir* directory, ChangeListener* listener);
// Waits on the slot's handle again after a reported change.
void Rearm(std::uint32_t id);

// Inspection for tests: the number of groups and of running workers.
std::uint32_t GroupCountForTesting();
std::uint32_t WorkerCountForTesting();

}  // namespace ChangeNotificationService
