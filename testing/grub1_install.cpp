/*
 * Installs GRUB legacy on a disk image by patching its stage files and writing them to raw
 * sectors. Either a whole stage is embedded from a chosen sector, or the stage2 file of an ext2
 * volume is linked where it lies. Both ways set the device fields, store the block list that loads
 * the rest of the stage, and finish by pointing stage1 in sector 0 at the first sector. The
 * partition table must be in sector 0 before that, because stage1 is merged with it.
 */
#include "testing/grub1_install.h"

#include <regex>
#include <stdexcept>

#include "core/codec/grub1_codec.h"
#include "testing/ext_images.h"
#include "testing/testkit.h"

namespace testkit {

namespace fs = std::filesystem;
namespace G = Codec::Grub1;
using Codec::ViewOver;

namespace {

const fs::path kStageFiles = "/usr/lib/grub/x86_64-pc";

// Index of the zero byte that ends the version text; a stage 1.5's device field starts right after
// it. The stage must hold at least kMinStageSize bytes, as the scan may read up to there.
std::size_t VersionEnd(const std::vector<std::uint8_t>& stage) {
  for (std::size_t i = G::kStageHeaderAt + G::StageHeaderView::kTextsOffset; i < G::kMinStageSize; ++i) {
    if (stage[i] == 0) return i;
  }
  throw std::runtime_error("stage header without version");
}

// The device fields of a stage image for partition `partition` of the boot
// drive: a stage 2's install partition, a stage 1.5's stage 2 device.
void SetDevice(std::vector<std::uint8_t>& stage, std::uint8_t partition) {
  auto header = ViewOver<G::StageHeaderView>(stage.data() + G::kStageHeaderAt);
  auto device = G::StageDeviceView(header.InstallDevice());
  if (header.Kind() == G::kStage2Kind) {
    // A stage 2 reads its install partition whole: the top byte stays 0.
    device.SetPartition(partition);
    return;
  }
  header.SetInstallPartition(0xFFFFFFFFu);
  auto field = ViewOver<G::StageDeviceView>(stage.data() + VersionEnd(stage) + 1);
  field.SetPartition(partition);
  field.SetDrive(0xFF);
}

// Stores the runs after the first sector into the slots from 0x1F8 down,
// with their load segments counted from `segment`, and ends the list with a
// zero slot.
void StoreBlockList(std::uint8_t* firstSector, const Grub1Runs& rest, std::uint16_t segment) {
  // One slot is kept for the ending zero entry, so a list of exactly kBlockListSlots runs is
  // refused too.
  if (rest.size() >= G::kBlockListSlots) throw std::runtime_error("block list too long");
  std::uint64_t offset = 512;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    auto entry = ViewOver<G::StageBlockListEntryView>(firstSector + G::kFirstBlockListSlot - 8 * i);
    const bool end = i == rest.size();
    entry.SetStart(end ? 0 : static_cast<std::uint32_t>(rest[i].first));
    entry.SetCount(end ? 0 : static_cast<std::uint16_t>(rest[i].second));
    // The first sector already fills 512 bytes at `segment`, so with 0x800 the first run loads at
    // 0x800 + 512 / 16 = 0x820, and after a run of 10 sectors the next one at 0x960.
    entry.SetSegment(end ? 0 : static_cast<std::uint16_t>(segment + offset / 16));
    if (!end) offset += rest[i].second * 512;
  }
}

std::uint16_t SegmentOf(const std::vector<std::uint8_t>& stage) {
  return ViewOver<G::ConstStageHeaderView>(stage.data() + G::kStageHeaderAt).Kind() == G::kStage2Kind ? 0x800
                                                                                                        : 0x200;
}

}  // namespace

std::vector<std::uint8_t> Grub1StageFile(const std::string& name) { return ReadFile(kStageFiles / name); }

void FillGrub1Tree(const fs::path& tree, const std::string& marker) {
  const fs::path grub = tree / "boot" / "grub";
  fs::create_directories(grub);
  for (const char* name : {"stage2", "e2fs_stage1_5", "fat_stage1_5"}) fs::copy_file(kStageFiles / name, grub / name);
  WriteFile(grub / "menu.lst", "timeout 60\ntitle " + marker + "\nroot (hd0,0)\n");
}

void WriteGrub1Stage1(const fs::path& image, std::uint64_t first, std::uint16_t segment) {
  std::vector<std::uint8_t> stage1 = Grub1StageFile("stage1");
  const std::vector<std::uint8_t> old = ReadBytes(image, 0, 512);
  if (stage1.size() != 512) throw std::runtime_error("stage1 is not one sector");
  // The BIOS parameter block (up to stage1's version word at 0x3E) and the
  // disk signature with the table stay.
  std::copy(old.begin() + 0x03, old.begin() + 0x3E, stage1.begin() + 0x03);
  // Copying to the end of the sector also takes the two signature bytes at 0x1FE from the image,
  // in place of stage1's own.
  std::copy(old.begin() + 0x1B8, old.end(), stage1.begin() + 0x1B8);
  auto view = ViewOver<G::Stage1View>(stage1.data());
  view.SetBootDrive(0xFF);
  view.SetStageSector(static_cast<std::uint32_t>(first));
  view.SetStageSegment(segment);
  // The same place as a linear address: segment 0x800 gives 0x8000, and 0x200 gives 0x2000.
  view.SetLoadAddress(static_cast<std::uint16_t>(segment << 4));
  WriteBytes(image, 0, stage1.data(), stage1.size());
}

void EmbedGrub1Stage(const fs::path& image, std::uint64_t first, const std::string& name, std::uint8_t partition) {
  std::vector<std::uint8_t> bytes = Grub1StageFile(name);
  SetDevice(bytes, partition);
  const std::uint16_t segment = SegmentOf(bytes);
  // Padded to whole sectors: 15000 bytes become 30 sectors, so the list holds one run of 29
  // sectors from first + 1.
  bytes.resize((bytes.size() + 511) / 512 * 512, 0);
  StoreBlockList(bytes.data(), {{first + 1, bytes.size() / 512 - 1}}, segment);
  WriteBytes(image, first * 512, bytes.data(), bytes.size());
  WriteGrub1Stage1(image, first, segment);
}

Grub1Runs Grub1FileSectors(const fs::path& image, std::uint64_t start, std::uint64_t sectors,
                           const std::string& path) {
  TempDir work;
  const fs::path volume = work / "volume";
  // The volume is cut out into a file of its own for debugfs, so block numbers count from the
  // volume's start and `start` is added back below.
  RunOk({"dd", "if=" + image.string(), "of=" + volume.string(), "bs=512", "skip=" + std::to_string(start),
         "count=" + std::to_string(sectors), "status=none"});
  const std::uint64_t perBlock = ExtBlockSize(volume) / 512;
  // stat lists the data blocks by file block, "(0-11):312-323", apart from
  // the mapping blocks, "(IND):324", which "blocks" would list among them.
  const std::string stat = Debugfs(volume, "stat " + path);
  const std::size_t at = stat.find("Size: ");
  if (at == std::string::npos) throw std::runtime_error("debugfs gives no size of " + path);
  const std::uint64_t size = std::stoull(stat.substr(at + 6));
  static const std::regex kExtent(R"(\((\d+)(?:-(\d+))?\):(\d+)(?:-\d+)?)");
  Grub1Runs runs;
  std::uint64_t left = (size + 511) / 512;
  std::uint64_t next = 0;
  for (std::sregex_iterator it(stat.begin(), stat.end(), kExtent), end; it != end && left > 0; ++it) {
    const std::uint64_t from = std::stoull((*it)[1].str());
    const std::uint64_t to = (*it)[2].matched ? std::stoull((*it)[2].str()) : from;
    // The runs carry no file offsets, so a hole could not be expressed and the data after it would
    // load too low.
    if (from != next) throw std::runtime_error("debugfs lists a hole in " + path);
    next = to + 1;
    const std::uint64_t first = start + std::stoull((*it)[3].str()) * perBlock;
    // The last block counts only as far as the file reaches: 2100 bytes are 5 sectors, though
    // three blocks of 1 KiB hold 6.
    const std::uint64_t count = std::min((to - from + 1) * perBlock, left);
    left -= count;
    if (!runs.empty() && runs.back().first + runs.back().second == first) {
      runs.back().second += count;
    } else {
      runs.push_back({first, count});
    }
  }
  if (left != 0) throw std::runtime_error("debugfs lists too few blocks of " + path);
  return runs;
}

Grub1Runs LinkGrub1Stage2(const fs::path& image, std::uint64_t start, std::uint64_t sectors, std::uint8_t partition) {
  const Grub1Runs runs = Grub1FileSectors(image, start, sectors, "/boot/grub/stage2");
  if (runs.empty()) throw std::runtime_error("stage2 has no sectors");
  const std::uint64_t first = runs.front().first;
  // stage1 loads the first sector itself, so the list starts after it: {2672, 24}, {2698, 200}
  // becomes {2673, 23}, {2698, 200}.
  Grub1Runs rest = runs;
  if (rest.front().second == 1) {
    rest.erase(rest.begin());
  } else {
    rest.front().first += 1;
    rest.front().second -= 1;
  }
  // The first two sectors: the block list and the stage header.
  std::vector<std::uint8_t> head = ReadBytes(image, first * 512, 512);
  // In a fragmented file the second sector need not follow the first on disk. It is looked up in
  // the runs, joined to the first only in memory so that SetDevice finds the header, and written
  // back to its own place.
  const std::uint64_t second = rest.front().first;
  std::vector<std::uint8_t> stage = head;
  const std::vector<std::uint8_t> next = ReadBytes(image, second * 512, 512);
  stage.insert(stage.end(), next.begin(), next.end());
  SetDevice(stage, partition);
  StoreBlockList(stage.data(), rest, 0x800);
  WriteBytes(image, first * 512, stage.data(), 512);
  WriteBytes(image, second * 512, stage.data() + 512, 512);
  WriteGrub1Stage1(image, first, 0x800);
  return runs;
}

// Reads back what StoreBlockList wrote: a zero count ends the list, and a list without one ends
// after kBlockListSlots slots.
Grub1Runs StoredGrub1BlockList(const std::vector<std::uint8_t>& firstSector) {
  Grub1Runs runs;
  for (std::size_t i = 0; i < G::kBlockListSlots; ++i) {
    auto entry = ViewOver<G::ConstStageBlockListEntryView>(firstSector.data() + G::kFirstBlockListSlot - 8 * i);
    if (entry.Count() == 0) break;
    runs.push_back({entry.Start(), entry.Count()});
  }
  return runs;
}

}  // namespace testkit
