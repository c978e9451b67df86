// The loader directory over activations that the test kit lays out without
// our activator (testkit::AddWakeguardActivation): FAT32 volumes from
// mkfs.fat filled by mtools, NTFS volumes from mkntfs filled by wimapply,
// cluster sizes from 512 bytes to 64 KiB, the file's clusters taken from
// sleuthkit's istat. What the directory reads must be the kit's KQZ.DAT byte
// for byte; what it writes is read back with mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/activator/new/loader_dir.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/common/text_convert.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "messages/core_activator_ids.h"
#include "testing/boot_fixture.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;
using LoaderActivator::LoaderDir;

constexpr std::uint64_t kStart = 2048;

struct Made {
  fs::path image;
  std::uint64_t sectors = 0;
  testkit::WakeguardActivation activation;
};

// One partition at kStart holding a volume of the kind with the cluster
// size, activated by the kit.
Made MakeActivatedDisk(const fs::path& dir, const std::string& fsType, std::uint32_t cluster,
                       testkit::WakeguardOptions options = {}) {
  Made m;
  m.image = dir / "disk.img";
  // FAT32 needs 65525 clusters; NTFS takes a small volume.
  const std::uint64_t volumeBytes =
      fsType == "fat" ? std::max<std::uint64_t>(40ull << 20, 65600ull * cluster + (8ull << 20)) : 64ull << 20;
  m.sectors = volumeBytes / 512;
  testkit::MakeSparseFile(m.image, (kStart + m.sectors + 2048) * 512);
  testkit::WriteMbrTable(m.image, {{kStart, m.sectors, fsType == "fat" ? "c" : "7"}});
  if (fsType == "fat") {
    testkit::RunOk({"mkfs.fat", "-F", "32", "-S", "512", "-s", std::to_string(cluster / 512), "-n", "LOADER",
                    "--offset=" + std::to_string(kStart), "-h", std::to_string(kStart), m.image.string(),
                    std::to_string(m.sectors / 2)});
  } else {
    const fs::path volume = dir / "volume.ntfs";
    testkit::NtfsFormat format;
    format.clusterSize = cluster;
    format.hiddenSectors = kStart;
    testkit::MakeNtfsVolume(volume, m.sectors * 512, format);
    testkit::CopyInto(m.image, kStart * 512, volume);
    fs::remove(volume);
  }
  options.fsType = fsType;
  options.partitionStart = kStart;
  options.partitionSectors = m.sectors;
  m.activation = testkit::AddWakeguardActivation(m.image, options);
  return m;
}

class LoaderDirTest : public FacadeTest {
 protected:
  std::unique_ptr<LoaderDir> Open(const fs::path& image) {
    Drives("image " + image.string() + " bus=usb bios=0x80\n");
    Start();
    workspace_ = zarn::CreateDa1ComputersWorkspace();
    workspace_->SetTmpMode();
    return LoaderActivator::OpenLoaderDir(workspace_->GetLocalComputer());
  }
  static std::string ReadAll(ri_file& file) {
    std::string out;
    char buffer[7000];
    for (std::uint32_t done = 1; done != 0;) {
      file.Read(buffer, sizeof buffer, done);
      out.append(buffer, done);
    }
    return out;
  }
  std::shared_ptr<zarn::computers_workspace> workspace_;
};

struct Case {
  const char* fsType;
  std::uint32_t cluster;
  bool fragmented;
};

class LoaderDirOnKit : public LoaderDirTest, public ::testing::WithParamInterface<Case> {};

TEST_P(LoaderDirOnKit, KqzReadsAsItsSource) {
  testkit::WakeguardOptions options;
  options.kqzPadding = 3 * GetParam().cluster + 100;  // KQZ.DAT spans several blocks
  options.fragmented = GetParam().fragmented;
  const Made m = MakeActivatedDisk(dir_.path(), GetParam().fsType, GetParam().cluster, options);
  if (GetParam().fragmented) {
    const auto& c = m.activation.fileClusters;
    EXPECT_NE(std::adjacent_find(c.begin(), c.end(), [](std::uint32_t a, std::uint32_t b) { return b != a + 1; }),
              c.end());
  }
  std::unique_ptr<LoaderDir> dir = Open(m.image);
  ASSERT_FALSE(dir->Failed()) << Common::WideToUtf8(dir->LastError().GetText());

  std::unique_ptr<i_dir::iterator> it(dir->GetIterator(u"kQz.DaT"));
  ASSERT_NE(it, nullptr);
  EXPECT_FALSE(it->Failed());
  EXPECT_EQ(it->FileName(), u"KQZ.DAT");
  EXPECT_EQ(it->Size(), m.activation.kqz.size());

  std::unique_ptr<ri_file> file(dir->OpenI(u"kqz.dat", true));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAll(*file), m.activation.kqz);
  EXPECT_FALSE(file->Failed());
  // At the end: nothing more, no error.
  std::uint32_t done = 9;
  char byte = 0;
  file->Read(&byte, 1, done);
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(file->Failed());
  // From the middle of a block in the middle of the file.
  const std::uint64_t at = GetParam().cluster + 37;
  file->SeekSet(static_cast<std::int64_t>(at));
  std::string part(50, '\0');
  file->Read(part.data(), 50, done);
  EXPECT_EQ(part, m.activation.kqz.substr(at, 50));

  // The listing holds KQZ.DAT only.
  std::unique_ptr<i_dir::iterator> all(dir->GetIterator());
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->FileName(), u"KQZ.DAT");
  all->Next();
  EXPECT_EQ(all->LastError().GetCode(), Msg::Id::FileEndOfFile);
  EXPECT_EQ(all->Size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Volumes, LoaderDirOnKit,
                         ::testing::Values(Case{"fat", 512, true}, Case{"fat", 4096, false},
                                           Case{"fat", 65536, false}, Case{"ntfs", 512, false},
                                           Case{"ntfs", 4096, false}, Case{"ntfs", 65536, false}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.fsType) + std::to_string(param.param.cluster) +
                                  (param.param.fragmented ? "Fragmented" : "");
                         });

// Names that cannot be stored never match; the directory's other names.
TEST_F(LoaderDirTest, LookupsThatFindNothing) {
  const Made m = MakeActivatedDisk(dir_.path(), "fat", 4096);
  std::unique_ptr<LoaderDir> dir = Open(m.image);
  for (const char16_t* name : {u"kqz dat", u"kqz.dat ", u".kqz", u"kqz.", u"bramble.cfg"}) {
    std::unique_ptr<i_dir::iterator> it(dir->GetIterator(name));
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(dir->LastError().GetCode(), Msg::Id::FileEndOfFile);
    std::unique_ptr<ri_file> file(dir->OpenI(name, true));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(dir->LastError().GetCode(), Msg::Id::FileNotFound);
  }
  std::unique_ptr<i_dir> root(dir->OpenDir(u"z:\\"));
  EXPECT_NE(root, nullptr);
  std::unique_ptr<i_dir> other(dir->OpenDir(u"bramble"));
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(dir->LastError().GetCode(), Msg::Id::FileNotFound);
  std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
  EXPECT_EQ(self, nullptr);
  EXPECT_EQ(dir->LastError().GetCode(), Msg::Id::FileNotSupported);
}

// Writing goes through the same maps: what mtools then finds inside
// wakg.bin is what was written; the size grows inside the allocation only.
TEST_F(LoaderDirTest, WritesLandInTheActivationFile) {
  const Made m = MakeActivatedDisk(dir_.path(), "fat", 4096);
  const std::uint32_t b = m.activation.blockSize;
  const std::uint64_t allocation = (m.activation.kqz.size() + b - 1) / b * b;
  {
    std::unique_ptr<LoaderDir> dir = Open(m.image);
    std::unique_ptr<rio_file> file(dir->OpenIO(u"kqz.dat", true));
    ASSERT_NE(file, nullptr);
    file->SeekSet(10);
    file->Write("HELLO", 5);
    EXPECT_FALSE(file->Failed());
    // Across the end of the allocation: cut there, "The disk is full.".
    file->SeekSet(static_cast<std::int64_t>(allocation - 3));
    std::uint32_t done = 0;
    file->Write("0123456789", 10, done);
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(file->LastError().GetCode(), Msg::Id::FileDiskFull);
  }
  const fs::path out = dir_ / "wakg.bin";
  testkit::RunOk({"mcopy", "-n", "-i", m.image.string() + "@@" + std::to_string(kStart * 512), "::bramble/wakg.bin",
                  out.string()});
  const std::vector<std::uint8_t> bytes = testkit::ReadFile(out);
  const std::size_t kqzAt = m.activation.contentOffset + b;
  std::string expected = m.activation.kqz;
  expected.replace(10, 5, "HELLO");
  expected.resize(allocation, '\0');
  expected.replace(allocation - 3, 3, "012");
  EXPECT_EQ(std::string(bytes.begin() + kqzAt, bytes.begin() + kqzAt + allocation), expected);
  // The directory entry's size field (offset 28 of the first entry).
  const auto entrySize =
      Codec::LoadField<std::uint32_t, Codec::ByteOrder::kLittle>(bytes.data() + m.activation.contentOffset + 28);
  EXPECT_EQ(entrySize, allocation);
}

// Without a loader record in the MBR every lookup answers why.
TEST_F(LoaderDirTest, NoLoaderMbr) {
  testkit::WakeguardOptions options;
  options.biosDrive = 0x00;  // the record names no hard disk
  const Made m = MakeActivatedDisk(dir_.path(), "fat", 4096, options);
  std::unique_ptr<LoaderDir> dir = Open(m.image);
  EXPECT_EQ(dir->LastError().GetCode(), Msg::Id::ActMbrNotLoader);
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator(u"kqz.dat"));
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(dir->LastError().GetCode(), Msg::Id::ActMbrNotLoader);
  std::unique_ptr<ri_file> file(dir->OpenI(u"kqz.dat", true));
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(dir->LastError().GetCode(), Msg::Id::ActMbrNotLoader);
}

}  // namespace
