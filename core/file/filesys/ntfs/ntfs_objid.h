// The object ids of a volume's files: the "$O" index of $Extend\$ObjId,
// keyed by the 16-byte id (the first 16 bytes of a file's $OBJECT_ID). The
// driver only takes entries out: a file that goes takes its id with it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/file/filesys/ntfs/ntfs_extend.h"

namespace ntfs {

inline constexpr std::size_t kObjectIdBytes = 16;

class ObjectIdStorage : public ExtendIndexStore<NTFSObjectID> {
 public:
  explicit ObjectIdStorage(NTFSDriver& driver);

  // Takes the id's entry out of "$O"; nothing happens when the volume has no
  // $ObjId or the id is not indexed.
  void Remove(std::span<const std::uint8_t, kObjectIdBytes> id);
  // True when "$O" holds the id.
  bool Contains(std::span<const std::uint8_t, kObjectIdBytes> id);
};

}  // namespace ntfs
