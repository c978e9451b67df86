// The detection matrix: every fixture is detected by the resizer over all
// candidate kinds and probed by blkid -p; both must name the same thing. Each
// kind's engineer adds rows for the kinds of that folder.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/codec/apfs_codec.h"
#include "core/codec/hpfs_codec.h"
#include "core/codec/le.h"
#include "core/codec/lvm_codec.h"
#include "core/codec/vinum_codec.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "testing/image_disk.h"
#include "testing/ext_images.h"
#include "testing/hfsplus_images.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/refs_builder.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"
#include "testing/xfs_images.h"

namespace resizer {
namespace {

using Codec::StoreLe16;
using Codec::StoreLe32;
using Codec::StoreLe64;

// In 512-byte sectors this is 65,536, one more than 16 bits can hold, and in 4 KiB blocks it is
// 8,192. The makers below derive their size fields from it, so a change here moves those numbers
// too.
constexpr std::uint64_t kVolumeBytes = 32 * testkit::kMiB;  // blkid finds GFS2 only from about 32 MiB

// Calls the registration functions in list order. The braced list needs one common type, so a
// function added here must have the same signature as the others. The tests below call this
// themselves, so a process that runs several of them repeats the registrations.
void RegisterAll() {
  for (auto reg : {RegisterNoFSProcessor, RegisterReiser4Processor, RegisterReiserFSProcessor, RegisterJFSProcessor,
                   RegisterExt4Processor, RegisterExt3Processor, RegisterExt2Processor, RegisterHFSPlusProcessor,
                   RegisterHFSXProcessor, RegisterXFSProcessor, RegisterNTFSProcessor, RegisterReFSProcessor,
                   RegisterReFS1Processor, RegisterHPFSProcessor, RegisterFAT16Processor, RegisterFAT32Processor,
                   RegisterExFATProcessor, RegisterLinuxSwapProcessor, RegisterGFS2Processor, RegisterLVMPVProcessor,
                   RegisterOracleASMProcessor, RegisterVinumProcessor, RegisterBitLockerProcessor,
                   RegisterAPFSProcessor})
    reg();
}

// Overwrites only the given bytes at a byte offset (not a sector number) and leaves the rest of
// the volume as it was. That lets a maker put several structures into one file, or a few stray
// bytes into a finished file system.
void Put(const std::filesystem::path& volume, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  testkit::WriteBytes(volume, offset, bytes.data(), bytes.size());
}

// LVM's label checksum: CRC-32 (reflected 0xEDB88320) from 0xF597A6CF, no
// final inversion, over the label from byte 20 to the end of its sector.
std::uint32_t LvmCrc(const std::uint8_t* data, std::size_t n) {
  std::uint32_t crc = 0xF597A6CF;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    // The subtraction turns the low bit into a mask: all ones when it is set, zero when it is
    // clear, so the polynomial is applied only for a bit shifted out as 1. For example, crc 1
    // becomes 0xEDB88320, while crc 2 simply becomes 1.
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return crc;
}

// Builds just enough of an HPFS volume to be recognised: the boot sector, the superblock and the
// spare block, each filled in its own 512-byte buffer and written to its own place. There are no
// directories or bitmaps behind them, so the result serves detection only.
void MakeHpfs(const std::filesystem::path& v) {
  namespace hpfs = Codec::Hpfs;
  std::vector<std::uint8_t> boot(512, 0);
  boot[0] = 0xEB;
  boot[0x26] = 0x28;
  const auto b = Codec::ViewOver<hpfs::BootSectorView>(boot.data());
  b.SetBytesPerSector(512);
  // The volume has 65,536 sectors, which does not fit a 16-bit count (65,535 at most). The 16-bit
  // field therefore stays zero and the 32-bit field on the next line carries the size.
  b.SetSectors16(0);
  b.SetSectors32(static_cast<std::uint32_t>(kVolumeBytes / 512));
  const std::uint8_t serial[] = {0x78, 0x56, 0x34, 0x12};
  std::memcpy(b.Serial().data(), serial, sizeof serial);
  // The seven characters and the four written zeros make exactly the 11 bytes copied, so the
  // literal's own terminator stays out of the field.
  std::memcpy(b.Label().data(), "OS2 VOL\0\0\0\0", 11);
  std::memcpy(b.FsName().data(), hpfs::kFsName, 8);
  b.SetSignature(hpfs::kBootSignature);
  Put(v, 0, boot);
  std::vector<std::uint8_t> super(512, 0);
  const auto s = Codec::ViewOver<hpfs::SuperBlockView>(super.data());
  s.SetMagic(0, hpfs::kSuperMagic[0]);
  s.SetMagic(1, hpfs::kSuperMagic[1]);
  super[8] = 2;  // version
  super[9] = 1;  // functional version
  // The same sector count as in the boot sector; the two are derived from one constant so that
  // they cannot disagree.
  s.SetTotalSectors(static_cast<std::uint32_t>(kVolumeBytes / 512));
  // The three band fields must fit together: sectors 1000 to 1099, both included, are 100 sectors.
  // The band also lies well inside the volume's 65,536 sectors.
  s.SetBandSectors(100);
  s.SetBandFirst(1000);
  s.SetBandLast(1099);
  Put(v, hpfs::kSuperBlockSector * 512, super);
  std::vector<std::uint8_t> spare(512, 0);
  const auto p = Codec::ViewOver<hpfs::SpareBlockView>(spare.data());
  p.SetMagic(0, hpfs::kSpareMagic[0]);
  p.SetMagic(1, hpfs::kSpareMagic[1]);
  Put(v, hpfs::kSpareBlockSector * 512, spare);
}

void MakeGfs2(const std::filesystem::path& v) {
  testkit::RunOk({testkit::FindTool("mkfs.gfs2"), "-O", "-p", "lock_nolock", "-j", "1", "-J", "8", v.string()});
}

// Writes an LVM2 label with its physical volume header into the volume's second sector. The device
// size is a parameter because one row states twice the partition's size, which must still be
// detected as LVM2 but reported as an invalid partition size.
void MakeLvm(const std::filesystem::path& v, std::uint64_t deviceBytes) {
  namespace lvm = Codec::Lvm;
  std::vector<std::uint8_t> label(512, 0);
  const auto head = Codec::ViewOver<lvm::LabelHeaderView>(label.data());
  std::memcpy(head.Id().data(), "LABELONE", 8);
  head.SetSector(1);  // the sector that holds the label
  head.SetContentsOffset(lvm::LabelHeaderView::kSize);  // the PV header follows
  std::memcpy(head.Type().data(), "LVM2 001", 8);
  // The header's place is read back from the offset stored just above, so that offset must be set
  // first. With it still zero, the physical volume header would be laid over the label itself.
  const auto pv = Codec::ViewOver<lvm::PvHeaderView>(label.data() + head.ContentsOffset());
  std::memcpy(pv.Uuid().data(), "abcdefghijklmnopqrstuvwxyzABCDEF", 32);
  pv.SetDeviceSize(deviceBytes);
  // The checksum covers the sector from the offset field on.
  constexpr std::size_t kSummed = lvm::LabelHeaderView::kContentsOffsetOffset;
  // This has to come after the other fields are filled: a later change to anything from the offset
  // field on, such as the UUID or device size, would leave a stale checksum. The checksum field
  // lies before the summed range, so storing it does not alter the sum.
  head.SetChecksum(LvmCrc(&label[kSummed], label.size() - kSummed));
  // Byte 512 is the start of sector 1, the number stored in the label above; the two must be
  // changed together.
  Put(v, 512, label);
}

void MakeOracleAsm(const std::filesystem::path& v) {
  std::vector<std::uint8_t> s(512, 0);
  // Copies 14 characters without the terminator: the eight of the tag ORCLDISK and the six of the
  // disk name DATA01. The rest of the sector stays zero and so ends the name.
  std::memcpy(&s[32], "ORCLDISKDATA01", 14);
  Put(v, 0, s);
}

void MakeVinum(const std::filesystem::path& v) {
  std::vector<std::uint8_t> h(512, 0);
  const auto header = Codec::ViewOver<Codec::Vinum::HeaderLittleView>(h.data());
  // The text has seven characters, so copying eight bytes takes the literal's terminating zero as
  // the last byte of the magic.
  std::memcpy(header.Magic().data(), "IN VINO", 8);
  header.SetConfigLength(1000);
  std::memcpy(header.DriveName().data(), "drive0", 6);
  Put(v, Codec::Vinum::kHeaderOffset, h);
}

// No codec holds BitLocker's layout (the engine only recognises it): the
// fields the detector reads are written by hand.
void MakeBitLocker(const std::filesystem::path& v) {
  std::vector<std::uint8_t> s(512, 0);
  s[0] = 0xEB;
  s[1] = 0x58;
  s[2] = 0x90;
  std::memcpy(&s[3], "-FVE-FS-", 8);
  StoreLe16(&s[11], 512);
  s[13] = 8;
  const std::uint8_t id[16] = {0x3B, 0xD6, 0x67, 0x49, 0x29, 0x2E, 0xD8, 0x4A,
                               0x83, 0x99, 0xF6, 0xA3, 0x39, 0xE3, 0xD0, 0x00};
  std::memcpy(&s[0xA0], id, 16);
  // This byte offset must match the one at which the metadata block is written at the end of the
  // function; otherwise the boot sector would point at zeros.
  StoreLe64(&s[0xB0], 0x10000);  // the first metadata block
  s[510] = 0x55;
  s[511] = 0xAA;
  Put(v, 0, s);
  std::vector<std::uint8_t> metadata(64, 0);
  std::memcpy(&metadata[0], "-FVE-FS-", 8);
  // The size stored here equals the length of the metadata buffer, 64 bytes.
  StoreLe16(&metadata[8], 64);
  StoreLe16(&metadata[10], 2);  // version
  Put(v, 0x10000, metadata);
}

void MakeApfs(const std::filesystem::path& v) {
  std::vector<std::uint8_t> s(4096, 0);
  const auto head = Codec::ViewOver<Codec::Apfs::ContainerHeadView>(s.data());
  head.SetTransaction(5);
  head.SetObjectType(Codec::Apfs::kContainerSuperblockType);
  std::memcpy(head.Magic().data(), "NXSB", 4);
  // Past the head the detector reads: the block size and count.
  StoreLe32(&s[0x24], 4096);
  // Block size times block count gives the container's length: 4,096 times 8,192 is the full 32
  // MiB, so the container fits the partition exactly.
  StoreLe64(&s[0x28], kVolumeBytes / 4096);
  Put(v, 0, s);
}

// Writes the old swap layout, a page that begins with a bitmap of usable pages and ends with the
// signature. Bit 0 stays clear because page 0 is this header itself.
void MakeOldSwap(const std::filesystem::path& v) {
  std::vector<std::uint8_t> page(4096, 0);
  // Stops at whichever comes first, the bound of 4,096 bits or the number of pages. With 8,192
  // pages the first bound decides, so bits 1 to 4095 fill bytes 0 to 511, far from the signature.
  for (int bit = 1; bit < 4096 && bit < static_cast<int>(kVolumeBytes / 4096); ++bit)
    page[bit / 8] |= static_cast<std::uint8_t>(1 << (bit % 8));
  // 0xFF6 is 4,086, so the ten characters end exactly at the page's last byte.
  std::memcpy(&page[0xFF6], "SWAP-SPACE", 10);
  Put(v, 0, page);
}

// mkfs.xfs makes volumes under 300 MiB only for file-system test suites;
// `edit` is an xfs_db expert request run afterwards (empty: none).
std::function<void(const std::filesystem::path&)> MakeXfsWith(std::vector<std::string> options,
                                                             std::string edit = {}) {
  // Captures by value because the returned function is stored in a row and runs after the
  // parameters of this call are gone.
  return [=](const std::filesystem::path& v) {
    // The three variables are set only for the lifetime of these objects, which covers both
    // mkfs.xfs and the later xfs_db call but ends before detection runs.
    testkit::ScopedEnv dir("TEST_DIR", "/nonexistent"), dev("TEST_DEV", "/nonexistent"), qa("QA_CHECK_FS", "1");
    testkit::MakeXfs(v, kVolumeBytes, options);
    // Selects superblock 0 first, since the write request acts on whatever structure xfs_db has
    // currently selected.
    if (!edit.empty()) testkit::XfsDb(v, {"sb 0", edit}, true);
  };
}

// One fixture and the verdicts expected for it. `make` receives the path of an existing
// zero-filled file of kVolumeBytes. The kind and the error are independent: a volume can be
// recognised and still be reported as unsupported, as the ext4 row with bigalloc expects.
struct Row {
  const char* what;
  std::function<void(const std::filesystem::path&)> make;
  std::uint32_t kind;          // what the resizer detects
  Common::MessageId error;     // what the detection reports (0: none)
  const char* blkidType;       // "" when blkid finds nothing
  const char* blkidVersion;    // "" when not compared
};

// Takes the rows one by one through a new volume, the resizer's detection and then blkid. The
// checks on the results do not stop the loop, so one run shows the mismatches of all rows it
// reaches.
TEST(DetectionMatrix, AgreesWithBlkid) {
  RegisterAll();
  testkit::TempDir dir;
  const Row rows[] = {
      {"nothing (raw)", [](const auto&) {}, kFSNone, 0, "", ""},
      {"swap from mkswap",
       [](const auto& v) {
         testkit::RunOk({testkit::FindTool("mkswap"), "-L", "sw", "-U", "11111111-2222-3333-4444-555555555555",
                         v.string()});
       },
       kFSLinuxSwap, 0, "swap", "1"},
      {"old SWAP-SPACE page", MakeOldSwap, kFSLinuxSwap, 0, "swap", ""},
      {"hpfs", MakeHpfs, kFSHPFS, 0, "hpfs", ""},
      {"gfs2", MakeGfs2, kFSGFS2, 0, "gfs2", ""},
      {"LVM2 physical volume", [](const auto& v) { MakeLvm(v, kVolumeBytes); }, kFSLVMPhysicalVolume, 0,
       "LVM2_member", ""},
      {"LVM2 device larger than the partition", [](const auto& v) { MakeLvm(v, 2 * kVolumeBytes); },
       kFSLVMPhysicalVolume, Msg::Id::ResizerInvalidPartitionSize, "LVM2_member", ""},
      {"Oracle ASM", MakeOracleAsm, kFSOracleASM, 0, "oracleasm", ""},
      {"Vinum (no blkid prober)", MakeVinum, kFSVinum, 0, "", ""},
      {"BitLocker", MakeBitLocker, kFSBitLocker, 0, "BitLocker", ""},
      {"APFS", MakeApfs, kFSAPFS, 0, "apfs", ""},
      {"FAT12 from mkfs.fat", [](const auto& v) { testkit::RunOk({testkit::FindTool("mkfs.fat"), "-F", "12", "-s", "64", v.string()}); },
       kFSFAT16, 0, "vfat", "FAT12"},
      {"FAT16 from mkfs.fat", [](const auto& v) { testkit::RunOk({testkit::FindTool("mkfs.fat"), "-F", "16", v.string()}); },
       kFSFAT16, 0, "vfat", "FAT16"},
      {"FAT32 from mkfs.fat", [](const auto& v) { testkit::RunOk({testkit::FindTool("mkfs.fat"), "-F", "32", v.string()}); },
       kFSFAT32, 0, "vfat", "FAT32"},
      {"exFAT from mkfs.exfat", [](const auto& v) { testkit::RunOk({testkit::FindTool("mkfs.exfat"), v.string()}); },
       kFSExFAT, 0, "exfat", ""},
      {"NTFS from mkntfs", [](const auto& v) { testkit::MakeNtfsVolume(v, kVolumeBytes, {}); }, kFSNTFS, 0, "ntfs",
       ""},
      {"JFS from mkfs.jfs", [](const auto& v) { testkit::RunOk({testkit::FindTool("mkfs.jfs"), "-q", v.string()}); },
       kFSJFS, 0, "jfs", ""},
      {"JFS with a label",
       [](const auto& v) { testkit::RunOk({testkit::FindTool("mkfs.jfs"), "-q", "-L", "x", v.string()}); }, kFSJFS, 0,
       "jfs", ""},
      {"JFS with an external log",
       [](const auto& v) {
         const std::string log = v.string() + ".log";
         // The log must exist and be formatted as a journal device before the second mkfs.jfs call
         // can refer to it. It lies next to the volume, in the test's temporary folder.
         testkit::MakeSparseFile(log, 8 * testkit::kMiB);
         testkit::RunOk({testkit::FindTool("mkfs.jfs"), "-q", "-J", "journal_dev", log});
         testkit::RunOk({testkit::FindTool("mkfs.jfs"), "-q", "-J", "device=" + log, v.string()});
       },
       kFSJFS, Msg::Id::ResizerUnsupportedVersion, "jfs", ""},
      // The rescue partition with "JFS1" where a JFS superblock would lie:
      // the JFS processor passes it over and FAT32 is found.
      {"FAT32 rescue with JFS1 at 32 KiB",
       [](const auto& v) {
         testkit::RunOk({testkit::FindTool("mkfs.fat"), "-F", "32", "-n", "CORVANE PX", v.string()});
         Put(v, 32768, {'J', 'F', 'S', '1'});
       },
       kFSFAT32, 0, "vfat", "FAT32"},
      {"HFS+ from xorriso",
       [](const auto& v) {
         testkit::WriteSampleHfsTree(v.parent_path() / "hfs-tree");
         testkit::MakeHfsPlus(v, v.parent_path() / "hfs-tree", kVolumeBytes);
       },
       kFSHFSPlus, 0, "hfsplus", ""},
      {"HFSX from our format",
       [](const auto& v) {
         // This disk object lives only inside the lambda, so it is gone before the detection opens
         // the volume through its own.
         testkit::ImageDisk disk(v);
         PartitionParameters record;
         record.disk = &disk;
         record.sectorSize = 512;
         record.partitionSectors = kVolumeBytes / 512;
         TargetParameters target;
         target.kind = kFSHFSX;
         // A failed ASSERT leaves only this lambda, not the test: the failure is recorded and the
         // row still goes on to detection.
         ASSERT_TRUE(FormatPartition(record, target).IsOk());
       },
       kFSHFSX, 0, "hfsplus", ""},
      {"XFS from mkfs.xfs", MakeXfsWith({}), kFSXFS, 0, "xfs", ""},
      {"XFS version 4", MakeXfsWith({"-m", "crc=0"}), kFSXFS, 0, "xfs", ""},
      {"XFS with reverse mapping", MakeXfsWith({"-m", "rmapbt=1"}), kFSXFS, 0, "xfs", ""},
      {"XFS that needs repair", MakeXfsWith({}, "write -d features_incompat 0x1b"), kFSXFS,
       Msg::Id::ResizerUnsupportedVersion, "xfs", ""},
      // 1 KiB blocks: the standard journal of 8193 blocks then fits.
      {"ReiserFS 3.6 from mkreiserfs",
       [](const auto& v) { testkit::RunOk({testkit::FindTool("mkreiserfs"), "-q", "-f", "-b", "1024", v.string()}); },
       kFSReiserFS, 0, "reiserfs", "3.6"},
      {"ReiserFS 3.5 from mkreiserfs",
       [](const auto& v) {
         testkit::RunOk({testkit::FindTool("mkreiserfs"), "-q", "-f", "-b", "1024", "--format", "3.5", v.string()});
       },
       kFSReiserFS, 0, "reiserfs", "3.5"},
      {"ReiserFS with a non-standard journal",
       [](const auto& v) {
         testkit::RunOk({testkit::FindTool("mkreiserfs"), "-q", "-f", "-b", "1024", "-s", "513", v.string()});
       },
       kFSReiserFS, Msg::Id::ResizerUnsupportedVersion, "reiserfs", "JR"},
      {"Reiser4 from mkfs.reiser4",
       [](const auto& v) { testkit::RunOk({testkit::FindTool("mkfs.reiser4"), "-f", "-y", v.string()}); }, kFSReiser4, 0,
       "reiser4", ""},
      // ReiserFS magics where a superblock would lie, among other bytes: the
      // ReiserFS processor passes them over and FAT32 is found.
      {"FAT32 rescue with ReIsErFs at 8 KiB",
       [](const auto& v) {
         testkit::RunOk({testkit::FindTool("mkfs.fat"), "-F", "32", "-n", "CORVANE PX", v.string()});
         // Places the magic where a superblock starting at 8 KiB would hold it, 52 bytes in. Only
         // these eight bytes change, so the other fields of such a superblock are whatever
         // mkfs.fat left there.
         Put(v, 8192 + 52, {'R', 'e', 'I', 's', 'E', 'r', 'F', 's'});
       },
       kFSFAT32, 0, "vfat", "FAT32"},
      {"FAT32 rescue with ReIsEr3Fs among random bytes at 64 KiB",
       [](const auto& v) {
         testkit::RunOk({testkit::FindTool("mkfs.fat"), "-F", "32", "-n", "CORVANE PX", v.string()});
         std::vector<std::uint8_t> noise = testkit::NoiseBytes(4096, 95);
         // The magic goes into the buffer after the noise so that it survives, surrounded by other
         // non-zero bytes. Written at 64 KiB, it ends up at byte 65,588 of the volume.
         std::memcpy(noise.data() + 52, "ReIsEr3Fs", 9);
         Put(v, 65536, noise);
       },
       kFSFAT32, 0, "", ""},  // blkid sees both and names neither
      {"ext2 from mke2fs", [](const auto& v) { testkit::MakeExt(v, kVolumeBytes, {"-t", "ext2"}); }, kFSExt2, 0,
       "ext2", "1.0"},
      {"ext3 from mke2fs", [](const auto& v) { testkit::MakeExt(v, kVolumeBytes, {"-t", "ext3"}); }, kFSExt3, 0,
       "ext3", "1.0"},
      {"ext4 from mke2fs", [](const auto& v) { testkit::MakeExt(v, kVolumeBytes, {"-t", "ext4"}); }, kFSExt4, 0,
       "ext4", "1.0"},
      {"ext4 with bigalloc", [](const auto& v) { testkit::MakeExt(v, kVolumeBytes, {"-t", "ext4", "-O", "bigalloc"}); },
       kFSExt4, Msg::Id::ResizerUnsupportedVersion, "ext4", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto volume = dir / "volume.img";
    // Starts from a new file for each row; otherwise signatures of the previous file system could
    // remain in places the next maker does not write and be found by either detector.
    std::filesystem::remove(volume);
    testkit::MakeSparseFile(volume, kVolumeBytes);
    row.make(volume);
    testkit::ImageDisk disk(volume);
    PartitionParameters record;
    record.disk = &disk;
    record.sectorSize = 512;
    record.partitionSectors = kVolumeBytes / 512;
    // Bits 1 to 23 are set. A bit's position is the kind's number, as the tests with a single
    // candidate show by shifting 1 by the kind, so bit 0 is left out.
    record.candidateKinds = 0x00FFFFFE;
    const Common::Error e = QueryPartitionInfo(record);
    EXPECT_EQ(e.GetCode(), row.error);
    EXPECT_EQ(record.kind, row.kind);
    const auto probe = testkit::ProbeBlkid(volume);
    // A volume that blkid cannot name has no TYPE entry; it is turned into the empty string that
    // such rows expect.
    const std::string type = probe.count("TYPE") ? probe.at("TYPE") : "";
    EXPECT_EQ(type, row.blkidType);
    // An empty version in the row skips the comparison; it does not demand that blkid report none.
    if (*row.blkidVersion) EXPECT_EQ(probe.count("VERSION") ? probe.at("VERSION") : "", row.blkidVersion);
  }
}

// ReFS volumes are 512 MiB at least, more than the matrix's volumes: the
// builder's version-3 and version-1 volumes are kinds 11 and 12 over all
// candidate kinds (blkid has no verdict on the builder's volumes to compare
// with).
TEST(DetectionMatrix, ReFSBuilderVolumes) {
  RegisterAll();
  testkit::TempDir dir;
  for (const int version : {3, 1}) {
    SCOPED_TRACE(version);
    testkit::refs::Options options;
    options.version = version;
    // The cluster size follows the version: 64 KiB for version 1 and 4 KiB for version 3. The
    // sample tree below is built with the same value, as both must describe one volume.
    options.clusterBytes = version == 1 ? 65536 : 4096;
    const auto volume = dir / "refs.img";
    std::filesystem::remove(volume);
    const testkit::refs::Image image = testkit::refs::Build(options, testkit::refs::SampleTree(options.clusterBytes));
    image.Write(volume);
    testkit::ImageDisk disk(volume);
    PartitionParameters record;
    record.disk = &disk;
    record.sectorSize = 512;
    // The length comes from the built image, because kVolumeBytes would cut the partition far
    // short of it.
    record.partitionSectors = image.volumeBytes / 512;
    record.candidateKinds = 0x00FFFFFE;
    EXPECT_TRUE(QueryPartitionInfo(record).IsOk());
    EXPECT_EQ(record.kind, version == 3 ? kFSReFS : kFSReFS1);
  }
}

// The three forms of the Vinum drive header, each written by hand at 4 KiB:
// each is taken with its drive name as the label, and one whose time fields
// cannot be times is not.
TEST(VinumHeaders, EveryFormIsReadInItsOwnByteOrder) {
  namespace vinum = Codec::Vinum;
  RegisterAll();
  testkit::TempDir dir;
  // One drive header: `fill` gets a zeroed 512-byte sector, so a field it leaves alone reads as
  // zero. The label counts only where `vinum` is true.
  struct Case {
    const char* what;
    std::function<void(std::uint8_t*)> fill;
    bool vinum;
    const char16_t* label;
  };
  const Case cases[] = {
      {"big-endian",
       [](std::uint8_t* h) {
         const auto v = Codec::ViewOver<vinum::HeaderBigView>(h);
         std::memcpy(v.Magic().data(), "VINUM-1", 8);
         v.SetConfigLength(0x10000);
         std::memcpy(v.DriveName().data(), "big", 3);
         // 999,999 is the largest number of microseconds below one second, so this tests the upper
         // edge of what must still be accepted.
         v.SetBirthMicroseconds(999999);
         v.SetUpdateMicroseconds(5);
       },
       true, u"big"},
      {"big-endian read as little-endian would not fit",
       [](std::uint8_t* h) {
         const auto v = Codec::ViewOver<vinum::HeaderLittleView>(h);
         std::memcpy(v.Magic().data(), "VINUM-1", 8);
         v.SetConfigLength(0x10000);  // little-endian: a huge big-endian number
       },
       false, u""},
      {"little-endian",
       [](std::uint8_t* h) {
         const auto v = Codec::ViewOver<vinum::HeaderLittleView>(h);
         std::memcpy(v.Magic().data(), "IN VINO", 8);
         v.SetConfigLength(1000);
         std::memcpy(v.DriveName().data(), "little", 6);
         v.SetUpdateMicroseconds(999999);
       },
       true, u"little"},
      {"oldest, 32-bit times",
       [](std::uint8_t* h) {
         const auto v = Codec::ViewOver<vinum::HeaderOldView>(h);
         std::memcpy(v.Magic().data(), "IN VINO", 8);
         // Puts 0xFF into bytes 8 to 12 and zero into bytes 13 to 15. In this form they are not a
         // length, so the header must be taken in spite of the large number.
         StoreLe64(h + 8, 0xFFFFFFFFFFull);  // no configuration length in this form
         std::memcpy(v.DriveName().data(), "old", 3);
         v.SetBirthMicroseconds(12);
       },
       true, u"old"},
      {"times past a second",
       [](std::uint8_t* h) {
         const auto v = Codec::ViewOver<vinum::HeaderLittleView>(h);
         std::memcpy(v.Magic().data(), "IN VINO", 8);
         // 1,000,000 is the first value that is a whole second and so no valid microsecond part.
         // It is set through the newer layout here and through the oldest one on the next line,
         // because the time fields differ between them and neither reading may be accepted.
         v.SetBirthMicroseconds(1000000);
         Codec::ViewOver<vinum::HeaderOldView>(h).SetUpdateMicroseconds(1000000);
       },
       false, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto volume = dir / "vinum.img";
    std::filesystem::remove(volume);
    testkit::MakeSparseFile(volume, kVolumeBytes);
    std::vector<std::uint8_t> h(512, 0);
    c.fill(h.data());
    Put(volume, vinum::kHeaderOffset, h);
    testkit::ImageDisk disk(volume);
    PartitionParameters record;
    record.disk = &disk;
    record.sectorSize = 512;
    record.partitionSectors = kVolumeBytes / 512;
    record.candidateKinds = 1u << kFSVinum;
    // The returned error is dropped on purpose: for a header that must be rejected, only the
    // detected kind matters, and that is checked next.
    static_cast<void>(QueryPartitionInfo(record));
    EXPECT_EQ(record.kind == kFSVinum, c.vinum);
    if (c.vinum) EXPECT_EQ(std::u16string(record.label), c.label);
  }
}

// Takes each detect-only kind through detection, which must succeed, and then through a full read,
// a move and, except for APFS, a format, which must be refused. The last part checks the one
// calculation that does work for APFS.
TEST(DetectOnlyKinds, EveryChangeIsRefused) {
  RegisterAll();
  testkit::TempDir dir;
  const std::pair<std::uint32_t, std::function<void(const std::filesystem::path&)>> kinds[] = {
      {kFSHPFS, MakeHpfs},         {kFSGFS2, MakeGfs2},   {kFSLVMPhysicalVolume, [](const auto& v) { MakeLvm(v, kVolumeBytes); }},
      {kFSOracleASM, MakeOracleAsm}, {kFSVinum, MakeVinum}, {kFSBitLocker, MakeBitLocker},
      {kFSAPFS, MakeApfs},
  };
  const auto volume = dir / "volume.img";
  const auto target = dir / "target.img";
  // The target is created once and shared by all kinds. It starts empty and must still be so after
  // each round, so a recognisable file system written by mistake makes the probe at the end of the
  // loop fail.
  testkit::MakeSparseFile(target, kVolumeBytes);
  testkit::ImageDisk targetDisk(target);
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    std::filesystem::remove(volume);
    testkit::MakeSparseFile(volume, kVolumeBytes);
    make(volume);
    testkit::ImageDisk disk(volume);
    PartitionParameters record;
    record.disk = &disk;
    record.partitionSectors = kVolumeBytes / 512;
    // Only the kind under test is a candidate, so a wrong match by another processor cannot hide a
    // miss.
    record.candidateKinds = 1u << kind;
    ASSERT_TRUE(QueryPartitionInfo(record).IsOk());
    EXPECT_EQ(record.kind, kind);
    // The full read works on a copy, so whatever it changes in the record does not reach the one
    // used as the move's source below.
    PartitionParameters full = record;
    EXPECT_EQ(ReadControlStructures(full).GetCode(), Msg::Id::ResizerUnsupportedFs);
    PartitionParameters destination;
    destination.disk = &targetDisk;
    destination.sectorSize = 512;
    destination.partitionSectors = kVolumeBytes / 512;
    TargetParameters wanted;
    wanted.kind = kind;
    // A move reads the source in full first, which these kinds refuse; a
    // format is refused by the parameter calculation. Nothing is written.
    EXPECT_EQ(ResizePartition(destination, record, wanted, nullptr).GetCode(), Msg::Id::ResizerUnsupportedFs);
    // APFS is left out because its parameter calculation succeeds, as the end of this test shows,
    // so the refusal expected here does not apply to it.
    if (kind != kFSAPFS) EXPECT_EQ(FormatPartition(destination, wanted).GetCode(), Msg::Id::ResizerFormatImpossible);
    EXPECT_EQ(testkit::ProbeBlkid(target).count("TYPE"), 0u);
  }
  // An APFS container can be described without a source: 1,000,000 sectors at
  // 8 sectors per block.
  PartitionParameters planned;
  // No disk is set: the calculation has to work from the sector size and the partition length
  // alone.
  planned.sectorSize = 512;
  planned.partitionSectors = 1000000;
  TargetParameters apfs;
  apfs.kind = kFSAPFS;
  apfs.wantedClusterSectors = 8;
  apfs.roleWord = 0xF0;
  apfs.roleMask = 0x3C;
  ASSERT_TRUE(CalculateParameters(planned, apfs).IsOk());
  // 1,000,000 sectors divided by 8 per block give 125,000 blocks. The free count checked next is
  // the same number, so the calculation takes nothing off for the container's own structures.
  EXPECT_EQ(planned.blockCount, 125000u);
  EXPECT_EQ(planned.freeBlocks, 125000u);
  // The expected value is the role word limited to the mask: 0xF0 and 0x3C share only bits 4 and
  // 5, which is 0x30. Bits 6 and 7 of the word are dropped, and bits 2 and 3 of the mask add
  // nothing.
  EXPECT_EQ(planned.fatSectors, 0x30u);  // the roles travel in the second kind-specific word
}

}  // namespace
}  // namespace resizer
