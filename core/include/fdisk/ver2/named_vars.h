// Typed named variables: the property bag of every engine object and the
// parameter bag of every engine request. A value keeps its exact C++ type; a
// read under another type is refused, with no conversion between integer
// widths, signedness, enumerations or text kinds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "core/include/fdisk/ver2/fdisk_error.h"

namespace Fdisk::NamedVars {

// A 32-bit "unsigned long" value (ids, type bytes, counts). On Linux the C++
// `unsigned long` is 64 bits wide, so the engine's 32-bit values of that kind
// get a type of their own that never matches `unsigned int`.
struct ULong {
  std::uint32_t value = 0;
  constexpr ULong() = default;
  constexpr ULong(std::uint32_t v) : value(v) {}  // NOLINT: converts on purpose
  constexpr operator std::uint32_t() const { return value; }
};

class Error : public Fdisk::Error {
 public:
  explicit Error(Common::Error e) : Fdisk::Error(std::move(e)) {}
};

// Errors are built out of line so that this header needs no message table.
Common::Error MakeReadOnlyError(const char* function);
Common::Error MakeBadCastError(const char* function);
Common::Error MakeMissingError(const char* function);

// The name of a variable and the access word that Set gives a new variable
// made under it; access 1 makes the variable read-only.
struct VarKey {
  std::string name;
  std::int32_t access = 0;
};

inline constexpr std::int32_t kReadOnly = 1;

class VarBase {
 public:
  VarBase(std::string name, std::int32_t access) : name_(std::move(name)), access_(access) {}
  virtual ~VarBase() = default;
  virtual std::unique_ptr<VarBase> Clone() const = 0;
  virtual const std::type_info& TypeId() const = 0;
  virtual const void* ValueAddress() const = 0;

  const std::string& Name() const { return name_; }
  std::int32_t Access() const { return access_; }
  bool IsReadOnly() const { return access_ == kReadOnly; }

 protected:
  VarBase(const VarBase&) = default;

 private:
  std::string name_;
  std::int32_t access_ = 0;
};

template <typename T>
class VarT final : public VarBase {
 public:
  VarT(std::string name, T value) : VarBase(std::move(name), 0), value_(std::move(value)) {}
  VarT(std::string name, std::int32_t access, T value) : VarBase(std::move(name), access), value_(std::move(value)) {}
  VarT(const VarT&) = default;

  std::unique_ptr<VarBase> Clone() const override { return std::make_unique<VarT>(*this); }
  const std::type_info& TypeId() const override { return typeid(T); }
  const void* ValueAddress() const override { return &value_; }
  const T& Value() const { return value_; }

 private:
  T value_;
};

// Holds exactly one typed variable, never none.
class Var {
 public:
  Var() : held_(std::make_unique<VarT<int>>(std::string(), 0)) {}
  Var(const Var& other) : held_(other.held_->Clone()) {}
  // Copying a whole variable (as a container copy does) is not an update.
  Var& operator=(const Var& other) {
    if (this != &other) held_ = other.held_->Clone();
    return *this;
  }
  virtual ~Var() = default;

  // Replaces the value, keeping the name; the new variable is writable.
  template <typename T>
  Var& operator=(const T& value) {
    if (held_->IsReadOnly()) throw Error(MakeReadOnlyError("Fdisk::NamedVars::Var::operator ="));
    auto fresh = std::make_unique<VarT<T>>(held_->Name(), 0, value);
    held_ = std::move(fresh);
    return *this;
  }

  // Holds a copy of another variable: its name, access word, type and value.
  Var& operator=(const VarBase& other) {
    if (held_->IsReadOnly()) throw Error(MakeReadOnlyError("Fdisk::NamedVars::Var::operator ="));
    auto fresh = other.Clone();
    held_ = std::move(fresh);
    return *this;
  }

  template <typename T>
  T As() const {
    if (held_->TypeId() != typeid(T)) throw Error(MakeBadCastError("Fdisk::NamedVars::Var::operator T"));
    return *static_cast<const T*>(held_->ValueAddress());
  }
  template <typename T>
  explicit operator T() const {
    return As<T>();
  }

  const VarBase& Held() const { return *held_; }

 private:
  std::unique_ptr<VarBase> held_;
};

template <typename Map>
class VarContainer {
 public:
  VarContainer() = default;
  VarContainer(const VarContainer&) = default;
  VarContainer& operator=(const VarContainer&) = default;
  virtual ~VarContainer() = default;

  bool Has(const std::string& name) const { return vars_.find(name) != vars_.end(); }
  bool Has(const VarKey& key) const { return Has(key.name); }

  template <typename T>
  T Get(const std::string& name) const {
    auto it = vars_.find(name);
    if (it == vars_.end()) throw Error(MakeMissingError("Fdisk::NamedVars::VarContainer::Get"));
    return it->second.template As<T>();
  }
  template <typename T>
  T Get(const VarKey& key) const {
    return Get<T>(key.name);
  }

  // Creates or replaces the variable. A read-only variable is left as it was
  // and the refusal is returned, not thrown.
  template <typename T>
  Common::Error Set(const VarKey& key, const T& value) {
    auto it = vars_.find(key.name);
    if (it == vars_.end()) {
      VarT<T> made(key.name, key.access, value);
      vars_[key.name] = static_cast<const VarBase&>(made);
      return Common::Error();
    }
    if (it->second.Held().IsReadOnly()) return MakeReadOnlyError("Fdisk::NamedVars::VarContainer::Set");
    it->second = value;
    return Common::Error();
  }
  template <typename T>
  Common::Error Set(const std::string& name, const T& value) {
    return Set(VarKey{name, 0}, value);
  }
  template <typename T>
  Common::Error Set(const char* name, const T& value) {
    return Set(VarKey{name, 0}, value);
  }

  const Map& Entries() const { return vars_; }
  std::size_t Size() const { return vars_.size(); }

 private:
  Map vars_;
};

using Bag = VarContainer<std::map<std::string, Var>>;

}  // namespace Fdisk::NamedVars

// The template's own name, for code that spells it out.
template <typename T>
using FdiskNamedVarsVarT = Fdisk::NamedVars::VarT<T>;
