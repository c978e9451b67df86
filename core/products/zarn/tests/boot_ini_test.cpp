// boot.ini edits as byte-exact files: on a host folder, and written through
// the FAT and NTFS drivers, read back by mtype and ntfscat and checked by
// fsck.fat and ntfsfix.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/file/posix_dir.h"
#include "core/products/zarn/cfg_os/boot_ini.h"
#include "testing/faulty_dir.h"
#include "testing/fat_driver_mount.h"
#include "testing/fat_images.h"
#include "testing/ntfs_driver_mount.h"
#include "testing/ntfs_images.h"
#include "testing/testkit.h"

namespace {

using zarn::nt_boot_entry;
using zarn::nt_boot_parameters;
using zarn::nt_boot_parser;

const std::string kXp = "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS";
// The system lines give entry indexes 0 (the multi() path), 1 (the signature() path) and 2 (C:\),
// which the tests rely on. The semicolon line lies between the header and the first system and is
// not counted as an entry. Initialisation order matters too: kXp must be built before this string,
// and this one before kXpMoved and kCases.
const std::string kBootIni =
    "[boot loader]\r\n"
    "timeout=30\r\n"
    "default=" + kXp + "\r\n"
    "[operating systems]\r\n"
    "; installed systems\r\n" +
    kXp + "=\"Windows XP\" /fastdetect\r\n"
    "signature(1a2b3c4d)disk(0)rdisk(0)partition(2)\\WINNT=\"Windows 2000\" /noguiboot\r\n"
    "C:\\=\"Older DOS\"\r\n";

std::string FileText(const std::filesystem::path& file) {
  const auto bytes = testkit::ReadFile(file);
  return std::string(bytes.begin(), bytes.end());
}

// Changes the first match only, so callers choose a pattern that is unique or comes first. If the
// pattern is absent, find returns npos and std::string::replace throws std::out_of_range, so a
// stale pattern cannot quietly yield unchanged text.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Steps the iterator forward and takes ownership of the entry it returns. An index past the end
// stops at the first invalid position, where Get is expected to give null; the two-entry case
// below checks this with index 2.
std::shared_ptr<nt_boot_entry> Entry(nt_boot_parser& store, int index) {
  std::unique_ptr<zarn::nt_boot_iterator> it(store.CreateIterator());
  for (int i = 0; i < index && it->IsValid(); ++i) it->Next();
  return std::shared_ptr<nt_boot_entry>(it->Get());
}

nt_boot_parameters BiosAndPartition(std::int32_t bios, std::int32_t partition) {
  nt_boot_parameters p;
  p.hasBiosDisk = p.hasPartitionNumber = true;
  p.biosDisk = bios;
  p.partitionNumber = partition;
  return p;
}

// The inner pattern ends in "=" so that it skips the default line, where the same path is followed
// by a line break, and hits the system line. The outer call then changes the default line. Both
// get the lower-case folder, while the quoted name and /fastdetect stay.
const std::string kXpMoved =
    Replace(Replace(kBootIni, kXp + "=", "multi(0)disk(0)rdisk(1)partition(2)\\windows="),
            "default=" + kXp, "default=multi(0)disk(0)rdisk(1)partition(2)\\windows");

// BIOS disk numbers start at 0x80 here, so 0x81 becomes rdisk(1), and partition 2 becomes
// partition(2). An empty result means success.
void MoveXp(nt_boot_parser& store) {
  EXPECT_TRUE(Entry(store, 0)->SetParameters(zarn::kOsDevice, BiosAndPartition(0x81, 2)).IsEmpty());
}

// One edit run against a fresh file. The edit holds its own checks on return values; the resulting
// bytes are compared with expected afterwards. An ASSERT inside an edit leaves only that lambda,
// so the file comparison still runs.
struct Case {
  const char* name;
  std::string input;
  std::function<void(nt_boot_parser&)> edit;
  std::string expected;
};

// Whole files are compared, so line endings count as well: LF input must stay LF, and a last line
// without a break must stay without one. When a saved timeout is added after such a line, the
// break goes between the two.
const Case kCases[] = {
    {"moved system: path lower-cased, options kept, default follows", kBootIni, MoveXp, kXpMoved},
    {"signature in upper-case hex",
     kBootIni,
     [](nt_boot_parser& store) {
       nt_boot_parameters p;
       p.hasNtSignature = true;
       p.ntSignature = 0xDEADBEEF;
       // Only the signature and the case of the folder change: 0xDEADBEEF is written as eight
       // upper-case digits without a prefix, while rdisk(0) and partition(2) stay.
       EXPECT_TRUE(Entry(store, 1)->SetParameters(zarn::kOsDevice, p).IsEmpty());
     },
     Replace(kBootIni, "signature(1a2b3c4d)disk(0)rdisk(0)partition(2)\\WINNT",
             "signature(DEADBEEF)disk(0)rdisk(0)partition(2)\\winnt")},
    {"a part the path lacks changes nothing",
     kBootIni,
     [](nt_boot_parser& store) {
       EXPECT_EQ(Entry(store, 2)->SetParameters(zarn::kOsDevice, BiosAndPartition(0x80, 1)).GetCode(), 0x390019u);
       nt_boot_parameters p;
       p.hasNtSignature = true;
       EXPECT_EQ(Entry(store, 0)->SetParameters(zarn::kOsDevice, p).GetCode(), 0x390019u);
     },
     kBootIni},
    {"a start sector is refused after the rest is written",
     kBootIni,
     [](nt_boot_parser& store) {
       nt_boot_parameters p = BiosAndPartition(0x81, 2);
       p.hasStartSector = true;
       // An error here does not mean an unchanged file: the disk and partition are already stored
       // when the start sector is refused, hence kXpMoved as the expected result.
       EXPECT_EQ(Entry(store, 0)->SetParameters(zarn::kOsDevice, p).GetCode(), 0x39002Fu);
     },
     kXpMoved},
    {"own default and timeout twice, then restored",
     kBootIni,
     [](nt_boot_parser& store) {
       // The second call must not save the value set by the first, or the restore would bring back
       // entry 1 instead of the original default. The timeout pair checks the same with 30, 5 and
       // 0.
       ASSERT_TRUE(store.SetOwnDefault(Entry(store, 1)));
       ASSERT_TRUE(store.SetOwnDefault(Entry(store, 2)));
       ASSERT_TRUE(store.SetOwnTimeout(5));
       ASSERT_TRUE(store.SetOwnTimeout(0));
       EXPECT_EQ(store.GetDefaultEntry()->GetIdentity(), "c:\\");
       ASSERT_TRUE(store.RestoreDefault());
       ASSERT_TRUE(store.RestoreTimeout());
       // The first restore uses up the saved line, so a second one finds nothing and reports
       // false.
       EXPECT_FALSE(store.RestoreTimeout());
       // Identities are lower-cased, although the restored file has WINDOWS in its original
       // spelling.
       EXPECT_EQ(store.GetDefaultEntry()->GetIdentity(), "multi(0)disk(0)rdisk(0)partition(1)\\windows");
     },
     kBootIni},
    {"own default keeps a single saved line",
     kBootIni,
     [](nt_boot_parser& store) {
       // The new default is written in lower case as c:\, while the saved line keeps the original
       // path with its upper-case folder.
       ASSERT_TRUE(store.SetOwnDefault(Entry(store, 1)));
       ASSERT_TRUE(store.SetOwnDefault(Entry(store, 2)));
     },
     Replace(kBootIni, "default=" + kXp + "\r\n", "default=c:\\\r\ncorvanedefault=" + kXp + "\r\n")},
    {"restore without a saved line changes nothing",
     kBootIni, [](nt_boot_parser& store) { EXPECT_FALSE(store.RestoreDefault()); }, kBootIni},
    {"timeout as the last line without a break",
     "[operating systems]\r\nC:\\=\"DOS\"\r\n[Boot Loader]\r\ntimeout=30",
     [](nt_boot_parser& store) { EXPECT_TRUE(store.SetTimeout(7)); },
     "[operating systems]\r\nC:\\=\"DOS\"\r\n[Boot Loader]\r\ntimeout=7"},
    {"a saved copy of the last line gets a line of its own",
     "[boot loader]\r\ntimeout=30",
     [](nt_boot_parser& store) { EXPECT_TRUE(store.SetOwnTimeout(1)); },
     "[boot loader]\r\ntimeout=1\r\ncorvanetimeout=30"},
    {"no timeout line: no change",
     "[boot loader]\ndefault=C:\\\n", [](nt_boot_parser& store) { EXPECT_FALSE(store.SetTimeout(3)); },
     "[boot loader]\ndefault=C:\\\n"},
    {"mixed-case header with blanks, an empty line, operations boot.ini cannot express",
     "[ Operating Systems ]\n\nC:\\=\"DOS\"\n",
     [](nt_boot_parser& store) {
       // The empty line after the header counts as an entry with empty texts, which moves the DOS
       // entry to index 1.
       auto empty = Entry(store, 0);
       ASSERT_TRUE(empty);
       EXPECT_EQ(empty->GetIdentity(), "");
       EXPECT_EQ(empty->GetDescription(), u"");
       auto dos = Entry(store, 1);
       EXPECT_TRUE(dos->IsDosPathEntry());
       EXPECT_EQ(dos->GetBootSectorFile(), u"c:\\bootsect.dos");
       EXPECT_FALSE(Entry(store, 2));
       std::shared_ptr<nt_boot_entry> made;
       EXPECT_EQ(store.CreateNewBootEntry(u"x", made).GetCode(), 0x390017u);
       EXPECT_EQ(store.DeleteEntry(dos).GetCode(), 0x390017u);
       EXPECT_EQ(store.FindEntry(nullptr, made).GetCode(), 0x390017u);
       EXPECT_EQ(dos->MergeEntry(dos).GetCode(), 0x390017u);
     },
     "[ Operating Systems ]\n\nC:\\=\"DOS\"\n"},
};

TEST(BootIniTest, EditsGiveTheExpectedFile) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    testkit::WriteFile(tmp / "boot.ini", c.input);
    {
      // The store works through this raw directory pointer, so root is declared first and
      // destroyed last. The block closes both before the file is read back.
      std::unique_ptr<posix_dir> root(posix_dir::Open(tmp.path().string()));
      auto store = zarn::OpenBootIni(root.get());
      ASSERT_TRUE(store);
      c.edit(*store);
    }
    EXPECT_EQ(FileText(tmp / "boot.ini"), c.expected);
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
      EXPECT_EQ(e.path().filename(), "boot.ini") << "no temporary file left";
  }
}

TEST(BootIniTest, EntriesReadTheirArcPaths) {
  testkit::TempDir tmp;
  testkit::WriteFile(tmp / "boot.ini", kBootIni);
  // The length 27 covers the whole literal. The loader text sits in the middle and in lower case
  // here, but at the start and in mixed case further down, so the search must depend on neither.
  testkit::WriteFile(tmp / "ntldr", std::string("\x4d\x5a junk os loader v5.1 more", 27));
  std::unique_ptr<posix_dir> root(posix_dir::Open(tmp.path().string()));
  auto store = zarn::OpenBootIni(root.get());
  EXPECT_EQ(store->GetLoaderGeneration(), 2u);
  EXPECT_FALSE(store->GetBootManagerEntry());
  auto xp = store->GetDefaultEntry();
  ASSERT_TRUE(xp);
  EXPECT_EQ(xp->GetDescription(), u"Windows XP");
  EXPECT_TRUE(xp->IsWindowsEntry());
  EXPECT_EQ(xp->GetSystemRoot(), u"windows");
  nt_boot_parameters p;
  xp->GetParameters(zarn::kOsDevice, p);
  // Reading is the reverse of the edit above: rdisk(0) gives 0x80.
  EXPECT_TRUE(p.hasBiosDisk && p.biosDisk == 0x80 && p.hasPartitionNumber && p.partitionNumber == 1);
  EXPECT_FALSE(p.hasNtSignature);
  auto w2k = Entry(*store, 1);
  // The same p is reused; hasNtSignature was false just before, so a true value must come from
  // this call.
  w2k->GetParameters(zarn::kOsDevice, p);
  EXPECT_TRUE(p.hasNtSignature && p.ntSignature == 0x1A2B3C4D);
  EXPECT_TRUE(w2k->IsWindowsEntry());
  EXPECT_FALSE(Entry(*store, 2)->IsWindowsEntry());

  testkit::WriteFile(tmp / "ntldr", std::string("OS Loader V3.51"));
  // The same open store gives a new answer after ntldr changes, so the generation must be read
  // afresh on each call. Without the file the answer is 3.
  EXPECT_EQ(store->GetLoaderGeneration(), 1u);
  std::filesystem::remove(tmp / "ntldr");
  EXPECT_EQ(store->GetLoaderGeneration(), 3u);
  EXPECT_FALSE(zarn::OpenBootIni(nullptr));
  std::filesystem::remove(tmp / "boot.ini");
  EXPECT_FALSE(zarn::OpenBootIni(root.get()));
}

// A write that fails leaves the old file, no temporary file, and the store
// as it was before the edit.
TEST(BootIniTest, AFailedWriteLeavesFileAndStore) {
  for (auto fault : {testkit::FaultyDir::FileFault::Write, testkit::FaultyDir::FileFault::Flush}) {
    testkit::TempDir tmp;
    testkit::WriteFile(tmp / "boot.ini", kBootIni);
    testkit::FaultyDir root(tmp.path().string());
    root.fileFault = fault;
    auto store = zarn::OpenBootIni(&root);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->SetTimeout(3));
    EXPECT_FALSE(store->SetOwnDefault(Entry(*store, 2)));
    // A failed write returns the same code as a missing path part, so the code alone does not tell
    // the two apart.
    EXPECT_EQ(Entry(*store, 0)->SetParameters(zarn::kOsDevice, BiosAndPartition(0x81, 2)).GetCode(), 0x390019u);
    // The default is looked up after all three failed edits, so a change left in memory by one of
    // them would show here.
    EXPECT_EQ(store->GetDefaultEntry()->GetIdentity(), "multi(0)disk(0)rdisk(0)partition(1)\\windows");
    EXPECT_FALSE(store->RestoreDefault()) << "no saved line in memory either";
    EXPECT_EQ(FileText(tmp / "boot.ini"), kBootIni);
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
      EXPECT_EQ(e.path().filename(), "boot.ini") << "no temporary file left";
  }
}

// The edit through the file-system drivers: the other tools read the new
// bytes, the volume stays clean and the file keeps its DOS attributes.
TEST(BootIniTest, WrittenThroughFatAndNtfsDrivers) {
  testkit::TempDir tmp;
  const auto file = tmp / "boot.ini";
  testkit::WriteFile(file, kBootIni);
  {
    const auto volume = tmp / "fat.img";
    testkit::MakeFatVolume(volume, {.bytes = 8u << 20});
    testkit::RunOk({"mcopy", "-i", volume.string(), file.string(), "::/BOOT.INI"});
    // The file is hidden, system and read-only before the edit, so the store must be able to
    // replace a read-only file and put the same attributes back.
    testkit::RunOk({"mattrib", "-i", volume.string(), "+h", "+s", "+r", "::/BOOT.INI"});
    const auto attributes = testkit::FatAttributes(volume);
    {
      // The mount lives only in this block, so the driver is done with the image before the
      // outside tools open it.
      testkit::FatDriverMount mount(volume);
      auto store = zarn::OpenBootIni(mount.root.get());
      ASSERT_TRUE(store);
      MoveXp(*store);
    }
    EXPECT_EQ(testkit::ReadFatFile(volume, "/BOOT.INI"), kXpMoved);
    EXPECT_EQ(testkit::FatAttributes(volume), attributes);
    // The streamed second check runs only when the first one fails, to supply its output.
    EXPECT_TRUE(testkit::CheckFatCounting(volume).ok) << testkit::CheckFatCounting(volume).output;
  }
  {
    const auto volume = tmp / "ntfs.img";
    testkit::MakeNtfsVolume(volume, 16u << 20, {});
    const auto folder = tmp / "tree";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(tmp / "scratch");
    testkit::WriteFile(folder / "boot.ini", kBootIni);
    testkit::ApplyTreeToNtfs(volume, folder, tmp / "scratch");
    {
      testkit::NtfsDriverMount mount(volume, 78);
      auto store = zarn::OpenBootIni(mount.root.get());
      ASSERT_TRUE(store);
      MoveXp(*store);
    }
    EXPECT_EQ(testkit::RunOk({"ntfscat", volume.string(), "boot.ini"}), kXpMoved);
    // With -n ntfsfix reports without writing, so it cannot repair the volume and hide damage.
    testkit::RunOk({"ntfsfix", "-n", volume.string()});
  }
}

}  // namespace
