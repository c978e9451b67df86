// Keys of the live registry behind the common registry interface, over the
// key wrapper (Windows::Registry). Objects hold no open key between calls:
// each operation opens what it needs through the wrapper and closes it again.
#pragma once

#include <memory>
#include <string>

#include "core/common/registry/reg_key.h"
#include "core/common/registry/win32/registry.h"

namespace Common {

class WinRegKey : public RegKey {
 public:
  using Wrapper = std::shared_ptr<Windows::Registry>;

  WinRegKey(Wrapper wrapper, std::u16string path, bool readOnly)
      : wrapper_(std::move(wrapper)), path_(std::move(path)), readOnly_(readOnly) {}

  // The key at base\name: opened, or created when `create` is set and the key
  // is writable.
  static Error MakeRegKey(const Wrapper& wrapper, const std::u16string& basePath, const std::u16string& name,
                          bool readOnly, bool create, std::unique_ptr<RegKey>& key);

  Error GetName(std::u16string& name) override;
  std::unique_ptr<ValueIterator> GetValueIterator() override;
  std::unique_ptr<KeyIterator> GetKeyIterator() override;
  Error CreateValue(const std::u16string& name, std::unique_ptr<RegValue>& value) override;
  Error OpenValue(const std::u16string& name, std::unique_ptr<RegValue>& value) override;
  Error DeleteValue(const std::u16string& name) override;
  Error CreateSubkey(const std::u16string& path, std::unique_ptr<RegKey>& key, std::uint32_t flags) override;
  Error OpenSubkey(const std::u16string& path, std::unique_ptr<RegKey>& key) override;
  Error DeleteSubkey(const std::u16string& name) override;
  Error DeleteSubkeyForced(const std::u16string& name, std::uint32_t viewFlags) override;

  const std::u16string& Path() const { return path_; }
  bool IsReadOnly() const { return readOnly_; }

 private:
  Wrapper wrapper_;
  std::u16string path_;  // below the wrapper's root; empty for the root itself
  bool readOnly_;
};

class WinRegValue : public RegValue {
 public:
  WinRegValue(WinRegKey::Wrapper wrapper, std::u16string path, std::u16string name)
      : wrapper_(std::move(wrapper)), path_(std::move(path)), name_(std::move(name)) {}
  Error GetValue(RegValueData& data, bool expand) override;
  Error SetValue(const RegValueData& data, bool expandable) override;
  Error GetName(std::u16string& name) override;

 private:
  WinRegKey::Wrapper wrapper_;
  std::u16string path_;
  std::u16string name_;
};

// A key of the live registry: `view` 0 and above 3 the 64-bit view, 1 no view
// bit, 2 the 64-bit view, 3 the 32-bit view. An empty path gives the root key.
Error CreateWindowsRegistry(Windows::HKEY root, const char16_t* path, bool readOnly, int view,
                            std::unique_ptr<RegKey>& key);
Error CreateWindowsRegistryRoot(Windows::HKEY root, bool readOnly, std::unique_ptr<RegKey>& key);

// A registry error that carries the key path and the value or subkey name
// (fields "path" and "name").
Error MakeRegistryError(const ErrorLocation& where, std::uint16_t number, WideMessage text,
                        const std::u16string& path, const std::u16string& name);

}  // namespace Common
