// Backup and restore of NTFS files and folders as Windows backup streams, on
// volumes made by mkntfs and filled by wimapply (compressed, sparse files and
// an object id from the checked-in fixture) and ntfscp (named streams, WOF
// files). The records are taken apart by the test kit's own parser and every
// stream's bytes compared with ntfscat and sleuthkit's icat; restored
// volumes are checked with ntfsfix -n and ntfsresize --check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/backup_stream.h"
#include "core/codec/le.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/common/text_convert.h"
#include "core/file/backup.h"
#include "core/file/file.h"
#include "core/file/filesys/filesys.h"
#include "core/file/filesys/filesys_adapters.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_backup.h"
#include "core/file/filesys/ntfs/ntfs_directory.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "core/file/filesys/ntfs/ntfs_reparse.h"
#include "core/file/filesys/ntfs/ntfs_restore.h"
#include "testing/backup_chunks.h"
#include "testing/fixture_cache.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"
#include "testing/wim_archives.h"
#include "testing/win_streams.h"

namespace ntfs_backup_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testkit::TempDir;
using testkit::ThrownCode;
using testkit::WinStreamRecord;
using Codec::LoadLe32;
using Codec::LoadLe64;
namespace Ntfs = Codec::Ntfs;

constexpr std::uint64_t kMiB = 1024 * 1024;
std::uint32_t nextCacheKey = 0x4E420000;

Bytes AsBytes(const std::string& s) { return {s.begin(), s.end()}; }

// A volume file mounted by the driver. The engine looks at no drive of the
// machine: the drive table is empty.
struct Mounted {
  explicit Mounted(const fs::path& volume)
      : drives(volume.parent_path() / "drives.txt"),
        env("CORVANE_DRIVES", drives.string()),
        disk((testkit::WriteFile(drives, std::string()), volume), 512) {
    driver = new ntfs::NTFSDriver(&disk, 0, disk.Image().SectorCount(), nextCacheKey++, {}, nullptr, 0);
    root.reset(driver->OpenRootDirectory());
  }
  ~Mounted() { Unmount(); }
  void Unmount() {
    if (!root) return;
    Common::Error e = ScopedNewHandler::Run([&] { driver->Flush(); });
    EXPECT_FALSE(e.HasError()) << std::hex << e.GetCode();
    root.reset();
  }
  ntfs::NTFSDirectory& Folder(std::uint64_t id = 0) {
    return dynamic_cast<ntfs::NTFSDirectory&>(*driver->GetDirectory(id));
  }
  // The file object of a name in the root folder.
  ntfs::NTFSFileObject File(const std::u16string& name) {
    return ntfs::NTFSFileObject(*driver, Folder().FindFile(name)->EntryReference());
  }

  fs::path drives;
  testkit::ScopedEnv env;
  testkit::ImageDisk disk;
  ntfs::NTFSDriver* driver = nullptr;  // owned by its references
  std::unique_ptr<i_dir> root;
};

// One Read of a producer: what it announced and what it gave.
struct Piece {
  std::uint32_t kind = 0;
  std::uint32_t asked = 0;
  std::uint32_t unit = 0;
  Bytes bytes;
};

// Drains a producer Read by Read into buffers of the announced size and
// alignment.
std::vector<Piece> Drain(FileSystemDriver::BackupObject& producer) {
  std::vector<Piece> pieces;
  for (int guard = 0; producer.streamKind != 0; ++guard) {
    if (guard > 100000) {
      ADD_FAILURE() << "the producer does not finish";
      break;
    }
    Piece p{producer.streamKind, producer.chunkSize, producer.chunkAlignment, {}};
    const std::uint32_t unit = p.unit ? p.unit : 1;
    std::vector<std::uint8_t> room(p.asked + unit);
    auto* buffer = room.data() + (unit - reinterpret_cast<std::uintptr_t>(room.data()) % unit) % unit;
    const std::uint32_t n = producer.Read(buffer, nullptr);
    EXPECT_LE(n, p.asked);
    p.bytes.assign(buffer, buffer + n);
    pieces.push_back(std::move(p));
  }
  return pieces;
}

// The pieces of one kind, joined.
Bytes Joined(const std::vector<Piece>& pieces, std::uint32_t kind) {
  Bytes out;
  for (const Piece& p : pieces) {
    if (p.kind == kind) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  }
  return out;
}

std::vector<WinStreamRecord> Records(const Bytes& kind2) {
  testkit::WinStreamParse parsed = testkit::ParseWinStreams(kind2);
  EXPECT_EQ(parsed.error, "");
  return parsed.records;
}

std::vector<std::uint32_t> Ids(const std::vector<WinStreamRecord>& records) {
  std::vector<std::uint32_t> ids;
  for (const WinStreamRecord& r : records) ids.push_back(r.id);
  return ids;
}

std::string Text(std::size_t bytes, unsigned seed) {
  std::string text;
  for (unsigned line = seed; text.size() < bytes; ++line) text += "line " + std::to_string(line * 7919 % 1009) + ";\n";
  text.resize(bytes);
  return text;
}

std::vector<std::uint8_t> WofReparse() {
  std::vector<std::uint8_t> data(Ntfs::WofFileReparseView::kSize);
  const auto wof = Codec::ViewOver<Ntfs::WofFileReparseView>(data.data());
  wof.SetTag(Ntfs::kWofReparseTag);
  wof.SetDataLength(static_cast<std::uint16_t>(data.size() - Ntfs::ReparseHeadView::kSize));
  wof.SetWofVersion(1);
  wof.SetProvider(2);  // file provider
  wof.SetProviderVersion(1);
  wof.SetAlgorithm(0);  // XPRESS, 4 KiB chunks
  return data;
}

// Writes UTF-16 units into `bytes` from `at`, little-endian as NTFS keeps
// names.
void PutUnits(Bytes& bytes, std::size_t at, std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    bytes[at + 2 * i] = static_cast<std::uint8_t>(units[i]);
    bytes[at + 2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
  }
}

// Symbolic-link reparse data for the relative target "target.txt".
Bytes LinkReparse() {
  const std::u16string target = u"target.txt";
  const auto nameBytes = static_cast<std::uint16_t>(2 * target.size());
  Bytes data(Ntfs::SymbolicLinkReparseView::kSize + 2 * nameBytes);
  const auto head = Codec::ViewOver<Ntfs::ReparseHeadView>(data.data());
  head.SetTag(0xA000000C);
  head.SetDataLength(static_cast<std::uint16_t>(data.size() - Ntfs::ReparseHeadView::kSize));
  const auto names = Codec::ViewOver<Ntfs::NameReparseView>(data.data());
  names.SetSubstituteOffset(0);
  names.SetSubstituteLength(nameBytes);
  names.SetPrintOffset(nameBytes);
  names.SetPrintLength(nameBytes);
  Codec::ViewOver<Ntfs::SymbolicLinkReparseView>(data.data()).SetFlags(1);  // relative
  PutUnits(data, Ntfs::SymbolicLinkReparseView::kSize, target);
  PutUnits(data, Ntfs::SymbolicLinkReparseView::kSize + nameBytes, target);
  return data;
}

const std::string& WofContent() {
  static const std::string content = Text(20000, 3);
  return content;
}
const std::string& MibContent() {
  static const std::string content = [] {
    const Bytes noise = testkit::NoiseBytes(kMiB, 47);
    return std::string(noise.begin(), noise.end());
  }();
  return content;
}

constexpr std::uint64_t kSecretBytes = 300000;
const Bytes& SecretCiphertext() {
  static const Bytes bytes = testkit::NoiseBytes((kSecretBytes + 511) / 512 * 512, 91);
  return bytes;
}
const Bytes& SecretEfs() {
  static const Bytes bytes = testkit::NoiseBytes(328, 92);
  return bytes;
}

// The source volume: the fixture tree by wimapply, then an empty file, a
// fully allocated 1 MiB file, a file with a named stream "x", a WOF file and
// an encrypted file by ntfscp.
fs::path SourceVolume() {
  static const fs::path folder = testkit::SharedFixture("backup-source", "3", [](const fs::path& out) {
    const fs::path volume = out / "v.img";
    testkit::NtfsFormat format;
    format.clusterSize = 4096;
    testkit::MakeNtfsVolume(volume, 32 * kMiB, format);
    const fs::path wim = testkit::SourceDir() / "testing/fixtures/ntfs-features.wim";
    testkit::RunOk({testkit::FindTool("wimapply"), wim.string(), "1", volume.string()});
    const std::string v = volume.string();
    const auto put = [&](const std::string& name, const std::string& bytes, std::vector<std::string> extra = {}) {
      const fs::path source = out / "source.bin";
      testkit::WriteFile(source, bytes);
      std::vector<std::string> argv = {testkit::FindTool("ntfscp"), "-q"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      argv.insert(argv.end(), {v, source.string(), name});
      testkit::RunOk(argv);
      fs::remove(source);
    };
    put("empty", "");
    put("mib.bin", MibContent());
    put("streams.txt", "the main stream\n");
    put("streams.txt", "the stream named x\n", {"-N", "x"});
    // A WOF file: an XPRESS resource that wimcapture wrote, its reparse data
    // and the size of its (empty) unnamed stream.
    const fs::path tree = out / "tree";
    fs::create_directories(tree);
    testkit::WriteFile(tree / "f", WofContent());
    const fs::path archive = out / "wof.wim";
    testkit::WimCapture(tree, archive, {"--compress=XPRESS", "--chunk-size=4096"});
    const auto blob = testkit::FindWimBlob(testkit::WimLookupTable(archive), tree / "f");
    const Bytes stream = testkit::ReadBytes(archive, blob.offset, blob.storedSize);
    const Bytes reparse = WofReparse();
    put("wof.txt", "");
    put("wof.txt", std::string(stream.begin(), stream.end()), {"-N", "WofCompressedData"});
    put("wof.txt", std::string(reparse.begin(), reparse.end()), {"-a", "0xC0"});
    const std::uint64_t inode = testkit::NtfsInodeOf(volume, "/wof.txt");
    testkit::RunOk({testkit::FindTool("ntfstruncate"), v, std::to_string(inode), "0x80",
                    std::to_string(WofContent().size())});
    fs::remove_all(tree);
    fs::remove(archive);
    // A file that is a symbolic link: reparse data but no WOF stream.
    const Bytes link = LinkReparse();
    put("link.txt", "the link's own data\n");
    put("link.txt", std::string(link.begin(), link.end()), {"-a", "0xC0"});
    // An encrypted file: its "ciphertext" (whole 512-byte units) and $EFS
    // as they are stored; nothing here decrypts them.
    put("secret.bin", std::string(SecretCiphertext().begin(), SecretCiphertext().end()));
    put("secret.bin", std::string(SecretEfs().begin(), SecretEfs().end()), {"-a", "0x100", "-N", "$EFS"});
    testkit::MarkNtfsEncrypted(volume, testkit::NtfsInodeOf(volume, "/secret.bin"), kSecretBytes, kSecretBytes);
  });
  return folder / "v.img";
}

struct Copy {
  TempDir dir;
  fs::path volume = dir / "v.img";
  Copy() { testkit::CopyImage(SourceVolume(), volume); }
};

std::vector<Piece> BackUpFile(Mounted& m, const std::u16string& name, std::uint32_t options) {
  std::unique_ptr<ntfs::BackupObject> producer = ntfs::MakeFileBackup(m.File(name), options);
  return Drain(*producer);
}

// ---------------------------------------------------------------------------
// The records of single files

struct StreamCase {
  const char* path;
  std::uint32_t options;
  std::vector<std::uint32_t> ids;             // the records, in order
  std::map<std::u16string, std::string> streams;  // stream name -> oracle ("@name" from ntfscat of that stream)
};

TEST(NtfsBackup, RecordsOfEachFileMatchTheVolume) {
  Copy c;
  const std::string v = c.volume.string();
  const auto cat = [&](const char* path, const std::string& stream = "") {
    return testkit::NtfsCat(c.volume, testkit::NtfsInodeOf(c.volume, path), 0x80, stream);
  };
  const std::vector<StreamCase> cases = {
      {"/empty", 0, {3, 1}, {{u"", ""}}},
      {"/mib.bin", 0, {3, 1}, {{u"", MibContent()}}},
      {"/streams.txt", 0, {3, 1, 4}, {{u"", cat("/streams.txt")}, {u":x:$DATA", cat("/streams.txt", "x")}}},
      {"/streams.txt", BackupFlag::kNoDataStreams, {3, 4}, {{u":x:$DATA", "the stream named x\n"}}},
      {"/streams.txt", BackupFlag::kNoSecurity, {1, 4}, {{u"", "the main stream\n"}, {u":x:$DATA", "the stream named x\n"}}},
      {"/packed/text.txt", 0, {3, 1}, {{u"", cat("/packed/text.txt")}}},
      {"/packed/mixed.bin", 0, {3, 1}, {{u"", cat("/packed/mixed.bin")}}},
      // Data at 20000 of 40000 bytes: a hole first and last.
      {"/sparse.bin", 0, {3, 1, 9, 9}, {{u"", cat("/sparse.bin")}}},
      // Decompressed, without its reparse data or compressed stream.
      {"/wof.txt", 0, {3, 1}, {{u"", WofContent()}}},
      {"/wof.txt", BackupFlag::kNoDataStreams, {3}, {}},
      {"/identified.txt", 0, {3, 7, 1}, {{u"", cat("/identified.txt")}}},
      // A link's reparse data, then its streams.
      {"/link.txt", 0, {3, 8, 1}, {{u"", "the link's own data\n"}}},
  };
  Mounted m(c.volume);
  for (const StreamCase& sc : cases) {
    SCOPED_TRACE(testing::Message() << sc.path << " options " << sc.options);
    ntfs::NTFSDirectory* folder = &m.Folder();
    std::string leaf = sc.path + 1;
    if (leaf.rfind("packed/", 0) == 0) {
      folder = &m.Folder(m.Folder().FindSubdir(u"packed"));
      leaf = leaf.substr(7);
    }
    ntfs::NTFSFileObject file(*m.driver, folder->FindFile(Common::NarrowToWide(leaf))->EntryReference());
    std::unique_ptr<ntfs::BackupObject> producer = ntfs::MakeFileBackup(file, sc.options);
    const std::vector<Piece> pieces = Drain(*producer);
    std::vector<std::uint32_t> kinds;
    for (const Piece& p : pieces) {
      if (kinds.empty() || kinds.back() != p.kind) kinds.push_back(p.kind);
    }
    EXPECT_EQ(kinds, (std::vector<std::uint32_t>{1, 5, 2}));
    const std::vector<WinStreamRecord> records = Records(Joined(pieces, 2));
    EXPECT_EQ(Ids(records), sc.ids);
    const auto contents = testkit::WinStreamContents(records);
    ASSERT_TRUE(contents);
    ASSERT_EQ(contents->size(), sc.streams.size());
    for (const auto& [name, oracle] : sc.streams) {
      ASSERT_TRUE(contents->count(name)) << Common::WideToUtf8(name);
      EXPECT_TRUE(contents->at(name) == AsBytes(oracle)) << Common::WideToUtf8(name);
    }
    for (const WinStreamRecord& r : records) {
      if (r.id == 1 || r.id == 4) EXPECT_EQ(r.attributes, Ids(records).back() == 9 ? 8u : 0u);
      if (r.id == 9) EXPECT_EQ(r.attributes, 8u);
      if (r.id == 3) EXPECT_EQ(r.attributes, 2u);
      if (r.id == 8) EXPECT_EQ(r.data, LinkReparse());
    }
  }
}

TEST(NtfsBackup, PiecesOfStreamsEmptyLargeAndSparse) {
  Copy c;
  Mounted m(c.volume);
  {
    // Only a header of size 0.
    const auto records = Records(Joined(BackUpFile(m, u"empty", 1), 2));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].size, 0u);
    EXPECT_EQ(records[0].name, u"");
  }
  {
    // A 1 MiB file: its header, then four sector-aligned pieces of 256 KiB.
    const auto pieces = BackUpFile(m, u"mib.bin", 1);
    std::vector<std::uint32_t> sizes;
    for (const Piece& p : pieces) {
      if (p.kind == 2 && !p.bytes.empty()) sizes.push_back(static_cast<std::uint32_t>(p.bytes.size()));
    }
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{20, 0x40000, 0x40000, 0x40000, 0x40000}));
    const auto records = Records(Joined(pieces, 2));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].size, 0x100000u);
    EXPECT_EQ(pieces.back().unit, 512u);
  }
  {
    // A hole at the start: attributes 8, size 0, a block per allocated
    // range, and a last block of 8 bytes at the size.
    const auto records = Records(Joined(BackUpFile(m, u"sparse.bin", 1), 2));
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[0].attributes, 8u);
    EXPECT_EQ(records[0].size, 0u);
    EXPECT_GT(records[1].SparseOffset(), 0u);
    EXPECT_EQ(records[1].SparseOffset() % 4096, 0u);
    EXPECT_EQ(records.back().size, 8u);
    EXPECT_EQ(records.back().SparseOffset(), 40000u);
  }
}

TEST(NtfsBackup, AStoredObjectIdGetsItsBirthIds) {
  Copy c;
  Mounted m(c.volume);
  const auto records = Records(Joined(BackUpFile(m, u"identified.txt", 1), 2));
  ASSERT_EQ(Ids(records), (std::vector<std::uint32_t>{7, 1}));
  const Bytes& id = records[0].data;
  ASSERT_EQ(id.size(), 64u);
  Bytes objectId(16);
  for (int i = 0; i < 16; ++i) objectId[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(Bytes(id.begin(), id.begin() + 16), objectId);
  const auto& volumeId = m.driver->VolumeObjectId();
  EXPECT_EQ(Bytes(id.begin() + 16, id.begin() + 32), Bytes(volumeId.begin(), volumeId.end()));
  EXPECT_EQ(Bytes(id.begin() + 32, id.begin() + 48), objectId);
  EXPECT_EQ(Bytes(id.begin() + 48, id.end()), Bytes(16, 0));
  // A file without an object id has no such record.
  EXPECT_EQ(Ids(Records(Joined(BackUpFile(m, u"empty", 1), 2))), (std::vector<std::uint32_t>{1}));
}

// Stored object ids of other lengths: birth ids that are there are kept,
// missing bytes are zeros, and fewer than 16 bytes make no record.
TEST(NtfsBackup, StoredObjectIdsOfOtherLengths) {
  Copy c;
  const Bytes full = testkit::NoiseBytes(64, 5);
  const Bytes partial = testkit::NoiseBytes(40, 6);
  const Bytes tiny = testkit::NoiseBytes(8, 7);
  Mounted m(c.volume);
  const std::vector<std::pair<std::u16string, const Bytes*>> ids = {{u"full", &full}, {u"partial", &partial}, {u"tiny", &tiny}};
  for (const auto& [name, value] : ids) {
    ntfs::NTFSFile file(*m.driver, m.Folder(), name);
    ntfs::AttributeHold id(file.Record(), file.Record().CreateAttribute(0x40, u"", true));
    ASSERT_TRUE(id);
    ASSERT_EQ(id->Write(0, value->size(), value->data()), value->size());
  }
  const auto idRecord = [&](const std::u16string& name) {
    const auto records = Records(Joined(BackUpFile(m, name, 1), 2));
    return records.size() == 2 && records[0].id == 7 ? records[0].data : Bytes();
  };
  EXPECT_EQ(idRecord(u"full"), full);
  Bytes padded = partial;
  padded.resize(64, 0);
  EXPECT_EQ(idRecord(u"partial"), padded);
  EXPECT_EQ(Ids(Records(Joined(BackUpFile(m, u"tiny", 1), 2))), (std::vector<std::uint32_t>{1}));
}

// A self-relative descriptor of 116 bytes: owner Administrators, group
// SYSTEM, a DACL allowing SYSTEM, Everyone and Authenticated Users.
Bytes Descriptor116() {
  Bytes d(116);
  const auto head = Codec::ViewOver<Ntfs::SecurityDescriptorHeadView>(d.data());
  head.SetRevision(1);
  head.SetControl(0x8004);
  head.SetOwnerOffset(20);
  head.SetGroupOffset(36);
  head.SetDaclOffset(48);
  const auto sid = [&](std::size_t at, std::uint8_t authority, std::initializer_list<std::uint32_t> sub) {
    const std::vector<std::uint32_t> subAuthorities(sub);
    const Bytes bytes = Ntfs::EncodeSid(authority, subAuthorities);
    std::copy(bytes.begin(), bytes.end(), d.begin() + static_cast<std::ptrdiff_t>(at));
  };
  sid(20, 5, {32, 544});
  sid(36, 5, {18});
  const auto dacl = Codec::ViewOver<Ntfs::AclHeadView>(d.data() + 48);
  dacl.SetRevision(2);
  dacl.SetSize(68);
  dacl.SetAceCount(3);
  std::size_t at = 48 + Ntfs::AclHeadView::kSize;
  for (auto [authority, rid] : {std::pair<std::uint8_t, std::uint32_t>{5, 18}, {1, 0}, {5, 11}}) {
    Codec::ViewOver<Ntfs::AceHeadView>(d.data() + at).SetSize(20);
    Codec::ViewOver<Ntfs::AccessAceView>(d.data() + at).SetMask(0x1F01FF);
    sid(at + Ntfs::AccessAceView::kSize, authority, {rid});
    at += 20;
  }
  return d;
}

TEST(NtfsBackup, TheSecurityRecordAsksForItsBufferFirst) {
  Copy c;
  Mounted m(c.volume);
  const Bytes descriptor = Descriptor116();
  m.File(u"empty").SetSecurityDescriptor(descriptor);
  ntfs::BackupSecurity security(m.File(u"empty"), 0);
  EXPECT_EQ(security.streamKind, 2u);
  EXPECT_EQ(security.chunkSize, 0u);
  const std::vector<Piece> pieces = Drain(security);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].bytes.size(), 0u);
  EXPECT_EQ(pieces[1].asked, 136u);
  const auto records = Records(pieces[1].bytes);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, 3u);
  EXPECT_EQ(records[0].attributes, 2u);
  EXPECT_EQ(records[0].data, descriptor);
  // With option 1 there is no record at all.
  EXPECT_EQ(ntfs::BackupSecurity(m.File(u"empty"), BackupFlag::kNoSecurity).streamKind, 0u);
}

TEST(NtfsBackup, AttributesOfFoldersAndTheRoot) {
  Copy c;
  {
    Mounted m(c.volume);
    ntfs::NTFSDirectory& root = m.Folder();
    // Hidden and system on the root must not travel with it.
    root.NTFSFileObject::SetDOSAttributes(root.DOSAttributes() | 0x6);
    m.Unmount();
  }
  Mounted m(c.volume);
  const auto attributesOf = [&](ntfs::NTFSDirectory& folder) {
    std::unique_ptr<ntfs::BackupObject> producer = ntfs::MakeDirectoryBackup(folder, 1);
    const Bytes head = Joined(Drain(*producer), 1);
    EXPECT_EQ(head.size(), 4u);
    return head.size() == 4 ? LoadLe32(head.data()) : 0u;
  };
  ntfs::NTFSDirectory& root = m.Folder();
  EXPECT_EQ(root.DOSAttributes() & 0x6, 0x6u);
  const std::uint32_t rootAttributes = attributesOf(root);
  EXPECT_EQ(rootAttributes & 0x6, 0u);
  EXPECT_EQ(rootAttributes & 0x10, 0x10u);
  const std::uint32_t packed = attributesOf(m.Folder(root.FindSubdir(u"packed")));
  EXPECT_EQ(packed & 0x10, 0x10u);
  EXPECT_EQ(packed & 0x10000000, 0u);
}

Common::Error RestoreInto(Mounted& m, const std::u16string& name, std::vector<testkit::BackupChunk> chunks,
                          std::uint32_t flags = 0);
std::vector<testkit::BackupChunk> Chunks(const std::vector<Piece>& pieces);

std::string Utf16Text(const Bytes& bytes, std::size_t at, std::size_t units) {
  std::string text;
  for (std::size_t i = 0; i < units; ++i) text.push_back(static_cast<char>(bytes[at + 2 * i]));
  return text;
}

// An encrypted file gives its security record, no data records, and then
// its EFS raw data: the head with $EFS, one stream header, and blocks of
// the ciphertext as stored.
TEST(NtfsBackup, AnEncryptedFileGivesItsCiphertextAsEfsRawData) {
  Copy c;
  Mounted m(c.volume);
  const std::vector<Piece> pieces = BackUpFile(m, u"secret.bin", 0);
  std::vector<std::uint32_t> kinds;
  for (const Piece& p : pieces) {
    if (kinds.empty() || kinds.back() != p.kind) kinds.push_back(p.kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::uint32_t>{1, 5, 2, 3}));
  EXPECT_EQ(LoadLe32(Joined(pieces, 1).data()) & 0x4000, 0x4000u);
  EXPECT_EQ(Ids(Records(Joined(pieces, 2))), (std::vector<std::uint32_t>{3}));

  // The raw data's heads are read at their byte offsets, not through the
  // codec that writes them: no outside tool reads EFS raw data, so these
  // offsets are the test's own statement of the layout.
  const Bytes raw = Joined(pieces, 3);
  const Bytes& efs = SecretEfs();
  ASSERT_GT(raw.size(), 66 + efs.size() + 42);
  EXPECT_EQ(LoadLe32(raw.data()), 0x100u);
  EXPECT_EQ(Utf16Text(raw, 4, 4), "ROBS");
  EXPECT_EQ(LoadLe32(raw.data() + 20), 30u);
  EXPECT_EQ(Utf16Text(raw, 24, 4), "NTFS");
  EXPECT_EQ(LoadLe32(raw.data() + 44), 2u);
  EXPECT_EQ(raw[48] | raw[49] << 8, 0x1910);
  EXPECT_EQ(LoadLe32(raw.data() + 50), efs.size() + 16);
  EXPECT_EQ(Utf16Text(raw, 54, 4), "GURE");
  EXPECT_TRUE(Bytes(raw.begin() + 66, raw.begin() + 66 + efs.size()) == efs);
  std::size_t at = 66 + efs.size();
  // The stream header of the unnamed stream, "::$DATA".
  EXPECT_EQ(LoadLe32(raw.data() + at), 42u);
  EXPECT_EQ(Utf16Text(raw, at + 4, 4), "NTFS");
  EXPECT_EQ(LoadLe32(raw.data() + at + 24), 14u);
  EXPECT_EQ(Utf16Text(raw, at + 28, 7), "::$DATA");
  at += 42;
  // Blocks of at most 256 KiB, each behind a one-sector header.
  const std::string icat = testkit::ReadNtfsData(c.volume, std::to_string(testkit::NtfsInodeOf(c.volume, "/secret.bin")));
  ASSERT_EQ(icat.size(), kSecretBytes);
  Bytes ciphertext;
  std::vector<std::uint32_t> valid;
  while (at < raw.size()) {
    ASSERT_GE(raw.size() - at, 512u);
    const std::uint32_t length = LoadLe32(raw.data() + at) - 512;
    EXPECT_EQ(Utf16Text(raw, at + 4, 4), "GURE");
    EXPECT_EQ(LoadLe64(raw.data() + at + 16), ciphertext.size());
    EXPECT_EQ(LoadLe32(raw.data() + at + 24), 512u - 16);
    valid.push_back(LoadLe32(raw.data() + at + 28));
    EXPECT_EQ(LoadLe32(raw.data() + at + 32), valid.back());
    EXPECT_EQ(raw[at + 40], 12);  // 4096-byte clusters
    EXPECT_EQ(raw[at + 42], 1);   // one entry: the block is whole
    EXPECT_EQ(LoadLe32(raw.data() + at + 44), length);
    ASSERT_GE(raw.size() - at - 512, length);
    ciphertext.insert(ciphertext.end(), raw.begin() + at + 512, raw.begin() + at + 512 + length);
    at += 512 + length;
  }
  EXPECT_EQ(valid, (std::vector<std::uint32_t>{0x40000, kSecretBytes - 0x40000}));
  EXPECT_TRUE(ciphertext == SecretCiphertext());
  EXPECT_TRUE(Bytes(ciphertext.begin(), ciphertext.begin() + kSecretBytes) == AsBytes(icat));

  // Decrypting leaves the encrypted bit out and gives no raw data (without
  // the unnamed stream there is nothing to decrypt here).
  const auto plain = BackUpFile(m, u"secret.bin", BackupFlag::kDecrypt | BackupFlag::kNoDataStreams);
  for (const Piece& p : plain) EXPECT_NE(p.kind, 3u);
  EXPECT_EQ(LoadLe32(Joined(plain, 1).data()) & 0x4000, 0u);
  // EFS raw data cannot be restored.
  EXPECT_EQ(RestoreInto(m, u"secret-copy", Chunks(pieces)).GetCode(), Msg::Id::FileDecryptError);
}

// Encrypted files with holes, on volumes of 4096-byte clusters (units of
// 16 clusters, as ntfs-3g makes sparse files) and of 512-byte clusters with
// units of one cluster: a hole of 64 KiB, 196 KiB of data, holes to 1 MiB.
struct HoleBlock {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;  // of its data; 0 for a hole
  std::uint32_t valid = 0;
  std::uint8_t unitLog = 0;
  std::vector<std::uint32_t> entries;
};

// The blocks of EFS raw data from `at`, read at their byte offsets (as in
// the test above, apart from the codec that writes them).
std::vector<HoleBlock> EfsBlocks(const Bytes& raw, std::size_t at, Bytes& ciphertext) {
  std::vector<HoleBlock> blocks;
  while (at + 512 <= raw.size()) {
    HoleBlock b;
    b.length = LoadLe32(raw.data() + at) - 512;
    b.offset = LoadLe64(raw.data() + at + 16);
    b.valid = LoadLe32(raw.data() + at + 28);
    b.unitLog = raw[at + 38];
    const std::uint32_t count = raw[at + 42] | raw[at + 43] << 8;
    EXPECT_LE(44 + 4 * count, 512u) << "the entries leave the block's header";
    for (std::uint32_t i = 0; i < count && 44 + 4 * i + 4 <= 512; ++i) b.entries.push_back(LoadLe32(raw.data() + at + 44 + 4 * i));
    if (at + 512 + b.length > raw.size()) break;
    ciphertext.insert(ciphertext.end(), raw.begin() + at + 512, raw.begin() + at + 512 + b.length);
    at += 512 + b.length;
    blocks.push_back(std::move(b));
  }
  EXPECT_EQ(at, raw.size());
  return blocks;
}

TEST(NtfsBackup, HolesOfAnEncryptedFileAreHeadersAlone) {
  constexpr std::uint64_t kHole = 65536, kData = 3 * 65536 + 4096, kSize = kMiB;
  for (const std::uint32_t cluster : {4096u, 512u}) {
    SCOPED_TRACE(testing::Message() << "clusters of " << cluster);
    TempDir dir;
    const fs::path volume = dir / "v.img";
    testkit::NtfsFormat format;
    format.clusterSize = cluster;
    testkit::MakeNtfsVolume(volume, 8 * kMiB, format);
    const fs::path tree = dir / "tree";
    fs::create_directories(tree);
    testkit::MakeSparseFile(tree / "holes.bin", kSize);
    const Bytes data = testkit::NoiseBytes(kData, 7);
    testkit::WriteBytes(tree / "holes.bin", kHole, data.data(), data.size());
    testkit::ApplyTreeToNtfs(volume, tree, dir.path());
    testkit::WriteFile(dir / "efs", SecretEfs().data(), SecretEfs().size());
    testkit::RunOk({testkit::FindTool("ntfscp"), "-q", "-a", "0x100", "-N", "$EFS", volume.string(),
                    (dir / "efs").string(), "holes.bin"});
    const std::uint64_t inode = testkit::NtfsInodeOf(volume, "/holes.bin");
    testkit::MarkNtfsEncrypted(volume, inode, kSize, kHole + kData);
    if (cluster == 512) {
      // Units of one cluster, as Windows keeps sparse files.
      testkit::PatchNtfsRecord(volume, inode, [](std::span<std::uint8_t> r) { r[testkit::FindNtfsAttribute(r, 0x80) + 34] = 0; });
    }
    const std::vector<testkit::NtfsRun> runs = testkit::NtfsAttributeRuns(volume, inode, 0x80);
    Bytes stored;
    for (const testkit::NtfsRun& run : runs) {
      if (run.lcn != ~std::uint64_t{0}) {
        const Bytes part = testkit::ReadBytes(volume, run.lcn * cluster, run.length * cluster);
        stored.insert(stored.end(), part.begin(), part.end());
      }
    }
    ASSERT_EQ(stored.size(), kData);

    Mounted m(volume);
    const Bytes raw = Joined(BackUpFile(m, u"holes.bin", 0), 3);
    const std::size_t head = 66 + SecretEfs().size() + 42;
    ASSERT_GT(raw.size(), head);
    Bytes ciphertext;
    const std::vector<HoleBlock> blocks = EfsBlocks(raw, head, ciphertext);
    EXPECT_TRUE(ciphertext == stored);
    const std::uint64_t unit = cluster == 4096 ? 65536 : 512;
    // The blocks tile the file by their valid bytes: data blocks with the
    // stored bytes and an entry per unit (the rest in a last one), holes
    // with zero entries, none longer than 256 KiB.
    std::uint64_t position = 0;
    for (const HoleBlock& b : blocks) {
      SCOPED_TRACE(testing::Message() << "block at " << b.offset);
      EXPECT_EQ(b.offset, position);
      const bool inData = b.offset >= kHole && b.offset < kHole + kData;
      EXPECT_EQ(b.length != 0, inData);
      EXPECT_EQ(std::uint64_t{1} << b.unitLog, unit);
      EXPECT_LE(b.valid, 0x40000u);
      std::uint64_t counted = 0;
      for (std::uint32_t e : b.entries) {
        EXPECT_LE(e, unit);
        counted += e;
      }
      EXPECT_EQ(counted, b.length);
      position += b.valid;
    }
    EXPECT_EQ(position, kSize);
    if (cluster == 4096) {
      // The data block: three whole units and the 4 KiB rest.
      ASSERT_GE(blocks.size(), 2u);
      EXPECT_EQ(blocks[1].offset, kHole);
      EXPECT_EQ(blocks[1].entries, (std::vector<std::uint32_t>{65536, 65536, 65536, 4096}));
      EXPECT_EQ(blocks[1].valid, kData);
    }
  }
}

// The framework's pump turns the producer into chunks of kinds 1, 5 and 2
// that hold the same bytes.
TEST(NtfsBackup, ThePumpWritesTheProducersPieces) {
  Copy c;
  Mounted m(c.volume);
  // A plain file, and a file with reparse data.
  for (const std::u16string name : {u"streams.txt", u"link.txt"}) {
    SCOPED_TRACE(Common::WideToUtf8(name));
    testkit::ChunkRecorder recorder;
    Common::Error e;
    {
      Common::ScopedLock lock(&m.driver->ObjectLock());
      e = ScopedNewHandler::Run([&] {
        FileSystemDriver::DirectoryObject* root = m.driver->GetDirectory(0);
        std::unique_ptr<FileSystemDriver::IteratorObject> entry(root->GetIterator(name));
        m.driver->Backup(root, entry.get(), backup_request{&recorder, nullptr, 0});
      });
    }
    ASSERT_FALSE(e.HasError()) << std::hex << e.GetCode();
    EXPECT_EQ(recorder.Kinds(), (std::vector<std::uint32_t>{1, 5, 2}));
    const std::vector<Piece> direct = BackUpFile(m, name, 0);
    ASSERT_EQ(recorder.chunks.size(), 3u);
    EXPECT_EQ(recorder.chunks[0].bytes, Joined(direct, 1));
    EXPECT_EQ(recorder.chunks[1].bytes, Joined(direct, 5));
    EXPECT_EQ(recorder.chunks[2].bytes, Joined(direct, 2));
  }
}

// ---------------------------------------------------------------------------
// Restore

Common::Error RestoreInto(Mounted& m, const std::u16string& name, std::vector<testkit::BackupChunk> chunks,
                          std::uint32_t flags) {
  testkit::ChunkListReader reader(std::move(chunks));
  Common::ScopedLock lock(&m.driver->ObjectLock());
  return ScopedNewHandler::Run(
      [&] { m.driver->Restore(m.driver->GetDirectory(0), name, restore_request{&reader, nullptr, flags}); });
}

std::vector<testkit::BackupChunk> Chunks(const std::vector<Piece>& pieces) {
  std::vector<testkit::BackupChunk> chunks;
  for (const Piece& p : pieces) {
    if (chunks.empty() || chunks.back().kind != p.kind) chunks.push_back({p.kind, {}});
    chunks.back().bytes.insert(chunks.back().bytes.end(), p.bytes.begin(), p.bytes.end());
  }
  return chunks;
}

void ExpectSound(const fs::path& volume) {
  const testkit::RunResult fix = testkit::Run({testkit::FindTool("ntfsfix"), "-n", volume.string()});
  EXPECT_EQ(fix.exitCode, 0) << fix.out << fix.err;
  const testkit::Verdict check = testkit::CheckNtfs(volume);
  EXPECT_TRUE(check.ok) << check.output;
}

// Restoring over files that are there already leaves exactly the backup's
// streams: a longer file is cut, a sparse stream keeps its holes as zeros
// and its full size.
TEST(NtfsRestore, OverAnExistingLongerFileOnlyTheBackupsBytesStay) {
  Copy c;
  std::vector<testkit::BackupChunk> streams, sparse;
  {
    Mounted m(c.volume);
    streams = Chunks(BackUpFile(m, u"streams.txt", 0));
    sparse = Chunks(BackUpFile(m, u"sparse.bin", 0));
    ASSERT_FALSE(RestoreInto(m, u"mib.bin", streams).HasError());
    ASSERT_FALSE(RestoreInto(m, u"sparse-copy", sparse).HasError());
    // The sparse one once more over a 1 MiB file of noise.
    ASSERT_FALSE(RestoreInto(m, u"noise-then-sparse", Chunks(BackUpFile(m, u"mib.bin", 0))).HasError());
    ASSERT_FALSE(RestoreInto(m, u"noise-then-sparse", sparse).HasError());
    m.Unmount();
  }
  const std::string sparseOracle = testkit::NtfsCat(c.volume, testkit::NtfsInodeOf(c.volume, "/sparse.bin"));
  ASSERT_EQ(sparseOracle.size(), 40000u);
  const auto inode = [&](const char* path) { return testkit::NtfsInodeOf(c.volume, path); };
  EXPECT_EQ(testkit::NtfsCat(c.volume, inode("/mib.bin")), "the main stream\n");
  EXPECT_EQ(testkit::NtfsCat(c.volume, inode("/mib.bin"), 0x80, "x"), "the stream named x\n");
  EXPECT_EQ(testkit::ReadNtfsData(c.volume, std::to_string(inode("/mib.bin"))), "the main stream\n");
  EXPECT_TRUE(testkit::NtfsCat(c.volume, inode("/sparse-copy")) == sparseOracle);
  EXPECT_TRUE(testkit::NtfsCat(c.volume, inode("/noise-then-sparse")) == sparseOracle);
  EXPECT_TRUE(testkit::ReadNtfsData(c.volume, std::to_string(inode("/noise-then-sparse"))) == sparseOracle);
  ExpectSound(c.volume);
}

// A volume of 16 MiB (clusters of 4 KiB) with sparse files whose sizes it
// could never hold allocated: "holes.bin", 20 MiB with three small pieces
// of data (one not cluster-aligned) and a hole to its end; "big.bin", 48 MiB
// with two pieces of 4 MiB; and "noise.bin", 1 MiB fully allocated.
struct SparsePiece {
  std::uint64_t offset;
  std::size_t bytes;
};
constexpr SparsePiece kHolesPieces[] = {{kMiB + 100, 40000}, {10 * kMiB, 65536}, {19 * kMiB + 8192, 5000}};
constexpr std::uint64_t kHolesBytes = 20 * kMiB;
constexpr SparsePiece kBigPieces[] = {{2 * kMiB, 4 * kMiB}, {40 * kMiB, 4 * kMiB}};

fs::path SparseVolume() {
  static const fs::path folder = testkit::SharedFixture("restore-sparse", "2", [](const fs::path& out) {
    const fs::path volume = out / "v.img";
    testkit::NtfsFormat format;
    format.clusterSize = 4096;
    testkit::MakeNtfsVolume(volume, 16 * kMiB, format);
    const fs::path tree = out / "tree";
    fs::create_directories(tree);
    const auto sparse = [&](const char* name, std::uint64_t size, std::span<const SparsePiece> pieces) {
      testkit::MakeSparseFile(tree / name, size);
      unsigned seed = 11;
      for (const SparsePiece& p : pieces) {
        const Bytes data = testkit::NoiseBytes(p.bytes, seed++);
        testkit::WriteBytes(tree / name, p.offset, data.data(), data.size());
      }
    };
    sparse("holes.bin", kHolesBytes, kHolesPieces);
    sparse("big.bin", 48 * kMiB, kBigPieces);
    const Bytes noise = testkit::NoiseBytes(kMiB, 5);
    testkit::WriteFile(tree / "noise.bin", noise.data(), noise.size());
    testkit::ApplyTreeToNtfs(volume, tree, out);
    fs::remove_all(tree);
  });
  return folder / "v.img";
}

// The clusters of a stream by VCN (holes left out), as ntfsinfo lists them.
std::set<std::uint64_t> AllocatedVcns(const fs::path& volume, std::uint64_t inode) {
  std::set<std::uint64_t> vcns;
  std::uint64_t vcn = 0;
  for (const testkit::NtfsRun& run : testkit::NtfsInfoRunList(volume, inode)) {
    if (run.lcn != ~std::uint64_t{0}) {
      for (std::uint64_t i = 0; i < run.length; ++i) vcns.insert(vcn + i);
    }
    vcn += run.length;
  }
  return vcns;
}

// A file restored from sparse blocks is sparse again: ntfs-3g and sleuthkit
// read the source's bytes, its clusters lie only where the source has
// clusters (the hole to its end included), and the file carries the sparse
// bit. A 20 MiB file restored onto a 16 MiB volume, under a new name and
// over a fully allocated file, whose clusters go back.
TEST(NtfsRestore, ASparseFileComesBackSparse) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::CopyImage(SparseVolume(), volume);
  const std::uint64_t source = testkit::NtfsInodeOf(volume, "/holes.bin");
  const std::string expected = testkit::NtfsCat(volume, source);
  ASSERT_EQ(expected.size(), kHolesBytes);
  const std::set<std::uint64_t> sourceVcns = AllocatedVcns(volume, source);
  ASSERT_FALSE(sourceVcns.empty());
  ASSERT_LT(*sourceVcns.rbegin(), kHolesBytes / 4096 - 1);
  const std::uint64_t freeBefore = testkit::ReadNtfsInfo(volume).freeClusters;
  {
    Mounted m(volume);
    const auto backup = Chunks(BackUpFile(m, u"holes.bin", 0));
    for (const std::u16string name : {u"holes-copy", u"noise.bin"}) {
      const Common::Error e = RestoreInto(m, name, backup);
      ASSERT_FALSE(e.HasError()) << Common::WideToUtf8(name) << std::hex << " " << e.GetCode();
    }
    m.Unmount();
  }
  for (const char* path : {"/holes-copy", "/noise.bin"}) {
    SCOPED_TRACE(path);
    const std::uint64_t inode = testkit::NtfsInodeOf(volume, path);
    EXPECT_TRUE(testkit::NtfsCat(volume, inode) == expected);
    if (path == std::string("/holes-copy")) {
      EXPECT_TRUE(testkit::ReadNtfsData(volume, std::to_string(inode)) == expected);
    }
    const std::set<std::uint64_t> vcns = AllocatedVcns(volume, inode);
    EXPECT_TRUE(std::includes(sourceVcns.begin(), sourceVcns.end(), vcns.begin(), vcns.end()));
    EXPECT_LE(vcns.size(), sourceVcns.size());
    const std::string dump = testkit::NtfsInodeDump(volume, inode);
    EXPECT_NE(dump.find("SPARSE"), std::string::npos) << dump;
  }
  // Two sparse copies in place of 1 MiB of noise: the volume lost at most
  // the copies' clusters and a record.
  const std::uint64_t freeAfter = testkit::ReadNtfsInfo(volume).freeClusters;
  EXPECT_GE(freeAfter + 2 * sourceVcns.size() + 1, freeBefore + kMiB / 4096);
  ExpectSound(volume);
}

// A sparse stream of many one-cluster pieces: its run list outgrows a file
// record and goes on in extension records.
TEST(NtfsRestore, AManyPieceSparseFileKeepsEveryPiece) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::CopyImage(SparseVolume(), volume);
  constexpr std::uint64_t kPieces = 400, kStride = 5;
  std::string expected(kPieces * kStride * 4096, '\0');
  Bytes stream = testkit::StreamHeaderBytes(1, 8, 0);
  for (std::uint64_t i = 0; i < kPieces; ++i) {
    const Bytes data = testkit::NoiseBytes(4096, static_cast<std::uint32_t>(i));
    std::memcpy(expected.data() + i * kStride * 4096, data.data(), data.size());
    const Bytes head = testkit::SparseHeaderBytes(8 + data.size(), i * kStride * 4096);
    stream.insert(stream.end(), head.begin(), head.end());
    stream.insert(stream.end(), data.begin(), data.end());
  }
  const Bytes last = testkit::SparseHeaderBytes(8, expected.size());
  stream.insert(stream.end(), last.begin(), last.end());
  {
    Mounted m(volume);
    const Common::Error e = RestoreInto(m, u"pieces", {{2, stream}});
    ASSERT_FALSE(e.HasError()) << std::hex << e.GetCode();
    m.Unmount();
  }
  const std::uint64_t inode = testkit::NtfsInodeOf(volume, "/pieces");
  EXPECT_TRUE(testkit::NtfsCat(volume, inode) == expected);
  std::set<std::uint64_t> pieces;
  for (std::uint64_t i = 0; i < kPieces; ++i) pieces.insert(i * kStride);
  EXPECT_EQ(AllocatedVcns(volume, inode), pieces);
  ExpectSound(volume);
}

// A sparse file whose data does not fit: the restore fails part way with
// "disk full", and the volume stays sound with its other files intact.
TEST(NtfsRestore, ASparseFileThatDoesNotFitFailsWithDiskFull) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::CopyImage(SparseVolume(), volume);
  const std::string holes = testkit::NtfsCat(volume, testkit::NtfsInodeOf(volume, "/holes.bin"));
  const std::uint64_t free = testkit::ReadNtfsInfo(volume).freeClusters * 4096;
  ASSERT_GT(free, kBigPieces[0].bytes);
  ASSERT_LT(free, kBigPieces[0].bytes + kBigPieces[1].bytes);
  {
    Mounted m(volume);
    const Common::Error e = RestoreInto(m, u"big-copy", Chunks(BackUpFile(m, u"big.bin", 0)));
    ASSERT_TRUE(e.HasError());
    EXPECT_EQ(e.GetCode(), Msg::Id::FileDiskFull);
    m.Unmount();
  }
  EXPECT_TRUE(testkit::NtfsCat(volume, testkit::NtfsInodeOf(volume, "/holes.bin")) == holes);
  ExpectSound(volume);
}

// The restore pump holds its target open for writing; a target that is a
// link must close without a failure for the driver's next flush.
TEST(NtfsRestore, ALinkHeldForWritingClosesCleanly) {
  Copy c;
  Mounted m(c.volume);
  {
    Common::ScopedLock lock(&m.driver->ObjectLock());
    const Common::Error e = ScopedNewHandler::Run([&] {
      FileSystemDriver::FileObject* object = m.Folder().Open(std::u16string(u"link.txt"));
      std::unique_ptr<FileSystemDriver::FileReference> held(
          FileSystemDriver::FileReference::Create(m.driver, object, true, false));
    });
    ASSERT_FALSE(e.HasError()) << std::hex << e.GetCode();
  }
  EXPECT_EQ(ThrownCode([&] { m.driver->Flush(); }), 0u);
}

// Restoring over a file that has reparse data: the backup's replaces it, in
// the file and in the volume's reparse index; one reparse point stays.
TEST(NtfsRestore, OverAFileWithReparseDataOneReparsePointStays) {
  Copy c;
  // Mount-point data for another tag than the link's.
  Bytes mount(Ntfs::NameReparseView::kSize + 2 * 8, 0);
  const auto head = Codec::ViewOver<Ntfs::ReparseHeadView>(mount.data());
  head.SetTag(0xA0000003);
  head.SetDataLength(static_cast<std::uint16_t>(mount.size() - Ntfs::ReparseHeadView::kSize));
  const auto names = Codec::ViewOver<Ntfs::NameReparseView>(mount.data());
  names.SetSubstituteLength(12);  // substitute name: "\??\X:" (6 units)
  names.SetPrintOffset(14);       // print name: empty, behind its zero
  PutUnits(mount, Ntfs::NameReparseView::kSize, u"\\??\\X:");
  Bytes second;
  testkit::AppendStreamRecord(second, 8, mount);
  testkit::AppendStreamRecord(second, 1, AsBytes("now a mount point\n"));
  std::uint64_t reference = 0;
  {
    Mounted m(c.volume);
    ntfs::ReparsePointStorage* index = m.driver->ReparsePoints();
    ASSERT_NE(index, nullptr);
    // A first restore gives "target" the link's reparse data ...
    ASSERT_FALSE(RestoreInto(m, u"target", Chunks(BackUpFile(m, u"link.txt", 0))).HasError());
    reference = m.Folder().FindFile(u"target")->EntryReference();
    EXPECT_TRUE(index->Contains(0xA000000C, reference));
    // ... a second one over it the mount point's.
    ASSERT_FALSE(RestoreInto(m, u"target", {{1, testkit::LeWord(0x20)}, {2, second}}).HasError());
    EXPECT_FALSE(index->Contains(0xA000000C, reference));
    EXPECT_TRUE(index->Contains(0xA0000003, reference));
    m.Unmount();
  }
  const std::uint64_t inode = testkit::NtfsInodeOf(c.volume, "/target");
  EXPECT_EQ(inode, ntfs::RecordNumberOf(reference));
  const std::string dump = testkit::NtfsInodeDump(c.volume, inode);
  std::size_t reparsePoints = 0;
  for (std::size_t at = dump.find("$REPARSE_POINT"); at != std::string::npos; at = dump.find("$REPARSE_POINT", at + 1)) {
    ++reparsePoints;
  }
  EXPECT_EQ(reparsePoints, 1u) << dump;
  EXPECT_TRUE(AsBytes(testkit::NtfsCat(c.volume, inode, 0xC0)) == mount);
  EXPECT_EQ(testkit::NtfsCat(c.volume, inode), "now a mount point\n");
  ExpectSound(c.volume);
}

// A folder comes back with its named stream, and its backup gives that
// stream (and never an unnamed one).
TEST(NtfsRestore, AFolderKeepsItsNamedStream) {
  Copy c;
  const std::u16string name = u":notes:$DATA";
  Bytes record = testkit::JoinBytes({testkit::LeWord(4), testkit::LeWord(0), testkit::LeWord64(13),
                                     testkit::LeWord(static_cast<std::uint32_t>(2 * name.size()))});
  for (char16_t ch : name) record.insert(record.end(), {static_cast<std::uint8_t>(ch), static_cast<std::uint8_t>(ch >> 8)});
  const std::string notes = "folder notes\n";
  record.insert(record.end(), notes.begin(), notes.end());
  {
    Mounted m(c.volume);
    ASSERT_FALSE(RestoreInto(m, u"noted", {{1, testkit::LeWord(0x10)}, {2, record}}).HasError());
    {
      ntfs::NTFSDirectory& folder = m.Folder(m.Folder().FindSubdir(u"noted"));
      std::unique_ptr<ntfs::BackupObject> backup = ntfs::MakeDirectoryBackup(folder, BackupFlag::kNoSecurity);
      const auto records = Records(Joined(Drain(*backup), 2));
      ASSERT_EQ(Ids(records), (std::vector<std::uint32_t>{4}));
      EXPECT_EQ(records[0].name, name);
      EXPECT_TRUE(records[0].data == AsBytes(notes));
    }
    m.Unmount();
  }
  EXPECT_EQ(testkit::NtfsCat(c.volume, testkit::NtfsInodeOf(c.volume, "/noted"), 0x80, "notes"), notes);
  ExpectSound(c.volume);
}

TEST(NtfsRestore, AHeaderSplitOverTwoPiecesIsAssembled) {
  Copy c;
  {
    Mounted m(c.volume);
    Bytes records;
    testkit::AppendStreamRecord(records, 1, AsBytes("first stream\n"));
    // A named stream record, with its name.
    const std::u16string name = u":second:$DATA";
    Bytes header = testkit::JoinBytes({testkit::LeWord(4), testkit::LeWord(0), testkit::LeWord64(7),
                                       testkit::LeWord(static_cast<std::uint32_t>(2 * name.size()))});
    for (char16_t ch : name) header.insert(header.end(), {static_cast<std::uint8_t>(ch), static_cast<std::uint8_t>(ch >> 8)});
    records.insert(records.end(), header.begin(), header.end());
    const std::string second = "second\n";
    records.insert(records.end(), second.begin(), second.end());
    // An object id record is read past.
    testkit::AppendStreamRecord(records, 7, Bytes(64, 0xAB));
    {
      ntfs::NTFSFile file(*m.driver, m.Folder(), u"split");
      std::unique_ptr<file_restore_object> restore(file.Restore(0));
      // Cut after 12 bytes of the first header, inside the second header
      // and inside its name.
      const std::size_t cuts[] = {0, 12, 20 + 13 + 5, 20 + 13 + 20 + 3, records.size()};
      for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
        restore->Write(2, records.data() + cuts[i], static_cast<std::uint32_t>(cuts[i + 1] - cuts[i]));
      }
    }
    m.Unmount();
  }
  const std::uint64_t inode = testkit::NtfsInodeOf(c.volume, "/split");
  EXPECT_EQ(testkit::NtfsCat(c.volume, inode), "first stream\n");
  EXPECT_EQ(testkit::NtfsCat(c.volume, inode, 0x80, "second"), "second\n");
  ExpectSound(c.volume);
}

// Creation and modification time of a file's standard information.
std::pair<std::uint64_t, std::uint64_t> StoredTimes(ntfs::NTFSFileObject& file) {
  ntfs::AttributeHold info(file.Record(), file.Record().FindAttribute(0x10, u""));
  std::uint8_t value[48] = {};
  EXPECT_TRUE(info);
  if (info) EXPECT_EQ(info->Read(0, sizeof value, value), sizeof value);
  return {LoadLe64(value), LoadLe64(value + 8)};
}

// Times and descriptors come from the backup unless the options keep them;
// a time of 0 leaves that time as it was.
TEST(NtfsRestore, OptionsKeepTimesAndSecurity) {
  Copy c;
  Mounted m(c.volume);
  constexpr std::int64_t kModified = 946684800000;  // 2000-01-01
  const Bytes times = testkit::JoinBytes({testkit::LeWord64(kModified), testkit::LeWord64(0)});
  Bytes security;
  testkit::AppendStreamRecord(security, 3, Descriptor116());
  struct Case {
    std::uint32_t options;
    bool timesApplied;
    bool securityApplied;
  };
  for (const Case& k : {Case{0, true, true}, Case{RestoreFlag::kKeepTimes, false, true},
                        Case{RestoreFlag::kNoSecurity, true, false}}) {
    SCOPED_TRACE(k.options);
    const std::u16string name = u"options" + Common::NarrowToWide(std::to_string(k.options));
    ntfs::NTFSFile file(*m.driver, m.Folder(), name);
    const auto before = StoredTimes(file);
    const Bytes descriptorBefore = file.SecurityDescriptor();
    {
      std::unique_ptr<file_restore_object> restore(file.Restore(k.options));
      restore->Write(5, times.data(), static_cast<std::uint32_t>(times.size()));
      restore->Write(2, security.data(), static_cast<std::uint32_t>(security.size()));
    }
    const auto after = StoredTimes(file);
    EXPECT_EQ(after.first, before.first);  // creation: 0 in the backup
    EXPECT_EQ(after.second, k.timesApplied ? ntfs::MsToNtfsTime(kModified) : before.second);
    EXPECT_EQ(file.SecurityDescriptor(), k.securityApplied ? Descriptor116() : descriptorBefore);
  }
}

TEST(NtfsRestore, OversizedAndForeignRecordsAreRefused) {
  Copy c;
  Mounted m(c.volume);
  ntfs::NTFSFile file(*m.driver, m.Folder(), u"refusals");
  const auto feed = [&](std::uint32_t kind, const Bytes& bytes, std::uint32_t options = 0) {
    std::unique_ptr<file_restore_object> restore(file.Restore(options));
    return ThrownCode([&] { restore->Write(kind, bytes.data(), static_cast<std::uint32_t>(bytes.size())); });
  };
  // Headers that announce more than a descriptor or reparse data may hold:
  // refused before anything is allocated for them.
  EXPECT_EQ(feed(2, testkit::StreamHeaderBytes(3, 2, 0x40001)), Msg::Id::FileCorrupted);
  EXPECT_EQ(feed(2, testkit::StreamHeaderBytes(3, 2, 0xFFFFFFFFull)), Msg::Id::FileCorrupted);
  EXPECT_EQ(feed(2, testkit::StreamHeaderBytes(8, 0, 0x4001)), Msg::Id::FileCorrupted);
  // Without security records, the same header is only read past.
  EXPECT_EQ(feed(2, testkit::StreamHeaderBytes(3, 2, 0xFFFFFFFFull), RestoreFlag::kNoSecurity), 0u);
  // A name wider than any stream name.
  EXPECT_EQ(feed(2, testkit::JoinBytes({testkit::StreamHeaderBytes(4, 0, 1)})), 0u);
  Bytes wide = testkit::StreamHeaderBytes(4, 0, 1);
  Codec::ViewOver<Codec::Backup::StreamHeadView>(wide.data()).SetNameSize(0x80000000u);
  EXPECT_EQ(feed(2, wide), Msg::Id::FileCorrupted);
  // Names that are not data streams.
  for (const std::u16string name : {u":x:$INDEX", u"x:$DATA", u":x"}) {
    Bytes record = testkit::StreamHeaderBytes(4, 0, 1);
    Codec::ViewOver<Codec::Backup::StreamHeadView>(record.data())
        .SetNameSize(static_cast<std::uint32_t>(2 * name.size()));
    for (char16_t ch : name) record.insert(record.end(), {static_cast<std::uint8_t>(ch), 0});
    record.push_back('z');
    EXPECT_EQ(feed(2, record), Msg::Id::FileCorrupted) << Common::WideToUtf8(name);
  }
  // EFS raw data cannot be restored.
  EXPECT_EQ(feed(3, Bytes(66, 0)), Msg::Id::FileDecryptError);
}

// ---------------------------------------------------------------------------
// Round trip: every entry of a volume backed up through the pump and
// restored onto a fresh volume, then both captured by wimcapture and listed
// by wimdir --detailed.

// What wimdir --detailed says of each path but the root: attributes (less
// the sparse and compressed bits, which describe how a volume stores the
// data, not the data, and the index bit that this driver's new folders carry
// in their standard information), security descriptor, creation and last write time,
// reparse tag and each stream's name and hash. Short names, object ids,
// link counts and access times are not restored and left out.
std::map<std::string, std::string> WimDetails(const fs::path& volume, const fs::path& scratch) {
  const fs::path wim = scratch / "details.wim";
  fs::remove(wim);
  testkit::RunOk({testkit::FindTool("wimcapture"), volume.string(), wim.string(), "--compress=none"});
  std::istringstream in(testkit::RunOk({testkit::FindTool("wimdir"), wim.string(), "1", "--detailed"}));
  fs::remove(wim);
  std::map<std::string, std::string> entries;
  std::string path, block;
  const auto flush = [&] {
    if (!path.empty() && path != "\"/\"") entries[path] = block;
    path.clear();
    block.clear();
  };
  const auto keep = [](const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; };
  for (std::string line; std::getline(in, line);) {
    if (keep(line, "-----")) {
      flush();
    } else if (keep(line, "Full Path")) {
      path = line.substr(line.find('=') + 2);
    } else if (keep(line, "Attributes")) {
      std::uint32_t value = std::stoul(line.substr(line.find('=') + 2), nullptr, 16) & ~0x10000A00u;
      if (value == 0x80) value = 0;  // "normal": no bit set
      block += "attributes " + std::to_string(value) + "\n";
    } else if (keep(line, "Security Descriptor") || keep(line, "Creation Time") || keep(line, "Last Write Time") ||
               keep(line, "Reparse Tag") || keep(line, "Hash") || line.find("stream") != std::string::npos) {
      block += line + "\n";
    }
  }
  flush();
  return entries;
}

void ExpectOk(const Common::Error& e, const std::u16string& name, const char* what) {
  EXPECT_FALSE(e.HasError()) << what << " " << Common::WideToUtf8(name) << ": " << std::hex << e.GetCode();
}

// Backs up every entry of folder `from` of `a` and restores it into folder
// `to` of `b`; a folder is restored before and again after its contents, so
// that its own times come last.
void CopyFolder(Mounted& a, std::uint64_t from, Mounted& b, std::uint64_t to, std::uint32_t backupFlags = 0) {
  std::vector<std::pair<std::u16string, bool>> entries;
  {
    std::unique_ptr<FileSystemDriver::IteratorObject> it(a.driver->GetDirectory(from)->GetIterator());
    for (bool more = it != nullptr; more; more = it->Next()) {
      entries.push_back({it->FileName(), (it->FileType() & FileType::kDirectoryBit) != 0});
    }
  }
  const auto copy = [&](const std::u16string& name) {
    testkit::ChunkRecorder recorder;
    {
      Common::ScopedLock lock(&a.driver->ObjectLock());
      ExpectOk(ScopedNewHandler::Run([&] {
                 FileSystemDriver::DirectoryObject* dir = a.driver->GetDirectory(from);
                 std::unique_ptr<FileSystemDriver::IteratorObject> entry(dir->GetIterator(name));
                 a.driver->Backup(dir, entry.get(), backup_request{&recorder, nullptr, backupFlags});
               }),
               name, "backup");
    }
    testkit::ChunkListReader reader(recorder.chunks);
    Common::ScopedLock lock(&b.driver->ObjectLock());
    ExpectOk(ScopedNewHandler::Run([&] {
               b.driver->Restore(b.driver->GetDirectory(to), name, restore_request{&reader, nullptr, 0});
             }),
             name, "restore");
  };
  for (const auto& [name, folder] : entries) {
    copy(name);
    if (!folder) continue;
    CopyFolder(a, a.driver->GetDirectory(from)->FindSubdir(name), b, b.driver->GetDirectory(to)->FindSubdir(name),
               backupFlags);
    copy(name);
  }
}

fs::path RoundTripSource(const std::string& which) {
  const fs::path folder = testkit::SharedFixture("roundtrip-" + which, "2", [&](const fs::path& out) {
    const fs::path volume = out / "v.img";
    testkit::NtfsFormat format;
    format.clusterSize = 4096;
    testkit::MakeNtfsVolume(volume, 64 * kMiB, format);
    if (which == "features") {
      const fs::path wim = testkit::SourceDir() / "testing/fixtures/ntfs-features.wim";
      testkit::RunOk({testkit::FindTool("wimapply"), wim.string(), "1", volume.string()});
      return;
    }
    const fs::path tree = out / "tree";
    testkit::NtfsTreeShape shape;
    shape.hardLinks = 2;
    shape.sparseFile = true;
    testkit::WriteNtfsTree(tree, shape);
    // Symbolic links to a file and to a folder.
    fs::create_symlink("folder0/file0.bin", tree / "file-link");
    fs::create_directory_symlink("folder0", tree / "folder-link");
    testkit::ApplyTreeToNtfs(volume, tree, out);
    fs::remove_all(tree);
    const fs::path source = out / "source.bin";
    const auto put = [&](const std::string& name, const std::string& bytes, std::vector<std::string> extra = {}) {
      testkit::WriteFile(source, bytes);
      std::vector<std::string> argv = {testkit::FindTool("ntfscp"), "-q"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      argv.insert(argv.end(), {volume.string(), source.string(), name});
      testkit::RunOk(argv);
    };
    put("streams.txt", Text(5000, 1));
    put("streams.txt", Text(300000, 2), {"-N", "big"});
    put("streams.txt", "", {"-N", "empty"});
    put("old.txt", "written long ago\n");
    fs::remove(source);
  });
  return folder / "v.img";
}

TEST(NtfsBackupRoundTrip, ARestoredVolumeListsAsItsSource) {
  for (const std::string which : {"features", "tree"}) {
    SCOPED_TRACE(which);
    TempDir dir;
    const fs::path a = dir / "a.img", b = dir / "b.img";
    testkit::CopyImage(RoundTripSource(which), a);
    testkit::NtfsFormat format;
    format.clusterSize = 4096;
    testkit::MakeNtfsVolume(b, 64 * kMiB, format);
    if (which == "tree") {
      // Times before 1970 must come back as they were.
      Mounted m(a);
      ntfs::NTFSFile old(*m.driver, m.Folder().FindFile(u"old.txt")->EntryReference());
      old.SetTime(-315619200000, -631152000000, 0);  // 1960 and 1950
    }
    {
      Mounted from(a), to(b);
      CopyFolder(from, 0, to, 0);
    }
    const auto expected = WimDetails(a, dir.path());
    const auto restored = WimDetails(b, dir.path());
    EXPECT_GT(expected.size(), 5u);
    EXPECT_EQ(restored, expected);
    if (which == "tree") {
      EXPECT_NE(expected.at("\"/old.txt\"").find("1960"), std::string::npos);
      for (const char* link : {"\"/file-link\"", "\"/folder-link\""}) {
        ASSERT_TRUE(expected.count(link)) << link;
        EXPECT_NE(expected.at(link).find("Reparse Tag"), std::string::npos) << expected.at(link);
      }
    }
    ExpectSound(b);
  }
}

}  // namespace ntfs_backup_test
