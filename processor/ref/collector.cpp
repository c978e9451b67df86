#include "processor/ref/collector.h"

#include <cstdlib>
#include <new>

#include "core/common/sync.h"

namespace {

// Serialises the creation of liveness blocks, the dead flag, and every
// assignment and read of a member. Recursive: member callbacks run under it
// and may call the collector again on the same thread. Constant-initialised,
// so it exists before any static constructor runs.
Common::RecursiveLock gCollectorLock;

LivenessBlock* NewLivenessBlock() {
  auto* block = new LivenessBlock;
  block->count.store(1, std::memory_order_relaxed);
  block->dead.store(0, std::memory_order_relaxed);
  return block;
}

// Drops one count of a liveness block; the last count frees it.
void DropLiveness(LivenessBlock* block) {
  if (block && block->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block;
}

// One count on the object's liveness block for a tracking member, made on
// first need. The caller holds a reference to the object, so the object's own
// count keeps the block alive until the increment.
LivenessBlock* TakeLiveness(ObjectBlock* record) {
  LivenessBlock* block = record->liveness.load(std::memory_order_acquire);
  if (!block) {
    Common::RecursiveLock::Guard hold(&gCollectorLock);
    block = record->liveness.load(std::memory_order_acquire);
    if (!block) {
      block = NewLivenessBlock();
      record->liveness.exchange(block, std::memory_order_acq_rel);
    }
  }
  block->count.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void* Allocate(std::size_t bytes) {
  void* memory = std::malloc(bytes ? bytes : 1);
  if (!memory) throw std::bad_alloc();
  return memory;
}

}  // namespace

extern "C" {

GCContext GCAttach(void*) { return Processor::kCollectorHandle; }

ObjectBlock* GCAddObject(GCContext, void*, void*) {
  auto* record = new ObjectBlock;
  record->liveness.store(nullptr, std::memory_order_relaxed);
  return record;
}

ObjectBlock* GCAddObjectDebug(GCContext context, void* refCount, void* object) {
  return GCAddObject(context, refCount, object);
}

bool GCReleaseObject(ObjectBlock* record, std::uint8_t freeRecord) {
  if (!record) return true;
  if (LivenessBlock* block = record->liveness.exchange(nullptr, std::memory_order_acq_rel)) {
    Common::RecursiveLock::Guard hold(&gCollectorLock);
    block->dead.store(1, std::memory_order_relaxed);
    DropLiveness(block);
  }
  if (freeRecord) delete record;
  return true;
}

MemberLink* GCAddMember(GCContext, ObjectBlock*, ObjectBlock* target, std::uint32_t kind, void* userData,
                        GCMemberCallback callback) {
  auto* link = new MemberLink{nullptr, kind, userData, callback};
  if (target && kind == Processor::kTrackingMember) link->liveness = TakeLiveness(target);
  return link;
}

std::int32_t GCResetMember(MemberLink* link, ObjectBlock* target, void* argument) {
  if (!link) return 0;
  Common::RecursiveLock::Guard hold(&gCollectorLock);
  if (link->liveness) {
    DropLiveness(link->liveness);
    link->liveness = nullptr;
  }
  std::int32_t result = 0;
  if (link->callback) result = link->callback(link->userData, Processor::kMemberAssign, argument);
  if (target && link->kind == Processor::kTrackingMember) link->liveness = TakeLiveness(target);
  return result;
}

void GCResolveMember(MemberLink* link, void* argument) {
  if (!link) return;
  Common::RecursiveLock::Guard hold(&gCollectorLock);
  // A dead tracked target makes no callback: the caller's record keeps null.
  if (link->liveness && link->liveness->dead.load(std::memory_order_relaxed)) return;
  if (link->callback) link->callback(link->userData, Processor::kMemberResolve, argument);
}

void GCReleaseMember(MemberLink* link) {
  if (!link) return;
  DropLiveness(link->liveness);
  delete link;
}

void* GCRefObjectAlloc(std::size_t bytes) { return Allocate(bytes); }
void* GCRefObjectAllocDebug(std::size_t bytes) { return Allocate(bytes); }
void* GCMemberRefAlloc(std::size_t bytes) { return Allocate(bytes); }
void GCRefObjectFree(void* memory) { std::free(memory); }
void GCRefObjectFreeDebug(void* memory) { std::free(memory); }
void GCMemberRefFree(void* memory) { std::free(memory); }

std::int32_t GCAddLink(...) { return 0; }
std::int32_t GCCreateEvent(...) { return 0; }
void GCCaptureHook(...) {}
void GCCleanup(...) {}
void GCConstructorHook(...) {}
void GCDestructorHook(...) {}
void GCDetach(...) {}
void GCReleaseEvent(...) {}
void GCReleaseHook(...) {}
void GCReleaseLink(...) {}
void GCResetLink(...) {}
void GCReuseObject(...) {}
void GCShowBlocks(...) {}
void GCTrace(...) {}

}  // extern "C"
