// Change notifications: the library's own thread watches the image files and
// the drive table (inotify) or, without a table, the USB block devices, and
// delivers change events to the registered callbacks.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/platform/drvgate/library.h"

namespace drvgate::detail {
namespace {

namespace fs = std::filesystem;

// Used as the poll timeout only while the drives are the machine's USB disks; a wake or file event
// restarts the wait, so the rescan comes after this many quiet milliseconds.
constexpr int kDevicePollMs = 2000;

// The callback pointer is the key: sbAddNotification changes the mask of an existing entry instead
// of adding a second one.
struct Registration {
  NotifyCallback callback;
  std::uint32_t mask;
};

// Locks nest in one direction: Library::mu may be held when qmu or watchMu is taken, and deliverMu
// when regMu is taken. Callbacks run under deliverMu alone, so they may call functions that lock
// Library::mu.
struct Notifier {
  std::mutex qmu;
  std::deque<EventRecord> queue;
  std::mutex regMu;
  std::vector<Registration> callbacks;
  std::mutex deliverMu;  // held while callbacks run
  std::thread thread;
  std::thread::id threadId;
  std::atomic<bool> stop{false};
  int wake = -1;
  int inotify = -1;
  std::mutex watchMu;
  std::map<int, std::string> watchDirs;  // watch descriptor -> folder
};

Notifier& N() {
  static Notifier n;
  return n;
}

bool SameEvent(const EventRecord& a, const EventRecord& b) {
  return a.code == b.code && a.number == b.number && a.drive == b.drive && a.firstSector == b.firstSector &&
         a.sectorCount == b.sectorCount;
}

// Runs on the notifier thread with no lock held, and empties the queue one event at a time.
void Deliver() {
  Notifier& n = N();
  for (;;) {
    EventRecord e;
    {
      std::lock_guard<std::mutex> lock(n.qmu);
      if (n.queue.empty()) return;
      // Taken off the queue before the callbacks run, so an equal event raised meanwhile is not
      // dropped as a duplicate and gets its own round.
      e = n.queue.front();
      n.queue.pop_front();
    }
    std::lock_guard<std::mutex> deliver(n.deliverMu);
    std::vector<Registration> regs;
    {
      std::lock_guard<std::mutex> lock(n.regMu);
      // Iterating over a copy lets a callback add or remove registrations without deadlocking on
      // regMu or breaking the loop.
      regs = n.callbacks;
    }
    for (const Registration& r : regs) {
      // Codes are tested as bits: mask 6 receives events 4 and 2 but not 1.
      if (!(r.mask & e.code)) continue;
      // Skip a callback removed by an earlier one of this round.
      bool still = false;
      {
        std::lock_guard<std::mutex> lock(n.regMu);
        for (auto& c : n.callbacks) still |= c.callback == r.callback;
      }
      // The record is a local of this round, so the pointer is valid only during the call.
      if (still) r.callback(&e);
    }
  }
}

// An outside program changed a file in a watched folder.
void OnFileEvent(const std::string& path, std::uint32_t mask) {
  Library& lib = Lib();
  std::lock_guard<std::mutex> lock(lib.mu);
  if (lib.initCount == 0) return;
  if (!lib.tablePath.empty() && fs::absolute(lib.tablePath) == fs::absolute(path)) {
    // The drive table itself changed: take its new lines when they read and
    // parse (the scan then refuses partitions and disks listed twice).
    std::string text, error;
    // Parsed into a local list, so a half-written or invalid table leaves the old sources in
    // force.
    std::vector<DriveSource> sources;
    if (ReadDriveTableFile(lib.tablePath, &text, &error) && ParseDriveTable(text, &sources, &error)) lib.sources = sources;
  }
  // Partitions are read again only once a writer has closed the image; creation, deletion and
  // renaming go to the rescan below alone.
  if (mask & IN_CLOSE_WRITE) {
    for (auto& d : lib.drives) {
      if (d->source.kind != DriveSource::kImage || fs::absolute(d->source.path) != fs::absolute(path)) continue;
      if (RereadTableLocked(d)) QueueDriveChanged(DriveNumberLocked(d.get()));
    }
  }
  if (RescanDrivesLocked()) QueueDrivesChanged();
  RewatchFiles();
}

// Handles one buffer of events. Whatever does not fit keeps the descriptor readable, so the next
// poll returns at once.
void ReadInotify() {
  Notifier& n = N();
  alignas(inotify_event) char buf[8192];
  ssize_t len = ::read(n.inotify, buf, sizeof buf);
  for (ssize_t off = 0; len > 0 && off < len;) {
    auto* ev = reinterpret_cast<inotify_event*>(buf + off);
    // Records vary in length; stepping forward before the checks lets each `continue` below land
    // on the next one.
    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    // An event without a name concerns the watched folder itself, not a file in it.
    if (ev->len == 0) continue;
    std::string dir;
    {
      // Released before Library::mu is taken: RewatchFiles locks the two in the opposite order,
      // and nesting them here could deadlock.
      std::lock_guard<std::mutex> lock(n.watchMu);
      auto it = n.watchDirs.find(ev->wd);
      if (it == n.watchDirs.end()) continue;
      dir = it->second;
    }
    std::string path = (fs::path(dir) / ev->name).string();
    bool relevant = false;
    {
      // The scope ends before OnFileEvent, which locks the same non-recursive mutex. Other files
      // of a watched folder are dropped here.
      std::lock_guard<std::mutex> lock(Lib().mu);
      for (auto& s : Lib().sources) relevant |= fs::absolute(s.path) == path;
      relevant |= !Lib().tablePath.empty() && fs::absolute(Lib().tablePath) == path;
    }
    if (relevant) OnFileEvent(path, ev->mask);
  }
}

void Loop() {
  Notifier& n = N();
  while (!n.stop) {
    pollfd fds[2] = {{n.wake, POLLIN, 0}, {n.inotify, POLLIN, 0}};
    bool devices;
    {
      std::lock_guard<std::mutex> lock(Lib().mu);
      devices = Lib().usbScan;
    }
    int r = ::poll(fds, n.inotify >= 0 ? 2 : 1, devices ? kDevicePollMs : -1);
    // StopNotifier sets the flag before waking the poll; leaving here skips delivery of what is
    // still queued.
    if (n.stop) break;
    if (r > 0 && (fds[0].revents & POLLIN)) {
      // Reading resets the eventfd counter, without which poll would return at once forever.
      // Several writes may merge into one wake, which is enough because Deliver drains the queue.
      std::uint64_t v;
      [[maybe_unused]] ssize_t got = ::read(n.wake, &v, sizeof v);
    }
    if (r > 0 && n.inotify >= 0 && (fds[1].revents & POLLIN)) ReadInotify();
    if (r == 0 && devices) {
      // Block devices come and go without a file to watch: look again.
      std::lock_guard<std::mutex> lock(Lib().mu);
      if (Lib().initCount > 0 && RescanDrivesLocked()) QueueDrivesChanged();
    }
    Deliver();
  }
}

}  // namespace

// Takes only qmu, so callers may hold Library::mu. An event equal to one still waiting is merged
// into it.
void QueueEvent(const EventRecord& event) {
  Notifier& n = N();
  {
    std::lock_guard<std::mutex> lock(n.qmu);
    for (auto& q : n.queue)
      if (SameEvent(q, event)) return;
    n.queue.push_back(event);
  }
  // Without a running notifier the event just stays queued, and StartNotifier discards it.
  if (n.wake >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t put = ::write(n.wake, &one, sizeof one);
  }
}

void QueueDriveChanged(std::uint32_t number) {
  EventRecord e;
  e.code = kEventDriveChanged;
  e.number = number;
  QueueEvent(e);
  // The reset drops the drive number, so pending volume events merge: changes of drives 1 and 2
  // leave two drive events but one volume event.
  e = EventRecord{};
  e.code = kEventVolumesChanged;
  QueueEvent(e);
}

void QueueDrivesChanged() {
  EventRecord e;
  e.code = kEventDrivesChanged;
  QueueEvent(e);
  e.code = kEventVolumesChanged;
  QueueEvent(e);
}

// Caller holds Library::mu.
void RewatchFiles() {
  Notifier& n = N();
  if (n.inotify < 0) return;
  // Folders are watched rather than files, so an image that does not exist yet or is replaced is
  // still noticed; the set merges images sharing a folder.
  std::set<std::string> dirs;
  for (auto& s : Lib().sources)
    if (s.kind == DriveSource::kImage) dirs.insert(fs::absolute(s.path).parent_path().string());
  if (!Lib().tablePath.empty()) dirs.insert(fs::absolute(Lib().tablePath).parent_path().string());
  std::lock_guard<std::mutex> lock(n.watchMu);
  for (const std::string& d : dirs) {
    // Adding a folder again returns its existing descriptor, so repeated calls are harmless. A
    // folder that cannot be watched is skipped until the next call.
    int wd = ::inotify_add_watch(n.inotify, d.c_str(), IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    if (wd >= 0) n.watchDirs[wd] = d;
  }
}

// Caller holds Library::mu.
void StartNotifier() {
  Notifier& n = N();
  if (n.thread.joinable()) return;
  n.stop = false;
  // Non-blocking, so that neither a queued event nor the loop's read can stall on the descriptor.
  n.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  n.inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  {
    std::lock_guard<std::mutex> lock(n.qmu);
    n.queue.clear();
  }
  RewatchFiles();
  n.thread = std::thread(Loop);
  n.threadId = n.thread.get_id();
}

// The caller must not hold Library::mu, which the loop may need before it can finish, nor be a
// callback, since a thread cannot join itself. Registrations survive the stop.
void StopNotifier() {
  Notifier& n = N();
  if (!n.thread.joinable()) return;
  n.stop = true;
  // The blank event serves only to wake the poll.
  QueueEvent(EventRecord{});
  n.thread.join();
  ::close(n.wake);
  if (n.inotify >= 0) ::close(n.inotify);
  n.wake = n.inotify = -1;
  std::lock_guard<std::mutex> lock(n.watchMu);
  // A new inotify instance numbers its watches afresh, so old descriptors would point to the wrong
  // folders.
  n.watchDirs.clear();
  std::lock_guard<std::mutex> q(n.qmu);
  n.queue.clear();
}

}  // namespace drvgate::detail

namespace drvgate {

using namespace detail;

Status sbAddNotification(NotifyCallback callback, std::uint32_t mask, std::uint32_t reserved) {
  if (Status s = Forced("sbAddNotification")) return s;
  if (!callback || mask == 0 || reserved != 0) return kInvalidParameter;
  {
    std::lock_guard<std::mutex> lock(Lib().mu);
    if (Lib().initCount == 0) return kNotReady;
  }
  std::lock_guard<std::mutex> lock(N().regMu);
  for (auto& r : N().callbacks)
    if (r.callback == callback) {
      r.mask = mask;
      return kSuccess;
    }
  N().callbacks.push_back({callback, mask});
  return kSuccess;
}

// Once this returns on another thread, the callback is no longer running, so the caller must not
// hold a lock that the callback waits for.
Status sbRemoveNotification(NotifyCallback callback) {
  if (Status s = Forced("sbRemoveNotification")) return s;
  {
    // regMu is released before the wait below, because Deliver takes it while holding deliverMu.
    std::lock_guard<std::mutex> lock(N().regMu);
    auto& cbs = N().callbacks;
    auto it = std::find_if(cbs.begin(), cbs.end(), [&](const Registration& r) { return r.callback == callback; });
    if (it == cbs.end()) return kInvalidParameter;
    cbs.erase(it);
  }
  // Wait out a delivery that may still be running the callback.
  if (std::this_thread::get_id() != N().threadId) std::lock_guard<std::mutex> barrier(N().deliverMu);
  // Inside a callback the notifier thread already holds deliverMu, so the wait is skipped there;
  // locking it again would hang.
  return kSuccess;
}

Status sbNotify(const EventRecord* event) {
  if (Status s = Forced("sbNotify")) return s;
  if (!event || event->size != sizeof(EventRecord)) return kInvalidParameter;
  Library& lib = Lib();
  std::lock_guard<std::mutex> lock(lib.mu);
  if (lib.initCount == 0) return kNotReady;
  EventRecord e = *event;
  // Bring the library's own view up to date before the event goes out, so
  // that a callback asking about the change sees it.
  switch (e.code) {
    case kEventDrivesChanged:
      // The list comes first, so that newly found drives have their tables read too. The results
      // are ignored because the caller's own event is queued either way.
      RescanDrivesLocked();
      for (auto& d : lib.drives) RereadTableLocked(d);
      RewatchFiles();
      break;
    case kEventVolumesChanged:
    case kEventVolumesChangedAlt:
      for (auto& d : lib.drives) RereadTableLocked(d);
      break;
    case kEventDriveChanged:
      // Drive numbers start at 1: with two drives, 1 and 2 pass while 0 and 3 are refused.
      if (e.number == 0 || e.number > lib.drives.size()) return kInvalidParameter;
      RereadTableLocked(lib.drives[e.number - 1]);
      break;
    case kEventDriveRangeChanged:
      if (e.number != 1 || e.drive == 0 || e.drive > lib.drives.size()) return kInvalidParameter;
      RereadTableLocked(lib.drives[e.drive - 1]);
      break;
    case kEventVolumeChanged:
    case kEventVolumeChangedAlt:
      break;
    default:
      return kInvalidParameter;
  }
  QueueEvent(e);
  return kSuccess;
}

}  // namespace drvgate
