/*
 * Reads and writes single registry values by name and hands their data on as the kind the caller
 * wants. A read by path opens the root, then the key, then the value, and stops at the first
 * error, which goes back unchanged. Typed access ends in Obtain, which compares kinds and converts
 * nothing.
 */
#include "core/common/registry/reg_values.h"

#include <memory>

#include "messages/core_common_registry.h"

namespace Common {
namespace {

Error Mismatch(const ErrorLocation& where) { return Error(where, kRegValueTypeMismatch, Msg::RegValueTypeMismatch); }

// On a mismatch out keeps its old content. A 64-bit number does not fit a 32-bit out, however
// small it is.
template <typename T>
Error Obtain(const RegValueData& data, T& out, const ErrorLocation& where) {
  const T* held = std::get_if<T>(&data);
  if (!held) return Mismatch(where);
  out = *held;
  return {};
}

}  // namespace

Error RegistryObtainVariable(const RegValueData& data, std::u16string& out) { return Obtain(data, out, CORVANE_HERE); }

Error RegistryObtainVariable(const RegValueData& data, std::vector<std::u16string>& out) {
  return Obtain(data, out, CORVANE_HERE);
}

Error RegistryObtainVariable(const RegValueData& data, std::vector<std::uint8_t>& out) {
  return Obtain(data, out, CORVANE_HERE);
}

Error RegistryReadValue(RegKey& key, const std::u16string& name, std::uint32_t& out) {
  RegValueData data;
  Error error = GetRegistryValue(key, name, data);
  if (error.HasError()) return error;
  return Obtain(data, out, CORVANE_HERE);
}

Error GetRegistryValue(RegKey& key, const std::u16string& name, RegValueData& data) {
  std::unique_ptr<RegValue> value;
  Error error = key.OpenValue(name, value);
  if (error.HasError()) return error;
  return value->GetValue(data, false);
}

Error SetRegistryValue(RegKey& key, const std::u16string& name, const RegValueData& data) {
  std::unique_ptr<RegValue> value;
  Error error = key.OpenValue(name, value);
  // Whatever made the open fail, creation is tried next, and its error is the one the caller sees.
  if (error.HasError() || !value) {
    error = key.CreateValue(name, value);
    if (error.HasError()) return error;
  }
  return value->SetValue(data, false);
}

Error OpenRegistryKeyByPath(Windows::HKEY root, const std::u16string& path, std::unique_ptr<RegKey>& key,
                            bool readOnly) {
  // Cleared first, so that a root that fails to open does not leave the caller with the key from
  // an earlier call.
  key.reset();
  std::unique_ptr<RegKey> top;
  Error error = CreateWindowsRegistryRoot(root, readOnly, top);
  if (error.HasError()) return error;
  return top->OpenSubkey(path, key);
}

Error GetRegistryValueByPath(Windows::HKEY root, const std::u16string& path, const std::u16string& name,
                             RegValueData& data) {
  std::unique_ptr<RegKey> key;
  Error error = OpenRegistryKeyByPath(root, path, key, true);
  if (error.HasError()) return error;
  return GetRegistryValue(*key, name, data);
}

}  // namespace Common
