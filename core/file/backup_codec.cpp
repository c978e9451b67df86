// The chunk protocol's shared pieces: block allocation and the byte layouts of
// the Windows backup-stream header and the POSIX entry record.
#include <cstring>
#include <new>

#include "core/codec/le.h"
#include "core/file/backup.h"

using Fdisk::Codec::LoadLe16;
using Fdisk::Codec::LoadLe32;
using Fdisk::Codec::LoadLe64;
using Fdisk::Codec::StoreLe16;
using Fdisk::Codec::StoreUtf16Le;
using Fdisk::Codec::StoreLe32;
using Fdisk::Codec::StoreLe64;

raw_data_ptr file_backup_raw_data_factory::CreateRawData(std::uint32_t size) {
  raw_data_ptr block(new (std::nothrow) raw_data);
  if (!block) return nullptr;
  block->buffer.reset(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]);
  if (!block->buffer) return nullptr;
  block->capacity = size;
  block->length = size;
  return block;
}

bool file_backup_stream::WriteBytes(std::span<const std::uint8_t> bytes) {
  if (Failed()) return false;
  raw_data_ptr block = CreateRawData(static_cast<std::uint32_t>(bytes.size()));
  if (!block) {
    if (!Failed()) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
    return false;
  }
  if (!bytes.empty()) std::memcpy(block->Data().data(), bytes.data(), bytes.size());
  Write(std::move(block));
  return !Failed();
}

namespace BackupCodec {

StreamHeader DecodeStreamHeader(std::span<const std::uint8_t, kStreamHeaderSize> bytes) {
  StreamHeader h;
  h.id = LoadLe32(bytes.data());
  h.attributes = LoadLe32(bytes.data() + 4);
  h.size = LoadLe64(bytes.data() + 8);
  h.nameSize = LoadLe32(bytes.data() + 16);
  return h;
}

void EncodeStreamHeader(const StreamHeader& header, std::span<std::uint8_t, kStreamHeaderSize> bytes) {
  StoreLe32(bytes.data(), header.id);
  StoreLe32(bytes.data() + 4, header.attributes);
  StoreLe64(bytes.data() + 8, header.size);
  StoreLe32(bytes.data() + 16, header.nameSize);
}

namespace {
bool IsDevice(std::int32_t type) { return type == 1 || type == 2; }
constexpr std::int32_t kSymLinkType = 5;
}  // namespace

std::optional<std::vector<std::uint8_t>> EncodePosixRecord(const PosixRecord& record) {
  std::uint32_t size = kPosixHeadSize;
  if (IsDevice(record.type)) size = kPosixDeviceSize;
  if (record.type == kSymLinkType) {
    if (record.linkTarget.size() > kPosixMaxLinkLength) return std::nullopt;
    size = 24 + 2 * static_cast<std::uint32_t>(record.linkTarget.size());
  }
  std::vector<std::uint8_t> out(size, 0);
  StoreLe32(out.data(), size);
  StoreLe32(out.data() + 4, static_cast<std::uint32_t>(record.type));
  StoreLe32(out.data() + 8, static_cast<std::uint32_t>(record.owner));
  StoreLe32(out.data() + 12, static_cast<std::uint32_t>(record.group));
  StoreLe32(out.data() + 16, static_cast<std::uint32_t>(record.permissions));
  if (IsDevice(record.type)) {
    StoreLe32(out.data() + 20, static_cast<std::uint32_t>(record.major));
    StoreLe32(out.data() + 24, static_cast<std::uint32_t>(record.minor));
  } else if (record.type == kSymLinkType) {
    StoreLe16(out.data() + 20, static_cast<std::uint16_t>(record.linkTarget.size()));
    StoreUtf16Le(out.data() + 22, record.linkTarget);
    // the terminating zero is already there
  }
  return out;
}

PosixRecord DecodePosixHead(std::span<const std::uint8_t, kPosixHeadSize> bytes) {
  PosixRecord r;
  r.size = LoadLe32(bytes.data());
  r.type = static_cast<std::int32_t>(LoadLe32(bytes.data() + 4));
  r.owner = static_cast<std::int32_t>(LoadLe32(bytes.data() + 8));
  r.group = static_cast<std::int32_t>(LoadLe32(bytes.data() + 12));
  r.permissions = static_cast<std::int32_t>(LoadLe32(bytes.data() + 16));
  return r;
}

bool IsPosixSizeAcceptable(std::uint32_t size) { return size >= kPosixHeadSize && size <= kPosixMaxSize; }

bool DecodePosixTail(std::span<const std::uint8_t> tail, PosixRecord& record) {
  if (IsDevice(record.type)) {
    if (tail.size() < kPosixDeviceSize - kPosixHeadSize) return false;
    record.major = static_cast<std::int32_t>(LoadLe32(tail.data()));
    record.minor = static_cast<std::int32_t>(LoadLe32(tail.data() + 4));
    return true;
  }
  if (record.type == kSymLinkType) {
    if (tail.size() < 2) return false;
    const std::size_t n = LoadLe16(tail.data());
    // n characters and the terminating zero must lie inside the record.
    if (tail.size() < 2 + 2 * (n + 1)) return false;
    record.linkTarget.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      record.linkTarget[i] = static_cast<char16_t>(LoadLe16(tail.data() + 2 + 2 * i));
      // A zero inside the target would cut it short when the link is made.
      if (record.linkTarget[i] == 0) return false;
    }
    return true;
  }
  return true;
}

}  // namespace BackupCodec
