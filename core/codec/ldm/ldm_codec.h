// Byte layout of a dynamic disk's database: the private header (PRIVHEAD),
// the tables of contents (TOCBLOCK) and their area entries, the database
// header (VMDB), the kernel log sectors (KLOG), the 16-byte head of every
// 128-byte VBLK slot and the head of a record's first slot; then the record
// stream itself (variable numbers, counted strings) and the five record
// kinds (volume, plex, subdisk, disk, disk group) decoded from and encoded
// to that stream. Every number is big-endian.
//
// Decoding never reads past the bytes it is given: a field that runs past
// the record's data ends the decode with a failure, and the caller drops the
// record. Which disk's copy to trust stays with the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_view.h"

namespace Codec::Ldm {

inline constexpr std::size_t kSectorSize = 512;
inline constexpr std::size_t kSlotSize = 128;
inline constexpr std::size_t kSlotHeadSize = 16;          // "VBLK", sequence, group, fragment index and count
inline constexpr std::size_t kFirstSlotDataOffset = 0x18;  // record data start in a record's first slot
inline constexpr std::size_t kFirstSlotData = kSlotSize - kFirstSlotDataOffset;  // 104
inline constexpr std::size_t kNextSlotData = kSlotSize - kSlotHeadSize;          // 112
inline constexpr std::uint32_t kFirstRecordSlot = 4;  // slots 0..3 are the VMDB sector

// Fixed places a disk's private region is created with (relative sectors).
inline constexpr std::uint64_t kPrivateRegionSectors = 2048;
inline constexpr std::uint64_t kMbrPrivHeadSector = 6;
inline constexpr std::array<std::uint64_t, 4> kTocRelativeSectors = {1, 2, 2046, 2045};

enum class Kind : std::uint8_t { kVolume = 1, kPlex = 2, kSubdisk = 3, kDisk = 4, kDiskGroup = 5 };

CODEC_RECORD(PrivHead, 512, Big)
  CODEC_BYTES(Magic, 0x00, 8)
  CODEC_FIELD(ChecksumHigh, std::uint16_t, 0x08)
  CODEC_FIELD(Checksum, std::uint16_t, 0x0A)
  CODEC_FIELD(VersionMajor, std::uint16_t, 0x0C)
  CODEC_FIELD(VersionMinor, std::uint16_t, 0x0E)
  CODEC_FIELD(Timestamp, std::uint64_t, 0x10)
  CODEC_FIELD(UpdateSequence, std::uint64_t, 0x18)
  CODEC_FIELD(EndCopyRelative, std::uint64_t, 0x20)
  CODEC_FIELD(SecondCopyRelative, std::uint64_t, 0x28)
  CODEC_BYTES(DiskGuid, 0x30, 64)
  CODEC_BYTES(HostGuid, 0x70, 64)
  CODEC_BYTES(GroupGuid, 0xB0, 64)
  CODEC_BYTES(GroupName, 0xF0, 31)
  CODEC_BYTES(Marker, 0x10F, 4)
  CODEC_FIELD(PublicStart, std::uint64_t, 0x11B)
  CODEC_FIELD(PublicLength, std::uint64_t, 0x123)
  CODEC_FIELD(PrivateStart, std::uint64_t, 0x12B)
  CODEC_FIELD(PrivateLength, std::uint64_t, 0x133)
  CODEC_FIELD(TocCount, std::uint64_t, 0x13B)
  CODEC_FIELD(TocSize, std::uint64_t, 0x143)
  CODEC_FIELD(ConfigCount, std::uint32_t, 0x14B)
  CODEC_FIELD(LogCount, std::uint32_t, 0x14F)
  CODEC_FIELD(ConfigSize, std::uint64_t, 0x153)
  CODEC_FIELD(LogSize, std::uint64_t, 0x15B)
CODEC_END(PrivHead)
static_assert(PrivHeadView::kLogSizeOffset + 8 <= PrivHeadView::kSize);

// One area entry of a TOCBLOCK: "config" or "log", its start relative to
// the private region and its size in sectors.
CODEC_RECORD(TocArea, 34, Big)
  CODEC_BYTES(Name, 0, 8)
  CODEC_FIELD(Reserved, std::uint16_t, 8)
  CODEC_FIELD(Start, std::uint64_t, 10)
  CODEC_FIELD(Size, std::uint64_t, 18)
  CODEC_BYTES(Tail, 26, 8)
CODEC_END(TocArea)
static_assert(TocAreaView::kTailOffset + TocAreaView::kTailSize == TocAreaView::kSize);

CODEC_RECORD(TocBlock, 512, Big)
  CODEC_BYTES(Magic, 0x00, 8)
  CODEC_FIELD(ChecksumHigh, std::uint16_t, 0x08)
  CODEC_FIELD(Checksum, std::uint16_t, 0x0A)
  CODEC_FIELD(Sequence, std::uint64_t, 0x0C)
  CODEC_BYTES(Area0, 0x24, 34)
  CODEC_BYTES(Area1, 0x46, 34)
  TocAreaViewT<Byte> Area(int i) const { return TocAreaViewT<Byte>(i == 0 ? this->Area0() : this->Area1()); }
CODEC_END(TocBlock)

CODEC_RECORD(Vmdb, 512, Big)
  CODEC_BYTES(Magic, 0x00, 4)
  CODEC_FIELD(SlotCount, std::uint32_t, 0x04)
  CODEC_FIELD(SlotSize, std::uint32_t, 0x08)
  CODEC_FIELD(FirstSlotOffset, std::uint32_t, 0x0C)
  CODEC_FIELD(UpdateStatus, std::uint16_t, 0x10)
  CODEC_FIELD(VersionMajor, std::uint16_t, 0x12)
  CODEC_FIELD(VersionMinor, std::uint16_t, 0x14)
  CODEC_BYTES(GroupName, 0x16, 31)
  CODEC_BYTES(GroupGuid, 0x35, 64)
  CODEC_FIELD(CommittedSequence, std::uint64_t, 0x75)
  CODEC_FIELD(PendingSequence, std::uint64_t, 0x7D)
  CODEC_ARRAY(CommittedCounts, std::uint32_t, 0x85, 4)  // volumes, plexes, subdisks, disks
  CODEC_ARRAY(PendingCounts, std::uint32_t, 0xA1, 4)
  CODEC_FIELD(Timestamp, std::uint64_t, 0xBD)
CODEC_END(Vmdb)

CODEC_RECORD(Klog, 512, Big)
  CODEC_BYTES(Magic, 0x00, 4)
  CODEC_BYTES(Marker, 0x08, 4)
  CODEC_FIELD(Two, std::uint32_t, 0x10)
  CODEC_FIELD(Index, std::uint32_t, 0x14)
  CODEC_FIELD(State, std::uint8_t, 0x18)
  CODEC_FIELD(PreviousCommit, std::uint64_t, 0x19)
  CODEC_FIELD(CurrentCommit, std::uint64_t, 0x21)
CODEC_END(Klog)

// The head of every slot, and in a record's first slot the record head that
// follows it (status, flags, kind and revision, data length).
CODEC_RECORD(Slot, 128, Big)
  CODEC_BYTES(Magic, 0x00, 4)
  CODEC_FIELD(Sequence, std::uint32_t, 0x04)
  CODEC_FIELD(Group, std::uint32_t, 0x08)
  CODEC_FIELD(FragmentIndex, std::uint16_t, 0x0C)
  CODEC_FIELD(FragmentCount, std::uint16_t, 0x0E)
  CODEC_FIELD(Status, std::uint16_t, 0x10)
  CODEC_FIELD(Flags, std::uint8_t, 0x12)
  CODEC_FIELD(KindRevision, std::uint8_t, 0x13)
  CODEC_FIELD(DataLength, std::uint32_t, 0x14)
  std::uint8_t KindNumber() const { return KindRevision() & 0x0F; }
  std::uint8_t Revision() const { return KindRevision() >> 4; }
CODEC_END(Slot)

// True when `bytes` begin with the magic text `magic` (no terminator).
bool HasMagic(std::span<const std::uint8_t> bytes, std::string_view magic);

// The 16-bit sum of the 512 bytes of a PRIVHEAD or TOCBLOCK, bytes 0x0A and
// 0x0B left out.
std::uint16_t HeaderChecksum(std::span<const std::uint8_t, kSectorSize> sector);

// GUID text of 16 bytes, lower case, the first three groups little-endian.
std::string GuidText(std::span<const std::uint8_t, 16> bytes);

// A NUL-padded text field up to its first NUL.
std::string FieldText(std::span<const std::uint8_t> field);
// Writes `text` into a NUL-padded field, cut to the field's size.
void SetFieldText(std::span<std::uint8_t> field, std::string_view text);

// Number of slots a record of `data_length` data bytes takes: the first slot
// holds 104 bytes, each further one 112.
std::uint32_t SlotsForData(std::uint64_t data_length);

// Reads a record stream: fixed and variable numbers, counted strings and raw
// bytes. A read past the end leaves the reader failed; every later read
// returns zeros, so a decode checks Ok() once at the end.
class StreamReader {
 public:
  explicit StreamReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t Fixed(std::size_t width);
  std::uint64_t Variable();
  // A counted string stored into a field of `capacity` bytes: its first
  // capacity - 1 characters are kept, the rest skipped.
  std::string Text(std::size_t capacity);
  void Raw(std::span<std::uint8_t> out);
  std::vector<std::uint8_t> Rest();
  bool Ok() const { return ok_; }
  std::size_t Position() const { return pos_; }

 private:
  const std::uint8_t* Take(std::size_t n);
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Writes a record stream; variable numbers take the fewest bytes.
class StreamWriter {
 public:
  void Fixed(std::uint64_t value, std::size_t width);
  void Variable(std::uint64_t value);
  void Text(std::string_view text);
  void Raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  std::vector<std::uint8_t>& Bytes() { return out_; }

 private:
  std::vector<std::uint8_t> out_;
};

using Guid = std::array<std::uint8_t, 16>;

// One decoded database record. The kind's fields are those of its kind;
// fields of other kinds stay zero. `tail` keeps the bytes of the data past
// the last field read, written back unchanged (a disk group's version and
// base minor, whose width differs between writers, ride there).
struct Record {
  Kind kind = Kind::kVolume;
  std::uint8_t revision = 3;
  std::uint8_t flags = 0;
  std::uint16_t status = 0;
  std::uint64_t rid = 0;
  std::string name;  // at most 31 characters

  // Volume.
  std::string vol_type_text;  // at most 31
  std::string comment;        // at most 16
  std::array<std::uint8_t, 14> vol_state{};
  std::uint8_t vol_type = 0;
  std::uint64_t vol_number = 0;
  std::uint32_t vol_flags = 0;
  std::uint64_t num_children = 0;  // volume and plex
  std::uint64_t commit_id = 0;     // every kind
  std::uint64_t id2 = 0;
  std::uint64_t vol_size = 0;
  std::uint64_t drl_size = 0;
  std::uint32_t part_type = 0;
  Guid vol_guid{};
  std::uint64_t prefer = 0, log_rid = 0, sub_vol_size = 0, checkpoint = 0;
  std::uint32_t recover_seq = 0;
  std::string mount_name;  // at most 254
  Guid vol_guid2{};

  // Plex.
  std::string plex_state;  // at most 14
  std::uint8_t layout = 0;
  std::uint32_t plex_flags = 0;
  std::uint64_t plex_unknown = 0;
  std::uint64_t parent = 0;
  std::uint64_t log_part = 0;
  std::uint64_t stripe_size = 0, columns = 0, snap_id = 0, dco_plex = 0;
  std::array<std::uint8_t, 16> plex_raw{};

  // Subdisk.
  std::uint32_t sd_flags = 0;
  std::uint64_t start = 0, vol_offset = 0, size = 0, plex_rid = 0, disk_rid = 0;
  std::uint64_t column = 0, deatach = 0, detach = 0, minor = 0, hidden = 0, orig_rid = 0, orig_parent = 0;

  // Disk and disk group.
  std::string guid_text;  // disk GUID or group GUID, text; derived from guid for revision 4
  Guid guid{}, guid2{};   // revision 4
  std::string alt_name;   // disk, at most 254
  std::uint32_t dk_flags = 0;  // disk flags or group flags
  std::uint64_t ncopy1 = 0, ncopy2 = 0;

  std::vector<std::uint8_t> tail;
};

// Decodes record data (the bytes from offset 0x18 of the first slot on,
// gathered over the record's slots) of the given kind, revision and flags.
// Nothing when a field runs past the data, or the kind or revision is not
// one the system reads.
std::optional<Record> DecodeRecord(std::uint8_t kind_revision, std::uint8_t flags, std::uint16_t status,
                                   std::span<const std::uint8_t> data);
// The record's data. The flags of optional fields that are not zero are set
// (kept bits stay set); a volume's revision rises to 4 with a partition type
// and to 5 with a GUID.
std::vector<std::uint8_t> EncodeRecord(Record& record);

// Gathers a record's data from its slots (each kSlotSize bytes, in fragment
// order): the data length's bytes from offset 0x18 of the first and from
// 0x10 of the others. Nothing when the slots do not hold that many bytes.
std::optional<std::vector<std::uint8_t>> GatherData(std::span<const std::uint8_t> slots);
// Lays a record's data out as slots: `ordinal` is the record's group number,
// `first_slot` the index of its first slot.
std::vector<std::uint8_t> LayOutSlots(const Record& record, std::span<const std::uint8_t> data,
                                      std::uint32_t ordinal, std::uint32_t first_slot);

}  // namespace Codec::Ldm
