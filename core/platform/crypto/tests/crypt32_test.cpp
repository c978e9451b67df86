// The certificate and cryptography stand-in, checked against the openssl
// command: ciphertext made by `openssl enc` and `openssl pkeyutl` must come
// back as the plaintext, and every malformed request must fail with the
// system's code, never with a wrong result.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/crypto/crypt32.h"
#include "core/platform/system/modules.h"
#include "core/platform/system/win_error.h"
#include "testing/testkit.h"

namespace crypt32_test {

namespace fs = std::filesystem;
namespace c = Platform::Crypto;
using Bytes = std::vector<std::uint8_t>;

// Writes two lowercase digits per byte, high half first, so 0x0A becomes "0a". The kept leading
// zero makes the string exactly twice as long as the bytes, which the -K and -iv options of
// openssl need to rebuild the same key.
std::string Hex(const Bytes& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    static const char* digits = "0123456789abcdef";
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Lays out a key blob: type, version, two zero bytes, then algorithm and key length as 32-bit
// little-endian numbers, then the key itself from offset 12. For 3DES the algorithm 0x6603 becomes
// 03 66 00 00 and the length 24 becomes 18 00 00 00. The type can be overridden so that a test can
// build a blob of the wrong kind.
Bytes KeyBlob(std::uint32_t algorithm, const Bytes& key, std::uint8_t type = c::kPlainTextKeyBlob) {
  Bytes blob = {type, c::kCurBlobVersion, 0, 0};
  for (std::uint32_t v : {algorithm, static_cast<std::uint32_t>(key.size())})
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  blob.insert(blob.end(), key.begin(), key.end());
  return blob;
}

// Holds a provider for the length of a scope and checks its release as well. The checks are EXPECT
// because the ASSERT macros return from the function, which a constructor or destructor does not
// allow.
struct Provider {
  explicit Provider(std::uint32_t type) {
    EXPECT_TRUE(c::CryptAcquireContextA(&handle, nullptr, nullptr, type, c::kCryptVerifyContext));
  }
  ~Provider() { EXPECT_TRUE(c::CryptReleaseContext(handle, 0)); }
  c::ProviderHandle handle = 0;
};

TEST(Crypt32, ModuleOffersTheCertificateCalls) {
  Platform::ResetModulesForTesting();
  // The name is in capitals on purpose: the lookup has to find "crypt32.dll" whatever the case.
  Platform::ModuleHandle module = Platform::LoadLibrary(u"CRYPT32.DLL");
  ASSERT_NE(module, nullptr);
  for (const char* name : {"CertOpenSystemStoreA", "CertCloseStore", "CertFindCertificateInStore",
                           "CertFreeCertificateContext", "CryptAcquireCertificatePrivateKey"})
    EXPECT_NE(Platform::GetProcAddress(module, name), nullptr) << name;
  EXPECT_TRUE(Platform::FreeLibrary(module));
}

TEST(Crypt32, SymmetricDecryptionMatchesOpensslEnc) {
  testkit::TempDir dir;
  // 1024 is a multiple of both block sizes, 16 and 8, so the text can be encrypted without padding
  // and cut in two at 512.
  const Bytes plain = testkit::NoiseBytes(1024, 7);
  testkit::WriteFile(dir / "plain", plain.data(), plain.size());
  struct Case {
    std::uint32_t algorithm, provider;
    const char* cipher;
    std::size_t keyBytes, blockBytes;
  };
  for (const Case& k : {Case{c::kAlgAes256, c::kProvRsaAes, "aes-256-cbc", 32, 16},
                        Case{c::kAlg3Des, c::kProvRsaFull, "des-ede3-cbc", 24, 8}}) {
    SCOPED_TRACE(k.cipher);
    const Bytes key = testkit::NoiseBytes(k.keyBytes, 11), iv = testkit::NoiseBytes(k.blockBytes, 12);
    // -nopad keeps the ciphertext at 1024 bytes. CryptDecrypt does not strip padding for symmetric
    // keys, so a padded message would come back longer than the plaintext and the comparison would
    // fail.
    testkit::RunOk({"openssl", "enc", "-e", "-" + std::string(k.cipher), "-nopad", "-K", Hex(key), "-iv", Hex(iv),
                    "-in", (dir / "plain").string(), "-out", (dir / "cipher").string()});
    const Bytes cipher = testkit::ReadFile(dir / "cipher");
    Provider provider(k.provider);
    c::KeyHandle handle = 0;
    const Bytes blob = KeyBlob(k.algorithm, key);
    ASSERT_TRUE(c::CryptImportKey(provider.handle, blob.data(), static_cast<std::uint32_t>(blob.size()), 0, 0, &handle));
    ASSERT_TRUE(c::CryptSetKeyParam(handle, c::kKpIv, iv.data(), 0));
    // Two pieces chained, then the whole message again after the final one.
    Bytes out = cipher;
    // The first call passes final = 0, so the key must carry the last ciphertext block over to the
    // second call. If it started again from the IV, the block at offset 512 would come out wrong.
    std::uint32_t first = 512, second = 512;
    ASSERT_TRUE(c::CryptDecrypt(handle, 0, 0, 0, out.data(), &first));
    ASSERT_TRUE(c::CryptDecrypt(handle, 0, 1, 0, out.data() + 512, &second));
    EXPECT_EQ(out, plain);
    // No IV is set again before this pass. It succeeds only if the final call above put the key
    // back to the IV given by CryptSetKeyParam.
    out = cipher;
    std::uint32_t whole = 1024;
    ASSERT_TRUE(c::CryptDecrypt(handle, 0, 1, 0, out.data(), &whole));
    EXPECT_EQ(out, plain);
    // 13 is a whole number of blocks for neither cipher, so both cases must refuse it.
    std::uint32_t odd = 13;
    EXPECT_FALSE(c::CryptDecrypt(handle, 0, 1, 0, out.data(), &odd));
    EXPECT_EQ(Platform::GetLastError(), c::kNteBadData);
    EXPECT_TRUE(c::CryptDestroyKey(handle));
    // A released handle must be recognised as such: the second destroy reports an invalid handle
    // instead of releasing the key twice.
    EXPECT_FALSE(c::CryptDestroyKey(handle));
    EXPECT_EQ(Platform::GetLastError(), Platform::kErrorInvalidHandle);
  }
}

TEST(Crypt32, MalformedRequestsFailWithTheSystemCode) {
  Provider full(c::kProvRsaFull);
  struct Case {
    const char* what;
    Bytes blob;
    std::uint32_t code;
  };
  // The header still announces 24 key bytes but 23 follow, 35 bytes in all instead of 36. An
  // import that believed the header would read past the end of the blob.
  Bytes shortened = KeyBlob(c::kAlg3Des, Bytes(24, 1));
  shortened.pop_back();
  // Each blob has one main defect and names the code it must produce. The last one, Bytes(8, 8),
  // is eight bytes of value 8: its first byte is the plain-text type, but it ends before the key
  // length field.
  const std::vector<Case> cases = {
      {"AES in the plain RSA provider", KeyBlob(c::kAlgAes256, Bytes(32, 1)), c::kNteBadAlgId},
      {"3DES of 16 bytes", KeyBlob(c::kAlg3Des, Bytes(16, 1)), c::kNteBadLen},
      {"DESX of 24 bytes", KeyBlob(c::kAlgDesx, Bytes(24, 1)), c::kNteBadLen},
      {"unknown algorithm", KeyBlob(0x6602, Bytes(16, 1)), c::kNteBadAlgId},
      {"public-key blob", KeyBlob(c::kAlg3Des, Bytes(24, 1), 6), c::kNteBadType},
      {"key length past the blob", shortened, c::kNteBadData},
      {"header only", Bytes(8, 8), c::kNteBadData},
  };
  for (const Case& k : cases) {
    // Starts from a value other than 0, so the check below proves that the failing import cleared
    // the handle and did not just leave it alone.
    c::KeyHandle key = 7;
    EXPECT_FALSE(c::CryptImportKey(full.handle, k.blob.data(), static_cast<std::uint32_t>(k.blob.size()), 0, 0, &key))
        << k.what;
    EXPECT_EQ(Platform::GetLastError(), k.code) << k.what;
    EXPECT_EQ(key, 0u) << k.what;
  }
  c::ProviderHandle provider = 0;
  // A verify-only context has no stored keys, so naming a container together with that flag is
  // refused.
  EXPECT_FALSE(c::CryptAcquireContextA(&provider, "container", nullptr, c::kProvRsaFull, c::kCryptVerifyContext));
  EXPECT_EQ(Platform::GetLastError(), c::kNteBadFlags);
  EXPECT_FALSE(c::CryptAcquireContextA(&provider, nullptr, nullptr, 99, c::kCryptVerifyContext));
  EXPECT_EQ(Platform::GetLastError(), c::kNteBadProvType);
  EXPECT_EQ(c::CertOpenSystemStoreA(0, "ROOT"), nullptr);
}

TEST(Crypt32, StoreFindsTheCertificateAndItsKeyDecrypts) {
  testkit::TempDir dir;
  const fs::path key = dir / "k.pem", cert = dir / "c.pem", pfx = dir / "c.pfx";
  // -nodes leaves the private key file without a passphrase, so the later openssl commands run
  // without a prompt.
  testkit::RunOk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
                  cert.string(), "-subj", "/CN=store", "-days", "30"});
  testkit::RunOk({"openssl", "pkcs12", "-export", "-inkey", key.string(), "-in", cert.string(), "-out", pfx.string(),
                  "-passout", "pass:right"});
  const std::string fingerprint = testkit::RunOk({"openssl", "x509", "-in", cert.string(), "-noout", "-fingerprint",
                                                  "-sha1"});
  Bytes sha1;
  // The digest follows the '=' as pairs of hex digits with a colon between them, so each step of 3
  // passes one pair and its colon. The bound i + 1 keeps a trailing newline from being taken for
  // another pair.
  for (std::size_t i = fingerprint.find('=') + 1; i + 1 < fingerprint.size(); i += 3)
    sha1.push_back(static_cast<std::uint8_t>(std::stoul(fingerprint.substr(i, 2), nullptr, 16)));
  // Has to stop the test here: the hash blobs below state a size of 20 and point straight into
  // this buffer.
  ASSERT_EQ(sha1.size(), 20u);
  const Bytes secret = testkit::NoiseBytes(48, 3);
  testkit::WriteFile(dir / "secret", secret.data(), secret.size());
  testkit::RunOk({"openssl", "pkeyutl", "-encrypt", "-certin", "-inkey", cert.string(), "-pkeyopt",
                  "rsa_padding_mode:pkcs1", "-in", (dir / "secret").string(), "-out", (dir / "wrapped").string()});
  Bytes wrapped = testkit::ReadFile(dir / "wrapped");
  // openssl writes the RSA result with the highest byte first, while CryptDecrypt takes it lowest
  // byte first.
  std::reverse(wrapped.begin(), wrapped.end());  // the system's byte order

  // The store outlives a single test, so it is emptied here and again at the end to keep
  // certificates from leaking between tests.
  c::ClearMyStore();
  const Bytes p12 = testkit::ReadFile(pfx);
  // Neither a wrong password nor a file cut in half may open. The search further down then works
  // on the one certificate added by the good call.
  EXPECT_FALSE(c::AddPkcs12ToMyStore(p12, "wrong"));
  EXPECT_FALSE(c::AddPkcs12ToMyStore(std::span(p12).first(p12.size() / 2), "right"));
  ASSERT_TRUE(c::AddPkcs12ToMyStore(p12, "right"));

  c::StoreHandle store = c::CertOpenSystemStoreA(0, "my");
  ASSERT_NE(store, nullptr);
  // One flipped bit gives a digest of the right length that matches nothing, so the search must
  // compare the bytes and not merely return the first certificate.
  Bytes other = sha1;
  other[0] ^= 1;
  const c::HashBlob miss{20, other.data()}, hit{20, sha1.data()};
  const std::uint32_t encoding = c::kX509AsnEncoding | c::kPkcs7AsnEncoding;
  EXPECT_EQ(c::CertFindCertificateInStore(store, encoding, 0, c::kCertFindSha1Hash, &miss, nullptr), nullptr);
  EXPECT_EQ(Platform::GetLastError(), c::kCryptENotFound);
  const c::CertContext* found = c::CertFindCertificateInStore(store, encoding, 0, c::kCertFindSha1Hash, &hit, nullptr);
  ASSERT_NE(found, nullptr);
  c::ProviderHandle provider = 0;
  std::uint32_t keyKind = 0;
  c::Bool mustFree = 0;
  ASSERT_TRUE(c::CryptAcquireCertificatePrivateKey(found, c::kCryptAcquireCompareKeyFlag, nullptr, &provider, &keyKind,
                                                    &mustFree));
  EXPECT_EQ(keyKind, c::kAtKeyExchange);
  EXPECT_TRUE(mustFree);
  c::KeyHandle rsa = 0;
  ASSERT_TRUE(c::CryptGetUserKey(provider, keyKind, &rsa));
  // Decryption overwrites its buffer, so it works on a copy and leaves the ciphertext for the
  // refusal below. The length goes in as 256, the size of a 2048-bit modulus, and comes out as 48.
  Bytes data = wrapped;
  std::uint32_t length = static_cast<std::uint32_t>(data.size());
  ASSERT_TRUE(c::CryptDecrypt(rsa, 0, 1, 0, data.data(), &length));
  data.resize(length);
  EXPECT_EQ(data, secret);
  // A ciphertext that is not one modulus long is refused before any use.
  data = wrapped;
  length = static_cast<std::uint32_t>(data.size() - 1);
  EXPECT_FALSE(c::CryptDecrypt(rsa, 0, 1, 0, data.data(), &length));
  EXPECT_EQ(Platform::GetLastError(), c::kNteBadData);
  // Handles go back in the reverse order of their making: key before provider, certificate before
  // store. The provider is released here because mustFree came back true.
  EXPECT_TRUE(c::CryptDestroyKey(rsa));
  EXPECT_TRUE(c::CryptReleaseContext(provider, 0));
  EXPECT_TRUE(c::CertFreeCertificateContext(found));
  EXPECT_TRUE(c::CertCloseStore(store, 0));
  c::ClearMyStore();
}

}  // namespace crypt32_test
