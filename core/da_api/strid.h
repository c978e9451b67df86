// String identities (StrIDs): short UTF-16 paths that name a computer, a disk
// or a partition of the façade's model so that it can be found again after
// the model was rebuilt or the disks renumbered, e.g.
//   \local\hd_sign(1A2B3C4D)\part_type(07)num(2)
//   \local\hd_ev\vol_guid(<32 hex digits>)
// Each component is a keyword, mostly with a field in parentheses. Hex fields
// are successive 32-bit little-endian words of eight upper-case digits.
// Every reader here is bounded: fields of 16, 8 or 4 bytes, at most eight hex
// digits per word, decimals checked for overflow, texts of limited length.
// Formatting a StrID never writes to a disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fdisk/parttypes.h"

class da_computer;
class stddisk;
class holder;

// The longest StrID text the façade reads from a caller's address.
inline constexpr std::size_t kMaxStrIdUnits = 4096;

// What a resolver learned besides the object it found.
struct StrIdResolution {
  bool unspecific = false;  // a further component follows the last one used
  bool inaccurate = false;  // the match is not unique or rests on a drive number
  std::int32_t pit = -1;    // point-in-time index of an archive computer
  bool volumeFlag = false;  // the disk level named "any disk" (hd_ev, hd_grpid)
  // The archive item that the disk level named when no disk was built from it.
  std::optional<std::uint32_t> archiveItem;
  da_computer* computer = nullptr;
};

// The components (new arrays for the caller; null when there is nothing to name).
char16_t* FormatComputerStrId(da_computer* computer, std::int32_t pit);
char16_t* FormatDiskStrId(stddisk* disk, bool volumeFlag, bool groupFlag);
char16_t* FormatPartitionStrId(holder* h);
// The same as strings (empty when there is nothing to name).
std::u16string ComputerStrId(da_computer* computer, std::int32_t pit);
std::u16string DiskStrId(stddisk* disk, bool volumeFlag, bool groupFlag);
std::u16string PartitionStrId(holder* h);

da_computer* FindComputerByStrId(da_computer* current, std::u16string_view strid, StrIdResolution& out);
stddisk* FindDiskByStrId(da_computer* current, std::u16string_view strid, StrIdResolution& out);
holder* FindPartitionByStrId(da_computer* current, std::u16string_view strid, StrIdResolution& out);

// Component `level` (1 to 3), narrowed and lower-cased outside parentheses.
std::optional<std::string> GetStrIdComponent(std::u16string_view strid, int level, bool* hasMore);

struct HexField {
  std::size_t bytes = 0;  // 16, 8 or 4; 0 when nothing matched
  std::uint8_t data[16] = {};
  std::uint64_t number = 0;  // the decimal behind the second keyword (0 when missing)
};
// Reads keyword(hex) and, with a second keyword, keyword2(decimal) behind it.
HexField ParseHexStrIdField(std::string_view component, std::string_view keyword, std::string_view keyword2 = {});

// The GPT disk GUID of a disk: its table record's, else its first GPT table
// holder's; false when it has none.
bool DiskGptGuid(stddisk* disk, GuidBytes& guid);
// The width of a file-system kind's volume serial in bytes.
std::size_t FsSerialSize(std::uint32_t kind);
