// The chunker and the byte layouts of the chunk protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/file/backup.h"

namespace chunker_test {

// A backup stream held in memory that counts its seeks.
class StreamSource : public ri_file {
 public:
  explicit StreamSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  using i_file::Read;
  // Delivers what is left when less than count remains, and 0 at the end without recording an
  // error. The subtraction needs pos_ at or before the end of the bytes, since it is unsigned and
  // would wrap otherwise.
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
    done = 0;
    // After a recorded error the source delivers nothing more.
    if (Failed()) return;
    const std::size_t n = std::min<std::size_t>(count, bytes_.size() - pos_);
    // With n at 0 the copy is skipped, because an empty vector may have no storage to point at.
    if (n) std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    done = static_cast<std::uint32_t>(n);
  }
  std::uint64_t SeekSet(std::int64_t offset) override { return pos_ = static_cast<std::size_t>(offset); }
  // Counts only real moves: an offset of 0 merely asks for the position. A seek beyond the end
  // stops at the end, so the next Read returns 0 there.
  std::uint64_t SeekCurrent(std::int64_t offset) override {
    if (offset != 0) ++seeks;
    pos_ = std::min<std::size_t>(bytes_.size(), pos_ + static_cast<std::size_t>(offset));
    return pos_;
  }
  std::uint64_t SeekEnd(std::int64_t offset) override { return pos_ = bytes_.size() + offset; }
  int seeks = 0;

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// A chunk sink that keeps the blocks it was given.
class BlockSink : public file_backup_stream {
 public:
  // Keeps the size of each block next to the joined bytes. Tests can thus check separately where
  // the chunker cut and what it sent. The block itself is released on return.
  void Write(raw_data_ptr block) override {
    sizes.push_back(block->length);
    bytes.insert(bytes.end(), block->Data().begin(), block->Data().end());
  }
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint8_t> bytes;
};

class CountingCallback : public ChunkNTBackupStreamCallback {
 public:
  bool OnData(std::uint64_t count) override {
    counts.push_back(count);
    // The count is stored first, so a size of 1 means the first call. With stopAtFirst set that
    // call returns false, which asks the chunker to cancel.
    return !(stopAtFirst && counts.size() == 1);
  }
  std::vector<std::uint64_t> counts;
  bool stopAtFirst = false;
};

// Builds one record: a 20-byte header, the name and then the data. The name length is given in
// bytes, two for each character, while the size field covers the data alone. Tests work out resume
// offsets from this layout.
void AppendRecord(std::vector<std::uint8_t>& out, std::uint32_t id, std::u16string name,
                  std::vector<std::uint8_t> data) {
  BackupCodec::StreamHeader h;
  h.id = id;
  h.size = data.size();
  h.nameSize = static_cast<std::uint32_t>(name.size() * 2);
  std::uint8_t raw[20];
  BackupCodec::EncodeStreamHeader(h, raw);
  out.insert(out.end(), raw, raw + 20);
  for (char16_t c : name) {
    // Names are stored as 16-bit units with the low byte first.
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.insert(out.end(), data.begin(), data.end());
}

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return v;
}

TEST(ChunkerTest, LargeRecordIsCutInto64KiBBlocksAndReported) {
  std::vector<std::uint8_t> stream;
  const auto data = Pattern(200000, 3);
  AppendRecord(stream, BackupCodec::kStreamData, u"", data);
  StreamSource source(stream);
  BlockSink sink;
  CountingCallback cb;
  // Both sinks are the same object, so header and data blocks arrive in one sequence that can be
  // compared with the source.
  ASSERT_FALSE(ChunkNTBackupStream(&sink, &sink, &source, &cb, 0).HasError());
  // The header goes out as a block of its own. The data follow in full 65536-byte blocks and a
  // rest: 200000 - 3 * 65536 = 3392.
  EXPECT_EQ(sink.sizes, (std::vector<std::uint32_t>{20, 65536, 65536, 65536, 3392}));
  EXPECT_EQ(cb.counts, (std::vector<std::uint64_t>{20, 65536, 65536, 65536, 3392}));
  EXPECT_EQ(sink.bytes, stream);
}

TEST(ChunkerTest, ResumeAtEndOfHeaderEmitsNameAndDataOnly) {
  std::vector<std::uint8_t> stream;
  AppendRecord(stream, 4 /* alternate data */, u":ads:$DATA", Pattern(100, 1));
  AppendRecord(stream, BackupCodec::kStreamData, u"", Pattern(50, 9));
  StreamSource source(stream);
  BlockSink sink;
  // Offset 20 is just behind the first header, at the start of the name.
  ASSERT_FALSE(ChunkNTBackupStream(&sink, &sink, &source, nullptr, 20).HasError());
  // The first header is not sent again; its name and data are, and so is the
  // whole second record.
  EXPECT_EQ(sink.bytes, std::vector<std::uint8_t>(stream.begin() + 20, stream.end()));
  // The name has 10 characters, so 20 bytes, and shares one block with the 100 data bytes.
  EXPECT_EQ(sink.sizes.front(), 20u + 100u);
}

TEST(ChunkerTest, ResumeInsideDataSeeksOverTheDeliveredPart) {
  std::vector<std::uint8_t> stream;
  AppendRecord(stream, BackupCodec::kStreamData, u"n", Pattern(1000, 5));
  StreamSource source(stream);
  BlockSink sink;
  // Header and name take 22 bytes, so offset 600 lies 578 bytes into the data. The other 422 bytes
  // must be delivered.
  ASSERT_FALSE(ChunkNTBackupStream(&sink, &sink, &source, nullptr, 600).HasError());
  EXPECT_EQ(source.seeks, 1) << "data before the resume offset are passed with a seek";
  EXPECT_EQ(sink.bytes, std::vector<std::uint8_t>(stream.begin() + 600, stream.end()));
}

// Seven bytes are a started header and therefore an error, unlike a source that ends exactly
// between records. The read error is the outer code, and FindCode looks for the corruption inside
// it.
TEST(ChunkerTest, CutHeaderIsCorruptionWrappedInReadError) {
  StreamSource source(Pattern(7, 0));
  BlockSink sink;
  const Common::Error e = ChunkNTBackupStream(&sink, &sink, &source, nullptr, 0);
  EXPECT_EQ(e.GetCode(), Msg::Id::FileReadError);
  EXPECT_TRUE(e.FindCode(Msg::Id::FileCorrupted).HasError());
  EXPECT_TRUE(sink.sizes.empty());
}

// No bytes at all where a header could begin is the normal end of a stream, not a failure.
TEST(ChunkerTest, EmptySourceSucceedsWithNothingWritten) {
  StreamSource source({});
  BlockSink sink;
  EXPECT_FALSE(ChunkNTBackupStream(&sink, &sink, &source, nullptr, 0).HasError());
  EXPECT_TRUE(sink.sizes.empty());
}

TEST(ChunkerTest, NullDataSinkSkipsDataRecordsAndReadsSmallSparseBlockWithoutSeek) {
  std::vector<std::uint8_t> stream;
  AppendRecord(stream, BackupCodec::kStreamData, u"", Pattern(300, 2));
  // Eight bytes hold just the block's offset. They are read even though the record is dropped, so
  // they add nothing to the seek count.
  AppendRecord(stream, BackupCodec::kStreamSparseBlock, u"", Pattern(8, 4));  // offset only
  // A record without data needs no seek either.
  AppendRecord(stream, 1, u"", {});
  AppendRecord(stream, 8 /* security */, u"", Pattern(12, 6));
  StreamSource source(stream);
  BlockSink streams;
  CountingCallback cb;
  ASSERT_FALSE(ChunkNTBackupStream(nullptr, &streams, &source, &cb, 0).HasError());
  EXPECT_EQ(source.seeks, 1) << "only the 300 data bytes are sought over";
  // Only the security record reaches the stream sink, whatever was skipped.
  EXPECT_EQ(streams.bytes, std::vector<std::uint8_t>(stream.end() - 32, stream.end()));
  // The callback hears only of what was delivered, the security header and its 12 bytes. Skipped
  // records are not reported.
  EXPECT_EQ(cb.counts, (std::vector<std::uint64_t>{20, 12}));
}

TEST(ChunkerTest, BackupFlagsChooseTheSinks) {
  std::vector<std::uint8_t> data, security, stream;
  AppendRecord(data, BackupCodec::kStreamData, u"", Pattern(40, 1));
  AppendRecord(security, 8, u"", Pattern(24, 2));
  // The stream is the two records joined, so each expected result is one of them or the whole.
  stream = data;
  stream.insert(stream.end(), security.begin(), security.end());
  struct Case {
    std::uint32_t flags;
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {{0, stream}, {BackupFlag::kNoDataStreams, security}, {BackupFlag::kDataOnly, data}};
  for (const Case& c : cases) {
    StreamSource source(stream);
    BlockSink sink;
    ASSERT_FALSE(ChunkNTBackupStreamFiltered(&sink, &source, c.flags, nullptr, 0).HasError());
    EXPECT_EQ(sink.bytes, c.expected) << "flags " << c.flags;
  }
}

TEST(ChunkerTest, CancelOnHeaderStopsBeforeData) {
  std::vector<std::uint8_t> stream;
  AppendRecord(stream, BackupCodec::kStreamData, u"", Pattern(10, 2));
  StreamSource source(stream);
  BlockSink sink;
  CountingCallback cb;
  cb.stopAtFirst = true;
  const Common::Error e = ChunkNTBackupStream(&sink, &sink, &source, &cb, 0);
  EXPECT_TRUE(e.FindCode(Msg::Id::FileCanceled).HasError());
  // The header is written before the callback is asked, so it is already in the sink when the
  // cancellation takes effect. The 10 data bytes are not.
  EXPECT_EQ(sink.sizes, (std::vector<std::uint32_t>{20}));
}

TEST(ChunkerTest, HugeClaimedNameIsReadInPiecesAndFailsAtTheEnd) {
  // A header that claims a 4 GiB name over a short source: no allocation of
  // the claimed size, a plain end-of-file failure.
  std::vector<std::uint8_t> stream(20, 0);
  // The name length claims 4294967280 bytes, while the source has only 3980 left after its header.
  BackupCodec::StreamHeader h{3, 0, 0, 0xFFFFFFF0u};
  BackupCodec::EncodeStreamHeader(h, std::span<std::uint8_t, 20>(stream.data(), 20));
  stream.resize(4000, 1);
  StreamSource source(stream);
  const Common::Error e = ChunkNTBackupStream(nullptr, nullptr, &source, nullptr, 0);
  EXPECT_TRUE(e.FindCode(Msg::Id::FileEndOfFile).HasError());
}

TEST(BackupCodecTest, PosixRecordSizesFollowTheType) {
  struct Case {
    std::int32_t type;
    std::u16string target;
    std::uint32_t size;
  };
  // The common head takes 20 bytes. Types 1 and 2 add two 4-byte device numbers, making 28. Type 5
  // adds 4 bytes and two for each target character, so "abc" gives 24 + 6 = 30.
  const Case cases[] = {{0, u"", 20}, {128, u"", 20}, {1, u"", 28}, {2, u"", 28}, {5, u"", 24}, {5, u"abc", 30}};
  for (const Case& c : cases) {
    BackupCodec::PosixRecord r;
    r.type = c.type;
    r.owner = 1000;
    r.group = 100;
    r.permissions = 0644;
    r.major = 8;
    r.minor = 17;
    r.linkTarget = c.target;
    const auto bytes = BackupCodec::EncodePosixRecord(r);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), c.size) << "type " << c.type;
    BackupCodec::PosixRecord back =
        BackupCodec::DecodePosixHead(std::span<const std::uint8_t, 20>(bytes->data(), 20));
    EXPECT_EQ(back.size, c.size);
    EXPECT_EQ(back.type, c.type);
    EXPECT_EQ(back.owner, 1000);
    EXPECT_EQ(back.permissions, 0644);
    // The tail goes into the record that the head has already filled, since the type read there
    // decides how the tail is understood. The order of the two calls matters.
    ASSERT_TRUE(BackupCodec::DecodePosixTail(std::span<const std::uint8_t>(*bytes).subspan(20), back));
    // The other types were given device numbers as well, but their records have no room for them.
    if (c.type == 1 || c.type == 2) EXPECT_EQ(back.minor, 17);
    EXPECT_EQ(back.linkTarget, c.target);
  }
}

TEST(BackupCodecTest, MalformedTailsAndSizesAreRefused) {
  BackupCodec::PosixRecord device;
  device.type = 2;
  EXPECT_FALSE(BackupCodec::DecodePosixTail({}, device)) << "device without numbers";
  BackupCodec::PosixRecord link;
  link.type = 5;
  // The length counts characters. Ten of them need 20 bytes, but only 4 follow.
  const std::uint8_t claimsTen[] = {10, 0, 'a', 0, 0, 0};
  EXPECT_FALSE(BackupCodec::DecodePosixTail(claimsTen, link)) << "length beyond the record";
  // Here the length fits: two characters and a closing zero. The second character is itself zero,
  // which alone must be enough to refuse the target.
  const std::uint8_t innerZero[] = {2, 0, 'a', 0, 0, 0, 0, 0};
  EXPECT_FALSE(BackupCodec::DecodePosixTail(innerZero, link)) << "zero inside the target";
  EXPECT_FALSE(BackupCodec::IsPosixSizeAcceptable(19));
  // The longest target has 65535 characters, the largest value of the 16-bit length field, giving
  // 131094 bytes. One byte more is refused, as is anything below the 20-byte head.
  EXPECT_TRUE(BackupCodec::IsPosixSizeAcceptable(24 + 2 * 65535));
  EXPECT_FALSE(BackupCodec::IsPosixSizeAcceptable(24 + 2 * 65535 + 1));
  BackupCodec::PosixRecord tooLong;
  tooLong.type = 5;
  // One character more than the length field can express, so encoding must fail instead of storing
  // a wrapped length.
  tooLong.linkTarget.assign(65536, u'x');
  EXPECT_FALSE(BackupCodec::EncodePosixRecord(tooLong));
}

}  // namespace chunker_test
