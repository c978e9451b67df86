// Byte layout of NTFS file encryption: the key fields of a file's $EFS
// value (its head, the data-decryption and data-recovery arrays, their
// entries, credential and thumbprint heads), the decrypted key blob, the
// plain-text key blob the crypto layer imports and the IV of a 512-byte
// unit; and EFS raw data, the form an encrypted file is backed up in without
// decrypting it (the head with $EFS, a head per stream, a block head per run
// of ciphertext). Offsets inside $EFS count from the value's start, or from
// the entry or head that holds them; the reader checks them against the
// value before it follows one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/codec/record_view.h"

namespace Codec::Ntfs::Efs {

// ---------------------------------------------------------------------------
// $EFS

// The value's head: its total length, the format's version and the offsets
// of the two key arrays (0 for an array the file has not).
CODEC_RECORD(StreamHead, 72, Little)
  CODEC_FIELD(TotalLength, std::uint32_t, 0)
  CODEC_FIELD(Version, std::uint32_t, 8)
  CODEC_FIELD(DdfOffset, std::uint32_t, 64)
  CODEC_FIELD(DrfOffset, std::uint32_t, 68)
CODEC_END(StreamHead)
// A key array: its entry count, then the entries one after the other.
CODEC_RECORD(KeyArrayHead, 4, Little)
  CODEC_FIELD(Count, std::uint32_t, 0)
CODEC_END(KeyArrayHead)
// An entry: its length, then its credential head and encrypted key, at
// offsets from the entry's start.
CODEC_RECORD(KeyEntry, 16, Little)
  CODEC_FIELD(Length, std::uint32_t, 0)
  CODEC_FIELD(CredentialOffset, std::uint32_t, 4)
  CODEC_FIELD(EncryptedKeyLength, std::uint32_t, 8)
  CODEC_FIELD(EncryptedKeyOffset, std::uint32_t, 12)
CODEC_END(KeyEntry)
// A credential head: the credential's length, its kind and, for a
// certificate thumbprint, the length of the thumbprint's head (with what
// follows it) and its offset from the credential head's start.
CODEC_RECORD(CredentialHead, 20, Little)
  CODEC_FIELD(Length, std::uint32_t, 0)
  CODEC_FIELD(Type, std::uint32_t, 8)
  CODEC_FIELD(ThumbprintHeadLength, std::uint32_t, 12)
  CODEC_FIELD(ThumbprintHeadOffset, std::uint32_t, 16)
CODEC_END(CredentialHead)
// A thumbprint head: where the thumbprint lies (from the head's start) and
// its length.
CODEC_RECORD(ThumbprintHead, 8, Little)
  CODEC_FIELD(ThumbprintOffset, std::uint32_t, 0)
  CODEC_FIELD(ThumbprintLength, std::uint32_t, 4)
CODEC_END(ThumbprintHead)
static_assert(KeyEntryView::kEncryptedKeyOffsetOffset + 4 == KeyEntryView::kSize);
static_assert(CredentialHeadView::kThumbprintHeadOffsetOffset + 4 == CredentialHeadView::kSize);

// A decrypted key blob: the key's length, a word, the algorithm id, a word,
// then the key.
CODEC_RECORD(FekBlobHead, 16, Little)
  CODEC_FIELD(KeyLength, std::uint32_t, 0)
  CODEC_FIELD(Algorithm, std::uint32_t, 8)
CODEC_END(FekBlobHead)

// A plain-text key blob as the crypto layer imports it: the blob head (kind,
// version, a reserved word, algorithm id), the key's length, then the key.
CODEC_RECORD(PlainKeyBlobHead, 12, Little)
  CODEC_FIELD(BlobType, std::uint8_t, 0)
  CODEC_FIELD(Version, std::uint8_t, 1)
  CODEC_FIELD(Reserved, std::uint16_t, 2)
  CODEC_FIELD(Algorithm, std::uint32_t, 4)
  CODEC_FIELD(KeyLength, std::uint32_t, 8)
CODEC_END(PlainKeyBlobHead)

// The IV of one 512-byte unit: the file's two seed words, each plus the
// unit's byte offset.
CODEC_RECORD(UnitIv, 16, Little)
  CODEC_FIELD(Low, std::uint64_t, 0)
  CODEC_FIELD(High, std::uint64_t, 8)
CODEC_END(UnitIv)

// ---------------------------------------------------------------------------
// EFS raw data

// Every head of raw data starts with a length and a 4-unit UTF-16 signature.
inline constexpr std::u16string_view kRawMarkerSignature = u"ROBS";
inline constexpr std::u16string_view kRawStreamSignature = u"NTFS";
inline constexpr std::u16string_view kRawBlockSignature = u"GURE";

// The marker raw data begins with: a fixed first word, the signature.
inline constexpr std::uint32_t kRawMarkerWord = 0x100;
CODEC_RECORD(RawMarker, 20, Little)
  CODEC_FIELD(Word, std::uint32_t, 0)
  CODEC_BYTES(Signature, 4, 8)
CODEC_END(RawMarker)
// The head of a stream: its length (this head and the name), the signature,
// the name's size in bytes; the name (UTF-16, not terminated) follows.
CODEC_RECORD(RawStreamHead, 28, Little)
  CODEC_FIELD(Length, std::uint32_t, 0)
  CODEC_BYTES(Signature, 4, 8)
  CODEC_FIELD(NameSize, std::uint32_t, 24)
CODEC_END(RawStreamHead)
// The head of a block: its length (the head and its bytes), the signature.
CODEC_RECORD(RawBlockHead, 16, Little)
  CODEC_FIELD(Length, std::uint32_t, 0)
  CODEC_BYTES(Signature, 4, 8)
CODEC_END(RawBlockHead)
// A block of a data stream takes a whole sector: the block head's fields, the file
// offset of its bytes, the length of the head from that offset on, the
// valid bytes (twice), the shifts of the compression unit and the cluster, a
// flag byte (1), and the count of the data-length entries (32 bits each,
// from kRawDataEntriesOffset): one per unit, 0 for a unit that is a hole.
CODEC_RECORD(RawDataBlockHead, 44, Little)
  CODEC_FIELD(Length, std::uint32_t, 0)
  CODEC_BYTES(Signature, 4, 8)
  CODEC_FIELD(FileOffset, std::uint64_t, 16)
  CODEC_FIELD(HeadRemainder, std::uint32_t, 24)
  CODEC_FIELD(ValidLength, std::uint32_t, 28)
  CODEC_FIELD(ValidLengthCopy, std::uint32_t, 32)
  CODEC_FIELD(UnitShift, std::uint8_t, 38)
  CODEC_FIELD(UnitShiftCopy, std::uint8_t, 39)
  CODEC_FIELD(ClusterShift, std::uint8_t, 40)
  CODEC_FIELD(Flags, std::uint8_t, 41)
  CODEC_FIELD(EntryCount, std::uint16_t, 42)
CODEC_END(RawDataBlockHead)
inline constexpr std::size_t kRawDataEntriesOffset = RawDataBlockHeadView::kSize;
inline constexpr std::uint8_t kRawDataBlockFlags = 1;
static_assert(RawStreamHeadView::kNameSizeOffset + 4 == RawStreamHeadView::kSize);
static_assert(RawDataBlockHeadView::kLengthOffset == RawBlockHeadView::kLengthOffset &&
              RawDataBlockHeadView::kSignatureOffset == RawBlockHeadView::kSignatureOffset);
static_assert(RawDataBlockHeadView::kFileOffsetOffset == RawBlockHeadView::kSize);
static_assert(RawDataBlockHeadView::kEntryCountOffset + 2 == RawDataBlockHeadView::kSize);

// The head of raw data before the file's $EFS value: the marker, the head of
// the $EFS stream (its name the one unit kRawEfsStreamName) and the head of
// the block that holds the value.
inline constexpr char16_t kRawEfsStreamName = u'\x1910';
inline constexpr std::size_t kRawEfsStreamOffset = RawMarkerView::kSize;
inline constexpr std::size_t kRawEfsBlockOffset = kRawEfsStreamOffset + RawStreamHeadView::kSize + 2;
inline constexpr std::size_t kRawEfsHeadSize = kRawEfsBlockOffset + RawBlockHeadView::kSize;
static_assert(kRawEfsHeadSize == 66);

// Writes a head's signature (4 UTF-16 units) into its 8 bytes.
inline void StoreRawSignature(std::span<std::uint8_t, 8> at, std::u16string_view signature) {
  for (std::size_t i = 0; i < 4 && i < signature.size(); ++i) {
    StoreField<std::uint16_t, ByteOrder::kLittle>(at.data() + 2 * i, signature[i]);
  }
}

// Lays out the head before an $EFS value of `efsSize` bytes; the bytes it
// does not set are zero.
void EncodeRawEfsHead(std::span<std::uint8_t, kRawEfsHeadSize> out, std::uint32_t efsSize);

// Lays out the head of a stream whose UTF-16 name has `nameUnits` units in
// the first RawStreamHeadView::kSize bytes of `out` (which hold the name
// behind them) and returns the head's length, the name included; the head's
// other bytes are zero.
std::uint32_t EncodeRawStreamHead(std::span<std::uint8_t> out, std::u16string_view name);

// Writes `entries` as the data-length entries of the block head at the start
// of `sector`, with their count; false, and nothing written, when they do
// not fit in the sector.
bool StoreRawDataEntries(std::span<std::uint8_t> sector, std::span<const std::uint32_t> entries);

}  // namespace Codec::Ntfs::Efs
