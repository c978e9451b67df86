// The rule-based file filter: its wildcard match, its rules text, its
// decisions for items of a host folder, and a filtered copy of a real FAT
// partition that the FAT resizer walks with it (fsck.fat -n and mtools judge
// the copy).
#include "core/da_api/exclude_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/da_api/da_api.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/file/posix_dir.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "testing/fat_images.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/resizer_records.h"

namespace exclude_filter_test {
namespace {

using namespace resizer;

struct WildcardCase {
  const char16_t* rule;
  const char16_t* text;
  std::uint32_t flags;
  bool matches;
};

constexpr std::uint32_t kCase = kWildcardIgnoreCase;
constexpr std::uint32_t kPrefix = kWildcardIgnoreCase | kWildcardDirectoryPrefix;

TEST(ExcludeFilterMatch, WildcardTable) {
  const WildcardCase cases[] = {
      {u"*.tmp", u"x.tmp", kCase, true},
      {u"*.tmp", u"x.tmp.bak", kCase, false},
      {u"*.TMP", u"X.tmp", kCase, true},
      {u"*.TMP", u"x.tmp", 0, false},
      {u"a?", u"a", kCase, false},
      {u"a?", u"ab", kCase, true},
      {u"a?c", u"a\\c", kCase, false},  // '?' is never a separator
      {u"a**b", u"axyb", kCase, true},  // a run of stars is one star
      {u"a*", u"a", kCase, true},       // a star may match nothing
      {u"*", u"a\\b", kCase, false},    // a star does not cross a separator
      {u"a*b", u"a\\b", kCase, false},
      {u"", u"a", kPrefix, false},
      {u"a", u"", kPrefix, false},
      // A rule naming a directory: the directory itself and what lies below it.
      {u"\\Windows\\Temp", u"\\Windows\\Temp\\a.log", kPrefix, true},
      {u"\\Windows\\Temp", u"\\windows\\temp\\", kPrefix, true},
      {u"\\Windows\\Temp", u"\\Windows\\Temp2", kPrefix, false},
      {u"\\Windows\\Temp", u"\\Windows\\Temp\\a.log", kCase, false},
      {u"\\Windows\\Temp\\x", u"\\Windows\\Temp", kPrefix, false},  // text ends first
      // A rule ending with a separator matches everything below it; '/' and
      // '\' are the same character.
      {u"\\Windows\\", u"/Windows/x/y", kCase, true},
      {u"\\*\\*.log", u"\\Temp\\a.log", kPrefix, true},
      {u"\\*\\*.log", u"\\Temp\\sub\\a.log", kPrefix, false},
  };
  for (const WildcardCase& c : cases) {
    const std::u16string rule(c.rule), text(c.text);
    EXPECT_EQ(MatchWildcard(rule, text, c.flags), c.matches)
        << std::string(rule.begin(), rule.end()) << " / " << std::string(text.begin(), text.end());
  }
}

TEST(ExcludeFilterMatch, ManyStarsOverALongNameFinish) {
  // Backtracking would take exponential time here; the match is one pass per
  // rule character.
  std::u16string rule;
  for (int i = 0; i < 40; ++i) rule += u"*a";
  rule += u"*b";
  EXPECT_FALSE(MatchWildcard(rule, std::u16string(20000, u'a'), kCase));
  EXPECT_TRUE(MatchWildcard(rule, std::u16string(20000, u'a') + u"b", kCase));
}

TEST(ExcludeFilterMatch, PartitionRulesCompareTheIdAsItIs) {
  // Ids 42 ('*'), 63 ('?'), 92 ('\') and 65/97 ('A'/'a') are ordinary ids:
  // a rule of one partition never matches a path of another.
  const std::u16string path = u"$\\Temp\\a.log";
  for (const char16_t id : {u'*', u'?', u'\\', u'A'}) {
    const std::u16string rule = std::u16string(1, id) + u"$\\Temp";
    EXPECT_TRUE(MatchPartitionRule(rule, std::u16string(1, id) + path)) << int(id);
    for (const char16_t other : {u'\x07', u'a', u'/', u'b'})
      EXPECT_FALSE(MatchPartitionRule(rule, std::u16string(1, other) + path)) << int(id) << " " << int(other);
  }
}

// A host folder that stands for volume 7 through the volume map.
class ExcludeFilterHost : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"Keep", "Temp", "Temp/sub"}) std::filesystem::create_directories(dir_ / folder);
    for (const char* file : {"x.tmp", "x.tmp.bak", "Keep/y.txt", "Temp/a.log", "Temp/sub/b.log"})
      testkit::WriteFile(dir_ / file, std::string("data"));
  }
  // Rules, then '#', then the map entry of volume 7.
  void SetRules(ExcludeFileFilter& filter, const std::u16string& rules) {
    const std::string host = dir_.path().string();
    const std::u16string text = rules + u"#;\x07" + std::u16string(host.begin(), host.end()) + u";";
    filter.SetRules(text.c_str(), text.size() * 2);
  }
  testkit::TempDir dir_;
};

TEST_F(ExcludeFilterHost, DecisionsFollowTheEntryTypeAndTheNameRules) {
  ExcludeFileFilter filter;
  SetRules(filter, u"*.TMP;;Temp");
  EXPECT_EQ(filter.NameRules(), (std::vector<std::u16string>{u"*.TMP", u"Temp"}));
  EXPECT_TRUE(filter.PartitionRules().empty());
  ASSERT_EQ(filter.VolumeMap().size(), 1u);
  struct Case {
    const char16_t* path;
    std::int32_t decision;
  };
  const Case cases[] = {
      {u"7/x.tmp", kFilterLeaveOut},
      {u"7/x.tmp.bak", kFilterKeepItem},
      {u"7/Keep", kFilterKeepAndDescend},
      {u"7/Keep/", kFilterKeepAndDescend},
      {u"7/Keep/y.txt", kFilterKeepItem},
      {u"7/Keep\\y.txt", kFilterKeepItem},  // either separator
      {u"7/Temp", kFilterLeaveOut},          // the name rule matches the folder's name
      {u"7/missing.txt", kFilterCannotExamine},
      {u"7/", kFilterCannotExamine},
      {u"8/Keep", kFilterCannotExamine},  // no volume 8 and no opener
      {u"x7/Keep", kFilterCannotExamine},
      {u"/Keep", kFilterCannotExamine},
      {u"99999999999/Keep", kFilterCannotExamine},
      {u"Keep", kFilterCannotExamine},  // no volume at all
  };
  for (const Case& c : cases) {
    const std::u16string path(c.path);
    EXPECT_EQ(filter.Filter(c.path), c.decision) << std::string(path.begin(), path.end());
  }
  EXPECT_EQ(filter.Filter(nullptr), kFilterCannotExamine);

  // Without rules every item that can be examined is kept with all it holds;
  // one that cannot still reports so.
  SetRules(filter, u"");
  EXPECT_EQ(filter.Filter(u"7/x.tmp"), kFilterKeepAll);
  EXPECT_EQ(filter.Filter(u"7/missing.txt"), kFilterCannotExamine);
}

TEST(ExcludeFilterVolumeMap, OpensNothingOutsideTheMappedFolder) {
  // vol/ is volume 7; beside it lie a file and a folder that a path of the
  // volume must never reach, also not through a link inside vol/.
  testkit::TempDir dir;
  const auto vol = dir / "vol";
  std::filesystem::create_directories(vol / "sub");
  std::filesystem::create_directories(dir / "elsewhere");
  testkit::WriteFile(vol / "inside.txt", std::string("in"));
  testkit::WriteFile(vol / "sub" / "deep.txt", std::string("in"));
  testkit::WriteFile(dir / "outside.txt", std::string("out"));
  testkit::WriteFile(dir / "elsewhere" / "x.txt", std::string("out"));
  std::filesystem::create_directory_symlink("../elsewhere", vol / "link");
  std::filesystem::create_directory_symlink("sub", vol / "within");

  ExcludeFileFilter filter;
  const std::string host = vol.string();
  const std::u16string text = u"*.none#\x07" + std::u16string(host.begin(), host.end());
  filter.SetRules(text.c_str(), text.size() * 2);
  struct Case {
    const char16_t* path;
    std::int32_t decision;
  };
  const Case cases[] = {
      {u"7/inside.txt", kFilterKeepItem},
      {u"7/sub/deep.txt", kFilterKeepItem},
      {u"7/within/deep.txt", kFilterKeepItem},  // a link that stays inside
      {u"7/../outside.txt", kFilterCannotExamine},
      {u"7/sub/../../outside.txt", kFilterCannotExamine},
      {u"7\\..\\outside.txt", kFilterCannotExamine},  // no '/': no volume at all
      {u"7/..\\outside.txt", kFilterCannotExamine},
      {u"7/sub/..", kFilterCannotExamine},
      {u"7//outside.txt", kFilterCannotExamine},  // an absolute rest
      {u"7/C:\\outside.txt", kFilterCannotExamine},
      {u"7/link/x.txt", kFilterCannotExamine},  // a link that leads out
  };
  for (const Case& c : cases) {
    const std::u16string path(c.path);
    EXPECT_EQ(filter.Filter(c.path), c.decision) << std::string(path.begin(), path.end());
  }
}

TEST_F(ExcludeFilterHost, DescriptionBlocksAreCheckedBeforeUse) {
  ExcludeFileFilter filter;
  const std::u16string text = u"*.log";
  std::vector<std::uint8_t> block(4 + text.size() * 2);
  const std::uint32_t total = static_cast<std::uint32_t>(block.size());
  for (int i = 0; i < 4; ++i) block[i] = static_cast<std::uint8_t>(total >> (8 * i));
  std::memcpy(block.data() + 4, text.data(), text.size() * 2);
  ASSERT_TRUE(filter.SetRulesFromDescription(block));
  EXPECT_EQ(filter.NameRules(), std::vector<std::u16string>{u"*.log"});

  // A length past the block, one shorter than its own prefix, and a block
  // too short for the prefix: nothing is read and the rules are gone.
  for (const std::uint32_t bad : {total + 1, 3u}) {
    for (int i = 0; i < 4; ++i) block[i] = static_cast<std::uint8_t>(bad >> (8 * i));
    EXPECT_FALSE(filter.SetRulesFromDescription(block));
    EXPECT_TRUE(filter.NameRules().empty());
  }
  EXPECT_FALSE(filter.SetRulesFromDescription(std::span<const std::uint8_t>(block.data(), 3)));
}

// The façade over a disk with a FAT16 partition of files and a second
// partition; the filter's partition rules name them by their identities.
class ExcludeFilterFacade : public FacadeTest {
 protected:
  static constexpr std::uint64_t kFatStart = 2048;
  static constexpr std::uint64_t kFatSectors = 24 * 2048;
  static constexpr std::uint64_t kOtherStart = kFatStart + kFatSectors;

  void SetUp() override {
    FacadeTest::SetUp();
    volume_ = dir_ / "volume.img";
    testkit::MakeFatVolume(volume_, {24 * testkit::kMiB, 16, 2, 2, "FILTERED", kFatStart});
    testkit::AddFatFiles(volume_, {
                                      {"GONE/A.TXT", std::string(9000, 'a')},
                                      {"GONE/DEEP/B.TXT", std::string(20000, 'b')},
                                      {"Temp/a.log", std::string(5000, 'l')},
                                      {"Temp/b.txt", "kept beside the logs"},
                                      {"Temp2/c.log", "not below Temp"},
                                      {"draft.tmp", std::string(7000, 't')},
                                      {"draft.tmp.bak", "kept"},
                                      {"KEEP.TXT", "named by the other partition's rule"},
                                      {"KEEP2.TXT", "named by an unknown partition's rule"},
                                  });
    image_ = dir_ / "disk.img";
    testkit::MakeSparseFile(image_, 64 * testkit::kMiB);
    testkit::WriteMbrTable(image_, {{kFatStart, kFatSectors, "6"}, {kOtherStart, 8192, "83"}});
    testkit::CopyInto(image_, kFatStart * 512, volume_);
    Drives("image " + image_.string() + " bus=sata\n");
    Start();
    fatId_ = SelectStart(kFatStart);
    otherId_ = SelectStart(kOtherStart);
    ASSERT_NE(fatId_, 0u);
    ASSERT_NE(otherId_, 0u);

    // The volume as a directory: its files extracted by mtools into a host
    // folder, which the opener hands out for the FAT partition's id.
    host_ = dir_ / "mounted";
    std::filesystem::create_directories(host_);
    testkit::RunOk({testkit::FindTool("mcopy"), "-s", "-n", "-i", volume_.string(), "::*", host_.string() + "/"});
    const std::string host = host_.string();
    const std::uint64_t id = fatId_;
    SetVolumeRootOpener([host, id](std::uint64_t holderId, std::uint32_t mode) -> i_dir* {
      return holderId == id && mode == 0 ? posix_dir::Open(host) : nullptr;
    });
  }
  void TearDown() override {
    SetVolumeRootOpener({});
    FacadeTest::TearDown();
  }

  // The identity of the partition with holder id `id`.
  static std::u16string Identity(std::uint64_t id) {
    DaSetProperty(DaProp::kPush, DaProp::kTmp);
    DaSetProperty(DaProp::kTmp, 1);
    DaSetProperty(DaProp::kId, id);
    auto* text = reinterpret_cast<char16_t*>(DaGetProperty(DaProp::kStridPartition));
    DaSetProperty(DaProp::kPop, DaProp::kTmp);
    if (!text) return {};
    std::u16string identity(text);
    delete[] text;
    return identity;
  }

  std::filesystem::path volume_, image_, host_;
  std::uint64_t fatId_ = 0, otherId_ = 0;
};

TEST_F(ExcludeFilterFacade, WithoutAnOpenerTheMountProbeServesThePartition) {
  SetVolumeRootOpener({});
  const std::u16string rules = Identity(fatId_) + u"$\\GONE;*.tmp";
  ExcludeFileFilter filter;
  filter.SetRules(rules.c_str(), rules.size() * 2);
  const std::string id = std::to_string(fatId_);
  const std::u16string prefix(id.begin(), id.end());
  struct Case {
    const char16_t* rest;
    std::int32_t decision;
  };
  const Case cases[] = {
      {u"/GONE", kFilterLeaveOut},         {u"/GONE/A.TXT", kFilterLeaveOut},
      {u"/draft.tmp", kFilterLeaveOut},    {u"/draft.tmp.bak", kFilterKeepItem},
      {u"/Temp", kFilterKeepAndDescend},   {u"/Temp/b.txt", kFilterKeepItem},
      {u"/nothing", kFilterCannotExamine},
  };
  for (const Case& c : cases) {
    const std::u16string path = prefix + c.rest;
    EXPECT_EQ(filter.Filter(path.c_str()), c.decision) << std::string(path.begin(), path.end());
  }
  const std::u16string otherPath = std::u16string(u"0") + u"/KEEP.TXT";
  EXPECT_EQ(filter.Filter(otherPath.c_str()), kFilterCannotExamine);  // no partition 0
}

TEST_F(ExcludeFilterFacade, FilteredCopyOfAFatPartitionLeavesOutWhatTheRulesName) {
  const std::u16string fat = Identity(fatId_);
  const std::u16string other = Identity(otherId_);
  ASSERT_FALSE(fat.empty());
  ASSERT_FALSE(other.empty());
  const std::u16string rules = fat + u"$\\GONE;" + fat + u"$\\temp\\*.LOG;*.tmp;" + other + u"$\\KEEP.TXT;" +
                               u"\\local\\hd_sign(0BADF00D)\\part_type(06)num(1)$\\KEEP2.TXT";

  // The look-ups leave the selection and the temporary flag as they were.
  DaSetProperty(DaProp::kTmp, 0);
  DaSetProperty(DaProp::kId, otherId_);
  ExcludeFileFilter filter;
  filter.SetRules(rules.c_str(), rules.size() * 2);
  EXPECT_EQ(DaGetProperty(DaProp::kId), otherId_);
  EXPECT_EQ(DaGetProperty(DaProp::kTmp), 0u);
  // The unknown partition's rule is dropped, the others carry their ids.
  ASSERT_EQ(filter.PartitionRules().size(), 3u);
  EXPECT_EQ(filter.PartitionRules()[0], std::u16string(1, static_cast<char16_t>(fatId_)) + u"$\\GONE");
  EXPECT_EQ(filter.PartitionRules()[2].front(), static_cast<char16_t>(otherId_));
  EXPECT_EQ(filter.NameRules(), std::vector<std::u16string>{u"*.tmp"});

  // The resizer's walk asks the filter about every item of the partition.
  const std::string before = testkit::Sha256File(image_);
  Bitmap kept;
  testkit::ImageDisk disk(image_);
  PartitionParameters source = testkit::PlaceRecord(&disk, kFatStart, kFatSectors);
  source.candidateKinds = (1u << kFSFAT16) | (1u << kFSFAT32);
  FileFilterArg filterArg{&kept};
  try {
    Operation walk;
    walk.flags = kOpUpdateSnapshot;
    walk.source = &source;
    walk.destination = &source;
    walk.visitor = &filter;
    walk.fileFilter = &filterArg;
    walk.startId = static_cast<std::uint32_t>(fatId_);
    walk.Execute();

    const auto copy = dir_ / "copy.img";
    testkit::MakeSparseFile(copy, 32 * testkit::kMiB);
    testkit::ImageDisk target(copy);
    PartitionParameters to = testkit::PlaceRecord(&target, 0, 32 * 2048);
    TargetParameters wanted;
    wanted.kind = kFSFAT16;
    FilteredCopy(to, source, wanted, filterArg, 0, kFullProgressRange);
  } catch (const Common::Error& e) {
    const std::u16string text = e.GetText();
    FAIL() << "error 0x" << std::hex << e.GetCode() << " " << std::string(text.begin(), text.end());
  }
  EXPECT_EQ(testkit::Sha256File(image_), before);  // the walk and the copy only read the source

  const auto copy = dir_ / "copy.img";
  const auto verdict = testkit::CheckFat(copy);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  const auto detail = testkit::Run({testkit::FindTool("fsck.fat"), "-n", "-v", copy.string()});
  EXPECT_EQ(detail.out.find("bad cluster"), std::string::npos) << detail.out;
  auto expected = testkit::ReadFatFiles(volume_);
  for (const char* gone : {"GONE/A.TXT", "GONE/DEEP/B.TXT", "Temp/a.log", "draft.tmp"})
    ASSERT_EQ(expected.erase(gone), 1u) << gone;
  const auto copied = testkit::ReadFatFiles(copy);
  const auto names = [](const std::map<std::string, std::string>& files) {
    std::vector<std::string> paths;
    for (const auto& entry : files) paths.push_back(entry.first);
    return paths;
  };
  EXPECT_EQ(names(copied), names(expected));
  EXPECT_TRUE(copied == expected);  // byte for byte
  const auto listing = testkit::Run({testkit::FindTool("mdir"), "-i", copy.string(), "-/", "-a", "::/"});
  EXPECT_EQ(listing.out.find("GONE"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("Temp2"), std::string::npos) << listing.out;
}

}  // namespace
}  // namespace exclude_filter_test
