// Reparse points: the "$R" index of $Extend\$Reparse, one entry {tag, file
// reference} for every file that carries a reparse point, and the layout of
// the reparse data a file keeps in its unnamed $REPARSE_POINT.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/file/filesys/ntfs/ntfs_extend.h"

namespace ntfs {

// Tags the driver reads or writes.
inline constexpr std::uint32_t kMountPointTag = 0xA0000003;
inline constexpr std::uint32_t kSymbolicLinkTag = 0xA000000C;
inline constexpr std::uint32_t kDfsTag = 0x8000000A;
inline constexpr std::uint32_t kDfsrTag = 0x80000012;
// Symbolic link flag: the target is relative to the link's folder.
inline constexpr std::uint32_t kSymbolicLinkRelative = 1;
// Largest reparse data the driver builds or reads a target from.
inline constexpr std::size_t kMaxReparseBytes = 0x4000;
// The DOS attribute of a file with a reparse point.
inline constexpr std::uint32_t kReparsePointAttribute = 0x400;

class ReparsePointStorage : public ExtendIndexStore<NTFSReparsePoint> {
 public:
  explicit ReparsePointStorage(NTFSDriver& driver);

  // Enters {tag, reference} into "$R" unless it is there already. A volume
  // without $Reparse keeps no index: nothing happens.
  void Add(std::uint32_t tag, std::uint64_t reference);
  // Takes {tag, reference} out of "$R"; nothing happens when it is absent.
  void Remove(std::uint32_t tag, std::uint64_t reference);
  bool Contains(std::uint32_t tag, std::uint64_t reference);

  // The 12-byte key and the 32-byte entry of a pair.
  static std::vector<std::uint8_t> MakeKey(std::uint32_t tag, std::uint64_t reference);
  static std::vector<std::uint8_t> MakeEntry(std::uint32_t tag, std::uint64_t reference);
};

// The reparse data of a directory junction to `target`: substitute name
// "\??\" + target, print name target, each followed by a zero unit.
std::vector<std::uint8_t> MakeJunctionData(std::u16string_view target);

// The path a junction or symbolic link's reparse data names, as a user
// would type it: the substitute name with "\??\" turned into a drive path
// (C:\dir, C:\) or a "\\?\" path, a relative symbolic link's target as it
// stands. None for data that names no path (DFS, other tags) or whose
// substitute name lies outside the data. An absolute target without "\??\"
// is 0x40007.
std::optional<std::u16string> ReparseTarget(std::span<const std::uint8_t> data);

}  // namespace ntfs
