/*
 * Serves reads of an encrypted attribute as plaintext and refuses changes to it. Read and
 * ReadNoCache both end in ReadDecrypted, which sets up the key on first use, splits the range at
 * sector borders and passes whole sectors to ReadPlainSectors. That fetches ciphertext through
 * ReadSectors, decrypts it in place with DecryptData and zeroes what lies past the initialized
 * data. LazyInitFek must have filled provider_, key_ and ivSeed_ before any decryption; they are
 * then reused by later reads.
 */
#include "core/file/filesys/ntfs/efs/encrypted_attribute.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "core/codec/ntfs/efs_codec.h"
#include "core/file/file.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "core/platform/system/win_error.h"

namespace ntfs {

namespace crypto = Platform::Crypto;

namespace {

// The file-layer error with the system's code of the failed call behind it.
[[noreturn]] void RaiseWithSystemCode(const Common::ErrorLocation& where, Common::MessageId id, std::uint32_t code) {
  Common::Error error = filesys::MakeError(where, id);
  error.AddWindowsError(static_cast<std::int32_t>(code));
  throw error;
}

}  // namespace

EncryptedAttribute::EncryptedAttribute(NTFSDriver& driver, BaseFileRecord& record, std::span<std::uint8_t> attribute)
    : NonresAttribute(driver, record, attribute) {}

EncryptedAttribute::~EncryptedAttribute() {
  // Handles this object made: their release cannot fail in a way to report.
  if (key_) (void)crypto::CryptDestroyKey(key_);
  // The key was imported into this provider, so it is destroyed before the provider is released.
  if (provider_) (void)crypto::CryptReleaseContext(provider_, 0);
}

void EncryptedAttribute::GetPhysLocation(std::uint64_t, std::uint64_t&, std::uint64_t&) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}

std::uint64_t EncryptedAttribute::Write(std::uint64_t, std::uint64_t, const void*) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}

std::uint64_t EncryptedAttribute::WriteNoCache(std::uint64_t, std::uint64_t, const void*) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}

std::uint64_t EncryptedAttribute::SetSize(std::uint64_t size, bool) {
  if (size != Size()) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  return size;
}

std::uint64_t EncryptedAttribute::Read(std::uint64_t offset, std::uint64_t length, void* buffer) {
  return ReadDecrypted(offset, length, static_cast<std::uint8_t*>(buffer), false);
}

std::uint64_t EncryptedAttribute::ReadNoCache(std::uint64_t offset, std::uint64_t length, void* buffer) {
  const std::uint32_t sector = driver_.SectorSize();
  if (offset % sector != 0 || length % sector != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  return ReadDecrypted(offset, length, static_cast<std::uint8_t*>(buffer), true);
}

bool EncryptedAttribute::LazyInitFek(const efs::Fek& fek) {
  // Provider and key are guarded separately: if the import fails, the provider stays and a later
  // call repeats only the import.
  if (!provider_) {
    std::uint32_t type = 0;
    std::array<std::uint64_t, 2> seed{};
    switch (fek.Algorithm()) {
      case crypto::kAlg3Des:
      case crypto::kAlgDesx:
        type = crypto::kProvRsaFull;
        seed = {kDesIvSeed, 0};
        break;
      case crypto::kAlgAes256:
        type = crypto::kProvRsaAes;
        seed = kAesIvSeed;
        break;
      default:
        filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
    }
    // The member is set only after success, so the destructor has no failed handle to release.
    crypto::ProviderHandle provider = 0;
    if (!crypto::CryptAcquireContextA(&provider, nullptr, nullptr, type, crypto::kCryptVerifyContext))
      RaiseWithSystemCode(CORVANE_HERE, Msg::Id::FileNotFound, Platform::GetLastError());
    provider_ = provider;
    ivSeed_ = seed;
  }
  if (!key_) {
    const std::span<const std::uint8_t> bytes = fek.Key();
    // Keeps the head plus the key within 32 bits, so the casts of both lengths below lose nothing.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max() - Codec::Ntfs::Efs::PlainKeyBlobHeadView::kSize)
      filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    // The plain-text key blob: its head, then the key.
    using KeyBlobHead = Codec::Ntfs::Efs::PlainKeyBlobHeadView;
    std::vector<std::uint8_t> blob(KeyBlobHead::kSize + bytes.size());
    const auto head = Codec::ViewOver<KeyBlobHead>(blob.data());
    head.SetBlobType(crypto::kPlainTextKeyBlob);
    head.SetVersion(crypto::kCurBlobVersion);
    head.SetAlgorithm(fek.Algorithm());
    head.SetKeyLength(static_cast<std::uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), blob.begin() + KeyBlobHead::kSize);
    crypto::KeyHandle key = 0;
    const bool imported =
        crypto::CryptImportKey(provider_, blob.data(), static_cast<std::uint32_t>(blob.size()), 0, 0, &key) != 0;
    // Saved at once, since later calls may replace the thread's last error. The wipe can then run
    // before the raise, whether or not the import worked.
    const std::uint32_t code = Platform::GetLastError();
    crypto::WipeSecret(blob);
    if (!imported) RaiseWithSystemCode(CORVANE_HERE, Msg::Id::FileAccessDenied, code);
    key_ = key;
  }
  return provider_ != 0 && key_ != 0;
}

void EncryptedAttribute::DecryptData(std::uint64_t position, std::uint8_t* buffer, std::uint64_t length) {
  // `length` must be a multiple of 512, because each pass decrypts a full unit and a shorter rest
  // would run past the buffer.
  for (std::uint64_t done = 0; done < length; done += kEfsUnitBytes) {
    const std::uint64_t p = position + done;
    std::array<std::uint8_t, Codec::Ntfs::Efs::UnitIvView::kSize> iv{};
    const Codec::Ntfs::Efs::UnitIvView unitIv(iv);
    // With position 1024, the second pass has p = 1536 and adds 1536 to both seed halves. As the
    // IV depends only on the position, a read can start at any unit.
    unitIv.SetLow(ivSeed_[0] + p);
    unitIv.SetHigh(ivSeed_[1] + p);
    if (!crypto::CryptSetKeyParam(key_, crypto::kKpIv, iv.data(), 0))
      RaiseWithSystemCode(CORVANE_HERE, Msg::Id::FileAccessDenied, Platform::GetLastError());
    std::uint32_t n = kEfsUnitBytes;
    // The final flag makes the provider look for padding, which a unit of file data does not
    // carry. A bad-data error is therefore expected here and not treated as a failure in itself.
    if (!crypto::CryptDecrypt(key_, 0, 1, 0, buffer + done, &n)) {
      const std::uint32_t code = Platform::GetLastError();
      if (code != 0 && code != crypto::kNteBadData) RaiseWithSystemCode(CORVANE_HERE, Msg::Id::FileDecryptError, code);
      // A padding complaint still leaves a whole unit of plaintext.
      if (n != kEfsUnitBytes) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    }
  }
}

std::uint64_t EncryptedAttribute::ReadSectors(std::uint64_t offset, std::uint64_t length, std::uint8_t* buffer,
                                              bool uncached) {
  (void)uncached;  // the non-resident reader serves both through the sector cache
  if (length == 0) return 0;
  // The plain reader's Read, not ReadNoCache: that one calls the virtual Read,
  // which would land back here.
  if (NonresAttribute::Read(offset, length, buffer) < length) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  // The sector holding the end of the initialized data is stored whole.
  const std::uint64_t sector = driver_.SectorSize();
  const std::uint64_t inited = InitedSize();
  const std::uint64_t last = inited - inited % sector;
  // Zeros in place of the stored ciphertext would spoil the decryption of the last initialized
  // bytes. With 512-byte sectors and 1300 bytes initialized, `last` is 1024, so a read of [512,
  // 1536) fetches that sector again from the device.
  if (inited % sector != 0 && last >= offset && last - offset < length) {
    const std::uint64_t clusterBytes = driver_.ClusterBytes();
    NonresAttribute* extent = nullptr;
    std::size_t index = 0;
    if (!FindVcn(last / clusterBytes, extent, index)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    const Run& run = extent->Runs().Runs()[index];
    // A sparse run has no clusters on the device, so what the plain read delivered stays.
    if (!run.IsSparse()) {
      // With 4096-byte clusters, `last` at 9216 lies in cluster 2, 1024 bytes in; for a run
      // starting at cluster 1 that is 4096 + 1024 = 5120.
      const std::uint64_t inRun = (last / clusterBytes - run.vcn) * clusterBytes + last % clusterBytes;
      ReadClusters(run.lcn, inRun, sector, buffer + (last - offset));
    }
  }
  return length;
}

void EncryptedAttribute::ReadPlainSectors(std::uint64_t position, std::uint64_t bytes, std::uint8_t* out,
                                          bool uncached) {
  (void)ReadSectors(position, bytes, out, uncached);  // whole or raised
  DecryptData(position, out, bytes);
  // Past the initialized data the file reads as zeros, as a plain file does.
  const std::uint64_t inited = InitedSize();
  // Must follow decryption, which turns the zeros of uninitialized sectors into noise. For
  // position 1024, 512 bytes and 1300 initialized, the last 236 bytes, from out + 276 on, are
  // cleared.
  if (position + bytes > inited) {
    const std::uint64_t from = std::max(position, inited);
    std::memset(out + (from - position), 0, position + bytes - from);
  }
}

std::uint64_t EncryptedAttribute::ReadDecrypted(std::uint64_t offset, std::uint64_t length, std::uint8_t* buffer,
                                                bool uncached) {
  // Key setup comes before the range checks, so even an empty read raises when the user cannot
  // open the file.
  if (!efsData_) efsData_ = std::make_unique<EFSDataImpl>(record_);
  if (!keyReady_) {
    const efs::Fek fek = efsData_->GetUserFek();
    // If either step raises, keyReady_ stays false and the next read starts over. The local key is
    // wiped when this block ends.
    keyReady_ = LazyInitFek(fek);
  }
  const std::uint64_t size = Size();
  if (length == 0 || buffer == nullptr || offset >= size) return 0;
  length = std::min(length, size - offset);
  const std::uint64_t sector = driver_.SectorSize();
  // Sectors are whole 512-byte units: the unit's IV needs its own position.
  if (sector % kEfsUnitBytes != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  const std::uint64_t end = offset + length;
  const std::uint64_t tailFrom = end - end % sector;
  // Rounding up to a sector border below must not wrap.
  if (offset > std::numeric_limits<std::uint64_t>::max() - sector) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  // With 512-byte sectors, offset 700 and length 1000, headEnd is 1024 and tailFrom 1536. The head
  // gives 324 bytes, the middle 512 and the tail 164, together 1000.
  const std::uint64_t headEnd = (offset + sector - 1) / sector * sector;
  std::vector<std::uint8_t> one;
  if (offset < headEnd || tailFrom < end) one.resize(sector);
  if (offset < headEnd) {
    ReadPlainSectors(headEnd - sector, sector, one.data(), uncached);
    // The minimum matters when the range ends inside its first sector: offset 100 and length 50
    // copy 50 bytes, not 412.
    std::memcpy(buffer, one.data() + (offset - (headEnd - sector)), std::min(length, headEnd - offset));
  }
  // Whole sectors are decrypted directly in the caller's buffer, without a detour through `one`.
  if (headEnd < tailFrom) ReadPlainSectors(headEnd, tailFrom - headEnd, buffer + (headEnd - offset), uncached);
  // For a range inside one sector, such as offset 100 and length 50, tailFrom is 0 and headEnd
  // 512. The head has already delivered everything, and the second test keeps the tail from
  // copying in front of the buffer.
  if (tailFrom < end && tailFrom >= headEnd) {
    ReadPlainSectors(tailFrom, sector, one.data(), uncached);
    std::memcpy(buffer + (tailFrom - offset), one.data(), end - tailFrom);
  }
  return length;
}

}  // namespace ntfs
