// Copies of directory entries and trees between any two directories: each
// entry is backed up on a thread of its own and restored on the calling thread
// at the same time, through the in-memory backup pipe. Entries keep whatever
// both directories can carry (data, times, permissions, links; security and
// streams between Windows volumes).
#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.h"
#include "core/file/backup.h"
#include "core/file/dir.h"

// The caller's view of a tree copy. Progress is the sizes of the finished
// entries plus the bytes of the current one, never more than its size.
// IsCancelled and AskError may be called from the backing-up thread; the
// other calls come from the calling thread only.
class advanced_copy_callback : public backup_callback {
 public:
  // The path of the entry being copied.
  virtual void SetCurrentItem(const std::u16string& /*path*/) {}
  virtual void SetItemSize(std::uint64_t /*size*/) {}
  virtual void FinishItem() {}
  virtual void AddCompleted(const std::uint64_t* /*size*/) {}
};

// Copies the content of `source` into `target`. At the top level, when both
// have parents and the target has a name, the source directory itself is
// copied onto the target first (its times and permissions), then its content.
// A restore that must wait for a restart of the system sets *restartNeeded.
// Entries copied before a failure or a cancel stay in the target. A directory
// already on the path being copied (a link cycle), the target itself, and a
// target entry that is a link or a mount point are never descended into.
[[nodiscard]] Common::Error AdvancedCopyDirs(i_dir* source, rio_dir* target, bool* restartNeeded,
                                             advanced_copy_callback* callback);

// Copies one entry (`entry` of `source`, null: the source itself) to
// `targetName` in `target` through the pipe. With `replaceSafely` an existing
// entry is replaced only once the new one is complete. When the backup side
// fails, the restore side stops too, so nothing incomplete takes the name.
[[nodiscard]] Common::Error CopyEntryThroughPipe(i_dir* source, const file_identifier* entry, o_dir* target,
                                                 const char16_t* targetName, bool replaceSafely,
                                                 bool* restartNeeded, backup_callback* callback,
                                                 std::uint32_t restoreFlags, std::uint32_t backupFlags);
