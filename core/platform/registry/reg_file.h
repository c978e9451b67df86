// The registry tree and its text form, the registry editor's export format.
#pragma once

#include <array>
#include <map>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/registry/registry_api.h"

namespace PlatformReg {

struct RegValueEntry {
  std::u16string name;  // empty: the key's default value ("@")
  std::uint32_t type = kRegNone;
  std::vector<std::uint8_t> data;
};

// The case-folded form of a name (full case folding): two names are the same
// name when their folded forms are equal.
std::u16string FoldName(std::u16string_view name);

// Subkeys or values of one key in the order they were added, found by name
// through a map keyed by the folded name, so that loading and looking up n
// entries costs n log n. An erased entry leaves a hole that the next positional
// access (or half the list becoming holes) closes.
template <typename T>
class NamedList {
  struct Slot {
    T item;
    bool live = true;
  };

 public:
  // Walks the entries in insertion order, over the holes.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator() = default;
    const_iterator(const Slot* at, const Slot* end) : at_(at), end_(end) { SkipHoles(); }
    reference operator*() const { return at_->item; }
    pointer operator->() const { return &at_->item; }
    const_iterator& operator++() {
      ++at_;
      SkipHoles();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    void SkipHoles() {
      while (at_ != end_ && !at_->live) ++at_;
    }
    const Slot* at_ = nullptr;
    const Slot* end_ = nullptr;
  };

  T* Find(std::u16string_view name) {
    auto it = index_.find(FoldName(name));
    return it == index_.end() ? nullptr : &slots_[it->second].item;
  }
  const T* Find(std::u16string_view name) const { return const_cast<NamedList*>(this)->Find(name); }

  // Appends an entry whose name is not in the list yet.
  T& Add(T item) {
    index_.emplace(FoldName(item.name), slots_.size());
    slots_.push_back(Slot{std::move(item), true});
    return slots_.back().item;
  }

  bool Erase(std::u16string_view name) {
    auto it = index_.find(FoldName(name));
    if (it == index_.end()) return false;
    Slot& slot = slots_[it->second];
    slot.item = T{};
    slot.live = false;
    index_.erase(it);
    if (++holes_ * 2 > slots_.size()) Compact();
    return true;
  }

  std::size_t size() const { return slots_.size() - holes_; }
  bool empty() const { return size() == 0; }

  // The entry at a position of the insertion order.
  T& at(std::size_t position) {
    Compact();
    return slots_.at(position).item;
  }
  const T& at(std::size_t position) const {
    for (const T& item : *this)
      if (position-- == 0) return item;
    throw std::out_of_range("NamedList::at");
  }

  const_iterator begin() const { return {slots_.data(), slots_.data() + slots_.size()}; }
  const_iterator end() const { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }

 private:
  void Compact() {
    if (holes_ == 0) return;
    std::erase_if(slots_, [](const Slot& slot) { return !slot.live; });
    holes_ = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) index_[FoldName(slots_[i].item.name)] = i;
  }

  std::vector<Slot> slots_;
  std::map<std::u16string, std::size_t> index_;  // folded name -> position in slots_
  std::size_t holes_ = 0;
};

struct RegKeyNode {
  std::u16string name;
  NamedList<RegKeyNode> subkeys;
  NamedList<RegValueEntry> values;
  SecurityDescriptor security;  // kept in memory only
};

// The deepest key below a root key that a file or a call may hold. The tree
// code walks keys recursively; the cap bounds that recursion.
inline constexpr std::size_t kMaxKeyDepth = 512;

// The five root keys in the order of kHiveNames.
inline constexpr std::array<std::u16string_view, 5> kHiveNames = {
    u"HKEY_LOCAL_MACHINE", u"HKEY_CURRENT_USER", u"HKEY_CLASSES_ROOT", u"HKEY_USERS", u"HKEY_CURRENT_CONFIG"};

struct RegTree {
  std::array<RegKeyNode, 5> hives;
  RegTree();
};

// How the file was written, so that a rewrite keeps it.
struct RegTextForm {
  bool utf16 = true;  // UTF-16LE with a byte-order mark, else UTF-8
  bool crlf = true;
};

// Names compare without regard to letter case (full case folding).
bool SameName(std::u16string_view a, std::u16string_view b);

// Reads the text of a .reg file; on failure nothing, with the reason (and the
// line) in `error`.
std::optional<RegTree> ParseRegText(std::string_view bytes, RegTextForm* form, std::string* error);
// The text of the whole tree, in the given form.
std::string FormatRegText(const RegTree& tree, const RegTextForm& form);

}  // namespace PlatformReg
