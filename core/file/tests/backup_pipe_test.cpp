// The in-memory backup pipe between a backing-up and a restoring thread.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/file/backup_pipe.h"
#include "core/file/copy.h"
#include "core/file/posix_dir.h"

namespace backup_pipe_test {

// Fills the block with i * 13 + seed modulo 256, so neighbouring bytes differ and a shifted or
// repeated piece shows up in a comparison. The memory comes from the stream's own CreateRawData,
// because the same stream later takes the block in Write.
raw_data_ptr Block(file_backup_stream& stream, std::uint32_t size, std::uint8_t seed) {
  raw_data_ptr b = stream.CreateRawData(size);
  for (std::uint32_t i = 0; i < size; ++i) b->Data()[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return b;
}

TEST(BackupPipeTest, ChunkArrivesWholeInReaderSizedPieces) {
  BackupPipeChannel channel;
  FileWriterImpl writer(channel);
  FileReaderImpl reader(channel);
  // Filled by the producer thread alone. The test thread may read it only after the join.
  std::vector<std::uint8_t> sent;
  std::thread producer([&] {
    auto chunk = writer.CreateChunk(ChunkKind::kPlainStream);
    ASSERT_TRUE(chunk);
    // The two blocks make 100000 bytes. Their seeds are the sizes cut to one byte, 0 and 160, so
    // swapped blocks would be noticed.
    for (std::uint32_t size : {65536u, 34464u}) {
      raw_data_ptr b = Block(*chunk, size, static_cast<std::uint8_t>(size));
      // The copy has to come before the Write, which takes the block away from b.
      sent.insert(sent.end(), b->Data().begin(), b->Data().end());
      chunk->Write(std::move(b));
    }
    // The open chunk is ended before the writer closes, so the reader sees the end of the data
    // first and the end of the sequence after it.
    chunk.reset();
    writer.Close();
  });
  std::uint8_t kind = 0;
  auto in = reader.NextChunk(kind);
  ASSERT_TRUE(in);
  EXPECT_EQ(kind, ChunkKind::kPlainStream);
  std::vector<std::uint8_t> got;
  std::vector<std::uint32_t> counts;
  std::uint8_t buffer[16384];
  for (;;) {
    std::uint32_t done = 0;
    in->Read(buffer, sizeof buffer, done);
    counts.push_back(done);
    got.insert(got.end(), buffer, buffer + done);
    // A short count marks the end of the chunk. It is recorded before the break, so the last 1696
    // bytes are in counts: 100000 - 6 * 16384 = 1696.
    if (done < sizeof buffer) break;
  }
  in.reset();
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{16384, 16384, 16384, 16384, 16384, 16384, 1696}));
  EXPECT_FALSE(reader.NextChunk(kind)) << "the writer's close ends the sequence";
  producer.join();
  EXPECT_EQ(got, sent);
}

TEST(BackupPipeTest, EmptyChunkReadsZero) {
  BackupPipeChannel channel;
  FileWriterImpl writer(channel);
  FileReaderImpl reader(channel);
  std::thread producer([&] {
    // The chunk is dropped without a single Write, yet the reader must still be handed an input
    // for it.
    writer.CreateChunk(ChunkKind::kFileTimes).reset();
    writer.Close();
  });
  std::uint8_t kind = 0;
  auto in = reader.NextChunk(kind);
  ASSERT_TRUE(in);
  std::uint8_t b[4];
  // Starts at a value the read cannot return for a 4-byte buffer, so the 0 below must have been
  // stored by Read.
  std::uint32_t done = 99;
  in->Read(b, sizeof b, done);
  EXPECT_EQ(done, 0u);
  in.reset();
  EXPECT_FALSE(reader.NextChunk(kind));
  producer.join();
}

TEST(BackupPipeTest, DroppedInputEndsTheWritersChunkAndTheNextChunkFlows) {
  BackupPipeChannel channel;
  FileWriterImpl writer(channel);
  FileReaderImpl reader(channel);
  bool secondChunkMade = false;
  std::thread producer([&] {
    auto chunk = writer.CreateChunk(ChunkKind::kPlainStream);
    ASSERT_TRUE(chunk);
    // The reader takes 10 of these bytes and drops its input. The remaining writes must still
    // return, or the producer would never reach the second chunk and the join would hang.
    for (int i = 0; i < 16; ++i) chunk->Write(Block(*chunk, 65536, 1));  // 1 MiB
    EXPECT_FALSE(chunk->Failed()) << "a refused chunk is no failure of the stream";
    chunk.reset();
    auto second = writer.CreateChunk(ChunkKind::kAttributes);
    secondChunkMade = second != nullptr;
    if (second) second->Write(Block(*second, 4, 7));
    second.reset();
    writer.Close();
  });
  std::uint8_t kind = 0;
  auto in = reader.NextChunk(kind);
  ASSERT_TRUE(in);
  std::uint8_t ten[10];
  in->Read(ten, sizeof ten);
  EXPECT_FALSE(in->Failed());
  in.reset();  // refuses the other 1048566 bytes
  auto next = reader.NextChunk(kind);
  ASSERT_TRUE(next);
  EXPECT_EQ(kind, ChunkKind::kAttributes);
  std::uint8_t four[4];
  next->Read(four, 4);
  EXPECT_FALSE(next->Failed());
  next.reset();
  EXPECT_FALSE(reader.NextChunk(kind));
  producer.join();
  EXPECT_TRUE(secondChunkMade);
}

TEST(BackupPipeTest, ReaderCloseFailsThePendingCreateChunk) {
  BackupPipeChannel channel;
  FileWriterImpl writer(channel);
  FileReaderImpl reader(channel);
  // Written by the producer and read after the join, so it needs no lock.
  Common::MessageId code = 0;
  std::thread producer([&] {
    auto chunk = writer.CreateChunk(ChunkKind::kAttributes);
    EXPECT_FALSE(chunk);
    code = writer.LastError().GetCode();
  });
  // Nothing orders this call against CreateChunk. The close may come first or find the call
  // already waiting, and both orders must give FilePipeClosed.
  reader.Close();
  producer.join();
  EXPECT_EQ(code, Msg::Id::FilePipeClosed);
  EXPECT_FALSE(reader.Ready());
}

TEST(BackupPipeTest, SecondChunkWhileOneIsOpenIsRefusedWithoutTouchingTheChannel) {
  BackupPipeChannel channel;
  FileWriterImpl writer(channel);
  FileReaderImpl reader(channel);
  std::thread producer([&] {
    auto chunk = writer.CreateChunk(ChunkKind::kAttributes);
    ASSERT_TRUE(chunk);
    EXPECT_FALSE(writer.CreateChunk(ChunkKind::kFileTimes));
    EXPECT_EQ(writer.LastError().GetCode(), Msg::Id::FileNotSupported);
    // Removes the recorded refusal before the writer is used further. The first chunk is still
    // open and must go on working.
    writer.ClearError();
    chunk->Write(Block(*chunk, 4, 2));
    chunk.reset();
    writer.Close();
  });
  std::uint8_t kind = 0;
  auto in = reader.NextChunk(kind);
  ASSERT_TRUE(in);
  std::uint8_t four[4];
  std::uint32_t done = 0;
  in->Read(four, 4, done);
  EXPECT_EQ(done, 4u) << "the refused call sent nothing into the chunk";
  in.reset();
  EXPECT_FALSE(reader.NextChunk(kind));
  producer.join();
}

// Both sides of a whole entry copy, with the backup on its own thread (the
// test that the ThreadSanitizer build runs over the copy itself).
TEST(BackupPipeTest, EntryCopyBetweenThreadsArrivesWhole) {
  namespace fs = std::filesystem;
  // mkdtemp needs the six trailing X characters and replaces them in place, hence a mutable
  // string.
  std::string root = (fs::temp_directory_path() / "pipe-copy-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(root.data()));
  fs::create_directories(fs::path(root) / "src");
  fs::create_directories(fs::path(root) / "dst");
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 11);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the copy opens it.
  std::ofstream(fs::path(root) / "src" / "f", std::ios::binary) << data;
  std::unique_ptr<posix_dir> src(posix_dir::Open(root + "/src"));
  std::unique_ptr<posix_dir> dst(posix_dir::Open(root + "/dst"));
  const the_identifier id(u"f", nullptr, 0);
  bool restart = false;
  // The target name differs from the source name, so the copy must use the name passed here and
  // not the one in the identifier.
  EXPECT_FALSE(CopyEntryThroughPipe(src.get(), &id, dst.get(), u"g", true, &restart, nullptr, 0, 0).HasError());
  std::ifstream in(fs::path(root) / "dst" / "g", std::ios::binary);
  const std::string copied((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(copied, data);
  fs::remove_all(root);
}

}  // namespace backup_pipe_test
