// The data side of an opened NTFS file: its unnamed $DATA stream, or, for a
// file compressed by the Windows Overlay Filter, the decompressing reader over
// its "WofCompressedData" stream. A WOF file is read-only: every change is
// refused with 0x40021. The file object of the driver reads and refuses
// through this class; it keeps the file's record alive for as long.
#pragma once

#include <cstdint>
#include <memory>

#include "core/file/filesys/ntfs/ntfs_wof.h"

namespace ntfs {

class Attribute;
class BaseFileRecord;
class NTFSDriver;

class NTFSFileData {
 public:
  NTFSFileData(NTFSDriver& driver, BaseFileRecord& record) : driver_(driver), record_(record) {}
  ~NTFSFileData();
  NTFSFileData(const NTFSFileData&) = delete;
  NTFSFileData& operator=(const NTFSFileData&) = delete;

  // Finds the attributes on the first call and returns the data size. A
  // reparse point without a "WofCompressedData" stream (a link, say) makes
  // the data inaccessible: 0x40021; no unnamed $DATA: 0x4000D. Thrown.
  std::uint64_t InitializeData();
  // True for a WOF-compressed file (after InitializeData).
  bool IsWof() const { return wofStream_ != nullptr; }
  // Up to `length` bytes at `offset` into `buffer`; the count read. Plain
  // files read with a cached head and tail and an uncached aligned middle;
  // WOF files through the reader, whose error is thrown.
  std::uint64_t Read(void* buffer, std::uint64_t offset, std::uint32_t length);
  // Throws 0x40021 when the file is WOF-compressed: the check before every
  // write, truncation to another size, time change and flush.
  void RefuseChangeOfWof();
  // The unnamed $DATA (after InitializeData).
  Attribute& Data() const { return *data_; }

 private:
  void InitializeResourceReader();

  NTFSDriver& driver_;
  BaseFileRecord& record_;
  bool initialized_ = false;
  Attribute* data_ = nullptr;
  Attribute* wofStream_ = nullptr;
  Attribute* reparse_ = nullptr;
  std::unique_ptr<ResourceReader> reader_;
};

}  // namespace ntfs
