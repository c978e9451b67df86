#include "processor/ref/collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using Processor::kOwningMember;
using Processor::kTrackingMember;

// A member as the collector sees it: it records the events it is called with
// and keeps a target address (no reference counting here).
struct RecordingMember {
  std::vector<std::uint32_t> events;
  void* target = nullptr;

  static std::int32_t Callback(void* user, std::uint32_t event, void* argument) {
    auto* self = static_cast<RecordingMember*>(user);
    self->events.push_back(event);
    if (event == Processor::kMemberAssign) {
      auto* args = static_cast<Processor::MemberAssignArgs*>(argument);
      args->previous = self->target;
      self->target = args->target;
    } else if (event == Processor::kMemberResolve) {
      static_cast<Processor::MemberResolveArgs*>(argument)->strong = self->target;
    }
    return 7;
  }
};

// Reads a member the way an owner does: null unless the callback answered.
void* Resolve(MemberLink* link) {
  Processor::MemberResolveArgs args{nullptr};
  GCResolveMember(link, &args);
  return args.strong;
}

void Assign(MemberLink* link, ObjectBlock* record, void* target) {
  Processor::MemberAssignArgs args{target, target, nullptr};
  EXPECT_EQ(GCResetMember(link, record, &args), 7);
}

TEST(CollectorTest, AttachAndTheEmptyEntryPoints) {
  EXPECT_EQ(GCAttach(nullptr), 1u);
  EXPECT_EQ(GCAddLink(1, 2, 3), 0);
  EXPECT_EQ(GCCreateEvent(), 0);
  GCCaptureHook(nullptr, 5);
  GCCaptureHook();
  GCTrace("x");
  EXPECT_EQ(GCResetMember(nullptr, nullptr, nullptr), 0);
  GCResolveMember(nullptr, nullptr);
  GCReleaseMember(nullptr);
  EXPECT_TRUE(GCReleaseObject(nullptr, 1));
}

TEST(CollectorTest, OwningMemberResolvesWhateverHappenedToTheTarget) {
  int object = 0;
  ObjectBlock* target = GCAddObject(1, nullptr, &object);
  RecordingMember member;
  MemberLink* link = GCAddMember(1, nullptr, target, kOwningMember, &member, RecordingMember::Callback);
  EXPECT_EQ(link->liveness, nullptr);  // owning members never look at liveness
  EXPECT_EQ(target->liveness.load(), nullptr);
  Assign(link, target, &object);
  EXPECT_EQ(Resolve(link), &object);
  EXPECT_TRUE(GCReleaseObject(target, 1));
  EXPECT_EQ(Resolve(link), &object);
  EXPECT_EQ(member.events, (std::vector<std::uint32_t>{1, 3, 3}));
  GCReleaseMember(link);
}

TEST(CollectorTest, TrackingMemberStopsResolvingOnceTheTargetIsReleased) {
  int object = 0;
  ObjectBlock* target = GCAddObject(1, nullptr, &object);
  RecordingMember member;
  MemberLink* link = GCAddMember(1, nullptr, target, kTrackingMember, &member, RecordingMember::Callback);
  ASSERT_NE(link->liveness, nullptr);
  EXPECT_EQ(link->liveness, target->liveness.load());
  EXPECT_EQ(link->liveness->count.load(), 2);  // the object's hold and the member's
  member.target = &object;
  EXPECT_EQ(Resolve(link), &object);
  // The record stays (free flag 0) while the liveness goes dead.
  EXPECT_TRUE(GCReleaseObject(target, 0));
  EXPECT_EQ(target->liveness.load(), nullptr);
  EXPECT_EQ(link->liveness->dead.load(), 1);
  EXPECT_EQ(Resolve(link), nullptr);
  EXPECT_EQ(member.events, (std::vector<std::uint32_t>{3}));  // no callback for the dead target
  GCReleaseMember(link);
  EXPECT_TRUE(GCReleaseObject(target, 1));
}

TEST(CollectorTest, TrackingMemberWithoutTargetResolvesThroughTheCallback) {
  RecordingMember member;
  MemberLink* link = GCAddMember(1, nullptr, nullptr, kTrackingMember, &member, RecordingMember::Callback);
  EXPECT_EQ(link->liveness, nullptr);
  EXPECT_EQ(Resolve(link), nullptr);

  // Assigned a target and then null again: no liveness is held afterwards.
  int object = 0;
  ObjectBlock* target = GCAddObject(1, nullptr, &object);
  Assign(link, target, &object);
  LivenessBlock* block = link->liveness;
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->count.load(), 2);
  Assign(link, nullptr, nullptr);
  EXPECT_EQ(link->liveness, nullptr);
  EXPECT_EQ(block->count.load(), 1);
  EXPECT_EQ(Resolve(link), nullptr);
  EXPECT_EQ(member.events, (std::vector<std::uint32_t>{3, 1, 1, 3}));
  GCReleaseMember(link);
  EXPECT_TRUE(GCReleaseObject(target, 1));
}

TEST(CollectorTest, ReleasingAnObjectWithoutLivenessOnlyFreesItsRecord) {
  ObjectBlock* kept = GCAddObjectDebug(1, nullptr, nullptr);
  EXPECT_TRUE(GCReleaseObject(kept, 0));  // nothing to mark, record kept
  EXPECT_EQ(kept->liveness.load(), nullptr);
  EXPECT_TRUE(GCReleaseObject(kept, 1));  // LeakSanitizer checks the record went
}

// The liveness block outlives every holder but the last, whichever order
// {object release, release of member A, reassignment of member B} comes in.
// Each step before the last checks the count that remains; ASan and LSan see
// a free that comes early, twice or never.
TEST(CollectorTest, TheLastHolderFreesTheLivenessBlock) {
  enum Step { kReleaseObject, kReleaseMemberA, kReassignMemberB };
  std::array<Step, 3> order{kReleaseObject, kReleaseMemberA, kReassignMemberB};
  do {
    int object = 0, other = 0;
    ObjectBlock* target = GCAddObject(1, nullptr, &object);
    ObjectBlock* otherRecord = GCAddObject(1, nullptr, &other);
    RecordingMember a, b;
    MemberLink* linkA = GCAddMember(1, nullptr, target, kTrackingMember, &a, RecordingMember::Callback);
    MemberLink* linkB = GCAddMember(1, nullptr, target, kTrackingMember, &b, RecordingMember::Callback);
    LivenessBlock* block = linkA->liveness;
    ASSERT_EQ(block->count.load(), 3);
    bool objectReleased = false;
    for (std::size_t i = 0; i < order.size(); ++i) {
      switch (order[i]) {
        case kReleaseObject:
          EXPECT_TRUE(GCReleaseObject(target, 1));
          objectReleased = true;
          break;
        case kReleaseMemberA:
          GCReleaseMember(linkA);
          linkA = nullptr;
          break;
        case kReassignMemberB:
          Assign(linkB, otherRecord, &other);
          break;
      }
      if (i + 1 < order.size()) {
        EXPECT_EQ(block->count.load(), static_cast<int>(order.size() - 1 - i)) << "step " << i;
        EXPECT_EQ(block->dead.load(), objectReleased ? 1 : 0);
      }
    }
    GCReleaseMember(linkB);
    EXPECT_TRUE(GCReleaseObject(otherRecord, 1));
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(CollectorTest, CallbacksMayCallTheCollectorAgain) {
  // The drop event of the member protocol: the member assigns itself null
  // from inside a callback, under the collector lock.
  struct Dropping {
    MemberLink* link = nullptr;
    int resets = 0;
    static std::int32_t Callback(void* user, std::uint32_t event, void* argument) {
      auto* self = static_cast<Dropping*>(user);
      if (event == Processor::kMemberResolve) {
        Processor::MemberAssignArgs none{nullptr, nullptr, nullptr};
        GCResetMember(self->link, nullptr, &none);
        static_cast<Processor::MemberResolveArgs*>(argument)->strong = nullptr;
      } else if (event == Processor::kMemberAssign) {
        ++self->resets;
      }
      return 0;
    }
  } member;
  member.link = GCAddMember(1, nullptr, nullptr, kTrackingMember, &member, Dropping::Callback);
  EXPECT_EQ(Resolve(member.link), nullptr);
  EXPECT_EQ(member.resets, 1);
  GCReleaseMember(member.link);
}

// Two threads: one resolves tracking members while the other releases their
// targets. Every read either sees the live target or nothing, and every block
// is freed once. Meant for the ThreadSanitizer build.
TEST(CollectorTest, ResolveAndReleaseOnTwoThreads) {
  constexpr int kRounds = 300;
  int object = 0;
  for (int round = 0; round < kRounds; ++round) {
    ObjectBlock* target = GCAddObject(1, nullptr, &object);
    RecordingMember member;
    member.target = &object;
    // The callback writes the record only; it runs under the collector lock.
    auto callback = [](void* user, std::uint32_t event, void* argument) -> std::int32_t {
      if (event == Processor::kMemberResolve)
        static_cast<Processor::MemberResolveArgs*>(argument)->strong = static_cast<RecordingMember*>(user)->target;
      return 0;
    };
    MemberLink* link = GCAddMember(1, nullptr, target, kTrackingMember, &member, callback);
    std::atomic<bool> go{false};
    std::thread releaser([&] {
      while (!go.load()) std::this_thread::yield();
      GCReleaseObject(target, 1);
    });
    go = true;
    bool sawDead = false;
    for (int i = 0; i < 1000 && !sawDead; ++i) {
      void* seen = Resolve(link);
      if (!seen) sawDead = true;
      else EXPECT_EQ(seen, &object);
    }
    releaser.join();
    EXPECT_EQ(Resolve(link), nullptr);
    GCReleaseMember(link);
  }
}

TEST(CollectorTest, AllocationFunctionsShareOneHeap) {
  void* a = GCRefObjectAlloc(24);
  void* b = GCMemberRefAlloc(0);
  void* c = GCRefObjectAllocDebug(8);
  ASSERT_TRUE(a && b && c);
  GCMemberRefFree(a);
  GCRefObjectFreeDebug(b);
  GCRefObjectFree(c);
}

}  // namespace
