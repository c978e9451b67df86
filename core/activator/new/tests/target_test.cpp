// Where a new activation goes and how files get into its activation file,
// on a drive-table disk whose volumes Debian's tools made: a FAT16 volume
// too short to be a target, a hidden FAT32 one, an ext4 one and an NTFS
// one. The target search is judged by the partition it picks and the folder
// ntfsls then lists; the files appended to the activation file by mcopy and
// ntfscat, byte for byte against their sources with the padding to whole
// clusters.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/activator/new/activate_params.h"
#include "core/activator/new/lfs.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/file/posix_dir.h"
#include "core/platform/winfs/winfs_shell.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/zarn_da/lookups.h"
#include "messages/core_activator_ids.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/testkit.h"
#include "testing/win_drives.h"

namespace {

namespace fs = std::filesystem;
using LoaderActivator::ActivateParams;

constexpr std::uint64_t kSmallStart = 2048, kSmallSectors = 131072;  // FAT16, 2 KiB clusters
constexpr std::uint64_t kBig = 1050000;                               // above the 1,000,000-sector floor
constexpr std::uint64_t kHiddenStart = kSmallStart + kSmallSectors;   // FAT32, type 0x1B
constexpr std::uint64_t kExtStart = kHiddenStart + kBig;              // ext4
constexpr std::uint64_t kNtfsStart = kExtStart + kBig;                // NTFS, 4 KiB clusters
constexpr std::uint32_t kFat16Cluster = 2048, kNtfsCluster = 4096;

// The disk, made once for the program; each test works on a copy.
const fs::path& SharedImage() {
  static testkit::TempDir* dir = new testkit::TempDir();
  static const fs::path image = [] {
    const fs::path made = dir->path() / "disk.img";
    testkit::MakeSparseFile(made, (kNtfsStart + kBig + 2048) * 512);
    testkit::WriteMbrTable(made, {{kSmallStart, kSmallSectors, "6"},
                                  {kHiddenStart, kBig, "1b"},
                                  {kExtStart, kBig, "83"},
                                  {kNtfsStart, kBig, "7"}});
    const auto fat = [&](std::uint64_t start, std::uint64_t sectors, const std::vector<std::string>& options) {
      std::vector<std::string> argv{"mkfs.fat"};
      argv.insert(argv.end(), options.begin(), options.end());
      for (const std::string& more : std::vector<std::string>{"-S", "512", "--offset=" + std::to_string(start), "-h", std::to_string(start),
                                      made.string(), std::to_string(sectors / 2)})
        argv.push_back(more);
      testkit::RunOk(argv);
    };
    fat(kSmallStart, kSmallSectors, {"-F", "16", "-s", std::to_string(kFat16Cluster / 512)});
    fat(kHiddenStart, kBig, {"-F", "32"});
    const fs::path ext = dir->path() / "ext.img";
    testkit::RunOk({"mke2fs", "-q", "-F", "-t", "ext4", ext.string(), std::to_string(kBig / 2) + "k"});
    testkit::CopyInto(made, kExtStart * 512, ext);
    fs::remove(ext);
    const fs::path ntfs = dir->path() / "ntfs.img";
    testkit::NtfsFormat format;
    format.clusterSize = kNtfsCluster;
    format.hiddenSectors = kNtfsStart;
    testkit::MakeNtfsVolume(ntfs, kBig * 512, format);
    testkit::CopyInto(made, kNtfsStart * 512, ntfs);
    fs::remove(ntfs);
    return made;
  }();
  return image;
}

class ActivationTargetTest : public FacadeTest {
 protected:
  // A copy of the shared disk, changed by `edit` (sfdisk runs) first.
  void UseDisk(const std::vector<std::vector<std::string>>& edits = {}, const std::string& bios = " bios=0x80") {
    image_ = dir_ / "disk.img";
    testkit::RunOk({"cp", "--sparse=always", SharedImage().string(), image_.string()});
    for (const auto& edit : edits) testkit::RunOk(edit);
    Drives("image " + image_.string() + " bus=usb" + bios + "\n");
    Start();
    workspace_ = zarn::CreateDa1ComputersWorkspace();
    workspace_->SetTmpMode();
  }
  std::shared_ptr<zarn::computer_info> Computer() { return workspace_->GetLocalComputer(); }
  std::unique_ptr<rio_dir> Root(std::uint64_t start) {
    std::shared_ptr<zarn::partition_info> partition = Computer()->GetDisks()->Get()->GetPartitionByStart(start);
    if (!partition) return nullptr;
    return std::unique_ptr<rio_dir>(dynamic_cast<rio_dir*>(partition->OpenRootDirectory(true).release()));
  }

  fs::path image_;
  std::shared_ptr<zarn::computers_workspace> workspace_;
};

TEST_F(ActivationTargetTest, SearchTakesTheFirstPartitionThatCanHoldALoader) {
  const struct {
    const char* what;
    std::vector<std::string> deleted;  // partition numbers sfdisk removes
    std::string bios;
    std::uint64_t start;  // 0: none found
  } cases[] = {
      // The short FAT16 volume, the hidden FAT32 one and (in the first round)
      // the ext4 one are passed over.
      {"a Windows volume first", {}, " bios=0x80", kNtfsStart},
      {"any kind in the second round", {"4"}, " bios=0x80", kExtStart},
      {"nothing but short and hidden volumes", {"3", "4"}, " bios=0x80", 0},
      {"a disk without BIOS number", {}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<std::string>> edits;
    for (const std::string& number : c.deleted)
      edits.push_back({"sfdisk", "-q", "--no-reread", "--delete", (dir_ / "disk.img").string(), number});
    UseDisk(edits, c.bios);
    std::unique_ptr<rio_dir> directory;
    zarn::VolumeLocations extents;
    const Common::Error error = LoaderActivator::FindActivateTargetDir(Computer(), directory, extents, 0);
    if (c.start == 0) {
      EXPECT_EQ(error.GetCode(), Msg::Id::ActNeedMbrVolume);
      EXPECT_NE(error.GetText().find(u"an MBR volume with sufficient free space"), std::u16string::npos);
      EXPECT_EQ(directory, nullptr);
      EXPECT_TRUE(extents.empty());
    } else {
      ASSERT_TRUE(error.IsOk()) << std::hex << error.GetCode();
      ASSERT_NE(directory, nullptr);
      ASSERT_FALSE(extents.empty());
      EXPECT_EQ(extents.front()->GetStart(), c.start);
    }
    directory.reset();
    extents.clear();
    workspace_.reset();
    TearDown();
    SetUp();
  }
}

// The partition that holds the user's documents folder (a shell namespace
// whose documents lie on E:, the NTFS volume's letter) is tried first in
// each round, whatever its disk: on a disk without BIOS number, which the
// walk over the disks passes over, it is still found, and it is the system
// disk the parameters prefer.
TEST_F(ActivationTargetTest, TheDocumentsPartitionIsTriedFirst) {
  testkit::WinDrives drives;
  fs::create_directories(drives.Map('E') / "Docs");
  WinFs::Shell::Node docs;
  docs.name = u"Docs";
  docs.path = u"E:\\Docs\\";
  docs.attributes = WinFs::Shell::kAttrFolder | WinFs::Shell::kAttrBrowsable | WinFs::Shell::kAttrFileSystem |
                    WinFs::Shell::kAttrFileSysAncestor;
  docs.find.attributes = WinFs::kAttrDirectory;
  WinFs::Shell::Node drive = docs;
  drive.name = u"E:";
  drive.path = u"E:\\";
  drive.children = {docs};
  WinFs::Shell::Node computer;
  computer.name = u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}";
  computer.attributes = WinFs::Shell::kAttrFolder | WinFs::Shell::kAttrBrowsable | WinFs::Shell::kAttrFileSysAncestor;
  computer.find.attributes = WinFs::kAttrDirectory;
  computer.children = {drive};
  WinFs::Shell::test::InstallNamespace({computer});
  WinFs::Shell::test::SetFolderPath(0x23, u"E:\\Docs\\");
  struct Uninstall {
    ~Uninstall() { WinFs::Shell::test::Uninstall(); }
  } uninstall;

  UseDisk({}, "");
  DaSetProperty(DaProp::kId, SelectStart(kNtfsStart));
  DaSetProperty(DaProp::kLetter, 'E');
  std::unique_ptr<rio_dir> directory;
  zarn::VolumeLocations extents;
  const Common::Error error = LoaderActivator::FindActivateTargetDir(Computer(), directory, extents, 0);
  ASSERT_TRUE(error.IsOk()) << std::hex << error.GetCode();
  ASSERT_FALSE(extents.empty());
  EXPECT_EQ(extents.front()->GetStart(), kNtfsStart);
  const std::shared_ptr<zarn::disk_info> system = LoaderActivator::GetSystemDisk(Computer());
  ASSERT_NE(system, nullptr);
  EXPECT_TRUE(zarn::DiskMatchesIdentifierFilter(system, Computer()->GetDisks()->Get()));
  // Without the folder there is no system disk and the walk alone decides.
  WinFs::Shell::test::Uninstall();
  EXPECT_EQ(LoaderActivator::GetSystemDisk(Computer()), nullptr);
  directory.reset();
  extents.clear();
  EXPECT_EQ(LoaderActivator::FindActivateTargetDir(Computer(), directory, extents, 0).GetCode(),
            Msg::Id::ActNeedMbrVolume);
}

// Without a directory the parameters find one and make the loader's folder
// in it, read-only, hidden and system.
TEST_F(ActivationTargetTest, InitWithoutDirectoryMakesTheFolder) {
  UseDisk();
  ActivateParams params(0);
  params.targetSubdir = u"bramble";
  params.Init(Computer(), nullptr, nullptr);
  EXPECT_TRUE(params.targetSubdir.empty());
  EXPECT_EQ(params.partitionStart, kNtfsStart);
  EXPECT_EQ(params.clusterAreaStart, kNtfsStart);
  EXPECT_EQ(params.blockSize, kNtfsCluster);
  std::unique_ptr<i_dir> folder = std::move(params.targetDir);
  EXPECT_TRUE(zarn::ReleaseMountedRoot(folder).IsOk());
  workspace_.reset();
  TearDown();
  const fs::path volume = dir_ / "ntfs.vol";
  testkit::CopyOut(image_, kNtfsStart * 512, kBig * 512, volume);
  const std::string listing = testkit::RunOk({"ntfsls", "-a", "-F", volume.string()});
  EXPECT_NE(listing.find("bramble/"), std::string::npos) << listing;
  const std::string info = testkit::RunOk({"ntfsinfo", "-F", "/bramble", volume.string()});
  for (const char* attribute : {"READONLY", "HIDDEN", "SYSTEM"})
    EXPECT_NE(info.find(attribute), std::string::npos) << attribute << "\n" << info;
  SetUp();
}

struct CopyCase {
  const char* what;
  std::uint64_t start;
  std::uint32_t cluster;
  std::uint32_t mode;
};

class ActivationCopyTest : public ActivationTargetTest, public ::testing::WithParamInterface<CopyCase> {};

// Files appended to the activation file land after one another in whole
// clusters, each twice in the redundant-copy mode (the boot record once);
// the entries name where each starts.
TEST_P(ActivationCopyTest, AppendedFilesReadBackAsTheirSources) {
  const CopyCase& c = GetParam();
  UseDisk();
  const fs::path sources = dir_ / "sources";
  fs::create_directories(sources);
  // More than one 64 KiB chunk and not a whole number of clusters; a file
  // smaller than a cluster; a boot record.
  const std::vector<std::uint8_t> kernel = testkit::NoiseBytes(3 * 65536 + 777, 1);
  const std::vector<std::uint8_t> config = testkit::NoiseBytes(300, 2);
  const std::vector<std::uint8_t> boot = testkit::NoiseBytes(512, 3);
  testkit::WriteFile(sources / "kernel.src", kernel.data(), kernel.size());
  testkit::WriteFile(sources / "config.src", config.data(), config.size());
  testkit::WriteFile(sources / "boot.src", boot.data(), boot.size());

  std::unique_ptr<rio_dir> root = Root(c.start);
  ASSERT_NE(root, nullptr);
  ActivateParams params(0);
  params.Init(Computer(), root.get(), nullptr);
  ASSERT_EQ(params.blockSize, c.cluster);
  params.container.reset(params.targetDir->Create(u"wakg.bin", false, nullptr));
  ASSERT_NE(params.container, nullptr);

  LoaderActivator::LfsImpl lfs;
  lfs.Start(c.mode, params);
  const auto add = [&](std::uint32_t type, const char16_t* name, bool held) {
    LoaderActivator::FileImpl record;
    record.type = type;
    if (held) {
      std::unique_ptr<posix_dir> dir(posix_dir::Open(sources.string()));
      record.file.reset(dir->OpenI(name, true));
    } else {
      record.directory.reset(posix_dir::Open(sources.string()));
      record.fileName = name;
    }
    lfs.ProcessFile(record, params, 0, 0);
  };
  add(LoaderActivator::kKernel, u"kernel.src", false);
  add(LoaderActivator::kConfigFile, u"config.src", true);
  add(LoaderActivator::kBootRecord, u"boot.src", false);
  params.container.reset();
  params.targetDir.reset();
  std::unique_ptr<i_dir> mounted = std::move(root);
  ASSERT_TRUE(zarn::ReleaseMountedRoot(mounted).IsOk());

  const int copies = c.mode ? 2 : 1;
  std::vector<std::uint8_t> expected;
  const auto append = [&](const std::vector<std::uint8_t>& data, int times) {
    for (int i = 0; i < times; ++i) {
      expected.insert(expected.end(), data.begin(), data.end());
      expected.resize((expected.size() + c.cluster - 1) / c.cluster * c.cluster, 0);
    }
  };
  append(kernel, copies);
  const std::size_t configAt = expected.size();
  append(config, copies);
  const std::size_t bootAt = expected.size();
  append(boot, 1);

  const std::vector<LoaderActivator::LfsEntry>& entries = lfs.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].offset, 0u);
  EXPECT_EQ(entries[0].size, kernel.size());
  EXPECT_EQ(entries[0].name, "kernel.dat");
  EXPECT_EQ(entries[1].offset, configAt);
  EXPECT_EQ(entries[1].size, config.size());
  EXPECT_EQ(entries[1].name, "bramble.cfg");
  // The content entries count their blocks from the start of the map.
  EXPECT_EQ(entries[1].firstBlock, (kernel.size() + c.cluster - 1) / c.cluster);
  EXPECT_EQ(entries[2].offset, bootAt);

  workspace_.reset();
  TearDown();
  const fs::path volume = dir_ / "volume";
  testkit::CopyOut(image_, c.start * 512, (c.start == kNtfsStart ? kBig : kSmallSectors) * 512, volume);
  std::vector<std::uint8_t> got;
  if (c.start == kNtfsStart) {
    const std::string bytes = testkit::RunOk({"ntfscat", volume.string(), "wakg.bin"});
    got.assign(bytes.begin(), bytes.end());
  } else {
    const fs::path out = dir_ / "wakg.out";
    testkit::RunOk({"mcopy", "-n", "-i", volume.string(), "::wakg.bin", out.string()});
    got = testkit::ReadFile(out);
    testkit::RunOk({"fsck.fat", "-n", volume.string()});
  }
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  SetUp();
}

INSTANTIATE_TEST_SUITE_P(Volumes, ActivationCopyTest,
                         ::testing::Values(CopyCase{"Fat16", kSmallStart, kFat16Cluster, 0},
                                           CopyCase{"Fat16Redundant", kSmallStart, kFat16Cluster, 0x20000},
                                           CopyCase{"Ntfs", kNtfsStart, kNtfsCluster, 0},
                                           CopyCase{"NtfsRedundant", kNtfsStart, kNtfsCluster, 0x20000}),
                         [](const ::testing::TestParamInfo<CopyCase>& param) { return std::string(param.param.what); });

TEST_F(ActivationTargetTest, FilesThatCannotBeAppended) {
  UseDisk();
  std::unique_ptr<rio_dir> root = Root(kSmallStart);
  ASSERT_NE(root, nullptr);
  ActivateParams params(0);
  params.Init(Computer(), root.get(), nullptr);
  params.sourceText = u"sources";
  params.container.reset(params.targetDir->Create(u"wakg.bin", false, nullptr));
  LoaderActivator::LfsImpl lfs;
  lfs.Start(0, params);
  const fs::path sources = dir_ / "sources";
  fs::create_directories(sources);
  // A sparse source of 2 GiB: refused before a byte is written.
  testkit::MakeSparseFile(sources / "huge.src", std::uint64_t{1} << 31);

  const auto attempt = [&](const char16_t* name, bool withDirectory) {
    LoaderActivator::FileImpl record;
    record.type = LoaderActivator::kKernel;
    if (withDirectory) record.directory.reset(posix_dir::Open(sources.string()));
    record.fileName = name;
    try {
      lfs.ProcessFile(record, params, 0, 0);
    } catch (const Common::Error& error) {
      return error;
    }
    return Common::Error();
  };
  const Common::Error missing = attempt(u"missing.src", true);
  EXPECT_EQ(missing.GetCode(), Msg::Id::ActCopyFile);
  EXPECT_NE(missing.GetText().find(u"Unable to copy sources to"), std::u16string::npos);
  EXPECT_TRUE(missing.FindCode(Msg::Id::ActCannotOpenFile).HasError());
  const Common::Error huge = attempt(u"huge.src", true);
  EXPECT_EQ(huge.GetCode(), Msg::Id::ActCopyFile);
  EXPECT_TRUE(huge.FindCode(Msg::Id::ActFileTooLarge).HasError());
  EXPECT_EQ(attempt(u"kernel.src", false).GetCode(), Msg::Id::ActInvalidSourceFile);
  EXPECT_TRUE(lfs.Entries().empty());
  EXPECT_EQ(params.container->GetSize(), 0u);
}

}  // namespace
