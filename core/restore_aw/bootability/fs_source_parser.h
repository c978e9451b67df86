// The first field of an fstab entry, the device it mounts, classified by the
// form it is written in: a plain word (proc, none), a /dev/ path, one of the
// /dev/disk/by-* links, LABEL=, UUID=, PARTUUID=, or a network source.
#pragma once

#include <cstdint>
#include <string>

namespace RestoreAnywhere {

enum FsSourceKind : std::uint32_t {
  kFsSourceUnknown = 0,
  kFsSourceWord = 1,         // no ":" and at most one "=": proc, none, tmpfs
  kFsSourceDevice = 2,       // /dev/... outside /dev/disk
  kFsSourceByLabel = 3,      // /dev/disk/by-label/NAME
  kFsSourceByUuid = 4,       // /dev/disk/by-uuid/NAME
  kFsSourceByPartUuid = 5,   // /dev/disk/by-partuuid/NAME
  kFsSourceById = 6,         // /dev/disk/by-id/NAME
  kFsSourceByPath = 7,       // /dev/disk/by-path/NAME
  kFsSourceLabel = 8,        // LABEL=...
  kFsSourceUuid = 9,         // UUID=...
  kFsSourcePartUuid = 10,    // PARTUUID=...
  kFsSourceNetwork = 11,     // host:path
};

class FsSourceHelper {
 public:
  explicit FsSourceHelper(const std::string& source);

  FsSourceKind GetKind() const { return kind_; }
  // The label of kinds 3 and 8, the UUID of kinds 4 and 9, the partition
  // UUID of kinds 5 and 10; any other kind throws 0x1D0002. The label is the
  // file system's own: fstab's octal escapes (LABEL=My\040Data) and the
  // by-label link's hex escapes (My\x20Data) are decoded.
  std::string GetLabel() const;
  const std::string& GetUuid() const;
  const std::string& GetPartUuid() const;
  // What follows the form's prefix (empty for kinds 0, 1 and 2).
  const std::string& GetValue() const { return value_; }

 private:
  const std::string& ValueOfKinds(FsSourceKind a, FsSourceKind b) const;

  FsSourceKind kind_ = kFsSourceUnknown;
  std::string value_;
};

}  // namespace RestoreAnywhere
