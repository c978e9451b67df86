// The inspection readers of the OS enumeration: OS types, PE file versions
// (judged by python3-pefile on files linked by the mingw-w64 binutils),
// boot-code loader names on boot sectors made by mkfs.fat and mkntfs, and
// the text and INI readers over real folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/file/memfile/memfile.h"
#include "core/file/posix_dir.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/os_types.h"
#include "core/products/zarn/os_enum/pe_version.h"
#include "testing/boot_fixture.h"
#include "testing/fixture_cache.h"
#include "testing/python.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::RunOk;
using testkit::TempDir;

// Takes ownership of the raw pointer that posix_dir::Open returns. The tests declare their TempDir
// before this object, so the folder object is destroyed before the directory below it is removed.
std::unique_ptr<i_dir> OpenFolder(const fs::path& path) { return std::unique_ptr<i_dir>(posix_dir::Open(path.string())); }

// ---------------------------------------------------------------- OS types

TEST(OsTypes, NamesAndShortNames) {
  struct Case {
    std::int32_t code;
    const char16_t* name;
  };
  // Names need not be unique: 12 and 13 share one, as do 53 and 55. Code 27 keeps its {0}.{1}
  // placeholders unfilled, and a code without a display name, negative ones included, gives an
  // empty string.
  const Case cases[] = {{1, u"DR-DOS"},  {12, u"Windows NT Installation"}, {13, u"Windows NT Installation"},
                        {26, u"Windows 10"}, {27, u"Windows (Version {0}.{1})"}, {53, u"Linux"},
                        {55, u"Linux"},  {56, u""}, {0, u""}, {57, u""}, {58, u""}, {-1, u""}};
  for (const Case& c : cases) EXPECT_EQ(zarn::OsTypeName(c.code), c.name) << c.code;

  // The lookup ignores case, and an unknown or empty short name gives OsTypeNone. Code 56 shows
  // that a type can have a short name although its display name is empty.
  EXPECT_EQ(zarn::OsTypeFromShortName(u"NT10"), 26);
  EXPECT_EQ(zarn::OsTypeFromShortName(u"nt10"), 26);
  EXPECT_EQ(zarn::OsTypeFromShortName(u"nt11"), zarn::OsTypeNone);
  EXPECT_EQ(zarn::OsTypeFromShortName(u"Kernel"), 56);
  EXPECT_EQ(zarn::OsTypeFromShortName(u"LinuxUefi"), 55);
  EXPECT_EQ(zarn::OsTypeFromShortName(u""), zarn::OsTypeNone);
}

TEST(OsTypes, TableOrderCodesAndShortNamesAreUnique) {
  // Index 54 holds code 56 and index 55 code 55; every other index is code - 1.
  std::vector<std::u16string> shortNames;
  for (std::size_t i = 0; i < zarn::kOsTypeCount; ++i) {
    const zarn::OsType* entry = zarn::GetOsTypeByIndex(i);
    ASSERT_NE(entry, nullptr);
    // Because a code follows from its index, an entry inserted in the middle of the table shifts
    // every later one and fails here.
    const std::int32_t expected = i == 54 ? 56 : i == 55 ? 55 : static_cast<std::int32_t>(i + 1);
    EXPECT_EQ(entry->code, expected) << i;
    EXPECT_EQ(zarn::OsTypeFromShortName(entry->shortName), entry->code) << i;
    shortNames.push_back(entry->shortName);
  }
  // The count itself is the first index outside the table and must give null, which is what a
  // caller walking by index can stop on.
  EXPECT_EQ(zarn::GetOsTypeByIndex(zarn::kOsTypeCount), nullptr);
  // Sorting brings equal names together, so adjacent_find, which compares neighbours only, finds
  // any duplicate.
  std::sort(shortNames.begin(), shortNames.end());
  EXPECT_EQ(std::adjacent_find(shortNames.begin(), shortNames.end()), shortNames.end());
}

TEST(OsTypes, FamiliesVersionsSchemesAndLoaderGenerations) {
  // The loop starts below zero and runs past the highest code used in these tests, so both
  // predicates are also shown to be false outside their sets.
  for (std::int32_t code = -3; code < 70; ++code) {
    EXPECT_EQ(zarn::IsNtOsType(code), code >= 17 && code <= 27) << code;
    EXPECT_EQ(zarn::IsSpecialOsTag(code), code == 34 || code == 53 || code == 54 || code == 55) << code;
  }
  struct Version {
    std::uint32_t major, minor;
    std::int32_t code;
  };
  // A minor version that is unknown gives 58, except under major 10, where it gives 27: 10.1 is 27
  // but 6.5 and 11.0 are 58. Since 58 lies outside the range 17 to 27, IsNtOsType is false for it.
  // Both 6.4 and 10.0 give 26.
  const Version versions[] = {{3, 51, 17}, {4, 0, 18}, {5, 0, 19}, {5, 1, 20}, {5, 2, 21}, {5, 3, 58},
                              {6, 0, 22},  {6, 1, 23}, {6, 2, 24}, {6, 3, 25}, {6, 4, 26}, {6, 5, 58},
                              {10, 0, 26}, {10, 1, 27}, {7, 0, 58}, {11, 0, 58}, {0, 0, 58}};
  for (const Version& v : versions) {
    EXPECT_EQ(zarn::OsTypeFromWindowsVersion(v.major, v.minor), v.code) << v.major << "." << v.minor;
  }
  struct Scheme {
    std::int32_t code;
    std::uint32_t scheme;
  };
  // The schemes do not follow the code ranges evenly: 12 and 17 give 6 while 13, 16 and 18 give 7,
  // and 26 gives 7 while 27 already gives 9. The value 9 is also the answer for codes that mean no
  // known system, such as 58 and -1.
  const Scheme schemes[] = {{0, 0},  {1, 2},  {5, 2},  {48, 2}, {2, 3},  {11, 3}, {46, 3}, {12, 6},
                            {17, 6}, {13, 7}, {16, 7}, {18, 7}, {26, 7}, {27, 9}, {28, 4}, {29, 4},
                            {42, 5}, {57, 8}, {34, 9}, {58, 9}, {-1, 9}};
  for (const Scheme& s : schemes) EXPECT_EQ(zarn::DriveLetterSchemeForOsType(s.code), s.scheme) << s.code;
  // The argument is the character from the loader's text, not a number. Zero is what
  // GetNtldrVersion returns when it finds no version, and it lands in the same generation as '6'.
  EXPECT_EQ(zarn::NtLoaderGenerationFromVersionChar('3'), 1u);
  EXPECT_EQ(zarn::NtLoaderGenerationFromVersionChar('4'), 2u);
  EXPECT_EQ(zarn::NtLoaderGenerationFromVersionChar('5'), 2u);
  EXPECT_EQ(zarn::NtLoaderGenerationFromVersionChar('6'), 3u);
  EXPECT_EQ(zarn::NtLoaderGenerationFromVersionChar(0), 3u);
}

// ---------------------------------------------------------------- PE versions

// The files are linked once per build and shared by the test processes.
class PeVersion : public ::testing::Test {
 protected:
  // Runs once for the suite and sets the static folder_ that its tests read. The folder is shared
  // between processes, so a test must not change it; damaged files go to a TempDir of the test's
  // own.
  static void SetUpTestSuite() {
    folder_ = testkit::SharedFixture("pe_versions", "1", [](const fs::path& dir) {
      testkit::MakeVersionedPe(dir / "win10.exe", 10, 0, 19041, 1);
      testkit::MakeVersionedPe(dir / "win81.exe", 6, 3, 9600, 17031);
      // Has the same 6.3 as win81.exe but another build and revision, so that CompareFileVersions
      // can be shown to ignore the last two numbers.
      testkit::MakeVersionedPe(dir / "win81b.exe", 6, 3, 9200, 5);
      testkit::MakeVersionedPe(dir / "xp32.exe", 5, 1, 2600, 5512, true);
      // Five sections, the resource section last with 0x200 raw bytes: the
      // section table runs past the resource section's raw size.
      const std::string bare = "1 VERSIONINFO\nFILEVERSION 6,3,9600,1\nPRODUCTVERSION 6,3,9600,1\nBEGIN\nEND\n";
      // Each extra read-only data section holds one long so that it is not empty and reaches the
      // linked file, which brings the count to five.
      const std::string sections = ".section .sa,\"dr\"\n.long 1\n.section .sb,\"dr\"\n.long 2\n";
      testkit::MakePe(dir / "fivesec.exe", bare, sections);
      testkit::MakePe(dir / "fivesec32.exe", bare, sections, true);
    });
  }
  // Gives pefile's packed version, major in the high 16 bits and minor in the low ones, as decimal
  // text. Version 6.3 is 6 * 65536 + 3 = 393219. The newline that Python's print adds stays in the
  // result, so callers must compare with it.
  static std::string PefileVersionMs(const std::string& name) {
    return RunOk({testkit::kPython, "-c",
                  "import pefile,sys; pe=pefile.PE(sys.argv[1]); print(pe.VS_FIXEDFILEINFO[0].FileVersionMS)",
                  (folder_ / name).string()});
  }
  static fs::path folder_;
};
fs::path PeVersion::folder_;

TEST_F(PeVersion, MatchesPefile) {
  struct Case {
    const char* name;
    std::uint16_t major, minor;
  };
  const Case cases[] = {{"win10.exe", 10, 0}, {"win81.exe", 6, 3}, {"xp32.exe", 5, 1},
                        {"fivesec.exe", 6, 3}, {"fivesec32.exe", 6, 3}};
  std::unique_ptr<i_dir> dir = OpenFolder(folder_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t major = 0, minor = 0;
    ASSERT_TRUE(zarn::ReadPeFileVersion(dir.get(), zarn::NarrowToWide(c.name).c_str(), major, minor));
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    // Packs the two halves the way pefile does: 10.0 becomes 655360 and 5.1 becomes 327681. This
    // catches a wrong expectation in the table as well as a wrong reader.
    EXPECT_EQ(PefileVersionMs(c.name), std::to_string(std::uint32_t{major} << 16 | minor) + "\n");
  }
}

TEST_F(PeVersion, FiveSectionsWithSmallResourceSectionHaveTheTableBeyondIt) {
  // The layout the fixture promises: the resource section is the fifth, with
  // 0x200 raw bytes, and the end of the section table lies beyond them.
  const std::string layout = RunOk(
      {testkit::kPython, "-c",
       "import pefile,sys; pe=pefile.PE(sys.argv[1]); r=pe.sections[-1]; "
       "end=pe.DOS_HEADER.e_lfanew+24+pe.FILE_HEADER.SizeOfOptionalHeader+40*len(pe.sections); "
       "print(len(pe.sections), r.Name.rstrip(b'\\0').decode(), hex(r.SizeOfRawData), end > r.SizeOfRawData)",
       (folder_ / "fivesec.exe").string()});
  // The end of the table is the header offset, 24 bytes of PE signature and file header, the
  // optional header and 40 bytes a section. With a 240-byte optional header and five sections that
  // is 464 bytes after the header offset, which is itself at least 64, so the end is at 528 or
  // more, past 0x200 (512). If a toolchain change alters the layout, this fails instead of the
  // fixture silently losing its purpose.
  EXPECT_EQ(layout, "5 .rsrc 0x200 True\n");
}

TEST_F(PeVersion, DamagedFilesHaveNoVersionAndAreNotReadPastTheirEnd) {
  const std::vector<std::uint8_t> whole = testkit::ReadFile(folder_ / "win81.exe");
  TempDir scratch;
  std::unique_ptr<i_dir> dir = OpenFolder(scratch.path());
  std::uint16_t major = 0, minor = 0;
  // The fixed part of the version ends here; every shorter cut has no
  // version, every longer one the right one or none. ASan stops any read
  // past the buffer of the file in memory.
  const std::uint8_t signature[] = {0xBD, 0x04, 0xEF, 0xFE};
  const auto found = std::search(whole.begin(), whole.end(), std::begin(signature), std::end(signature));
  ASSERT_NE(found, whole.end());
  // The signature is the first field of VS_FIXEDFILEINFO, which has thirteen 32-bit fields, 52
  // bytes. fixedEnd is therefore the smallest file size that holds the structure whole, and a cut
  // of exactly that size already belongs to the second group.
  const std::size_t fixedEnd = static_cast<std::size_t>(found - whole.begin()) + 52;
  for (std::size_t size = 0; size < whole.size(); ++size) {
    // A new file for each size keeps the buffer from holding bytes of an earlier cut, which could
    // hide a read past the end.
    std::unique_ptr<Common::MemoryFile> cut(Common::CreateMemoryFile());
    cut->Write(whole.data(), static_cast<std::uint32_t>(size));
    major = minor = 0;
    const bool read = zarn::ReadPeFileVersion(*cut, major, minor);
    if (size < fixedEnd) {
      EXPECT_FALSE(read) << size;
    } else if (read) {
      EXPECT_EQ(major << 16 | minor, 6 << 16 | 3) << size;
    }
  }
  struct Damage {
    const char* what;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
  };
  // The PE header offset stands at byte 60. Two of its four bytes are enough as long as the linker
  // puts the header in the first 64 KiB.
  const std::uint32_t h = whole[60] | whole[61] << 8;
  // Offsets from h: 6 is the section count, 20 the optional header size, 24 the optional header's
  // magic. 152 is 24 + 112 + 2 * 8, the resource entry of the data directory, and holds for a
  // 64-bit image only; in a 32-bit one it is at 136. The far header offset is 0x7FFFFFF0, so
  // adding even 24 to it overflows a signed 32-bit sum.
  const Damage damages[] = {
      {"no MZ", 0, {'M', 'Y'}},
      {"no PE", h, {'P', 'F'}},
      {"no sections", h + 6, {0, 0}},
      {"unknown optional header", h + 24, {0x0B, 0x03}},
      {"header offset past the end", 60, {0xF0, 0xFF, 0xFF, 0x7F}},
      {"no resource directory", h + 152, {0, 0, 0, 0}},
      {"optional header size past the end", h + 20, {0xFF, 0xFF}},
  };
  for (const Damage& d : damages) {
    // Each damage starts from an intact copy, so a failure to read comes from that one change
    // alone.
    std::vector<std::uint8_t> bytes = whole;
    std::memcpy(bytes.data() + d.offset, d.bytes.data(), d.bytes.size());
    testkit::WriteFile(scratch / "bad.exe", bytes.data(), bytes.size());
    EXPECT_FALSE(zarn::ReadPeFileVersion(dir.get(), u"bad.exe", major, minor)) << d.what;
  }
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    std::vector<std::uint8_t> noise = testkit::NoiseBytes(4096, seed);
    // The fixed bytes give the noise an MZ mark, a header offset of 0x80 and the letters PE there,
    // so the reader gets past these first checks and meets random counts, sizes and offsets.
    noise[0] = 'M';
    noise[1] = 'Z';
    noise[60] = 0x80;
    noise[61] = noise[62] = noise[63] = 0;
    noise[0x80] = 'P';
    noise[0x81] = 'E';
    testkit::WriteFile(scratch / "noise.exe", noise.data(), noise.size());
    EXPECT_FALSE(zarn::ReadPeFileVersion(dir.get(), u"noise.exe", major, minor) && major == 0xFFFF) << seed;
  }
  EXPECT_FALSE(zarn::ReadPeFileVersion(dir.get(), u"missing.exe", major, minor));
  // A null folder must give false rather than be dereferenced. OpenSubdirectory returns null when
  // it finds nothing, so such a result can be passed on.
  EXPECT_FALSE(zarn::ReadPeFileVersion(nullptr, u"cut.exe", major, minor));
}

TEST_F(PeVersion, CompareFileVersions) {
  std::unique_ptr<i_dir> dir = OpenFolder(folder_);
  struct Case {
    const char16_t* first;
    const char16_t* second;
    int result;
  };
  const Case cases[] = {{u"win10.exe", u"win81.exe", 1},  {u"win81.exe", u"win10.exe", -1},
                        {u"win81.exe", u"win81b.exe", 0}, {u"xp32.exe", u"win81.exe", -1},
                        {u"win81.exe", u"xp32.exe", 1},   {u"win10.exe", u"win10.exe", 0}};
  for (const Case& c : cases) {
    // 7 is outside the possible results -1, 0 and 1, so a call that returns true without setting
    // the result is caught.
    int result = 7;
    ASSERT_TRUE(zarn::CompareFileVersions(dir.get(), c.first, dir.get(), c.second, result));
    EXPECT_EQ(result, c.result);
  }
  // When either file has no version the call returns false and leaves the result alone, so the
  // return value must be tested before the result is used.
  int untouched = 7;
  EXPECT_FALSE(zarn::CompareFileVersions(dir.get(), u"win10.exe", dir.get(), u"missing.exe", untouched));
  EXPECT_FALSE(zarn::CompareFileVersions(dir.get(), u"missing.exe", dir.get(), u"win10.exe", untouched));
  EXPECT_EQ(untouched, 7);
}

// The caller names only the system root; the function itself adds system32 and ntoskrnl.exe below
// it. A root that does not exist gives false.
TEST_F(PeVersion, KernelVersionBelowTheSystemRoot) {
  TempDir root;
  fs::create_directories(root / "WINDOWS/system32");
  fs::copy_file(folder_ / "win81.exe", root / "WINDOWS/system32/ntoskrnl.exe");
  std::unique_ptr<i_dir> dir = OpenFolder(root.path());
  std::uint16_t major = 0, minor = 0;
  ASSERT_TRUE(zarn::GetNtoskrnlVersion(dir.get(), u"WINDOWS", major, minor));
  EXPECT_EQ(major, 6);
  EXPECT_EQ(minor, 3);
  EXPECT_FALSE(zarn::GetNtoskrnlVersion(dir.get(), u"WINNT", major, minor));
}

// ---------------------------------------------------------------- boot code

std::vector<std::uint8_t> BootSector(const std::string& tool, const std::vector<std::string>& args,
                                     std::uint64_t bytes) {
  // The image lives only during this call; the sector is returned as a copy. The image path has to
  // follow the options on the tool's command line.
  TempDir scratch;
  const fs::path image = scratch / "volume.img";
  testkit::MakeSparseFile(image, bytes);
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(image.string());
  RunOk(argv);
  return testkit::ReadBytes(image, 0, 512);
}

TEST(BootCode, LoaderNamesPatchedIntoRealBootSectors) {
  // 40 MiB is 81,920 sectors, which at one sector a cluster leaves more than the 65,525 clusters a
  // FAT32 volume needs. For mkntfs, -F is required because the target is a plain file and not a
  // block device.
  const std::vector<std::uint8_t> fat16 = BootSector("mkfs.fat", {"-F", "16"}, 32u << 20);
  const std::vector<std::uint8_t> fat32 = BootSector("mkfs.fat", {"-F", "32"}, 40u << 20);
  const std::vector<std::uint8_t> ntfs = BootSector("mkntfs", {"-F", "-q", "-Q"}, 8u << 20);
  // NTFS boot code spells the names in UTF-16LE, so five letters take ten bytes. The length must
  // be given, or the string would end at the first zero byte.
  const std::string ntldrWide("N\0T\0L\0D\0R\0", 10);
  const std::string ldrWide("$\0L\0D\0R\0$\0", 10);
  struct Case {
    const char* what;
    std::uint32_t kind;
    std::size_t offset;  // 0: unpatched
    std::string name;
    std::uint32_t expected;
  };
  // Precedence belongs to the loader, not to its place in the sector: PTSDOS stands before KERNEL,
  // and NTLDR before $LDR$, yet the second name wins in both. With no name found, NTFS counts as
  // BOOTMGR and FAT as none. A name is ignored when it starts too low, or when it runs into the
  // signature: 0x1F4 + 11 bytes covers byte 510, while 0x1F0 + 11 ends at 506.
  const Case cases[] = {
      {"FAT16 as made", zarn::kKindFat16, 0, "", zarn::kLoaderNone},
      {"FAT32 as made", zarn::kKindFat32, 0, "", zarn::kLoaderNone},
      {"NTFS as made", zarn::kKindNtfs, 0, "", zarn::kLoaderBootmgr},
      {"FAT16 DOS", zarn::kKindFat16, 0x100, "IO      SYSMSDOS   SYS", zarn::kLoaderMsDos},
      {"FAT16 NTLDR", zarn::kKindFat16, 0x1A0, "NTLDR      ", zarn::kLoaderNtldr},
      {"FAT16 name below the code", zarn::kKindFat16, 50, "NTLDR      ", zarn::kLoaderNone},
      {"FAT32 NTLDR and BOOTMGR", zarn::kKindFat32, 0x100, "NTLDR      BOOTMGR    ", zarn::kLoaderNtldr},
      {"FAT32 BOOTMGR", zarn::kKindFat32, 0x1F0, "BOOTMGR    ", zarn::kLoaderBootmgr},
      {"FAT32 name below the code", zarn::kKindFat32, 80, "IO      SYSMSDOS   SYS", zarn::kLoaderNone},
      {"FAT32 KERNEL before PTSDOS", zarn::kKindFat32, 0x100, "PTSDOS  SYSKERNEL  SYS", zarn::kLoaderKernelSys},
      {"FAT32 PTSBIO", zarn::kKindFat32, 0x100, "PTSBIO  SYS", zarn::kLoaderPtsBio},
      {"FAT32 $LDR$", zarn::kKindFat32, 0x100, "$LDR$      ", zarn::kLoaderLdr},
      {"FAT32 IBMBIO", zarn::kKindFat32, 0x100, "IBMBIO  COM", zarn::kLoaderIbmBio},
      {"FAT32 OS2BOOT", zarn::kKindFat32, 0x100, "OS2BOOT", zarn::kLoaderOs2Boot},
      {"FAT32 F11", zarn::kKindFat32, 0x100, "F11     SYS", zarn::kLoaderF11},
      {"FAT32 recovery loader", zarn::kKindFat32, 0x100, "BRAMBLE SYS", zarn::kLoaderBrambleFat},
      {"FAT32 name over the signature", zarn::kKindFat32, 0x1F4, "NTLDR      ", zarn::kLoaderNone},
      {"NTFS NTLDR", zarn::kKindNtfs, 0x100, ntldrWide, zarn::kLoaderNtldr},
      {"NTFS $LDR$ and NTLDR", zarn::kKindNtfs, 0x100, ntldrWide + ldrWide, zarn::kLoaderLdr},
      {"NTFS name below the code", zarn::kKindNtfs, 60, ntldrWide, zarn::kLoaderBootmgr},
      {"NTFS narrow name", zarn::kKindNtfs, 0x100, "NTLDR", zarn::kLoaderBootmgr},
      {"other with the recovery loader", 0, 0x100, "BRAMBLE SYS", zarn::kLoaderBrambleOther},
      {"other with NTLDR", 0, 0x100, "NTLDR      ", zarn::kLoaderNone},
  };
  for (const Case& c : cases) {
    // Kind 0 falls through to the FAT32 sector. The sector is copied for each case, so patches do
    // not pile up.
    std::vector<std::uint8_t> sector = c.kind == zarn::kKindNtfs ? ntfs : c.kind == zarn::kKindFat16 ? fat16 : fat32;
    if (c.offset != 0) std::memcpy(sector.data() + c.offset, c.name.data(), c.name.size());
    EXPECT_EQ(zarn::ClassifyBootSector(sector.data(), c.kind), c.expected) << c.what;
  }
}

// ---------------------------------------------------------------- text readers

TEST(TextReaders, Lines) {
  const std::string text = "first\r\nsecond\n\nlast\r";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t position = 0;
  std::string line;
  std::vector<std::string> lines;
  while (zarn::ReadTextLine(line, bytes, position, text.size())) lines.push_back(line);
  // LF ends a line and a CR just before it is dropped. The last line keeps its CR because no LF
  // follows, and the blank line is returned as an empty string, so an empty result does not mean
  // the end.
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "", "last\r"}));
  EXPECT_EQ(position, text.size());
  // A lone CR at the start of a line is kept; the end bounds the last line.
  position = 0;
  // The last argument is the end offset in the buffer, so a line is cut there even without a line
  // break: 3 gives "fir".
  ASSERT_TRUE(zarn::ReadTextLine(line, bytes, position, 3));
  EXPECT_EQ(line, "fir");
}

TEST(TextReaders, SectionHeadersAndKeyLines) {
  struct Header {
    const char* line;
    bool ok;
    const char* name;
  };
  // Blanks and tabs are trimmed before the bracket and inside it, and a missing closing bracket is
  // accepted. An empty name is still a header, so callers must go by the return value.
  const Header headers[] = {{"[boot loader]", true, "boot loader"},
                            {" \t[  operating systems \t]", true, "operating systems"},
                            {"[open ended  ", true, "open ended"},
                            {"[\t tabbed]", true, "tabbed"},
                            {"[]", true, ""},
                            {"timeout=30", false, ""},
                            {"", false, ""}};
  for (const Header& h : headers) {
    std::string name = "unchanged";
    EXPECT_EQ(zarn::ParseIniSectionHeader(name, h.line), h.ok) << h.line;
    if (h.ok) EXPECT_EQ(name, h.name) << h.line;
  }
  struct Split {
    const char* line;
    const char* key;
    const char* value;
  };
  // A tab can separate key and value in place of the equals sign. Only one equals sign is
  // consumed, so "key==two" leaves "=two". Quotes and inner blanks of the value stay, which keeps
  // the switches of a boot.ini entry.
  const Split splits[] = {{"timeout=30", "timeout", "30"},
                          {"timeout = 30 \t", "timeout", "30"},
                          {"default\tmulti(0)disk(0)", "default", "multi(0)disk(0)"},
                          {"key==two", "key", "=two"},
                          {"alone", "alone", ""},
                          {" \t timeout=5", "timeout", "5"},
                          {"multi(0)=\"Windows XP\" /fastdetect", "multi(0)", "\"Windows XP\" /fastdetect"}};
  for (const Split& s : splits) {
    std::string key, value;
    zarn::SplitIniLine(s.line, key, value);
    EXPECT_EQ(key, s.key) << s.line;
    EXPECT_EQ(value, s.value) << s.line;
  }
}

TEST(TextReaders, IniAndConfigValuesFromFiles) {
  TempDir folder;
  testkit::WriteFile(folder / "msdos.sys",
                     "[Paths]\r\nWinDir=C:\\WINDOWS\r\n[Options]\r\nBootGUI = 1 \r\nbootmulti=1\r\n"
                     "[paths]\r\nUninstallDir=D:\\\r\n");
  testkit::WriteFile(folder / "syslinux.cfg",
                     "# comment\n  default  vesamenu.c32  \nkernelx /boot/vmlinuz\nkernel\nlabel linux\n");
  std::unique_ptr<i_dir> dir = OpenFolder(folder.path());
  struct Ini {
    const char* section;
    const char* key;
    const char* value;
  };
  // Section and key match without regard to case, and the search ends with the first matching
  // section. UninstallDir is therefore not found, as it stands in the second [paths].
  const Ini inis[] = {{"paths", "windir", "C:\\WINDOWS"}, {"OPTIONS", "BootGUI", "1"}, {"Options", "BootMulti", "1"},
                      {"Options", "WinDir", ""},         {"Paths", "UninstallDir", ""}, {"Missing", "WinDir", ""}};
  for (const Ini& i : inis) {
    EXPECT_EQ(zarn::ReadIniValue(dir.get(), u"msdos.sys", i.section, i.key), i.value) << i.section << "/" << i.key;
  }
  // A missing file, section or key all give an empty string, so a caller cannot tell them apart.
  EXPECT_EQ(zarn::ReadIniValue(dir.get(), u"missing.sys", "Paths", "WinDir"), "");
  // Unlike ReadIniValue, this keeps trailing blanks; only those around the keyword are skipped.
  EXPECT_EQ(zarn::ReadConfigValue(dir.get(), u"syslinux.cfg", "default"), "vesamenu.c32  ");
  // A keyword followed by other letters matches; the value starts at them.
  EXPECT_EQ(zarn::ReadConfigValue(dir.get(), u"syslinux.cfg", "kernel"), "x /boot/vmlinuz");
  EXPECT_EQ(zarn::ReadConfigValue(dir.get(), u"syslinux.cfg", "append"), "");
}

TEST(TextReaders, WholeFilesUpToTheLimit) {
  TempDir folder;
  const std::vector<std::uint8_t> limit = testkit::NoiseBytes(1000000, 3);
  testkit::WriteFile(folder / "limit.bin", limit.data(), limit.size());
  testkit::WriteFile(folder / "over.bin", limit.data(), 0);
  {
    // The block closes the stream before the readers open the file; otherwise its last bytes might
    // still be in the stream's buffer. The file ends up one byte over the limit.
    std::ofstream over(folder / "over.bin", std::ios::binary);
    over.write(reinterpret_cast<const char*>(limit.data()), static_cast<std::streamsize>(limit.size()));
    over.put('x');
  }
  testkit::WriteFile(folder / "empty.bin", limit.data(), 0);
  std::unique_ptr<i_dir> dir = OpenFolder(folder.path());
  std::vector<std::uint8_t> buffer;
  EXPECT_EQ(zarn::ReadWholeFile(dir.get(), u"limit.bin", buffer), 1000000u);
  EXPECT_EQ(buffer, limit);
  // The limit of 1,000,000 bytes is inclusive. Zero stands for too large, empty and missing alike;
  // GetFileSize tells the first apart, with 1000001.
  EXPECT_EQ(zarn::ReadWholeFile(dir.get(), u"over.bin", buffer), 0u);
  EXPECT_EQ(zarn::ReadWholeFile(dir.get(), u"empty.bin", buffer), 0u);
  EXPECT_EQ(zarn::ReadWholeFile(dir.get(), u"missing.bin", buffer), 0u);
  EXPECT_EQ(zarn::GetFileSize(dir.get(), u"over.bin"), 1000001u);
  EXPECT_EQ(zarn::GetFileSize(dir.get(), u"missing.bin"), 0u);
}

TEST(TextReaders, SearchesAndNtldrVersion) {
  const std::string loader = "abcOS Loader V";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(loader.data());
  // A match that would end at the last byte is not found.
  EXPECT_EQ(zarn::FindIgnoreCase(bytes, loader.size(), "os loader v", 11), -1);
  const std::string longer = loader + "5";
  EXPECT_EQ(zarn::FindIgnoreCase(reinterpret_cast<const std::uint8_t*>(longer.data()), longer.size(), "os loader v",
                                 11),
            3);
  // This search differs from FindIgnoreCase in two ways: it respects case, and it accepts a match
  // that ends at the last byte.
  EXPECT_TRUE(zarn::FindStringInBuffer(bytes, "Loader V", loader.size()));
  EXPECT_FALSE(zarn::FindStringInBuffer(bytes, "loader v", loader.size()));

  TempDir folder;
  std::unique_ptr<i_dir> dir = OpenFolder(folder.path());
  EXPECT_EQ(zarn::GetNtldrVersion(dir.get()), 0);
  // The length is given because the text starts with a zero byte. The version comes back as the
  // character '5', not the number 5, in the form NtLoaderGenerationFromVersionChar takes.
  testkit::WriteFile(folder / "ntldr", std::string("\x00\x01junk NTLDR: os loader v5.1 rest", 31));
  EXPECT_EQ(zarn::GetNtldrVersion(dir.get()), '5');
  testkit::WriteFile(folder / "ntldr", "OS Loader V");
  EXPECT_EQ(zarn::GetNtldrVersion(dir.get()), 0);
}

TEST(TextReaders, NamesAndSubdirectories) {
  std::u16string ext;
  EXPECT_TRUE(zarn::GetFileExtension(u"bootmgfw.efi", ext));
  EXPECT_EQ(ext, u"efi");
  // The extension starts after the last dot and ends at an embedded zero, so "ex" comes back
  // without the trailing x.
  EXPECT_TRUE(zarn::GetFileExtension(std::u16string(u"a.b.ex\0x", 8), ext));
  EXPECT_EQ(ext, u"ex");
  EXPECT_FALSE(zarn::GetFileExtension(u"bootmgr", ext));
  std::u16string name = u"winload.exe";
  EXPECT_TRUE(zarn::ReplaceFileExtension(name, u"efi"));
  EXPECT_EQ(name, u"winload.efi");
  name = u"bootmgr";
  // A name without a dot is refused and left as it was; no extension is appended.
  EXPECT_FALSE(zarn::ReplaceFileExtension(name, u"efi"));
  EXPECT_EQ(name, u"bootmgr");
  std::string quoted = "title \"Windows XP\" rest";
  // Works in place and needs two delimiters; with only one, the text is left unchanged.
  zarn::ExtractBetween(quoted, '"');
  EXPECT_EQ(quoted, "Windows XP");
  std::string once = "one \" only";
  zarn::ExtractBetween(once, '"');
  EXPECT_EQ(once, "one \" only");
  // Narrowing keeps the low byte of each character, so U+0141 turns into 0x41, the letter A. Names
  // beyond Latin-1 do not survive the way there and back.
  EXPECT_EQ(zarn::WideToNarrow(u"a\u00e9\u0141"), std::string("a\xe9\x41"));
  EXPECT_EQ(zarn::NarrowToWide("a\xe9"), u"a\u00e9");

  TempDir folder;
  fs::create_directories(folder / "EFI");
  testkit::WriteFile(folder / "file", "x");
  std::unique_ptr<i_dir> dir = OpenFolder(folder.path());
  EXPECT_NE(zarn::OpenSubdirectory(dir.get(), u"EFI"), nullptr);
  // A plain file is no subdirectory and gives null like a missing name. A null parent also gives
  // null, so lookups of nested folders can be chained and tested once at the end.
  EXPECT_EQ(zarn::OpenSubdirectory(dir.get(), u"file"), nullptr);
  EXPECT_EQ(zarn::OpenSubdirectory(dir.get(), u"missing"), nullptr);
  EXPECT_EQ(zarn::OpenSubdirectory(nullptr, u"EFI"), nullptr);
}

}  // namespace
