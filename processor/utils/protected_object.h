// An object that owns one lock: the commit, the progress store and the value
// pool derive from it or hold one. The lock is recursive for its owner.
#pragma once

#include <memory>

#include "core/common/sync.h"

namespace Processor {

class ProtectedObject {
 public:
  ProtectedObject();
  virtual ~ProtectedObject();
  ProtectedObject(const ProtectedObject&) = delete;
  ProtectedObject& operator=(const ProtectedObject&) = delete;

  void Lock() const { section_->Enter(); }
  void Unlock() const { section_->Leave(); }
  Common::CriticalSection* Section() const { return section_.get(); }

 private:
  std::unique_ptr<Common::CriticalSection> section_;
};

// Holds a protected object's lock for a scope.
class ProtectedLock {
 public:
  explicit ProtectedLock(const ProtectedObject& object) : object_(object) { object_.Lock(); }
  ~ProtectedLock() { object_.Unlock(); }
  ProtectedLock(const ProtectedLock&) = delete;
  ProtectedLock& operator=(const ProtectedLock&) = delete;

 private:
  const ProtectedObject& object_;
};

}  // namespace Processor
