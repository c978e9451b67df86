// The WIMBoot resolver on the NTFS volume of testing/boot_fixture.h's
// WIMBoot disk (wimcapture's archive, WOF reparse data put in place by
// ntfscp), seen through the live disk model: WOF files read equal their
// sources, several folders down too; write opens of them are refused with
// 0x4000C; a data source the database does not list fails with 0x390040
// and 0x40011 behind; nothing changes a byte of the image (sha256sum).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/file/control_blocks.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/wimboot_resolver.h"
#include "messages/core_file_ids.h"
#include "messages/core_products_zarn_ids.h"
#include "testing/boot_fixture.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace wimboot_resolver_test {

namespace fs = std::filesystem;

// Opens a generated WIMBoot disk through the same model the product uses and compares what the
// resolver returns with the known sources. Volume builds the workspace and finds the partition,
// Walk steps down to the folder holding a listed file, and ReadAll drains what that folder opens.
// The workspace is a member because it outlives Volume and the test must drop it itself before
// hashing the image a second time.
class WimbootResolverTest : public FacadeTest {
 protected:
  // The partition is looked up by its start as recorded in the fixture, so the result doesn't
  // depend on partition numbering.
  std::shared_ptr<zarn::partition_info> Volume(const testkit::WimbootDisk& d) {
    Drives(d.DriveTable());
    Start();
    workspace_ = zarn::CreateDa1ComputersWorkspace();
    workspace_->SetTmpMode();
    return workspace_->GetLocalComputer()->GetDisks()->Get()->GetPartitionByStart(d.start);
  }
  std::shared_ptr<zarn::computers_workspace> workspace_;
};

// Walks "a/b/c" down from `root`, keeping each folder.
struct Walk {
  // Owns every folder opened on the way down, so the pointer Folder returns is valid only while
  // this Walk lives.
  std::vector<std::unique_ptr<i_dir>> folders;
  // Returns the folder that holds the last path component and puts that component in `leaf`. A
  // path without a slash gives back `root` itself; if a folder can't be opened the result is null
  // and `leaf` is left untouched.
  i_dir* Folder(i_dir& root, const std::string& path, std::string& leaf) {
    i_dir* at = &root;
    std::size_t from = 0;
    // For "a/b/c" the slashes at 1 and 3 open "a" and then "b"; `from` ends at 4, which leaves "c"
    // as the leaf.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', from)) {
      folders.push_back(zarn::OpenSubdirectory(at, zarn::NarrowToWide(path.substr(from, slash - from)).c_str()));
      at = folders.back().get();
      if (!at) return nullptr;
      from = slash + 1;
    }
    leaf = path.substr(from);
    return at;
  }
};

// The append sits in the loop's step, so it runs only after a read that returned bytes without
// failing. A failed read ends the loop like end of file does, and the caller sees it only as
// content that is too short.
std::string ReadAll(ri_file& file) {
  std::string bytes;
  char buffer[8192];
  for (std::uint32_t done = 0;; bytes.append(buffer, done)) {
    file.Read(buffer, sizeof buffer, done);
    if (done == 0 || file.Failed()) break;
  }
  return bytes;
}

TEST_F(WimbootResolverTest, WofFilesReadFromTheArchiveAndRefuseWrites) {
  const testkit::WimbootDisk d = testkit::CopyWimbootDisk(dir_.path());
  const std::string before = testkit::Sha256File(d.image);
  {
    // This scope ends before the workspace is reset, so the volume, folders and files opened here
    // are released first.
    std::shared_ptr<zarn::partition_info> volume = Volume(d);
    ASSERT_NE(volume, nullptr);
    std::unique_ptr<i_dir> root = zarn::OpenWimbootRoot(volume);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(dynamic_cast<zarn::WimbootResolver*>(root.get()), nullptr);

    for (const auto& [path, content] : d.wofFiles) {
      SCOPED_TRACE(path);
      // Declared before the file and the iterator, so the folders are destroyed after them.
      Walk walk;
      std::string leaf;
      i_dir* folder = walk.Folder(*root, path, leaf);
      ASSERT_NE(folder, nullptr);
      ASSERT_NE(dynamic_cast<zarn::WimbootResolver*>(folder), nullptr) << "folders below are resolvers too";
      const std::u16string name = zarn::NarrowToWide(leaf);
      std::unique_ptr<ri_file> file(folder->OpenI(name.c_str(), true));
      ASSERT_NE(file, nullptr) << std::hex << folder->LastError().GetCode() << " "
                               << (folder->LastError().Head()->cause ? folder->LastError().Head()->cause->messageId : 0);
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print whole file contents.
      EXPECT_TRUE(ReadAll(*file) == content);

      auto* writable = dynamic_cast<rio_dir*>(folder);
      ASSERT_NE(writable, nullptr);
      // The unique_ptr frees the file should an open wrongly succeed. Each error is taken before
      // the next open, so every check sees its own refusal.
      EXPECT_EQ(std::unique_ptr<ro_file>(writable->OpenO(name.c_str(), true)), nullptr);
      EXPECT_EQ(writable->TakeError().GetCode(), Msg::Id::FileReadOnly);
      EXPECT_EQ(std::unique_ptr<rio_file>(writable->OpenIO(name.c_str(), true)), nullptr);
      EXPECT_EQ(writable->TakeError().GetCode(), Msg::Id::FileReadOnly);
      std::unique_ptr<i_dir::iterator> entry(folder->GetIterator(name.c_str()));
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(std::unique_ptr<rio_file>(writable->OpenIO(entry.get(), true)), nullptr);
      EXPECT_EQ(writable->TakeError().GetCode(), Msg::Id::FileReadOnly);
      // The cast selects the overload taking an identifier. A null identifier names no file, so
      // the expected code is the general open error, not the read-only one.
      EXPECT_EQ(std::unique_ptr<ro_file>(writable->OpenO(static_cast<const file_identifier*>(nullptr), true)),
                nullptr);
      EXPECT_EQ(writable->TakeError().GetCode(), Msg::Id::FileOpenError);
    }

    std::unique_ptr<i_dir> windows = zarn::OpenSubdirectory(root.get(), u"Windows");
    ASSERT_NE(windows, nullptr);
    std::unique_ptr<ri_file> plain(windows->OpenI(u"plain.txt", true));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(ReadAll(*plain), "a plain file\n");

    EXPECT_EQ(std::unique_ptr<ri_file>(windows->OpenI(u"stray.txt", true)), nullptr);
    const Common::Error stray = windows->TakeError();
    EXPECT_EQ(stray.GetCode(), Msg::Id::ZarnWimLocationFailed);
    ASSERT_NE(stray.Head()->cause, nullptr);
    EXPECT_EQ(stray.Head()->cause->messageId, Msg::Id::FileNotFound);

    BackupControlBlock backup;
    root->IOCTL(&backup);
    EXPECT_EQ(root->TakeError().GetCode(), Msg::Id::FileNotSupported);
  }
  // Must come before the second hash, so that anything written while the model is torn down would
  // be caught too.
  workspace_.reset();
  EXPECT_EQ(testkit::Sha256File(d.image), before);
}

}  // namespace wimboot_resolver_test
