// The records of a file-level backup, as its chunks carry them (every field
// little-endian): the Windows backup stream's record head and a sparse
// block's offset, the fixed chunks (attribute word, times, inode flags), the
// POSIX record and the extended-attribute record. The file systems' backup
// producers write them and the restore side reads them through these views.
#pragma once

#include <cstdint>

#include "core/codec/record_view.h"

namespace Codec::Backup {

// A Windows backup stream record: this head, the stream's name (UTF-16, not
// terminated, NameSize bytes) and Size bytes of data.
CODEC_RECORD(StreamHead, 20, Little)
  CODEC_FIELD(Id, std::uint32_t, 0)
  CODEC_FIELD(Attributes, std::uint32_t, 4)
  CODEC_FIELD(Size, std::uint64_t, 8)
  CODEC_FIELD(NameSize, std::uint32_t, 16)
CODEC_END(StreamHead)
static_assert(StreamHeadView::kNameSizeOffset + 4 == StreamHeadView::kSize);

// The data of a sparse-block record starts with the file offset of the
// bytes that follow; the record's size counts these 8 bytes.
CODEC_RECORD(SparseBlockHead, 8, Little)
  CODEC_FIELD(Offset, std::uint64_t, 0)
CODEC_END(SparseBlockHead)

// The attribute-word chunk: the entry's DOS attributes.
CODEC_RECORD(AttributesChunk, 4, Little)
  CODEC_FIELD(Attributes, std::uint32_t, 0)
CODEC_END(AttributesChunk)

// The times chunk: modification, then creation, in signed milliseconds
// since 1970 (0 for a time nobody knew).
CODEC_RECORD(FileTimesChunk, 16, Little)
  CODEC_FIELD(ModificationTime, std::int64_t, 0)
  CODEC_FIELD(CreationTime, std::int64_t, 8)
CODEC_END(FileTimesChunk)

// The inode-flags chunk of an ext entry.
CODEC_RECORD(FlagsChunk, 4, Little)
  CODEC_FIELD(Flags, std::uint32_t, 0)
CODEC_END(FlagsChunk)

// The POSIX record: its size, the file type, owner, group and permissions;
// behind this head a device adds its major and minor numbers, a symbolic
// link the length of its target in UTF-16 units, then the target and a
// terminating zero unit. The tails' offsets count from the head's end.
CODEC_RECORD(PosixHead, 20, Little)
  CODEC_FIELD(Size, std::uint32_t, 0)
  CODEC_FIELD(Type, std::int32_t, 4)
  CODEC_FIELD(Owner, std::int32_t, 8)
  CODEC_FIELD(Group, std::int32_t, 12)
  CODEC_FIELD(Permissions, std::int32_t, 16)
CODEC_END(PosixHead)
CODEC_RECORD(PosixDeviceTail, 8, Little)
  CODEC_FIELD(Major, std::int32_t, 0)
  CODEC_FIELD(Minor, std::int32_t, 4)
CODEC_END(PosixDeviceTail)
CODEC_RECORD(PosixLinkTail, 2, Little)
  CODEC_FIELD(LinkLength, std::uint16_t, 0)
CODEC_END(PosixLinkTail)
static_assert(PosixHeadView::kPermissionsOffset + 4 == PosixHeadView::kSize);
static_assert(PosixDeviceTailView::kMinorOffset + 4 == PosixDeviceTailView::kSize);

// One extended attribute: the size of its name with the terminating zero,
// the size of its value, then the name and the value.
CODEC_RECORD(XattrRecordHead, 10, Little)
  CODEC_FIELD(NameSize, std::uint16_t, 0)
  CODEC_FIELD(ValueSize, std::uint64_t, 2)
CODEC_END(XattrRecordHead)

}  // namespace Codec::Backup
