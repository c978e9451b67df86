// $Secure: shared security descriptors by id and by hash.
#include "core/file/filesys/ntfs/ntfs_secure.h"

#include <algorithm>
#include <cstring>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/file.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"

namespace ntfs {

namespace secure_detail {

namespace codec = Codec::Ntfs;

// The 20 bytes both indexes carry as data, and every "$SDS" record starts
// with: hash, id, offset of the record, record length.
struct SdsHeader {
  std::uint32_t hash = 0;
  std::uint32_t id = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};
constexpr std::size_t kSiiEntryBytes = 40;
constexpr std::size_t kSdhEntryBytes = 48;
constexpr std::size_t kSiiDataAt = 20;
constexpr std::size_t kSdhDataAt = 24;

[[noreturn]] void SecureDamaged(const Common::ErrorLocation& where) { filesys::Raise(where, Msg::Id::FileCorrupted); }

void StoreSdsHeader(std::uint8_t* at, const SdsHeader& h) {
  const auto head = Codec::ViewOver<codec::SecurityRecordHeadView>(at);
  head.SetHash(h.hash);
  head.SetId(h.id);
  head.SetOffset(h.offset);
  head.SetLength(h.length);
}

SdsHeader LoadSdsHeader(const std::uint8_t* at) {
  const auto head = Codec::ViewOver<codec::ConstSecurityRecordHeadView>(at);
  return SdsHeader{head.Hash(), head.Id(), head.Offset(), head.Length()};
}

// The entry of either index over one $SDS record: the header with the data's
// place, the key (the id, or hash and id), then the record's head as data.
void StoreIndexEntry(std::span<std::uint8_t> entry, std::size_t keyLength, std::size_t dataAt, const SdsHeader& h) {
  const auto head = Codec::ViewOver<codec::IndexEntryHeaderView>(entry.data());
  head.SetDataOffset(static_cast<std::uint16_t>(dataAt));
  head.SetDataLength(static_cast<std::uint16_t>(kSdsRecordHeaderBytes));
  head.SetLength(static_cast<std::uint16_t>(entry.size()));
  head.SetKeyLength(static_cast<std::uint16_t>(keyLength));
  StoreSdsHeader(entry.data() + dataAt, h);
}

// The data of an index entry of either tree, checked: the 20 bytes inside
// the entry, a record length that holds its header and fits in one block
// without crossing it.
SdsHeader EntryData(const std::uint8_t* entry) {
  const auto head = Codec::ViewOver<codec::ConstIndexEntryHeaderView>(entry);
  const std::uint16_t dataAt = head.DataOffset();
  const std::uint16_t dataLength = head.DataLength();
  if (dataLength < kSdsRecordHeaderBytes || dataAt + std::size_t{kSdsRecordHeaderBytes} > index_entry::Length(entry)) {
    SecureDamaged(CORVANE_HERE);
  }
  const SdsHeader h = LoadSdsHeader(entry + dataAt);
  if (h.length < kSdsRecordHeaderBytes || h.length > kSdsBlockBytes ||
      (h.offset % kSdsBlockBytes) + h.length > kSdsBlockBytes) {
    SecureDamaged(CORVANE_HERE);
  }
  return h;
}

}  // namespace secure_detail

std::uint32_t SecurityDescriptorHash(std::span<const std::uint8_t> descriptor) {
  using namespace secure_detail;
  return codec::SecurityDescriptorHash(descriptor);
}

SecureStorage::SecureStorage(NTFSDriver& driver) : driver_(driver) {
  using namespace secure_detail;
  record_ = driver_.RecordCache().Open(codec::kSecureRecord);
  try {
    sds_ = record_->FindAttribute(codec::kData, u"$SDS");
    if (!sds_) SecureDamaged(CORVANE_HERE);
    sii_ = std::make_unique<ITreeT<NTFSSecurityIDData>>(driver_, *record_, u"$SII", driver_.Upcase());
    sdh_ = std::make_unique<ITreeT<NTFSSecurityHashData>>(driver_, *record_, u"$SDH", driver_.Upcase());
    // The next id follows the highest one given out. Every entry is looked
    // at, so that an emptied last leaf cannot hide the highest id.
    auto it = sii_->BeforeFirst();
    while (it->Next()) {
      const std::uint32_t id = Codec::ViewOver<codec::ConstSecurityIdKeyView>(it->EntryKey().data()).Id();
      if (id >= nextId_) nextId_ = id + 1;
    }
  } catch (...) {
    sdh_.reset();
    sii_.reset();
    if (sds_) record_->ReleaseAttribute(sds_);
    driver_.ReleaseFileRecord(record_);
    throw;
  }
}

SecureStorage::~SecureStorage() {
  sdh_.reset();
  sii_.reset();
  if (sds_) record_->ReleaseAttribute(sds_);
  driver_.ReleaseFileRecord(record_);
}

void SecureStorage::ReadSds(std::uint64_t offset, std::span<std::uint8_t> out) {
  using namespace secure_detail;
  if (offset + out.size() > sds_->Size() || sds_->Read(offset, out.size(), out.data()) < out.size()) {
    SecureDamaged(CORVANE_HERE);
  }
}

void SecureStorage::WriteSds(std::uint64_t offset, std::uint64_t length, const void* source) {
  if (length != 0 && sds_->Write(offset, length, source) != length)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
}

std::vector<std::uint8_t> SecureStorage::ReadSecurityDescriptor(std::uint32_t id) {
  using namespace secure_detail;
  std::uint8_t key[codec::SecurityIdKeyView::kSize];
  Codec::ViewOver<codec::SecurityIdKeyView>(key).SetId(id);
  auto it = sii_->Find(key);
  if (!it) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  const SdsHeader h = EntryData(it->Entry());
  std::vector<std::uint8_t> descriptor(h.length - kSdsRecordHeaderBytes);
  ReadSds(h.offset + kSdsRecordHeaderBytes, descriptor);
  return descriptor;
}

std::uint32_t SecureStorage::WriteSecurityDescriptor(std::span<const std::uint8_t> descriptor) {
  using namespace secure_detail;
  if (descriptor.empty()) return 0;
  // A record keeps 20 bytes of its block free after it.
  if (descriptor.size() > kSdsBlockBytes - 2 * kSdsRecordHeaderBytes) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  }
  const std::uint32_t length = static_cast<std::uint32_t>(descriptor.size()) + kSdsRecordHeaderBytes;
  const std::uint32_t hash = SecurityDescriptorHash(descriptor);

  // An identical descriptor stored before is shared: walk the entries of
  // this hash in key order and compare the stored bytes.
  std::uint8_t hashKey[codec::SecurityHashKeyView::kSize] = {};
  Codec::ViewOver<codec::SecurityHashKeyView>(hashKey).SetHash(hash);
  auto it = std::make_unique<ITreeT<NTFSSecurityHashData>::iterator>(*sdh_);
  bool valid = it->FindNode(hashKey) || !index_entry::IsEnd(it->Entry()) || it->Next();
  std::vector<std::uint8_t> stored;
  for (; valid && Codec::ViewOver<codec::ConstSecurityHashKeyView>(it->EntryKey().data()).Hash() == hash;
       valid = it->Next()) {
    const SdsHeader h = EntryData(it->Entry());
    if (h.length != length) continue;
    stored.resize(length);
    ReadSds(h.offset, stored);
    const SdsHeader head = LoadSdsHeader(stored.data());
    if (head.hash != h.hash || head.id != h.id || head.offset != h.offset) {
      SecureDamaged(CORVANE_HERE);
    }
    if (std::equal(descriptor.begin(), descriptor.end(), stored.begin() + kSdsRecordHeaderBytes)) return h.id;
  }
  it.reset();

  if (nextId_ == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);  // every id is taken
  const std::uint32_t id = nextId_++;
  // The record goes after the used part of the last primary block, or to
  // the start of the next primary block when it would not leave 20 bytes
  // of its block free.
  const std::uint64_t end = sds_->Size() & ~kSdsBlockBytes;
  const std::uint64_t aligned = (end + 15) & ~std::uint64_t{15};
  std::uint64_t offset = aligned;
  std::uint64_t gapEnd = offset;
  if ((offset % kSdsBlockBytes) + length + kSdsRecordHeaderBytes > kSdsBlockBytes) {
    offset = (aligned & ~(kSdsBlockBytes - 1)) + 2 * kSdsBlockBytes;
    gapEnd = offset - kSdsBlockBytes;
  }
  const std::uint64_t newSize = offset + kSdsBlockBytes + length;
  if (sds_->SetSize(newSize, true) != newSize) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  WriteSds(end, gapEnd - end, nullptr);
  WriteSds(end + kSdsBlockBytes, gapEnd - end, nullptr);

  const SdsHeader h{hash, id, offset, length};
  std::vector<std::uint8_t> record(length);
  StoreSdsHeader(record.data(), h);
  std::memcpy(record.data() + kSdsRecordHeaderBytes, descriptor.data(), descriptor.size());
  WriteSds(offset, length, record.data());
  WriteSds(offset + kSdsBlockBytes, length, record.data());

  std::uint8_t sii[kSiiEntryBytes] = {};
  StoreIndexEntry(sii, codec::SecurityIdKeyView::kSize, kSiiDataAt, h);
  Codec::ViewOver<codec::SecurityIdKeyView>(sii + index_entry::kHeaderBytes).SetId(id);
  std::uint8_t sdh[kSdhEntryBytes] = {};
  StoreIndexEntry(sdh, codec::SecurityHashKeyView::kSize, kSdhDataAt, h);
  const auto sdhKey = Codec::ViewOver<codec::SecurityHashKeyView>(sdh + index_entry::kHeaderBytes);
  sdhKey.SetHash(hash);
  sdhKey.SetId(id);
  sii_->Insert(sii);
  sdh_->Insert(sdh);
  return id;
}

}  // namespace ntfs

namespace ntfs {

namespace inherit_detail {

constexpr std::uint8_t kObjectInherit = 0x01;
constexpr std::uint8_t kContainerInherit = 0x02;
constexpr std::uint8_t kNoPropagate = 0x04;
constexpr std::uint8_t kInheritOnly = 0x08;
constexpr std::uint8_t kInheritedAce = 0x10;
constexpr std::uint8_t kInheritanceBits = 0x0F;
constexpr std::uint16_t kDaclPresent = 0x0004;
constexpr std::uint16_t kSelfRelative = 0x8000;
// Control bits that belong to the parent's SACL or to its own protection.
constexpr std::uint16_t kNotPassedOn = 0x0010 | 0x0020 | 0x0800 | 0x1000 | 0x2000;
constexpr std::size_t kDescriptorHeader = codec::SecurityDescriptorHeadView::kSize;
constexpr std::size_t kAclHeader = codec::AclHeadView::kSize;
constexpr std::size_t kAceHeader = codec::AceHeadView::kSize;

// The bytes of a SID at `at`, or none when it does not lie inside `d`.
std::span<const std::uint8_t> SidAt(std::span<const std::uint8_t> d, std::uint32_t at) {
  if (at == 0 || at < kDescriptorHeader || at + codec::SidHeadView::kSize > d.size()) return {};
  const std::size_t length =
      codec::SidHeadView::kSize + 4 * std::size_t{Codec::ViewOver<codec::ConstSidHeadView>(d.data() + at).SubAuthorityCount()};
  if (at + length > d.size()) return {};
  return d.subspan(at, length);
}

// The flag byte an entry of the parent's DACL passes on, or none.
std::optional<std::uint8_t> PassedOn(std::uint8_t flags, bool isDirectory) {
  const std::uint8_t kept = flags & static_cast<std::uint8_t>(~kInheritanceBits);
  if (!isDirectory) {
    if (!(flags & kObjectInherit)) return std::nullopt;
    return kept | kInheritedAce;
  }
  if (flags & kContainerInherit) {
    if (flags & kNoPropagate) return kept | kInheritedAce;
    return static_cast<std::uint8_t>((flags & (kObjectInherit | kContainerInherit)) | kept | kInheritedAce);
  }
  if ((flags & kObjectInherit) && !(flags & kNoPropagate)) {
    return static_cast<std::uint8_t>(kObjectInherit | kInheritOnly | kept | kInheritedAce);
  }
  return std::nullopt;
}

}  // namespace inherit_detail

std::optional<std::vector<std::uint8_t>> InheritedSecurityDescriptor(std::span<const std::uint8_t> parent,
                                                                     bool isDirectory,
                                                                     std::span<const std::uint8_t> fallbackDacl) {
  using namespace secure_detail;
  using namespace inherit_detail;
  if (parent.size() <= kDescriptorHeader) return std::nullopt;
  const auto from = Codec::ViewOver<codec::ConstSecurityDescriptorHeadView>(parent.data());
  if (from.Revision() != 1) return std::nullopt;
  const std::uint16_t control = from.Control();
  if (!(control & kSelfRelative)) return std::nullopt;

  std::vector<std::uint8_t> out(kDescriptorHeader);
  const auto head = [&out] { return Codec::ViewOver<codec::SecurityDescriptorHeadView>(out.data()); };
  head().SetRevision(1);
  head().SetControl(static_cast<std::uint16_t>(control & ~kNotPassedOn));

  const std::uint32_t daclAt = from.DaclOffset();
  if ((control & kDaclPresent) && daclAt != 0) {
    if (daclAt < kDescriptorHeader || daclAt + kAclHeader > parent.size()) return std::nullopt;
    const auto fromAcl = Codec::ViewOver<codec::ConstAclHeadView>(parent.data() + daclAt);
    const std::span<const std::uint8_t> acl =
        parent.subspan(daclAt, std::min<std::size_t>(fromAcl.Size(), parent.size() - daclAt));
    const std::uint16_t count = fromAcl.AceCount();
    std::vector<std::uint8_t> aces;
    std::uint16_t passed = 0;
    std::size_t at = kAclHeader;
    for (std::uint16_t i = 0; i < count && at + kAceHeader <= acl.size(); ++i) {
      const auto ace = Codec::ViewOver<codec::ConstAceHeadView>(acl.data() + at);
      const std::size_t size = ace.Size();
      if (size < kAceHeader || at + size > acl.size()) break;  // the rest of the list is damaged
      if (const auto flags = PassedOn(ace.Flags(), isDirectory)) {
        const std::size_t to = aces.size();
        aces.insert(aces.end(), acl.begin() + at, acl.begin() + at + size);
        Codec::ViewOver<codec::AceHeadView>(aces.data() + to).SetFlags(*flags);
        ++passed;
      }
      at += size;
    }
    head().SetDaclOffset(static_cast<std::uint32_t>(out.size()));
    if (passed == 0 && fallbackDacl.size() >= kAclHeader) {
      out.insert(out.end(), fallbackDacl.begin(), fallbackDacl.end());
    } else {
      const std::size_t header = out.size();
      out.resize(header + kAclHeader);
      const auto toAcl = Codec::ViewOver<codec::AclHeadView>(out.data() + header);
      toAcl.SetRevision(fromAcl.Revision());
      toAcl.SetSize(static_cast<std::uint16_t>(kAclHeader + aces.size()));
      toAcl.SetAceCount(passed);
      out.insert(out.end(), aces.begin(), aces.end());
    }
  }
  // The owner and the group, each copied behind what is there.
  const std::uint32_t ownerAt = from.OwnerOffset();
  const std::uint32_t groupAt = from.GroupOffset();
  if (const std::span<const std::uint8_t> sid = SidAt(parent, ownerAt); !sid.empty()) {
    head().SetOwnerOffset(static_cast<std::uint32_t>(out.size()));
    out.insert(out.end(), sid.begin(), sid.end());
  }
  if (const std::span<const std::uint8_t> sid = SidAt(parent, groupAt); !sid.empty()) {
    head().SetGroupOffset(static_cast<std::uint32_t>(out.size()));
    out.insert(out.end(), sid.begin(), sid.end());
  }
  return out;
}

}  // namespace ntfs
