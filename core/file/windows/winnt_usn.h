// The change journal (USN journal) of a local volume and the lookup of a file
// by its file reference number, over the volume control codes. A journal
// reader never skips records: it either hands out every change from its start
// on or fails with "Requested USN entry is not found.". Constructors and
// UsnJournalReader::Read throw Common::Error; the control codes "USNJ" and
// "FREI" of the NT directories catch it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/noncopyable.h"
#include "core/platform/winfs/winfs.h"

// USN_JOURNAL_DATA as the volume answers it (56 bytes).
struct UsnJournalData {
  std::uint64_t UsnJournalID;
  std::int64_t FirstUsn;
  std::int64_t NextUsn;
  std::int64_t LowestValidUsn;
  std::int64_t MaxUsn;
  std::uint64_t MaximumSize;
  std::uint64_t AllocationDelta;
};
static_assert(sizeof(UsnJournalData) == 56);

// A version-2 change record as the volume writes it; FileName holds
// FileNameLength / 2 characters at FileNameOffset.
struct UsnRecord {
  std::uint32_t RecordLength;
  std::uint16_t MajorVersion;
  std::uint16_t MinorVersion;
  std::uint64_t FileReferenceNumber;
  std::uint64_t ParentFileReferenceNumber;
  std::int64_t Usn;
  std::int64_t TimeStamp;
  std::uint32_t Reason;
  std::uint32_t SourceInfo;
  std::uint32_t SecurityId;
  std::uint32_t FileAttributes;
  std::uint16_t FileNameLength;
  std::uint16_t FileNameOffset;
  std::u16string Name() const;
};
static_assert(sizeof(UsnRecord) == 64);  // 60 bytes and the padding to 8

// The open volume (through its volume name); closed at destruction.
class UsnFile : public virtual Common::NonCopyable {
 public:
  // `volumePath` is the mount point, ending with '\'.
  explicit UsnFile(const std::u16string& volumePath);
  virtual ~UsnFile();

 protected:
  WinFs::Handle volume_ = WinFs::kInvalidHandle;
};

class UsnJournalReader : public virtual Common::NonCopyable {
 public:
  virtual ~UsnJournalReader() = default;
  // The next change record, or null when nothing newer has been written. A
  // record stays valid until the next Read or the reader's end.
  virtual const UsnRecord* Read() = 0;
};

class UsnJournal : public virtual Common::NonCopyable {
 public:
  virtual ~UsnJournal() = default;
  virtual const UsnJournalData* GetJournalData() const = 0;
  // A reader from `start` (0: the oldest record) into `holder`, which keeps
  // its reader when this fails. A reader must go before its journal.
  virtual void CreateReader(Common::Error& out, std::int64_t start, std::unique_ptr<UsnJournalReader>& holder) = 0;
};

class UsnJournalImpl : public UsnFile, public UsnJournal {
 public:
  explicit UsnJournalImpl(const std::u16string& volumePath);
  const UsnJournalData* GetJournalData() const override { return &data_; }
  void CreateReader(Common::Error& out, std::int64_t start, std::unique_ptr<UsnJournalReader>& holder) override;

 private:
  UsnJournalData data_{};
};

class UsnJournalReaderImpl : public UsnJournalReader {
 public:
  static constexpr std::uint32_t kBufferSize = 32776;  // the next USN and 32 KiB of records
  UsnJournalReaderImpl(WinFs::Handle volume, const UsnJournalData& journal, std::int64_t start);
  const UsnRecord* Read() override;

 private:
  WinFs::Handle volume_;
  // READ_USN_JOURNAL_DATA (version 0).
  struct {
    std::int64_t StartUsn;
    std::uint32_t ReasonMask;
    std::uint32_t ReturnOnlyOnClose;
    std::uint64_t Timeout;
    std::uint64_t BytesToWaitFor;
    std::uint64_t UsnJournalID;
  } request_{};
  alignas(8) std::uint8_t buffer_[kBufferSize];
  std::uint32_t pending_ = 0;
  std::uint32_t position_ = 0;
};

struct FileRecordInfo {
  std::uint64_t parent = 0;
  std::u16string name;
};

class FileRecordInfoReader : public virtual Common::NonCopyable {
 public:
  // The name and parent of the file with this reference; "Requested USN entry
  // is not found." when the volume has no such file. `info` changes only on
  // success.
  virtual void GetFileRecordInfo(Common::Error& out, std::uint64_t reference, FileRecordInfo& info) = 0;
  virtual ~FileRecordInfoReader() = default;
};

class FileRecordInfoReaderImpl : public UsnFile, public FileRecordInfoReader {
 public:
  explicit FileRecordInfoReaderImpl(const std::u16string& volumePath) : UsnFile(volumePath) {}
  void GetFileRecordInfo(Common::Error& out, std::uint64_t reference, FileRecordInfo& info) override;
};
