/*
 * Finds a GRUB 2 BIOS installation from its boot sector and re-points it at another partition. The
 * boot sector gives the disk, first core sector and load segment. From these a DiskBoot gathers
 * the core image's block list, and EmbeddedGrubLoader follows the prefix inside the image to the
 * partition with grub.cfg. An activator builds another DiskBoot for the target, edits prefix and
 * block list in its working copy, and commits the image before sector 0. DiskBoot and Grub2Mbr
 * both compare a working copy with a saved one and write when they differ.
 */
#include "core/products/zarn/cfg_os/grub_supp/grub2.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/codec/grub2_bios_codec.h"
#include "core/common/format_message.h"
#include "core/common/lzma/lzma.h"
#include "core/common/message_catalog.h"
#include "core/common/trace.h"
#include "core/products/zarn/cfg_os/grub_supp/grub2_v200_internal.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/os_enum_trace.h"
#include "messages/core_file.h"
#include "messages/core_products_zarn.h"
#include "messages/core_products_zarn_cfg_os_grub_supp.h"

namespace zarn::Grub2 {

namespace G = Codec::Grub2;
using Codec::ViewOver;

namespace {

constexpr std::uint32_t kStyleNoBios = 64;  // a disk the BIOS cannot boot from
// Segment of the first core sector: 0x800 * 16 is the load address 0x8000.
constexpr std::uint16_t kFirstSegment = 0x800;

// Bytes are widened one to one without decoding, so this suits ASCII text such as numbers and GRUB
// paths.
std::u16string WideText(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::u16string DecimalText(std::uint64_t value) { return WideText(std::to_string(value)); }

// The SDK's result code rides in the record's spare word.
Common::Error WithCode(Common::Error error, int code) {
  if (error.Head() != nullptr) error.Head()->reserved = static_cast<std::uint32_t>(code);
  return error;
}

// `name` is used twice, as the id in Msg::Id and as the text in Msg, so both must exist under the
// same name. __VA_OPT__ drops the comma when the text takes no arguments.
#define GRUB2_ERROR(name, ...) MakeGrubError(CORVANE_HERE, Msg::Id::name, Msg::name __VA_OPT__(, ) __VA_ARGS__)

G::ConstBootImageView BootImageOf(const std::uint8_t* bytes) { return ViewOver<G::ConstBootImageView>(bytes); }

bool Contains(std::span<const std::uint8_t> bytes, const char* text) {
  const std::size_t n = std::strlen(text);
  return std::search(bytes.begin(), bytes.end(), text, text + n) != bytes.end();
}

}  // namespace

// The length is checked before the view is laid over the bytes. The jump EB 63 90 tells GRUB 2
// from GRUB legacy, whose stage1 starts with EB 48 90; the signature 0xAA55 is the bytes 55 AA on
// disk.
bool IsGrub2BootImage(std::span<const std::uint8_t> sector) {
  if (sector.size() < G::BootImageView::kSize) return false;
  const G::ConstBootImageView image = BootImageOf(sector.data());
  const auto jump = image.Jump();
  return image.Signature() == 0xAA55 && jump[0] == 0xEB && jump[1] == 0x63 && jump[2] == 0x90 &&
         Contains(image.CodeArea(), "GRUB ");
}

// ---------------------------------------------------------------- LZMA

std::vector<std::uint8_t> Grub2Compress(const std::vector<std::uint8_t>& input) {
  // The encoder gets no more room than the input takes, so data that would grow when compressed is
  // not returned. The buffer is then cut to the bytes produced.
  std::vector<std::uint8_t> output(input.size());
  const Common::Lzma::Coded coded = Common::Lzma::Encode(input.data(), input.size(), output.data(), output.size());
  if (coded.result != Common::Lzma::kOk) throw WithCode(GRUB2_ERROR(Grub2CompressFailed), coded.result);
  output.resize(coded.produced);
  return output;
}

std::vector<std::uint8_t> DecompressGrub2Data(const std::vector<std::uint8_t>& data, std::size_t offset,
                                              std::uint32_t compressedSize, std::uint32_t uncompressedSize) {
  // The offset is compared first so that the subtraction cannot wrap. The size limit is tested
  // before the output buffer is allocated, as the size comes from the image itself.
  if (offset > data.size() || data.size() - offset < compressedSize || uncompressedSize > kMaxDecompressedSize) {
    throw GRUB2_ERROR(Grub2InconsistentCompression);
  }
  std::vector<std::uint8_t> output(uncompressedSize);
  const Common::Lzma::Coded coded =
      Common::Lzma::Decode(data.data() + offset, compressedSize, output.data(), output.size(), kLzmaProperties);
  if (coded.result != Common::Lzma::kOk) throw WithCode(GRUB2_ERROR(Grub2DecompressFailed), coded.result);
  if (coded.produced != uncompressedSize && coded.consumed != compressedSize) {
    throw GRUB2_ERROR(Grub2InconsistentCompression);
  }
  return output;
}

// ---------------------------------------------------------------- boot image

BootLocation::BootLocation(const std::uint8_t* bootImage, std::shared_ptr<GrubLayout> layout)
    : bootImage_(bootImage), layout_(std::move(layout)) {
  // Drive numbers below 0x80 are not hard disks for the BIOS. 0xFF passes this test. The object
  // keeps the pointer to the boot sector, so those bytes must outlive it.
  if (BootImageOf(bootImage_).BootDrive() < 0x80) throw GRUB2_ERROR(Grub2BootDeviceUnsupported);
}

// The lookup is done once and kept in disk_. A drive without a disk throws with the drive number
// in the error's spare word, so GetBootDisk does not return null.
void BootLocation::FillBootDisk() {
  if (disk_) return;
  const std::uint8_t drive = BootImageOf(bootImage_).BootDrive();
  disk_ = layout_->GetDiskByBiosNumber(drive);
  if (!disk_) throw WithCode(GRUB2_ERROR(Grub2InvalidBootDisk), drive);
}

std::shared_ptr<disk_info> BootLocation::GetBootDisk() {
  FillBootDisk();
  return disk_;
}

bool BootLocation::IsKernelSectorInFirstTrack() {
  const SectorRegion track = GetTrack0Region(*GetBootDisk());
  const std::uint64_t sector = KernelSector();
  // The test against the maximum keeps sector + 1 from wrapping to 0. With a track region starting
  // at 1 with 62 sectors, sector 62 is inside (63 <= 63) and sector 63 is not.
  return sector >= track.first && sector < std::numeric_limits<std::uint64_t>::max() &&
         sector + 1 <= track.first + track.count;
}

std::uint64_t BootLocation::KernelSector() const { return BootImageOf(bootImage_).KernelSector(); }
std::uint16_t BootLocation::KernelAddress() const { return BootImageOf(bootImage_).KernelAddress(); }

Grub2Mbr::Grub2Mbr(std::shared_ptr<GrubLayout> layout, const std::uint8_t* bootImage) : layout_(std::move(layout)) {
  std::memcpy(saved_.data(), bootImage, saved_.size());
  working_ = saved_;
}

// Stores 0xFF when the core image lies on the layout's own disk, otherwise that disk's BIOS
// number. With an own number of 0x80, a core on 0x80 gives 0xFF and a core on 0x81 gives 0x81. A
// null coreDisk counts as the own disk. Only the working copy changes here; Commit writes it.
void Grub2Mbr::SetBootDrive(const std::shared_ptr<disk_info>& coreDisk) {
  const std::uint32_t own = layout_->GetDisk() ? layout_->GetDisk()->GetBiosNumber() : 0;
  const std::uint32_t core = coreDisk ? coreDisk->GetBiosNumber() : own;
  const std::uint8_t value = core == own ? 0xFF : static_cast<std::uint8_t>(core);
  G::BootImageView image = ViewOver<G::BootImageView>(working_.data());
  if (image.BootDrive() == value) return;
  Fdisk::FormatMessage text(Common::LocalizeText(Msg::Grub2ChangingBootDisk));
  text.AddArgumentW(DecimalText(image.BootDrive()));
  text.AddArgumentW(DecimalText(value));
  Common::Trace::Log(2, kGrubTraceCategory, 0, text.Text().c_str());
  image.SetBootDrive(value);
}

void Grub2Mbr::SetKernel(std::uint64_t sector, std::uint16_t segment) {
  G::BootImageView image = ViewOver<G::BootImageView>(working_.data());
  // The block list holds segments but the boot sector holds an address, so the segment is shifted
  // back by 4 bits and the address's low 4 bits are kept. Segment 0x800 with low bits 0 gives
  // 0x8000.
  image.SetKernelAddress(static_cast<std::uint16_t>((segment << 4) | (image.KernelAddress() & 0x000F)));
  image.SetKernelSector(sector);
}

void Grub2Mbr::Commit() {
  if (working_ == saved_) {
    OsEnumTrace("MBR is not changed");
    return;
  }
  Fdisk::SimpleDisk* device = layout_->GetDiskDevice();
  if (device == nullptr) throw Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnSectorIo);
  Common::Error error = device->IoOp(Fdisk::kIoWrite, 0, working_.data(), 1);
  if (error.HasError()) throw error;
  // Updated after the write succeeded, so a failed commit still counts as unsaved and a later one
  // tries the write again.
  saved_ = working_;
  OsEnumTrace("MBR saved");
}

// ---------------------------------------------------------------- core image

namespace {

std::vector<std::uint8_t> ReadFirstSector(disk_info& disk, std::uint64_t sector) {
  const std::uint32_t size = disk.GetSectorSize();
  // The callers lay boot image and block list views over this one sector, so it must be at least
  // as large as a boot image.
  if (size < G::BootImageView::kSize) ThrowCoreImageInvalid();
  std::vector<std::uint8_t> bytes(size);
  Common::Error error = disk.IoOp(kModelRead, sector, bytes.data(), 1);
  if (error.HasError()) throw error;
  // The first sector of a core image carries diskboot's message.
  if (!Contains(std::span<const std::uint8_t>(bytes.data(), G::BootImageView::kSize), "loading")) {
    ThrowCoreImageInvalid();
  }
  return bytes;
}

// Null and disks that are already wrapped come back as they are, which avoids a second wrapper
// around the first.
std::shared_ptr<disk_info> WrappedDisk(std::shared_ptr<disk_info> disk) {
  if (!disk || dynamic_cast<PartitionedIODiskInfo*>(disk.get()) != nullptr) return disk;
  return PartitionedIODiskInfo::Create(std::move(disk));
}

}  // namespace

std::uint32_t DiskBoot::SectorSize() const { return disk_->GetSectorSize(); }

// Appends the entries kept in a core image's first sector, which are stored from the highest slot
// downwards and end at a count of 0. `delta` is added modulo 2^64, so a negative shift works on
// the unsigned start as well. A full list has no ending entry; the test for the lowest slot stops
// the walk before `slot` leaves the list area.
void DiskBoot::ReadSlots(const std::uint8_t* first, std::int64_t delta) {
  for (std::size_t slot = G::kFirstBlockListSlot;; slot -= G::BlockListEntryView::kSize) {
    const auto entry = ViewOver<G::ConstBlockListEntryView>(first + slot);
    if (entry.Count() == 0) break;
    blockList_.push_back({entry.Start() + static_cast<std::uint64_t>(delta), entry.Count(), entry.Segment()});
    if (slot == G::kLowestBlockListSlot) break;
  }
}

// Entry 0 comes from the boot sector, as the core's first sector does not list itself: one sector,
// with address 0x8000 turned into segment 0x800. The entries for the rest follow from that
// sector's own list.
std::unique_ptr<DiskBoot> DiskBoot::FromBootImage(const std::uint8_t* bootImage, std::shared_ptr<disk_info> disk) {
  std::unique_ptr<DiskBoot> image(new DiskBoot(std::move(disk)));
  const G::ConstBootImageView boot = BootImageOf(bootImage);
  const std::vector<std::uint8_t> first = ReadFirstSector(*image->disk_, boot.KernelSector());
  image->blockList_.push_back({boot.KernelSector(), 1, static_cast<std::uint16_t>(boot.KernelAddress() >> 4)});
  image->ReadSlots(first.data(), 0);
  image->paddedToSectors_ = true;
  return image;
}

// Takes the core image to begin at the partition's present start, not at the sector the boot image
// names.
std::unique_ptr<DiskBoot> DiskBoot::FromBiosBootPartition(const std::uint8_t* bootImage,
                                                          const std::shared_ptr<partition_info>& partition) {
  std::unique_ptr<DiskBoot> image(new DiskBoot(WrappedDisk(partition->GetDisk())));
  if (!image->disk_) ThrowCoreImageInvalid();
  const G::ConstBootImageView boot = BootImageOf(bootImage);
  const std::uint64_t start = partition->GetStart();
  const std::vector<std::uint8_t> first = ReadFirstSector(*image->disk_, start);
  image->blockList_.push_back({start, 1, static_cast<std::uint16_t>(boot.KernelAddress() >> 4)});
  // The partition may have moved as a whole since the list was written.
  image->ReadSlots(first.data(), static_cast<std::int64_t>(start - boot.KernelSector()));
  image->paddedToSectors_ = true;
  return image;
}

// Describes an image still to be written: `bytes` become the working copy and the block list is
// made from the regions, with nothing read or written. The saved copy stays empty until
// ObtainCacheIfNeeded reads what the sectors hold now.
std::unique_ptr<DiskBoot> DiskBoot::FromRegions(std::shared_ptr<disk_info> disk, const FragmentList& regions,
                                                std::vector<std::uint8_t> bytes) {
  std::unique_ptr<DiskBoot> image(new DiskBoot(std::move(disk)));
  const std::uint32_t sectorSize = image->SectorSize();
  std::uint16_t segment = kFirstSegment;
  for (const SectorRegion& region : regions) {
    // The first sector needs an entry of its own, since the boot sector loads that one alone. With
    // 512-byte sectors, a region at 1 with 60 sectors gives {1, 1, 0x800} and {2, 59, 0x820}: one
    // sector is 512 / 16 = 0x20 segments.
    if (image->blockList_.empty() && region.count > 1) {
      image->blockList_.push_back({region.first, 1, segment});
      image->blockList_.push_back({region.first + 1, static_cast<std::uint16_t>(region.count - 1),
                                   static_cast<std::uint16_t>(segment + sectorSize / 16)});
    } else {
      image->blockList_.push_back({region.first, static_cast<std::uint16_t>(region.count), segment});
    }
    segment = static_cast<std::uint16_t>(segment + region.count * sectorSize / 16);
  }
  image->working_ = std::move(bytes);
  return image;
}

// Builds the block list of the partition's core.img by asking for the disk sector behind each
// sector-sized step of the file. GetBootFileInfo fills path_, which CommitLinked later needs to
// open the same file for writing.
std::unique_ptr<DiskBoot> DiskBoot::FromFile(std::shared_ptr<disk_info> disk,
                                             std::shared_ptr<partition_info> partition) {
  std::unique_ptr<DiskBoot> image(new DiskBoot(std::move(disk)));
  const std::uint32_t sectorSize = image->SectorSize();
  GrubPartitionHelper helper(partition, ROPartitionMounter::Instance());
  BootFile file = GetBootFileInfo(helper, sectorSize, image->path_);
  for (std::uint64_t offset = 0; offset < file.size; offset += sectorSize) {
    const std::uint64_t sector = helper.GetFileDiskSector(*file.file, offset);
    // A sector number beyond 32 bits is refused before it gets into the block list.
    if (sector > 0xFFFFFFFFu) throw GRUB2_ERROR(Grub2StageInvalidLocation);
    std::vector<BlockListEntry>& list = image->blockList_;
    // A sector that follows the last run extends it, up to a count of 0xFFFF, the field's limit.
    // The size test keeps entry 0 at a single sector even when the file is contiguous, because
    // that entry goes into the boot sector and not into the list.
    if (list.size() >= 2 && sector == list.back().start + list.back().count && list.back().count < 0xFFFF) {
      ++list.back().count;
    } else {
      // The segment follows from the file offset, so fragments load without gaps: offset 512 gives
      // 0x800 + 32 = 0x820.
      list.push_back({sector, 1, static_cast<std::uint16_t>(offset / 16 + kFirstSegment)});
    }
  }
  image->partition_ = std::move(partition);
  image->fileSize_ = file.size;
  image->paddedToSectors_ = true;
  return image;
}

FragmentList DiskBoot::Regions() const {
  FragmentList regions;
  for (const BlockListEntry& entry : blockList_) regions.push_back({entry.start, entry.count});
  return regions;
}

// The room the image has on disk, padding of the last sector included. CompressDataIfNeeded uses
// it as the upper limit for a changed image.
std::uint64_t DiskBoot::ListedBytes() const {
  std::uint64_t sectors = 0;
  for (const BlockListEntry& entry : blockList_) sectors += entry.count;
  return sectors * SectorSize();
}

// Reads the listed sectors on first use. A working copy that is already set, as FromRegions leaves
// it, is kept, so CommitChanges can compare the new bytes with what the disk holds.
void DiskBoot::ObtainCacheIfNeeded() {
  if (saved_.empty()) {
    try {
      saved_ = DiskHelper(*disk_).ReadFragmentedData(Regions());
    } catch (const Common::Error& error) {
      throw AddGrubCause(GRUB2_ERROR(Grub2CoreImageInvalid), error);
    }
    // The first sector holds the loader with the block list and the second starts the boot
    // information, so anything shorter cannot be used.
    if (saved_.size() < 2ull * SectorSize()) ThrowCoreImageInvalid();
  }
  if (working_.empty()) working_ = saved_;
}

// The boot information starts at the second sector. The result may be null when
// BootInformation::Create does not accept the bytes; callers have to test for it. `copy` tells
// whether the record may refer to `data` and `state` or has to stand without them.
std::shared_ptr<BootInformation> DiskBoot::CreateInformation(std::vector<std::uint8_t>& data,
                                                             DecompressionState& state, bool copy) {
  const std::uint32_t sectorSize = SectorSize();
  if (data.size() < 2ull * sectorSize) ThrowCoreImageInvalid();
  std::shared_ptr<BootInformation> record = BootInformation::Create(data.data() + sectorSize, sectorSize, copy);
  if (record) DecompressDataIfNeeded(*record, data, state, copy);
  return record;
}

std::shared_ptr<BootInformation> DiskBoot::GetBootInformation() {
  ObtainCacheIfNeeded();
  // The record works on working_ and state_ themselves, so changes made through it reach
  // CommitChanges. Resizing working_ makes such a record stale.
  return CreateInformation(working_, state_, false);
}

// Reads the image afresh from disk and leaves the cached copies alone. `data` and `state` are
// locals that end with this call, hence the request for a copy.
std::shared_ptr<BootInformation> DiskBoot::GetGrub2HeaderImpl() {
  if (blockList_.empty()) ThrowCoreImageInvalid();
  std::vector<std::uint8_t> data;
  try {
    data = DiskHelper(*disk_).ReadFragmentedData(Regions());
  } catch (const Common::Error& error) {
    throw AddGrubCause(GRUB2_ERROR(Grub2CoreImageInvalid), error);
  }
  DecompressionState state;
  return CreateInformation(data, state, true);
}

void DiskBoot::DecompressDataIfNeeded(BootInformation& record, std::vector<std::uint8_t>& data,
                                      DecompressionState& state, bool copy) {
  if (!record.IsCompressed()) return;
  // The state outlives the record, so later calls use the same decompressed bytes. Decompressing
  // again would discard a prefix already changed in them but not yet compressed back.
  if (!state.decompressed) {
    try {
      const std::uint32_t sectorSize = SectorSize();
      const CompressedPart part = record.FindCompressedData(data.data() + sectorSize, data.size() - sectorSize);
      // The record counts from the second sector, while the state counts from the start of the
      // image: with 512-byte sectors, a part at 2048 is kept as 2560.
      state.offset = part.offset + sectorSize;
      state.data.clear();
      state.data = DecompressGrub2Data(data, state.offset, part.compressedSize, part.uncompressedSize);
      state.decompressed = true;
    } catch (const Common::Error& error) {
      // Without its decompressed part the image has no prefix to read or set.
      Common::Trace::LogError(2, AddGrubCause(GRUB2_ERROR(Grub2CompressedPartFailed), error));
    }
  }
  if (state.decompressed) record.SetDecompressedData(state.data.data(), state.data.size(), copy);
}

// Puts the possibly edited decompressed part back into the working copy. Uncompressed images, and
// those whose part could not be decompressed, are left as they are.
void DiskBoot::CompressDataIfNeeded() {
  if (!state_.decompressed || state_.data.empty()) return;
  if (state_.offset >= working_.size()) {
    throw AddGrubCause(GRUB2_ERROR(Grub2CompressedPartFailed),
                  Common::Error(CORVANE_HERE, Msg::Id::FileCorrupted, Common::LocalizeText(Msg::FileCorrupted)));
  }
  std::vector<std::uint8_t> compressed;
  try {
    compressed = Grub2Compress(state_.data);
  } catch (const Common::Error& error) {
    throw AddGrubCause(GRUB2_ERROR(Grub2CompressedPartFailed), error);
  }
  // The image must still fit the sectors its block list names.
  const std::uint64_t size = state_.offset + compressed.size();
  // Checked before working_ is touched. With 59 listed sectors of 512 bytes, offset and compressed
  // part together may take at most 30208 bytes.
  if (size > ListedBytes()) throw AddGrubCause(GRUB2_ERROR(Grub2CompressedPartFailed), GRUB2_ERROR(GrubSuppStageTooLarge));
  working_.resize(static_cast<std::size_t>(size));
  std::copy(compressed.begin(), compressed.end(), working_.begin() + static_cast<std::ptrdiff_t>(state_.offset));
  // The image now ends with its last compressed byte, not with sector padding. CommitLinked must
  // therefore not trim it to the file's length, as that would cut real data.
  paddedToSectors_ = false;
  // A new record is made because the resize may have moved the bytes an earlier one referred to.
  // The size field has to match the new part or the image could not be decompressed again.
  GetBootInformation()->SetCompressedSize(static_cast<std::uint32_t>(compressed.size()));
}

// Writes the block list into the working copy's first sector, using just the slots in use and the
// zeroed slots directly below them. The first non-zero byte below ends the room, so the sector's
// code is not overwritten.
void DiskBoot::AffectBootLocation() {
  ObtainCacheIfNeeded();
  std::uint8_t* first = working_.data();
  auto entryAt = [&](std::size_t slot) { return ViewOver<G::BlockListEntryView>(first + slot); };
  auto allZero = [&](std::size_t slot) {
    return std::all_of(first + slot, first + slot + G::BlockListEntryView::kSize, [](std::uint8_t b) { return b == 0; });
  };
  // The slots in use from the top, then the empty ones below them.
  std::size_t freeSlots = 0;
  std::size_t slot = G::kFirstBlockListSlot;
  // The count is tested first in both loops; after the last slot `slot` has already moved on and
  // must not be read.
  auto more = [&] { return freeSlots < G::kBlockListSlots; };
  while (more() && entryAt(slot).Count() != 0) {
    ++freeSlots;
    slot -= G::BlockListEntryView::kSize;
  }
  while (more() && allZero(slot)) {
    ++freeSlots;
    slot -= G::BlockListEntryView::kSize;
  }
  // Entry 0 is not stored here, so a list of n entries fills n - 1 slots and the nth stays zero as
  // the end mark. Three entries thus need three slots. Nothing has been changed when this throws.
  if (freeSlots < blockList_.size()) throw GRUB2_ERROR(Grub2LocationInvalid);
  // The lowest slot counted is the starting point: with three slots, two entries below the first.
  // Clearing them all removes leftovers of a longer old list and provides the end mark.
  std::memset(first + G::kFirstBlockListSlot + G::BlockListEntryView::kSize - freeSlots * G::BlockListEntryView::kSize,
              0, freeSlots * G::BlockListEntryView::kSize);
  for (std::size_t i = 1; i < blockList_.size(); ++i) {
    const G::BlockListEntryView entry = entryAt(G::kFirstBlockListSlot - (i - 1) * G::BlockListEntryView::kSize);
    entry.SetStart(blockList_[i].start);
    entry.SetCount(blockList_[i].count);
    entry.SetSegment(blockList_[i].segment);
  }
}

// Compression comes first, since it may change the length and the size field. The comparison then
// covers the final bytes, block list included. A partition_ means the image is a file and goes
// through its file system; otherwise it is written by sectors.
void DiskBoot::CommitChanges() {
  CompressDataIfNeeded();
  AffectBootLocation();
  // The saved copy may be longer by the padding of its last sector, so it is compared over the
  // working copy's length alone.
  if (saved_.size() >= working_.size() && std::equal(working_.begin(), working_.end(), saved_.begin())) {
    OsEnumTrace("DiskBoot image is not changed");
    return;
  }
  if (partition_) {
    CommitLinked();
  } else {
    DiskHelper(*disk_).WriteFragmentedData(Regions(), working_);
  }
  saved_ = working_;
  OsEnumTrace("DiskBoot saved");
}

// Writes the image over the existing core.img from its start, so the block list that was taken
// from the file's sectors stays valid as long as the file keeps its place.
void DiskBoot::CommitLinked() {
  GrubPartitionHelper helper(partition_, RWPartitionMounter::Instance());
  std::unique_ptr<rio_file> file = helper.OpenFileForWrite(path_);
  if (!file) throw GRUB2_ERROR(Grub2FileNotFound, WideText(path_));
  const std::uint64_t fileSize = file->GetSize();
  // Data read through the block list ends in the last sector's padding; the
  // file keeps only its own bytes. Data longer than the file is refused.
  std::size_t length = working_.size();
  if (length > fileSize) {
    // A file of 30000 bytes read as 59 sectors of 512 gives 30208 bytes; the 208 extra are padding
    // and are dropped. A difference of a sector or more, or an image that was compressed again,
    // cannot be explained by padding.
    if (!paddedToSectors_ || length - fileSize >= SectorSize()) {
      throw AddGrubCause(GRUB2_ERROR(Grub2InvalidStageData), file->LastError());
    }
    length = static_cast<std::size_t>(fileSize);
  }
  file->SeekSet(0);
  if (!file->Failed()) file->Write(working_.data(), static_cast<std::uint32_t>(length));
  if (!file->Failed()) file->Flush();
  if (file->Failed()) throw AddGrubCause(GRUB2_ERROR(Grub2InvalidStageData), file->TakeError());
  // The file is closed before the helper lets go of the volume below it.
  file.reset();
  // The image is on the disk only once its volume was flushed.
  if (Common::Error released = helper.Release(); released.HasError())
    throw AddGrubCause(GRUB2_ERROR(Grub2InvalidStageData), released);
}

// Leaves the path at which core.img was found in `path` and returns the open file with its size.
// Callers can rely on a non-null file of at least two sectors; everything else throws.
BootFile GetBootFileInfo(GrubPartitionHelper& helper, std::uint32_t sectorSize, std::string& path) {
  BootFile found;
  found.file = helper.FindGrubFile("core.img", path);
  if (!found.file) throw GRUB2_ERROR(Grub2FileNotFound, u"core.img");
  found.size = found.file->GetSize();
  // At least the first sector and the boot information; at most what one
  // fragment list may move.
  if (found.file->Failed() || found.size < 2ull * sectorSize ||
      found.size > kMaxFragmentedSectors * std::uint64_t{sectorSize}) {
    throw GRUB2_ERROR(Grub2FileInvalidStructure, u"core.img");
  }
  return found;
}

// ---------------------------------------------------------------- loader

std::string MakeGrubConfigPath(const std::string& prefix) {
  std::string path = ExtractGrubPath(prefix);
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  return path + "/grub.cfg";
}

// Looks for the boot partition in falling order of certainty: the device named in the prefix, the
// install partition number, then the disk's partitions in turn. A candidate counts only when a
// configuration can be opened on it. When the last one fails too, its error leaves the constructor
// and no loader exists.
EmbeddedGrubLoader::EmbeddedGrubLoader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<DiskBoot> image)
    : layout_(std::move(layout)), image_(std::move(image)) {
  std::shared_ptr<BootInformation> record = image_->GetGrub2HeaderImpl();
  if (!record) ThrowCoreImageInvalid();
  const std::string prefix = record->GetPrefix();
  const std::int32_t installPartition = record->GetInstallPartition();
  const std::shared_ptr<disk_info> disk = image_->Disk();

  std::shared_ptr<partition_info> candidate;
  const std::string device = ExtractGrubDevice(prefix);
  if (!device.empty()) {
    candidate = FindPartitionByGrubDevice(prefix, *layout_);
    std::uint64_t diskNumber = 0;
    std::uint64_t partitionNumber = 0;
    // GRUB counts partitions from 1 and the layout from 0, so 0 is excluded before subtracting.
    // For disk 1, partition 2 this asks for BIOS disk 0x81 and index 1. A prefix without a disk,
    // as UpdateBootInformation may write it, means the core image's own disk. The limit of 127
    // keeps the BIOS number within a byte.
    if (!candidate && ParseGrubDeviceName(device, diskNumber, partitionNumber) && partitionNumber != kGrubNotGiven &&
        partitionNumber != 0) {
      std::shared_ptr<disk_info> owner;
      if (diskNumber == kGrubNoDevice) {
        owner = disk;
      } else if (diskNumber <= 127) {
        owner = layout_->GetDiskByBiosNumber(static_cast<std::uint8_t>(0x80 + diskNumber));
      }
      if (owner) candidate = layout_->GetPartitionByIndex(owner, partitionNumber - 1);
    }
  }
  // Negative values name no partition here; UpdateBootInformation stores -2 when the prefix itself
  // carries the device.
  if (!candidate && installPartition >= 0) {
    candidate = layout_->GetPartitionByIndex(disk, static_cast<std::uint64_t>(installPartition));
  }

  std::shared_ptr<partition_iterator> walk = disk ? disk->GetPartitions() : nullptr;
  auto advance = [&]() -> bool {
    if (!walk || !walk->IsValid()) return false;
    candidate = walk->Get();
    walk->Next();
    return true;
  };
  // With neither a candidate nor a partition to walk to, the loop is skipped and the loader exists
  // without a boot partition.
  if (!candidate) advance();
  while (candidate) {
    try {
      GrubPartitionHelper helper(candidate, ROPartitionMounter::Instance());
      std::string path = MakeGrubConfigPath(prefix);
      std::unique_ptr<ri_file> file = helper.OpenFile(path);
      if (!file) file = helper.OpenGrubConfig(path);
      if (!file) throw Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::Grub2NoConfiguration);
      bootPartition_ = candidate;
      configPath_ = path;
      break;
    } catch (const Common::Error&) {
      // Moves on to the next partition, or rethrows the current error when none is left. The walk
      // starts at the disk's first partition, so it can meet the earlier candidate again.
      if (!advance()) throw;
    }
  }

  if (bootPartition_) {
    GrubTrace(Common::LocalizeText(Msg::Grub2DetectedActivated), GrubName(disk), GrubName(bootPartition_));
  } else {
    GrubTrace(Common::LocalizeText(Msg::Grub2Detected), GrubName(disk));
  }
}

std::shared_ptr<disk_info> EmbeddedGrubLoader::GetDisk() { return image_->Disk(); }

std::string EmbeddedGrubLoader::GetConfigPath() {
  std::string path = ExtractGrubPath(configPath_);
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  return path;
}

// The image is gathered from the sectors that the boot image and the block list name, whether they
// lie in a gap, in a partition or in a file.
std::shared_ptr<GrubLoader> CreateLoader(const std::uint8_t* bootImage, std::shared_ptr<GrubLayout> layout) {
  try {
    BootLocation location(bootImage, layout);
    std::unique_ptr<DiskBoot> image = DiskBoot::FromBootImage(bootImage, location.GetBootDisk());
    return std::make_shared<EmbeddedGrubLoader>(layout, std::move(image));
  } catch (const Common::Error& error) {
    throw AddGrubCause(GRUB2_ERROR(Grub2ProcessFailed, GrubName(layout->GetDisk())), error);
  }
}

// ---------------------------------------------------------------- activation

namespace {

class MbrEmbeddingRegionCalculator : public PartitionVisitor {
 public:
  std::uint32_t Visit(const std::shared_ptr<partition_info>& partition) override {
    const std::uint64_t start = partition ? partition->GetStart() : 0;
    // A start of 0 is passed over because 0 stands for "none found yet" in lowest_.
    if (start != 0 && (lowest_ == 0 || start < lowest_)) lowest_ = start;
    return 0;
  }
  SectorRegion Calculate(const std::shared_ptr<disk_info>& disk) {
    lowest_ = 0;
    if (disk && disk->GetPartitionStyle() == kStyleMbr) (void)IterateDisk(disk, *this);
    // Without an MBR partition to bound it the region is empty, and embedding then fails for lack
    // of room. With a lowest start of 2048 the result is sector 1 with 2047 sectors: sector 0
    // stays for the boot image.
    if (lowest_ == 0) return {};
    return {1, lowest_ - 1};
  }

 private:
  std::uint64_t lowest_ = 0;
};

}  // namespace

SectorRegion CalculateMbrEmbeddingRegion(const std::shared_ptr<disk_info>& disk) {
  return MbrEmbeddingRegionCalculator().Calculate(disk);
}

// The directory of the grub.cfg that was found, with a leading slash: "boot/grub/grub.cfg" gives
// "/boot/grub", and a file in the root gives an empty prefix. A partition without grub.cfg cannot
// be activated.
std::string CalculateBootPrefix(GrubPartitionHelper& helper) {
  std::string path;
  std::unique_ptr<ri_file> file = helper.FindGrubFile("grub.cfg", path);
  if (!file) throw GRUB2_ERROR(Grub2InvalidBootVolume);
  const std::size_t slash = path.rfind('/');
  std::string prefix = slash == std::string::npos ? std::string() : path.substr(0, slash);
  if (!prefix.empty() && prefix[0] != '/') prefix.insert(0, "/");
  return prefix;
}

// Changes the record in memory so that the core finds `target`. When a device can be named it goes
// in front of the directory and the install partition becomes -2; otherwise the partition number
// carries the information and the prefix is the bare directory. An image that needs a device in
// its prefix gets one with the partition but no disk.
void UpdateBootInformation(BootInformation& record, const std::shared_ptr<partition_info>& target) {
  GrubPartitionHelper helper(target, ROPartitionMounter::Instance());
  std::string prefix = CalculateBootPrefix(helper);
  std::int32_t installPartition = static_cast<std::int32_t>(helper.GetGrubPartitionIndex());
  const std::string device = MakeGrubDeviceName(target, record.GetDeviceNameFlags());
  if (!device.empty()) {
    prefix = device + prefix;
    installPartition = -2;
  } else if (record.NeedsPrefixDevice()) {
    prefix = FormatGrubDiskName(kGrubNoDevice, target->GetNumber(0)) + prefix;
    installPartition = -2;
  }
  // Nothing is written yet: a prefix the image cannot hold stops here.
  if (record.GetPrefix() != prefix && !record.SetPrefix(prefix)) throw GRUB2_ERROR(Grub2PrefixDoesNotFit);
  record.SetInstallPartition(installPartition);
}

// Prepares core.img of `target` for embedding on `disk`: in the BIOS boot partition on GPT,
// otherwise between sector 0 and the first partition. Nothing is written until the caller commits
// the result.
std::unique_ptr<DiskBoot> CreateEmbeddedDiskBoot(GrubLayout& layout, const std::shared_ptr<disk_info>& disk,
                                                 const std::shared_ptr<partition_info>& target) {
  SectorRegion region;
  if (disk->GetPartitionStyle() == kStyleGpt) {
    std::shared_ptr<partition_info> bbp = layout.GetBiosBootPartition(disk);
    if (!bbp) throw GRUB2_ERROR(Grub2InvalidBootDisk);
    region = GetSingleExtent(*bbp);
    OsEnumTracef("Embedding GRUB2 core into BBP on GPT (%llu, %llu)", static_cast<unsigned long long>(region.first),
                 static_cast<unsigned long long>(region.count));
  } else {
    region = CalculateMbrEmbeddingRegion(disk);
    OsEnumTracef("Embedding GRUB2 core after MBR (%llu, %llu)", static_cast<unsigned long long>(region.first),
                 static_cast<unsigned long long>(region.count));
  }
  const std::uint64_t sectorSize = disk->GetSectorSize();
  GrubPartitionHelper helper(target, ROPartitionMounter::Instance());
  std::string path;
  BootFile file = GetBootFileInfo(helper, static_cast<std::uint32_t>(sectorSize), path);
  // The division guards the product on the next line against overflow. An empty region fails here
  // as well, since the file has at least two sectors.
  const bool fits = region.count <= std::numeric_limits<std::uint64_t>::max() / sectorSize &&
                    region.count * sectorSize >= file.size;
  if (!fits) throw GRUB2_ERROR(Grub2TooLargeForTrack0, u"core.img", DecimalText(file.size));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size));
  file.file->Rewind();
  file.file->Read(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  if (file.file->Failed()) throw file.file->TakeError();
  // Rounded up to whole sectors: 30000 bytes with 512-byte sectors take (30000 + 511) / 512 = 59.
  const FragmentList regions = {{region.first, (file.size + sectorSize - 1) / sectorSize}};
  return DiskBoot::FromRegions(disk, regions, std::move(bytes));
}

BaseGrub2Activator::BaseGrub2Activator(std::shared_ptr<GrubLayout> layout, std::unique_ptr<Grub2Mbr> mbr,
                                       std::unique_ptr<DiskBoot> image)
    : layout_(std::move(layout)), mbr_(std::move(mbr)) {
  // Building the loader already reads the image and looks for its configuration, so an
  // installation for which that fails gets no activator.
  loader_ = std::make_shared<EmbeddedGrubLoader>(layout_, std::move(image));
}

Common::Error BaseGrub2Activator::Activate(const std::shared_ptr<partition_info>& target) {
  try {
    if (!target) throw GRUB2_ERROR(Grub2InvalidBootVolume);
    GrubTrace(Common::LocalizeText(Msg::Grub2Activating), GrubName(loader_->GetDisk()), GrubName(target));
    std::shared_ptr<disk_info> coreDisk = layout_->GetDiskOfPartition(target);
    // The core image should lie with the target, but the BIOS must be able to read that disk. If
    // it cannot, the core goes to the disk that holds it now.
    if (!coreDisk || coreDisk->GetPartitionStyle() == kStyleNoBios || coreDisk->GetBiosNumber() < 0x80) {
      coreDisk = loader_->GetDisk();
    }
    std::unique_ptr<DiskBoot> image = CreateTargetDiskBoot(coreDisk, target);
    if (image->BlockList().empty()) ThrowCoreImageInvalid();
    // These two calls change only sector 0's working copy. If a later step fails, the next
    // activation sets both values again before it commits.
    mbr_->SetBootDrive(coreDisk);
    mbr_->SetKernel(image->BlockList().front().start, image->BlockList().front().segment);
    std::shared_ptr<BootInformation> record = image->GetBootInformation();
    if (!record) ThrowCoreImageInvalid();
    UpdateBootInformation(*record, target);
    // The record refers to the image's working bytes, which CommitChanges may resize, so it is
    // given up first.
    record.reset();
    image->CommitChanges();
    mbr_->Commit();  // sector 0 last: a failure before leaves it as it was
    // The new loader reads the image back from disk and searches for grub.cfg again; loader_ is
    // replaced only if that succeeds.
    loader_ = std::make_shared<EmbeddedGrubLoader>(layout_, std::move(image));
    return {};
  } catch (const Common::Error& error) {
    return AddGrubCause(GRUB2_ERROR(Grub2ActivateFailed, GrubName(loader_->GetDisk()), GrubName(target)), error);
  }
}

std::unique_ptr<DiskBoot> EmbeddedGrubActivator::CreateTargetDiskBoot(const std::shared_ptr<disk_info>& disk,
                                                                      const std::shared_ptr<partition_info>& target) {
  return CreateEmbeddedDiskBoot(*Layout(), disk, target);
}

// The core stays where its file lies and is loaded through the file's own sectors, so no gap or
// boot partition is needed.
std::unique_ptr<DiskBoot> LinkedGrubActivator::CreateTargetDiskBoot(const std::shared_ptr<disk_info>& disk,
                                                                    const std::shared_ptr<partition_info>& target) {
  return DiskBoot::FromFile(disk, target);
}

// The place of the core's first sector decides how later activations store it. Before the
// partitions, or in a BIOS boot partition, the core is embedded. In another partition it is taken
// to be that partition's core.img, which is then looked up by name and not by the sector.
std::shared_ptr<GrubActivator> CreateActivator(const std::uint8_t* bootImage, std::shared_ptr<GrubLayout> layout) {
  try {
    BootLocation location(bootImage, layout);
    auto mbr = std::make_unique<Grub2Mbr>(layout, bootImage);
    std::shared_ptr<disk_info> bootDisk = location.GetBootDisk();
    if (location.IsKernelSectorInFirstTrack()) {
      return std::make_shared<EmbeddedGrubActivator>(layout, std::move(mbr),
                                                     DiskBoot::FromBootImage(bootImage, bootDisk));
    }
    std::shared_ptr<partition_info> partition = layout->FindPartitionByDiskSector(bootDisk, location.KernelSector());
    if (!partition) throw GRUB2_ERROR(Grub2InvalidBootVolume);
    if (partition->GetTypeGuid() == kBiosBootPartitionType) {
      return std::make_shared<EmbeddedGrubActivator>(layout, std::move(mbr),
                                                     DiskBoot::FromBiosBootPartition(bootImage, partition));
    }
    return std::make_shared<LinkedGrubActivator>(layout, std::move(mbr), DiskBoot::FromFile(bootDisk, partition));
  } catch (const Common::Error& error) {
    throw AddGrubCause(GRUB2_ERROR(Grub2ProcessFailed, GrubName(layout->GetDisk())), error);
  }
}

}  // namespace zarn::Grub2
