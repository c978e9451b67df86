// Byte layout of the record bodies the Windows dynamic-disk configuration
// library and the disk-management server hand out for the records of a
// disk group (volume, plex, subdisk, disk, disk group), and of the server's
// disk-access records. They are Windows in-memory structures: little-endian
// numbers, zero-terminated narrow texts at fixed places.
//
// A volume body comes in two layouts: when its byte 136 is set, every field
// lies 8 bytes lower than in the other (the name then starts there; in the
// other layout the byte before the name is always 0). The volume GUID is kept in the
// Windows in-memory GUID layout (first group and the next two stored
// little-endian); the decoded record carries it in text byte order.
//
// Decoding never reads past the bytes it is given: a body too short for its
// kind decodes to nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codec/ldm/ldm_codec.h"
#include "core/codec/record_view.h"

namespace Codec::Ldm {

CODEC_RECORD(LibVolumeBody, 520, Little)
  CODEC_FIELD(LayoutMark, std::uint8_t, 136)
  CODEC_BYTES(Name, 144, 32)
  CODEC_BYTES(State, 262, 15)
  CODEC_BYTES(TypeText, 277, 32)
  CODEC_FIELD(Rid, std::uint64_t, 392)
  CODEC_FIELD(LogComId, std::uint64_t, 408)
  CODEC_FIELD(Id, std::uint64_t, 416)
  CODEC_FIELD(TypeCode, std::uint8_t, 424)
  CODEC_FIELD(VolFlags, std::uint32_t, 428)
  CODEC_FIELD(VolNum, std::uint32_t, 432)
  CODEC_FIELD(NumChild, std::uint32_t, 448)
  CODEC_FIELD(VolSize, std::uint64_t, 456)
  CODEC_FIELD(PartType, std::uint32_t, 500)
  CODEC_BYTES(Guid, 504, 16)
CODEC_END(LibVolumeBody)
// The lower layout starts 8 bytes earlier: a body of this many bytes holds it.
inline constexpr std::size_t kLibVolumeLowShift = 8;

CODEC_RECORD(LibPlexBody, 372, Little)
  CODEC_BYTES(Name, 104, 32)
  CODEC_BYTES(SecondText, 222, 32)
  CODEC_BYTES(State, 254, 15)
  CODEC_FIELD(Rid, std::uint64_t, 272)
  CODEC_FIELD(Parent, std::uint64_t, 280)
  CODEC_FIELD(LogComId, std::uint64_t, 296)
  CODEC_FIELD(Layout, std::uint8_t, 312)
  CODEC_FIELD(StripeSiz, std::uint32_t, 320)
  CODEC_FIELD(PlxFlags, std::uint32_t, 328)
  CODEC_FIELD(NumChild, std::uint32_t, 332)
  CODEC_FIELD(NumCol, std::uint32_t, 368)
CODEC_END(LibPlexBody)

CODEC_RECORD(LibSubdiskBody, 496, Little)
  CODEC_BYTES(Text45, 45, 32)
  CODEC_BYTES(Text77, 77, 32)
  CODEC_BYTES(Text109, 109, 32)
  CODEC_BYTES(Name, 176, 32)
  CODEC_BYTES(Text208, 208, 32)
  CODEC_BYTES(Text288, 288, 32)
  CODEC_FIELD(Rid, std::uint64_t, 408)
  CODEC_FIELD(PlexRid, std::uint64_t, 416)
  CODEC_FIELD(DiskRid, std::uint64_t, 424)
  CODEC_FIELD(LogComId, std::uint64_t, 432)
  CODEC_FIELD(Flags, std::uint32_t, 440)
  CODEC_FIELD(Value448, std::uint64_t, 448)
  CODEC_FIELD(VolOff, std::uint64_t, 456)
  CODEC_FIELD(Start, std::uint64_t, 464)
  CODEC_FIELD(Size, std::uint64_t, 472)
  CODEC_FIELD(PlexIdx, std::uint32_t, 492)
CODEC_END(LibSubdiskBody)

CODEC_RECORD(LibDiskBody, 740, Little)
  CODEC_BYTES(DeviceName, 45, 32)
  CODEC_FIELD(Value480, std::uint64_t, 480)
  CODEC_BYTES(Name, 504, 32)
  CODEC_BYTES(Identifier, 622, 65)
  CODEC_FIELD(Rid, std::uint64_t, 720)
  CODEC_FIELD(LogId, std::uint64_t, 728)
  CODEC_FIELD(Flags, std::uint32_t, 736)
CODEC_END(LibDiskBody)

// The disk-group body; the server's group entries have the same layout.
CODEC_RECORD(LibGroupBody, 296, Little)
  CODEC_BYTES(Name, 45, 32)
  CODEC_FIELD(ServerId, std::uint64_t, 88)
  CODEC_FIELD(Rid, std::uint64_t, 280)
  CODEC_FIELD(LogId, std::uint64_t, 288)
CODEC_END(LibGroupBody)

// The server's disk-access record: four texts of at most 32 bytes; the
// third names the disk ("Harddisk%d").
CODEC_RECORD(DaRecordEntry, 128, Little)
  CODEC_BYTES(Text0, 0, 32)
  CODEC_BYTES(Text1, 32, 32)
  CODEC_BYTES(DiskName, 64, 32)
  CODEC_BYTES(Text3, 96, 32)
CODEC_END(DaRecordEntry)

// The volume GUID between the Windows in-memory layout and text byte order:
// the first 32-bit group reversed, the next two 16-bit groups swapped, the
// last 8 bytes unchanged. The conversion is its own inverse.
Guid SwapGuidLayout(std::span<const std::uint8_t, 16> bytes);

// One body decoded: the fields of its kind, the others zero or empty.
struct LibraryRecord {
  Kind kind = Kind::kVolume;
  std::uint64_t rid = 0;
  std::string name;
  std::uint64_t commitId = 0;  // LogComId, or a disk's and group's LogId

  // Volume.
  bool lowLayout = false;  // the byte at 136 was set: fields 8 bytes lower
  std::array<std::uint8_t, 15> volState{};
  std::string volTypeText;
  std::uint8_t volTypeCode = 0;
  std::uint32_t volFlags = 0, volNumber = 0;
  std::uint64_t id = 0, volSize = 0;
  std::uint32_t partType = 0;
  Guid guid{};  // text byte order

  // Plex (numChild also of volumes).
  std::uint32_t numChild = 0;
  std::array<std::uint8_t, 15> plexState{};
  std::string plexSecondText;
  std::uint8_t layout = 0;
  std::uint32_t plexFlags = 0, stripe = 0, columns = 0;
  std::uint64_t parent = 0;

  // Subdisk.
  std::uint32_t flags = 0;  // also a disk's
  std::uint64_t start = 0, volOffset = 0, size = 0, plexRid = 0, diskRid = 0, value448 = 0;
  std::uint32_t plexIndex = 0;
  std::array<std::string, 5> subdiskTexts;  // at 45, 77, 109, 208, 288

  // Disk: the device name ("Harddisk%d") and the 64-character identifier.
  std::string deviceName;
  std::string identifier;
  std::uint64_t value480 = 0;

  // Disk group (and the server's group entries): the server's id.
  std::uint64_t serverId = 0;
};

// Decodes a body of `kind`; nothing when it is too short or the kind is not
// 1 to 5.
std::optional<LibraryRecord> DecodeLibraryBody(Kind kind, std::span<const std::uint8_t> body);
// Encodes a body of the record's kind (the volume in the layout its
// `lowLayout` asks for), for the stand-ins that hand bodies out.
std::vector<std::uint8_t> EncodeLibraryBody(const LibraryRecord& record);

// Brings a database record up to date from a library body as the Windows
// ways do: a `fresh` record first gets its header (kind, version 5 for a
// volume and 3 for the others, flags 0, the RID); then the fields the
// library owns are copied. A volume's comment and DRL size, a disk's
// alternative name and a group's GUID stay as they were.
void FillFromLibrary(const LibraryRecord& library, Record& record, bool fresh);

}  // namespace Codec::Ldm
