// Recovery-loader activations for tests, laid out as the loader's installer
// lays them out and placed with mtools or wimapply; see boot_fixture.h.
#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "core/codec/fat/fat_codec.h"
#include "core/codec/loader/loader_codec.h"
#include "testing/boot_fixture.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace testkit {

namespace fs = std::filesystem;
using namespace Codec::Loader;

namespace {

// Sector addresses and byte offsets in this code are worked out with this size, which is why
// ReadGeometry refuses a volume with any other sector size.
constexpr std::uint32_t kSector = 512;

// The sum is done in 64 bits and only the result is cut to 32. RoundUp(1000, 512) gives 1511 / 512
// * 512 = 1024; a multiple of the unit, zero included, stays as it is.
std::uint32_t RoundUp(std::uint64_t value, std::uint32_t unit) {
  return static_cast<std::uint32_t>((value + unit - 1) / unit * unit);
}

// Takes the rows of numbers that follow the stream's current position. The first empty line, or
// one that does not start with a digit, ends them, so later sections of the output are not mixed
// in.
std::vector<std::uint64_t> NumbersAfter(std::istream& in) {
  std::vector<std::uint64_t> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) break;
    std::istringstream words(line);
    for (std::uint64_t n; words >> n;) out.push_back(n);
  }
  return out;
}

struct VolumeGeometry {
  std::uint32_t sectorsPerCluster = 0;
  std::uint64_t firstDataSector = 0;  // relative to the volume
};

// For NTFS firstDataSector stays 0, because its cluster 0 is the start of the volume. For FAT it
// is the sector after the reserved area, the FATs and the root directory; 512 root entries add 512
// * 32 / 512 = 32 sectors, and FAT32, with no fixed root directory, adds none.
VolumeGeometry ReadGeometry(const fs::path& image, std::uint64_t start, const std::string& fsType) {
  const std::vector<std::uint8_t> sector = ReadBytes(image, start * kSector, kSector);
  VolumeGeometry g;
  const Codec::Fat::Layout layout = Codec::Fat::LayoutOf(sector);
  const Codec::Fat::BootSector boot = Codec::Fat::DecodeBootSector(sector, layout);
  if (boot.bytesPerSector != kSector) throw std::runtime_error("the loader kit needs 512-byte sectors");
  g.sectorsPerCluster = boot.sectorsPerCluster;
  if (fsType == "fat") {
    const std::uint32_t fatSectors = layout == Codec::Fat::Layout::kFat32 ? boot.fatSectors32 : boot.fatSectors16;
    g.firstDataSector = boot.reservedSectors + std::uint64_t{boot.fatCount} * fatSectors +
                        (std::uint64_t{boot.rootEntries} * 32 + kSector - 1) / kSector;
  }
  return g;
}

// The output is named after the source's stem inside the scratch folder, so two sources with the
// same stem share one file; the bytes are read back before the next call can overwrite it.
std::vector<std::uint8_t> Assemble(const fs::path& source, const fs::path& scratch) {
  const fs::path out = scratch / (source.stem().string() + ".bin");
  RunOk({"nasm", "-f", "bin", "-o", out.string(), source.string()});
  return ReadFile(out);
}

// Writes four little-endian bytes in place; the vector is not grown, so the caller must keep at +
// 4 within its size.
void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  Codec::StoreField<std::uint32_t, Codec::ByteOrder::kLittle>(bytes.data() + at, value);
}

}  // namespace

// Finds the file's inode with ifind, then reads its allocation from istat. The units differ by
// file system: sectors relative to the volume for FAT, clusters for NTFS. A resident NTFS file has
// no clusters of its own, so the result is empty.
std::vector<std::uint64_t> IstatUnits(const fs::path& image, std::uint64_t start, const std::string& fsType,
                                      const std::string& path) {
  const std::string offset = std::to_string(start);
  std::string inode = RunOk({"ifind", "-f", fsType, "-o", offset, "-n", "/" + path, image.string()});
  // ifind ends its output with a newline, which would otherwise become part of the inode argument
  // given to istat.
  inode.erase(inode.find_last_not_of("\n ") + 1);
  std::istringstream out(RunOk({"istat", "-f", fsType, "-o", offset, image.string(), inode}));
  for (std::string line; std::getline(out, line);) {
    if ((fsType == "fat" && line.rfind("Sectors:", 0) == 0) ||
        (fsType == "ntfs" && line.rfind("Type: $DATA", 0) == 0 && line.find("Non-Resident") != std::string::npos)) {
      return NumbersAfter(out);
    }
  }
  return {};
}

// FAT clusters are numbered from 0 at the first data sector here, two less than in the FAT itself.
// Sectors of one cluster collapse to one entry: with data from sector 100 and 8 sectors per
// cluster, sectors 100 to 107 give cluster 0 and 108 gives cluster 1. File order is kept.
std::vector<std::uint32_t> IstatClusters(const fs::path& image, std::uint64_t start, const std::string& fsType,
                                         const std::string& path) {
  const std::vector<std::uint64_t> units = IstatUnits(image, start, fsType, path);
  if (fsType == "ntfs") return std::vector<std::uint32_t>(units.begin(), units.end());
  const VolumeGeometry g = ReadGeometry(image, start, fsType);
  std::vector<std::uint32_t> clusters;
  for (std::uint64_t sector : units) {
    const auto cluster = static_cast<std::uint32_t>((sector - g.firstDataSector) / g.sectorsPerCluster);
    if (clusters.empty() || clusters.back() != cluster) clusters.push_back(cluster);
  }
  return clusters;
}

// Works in two passes, because the tables must hold disk positions that are known only once the
// file has been allocated. The file is first built with empty tables and stored on the volume by
// the ordinary tools; istat then tells which clusters it got. The tables and the boot record are
// filled in from those, every block is written again straight to its sector, and sector 0 is
// updated last.
WakeguardActivation AddWakeguardActivation(const fs::path& image, const WakeguardOptions& options) {
  TempDir scratch;
  const VolumeGeometry g = ReadGeometry(image, options.partitionStart, options.fsType);
  const std::uint32_t b = g.sectorsPerCluster * kSector;
  WakeguardActivation a;
  a.blockSize = b;
  a.clusterAreaStart = options.partitionStart + g.firstDataSector;
  a.kqz = options.kqz;
  for (std::size_t i = 0; i < options.kqzPadding; ++i) a.kqz.push_back(static_cast<char>('a' + i % 26));

  // The content area: the loader directory (one block), then KQZ.DAT.
  std::vector<std::uint8_t> content(b, 0);
  // A directory entry's name is 8 + 3 characters padded with spaces, without a dot; copying 11
  // bytes leaves out the terminator.
  const char name[] = "KQZ     DAT";
  std::memcpy(content.data(), name, 11);
  content[Codec::Fat::kEntryAttributesAt] = Codec::Fat::kAttrArchive;
  // FAT numbers data clusters from 2. Block 0 of the content is the directory and block 1 the
  // start of KQZ.DAT, hence 1 + 2.
  Codec::Fat::StoreEntryFirstCluster(std::span(content).subspan(0, 32), 1 + 2, true);
  Put32(content, Codec::Fat::kEntrySizeAt, static_cast<std::uint32_t>(a.kqz.size()));
  content.insert(content.end(), a.kqz.begin(), a.kqz.end());
  content.resize(RoundUp(content.size(), b), 0);
  const std::vector<std::uint8_t> stage = Assemble(SourceDir() / "testing/wakeguard_stage.asm", scratch.path());
  // The sector list is one block of 4-byte entries. The smallest possible block, 512 bytes, holds
  // 128 of them, so this bound fits every cluster size.
  if (stage.size() > 128 * kSector) throw std::runtime_error("the stage does not fit the sector list");

  // Areas in the order the loader's installer adds them.
  const std::uint32_t contentBlocks = static_cast<std::uint32_t>(content.size() / b);
  // Each area starts on a block boundary, which the cluster lookups below rely on. With 4096-byte
  // blocks, 12288 bytes of content and a stage of 3000, the stage is at 16384, the block map at
  // 20480, the index at 24576, the level-2 table at 28672, the list at 32768 and the boot record
  // at 36864; the file is 40960 bytes without spare blocks.
  a.contentOffset = b;
  a.stageOffset = b + static_cast<std::uint32_t>(content.size());
  const std::uint32_t mapOffset = a.stageOffset + RoundUp(stage.size(), b);
  const std::uint32_t mapSize = RoundUp(4ull * contentBlocks, b);
  const std::uint32_t indexOffset = mapOffset + mapSize;
  const std::uint32_t indexSize = RoundUp(4ull * (mapSize / b), b);
  const std::uint32_t level2Offset = indexOffset + indexSize;
  const std::uint32_t listOffset = level2Offset + b;
  const std::uint32_t bootOffset = listOffset + b;
  std::vector<std::uint8_t> file(bootOffset + b + std::size_t{options.spareBlocks} * b, 0);
  a.fileSize = file.size();

  const ActivationHeaderView header = Codec::ViewOver<ActivationHeaderView>(file.data());
  std::memcpy(header.Signature().data(), kHeaderSignature, 4);
  header.SetVersion(kHeaderVersion);
  header.SetSectorSize(kSector);
  header.SetBlockSize(b);
  header.SetContentOffset(a.contentOffset);
  header.SetContentSize(static_cast<std::uint32_t>(content.size()));
  header.SetStageOffset(a.stageOffset);
  header.SetStageSize(static_cast<std::uint32_t>(stage.size()));
  SealHeader(header);
  std::copy(content.begin(), content.end(), file.begin() + a.contentOffset);
  std::copy(stage.begin(), stage.end(), file.begin() + a.stageOffset);

  // The file onto the volume.
  const fs::path source = scratch / "wakg.bin";
  WriteFile(source, file.data(), file.size());
  if (options.fsType == "fat") {
    const std::string volume = image.string() + "@@" + std::to_string(options.partitionStart * kSector);
    if (options.fragmented) {
      // Files of three clusters each, every second one deleted: the file
      // fills the gaps.
      const fs::path filler = scratch / "filler";
      WriteFile(filler, std::string(3 * b, 'f'));
      for (int i = 0; i < 8; ++i) RunOk({"mcopy", "-i", volume, filler.string(), "::FILL" + std::to_string(i) + ".BIN"});
      // Each gap is three clusters long and the activation file has more blocks than that, so it
      // cannot lie in a single gap.
      for (int i = 1; i < 8; i += 2) RunOk({"mdel", "-i", volume, "::FILL" + std::to_string(i) + ".BIN"});
      // mtools takes free clusters from the FSInfo hint on: with the hint
      // unknown it starts from the first cluster, in the gaps.
      const std::vector<std::uint8_t> bootSector = ReadBytes(image, options.partitionStart * kSector, kSector);
      const Codec::Fat::BootSector boot = Codec::Fat::DecodeBootSector(bootSector, Codec::Fat::Layout::kFat32);
      // The sector was decoded as FAT32 whatever it is. A 16-bit FAT size of zero marks a real
      // FAT32 volume; otherwise the FSInfo field has no meaning and must not lead to a write.
      if (boot.fatSectors16 == 0 && boot.fsInfoSector != 0) {
        const std::uint64_t at = (options.partitionStart + boot.fsInfoSector) * kSector;
        std::vector<std::uint8_t> info = ReadBytes(image, at, kSector);
        const Codec::Fat::FsInfo decoded = Codec::Fat::DecodeFsInfo(info);
        // The free count is written back as it was read; only the next-free hint changes.
        Codec::Fat::EncodeFsInfo(info, decoded.freeClusters, Codec::Fat::kFsInfoUnknown);
        WriteBytes(image, at, info.data(), info.size());
      }
    }
    RunOk({"mmd", "-i", volume, "::bramble"});
    RunOk({"mcopy", "-i", volume, source.string(), "::bramble/wakg.bin"});
  } else {
    const fs::path volume = scratch / "volume.ntfs";
    // The partition is copied to a file of its own, changed there and copied back over the same
    // place in the image.
    CopyOut(image, options.partitionStart * kSector, options.partitionSectors * kSector, volume);
    ApplyNtfsFiles(volume, {{"bramble/wakg.bin", std::string(file.begin(), file.end())}});
    CopyInto(image, options.partitionStart * kSector, volume);
  }
  a.fileClusters = IstatClusters(image, options.partitionStart, options.fsType, "bramble/wakg.bin");
  // The lookups below index this list by offset / b, so it needs exactly one cluster for each
  // block, spare blocks included.
  if (a.fileClusters.size() != file.size() / b) throw std::runtime_error("istat lists another number of clusters");
  const auto cluster = [&](std::uint64_t offset) { return a.fileClusters[offset / b]; };
  // Gives a sector of the whole disk, not of the volume. With the cluster area at 2148, 8 sectors
  // per cluster, cluster 5 and 1024 bytes into the block, it is 2148 + 40 + 2 = 2190.
  const auto sectorOf = [&](std::uint64_t offset) {
    return a.clusterAreaStart + std::uint64_t{cluster(offset)} * g.sectorsPerCluster + (offset % b) / kSector;
  };

  // The maps: block map (content blocks), map index (block-map blocks),
  // level-2 table (map-index blocks).
  std::uint32_t highest = 0;
  // Each table entry is the cluster of one block of the area it describes. The highest value is
  // kept over all three calls, so the cluster limit can be set only after the last of them.
  const auto map = [&](std::uint32_t tableOffset, std::uint32_t firstOffset, std::uint32_t blocks) {
    for (std::uint32_t i = 0; i < blocks; ++i) {
      const std::uint32_t value = cluster(firstOffset + std::uint64_t{i} * b);
      highest = std::max(highest, value);
      Put32(file, tableOffset + 4 * i, value);
    }
  };
  map(mapOffset, a.contentOffset, contentBlocks);
  map(indexOffset, mapOffset, mapSize / b);
  const Level2TableView level2 = Codec::ViewOver<Level2TableView>(file.data() + level2Offset);
  map(level2Offset + static_cast<std::uint32_t>(Level2TableView::kMapIndexClusterOffset), indexOffset, indexSize / b);
  std::memcpy(level2.Magic().data(), kLevel2Magic, 4);
  level2.SetClusterAreaStart(static_cast<std::uint32_t>(a.clusterAreaStart));
  level2.SetClusterLimit(highest + 1);
  // Counts the whole rounded area, not just the entries in use: in the example above 4096 / 4 =
  // 1024, of which three are filled and the rest stay zero.
  level2.SetBlockMapDwords(mapSize / 4);
  level2.SetDirFirstBlock(0);
  level2.SetSectorsPerBlock(static_cast<std::uint16_t>(g.sectorsPerCluster));
  level2.SetDirBlocks(1);
  // One entry per started sector of the stage, so the stage need not be contiguous on disk: 3000
  // bytes give six entries, k = 0 to 5.
  for (std::uint32_t k = 0; k * kSector < stage.size(); ++k)
    Put32(file, listOffset + 4 * k, static_cast<std::uint32_t>(sectorOf(a.stageOffset + k * kSector)));

  // The boot record with its patch record.
  const std::vector<std::uint8_t> boot = Assemble(SourceDir() / "core/activator/new/bootrec.asm", scratch.path());
  std::copy(boot.begin(), boot.end(), file.begin() + bootOffset);
  // The view lies over the copy inside the file buffer, so the setters below change what is
  // written to disk, not the assembled bytes in boot.
  const PatchRecordView patch = Codec::ViewOver<PatchRecordView>(file.data() + bootOffset + PatchFieldsPosition(boot) - 72);
  std::fill(patch.Bytes().begin(), patch.Bytes().end(), 0);
  a.level2Sector = sectorOf(level2Offset);
  a.bootRecordSector = sectorOf(bootOffset);
  patch.SetDword(kLevel2Dword, static_cast<std::uint32_t>(a.level2Sector));
  patch.SetDword(kSectorListDword, static_cast<std::uint32_t>(sectorOf(listOffset)));
  patch.SetHeads(options.heads);
  patch.SetSectorsPerTrack(options.sectorsPerTrack);

  // Every block where the file lies, then the MBR's record.
  for (std::uint64_t offset = 0; offset < file.size(); offset += b)
    WriteBytes(image, sectorOf(offset) * kSector, file.data() + offset, b);
  std::vector<std::uint8_t> mbr = ReadBytes(image, 0, kSector);
  if (options.mbrLoader) {
    const std::vector<std::uint8_t> loader = Assemble(SourceDir() / "core/fdisk/bootcode/mbr_boot.asm", scratch.path());
    // The copy stops at kMbrRecordAt, so longer boot code cannot run into the record or the bytes
    // after it, which keep what was read from the image.
    std::copy_n(loader.begin(), std::min<std::size_t>(loader.size(), kMbrRecordAt), mbr.begin());
  }
  const MbrRecordView record = Codec::ViewOver<MbrRecordView>(mbr.data() + kMbrRecordAt);
  std::fill(record.Bytes().begin(), record.Bytes().end(), 0);
  record.SetBootRecordSector(static_cast<std::uint32_t>(a.bootRecordSector));
  record.SetBiosDrive(options.biosDrive);
  record.SetLength(kMbrRecordLength);
  SealMbrRecord(record);
  WriteBytes(image, 0, mbr.data(), mbr.size());
  return a;
}

}  // namespace testkit
