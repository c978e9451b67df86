// Backup objects of the HFS+ driver.
#include "core/file/filesys/hfsplus/hfsplus_backup.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/codec/backup_stream.h"
#include "core/common/text_convert.h"
#include "core/file/backup.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/hfsplus/hfsplus_dir.h"
#include "core/file/filesys/hfsplus/hfsplus_file.h"
#include "core/file/filesys/hfsplus/hfsplus_records.h"

namespace hfsplus {

namespace H = Codec::HfsPlus;
namespace stream = Codec::Backup;
using Codec::ViewOver;
using filesys::Corrupted;

namespace {

// At most this many bytes per Read of a fork.
constexpr std::uint32_t kMaxPieceBytes = 65536;
// Counted in UTF-8 bytes without the ending zero, so the name size written in an attribute header
// is at most 128. A longer name fails the whole backup; it is not cut.
constexpr std::size_t kMaxAttributeNameBytes = 127;
constexpr std::uint32_t kMaxInlineValueBytes = 32768;
// A symbolic link must pass both this limit, on the bytes read, and the next one, on the UTF-16
// units they convert to. A target of 600 ASCII bytes passes here and then fails with 600 units
// against 512.
constexpr std::uint32_t kMaxLinkBytes = 1024;
constexpr std::size_t kMaxLinkUnits = 512;
constexpr std::uint32_t kFolderAttribute = 0x10;
// The user and extended Finder information of a record, copied as stored.
constexpr std::size_t kFinderInfoOffset = H::CatalogFileView::kFileTypeOffset;
constexpr std::size_t kFinderInfoBytes = 32;
constexpr char16_t kFinderInfoName[] = u"com.apple.FinderInfo";
constexpr char16_t kResourceForkName[] = u"com.apple.ResourceFork";

// For entries the backup cannot express and for reads made in the wrong state; damage on the
// volume goes through Corrupted instead. It never returns, so callers need no value after it.
[[noreturn]] void BackupError(const Common::ErrorLocation& where) { filesys::Raise(where, Msg::Id::FileBackupError); }

// Empty bytes give an item that already shows kind 0, which HFSPlusBackupObject drops when it
// comes first, so callers may append one without testing for it.
std::unique_ptr<HFSPlusBackupedItem> Memory(std::uint32_t kind, std::vector<std::uint8_t> bytes) {
  return std::make_unique<HFSPlusBackupMemoryBuffer>(kind, std::move(bytes));
}

// Folder and file records begin with the same layout, so the folder view serves both for the
// dates, owner, group and mode. The view points into the record's bytes, which must outlive it.
H::ConstCatalogFolderView Common(const std::vector<std::uint8_t>& record) {
  if (record.size() < H::kCatalogFolderSize) Corrupted(CORVANE_HERE);
  return ViewOver<H::ConstCatalogFolderView>(record.data());
}

// Raises for a folder or thread record as well as for a short one, so a caller that may hold a
// folder must test for it before calling. The view borrows the record's bytes.
H::ConstCatalogFileView File(const std::vector<std::uint8_t>& record) {
  if (!CatalogFile::IsFile(record) || record.size() < H::kCatalogFileSize) BackupError(CORVANE_HERE);
  return ViewOver<H::ConstCatalogFileView>(record.data());
}

// The POSIX record's head: the type from the mode's file-type bits; a record
// whose bits were never set takes its kind's type and the defaults a
// listing shows for it.
BackupCodec::PosixRecord PosixHead(const std::vector<std::uint8_t>& record) {
  const bool folder = CatalogFile::IsFolder(record);
  if (!folder && !CatalogFile::IsFile(record)) BackupError(CORVANE_HERE);
  const H::ConstCatalogFolderView common = Common(record);
  BackupCodec::PosixRecord r;
  std::uint16_t mode = common.FileMode();
  r.owner = static_cast<std::int32_t>(common.OwnerId());
  r.group = static_cast<std::int32_t>(common.GroupId());
  // The stored permission bits, owner and group are dropped along with the missing type: nothing
  // of an unset mode is kept.
  if ((mode & H::kModeTypeMask) == 0) {
    mode = DefaultModeOf(folder);
    r.owner = r.group = kUnsetOwnerId;
  }
  // The kind of the record and the type in its mode must agree. A folder has to say directory, and
  // a file record that says directory ends in the default case below.
  if (folder) {
    if ((mode & H::kModeTypeMask) != H::kModeDirectory) BackupError(CORVANE_HERE);
    r.type = FileType::kDirectory;
  } else {
    switch (mode & H::kModeTypeMask) {
      case H::kModeRegular: r.type = FileType::kRegular; break;
      case H::kModeCharDevice: r.type = FileType::kCharDevice; break;
      case H::kModeBlockDevice: r.type = FileType::kBlockDevice; break;
      case H::kModeFifo: r.type = FileType::kFifo; break;
      case H::kModeSocket: r.type = FileType::kSocket; break;
      case H::kModeSymLink: r.type = FileType::kSymLinkFile; break;
      default: BackupError(CORVANE_HERE);
    }
  }
  // The type bits stay in the value; only the unset case above has changed it.
  r.permissions = mode;
  return r;
}

// The encoder answers no bytes for a record it cannot express, and that becomes the backup error
// here.
std::vector<std::uint8_t> Encoded(const BackupCodec::PosixRecord& r) {
  std::optional<std::vector<std::uint8_t>> bytes = BackupCodec::EncodePosixRecord(r);
  if (!bytes) BackupError(CORVANE_HERE);
  return std::move(*bytes);
}

// The record of a device, FIFO or socket: the head and the numbers of the
// raw device number (FIFOs and sockets carry them too).
std::vector<std::uint8_t> DeviceRecord(const std::vector<std::uint8_t>& record) {
  BackupCodec::PosixRecord r = PosixHead(record);
  const std::uint32_t device = File(record).Special();
  // The upper 16 bits are the major number and the lower 16 the minor: 0x00080001 gives 8 and 1.
  r.major = static_cast<std::int32_t>(device >> 16);
  r.minor = static_cast<std::int32_t>(device & 0xFFFF);
  std::vector<std::uint8_t> bytes = Encoded(r);
  // When the encoder answered the head alone, the device tail is added by hand. The size field
  // inside the head must grow with it, or a reader would stop before the two numbers. The views
  // are made after the resize because it can move the bytes.
  if (bytes.size() == BackupCodec::kPosixHeadSize) {
    bytes.resize(BackupCodec::kPosixDeviceSize);
    ViewOver<stream::PosixHeadView>(bytes.data()).SetSize(BackupCodec::kPosixDeviceSize);
    const auto tail = ViewOver<stream::PosixDeviceTailView>(bytes.data() + BackupCodec::kPosixHeadSize);
    tail.SetMajor(r.major);
    tail.SetMinor(r.minor);
  }
  return bytes;
}

std::vector<std::uint8_t> AttributesWord(bool folder) {
  std::vector<std::uint8_t> bytes(stream::AttributesChunkView::kSize);
  ViewOver<stream::AttributesChunkView>(bytes.data()).SetAttributes(folder ? kFolderAttribute : 0);
  return bytes;
}

// The chunk starts zeroed, so a field that is not set below stays zero.
std::vector<std::uint8_t> Times(const std::vector<std::uint8_t>& record) {
  const H::ConstCatalogFolderView common = Common(record);
  std::vector<std::uint8_t> bytes(stream::FileTimesChunkView::kSize);
  const auto times = ViewOver<stream::FileTimesChunkView>(bytes.data());
  times.SetModificationTime(HfsTimeToUnixMs(common.ContentModDate()));
  times.SetCreationTime(HfsTimeToUnixMs(common.CreateDate()));
  return bytes;
}

// The header of one extended attribute: its name (UTF-8 with a zero byte)
// and the size of the value that follows it.
std::unique_ptr<HFSPlusBackupedItem> AttributeHeader(std::u16string_view name, std::uint64_t valueSize) {
  std::string utf8;
  Common::Utf16ToUtf8(utf8, name.data(), name.size());
  if (utf8.size() > kMaxAttributeNameBytes) BackupError(CORVANE_HERE);
  // The extra byte is the name's ending zero, already set by the fill, and the name size counts
  // it: com.apple.FinderInfo has 20 bytes and is stored with size 21.
  std::vector<std::uint8_t> bytes(stream::XattrRecordHeadView::kSize + utf8.size() + 1, 0);
  const auto head = ViewOver<stream::XattrRecordHeadView>(bytes.data());
  head.SetNameSize(static_cast<std::uint16_t>(utf8.size() + 1));
  head.SetValueSize(valueSize);
  std::memcpy(bytes.data() + stream::XattrRecordHeadView::kSize, utf8.data(), utf8.size());
  return Memory(ChunkKind::kExtendedAttributes, std::move(bytes));
}

// A fork of a catalog record as an item, its overflow extents added.
std::unique_ptr<HFSPlusBackupedItem> ForkItem(HFSPlusDriver& driver, std::uint32_t kind,
                                              const std::vector<std::uint8_t>& record, std::uint8_t forkType) {
  const H::ConstCatalogFileView file = File(record);
  const H::ConstForkDataView fork = forkType == H::ForkType::kData ? file.DataFork() : file.ResourceFork();
  // An empty fork becomes a finished item without looking at its extents, even when blocks are
  // allocated to it.
  if (fork.LogicalSize() == 0) return Memory(kind, {});
  ExtentsDescriptorArray extents;
  extents.Add(fork.ExtentRecord());
  // The catalog record has room for only the first eight extents. The extents overflow file is
  // asked only when these hold fewer blocks than the fork's total; whether the sum then matches is
  // checked by the item's constructor.
  if (extents.TotalBlocks() < fork.TotalBlocks())
    driver.Metadata().extents->ExtentsForFile(file.CatalogId(), forkType, extents);
  return std::make_unique<HFSPlusBackupExtentsArray>(driver, kind, std::move(extents), fork.LogicalSize(),
                                                     fork.TotalBlocks());
}

std::unique_ptr<HFSPlusBackupObject> FinderInfo(const std::vector<std::uint8_t>& record) {
  // Checked before the copy below, whose iterators would otherwise run past the end of a short
  // record.
  if (record.size() < kFinderInfoOffset + kFinderInfoBytes) Corrupted(CORVANE_HERE);
  auto object = std::make_unique<HFSPlusBackupObject>();
  object->Append(AttributeHeader(kFinderInfoName, kFinderInfoBytes));
  object->Append(Memory(ChunkKind::kExtendedAttributes,
                        {record.begin() + kFinderInfoOffset, record.begin() + kFinderInfoOffset + kFinderInfoBytes}));
  return object;
}

std::unique_ptr<HFSPlusBackupObject> ResourceFork(HFSPlusDriver& driver, const std::vector<std::uint8_t>& record) {
  auto object = std::make_unique<HFSPlusBackupObject>();
  // The caller tests the fork's blocks, not its size, so a fork with blocks but a logical size of
  // 0 arrives here. It gives a header announcing 0 bytes, and the empty fork item after it is
  // dropped.
  object->Append(AttributeHeader(kResourceForkName, File(record).ResourceFork().LogicalSize()));
  object->Append(ForkItem(driver, ChunkKind::kExtendedAttributes, record, H::ForkType::kResource));
  return object;
}

// Every extended attribute of the node but `skipped` (empty: none), in the
// attributes file's order; null when there is none.
std::unique_ptr<HFSPlusBackupObject> Attributes(HFSPlusDriver& driver, std::uint32_t id, std::u16string_view skipped) {
  AttributesFile* attributes = driver.Metadata().attributes.get();
  // A volume may have no attributes file at all; that counts as no attributes, not as an error.
  if (!attributes) return nullptr;
  std::vector<std::u16string> names;
  attributes->GetAttributeNamesForFileId(id, names);
  // The comparison is exact, and an empty `skipped` can match only an empty name.
  std::erase(names, std::u16string(skipped));
  if (names.empty()) return nullptr;
  auto sequence = std::make_unique<HFSPlusBackupObject>();
  for (const std::u16string& name : names) {
    // The attributes file's lookups take the name as 16-bit integers, not as characters.
    const std::vector<std::uint16_t> units(name.begin(), name.end());
    const std::vector<std::uint8_t> value = attributes->GetAttributeForFileIdByName(id, units);
    const auto head = Codec::ViewAt<H::ConstAttributeRecordHeadView>(std::span<const std::uint8_t>(value));
    if (!head) Corrupted(CORVANE_HERE);
    auto one = std::make_unique<HFSPlusBackupObject>();
    if (head->RecordType() == H::AttributeRecordType::kInlineData) {
      const auto data = Codec::ViewAt<H::ConstAttributeInlineView>(std::span<const std::uint8_t>(value));
      if (!data) Corrupted(CORVANE_HERE);
      const std::uint32_t size = data->AttrSize();
      // The size comes from the volume, so it is held against the limit and then against the bytes
      // really present before the range copy below relies on it.
      if (size > kMaxInlineValueBytes) BackupError(CORVANE_HERE);
      if (value.size() - H::AttributeInlineView::kDataOffset < size) Corrupted(CORVANE_HERE);
      one->Append(AttributeHeader(name, size));
      const auto from = value.begin() + H::AttributeInlineView::kDataOffset;
      one->Append(Memory(ChunkKind::kExtendedAttributes, {from, from + size}));
    } else if (head->RecordType() == H::AttributeRecordType::kForkData) {
      const auto data = Codec::ViewAt<H::ConstAttributeForkView>(std::span<const std::uint8_t>(value));
      if (!data) Corrupted(CORVANE_HERE);
      one->Append(AttributeHeader(name, data->Fork().LogicalSize()));
      // With a size of 0 the header stands alone, as there is no value to follow it.
      if (data->Fork().LogicalSize() != 0) {
        ExtentsDescriptorArray extents;
        extents.Add(data->Fork().ExtentRecord());
        // Overflow extents are asked for without comparing block counts first, unlike in ForkItem.
        // The item's constructor still raises when the sum differs from the fork's total.
        attributes->GetAttributeDataOverflowExtentsForFileIdByName(id, units, extents);
        one->Append(std::make_unique<HFSPlusBackupExtentsArray>(driver, ChunkKind::kExtendedAttributes,
                                                                std::move(extents), data->Fork().LogicalSize(),
                                                                data->Fork().TotalBlocks()));
      }
    } else {
      Corrupted(CORVANE_HERE);
    }
    // Added only once it is filled: appending to an empty chain runs Advance, which deletes a
    // first item showing kind 0, and an object without items shows just that.
    sequence->Append(std::move(one));
  }
  return sequence;
}

// The items every kind of entry ends with: times, Finder information, the
// resource fork (when it has blocks and holds no compressed data) and the
// extended attributes.
void AppendTail(HFSPlusDriver& driver, HFSPlusBackupObject& object, const std::vector<std::uint8_t>& record,
                bool withResourceFork, std::u16string_view skippedAttribute) {
  object.Append(Memory(ChunkKind::kFileTimes, Times(record)));
  object.Append(FinderInfo(record));
  // The flag is tested first because File raises for a record that is not a file.
  if (withResourceFork && File(record).ResourceFork().TotalBlocks() != 0) object.Append(ResourceFork(driver, record));
  if (auto attributes = Attributes(driver, CatalogFile::IdOf(record), skippedAttribute))
    object.Append(std::move(attributes));
}

std::unique_ptr<HFSPlusBackupObject> FolderObject(HFSPlusDriver& driver, const std::vector<std::uint8_t>& record) {
  auto object = std::make_unique<HFSPlusBackupObject>();
  object->Append(Memory(ChunkKind::kAttributes, AttributesWord(true)));
  object->Append(Memory(ChunkKind::kPosixEntry, Encoded(PosixHead(record))));
  object->Append(Memory(ChunkKind::kFileTimes, Times(record)));
  object->Append(FinderInfo(record));
  if (auto attributes = Attributes(driver, CatalogFile::IdOf(record), {})) object->Append(std::move(attributes));
  return object;
}

std::unique_ptr<HFSPlusBackupObject> FileObject(HFSPlusDriver& driver, const std::vector<std::uint8_t>& record,
                                                std::uint32_t options) {
  auto object = std::make_unique<HFSPlusBackupObject>();
  object->Append(Memory(ChunkKind::kAttributes, AttributesWord(false)));
  // The header decides what the contents are, and whether the resource
  // fork and the header's attribute are the compressed data, whether or not
  // the contents are wanted.
  std::vector<std::uint8_t> header;
  // Fills `header`, which the type test, the size and both decompression paths below depend on.
  const bool compressed = ReadCompressionHeader(driver, record, header) != 0;
  if (!(options & BackupFlag::kNoDataStreams)) {
    if (!compressed) {
      // Without allocated blocks there is no contents item at all, and the entry goes from the
      // attribute word straight to the POSIX record.
      if (File(record).DataFork().TotalBlocks() != 0)
        object->Append(ForkItem(driver, ChunkKind::kPlainStream, record, H::ForkType::kData));
    } else if (CompressionType(header) == kCompressionInline) {
      // The compressed bytes sit behind the fixed head of the header itself, so the whole contents
      // are expanded into memory now and given as one piece.
      std::vector<std::uint8_t> bytes(UncompressedSize(header));
      constexpr std::size_t kHead = H::DecmpfsHeaderView::kSize;
      Uncompress(bytes.data(), bytes.size(), header.data() + kHead, header.size() - kHead);
      object->Append(Memory(ChunkKind::kPlainStream, std::move(bytes)));
    } else {
      object->Append(std::make_unique<HFSPlusBackupCompressedFile>(driver, record, header));
    }
  }
  object->Append(Memory(ChunkKind::kPosixEntry, Encoded(PosixHead(record))));
  // For a compressed file the resource fork and the compression attribute are both left out: the
  // contents go out expanded, and these two describe or hold their compressed form.
  AppendTail(driver, *object, record, !compressed, compressed ? kDecmpfsAttributeName : u"");
  return object;
}

std::unique_ptr<HFSPlusBackupObject> SymlinkObject(HFSPlusDriver& driver, const std::vector<std::uint8_t>& record) {
  auto object = std::make_unique<HFSPlusBackupObject>();
  object->Append(Memory(ChunkKind::kAttributes, AttributesWord(false)));
  // The target is the data fork's first run, UTF-8.
  std::unique_ptr<HFSPlusBackupedItem> data = ForkItem(driver, ChunkKind::kPlainStream, record, H::ForkType::kData);
  // An empty fork shows size 0, and a link without a target is damage. The item is read here and
  // never appended, so the target travels only inside the POSIX record.
  if (data->chunkSize == 0) Corrupted(CORVANE_HERE);
  std::vector<std::uint8_t> buffer(data->chunkSize);
  // One Read covers one extent at most, and the buffer has the full piece size because whole
  // blocks are read even when the target is shorter.
  const std::uint32_t got = data->Read(buffer.data(), nullptr);
  if (got == 0 || got > kMaxLinkBytes) Corrupted(CORVANE_HERE);
  BackupCodec::PosixRecord r = PosixHead(record);
  static_cast<void>(Common::Utf8ToUtf16(r.linkTarget, reinterpret_cast<const char*>(buffer.data()), got));
  // Text that converts to nothing is refused as well as text that is too long.
  if (r.linkTarget.empty() || r.linkTarget.size() > kMaxLinkUnits) BackupError(CORVANE_HERE);
  object->Append(Memory(ChunkKind::kPosixEntry, Encoded(r)));
  AppendTail(driver, *object, record, true, {});
  return object;
}

std::unique_ptr<HFSPlusBackupObject> DeviceObject(HFSPlusDriver& driver, const std::vector<std::uint8_t>& record) {
  auto object = std::make_unique<HFSPlusBackupObject>();
  object->Append(Memory(ChunkKind::kAttributes, AttributesWord(false)));
  object->Append(Memory(ChunkKind::kPosixEntry, DeviceRecord(record)));
  AppendTail(driver, *object, record, true, {});
  return object;
}

}  // namespace

// ---------------------------------------------------------------------------
// Items

HFSPlusBackupMemoryBuffer::HFSPlusBackupMemoryBuffer(std::uint32_t kind, std::vector<std::uint8_t> bytes)
    : bytes_(std::move(bytes)) {
  if (bytes_.empty())
    Finish();
  else
    Show(kind, static_cast<std::uint32_t>(bytes_.size()));
}

std::uint32_t HFSPlusBackupMemoryBuffer::Read(void* buffer, ImageReadContext* /*context*/) {
  // A finished item shows kind 0, so a second Read raises. The buffer must hold chunkSize bytes,
  // since everything is copied at once.
  if (streamKind == 0 || !buffer) BackupError(CORVANE_HERE);
  std::memcpy(buffer, bytes_.data(), bytes_.size());
  // Only the shown kind and size are cleared; the bytes stay, so their count can still be
  // returned.
  Finish();
  return static_cast<std::uint32_t>(bytes_.size());
}

HFSPlusBackupExtentsArray::HFSPlusBackupExtentsArray(HFSPlusDriver& driver, std::uint32_t kind,
                                                     ExtentsDescriptorArray extents, std::uint64_t logicalSize,
                                                     std::uint32_t totalBlocks)
    : driver_(driver), kind_(kind), extents_(std::move(extents)), logicalSize_(logicalSize) {
  // The item stays finished unless every check below passes, and an empty fork leaves before any
  // of them.
  Finish();
  if (logicalSize_ == 0) return;
  const std::uint32_t blockSize = driver_.BlockSize();
  // Reads are made in whole blocks and have to be whole sectors, and a full piece has to be a
  // whole number of blocks. Blocks of 4,096 bytes fit 16 times; blocks of 131,072 are refused.
  if (blockSize % driver_.SectorSize() != 0 || kMaxPieceBytes % blockSize != 0) BackupError(CORVANE_HERE);
  if (extents_.TotalBlocks() != totalBlocks) Corrupted(CORVANE_HERE);
  // The product is taken in 64 bits, as a large fork's byte count does not fit in 32.
  if (logicalSize_ > std::uint64_t{totalBlocks} * blockSize) Corrupted(CORVANE_HERE);
  // A small fork asks for no more than its blocks: three blocks of 4,096 bytes show a size of
  // 12,288.
  Show(kind_, static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxPieceBytes, std::uint64_t{totalBlocks} * blockSize)),
       blockSize);
}

std::uint32_t HFSPlusBackupExtentsArray::Read(void* buffer, ImageReadContext* context) {
  if (streamKind == 0 || !buffer) BackupError(CORVANE_HERE);
  const std::uint64_t blockSize = driver_.BlockSize();
  const std::uint64_t perBlock = blockSize / driver_.SectorSize();
  // The position is a block index within the fork, and the run is what its extent still holds from
  // there on. An empty run before the end means the extents do not cover the fork.
  const BlockArea run = extents_.ExtractExtentPartByBlockIndex(static_cast<std::uint32_t>(delivered_));
  if (run.Empty()) Corrupted(CORVANE_HERE);
  // A piece never crosses an extent: with 4,096-byte blocks, extents of 20 and 5 blocks are read
  // as 16, 4 and 5 blocks.
  const std::uint64_t n = std::min<std::uint64_t>(run.Length(), chunkSize / blockSize);
  const std::uint64_t sector = driver_.BlockToSector(run.first);
  // Extents come from the volume, so the run has to end inside it before the device is read.
  // Sector 0 is refused too, as no fork can start there.
  if (sector == 0 || sector + n * perBlock > driver_.SectorCount()) Corrupted(CORVANE_HERE);
  const std::uint64_t start = delivered_ * blockSize;
  std::uint64_t bytes = 0;
  // Blocks allocated past the logical size are not read.
  if (start < logicalSize_) {
    // Whole blocks are read but only the logical part is counted: three 4,096-byte blocks holding
    // 10,000 bytes read 12,288 and answer 10,000.
    bytes = std::min(n * blockSize, logicalSize_ - start);
    driver_.ReadNoCache(buffer, sector, n * perBlock, perBlock, 0, context);
  }
  // Blocks past the logical size still count as delivered, so a Read can answer 0 while the item
  // stays open. It finishes only when all allocated blocks are passed.
  delivered_ += n;
  if (delivered_ == extents_.TotalBlocks()) Finish();
  return static_cast<std::uint32_t>(bytes);
}

HFSPlusBackupCompressedFile::HFSPlusBackupCompressedFile(HFSPlusDriver& driver, std::span<const std::uint8_t> record,
                                                         std::span<const std::uint8_t> header)
    : driver_(driver) {
  Finish();
  // The map loaded next is read through these extents, and so is each chunk later, so they have to
  // be set first.
  extents_ = ResourceForkExtents(driver_, record);
  const std::uint64_t size = UncompressedSize(header);
  LoadCompressedFileMap(driver_, extents_,
                        ViewOver<H::ConstCatalogFileView>(record.data()).ResourceFork().LogicalSize(), size, chunks_);
  // Leaves before the subtraction below, which would wrap for a size of 0. The chunk map has been
  // loaded by then, so a damaged one raises even for an empty file.
  if (size == 0) return;
  // Gives 1 to 65,536, never 0: a size of 100,000 leaves 34,464 for the second chunk, and a size
  // of 65,536 gives one full chunk.
  lastChunkLength_ = static_cast<std::uint32_t>((size - 1) % kCompressedChunkBytes + 1);
  Show(ChunkKind::kPlainStream, kCompressedChunkBytes);
}

std::uint32_t HFSPlusBackupCompressedFile::Read(void* buffer, ImageReadContext* /*context*/) {
  if (streamKind == 0 || !buffer || next_ >= chunks_.size()) BackupError(CORVANE_HERE);
  const CompressedChunk& chunk = chunks_[next_];
  // The work buffer is kept between Reads and resized to the compressed size, which differs from
  // chunk to chunk.
  work_.resize(chunk.size);
  ReadData(driver_, extents_, work_.data(), chunk.offset, chunk.size);
  const bool last = next_ + 1 == chunks_.size();
  // Each chunk but the last expands to the full 64 KiB, so the expected length follows from its
  // position alone.
  const std::uint32_t length = last ? lastChunkLength_ : kCompressedChunkBytes;
  Uncompress(buffer, length, work_.data(), work_.size());
  ++next_;
  if (last) Finish();
  return length;
}

void HFSPlusBackupObject::Append(std::unique_ptr<HFSPlusBackupedItem> item) {
  items_.push_back(std::move(item));
  // Only the first item changes what the chain shows. Later ones wait behind it and are examined
  // when Advance reaches them.
  if (items_.size() == 1) Advance();
}

void HFSPlusBackupObject::Advance() {
  while (!items_.empty()) {
    const HFSPlusBackupedItem& first = *items_.front();
    // The item's state is copied, not linked, so this has to run after each change to the first
    // item. Nested objects work the same way, because each shows the state of its own first item.
    Show(first.streamKind, first.chunkSize, first.chunkAlignment);
    if (streamKind != 0) return;
    items_.pop_front();
  }
  Finish();
}

std::uint32_t HFSPlusBackupObject::Read(void* buffer, ImageReadContext* context) {
  if (items_.empty()) BackupError(CORVANE_HERE);
  // The count is kept before Advance, which deletes the item once it has finished.
  const std::uint32_t n = items_.front()->Read(buffer, context);
  Advance();
  return n;
}

// ---------------------------------------------------------------------------
// The factory and the driver's hooks

FileSystemDriver::BackupObject* HFSPlusBackupObjectFactory::Create(std::uint32_t fileId, std::uint32_t options) {
  // A raise anywhere below frees the partly built object, because ownership passes to the caller
  // only at the release.
  std::vector<std::uint8_t> record = driver_.Catalog().FindByFileID(fileId);
  std::unique_ptr<HFSPlusBackupObject> object;
  if (CatalogFile::IsFolder(record)) {
    object = FolderObject(driver_, record);
  } else if (CatalogFile::IsHardLinkFile(record)) {
    // The link's own record is replaced by the indirect node's, so the times, mode, forks and
    // attributes are all taken from that node.
    object = FileObject(driver_, driver_.Catalog().FindIndirectNodeFileFor(fileId), options);
  } else if (CatalogFile::IsSymbolicLink(record)) {
    object = SymlinkObject(driver_, record);
  } else if (CatalogFile::IsDeviceNode(record)) {
    object = DeviceObject(driver_, record);
  } else if (CatalogFile::IsFile(record)) {
    // Tested last: hard links, symbolic links and device nodes are file records too, and would
    // otherwise be backed up as plain files.
    object = FileObject(driver_, record, options);
  } else {
    BackupError(CORVANE_HERE);
  }
  return object.release();
}

FileSystemDriver::BackupObject* HFSPlusDirectoryObject::Backup(FileSystemDriver::IteratorObject* entry,
                                                               std::uint32_t flags) {
  // Without an entry the folder itself is backed up.
  const std::uint64_t id = entry ? entry->InodeId() : folderId_;
  // The factory is only a temporary. The object it made refers to the driver, not to the factory,
  // so the driver has to outlive the backup.
  return HFSPlusBackupObjectFactory(*hfs_).Create(static_cast<std::uint32_t>(id), flags);
}

FileSystemDriver::BackupObject* HFSPlusFileObject::Backup(std::uint32_t flags) {
  // What is pending reaches the volume first, so the backup reads it there.
  Flush();
  return HFSPlusBackupObjectFactory(*driver_).Create(fileId_, flags);
}

}  // namespace hfsplus
