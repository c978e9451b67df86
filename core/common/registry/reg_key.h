// One registry interface over the live registry and offline hive files: keys,
// their values and iterators. Every operation that can fail returns a
// Common::Error chain (empty = success). Paths are backslash-separated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/common/error.h"
#include "core/common/noncopyable.h"

namespace Common {

// Facility of registry errors.
inline constexpr std::uint16_t kRegistryFacility = 0xBE;
constexpr MessageId RegistryMessageId(std::uint16_t number) { return MakeMessageId(kRegistryFacility, number); }

// Registry value types.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

// Value data; the alternative's index is part of the interface:
// 0 text (types 1, 2), 1 text list (7), 2 32-bit number (4), 3 64-bit number
// (11), 4 bytes (every other type; written as type 3).
using RegValueData =
    std::variant<std::u16string, std::vector<std::u16string>, std::uint32_t, std::uint64_t, std::vector<std::uint8_t>>;

// Multi-string data: each string followed by one 0 character, no further 0 at
// the end (a, bc -> a 0 b c 0).
std::u16string JoinMultiString(const std::vector<std::u16string>& list);
// Walks from the start: an empty string or the end of the data ends the list.
std::vector<std::u16string> SplitMultiString(const char16_t* units, std::size_t count);
// UTF-16 text to and from little-endian bytes.
std::vector<std::uint8_t> TextBytes(const std::u16string& text);
std::u16string TextFromBytes(const std::uint8_t* bytes, std::size_t size);

class RegValue : NonCopyable {
 public:
  virtual ~RegValue() = default;
  // `expand` asks for environment expansion of type 2 text (live keys only).
  virtual Error GetValue(RegValueData& data, bool expand) = 0;
  virtual Error SetValue(const RegValueData& data, bool expandable) = 0;
  virtual Error GetName(std::u16string& name) = 0;
};

class RegKey : NonCopyable {
 public:
  template <typename Element>
  class Iterator : NonCopyable {
   public:
    virtual ~Iterator() = default;
    virtual void Next() = 0;
    virtual bool IsValid() = 0;
    // The element at the position as an owned object, or null.
    std::unique_ptr<Element> Current() { return std::unique_ptr<Element>(CreateCurrent()); }
    virtual Element* CreateCurrent() = 0;
  };
  using KeyIterator = Iterator<RegKey>;
  using ValueIterator = Iterator<RegValue>;

  virtual ~RegKey() = default;
  virtual Error GetName(std::u16string& name) = 0;
  virtual std::unique_ptr<ValueIterator> GetValueIterator() = 0;
  virtual std::unique_ptr<KeyIterator> GetKeyIterator() = 0;
  virtual Error CreateValue(const std::u16string& name, std::unique_ptr<RegValue>& value) = 0;
  virtual Error OpenValue(const std::u16string& name, std::unique_ptr<RegValue>& value) = 0;
  virtual Error DeleteValue(const std::u16string& name) = 0;
  virtual Error CreateSubkey(const std::u16string& path, std::unique_ptr<RegKey>& key, std::uint32_t flags) = 0;
  virtual Error OpenSubkey(const std::u16string& path, std::unique_ptr<RegKey>& key) = 0;
  virtual Error DeleteSubkey(const std::u16string& name) = 0;
  // Deletes the subkey with everything below it.
  virtual Error DeleteSubkeyForced(const std::u16string& name, std::uint32_t viewFlags) = 0;
  // Writes the changes made so far through this key's store to its medium and
  // reports a failed write. Stores that write every change at once have
  // nothing to do.
  virtual Error Flush() { return Error(); }
};

}  // namespace Common
