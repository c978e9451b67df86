// Random edit sequences with fixed seeds through both disk models, on MBR
// disks with logical partitions and on GPT disks, with 512- and 4096-byte
// sectors, with and without failing sectors and a drive that goes away. A
// failing sequence is cut down to the edits that matter and printed whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/fdisk/ver2c/tests/random_edits_models.h"

namespace {

using testkit::edits::Config;
using testkit::edits::MakeConfig;
using testkit::edits::Report;
using testkit::edits::Result;
using testkit::edits::RunGenerated;
using testkit::edits::Shrink;

constexpr std::uint32_t kSeeds = 2;
constexpr std::size_t kSteps = 25;

struct Case {
  const char* name;
  bool classic;
  bool gpt;
  std::uint32_t sectorSize;
  bool faults;
  std::uint32_t seedBase;  // the seeds are seedBase + 1 ... seedBase + kSeeds
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"ClassicMbr512", true, false, 512, false, 1000},
    {"ClassicMbr512Faults", true, false, 512, true, 2000},
    {"ClassicMbr4096", true, false, 4096, false, 3000},
    {"ClassicMbr4096Faults", true, false, 4096, true, 4000},
    {"ClassicGpt512", true, true, 512, false, 5000},
    {"ClassicGpt512Faults", true, true, 512, true, 6000},
    {"ClassicGpt4096", true, true, 4096, false, 7000},
    {"ClassicGpt4096Faults", true, true, 4096, true, 8000},
    {"EngineMbr512", false, false, 512, false, 9000},
    {"EngineMbr512Faults", false, false, 512, true, 10000},
    {"EngineMbr4096", false, false, 4096, false, 11000},
    {"EngineMbr4096Faults", false, false, 4096, true, 12000},
    {"EngineGpt512", false, true, 512, false, 13000},
    {"EngineGpt512Faults", false, true, 512, true, 14000},
    {"EngineGpt4096", false, true, 4096, false, 15000},
    {"EngineGpt4096Faults", false, true, 4096, true, 16000},
};

class RandomEdits : public ::testing::TestWithParam<Case> {};

TEST_P(RandomEdits, FixedSeedsKeepEveryCheck) {
  const Case& c = GetParam();
  const auto factory = c.classic ? randomedits::ClassicModel() : randomedits::SchemeEngine();
  for (std::uint32_t seed = c.seedBase + 1; seed <= c.seedBase + kSeeds; ++seed) {
    const Config config = MakeConfig(seed, c.gpt, c.sectorSize, c.faults);
    const Result result = RunGenerated(config, factory, kSteps);
    if (result.failed) {
      // The cases are listed in the explorer's order of kinds.
      const auto kind = std::find_if(std::begin(kCases), std::end(kCases),
                                     [&](const Case& k) { return std::string(k.name) == c.name; }) -
                        std::begin(kCases);
      ADD_FAILURE() << Report(config, Shrink(config, factory, result)) << "replay with CORVANE_EDITS_TRACE=1 "
                    << "random_edits_explore --first-seed " << seed << " --kind " << kind << " --count 1 --steps "
                    << kSteps;
      return;
    }
  }
}

// A shrink keeps only candidates that fail at their edits: a candidate whose
// run died before its first edit (as a child killed on a loaded machine does)
// must not shrink the sequence down to nothing.
TEST(RandomEditsShrink, RunsThatFailBeforeTheirEditsAreNotTaken) {
  using testkit::edits::Edit;
  using testkit::edits::Op;
  const Config config = MakeConfig(1, false, 512, false);
  std::vector<Edit> edits;
  for (std::uint64_t start : {100, 200, 300, 400, 500, 600}) edits.push_back(Edit{.op = Op::kCreate, .start = start});
  // The edit at 400 is the one that fails; every other candidate run dies
  // before its edits.
  const auto replay = [](const std::vector<Edit>& candidate) {
    Result r;
    r.failed = true;
    r.check = "crash";
    const auto culprit =
        std::find_if(candidate.begin(), candidate.end(), [](const Edit& e) { return e.start == 400; });
    if (culprit == candidate.end()) return r;
    r.setUp = true;
    r.edits.assign(candidate.begin(), culprit + 1);
    return r;
  };
  Result failure = replay(edits);
  const Result shortest = Shrink(config, {}, failure, replay);
  ASSERT_EQ(shortest.edits.size(), 1u) << Report(config, shortest);
  EXPECT_EQ(shortest.edits[0].start, 400u);
}

// A model whose moves fail after writing into the partition they move, as
// the engine writes a moved partition's new EBR before the link to it; with
// `putBack` the sector gets back what it held. Everything else is the
// classic model's.
class FailingMove : public testkit::edits::ModelUnderTest {
 public:
  FailingMove(std::unique_ptr<ModelUnderTest> real, bool putBack) : real_(std::move(real)), putBack_(putBack) {}
  testkit::edits::Outcome Apply(const testkit::edits::Edit& edit, const testkit::edits::Part& at) override {
    if (edit.op != testkit::edits::Op::kMove) return real_->Apply(edit, at);
    testkit::ImageFile& image = real_->Image();
    std::vector<std::uint8_t> held(image.SectorSize()), written(image.SectorSize(), 0xA5);
    EXPECT_TRUE(image.Access(Fdisk::kIoRead, at.start + 1, held.data(), 1).IsOk());
    EXPECT_TRUE(image.Access(Fdisk::kIoWrite, at.start + 1, written.data(), 1).IsOk());
    if (putBack_) EXPECT_TRUE(image.Access(Fdisk::kIoWrite, at.start + 1, held.data(), 1).IsOk());
    return testkit::edits::Outcome::kFailed;
  }
  std::vector<testkit::edits::Part> View() override { return real_->View(); }
  std::vector<testkit::edits::Part> FreshRead() override { return real_->FreshRead(); }
  bool Pending() override { return real_->Pending(); }
  bool Offers(testkit::edits::Op op) override { return real_->Offers(op); }
  testkit::ImageFile& Image() override { return real_->Image(); }
  Traits Behaviour() const override { return real_->Behaviour(); }

 private:
  std::unique_ptr<ModelUnderTest> real_;
  bool putBack_;
};

// A failed edit may write inside a partition only when it puts back what
// the sector held, on small disks (every sector marked) and large ones
// (a sample marked, the rest zeros).
TEST(RandomEditsChecks, AFailedEditMayWriteInAPartitionOnlyWhenItPutsTheSectorBack) {
  struct Case {
    bool large, putBack;
  } cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.large ? "large" : "small") + (c.putBack ? ", put back" : ", left changed"));
    Config config = MakeConfig(1, false, 512, false, c.large);
    if (!c.large) config.sectors = 65536;
    config.script = "label: dos\nunit: sectors\nstart=2048, size=8192, type=83\n";
    const testkit::edits::ModelFactory classic = randomedits::ClassicModel();
    const testkit::edits::ModelFactory factory = [&](const std::filesystem::path& image, const Config& made) {
      return std::make_unique<FailingMove>(classic(image, made), c.putBack);
    };
    const Result result =
        testkit::edits::Replay(config, factory, {testkit::edits::Edit{.op = testkit::edits::Op::kMove, .size = 1}});
    ASSERT_TRUE(result.setUp) << result.detail;
    if (c.putBack) {
      EXPECT_FALSE(result.failed) << Report(config, result);
    } else {
      EXPECT_EQ(result.check, "wrote outside the tables") << Report(config, result);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, RandomEdits, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
