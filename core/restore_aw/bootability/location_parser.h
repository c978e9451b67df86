// Where a GRUB configuration, a "device" command, a device.map or a kernel
// parameter says a disk or partition lies, as a value: a BIOS drive and
// partition ("(hd0,1)", "(,2)"), a software-RAID array or one of its
// partitions ("(md/0)", "(mduuid/<hex>,1)"), an LVM volume ("(lvm/vg-lv)",
// "(lvmid/<VG>/<LV>)", /dev/mapper paths), a Linux device named through
// device.map, or a BIOS drive known by its UEFI hard-drive nodes ("HD(...)").
// The values order and compare so that they can key sets and maps, and
// write themselves back in GRUB's spelling. Parsers never throw: a false
// answer means "no location".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <istream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/common/error.h"
#include "core/common/guid.h"
#include "core/include/zarn/disk_model.h"

namespace RestoreAnywhere {

// One partition as a UEFI hard-drive device-path node names it.
struct UefiLocationParameters {
  std::uint32_t partitionNumber = 0;
  std::uint64_t start = 0;   // sectors
  std::uint64_t length = 0;  // sectors
  Common::Guid guid{};

  // "HD(%08X,%016X,%016X,<GUID>)", numbers in upper-case hexadecimal.
  std::string ToText() const;
  friend bool operator==(const UefiLocationParameters&, const UefiLocationParameters&) = default;
};

// Partition number, start, length, then the GUID in GUID order.
struct UefiLocationParametersLess {
  bool operator()(const UefiLocationParameters& a, const UefiLocationParameters& b) const;
};

// The UEFI locations under which one disk or partition can appear.
using UefiLocationSet = std::shared_ptr<const std::set<UefiLocationParameters, UefiLocationParametersLess>>;

UefiLocationSet MakeUefiLocationSet(std::initializer_list<UefiLocationParameters> locations);
// The same pointer (both empty included), or at least one equal element.
bool UefiLocationSetIntersects(const UefiLocationSet& a, const UefiLocationSet& b);
// Empty pointers, then empty sets, first; sets that intersect are not less;
// otherwise their first elements decide.
bool UefiLocationSetIsLess(const UefiLocationSet& a, const UefiLocationSet& b);
// The smallest element (or its text); false without one.
bool UefiLocationSetGetFirst(const UefiLocationSet& set, UefiLocationParameters& first);
bool UefiLocationSetGetFirstText(const UefiLocationSet& set, std::string& text);

// A parsed device name. Copied by value; the UEFI set is shared.
struct GrubDeviceLocation {
  static constexpr std::uint32_t kNotSet = 0xFFFE;
  static constexpr std::uint32_t kNoDrive = 0xFFFF;  // "(,N)": the drive the configuration sits on

  enum Kind : std::uint32_t {
    kBiosDrive = 0,
    kRaidArray = 1,
    kUefiDrive = 2,
    kLvmVolume = 3,
    kRaidPartition = 4,
    kEmpty = 0xFFFE,
  };
  enum LvmMode : std::uint32_t { kLvmByNames = 0, kLvmByUuid = 1 };
  enum RaidMode : std::uint32_t { kRaidByNumber = 0, kRaidByUuid = 1 };

  std::uint32_t diskNumber = kNotSet;
  // As the text gives it; locations built from partitions carry a 0-based
  // index here. Compared unsigned.
  std::uint32_t partitionNumber = kNotSet;
  // The disk-numbers mapper made the BIOS number up; part of no comparison.
  bool assigned = false;
  std::uint32_t kind = kEmpty;
  UefiLocationSet uefi;

  std::uint32_t lvmMode = kNotSet;
  std::string volumeGroup;
  std::string logicalVolume;
  zarn::Guid logicalVolumeId{};  // digest of the logical volume's UUID

  std::uint32_t raidMode = kNotSet;
  zarn::Guid arrayUuid{};
  std::uint32_t arrayNumber = kNotSet;

  GrubDeviceLocation() = default;
  GrubDeviceLocation(std::uint32_t kindValue, std::uint32_t disk, std::uint32_t partition, bool assignedByMapper);

  bool IsEmpty() const { return kind == kEmpty; }
  // The GRUB name: "(hd0,1)", "(,2)", "(md/0)", "(mduuid/<hex>,1)",
  // "(lvm/vg-lv)"; a drive without a partition is "(hd0)"; empty for the
  // drive-less form without a partition.
  std::string ToGrubText() const;
  // The drive alone: "(hd0)", or the array's text for a RAID array.
  std::string ToGrubDiskText() const;

  static bool IsLess(const GrubDeviceLocation& a, const GrubDeviceLocation& b);
  // Kind-2 locations are equal when their drives share any UEFI location
  // and the partition numbers are equal, whatever their disk numbers.
  static bool IsEqual(const GrubDeviceLocation& a, const GrubDeviceLocation& b);

  struct Less {
    bool operator()(const GrubDeviceLocation& a, const GrubDeviceLocation& b) const { return IsLess(a, b); }
  };
};

// BIOS drive number -> where the drive lies by UEFI, from "device" commands.
using UefiDeviceMap = std::map<std::uint32_t, UefiLocationParameters>;

class LocationParser {
 public:
  virtual ~LocationParser() = default;
  // The text with or without its parentheses.
  virtual bool Parse(const std::string& text, GrubDeviceLocation& location) = 0;
  // As Parse; a drive the map knows becomes a kind-2 location of that entry.
  virtual bool ParseWithDeviceMap(const std::string& text, GrubDeviceLocation& location,
                                  const UefiDeviceMap& deviceMap) = 0;
};

class GrubLocationParser : public LocationParser {};

// Parses without a device map.
class GrubLocationParserImpl : public GrubLocationParser {
 public:
  bool Parse(const std::string& text, GrubDeviceLocation& location) override;
  bool ParseWithDeviceMap(const std::string& text, GrubDeviceLocation& location,
                          const UefiDeviceMap& deviceMap) override;

  // Each takes the text in parentheses.
  virtual bool ParseBiosDevice(const std::string& text, GrubDeviceLocation& location);
  virtual bool ParseRaidDevice(const std::string& text, GrubDeviceLocation& location);
  virtual bool ParseLvmDevice(const std::string& text, GrubDeviceLocation& location);
  // "(/dev/sda,1)" without a device map: the drive-less "(,1)".
  virtual bool ParseLinuxDevice(const std::string& text, GrubDeviceLocation& location);
};

// Names Linux devices through the GRUB drives a device.map gives them.
class MappedGrubLocationParser : public GrubLocationParserImpl {
 public:
  explicit MappedGrubLocationParser(std::istream& deviceMap);
  bool ParseLinuxDevice(const std::string& text, GrubDeviceLocation& location) override;
  // Linux device ("/dev/sda") -> GRUB drive ("hd0").
  const std::map<std::string, std::string>& DeviceMap() const { return map_; }

 private:
  std::map<std::string, std::string> map_;
};

// Longest device.map line read; the rest of a longer line is dropped.
inline constexpr std::size_t kDeviceMapLineLimit = 512;

// Without a device map, or with one whose stream already failed, a parser
// that needs none; otherwise one that reads the map now.
std::shared_ptr<GrubLocationParser> CreateGrubLocationParser(std::unique_ptr<std::istream> deviceMap);

// "(text)" unless it is already in parentheses; an empty text stays empty.
std::string EnsureGrubParens(const std::string& text);

// "/dev/mapper/vg-lv", "/dev/vg/lv", "vg/lv" or "vg-lv" as a kind-3 location.
bool ParseLvmLinuxName(const std::string& text, GrubDeviceLocation& location);
// The same split into volume group and logical volume; 0x4000E when the
// text names no volume.
Common::Error SplitLvmLinuxName(const std::string& text, std::string& volumeGroup, std::string& logicalVolume);
// "mdN", "md_dN", "mdNpM", "md_dNpM" as a kind-1 or kind-4 location.
bool ParseRaidLinuxName(const std::string& text, GrubDeviceLocation& location);
// "HD(partition,start,length,GUID)" (or "hd("), numbers hexadecimal.
bool ParseUefiLocationText(const std::string& text, UefiLocationParameters& parameters);

// Messages of the bootability restore: the pattern filled with the
// arguments, logged at level 1 under the bootability category, or made the
// text of an error.
void LogBootabilityMessage(const std::u16string& pattern, std::initializer_list<std::u16string> arguments);
Common::Error MakeBootabilityError(const Common::ErrorLocation& where, Common::MessageId id,
                                   const std::u16string& pattern, std::initializer_list<std::u16string> arguments);

}  // namespace RestoreAnywhere
