// A value-level wrapper over the registry: bound to one root key and one
// registry view, every operation names a key path below the root, opens that
// key for the single call with the least access the call needs and closes it
// again, so no handle is held between calls. It raises no errors: operations
// give false, a default, a size of 0 or a registry error code.
#pragma once

#include <cstdint>
#include <string>

#include "core/platform/registry/registry_api.h"

namespace Windows {

using HKEY = PlatformReg::HKEY;

class Registry {
 public:
  // View mode 1 or 2: the 64-bit view; 3: the 32-bit view; any other: the
  // process's own view (no view bit).
  Registry(HKEY root, int viewMode);

  HKEY Root() const { return root_; }
  std::uint32_t ViewBits() const { return view_; }

  // `error` receives the registry error code of the open or create call.
  bool CreateKey(const std::u16string& path, std::uint32_t options, const PlatformReg::SecurityDescriptor* security,
                 long* error) const;
  bool OpenKey(const std::u16string& path, std::uint32_t options, bool readOnly, long* error) const;
  // Deletes the key and every key below it, the last subkey first.
  bool DeleteKey(const std::u16string& path, bool* notFound) const;
  // False with `notFound` clear when the key cannot be opened.
  bool DeleteValue(const std::u16string& path, const std::u16string& name, bool* notFound) const;
  bool EnumKey(const std::u16string& path, std::uint32_t index, std::u16string& name) const;
  bool EnumValue(const std::u16string& path, std::uint32_t index, std::u16string& name, std::uint32_t* type,
                 std::uint32_t* dataSize) const;
  // Size and type only. False with `notFound` clear when the key cannot be opened.
  bool QueryValue(const std::u16string& path, const std::u16string& name, std::uint32_t* size, std::uint32_t* type,
                  bool* notFound) const;
  // `size` holds the buffer's size and receives the value's.
  bool ReadValue(const std::u16string& path, const std::u16string& name, void* buffer, std::uint32_t* size,
                 std::uint32_t* type) const;
  // Creates the key when it is missing.
  bool WriteValue(const std::u16string& path, const std::u16string& name, const void* data, std::uint32_t size,
                  std::uint32_t type) const;

  // The value's size (0 when missing); the data is copied only when it fits.
  std::uint32_t GetBinary(const std::u16string& path, const std::u16string& name, void* buffer,
                          std::uint32_t bufferSize) const;
  std::u16string GetString(const std::u16string& path, const std::u16string& name,
                           const std::u16string& defaultValue) const;
  // As GetString; an expandable string (type 2) has its %NAME% parts expanded.
  std::u16string GetExpandedString(const std::u16string& path, const std::u16string& name,
                                   const std::u16string& defaultValue) const;
  // The value when its data is exactly 4 bytes long, whatever its type; else the default.
  std::uint32_t GetDword(const std::u16string& path, const std::u16string& name, std::uint32_t defaultValue) const;
  bool SetDword(const std::u16string& path, const std::u16string& name, std::uint32_t value) const;
  // The characters, 2 bytes each, without a terminating zero.
  bool SetString(const std::u16string& path, const std::u16string& name, const std::u16string& text,
                 std::uint32_t type) const;

 private:
  HKEY root_;
  std::uint32_t view_;
};

// Deletes a key that its permissions protect: plain deletion first; then the
// caller takes ownership, grants itself full access and deletes again, walking
// the subkeys with the same procedure when the key still holds some. Returns
// the registry error code, 0 on success.
long DeleteKeyForced(HKEY parent, const std::u16string& path, std::uint32_t viewFlags);

}  // namespace Windows
