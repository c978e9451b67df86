/*
 * Finds a file's data on first use and serves reads from it. InitializeData looks the attributes
 * up once, and Read and RefuseChangeOfWof both begin with it. A plain file is read straight from
 * its unnamed $DATA, while a WOF file goes through a reader that the first read builds and later
 * reads reuse. The attributes stay held until the destructor, which drops the reader before them.
 */
#include "core/file/filesys/ntfs/ntfs_file_data.h"

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"

namespace ntfs {

namespace codec = Codec::Ntfs;

NTFSFileData::~NTFSFileData() {
  // The reader reads the stream attribute: it goes first.
  reader_.reset();
  for (Attribute* attribute : {wofStream_, reparse_, data_}) {
    if (attribute) record_.ReleaseAttribute(attribute);
  }
}

std::uint64_t NTFSFileData::InitializeData() {
  if (!initialized_) {
    reparse_ = record_.FindAttribute(codec::kReparsePoint, u"");
    if (reparse_) {
      wofStream_ = record_.FindAttribute(codec::kData, kWofStreamName);
      if (!wofStream_) filesys::Raise(CORVANE_HERE, Msg::Id::FileReparseNotSupported);
    }
    data_ = record_.FindAttribute(codec::kData, u"");
    if (!data_) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    initialized_ = true;
  }
  return data_->Size();
}

void NTFSFileData::InitializeResourceReader() {
  if (reader_) return;
  if (!reparse_) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  // The size passed is that of the unnamed $DATA, not of the compressed stream.
  reader_ = GetWofResourceReader(*reparse_, *wofStream_, data_->Size(), driver_.SectorSize(), driver_.ClusterBytes());
}

std::uint64_t NTFSFileData::Read(void* buffer, std::uint64_t offset, std::uint32_t length) {
  InitializeData();
  if (!IsWof()) {
    return ReadAttributeAligned(static_cast<std::uint8_t*>(buffer), *data_, offset, length, driver_.SectorSize(),
                                driver_.ClusterBytes());
  }
  InitializeResourceReader();
  // SeekSet takes a signed offset: a greater value would turn negative in the cast.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) filesys::Raise(CORVANE_HERE, Msg::Id::FileSeekError);
  reader_->SeekSet(static_cast<std::int64_t>(offset));
  std::uint32_t done = 0;
  reader_->Read(buffer, length, done);
  // The reader keeps its error as state; it becomes an exception here.
  if (reader_->Failed()) throw Common::Error(reader_->LastError());
  return done;
}

void NTFSFileData::RefuseChangeOfWof() {
  InitializeData();
  if (IsWof()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReparseNotSupported);
}

}  // namespace ntfs
