// Restore objects of NTFS files and folders.
#include "core/file/filesys/ntfs/ntfs_restore.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "core/codec/backup_stream.h"
#include "core/codec/le.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_backup.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "core/file/filesys/ntfs/ntfs_reparse.h"

namespace ntfs {

namespace codec = Codec::Ntfs;
namespace stream = Codec::Backup;
using Codec::ViewOver;

namespace restore_detail {

// Copies up to what `buffer` still lacks; the bytes taken.
std::uint32_t Collect(std::uint8_t* buffer, std::uint32_t size, std::uint32_t& filled, const std::uint8_t* data,
                      std::uint32_t length) {
  // The room left cannot go negative, since filled grows by at most what is lacking. With 3 of 8
  // bytes filled and a piece of 10, 5 are taken and the other 5 stay with the caller.
  const std::uint32_t n = std::min(size - filled, length);
  std::memcpy(buffer + filled, data, n);
  filled += n;
  return n;
}

// The $DATA attribute of that name with a hold, made (resident) when the
// file has none.
Attribute* DataAttribute(BaseFileRecord& record, const std::u16string& name) {
  if (Attribute* found = record.FindAttribute(codec::kData, name)) return found;
  return record.CreateAttribute(codec::kData, name, true);
}

}  // namespace restore_detail

using namespace restore_detail;

// ---------------------------------------------------------------------------
// The restore object and its simple parts

std::uint32_t RestoreObject::Process(std::uint32_t kind, const std::uint8_t* data, std::uint32_t length) {
  if (parts_.empty()) return 0;
  if (length == 0) {
    // An empty chunk still tells its part that the chunk was there.
    for (auto& part : parts_) (void)part->Process(kind, data, 0);
    return 0;
  }
  // The part that took bytes last is asked first, so a run of pieces of one kind reaches its part
  // at once. The count of questions is bounded by the number of parts, so bytes nobody takes end
  // the loop and show as a total below length.
  std::uint32_t total = 0;
  for (std::size_t asked = 0; asked < parts_.size() && total < length; ++asked) {
    const std::size_t index = (cursor_ + asked) % parts_.size();
    const std::uint32_t taken = parts_[index]->Process(kind, data + total, length - total);
    if (taken) {
      total += taken;
      cursor_ = index;
    }
  }
  return total;
}

std::uint32_t RestoreAttributes::Process(std::uint32_t kind, const std::uint8_t* data, std::uint32_t length) {
  // The chunk may arrive split over several pieces, so the bytes gather in the member buffer. Once
  // it is full nothing more is taken, which makes the attributes apply a single time per restore
  // object.
  if (kind != ChunkKind::kAttributes || filled_ == sizeof buffer_) return 0;
  const std::uint32_t taken = Collect(buffer_, sizeof buffer_, filled_, data, length);
  if (filled_ == sizeof buffer_) {
    file_.SetDOSAttributes(ViewOver<stream::ConstAttributesChunkView>(static_cast<const std::uint8_t*>(buffer_)).Attributes());
  }
  return taken;
}

std::uint32_t RestoreFileTimes::Process(std::uint32_t kind, const std::uint8_t* data, std::uint32_t length) {
  if (kind != ChunkKind::kFileTimes || filled_ == sizeof buffer_) return 0;
  const std::uint32_t taken = Collect(buffer_, sizeof buffer_, filled_, data, length);
  // With kKeepTimes the chunk is still taken in full and only its values are dropped, so the
  // caller does not see it as refused.
  if (filled_ == sizeof buffer_ && !(options_ & RestoreFlag::kKeepTimes)) {
    const auto times = ViewOver<stream::ConstFileTimesChunkView>(static_cast<const std::uint8_t*>(buffer_));
    const std::int64_t modification = times.ModificationTime();
    const std::int64_t creation = times.CreationTime();
    // 0 is a time nobody knew: that one stays as it is.
    file_.SetTime(modification ? MsToNtfsTime(modification) : 0, creation ? MsToNtfsTime(creation) : 0, 0);
  }
  return taken;
}

std::uint32_t RestoreEFSStreams::Process(std::uint32_t kind, const std::uint8_t*, std::uint32_t) {
  // The kind alone decides, not the length: even an empty chunk of this kind, which RestoreObject
  // passes to its parts, raises the error.
  if (kind == ChunkKind::kEfsRaw) filesys::Raise(CORVANE_HERE, Msg::Id::FileDecryptError);
  return 0;
}

RestorePlainStreams::RestorePlainStreams(const NTFSFileObject& file) : FileObjectHolder(file) {
  // The check runs while the restore object is being built, before any piece is taken. The hold
  // ends with the constructor; Process looks the stream up again for each piece.
  AttributeHold data(file_.Record(), file_.Record().FindAttribute(codec::kData, u""));
  if (!data) filesys::Corrupted(CORVANE_HERE);
}

std::uint32_t RestorePlainStreams::Process(std::uint32_t kind, const std::uint8_t* data, std::uint32_t length) {
  // Length 0 is let through on purpose: an empty chunk of this kind must still cut the old stream
  // to size 0, or restoring an empty file would leave the former contents.
  if (kind != ChunkKind::kPlainStream) return 0;
  BaseFileRecord& record = file_.Record();
  AttributeHold stream(record, record.FindAttribute(codec::kData, u""));
  if (!stream) filesys::Corrupted(CORVANE_HERE);
  if (!started_) {
    // The stream comes whole from its start: what the file held goes.
    started_ = true;
    if (stream->SetSize(0, true) != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  }
  // A short write raises, so position_ counts only bytes that are in the stream. Pieces of 4096
  // and 100 bytes land at 0 and 4096 and leave it at 4196.
  if (length && stream->Write(position_, length, data) != length) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  position_ += length;
  // The sizes are recorded after each piece and not once at the end, because this part gets no
  // call that marks the end of the stream.
  NTFSFileObject::StdInfoChanges changes;
  changes.dataSize = stream->Size();
  changes.allocatedSize = stream->SizeOnDisk();
  file_.SetStdInfo(changes, false);
  file_.SetFileNameInfo(changes, false);
  return length;
}

// ---------------------------------------------------------------------------
// Windows backup stream records

RestoreWinStreams::RestoreWinStreams(const NTFSFileObject& file, std::uint32_t options)
    : FileObjectHolder(file), options_(options) {
  // The handlers keep a reference to this object, so it must stay at its address while they live.
  // Both data ids can have the same plain class because it keeps no state between calls: name and
  // position come with each one.
  handlers_[WinStream::kData] = std::make_unique<RestorePlainData>(*this);
  handlers_[WinStream::kAlternateData] = std::make_unique<RestorePlainData>(*this);
  handlers_[WinStream::kSparseBlock] = std::make_unique<RestoreSparseData>(*this);
  // Without a handler for the id, Process counts the record's bytes as taken and writes nothing,
  // which is how kNoSecurity skips the descriptor.
  if (!(options & RestoreFlag::kNoSecurity)) handlers_[WinStream::kSecurity] = std::make_unique<RestoreSecurity>(*this);
  handlers_[WinStream::kReparseData] = std::make_unique<RestoreReparse>(*this);
}

RestoreWinStreams::~RestoreWinStreams() = default;

void RestoreWinStreams::OnHeader() {
  header_ = BackupCodec::DecodeStreamHeader(std::span<const std::uint8_t, BackupCodec::kStreamHeaderSize>(headerBytes_));
  // Sizes come from the piece: nothing is allocated for one out of bounds.
  if (header_.nameSize > kMaxRestoredNameBytes) filesys::Corrupted(CORVANE_HERE);
  // Only handlers that collect a record in memory have a limit; data streams are written as they
  // come and may be of any size. The test stands here so that an oversized record fails before its
  // name or data is read.
  auto handler = handlers_.find(header_.id);
  if (handler != handlers_.end()) {
    if (auto* collected = dynamic_cast<RestoreCollected*>(handler->second.get());
        collected && header_.size > collected->Limit()) {
      filesys::Corrupted(CORVANE_HERE);
    }
  }
  // Giving nameBytes_ its full size is what makes Process gather a name next; for nameSize 0 it
  // stays empty and the data follows the header directly.
  nameBytes_.assign(header_.nameSize, 0);
  nameFilled_ = 0;
  name_.clear();
  position_ = 0;
}

void RestoreWinStreams::EndOfRecord() {
  // StreamEnd must come before the resets, because the handlers use the name and the size of the
  // record that is ending. It also runs for a record without data, so an empty stream is still
  // created or cut to size 0.
  if (auto handler = handlers_.find(header_.id); handler != handlers_.end()) handler->second->StreamEnd(name_);
  headerFilled_ = 0;
  nameBytes_.clear();
  nameFilled_ = 0;
  name_.clear();
  position_ = 0;
}

std::uint32_t RestoreWinStreams::Process(std::uint32_t kind, const std::uint8_t* data, std::uint32_t length) {
  if (kind != ChunkKind::kWindowsStream || length == 0) return 0;
  std::uint32_t at = 0;
  // Each round continues one record through header, name and data. All progress is kept in
  // members, so a piece may end at any byte, even inside the header, and the next piece goes on
  // from there; one piece may also hold several records.
  for (;;) {
    if (headerFilled_ < sizeof headerBytes_) {
      at += Collect(headerBytes_, sizeof headerBytes_, headerFilled_, data + at, length - at);
      if (headerFilled_ < sizeof headerBytes_) break;
      OnHeader();
    }
    if (nameFilled_ < nameBytes_.size()) {
      at += Collect(nameBytes_.data(), static_cast<std::uint32_t>(nameBytes_.size()), nameFilled_, data + at,
                    length - at);
      if (nameFilled_ < nameBytes_.size()) break;
    }
    // The name is decoded once, when its bytes are complete; later pieces of the same record find
    // name_ filled. The size is in bytes and the decoder counts units: 16 bytes give the 8 units
    // of ":a:$DATA".
    if (name_.empty() && !nameBytes_.empty()) {
      name_ = Codec::LoadUtf16Le(nameBytes_.data(), nameBytes_.size() / 2);
    }
    if (position_ < header_.size) {
      if (at == length) break;
      // The minimum is taken in 64 bits because a record can be larger than 4 GB; the result is at
      // most length - at and so fits the cast. With 10 bytes due and 4 left in the piece, 4 go now
      // and 6 are awaited.
      const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(header_.size - position_, length - at));
      std::uint32_t taken = take;
      if (auto handler = handlers_.find(header_.id); handler != handlers_.end()) {
        taken = handler->second->Process(name_, position_, data + at, take);
      }
      position_ += taken;
      at += taken;
      // The handlers take all they are given unless a write to the volume came up short, so a
      // smaller count is reported as a full disk.
      if (taken < take && position_ < header_.size) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
    }
    // This test comes before the one for the end of the piece, so that a record without data that
    // closes the piece is finished now and not left open.
    if (position_ == header_.size) EndOfRecord();
    if (at == length) break;
  }
  return length;
}

// ---------------------------------------------------------------------------
// Data streams

std::u16string RestorePlainData::ExtractDataStreamName(const std::u16string& streamName) {
  if (streamName.empty()) return {};
  if (streamName[0] != u':') filesys::Corrupted(CORVANE_HERE);
  // The name lies between the two colons: in ":a:$DATA" the second is at 2 and one unit, "a", is
  // returned. "::$DATA" has it at 1 and gives an empty name, the unnamed stream.
  const std::size_t second = streamName.find(u':', 1);
  if (second == std::u16string::npos) filesys::Corrupted(CORVANE_HERE);
  if (std::u16string_view(streamName).substr(second + 1) != u"$DATA") filesys::Corrupted(CORVANE_HERE);
  return streamName.substr(1, second - 1);
}

std::uint64_t RestorePlainData::WriteAt(const std::u16string& name, std::uint64_t offset, const std::uint8_t* data,
                                        std::uint64_t length) {
  BaseFileRecord& record = owner_.File().Record();
  AttributeHold stream(record, DataAttribute(record, name));
  if (!stream) filesys::Corrupted(CORVANE_HERE);
  return length ? stream->Write(offset, length, data) : 0;
}

// Plain data passes onlyGrow false: a 100-byte record over a 300-byte stream cuts it to 100.
// Sparse blocks pass true, since one block's end says nothing about what lies after it: a block
// ending at 4096 leaves a stream of 8192 alone.
void RestorePlainData::FinishStream(const std::u16string& name, std::uint64_t size, bool onlyGrow) {
  NTFSFileObject& file = owner_.File();
  BaseFileRecord& record = file.Record();
  AttributeHold stream(record, DataAttribute(record, name));
  if (!stream) filesys::Corrupted(CORVANE_HERE);
  // The target may be a file that was there before: a stream ends where the
  // backup's ends, not where the old one did.
  if (onlyGrow ? stream->Size() < size : stream->Size() != size) {
    if (stream->SetSize(size, true) != size) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  }
  // The sizes kept with the file's standard information and names are those of the unnamed stream,
  // so a named one must not change them.
  if (!name.empty()) return;
  NTFSFileObject::StdInfoChanges changes;
  changes.dataSize = stream->Size();
  changes.allocatedSize = stream->SizeOnDisk();
  if (owner_.Options() & RestoreFlag::kKeepTimes) changes.modification = changes.access = NtfsNow();
  file.SetStdInfo(changes, false);
  file.SetFileNameInfo(changes, false);
}

std::uint32_t RestorePlainData::Process(const std::u16string& name, std::uint64_t position, const std::uint8_t* data,
                                        std::uint32_t length) {
  return static_cast<std::uint32_t>(WriteAt(ExtractDataStreamName(name), position, data, length));
}

void RestorePlainData::StreamEnd(const std::u16string& name) {
  // The header still describes the ending record here, as EndOfRecord calls this before the next
  // header is read.
  FinishStream(ExtractDataStreamName(name), owner_.Header().size, false);
}

std::uint32_t RestoreSparseData::Process(const std::u16string& name, std::uint64_t, const std::uint8_t* data,
                                         std::uint32_t length) {
  std::uint32_t taken = 0;
  // The position within the record is ignored, since data goes to the offset the block itself
  // names. Those 8 bytes may be split over pieces; until they are complete there is nowhere to
  // write, so the call returns with what it took.
  if (offsetFilled_ < sizeof offsetBytes_) {
    taken = Collect(offsetBytes_, sizeof offsetBytes_, offsetFilled_, data, length);
    if (offsetFilled_ < sizeof offsetBytes_) return taken;
    offset_ = ViewOver<stream::ConstSparseBlockHeadView>(static_cast<const std::uint8_t*>(offsetBytes_)).Offset();
    const std::u16string attribute = ExtractDataStreamName(name);
    // Only the first block of a stream may empty it; doing so again would wipe the blocks already
    // written. The set outlives the single record because each block is a record of its own.
    if (started_.insert(attribute).second) StartSparseStream(attribute);
  }
  if (taken < length) {
    const std::uint64_t written = WriteAt(ExtractDataStreamName(name), offset_, data + taken, length - taken);
    // offset_ moves with the data, so it is the next place to write and, at the end of the record,
    // the end of the block that StreamEnd passes on as the least size.
    offset_ += written;
    taken += static_cast<std::uint32_t>(written);
  }
  return taken;
}

void RestoreSparseData::StartSparseStream(const std::u16string& name) {
  NTFSFileObject& file = owner_.File();
  BaseFileRecord& record = file.Record();
  AttributeHold stream(record, DataAttribute(record, name));
  if (!stream) filesys::Corrupted(CORVANE_HERE);
  // The blocks hold every byte of the stream that is not zero: what a file
  // that was there held must not show through the holes between them. (A
  // compressed stream also turns plain on the way to size 0.)
  if (stream->SetSize(0, true) != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  stream->MakeSparse();
  NTFSFileObject::StdInfoChanges changes;
  // The new flag is added to the attributes the file has now, so the others survive. The whole
  // file is marked even when the sparse stream is a named one.
  changes.attributes = file.DOSAttributes() | kSparseFileAttribute;
  file.SetStdInfo(changes, false);
  file.SetFileNameInfo(changes, false);
}

// A record that ends before its 8 offset bytes are complete sets no size. An empty block at offset
// 1000000 grows the stream to 1000000 bytes without writing any.
void RestoreSparseData::StreamEnd(const std::u16string& name) {
  // Every block reaches its end; the last, empty one the stream's size.
  if (offsetFilled_ == sizeof offsetBytes_) FinishStream(ExtractDataStreamName(name), offset_, true);
  offsetFilled_ = 0;
  offset_ = 0;
}

// ---------------------------------------------------------------------------
// Security and reparse data

std::uint32_t RestoreCollected::Process(const std::u16string&, std::uint64_t position, const std::uint8_t* data,
                                        std::uint32_t length) {
  if (!sized_) {
    const std::uint64_t size = owner_.Header().size;
    if (size > limit_) filesys::Corrupted(CORVANE_HERE);
    buffer_.assign(size, 0);
    filled_ = 0;
    sized_ = true;
  }
  // Written as a subtraction so that position + length cannot wrap; the first test keeps the
  // difference from going below zero. With a buffer of 100 and position 90, a length of 20 exceeds
  // the 10 left and is refused.
  if (position > buffer_.size() || length > buffer_.size() - position) filesys::Corrupted(CORVANE_HERE);
  std::memcpy(buffer_.data() + position, data, length);
  filled_ += length;
  // Apply runs once, with the last byte. A record of size 0 never gets here, because the owner
  // calls Process only with data, so nothing is applied for it.
  if (filled_ == buffer_.size()) Apply(buffer_);
  return length;
}

void RestoreCollected::StreamEnd(const std::u16string&) {
  buffer_.clear();
  filled_ = 0;
  sized_ = false;
}

void RestoreSecurity::Apply(const std::vector<std::uint8_t>& bytes) { owner_.File().SetSecurityDescriptor(bytes); }

void RestoreReparse::Apply(const std::vector<std::uint8_t>& bytes) {
  NTFSFileObject& file = owner_.File();
  // Reparse data is only kept together with its entry in the volume's
  // reparse index: without the index it is taken and dropped.
  ReparsePointStorage* index = file.Driver().ReparsePoints();
  if (!index) return;
  const auto head = Codec::ViewAt<codec::ConstReparseHeadView>(std::span<const std::uint8_t>(bytes));
  if (!head) filesys::Corrupted(CORVANE_HERE);
  const std::uint32_t tag = head->Tag();
  BaseFileRecord& record = file.Record();
  const std::uint64_t reference = record.GetFileReference();
  // Either this hold or the one in made keeps the attribute behind target until the function
  // returns.
  AttributeHold existing(record, record.FindAttribute(codec::kReparsePoint, u""));
  std::optional<AttributeHold> made;
  Attribute* target = existing.get();
  if (target) {
    // A file that was there keeps one reparse point: the backup's replaces
    // its own, and its own entry leaves the index.
    std::array<std::uint8_t, codec::ReparseTagView::kSize> old{};
    // The old tag has to be read before the write below replaces it: the index is keyed by tag and
    // file reference, so without it the old entry could not be found.
    if (target->Size() >= old.size() && target->Read(0, old.size(), old.data()) == old.size()) {
      index->Remove(codec::ConstReparseTagView(old).Tag(), reference);
    }
  } else {
    made.emplace(record, record.CreateAttribute(codec::kReparsePoint, u"", true));
    target = made->get();
  }
  // The write alone would leave a tail when the old data was longer: 120 new bytes over 200 old
  // ones need the cut to 120.
  if (target->Write(0, bytes.size(), bytes.data()) != bytes.size() ||
      target->SetSize(bytes.size(), true) != bytes.size()) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  }
  NTFSFileObject::StdInfoChanges changes;
  changes.attributes = file.DOSAttributes() | kReparsePointAttribute;
  changes.reparseTag = tag;
  file.SetStdInfo(changes, false);
  file.SetFileNameInfo(changes, false);
  // The entry goes in last, so a failed write raises before the index names a tag the file does
  // not hold.
  index->Add(tag, reference);
}

// ---------------------------------------------------------------------------
// Whole entries

std::unique_ptr<RestoreObject> NTFSFileObject::Restore(std::uint32_t options) {
  // Data written by the restore leaves the times alone unless asked.
  if (!(options & RestoreFlag::kKeepTimes)) StopStamping();
  auto restore = std::make_unique<RestoreObject>();
  restore->Add(std::make_unique<RestoreAttributes>(*this));
  restore->Add(std::make_unique<RestoreFileTimes>(*this, options));
  restore->Add(std::make_unique<RestoreWinStreams>(*this, options));
  restore->Add(std::make_unique<RestoreEFSStreams>());
  return restore;
}

file_restore_object* NTFSFile::Restore(std::uint32_t flags) {
  std::unique_ptr<RestoreObject> restore = NTFSFileObject::Restore(flags);
  // Only files get this part: its constructor demands an unnamed $DATA, which a folder need not
  // have. If it raises, the unique_ptr still frees the parts made so far.
  restore->Add(std::make_unique<RestorePlainStreams>(*this));
  // Ownership passes to the caller with the raw pointer.
  return restore.release();
}

file_restore_object* NTFSDirectory::Restore(std::uint32_t flags) { return NTFSFileObject::Restore(flags).release(); }

}  // namespace ntfs
