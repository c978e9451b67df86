// The WIMBoot registration after partitions moved, over a model held in
// memory whose Windows volume is a folder. WimOverlay.dat files are laid out
// here byte by byte from the record layout (records out of order, gaps, paths
// with more than one NUL), and each rewritten file is compared byte for byte
// with the compact file expected; the WIM reader reads it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/file/posix_dir.h"
#include "core/file/wim/wim_overlay.h"
#include "core/products/zarn/cfg_os/boot_restore.h"
#include "core/products/zarn/cfg_os/wimboot_fix.h"
#include "core/products/zarn/cfg_os/windows_restore.h"
#include "messages/core_products_zarn_ids.h"
#include "testing/fake_os_model.h"
#include "testing/faulty_dir.h"
#include "testing/testkit.h"

namespace wimboot_fix_test {

namespace fs = std::filesystem;
using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;
using testkit::FakePartition;
using Bytes = std::vector<std::uint8_t>;
using Area = std::array<std::uint8_t, 16>;

void Put(Bytes& out, std::size_t at, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

Area AreaOf(const char* guid) { return testkit::GuidOfText(guid); }

// One registered archive as the file holds it.
struct Entry {
  std::uint64_t source;
  std::uint32_t kind;  // 0 GUIDs, 1 signature and start
  Area partition, disk;
  std::string path;
  int extraNuls = 0;
};

// The file: a header whose reserved words are kept, the heads, then the
// records in `order` with `gap` bytes before each. Reserved bytes carry
// patterns that a rewrite must keep.
Bytes Overlay(const std::vector<Entry>& entries, std::vector<std::size_t> order = {}, std::size_t gap = 0) {
  if (order.empty())
    for (std::size_t i = 0; i < entries.size(); ++i) order.push_back(i);
  Bytes out(24 + 40 * entries.size(), 0);
  std::copy_n("WoCf", 4, out.begin());
  Put(out, 4, 0x11111111, 4);
  Put(out, 8, 0x22222222, 4);
  Put(out, 12, entries.size(), 4);
  Put(out, 16, 0x44444444, 4);
  Put(out, 20, 0x55555555, 4);
  for (std::size_t i : order) {
    const Entry& e = entries[i];
    out.insert(out.end(), gap, 0xEE);
    const std::size_t at = out.size();
    const std::size_t length = 104 + 2 * (e.path.size() + 1 + e.extraNuls);
    Bytes record(length, 0);
    std::fill_n(record.begin(), 8, 0xAB);
    Put(record, 8, length, 4);
    std::fill_n(record.begin() + 12, 12, 0xCD);
    Put(record, 24, length - 20, 4);
    std::fill_n(record.begin() + 28, 20, 0xEF);
    std::copy(e.partition.begin(), e.partition.end(), record.begin() + 48);
    std::fill_n(record.begin() + 64, 4, 0x12);
    Put(record, 68, e.kind, 4);
    std::copy(e.disk.begin(), e.disk.end(), record.begin() + 72);
    std::fill_n(record.begin() + 88, 16, 0x34);
    for (std::size_t c = 0; c < e.path.size(); ++c) Put(record, 104 + 2 * c, static_cast<unsigned char>(e.path[c]), 2);
    out.insert(out.end(), record.begin(), record.end());

    const std::size_t head = 24 + 40 * i;
    Put(out, head, e.source, 8);
    Put(out, head + 8, at, 4);
    Put(out, head + 12, length, 4);
    Put(out, head + 16, 1, 4);
    Put(out, head + 20, 0x7777, 4);
    std::fill_n(out.begin() + head + 24, 16, static_cast<std::uint8_t>(0x60 + i));
  }
  return out;
}

constexpr char kDisk2[] = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1";
constexpr char kArchive[] = "21436587-A9CB-4DFE-8123-456789ABCDEF";
constexpr char kWindows[] = "31425364-7586-4A9B-8CDE-F0123456789A";
constexpr char kOther[] = "41526374-8596-4AAB-9CDE-F0123456789B";
constexpr char kCopyGuid[] = "51627384-95A6-4BBC-8DEF-0123456789AC";
constexpr std::uint32_t kDisk3Signature = 0xA1B2C3D4;

// Computer 1, disk 2 (GPT): 201 holds the archives, 202 the Windows (a
// folder with the overlay), 203 a second archive partition.
struct Layout {
  testkit::TempDir dir;
  std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
  std::shared_ptr<zarn::computers_workspace> workspace = testkit::MakeFakeWorkspace(model);
  zarn::boot_restore_impl driver{zarn::RepairPasses{}};
  fs::path windows = dir / "windows";
  fs::path overlay = windows / "System Volume Information" / "WimOverlay.dat";

  explicit Layout(std::uint32_t windowsStyle = zarn::kStyleGpt) {
    fs::create_directories(overlay.parent_path());
    FakeDisk disk;
    disk.number = 2;
    disk.style = windowsStyle;
    disk.guid = windowsStyle == zarn::kStyleGpt ? AreaOf(kDisk2) : Area{};
    disk.signature = 0x0B007AB1;
    disk.partitions = {Part(201, 2048, kArchive), Part(202, 200000, kWindows), Part(203, 400000, kOther)};
    disk.partitions[1].root = windows;
    FakeComputer computer;
    computer.id = 1;
    computer.disks = {disk};
    model->computers.push_back(computer);
  }
  static FakePartition Part(std::uint64_t id, std::uint64_t start, const char* guid) {
    FakePartition p;
    p.id = id;
    p.start = start;
    p.length = 100000;
    p.kind = zarn::kKindNtfs;
    p.guid = AreaOf(guid);
    return p;
  }
  void Write(const Bytes& bytes) { testkit::WriteFile(overlay, bytes.data(), bytes.size()); }
  // The layout before the commit is what the model holds now.
  void Prepare() { driver.PrepareRestoreDefault(workspace); }
  // The commit: the current model is the changed fake.
  Common::Error Fix() {
    driver.RestoreBootability(workspace, {}, {});
    return zarn::FixWimboot(driver, Windows());
  }
  std::shared_ptr<zarn::partition_info> Windows() {
    auto parts = workspace->GetLocalComputer()->GetDisks()->Get()->GetPartitions();
    for (; parts->IsValid(); parts->Next())
      if (testkit::PartitionIdOf(parts->Get()) == 202) return parts->Get();
    return nullptr;
  }
  // A partition restored from `from` on a new MBR disk 3.
  void CopyToMbrDisk(std::uint64_t id, std::uint64_t from, std::uint64_t start) {
    FakeDisk disk;
    disk.number = 3;
    disk.signature = kDisk3Signature;
    FakePartition p = Part(id, start, "00000000-0000-0000-0000-000000000000");
    p.restoredFrom = from;
    disk.partitions = {p};
    model->computers[0].disks.push_back(disk);
  }
};

Area WithLow(Area area, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) area[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return area;
}

TEST(WimbootFix, ArchivePartitionsThatKeepTheirGuidsLeaveTheFileAlone) {
  Layout l;
  const Bytes before = Overlay({{5, 0, AreaOf(kArchive), AreaOf(kDisk2), "\\WIMs\\boot.wim"}});
  l.Write(before);
  l.Prepare();
  l.model->FindPartition(201)->start = 90000;  // moved, same GUIDs
  l.model->FindPartition(202)->start = 300000;
  const Common::Error e = l.Fix();
  EXPECT_TRUE(e.IsOk()) << std::hex << e.GetCode();
  EXPECT_EQ(testkit::ReadFile(l.overlay), before);
}

// The archive's partition was copied to an MBR disk: its entry names it by
// start and signature now, the upper bytes of both areas kept; the other
// entry is untouched. Records laid out backwards with gaps and a path with
// extra NULs come back compact, in entry order.
TEST(WimbootFix, AnArchiveNowOnMbrIsNamedByStartAndSignatureInACompactFile) {
  Layout l;
  Entry moved{5, 0, AreaOf(kArchive), AreaOf(kDisk2), "\\WIMs\\boot.wim", 3};
  const Entry kept{9, 0, AreaOf(kOther), AreaOf(kDisk2), "\\other.wim"};
  l.Write(Overlay({moved, kept}, {1, 0}, 24));
  l.Prepare();
  l.CopyToMbrDisk(301, 201, 63);
  const Common::Error e = l.Fix();
  ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();

  moved.kind = 1;
  moved.partition = WithLow(moved.partition, 63, 8);
  moved.disk = WithLow(moved.disk, kDisk3Signature, 4);
  moved.extraNuls = 0;
  EXPECT_EQ(testkit::ReadFile(l.overlay), Overlay({moved, kept}));

  std::unique_ptr<posix_dir> root(posix_dir::Open(l.windows.string()));
  std::vector<Wim::WimLocation> locations;
  ASSERT_TRUE(Wim::GetWimLocations(*root, locations).IsOk());
  ASSERT_EQ(locations.size(), 2u);
  EXPECT_FALSE(locations[0].foundByGuid);
  EXPECT_EQ(locations[0].partitionOffset, 63u);
  EXPECT_EQ(locations[0].diskSignature, kDisk3Signature);
  EXPECT_EQ(locations[0].wimPath, u"\\WIMs\\boot.wim");
  EXPECT_TRUE(locations[1].foundByGuid);
}

// Two copies of the archive's partition: the one on the Windows' own disk.
TEST(WimbootFix, OfTwoCopiesTheOneOnTheWindowsDiskWins) {
  Layout l;
  const Entry entry{5, 0, AreaOf(kArchive), AreaOf(kDisk2), "\\WIMs\\boot.wim"};
  l.Write(Overlay({entry}));
  l.Prepare();
  l.CopyToMbrDisk(301, 201, 63);
  FakePartition local = Layout::Part(204, 600000, kCopyGuid);
  local.restoredFrom = 201;
  l.model->FindDisk(2)->partitions.push_back(local);
  ASSERT_TRUE(l.Fix().IsOk());
  Entry expected = entry;
  expected.partition = AreaOf(kCopyGuid);
  EXPECT_EQ(testkit::ReadFile(l.overlay), Overlay({expected}));
}

// A Windows on an MBR disk: registrations that still hold are success and
// nothing is written; one that would change is refused, the file kept.
TEST(WimbootFix, OffGptOnlyAChangeIsRefused) {
  {
    Layout l(zarn::kStyleMbr);
    const Bytes before =
        Overlay({{5, 1, WithLow({}, 2048, 8), WithLow({}, 0x0B007AB1, 4), "\\WIMs\\boot.wim"}});
    l.Write(before);
    l.Prepare();
    l.model->FindPartition(202)->start = 300000;
    EXPECT_TRUE(l.Fix().IsOk());
    EXPECT_EQ(testkit::ReadFile(l.overlay), before);
  }
  Layout l(zarn::kStyleMbr);
  const Bytes before = Overlay({{5, 1, WithLow({}, 2048, 8), WithLow({}, 0x0B007AB1, 4), "\\WIMs\\boot.wim"}});
  l.Write(before);
  l.Prepare();
  l.model->FindPartition(201)->start = 4096;
  EXPECT_EQ(l.Fix().GetCode(), Msg::Id::ZarnWimbootNotGpt);
  EXPECT_EQ(testkit::ReadFile(l.overlay), before);
  // The Windows restore stops there, naming the volume.
  const Common::Error wrapped = zarn::RestorePartitionBootability(l.driver, l.Windows());
  EXPECT_EQ(wrapped.GetCode(), Msg::Id::ZarnWimbootNotFixed);
  EXPECT_FALSE(wrapped.FindCode(Msg::Id::ZarnWimbootNotGpt).IsOk());
}

// A write that fails halfway leaves the old file, and no temporary file.
TEST(WimbootFix, AFailedWriteKeepsTheOldFile) {
  Layout l;
  const Bytes before = Overlay({{5, 0, AreaOf(kArchive), AreaOf(kDisk2), "\\WIMs\\boot.wim"}});
  l.Write(before);
  l.model->FindPartition(202)->openRoot = [](const fs::path& root) {
    auto dir = std::make_unique<testkit::FaultyDir>(root.string());
    dir->fileFault = testkit::FaultyDir::FileFault::Write;
    return std::unique_ptr<i_dir>(std::move(dir));
  };
  l.Prepare();
  l.CopyToMbrDisk(301, 201, 63);
  EXPECT_EQ(l.Fix().GetCode(), Msg::Id::ZarnWimOverlayNotPatched);
  EXPECT_EQ(testkit::ReadFile(l.overlay), before);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(l.overlay.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

struct FailureCase {
  const char* name;
  Bytes file;  // empty: no overlay at all
  Common::MessageId expected;
};

class WimbootFixAnswers : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WimbootFixAnswers, ForWhatTheVolumeHolds) {
  const FailureCase& c = GetParam();
  Layout l(zarn::kStyleMbr);
  if (!c.file.empty()) l.Write(c.file);
  l.Prepare();
  EXPECT_EQ(l.Fix().GetCode(), c.expected);
  if (!c.file.empty()) EXPECT_EQ(testkit::ReadFile(l.overlay), c.file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WimbootFixAnswers,
    ::testing::Values(
        FailureCase{"NoOverlayOnAnyDisk", {}, 0},
        FailureCase{"Unparsable", Bytes{'W', 'o', 'C', 'f', 0, 0, 0, 0}, Msg::Id::ZarnWimOverlayNotParsed},
        FailureCase{"ArchivePartitionUnknownBefore",
                    Overlay({{5, 0, AreaOf(kCopyGuid), AreaOf(kDisk2), "\\WIMs\\boot.wim"}}),
                    Msg::Id::ZarnWimPartitionInfoFailed}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace wimboot_fix_test
