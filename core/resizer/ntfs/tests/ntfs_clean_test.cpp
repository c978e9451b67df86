// Volumes that hold changes not yet on their metadata are refused before
// anything is written: a set dirty flag, a hibernation file with a saved
// system in the root folder, a $LogFile whose restart area shows pending
// transactions, or one that cannot be read. Reading them for information
// still succeeds; planning (0x00A0) and the run (0x028C) fail with 0x7001E,
// the reason chained behind it, and the image is left as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/codec/ntfs/ntfs_clean.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/resizer/ntfs/tests/ntfs_volume.h"
#include "messages/core_resizer_ntfs_ids.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"

namespace resizer::ntfs_test {
namespace {

namespace fs = std::filesystem;
namespace ntfs = Codec::Ntfs;
constexpr std::uint64_t kMiB = 1024 * 1024;

// A restart page of 4096 bytes, update sequence applied.
std::vector<std::uint8_t> RestartPage(std::uint64_t lsn, std::uint16_t clientInUse, std::uint16_t flags) {
  std::vector<std::uint8_t> page(4096, 0);
  ntfs::RestartPageHeader h;
  h.magic = ntfs::kRestartMagic;
  h.usaOffset = 0x1E;
  h.usaCount = 9;
  h.systemPageSize = h.logPageSize = 4096;
  h.restartAreaOffset = 0x30;
  h.majorVersion = h.minorVersion = 1;
  ntfs::EncodeRestartPageHeader(h, page);
  ntfs::RestartArea a;
  a.currentLsn = lsn;
  a.logClients = 1;
  a.clientFreeList = ntfs::kNoLogClient;
  a.clientInUseList = clientInUse;
  a.flags = flags;
  a.restartAreaLength = 0xD0;
  a.clientArrayOffset = 0x30;
  ntfs::EncodeRestartArea(a, std::span(page).subspan(0x30));
  EXPECT_TRUE(ntfs::ApplyFixups(page));
  return page;
}

// Writes bytes at the start of $LogFile:$DATA.
void WriteLogHead(const fs::path& volume, const std::vector<std::uint8_t>& bytes) {
  const auto runs = testkit::NtfsAttributeRuns(volume, ntfs::kLogFileRecord, ntfs::kData);
  ASSERT_GE(runs.at(0).length * testkit::NtfsClusterBytes(volume), bytes.size());
  testkit::WriteBytes(volume, runs[0].lcn * testkit::NtfsClusterBytes(volume), bytes.data(), bytes.size());
}

void PutFile(const fs::path& volume, const std::string& name, const std::string& head, const fs::path& scratch) {
  std::string contents = head;
  contents.resize(65536, '\0');
  testkit::WriteFile(scratch / "file", contents);
  testkit::RunOk({"ntfscp", "--quiet", volume.string(), (scratch / "file").string(), name});
}

struct Unclean {
  const char* name;
  Common::MessageId cause;  // 0: the volume may be written
  std::uint32_t flag;
  std::function<void(const fs::path& volume, const fs::path& scratch)> make;
  // ntfsresize -i -n refuses a volume with the dirty flag; it reads a
  // hibernated volume or one with a pending journal without looking, so there
  // our refusal and the unchanged image decide.
  bool ntfsresizeRefuses;
};

class NtfsClean : public ::testing::TestWithParam<Unclean> {};

TEST_P(NtfsClean, RefusedBeforeAnyWrite) {
  const Unclean& c = GetParam();
  testkit::TempDir dir;
  const fs::path volume = dir / "ntfs.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {512, 4096, "CLEAN"});
  testkit::AddNtfsFiles(volume, testkit::SampleFiles(12, 30000));
  c.make(volume, dir.path());
  const testkit::RunResult oracle = testkit::Run({"ntfsresize", "-i", "-n", volume.string()});
  EXPECT_EQ(oracle.exitCode != 0, c.ntfsresizeRefuses) << oracle.out << oracle.err;
  const std::string before = testkit::Sha256File(volume);

  // Reading for information succeeds and carries the decision.
  Volume v(volume);
  const Common::Error read = ReadControlStructures(v.record);
  ASSERT_TRUE(read.IsOk()) << std::hex << read.GetCode();
  EXPECT_EQ(v.record.flags & NTFSProcessor::kCleanStateFlags, NTFSProcessor::kFlagCleanChecked | c.flag);

  // Planning a move of the volume by 1 MiB from the stored record.
  TargetParameters target;
  target.kind = kFSNTFS;
  PartitionParameters planned;
  planned.sectorSize = 512;
  planned.startSector = 2048;
  planned.partitionSectors = v.record.partitionSectors - 2048;
  const Common::Error plan = CalculateCopyParameters(planned, v.record, target);

  // The run itself, from a fresh record of the volume.
  Volume run(volume);
  PartitionParameters destination;
  destination.disk = &run.recorder;
  destination.sectorSize = 512;
  destination.startSector = 2048;
  destination.partitionSectors = run.record.partitionSectors - 2048;
  bool dataChanged = true;
  const Common::Error resize = ResizePartition(destination, run.record, target, &dataChanged);

  if (c.cause == 0) {
    // A clean volume is moved.
    EXPECT_TRUE(plan.IsOk()) << std::hex << plan.GetCode();
    EXPECT_TRUE(resize.IsOk()) << std::hex << resize.GetCode();
    return;
  }
  EXPECT_EQ(Chain(plan), (std::vector<Common::MessageId>{Msg::Id::ResizerUnfinishedTransactions, c.cause}));
  ASSERT_GE(Chain(resize).size(), 2u);
  EXPECT_EQ(Chain(resize)[0], Msg::Id::ResizerUnfinishedTransactions);
  EXPECT_EQ(Chain(resize)[1], c.cause);
  EXPECT_FALSE(dataChanged);
  // A refused volume is left as it was.
  EXPECT_EQ(run.Writes(), 0u);
  EXPECT_EQ(testkit::Sha256File(volume), before);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, NtfsClean,
    ::testing::Values(
        Unclean{"Clean", 0, 0, [](const fs::path&, const fs::path&) {}, false},
        Unclean{"DirtyFlag", Msg::Id::NtfsVolumeDirty, NTFSProcessor::kFlagVolumeDirty,
                [](const fs::path& v, const fs::path&) {
                  testkit::PatchNtfsRecord(v, ntfs::kVolumeRecord, [](std::span<std::uint8_t> r) {
                    const std::size_t at = testkit::FindNtfsAttribute(r, ntfs::kVolumeInformation);
                    const auto h = ntfs::DecodeAttributeHeader(r.subspan(at));
                    r[at + h.valueOffset + ntfs::kVolumeFlagsOffset] |= ntfs::kVolumeDirty;
                  });
                },
                true},
        Unclean{"Hibernated", Msg::Id::NtfsVolumeHibernated, NTFSProcessor::kFlagHibernated,
                [](const fs::path& v, const fs::path& scratch) { PutFile(v, "hiberfil.sys", "hibr", scratch); },
                false},
        Unclean{"HibernatedUpperCase", Msg::Id::NtfsVolumeHibernated, NTFSProcessor::kFlagHibernated,
                [](const fs::path& v, const fs::path& scratch) { PutFile(v, "hiberfil.sys", "HIBR", scratch); },
                false},
        Unclean{"ResumedHibernationFile", Msg::Id::NtfsVolumeHibernated, NTFSProcessor::kFlagHibernated,
                [](const fs::path& v, const fs::path& scratch) { PutFile(v, "hiberfil.sys", "wake", scratch); },
                false},
        Unclean{"LogPending", Msg::Id::NtfsLogPending, NTFSProcessor::kFlagLogPending,
                [](const fs::path& v, const fs::path&) {
                  auto log = RestartPage(20, 0, 0);
                  const auto second = RestartPage(21, 0, 0);
                  log.insert(log.end(), second.begin(), second.end());
                  WriteLogHead(v, log);
                },
                false},
        Unclean{"LogShutDownCleanly", 0, 0,
                [](const fs::path& v, const fs::path&) {
                  auto log = RestartPage(20, 0, ntfs::kRestartAreaClean);
                  const auto second = RestartPage(21, 0, ntfs::kRestartAreaClean);
                  log.insert(log.end(), second.begin(), second.end());
                  WriteLogHead(v, log);
                },
                false},
        Unclean{"LogUnreadable", Msg::Id::NtfsStateUnreadable, NTFSProcessor::kFlagStateUnreadable,
                [](const fs::path& v, const fs::path&) { WriteLogHead(v, std::vector<std::uint8_t>(8192, 0)); },
                false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace resizer::ntfs_test
