// Registry keys of an offline hive file behind the common registry interface.
// The hive stays open while any key, value or iterator made from it exists
// and is written back when the last of them goes.
#pragma once

#include <memory>

#include "core/common/registry/raw/file_reg.h"
#include "core/common/registry/reg_key.h"

namespace Common {

// Opens the hive `name` in `directory` and gives its root key.
Error CreateWindowsRawRegistry(i_dir& directory, const char16_t* name, bool readOnly, std::unique_ptr<RegKey>& key);

class RawRegKey : public RegKey {
 public:
  explicit RawRegKey(file_reg::Handle handle) : handle_(std::move(handle)) {}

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
  // Writes the hive's changes now (they are otherwise written when its last
  // key goes, where a failure can only be traced).
  Error Flush() override;

  const file_reg::Handle& Handle() const { return handle_; }

 private:
  Error DeleteForced(const std::u16string& name, std::uint32_t viewFlags, int depth);
  file_reg::Handle handle_;
};

class RawRegValue : public RegValue {
 public:
  RawRegValue(file_reg::Handle key, std::u16string name, std::int64_t index = -1)
      : key_(std::move(key)), name_(std::move(name)), index_(index) {}
  Error GetValue(RegValueData& data, bool expand) override;
  Error SetValue(const RegValueData& data, bool expandable) override;
  Error GetName(std::u16string& name) override;

 private:
  file_reg::Handle key_;
  std::u16string name_;
  std::int64_t index_;
};

}  // namespace Common
