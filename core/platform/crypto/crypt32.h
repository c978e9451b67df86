// Stand-in for the system's certificate and cryptography calls that the NTFS
// driver uses to open encrypted files: the current user's "MY" certificate
// store, a certificate's private key, RSA key-exchange decryption (the
// little-endian ciphertext the system stores), and plain-text symmetric keys
// (3DES, DESX, AES-256) in CBC mode with an explicit IV. Everything runs over
// OpenSSL in a library context of its own.
//
// The "MY" store is held in memory. A normal run leaves it empty, so every
// encrypted file answers "access denied"; tests fill it from a PKCS#12 file
// or PEM text. Key material lives only inside the handles, is never logged,
// and is wiped when its handle is released.
//
// The functions keep the system's calling shape (BOOL results, the reason in
// the thread's last error) because the driver finds them by name through the
// module stand-in ("crypt32.dll") and calls them as the system's would be.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/system/modules.h"

namespace Platform::Crypto {

using Bool = int;
using ProviderHandle = std::uintptr_t;
using KeyHandle = std::uintptr_t;
using HashHandle = std::uintptr_t;
struct CertStore;
using StoreHandle = CertStore*;

// A certificate handed out by a store; freed with CertFreeCertificateContext.
struct CertContext {
  std::uint32_t encodingType = 0;
  const std::uint8_t* encoded = nullptr;  // DER
  std::uint32_t encodedSize = 0;
};

struct HashBlob {
  std::uint32_t size = 0;
  const std::uint8_t* data = nullptr;
};

// Provider types and acquire flags.
inline constexpr std::uint32_t kProvRsaFull = 1;
inline constexpr std::uint32_t kProvRsaAes = 24;
inline constexpr std::uint32_t kCryptVerifyContext = 0xF0000000;
// Certificate encodings, find types and private-key flags.
inline constexpr std::uint32_t kX509AsnEncoding = 0x00000001;
inline constexpr std::uint32_t kPkcs7AsnEncoding = 0x00010000;
inline constexpr std::uint32_t kCertFindSha1Hash = 0x00010000;
inline constexpr std::uint32_t kCryptAcquireCompareKeyFlag = 0x4;
inline constexpr std::uint32_t kAtKeyExchange = 1;
// Key parameters and key blobs.
inline constexpr std::uint32_t kKpIv = 1;
inline constexpr std::uint8_t kPlainTextKeyBlob = 8;
inline constexpr std::uint8_t kCurBlobVersion = 2;
inline constexpr std::size_t kBlobHeaderBytes = 8;
// Algorithm ids.
inline constexpr std::uint32_t kAlg3Des = 0x6603;
inline constexpr std::uint32_t kAlgDesx = 0x6604;
inline constexpr std::uint32_t kAlgAes256 = 0x6610;
// Error codes the calls leave in the last error.
inline constexpr std::uint32_t kNteBadKey = 0x80090003;
inline constexpr std::uint32_t kNteBadLen = 0x80090004;
inline constexpr std::uint32_t kNteBadData = 0x80090005;
inline constexpr std::uint32_t kNteBadAlgId = 0x80090008;
inline constexpr std::uint32_t kNteBadFlags = 0x80090009;
inline constexpr std::uint32_t kNteBadType = 0x8009000A;
inline constexpr std::uint32_t kNteBadKeyState = 0x8009000B;
inline constexpr std::uint32_t kNteNoKey = 0x8009000D;
inline constexpr std::uint32_t kNteBadProvType = 0x80090014;
inline constexpr std::uint32_t kNteFail = 0x80090020;
inline constexpr std::uint32_t kCryptENotFound = 0x80092004;
inline constexpr std::uint32_t kErrorFileNotFound = 2;

// --- the calls, in the system's shape -------------------------------------
Bool CryptAcquireContextA(ProviderHandle* provider, const char* container, const char* providerName,
                          std::uint32_t providerType, std::uint32_t flags);
Bool CryptReleaseContext(ProviderHandle provider, std::uint32_t flags);
Bool CryptImportKey(ProviderHandle provider, const std::uint8_t* blob, std::uint32_t blobSize, KeyHandle publicKey,
                    std::uint32_t flags, KeyHandle* key);
Bool CryptSetKeyParam(KeyHandle key, std::uint32_t parameter, const std::uint8_t* data, std::uint32_t flags);
// Symmetric keys decrypt whole blocks in place and never strip padding; RSA
// key-exchange keys take the little-endian ciphertext and strip PKCS #1 v1.5
// padding. `*length` is the data's length on entry and the result's on exit.
Bool CryptDecrypt(KeyHandle key, HashHandle hash, Bool final, std::uint32_t flags, std::uint8_t* data,
                  std::uint32_t* length);
Bool CryptDestroyKey(KeyHandle key);
Bool CryptGetUserKey(ProviderHandle provider, std::uint32_t keyKind, KeyHandle* key);

StoreHandle CertOpenSystemStoreA(ProviderHandle provider, const char* storeName);
Bool CertCloseStore(StoreHandle store, std::uint32_t flags);
const CertContext* CertFindCertificateInStore(StoreHandle store, std::uint32_t encodingType, std::uint32_t findFlags,
                                              std::uint32_t findType, const void* findParameter,
                                              const CertContext* previous);
Bool CertFreeCertificateContext(const CertContext* certificate);
Bool CryptAcquireCertificatePrivateKey(const CertContext* certificate, std::uint32_t flags, void* parameters,
                                       ProviderHandle* provider, std::uint32_t* keyKind, Bool* callerMustFree);

// Function-pointer types for callers that look the calls up by name.
using CertOpenSystemStoreAFn = decltype(&CertOpenSystemStoreA);
using CertCloseStoreFn = decltype(&CertCloseStore);
using CertFindCertificateInStoreFn = decltype(&CertFindCertificateInStore);
using CertFreeCertificateContextFn = decltype(&CertFreeCertificateContext);
using CryptAcquireCertificatePrivateKeyFn = decltype(&CryptAcquireCertificatePrivateKey);

// The named procedures of the "crypt32.dll" module.
std::vector<std::pair<std::string, Proc>> Crypt32Procedures();

// --- the "MY" store --------------------------------------------------------
// Adds the certificate and private key of a PKCS#12 file; false (nothing
// added) when it does not open with the password or lacks either part.
bool AddPkcs12ToMyStore(std::span<const std::uint8_t> pkcs12, std::string_view password);
// Adds a certificate and its private key from PEM text (both in one text).
bool AddPemToMyStore(std::string_view pem);
void ClearMyStore();

// Overwrites key material in a way the compiler keeps.
void WipeSecret(std::span<std::uint8_t> bytes);

}  // namespace Platform::Crypto
