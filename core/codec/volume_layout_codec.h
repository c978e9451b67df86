// The volume layout record: the flat block of 32-bit little-endian words by
// which the classic disk model describes a dynamic volume (its size, GUID,
// plexes and their members on the model's disks) to the dynamic-disk layer.
//
//   word 0      total length of the record in bytes
//   words 1-2   volume size in sectors
//   word 3      number of plex records
//   words 4-7   volume GUID (16 bytes, in-memory GUID layout)
//   then each plex: type, layout, member count m, column count, chunk
//   (2 words), then m members of 9 words: column, disk number
//   (0xFFFFFFFF: the disk is missing), disk identity (2 words), first
//   sector (2 words), length (2 words), present;
//   then up to 4 trailer words, as far as word 0 reaches: primary flag,
//   active-boot status, retaining volume, force raw mode (1 for true).
//
// The record comes from outside the dynamic-disk layer, so DecodeVolumeLayout
// checks every count against word 0 and the buffer before reading what it
// counts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codec/le.h"

namespace Codec {

inline constexpr std::size_t kVolumeLayoutHeaderBytes = 32;
inline constexpr std::size_t kVolumeLayoutPlexHeaderBytes = 24;
inline constexpr std::size_t kVolumeLayoutMemberBytes = 36;
inline constexpr std::size_t kVolumeLayoutTrailerWords = 4;
inline constexpr std::uint32_t kVolumeLayoutMissingDisk = 0xFFFFFFFFu;

// Trailer word positions.
enum VolumeLayoutFlag : std::size_t {
  kLayoutPrimaryFlag = 0,
  kLayoutActiveBootStatus = 1,
  kLayoutRetainingVolume = 2,
  kLayoutForceRawMode = 3,
};

struct VolumeLayoutMember {
  std::uint32_t column = 0;
  std::uint32_t diskNumber = 0;
  std::uint64_t identity = 0;
  std::uint64_t firstSector = 0;
  std::uint64_t length = 0;
  std::uint32_t present = 0;
  bool operator==(const VolumeLayoutMember&) const = default;
};

struct VolumeLayoutPlex {
  std::uint32_t plexType = 0;
  std::uint32_t layout = 0;
  std::uint32_t columnCount = 0;
  std::uint64_t chunk = 0;
  std::vector<VolumeLayoutMember> members;
  bool operator==(const VolumeLayoutPlex&) const = default;
};

struct VolumeLayout {
  std::uint64_t volumeSize = 0;
  std::array<std::uint8_t, 16> volumeGuid{};
  std::vector<VolumeLayoutPlex> plexes;
  // How many trailer words the record carries (0 to 4) and their values.
  std::size_t trailerWords = 0;
  std::array<std::uint32_t, kVolumeLayoutTrailerWords> trailer{};
  bool operator==(const VolumeLayout&) const = default;

  // A trailer flag counts only when the record carries its word and the
  // word is exactly 1.
  bool Flag(VolumeLayoutFlag flag) const { return flag < trailerWords && trailer[flag] == 1; }
};

// The bytes of the record's plexes and members, without header and trailer.
inline std::size_t VolumeLayoutBodyBytes(const VolumeLayout& layout) {
  std::size_t bytes = 0;
  for (const VolumeLayoutPlex& plex : layout.plexes)
    bytes += kVolumeLayoutPlexHeaderBytes + kVolumeLayoutMemberBytes * plex.members.size();
  return bytes;
}

// Why a record was refused (empty when it was read).
struct VolumeLayoutDecodeResult {
  std::optional<VolumeLayout> layout;
  std::string refusal;
};

// Reads a record. Refused: a buffer shorter than the header, a length in
// word 0 below the header, past the buffer or not a whole number of words,
// a plex or member count that would read past word 0, and more than four
// trailer words.
inline VolumeLayoutDecodeResult DecodeVolumeLayout(std::span<const std::uint8_t> bytes) {
  VolumeLayoutDecodeResult result;
  if (bytes.size() < kVolumeLayoutHeaderBytes) {
    result.refusal = "the record is shorter than its header";
    return result;
  }
  const std::uint8_t* p = bytes.data();
  const std::uint32_t length = LoadLe32(p);
  if (length < kVolumeLayoutHeaderBytes || length > bytes.size() || length % 4 != 0) {
    result.refusal = "the record's length word does not fit its buffer";
    return result;
  }
  VolumeLayout layout;
  layout.volumeSize = LoadLe64(p + 4);
  const std::uint32_t plexCount = LoadLe32(p + 12);
  for (std::size_t i = 0; i < 16; ++i) layout.volumeGuid[i] = p[16 + i];
  std::size_t at = kVolumeLayoutHeaderBytes;
  // Every plex takes at least its header: a count that cannot fit is refused
  // before anything is reserved for it.
  if (plexCount > (length - at) / kVolumeLayoutPlexHeaderBytes) {
    result.refusal = "the plex count reaches past the record";
    return result;
  }
  layout.plexes.reserve(plexCount);
  for (std::uint32_t i = 0; i < plexCount; ++i) {
    if (length - at < kVolumeLayoutPlexHeaderBytes) {
      result.refusal = "a plex header reaches past the record";
      return result;
    }
    VolumeLayoutPlex plex;
    plex.plexType = LoadLe32(p + at);
    plex.layout = LoadLe32(p + at + 4);
    const std::uint32_t memberCount = LoadLe32(p + at + 8);
    plex.columnCount = LoadLe32(p + at + 12);
    plex.chunk = LoadLe64(p + at + 16);
    at += kVolumeLayoutPlexHeaderBytes;
    if (memberCount > (length - at) / kVolumeLayoutMemberBytes) {
      result.refusal = "a member count reaches past the record";
      return result;
    }
    plex.members.reserve(memberCount);
    for (std::uint32_t m = 0; m < memberCount; ++m) {
      const std::uint8_t* q = p + at;
      VolumeLayoutMember member;
      member.column = LoadLe32(q);
      member.diskNumber = LoadLe32(q + 4);
      member.identity = LoadLe64(q + 8);
      member.firstSector = LoadLe64(q + 16);
      member.length = LoadLe64(q + 24);
      member.present = LoadLe32(q + 32);
      plex.members.push_back(member);
      at += kVolumeLayoutMemberBytes;
    }
    layout.plexes.push_back(std::move(plex));
  }
  const std::size_t trailerWords = (length - at) / 4;
  if (trailerWords > kVolumeLayoutTrailerWords) {
    result.refusal = "the record carries more than four trailer words";
    return result;
  }
  layout.trailerWords = trailerWords;
  for (std::size_t i = 0; i < trailerWords; ++i) layout.trailer[i] = LoadLe32(p + at + 4 * i);
  result.layout = std::move(layout);
  return result;
}

// Writes a record with the layout's trailer words (at most four); none when
// the record would not fit the 32-bit length word.
inline std::optional<std::vector<std::uint8_t>> EncodeVolumeLayout(const VolumeLayout& layout) {
  const std::size_t trailerWords = layout.trailerWords < kVolumeLayoutTrailerWords ? layout.trailerWords
                                                                                   : kVolumeLayoutTrailerWords;
  const std::size_t length = kVolumeLayoutHeaderBytes + VolumeLayoutBodyBytes(layout) + 4 * trailerWords;
  if (length > 0xFFFFFFFFu || layout.plexes.size() > 0xFFFFFFFFu) return std::nullopt;
  std::vector<std::uint8_t> bytes(length, 0);
  std::uint8_t* p = bytes.data();
  StoreLe32(p, static_cast<std::uint32_t>(length));
  StoreLe64(p + 4, layout.volumeSize);
  StoreLe32(p + 12, static_cast<std::uint32_t>(layout.plexes.size()));
  for (std::size_t i = 0; i < 16; ++i) p[16 + i] = layout.volumeGuid[i];
  std::size_t at = kVolumeLayoutHeaderBytes;
  for (const VolumeLayoutPlex& plex : layout.plexes) {
    StoreLe32(p + at, plex.plexType);
    StoreLe32(p + at + 4, plex.layout);
    StoreLe32(p + at + 8, static_cast<std::uint32_t>(plex.members.size()));
    StoreLe32(p + at + 12, plex.columnCount);
    StoreLe64(p + at + 16, plex.chunk);
    at += kVolumeLayoutPlexHeaderBytes;
    for (const VolumeLayoutMember& member : plex.members) {
      std::uint8_t* q = p + at;
      StoreLe32(q, member.column);
      StoreLe32(q + 4, member.diskNumber);
      StoreLe64(q + 8, member.identity);
      StoreLe64(q + 16, member.firstSector);
      StoreLe64(q + 24, member.length);
      StoreLe32(q + 32, member.present);
      at += kVolumeLayoutMemberBytes;
    }
  }
  for (std::size_t i = 0; i < trailerWords; ++i) StoreLe32(p + at + 4 * i, layout.trailer[i]);
  return bytes;
}

}  // namespace Codec
