// Conversions every part of the ext driver uses: file types between inode
// modes, directory-entry type bytes and the engine's codes; inode times; the
// label text; the extent node header check.
#include <cstring>

#include "core/common/text_convert.h"
#include "core/file/filesys/extfs/extfs.h"
#include "core/file/filesys/filesys_errors.h"

namespace extfs {

namespace Ino = Codec::Ext::Inode;

// Translates between what ext stores on disk and what the engine works with. The mode and
// entry-type functions work in both directions, so a mode read from an inode can become an engine
// code and then a directory-entry byte. They share no changing state. An unusable mode or extent
// header raises an error, while unknown entry-type bytes and malformed label text are tolerated.
int ConvertFileMode(std::uint16_t mode) {
  switch (mode & Ino::kTypeMask) {
    case Ino::kRegular: return kTypeRegular;
    case Ino::kChar: return kTypeChar;
    case Ino::kBlockDev: return kTypeBlock;
    case Ino::kFifo: return kTypeFifo;
    case Ino::kSocket: return kTypeSocket;
    case Ino::kSymlink: return kTypeSymlink;
    case Ino::kDir: return kTypeDirectory;
    default: filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  }
}

// Gives only the type bits; permissions, such as those from DefaultPermissions, have to be added
// separately. A code with no ext mode, kTypeUnknown included, raises an error, so zero never comes
// back as a mode.
std::uint16_t ConvertToFileMode(int type) {
  switch (type) {
    case kTypeRegular: return Ino::kRegular;
    case kTypeChar: return Ino::kChar;
    case kTypeBlock: return Ino::kBlockDev;
    case kTypeFifo: return Ino::kFifo;
    case kTypeSocket: return Ino::kSocket;
    case kTypeSymlink: return Ino::kSymlink;
    case kTypeDirectory: return Ino::kDir;
    default: filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  }
}

int ConvertDirEntryType(std::uint8_t type) {
  // Indexed by the on-disk byte, so the order is fixed by the ext format: byte 2 is a directory,
  // byte 7 a symlink.
  static constexpr int kTypes[] = {kTypeUnknown, kTypeRegular, kTypeDirectory, kTypeChar,
                                   kTypeBlock,   kTypeFifo,    kTypeSocket,    kTypeSymlink};
  return type < 8 ? kTypes[type] : kTypeUnknown;
}

// Searches the table of ConvertDirEntryType, so both directions stay in step when it changes. A
// type without a match gives 0, the format's unknown type.
std::uint8_t ConvertToDirEntryType(int type) {
  for (std::uint8_t t = 1; t < 8; ++t)
    if (ConvertDirEntryType(t) == type) return t;
  return 0;
}

std::int64_t DecodeTime(std::uint32_t seconds, std::uint32_t extra) {
  // The two low bits of the extra word extend the signed seconds to 34 bits.
  const std::int64_t s = static_cast<std::int64_t>(static_cast<std::int32_t>(seconds)) +
                         (static_cast<std::int64_t>(extra & 3) << 32);
  // The upper 30 bits hold nanoseconds; what is below a millisecond is dropped, so 1999999 gives
  // 1.
  const std::int64_t ms = static_cast<std::int64_t>((extra >> 2) / 1000000);
  return s * 1000 + (s < 0 ? -ms : ms);
}

std::pair<std::uint32_t, std::uint32_t> EncodeTime(std::int64_t milliseconds) {
  const std::int64_t seconds = milliseconds / 1000;
  const std::int64_t rest = milliseconds % 1000;
  // The rest is at most 999 in magnitude, and 999000000 fits in the 30 bits left above the two
  // epoch bits.
  const auto nanoseconds = static_cast<std::uint32_t>((rest < 0 ? -rest : rest) * 1000000);
  const std::uint32_t epochBits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds) >> 32) & 3;
  return {static_cast<std::uint32_t>(seconds), (nanoseconds << 2) | epochBits};
}

std::uint32_t DefaultPermissions(int type) {
  if (type == kTypeDirectory) return 0755;
  if (type == kTypeSymlink) return 0777;
  return 0644;
}

void ExtentError::Raise(const Common::ErrorLocation& where) { filesys::Raise(where, Msg::Id::FileCorrupted); }

std::u16string LabelToText(const std::uint8_t* bytes, std::size_t count) {
  const void* zero = std::memchr(bytes, 0, count);
  // A label that fills its field has no terminating zero, so count is then the length.
  const std::size_t n = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - bytes) : count;
  std::u16string text;
  // A label that is not valid UTF-8 keeps its replacement characters.
  static_cast<void>(Common::Utf8ToUtf16(text, reinterpret_cast<const char*>(bytes), n));
  return text;
}

void ValidateHeader(const std::uint8_t* node, std::size_t available) {
  namespace E = Codec::Ext::Extent;
  // Has to come first, because decoding reads the header from node.
  if (available < E::kHeaderBytes) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  const Codec::Ext::ExtentHeader h = Codec::Ext::DecodeExtentHeader(node);
  if (h.magic != E::kMagic) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  if (h.entries > h.max) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  // Room is demanded for max, not just for entries; together with the check above, this keeps
  // every used entry inside the node.
  if (available < E::kHeaderBytes + std::size_t{E::kEntryBytes} * h.max)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  // An index node without entries has no child to descend to, whereas an empty leaf is valid for a
  // file with no blocks.
  if (h.depth > 0 && h.entries == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
}

}  // namespace extfs
