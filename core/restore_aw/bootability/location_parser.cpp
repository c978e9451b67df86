/*
 * Turns the texts by which boot files name a disk or partition into GrubDeviceLocation values,
 * orders and compares those values, and writes them back as GRUB names. Parse puts the text in
 * parentheses, and its prefix picks the virtual method that reads it; RAID and LVM names that
 * carry no UUID are turned into Linux names first and end in ParseRaidLinuxName or
 * ParseLvmLinuxName. The kind written into a location decides which of its other fields count, so
 * the writer and both comparisons branch on it first. A false answer may leave a location partly
 * written.
 */
#include "core/restore_aw/bootability/location_parser.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "core/common/format_message.h"
#include "core/common/message_catalog.h"
#include "core/common/number_text.h"
#include "core/common/trace.h"
#include "core/file/file.h"
#include "core/products/zarn/cfg_os/grub_supp/grub2_internal.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"
#include "core/restore_aw/bootability/partitions_dispatcher.h"
#include "messages/core_file.h"
#include "messages/core_restore_aw_bootability.h"

namespace RestoreAnywhere {

namespace {

// Each byte becomes one UTF-16 unit and nothing is decoded, so this suits the ASCII device names
// it is given for log messages.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// rfind with position 0 can match only at the start, so a long text is not searched through.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Goes through Common::Guid so that array and volume digests sort by the same GuidLess as the
// GUIDs of UEFI locations.
bool BytesLess(const zarn::Guid& a, const zarn::Guid& b) {
  return GuidLess(Common::Guid::FromBytes(a.data()), Common::Guid::FromBytes(b.data()));
}

// Numbers wider than a location's 32-bit fields name no drive or partition.
bool Fits32(std::uint64_t value) { return value <= std::numeric_limits<std::uint32_t>::max(); }

bool ParseDecimal32(const std::string& text, std::uint32_t& out) {
  // The digit check alone refuses an empty text, a sign, a blank or a suffix, before the number
  // parser sees them.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::uint64_t value = 0;
  // Parsed in 64 bits so that the range can be checked before narrowing: "4294967296" is refused
  // here instead of wrapping to 0. The caller's value is written only on success.
  if (!Common::ParseNumber64(value, text.c_str(), 10) || !Fits32(value)) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

void LogUnsupported(const std::string& text) {
  LogBootabilityMessage(Common::LocalizeText(Msg::BootabUnsupportedRootEntry), {Widen(text)});
}

// One component of a device-mapper name: "--" stands for "-", a single "-"
// ends it and is consumed. False when no separating "-" was found (the
// component is then all that remained).
bool TakeDmComponent(std::string& rest, std::string& component) {
  component.clear();
  // "my--vg-root" gives the component "my-vg" and leaves "root" in rest. Pairs are taken from the
  // left, so "a---b" gives "a-" and leaves "b".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '-') {
      component.push_back(rest[i]);
      continue;
    }
    // The pair has to be looked for before a single "-" is taken as the end, or every doubled dash
    // would split the name.
    if (i + 1 < rest.size() && rest[i + 1] == '-') {
      component.push_back('-');
      ++i;
      continue;
    }
    rest.erase(0, i + 1);
    return true;
  }
  rest.clear();
  return false;
}

Common::Error ParseFullLvmName(const std::string& name, std::string& volumeGroup, std::string& logicalVolume) {
  std::string rest = name;
  (void)TakeDmComponent(rest, volumeGroup);
  if (volumeGroup.empty()) return MakeFileError(CORVANE_HERE, Msg::Id::FileNotSupported);
  (void)TakeDmComponent(rest, logicalVolume);
  // A name without a separator, such as "root", is used up by the first component; the second then
  // comes out empty and the name is refused here.
  if (logicalVolume.empty()) return MakeFileError(CORVANE_HERE, Msg::Id::FileNotSupported);
  return {};
}

Common::Error ParseLvmDevicePath(const std::string& text, std::string& volumeGroup, std::string& logicalVolume) {
  const std::size_t last = text.rfind('/');
  // Refuses a text whose only slash leads it ("/vg") and one that ends in a slash. With last == 0
  // gone, last - 1 below cannot wrap around.
  if (text.empty() || last == 0 || (last != std::string::npos && last + 1 == text.size())) {
    return MakeFileError(CORVANE_HERE, Msg::Id::FileNotSupported);
  }
  if (last == std::string::npos) return ParseFullLvmName(text, volumeGroup, logicalVolume);
  const std::string lastComponent = text.substr(last + 1);
  const std::size_t before = text.rfind('/', last - 1);
  // A directory directly under the root ("/vg/lv") and a doubled slash ("dev//lv") name no volume
  // group.
  if (before == 0 || (before != std::string::npos && before + 1 == last)) {
    return MakeFileError(CORVANE_HERE, Msg::Id::FileNotSupported);
  }
  // In "/dev/vg/lv" the slashes before and after the group are at 4 and 7, so from is 5 and two
  // characters, "vg", are taken. In "vg/lv" there is no earlier slash and the group starts at 0.
  const std::size_t from = before == std::string::npos ? 0 : before + 1;
  const std::string previous = text.substr(from, last - from);
  if (previous.empty() || lastComponent.empty()) return MakeFileError(CORVANE_HERE, Msg::Id::FileNotSupported);
  // Under "mapper" both names are joined into one component with doubled dashes and must be
  // unescaped. In the other form each name has a component of its own and is taken as it stands.
  if (previous == "mapper") return ParseFullLvmName(lastComponent, volumeGroup, logicalVolume);
  volumeGroup = previous;
  logicalVolume = lastComponent;
  return {};
}

// A name inside a device-mapper name: each "-" doubled.
std::string EscapeDmName(const std::string& name) {
  std::string out;
  for (char c : name) {
    out.push_back(c);
    if (c == '-') out.push_back('-');
  }
  return out;
}

// Only the field that the mode selects is compared; the other may hold anything. Two locations of
// the same unset mode count as equal. RaidPartsLess has to look at the same fields, or sorted
// containers and IsEqual would disagree.
bool RaidPartsEqual(const GrubDeviceLocation& a, const GrubDeviceLocation& b) {
  if (a.raidMode != b.raidMode) return false;
  if (a.raidMode == GrubDeviceLocation::kRaidByNumber) return a.arrayNumber == b.arrayNumber;
  if (a.raidMode == GrubDeviceLocation::kRaidByUuid) return a.arrayUuid == b.arrayUuid;
  return true;
}

bool RaidPartsLess(const GrubDeviceLocation& a, const GrubDeviceLocation& b) {
  if (a.raidMode != b.raidMode) return a.raidMode < b.raidMode;
  if (a.raidMode == GrubDeviceLocation::kRaidByNumber) return a.arrayNumber < b.arrayNumber;
  if (a.raidMode == GrubDeviceLocation::kRaidByUuid) return BytesLess(a.arrayUuid, b.arrayUuid);
  return false;
}

// A volume known by its names never equals one known by its UUID, even when both mean the same
// volume, because the modes differ and nothing here translates between them.
bool LvmPartsEqual(const GrubDeviceLocation& a, const GrubDeviceLocation& b) {
  if (a.lvmMode != b.lvmMode) return false;
  if (a.lvmMode == GrubDeviceLocation::kLvmByNames) {
    return a.volumeGroup == b.volumeGroup && a.logicalVolume == b.logicalVolume;
  }
  if (a.lvmMode == GrubDeviceLocation::kLvmByUuid) return a.logicalVolumeId == b.logicalVolumeId;
  return true;
}

bool LvmPartsLess(const GrubDeviceLocation& a, const GrubDeviceLocation& b) {
  if (a.lvmMode != b.lvmMode) return a.lvmMode < b.lvmMode;
  if (a.lvmMode == GrubDeviceLocation::kLvmByNames) {
    // The group decides first, so that the volumes of one group stand together in a sorted
    // container.
    if (a.volumeGroup != b.volumeGroup) return a.volumeGroup < b.volumeGroup;
    return a.logicalVolume < b.logicalVolume;
  }
  if (a.lvmMode == GrubDeviceLocation::kLvmByUuid) return BytesLess(a.logicalVolumeId, b.logicalVolumeId);
  return false;
}

}  // namespace

// ---------------------------------------------------------------- UEFI locations

std::string UefiLocationParameters::ToText() const {
  // The three numbers take at most 8, 16 and 16 digits; with three commas and the terminator that
  // is 44 characters, well within the buffer.
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "%08" PRIX32 ",%016" PRIX64 ",%016" PRIX64 ",", partitionNumber, start,
                length);
  return "HD(" + std::string(numbers) + Common::GuidToString(guid) + ")";
}

// UefiLocationSetIntersects walks two sets side by side by this order, so the sets and that walk
// must go on using the same comparison.
bool UefiLocationParametersLess::operator()(const UefiLocationParameters& a, const UefiLocationParameters& b) const {
  if (a.partitionNumber != b.partitionNumber) return a.partitionNumber < b.partitionNumber;
  if (a.start != b.start) return a.start < b.start;
  if (a.length != b.length) return a.length < b.length;
  return GuidLess(a.guid, b.guid);
}

// Equal locations collapse into one element. The set is const because copies of a location share
// it: a change has to be made by building a new set.
UefiLocationSet MakeUefiLocationSet(std::initializer_list<UefiLocationParameters> locations) {
  return std::make_shared<const std::set<UefiLocationParameters, UefiLocationParametersLess>>(locations);
}

bool UefiLocationSetIntersects(const UefiLocationSet& a, const UefiLocationSet& b) {
  if (a == b) return true;
  // Two null pointers have already been answered with true above; a null and a real set share
  // nothing. Two separate sets without elements also end in false, since the loop below never
  // runs.
  if (!a || !b) return false;
  const UefiLocationParametersLess less;
  auto i = a->begin();
  auto j = b->begin();
  while (i != a->end() && j != b->end()) {
    // The smaller element cannot occur in the rest of the other set, so its side moves on. With
    // partition numbers {1,4} and {2,4}, all else equal, 1 and then 2 are passed over and the walk
    // stops at 4.
    if (less(*i, *j)) {
      ++i;
    } else if (less(*j, *i)) {
      ++j;
    } else {
      return true;
    }
  }
  return false;
}

bool UefiLocationSetIsLess(const UefiLocationSet& a, const UefiLocationSet& b) {
  if (!a || !b) return !a && b;
  // Past this line both sets have an element, which the two begin() calls at the end rely on.
  if (a->empty() || b->empty()) return a->empty() && !b->empty();
  // Without this, {1,4} would sort before {2,4} by first elements, although IsEqual takes the two
  // for the same drive.
  if (UefiLocationSetIntersects(a, b)) return false;
  return UefiLocationParametersLess()(*a->begin(), *b->begin());
}

bool UefiLocationSetGetFirst(const UefiLocationSet& set, UefiLocationParameters& first) {
  // On false the caller's value stays as it was.
  if (!set || set->empty()) return false;
  first = *set->begin();
  return true;
}

bool UefiLocationSetGetFirstText(const UefiLocationSet& set, std::string& text) {
  UefiLocationParameters first;
  if (!UefiLocationSetGetFirst(set, first)) return false;
  text = first.ToText();
  return true;
}

// ---------------------------------------------------------------- locations

GrubDeviceLocation::GrubDeviceLocation(std::uint32_t kindValue, std::uint32_t disk, std::uint32_t partition,
                                       bool assignedByMapper)
    : diskNumber(disk), partitionNumber(partition), assigned(assignedByMapper), kind(kindValue) {}

std::string GrubDeviceLocation::ToGrubText() const {
  // The RAID cases need both the kind and the mode, since the mode tells whether arrayUuid or
  // arrayNumber was filled in.
  if ((kind == kRaidArray || kind == kRaidPartition) && raidMode == kRaidByUuid) {
    return kind == kRaidArray ? zarn::Grub2::MakeMdUuidGrubName(arrayUuid)
                              : zarn::Grub2::MakeMdUuidGrubPartitionName(arrayUuid, partitionNumber);
  }
  if ((kind == kRaidArray || kind == kRaidPartition) && raidMode == kRaidByNumber) {
    return kind == kRaidArray ? zarn::Grub2::MakeMdGrubName(arrayNumber)
                              : zarn::Grub2::MakeMdGrubPartitionName(arrayNumber, partitionNumber);
  }
  // The names are stored unescaped, so their dashes are doubled again and the single "-" between
  // them stays the only separator: "my-vg" and "root" give "my--vg-root". TakeDmComponent reads
  // this back.
  if (kind == kLvmVolume) return zarn::Grub2::MakeLvmGrubName(EscapeDmName(volumeGroup) + "-" + EscapeDmName(logicalVolume));
  // A drive parsed without a partition is written back without one, never
  // as a partition numbered 65534.
  if (partitionNumber == kNotSet && diskNumber != kNoDrive) return ToGrubDiskText();
  // UEFI drives are written here too: ParseWithDeviceMap changes their kind but keeps the disk
  // number they were parsed with.
  return zarn::FormatGrubDiskName(diskNumber, partitionNumber);
}

std::string GrubDeviceLocation::ToGrubDiskText() const {
  if (kind == kRaidArray) return ToGrubText();
  Fdisk::FormatMessage text(u"(hd{0})");
  text.AddArgument(std::to_string(diskNumber));
  return std::string(text.Text().begin(), text.Text().end());
}

// A new kind or a new field that tells locations apart has to be added here and in IsEqual alike.
// The field assigned is left out of both.
bool GrubDeviceLocation::IsLess(const GrubDeviceLocation& a, const GrubDeviceLocation& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  switch (a.kind) {
    case kRaidArray:
      return RaidPartsLess(a, b);
    case kRaidPartition:
      // Partition numbers count only within one array, so the partitions of an array stay next to
      // each other.
      if (RaidPartsEqual(a, b)) return a.partitionNumber < b.partitionNumber;
      return RaidPartsLess(a, b);
    case kLvmVolume:
      return LvmPartsLess(a, b);
    case kUefiDrive:
      // Drives that share a UEFI location count as one drive, whatever else their sets hold, and
      // the partition decides.
      if (UefiLocationSetIntersects(a.uefi, b.uefi)) return a.partitionNumber < b.partitionNumber;
      return UefiLocationSetIsLess(a.uefi, b.uefi);
    // BIOS drives and empty locations. An unset partition is 65534 and compares as a plain number,
    // so "(hd0)" sorts after "(hd0,1)" and before "(hd1,0)".
    default:
      if (a.diskNumber != b.diskNumber) return a.diskNumber < b.diskNumber;
      return a.partitionNumber < b.partitionNumber;
  }
}

bool GrubDeviceLocation::IsEqual(const GrubDeviceLocation& a, const GrubDeviceLocation& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case kRaidArray:
      return RaidPartsEqual(a, b);
    case kRaidPartition:
      return RaidPartsEqual(a, b) && a.partitionNumber == b.partitionNumber;
    case kLvmVolume:
      return LvmPartsEqual(a, b);
    case kUefiDrive:
      // Two UEFI locations that both lack a set count as the same drive, because equal pointers
      // intersect.
      return UefiLocationSetIntersects(a.uefi, b.uefi) && a.partitionNumber == b.partitionNumber;
    default:
      return a.diskNumber == b.diskNumber && a.partitionNumber == b.partitionNumber;
  }
}

// ---------------------------------------------------------------- parsers

std::string EnsureGrubParens(const std::string& text) {
  // front() and back() below need at least one character.
  if (text.empty()) return text;
  if (text.front() == '(' && text.back() == ')') return text;
  return "(" + text + ")";
}

bool GrubLocationParserImpl::Parse(const std::string& text, GrubDeviceLocation& location) {
  const std::string device = EnsureGrubParens(text);
  // The prefixes carry the parenthesis, so "hd0,1" and "(hd0,1)" take the same way. "(md" also
  // covers "(mduuid", and "(lvm" covers "(lvmid"; the methods tell those apart themselves.
  if (StartsWith(device, "(hd") || StartsWith(device, "(,")) return ParseBiosDevice(device, location);
  if (StartsWith(device, "(md")) return ParseRaidDevice(device, location);
  if (StartsWith(device, "(lvm")) return ParseLvmDevice(device, location);
  if (StartsWith(device, "(/dev/")) return ParseLinuxDevice(device, location);
  LogUnsupported(text);
  return false;
}

bool GrubLocationParserImpl::ParseWithDeviceMap(const std::string& text, GrubDeviceLocation& location,
                                                const UefiDeviceMap& deviceMap) {
  if (!Parse(text, location)) return false;
  // RAID arrays and LVM volumes come back from Parse with diskNumber at kNotSet, so they do not
  // pick up the entry of a real drive such as 0.
  const auto found = deviceMap.find(location.diskNumber);
  if (found != deviceMap.end()) {
    // Only the kind and the set change; the partition number stays and is compared together with
    // the set from here on.
    location.kind = GrubDeviceLocation::kUefiDrive;
    location.uefi = MakeUefiLocationSet({found->second});
  }
  return true;
}

bool GrubLocationParserImpl::ParseBiosDevice(const std::string& text, GrubDeviceLocation& location) {
  std::uint64_t disk = 0, partition = 0;
  // Both numbers are checked in 64 bits before the casts below; drive 4294967296 would otherwise
  // become drive 0. The location is written only after all checks pass.
  if (!zarn::ParseGrubDeviceName(text, disk, partition) || !Fits32(disk) || !Fits32(partition)) {
    LogUnsupported(text);
    return false;
  }
  location.diskNumber = static_cast<std::uint32_t>(disk);
  location.partitionNumber = static_cast<std::uint32_t>(partition);
  location.kind = GrubDeviceLocation::kBiosDrive;
  return true;
}

bool GrubLocationParserImpl::ParseRaidDevice(const std::string& text, GrubDeviceLocation& location) {
  // Set first, because a RAID location has no BIOS drive and the caller may pass in a location
  // that still holds an earlier one.
  location.diskNumber = GrubDeviceLocation::kNotSet;
  location.partitionNumber = GrubDeviceLocation::kNotSet;
  const std::string drive = zarn::ExtractGrubDiskName(text);
  if (!StartsWith(drive, "mduuid")) {
    // Only the drive part goes on, back in parentheses; the partition is read from the full text
    // further down.
    const std::string linuxName = zarn::Grub2::GrubDeviceToLinuxName("(" + drive + ")");
    if (linuxName.empty() || !ParseRaidLinuxName(linuxName, location)) return false;
  } else {
    location.raidMode = GrubDeviceLocation::kRaidByUuid;
    location.arrayUuid = zarn::Grub2::ParseMdUuidName(drive);
    // A zero GUID stands for a name without a usable UUID. If it were kept, all such names would
    // compare as one array.
    if (zarn::IsZeroGuid(location.arrayUuid)) return false;
  }
  const std::string partition = zarn::ExtractGrubPartitionName(text);
  if (partition.empty()) {
    // The partition part of the text has the last word on the kind, whatever ParseRaidLinuxName
    // set.
    location.kind = GrubDeviceLocation::kRaidArray;
    return true;
  }
  location.kind = GrubDeviceLocation::kRaidPartition;
  std::uint64_t number = 0;
  if (!zarn::ParseGrubPartitionNumber(partition, number) || !Fits32(number)) return false;
  location.partitionNumber = static_cast<std::uint32_t>(number);
  return true;
}

bool GrubLocationParserImpl::ParseLvmDevice(const std::string& text, GrubDeviceLocation& location) {
  if (!StartsWith(text, "(lvmid")) {
    const std::string linuxName = zarn::Grub2::GrubDeviceToLinuxName(text);
    if (linuxName.empty()) return false;
    return ParseLvmLinuxName(linuxName, location);
  }
  zarn::Guid volumeGroup{}, logicalVolume{};
  // Both UUIDs have to parse, but only the logical volume's is kept; the LVM comparisons use
  // nothing else in this mode.
  if (!zarn::Grub2::ParseLvmIdName(zarn::ExtractGrubDiskName(text), volumeGroup, logicalVolume)) return false;
  location.lvmMode = GrubDeviceLocation::kLvmByUuid;
  location.logicalVolumeId = logicalVolume;
  location.kind = GrubDeviceLocation::kLvmVolume;
  location.diskNumber = GrubDeviceLocation::kNotSet;
  location.partitionNumber = GrubDeviceLocation::kNotSet;
  return true;
}

bool GrubLocationParserImpl::ParseLinuxDevice(const std::string& text, GrubDeviceLocation& location) {
  const std::size_t comma = text.find(',');
  // Without a comma there is no partition, and with the drive unknown nothing would be left to
  // name. A comma before index 2 leaves no device name in front of it.
  if (comma == std::string::npos || comma < 2) return false;
  // In "(/dev/sda,1)" the comma is at 9, so ",1)" is kept and the text becomes "(,1)". The message
  // records that the drive was dropped.
  const std::string driveless = "(" + text.substr(comma);
  LogBootabilityMessage(Common::LocalizeText(Msg::BootabNoDeviceMap), {Widen(driveless), Widen(text)});
  return ParseBiosDevice(driveless, location);
}

MappedGrubLocationParser::MappedGrubLocationParser(std::istream& deviceMap) {
  std::string line;
  while (std::getline(deviceMap, line)) {
    // A line longer than the limit is cut there; what follows is dropped,
    // never read as a line of its own.
    if (line.size() > kDeviceMapLineLimit) line.resize(kDeviceMapLineLimit);
    const std::size_t open = line.find('(');
    const std::size_t close = line.find(')');
    // Skips lines without a drive in parentheses and those that end at the ")", such as "(hd0)",
    // which map no device.
    if (open == std::string::npos || close == std::string::npos || open > close || close + 1 == line.size()) {
      continue;
    }
    const std::string drive = line.substr(open + 1, close - open - 1);
    const std::size_t from = line.find_first_not_of(" \t\n\r", close + 1);
    // Only blanks follow the drive. Going on would call substr with npos, which throws.
    if (from == std::string::npos) continue;
    // "\r" counts as a blank, so a file with CRLF line ends does not leave it at the end of the
    // device name.
    const std::size_t to = line.find_first_of(" \t\n\r", from);
    const std::string device = line.substr(from, to == std::string::npos ? std::string::npos : to - from);
    // The line "(hd0) /dev/sda" is stored as "/dev/sda" -> "hd0". emplace keeps the first entry
    // when a device is listed twice.
    map_.emplace(device, drive);
  }
}

bool MappedGrubLocationParser::ParseLinuxDevice(const std::string& text, GrubDeviceLocation& location) {
  const std::size_t open = text.find('(');
  const std::size_t comma = text.find(',');
  if (comma == std::string::npos || open == std::string::npos || open >= comma) return false;
  // The name has to match the map's spelling exactly; another path to the same disk is not
  // resolved and falls back to the drive-less form.
  const auto found = map_.find(text.substr(open + 1, comma - open - 1));
  if (found == map_.end()) return GrubLocationParserImpl::ParseLinuxDevice(text, location);
  // With "/dev/sda" mapped to "hd0", "(/dev/sda,1)" is put together as "(hd0,1)" and read as a
  // BIOS name.
  return ParseBiosDevice("(" + found->second + text.substr(comma), location);
}

std::shared_ptr<GrubLocationParser> CreateGrubLocationParser(std::unique_ptr<std::istream> deviceMap) {
  if (!deviceMap || !*deviceMap) return std::make_shared<GrubLocationParserImpl>();
  // The constructor reads the stream to its end and keeps no reference to it, so the stream may go
  // away with the argument.
  return std::make_shared<MappedGrubLocationParser>(*deviceMap);
}

Common::Error SplitLvmLinuxName(const std::string& text, std::string& volumeGroup, std::string& logicalVolume) {
  return ParseLvmDevicePath(text, volumeGroup, logicalVolume);
}

bool ParseLvmLinuxName(const std::string& text, GrubDeviceLocation& location) {
  // Split into local strings first, so that a text that names no volume leaves the location
  // untouched.
  std::string volumeGroup, logicalVolume;
  if (ParseLvmDevicePath(text, volumeGroup, logicalVolume).HasError()) return false;
  location.kind = GrubDeviceLocation::kLvmVolume;
  location.lvmMode = GrubDeviceLocation::kLvmByNames;
  location.volumeGroup = volumeGroup;
  location.logicalVolume = logicalVolume;
  location.diskNumber = GrubDeviceLocation::kNotSet;
  location.partitionNumber = GrubDeviceLocation::kNotSet;
  return true;
}

bool ParseRaidLinuxName(const std::string& text, GrubDeviceLocation& location) {
  std::string rest;
  // The longer prefix has to be tried first: "md_d0" also starts with "md", and the "_d0" left by
  // the shorter one is not a number.
  if (StartsWith(text, "md_d") && text.size() > 4) {
    rest = text.substr(4);
  } else if (StartsWith(text, "md") && text.size() > 2) {
    rest = text.substr(2);
  } else {
    return false;
  }
  std::string arrayPart = rest, partitionPart;
  const std::size_t p = rest.find('p');
  // Splits only where something stands on both sides of the "p": "md_d0p2" gives array 0 and
  // partition 2. "md0p" stays whole and fails as a number.
  if (p != std::string::npos && p != 0 && p + 1 != rest.size()) {
    arrayPart = rest.substr(0, p);
    partitionPart = rest.substr(p + 1);
  }
  std::uint32_t array = 0;
  if (!ParseDecimal32(arrayPart, array)) return false;
  // Filled in as a whole array first; a partition part that parses turns it into kRaidPartition
  // below.
  location.kind = GrubDeviceLocation::kRaidArray;
  location.raidMode = GrubDeviceLocation::kRaidByNumber;
  location.arrayNumber = array;
  location.diskNumber = GrubDeviceLocation::kNotSet;
  location.partitionNumber = GrubDeviceLocation::kNotSet;
  if (partitionPart.empty()) return true;
  std::uint32_t partition = 0;
  if (!ParseDecimal32(partitionPart, partition)) return false;
  location.kind = GrubDeviceLocation::kRaidPartition;
  location.partitionNumber = partition;
  return true;
}

bool ParseUefiLocationText(const std::string& text, UefiLocationParameters& parameters) {
  if (!StartsWith(text, "HD(") && !StartsWith(text, "hd(")) return false;
  const std::size_t close = text.find(')');
  if (close == std::string::npos || close < 3) return false;
  std::size_t commas[3];
  std::size_t from = 3;
  // Each of the three commas has to come before the first ")"; whatever follows that parenthesis
  // is ignored. The fields start at index 3, right after "HD(".
  for (std::size_t& comma : commas) {
    comma = text.find(',', from);
    if (comma == std::string::npos || comma > close) return false;
    from = comma + 1;
  }
  // A fourth comma inside the parentheses means a fifth field, which this form does not have.
  const std::size_t further = text.find(',', from);
  if (further != std::string::npos && further < close) return false;
  // Numbers and GUID are gathered in local variables, so a text refused halfway leaves the
  // caller's parameters unchanged.
  std::uint64_t numbers[3];
  std::size_t start = 3;
  for (int i = 0; i < 3; ++i) {
    const std::string field = text.substr(start, commas[i] - start);
    // All three are hexadecimal even without a "0x": a start of "800" is sector 2048, and a length
    // of "32000" is 204800 sectors.
    if (!Common::ParseNumber64(numbers[i], field.c_str(), 16)) return false;
    start = commas[i] + 1;
  }
  const std::string guidText = text.substr(start, close - start);
  Common::Guid guid;
  if (!Common::StringToGuid(guid, guidText.c_str())) return false;
  parameters.partitionNumber = static_cast<std::uint32_t>(numbers[0]);
  parameters.start = numbers[1];
  parameters.length = numbers[2];
  parameters.guid = guid;
  return true;
}

// ---------------------------------------------------------------- messages

namespace {
std::u16string FillPattern(const std::u16string& pattern, std::initializer_list<std::u16string> arguments) {
  Fdisk::FormatMessage text(pattern);
  // Arguments fill the pattern's placeholders in the order given, the first one {0}.
  for (const std::u16string& argument : arguments) text.AddArgumentW(argument);
  return text.Text();
}
}  // namespace

void LogBootabilityMessage(const std::u16string& pattern, std::initializer_list<std::u16string> arguments) {
  Common::Trace::Log(1, kBootabilityTraceCategory, 0, FillPattern(pattern, arguments).c_str());
}

Common::Error MakeBootabilityError(const Common::ErrorLocation& where, Common::MessageId id,
                                   const std::u16string& pattern, std::initializer_list<std::u16string> arguments) {
  return Common::Error(where, id, FillPattern(pattern, arguments).c_str());
}

}  // namespace RestoreAnywhere
