// Whether an NTFS volume may be written by a program that does not replay the
// volume's journal: the dirty flag of $Volume's $VOLUME_INFORMATION, the
// signature of a hibernation file in the root folder, and the restart pages at
// the start of $LogFile. Pure decisions on bytes that the caller read; the
// resizer and the file-system driver's write gate both ask this one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/codec/record_view.h"

namespace Codec::Ntfs {

inline constexpr std::uint32_t kRestartMagic = 0x52545352;  // "RSTR"
inline constexpr std::uint16_t kRestartUsaMinimum = 0x1E;
inline constexpr std::uint16_t kRestartAreaClean = 0x0002;
inline constexpr std::uint16_t kNoLogClient = 0xFFFF;
inline constexpr std::uint32_t kDefaultLogPageSize = 4096;
// Bytes of the log's head the caller reads: room for both restart pages at
// the largest page size a restart page header may name.
inline constexpr std::uint32_t kMaxRestartPageSize = 65536;
inline constexpr std::size_t kLogHeadBytes = 2 * kMaxRestartPageSize;
// Bytes of the hibernation file that decide whether it holds a saved system.
inline constexpr std::size_t kHibernationHeadBytes = 4;

// $LogFile: two restart pages ("RSTR", a restart area with the log's
// clients), then record pages ("RCRD"). Every page carries an update
// sequence.
CODEC_RECORD(RestartPageHeader, 0x1E, Little)
  CODEC_FIELD(Magic, std::uint32_t, 0x00)
  CODEC_FIELD(UsaOffset, std::uint16_t, 0x04)
  CODEC_FIELD(UsaCount, std::uint16_t, 0x06)
  CODEC_FIELD(CheckDiskLsn, std::uint64_t, 0x08)
  CODEC_FIELD(SystemPageSize, std::uint32_t, 0x10)
  CODEC_FIELD(LogPageSize, std::uint32_t, 0x14)
  CODEC_FIELD(RestartAreaOffset, std::uint16_t, 0x18)
  CODEC_FIELD(MinorVersion, std::int16_t, 0x1A)
  CODEC_FIELD(MajorVersion, std::int16_t, 0x1C)
CODEC_END(RestartPageHeader)
// The restart area's fields every version has.
CODEC_RECORD(RestartArea, 0x18, Little)
  CODEC_FIELD(CurrentLsn, std::uint64_t, 0x00)
  CODEC_FIELD(LogClients, std::uint16_t, 0x08)
  CODEC_FIELD(ClientFreeList, std::uint16_t, 0x0A)
  CODEC_FIELD(ClientInUseList, std::uint16_t, 0x0C)
  CODEC_FIELD(Flags, std::uint16_t, 0x0E)
  CODEC_FIELD(SequenceNumberBits, std::uint32_t, 0x10)
  CODEC_FIELD(RestartAreaLength, std::uint16_t, 0x14)
  CODEC_FIELD(ClientArrayOffset, std::uint16_t, 0x16)
CODEC_END(RestartArea)
// The rest of a full restart area, by offsets from its start; before version
// 1.1 the client array follows it (at 0x28) whatever ClientArrayOffset says.
CODEC_RECORD(RestartAreaTail, 0x28, Little)
  CODEC_FIELD(FileSize, std::uint64_t, 0x18)
  CODEC_FIELD(LastLsnDataLength, std::uint32_t, 0x20)
  CODEC_FIELD(RecordHeaderLength, std::uint16_t, 0x24)
  CODEC_FIELD(LogPageDataOffset, std::uint16_t, 0x26)
CODEC_END(RestartAreaTail)
// One client of the log (160 bytes): LSNs to restart from, its place in the
// free and in-use lists, and its name (up to 64 units).
CODEC_RECORD(LogClient, 160, Little)
  CODEC_FIELD(OldestLsn, std::uint64_t, 0x00)
  CODEC_FIELD(ClientRestartLsn, std::uint64_t, 0x08)
  CODEC_FIELD(PreviousClient, std::uint16_t, 0x10)
  CODEC_FIELD(NextClient, std::uint16_t, 0x12)
  CODEC_FIELD(SequenceNumber, std::uint16_t, 0x14)
  CODEC_FIELD(NameLength, std::uint32_t, 0x1C)  // bytes
  CODEC_ARRAY(Name, std::uint16_t, 0x20, 64)
CODEC_END(LogClient)
// A record page's header.
CODEC_RECORD(RecordPageHeader, 0x28, Little)
  CODEC_FIELD(Magic, std::uint32_t, 0x00)
  CODEC_FIELD(UsaOffset, std::uint16_t, 0x04)
  CODEC_FIELD(UsaCount, std::uint16_t, 0x06)
  CODEC_FIELD(LastLsn, std::uint64_t, 0x08)
  CODEC_FIELD(Flags, std::uint32_t, 0x10)
  CODEC_FIELD(PageCount, std::uint16_t, 0x14)
  CODEC_FIELD(PagePosition, std::uint16_t, 0x16)
  CODEC_FIELD(NextRecordOffset, std::uint16_t, 0x18)
  CODEC_FIELD(LastEndLsn, std::uint64_t, 0x20)
CODEC_END(RecordPageHeader)
static_assert(RestartPageHeaderView::kMajorVersionOffset + 2 == RestartPageHeaderView::kSize);
static_assert(RestartAreaView::kClientArrayOffsetOffset + 2 == RestartAreaView::kSize);
static_assert(RestartAreaTailView::kFileSizeOffset == RestartAreaView::kSize);
static_assert(RestartAreaTailView::kLogPageDataOffsetOffset + 2 == RestartAreaTailView::kSize);
static_assert(LogClientView::kNameOffset + 2 * LogClientView::kNameCount == LogClientView::kSize);
static_assert(RecordPageHeaderView::kLastEndLsnOffset + 8 == RecordPageHeaderView::kSize);

struct RestartPageHeader {
  std::uint32_t magic = 0;
  std::uint16_t usaOffset = 0;
  std::uint16_t usaCount = 0;
  std::uint64_t checkDiskLsn = 0;
  std::uint32_t systemPageSize = 0;  // 0x10
  std::uint32_t logPageSize = 0;     // 0x14
  std::uint16_t restartAreaOffset = 0;  // 0x18
  std::int16_t minorVersion = 0;
  std::int16_t majorVersion = 0;
};

struct RestartArea {
  std::uint64_t currentLsn = 0;
  std::uint16_t logClients = 0;       // 0x08
  std::uint16_t clientFreeList = 0;   // 0x0A
  std::uint16_t clientInUseList = 0;  // 0x0C, kNoLogClient when no client is in use
  std::uint16_t flags = 0;            // 0x0E, kRestartAreaClean
  std::uint32_t sequenceNumberBits = 0;
  std::uint16_t restartAreaLength = 0;  // 0x14
  std::uint16_t clientArrayOffset = 0;  // 0x16
};
inline constexpr std::size_t kRestartAreaMinimum = RestartAreaView::kSize;

// `page` holds at least 0x1E bytes.
RestartPageHeader DecodeRestartPageHeader(std::span<const std::uint8_t> page);
void EncodeRestartPageHeader(const RestartPageHeader& header, std::span<std::uint8_t> page);
// `area` holds at least kRestartAreaMinimum bytes.
RestartArea DecodeRestartArea(std::span<const std::uint8_t> area);
void EncodeRestartArea(const RestartArea& area, std::span<std::uint8_t> bytes);

enum class LogState {
  Clean,       // no restart area (the log is 0xFF), or the newest says nothing is pending
  Pending,     // the newest restart area has a client in use and no clean flag
  Unreadable,  // neither restart page is a valid restart area, and the log is not empty
};

// Decides from the first bytes of $LogFile:$DATA (the caller reads
// min(kLogHeadBytes, the log's size)). Both restart pages are looked at; the
// valid one with the higher current LSN is the one in force.
LogState DecideLogState(std::span<const std::uint8_t> logHead);

// The first bytes of a hibernation file hold "hibr" or "HIBR" while a saved
// system waits to resume on the volume.
bool IsHibernationSignature(std::span<const std::uint8_t> head);
// "wake" or "WAKE": a hibernation file whose saved system was resumed. A
// writer that cannot tell whether the resumed system still holds the volume's
// state refuses it as well.
bool IsResumedHibernationSignature(std::span<const std::uint8_t> head);

// The dirty flag of a $VOLUME_INFORMATION value; empty when the value is too
// short to hold the flags.
std::optional<bool> IsVolumeDirty(std::span<const std::uint8_t> volumeInformation);

// Why a volume must not be written; None when it may.
enum class UncleanCause {
  None,
  Dirty,                 // the volume's dirty flag is set
  Hibernated,            // the root's hiberfil.sys holds a saved or resumed system
  LogPending,            // $LogFile holds transactions not yet applied
  Unreadable,            // what decides could not be read
};

// The facts a reader gathered. An empty optional is a fact that could not be
// read; an empty hibernation head means there is no hiberfil.sys (or it holds
// no bytes).
struct CleanFacts {
  std::optional<std::span<const std::uint8_t>> volumeInformation;
  std::optional<std::span<const std::uint8_t>> hibernationHead;
  std::optional<std::span<const std::uint8_t>> logHead;
};

// The decision in a fixed order: dirty flag, hibernation, log. Anything that
// could not be read makes the volume unclean.
UncleanCause DecideClean(const CleanFacts& facts);

}  // namespace Codec::Ntfs
