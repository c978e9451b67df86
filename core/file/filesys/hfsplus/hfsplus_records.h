// Views over catalog record copies that the driver's objects share, and the
// test for the catalog's "not found", which creating operations take as a
// free name.
#pragma once

#include <cstdint>
#include <vector>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "core/file/filesys/filesys_errors.h"

namespace hfsplus {

inline bool IsNotFound(const Common::Error& e) { return e.GetCode() == Msg::Id::FileNotFound; }

// A file record copy (248 bytes or more, else 0x4000D).
inline Codec::HfsPlus::CatalogFileView FileView(std::vector<std::uint8_t>& r) {
  if (r.size() < Codec::HfsPlus::kCatalogFileSize) filesys::Corrupted(CORVANE_HERE);
  return Codec::ViewOver<Codec::HfsPlus::CatalogFileView>(r.data());
}
// A folder record copy, or the fields a file record shares with one.
inline Codec::HfsPlus::CatalogFolderView FolderView(std::vector<std::uint8_t>& r) {
  if (r.size() < Codec::HfsPlus::kCatalogFolderSize) filesys::Corrupted(CORVANE_HERE);
  return Codec::ViewOver<Codec::HfsPlus::CatalogFolderView>(r.data());
}

// A record whose BSD information was never set (no file-type bits) stands
// for an entry of owner and group 99 with the mode new records get.
inline constexpr int kUnsetOwnerId = 99;
inline std::uint16_t DefaultModeOf(bool folder) {
  return folder ? (Codec::HfsPlus::kModeDirectory | 0755) : (Codec::HfsPlus::kModeRegular | 0644);
}

}  // namespace hfsplus
