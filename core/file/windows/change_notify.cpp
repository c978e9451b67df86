#include "core/file/windows/change_notify.h"

#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <semaphore>
#include <thread>
#include <vector>

#include "core/file/windows/winnt_dir.h"

namespace ChangeNotificationService {

namespace {

// A slot's handle: 0 = free, kClosed = closed while a directory still holds the id.
constexpr WinFs::Handle kClosed = -1;

struct Slot {
  bool armed = false;
  WinFs::Handle handle = 0;
  win32_dir* directory = nullptr;
  // The directory's path, kept at registration: the worker opens the changed
  // directory afresh from it and never touches the registered object, which
  // its owner goes on using on its own thread.
  std::u16string path;
  ChangeListener* listener = nullptr;
  std::uint32_t holders = 0;
};

struct Group {
  Group* next = nullptr;
  std::uint32_t firstId = 1;  // the id of slot 0
  std::uint32_t used = 0;
  std::uint32_t armedCount = 0;
  Slot slots[kSlotsPerGroup];
  // Hand-over between the worker and the threads that change the group: the
  // worker holds it while it waits, a changing thread takes it while it works.
  std::counting_semaphore<INT_MAX> handOver{1};
  WinFs::Handle controlEvent = WinFs::kInvalidHandle;
  std::thread worker;
  std::thread::id workerId;
  bool running = false;
  bool stop = false;
  bool freesItself = false;  // stopped from its own worker: the worker frees it
};

std::recursive_mutex& Lock() {
  static std::recursive_mutex lock;
  return lock;
}
Group* g_first = nullptr;
std::uint32_t g_total = 0;
std::uint32_t g_workers = 0;

bool OnWorker(const Group& g) { return g.running && g.workerId == std::this_thread::get_id(); }

void Pause(Group& g) {
  if (!g.running || OnWorker(g)) return;
  if (!WinFs::SetEvent(g.controlEvent)) return;  // no event: the worker does not wait on anything
  g.handOver.acquire();
  WinFs::ResetEvent(g.controlEvent);  // A stuck event only wakes the worker once more; it finds nothing new.
}

void Worker(Group* g);

void Resume(Group& g) {
  if (g.running) {
    if (!OnWorker(g)) g.handOver.release();
    return;
  }
  if (g.armedCount == 0 || g.stop) return;
  if (g.controlEvent == WinFs::kInvalidHandle) {
    g.controlEvent = WinFs::CreateEventW(true, false);
    if (g.controlEvent == WinFs::kInvalidHandle) return;  // the group stays without a worker
  }
  g.running = true;
  ++g_workers;
  g.worker = std::thread(Worker, &g);
  g.workerId = g.worker.get_id();
}

void FreeGroupResources(Group* g) {
  if (g->controlEvent != WinFs::kInvalidHandle) WinFs::CloseHandle(g->controlEvent);
  delete g;
}

void Worker(Group* g) {
  g->handOver.acquire();
  std::vector<WinFs::Handle> waits;
  std::vector<std::uint32_t> slotOf;
  while (!g->stop) {
    waits.assign(1, g->controlEvent);
    slotOf.assign(1, 0);
    for (std::uint32_t i = 0; i < kSlotsPerGroup; ++i) {
      if (!g->slots[i].armed) continue;
      waits.push_back(g->slots[i].handle);
      slotOf.push_back(i);
    }
    const std::uint32_t index =
        WinFs::WaitForMultipleObjects(static_cast<std::uint32_t>(waits.size()), waits.data(), WinFs::kInfinite);
    if (index == 0 || index >= waits.size()) {
      // Another thread wants the group (or the wait failed): hand it over and
      // wait until it is given back.
      g->handOver.release();
      g->handOver.acquire();
      continue;
    }
    Slot& slot = g->slots[slotOf[index]];
    --g->armedCount;
    slot.armed = false;  // waited on again only after Rearm
    ChangeListener* listener = slot.listener;
    listener->AddRef();
    const std::uint32_t id = g->firstId + slotOf[index];
    std::unique_ptr<win32_dir> opened(new (std::nothrow) winnt_dir(slot.path));
    win32_dir* fresh = opened.get();
    if (!fresh) {
      // A directory that cannot be reopened loses this change.
      listener->Release();
      g->handOver.release();
      g->handOver.acquire();
      continue;
    }
    ++slot.holders;
    fresh->SetNotificationId(id);
    g->handOver.release();
    listener->OnChange(fresh);
    listener->Release();
    {
      std::lock_guard<std::recursive_mutex> hold(Lock());
      g->handOver.acquire();
      if (fresh->NotificationId() == id && slot.holders > 1) {
        --slot.holders;
        fresh->SetNotificationId(0);
      }
      opened.reset();
    }
  }
  if (g->freesItself) {
    std::lock_guard<std::recursive_mutex> hold(Lock());
    --g_workers;
    FreeGroupResources(g);
  }
}

struct Found {
  Group* group = nullptr;
  std::uint32_t slot = 0;
};

Found FindSlot(std::uint32_t id) {
  if (id == 0 || id >= kGroupFull) return {};
  std::uint32_t base = 1;
  for (Group* g = g_first; g; g = g->next, base += kSlotsPerGroup) {
    if (id < base + kSlotsPerGroup) return {g, id - base};
  }
  return {};
}

void CloseChangeHandle(WinFs::Handle h) {
  if (h != 0 && h != kClosed && h != WinFs::kInvalidHandle) WinFs::FindCloseChangeNotification(h);
}

void RemoveSlot(Group& g, Slot& slot) {
  if (slot.handle == 0) return;
  // The worker reads every slot while it builds its wait list, so the group
  // is paused for any change of a slot, armed or not.
  Pause(g);
  if (slot.armed) {
    slot.armed = false;
    --g.armedCount;
  }
  CloseChangeHandle(slot.handle);
  if (slot.holders <= 1) {
    slot.listener->Release();
    slot = Slot{};
    --g.used;
    --g_total;
  } else {
    --slot.holders;
    slot.handle = kClosed;
  }
  Resume(g);
}

// Stops every group; the workers are joined by the caller once the lock is
// released (a worker may be waiting for the lock to finish its listener call).
std::vector<Group*> DetachAllGroups() {
  std::vector<Group*> stopped;
  for (Group* g = g_first; g;) {
    Group* next = g->next;
    if (!g->running) {
      FreeGroupResources(g);
    } else if (OnWorker(*g)) {
      g->stop = true;
      g->freesItself = true;
      g->worker.detach();
    } else {
      Pause(*g);
      g->stop = true;
      g->handOver.release();
      stopped.push_back(g);
    }
    g = next;
  }
  g_first = nullptr;
  return stopped;
}

}  // namespace

std::uint32_t Register(std::uint32_t id, WinFs::Handle handle, win32_dir* directory, ChangeListener* listener) {
  std::vector<Group*> stopped;
  std::uint32_t answer = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(Lock());
    if (id == 0) {
      if (handle == WinFs::kInvalidHandle || handle == 0 || !directory || !listener) {
        CloseChangeHandle(handle);
        return 0;
      }
      std::uint32_t base = 1;
      Group* g = g_first;
      Group* last = nullptr;
      for (; g && g->used >= kSlotsPerGroup; g = g->next, base += kSlotsPerGroup) last = g;
      if (!g) {
        g = new (std::nothrow) Group;
        if (!g) {
          CloseChangeHandle(handle);
          return 0;
        }
        g->firstId = base;
        (last ? last->next : g_first) = g;
      }
      std::uint32_t i = 0;
      while (i < kSlotsPerGroup && g->slots[i].handle != 0) ++i;
      Pause(*g);
      listener->AddRef();
      g->slots[i] = Slot{true, handle, directory, directory->GetPath(), listener, 1};
      ++g->used;
      ++g->armedCount;
      ++g_total;
      Resume(*g);
      return base + i;
    }
    const Found f = FindSlot(id);
    if (directory && listener && handle == WinFs::kInvalidHandle) {
      if (!f.group || f.group->slots[f.slot].handle == 0) return 0;
      Slot& slot = f.group->slots[f.slot];
      listener->AddRef();
      Pause(*f.group);  // the worker reads the listener of a firing slot
      ChangeListener* old = slot.listener;
      slot.directory = directory;
      slot.path = directory->GetPath();
      slot.listener = listener;
      Resume(*f.group);
      old->Release();
      return id;
    }
    CloseChangeHandle(handle);
    if (f.group) RemoveSlot(*f.group, f.group->slots[f.slot]);
    if (g_total == 0) stopped = DetachAllGroups();
    answer = 0;
  }
  for (Group* g : stopped) {
    g->worker.join();
    std::lock_guard<std::recursive_mutex> hold(Lock());
    --g_workers;
    FreeGroupResources(g);
  }
  return answer;
}

void Rearm(std::uint32_t id) {
  std::lock_guard<std::recursive_mutex> hold(Lock());
  const Found f = FindSlot(id);
  if (!f.group) return;
  Slot& slot = f.group->slots[f.slot];
  if (slot.handle == 0 || slot.handle == kClosed || slot.armed) return;
  Pause(*f.group);
  slot.armed = true;
  ++f.group->armedCount;
  WinFs::FindNextChangeNotification(
      slot.handle);  // A handle that cannot be reset fires at once again; nothing is lost.
  Resume(*f.group);
}

std::uint32_t GroupCountForTesting() {
  std::lock_guard<std::recursive_mutex> hold(Lock());
  std::uint32_t n = 0;
  for (Group* g = g_first; g; g = g->next) ++n;
  return n;
}

std::uint32_t WorkerCountForTesting() {
  std::lock_guard<std::recursive_mutex> hold(Lock());
  return g_workers;
}

}  // namespace ChangeNotificationService
