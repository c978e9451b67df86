// Backup producers of NTFS files and folders.
#include "core/file/filesys/ntfs/ntfs_backup.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include "core/codec/backup_stream.h"
#include "core/codec/le.h"
#include "core/codec/ntfs/efs_codec.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/dir.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/ntfs/efs/efs_stream.h"
#include "core/file/filesys/ntfs/efs/encrypted_attribute.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "core/file/filesys/ntfs/ntfs_reparse.h"
#include "core/file/filesys/ntfs/ntfs_wof.h"

namespace ntfs {

namespace codec = Codec::Ntfs;
namespace raw = Codec::Ntfs::Efs;
namespace stream = Codec::Backup;
using Codec::ViewOver;
using Codec::StoreUtf16Le;

namespace backup_detail {

// Bits of the Windows file attribute word that BackupAttributes::Read tests, sets or clears.
constexpr std::uint32_t kEncryptedAttribute = 0x4000;
constexpr std::uint32_t kDosDirectory = 0x10;
constexpr std::uint32_t kDosHidden = 0x2;
constexpr std::uint32_t kDosSystem = 0x4;
// The 16-byte object id followed by 48 bytes of birth data. BackupObjectIds::Read fills them as
// volume id at 16, birth id at 32 and zeros at 48 when the record has none.
constexpr std::uint32_t kObjectIdRecordBytes = 64;

// A copy of the file object and a hold on one of its attributes.
class HeldAttribute {
 public:
  // The attribute is looked up in the record of the copy, so file_ has to be built before
  // attribute_, which the declaration order below ensures. When the attribute is missing the
  // constructor raises, the destructor does not run, and nothing is released.
  HeldAttribute(const NTFSFileObject& file, std::uint32_t type, std::u16string_view name)
      : file_(file), attribute_(file_.Record().FindAttribute(type, name)) {
    if (!attribute_) filesys::Corrupted(CORVANE_HERE);
  }
  // The body runs before the members are destroyed, so the record is still there to take the
  // attribute back.
  ~HeldAttribute() { file_.Record().ReleaseAttribute(attribute_); }
  // A second holder of the same pointer would release the attribute twice, so blocks share one
  // holder through a shared_ptr instead.
  HeldAttribute(const HeldAttribute&) = delete;
  HeldAttribute& operator=(const HeldAttribute&) = delete;
  Attribute& operator*() const { return *attribute_; }
  Attribute* operator->() const { return attribute_; }
  NTFSDriver& Driver() const { return file_.Driver(); }

 private:
  NTFSFileObject file_;
  Attribute* attribute_;
};

// Rounds up to a multiple of unit, which must not be zero: 1000 with unit 512 gives 1024, while
// 1024 stays 1024.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

// The allocated ranges of [0, size) in ascending order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> AllocatedRanges(Attribute& data, std::uint64_t size) {
  // The map goes from range start to range length, and its key order is what makes the result
  // ascending. An empty stream is not queried and yields no ranges.
  std::map<std::uint64_t, std::uint64_t> map;
  if (size) data.GetAllocationMap(0, size, map);
  return {map.begin(), map.end()};
}

// The names of a record's $DATA attributes in record order.
std::vector<std::u16string> DataStreamNames(BaseFileRecord& record) {
  std::vector<std::u16string> names;
  for (Attribute* a = record.NextAttribute(nullptr); a;) {
    // The hold lasts to the end of the loop body, so the next attribute is fetched while the
    // current one is still held. Names are copied into the vector, so the result does not depend
    // on a hold.
    AttributeHold hold(record, a);
    if (a->Type() == codec::kData) names.push_back(a->Name());
    a = record.NextAttribute(a);
  }
  return names;
}

bool HasAttribute(BaseFileRecord& record, std::uint32_t type, std::u16string_view name) {
  // The hold is a local, so the attribute found is given back on return and the caller gets just
  // the answer.
  AttributeHold found(record, record.FindAttribute(type, name));
  return static_cast<bool>(found);
}


// The logarithm rounded down: 4096 gives 12. Both 0 and 1 give 0.
std::uint8_t Log2(std::uint64_t value) {
  std::uint8_t n = 0;
  while (value > 1) {
    value >>= 1;
    ++n;
  }
  return n;
}

// --- data streams ---------------------------------------------------------

// The WIN32_STREAM_ID of a data stream.
class BackupDataHeader : public BackupSubObject {
 public:
  BackupDataHeader(std::u16string name, std::uint64_t size, bool sparse)
      : name_(std::move(name)), size_(size), sparse_(sparse) {
    // The chunk is the fixed header plus two bytes for each UTF-16 unit of the name, which is what
    // PutStreamHeader will write.
    Announce(ChunkKind::kWindowsStream, WinStream::kHeaderBytes + 2 * static_cast<std::uint32_t>(name_.size()));
  }
  std::uint32_t Read(void* buffer, ImageReadContext*) override {
    // A sparse stream declares size 0 here because each of its blocks follows with a header and
    // length of its own. A plain stream declares its full size, and the bytes follow directly.
    const std::uint32_t n = PutStreamHeader({static_cast<std::uint8_t*>(buffer), chunkSize},
                                            name_.empty() ? WinStream::kData : WinStream::kAlternateData,
                                            sparse_ ? WinStream::kSparseAttribute : 0, sparse_ ? 0 : size_, name_);
    // Announcing kind 0 marks this producer as finished, and BackupObject::Advance then moves on
    // to the next child.
    Announce(0, 0);
    return n;
  }

 private:
  std::u16string name_;
  std::uint64_t size_;
  bool sparse_;
};

// The BACKUP_SPARSE_BLOCK header of a range of a sparse stream and its offset.
class BackupDataBlockHeader : public BackupSubObject {
 public:
  BackupDataBlockHeader(std::u16string name, std::uint64_t start, std::uint64_t length, bool sparse)
      : name_(std::move(name)), start_(start), length_(length) {
    // For a plain stream nothing is announced, so the parent passes over this child and goes
    // straight to the bytes of the range.
    if (sparse) {
      Announce(ChunkKind::kWindowsStream, WinStream::kHeaderBytes +
                                              static_cast<std::uint32_t>(stream::SparseBlockHeadView::kSize) +
                                              2 * static_cast<std::uint32_t>(name_.size()));
    }
  }
  std::uint32_t Read(void* buffer, ImageReadContext*) override {
    auto* out = static_cast<std::uint8_t*>(buffer);
    constexpr auto kOffsetBytes = static_cast<std::uint32_t>(stream::SparseBlockHeadView::kSize);
    // The declared size covers the offset field as well as the bytes of the range, which
    // BackupDataBlockData delivers in later chunks. For the empty block that marks a trailing
    // hole, the size is that of the offset field alone.
    const std::uint32_t n = PutStreamHeader({out, chunkSize}, WinStream::kSparseBlock, WinStream::kSparseAttribute,
                                            length_ + kOffsetBytes, name_);
    // The offset goes right behind the header and name. PutStreamHeader checks room for those two
    // alone; the announced chunk size has the offset included.
    ViewOver<stream::SparseBlockHeadView>(out + n).SetOffset(start_);
    Announce(0, 0);
    return n + kOffsetBytes;
  }

 private:
  std::u16string name_;
  std::uint64_t start_;
  std::uint64_t length_;
};

// Bytes [position, end) in sector-aligned pieces of at most 256 KiB.
class BackupChunkedBytes : public BackupSubObject {
 protected:
  BackupChunkedBytes(std::uint64_t start, std::uint64_t end, std::uint32_t sector)
      : end_(end), position_(start), sector_(sector) {
    // The first piece is announced during construction, so the parent sees it as soon as the child
    // is added. With start equal to end nothing is announced and the child is skipped.
    Next();
  }
  // Announces the next piece, or nothing more at the end.
  void Next() {
    if (position_ >= end_) {
      Announce(0, 0);
      return;
    }
    // The last piece is rounded up to whole sectors, so the buffer may be larger than the bytes
    // left. With 512-byte sectors, a range of 600000 bytes is announced as 262144, 262144 and
    // 75776, though the last piece holds just 75712 bytes of data.
    Announce(ChunkKind::kWindowsStream,
             static_cast<std::uint32_t>(std::min<std::uint64_t>(RoundUp(end_ - position_, sector_), kBackupChunkBytes)),
             sector_);
  }
  std::uint64_t end_;
  std::uint64_t position_;
  std::uint32_t sector_;
};

// The bytes of one range read past the driver's cache.
class BackupDataBlockData : public BackupChunkedBytes {
 public:
  // The base is initialized before data_, so the sector size is taken from the pointer before it
  // is moved away.
  BackupDataBlockData(std::shared_ptr<HeldAttribute> data, std::uint64_t start, std::uint64_t length)
      : BackupChunkedBytes(start, start + length, data->Driver().SectorSize()), data_(std::move(data)) {}
  std::uint32_t Read(void* buffer, ImageReadContext*) override {
    // The read asks for the whole rounded chunk, which can reach past the end of the range.
    // Cutting the result to wanted keeps those extra bytes out of the count returned.
    const std::uint64_t wanted = std::min<std::uint64_t>(chunkSize, end_ - position_);
    const std::uint64_t got = std::min((*data_)->ReadNoCache(position_, chunkSize, buffer), wanted);
    // The stream header promised these bytes: a short read is not passed
    // off as the stream's end.
    if (got < wanted) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
    position_ += got;
    // Next() replaces chunkSize, so the values derived from it have to be computed before this
    // call.
    Next();
    return static_cast<std::uint32_t>(got);
  }

 private:
  // Shared by all ranges of the stream, so the attribute is released when the last block goes.
  std::shared_ptr<HeldAttribute> data_;
};

// One range of a stream: its sparse-block header (sparse streams only) and
// its bytes.
class BackupDataBlock : public BackupObject {
 public:
  BackupDataBlock(const std::shared_ptr<HeldAttribute>& data, const std::u16string& name, std::uint64_t start,
                  std::uint64_t length, bool sparse) {
    // Children are read in the order they are added, so the block header has to come before its
    // bytes.
    Add(std::make_unique<BackupDataBlockHeader>(name, start, length, sparse));
    Add(std::make_unique<BackupDataBlockData>(data, start, length));
  }
};

// One data stream: its header, then each allocated range; a sparse stream
// ends with an empty block at its size.
class BackupDataStream : public BackupObject {
 public:
  BackupDataStream(const NTFSFileObject& file, std::u16string_view attributeName) {
    auto data = std::make_shared<HeldAttribute>(file, codec::kData, attributeName);
    const std::u16string name = BackupStreamName(attributeName, false);
    const std::uint64_t size = (*data)->Size();
    auto ranges = AllocatedRanges(**data, size);
    // A stream with no ranges, or with a hole at its end, gets an empty range at its size. This
    // also guarantees that ranges.front() below exists. For size 131072 with only the first 65536
    // bytes allocated, the list becomes {0, 65536}, {131072, 0}.
    if (ranges.empty() || ranges.back().first + ranges.back().second != size) ranges.push_back({size, 0});
    // One range from 0 to the size is a plain stream. An empty stream has the single range {0, 0}
    // and is plain too. A stream that is one big hole has the single range {size, 0}, which does
    // not start at 0, and so counts as sparse.
    const bool sparse = ranges.size() > 1 || ranges.front().first != 0;
    Add(std::make_unique<BackupDataHeader>(name, size, sparse));
    for (const auto& [start, length] : ranges) {
      Add(std::make_unique<BackupDataBlock>(data, name, start, length, sparse));
    }
  }
};

// --- WOF ------------------------------------------------------------------

// The attributes and reader of a WOF file, for the decompressed stream.
class HeldWof {
 public:
  explicit HeldWof(const NTFSFileObject& file) : file_(file) {
    BaseFileRecord& record = file_.Record();
    // The reparse point and the named stream feed the reader, while the unnamed data attribute
    // supplies the decompressed size.
    reparse_ = record.FindAttribute(codec::kReparsePoint, u"");
    data_ = record.FindAttribute(codec::kData, u"");
    stream_ = record.FindAttribute(codec::kData, kWofStreamName);
    if (!reparse_ || !data_ || !stream_) {
      // The destructor does not run for an object whose constructor throws, so whatever was found
      // has to be released here. The catch block below does the same when the reader can't be
      // made.
      Release();
      filesys::Corrupted(CORVANE_HERE);
    }
    try {
      NTFSDriver& driver = file_.Driver();
      reader_ = GetWofResourceReader(*reparse_, *stream_, data_->Size(), driver.SectorSize(), driver.ClusterBytes());
    } catch (const Common::Error&) {
      Release();
      throw;
    }
  }
  ~HeldWof() { Release(); }
  HeldWof(const HeldWof&) = delete;
  HeldWof& operator=(const HeldWof&) = delete;
  std::uint64_t Size() const { return data_->Size(); }
  ResourceReader& Reader() const { return *reader_; }
  std::uint32_t SectorSize() const { return file_.Driver().SectorSize(); }

 private:
  void Release() {
    reader_.reset();  // it reads the stream attribute
    // The null check lets this run after a lookup that found just some of the three. Clearing the
    // pointers afterwards makes a repeated call do nothing.
    for (Attribute* a : {stream_, data_, reparse_}) {
      if (a) file_.Record().ReleaseAttribute(a);
    }
    stream_ = data_ = reparse_ = nullptr;
  }
  NTFSFileObject file_;
  Attribute* reparse_ = nullptr;
  Attribute* data_ = nullptr;
  Attribute* stream_ = nullptr;
  std::unique_ptr<ResourceReader> reader_;
};

// The decompressed bytes of a WOF file, read through its resource reader.
class BackupWofCompressedDataBlockData : public BackupChunkedBytes {
 public:
  // The base reads the size and sector size through wof before the pointer is moved into wof_.
  explicit BackupWofCompressedDataBlockData(std::shared_ptr<HeldWof> wof)
      : BackupChunkedBytes(0, wof->Size(), wof->SectorSize()), wof_(std::move(wof)) {}
  std::uint32_t Read(void* buffer, ImageReadContext*) override {
    ResourceReader& reader = wof_->Reader();
    // The reader seeks with a signed 64-bit offset, so a larger position has to be refused before
    // the cast.
    if (position_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      filesys::Raise(CORVANE_HERE, Msg::Id::FileSeekError);
    }
    reader.SeekSet(static_cast<std::int64_t>(position_));
    std::uint32_t done = 0;
    reader.Read(buffer, chunkSize, done);
    // The reader keeps its failure as a state, which is turned into an exception here, before the
    // byte count is judged.
    if (reader.Failed()) throw Common::Error(reader.LastError());
    // The request may run past the end of the stream because of sector rounding. Only the bytes up
    // to end_ are required and reported.
    const std::uint64_t wanted = std::min<std::uint64_t>(chunkSize, end_ - position_);
    if (done < wanted) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
    position_ += wanted;
    Next();
    return static_cast<std::uint32_t>(wanted);
  }

 private:
  std::shared_ptr<HeldWof> wof_;
};

// The unnamed stream of a WOF file, decompressed, as a plain data record.
class BackupWofCompressedDataStream : public BackupObject {
 public:
  explicit BackupWofCompressedDataStream(const NTFSFileObject& file) {
    auto wof = std::make_shared<HeldWof>(file);
    // The header carries the decompressed size and no sparse flag, so the record looks like that
    // of an ordinary uncompressed file.
    Add(std::make_unique<BackupDataHeader>(std::u16string(), wof->Size(), false));
    Add(std::make_unique<BackupWofCompressedDataBlockData>(wof));
  }
};

// --- EFS raw data ---------------------------------------------------------

// The "NTFS" header of one stream in EFS raw data.
class BackupEFSDataHeader : public BackupSubObject {
 public:
  explicit BackupEFSDataHeader(std::u16string name) : name_(std::move(name)) {
    Announce(ChunkKind::kEfsRaw,
             static_cast<std::uint32_t>(raw::RawStreamHeadView::kSize) + 2 * static_cast<std::uint32_t>(name_.size()));
  }
  std::uint32_t Read(void* buffer, ImageReadContext*) override {
    const std::uint32_t n = raw::EncodeRawStreamHead({static_cast<std::uint8_t*>(buffer), chunkSize}, name_);
    Announce(0, 0);
    return n;
  }

 private:
  std::u16string name_;
};

// The "GURE" blocks of one stream: each allocated block with its ciphertext
// as stored, each hole as a header alone.
class BackupEFSDataData : public BackupSubObject {
 public:
  explicit BackupEFSDataData(std::shared_ptr<HeldAttribute> data) : data_(std::move(data)) {
    Attribute& attribute = **data_;
    NTFSDriver& driver = data_->Driver();
    sector_ = driver.SectorSize();
    cluster_ = driver.ClusterBytes();
    size_ = attribute.Size();
    ranges_ = AllocatedRanges(attribute, size_);
    // A single range from 0 to the size needs no units, and unit_ stays 0. Otherwise the stream is
    // described unit by unit, so that holes can be told from data.
    const bool whole = ranges_.size() == 1 && ranges_.front().first == 0 && ranges_.front().second == size_;
    if (!whole) {
      const std::uint8_t unitLog =
          attribute.IsResident()
              ? 0
              : ViewOver<codec::ConstNonResidentAttributeView>(attribute.GetHeader().data()).CompressionUnit();
      // The unit is the cluster size shifted by the attribute's compression unit: 4096-byte
      // clusters and a value of 4 give 65536. A resident value uses shift 0, so its unit is one
      // cluster. The shift is capped at 16 and done in 64 bits.
      unit_ = std::uint64_t{cluster_} << std::min<std::uint8_t>(unitLog, 16);
    }
    Next();
  }
  std::uint32_t Read(void* buffer, ImageReadContext*) override {
    auto* out = static_cast<std::uint8_t*>(buffer);
    // The header takes a full sector, and clearing it first leaves zeros in the fields and padding
    // not set below.
    std::memset(out, 0, sector_);
    const auto head = ViewOver<raw::RawDataBlockHeadView>(out);
    // The length counts the header sector and the ciphertext behind it. A hole has no ciphertext,
    // so its length is one sector.
    head.SetLength(static_cast<std::uint32_t>(sector_ + (allocated_ ? blockLength_ : 0)));
    raw::StoreRawSignature(head.Signature(), raw::kRawBlockSignature);
    head.SetFileOffset(position_);
    // The bytes from the file offset field to the end of the header sector.
    head.SetHeadRemainder(sector_ - static_cast<std::uint32_t>(raw::RawDataBlockHeadView::kFileOffsetOffset));
    // The part of the block that lies inside the stream. A 1000-byte stream with 512-byte sectors
    // has a block length of 1024 but a valid length of 1000.
    const auto valid = static_cast<std::uint32_t>(std::min<std::uint64_t>(blockLength_, size_ - position_));
    head.SetValidLength(valid);
    head.SetValidLengthCopy(valid);
    head.SetUnitShift(unit_ ? Log2(unit_) : Log2(cluster_));
    head.SetUnitShiftCopy(head.UnitShift());
    head.SetClusterShift(Log2(cluster_));
    head.SetFlags(raw::kRawDataBlockFlags);
    std::vector<std::uint32_t> entries;
    // Without units the block has one entry, holding its whole length.
    if (unit_ == 0) {
      entries.push_back(allocated_ ? static_cast<std::uint32_t>(blockLength_) : 0);
    } else {
      // One entry for each full unit, then one for a partial unit. With a unit of 65536, an
      // allocated block of 163840 bytes gives 65536, 65536 and 32768; a hole of that length gives
      // three zeros.
      for (std::uint64_t i = 0; i < blockLength_ / unit_; ++i) {
        entries.push_back(allocated_ ? static_cast<std::uint32_t>(unit_) : 0);
      }
      if (blockLength_ % unit_) entries.push_back(allocated_ ? static_cast<std::uint32_t>(blockLength_ % unit_) : 0);
    }
    // Next() keeps a block short enough for its entries to fit.
    if (!raw::StoreRawDataEntries({out, sector_}, entries)) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
    if (allocated_) ReadCiphertext(out + sector_);
    // The count is taken before Next(), which overwrites blockLength_ and allocated_ for the
    // following block.
    const std::uint32_t n = sector_ + (allocated_ ? static_cast<std::uint32_t>(blockLength_) : 0);
    // The block length is rounded to sectors, so the position may pass size_ at the end. Next()
    // treats that as finished.
    position_ += blockLength_;
    Next();
    return n;
  }

 private:
  void ReadCiphertext(std::uint8_t* out) {
    Attribute& attribute = **data_;
    if (auto* encrypted = dynamic_cast<EncryptedAttribute*>(&attribute)) {
      (void)encrypted->ReadSectors(position_, blockLength_, out, true);  // whole or raised
      return;
    }
    // Data that is not stored encrypted (a resident value) goes as it is.
    std::memset(out, 0, blockLength_);
    (void)attribute.Read(position_, blockLength_, out);
  }
  void Next() {
    if (position_ >= size_) {
      Announce(0, 0);
      return;
    }
    // Starts from the assumption of a hole up to the end of the stream, which holds when the
    // position lies behind the last range. The ranges are ascending, so the first one that starts
    // after the position ends the hole, and one that contains the position makes the block
    // allocated up to its end.
    std::uint64_t end = size_;
    allocated_ = false;
    for (const auto& [start, length] : ranges_) {
      if (position_ < start) {
        end = start;
        break;
      }
      if (position_ < start + length) {
        end = start + length;
        allocated_ = true;
        break;
      }
    }
    std::uint64_t limit = kBackupChunkBytes;
    if (unit_) {
      // The data-length entries must fit in the one-sector block header.
      const std::uint64_t entries = (sector_ - raw::kRawDataEntriesOffset) / 4;
      // The limit is cut down to whole sectors but is at least one sector, so that each block
      // moves the position forward.
      limit = std::min<std::uint64_t>(limit, std::max<std::uint64_t>((entries - 1) * unit_ / sector_ * sector_, sector_));
    }
    blockLength_ = std::min<std::uint64_t>(RoundUp(end - position_, sector_), limit);
    // A hole announces just its header sector, although the block covers blockLength_ bytes of the
    // stream.
    Announce(ChunkKind::kEfsRaw, static_cast<std::uint32_t>(sector_ + (allocated_ ? blockLength_ : 0)), sector_);
  }
  std::shared_ptr<HeldAttribute> data_;
  std::uint32_t sector_ = 0;
  std::uint32_t cluster_ = 0;
  std::uint64_t size_ = 0;
  // Size in bytes of the unit described by one entry, or 0 when the whole stream is one allocated
  // range.
  std::uint64_t unit_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
  std::uint64_t position_ = 0;
  // Set by Next() together with allocated_ for the block that the following Read writes. Rounded
  // up to whole sectors.
  std::uint64_t blockLength_ = 0;
  bool allocated_ = false;
};

class BackupEFSDataStream : public BackupObject {
 public:
  BackupEFSDataStream(const NTFSFileObject& file, std::u16string_view attributeName) {
    auto data = std::make_shared<HeldAttribute>(file, codec::kData, attributeName);
    // Passing true gives the unnamed stream a written name as well, "::$DATA", since raw data
    // names each of its streams.
    Add(std::make_unique<BackupEFSDataHeader>(BackupStreamName(attributeName, true)));
    Add(std::make_unique<BackupEFSDataData>(data));
  }
};

// Decides which producers speak for an encrypted entry. When true, BackupFileData and
// BackupDirectoryData add no streams and the raw EFS producers do; when false it is the other way
// round. Both sides must ask this same question, or a stream would be written twice or not at all.
bool RawEfsWanted(NTFSFileObject& file, std::uint32_t options) {
  return !(options & BackupFlag::kDecrypt) && file.IsEncrypted();
}

}  // namespace backup_detail

using namespace backup_detail;

// ---------------------------------------------------------------------------
// Shared pieces

std::u16string BackupStreamName(std::u16string_view attributeName, bool forEfs) {
  // An attribute named "a" becomes ":a:$DATA". The unnamed one becomes an empty name for ordinary
  // streams and "::$DATA" for raw EFS data.
  if (attributeName.empty() && !forEfs) return {};
  std::u16string name = u":";
  name += attributeName;
  name += u":$DATA";
  return name;
}

// Writes the header and the name behind it and returns their combined length. The size argument is
// that of the data that follows, without header or name.
std::uint32_t PutStreamHeader(std::span<std::uint8_t> out, std::uint32_t id, std::uint32_t attributes,
                              std::uint64_t size, std::u16string_view name) {
  const std::uint32_t n = WinStream::kHeaderBytes + 2 * static_cast<std::uint32_t>(name.size());
  // Checked before anything is written, as the fixed-size first() and the name copy below rely on
  // this room.
  if (out.size() < n) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  BackupCodec::StreamHeader header;
  header.id = id;
  header.attributes = attributes;
  header.size = size;
  // The name length is in bytes with no room for a terminator: the 8 characters of ":a:$DATA"
  // count as 16.
  header.nameSize = 2 * static_cast<std::uint32_t>(name.size());
  BackupCodec::EncodeStreamHeader(header, out.first<BackupCodec::kStreamHeaderSize>());
  StoreUtf16Le(out.data() + WinStream::kHeaderBytes, name);
  return n;
}

// A child that has nothing announced when it is added is passed over for good, because the cursor
// moves beyond it. A composite child therefore has to be filled before it is added, as the
// constructors of the stream classes do.
void BackupObject::Add(std::unique_ptr<BackupSubObject> child) {
  children_.push_back(std::move(child));
  Advance();
}

// Copies the announcement of the first unfinished child to this object, so that a nested
// BackupObject looks to its parent like a simple producer. The cursor moves forward only and stays
// on a child that still has a kind set.
void BackupObject::Advance() {
  for (; cursor_ < children_.size(); ++cursor_) {
    const BackupSubObject& child = *children_[cursor_];
    if (child.streamKind != 0) {
      Announce(child.streamKind, child.chunkSize, child.chunkAlignment);
      return;
    }
  }
  Announce(0, 0);
}

// The buffer has to hold the chunkSize last announced. A result of 0 does not by itself mean the
// end: BackupSecurity returns it to ask for a larger buffer, and BackupObjectIds when it has no id
// to write. The end is reached when streamKind is 0.
std::uint32_t BackupObject::Read(void* buffer, ImageReadContext* context) {
  if (cursor_ >= children_.size()) return 0;
  const std::uint32_t n = children_[cursor_]->Read(buffer, context);
  Advance();
  return n;
}

// ---------------------------------------------------------------------------
// Metadata records

BackupAttributes::BackupAttributes(const NTFSFileObject& file, std::uint32_t options)
    : FileObjectHolder(file), options_(options) {
  Announce(ChunkKind::kAttributes, stream::AttributesChunkView::kSize);
}

std::uint32_t BackupAttributes::Read(void* buffer, ImageReadContext*) {
  std::uint32_t attributes = file_.DOSAttributes();
  const auto head = ViewOver<codec::ConstFileRecordHeadView>(file_.Record().GetHeader().data());
  if (head.Flags() & codec::kRecordIsDirectory) {
    // Folders are recognized by the flag in the record head, and the driver's own directory bit is
    // replaced with the Windows one.
    attributes = (attributes & ~NTFSFileObject::kDirectoryAttribute) | kDosDirectory;
  }
  // A backup made with kDecrypt does not carry raw EFS data, so the entry is not marked as
  // encrypted either.
  if ((attributes & kEncryptedAttribute) && (options_ & BackupFlag::kDecrypt)) attributes &= ~kEncryptedAttribute;
  // Applies to the root folder of the volume alone; other entries keep their Hidden and System
  // bits.
  if (RecordNumberOf(file_.FileReference()) == codec::kRootRecord) attributes &= ~(kDosHidden | kDosSystem);
  ViewOver<stream::AttributesChunkView>(static_cast<std::uint8_t*>(buffer)).SetAttributes(attributes);
  Announce(0, 0);
  return stream::AttributesChunkView::kSize;
}

BackupFileTimes::BackupFileTimes(const NTFSFileObject& file) {
  BaseFileRecord& record = file.Record();
  AttributeHold info(record, record.FindAttribute(codec::kStandardInformation, u""));
  std::uint8_t value[codec::kStandardInformationMinimum];
  // The times are read during construction, so Read has no attribute to look up. A missing or
  // short standard information attribute counts as corruption.
  if (!info || info->Read(0, sizeof value, value) != sizeof value) filesys::Corrupted(CORVANE_HERE);
  const auto times = ViewOver<codec::ConstStandardInformationView>(static_cast<const std::uint8_t*>(value));
  // Signed: times before 1970 stay before 1970.
  creation_ = NtfsTimeToMs(times.CreationTime());
  modification_ = NtfsTimeToMs(times.ModificationTime());
  Announce(ChunkKind::kFileTimes, stream::FileTimesChunkView::kSize);
}

std::uint32_t BackupFileTimes::Read(void* buffer, ImageReadContext*) {
  const auto times = ViewOver<stream::FileTimesChunkView>(static_cast<std::uint8_t*>(buffer));
  times.SetModificationTime(modification_);
  times.SetCreationTime(creation_);
  Announce(0, 0);
  return stream::FileTimesChunkView::kSize;
}

BackupSecurity::BackupSecurity(const NTFSFileObject& file, std::uint32_t options) : FileObjectHolder(file) {
  // The size of the descriptor is not known yet, so the chunk size starts at 0 and Read corrects
  // it. With kNoSecurity the kind is 0 and the parent skips this record.
  Announce((options & BackupFlag::kNoSecurity) ? 0 : ChunkKind::kWindowsStream, 0);
}

std::uint32_t BackupSecurity::Read(void* buffer, ImageReadContext*) {
  const std::vector<std::uint8_t> descriptor = file_.SecurityDescriptor();
  const std::uint64_t need = WinStream::kHeaderBytes + descriptor.size();
  if (need > std::numeric_limits<std::uint32_t>::max()) filesys::Corrupted(CORVANE_HERE);
  // Taken on the first call, since chunkSize starts at 0. The kind stays set, so the parent's
  // Advance stays on this child and passes the new size up. The descriptor is fetched again on the
  // next call, and if it has grown the same step repeats.
  if (chunkSize < need) {
    // The pump comes back with a buffer of this size.
    chunkSize = static_cast<std::uint32_t>(need);
    return 0;
  }
  auto* out = static_cast<std::uint8_t*>(buffer);
  PutStreamHeader({out, chunkSize}, WinStream::kSecurity, WinStream::kContainsSecurity, descriptor.size(), {});
  if (!descriptor.empty()) std::memcpy(out + WinStream::kHeaderBytes, descriptor.data(), descriptor.size());
  Announce(0, 0);
  return static_cast<std::uint32_t>(need);
}

BackupObjectIds::BackupObjectIds(const NTFSFileObject& file) : FileObjectHolder(file) {
  // Object ids came with NTFS 3.0, which is 0x300 here. On older volumes the kind is 0 and the
  // record is skipped.
  Announce(file.Driver().Version() >= 0x300 ? ChunkKind::kWindowsStream : 0,
           WinStream::kHeaderBytes + kObjectIdRecordBytes);
}

std::uint32_t BackupObjectIds::Read(void* buffer, ImageReadContext*) {
  BaseFileRecord& record = file_.Record();
  AttributeHold id(record, record.FindAttribute(codec::kObjectId, u""));
  // Marks the record as finished before the lookup, so that the early returns of 0 below also let
  // the parent move on.
  Announce(0, 0);
  if (!id) return 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  PutStreamHeader({out, WinStream::kHeaderBytes}, WinStream::kObjectId, 0, kObjectIdRecordBytes, {});
  std::uint8_t* value = out + WinStream::kHeaderBytes;
  std::memset(value, 0, kObjectIdRecordBytes);
  // Reads at most 64 bytes. A shorter value leaves the rest as the zeros set above, and fewer than
  // 16 bytes do not make an id, so nothing is reported.
  const std::uint64_t n = id->Read(0, std::min<std::uint64_t>(id->Size(), kObjectIdRecordBytes), value);
  if (n < 16) return 0;
  // Birth data counts as missing when the value ends after the id or when the 48 bytes behind it
  // are all zero. A value with any other byte there goes out as stored.
  const bool birthMissing = n == 16 || std::all_of(value + 16, value + kObjectIdRecordBytes, [](std::uint8_t b) { return b == 0; });
  if (birthMissing) {
    // Born here: the birth volume is this volume, the birth id the id itself.
    const auto& volume = file_.Driver().VolumeObjectId();
    std::copy(volume.begin(), volume.end(), value + 16);
    std::memcpy(value + 32, value, 16);
    std::memset(value + 48, 0, 16);
  }
  return WinStream::kHeaderBytes + kObjectIdRecordBytes;
}

BackupReparse::BackupReparse(const NTFSFileObject& file) : FileObjectHolder(file) {
  BaseFileRecord& record = file_.Record();
  AttributeHold reparse(record, record.FindAttribute(codec::kReparsePoint, u""));
  if (!reparse) {
    Announce(0, 0);
    return;
  }
  const std::uint64_t size = reparse->Size();
  // The limit is checked before the size is narrowed to 32 bits and used to size the buffer.
  if (size > kMaxReparseBytes) filesys::Corrupted(CORVANE_HERE);
  Announce(ChunkKind::kWindowsStream, WinStream::kHeaderBytes + static_cast<std::uint32_t>(size));
}

std::uint32_t BackupReparse::Read(void* buffer, ImageReadContext*) {
  BaseFileRecord& record = file_.Record();
  AttributeHold reparse(record, record.FindAttribute(codec::kReparsePoint, u""));
  // The constructor announced header plus value, so the value's size is recovered from the chunk
  // size.
  const std::uint32_t size = chunkSize - WinStream::kHeaderBytes;
  auto* out = static_cast<std::uint8_t*>(buffer);
  // The order of the tests matters: the size is compared before the read, so a value that has
  // changed size is not read into the buffer.
  if (!reparse || reparse->Size() != size || reparse->Read(0, size, out + WinStream::kHeaderBytes) != size) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);  // changed under the backup
  }
  const std::uint32_t n = PutStreamHeader({out, chunkSize}, WinStream::kReparseData, 0, size, {}) + size;
  Announce(0, 0);
  return n;
}

// ---------------------------------------------------------------------------
// Data streams

BackupFileData::BackupFileData(const NTFSFileObject& file, std::uint32_t options) {
  // RawEfsWanted takes a non-const object, so it is asked about a copy.
  NTFSFileObject copy(file);
  if (!RawEfsWanted(copy, options)) AddStreams(file, options, {});
}

void BackupFileData::AddStreams(const NTFSFileObject& file, std::uint32_t options,
                                std::span<const std::u16string> excluded) {
  const bool noUnnamed = (options & BackupFlag::kNoDataStreams) != 0;
  for (const std::u16string& name : DataStreamNames(file.Record())) {
    const bool listed = std::find(excluded.begin(), excluded.end(), name) != excluded.end();
    // In effect a stream is taken when its name is not excluded, except that kNoDataStreams also
    // drops the unnamed one. With that option, streams "" and "a" and no exclusions, just "a" is
    // added.
    const bool take = (!noUnnamed && excluded.empty()) || ((!noUnnamed || !name.empty()) && !listed);
    if (take) Add(std::make_unique<BackupDataStream>(file, name));
  }
}

BackupDirectoryData::BackupDirectoryData(const NTFSFileObject& file, std::uint32_t options) {
  NTFSFileObject copy(file);
  if (RawEfsWanted(copy, options)) return;
  for (const std::u16string& name : DataStreamNames(file.Record())) {
    // An unnamed data attribute of a folder is left out; named streams are backed up as for files.
    if (!name.empty()) Add(std::make_unique<BackupDataStream>(file, name));
  }
}

BackupWofCompressedFileData::BackupWofCompressedFileData(const NTFSFileObject& file, std::uint32_t options) {
  // The compressed stream and the unnamed stream are both replaced by the decompressed one, so
  // AddStreams adds just the other named streams. With kNoDataStreams the decompressed stream is
  // left out too.
  static const std::u16string kLeftOut[] = {kWofStreamName, u""};
  if (!(options & BackupFlag::kNoDataStreams)) Add(std::make_unique<BackupWofCompressedDataStream>(file));
  AddStreams(file, options, kLeftOut);
}

// ---------------------------------------------------------------------------
// EFS raw data

BackupEFSStream::BackupEFSStream(const NTFSFileObject& file, std::uint32_t options) : FileObjectHolder(file) {
  // Nothing is announced when raw data is not wanted, and the parent then passes over this record.
  if (!RawEfsWanted(file_, options)) return;
  BaseFileRecord& record = file_.Record();
  AttributeHold efs(record, record.FindAttribute(efs::kLoggedUtilityStream, efs::kEfsStreamName));
  // An encrypted entry has to have its EFS attribute; without it the ciphertext could not be
  // opened after a restore.
  if (!efs) filesys::Corrupted(CORVANE_HERE);
  const std::uint64_t size = efs->Size();
  if (size > efs::kMaxEfsStreamBytes) filesys::Corrupted(CORVANE_HERE);
  Announce(ChunkKind::kEfsRaw, static_cast<std::uint32_t>(raw::kRawEfsHeadSize + size));
}

std::uint32_t BackupEFSStream::Read(void* buffer, ImageReadContext*) {
  BaseFileRecord& record = file_.Record();
  AttributeHold efs(record, record.FindAttribute(efs::kLoggedUtilityStream, efs::kEfsStreamName));
  const auto size = static_cast<std::uint32_t>(chunkSize - raw::kRawEfsHeadSize);
  auto* out = static_cast<std::uint8_t*>(buffer);
  raw::EncodeRawEfsHead(std::span<std::uint8_t, raw::kRawEfsHeadSize>(out, raw::kRawEfsHeadSize), size);
  if (!efs || efs->Size() != size || efs->Read(0, size, out + raw::kRawEfsHeadSize) != size) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  }
  // Saved first, because announcing the end resets chunkSize.
  const std::uint32_t n = chunkSize;
  Announce(0, 0);
  return n;
}

BackupEFSData::BackupEFSData(const NTFSFileObject& file, std::uint32_t options) {
  NTFSFileObject copy(file);
  if (!RawEfsWanted(copy, options)) return;
  for (const std::u16string& name : DataStreamNames(file.Record())) {
    // Takes each data stream, the unnamed one included, as ciphertext.
    Add(std::make_unique<BackupEFSDataStream>(file, name));
  }
}

// ---------------------------------------------------------------------------
// Whole entries

std::unique_ptr<BackupObject> NTFSFileObject::Backup(std::uint32_t options) const {
  // The records come out in the order they are added: attributes, times, security, then object
  // ids. The callers below append the reparse point and the streams behind them.
  auto backup = std::make_unique<BackupObject>();
  backup->Add(std::make_unique<BackupAttributes>(*this, options));
  backup->Add(std::make_unique<BackupFileTimes>(*this));
  backup->Add(std::make_unique<BackupSecurity>(*this, options));
  backup->Add(std::make_unique<BackupObjectIds>(*this));
  return backup;
}

std::unique_ptr<BackupObject> MakeFileBackup(const NTFSFileObject& file, std::uint32_t options) {
  std::unique_ptr<BackupObject> backup = file.Backup(options);
  BaseFileRecord& record = file.Record();
  // A reparse point with a compressed stream is a WOF file; any other
  // reparse point is backed up as it is, beside the plain streams.
  const bool wof = HasAttribute(record, codec::kReparsePoint, u"") && HasAttribute(record, codec::kData, kWofStreamName);
  if (wof) {
    // The reparse point is not added in this case, because the data goes out decompressed and the
    // restored file has no need of it.
    backup->Add(std::make_unique<BackupWofCompressedFileData>(file, options));
  } else {
    backup->Add(std::make_unique<BackupReparse>(file));
    backup->Add(std::make_unique<BackupFileData>(file, options));
  }
  // These two add nothing unless RawEfsWanted holds, so they can be appended for each file. The
  // EFS attribute comes before the ciphertext that depends on it.
  backup->Add(std::make_unique<BackupEFSStream>(file, options));
  backup->Add(std::make_unique<BackupEFSData>(file, options));
  return backup;
}

std::unique_ptr<BackupObject> MakeDirectoryBackup(const NTFSFileObject& folder, std::uint32_t options) {
  std::unique_ptr<BackupObject> backup = folder.Backup(options);
  backup->Add(std::make_unique<BackupReparse>(folder));
  backup->Add(std::make_unique<BackupDirectoryData>(folder, options));
  // Folders have no BackupEFSData behind this, so an encrypted folder contributes its EFS
  // attribute but no stream blocks.
  backup->Add(std::make_unique<BackupEFSStream>(folder, options));
  return backup;
}

// The caller receives a raw pointer and takes over ownership of the backup object.
FileSystemDriver::BackupObject* NTFSFile::Backup(std::uint32_t flags) { return MakeFileBackup(*this, flags).release(); }

FileSystemDriver::BackupObject* NTFSDirectory::Backup(IteratorObject* entry, std::uint32_t flags) {
  // Without an entry the folder itself is backed up.
  if (!entry) return MakeDirectoryBackup(*this, flags).release();
  // Plain files and folders are opened by the framework itself; here come
  // links that are files.
  if (entry->FileType() != FileType::kSymLinkFile) filesys::Unsupported(CORVANE_HERE);
  auto* iterator = dynamic_cast<NTFSIterator*>(entry);
  if (!iterator) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  bool owned = false;
  FileObject* opened = OpenAsFile(iterator->CurrentEntry(), owned);
  // Deletes the opened file on each way out, exceptions included, if OpenAsFile handed over
  // ownership. The data streams do not depend on it, since HeldAttribute and HeldWof keep their
  // own copy of the file object.
  std::unique_ptr<FileObject> own(owned ? opened : nullptr);
  auto* file = dynamic_cast<NTFSFile*>(opened);
  if (!file) filesys::Unsupported(CORVANE_HERE);
  return MakeFileBackup(*file, flags).release();
}

}  // namespace ntfs
