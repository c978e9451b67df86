// GRUB 2 for BIOS on disk images that grub-mkimage, boot.img and grub-fstest
// install (testing/grub2_install.h), seen through the live disk model of a
// drive table; SeaBIOS in qemu judges every result by booting it to the
// marker grub.cfg prints. Three installations: core.img left as a file on
// ext2 and moved with its partition, the core image after the MBR, and in a
// GPT BIOS boot partition, both with the GRUB partition renumbered. The
// former layout (before the change) is an OS model held in memory that the
// mapped layout translates, as the bootability restore sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/grub2_bios_codec.h"
#include "core/products/zarn/cfg_os/grub_supp/grub2.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"
#include "core/products/zarn/cfg_os/grub_supp/tests/grub_bios_fixture.h"
#include "core/products/zarn/zarn_da/partition_visitor.h"
#include "core/restore_aw/bootability/mapped_objects_finder.h"
#include "testing/ext_images.h"
#include "testing/fake_os_model.h"
#include "testing/fixture_cache.h"
#include "testing/grub2_install.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"

namespace grub2_bios_test {

namespace fs = std::filesystem;
using grub_bios_fixture::Chain;
using grub_bios_fixture::MoveSectors;
using grub_bios_fixture::Narrow;
using zarn::disk_info;
using zarn::partition_info;

constexpr char kMarker[] = "CORVANE-GRUB2-MARKER";
constexpr std::uint64_t kVolumeSectors = 12288;  // 6 MiB of ext2
constexpr std::uint64_t kDiskBytes = 10ull << 20;
// The wait ends when the marker shows; the limit is for a machine busy with
// other tests, where the emulated boot can take minutes.
constexpr auto kBoots = std::chrono::seconds(180);
constexpr auto kDoesNotBoot = std::chrono::seconds(6);

const std::vector<std::string> kMsdosModules = {"biosdisk", "part_msdos", "ext2"};
const std::vector<std::string> kGptModules = {"biosdisk", "part_gpt", "ext2"};

// An ext2 volume holding the GRUB tree with this core.img, placed at `start`.
void PutVolume(const fs::path& image, std::uint64_t start, const std::vector<std::uint8_t>& core) {
  testkit::TempDir work;
  testkit::FillGrub2Tree(work / "tree", core, kMarker);
  testkit::MakeExt(work / "volume", kVolumeSectors * 512, {"-t", "ext2"}, work / "tree");
  testkit::CopyInto(image, start * 512, work / "volume");
}

// core.img as a file of partition 2 (4096), partition 1 (2048) empty.
fs::path LinkedDisk() {
  return testkit::SharedFixture("grub2_linked", "1", [](const fs::path& folder) {
    const fs::path image = folder / "disk.img";
    testkit::MakeSparseFile(image, kDiskBytes);
    testkit::WriteMbrTable(image, {{2048, 2048, "83"}, {4096, kVolumeSectors, "83"}});
    PutVolume(image, 4096, testkit::MakeGrub2Core("(hd0,msdos2)/boot/grub", kMsdosModules));
    testkit::LinkGrub2Core(image, "msdos", 2, 4096, "/boot/grub/core.img");
  });
}

// The core image after the MBR (sector 1), its files on partition 1 (2048).
fs::path AfterMbrDisk() {
  return testkit::SharedFixture("grub2_after_mbr", "1", [](const fs::path& folder) {
    const fs::path image = folder / "disk.img";
    testkit::MakeSparseFile(image, kDiskBytes);
    testkit::WriteMbrTable(image, {{2048, kVolumeSectors, "83"}});
    const std::vector<std::uint8_t> core = testkit::MakeGrub2Core("(hd0,msdos1)/boot/grub", kMsdosModules);
    PutVolume(image, 2048, core);
    testkit::EmbedGrub2Core(image, 1, core);
  });
}

// GPT: the core image in the BIOS boot partition 1 (2048), its files on
// partition 2 (4096).
fs::path BiosBootDisk() {
  return testkit::SharedFixture("grub2_bios_boot", "1", [](const fs::path& folder) {
    const fs::path image = folder / "disk.img";
    testkit::MakeSparseFile(image, kDiskBytes);
    testkit::WriteGptTable(image, {{2048, 1024, "ef02"}, {4096, kVolumeSectors, "8300"}});
    const std::vector<std::uint8_t> core = testkit::MakeGrub2Core("(hd0,gpt2)/boot/grub", kGptModules);
    PutVolume(image, 4096, core);
    testkit::EmbedGrub2Core(image, 2048, core);
  });
}

// The core image after the MBR of a disk whose partition starts at sector
// 63 (room for 62 sectors); the core.img file beside it has a short prefix
// and is padded with zeros to `bytes`.
fs::path Track0Disk(std::size_t bytes) {
  return testkit::SharedFixture("grub2_track0_" + std::to_string(bytes), "1", [bytes](const fs::path& folder) {
    const fs::path image = folder / "disk.img";
    testkit::MakeSparseFile(image, kDiskBytes);
    testkit::WriteMbrTable(image, {{63, kVolumeSectors, "83"}});
    const std::vector<std::uint8_t> core = testkit::MakeGrub2Core("/g", kMsdosModules);
    std::vector<std::uint8_t> padded = core;
    padded.resize(bytes, 0);
    PutVolume(image, 63, padded);
    testkit::EmbedGrub2Core(image, 1, core);
  });
}

// GPT without a BIOS boot partition, the core image in the gap before the
// first partition (sector 34).
fs::path GptWithoutBiosBootDisk() {
  return testkit::SharedFixture("grub2_gpt_no_bbp", "1", [](const fs::path& folder) {
    const fs::path image = folder / "disk.img";
    testkit::MakeSparseFile(image, kDiskBytes);
    testkit::WriteGptTable(image, {{2048, kVolumeSectors, "8300"}});
    const std::vector<std::uint8_t> core = testkit::MakeGrub2Core("(hd0,gpt1)/boot/grub", kGptModules);
    PutVolume(image, 2048, core);
    testkit::EmbedGrub2Core(image, 34, core);
  });
}

std::uint64_t KernelSector(const fs::path& image) {
  std::vector<std::uint8_t> sector = testkit::ReadBytes(image, 0, 512);
  return Codec::ViewOver<Codec::Grub2::ConstBootImageView>(sector.data()).KernelSector();
}

// The prefix of the core image whose first sector is `first`, read through
// its stored block list.
std::string PrefixOfCore(const fs::path& image, std::uint64_t first) {
  std::vector<std::uint8_t> data = testkit::ReadBytes(image, first * 512, 512);
  for (const auto& [start, count] : testkit::StoredBlockList(data)) {
    const std::vector<std::uint8_t> more = testkit::ReadBytes(image, start * 512, count * 512);
    data.insert(data.end(), more.begin(), more.end());
  }
  auto record = zarn::Grub2::BootInformation::Create(data.data() + 512, 512, false);
  const auto part = record->FindCompressedData(data.data() + 512, data.size() - 512);
  std::vector<std::uint8_t> payload =
      zarn::Grub2::DecompressGrub2Data(data, 512 + part.offset, part.compressedSize, part.uncompressedSize);
  record->SetDecompressedData(payload.data(), payload.size(), false);
  return record->GetPrefix();
}

class Grub2Bios : public grub_bios_fixture::GrubBiosTest {};

// Unchanged after-MBR installation: the activator and its loader see it as
// it is; the first activation turns the prefix into "(,1)/boot/grub", which
// GRUB boots; the second writes nothing.
TEST_F(Grub2Bios, ActivationInPlaceRewritesThePrefixAndBoots) {
  testkit::CopyImage(AfterMbrDisk() / "disk.img", image_);
  ASSERT_TRUE(testkit::Grub2BootsToMarker(image_, kMarker, kBoots));
  Open();
  layout_ = zarn::CreateGrubLayout(disk_, device_);
  std::shared_ptr<zarn::GrubActivator> activator = CreateActivator();
  ASSERT_NE(activator, nullptr);
  ASSERT_NE(dynamic_cast<zarn::Grub2::EmbeddedGrubActivator*>(activator.get()), nullptr);
  ASSERT_NE(activator->GetBootPartition(), nullptr);
  EXPECT_EQ(activator->GetBootPartition()->GetStart(), 2048u);
  EXPECT_EQ(activator->GetConfigPath(), "boot/grub/grub.cfg");
  std::shared_ptr<zarn::GrubLoader> loader = zarn::GrubLoader::Create(layout_, nullptr);
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ(loader->GetConfigPath(), "boot/grub/grub.cfg");

  ActivateTwice(*activator, Live(2048));
  EXPECT_EQ(KernelSector(image_), 1u);
  EXPECT_EQ(PrefixOfCore(image_, 1), "(,1)/boot/grub");
  EXPECT_TRUE(testkit::Grub2BootsToMarker(image_, kMarker, kBoots));
}

// core.img stays a file: its partition moved by +1 MiB no longer boots; the
// activator made through the former layout points sector 0 and the block
// list at the file's sectors as grub-fstest lists them now, and it boots.
TEST_F(Grub2Bios, LinkedCoreFollowsItsMovedPartition) {
  testkit::CopyImage(LinkedDisk() / "disk.img", image_);
  ASSERT_TRUE(testkit::Grub2BootsToMarker(image_, kMarker, kBoots));
  MoveSectors(image_, 4096, kVolumeSectors, 2048);
  testkit::WriteMbrTable(image_, {{2048, 2048, "83"}, {6144, kVolumeSectors, "83"}});
  EXPECT_FALSE(testkit::Grub2BootsToMarker(image_, kMarker, kDoesNotBoot));

  Open();
  testkit::FakeDisk before{.number = 1, .size = kDiskBytes / 512, .biosNumber = 0x80};
  before.partitions = {{.id = 1, .start = 2048, .length = 2048, .number = 1},
                       {.id = 2, .start = 4096, .length = kVolumeSectors, .number = 2}};
  MappedLayoutOf(before, {{2048, 2048}, {4096, 6144}});
  std::shared_ptr<zarn::GrubActivator> activator = CreateActivator();
  ASSERT_NE(activator, nullptr);
  ASSERT_NE(dynamic_cast<zarn::Grub2::LinkedGrubActivator*>(activator.get()), nullptr);

  ActivateTwice(*activator, Live(6144));
  testkit::SectorRuns runs = testkit::Grub2FileSectors(image_, "msdos", 2, "/boot/grub/core.img");
  for (auto& run : runs) run.first += 6144;
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(KernelSector(image_), runs.front().first);
  testkit::SectorRuns rest = runs;
  rest.front().first += 1;
  rest.front().second -= 1;
  if (rest.front().second == 0) rest.erase(rest.begin());
  EXPECT_EQ(testkit::StoredBlockList(testkit::ReadBytes(image_, runs.front().first * 512, 512)), rest);
  EXPECT_EQ(PrefixOfCore(image_, runs.front().first), "(,2)/boot/grub");
  const fs::path volume = dir_ / "volume";
  testkit::RunOk({"dd", "if=" + image_.string(), "of=" + volume.string(), "bs=512", "skip=6144",
                  "count=" + std::to_string(kVolumeSectors), "status=none"});
  EXPECT_TRUE(testkit::CheckExt(volume).ok) << testkit::CheckExt(volume).output;
  EXPECT_TRUE(testkit::Grub2BootsToMarker(image_, kMarker, kBoots));
}

// The core image after the MBR, its partition renumbered from 1 to 3: it is
// embedded again from core.img with the prefix "(,3)/boot/grub".
TEST_F(Grub2Bios, AfterMbrCoreFollowsItsRenumberedPartition) {
  testkit::CopyImage(AfterMbrDisk() / "disk.img", image_);
  testkit::RunOk({"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", image_.string()},
                 "label: dos\nunit: sectors\n" + image_.string() + "1 : start=14336, size=1024, type=83\n" +
                     image_.string() + "2 : start=15360, size=1024, type=83\n" + image_.string() +
                     "3 : start=2048, size=" + std::to_string(kVolumeSectors) + ", type=83\n");
  ASSERT_EQ(testkit::ReadTable(image_).partitions.size(), 3u);
  EXPECT_FALSE(testkit::Grub2BootsToMarker(image_, kMarker, kDoesNotBoot));

  Open();
  std::shared_ptr<partition_info> target = Live(2048);
  ASSERT_EQ(target->GetNumber(0), 3u);
  testkit::FakeDisk before{.number = 1, .size = kDiskBytes / 512, .biosNumber = 0x80};
  before.partitions = {{.id = 1, .start = 2048, .length = kVolumeSectors, .number = 1}};
  MappedLayoutOf(before, {{2048, 2048}});
  testkit::TraceRecorder trace;
  std::shared_ptr<zarn::GrubActivator> activator = CreateActivator();
  ASSERT_NE(activator, nullptr);
  ActivateTwice(*activator, target);
  EXPECT_EQ(KernelSector(image_), 1u);
  EXPECT_EQ(PrefixOfCore(image_, 1), "(,3)/boot/grub");
  EXPECT_TRUE(testkit::Grub2BootsToMarker(image_, kMarker, kBoots));
}

// The same on GPT: the core image in the BIOS boot partition, the GRUB
// partition moved from entry 2 to entry 3.
TEST_F(Grub2Bios, BiosBootPartitionCoreFollowsItsRenumberedPartition) {
  testkit::CopyImage(BiosBootDisk() / "disk.img", image_);
  ASSERT_TRUE(testkit::Grub2BootsToMarker(image_, kMarker, kBoots));
  testkit::RunOk({"sgdisk", "--transpose=2:3", image_.string()});
  EXPECT_FALSE(testkit::Grub2BootsToMarker(image_, kMarker, kDoesNotBoot));

  Open();
  std::shared_ptr<partition_info> target = Live(4096);
  ASSERT_EQ(target->GetNumber(0), 3u);
  testkit::FakeDisk before{.number = 1, .size = kDiskBytes / 512, .biosNumber = 0x80, .style = zarn::kStyleGpt};
  before.partitions = {{.id = 1, .start = 2048, .length = 1024, .number = 1, .typeGuid = zarn::kBiosBootPartitionType},
                       {.id = 2, .start = 4096, .length = kVolumeSectors, .number = 2}};
  MappedLayoutOf(before, {{2048, 2048}, {4096, 4096}});
  std::shared_ptr<zarn::GrubActivator> activator = CreateActivator();
  ASSERT_NE(activator, nullptr);
  ASSERT_NE(dynamic_cast<zarn::Grub2::EmbeddedGrubActivator*>(activator.get()), nullptr);
  ActivateTwice(*activator, target);
  EXPECT_EQ(KernelSector(image_), 2048u);
  EXPECT_EQ(PrefixOfCore(image_, 2048), "(,3)/boot/grub");
  EXPECT_TRUE(testkit::Grub2BootsToMarker(image_, kMarker, kBoots));
}

// What an activation refuses, it refuses before writing anything: the image
// stays byte for byte as it was, and the failure names its cause.
TEST_F(Grub2Bios, RefusalsLeaveTheImageAsItWas) {
  struct Case {
    const char* what;
    fs::path fixture;
    std::uint64_t target;
    std::u16string cause;
  };
  const Case cases[] = {
      {"core.img of 31,745 bytes for 62 sectors", Track0Disk(31745) / "disk.img", 63,
       u"File 'core.img' is too large to be embedded into track 0 (31745 bytes)."},
      // 31,744 bytes fit; the prefix "(,1)/boot/grub" does not fit the
      // prefix module of a core image made with "/g".
      {"prefix longer than its module", Track0Disk(31744) / "disk.img", 63,
       u"The new GRUB prefix does not fit the core image."},
      {"GPT without a BIOS boot partition", GptWithoutBiosBootDisk() / "disk.img", 2048,
       u"Invalid boot disk for GRUB2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    testkit::CopyImage(c.fixture, image_);
    Open();
    layout_ = zarn::CreateGrubLayout(disk_, device_);
    std::shared_ptr<zarn::GrubActivator> activator = CreateActivator();
    ASSERT_NE(activator, nullptr);
    ASSERT_NE(dynamic_cast<zarn::Grub2::EmbeddedGrubActivator*>(activator.get()), nullptr);
    const std::vector<std::uint8_t> before = testkit::ReadFile(image_);
    std::shared_ptr<partition_info> target = Live(c.target);
    const Common::Error error = activator->Activate(target);
    ASSERT_TRUE(error.HasError());
    EXPECT_EQ(error.GetCode(), 0x390007u);
    EXPECT_EQ(error.GetText(),
              u"Failed to activate GRUB 2 loader.\nDisk '" + disk_->GetStrid() + u"'\nVolume '" + target->GetStrid() + u"'");
    std::u16string causes;
    for (Common::ErrorRecord* r = error.Head()->cause; r != nullptr; r = r->cause) causes += r->GetText() + u"|";
    EXPECT_NE(causes.find(c.cause), std::u16string::npos) << Narrow(causes);
    EXPECT_EQ(device_->Writes(), 0u);
    EXPECT_TRUE(testkit::ReadFile(image_) == before);
  }
}

// A payload of `residue` bytes past a multiple of 16 once compressed.
std::vector<std::uint8_t> PayloadCompressingTo(std::size_t residue) {
  for (std::size_t noise = 0; noise < 400; ++noise) {
    std::vector<std::uint8_t> payload(2000, 'g');
    const std::vector<std::uint8_t> tail = testkit::NoiseBytes(noise, 11);
    payload.insert(payload.end(), tail.begin(), tail.end());
    if (zarn::Grub2::Grub2Compress(payload).size() % 16 == residue) return payload;
  }
  ADD_FAILURE() << "no payload for " << residue;
  return {};
}

// An image of 10 sectors whose recompressed data ends at `size`: the data
// must fit the sectors its block list names, to the byte.
TEST_F(Grub2Bios, RecompressedDataMustFitTheListedSectors) {
  testkit::CopyImage(AfterMbrDisk() / "disk.img", image_);
  Open();
  struct Case {
    std::size_t size;
    bool accepted;
  };
  for (const Case& c : {Case{5120, true}, Case{5121, false}}) {
    SCOPED_TRACE(c.size);
    const std::vector<std::uint8_t> payload = PayloadCompressingTo(c.size % 16);
    const std::vector<std::uint8_t> packed = zarn::Grub2::Grub2Compress(payload);
    // The compressed part starts at size - its length (a 16-byte boundary),
    // behind the marker 16 bytes before it.
    const std::size_t at = c.size - packed.size();
    ASSERT_EQ(at % 16, 0u);
    std::vector<std::uint8_t> data(c.size, 0);
    std::uint8_t* info = data.data() + 512;
    info[0] = 0xEA;
    info[1] = 0x1C;
    info[2] = 0x82;
    auto header = Codec::ViewOver<Codec::Grub2::BootInfoV3View>(info);
    header.SetCompressedSize(static_cast<std::uint32_t>(packed.size()));
    header.SetUncompressedSize(static_cast<std::uint32_t>(payload.size()));
    std::copy(std::begin(Codec::Grub2::kV3Marker), std::end(Codec::Grub2::kV3Marker), data.begin() + at - 16);
    std::copy(packed.begin(), packed.end(), data.begin() + at);

    std::unique_ptr<zarn::Grub2::DiskBoot> core = zarn::Grub2::DiskBoot::FromRegions(disk_, {{1, 10}}, data);
    ASSERT_NE(core->GetBootInformation(), nullptr);
    const std::vector<std::uint8_t> before = testkit::ReadFile(image_);
    if (c.accepted) {
      ASSERT_NO_THROW(core->CommitChanges());
      EXPECT_EQ(core->WorkingData().size(), c.size);
      EXPECT_TRUE(testkit::ReadBytes(image_, 512, c.size) == core->WorkingData());
      continue;
    }
    try {
      core->CommitChanges();
      ADD_FAILURE() << "accepted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetText(), u"Failed to process the compressed part of file 'core.img'.");
      ASSERT_NE(e.Head()->cause, nullptr);
      EXPECT_EQ(e.Head()->cause->GetText(), u"The size of the stage data is too large.");
    }
    EXPECT_TRUE(testkit::ReadFile(image_) == before);
  }
}

}  // namespace grub2_bios_test
