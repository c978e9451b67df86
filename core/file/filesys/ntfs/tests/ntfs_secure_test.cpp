// Shared security descriptors in $Secure: stored through the driver on
// volumes made by mkntfs, then audited by ntfs-3g's ntfssecaudit (error
// counts of both $SDS copies and both indexes, each file's key, stored bytes
// and hash) and read back by ntfscat.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/le.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/common/text_convert.h"
#include "core/file/dir.h"
#include "core/file/file.h"
#include "core/file/filesys/ntfs/ntfs_directory.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "core/file/filesys/ntfs/ntfs_secure.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"
#include "testing/fixture_cache.h"

namespace ntfs_secure_test {

namespace fs = std::filesystem;
namespace codec = Codec::Ntfs;
using Descriptor = std::vector<std::uint8_t>;
using Codec::LoadLe32;
using Codec::StoreLe32;

// The view of record View over `bytes` from `at`; the caller has sized them.
template <class View>
View At(Descriptor& bytes, std::size_t at = 0) {
  return Codec::ViewOver<View>(bytes.data() + at);
}
using testkit::TempDir;
using testkit::ThrownCode;

constexpr std::uint64_t kMiB = 1024 * 1024;
std::uint32_t nextSecureCacheKey = 0x4E530000;

// A volume file mounted by the driver; the drive table is empty.
struct SecureMount {
  explicit SecureMount(const fs::path& volume)
      : drives(volume.parent_path() / "drives.txt"),
        env("CORVANE_DRIVES", drives.string()),
        disk((testkit::WriteFile(drives, std::string()), volume)) {
    driver = new ntfs::NTFSDriver(&disk, 0, disk.Image().SectorCount(), nextSecureCacheKey++, {}, nullptr, 0);
    root.reset(driver->OpenRootDirectory());
  }
  ~SecureMount() { Unmount(); }
  void Unmount() {
    if (!root) return;
    driver->Flush();
    root.reset();
  }
  rio_dir& Root() { return dynamic_cast<rio_dir&>(*root); }
  ntfs::NTFSDirectory& Folder() { return dynamic_cast<ntfs::NTFSDirectory&>(*driver->GetDirectory(0)); }
  std::uint32_t IdOf(const std::string& name) {
    const auto reference = driver->FindInRoot(Common::NarrowToWide(name));
    if (!reference) {
      ADD_FAILURE() << name << " not found";
      return 0;
    }
    return ntfs::NTFSFileObject(*driver, *reference).SecurityDescriptorId();
  }
  Descriptor Read(const std::string& name) {
    std::unique_ptr<FileSystemDriver::IteratorObject> entry(Folder().GetIterator(Common::NarrowToWide(name)));
    if (!entry) {
      ADD_FAILURE() << name << " not listed";
      return {};
    }
    const std::span<const std::uint8_t> bytes = entry->GetRawSecurity();
    return Descriptor(bytes.begin(), bytes.end());
  }

  fs::path drives;
  testkit::ScopedEnv env;
  testkit::ImageDisk disk;
  ntfs::NTFSDriver* driver = nullptr;  // owned by its references
  std::unique_ptr<i_dir> root;
};

void MakeFile(rio_dir& dir, const std::string& name) {
  std::unique_ptr<rio_file> f(dir.Create(Common::NarrowToWide(name).c_str(), true, nullptr));
  ASSERT_TRUE(f) << name << ": " << std::hex << dir.LastError().GetCode();
  std::uint32_t done = 0;
  f->Write(name.data(), static_cast<std::uint32_t>(name.size()), done);
  ASSERT_FALSE(f->Failed()) << std::hex << f->LastError().GetCode();
}

// A self-relative descriptor: DACL of `aces` access-allowed entries, then
// owner S-1-5-21-1-2-3-`owner` and group S-1-5-32-`group`.
Descriptor MakeDescriptor(std::uint32_t owner, std::size_t aces, std::uint32_t group = 545) {
  Descriptor d(codec::SecurityDescriptorHeadView::kSize);
  At<codec::SecurityDescriptorHeadView>(d).SetRevision(1);
  At<codec::SecurityDescriptorHeadView>(d).SetControl(0x8004);
  // Appends the SID S-1-5-`sub`.
  const auto sid = [&](std::initializer_list<std::uint32_t> sub) {
    const std::vector<std::uint32_t> subAuthorities(sub);
    const Descriptor bytes = codec::EncodeSid(5, subAuthorities);
    d.insert(d.end(), bytes.begin(), bytes.end());
  };
  const std::size_t aclAt = d.size();
  d.resize(aclAt + codec::AclHeadView::kSize);
  for (std::size_t k = 0; k < aces; ++k) {
    const std::size_t at = d.size();
    d.resize(at + codec::AccessAceView::kSize);
    At<codec::AccessAceView>(d, at).SetMask(k % 2 ? 0x1200A9 : 0x1F01FF);
    sid({21, 1, 2, 3, static_cast<std::uint32_t>(owner * 1000 + k)});
    At<codec::AceHeadView>(d, at).SetSize(static_cast<std::uint16_t>(d.size() - at));
  }
  const auto acl = At<codec::AclHeadView>(d, aclAt);
  acl.SetRevision(2);
  acl.SetSize(static_cast<std::uint16_t>(d.size() - aclAt));
  acl.SetAceCount(static_cast<std::uint16_t>(aces));
  At<codec::SecurityDescriptorHeadView>(d).SetDaclOffset(static_cast<std::uint32_t>(aclAt));
  At<codec::SecurityDescriptorHeadView>(d).SetOwnerOffset(static_cast<std::uint32_t>(d.size()));
  sid({21, 1, 2, 3, owner});
  At<codec::SecurityDescriptorHeadView>(d).SetGroupOffset(static_cast<std::uint32_t>(d.size()));
  sid({32, group});
  return d;
}

// Another descriptor of the same length and hash: the group's last two
// sub-authority words are changed so that the hash comes out equal.
Descriptor SameHashAs(const Descriptor& d) {
  // The last two sub-authorities are plain words at the end: the bytes are
  // edited as they are, to make the collision.
  Descriptor other = d;
  const std::size_t last = d.size() - 4;
  StoreLe32(other.data() + last - 4, LoadLe32(d.data() + last - 4) + 1);
  const std::uint32_t prefix = ntfs::SecurityDescriptorHash(std::span(other).first(last));
  const std::uint32_t rotated = (prefix << 3) | (prefix >> 29);
  StoreLe32(other.data() + last, ntfs::SecurityDescriptorHash(d) - rotated);
  return other;
}

// `ntfssecaudit -a`: the error count it reports for each list.
std::map<std::string, int> AuditErrors(const fs::path& volume) {
  const testkit::RunResult r = testkit::Run({testkit::FindTool("ntfssecaudit"), "-a", volume.string()});
  std::map<std::string, int> errors;
  const std::regex line(R"((\d+) errors? in (\$\S+))");
  std::istringstream in(r.out + r.err);
  for (std::string s; std::getline(in, s);) {
    std::smatch m;
    if (std::regex_search(s, m, line)) errors[m[2]] = std::stoi(m[1]);
  }
  for (const char* list : {"$SDS-1", "$SDS-2", "$SII", "$SDH"}) {
    EXPECT_TRUE(errors.count(list)) << "no count for " << list << "\n" << r.out << r.err;
  }
  return errors;
}

// What `ntfssecaudit -v` says of one file: its key, the descriptor bytes it
// dumps and the hash it computes over them.
struct Audited {
  std::string key;
  Descriptor bytes;
  std::uint32_t hash = 0;
};
Audited AuditFile(const fs::path& volume, const std::string& path) {
  const testkit::RunResult r = testkit::Run({testkit::FindTool("ntfssecaudit"), "-v", volume.string(), path});
  Audited a;
  const std::regex key(R"(Security key : (\S+))");
  const std::regex dump(R"(^\s+[0-9a-f]{6}  ((?:[0-9a-f]{2})+(?: (?:[0-9a-f]{2})+)*)\s*$)");
  const std::regex hash(R"(Computed hash : 0x([0-9a-f]+))");
  std::istringstream in(r.out);
  for (std::string s; std::getline(in, s);) {
    std::smatch m;
    if (std::regex_search(s, m, key)) {
      a.key = m[1];
    } else if (std::regex_match(s, m, dump)) {
      std::string hex = m[1];
      hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        a.bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
      }
    } else if (std::regex_search(s, m, hash)) {
      a.hash = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
    }
  }
  EXPECT_FALSE(a.key.empty()) << path << "\n" << r.out << r.err;
  return a;
}

TEST(NtfsSecure, HashTakesCompleteWordsOnly) {
  const Descriptor d = MakeDescriptor(7, 3);
  Descriptor tail = d;
  tail.push_back(0xAB);
  tail.push_back(0xCD);
  EXPECT_EQ(ntfs::SecurityDescriptorHash(tail), ntfs::SecurityDescriptorHash(d));
  EXPECT_EQ(ntfs::SecurityDescriptorHash(Descriptor{1, 2, 3}), 0u);
  // rotl(0, 3) + 1 = 1; rotl(1, 3) + 2 = 10.
  EXPECT_EQ(ntfs::SecurityDescriptorHash(Descriptor{1, 0, 0, 0, 2, 0, 0, 0}), 10u);
  const Descriptor twin = SameHashAs(d);
  EXPECT_NE(twin, d);
  EXPECT_EQ(ntfs::SecurityDescriptorHash(twin), ntfs::SecurityDescriptorHash(d));
}

// 300 files over 150 descriptors, enough to fill the first 256 KiB block of
// $SDS and push both indexes into buffers; half the files repeat an earlier
// descriptor and two descriptors share a hash.
TEST(NtfsSecure, SharedDescriptorsPassTheAuditAndAreSharedByRepeats) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 64 * kMiB, {});
  const std::map<std::string, int> baseline = AuditErrors(volume);

  constexpr std::size_t kDistinct = 150;
  std::vector<Descriptor> descriptors;
  for (std::size_t i = 0; i + 1 < kDistinct; ++i) descriptors.push_back(MakeDescriptor(1000 + i, 20 + (i * 13) % 80));
  descriptors.push_back(SameHashAs(descriptors.back()));
  std::vector<std::size_t> use(300);
  for (std::size_t f = 0; f < use.size(); ++f) use[f] = f < kDistinct ? f : (f * 7) % kDistinct;
  const auto name = [](std::size_t f) { return "f" + std::to_string(f) + ".txt"; };

  std::map<std::size_t, std::uint32_t> idOfDescriptor;
  {
    SecureMount m(volume);
    for (std::size_t f = 0; f < use.size(); ++f) {
      MakeFile(m.Root(), name(f));
      m.Folder().SetRawSecurity(Common::NarrowToWide(name(f)), descriptors[use[f]]);
    }
    for (std::size_t f = 0; f < use.size(); ++f) {
      const std::uint32_t id = m.IdOf(name(f));
      EXPECT_GE(id, ntfs::kFirstSecurityId);
      const auto [it, fresh] = idOfDescriptor.emplace(use[f], id);
      EXPECT_EQ(it->second, id) << name(f) << " repeats descriptor " << use[f] << " under another id";
      EXPECT_EQ(m.Read(name(f)), descriptors[use[f]]) << name(f);
    }
    std::set<std::uint32_t> ids;
    for (const auto& [d, id] : idOfDescriptor) ids.insert(id);
    EXPECT_EQ(ids.size(), kDistinct) << "distinct descriptors share an id";
  }

  const std::map<std::string, int> after = AuditErrors(volume);
  for (const auto& [list, count] : after) {
    EXPECT_LE(count, baseline.count(list) ? baseline.at(list) : 0) << list;
  }
  // Each stored record is mirrored 256 KiB later, and the stream has grown
  // into its second block pair.
  const std::string sds = testkit::NtfsCat(volume, codec::kSecureRecord, codec::kData, "$SDS");
  ASSERT_GT(sds.size(), 3 * ntfs::kSdsBlockBytes);
  for (std::size_t block = 0; block + ntfs::kSdsBlockBytes < sds.size(); block += 2 * ntfs::kSdsBlockBytes) {
    const std::size_t n = std::min<std::size_t>(ntfs::kSdsBlockBytes, sds.size() - block - ntfs::kSdsBlockBytes);
    EXPECT_EQ(sds.compare(block, n, sds, block + ntfs::kSdsBlockBytes, n), 0) << "block at " << block;
  }
  // The audit's view of single files: key, bytes and hash.
  for (std::size_t f : {std::size_t{0}, std::size_t{77}, std::size_t{148}, std::size_t{149}, std::size_t{151},
                        std::size_t{299}}) {
    const Audited a = AuditFile(volume, "/" + name(f));
    std::ostringstream key;
    key << "0x" << std::hex << idOfDescriptor[use[f]];
    EXPECT_EQ(a.key, key.str()) << name(f);
    EXPECT_EQ(a.bytes, descriptors[use[f]]) << name(f);
    EXPECT_EQ(a.hash, ntfs::SecurityDescriptorHash(descriptors[use[f]])) << name(f);
  }
  const testkit::RunResult fix = testkit::Run({testkit::FindTool("ntfsfix"), "-n", volume.string()});
  EXPECT_EQ(fix.exitCode, 0) << fix.out << fix.err;

  // A new mount finds the stored descriptors again and goes on after the
  // highest id.
  SecureMount m(volume);
  MakeFile(m.Root(), "again.txt");
  MakeFile(m.Root(), "new.txt");
  m.Folder().SetRawSecurity(u"again.txt", descriptors[42]);
  m.Folder().SetRawSecurity(u"new.txt", MakeDescriptor(99999, 4));
  EXPECT_EQ(m.IdOf("again.txt"), idOfDescriptor[42]);
  std::uint32_t highest = 0;
  for (const auto& [d, id] : idOfDescriptor) highest = std::max(highest, id);
  EXPECT_GT(m.IdOf("new.txt"), highest);
  EXPECT_EQ(m.Read("new.txt"), MakeDescriptor(99999, 4));
}

// A record that would leave less than 20 bytes of its block free goes to the
// next primary block, and the rest of the block pair is zero; one that leaves
// exactly 20 stays. The driver stores descriptors as the bytes given.
TEST(NtfsSecure, RecordsKeepTwentyBytesOfTheirBlockFree) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  const std::uint64_t block = ntfs::kSdsBlockBytes;
  const auto align16 = [](std::uint64_t v) { return (v + 15) & ~std::uint64_t{15}; };
  const auto le64 = [](const std::string& s, std::uint64_t at) {
    return Codec::LoadLe64(reinterpret_cast<const std::uint8_t*>(s.data()) + at);
  };
  const auto blob = [](std::size_t n, std::uint8_t seed) {
    Descriptor d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(seed + i * 7 + 1);
    return d;
  };
  // The files first: each takes the descriptor it inherits from the root,
  // stored once, before the layout below is worked out.
  {
    SecureMount m(volume);
    for (const char* name : {"big.txt", "exact.txt", "over.txt"}) MakeFile(m.Root(), name);
  }
  const std::string before = testkit::NtfsCat(volume, codec::kSecureRecord, codec::kData, "$SDS");
  ASSERT_GT(before.size(), block);
  const std::uint64_t bigAt = align16(before.size() - block);
  const Descriptor big = blob(200000, 1);
  const std::uint64_t exactAt = align16(bigAt + big.size() + 20);
  // Record length = room - 20: it ends exactly 20 bytes before the block end.
  const Descriptor exact = blob(block - exactAt - 20 - 20, 2);
  const Descriptor over = blob(16, 3);
  {
    SecureMount m(volume);
    for (const auto& [name, d] : {std::pair{"big.txt", &big}, {"exact.txt", &exact}, {"over.txt", &over}}) {
      m.Folder().SetRawSecurity(Common::NarrowToWide(name), *d);
    }
    EXPECT_EQ(m.Read("exact.txt"), exact);
    EXPECT_EQ(m.Read("over.txt"), over);
  }
  const std::string sds = testkit::NtfsCat(volume, codec::kSecureRecord, codec::kData, "$SDS");
  ASSERT_EQ(sds.size(), 3 * block + 20 + over.size());
  EXPECT_EQ(le64(sds, bigAt + 8), bigAt);
  EXPECT_EQ(le64(sds, exactAt + 8), exactAt);
  EXPECT_EQ(LoadLe32(reinterpret_cast<const std::uint8_t*>(sds.data()) + exactAt + 16), exact.size() + 20);
  EXPECT_EQ(le64(sds, 2 * block + 8), 2 * block);
  EXPECT_EQ(sds.compare(2 * block + 20, over.size(), std::string(over.begin(), over.end())), 0);
  EXPECT_EQ(sds.compare(block - 20, 20, std::string(20, '\0')), 0);
  EXPECT_EQ(sds.compare(2 * block - 20, 20, std::string(20, '\0')), 0);
  EXPECT_EQ(sds.compare(0, block, sds, block, block), 0);
  EXPECT_EQ(sds.compare(2 * block, 20 + over.size(), sds, 3 * block, 20 + over.size()), 0);
}

// Damage the driver refuses: a "$SII" record length that does not fit in a
// block, an id "$SII" does not hold.
TEST(NtfsSecure, OutOfShapeIndexEntriesAreRefused) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  const Descriptor d = MakeDescriptor(3, 2);
  std::uint32_t id = 0;
  {
    SecureMount m(volume);
    MakeFile(m.Root(), "a.txt");
    m.Folder().SetRawSecurity(u"a.txt", d);
    id = m.IdOf("a.txt");
    ntfs::SecureStorage* secure = m.driver->GetSecureStorage();
    ASSERT_TRUE(secure);
    EXPECT_EQ(secure->ReadSecurityDescriptor(id), d);
    EXPECT_EQ(ThrownCode([&] { (void)secure->ReadSecurityDescriptor(id + 100); }), 0x40011u);
  }
  // The "$SII" entry of the id, in the index root of $Secure.
  const std::uint8_t head[] = {20, 0, 20, 0, 0, 0, 0, 0, 40, 0, 4, 0, 0, 0, 0, 0};
  for (std::uint32_t badLength : {19u, 0x3FFF0u, 0x40001u}) {
    SCOPED_TRACE(badLength);
    const fs::path copy = dir / "bad.img";
    testkit::CopyImage(volume, copy);
    bool patched = false;
    testkit::PatchNtfsRecord(copy, codec::kSecureRecord, [&](std::span<std::uint8_t> record) {
      for (std::size_t at = 0; at + 40 <= record.size(); at += 8) {
        // The entry's key (the id) follows its 16-byte header; its data,
        // the record head, follows the key.
        const std::size_t keyAt = at + codec::IndexEntryHeaderView::kSize;
        const std::size_t dataAt = keyAt + codec::SecurityIdKeyView::kSize;
        if (std::equal(std::begin(head), std::end(head), record.begin() + at) &&
            Codec::ViewOver<codec::ConstSecurityIdKeyView>(&record[keyAt]).Id() == id) {
          Codec::ViewOver<codec::SecurityRecordHeadView>(&record[dataAt]).SetLength(badLength);
          patched = true;
        }
      }
    });
    ASSERT_TRUE(patched);
    SecureMount m(copy);
    EXPECT_EQ(ThrownCode([&] { (void)m.driver->GetSecureStorage()->ReadSecurityDescriptor(id); }), 0x4000Du);
    // The file object raises the damage; the listing hands out no bytes
    // rather than wrong ones.
    const std::uint64_t reference = *m.driver->FindInRoot(u"a.txt");
    EXPECT_EQ(ThrownCode([&] { (void)ntfs::NTFSFileObject(*m.driver, reference).SecurityDescriptor(); }), 0x4000Du);
    EXPECT_TRUE(m.Read("a.txt").empty());
  }
}

// Inheritance: a folder whose DACL holds entries of every inheritance
// shape, and a SACL; the descriptors its new file and new folder take, as
// ntfssecaudit reads them, against a table of what each entry passes on.
struct AceShape {
  std::uint8_t flags;
  std::optional<std::uint8_t> toFile;    // flags passed on, or not passed on
  std::optional<std::uint8_t> toFolder;
};
constexpr std::uint8_t OI = 0x01, CI = 0x02, NP = 0x04, IO = 0x08, INH = 0x10;
const std::vector<AceShape> kInheritance = {
    {0, std::nullopt, std::nullopt},
    {OI, INH, OI | IO | INH},
    {CI, std::nullopt, CI | INH},
    {OI | CI, INH, OI | CI | INH},
    {OI | CI | NP, INH, INH},
    {CI | NP, std::nullopt, INH},
    {OI | NP, INH, std::nullopt},
    {OI | CI | IO, INH, OI | CI | INH},
    {OI | IO, INH, OI | IO | INH},
    {0x40 | OI, 0x40 | INH, 0x40 | OI | IO | INH},  // the object-ace bits above stay
};

Descriptor Ace(std::uint8_t flags, std::uint32_t rid) {
  Descriptor a(codec::AccessAceView::kSize);
  At<codec::AceHeadView>(a).SetFlags(flags);
  At<codec::AccessAceView>(a).SetMask(0x1200A9 + rid);
  const std::uint32_t sub[] = {21, 1, 2, 3, rid};  // S-1-5-21-1-2-3-rid
  const Descriptor sid = codec::EncodeSid(5, sub);
  a.insert(a.end(), sid.begin(), sid.end());
  At<codec::AceHeadView>(a).SetSize(static_cast<std::uint16_t>(a.size()));
  return a;
}
Descriptor Acl(const std::vector<Descriptor>& aces) {
  Descriptor acl(codec::AclHeadView::kSize);
  for (const Descriptor& a : aces) acl.insert(acl.end(), a.begin(), a.end());
  const auto head = At<codec::AclHeadView>(acl);
  head.SetRevision(2);
  head.SetSize(static_cast<std::uint16_t>(acl.size()));
  head.SetAceCount(static_cast<std::uint16_t>(aces.size()));
  return acl;
}
const Descriptor kOwner = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xE9, 3, 0, 0};
const Descriptor kGroup = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x21, 2, 0, 0};
// A descriptor laid out as the driver builds it: header, DACL, SACL, owner,
// group.
Descriptor Compose(std::uint16_t control, const Descriptor& dacl, const Descriptor& sacl,
                   const Descriptor& owner = kOwner, const Descriptor& group = kGroup) {
  using Head = codec::SecurityDescriptorHeadView;
  Descriptor d(Head::kSize);
  At<Head>(d).SetRevision(1);
  At<Head>(d).SetControl(control);
  // Appends a piece and answers where it starts (0 for none).
  const auto put = [&](const Descriptor& piece) -> std::uint32_t {
    if (piece.empty()) return 0;
    const auto at = static_cast<std::uint32_t>(d.size());
    d.insert(d.end(), piece.begin(), piece.end());
    return at;
  };
  const std::uint32_t daclAt = put(dacl);
  const std::uint32_t saclAt = put(sacl);
  const std::uint32_t ownerAt = put(owner);
  const std::uint32_t groupAt = put(group);
  At<Head>(d).SetDaclOffset(daclAt);
  At<Head>(d).SetSaclOffset(saclAt);
  At<Head>(d).SetOwnerOffset(ownerAt);
  At<Head>(d).SetGroupOffset(groupAt);
  return d;
}

TEST(NtfsSecure, NewFilesAndFoldersInheritByTheWindowsRules) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  const std::map<std::string, int> baseline = AuditErrors(volume);

  std::vector<Descriptor> parentAces, fileAces, folderAces;
  for (std::size_t i = 0; i < kInheritance.size(); ++i) {
    const AceShape& shape = kInheritance[i];
    const auto rid = static_cast<std::uint32_t>(2000 + i);
    parentAces.push_back(Ace(shape.flags, rid));
    if (shape.toFile) fileAces.push_back(Ace(*shape.toFile, rid));
    if (shape.toFolder) folderAces.push_back(Ace(*shape.toFolder, rid));
  }
  // Control: self-relative, DACL and SACL present, DACL protected.
  const Descriptor parent = Compose(0x8000 | 0x1000 | 0x14, Acl(parentAces), Acl({Ace(0x40 | OI | CI, 7)}));
  const Descriptor expectedFile = Compose(0x8004, Acl(fileAces), {});
  const Descriptor expectedFolder = Compose(0x8004, Acl(folderAces), {});
  // A folder that passes nothing on leaves its new files the default DACL
  // (SYSTEM and Administrators), not an empty one that shuts everyone out.
  const Descriptor closed = Compose(0x8004, Acl({Ace(0, 5), Ace(CI | NP, 6)}), {});
  {
    SecureMount m(volume);
    m.Root().CreateDir(u"p", nullptr);
    m.Root().CreateDir(u"closed", nullptr);
    m.Folder().SetRawSecurity(u"p", parent);
    m.Folder().SetRawSecurity(u"closed", closed);
    MakeFile(m.Root(), "p\\file.txt");
    m.Root().CreateDir(u"p\\sub", nullptr);
    MakeFile(m.Root(), "p\\sub\\deeper.txt");
    MakeFile(m.Root(), "closed\\file.txt");
    EXPECT_EQ(m.Read("p"), parent);
  }
  EXPECT_EQ(AuditFile(volume, "/p/file.txt").bytes, expectedFile);
  EXPECT_EQ(AuditFile(volume, "/p/sub").bytes, expectedFolder);
  // The grandchild inherits from the folder's inherited entries in turn:
  // those still marked for objects.
  std::vector<Descriptor> deeperAces;
  for (std::size_t i = 0; i < kInheritance.size(); ++i) {
    const auto& toFolder = kInheritance[i].toFolder;
    if (toFolder && (*toFolder & OI)) deeperAces.push_back(Ace(static_cast<std::uint8_t>((*toFolder & ~0x0F) | INH), 2000 + i));
  }
  EXPECT_EQ(AuditFile(volume, "/p/sub/deeper.txt").bytes, Compose(0x8004, Acl(deeperAces), {}));
  const Audited shut = AuditFile(volume, "/closed/file.txt");
  ASSERT_GE(shut.bytes.size(), 20u);
  const std::uint32_t daclAt = LoadLe32(shut.bytes.data() + 16);
  ASSERT_LT(daclAt + 8, shut.bytes.size());
  EXPECT_EQ(Codec::LoadLe16(shut.bytes.data() + daclAt + 4), 2u) << "default DACL: SYSTEM and Administrators";
  // The indexes agree with the stream. (The walk of the mirror copy reads
  // past the stream's end when the last record ends it, and may complain
  // there whatever the bytes are; the 300-file test covers both copies.)
  const std::map<std::string, int> after = AuditErrors(volume);
  for (const char* list : {"$SDS-1", "$SII", "$SDH"}) {
    EXPECT_LE(after.at(list), baseline.at(list)) << list;
  }
}

// Version 1.2 has no shared store: a descriptor goes into the file's own
// record, its standard information keeps the 48-byte form, and $Secure is
// not touched. (No tool makes 1.2: $Volume's version bytes are patched.)
TEST(NtfsSecure, VersionOneTwoKeepsDescriptorsInTheRecord) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  testkit::SetNtfsVersion(volume, 1, 2);
  const std::string sdsBefore = testkit::NtfsCat(volume, codec::kSecureRecord, codec::kData, "$SDS");
  const Descriptor d = MakeDescriptor(12, 3);
  {
    SecureMount m(volume);
    ASSERT_EQ(m.driver->Version(), 0x102);
    EXPECT_EQ(m.driver->GetSecureStorage(), nullptr);
    MakeFile(m.Root(), "old.txt");
    m.Folder().SetRawSecurity(u"old.txt", d);
    EXPECT_EQ(m.Read("old.txt"), d);
  }
  const std::uint64_t inode = testkit::NtfsInodeOf(volume, "/old.txt");
  const std::string stored = testkit::NtfsCat(volume, inode, codec::kSecurityDescriptor);
  EXPECT_EQ(stored, std::string(d.begin(), d.end()));
  EXPECT_EQ(testkit::NtfsCat(volume, inode, codec::kStandardInformation).size(), 48u);
  EXPECT_EQ(testkit::NtfsCat(volume, codec::kSecureRecord, codec::kData, "$SDS"), sdsBefore);
}

// A folder wimapply made from a Linux tree keeps its descriptor in its own
// record (owner and group Administrators, Everyone allowed everything,
// inherited by files and folders). New files and folders in it take that
// entry by the same rules as from a shared descriptor.
TEST(NtfsSecure, ChildrenOfAWimappliedFolderInheritItsOwnDescriptor) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "p");
  testkit::WriteFile(tree / "p" / "old.txt", std::string("old"));
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  testkit::ApplyTreeToNtfs(volume, tree, dir.path());
  const Audited parent = AuditFile(volume, "/p");
  ASSERT_EQ(parent.key, "none") << "the folder's descriptor is no longer in its record";
  const Descriptor admins = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  const auto everyone = [](std::uint8_t flags) {
    return Descriptor{0, flags, 20, 0, 0xFF, 0x01, 0x1F, 0x00, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  };
  ASSERT_EQ(parent.bytes.size(), 80u);
  {
    SecureMount m(volume);
    MakeFile(m.Root(), "p\\new.txt");
    m.Root().CreateDir(u"p\\sub", nullptr);
    ASSERT_FALSE(m.Root().Failed()) << std::hex << m.Root().LastError().GetCode();
  }
  EXPECT_EQ(AuditFile(volume, "/p/new.txt").bytes, Compose(0x8004, Acl({everyone(INH)}), {}, admins, admins));
  EXPECT_EQ(AuditFile(volume, "/p/sub").bytes, Compose(0x8004, Acl({everyone(OI | CI | INH)}), {}, admins, admins));
  EXPECT_NE(AuditFile(volume, "/p/new.txt").key, "none");
}

}  // namespace ntfs_secure_test
