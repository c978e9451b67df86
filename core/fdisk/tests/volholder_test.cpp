// Volume holders on easy-volume disks: what they take from their volume,
// their copies, descriptors, identity matching, numbering and the merge of a
// dynamic disk's lists around a volume refresh.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/fdisk/disk_ev.h"
#include "core/fdisk/holder_ev.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/scheme_link.h"
#include "core/fdisk/tests/fake_volume.h"
#include "core/fdisk/volrefresh.h"

// Under AddressSanitizer a released block is poisoned: the test of the
// descriptor's release asks it.
#if defined(__SANITIZE_ADDRESS__)
#define VOLHOLDER_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature check sits in its own nested #if because a preprocessor that lacks __has_feature
// could not parse the call if it stood on the #elif line beside the defined() test.
#define VOLHOLDER_TEST_ASAN 1
#endif
#endif
#ifdef VOLHOLDER_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Deletes the disks still in its list, so tests can add disks and leave them. The destructor body
// runs before FakeComputer's members go, so the board that the fake volumes point to still exists
// while the holders on those disks let their volumes go.
class OwningComputer : public FakeComputer {
 public:
  ~OwningComputer() override {
    // The loop asks for the first disk again on each turn, so it ends only because UnlinkDisk
    // shortens the list. Unlinking comes before delete so that the list does not keep a pointer to
    // a freed disk.
    while (stddisk* d = FirstDisk()) {
      UnlinkDisk(d);
      delete d;
    }
  }
};

// The last byte is fixed and non-zero, so no value of first gives the all-zero GUID, which the
// identity matching counts as no identifier. GUIDs made here differ in their first byte alone,
// which also decides their order in the numbering test.
GuidBytes Guid(std::uint8_t first) {
  GuidBytes g{};
  g[0] = first;
  g[15] = 0x5A;
  return g;
}

// Gives the tests a computer that deletes its disks and a list of volumes on which the test holds
// one reference each. Reference counts in the tests therefore include that one: a volume with a
// single holder counts 2.
class VolumeHolders : public ::testing::Test {
 protected:
  // A volume with one reference that the test keeps until Drop.
  FakeVolume* NewVolume(std::uint64_t sectors, char letter = 0, GuidBytes guid = {}) {
    auto* v = new FakeVolume(&computer_.board, sectors);
    v->guid = guid;
    // Letter 0 means a volume without a letter, and VolSetLetter is then not called at all.
    if (letter) {
      std::uint8_t pending = 0;
      EXPECT_TRUE(v->VolSetLetter(static_cast<std::uint8_t>(letter), pending).IsOk());
    }
    // Recorded so that TearDown gives back the one reference a new volume starts with. A test that
    // hands the volume to SetVolHandler must add a reference of its own first.
    volumes_.push_back(v);
    return v;
  }
  void TearDown() override {
    // The links are locals of the test bodies and are already destroyed here, so the global
    // pointer to one must be cleared before anything can call through it.
    SetSchemeEngineLink(nullptr);
    // A volume still used by a holder survives this release. It goes when computer_ is destroyed
    // and deletes the disk carrying that holder.
    for (FakeVolume* v : volumes_) v->ReleaseRef();
  }
  holder_easy_vol* AddHolder(disk_easy_vol* disk, FakeVolume* v, std::vector<HolderLocation> locations,
                             std::uint32_t kind = kEasyVolDynamic) {
    // The holder takes its own reference on the volume, and the disk's list takes the holder. The
    // returned pointer is borrowed and is good only as long as the holder stays in that list.
    auto* h = new holder_easy_vol(disk, v, std::move(locations), kind);
    disk->CurrentHolders().Append(h);
    return h;
  }

  OwningComputer computer_;
  std::vector<FakeVolume*> volumes_;
};

// The two locations add up to the volume's 5000 sectors (1000 + 4000), yet the holder starts at
// sector 0 and not at 2048: its position is on the pseudo-disk, while the places on real disks
// stay in Locations().
TEST_F(VolumeHolders, TakeExtentLetterAndGuidFromTheirVolume) {
  disk_easy_vol* disk = FindOrAddEasyVolumeDisk(&computer_, "dg", kEasyVolDynamic);
  FakeVolume* v = NewVolume(5000, 'M', Guid(1));
  const std::vector<HolderLocation> where = {{3, 0, 2048, 1000}, {4, 0, 4096, 4000}};
  holder_easy_vol* h = AddHolder(disk, v, where);
  EXPECT_EQ(h->FirstSector(), 0u);
  EXPECT_EQ(h->SectorCount(), 5000u);
  EXPECT_EQ(h->GetLetter(), 'M');
  EXPECT_EQ(h->GetPartitionGuid(), Guid(1));
  EXPECT_EQ(h->Locations(), where);
  EXPECT_EQ(h->VolHandler(), v);
  // One reference is the test's, the other the holder's.
  EXPECT_EQ(v->RefCount(), 2u);
  EXPECT_EQ(h->GetDevice(), v);
  EXPECT_TRUE(h->IsVolumeHolder());
  EXPECT_TRUE(h->OccupiesSpace());
  EXPECT_EQ(h->GetId() % 2, 1u);  // ids of found partitions are odd

  // A volume whose GUID cannot be read leaves the holder without one.
  FakeVolume* w = NewVolume(10);
  // Set before the holder is made, so that the query fails whether the holder asks for the GUID on
  // construction or later.
  w->guidFails = true;
  EXPECT_EQ(AddHolder(disk, w, {})->GetPartitionGuid(), std::nullopt);

  // The pseudo-disk's invalidation reaches the volumes.
  EXPECT_TRUE(disk->IoOp(Fdisk::kIoInvalidate, 0, nullptr, 1).IsOk());
  // A count of exactly 1 also shows that making the holders and reading their properties had not
  // triggered this operation before.
  EXPECT_EQ(v->directCreates, 1);
  EXPECT_EQ(w->directCreates, 1);
}

// A clone adds a reference to the same volume instead of copying the volume, while marks, numbers,
// letters and locations are copied into it. Deleting it must take back just that one reference.
TEST_F(VolumeHolders, ACloneSharesTheVolumeAndOutlivesNothing) {
  disk_easy_vol* disk = FindOrAddEasyVolumeDisk(&computer_, "dg", kEasyVolDynamic);
  FakeVolume* v = NewVolume(100, 'N', Guid(2));
  holder_easy_vol* h = AddHolder(disk, v, {{1, 0, 0, 100}});
  // The mark and the number are set before cloning so that the copy has something to carry over
  // that the test can recognise.
  h->SetSecondMark(1);
  h->SetNumberInScheme(0, 4);
  std::unique_ptr<holder> copy(h->Clone());
  auto* clone = dynamic_cast<holder_easy_vol*>(copy.get());
  ASSERT_NE(clone, nullptr);
  // The test, the original and the clone hold one reference each.
  EXPECT_EQ(v->RefCount(), 3u);
  EXPECT_EQ(clone->VolHandler(), v);
  EXPECT_EQ(clone->GetId(), h->GetId());
  EXPECT_EQ(clone->GetLetter(), 'N');
  EXPECT_EQ(clone->SavedLetter(), 'N');
  EXPECT_EQ(clone->SecondMark(), 1);
  EXPECT_EQ(clone->GetNumberInScheme(0), 4u);
  EXPECT_EQ(clone->Locations(), h->Locations());
  EXPECT_EQ(clone->GetPartitionGuid(), Guid(2));
  copy.reset();
  EXPECT_EQ(v->RefCount(), 2u);
  // The original must still be able to use the shared volume after the clone is gone, so the
  // letter is asked of the volume itself and not of the holder.
  std::uint8_t letter = 0;
  EXPECT_TRUE(h->VolHandler()->VolGetLetter(letter).IsOk());
  EXPECT_EQ(letter, 'N');
}

// User data with a recognisable value. Copy makes a separate object, so a test has to compare the
// value and not the pointer.
struct Record : user_holder_data {
  explicit Record(int v) : value(v) {}
  std::shared_ptr<user_holder_data> Copy() const override { return std::make_shared<Record>(value); }
  int value;
};

TEST_F(VolumeHolders, KeepVolumeStateGivesBackLetterAndUserData) {
  disk_easy_vol* disk = FindOrAddEasyVolumeDisk(&computer_, "dg", kEasyVolDynamic);
  holder_easy_vol* h = AddHolder(disk, NewVolume(100, 'P'), {});
  h->SetUserData(std::make_shared<Record>(1));
  // The argument picks the direction: false saves the letter and the user data, true puts them
  // back. Both are changed in between, so an unchanged value cannot pass for a restored one.
  h->KeepVolumeState(false);
  h->SetLetter('Z');
  h->SetUserData(std::make_shared<Record>(2));
  h->KeepVolumeState(true);
  EXPECT_EQ(h->GetLetter(), 'P');
  auto data = std::dynamic_pointer_cast<Record>(h->GetUserData());
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->value, 1);

  // Without user data saved, none comes back.
  holder_easy_vol* bare = AddHolder(disk, NewVolume(100), {});
  bare->KeepVolumeState(false);
  bare->SetUserData(std::make_shared<Record>(3));
  bare->KeepVolumeState(true);
  EXPECT_EQ(bare->GetUserData(), nullptr);
}

TEST_F(VolumeHolders, DescriptorsOfLvmAndGuidVolumes) {
  computer_.SetKindWord(2);
  // Once appended, the disk belongs to computer_, which deletes it at the end of the test.
  auto* real = new stddisk;  // a disk the locations name
  computer_.AppendDisk(real);
  disk_easy_vol* disk = FindOrAddEasyVolumeDisk(&computer_, "vg", kEasyVolLvm);

  FakeVolume* lvm = NewVolume(100);
  lvm->name = u"lv_root";
  lvm->text = u"vg_main";
  // One location names the disk just added, the other a disk number that is not in the list, so
  // both outcomes of the disk lookup show up in one descriptor.
  holder_easy_vol* h = AddHolder(disk, lvm, {{real->GetDiskNumber(), 0, 2048, 100}, {999, 0, 7, 1}}, kEasyVolLvm);
  PartitionDescriptor d = MakeEmptyDescriptor();
  ASSERT_TRUE(h->FillDescriptor(d));
  EXPECT_EQ(d.styleWord, kEasyVolLvm);
  EXPECT_STREQ(d.area.named.groupName, "vg_main");
  EXPECT_STREQ(d.area.named.volumeName, "lv_root");
  EXPECT_EQ(d.memberTable.layoutCode, 1u);
  // Two locations become two members with one extent each, not one member with two extents.
  ASSERT_EQ(d.memberTable.memberCount, 2u);
  EXPECT_EQ(d.memberTable.members[0].extentCount, 1u);
  // The descriptor names a disk by its position in the computer's list, whereas the location holds
  // the disk number. An unknown number such as 999 becomes 0, and the member is still listed.
  EXPECT_EQ(d.memberTable.members[0].extents[0].diskId, real->GetListPosition());
  EXPECT_EQ(d.memberTable.members[0].extents[0].firstSector, 2048u);
  EXPECT_EQ(d.memberTable.members[0].extents[0].sectorCount, 100u);
  EXPECT_EQ(d.memberTable.members[1].extents[0].diskId, 0u);  // no such disk
  // The table belongs to the descriptor and d is overwritten below, so it must be freed before
  // each reuse.
  FreePartitionDescriptor(d);

  // Failing text queries still give a descriptor, with empty texts.
  lvm->textsFail = true;
  d = MakeEmptyDescriptor();
  ASSERT_TRUE(h->FillDescriptor(d));
  EXPECT_STREQ(d.area.named.groupName, "");
  EXPECT_STREQ(d.area.named.volumeName, "");
  FreePartitionDescriptor(d);

  // A GUID-identified volume carries its volume GUID, asked when needed.
  FakeVolume* byGuid = NewVolume(100, 0, Guid(9));
  holder_easy_vol* g = AddHolder(disk, byGuid, {}, kEasyVolOneName);
  // The GUID is changed after the holder was made. Finding 10 and not 9 in the descriptor proves
  // that FillDescriptor asks the volume again instead of using a value kept from construction.
  byGuid->guid = Guid(10);
  d = MakeEmptyDescriptor();
  ASSERT_TRUE(g->FillDescriptor(d));
  EXPECT_EQ(d.area.storedVolumeGuid, Guid(10));
  EXPECT_EQ(d.memberTable.memberCount, 0u);
  FreePartitionDescriptor(d);
}

// A volume of a kind that owns no members by its style (0 here) still lists
// its extents; releasing its descriptor releases that table too (the
// sanitizer build sees the block freed), and a copy carries none.
TEST_F(VolumeHolders, DescriptorOfAStyleWithoutMembersReleasesItsExtents) {
  disk_easy_vol* disk = FindOrAddEasyVolumeDisk(&computer_, "plain", 0);
  holder_easy_vol* h = AddHolder(disk, NewVolume(100), {{3, 0, 2048, 100}, {4, 0, 0, 50}}, 0);
  PartitionDescriptor d = MakeEmptyDescriptor();
  ASSERT_TRUE(h->FillDescriptor(d));
  EXPECT_EQ(d.styleWord, 0u);
  ASSERT_EQ(d.memberTable.memberCount, 2u);
  ASSERT_NE(d.memberTable.members, nullptr);
  PartitionDescriptor copy = MakeEmptyDescriptor();
  // The copy gets no member table at all, so freeing it cannot release the table that d still
  // owns.
  CopyPartitionDescriptor(copy, d);
  EXPECT_EQ(copy.memberTable.members, nullptr);
  FreePartitionDescriptor(copy);
  // Freeing sets the pointer in d to null, so the address is kept here for the sanitizer's
  // question. Other builds do not use it, hence the attribute.
  [[maybe_unused]] const void* block = d.memberTable.members;
  FreePartitionDescriptor(d);
#ifdef VOLHOLDER_TEST_ASAN
  // Asks only about the state of the address. Reading through the pointer would itself be reported
  // as a use after free.
  EXPECT_TRUE(__asan_address_is_poisoned(block)) << "the extents' block is released";
#endif
  EXPECT_EQ(d.memberTable.members, nullptr);
  EXPECT_EQ(d.memberTable.memberCount, 0u);
}

TEST_F(VolumeHolders, IdentityMatching) {
  disk_easy_vol* disk = FindOrAddEasyVolumeDisk(&computer_, "dg", kEasyVolDynamic);
  const std::vector<HolderLocation> where = {{3, 0, 2048, 1000}};
  FakeVolume* v = NewVolume(1000);
  v->name = u"\\\\?\\Volume{abc}";
  // List order matters below: withVolume comes first and bare second, both at the same location,
  // so a request that fits both yields withVolume.
  holder_easy_vol* withVolume = AddHolder(disk, v, where);
  auto* bare = new holder_easy_vol(disk, where, 1000, Guid(7), 0);
  disk->CurrentHolders().Append(bare);
  HolderList& list = disk->CurrentHolders();
  const GuidBytes none{};
  const GuidBytes g7 = Guid(7);
  const GuidBytes g8 = Guid(8);
  const std::vector<HolderLocation> elsewhere = {{3, 0, 4096, 1000}};

  // A null id means that no identifier is given, and a null expected means that no holder may
  // match. The field what labels the failing row, since the rows share one assertion.
  struct Case {
    const char* what;
    const GuidBytes* id;
    std::vector<HolderLocation> locations;
    std::uint32_t kind;
    std::uint64_t size;
    std::u16string name;
    holder* expected;
  };
  // Sizes need not be equal: 999 is accepted for the 1000-sector volume, but 5 is not. The search
  // then goes on to the holder without a volume, which matches 5 although it was made with 1000
  // sectors. A given identifier is stricter: with g8 neither holder is returned, not even the one
  // whose volume has no GUID.
  const Case cases[] = {
      {"identifier names the holder without volume", &g7, where, kEasyVolDynamic, 0, u"", bare},
      {"no identifier: the first match, whose size agrees", nullptr, where, kEasyVolDynamic, 999, u"", withVolume},
      {"zero identifier counts as none", &none, where, kEasyVolDynamic, 0, u"", withVolume},
      {"size differs: the next match", nullptr, where, kEasyVolDynamic, 5, u"", bare},
      {"unknown identifier", &g8, where, kEasyVolDynamic, 0, u"", nullptr},
      {"other locations", nullptr, elsewhere, kEasyVolDynamic, 0, u"", nullptr},
      {"table kinds contradict", nullptr, where, kEasyVolLvm, 0, u"", nullptr},
      {"GPT requests match any kind", nullptr, where, 8, 0, u"", withVolume},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindHolderByIdentity(list, c.id, c.locations, c.kind, c.size, c.name), c.expected) << c.what;
  }

  // GUID-identified volumes are told apart by their names, whatever the identifier.
  disk_easy_vol* named = FindOrAddEasyVolumeDisk(&computer_, "n", kEasyVolOneName);
  FakeVolume* nv = NewVolume(1000);
  nv->name = u"\\\\?\\Volume{abc}";
  holder_easy_vol* byName = AddHolder(named, nv, where, kEasyVolOneName);
  auto* other = new holder_easy_vol(named, where, 1000, {}, 0);
  named->CurrentHolders().Append(other);
  // The names differ only in case and still match, although neither holder carries the identifier
  // g8. A name that fits no volume falls through to the holder without one. With kind 0 and an
  // empty name the same list gives no match.
  EXPECT_EQ(FindHolderByIdentity(named->CurrentHolders(), &g8, where, 256, 0, u"\\\\?\\VOLUME{ABC}"), byName);
  EXPECT_EQ(FindHolderByIdentity(named->CurrentHolders(), &g8, where, 256, 0, u"other"), other);
  EXPECT_EQ(FindHolderByIdentity(named->CurrentHolders(), &g8, where, 0, 0, u""), nullptr);

  // The same identity needs the same letter under the computer's scheme too.
  std::unique_ptr<holder> copy(withVolume->Clone());
  EXPECT_TRUE(SameHolderIdentity(withVolume, copy.get()));
  // Only the clone's letter under the scheme changes. Volume, id and locations stay shared or
  // equal, so the different result comes from the letter alone.
  dynamic_cast<BasePartitionHolder*>(copy.get())->SetSchemeLetter(computer_.LetterScheme(), 'Q', 0);
  EXPECT_FALSE(SameHolderIdentity(withVolume, copy.get()));
}

// One sequence runs over the holders of both disks, so list order counts only among holders that
// have neither a location nor a GUID.
TEST_F(VolumeHolders, EasyVolumesAreNumberedByLocationTextThenIdentifierThenListOrder) {
  disk_easy_vol* a = FindOrAddEasyVolumeDisk(&computer_, "a", kEasyVolDynamic);
  disk_easy_vol* b = FindOrAddEasyVolumeDisk(&computer_, "b", kEasyVolLvm);
  holder_easy_vol* plainLast = AddHolder(a, NewVolume(10), {});
  holder_easy_vol* idHigh = AddHolder(a, NewVolume(10, 0, Guid(0x90)), {});
  // This location is 0x10000 and locEarly's is 0x9000, yet locEarly must get number 1. Plain
  // hexadecimal digits without padding would put 10000 before 9000, so the text that is compared
  // has to keep the numeric order.
  holder_easy_vol* locLate = AddHolder(a, NewVolume(10), {{2, 0, 0x10000, 10}});
  holder_easy_vol* idLow = AddHolder(b, NewVolume(10, 0, Guid(0x10)), {});
  holder_easy_vol* locEarly = AddHolder(b, NewVolume(10), {{2, 0, 0x9000, 10}});
  holder_easy_vol* plainFirst = AddHolder(a, NewVolume(10), {});
  // Without a volume a holder is not numbered.
  auto* noVolume = new holder_easy_vol(b, {{1, 0, 0, 1}}, 1, {}, 0);
  b->CurrentHolders().Append(noVolume);
  // 77 lies outside the range 1 to 6 that the numbering hands out here, so finding it again shows
  // that the holder was skipped.
  noVolume->SetNumberInScheme(0, 77);

  NumberEasyVolumes(&computer_);
  EXPECT_EQ(locEarly->GetNumberInScheme(0), 1u);
  EXPECT_EQ(locLate->GetNumberInScheme(0), 2u);
  EXPECT_EQ(idLow->GetNumberInScheme(0), 3u);
  EXPECT_EQ(idHigh->GetNumberInScheme(0), 4u);
  // This holder was appended to its disk before plainFirst and has nothing else to be sorted by,
  // so it gets 5 and the other 6, whatever the variable names suggest.
  EXPECT_EQ(plainLast->GetNumberInScheme(0), 5u);
  EXPECT_EQ(plainFirst->GetNumberInScheme(0), 6u);
  EXPECT_EQ(noVolume->GetNumberInScheme(0), 77u);
}

TEST_F(VolumeHolders, DynamicListsKeepTheirHandlersThroughTheVolumeStep) {
  computer_.SetSchemeEngine(true);
  disk_easy_vol* disk = FindOrAddEasyVolumeDisk(&computer_, "dg", kEasyVolDynamic);
  FakeVolume* first = NewVolume(100, 'K', Guid(1));
  FakeVolume* second = NewVolume(100, 'L', Guid(2));
  holder_easy_vol* kept = AddHolder(disk, first, {{5, 0, 0, 100}});
  holder_easy_vol* lost = AddHolder(disk, second, {{5, 0, 100, 100}});
  // The ids are noted now because the merge may delete these holders. After it the test looks at
  // the lists again and no longer uses kept or lost.
  const std::uint32_t keptId = kept->GetId(), lostId = lost->GetId();
  // A clone has the id of its original, which is how the entries of the saved and the current list
  // can be paired.
  disk->SavedHolders().Append(kept->Clone());
  disk->SavedHolders().Append(lost->Clone());
  disk->CurrentHolders().Append(new holder(disk, 200, 50));  // free space is dropped

  {
    // The keeper must be made before the handlers change, since it has to know which handler
    // served each holder. Its constructor also puts the second mark on the saved holders.
    DynamicListsKeeper keeper(&computer_);
    for (holder* s = disk->SavedHolders().first; s; s = s->Next()) EXPECT_EQ(s->SecondMark(), 1);
    // The volume step: the first volume shows up again under a new handler,
    // the second is gone.
    FakeVolume* again = NewVolume(100, 0, Guid(1));
    // SetVolHandler takes over a reference instead of adding one. Without this call the holder's
    // release and the one in TearDown would both use up the single reference of a new volume.
    again->AddRef();
    kept->SetVolHandler(again);
    // Gives up the current holder's reference on the second volume. The saved clone still has its
    // own until the merge drops it.
    lost->SetVolHandler(nullptr);
    keeper.Merge();
  }
  ASSERT_EQ(disk->CurrentHolders().Count(), 1u);
  ASSERT_EQ(disk->SavedHolders().Count(), 1u);
  holder* current = disk->CurrentHolders().first;
  holder* saved = disk->SavedHolders().first;
  EXPECT_EQ(current->GetId(), keptId);
  EXPECT_EQ(saved->GetId(), keptId);
  EXPECT_EQ(disk->CurrentHolders().FindById(lostId), nullptr);
  // The handler that served the holder before the step is kept.
  EXPECT_EQ(current->VolHandler(), first);
  EXPECT_EQ(saved->VolHandler(), first);
  EXPECT_EQ(first->RefCount(), 3u);  // the test's, current and saved
  // Only the test's reference is left, so both the current and the saved holder of the lost volume
  // have let it go.
  EXPECT_EQ(second->RefCount(), 1u);
  // The test itself does no numbering, so this number comes from the keeper.
  EXPECT_EQ(current->GetNumberInScheme(0), 1u);
}

// Lets a test decide when the disk stops answering. It starts as still there.
class GoneDisk : public disk_easy_vol {
 public:
  using disk_easy_vol::disk_easy_vol;
  bool IsGone() override { return gone; }
  bool gone = false;
};

// The volumes are deleted only if three things hold together: the disk is marked present, it
// reports itself gone, and the native refresher option is off. The steps change one condition at a
// time and watch the delete counter.
TEST_F(VolumeHolders, VolumesOfGoneDisksAreDeletedUnlessTheNativeRefresherServes) {
  auto* disk = new GoneDisk(nullptr, "d", kEasyVolLvm);
  computer_.AppendDisk(disk);
  disk->SetPresent(true);
  FakeVolume* v = NewVolume(10);
  AddHolder(disk, v, {});

  ASSERT_TRUE(ComputerRefreshStep(&computer_).IsOk());
  EXPECT_EQ(v->deletes, 0);  // the disk still answers
  disk->gone = true;
  computer_.SetOptions(kOptNativeVolumeRefresher);
  ASSERT_TRUE(ComputerRefreshStep(&computer_).IsOk());
  EXPECT_EQ(v->deletes, 0);
  computer_.SetOptions(0);
  ASSERT_TRUE(ComputerRefreshStep(&computer_).IsOk());
  EXPECT_EQ(v->deletes, 1);
  // The counter was already 1, so it must stay there and not reach 2.
  disk->SetPresent(false);  // a disk no longer present is left alone
  ASSERT_TRUE(ComputerRefreshStep(&computer_).IsOk());
  EXPECT_EQ(v->deletes, 1);
}

TEST_F(VolumeHolders, RefreshReportsPartitionsWhoseLettersTheOwnerHasNotSeen) {
  disk_easy_vol* disk = FindOrAddEasyVolumeDisk(&computer_, "d", kEasyVolLvm);
  disk->SetPresent(true);
  holder_easy_vol* h = AddHolder(disk, NewVolume(10, 'M'), {});
  // With just D and E free, a refresh that gave the volume a new letter could not leave it at M,
  // which is checked further down.
  computer_.board.OnlyFree("DE");

  std::uint32_t changes = 0;
  ASSERT_TRUE(computer_.Refresh(changes).IsOk());
  EXPECT_EQ(changes, 3u);  // not in the map
  EXPECT_EQ(computer_.lettersApplied, 1);
  // The owner's map goes by holder id and records the letter last seen. An entry equal to the
  // holder's letter means there is nothing to report.
  computer_.HolderLetters()[h->GetId()] = 'M';
  changes = 0;
  ASSERT_TRUE(computer_.Refresh(changes).IsOk());
  EXPECT_EQ(changes, 0u);
  EXPECT_EQ(h->GetLetter(), 'M');  // its own letter stays
  computer_.HolderLetters()[h->GetId()] = 'N';
  // No reset is needed before this call: changes is still 0 from the refresh before, and only a
  // value of 0 lets the comparison run.
  ASSERT_TRUE(computer_.Refresh(changes).IsOk());
  EXPECT_EQ(changes, 3u);
  // The map still says N, so a comparison would give 3 again. Getting 1 back shows that it was
  // skipped.
  changes = 1;  // already known to have changed: no comparison
  ASSERT_TRUE(computer_.Refresh(changes).IsOk());
  EXPECT_EQ(changes, 1u);
}

// An engine that detects dynamic volumes and may replace the handlers of the
// dynamic disks' saved holders while it refreshes.
class DetectingLink : public SchemeEngineLink {
 public:
  void Attach(plain_computer*) override {}
  void Detach(plain_computer*) override {}
  bool HasEngineComputer(da_computer*) override { return true; }
  void ResetOldDiskList(da_computer*) override {}
  void OfferOldDisk(da_computer*, stddisk*) override {}
  void RemoveOldDisk(da_computer*, stddisk*) override {}
  // The hook runs in the middle of the engine's refresh, the moment at which handlers of saved
  // holders can be replaced. An empty hook is allowed.
  Common::Error RefreshEngineComputer(da_computer*) override {
    if (onRefresh) onRefresh();
    return {};
  }
  // Reports the volumes in the order of the vector, so a test can change that order between two
  // refreshes.
  void ForEachHeadPortion(da_computer*, const DetectedVisit& visit) override {
    for (const auto& v : detected) visit(v);
  }
  std::vector<SchemeDetectedVolume> detected;
  std::function<void()> onRefresh;
};

// Collects the pointers in list order, so comparing two results shows both that the same disk
// objects were kept and that their order did not change.
std::vector<stddisk*> Disks(da_computer& c) {
  std::vector<stddisk*> out;
  for (stddisk* d = c.FirstDisk(); d; d = d->NextDisk()) out.push_back(d);
  return out;
}

// The first refresh creates one disk per detected volume. The second must find those same disks by
// kind and name and then renumber their volumes by location.
TEST_F(VolumeHolders, RefreshOfHoldersFindsEasyDisksAgainAndKeepsAndNumbersTheirVolumes) {
  DetectingLink link;
  SetSchemeEngineLink(&link);
  computer_.SetSchemeEngine(true);
  SchemeDetectedVolume first{kEasyVolDynamic, Guid(1), "Volume1"}, second{kEasyVolDynamic, Guid(2), "Volume2"};
  link.detected = {first, second};

  RefreshHolders(&computer_);
  const std::vector<stddisk*> disks = Disks(computer_);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0]->GetEasyVolumeText(), "Volume1");
  EXPECT_EQ(disks[1]->GetEasyVolumeText(), "Volume2");
  EXPECT_EQ(disks[0]->GetTableKind(kRecordCurrent), kEasyVolDynamic);

  // The engine's volumes on them, listed against their location order.
  auto* one = dynamic_cast<disk_easy_vol*>(disks[0]);
  auto* two = dynamic_cast<disk_easy_vol*>(disks[1]);
  FakeVolume* v1 = NewVolume(10, 0, Guid(1));
  FakeVolume* v2 = NewVolume(10, 0, Guid(2));
  holder_easy_vol* h1 = AddHolder(one, v1, {{7, 0, 0x20000, 10}});
  holder_easy_vol* h2 = AddHolder(two, v2, {{7, 0, 0x1000, 10}});
  one->SavedHolders().Append(h1->Clone());
  two->SavedHolders().Append(h2->Clone());

  link.detected = {second, first};  // another order does not matter
  RefreshHolders(&computer_);
  EXPECT_EQ(Disks(computer_), disks);
  ASSERT_EQ(one->CurrentHolders().Count(), 1u);
  EXPECT_EQ(one->CurrentHolders().first->VolHandler(), v1);
  EXPECT_EQ(two->CurrentHolders().first->VolHandler(), v2);
  // The volume at 0x1000 gets 1 although its disk is second in the list, because the location goes
  // before the disk order.
  EXPECT_EQ(two->CurrentHolders().first->GetNumberInScheme(0), 1u);
  EXPECT_EQ(one->CurrentHolders().first->GetNumberInScheme(0), 2u);
}

TEST_F(VolumeHolders, RestoreDynamicVolumesGivesSavedHoldersTheirHandlersBack) {
  DetectingLink link;
  SetSchemeEngineLink(&link);
  disk_easy_vol* disk = FindOrAddEasyVolumeDisk(&computer_, "d", kEasyVolDynamic);
  FakeVolume* before = NewVolume(10, 0, Guid(3));
  FakeVolume* anonymous = NewVolume(10);
  FakeVolume* other = NewVolume(10);
  auto* withId = new holder_easy_vol(disk, before, {}, kEasyVolDynamic);
  auto* withoutId = new holder_easy_vol(disk, anonymous, {}, kEasyVolDynamic);
  disk->SavedHolders().Append(withId);
  disk->SavedHolders().Append(withoutId);
  // Plays an engine that gives both saved holders the same foreign volume. Each SetVolHandler call
  // takes over a reference, hence one AddRef per holder.
  link.onRefresh = [&] {
    for (holder* h : {static_cast<holder*>(withId), static_cast<holder*>(withoutId)}) {
      other->AddRef();
      h->SetVolHandler(other);
    }
  };

  computer_.RestoreDynamicVolumes();  // without the engine nothing happens
  EXPECT_EQ(withId->VolHandler(), before);

  computer_.SetSchemeEngine(true);
  computer_.RestoreDynamicVolumes();
  // The GUID leads back to the earlier handler, although the refresh had replaced it in between.
  EXPECT_EQ(withId->VolHandler(), before);
  EXPECT_EQ(withoutId->VolHandler(), other);  // no identifier to find its volume by
  // The test and the restored holder have one reference each. The anonymous volume is down to the
  // test's own, since its holder now keeps the other volume.
  EXPECT_EQ(before->RefCount(), 2u);
  EXPECT_EQ(anonymous->RefCount(), 1u);
}

TEST_F(VolumeHolders, EasyVolumeDisksGoWithTheirComputer) {
  FakeVolume* v = NewVolume(10);
  {
    // A plain_computer is used here and not the fixture's OwningComputer, which deletes its disks
    // itself and would hide whether the library does so.
    plain_computer computer;
    disk_easy_vol* disk = FindOrAddEasyVolumeDisk(&computer, "d", kEasyVolLvm);
    AddHolder(disk, v, {});
    EXPECT_EQ(v->RefCount(), 2u);
  }
  EXPECT_EQ(v->RefCount(), 1u);  // the holder went with its disk
}

}  // namespace
