/*
 * Decides, from bytes the caller has already read, whether a volume may be written without
 * replaying its log. DecideClean runs the checks in order (dirty flag, hibernation signatures, log
 * state) and returns at the first one that refuses. DecideLogState tries two restart pages through
 * ReadRestartPage, which works on a copy of each page because undoing the update sequence changes
 * the bytes. The valid page with the higher current LSN decides. The restart page and restart area
 * decoders take only a pointer from their span, so lengths must be checked before they are called.
 */
#include "core/codec/ntfs/ntfs_clean.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/codec/le.h"

namespace Codec::Ntfs {

RestartPageHeader DecodeRestartPageHeader(std::span<const std::uint8_t> p) {
  const auto v = ViewOver<ConstRestartPageHeaderView>(p.data());
  RestartPageHeader h;
  h.magic = v.Magic();
  h.usaOffset = v.UsaOffset();
  h.usaCount = v.UsaCount();
  h.checkDiskLsn = v.CheckDiskLsn();
  h.systemPageSize = v.SystemPageSize();
  h.logPageSize = v.LogPageSize();
  h.restartAreaOffset = v.RestartAreaOffset();
  h.minorVersion = v.MinorVersion();
  h.majorVersion = v.MajorVersion();
  return h;
}

void EncodeRestartPageHeader(const RestartPageHeader& h, std::span<std::uint8_t> p) {
  const auto v = ViewOver<RestartPageHeaderView>(p.data());
  v.SetMagic(h.magic);
  v.SetUsaOffset(h.usaOffset);
  v.SetUsaCount(h.usaCount);
  v.SetCheckDiskLsn(h.checkDiskLsn);
  v.SetSystemPageSize(h.systemPageSize);
  v.SetLogPageSize(h.logPageSize);
  v.SetRestartAreaOffset(h.restartAreaOffset);
  v.SetMinorVersion(h.minorVersion);
  v.SetMajorVersion(h.majorVersion);
}

RestartArea DecodeRestartArea(std::span<const std::uint8_t> a) {
  const auto v = ViewOver<ConstRestartAreaView>(a.data());
  RestartArea r;
  r.currentLsn = v.CurrentLsn();
  r.logClients = v.LogClients();
  r.clientFreeList = v.ClientFreeList();
  r.clientInUseList = v.ClientInUseList();
  r.flags = v.Flags();
  r.sequenceNumberBits = v.SequenceNumberBits();
  r.restartAreaLength = v.RestartAreaLength();
  r.clientArrayOffset = v.ClientArrayOffset();
  return r;
}

void EncodeRestartArea(const RestartArea& r, std::span<std::uint8_t> a) {
  const auto v = ViewOver<RestartAreaView>(a.data());
  v.SetCurrentLsn(r.currentLsn);
  v.SetLogClients(r.logClients);
  v.SetClientFreeList(r.clientFreeList);
  v.SetClientInUseList(r.clientInUseList);
  v.SetFlags(r.flags);
  v.SetSequenceNumberBits(r.sequenceNumberBits);
  v.SetRestartAreaLength(r.restartAreaLength);
  v.SetClientArrayOffset(r.clientArrayOffset);
}

namespace {

// True for an empty span as well, so DecideLogState compares the length before it trusts the
// answer.
bool AllFF(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// A restart page at `offset` of the head, checked whole. Empty when there is
// no valid restart area there.
std::optional<RestartArea> ReadRestartPage(std::span<const std::uint8_t> head, std::size_t offset,
                                           std::uint32_t* pageSize) {
  // The offset is compared first so that the subtraction cannot wrap; the second page's offset may
  // lie past a short head.
  if (offset >= head.size() || head.size() - offset < 0x1E) return std::nullopt;
  // The header can be read before the update sequence is undone: its 0x1E bytes end well before
  // the first sector's last two bytes, the first ones a fixup replaces.
  const RestartPageHeader h = DecodeRestartPageHeader(head.subspan(offset));
  if (h.magic != kRestartMagic) return std::nullopt;
  const std::uint32_t size = h.systemPageSize;
  if (size < 512 || size > kMaxRestartPageSize || !std::has_single_bit(size)) return std::nullopt;
  if (head.size() - offset < size) return std::nullopt;
  // RemoveFixups restores bytes in place and the head is read-only, so the page is copied. The
  // size limits above also bound this allocation.
  std::vector<std::uint8_t> page(head.begin() + static_cast<std::ptrdiff_t>(offset),
                                 head.begin() + static_cast<std::ptrdiff_t>(offset + size));
  if (!RemoveFixups(page, kRestartUsaMinimum)) return std::nullopt;
  const std::size_t areaAt = h.restartAreaOffset;
  // The area must be 8-byte aligned, start after the update sequence array and leave room for the
  // fixed fields. With an array at 0x1E of 9 entries, the array ends at 30 + 18 = 48, so 48 is the
  // lowest offset accepted.
  if (areaAt % 8 != 0 || areaAt < std::size_t{h.usaOffset} + 2u * h.usaCount || areaAt >= size ||
      size - areaAt < kRestartAreaMinimum) {
    return std::nullopt;
  }
  const RestartArea area = DecodeRestartArea(std::span<const std::uint8_t>(page).subspan(areaAt));
  if (area.restartAreaLength < kRestartAreaMinimum || area.restartAreaLength > size - areaAt) return std::nullopt;
  // The head of the in-use list is an index into the client array, so it must be below the client
  // count unless it is the no-client mark.
  if (area.clientInUseList != kNoLogClient && area.clientInUseList >= area.logClients) return std::nullopt;
  // Reported only once every check has passed; otherwise the caller keeps the default it put
  // there.
  if (pageSize) *pageSize = size;
  return area;
}

}  // namespace

LogState DecideLogState(std::span<const std::uint8_t> head) {
  // A log that was never written since it was made (or was reset) is all 0xFF:
  // no restart area names anything to replay.
  const std::size_t firstPages = std::min<std::size_t>(head.size(), 2 * kDefaultLogPageSize);
  // The length test keeps a short or empty head from passing as a reset log.
  if (firstPages == 2 * kDefaultLogPageSize && AllFF(head.first(firstPages))) return LogState::Clean;

  std::uint32_t pageSize = kDefaultLogPageSize;
  // The first page must be read before the second, because its page size says where the second
  // starts. When the first is invalid, the second is looked for at the default of 4096.
  const std::optional<RestartArea> first = ReadRestartPage(head, 0, &pageSize);
  const std::optional<RestartArea> second = ReadRestartPage(head, pageSize, nullptr);
  const RestartArea* current = nullptr;
  if (first && second) {
    // Equal LSNs keep the first page.
    current = second->currentLsn > first->currentLsn ? &*second : &*first;
  } else if (first) {
    current = &*first;
  } else if (second) {
    current = &*second;
  }
  if (!current) return LogState::Unreadable;
  const bool clientInUse = current->clientInUseList != kNoLogClient;
  const bool cleanFlag = (current->flags & kRestartAreaClean) != 0;
  // Either an empty in-use list or the clean flag is enough for Clean; only a client in use
  // without the flag is pending.
  return clientInUse && !cleanFlag ? LogState::Pending : LogState::Clean;
}

bool IsHibernationSignature(std::span<const std::uint8_t> head) {
  // A head that is too short is no signature, so the empty head that stands for a missing file
  // lets DecideClean go on to the log.
  if (head.size() < kHibernationHeadBytes) return false;
  return std::memcmp(head.data(), "hibr", 4) == 0 || std::memcmp(head.data(), "HIBR", 4) == 0;
}

bool IsResumedHibernationSignature(std::span<const std::uint8_t> head) {
  if (head.size() < kHibernationHeadBytes) return false;
  return std::memcmp(head.data(), "wake", 4) == 0 || std::memcmp(head.data(), "WAKE", 4) == 0;
}

std::optional<bool> IsVolumeDirty(std::span<const std::uint8_t> value) {
  // Empty means the flags could not be read, which DecideClean keeps apart from a flag that is
  // clear.
  if (value.size() < kVolumeFlagsOffset + 2) return std::nullopt;
  return (LoadLe16(value.data() + kVolumeFlagsOffset) & kVolumeDirty) != 0;
}

UncleanCause DecideClean(const CleanFacts& facts) {
  if (!facts.volumeInformation) return UncleanCause::Unreadable;
  const std::optional<bool> dirty = IsVolumeDirty(*facts.volumeInformation);
  if (!dirty) return UncleanCause::Unreadable;
  if (*dirty) return UncleanCause::Dirty;
  if (!facts.hibernationHead) return UncleanCause::Unreadable;
  // A resumed system may still hold the volume's state in memory: a writer
  // cannot tell, so a resumed hibernation file refuses as a saved one does.
  if (IsHibernationSignature(*facts.hibernationHead) || IsResumedHibernationSignature(*facts.hibernationHead))
    return UncleanCause::Hibernated;
  if (!facts.logHead) return UncleanCause::Unreadable;
  switch (DecideLogState(*facts.logHead)) {
    case LogState::Clean:
      return UncleanCause::None;
    case LogState::Pending:
      return UncleanCause::LogPending;
    // Leaves the switch for the refusal below, so a log that cannot be judged does not pass.
    case LogState::Unreadable:
      break;
  }
  return UncleanCause::Unreadable;
}

}  // namespace Codec::Ntfs
