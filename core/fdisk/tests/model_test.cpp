// Computers and their change lists, BIOS-order disk lists, descriptors and
// aligned buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "core/fdisk/computer.h"
#include "core/fdisk/descriptor.h"
#include "core/fdisk/disklist.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2/alignbuf.h"

namespace {

// An id stays used up after its computer is released: b takes the id after a's, and once b is gone
// FindById finds nothing under that id, while c gets the following one instead of b's old one.
TEST(Computers, IdsGrowAndAreNeverReused) {
  auto* a = new plain_computer;
  auto* b = new plain_computer;
  EXPECT_EQ(b->Id(), a->Id() + 1);
  da_computer::Register(a);
  da_computer::Register(b);
  EXPECT_EQ(a->GetTag(), kTagRegistered);
  EXPECT_EQ(da_computer::FindById(b->Id()), b);
  const std::uint32_t bId = b->Id();
  b->Release();
  EXPECT_EQ(da_computer::FindById(bId), nullptr);
  auto* c = new plain_computer;
  EXPECT_EQ(c->Id(), bId + 1);
  EXPECT_EQ(da_computer::FindByKey(0, c), c);
  EXPECT_EQ(da_computer::FindByKey(5, c), nullptr);  // every computer rejects a non-zero key
  c->Release();
  a->Detach();
  // The first character lands in the lowest byte: S is 0x53, T 0x54, C 0x43, so the value reads S,
  // C, T, S from the high byte down.
  EXPECT_EQ(FdiskTag("STCS"), 0x53435453u);
}

// A new range is dropped only when a record of the same disk already covers it whole. Sectors 110
// to 119 lie within 100 to 149, but 100 to 150 reaches one further and is added beside the
// narrower record, which stays. That leaves two records for disk 1, one for disk 2 and one for the
// volume, four in all.
TEST(Computers, ChangeListMergesCoveredRanges) {
  plain_computer computer;
  EXPECT_NE(computer.AddDiskChange(1, 100, 50), nullptr);
  EXPECT_EQ(computer.AddDiskChange(1, 110, 10), nullptr);     // inside
  EXPECT_NE(computer.AddDiskChange(1, 100, 51), nullptr);     // one sector beyond
  EXPECT_NE(computer.AddDiskChange(2, 110, 10), nullptr);     // another disk
  EXPECT_EQ(computer.AddDiskChange(0, 1, 1), nullptr);        // no id
  EXPECT_EQ(computer.AddDiskChange(2, 0, 1), nullptr);        // sector 0 of a disk with a record
  EXPECT_NE(computer.AddVolumeChange(7), nullptr);
  EXPECT_EQ(computer.AddVolumeChange(7), nullptr);
  int records = 0;
  for (ChangeRecord* r = computer.FirstChange(); r; r = r->next) ++records;
  EXPECT_EQ(records, 4);
  ChangeRecord stray;
  computer.UnlinkChange(&stray);  // not in the list: left alone
  ChangeRecord* first = computer.FirstChange();
  computer.UnlinkChange(first);
  // Unlinking only takes the record out of the list; the caller then owns it and has to delete it.
  delete first;
  EXPECT_NE(computer.FirstChange(), nullptr);
}

// The hook is a plain function without a context argument, so its count lives at namespace scope
// and the test zeroes it before use.
int g_changes = 0;
void CountChange() { ++g_changes; }

TEST(Computers, NotificationsWhileSuspendedOnlyMarkPending) {
  ResetNotificationsForTest();
  SetModelChangeHook(CountChange);
  g_changes = 0;
  plain_computer computer;
  NotifyResumeEx(true);
  NotifySuspend(true);
  // Cleared after suspending, so that a set byte below can only come from SbNotifyDisk.
  ClearModelChangedByte();
  ASSERT_TRUE(computer.SbNotifyDisk(3, 0, 8).IsOk());
  EXPECT_TRUE(ModelChangedByte());
  EXPECT_EQ(g_changes, 0);
  // Lifting the suspension delivers the pending change as one hook call.
  NotifySuspend(false);
  EXPECT_EQ(g_changes, 1);
  ASSERT_TRUE(computer.SbNotifyDisks().IsOk());
  EXPECT_EQ(g_changes, 2);
  EXPECT_EQ(computer.EventWord() & kEventDisksChanged, kEventDisksChanged);
  // The hook and the notification state outlive this test's computer, so both are put back for the
  // tests that follow.
  SetModelChangeHook(nullptr);
  ResetNotificationsForTest();
}

TEST(Computers, BaseEnumerationFails) {
  plain_computer computer;
  std::uint32_t n = 1;
  EXPECT_EQ(computer.SbGetDiskCnt(n).GetCode(), 0x100001u);
  stddisk* disk = nullptr;
  EXPECT_EQ(computer.SbOpenDisk(1, disk).GetCode(), 0x100164u);
  EXPECT_EQ(computer.SbGetVolumeCnt(n).GetCode(), 0x100020u);
}

// A disk that names the computer without being in its list (its link was
// set directly) is left alone by UnlinkDisk; the listed disks stay linked.
TEST(Computers, UnlinkingADiskOutsideTheListKeepsTheList) {
  // Declared before the disks and so destroyed after them: b is still in its list when the test
  // ends.
  plain_computer computer;
  stddisk a, b, stray;
  computer.AppendDisk(&a);
  computer.AppendDisk(&b);
  stray.SetComputer(&computer);
  computer.UnlinkDisk(&stray);
  EXPECT_EQ(computer.FirstDisk(), &a);
  EXPECT_EQ(computer.LastDisk(), &b);
  EXPECT_EQ(a.NextDisk(), &b);
  stray.SetComputer(nullptr);
  computer.UnlinkDisk(&a);
  EXPECT_EQ(computer.FirstDisk(), &b);
  EXPECT_EQ(computer.LastDisk(), &b);
  EXPECT_EQ(a.GetComputer(), nullptr);
}

// A negative `bios` leaves the disk without a reported BIOS number. The disk is on the heap and
// stays linked to the computer, so each test ends with DeleteDisks.
stddisk* MakeDisk(da_computer& c, std::uint32_t bus, std::uint32_t a1, std::uint32_t a2, std::uint32_t a3, int bios) {
  auto* d = new stddisk;
  d->SetIdentity(bus, a1, a2, a3);
  if (bios >= 0) d->SetReportedBiosNumber(static_cast<std::uint8_t>(bios));
  d->SetPresent(true);
  c.AppendDisk(d);
  return d;
}

// The loop relies on a disk's destructor unlinking it from its computer; otherwise FirstDisk would
// return the deleted disk again.
void DeleteDisks(da_computer& c) {
  while (stddisk* d = c.FirstDisk()) delete d;
}

// The flag swaps the ranks of bus types 1 and 3: type 1 goes first when it is false, type 3 when
// it is true. Type 11 precedes type 7 either way.
TEST(DiskLists, BusRanksAndAddresses) {
  plain_computer c;
  stddisk* usb = MakeDisk(c, 7, 0, 0, 0, -1);
  stddisk* sata = MakeDisk(c, 11, 0, 0, 0, -1);
  stddisk* ata = MakeDisk(c, 3, 0, 0, 0, -1);
  stddisk* scsi = MakeDisk(c, 1, 0, 0, 0, -1);
  EXPECT_TRUE(DiskOrderNotAfter(sata, usb, false));
  EXPECT_TRUE(DiskOrderNotAfter(sata, usb, true));
  EXPECT_FALSE(DiskOrderNotAfter(usb, sata, true));
  EXPECT_TRUE(DiskOrderNotAfter(scsi, ata, false));
  EXPECT_FALSE(DiskOrderNotAfter(scsi, ata, true));
  DeleteDisks(c);
}

TEST(DiskLists, BiosOrderAndInsertion) {
  plain_computer c;
  stddisk* d1 = MakeDisk(c, 11, 0, 0, 0, 0x81);
  stddisk* d2 = MakeDisk(c, 7, 0, 0, 0, -1);
  stddisk* d3 = MakeDisk(c, 11, 0, 0, 0, 0x80);
  stddisk* d4 = MakeDisk(c, 7, 0, 0, 0, -1);  // same rank and address as d2
  stddisk* d5 = MakeDisk(c, 11, 1, 0, 0, 0x81);  // same BIOS number as d1

  DiskList bios;
  bios.Init(&c);
  ListBiosDisks(bios, &c);
  // 0x80 comes before 0x81, and the two disks that share 0x81 are ordered by address, 0 before 1.
  // d2 and d4 report no number and are left out.
  EXPECT_EQ(bios.ToVector(), (std::vector<stddisk*>{d3, d1, d5}));

  DiskList rest;
  rest.Init(&c);
  ListDisksAfterChain(rest, &c, bios.ToVector());
  // The later of two equal disks goes first.
  EXPECT_EQ(rest.ToVector(), (std::vector<stddisk*>{d3, d1, d5, d4, d2}));

  DiskList own;
  own.Init(&c);
  // With this option the computer's own order is followed instead of the BIOS numbers: d1 is
  // taken, d2 has no number and ends the walk, so d3 and d5 are not reached although they have
  // one.
  c.SetOptions(kOptOwnDiskOrder);
  ListBiosDisks(own, &c);
  EXPECT_EQ(own.ToVector(), (std::vector<stddisk*>{d1}));  // up to the first disk without a number
  DeleteDisks(c);
}

TEST(Descriptors, CopiesOwnTheirParts) {
  PartitionDescriptor source = MakeEmptyDescriptor();
  source.styleWord = kStyleDynamic;
  // Two members, with room for one and three extents.
  AllocateMemberTable(source, 5, {1, 3});
  source.memberTable.members[0].extents[0] = {10, 20, 1};
  source.memberTable.members[1].extents[2] = {30, 40, 2};
  source.paths = new std::vector<std::u16string>{u"\\\\?\\Volume{x}\\"};

  PartitionDescriptor copy;
  CopyPartitionDescriptor(copy, source);
  ASSERT_NE(copy.memberTable.members, source.memberTable.members);
  // The extents of all members lie in one run, so the second member's begin one past the first's
  // single extent. The copy's pointers must lead into its own run, not the source's.
  EXPECT_EQ(copy.memberTable.members[1].extents, copy.memberTable.members[0].extents + 1);
  EXPECT_EQ(copy.memberTable.members[1].extents[2].firstSector, 30u);
  ASSERT_NE(copy.paths, source.paths);
  EXPECT_EQ(*copy.paths, *source.paths);
  // The copy is freed first, so the source is read afterwards to show that its extents were not
  // shared.
  FreePartitionDescriptor(copy);
  EXPECT_EQ(source.memberTable.members[0].extents[0].sectorCount, 20u);
  FreePartitionDescriptor(source);

  PartitionDescriptor gpt = MakeEmptyDescriptor();
  gpt.styleWord = kStyleGpt;
  // Only the dynamic style gives the member table a meaning. The pointer here leads to no real
  // memory, so the copy must not follow it, and `gpt` itself is never passed to
  // FreePartitionDescriptor.
  gpt.memberTable = {3, 2, reinterpret_cast<DescriptorMember*>(0x1234)};  // stale values
  PartitionDescriptor gptCopy;
  CopyPartitionDescriptor(gptCopy, gpt);
  EXPECT_EQ(gptCopy.memberTable.members, nullptr);
  EXPECT_EQ(gptCopy.memberTable.memberCount, 0u);
  EXPECT_EQ(gptCopy.paths, nullptr);
  FreePartitionDescriptor(gptCopy);
}

TEST(AlignedBuffers, AlignmentAndCopies) {
  Fdisk::AlignedBuffer buffer(1024, 512);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.Data()) % 512, 0u);
  EXPECT_GE(buffer.Length(), 1024u);
  // Aligning can leave up to 511 spare bytes, 1024 + 511 = 1535, so the fill and the compare below
  // go by Length() and not by the size asked for.
  EXPECT_LE(buffer.Length(), 1535u);
  std::memset(buffer.Data(), 0x5A, buffer.Length());
  Fdisk::AlignedBuffer copy(buffer);
  EXPECT_NE(copy.Data(), buffer.Data());
  EXPECT_EQ(copy.Length(), buffer.Length());
  EXPECT_EQ(copy.Alignment(), 512u);
  EXPECT_EQ(std::memcmp(copy.Data(), buffer.Data(), buffer.Length()), 0);
  // A write through the copy shows that the two buffers do not share storage.
  copy.Data()[0] = 1;
  EXPECT_EQ(buffer.Data()[0], 0x5A);
  Fdisk::AlignedBuffer assigned;
  assigned = copy;
  EXPECT_EQ(assigned.Data()[0], 1);
  // Create on a buffer already in use must meet the new, stricter alignment.
  buffer.Create(4096, 4096);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.Data()) % 4096, 0u);
  EXPECT_EQ(Common::WideLengthOrZero(nullptr), 0u);
  EXPECT_EQ(Common::WideLengthOrZero(u"abc"), 3u);
}

}  // namespace
