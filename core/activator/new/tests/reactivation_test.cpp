// Re-activation of a kit activation whose FAT32 partition moved: the check
// fails, FixWakgActivation rebuilds the maps, and the check passes again.
// The tables are judged against sleuthkit's istat for the file where it now
// lies, the MBR's record against the bytes od reads, the saved MBR against
// sector 0 as it was; an intact activation and a refused one change no byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "core/activator/new/activate_params.h"
#include "core/activator/new/lfs.h"
#include "core/activator/new/loader_dir.h"
#include "core/activator/new/wakg_activator.h"
#include "core/codec/loader/loader_codec.h"
#include "core/common/text_convert.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/products/zarn/cfg_os/wakg_activation.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "messages/core_activator_ids.h"
#include "testing/boot_fixture.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;
namespace L = Codec::Loader;

constexpr std::uint64_t kStart = 2048;
// The shift is 8192 sectors, or 4 MiB. Each absolute sector stored in the loader's records is off
// by this much after the move, while cluster numbers within the volume stay right.
constexpr std::uint64_t kMovedStart = kStart + 8192;
constexpr std::uint32_t kCluster = 4096;

std::string Sha(const fs::path& file) { return testkit::Sha256File(file); }
// Nanoseconds, because a hash cannot tell an untouched file from one rewritten with the same
// bytes, whereas the modification time can.
std::int64_t ModifiedNs(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
// Reads four bytes in little-endian order at a byte offset; the caller makes sure that they lie
// inside the vector.
std::uint32_t Dword(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return Codec::LoadField<std::uint32_t, Codec::ByteOrder::kLittle>(bytes.data() + at);
}

// Holds one disk image and one lazily opened workspace on it. A test must finish laying out the
// image before its first call to Computer(), which names the image to the facade and starts it.
class ReactivationTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    // The repair and check calls of zarn go through the installed activator, so it is in place
    // before a test runs and removed before the base class tears down.
    zarn::InstallWakgActivator(LoaderActivator::CreateWakgActivator());
  }
  void TearDown() override {
    zarn::InstallWakgActivator(nullptr);
    FacadeTest::TearDown();
  }

  // A FAT32 partition at kStart activated by the kit, then moved to
  // kMovedStart (its bytes copied, the table rewritten by sfdisk).
  void MakeMovedActivation() {
    image_ = dir_ / "disk.img";
    // 65600 clusters of 8 sectors are 524800 sectors, just over the 65525 clusters that FAT32
    // needs; the further 16384 sectors leave room for the file system's own tables. The sum is
    // 541184.
    sectors_ = 65600ull * kCluster / 512 + 16384;
    // Sized for the later position at once, so the move does not have to enlarge the image.
    testkit::MakeSparseFile(image_, (kMovedStart + sectors_ + 2048) * 512);
    testkit::WriteMbrTable(image_, {{kStart, sectors_, "c"}});
    // mkfs.fat takes the volume size in blocks of 1024 bytes, hence half the number of sectors.
    testkit::RunOk({"mkfs.fat", "-F", "32", "-S", "512", "-s", std::to_string(kCluster / 512), "--offset=" +
                    std::to_string(kStart), image_.string(), std::to_string(sectors_ / 2)});
    testkit::WakeguardOptions options;
    options.partitionStart = kStart;
    options.partitionSectors = sectors_;
    options.kqzPadding = 2 * kCluster;
    activation_ = testkit::AddWakeguardActivation(image_, options);
    const fs::path volume = dir_ / "volume";
    // The volume is far longer than the 8192 sectors it moves by, so its old and new places
    // overlap. Copying through a separate file keeps the source whole while the target is written.
    testkit::CopyOut(image_, kStart * 512, sectors_ * 512, volume);
    testkit::WriteMbrTable(image_, {{kMovedStart, sectors_, "c"}});
    testkit::CopyInto(image_, kMovedStart * 512, volume);
    fs::remove(volume);
  }

  std::shared_ptr<zarn::computer_info> Computer() {
    // The workspace is made once and kept, so later calls look at the same computer and do not
    // start the facade again.
    if (!workspace_) {
      Drives("image " + image_.string() + " bus=usb bios=0x80\n");
      Start();
      workspace_ = zarn::CreateDa1ComputersWorkspace();
      workspace_->SetTmpMode();
    }
    return workspace_->GetLocalComputer();
  }
  // Finds the partition by its new start sector, so this works only after MakeMovedActivation.
  std::shared_ptr<zarn::partition_info> Moved() {
    auto disks = Computer()->GetDisks();
    return disks->Get()->GetPartitionByStart(kMovedStart);
  }
  // Names the partition where it lies now and leaves the file name at its default.
  zarn::WakgActivation Record() {
    zarn::WakgActivation record;
    record.partition = Moved()->GetIdentifier();
    record.directory = u"bramble";
    record.mbrDisk = Computer()->GetDisks()->Get()->GetIdentifier();
    return record;
  }
  std::vector<std::uint8_t> WakgBin() {
    const fs::path out = dir_ / "wakg.out";
    fs::remove(out);
    // The offset behind "@@" is in bytes, so mtools reads the volume inside the disk image. This
    // path does not use the code under test.
    testkit::RunOk({"mcopy", "-n", "-i", image_.string() + "@@" + std::to_string(kMovedStart * 512),
                    "::bramble/wakg.bin", out.string()});
    return testkit::ReadFile(out);
  }

  fs::path image_;
  std::uint64_t sectors_ = 0;
  testkit::WakeguardActivation activation_;
  std::shared_ptr<zarn::computers_workspace> workspace_;
};

// Damages the activation in two ways that must be refused without a write, undoes each damage,
// then repairs the activation and follows its tables from the block map up to the MBR. The order
// matters: both refusals need the activation still unrepaired.
TEST_F(ReactivationTest, MovedActivationIsRebuiltWhereItLies) {
  MakeMovedActivation();
  // Taken after the move but before any repair, so it holds the new partition table with the old
  // loader record. The saved MBR is compared with it at the end.
  const std::vector<std::uint8_t> oldSector0 = testkit::ReadBytes(image_, 0, 512);
  ASSERT_FALSE(zarn::CheckWakgActivation(Computer(), 0));

  // A header whose block size is not the volume's: refused, nothing written.
  const std::vector<std::uint8_t> original = WakgBin();
  {
    std::vector<std::uint8_t> header(original.begin(), original.begin() + 512);
    const L::ActivationHeaderView view = Codec::ViewOver<L::ActivationHeaderView>(header.data());
    view.SetBlockSize(2 * kCluster);
    // Sealed again so that the header passes its validity check and the refusal comes from the
    // block size, 8192 against the volume's 4096.
    L::SealHeader(view);
    const std::vector<std::uint32_t> clusters = testkit::IstatClusters(image_, kMovedStart, "fat", "bramble/wakg.bin");
    // The cluster area moved with the partition, so its old start is shifted by 8192 sectors.
    // Cluster numbers count from that area at 8 sectors each: a first cluster of 10 would put the
    // header 80 sectors into it.
    const std::uint64_t headerAt = activation_.clusterAreaStart + (kMovedStart - kStart) + clusters[0] * (kCluster / 512);
    // Written back at the end of the block, because the next case and the real repair need the
    // genuine header.
    const std::vector<std::uint8_t> kept = testkit::ReadBytes(image_, headerAt * 512, 512);
    testkit::WriteBytes(image_, headerAt * 512, header.data(), header.size());
    // Hashed after the damage was written, so the comparison covers what the refused repair did
    // and nothing else.
    const std::string sha = Sha(image_);
    const Common::Error refused = zarn::FixWakgActivation(Computer(), Moved(), Record());
    EXPECT_EQ(refused.GetCode(), Msg::Id::ActRecoverActivation);
    EXPECT_EQ(Sha(image_), sha);
    testkit::WriteBytes(image_, headerAt * 512, kept.data(), kept.size());
  }

  // A boot record whose jump names no place for its patch record (byte 1
  // 0x20: the record would start before the sector): refused before
  // anything is written.
  {
    const std::uint64_t bootAt = (activation_.bootRecordSector + (kMovedStart - kStart)) * 512;
    const std::vector<std::uint8_t> kept = testkit::ReadBytes(image_, bootAt, 512);
    std::vector<std::uint8_t> damaged = kept;
    damaged[1] = 0x20;
    testkit::WriteBytes(image_, bootAt, damaged.data(), damaged.size());
    const std::string sha = Sha(image_);
    const Common::Error refused = zarn::FixWakgActivation(Computer(), Moved(), Record());
    // The code is searched for inside the error, not compared with the outermost one, so the
    // reason may be wrapped in another error.
    EXPECT_TRUE(refused.FindCode(Msg::Id::ActInvalidBootCode).HasError()) << std::hex << refused.GetCode();
    EXPECT_EQ(Sha(image_), sha);
    testkit::WriteBytes(image_, bootAt, kept.data(), kept.size());
  }

  const Common::Error fixed = zarn::FixWakgActivation(Computer(), Moved(), Record());
  ASSERT_TRUE(fixed.IsOk()) << std::hex << fixed.GetCode();
  EXPECT_TRUE(zarn::CheckWakgActivation(Computer(), 0));
  {
    // Reads KQZ.DAT through the rebuilt maps, which shows that they lead to the right data and not
    // just that the check is satisfied.
    std::unique_ptr<LoaderActivator::LoaderDir> dir = LoaderActivator::OpenLoaderDir(Computer());
    std::unique_ptr<ri_file> kqz(dir->OpenI(u"kqz.dat", true));
    ASSERT_NE(kqz, nullptr);
    std::string read(activation_.kqz.size(), '\0');
    kqz->Read(read.data(), static_cast<std::uint32_t>(read.size()));
    EXPECT_EQ(read, activation_.kqz);
  }

  // The tables against istat: cluster numbers counted from the cluster area.
  const std::vector<std::uint32_t> clusters = testkit::IstatClusters(image_, kMovedStart, "fat", "bramble/wakg.bin");
  const std::vector<std::uint8_t> bytes = WakgBin();
  // The view points into bytes and holds no copy, so the vector must outlive it.
  const L::ConstActivationHeaderView header = Codec::ViewOver<L::ConstActivationHeaderView>(bytes.data());
  const std::uint32_t b = kCluster;
  const std::uint32_t contentBlocks = header.ContentSize() / b;
  // The block map starts at the first whole block behind the stage: a stage of 5000 bytes takes
  // 8192.
  const std::uint32_t mapOffset = header.StageOffset() + (header.StageSize() + b - 1) / b * b;
  for (std::uint32_t i = 0; i < contentBlocks; ++i)
    EXPECT_EQ(Dword(bytes, mapOffset + 4 * i), clusters[header.ContentOffset() / b + i]) << i;
  // The map needs 4 bytes for each content block, so one map block of 4096 bytes serves up to 1024
  // of them.
  const std::uint32_t mapSize = (4 * contentBlocks + b - 1) / b * b;
  const std::uint32_t indexOffset = mapOffset + mapSize;
  // The map index holds the cluster of the map's first block; the level-2 table checked below in
  // turn holds the cluster of the index.
  EXPECT_EQ(Dword(bytes, indexOffset), clusters[mapOffset / b]);
  const std::uint32_t level2Offset = indexOffset + b;
  EXPECT_EQ(std::string(bytes.begin() + level2Offset, bytes.begin() + level2Offset + 4), "KFN1");
  const std::uint64_t clusterArea = activation_.clusterAreaStart + (kMovedStart - kStart);
  // An absolute disk sector, unlike the cluster numbers around it. This is the value that went
  // stale with the move.
  EXPECT_EQ(Dword(bytes, level2Offset + 4), clusterArea);
  EXPECT_EQ(Dword(bytes, level2Offset + 24), clusters[indexOffset / b]);
  // The boot record lies two blocks behind the start of the level-2 table. Its cluster becomes an
  // absolute sector in the next line, since the MBR is read before any volume is known.
  const std::uint32_t bootOffset = level2Offset + 2 * b;
  const std::uint64_t bootSector = clusterArea + std::uint64_t{clusters[bootOffset / b]} * (b / 512);
  // MBR bytes 426 to 429 as od reads them.
  const std::string od = testkit::RunOk({"od", "-A", "n", "-t", "u4", "-j", "426", "-N", "4", image_.string()});
  EXPECT_EQ(std::stoull(od), bootSector);
  // The 14 bytes from 426 on are the whole loader record; they sum to 0 when its checksum was
  // renewed together with the new sector.
  EXPECT_EQ(L::ByteSum(std::span<const std::uint8_t>(testkit::ReadBytes(image_, 426, 14))), 0);
  // The MBR as it was, beside the activation file.
  const fs::path saved = dir_ / "wakg.mbr";
  testkit::RunOk({"mcopy", "-n", "-i", image_.string() + "@@" + std::to_string(kMovedStart * 512),
                  "::bramble/wakg.mbr", saved.string()});
  EXPECT_EQ(testkit::ReadFile(saved), oldSector0);

  // Intact now: another repair writes nothing.
  const std::string sha = Sha(image_);
  // Taken right before the second repair, so that even a rewrite with equal bytes would be
  // noticed.
  const std::int64_t modified = ModifiedNs(image_);
  EXPECT_TRUE(zarn::FixWakgActivation(Computer(), Moved(), Record()).IsOk());
  EXPECT_EQ(Sha(image_), sha);
  EXPECT_EQ(ModifiedNs(image_), modified);
}

// The redundant-copy mode over a kit activation with room behind its
// tables: every table block (block map, map index, four level-2 tables,
// sector list) is written twice, the copy right behind the first, and the
// patch record names each level-2 table copy and both sector-list copies
// where istat says the file's clusters lie: dwords 0 to 17 all set, the
// record complete. Nothing outside the activation file changes.
TEST_F(ReactivationTest, TheRedundantCopyModeWritesTheSecondSetOfTables) {
  image_ = dir_ / "disk.img";
  sectors_ = 65600ull * kCluster / 512 + 16384;
  testkit::MakeSparseFile(image_, (kStart + sectors_ + 2048) * 512);
  testkit::WriteMbrTable(image_, {{kStart, sectors_, "c"}});
  testkit::RunOk({"mkfs.fat", "-F", "32", "-S", "512", "-s", std::to_string(kCluster / 512),
                  "--offset=" + std::to_string(kStart), image_.string(), std::to_string(sectors_ / 2)});
  testkit::WakeguardOptions options;
  options.partitionStart = kStart;
  options.partitionSectors = sectors_;
  // Room inside the file for the second copies, which the layout below needs.
  options.spareBlocks = 64;
  activation_ = testkit::AddWakeguardActivation(image_, options);
  const std::uint32_t b = kCluster;
  const std::vector<std::uint32_t> clusters = testkit::IstatClusters(image_, kStart, "fat", "bramble/wakg.bin");
  // Turns an offset in wakg.bin into an absolute disk sector. Offset 9000 lies in the file's block
  // 2 with 808 bytes left over, so it is one sector into clusters[2]. An offset beyond the file
  // throws through at() instead of yielding a wrong sector.
  const auto sectorOf = [&](std::uint64_t offset) {
    return static_cast<std::uint32_t>(activation_.clusterAreaStart +
                                      std::uint64_t{clusters.at(offset / b)} * (b / 512) + offset % b / 512);
  };
  // The level-2 tables and the boot record where an installer that made
  // the activation with redundant copies keeps them: every area (content,
  // stage, block map, map index, four level-2 tables, sector list) twice,
  // in whole blocks, the boot record behind them.
  {
    const fs::path out = dir_ / "kit.bin";
    testkit::RunOk({"mcopy", "-n", "-i", image_.string() + "@@" + std::to_string(kStart * 512), "::bramble/wakg.bin",
                    out.string()});
    const std::vector<std::uint8_t> kit = testkit::ReadFile(out);
    const L::ConstActivationHeaderView header = Codec::ViewOver<L::ConstActivationHeaderView>(kit.data());
    const auto blocks = [&](std::uint64_t size) { return (size + b - 1) / b; };
    const std::uint64_t contentBlocks = blocks(header.ContentSize());
    // Each area counts twice, the map index with one block. With 10 content, 3 stage and 1 map
    // block that makes 15 blocks, doubled 30, so the first level-2 table would lie 122880 bytes
    // behind the content offset.
    const std::uint64_t level2Offset =
        header.ContentOffset() + 2 * (contentBlocks + blocks(header.StageSize()) + blocks(4 * contentBlocks) + 1) * b;
    const std::vector<std::uint8_t> level2 = testkit::ReadBytes(image_, activation_.level2Sector * 512, 512);
    // Four level-2 tables in two copies fill eight consecutive blocks, each given the kit's own
    // table to start from.
    for (std::uint64_t copy = 0; copy < 8; ++copy)
      testkit::WriteBytes(image_, std::uint64_t{sectorOf(level2Offset + copy * b)} * 512, level2.data(), level2.size());
    // Eight level-2 blocks and the two copies of the sector list come before the boot record.
    const std::uint64_t bootOffset = level2Offset + (8 + 2) * b;
    const std::vector<std::uint8_t> record = testkit::ReadBytes(image_, activation_.bootRecordSector * 512, 512);
    // Written straight into the image, which is fine only because no volume has been opened yet:
    // Computer() is first called below.
    testkit::WriteBytes(image_, std::uint64_t{sectorOf(bootOffset)} * 512, record.data(), record.size());
  }
  // ProcessMbr is not called in this test, so sector 0 has to come out unchanged.
  const std::vector<std::uint8_t> sector0 = testkit::ReadBytes(image_, 0, 512);

  std::vector<LoaderActivator::LfsEntry> entries;
  {
    std::shared_ptr<zarn::partition_info> partition = Computer()->GetDisks()->Get()->GetPartitionByStart(kStart);
    ASSERT_NE(partition, nullptr);
    std::unique_ptr<i_dir> root = partition->OpenRootDirectory(true);
    ASSERT_NE(root, nullptr);
    std::unique_ptr<i_dir> folder(root->OpenDir(u"bramble"));
    // A view of the same object without ownership; folder must stay alive as long as the
    // parameters use it.
    auto* directory = dynamic_cast<rio_dir*>(folder.get());
    ASSERT_NE(directory, nullptr);
    LoaderActivator::ActivateParams params(0);
    // Init reports failure by throwing. Catching it here puts the error's code and text into the
    // test's message.
    try {
      params.Init(Computer(), directory, Computer()->GetDisks()->Get());
    } catch (const Common::Error& error) {
      FAIL() << std::hex << error.GetCode() << " " << Common::WideToUtf8(error.GetText());
    }
    params.container.reset(directory->OpenIO(u"wakg.bin", false));
    ASSERT_NE(params.container, nullptr);
    LoaderActivator::ActivatorHeader header;
    params.container->Read(header.Bytes().data(), static_cast<std::uint32_t>(header.Bytes().size()));
    ASSERT_TRUE(header.IsValid());
    LoaderActivator::LfsImpl lfs;
    try {
      // The redundant-copy bit together with the two low bits that the installer sets.
      lfs.Start(0x20000 | 3, params);
      lfs.ProcessFiles(header, params);
    } catch (const Common::Error& error) {
      FAIL() << std::hex << error.GetCode() << " " << Common::WideToUtf8(error.GetText());
    }
    // Kept outside the block, because the entries are examined after lfs is gone.
    entries = lfs.Entries();
    // The file goes first, then its folder, then the root, so nothing still uses the volume when
    // it is released. Only after that does mtools read the image.
    params.container.reset();
    folder.reset();
    ASSERT_TRUE(zarn::ReleaseMountedRoot(root).IsOk());
  }
  EXPECT_EQ(testkit::ReadBytes(image_, 0, 512), sector0);

  const std::vector<std::uint8_t> bytes = testkit::ReadFile([&] {
    const fs::path out = dir_ / "wakg.out";
    testkit::RunOk({"mcopy", "-n", "-i", image_.string() + "@@" + std::to_string(kStart * 512), "::bramble/wakg.bin",
                    out.string()});
    return out;
  }());
  // These are pointers into entries, which must not change from here on.
  std::vector<const LoaderActivator::LfsEntry*> level2, lists;
  const LoaderActivator::LfsEntry* boot = nullptr;
  for (const LoaderActivator::LfsEntry& e : entries) {
    // Copies are spaced in whole blocks: an entry of 512 bytes still takes 4096, and its second
    // copy starts 4096 behind the first.
    const std::uint32_t rounded = (e.size + b - 1) / b * b;
    if (e.type == LoaderActivator::kLevel2Table) level2.push_back(&e);
    if (e.type == LoaderActivator::kSectorList) lists.push_back(&e);
    if (e.type == LoaderActivator::kBootRecord) boot = &e;
    if (e.type != LoaderActivator::kBlockMap && e.type != LoaderActivator::kMapIndex &&
        e.type != LoaderActivator::kLevel2Table && e.type != LoaderActivator::kSectorList)
      continue;
    ASSERT_LE(e.offset + 2ull * rounded, bytes.size());
    const std::vector<std::uint8_t> first(bytes.begin() + e.offset, bytes.begin() + e.offset + rounded);
    const std::vector<std::uint8_t> second(bytes.begin() + e.offset + rounded, bytes.begin() + e.offset + 2 * rounded);
    EXPECT_EQ(first, second) << "the copy of the table at " << e.offset;
    // Two blocks that were both left empty would also be equal, so the first one must hold
    // something.
    EXPECT_NE(first, std::vector<std::uint8_t>(rounded, 0)) << e.offset;
  }
  // Both copies belong to one entry, so there are four level-2 entries and not eight.
  ASSERT_EQ(level2.size(), 4u);
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_NE(boot, nullptr);
  for (const auto* table : level2)
    EXPECT_EQ(std::string(bytes.begin() + table->offset, bytes.begin() + table->offset + 4), "KFN1");
  // The position points at the patch fields inside the record, so the distance in front of them is
  // taken off to reach dword 0. In the template that leads from 187 back to 115.
  const std::span<const std::uint8_t> record(bytes.data() + boot->offset, 512);
  const auto patch =
      Codec::ViewOver<L::ConstPatchRecordView>(record.data() + L::PatchFieldsPosition(record) - L::kPatchFieldsBefore);
  const std::uint32_t rounded = b;  // every table entry is one block
  EXPECT_EQ(patch.Dword(L::kLevel2Dword), sectorOf(level2[0]->offset));
  EXPECT_EQ(patch.Dword(L::kSectorListDword), sectorOf(lists[0]->offset));
  // Eight groups share four tables, two groups each: group 3, copy 1 is dword 6 and names the
  // second copy of table 1. Group 0, copy 0 would give dword -1; it has its own dword, checked
  // above.
  for (std::uint32_t g = 0; g < 8; ++g) {
    for (std::uint32_t c = 0; c < 2; ++c) {
      if (g == 0 && c == 0) continue;
      EXPECT_EQ(patch.Dword(2 * g + c - 1), sectorOf(level2[g / 2]->offset + c * rounded)) << g << "/" << c;
    }
  }
  // The same scheme for the sector list, at dwords 15 to 17. Both groups name the one list, so
  // dword 16 holds its first copy and dwords 15 and 17 its second.
  for (std::uint32_t g = 0; g < 2; ++g) {
    for (std::uint32_t c = 0; c < 2; ++c) {
      if (g == 0 && c == 0) continue;
      EXPECT_EQ(patch.Dword(14 + 2 * g + c), sectorOf(lists[0]->offset + c * rounded)) << g << "/" << c;
    }
  }
  for (std::size_t i = 0; i <= 17; ++i) EXPECT_NE(patch.Dword(i), 0u) << "dword " << i;
}

// The scan before a commit records an intact activation: the partition that
// holds it, the folder's name as stored, the file and the disk whose MBR
// names the loader; a computer whose MBR names no loader records nothing.
TEST_F(ReactivationTest, ScanRecordsTheIntactActivation) {
  for (const char* fsType : {"fat", "ntfs"}) {
    SCOPED_TRACE(fsType);
    image_ = dir_ / (std::string(fsType) + ".img");
    // FAT gets 65600 clusters of 1024 bytes plus spare room, 147584 sectors in all; NTFS has no
    // such minimum and takes 64 MiB.
    sectors_ = std::string(fsType) == "fat" ? 65600ull * 1024 / 512 + 16384 : 131072;
    testkit::MakeSparseFile(image_, (kStart + sectors_ + 2048) * 512);
    testkit::WriteMbrTable(image_, {{kStart, sectors_, std::string(fsType) == "fat" ? "c" : "7"}});
    if (std::string(fsType) == "fat") {
      testkit::RunOk({"mkfs.fat", "-F", "32", "-S", "512", "-s", "2", "--offset=" + std::to_string(kStart),
                      image_.string(), std::to_string(sectors_ / 2)});
    } else {
      const fs::path volume = dir_ / "volume.ntfs";
      testkit::NtfsFormat format;
      // The volume is formatted in a file of its own, so it has to be told how many sectors will
      // precede it on the disk.
      format.hiddenSectors = kStart;
      testkit::MakeNtfsVolume(volume, sectors_ * 512, format);
      testkit::CopyInto(image_, kStart * 512, volume);
      fs::remove(volume);
    }
    testkit::WakeguardOptions options;
    options.fsType = fsType;
    options.partitionStart = kStart;
    options.partitionSectors = sectors_;
    activation_ = testkit::AddWakeguardActivation(image_, options);

    const zarn::WakgActivation record = zarn::FindWakgActivation(Computer());
    ASSERT_NE(record.partition, nullptr);
    const std::shared_ptr<zarn::disk_info> disk = Computer()->GetDisks()->Get();
    // Identifiers are matched by acceptance, not by comparing pointers, since the record may hold
    // a different object for the same partition.
    EXPECT_TRUE(zarn::IdentifierAccepts(record.partition, disk->GetPartitionByStart(kStart)->GetIdentifier()));
    EXPECT_EQ(record.directory, u"bramble");
    EXPECT_EQ(record.file, u"wakg.bin");
    ASSERT_NE(record.mbrDisk, nullptr);
    EXPECT_TRUE(zarn::IdentifierAccepts(record.mbrDisk, disk->GetIdentifier()));
    const zarn::Activations scanned = zarn::ScanWakgActivations(workspace_);
    ASSERT_EQ(scanned.size(), 1u);
    EXPECT_TRUE(zarn::IdentifierAccepts(scanned[0].first, Computer()->GetIdentifier()));

    // The loader record gone from the MBR: nothing to record.
    const std::uint8_t none[14] = {};
    testkit::WriteBytes(image_, 426, none, sizeof none);
    EXPECT_EQ(zarn::FindWakgActivation(Computer()).partition, nullptr);
    EXPECT_TRUE(zarn::ScanWakgActivations(workspace_).empty());
    // Dropped so that Computer() opens the next round's image instead of returning the old one.
    workspace_.reset();
    // Gives the second file system a fresh facade. The framework's own SetUp and TearDown surround
    // the loop, so the calls stay paired.
    TearDown();
    SetUp();
  }
}

}  // namespace
