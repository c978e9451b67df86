// The ReFS version 3 driver object: the boot-sector, superblock and checkpoint
// checks that accept a volume, the container table and address translation,
// tree nodes with their checksums, and the tree walk.
#include "core/file/filesys/refs.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/codec/crc64.h"
#include "core/codec/refs/refs_codec.h"
#include "core/codec/refs/refs_tree.h"
#include "core/common/checksum.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/refs_internal.h"

namespace refs_layout = Codec::Refs;
using refs_internal::Corrupted;
using refs_internal::kDescCrc32c;
using refs_internal::kDescCrc64;
using refs_internal::kLabelKey;
using refs_internal::kVolumeInformation;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kMinimumVolume = 512 * kMiB;
// Volume sizes are checked as whole multiples of this, and dividing it by the cluster size gives
// clustersPerContainer.
constexpr std::uint64_t kContainerBytes = 64 * kMiB;
constexpr std::uint32_t kMinimumFsrsLength = 88;
constexpr std::uint8_t kMajorVersion = 3;
constexpr std::uint32_t kSelfReferenceBytes = refs_layout::kSelfReferenceBytes;
// Index of a root reference in the checkpoint's list of trees, as is the next constant.
constexpr std::uint32_t kObjectTableEntry = 0;
constexpr std::uint32_t kContainerTableEntry = 7;
constexpr std::size_t kBlockHeaderBytes = refs_layout::BlockHeaderView::kSize;
constexpr std::size_t kIndexHeaderBytes = refs_layout::IndexHeaderView::kSize;
constexpr std::size_t kIndexHeaderBytesV1 = refs_layout::IndexHeaderV1View::kSize;
constexpr std::size_t kMinimumBodyBytesV1 = 36;
constexpr std::size_t kMinimumBodyBytes = 44;
constexpr std::size_t kRowHeaderBytes = refs_layout::RowHeaderView::kSize;
constexpr std::size_t kExtentRecordBytes = refs_layout::ExtentRecordView::kSize;
constexpr std::uint64_t kUpcaseObject = 7;
// 65536 UTF-16 units of two bytes, one for every char16_t value.
constexpr std::size_t kUpcaseBytes = 0x20000;

// Orders a searched pair against a row's key, first number before second. The sign is that of
// searched minus row, as SearchRows expects: searching (0, 7) at a row keyed (0, 5) gives 1, so
// the search moves to later rows.
class TreeIDComparison : public ReFSDriver::Comparison {
 public:
  TreeIDComparison(std::uint64_t first, std::uint64_t second) : first_(first), second_(second) {}
  int operator()(std::span<const std::uint8_t> key) const override {
    if (key.size() < refs_layout::PairKeyView::kSize) Corrupted(CORVANE_HERE);
    const auto pair = Codec::ViewOver<refs_layout::ConstPairKeyView>(key.data());
    const std::uint64_t a = pair.First();
    const std::uint64_t b = pair.Second();
    if (first_ != a) return first_ > a ? 1 : -1;
    if (second_ != b) return second_ > b ? 1 : -1;
    return 0;
  }

 private:
  std::uint64_t first_;
  std::uint64_t second_;
};

// The same sign convention for keys that are one 64-bit number. Bytes behind that number are
// ignored; a shorter key raises the corruption error.
class QWordComparison : public ReFSDriver::Comparison {
 public:
  explicit QWordComparison(std::uint64_t value) : value_(value) {}
  int operator()(std::span<const std::uint8_t> key) const override {
    if (key.size() < refs_layout::NumberKeyView::kSize) Corrupted(CORVANE_HERE);
    const std::uint64_t k = Codec::ViewOver<refs_layout::ConstNumberKeyView>(key.data()).Value();
    return value_ == k ? 0 : (value_ > k ? 1 : -1);
  }

 private:
  std::uint64_t value_;
};

// The checksum of `bytes` by descriptor; `length` must belong to it.
std::uint64_t ComputeChecksum(std::span<const std::uint8_t> bytes, std::uint32_t descriptor, std::uint32_t length,
                              const Common::ErrorLocation& where) {
  // The descriptor and the length have to agree. Any other pair ends in Corrupted, which must not
  // return because the function has no value to give after it.
  if (descriptor == kDescCrc32c && length == 4) return Common::Crc32cUpdate(bytes.data(), bytes.size(), 0);
  if (descriptor == kDescCrc64 && length == 8) return Codec::Crc64(bytes);
  Corrupted(where);
}

}  // namespace

// ---------------------------------------------------------------------------
// Mounting

ReFSDriver::Reference ReFSDriver::ParseReference(std::span<const std::uint8_t> bytes) {
  // Ties the size that callers cut their spans to with the layout the view reads, so that neither
  // can change alone.
  static_assert(kReferenceBytes == refs_layout::ReferenceView::kSize);
  if (bytes.size() < kReferenceBytes) Corrupted(CORVANE_HERE);
  const auto view = Codec::ViewOver<refs_layout::ConstReferenceView>(bytes.data());
  Reference r;
  for (std::size_t i = 0; i < refs_layout::ReferenceView::kBlockCount; ++i) r.blocks[i] = view.Block(i);
  r.descriptor = view.Descriptor();
  r.length = view.Length();
  r.checksum = view.Checksum();
  return r;
}

// Mounts the volume in an order that later steps rely on. The boot sector gives the cluster
// geometry, which locates the superblock; that lists the checkpoints, and the newest valid one
// holds the tree roots. The container table has to be loaded before any tree with translated
// addresses, and the object table before FindTreeRoot can serve the label and the upcase table. A
// failed step throws, so no half-mounted driver exists.
ReFSDriver::ReFSDriver(Fdisk::SimpleDisk* device, std::uint64_t startSector, std::uint64_t sectorCount,
                       std::uint32_t cacheKey, const std::uint8_t* firstSector)
    : FileSystemDriverWindows(device, startSector, sectorCount, cacheKey) {
  std::vector<std::uint8_t> boot;
  if (!firstSector) {
    boot.resize(SectorSize());
    ReadNoCache(boot.data(), 0, 1, 1, 0);
    firstSector = boot.data();
  }
  CheckBootSector(firstSector);

  // Superblock: the copy at cluster count - 3, else the one at - 2.
  std::vector<std::uint8_t> super;
  bool found = false;
  // With 131072 clusters the copies tried are 131069 and then 131070. The second is read only when
  // the first fails its checks.
  for (std::uint64_t back : {3u, 2u}) {
    const std::uint64_t at = clusterCount - back;
    super = ReadCluster(at);
    if (CheckSelfReferenced(super, "SUPB", at, refs_layout::SuperBlockView::kSelfReferenceOffset, refs_layout::kSuperBlockRecordsFrom)) {
      found = true;
      break;
    }
  }
  if (!found) Corrupted(CORVANE_HERE);
  const std::uint32_t cb = ClusterBytes();
  const auto superBlock = Codec::ViewOver<refs_layout::ConstSuperBlockView>(super.data());
  const std::uint32_t listAt = superBlock.CheckpointListOffset();
  const std::uint32_t listCount = superBlock.CheckpointCount();
  // listAt > cb is tested before cb - listAt is formed, since the unsigned difference would wrap.
  // The product is taken in 64 bits so that a huge count cannot wrap into a small one.
  if (listAt < refs_layout::kSuperBlockRecordsFrom || listAt > cb || listCount < 2 || std::uint64_t{listCount} * 8 > cb - listAt)
    Corrupted(CORVANE_HERE);

  // The valid checkpoint with the greatest sequence number; a later equal one wins.
  std::vector<std::uint8_t> best;
  std::uint64_t bestSequence = 0;
  auto listed = [&](std::uint32_t i) {
    return Codec::ViewOver<refs_layout::ConstNumberKeyView>(super.data() + listAt + 8 * std::size_t{i}).Value();
  };
  // The whole list is checked before any checkpoint is read. An entry that is zero, or not below
  // the first superblock copy, rejects the volume, whereas a checkpoint that fails its own checks
  // below is merely passed over.
  for (std::uint32_t i = 0; i < listCount; ++i) {
    const std::uint64_t at = listed(i);
    if (at == 0 || at >= clusterCount - 3) Corrupted(CORVANE_HERE);
  }
  for (std::uint32_t i = 0; i < listCount; ++i) {
    const std::uint64_t at = listed(i);
    std::vector<std::uint8_t> checkpoint = ReadCluster(at);
    if (!CheckSelfReferenced(checkpoint, "CHKP", at, refs_layout::CheckpointView::kSelfReferenceOffset,
                             refs_layout::CheckpointView::kSize))
      continue;
    const std::uint64_t sequence = Codec::ViewOver<refs_layout::ConstCheckpointView>(checkpoint.data()).Sequence();
    // best.empty() lets the first valid checkpoint in even when its sequence number is 0. The
    // number was taken before the move, because the view reads the checkpoint's bytes.
    if (best.empty() || sequence >= bestSequence) {
      best = std::move(checkpoint);
      bestSequence = sequence;
    }
  }
  if (best.empty()) Corrupted(CORVANE_HERE);
  const auto checkpoint = Codec::ViewOver<refs_layout::ConstCheckpointView>(best.data());
  if (checkpoint.TreeReferenceCount() != refs_layout::kCheckpointTreeCount) Corrupted(CORVANE_HERE);
  // Offsets count from the start of the checkpoint cluster and may not point into its fixed
  // header. The Reference is a copy, so it does not depend on `best` afterwards.
  auto treeReference = [&](std::uint32_t entry) {
    const std::uint32_t at = checkpoint.TreeReferenceOffset(entry);
    if (at < refs_layout::CheckpointView::kSize || at > cb - kSelfReferenceBytes) Corrupted(CORVANE_HERE);
    return ParseReference(std::span(best).subspan(at, kReferenceBytes));
  };
  const Reference objects = treeReference(kObjectTableEntry);
  const Reference containers = treeReference(kContainerTableEntry);

  // This tree is read by physical cluster numbers, since it supplies the very table that Translate
  // needs. The object table on the next line is read through that table.
  LoadContainerTable(containers);
  objectTable = std::make_unique<BTreeIterator>(this, objects, false);
  LoadVolumeInformation();
  LoadUpcaseTable();
}

// Runs none of the version 3 mounting steps: no superblock, checkpoint or table is loaded here.
// Setting version_ to 1 makes FindTreeRoot and the embedded-root iterator choose the version 1
// layouts.
ReFSDriver::ReFSDriver(VersionOne, Fdisk::SimpleDisk* device, std::uint64_t startSector, std::uint64_t sectorCount,
                       std::uint32_t cacheKey)
    : FileSystemDriverWindows(device, startSector, sectorCount, cacheKey), version_(1) {}

ReFSDriver::~ReFSDriver() {
  // The iterator holds cached buffers: it goes before the cache does.
  objectTable.reset();
  ClearObjectMap();
}

// Turns a failed mount into the null answer that the factory contract asks for. Only Common::Error
// is caught, so something like std::bad_alloc passes on to the caller. On success the caller
// receives a newly allocated driver.
FileSystemDriver* ReFSDriver::Probe(const ProbeArguments& arguments) {
  try {
    return new ReFSDriver(arguments.device, arguments.startSector, arguments.sectorCount, arguments.cacheKey,
                          arguments.firstSector);
  } catch (const Common::Error&) {
    return nullptr;  // the volume is not a sound ReFS version 3 volume: the next driver may take it
  }
}

// Derives the geometry that ReadCluster, Translate and the superblock search depend on. For 512
// MiB with 512-byte sectors and 8 sectors per cluster: 1048576 sectors, 131072 clusters, 16384
// clusters per container, and 8 + 2 = 10 table slots.
void ReFSDriver::CheckBootSector(const std::uint8_t* boot) {
  const std::uint64_t sectors = CheckBootSectorCommon(boot, kMajorVersion);
  const std::uint32_t spc = Codec::ViewOver<Codec::Refs::ConstBootSectorView>(boot).SectorsPerCluster();
  if (!Codec::Refs::IsValidClusterSize(std::uint64_t{spc} * SectorSize())) Corrupted(CORVANE_HERE);
  sectorsPerCluster = spc;
  clusterCount = sectors / spc;
  clustersPerContainer = static_cast<std::uint32_t>(kContainerBytes / ClusterBytes());
  // The two extra slots are there because container numbers start at 2. LoadContainerTable fills
  // slots from 2 on, so slots 0 and 1 keep the 0 assigned here.
  containerCount = clusterCount / clustersPerContainer + 2;
  containerTable.assign(containerCount, 0);
}

// Checks the boot-sector fields against the expected major version and against the device, and
// returns the volume's sector count. It sets no field, which leaves the geometry to the caller.
std::uint64_t ReFSDriver::CheckBootSectorCommon(const std::uint8_t* boot, std::uint8_t version) {
  namespace layout = Codec::Refs;
  const auto head = Codec::ViewOver<layout::ConstBootSectorView>(boot);
  const std::uint32_t ss = SectorSize();
  if (std::memcmp(head.OemName().data(), layout::kOemName, sizeof layout::kOemName) != 0 ||
      std::memcmp(head.Signature().data(), layout::kFsrsSignature, sizeof layout::kFsrsSignature) != 0)
    Corrupted(CORVANE_HERE);
  const std::uint32_t length = head.FsrsLength();
  // The length decides how many bytes the checksum below covers, so it has to be confined to the
  // sector before it is used.
  if (length < kMinimumFsrsLength || length > ss) Corrupted(CORVANE_HERE);
  const std::uint64_t sectors = head.SectorCount();
  // Tested by division because the product on the next line could overflow 64 bits and wrap to a
  // plausible size.
  if (sectors > std::numeric_limits<std::uint64_t>::max() / ss) Corrupted(CORVANE_HERE);
  const std::uint64_t volumeBytes = sectors * ss;
  // The smallest accepted volume is 8 containers of 64 MiB. The sector count may be less than what
  // the device offers, but not more.
  if (volumeBytes < kMinimumVolume || volumeBytes % kContainerBytes != 0 || sectors > SectorCount())
    Corrupted(CORVANE_HERE);
  if (head.BytesPerSector() != ss) Corrupted(CORVANE_HERE);
  if (head.MajorVersion() != version) Corrupted(CORVANE_HERE);
  if (layout::BootSectorChecksum({boot, ss}, static_cast<std::uint16_t>(length)) != head.Checksum())
    Corrupted(CORVANE_HERE);
  return sectors;
}

// Takes a physical cluster number; no container translation is applied. The result is the caller's
// own copy, read past the cache.
std::vector<std::uint8_t> ReFSDriver::ReadCluster(std::uint64_t cluster) {
  std::vector<std::uint8_t> bytes(ClusterBytes());
  ReadNoCache(bytes.data(), cluster * sectorsPerCluster, sectorsPerCluster, 1, 0);
  return bytes;
}

// Checks a block that carries a reference to itself, as the superblock and checkpoints do. A
// mismatch mostly answers false instead of raising, so that the constructor can try the next copy.
// `offsetField` is where the locator of the self reference lies, and `minimumOffset` keeps that
// reference out of the fixed fields.
bool ReFSDriver::CheckSelfReferenced(const std::vector<std::uint8_t>& cluster, const char* signature,
                                     std::uint64_t number, std::uint32_t offsetField, std::uint32_t minimumOffset) {
  const std::uint32_t cb = ClusterBytes();
  const auto header = Codec::ViewOver<refs_layout::ConstBlockHeaderView>(cluster.data());
  if (std::memcmp(header.Signature().data(), signature, header.kSignatureSize) != 0 || header.BlockNumber() != number)
    return false;
  const auto locator = Codec::ViewOver<refs_layout::ConstLocatorView>(cluster.data() + offsetField);
  const std::uint32_t at = locator.Offset();
  if (locator.Length() != kSelfReferenceBytes || at < minimumOffset ||
      at > cb - kSelfReferenceBytes)
    return false;
  const Reference self = ParseReference(std::span(cluster).subspan(at, kReferenceBytes));
  // A self reference names one cluster, its own; the other three block slots must be empty.
  if (self.blocks[0] != number || self.blocks[1] != 0 || self.blocks[2] != 0 || self.blocks[3] != 0) return false;
  std::vector<std::uint8_t> copy = cluster;
  // The stored checksum lies inside the bytes it covers, so it was computed with the self
  // reference zeroed. The whole field is cleared, not just the checksum, and in a copy, because
  // the caller goes on to use the original.
  std::fill_n(copy.begin() + at, kSelfReferenceBytes, 0);
  if (self.descriptor == kDescCrc32c && self.length == 4)
    return self.checksum == Common::Crc32cUpdate(copy.data(), copy.size(), 0);
  if (self.descriptor == kDescCrc64 && self.length == 8) return self.checksum == Codec::Crc64(copy);
  return false;
}

// Fills containerTable by walking the rows in order. The keys must run (2, 0), (3, 0) and so on up
// to containerCount - 1, without gap or repeat, so the running number serves as both the expected
// key and the slot.
void ReFSDriver::LoadContainerTable(const Reference& root) {
  BTreeIterator table(this, root, true);
  std::uint64_t expected = 2;
  while (std::optional<Row> row = table.Next()) {
    if (expected >= containerCount) Corrupted(CORVANE_HERE);  // a row past the last container
    if (row->key.size() != refs_layout::PairKeyView::kSize) Corrupted(CORVANE_HERE);
    const auto key = Codec::ViewOver<refs_layout::ConstPairKeyView>(row->key.data());
    if (key.First() != expected || key.Second() != 0) Corrupted(CORVANE_HERE);
    if (row->value.size() < refs_layout::ContainerTailView::kSize) Corrupted(CORVANE_HERE);
    // The fields sit at the end of the value, so they are located from its end and the value's
    // length may vary.
    const auto tail =
        Codec::ViewOver<refs_layout::ConstContainerTailView>(row->value.data() + row->value.size() - refs_layout::ContainerTailView::kSize);
    const std::uint64_t start = tail.Start();
    const std::uint64_t second = tail.Second();
    // A container starts on a container boundary inside the volume. Translate adds the offset
    // within the container to this start without checking the sum, so it relies on this test.
    if (start >= clusterCount || start % clustersPerContainer != 0 || second % clustersPerContainer != 0)
      Corrupted(CORVANE_HERE);
    containerTable[expected++] = start;
  }
  // Too few rows would leave slots at 0, and Translate would then send their blocks to the start
  // of the volume.
  if (expected != containerCount) Corrupted(CORVANE_HERE);
}

void ReFSDriver::LoadVolumeInformation() {
  BTreeIterator info(this, FindTreeRoot(kVolumeInformation), false);
  // A volume without a label row still mounts, with volumeLabel left as it was. A missing
  // volume-information tree, by contrast, raises in FindTreeRoot and fails the mount.
  if (std::optional<Row> row = info.Find(QWordComparison(kLabelKey))) {
    volumeLabel = Codec::LoadUtf16Le(row->value.data(), row->value.size() / 2);
  }
}

// Joins the values of consecutive rows until 65536 units are gathered. Rows must be numbered 0, 1,
// 2 and so on; if they run out before the table is full, the volume is rejected.
void ReFSDriver::LoadUpcaseTable() {
  BTreeIterator rows(this, FindTreeRoot(kUpcaseObject), false);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kUpcaseBytes);
  for (std::uint32_t number = 0; bytes.size() < kUpcaseBytes; ++number) {
    std::optional<Row> row = rows.Next();
    if (!row || row->key.size() != refs_layout::RowNumberKeyView::kSize ||
        Codec::ViewOver<refs_layout::ConstRowNumberKeyView>(row->key.data()).Value() != number)
      Corrupted(CORVANE_HERE);
    // Rows 0 and 1 have their numbers checked like the rest, but their values are not part of the
    // table.
    if (number < 2) continue;
    // The last row may hold more than is still needed; the surplus is dropped so that the table
    // has exactly kUpcaseBytes bytes.
    const std::size_t take = std::min(row->value.size(), kUpcaseBytes - bytes.size());
    bytes.insert(bytes.end(), row->value.begin(), row->value.begin() + static_cast<std::ptrdiff_t>(take));
  }
  const std::u16string units = Codec::LoadUtf16Le(bytes.data(), kUpcaseBytes / 2);
  upcaseTable.assign(units.begin(), units.end());
}

// ---------------------------------------------------------------------------
// Volume requests

void ReFSDriver::GetSizes(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) {
  if (total) *total = clusterCount * ClusterBytes();
  if (free) *free = 0;
  if (available) *available = 0;
}

// `size` counts char16_t units and includes the terminator. A long label is cut: with size 4,
// "Data" comes out as "Dat" and a zero. The test for 0 must come first because size - 1 is
// unsigned.
void ReFSDriver::GetVolumeLabel(char16_t* buffer, std::uint32_t size) {
  if (!buffer || size == 0) return;
  const std::size_t n = std::min<std::size_t>(volumeLabel.size(), size - 1);
  std::copy_n(volumeLabel.data(), n, buffer);
  buffer[n] = 0;
}

// Compares unit by unit after upcasing, and a name that is a prefix of the other sorts before it.
// A null pointer or an identifier of another type counts as the empty name, so it sorts before
// every non-empty one.
int ReFSDriver::CompareNames(const file_identifier* a, const file_identifier* b) {
  const auto* x = dynamic_cast<const the_identifier*>(a);
  const auto* y = dynamic_cast<const the_identifier*>(b);
  const char16_t* p = x ? x->Name() : u"";
  const char16_t* q = y ? y->Name() : u"";
  for (;; ++p, ++q) {
    if (*p == 0 || *q == 0) return *p == *q ? 0 : (*p == 0 ? -1 : 1);
    const int d = int{Upcase(*p)} - int{Upcase(*q)};
    if (d != 0) return d;
  }
}

FileSystemDriver::DirectoryObject* ReFSDriver::OpenDirById(std::uint64_t id) { return new ReFSDirectory(this, id); }

FileSystemDriver::FileObject* ReFSDriver::MakeFile(std::span<const std::uint8_t> stream, std::uint64_t) {
  return new ReFSFile(this, stream);
}

// Looks up an object's row under the key (0, objectId) and returns its root reference by value,
// which stays usable when the row's bytes go. The search moves the shared objectTable iterator, so
// a walk over that iterator cannot continue across this call. An unknown id raises FileNotFound,
// not the corruption error.
ReFSDriver::Reference ReFSDriver::FindTreeRoot(std::uint64_t objectId) {
  std::optional<Row> row = objectTable->Find(TreeIDComparison(0, objectId));
  if (!row) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  if (version_ == 1) {
    // Version 1: the value starts with the object's 24-byte root reference.
    if (row->value.size() < 24) Corrupted(CORVANE_HERE);
    return ChildReference(row->value.first(24));
  }
  if (row->value.size() < 80) Corrupted(CORVANE_HERE);
  return ParseReference(row->value.subspan(32, kReferenceBytes));
}

// Maps a block number to a cluster on the volume. Physical numbers are only range-checked. Others
// split into a quotient and an offset within the container, and the quotient must be even, half of
// it being the slot. With 16384 clusters per container, block 65541 gives quotient 4, slot 2 and
// offset 5, hence containerTable[2] + 5.
std::uint64_t ReFSDriver::Translate(std::uint64_t block, bool physical) const {
  if (physical) {
    if (block >= clusterCount) Corrupted(CORVANE_HERE);
    return block;
  }
  const std::uint64_t q = block / clustersPerContainer;
  if (q % 2 != 0 || q / 2 >= containerCount) Corrupted(CORVANE_HERE);
  return containerTable[q / 2] + block % clustersPerContainer;
}

// Gives `count` sectors through the cache where it can. `copy` has to come in empty: callers take
// a non-empty `copy` as the sign that the data are there and not in the returned buffer.
FileSystemDriver::Buffer ReFSDriver::ReadSectors(std::uint64_t sector, std::uint64_t count,
                                                 std::vector<std::uint8_t>& copy) {
  Buffer buffer = GetBuffer(sector, count);
  if (buffer.Count() >= count) return buffer;
  // A shorter buffer starts here (cached for another use): read a copy.
  copy.resize(count * SectorSize());
  ReadNoCache(copy.data(), sector, count, 1, 0);
  // The buffer is returned even though it is too short, so that the caller still holds a buffer
  // whose address can be compared with the data.
  return buffer;
}

namespace {

// What the tail behind a buffer's sectors remembers: the checksum length
// and data size it was computed for, and the value. It lives in memory
// only, in the machine's own order.
struct RememberedSum {
  std::uint8_t length;
  std::uint32_t size;
  std::uint64_t value;
};
// One byte, three of padding, four for the size and eight for the value: the full 16 bytes copied
// to and from the tail.
static_assert(sizeof(RememberedSum) == 16);

}  // namespace

// Returns the checksum of the data, taking it from the buffer's tail when it was computed before.
// What is remembered is the computed value, not the expected one, so the caller's comparison with
// its reference stays meaningful on every load.
std::uint64_t ReFSDriver::RememberedChecksum(const Buffer& buffer, std::span<const std::uint8_t> data,
                                             std::uint32_t descriptor, std::uint32_t length) {
  // The tail lies after the buffer's own sectors; it describes the data only
  // when the data are those sectors from their start (not a copy).
  const bool own = data.data() == buffer.Data() && data.size() <= buffer.Bytes().size();
  std::uint8_t* tail = buffer.Data() + buffer.Bytes().size();
  RememberedSum memo{};
  if (own) std::memcpy(&memo, tail, sizeof memo);
  // The size must match because the same buffer can be asked for a different number of bytes. The
  // descriptor need not be stored: length 4 goes with CRC-32C and length 8 with CRC-64, so the
  // length tells them apart.
  if (own && memo.length == length && memo.size == data.size() &&
      ((descriptor == kDescCrc32c && length == 4) || (descriptor == kDescCrc64 && length == 8)))
    return memo.value;
  // An unsupported descriptor raises here, before anything is written to the tail.
  const std::uint64_t value = ComputeChecksum(data, descriptor, length, CORVANE_HERE);
  if (own) {
    memo = {static_cast<std::uint8_t>(length), static_cast<std::uint32_t>(data.size()), value};
    std::memcpy(tail, &memo, sizeof memo);
  }
  return value;
}

// ---------------------------------------------------------------------------
// Tree nodes

void ReFSDriver::BTreeIterator::Node::Open(const std::uint8_t* at, std::size_t bytes, int version) {
  // The two versions differ in the index header's size and in the width of row offsets. All
  // offsets in the header count from the header itself, that is from `at`.
  const std::size_t headerBytes = version == 1 ? kIndexHeaderBytesV1 : kIndexHeaderBytes;
  index = at;
  indexBytes = bytes;
  offsetMask = version == 1 ? 0xFFFFFFFF : 0xFFFF;
  if (bytes < headerBytes) Corrupted(CORVANE_HERE);
  std::uint32_t keyEnd = 0;
  // A generic lambda because the two header views are different types with the same accessors.
  auto take = [&](const auto& header) {
    rowStart = header.RowStart();
    rowEnd = header.RowEnd();
    keyStart = header.KeyStart();
    count = header.KeyCount();
    keyEnd = header.KeyEnd();
  };
  if (version == 1)
    take(Codec::ViewOver<refs_layout::ConstIndexHeaderV1View>(at));
  else
    take(Codec::ViewOver<refs_layout::ConstIndexHeaderView>(at));
  // Establishes the layout that the row accessors rely on: header, rows, then the key index, all
  // inside the block. The index has four bytes per row, so 3 rows need 12 bytes between keyStart
  // and keyEnd. Once this holds, i < count is enough to read an index entry.
  if (rowStart < headerBytes || rowEnd < rowStart || keyStart < rowEnd || keyEnd < keyStart ||
      keyEnd > bytes || std::uint64_t{count} * 4 > keyEnd - keyStart)
    Corrupted(CORVANE_HERE);
  position = 0;
}

std::uint32_t ReFSDriver::BTreeIterator::Node::RowOffset(std::uint32_t i) const {
  if (i >= count) Corrupted(CORVANE_HERE);
  // With the 16-bit mask an entry of 0x00010030 gives offset 0x30; version 1 keeps all 32 bits.
  return Codec::ViewOver<refs_layout::ConstKeyIndexEntryView>(index + keyStart + 4 * std::size_t{i}).RowOffset() & offsetMask;
}

// Builds a row whose spans point into the node's memory, so they last no longer than the node
// does. The iterator may drop nodes on its next move; copy what must survive it.
ReFSDriver::Row ReFSDriver::BTreeIterator::Node::GetRow(std::uint32_t i) const {
  const std::uint32_t at = RowOffset(i);
  if (at < rowStart || std::uint64_t{at} + kRowHeaderBytes > rowEnd) Corrupted(CORVANE_HERE);
  const std::uint8_t* row = index + at;  // within the block: rowEnd is
  const auto header = Codec::ViewOver<refs_layout::ConstRowHeaderView>(row);
  const std::uint32_t size = header.Size();
  const std::uint16_t keyAt = header.KeyOffset();
  const std::uint16_t keySize = header.KeySize();
  const std::uint16_t valueAt = header.ValueOffset();
  const std::uint32_t valueSize = header.ValueSize();
  // The row must end by rowEnd, and key and value must lie behind the row header and within the
  // row. The value's sum is widened to 64 bits because its size is a full 32-bit number, while two
  // 16-bit numbers fit in 32.
  if (size < kRowHeaderBytes || size > rowEnd - at || keyAt < kRowHeaderBytes ||
      std::uint32_t{keyAt} + keySize > size || valueAt < kRowHeaderBytes ||
      std::uint64_t{valueAt} + valueSize > size)
    Corrupted(CORVANE_HERE);
  return Row{{row + keyAt, keySize}, {row + valueAt, valueSize}, header.Flags()};
}

// Extent leaves hold records with their own length field in place of rows with key and value. The
// test that the row area can hold one record comes before the subtraction from rowEnd, which would
// otherwise wrap.
std::span<const std::uint8_t> ReFSDriver::BTreeIterator::Node::GetExtentRecord(std::uint32_t i) const {
  const std::uint32_t at = RowOffset(i);
  if (at < rowStart || rowEnd - rowStart < kExtentRecordBytes || at > rowEnd - kExtentRecordBytes)
    Corrupted(CORVANE_HERE);
  const std::uint16_t length = Codec::ViewOver<refs_layout::ConstExtentRecordView>(index + at).Length();
  if (length < kExtentRecordBytes || length > rowEnd - at) Corrupted(CORVANE_HERE);
  return {index + at, length};
}

// The last row's flag decides for the whole node, and an empty node counts as a leaf. The
// iterators ask this before they know what the rows are, so in an extent leaf the same bytes of
// the last record are read as row flags.
bool ReFSDriver::BTreeIterator::Node::IsBranchNode() const {
  if (count == 0) return false;
  const std::uint32_t at = RowOffset(count - 1);
  if (at < rowStart || std::uint64_t{at} + kRowHeaderBytes > rowEnd) Corrupted(CORVANE_HERE);
  return (Codec::ViewOver<refs_layout::ConstRowHeaderView>(index + at).Flags() & refs_layout::kBranchRow) != 0;
}

void ReFSDriver::BTreeIterator::Node::OpenBody(const std::uint8_t* body, std::size_t bytes, int version) {
  const std::size_t header = version == 1 ? kIndexHeaderBytesV1 : kIndexHeaderBytes;
  // The size is settled first because bytes - header below is unsigned and would wrap for a body
  // that is too short.
  if (bytes < (version == 1 ? kMinimumBodyBytesV1 : kMinimumBodyBytes)) Corrupted(CORVANE_HERE);
  const std::uint32_t h = Codec::ViewOver<refs_layout::ConstNodeBodyView>(body).IndexHeaderOffset();
  if (h < 8 || h > bytes - header) Corrupted(CORVANE_HERE);
  Open(body + h, bytes - h, version);
}

// A branch row's value must be exactly one reference; extra bytes are refused as well as missing
// ones.
ReFSDriver::Reference ReFSDriver::ChildReference(std::span<const std::uint8_t> value) {
  if (value.size() != kReferenceBytes) Corrupted(CORVANE_HERE);
  return ParseReference(value);
}

// Reads a node of one to four clusters, verifies it against the reference and opens its index. The
// parent's reference supplies both the block number and the checksum, so a stale or misplaced
// block is caught before any row is read.
std::unique_ptr<ReFSDriver::BTreeIterator::Node> ReFSDriver::LoadNode(const Reference& ref, bool physical,
                                                                      std::uint64_t) {
  ReFSDriver* driver = this;
  std::uint32_t n = 1;
  // The last non-zero slot sets the length, and the loop below refuses a zero before it. {10, 11,
  // 0, 0} is two clusters; {10, 0, 12, 0} counts as three and fails at the second; all zeros count
  // as one and fail at the first.
  for (std::uint32_t i = 0; i < 4; ++i)
    if (ref.blocks[i] != 0) n = i + 1;
  std::uint64_t clusters[4] = {0, 0, 0, 0};
  bool consecutive = true;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (ref.blocks[i] == 0) Corrupted(CORVANE_HERE);
    clusters[i] = driver->Translate(ref.blocks[i], physical);
    // Judged on the untranslated numbers, yet one contiguous read follows. That holds because
    // blocks running past a container's end reach an odd quotient, which Translate refuses, so
    // accepted neighbours share a container.
    if (ref.blocks[i] != ref.blocks[0] + i) consecutive = false;
  }
  const std::uint32_t cb = driver->ClusterBytes();
  const std::uint32_t spc = driver->sectorsPerCluster;
  const std::size_t nodeBytes = std::size_t{n} * cb;
  auto node = std::make_unique<ReFSDriver::BTreeIterator::Node>();
  const std::uint8_t* data = nullptr;
  if (consecutive) {
    node->buffer = driver->ReadSectors(clusters[0] * spc, std::uint64_t{n} * spc, node->owned);
    data = node->owned.empty() ? node->buffer.Data() : node->owned.data();
  } else {
    node->owned.resize(nodeBytes);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::vector<std::uint8_t> copy;
      FileSystemDriver::Buffer b = driver->ReadSectors(clusters[i] * spc, spc, copy);
      std::memcpy(node->owned.data() + std::size_t{i} * cb, copy.empty() ? b.Data() : copy.data(), cb);
      // Moved after the copy, since `b` supplies the bytes. The node keeps this buffer because
      // RememberedChecksum needs one to compare addresses with, even when the data were assembled
      // elsewhere.
      if (i == 0) node->buffer = std::move(b);
    }
    data = node->owned.data();
  }
  const auto header = Codec::ViewOver<refs_layout::ConstBlockHeaderView>(data);
  // The header carries the untranslated block number, so it is compared with the reference and not
  // with the cluster that was read.
  if (std::memcmp(header.Signature().data(), "MSB+", header.kSignatureSize) != 0 || header.BlockNumber() != ref.blocks[0])
    Corrupted(CORVANE_HERE);
  const std::uint64_t sum =
      driver->RememberedChecksum(node->buffer, {data, nodeBytes}, ref.descriptor, ref.length);
  if (sum != ref.checksum) Corrupted(CORVANE_HERE);
  node->OpenBody(data + kBlockHeaderBytes, nodeBytes - kBlockHeaderBytes);
  return node;
}

namespace {

// The binary search over a node's rows [0, count - 1]: `order(i)` is positive
// when the searched key lies after row i, negative before, 0 at it. The
// answer is the first row not before the key, or the last row.
template <typename Order>
std::uint32_t SearchRows(std::uint32_t count, Order order) {
  // `count` must not be 0, or hi would wrap. With keys 2, 5, 9, a search for 6 tests 5 and ends at
  // 9; a search for 12 ends there too, without having tested it. Callers in a leaf must therefore
  // compare the answer once more.
  std::uint32_t lo = 0;
  std::uint32_t hi = count - 1;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const int c = order(mid);
    if (c == 0) return mid;
    if (c > 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

}  // namespace

// Loads the root at once, so a damaged root raises here. It stays at the bottom of the stack for
// the iterator's whole life.
ReFSDriver::BTreeIterator::BTreeIterator(ReFSDriver* driver, const Reference& root, bool physical,
                                         std::uint64_t treeId)
    : driver_(driver), physical_(physical), treeId_(treeId) {
  stack_.push_back(driver->LoadNode(root, physical, treeId));
}

ReFSDriver::BTreeIterator::BTreeIterator(ReFSDriver* driver, std::span<const std::uint8_t> value,
                                         std::uint64_t treeId)
    : driver_(driver), physical_(false), treeId_(treeId) {
  // An embedded root: the index-header offset at the value's start, then the
  // header and its rows; copied from the header to the end of the key index.
  if (value.size() < refs_layout::NodeBodyView::kSize) Corrupted(CORVANE_HERE);
  const std::uint32_t h = Codec::ViewOver<refs_layout::ConstNodeBodyView>(value.data()).IndexHeaderOffset();
  const int version = driver->Version();
  const std::size_t header = version == 1 ? kIndexHeaderBytesV1 : kIndexHeaderBytes;
  // h is compared with the size before the subtraction, which would wrap for an offset past the
  // end.
  if (h > value.size() || value.size() - h < header) Corrupted(CORVANE_HERE);
  const std::uint32_t keyEnd =
      version == 1 ? Codec::ViewOver<refs_layout::ConstIndexHeaderV1View>(value.data() + h).KeyEnd()
                   : Codec::ViewOver<refs_layout::ConstIndexHeaderView>(value.data() + h).KeyEnd();
  if (keyEnd > value.size() - h) Corrupted(CORVANE_HERE);
  auto node = std::make_unique<Node>();
  // Copying frees the iterator from the storage behind `value`. At least the header's size is
  // taken, even if keyEnd is smaller, so that Open can read the header; its own checks then reject
  // such a node.
  node->owned.assign(value.begin() + h, value.begin() + h + std::max<std::size_t>(keyEnd, header));
  node->Open(node->owned.data(), node->owned.size(), version);
  stack_.push_back(std::move(node));
}

ReFSDriver::BTreeIterator::~BTreeIterator() = default;

// Drops everything below the root without reading the root again. Rows handed out from the dropped
// nodes become invalid.
void ReFSDriver::BTreeIterator::Reset() {
  stack_.resize(1);
  stack_[0]->position = 0;
}

// The depth limit, which counts the root, also ends the descent in a damaged tree whose nodes
// refer back to one another. Growing the stack moves the pointers but not the nodes, so references
// to a node stay valid.
void ReFSDriver::BTreeIterator::PushChild(const Row& row) {
  const Reference child = driver_->ChildReference(row.value);
  if (stack_.size() >= kMaxTreeDepth) Corrupted(CORVANE_HERE);
  stack_.push_back(driver_->LoadNode(child, physical_, treeId_));
}

// Descends from the root with one binary search per level. A branch row's key acts as the upper
// bound of its child, so the first row not before the key leads to the right child; a key beyond
// all rows goes to the last one.
std::optional<ReFSDriver::Row> ReFSDriver::BTreeIterator::Find(const Comparison& compare) {
  Reset();
  for (;;) {
    Node& node = *stack_.back();
    if (node.count == 0) return std::nullopt;
    const std::uint32_t lo = SearchRows(node.count, [&](std::uint32_t i) { return compare(node.GetRow(i).key); });
    // Set on each level so that Next can carry on from here: first with the rows after the landing
    // row, then with the parent's next child.
    node.position = lo + 1;
    const Row row = node.GetRow(lo);
    if (node.IsBranchNode()) {
      PushChild(row);
      continue;
    }
    // SearchRows gives the nearest row, not a match, so equality is tested again.
    if (compare(row.key) == 0) return row;
    return std::nullopt;
  }
}

// A depth-first walk in index order. The position advances before the descent, so when a finished
// child is popped its parent goes on with the next row. Empty leaves are passed over, and once the
// root is finished further calls keep returning nothing.
std::optional<ReFSDriver::Row> ReFSDriver::BTreeIterator::Step(bool extentLeaves) {
  for (;;) {
    Node& node = *stack_.back();
    if (node.position < node.count) {
      const std::uint32_t i = node.position++;
      if (node.IsBranchNode()) {
        PushChild(node.GetRow(i));
        continue;
      }
      // A record has no key; the whole record travels as the row's value, from where NextRecord
      // takes it.
      if (extentLeaves) return Row{{}, node.GetExtentRecord(i), 0};
      return node.GetRow(i);
    }
    if (stack_.size() == 1) return std::nullopt;
    stack_.pop_back();
  }
}

std::optional<ReFSDriver::Row> ReFSDriver::BTreeIterator::Next() { return Step(false); }

std::optional<ReFSDriver::Row> ReFSDriver::BTreeIterator::FindExact(std::span<const std::uint8_t> key) {
  return FindEither(key, key);
}

// Finds a row by plain byte equality, scanning all rows from the first, so it needs no knowledge
// of the key order but costs a full walk on a miss. Reset drops nodes before the keys are
// compared: neither key may point into this iterator's own rows.
std::optional<ReFSDriver::Row> ReFSDriver::BTreeIterator::FindEither(std::span<const std::uint8_t> key1,
                                                                     std::span<const std::uint8_t> key2) {
  Reset();
  auto same = [](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  };
  while (std::optional<Row> row = Next())
    if (same(row->key, key1) || same(row->key, key2)) return row;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Extent trees

std::optional<std::span<const std::uint8_t>> ReFSDriver::ExtentBTreeIterator::FindCluster(std::uint64_t cluster) {
  // The same descent as Find, but the rows are ranges of clusters and the leaves hold extent
  // records.
  Reset();
  for (;;) {
    Node& node = *stack_.back();
    if (node.count == 0) return std::nullopt;
    if (node.IsBranchNode()) {
      // A branch row's key: two numbers whose sum - 1 is the child's last cluster.
      const std::uint32_t lo = SearchRows(node.count, [&](std::uint32_t i) {
        const Row row = node.GetRow(i);
        if (row.key.size() != refs_layout::PairKeyView::kSize) Corrupted(CORVANE_HERE);
        const auto run = Codec::ViewOver<refs_layout::ConstPairKeyView>(row.key.data());
        // A run of 20 from cluster 100 gives 119: a search for 119 takes this child, a search for
        // 120 a later one if there is any.
        const std::uint64_t last = run.First() + run.Second() - 1;
        return cluster == last ? 0 : (cluster < last ? -1 : 1);
      });
      node.position = lo + 1;
      PushChild(node.GetRow(lo));
      continue;
    }
    // Where the cluster lies against a record's [first, first + count).
    auto side = [&](std::span<const std::uint8_t> record) {
      const auto extent = Codec::ViewOver<refs_layout::ConstExtentRecordView>(record.data());
      const std::uint64_t first = extent.FirstCluster();
      const std::uint64_t count = extent.ClusterCount();
      // The difference is formed only once cluster >= first is known, and first + count, which
      // could overflow, is never computed. For 20 clusters from 100, cluster 119 gives 19 and lies
      // inside, 120 lies after. A record with a count of 0 matches nothing.
      return cluster < first ? -1 : (cluster - first >= count ? 1 : 0);
    };
    const std::uint32_t lo = SearchRows(node.count, [&](std::uint32_t i) { return side(node.GetExtentRecord(i)); });
    node.position = lo + 1;
    const std::span<const std::uint8_t> record = node.GetExtentRecord(lo);
    // The nearest record may still not hold the cluster, as when it falls in a gap between two
    // extents; the answer is then nothing, not an error.
    if (side(record) != 0) return std::nullopt;
    return record;
  }
}

// Goes on after the record where FindCluster landed, or from the first one after a Reset. The
// returned bytes belong to the current node and may go with the next move.
std::optional<std::span<const std::uint8_t>> ReFSDriver::ExtentBTreeIterator::NextRecord() {
  std::optional<Row> row = Step(true);
  if (!row) return std::nullopt;
  return row->value;
}

// Packs two numbers into one 64-bit id: `a` in the low k bits, `b` above it, and k / 4 in the top
// four bits so that the split can be found again. For a = 0x701 and b = 5, k is 12 and the id is
// 0x3000000000005701. The answer is 0 when the two do not fit in 60 bits, and also when both are
// 0.
std::uint64_t ComposeInodeId(std::uint64_t a, std::uint64_t b) {
  std::uint32_t k = 0;
  if (a != 0) {
    // k grows in steps of four until `a` fits. The loop's limit keeps the shift below 64, and a
    // value using any of the top four bits leaves with k = 64 and is refused.
    k = 4;
    while (k <= 60 && (a >> k) != 0) k += 4;
    if (k > 60) return 0;
  }
  // `b` has the 60 - k bits that `a` leaves; with k = 12 that is 48. At k = 60 no room remains, so
  // `b` must be 0.
  if (k < 60 && (b >> (60 - k)) != 0) return 0;
  if (k == 60 && b != 0) return 0;
  return a | (k < 64 ? b << k : 0) | (std::uint64_t{k / 4} << 60);
}
