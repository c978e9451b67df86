// Reads of required and optional parameters from a named-variable bag.
#pragma once

#include <string>

#include "core/include/fdisk/ver2/named_vars.h"

namespace Fdisk::NamedVars {

// A required parameter: a missing name fails with 0x101C03 "Object 'Variable'
// cannot be found." (thrown as Fdisk::Error), a value of another type with 0x100802.
Common::Error MakeVariableNotFoundError();

template <typename T, typename M>
T GetVerified(const VarContainer<M>& bag, const std::string& name) {
  if (!bag.Has(name)) throw Fdisk::Error(MakeVariableNotFoundError());
  return bag.template Get<T>(name);
}
template <typename T, typename M>
T GetVerified(const VarContainer<M>& bag, const VarKey& key) {
  return GetVerified<T>(bag, key.name);
}

// An optional parameter: absent yields the default; present under another
// type still fails with 0x100802.
template <typename T, typename M>
T GetOrDefault(const VarContainer<M>& bag, const std::string& name, const T& fallback) {
  if (bag.Has(name)) return bag.template Get<T>(name);
  return fallback;
}
template <typename T, typename M>
T GetOrDefault(const VarContainer<M>& bag, const VarKey& key, const T& fallback) {
  return GetOrDefault<T>(bag, key.name, fallback);
}

}  // namespace Fdisk::NamedVars
