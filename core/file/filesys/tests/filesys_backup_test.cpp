// Driver-level backup and restore over the in-memory test driver: the chunk
// sequence a producer turns into, the queue of reads bound to contexts, and
// a backup restored into another volume.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/file/backup.h"
#include "core/file/filesys/filesys_adapters.h"
#include "testing/backup_chunks.h"
#include "testing/fake_fs_driver.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace filesys_backup_test {

using Driver = FileSystemDriver;
using Chunk = std::pair<std::uint32_t, std::vector<std::uint8_t>>;

// Keeps every chunk it is given, and checks that a chunk ends before the next
// one begins.
class RecordingWriter : public file_backup_writer {
 public:
  // The last entry is the chunk being written: CreateChunk appends it and Stream::Write extends
  // it.
  std::vector<Chunk> chunks;
  // True while a Stream is alive: CreateChunk sets it and the stream's destructor clears it.
  bool open = false;
  // Stays set once a chunk was begun while another was open, so a test can check it at the end.
  bool overlapped = false;
  // Producer reads done when the first block arrived (-1: none yet).
  std::function<int()> readsSoFar;
  int readsAtFirstBlock = -1;

  class Stream : public file_backup_stream {
   public:
    // Borrows the writer, which must outlive the stream because the destructor still writes to it.
    explicit Stream(RecordingWriter* owner) : owner_(owner) {}
    ~Stream() override { owner_->open = false; }
    void Write(raw_data_ptr block) override {
      // Sampled once, at the first block; the negative start value marks that it is still to be
      // taken, and tests that set no counter skip it.
      if (owner_->readsAtFirstBlock < 0 && owner_->readsSoFar) owner_->readsAtFirstBlock = owner_->readsSoFar();
      auto data = block->Data();
      // Appending to the last chunk is right only while streams do not overlap, which is why
      // overlap is tracked.
      owner_->chunks.back().second.insert(owner_->chunks.back().second.end(), data.begin(), data.end());
    }

   private:
    RecordingWriter* owner_;
  };

  std::unique_ptr<file_backup_stream> CreateChunk(std::uint32_t kind) override {
    // An overlap is noted, not refused, so the backup runs on and the test reports it.
    if (open) overlapped = true;
    open = true;
    // The entry exists before its stream does, so a chunk that receives no block is still
    // recorded, with empty data.
    chunks.push_back({kind, {}});
    return std::make_unique<Stream>(this);
  }
};

class CancelAfter : public backup_callback {
 public:
  // Counts down on Progress: with 3, IsCancelled turns true once the third call has been made.
  explicit CancelAfter(int progressCalls) : left_(progressCalls) {}
  std::uint64_t last = 0;
  void Progress(std::uint64_t done) override {
    // Progress may repeat a value but must not go back.
    EXPECT_GE(done, last);
    last = done;
    --left_;
  }
  bool IsCancelled() override { return left_ <= 0; }
  int AskError(const Common::Error&, const char16_t*) override { return BackupAnswer::kGiveUp; }

 private:
  int left_;
};

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  // The sum wraps at 256. Bytes(4, 1) is 1, 14, 27, 40, and since 13 is odd, 256 bytes in a row
  // are all different.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13);
  return out;
}

// Backs up one entry of the root (by name) into a recording writer.
Common::Error BackUp(testkit::FakeFsDriver& driver, const std::u16string& name, RecordingWriter& writer,
                     backup_callback* callback = nullptr) {
  // Taken outside the lambda, so the entry iterator is destroyed while the lock is still held.
  Common::ScopedLock lock(&driver.ObjectLock());
  return ScopedNewHandler::Run([&] {
    Driver::DirectoryObject* root = driver.GetDirectory(0);
    std::unique_ptr<Driver::IteratorObject> entry(root->GetIterator(name));
    driver.Backup(root, entry.get(), backup_request{&writer, callback, 0});
  });
}

// Takes the chunks by value, so the moves below empty this copy and a caller's recording stays
// intact.
Common::Error RestoreInto(testkit::FakeFsDriver& driver, const std::u16string& name, std::vector<Chunk> chunks) {
  std::vector<testkit::BackupChunk> list;
  for (auto& [kind, bytes] : chunks) list.push_back({kind, std::move(bytes)});
  testkit::ChunkListReader reader(std::move(list));
  Common::ScopedLock lock(&driver.ObjectLock());
  return ScopedNewHandler::Run(
      [&] { driver.Restore(driver.GetDirectory(0), name, restore_request{&reader, nullptr, 0}); });
}

TEST(FilesysBackup, PiecesOfKinds151BecomeThreeChunksInOrder) {
  testkit::FakeVolume v(41);
  testkit::FakeNode& f = v.driver->AddFile(u"/f", {});
  // The two pieces of kind 1 are separated by kind 5, so they must stay two chunks and not be
  // merged.
  f.backupPieces = {{1, Bytes(4, 1)}, {5, Bytes(9000, 2)}, {1, Bytes(6, 3)}};
  RecordingWriter writer;
  ASSERT_TRUE(BackUp(*v.driver, u"f", writer).IsOk());
  EXPECT_EQ(writer.chunks, f.backupPieces);
  EXPECT_FALSE(writer.overlapped);
  EXPECT_FALSE(writer.open);
}

TEST(FilesysBackup, AProducerWithNothingToGiveWritesNoChunk) {
  testkit::FakeVolume v(42);
  // One piece of kind 0 without bytes is how the fake producer says it has nothing.
  v.driver->AddFile(u"/f", {}).backupPieces = {{0, {}}};
  RecordingWriter writer;
  EXPECT_TRUE(BackUp(*v.driver, u"f", writer).IsOk());
  EXPECT_TRUE(writer.chunks.empty());
}

TEST(FilesysBackup, ABackupIsCancelledBetweenBlocksAndKeepsWhatWasWritten) {
  testkit::FakeVolume v(43);
  // Five blocks of 4096 bytes, more than the callback lets through.
  v.driver->AddFile(u"/f", Bytes(5 * 4096, 7));
  RecordingWriter writer;
  // Cancelling after the third Progress leaves two chunks, the second holding two of the five
  // blocks.
  CancelAfter callback(3);
  Common::Error e = BackUp(*v.driver, u"f", writer, &callback);
  EXPECT_EQ(e.GetCode(), Msg::Id::FileCanceled);
  ASSERT_EQ(writer.chunks.size(), 2u);
  EXPECT_EQ(writer.chunks[1].second.size(), 2 * 4096u);
  EXPECT_FALSE(writer.open);
  // The file is closed again: it opens for writing, unshared.
  Common::ScopedLock lock(&v.driver->ObjectLock());
  // Declared after the lock, so the adapter closes before the lock is released.
  std::unique_ptr<Driver::FileReference> again;
  EXPECT_TRUE(ScopedNewHandler::Run([&] {
                again.reset(Driver::FileReference::Create(v.driver.get(), v.driver->GetDirectory(0)->Open(u"f"), true,
                                                          false));
              }).IsOk());
}

TEST(FilesysBackup, OnATranslatingDeviceBlocksWaitInTheQueueUntilEightMiBOrTheNextKind) {
  testkit::TempDir dir;
  // The image is only 32 KiB; the 9 MiB to back up come from the node's pieces.
  testkit::MakeSparseFile(dir / "v.img", 64 * 512);
  testkit::FakePartitionImage image(dir / "v.img", 0);
  testkit::FakeFsDriver driver(&image, 0, 64, 44);
  driver.AddReference();
  driver.handlerFlags = HandlerFlags::kTranslatingDevice;
  // 9 MiB is 2304 blocks of 4096 bytes, enough to pass the 8 MiB limit while blocks of the same
  // kind are still being read.
  const std::size_t size = 9 * 1024 * 1024;
  testkit::FakeNode& f = driver.AddFile(u"/big", {});
  // The second piece has another kind, so the blocks of kind 4 still waiting must go out before
  // its chunk begins.
  f.backupPieces = {{4, Bytes(size, 5)}, {5, Bytes(16, 6)}};
  RecordingWriter writer;
  int reads = 0;
  // Cleared so that only contexts made by this backup are counted.
  image.contextsMade = 0;
  // Each queued read is bound to a context of its own, so the number made stands for the reads
  // done.
  writer.readsSoFar = [&] { return reads = image.contextsMade; };
  ASSERT_TRUE(BackUp(driver, u"big", writer).IsOk());
  // 4096-byte reads: the first block goes out once more than 8 MiB wait.
  EXPECT_EQ(writer.readsAtFirstBlock, 8 * 1024 * 1024 / 4096 + 1);
  ASSERT_EQ(writer.chunks.size(), 2u);
  EXPECT_EQ(writer.chunks[0].second, f.backupPieces[0].second);
  EXPECT_EQ(writer.chunks[1].second, f.backupPieces[1].second);
}

TEST(FilesysRestore, AnEmptySequenceIsACorruptedBackup) {
  testkit::FakeVolume v(45);
  EXPECT_EQ(RestoreInto(*v.driver, u"x", {}).GetCode(), Msg::Id::FileCorrupted);
  // The sequence is rejected before a node is created.
  EXPECT_EQ(v.driver->Find(u"/x"), nullptr);
  // Attributes with no stream chunk after them are not a whole file either, so the result is the
  // same.
  EXPECT_EQ(RestoreInto(*v.driver, u"y", {{ChunkKind::kAttributes, {0x10, 0}}}).GetCode(), Msg::Id::FileCorrupted);
}

TEST(FilesysRestore, AFileAndADirectoryComeBackFromTheirBackups) {
  testkit::FakeVolume from(46);
  // 300000 is 73 * 4096 + 992, so the last block is a short one.
  testkit::FakeNode& file = from.driver->AddFile(u"/report.bin", Bytes(300000, 9));
  file.times[0] = 1500000000000;
  file.times[2] = 1600000000000;
  from.driver->AddDir(u"/folder");
  RecordingWriter fileBackup;
  RecordingWriter dirBackup;
  ASSERT_TRUE(BackUp(*from.driver, u"report.bin", fileBackup).IsOk());
  ASSERT_TRUE(BackUp(*from.driver, u"folder", dirBackup).IsOk());

  testkit::FakeVolume to(47);
  to.driver->AddDir(u"/folder");  // an existing directory is reused
  // The new name comes from the caller, so a file can be restored under a name other than its old
  // one.
  ASSERT_TRUE(RestoreInto(*to.driver, u"copy.bin", fileBackup.chunks).IsOk());
  ASSERT_TRUE(RestoreInto(*to.driver, u"folder", dirBackup.chunks).IsOk());
  const testkit::FakeNode* copy = to.driver->Find(u"/copy.bin");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->data, file.data);
  EXPECT_EQ(copy->times[0], file.times[0]);
  EXPECT_EQ(copy->times[2], file.times[2]);
  EXPECT_TRUE(to.driver->Find(u"/folder")->directory);
  // Just copy.bin and folder: restoring the directory must not add a second one.
  EXPECT_EQ(to.driver->Root().children.size(), 2u);
  // The restored file was closed: nothing holds it open.
  EXPECT_TRUE(to.driver->openFiles.empty());
}

TEST(FilesysRestore, ADriverWithoutRestoreSaysSo) {
  testkit::FakeVolume v(48);
  v.driver->restoreSupported = false;
  // The list is not empty, so the error cannot be confused with that of an empty sequence.
  EXPECT_EQ(RestoreInto(*v.driver, u"x", {{ChunkKind::kPlainStream, {1}}}).GetCode(), Msg::Id::FileNotSupported);
  v.driver->backupSupported = false;
  v.driver->AddFile(u"/f", {1});
  RecordingWriter writer;
  // Backup has a switch of its own, and its refusal reaches the caller through the same error
  // code.
  EXPECT_EQ(BackUp(*v.driver, u"f", writer).GetCode(), Msg::Id::FileNotSupported);
}

}  // namespace filesys_backup_test
