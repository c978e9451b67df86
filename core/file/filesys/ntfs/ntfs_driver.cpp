/*
 * Mounts an NTFS volume and answers volume-wide questions: version, label, sizes, name order, and
 * which records are filtered. Probe tries to construct the driver; the constructor checks the boot
 * sector against the device, stores the geometry, then brings up the MFT, the record cache and the
 * tables read through that cache, in that order. The attribute definitions and the upper-case
 * table are checked as they load, so a damaged one fails the mount. Records opened from the cache
 * have to be released, by a RecordHold or by hand. Teardown runs in the opposite order and ends
 * with a flush.
 */
#include "core/file/filesys/ntfs/ntfs_driver.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/codec/le.h"
#include "core/file/dir.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_bitmap.h"
#include "core/file/filesys/ntfs/ntfs_directory.h"
#include "core/file/filesys/ntfs/ntfs_objid.h"
#include "core/file/filesys/ntfs/ntfs_reparse.h"
#include "core/file/filesys/ntfs/ntfs_secure.h"

namespace ntfs {

namespace codec = Codec::Ntfs;
using Codec::ViewOver;
using Codec::LoadUtf16Le;

namespace {

using filesys::Corrupted;

// The whole unnamed $DATA of a system file, at most `limit` bytes.
std::vector<std::uint8_t> ReadSystemData(NTFSDriver& driver, std::uint64_t record, std::uint64_t limit) {
  RecordHold file(driver, driver.RecordCache().Open(record));
  AttributeHold data(*file, file->FindAttribute(codec::kData, u""));
  if (!data) Corrupted(CORVANE_HERE);
  const std::uint64_t size = data->Size();
  // The size comes from the volume, so it is checked before it decides an allocation.
  if (size > limit) Corrupted(CORVANE_HERE);
  std::vector<std::uint8_t> bytes(size);
  if (data->Read(0, size, bytes.data()) != size) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  return bytes;
}

}  // namespace

// ---------------------------------------------------------------------------
// $UpCase

UpcaseTable::UpcaseTable(std::vector<char16_t> table) : table_(std::move(table)) {
  if (table_.empty()) Corrupted(CORVANE_HERE);
  for (std::size_t i = 0; i < table_.size(); ++i) {
    // For example, entry 0x61 holds 0x41, and entry 0x41 must then hold 0x41 itself. This makes
    // folding idempotent: folding a name twice gives the same result as folding it once.
    const char16_t upper = table_[i];
    // An upper-case form is its own upper case.
    if (upper != i && (upper >= table_.size() || table_[upper] != upper)) Corrupted(CORVANE_HERE);
    if (i < 0x80) {
      const char16_t ascii = (i >= u'a' && i <= u'z') ? static_cast<char16_t>(i - 0x20) : static_cast<char16_t>(i);
      if (upper != ascii) Corrupted(CORVANE_HERE);
    }
    // Only unit 0 may fold to 0; otherwise a real character would compare equal to a terminator.
    if (i > 0 && upper == 0) Corrupted(CORVANE_HERE);
  }
}

UpcaseTable UpcaseTable::Read(NTFSDriver& driver) {
  const auto bytes = ReadSystemData(driver, codec::kUpCaseRecord, kMaxUpcaseBytes);
  // The table is an array of 16-bit units, so an odd byte count cannot be a whole table.
  if (bytes.size() % 2 != 0) Corrupted(CORVANE_HERE);
  std::vector<char16_t> table(bytes.size() / 2);
  LoadUtf16Le(bytes.data(), table.size(), table.data());
  return UpcaseTable(std::move(table));
}

// Compares 16-bit units by value, not by locale or code point, and a name that is a prefix of the
// other sorts first. "B" against "a" gives 1 when folded (0x42 against 0x41) but -1 when exact
// (0x42 against 0x61).
int FileNamesCollator::CompareNames(std::u16string_view a, std::u16string_view b, bool exact) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t x = exact ? a[i] : table_.Upcase(a[i]);
    const char16_t y = exact ? b[i] : table_.Upcase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// ---------------------------------------------------------------------------
// $AttrDef

AttrDefTable::AttrDefTable(std::span<const std::uint8_t> value) {
  for (std::size_t at = 0; at < value.size(); at += kAttrDefEntryBytes) {
    // A partial entry at the tail is damage, unless the end entry was met before it and stopped
    // the loop.
    if (value.size() - at < kAttrDefEntryBytes) Corrupted(CORVANE_HERE);
    const auto e = Codec::ViewOver<codec::ConstAttrDefEntryView>(value.data() + at);
    AttrDefEntry entry;
    for (std::size_t i = 0; i < codec::AttrDefEntryView::kNameUnitCount; ++i) {
      const char16_t unit = static_cast<char16_t>(e.NameUnit(i));
      // The name field has a fixed width; a shorter name ends at its first zero unit, and one that
      // fills the field has no terminator.
      if (unit == 0) break;
      entry.name.push_back(unit);
    }
    entry.type = e.Type();
    entry.displayRule = e.DisplayRule();
    entry.collationRule = e.CollationRule();
    entry.flags = e.Flags();
    entry.minimumSize = e.MinimumSize();
    entry.maximumSize = e.MaximumSize();
    // A $BITMAP holds at least 8 bytes whatever the table says.
    if (entry.type == codec::kBitmap && entry.minimumSize == 0) {
      entry.minimumSize = 8;
      entry.maximumSize = std::max<std::uint64_t>(entry.maximumSize, 8);
    }
    // The type is copied first because the entry is moved from on the next line and the loop still
    // needs it. A type that appears twice keeps its later definition.
    const std::uint32_t type = entry.type;
    entries_[type] = std::move(entry);
    // The end entry is itself stored, and whatever bytes follow it are ignored.
    if (type == codec::kEndOfAttributes) break;
  }
}

AttrDefTable AttrDefTable::Read(NTFSDriver& driver) {
  // 4096 entries are far more than NTFS defines; a larger value is damage.
  return AttrDefTable(ReadSystemData(driver, codec::kAttrDefRecord, 4096 * kAttrDefEntryBytes));
}

// Returns null for a type the volume does not define; the pointer refers into the table and lives
// no longer than it.
const AttrDefEntry* AttrDefTable::Find(std::uint32_t type) const {
  auto it = entries_.find(type);
  return it == entries_.end() ? nullptr : &it->second;
}

// Fills in only the name and its length; everything else stays zero for the caller to set. The
// length is a single byte at offset 64, hence the limit of 255 units. "ab" stores 2 there and 61
// 00 62 00 from offset 66.
std::vector<std::uint8_t> MakeFileNameValue(std::u16string_view name) {
  if (name.size() > 255) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  std::vector<std::uint8_t> value(codec::kFileNameValueMinimum + 2 * name.size());
  value[64] = static_cast<std::uint8_t>(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    value[66 + 2 * i] = static_cast<std::uint8_t>(name[i]);
    value[67 + 2 * i] = static_cast<std::uint8_t>(name[i] >> 8);
  }
  return value;
}

// ---------------------------------------------------------------------------
// The driver

NTFSDriver::NTFSDriver(Fdisk::SimpleDisk* device, std::uint64_t start, std::uint64_t count, std::uint32_t cacheKey,
                       std::span<const std::uint8_t> bootSector, const std::uint8_t* filter, std::uint64_t filterBits)
    : FileSystemDriverWindows(device, start, count, cacheKey) {
  const std::uint32_t sectorSize = SectorSize();
  if (sectorSize < codec::kBootSectorSize) Corrupted(CORVANE_HERE);

  // The record filter: a table of references, or a bitmap of record numbers.
  constexpr std::uint64_t kHeadBits = 8 * codec::RecordFilterHeadView::kSize;
  constexpr std::uint64_t kEntryBits = 8 * codec::RecordFilterEntryView::kSize;
  // The length is tested before the magic is read, so a short filter is never read past its end. A
  // filter that is too short for a head, or has another magic, is taken as a bitmap.
  if (filter && filterBits >= kHeadBits && ViewOver<codec::ConstRecordFilterHeadView>(filter).Magic() == kFilterTableMagic) {
    if ((filterBits - kHeadBits) % kEntryBits != 0) Corrupted(CORVANE_HERE);
    const std::uint64_t entries = (filterBits - kHeadBits) / kEntryBits;
    filterTable_.reserve(entries);
    const std::uint8_t* first = filter + codec::RecordFilterHeadView::kSize;
    for (std::uint64_t i = 0; i < entries; ++i) {
      const std::uint64_t reference =
          ViewOver<codec::ConstRecordFilterEntryView>(first + codec::RecordFilterEntryView::kSize * i).Reference();
      // IsRecordFiltered searches this table by bisection, which needs ascending order; duplicates
      // are refused too.
      if (!filterTable_.empty() && reference <= filterTable_.back()) Corrupted(CORVANE_HERE);
      filterTable_.push_back(reference);
    }
    hasFilterTable_ = true;
  } else if (filter) {
    // Unlike the table, the bitmap is not copied: the caller's memory must outlive the driver.
    filterBitmap_ = filter;
    filterBitCount_ = filterBits;
  }

  // The boot sector, given or read, checked against the device.
  std::vector<std::uint8_t> boot(sectorSize);
  // A boot sector handed in spares the read. If it is shorter than a device sector, the rest of
  // the buffer stays zero.
  if (bootSector.size() >= codec::kBootSectorSize) {
    std::memcpy(boot.data(), bootSector.data(), std::min<std::size_t>(bootSector.size(), sectorSize));
  } else {
    Buffer first = GetBuffer(0, 1);
    std::memcpy(boot.data(), first.Data(), sectorSize);
  }
  ReleaseCachedRange(0);
  const codec::BootSector decoded = codec::DecodeBootSector(boot);
  codec::BootGeometry geometry;
  if (codec::CheckBootSector(decoded, sectorSize, geometry) != codec::BootProblem::None) Corrupted(CORVANE_HERE);
  // Records and index buffers larger than 64 KiB are not NTFS.
  if (geometry.fileRecordSize > kMaxStructBytes || !std::has_single_bit(geometry.fileRecordSize) ||
      geometry.indexBlockSize > kMaxStructBytes || !std::has_single_bit(geometry.indexBlockSize)) {
    Corrupted(CORVANE_HERE);
  }
  // The whole clusters the boot sector claims must lie on the device.
  if (geometry.clusterCount > count / geometry.sectorsPerCluster) Corrupted(CORVANE_HERE);
  // The check above divides rather than multiplies, so a huge cluster count cannot wrap: 1001
  // sectors at 8 per cluster allow 125 clusters, and the odd sector does not count. These members
  // are set before the objects below, which are handed this driver while it is still being
  // constructed.
  totalSectors_ = decoded.totalSectors;
  sectorsPerCluster_ = geometry.sectorsPerCluster;
  clusterBytes_ = geometry.clusterBytes;
  fileRecordBytes_ = geometry.fileRecordSize;
  indexBufferBytes_ = geometry.indexBlockSize;
  sectorsPerIndexBuffer_ = indexBufferBytes_ / sectorSize;
  // All 64 bits: a volume whose MFT lies past cluster 2^32 keeps its place.
  mftFirstCluster_ = decoded.mftLcn;

  // The order matters: the cache is built on the MFT, both table reads go through the cache, and
  // ReadVolumeInformation sets the version tested after it.
  mft_ = std::make_unique<Mft>(*this);
  cache_ = std::make_unique<FileRecordCache>(*this, *mft_);
  attrDefs_ = std::make_unique<AttrDefTable>(AttrDefTable::Read(*this));
  upcase_ = std::make_unique<UpcaseTable>(UpcaseTable::Read(*this));
  ReadVolumeInformation();
  if (version_ >= 0x0300) {
    objectIds_ = std::make_unique<ObjectIdStorage>(*this);
    reparsePoints_ = std::make_unique<ReparsePointStorage>(*this);
  }
}

// Members go before what they were built on, so the cache is reset before the MFT it refers to.
// The flush comes last to include sectors dirtied by the teardown itself.
NTFSDriver::~NTFSDriver() {
  // Objects that go may still retire records deleted while they were held:
  // they go while the MFT is whole.
  ClearObjectMap();
  reparsePoints_.reset();
  objectIds_.reset();
  secure_.reset();
  clusters_.reset();
  upcase_.reset();
  attrDefs_.reset();
  cache_.reset();
  mft_.reset();
  openFiles_.clear();
  // A driver released by its last user writes its dirty sectors back here:
  // the base class drops what is left. Nothing is left to report a failed
  // write-back to; what the device refused stays as it was on the volume.
  Common::Error flushed = ScopedNewHandler::Run([&] { FileSystemDriver::Flush(); });
  static_cast<void>(flushed);
}

void NTFSDriver::ReadVolumeInformation() {
  RecordHold volume(*this, cache_->Open(codec::kVolumeRecord));
  {
    AttributeHold info(*volume, volume->FindAttribute(codec::kVolumeInformation, u""));
    if (!info) Corrupted(CORVANE_HERE);
    std::uint8_t value[codec::kVolumeInformationLength];
    if (info->Read(0, sizeof value, value) != sizeof value) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
    // Major version in the high byte, minor in the low: 3 and 1 give 0x0301, so versions compare
    // as plain numbers.
    version_ = static_cast<std::uint16_t>(value[8] << 8 | value[9]);
  }
  if (version_ >= 0x0300) {
    AttributeHold objectId(*volume, volume->FindAttribute(codec::kObjectId, u""));
    if (objectId && objectId->Size() >= volumeObjectId_.size()) {
      if (objectId->Read(0, volumeObjectId_.size(), volumeObjectId_.data()) != volumeObjectId_.size()) {
        // A short read is not an error here, but a half-filled id must not remain, so it goes back
        // to zeros.
        volumeObjectId_ = {};
      }
    }
  }
}

// Matching the whole reference also checks the sequence number, so a stale reference to a reused
// record is refused. The record is released before raising because the caller never receives it;
// on success the caller must release it.
BaseFileRecord* NTFSDriver::OpenFileRecord(std::uint64_t reference) {
  BaseFileRecord* record = cache_->Open(RecordNumberOf(reference));
  if (record->GetFileReference() != reference) {
    cache_->Release(record);
    Corrupted(CORVANE_HERE);
  }
  return record;
}

// The two filters have opposite senses. A reference listed in the table is filtered, while a set
// bit in the bitmap keeps its record and a clear one filters it. Record 10 is bit 2 of byte 1.
// Records beyond the bitmap count as filtered, and without a filter nothing is.
bool NTFSDriver::IsRecordFiltered(std::uint64_t reference) const {
  if (hasFilterTable_) return std::binary_search(filterTable_.begin(), filterTable_.end(), reference);
  if (filterBitmap_ == nullptr) return false;
  const std::uint64_t record = RecordNumberOf(reference);
  if (record >> 32) return true;
  if (record >= filterBitCount_) return true;
  return ((filterBitmap_[record / 8] >> (record % 8)) & 1) == 0;
}

// Null before version 3.0, so callers must test the result; otherwise the storage is made on the
// first call.
SecureStorage* NTFSDriver::GetSecureStorage() {
  if (version_ < 0x0300) return nullptr;
  if (!secure_) secure_ = std::make_unique<SecureStorage>(*this);
  return secure_.get();
}

std::uint64_t NTFSDriver::FreeClusters() { return Clusters().FreeCount(); }

// The total comes from the boot sector's sector count and the free space from whole clusters. Free
// and available are the same figure, and each pointer may be null.
void NTFSDriver::GetSizes(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) {
  const std::uint64_t freeBytes = FreeClusters() * clusterBytes_;
  if (total) *total = totalSectors_ * SectorSize();
  if (free) *free = freeBytes;
  if (available) *available = freeBytes;
}

void NTFSDriver::GetVolumeLabel(char16_t* buffer, std::uint32_t size) {
  if (buffer == nullptr || size == 0) return;
  // Set first, so a volume without a label yields an empty string.
  buffer[0] = 0;
  RecordHold volume(*this, cache_->Open(codec::kVolumeRecord));
  AttributeHold name(*volume, volume->FindAttribute(codec::kVolumeName, u""));
  if (!name) return;
  // The size counts 16-bit units including the terminator: 12 allows 22 bytes, which is 11 units
  // plus the zero. A longer label is cut. Widening to 64 bits keeps the doubling from wrapping.
  std::vector<std::uint8_t> bytes(std::min<std::uint64_t>(2 * std::uint64_t{size} - 2, name->Size()));
  const std::uint64_t got = name->Read(0, bytes.size(), bytes.data());
  const std::uint64_t units = got / 2;
  LoadUtf16Le(bytes.data(), units, buffer);
  buffer[units] = 0;
}

int NTFSDriver::CompareNames(const file_identifier* a, const file_identifier* b) {
  auto* x = dynamic_cast<const the_identifier*>(a);
  auto* y = dynamic_cast<const the_identifier*>(b);
  // The casts also give null for a null pointer, so missing and foreign identifiers are refused
  // alike.
  if (!x || !y) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  return Collator().CompareNames(x->Name(), y->Name(), false);
}

void NTFSDriver::UpcaseName(std::u16string& name) {
  for (char16_t& unit : name) unit = upcase_->Upcase(unit);
}

// One request both sets and reads the protection flag, depending on its own `set` field; other
// codes, and a null control, go to the base class.
void NTFSDriver::IOCTL(ControlBlock* control) {
  if (control && control->code == kSystemProtectionCode) {
    auto* request = static_cast<SystemProtectionControl*>(control);
    if (request->set) {
      systemProtection_ = request->value;
    } else {
      request->value = systemProtection_;
    }
    return;
  }
  FileSystemDriver::IOCTL(control);
}

FileSystemDriver::DirectoryObject* NTFSDriver::OpenDirById(std::uint64_t id) { return new NTFSDirectory(*this, id); }

FileSystemDriver* NTFSDriver::Probe(const ProbeArguments& a) {
  try {
    // Without a first sector the span is empty, which makes the constructor read the sector
    // itself. When given, it must hold at least kBootSectorSize bytes.
    const std::span<const std::uint8_t> first =
        a.firstSector ? std::span<const std::uint8_t>(a.firstSector, codec::kBootSectorSize) : std::span<const std::uint8_t>();
    return new NTFSDriver(a.device, a.startSector, a.sectorCount, a.cacheKey, first,
                          reinterpret_cast<const std::uint8_t*>(a.extra1), a.extra2);
  } catch (const Common::Error&) {
    return nullptr;  // not an NTFS volume this driver accepts: the chain tries the next one
  }
}

// The root's full reference includes a sequence number known only from its record, so the first
// call opens it and later calls reuse the stored value. The record need not stay open for that.
std::uint64_t NTFSDriver::RootDirectoryId() {
  if (!rootReference_) {
    BaseFileRecord* root = cache_->Open(codec::kRootRecord);
    rootReference_ = root->GetFileReference();
    cache_->Release(root);
  }
  return *rootReference_;
}

}  // namespace ntfs
