// The HFS+ driver on catalog records at their edges, changed in memory on a
// writable mount: device numbers, an empty link, a hard link whose indirect
// node counts no link, a folder whose valence counts too few children, and
// catalog ids given out again once they ran out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "core/file/filesys/hfsplus/hfsplus_iter.h"
#include "testing/hfsplus_driver_mount.h"
#include "testing/hfsplus_images.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"

namespace hfsplus_driver_records_test {

namespace H = Codec::HfsPlus;
using testkit::ThrownCode;

class HfsPlusRecordEdges : public ::testing::Test {
 protected:
  HfsPlusRecordEdges()
      : mount_(testkit::MakeSampleHfsPlus(dir_.path(), 4 * testkit::kMiB)), catalog_(mount_.driver->Catalog()) {}

  // Changes the record of `name` in `parent` and writes it back.
  template <typename Edit>
  void EditRecord(const std::u16string& name, std::uint32_t parent, Edit edit) {
    std::vector<std::uint8_t> record = catalog_.FindByName(name, parent);
    const auto f = Codec::ViewOver<H::CatalogFileView>(record.data());
    edit(f);
    catalog_.UpdateRecordFor(f.CatalogId(), record);
  }
  std::unique_ptr<FileSystemDriver::IteratorObject> Entry(const std::u16string& name, const std::u16string& dir = u"") {
    return std::unique_ptr<FileSystemDriver::IteratorObject>(mount_.Dir(dir).GetIterator(name));
  }

  testkit::TempDir dir_;
  testkit::HfsMount mount_;
  hfsplus::CatalogFile& catalog_;
};

TEST_F(HfsPlusRecordEdges, DevicesLinksAndFoldersAtTheirEdges) {
  auto& root = mount_.Dir();
  constexpr std::uint32_t kRoot = H::FileId::kRootFolder;

  // A block device numbered 524289: major 8, minor 1.
  EditRecord(u"a.txt", kRoot, [](const H::CatalogFileView& f) {
    f.SetFileMode(H::kModeBlockDevice | 0644);
    f.SetSpecial(524289);
  });
  EXPECT_EQ(Entry(u"a.txt")->DeviceMajor(), 8);
  EXPECT_EQ(Entry(u"a.txt")->DeviceMinor(), 1);

  // A link whose target is empty.
  root.CreateSymLink(u"sl", u"target");
  EXPECT_EQ(Entry(u"sl")->SymbolicLinkTarget(), u"target");
  EditRecord(u"sl", kRoot, [](const H::CatalogFileView& f) { f.DataFork().SetLogicalSize(0); });
  EXPECT_EQ(ThrownCode([&] { Entry(u"sl")->SymbolicLinkTarget(); }), Msg::Id::FileCorrupted);

  // A hard link whose indirect node file counts no link.
  mount_.Dir(u"/sub").CreateHardLink(u"b.bin", &root, u"h");
  {
    std::vector<std::uint8_t> link = catalog_.FindByName(u"h", kRoot);
    std::vector<std::uint8_t> node = catalog_.FindIndirectNodeFileFor(hfsplus::CatalogFile::IdOf(link));
    const auto n = Codec::ViewOver<H::CatalogFileView>(node.data());
    ASSERT_EQ(n.Special(), 2u);
    n.SetSpecial(0);
    catalog_.UpdateRecordFor(n.CatalogId(), node);
  }
  EXPECT_EQ(ThrownCode([&] { Entry(u"h")->HardLinkCount(); }), Msg::Id::FileCorrupted);
  EXPECT_EQ(ThrownCode([&] { root.Remove(u"h"); }), Msg::Id::FileCorrupted);

  // A folder whose valence counts two of its three children.
  root.CreateDir(u"v");
  auto& v = mount_.Dir(u"/v");
  for (const char16_t* name : {u"1", u"2", u"3"})
    hfsplus::HeldFile(static_cast<hfsplus::HFSPlusFileObject*>(v.Create(name)));
  {
    std::vector<std::uint8_t> folder = catalog_.FindByName(u"v", kRoot);
    const auto f = Codec::ViewOver<H::CatalogFolderView>(folder.data());
    ASSERT_EQ(f.Valence(), 3u);
    f.SetValence(2);
    catalog_.UpdateRecordFor(f.CatalogId(), folder);
  }
  std::unique_ptr<FileSystemDriver::IteratorObject> it(v.GetIterator());
  ASSERT_TRUE(it);
  EXPECT_EQ(it->FileName(), u"1");
  EXPECT_EQ(ThrownCode([&] { it->Next(); }), 0u);
  EXPECT_EQ(ThrownCode([&] { it->Next(); }), Msg::Id::FileCorrupted);
}

TEST_F(HfsPlusRecordEdges, IdsThatRanOutAreGivenOutAgainWhereNoThreadHoldsThem) {
  // The first id from 16 on that no thread record holds.
  std::uint32_t expected = 16;
  while (ThrownCode([&] { catalog_.FindThreadRecordPositionByFileID(expected); }) == 0) ++expected;
  const auto v = mount_.driver->PrimaryHeader().View();
  v.SetNextCatalogId(0xFFFFFFFF);
  v.SetAttributes(v.Attributes() | 0x1000);  // ids were given out again before
  hfsplus::HeldFile(static_cast<hfsplus::HFSPlusFileObject*>(mount_.Dir().Create(u"again")));
  EXPECT_EQ(hfsplus::CatalogFile::IdOf(catalog_.FindByName(u"again", H::FileId::kRootFolder)), expected);
  EXPECT_EQ(v.NextCatalogId(), expected + 1);
}

}  // namespace hfsplus_driver_records_test
