// One firmware variable: its value read from the firmware, a new value
// written, the variable deleted. The firmware is reached through the native
// functions of "ntdll.dll", looked up by name when first needed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/guid.h"

namespace Uefi {

// Attributes of the variables the program creates: non-volatile, boot-service
// and runtime access.
inline constexpr std::uint32_t kNewVariableAttributes = 7;

// EFI_GLOBAL_VARIABLE, the vendor of Boot####, BootOrder and BootCurrent
// (parsed from its text at start-up).
const Common::Guid& EfiGlobalVariableGuid();

class Variable {
 public:
  virtual ~Variable() = default;
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

  // Makes the value present: read from the firmware the first time, kept
  // afterwards (a value read or written once is not read again).
  virtual Common::Error Read() = 0;
  // Writes the present value; an empty value deletes the variable.
  virtual Common::Error Save() = 0;

  // Reads, then hands out the value; the address stays valid until the value
  // changes. On failure the outputs are untouched.
  Common::Error GetData(const std::uint8_t*& data, std::uint32_t& size);
  // False only when the read finds no such variable (0x12F0008); any other
  // failure counts as existing.
  bool Exists();
  // The value becomes a copy of the bytes, then it is saved.
  Common::Error Write(const std::uint8_t* data, std::uint32_t size);
  // The value becomes empty, then it is saved.
  Common::Error Delete();

  const std::u16string& Name() const { return name_; }
  const Common::Guid& Vendor() const { return vendor_; }
  std::uint32_t Attributes() const { return attributes_; }
  bool IsPresent() const { return present_; }
  const std::vector<std::uint8_t>& Value() const { return value_; }

 protected:
  Variable(const Common::Guid& vendor, std::u16string name, std::uint32_t attributes)
      : vendor_(vendor), name_(std::move(name)), attributes_(attributes) {}

  bool present_ = false;
  std::vector<std::uint8_t> value_;
  Common::Guid vendor_;
  std::u16string name_;
  std::uint32_t attributes_;
};

// The variable over the native firmware-variable calls.
class WindowsVariable final : public Variable {
 public:
  WindowsVariable(const Common::Guid& vendor, std::u16string name, std::uint32_t attributes)
      : Variable(vendor, std::move(name), attributes) {}
  Common::Error Read() override;
  Common::Error Save() override;
};

// A new variable object with an empty value that is not present; nothing is read.
std::shared_ptr<Variable> CreateVariable(const Common::Guid& vendor, const std::u16string& name,
                                         std::uint32_t attributes);

}  // namespace Uefi
