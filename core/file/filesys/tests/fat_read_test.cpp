// Reading FAT12/16/32 volumes made by mkfs.fat and filled by mtools, across
// sector sizes, cluster sizes and FAT counts: every name, short name, size,
// attribute and write time the driver lists equals what mdir and mattrib
// report, and every file's contents equal what sleuthkit extracts.
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "core/common/text_convert.h"
#include "core/file/control_blocks.h"
#include "testing/fat_driver_mount.h"
#include "testing/fat_images.h"
#include "testing/images.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace fat_read_test {

using testkit::FatDriverMount;

// Builds volumes with outside tools, reads them through the driver and compares the two views. The
// matrix test makes and fills an image, mounts it, and has Walk collect one Seen record per path.
// Once the mount is gone, the tools list the same image and each of their entries is looked up in
// that map. A second test checks the file system type, the label and the free space against fsck's
// count. Both sides must use UTC for the write times to agree.
struct Seen {
  std::string shortName;
  bool directory = false;
  std::uint64_t size = 0;
  std::string stamp;
  int attributes = 0;
  std::string contents;
};

std::string Utf8(const std::u16string& s) { return Common::WideToUtf8(s); }

// Cuts a time in milliseconds to the minute, the precision of the stamps in the tools' listing.
std::string Minute(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // UTF-8 bytes can be where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Everything below `dir`, by path, read through the adapters.
void Walk(i_dir& dir, const std::string& prefix, std::map<std::string, Seen>& out) {
  // A fatal assertion in here returns from this call only, so after a failure in a subfolder the
  // caller goes on with its next entry.
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  ASSERT_FALSE(dir.Failed()) << Utf8(dir.LastError().GetText());
  for (; it && !it->Failed(); it->Next()) {
    const std::string name = Utf8(it->FileName());
    Seen s;
    const std::u16string shortName = it->ShortName();
    // An empty short name means that the file name is itself the 8.3 name, so that one is recorded
    // instead.
    s.shortName = shortName.empty() ? Upper(name) : Upper(Utf8(shortName));
    s.directory = it->FileType() == FileType::kDirectory;
    s.size = it->Size();
    s.stamp = Minute(it->ModificationTime());
    s.attributes = it->DOSAttributes();
    const std::string path = prefix + "/" + name;
    if (s.directory) {
      // The recursion ends only if the iterator leaves out "." and "..", which would lead back to
      // folders already being walked.
      std::unique_ptr<i_dir> sub(dir.OpenDir(it.get()));
      ASSERT_TRUE(sub) << path;
      Walk(*sub, path, out);
    } else {
      std::unique_ptr<ri_file> f(dir.OpenI(it.get(), true));
      ASSERT_TRUE(f) << path << ": " << Utf8(dir.LastError().GetText());
      s.contents.resize(s.size);
      // An empty file is only opened, not read. The cast loses nothing, as a FAT file size is a
      // 32-bit field.
      if (s.size) f->Read(s.contents.data(), static_cast<std::uint32_t>(s.size));
      EXPECT_FALSE(f->Failed()) << path;
    }
    out[path] = std::move(s);
  }
}

// Turns the attribute bits into letters in the fixed order A, S, H, R, so that they compare as
// text: 0x23 gives "AHR". The directory bit has no letter.
std::string Letters(int attributes) {
  std::string letters;
  if (attributes & 0x20) letters += 'A';
  if (attributes & 0x04) letters += 'S';
  if (attributes & 0x02) letters += 'H';
  if (attributes & 0x01) letters += 'R';
  return letters;
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // Without the last term the bytes would repeat every 256, making all sectors alike and a read
  // from the wrong one invisible. With seed 1, byte 0 is 17 and byte 512 is 18.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
  return s;
}

// One volume layout to test. The size must fit the FAT width: below 4085 clusters is FAT12, below
// 65525 is FAT16, and more is FAT32.
struct Shape {
  int fatBits;
  int sectorSize;
  int clusterSectors;
  int fatCount;
  std::uint64_t megabytes;
};

class FatReadMatrix : public ::testing::TestWithParam<Shape> {};

TEST_P(FatReadMatrix, ListingAndContentsEqualTheToolsOfOthers) {
  // Set before the volume is made and filled, so that times are written and read in one zone;
  // tzset makes this process take up the change.
  testkit::ScopedEnv tz("TZ", "UTC");
  tzset();
  const Shape shape = GetParam();
  testkit::TempDir dir;
  const auto volume = dir / "v.img";
  testkit::FatVolumeShape make;
  make.bytes = shape.megabytes << 20;
  make.fatBits = shape.fatBits;
  make.clusterSectors = shape.clusterSectors;
  make.fatCount = shape.fatCount;
  make.sectorSize = shape.sectorSize;
  testkit::MakeFatVolume(volume, make);

  std::map<std::string, std::string> files = {
      {"README.TXT", "plain 8.3 name"},
      {"EMPTY.DAT", ""},
      {"Some Folder/Nested Dir/deep file.bin", Pattern(20000, 1)},
      {"Some Folder/lower.txt", "lower-case 8.3 name"},
  };
  // Ten names with one basis: LONGFI~1 to ~9, then the random form.
  for (int i = 0; i < 10; ++i) files["Long File Name " + std::to_string(i) + ".text"] = Pattern(100 + 700 * i, i);
  testkit::AddFatFiles(volume, files);
  // Gives one file hidden and read-only bits, so the attribute comparison has something besides
  // the defaults to tell apart.
  testkit::RunOk({testkit::FindTool("mattrib"), "-i", volume.string(), "+h", "+r", "::README.TXT"});

  std::map<std::string, Seen> seen;
  {
    // The sector size has to match the one the volume was formatted with. The inner scope ends the
    // mount before the tools open the image.
    FatDriverMount mount(volume, shape.sectorSize);
    Walk(*mount.root, "", seen);
  }

  const auto listing = testkit::ListFat(volume);
  const auto attributes = testkit::FatAttributes(volume);
  const auto contents = testkit::ReadAllFiles(volume);
  // The loop below looks up only what the tools listed, so this count is what catches an extra
  // entry from the driver.
  ASSERT_EQ(seen.size(), listing.size());
  for (const auto& expected : listing) {
    SCOPED_TRACE(expected.path);
    auto it = seen.find(expected.path);
    ASSERT_NE(it, seen.end());
    EXPECT_EQ(it->second.shortName, Upper(expected.shortName));  // mdir shows the case flags
    EXPECT_EQ(it->second.directory, expected.directory);
    EXPECT_EQ(it->second.size, expected.size);
    EXPECT_EQ(it->second.stamp, expected.stamp);
    EXPECT_EQ(Letters(it->second.attributes), attributes.at(expected.path));
    // Listing paths start with a slash and the keys of the contents map do not. Folders have no
    // contents to compare.
    if (!expected.directory) EXPECT_EQ(it->second.contents, contents.at(expected.path.substr(1)));
  }
}

// Sizes are chosen with the cluster size: 160 MiB in 32 KiB clusters is at most 5120 clusters,
// still FAT16, while 40 MiB in 512-byte clusters is about 80000, enough for FAT32.
INSTANTIATE_TEST_SUITE_P(Shapes, FatReadMatrix,
                         ::testing::Values(Shape{12, 512, 1, 2, 2}, Shape{12, 512, 4, 1, 4},
                                           Shape{16, 512, 2, 2, 16}, Shape{16, 4096, 1, 2, 32},
                                           Shape{16, 512, 64, 1, 160}, Shape{32, 512, 1, 2, 40},
                                           Shape{32, 4096, 1, 2, 300}, Shape{32, 512, 8, 1, 300}),
                         [](const ::testing::TestParamInfo<Shape>& param) {
                           const Shape& s = param.param;
                           // Test names must be unique, and the megabytes are not part of them, so
                           // two shapes that differ only in size would clash.
                           return "FAT" + std::to_string(s.fatBits) + "_S" + std::to_string(s.sectorSize) + "_s" +
                                  std::to_string(s.clusterSectors) + "_f" + std::to_string(s.fatCount);
                         });

TEST(FatReadVolume, TypeSizesAndLabel) {
  struct Case {
    int fatBits;
    std::uint64_t megabytes;
    // The type text expected from the driver; a 12-bit volume is reported as FAT16 too.
    const char* type;
  } cases[] = {{12, 2, "FAT16"}, {16, 16, "FAT16"}, {32, 40, "FAT32"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fatBits);
    testkit::TempDir dir;
    testkit::FatVolumeShape make;
    make.bytes = c.megabytes << 20;
    make.fatBits = c.fatBits;
    make.label = "MY LABEL";
    testkit::MakeFatVolume(dir / "v.img", make);
    FatDriverMount mount(dir / "v.img");
    FileSystemTypeBlock type;
    mount.root->IOCTL(&type);
    EXPECT_EQ(std::u16string(type.text), Common::NarrowToWide(c.type));
    char16_t label[32] = {};
    mount.root->GetVolumeLabel(label, 32);
    // The label field on disk is 11 bytes padded with spaces, so this also checks that the padding
    // is gone.
    EXPECT_EQ(std::u16string(label), u"MY LABEL");
    std::uint64_t total = 0, free = 0, available = 0;
    mount.root->GetDriveSize(&total, &free, &available);
    EXPECT_FALSE(mount.root->Failed());
    // Only an upper bound, since the boot sector and the tables take part of the image.
    EXPECT_LE(total, c.megabytes << 20);
    EXPECT_GT(free, 0u);
    EXPECT_EQ(free, available);
    // fsck's count of free clusters, in bytes.
    const auto check = testkit::CheckFatCounting(dir / "v.img");
    // A negative count would become a huge number in the unsigned cast below, so the test stops
    // here and shows the checker's output.
    ASSERT_GE(check.freeClusters, 0) << check.output;
    EXPECT_EQ(free, static_cast<std::uint64_t>(check.freeClusters) * mount.driver->ClusterBytes());
  }
}

}  // namespace fat_read_test
