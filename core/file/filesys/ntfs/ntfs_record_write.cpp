// Changing file records: the attribute list in memory and on disk, extension
// records, the room inside a record (insertion at the sorted place, growth
// and shrinking, conversion to non-resident, moving an attribute out,
// splitting the record), and the $MFT's writes, new records and retired
// ones. Open attribute objects follow every move of their attribute record.
#include <algorithm>
#include <cstring>

#include "core/codec/le.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/file.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_bitmap.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"

namespace ntfs {

namespace codec = Codec::Ntfs;
using Codec::StoreUtf16Le;

namespace {

// The update sequence of records this driver initialises starts here (the
// NTFS 3.0 header, which every NTFS version reads).
constexpr std::uint16_t kInitUsaOffset = 42;
constexpr std::uint32_t kEndMarkerTail = 0x11477982;
// Bounded repetition of room-making rounds and of fresh record numbers.
constexpr int kRoomRounds = 32;
constexpr int kRecordTries = 64;
// Names in a list entry start at byte 26 and entries are padded to 8 bytes: an unnamed entry takes
// 32 bytes, one with a 4-character name 26 + 8 = 34, rounded up to 40.
constexpr std::size_t kListEntryNameAt = 26;
constexpr std::uint8_t kWin32Namespace = 1;

constexpr std::uint64_t Align8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }

using filesys::Corrupted;

// A record's head and an attribute's head, in place.
codec::FileRecordHeadView RecordHead(std::uint8_t* record) { return Codec::ViewOver<codec::FileRecordHeadView>(record); }
codec::ConstFileRecordHeadView RecordHead(const std::uint8_t* record) {
  return Codec::ViewOver<codec::ConstFileRecordHeadView>(record);
}
codec::AttributeHeadView AttributeHead(std::uint8_t* attribute) {
  return Codec::ViewOver<codec::AttributeHeadView>(attribute);
}
std::uint32_t AttributeLength(const std::uint8_t* attribute) {
  return Codec::ViewOver<codec::ConstAttributeHeadView>(attribute).Length();
}
std::uint32_t AttributeType(const std::uint8_t* attribute) {
  return Codec::ViewOver<codec::ConstAttributeHeadView>(attribute).Type();
}

// The count includes the 8-byte end marker, so the marker starts at this value minus 8, and free
// room is the record size minus this value.
std::uint32_t BytesInUse(std::span<const std::uint8_t> record) { return RecordHead(record.data()).BytesInUse(); }

// The attribute record of that type, exact name and start VCN (0 for a
// resident one), or empty.
std::span<std::uint8_t> FindInRecord(std::span<std::uint8_t> record, std::uint32_t type, std::u16string_view name) {
  // Continuation extents of a non-resident attribute are skipped, so the result is the first
  // extent. The name must match exactly, without the collator. The span points into the record
  // itself and goes stale once attributes in it move.
  codec::AttributeWalker walker(record);
  while (auto offset = walker.Next()) {
    const auto attribute = record.subspan(*offset, AttributeLength(record.data() + *offset));
    const codec::AttributeHeader h = codec::DecodeAttributeHeader(attribute);
    if (h.type == type && (!h.nonResident || h.startVcn == 0) && codec::AttributeName(attribute) == name) {
      return attribute;
    }
  }
  return {};
}

bool RecordIsEmpty(std::span<const std::uint8_t> record) {
  codec::AttributeWalker walker(record);
  return !walker.Next();
}

// Sparse runs occupy no clusters on the volume, so they are left out; otherwise freeing the result
// would touch clusters the attribute never had.
std::vector<BitRun> ClustersOf(std::span<const std::uint8_t> attribute, std::uint64_t clusterCount) {
  std::vector<BitRun> out;
  const RunList runs = RunList::FromAttribute(attribute, clusterCount);
  for (const Run& r : runs.Runs()) {
    if (!r.IsSparse()) out.push_back({static_cast<std::uint64_t>(r.lcn), r.length});
  }
  return out;
}

// The record that takes the $MFT's first extension: it lies among records 0
// to 15, whose clusters record 0 itself maps.
constexpr std::uint64_t kMftExtension = 15;

// True when the $MFT's extension record is in use but holds nothing: no base
// record, no links, no name, no list, no clusters and no data, as formatting
// leaves the reserved records. Such a record may be taken; one that holds
// anything never is. A record not in use answers false (Mft::Create takes it).
bool IsReservedPlaceholder(Mft& mft, std::uint32_t recordBytes) {
  // The check works on a private copy, because CheckFileRecord changes the bytes it is given and
  // no record buffer may be altered by a mere question.
  std::vector<std::uint8_t> bytes(recordBytes);
  mft.ReadGeneralFileRecord(kMftExtension, bytes);
  if (codec::DecodeFileRecordHeader(bytes).magic != codec::kFileMagic) return false;
  try {
    CheckFileRecord(bytes, recordBytes);  // also removes the update sequence
  } catch (const Common::Error&) {
    return false;  // not a sound record: never reused on a guess
  }
  const codec::FileRecordHeader h = codec::DecodeFileRecordHeader(bytes);
  if (!(h.flags & codec::kRecordInUse) || h.baseReference != 0 || h.linkCount != 0) return false;
  codec::AttributeWalker walker(bytes);
  while (auto offset = walker.Next()) {
    const auto attribute = std::span<const std::uint8_t>(bytes).subspan(*offset, AttributeLength(bytes.data() + *offset));
    const codec::AttributeHeader a = codec::DecodeAttributeHeader(attribute);
    // A resident attribute such as an empty $DATA is tolerated. A non-resident one maps clusters,
    // and taking the record over would lose them, so it answers false here.
    if (a.nonResident || a.type == codec::kFileName || a.type == codec::kAttributeList) return false;
    if (a.type == codec::kData && a.valueLength != 0) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The attribute list in memory

namespace {

// Sort order of the list: type, then name, then start VCN, so the extents of one attribute stand
// together in file order. The second name comparison runs only when the first one finds the names
// equal. FindInsertPosition orders records by the same type and name rules.
int CompareEntries(const AttributeListEntry& a, const AttributeListEntry& b, const FileNamesCollator& collator) {
  if (a.type != b.type) return a.type < b.type ? -1 : 1;
  int c = collator.CompareNames(a.name, b.name, false);
  if (c == 0) c = collator.CompareNames(a.name, b.name, true);
  if (c != 0) return c;
  if (a.startVcn != b.startVcn) return a.startVcn < b.startVcn ? -1 : 1;
  return 0;
}

std::size_t EntryBytes(const AttributeListEntry& e) { return Align8(kListEntryNameAt + 2 * e.name.size()); }

}  // namespace

// The entry goes before the first one that sorts after it, so one that compares equal to existing
// entries lands behind them. The generation count must change with every edit, because
// WriteAttributeList uses it to notice that its serialized bytes are stale.
void AttributeList::Add(AttributeListEntry entry, const FileNamesCollator& collator) {
  auto at = std::find_if(entries_.begin(), entries_.end(),
                         [&](const AttributeListEntry& e) { return CompareEntries(e, entry, collator) > 0; });
  entries_.insert(at, std::move(entry));
  ++generation_;
}

// Matches by type, record number and attribute id, so it must be called with the id the entry was
// made with, not one given after a move. When nothing matches, neither the entries nor the
// generation change.
bool AttributeList::Remove(std::uint32_t type, std::uint64_t record, std::uint16_t id) {
  const std::size_t i = Find(type, record, id);
  if (i == entries_.size()) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  ++generation_;
  return true;
}

std::uint64_t AttributeList::Size() const {
  std::uint64_t size = 0;
  for (const auto& e : entries_) size += EntryBytes(e);
  return size;
}

// The buffer is sized first and zero-filled, so the padding behind each name is zero. The narrow
// length fields hold the longest name Insert accepts: 255 characters give 26 + 510 = 536 bytes,
// and the character count still fits one byte.
std::vector<std::uint8_t> AttributeList::Serialize() const {
  std::vector<std::uint8_t> out(Size());
  std::size_t at = 0;
  for (const auto& e : entries_) {
    const std::size_t length = EntryBytes(e);
    codec::AttributeListEntry encoded;
    encoded.type = e.type;
    encoded.length = static_cast<std::uint16_t>(length);
    encoded.nameLength = static_cast<std::uint8_t>(e.name.size());
    encoded.nameOffset = static_cast<std::uint8_t>(kListEntryNameAt);
    encoded.startVcn = e.startVcn;
    encoded.reference = e.reference;
    encoded.id = e.id;
    codec::EncodeAttributeListEntry(encoded, std::span<std::uint8_t>(out).subspan(at, length));
    StoreUtf16Le(out.data() + at + kListEntryNameAt, e.name);
    at += length;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Record bytes and open attributes

std::span<std::uint8_t> BaseFileRecordImpl::RecordBuffer(std::uint64_t number) {
  // The base record's bytes are at hand in base_; other numbers go through ExtensionRecord.
  // Callers that make room fetch the span again afterwards instead of keeping the old one.
  return number == record_ ? base_ : ExtensionRecord(number);
}

// The sequence number is read from the record's current header, so the record must already be
// initialised when a reference to it is built.
std::uint64_t BaseFileRecordImpl::ReferenceOfRecord(std::uint64_t number) {
  return codec::MakeReference(number, codec::DecodeFileRecordHeader(RecordBuffer(number)).sequenceNumber);
}

std::vector<std::uint64_t> BaseFileRecordImpl::ExtensionRecords() const {
  std::vector<std::uint64_t> out;
  for (const auto& [number, bytes] : extensions_) out.push_back(number);
  return out;
}

// open_ is keyed by the address of the attribute's bytes. Before those bytes move to another place
// the entry is taken out here, and PutOpen files it again under the new address, so that holders
// keep the same object pointer.
std::optional<BaseFileRecordImpl::OpenAttribute> BaseFileRecordImpl::TakeOpen(const std::uint8_t* header) {
  auto it = open_.find(header);
  if (it == open_.end()) return std::nullopt;
  OpenAttribute entry = std::move(it->second);
  open_.erase(it);
  return entry;
}

// An empty entry means nobody had the attribute open, and nothing happens. The object pointer is
// saved first because the entry is moved from before the object is told its new header.
void BaseFileRecordImpl::PutOpen(std::optional<OpenAttribute> entry, std::span<std::uint8_t> header) {
  if (!entry) return;
  Attribute* object = entry->object.get();
  open_.emplace(header.data(), std::move(*entry));
  object->SetHeader(header);
}

// Shifts everything from offset from up to the end marker so that it starts at to, and adjusts the
// bytes in use. With 400 in use, from 200 and to 248, 200 bytes move and 448 are in use. Both
// checks come before any change. When a gap opens its bytes are left as they were for the caller
// to fill, and nothing is written to disk.
void BaseFileRecordImpl::MoveTail(std::span<std::uint8_t> record, std::size_t from, std::size_t to) {
  const std::uint32_t inUse = BytesInUse(record);
  if (from > inUse) Corrupted(CORVANE_HERE);
  const std::size_t n = inUse - from;
  const std::uint64_t newInUse = std::uint64_t{inUse} - from + to;
  if (newInUse > record.size()) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  // The open attributes whose records move, taken out before any key changes.
  std::vector<std::pair<std::size_t, OpenAttribute>> moved;
  // Every entry in the moving range leaves the map before any new key goes in. Rekeying one by one
  // could run into the old key of a neighbour that has not moved yet.
  for (auto it = open_.lower_bound(record.data() + from); it != open_.end() && it->first < record.data() + from + n;) {
    moved.emplace_back(static_cast<std::size_t>(it->first - record.data()), std::move(it->second));
    it = open_.erase(it);
  }
  std::memmove(record.data() + to, record.data() + from, n);
  // After a shrink the old copy of the tail's end would remain behind the end marker; it is
  // zeroed.
  if (to < from) std::memset(record.data() + to + n, 0, from - to);
  RecordHead(record.data()).SetBytesInUse(static_cast<std::uint32_t>(newInUse));
  // Objects are told in a second pass, when the bytes, the bytes in use and all keys already
  // agree. The length can be read from the new place because the memmove is done.
  std::vector<std::pair<std::uint8_t*, Attribute*>> tell;
  for (auto& [offset, entry] : moved) {
    std::uint8_t* header = record.data() + offset - from + to;
    tell.emplace_back(header, entry.object.get());
    open_.emplace(header, std::move(entry));
  }
  for (auto& [header, object] : tell) object->SetHeader({header, AttributeLength(header)});
}

std::size_t BaseFileRecordImpl::FindInsertPosition(std::span<const std::uint8_t> record, std::uint32_t type,
                                                   std::u16string_view name) {
  // Gives the offset of the first attribute that does not sort before the new one, so an attribute
  // with the same type and name ends up behind the new one. If all sort before it, the place is
  // the end marker: with 400 bytes in use, offset 392.
  const FileNamesCollator collator = driver_.Collator();
  codec::AttributeWalker walker(record);
  while (auto offset = walker.Next()) {
    const auto attribute = record.subspan(*offset, AttributeLength(record.data() + *offset));
    const std::uint32_t t = AttributeType(attribute.data());
    if (t < type) continue;
    if (t > type) return *offset;
    const std::u16string other = codec::AttributeName(attribute);
    int c = collator.CompareNames(other, name, false);
    if (c == 0) c = collator.CompareNames(other, name, true);
    if (c >= 0) return *offset;
  }
  return BytesInUse(record) - 8;
}

// The largest attribute a record could hold if it held nothing else. For 1024 bytes with 512-byte
// sectors and attributes from offset 48: the update sequence term is (2 * 2 + 7) & ~7 = 8, and
// 1024 - 8 - 48 - 8 for the end marker leaves 960.
std::uint32_t BaseFileRecordImpl::GetMaxAttributeSize() const {
  const codec::FileRecordHeader h = codec::DecodeFileRecordHeader(base_);
  const std::uint32_t usa = ((h.bytesAllocated / driver_.SectorSize()) * 2 + 7) & ~7u;
  return h.bytesAllocated - usa - h.firstAttributeOffset - 8;
}

bool BaseFileRecordImpl::IsLargeAttributeIn(std::uint64_t number, std::span<const std::uint8_t> attribute) const {
  const codec::AttributeHeader h = codec::DecodeAttributeHeader(attribute);
  // The $MFT's $DATA extents in extension records stay where they are.
  if (record_ == codec::kMftRecord && number != record_ && h.type == codec::kData) return false;
  // Worth moving from 5/16 of a record on, which is 320 bytes of a 1024-byte record. The attribute
  // list counts whatever its length, so that MakeRoom considers making it non-resident.
  return h.length >= driver_.FileRecordBytes() * 5 / 16 || h.type == codec::kAttributeList;
}

// The id is taken from the attribute's header, so this must run after InsertAttributeRecord or
// NewExtensionRecord has assigned it. The span must lie in the record that number names, or the
// entry would point to the wrong place.
AttributeListEntry BaseFileRecordImpl::MakeEntry(std::uint64_t number, std::span<const std::uint8_t> attribute) {
  const codec::AttributeHeader h = codec::DecodeAttributeHeader(attribute);
  AttributeListEntry e;
  e.type = h.type;
  e.startVcn = h.nonResident ? h.startVcn : 0;
  e.reference = ReferenceOfRecord(number);
  e.id = h.id;
  e.name = codec::AttributeName(attribute);
  return e;
}

AttributeList& BaseFileRecordImpl::MutableList() {
  if (!GetAttributeList()) Corrupted(CORVANE_HERE);
  return *list_;
}

// Rebuilds the list from the base record and the extension records in extensions_, so a new
// extension must be registered there first. The attribute list gets no entry for itself. This
// changes memory only; callers store it with WriteAttributeList, and on failure reset both list_
// and listLoaded_.
void BaseFileRecordImpl::BuildAttributeList() {
  AttributeList list;
  const FileNamesCollator collator = driver_.Collator();
  const auto addAll = [&](std::uint64_t number, std::span<std::uint8_t> record) {
    codec::AttributeWalker walker(record);
    while (auto offset = walker.Next()) {
      const auto attribute = record.subspan(*offset, AttributeLength(record.data() + *offset));
      if (AttributeType(attribute.data()) == codec::kAttributeList) continue;
      list.Add(MakeEntry(number, attribute), collator);
    }
  };
  addAll(record_, base_);
  for (const auto& [number, bytes] : extensions_) addAll(number, bytes);
  list_ = std::move(list);
  listLoaded_ = true;
}

void BaseFileRecordImpl::WriteAttributeList() {
  // Storing the list can move attributes, and those moves call this method again. The nested call
  // returns at once; the outer loop sees the changed generation and stores the newer list. Without
  // the flag the two would recurse.
  if (writingList_ || !list_) return;
  writingList_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{writingList_};
  // Storing the list can make room in the base record, which changes the
  // list again: it is stored until it stands still.
  for (int round = 0; round < kRoomRounds; ++round) {
    // The round counts only if the generation is still this one at its end. The list's own header
    // is looked up again in each round, since making room may have changed the base record.
    const std::uint64_t generation = list_->Generation();
    std::span<std::uint8_t> header = FindInRecord(base_, codec::kAttributeList, u"");
    if (header.empty()) header = Insert(codec::kAttributeList, u"", true);
    AttributeHold list(*this, GetAttributeObject(header));
    const std::vector<std::uint8_t> bytes = list_->Serialize();
    if (list->SetSize(bytes.size(), true) != bytes.size()) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
    // SetSize may have made room and so changed the list. The bytes serialized above would then be
    // stale and perhaps of the wrong length, so the round starts over before writing them.
    if (list_->Generation() != generation) continue;
    if (list->Write(0, bytes.size(), bytes.data()) != bytes.size())
      filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
    if (list_->Generation() == generation) return;
  }
  filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
}

// ---------------------------------------------------------------------------
// Extension records

std::span<std::uint8_t> BaseFileRecordImpl::CreateExtensionRecord(std::uint64_t& reference) {
  // For ordinary files a freshly allocated record is used. The choice below concerns the $MFT
  // alone, whose extension records must be found while its own data is still being mapped.
  if (record_ != codec::kMftRecord) return mft_.CreateRecordForFile(reference, false);
  // The $MFT's own extension records: the reserved number once its list
  // spreads over records, else record 15, and only when that one is free.
  const AttributeList* list = GetAttributeList();
  // True once the entries name more than one record: entries in records 0, 0 and 15 give true,
  // entries all in record 0 give false. Without a list, or with an empty one, it stays false and
  // record 15 is tried.
  bool spread = false;
  if (list && !list->Entries().empty()) {
    const std::uint64_t one = RecordNumberOf(list->Entries().front().reference);
    for (const auto& e : list->Entries()) spread = spread || RecordNumberOf(e.reference) != one;
  }
  if (spread) return mft_.CreateRecordForFile(reference, true);
  if (IsReservedPlaceholder(mft_, driver_.FileRecordBytes())) {
    // Formatting leaves record 15 in use but empty; it is made an empty
    // record again, like a free one.
    std::span<std::uint8_t> buffer = mft_.GetRecordBuffer(kMftExtension);
    try {
      Mft::InitFileRecord(buffer);
      mft_.WriteRecordBuffer(kMftExtension, buffer);
    } catch (const Common::Error&) {
      mft_.ReleaseRecordBuffer(kMftExtension);
      throw;
    }
    // InitFileRecord keeps the old sequence number, so the reference is made from the header as it
    // now stands. The buffer stays held; DropExtensionRecord releases it later.
    reference = codec::MakeReference(kMftExtension, RecordHead(buffer.data()).SequenceNumber());
    return buffer;
  }
  auto buffer = mft_.Create(kMftExtension, reference);
  if (buffer.empty()) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  return buffer;
}

std::span<std::uint8_t> BaseFileRecordImpl::NewExtensionRecord(std::uint64_t& reference,
                                                               std::span<const std::uint8_t> attributes) {
  // Takes one or more whole attribute records, packed and without an end marker, and stores them
  // in a fresh record that points back to this file. The record is registered in extensions_ and
  // written before return, so callers can take the source away afterwards without a moment where
  // no record holds the attributes.
  const auto buffer = CreateExtensionRecord(reference);
  const std::uint64_t number = RecordNumberOf(reference);
  const std::size_t first = RecordHead(buffer.data()).FirstAttributeOffset();
  try {
    // The 8 bytes are for the end marker behind the last attribute.
    if (first + attributes.size() + 8 > buffer.size()) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
    std::memcpy(buffer.data() + first, attributes.data(), attributes.size());
    // Ids are given anew from 0, since an id is unique only within its record. A single attribute
    // therefore has id 0 here, which the undo paths of AddAttributeRecord, MoveAttributeOut and
    // MoveMftDataOut rely on when they remove its list entry.
    std::uint16_t id = 0;
    for (std::size_t at = first; at < first + attributes.size(); at += AttributeLength(buffer.data() + at)) {
      AttributeHead(buffer.data() + at).SetId(id++);
    }
    const std::size_t end = first + attributes.size();
    codec::EncodeAttributesEnd(buffer.subspan(end));
    const auto head = RecordHead(buffer.data());
    head.SetBytesInUse(static_cast<std::uint32_t>(end + 8));
    head.SetBaseReference(GetFileReference());
    head.SetNextAttributeId(id);
    extensions_.emplace(number, buffer);
    mft_.WriteRecord(number);
  } catch (const Common::Error&) {
    try {
      // The failure may have come before or after the record was registered. DropExtensionRecord
      // ignores numbers not in the map, so the entry is made certain first.
      extensions_.insert_or_assign(number, buffer);
      DropExtensionRecord(number);
    } catch (const Common::Error& undo) {
      driver_.NoteDeferredFailure(undo);
    }
    throw;
  }
  return buffer;
}

// Retires an extension record and gives up its buffer. A number that is not in extensions_ is
// ignored. The attributes still in the record are not looked at, so callers must have moved or
// undone them, and corrected the list, beforehand.
void BaseFileRecordImpl::DropExtensionRecord(std::uint64_t number) {
  auto found = extensions_.find(number);
  if (found == extensions_.end()) return;
  const std::span<std::uint8_t> buffer = found->second;
  extensions_.erase(found);
  if (number < codec::kFirstUserRecord) {
    // The $MFT's record 15 is never retired like a user record (its bit
    // stays set), but it is free for the next extension again.
    const auto head = RecordHead(buffer.data());
    head.SetFlags(static_cast<std::uint16_t>(head.Flags() & ~codec::kRecordInUse));
    try {
      mft_.WriteRecord(number);
    } catch (const Common::Error&) {
      mft_.ReleaseRecordBuffer(number);
      throw;
    }
  }
  // DeleteRecord only marks a record whose buffer is held, so the release has to follow it. For
  // numbers below the first user record it does nothing, which is why the in-use flag is cleared
  // separately above.
  mft_.DeleteRecord(number);
  mft_.ReleaseRecordBuffer(number);
}

// Puts an attribute into an extension record of its own and enters it in the list, creating the
// list if the file had none. If the list cannot be stored, memory goes back to its former state
// and the new record is dropped before the error passes on.
std::span<std::uint8_t> BaseFileRecordImpl::AddAttributeRecord(std::span<const std::uint8_t> attribute) {
  std::uint64_t reference = 0;
  const auto buffer = NewExtensionRecord(reference, attribute);
  const std::uint64_t number = RecordNumberOf(reference);
  const std::size_t first = RecordHead(buffer.data()).FirstAttributeOffset();
  const auto header = buffer.subspan(first, attribute.size());
  // Remembered before the list is touched, because the undo differs: an existing list loses one
  // entry, while a list built here is discarded whole.
  const bool hadList = GetAttributeList() != nullptr;
  try {
    if (hadList) {
      list_->Add(MakeEntry(number, header), driver_.Collator());
    } else {
      BuildAttributeList();
    }
    WriteAttributeList();
  } catch (const Common::Error&) {
    if (hadList) {
      list_->Remove(AttributeType(header.data()), number, 0);
    } else {
      list_.reset();
      listLoaded_ = false;
    }
    DropExtensionRecord(number);
    throw;
  }
  return header;
}

// ---------------------------------------------------------------------------
// Inserting, resizing and removing attribute records

std::span<std::uint8_t> BaseFileRecordImpl::InsertAttributeRecord(std::uint64_t number,
                                                                   std::span<const std::uint8_t> attribute) {
  // Copies a complete attribute record into the given record at its sorted place. The id in the
  // source bytes is ignored. Updating the attribute list is left to the caller, which has to read
  // the new id from the returned span.
  const std::uint32_t length = static_cast<std::uint32_t>(attribute.size());
  std::span<std::uint8_t> record = RecordBuffer(number);
  // One MakeRoom call takes one step, which may not free enough, so it is repeated up to the
  // limit. Whatever stops it is reported as a full disk, with the first error attached.
  for (int round = 0; round < kRoomRounds; ++round) {
    if (record.size() - BytesInUse(record) >= length) break;
    try {
      MakeRoom(number, length);
    } catch (const Common::Error& e) {
      filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull, e);
    }
    record = RecordBuffer(number);
  }
  if (record.size() - BytesInUse(record) < length) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  const codec::AttributeHeader h = codec::DecodeAttributeHeader(attribute);
  // The place is looked up only now, because making room may have moved or removed attributes and
  // shifted the offsets.
  const std::size_t at = FindInsertPosition(record, h.type, codec::AttributeName(attribute));
  MoveTail(record, at, at + length);
  std::memcpy(record.data() + at, attribute.data(), length);
  const auto head = RecordHead(record.data());
  // The record's own counter supplies the id and then steps on, so that attributes added one after
  // another get different ids within this record.
  const std::uint16_t id = head.NextAttributeId();
  AttributeHead(record.data() + at).SetId(id);
  head.SetNextAttributeId(static_cast<std::uint16_t>(id + 1));
  mft_.WriteRecord(number);
  return record.subspan(at, length);
}

// A false result means that room was made but the attribute was not resized. It may since have
// moved, even to another record, so the caller must find its header again and retry. With makeRoom
// false a lack of room raises instead. The changed record is not written to disk here.
bool BaseFileRecordImpl::ResizeAttributeRecord(std::span<std::uint8_t> header, std::uint32_t newLength, bool makeRoom) {
  std::uint64_t number = 0;
  const std::span<std::uint8_t> record = LocateRecord(header.data(), number);
  const std::size_t at = static_cast<std::size_t>(header.data() - record.data());
  const std::uint32_t oldLength = AttributeLength(header.data());
  if (newLength == oldLength) return true;
  if (newLength > oldLength && newLength - oldLength > record.size() - BytesInUse(record)) {
    if (!makeRoom) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
    MakeRoom(number, newLength - oldLength);
    return false;
  }
  // What follows the attribute shifts, not the attribute itself. New bytes at its end are zeroed,
  // as the shift leaves old content there. Growing from 80 to 96 moves the tail up by 16 and
  // clears bytes 80 to 95 of the attribute.
  MoveTail(record, at + oldLength, at + newLength);
  if (newLength > oldLength) std::memset(record.data() + at + oldLength, 0, newLength - oldLength);
  AttributeHead(record.data() + at).SetLength(newLength);
  // The address and therefore the key are unchanged, but the open object still holds a span of the
  // old length.
  auto it = open_.find(record.data() + at);
  if (it != open_.end()) it->second.object->SetHeader(record.subspan(at, newLength));
  return true;
}

// Builds the attribute in a side buffer and then inserts it into the base record. The value starts
// as zeros of the defined minimum size. With a 24-byte header and a 5-character name the value
// begins at 24 + 10 = 34, rounded up to 40.
std::span<std::uint8_t> BaseFileRecordImpl::Insert(std::uint32_t type, std::u16string_view name, bool resident) {
  const AttrDefEntry* def = driver_.AttrDefs().Find(type);
  if (!def) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  if (name.size() > 255) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  if (def->minimumSize > GetMaxAttributeSize()) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  const std::size_t nameBytes = 2 * name.size();
  const std::size_t valueAt = Align8(codec::kResidentHeaderSize + nameBytes);
  std::vector<std::uint8_t> bytes(Align8(valueAt + def->minimumSize));
  codec::AttributeHeader h;
  h.type = type;
  h.length = static_cast<std::uint32_t>(bytes.size());
  h.nameLength = static_cast<std::uint8_t>(name.size());
  h.nameOffset = static_cast<std::uint16_t>(codec::kResidentHeaderSize);
  h.valueLength = static_cast<std::uint32_t>(def->minimumSize);
  h.valueOffset = static_cast<std::uint16_t>(valueAt);
  codec::EncodeAttributeHeader(h, bytes);
  StoreUtf16Le(bytes.data() + codec::kResidentHeaderSize, name);
  // A request for a non-resident attribute gives way to the definition: a type that must stay
  // resident is created resident all the same, so callers cannot take the requested form for
  // granted.
  const bool convert = !resident && !(def->flags & kAttrDefAlwaysResident);
  if (convert) bytes = NonresAttribute::Convert(driver_, bytes);
  try {
    return InsertAttributeRecord(record_, bytes);
  } catch (const Common::Error&) {
    // No record maps the clusters of the converted attribute when the insertion fails, so they are
    // given back here or would stay allocated for good.
    if (convert) driver_.Clusters().FreeRuns(ClustersOf(bytes, driver_.ClusterCount()));
    throw;
  }
}

Attribute* BaseFileRecordImpl::CreateAttribute(std::uint32_t type, std::u16string_view name, bool resident) {
  driver_.PrepareLogFile();
  const auto header = Insert(type, name, resident);
  Attribute* object = GetAttributeObject(header);
  // The list is asked for after Insert, because making room there may have created one. Such a
  // list was built before the new attribute was in place, so the entry still has to be added.
  if (GetAttributeList() && type != codec::kAttributeList) {
    try {
      list_->Add(MakeEntry(record_, object->GetHeader()), driver_.Collator());
      WriteAttributeList();
    } catch (const Common::Error&) {
      // The new attribute goes again; its own removal failing is secondary.
      try {
        RemoveAttribute(object, false);
      } catch (const Common::Error& undo) {
        driver_.NoteDeferredFailure(undo);
      }
      throw;
    }
  }
  return object;
}

// A non-null result means that somebody else holds the attribute: it was left untouched and the
// caller still owns its hold. Null means that the hold was given up here and the pointer must not
// be used again. The record bytes go on release, not at this point.
Attribute* BaseFileRecordImpl::RemoveAttribute(Attribute* attribute, bool onlyIfSole) {
  for (auto& [key, entry] : open_) {
    if (entry.object.get() != attribute) continue;
    if (onlyIfSole && entry.holds > 1) return attribute;
    entry.removeOnRelease = true;
    // The loop ends here with a return, so it never steps on from an entry that the release may
    // have erased.
    ReleaseAttribute(attribute);
    return nullptr;
  }
  filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
}

Attribute* BaseFileRecordImpl::AddAttribute(std::uint32_t type, std::u16string_view name, bool resident) {
  Attribute* attribute = CreateAttribute(type, name, resident);
  // File names are counted as hard links in the base record, so only they need the indexed flag
  // and the link count below.
  if (type != codec::kFileName) return attribute;
  // Tells the undo whether the link count was already raised, so that it is lowered only in that
  // case.
  bool counted = false;
  try {
    const auto it = std::find_if(open_.begin(), open_.end(),
                                 [&](const auto& entry) { return entry.second.object.get() == attribute; });
    if (it == open_.end() || codec::DecodeAttributeHeader(attribute->GetHeader()).nonResident) Corrupted(CORVANE_HERE);
    // The object's header is read-only, so the flag is set through the map key, which is the
    // address of the attribute in its record.
    Codec::ViewOver<codec::ResidentAttributeView>(const_cast<std::uint8_t*>(it->first))
        .SetResidentFlags(codec::kResidentIndexed);
    AddLinks(1);
    counted = true;
    mft_.WriteRecord(record_);
  } catch (const Common::Error&) {
    try {
      if (counted) AddLinks(-1);
      if (RemoveAttribute(attribute, true)) ReleaseAttribute(attribute);
    } catch (const Common::Error& undo) {
      driver_.NoteDeferredFailure(undo);
    }
    throw;
  }
  return attribute;
}

Attribute* BaseFileRecordImpl::DeleteAttribute(Attribute* attribute, bool onlyIfSole) {
  // The type is read first because the object may no longer exist after RemoveAttribute. The link
  // count falls only when the removal went ahead; if the attribute is returned, the caller still
  // has to release it.
  const bool name = attribute->Type() == codec::kFileName;
  if (Attribute* kept = RemoveAttribute(attribute, onlyIfSole)) return kept;
  if (name) {
    AddLinks(-1);
    mft_.WriteRecord(record_);
  }
  return nullptr;
}

void BaseFileRecordImpl::RemoveAttributeRecord(std::span<std::uint8_t> header) {
  driver_.PrepareLogFile();
  std::uint64_t number = 0;
  const std::span<std::uint8_t> record = LocateRecord(header.data(), number);
  const std::size_t at = static_cast<std::size_t>(header.data() - record.data());
  // The header and the cluster runs are decoded before MoveTail, which overwrites these bytes with
  // the attributes that follow.
  const codec::AttributeHeader h = codec::DecodeAttributeHeader(header);
  const std::vector<BitRun> clusters =
      h.nonResident ? ClustersOf(header, driver_.ClusterCount()) : std::vector<BitRun>{};
  // The entry is matched with the old id, and the attribute list itself has none. The list is then
  // stored only if an entry really went, sparing a write for files without a list.
  const bool listed = GetAttributeList() && h.type != codec::kAttributeList && list_->Remove(h.type, number, h.id);
  MoveTail(record, at + h.length, at);
  if (listed) WriteAttributeList();
  // An extension record that has lost its last attribute is retired. The base record is kept even
  // when empty, since it stands for the file.
  if (number != record_ && RecordIsEmpty(record)) {
    DropExtensionRecord(number);
  } else {
    mft_.WriteRecord(number);
  }
  // The clusters are freed last. If they went first and a write then failed, the record on disk
  // would still map clusters that another file could already be using.
  driver_.Clusters().FreeRuns(clusters);
}

void BaseFileRecordImpl::Flush() {
  // Writes the base record and all registered extension records, whether changed or not.
  mft_.WriteRecord(record_);
  for (const auto& [number, bytes] : extensions_) mft_.WriteRecord(number);
}

void BaseFileRecordImpl::ClearFileAttributeBits(std::uint32_t bits) {
  // The file attribute bits of both values, each whole enough to hold them.
  const auto clear = [bits](auto view) {
    if (view) view->SetFileAttributes(view->FileAttributes() & ~bits);
  };
  // Besides the base record, those extension records are gathered that the list names for either
  // type. One record may appear twice here, for instance with two file names in it; clearing the
  // same bits again changes nothing.
  std::vector<std::span<std::uint8_t>> records{base_};
  if (const AttributeList* list = GetAttributeList()) {
    for (const auto& e : list->Entries()) {
      const std::uint64_t number = RecordNumberOf(e.reference);
      if (number != record_ && (e.type == codec::kStandardInformation || e.type == codec::kFileName)) {
        records.push_back(ExtensionRecord(number));
      }
    }
  }
  for (auto record : records) {
    codec::AttributeWalker walker(record);
    while (auto offset = walker.Next()) {
      const auto attribute = record.subspan(*offset, AttributeLength(record.data() + *offset));
      const codec::AttributeHeader h = codec::DecodeAttributeHeader(attribute);
      if (h.nonResident) continue;
      const std::span<std::uint8_t> value = codec::ResidentValue(attribute);
      if (h.type == codec::kStandardInformation) clear(Codec::ViewAt<codec::StandardInformationView>(value));
      if (h.type == codec::kFileName) clear(Codec::ViewAt<codec::FileNameHeadView>(value));
    }
  }
  Flush();
}

// ---------------------------------------------------------------------------
// Hard links

void BaseFileRecordImpl::AddLinks(int delta) {
  // Changes the count in the base record's buffer only; callers write the record afterwards. A
  // delta of -1 takes a count of 2 to 1.
  const auto head = RecordHead(base_.data());
  head.SetLinkCount(static_cast<std::uint16_t>(head.LinkCount() + delta));
}

// The value is checked before anything changes. AddAttribute already raises the link count, so
// from then on a failure must go through DeleteAttribute, which lowers it again. If the name is
// still held elsewhere it is only released.
void BaseFileRecordImpl::CreateLink(std::span<const std::uint8_t> value) {
  if (!codec::DecodeFileName(value)) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  Attribute* link = AddAttribute(codec::kFileName, u"", true);
  try {
    if (link->Write(0, value.size(), value.data()) != value.size())
      filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
    Flush();
  } catch (const Common::Error&) {
    // Undone as far as it goes; the first failure is the one reported.
    try {
      if (DeleteAttribute(link, true)) ReleaseAttribute(link);
      Flush();
    } catch (const Common::Error& undo) {
      driver_.NoteDeferredFailure(undo);
    }
    throw;
  }
  ReleaseAttribute(link);
}

// Removes one name and, for a Win32 or DOS name, the other half of the pair in the same parent
// directory, since both describe one link. The result carries both names as stored, which may
// differ from the given spelling.
BaseFileRecord::RemovedLink BaseFileRecordImpl::DeleteLink(std::span<const std::uint8_t> value) {
  const std::optional<codec::FileNameValue> given = codec::DecodeFileName(value);
  if (!given) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  const FileNamesCollator collator = driver_.Collator();
  const auto pairs = [](std::uint8_t a, std::uint8_t b) {
    return (a == kWin32Namespace && b == codec::kDosNamespace) || (a == codec::kDosNamespace && b == kWin32Namespace);
  };
  Attribute* link = nullptr;
  Attribute* partner = nullptr;
  RemovedLink result;
  for (Attribute* a = NextAttributeRecord(nullptr); a;) {
    Attribute* keep = nullptr;
    if (a->Type() == codec::kFileName) {
      std::vector<std::uint8_t> bytes(a->Size());
      if (a->Read(0, bytes.size(), bytes.data()) != bytes.size()) {
        ReleaseAttribute(a);
        filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
      }
      const std::optional<codec::FileNameValue> fn = codec::DecodeFileName(bytes);
      if (fn && fn->parent == given->parent) {
        if (!link && fn->nameSpace == given->nameSpace && collator.CompareNames(fn->name, given->name, false) == 0) {
          link = keep = a;
          // The partner is recognised by parent and name space alone, because the short and the
          // long name of a file usually differ in text.
          result.name = fn->name;
        } else if (!partner && pairs(given->nameSpace, fn->nameSpace)) {
          partner = keep = a;
          result.partner = fn->name;
        }
      }
    }
    // The search can stop once the name is found and either its partner is found too or its name
    // space has no partner.
    const bool done = link && (partner || (given->nameSpace != kWin32Namespace && given->nameSpace != codec::kDosNamespace));
    // The next attribute is fetched while the current one is still held, since the walk continues
    // from it. The two kept ones stay held until they are deleted below.
    Attribute* next = done ? nullptr : NextAttributeRecord(a);
    if (!keep) ReleaseAttribute(a);
    a = next;
  }
  if (!link) {
    if (partner) ReleaseAttribute(partner);
    Corrupted(CORVANE_HERE);
  }
  for (Attribute* removed : {link, partner}) {
    if (!removed) continue;
    // A returned pointer means somebody else has the name open. The remaining holds are released
    // before raising, so that the attributes do not stay open.
    if (DeleteAttribute(removed, true)) {
      ReleaseAttribute(removed);
      if (removed == link && partner) ReleaseAttribute(partner);
      filesys::Raise(CORVANE_HERE, Msg::Id::FileDeviceBusy);
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Making room

void BaseFileRecordImpl::MakeRoom(std::uint64_t number, std::uint32_t needed) {
  // Takes one step towards more room and returns, since the step makes the collected offsets
  // stale. Large attributes come first, as non-resident data or in another record; splitting the
  // record is the last resort. Callers must look again at what is free, because needed matters
  // only to the split.
  std::span<std::uint8_t> record = RecordBuffer(number);
  struct Candidate {
    std::size_t offset;
    std::uint32_t length;
  };
  std::vector<Candidate> largest;
  codec::AttributeWalker walker(record);
  while (auto offset = walker.Next()) {
    const Candidate c{*offset, AttributeLength(record.data() + *offset)};
    // Keeps the three longest, longest first. Lengths 96, 400, 120 and 640 end as 640, 400, 120;
    // the 96 drops out when the fourth is added.
    auto at = std::find_if(largest.begin(), largest.end(), [&](const Candidate& p) { return p.length < c.length; });
    largest.insert(at, c);
    if (largest.size() > 3) largest.pop_back();
  }
  for (const Candidate& c : largest) {
    const auto attribute = record.subspan(c.offset, c.length);
    if (!IsLargeAttributeIn(number, attribute)) continue;
    const codec::AttributeHeader h = codec::DecodeAttributeHeader(attribute);
    if (!h.nonResident) {
      // A type without a definition is left where it is, like one that must
      // stay resident.
      const AttrDefEntry* def = driver_.AttrDefs().Find(h.type);
      if (!def || (def->flags & kAttrDefAlwaysResident)) continue;
      ConvertToNonresident(number, c.offset);
      return;
    }
    // A list that is already non-resident stays in the base record: it is what leads to the other
    // records, and WriteAttributeList looks for it there.
    if (h.type == codec::kAttributeList) continue;
    // The $MFT's first data extent cannot leave record 0 as a whole, so only its tail may go. When
    // there is no tail to split off, the next candidate is tried.
    if (record_ == codec::kMftRecord && number == record_ && h.type == codec::kData && h.nameLength == 0) {
      if (MoveMftDataOut(c.offset)) return;
      continue;
    }
    MoveAttributeOut(number, c.offset);
    return;
  }
  SplitFileRecord(number, needed);
}

void BaseFileRecordImpl::ConvertToNonresident(std::uint64_t number, std::size_t offset) {
  std::span<std::uint8_t> record = RecordBuffer(number);
  const std::span<std::uint8_t> attribute = record.subspan(offset, AttributeLength(record.data() + offset));
  const codec::AttributeHeader h = codec::DecodeAttributeHeader(attribute);
  // From here the clusters belong to the converted copy. Until that copy is in the record, a
  // failure has to free them, which the outer catch does.
  std::vector<std::uint8_t> converted = NonresAttribute::Convert(driver_, attribute);
  const std::uint32_t oldLength = h.length;
  const std::uint32_t newLength = static_cast<std::uint32_t>(converted.size());
  try {
    const std::uint32_t free = static_cast<std::uint32_t>(record.size() - BytesInUse(record));
    // A short value can become longer, as the non-resident header and the runs may need more than
    // the value did. If the growth does not fit, the attribute leaves the record first, so that
    // its own bytes count as free room for the insertion.
    if (newLength > oldLength && newLength - oldLength > free) {
      // Out of its place and in again where room can be made.
      std::optional<OpenAttribute> open = TakeOpen(attribute.data());
      const std::vector<std::uint8_t> saved(attribute.begin(), attribute.end());
      // The entry goes because the insertion assigns a new id; MakeEntry supplies it once the
      // attribute is placed.
      const bool listed = GetAttributeList() && h.type != codec::kAttributeList && list_->Remove(h.type, number, h.id);
      MoveTail(record, offset + oldLength, offset);
      std::span<std::uint8_t> placed;
      try {
        placed = InsertAttributeRecord(number, converted);
      } catch (const Common::Error&) {
        // The gap is opened again and the saved bytes go back with their old id, so MakeEntry over
        // them yields the entry that was removed.
        MoveTail(record, offset, offset + oldLength);
        std::memcpy(record.data() + offset, saved.data(), saved.size());
        if (listed) list_->Add(MakeEntry(number, record.subspan(offset, oldLength)), driver_.Collator());
        PutOpen(std::move(open), record.subspan(offset, oldLength));
        mft_.WriteRecord(number);
        throw;
      }
      PutOpen(std::move(open), placed);
      if (listed) {
        list_->Add(MakeEntry(number, placed), driver_.Collator());
        WriteAttributeList();
      }
      return;
    }
  } catch (const Common::Error&) {
    driver_.Clusters().FreeRuns(ClustersOf(converted, driver_.ClusterCount()));
    throw;
  }
  // In place: a 400-byte attribute that becomes 72 bytes pulls its tail down by 328. The address
  // stays the same, so an open object needs only its new header below.
  MoveTail(record, offset + oldLength, offset + newLength);
  std::memcpy(record.data() + offset, converted.data(), newLength);
  mft_.WriteRecord(number);
  auto it = open_.find(record.data() + offset);
  if (it != open_.end()) it->second.object->SetHeader(record.subspan(offset, newLength));
}

void BaseFileRecordImpl::MoveAttributeOut(std::uint64_t number, std::size_t offset) {
  std::span<std::uint8_t> record = RecordBuffer(number);
  const std::span<std::uint8_t> attribute = record.subspan(offset, AttributeLength(record.data() + offset));
  // The extension record is filled and written from this copy before the source loses the
  // attribute, so at each point at least one record holds it.
  const std::vector<std::uint8_t> saved(attribute.begin(), attribute.end());
  const codec::AttributeHeader h = codec::DecodeAttributeHeader(attribute);
  std::uint64_t reference = 0;
  const auto extension = NewExtensionRecord(reference, saved);
  const std::uint64_t target = RecordNumberOf(reference);
  const auto moved = extension.subspan(RecordHead(extension.data()).FirstAttributeOffset(), saved.size());
  // Taken out before MoveTail: afterwards the next attribute begins at this address, and its
  // object needs the same key.
  std::optional<OpenAttribute> open = TakeOpen(attribute.data());
  MoveTail(record, offset + saved.size(), offset);
  PutOpen(std::move(open), moved);
  const bool hadList = GetAttributeList() != nullptr;
  try {
    mft_.WriteRecord(number);
    if (hadList) {
      // The old entry is matched by the old record and id, the new one is read from the moved
      // header. Without a former list, the whole list is built instead, which already sees the
      // attribute in its new place.
      list_->Remove(h.type, number, h.id);
      list_->Add(MakeEntry(target, moved), driver_.Collator());
    } else {
      BuildAttributeList();
    }
    WriteAttributeList();
  } catch (const Common::Error&) {
    // Back to its first place with its old id; the new record goes.
    std::optional<OpenAttribute> back = TakeOpen(moved.data());
    MoveTail(record, offset, offset + saved.size());
    std::memcpy(record.data() + offset, saved.data(), saved.size());
    PutOpen(std::move(back), record.subspan(offset, saved.size()));
    if (hadList) {
      list_->Remove(h.type, target, 0);
      list_->Add(MakeEntry(number, record.subspan(offset, saved.size())), driver_.Collator());
    } else {
      list_.reset();
      listLoaded_ = false;
    }
    try {
      mft_.WriteRecord(number);
      DropExtensionRecord(target);
    } catch (const Common::Error& undo) {
      driver_.NoteDeferredFailure(undo);
    }
    throw;
  }
  // If the source was itself an extension record and this was its last attribute, it has no
  // further use. The base record is never dropped.
  if (number != record_ && RecordIsEmpty(record)) DropExtensionRecord(number);
}

bool BaseFileRecordImpl::MoveMftDataOut(std::size_t offset) {
  const std::span<std::uint8_t> attribute = base_.subspan(offset, AttributeLength(base_.data() + offset));
  const codec::AttributeHeader h = codec::DecodeAttributeHeader(attribute);
  // The clusters of records 0 to 15 stay described here: every record,
  // record 15 (the first extension record) included, can then be read
  // without the attribute list.
  const std::uint64_t cb = driver_.ClusterBytes();
  // Rounded up to whole clusters: 16 records of 1024 bytes are 16384 bytes, which is 4 clusters of
  // 4096 or 1 cluster of 65536.
  const std::uint64_t keepVcns = (std::uint64_t{codec::kFirstUserRecord} * driver_.FileRecordBytes() + cb - 1) / cb;
  // False means nothing was changed. That covers a resident attribute, one that does not start at
  // VCN 0, the all-ones last VCN, and data that ends within the kept part: with 4 clusters kept, a
  // last VCN of 3 leaves no tail, while 4 leaves one cluster.
  if (!h.nonResident || h.startVcn != 0 || h.lastVcn == ~std::uint64_t{0} || h.lastVcn < keepVcns) return false;
  RunList keep = RunList::FromAttribute(attribute, driver_.ClusterCount());
  // After the split, keep holds the runs below keepVcns and tail those from there on. The
  // attribute in the record is still unchanged.
  RunList tail = keep.SplitAt(keepVcns);
  if (tail.Empty()) return false;

  const std::vector<std::uint8_t> extent =
      MakeNonresidentRecord(h.type, attribute.subspan(h.nameOffset, std::size_t{h.nameLength} * 2), h.flags,
                            tail.Runs(), keepVcns, h.lastVcn);

  const std::vector<std::uint8_t> saved(attribute.begin(), attribute.end());
  std::uint64_t reference = 0;
  // The tail is stored in the extension before the base extent is shortened, so the clusters past
  // the split are described somewhere throughout.
  const auto extension = NewExtensionRecord(reference, extent);
  const std::uint64_t target = RecordNumberOf(reference);
  const auto moved = extension.subspan(RecordHead(extension.data()).FirstAttributeOffset(), extent.size());
  const bool hadList = GetAttributeList() != nullptr;
  // The base extent keeps the runs below the split: shorter pairs, last VCN
  // just before it.
  const std::vector<std::uint8_t> keepPairs = RunList::Encode(keep.Runs());
  const auto shorten = [&]() {
    // The new pairs go in first, so that the record is whole at each step.
    std::span<std::uint8_t> header = base_.subspan(offset, saved.size());
    std::memset(header.data() + h.mappingPairsOffset, 0, header.size() - h.mappingPairsOffset);
    std::memcpy(header.data() + h.mappingPairsOffset, keepPairs.data(), keepPairs.size());
    Codec::ViewOver<codec::NonResidentAttributeView>(header.data()).SetLastVcn(keepVcns - 1);
    // The attribute shrinks to its header and the remaining pairs: with pairs at offset 64 and 9
    // bytes of them, 73 is rounded up to 80. The bytes gained are the room the caller was after.
    const std::uint32_t length = static_cast<std::uint32_t>(Align8(h.mappingPairsOffset + keepPairs.size()));
    if (!ResizeAttributeRecord(header, length, false)) Corrupted(CORVANE_HERE);
    header = base_.subspan(offset, length);
    if (auto it = open_.find(header.data()); it != open_.end()) it->second.object->SetHeader(header);
  };
  try {
    shorten();
    mft_.WriteRecord(record_);
    if (hadList) {
      list_->Add(MakeEntry(target, moved), driver_.Collator());
    } else {
      BuildAttributeList();
    }
    WriteAttributeList();
    // Written a second time because storing the list can insert or resize the list attribute in
    // this same record.
    mft_.WriteRecord(record_);
  } catch (const Common::Error&) {
    // The base extent takes its runs back; the new record goes.
    try {
      if (hadList) {
        list_->Remove(h.type, target, 0);
      } else {
        list_.reset();
        listLoaded_ = false;
      }
      // Without room for the old runs the extent record stays: it still
      // maps the clusters past the split.
      std::span<std::uint8_t> header = base_.subspan(offset, AttributeLength(base_.data() + offset));
      // With makeRoom false, missing room raises, so control jumps past the drop below to the
      // catch that notes the failure.
      if (ResizeAttributeRecord(header, static_cast<std::uint32_t>(saved.size()), false)) {
        header = base_.subspan(offset, saved.size());
        std::memcpy(header.data(), saved.data(), saved.size());
        if (auto it = open_.find(header.data()); it != open_.end()) it->second.object->SetHeader(header);
        mft_.WriteRecord(record_);
        DropExtensionRecord(target);
      }
    } catch (const Common::Error& undo) {
      driver_.NoteDeferredFailure(undo);
    }
    throw;
  }
  return true;
}

void BaseFileRecordImpl::SplitFileRecord(std::uint64_t number, std::uint32_t growth) {
  // Record 0 must keep the attributes needed to reach all other records, so it is never split;
  // MakeRoom ending up here for it counts as corruption.
  if (record_ == codec::kMftRecord && number == record_) Corrupted(CORVANE_HERE);
  std::span<std::uint8_t> record = RecordBuffer(number);
  const bool hadList = GetAttributeList() != nullptr;
  std::uint64_t listRoom = 0;
  if (!hadList) {
    BuildAttributeList();
    // The new list attribute must still go into a record, so its size and header are planned for
    // in choosing the split. With an existing list nothing extra is reserved.
    listRoom = list_->Size() + codec::kResidentHeaderSize;
  }
  const std::uint64_t inUse = BytesInUse(record);
  // Aims at the middle of what the record would hold with the growth and the list. For 1000 bytes
  // in use, growth 40 and listRoom 200: the smaller of 1192 and (40 + 1000 + 200 + 48) / 2 = 644,
  // so 644.
  const std::uint64_t target = std::min(inUse + listRoom - 8, (growth + inUse + listRoom + 48) / 2);
  std::size_t split = 0;
  bool firstSeen = false;
  codec::AttributeWalker walker(record);
  while (auto offset = walker.Next()) {
    const std::uint32_t length = AttributeLength(record.data() + *offset);
    const std::uint32_t type = AttributeType(record.data() + *offset);
    const std::uint64_t projected = *offset + length + (firstSeen ? listRoom : 0) + growth;
    // Continuing with target 644: an attribute at 152 of 104 bytes gives 152 + 104 + 200 + 40 =
    // 496 and stays; the next at 256 of 160 bytes gives 656, so the split is at 256. The first
    // attribute stays, as do types up to and including the attribute list.
    if (firstSeen && type > codec::kAttributeList && projected >= target) {
      split = *offset;
      break;
    }
    firstSeen = true;
  }
  // Offset 0 is the record header and never an attribute, so 0 means that no split point was
  // found. A list built just for this attempt is discarded, so the file looks as before.
  if (split == 0) {
    if (!hadList) {
      list_.reset();
      listLoaded_ = false;
    }
    filesys::Raise(CORVANE_HERE, Msg::Id::FileNoMemory);
  }
  const std::size_t end = inUse - 8;
  // A copy of all attributes from the split to the end marker, without the marker, as
  // NewExtensionRecord expects.
  const std::vector<std::uint8_t> moved(record.begin() + static_cast<std::ptrdiff_t>(split),
                                        record.begin() + static_cast<std::ptrdiff_t>(end));
  std::uint64_t reference = 0;
  std::span<std::uint8_t> extension;
  try {
    extension = NewExtensionRecord(reference, moved);
  } catch (const Common::Error&) {
    if (!hadList) {
      list_.reset();
      listLoaded_ = false;
    }
    throw;
  }
  const std::uint64_t targetNumber = RecordNumberOf(reference);
  const std::size_t first = RecordHead(extension.data()).FirstAttributeOffset();
  // Every moved record: its list entry names the new place, its open object
  // follows it.
  std::vector<std::pair<std::size_t, OpenAttribute>> opened;
  // The copy still has the old ids and the extension has the new ones, so old entries are removed
  // by the former and added by the latter. Open objects are only collected here; their headers are
  // set once the source record is cut off.
  for (std::size_t at = 0; at < moved.size(); at += AttributeLength(moved.data() + at)) {
    const auto old = std::span<const std::uint8_t>(moved).subspan(at);
    const auto now = extension.subspan(first + at, AttributeLength(old.data()));
    list_->Remove(AttributeType(old.data()), number, Codec::ViewOver<codec::ConstAttributeHeadView>(old.data()).Id());
    list_->Add(MakeEntry(targetNumber, now), driver_.Collator());
    if (auto open = TakeOpen(record.data() + split + at)) opened.emplace_back(first + at, std::move(*open));
  }
  codec::EncodeAttributesEnd(record.subspan(split));
  // Clears the moved attributes and the old end marker. With the split at 256 and the old marker
  // at 992, bytes 264 to 999 become zero and 264 remain in use.
  std::memset(record.data() + split + 8, 0, end - split);
  RecordHead(record.data()).SetBytesInUse(static_cast<std::uint32_t>(split + 8));
  for (auto& [at, open] : opened) {
    PutOpen(std::move(open), extension.subspan(at, AttributeLength(extension.data() + at)));
  }
  mft_.WriteRecord(number);
  WriteAttributeList();
}

// ---------------------------------------------------------------------------
// The $MFT's writes

FileRecordAllocator& Mft::RecordAllocator() {
  // The allocator is created on first use, as it works on the $MFT's own record, which has to be
  // open by then.
  if (!allocator_) allocator_ = std::make_unique<FileRecordAllocator>(driver_, *mftRecord_);
  return *allocator_;
}

Attribute* Mft::MftData() {
  if (!mftData_) mftData_ = mftRecord_->FindAttribute(codec::kData, u"");
  if (!mftData_) Corrupted(CORVANE_HERE);
  return mftData_;
}

void Mft::InitFileRecord(std::span<std::uint8_t> buffer) {
  const std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
  const auto head = RecordHead(buffer.data());
  // The sequence number survives the clearing, so that references to an earlier use of this record
  // number do not match by accident. Zero is replaced by 1.
  std::uint16_t sequence = head.SequenceNumber();
  if (sequence == 0) sequence = 1;
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  head.SetMagic(codec::kFileMagic);
  const std::uint16_t usaCount = static_cast<std::uint16_t>(size / codec::kFixupStride + 1);
  head.SetUsaOffset(kInitUsaOffset);
  head.SetUsaCount(usaCount);
  head.SetSequenceNumber(sequence);
  // The first multiple of 8 behind the update sequence. For 1024 bytes and a stride of 512 the
  // sequence has 3 entries of 2 bytes from 42 to 48, and (4 + 51) & ~7 = 48. An empty record then
  // has 56 bytes in use.
  const std::uint16_t first = static_cast<std::uint16_t>(((size / codec::kFixupStride) * 2 + 51) & ~7u);
  head.SetFirstAttributeOffset(first);
  head.SetFlags(codec::kRecordInUse);
  head.SetBytesInUse(first + 8u);
  head.SetBytesAllocated(size);
  const auto end = Codec::ViewOver<codec::AttributesEndView>(buffer.data() + first);
  end.SetType(codec::kEndOfAttributes);
  end.SetTail(kEndMarkerTail);
  codec::SetUpdateSequenceNumber(buffer, 1);
}

void Mft::WriteRecord(std::uint64_t record) {
  // Records without a buffer and records marked as deleted are skipped silently, so a late Flush
  // cannot write a record back that is about to be freed.
  auto it = buffers_.find(RecordNumberOf(record));
  if (it == buffers_.end() || it->second.deleted) return;
  WriteRecordBuffer(it->first, it->second.bytes);
}

void Mft::WriteRecordBuffer(std::uint64_t record, std::span<std::uint8_t> buffer) {
  driver_.PrepareLogFile();
  // ApplyFixups replaces the sector ends with the update sequence number. That may happen only in
  // a copy, because the buffer goes on being used as plain record data.
  std::vector<std::uint8_t> copy(buffer.begin(), buffer.end());
  if (!codec::ApplyFixups(copy)) Corrupted(CORVANE_HERE);
  // The buffer keeps the sequence number just used; its sector ends are the data.
  const std::size_t usa = RecordHead(buffer.data()).UsaOffset();
  std::memcpy(buffer.data() + usa, copy.data() + usa, 2);
  // Record 0 is written straight to its clusters: going through the $MFT's data attribute would
  // depend on the very record being written.
  if (record == codec::kMftRecord) {
    WriteBootRecord(copy);
  } else {
    WriteGeneralFileRecord(record, copy);
  }
  if (record <= codec::kVolumeRecord) WriteMirror(record, copy);
}

void Mft::WriteBootRecord(std::span<const std::uint8_t> bytes) {
  const std::uint32_t cb = driver_.ClusterBytes();
  const std::uint32_t spc = driver_.SectorsPerCluster();
  // A record smaller than a cluster shares it with the records that follow, so the rest of the
  // cluster must be kept. A 1024-byte record in a 4096-byte cluster takes one pass with n = 1024;
  // a 4096-byte record in 1024-byte clusters takes four passes over consecutive clusters.
  const bool whole = bytes.size() >= cb;
  for (std::uint64_t at = 0, cluster = driver_.MftFirstCluster(); at < bytes.size(); at += cb, ++cluster) {
    const std::uint64_t n = std::min<std::uint64_t>(cb, bytes.size() - at);
    FileSystemDriver::Buffer buffer = driver_.GetBuffer(cluster * spc, spc, whole);
    buffer.PrepareToWrite();
    std::memcpy(buffer.Data(), bytes.data() + at, n);
    buffer.SetDirty();
  }
}

void Mft::WriteGeneralFileRecord(std::uint64_t record, std::span<const std::uint8_t> bytes) {
  Attribute* data = MftData();
  const std::uint64_t offset = record * bytes.size();
  // Dividing back catches a record number so large that the product wrapped. A record beyond the
  // end of the data is refused too: growing the $MFT is left to Create.
  if (offset / bytes.size() != record || data->Size() < offset + bytes.size()) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  }
  if (data->Write(offset, bytes.size(), bytes.data()) != bytes.size())
    filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
}

void Mft::WriteMirror(std::uint64_t record, std::span<const std::uint8_t> bytes) {
  RecordHold mirror(driver_, driver_.RecordCache().Open(codec::kMftMirrRecord));
  AttributeHold data(*mirror, mirror->FindAttribute(codec::kData, u""));
  if (!data) return;
  const std::uint64_t offset = record * bytes.size();
  // The mirror keeps as many records as it holds; it never grows here.
  if (data->Size() < offset + bytes.size()) return;
  if (data->Write(offset, bytes.size(), bytes.data()) != bytes.size())
    filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
}

std::span<std::uint8_t> Mft::Create(std::uint64_t record, std::uint64_t& reference) {
  record = RecordNumberOf(record);
  // An empty result means that the number is taken, not that something failed: its bitmap bit
  // stays set and callers choose another number. On an error the number is freed before the error
  // passes on.
  if (buffers_.count(record)) return {};  // somebody holds it: it is in use
  const std::uint32_t size = driver_.FileRecordBytes();
  try {
    Attribute* data = MftData();
    const std::uint64_t end = (record + 1) * size;
    if (data->Size() < end) {
      // Growing the $MFT's data may need another extension record for the $MFT itself, which leads
      // back here. A nested call that would have to grow as well is refused instead of recursing.
      if (growing_) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
      growing_ = true;
      struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
      } reset{growing_};
      const std::uint64_t from = data->Size();
      if (data->Write(from, end - from, nullptr) != end - from) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
    }
    Held held;
    held.bytes.resize(size);
    // The old bytes are read although they will be cleared: they show whether the record is in use
    // and supply the sequence number that InitFileRecord carries on.
    ReadGeneralFileRecord(record, held.bytes);
    const codec::FileRecordHeader h = codec::DecodeFileRecordHeader(held.bytes);
    // A record in use is never overwritten, whatever the bitmap says.
    if (h.magic == codec::kFileMagic && (h.flags & codec::kRecordInUse)) return {};
    InitFileRecord(held.bytes);
    // This hold belongs to the caller, who gives it up with ReleaseRecordBuffer. If the first
    // write fails, the buffer is removed again and the number freed.
    held.holds = 1;
    auto [at, inserted] = buffers_.emplace(record, std::move(held));
    try {
      WriteRecordBuffer(record, at->second.bytes);
    } catch (const Common::Error&) {
      buffers_.erase(at);
      throw;
    }
    reference = codec::MakeReference(record, RecordHead(at->second.bytes.data()).SequenceNumber());
    return at->second.bytes;
  } catch (const Common::Error&) {
    RecordAllocator().Free(record, 1);
    throw;
  }
}

std::span<std::uint8_t> Mft::CreateRecordForFile(std::uint64_t& reference, bool useReserved) {
  FileRecordAllocator& allocator = RecordAllocator();
  allocator.ReserveBlock();
  // The reserved number gets a single try, since there is no second one to fall back on here;
  // ordinary numbers are tried up to kRecordTries times.
  if (useReserved) {
    auto buffer = Create(allocator.TakeReserved(), reference);
    if (buffer.empty()) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
    return buffer;
  }
  for (int attempt = 0; attempt < kRecordTries; ++attempt) {
    // A number whose record is in use keeps its bit; the next one is tried.
    auto buffer = Create(allocator.Allocate(), reference);
    if (!buffer.empty()) return buffer;
  }
  filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
}

void Mft::DeleteRecord(std::uint64_t record) {
  record = RecordNumberOf(record);
  if (record < codec::kFirstUserRecord) return;
  auto it = buffers_.find(record);
  if (it != buffers_.end()) {
    // Somebody still holds the buffer, so freeing waits. The mark already keeps WriteRecord from
    // storing further changes.
    it->second.deleted = true;
    return;
  }
  std::vector<std::uint8_t> bytes(driver_.FileRecordBytes());
  ReadGeneralFileRecord(record, bytes);
  // A record that does not pass the check raises here, before its number is freed.
  CheckFileRecord(bytes, driver_.FileRecordBytes());
  FreeRecord(record, bytes);
}

void Mft::FreeRecord(std::uint64_t record, std::span<std::uint8_t> buffer) {
  if (record < codec::kFirstUserRecord) return;
  const auto head = RecordHead(buffer.data());
  const std::uint16_t flags = head.Flags();
  // A record no longer in use is left alone, so a second call neither raises the sequence number
  // again nor frees a number that may have been given out anew.
  if (!(flags & codec::kRecordInUse)) return;
  // Raising the sequence number makes existing references to this record stale. It wraps from
  // 65535 to 0, which InitFileRecord later turns into 1.
  head.SetSequenceNumber(static_cast<std::uint16_t>(head.SequenceNumber() + 1));
  head.SetFlags(static_cast<std::uint16_t>(flags & ~codec::kRecordInUse));
  WriteRecordBuffer(record, buffer);
  // The bit is freed after the record is written as unused; Create would otherwise still find it
  // in use on disk and turn the number down.
  RecordAllocator().Free(record, 1);
}

BaseFileRecord* FileRecordCache::CreateRecord(std::uint64_t& reference) {
  const auto buffer = mft_.CreateRecordForFile(reference, false);
  const std::uint64_t number = RecordNumberOf(reference);
  auto object = std::make_unique<BaseFileRecordImpl>(driver_, mft_, number, buffer, BaseFileRecordImpl::Unchecked{});
  BaseFileRecord* result = object.get();
  // The cache owns the object and starts it with one hold for the caller, who gets a plain
  // pointer. The full reference with its sequence number comes back through the parameter.
  records_.emplace(number, Entry{1, std::move(object)});
  return result;
}

}  // namespace ntfs
