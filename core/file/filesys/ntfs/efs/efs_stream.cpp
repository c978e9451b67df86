#include "core/file/filesys/ntfs/efs/efs_stream.h"

#include <cstring>

#include "core/codec/le.h"
#include "core/file/file.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/platform/crypto/crypt32.h"

namespace ntfs::efs {

namespace {

using Fdisk::Codec::LoadLe32;

// Header: total length at 0, array offsets at 64 (DDF) and 68 (DRF).
constexpr std::size_t kHeaderTotalLength = 0;
constexpr std::size_t kHeaderDdfOffset = 64;
constexpr std::size_t kHeaderDrfOffset = 68;
constexpr std::size_t kHeaderBytes = 72;
// Entry: its length at 0, credential header offset at 4, encrypted key length
// at 8 and offset at 12 (offsets from the entry's start).
constexpr std::size_t kEntryBytes = 16;
// Credential header: type at 8, thumbprint header offset at 16.
constexpr std::size_t kCredentialType = 8;
constexpr std::size_t kCredentialThumbprintHeader = 16;
constexpr std::size_t kCredentialBytes = 20;
// Thumbprint header: thumbprint offset at 0, its length at 4.
constexpr std::size_t kThumbprintHeaderBytes = 8;

using filesys::Corrupted;

// [at, at + length) inside the value, in 64-bit arithmetic.
std::span<const std::uint8_t> Field(std::span<const std::uint8_t> value, std::uint64_t at, std::uint64_t length) {
  if (at > value.size() || length > value.size() - at) Corrupted(CORVANE_HERE);
  return value.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(length));
}

std::uint32_t Word(std::span<const std::uint8_t> value, std::uint64_t at) { return LoadLe32(Field(value, at, 4).data()); }

KeyEntry ParseEntry(std::span<const std::uint8_t> value, std::uint64_t entry) {
  (void)Field(value, entry, kEntryBytes);
  KeyEntry out;
  const std::uint64_t credential = entry + Word(value, entry + 4);
  out.encryptedFek = Field(value, entry + Word(value, entry + 12), Word(value, entry + 8));
  (void)Field(value, credential, kCredentialBytes);
  out.credentialType = Word(value, credential + kCredentialType);
  if (out.credentialType == kCredentialCertThumbprint) {
    const std::uint64_t header = credential + Word(value, credential + kCredentialThumbprintHeader);
    (void)Field(value, header, kThumbprintHeaderBytes);
    out.thumbprint = Field(value, header + Word(value, header), Word(value, header + 4));
  }
  return out;
}

std::vector<KeyEntry> ParseArray(std::span<const std::uint8_t> value, std::uint64_t array) {
  const std::uint32_t count = Word(value, array);
  std::vector<KeyEntry> entries;
  std::uint64_t entry = array + 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t length = Word(value, entry);
    // An entry shorter than its fixed fields would let the walk stand still.
    if (length < kEntryBytes) Corrupted(CORVANE_HERE);
    (void)Field(value, entry, length);
    entries.push_back(ParseEntry(value, entry));
    entry += length;
  }
  return entries;
}

}  // namespace

EfsStream ParseEfsStream(std::span<const std::uint8_t> value) {
  if (value.size() < kHeaderBytes || value.size() > kMaxEfsStreamBytes) Corrupted(CORVANE_HERE);
  const std::uint32_t total = Word(value, kHeaderTotalLength);
  const std::uint32_t ddf = Word(value, kHeaderDdfOffset);
  const std::uint32_t drf = Word(value, kHeaderDrfOffset);
  if (total != value.size() || (ddf == 0 && drf == 0) || ddf >= total || drf >= total) Corrupted(CORVANE_HERE);
  EfsStream stream;
  stream.hasDdf = ddf != 0;
  stream.hasDrf = drf != 0;
  if (stream.hasDdf) stream.ddf = ParseArray(value, ddf);
  if (stream.hasDrf) stream.drf = ParseArray(value, drf);
  return stream;
}

FekView ParseFekBlob(std::span<const std::uint8_t> blob) {
  if (blob.size() < kFekBlobHeaderBytes) Corrupted(CORVANE_HERE);
  const std::uint32_t keyLength = LoadLe32(blob.data());
  if (keyLength != blob.size() - kFekBlobHeaderBytes) Corrupted(CORVANE_HERE);
  return {LoadLe32(blob.data() + 8), blob.subspan(kFekBlobHeaderBytes)};
}

Fek::Fek(std::uint32_t algorithm, std::span<const std::uint8_t> key)
    : algorithm_(algorithm), key_(key.begin(), key.end()) {}

Fek::~Fek() { Wipe(); }

Fek::Fek(Fek&& other) noexcept : algorithm_(other.algorithm_), key_(std::move(other.key_)) { other.key_.clear(); }

Fek& Fek::operator=(Fek&& other) noexcept {
  if (this != &other) {
    Wipe();
    algorithm_ = other.algorithm_;
    key_ = std::move(other.key_);
    other.key_.clear();
  }
  return *this;
}

void Fek::Wipe() {
  Platform::Crypto::WipeSecret(key_);
  key_.clear();
}

}  // namespace ntfs::efs
