// ext3/ext4 volumes whose journal needs recovery: debugfs logs a change as
// committed transactions (with a block written twice, a revoked block, an
// escaped block and a transaction that never committed) and leaves the
// volume needing recovery. Whatever our resizer makes of it is judged against
// a copy recovered by e2fsck -fy: e2fsck -fn clean, no needs_recovery, every
// file (debugfs rdump) byte-identical. A journal that cannot be followed
// refuses the volume with its image's sha256 unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "core/resizer/ext/tests/ext_test_kinds.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/block_remap.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer_ext_ids.h"
#include "testing/ext_images.h"
#include "testing/fixture_cache.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace resizer::ext_journal_test {
namespace {

namespace fs = std::filesystem;
using namespace ext_tests;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMiBSectors = kMiB / 512;
constexpr std::uint64_t kGap = kMiBSectors;  // the volume's first sector in every image
constexpr std::uint64_t kVolumeMiB = 24;
const std::string kJournalMagic = "\xC0\x3B\x39\x98";

std::uint64_t FirstNumber(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("(\\d+)"))) return 0;
  return std::stoull(m[1]);
}

// What a journal of a volume holds, as logdump reports it.
struct JournalLayout {
  std::uint64_t firstDescriptor = 0;  // journal block numbers
  std::uint64_t firstCommit = 0;
  std::uint64_t firstData = 0;
};

JournalLayout ReadLayout(const fs::path& volume) {
  const std::string dump = testkit::Debugfs(volume, "logdump");
  JournalLayout j;
  std::smatch m;
  if (std::regex_search(dump, m, std::regex("type 1 \\(descriptor block\\) at block (\\d+)")))
    j.firstDescriptor = std::stoull(m[1]);
  if (std::regex_search(dump, m, std::regex("type 2 \\(commit block\\) at block (\\d+)")))
    j.firstCommit = std::stoull(m[1]);
  if (std::regex_search(dump, m, std::regex("logged at journal block (\\d+)"))) j.firstData = std::stoull(m[1]);
  return j;
}

// Flips bits of one byte of journal block `journalBlock`.
void DamageJournal(const fs::path& volume, std::uint64_t journalBlock, std::size_t offset, std::uint8_t mask) {
  const std::uint64_t block = FirstNumber(testkit::Debugfs(volume, "bmap <8> " + std::to_string(journalBlock)));
  const std::uint64_t at = block * testkit::ExtBlockSize(volume) + offset;
  std::uint8_t byte = testkit::ReadBytes(volume, at, 1)[0];
  byte ^= mask;
  testkit::WriteBytes(volume, at, &byte, 1);
}

std::uint32_t Be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Turns a journal without checksums (64bit tags of 12 bytes) into one with
// version 1 commit checksums: the compat flag in its superblock and, in every
// commit block, type 1 (CRC-32), size 4 and the CRC-32 (MSB first, from
// 0xFFFFFFFF, not inverted) of the transaction's descriptor and logged
// blocks. With `spoil` the first commit's checksum is off by one bit.
void UseCommitCrc32(const fs::path& volume, bool spoil) {
  const std::uint32_t blockSize = testkit::ExtBlockSize(volume);
  std::vector<std::uint64_t> journal;
  {
    std::stringstream list(testkit::Debugfs(volume, "blocks <8>"));
    for (std::uint64_t b; list >> b;) journal.push_back(b);
  }
  const auto read = [&](std::uint64_t k) { return testkit::ReadBytes(volume, journal.at(k) * blockSize, blockSize); };
  const auto crc32 = [](std::uint32_t crc, const std::vector<std::uint8_t>& data) {
    for (std::uint8_t byte : data) {
      crc ^= std::uint32_t{byte} << 24;
      for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
  };
  std::vector<std::uint8_t> jsb = read(0);
  jsb[39] |= 0x1;
  testkit::WriteBytes(volume, journal[0] * blockSize, jsb.data(), jsb.size());
  std::uint32_t sequence = Be32(jsb, 24), crc = 0xFFFFFFFF;
  bool first = true;
  for (std::uint64_t k = Be32(jsb, 28); k < journal.size();) {
    std::vector<std::uint8_t> block = read(k);
    if (Be32(block, 0) != 0xC03B3998u || Be32(block, 8) != sequence) break;
    const std::uint32_t type = Be32(block, 4);
    if (type == 1) {
      crc = crc32(crc, block);
      std::size_t at = 12;
      for (bool last = false; !last && at + 12 <= blockSize;) {
        const std::uint16_t flags = static_cast<std::uint16_t>(block[at + 6] << 8 | block[at + 7]);
        crc = crc32(crc, read(++k));
        at += 12 + ((flags & 0x2) ? 0 : 16);
        last = (flags & 0x8) != 0;
      }
    } else if (type == 2) {
      block[12] = 1;
      block[13] = 4;
      const std::uint32_t value = crc ^ ((spoil && first) ? 1u : 0u);
      for (int i = 0; i < 4; ++i) block[16 + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
      testkit::WriteBytes(volume, journal[k] * blockSize, block.data(), block.size());
      crc = 0xFFFFFFFF;
      first = false;
      ++sequence;
    }
    ++k;
  }
  EXPECT_GT(sequence, Be32(jsb, 24));
  EXPECT_NE(testkit::RunOk({"dumpe2fs", "-h", volume.string()}).find("journal_checksum "), std::string::npos);
}

std::string HeaderField(const fs::path& volume, const std::string& field) {
  const std::string header = testkit::RunOk({"dumpe2fs", "-h", volume.string()});
  std::smatch m;
  if (!std::regex_search(header, m, std::regex(field + ":\\s+([^\\n]*)"))) return {};
  return m[1];
}

bool NeedsRecovery(const fs::path& volume) {
  return HeaderField(volume, "Filesystem features").find("needs_recovery") != std::string::npos;
}

class ExtJournal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir;
    const fs::path tree = *dir_ / "tree";
    for (int i = 0; i < 40; ++i) WriteFile(tree / "many" / ("file" + std::to_string(i)), Pattern(i * 301, i));
    WriteFile(tree / "big.bin", Pattern(kMiB + 77, 5));
    WriteFile(tree / "keep" / "note.txt", Pattern(5000, 6));
    WriteFile(*dir_ / "added.bin", Pattern(300000, 7));
    WriteFile(*dir_ / "note2.txt", Pattern(3000, 9));
    // Data that begins with the journal's magic: the journal keeps it escaped.
    WriteFile(*dir_ / "magic.bin", kJournalMagic + Pattern(9000, 8));
  }
  static void TearDownTestSuite() { delete dir_; }

  // A volume of kVolumeMiB made by mke2fs with `options`, whose journal (opened
  // with `openOptions`) holds committed transactions of a change that is not
  // applied: a new folder with two files (one beginning with the journal's
  // magic), a file removed, a file added to a folder that was there. The first transaction also
  // writes junk over a block of big.bin that the second revokes, and junk
  // over a block that the third writes again; a fourth, uncommitted one
  // writes junk over the first changed block.
  fs::path MakeJournaled(const std::string& name, const std::vector<std::string>& options,
                         const std::string& openOptions, bool revoke = true) {
    const fs::path volume = *dir_ / (name + ".vol");
    testkit::MakeExt(volume, kVolumeMiB * kMiB, options, *dir_ / "tree");
    const auto changed = testkit::ExtChangedBlocks(
        volume, {"mkdir /new", "write " + (*dir_ / "added.bin").string() + " /new/added.bin",
                 "write " + (*dir_ / "magic.bin").string() + " /new/magic.bin", "rm /many/file3", "mkdir /new/empty",
                 "write " + (*dir_ / "note2.txt").string() + " /keep/note2.txt"});
    EXPECT_GT(changed.size(), 10u);
    const std::uint32_t blockSize = testkit::ExtBlockSize(volume);
    const std::uint64_t victim = FirstNumber(testkit::Debugfs(volume, "bmap /big.bin 3"));
    EXPECT_NE(victim, 0u);
    const std::size_t half = changed.size() / 2;
    // (debugfs loses the commit block of a transaction that logs blocks and
    // revokes some when another follows: the revoke has one of its own.)
    testkit::ExtJournalTransaction first, revoking, second, unfinished;
    first.blocks.assign(changed.begin(), changed.begin() + static_cast<std::ptrdiff_t>(half));
    if (revoke) first.blocks.emplace_back(victim, Pattern(blockSize, 90));
    first.blocks.emplace_back(changed.back().first, Pattern(blockSize, 91));
    revoking.revoked.push_back(victim);
    second.blocks.assign(changed.begin() + static_cast<std::ptrdiff_t>(half), changed.end());
    unfinished.blocks.emplace_back(changed.front().first, Pattern(blockSize, 92));
    unfinished.commit = false;
    std::vector<testkit::ExtJournalTransaction> log = {first, revoking, second, unfinished};
    if (!revoke) log.erase(log.begin() + 1);
    testkit::WriteExtJournal(volume, log, openOptions);
    EXPECT_TRUE(NeedsRecovery(volume));
    const std::string dump = testkit::Debugfs(volume, "logdump");
    EXPECT_EQ(dump.find("revoke table") != std::string::npos, revoke) << dump;
    return volume;
  }

  // The files of the volume after e2fsck -fy recovered a copy of it.
  std::map<std::string, std::string> Recovered(const fs::path& volume) {
    const fs::path copy = *dir_ / "recovered.vol";
    testkit::CopyImage(volume, copy);
    const testkit::RunResult fixed = testkit::Run({"e2fsck", "-fy", copy.string()});
    EXPECT_LE(fixed.exitCode, 1) << fixed.out << fixed.err;
    EXPECT_FALSE(NeedsRecovery(copy));
    auto files = testkit::ExtFiles(copy);
    fs::remove(copy);
    return files;
  }

  fs::path PlaceInImage(const fs::path& volume, const std::string& name, std::uint64_t imageMiB) {
    const fs::path image = *dir_ / (name + ".img");
    testkit::MakeSparseFile(image, imageMiB * kMiB);
    testkit::CopyInto(image, kGap * 512, volume);
    return image;
  }

  using Run = ImageResize;

  static Run Resize(const fs::path& image, std::uint64_t start, std::uint64_t sectors,
                    const std::function<void(testkit::ImageDisk&)>& prepare = {}) {
    return ResizeOnImage(image, kGap, kVolumeMiB * kMiBSectors, start, sectors, prepare);
  }

  // The volume at `start` is clean for e2fsck, no longer needs recovery and
  // holds exactly `expected`.
  void ExpectRecoveredVolume(const fs::path& image, std::uint64_t start, std::uint64_t bytes,
                             const std::map<std::string, std::string>& expected) {
    const fs::path volume = *dir_ / "check.vol";
    testkit::CopyOut(image, start * 512, bytes, volume);
    const testkit::Verdict check = testkit::CheckExt(volume);
    EXPECT_TRUE(check.ok) << check.output;
    EXPECT_FALSE(NeedsRecovery(volume));
    EXPECT_EQ(HeaderField(volume, "Journal start"), "0");
    EXPECT_EQ(Differences(testkit::ExtFiles(volume), expected), "");
    fs::remove(volume);
  }

  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  static inline testkit::TempDir* dir_ = nullptr;
};

struct Journaled {
  const char* name;
  std::vector<std::string> options;
  const char* openOptions;  // journal_open: "-c" checksums version 3, "-c -v 2" version 2
  bool everyPlace;          // also copied elsewhere and moved over itself
  bool revoke;              // a transaction revokes a block logged before
};

const Journaled kJournaled[] = {
    {"ext4-csum-v3", {"-t", "ext4"}, "-c", true, true},
    {"ext4-no-csum", {"-t", "ext4"}, "", false, true},
    {"ext4-4k-csum-v3", {"-t", "ext4", "-b", "4096"}, "-c", false, true},
    // debugfs writes no revoke block that e2fsck accepts with checksums
    // version 2 (it finds the transaction corrupt): none there.
    {"ext4-csum-v2", {"-t", "ext4", "-O", "^metadata_csum"}, "-c -v 2", false, false},
    {"ext3", {"-t", "ext3"}, "", true, true},
    // The journal turned into one with version 1 commit checksums.
    {"ext4-commit-crc32", {"-t", "ext4"}, "crc32", false, true},
};

TEST_F(ExtJournal, ResizesTheRecoveredVolume) {
  for (const Journaled& c : kJournaled) {
    SCOPED_TRACE(c.name);
    const bool crc32 = std::string(c.openOptions) == "crc32";
    const fs::path volume = MakeJournaled(c.name, c.options, crc32 ? "" : c.openOptions, c.revoke);
    if (crc32) UseCommitCrc32(volume, false);
    const auto expected = Recovered(volume);
    // The oracle saw the whole change: the new files, the one removed, big.bin intact.
    ASSERT_EQ(expected.count("new/magic.bin"), 1u);
    EXPECT_EQ(expected.at("new/magic.bin").substr(0, 4), kJournalMagic);
    EXPECT_EQ(expected.count("many/file3"), 0u);
    EXPECT_EQ(expected.count("keep/note2.txt"), 1u);

    struct Place {
      const char* what;
      std::uint64_t imageMiB, start, sectors;
    };
    std::vector<Place> places = {
        {"grown in place", 42, kGap, 40 * kMiBSectors},
        {"shrunk in place", 26, kGap, 16 * kMiBSectors},
    };
    if (c.everyPlace) {
      places.push_back({"copied elsewhere and grown", 60, kGap + 26 * kMiBSectors, 30 * kMiBSectors});
      places.push_back({"moved over itself", 26, kGap + 4 * kMiBSectors, 20 * kMiBSectors});
    }
    for (const Place& p : places) {
      SCOPED_TRACE(p.what);
      const fs::path image = PlaceInImage(volume, c.name, p.imageMiB);
      const bool copy = p.start >= kGap + kVolumeMiB * kMiBSectors;
      const std::string source = copy ? testkit::Sha256File(volume) : "";
      const Run run = Resize(image, p.start, p.sectors);
      ASSERT_TRUE(run.detect.IsOk()) << std::hex << run.detect.GetCode();
      ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
      const std::uint64_t bytes = run.destination.fsSectors * 512;
      ExpectRecoveredVolume(image, p.start, bytes, expected);
      if (copy) {
        // A copy leaves its source, journal and all, as it was.
        const fs::path left = *dir_ / "left.vol";
        testkit::CopyOut(image, kGap * 512, kVolumeMiB * kMiB, left);
        EXPECT_EQ(testkit::Sha256File(left), source);
        fs::remove(left);
      }
      fs::remove(image);
    }
    fs::remove(volume);
  }
}

// A front cut of a volume whose journal needs recovery first writes the
// replayed blocks home, empties the journal and only then clears the
// recover flag. Stopped at any of those writes, the volume stays where it
// was and still needs recovery, and e2fsck's recovery brings every file
// back; stopped at the first, nothing was written.
TEST_F(ExtJournal, AFrontCutStoppedWhileTheJournalGoesHomeLeavesItToRecover) {
  const fs::path volume = MakeJournaled("stopped-cut", {"-t", "ext4"}, "-c");
  const auto expected = Recovered(volume);
  const fs::path image = PlaceInImage(volume, "stopped-cut", 26);
  const fs::path made = *dir_ / "stopped-cut-made.img";
  testkit::CopyImage(image, made);
  // One group of 8 MiB cut off the front.
  const std::uint64_t start = kGap + 8 * kMiBSectors, sectors = (kVolumeMiB - 8) * kMiBSectors;
  const Run whole = Resize(image, start, sectors);
  ASSERT_TRUE(whole.error.IsOk()) << std::hex << whole.error.GetCode();
  ExpectRecoveredVolume(image, start, whole.destination.fsSectors * 512, expected);
  // The writes up to the one that clears the flag in the primary superblock
  // (the volume's first sectors), that one included.
  std::vector<std::size_t> writes;
  for (std::size_t i = 0; i < whole.transfers.size(); ++i) {
    const testkit::Transfer& t = whole.transfers[i];
    if (t.op != Fdisk::kIoWrite) continue;
    writes.push_back(i);
    if (t.firstSector == kGap) break;
  }
  ASSERT_GE(writes.size(), 3u);
  ASSERT_EQ(whole.transfers[writes.back()].firstSector, kGap) << "no write cleared the flag";
  const std::string before = testkit::Sha256File(made);
  for (const std::size_t stop : {writes[0], writes[writes.size() / 2], writes[writes.size() - 2], writes.back()}) {
    SCOPED_TRACE("stopped at transfer " + std::to_string(stop));
    testkit::CopyImage(made, image);
    const Run run = Resize(image, start, sectors, [stop](testkit::ImageDisk& disk) { disk.Image().VanishAfter(stop); });
    EXPECT_TRUE(run.error.HasError());
    EXPECT_EQ(run.changed, stop != writes[0]);
    if (stop == writes[0]) EXPECT_EQ(testkit::Sha256File(image), before);
    const fs::path left = *dir_ / "left.vol";
    testkit::CopyOut(image, kGap * 512, kVolumeMiB * kMiB, left);
    EXPECT_TRUE(NeedsRecovery(left));
    EXPECT_EQ(Differences(Recovered(left), expected), "");
    fs::remove(left);
  }
  fs::remove(made);
  fs::remove(image);
  fs::remove(volume);
}

// A journal that needs recovery but logged nothing since it was emptied: the
// volume is taken as it is and loses the flag. A label is still refused
// while the flag is on disk.
TEST_F(ExtJournal, EmptyLogNeedsNoReplay) {
  const fs::path volume = *dir_ / "empty-log.vol";
  testkit::MakeExt(volume, kVolumeMiB * kMiB, {"-t", "ext4"}, *dir_ / "tree");
  testkit::Debugfs(volume, "feature needs_recovery", true);
  ASSERT_TRUE(NeedsRecovery(volume));
  const auto expected = testkit::ExtFiles(volume);
  const fs::path image = PlaceInImage(volume, "empty-log", 42);
  {
    RegisterExtKinds();
    const std::string before = testkit::Sha256File(image);
    testkit::ImageDisk disk(image);
    PartitionParameters record = testkit::PlaceRecord(&disk, kGap, kVolumeMiB * kMiBSectors);
    record.candidateKinds = kExtKinds;
    TargetParameters target;
    target.setLabel = 1;
    std::copy_n(u"NEW", 3, target.label);
    bool changed = false;
    EXPECT_EQ(SetVolumeLabel(record, target, &changed).GetCode(), Msg::Id::ResizerUnfinishedTransactions);
    EXPECT_EQ(testkit::Sha256File(image), before);
  }
  const Run run = Resize(image, kGap, 40 * kMiBSectors);
  ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
  ExpectRecoveredVolume(image, kGap, run.destination.fsSectors * 512, expected);
  fs::remove(volume);
  fs::remove(image);
}

// Journals the replay cannot follow refuse the volume before anything is written.
TEST_F(ExtJournal, RefusesAJournalItCannotFollow) {
  struct Case {
    const char* name;
    const char* openOptions;
    std::function<void(const fs::path&)> damage;
  };
  const auto block = [](const fs::path& v) { return testkit::ExtBlockSize(v); };
  const Case cases[] = {
      {"journal superblock magic", "", [](const fs::path& v) { DamageJournal(v, 0, 0, 0xFF); }},
      {"descriptor checksum", "-c",
       [&](const fs::path& v) { DamageJournal(v, ReadLayout(v).firstDescriptor, block(v) - 5, 0x01); }},
      // With 64bit, a tag's home block above 2^32 (its high word at tag bytes 8 to 11).
      {"tag high block word", "", [](const fs::path& v) { DamageJournal(v, ReadLayout(v).firstDescriptor, 23, 0x01); }},
      {"commit checksum", "-c", [](const fs::path& v) { DamageJournal(v, ReadLayout(v).firstCommit, 60, 0x01); }},
      {"logged block checksum", "-c", [](const fs::path& v) { DamageJournal(v, ReadLayout(v).firstData, 100, 0x01); }},
      {"commit CRC-32", "", [](const fs::path& v) { UseCommitCrc32(v, true); }},
      // Not in e2fsck's checks, but never followed: a logged block whose home
      // is the journal's own superblock, a log start past the log's end, an
      // error the journal recorded.
      {"home block inside the journal", "",
       [&](const fs::path& v) {
         const std::uint64_t home = FirstNumber(testkit::Debugfs(v, "bmap <8> 0"));
         const std::uint64_t descriptor =
             FirstNumber(testkit::Debugfs(v, "bmap <8> " + std::to_string(ReadLayout(v).firstDescriptor)));
         const std::uint8_t word[4] = {static_cast<std::uint8_t>(home >> 24), static_cast<std::uint8_t>(home >> 16),
                                       static_cast<std::uint8_t>(home >> 8), static_cast<std::uint8_t>(home)};
         testkit::WriteBytes(v, descriptor * block(v) + 12, word, 4);
       }},
      {"log start past the end", "", [](const fs::path& v) { DamageJournal(v, 0, 28, 0x40); }},
      {"recorded error", "", [](const fs::path& v) { DamageJournal(v, 0, 35, 0x05); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path volume = MakeJournaled("damaged", {"-t", "ext4"}, c.openOptions);
    c.damage(volume);
    const fs::path image = PlaceInImage(volume, "damaged", 42);
    const std::string before = testkit::Sha256File(image);
    const Run run = Resize(image, kGap, 40 * kMiBSectors);
    ASSERT_TRUE(run.detect.IsOk()) << std::hex << run.detect.GetCode();
    EXPECT_EQ(run.error.GetCode(), Msg::Id::ResizerUnfinishedTransactions) << std::hex << run.error.GetCode();
    EXPECT_FALSE(run.changed);
    EXPECT_EQ(testkit::Sha256File(image), before);
    fs::remove(volume);
    fs::remove(image);
  }
}

// A clean volume (nothing to replay) whose journal superblock is damaged:
// e2fsck cannot proceed and the kernel would not mount it, so it is refused
// before anything is written, as a journal that cannot be followed is; a
// move would carry the damage to the new place and report success.
TEST_F(ExtJournal, RefusesACleanVolumeWhoseJournalSuperblockIsDamaged) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::size_t offset;  // in the journal superblock
    std::uint8_t mask;
  };
  const Case cases[] = {
      {"magic", {"-t", "ext4"}, 0, 0xFF},
      {"block kind", {"-t", "ext4"}, 7, 0x0C},
      {"block size", {"-t", "ext4"}, 14, 0x08},
      {"log longer than the journal", {"-t", "ext3"}, 16, 0x40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path volume = *dir_ / "clean.vol";
    testkit::MakeExt(volume, kVolumeMiB * kMiB, c.options, *dir_ / "tree");
    EXPECT_FALSE(NeedsRecovery(volume));
    DamageJournal(volume, 0, c.offset, c.mask);
    EXPECT_FALSE(testkit::CheckExt(volume).ok);
    const fs::path image = PlaceInImage(volume, "clean", 42);
    const std::string before = testkit::Sha256File(image);
    const Run run = Resize(image, kGap + 4 * kMiBSectors, (kVolumeMiB - 4) * kMiBSectors);
    const Common::Error& refused = run.detect.HasError() ? run.detect : run.error;
    EXPECT_EQ(refused.GetCode(), Msg::Id::ResizerCorruptInode) << std::hex << refused.GetCode();
    EXPECT_FALSE(refused.FindCode(Msg::Id::ExtJournalDamaged).IsOk());
    EXPECT_FALSE(run.changed);
    EXPECT_EQ(testkit::Sha256File(image), before);
    fs::remove(volume);
    fs::remove(image);
  }
}

// The journal-replay disk reads the replayed volume; its Commit makes the
// replay permanent as e2fsck's recovery does.
TEST_F(ExtJournal, ReplayDiskCommitsTheJournal) {
  const fs::path volume = MakeJournaled("replay-disk", {"-t", "ext4"}, "-c");
  const auto expected = Recovered(volume);
  std::string sequence;
  {
    const fs::path copy = *dir_ / "sequence.vol";
    testkit::CopyImage(volume, copy);
    testkit::Run({"e2fsck", "-fy", copy.string()});
    sequence = HeaderField(copy, "Journal sequence");
    fs::remove(copy);
  }
  const std::uint32_t blockSize = testkit::ExtBlockSize(volume);
  const std::uint64_t victim = FirstNumber(testkit::Debugfs(volume, "bmap /big.bin 3"));
  const auto homeBytes = testkit::ReadBytes(volume, victim * blockSize, blockSize);
  const std::string home(homeBytes.begin(), homeBytes.end());
  const fs::path image = PlaceInImage(volume, "replay-disk", 26);
  RegisterExtKinds();
  {
    testkit::ImageDisk disk(image);
    PartitionParameters record = testkit::PlaceRecord(&disk, kGap, kVolumeMiB * kMiBSectors);
    record.candidateKinds = kExtKinds;
    std::unique_ptr<Fdisk::SimpleDisk> replay;
    const Common::Error opened = OpenJournalReplayDisk(record, replay);
    ASSERT_TRUE(opened.IsOk()) << std::hex << opened.GetCode();
    ASSERT_NE(replay, nullptr);
    // The revoked block reads from home, not from the junk the journal holds.
    std::vector<std::uint8_t> read(blockSize);
    const std::uint64_t spb = blockSize / 512;
    ASSERT_TRUE(replay->IoOp(Fdisk::kIoRead, kGap + victim * spb, read.data(), spb).IsOk());
    EXPECT_EQ(std::string(read.begin(), read.end()), home);
    auto* journal = dynamic_cast<JournalReplayDisk*>(replay.get());
    ASSERT_NE(journal, nullptr);
    const Common::Error committed = journal->Commit();
    ASSERT_TRUE(committed.IsOk()) << std::hex << committed.GetCode();
  }
  const fs::path after = *dir_ / "committed.vol";
  testkit::CopyOut(image, kGap * 512, kVolumeMiB * kMiB, after);
  const testkit::Verdict check = testkit::CheckExt(after);
  EXPECT_TRUE(check.ok) << check.output;
  EXPECT_FALSE(NeedsRecovery(after));
  EXPECT_EQ(HeaderField(after, "Journal start"), "0");
  EXPECT_EQ(HeaderField(after, "Journal sequence"), sequence);
  EXPECT_EQ(Differences(testkit::ExtFiles(after), expected), "");
  fs::remove(after);
  fs::remove(volume);
  fs::remove(image);
}

}  // namespace
}  // namespace resizer::ext_journal_test
