// Restores of ext volumes made by mke2fs -d: only the blocks of the handed-out
// bitmap are copied into a zeroed image, FixAfterRestore runs on it, and
// e2fsck -fn must find it clean with every kept file byte for byte (debugfs
// rdump). A filtered restore must leave the files left out gone, their blocks
// free (debugfs testb), and the link and attribute reference counts of what
// stays lowered to what remains.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "core/resizer/ext/tests/ext_backup_fixture.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"
#include "testing/thrown_code.h"

namespace resizer::ext_restore_test {
namespace {

namespace fs = std::filesystem;
using namespace ext_tests;

class ExtRestore : public ExtBackupFixture {
 protected:
  // The used blocks the incremental hash's walk hands out.
  static Bitmap HashedBlocks(const fs::path& image) {
    testkit::ImageDisk disk(image);
    std::unique_ptr<FSProcessor> p = Open(disk);
    Bitmap inodes, unchanged, blocks;
    std::vector<std::uint8_t> digests;
    const std::uintptr_t args[3] = {reinterpret_cast<std::uintptr_t>(&inodes),
                                    reinterpret_cast<std::uintptr_t>(&digests),
                                    reinterpret_cast<std::uintptr_t>(&unchanged)};
    p->GetIncrementalHash(args);
    p->GetBitmap(blocks);
    return blocks;
  }
};

// The used blocks from the full read, and from the incremental hash's walk
// (which leaves out blocks the bitmaps mark but nothing uses).
TEST_F(ExtRestore, WholeRestoreOfTheUsedBlocksIsClean) {
  for (const BackupVolume& v : BackupVolumes()) {
    for (const bool hashed : {false, true}) {
      SCOPED_TRACE(std::string(v.name) + (hashed ? " hashed" : " read"));
      Bitmap blocks, filter;
      if (hashed)
        blocks = HashedBlocks(Image(v));
      else
        Backup(Image(v), nullptr, blocks, filter);
      const fs::path restored = Restore(Image(v), blocks, nullptr);
      const testkit::Verdict check = testkit::CheckExt(restored);
      EXPECT_TRUE(check.ok) << check.output;
      std::map<std::string, std::string> want = BackupTreeFiles();
      want["drop/hard2"] = want["keep/hard"];
      EXPECT_EQ(Differences(testkit::ExtFiles(restored), want), "");
    }
  }
}

TEST_F(ExtRestore, FilteredRestoreDropsWhatWasLeftOut) {
  for (const BackupVolume& v : BackupVolumes()) {
    SCOPED_TRACE(v.name);
    const fs::path image = Image(v);
    std::map<std::u16string, std::int32_t> answers = {{u"7/drop", kFilterLeaveOut},
                                                      {u"7/maybe2", kFilterLeaveOut},
                                                      {u"7/maybe", kFilterLeaveOutButDescend},
                                                      {u"7/maybe/x", kFilterLeaveOutButDescend},
                                                      {u"7/maybe/x/n.txt", kFilterLeaveOut},
                                                      {u"7/maybe/x/y.txt", kFilterKeepItem}};
    // Every other name of the indexed folder goes.
    for (int i = 1; i < kManyFiles; i += 2) {
      const std::string path = "7/" + ManyName(i);
      answers[std::u16string(path.begin(), path.end())] = kFilterLeaveOut;
    }
    TableVisitor visitor(answers);
    Bitmap blocks, filter;
    Backup(image, &visitor, blocks, filter);
    const fs::path restored = Restore(image, blocks, &filter);
    const testkit::Verdict check = testkit::CheckExt(restored);
    EXPECT_TRUE(check.ok) << check.output;
    std::map<std::string, std::string> want;
    for (const char* name : {"keep/a.txt", "keep/big.bin", "keep/hard", "keep/deep/d1/d2/f", "maybe/x/y.txt"})
      want[name] = BackupTreeFiles().at(name);
    for (int i = 0; i < kManyFiles; i += 2) want[ManyName(i)] = BackupTreeFiles().at(ManyName(i));
    EXPECT_EQ(Differences(testkit::ExtFiles(restored), want), "");
    const std::string root = testkit::Debugfs(restored, "ls /");
    EXPECT_EQ(root.find("drop"), std::string::npos) << root;
    EXPECT_EQ(root.find("maybe2"), std::string::npos) << root;
    // The hard link lost its second name.
    EXPECT_EQ(StatField(image, "keep/hard", "Links"), "2");
    EXPECT_EQ(StatField(restored, "keep/hard", "Links"), "1");
    // The blocks of the files left out are free.
    std::vector<std::string> tests;
    for (const char* name : {"drop/c.txt", "maybe2/z.txt", "maybe/x/n.txt"})
      for (std::uint32_t b : BlocksOf(image, name)) tests.push_back("testb " + std::to_string(b));
    const std::string states = testkit::DebugfsBatch(restored, tests);
    EXPECT_EQ(states.find("marked in use"), std::string::npos) << states;
    EXPECT_NE(states.find("not in use"), std::string::npos) << states;
    // Every copy of every descriptor block is the same (the primary too).
    const std::string dump = testkit::Run({"dumpe2fs", restored.string()}).out;
    const std::uint32_t bs = testkit::ExtBlockSize(restored);
    std::map<std::uint32_t, std::string> firstCopy;  // descriptor block index -> bytes
    const std::regex at("(?:Group descriptors|Group descriptor) at (\\d+)(?:-(\\d+))?");
    std::uint32_t copies = 0;
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), at); it != std::sregex_iterator(); ++it) {
      const std::uint32_t first = static_cast<std::uint32_t>(std::stoul((*it)[1]));
      const std::uint32_t last = (*it)[2].matched ? static_cast<std::uint32_t>(std::stoul((*it)[2])) : first;
      // Classic tables repeat block for block; a meta group's copies hold one.
      for (std::uint32_t b = first; b <= last; ++b) {
        const std::vector<std::uint8_t> bytes = testkit::ReadBytes(restored, std::uint64_t{b} * bs, bs);
        const auto [slot, fresh] = firstCopy.emplace(b - first, std::string(bytes.begin(), bytes.end()));
        if (!fresh) EXPECT_TRUE(slot->second == std::string(bytes.begin(), bytes.end())) << "descriptor copy at " << b;
        ++copies;
      }
    }
    EXPECT_GE(copies, 1u) << dump.substr(0, 2000);
  }
}

}  // namespace
}  // namespace resizer::ext_restore_test

namespace resizer::ext_restore_test {
namespace {

// An extended-attribute block shared by three files (one of which a restore
// leaves out), its stored reference count given by the case.
TEST_F(ExtRestore, SharedAttributeBlockKeepsTheReferencesThatRemain) {
  struct Case {
    const char* name;
    int storedCount;
    bool dropOne;
    Common::MessageId error;  // 0: the fix-up succeeds with storedCount - 1 references left
  };
  const Case cases[] = {
      {"one-user-left-out", 3, true, 0},
      {"count-below-users", 2, false, Msg::Id::ResizerInconsistentLinkCount},
  };
  const std::vector<std::string> users = {"keep/a.txt", "maybe/x/y.txt", "drop/c.txt"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = dir_->path() / "xattr.img";
    fs::copy_file(Image(BackupVolumes()[2]), image, fs::copy_options::overwrite_existing);
    const fs::path value = dir_->path() / "value";
    testkit::WriteFile(value, Pattern(600, 9));
    testkit::Debugfs(image, "ea_set -f " + value.string() + " /" + users[0] + " user.big", true);
    const std::string block = StatField(image, users[0], "File ACL");
    ASSERT_NE(block, "0");
    for (std::size_t i = 1; i < users.size(); ++i) {
      const std::uint64_t count = std::stoull(StatField(image, users[i], "Blockcount"));
      testkit::Debugfs(image, "sif /" + users[i] + " file_acl " + block, true);
      testkit::Debugfs(image, "sif /" + users[i] + " blocks " + std::to_string(count + 2), true);
    }
    testkit::Debugfs(image, "zap_block -o 4 -l 1 -p " + std::to_string(c.storedCount) + " " + block, true);
    if (c.storedCount == 3) {
      const testkit::Verdict before = testkit::CheckExt(image);
      ASSERT_TRUE(before.ok) << before.output;
    }

    TableVisitor visitor(c.dropOne ? std::map<std::u16string, std::int32_t>{{u"7/drop", kFilterLeaveOut}}
                                  : std::map<std::u16string, std::int32_t>{});
    Bitmap blocks, filter;
    Backup(image, &visitor, blocks, filter);
    if (c.error != 0) {
      EXPECT_EQ(testkit::ThrownCode([&] { Restore(image, blocks, &filter); }), c.error);
      continue;
    }
    const fs::path restored = Restore(image, blocks, &filter);
    const testkit::Verdict check = testkit::CheckExt(restored);
    EXPECT_TRUE(check.ok) << check.output;
    const std::uint32_t bs = testkit::ExtBlockSize(restored);
    const std::vector<std::uint8_t> head = testkit::ReadBytes(restored, std::stoull(block) * bs + 4, 4);
    EXPECT_EQ(head[0] | head[1] << 8 | head[2] << 16 | head[3] << 24, c.storedCount - 1);
  }
}

}  // namespace
}  // namespace resizer::ext_restore_test

namespace resizer::ext_restore_test {
namespace {

// The backup as the engine runs it (the walk set up, done by the incremental
// hash, then the bitmaps) and the fix-up as the engine runs it.
TEST_F(ExtRestore, BackupAndFixUpThroughTheOperations) {
  const BackupVolume& v = BackupVolumes()[3];
  const fs::path image = Image(v);
  TableVisitor visitor({{u"7/drop", kFilterLeaveOut}, {u"7/maybe", kFilterLeaveOut}});
  Bitmap used, hashed, unchanged, metadata, starts, filter;
  std::vector<std::uint8_t> digests;
  {
    testkit::ImageDisk disk(image);
    PartitionParameters record = testkit::PlaceRecord(&disk, 0, kVolumeBytes / 512);
    record.candidateKinds = kExtKinds;
    FileFilterArg filterArg{&filter};
    Operation op;
    op.flags = kOpUpdateSnapshot;
    op.source = &record;
    op.destination = &record;
    op.bitmap = &used;
    op.hashArgs[0] = reinterpret_cast<std::uintptr_t>(&hashed);
    op.hashArgs[1] = reinterpret_cast<std::uintptr_t>(&digests);
    op.hashArgs[2] = reinterpret_cast<std::uintptr_t>(&unchanged);
    op.fsBitmapArgs[0] = reinterpret_cast<std::uintptr_t>(&metadata);
    op.fsBitmapArgs[1] = reinterpret_cast<std::uintptr_t>(&starts);
    op.visitor = &visitor;
    op.fileFilter = &filterArg;
    op.startId = 7;
    op.hashOption = 4;
    ASSERT_EQ(testkit::ThrownCode([&] { op.Execute(); }), 0u);
  }
  // Digests only of kept files.
  EXPECT_TRUE(hashed.IsSet(std::stoul(StatField(image, "keep/big.bin", "Inode")) - 1));
  EXPECT_FALSE(hashed.IsSet(std::stoul(StatField(image, "drop/c.txt", "Inode")) - 1));
  const fs::path restored = CopyBlocks(image, used);
  {
    testkit::ImageDisk disk(restored);
    PartitionParameters record = testkit::PlaceRecord(&disk, 0, kVolumeBytes / 512);
    record.candidateKinds = kExtKinds;
    FileFilterArg filterArg{&filter};
    Operation op;
    TargetParameters target;
    target.kind = kFSExt4;  // the kind the backup recorded
    op.flags = kOpFixDetectedFileSystem;
    op.target = &target;
    op.source = &record;
    op.fileFilter = &filterArg;
    ASSERT_EQ(testkit::ThrownCode([&] { op.Execute(); }), 0u);
  }
  const testkit::Verdict check = testkit::CheckExt(restored);
  EXPECT_TRUE(check.ok) << check.output;
  std::map<std::string, std::string> want;
  for (const char* name : {"keep/a.txt", "keep/big.bin", "keep/hard", "keep/deep/d1/d2/f"})
    want[name] = BackupTreeFiles().at(name);
  for (int i = 0; i < kManyFiles; ++i) want[ManyName(i)] = BackupTreeFiles().at(ManyName(i));
  want["maybe2/z.txt"] = BackupTreeFiles().at("maybe2/z.txt");
  EXPECT_EQ(Differences(testkit::ExtFiles(restored), want), "");
}

}  // namespace
}  // namespace resizer::ext_restore_test

namespace resizer::ext_restore_test {
namespace {

std::string Uuid(const fs::path& volume) {
  const std::string dump = testkit::Run({"dumpe2fs", "-h", volume.string()}).out;
  std::smatch m;
  return std::regex_search(dump, m, std::regex("Filesystem UUID:\\s*(\\S+)")) ? m[1].str() : std::string();
}

// A volume with multiple-mount protection: its block belongs to no file but
// is saved and kept by every kind of backup and restore, and a new UUID
// reseals it.
TEST_F(ExtRestore, TheMultipleMountBlockIsKeptAndResealed) {
  const fs::path image = dir_->path() / "mmp.img";
  testkit::MakeExt(image, kVolumeBytes, {"-t", "ext4", "-b", "4096", "-O", "mmp,metadata_csum"}, dir_->path() / "tree");
  ASSERT_TRUE(testkit::CheckExt(image).ok);
  for (const bool filtered : {false, true}) {
    for (const bool newUuid : {false, true}) {
      SCOPED_TRACE(std::string(filtered ? "filtered" : "hashed whole") + (newUuid ? ", new UUID" : ""));
      TableVisitor visitor({{u"7/drop", kFilterLeaveOut}});
      Bitmap blocks, filter;
      if (filtered)
        Backup(image, &visitor, blocks, filter);
      else
        blocks = HashedBlocks(image);
      TargetParameters target;
      target.newSerial = newUuid ? 1 : 0;
      const fs::path restored = Restore(image, blocks, filtered ? &filter : nullptr, target);
      const testkit::Verdict check = testkit::CheckExt(restored);
      EXPECT_TRUE(check.ok) << check.output;
    }
  }
}

// A volume whose orphan list holds a file unlinked while open: the hash
// keeps none of its blocks, so the whole restore drops it instead of leaving
// the kernel a deletion to finish over blocks that were never restored.
TEST_F(ExtRestore, AnOrphanIsDroppedByTheWholeRestore) {
  const fs::path image = dir_->path() / "orphan.img";
  fs::copy_file(Image(BackupVolumes()[1]), image, fs::copy_options::overwrite_existing);
  const std::string number = [&] {
    const std::string out = testkit::Debugfs(image, "stat /drop/c.txt");
    std::smatch m;
    return std::regex_search(out, m, std::regex("Inode: (\\d+)")) ? m[1].str() : std::string();
  }();
  ASSERT_FALSE(number.empty());
  for (const std::string& request : {std::string("unlink /drop/c.txt"), "sif <" + number + "> links_count 0",
                                    "ssv last_orphan " + number})
    testkit::Debugfs(image, request, true);
  const fs::path restored = Restore(image, HashedBlocks(image), nullptr);
  const testkit::Verdict check = testkit::CheckExt(restored);
  EXPECT_TRUE(check.ok) << check.output;
  std::map<std::string, std::string> want = BackupTreeFiles();
  want.erase("drop/c.txt");
  want["drop/hard2"] = want["keep/hard"];
  EXPECT_EQ(Differences(testkit::ExtFiles(restored), want), "");
}

// A restore that asks for a new UUID: with group checksums the descriptors
// change, with metadata_csum every checksum of the volume does.
TEST_F(ExtRestore, NewUuidRebuildsTheChecksumsThatDependOnIt) {
  for (const BackupVolume& v : BackupVolumes()) {
    for (const bool filtered : {false, true}) {
      SCOPED_TRACE(std::string(v.name) + (filtered ? " filtered" : " whole"));
      TableVisitor visitor({{u"7/drop", kFilterLeaveOut}});
      Bitmap blocks, filter;
      Backup(Image(v), filtered ? &visitor : nullptr, blocks, filter);
      TargetParameters target;
      target.newSerial = 1;
      const fs::path restored = Restore(Image(v), blocks, filtered ? &filter : nullptr, target);
      const testkit::Verdict check = testkit::CheckExt(restored);
      EXPECT_TRUE(check.ok) << check.output;
      EXPECT_NE(Uuid(restored), Uuid(Image(v)));
      EXPECT_FALSE(Uuid(restored).empty());
      std::map<std::string, std::string> want = BackupTreeFiles();
      if (filtered) {
        want.erase("drop/c.txt");
        want.erase("drop/sub/s.txt");
      } else {
        want["drop/hard2"] = want["keep/hard"];
      }
      EXPECT_EQ(Differences(testkit::ExtFiles(restored), want), "");
    }
  }
}

}  // namespace
}  // namespace resizer::ext_restore_test

namespace resizer::ext_restore_test {
namespace {

// A file with more kept names than its link count says: the fix-up cannot
// tell which count is right and refuses the volume.
TEST_F(ExtRestore, LinkCountBelowTheKeptNamesIsRefused) {
  const fs::path image = dir_->path() / "links.img";
  fs::copy_file(Image(BackupVolumes()[2]), image, fs::copy_options::overwrite_existing);
  testkit::Debugfs(image, "sif /keep/hard links_count 1", true);
  TableVisitor visitor({{u"7/maybe2", kFilterLeaveOut}});
  Bitmap blocks, filter;
  Backup(image, &visitor, blocks, filter);
  EXPECT_EQ(testkit::ThrownCode([&] { Restore(image, blocks, &filter); }), Msg::Id::ResizerInconsistentLinkCount);
}

}  // namespace
}  // namespace resizer::ext_restore_test
