/*
 * Reads a volume's change journal record by record, and finds a file's name and parent from its
 * reference number, both through DeviceIoControl on an open volume handle. The journal object
 * opens the volume and queries the journal data once; its readers borrow that handle and take
 * their start limit and journal ID from that data. A reader fetches a buffer of records, hands
 * them out one at a time and asks again when none is left, starting at the USN the last answer
 * gave. Constructors and Read throw, while CreateReader and GetFileRecordInfo report through
 * `out`.
 */
#include "core/file/windows/winnt_usn.h"

#include <cstring>

#include "core/file/file.h"
#include "core/file/windows_dir.h"
#include "core/platform/system/win_error.h"

namespace {

constexpr std::uint32_t kEnumBufferSize = 4096;
constexpr std::uint32_t kVolumeNameLength = 260;

}  // namespace

std::u16string UsnRecord::Name() const {
  // FileNameLength counts bytes, so 10 gives 5 characters; an odd length is rounded down here and
  // in the copy alike. Nothing is checked against the record's end: Read and GetFileRecordInfo do
  // that before a name is taken.
  std::u16string name(FileNameLength / 2, u'\0');
  std::memcpy(name.data(), reinterpret_cast<const std::uint8_t*>(this) + FileNameOffset, FileNameLength & ~1u);
  return name;
}

UsnFile::UsnFile(const std::u16string& volumePath) {
  std::u16string name;
  if (!WinFs::GetVolumeNameForVolumeMountPointW(volumePath.c_str(), &name) || name.size() >= kVolumeNameLength)
    throw FileErrorFromWindows(CORVANE_HERE, "GetVolumeNameForVolumeMountPointW", Msg::Id::FileOpenError);
  // With the final '\' CreateFileW would open the volume's root directory, not the volume itself,
  // which the control codes need.
  if (!name.empty() && name.back() == u'\\') name.pop_back();
  volume_ = WinFs::CreateFileW(name.c_str(), WinFs::kGenericRead, WinFs::kShareRead | WinFs::kShareWrite,
                               WinFs::kOpenExisting, 0);
  if (volume_ == WinFs::kInvalidHandle) throw FileErrorFromWindows(CORVANE_HERE, "CreateFileW", Msg::Id::FileOpenError);
}

UsnFile::~UsnFile() {
  if (volume_ != WinFs::kInvalidHandle) WinFs::CloseHandle(volume_);
}

UsnJournalImpl::UsnJournalImpl(const std::u16string& volumePath) : UsnFile(volumePath) {
  std::uint32_t returned = 0;
  if (!WinFs::DeviceIoControl(volume_, WinFs::kFsctlQueryUsnJournal, nullptr, 0, &data_, sizeof data_, &returned)) {
    // The volume is closed by the base, which was constructed whole.
    throw FileErrorFromWindows(CORVANE_HERE, "DeviceIoControl(FSCTL_QUERY_USN_JOURNAL)", Msg::Id::FileReadError);
  }
}

void UsnJournalImpl::CreateReader(Common::Error& out, std::int64_t start, std::unique_ptr<UsnJournalReader>& holder) {
  std::unique_ptr<UsnJournalReader> reader;
  try {
    reader = std::make_unique<UsnJournalReaderImpl>(volume_, data_, start);
  } catch (const Common::Error& e) {
    out = e;
    return;
  }
  holder = std::move(reader);
  out = Common::Error();
}

UsnJournalReaderImpl::UsnJournalReaderImpl(WinFs::Handle volume, const UsnJournalData& journal, std::int64_t start)
    : volume_(volume) {
  // Both limits date from the moment the journal object was made, not from this call.
  const std::int64_t lowest = std::max(journal.FirstUsn, journal.LowestValidUsn);
  if (start == 0)
    start = lowest;
  else if (start < lowest)
    throw MakeFileError(CORVANE_HERE, Msg::Id::FileUsnNoData);
  request_.StartUsn = start;
  // Every reason is asked for: a filtered-out record would look like a gap to the continuity check
  // in Read. The fields left at zero make a read return at once instead of waiting for new
  // records.
  request_.ReasonMask = 0xFFFFFFFF;
  request_.UsnJournalID = journal.UsnJournalID;
}

const UsnRecord* UsnJournalReaderImpl::Read() {
  if (pending_ == 0) {
    std::uint32_t returned = 0;
    if (!WinFs::DeviceIoControl(volume_, WinFs::kFsctlReadUsnJournal, &request_, sizeof request_, buffer_,
                                sizeof buffer_, &returned) ||
        returned < 8)
      throw FileErrorFromWindows(CORVANE_HERE, "DeviceIoControl(FSCTL_READ_USN_JOURNAL)", Msg::Id::FileReadError);
    std::int64_t next = 0;
    std::memcpy(&next, buffer_, 8);
    const std::int64_t asked = request_.StartUsn;
    // The first 8 bytes hold the next USN. With 168 bytes returned and two records of 80, pending_
    // starts at 160 and position_ at 8; after the first record they are 80 and 88.
    pending_ = returned - 8;
    position_ = 8;
    request_.StartUsn = next;
    // The answer must begin exactly where the last one ended; otherwise
    // records were purged or the journal was made anew. The records stay
    // pending, so a further Read goes on after the gap.
    bool continuous = false;
    if (pending_ == 0) {
      continuous = next == asked;
    } else {
      std::int64_t first = 0;
      // Usn lies at offset 24 of a record, so 32 bytes must be there to read it.
      if (pending_ >= 32) std::memcpy(&first, buffer_ + position_ + 24, 8);
      continuous = first == asked;
    }
    if (!continuous) throw MakeFileError(CORVANE_HERE, Msg::Id::FileUsnEntryNotFound);
  }
  if (pending_ == 0) return nullptr;
  const auto* record = reinterpret_cast<const UsnRecord*>(buffer_ + position_);
  // A record that claims more than the answer holds ends the answer.
  if (record->RecordLength < 60 || record->RecordLength % 8 != 0 || record->RecordLength > pending_ ||
      std::uint32_t(record->FileNameOffset) + record->FileNameLength > record->RecordLength) {
    // The rest of the buffer is dropped because the next record can't be located without a sound
    // length; a further Read asks the volume from the stored StartUsn.
    pending_ = 0;
    throw MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
  }
  position_ += record->RecordLength;
  pending_ -= record->RecordLength;
  return record;
}

void FileRecordInfoReaderImpl::GetFileRecordInfo(Common::Error& out, std::uint64_t reference, FileRecordInfo& info) {
  // MFT_ENUM_DATA (version 0).
  struct {
    std::uint64_t StartFileReferenceNumber;
    std::int64_t LowUsn;
    std::int64_t HighUsn;
  } request{reference, 0, 0x7FFFFFFFFFFFFFFF};
  alignas(8) std::uint8_t buffer[kEnumBufferSize];
  std::uint32_t returned = 0;
  if (!WinFs::DeviceIoControl(volume_, WinFs::kFsctlEnumUsnData, &request, sizeof request, buffer, sizeof buffer,
                              &returned)) {
    out = FileErrorFromWindows(CORVANE_HERE, "DeviceIoControl(FSCTL_ENUM_USN_DATA)", Msg::Id::FileReadError);
    return;
  }
  // The records follow an 8-byte value for continuing the enumeration. Only the first one matters,
  // as the enumeration starts at `reference`.
  const auto* record = reinterpret_cast<const UsnRecord*>(buffer + 8);
  // Without the file the volume answers the next one that exists.
  if (returned < 8 + 60 || record->RecordLength < 60 || record->RecordLength > returned - 8 ||
      std::uint32_t(record->FileNameOffset) + record->FileNameLength > record->RecordLength ||
      record->FileReferenceNumber != reference) {
    out = MakeFileError(CORVANE_HERE, Msg::Id::FileUsnEntryNotFound);
    return;
  }
  info.name = record->Name();
  info.parent = record->ParentFileReferenceNumber;
  out = Common::Error();
}
