// What the FAT driver's units share and nobody else uses: the two errors the
// driver raises and catches by type, and little helpers on entry bytes.
#pragma once

#include <cstdint>
#include <utility>

#include "core/codec/le.h"
#include "core/common/error.h"
#include "core/file/filesys/fat.h"
#include "core/file/filesys/filesys_errors.h"

namespace fat_detail {

// "The specified file does not exist." (0x40011): a lookup found nothing.
class FileNotFound : public Common::Error {
 public:
  explicit FileNotFound(Common::Error e) : Common::Error(std::move(e)) {}
};
// "The disk is full." (0x40004): no free cluster is left.
class FileDiskFull : public Common::Error {
 public:
  explicit FileDiskFull(Common::Error e) : Common::Error(std::move(e)) {}
};

[[noreturn]] inline void RaiseNotFound(const Common::ErrorLocation& where) {
  throw FileNotFound(filesys::MakeError(where, Msg::Id::FileNotFound));
}
[[noreturn]] inline void RaiseDiskFull(const Common::ErrorLocation& where) {
  throw FileDiskFull(filesys::MakeError(where, Msg::Id::FileDiskFull));
}
[[noreturn]] inline void RaiseCorrupted(const Common::ErrorLocation& where) {
  filesys::Raise(where, Msg::Id::FileCorrupted);
}

using Fdisk::Codec::LoadLe16;
using Fdisk::Codec::LoadLe32;
using Fdisk::Codec::StoreLe16;
using Fdisk::Codec::StoreLe32;

constexpr std::uint32_t kEntryBytes = 32;
constexpr std::uint32_t kNoIndex = 0xFFFFFFFF;

}  // namespace fat_detail
