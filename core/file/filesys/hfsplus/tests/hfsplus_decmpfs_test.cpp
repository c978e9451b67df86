// Compressed files of the HFS+ driver on volumes written by hand (the test
// kit's compressed files, resource forks and attributes file on volumes
// xorriso made): what the driver reads is what 7zz, sleuthkit's icat and
// grub-fstest decode from the same image, and damaged chunk tables are
// refused when the file is opened.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "core/common/text_convert.h"
#include "core/file/filesys/hfsplus/hfsplus_decmpfs.h"
#include "core/file/filesys/hfsplus/hfsplus_iter.h"
#include "testing/driver_reads.h"
#include "testing/hfsplus_compressed_images.h"
#include "testing/hfsplus_driver_mount.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"

namespace hfsplus_decmpfs_test {

namespace fs = std::filesystem;
namespace H = Codec::HfsPlus;
using testkit::HfsHandFile;
using testkit::ThrownCode;
using Bytes = std::vector<std::uint8_t>;

std::string Utf8(const std::u16string& s) { return Common::WideToUtf8(s); }
Bytes AsBytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string AsText(const Bytes& b) { return {b.begin(), b.end()}; }
Bytes Slice(const Bytes& b, std::size_t at, std::size_t n) {
  return {b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

HfsHandFile Inline(const std::string& name, const Bytes& content, const Bytes& compressed) {
  HfsHandFile f;
  f.name = name;
  f.compressedFlag = true;
  f.decmpfs = testkit::DecmpfsValue(3, content.size(), compressed);
  return f;
}

HfsHandFile InFork(const std::string& name, const Bytes& content, const std::vector<Bytes>& chunks) {
  HfsHandFile f;
  f.name = name;
  f.compressedFlag = true;
  f.decmpfs = testkit::DecmpfsValue(4, content.size());
  f.resourceFork = testkit::DecmpfsResourceFork(chunks);
  return f;
}

// The compressed files of every kind that read, with their contents.
struct GoodVolume {
  GoodVolume() {
    const Bytes text = testkit::TextBytes(3000, 1);
    const Bytes small = AsBytes(testkit::Pattern(100, 2));
    const Bytes large = AsBytes(testkit::Pattern(3785, 3));
    Bytes full(65536);
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>("abc"[i % 3]);
    Bytes many = testkit::TextBytes(200000, 4);
    const std::string noise = testkit::Pattern(65536, 5);
    std::copy(noise.begin(), noise.end(), many.begin() + 65536);
    const Bytes one = testkit::TextBytes(40000, 6), odd = testkit::TextBytes(65537, 7);
    const Bytes two = testkit::TextBytes(150000, 8);
    contents = {{"inline.txt", text}, {"stored.txt", small}, {"fork3.txt", large}, {"full3.txt", full},
                {"one.bin", one},     {"many.bin", many},    {"odd.bin", odd}, {"two.bin", two}};
    std::vector<HfsHandFile> files = {
        Inline("inline.txt", text, testkit::ZlibChunk(text)),
        Inline("stored.txt", small, testkit::StoredChunk(small)),
        Inline("fork3.txt", large, testkit::StoredChunk(large)),
        Inline("full3.txt", full, testkit::ZlibChunk(full)),
        InFork("one.bin", one, testkit::DecmpfsChunks(one)),
        InFork("many.bin", many, testkit::DecmpfsChunks(many, {1})),
        InFork("odd.bin", odd, testkit::DecmpfsChunks(odd)),
        InFork("two.bin", two, testkit::DecmpfsChunks(two)),
    };
    files[2].decmpfsInFork = true;
    files[5].splitResourceFork = true;
    volume = testkit::MakeHandHfsPlus(dir.path(), files);
  }
  testkit::TempDir dir;
  testkit::HfsHandVolume volume;
  std::map<std::string, Bytes> contents;
};

const GoodVolume& Good() {
  static const GoodVolume v;
  return v;
}

TEST(HfsPlusDecmpfs, FixtureIsWhatTheFormatSays) {
  const GoodVolume& v = Good();
  // The sizes the kit promised: a 3802-byte header in a fork, and a chunk
  // of 1 byte behind a full one.
  const Bytes header = testkit::DecmpfsValue(3, 3785, testkit::StoredChunk(v.contents.at("fork3.txt")));
  EXPECT_EQ(header.size(), 3802u);
  EXPECT_EQ(testkit::DecmpfsChunks(v.contents.at("odd.bin")).size(), 2u);
}

TEST(HfsPlusDecmpfs, ReadsWhatTheToolsDecode) {
  const GoodVolume& v = Good();
  const fs::path out = v.dir / "7zz";
  fs::remove_all(out);
  testkit::RunOk({"7zz", "x", "-thfs", "-y", "-o" + out.string(), v.volume.path.string()});
  testkit::HfsMount mount(v.volume.path, true);
  for (const auto& [name, content] : v.contents) {
    SCOPED_TRACE(name);
    const std::string expected = AsText(content);
    EXPECT_EQ(testkit::ReadAll(mount.Root(), testkit::Wide(name)), expected);
    // None of the tools reads a header kept in an attribute fork (7zz reads
    // an empty file, icat refuses it): the kit's bytes are the judge there.
    if (name == "fork3.txt") continue;
    // 7zz puts the volume's name in front of the path.
    std::string seven;
    for (const auto& entry : fs::recursive_directory_iterator(out))
      if (entry.path().filename() == name) seven = AsText(testkit::ReadFile(entry.path()));
    EXPECT_EQ(seven, expected) << "7zz";
    EXPECT_EQ(testkit::RunOk({"icat", v.volume.path.string(), std::to_string(v.volume.ids.at(name))}), expected)
        << "icat";
    // grub-fstest decodes zlib chunks only: it refuses stored chunks, reads
    // a header kept in an attribute fork as an empty file and fails on a
    // last chunk of one byte.
    if (name == "inline.txt" || name == "full3.txt" || name == "one.bin" || name == "two.bin")
      EXPECT_EQ(testkit::RunOk({"grub-fstest", v.volume.path.string(), "cat", "/" + name}), expected) << "grub-fstest";
  }
}

TEST(HfsPlusDecmpfs, ReadsAcrossChunksAndSizesCountTheRightForks) {
  const GoodVolume& v = Good();
  testkit::HfsMount mount(v.volume.path, true);
  hfsplus::HFSPlusDirectoryObject& root = mount.Dir();
  const Bytes& many = v.contents.at("many.bin");
  {
    hfsplus::HeldFile file(static_cast<hfsplus::HFSPlusFileObject*>(root.Open(u"many.bin")));
    Bytes got(100000);
    std::uint32_t done = 0;
    file->Read(got.data(), 30000, 100000, done);
    ASSERT_EQ(done, 100000u);
    EXPECT_EQ(got, Slice(many, 30000, 100000));  // chunks 0, 1 (stored) and 2
    // Past the end, and a read cut at the end.
    file->Read(got.data(), many.size(), 10, done);
    EXPECT_EQ(done, 0u);
    file->Read(got.data(), many.size() - 5, 100, done);
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(Slice(got, 0, 5), Slice(many, many.size() - 5, 5));
    std::uint64_t first = 0, length = 0;
    EXPECT_EQ(ThrownCode([&] { file->GetPhysLocation(0, first, length); }), Msg::Id::FileNotSupported);
    EXPECT_EQ(ThrownCode([&] { file->GetAllocationMap(0, 1); }), Msg::Id::FileNotSupported);
  }
  // The last chunk of a 65,537-byte file is its last byte.
  {
    hfsplus::HeldFile file(static_cast<hfsplus::HFSPlusFileObject*>(root.Open(u"odd.bin")));
    std::uint8_t last = 0;
    std::uint32_t done = 0;
    file->Read(&last, 65536, 1, done);
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(last, v.contents.at("odd.bin").back());
  }
  std::unique_ptr<FileSystemDriver::IteratorObject> it(root.GetIterator(u"many.bin"));
  EXPECT_EQ(it->Size(), many.size());
  const std::uint64_t resourceBytes = testkit::DecmpfsResourceFork(testkit::DecmpfsChunks(many, {1})).size();
  const std::uint64_t blocks = (resourceBytes + v.volume.blockSize - 1) / v.volume.blockSize;
  EXPECT_EQ(it->SizeOnDisk(), blocks * v.volume.blockSize);  // the data fork is empty
  it.reset(root.GetIterator(u"inline.txt"));
  EXPECT_EQ(it->Size(), 3000u);
  EXPECT_EQ(it->SizeOnDisk(), 0u);
}

// Files that must not be read as compressed data or not at all.
struct OddVolume {
  OddVolume() {
    const Bytes two = testkit::TextBytes(100000, 8);
    auto tableEdit = [&](const std::string& name, auto edit) {
      HfsHandFile f = InFork(name, two, testkit::DecmpfsChunks(two));
      std::uint8_t* table = f.resourceFork.data() + testkit::kDecmpfsTableStart;
      edit(Codec::ViewOver<H::DecmpfsChunkTableHeadView>(table),
           Codec::ViewOver<H::DecmpfsChunkEntryView>(table + H::DecmpfsChunkTableHeadView::kSize +
                                                     H::DecmpfsChunkEntryView::kSize),
           f.resourceFork.size());
      return f;
    };
    using Head = H::DecmpfsChunkTableHeadView;
    using Entry = H::DecmpfsChunkEntryView;
    std::vector<HfsHandFile> files = {
        tableEdit("count.bin", [](Head h, Entry, std::size_t) { h.SetCount(3); }),
        tableEdit("zero.bin", [](Head, Entry e, std::size_t) { e.SetSize(0); }),
        tableEdit("huge.bin", [](Head, Entry e, std::size_t) { e.SetSize(65538); }),
        tableEdit("past.bin", [](Head, Entry e, std::size_t fork) {
          e.SetSize(static_cast<std::uint32_t>(fork - testkit::kDecmpfsTableStart - e.Offset() + 1));
        }),
        Inline("empty3.txt", {}, {}),
        // Sizes from the disk that would ask for a vast chunk table.
        InFork("vast.bin", two, testkit::DecmpfsChunks(two)),
        InFork("overfork.bin", two, testkit::DecmpfsChunks(two)),
    };
    files[files.size() - 2].decmpfs = testkit::DecmpfsValue(4, 1ull << 60);
    files[4].decmpfs = testkit::DecmpfsValue(3, 10);
    // Not compressed files: the data fork is what they read.
    HfsHandFile big = Inline("big3.txt", {}, testkit::ZlibChunk(Bytes(65537, 'x')));
    big.decmpfs = testkit::DecmpfsValue(3, 65537, testkit::ZlibChunk(Bytes(65537, 'x')));
    HfsHandFile over = Inline("over.txt", {}, testkit::StoredChunk(AsBytes(testkit::Pattern(3786, 9))));
    over.decmpfs = testkit::DecmpfsValue(3, 3786, testkit::StoredChunk(AsBytes(testkit::Pattern(3786, 9))));
    HfsHandFile flagged;
    flagged.name = "flagged.txt";
    flagged.compressedFlag = true;
    for (HfsHandFile* f : {&big, &over, &flagged}) {
      f->dataFork = AsBytes("the data fork of " + f->name + "\n");
      files.push_back(*f);
    }
    // Stored chunks of the wrong length and damaged zlib streams fail when
    // they are read.
    Bytes bad = testkit::ZlibChunk(two);
    bad[bad.size() / 2] ^= 0x55;
    files.push_back(InFork("badzlib.bin", two, {testkit::ZlibChunk(Slice(two, 0, 65536)), Slice(bad, 0, 100)}));
    files.push_back(InFork("shortstored.bin", two,
                           {testkit::StoredChunk(Slice(two, 0, 65535)), testkit::ZlibChunk(Slice(two, 65536, 34464))}));
    // Methods this driver does not decode: the data fork does not hold the
    // bytes, so nothing may read as if it did.
    for (const std::uint32_t type : {7u, 8u, 11u, 12u}) {
      HfsHandFile f;
      f.name = "type" + std::to_string(type) + ".bin";
      f.compressedFlag = true;
      f.decmpfs = testkit::DecmpfsValue(type, 123456, AsBytes("opaque"));
      f.resourceFork = AsBytes(testkit::Pattern(5000, type));
      files.push_back(f);
    }
    volume = testkit::MakeHandHfsPlus(dir.path(), files);
    // A resource fork longer than its blocks.
    testkit::PatchHfsRecord(volume.path, u"overfork.bin", [&](std::span<std::uint8_t> r) {
      const auto fork = Codec::ViewOver<H::CatalogFileView>(r.data()).ResourceFork();
      fork.SetLogicalSize(std::uint64_t{fork.TotalBlocks()} * volume.blockSize + 1);
    });
  }
  testkit::TempDir dir;
  testkit::HfsHandVolume volume;
};

const OddVolume& Odd() {
  static const OddVolume v;
  return v;
}

TEST(HfsPlusDecmpfs, DamagedTablesAndUnacceptedHeaders) {
  testkit::HfsMount mount(Odd().volume.path, true);
  hfsplus::HFSPlusDirectoryObject& root = mount.Dir();
  struct Case {
    std::u16string name;
    Common::MessageId atOpen;
    Common::MessageId atRead;
    std::string data;  // what a read gives when it works
  };
  const std::vector<Case> cases = {
      {u"count.bin", Msg::Id::FileCorrupted, 0, ""},
      {u"zero.bin", Msg::Id::FileCorrupted, 0, ""},
      {u"huge.bin", Msg::Id::FileCorrupted, 0, ""},
      {u"past.bin", Msg::Id::FileCorrupted, 0, ""},
      {u"empty3.txt", Msg::Id::FileCorrupted, 0, ""},
      {u"vast.bin", Msg::Id::FileCorrupted, 0, ""},
      {u"overfork.bin", Msg::Id::FileCorrupted, 0, ""},
      {u"big3.txt", 0, 0, "the data fork of big3.txt\n"},
      {u"over.txt", 0, 0, "the data fork of over.txt\n"},
      {u"flagged.txt", 0, 0, "the data fork of flagged.txt\n"},
      {u"badzlib.bin", 0, Msg::Id::FileCorrupted, ""},
      {u"shortstored.bin", 0, Msg::Id::FileCorrupted, ""},
      {u"type7.bin", 0, Msg::Id::FileNotSupported, ""},
      {u"type8.bin", 0, Msg::Id::FileNotSupported, ""},
      {u"type11.bin", 0, Msg::Id::FileNotSupported, ""},
      {u"type12.bin", 0, Msg::Id::FileNotSupported, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.name));
    std::unique_ptr<hfsplus::HeldFile> file;
    EXPECT_EQ(ThrownCode([&] {
                file = std::make_unique<hfsplus::HeldFile>(static_cast<hfsplus::HFSPlusFileObject*>(root.Open(c.name)));
              }),
              c.atOpen);
    if (!file) continue;
    std::string got(70000, '\0');
    std::uint32_t done = 0;
    EXPECT_EQ(ThrownCode([&] { (*file)->Read(got.data(), 0, 70000, done); }), c.atRead);
    if (!c.atRead) EXPECT_EQ(got.substr(0, done), c.data);
  }
}

TEST(HfsPlusDecmpfs, OtherMethodsAreRefusedWithTheirHeadersSize) {
  testkit::HfsMount mount(Odd().volume.path, true);
  hfsplus::HFSPlusDirectoryObject& root = mount.Dir();
  for (const std::u16string name : {u"type7.bin", u"type8.bin", u"type11.bin", u"type12.bin"}) {
    SCOPED_TRACE(Utf8(name));
    hfsplus::HeldFile file(static_cast<hfsplus::HFSPlusFileObject*>(root.Open(name)));
    EXPECT_EQ(file->Size(), 123456u);
    std::uint64_t first = 0, length = 0;
    EXPECT_EQ(ThrownCode([&] { file->GetPhysLocation(0, first, length); }), Msg::Id::FileNotSupported);
    EXPECT_EQ(ThrownCode([&] { file->GetAllocationMap(0, 1); }), Msg::Id::FileNotSupported);
    std::unique_ptr<FileSystemDriver::IteratorObject> it(root.GetIterator(name));
    EXPECT_EQ(it->Size(), 123456u);
  }
  // Through the adapters a copy fails rather than getting an empty file.
  std::unique_ptr<ri_file> f(mount.Root().OpenI(u"type7.bin", true));
  ASSERT_TRUE(f);
  std::string buffer(100, '\0');
  std::uint32_t done = 0;
  f->Read(buffer.data(), 100, done);
  EXPECT_TRUE(f->Failed());
  EXPECT_EQ(f->LastError().GetCode(), Msg::Id::FileNotSupported);
}

}  // namespace hfsplus_decmpfs_test
