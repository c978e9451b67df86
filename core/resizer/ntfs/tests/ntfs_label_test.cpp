// Labels and the check flag through the label operation (0x0044): blkid and
// ntfsinfo read the new name, ntfsresize refuses a volume marked for a check,
// and a volume with pending changes keeps its old name.
#include <gtest/gtest.h>

#include <cstring>

#include "core/resizer/ntfs/tests/ntfs_volume.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"

namespace resizer::ntfs_test {
namespace {

namespace fs = std::filesystem;
// Runs SetVolumeLabel on a small NTFS image and judges the result by outside tools or by a hash of
// the whole image. The fixture gives each test a fresh volume named OLD with a few files on it.
// LabelTarget builds the request, Apply carries it out, and Label reads the name back for
// comparison.
constexpr std::uint64_t kMiB = 1024 * 1024;

// A null label leaves setLabel false, so the request can carry the check flag alone. Otherwise the
// copy takes two bytes per code unit and one unit more for the terminator.
TargetParameters LabelTarget(const char16_t* label, bool forceCheck) {
  TargetParameters target;
  target.setLabel = label != nullptr;
  if (label) std::memcpy(target.label, label, 2 * (std::char_traits<char16_t>::length(label) + 1));
  target.forceCheck = forceCheck;
  return target;
}

class NtfsLabel : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::MakeNtfsVolume(volume_, 32 * kMiB, {512, 4096, "OLD"});
    testkit::AddNtfsFiles(volume_, testkit::SampleFiles(4, 20000));
  }
  Common::Error Apply(const TargetParameters& target) {
    Volume v(volume_);
    bool dataChanged = false;
    return SetVolumeLabel(v.record, target, &dataChanged);
  }
  // The label as blkid reads it (raw, not in its escaped export form).
  std::string Label() {
    std::string out = testkit::RunOk({"blkid", "-p", "-s", "LABEL", "-o", "value", volume_.string()});
    // blkid ends the value with a newline, which would break the exact comparisons.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  testkit::TempDir dir_;
  // Initialized from dir_, so it must stay declared after it.
  fs::path volume_ = dir_ / "ntfs.img";
};

TEST_F(NtfsLabel, NewNamesReachBlkidAndNtfsinfo) {
  for (const char16_t* label : {u"A LONGER NAME THAN BEFORE", u"X", u"Ünïcödé"}) {
    const Common::Error error = Apply(LabelTarget(label, false));
    ASSERT_TRUE(error.IsOk()) << std::hex << error.GetCode();
    std::string utf8;
    for (const char16_t* p = label; *p; ++p) {
      // Converts UTF-16 to UTF-8 by hand; two bytes reach only U+07FF, enough for these names. For
      // example, ü (0xFC) becomes 0xC3 0xBC.
      if (*p < 0x80) {
        utf8 += static_cast<char>(*p);
      } else {
        utf8 += static_cast<char>(0xC0 | (*p >> 6));
        utf8 += static_cast<char>(0x80 | (*p & 0x3F));
      }
    }
    EXPECT_EQ(Label(), utf8);
    // ntfsinfo prints names in the locale's character set.
    if (utf8.size() == std::char_traits<char16_t>::length(label)) {
      EXPECT_EQ(testkit::ReadNtfsInfo(volume_).volumeName, utf8);
    }
  }
  const testkit::RunResult fix = testkit::Run({"ntfsfix", "-n", volume_.string()});
  EXPECT_EQ(fix.exitCode, 0) << fix.out << fix.err;
  // The name is stored as at most 32 characters.
  ASSERT_TRUE(Apply(LabelTarget(u"0123456789012345678901234567890123456789", false)).IsOk());
  // Of the 40 characters passed, the first 32 remain.
  EXPECT_EQ(Label(), "01234567890123456789012345678901");
}

TEST_F(NtfsLabel, ForceCheckMakesNtfsresizeRefuseWithoutForce) {
  // Shows that ntfsresize accepts the volume beforehand, so the later refusal comes from the flag.
  const testkit::RunResult before = testkit::Run({"ntfsresize", "-i", "-n", volume_.string()});
  ASSERT_EQ(before.exitCode, 0) << before.out << before.err;
  ASSERT_TRUE(Apply(LabelTarget(nullptr, true)).IsOk());
  const testkit::RunResult after = testkit::Run({"ntfsresize", "-i", "-n", volume_.string()});
  EXPECT_NE(after.exitCode, 0) << after.out;
  EXPECT_NE((after.out + after.err).find("scheduled for check"), std::string::npos) << after.out << after.err;
  const testkit::RunResult forced = testkit::Run({"ntfsresize", "-i", "-n", "-f", volume_.string()});
  EXPECT_EQ(forced.exitCode, 0) << forced.out << forced.err;
  // The request had no label, so the name must survive.
  EXPECT_EQ(Label(), "OLD");
}

TEST_F(NtfsLabel, AVolumeWithAHibernatedSystemKeepsItsName) {
  std::string hibernation = "hibr";
  hibernation.resize(65536, '\0');
  testkit::AddNtfsFiles(volume_, {{"hiberfil.sys", hibernation}});
  // Hashed after hiberfil.sys is added, so a difference could only come from Apply.
  const std::string before = testkit::Sha256File(volume_);
  const Common::Error error = Apply(LabelTarget(u"NEW", false));
  EXPECT_EQ(error.GetCode(), Msg::Id::ResizerUnfinishedTransactions);
  EXPECT_EQ(testkit::Sha256File(volume_), before);
}

}  // namespace
}  // namespace resizer::ntfs_test
