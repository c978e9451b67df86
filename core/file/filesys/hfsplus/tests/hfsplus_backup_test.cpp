// The HFS+ driver's backup objects through the framework's backup pump into
// a recording sink, on volumes xorriso made and the test kit completed by
// hand (resource forks, Finder information, attributes, compressed files,
// modes and forks placed in chosen blocks); the generic restore of their
// chunks into a host folder is compared with what 7zz extracts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/backup_stream.h"
#include "core/common/text_convert.h"
#include "core/file/backup.h"
#include "core/file/control_blocks.h"
#include "core/file/filesys/hfsplus/hfsplus_iter.h"
#include "core/file/posix_dir.h"
#include "testing/backup_chunks.h"
#include "testing/driver_reads.h"
#include "testing/hfsplus_compressed_images.h"
#include "testing/hfsplus_driver_mount.h"
#include "testing/hfsplus_images.h"
#include "testing/testkit.h"

namespace hfsplus_backup_test {

namespace fs = std::filesystem;
using testkit::HfsHandFile;
using testkit::LeWord;
using testkit::LeWord64;
using Bytes = std::vector<std::uint8_t>;

Bytes AsBytes(const std::string& s) { return {s.begin(), s.end()}; }
Bytes Cat(std::initializer_list<Bytes> parts) { return testkit::JoinBytes(parts); }

// A kind-7 entry header: the name's length with its zero byte (16 bits),
// the value's size (64 bits), the name and a zero byte.
Bytes EntryHeader(const std::string& name, std::uint64_t size) {
  // The 16-bit length is little-endian and counts the zero byte: for "x" it is 2, and the header
  // takes 2 + 8 + 2 = 12 bytes.
  Bytes out = {static_cast<std::uint8_t>(name.size() + 1), static_cast<std::uint8_t>((name.size() + 1) >> 8)};
  const Bytes s = LeWord64(size);
  out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  return out;
}

// The kind-7 entries: name -> value, in order.
std::vector<std::pair<std::string, Bytes>> Entries(const Bytes& bytes) {
  namespace stream = Codec::Backup;
  std::vector<std::pair<std::string, Bytes>> out;
  // The position moves by the sizes read from the data, so each entry is checked before it is
  // used. A broken one is reported as a test failure, and the entries before it are still
  // returned.
  for (std::size_t at = 0; at < bytes.size();) {
    const auto head = Codec::ViewAt<stream::ConstXattrRecordHeadView>(std::span<const std::uint8_t>(bytes), at);
    // A name size of zero is refused because even an empty name has its zero byte; the string
    // built below would otherwise end before it begins.
    if (!head || head->NameSize() == 0) {
      ADD_FAILURE() << "a broken entry at " << at;
      break;
    }
    const std::size_t name = at + stream::XattrRecordHeadView::kSize;
    const std::size_t value = name + head->NameSize();
    // The length test has to come first: it makes sure that bytes[value - 1], the name's closing
    // zero, lies inside the buffer.
    if (value + head->ValueSize() > bytes.size() || bytes[value - 1] != 0) {
      ADD_FAILURE() << "an entry past the end at " << at;
      break;
    }
    out.emplace_back(std::string(bytes.begin() + name, bytes.begin() + value - 1),
                     Bytes(bytes.begin() + value, bytes.begin() + value + head->ValueSize()));
    // The next entry follows the value without padding.
    at = value + head->ValueSize();
  }
  return out;
}

std::vector<std::string> EntryNames(const Bytes& bytes) {
  std::vector<std::string> names;
  for (const auto& e : Entries(bytes)) names.push_back(e.first);
  return names;
}

// Fields not set afterwards keep the defaults of HfsHandFile.
HfsHandFile Entry(const std::string& name) {
  HfsHandFile f;
  f.name = name;
  return f;
}

// Every kind of entry the backup makes, and the ones it refuses.
struct BackupVolume {
  // All entries go onto one volume. Those the backup refuses do no harm to the others, because
  // each test backs up single entries by name.
  BackupVolume() {
    std::vector<HfsHandFile> files;
    HfsHandFile plain = Entry("plain.bin");
    plain.dataFork = AsBytes(testkit::Pattern(10000, 1));
    plain.resourceFork = AsBytes("0123456789");
    plain.attributes[u"x"] = AsBytes("abc");
    // Every byte differs from its neighbours, so a shifted or shortened copy of the Finder
    // information would show.
    for (std::size_t i = 0; i < plain.finderInfo.size(); ++i) plain.finderInfo[i] = static_cast<std::uint8_t>(0xA0 + i);
    files.push_back(plain);
    HfsHandFile hundred = Entry("hundred.bin");
    hundred.dataFork = AsBytes(testkit::Pattern(100, 2));
    // 100 bytes need far less than three blocks; the surplus, split over two extents, shows
    // whether the logical size or the allocation decides how much is read.
    hundred.dataForkBlocks = 3;
    hundred.splitDataFork = true;
    files.push_back(hundred);
    HfsHandFile zero = Entry("zero-with-blocks.bin");
    // Blocks without any contents: the logical size stays zero.
    zero.dataForkBlocks = 2;
    files.push_back(zero);
    HfsHandFile fifo = Entry("fifo");
    // 0x1000 is the file-type part of a Unix mode for a fifo, next to the permission bits.
    fifo.mode = 0x1000 | 0640;
    files.push_back(fifo);
    HfsHandFile device = Entry("tty");
    device.mode = 0x2000 | 0600;
    // The upper half is 4 and the lower half 7; the backup gives them as two separate words.
    device.special = (4u << 16) | 7;
    files.push_back(device);
    HfsHandFile link = Entry("link20");
    link.symlinkTarget = std::string(20, 't');
    files.push_back(link);
    // Targets longer than xorriso writes: the mode and the data fork by hand.
    for (const std::size_t n : {600, 1500}) {
      // Both lengths are refused, but with different codes: FileBackupError for 600 and
      // FileCorrupted for 1500.
      HfsHandFile longer = Entry("link" + std::to_string(n));
      longer.mode = 0xA000 | 0755;
      longer.dataFork = Bytes(n, 't');
      longer.dataForkBlocks = 1;
      files.push_back(longer);
    }
    HfsHandFile folder = Entry("folder");
    folder.folder = true;
    files.push_back(folder);
    // Records whose BSD information was never set.
    HfsHandFile unset = Entry("unset.bin");
    unset.dataFork = AsBytes("unset\n");
    unset.mode = 0;
    files.push_back(unset);
    HfsHandFile unsetFolder = Entry("unset-folder");
    unsetFolder.folder = true;
    unsetFolder.mode = 0;
    files.push_back(unsetFolder);
    // Compressed files, with an attribute of their own.
    const Bytes text = testkit::TextBytes(3000, 3);
    HfsHandFile c3 = Entry("c3.txt");
    c3.compressedFlag = true;
    // Method 3 keeps the compressed data inside the attribute's own value, so this file needs no
    // resource fork.
    c3.decmpfs = testkit::DecmpfsValue(3, text.size(), testkit::ZlibChunk(text));
    c3.attributes[u"user.note"] = AsBytes("hi");
    files.push_back(c3);
    compressed = testkit::TextBytes(150000, 4);
    HfsHandFile c4 = Entry("c4.bin");
    c4.compressedFlag = true;
    // Method 4 leaves the data to the resource fork, in chunks of 64 KiB of contents: 150000 bytes
    // make three, the last one with 18928.
    c4.decmpfs = testkit::DecmpfsValue(4, compressed.size());
    c4.resourceFork = testkit::DecmpfsResourceFork(testkit::DecmpfsChunks(compressed, {1}));
    files.push_back(c4);
    // The decoded bytes, by file name, that the backup's contents are compared with.
    contents = {{"c3.txt", text}, {"c4.bin", compressed}};
    // A method the driver does not decode: kept as stored.
    HfsHandFile lzvn = Entry("lzvn.bin");
    lzvn.compressedFlag = true;
    lzvn.dataFork = AsBytes("raw data");
    // The value promises 5000 bytes but holds a payload that is no real compressed data, so an
    // attempt to decode it could not go unnoticed.
    lzvn.decmpfs = testkit::DecmpfsValue(7, 5000, AsBytes("opaque"));
    lzvn.resourceFork = AsBytes(testkit::Pattern(5000, 5));
    files.push_back(lzvn);
    // Attribute values of every form, and names the stream cannot carry.
    HfsHandFile values = Entry("values.bin");
    values.attributes[u"empty"] = {};
    values.attributes[u"inline"] = AsBytes("value");
    // This value is stored in a fork of its own instead of inside the attribute record, so it is
    // read along another path than the inline one.
    values.forkAttributes[u"forked"] = AsBytes(testkit::Pattern(5000, 6));
    files.push_back(values);
    HfsHandFile longName = Entry("long-name.bin");
    longName.attributes[std::u16string(64, u'\u00E9')] = AsBytes("v");  // 128 bytes of UTF-8
    files.push_back(longName);
    volume = testkit::MakeHandHfsPlus(dir.path(), files);
  }
  testkit::TempDir dir;
  testkit::HfsHandVolume volume;
  Bytes compressed;
  std::map<std::string, Bytes> contents;
};

const BackupVolume& Volume() {
  // Built on first use and shared by the tests that use Mounted, so none of them may change the
  // volume.
  static const BackupVolume v;
  return v;
}

// Mounts the shared volume anew for a test and backs up entries of its root folder by name.
struct Mounted {
  Mounted() : mount(Volume().volume.path, true) {}
  std::vector<testkit::BackupChunk> BackUp(const std::string& name, std::uint32_t flags = 0,
                                           Common::MessageId* failure = nullptr) {
    return testkit::BackUpEntry(mount.Root(), testkit::Wide(name).c_str(), flags, failure);
  }
  Common::MessageId Failure(const std::string& name) {
    // The code stays 0 when the backup succeeds, so comparing it with an error id also fails if
    // nothing was refused.
    Common::MessageId code = 0;
    BackUp(name, 0, &code);
    return code;
  }
  // GetIterator hands over a raw pointer that the caller has to delete, hence the unique_ptr.
  std::unique_ptr<FileSystemDriver::IteratorObject> Iterator(const std::string& name) {
    return std::unique_ptr<FileSystemDriver::IteratorObject>(mount.Dir().GetIterator(testkit::Wide(name)));
  }
  testkit::HfsMount mount;
};

TEST(HfsPlusBackup, FileGivesEveryKindInOrderWithTheExtendedAttributesBytes) {
  Mounted m;
  const auto chunks = m.BackUp("plain.bin");
  // As checked below, kind 1 holds the attribute word, 4 the contents, 6 the owner and mode, 5 the
  // times and 7 the named attributes. The order is part of what is tested: 6 comes before 5.
  ASSERT_EQ(KindsOf(chunks), (std::vector<std::uint32_t>{1, 4, 6, 5, 7}));
  EXPECT_EQ(chunks[0].bytes, LeWord(0));
  EXPECT_EQ(chunks[1].bytes, AsBytes(testkit::Pattern(10000, 1)));
  const auto it = m.Iterator("plain.bin");
  // Kind 6 is a row of 32-bit words: its own size, 20 for five words, then the type of entry,
  // owner, group and mode.
  EXPECT_EQ(chunks[2].bytes, Cat({LeWord(20), LeWord(0), LeWord(it->OwnerID()), LeWord(it->GroupID()),
                                  LeWord(static_cast<std::uint32_t>(it->UnixPermissions()))}));
  // The mode is the word at offset 16, so byte 17 holds its bits 8 to 15, and 0x8000 is the type
  // of a regular file.
  EXPECT_EQ(chunks[2].bytes[17] & 0xF0, 0x80) << "the mode keeps its file-type bits";
  // The modification time comes first, the creation time second.
  EXPECT_EQ(chunks[3].bytes, Cat({LeWord64(it->ModificationTime()), LeWord64(it->CreationTime())}));
  Bytes finder(32);
  for (std::size_t i = 0; i < finder.size(); ++i) finder[i] = static_cast<std::uint8_t>(0xA0 + i);
  // 31, 32, 33, 10, 12 and 3 bytes.
  EXPECT_EQ(chunks[4].bytes, Cat({EntryHeader("com.apple.FinderInfo", 32), finder,
                                  EntryHeader("com.apple.ResourceFork", 10), AsBytes("0123456789"),
                                  EntryHeader("x", 3), AsBytes("abc")}));
  // 2 bytes of name length, 8 of value size, the 20 characters of the name and its zero byte make
  // 31; the resource fork's name has 22 characters, which gives 33.
  EXPECT_EQ(EntryHeader("com.apple.FinderInfo", 32).size(), 31u);
  EXPECT_EQ(EntryHeader("com.apple.ResourceFork", 10).size(), 33u);
}

TEST(HfsPlusBackup, ForksGiveExactlyTheirLogicalSize) {
  Mounted m;
  // Three blocks in two extents for 100 bytes: the second run gives nothing.
  EXPECT_EQ(ByKind(m.BackUp("hundred.bin"))[4], AsBytes(testkit::Pattern(100, 2)));
  const auto zero = m.BackUp("zero-with-blocks.bin");
  // A fork of size zero gives no contents chunk at all, not an empty one, even with blocks
  // allocated.
  EXPECT_EQ(KindsOf(zero), (std::vector<std::uint32_t>{1, 6, 5, 7}));
  // Attribute values inline, empty and in a fork.
  const auto entries = Entries(ByKind(m.BackUp("values.bin"))[7]);
  // The first entry is the Finder information; the others follow by name, so "forked" stands
  // between the two values that are not in a fork.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1], (std::pair<std::string, Bytes>{"empty", {}}));
  EXPECT_EQ(entries[2], (std::pair<std::string, Bytes>{"forked", AsBytes(testkit::Pattern(5000, 6))}));
  EXPECT_EQ(entries[3], (std::pair<std::string, Bytes>{"inline", AsBytes("value")}));
}

TEST(HfsPlusBackup, FoldersDevicesAndLinks) {
  Mounted m;
  const auto folder = m.BackUp("folder");
  ASSERT_EQ(KindsOf(folder), (std::vector<std::uint32_t>{1, 6, 5, 7}));
  // Bit 0x10 of the attribute word marks a folder; the plain file above has 0 here.
  EXPECT_EQ(folder[0].bytes, LeWord(0x10));
  EXPECT_EQ(Bytes(folder[1].bytes.begin(), folder[1].bytes.begin() + 8), Cat({LeWord(20), LeWord(0x80)}));
  // The Finder information is given even for an entry on which the test set none.
  EXPECT_EQ(EntryNames(folder[3].bytes), std::vector<std::string>{"com.apple.FinderInfo"});

  const auto fifo = ByKind(m.BackUp("fifo"))[6];
  ASSERT_EQ(fifo.size(), 28u);
  // Special files have two more words, which makes 28 bytes; the type word is 3 for a fifo and 1
  // for the device below.
  EXPECT_EQ(Bytes(fifo.begin(), fifo.begin() + 8), Cat({LeWord(28), LeWord(3)}));
  EXPECT_EQ(Bytes(fifo.begin() + 16, fifo.begin() + 20), LeWord(0x1000 | 0640));
  const auto tty = ByKind(m.BackUp("tty"))[6];
  // Owner and group are copied from the result itself, so this line checks everything but them;
  // the last two words are the halves of the device number.
  EXPECT_EQ(tty, Cat({LeWord(28), LeWord(1), Bytes(tty.begin() + 8, tty.begin() + 16), LeWord(0x2000 | 0600),
                      LeWord(4), LeWord(7)}));

  const auto link = m.BackUp("link20");
  // A link has no contents chunk: its target travels inside kind 6.
  ASSERT_EQ(KindsOf(link), (std::vector<std::uint32_t>{1, 6, 5, 7}));
  const Bytes& record = link[1].bytes;
  // Five words (20 bytes), a 16-bit length and 21 units of 2 bytes, the closing zero included: 20
  // + 2 + 42 = 64.
  ASSERT_EQ(record.size(), 64u);
  EXPECT_EQ(Bytes(record.begin() + 4, record.begin() + 8), LeWord(5));
  // The length counts UTF-16 units, as the restore reads it.
  EXPECT_EQ(record[20] | record[21] << 8, 20);
  std::u16string target;
  for (std::size_t i = 22; i + 1 < record.size(); i += 2) target.push_back(static_cast<char16_t>(record[i] | record[i + 1] << 8));
  // The closing zero is stored but not counted in the length of 20 checked above.
  EXPECT_EQ(target, std::u16string(20, u't') + u'\0');
  EXPECT_EQ(m.Failure("link600"), Msg::Id::FileBackupError);
  EXPECT_EQ(m.Failure("link1500"), Msg::Id::FileCorrupted);
  EXPECT_EQ(m.Failure("long-name.bin"), Msg::Id::FileBackupError);
}

TEST(HfsPlusBackup, RecordsWithoutModesTakeTheirKindsDefaults) {
  Mounted m;
  const auto file = m.BackUp("unset.bin");
  ASSERT_EQ(KindsOf(file), (std::vector<std::uint32_t>{1, 4, 6, 5, 7}));
  // A mode of zero is replaced by a regular file with 0644 and, below, a folder with 0755; the
  // owner and group come out as 99.
  EXPECT_EQ(file[2].bytes, Cat({LeWord(20), LeWord(0), LeWord(99), LeWord(99), LeWord(0100644)}));
  auto folder = ByKind(m.BackUp("unset-folder"));
  EXPECT_EQ(folder[6], Cat({LeWord(20), LeWord(0x80), LeWord(99), LeWord(99), LeWord(040755)}));
  // What a listing shows of them.
  EXPECT_EQ(m.Iterator("unset.bin")->UnixPermissions(), 0100644);
}

TEST(HfsPlusBackup, CompressedFilesGiveTheirDecodedBytesAndNoCompressedData) {
  Mounted m;
  const BackupVolume& v = Volume();
  for (const std::string name : {"c3.txt", "c4.bin"}) {
    SCOPED_TRACE(name);
    const auto chunks = m.BackUp(name);
    ASSERT_EQ(KindsOf(chunks), (std::vector<std::uint32_t>{1, 4, 6, 5, 7}));
    // The contents are the decoded text, so a restored file is an ordinary one. Its compressed
    // form must then be left out, as the names below check.
    EXPECT_EQ(chunks[1].bytes, v.contents.at(name));
    const std::vector<std::string> names = EntryNames(chunks[4].bytes);
    EXPECT_EQ(names.front(), "com.apple.FinderInfo");
    for (const std::string& n : names) {
      EXPECT_NE(n, "com.apple.decmpfs");
      // For c4.bin the resource fork is the compressed data itself, so giving it as an attribute
      // would store the contents twice.
      EXPECT_NE(n, "com.apple.ResourceFork");
    }
    // Without contents: no kind 4 at all, and still no compressed data.
    const auto bare = m.BackUp(name, BackupFlag::kNoDataStreams);
    EXPECT_EQ(KindsOf(bare), (std::vector<std::uint32_t>{1, 6, 5, 7}));
    // Leaving out the contents must not bring the compressed attributes back in their place.
    EXPECT_EQ(EntryNames(bare[3].bytes), names);
  }
  // The file's own attribute survives; only the ones that carry the compression are dropped.
  EXPECT_EQ(EntryNames(ByKind(m.BackUp("c3.txt"))[7]), (std::vector<std::string>{"com.apple.FinderInfo", "user.note"}));
}

TEST(HfsPlusBackup, OtherMethodsAreKeptAsStored) {
  Mounted m;
  auto chunks = ByKind(m.BackUp("lzvn.bin"));
  // Without a decoder the data fork goes out as it is, and the resource fork and the decmpfs value
  // go with it, since the contents can be recovered only from these together.
  EXPECT_EQ(chunks[4], AsBytes("raw data"));
  const auto entries = Entries(chunks[7]);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1], (std::pair<std::string, Bytes>{"com.apple.ResourceFork", AsBytes(testkit::Pattern(5000, 5))}));
  EXPECT_EQ(entries[2], (std::pair<std::string, Bytes>{"com.apple.decmpfs", testkit::DecmpfsValue(7, 5000, AsBytes("opaque"))}));
}

// ---------------------------------------------------------------------------
// Round trip

// Restores the backup of every entry below `dir` into `target`.
void RestoreTree(testkit::HfsMount& mount, i_dir& dir, posix_dir& target, const fs::path& targetPath) {
  std::vector<std::pair<std::u16string, bool>> entries;
  {
    // The names are collected first and the iterator is destroyed before the same directory is
    // used for backing up and opening entries.
    std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
    ASSERT_TRUE(it);
    for (; !it->Failed(); it->Next()) entries.emplace_back(it->FileName(), it->FileType() == FileType::kDirectory);
  }
  for (const auto& [name, folder] : entries) {
    SCOPED_TRACE(Common::WideToUtf8(name));
    // The request keeps only a pointer to the reader, so the reader has to live until RestoreFile
    // returns.
    testkit::ChunkListReader reader(testkit::BackUpEntry(dir, name.c_str()));
    restore_request request;
    request.reader = &reader;
    const Common::Error e = RestoreFile(&target, name.c_str(), request, false, nullptr);
    // ASSERT macros return from the function they stand in, which is why this helper returns void.
    // A failure in a subfolder ends that level, and the caller goes on with its next entry.
    ASSERT_FALSE(e.HasError()) << std::hex << e.GetCode();
    if (!folder) continue;
    std::unique_ptr<i_dir> sub(dir.OpenDir(name.c_str()));
    const fs::path subPath = targetPath / Common::WideToUtf8(name);
    // This relies on the order of steps: the folder's own backup was restored just above, so the
    // target folder exists by now.
    std::unique_ptr<posix_dir> subTarget(posix_dir::Open(subPath.string()));
    ASSERT_TRUE(sub && subTarget);
    RestoreTree(mount, *sub, *subTarget, subPath);
  }
}

TEST(HfsPlusBackup, RestoredTreeEqualsWhat7zzExtracts) {
  testkit::TempDir dir;
  // 70000 bytes are more than one 64 KiB chunk, so the packed file also tests the step from one
  // chunk to the next.
  const Bytes text = testkit::TextBytes(70000, 7);
  std::vector<HfsHandFile> files;
  HfsHandFile plain = Entry("plain.txt");
  plain.dataFork = AsBytes("plain text\n");
  HfsHandFile big = Entry("big.bin");
  big.dataFork = AsBytes(testkit::Pattern(300000, 8));
  HfsHandFile empty = Entry("empty");
  HfsHandFile link = Entry("link");
  link.symlinkTarget = "plain.txt";
  HfsHandFile folder = Entry("folder");
  folder.folder = true;
  HfsHandFile packed = Entry("packed.txt");
  packed.compressedFlag = true;
  packed.decmpfs = testkit::DecmpfsValue(4, text.size());
  packed.resourceFork = testkit::DecmpfsResourceFork(testkit::DecmpfsChunks(text));
  files = {plain, big, empty, link, folder, packed};
  const testkit::HfsHandVolume volume = testkit::MakeHandHfsPlus(dir.path(), files, 8 << 20, true);
  {
    // A file in the folder, made by the driver.
    testkit::HfsMount mount(volume.path);
    rio_dir& root = mount.Root();
    // Declared after the mount, the file is closed before the volume is unmounted, and both happen
    // at the end of this block, before 7zz opens the image.
    std::unique_ptr<rio_file> f(root.Create(u"folder/inner.txt", true, nullptr));
    ASSERT_TRUE(f) << std::hex << root.LastError().GetCode();
    const std::string inner = "inside the folder\n";
    std::uint32_t done = 0;
    f->Write(inner.data(), static_cast<std::uint32_t>(inner.size()), done);
    ASSERT_FALSE(f->Failed());
  }
  const fs::path seven = dir / "7zz", restored = dir / "restored";
  // -snl keeps symbolic links as links, which the comparison of their targets below needs.
  testkit::RunOk({"7zz", "x", "-thfs", "-snl", "-o" + seven.string(), volume.path.string()});
  // 7zz puts the volume's name in front of every path.
  fs::path extracted;
  // The last entry wins, so this counts on 7zz having made exactly one folder at the top.
  for (const auto& entry : fs::directory_iterator(seven)) extracted = entry.path();
  fs::create_directories(restored);
  {
    testkit::HfsMount mount(volume.path, true);
    std::unique_ptr<posix_dir> target(posix_dir::Open(restored.string()));
    ASSERT_TRUE(target);
    RestoreTree(mount, mount.Root(), *target, restored);
  }
  // Links are compared as links and not by the file they point to. diff does not look at times, so
  // these are checked separately below.
  testkit::RunOk({"diff", "-r", "--no-dereference", extracted.string(), restored.string()});
  EXPECT_EQ(fs::read_symlink(restored / "link"), fs::read_symlink(extracted / "link"));
  for (const std::string name : {"plain.txt", "big.bin", "packed.txt", "folder/inner.txt"}) {
    struct stat a {}, b {};
    ASSERT_EQ(::stat((extracted / name).c_str(), &a), 0) << name;
    ASSERT_EQ(::stat((restored / name).c_str(), &b), 0) << name;
    // Whole seconds are compared, the resolution of an HFS+ date.
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << name;
  }
}

// 7zz reads a hard link as its empty link file: the link's backup is judged
// against the file it was made from.
TEST(HfsPlusBackup, HardLinksCarryTheirIndirectNodeFile) {
  testkit::TempDir dir;
  HfsHandFile target = Entry("target.txt");
  target.dataFork = AsBytes(testkit::Pattern(5000, 9));
  const testkit::HfsHandVolume volume = testkit::MakeHandHfsPlus(dir.path(), {target}, 8 << 20, true);
  testkit::HfsMount mount(volume.path);
  // Taken before the link is made, because afterwards "target.txt" is a link itself and its old
  // state can no longer be read.
  const auto before = testkit::BackUpEntry(mount.Root(), u"target.txt");
  mount.Root().CreateHardLink(u"hard", u"target.txt");
  ASSERT_FALSE(mount.Root().Failed()) << std::hex << mount.Root().LastError().GetCode();
  const auto link = testkit::BackUpEntry(mount.Root(), u"hard");
  ASSERT_EQ(KindsOf(link), (std::vector<std::uint32_t>{1, 4, 6, 5, 7}));
  // The bytes must come from the file the link leads to, as the link's own record has an empty
  // data fork.
  EXPECT_EQ(link[1].bytes, target.dataFork);
  // The same owner, mode and times as the file had before it was linked.
  EXPECT_EQ(link[2].bytes, before[2].bytes);
  EXPECT_EQ(link[3].bytes, before[3].bytes);
  // The first name is a link to the same node now.
  EXPECT_EQ(ByKind(testkit::BackUpEntry(mount.Root(), u"target.txt")), ByKind(link));
}

// Counts the bytes of each kind and keeps the first and last bytes of the
// contents, for backups too large to hold.
class CountingWriter : public file_backup_writer {
 public:
  std::unique_ptr<file_backup_stream> CreateChunk(std::uint32_t kind) override {
    // The kind is noted when the chunk is created, so one that never gets a byte still shows up in
    // the order.
    kinds.push_back(kind);
    return std::make_unique<Stream>(*this, kind);
  }
  std::vector<std::uint32_t> kinds;
  std::map<std::uint32_t, std::uint64_t> bytes;
  Bytes head, tail;

 private:
  class Stream : public file_backup_stream {
   public:
    // The stream keeps a reference to its writer, which therefore has to outlive it.
    Stream(CountingWriter& owner, std::uint32_t kind) : owner_(owner), kind_(kind) {}
    void Write(raw_data_ptr block) override {
      const auto data = block->Data();
      owner_.bytes[kind_] += data.size();
      if (kind_ != ChunkKind::kPlainStream) return;
      // The head comes to exactly 16 bytes when the first block has at least that many, which the
      // comparison at the end of the test relies on.
      if (owner_.head.size() < 16) owner_.head.insert(owner_.head.end(), data.begin(), data.begin() + std::min<std::size_t>(16, data.size()));
      // The whole block is added before the front is cut away, so the last 4096 bytes stay
      // complete even when they are spread over several small blocks.
      owner_.tail.insert(owner_.tail.end(), data.begin(), data.end());
      if (owner_.tail.size() > 4096) owner_.tail.erase(owner_.tail.begin(), owner_.tail.end() - 4096);
    }

   private:
    CountingWriter& owner_;
    std::uint32_t kind_;
  };
};

// A 5 GiB file in two extents (the second crossing 4 GiB) with one block
// allocated past its end, on a sparse volume.
TEST(HfsPlusBackup, FiveGiBFileGivesExactlyItsSize) {
  testkit::TempDir dir;
  HfsHandFile big = Entry("big.bin");
  big.dataFork = AsBytes("x");
  testkit::HfsHandVolume volume = testkit::MakeHandHfsPlus(dir.path(), {big}, 8 << 20, false);
  // More than 32 bits can hold, so a size or offset cut to 32 bits anywhere on the way would
  // change the result.
  constexpr std::uint64_t kSize = 5ull << 30;
  testkit::GrowHfsPlusSparse(volume.path, kSize + (64ull << 20));
  const std::uint32_t bs = volume.blockSize;
  const std::uint64_t blocks = kSize / bs + 1;
  // It has to be less than the file's block count, or the second run's length would underflow.
  // With 2048-byte blocks the first run covers 3072000000 bytes of the file, so the 4 GiB mark
  // falls into the second.
  const std::uint32_t firstRun = 1500000;
  const std::uint32_t first = testkit::AllocateHfsBlocks(volume.path, firstRun);
  // One block taken in between keeps the two runs from touching, so the file really has two
  // extents.
  testkit::AllocateHfsBlocks(volume.path, 1);
  const std::uint32_t second = testkit::AllocateHfsBlocks(volume.path, static_cast<std::uint32_t>(blocks - firstRun));
  const std::string head = "the first bytes.", tail = testkit::Pattern(4096, 10);
  testkit::WriteBytes(volume.path, std::uint64_t{first} * bs, head.data(), head.size());
  // The file's end is found inside the second run, as that run begins at file offset firstRun *
  // bs. With 2048-byte blocks it lies 2296709120 bytes in, and the tail starts 4096 before it.
  const std::uint64_t tailAt = std::uint64_t{second} * bs + (kSize - std::uint64_t{firstRun} * bs) - tail.size();
  testkit::WriteBytes(volume.path, tailAt, tail.data(), tail.size());
  testkit::PatchHfsRecord(volume.path, u"big.bin", [&](std::span<std::uint8_t> r) {
    const auto fork = Codec::ViewOver<Codec::HfsPlus::CatalogFileView>(r.data()).DataFork();
    // All descriptors are cleared first, so that nothing of the one-byte file's old extents is
    // left behind the two new ones.
    std::fill(fork.ExtentRecord().begin(), fork.ExtentRecord().end(), 0);
    fork.SetLogicalSize(kSize);
    // The total includes the block past the end and has to match the sum of both extents.
    fork.SetTotalBlocks(static_cast<std::uint32_t>(blocks));
    fork.Extent(0).SetStartBlock(first);
    fork.Extent(0).SetBlockCount(firstRun);
    fork.Extent(1).SetStartBlock(second);
    fork.Extent(1).SetBlockCount(static_cast<std::uint32_t>(blocks - firstRun));
  });
  testkit::HfsMount mount(volume.path, true);
  std::unique_ptr<i_dir::iterator> it(mount.Root().GetIterator(u"big.bin"));
  ASSERT_TRUE(it);
  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  // The request goes to the driver directly with this writer, so the 5 GiB are counted as they
  // pass instead of being collected as chunks.
  CountingWriter writer;
  BackupControlBlock block;
  // The control block holds plain pointers: the writer and the identifier both have to live until
  // IOCTL is done.
  block.writer = &writer;
  block.entry = id.get();
  mount.Root().IOCTL(&block);
  ASSERT_FALSE(mount.Root().Failed()) << std::hex << mount.Root().LastError().GetCode();
  EXPECT_EQ(writer.kinds, (std::vector<std::uint32_t>{1, 4, 6, 5, 7}));
  // Exactly the logical size: the block allocated past the end must not add a byte.
  EXPECT_EQ(writer.bytes[ChunkKind::kPlainStream], kSize);
  EXPECT_EQ(writer.head, Bytes(head.begin(), head.end()));
  // The pattern is 4096 bytes long, just what the writer keeps, so one surplus byte at the end
  // would shift it and fail.
  EXPECT_EQ(writer.tail, AsBytes(tail));
}

}  // namespace hfsplus_backup_test
