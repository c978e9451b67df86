// File records: the check of every record read, the $MFT's record buffers,
// the cache of open records, attribute lists and the lookups over base and
// extension records.
#include <algorithm>
#include <cstring>
#include <utility>

#include "core/codec/le.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_bitmap.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"

namespace ntfs {

namespace codec = Codec::Ntfs;

namespace {

using filesys::Corrupted;

// The length of the attribute at `at` of a record.
std::uint32_t AttributeLength(std::span<const std::uint8_t> record, std::size_t at) {
  return Codec::ViewOver<Codec::Ntfs::ConstAttributeHeadView>(record.data() + at).Length();
}

// The attribute record of that type, exact name, start VCN (0 for a resident
// one) and, when given, id; empty when there is none.
std::span<std::uint8_t> FindAttributeInRecord(std::span<std::uint8_t> record, std::uint32_t type,
                                              std::u16string_view name, std::uint64_t startVcn,
                                              std::optional<std::uint16_t> id) {
  codec::AttributeWalker walker(record);
  while (auto offset = walker.Next()) {
    const std::uint32_t length = AttributeLength(record, *offset);
    const auto attribute = record.subspan(*offset, length);
    const codec::AttributeHeader h = codec::DecodeAttributeHeader(attribute);
    if (h.type < type) continue;
    if (h.type > type) break;
    if (h.nonResident ? h.startVcn != startVcn : startVcn != 0) continue;
    if (id && h.id != *id) continue;
    if (codec::AttributeName(attribute) != name) continue;
    return attribute;
  }
  return {};
}

}  // namespace

void CheckFileRecord(std::span<std::uint8_t> record, std::uint32_t recordSize) {
  if (record.size() != recordSize || recordSize < codec::kMinimumFileRecordSize) Corrupted(CORVANE_HERE);
  const codec::FileRecordHeader h = codec::DecodeFileRecordHeader(record);
  if (h.magic != codec::kFileMagic || h.bytesAllocated != recordSize) Corrupted(CORVANE_HERE);
  if (!codec::RemoveFixups(record, codec::kRecordUsaMinimum)) Corrupted(CORVANE_HERE);
  if (h.firstAttributeOffset % 8 != 0) Corrupted(CORVANE_HERE);
  if (codec::CheckFileRecordLayout(record) != codec::RecordProblem::None) Corrupted(CORVANE_HERE);
  // The layout check bounds every attribute; NTFS also keeps each on an
  // 8-byte boundary and at least a resident header long.
  codec::AttributeWalker walker(record);
  while (auto offset = walker.Next()) {
    const std::uint32_t length = AttributeLength(record, *offset);
    if (*offset % 8 != 0 || length % 8 != 0 || length < codec::kResidentHeaderSize) Corrupted(CORVANE_HERE);
  }
}

// ---------------------------------------------------------------------------
// Attribute lists

void AttributeList::Parse(std::span<const std::uint8_t> value) {
  entries_.clear();
  const bool whole = codec::WalkAttributeList(value, [&](std::size_t at) {
    const auto bytes = value.subspan(at);
    const codec::AttributeListEntry e = codec::DecodeAttributeListEntry(bytes);
    AttributeListEntry entry;
    entry.type = e.type;
    entry.startVcn = e.startVcn;
    entry.reference = e.reference;
    entry.id = e.id;
    entry.name = codec::AttributeListEntryName(bytes.first(e.length));
    entries_.push_back(std::move(entry));
    return true;
  });
  if (!whole) Corrupted(CORVANE_HERE);
}

const AttributeListEntry* AttributeList::FindByName(std::uint32_t type, std::u16string_view name,
                                                    std::uint64_t startVcn) const {
  for (const auto& e : entries_) {
    if (e.type == type && e.startVcn == startVcn && e.name == name) return &e;
  }
  return nullptr;
}

std::size_t AttributeList::Find(std::uint32_t type, std::uint64_t record, std::uint16_t id) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    if (e.type == type && RecordNumberOf(e.reference) == record && e.id == id) return i;
  }
  return entries_.size();
}

// ---------------------------------------------------------------------------
// Base file records

BaseFileRecordImpl::BaseFileRecordImpl(NTFSDriver& driver, Mft& mft, std::uint64_t record)
    : driver_(driver), mft_(mft), record_(RecordNumberOf(record)) {
  base_ = mft_.GetRecordBuffer(record_);
  try {
    const codec::FileRecordHeader h = codec::DecodeFileRecordHeader(base_);
    // A free record, an extension record (no links) or one without a name is
    // not a file. A record that outgrew itself may keep its names in
    // extension records: its attribute list says where, and the name must be
    // found there, in a record of this file, or the list is damaged.
    const bool file = (h.flags & codec::kRecordInUse) && h.linkCount != 0 && h.baseReference == 0 &&
                      (!FindAttributeInRecord(base_, codec::kFileName, u"", 0, std::nullopt).empty() ||
                       (GetAttributeList() && !FindAttributeRecord(codec::kFileName, 0, u"").empty()));
    if (!file) Corrupted(CORVANE_HERE);
  } catch (const Common::Error&) {
    ReleaseBuffers();
    throw;
  }
}

BaseFileRecordImpl::BaseFileRecordImpl(NTFSDriver& driver, Mft& mft, std::uint64_t record,
                                       std::span<std::uint8_t> buffer, Unchecked)
    : driver_(driver), mft_(mft), record_(RecordNumberOf(record)), base_(buffer) {}

BaseFileRecordImpl::~BaseFileRecordImpl() {
  // Releasing can retire a deleted record, which writes: a failure there is
  // kept by the driver and raised by its Flush.
  try {
    ReleaseBuffers();
  } catch (const Common::Error& e) {
    driver_.NoteDeferredFailure(e);
  }
}

void BaseFileRecordImpl::ReleaseBuffers() {
  // Attribute objects release their next extents while they go; take the
  // map out first so those releases find nothing left to do.
  auto open = std::move(open_);
  open_.clear();
  open.clear();
  const auto extensions = std::move(extensions_);
  extensions_.clear();
  const auto base = std::exchange(base_, {});
  for (const auto& [number, bytes] : extensions) mft_.ReleaseRecordBuffer(number);
  if (!base.empty()) mft_.ReleaseRecordBuffer(record_);
}

std::uint64_t BaseFileRecordImpl::GetFileReference() const {
  return codec::MakeReference(record_, codec::DecodeFileRecordHeader(base_).sequenceNumber);
}

Attribute* BaseFileRecordImpl::GetAttributeObject(std::span<std::uint8_t> attribute) {
  auto it = open_.find(attribute.data());
  if (it != open_.end()) {
    ++it->second.holds;
    return it->second.object.get();
  }
  auto object = Attribute::Create(driver_, *this, attribute);
  Attribute* result = object.get();
  open_.emplace(attribute.data(), OpenAttribute{1, false, std::move(object)});
  return result;
}

void BaseFileRecordImpl::ReleaseAttribute(Attribute* attribute) {
  // Found by the object, never through it: it may be on its way out.
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->second.object.get() != attribute) continue;
    if (--it->second.holds == 0) {
      const bool remove = it->second.removeOnRelease;
      std::uint8_t* header = const_cast<std::uint8_t*>(it->first);
      auto object = std::move(it->second.object);
      open_.erase(it);
      object.reset();
      if (remove) {
        std::uint64_t number = 0;
        const auto record = LocateRecord(header, number);
        const std::size_t at = static_cast<std::size_t>(header - record.data());
        RemoveAttributeRecord(record.subspan(at, AttributeLength(record, at)));
      }
    }
    return;
  }
}

const AttributeList* BaseFileRecordImpl::GetAttributeList() {
  if (listLoaded_) return list_ ? &*list_ : nullptr;
  const auto attribute = FindAttributeInRecord(base_, codec::kAttributeList, u"", 0, std::nullopt);
  if (attribute.empty()) {
    listLoaded_ = true;
    return nullptr;
  }
  Attribute* object = GetAttributeObject(attribute);
  AttributeHold hold(*this, object);
  const std::uint64_t size = object->Size();
  if (size == 0 || size > kMaxAttributeListBytes) Corrupted(CORVANE_HERE);
  std::vector<std::uint8_t> value(size);
  if (object->Read(0, size, value.data()) != size) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  AttributeList list;
  list.Parse(value);
  list_ = std::move(list);
  listLoaded_ = true;
  return &*list_;
}

std::span<std::uint8_t> BaseFileRecordImpl::ExtensionRecord(std::uint64_t record) {
  auto it = extensions_.find(record);
  if (it != extensions_.end()) return it->second;
  // A number past the end of the $MFT is a damaged list, not a failed read.
  if (!mft_.HasRecord(record)) Corrupted(CORVANE_HERE);
  const auto buffer = mft_.GetRecordBuffer(record);
  const codec::FileRecordHeader h = codec::DecodeFileRecordHeader(buffer);
  // The list may only send us to records of this file: in use, and naming
  // this record, with its sequence number, as their base.
  if (!(h.flags & codec::kRecordInUse) || h.baseReference != GetFileReference()) {
    mft_.ReleaseRecordBuffer(record);
    Corrupted(CORVANE_HERE);
  }
  extensions_.emplace(record, buffer);
  return buffer;
}

std::span<std::uint8_t> BaseFileRecordImpl::LoadListedAttribute(const AttributeListEntry& entry) {
  const std::uint64_t number = RecordNumberOf(entry.reference);
  const auto record = number == record_ ? base_ : ExtensionRecord(number);
  // An entry naming an earlier use of the record (another sequence number)
  // points at a record that has since been freed and reused.
  if (codec::SequenceOf(entry.reference) != codec::DecodeFileRecordHeader(record).sequenceNumber) {
    Corrupted(CORVANE_HERE);
  }
  return FindAttributeInRecord(record, entry.type, entry.name, entry.startVcn, entry.id);
}

std::span<std::uint8_t> BaseFileRecordImpl::FindAttributeRecord(std::uint32_t type, std::uint64_t startVcn,
                                                                 std::u16string_view name) {
  if (const AttributeList* list = GetAttributeList()) {
    const AttributeListEntry* entry = list->FindByName(type, name, startVcn);
    return entry ? LoadListedAttribute(*entry) : std::span<std::uint8_t>();
  }
  return FindAttributeInRecord(base_, type, name, startVcn, std::nullopt);
}

Attribute* BaseFileRecordImpl::FindAttribute(std::uint32_t type, std::u16string_view name) {
  const auto attribute = FindAttributeRecord(type, 0, name);
  return attribute.empty() ? nullptr : GetAttributeObject(attribute);
}

Attribute* BaseFileRecordImpl::FindNextExtent(const Attribute& extent) {
  const codec::AttributeHeader h = codec::DecodeAttributeHeader(extent.GetHeader());
  if (!h.nonResident || h.lastVcn == ~std::uint64_t{0}) return nullptr;
  const auto attribute = FindAttributeRecord(h.type, h.lastVcn + 1, extent.Name());
  if (attribute.empty() || attribute.data() == extent.GetHeader().data()) return nullptr;
  return GetAttributeObject(attribute);
}

std::span<std::uint8_t> BaseFileRecordImpl::LocateRecord(const std::uint8_t* header, std::uint64_t& record) const {
  auto holds = [header](std::span<std::uint8_t> r) { return header >= r.data() && header < r.data() + r.size(); };
  if (holds(base_)) {
    record = record_;
    return base_;
  }
  for (const auto& [number, bytes] : extensions_) {
    if (holds(bytes)) {
      record = number;
      return bytes;
    }
  }
  Corrupted(CORVANE_HERE);
}

std::span<std::uint8_t> BaseFileRecordImpl::NextHeader(const Attribute* previous) {
  const AttributeList* list = GetAttributeList();
  if (!list) {
    codec::AttributeWalker walker(base_);
    bool found = previous == nullptr;
    while (auto offset = walker.Next()) {
      const auto attribute = base_.subspan(*offset, AttributeLength(base_, *offset));
      if (found) return attribute;
      found = attribute.data() == previous->GetHeader().data();
    }
    return {};
  }
  std::size_t next = 0;
  if (previous) {
    std::uint64_t holder = 0;
    LocateRecord(previous->GetHeader().data(), holder);
    const codec::AttributeHeader h = codec::DecodeAttributeHeader(previous->GetHeader());
    next = list->Find(h.type, holder, h.id);
    if (next == list->Entries().size()) Corrupted(CORVANE_HERE);
    ++next;
  }
  if (next >= list->Entries().size()) return {};
  const auto attribute = LoadListedAttribute(list->Entries()[next]);
  if (attribute.empty()) Corrupted(CORVANE_HERE);  // the list names a record that is not there
  return attribute;
}

Attribute* BaseFileRecordImpl::NextAttributeRecord(const Attribute* previous) {
  const auto attribute = NextHeader(previous);
  return attribute.empty() ? nullptr : GetAttributeObject(attribute);
}

Attribute* BaseFileRecordImpl::NextAttribute(const Attribute* previous) {
  Attribute* next = NextAttributeRecord(previous);
  if (!previous) return next;
  codec::AttributeHeader last = codec::DecodeAttributeHeader(previous->GetHeader());
  std::u16string lastName = previous->Name();
  while (next) {
    const codec::AttributeHeader h = codec::DecodeAttributeHeader(next->GetHeader());
    const bool continues = last.nonResident && h.nonResident && h.type == last.type &&
                           h.startVcn == last.lastVcn + 1 && next->Name() == lastName;
    if (!continues) return next;
    last = h;
    Attribute* after = NextAttributeRecord(next);
    ReleaseAttribute(next);
    next = after;
  }
  return nullptr;
}

void BaseFileRecordImpl::ReadAllAttributes() {
  constexpr std::uint64_t kPiece = 102400;
  std::vector<std::uint8_t> piece(kPiece);
  // Attribute by attribute: a read from the first extent runs through the others.
  for (Attribute* a = NextAttribute(nullptr); a;) {
    AttributeHold hold(*this, a);
    const bool fileData = a->Type() == codec::kData && a->Name().empty();
    if (!fileData) {
      const std::uint64_t allocated = a->SizeOnDisk();
      for (std::uint64_t at = 0; at < allocated; at += kPiece) {
        (void)a->Read(at, std::min(kPiece, allocated - at), piece.data());  // the bytes are not needed
      }
    }
    a = NextAttribute(a);
  }
}

// ---------------------------------------------------------------------------
// The MFT's record buffers

Mft::Mft(NTFSDriver& driver) : driver_(driver) {
  const auto buffer = GetRecordBuffer(codec::kMftRecord);
  mftRecord_ = std::make_unique<BaseFileRecordImpl>(driver_, *this, codec::kMftRecord, buffer,
                                                    BaseFileRecordImpl::Unchecked{});
}

Mft::~Mft() {
  allocator_.reset();
  if (mftData_) mftRecord_->ReleaseAttribute(mftData_);
  mftRecord_.reset();
  buffers_.clear();
}

std::span<std::uint8_t> Mft::GetRecordBuffer(std::uint64_t record) {
  record = RecordNumberOf(record);
  auto it = buffers_.find(record);
  if (it != buffers_.end()) {
    ++it->second.holds;
    return it->second.bytes;
  }
  Held held;
  held.bytes.resize(driver_.FileRecordBytes());
  if (record == codec::kMftRecord) {
    ReadBootRecord(held.bytes);
  } else {
    ReadGeneralFileRecord(record, held.bytes);
  }
  CheckFileRecord(held.bytes, driver_.FileRecordBytes());
  held.holds = 1;
  auto [at, inserted] = buffers_.emplace(record, std::move(held));
  return at->second.bytes;
}

bool Mft::HasRecord(std::uint64_t record) {
  // While the $MFT's own $DATA is still being looked up its size is not
  // known: the read of the record checks the bounds (and the recursion).
  if (!mftData_) return true;
  return RecordNumberOf(record) < mftData_->Size() / driver_.FileRecordBytes();
}

void Mft::ReleaseRecordBuffer(std::uint64_t record) {
  auto it = buffers_.find(RecordNumberOf(record));
  if (it == buffers_.end()) return;
  if (--it->second.holds != 0) return;
  // A record deleted while held is retired now; the buffer goes either way.
  Held held = std::move(it->second);
  const std::uint64_t number = it->first;
  buffers_.erase(it);
  if (held.deleted) FreeRecord(number, held.bytes);
}

void Mft::ReadBootRecord(std::span<std::uint8_t> buffer) {
  const std::uint32_t clusterBytes = driver_.ClusterBytes();
  const std::uint32_t spc = driver_.SectorsPerCluster();
  const std::uint64_t first = driver_.MftFirstCluster();
  for (std::uint64_t at = 0, cluster = first; at < buffer.size(); at += clusterBytes, ++cluster) {
    const std::uint64_t n = std::min<std::uint64_t>(clusterBytes, buffer.size() - at);
    FileSystemDriver::Buffer sectors = driver_.GetBuffer(cluster * spc, spc);
    std::memcpy(buffer.data() + at, sectors.Data(), n);
  }
}

void Mft::ReadGeneralFileRecord(std::uint64_t record, std::span<std::uint8_t> buffer) {
  if (!reading_.insert(record).second) Corrupted(CORVANE_HERE);
  struct Done {
    std::set<std::uint64_t>& set;
    std::uint64_t record;
    ~Done() { set.erase(record); }
  } done{reading_, record};
  // The $DATA stays open for the life of the MFT object: its run list is
  // decoded once.
  Attribute* data = MftData();
  const std::uint64_t offset = record * buffer.size();
  if (offset / buffer.size() != record || offset >= data->Size() || data->Size() - offset < buffer.size()) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  }
  if (data->Read(offset, buffer.size(), buffer.data()) != buffer.size()) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  }
}

// ---------------------------------------------------------------------------
// The record cache

FileRecordCache::~FileRecordCache() { records_.clear(); }

BaseFileRecord* FileRecordCache::Open(std::uint64_t record) {
  record = RecordNumberOf(record);
  auto it = records_.find(record);
  if (it != records_.end()) {
    ++it->second.holds;
    return it->second.record.get();
  }
  auto object = std::make_unique<BaseFileRecordImpl>(driver_, mft_, record);
  BaseFileRecord* result = object.get();
  records_.emplace(record, Entry{1, std::move(object)});
  return result;
}

void FileRecordCache::Release(BaseFileRecord* record) {
  if (!record) return;
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->second.record.get() != record) continue;
    if (--it->second.holds == 0) records_.erase(it);
    return;
  }
}

}  // namespace ntfs
