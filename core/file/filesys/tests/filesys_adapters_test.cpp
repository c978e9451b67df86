// The file and iterator adapters over the in-memory test driver: sharing
// rules, the close that flushes, positions, control codes, the ended
// iterator, and read-ahead on a translating device.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/file/filesys/filesys_adapters.h"
#include "core/file/control_blocks.h"
#include "testing/fake_fs_driver.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace filesys_adapters_test {

using Driver = FileSystemDriver;

// Runs the file and iterator adapters, and the driver's own control codes, against a fake driver
// mounted on a small image file. A test typically builds a Mounted, adds nodes straight to the
// driver's tree, takes adapters from Open or from a directory iterator, and compares their answers
// with the nodes, the driver's counters or the advice the image recorded. Errors arrive in two
// ways: adapter calls such as IOCTL and Next leave them in LastError, while calls that raise are
// wrapped in ScopedNewHandler::Run, which returns the error. Adapters are declared after their
// Mounted and so are destroyed before it; inside it the driver goes first, then the image, then
// the directory.
struct Mounted {
  testkit::TempDir dir;
  std::unique_ptr<testkit::FakePartitionImage> disk;
  std::unique_ptr<testkit::FakeFsDriver> driver;
  explicit Mounted(std::uint32_t flags = 0) {
    testkit::MakeSparseFile(dir / "v.img", 256 * 512);
    // 1000 is what a translating device adds to a volume sector: the entry-sector test expects 64
    // to become 1064.
    disk = std::make_unique<testkit::FakePartitionImage>(dir / "v.img", 1000);
    // The volume starts at sector 0 and spans 256 sectors, the length of the sparse file made
    // above; 21 is the cache key.
    driver = std::make_unique<testkit::FakeFsDriver>(disk.get(), 0, 256, 21);
    driver->handlerFlags = flags;
    driver->AddReference();  // the mount's own reference: adapters never delete it
  }
  // A file adapter over /name, or null with the refusal's error.
  Driver::FileReference* Open(const std::u16string& name, bool writable, bool shared, Common::Error* error = nullptr) {
    Driver::FileReference* out = nullptr;
    // Held until return, so looking up the object and creating its adapter happen under one lock.
    Common::ScopedLock lock(&driver->ObjectLock());
    // A refusal raised by Create ends the lambda before out is assigned, so the caller gets null
    // and the error in e.
    Common::Error e = ScopedNewHandler::Run([&] {
      out = Driver::FileReference::Create(driver.get(), driver->GetDirectory(0)->Open(name), writable, shared);
    });
    // Written on success too, so a caller's earlier error does not survive a good open.
    if (error) *error = e;
    return out;
  }
};

// In this table an open is refused exactly when the openers together include a writer and someone
// who does not share. Either side may bring either half: an unshared reader is turned away by a
// shared writer, and a shared writer by an unshared reader.
TEST(FilesysFileAdapter, SharingRules) {
  // Who holds the file, who asks, and whether the open is allowed.
  struct Open {
    // The pair reads writable, shared: {false, true} is a sharing reader and {true, false} an
    // unshared writer.
    bool writable;
    bool shared;
  };
  struct Case {
    const char* what;
    // Opened first, in this order, so they must be able to coexist among themselves.
    std::vector<Open> holders;
    Open asking;
    bool allowed;
  } cases[] = {
      {"two sharing readers", {{false, true}}, {false, true}, true},
      {"a shared writer beside sharing readers", {{false, true}, {false, true}}, {true, true}, true},
      {"an unshared reader beside a shared writer", {{true, true}}, {false, false}, false},
      {"a sharing reader beside a shared writer", {{true, true}}, {false, true}, true},
      {"a sharing reader beside an unshared writer", {{true, false}}, {false, true}, false},
      {"an unshared writer beside a reader", {{false, true}}, {true, false}, false},
      {"a shared writer beside an unshared reader", {{false, false}}, {true, true}, false},
      {"a shared writer beside a shared writer", {{true, true}}, {true, true}, true},
      {"an unshared reader alone", {}, {false, false}, true},
  };
  for (const Case& c : cases) {
    // A new mount for each case, so openers of the previous case cannot affect the answer.
    Mounted m;
    m.driver->AddFile(u"/f", std::vector<std::uint8_t>(10, 1));
    // Keeps the holders open while the asking open is tried; declared after m, so they close
    // before the driver goes.
    std::vector<std::unique_ptr<Driver::FileReference>> held;
    for (const Open& h : c.holders) {
      held.emplace_back(m.Open(u"f", h.writable, h.shared));
      // A holder that failed to open would make the case test a different mix, so the test stops
      // here.
      ASSERT_TRUE(held.back()) << c.what;
    }
    Common::Error e;
    std::unique_ptr<Driver::FileReference> asked(m.Open(u"f", c.asking.writable, c.asking.shared, &e));
    EXPECT_EQ(asked != nullptr, c.allowed) << c.what;
    if (!c.allowed) EXPECT_EQ(e.GetCode(), Msg::Id::FileOpenError) << c.what;
  }
}

TEST(FilesysFileAdapter, TheLastWriterClosingFlushesOnceAndTheLastOpenerDeletesTheObject) {
  Mounted m;
  m.driver->AddFile(u"/f", {});
  std::unique_ptr<Driver::FileReference> a(m.Open(u"f", true, true));
  std::unique_ptr<Driver::FileReference> b(m.Open(u"f", true, true));
  std::unique_ptr<Driver::FileReference> reader(m.Open(u"f", false, true));
  // Two writable adapters give one entry: the list holds the file object they share, not the
  // adapters.
  EXPECT_EQ(m.driver->Writers().Size(), 1u);
  a->Write("abc", 3);
  a.reset();
  // b still has the object open for writing, so closing a must not flush.
  EXPECT_EQ(m.driver->fileFlushCalls, 0);
  b.reset();
  // The reader is still open here, so the flush follows the last writer and does not wait for the
  // last opener.
  EXPECT_EQ(m.driver->fileFlushCalls, 1);
  EXPECT_TRUE(m.driver->Writers().Empty());
  // Three adapters were opened on the object and two have closed.
  EXPECT_EQ(reader->Object()->openCount, 1u);
  reader.reset();  // the object goes with it (ASan would see a leak otherwise)
  // The bytes live in the driver's node, which outlasts the file object.
  EXPECT_EQ(m.driver->Find(u"/f")->data, std::vector<std::uint8_t>({'a', 'b', 'c'}));
}

TEST(FilesysFileAdapter, PositionsReadsAndWrites) {
  Mounted m;
  std::vector<std::uint8_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  m.driver->AddFile(u"/f", ten);
  std::unique_ptr<Driver::FileReference> f(m.Open(u"f", true, false));
  // Seeking returns the new position: 10 - 1 = 9.
  EXPECT_EQ(f->SeekEnd(-1), 9u);
  EXPECT_EQ(f->GetSize(), 10u);
  std::uint8_t byte = 0;
  std::uint32_t done = 0;
  // Four bytes are asked for but only 10 - 9 = 1 is left, so the count done is cut to 1.
  f->Read(&byte, 4, done);
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(byte, 9);
  // A seek by zero just reports the position, which the read moved from 9 to 10.
  EXPECT_EQ(f->SeekCurrent(0), 10u);
  f->Read(&byte, 1, done);
  // Reading at the end gives a count of zero; a caller has to look at done to notice the end.
  EXPECT_EQ(done, 0u);
  // The position is 10, the end of the file, so both bytes extend it to 12.
  f->Write("xy", 2);
  EXPECT_EQ(f->GetSize(), 12u);
  f->Truncate(4);
  EXPECT_EQ(f->GetSize(), 4u);
  EXPECT_FALSE(f->Failed());
}

TEST(FilesysFileAdapter, ChangesThroughAReadOnlyAdapterAreRefused) {
  Mounted m;
  m.driver->AddFile(u"/f", std::vector<std::uint8_t>(10, 1));
  FileTimesBlock setTimes;
  setTimes.times.modification = 1700000000000;
  setTimes.times.creation = 1600000000000;
  std::unique_ptr<Driver::FileReference> f(m.Open(u"f", false, true));
  // The adapter's IOCTL does not raise the refusal; it has to be read from LastError.
  f->IOCTL(&setTimes);
  EXPECT_EQ(f->LastError().GetCode(), Msg::Id::FileReadOnly);
  // Still the zero the new node began with, so the refused request never reached the file.
  EXPECT_EQ(m.driver->Find(u"/f")->times[2], 0);
  // The reader must close first: the next open is an unshared writer, which is refused beside any
  // reader.
  f.reset();
  // Through a writable adapter the file object takes the times in block order.
  std::unique_ptr<Driver::FileReference> w(m.Open(u"f", true, false));
  w->IOCTL(&setTimes);
  EXPECT_FALSE(w->Failed());
  // Slot 2 of the node holds the modification time and slot 0 the creation time.
  EXPECT_EQ(m.driver->Find(u"/f")->times[2], 1700000000000);
  EXPECT_EQ(m.driver->Find(u"/f")->times[0], 1600000000000);
}

TEST(FilesysFileAdapter, TheSectorsOfTheCurrentPositionAreVolumeRelative) {
  Mounted m(HandlerFlags::kTranslatingDevice);
  // 4096 bytes are 8 sectors, so the file lies in volume sectors 100 to 107.
  m.driver->AddFile(u"/f", std::vector<std::uint8_t>(4096, 1)).startSector = 100;
  std::unique_ptr<Driver::FileReference> f(m.Open(u"f", false, true));
  // 1500 / 512 gives sector index 2, so the answer is 100 + 2 = 102 with 8 - 2 = 6 sectors left in
  // the run. The image's offset of 1000 is not added.
  f->SeekSet(1500);
  FileSectorsBlock sectors;
  // Set to a nonzero value so that the zero checked below must come from the call.
  sectors.flag = 1;
  f->IOCTL(&sectors);
  EXPECT_FALSE(f->Failed());
  EXPECT_EQ(sectors.startSector, 102u);
  EXPECT_EQ(sectors.runLength, 6u);
  EXPECT_EQ(sectors.flag, 0);
}

TEST(FilesysFileAdapter, ReadAheadAdviceOnATranslatingDeviceLeavesTheUnadvisedRestAsAWindow) {
  Mounted m(HandlerFlags::kTranslatingDevice);
  // The disk accepts two sectors per advice, fewer than the request needs, so a remainder has to
  // be kept.
  m.disk->adviseLimit = 2;
  std::vector<std::uint8_t> data(8 * 512);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  m.driver->AddFile(u"/f", data).startSector = 40;
  std::unique_ptr<Driver::FileReference> f(m.Open(u"f", false, true));
  ReadAheadBlock advice;
  // Advice works in whole sectors: bytes 100 to 3099 begin in the file's first sector, and 3100 /
  // 512 rounds up to 7 sectors.
  advice.offset = 100;
  advice.length = 3000;
  advice.mode = kReadAheadWillRead;
  f->IOCTL(&advice);
  ASSERT_EQ(m.disk->advised.size(), 1u);
  EXPECT_EQ(m.disk->advised[0], std::make_pair(std::uint64_t{40}, std::uint64_t{7}));  // 3100 bytes from sector 40
  // Two sectors were taken: the window is what lies after them.
  EXPECT_EQ(f->ReadAheadOffset(), 1024u);
  // The two sectors cover 1024 - 100 = 924 of the advised bytes, so 2076 remain and the window
  // still ends at byte 3100.
  EXPECT_EQ(f->ReadAheadLength(), 3000u - (1024u - 100u));

  // A read that ends before the window reads directly and leaves it alone.
  std::vector<std::uint8_t> got(200);
  f->Read(got.data(), 200);
  EXPECT_EQ(got, std::vector<std::uint8_t>(data.begin(), data.begin() + 200));
  EXPECT_EQ(m.disk->advised.size(), 1u);
  EXPECT_EQ(f->ReadAheadOffset(), 1024u);

  // A read into the window advises it again (from its start) and reads on.
  f->SeekSet(1000);
  got.resize(100);
  // Bytes 1000 to 1099 cross the window's start at 1024, which is enough to trigger new advice.
  f->Read(got.data(), 100);
  EXPECT_EQ(got, std::vector<std::uint8_t>(data.begin() + 1000, data.begin() + 1100));
  ASSERT_EQ(m.disk->advised.size(), 2u);
  // The window starts at 1024 / 512 = 2 sectors into the file, hence 40 + 2, not the sector of
  // position 1000.
  EXPECT_EQ(m.disk->advised[1].first, 42u);

  // Without a translating device the advice does nothing.
  Mounted plain;
  plain.driver->AddFile(u"/f", data);
  std::unique_ptr<Driver::FileReference> g(plain.Open(u"f", false, true));
  g->IOCTL(&advice);
  EXPECT_TRUE(plain.disk->advised.empty());
  // Advice that is ignored does not count as an error.
  EXPECT_FALSE(g->Failed());
}

TEST(FilesysIteratorAdapter, OverNoObjectItHasEndedBeforeAnyCall) {
  Mounted m;
  // A null iterator object is accepted: Create still returns an adapter, already at its end.
  std::unique_ptr<Driver::IteratorReference> it(Driver::IteratorReference::Create(m.driver.get(), nullptr));
  EXPECT_EQ(it->LastError().GetCode(), Msg::Id::FileEndOfFile);
  EXPECT_TRUE(it->IsHidden());
  // The neutral link count is 1, while attributes that cannot be known are -1.
  EXPECT_EQ(it->HardLinkCount(), 1);
  EXPECT_EQ(it->DOSAttributes(), -1);
  EXPECT_EQ(ScopedNewHandler::Run([&] { it->GetObject(); }).GetCode(), Msg::Id::FileEndOfFile);
}

TEST(FilesysIteratorAdapter, PastTheLastEntryEveryGetterIsNeutral) {
  Mounted m;
  m.driver->AddFile(u"/one", std::vector<std::uint8_t>(5, 1));
  m.driver->AddFile(u"/two", std::vector<std::uint8_t>(7, 1));
  Driver::DirectoryObject* root = m.driver->GetDirectory(0);
  // The iterator stands on the first entry from the start, so no Next comes before the first
  // getter.
  std::unique_ptr<Driver::IteratorReference> it(Driver::IteratorReference::Create(m.driver.get(), root->GetIterator()));
  EXPECT_EQ(it->FileName(), u"one");
  EXPECT_EQ(it->Size(), 5u);
  it->Next();
  EXPECT_EQ(it->FileName(), u"two");
  // Standing on the last entry is not yet the end; it takes one more Next.
  EXPECT_FALSE(it->Failed());
  it->Next();
  EXPECT_EQ(it->LastError().GetCode(), Msg::Id::FileEndOfFile);
  EXPECT_EQ(it->FileName(), u"");
  EXPECT_EQ(it->Size(), 0u);
  EXPECT_TRUE(it->IsHidden());
  EXPECT_EQ(it->OwnerID(), -1);
  EXPECT_EQ(it->GetIdentifier(), nullptr);
  // GetObject raises at the end, whereas GetIdentifier just above returns null.
  EXPECT_EQ(ScopedNewHandler::Run([&] { it->GetObject(); }).GetCode(), Msg::Id::FileEndOfFile);
}

TEST(FilesysIteratorAdapter, TheEntrySectorIsTranslatedOnlyOnATranslatingDeviceAndZeroStaysZero) {
  // With the image at 1000, sector 64 becomes 1064; a start of 0 is passed through and must not
  // turn into 1000.
  struct Case {
    std::uint32_t flags;
    std::uint64_t start;
    std::uint64_t answer;
  } cases[] = {{HandlerFlags::kTranslatingDevice, 64, 1064},
               {HandlerFlags::kTranslatingDevice, 0, 0},
               {0, 64, 64}};
  for (const Case& c : cases) {
    Mounted m(c.flags);
    m.driver->AddFile(u"/f", std::vector<std::uint8_t>(5, 1)).startSector = c.start;
    std::unique_ptr<Driver::IteratorReference> it(
        Driver::IteratorReference::Create(m.driver.get(), m.driver->GetDirectory(0)->GetIterator()));
    EntrySectorBlock block;
    it->IOCTL(&block);
    EXPECT_EQ(block.sector, c.answer) << c.flags << " " << c.start;
    // A code the iterator does not handle is reported through LastError, unlike the driver's
    // IOCTL, which raises it.
    ControlBlock unknown{MakeControlCode("ZZZZ")};
    it->IOCTL(&unknown);
    EXPECT_EQ(it->LastError().GetCode(), Msg::Id::FileNotSupported);
  }
}

TEST(FilesysIteratorAdapter, TheRootsSelfIteratorStandsOnAFixedDriveAndGoesNowhere) {
  Driver::RootSelfIterator self(5, u"C:");
  EXPECT_EQ(self.FileName(), u"C:");
  EXPECT_EQ(self.InodeId(), 5u);
  EXPECT_EQ(self.FileType(), FileType::kFixedDrive);
  // Returns null without raising, unlike an ended iterator adapter.
  EXPECT_EQ(self.GetObject(), nullptr);
  std::unique_ptr<file_identifier> id(self.GetIdentifier());
  // Checks the real type first, since the static_cast below relies on it.
  ASSERT_NE(dynamic_cast<the_identifier*>(id.get()), nullptr);
  EXPECT_TRUE(static_cast<the_identifier*>(id.get())->IsStaticEmpty());
  self.Next();
  // Next answers that it is not supported, not that the end was reached.
  EXPECT_EQ(self.LastError().GetCode(), Msg::Id::FileNotSupported);
}

TEST(FilesysDriverControl, TheFileSystemNameIsWidenedWithItsTerminator) {
  Mounted m;
  FileSystemTypeBlock block;
  // Filled with a visible character so that the terminator ending the string below must have been
  // written by the call.
  std::fill(std::begin(block.text), std::end(block.text), u'#');
  m.driver->IOCTL(&block);
  EXPECT_EQ(std::u16string(block.text), u"FAKEFS");
  ControlBlock unknown{MakeControlCode("ZZZZ")};
  EXPECT_EQ(ScopedNewHandler::Run([&] { m.driver->IOCTL(&unknown); }).GetCode(), Msg::Id::FileNotSupported);
  // The mount's key is the volume's holder id, which the disk model looks up.
  m.driver->key = 0x1234;
  PhysLocationRecord where;
  m.driver->IOCTL(&where);
  EXPECT_EQ(where.holderId, 0x1234u);
}

}  // namespace filesys_adapters_test
