// Restores of ext volumes made by mke2fs -d: only the blocks of the handed-out
// bitmap are copied into a zeroed image, FixAfterRestore runs on it, and
// e2fsck -fn must find it clean with every kept file byte for byte (debugfs
// rdump). A filtered restore must leave the files left out gone, their blocks
// free (debugfs testb), and the link and attribute reference counts of what
// stays lowered to what remains.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "core/resizer/ext/tests/ext_backup_fixture.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"
#include "testing/thrown_code.h"
#include "testing/fixture_cache.h"

namespace resizer::ext_restore_test {
namespace {

namespace fs = std::filesystem;
using namespace ext_tests;

class ExtRestore : public ExtBackupFixture {
 protected:
  // The used blocks the incremental hash's walk hands out, without what the
  // restore's fix-up rebuilds.
  static Bitmap HashedBlocks(const fs::path& image) {
    testkit::ImageDisk disk(image);
    std::unique_ptr<FSProcessor> p = Open(disk);
    p->SetKeepRebuildableBlocks(false);
    Bitmap inodes, unchanged, blocks;
    std::vector<std::uint8_t> digests;
    const std::uintptr_t args[3] = {reinterpret_cast<std::uintptr_t>(&inodes),
                                    reinterpret_cast<std::uintptr_t>(&digests),
                                    reinterpret_cast<std::uintptr_t>(&unchanged)};
    p->GetIncrementalHash(args);
    p->GetBitmap(blocks);
    return blocks;
  }
  // The walk with `visitor` (its filter into `filter`) when given, else the
  // hash's used blocks.
  static Bitmap BackedUpBlocks(const fs::path& image, BackupFileFilter* visitor, Bitmap& filter) {
    if (!visitor) return HashedBlocks(image);
    Bitmap blocks;
    Backup(image, visitor, blocks, filter);
    return blocks;
  }
  // A backup of `image` (whole, or leaving 7/drop out) restored with or
  // without a new UUID: e2fsck finds it clean and every kept file is there.
  static void ExpectCleanRestore(const fs::path& image, bool filtered, bool newUuid);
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

// Gives users[1..] the extended-attribute block of users[0] (one of 600
// bytes set on it), with `storedCount` references stored; returns its number.
std::string ShareAttributeBlock(const fs::path& image, const fs::path& work, const std::vector<std::string>& users,
                                int storedCount) {
  const fs::path value = work / "value";
  testkit::WriteFile(value, Pattern(600, 9));
  testkit::Debugfs(image, "ea_set -f " + value.string() + " /" + users[0] + " user.big", true);
  const std::string block = StatField(image, users[0], "File ACL");
  EXPECT_NE(block, "0");
  for (std::size_t i = 1; i < users.size(); ++i) {
    const std::uint64_t count = std::stoull(StatField(image, users[i], "Blockcount"));
    testkit::Debugfs(image, "sif /" + users[i] + " file_acl " + block, true);
    testkit::Debugfs(image, "sif /" + users[i] + " blocks " + std::to_string(count + 2), true);
  }
  testkit::Debugfs(image, "zap_block -o 4 -l 1 -p " + std::to_string(storedCount) + " " + block, true);
  return block;
}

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
    testkit::CopyImage(Image(BackupVolumes()[2]), image);
    const std::string block = ShareAttributeBlock(image, dir_->path(), users, c.storedCount);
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
      Bitmap filter;
      const Bitmap blocks = BackedUpBlocks(image, filtered ? &visitor : nullptr, filter);
      TargetParameters target;
      target.newSerial = newUuid ? 1 : 0;
      const fs::path restored = Restore(image, blocks, filtered ? &filter : nullptr, target);
      const testkit::Verdict check = testkit::CheckExt(restored);
      EXPECT_TRUE(check.ok) << check.output;
    }
  }
}

void ExtRestore::ExpectCleanRestore(const fs::path& image, bool filtered, bool newUuid) {
  TableVisitor visitor({{u"7/drop", kFilterLeaveOut}});
  Bitmap blocks, filter;
  Backup(image, filtered ? &visitor : nullptr, blocks, filter);
  TargetParameters target;
  target.newSerial = newUuid ? 1 : 0;
  const fs::path restored = Restore(image, blocks, filtered ? &filter : nullptr, target);
  const testkit::Verdict check = testkit::CheckExt(restored);
  EXPECT_TRUE(check.ok) << check.output;
  if (newUuid) {
    EXPECT_NE(Uuid(restored), Uuid(image));
    EXPECT_FALSE(Uuid(restored).empty());
  }
  std::map<std::string, std::string> want = BackupTreeFiles();
  if (filtered) {
    want.erase("drop/c.txt");
    want.erase("drop/sub/s.txt");
  } else {
    want["drop/hard2"] = want["keep/hard"];
  }
  EXPECT_EQ(Differences(testkit::ExtFiles(restored), want), "");
}

// A restore that asks for a new UUID: with group checksums the descriptors
// change, with metadata_csum every checksum of the volume does.
TEST_F(ExtRestore, NewUuidRebuildsTheChecksumsThatDependOnIt) {
  for (const BackupVolume& v : BackupVolumes()) {
    for (const bool filtered : {false, true}) {
      SCOPED_TRACE(std::string(v.name) + (filtered ? " filtered" : " whole"));
      ExpectCleanRestore(Image(v), filtered, true);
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
  testkit::CopyImage(Image(BackupVolumes()[2]), image);
  testkit::Debugfs(image, "sif /keep/hard links_count 1", true);
  TableVisitor visitor({{u"7/maybe2", kFilterLeaveOut}});
  Bitmap blocks, filter;
  Backup(image, &visitor, blocks, filter);
  EXPECT_EQ(testkit::ThrownCode([&] { Restore(image, blocks, &filter); }), Msg::Id::ResizerInconsistentLinkCount);
}

}  // namespace
}  // namespace resizer::ext_restore_test

namespace resizer::ext_restore_test {
namespace {

// A fix-up that refuses the volume has written nothing: every check (link
// counts, attribute references) comes before the first directory block or
// table it would change. Each case leaves a file out, so the root folder
// would change before the refusal.
TEST_F(ExtRestore, ARefusedFixUpWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    Common::MessageId error;
  };
  const Case cases[] = {
      {"link count below the kept names",
       [](const fs::path& image) { testkit::Debugfs(image, "sif /keep/hard links_count 1", true); },
       Msg::Id::ResizerInconsistentLinkCount},
      {"attribute references below the kept users",
       [&](const fs::path& image) {
         ShareAttributeBlock(image, dir_->path(), {"keep/a.txt", "maybe/x/y.txt", "drop/c.txt"}, 1);
       },
       Msg::Id::ResizerInconsistentLinkCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = dir_->path() / "refused.img";
    testkit::CopyImage(Image(BackupVolumes()[3]), image);
    c.damage(image);
    TableVisitor visitor({{u"7/maybe2", kFilterLeaveOut}});
    Bitmap blocks, filter;
    Backup(image, &visitor, blocks, filter);
    const fs::path restored = CopyBlocks(image, blocks);
    const std::vector<std::uint8_t> before = testkit::ReadFile(restored);
    {
      testkit::ImageDisk disk(restored);
      std::unique_ptr<FSProcessor> p = Open(disk);
      FileFilterArg arg{&filter};
      p->SetFileFilterBitmap(&arg);
      EXPECT_EQ(testkit::ThrownCode([&] { p->FixAfterRestore({}); }), c.error);
    }
    EXPECT_TRUE(testkit::ReadFile(restored) == before) << "the refused fix-up changed the volume";
  }
}

// The orphan list of a volume backed up live: a file unlinked while open
// (no links) and one whose truncation was not finished (links kept) chained
// through their deletion times. The restore drops the first, keeps the
// second without the chain's link in its deletion time and empties the list;
// whole or filtered, e2fsck finds it clean.
TEST_F(ExtRestore, TheOrphanListIsSettledByTheRestore) {
  const fs::path image = dir_->path() / "orphan.img";
  testkit::CopyImage(Image(BackupVolumes()[1]), image);
  const std::string deleted = StatField(image, "drop/c.txt", "Inode");
  const std::string truncating = StatField(image, "keep/a.txt", "Inode");
  ASSERT_FALSE(deleted.empty());
  for (const std::string& request : {std::string("unlink /drop/c.txt"), "sif <" + deleted + "> links_count 0",
                                    "sif <" + truncating + "> dtime " + deleted, "ssv last_orphan " + truncating})
    testkit::Debugfs(image, request, true);
  for (const bool filtered : {false, true}) {
    SCOPED_TRACE(filtered ? "filtered" : "whole");
    TableVisitor visitor({{u"7/maybe2", kFilterLeaveOut}});
    Bitmap filter;
    const Bitmap blocks = BackedUpBlocks(image, filtered ? &visitor : nullptr, filter);
    const fs::path restored = Restore(image, blocks, filtered ? &filter : nullptr);
    const testkit::Verdict check = testkit::CheckExt(restored);
    EXPECT_TRUE(check.ok) << check.output;
    EXPECT_EQ(StatField(restored, "keep/a.txt", "Links"), "1");
    std::map<std::string, std::string> want = BackupTreeFiles();
    want.erase("drop/c.txt");
    if (filtered) want.erase("maybe2/z.txt");
    want["drop/hard2"] = want["keep/hard"];
    EXPECT_EQ(Differences(testkit::ExtFiles(restored), want), "");
  }
}

// A file whose truncation the orphan list left pending keeps its blocks past
// its size on the volume backed up; the restore finishes the truncation as
// e2fsck does (its copy of the same volume is the reference): block maps cut
// inside the single indirect block or above it, extents shortened or the
// tree emptied. The backup leaves out the blocks the truncation frees;
// e2fsck finds the restore clean, the free counts are the ones e2fsck
// leaves, and the file holds its first bytes only.
TEST_F(ExtRestore, APendingTruncationIsFinished) {
  const struct {
    std::size_t volume;  // of BackupVolumes()
    std::uint64_t size;
  } cases[] = {
      {1, 102400},  // ext3, 1 KiB blocks: the double indirect tree goes, the single one is cut
      {1, 5000},    // both indirect trees go
      {2, 102400},  // extents, the extent shortened
      {3, 5000},    // extents with checksums, 4 KiB blocks
      {2, 0},       // the whole tree goes
  };
  const auto superField = [](const fs::path& image, const std::string& field) {
    const std::string out = testkit::Run({"dumpe2fs", "-h", image.string()}).out;
    std::smatch m;
    return std::regex_search(out, m, std::regex(field + ":\\s*(\\d+)")) ? m[1].str() : std::string();
  };
  for (const auto& c : cases) {
    const BackupVolume& v = BackupVolumes()[c.volume];
    SCOPED_TRACE(std::string(v.name) + " to " + std::to_string(c.size));
    const fs::path image = dir_->path() / "truncating.img";
    testkit::CopyImage(Image(v), image);
    const std::string inode = StatField(image, "keep/big.bin", "Inode");
    ASSERT_FALSE(inode.empty());
    testkit::Debugfs(image, "sif <" + inode + "> size " + std::to_string(c.size), true);
    testkit::Debugfs(image, "ssv last_orphan " + inode, true);
    const fs::path reference = dir_->path() / "reference.img";
    testkit::CopyImage(image, reference);
    const testkit::RunResult fixed = testkit::Run({"e2fsck", "-fy", reference.string()});
    ASSERT_LE(fixed.exitCode, 1) << fixed.out << fixed.err;
    ASSERT_NE(fixed.out.find("Truncating orphaned inode"), std::string::npos) << fixed.out;

    Bitmap filter;
    const Bitmap saved = BackedUpBlocks(image, nullptr, filter);
    // The backup leaves out the data blocks the truncation frees.
    const std::vector<std::uint32_t> kept = BlocksOf(reference, "keep/big.bin");
    std::string savedFreed;
    for (const std::uint32_t b : BlocksOf(image, "keep/big.bin"))
      if (std::find(kept.begin(), kept.end(), b) == kept.end() && saved.IsSet(b)) savedFreed += " " + std::to_string(b);
    EXPECT_EQ(savedFreed, "");
    const fs::path restored = Restore(image, saved, nullptr);
    const testkit::Verdict check = testkit::CheckExt(restored);
    EXPECT_TRUE(check.ok) << check.output;
    for (const char* field : {"Free blocks", "Free inodes"})
      EXPECT_EQ(superField(restored, field), superField(reference, field)) << field;
    EXPECT_EQ(StatField(restored, "keep/big.bin", "Blockcount"), StatField(reference, "keep/big.bin", "Blockcount"));
    std::map<std::string, std::string> want = BackupTreeFiles();
    want["keep/big.bin"].resize(c.size);
    want["drop/hard2"] = want["keep/hard"];
    EXPECT_EQ(Differences(testkit::ExtFiles(restored), want), "");
  }
}

// A file in 3-block pieces has an extent tree with a leaf block; its size
// is cut inside the leaf's last extent, which the restore only shortens:
// the leaf is written back (else it would still map the freed block) and
// e2fsck finds the restore clean with the file's first bytes.
TEST_F(ExtRestore, APendingTruncationShortensAnExtentInATreeLeaf) {
  const fs::path image = dir_->path() / "leaf.img";
  testkit::RunOk({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", image.string(), "16M"});
  // The free runs, held while the file is written into 3-block holes.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> free =
      DumpedRanges(testkit::RunOk({"dumpe2fs", image.string()}), std::regex("Free blocks: ([0-9, -]+)"));
  std::uint64_t window = 0;
  for (const auto& [first, count] : free)
    if (count >= 400) {
      window = first + 100;
      break;
    }
  ASSERT_NE(window, 0u);
  std::string bytes(30 * 1024, 'x');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
  testkit::WriteFile(dir_->path() / "pieces.bin", bytes.data(), bytes.size());
  std::ostringstream script;
  for (const auto& [first, count] : free) script << "setb " << first << " " << count << "\n";
  for (int k = 0; k < 10; ++k) script << "freeb " << window + 4 * k << " 3\n";
  script << "write " << (dir_->path() / "pieces.bin").string() << " /pieces.bin\n";
  for (const auto& [first, count] : free) script << "freeb " << first << " " << count << "\n";
  testkit::WriteFile(dir_->path() / "pieces.debugfs", script.str().data(), script.str().size());
  testkit::RunOk({"debugfs", "-w", "-f", (dir_->path() / "pieces.debugfs").string(), image.string()});
  ASSERT_NE(testkit::Debugfs(image, "stat /pieces.bin").find("(ETB0)"), std::string::npos)
      << "the file's extent tree has no leaf block";
  const std::uint64_t size = 27 * 1024 - 100;
  const std::string inode = StatField(image, "pieces.bin", "Inode");
  testkit::Debugfs(image, "sif <" + inode + "> size " + std::to_string(size), true);
  testkit::Debugfs(image, "ssv last_orphan " + inode, true);
  Bitmap filter;
  const fs::path restored = Restore(image, BackedUpBlocks(image, nullptr, filter), nullptr);
  const testkit::Verdict check = testkit::CheckExt(restored);
  EXPECT_TRUE(check.ok) << check.output;
  EXPECT_EQ(testkit::ExtFiles(restored)["pieces.bin"], bytes.substr(0, size));
}

// A metadata_csum volume whose checksums start from a stored seed that no
// longer matches its UUID (changed by tune2fs): every restore, with or
// without a new UUID, leaves checksums e2fsck accepts.
TEST_F(ExtRestore, AStoredChecksumSeedIsUsed) {
  const fs::path image = dir_->path() / "seed.img";
  testkit::MakeExt(image, kVolumeBytes, {"-t", "ext4", "-b", "4096", "-O", "metadata_csum,metadata_csum_seed"},
                   dir_->path() / "tree");
  testkit::RunOk({"tune2fs", "-U", "random", image.string()});
  ASSERT_TRUE(testkit::CheckExt(image).ok);
  for (const bool filtered : {false, true}) {
    for (const bool newUuid : {false, true}) {
      SCOPED_TRACE(std::string(filtered ? "filtered" : "whole") + (newUuid ? ", new UUID" : ""));
      ExpectCleanRestore(image, filtered, newUuid);
    }
  }
}

}  // namespace
}  // namespace resizer::ext_restore_test

namespace resizer::ext_restore_test {
namespace {

// Meta block groups after a classic table of one block (first_meta_bg 1, 16
// descriptors a block): group 49 has a superblock copy and is the second
// group of the meta group 48..63, so the block after its superblock holds
// that meta group's descriptor block, not the classic table. After a
// restore every copy of a meta group's descriptor block (dumpe2fs's "Group
// descriptor at") is the same.
TEST_F(ExtRestore, MetaGroupDescriptorCopiesBesideBackupSuperblocksStay) {
  const fs::path image = dir_->path() / "meta-classic.img";
  testkit::MakeExt(image, kVolumeBytes, {"-t", "ext4", "-b", "1024", "-g", "256", "-O", "meta_bg,^resize_inode"},
                   dir_->path() / "tree");
  testkit::Debugfs(image, "ssv first_meta_bg 1", true);
  // Group 15's meta copy is no descriptor block any more: e2fsck frees it.
  const testkit::RunResult fixed = testkit::Run({"e2fsck", "-fy", image.string()});
  ASSERT_LE(fixed.exitCode, 1) << fixed.out << fixed.err;
  const std::string header = testkit::RunOk({"dumpe2fs", "-h", image.string()});
  ASSERT_NE(header.find("First meta block group:   1"), std::string::npos) << header;
  for (const bool filtered : {false, true}) {
    SCOPED_TRACE(filtered ? "filtered" : "whole");
    std::map<std::u16string, std::int32_t> answers = {{u"7/drop", kFilterLeaveOut}};
    TableVisitor visitor(answers);
    Bitmap blocks, filter;
    Backup(image, filtered ? &visitor : nullptr, blocks, filter);
    const fs::path restored = Restore(image, blocks, filtered ? &filter : nullptr);
    const testkit::Verdict check = testkit::CheckExt(restored);
    EXPECT_TRUE(check.ok) << check.output;
    EXPECT_EQ(testkit::ExtFiles(restored).at("keep/big.bin"), BackupTreeFiles().at("keep/big.bin"));
    const std::string dump = testkit::RunOk({"dumpe2fs", restored.string()});
    const std::regex at("Group (\\d+):[^\\n]*\\n[^\\n]*Group descriptor at (\\d+)");
    std::map<std::uint32_t, std::string> firstCopy;  // meta group -> its descriptor block
    int compared = 0;
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), at); it != std::sregex_iterator(); ++it) {
      const std::uint32_t group = static_cast<std::uint32_t>(std::stoul((*it)[1]));
      if (group < 16) continue;  // the classic table's groups
      const std::vector<std::uint8_t> bytes = testkit::ReadBytes(restored, std::stoull((*it)[2]) * 1024, 1024);
      const auto [slot, fresh] = firstCopy.emplace(group / 16, std::string(bytes.begin(), bytes.end()));
      if (!fresh) {
        EXPECT_TRUE(slot->second == std::string(bytes.begin(), bytes.end())) << "copy in group " << group;
        ++compared;
      }
    }
    EXPECT_EQ(compared, 6) << dump.substr(0, 3000);
  }
}

}  // namespace
}  // namespace resizer::ext_restore_test
