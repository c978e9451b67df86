// The WIMBoot overlay database, "/System Volume Information/WimOverlay.dat"
// of a Windows volume: the WIM archives (data sources) the volume takes file
// data from, and the partition each lies on. Every count, offset and length
// is checked against the file's size before it is used, so a damaged database
// never causes a large allocation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/file/dir.h"

namespace Wim {

inline constexpr char16_t kWimOverlayPath[] = u"/System Volume Information/WimOverlay.dat";
inline constexpr std::uint32_t kOverlayOpenMode = 1;
inline constexpr std::array<std::uint8_t, 4> kOverlayMagic = {'W', 'o', 'C', 'f'};
inline constexpr std::uint64_t kOverlayHeaderBytes = 24;
inline constexpr std::uint64_t kFirstLevelBytes = 40;
inline constexpr std::uint64_t kSecondLevelFixedBytes = 104;
// Partition-table kinds of a second-level entry.
inline constexpr std::uint32_t kOverlayByGuid = 0;
inline constexpr std::uint32_t kOverlayBySignature = 1;

// The overlay header's six 32-bit fields: magic at 0, entry count at 3
// (offset 12); the others are handed on unread.
struct WofHeader {
  std::array<std::uint32_t, 6> fields{};
  std::uint32_t EntryCount() const { return fields[3]; }
};

struct WimOverlayEntry {
  std::array<std::uint8_t, kFirstLevelBytes> first{};
  std::array<std::uint8_t, kSecondLevelFixedBytes> second{};
  std::u16string path;  // up to its terminating 0
};

struct WimLocation {
  std::uint64_t dataSourceId = 0;
  std::u16string wimPath;
  std::array<std::uint8_t, 16> value{};
  // True when the partition is found by its GUID; otherwise by disk signature
  // and partition offset. Both readings of the shared fields are filled.
  bool foundByGuid = false;
  std::uint32_t diskSignature = 0;
  std::array<std::uint8_t, 16> diskGuid{};
  std::uint64_t partitionOffset = 0;
  std::array<std::uint8_t, 16> partitionGuid{};
};

// Opens the database of the volume whose root is `root`: by the volume's own
// means ("OFBS") first, by a plain open when the directory does not know that
// request. A request that gives neither a file nor an error is 0x4000D.
Common::Error OpenWimOverlayFile(i_dir& root, std::unique_ptr<ri_file>& file);
// Reads the 24-byte header: magic "WoCf" and an entry count that is not 0.
Common::Error ParseWofHeader(ri_file& file, WofHeader& header);
// Reads the header's count of entries into `entries` (replaced only on
// success).
Common::Error ReadWimLocations(ri_file& file, const WofHeader& header, std::vector<WimOverlayEntry>& entries);
// Opens, parses and reads the database; header and entries reach the caller
// only when every step succeeded.
Common::Error ReadWimOverlay(i_dir& root, WofHeader& header, std::vector<WimOverlayEntry>& entries);
// The archives the volume relies on, in the database's order; `locations` is
// replaced only on success.
Common::Error GetWimLocations(i_dir& root, std::vector<WimLocation>& locations);
WimLocation MakeWimLocation(const WimOverlayEntry& entry);

}  // namespace Wim
