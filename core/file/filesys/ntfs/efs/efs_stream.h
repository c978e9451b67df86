// The $EFS stream of an encrypted file and the file encryption key (FEK) it
// carries: the decoding of the stream's key fields (data-decryption and
// data-recovery arrays, their entries, credential and thumbprint headers) and
// of a decrypted key blob. Every count, offset and length is checked against
// the stream before it is used; a stream that breaks a rule is 0x4000D.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ntfs::efs {

// The largest $EFS value: the attribute-definition maximum of a
// $LOGGED_UTILITY_STREAM.
inline constexpr std::uint64_t kMaxEfsStreamBytes = 0x10000;
// The attribute that holds it: $LOGGED_UTILITY_STREAM named "$EFS".
inline constexpr std::uint32_t kLoggedUtilityStream = 0x100;
inline constexpr char16_t kEfsStreamName[] = u"$EFS";
// The only credential kind the driver can use: a certificate's SHA-1 thumbprint.
inline constexpr std::uint32_t kCredentialCertThumbprint = 3;
// A decrypted key blob: key length, a word, algorithm id, a word, then the key.
inline constexpr std::size_t kFekBlobHeaderBytes = 16;

// One entry of a data-decryption or data-recovery array; the spans point
// into the stream.
struct KeyEntry {
  std::uint32_t credentialType = 0;
  std::span<const std::uint8_t> thumbprint;  // empty unless a thumbprint credential
  std::span<const std::uint8_t> encryptedFek;
};

struct EfsStream {
  bool hasDdf = false;
  bool hasDrf = false;
  std::vector<KeyEntry> ddf;
  std::vector<KeyEntry> drf;
};

// Decodes the key fields of a whole $EFS value: its total length equals the
// value's size, the array offsets are not both 0 and each lies inside, every
// entry, header, thumbprint and encrypted key lies inside the value.
EfsStream ParseEfsStream(std::span<const std::uint8_t> value);

// The algorithm id and key of a decrypted key blob, which must be exactly the
// header and its key length long.
struct FekView {
  std::uint32_t algorithm = 0;
  std::span<const std::uint8_t> key;
};
FekView ParseFekBlob(std::span<const std::uint8_t> blob);

// A file encryption key as handed on; the key bytes are wiped on release.
class Fek {
 public:
  Fek() = default;
  Fek(std::uint32_t algorithm, std::span<const std::uint8_t> key);
  ~Fek();
  Fek(Fek&& other) noexcept;
  Fek& operator=(Fek&& other) noexcept;
  Fek(const Fek&) = delete;
  Fek& operator=(const Fek&) = delete;

  std::uint32_t Algorithm() const { return algorithm_; }
  std::span<const std::uint8_t> Key() const { return key_; }
  bool Empty() const { return key_.empty(); }

 private:
  void Wipe();
  std::uint32_t algorithm_ = 0;
  std::vector<std::uint8_t> key_;
};

}  // namespace ntfs::efs
