/*
 * Keeps the listeners of a commit and passes progress and cancellation on to them. Registering and
 * removing change a map guarded by the listener lock; a broadcast takes references out of that
 * map, lets the lock go and then calls the listeners in turn. Where both locks are taken, the
 * commit's own lock comes before the listener lock, and new code must keep that order.
 */
#include "processor/commit.h"

#include <algorithm>
#include <set>
#include <vector>

namespace Processor {

CommitImpl::~CommitImpl() {
  // Listeners are released outside the listener lock (a listener's
  // destruction may come back to this commit).
  std::map<ProgressHandler*, std::unique_ptr<ListenerHolder>> dropped;
  {
    ProtectedLock hold(ListenerLock());
    dropped.swap(listeners_);
  }
}

void CommitImpl::AddHandler(ProgressHandler* handler) {
  if (!handler) return;
  ProtectedLock main(*this);
  auto holder = std::make_unique<ListenerHolder>(handler);
  ProtectedLock hold(ListenerLock());
  // An existing entry wins; the new holder is released with its reference.
  listeners_.emplace(handler, std::move(holder));
}

void CommitImpl::RemoveHandler(ProgressHandler* handler) {
  // Declared before both locks, so it is destroyed after them and the listener's release runs with
  // neither held.
  std::unique_ptr<ListenerHolder> dropped;
  ProtectedLock main(*this);
  {
    ProtectedLock hold(ListenerLock());
    auto found = listeners_.find(handler);
    if (found == listeners_.end()) return;
    dropped = std::move(found->second);
    listeners_.erase(found);
  }
}

void CommitImpl::OnClose() {
  std::map<ProgressHandler*, std::unique_ptr<ListenerHolder>> dropped;
  {
    ProtectedLock hold(ListenerLock());
    dropped.swap(listeners_);
  }
}

std::size_t CommitImpl::ListenerCount() const {
  ProtectedLock hold(ListenerLock());
  return listeners_.size();
}

template <class Call>
void CommitImpl::Broadcast(Call&& call) {
  // Collect the listeners under the listener lock, call them without it.
  std::vector<Ref<ProgressHandler>> collected;
  {
    ProtectedLock hold(ListenerLock());
    std::set<ProgressHandler*> seen;
    for (auto& [key, holder] : listeners_) {
      Ref<ProgressHandler> listener = holder->member.Resolve();
      // Two entries that resolve to one object give one call. A listener removed by another thread
      // after this point is still called once more, through the reference collected here.
      if (listener && seen.insert(listener.get()).second) collected.push_back(std::move(listener));
    }
  }
  std::sort(collected.begin(), collected.end(),
            [](const Ref<ProgressHandler>& a, const Ref<ProgressHandler>& b) { return a.get() < b.get(); });
  for (Ref<ProgressHandler>& listener : collected) call(*listener);
}

void CommitImpl::OnProgress(const ProgressState& state) {
  Broadcast([&](ProgressHandler& listener) {
    const ProgressState copy = state;  // each listener gets its own copy
    listener.OnProgress(copy);
  });
}

void CommitImpl::Cancel() {
  // The flag is set before the broadcast, so a listener that asks IsCancelled from OnCancel
  // already gets true. A second Cancel tells the listeners again.
  cancelled_.store(1);
  Broadcast([](ProgressHandler& listener) { listener.OnCancel(); });
}

InterfacePair CommitImpl::QueryInterface(std::uint32_t id) {
  if (id == Commit::kInterfaceId) return AnswerAs<Commit>(this);
  if (id == ProgressCommit::kInterfaceId) return AnswerAs<ProgressCommit>(this);
  if (id == ProgressHandler::kInterfaceId) return AnswerAs<ProgressHandler>(this);
  return ProgressCommitImpl::QueryInterface(id);
}

}  // namespace Processor
