// The driver's write gate and its one change to $LogFile. The driver does not
// replay the NTFS journal, so before its first change of a volume it makes
// sure that nothing waits to be replayed or resumed: a volume whose dirty
// flag is set, whose root folder holds the hibernation file of a saved (or
// resumed) system, or whose newest restart area has a client in use without
// the clean flag is refused and stays untouched. Otherwise the restart pages
// at the start of $LogFile get the NTFS client's log positions cleared, so
// that the journal names nothing from before the driver's changes.
#include <algorithm>
#include <bit>
#include <cstring>

#include "core/codec/le.h"
#include "core/codec/ntfs/ntfs_clean.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/file.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_bitmap.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "core/file/filesys/ntfs/ntfs_logfile.h"

namespace ntfs {

namespace codec = Codec::Ntfs;
using codec::ConstLogClientView;
using codec::ConstMultiSectorHeaderView;
using codec::ConstRestartAreaTailView;
using codec::LogClientView;
using Codec::ViewOver;

namespace {

// Magic numbers are compared as little-endian 32-bit values, so the first letter sits in the
// lowest byte: 0x43 is "C", 0x48 "H", 0x4B "K" and 0x44 "D".
constexpr std::uint32_t kCheckDiskMagic = 0x444B4843;  // "CHKD"
constexpr std::uint32_t kRecordPageMagic = 0x44524352;  // "RCRD"
// The restart page header takes 30 bytes, so an update sequence array that starts earlier would
// overlap its fields.
constexpr std::uint16_t kRestartPageUsaMinimum = 30;
// Update sequences protect 512-byte strides whatever the sector size of the disk.
constexpr std::uint32_t kSectorStride = 512;
// Before version 1.1 the client array follows the full restart area.
constexpr std::size_t kOldClientArrayAt = ConstRestartAreaTailView::kSize;
constexpr std::size_t kClientBytes = ConstLogClientView::kSize;
constexpr char16_t kNtfsClient[] = u"NTFS";
// Depth bound of an index walk: far more levels than any folder has.
constexpr int kMaxIndexDepth = 32;

// Versions 0.x and 1.0 both count as old. A major version above 1 would give false here too, but
// CheckRestartPageHeader refuses such a page.
bool Version11(const codec::RestartPageHeader& h) { return h.majorVersion == 1 && h.minorVersion != 0; }

std::size_t ClientArrayOffset(const codec::RestartPageHeader& h, const codec::RestartArea& area) {
  return Version11(h) ? area.clientArrayOffset : kOldClientArrayAt;
}

// Clears the NTFS client's log positions of a restart page; true when a
// client changed.
bool ClearClientPositions(std::vector<std::uint8_t>& page) {
  // The offsets below are taken from the page without a check of their own: the caller must pass a
  // full-size page that went through CheckRestartPageHeader and CheckRestartArea, as
  // FindRestartPage's full pages did.
  const codec::RestartPageHeader h = codec::DecodeRestartPageHeader(page);
  const std::size_t a = h.restartAreaOffset;
  const codec::RestartArea area = codec::DecodeRestartArea(std::span<const std::uint8_t>(page).subspan(a));
  const std::size_t array = a + ClientArrayOffset(h, area);
  bool changed = false;
  std::uint16_t index = area.clientInUseList;
  // The links come from disk and may form a loop. No list can hold more entries than there are
  // client records, so the count ends the walk.
  for (std::uint32_t seen = 0; index != codec::kNoLogClient && seen < area.logClients; ++seen) {
    const std::size_t at = array + std::size_t{index} * kClientBytes;
    if (index >= area.logClients || at + kClientBytes > page.size()) break;
    const auto client = ViewOver<LogClientView>(page.data() + at);
    // The name length is in bytes: the four UTF-16 units of "NTFS" take 8.
    bool named = client.NameLength() == 8;
    for (std::size_t i = 0; named && i < 4; ++i) named = client.Name(i) == kNtfsClient[i];
    {
      const std::uint64_t oldest = client.OldestLsn();
      const std::uint64_t restart = client.ClientRestartLsn();
      if (named && (oldest != 0 || restart != 0)) {
        // The restart area's current LSN is set to the lower of the two positions before they are
        // cleared. With oldest 0x2000 and restart 0x1800 it becomes 0x1800. When either position
        // is 0 the minimum is 0 and the current LSN stays as it is.
        const std::uint64_t lowest = std::min(oldest, restart);
        if (lowest != 0) ViewOver<codec::RestartAreaView>(page.data() + a).SetCurrentLsn(lowest);
        client.SetOldestLsn(0);
        client.SetClientRestartLsn(0);
        changed = true;
      }
    }
    index = client.NextClient();
  }
  return changed;
}


}  // namespace

// ---------------------------------------------------------------------------
// The stream

LogFile::LogFile(NTFSDriver& driver) : driver_(driver) {
  record_ = driver.RecordCache().Open(codec::kLogFileRecord);
  if (!record_) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotFound);
    return;
  }
  data_ = record_->FindAttribute(codec::kData, u"");
  if (!data_) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCorrupted);
}

LogFile::~LogFile() {
  if (!record_) return;
  // The attribute goes back first, because releasing it is a call on the record, which may be gone
  // once the cache has released it.
  if (data_) record_->ReleaseAttribute(data_);
  driver_.RecordCache().Release(record_);
}

std::uint64_t LogFile::GetSize() {
  if (Failed()) return 0;
  try {
    return data_->Size();
  } catch (const Common::Error& e) {
    SetError(e);
    return 0;
  }
}

void LogFile::Read(void* buffer, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  const std::uint64_t size = GetSize();
  if (Failed()) return;
  // A position exactly at the data size is no error: the count below comes out as 0 and the read
  // ends with nothing done. With size 4096, position 4096 reads 0 bytes and position 4097 stores
  // the error.
  if (position_ > size) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileEndOfFile);
    return;
  }
  const std::uint64_t n = std::min<std::uint64_t>(count, size - position_);
  if (n == 0) return;
  try {
    // The position moves by what was really read, so a short read can be continued from there.
    const std::uint64_t got = std::min(data_->Read(position_, n, buffer), n);
    position_ += got;
    done = static_cast<std::uint32_t>(got);
  } catch (const Common::Error& e) {
    SetError(e);
  }
}

void LogFile::Write(const void* buffer, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  if (Failed() || count == 0) return;
  try {
    // Unlike Read, nothing here limits the count to the data size; the attribute decides how much
    // it takes.
    const std::uint64_t written = std::min<std::uint64_t>(data_->Write(position_, count, buffer), count);
    position_ += written;
    done = static_cast<std::uint32_t>(written);
  } catch (const Common::Error& e) {
    // A full volume is the caller's to handle: the short count says it and
    // the stream stays usable.
    if (e.GetCode() != Msg::Id::FileDiskFull) SetError(e);
  }
}

std::uint64_t LogFile::SeekSet(std::int64_t offset) {
  // A negative offset turns into a huge unsigned position, which the next Read reports as past the
  // end.
  if (!Failed()) position_ = static_cast<std::uint64_t>(offset);
  return position_;
}

std::uint64_t LogFile::SeekCurrent(std::int64_t offset) {
  // Unsigned arithmetic wraps, so a negative offset moves back: 4096 with -512 gives 3584.
  if (!Failed()) position_ += static_cast<std::uint64_t>(offset);
  return position_;
}

std::uint64_t LogFile::SeekEnd(std::int64_t offset) {
  const std::uint64_t size = GetSize();
  if (!Failed()) position_ = size + static_cast<std::uint64_t>(offset);
  return position_;
}

bool LogFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) {
  // SeekSet returns the position actually in force, so the comparison confirms that the read
  // starts at the requested offset.
  if (Failed() || SeekSet(static_cast<std::int64_t>(offset)) != offset) return false;
  std::uint32_t done = 0;
  Read(out.data(), static_cast<std::uint32_t>(out.size()), done);
  return !Failed() && done == out.size();
}

// ---------------------------------------------------------------------------
// Restart pages

bool LogFile::UnpatchPage(std::span<std::uint8_t> page, std::uint16_t minimumOffset) {
  if (!codec::RemoveFixups(page, minimumOffset)) return false;
  const std::uint16_t usa = ViewOver<ConstMultiSectorHeaderView>(page.data()).UsaOffset();
  // The array's offset comes from the page itself, so the number is loaded only after RemoveFixups
  // has accepted the page. When the number is 0 the result is false although the sector ends have
  // already been restored.
  return Codec::LoadField<std::uint16_t, Codec::ByteOrder::kLittle>(page.data() + usa) != 0;
}

bool LogFile::PatchPage(std::span<std::uint8_t> page) {
  const auto head = ViewOver<ConstMultiSectorHeaderView>(page.data());
  // An array offset of 7 or less would lie inside the 8-byte multi-sector header. Such a page, or
  // one with no array entries, counts as unprotected and is left unchanged. WriteRestartPage does
  // not get this far with a count of 0, since its header check asks for at least 2.
  if (head.UsaOffset() <= 7 || head.UsaCount() == 0) return true;
  return codec::ApplyFixups(page);
}

bool LogFile::CheckRestartPageHeader(std::span<const std::uint8_t> page, std::uint64_t fileOffset) {
  const codec::RestartPageHeader h = codec::DecodeRestartPageHeader(page);
  const std::uint32_t system = h.systemPageSize;
  const std::uint32_t log = h.logPageSize;
  if (system < kSectorStride || !std::has_single_bit(system) || system > codec::kMaxRestartPageSize) return false;
  if (log < kSectorStride || !std::has_single_bit(log)) return false;
  // Only the pages at 0 and at one system page count as restart pages.
  if (fileOffset != 0 && fileOffset != system) return false;
  // The array holds the sequence number and one saved word per 512-byte stride: a 4096-byte page
  // needs 8 + 1 = 9 entries.
  if (h.usaCount != system / kSectorStride + 1) return false;
  if (h.majorVersion != 0 && h.majorVersion != 1) return false;
  const std::uint32_t area = h.restartAreaOffset;
  // The restart area must start on an 8-byte boundary behind the whole update sequence array. With
  // the array at 30 and a 4096-byte page, the array ends at 30 + 16 + 2 = 48, which is the lowest
  // offset allowed.
  return area % 8 == 0 && area <= system && area >= h.usaOffset + 2u * (system / kSectorStride) + 2;
}

bool LogFile::CheckRestartArea(std::span<const std::uint8_t> page) {
  const codec::RestartPageHeader h = codec::DecodeRestartPageHeader(page);
  const std::size_t a = h.restartAreaOffset;
  if (a + 24 > 510 || a + 0x28 > page.size()) return false;
  const codec::RestartArea area = codec::DecodeRestartArea(page.subspan(a));
  const std::size_t c = ClientArrayOffset(h, area);
  // FindRestartPage runs this check on the first sector with its update sequence still in place,
  // when bytes 510 and 511 are not the page's own data. The start of the client array therefore
  // has to lie before them.
  if (c % 8 != 0 || a + c > 510) return false;
  // The bound is the page size from the header, not page.size(), because the caller may have
  // passed just the first sector of a larger page.
  if (c + std::size_t{area.logClients} * kClientBytes > h.systemPageSize) return false;
  if (Version11(h)) {
    if (a + area.restartAreaLength > h.systemPageSize) return false;
    if (c + std::size_t{area.logClients} * kClientBytes > area.restartAreaLength) return false;
  }
  const auto inRange = [&](std::uint16_t index) { return index == codec::kNoLogClient || index < area.logClients; };
  if (!inRange(area.clientFreeList) || !inRange(area.clientInUseList)) return false;
  const auto tail = ViewOver<ConstRestartAreaTailView>(page.data() + a);
  const std::uint64_t fileSize = tail.FileSize();
  // A 64-bit LSN shares its bits between a sequence number and a log offset counted in 8-byte
  // units, so the split follows from the file size. For a log of 64 MiB (2^26) the bit width is
  // 27, and 67 - 27 = 40 bits belong to the sequence number.
  if (area.sequenceNumberBits != 67u - static_cast<std::uint32_t>(std::bit_width(fileSize))) return false;
  if (Version11(h)) {
    if (tail.RecordHeaderLength() % 8 != 0) return false;
    if (tail.LogPageDataOffset() % 8 != 0) return false;
  }
  return true;
}

bool LogFile::CheckClientLists(std::span<const std::uint8_t> page, bool firstSector) {
  const codec::RestartPageHeader h = codec::DecodeRestartPageHeader(page);
  const std::size_t a = h.restartAreaOffset;
  const codec::RestartArea area = codec::DecodeRestartArea(page.subspan(a));
  // With an unchecked update sequence, only the bytes before the first sector's last word can be
  // relied on, so the whole restart area must end there.
  if (firstSector && a + area.restartAreaLength > 510) return false;
  const std::size_t array = a + ClientArrayOffset(h, area);
  for (const std::uint16_t head : {area.clientFreeList, area.clientInUseList}) {
    std::uint16_t index = head;
    for (std::uint32_t seen = 0; index != codec::kNoLogClient; ++seen) {
      // Reaching as many steps as there are clients without an end means that the list loops. An
      // index outside the array is refused before it is turned into an offset.
      if (seen >= area.logClients || index >= area.logClients) return false;
      const std::size_t at = array + std::size_t{index} * kClientBytes;
      if (at + kClientBytes > page.size()) return false;
      const auto client = ViewOver<ConstLogClientView>(page.data() + at);
      // The head of a list must have no predecessor; otherwise the head field points into the
      // middle of a chain.
      if (index == head && client.PreviousClient() != codec::kNoLogClient) return false;
      index = client.NextClient();
    }
  }
  return true;
}

std::optional<LogFile::RestartPage> LogFile::FindRestartPage(std::uint64_t start) {
  if (Failed()) return std::nullopt;
  const std::uint64_t size = GetSize();
  // Offset 0 needs its own step, as doubling it would stay at 0. From 512 on, doubling lands on
  // the powers of two that a page size can be.
  for (std::uint64_t offset = start; offset < size; offset = offset == 0 ? kSectorStride : offset * 2) {
    std::vector<std::uint8_t> head(kSectorStride);
    // A short read moves on; a failed one stays stored, so nothing further
    // is found.
    if (!ReadAt(offset, head)) continue;
    const std::uint32_t magic = ViewOver<ConstMultiSectorHeaderView>(head.data()).Magic();
    if (magic == kRecordPageMagic) return std::nullopt;
    if (magic != codec::kRestartMagic && magic != kCheckDiskMagic) continue;
    // The first sector is checked before the full page is read, because the size of the buffer
    // comes from its header and must be bounded first.
    if (CheckRestartPageHeader(head, offset) && CheckRestartArea(head)) {
      const std::uint32_t system = codec::DecodeRestartPageHeader(head).systemPageSize;
      RestartPage page{offset, std::vector<std::uint8_t>(system), system, false};
      if (ReadAt(offset, page.bytes)) {
        // A page whose update sequence fails is still returned if the tests below accept it. The
        // flag travels with it, and WriteRestartPage later refuses to write it.
        page.sequenceChecked = UnpatchPage(page.bytes, kRestartPageUsaMinimum);
        const codec::RestartPageHeader h = codec::DecodeRestartPageHeader(page.bytes);
        const codec::RestartArea area =
            codec::DecodeRestartArea(std::span<const std::uint8_t>(page.bytes).subspan(h.restartAreaOffset));
        // The client lists are tested just for an ordinary restart page that has a client in use.
        // If they are damaged the search goes on to the next offset.
        const bool keep = magic != codec::kRestartMagic || area.clientInUseList == codec::kNoLogClient ||
                          CheckClientLists(page.bytes, !page.sequenceChecked);
        if (keep) return page;
      }
    }
    // A check-disk page that could not be taken as a full page is returned as its first sector
    // alone. Its size of 512 normally differs from the header's page size, which is how
    // PrepareLogFile and WriteRestartPage tell it apart.
    if (magic == kCheckDiskMagic) return RestartPage{offset, head, kSectorStride, false};
  }
  return std::nullopt;
}

bool LogFile::WriteRestartPage(const RestartPage& page) {
  const std::uint32_t magic = ViewOver<ConstMultiSectorHeaderView>(page.bytes.data()).Magic();
  // The update sequence is put on a copy, so the caller's page keeps its plain data.
  std::vector<std::uint8_t> copy = page.bytes;
  if (page.size != codec::DecodeRestartPageHeader(page.bytes).systemPageSize) {
    // Only a lone check-disk sector goes back, as it was read.
    if (magic != kCheckDiskMagic || page.size != kSectorStride || page.offset % kSectorStride != 0) return false;
  } else {
    // A page whose update sequence did not check has sector ends that are
    // not its data: it is never written.
    if (!page.sequenceChecked) return false;
    if (!CheckRestartPageHeader(page.bytes, page.offset) || !CheckRestartArea(page.bytes)) return false;
    const codec::RestartPageHeader h = codec::DecodeRestartPageHeader(page.bytes);
    const codec::RestartArea area =
        codec::DecodeRestartArea(std::span<const std::uint8_t>(page.bytes).subspan(h.restartAreaOffset));
    if (magic == codec::kRestartMagic && area.clientInUseList != codec::kNoLogClient) {
      // The page must come back whole through its own update sequence.
      std::vector<std::uint8_t> trial = page.bytes;
      // The trial runs the same steps a later reader takes: protect, unprotect, then walk the
      // client lists. If any of them fails, nothing has been written yet.
      if (!PatchPage(trial) || !UnpatchPage(trial, kRestartPageUsaMinimum) || !CheckClientLists(trial, false)) {
        return false;
      }
    } else if (magic != codec::kRestartMagic && magic != kCheckDiskMagic) {
      return false;
    }
    if (!PatchPage(copy)) return false;
  }
  if (Failed() || SeekSet(static_cast<std::int64_t>(page.offset)) != page.offset) return false;
  std::uint32_t done = 0;
  Write(copy.data(), static_cast<std::uint32_t>(copy.size()), done);
  return !Failed() && done == copy.size();
}


void NTFSDriver::PrepareToWrite() {
  FileSystemDriver::PrepareToWrite();
  // An exception from here reaches the caller before its change is made, which is what keeps a
  // refused volume untouched.
  PrepareLogFile();
}

void NTFSDriver::Flush() {
  FileSystemDriver::Flush();
  if (deferredFailure_.HasError()) {
    // The stored failure is emptied before the raise, so that one Flush reports it and the next
    // does not repeat it. It can stem from a record released in a destructor, which cannot throw.
    // If the base Flush throws, the failure stays for a later call.
    Common::Error failure = std::move(deferredFailure_);
    deferredFailure_ = Common::Error();
    filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError, failure);
  }
}

ClusterAllocator& NTFSDriver::Clusters() {
  if (!clusters_) clusters_ = std::make_unique<ClusterAllocator>(*this);
  return *clusters_;
}

void NTFSDriver::PrepareLogFile() {
  // A call that arrives while the gate is already at work returns at once instead of starting
  // over; after success the gate costs no more than this test.
  if (logPrepared_ || preparingLog_) return;
  // An unclean volume is remembered and refused again without new reads. Read errors and damage
  // are not stored here, so a later attempt checks afresh.
  if (refusal_.HasError()) throw refusal_;
  preparingLog_ = true;
  struct Reset {
    bool& flag;
    // The reset also runs when CheckClean or the log throws; a flag left set would let the next
    // call pass as if the gate were open.
    ~Reset() { flag = false; }
  } reset{preparingLog_};
  // The check must come before the restart pages are touched, since clearing the positions
  // destroys the evidence of pending work.
  CheckClean();
  {
    LogFile log(*this);
    std::optional<LogFile::RestartPage> first = log.FindRestartPage(0);
    std::optional<LogFile::RestartPage> second;
    // The second search starts right behind the first page, at 4096 for a 4096-byte page. If the
    // first page found is not at 0, it is itself the later one and no other is looked for.
    if (first && first->offset == 0) second = log.FindRestartPage(first->size);
    for (auto* page : {&first, &second}) {
      if (!*page) continue;
      LogFile::RestartPage& p = **page;
      if (ViewOver<ConstMultiSectorHeaderView>(p.bytes.data()).Magic() != codec::kRestartMagic) continue;
      // A lone check-disk sector is passed over, as its restart area is not known to be complete.
      if (p.size != codec::DecodeRestartPageHeader(p.bytes).systemPageSize) continue;
      // A page that cannot be written stays as it was.
      if (ClearClientPositions(p.bytes)) (void)log.WriteRestartPage(p);
    }
  }
  // Set last, so that an exception on the way leaves the gate closed.
  logPrepared_ = true;
}

void NTFSDriver::CheckClean() {
  // The dirty flag.
  {
    RecordHold volume(*this, cache_->Open(codec::kVolumeRecord));
    AttributeHold info(*volume, volume->FindAttribute(codec::kVolumeInformation, u""));
    if (!info) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    std::vector<std::uint8_t> value(info->Size());
    if (info->Read(0, value.size(), value.data()) != value.size()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
    // No value means that the attribute could not be decoded, which counts as damage rather than
    // as a clean volume.
    const std::optional<bool> dirty = codec::IsVolumeDirty(value);
    if (!dirty) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    if (*dirty) {
      refusal_ = filesys::MakeError(CORVANE_HERE, Msg::Id::FileVolumeUnclean);
      throw refusal_;
    }
  }
  // A hibernated (or resumed) system.
  if (const std::optional<std::uint64_t> hibernation = FindInRoot(u"hiberfil.sys")) {
    RecordHold file(*this, OpenFileRecord(*hibernation));
    AttributeHold data(*file, file->FindAttribute(codec::kData, u""));
    // A missing or very short file cannot hold a saved system's signature and does not block
    // writing.
    if (data && data->Size() >= codec::kHibernationHeadBytes) {
      std::uint8_t head[codec::kHibernationHeadBytes];
      if (data->Read(0, sizeof head, head) != sizeof head) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
      if (codec::IsHibernationSignature(head) || codec::IsResumedHibernationSignature(head)) {
        refusal_ = filesys::MakeError(CORVANE_HERE, Msg::Id::FileVolumeUnclean);
        throw refusal_;
      }
    }
  }
  // Transactions waiting in the journal: the newest valid restart area, of
  // whatever version, has a client in use and no clean flag. A log with no
  // valid restart area names nothing to replay.
  {
    RecordHold log(*this, cache_->Open(codec::kLogFileRecord));
    AttributeHold data(*log, log->FindAttribute(codec::kData, u""));
    if (data) {
      // A log shorter than the head is read to its end, so the read below must deliver exactly
      // this size.
      std::vector<std::uint8_t> head(std::min<std::uint64_t>(codec::kLogHeadBytes, data->Size()));
      if (data->Read(0, head.size(), head.data()) != head.size()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
      if (codec::DecideLogState(head) == codec::LogState::Pending) {
        refusal_ = filesys::MakeError(CORVANE_HERE, Msg::Id::FileVolumeUnclean);
        throw refusal_;
      }
    }
  }
}

std::optional<std::uint64_t> NTFSDriver::FindInRoot(std::u16string_view name) {
  RecordHold root(*this, cache_->Open(codec::kRootRecord));
  AttributeHold rootIndex(*root, root->FindAttribute(codec::kIndexRoot, u"$I30"));
  if (!rootIndex) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  std::vector<std::uint8_t> value(rootIndex->Size());
  // The size comes from disk: the lower bound covers the fields decoded below, the upper one
  // limits the memory a damaged value can claim.
  if (value.size() < codec::kIndexRootMinimum || value.size() > kMaxStructBytes)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  if (rootIndex->Read(0, value.size(), value.data()) != value.size())
    filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  const codec::IndexRootValue rootValue = codec::DecodeIndexRoot(value);
  const std::uint32_t blockSize = rootValue.blockSize;
  if (blockSize < kSectorStride || blockSize > kMaxStructBytes || !std::has_single_bit(blockSize)) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  }
  const std::uint32_t vcnsPerBlock = codec::IndexVcnsPerBlock(blockSize, ClusterBytes());
  // Sub-node numbers count units of this size, not blocks. If a 4096-byte block takes 4 VCNs,
  // vcnBytes is 1024 and VCN 8 starts at byte 8192.
  const std::uint64_t vcnBytes = blockSize / vcnsPerBlock;
  AttributeHold allocation(*root, root->FindAttribute(codec::kIndexAllocation, u"$I30"));
  const FileNamesCollator collator = Collator();

  // One node: the reference when the name is there, else the sub-node to go
  // down to (none: not in the folder).
  std::optional<std::uint64_t> found;
  std::optional<std::uint64_t> down;
  // Entries are in collation order, so the first one that does not sort before the name settles
  // the node: an equal key is the match, a greater one leads to its sub-node.
  const auto walk = [&](std::span<const std::uint8_t> node, std::uint32_t size) {
    found.reset();
    down.reset();
    bool decided = false;
    const auto subnodes = codec::WalkIndexNode(node, size, vcnsPerBlock, [&](std::size_t at, const codec::IndexEntry& e) {
      // Returning true keeps the walk going, so the rest of the node is still passed over after
      // the decision.
      if (decided) return true;
      const bool last = (e.flags & codec::kIndexEntryLast) != 0;
      // The last entry carries no key. It stands for everything greater than the others, and -1
      // sends the search down through it.
      int c = -1;
      if (!last) {
        const auto key = node.subspan(at + codec::kIndexEntryHeaderSize, e.keyLength);
        const std::optional<codec::FileNameValue> fn = codec::DecodeFileName(key);
        if (!fn) return false;
        c = collator.CompareNames(name, fn->name, false);
        if (c == 0) {
          found = e.reference;
          decided = true;
          return true;
        }
      }
      if (c < 0) {
        // Without a sub-node both results stay empty, which ends the search: the name is not in
        // the folder.
        if (e.flags & codec::kIndexEntrySubnode) down = e.subnodeVcn;
        decided = true;
      }
      return true;
    });
    if (!subnodes) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  };
  walk(std::span<const std::uint8_t>(value).subspan(codec::kIndexRootHeaderOffset),
       static_cast<std::uint32_t>(value.size() - codec::kIndexRootHeaderOffset));
  std::vector<std::uint8_t> block(blockSize);
  for (int depth = 0; !found && down; ++depth) {
    // The depth bound stops a damaged index whose sub-nodes point back to each other. A sub-node
    // without an index allocation is damage as well.
    if (depth >= kMaxIndexDepth || !allocation) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    const std::uint64_t offset = *down * vcnBytes;
    // Dividing back detects a product that overflowed 64 bits, before the wrapped offset could
    // read some other block.
    if (offset / vcnBytes != *down || allocation->Read(offset, blockSize, block.data()) != blockSize) {
      filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
    }
    // The update sequence must come off before the walk, as entries may run across sector ends.
    if (ViewOver<ConstMultiSectorHeaderView>(block.data()).Magic() != codec::kIndexMagic ||
        !codec::RemoveFixups(block, codec::kIndexUsaMinimum)) {
      filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    }
    walk(std::span<const std::uint8_t>(block).subspan(codec::kIndexBlockHeaderOffset),
         static_cast<std::uint32_t>(blockSize - codec::kIndexBlockHeaderOffset));
  }
  return found;
}

}  // namespace ntfs
