/*
 * Reads and edits registry hives cell by cell through a hive_provider that the handles share. A
 * handle holds the provider and the cell offset of one key node, and its calls read that node
 * afresh. An edit changes a raw copy of the node, writes new cells first, then the node that names
 * them, and frees replaced cells late, so a step that fails early leaves the old links standing.
 * Subkeys hang on sorted leaves, alone or under one index root; values hang on a flat list of
 * offsets, with a name index kept in the provider. Failures come back as false, zero or null, but
 * an unreadable entry met while placing a new subkey throws Error.
 */
#include "core/common/registry/raw/file_reg.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include "core/common/message_catalog.h"
#include "core/common/registry/reg_key.h"
#include "core/common/text_convert.h"
#include "core/common/trace.h"
#include "messages/core_common_registry.h"

namespace Common {

using namespace hive;

namespace {

// Each signature is two ASCII letters with the low byte first: 0x6B6E is 'n' (0x6E) followed by
// 'k' (0x6B). The readers check it before they trust any other field of a cell.
constexpr std::uint16_t kSigNk = 0x6B6E;
constexpr std::uint16_t kSigVk = 0x6B76;
constexpr std::uint16_t kSigSk = 0x6B73;
constexpr std::uint16_t kSigLf = 0x666C;
constexpr std::uint16_t kSigLh = 0x686C;
constexpr std::uint16_t kSigLi = 0x696C;
constexpr std::uint16_t kSigRi = 0x6972;
constexpr std::uint16_t kSigDb = 0x6264;

// Key node fields (offsets into the cell data).
constexpr std::size_t kNkFlags = 0x02, kNkTime = 0x04, kNkParent = 0x10, kNkSubkeys = 0x14, kNkSubkeyList = 0x1C,
                      kNkVolatileList = 0x20, kNkValues = 0x24, kNkValueList = 0x28, kNkSecurity = 0x2C,
                      kNkClass = 0x30, kNkMaxNameLen = 0x34, kNkMaxValueNameLen = 0x3C, kNkMaxValueDataLen = 0x40,
                      kNkNameLen = 0x48, kNkFixed = 0x4C;
// Bit in the key's flags field that says the name is stored one byte per character. Value cells
// have the same choice, but as bit 1 of their own flags field.
constexpr std::uint16_t kNkLatin1Name = 0x20;
// Value fields.
constexpr std::size_t kVkNameLen = 0x02, kVkDataSize = 0x04, kVkDataOffset = 0x08, kVkType = 0x0C, kVkFlags = 0x10,
                      kVkFixed = 0x14;
// Top bit of a value's size field: the data lies in the offset field itself and the low 31 bits
// hold the size. A four-byte value has the size field 0x80000004.
constexpr std::uint32_t kInlineData = 0x80000000;
// Values larger than this are stored as big-data segments from version 1.4 on.
constexpr std::uint32_t kBigDataSegment = 16344;

// The length counts bytes, not characters. In the one-byte form each byte widens to one UTF-16
// unit, so both numbers agree; in the other form the bytes are handed on as text.
std::u16string DecodeName(const std::uint8_t* p, std::size_t length, bool latin1) {
  if (latin1) {
    std::u16string out(length, u'\0');
    for (std::size_t i = 0; i < length; ++i) out[i] = p[i];
    return out;
  }
  return TextFromBytes(p, length);
}

// Surrogate halves start at 0xD800, so a name with a character outside the basic plane takes the
// wide form.
bool IsLatin1(const std::u16string& name) {
  return std::all_of(name.begin(), name.end(), [](char16_t c) { return c < 256; });
}

// The name as stored (one byte per character when possible) and its flag.
std::vector<std::uint8_t> EncodeName(const std::u16string& name, bool& latin1) {
  latin1 = IsLatin1(name);
  if (latin1) {
    std::vector<std::uint8_t> out(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) out[i] = static_cast<std::uint8_t>(name[i]);
    return out;
  }
  return TextBytes(name);
}

// Names are compared and hashed upper-cased one UTF-16 unit at a time, as the
// system that owns the hives does: a surrogate half stays as it is, so two
// characters outside the basic plane that differ only in case stay two names.
std::u16string Upper(std::u16string s) {
  for (char16_t& c : s) {
    if (U16_IS_SURROGATE(c)) continue;
    const UChar32 upper = u_toupper(c);
    // The simple mapping gives one character for one, so the length stays the same. A result above
    // 0xFFFF would not fit one unit, and the character is then kept as it is.
    if (upper <= 0xFFFF) c = static_cast<char16_t>(upper);
  }
  return s;
}

// Entries of "lf" and "lh" lists are an offset plus a four-byte hint or hash; "li" and "ri"
// entries are the offset alone. Three "lh" entries with the list header take 4 + 3 * 8 = 28 bytes.
std::size_t EntrySize(std::uint16_t kind) { return kind == kSigLf || kind == kSigLh ? 8 : 4; }

}  // namespace

// The order is by the numeric value of the upper-cased units, with no regard to locale. Sorted
// leaves already stored in hives depend on it: another order here would make the binary searches
// miss existing keys.
int CompareRegistryNames(const std::u16string& a, const std::u16string& b) {
  const std::u16string ua = Upper(a), ub = Upper(b);
  const int c = ua.compare(ub);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Builds the "lf" hint from the first four characters, in their own case, with zeros behind a
// shorter name: "Run" gives the bytes 52 75 6E 00. The walk runs backwards and ends at a unit
// above 255, so that byte and the ones before it stay zero.
std::uint32_t file_reg::NameHint(const std::u16string& name) {
  std::uint8_t bytes[4] = {};
  for (int i = static_cast<int>(std::min<std::size_t>(name.size(), 4)) - 1; i >= 0; --i) {
    if (name[static_cast<std::size_t>(i)] > 255) break;
    bytes[i] = static_cast<std::uint8_t>(name[static_cast<std::size_t>(i)]);
  }
  return Get32(bytes);
}

// Hash for "lh" entries, taken over the upper-cased name so that spellings differing in case hash
// alike. "ab" becomes 'A' (65) and 'B' (66): 65 * 37 + 66 = 2471. Longer names wrap modulo 2^32.
std::uint32_t file_reg::NameHash(const std::u16string& name) {
  std::uint32_t hash = 0;
  for (char16_t c : Upper(name)) hash = hash * 37 + c;
  return hash;
}

// Whether the hive opened is judged by the provider, not by the error, which is assigned either
// way. On success the handle returned stands on the root key's cell.
file_reg::Handle file_reg::Open(i_dir& directory, const char16_t* name, bool readOnly, Error& error) {
  std::shared_ptr<hive_provider> provider;
  std::uint64_t root = 0;
  error = hive_provider::Create(directory, name, readOnly, provider, root);
  if (!provider) return nullptr;
  return std::make_shared<file_reg>(std::move(provider), root);
}

// ---------------------------------------------------------------- cells

bool file_reg::ReadKeyNode(std::uint64_t cell, KeyNode& node) {
  // The cell of a deleted key stays allocated until the close, so its old node could still be
  // read. This check is what makes handles kept on a deleted key fail.
  if (cell == 0 || provider_->IsKeyDeleted(cell)) return false;
  node.raw.assign(kNkFixed, 0);
  if (!provider_->ReadCell(cell, node.raw.data(), kNkFixed) || Get16(node.raw.data()) != kSigNk) return false;
  const std::uint16_t nameLength = Get16(node.raw.data() + kNkNameLen);
  // The name length is known only once the fixed part is read, hence the second read: a 3-byte
  // name makes it 0x4C + 3 = 79 bytes. The raw copy ends with the name, so spare bytes behind it
  // are not part of a later write.
  node.raw.resize(kNkFixed + nameLength);
  if (!provider_->ReadCell(cell, node.raw.data(), node.raw.size())) return false;
  node.name = DecodeName(node.raw.data() + kNkFixed, nameLength, Get16(node.raw.data() + kNkFlags) & kNkLatin1Name);
  return true;
}

// Only the raw bytes are written. A change to the decoded name in the node has no effect on the
// hive.
bool file_reg::WriteKeyNode(std::uint64_t cell, const KeyNode& node) {
  return provider_->WriteCell(cell, node.raw.data(), node.raw.size());
}

bool file_reg::ReadValue(std::uint64_t cell, ValueCell& value) {
  // ValueOffsetAt gives 0 on failure, so its result can be passed straight in here. An offset
  // field that names no cell holds kNone, which is refused too.
  if (cell == 0 || cell == kNone) return false;
  value.raw.assign(kVkFixed, 0);
  if (!provider_->ReadCell(cell, value.raw.data(), kVkFixed) || Get16(value.raw.data()) != kSigVk) return false;
  const std::uint16_t nameLength = Get16(value.raw.data() + kVkNameLen);
  value.raw.resize(kVkFixed + nameLength);
  if (!provider_->ReadCell(cell, value.raw.data(), value.raw.size())) return false;
  value.name = DecodeName(value.raw.data() + kVkFixed, nameLength, Get16(value.raw.data() + kVkFlags) & 1);
  return true;
}

bool file_reg::WriteValue(std::uint64_t cell, const ValueCell& value) {
  return provider_->WriteCell(cell, value.raw.data(), value.raw.size());
}

// Accepts the four list kinds and refuses anything else. On false the list may be partly changed,
// so callers must not use it then.
bool file_reg::ReadList(std::uint64_t cell, List& list) {
  if (cell == 0 || cell == kNone) return false;
  std::uint8_t header[4];
  if (!provider_->ReadCell(cell, header, 4)) return false;
  list.kind = Get16(header);
  if (list.kind != kSigLf && list.kind != kSigLh && list.kind != kSigLi && list.kind != kSigRi) return false;
  const std::uint16_t count = Get16(header + 2);
  const std::size_t entry = EntrySize(list.kind);
  // The cell check bounds the read by the cell's own size.
  std::vector<std::uint8_t> raw(4 + count * entry);
  if (!provider_->ReadCell(cell, raw.data(), raw.size())) return false;
  list.offsets.resize(count);
  // The extras run parallel to the offsets for "lf" and "lh" and are empty for the other kinds.
  // SplitLeaf and DeleteSubkey tell the kinds apart by that, so the two vectors must be kept the
  // same length.
  list.extras.assign(entry == 8 ? count : 0, 0);
  for (std::size_t i = 0; i < count; ++i) {
    list.offsets[i] = Get32(raw.data() + 4 + i * entry);
    if (entry == 8) list.extras[i] = Get32(raw.data() + 8 + i * entry);
  }
  return true;
}

// Writes the list into a new cell and returns its offset, or 0 on failure. The room is counted in
// entries and is raised to what the list holds, then capped at 0xFFFF, the most a 16-bit count can
// express. One "lh" entry with room for 4 gets 4 + 4 * 8 = 36 bytes and a count of 1. Until
// something names the cell, the caller must free it if a later step fails.
std::uint64_t file_reg::WriteNewList(std::uint16_t kind, const List& list, std::size_t room) {
  const std::size_t entry = EntrySize(kind);
  if (list.offsets.size() > 0xFFFF) return 0;
  room = std::min<std::size_t>(std::max(room, list.offsets.size()), 0xFFFF);
  std::uint64_t cell = 0;
  std::uint8_t* p = provider_->AllocateCell(static_cast<std::uint32_t>(4 + room * entry), cell);
  if (!p) return 0;
  std::memset(p, 0, 4 + room * entry);
  Put16(p, kind);
  Put16(p + 2, static_cast<std::uint16_t>(list.offsets.size()));
  for (std::size_t i = 0; i < list.offsets.size(); ++i) {
    Put32(p + 4 + i * entry, list.offsets[i]);
    if (entry == 8) Put32(p + 8 + i * entry, list.extras[i]);
  }
  return cell;
}

// Returns where the list lies afterwards, and callers must store that offset in whatever names the
// list, since it may have moved. Five "lh" entries need 44 bytes; in a cell of 36 they do not fit
// and move to a new one with room for ten, 84 bytes. On 0 the old cell has not been freed.
std::uint64_t file_reg::StoreList(std::uint64_t cell, const List& list) {
  const std::size_t entry = EntrySize(list.kind);
  if (list.offsets.size() > 0xFFFF) return 0;
  if (provider_->CellCapacity(cell) >= 4 + list.offsets.size() * entry) return WriteListInPlace(cell, list) ? cell : 0;
  // Twice the entries: a list that keeps growing is copied only now and then.
  const std::uint64_t moved = WriteNewList(list.kind, list, 2 * list.offsets.size());
  if (moved != 0) provider_->FreeCell(cell);
  return moved;
}

bool file_reg::KeyNameAt(std::uint32_t offset, std::u16string& name) {
  KeyNode node;
  if (!ReadKeyNode(offset, node)) return false;
  name = node.name;
  return true;
}

// ---------------------------------------------------------------- reading

std::u16string file_reg::GetName() {
  KeyNode node;
  // A deleted or unreadable node gives an empty name, not an error.
  return ReadKeyNode(key_, node) ? node.name : std::u16string();
}

// The counts of a key node are bounded by what its lists really hold, so that
// a damaged count cannot send a walk over billions of missing entries; a
// count that disagrees with its lists marks the hive as damaged.
std::uint32_t file_reg::GetSubkeyCount(bool* damaged) {
  if (damaged) *damaged = false;
  KeyNode node;
  if (!ReadKeyNode(key_, node)) return 0;
  const std::uint32_t count = Get32(node.raw.data() + kNkSubkeys);
  if (count == 0) return 0;
  std::uint64_t held = 0;
  List list;
  if (ReadList(Get32(node.raw.data() + kNkSubkeyList), list)) {
    if (list.kind != kSigRi) {
      held = list.offsets.size();
    } else {
      for (std::uint32_t leafCell : list.offsets) {
        std::uint8_t header[4];
        // An unreadable leaf or an index root inside an index root ends the sum, so leaves behind
        // it are not counted.
        if (!provider_->ReadCell(leafCell, header, 4) || Get16(header) == kSigRi) break;
        held += Get16(header + 2);
      }
    }
  }
  if (damaged && held != count) *damaged = true;
  // With leaves of 500 and 300 entries and a stored count of 1000, the result is 800 and the hive
  // is reported as damaged. A stored count of 700 gives 700, also reported.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, held));
}

std::uint32_t file_reg::GetValueCount(bool* damaged) {
  if (damaged) *damaged = false;
  KeyNode node;
  if (!ReadKeyNode(key_, node)) return 0;
  const std::uint32_t count = Get32(node.raw.data() + kNkValues);
  if (count == 0) return 0;
  // The held number is the room in the list cell, not the entries in use, and lists are given
  // spare room on purpose. More room than entries is therefore normal, and only less is damage: a
  // 32-byte cell holds 8 offsets, so a count of 5 stands and a count of 20 is cut to 8.
  const std::uint32_t held = provider_->CellCapacity(Get32(node.raw.data() + kNkValueList)) / 4;
  if (damaged && held < count) *damaged = true;
  return std::min(count, held);
}

// Returns the node cell of the subkey at a position in the sorted order, or 0 when the position is
// past the end or a list cannot be read. Adding or deleting a subkey shifts the positions behind
// it.
std::uint64_t file_reg::SubkeyAt(std::uint32_t index) {
  KeyNode node;
  if (!ReadKeyNode(key_, node)) return 0;
  const std::uint32_t listCell = Get32(node.raw.data() + kNkSubkeyList);
  std::uint8_t header[4];
  if (!provider_->ReadCell(listCell, header, 4)) return 0;
  // One entry is read where it lies; an index root is walked by the counts
  // of its leaves.
  auto entryOf = [&](std::uint32_t leafCell, std::uint16_t kind, std::uint32_t at) -> std::uint64_t {
    if (kind != kSigLf && kind != kSigLh && kind != kSigLi) return 0;
    std::uint8_t raw[4];
    if (!provider_->ReadCellAt(leafCell, 4 + std::uint64_t{at} * EntrySize(kind), raw, 4)) return 0;
    return Get32(raw);
  };
  if (Get16(header) != kSigRi) return index < Get16(header + 2) ? entryOf(listCell, Get16(header), index) : 0;
  const std::uint16_t leaves = Get16(header + 2);
  for (std::uint32_t i = 0; i < leaves; ++i) {
    std::uint8_t raw[4], leafHeader[4];
    if (!provider_->ReadCellAt(listCell, 4 + std::uint64_t{i} * 4, raw, 4)) return 0;
    const std::uint32_t leafCell = Get32(raw);
    if (!provider_->ReadCell(leafCell, leafHeader, 4) || Get16(leafHeader) == kSigRi) return 0;
    if (index < Get16(leafHeader + 2)) return entryOf(leafCell, Get16(leafHeader), index);
    // The index becomes relative to the next leaf. With leaves of 500 and 300 entries, index 600
    // passes the first and becomes entry 100 of the second.
    index -= Get16(leafHeader + 2);
  }
  return 0;
}

std::u16string file_reg::GetSubkeyName(std::uint32_t index) {
  std::u16string name;
  const std::uint64_t cell = SubkeyAt(index);
  // The offset is checked against the largest possible one before it is narrowed to 32 bits.
  if (cell == 0 || cell > kMaxCellOffset || !KeyNameAt(static_cast<std::uint32_t>(cell), name)) return {};
  return name;
}

std::uint64_t file_reg::ValueOffsetAt(std::uint32_t index) {
  KeyNode node;
  if (!ReadKeyNode(key_, node)) return 0;
  const std::uint32_t count = Get32(node.raw.data() + kNkValues);
  // Slots behind the count are spare room in the list cell and may hold zeros or old offsets, so
  // they must not be taken for values.
  if (index >= count) return 0;
  std::uint8_t entry[4];
  if (!provider_->ReadCellAt(Get32(node.raw.data() + kNkValueList), std::uint64_t{index} * 4, entry, 4)) return 0;
  return Get32(entry);
}

std::u16string file_reg::GetValueName(std::uint32_t index) {
  ValueCell value;
  // An unreadable value and a value stored without a name both give an empty string here.
  if (!ReadValue(ValueOffsetAt(index), value)) return {};
  return value.name;
}

// Leaves are kept sorted by upper-cased name, and the leaves of an index root
// follow one another in that order: a lookup reads the last name of each
// leaf, then searches the one leaf that may hold the name.
bool file_reg::LocateSubkey(std::uint32_t listCell, const std::u16string& name, SubkeyPlace& place) {
  std::uint8_t header[4];
  if (!provider_->ReadCell(listCell, header, 4)) return false;
  // Searches one leaf and fills the place as it goes. The caller may use the place only after
  // true, since a failed search leaves the leaf it looked at behind.
  auto search = [&](std::uint32_t leafCell) {
    List& leaf = place.leaf;
    if (!ReadList(leafCell, leaf) || leaf.kind == kSigRi) return false;
    place.leafCell = leafCell;
    std::size_t low = 0, high = leaf.offsets.size();
    std::u16string n;
    // Entries before low are known to sort below the name, and entries from high on above it. The
    // loop ends when nothing lies between them.
    while (low < high) {
      const std::size_t mid = low + (high - low) / 2;
      if (!KeyNameAt(leaf.offsets[mid], n)) {
        // A damaged entry breaks the order the search relies on: the rest
        // of the leaf's readable entries are compared one by one.
        for (std::size_t i = 0; i < leaf.offsets.size(); ++i)
          if (KeyNameAt(leaf.offsets[i], n) && CompareRegistryNames(n, name) == 0) {
            place.position = i;
            return true;
          }
        return false;
      }
      const int c = CompareRegistryNames(n, name);
      if (c == 0) {
        place.position = mid;
        return true;
      }
      if (c < 0) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return false;
  };
  if (Get16(header) != kSigRi) {
    place.leafIndex = 0;
    return search(listCell);
  }
  const std::uint16_t leaves = Get16(header + 2);
  for (std::uint32_t i = 0; i < leaves; ++i) {
    std::uint8_t raw[4];
    if (!provider_->ReadCellAt(listCell, 4 + std::uint64_t{i} * 4, raw, 4)) return false;
    const std::uint32_t leafCell = Get32(raw);
    std::uint32_t last = 0;
    std::u16string lastName;
    // An empty or unreadable leaf is passed over, so damage in one leaf does not hide the keys in
    // the others.
    if (!LastEntry(leafCell, last) || !KeyNameAt(last, lastName)) continue;
    // The first leaf whose last name is not below the wanted one is the only one that can hold it,
    // so its answer is final. With leaves ending in "F", "M" and "Z", the name "K" is looked up in
    // the second alone.
    if (CompareRegistryNames(lastName, name) >= 0) {
      place.leafIndex = i;
      return search(leafCell);
    }
  }
  return false;
}

std::uint64_t file_reg::FindSubkey(const std::u16string& name) {
  KeyNode node;
  // A count of 0 ends the lookup before the list field is read, because a key without subkeys has
  // kNone there.
  if (!ReadKeyNode(key_, node) || Get32(node.raw.data() + kNkSubkeys) == 0) return 0;
  SubkeyPlace place;
  if (!LocateSubkey(Get32(node.raw.data() + kNkSubkeyList), name, place)) return 0;
  return place.leaf.offsets[place.position];
}

// Gives the offset of the leaf's last, highest-sorted child without reading the whole leaf: with 3
// "lh" entries it lies at 4 + 2 * 8 = 20. An empty leaf has no last entry and gives false.
bool file_reg::LastEntry(std::uint32_t leafCell, std::uint32_t& last) {
  std::uint8_t header[4];
  if (!provider_->ReadCell(leafCell, header, 4)) return false;
  const std::uint16_t kind = Get16(header), count = Get16(header + 2);
  if ((kind != kSigLf && kind != kSigLh && kind != kSigLi) || count == 0) return false;
  std::uint8_t raw[4];
  if (!provider_->ReadCellAt(leafCell, 4 + (std::uint64_t{count} - 1) * EntrySize(kind), raw, 4)) return false;
  last = Get32(raw);
  return true;
}

// Takes one path component and does not split it; paths go through OpenPath. The new handle shares
// this one's provider, so both see the same hive.
file_reg::Handle file_reg::OpenSubkey(const std::u16string& name) {
  if (name.empty()) return nullptr;
  const std::uint64_t cell = FindSubkey(name);
  if (cell == 0) return nullptr;
  return std::make_shared<file_reg>(provider_, cell);
}

namespace {
// Components of a backslash-separated path (one trailing backslash dropped).
bool SplitPath(std::u16string path, std::vector<std::u16string>& parts) {
  // "A\B" and the same with one backslash behind it give A and B. A leading backslash, two in a
  // row or an empty path are refused. On false the parts may already hold some components, which
  // both callers discard.
  if (!path.empty() && path.back() == u'\\') path.pop_back();
  if (path.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(u'\\', start);
    parts.push_back(path.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
    if (parts.back().empty()) return false;
    if (end == std::u16string::npos) return true;
    start = end + 1;
  }
}
}  // namespace

file_reg::Handle file_reg::OpenPath(const std::u16string& path) {
  std::vector<std::u16string> parts;
  if (!SplitPath(path, parts)) return nullptr;
  // The walk starts from a shared pointer to this key, so the object must already be owned by one,
  // as the handles from Open and OpenSubkey are.
  Handle current = shared_from_this();
  for (const auto& part : parts) {
    current = current->OpenSubkey(part);
    if (!current) return nullptr;
  }
  return current;
}

// Opens each component or creates it where it is absent. This is not undone on failure: if the
// third component cannot be created, the first two stay in the hive.
file_reg::Handle file_reg::CreatePath(const std::u16string& path) {
  std::vector<std::u16string> parts;
  if (!SplitPath(path, parts)) return nullptr;
  Handle current = shared_from_this();
  for (const auto& part : parts) {
    Handle next = current->OpenSubkey(part);
    if (!next) next = current->CreateSubkey(part);
    if (!next) return nullptr;
    current = next;
  }
  return current;
}

// Value names of a key are looked up through an index the provider keeps for
// the key while its value list stays the one the index was made from.
std::int64_t file_reg::FindValueIndex(const std::u16string& name) {
  KeyNode node;
  if (!ReadKeyNode(key_, node)) return -1;
  const std::uint32_t listCell = Get32(node.raw.data() + kNkValueList);
  const std::uint32_t count = GetValueCount();
  hive_provider::ValueNames& index = provider_->ValueNamesOf(key_);
  // The list cell and the count serve as the index's version stamp. A change that alters names or
  // positions must therefore update or drop the index itself, as AddValueToKey and DeleteValue do;
  // a change that left both numbers alone would go unnoticed here.
  if (index.listCell != listCell || index.count != count) {
    index.byName.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      ValueCell value;
      // emplace keeps the entry that is already there, so of two values with the same name the one
      // with the lower position is found. Unreadable values are left out.
      if (ReadValue(ValueOffsetAt(i), value)) index.byName.emplace(Upper(value.name), i);
    }
    index.listCell = listCell;
    index.count = count;
  }
  const auto it = index.byName.find(Upper(name));
  return it == index.byName.end() ? -1 : static_cast<std::int64_t>(it->second);
}

// Version and size alone do not decide it: the cell must also carry the "db" signature. A large
// value that lies in one ordinary cell is thus still read as plain data.
bool file_reg::IsBigData(std::uint32_t size, std::uint32_t offset) {
  if (provider_->GetMinorVersion() < 4 || size <= kBigDataSegment) return false;
  std::uint8_t sig[2];
  return provider_->ReadCell(offset, sig, 2) && Get16(sig) == kSigDb;
}

// Successful reads leave at least four zero bytes behind the data, so stored text that lacks a
// terminator still ends. The vector is therefore longer than the value, and the true size has to
// come from the size field, as in ReadValueData.
bool file_reg::ReadData(std::uint32_t sizeField, std::uint32_t offsetField, std::vector<std::uint8_t>& data) {
  const std::uint32_t size = sizeField & ~kInlineData;
  data.clear();
  if (sizeField & kInlineData) {
    if (size > 4) return false;  // inline data is at most 4 bytes
    data.assign(size + 4, 0);
    std::uint8_t raw[4];
    Put32(raw, offsetField);
    std::memcpy(data.data(), raw, 4);
    // The copy above takes the whole four-byte field, which fits even at size 0. What lies behind
    // the real size is cleared here: at size 1, bytes 1 to 4 become zero.
    std::fill(data.begin() + size, data.end(), 0);
    return true;
  }
  if (size == 0) {
    data.assign(4, 0);
    return true;
  }
  if (IsBigData(size, offsetField)) {
    // Big data: a "db" cell names a list of segment cells of 16344 bytes each.
    std::uint8_t db[8];
    if (!provider_->ReadCell(offsetField, db, 8)) return false;
    const std::uint16_t count = Get16(db + 2);
    // The segments listed must be able to hold the stated size before a buffer of that size is
    // made. For 40000 bytes, 2 segments hold only 32688 and are refused; 3 hold 49032, and the
    // last one is read for its remaining 7312 bytes.
    if (count == 0 || std::uint64_t{count} * kBigDataSegment < size) return false;
    std::vector<std::uint8_t> list(std::size_t{count} * 4);
    if (!provider_->ReadCell(Get32(db + 4), list.data(), list.size())) return false;
    data.assign(std::size_t{size} + 4, 0);
    std::uint32_t done = 0;
    for (std::uint16_t i = 0; i < count && done < size; ++i) {
      const std::uint32_t n = std::min(kBigDataSegment, size - done);
      if (!provider_->ReadCell(Get32(list.data() + 4 * i), data.data() + done, n)) return false;
      done += n;
    }
    return done == size;
  }
  // The cell must hold the data before a buffer of that size is made.
  if (provider_->CellCapacity(offsetField) < size) return false;
  data.assign(std::size_t{size} + 4, 0);
  return provider_->ReadCell(offsetField, data.data(), size);
}

// The size and type are set only on success, while the data buffer may be changed on failure too.
// The size leaves out the inline flag and the zero bytes ReadData puts behind the data.
bool file_reg::ReadValueData(std::uint32_t index, std::vector<std::uint8_t>& data, std::uint32_t& size,
                             std::uint32_t& type) {
  ValueCell value;
  if (!ReadValue(ValueOffsetAt(index), value)) return false;
  const std::uint32_t sizeField = Get32(value.raw.data() + kVkDataSize);
  if (!ReadData(sizeField, Get32(value.raw.data() + kVkDataOffset), data)) return false;
  size = sizeField & ~kInlineData;
  type = Get32(value.raw.data() + kVkType);
  return true;
}

// ---------------------------------------------------------------- changing

std::int64_t file_reg::FindPlaceInIndexRoot(const std::u16string& name, const List& leaf) {
  // Gives the position of the first entry not below the name, or -1 when the name belongs behind
  // them all or the leaf is empty. An unreadable name throws, because a guessed place could break
  // the order that lookups need.
  const std::int64_t count = static_cast<std::int64_t>(leaf.offsets.size());
  if (count == 0) return -1;
  std::u16string last;
  if (!KeyNameAt(leaf.offsets.back(), last))
    throw Error(CORVANE_HERE, RegistryMessageId(0x4E), Msg::RegKeynodeNotFound);
  if (CompareRegistryNames(last, name) < 0) return -1;
  // The last entry is already known not to be below the name, so the search covers only those
  // before it. Placing D among A, C, E, G: low 0, width 3, probe C is below, so low 2, width 1;
  // probe E is not below, so width 0 and the place is 2.
  std::int64_t low = 0, width = count - 1;
  while (width > 0) {
    const std::int64_t half = width / 2;
    const std::int64_t probe = low + half;
    std::u16string probeName;
    if (!KeyNameAt(leaf.offsets[static_cast<std::size_t>(probe)], probeName))
      throw Error(CORVANE_HERE, RegistryMessageId(0x4E), Msg::RegKeynodeNotFound);
    if (CompareRegistryNames(probeName, name) < 0) {
      low = probe + 1;
      width = width - half - 1;
    } else {
      width = half;
    }
  }
  return low;
}

// Builds the grown leaf in memory only, so a failure here leaves the hive as it was. The name must
// not be in the leaf yet; CreateSubkey makes sure of that by trying to open it first.
bool file_reg::InsertIntoLeaf(const List& leaf, const std::u16string& name, std::uint32_t child, List& out) {
  // Leaves stay sorted by upper-cased name; "li" stays "li", hinted leaves
  // take the hive's kind.
  const std::uint16_t kind =
      leaf.kind == kSigLi ? kSigLi : (provider_->GetMinorVersion() <= 3 ? kSigLf : kSigLh);
  const std::int64_t place = FindPlaceInIndexRoot(name, leaf);
  const std::size_t at = place < 0 ? leaf.offsets.size() : static_cast<std::size_t>(place);
  out = List{};
  out.kind = kind;
  out.offsets = leaf.offsets;
  out.offsets.insert(out.offsets.begin() + static_cast<std::ptrdiff_t>(at), child);
  if (kind != kSigLi) {
    out.extras.resize(out.offsets.size());
    for (std::size_t i = 0; i < out.offsets.size(); ++i) {
      // Hints and hashes of old entries are copied, shifted by one behind the new entry, which
      // spares reading each child's node. When the leaf changes kind they have to be computed from
      // the names, and one unreadable name then refuses the insertion.
      if (i < at && leaf.kind == kind) {
        out.extras[i] = leaf.extras[i];
      } else if (i > at && leaf.kind == kind) {
        out.extras[i] = leaf.extras[i - 1];
      } else {
        // The new entry, or an old one whose leaf changes kind: compute it.
        std::u16string n = name;
        if (i != at && !KeyNameAt(out.offsets[i], n)) return false;
        out.extras[i] = kind == kSigLf ? NameHint(n) : NameHash(n);
      }
    }
  }
  return true;
}

// A leaf that grew past its limit becomes two halves.
bool file_reg::SplitLeaf(const List& leaf, std::uint64_t& first, std::uint64_t& second) {
  // The second half gets the odd entry: 7 become 3 and 4. Both new cells have room for a full
  // leaf, so later insertions need not move them. Either both exist at the end or neither does,
  // and the old leaf's cell is left for the caller to free.
  const std::size_t half = leaf.offsets.size() / 2;
  List a, b;
  a.kind = b.kind = leaf.kind;
  a.offsets.assign(leaf.offsets.begin(), leaf.offsets.begin() + static_cast<std::ptrdiff_t>(half));
  b.offsets.assign(leaf.offsets.begin() + static_cast<std::ptrdiff_t>(half), leaf.offsets.end());
  if (!leaf.extras.empty()) {
    a.extras.assign(leaf.extras.begin(), leaf.extras.begin() + static_cast<std::ptrdiff_t>(half));
    b.extras.assign(leaf.extras.begin() + static_cast<std::ptrdiff_t>(half), leaf.extras.end());
  }
  first = WriteNewList(a.kind, a, kMaxLeafEntries);
  second = first ? WriteNewList(b.kind, b, kMaxLeafEntries) : 0;
  if (second == 0 && first != 0) provider_->FreeCell(first);
  return second != 0;
}

// Writes the list cells, but puts the new list offset, the count and the longest name only into
// the parent's raw copy. The caller must write that node afterwards, or the key would still name
// the old list.
bool file_reg::AddSubkeyEntry(KeyNode& parent, const std::u16string& name, std::uint32_t child) {
  std::uint8_t* p = parent.raw.data();
  const std::uint32_t count = Get32(p + kNkSubkeys);
  const std::uint32_t listCell = Get32(p + kNkSubkeyList);
  List list;
  const bool readable = count > 0 && ReadList(listCell, list);
  if (count > 0 && !readable) return false;  // a damaged list is not replaced: its keys would be lost
  std::uint64_t newList = 0;
  // Only a key without subkeys gets here, as an unreadable list has already been refused. Its
  // first leaf has one entry and room for four.
  if (!readable) {
    const std::uint16_t kind = provider_->GetMinorVersion() <= 3 ? kSigLf : kSigLh;
    List one;
    one.kind = kind;
    one.offsets = {child};
    one.extras = {kind == kSigLf ? NameHint(name) : NameHash(name)};
    newList = WriteNewList(kind, one, 4);
    if (newList == 0) return false;
  } else if (list.kind != kSigRi) {
    List grown;
    if (!InsertIntoLeaf(list, name, child, grown)) return false;
    if (grown.offsets.size() <= kMaxLeafEntries) {
      newList = StoreList(listCell, grown);
      if (newList == 0) return false;
    } else {
      // The leaf goes under a new index root as two halves.
      List root;
      root.kind = kSigRi;
      std::uint64_t a = 0, b = 0;
      if (!SplitLeaf(grown, a, b)) return false;
      root.offsets = {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
      newList = WriteNewList(kSigRi, root, 8);
      if (newList == 0) {
        provider_->FreeCell(a);
        provider_->FreeCell(b);
        return false;
      }
      // The old leaf goes only after the root naming both halves exists; until then the entries
      // can still be reached through it.
      provider_->FreeCell(listCell);
    }
  } else {
    if (list.offsets.empty()) return false;
    // The first leaf whose last name is not below the new one takes it; a
    // name behind every leaf goes to the last.
    std::size_t chosen = list.offsets.size() - 1;
    // The choice must match the one LocateSubkey makes, or the new key would land in a leaf where
    // lookups never search. A leaf whose last name cannot be read throws here, where a lookup
    // would only pass it over.
    for (std::size_t i = 0; i < list.offsets.size(); ++i) {
      std::uint32_t last = 0;
      std::u16string lastName;
      if (!LastEntry(list.offsets[i], last) || !KeyNameAt(last, lastName))
        throw Error(CORVANE_HERE, RegistryMessageId(0x4E), Msg::RegKeynodeNotFound);
      if (CompareRegistryNames(lastName, name) >= 0) {
        chosen = i;
        break;
      }
    }
    List leaf, grown;
    const std::uint32_t leafCell = list.offsets[chosen];
    if (!ReadList(leafCell, leaf) || leaf.kind == kSigRi) return false;
    if (!InsertIntoLeaf(leaf, name, child, grown)) return false;
    if (grown.offsets.size() <= kMaxLeafEntries) {
      const std::uint64_t newLeaf = StoreList(leafCell, grown);
      if (newLeaf == 0) return false;
      list.offsets[chosen] = static_cast<std::uint32_t>(newLeaf);
    } else {
      std::uint64_t a = 0, b = 0;
      if (!SplitLeaf(grown, a, b)) return false;
      list.offsets[chosen] = static_cast<std::uint32_t>(a);
      // The upper half goes directly behind the lower one, which keeps the leaves of the root in
      // name order.
      list.offsets.insert(list.offsets.begin() + static_cast<std::ptrdiff_t>(chosen) + 1,
                          static_cast<std::uint32_t>(b));
      provider_->FreeCell(leafCell);
    }
    newList = StoreList(listCell, list);
    if (newList == 0) return false;
  }
  Put32(p + kNkSubkeyList, static_cast<std::uint32_t>(newList));
  Put32(p + kNkSubkeys, count + 1);
  const std::uint32_t nameBytes = static_cast<std::uint32_t>(2 * name.size());
  // The longest name is counted as two bytes per UTF-16 unit even when it is stored as one: "Run"
  // counts 6. It only grows; deleting a subkey does not lower it.
  if (nameBytes > Get32(p + kNkMaxNameLen)) Put32(p + kNkMaxNameLen, nameBytes);
  return true;
}

file_reg::Handle file_reg::CreateSubkey(const std::u16string& name) {
  // A backslash separates path components, so a key with one in its name could not be reached
  // through OpenPath.
  if (name.empty() || name.size() > kMaxKeyNameUnits || name.find(u'\\') != std::u16string::npos) return nullptr;
  // Creating a key that exists, in whatever case, returns the existing one. This also keeps names
  // unique within a leaf, which InsertIntoLeaf relies on.
  if (Handle existing = OpenSubkey(name)) return existing;
  KeyNode parent;
  if (!ReadKeyNode(key_, parent)) return nullptr;
  bool latin1 = false;
  const std::vector<std::uint8_t> stored = EncodeName(name, latin1);
  if (stored.size() > 0xFFFF) return nullptr;
  // A few zeroed bytes stay spare behind the name: "Run" takes 76 + 3 + 5 = 84 bytes.
  const std::uint32_t length = static_cast<std::uint32_t>(kNkFixed + stored.size() + (latin1 ? 5 : 6));
  std::uint64_t cell = 0;
  std::uint8_t* p = provider_->AllocateCell(length, cell);
  if (!p) return nullptr;
  // The fields not set below, among them the subkey and value counts and the maximum lengths, must
  // start at zero.
  std::memset(p, 0, length);
  const std::uint8_t* q = parent.raw.data();
  Put16(p, kSigNk);
  Put16(p + kNkFlags, latin1 ? kNkLatin1Name : 0);
  Put64(p + kNkTime, Get64(q + kNkTime) + 256);
  Put32(p + kNkParent, static_cast<std::uint32_t>(key_));
  Put32(p + kNkSubkeyList, kNone);
  Put32(p + kNkVolatileList, kNone);
  Put32(p + kNkValueList, kNone);
  const std::uint32_t security = Get32(q + kNkSecurity);
  Put32(p + kNkSecurity, security);
  Put32(p + kNkClass, kNone);
  Put16(p + kNkNameLen, static_cast<std::uint16_t>(stored.size()));
  if (!stored.empty()) std::memcpy(p + kNkFixed, stored.data(), stored.size());

  bool added = false;
  try {
    // The node is complete before any list names it, and the parent is written last.
    added = AddSubkeyEntry(parent, name, static_cast<std::uint32_t>(cell)) && WriteKeyNode(key_, parent);
  } catch (const Error&) {
    provider_->FreeCell(cell);  // a damaged index refused the entry: the new node goes again
    throw;
  }
  if (!added) {
    provider_->FreeCell(cell);
    return nullptr;
  }
  // The new key shares its parent's security cell: one more reference, taken
  // only once the key is linked, so that a refused key leaves the count as it was.
  std::uint8_t skHeader[20];
  if (provider_->ReadCell(security, skHeader, 20) && Get16(skHeader) == kSigSk) {
    std::vector<std::uint8_t> sk;
    // The descriptor length comes from the hive, so the cell must be able to hold it before the
    // buffer is sized by it. If the security cell cannot be read or is too small, the count is
    // left alone and the new key is still returned.
    if (provider_->CellCapacity(security) >= 20 + std::uint64_t{Get32(skHeader + 0x10)})
      sk.resize(20 + std::size_t{Get32(skHeader + 0x10)});
    if (!sk.empty() && provider_->ReadCell(security, sk.data(), sk.size())) {
      Put32(sk.data() + 0x0C, Get32(sk.data() + 0x0C) + 1);
      provider_->WriteCell(security, sk.data(), sk.size());
    }
  }
  return std::make_shared<file_reg>(provider_, cell);
}

// Stores the data in one of three forms and returns the size and offset fields for the value cell:
// up to 4 bytes inline, more in a cell of its own, and above 16344 bytes from minor version 4 on
// as segments. Until a value cell names them, the new cells belong to the caller, who gives them
// back with FreeData.
bool file_reg::StoreData(const void* data, std::uint32_t size, std::uint32_t& sizeField, std::uint32_t& offsetField) {
  // The top bit of the size field marks inline data, so a size must fit the other 31.
  if (size > 0x7FFFFFFF) return false;
  if (size <= 4) {
    std::uint8_t raw[4] = {};
    // The data is not touched at size 0, so a null pointer is fine for an empty value.
    if (size) std::memcpy(raw, data, size);
    sizeField = size | kInlineData;
    offsetField = Get32(raw);
    return true;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (provider_->GetMinorVersion() >= 4 && size > kBigDataSegment) {
    // Rounded up: 40000 bytes need (40000 + 16343) / 16344 = 3 segments. The sum cannot overflow,
    // since the size is below 2^31.
    const std::uint32_t count = (size + kBigDataSegment - 1) / kBigDataSegment;
    if (count > 0xFFFF) return false;
    std::vector<std::uint64_t> segments;
    auto undo = [&] {
      for (std::uint64_t s : segments) provider_->FreeCell(s);
    };
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t n = std::min(kBigDataSegment, size - i * kBigDataSegment);
      std::uint64_t cell = 0;
      std::uint8_t* p = provider_->AllocateCell(n, cell);
      if (!p) {
        undo();
        return false;
      }
      std::memcpy(p, bytes + std::size_t{i} * kBigDataSegment, n);
      segments.push_back(cell);
    }
    std::uint64_t listCell = 0;
    std::uint8_t* list = provider_->AllocateCell(count * 4, listCell);
    if (!list) {
      undo();
      return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) Put32(list + 4 * i, static_cast<std::uint32_t>(segments[i]));
    // From here on the list cell is undone together with the segments if the last allocation
    // fails.
    segments.push_back(listCell);
    std::uint64_t dbCell = 0;
    std::uint8_t* db = provider_->AllocateCell(8, dbCell);
    if (!db) {
      undo();
      return false;
    }
    Put16(db, kSigDb);
    Put16(db + 2, static_cast<std::uint16_t>(count));
    Put32(db + 4, static_cast<std::uint32_t>(listCell));
    sizeField = size;
    offsetField = static_cast<std::uint32_t>(dbCell);
    return true;
  }
  std::uint64_t cell = 0;
  std::uint8_t* p = provider_->AllocateCell(size, cell);
  if (!p) return false;
  std::memcpy(p, bytes, size);
  sizeField = size;
  offsetField = static_cast<std::uint32_t>(cell);
  return true;
}

void file_reg::FreeData(std::uint32_t sizeField, std::uint32_t offsetField) {
  // With inline data the offset field holds the value's own bytes. Taking it for an offset would
  // free some unrelated cell.
  if ((sizeField & kInlineData) || offsetField == kNone || offsetField == 0) return;
  const std::uint32_t size = sizeField & ~kInlineData;
  if (IsBigData(size, offsetField)) {
    std::uint8_t db[8];
    if (provider_->ReadCell(offsetField, db, 8)) {
      const std::uint16_t count = Get16(db + 2);
      std::vector<std::uint8_t> list(std::size_t{count} * 4);
      // The segments are known only through the list cell, and that only through the "db" cell, so
      // they are freed from the inside out.
      if (provider_->ReadCell(Get32(db + 4), list.data(), list.size()))
        for (std::uint16_t i = 0; i < count; ++i) provider_->FreeCell(Get32(list.data() + 4 * i));
      provider_->FreeCell(Get32(db + 4));
    }
  }
  provider_->FreeCell(offsetField);
}

// Links a finished value cell into the key. On false the value cell and its data still belong to
// the caller, who has to free them.
bool file_reg::AddValueToKey(const std::u16string& name, std::uint32_t valueCell, std::uint32_t dataSize) {
  KeyNode node;
  if (!ReadKeyNode(key_, node)) return false;
  std::uint8_t* p = node.raw.data();
  const std::uint32_t count = Get32(p + kNkValues);
  std::uint32_t listCell = Get32(p + kNkValueList);
  if (count == 0 && listCell != kNone) {
    Trace::Log(4, kRegistryFacility, 0, LocalizeText(Msg::RegInvalidValueList));
    listCell = kNone;
  }
  if (count >= 0x3FFFFFFF) return false;
  // The count comes from the hive: the list cell must hold it before it is read.
  const std::uint32_t capacity = count > 0 ? provider_->CellCapacity(listCell) / 4 : 0;
  if (count > 0 && capacity < count) return false;
  std::uint8_t entry[4];
  Put32(entry, valueCell);
  std::uint64_t newList = listCell;
  if (count < capacity) {
    // Room left in the list: the entry goes behind the others.
    if (!provider_->WriteCellAt(listCell, std::uint64_t{count} * 4, entry, 4)) return false;
  } else {
    // A full list moves to a cell of twice the entries.
    const std::uint32_t room = std::max<std::uint32_t>(4, 2 * (count + 1));
    std::uint8_t* list = provider_->AllocateCell(room * 4, newList);
    if (!list) return false;
    std::memset(list, 0, std::size_t{room} * 4);
    if (count > 0 && !provider_->ReadCell(listCell, list, std::size_t{count} * 4)) {
      provider_->FreeCell(newList);
      return false;
    }
    std::memcpy(list + std::size_t{count} * 4, entry, 4);
  }
  Put32(p + kNkValueList, static_cast<std::uint32_t>(newList));
  Put32(p + kNkValues, count + 1);
  const std::uint32_t nameBytes = static_cast<std::uint32_t>(2 * name.size());
  // Like the subkey maximum, this counts two bytes per unit however the name is stored, and it
  // only grows.
  if (nameBytes > Get32(p + kNkMaxValueNameLen)) Put32(p + kNkMaxValueNameLen, nameBytes);
  if (dataSize > Get32(p + kNkMaxValueDataLen)) Put32(p + kNkMaxValueDataLen, dataSize);
  if (!WriteKeyNode(key_, node)) {
    if (newList != listCell) provider_->FreeCell(newList);
    return false;
  }
  // The old list is freed only now that the written node names the new one.
  if (newList != listCell && listCell != kNone && count > 0) provider_->FreeCell(listCell);
  // The name index follows the list when it was up to date.
  hive_provider::ValueNames& index = provider_->ValueNamesOf(key_);
  // This compares with the list and count from before the change: only an index that matched them
  // can be carried forward, and the new value's position is the old count. Otherwise it stays out
  // of date and FindValueIndex builds it anew.
  if (index.listCell == listCell && index.count == count) {
    index.byName.emplace(Upper(name), count);
    index.listCell = static_cast<std::uint32_t>(newList);
    index.count = count + 1;
  }
  return true;
}

bool file_reg::SetValue(const std::u16string& name, const void* data, std::uint32_t size, std::uint32_t type) {
  const std::int64_t index = FindValueIndex(name);
  if (index >= 0) {
    // One entry per name: the existing value takes the new data and type.
    const std::uint64_t cell = ValueOffsetAt(static_cast<std::uint32_t>(index));
    ValueCell value;
    if (!ReadValue(cell, value)) return false;
    std::uint32_t sizeField = 0, offsetField = 0;
    // The new data gets its own cells while the old data stays in place, so running out of room
    // leaves the value as it was.
    if (!StoreData(data, size, sizeField, offsetField)) return false;
    const std::uint32_t oldSize = Get32(value.raw.data() + kVkDataSize);
    const std::uint32_t oldOffset = Get32(value.raw.data() + kVkDataOffset);
    Put32(value.raw.data() + kVkDataSize, sizeField);
    Put32(value.raw.data() + kVkDataOffset, offsetField);
    Put32(value.raw.data() + kVkType, type);
    if (!WriteValue(cell, value)) {
      FreeData(sizeField, offsetField);
      return false;
    }
    // The old data goes only after the value names the new one.
    FreeData(oldSize, oldOffset);
    KeyNode node;
    if (ReadKeyNode(key_, node) && size > Get32(node.raw.data() + kNkMaxValueDataLen)) {
      Put32(node.raw.data() + kNkMaxValueDataLen, size);
      WriteKeyNode(key_, node);
    }
    return true;
  }
  // The length limit applies to new names only; a name already in the hive was matched above and
  // can be given new data whatever its length.
  if (name.size() > kMaxValueNameUnits) return false;
  bool latin1 = false;
  const std::vector<std::uint8_t> stored = EncodeName(name, latin1);
  if (stored.size() > 0xFFFF) return false;
  std::uint32_t sizeField = 0, offsetField = 0;
  if (!StoreData(data, size, sizeField, offsetField)) return false;
  const std::uint32_t length = static_cast<std::uint32_t>(kVkFixed + stored.size() + (latin1 ? 5 : 6));
  std::uint64_t cell = 0;
  std::uint8_t* p = provider_->AllocateCell(length, cell);
  if (!p) {
    FreeData(sizeField, offsetField);
    return false;
  }
  std::memset(p, 0, length);
  Put16(p, kSigVk);
  Put16(p + kVkNameLen, static_cast<std::uint16_t>(stored.size()));
  Put32(p + kVkDataSize, sizeField);
  Put32(p + kVkDataOffset, offsetField);
  Put32(p + kVkType, type);
  Put16(p + kVkFlags, latin1 ? 1 : 0);
  if (!stored.empty()) std::memcpy(p + kVkFixed, stored.data(), stored.size());
  // If linking fails, the value cell and its data are both given back, as nothing in the hive
  // names them.
  if (!AddValueToKey(name, static_cast<std::uint32_t>(cell), size)) {
    provider_->FreeCell(cell);
    FreeData(sizeField, offsetField);
    return false;
  }
  return true;
}

bool file_reg::SetDword(const std::u16string& name, std::uint32_t value) {
  std::uint8_t raw[4];
  Put32(raw, value);
  // Four bytes fit into the offset field, so no data cell is allocated for such a value.
  return SetValue(name, raw, 4, kRegDword);
}

// The two zero bytes added are the terminator, and they count towards the stored size. An empty
// text is therefore stored as these two bytes, inline.
bool file_reg::SetString(const std::u16string& name, const std::u16string& text, bool expandable) {
  std::vector<std::uint8_t> bytes = TextBytes(text);
  bytes.push_back(0);
  bytes.push_back(0);
  return SetValue(name, bytes.data(), static_cast<std::uint32_t>(bytes.size()), expandable ? kRegExpandSz : kRegSz);
}

bool file_reg::DeleteValue(const std::u16string& name) {
  const std::int64_t index = FindValueIndex(name);
  if (index < 0) return false;
  const std::uint32_t cell = static_cast<std::uint32_t>(ValueOffsetAt(static_cast<std::uint32_t>(index)));
  KeyNode node;
  if (!ReadKeyNode(key_, node)) return false;
  const std::uint32_t count = Get32(node.raw.data() + kNkValues);
  const std::uint32_t listCell = Get32(node.raw.data() + kNkValueList);
  if (provider_->CellCapacity(listCell) < std::uint64_t{count} * 4) return false;
  std::vector<std::uint8_t> list(std::size_t{count} * 4);
  if (!provider_->ReadCell(listCell, list.data(), list.size())) return false;
  std::size_t at = count;
  // The position is looked up again by cell offset in the list just read, so the entry removed is
  // the one that names the cell about to be freed.
  for (std::size_t i = 0; i < count; ++i)
    if (Get32(list.data() + 4 * i) == cell) {
      at = i;
      break;
    }
  if (at == count) return false;
  // The name index follows the shorter list when it was up to date.
  hive_provider::ValueNames& known = provider_->ValueNamesOf(key_);
  const bool indexed = known.listCell == listCell && known.count == count;
  std::unordered_map<std::u16string, std::uint32_t> names;
  // The names are taken out before the index is forgotten and come back only after the node is
  // written. If a step between fails, no index is left that disagrees with the list, and the next
  // lookup builds a new one.
  if (indexed) names = std::move(known.byName);
  provider_->ForgetValueNames(key_);
  // The last value takes the list with it: a key without values names no
  // list, and the next value added gets a new one.
  const bool emptied = count == 1;
  if (!emptied) {
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(4 * at),
               list.begin() + static_cast<std::ptrdiff_t>(4 * at + 4));
    if (!provider_->WriteCell(listCell, list.data(), list.size())) return false;
  }
  Put32(node.raw.data() + kNkValues, count - 1);
  if (emptied) Put32(node.raw.data() + kNkValueList, kNone);
  if (!WriteKeyNode(key_, node)) return false;
  ValueCell value;
  const bool readable = ReadValue(cell, value);
  if (indexed && readable) {
    hive_provider::ValueNames& shorter = provider_->ValueNamesOf(key_);
    for (const auto& [upper, position] : names) {
      if (position == at) continue;
      // Positions behind the removed entry move down by one: with entry 1 gone, positions 0, 2 and
      // 3 become 0, 1 and 2.
      shorter.byName.emplace(upper, position > at ? position - 1 : position);
    }
    // The stamp must equal what the node now says, kNone for a key without values, or the next
    // lookup would discard the index.
    shorter.listCell = emptied ? kNone : listCell;
    shorter.count = count - 1;
  }
  // The data, the value cell and the list are freed only after the written node has stopped
  // counting the value. The value was read beforehand because its fields say where the data lies.
  if (readable) FreeData(Get32(value.raw.data() + kVkDataSize), Get32(value.raw.data() + kVkDataOffset));
  provider_->FreeCell(cell);
  if (emptied) provider_->FreeCell(listCell);
  return true;
}

// Rewrites header and entries from the start of the cell, without checking the room: StoreList
// compares the capacity first, and DeleteSubkey passes a list one entry shorter than the one it
// read. Old bytes behind the new end stay, beyond the count.
bool file_reg::WriteListInPlace(std::uint64_t cell, const List& list) {
  const std::size_t entry = EntrySize(list.kind);
  std::vector<std::uint8_t> raw(4 + list.offsets.size() * entry);
  Put16(raw.data(), list.kind);
  Put16(raw.data() + 2, static_cast<std::uint16_t>(list.offsets.size()));
  for (std::size_t k = 0; k < list.offsets.size(); ++k) {
    Put32(raw.data() + 4 + k * entry, list.offsets[k]);
    if (entry == 8) Put32(raw.data() + 8 + k * entry, list.extras[k]);
  }
  return provider_->WriteCell(cell, raw.data(), raw.size());
}

bool file_reg::DeleteSubkey(const std::u16string& name) {
  KeyNode node;
  List list;
  if (!ReadKeyNode(key_, node)) return false;
  const std::uint32_t count = Get32(node.raw.data() + kNkSubkeys);
  const std::uint32_t listCell = Get32(node.raw.data() + kNkSubkeyList);
  if (count == 0 || !ReadList(listCell, list)) return false;
  // The leaf that holds the name, found as a lookup finds it.
  SubkeyPlace place;
  if (!LocateSubkey(listCell, name, place)) return false;
  List& leaf = place.leaf;
  const std::uint64_t leafCell = place.leafCell;
  const std::size_t leafIndex = place.leafIndex;
  const auto at = static_cast<std::ptrdiff_t>(place.position);
  const std::uint32_t childCell = leaf.offsets[place.position];
  KeyNode child;
  // A key that has subkeys is not deleted, so a tree has to be taken down from its deepest keys
  // upwards. Nothing has been written up to here.
  if (!ReadKeyNode(childCell, child) || Get32(child.raw.data() + kNkSubkeys) != 0) return false;
  leaf.offsets.erase(leaf.offsets.begin() + at);
  if (!leaf.extras.empty()) leaf.extras.erase(leaf.extras.begin() + at);
  // Lists are rewritten in place, one entry shorter; an emptied leaf leaves
  // its index root, and an emptied list leaves the key.
  std::vector<std::uint64_t> freed{childCell};
  if (!leaf.offsets.empty()) {
    if (!WriteListInPlace(leafCell, leaf)) return false;
  } else {
    freed.push_back(leafCell);
    if (list.kind == kSigRi) {
      list.offsets.erase(list.offsets.begin() + static_cast<std::ptrdiff_t>(leafIndex));
      if (!list.offsets.empty()) {
        if (!WriteListInPlace(listCell, list)) return false;
      } else {
        freed.push_back(listCell);
      }
    }
    // The key loses its list when its only leaf, or the last leaf under its index root, has become
    // empty. An index root with leaves left keeps its cell, and the field stays as it is.
    if (list.kind != kSigRi || list.offsets.empty()) Put32(node.raw.data() + kNkSubkeyList, kNone);
  }
  Put32(node.raw.data() + kNkSubkeys, count - 1);
  if (!WriteKeyNode(key_, node)) return false;
  provider_->MarkKeyDeleted(childCell);
  provider_->ForgetValueNames(childCell);
  // This works on the copy read earlier, since ReadKeyNode refuses the child once it is marked as
  // deleted.
  FreeKeyContents(child);
  // The key node stays taken until the close: handles kept on the deleted
  // key name its cell, which no new key may take over meanwhile.
  for (std::uint64_t cell : freed) provider_->FreeCell(cell, cell == childCell);
  return true;
}

// Frees what belongs to the key, that is its values with their data, the value list and the class
// cell, and gives up its reference to the security cell. The node's own cell is left to
// DeleteSubkey, which has made sure there are no subkeys.
void file_reg::FreeKeyContents(const KeyNode& node) {
  const std::uint8_t* p = node.raw.data();
  const std::uint32_t count = Get32(p + kNkValues);
  const std::uint32_t listCell = Get32(p + kNkValueList);
  // The count comes from the hive, so the list cell must be able to hold that many offsets before
  // a buffer is made for them.
  if (count > 0 && provider_->CellCapacity(listCell) >= std::uint64_t{count} * 4) {
    std::vector<std::uint8_t> list(std::size_t{count} * 4);
    if (provider_->ReadCell(listCell, list.data(), list.size())) {
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t valueCell = Get32(list.data() + 4 * i);
        ValueCell value;
        if (!ReadValue(valueCell, value)) continue;
        FreeData(Get32(value.raw.data() + kVkDataSize), Get32(value.raw.data() + kVkDataOffset));
        provider_->FreeCell(valueCell);
      }
    }
  }
  if (listCell != kNone && listCell != 0) provider_->FreeCell(listCell);
  const std::uint32_t classCell = Get32(p + kNkClass);
  if (classCell != kNone && classCell != 0) provider_->FreeCell(classCell);
  ReleaseSecurity(Get32(p + kNkSecurity));
}

// One key less refers to the security cell; the last one takes it out of the
// hive's ring of security cells and frees it.
void file_reg::ReleaseSecurity(std::uint32_t security) {
  std::uint8_t sk[20];
  if (!provider_->ReadCell(security, sk, sizeof sk) || Get16(sk) != kSigSk) return;
  const std::uint32_t references = Get32(sk + 0x0C);
  if (references > 1) {
    Put32(sk + 0x0C, references - 1);
    (void)provider_->WriteCell(security, sk, sizeof sk);
    return;
  }
  const std::uint32_t next = Get32(sk + 0x04), previous = Get32(sk + 0x08);
  std::uint8_t link[20];
  // A ring of one, or links that do not lead to security cells: the cell stays.
  if (next == security || previous == security) return;
  // Both neighbours are checked before either is changed, so a broken link on one side does not
  // leave the ring half altered.
  if (!provider_->ReadCell(next, link, sizeof link) || Get16(link) != kSigSk) return;
  if (!provider_->ReadCell(previous, link, sizeof link) || Get16(link) != kSigSk) return;
  std::uint8_t field[4];
  Put32(field, previous);
  // Offset 0x08 is the link back and 0x04 the link forward. Taking S out of A, S, B makes B point
  // back to A and A forward to B. In a ring of two both writes go to the same cell, which then
  // names itself. If a write fails, S is not freed, because a neighbour may still lead to it.
  if (!provider_->WriteCellAt(next, 0x08, field, 4)) return;
  Put32(field, next);
  if (!provider_->WriteCellAt(previous, 0x04, field, 4)) return;
  provider_->FreeCell(security);
}

}  // namespace Common
