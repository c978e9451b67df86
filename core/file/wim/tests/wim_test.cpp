// WIM archives made by wimcapture: every stream of an XPRESS archive read
// through Wim::OpenWofFile with the offset and sizes wiminfo lists equals its
// source file, for every chunk size XPRESS archives use; the header checks
// refuse damaged copies, LZX archives and chunked resources whose figures
// cannot be right.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/codec/wim/wim_codec.h"
#include "core/file/file.h"
#include "core/file/memfile/memfile.h"
#include "core/file/posix_dir.h"
#include "core/file/wim/ri_file_delegate.h"
#include "core/file/wim/wim.h"
#include "testing/testkit.h"
#include "testing/wim_archives.h"

namespace wim_archive_test {

namespace fs = std::filesystem;
using testkit::TempDir;

// Every call opens its own descriptor, so files returned by separate calls do not share a read
// position.
std::shared_ptr<ri_file> OpenHostFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  return std::make_shared<posix_file>(fd, false);
}

// A failed parse is reported and yields a default header with chunk size 0, which the chunk-size
// assertion of the first test then stops on.
Wim::WimHeader HeaderOf(const fs::path& wim) {
  std::shared_ptr<Wim::ArchivePart> part;
  const Common::Error e = Wim::ArchivePart::OpenFirstPart(OpenHostFile(wim), part);
  EXPECT_EQ(e.GetCode(), 0u) << wim;
  return part ? part->Header() : Wim::WimHeader{};
}

// Filled by position: uncompressed size, stored size, offset. All three have the same type, so a
// changed field order in ResourceEntry would still compile.
Wim::ResourceEntry EntryOf(const testkit::WimBlob& blob) {
  return {blob.uncompressedSize, blob.storedSize, blob.offset};
}

// The whole resource, read in pieces that cross chunk boundaries anywhere.
std::vector<std::uint8_t> ReadAll(ri_file& file, std::uint32_t piece) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(piece);
  for (;;) {
    std::uint32_t done = 0;
    file.Read(buffer.data(), piece, done);
    // Ends at an error as well as at the end of the data, so a caller that must tell the two apart
    // checks Failed() afterwards.
    if (file.Failed() || done == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + done);
  }
  return out;
}

// Log-like lines that repeat enough to compress but vary in their number: seed 1 starts with 919
// (7919 % 1000), the next line has 838. The last line is cut to reach the exact length, and
// different seeds give different contents.
std::string Text(std::size_t bytes, unsigned seed) {
  std::string text;
  for (unsigned line = seed; text.size() < bytes; ++line) text += "line " + std::to_string(line * 7919 % 1000) + " of a log\n";
  text.resize(bytes);
  return text;
}

void Write(const fs::path& file, const std::string& bytes) { testkit::WriteFile(file, bytes); }

// A file of chunks that compress, one that does not (kept stored) and zeros.
std::string Mixed(std::size_t chunk) {
  // The result is 3 * chunk + 7 bytes, so it ends in a fourth chunk of 7 bytes; with 4096-byte
  // chunks that is 12295 bytes.
  const auto noise = testkit::NoiseBytes(chunk, 7);
  return Text(chunk, 3) + std::string(noise.begin(), noise.end()) + std::string(chunk, '\0') + Text(7, 9);
}

// The file sizes sit on the edges of the chunk arithmetic: a single byte, exactly one chunk, one
// byte more, a short tail after full chunks, and whole chunks without a tail.
TEST(WimXpress, EveryStreamEqualsItsFileForEachChunkSize) {
  TempDir dir;
  for (const std::uint32_t chunk : {4096u, 8192u, 16384u, 32768u, 65536u}) {
    SCOPED_TRACE(testing::Message() << "chunk size " << chunk);
    const fs::path source = dir / ("src" + std::to_string(chunk));
    fs::create_directories(source);
    Write(source / "one", "x");
    Write(source / "exact", Text(chunk, 1));
    Write(source / "exact_plus_one", Text(chunk + 1, 2));
    Write(source / "mixed", Mixed(chunk));
    Write(source / "zeros", std::string(3 * chunk, '\0'));
    const fs::path wim = dir / ("x" + std::to_string(chunk) + ".wim");
    testkit::WimCapture(source, wim, {"--compress=XPRESS", "--chunk-size=" + std::to_string(chunk)});
    const Wim::WimHeader header = HeaderOf(wim);
    // Makes sure the tool used the requested chunk size; otherwise the loop could test one size
    // five times.
    ASSERT_EQ(header.chunkSize, chunk);
    const auto blobs = testkit::WimLookupTable(wim);
    const auto archive = OpenHostFile(wim);
    std::size_t compressed = 0;
    for (const char* name : {"one", "exact", "exact_plus_one", "mixed", "zeros"}) {
      SCOPED_TRACE(name);
      const auto expected = testkit::ReadFile(source / name);
      const testkit::WimBlob blob = testkit::FindWimBlob(blobs, source / name);
      ASSERT_EQ(blob.uncompressedSize, expected.size());
      // Differing sizes are what OpenWofFile takes as compressed, so this counts the streams that
      // really go through the decompressor.
      compressed += blob.storedSize != blob.uncompressedSize;
      std::unique_ptr<ri_file> file;
      ASSERT_EQ(Wim::OpenWofFile(archive, header, EntryOf(blob), file).GetCode(), 0u);
      EXPECT_EQ(file->GetSize(), expected.size());
      // 1000 divides none of the chunk sizes, so some reads straddle a boundary: with 4096-byte
      // chunks the fifth read covers 4000 to 4999.
      EXPECT_TRUE(ReadAll(*file, 1000) == expected);
      ASSERT_FALSE(file->Failed());
      // One byte in the middle of the last chunk, then the end.
      const std::uint64_t middle = (expected.size() - 1) / chunk * chunk + (expected.size() - 1) % chunk / 2;
      // Subtracting 1 keeps a file of whole chunks in its last chunk instead of one past it. With
      // 4096-byte chunks, 4096 bytes give 0 + 2047, 4097 bytes give 4096 + 0, and the 12295 bytes
      // of "mixed" give 12288 + 3.
      EXPECT_EQ(file->SeekSet(static_cast<std::int64_t>(middle)), middle);
      std::uint8_t byte = 0;
      std::uint32_t done = 0;
      file->Read(&byte, 1, done);
      ASSERT_EQ(done, 1u);
      EXPECT_EQ(byte, expected[middle]);
      // Reading at the end must give zero bytes without an error, which is how ReadAll recognises
      // the end.
      file->SeekEnd(0);
      file->Read(&byte, 1, done);
      EXPECT_EQ(done, 0u);
      EXPECT_FALSE(file->Failed());
    }
    // Without this the test could pass on an archive whose streams were all stored as they are.
    EXPECT_GE(compressed, 3u) << "the archive should hold compressed streams";
  }
}

TEST(WimXpress, UncompressedAndLzxArchives) {
  TempDir dir;
  fs::create_directories(dir / "src");
  Write(dir / "src" / "text", Text(50000, 4));
  const auto expected = testkit::ReadFile(dir / "src" / "text");

  testkit::WimCapture(dir / "src", dir / "none.wim", {"--compress=none"});
  const auto none = testkit::FindWimBlob(testkit::WimLookupTable(dir / "none.wim"), dir / "src" / "text");
  std::unique_ptr<ri_file> file;
  // Both sizes are equal for this stream, so the reader is made without a decompressor.
  ASSERT_EQ(Wim::OpenWofFile(OpenHostFile(dir / "none.wim"), HeaderOf(dir / "none.wim"), EntryOf(none), file).GetCode(), 0u);
  EXPECT_TRUE(ReadAll(*file, 4096) == expected);

  // wimcapture's default compression is LZX, which is not read.
  testkit::WimCapture(dir / "src", dir / "lzx.wim", {});
  const auto lzx = testkit::FindWimBlob(testkit::WimLookupTable(dir / "lzx.wim"), dir / "src" / "text");
  // Needed for the refusal below: a stream with equal sizes would skip the compression check and
  // open even in an LZX archive.
  ASSERT_TRUE(lzx.compressed);
  // Drops the reader of the uncompressed archive, so the null check after the refusal says
  // something about this call.
  file.reset();
  EXPECT_EQ(Wim::OpenWofFile(OpenHostFile(dir / "lzx.wim"), HeaderOf(dir / "lzx.wim"), EntryOf(lzx), file).GetCode(),
            Msg::Id::FileNotSupported);
  EXPECT_EQ(file, nullptr);
  // The header is the LZX one on purpose: the missing file has to be reported before the
  // compression is looked at.
  EXPECT_EQ(Wim::OpenWofFile(nullptr, HeaderOf(dir / "lzx.wim"), EntryOf(lzx), file).GetCode(),
            Msg::Id::FileInvalidArgument);
}

TEST(WimHeader, SplitPartOpensAndDamagedCopiesAreRefused) {
  TempDir dir;
  fs::create_directories(dir / "big");
  // Two files of 700000 bytes exceed the 1 MB part size given to wimsplit, so each file lands in a
  // part of its own and three parts result. The seeds differ because identical files would be
  // stored once.
  for (int i = 0; i < 3; ++i) {
    const auto noise = testkit::NoiseBytes(700000, 20 + i);
    testkit::WriteFile(dir / "big" / ("f" + std::to_string(i)), noise.data(), noise.size());
  }
  testkit::WimCapture(dir / "big", dir / "big.wim", {"--compress=none"});
  testkit::RunOk({"wimsplit", (dir / "big.wim").string(), (dir / "part.swm").string(), "1"});
  const Wim::WimHeader second = HeaderOf(dir / "part2.swm");
  EXPECT_EQ(second.partNumber, 2u);
  EXPECT_EQ(second.totalParts, 3u);

  const auto original = testkit::ReadFile(dir / "part2.swm");
  using Header = Codec::Wim::ArchiveHeaderView;
  using Resource = Codec::Wim::ResourceHeaderView;
  // One header edit and the code expected for it; 0 marks edits that must still be accepted.
  struct Patch {
    const char* what;
    std::function<void(Header)> edit;
    Common::MessageId code;
  };
  // These views lie inside the header's own bytes, so setting a field through them changes the
  // copy that is written out.
  const auto lookup = [](Header h) { return Codec::ViewOver<Resource>(h.LookupTable().data()); };
  const auto xml = [](Header h) { return Codec::ViewOver<Resource>(h.XmlData().data()); };
  // Kept from the original because the size and the flags share one 64-bit word; writing a new
  // size alone would clear the flags.
  const std::uint64_t lookupFlags = Codec::ViewOver<Codec::Wim::ConstResourceHeaderView>(original.data() + Header::kLookupTableOffset).Flags();
  // The lookup table as stored: 56-bit size and its flags byte, then its
  // uncompressed size, both changed so only the entry size decides.
  const auto lookupOf = [&](std::uint64_t size) {
    // Captured by value, since the returned function runs long after `size` has gone out of scope.
    return [=](Header h) {
      lookup(h).SetStoredSizeAndFlags(size | lookupFlags << 56);
      lookup(h).SetOriginalSize(size);
    };
  };
  // An offset equal to the file size leaves no room for a resource of one byte or more.
  const std::size_t end = original.size();
  const std::vector<Patch> patches = {
      {"part 0 of 3", [](Header h) { h.SetPartNumber(0); }, Msg::Id::FileCorrupted},
      {"part 4 of 3", [](Header h) { h.SetPartNumber(4); }, Msg::Id::FileCorrupted},
      {"part 3 of 3", [](Header h) { h.SetPartNumber(3); }, 0},
      {"no parts", [](Header h) { h.SetTotalParts(0); }, Msg::Id::FileCorrupted},
      {"header size 204", [](Header h) { h.SetHeaderSize(204); }, Msg::Id::FileCorrupted},
      {"image tag", [](Header h) { std::memcpy(h.ImageTag().data(), "SWIM", 4); }, Msg::Id::FileCorrupted},
      {"lookup table of 100 bytes", lookupOf(100), 0},
      {"lookup table of 120 bytes", lookupOf(120), Msg::Id::FileCorrupted},
      {"lookup table past the end", [&](Header h) { lookup(h).SetOffset(end); }, Msg::Id::FileCorrupted},
      {"XML data past the end", [&](Header h) { xml(h).SetOffset(end); }, Msg::Id::FileCorrupted},
  };
  // Parts 1 to 3 of 3 are valid, so 0 and 4 are the nearest wrong numbers on either side. For the
  // lookup table, 100 bytes are two 50-byte entries, while 120 leave a remainder of 20.
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.what);
    auto bytes = original;
    p.edit(Codec::ViewOver<Header>(bytes.data()));
    testkit::WriteFile(dir / "patched.swm", bytes.data(), bytes.size());
    std::shared_ptr<Wim::ArchivePart> part;
    EXPECT_EQ(Wim::ArchivePart::OpenFirstPart(OpenHostFile(dir / "patched.swm"), part).GetCode(), p.code);
    // The part is put in place after the header has passed, so a refused copy leaves the pointer
    // null.
    EXPECT_EQ(part != nullptr, p.code == 0);
  }
  std::shared_ptr<Wim::ArchivePart> part;
  EXPECT_EQ(Wim::ArchivePart::OpenFirstPart(nullptr, part).GetCode(), Msg::Id::FileInvalidArgument);
}

TEST(WimHeader, DecompressorFollowsTheCompressionFlags) {
  struct Case {
    std::uint32_t flags;
    std::uint32_t chunk;
    Common::MessageId code;
    bool decompressor;
  };
  // 131072 is a power of two above the limit and 12288 is a multiple of 4096 that is no power of
  // two, so both halves of the size rule are tried. Without the compressed flag a chunk size of 0
  // is fine, as it is not looked at.
  const std::vector<Case> cases = {
      {0, 0, 0, false},
      {Wim::kFlagCompressed | Wim::kFlagXpress, 32768, 0, true},
      {Wim::kFlagCompressed | Wim::kFlagXpressAlternate, 4096, 0, true},
      {Wim::kFlagCompressed | Wim::kFlagLzx, 32768, Msg::Id::FileNotSupported, false},
      {Wim::kFlagCompressed, 32768, Msg::Id::FileCorrupted, false},  // neither XPRESS nor LZX
      {Wim::kFlagCompressed | Wim::kFlagXpress, 131072, Msg::Id::FileCorrupted, false},
      {Wim::kFlagCompressed | Wim::kFlagXpress, 12288, Msg::Id::FileCorrupted, false},
      {Wim::kFlagCompressed | Wim::kFlagXpress, 0, Msg::Id::FileCorrupted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.flags << " chunk " << std::dec << c.chunk);
    Wim::WimHeader header;
    header.flags = c.flags;
    header.chunkSize = c.chunk;
    std::unique_ptr<ntfs::WofDecompressor> decompressor;
    EXPECT_EQ(Wim::CreateDecompressor(header, decompressor).GetCode(), c.code);
    EXPECT_EQ(decompressor != nullptr, c.decompressor);
  }
}

// A compressed stream whose chunk table or sizes are damaged is refused, and
// nothing is allocated from figures the file cannot hold.
TEST(WimXpress, DamagedChunkTablesAreRefused) {
  TempDir dir;
  fs::create_directories(dir / "src");
  // 20580 bytes make six chunks, the last of 100 bytes. The chunk table has five entries, as the
  // first chunk's start is not stored: entry 0 is where the second chunk starts and so where the
  // first one ends.
  Write(dir / "src" / "text", Text(5 * 4096 + 100, 5));
  testkit::WimCapture(dir / "src", dir / "a.wim", {"--compress=XPRESS", "--chunk-size=4096"});
  const Wim::WimHeader header = HeaderOf(dir / "a.wim");
  const auto blob = testkit::FindWimBlob(testkit::WimLookupTable(dir / "a.wim"), dir / "src" / "text");
  ASSERT_TRUE(blob.compressed);
  const auto original = testkit::ReadFile(dir / "a.wim");

  std::unique_ptr<ri_file> file;
  // A size that needs a table far larger than the stored bytes.
  Wim::ResourceEntry huge = EntryOf(blob);
  // 2^50 bytes in chunks of 4096 are 2^38 chunks; at four bytes or more per entry the table alone
  // would exceed a tebibyte.
  huge.uncompressedSize = std::uint64_t{1} << 50;
  EXPECT_EQ(Wim::OpenWofFile(OpenHostFile(dir / "a.wim"), header, huge, file).GetCode(), Msg::Id::FileCorrupted);
  // Stored bytes past the end of the archive.
  Wim::ResourceEntry past = EntryOf(blob);
  // The last offset that fits is the archive size less the stored size; one more puts the final
  // byte just outside.
  past.offset = original.size() - blob.storedSize + 1;
  EXPECT_EQ(Wim::OpenWofFile(OpenHostFile(dir / "a.wim"), header, past, file).GetCode(), Msg::Id::FileCorrupted);
  EXPECT_EQ(file, nullptr);

  // `entry` counts table entries, not chunks. Setting entry 0 to 4296 therefore makes the first
  // chunk 4296 bytes long, and 10 in entry 2 puts the fourth chunk before the third.
  struct TableEdit {
    const char* what;
    std::size_t entry;
    std::uint32_t value;
  };
  const std::vector<TableEdit> edits = {
      {"chunk start beyond the stored size", 2, static_cast<std::uint32_t>(blob.storedSize)},
      {"chunks out of order", 2, 10},
      {"chunk of more than the chunk size", 0, 4096 + 200},
      {"chunk that does not decode", 0, 3000},
  };
  for (const TableEdit& edit : edits) {
    SCOPED_TRACE(edit.what);
    auto bytes = original;
    // The resource's chunk table: 32-bit entries for a resource of this size.
    Codec::ViewOver<Codec::Ntfs::WofChunkEntryView>(bytes.data() + blob.offset +
                                                    Codec::Ntfs::WofChunkEntryView::kSize * edit.entry)
        .SetStart(edit.value);
    testkit::WriteFile(dir / "patched.wim", bytes.data(), bytes.size());
    file.reset();
    // Opening must succeed, because the table entries are judged when chunks are read and not when
    // the reader is made.
    ASSERT_EQ(Wim::OpenWofFile(OpenHostFile(dir / "patched.wim"), header, EntryOf(blob), file).GetCode(), 0u);
    // The piece is larger than the whole 20580-byte stream, so one read asks for every chunk and
    // meets the damaged one.
    ReadAll(*file, 65536);
    EXPECT_EQ(file->LastError().GetCode(), Msg::Id::FileCorrupted);
  }
}

// Each resource reader reaches the shared archive file through a holder of
// its own: an error of the shared file becomes the error of the holder that
// meets it, and a holder with a pending error forwards nothing.
TEST(WimDelegate, TheSharedFilesErrorBecomesTheCallingHoldersOwn) {
  Common::MemoryFile* memory = Common::CreateMemoryFile();
  // The shared pointer owns the file; `memory` stays as a plain alias for setting errors and
  // looking at the position behind the holders' backs.
  std::shared_ptr<ri_file> shared(memory);
  memory->o_file::Write("abcdef", 6);
  ri_file_delegate_holder first(shared), second(shared);
  char bytes[2] = {};
  std::uint32_t done = 0;
  // The write left the position at 6. The holders keep no position of their own, so this seek
  // moves the shared file for both.
  EXPECT_EQ(first.SeekSet(2), 2u);
  first.Read(bytes, 2, done);
  EXPECT_EQ(std::string(bytes, done), "cd");
  EXPECT_EQ(second.GetSize(), 6u);

  memory->SetError(MakeFileError(CORVANE_HERE, Msg::Id::FileReadError));
  // `second` has no error yet, so it does forward this read and picks up the file's error from it.
  second.Read(bytes, 2, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(second.LastError().GetCode(), Msg::Id::FileReadError);
  // Clears the shared file alone; the copy `second` took stays pending.
  memory->ClearError();
  EXPECT_EQ(second.SeekSet(0), 0u);  // pending: nothing forwarded
  // The 0 returned by the seek would look the same had it been forwarded; the position still at 4,
  // after "cd", proves that it was not.
  EXPECT_EQ(memory->GetPosition(), 4u);
  first.Read(bytes, 2, done);
  EXPECT_EQ(std::string(bytes, done), "ef");
  EXPECT_FALSE(first.Failed());

  ri_file_delegate_holder none(nullptr);
  none.Read(bytes, 2, done);
  // `done` was 2 from the read before, so the 0 shows that Read sets the count even when it
  // forwards nothing.
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(none.LastError().GetCode(), Msg::Id::FileInvalidArgument);
}

}  // namespace wim_archive_test
