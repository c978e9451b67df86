// The volume-wide indexes of the files in $Extend (record 11): "$O" of
// $ObjId, object ids of files, and "$R" of $Reparse, every file that carries
// a reparse point. Each store holds its system file and the index over it
// for the life of the mount; a volume without the file has no index and the
// store does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/file/filesys/ntfs/ntfs_index.h"

namespace ntfs {

class BaseFileRecord;
class NTFSDriver;

template <typename Key>
class ExtendIndexStore {
 public:
  // Looks `fileName` up in $Extend and opens its index `indexName` (0x4000D
  // when that index is damaged or of another collation).
  ExtendIndexStore(NTFSDriver& driver, std::u16string_view fileName, std::u16string indexName);
  ~ExtendIndexStore();
  ExtendIndexStore(const ExtendIndexStore&) = delete;
  ExtendIndexStore& operator=(const ExtendIndexStore&) = delete;

  // The index; null when the volume has no such file.
  ITreeT<Key>* Tree() const { return tree_.get(); }
  // The system file's reference; 0 when it has none.
  std::uint64_t FileReference() const;

 protected:
  NTFSDriver& driver_;

 private:
  BaseFileRecord* record_ = nullptr;
  std::unique_ptr<ITreeT<Key>> tree_;
};

// A file that goes takes its entries in "$O" and "$R" with it: the first
// 16 bytes of its unnamed $OBJECT_ID and the {tag, reference} of its
// unnamed $REPARSE_POINT, when the volume keeps those indexes. A stale entry
// would name a record that a later file reuses. Failures are ignored: the
// file goes either way.
void ForgetExtendEntries(NTFSDriver& driver, BaseFileRecord& record);

extern template class ExtendIndexStore<NTFSObjectID>;
extern template class ExtendIndexStore<NTFSReparsePoint>;

}  // namespace ntfs
