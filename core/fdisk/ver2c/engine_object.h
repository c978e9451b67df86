// The two bases of engine objects: a process-wide id and a named-variable bag.
#pragma once

#include <cstdint>

#include "core/include/fdisk/ver2/named_vars.h"

namespace Fdisk {

// Ids of engine objects. 0 names no object.
using ObjectId = std::uint32_t;

class IdObject {
 public:
  IdObject() : id_(NextId()) {}
  explicit IdObject(ObjectId id) : id_(id) {}
  IdObject(const IdObject&) = default;
  IdObject& operator=(const IdObject&) = default;
  virtual ~IdObject() = default;

  ObjectId GetId() const { return id_; }
  void SetId(ObjectId id) { id_ = id; }
  // Two objects are the same object when their ids are equal.
  bool operator==(const IdObject& other) const { return id_ == other.id_; }

  // Draws the next id of the process-wide counter (the first is 1). Ids are
  // never reused, so ascending ids are creation order.
  static ObjectId NextId();

 private:
  ObjectId id_;
};

class PropertyObject {
 public:
  PropertyObject() = default;
  PropertyObject(const PropertyObject&) = default;
  PropertyObject& operator=(const PropertyObject&) = default;
  virtual ~PropertyObject() = default;

  NamedVars::Bag& Properties() { return properties_; }
  const NamedVars::Bag& Properties() const { return properties_; }

 private:
  NamedVars::Bag properties_;
};

// Engine trace lines: level 1, category 16, below the default threshold.
void TraceF(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same at level 1 with another category (the MBR and GPT lines).
void TraceCategoryF(std::uint32_t category, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TraceError(const Common::Error& error);

}  // namespace Fdisk
