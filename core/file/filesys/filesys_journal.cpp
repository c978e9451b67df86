// The journal-replay view of a volume: a device in which the journal of the
// file system is replayed, so that a driver reads the volume as it will be
// after recovery without writing anything until its first change.
#include <atomic>

#include "core/file/filesys/filesys.h"
#include "core/file/filesys/filesys_errors.h"

namespace {
std::atomic<JournalReplayOpener> g_opener{nullptr};
}  // namespace

void SetJournalReplayOpener(JournalReplayOpener opener) { g_opener = opener; }

void FileSystemDriver::VirtualJournalReplay(std::uint32_t kindMask) {
  JournalReplayRequest request;
  request.disk = baseDevice_;
  request.startSector = startSector_;
  request.sectorCount = sectorCount_;
  request.kindMask = kindMask;
  std::unique_ptr<JournalReplayView> view;
  Common::Error e;
  if (JournalReplayOpener opener = g_opener.load())
    e = opener(request, view);
  else
    e = MakeFileError(CORVANE_HERE, Msg::Id::FileNotSupported);
  // A journal that cannot be replayed leaves the volume in an unknown state:
  // the driver must not read it as if it were clean.
  if (e.HasError()) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted, e);
  if (!view) return;
  replayView_ = std::move(view);
  device_ = replayView_.get();
}
