// Partition-type tables against the codes and GUIDs that sgdisk writes.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "core/fdisk/parttypes.h"
#include "testing/testkit.h"

namespace {

// Checks the partition-type table and its conversions, with sgdisk as the reference for GUIDs and
// on-disk bytes. The first test makes one partition for each row of the case table, so a row's
// position is also its partition number, and compares the GUID as text, as raw bytes and through
// both GPT/MBR conversions. The remaining tests check single table entries, fallbacks for unknown
// input and the predicates on type GUIDs and type bytes.
struct TypeCase {
  const char* code;  // sgdisk type code
  int entry;         // our table entry
  std::uint8_t mbr;  // GptTypeToMbrType
  bool mapsBack;     // MbrTypeToGptType(mbr) yields the same GUID
};

// Several GUIDs can share one MBR byte, so the way back is not always the same GUID. Basic data,
// Microsoft reserved and Linux data all give 0x07, but 0x07 gives back basic data only; 0x42 gives
// back LDM metadata, not LDM data.
const TypeCase kTypeCases[] = {
    {"EF00", kGuidEfiSystem, 0xEF, true},      {"EF02", kGuidBiosBoot, 0x0B, false},
    {"0700", kGuidBasicData, 0x07, true},      {"0C01", kGuidMsReserved, 0x07, false},
    {"8300", kGuidLinuxData, 0x07, false},     {"4200", kGuidLdmData, 0x42, false},
    {"4201", kGuidLdmMetadata, 0x42, true},    {"2700", kGuidWindowsRecovery, 0x27, true},
    {"8200", kGuidLinuxSwap, 0x82, true},      {"8E00", kGuidLinuxLvm, 0x8E, true},
    {"FD00", kGuidLinuxRaid, 0xFD, true},      {"AF00", kGuidAppleHfs, 0xAF, true},
    {"A503", kGuidFreeBsdUfs, 0xA5, false},    {"BF00", kGuidSolarisRoot, 0x82, false},
    {"BE00", kGuidSolarisBoot, 0xBE, true},    {"A902", kGuidNetBsdFfs, 0xA5, false},
    {"AF01", kGuidAppleRaid, 0xAF, false},     {"BF01", kGuidSolarisUsr, 0xAF, false},  {"A906", kGuidNetBsdRaid, 0xA5, false},
};

TEST(PartitionTypes, GuidsAndBytesMatchSgdisk) {
  testkit::TempDir dir;
  const auto image = (dir / "gpt.img").string();
  testkit::MakeSparseFile(image, 64ull << 20);
  std::vector<std::string> argv = {testkit::FindTool("sgdisk"), "-o"};
  int n = 0;
  for (const TypeCase& c : kTypeCases) {
    ++n;
    // Start 0 lets sgdisk choose the start. The first row becomes -n1:0:+1M and -t1:EF00, and all
    // partitions are made in one run, with the image path as the last argument.
    argv.push_back("-n" + std::to_string(n) + ":0:+1M");
    argv.push_back("-t" + std::to_string(n) + ":" + c.code);
  }
  argv.push_back(image);
  testkit::RunOk(argv);

  // The entry array starts at sector 2 and holds 128 entries of 128 bytes. The type GUID is the
  // first 16 bytes of an entry, so partition 3 has its type at offset 256 of this buffer.
  const auto array = testkit::ReadBytes(image, 2 * 512, 128 * 128);
  const std::regex codeLine("Partition GUID code: ([0-9A-F-]{36})");
  n = 0;
  for (const TypeCase& c : kTypeCases) {
    ++n;
    const std::string info = testkit::RunOk({testkit::FindTool("sgdisk"), "-i", std::to_string(n), image});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, codeLine)) << info;
    const GuidBytes& ours = PartitionTypeGuid(c.entry);
    EXPECT_EQ(GuidText(ours), m[1].str()) << c.code;
    // The on-disk bytes of the entry's type field equal our table's bytes.
    EXPECT_EQ(std::memcmp(array.data() + (n - 1) * 128, ours.data(), 16), 0) << c.code;
    GuidBytes onDisk;
    std::memcpy(onDisk.data(), array.data() + (n - 1) * 128, 16);
    EXPECT_EQ(GptTypeToMbrType(onDisk), c.mbr) << c.code;
    // Comparing the equality with the flag also checks the false rows: there the byte must lead to
    // a different GUID.
    EXPECT_EQ(MbrTypeToGptType(c.mbr) == ours, c.mapsBack) << c.code;
    auto parsed = ParseGuidText(m[1].str());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, ours);
  }
}

TEST(PartitionTypes, EveryTableEntryConverts) {
  // Table entries are numbered from 1 up to and including the count. An all-zero GUID marks an
  // unused GPT entry, so no table entry may yield it.
  for (int i = 1; i <= kPartitionTypeGuidCount; ++i) {
    EXPECT_FALSE(IsZeroGuid(PartitionTypeGuid(i))) << i;
  }
  // Entry 21 is stored with lower-case letters and still converts.
  EXPECT_EQ(GuidText(PartitionTypeGuid(kGuidIbmGpfs)), "37AFFC90-EF7D-4E96-91C3-2D7AE055B174");
  // The two entries share one GUID, so a lookup by GUID cannot tell them apart. That is why the
  // Solaris usr row above expects 0xAF.
  EXPECT_EQ(PartitionTypeGuid(kGuidSolarisUsr), PartitionTypeGuid(kGuidAppleZfs));
  EXPECT_EQ(GptTypeToMbrType(GuidBytes{}), 0x00);
  // A GUID that is not in the table falls back to 0x07, while the zero GUID gives 0.
  EXPECT_EQ(GptTypeToMbrType(*ParseGuidText("01234567-89AB-CDEF-0123-456789ABCDEF")), 0x07);
  EXPECT_EQ(GptTypeToMbrType(PartitionTypeGuid(kGuidLinuxReserved)), 0x83);
  EXPECT_EQ(GptTypeToMbrType(PartitionTypeGuid(kGuidCellarium)), 0xBC);
  // The byte 0x83 leads to basic data, although the Linux reserved GUID converts to 0x83: the two
  // directions are separate mappings.
  EXPECT_EQ(MbrTypeToGptType(0x83), PartitionTypeGuid(kGuidBasicData));
  // The first text lacks a hyphen and the second has a G, which is no hex digit. Both must give an
  // empty optional.
  EXPECT_FALSE(ParseGuidText("0123456789AB-CDEF-0123-456789ABCDEF").has_value());
  EXPECT_FALSE(ParseGuidText("G1234567-89AB-CDEF-0123-456789ABCDEF").has_value());
}

TEST(PartitionTypes, GuidTests) {
  EXPECT_TRUE(IsOrdinaryGptType(PartitionTypeGuid(kGuidEfiSystem)));
  EXPECT_FALSE(IsOrdinaryGptType(PartitionTypeGuid(kGuidMsReserved)));
  EXPECT_FALSE(IsOrdinaryGptType(PartitionTypeGuid(kGuidLdmData)));
  // An unused entry does not count as an ordinary partition type.
  EXPECT_FALSE(IsOrdinaryGptType(GuidBytes{}));
  EXPECT_TRUE(IsLdmMetadataOrReservedTypeGuid(PartitionTypeGuid(kGuidMsReserved)));
  EXPECT_TRUE(IsLdmDataOrSpacesTypeGuid(PartitionTypeGuid(kGuidStorageSpaces)));
  EXPECT_FALSE(IsLdmDataOrSpacesTypeGuid(PartitionTypeGuid(kGuidLdmMetadata)));
}

TEST(PartitionTypes, ByteFamiliesAndNames) {
  EXPECT_TRUE(IsExtendedPartitionType(0x105));  // only the low byte counts
  EXPECT_TRUE(SameFatFamily(0x01, 0x0E));
  EXPECT_FALSE(SameFatFamily(0x0B, 0x0E));
  // The second argument decides the case of 0xEE. The bytes 0x85 and 0x00 are refused even when it
  // is false.
  EXPECT_TRUE(IsMovableTypeByte(0xEE, false));
  EXPECT_FALSE(IsMovableTypeByte(0xEE, true));
  EXPECT_FALSE(IsMovableTypeByte(0x85, false));
  EXPECT_FALSE(IsMovableTypeByte(0x00, false));
  EXPECT_TRUE(IsLbaTypeByte(0x0F));
  // 0x0E is the LBA form of FAT16, so the CHS test must refuse it.
  EXPECT_FALSE(IsChsFat16TypeByte(0x0E));
  EXPECT_STREQ(FindPartitionTypeInfo(0x07), "NTFS, HPFS");
  EXPECT_STREQ(FindPartitionTypeInfo(0xBB), "Corvane hidden");
  EXPECT_STREQ(FindPartitionTypeInfo(0xFF), "Xenix BBT");
  // A byte without a name gives a null pointer, which callers have to check before using the text.
  EXPECT_EQ(FindPartitionTypeInfo(0x0D), nullptr);
  EXPECT_STREQ(ApplePartitionTypeNames()[10], "Apple_partition_map");
}

}  // namespace
