// Byte layout of the firmware's boot records: the head of an EFI load option
// (attributes, path-list length; the description and the device path follow),
// the device-path node header, the hard-drive node's fields, the entries of
// BootOrder and of the firmware's boot-entry list, a variable file's head,
// and the NUL-terminated UTF-16 strings they carry. All little-endian. Each fixed record is a view
// over its bytes, read and written in place; which nodes to keep and what to
// refuse stays with the boot-variable code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/codec/record_view.h"

namespace Codec::Efi {

// EFI_LOAD_OPTION up to its description.
CODEC_RECORD(LoadOptionHead, 6, Little)
  CODEC_FIELD(Attributes, std::uint32_t, 0)
  CODEC_FIELD(FilePathListLength, std::uint16_t, 4)
CODEC_END(LoadOptionHead)

// The header every device-path node starts with; Length counts the header.
CODEC_RECORD(NodeHeader, 4, Little)
  CODEC_FIELD(Type, std::uint8_t, 0)
  CODEC_FIELD(SubType, std::uint8_t, 1)
  CODEC_FIELD(Length, std::uint16_t, 2)
CODEC_END(NodeHeader)

// HARDDRIVE_DEVICE_PATH behind its node header.
CODEC_RECORD(HardDriveFields, 38, Little)
  CODEC_FIELD(PartitionNumber, std::uint32_t, 0)
  CODEC_FIELD(PartitionStart, std::uint64_t, 4)
  CODEC_FIELD(PartitionSize, std::uint64_t, 12)
  // A partition GUID, or an MBR disk signature in the first four bytes.
  CODEC_BYTES(Signature, 20, 16)
  CODEC_FIELD(DiskSignature, std::uint32_t, 20)
  CODEC_FIELD(MbrType, std::uint8_t, 36)
  CODEC_FIELD(SignatureType, std::uint8_t, 37)
CODEC_END(HardDriveFields)

// One entry of BootOrder: a boot option's number.
CODEC_RECORD(BootNumber, 2, Little)
  CODEC_FIELD(Number, std::uint16_t, 0)
CODEC_END(BootNumber)

// The head of one record of the firmware's boot-entry list: the offset of the
// next record (0 for the last), the entry's length and its id.
CODEC_RECORD(BootListRecord, 16, Little)
  CODEC_FIELD(NextOffset, std::uint32_t, 0)
  CODEC_FIELD(Version, std::uint32_t, 4)
  CODEC_FIELD(Length, std::uint32_t, 8)
  CODEC_FIELD(Id, std::uint32_t, 12)
CODEC_END(BootListRecord)

// A variable's file in a firmware-variables folder: the attributes, then
// the value.
CODEC_RECORD(VariableFileHead, 4, Little)
  CODEC_FIELD(Attributes, std::uint32_t, 0)
CODEC_END(VariableFileHead)

static_assert(LoadOptionHeadView::kFilePathListLengthOffset + 2 == LoadOptionHeadView::kSize);
static_assert(NodeHeaderView::kLengthOffset + 2 == NodeHeaderView::kSize);
static_assert(HardDriveFieldsView::kSignatureOffset + HardDriveFieldsView::kSignatureSize ==
              HardDriveFieldsView::kMbrTypeOffset);
static_assert(HardDriveFieldsView::kSignatureTypeOffset + 1 == HardDriveFieldsView::kSize);
// The whole hard-drive node, header included.
inline constexpr std::size_t kHardDriveNodeSize = NodeHeaderView::kSize + HardDriveFieldsView::kSize;
static_assert(kHardDriveNodeSize == 42);
static_assert(BootListRecordView::kIdOffset + 4 == BootListRecordView::kSize);

// The optional data of a Windows Boot Manager load option: a "WINDOWS" head
// with its version, the block's length and where its trailing record starts,
// the boot manager's BCD object as NUL-terminated UTF-16, then the trailing
// record, which ends with an end-of-device-path node.
CODEC_RECORD(WindowsLoadData, 136, Little)
  CODEC_BYTES(Signature, 0, 8)
  CODEC_FIELD(Version, std::uint32_t, 8)
  CODEC_FIELD(Length, std::uint32_t, 12)
  CODEC_FIELD(TrailOffset, std::uint32_t, 16)
  CODEC_BYTES(Text, 20, 100)
  CODEC_FIELD(TrailKind, std::uint32_t, 120)
  CODEC_FIELD(TrailLength, std::uint32_t, 124)
  CODEC_FIELD(TrailValue, std::uint32_t, 128)
  CODEC_BYTES(EndNode, 132, 4)
CODEC_END(WindowsLoadData)
static_assert(WindowsLoadDataView::kEndNodeOffset + WindowsLoadDataView::kEndNodeSize == WindowsLoadDataView::kSize);
static_assert(WindowsLoadDataView::kTextOffset + WindowsLoadDataView::kTextSize == WindowsLoadDataView::kTrailKindOffset);

// The units before the first NUL unit among the first `units` UTF-16LE units
// of `bytes` (the span must hold them), and in `used` how many units that
// took with the NUL; false when none of them is NUL.
bool ReadUtf16z(std::span<const std::uint8_t> bytes, std::size_t units, std::u16string& out, std::size_t& used);
// Appends the text as UTF-16LE with a NUL unit.
void AppendUtf16z(std::vector<std::uint8_t>& out, std::u16string_view text);

}  // namespace Codec::Efi
