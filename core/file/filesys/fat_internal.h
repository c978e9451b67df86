// What the FAT driver's units share and nobody else uses: the two errors the
// driver raises and catches by type, and little helpers on entry bytes.
#pragma once

#include <cstdint>
#include <utility>

#include "core/codec/fat/fat_codec.h"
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

// The directory entry at `e`, 32 bytes inside a directory's buffer, as a
// short entry or as a long-name entry.
inline ::Codec::Fat::DirEntryView ShortEntry(std::uint8_t* e) {
  return ::Codec::ViewOver<::Codec::Fat::DirEntryView>(e);
}
inline ::Codec::Fat::ConstDirEntryView ShortEntry(const std::uint8_t* e) {
  return ::Codec::ViewOver<::Codec::Fat::ConstDirEntryView>(e);
}
inline ::Codec::Fat::LongNameEntryView LongEntry(std::uint8_t* e) {
  return ::Codec::ViewOver<::Codec::Fat::LongNameEntryView>(e);
}
inline ::Codec::Fat::ConstLongNameEntryView LongEntry(const std::uint8_t* e) {
  return ::Codec::ViewOver<::Codec::Fat::ConstLongNameEntryView>(e);
}

constexpr std::uint32_t kEntryBytes = 32;
constexpr std::uint32_t kNoIndex = 0xFFFFFFFF;

}  // namespace fat_detail
