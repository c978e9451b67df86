// Writing FAT12/16/32 volumes through the Windows-semantics adapters: after
// creates, overwrites, growth, truncation, directories, renames and moves,
// removals, short-name changes, files put first and a defragmented file,
// fsck.fat finds nothing wrong, the table copies are equal, the FSInfo count
// is fsck's, and mtools reads back exactly what was written. Then the edges:
// a disk that fills up, a 4085-cluster FAT16, a volume formatted for other
// sectors, a looped chain and a FSInfo sector with a bad signature.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "core/codec/fat/fat_codec.h"
#include "core/common/text_convert.h"
#include "core/file/control_blocks.h"
#include "core/file/replace_file.h"
#include "testing/fat_driver_mount.h"
#include "testing/fat_images.h"
#include "testing/images.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"
#include "testing/fixture_cache.h"

namespace fat_write_test {

namespace fat = Codec::Fat;
using testkit::FatDriverMount;

// The layout of the boot sector at the start of `image`: FAT32 when the
// 16-bit FAT size is 0.
fat::Layout LayoutOf(std::span<const std::uint8_t> image) {
  return fat::DecodeBootSector(image.first(fat::kBootSectorSize), fat::Layout::kFat16).fatSectors16 == 0
             ? fat::Layout::kFat32
             : fat::Layout::kFat16;
}
fat::BootSector BootOf(std::span<const std::uint8_t> image) {
  return fat::DecodeBootSector(image.first(fat::kBootSectorSize), LayoutOf(image));
}
// Rewrites the boot sector at the start of `image` with what `edit` changes.
template <class Edit>
void EditBoot(std::vector<std::uint8_t>& image, Edit edit) {
  const fat::Layout layout = LayoutOf(image);
  fat::BootSector boot = fat::DecodeBootSector(std::span(image).first(fat::kBootSectorSize), layout);
  edit(boot);
  fat::EncodeBootSector(boot, std::span(image).first(fat::kBootSectorSize), layout);
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
  return s;
}

std::string Utf8(const std::u16string& s) { return Common::WideToUtf8(s); }

void WriteAll(rio_file& f, const std::string& data, std::size_t chunk) {
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    const std::size_t n = std::min(chunk, data.size() - at);
    f.Write(data.data() + at, static_cast<std::uint32_t>(n));
    ASSERT_FALSE(f.Failed()) << Utf8(f.LastError().GetText());
  }
}

void Put(rio_dir& dir, const char16_t* name, const std::string& data, std::size_t chunk = 4096) {
  std::unique_ptr<rio_file> f(dir.Create(name, false, nullptr));
  ASSERT_TRUE(f) << Utf8(dir.LastError().GetText());
  WriteAll(*f, data, chunk);
}

// Bytes of the image file.
std::vector<std::uint8_t> Bytes(const std::filesystem::path& volume, std::uint64_t offset, std::size_t n) {
  const auto all = testkit::ReadFile(volume);
  return {all.begin() + static_cast<std::ptrdiff_t>(offset), all.begin() + static_cast<std::ptrdiff_t>(offset + n)};
}

// Every copy of the table equals the first.
void ExpectFatCopiesEqual(const std::filesystem::path& volume) {
  const auto image = testkit::ReadFile(volume);
  const fat::BootSector boot = BootOf(image);
  const std::uint32_t ss = boot.bytesPerSector;
  const std::uint32_t reserved = boot.reservedSectors;
  const std::uint32_t fats = boot.fatCount;
  const std::uint32_t fatSize = boot.fatSectors16 != 0 ? boot.fatSectors16 : boot.fatSectors32;
  const std::size_t bytes = std::size_t{fatSize} * ss;
  for (std::uint32_t i = 1; i < fats; ++i)
    EXPECT_EQ(std::memcmp(image.data() + std::size_t{reserved} * ss, image.data() + (reserved + std::size_t{i} * fatSize) * ss,
                          bytes),
              0)
        << "copy " << i;
}

void MakeVolume(const std::filesystem::path& volume, std::uint64_t bytes, int fatBits, int clusterSectors = 0,
                int sectorSize = 0) {
  testkit::FatVolumeShape make;
  make.bytes = bytes;
  make.fatBits = fatBits;
  make.clusterSectors = clusterSectors;
  make.sectorSize = sectorSize;
  testkit::MakeFatVolume(volume, make);
}

struct WriteShape {
  int fatBits;
  std::uint64_t megabytes;
};

class FatWriteScenarios : public ::testing::TestWithParam<WriteShape> {};

TEST_P(FatWriteScenarios, CheckersAgreeAfterEveryKindOfChange) {
  const WriteShape shape = GetParam();
  testkit::TempDir dir;
  const auto volume = dir / "v.img";
  MakeVolume(volume, shape.megabytes << 20, shape.fatBits);
  testkit::AddFatFiles(volume, {{"OLD.TXT", "made by mtools"}, {"Old Folder/keep.bin", Pattern(5000, 9)}});

  std::map<std::string, std::string> expected = {{"OLD.TXT", "made by mtools"},
                                                 {"Old Folder/keep.bin", Pattern(5000, 9)}};
  {
    FatDriverMount mount(volume);
    mount.driver->SeedTailGenerator(7);
    rio_dir& root = mount.Root();
    const std::uint32_t c = mount.driver->ClusterBytes();

    // Create: a tiny file and one of several clusters written in odd pieces.
    Put(root, u"a.txt", "abc");
    const std::string big = Pattern(c * 3 + c / 2, 1);
    Put(root, u"Big Data.bin", big, 1000);
    expected["a.txt"] = "abc";
    expected["Big Data.bin"] = big;

    // Overwrite the middle, across a cluster boundary.
    {
      std::unique_ptr<rio_file> f(root.OpenIO(u"big data.BIN", false));
      ASSERT_TRUE(f);
      const std::string patch(c, 'P');
      f->SeekSet(c / 2);
      f->Write(patch.data(), static_cast<std::uint32_t>(patch.size()));
      ASSERT_FALSE(f->Failed());
      expected["Big Data.bin"].replace(c / 2, c, patch);
    }
    // Grow past the end: the gap reads as zeros.
    {
      std::unique_ptr<rio_file> f(root.Create(u"grow.bin", false, nullptr));
      f->Write("head", 4);
      f->SeekSet(3 * c + 10);
      f->Write("tail", 4);
      ASSERT_FALSE(f->Failed());
      std::string g = "head" + std::string(3 * c + 6, '\0') + "tail";
      expected["grow.bin"] = g;
    }
    // Truncate down, to zero, and up.
    {
      Put(root, u"trunc.bin", Pattern(5 * c, 2));
      std::unique_ptr<rio_file> f(root.OpenIO(u"trunc.bin", false));
      f->Truncate(c + 7);
      expected["trunc.bin"] = Pattern(5 * c, 2).substr(0, c + 7);
      Put(root, u"zero.bin", Pattern(2 * c, 3));
      std::unique_ptr<rio_file> z(root.OpenIO(u"zero.bin", false));
      z->Truncate(0);
      expected["zero.bin"] = "";
      Put(root, u"up.bin", "xy");
      std::unique_ptr<rio_file> u(root.OpenIO(u"up.bin", false));
      u->Truncate(2 * c + 1);
      expected["up.bin"] = "xy" + std::string(2 * c - 1, '\0');
      ASSERT_FALSE(f->Failed() || z->Failed() || u->Failed());
    }
    // Grown and cut back before the entry was ever written: the clusters of
    // the growth go back too.
    {
      std::unique_ptr<rio_file> z(root.Create(u"open zero.bin", false, nullptr));
      WriteAll(*z, Pattern(3 * c, 4), 1000);
      z->Truncate(0);
      std::unique_ptr<rio_file> p(root.Create(u"open part.bin", false, nullptr));
      WriteAll(*p, Pattern(4 * c, 5), 1000);
      p->Truncate(c + 3);
      ASSERT_FALSE(z->Failed() || p->Failed());
      expected["open zero.bin"] = "";
      expected["open part.bin"] = Pattern(4 * c, 5).substr(0, c + 3);
    }
    // Directories, nested, with a file in each.
    root.CreateDir(u"Dir One", nullptr);
    root.CreateDir(u"Dir One\\Sub", nullptr);
    ASSERT_FALSE(root.Failed()) << Utf8(root.LastError().GetText());
    Put(root, u"Dir One\\Sub\\Nested File.txt", "nested");
    Put(root, u"Dir One\\inner.txt", "inner");
    expected["Dir One/Sub/Nested File.txt"] = "nested";
    expected["Dir One/inner.txt"] = "inner";
    // Many entries: the directory grows by clusters.
    for (int i = 0; i < 40; ++i) {
      const std::string name = "Entry number " + std::to_string(i) + ".txt";
      Put(root, Common::NarrowToWide("Dir One\\" + name).c_str(), name);
      expected["Dir One/" + name] = name;
    }

    // A file moves into a directory; a directory moves to the root (its ".."
    // follows); a case-only rename keeps the open file working.
    root.Rename(u"a.txt", u"Dir One\\moved.txt");
    ASSERT_FALSE(root.Failed()) << Utf8(root.LastError().GetText());
    expected["Dir One/moved.txt"] = expected["a.txt"];
    expected.erase("a.txt");
    root.Rename(u"Dir One\\Sub", u"Sub Moved");
    ASSERT_FALSE(root.Failed()) << Utf8(root.LastError().GetText());
    expected["Sub Moved/Nested File.txt"] = expected["Dir One/Sub/Nested File.txt"];
    expected.erase("Dir One/Sub/Nested File.txt");
    {
      Put(root, u"Readme.txt", "first");
      std::unique_ptr<rio_file> open(root.OpenIO(u"Readme.txt", true));
      root.Rename(u"Readme.txt", u"README.TXT");
      ASSERT_FALSE(root.Failed()) << Utf8(root.LastError().GetText());
      open->SeekEnd(0);
      open->Write(" second", 7);
      ASSERT_FALSE(open->Failed());
      expected["README.TXT"] = "first second";
    }

    // Removal of a file and of an empty directory.
    root.Remove(u"OLD.TXT");
    expected.erase("OLD.TXT");
    root.CreateDir(u"empty", nullptr);
    root.RemoveDir(u"empty");
    ASSERT_FALSE(root.Failed()) << Utf8(root.LastError().GetText());

    // A new short name for a long name.
    {
      Put(root, u"Short name target.dat", "ssfn");
      expected["Short name target.dat"] = "ssfn";
      SetShortNameBlock ssfn;
      ssfn.name = u"Short name target.dat";
      ssfn.shortName = u"CHOSEN.DAT";
      root.IOCTL(&ssfn);
      ASSERT_FALSE(root.Failed()) << Utf8(root.LastError().GetText());
      std::unique_ptr<ri_file> byShort(root.OpenI(u"chosen.dat", true));
      EXPECT_TRUE(byShort);
    }

    // A fragmented file made contiguous: interleave two files, free one, and
    // defragment the other.
    {
      std::unique_ptr<rio_file> x(root.Create(u"frag.bin", false, nullptr));
      std::unique_ptr<rio_file> y(root.Create(u"filler.bin", false, nullptr));
      std::string fx, fy;
      for (int i = 0; i < 4; ++i) {
        const std::string px = Pattern(c, 20 + i), py = Pattern(c, 40 + i);
        x->Write(px.data(), c);
        x->Flush();
        y->Write(py.data(), c);
        y->Flush();
        fx += px;
        fy += py;
      }
      y.reset();
      root.Remove(u"filler.bin");
      DefragmentBlock dfrg;
      dfrg.bytes = fx.size();
      x->IOCTL(&dfrg);
      ASSERT_FALSE(x->Failed()) << Utf8(x->LastError().GetText());
      FileSectorsBlock where;
      x->SeekSet(0);
      x->IOCTL(&where);
      ASSERT_FALSE(x->Failed());
      EXPECT_EQ(where.runLength, 4u * mount.driver->sectorsPerCluster);
      expected["frag.bin"] = fx;
    }

    // Two root files first, without their long names.
    {
      Put(root, u"First.sys", "1");
      Put(root, u"SECOND.SYS", "2");
      expected["First.sys"] = "1";
      expected["SECOND.SYS"] = "2";
      MakeFilesFirstBlock mkff;
      mkff.first = u"FIRST.SYS";
      mkff.second = u"SECOND.SYS";
      root.IOCTL(&mkff);
      ASSERT_FALSE(root.Failed()) << Utf8(root.LastError().GetText());
      expected["First.sys"] = "1";
    }
  }

  const auto check = testkit::CheckFatCounting(volume);
  EXPECT_TRUE(check.ok) << check.output;
  ExpectFatCopiesEqual(volume);
  if (shape.fatBits == 32) {
    const auto info = Bytes(volume, 512, 512);
    EXPECT_EQ(static_cast<std::int64_t>(Codec::ViewOver<fat::ConstFsInfoSectorView>(info.data()).FreeClusters()),
              check.freeClusters);
  }
  // mtools reads back what was written; MKFF's files lead the root, and the
  // first keeps its case through the case flags.
  std::map<std::string, std::string> read = testkit::ReadFatFiles(volume);
  if (read.count("first.sys")) {
    read["First.sys"] = read["first.sys"];
    read.erase("first.sys");
  }
  EXPECT_EQ(read, expected);
  const auto listing = testkit::ListFat(volume);
  ASSERT_GE(listing.size(), 2u);
  EXPECT_EQ(listing[0].shortName, "first.sys");
  EXPECT_EQ(listing[1].shortName, "SECOND.SYS");
  bool chosen = false;
  for (const auto& e : listing) chosen = chosen || (e.shortName == "CHOSEN.DAT" && e.path == "/Short name target.dat");
  EXPECT_TRUE(chosen);
}

INSTANTIATE_TEST_SUITE_P(Widths, FatWriteScenarios,
                         ::testing::Values(WriteShape{12, 4}, WriteShape{16, 16}, WriteShape{32, 40}),
                         [](const ::testing::TestParamInfo<WriteShape>& param) {
                           return "FAT" + std::to_string(param.param.fatBits);
                         });

TEST(FatWriteEdges, TailsOfOneBasis) {
  testkit::TempDir dir;
  MakeVolume(dir / "v.img", 4 << 20, 12);
  {
    FatDriverMount mount(dir / "v.img");
    mount.driver->SeedTailGenerator(3);
    for (int i = 0; i < 11; ++i)
      Put(mount.Root(), Common::NarrowToWide("Long File Name " + std::to_string(i) + ".text").c_str(), "x");
  }
  EXPECT_TRUE(testkit::CheckFat(dir / "v.img").ok);
  std::map<std::string, std::string> shortNames;
  for (const auto& e : testkit::ListFat(dir / "v.img")) shortNames[e.path] = e.shortName;
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(shortNames["/Long File Name " + std::to_string(i) + ".text"], "LONGFI~" + std::to_string(i + 1) + ".TEX");
  const std::regex random(R"(LO~[0-9A-F]{4}[1-9]\.TEX)");
  EXPECT_TRUE(std::regex_match(shortNames["/Long File Name 9.text"], random)) << shortNames["/Long File Name 9.text"];
  EXPECT_TRUE(std::regex_match(shortNames["/Long File Name 10.text"], random));
  EXPECT_NE(shortNames["/Long File Name 9.text"], shortNames["/Long File Name 10.text"]);
}

// Hundreds of names in one folder, most of them on one short-name basis (so
// tails run out of digits and go random), then removals that leave holes,
// creates that fill them, renames inside the folder and a short name set by
// hand that a later create's tail would have taken: every name stays unique
// and findable, and fsck.fat and mtools read back exactly what was written.
TEST(FatWriteEdges, ManyNamesInOneFolder) {
  testkit::TempDir dir;
  MakeVolume(dir / "v.img", 16 << 20, 16);
  std::map<std::string, std::string> expected;
  {
    FatDriverMount mount(dir / "v.img");
    mount.driver->SeedTailGenerator(5);
    rio_dir& root = mount.Root();
    root.CreateDir(u"many", nullptr);
    auto put = [&](const std::string& name, unsigned seed) {
      const std::string data = Pattern(40 + seed % 300, seed);
      Put(root, Common::NarrowToWide("many\\" + name).c_str(), data);
      expected["many/" + name] = data;
    };
    for (unsigned i = 0; i < 600; ++i) put("Report of the year " + std::to_string(i) + ".text", i);
    put("short.txt", 1000);
    // Found by another spelling of the long name and by the short name.
    std::unique_ptr<ri_file> again(root.OpenI(u"many\\REPORT OF THE YEAR 7.TEXT", true));
    ASSERT_TRUE(again) << Utf8(root.LastError().GetText());
    again.reset();
    std::unique_ptr<ri_file> byShort(root.OpenI(u"many\\SHORT.TXT", true));
    ASSERT_TRUE(byShort);
    byShort.reset();
    for (unsigned i = 0; i < 600; i += 3) {
      const std::string name = "Report of the year " + std::to_string(i) + ".text";
      root.Remove(Common::NarrowToWide("many\\" + name).c_str());
      ASSERT_FALSE(root.Failed()) << Utf8(root.LastError().GetText());
      expected.erase("many/" + name);
    }
    for (unsigned i = 0; i < 20; ++i) {
      const std::string from = "Report of the year " + std::to_string(3 * i + 1) + ".text";
      const std::string to = "Renamed " + std::to_string(i) + ".text";
      root.Rename(Common::NarrowToWide("many\\" + from).c_str(), Common::NarrowToWide("many\\" + to).c_str());
      ASSERT_FALSE(root.Failed()) << Utf8(root.LastError().GetText());
      expected["many/" + to] = expected["many/" + from];
      expected.erase("many/" + from);
    }
    {
      std::unique_ptr<i_dir> many = mount.Dir(u"many");
      SetShortNameBlock ssfn;
      ssfn.name = u"Renamed 0.text";
      ssfn.shortName = u"NEWENT~1.DAT";
      many->IOCTL(&ssfn);
      ASSERT_FALSE(many->Failed()) << Utf8(many->LastError().GetText());
    }
    for (unsigned i = 0; i < 250; ++i) put("New entry " + std::to_string(i) + ".dat", 2000 + i);
  }
  EXPECT_TRUE(testkit::CheckFat(dir / "v.img").ok);
  std::map<std::string, int> shortNames;
  std::size_t listed = 0;
  for (const auto& e : testkit::ListFat(dir / "v.img")) {
    if (e.directory) continue;
    ++listed;
    ++shortNames[e.shortName.empty() ? e.path : e.shortName];
    EXPECT_TRUE(expected.count(e.path.substr(1))) << e.path;
  }
  EXPECT_EQ(listed, expected.size());
  for (const auto& [name, count] : shortNames) EXPECT_EQ(count, 1) << name;
  std::map<std::string, std::string> files;
  for (auto& [path, data] : testkit::ReadFatFiles(dir / "v.img")) files[path.substr(path.front() == '/' ? 1 : 0)] = data;
  EXPECT_EQ(files, expected);
}

TEST(FatWriteEdges, FillingTheDiskShortensTheLastWriteWithoutAnError) {
  testkit::TempDir dir;
  MakeVolume(dir / "v.img", 1 << 20, 12);
  std::string written;
  {
    FatDriverMount mount(dir / "v.img");
    std::unique_ptr<rio_file> f(mount.Root().Create(u"fill.bin", false, nullptr));
    ASSERT_TRUE(f);
    // Pieces that start inside a cluster and need several more.
    const std::string piece = Pattern(3 * mount.driver->ClusterBytes() + 100, 5);
    for (;;) {
      std::uint32_t done = 0;
      f->Write(piece.data(), static_cast<std::uint32_t>(piece.size()), done);
      ASSERT_FALSE(f->Failed()) << Utf8(f->LastError().GetText());
      written += piece.substr(0, done);
      if (done < piece.size()) break;
    }
    EXPECT_EQ(written.size() % mount.driver->ClusterBytes(), 0u);
    // With nothing left, the next write at the end reports a full disk.
    std::uint32_t done = 1;
    f->Write("z", 1, done);
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(f->Failed());
    f->Write("z", 1);  // the exact write turns the short count into its error
    EXPECT_EQ(f->LastError().GetCode(), Msg::Id::FileDiskFull);
    std::uint64_t total = 0, free = 1, available = 1;
    mount.root->GetDriveSize(&total, &free, &available);
    EXPECT_EQ(free, 0u);
  }
  const auto check = testkit::CheckFatCounting(dir / "v.img");
  EXPECT_TRUE(check.ok) << check.output;
  EXPECT_EQ(check.freeClusters, 0);
  EXPECT_EQ(testkit::ReadFatFile(dir / "v.img", "/fill.bin"), written);
}

TEST(FatWriteEdges, FourThousandEightyFiveClustersAreFat16) {
  testkit::TempDir dir;
  const auto volume = dir / "v.img";
  MakeVolume(volume, 8 << 20, 16, 1);
  // Shorten the volume to exactly 4085 clusters.
  {
    std::vector<std::uint8_t> image = testkit::ReadFile(volume);
    EditBoot(image, [](fat::BootSector& boot) {
      const std::uint32_t rootSectors = boot.rootEntries * fat::kDirEntrySize / 512;
      const std::uint32_t dataStart = boot.reservedSectors + boot.fatCount * boot.fatSectors16 + rootSectors;
      boot.totalSectors16 = static_cast<std::uint16_t>(dataStart + 4085);
      boot.totalSectors32 = 0;
    });
    testkit::WriteFile(volume, image.data(), image.size());
  }
  {
    FatDriverMount mount(volume);
    EXPECT_EQ(mount.driver->FatBits(), 16u);
    EXPECT_EQ(mount.driver->clusterCount, 4085u);
    Put(mount.Root(), u"one.bin", Pattern(70000, 1));
    mount.Root().CreateDir(u"dir", nullptr);
    Put(mount.Root(), u"dir\\two.bin", Pattern(3000, 2));
  }
  const auto check = testkit::CheckFatCounting(volume);
  EXPECT_TRUE(check.ok) << check.output;
  EXPECT_NE(check.output.find("16 bit entries"), std::string::npos) << check.output;
  EXPECT_EQ(testkit::ReadFatFile(volume, "/one.bin"), Pattern(70000, 1));
  EXPECT_EQ(testkit::ReadFatFile(volume, "/dir/two.bin"), Pattern(3000, 2));
}

TEST(FatWriteEdges, VolumeOfOtherSectorsIsRefusedAndLeftAlone) {
  testkit::TempDir dir;
  const auto volume = dir / "v.img";
  MakeVolume(volume, 32 << 20, 16, 1, 4096);
  const std::string before = testkit::Sha256File(volume);
  testkit::ImageDisk disk(volume, 512);
  EXPECT_EQ(testkit::ThrownCode([&] { FATDriver driver(&disk, 0, disk.SectorCount(), 78); }), Msg::Id::FileCorrupted)
      << "mounted";
  EXPECT_EQ(testkit::Sha256File(volume), before);
}

TEST(FatWriteEdges, LoopedChainIsCorruptionNotAHang) {
  testkit::TempDir dir;
  const auto volume = dir / "v.img";
  MakeVolume(volume, 16 << 20, 16, 1);
  testkit::AddFatFiles(volume, {{"LOOP.BIN", Pattern(3 * 512, 1)}});
  // The file's last cluster points back to its first.
  {
    std::vector<std::uint8_t> image = testkit::ReadFile(volume);
    const fat::BootSector boot = BootOf(image);
    const std::uint32_t reserved = boot.reservedSectors;
    const std::uint32_t rootAt = (reserved + boot.fatCount * boot.fatSectors16) * 512;
    // The file's entry follows the label entry.
    const auto entry = Codec::ViewOver<fat::DirEntryView>(image.data() + rootAt + fat::kDirEntrySize);
    const std::uint32_t first = entry.ClusterLow();
    ASSERT_GE(first, 2u);
    // The FAT16 entry of its last cluster (first + 2).
    Codec::ViewOver<fat::Fat16EntryView>(image.data() + reserved * 512 + (first + 2) * fat::Fat16EntryView::kSize)
        .SetValue(static_cast<std::uint16_t>(first));
    // The file claims far more than the loop holds, more than the volume has.
    entry.SetSize(0x7FFFFFFF);
    testkit::WriteFile(volume, image.data(), image.size());
  }
  FatDriverMount mount(volume);
  std::unique_ptr<ri_file> f(mount.root->OpenI(u"LOOP.BIN", true));
  ASSERT_TRUE(f);
  // Reaching this offset walks more clusters than the volume has.
  f->SeekSet(std::int64_t{32} << 20);
  std::string data(4096, '\0');
  std::uint32_t done = 0;
  f->Read(data.data(), static_cast<std::uint32_t>(data.size()), done);
  EXPECT_EQ(f->LastError().GetCode(), Msg::Id::FileCorrupted);
  f.reset();
  mount.Root().Remove(u"LOOP.BIN");  // the release stops where the loop closes
  EXPECT_FALSE(mount.root->Failed()) << Utf8(mount.root->LastError().GetText());
}

TEST(FatWriteEdges, BadFsInfoSignatureCountsTheTableAndLeavesTheSector) {
  testkit::TempDir dir;
  const auto volume = dir / "v.img";
  MakeVolume(volume, 40 << 20, 32);
  std::vector<std::uint8_t> image = testkit::ReadFile(volume);
  const std::uint32_t infoAt = BootOf(image).fsInfoSector * 512;
  image[infoAt] ^= 0xFF;
  // A count that must not be believed.
  Codec::ViewOver<fat::FsInfoSectorView>(image.data() + infoAt).SetFreeClusters(12345);
  testkit::WriteFile(volume, image.data(), image.size());
  const auto infoBefore = Bytes(volume, infoAt, 512);
  {
    FatDriverMount mount(volume);
    std::uint64_t total = 0, free = 0, available = 0;
    mount.root->GetDriveSize(&total, &free, &available);
    const auto check = testkit::CheckFatCounting(volume);
    ASSERT_GE(check.freeClusters, 0);
    EXPECT_EQ(free, static_cast<std::uint64_t>(check.freeClusters) * mount.driver->ClusterBytes());
    Put(mount.Root(), u"new.bin", Pattern(10000, 4));
  }
  EXPECT_EQ(Bytes(volume, infoAt, 512), infoBefore);
  EXPECT_EQ(testkit::ReadFatFile(volume, "/new.bin"), Pattern(10000, 4));
}

// A drive unplugged at any point of a replacement: a replacement reported done
// is on the disk, and one that is not done says so. The old code left the
// rename in the driver's cache and reported success.
TEST(FatWriteEdges, AReplacementReportedDoneIsOnTheDiskWhereverTheDriveVanishes) {
  testkit::TempDir dir;
  const auto original = dir / "original.img";
  MakeVolume(original, 16 << 20, 16);
  testkit::AddFatFiles(original, {{"grub.cfg", "old grub.cfg\n"}});
  const std::string fresh = "new grub.cfg\n" + std::string(5000, 'g');
  bool sawFailure = false;
  bool sawSuccess = false;
  for (std::uint64_t transfers = 0; !sawSuccess && transfers < 200; ++transfers) {
    const auto volume = dir / "v.img";
    testkit::CopyImage(original, volume);
    Common::Error result;
    {
      FatDriverMount mount(volume);
      mount.disk->Image().VanishAfter(transfers);
      result = ReplaceFileContents(mount.Root(), u"GRUB.CFG", fresh);
      mount.Unmount();
      mount.disk->Image().Reappear();
    }
    if (result.HasError()) {
      sawFailure = true;
      continue;
    }
    sawSuccess = true;
    EXPECT_EQ(testkit::ReadFatFile(volume, "/grub.cfg"), fresh) << "drive gone after " << transfers << " transfers";
    EXPECT_TRUE(testkit::CheckFat(volume).ok) << transfers;
  }
  EXPECT_TRUE(sawFailure);
  EXPECT_TRUE(sawSuccess);
}

}  // namespace fat_write_test

namespace fat_write_test {

TEST(FatWriteEdges, UnmirroredFat32WritesOnlyItsActiveCopy) {
  testkit::TempDir dir;
  const auto volume = dir / "v.img";
  MakeVolume(volume, 40 << 20, 32);
  std::vector<std::uint8_t> image = testkit::ReadFile(volume);
  // Active copy 1, mirroring off.
  EditBoot(image, [](fat::BootSector& boot) { boot.extendedFlags = fat::kFatNotMirrored | 1; });
  testkit::WriteFile(volume, image.data(), image.size());
  const std::uint32_t reserved = BootOf(image).reservedSectors;
  const std::uint32_t fatSize = BootOf(image).fatSectors32;
  const auto copy0 = Bytes(volume, std::uint64_t{reserved} * 512, std::size_t{fatSize} * 512);
  {
    FatDriverMount mount(volume);
    Put(mount.Root(), u"only.bin", Pattern(50000, 8));
  }
  EXPECT_EQ(Bytes(volume, std::uint64_t{reserved} * 512, std::size_t{fatSize} * 512), copy0);
  EXPECT_NE(Bytes(volume, (std::uint64_t{reserved} + fatSize) * 512, std::size_t{fatSize} * 512), copy0);
  FatDriverMount again(volume);
  std::unique_ptr<ri_file> f(again.root->OpenI(u"only.bin", true));
  ASSERT_TRUE(f);
  std::string back(50000, '\0');
  f->Read(back.data(), 50000);
  EXPECT_EQ(back, Pattern(50000, 8));
}

TEST(FatWriteEdges, AttributesAndTheLastSectorsRun) {
  testkit::TempDir dir;
  const auto volume = dir / "v.img";
  MakeVolume(volume, 16 << 20, 16, 4);
  {
    FatDriverMount mount(volume);
    Put(mount.Root(), u"file.bin", Pattern(5 * 2048 + 700, 3));
    mount.Root().SetDOSAttributes(u"file.bin", 0x01 | 0x02 | 0x20 | 0x10);  // the directory bit is not taken
    ASSERT_FALSE(mount.root->Failed());
    std::unique_ptr<rio_file> f(mount.Root().OpenIO(u"file.bin", true));
    ASSERT_TRUE(f);
    // The file's last sector: itself, and nothing of the run past the file.
    f->SeekSet(5 * 2048 + 512);
    FileSectorsBlock where;
    f->IOCTL(&where);
    ASSERT_FALSE(f->Failed()) << Utf8(f->LastError().GetText());
    EXPECT_EQ(where.runLength, 3u);
  }
  EXPECT_TRUE(testkit::CheckFat(volume).ok);
  EXPECT_EQ(testkit::FatAttributes(volume).at("/file.bin"), "AHR");
}

TEST(FatWriteEdges, ClusterFilterHidesEntriesOutsideIt) {
  testkit::TempDir dir;
  const auto volume = dir / "v.img";
  MakeVolume(volume, 16 << 20, 16, 1);
  testkit::AddFatFiles(volume, {{"A.BIN", Pattern(600, 1)}, {"B.BIN", Pattern(600, 2)}, {"EMPTY.BIN", ""}});
  // A.BIN's clusters come first: a filter of one bit keeps only its first.
  std::uint8_t filter[1] = {0x01};
  testkit::ImageDisk disk(volume);
  auto* driver = new FATDriver(&disk, 0, disk.SectorCount(), 79, nullptr, filter, 1);
  std::unique_ptr<i_dir> root(driver->OpenRootDirectory());
  std::vector<std::u16string> names;
  std::unique_ptr<i_dir::iterator> it(root->GetIterator());
  for (; it && !it->Failed(); it->Next()) names.push_back(it->FileName());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A.BIN", u"EMPTY.BIN"}));
  EXPECT_FALSE(std::unique_ptr<ri_file>(root->OpenI(u"B.BIN", true)));
}

// A file rewritten under another spelling of its name keeps the spelling of
// its entry: "BOOT.INI" rewrites "boot.ini" (a short entry with lower-case
// flags) and "GRUB.CFG" rewrites "Grub.Cfg" (a long name).
TEST(FatWriteEdges, AFileRewrittenUnderAnotherSpellingKeepsItsName) {
  testkit::TempDir dir;
  const auto volume = dir / "v.img";
  MakeVolume(volume, 16 << 20, 16);
  testkit::AddFatFiles(volume, {{"boot.ini", "old"}, {"Grub.Cfg", "old"}});
  // The names as mtools shows them, short names without their case flags
  // (the driver may give a lower-case 8.3 name a long entry instead).
  const auto names = [&] {
    std::map<std::string, std::string> found;
    for (const auto& e : testkit::ListFat(volume)) {
      std::string upper = e.shortName;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      found[e.path] = upper;
    }
    return found;
  };
  const std::map<std::string, std::string> before = names();
  ASSERT_EQ(before, (std::map<std::string, std::string>{{"/Grub.Cfg", "GRUB.CFG"}, {"/boot.ini", "BOOT.INI"}}));
  {
    FatDriverMount mount(volume);
    ASSERT_FALSE(ReplaceFileContents(mount.Root(), u"BOOT.INI", "new boot.ini\r\n").HasError());
    ASSERT_FALSE(ReplaceFileContents(mount.Root(), u"GRUB.CFG", "new grub.cfg\n").HasError());
  }
  EXPECT_TRUE(testkit::CheckFat(volume).ok);
  EXPECT_EQ(names(), before);
  EXPECT_EQ(testkit::ReadFatFile(volume, "/boot.ini"), "new boot.ini\r\n");
  EXPECT_EQ(testkit::ReadFatFile(volume, "/Grub.Cfg"), "new grub.cfg\n");
}

// A write at the end of a file whose next cluster belongs to another file
// grows it into a run of its own: the part that fills the old last cluster
// lands there, not in the cluster before the new run (the neighbour's), and a
// later read through another handle returns what was written.
TEST(FatWriteEdges, AnAppendIntoARunOfItsOwnKeepsTheNeighbour) {
  testkit::TempDir dir;
  const auto volume = dir / "v.img";
  MakeVolume(volume, 16 << 20, 16);
  const auto noise = testkit::NoiseBytes(4321 + 100000, 5);
  const std::string whole(noise.begin(), noise.end());
  testkit::AddFatFiles(volume, {{"A.BIN", whole.substr(0, 4321)}, {"B.TXT", "neighbour"}});
  {
    FatDriverMount mount(volume);
    {
      std::unique_ptr<rio_file> file(mount.Root().OpenIO(u"A.BIN", false));
      ASSERT_TRUE(file);
      file->SeekSet(4321);
      file->Write(whole.data() + 4321, 100000);
      ASSERT_FALSE(file->Failed());
    }
    std::unique_ptr<rio_file> again(mount.Root().OpenIO(u"A.BIN", false));
    std::string read(whole.size(), '\0');
    std::uint32_t done = 0;
    again->Read(read.data(), static_cast<std::uint32_t>(read.size()), done);
    EXPECT_EQ(done, whole.size());
    EXPECT_TRUE(read == whole);
  }
  EXPECT_TRUE(testkit::CheckFat(volume).ok);
  EXPECT_TRUE(testkit::ReadFatFile(volume, "/A.BIN") == whole);
  EXPECT_EQ(testkit::ReadFatFile(volume, "/B.TXT"), "neighbour");
}

}  // namespace fat_write_test
