// A handle on one key of an offline hive: the shared hive provider and the
// cell offset of the key's key node ("nk"). Keys, values ("vk"), value lists,
// security cells ("sk") and subkey lists ("lf", "lh", "li", "ri") are kept in
// the layout that Windows reads. Names compare case-insensitively.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/registry/raw/file_pro.h"

namespace Common {

class file_reg : public std::enable_shared_from_this<file_reg> {
 public:
  // A leaf of subkeys holds at most this many entries; more split it under an
  // index root.
  static constexpr std::size_t kMaxLeafEntries = 1024;
  // Longest names, in UTF-16 units, that readers of hives accept.
  static constexpr std::size_t kMaxKeyNameUnits = 255;
  static constexpr std::size_t kMaxValueNameUnits = 16383;
  using Handle = std::shared_ptr<file_reg>;

  file_reg(std::shared_ptr<hive_provider> provider, std::uint64_t key) : provider_(std::move(provider)), key_(key) {}

  // The hive's root key, or null with the provider's error.
  static Handle Open(i_dir& directory, const char16_t* name, bool readOnly, Error& error);

  std::u16string GetName();
  // Counts held by the key's lists; `damaged` tells whether the key node's
  // own count disagrees with them.
  std::uint32_t GetSubkeyCount(bool* damaged = nullptr);
  std::uint32_t GetValueCount(bool* damaged = nullptr);
  std::u16string GetSubkeyName(std::uint32_t index);
  std::u16string GetValueName(std::uint32_t index);
  Handle OpenSubkey(const std::u16string& name);
  Handle OpenPath(const std::u16string& path);
  // Opens each component of the path, creating the missing ones. May throw the
  // error of a damaged index root (0xBE004E).
  Handle CreatePath(const std::u16string& path);
  Handle CreateSubkey(const std::u16string& name);
  std::int64_t FindValueIndex(const std::u16string& name);
  // The data of the value at `index` with 4 zero bytes behind it; false when
  // the value or its data cannot be read.
  bool ReadValueData(std::uint32_t index, std::vector<std::uint8_t>& data, std::uint32_t& size, std::uint32_t& type);
  bool SetValue(const std::u16string& name, const void* data, std::uint32_t size, std::uint32_t type);
  bool SetDword(const std::u16string& name, std::uint32_t value);
  bool SetString(const std::u16string& name, const std::u16string& text, bool expandable);
  bool DeleteValue(const std::u16string& name);
  // Deletes a subkey that has no subkeys of its own (from any kind of list).
  bool DeleteSubkey(const std::u16string& name);

  std::uint64_t KeyCell() const { return key_; }
  // True once the key was deleted (through any handle): every call through
  // this handle then fails.
  bool IsDeleted() const { return provider_->IsKeyDeleted(key_); }
  const std::shared_ptr<hive_provider>& Provider() const { return provider_; }

  // Entries of a subkey list.
  struct List {
    std::uint16_t kind = 0;  // the signature as a 16-bit number
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> extras;  // hints or hashes ("lf", "lh")
  };
  // Position in `leaf` where `name` belongs, or -1 after its last entry.
  // Throws 0xBE004E when a key node of the leaf cannot be read.
  std::int64_t FindPlaceInIndexRoot(const std::u16string& name, const List& leaf);

  static std::uint32_t NameHint(const std::u16string& name);
  static std::uint32_t NameHash(const std::u16string& name);

 private:
  struct KeyNode {
    std::vector<std::uint8_t> raw;  // fixed part (76 bytes) and the name
    std::u16string name;
  };
  struct ValueCell {
    std::vector<std::uint8_t> raw;  // fixed part (20 bytes) and the name
    std::u16string name;
  };

  bool ReadKeyNode(std::uint64_t cell, KeyNode& node);
  bool WriteKeyNode(std::uint64_t cell, const KeyNode& node);
  bool ReadValue(std::uint64_t cell, ValueCell& value);
  bool WriteValue(std::uint64_t cell, const ValueCell& value);
  bool ReadList(std::uint64_t cell, List& list);
  // A new list cell with room for `room` entries.
  std::uint64_t WriteNewList(std::uint16_t kind, const List& list, std::size_t room = 0);
  // Writes the list into `cell` when it has room, else into a new cell of
  // twice the entries (the old one is freed). The list's cell, or 0.
  std::uint64_t StoreList(std::uint64_t cell, const List& list);
  // The last entry of a leaf.
  bool LastEntry(std::uint32_t leafCell, std::uint32_t& last);
  bool SplitLeaf(const List& leaf, std::uint64_t& first, std::uint64_t& second);
  bool WriteListInPlace(std::uint64_t cell, const List& list);
  // Where a subkey's entry lies: the leaf that holds it (the key's list
  // itself, or the one at `leafIndex` under its index root) and its place.
  struct SubkeyPlace {
    std::uint32_t leafCell = 0;
    std::size_t leafIndex = 0;
    List leaf;
    std::size_t position = 0;
  };
  // Finds `name` in the subkey list at `listCell`: the leaf by the last names
  // of the leaves, then a binary search in it. False when it is not there.
  bool LocateSubkey(std::uint32_t listCell, const std::u16string& name, SubkeyPlace& place);
  bool KeyNameAt(std::uint32_t offset, std::u16string& name);
  std::uint64_t FindSubkey(const std::u16string& name);
  std::uint64_t SubkeyAt(std::uint32_t index);
  std::uint64_t ValueOffsetAt(std::uint32_t index);
  bool AddSubkeyEntry(KeyNode& parent, const std::u16string& name, std::uint32_t child);
  // The leaf with `child` in its place.
  bool InsertIntoLeaf(const List& leaf, const std::u16string& name, std::uint32_t child, List& out);
  bool AddValueToKey(const std::u16string& name, std::uint32_t valueCell, std::uint32_t dataSize);
  // Stores data for a value: inline (4 bytes or less), one cell, or big-data
  // segments. Gives the data size and offset fields to put in the value.
  bool StoreData(const void* data, std::uint32_t size, std::uint32_t& sizeField, std::uint32_t& offsetField);
  // Frees the cells that hold a value's data (nothing for inline data).
  void FreeData(std::uint32_t sizeField, std::uint32_t offsetField);
  bool ReadData(std::uint32_t sizeField, std::uint32_t offsetField, std::vector<std::uint8_t>& data);
  bool IsBigData(std::uint32_t size, std::uint32_t offset);
  // Frees what a deleted key node owns: its values with their data, its
  // value list, its class name, and its reference to the security cell.
  void FreeKeyContents(const KeyNode& node);
  void ReleaseSecurity(std::uint32_t security);

  std::shared_ptr<hive_provider> provider_;
  std::uint64_t key_;
};

// Case-insensitive ordinal comparison of registry names (-1, 0, 1).
int CompareRegistryNames(const std::u16string& a, const std::u16string& b);

}  // namespace Common
