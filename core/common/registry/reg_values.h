// Reading and writing one registry value by name, and taking a value's data
// as the kind the caller expects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/registry/reg_key.h"
#include "core/common/registry/win_reg.h"

namespace Common {

// A value of another kind than the one asked for.
inline constexpr MessageId kRegValueTypeMismatch = RegistryMessageId(0x83);

// The data as text, a list of texts or bytes; another kind gives
// kRegValueTypeMismatch.
Error RegistryObtainVariable(const RegValueData& data, std::u16string& out);
Error RegistryObtainVariable(const RegValueData& data, std::vector<std::u16string>& out);
Error RegistryObtainVariable(const RegValueData& data, std::vector<std::uint8_t>& out);
// Reads the value as a 32-bit number; errors of the key are returned as they
// are, another kind gives kRegValueTypeMismatch.
Error RegistryReadValue(RegKey& key, const std::u16string& name, std::uint32_t& out);
// Opens and reads the value.
Error GetRegistryValue(RegKey& key, const std::u16string& name, RegValueData& data);
// Creates the value, or opens it when it exists, and sets it.
Error SetRegistryValue(RegKey& key, const std::u16string& name, const RegValueData& data);

// A key of the live registry by its path below a predefined root: the root
// opened through the live registry, then the path below it; writable unless
// `readOnly`. Errors of either step are returned as they are.
Error OpenRegistryKeyByPath(Windows::HKEY root, const std::u16string& path, std::unique_ptr<RegKey>& key,
                            bool readOnly);
// One value of such a key, the key opened read-only.
Error GetRegistryValueByPath(Windows::HKEY root, const std::u16string& path, const std::u16string& name,
                             RegValueData& data);

}  // namespace Common
