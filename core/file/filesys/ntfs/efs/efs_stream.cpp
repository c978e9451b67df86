/*
 * Decodes the $EFS value into key entries, decodes a decrypted key blob, and holds the resulting
 * key. ParseEfsStream checks the head and sends each array present through ParseArray and
 * ParseEntry, which reach the bytes through Field and its bounds check. Entries and FekView borrow
 * the caller's bytes, whereas Fek owns a copy and wipes it.
 */
#include "core/file/filesys/ntfs/efs/efs_stream.h"

#include <cstring>

#include "core/codec/ntfs/efs_codec.h"
#include "core/file/file.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/platform/crypto/crypt32.h"

namespace ntfs::efs {

namespace {

namespace layout = Codec::Ntfs::Efs;
static_assert(kFekBlobHeaderBytes == layout::FekBlobHeadView::kSize);
using Codec::ViewOver;

using filesys::Corrupted;

// [at, at + length) inside the value, in 64-bit arithmetic.
std::span<const std::uint8_t> Field(std::span<const std::uint8_t> value, std::uint64_t at, std::uint64_t length) {
  // The first test keeps the subtraction from wrapping, and no sum of `at` and `length` is formed
  // that could. With 100 bytes, at 90 and length 20, 20 exceeds the 10 left and raises.
  if (at > value.size() || length > value.size() - at) Corrupted(CORVANE_HERE);
  return value.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(length));
}

// The view of a record at `at` inside the value, checked to lie inside it.
template <typename View>
View At(std::span<const std::uint8_t> value, std::uint64_t at) {
  return ViewOver<View>(Field(value, at, View::kSize).data());
}

KeyEntry ParseEntry(std::span<const std::uint8_t> value, std::uint64_t entry) {
  const auto head = At<layout::ConstKeyEntryView>(value, entry);
  KeyEntry out;
  const std::uint64_t credential = entry + head.CredentialOffset();
  out.encryptedFek = Field(value, entry + head.EncryptedKeyOffset(), head.EncryptedKeyLength());
  const auto credentialHead = At<layout::ConstCredentialHeadView>(value, credential);
  out.credentialType = credentialHead.Type();
  if (out.credentialType == kCredentialCertThumbprint) {
    // Each offset counts from the structure that holds it. An entry at 0x60 with credential offset
    // 0x20 puts the credential at 0x80; a head offset of 0x10 then gives 0x90, and a thumbprint
    // offset of 0x18 gives 0xA8.
    const std::uint64_t header = credential + credentialHead.ThumbprintHeadOffset();
    const auto thumbprint = At<layout::ConstThumbprintHeadView>(value, header);
    out.thumbprint = Field(value, header + thumbprint.ThumbprintOffset(), thumbprint.ThumbprintLength());
  }
  return out;
}

std::vector<KeyEntry> ParseArray(std::span<const std::uint8_t> value, std::uint64_t array) {
  const std::uint32_t count = At<layout::ConstKeyArrayHeadView>(value, array).Count();
  // Nothing is reserved from `count`, which comes from disk: an inflated count just walks on until
  // a bounds check raises.
  std::vector<KeyEntry> entries;
  std::uint64_t entry = array + layout::KeyArrayHeadView::kSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t length = At<layout::ConstKeyEntryView>(value, entry).Length();
    // An entry shorter than its fixed fields would let the walk stand still.
    if (length < layout::KeyEntryView::kSize) Corrupted(CORVANE_HERE);
    (void)Field(value, entry, length);
    entries.push_back(ParseEntry(value, entry));
    entry += length;
  }
  return entries;
}

}  // namespace

EfsStream ParseEfsStream(std::span<const std::uint8_t> value) {
  if (value.size() < layout::StreamHeadView::kSize || value.size() > kMaxEfsStreamBytes) Corrupted(CORVANE_HERE);
  const auto head = ViewOver<layout::ConstStreamHeadView>(value.data());
  const std::uint32_t total = head.TotalLength();
  const std::uint32_t ddf = head.DdfOffset();
  const std::uint32_t drf = head.DrfOffset();
  // An offset of 0 means that the array is absent, which is allowed for one of the two but not for
  // both.
  if (total != value.size() || (ddf == 0 && drf == 0) || ddf >= total || drf >= total) Corrupted(CORVANE_HERE);
  EfsStream stream;
  stream.hasDdf = ddf != 0;
  stream.hasDrf = drf != 0;
  if (stream.hasDdf) stream.ddf = ParseArray(value, ddf);
  if (stream.hasDrf) stream.drf = ParseArray(value, drf);
  return stream;
}

FekView ParseFekBlob(std::span<const std::uint8_t> blob) {
  const auto head = Codec::ViewAt<layout::ConstFekBlobHeadView>(blob);
  if (!head) Corrupted(CORVANE_HERE);
  // A 48-byte blob passes only with a key length of 32, its size less the 16-byte header.
  if (head->KeyLength() != blob.size() - kFekBlobHeaderBytes) Corrupted(CORVANE_HERE);
  return {head->Algorithm(), blob.subspan(kFekBlobHeaderBytes)};
}

Fek::Fek(std::uint32_t algorithm, std::span<const std::uint8_t> key)
    : algorithm_(algorithm), key_(key.begin(), key.end()) {}

Fek::~Fek() { Wipe(); }

Fek::Fek(Fek&& other) noexcept : algorithm_(other.algorithm_), key_(std::move(other.key_)) { other.key_.clear(); }

Fek& Fek::operator=(Fek&& other) noexcept {
  if (this != &other) {
    // The old key is wiped before the move, which could otherwise free its buffer with the bytes
    // still in it. The self-check above keeps an object from wiping its own key.
    Wipe();
    algorithm_ = other.algorithm_;
    key_ = std::move(other.key_);
    other.key_.clear();
  }
  return *this;
}

void Fek::Wipe() {
  // Comes before clear(), after which the vector would be empty and there would be nothing left to
  // wipe.
  Platform::Crypto::WipeSecret(key_);
  key_.clear();
}

}  // namespace ntfs::efs
