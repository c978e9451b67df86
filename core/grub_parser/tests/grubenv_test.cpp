// The GRUB environment block, judged by grub-editenv and filefrag.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/file/filesys/extfs/extfs.h"
#include "core/file/filesys/fat.h"
#include "core/file/posix_dir.h"
#include "core/grub_parser/grubenv.h"
#include "core/grub_parser/tests/grub_test_util.h"
#include "testing/ext_images.h"
#include "testing/image_disk.h"
#include "testing/recording_disk.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;
using grub_test::ReadText;
using grub_test::MemoryFileWith;

// Exercises reading, changing and writing an environment block. Many tests build the block as a
// string, read it with ReadBlock, look into it through Listing or Variable and compare the text
// that ToString gives; others let grub-editenv make the file and list it afterwards, so that both
// must agree on its contents. A block is read first, then changed in memory, and reaches the file
// through WriteEnvironmentBlock, which wants a file of the block's size. The last test replays the
// recorded disk writes up to each possible stop.
Common::Error ReadBlock(const std::string& bytes, std::shared_ptr<Grub::EnvironmentBlock>& block) {
  auto file = MemoryFileWith(bytes);
  return Grub::ReadEnvironmentBlock(*file, block);
}

// "name=value\n" of every variable, values as they are (unescaped).
std::string Listing(Grub::EnvironmentBlock& block) {
  // The format is that of grub-editenv's list command, so both can be compared as strings. A value
  // with an LF in it spreads over two lines in either.
  std::string text;
  for (auto it = block.Begin(); it != block.End(); ++it) {
    std::string name, value;
    EXPECT_FALSE((*it)->GetName(name).HasError());
    EXPECT_FALSE((*it)->GetValue(value).HasError());
    text += name + "=" + value + "\n";
  }
  return text;
}

// Finds the first variable of that name. The reference leads into the block, so the block has to
// outlive it. A missing name throws, which gtest reports as a failure of the test.
Grub::Command& Variable(Grub::EnvironmentBlock& block, const std::string& wanted) {
  for (auto it = block.Begin(); it != block.End(); ++it) {
    std::string name;
    if (!(*it)->GetName(name).HasError() && name == wanted) return **it;
  }
  throw std::runtime_error("no variable " + wanted);
}

// The first physical block of a file, as filefrag -v reports it.
std::string FirstPhysicalBlock(const fs::path& file) {
  const std::string out = testkit::RunOk({"filefrag", "-v", file.string()});
  // Matches the row of extent 0 that starts at logical block 0. From "0: 0.. 0: 34816.. 34816:" it
  // captures 34816, the start of the physical range.
  static const std::regex kExtent(R"(^\s*0:\s+0\.\.\s*\d+:\s+(\d+)\.\.)");
  std::istringstream lines(out);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, kExtent)) return m[1].str();
  }
  // The failure has to be recorded here, because two empty results would compare equal in the
  // caller.
  ADD_FAILURE() << out;
  return {};
}

TEST(GrubEnvTest, ABlockOfGrubEditenvReadsAndWritesBackTheSame) {
  testkit::TempDir tmp;
  const fs::path env = tmp / "grubenv";
  testkit::RunOk({"grub-editenv", env.string(), "create"});
  // The values hold what a parser could trip over: backslashes, a line feed, a second equals sign
  // and nothing at all.
  testkit::RunOk({"grub-editenv", env.string(), "set", "saved_entry=Debian GNU/Linux", "path=C:\\boot\\x",
                  "two=line one\nline two", "sum=1=2", "next_entry="});
  const std::string original = ReadText(env);
  ASSERT_EQ(original.size(), 1024u);

  auto file = std::unique_ptr<ri_file>(posix_dir(tmp.path().string()).OpenI(u"grubenv", false));
  ASSERT_TRUE(file);
  std::shared_ptr<Grub::EnvironmentBlock> block;
  ASSERT_FALSE(Grub::ReadEnvironmentBlock(*file, block).HasError());
  EXPECT_EQ(Listing(*block), testkit::RunOk({"grub-editenv", env.string(), "list"}));
  std::string text;
  ASSERT_FALSE(block->ToString(text).HasError());
  EXPECT_EQ(text, original) << "the WARNING line stays where it was";
  // Neither reading the block nor turning it into text counts as a change.
  EXPECT_FALSE(block->IsModified());
  for (auto it = block->Begin(); it != block->End(); ++it)
    EXPECT_EQ((*it)->GetType(), Grub::CommandType::Variable);
}

TEST(GrubEnvTest, AChangedValueIsWrittenInPlace) {
  testkit::TempDir tmp;
  const fs::path env = tmp / "grubenv";
  testkit::RunOk({"grub-editenv", env.string(), "create"});
  testkit::RunOk({"grub-editenv", env.string(), "set", "saved_entry=0", "boot_success=1"});
  // Taken before the change, so that the comparison at the end shows whether the data moved on the
  // disk.
  const std::string firstBlock = FirstPhysicalBlock(env);
  posix_dir dir(tmp.path().string());
  std::shared_ptr<Grub::EnvironmentBlock> block;
  {
    // The file is closed at the end of this scope, before it is opened again for writing. The
    // block is declared outside because it is still needed then.
    std::unique_ptr<ri_file> file(dir.OpenI(u"grubenv", false));
    ASSERT_FALSE(Grub::ReadEnvironmentBlock(*file, block).HasError());
  }
  // Much longer than the old "0", with a backslash and a line feed that need escaping, so the
  // padding has to shrink for the file to keep its 1024 bytes.
  ASSERT_FALSE(Variable(*block, "saved_entry").SetValue("gnulinux-advanced\\x\ny").HasError());
  EXPECT_TRUE(block->IsModified());
  {
    std::unique_ptr<ro_file> file(dir.OpenO(u"grubenv", false));
    ASSERT_FALSE(Grub::WriteEnvironmentBlock(*file, *block).HasError());
  }
  EXPECT_EQ(testkit::RunOk({"grub-editenv", env.string(), "list"}),
            "saved_entry=gnulinux-advanced\\x\ny\nboot_success=1\n");
  EXPECT_EQ(fs::file_size(env), 1024u);
  EXPECT_EQ(FirstPhysicalBlock(env), firstBlock) << "the block is where the loader finds it";

  // Another file's size is not this block's.
  auto other = MemoryFileWith(std::string(2048, '#'));
  EXPECT_EQ(Grub::WriteEnvironmentBlock(*other, *block).GetCode(), Msg::Id::FileInvalidArgument);
}

TEST(GrubEnvTest, ATextOfTheBlockSizeHasNoPadding) {
  const std::string header = "# GRUB Environment Block\n";
  // The header has 25 bytes and "a=b\n" has 4, which leaves 995 bytes of padding to reach 1024.
  const std::string file = header + "a=b\n" + std::string(1024 - header.size() - 4, '#');
  std::shared_ptr<Grub::EnvironmentBlock> block;
  ASSERT_FALSE(ReadBlock(file, block).HasError());
  // "a=" and a value that fills the block to its last byte with its LF.
  const std::string longest(1024 - header.size() - 3, 'v');
  ASSERT_FALSE(Variable(*block, "a").SetValue(longest).HasError());
  std::string text;
  ASSERT_FALSE(block->ToString(text).HasError());
  EXPECT_EQ(text, header + "a=" + longest + "\n");
  // One more byte would make 1025. SetValue still accepts it, as the limit shows only when the
  // text is made.
  ASSERT_FALSE(Variable(*block, "a").SetValue(longest + "v").HasError());
  EXPECT_EQ(block->ToString(text).GetCode(), Msg::Id::FileNoMemory);
  // A backslash takes two bytes in the block.
  ASSERT_FALSE(Variable(*block, "a").SetValue(longest.substr(1) + "\\").HasError());
  EXPECT_EQ(block->ToString(text).GetCode(), Msg::Id::FileNoMemory);
}

TEST(GrubEnvTest, WhatABlockHolds) {
  struct Case {
    const char* what;
    std::string file;
    Common::MessageId failure;     // of reading
    std::string listing = {};      // name=value lines
    // What ToString returns after a successful read; 0 stands for success, as in `failure`.
    Common::MessageId textFailure = 0;
  };
  const std::string header = "# GRUB Environment Block\n";
  // A backslash makes the next byte part of the value. In the escapes row, a doubled one gives a
  // single backslash and one before an LF keeps that LF, so `a` runs over two lines; after "c\\"
  // the pair is complete and the LF ends the line. A backslash at the very end has nothing to
  // escape and is dropped. The size limit is 0x100000 bytes inclusive. An empty file can be read,
  // but has no room for a text.
  const Case cases[] = {
      {"an empty file", "", 0, "", Msg::Id::FileNoMemory},
      {"1 MiB", header + std::string(0x100000 - header.size(), '#'), 0, ""},
      {"1 MiB and one byte", header + std::string(0x100001 - header.size(), '#'), Msg::Id::FileNotSupported},
      {"a line that starts with =", header + "=x\n####", Msg::Id::FileCorrupted},
      {"a name without =", header + "name\n####", Msg::Id::FileCorrupted},
      {"blanks belong to the name and value", header + " a = b \n####", 0, " a = b \n"},
      {"CR LF lines keep the CR in the value", "# GRUB Environment Block\r\na=b\r\n######", 0, "a=b\r\n"},
      {"a lone CR line", header + "a=b\n\r\n####", Msg::Id::FileCorrupted},
      {"escapes", header + "a=x\\\\y\\\nz\nb=c\\\\\n####", 0, "a=x\\y\nz\nb=c\\\n"},
      {"an escape at the end", header + "a=b\\", 0, "a=b\n"},
      {"no header", "a=1\n" + std::string(40, '#'), 0, "a=1\n"},
      {"what follows the last line and starts with # is padding", header + "a=1\n#x\\", 0, "a=1\n"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<Grub::EnvironmentBlock> block;
    EXPECT_EQ(ReadBlock(c.file, block).GetCode(), c.failure) << c.what;
    if (c.failure) {
      // A failed read must hand out no block, not a half-filled one.
      EXPECT_FALSE(block) << c.what;
      continue;
    }
    ASSERT_TRUE(block) << c.what;
    EXPECT_EQ(Listing(*block), c.listing) << c.what;
    std::string text;
    EXPECT_EQ(block->ToString(text).GetCode(), c.textFailure) << c.what;
    // The text has to be as long as the file that was read, whatever its size, because the block
    // is written over that file.
    if (!c.textFailure) EXPECT_EQ(text.size(), c.file.size()) << c.what;
  }
}

TEST(GrubEnvTest, CommentsAndBlankLinesStayInTheirPlaces) {
  // The backslash before the LF makes "b=2" a part of the comment, so `a` and `c` are the only
  // variables.
  const std::string file = "# GRUB Environment Block\n# kept\na=1\n\n# also kept\\\nb=2\nc=3\n" + std::string(30, '#');
  std::shared_ptr<Grub::EnvironmentBlock> block;
  ASSERT_FALSE(ReadBlock(file, block).HasError());
  EXPECT_EQ(Listing(*block), "a=1\nc=3\n") << "an escaped LF continues the comment";
  ASSERT_FALSE(Variable(*block, "c").SetValue("33").HasError());
  std::string text;
  ASSERT_FALSE(block->ToString(text).HasError());
  // The value of `c` grew from one byte to two, so the padding goes from 30 to 29 and the size
  // stays the same.
  EXPECT_EQ(text, "# GRUB Environment Block\n# kept\na=1\n\n# also kept\\\nb=2\nc=33\n" + std::string(29, '#'));
}

TEST(GrubEnvTest, ChangingValues) {
  std::shared_ptr<Grub::EnvironmentBlock> block;
  ASSERT_FALSE(ReadBlock("# GRUB Environment Block\na=1\n" + std::string(100, '#'), block).HasError());
  Grub::Command& a = Variable(*block, "a");
  ASSERT_FALSE(a.SetValue("1").HasError());
  EXPECT_FALSE(block->IsModified()) << "the same value is no change";
  // An empty list has no value to take and is refused, which must leave the block unmodified.
  EXPECT_EQ(a.SetValues({}).GetCode(), Msg::Id::FileNotSupported);
  EXPECT_FALSE(block->IsModified());
  // A variable holds one value, so the first of the list is kept and "3" is dropped.
  ASSERT_FALSE(a.SetValues({"2", "3"}).HasError());
  std::vector<std::string> values;
  ASSERT_FALSE(a.GetValues(values).HasError());
  EXPECT_EQ(values, std::vector<std::string>{"2"});
  EXPECT_TRUE(block->IsModified());
  std::string text;
  ASSERT_FALSE(a.ToString(text).HasError());
  EXPECT_EQ(text, "a=2");
  EXPECT_EQ(a.GetKind(), Grub::EntryKind::Command);
}

}  // namespace

namespace {

// The block rewritten on volumes of the engine's own drivers (ext4 with 1 KiB
// and 4 KiB blocks from mke2fs -d, FAT16 with 512-byte clusters from mkfs.fat
// and mcopy), every write recorded: the volume rebuilt after each number of
// those writes holds the old block or the new one, as grub-editenv lists
// it, never a mix of both.
TEST(GrubEnvTest, AStopAfterAnyWriteLeavesTheOldBlockOrTheNew) {
  enum class Kind { kExt, kFat };
  // The volumes differ in how the 1024 bytes lie on them: one whole block, a quarter of a block,
  // or two clusters. `options` goes to mke2fs, and the FAT commands below do not use it.
  const struct {
    const char* name;
    Kind kind;
    std::vector<std::string> options;
  } volumes[] = {
      {"ext4, 1 KiB blocks", Kind::kExt, {"-t", "ext4", "-b", "1024"}},
      {"ext4, 4 KiB blocks", Kind::kExt, {"-t", "ext4", "-b", "4096"}},
      {"FAT16, 512-byte clusters", Kind::kFat, {}},
  };
  for (const auto& v : volumes) {
    SCOPED_TRACE(v.name);
    testkit::TempDir tmp;
    // `original` stays untouched as the starting point of each replay. `work` is first the volume
    // that the driver writes to and then the image that is rebuilt.
    const fs::path tree = tmp / "tree", original = tmp / "original.img", work = tmp / "work.img";
    fs::create_directories(tree / "boot" / "grub");
    const fs::path env = tree / "boot" / "grub" / "grubenv";
    testkit::RunOk({"grub-editenv", env.string(), "create"});
    testkit::RunOk({"grub-editenv", env.string(), "set", "saved_entry=0", "boot_success=1"});
    const std::string before = testkit::RunOk({"grub-editenv", env.string(), "list"});
    if (v.kind == Kind::kExt) {
      testkit::MakeExt(original, 16 * testkit::kMiB, v.options, tree);
    } else {
      testkit::MakeSparseFile(original, 16 * testkit::kMiB);
      // One sector per cluster, so the file needs two clusters and a stop may fall between them.
      testkit::RunOk({"mkfs.fat", "-F", "16", "-s", "1", original.string()});
      testkit::RunOk({"mmd", "-i", original.string(), "::/boot", "::/boot/grub"});
      testkit::RunOk({"mcopy", "-i", original.string(), env.string(), "::/boot/grub/grubenv"});
    }
    fs::copy_file(original, work);

    testkit::ImageDisk disk(work);
    // The recorder stands between driver and disk and keeps the data of each write. It is told to
    // do so before a driver exists, so that no write is missed.
    testkit::RecordingDisk recorder(disk);
    recorder.KeepWrites(true);
    {
      // The file and the directories are destroyed at the end of this scope, so that anything
      // written on closing is recorded before the list of writes is taken.
      FileSystemDriver* driver =
          v.kind == Kind::kExt
              ? static_cast<FileSystemDriver*>(new extfs::ExtfsDriver(&recorder, 0, disk.SectorCount(), 171))
              : static_cast<FileSystemDriver*>(new FATDriver(&recorder, 0, disk.SectorCount(), 172));
      std::unique_ptr<i_dir> root(driver->OpenRootDirectory());
      ASSERT_TRUE(root);
      std::unique_ptr<i_dir> folder(root->OpenDir(u"boot/grub"));
      auto* writable = dynamic_cast<rio_dir*>(folder.get());
      ASSERT_TRUE(writable);
      std::unique_ptr<rio_file> file(writable->OpenIO(u"grubenv", false));
      ASSERT_TRUE(file);
      std::shared_ptr<Grub::EnvironmentBlock> block;
      ASSERT_FALSE(Grub::ReadEnvironmentBlock(*file, block).HasError());
      ASSERT_FALSE(Variable(*block, "saved_entry").SetValue("gnulinux-advanced-0c9b0a37").HasError());
      ASSERT_FALSE(Grub::WriteEnvironmentBlock(*file, *block).HasError());
    }
    const std::vector<testkit::RecordingDisk::Written> writes = recorder.WrittenData();
    ASSERT_FALSE(writes.empty());
    const std::string after = "saved_entry=gnulinux-advanced-0c9b0a37\nboot_success=1\n";
    // Zero stands for a stop before the first write and writes.size() for a complete run, so three
    // writes would give four images to check.
    for (std::size_t n = 0; n <= writes.size(); ++n) {
      SCOPED_TRACE(n);
      // Each round starts again from the untouched volume, as ApplyWrites changes the image.
      fs::copy_file(original, work, fs::copy_options::overwrite_existing);
      testkit::ApplyWrites(work, 512, writes, n);
      const fs::path extracted = tmp / "grubenv";
      // An extracted file left from the round before could otherwise be taken for the result of
      // this one.
      fs::remove(extracted);
      if (v.kind == Kind::kExt) {
        testkit::Debugfs(work, "dump /boot/grub/grubenv " + extracted.string());
      } else {
        testkit::RunOk({"mcopy", "-i", work.string(), "::/boot/grub/grubenv", extracted.string()});
      }
      ASSERT_EQ(fs::file_size(extracted), 1024u);
      const std::string listed = testkit::RunOk({"grub-editenv", extracted.string(), "list"});
      EXPECT_TRUE(listed == before || listed == after) << listed;
      // Old or new would also hold if the writes had changed nothing, so the complete run has to
      // show the new block.
      if (n == writes.size()) EXPECT_EQ(listed, after);
    }
  }
}

}  // namespace
