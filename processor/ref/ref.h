// The processor's object model. Every processor object is a set of interfaces
// over one reference-counted core (RefObject, a virtual base of every
// interface). Interfaces are named by 32-bit identifiers, each answered by the
// interface's meta-class, made once on first request. Objects refer to one
// another through member links kept by the collector: an owning link holds a
// reference to its target, a tracking (weak) link yields the target only while
// it lives. Processor singletons are kept in one registry until shutdown.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/sync.h"
#include "processor/ref/collector.h"

namespace Processor {

class MetaClass;

// The collector handle, attached once on first need (GCAttach(null)).
GCContext CollectorHandle();

// A query result: an interface part of an object and that interface's
// meta-class; {null, null} when the object does not have the interface.
struct InterfacePair {
  void* object = nullptr;
  MetaClass* meta = nullptr;
};

// The core of every processor object. The count starts at 1; the last
// Release calls OnLastRelease, which marks the object dead for tracking links
// and destroys it. Memory comes from the collector's allocation functions.
class RefObject {
 public:
  RefObject() = default;
  RefObject(const RefObject&) = delete;
  RefObject& operator=(const RefObject&) = delete;
  virtual ~RefObject();
  virtual void OnLastRelease();

  void AddRef() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // Adds a reference only while the count is above 0.
  bool TryAddRef() noexcept;
  void Release() noexcept;
  std::int32_t RefCount() const noexcept { return count_.load(std::memory_order_relaxed); }

  // The object's collector record, made on first need.
  ObjectBlock* CollectorRecord();

  static void* operator new(std::size_t bytes);
  static void operator delete(void* memory) noexcept;

 private:
  std::atomic<std::int32_t> count_{1};
  std::atomic<ObjectBlock*> record_{nullptr};
};

// A counted object that is never asked for interfaces.
class RefObjectPublic : public virtual RefObject {};

// The base of every interface. A class that implements several interfaces
// still has one core. QueryInterface answers another interface of the same
// object with a new reference, or the empty pair.
class Interface : public virtual RefObject {
 public:
  virtual InterfacePair QueryInterface(std::uint32_t id);
};

// Throws the engine error "Attempt to use null reference." (0x10001).
[[noreturn]] void RaiseNullReferenceException();

// The core of an object through any of its parts (null for null).
template <class T>
RefObject* CoreOf(T* object) {
  return object ? static_cast<RefObject*>(object) : nullptr;
}

// Releases an interface pointer variable and clears it; null is ignored.
template <class T>
void InterfacePtrRelease(T*& object) {
  if (RefObject* core = CoreOf(object)) core->Release();
  object = nullptr;
}

// An owned reference to an object part of type T.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  // Takes over one reference the caller holds.
  static Ref Adopt(T* object) {
    Ref r;
    r.p_ = object;
    return r;
  }
  // Adds a reference of its own.
  static Ref Share(T* object) {
    if (RefObject* core = CoreOf(object)) core->AddRef();
    return Adopt(object);
  }
  Ref(const Ref& other) : p_(other.p_) {
    if (RefObject* core = CoreOf(p_)) core->AddRef();
  }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U>
  Ref(Ref<U>&& other) noexcept : p_(other.Detach()) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { InterfacePtrRelease(p_); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* Detach() { return std::exchange(p_, nullptr); }
  void reset() { InterfacePtrRelease(p_); }

 private:
  T* p_ = nullptr;
};

template <class T, class... Args>
Ref<T> MakeRef(Args&&... args) {
  return Ref<T>::Adopt(new T(std::forward<Args>(args)...));
}

// Visitor of an interface's bases (MetaClass::VisitBases).
class MetaClassVisitor {
 public:
  virtual ~MetaClassVisitor() = default;
  // True stops the walk.
  virtual bool Visit(const InterfacePair& base) = 0;
};

// One per interface; `object` arguments point at the interface part.
class MetaClass {
 public:
  MetaClass();
  virtual ~MetaClass() = default;
  MetaClass(const MetaClass&) = delete;
  MetaClass& operator=(const MetaClass&) = delete;

  virtual std::uint32_t GetInterfaceId() const = 0;
  virtual std::string Name() const { return {}; }
  // The object itself (with a new reference) for the own identifier, else the
  // object's QueryInterface; the empty pair for a null object.
  virtual InterfacePair Query(void* object, std::uint32_t id) = 0;
  // Only the own identifier; a null object gives {null, this}.
  virtual InterfacePair Cast(void* object, std::uint32_t id) = 0;
  virtual RefObject* ToRefObject(void* object) = 0;
  virtual RefObject* ToInterface(void* object) { return ToRefObject(object); }
  // Hands {base part, base meta-class} to the visitor, then the base's bases.
  // True when the visitor stopped the walk.
  virtual bool VisitBases(void* object, MetaClassVisitor& visitor) = 0;
  void AddRef(void* object) {
    if (RefObject* core = ToRefObject(object)) core->AddRef();
  }
  bool TryAddRef(void* object) {
    RefObject* core = ToRefObject(object);
    return core && core->TryAddRef();
  }
  void Release(void* object) {
    if (RefObject* core = ToRefObject(object)) core->Release();
  }

  MetaClass* next = nullptr;  // registry of every meta-class, newest first
};

namespace detail {
// Creates the meta-class in `slot` once, under the meta-class lock, and links
// it into the registry, which clears the slot when it deletes the meta-class.
MetaClass* MakeMetaClassOnce(std::atomic<MetaClass*>& slot, MetaClass* (*make)());
}  // namespace detail

// An interface declares:
//   static constexpr std::uint32_t kInterfaceId;
//   static constexpr const char* kInterfaceName;
//   using BaseInterface = <its processor base interface> or void;
template <class T>
class InterfaceMetaClass final : public MetaClass {
 public:
  static InterfaceMetaClass* Instance() {
    MetaClass* made = slot_.load(std::memory_order_acquire);
    if (!made) made = detail::MakeMetaClassOnce(slot_, [] { return static_cast<MetaClass*>(new InterfaceMetaClass); });
    return static_cast<InterfaceMetaClass*>(made);
  }

  std::uint32_t GetInterfaceId() const override { return T::kInterfaceId; }
  std::string Name() const override { return T::kInterfaceName; }
  InterfacePair Query(void* object, std::uint32_t id) override {
    if (!object) return {};
    if (id == T::kInterfaceId) {
      AddRef(object);
      return {object, this};
    }
    return static_cast<Interface*>(static_cast<T*>(object))->QueryInterface(id);
  }
  InterfacePair Cast(void* object, std::uint32_t id) override {
    if (!object) return {nullptr, this};
    if (id != T::kInterfaceId) return {};
    AddRef(object);
    return {object, this};
  }
  RefObject* ToRefObject(void* object) override { return CoreOf(static_cast<T*>(object)); }
  bool VisitBases(void* object, MetaClassVisitor& visitor) override {
    using Base = typename T::BaseInterface;
    if constexpr (std::is_void_v<Base>) {
      return false;
    } else {
      Base* base = object ? static_cast<Base*>(static_cast<T*>(object)) : nullptr;
      InterfaceMetaClass<Base>* meta = InterfaceMetaClass<Base>::Instance();
      if (visitor.Visit({base, meta})) return true;
      return meta->VisitBases(base, visitor);
    }
  }

 private:
  InterfaceMetaClass() = default;
  static inline std::atomic<MetaClass*> slot_{nullptr};
};

// The pair for interface T of an object part that the class knows it has,
// with a new reference (for QueryInterface implementations).
template <class T>
InterfacePair AnswerAs(T* part) {
  CoreOf(part)->AddRef();
  return {static_cast<void*>(part), InterfaceMetaClass<T>::Instance()};
}

// A typed query: the object's interface T with a new reference, or null.
template <class T>
Ref<T> QueryAs(Interface* object) {
  if (!object) return {};
  InterfacePair pair = object->QueryInterface(T::kInterfaceId);
  if (!pair.object) return {};
  InterfaceMetaClass<T>* own = InterfaceMetaClass<T>::Instance();
  if (pair.meta == own) return Ref<T>::Adopt(static_cast<T*>(pair.object));
  // Another meta-class answered: convert with it and drop the intermediate reference.
  InterfacePair cast = pair.meta ? pair.meta->Cast(pair.object, T::kInterfaceId) : InterfacePair{};
  if (pair.meta) pair.meta->Release(pair.object);
  return cast.object ? Ref<T>::Adopt(static_cast<T*>(cast.object)) : Ref<T>();
}

// Member links. A member's address is handed to the collector, so members
// neither copy nor move. The target's core is reached through its virtual base.
template <class T, std::uint32_t Kind>
class Member {
 public:
  explicit Member(T* target = nullptr)
      : link_(GCAddMember(CollectorHandle(), nullptr, nullptr, Kind, this, &Member::Callback)) {
    if (target) Assign(target);
  }
  ~Member() {
    Assign(nullptr);
    GCReleaseMember(link_);
  }
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  // Points the member at a new target (or none). An owning member takes a
  // reference to the new target and releases the old one outside the lock.
  void Assign(T* target) {
    if (Kind == kOwningMember && target) CoreOf(target)->AddRef();
    MemberAssignArgs args{target, CoreOf(target), nullptr};
    GCResetMember(link_, Kind == kTrackingMember ? RecordFor(target) : nullptr, &args);
    if (Kind == kOwningMember && args.previous) static_cast<RefObject*>(args.previous)->Release();
  }
  // The target with a new reference, or null (a tracking member whose target
  // has been released).
  Ref<T> Resolve() const {
    MemberResolveArgs args{nullptr};
    GCResolveMember(link_, &args);
    return Ref<T>::Adopt(static_cast<T*>(args.strong));
  }

 private:
  static ObjectBlock* RecordFor(T* target) {
    return target && Kind == kTrackingMember ? CoreOf(target)->CollectorRecord() : nullptr;
  }
  static std::int32_t Callback(void* user, std::uint32_t event, void* argument) {
    auto* self = static_cast<Member*>(user);
    switch (event) {
      case kMemberAssign: {
        auto* args = static_cast<MemberAssignArgs*>(argument);
        // A tracking member's old target may be gone: only an owning member
        // hands its previous target back (it holds the reference to release).
        args->previous = Kind == kOwningMember ? CoreOf(self->target_) : nullptr;
        self->target_ = static_cast<T*>(args->target);
        return 0;
      }
      case kMemberDrop: {
        MemberAssignArgs none{nullptr, nullptr, nullptr};
        GCResetMember(self->link_, nullptr, &none);
        if (Kind == kOwningMember && none.previous) static_cast<RefObject*>(none.previous)->Release();
        return 0;
      }
      case kMemberResolve: {
        auto* args = static_cast<MemberResolveArgs*>(argument);
        T* target = self->target_;
        if (target) {
          if (Kind == kOwningMember) CoreOf(target)->AddRef();
          else if (!CoreOf(target)->TryAddRef()) target = nullptr;
        }
        T* before = static_cast<T*>(args->strong);
        args->strong = target;
        InterfacePtrRelease(before);
        return 0;
      }
      default:
        return 0;
    }
  }

  MemberLink* link_;
  T* target_ = nullptr;  // written and read under the collector lock
};

template <class T>
using OwningMember = Member<T, kOwningMember>;
template <class T>
using TrackingMember = Member<T, kTrackingMember>;

// Processor singletons are registered here; the registry holds a reference to
// each until the object model shuts down.
class SingletonNode : public virtual RefObject {
 public:
  SingletonNode() = default;
  ~SingletonNode() override = default;

 private:
  friend class SingletonRegistry;
  friend void RegisterSingleton(SingletonNode* node);
  OwningMember<SingletonNode> previous_;
  OwningMember<SingletonNode> next_;
};

class SingletonRegistry {
 public:
  // Under the registry lock: takes the node out of the list; the list's
  // references come back through `dropped` for release outside the lock.
  static void Unlink(SingletonNode* node, std::vector<Ref<SingletonNode>>& dropped);
};

// Links a singleton in at the front (nothing once the registry is shut down).
void RegisterSingleton(SingletonNode* node);
// Unlinks every singleton, releasing the registry's references, and marks the
// registry shut down. Run at exit; tests call it to start afresh
// (ReopenSingletonsForTest makes the registry live again).
void ShutdownSingletons();
void ReopenSingletonsForTest();

// A process-wide processor object, made on first use and kept by the
// registry. T derives from Singleton<T> and has a default constructor.
template <class T>
class Singleton : public SingletonNode {
 public:
  // The instance with a new reference.
  static Ref<T> Instance() {
    Common::RecursiveLock::Guard hold(&lock_);
    if (instance_) {
      CoreOf(instance_)->AddRef();
      return Ref<T>::Adopt(instance_);
    }
    T* made = nullptr;
    try {
      made = new T;
    } catch (...) {
      GCCaptureHook();
      throw;
    }
    RegisterSingleton(made);
    instance_ = made;  // published once complete
    return Ref<T>::Adopt(made);
  }
  // The instance, or the null-reference error when none can be made.
  static Ref<T> Require() {
    Ref<T> instance = Instance();
    if (!instance) RaiseNullReferenceException();
    return instance;
  }

 protected:
  // The last reference: unless Instance handed the object out again in the
  // meantime, forget it and destroy it.
  void OnLastRelease() override {
    {
      Common::RecursiveLock::Guard hold(&lock_);
      if (RefCount() != 0) return;
      if (instance_ == this) instance_ = nullptr;
    }
    RefObject::OnLastRelease();
  }

 private:
  static inline Common::RecursiveLock lock_;
  static inline T* instance_ = nullptr;
};

}  // namespace Processor
