// NTFS indexes: the B+ tree a file record keeps in an $INDEX_ROOT attribute
// and, once the root no longer fits, in the $INDEX_ALLOCATION buffers of the
// same name with a $BITMAP of the buffers in use. One template serves every
// index the driver knows ("$I30" folders, "$SDH" and "$SII" of $Secure, "$O"
// and "$R" of $Extend); the key type brings its collation.
//
// Every node is checked when it is read (the root whenever it is loaded,
// each buffer when it first enters the cache): header offsets inside the
// node, bytes in use within the allocation, every entry at least 16 bytes,
// 8-aligned, with its key inside it and itself inside the bytes in use, the
// child flag of each entry equal to the node's, and an end entry that closes
// the node exactly at the bytes in use. Each step of a walk checks its entry
// again, and a walk deeper than kMaxIndexLevels is a loop. Damage is 0x4000D.
//
// Changes are written through at once: every changed buffer with its update
// sequence, every changed root to its attribute. Nothing is journalled.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codec/ntfs/ntfs_codec.h"

namespace ntfs {

class Attribute;
class BaseFileRecord;
class NTFSDriver;
class UpcaseTable;

// How deep a walk may go before the index counts as looping.
inline constexpr std::size_t kMaxIndexLevels = 64;

// The key types. Each gives the collation rule its root carries, checks that
// a key is whole and orders two keys (entry key against searched key).
struct NTFSFileName {
  static constexpr std::uint32_t kCollationRule = 1;
  static bool IsWhole(std::span<const std::uint8_t> key);
  static int Compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, const UpcaseTable& upcase);
};
struct NTFSSecurityHashData {
  static constexpr std::uint32_t kCollationRule = 0x12;
  static bool IsWhole(std::span<const std::uint8_t> key) { return key.size() >= 8; }
  static int Compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, const UpcaseTable&);
};
struct NTFSSecurityIDData {
  static constexpr std::uint32_t kCollationRule = 0x10;
  static bool IsWhole(std::span<const std::uint8_t> key) { return key.size() >= 4; }
  static int Compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, const UpcaseTable&);
};
struct NTFSObjectID {
  static constexpr std::uint32_t kCollationRule = 0x13;
  static bool IsWhole(std::span<const std::uint8_t> key) { return key.size() >= 16; }
  static int Compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, const UpcaseTable&);
};
struct NTFSReparsePoint {
  static constexpr std::uint32_t kCollationRule = 0x13;
  static bool IsWhole(std::span<const std::uint8_t> key) { return key.size() >= 12; }
  static int Compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, const UpcaseTable&);
};

// Entry layout shared by every index.
namespace index_entry {
inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::uint16_t kHasChild = Codec::Ntfs::kIndexEntrySubnode;
inline constexpr std::uint16_t kLast = Codec::Ntfs::kIndexEntryLast;
std::uint16_t Length(const std::uint8_t* entry);
std::uint16_t KeyLength(const std::uint8_t* entry);
std::uint16_t Flags(const std::uint8_t* entry);
std::uint64_t ChildVcn(const std::uint8_t* entry);
std::uint64_t Reference(const std::uint8_t* entry);
inline bool IsEnd(const std::uint8_t* entry) { return (Flags(entry) & kLast) != 0; }
inline std::span<const std::uint8_t> Key(const std::uint8_t* entry) {
  return {entry + kHeaderBytes, KeyLength(entry)};
}
}  // namespace index_entry

// The buffers of one index, one bit each, over its $BITMAP. A fresh one is
// made for each allocation or release.
class IndexBufferAllocator {
 public:
  IndexBufferAllocator(NTFSDriver& driver, BaseFileRecord& record, std::u16string name, std::uint32_t unit);
  ~IndexBufferAllocator();
  // The VCN of a buffer now marked in use; 0x40004 when none is left.
  std::uint64_t Allocate();
  void Free(std::uint64_t vcn);

 private:
  struct Bits;
  std::unique_ptr<Bits> bits_;
  std::uint32_t unit_;
};

template <typename Key>
class ITreeT {
 public:
  static constexpr std::uint64_t kRootVcn = ~std::uint64_t{0};

  // A place in the tree: the node (kRootVcn for the root), its index header
  // and the entry. A null entry is no place.
  struct Position {
    std::uint64_t vcn = kRootVcn;
    std::uint8_t* header = nullptr;
    std::uint8_t* entry = nullptr;
    bool IsValid() const { return entry != nullptr; }
  };

  // A walk of the tree: the current place and the parent entries it came
  // down through (innermost last). Valid until the tree changes.
  class iterator {
   public:
    explicit iterator(ITreeT& tree) : tree_(&tree) {}
    // Walks down to the key: true on an equal entry; otherwise the place is
    // the leaf entry before which the key belongs.
    bool FindNode(std::span<const std::uint8_t> key);
    // The next entry in key order (the first after BeforeFirst); false at
    // the end, which also clears the place.
    bool Next();
    // Inserts a complete entry (no child, flags clear) and stands on it;
    // 0x40013 when its key is there already.
    void Insert(std::span<const std::uint8_t> entry);
    void DescendToFirstLeaf();
    void DescendToLastLeaf();

    const Position& Current() const { return position_; }
    bool IsValid() const { return position_.IsValid(); }
    const std::uint8_t* Entry() const { return position_.entry; }
    std::span<const std::uint8_t> EntryKey() const { return index_entry::Key(position_.entry); }
    std::uint64_t EntryReference() const { return index_entry::Reference(position_.entry); }

   private:
    friend class ITreeT;
    void Push(const Position& p);
    ITreeT* tree_;
    Position position_;
    std::vector<Position> stack_;
  };

  // Opens the index of that name (0x4000D when its root is missing, shorter
  // than 48 bytes, damaged or of another collation).
  ITreeT(NTFSDriver& driver, BaseFileRecord& record, std::u16string name, const UpcaseTable& upcase);
  // Creates an empty index of that name for attributes of `indexedType`.
  ITreeT(NTFSDriver& driver, BaseFileRecord& record, std::u16string name, std::uint32_t indexedType,
         const UpcaseTable& upcase);
  ~ITreeT();
  ITreeT(const ITreeT&) = delete;
  ITreeT& operator=(const ITreeT&) = delete;

  // Lookups; each answer is a new iterator owned by the caller.
  std::unique_ptr<iterator> Find(std::span<const std::uint8_t> key);
  std::unique_ptr<iterator> BeforeFirst() { return std::make_unique<iterator>(*this); }
  // The first entry whose key is not less than `key`, in the leaf the
  // search ends in ("$SDH").
  std::unique_ptr<iterator> LowerBound(std::span<const std::uint8_t> key);
  // The last real entry of the node the search for `key` ends in ("$SII").
  std::unique_ptr<iterator> Last(std::span<const std::uint8_t> key);

  // Changes.
  std::unique_ptr<iterator> Insert(std::span<const std::uint8_t> entry);
  // Removes the iterator's entry; the iterator is used up.
  void Delete(std::unique_ptr<iterator> at);
  // Replaces the key of the iterator's entry by one of the same length that
  // collates equal (a name's duplicated information).
  void UpdateKey(iterator& at, std::span<const std::uint8_t> key);
  // Rewrites the root as an empty leaf (buffers and bitmap stay).
  void ReCreateIndex();

  // Moving between entries.
  Position RootPosition();
  Position LeftChildOf(const Position& p);
  Position RightChildOf(const Position& p);

  // Buffers.
  std::uint8_t* GetIndexBuffer(std::uint64_t vcn);
  void FlushIndexBuffer(std::uint64_t vcn);
  std::uint8_t* CreateIndexBuffer(std::uint64_t& vcn);
  void FreeIndexBuffer(std::uint64_t vcn);

  // Facts, for checks and tests.
  std::uint32_t BufferBytes() const { return bufferBytes_; }
  std::uint32_t ClustersPerBuffer() const { return clustersPerBuffer_; }
  std::span<const std::uint8_t> RootValue() const { return root_; }
  std::size_t Depth();
  bool HasAllocation();

 private:
  void Initialize();
  void LoadRoot(std::vector<std::uint8_t> value);
  void CheckRootParameters() const;
  void FindAllocation(bool create);
  // Gives a buffer made by a change that failed back to the bitmap.
  void FreeAfterFailure(std::uint64_t vcn);
  std::span<std::uint8_t> Node(const Position& p) const;
  std::uint32_t NodeCapacity(const Position& p) const;
  void CheckEntry(const Position& p) const;
  Position FirstOf(std::uint64_t vcn);
  std::uint64_t BufferOffset(std::uint64_t vcn) const;
  void WriteRoot(std::vector<std::uint8_t> value, bool makeRoom);
  void WriteNode(const Position& p, bool makeRoom);
  void InsertAt(std::vector<Position>& stack, Position& position, std::vector<std::uint8_t> entry);
  std::optional<std::vector<std::uint8_t>> InsertStep(std::vector<Position>& stack, Position& position,
                                                      std::vector<std::uint8_t> entry);
  void InsertSimpleInIndexBuffer(const Position& p, std::span<const std::uint8_t> entry);
  void InsertSimpleInIndexRoot(const Position& p, std::span<const std::uint8_t> entry);
  std::vector<std::uint8_t> InsertWithSplitInIndexBuffer(std::vector<Position>& stack, Position& position,
                                                          std::span<const std::uint8_t> entry);
  std::uint64_t PushIndexRoot();
  void DeleteSimple(const Position& p);
  Position PruneIndex(std::vector<Position>& stack, const Position& x);
  void WriteRootValue(std::span<const std::uint8_t> value, bool makeRoom);

  NTFSDriver& driver_;
  BaseFileRecord& record_;
  std::u16string name_;
  Attribute* rootAttribute_ = nullptr;
  std::vector<std::uint8_t> root_;
  Attribute* allocation_ = nullptr;
  std::map<std::uint64_t, std::vector<std::uint8_t>> buffers_;
  Attribute* bitmap_ = nullptr;
  const UpcaseTable& upcase_;
  std::uint32_t indexedType_ = 0;
  std::uint32_t bufferBytes_ = 0;
  std::uint32_t clustersPerBuffer_ = 0;
};

// Checks one node: `node` starts at its index header and is `capacity`
// bytes long (root value minus 16, buffer minus 24). `keyWhole` says
// whether a real entry's key is complete. Raises 0x4000D.
void CheckIndexNode(std::span<const std::uint8_t> node, std::size_t capacity,
                    bool (*keyWhole)(std::span<const std::uint8_t>));

}  // namespace ntfs
