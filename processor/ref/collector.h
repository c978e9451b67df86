// The collector: the bookkeeping behind the member links of the processor's
// reference-counted objects, as plain C functions that the program exports by
// name. It records per object whether the object is still alive (a liveness
// block, made only once a tracking member needs it) and per member which
// callback to run when the member is assigned or read.
//
// A member of kind 5 (kOwningMember) owns a reference to its target and never
// looks at the target's liveness. A member of kind 7 (kTrackingMember) tracks
// its target and stops handing it out once the target has been released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#define CORVANE_COLLECTOR_EXPORT __attribute__((visibility("default")))

extern "C" {

// The handle GCAttach returns; the functions that take it ignore it.
using GCContext = std::uint32_t;

// The liveness of one object: one count for the object's own hold and one per
// tracking member; freed when the count reaches 0.
struct LivenessBlock {
  std::atomic<std::int32_t> count;
  std::atomic<std::uint8_t> dead;  // written and read under the collector lock
};

// The per-object record: the object's liveness block, or null until a
// tracking member first targets the object.
struct ObjectBlock {
  std::atomic<LivenessBlock*> liveness;
};

// Member callback: (user data, event, argument record) -> result.
using GCMemberCallback = std::int32_t (*)(void* userData, std::uint32_t event, void* argument);

// The per-member record. Every field is pointer-sized: the owner keeps the
// member's own address and a function address in it.
struct MemberLink {
  LivenessBlock* liveness;  // the target's block while the member tracks one
  std::uintptr_t kind;      // kOwningMember or kTrackingMember
  void* userData;           // the member's address, handed back to the callback
  GCMemberCallback callback;
};

CORVANE_COLLECTOR_EXPORT GCContext GCAttach(void* ignored);
CORVANE_COLLECTOR_EXPORT ObjectBlock* GCAddObject(GCContext context, void* refCount, void* object);
CORVANE_COLLECTOR_EXPORT ObjectBlock* GCAddObjectDebug(GCContext context, void* refCount, void* object);
// The object is being destroyed: marks its liveness dead and drops the
// object's count on it; frees the record itself when freeRecord is set.
// Always true, also for a null record.
CORVANE_COLLECTOR_EXPORT bool GCReleaseObject(ObjectBlock* record, std::uint8_t freeRecord);
CORVANE_COLLECTOR_EXPORT MemberLink* GCAddMember(GCContext context, ObjectBlock* owner, ObjectBlock* target,
                                                 std::uint32_t kind, void* userData, GCMemberCallback callback);
// Assignment: drops the old liveness, calls back with event 1 and, for a
// tracking member with a target, takes the new target's liveness. Answers the
// callback's result (0 without a callback and for a null link).
CORVANE_COLLECTOR_EXPORT std::int32_t GCResetMember(MemberLink* link, ObjectBlock* target, void* argument);
// Reading: calls back with event 3 unless the tracked target is dead.
CORVANE_COLLECTOR_EXPORT void GCResolveMember(MemberLink* link, void* argument);
CORVANE_COLLECTOR_EXPORT void GCReleaseMember(MemberLink* link);
CORVANE_COLLECTOR_EXPORT void* GCRefObjectAlloc(std::size_t bytes);
CORVANE_COLLECTOR_EXPORT void* GCRefObjectAllocDebug(std::size_t bytes);
CORVANE_COLLECTOR_EXPORT void* GCMemberRefAlloc(std::size_t bytes);
CORVANE_COLLECTOR_EXPORT void GCRefObjectFree(void* memory);
CORVANE_COLLECTOR_EXPORT void GCRefObjectFreeDebug(void* memory);
CORVANE_COLLECTOR_EXPORT void GCMemberRefFree(void* memory);

// Entry points a collector offers that this one leaves empty. They take any
// arguments; the first two answer 0.
CORVANE_COLLECTOR_EXPORT std::int32_t GCAddLink(...);
CORVANE_COLLECTOR_EXPORT std::int32_t GCCreateEvent(...);
CORVANE_COLLECTOR_EXPORT void GCCaptureHook(...);
CORVANE_COLLECTOR_EXPORT void GCCleanup(...);
CORVANE_COLLECTOR_EXPORT void GCConstructorHook(...);
CORVANE_COLLECTOR_EXPORT void GCDestructorHook(...);
CORVANE_COLLECTOR_EXPORT void GCDetach(...);
CORVANE_COLLECTOR_EXPORT void GCReleaseEvent(...);
CORVANE_COLLECTOR_EXPORT void GCReleaseHook(...);
CORVANE_COLLECTOR_EXPORT void GCReleaseLink(...);
CORVANE_COLLECTOR_EXPORT void GCResetLink(...);
CORVANE_COLLECTOR_EXPORT void GCReuseObject(...);
CORVANE_COLLECTOR_EXPORT void GCShowBlocks(...);
CORVANE_COLLECTOR_EXPORT void GCTrace(...);

}  // extern "C"

namespace Processor {

inline constexpr GCContext kCollectorHandle = 1;
inline constexpr std::uint32_t kOwningMember = 5;
inline constexpr std::uint32_t kTrackingMember = 7;

// Events a member callback answers.
inline constexpr std::uint32_t kMemberAssign = 1;   // argument: MemberAssignArgs
inline constexpr std::uint32_t kMemberDrop = 2;     // argument: none
inline constexpr std::uint32_t kMemberResolve = 3;  // argument: MemberResolveArgs

// Argument record of an assignment: the member stores `target` (whose
// reference the caller has already added for an owning member) and hands its
// previous target back through `previous`.
struct MemberAssignArgs {
  void* target;
  void* targetCore;
  void* previous;
};

// Argument record of a read: in/out strong pointer.
struct MemberResolveArgs {
  void* strong;
};

}  // namespace Processor
