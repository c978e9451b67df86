// The first field of an fstab entry, the device it mounts, classified by the
// form it is written in: a plain word (proc, none), a /dev/ path, one of the
// /dev/disk/by-* links, LABEL=, UUID=, PARTUUID=, or a network source.
#pragma once

#include <cstdint>
#include <string>

namespace RestoreAnywhere {

enum FSSpecKind : std::uint32_t {
  kFsSpecUnknown = 0,
  kFsSpecWord = 1,         // no ":" and at most one "=": proc, none, tmpfs
  kFsSpecDevice = 2,       // /dev/... outside /dev/disk
  kFsSpecByLabel = 3,      // /dev/disk/by-label/NAME
  kFsSpecByUuid = 4,       // /dev/disk/by-uuid/NAME
  kFsSpecByPartUuid = 5,   // /dev/disk/by-partuuid/NAME
  kFsSpecById = 6,         // /dev/disk/by-id/NAME
  kFsSpecByPath = 7,       // /dev/disk/by-path/NAME
  kFsSpecLabel = 8,        // LABEL=...
  kFsSpecUuid = 9,         // UUID=...
  kFsSpecPartUuid = 10,    // PARTUUID=...
  kFsSpecNetwork = 11,     // host:path
};

class FSSpecHelper {
 public:
  explicit FSSpecHelper(const std::string& spec);

  FSSpecKind GetKind() const { return kind_; }
  // The label of kinds 3 and 8, the UUID of kinds 4 and 9, the partition
  // UUID of kinds 5 and 10; any other kind throws 0x1D0002.
  const std::string& GetLabel() const;
  const std::string& GetUuid() const;
  const std::string& GetPartUuid() const;
  // What follows the form's prefix (empty for kinds 0, 1 and 2).
  const std::string& GetValue() const { return value_; }

 private:
  const std::string& ValueOfKinds(FSSpecKind a, FSSpecKind b) const;

  FSSpecKind kind_ = kFsSpecUnknown;
  std::string value_;
};

}  // namespace RestoreAnywhere
