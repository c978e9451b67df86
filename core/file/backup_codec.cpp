// The chunk protocol's shared pieces: block allocation and the byte layouts of
// the Windows backup-stream header and the POSIX entry record.
#include <cstring>
#include <new>

#include "core/codec/backup_stream.h"
#include "core/codec/le.h"
#include "core/file/backup.h"

namespace stream = Codec::Backup;
using Codec::ViewOver;
using Codec::LoadUtf16Le;
using Codec::StoreUtf16Le;

// Returns null when either allocation fails and records no error itself, so the caller has to
// report it. A size of 0 still allocates one byte, which keeps the buffer pointer non-null while
// capacity and length stay 0.
raw_data_ptr file_backup_raw_data_factory::CreateRawData(std::uint32_t size) {
  raw_data_ptr block(new (std::nothrow) raw_data);
  if (!block) return nullptr;
  block->buffer.reset(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]);
  if (!block->buffer) return nullptr;
  block->capacity = size;
  block->length = size;
  return block;
}

// Copies the bytes into a block of their own, so the caller may reuse its memory on return. True
// means only that no error is recorded: the pipe's stream drops blocks of a refused chunk without
// failing.
bool file_backup_stream::WriteBytes(std::span<const std::uint8_t> bytes) {
  if (Failed()) return false;
  raw_data_ptr block = CreateRawData(static_cast<std::uint32_t>(bytes.size()));
  if (!block) {
    // An error recorded during the allocation is kept; out of memory is reported only when there
    // is none.
    if (!Failed()) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
    return false;
  }
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(block->Data().data(), bytes.data(), bytes.size());
  Write(std::move(block));
  return !Failed();
}

namespace BackupCodec {

// Ties the span sizes in the signatures below to the views' layouts, so changing just one of them
// stops the build.
static_assert(kStreamHeaderSize == stream::StreamHeadView::kSize);
static_assert(kSparseOffsetSize == stream::SparseBlockHeadView::kSize);
static_assert(kPosixHeadSize == stream::PosixHeadView::kSize);
static_assert(kPosixDeviceSize == kPosixHeadSize + stream::PosixDeviceTailView::kSize);

StreamHeader DecodeStreamHeader(std::span<const std::uint8_t, kStreamHeaderSize> bytes) {
  const stream::ConstStreamHeadView view(bytes);
  StreamHeader h;
  h.id = view.Id();
  h.attributes = view.Attributes();
  h.size = view.Size();
  h.nameSize = view.NameSize();
  return h;
}

void EncodeStreamHeader(const StreamHeader& header, std::span<std::uint8_t, kStreamHeaderSize> bytes) {
  const stream::StreamHeadView view(bytes);
  view.SetId(header.id);
  view.SetAttributes(header.attributes);
  view.SetSize(header.size);
  view.SetNameSize(header.nameSize);
}

namespace {
// Encoder and decoder both ask this, so they agree on which types carry a device tail.
bool IsDevice(std::int32_t type) { return type == 1 || type == 2; }
constexpr std::int32_t kSymLinkType = 5;
}  // namespace

// The size comes from the type, and record.size is ignored. A link target of 3 characters adds the
// link tail's head plus 2 * (3 + 1) = 8 bytes. Only an overlong target gives nullopt.
std::optional<std::vector<std::uint8_t>> EncodePosixRecord(const PosixRecord& record) {
  std::uint32_t size = kPosixHeadSize;
  if (IsDevice(record.type)) size = kPosixDeviceSize;
  if (record.type == kSymLinkType) {
    if (record.linkTarget.size() > kPosixMaxLinkLength) return std::nullopt;
    // the length, the target and its terminating zero
    size = kPosixHeadSize + static_cast<std::uint32_t>(stream::PosixLinkTailView::kSize) +
           2 * (static_cast<std::uint32_t>(record.linkTarget.size()) + 1);
  }
  std::vector<std::uint8_t> out(size, 0);
  const auto head = ViewOver<stream::PosixHeadView>(out.data());
  head.SetSize(size);
  head.SetType(record.type);
  head.SetOwner(record.owner);
  head.SetGroup(record.group);
  head.SetPermissions(record.permissions);
  std::uint8_t* tail = out.data() + kPosixHeadSize;
  if (IsDevice(record.type)) {
    const auto device = ViewOver<stream::PosixDeviceTailView>(tail);
    device.SetMajor(record.major);
    device.SetMinor(record.minor);
  } else if (record.type == kSymLinkType) {
    ViewOver<stream::PosixLinkTailView>(tail).SetLinkLength(static_cast<std::uint16_t>(record.linkTarget.size()));
    StoreUtf16Le(tail + stream::PosixLinkTailView::kSize, record.linkTarget);
    // the terminating zero is already there
  }
  return out;
}

// Fills the fixed fields only and checks none of them. DecodePosixTail needs the type set here.
PosixRecord DecodePosixHead(std::span<const std::uint8_t, kPosixHeadSize> bytes) {
  const stream::ConstPosixHeadView head(bytes);
  PosixRecord r;
  r.size = head.Size();
  r.type = head.Type();
  r.owner = head.Owner();
  r.group = head.Group();
  r.permissions = head.Permissions();
  return r;
}

// The lower bound keeps size minus the head from wrapping around.
bool IsPosixSizeAcceptable(std::uint32_t size) { return size >= kPosixHeadSize && size <= kPosixMaxSize; }

// Types without a tail accept any bytes unread. After false the record may be partly filled: a
// target with an inner zero is already stored.
bool DecodePosixTail(std::span<const std::uint8_t> tail, PosixRecord& record) {
  if (IsDevice(record.type)) {
    const auto device = Codec::ViewAt<stream::ConstPosixDeviceTailView>(tail);
    if (!device) return false;
    record.major = device->Major();
    record.minor = device->Minor();
    return true;
  }
  if (record.type == kSymLinkType) {
    const auto link = Codec::ViewAt<stream::ConstPosixLinkTailView>(tail);
    if (!link) return false;
    // Widened before the arithmetic: n = 65535 needs 131072 bytes, which 16 bits could not hold.
    const std::size_t n = link->LinkLength();
    // n characters and the terminating zero must lie inside the record.
    if (tail.size() < stream::PosixLinkTailView::kSize + 2 * (n + 1)) return false;
    record.linkTarget = LoadUtf16Le(tail.data() + stream::PosixLinkTailView::kSize, n);
    // A zero inside the target would cut it short when the link is made.
    return record.linkTarget.find(u'\0') == std::u16string::npos;
  }
  return true;
}

}  // namespace BackupCodec
