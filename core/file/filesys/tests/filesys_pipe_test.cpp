// A file of the in-memory test driver backed up by the driver framework and
// restored, through the in-memory backup pipe, by the file layer's generic
// restore into a folder of the host: the host file must hold the same bytes
// and modification time (read back with stat and cmp, not with our code).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>
#include <vector>

#include "core/file/backup.h"
#include "core/file/backup_pipe.h"
#include "core/file/posix_dir.h"
#include "testing/fake_fs_driver.h"
#include "testing/testkit.h"

namespace filesys_pipe_test {

TEST(FilesysPipe, ADriverEntryRestoredIntoAHostFolderIsEqual) {
  testkit::FakeVolume v(51);
  std::vector<std::uint8_t> data(700000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  testkit::FakeNode& node = v.driver->AddFile(u"/photo.raw", data);
  node.times[2] = 1600000000000;  // modification, ms
  node.times[0] = 1500000000000;

  testkit::TempDir host;
  std::unique_ptr<posix_dir> target(posix_dir::Open(host.path().string()));
  ASSERT_TRUE(target);
  BackupPipeChannel channel;
  FileWriterImpl writer(channel);
  FileReaderImpl reader(channel);
  Common::Error backedUp;
  std::thread producer([&] {
    Common::ScopedLock lock(&v.driver->ObjectLock());
    backedUp = ScopedNewHandler::Run([&] {
      FileSystemDriver::DirectoryObject* root = v.driver->GetDirectory(0);
      std::unique_ptr<FileSystemDriver::IteratorObject> entry(root->GetIterator(u"photo.raw"));
      v.driver->Backup(root, entry.get(), backup_request{&writer, nullptr, 0});
    });
    if (backedUp.HasError()) reader.Close();
    writer.Close();
  });
  Common::Error restored = RestoreFile(target.get(), u"photo.raw", restore_request{&reader, nullptr, 0}, false, nullptr);
  producer.join();
  ASSERT_TRUE(backedUp.IsOk());
  ASSERT_TRUE(restored.IsOk()) << std::hex << restored.GetCode();

  const auto copy = host / "photo.raw";
  testkit::WriteFile(host / "expected.raw", data.data(), data.size());
  testkit::RunOk({"cmp", copy.string(), (host / "expected.raw").string()});
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
}

}  // namespace filesys_pipe_test
