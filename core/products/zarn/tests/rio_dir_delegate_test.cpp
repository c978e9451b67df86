// The forwarding directory over host folders: errors move from the wrapped
// directory to the delegate, the o_dir side's creation and opening reach the
// delegate's own overrides, and only delegates compare.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/file/posix_dir.h"
#include "core/products/zarn/os_enum/rio_dir_delegate.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;

// Counts what reaches its own overrides and shows the wrapped directory.
class CountingDelegate : public rio_dir_delegate {
 public:
  using rio_dir_delegate::rio_dir_delegate;
  using rio_dir_delegate::OpenDir;
  rio_file* Create(const char16_t* name, bool share, const security_source* security) override {
    ++creates;
    // The qualified call skips virtual dispatch; an unqualified one would come back to this
    // override and recurse without end.
    return rio_dir_delegate::Create(name, share, security);
  }
  // Declaring an override named OpenDir hides the base's other overloads of that name, so the
  // using-declaration above keeps them callable.
  i_dir* OpenDir(const char16_t* name) override {
    ++opens;
    return rio_dir_delegate::OpenDir(name);
  }
  rio_dir& Inner() const { return Wrapped(); }
  int creates = 0, opens = 0;
};

std::unique_ptr<rio_dir> Folder(const fs::path& path) { return std::make_unique<posix_dir>(path.string()); }

TEST(RioDirDelegateTest, ErrorsMoveToTheDelegate) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "a.txt", "a");
  auto wrapped = Folder(dir.path());
  RecordFileError(*wrapped, CORVANE_HERE, Msg::Id::FileReadError);
  CountingDelegate delegate(std::move(wrapped));
  EXPECT_EQ(delegate.LastError().GetCode(), Msg::Id::FileReadError) << "taken over at construction";
  EXPECT_FALSE(delegate.Inner().Failed());

  EXPECT_EQ(std::unique_ptr<ri_file>(delegate.OpenI(u"missing.txt", true)), nullptr);
  EXPECT_TRUE(delegate.Failed());
  EXPECT_FALSE(delegate.Inner().Failed()) << "the wrapped directory keeps no error";
  // The next call's outcome replaces it, success included.
  std::unique_ptr<ri_file> file(delegate.OpenI(u"a.txt", true));
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(delegate.Failed());
  // A success has just cleared the error, so the failure seen next can only be this call's own.
  delegate.Remove(u"missing.txt");
  EXPECT_TRUE(delegate.Failed());
  EXPECT_FALSE(delegate.Inner().Failed());
}

TEST(RioDirDelegateTest, TheODirSideReachesTheDelegatesOwnOverrides) {
  testkit::TempDir dir;
  fs::create_directory(dir / "sub");
  CountingDelegate delegate(Folder(dir.path()));
  // The calls go through the o_dir base, so the counters rise only if its methods dispatch back to
  // the overrides above.
  o_dir& out = delegate;
  std::unique_ptr<ro_file> made(out.CreateO(u"new.txt", false, nullptr));
  ASSERT_NE(made, nullptr);
  made->Write("x", 1);
  // The file is destroyed before its bytes are read back from the host folder, so nothing is left
  // waiting in an open file.
  made.reset();
  EXPECT_EQ(delegate.creates, 1);
  EXPECT_EQ(testkit::ReadFile(dir / "new.txt"), std::vector<std::uint8_t>{'x'});
  std::unique_ptr<o_dir> sub(out.OpenODir(u"sub"));
  EXPECT_NE(sub, nullptr);
  EXPECT_EQ(delegate.opens, 1);
}

TEST(RioDirDelegateTest, OnlyDelegatesCompare) {
  testkit::TempDir dir;
  fs::create_directory(dir / "sub");
  CountingDelegate top(Folder(dir.path()));
  CountingDelegate same(Folder(dir.path()));
  CountingDelegate below(Folder(dir / "sub"));
  posix_dir bare(dir.path().string());
  // Seen from top, 0 is the same folder even through another delegate object, 1 is a folder below
  // it, and 2 is no relation. The last covers null and a bare posix_dir, although that one stands
  // over the very same folder.
  const struct {
    i_dir* other;
    int relation;
  } cases[] = {{nullptr, 2}, {&top, 0}, {&same, 0}, {&below, 1}, {&bare, 2}};
  for (const auto& c : cases) EXPECT_EQ(top.GetRelation(c.other), c.relation);
  // The relation has a direction: the parent seen from the folder below it gives 2, not 1.
  EXPECT_EQ(below.GetRelation(&top), 2);
}

}  // namespace
