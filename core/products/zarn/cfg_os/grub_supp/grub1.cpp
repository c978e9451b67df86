/*
 * Recognises, describes and rewrites GRUB legacy's boot chain, in which sector 0 (stage1) points
 * at one stage sector whose block list names the rest. StageLocation follows that pointer to tell
 * track 0, a file system's boot block and a stage 2 file apart, and CreateLoader and
 * CreateActivator choose their classes by it. BootImage and Grub1Mbr each hold what was read
 * beside an edited copy, and write only when the two differ. Activators edit the copies, check the
 * block lists, write the stages and write sector 0 last. Failures are thrown inside; Activate
 * returns them.
 */
#include "core/products/zarn/cfg_os/grub_supp/grub1.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/common/format_message.h"
#include "core/common/message_catalog.h"
#include "core/common/trace.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/zarn_da/partition_visitor.h"
#include "messages/core_products_zarn.h"
#include "messages/core_products_zarn_cfg_os_grub_supp.h"

namespace zarn::Grub1 {

namespace G = Codec::Grub1;
using Codec::ViewOver;

namespace {

constexpr std::size_t kHeaderSize = G::StageHeaderView::kSize;
constexpr std::size_t kTextsAt = G::StageHeaderView::kTextsOffset;

std::u16string WideText(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::u16string DecimalText(std::uint64_t value) { return WideText(std::to_string(value)); }

// One name selects both the message id and its text. As a macro it also expands CORVANE_HERE where
// the error is made, which a helper function would not.
#define GRUB1_ERROR(name, ...) MakeGrubError(CORVANE_HERE, Msg::Id::name, Msg::name __VA_OPT__(, ) __VA_ARGS__)

void TraceLevel1(const char16_t* pattern, const std::vector<std::u16string>& arguments) {
  Fdisk::FormatMessage text(pattern);
  for (const std::u16string& argument : arguments) text.AddArgumentW(argument);
  Common::Trace::Log(1, kGrubTraceCategory, 0, text.Text().c_str());
}

// Bytes from 0x80 up count as text, but a blank does not, so a stored text ends at its first
// blank.
bool IsTextByte(std::uint8_t c) { return c > 0x20 && c != 0x7F; }

// The first NUL of the texts after the version's start; the header's end
// when there is none.
std::size_t VersionEnd(ConstHeaderBytes header) {
  for (std::size_t i = kTextsAt; i < kHeaderSize; ++i) {
    if (header[i] == 0) return i;
  }
  return kHeaderSize;
}

// From `at`: control and blank bytes skipped, then the run of other bytes.
std::string TextFrom(ConstHeaderBytes header, std::size_t at) {
  while (at < kHeaderSize && !IsTextByte(header[at])) ++at;
  // A start at or past the header's end gives an empty text, and a text without a closing NUL ends
  // with the header.
  std::string text;
  while (at < kHeaderSize && IsTextByte(header[at])) text.push_back(static_cast<char>(header[at++]));
  return text;
}

// Two objects may describe one disk, so identifiers are compared when the pointers differ. A
// missing disk equals nothing, not even another missing one.
bool SameDisk(const std::shared_ptr<disk_info>& a, const std::shared_ptr<disk_info>& b) {
  if (!a || !b) return false;
  if (a.get() == b.get()) return true;
  const std::shared_ptr<disk_identifier> ia = a->GetIdentifier();
  const std::shared_ptr<disk_identifier> ib = b->GetIdentifier();
  return ia && ib && ia->Equals(*ib);
}

// 0xFF is left out because stages use it for "the disk holding me", so it cannot also be a disk's
// number.
bool IsBiosNumber(std::uint32_t number) { return number >= 0x80 && number < 0xFF; }

// The BIOS number a drive byte names (a number below 0x80 counts disks from
// the first hard disk); 0 for 0xFF, the disk holding the stage.
std::uint32_t BiosOfByte(std::uint8_t byte) {
  // 0x01 becomes 0x81 and 0x82 stays. The 0 given for 0xFF is outside the BIOS range, so it never
  // equals the number of another drive.
  if (byte == 0xFF) return 0;
  return byte < 0x80 ? byte + 0x80u : byte;
}

// Whether the byte `current`, held by a stage on the disk whose BIOS number
// is `holderBios` (0: none), already names `drive`.
bool NamesDrive(std::uint8_t current, std::uint32_t holderBios, const StageDrive& drive) {
  // On a holder numbered 0x81, the bytes 0xFF, 0x81 and 0x01 all name its own disk. Without a
  // valid holder number only 0xFF does.
  if (drive.own) return current == 0xFF || (IsBiosNumber(holderBios) && BiosOfByte(current) == holderBios);
  return BiosOfByte(current) == drive.bios;
}

// The byte that names `drive`. A disk without BIOS number cannot tell
// whether a number a stage holds is its own: that number is kept.
std::uint8_t DriveByte(std::uint8_t current, std::uint32_t holderBios, const StageDrive& drive) {
  // For the own disk, a holder numbered 0x80 turns 0x82 into 0xFF; a holder without a number keeps
  // 0x82.
  if (!drive.own) return drive.bios;
  return IsBiosNumber(holderBios) || current == 0xFF ? 0xFF : current;
}

// Only `first` carries a result: the lowest partition start, or 0 when there is none. Starts of 0
// are passed over because 0 marks "nothing found yet".
SectorRegion LowestStartRegion(const std::shared_ptr<disk_info>& disk) {
  class Lowest : public PartitionVisitor {
   public:
    std::uint32_t Visit(const std::shared_ptr<partition_info>& partition) override {
      const std::uint64_t start = partition ? partition->GetStart() : 0;
      if (start != 0 && (lowest == 0 || start < lowest)) lowest = start;
      return 0;
    }
    std::uint64_t lowest = 0;
  } visitor;
  (void)IterateDisk(disk, visitor);
  return {visitor.lowest, 0};
}

// Prefers the volume's own sector size to the disk's. The answer is 0 when neither is known, so
// callers must test it before dividing.
std::uint32_t SectorSizeOf(partition_info& partition) {
  const std::uint32_t size = partition.GetVolumeSectorSize();
  if (size != 0) return size;
  const std::shared_ptr<disk_info> disk = partition.GetDisk();
  return disk ? disk->GetSectorSize() : 0;
}

// The whole file, which must not be larger than one fragment list moves.
std::vector<std::uint8_t> ReadWholeFile(ri_file& file, std::uint64_t size, const std::string& name) {
  // The size is checked before the buffer is allocated, so a damaged length cannot claim arbitrary
  // memory, and it fits the 32-bit count that Read takes.
  if (size > kMaxFragmentedSectors * 512) throw GRUB1_ERROR(Grub2FileInvalidStructure, WideText(name));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  file.Rewind();
  if (!bytes.empty()) file.Read(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  if (file.Failed()) throw AddGrubCause(GRUB1_ERROR(Grub2InvalidStageData), file.TakeError());
  return bytes;
}

}  // namespace

// ---------------------------------------------------------------- formats

bool IsGrub1Stage1(std::span<const std::uint8_t> sector) {
  // The 0xAA55 signature alone is on other boot sectors too, so the jump bytes and the name must
  // match as well. The five bytes searched for include the blank after "GRUB" but not the string's
  // NUL.
  if (sector.size() < G::Stage1View::kSize) return false;
  const auto stage1 = ViewOver<G::ConstStage1View>(sector.data());
  const auto jump = stage1.Jump();
  const auto area = stage1.CodeArea();
  static const char kName[] = "GRUB ";
  const bool named = std::search(area.begin(), area.end(), kName, kName + 5) != area.end();
  return stage1.Signature() == 0xAA55 && jump[0] == 0xEB && jump[1] == 0x48 && jump[2] == 0x90 && named;
}

// The size test must come first, since the header view reads at a fixed offset. Kind and id must
// agree: a stage 2 has id 0, a stage 1.5 an id from 1 to kLastStage1_5Id; other pairs are kNone.
StageKind KindOfStage(std::span<const std::uint8_t> image) {
  if (image.size() < G::kMinStageSize) return StageKind::kNone;
  const auto header = ViewOver<G::ConstStageHeaderView>(image.data() + G::kStageHeaderAt);
  if (header.JumpWord() != G::kStageJumpWord) return StageKind::kNone;
  if (header.Kind() == G::kStage1_5Kind && header.StageId() >= 1 && header.StageId() <= G::kLastStage1_5Id) {
    return StageKind::kStage1_5;
  }
  if (header.Kind() == G::kStage2Kind && header.StageId() == 0) return StageKind::kStage2;
  return StageKind::kNone;
}

// The configuration text follows the version's NUL: "0.97", NUL, "(hd0,0)/boot/grub/menu.lst"
// gives the part from the bracket on. Without that NUL there is no text.
std::string ReadStage2ConfigText(ConstHeaderBytes header) {
  const std::size_t end = VersionEnd(header);
  if (end == kHeaderSize) return {};
  return TextFrom(header, end + 1);
}

// A stage 1.5 has a four-byte device field between the version and the path: with the NUL at 20
// the field is 21 to 24 and the path starts at 25. 0 means the header has no room for it; it
// cannot be a real offset, because the field lies behind the version.
std::size_t Stage1_5DeviceFieldOffset(ConstHeaderBytes header) {
  const std::size_t end = VersionEnd(header);
  if (kHeaderSize - end < 1 + G::StageDeviceView::kSize) return 0;
  return end + 1;
}

std::string ReadStage1_5Stage2Path(ConstHeaderBytes header) {
  const std::size_t field = Stage1_5DeviceFieldOffset(header);
  if (field == 0) return {};
  return TextFrom(header, field + G::StageDeviceView::kSize);
}

void WriteStageConfigPath(HeaderBytes header, const std::string& text) {
  const std::size_t end = VersionEnd(header);
  // The room runs from after the version's NUL to the header's last byte.
  const std::size_t room = end < kHeaderSize ? kHeaderSize - 1 - end : 0;
  // The closing NUL needs room too: in a header of 100 bytes with the version's NUL at 19, 80
  // bytes remain and the longest text has 79. The test precedes the first write, so a refused text
  // leaves the header as it was.
  if (text.size() + 1 > room) {
    OsEnumTrace("Not enough space to place grub config path");
    throw GRUB1_ERROR(Grub1ConfigPathTooLong);
  }
  std::memcpy(header.data() + end + 1, text.data(), text.size());
  header[end + 1 + text.size()] = 0;
}

// Picks the stage 1.5 that can read the volume's file system. An unlisted kind gives a text
// instead of an error; CreateStageInChunk then looks for a file of that name, and the name appears
// in its error.
std::string GetStage1_5FileName(std::uint32_t kind) {
  switch (kind) {
    case 1:
    case 2:
      return "reiserfs_stage1_5";
    case 3:
      return "jfs_stage1_5";
    case 4:
    case 5:
    case 6:
      return "e2fs_stage1_5";
    case 9:
      return "xfs_stage1_5";
    case 14:
    case 15:
    case 16:
      return "fat_stage1_5";
    default:
      return "invalid filesystem";
  }
}

// The space a file system leaves unused at its start, in sectors: 65536 bytes are 128 sectors of
// 512 or 16 of 4096. 0 means no such space or an unknown sector size, and callers take both as "no
// place for a stage".
std::uint64_t GetFsBootBlockSectors(partition_info& partition) {
  std::uint64_t bytes = 0;
  switch (partition.GetKind()) {
    case 1:
    case 2:
      bytes = 65536;
      break;
    case 3:
      bytes = 32768;
      break;
    default:
      return 0;
  }
  const std::uint32_t sectorSize = SectorSizeOf(partition);
  return sectorSize == 0 ? 0 : bytes / sectorSize;
}

// The room between sector 0 and the first partition. A GPT disk keeps its own tables there, so it
// gets an empty region, as does a missing disk. Counting starts at sector 1: with the lowest
// partition at 63, at most 62 sectors remain.
SectorRegion GetEmbeddingRegion(const std::shared_ptr<disk_info>& disk) {
  if (!disk || disk->GetPartitionStyle() == kStyleGpt) return {1, 0};
  SectorRegion track = GetTrack0Region(*disk);
  const std::uint64_t lowest = LowestStartRegion(disk).first;
  if (lowest != 0) track.count = std::min(track.count, lowest - 1);
  return track;
}

// An empty StageDrive means the holder's own disk, the answer for a missing target, the same disk
// or an equal BIOS number. Two different disks can be told apart at boot only by BIOS number, so
// both need a valid one: holder 0x80 and target 0x81 give {false, 0x81}.
StageDrive StageDriveFor(const std::shared_ptr<disk_info>& holder, const std::shared_ptr<disk_info>& target) {
  if (!target || SameDisk(holder, target)) return {};
  const std::uint32_t targetBios = target->GetBiosNumber();
  const std::uint32_t holderBios = holder ? holder->GetBiosNumber() : 0;
  if (!IsBiosNumber(targetBios) || !IsBiosNumber(holderBios)) throw GRUB1_ERROR(Grub1NoBiosNumber, GrubName(target));
  if (targetBios == holderBios) return {};
  return {false, static_cast<std::uint8_t>(targetBios)};
}

// The list grows downwards: slot 0 is the highest and each further slot lies one entry lower,
// towards the code. An entry with count 0 ends it. A sector too short for slot 0 gives an empty
// list.
std::vector<StageBlockListEntry> ReadStageBlockList(std::span<const std::uint8_t> firstSector) {
  std::vector<StageBlockListEntry> list;
  if (firstSector.size() < G::kFirstBlockListSlot + G::StageBlockListEntryView::kSize) return list;
  for (std::size_t i = 0; i < G::kBlockListSlots; ++i) {
    const auto entry = ViewOver<G::ConstStageBlockListEntryView>(firstSector.data() + G::kFirstBlockListSlot -
                                                                 i * G::StageBlockListEntryView::kSize);
    if (entry.Count() == 0) break;
    list.push_back({entry.Start(), entry.Count(), entry.Segment()});
  }
  return list;
}

void WriteStageBlockList(std::span<std::uint8_t> firstSector, const std::vector<StageBlockListEntry>& list) {
  if (firstSector.size() < G::kFirstBlockListSlot + G::StageBlockListEntryView::kSize) {
    throw GRUB1_ERROR(Grub2InvalidStageData);
  }
  // Higher slot numbers mean lower addresses, so the last usable slot is where the area begins in
  // memory.
  auto slotAt = [&](std::size_t i) {
    return firstSector.data() + G::kFirstBlockListSlot - i * G::StageBlockListEntryView::kSize;
  };
  auto isFree = [&](std::size_t i) {
    const std::uint8_t* slot = slotAt(i);
    return std::all_of(slot, slot + G::StageBlockListEntryView::kSize, [](std::uint8_t b) { return b == 0; });
  };
  // The list in use from the top, then the free slots between it and the
  // code below. Without a free slot the list cannot be told from the code.
  std::size_t slots = 0;
  while (slots < G::kBlockListSlots && !isFree(slots)) ++slots;
  std::size_t freeSlots = 0;
  while (slots < G::kBlockListSlots && isFree(slots)) {
    ++slots;
    ++freeSlots;
  }
  // With 3 slots in use and 2 free below them, 5 are usable. A list of 5 entries fits, since entry
  // 0 is kept in stage1 and only 4 are written; the remaining zero slot ends the list for the
  // loader. A list of 6 is refused.
  if (freeSlots == 0 || list.size() > slots) throw GRUB1_ERROR(Grub2StageInvalidLocation);
  for (const StageBlockListEntry& entry : list) {
    if (entry.start > 0xFFFFFFFFu) throw GRUB1_ERROR(Grub2StageInvalidLocation);
  }
  // All refusals come before this line, so a throw leaves the sector untouched. Clearing the whole
  // area first removes entries of a longer old list, which the loader would otherwise still
  // follow.
  std::memset(slotAt(slots - 1), 0, slots * G::StageBlockListEntryView::kSize);
  // Entry 0 is stage1's; the others fill the slots from the top.
  for (std::size_t i = 1; i < list.size(); ++i) {
    const auto entry = ViewOver<G::StageBlockListEntryView>(slotAt(i - 1));
    entry.SetStart(static_cast<std::uint32_t>(list[i].start));
    entry.SetCount(list[i].count);
    entry.SetSegment(list[i].segment);
  }
}

// Sorts copies, so the order of the entries does not matter. A segment counts 16 bytes: one
// 512-byte sector at segment 0x800 fills 0x8000 to 0x81FF, so the next entry must load at 0x820.
// Adjacent disk ranges pass, overlapping ones fail. An empty list counts as valid, so callers that
// need an entry test for it themselves.
bool IsValidStageBlockList(const std::vector<StageBlockListEntry>& list, std::uint32_t sectorSize) {
  struct Range {
    std::uint64_t at, size;
  };
  std::vector<Range> disk;
  std::vector<Range> memory;
  for (const StageBlockListEntry& entry : list) {
    disk.push_back({entry.start, entry.count});
    memory.push_back({std::uint64_t{entry.segment} * 16, std::uint64_t{entry.count} * sectorSize});
  }
  auto byStart = [](const Range& a, const Range& b) { return a.at < b.at; };
  std::sort(disk.begin(), disk.end(), byStart);
  std::sort(memory.begin(), memory.end(), byStart);
  // Sectors may lie anywhere but apart; memory must be one run without gaps.
  for (std::size_t i = 1; i < disk.size(); ++i) {
    if (disk[i].at < disk[i - 1].at + disk[i - 1].size) return false;
  }
  for (std::size_t i = 1; i < memory.size(); ++i) {
    if (memory[i].at != memory[i - 1].at + memory[i - 1].size) return false;
  }
  return true;
}

// ---------------------------------------------------------------- stage image

BootImage::BootImage(std::shared_ptr<disk_info> disk)
    : disk_(std::move(disk)), mounter_(&ROPartitionMounter::Instance()) {}

// With a partition the image is a file on that volume; without one it is raw sectors of the disk.
// Reading and committing both choose their way by this. The mounter is kept as a pointer and must
// outlive the image.
BootImage::BootImage(std::shared_ptr<disk_info> disk, std::shared_ptr<partition_info> partition,
                     PartitionMounter& mounter)
    : disk_(std::move(disk)), partition_(std::move(partition)), mounter_(&mounter) {}

// Splits the first region so that entry 0 is one sector, the only one stage1 loads. Region {1, 20}
// at segment 0x800 on a 512-byte disk becomes {1, 1, 0x800} and {2, 19, 0x820}.
void BootImage::LoadFromData(std::uint16_t segment, const FragmentList& regions) {
  const std::uint32_t sectorSize = disk_->GetSectorSize();
  for (const SectorRegion& region : regions) {
    // Because the first sector gets an entry of its own, the opening region may hold one sector
    // more than a 16-bit count can name.
    const std::uint64_t rest = blockList_.empty() && region.count > 1 ? region.count - 1 : region.count;
    if ((region.first >> 32) != 0 || region.count == 0 || rest > 0xFFFF ||
        region.first + region.count - 1 > 0xFFFFFFFFu) {
      throw GRUB1_ERROR(Grub2StageInvalidLocation);
    }
    if (blockList_.empty() && region.count != 1) {
      blockList_.push_back({region.first, 1, segment});
      blockList_.push_back({region.first + 1, static_cast<std::uint16_t>(rest),
                            static_cast<std::uint16_t>(segment + sectorSize / 16)});
    } else {
      blockList_.push_back({region.first, static_cast<std::uint16_t>(region.count), segment});
    }
    // Moves to the memory behind this region: 20 sectors of 512 bytes are 0x280 segments, so 0x800
    // is followed by 0xA80.
    segment = static_cast<std::uint16_t>(segment + std::uint64_t{sectorSize} * region.count / 16);
  }
}

void BootImage::LoadFromDisk(std::span<const std::uint8_t> stage1) {
  const auto pointer = ViewOver<G::ConstStage1View>(stage1.data());
  // Stage1 names just one sector, so entry 0 is built from it; the other entries come from the
  // list stored inside that sector.
  blockList_.push_back({pointer.StageSector(), 1, pointer.StageSegment()});
  if (disk_->GetSectorSize() != 512) throw GRUB1_ERROR(Grub1InvalidSectorSize);
  const std::vector<std::uint8_t> first = DiskHelper(*disk_).ReadFragmentedData({{pointer.StageSector(), 1}});
  const std::vector<StageBlockListEntry> rest = ReadStageBlockList(first);
  blockList_.insert(blockList_.end(), rest.begin(), rest.end());
}

void BootImage::LoadFromFile(std::uint16_t segment, const std::string& name) {
  GrubTrace(u"Searching for stage 2 file '{0}'.", WideText(name));
  GrubPartitionHelper helper(partition_, *mounter_);
  // FindGrubFile also fills path_, by which GetCachedContent and CommitFile open the same file
  // later.
  std::unique_ptr<ri_file> file = partition_ ? helper.FindGrubFile(name, path_) : nullptr;
  if (!file) throw GRUB1_ERROR(Grub2FileNotFound, WideText(name));
  const std::uint64_t size = file->GetSize();
  const std::uint32_t sectorSize = disk_->GetSectorSize();
  if (file->Failed() || sectorSize == 0 || size > kMaxFragmentedSectors * sectorSize) {
    throw GRUB1_ERROR(Grub2FileInvalidStructure, WideText(name));
  }
  // Each block-list entry names its load segment in 16 bits: a stage whose
  // last sector would load past segment 0xFFFF cannot be described (its
  // segments would wrap round and the loader would overwrite low memory).
  if (size != 0 && segment + (size - 1) / 16 > 0xFFFF) throw GRUB1_ERROR(Grub2FileInvalidStructure, WideText(name));
  // Asks for the disk place of every sector of the file, since a file may lie in pieces. Sectors
  // 100, 101, 102 and 200 at segment 0x800 give {100, 1, 0x800}, {101, 2, 0x820} and {200, 1,
  // 0x860}.
  for (std::uint64_t offset = 0; offset < size; offset += sectorSize) {
    const std::uint64_t sector = helper.GetFileDiskSector(*file, offset);
    if (sector > 0xFFFFFFFFu) throw GRUB1_ERROR(Grub2StageInvalidLocation);
    // The size test keeps entry 0 at one sector: the second sector opens a new entry even when it
    // follows directly. A run also breaks when its 16-bit count is full.
    if (blockList_.size() >= 2 && sector == blockList_.back().start + blockList_.back().count &&
        blockList_.back().count < 0xFFFF) {
      ++blockList_.back().count;
    } else {
      blockList_.push_back({sector, 1, static_cast<std::uint16_t>(segment + offset / 16)});
    }
  }
}

// Reads the stage on first use and returns the editable copy; loaded_ stays as read, so that
// CommitChanges can tell whether anything changed.
std::vector<std::uint8_t>& BootImage::GetCachedContent() {
  if (loaded_.empty()) {
    if (partition_) {
      GrubPartitionHelper helper(partition_, *mounter_);
      std::unique_ptr<ri_file> file = helper.OpenFile(path_);
      if (!file) throw GRUB1_ERROR(Grub2FileNotFound, WideText(path_));
      loaded_ = ReadWholeFile(*file, file->GetSize(), path_);
    } else {
      if (blockList_.empty()) throw GRUB1_ERROR(Grub2InvalidStageData);
      loaded_ = DiskHelper(*disk_).ReadFragmentedData(Regions());
    }
  }
  if (loaded_.size() < G::kMinStageSize) throw GRUB1_ERROR(Grub2InvalidStageData);
  // Bytes already put into working_ are kept while loaded_ still comes from the disk. A newly
  // placed stage is thus compared with what the sectors hold now.
  if (working_.empty()) working_ = loaded_;
  return working_;
}

// The result is a view into working_: writing through it edits the stage, and replacing or
// resizing working_ makes it invalid.
HeaderBytes BootImage::Header() {
  std::vector<std::uint8_t>& bytes = GetCachedContent();
  // The test in GetCachedContent covers loaded_; working_ may have been supplied separately and
  // have another length.
  if (bytes.size() < G::kMinStageSize) throw GRUB1_ERROR(Grub2InvalidStageData);
  return HeaderBytes(bytes.data() + G::kStageHeaderAt, kHeaderSize);
}

std::string BootImage::GetConfigPath() {
  std::string path = ExtractGrubPath(ReadStage2ConfigText(Header()));
  // Drops the leading slash, so "(hd0,0)/boot/grub/menu.lst" is answered as "boot/grub/menu.lst".
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  return path;
}

FragmentList BootImage::Regions() const {
  FragmentList regions;
  for (const StageBlockListEntry& entry : blockList_) regions.push_back({entry.start, entry.count});
  return regions;
}

void BootImage::AffectStageLocation() { WriteStageBlockList(GetCachedContent(), blockList_); }

void BootImage::CommitChanges() {
  // Repeated here even if the caller did it, so the list written always matches blockList_. It may
  // throw, and does so before any write.
  AffectStageLocation();
  // loaded_ may be longer, because raw reads come in whole sectors: a stage of 10000 bytes is
  // compared with the first 10000 of 10240 bytes read.
  if (loaded_.size() >= working_.size() && std::equal(working_.begin(), working_.end(), loaded_.begin())) {
    OsEnumTrace("Stage image is not changed");
    return;
  }
  OsEnumTrace("Saving bootloader changes.");
  if (partition_) {
    CommitFile();
  } else {
    DiskHelper(*disk_).WriteFragmentedData(Regions(), working_);
  }
  // Reached only after a successful write, so a second commit without further edits writes
  // nothing, and one after a failure tries again.
  loaded_ = working_;
  OsEnumTrace("Stage saved");
}

void BootImage::CommitFile() {
  GrubPartitionHelper helper(partition_, *mounter_);
  std::unique_ptr<rio_file> file = helper.OpenFileForWrite(path_);
  if (!file) throw GRUB1_ERROR(Grub2FileNotFound, WideText(path_));
  // The file keeps its length and its sectors: the block list stays true.
  if (file->GetSize() < working_.size()) throw AddGrubCause(GRUB1_ERROR(Grub2InvalidStageData), file->LastError());
  file->SeekSet(0);
  // Each step runs only while the file has not failed, so the single test after the flush covers
  // seek, write and flush.
  if (!file->Failed()) file->Write(working_.data(), static_cast<std::uint32_t>(working_.size()));
  if (!file->Failed()) file->Flush();
  if (file->Failed()) throw AddGrubCause(GRUB1_ERROR(Grub2InvalidStageData), file->TakeError());
  // The handle is closed before Release, so no file is open on the volume while it is let go.
  file.reset();
  // The stage is on the disk only once its volume was flushed.
  if (Common::Error released = helper.Release(); released.HasError())
    throw AddGrubCause(GRUB1_ERROR(Grub2InvalidStageData), released);
}

namespace {

// Points a device field at `drive` and `partition` for a stage held by
// `holder`; traces the change.
void UpdateStageDeviceField(const char16_t* message, std::span<std::uint8_t, 4> field, disk_info& holder,
                            const StageDrive& drive, std::uint8_t partition) {
  const auto device = G::StageDeviceView(field);
  const std::uint8_t current = device.Drive();
  const std::uint32_t holderBios = holder.GetBiosNumber();
  // A byte that names the right disk in another form is left alone: on a disk numbered 0x80, a
  // stored 0x80 is not turned into 0xFF. That avoids a write for a change without effect.
  if (NamesDrive(current, holderBios, drive) && device.Partition() == partition) return;
  const std::uint8_t stored = DriveByte(current, holderBios, drive);
  TraceLevel1(message, {DecimalText(current), DecimalText(device.Partition()), DecimalText(stored),
                        DecimalText(partition)});
  device.SetDrive(stored);
  device.SetPartition(partition);
}

}  // namespace

void BootImage::SetStageDevice(const StageDrive& drive, std::uint8_t partition, bool leaveBarePath) {
  const HeaderBytes header = Header();
  const auto view = G::StageHeaderView(header);
  const StageKind kind = Kind();
  if (kind == StageKind::kStage1_5) {
    view.SetInstallPartition(0xFFFFFFFFu);
    // The field is edited in a local copy and stored only if the header has one. At offset 0 the
    // edits touch zeroed scratch bytes and are dropped.
    std::array<std::uint8_t, 4> field{};
    const std::size_t at = Stage1_5DeviceFieldOffset(header);
    if (at != 0) std::copy_n(header.data() + at, field.size(), field.begin());
    UpdateStageDeviceField(u"Changing stage 1.5 location from {0}:{1} to {2}:{3}.", field, *disk_, drive, partition);
    if (at != 0) std::copy(field.begin(), field.end(), header.data() + at);
    return;
  }
  if (kind != StageKind::kStage2) throw GRUB1_ERROR(Grub2InvalidStageData);
  UpdateStageDeviceField(u"Changing stage 2 location from {0}:{1} to {2}:{3}.", view.InstallDevice(), *disk_, drive, partition);

  const std::string text = ReadStage2ConfigText(header);
  const std::string device = ExtractGrubDevice(text);
  const std::string onFirstDisk = FormatGrubDiskName(0, partition);
  const std::string onOwnDisk = FormatGrubDiskName(kGrubNoDevice, partition);
  std::string newDevice;
  // The new device keeps the form of the old one. For partition 2, "(hd0,0)" becomes "(hd0,2)"
  // whichever drive is meant. On the own disk, no device or "(,0)" becomes "(,2)", and any other
  // disk takes the own BIOS number: 0x81 gives "(hd1,2)", none gives "(,2)". On another drive 0x82
  // gives "(hd2,2)".
  if (IsSameGrubDisk(device, onFirstDisk)) {
    newDevice = onFirstDisk;
  } else if (drive.own && (device.empty() || IsSameGrubDisk(device, onOwnDisk))) {
    newDevice = onOwnDisk;
  } else if (drive.own) {
    const std::uint32_t own = disk_->GetBiosNumber();
    newDevice = IsBiosNumber(own) ? FormatGrubDiskName(own - 0x80, partition) : onOwnDisk;
  } else {
    newDevice = FormatGrubDiskName(drive.bios - 0x80u, partition);
  }
  const std::string path = ExtractGrubPath(text);
  // A text equal to its path names no device. The stage 2 behind a stage 1.5 is called with this
  // flag and keeps such a text; the other activations put a device in front.
  if (leaveBarePath && path == text) return;
  // An unchanged text is not written, so the length check can refuse only a real change.
  if (newDevice + path != text) WriteStageConfigPath(header, newDevice + path);
}

bool BootImage::HasValidBlockList() const { return IsValidStageBlockList(blockList_, disk_->GetSectorSize()); }

std::unique_ptr<BootImage> LoadStageFile(std::uint16_t segment, std::shared_ptr<disk_info> disk,
                                         const std::shared_ptr<partition_info>& partition, PartitionMounter& mounter,
                                         const std::string& path) {
  // A failed look-up is not reported here: `mountable` stays null, and LoadFromFile then throws
  // its file-not-found error.
  std::shared_ptr<partition_info> mountable;
  if (partition) (void)GetMountablePartition(partition, mountable);
  auto image = std::make_unique<BootImage>(std::move(disk), std::move(mountable), mounter);
  image->LoadFromFile(segment, path);
  return image;
}

// ---------------------------------------------------------------- stage location

StageLocation::StageLocation(std::span<const std::uint8_t> stage1, std::shared_ptr<GrubLayout> layout)
    : stage1_(stage1), layout_(std::move(layout)) {
  // The sector is viewed, not copied, so its bytes must outlive this object. Checking the length
  // here lets the methods below read fields without testing again.
  if (stage1_.size() < G::Stage1View::kSize || ViewOver<G::ConstStage1View>(stage1_.data()).BootDrive() < 0x80) {
    throw GRUB1_ERROR(Grub1BootDeviceUnsupported);
  }
}

std::uint64_t StageLocation::StageSector() const {
  return ViewOver<G::ConstStage1View>(stage1_.data()).StageSector();
}

void StageLocation::FillStageDisk() {
  if (disk_) return;
  const std::uint8_t byte = ViewOver<G::ConstStage1View>(stage1_.data()).BootDrive();
  // 0x80 is looked up as 0xFF, the byte for the disk holding the stage, so it is not tied to
  // whichever disk is numbered first now. Stage1_5Loader treats the two alike as well.
  disk_ = layout_->GetDiskByBiosNumber(byte == 0x80 ? 0xFF : byte);
  if (!disk_) throw GRUB1_ERROR(Grub1InvalidStageDisk, DecimalText(byte));
}

void StageLocation::FillStagePartition() {
  if (partition_) return;
  FillStageDisk();
  // Finds the partition whose sectors include the stage's. A stage in track 0 lies in none, and
  // this throws for it.
  partition_ = layout_->FindPartitionByDiskSector(disk_, StageSector());
  if (!partition_) throw GRUB1_ERROR(Grub1InvalidStageVolume);
}

std::shared_ptr<disk_info> StageLocation::GetStageDisk() {
  FillStageDisk();
  return disk_;
}

std::shared_ptr<partition_info> StageLocation::GetStagePartition() {
  FillStagePartition();
  return partition_;
}

bool StageLocation::IsStageInTrack0() {
  FillStageDisk();
  const SectorRegion track = GetEmbeddingRegion(disk_);
  const std::uint64_t sector = StageSector();
  // The first comparison keeps the unsigned subtraction from wrapping. Region {1, 62} accepts
  // sectors 1 to 62; the empty region of a GPT disk accepts none.
  return sector >= track.first && sector - track.first < track.count;
}

bool StageLocation::IsStageInFsBootBlock() {
  // Throws when no partition holds the sector, so callers must rule out track 0 first.
  FillStagePartition();
  const std::uint64_t sectors = GetFsBootBlockSectors(*partition_);
  const std::uint64_t start = partition_->GetStart();
  const std::uint64_t sector = StageSector();
  return sectors != 0 && sector >= start && sector - start < sectors;
}

// ---------------------------------------------------------------- sector 0

Grub1Mbr::Grub1Mbr(std::span<const std::uint8_t> stage1, std::shared_ptr<GrubLayout> layout)
    : layout_(std::move(layout)) {
  // The sector must hold at least loaded_.size() bytes. CreateActivator builds its StageLocation
  // before this object, and that constructor refuses a short sector.
  std::copy_n(stage1.begin(), loaded_.size(), loaded_.begin());
  working_ = loaded_;
}

void Grub1Mbr::ChangeBootDisk(const std::shared_ptr<disk_info>& disk) {
  const std::shared_ptr<disk_info> own = layout_->GetDisk();
  // Throws when the disks differ and either lacks a BIOS number; working_ is unchanged then.
  const StageDrive drive = StageDriveFor(own, disk);
  const std::uint32_t ownBios = own ? own->GetBiosNumber() : 0;
  const auto stage1 = ViewOver<G::Stage1View>(working_.data());
  const std::uint8_t current = stage1.BootDrive();
  if (NamesDrive(current, ownBios, drive)) return;
  const std::uint8_t stored = DriveByte(current, ownBios, drive);
  // DriveByte can answer the old byte: a disk without a BIOS number keeps a number it cannot
  // recognise as its own.
  if (stored == current) return;
  TraceLevel1(u"Changing boot disk from {0} to {1}.", {DecimalText(current), DecimalText(stored)});
  stage1.SetBootDrive(stored);
}

void Grub1Mbr::PointAt(const StageBlockListEntry& first) {
  const auto stage1 = ViewOver<G::Stage1View>(working_.data());
  // The load address and the segment must name the same memory: segment 0x800 gives 0x8000. The
  // lowest four bits, which a segment cannot express, stay as they were.
  stage1.SetLoadAddress(static_cast<std::uint16_t>((first.segment << 4) | (stage1.LoadAddress() & 0x000F)));
  stage1.SetStageSector(static_cast<std::uint32_t>(first.start));
  stage1.SetStageSegment(first.segment);
}

void Grub1Mbr::Commit() {
  if (working_ == loaded_) {
    OsEnumTrace("MBR is not changed");
    return;
  }
  OsEnumTrace("Saving bootloader changes to MBR.");
  Fdisk::SimpleDisk* device = layout_->GetDiskDevice();
  if (device == nullptr) throw Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnSectorIo);
  Common::Error error = device->IoOp(Fdisk::kIoWrite, 0, working_.data(), 1);
  if (error.HasError()) throw error;
  // Updated only after the write succeeded, so a failed commit can be repeated and a finished one
  // is not written twice.
  loaded_ = working_;
  OsEnumTrace("MBR saved");
}

// ---------------------------------------------------------------- loaders

Stage1_5Loader::Stage1_5Loader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image)
    : layout_(std::move(layout)), image_(std::move(image)) {
  const HeaderBytes header = image_->Header();
  std::uint8_t drive = 0;
  std::uint8_t index = 0;
  if (const std::size_t at = Stage1_5DeviceFieldOffset(header); at != 0) {
    const auto field = ViewOver<G::ConstStageDeviceView>(header.data() + at);
    drive = field.Drive();
    index = field.Partition();
  }
  std::shared_ptr<disk_info> disk;
  // 0xFF and 0x80 mean the disk the stage lies on. A number the layout does not know falls back to
  // that disk too.
  if (drive != 0xFF && drive != 0x80) disk = layout_->GetDiskByBiosNumber(drive);
  if (!disk) disk = image_->Disk();
  std::shared_ptr<partition_info> partition = layout_->GetPartitionByIndex(disk, index);
  const std::string path = ReadStage1_5Stage2Path(header);
  std::shared_ptr<disk_info> stage2Disk;
  // The stored index is tried first. If it names no partition, the disk is searched for a volume
  // holding the stage 2 path.
  if (partition) {
    stage2Disk = layout_->GetDiskOfPartition(partition);
  } else if (disk && disk->GetComputer()) {
    (void)FindVolumeOnDiskByFile(disk, path, partition);
    stage2Disk = disk;
  }
  if (partition && stage2Disk) {
    // Throws when the volume has no such file, so construction fails then. If no volume was found
    // at all, the loader exists without stage 2 and boot partition, and its configuration path is
    // empty.
    stage2_ = LoadStageFile(kStage2Segment, stage2Disk, partition, ROPartitionMounter::Instance(), path);
    bootPartition_ = stage2_->Partition();
  }
  if (bootPartition_) {
    GrubTrace(u"Detected GRUB stage 1.5 loader on disk '{0}'. Activated on volume '{1}'.", GrubName(GetDisk()), GrubName(bootPartition_));
  } else {
    GrubTrace(u"Detected GRUB stage 1.5 loader on disk '{0}'.", GrubName(GetDisk()));
  }
}

std::string Stage1_5Loader::GetConfigPath() { return stage2_ ? stage2_->GetConfigPath() : std::string(); }

EmbeddedStage2Loader::EmbeddedStage2Loader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image)
    : Stage2Loader(std::move(layout), std::move(image)) {
  // Byte 2 of the install device is the partition index, in the same field SetStageDevice rewrites
  // for a stage 2.
  const std::uint8_t index = G::ConstStageHeaderView(image_->Header()).InstallDevice()[2];
  if (std::shared_ptr<partition_info> partition = layout_->GetPartitionByIndex(image_->Disk(), index)) {
    (void)GetMountablePartition(partition, bootPartition_);
  }
  if (bootPartition_) {
    GrubTrace(u"Detected GRUB embedded stage 2 loader on disk '{0}'. Activated on volume '{1}'.", GrubName(GetDisk()), GrubName(bootPartition_));
  } else {
    GrubTrace(u"Detected GRUB embedded stage 2 loader on disk '{0}'.", GrubName(GetDisk()));
  }
}

Stage2LinkedLoader::Stage2LinkedLoader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image)
    : Stage2Loader(std::move(layout), std::move(image)) {
  // The boot volume is the partition holding the stage's first sector, so a list of one entry is
  // enough. A missing or inconsistent list leaves the volume unknown instead of failing.
  if (!image_->BlockList().empty() && image_->HasValidBlockList()) {
    if (std::shared_ptr<partition_info> partition =
            layout_->FindPartitionByDiskSector(image_->Disk(), image_->BlockList().front().start)) {
      (void)GetMountablePartition(partition, bootPartition_);
    }
  }
  if (bootPartition_) {
    GrubTrace(u"Detected GRUB stage 2 loader on disk '{0}'. Activated on volume '{1}'.", GrubName(GetDisk()), GrubName(bootPartition_));
  } else {
    GrubTrace(u"Detected GRUB stage 2 loader on disk '{0}'.", GrubName(GetDisk()));
  }
}

// Keeps only the disk; the image is released, as nothing in its code is understood.
CustomStage1_5Loader::CustomStage1_5Loader(std::unique_ptr<BootImage> image) : disk_(image->Disk()) {
  GrubTrace(u"Detected GRUB custom loader on disk '{0}'.", GrubName(disk_));
}

std::shared_ptr<GrubLoader> CreateTrack0Loader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image) {
  switch (image->Kind()) {
    case StageKind::kStage1_5:
      return std::make_shared<Stage1_5Loader>(std::move(layout), std::move(image));
    case StageKind::kStage2:
      return std::make_shared<EmbeddedStage2Loader>(std::move(layout), std::move(image));
    // Unrecognised code is still reported as a loader here, whereas CreateStage1_5Activator
    // refuses it, having no way to install it again.
    default:
      return std::make_shared<CustomStage1_5Loader>(std::move(image));
  }
}

std::shared_ptr<GrubLoader> CreateLoader(std::span<const std::uint8_t> stage1, std::shared_ptr<GrubLayout> layout) {
  try {
    StageLocation location(stage1, layout);
    // The order matters: a track 0 stage lies in no partition, and IsStageInFsBootBlock would
    // throw for it.
    if (location.IsStageInTrack0() || location.IsStageInFsBootBlock()) {
      GrubTrace(u"Found GRUB stage 1.5.");
      auto image = std::make_unique<BootImage>(location.GetStageDisk());
      image->LoadFromDisk(stage1);
      if (location.IsStageInTrack0()) return CreateTrack0Loader(layout, std::move(image));
      return std::make_shared<Stage1_5Loader>(layout, std::move(image));
    }
    GrubTrace(u"Found GRUB stage 2.");
    // The stage 2 is looked up by name on the volume holding the sector, and its block list is
    // built from the file, not read from the disk.
    const std::uint16_t segment = ViewOver<G::ConstStage1View>(stage1.data()).StageSegment();
    std::unique_ptr<BootImage> image = LoadStageFile(segment, location.GetStageDisk(), location.GetStagePartition(),
                                                     ROPartitionMounter::Instance(), kStage2FileName);
    return std::make_shared<Stage2LinkedLoader>(layout, std::move(image));
  } catch (const Common::Error& error) {
    throw AddGrubCause(GRUB1_ERROR(Grub1ProcessFailed, GrubName(layout->GetDisk())), error);
  }
}

// ---------------------------------------------------------------- activators

std::unique_ptr<BootImage> CreateStageInChunk(const std::shared_ptr<disk_info>& disk, const SectorRegion& region,
                                              const std::shared_ptr<partition_info>& partition,
                                              const std::string& name) {
  GrubPartitionHelper helper(partition, ROPartitionMounter::Instance());
  std::string found;
  std::unique_ptr<ri_file> file = helper.FindGrubFile(name, found);
  if (!file) throw GRUB1_ERROR(Grub2FileNotFound, WideText(name));
  const std::uint64_t size = file->GetSize();
  // The limits are tested before reading: the lower one guarantees a complete header, the upper
  // one a length that fits 32 bits.
  if (file->Failed() || size < G::kMinStageSize || size > 0xFFFFFFFFu) {
    throw GRUB1_ERROR(Grub2FileInvalidStructure, WideText(name));
  }
  const std::uint64_t sectorSize = disk->GetSectorSize();
  // Rounds up to whole sectors: 10000 bytes need 20 sectors of 512.
  if (sectorSize == 0 || region.count < (size + sectorSize - 1) / sectorSize) {
    throw GRUB1_ERROR(Grub2TooLargeForTrack0, WideText(name), DecimalText(size));
  }
  std::vector<std::uint8_t> bytes = ReadWholeFile(*file, size, name);
  // The load address depends on the kind found in the bytes, not on the file's name; a file that
  // is neither kind is refused.
  std::uint16_t segment = 0;
  switch (KindOfStage(bytes)) {
    case StageKind::kStage1_5:
      segment = kStage1_5Segment;
      break;
    case StageKind::kStage2:
      segment = kStage2Segment;
      break;
    default:
      throw GRUB1_ERROR(Grub2FileInvalidStructure, WideText(name));
  }
  // No partition is passed, so the image is committed to raw sectors although its bytes come from
  // a file. Nothing is written yet.
  auto image = std::make_unique<BootImage>(disk);
  image->LoadFromData(segment, {{region.first, (size + sectorSize - 1) / sectorSize}});
  image->SetWorkingCopy(std::move(bytes));
  return image;
}

std::unique_ptr<BootImage> CreateStageInTrack0(const std::shared_ptr<disk_info>& disk,
                                               const std::shared_ptr<partition_info>& partition,
                                               const std::string& name) {
  // Without this test the empty region of a GPT disk would surface as a "too large" error.
  if (disk->GetPartitionStyle() == kStyleGpt) throw GRUB1_ERROR(Grub1NoTrack0OnGpt, GrubName(disk));
  return CreateStageInChunk(disk, GetEmbeddingRegion(disk), partition, name);
}

std::unique_ptr<BootImage> CreateStageInFsBootBlock(const std::shared_ptr<disk_info>& disk,
                                                    const std::shared_ptr<partition_info>& partition,
                                                    const std::string& name) {
  const std::uint64_t sectors = GetFsBootBlockSectors(*partition);
  // The partition's first sector is its boot sector and is left alone, so one sector is no room. A
  // partition at 63 with 128 sectors of boot block offers {64, 127}.
  if (sectors <= 1) throw GRUB1_ERROR(Grub1NoEmbedding);
  return CreateStageInChunk(disk, {partition->GetStart() + 1, sectors - 1}, partition, name);
}

Common::Error Grub1Activator::Activate(const std::shared_ptr<partition_info>& target) {
  try {
    if (!target) throw GRUB1_ERROR(Grub1InvalidStageVolume);
    Target where;
    where.partition = target;
    std::shared_ptr<partition_info> physical;
    // Disk and index come from the physical partition below the target, while files are still
    // opened through the target itself.
    Common::Error error = GetPhysicalPartition(target, physical);
    if (error.HasError()) throw error;
    where.disk = layout_->GetDiskOfPartition(physical);
    if (!where.disk) throw GRUB1_ERROR(Grub1InvalidStageVolume);
    const std::uint64_t index = GrubPartitionHelper(physical, RWPartitionMounter::Instance()).GetGrubPartitionIndex();
    // The index is stored in one byte. 0xFF is refused along with larger values, which leaves 0 to
    // 0xFE.
    if (index >= 0xFF) throw GRUB1_ERROR(Grub1InvalidStageVolume);
    where.number = static_cast<std::uint8_t>(index);
    // The stages are written to the target's own disk.
    where.drive = StageDriveFor(where.disk, where.disk);
    ActivateOn(where);
    return {};
  } catch (const Common::Error& error) {
    // The steps below throw; this is where their errors become a returned one, with the cause
    // attached.
    return AddGrubCause(GRUB1_ERROR(Grub1ActivateFailed, GrubName(GetDisk()), GrubName(target)), error);
  }
}

void Grub1Activator::CommitStage2(BootImage& image, const Target& target) {
  if (image.BlockList().empty()) throw GRUB1_ERROR(Grub2InvalidStageData);
  // A list whose sectors overlap or whose memory has gaps would load a
  // broken stage: refused before the first write.
  if (!image.HasValidBlockList()) throw GRUB1_ERROR(Grub2StageInvalidLocation);
  // Everything up to CommitChanges edits memory, except that CommitChanges itself writes the
  // stage. Sector 0 follows last: if the stage fails to write, the throw leaves the old pointer on
  // the disk.
  Mbr().ChangeBootDisk(target.disk);
  Mbr().PointAt(image.BlockList().front());
  image.SetStageDevice(target.drive, target.number, false);
  image.AffectStageLocation();
  image.CommitChanges();
  Mbr().Commit();
}

// `layout` is needed for two arguments whose evaluation order is not fixed, so it is copied, not
// moved.
Stage1_5BaseActivator::Stage1_5BaseActivator(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image,
                                             std::unique_ptr<Grub1Mbr> mbr)
    : Grub1Activator(layout, std::make_shared<Stage1_5Loader>(layout, std::move(image)), std::move(mbr)) {}

void Stage1_5BaseActivator::ActivateOn(const Target& target) {
  GrubTrace(u"Activating GRUB stage 1.5.\nDisk '{0}'\nVolume '{1}'", GrubName(GetDisk()), GrubName(target.partition));
  std::unique_ptr<BootImage> stage1_5 = PlaceStage1_5(target.disk, target.partition);
  // The stage 1.5 carries the path of the stage 2 it loads, so the file to adjust is the one this
  // copy will really open.
  const std::string path = ReadStage1_5Stage2Path(stage1_5->Header());
  std::unique_ptr<BootImage> stage2 =
      LoadStageFile(kStage2Segment, target.disk, target.partition, RWPartitionMounter::Instance(), path);
  Mbr().ChangeBootDisk(target.disk);
  Mbr().PointAt(stage1_5->BlockList().front());
  stage1_5->SetStageDevice(target.drive, target.number, false);
  stage2->SetStageDevice(target.drive, target.number, true);
  // Both block lists must be sound and fit before the first write.
  if (!stage1_5->HasValidBlockList() || !stage2->HasValidBlockList()) throw GRUB1_ERROR(Grub2StageInvalidLocation);
  // Writing a list into its sector can still refuse it for lack of slots. Doing it for both stages
  // now finds that out before either is on the disk.
  stage2->AffectStageLocation();
  stage1_5->AffectStageLocation();
  // Written from the end of the chain back to its start, so each part points at something already
  // in place.
  stage2->CommitChanges();
  stage1_5->CommitChanges();
  Mbr().Commit();
  // The new loader takes over the committed image and opens its stage 2 anew from it.
  SetLoader(std::make_shared<Stage1_5Loader>(Layout(), std::move(stage1_5)));
}

std::unique_ptr<BootImage> Track0Stage1_5Activator::PlaceStage1_5(const std::shared_ptr<disk_info>& disk,
                                                                  const std::shared_ptr<partition_info>& target) {
  return CreateStageInTrack0(disk, target, GetStage1_5FileName(target->GetKind()));
}

std::unique_ptr<BootImage> FsBootBlockStage1_5Activator::PlaceStage1_5(const std::shared_ptr<disk_info>& disk,
                                                                       const std::shared_ptr<partition_info>& target) {
  return CreateStageInFsBootBlock(disk, target, GetStage1_5FileName(target->GetKind()));
}

EmbeddedStage2Activator::EmbeddedStage2Activator(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image,
                                                 std::unique_ptr<Grub1Mbr> mbr)
    : Grub1Activator(layout, std::make_shared<EmbeddedStage2Loader>(layout, std::move(image)), std::move(mbr)) {}

void EmbeddedStage2Activator::ActivateOn(const Target& target) {
  GrubTrace(u"Activating GRUB stage 2.\nDisk '{0}'\nVolume '{1}'", GrubName(GetDisk()), GrubName(target.partition));
  // Copies the whole stage 2 behind sector 0, so booting no longer depends on where the file lies
  // on the volume.
  std::unique_ptr<BootImage> image = CreateStageInTrack0(target.disk, target.partition, kStage2FileName);
  CommitStage2(*image, target);
  SetLoader(std::make_shared<EmbeddedStage2Loader>(Layout(), std::move(image)));
}

Stage2LinkedActivator::Stage2LinkedActivator(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image,
                                             std::unique_ptr<Grub1Mbr> mbr)
    : Grub1Activator(layout, std::make_shared<Stage2LinkedLoader>(layout, std::move(image)), std::move(mbr)) {}

void Stage2LinkedActivator::ActivateOn(const Target& target) {
  GrubTrace(u"Activating GRUB stage 2.\nDisk '{0}'\nVolume '{1}'", GrubName(GetDisk()), GrubName(target.partition));
  std::unique_ptr<BootImage> image =
      LoadStageFile(kStage2Segment, target.disk, target.partition, RWPartitionMounter::Instance(), kStage2FileName);
  // The stage stays in its file; only its list, device and text change. The sectors are recorded,
  // so moving the file later calls for another activation.
  CommitStage2(*image, target);
  SetLoader(std::make_shared<ActivatedGrubLoaderStub>(std::move(image), target.partition));
}

std::shared_ptr<GrubActivator> CreateStage1_5Activator(std::shared_ptr<GrubLayout> layout,
                                                       std::unique_ptr<BootImage> image,
                                                       std::unique_ptr<Grub1Mbr> mbr) {
  switch (image->Kind()) {
    case StageKind::kStage1_5:
      return std::make_shared<Track0Stage1_5Activator>(std::move(layout), std::move(image), std::move(mbr));
    case StageKind::kStage2:
      return std::make_shared<EmbeddedStage2Activator>(std::move(layout), std::move(image), std::move(mbr));
    default:
      throw GRUB1_ERROR(Grub2StageInvalidLocation);
  }
}

std::shared_ptr<GrubActivator> CreateActivator(std::span<const std::uint8_t> stage1,
                                               std::shared_ptr<GrubLayout> layout) {
  try {
    StageLocation location(stage1, layout);
    auto mbr = std::make_unique<Grub1Mbr>(stage1, layout);
    if (location.IsStageInTrack0()) {
      auto image = std::make_unique<BootImage>(location.GetStageDisk());
      image->LoadFromDisk(stage1);
      return CreateStage1_5Activator(layout, std::move(image), std::move(mbr));
    }
    if (location.IsStageInFsBootBlock()) {
      auto image = std::make_unique<BootImage>(location.GetStageDisk());
      image->LoadFromDisk(stage1);
      return std::make_shared<FsBootBlockStage1_5Activator>(layout, std::move(image), std::move(mbr));
    }
    // Here the file is not opened: the one sector stage1 names is enough to find the volume.
    // Activation later builds the full list from the target's own file.
    const auto pointer = ViewOver<G::ConstStage1View>(stage1.data());
    auto image = std::make_unique<BootImage>(location.GetStageDisk());
    image->LoadFromData(pointer.StageSegment(), {{pointer.StageSector(), 1}});
    return std::make_shared<Stage2LinkedActivator>(layout, std::move(image), std::move(mbr));
  } catch (const Common::Error& error) {
    throw AddGrubCause(GRUB1_ERROR(Grub1ProcessFailed, GrubName(layout->GetDisk())), error);
  }
}

}  // namespace zarn::Grub1
