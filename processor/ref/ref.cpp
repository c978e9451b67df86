#include "processor/ref/ref.h"

#include <vector>

#include "core/common/error.h"
#include "core/common/sync.h"
#include "core/common/trace.h"
#include "messages/core_common.h"

namespace Processor {

namespace {

// The object model's three process-wide locks (meta-classes, collector
// records, singleton registry). They are never destroyed: objects may still
// be released while other static destructors run.
Common::CriticalSection& MetaClassLock() {
  static auto* lock = new Common::CriticalSection;
  return *lock;
}
Common::CriticalSection& RecordLock() {
  static auto* lock = new Common::CriticalSection;
  return *lock;
}
Common::CriticalSection& RegistryLock() {
  static auto* lock = new Common::CriticalSection;
  return *lock;
}

std::atomic<GCContext> gCollector{0};

// Every meta-class ever made, newest first, and the slots that point at them
// (cleared when the meta-classes are deleted at exit). Guarded by the
// meta-class lock.
MetaClass* gMetaClasses = nullptr;
std::vector<std::atomic<MetaClass*>*>* gMetaClassSlots = nullptr;

// The head of the singleton registry: a counted link to the first singleton.
enum class RegistryState { kLive, kShutDown };
struct RegistryHead {
  OwningMember<SingletonNode> first;
  RegistryState state = RegistryState::kLive;
};
RegistryHead* gRegistry = nullptr;  // guarded by the registry lock

RegistryHead* Registry() {
  if (!gRegistry) gRegistry = new RegistryHead;
  return gRegistry;
}

void DeleteMetaClasses() {
  Common::ScopedLock hold(&MetaClassLock());
  if (gMetaClassSlots) {
    for (std::atomic<MetaClass*>* slot : *gMetaClassSlots) slot->store(nullptr, std::memory_order_release);
    delete gMetaClassSlots;
    gMetaClassSlots = nullptr;
  }
  while (MetaClass* meta = gMetaClasses) {
    gMetaClasses = meta->next;
    delete meta;
  }
}

// Static destruction: shut the registry down, forget the collector, then free
// the meta-classes.
struct ObjectModelShutdown {
  ObjectModelShutdown() { (void)CollectorHandle(); }
  ~ObjectModelShutdown() {
    if (gCollector.load() != 0) {
      Common::Trace::SetLevel(6);
      ShutdownSingletons();
      GCCaptureHook();
      GCCleanup();
      gCollector.store(0);
    }
    {
      Common::ScopedLock hold(&RegistryLock());
      delete gRegistry;
      gRegistry = nullptr;
    }
    DeleteMetaClasses();
  }
} gShutdown;

}  // namespace

GCContext CollectorHandle() {
  GCContext handle = gCollector.load(std::memory_order_acquire);
  if (handle == 0) {
    handle = GCAttach(nullptr);
    gCollector.store(handle, std::memory_order_release);
  }
  return handle;
}

// --- RefObject -------------------------------------------------------------------

RefObject::~RefObject() { GCReleaseObject(record_.exchange(nullptr), 1); }

void RefObject::OnLastRelease() {
  if (GCReleaseObject(record_.load(std::memory_order_acquire), 0)) delete this;
}

bool RefObject::TryAddRef() noexcept {
  std::int32_t count = count_.load(std::memory_order_relaxed);
  while (count > 0)
    if (count_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
  return false;
}

void RefObject::Release() noexcept {
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) OnLastRelease();
}

ObjectBlock* RefObject::CollectorRecord() {
  ObjectBlock* record = record_.load(std::memory_order_acquire);
  if (record) return record;
  Common::ScopedLock hold(&RecordLock());
  record = record_.load(std::memory_order_acquire);
  if (!record) {
    record = GCAddObject(CollectorHandle(), &count_, this);
    record_.store(record, std::memory_order_release);
  }
  return record;
}

void* RefObject::operator new(std::size_t bytes) {
  (void)CollectorHandle();
  return GCMemberRefAlloc(bytes);
}

void RefObject::operator delete(void* memory) noexcept { GCMemberRefFree(memory); }

InterfacePair Interface::QueryInterface(std::uint32_t) { return {}; }

void RaiseNullReferenceException() {
  throw Common::Error(CORVANE_HERE, Msg::Id::NullReference, Msg::NullReference);
}

// --- Meta-classes ------------------------------------------------------------------

MetaClass::MetaClass() = default;

namespace detail {

MetaClass* MakeMetaClassOnce(std::atomic<MetaClass*>& slot, MetaClass* (*make)()) {
  Common::ScopedLock hold(&MetaClassLock());
  MetaClass* meta = slot.load(std::memory_order_acquire);
  if (meta) return meta;
  meta = make();
  meta->next = gMetaClasses;
  gMetaClasses = meta;
  if (!gMetaClassSlots) gMetaClassSlots = new std::vector<std::atomic<MetaClass*>*>;
  gMetaClassSlots->push_back(&slot);
  slot.store(meta, std::memory_order_release);
  return meta;
}

}  // namespace detail

// --- Singleton registry ----------------------------------------------------------

void RegisterSingleton(SingletonNode* node) {
  Common::ScopedLock hold(&RegistryLock());
  RegistryHead* head = Registry();
  if (head->state != RegistryState::kLive) return;
  Ref<SingletonNode> first = head->first.Resolve();
  node->next_.Assign(first.get());
  head->first.Assign(node);
  if (first) first->previous_.Assign(node);
}

void SingletonRegistry::Unlink(SingletonNode* node, std::vector<Ref<SingletonNode>>& dropped) {
  Ref<SingletonNode> previous = node->previous_.Resolve();
  Ref<SingletonNode> next = node->next_.Resolve();
  // Whoever pointed at the node held a reference: keep it until the lock is left.
  dropped.push_back(Ref<SingletonNode>::Share(node));
  node->previous_.Assign(nullptr);
  node->next_.Assign(nullptr);
  if (next) next->previous_.Assign(previous.get());
  if (previous) previous->next_.Assign(next.get());
  else if (gRegistry) gRegistry->first.Assign(next.get());
  if (previous) dropped.push_back(std::move(previous));
  if (next) dropped.push_back(std::move(next));
}

void ShutdownSingletons() {
  std::vector<Ref<SingletonNode>> dropped;
  {
    Common::ScopedLock hold(&RegistryLock());
    RegistryHead* head = Registry();
    while (Ref<SingletonNode> first = head->first.Resolve()) SingletonRegistry::Unlink(first.get(), dropped);
    head->state = RegistryState::kShutDown;
  }
  // Destroying singletons takes their own locks: never under the registry's.
  dropped.clear();
}

void ReopenSingletonsForTest() {
  Common::ScopedLock hold(&RegistryLock());
  Registry()->state = RegistryState::kLive;
}

}  // namespace Processor
