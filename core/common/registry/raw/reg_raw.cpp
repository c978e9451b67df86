/*
 * Puts the keys, values and iterators of an offline hive behind the common RegKey and RegValue
 * interface. CreateWindowsRawRegistry opens the hive and wraps its root handle; from there keys
 * hand out further keys, values and iterators, which keep a handle of their own. Operations on a
 * key first turn a deleted key into an error, then pass the work to the handle and translate a
 * false or null answer into a numbered registry error. Values are addressed by name, with the
 * position kept as a shortcut that a write discards.
 */
#include "core/common/registry/raw/reg_raw.h"

#include <algorithm>
#include <cstring>

#include "core/common/message_catalog.h"
#include "messages/core_common_registry.h"

namespace Common {

namespace {

// Keys of a Windows registry are at most this deep; a deeper walk means a
// damaged hive whose subkey lists loop.
constexpr int kMaxKeyDepth = 512;

// Walks positions 0 to count - 1 of one key. The count is taken once and kept, so an iterator does
// not notice elements added or deleted afterwards; whoever changes the key during a walk needs a
// new iterator, as DeleteForced does.
template <typename Base>
class RawIterator : public Base {
 public:
  explicit RawIterator(file_reg::Handle key) : key_(std::move(key)) {}
  void Next() override { ++position_; }
  void Previous() { --position_; }
  bool IsValid() override {
    // CountOf is virtual and could not reach the derived class from this class's constructor, so
    // counting waits for the first check; -1 means not yet counted.
    if (count_ < 0) count_ = CountOf();
    return position_ >= 0 && position_ < count_;
  }

 protected:
  virtual std::int64_t CountOf() = 0;
  file_reg::Handle key_;
  std::int64_t position_ = 0;
  std::int64_t count_ = -1;
};

class RawKeyIterator : public RawIterator<RegKey::KeyIterator> {
 public:
  using RawIterator::RawIterator;
  // Goes from position to name to child handle. An empty name or a child that does not open gives
  // null, which DeleteForced takes as damage.
  RegKey* CreateCurrent() override {
    if (!IsValid()) return nullptr;
    const std::u16string name = key_->GetSubkeyName(static_cast<std::uint32_t>(position_));
    if (name.empty()) return nullptr;
    file_reg::Handle child = key_->OpenSubkey(name);
    return child ? new RawRegKey(child) : nullptr;
  }

 private:
  // A count that disagrees with the key's lists adds one element that cannot
  // be opened, so that a walk sees the damage instead of a shorter list.
  std::int64_t CountOf() override {
    bool damaged = false;
    // With 3 subkeys held and the damage flag set the answer is 4, so position 3 passes IsValid
    // and CreateCurrent is asked for it.
    const std::int64_t held = key_->GetSubkeyCount(&damaged);
    return damaged ? held + 1 : held;
  }
};

class RawValueIterator : public RawIterator<RegKey::ValueIterator> {
 public:
  using RawIterator::RawIterator;
  RegValue* CreateCurrent() override {
    if (!IsValid()) return nullptr;
    // The position goes along with the name, so GetValue reads this element directly instead of
    // searching for its name.
    return new RawRegValue(key_, key_->GetValueName(static_cast<std::uint32_t>(position_)), position_);
  }

 private:
  // The extra position of a damaged list yields a value object here, not null, because
  // CreateCurrent does not test the name; a failure shows no earlier than GetValue.
  std::int64_t CountOf() override {
    bool damaged = false;
    const std::int64_t held = key_->GetValueCount(&damaged);
    return damaged ? held + 1 : held;
  }
};

Error RegError(const ErrorLocation& where, std::uint16_t number, WideMessage text) {
  return Error(where, RegistryMessageId(number), text);
}

constexpr std::uint16_t kKeyDeleted = 0x53;
constexpr std::uint16_t kNameTooLong = 0x56;

// Calls through a handle of a deleted key fail with this error.
Error DeletedKey(const file_reg::Handle& key) {
  // An empty Error means that the key still exists, so callers go on when IsEmpty holds.
  return key->IsDeleted() ? RegError(CORVANE_HERE, kKeyDeleted, Msg::RegKeyDeleted) : Error();
}

}  // namespace

Error CreateWindowsRawRegistry(i_dir& directory, const char16_t* name, bool readOnly, std::unique_ptr<RegKey>& key) {
  // Cleared first, so that a failed open leaves the caller with null and not with an earlier key.
  key.reset();
  Error cause;
  file_reg::Handle root = file_reg::Open(directory, name, readOnly, cause);
  if (!root) {
    Error e = RegError(CORVANE_HERE, 0x4D, Msg::RegCreateEntryError);
    e.AddError(cause);
    return e;
  }
  key = std::make_unique<RawRegKey>(root);
  return Error();
}

// Works on the provider behind the handle, so changes made through other keys of the same hive are
// written too.
Error RawRegKey::Flush() { return handle_->Provider()->Flush(); }

Error RawRegKey::GetName(std::u16string& name) {
  if (Error e = DeletedKey(handle_); !e.IsEmpty()) return e;
  name = handle_->GetName();
  return Error();
}

std::unique_ptr<RegKey::ValueIterator> RawRegKey::GetValueIterator() {
  return std::make_unique<RawValueIterator>(handle_);
}

std::unique_ptr<RegKey::KeyIterator> RawRegKey::GetKeyIterator() { return std::make_unique<RawKeyIterator>(handle_); }

// Nothing is written yet: the hive changes at SetValue, which also checks the length of the name.
Error RawRegKey::CreateValue(const std::u16string& name, std::unique_ptr<RegValue>& value) {
  if (Error e = DeletedKey(handle_); !e.IsEmpty()) return e;
  value = std::make_unique<RawRegValue>(handle_, name);
  return Error();
}

Error RawRegKey::OpenValue(const std::u16string& name, std::unique_ptr<RegValue>& value) {
  if (Error e = DeletedKey(handle_); !e.IsEmpty()) return e;
  // The hive is not touched: a missing value shows at GetValue.
  value = std::make_unique<RawRegValue>(handle_, name);
  return Error();
}

Error RawRegKey::DeleteValue(const std::u16string& name) {
  if (Error e = DeletedKey(handle_); !e.IsEmpty()) return e;
  if (!handle_->DeleteValue(name)) return RegError(CORVANE_HERE, 0x48, Msg::RegDeleteEntryError);
  return Error();
}

Error RawRegKey::CreateSubkey(const std::u16string& path, std::unique_ptr<RegKey>& key, std::uint32_t) {
  key.reset();
  if (Error e = DeletedKey(handle_); !e.IsEmpty()) return e;
  // Checks the length of each path component before CreatePath runs, so a name too long at the end
  // leaves no earlier component created. For "A\BC" the ends are 1 and 4: the second search finds
  // no backslash and is clamped to the path's size, and start becomes 5, which ends the loop.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find(u'\\', start), path.size());
    if (end - start > file_reg::kMaxKeyNameUnits) return RegError(CORVANE_HERE, kNameTooLong, Msg::RegNameTooLong);
    start = end + 1;
  }
  file_reg::Handle h;
  // CreatePath has two ways to fail: it throws for a damaged index, whose error is attached as the
  // cause, and otherwise gives null. Both reach the caller as 0x49, and key stays null.
  try {
    h = handle_->CreatePath(path);
  } catch (const Error& damaged) {
    // A subkey index of the hive names a cell that holds no key node.
    Error e = RegError(CORVANE_HERE, 0x49, Msg::RegCreateSubkeyError);
    e.AddError(damaged);
    return e;
  }
  if (!h) return RegError(CORVANE_HERE, 0x49, Msg::RegCreateSubkeyError);
  key = std::make_unique<RawRegKey>(h);
  return Error();
}

Error RawRegKey::OpenSubkey(const std::u16string& path, std::unique_ptr<RegKey>& key) {
  if (Error e = DeletedKey(handle_); !e.IsEmpty()) return e;
  key.reset();
  file_reg::Handle h = handle_->OpenPath(path);
  if (!h) return RegError(CORVANE_HERE, 0x4A, Msg::RegOpenSubkeyError);
  key = std::make_unique<RawRegKey>(h);
  return Error();
}

Error RawRegKey::DeleteSubkey(const std::u16string& name) {
  if (Error e = DeletedKey(handle_); !e.IsEmpty()) return e;
  if (!handle_->DeleteSubkey(name)) return RegError(CORVANE_HERE, 0x4B, Msg::RegDeleteSubkeyError);
  return Error();
}

Error RawRegKey::DeleteSubkeyForced(const std::u16string& name, std::uint32_t viewFlags) {
  return DeleteForced(name, viewFlags, 0);
}

// Opens the child `name`, empties it by calling itself on that child's own subkeys, then deletes
// it from this key. For A\B the call for A at depth 0 calls for B at depth 1; B has no child and
// is deleted, a new iterator finds A empty, and A goes last.
Error RawRegKey::DeleteForced(const std::u16string& name, std::uint32_t viewFlags, int depth) {
  if (Error e = DeletedKey(handle_); !e.IsEmpty()) return e;
  if (depth >= kMaxKeyDepth) return RegError(CORVANE_HERE, 0x4C, Msg::RegDeleteSubkeyError);
  std::unique_ptr<RegKey> sub;
  if (!OpenSubkey(name, sub).IsEmpty()) return RegError(CORVANE_HERE, 0x4C, Msg::RegDeleteSubkeyError);
  // The cast holds because OpenSubkey makes nothing but RawRegKey objects; it is needed to reach
  // the private DeleteForced.
  auto* raw = static_cast<RawRegKey*>(sub.get());
  // Deepest first. The walk restarts at the first child after each deletion;
  // a child that stays (damaged or undeletable) ends the walk with an error
  // instead of being visited forever.
  std::u16string previous;
  bool first = true;
  for (;;) {
    auto it = raw->GetKeyIterator();
    if (!it->IsValid()) break;
    std::unique_ptr<RegKey> child = it->Current();
    std::u16string childName;
    // Null also comes from the extra position of a damaged count, so a key with a damaged list is
    // refused here instead of being taken as empty.
    if (!child || !child->GetName(childName).IsEmpty() || childName.empty())
      return RegError(CORVANE_HERE, 0x4C, Msg::RegDeleteSubkeyError);
    if (!first && CompareRegistryNames(childName, previous) == 0)
      return RegError(CORVANE_HERE, 0x4C, Msg::RegDeleteSubkeyError);
    // An error from below is passed up unchanged, and what was deleted before it stays deleted.
    if (Error e = raw->DeleteForced(childName, viewFlags, depth + 1); !e.IsEmpty()) return e;
    previous = childName;
    first = false;
  }
  return DeleteSubkey(name);
}

Error RawRegValue::GetName(std::u16string& name) {
  name = name_;
  return Error();
}

// Finds the value's position if it is not known yet, reads its bytes and converts them by the
// stored type. The expand flag has no effect: text of type kRegExpandSz comes back as stored.
Error RawRegValue::GetValue(RegValueData& data, bool) {
  if (Error e = DeletedKey(key_); !e.IsEmpty()) return e;
  // A value from an iterator already has its position; one opened by name, or written since, is
  // searched for here and then remembered.
  if (index_ < 0) {
    index_ = key_->FindValueIndex(name_);
    if (index_ < 0) return RegError(CORVANE_HERE, 0x41, Msg::RegGetValueError);
  }
  std::vector<std::uint8_t> bytes;
  std::uint32_t size = 0, type = 0;
  if (!key_->ReadValueData(static_cast<std::uint32_t>(index_), bytes, size, type))
    return RegError(CORVANE_HERE, 0x41, Msg::RegGetValueError);
  switch (type) {
    case kRegSz:
    case kRegExpandSz: {
      std::u16string text = TextFromBytes(bytes.data(), size);
      // Drops one terminating null, if there is one: text stored without it stays whole, and a
      // second null stays in the text.
      if (!text.empty() && text.back() == 0) text.pop_back();
      data = std::move(text);
      break;
    }
    case kRegDword: {
      std::uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v |= std::uint32_t{bytes[static_cast<std::size_t>(i)]} << (8 * i);
      data = v;
      break;
    }
    case kRegMultiSz: {
      const std::u16string text = TextFromBytes(bytes.data(), size);
      data = SplitMultiString(text.data(), text.size());
      break;
    }
    case kRegQword: {
      // Shorter data counts as zero-filled.
      std::uint8_t raw[8] = {};
      std::memcpy(raw, bytes.data(), std::min<std::size_t>(size, 8));
      std::uint64_t v = 0;
      // Built by shifts, so the little-endian order does not depend on the host: the two bytes 01
      // 02 give 0x0201.
      for (int i = 0; i < 8; ++i) v |= std::uint64_t{raw[i]} << (8 * i);
      data = v;
      break;
    }
    default:
      // Other types come back as plain bytes and their type number is lost, so setting the result
      // again stores it as kRegBinary.
      data = std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + size);
  }
  return Error();
}

// The alternative held by `data` selects the registry type, by its index: 0 text, 1 list of
// strings, 2 dword, 3 qword, 4 bytes. Reordering the alternatives of RegValueData would break this
// switch. `expandable` matters for text alone.
Error RawRegValue::SetValue(const RegValueData& data, bool expandable) {
  if (Error e = DeletedKey(key_); !e.IsEmpty()) return e;
  if (name_.size() > file_reg::kMaxValueNameUnits) return RegError(CORVANE_HERE, kNameTooLong, Msg::RegNameTooLong);
  index_ = -1;  // positions may move when values are added
  switch (data.index()) {
    case 0:
      if (!key_->SetString(name_, std::get<0>(data), expandable))
        return RegError(CORVANE_HERE, 0x42, Msg::RegWriteStringError);
      break;
    case 1: {
      const std::vector<std::uint8_t> bytes = TextBytes(JoinMultiString(std::get<1>(data)));
      if (!key_->SetValue(name_, bytes.data(), static_cast<std::uint32_t>(bytes.size()), kRegMultiSz))
        return RegError(CORVANE_HERE, 0x43, Msg::RegWriteMultiStringError);
      break;
    }
    case 2:
      if (!key_->SetDword(name_, std::get<2>(data))) return RegError(CORVANE_HERE, 0x44, Msg::RegWriteDwordError);
      break;
    case 3: {
      std::uint8_t raw[8];
      const std::uint64_t v = std::get<3>(data);
      for (int i = 0; i < 8; ++i) raw[i] = static_cast<std::uint8_t>(v >> (8 * i));
      if (!key_->SetValue(name_, raw, 8, kRegQword)) return RegError(CORVANE_HERE, 0x45, Msg::RegWriteQwordError);
      break;
    }
    default: {
      const auto& bytes = std::get<4>(data);
      // The size is tested before it is narrowed to 32 bits; a length of 0x100000001 would
      // otherwise be stored as 1.
      if (bytes.size() > 0x7FFFFFFF ||
          !key_->SetValue(name_, bytes.data(), static_cast<std::uint32_t>(bytes.size()), kRegBinary))
        return RegError(CORVANE_HERE, 0x46, Msg::RegWriteBinaryError);
    }
  }
  return Error();
}

}  // namespace Common
