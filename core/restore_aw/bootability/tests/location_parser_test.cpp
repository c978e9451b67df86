// GRUB device locations: what each textual form parses to and how it is
// written back, how locations order and compare as set and map keys, the
// device.map reader, the LVM and RAID Linux names and the UEFI node text.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/restore_aw/bootability/location_parser.h"
#include "messages/core_file.h"
#include "testing/trace_recorder.h"

namespace location_parser_test {

using RestoreAnywhere::GrubDeviceLocation;
using RestoreAnywhere::UefiLocationParameters;
using L = GrubDeviceLocation;

// 32 lowercase digits, because array UUIDs are written back in lowercase: the uppercase spelling
// of this value in the cases below must come out in this form.
constexpr char kArrayHex[] = "0123456789abcdef0123456789abcdef";
// The first field of this GUID is larger than that of kGuidB, so kGuidB sorts first when
// everything else is equal.
constexpr char kGuidA[] = "7A3C9E12-4B5D-4F60-8A71-92B3C4D5E6F7";
constexpr char kGuidB[] = "0C1D2E3F-4A5B-4C6D-8E7F-001122334455";
// An "lvmid/" name: 38-character volume group and logical volume UUIDs.
const std::string kLvmId =
    "lvmid/AbCdEf-1234-5678-9abc-defg-hijk-LmNoPq/Zy0Xw1-Vu2T-s3R4-q5P6-o7N8-m9L0-KjIhGf";

// Uses EXPECT because the fatal ASSERT macros only work in functions that return void. A bad text
// fails the test, but the function still returns a GUID.
Common::Guid GuidOf(const char* text) {
  Common::Guid guid;
  EXPECT_TRUE(Common::StringToGuid(guid, text));
  return guid;
}

// Parses with a new parser that has no device map. A refused text marks the test as failed and
// still returns the location, so callers do not check again.
L Parse(const std::string& text) {
  RestoreAnywhere::GrubLocationParserImpl parser;
  L location;
  EXPECT_TRUE(parser.Parse(text, location)) << text;
  return location;
}

// Each text: what it parses to and the text it is written back as; the
// written text parses to an equal location.
TEST(GrubLocationText, ParsesAndWritesBack) {
  // One row of the table: the input, the fields expected after parsing, and the normal spelling
  // expected from ToGrubText.
  struct Case {
    std::string text;
    std::uint32_t kind, disk, partition;
    std::uint32_t array;  // kNotSet unless a RAID array by number
    std::string written;
  };
  // Left without its closing parenthesis, so that a row can finish it with ")" for the whole array
  // or ",1)" for a partition of it.
  const std::string uuidName = std::string("(mduuid/") + kArrayHex;
  // The written form always has parentheses and drops the table name before the partition number,
  // so "(hd1,msdos2)" becomes "(hd1,2)". An omitted drive is kNoDrive, as in "(,2)", while a field
  // that does not apply or was not given is kNotSet.
  const Case cases[] = {
      {"hd0,1", L::kBiosDrive, 0, 1, L::kNotSet, "(hd0,1)"},
      {"(hd1,msdos2)", L::kBiosDrive, 1, 2, L::kNotSet, "(hd1,2)"},
      {"(hd0,gpt3)", L::kBiosDrive, 0, 3, L::kNotSet, "(hd0,3)"},
      {"(,2)", L::kBiosDrive, L::kNoDrive, 2, L::kNotSet, "(,2)"},
      {"(hd0)", L::kBiosDrive, 0, L::kNotSet, L::kNotSet, "(hd0)"},
      {"(md/0)", L::kRaidArray, L::kNotSet, L::kNotSet, 0, "(md/0)"},
      {"(md/127,1)", L::kRaidPartition, L::kNotSet, 1, 127, "(md/127,1)"},
      {uuidName + ")", L::kRaidArray, L::kNotSet, L::kNotSet, L::kNotSet, uuidName + ")"},
      {"(mduuid/0123456789ABCDEF0123456789ABCDEF,msdos2)", L::kRaidPartition, L::kNotSet, 2, L::kNotSet,
       uuidName + ",2)"},
      {"(lvm/vg--data-lv--root)", L::kLvmVolume, L::kNotSet, L::kNotSet, L::kNotSet, "(lvm/vg--data-lv--root)"},
      // Without a device map a Linux device is the drive the configuration sits on.
      {"(/dev/sda,1)", L::kBiosDrive, L::kNoDrive, 1, L::kNotSet, "(,1)"},
  };
  RestoreAnywhere::GrubLocationParserImpl parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new location for each row, so that fields set by an earlier text cannot satisfy the checks
    // of a later one.
    L location;
    ASSERT_TRUE(parser.Parse(c.text, location));
    EXPECT_EQ(location.kind, c.kind);
    EXPECT_EQ(location.diskNumber, c.disk);
    EXPECT_EQ(location.partitionNumber, c.partition);
    EXPECT_EQ(location.arrayNumber, c.array);
    EXPECT_FALSE(location.assigned);
    EXPECT_EQ(location.ToGrubText(), c.written);
    L again;
    // Only the written text is fed back, so whatever the writing dropped must not matter for
    // equality: "(hd0,gpt3)" is written as "(hd0,3)" and still has to equal the first result.
    ASSERT_TRUE(parser.Parse(location.ToGrubText(), again));
    EXPECT_TRUE(L::IsEqual(location, again));
  }

  // In these names a doubled hyphen stands for a hyphen inside a name and a single one separates
  // group from volume, so "vg--data-lv--root" splits into "vg-data" and "lv-root".
  const L lvm = Parse("(lvm/vg--data-lv--root)");
  EXPECT_EQ(lvm.volumeGroup, "vg-data");
  EXPECT_EQ(lvm.logicalVolume, "lv-root");
  EXPECT_EQ(lvm.lvmMode, L::kLvmByNames);
  const L byUuid = Parse(uuidName + ",1)");
  EXPECT_EQ(byUuid.raidMode, L::kRaidByUuid);
  // The UUID form fills the ids and leaves the names empty, which is why lvmMode has to be
  // consulted before either is used.
  const L lvmId = Parse("(" + kLvmId + ")");
  EXPECT_EQ(lvmId.kind, L::kLvmVolume);
  EXPECT_EQ(lvmId.lvmMode, L::kLvmByUuid);
  EXPECT_FALSE(zarn::IsZeroGuid(lvmId.logicalVolumeId));
  EXPECT_TRUE(lvmId.volumeGroup.empty());

  // The drive-less form without a partition has no text; the drive alone
  // has its own.
  EXPECT_EQ(L(L::kBiosDrive, L::kNoDrive, L::kNoDrive, false).ToGrubText(), "");
  // The disk text leaves the partition out: drive 2 with partition 5 gives "(hd2)".
  EXPECT_EQ(L(L::kBiosDrive, 2, 5, true).ToGrubDiskText(), "(hd2)");
  EXPECT_EQ(Parse("(md/3)").ToGrubDiskText(), "(md/3)");
}

TEST(GrubLocationText, RefusesWhatNamesNoDevice) {
  const std::string zeroUuid = "(mduuid/" + std::string(32, '0') + ")";
  // The rows fail for different reasons: a missing parenthesis, a number that is not one, an empty
  // volume name, an unknown prefix. 4294967296 is 2^32, one more than a 32-bit drive number can
  // hold; if it wrapped around it would pass for drive 0.
  const std::vector<std::string> texts = {
      "",           "(foo)",          "(hd0,1",         "(hdx,1)",        "(hd0,x)", "(hd4294967296,1)",
      "(md/x)",     zeroUuid,         "(md/0,x)",       "(lvm/vgonly)",   "(lvm/vg-)", "(lvmid/short)",
      "(/dev/sda)", "(sd0,1)",        "(mapper/vg-lv)",
  };
  RestoreAnywhere::GrubLocationParserImpl parser;
  for (const std::string& text : texts) {
    L location;
    EXPECT_FALSE(parser.Parse(text, location)) << text;
  }
}

TEST(GrubLocationText, LogsUnsupportedAndReplacedNames) {
  testkit::TraceRecorder trace;
  RestoreAnywhere::GrubLocationParserImpl parser;
  L location;
  // Refused and logged with the text as given, without added parentheses.
  EXPECT_FALSE(parser.Parse("floppy", location));
  // Accepted, because the partition number survives even though the drive is unknown; the log line
  // names the replacement first and the original second.
  ASSERT_TRUE(parser.Parse("(/dev/sdb,3)", location));
  ASSERT_EQ(trace.lines.size(), 2u);
  EXPECT_EQ(trace.lines[0].text, u"Unsupported grub root entry (floppy).");
  EXPECT_EQ(trace.lines[1].text, u"No device.map use (,3) instead (/dev/sdb,3).");
  for (const auto& line : trace.lines) {
    EXPECT_EQ(line.level, 1);
    EXPECT_EQ(line.category, 29u);
    EXPECT_EQ(line.code, 0u);
  }
}

// The length is the same for every entry, so entries made here differ only in partition number,
// start and GUID.
UefiLocationParameters Uefi(std::uint32_t partition, std::uint64_t start, const char* guid) {
  return UefiLocationParameters{partition, start, 0x1000, GuidOf(guid)};
}

// The set may be null or empty, and the two are not the same: the order table below has a row that
// puts null before empty.
L UefiDrive(std::uint32_t disk, std::uint32_t partition, RestoreAnywhere::UefiLocationSet set) {
  L location(L::kUefiDrive, disk, partition, false);
  location.uefi = std::move(set);
  return location;
}

// For each pair: whether a < b, b < a, and a equals b.
TEST(GrubLocationOrder, OrdersAndComparesByKind) {
  // Two entries, the second of which is also the only entry of sameEntry. That one common entry is
  // enough for the two sets to count as the same device, while "other" has nothing in common with
  // either.
  const auto shared = RestoreAnywhere::MakeUefiLocationSet({Uefi(1, 0x800, kGuidA), Uefi(2, 0x9000, kGuidA)});
  const auto sameEntry = RestoreAnywhere::MakeUefiLocationSet({Uefi(2, 0x9000, kGuidA)});
  const auto other = RestoreAnywhere::MakeUefiLocationSet({Uefi(3, 0x800, kGuidB)});
  const auto empty = RestoreAnywhere::MakeUefiLocationSet({});
  const std::string uuidA = std::string("(mduuid/") + kArrayHex + ")";
  // Differs from kArrayHex in its first digit only, f against 0, so it is the larger UUID.
  const std::string uuidB = "(mduuid/f123456789abcdef0123456789abcdef)";
  struct Case {
    const char* what;
    L a, b;
    bool less, greater, equal;
  };
  // For UEFI drives that share an entry the disk number is ignored: disk 5 partition 1 equals disk
  // 0 partition 1 and comes before disk 0 partition 2. Without a shared entry the first entries
  // decide: "shared" starts with partition 1 and "other" with partition 3, so "shared" is less
  // although its GUID is the larger one.
  const Case cases[] = {
      {"same BIOS partition", Parse("(hd0,1)"), Parse("hd0,1"), false, false, true},
      {"partition after disk", Parse("(hd0,2)"), Parse("(hd1,1)"), true, false, false},
      {"drive-less last", Parse("(hd7,1)"), Parse("(,1)"), true, false, false},
      {"kind first", Parse("(hd9,9)"), Parse("(md/0)"), true, false, false},
      {"array numbers", Parse("(md/0)"), Parse("(md/1)"), true, false, false},
      {"array by number before by UUID", Parse("(md/9)"), Parse(uuidA), true, false, false},
      {"array UUIDs", Parse(uuidA), Parse(uuidB), true, false, false},
      {"same array", Parse("(md/0)"), Parse("md/0"), false, false, true},
      {"array partitions", Parse("(md/0,1)"), Parse("(md/0,2)"), true, false, false},
      {"array before partition", Parse("(md/0,9)"), Parse("(md/1,1)"), true, false, false},
      {"kind 3 after kind 2", UefiDrive(0, 0, shared), Parse("(lvm/a-b)"), true, false, false},
      {"volume groups first", Parse("(lvm/va-z)"), Parse("(lvm/vb-a)"), true, false, false},
      {"then logical volumes", Parse("(lvm/vg-a)"), Parse("(lvm/vg-b)"), true, false, false},
      {"same volume", Parse("(lvm/vg-a)"), Parse("lvm/vg-a"), false, false, true},
      {"lvm by names before by UUID", Parse("(lvm/zz-zz)"), Parse("(" + kLvmId + ")"), true, false, false},
      {"shared UEFI entry across disks", UefiDrive(0, 1, shared), UefiDrive(5, 1, sameEntry), false, false, true},
      {"shared UEFI entry, partitions", UefiDrive(5, 1, sameEntry), UefiDrive(0, 2, shared), true, false, false},
      {"disjoint UEFI sets by first entry", UefiDrive(9, 1, shared), UefiDrive(0, 1, other), true, false, false},
      {"no UEFI set first", UefiDrive(0, 1, nullptr), UefiDrive(0, 1, empty), true, false, false},
      {"empty UEFI set before a filled one", UefiDrive(0, 1, empty), UefiDrive(0, 1, other), true, false, false},
      {"empty location last", Parse("(lvm/a-b)"), L(), true, false, false},
  };
  // Both directions are checked, because an order in which a < b and b < a held together would
  // break std::set and std::map; equal rows must be less in neither direction.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(L::IsLess(c.a, c.b), c.less);
    EXPECT_EQ(L::IsLess(c.b, c.a), c.greater);
    EXPECT_EQ(L::IsEqual(c.a, c.b), c.equal);
    EXPECT_EQ(L::IsEqual(c.b, c.a), c.equal);
  }

  // As a set key: the same partition named through two disk numbers that
  // share a UEFI entry is one element.
  std::set<L, L::Less> keys = {UefiDrive(0, 1, shared), UefiDrive(5, 1, sameEntry), UefiDrive(0, 2, shared),
                               Parse("(hd0,1)"), Parse("(hd0,1)")};
  // Five locations go in and three stay: the two UEFI drives with partition 1 merge, the UEFI
  // drive with partition 2 stands alone, and the repeated "(hd0,1)" is dropped.
  EXPECT_EQ(keys.size(), 3u);
}

TEST(GrubLocationUefi, SetHelpersAndText) {
  const UefiLocationParameters a = Uefi(1, 0x800, kGuidA);
  // The entries are given with partition 2 in front, yet the first one read back is partition 1:
  // the set is sorted and does not keep the order of insertion.
  const auto set = RestoreAnywhere::MakeUefiLocationSet({Uefi(2, 0x800, kGuidA), a});
  UefiLocationParameters first;
  ASSERT_TRUE(RestoreAnywhere::UefiLocationSetGetFirst(set, first));
  EXPECT_EQ(first, a);
  std::string text;
  ASSERT_TRUE(RestoreAnywhere::UefiLocationSetGetFirstText(set, text));
  // The numbers are hexadecimal with leading zeros, 8 digits for the partition and 16 each for
  // start and length, so 0x800 is written as 0000000000000800.
  EXPECT_EQ(text, std::string("HD(00000001,0000000000000800,0000000000001000,") + kGuidA + ")");
  EXPECT_FALSE(RestoreAnywhere::UefiLocationSetGetFirst(nullptr, first));
  EXPECT_FALSE(RestoreAnywhere::UefiLocationSetGetFirstText(RestoreAnywhere::MakeUefiLocationSet({}), text));
  // Two null sets count as intersecting, whereas a null set and a filled one do not.
  EXPECT_TRUE(RestoreAnywhere::UefiLocationSetIntersects(nullptr, nullptr));
  EXPECT_FALSE(RestoreAnywhere::UefiLocationSetIntersects(set, nullptr));

  // Same start and length, GUIDs ordered by their first field.
  EXPECT_TRUE(RestoreAnywhere::UefiLocationParametersLess()(Uefi(1, 0x800, kGuidB), Uefi(1, 0x800, kGuidA)));

  struct Case {
    std::string text;
    bool ok;
  };
  const std::string guid = kGuidA;
  // The prefix may be all upper or all lower case but not mixed, exactly four fields are needed,
  // and text after the closing parenthesis is ignored. The numbers are read as hexadecimal: "800"
  // gives 0x800, not 800.
  const Case cases[] = {
      {"HD(1,800,100000," + guid + ")", true},
      {"hd(1,800,100000," + guid + ")/File(\\EFI\\boot)", true},
      {"Hd(1,800,100000," + guid + ")", false},
      {"HD(1,800,100000," + guid + ",5)", false},
      {"HD(1,800," + guid + ")", false},
      {"HD(1,800,xyz," + guid + ")", false},
      {"HD(1,800,100000,not-a-guid)", false},
      {"HD(1,800,100000", false},
      {"HD(", false},
  };
  for (const Case& c : cases) {
    UefiLocationParameters parsed;
    EXPECT_EQ(RestoreAnywhere::ParseUefiLocationText(c.text, parsed), c.ok) << c.text;
    // After a refusal the contents of the parsed value are not checked, so callers should not rely
    // on them.
    if (!c.ok) continue;
    EXPECT_EQ(parsed.partitionNumber, 1u);
    EXPECT_EQ(parsed.start, 0x800u);
    EXPECT_EQ(parsed.length, 0x100000u);
    EXPECT_EQ(parsed.guid, GuidOf(kGuidA));
    UefiLocationParameters again;
    // The written form is padded with zeros and so differs from the input; reading it back must
    // still give the same four values.
    ASSERT_TRUE(RestoreAnywhere::ParseUefiLocationText(parsed.ToText(), again));
    EXPECT_EQ(again, parsed);
  }
}

TEST(GrubDeviceMap, MapsLinuxDevicesToDrives) {
  // Holds a second, well-formed entry behind 600 filler characters. If the rest of a cut line were
  // read as a new line, /dev/sdf would turn up in the map.
  const std::string longLine = "(hd5) /dev/sde" + std::string(600, 'x') + "(hd6) /dev/sdf";
  auto file = std::make_unique<std::istringstream>(
      "# GRUB device map\n"
      "(hd0)\t/dev/sda\n"
      "(hd1)   /dev/sdb\r\n"
      "(hd2) /dev/sdb\n"       // an existing key keeps its first drive
      "/dev/sdc (hd3)\n"       // ")" last: skipped
      "(hd4)\n"                // nothing after the drive
      ")hd7( /dev/sdh\n" +     // ")" before "(": skipped
      longLine + "\n");
  // The parser takes over the stream. The map is already filled when the factory returns, since it
  // is inspected below before anything is parsed.
  auto parser = RestoreAnywhere::CreateGrubLocationParser(std::move(file));
  // The cast tells whether a map was read at all. The pointer belongs to parser and is valid only
  // as long as that is.
  auto* mapped = dynamic_cast<RestoreAnywhere::MappedGrubLocationParser*>(parser.get());
  ASSERT_NE(mapped, nullptr);
  const auto& map = mapped->DeviceMap();
  // Keys are Linux devices and values are drives without their parentheses, so a value can take
  // the place of the device in a location text.
  EXPECT_EQ(map.at("/dev/sda"), "hd0");
  // This checks two lines at once: the carriage return at the end of the hd1 line is not part of
  // the key, and the later hd2 line does not replace the value.
  EXPECT_EQ(map.at("/dev/sdb"), "hd1");
  EXPECT_EQ(map.count("/dev/sdc"), 0u);
  EXPECT_EQ(map.count("/dev/sdh"), 0u);
  // The long line is cut: its device stops at the limit and its tail is no
  // line of its own.
  EXPECT_EQ(map.count("/dev/sdf"), 0u);
  // The 6 is the length of "(hd5) ": the limit counts from the start of the line, so the device
  // name keeps the limit less those six characters.
  EXPECT_EQ(map.at(longLine.substr(6, RestoreAnywhere::kDeviceMapLineLimit - 6)), "hd5");
  // The entries are /dev/sda, /dev/sdb and the cut name; the comment, the "(hd4)" line and the
  // malformed lines add nothing.
  EXPECT_EQ(map.size(), 3u);

  testkit::TraceRecorder trace;
  L location;
  // The map turns /dev/sdb into hd1, so the location is drive 1, partition 3, and no replacement
  // is logged.
  ASSERT_TRUE(parser->Parse("(/dev/sdb,3)", location));
  EXPECT_EQ(location.kind, L::kBiosDrive);
  EXPECT_EQ(location.diskNumber, 1u);
  EXPECT_EQ(location.partitionNumber, 3u);
  EXPECT_TRUE(trace.lines.empty());
  // A device that the map does not know falls back to the drive-less form, just as without a map,
  // and is logged.
  ASSERT_TRUE(parser->Parse("(/dev/sdz,2)", location));
  EXPECT_EQ(location.diskNumber, L::kNoDrive);
  ASSERT_EQ(trace.lines.size(), 1u);
  EXPECT_EQ(trace.lines[0].text, u"No device.map use (,2) instead (/dev/sdz,2).");
  // Refused although the map knows /dev/sda: a Linux device needs a partition here, even though
  // "(hd0)" alone is a valid location.
  EXPECT_FALSE(parser->Parse("(/dev/sda)", location));

  // Without a file, or with a failed one, no map is read.
  auto failed = std::make_unique<std::istringstream>("(hd0) /dev/sda\n");
  // The text itself is valid, so only the state of the stream can be the reason that no map is
  // read.
  failed->setstate(std::ios::failbit);
  EXPECT_EQ(dynamic_cast<RestoreAnywhere::MappedGrubLocationParser*>(
                RestoreAnywhere::CreateGrubLocationParser(std::move(failed)).get()),
            nullptr);
  // With no stream at all the factory still returns a usable parser and not null.
  EXPECT_NE(RestoreAnywhere::CreateGrubLocationParser(nullptr), nullptr);
}

TEST(GrubDeviceMap, UefiDeviceCommandsMakeKindTwo) {
  // The key is a drive number, so only texts naming hd1 are affected.
  const RestoreAnywhere::UefiDeviceMap devices = {{1, Uefi(1, 0x800, kGuidA)}};
  RestoreAnywhere::GrubLocationParserImpl parser;
  L location;
  // Drive 1 is in the map, so the location becomes a UEFI drive whose set holds that entry; hd0
  // below is not and stays a BIOS drive.
  ASSERT_TRUE(parser.ParseWithDeviceMap("(hd1,2)", location, devices));
  EXPECT_EQ(location.kind, L::kUefiDrive);
  UefiLocationParameters first;
  ASSERT_TRUE(RestoreAnywhere::UefiLocationSetGetFirst(location.uefi, first));
  EXPECT_EQ(first, devices.at(1));
  // Parses into the location used just before, so the kind left by the UEFI result has to be
  // overwritten.
  ASSERT_TRUE(parser.ParseWithDeviceMap("(hd0,2)", location, devices));
  EXPECT_EQ(location.kind, L::kBiosDrive);
  EXPECT_FALSE(parser.ParseWithDeviceMap("(nope)", location, devices));
}

TEST(LinuxDeviceNames, LvmPathsAndNames) {
  struct Case {
    const char* text;
    const char* group;  // null: refused with 0x4000E
    const char* volume;
  };
  // Two notations are accepted: group and volume joined by a hyphen, with or without a mapper
  // prefix, or separated by a slash. In "vg---lv" the first two hyphens are one literal hyphen and
  // the third is the separator, giving "vg-" and "lv". An empty part on either side is refused.
  const Case cases[] = {
      {"/dev/mapper/vg--data-lv--root", "vg-data", "lv-root"},
      {"mapper/vg-lv", "vg", "lv"},
      {"/dev/vg0/root", "vg0", "root"},
      {"vg0/swap", "vg0", "swap"},
      {"vg-lv", "vg", "lv"},
      {"vg---lv", "vg-", "lv"},
      {"vg-", nullptr, nullptr},
      {"vgonly", nullptr, nullptr},
      {"-lv", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"/lv", nullptr, nullptr},
      {"vg/", nullptr, nullptr},
      {"/dev//lv", nullptr, nullptr},
      {"/dev/mapper/vgonly", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string group, volume;
    const Common::Error e = RestoreAnywhere::SplitLvmLinuxName(c.text, group, volume);
    L location;
    // The same text goes through both functions, which must agree on what is a valid name.
    const bool parsed = RestoreAnywhere::ParseLvmLinuxName(c.text, location);
    if (!c.group) {
      EXPECT_EQ(e.GetCode(), Msg::Id::FileNotSupported);
      EXPECT_EQ(e.GetText(), u"The operation is not supported.");
      EXPECT_FALSE(parsed);
      continue;
    }
    ASSERT_TRUE(e.IsOk());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(location.kind, L::kLvmVolume);
    EXPECT_EQ(location.lvmMode, L::kLvmByNames);
    EXPECT_EQ(location.volumeGroup, c.group);
    EXPECT_EQ(location.logicalVolume, c.volume);
    EXPECT_EQ(location.diskNumber, L::kNotSet);
  }
}

TEST(LinuxDeviceNames, RaidArrays) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t kind, array, partition;
  };
  // A number after "md" or "md_d" is required, and a "p" must be followed by a number: "md1p12" is
  // partition 12 of array 1, while "md0p" and "md0px" are refused.
  const Case cases[] = {
      {"md0", true, L::kRaidArray, 0, L::kNotSet},
      {"md127", true, L::kRaidArray, 127, L::kNotSet},
      {"md_d0p1", true, L::kRaidPartition, 0, 1},
      {"md1p12", true, L::kRaidPartition, 1, 12},
      {"md_d3", true, L::kRaidArray, 3, L::kNotSet},
      {"md", false, 0, 0, 0},
      {"md_d", false, 0, 0, 0},
      {"md0p", false, 0, 0, 0},
      {"mdp1", false, 0, 0, 0},
      {"md0px", false, 0, 0, 0},
      {"md0x1", false, 0, 0, 0},
      {"sda1", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    L location;
    ASSERT_EQ(RestoreAnywhere::ParseRaidLinuxName(c.text, location), c.ok);
    // The zeros in the refused rows only fill the struct and are not compared with anything.
    if (!c.ok) continue;
    EXPECT_EQ(location.kind, c.kind);
    EXPECT_EQ(location.raidMode, L::kRaidByNumber);
    EXPECT_EQ(location.arrayNumber, c.array);
    EXPECT_EQ(location.partitionNumber, c.partition);
  }
}

}  // namespace location_parser_test
