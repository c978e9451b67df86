// Opening the stores of $Extend.
#include "core/file/filesys/ntfs/ntfs_extend.h"

#include <array>

#include "core/codec/le.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "core/file/filesys/ntfs/ntfs_objid.h"
#include "core/file/filesys/ntfs/ntfs_reparse.h"

namespace ntfs {

namespace codec = Codec::Ntfs;

// Looks up one system file by name in $Extend, keeps its record open and builds the index over it.
// When the name is not there, the record and the tree stay null, and Tree() and FileReference()
// report that.
template <typename Key>
ExtendIndexStore<Key>::ExtendIndexStore(NTFSDriver& driver, std::u16string_view fileName, std::u16string indexName)
    : driver_(driver) {
  std::uint64_t reference = 0;
  {
    // The block closes the directory index and then its record once the reference, a plain number,
    // has been copied out.
    RecordHold extend(driver_, driver_.RecordCache().Open(codec::kExtendRecord));
    ITreeT<NTFSFileName> names(driver_, *extend, u"$I30", driver_.Upcase());
    auto found = names.Find(MakeFileNameValue(fileName));
    if (!found) return;
    reference = found->EntryReference();
  }
  record_ = driver_.OpenFileRecord(reference);
  // A constructor that throws gets no destructor call, so the record just opened is given back
  // here.
  try {
    tree_ = std::make_unique<ITreeT<Key>>(driver_, *record_, std::move(indexName), driver_.Upcase());
  } catch (...) {
    driver_.ReleaseFileRecord(record_);
    throw;
  }
}

template <typename Key>
ExtendIndexStore<Key>::~ExtendIndexStore() {
  // The tree refers to the record, so it goes first.
  tree_.reset();
  if (record_) driver_.ReleaseFileRecord(record_);
}

template <typename Key>
std::uint64_t ExtendIndexStore<Key>::FileReference() const {
  return record_ ? record_->GetFileReference() : 0;
}

void ForgetExtendEntries(NTFSDriver& driver, BaseFileRecord& record) {
  // Fills `head` only from an attribute that has at least that many bytes; a shorter one counts as
  // absent.
  const auto readHead = [&](std::uint32_t type, std::span<std::uint8_t> head) {
    AttributeHold attribute(record, record.FindAttribute(type, u""));
    return attribute && attribute->Size() >= head.size() && attribute->Read(0, head.size(), head.data()) == head.size();
  };
  // Two separate try blocks: an error with the object id does not keep the reparse entry from
  // being removed.
  try {
    std::array<std::uint8_t, kObjectIdBytes> id{};
    if (driver.ObjectIds() && readHead(codec::kObjectId, id)) driver.ObjectIds()->Remove(id);
  } catch (const Common::Error&) {
    // The file goes even when its id cannot be taken out.
  }
  try {
    std::array<std::uint8_t, codec::ReparseTagView::kSize> tag{};
    if (driver.ReparsePoints() && readHead(codec::kReparsePoint, tag)) {
      driver.ReparsePoints()->Remove(codec::ConstReparseTagView(tag).Tag(), record.GetFileReference());
    }
  } catch (const Common::Error&) {
    // As above.
  }
}

// The members are defined in this source file, so each key type in use needs a line here.
template class ExtendIndexStore<NTFSObjectID>;
template class ExtendIndexStore<NTFSReparsePoint>;

}  // namespace ntfs
