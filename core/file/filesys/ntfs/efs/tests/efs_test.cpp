// Encrypted files on a volume made by mkntfs: the test encrypts a file with
// OpenSSL (a generated key, one IV per 512-byte unit), puts the ciphertext
// and its $EFS stream on the volume with ntfscp, sets the encrypted flags in
// the record, and then ntfsdecrypt (with the certificate's PKCS #12 file)
// and the driver must both give back the plaintext byte for byte.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/le.h"
#include "core/codec/ntfs/efs_codec.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/common/trace.h"
#include "core/file/file.h"
#include "core/file/filesys/ntfs/efs/efs_stream.h"
#include "core/file/filesys/ntfs/efs/encrypted_attribute.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_backup.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "core/platform/crypto/crypt32.h"
#include "core/platform/system/modules.h"
#include "testing/image_disk.h"
#include "testing/ntfs_images.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"
#include "testing/trace_recorder.h"
#include "testing/win_streams.h"

namespace efs_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testkit::ThrownCode;
namespace Efs = Codec::Ntfs::Efs;

// The view of record View over `bytes` from `at`; the caller has sized them.
template <class View>
View At(Bytes& bytes, std::size_t at = 0) {
  return Codec::ViewOver<View>(bytes.data() + at);
}

constexpr const char* kPassword = "efs-test";
// ntfsdecrypt cuts the last character of every extended-key-usage OID it
// reads before it compares: each certificate carries the true OID and one
// with a digit more, which that reader then takes for the true one.
constexpr const char* kDdfUsage = "extendedKeyUsage=1.3.6.1.4.1.311.10.3.4,1.3.6.1.4.1.311.10.3.40";
constexpr const char* kDrfUsage = "extendedKeyUsage=1.3.6.1.4.1.311.10.3.4.1,1.3.6.1.4.1.311.10.3.4.10";

struct Certificate {
  fs::path pfx;
  Bytes der;
  Bytes sha1;
  Bytes privateDer;  // PKCS #8, for the look for leaked key bytes
  std::shared_ptr<EVP_PKEY> publicKey;
};

Certificate MakeCertificate(const fs::path& dir, const std::string& name, const char* usage) {
  const fs::path key = dir / (name + ".key"), cert = dir / (name + ".pem");
  Certificate c;
  c.pfx = dir / (name + ".pfx");
  testkit::RunOk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
                  cert.string(), "-subj", "/CN=" + name, "-days", "3650", "-addext", usage});
  testkit::RunOk({"openssl", "pkcs12", "-export", "-inkey", key.string(), "-in", cert.string(), "-out",
                  c.pfx.string(), "-passout", std::string("pass:") + kPassword});
  const Bytes pem = testkit::ReadFile(cert);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(x509, nullptr);
  const int n = i2d_X509(x509, nullptr);
  c.der.resize(static_cast<std::size_t>(n));
  std::uint8_t* out = c.der.data();
  i2d_X509(x509, &out);
  c.publicKey.reset(X509_get_pubkey(x509), EVP_PKEY_free);
  X509_free(x509);
  c.sha1.resize(20);
  unsigned int digest = 0;
  EVP_Digest(c.der.data(), c.der.size(), c.sha1.data(), &digest, EVP_sha1(), nullptr);
  const Bytes keyPem = testkit::ReadFile(key);
  bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* priv = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(priv, &der);
  c.privateDer.assign(der, der + len);
  OPENSSL_free(der);
  EVP_PKEY_free(priv);
  return c;
}

// The key blob as the file system keeps it, RSA-encrypted for `to` and
// stored least significant byte first.
Bytes EncryptFek(const Certificate& to, std::uint32_t algorithm, const Bytes& key) {
  Bytes blob(Efs::FekBlobHeadView::kSize + key.size());
  At<Efs::FekBlobHeadView>(blob).SetKeyLength(static_cast<std::uint32_t>(key.size()));
  At<Efs::FekBlobHeadView>(blob).SetAlgorithm(algorithm);
  std::copy(key.begin(), key.end(), blob.begin() + Efs::FekBlobHeadView::kSize);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(to.publicKey.get(), nullptr);
  std::size_t n = 0;
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, nullptr, &n, blob.data(), blob.size()), 1);
  Bytes out(n);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &n, blob.data(), blob.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  std::reverse(out.begin(), out.end());
  return out;
}

// One data-decryption or recovery entry with a thumbprint credential.
Bytes KeyEntryBytes(const Bytes& thumbprint, const Bytes& encryptedFek) {
  // The thumbprint's head takes 20 bytes, the credential head 28 and the
  // entry's 20: each is followed by what it points at.
  constexpr std::uint32_t kThumbHeadBytes = 20, kCredentialBytes = 28, kEntryBytes = 20;
  Bytes thumbHeader(kThumbHeadBytes);
  At<Efs::ThumbprintHeadView>(thumbHeader).SetThumbprintOffset(kThumbHeadBytes);
  At<Efs::ThumbprintHeadView>(thumbHeader).SetThumbprintLength(static_cast<std::uint32_t>(thumbprint.size()));
  thumbHeader.insert(thumbHeader.end(), thumbprint.begin(), thumbprint.end());
  Bytes credential(kCredentialBytes);
  const auto head = At<Efs::CredentialHeadView>(credential);
  head.SetLength(static_cast<std::uint32_t>(kCredentialBytes + thumbHeader.size()));
  head.SetType(3);  // a certificate thumbprint
  head.SetThumbprintHeadLength(static_cast<std::uint32_t>(thumbHeader.size()));
  head.SetThumbprintHeadOffset(kCredentialBytes);
  credential.insert(credential.end(), thumbHeader.begin(), thumbHeader.end());
  Bytes entry(kEntryBytes);
  entry.insert(entry.end(), credential.begin(), credential.end());
  entry.insert(entry.end(), encryptedFek.begin(), encryptedFek.end());
  const auto e = At<Efs::KeyEntryView>(entry);
  e.SetLength(static_cast<std::uint32_t>(entry.size()));
  e.SetCredentialOffset(kEntryBytes);
  e.SetEncryptedKeyLength(static_cast<std::uint32_t>(encryptedFek.size()));
  e.SetEncryptedKeyOffset(static_cast<std::uint32_t>(kEntryBytes + credential.size()));
  return entry;
}

// A whole $EFS value: header, the DDF array, then the DRF array (each left
// out when it has no entries).
Bytes EfsStreamBytes(const std::vector<Bytes>& ddf, const std::vector<Bytes>& drf) {
  Bytes out(76);  // the head and 4 bytes the format leaves zero
  // Appends an array and answers where it starts (0 for none).
  auto array = [&](const std::vector<Bytes>& entries) -> std::uint32_t {
    if (entries.empty()) return 0;
    const auto at = static_cast<std::uint32_t>(out.size());
    Bytes count(Efs::KeyArrayHeadView::kSize);
    At<Efs::KeyArrayHeadView>(count).SetCount(static_cast<std::uint32_t>(entries.size()));
    out.insert(out.end(), count.begin(), count.end());
    for (const Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
    return at;
  };
  const std::uint32_t ddfAt = array(ddf);
  const std::uint32_t drfAt = array(drf);
  const auto head = At<Efs::StreamHeadView>(out);
  head.SetVersion(2);
  head.SetDdfOffset(ddfAt);
  head.SetDrfOffset(drfAt);
  head.SetTotalLength(static_cast<std::uint32_t>(out.size()));
  return out;
}

std::shared_ptr<EVP_CIPHER_CTX> CipherContext() { return {EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free}; }

// Encrypts 512-byte units (the last one padded with zeros) the way the
// file-encryption format does: CBC, the IV the seed plus the unit's position.
Bytes EncryptUnits(std::uint32_t algorithm, const Bytes& key, Bytes data) {
  data.resize((data.size() + 511) / 512 * 512);
  for (std::size_t p = 0; p < data.size(); p += 512) {
    std::array<std::uint8_t, Efs::UnitIvView::kSize> iv{};
    const bool aes = algorithm == Platform::Crypto::kAlgAes256;
    const auto unitIv = Codec::ViewOver<Efs::UnitIvView>(iv.data());
    unitIv.SetLow((aes ? ntfs::kAesIvSeed[0] : ntfs::kDesIvSeed) + p);
    unitIv.SetHigh((aes ? ntfs::kAesIvSeed[1] : 0) + p);
    auto ctx = CipherContext();
    int n = 0;
    if (algorithm == Platform::Crypto::kAlgDesx) {
      // DESX as the format keys it: the DES key and the whitening values
      // come from MD5 over the key and two salts; each block is
      // output-whitening ^ DES-decrypt(plain ^ input-whitening ^ previous).
      static constexpr std::uint8_t kSalts[2][12] = {
          {0x44, 0x61, 0x6e, 0x20, 0x53, 0x69, 0x6d, 0x6f, 0x6e, 0x20, 0x20, 0x00},
          {0x53, 0x63, 0x6f, 0x74, 0x74, 0x20, 0x46, 0x69, 0x65, 0x6c, 0x64, 0x00}};
      std::array<std::array<std::uint8_t, 16>, 2> md{};
      for (int i = 0; i < 2; ++i) {
        Bytes in(key.begin(), key.begin() + 16);
        in.insert(in.end(), kSalts[i], kSalts[i] + 12);
        unsigned int m = 0;
        EVP_Digest(in.data(), in.size(), md[i].data(), &m, EVP_md5(), nullptr);
      }
      std::array<std::uint8_t, 24> des{};
      for (int i = 0; i < 4; ++i) {
        des[i] = md[0][i] ^ md[0][4 + i];
        des[4 + i] = md[0][8 + i] ^ md[0][12 + i];
      }
      std::copy(des.begin(), des.begin() + 8, des.begin() + 8);  // k, k, k: single DES
      std::copy(des.begin(), des.begin() + 8, des.begin() + 16);
      EXPECT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, des.data(), nullptr), 1);
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
      std::array<std::uint8_t, 8> previous{};
      std::copy(iv.begin(), iv.begin() + 8, previous.begin());
      for (std::size_t b = p; b < p + 512; b += 8) {
        std::array<std::uint8_t, 8> x{};
        for (int i = 0; i < 8; ++i) x[i] = data[b + i] ^ md[1][8 + i] ^ previous[i];
        EXPECT_EQ(EVP_DecryptUpdate(ctx.get(), data.data() + b, &n, x.data(), 8), 1);
        for (int i = 0; i < 8; ++i) data[b + i] ^= md[1][i];
        std::copy(data.begin() + b, data.begin() + b + 8, previous.begin());
      }
      continue;
    }
    const EVP_CIPHER* cipher = algorithm == Platform::Crypto::kAlgAes256 ? EVP_aes_256_cbc() : EVP_des_ede3_cbc();
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), data.data() + p, &n, data.data() + p, 512), 1);
  }
  return data;
}

struct EncryptedFile {
  std::string name;
  std::uint32_t algorithm = 0;
  Bytes key;
  Bytes plain;
  std::uint64_t inode = 0;
  fs::path volume;
  std::uint32_t sectorSize = 512;
};

// Where a file goes and how much of it is valid data.
struct Where {
  const fs::path* volume = nullptr;  // null: the 512-byte-sector volume
  std::uint32_t sectorSize = 512;
  std::uint64_t inited = ~std::uint64_t{0};  // the data size
};

// The volumes and keys, made once per test program.
struct Fixture {
  testkit::TempDir dir;
  fs::path volume, volume4k;
  Certificate a, b;
  std::map<std::string, EncryptedFile> files;

  void Add(const std::string& name, std::uint32_t algorithm, std::size_t keyBytes, std::size_t size,
           std::uint32_t seed, const Bytes* efs = nullptr, Where where = {}) {
    const fs::path& volume = where.volume ? *where.volume : this->volume;
    EncryptedFile f;
    f.volume = volume;
    f.sectorSize = where.sectorSize;
    f.name = name;
    f.algorithm = algorithm;
    f.key = testkit::NoiseBytes(keyBytes, seed);
    f.plain = testkit::NoiseBytes(size, seed + 1);
    const fs::path cipher = dir / (name + ".enc"), stream = dir / (name + ".efs");
    testkit::WriteFile(cipher, EncryptUnits(algorithm == 0x6602 ? Platform::Crypto::kAlg3Des : algorithm, f.key, f.plain)
                                   .data(),
                       (size + 511) / 512 * 512);
    const Bytes fekForA = EncryptFek(a, algorithm, f.key), fekForB = EncryptFek(b, algorithm, f.key);
    const Bytes value = efs ? *efs : EfsStreamBytes({KeyEntryBytes(a.sha1, fekForA)}, {KeyEntryBytes(b.sha1, fekForB)});
    testkit::WriteFile(stream, value.data(), value.size());
    testkit::RunOk({"ntfscp", "-f", volume.string(), cipher.string(), name});
    testkit::RunOk({"ntfscp", "-f", "-a", "0x100", "-N", "$EFS", volume.string(), stream.string(), name});
    f.inode = testkit::NtfsInodeOf(volume, "/" + name);
    testkit::MarkNtfsEncrypted(volume, f.inode, size, std::min<std::uint64_t>(size, where.inited));
    files[name] = std::move(f);
  }

  Fixture() {
    volume = dir / "v.img";
    testkit::NtfsFormat format;
    format.clusterSize = 4096;
    testkit::MakeNtfsVolume(volume, 8 << 20, format);
    a = MakeCertificate(dir.path(), "a", kDdfUsage);
    b = MakeCertificate(dir.path(), "b", kDrfUsage);
    // Several units with a partial last one, and one of exactly one cluster.
    Add("aes.bin", Platform::Crypto::kAlgAes256, 32, 5000, 10);
    Add("3des.bin", Platform::Crypto::kAlg3Des, 24, 5000, 20);
    Add("desx.bin", Platform::Crypto::kAlgDesx, 16, 5000, 30);
    Add("whole.bin", Platform::Crypto::kAlgAes256, 32, 4096, 40);
    Add("rc4.bin", 0x6602, 24, 1024, 50);
    // A $EFS whose only entry claims no length: the walk must not stand still.
    Bytes damaged = EfsStreamBytes({KeyEntryBytes(a.sha1, Bytes(256, 1))}, {});
    At<Efs::KeyEntryView>(damaged, 80).SetLength(0);
    Add("damaged.bin", Platform::Crypto::kAlgAes256, 32, 1024, 60, &damaged);
    // Valid data that ends inside a sector, short of the file's end.
    Add("short-valid.bin", Platform::Crypto::kAlgAes256, 32, 5000, 70, nullptr, {nullptr, 512, 3000});
    // A volume of 4096-byte sectors: eight units, each with its own IV, per sector.
    volume4k = dir / "v4k.img";
    format.sectorSize = 4096;
    testkit::MakeNtfsVolume(volume4k, 8 << 20, format);
    Add("4k.bin", Platform::Crypto::kAlgAes256, 32, 9000, 80, nullptr, {&volume4k, 4096});
  }
};

Fixture& Shared() {
  static Fixture fixture;  // its folder goes when the program ends
  return fixture;
}

std::uint32_t nextCacheKey = 0x45460000;

// A volume mounted by the driver, the store filled with the given files.
struct Mounted {
  explicit Mounted(const std::vector<const Certificate*>& store, const fs::path* volume = nullptr,
                   std::uint32_t sectorSize = 512)
      : disk(volume ? *volume : Shared().volume, sectorSize),
        driver(&disk, 0, disk.Image().SectorCount(), nextCacheKey++, {}, nullptr, 0) {
    Platform::Crypto::ClearMyStore();
    for (const Certificate* c : store) {
      const Bytes pfx = testkit::ReadFile(c->pfx);
      EXPECT_TRUE(Platform::Crypto::AddPkcs12ToMyStore(pfx, kPassword));
    }
  }
  ~Mounted() { Platform::Crypto::ClearMyStore(); }
  testkit::ImageDisk disk;
  ntfs::NTFSDriver driver;
};

// Runs `use` on the unnamed $DATA of a file.
void WithData(Mounted& m, const std::string& name, const std::function<void(ntfs::Attribute&)>& use) {
  ntfs::RecordHold record(m.driver, m.driver.RecordCache().Open(Shared().files.at(name).inode));
  ntfs::AttributeHold data(*record, record->FindAttribute(Codec::Ntfs::kData, u""));
  ASSERT_TRUE(data);
  use(*data.get());
}

Bytes ReadAll(Mounted& m, const std::string& name) {
  Bytes out;
  WithData(m, name, [&](ntfs::Attribute& data) {
    out.resize(data.Size() + 700);  // a request past the end is cut at Size
    out.resize(data.Read(0, out.size(), out.data()));
  });
  return out;
}

Common::MessageId ReadCode(Mounted& m, const std::string& name) {
  return ThrownCode([&] { (void)ReadAll(m, name); });
}

TEST(EfsDecrypt, EveryAlgorithmReadsAsNtfsdecryptReadsIt) {
  Fixture& f = Shared();
  Mounted m({&f.a});
  for (const std::string name : {"aes.bin", "3des.bin", "desx.bin", "whole.bin"}) {
    SCOPED_TRACE(name);
    const Bytes& plain = f.files.at(name).plain;
    const testkit::RunResult oracle =
        testkit::Run({"ntfsdecrypt", "-k", f.a.pfx.string(), f.volume.string(), name}, std::string(kPassword) + "\n");
    ASSERT_EQ(oracle.exitCode, 0) << oracle.err;
    EXPECT_TRUE(oracle.out == std::string(plain.begin(), plain.end())) << "ntfsdecrypt disagrees with the plaintext";
    EXPECT_EQ(ReadAll(m, name), plain);
  }
}

TEST(EfsDecrypt, LargeSectorsDecryptUnitByUnit) {
  Fixture& f = Shared();
  const EncryptedFile& file = f.files.at("4k.bin");
  const testkit::RunResult oracle =
      testkit::Run({"ntfsdecrypt", "-k", f.a.pfx.string(), f.volume4k.string(), "4k.bin"}, std::string(kPassword) + "\n");
  ASSERT_EQ(oracle.exitCode, 0) << oracle.err;
  EXPECT_TRUE(oracle.out == std::string(file.plain.begin(), file.plain.end()));
  Mounted m({&f.a}, &f.volume4k, 4096);
  EXPECT_EQ(ReadAll(m, "4k.bin"), file.plain);
  WithData(m, "4k.bin", [&](ntfs::Attribute& data) {
    Bytes out(5000);
    ASSERT_EQ(data.Read(4000, 5000, out.data()), 5000u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), file.plain.begin() + 4000));
  });
}

TEST(EfsDecrypt, BytesPastTheValidDataReadAsZeros) {
  Fixture& f = Shared();
  Mounted m({&f.a});
  Bytes expected = f.files.at("short-valid.bin").plain;
  std::fill(expected.begin() + 3000, expected.end(), 0);
  EXPECT_EQ(ReadAll(m, "short-valid.bin"), expected);
}

TEST(EfsDecrypt, RecoveryCertificateOpensTheFile) {
  Fixture& f = Shared();
  const testkit::RunResult oracle =
      testkit::Run({"ntfsdecrypt", "-k", f.b.pfx.string(), f.volume.string(), "aes.bin"}, std::string(kPassword) + "\n");
  ASSERT_EQ(oracle.exitCode, 0) << oracle.err;
  EXPECT_TRUE(oracle.out == std::string(f.files.at("aes.bin").plain.begin(), f.files.at("aes.bin").plain.end()));
  Mounted m({&f.b});
  EXPECT_EQ(ReadAll(m, "aes.bin"), f.files.at("aes.bin").plain);
  EXPECT_EQ(ReadAll(m, "desx.bin"), f.files.at("desx.bin").plain);
}

// A backup that asks for the plain content of an encrypted file gives its
// decrypted bytes as a plain data record, without the encrypted attribute
// and without EFS raw data.
TEST(EfsDecrypt, ABackupAskingForPlainContentDecrypts) {
  Fixture& f = Shared();
  Mounted m({&f.a});
  const EncryptedFile& file = f.files.at("aes.bin");
  std::uint64_t reference = 0;
  {
    ntfs::RecordHold record(m.driver, m.driver.RecordCache().Open(file.inode));
    reference = record->GetFileReference();
  }
  const ntfs::NTFSFileObject object(m.driver, reference);
  std::unique_ptr<ntfs::BackupObject> backup =
      ntfs::MakeFileBackup(object, BackupFlag::kDecrypt | BackupFlag::kNoSecurity);
  std::map<std::uint32_t, Bytes> kinds;
  for (int guard = 0; backup->streamKind != 0 && guard < 10000; ++guard) {
    const std::uint32_t kind = backup->streamKind;
    std::vector<std::uint8_t> room(backup->chunkSize + backup->chunkAlignment);
    std::uint8_t* buffer = room.data() + (backup->chunkAlignment - reinterpret_cast<std::uintptr_t>(room.data()) %
                                                                      backup->chunkAlignment) % backup->chunkAlignment;
    const std::uint32_t n = backup->Read(buffer, nullptr);
    kinds[kind].insert(kinds[kind].end(), buffer, buffer + n);
  }
  EXPECT_EQ(kinds.count(3), 0u);
  ASSERT_EQ(kinds[1].size(), 4u);
  EXPECT_EQ(Codec::LoadLe32(kinds[1].data()) & 0x4000, 0u);
  const testkit::WinStreamParse parsed = testkit::ParseWinStreams(kinds[2]);
  EXPECT_EQ(parsed.error, "");
  ASSERT_EQ(parsed.records.size(), 1u);
  EXPECT_EQ(parsed.records[0].id, 1u);
  EXPECT_TRUE(parsed.records[0].data == file.plain);
}

TEST(EfsDecrypt, RefusalsWithoutKeyOrSupport) {
  Fixture& f = Shared();
  {
    Mounted m({});
    EXPECT_EQ(ReadCode(m, "aes.bin"), Msg::Id::FileAccessDenied);
  }
  {
    Mounted m({&f.a});
    EXPECT_EQ(ReadCode(m, "rc4.bin"), Msg::Id::FileNotFound);
    EXPECT_EQ(ReadCode(m, "damaged.bin"), Msg::Id::FileCorrupted);
  }
  {
    Mounted m({&f.a});
    Platform::UnregisterModuleForTesting(u"crypt32.dll");
    EXPECT_EQ(ReadCode(m, "aes.bin"), Msg::Id::FileNotSupported);
    Platform::ResetModulesForTesting();
    EXPECT_EQ(ReadAll(m, "aes.bin"), f.files.at("aes.bin").plain);
  }
}

TEST(EfsDecrypt, PartialReadsEqualThePlaintext) {
  Fixture& f = Shared();
  Mounted m({&f.a});
  const Bytes& plain = f.files.at("3des.bin").plain;  // 5000 bytes: the last sector holds 392
  struct Range {
    std::uint64_t offset, length;
  };
  const std::vector<Range> ranges = {{3, 10},     {500, 20},   {510, 1030}, {1024, 1024}, {4600, 400},
                                     {4608, 392}, {4999, 1},   {100, 4900}, {4500, 9999}, {0, 5000}};
  WithData(m, "3des.bin", [&](ntfs::Attribute& data) {
    for (const Range& r : ranges) {
      SCOPED_TRACE(testing::Message() << r.offset << "+" << r.length);
      Bytes out(r.length, 0xEE);
      const std::uint64_t expected = std::min<std::uint64_t>(r.length, plain.size() - r.offset);
      ASSERT_EQ(data.Read(r.offset, r.length, out.data()), expected);
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + expected, plain.begin() + r.offset));
    }
    Bytes out(1024);
    EXPECT_EQ(data.ReadNoCache(4096, 1024, out.data()), 904u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 904, plain.begin() + 4096));
    EXPECT_EQ(ThrownCode([&] { (void)data.ReadNoCache(100, 512, out.data()); }), Msg::Id::FileReadError);
    EXPECT_EQ(data.Read(5000, 10, out.data()), 0u);
  });
}

TEST(EfsDecrypt, WritesAndPhysicalLocationsAreRefused) {
  Fixture& f = Shared();
  const Bytes before = testkit::ReadFile(f.volume);
  {
    Mounted m({&f.a});
    WithData(m, "aes.bin", [&](ntfs::Attribute& data) {
      // Through the attribute interface, as the driver's write paths call it.
      ASSERT_NE(dynamic_cast<ntfs::EncryptedAttribute*>(&data), nullptr);
      Bytes bytes(512, 0x55);
      std::uint64_t first = 0, count = 0;
      const std::uint64_t size = data.Size();
      EXPECT_EQ(ThrownCode([&] { (void)data.Write(0, 512, bytes.data()); }), Msg::Id::FileNotSupported);
      EXPECT_EQ(ThrownCode([&] { (void)data.WriteNoCache(0, 512, bytes.data()); }), Msg::Id::FileNotSupported);
      EXPECT_EQ(ThrownCode([&] { (void)data.SetSize(size + 4096); }), Msg::Id::FileNotSupported);
      EXPECT_EQ(ThrownCode([&] { (void)data.SetSize(size - 1); }), Msg::Id::FileNotSupported);
      EXPECT_EQ(data.SetSize(size), size);
      EXPECT_EQ(ThrownCode([&] { data.GetPhysLocation(0, first, count); }), Msg::Id::FileNotSupported);
    });
  }
  EXPECT_TRUE(testkit::ReadFile(f.volume) == before);
}

// Everything the trace and the error texts carry while a file is opened
// with a key, with a wrong store, and with none.
// The bytes of every text the trace received (UTF-16LE).
Bytes TracedBytes(const testkit::TraceRecorder& trace) {
  Bytes bytes;
  for (const std::u16string& text : trace.Texts()) {
    for (char16_t c : text) {
      bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
  }
  return bytes;
}

bool Contains(const Bytes& haystack, std::span<const std::uint8_t> needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

TEST(EfsDecrypt, TraceAndErrorsCarryNoKeyMaterial) {
  Fixture& f = Shared();
  const int level = Common::Trace::GetLevel();
  Common::Trace::SetLevel(0);
  testkit::TraceRecorder trace;
  for (const std::vector<const Certificate*>& store :
       std::vector<std::vector<const Certificate*>>{{&f.a}, {&f.b}, {}}) {
    Mounted m(store);
    for (const std::string name : {"aes.bin", "desx.bin", "rc4.bin"}) {
      try {
        (void)ReadAll(m, name);
      } catch (const Common::Error& e) {
        Common::Trace::LogError(1, e);
      }
    }
  }
  const Bytes traced = TracedBytes(trace);
  Common::Trace::SetLevel(level);
  for (const std::string name : {"aes.bin", "desx.bin", "rc4.bin"}) {
    const Bytes& key = f.files.at(name).key;
    EXPECT_FALSE(Contains(traced, key)) << name;
    const std::string hex = Hex(key);
    EXPECT_FALSE(Contains(traced, Bytes(hex.begin(), hex.end()))) << name;
  }
  // Any 16 bytes of either private key.
  for (const Certificate* c : {&f.a, &f.b}) {
    for (std::size_t at = 0; at + 16 <= c->privateDer.size(); at += 16)
      ASSERT_FALSE(Contains(traced, std::span<const std::uint8_t>(c->privateDer).subspan(at, 16)));
  }
}

// ---------------------------------------------------------------------------
// The $EFS stream's checks

Bytes SampleStream() {
  const Bytes thumb(20, 0xA1), fek(256, 0xB2);
  return EfsStreamBytes({KeyEntryBytes(thumb, fek)}, {KeyEntryBytes(Bytes(20, 0xC3), fek)});
}

TEST(EfsStream, DecodesBothArrays) {
  const Bytes value = SampleStream();
  const ntfs::efs::EfsStream s = ntfs::efs::ParseEfsStream(value);
  ASSERT_EQ(s.ddf.size(), 1u);
  ASSERT_EQ(s.drf.size(), 1u);
  EXPECT_EQ(s.ddf[0].credentialType, 3u);
  EXPECT_TRUE(std::all_of(s.ddf[0].thumbprint.begin(), s.ddf[0].thumbprint.end(), [](auto b) { return b == 0xA1; }));
  EXPECT_EQ(s.ddf[0].thumbprint.size(), 20u);
  EXPECT_EQ(s.drf[0].thumbprint[0], 0xC3);
  EXPECT_EQ(s.ddf[0].encryptedFek.size(), 256u);
}

TEST(EfsStream, DamageIsRefused) {
  // Places in the sample: header 76, DDF count at 76, its entry at 80
  // (credential at +20, thumbprint header at +48, thumbprint at +68).
  constexpr std::size_t kEntry = 80, kCredential = kEntry + 20, kThumbHead = kEntry + 48;
  using Head = Efs::StreamHeadView;
  using Entry = Efs::KeyEntryView;
  struct Damage {
    const char* what;
    std::function<void(Bytes&)> edit;
  };
  const std::vector<Damage> damages = {
      {"total length", [](Bytes& v) { At<Head>(v).SetTotalLength(static_cast<std::uint32_t>(v.size() + 1)); }},
      {"no arrays", [](Bytes& v) { At<Head>(v).SetDdfOffset(0), At<Head>(v).SetDrfOffset(0); }},
      {"DDF past the end", [](Bytes& v) { At<Head>(v).SetDdfOffset(static_cast<std::uint32_t>(v.size())); }},
      {"entry count", [](Bytes& v) { At<Efs::KeyArrayHeadView>(v, 76).SetCount(0x40000000); }},
      {"entry length 0", [](Bytes& v) { At<Entry>(v, kEntry).SetLength(0); }},
      {"entry length", [](Bytes& v) { At<Entry>(v, kEntry).SetLength(0xFFFFFFF0); }},
      {"credential offset", [](Bytes& v) { At<Entry>(v, kEntry).SetCredentialOffset(0xFFFFFFFF); }},
      {"key length", [](Bytes& v) { At<Entry>(v, kEntry).SetEncryptedKeyLength(0x10000); }},
      {"key offset", [](Bytes& v) { At<Entry>(v, kEntry).SetEncryptedKeyOffset(0xFFFFFF00); }},
      {"thumbprint header",
       [](Bytes& v) { At<Efs::CredentialHeadView>(v, kCredential).SetThumbprintHeadOffset(0x7FFFFFFF); }},
      {"thumbprint length",
       [](Bytes& v) { At<Efs::ThumbprintHeadView>(v, kThumbHead).SetThumbprintLength(0xFFFFFFFF); }},
      {"short header", [](Bytes& v) { v.resize(60), Codec::StoreLe32(v.data(), 60); }},  // shorter than the head
      {"too large", [](Bytes& v) { v.resize(0x10001), At<Head>(v).SetTotalLength(0x10001); }},
  };
  for (const Damage& d : damages) {
    Bytes value = SampleStream();
    d.edit(value);
    EXPECT_EQ(ThrownCode([&] { (void)ntfs::efs::ParseEfsStream(value); }), Msg::Id::FileCorrupted) << d.what;
  }
  const Bytes blob = {4, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x66, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(ntfs::efs::ParseFekBlob(blob).algorithm, 0x6610u);
  EXPECT_EQ(ntfs::efs::ParseFekBlob(blob).key.size(), 4u);
  for (std::size_t cut : {std::size_t{19}, std::size_t{15}}) {
    EXPECT_EQ(ThrownCode([&] { (void)ntfs::efs::ParseFekBlob(std::span(blob).first(cut)); }), Msg::Id::FileCorrupted);
  }
}

}  // namespace efs_test
