/*
 * Checks the object model by counting: constructors and destructors move gAlive and gSingletons,
 * and RefCount shows how many references exist at each step. A table of cases runs on SampleImpl,
 * which offers two unrelated interface branches, and covers weak and counted links, queries and
 * meta-classes. The other tests race threads for one meta-class, catch the null-reference error
 * and follow singletons through shutdown. Both counters are process-wide, so an object left behind
 * would upset the counts read after it.
 */
#include "processor/ref/ref.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

using Processor::Ref;

int gAlive = 0;

class Sample : public virtual Processor::Interface {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x7E570001;
  static constexpr const char* kInterfaceName = "Sample";
  using BaseInterface = void;
  virtual int Value() = 0;
};

class Derived : public virtual Sample {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x7E570002;
  static constexpr const char* kInterfaceName = "Derived";
  using BaseInterface = Sample;
};

class Other : public virtual Processor::Interface {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x7E570003;
  static constexpr const char* kInterfaceName = "Other";
  using BaseInterface = void;
};

// Every branch inherits Interface virtually, so the object has one Interface part and one
// reference count, whichever branch a pointer came through.
class SampleImpl : public Derived, public Other {
 public:
  SampleImpl() { ++gAlive; }
  ~SampleImpl() override { --gAlive; }
  int Value() override { return 42; }
  // An answer carries a reference the caller must give back: one successful typed query takes the
  // count from 1 to 2. The empty pair carries none.
  Processor::InterfacePair QueryInterface(std::uint32_t id) override {
    if (id == Sample::kInterfaceId) return Processor::AnswerAs<Sample>(this);
    if (id == Derived::kInterfaceId) return Processor::AnswerAs<Derived>(this);
    if (id == Other::kInterfaceId) return Processor::AnswerAs<Other>(this);
    return {};
  }
};

// One row per rule of the object model's links and queries; each starts with
// a fresh object and ends with every reference given back.
TEST(ObjectModelTest, LinksAndQueries) {
  struct Case {
    const char* name;
    void (*run)();
  };
  const Case cases[] = {
      {"an object never linked is destroyed without a collector record",
       [] {
         auto* object = new SampleImpl;
         EXPECT_EQ(gAlive, 1);
         object->Release();
         EXPECT_EQ(gAlive, 0);
       }},
      {"a weak link resolves to null once its target is released",
       [] {
         auto* object = new SampleImpl;
         Processor::TrackingMember<Sample> weak(object);
         EXPECT_EQ(object->RefCount(), 1);  // a weak link holds no reference
         {
           // The strong reference has to end with this block. If it were still held at the Release
           // below, the count would only drop from 2 to 1 and gAlive would stay 1.
           Ref<Sample> strong = weak.Resolve();
           ASSERT_TRUE(strong);
           EXPECT_EQ(strong->Value(), 42);
           EXPECT_EQ(object->RefCount(), 2);
         }
         object->Release();
         EXPECT_EQ(gAlive, 0);
         EXPECT_FALSE(weak.Resolve());
       }},
      {"a counted link keeps its target alive until it lets go",
       [] {
         auto* object = new SampleImpl;
         // The count runs 1 from new, 2 with the link, 1 after Release and 0 after
         // Assign(nullptr), which is where the object is destroyed.
         auto counted = std::make_unique<Processor::OwningMember<Sample>>(object);
         EXPECT_EQ(object->RefCount(), 2);
         object->Release();
         EXPECT_EQ(gAlive, 1);
         EXPECT_EQ(counted->Resolve()->Value(), 42);
         counted->Assign(nullptr);
         EXPECT_EQ(gAlive, 0);
         EXPECT_FALSE(counted->Resolve());
       }},
      {"an unknown identifier gives the empty pair and leaves the count",
       [] {
         auto* object = new SampleImpl;
         Processor::InterfacePair pair = object->QueryInterface(0x12345678);
         EXPECT_EQ(pair.object, nullptr);
         EXPECT_EQ(pair.meta, nullptr);
         EXPECT_EQ(object->RefCount(), 1);
         EXPECT_FALSE(Processor::QueryAs<Sample>(nullptr));
         object->Release();
       }},
      {"a typed query answers the part with a new reference",
       [] {
         auto* object = new SampleImpl;
         // The query starts from the Sample part and must reach Other, which is neither a base of
         // Sample nor derived from it.
         Ref<Other> other = Processor::QueryAs<Other>(static_cast<Sample*>(object));
         ASSERT_TRUE(other);
         EXPECT_EQ(static_cast<Other*>(object), other.get());
         EXPECT_EQ(object->RefCount(), 2);
         other.reset();
         object->Release();
       }},
      {"a meta-class query defers a foreign identifier to the object",
       [] {
         auto* object = new SampleImpl;
         auto* meta = Processor::InterfaceMetaClass<Sample>::Instance();
         Sample* part = object;
         Processor::InterfacePair own = meta->Query(part, Sample::kInterfaceId);
         EXPECT_EQ(own.object, static_cast<void*>(part));
         EXPECT_EQ(own.meta, meta);
         Processor::InterfacePair other = meta->Query(part, Other::kInterfaceId);
         EXPECT_EQ(other.meta, Processor::InterfaceMetaClass<Other>::Instance());
         EXPECT_EQ(object->RefCount(), 3);
         // Cast answers only its own identifier; a null object gives {null, meta}.
         EXPECT_EQ(meta->Cast(part, Other::kInterfaceId).object, nullptr);
         EXPECT_EQ(meta->Cast(nullptr, 0).meta, meta);
         EXPECT_EQ(meta->Query(nullptr, Sample::kInterfaceId).meta, nullptr);
         // A plain pair releases nothing by itself, so each goes back through the meta-class that
         // came with it, taking the count from 3 to 1. TryAddRef and its Release go to 2 and back,
         // which leaves the last reference to object->Release().
         meta->Release(own.object);
         other.meta->Release(other.object);
         EXPECT_TRUE(meta->TryAddRef(part));
         meta->Release(part);
         object->Release();
       }},
      {"bases are visited up the interface chain",
       [] {
         auto* object = new SampleImpl;
         struct Collect : Processor::MetaClassVisitor {
           std::vector<std::uint32_t> ids;
           bool Visit(const Processor::InterfacePair& base) override {
             ids.push_back(base.meta->GetInterfaceId());
             return false;
           }
         } visitor;
         Derived* part = object;
         EXPECT_FALSE(Processor::InterfaceMetaClass<Derived>::Instance()->VisitBases(part, visitor));
         // The list holds Sample alone: the walk starts above Derived and does not report Derived
         // itself.
         EXPECT_EQ(visitor.ids, std::vector<std::uint32_t>{Sample::kInterfaceId});
         EXPECT_EQ(Processor::InterfaceMetaClass<Derived>::Instance()->Name(), "Derived");
         object->Release();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    // A failed ASSERT leaves only the lambda, so this check still runs and names the case that
    // left an object alive.
    EXPECT_EQ(gAlive, 0);
  }
}

// Used by one test only, so nothing here has asked for its meta-class before the threads start.
struct Late : public virtual Processor::Interface {
  static constexpr std::uint32_t kInterfaceId = 0x7E570009;
  static constexpr const char* kInterfaceName = "Late";
  using BaseInterface = void;
};

TEST(ObjectModelTest, OneMetaClassEvenUnderEightThreads) {
  std::vector<std::thread> threads;
  std::vector<Processor::MetaClass*> seen(8);
  // Holds the threads back until all eight exist, so that their first calls to Instance can
  // overlap. Each thread writes its own element of seen, and the joins come before the reading, so
  // seen needs no lock.
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = Processor::InterfaceMetaClass<Late>::Instance();
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<Processor::MetaClass*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0]->GetInterfaceId(), Late::kInterfaceId);
}

TEST(ObjectModelTest, NullReferenceError) {
  try {
    Processor::RaiseNullReferenceException();
    FAIL() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x10001u);
    EXPECT_EQ(e.GetText(), u"Attempt to use null reference.");
    EXPECT_EQ(e.Head()->FunctionName(), "Processor::RaiseNullReferenceException");
  }
}

int gSingletons = 0;

class Counter : public Processor::Singleton<Counter> {
 public:
  Counter() { ++gSingletons; }
  ~Counter() override { --gSingletons; }
  int calls = 0;
};

class Second : public Processor::Singleton<Second> {};

TEST(ObjectModelTest, SingletonsLiveInTheRegistryUntilShutdown) {
  {
    Ref<Counter> a = Counter::Instance();
    Ref<Counter> b = Counter::Instance();
    EXPECT_EQ(a.get(), b.get());
    ++a->calls;
    Ref<Second> other = Second::Instance();
  }
  // The registry still holds them.
  EXPECT_EQ(gSingletons, 1);
  // A newly made Counter would start with calls at 0, so the 1 shows that the instance from the
  // block above came back.
  EXPECT_EQ(Counter::Instance()->calls, 1);
  Processor::ShutdownSingletons();
  EXPECT_EQ(gSingletons, 0);
  // After shutdown an instance lives only as long as its users.
  {
    Ref<Counter> late = Counter::Instance();
    EXPECT_EQ(late->calls, 0);
    EXPECT_EQ(gSingletons, 1);
  }
  EXPECT_EQ(gSingletons, 0);
  Processor::ReopenSingletonsForTest();
  // No Counter is alive at this point, so the 1 below is an instance made by Require.
  Ref<Counter> again = Counter::Require();
  EXPECT_EQ(gSingletons, 1);
}

}  // namespace
