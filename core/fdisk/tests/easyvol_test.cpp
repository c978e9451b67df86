// Easy-volume disks: the pseudo-disks that carry operating-system volumes
// outside the partition tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/fdisk/computer.h"
#include "core/fdisk/disk_ev.h"
#include "core/fdisk/plaindisk.h"

namespace {

// A computer that deletes the disks left in its list.
class OwningComputer : public plain_computer {
 public:
  // Unlinking before the delete is what makes FirstDisk() move on and the loop end. The disks must
  // come from new, and the base class with its list is still intact while this destructor runs.
  ~OwningComputer() override {
    while (stddisk* d = FirstDisk()) {
      UnlinkDisk(d);
      delete d;
    }
  }
};

// A holder that counts the direct-create requests and fails them.
class CountingHolder : public holder {
 public:
  // The counter remains the test's own, and several holders can share it through this pointer.
  explicit CountingHolder(stddisk* disk, int* calls) : holder(disk, 0, 1), calls_(calls) {}
  // Counts before it fails, so the test sees how many holders were reached although each one
  // reports an error.
  Common::Error DirectPartitionCreate() override {
    ++*calls_;
    return Common::Error(CORVANE_HERE, 0x100001, u"refused");
  }

 private:
  int* calls_;
};

// Lists the disks in list order. The pointers are borrowed and end with the computer or with the
// disk's deletion.
std::vector<stddisk*> DiskList(da_computer& c) {
  std::vector<stddisk*> out;
  for (stddisk* d = c.FirstDisk(); d; d = d->NextDisk()) out.push_back(d);
  return out;
}

TEST(EasyVolumeDisk, RefusesTransfersAndPassesInvalidationToEveryHolder) {
  OwningComputer computer;
  disk_easy_vol* disk = FindOrAddEasyVolumeDisk(&computer, "vol", kEasyVolLvm);
  ASSERT_NE(disk, nullptr);
  int calls = 0;
  disk->CurrentHolders().Append(new CountingHolder(disk, &calls));
  // Two holders are needed: the first one fails, and only the second can show that the
  // invalidation goes on after a failure.
  disk->CurrentHolders().Append(new CountingHolder(disk, &calls));

  // The fill pattern would betray a refused read that still wrote into the buffer.
  std::vector<std::uint8_t> buffer(512, 0xA5);
  for (std::uint32_t op : {Fdisk::kIoRead, Fdisk::kIoWrite}) {
    Common::Error error = disk->IoOp(op, 0, buffer.data(), 1);
    ASSERT_TRUE(error.HasError());
    EXPECT_EQ(error.GetCode(), 0x1000EAu);
  }
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(512, 0xA5));
  // Reads and writes are refused without reaching the holders; only the invalidation below is
  // passed on.
  EXPECT_EQ(calls, 0);

  // The holders' failures do not make the invalidation fail.
  EXPECT_TRUE(disk->IoOp(Fdisk::kIoInvalidate, 0, nullptr, 1).IsOk());
  EXPECT_EQ(calls, 2);
}

TEST(EasyVolumeDisk, AnswersAsADynamicDiskOfItsKind) {
  OwningComputer computer;
  disk_easy_vol* disk = FindOrAddEasyVolumeDisk(&computer, "name", kEasyVolOneName);
  disk->SetEasyVolumeText("text");
  // The table kind does not depend on the argument, not even for a value such as 7.
  for (int which : {0, 1, 2, 7}) EXPECT_EQ(disk->GetTableKind(which), kEasyVolOneName);
  EXPECT_TRUE(disk->IsDynamic());
  EXPECT_EQ(disk->GetEasyVolumeName(), "name");
  EXPECT_EQ(disk->GetEasyVolumeText(), "text");
  // With all bits set, the cylinder count is the largest possible value and not a measured size.
  EXPECT_EQ(disk->GetGeometry()->cylinders, ~std::uint64_t{0});
  EXPECT_EQ(disk->GetComputer(), &computer);
}

TEST(EasyVolumeDisk, IsFoundAgainByNameAndKindRatherThanDuplicated) {
  OwningComputer computer;
  // A plain disk is never taken for an easy volume, whatever it answers.
  auto* plain = new plain_disk;
  // The plain disk stands first in the list, so each lookup has to pass over it before it can find
  // an easy volume.
  computer.AppendDisk(plain);

  disk_easy_vol* first = FindOrAddEasyVolumeDisk(&computer, "Volume1", kEasyVolDynamic);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(FindOrAddEasyVolumeDisk(&computer, "Volume1", kEasyVolDynamic), first);
  // The second call returned the same disk and added nothing, so the list still holds just the
  // two.
  EXPECT_EQ(DiskList(computer), (std::vector<stddisk*>{plain, first}));

  struct Case {
    const char* name;
    std::uint32_t kind;
  };
  // The name compares exactly (case and trailing blanks count); the kind must agree.
  for (const Case& c : {Case{"volume1", kEasyVolDynamic}, Case{"Volume1 ", kEasyVolDynamic},
                        Case{"Volume1", kEasyVolLvm}, Case{"", kEasyVolDynamic}}) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.kind));
    // Taken anew for each case, because the disks added by earlier cases stay in the list: it
    // grows from 2 to 6.
    const std::size_t before = DiskList(computer).size();
    disk_easy_vol* other = FindOrAddEasyVolumeDisk(&computer, c.name, c.kind);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, first);
    EXPECT_EQ(DiskList(computer).size(), before + 1);
    // New disks go to the end of the list, so the order of the existing ones does not change.
    EXPECT_EQ(computer.LastDisk(), other);
    // Asking again with the same name and kind finds the disk just added, so a near match costs
    // one new disk and not one per call.
    EXPECT_EQ(FindOrAddEasyVolumeDisk(&computer, c.name, c.kind), other);
  }
  EXPECT_EQ(FindOrAddEasyVolumeDisk(&computer, "Volume1", kEasyVolDynamic), first);
}

TEST(EasyVolumeDisk, AMadeDiskStaysOutOfTheListAndLeavesItWhole) {
  OwningComputer computer;
  auto* a = new plain_disk;
  auto* b = new plain_disk;
  computer.AppendDisk(a);
  computer.AppendDisk(b);
  // The made disk knows its computer but is not linked into its list. The computer's clean-up
  // would not reach it, so whoever makes it must append or delete it.
  disk_easy_vol* made = computer.CreateEasyVolumeDisk("x", kEasyVolLvm);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetComputer(), &computer);
  EXPECT_EQ(DiskList(computer), (std::vector<stddisk*>{a, b}));
  // Deleting a disk that has a computer but no place in the list must leave the links of the
  // others and the list's end alone, which the two checks below confirm.
  delete made;
  EXPECT_EQ(DiskList(computer), (std::vector<stddisk*>{a, b}));
  EXPECT_EQ(computer.LastDisk(), b);
}

TEST(EasyVolumeDisk, DescribesItsVolumeByStyle) {
  OwningComputer computer;
  computer.SetKindWord(2);
  // 300 characters exceed each limit tested below, 31, 32 and 255, so every cut shows up in a
  // length.
  const std::string longName(300, 'n');

  disk_easy_vol* dynamic = FindOrAddEasyVolumeDisk(&computer, "01234567-89AB-CDEF-0011-223344556677", kEasyVolDynamic);
  // For this style the disk's name supplies the GUID and its text the dynamic name, which is cut
  // to 31 characters.
  dynamic->SetEasyVolumeText(longName);
  EasyVolumeDescription d = dynamic->DescribeVolume();
  EXPECT_EQ(d.computerKind, 2u);
  EXPECT_EQ(d.style, kEasyVolDynamic);
  // The GUID's first three fields are stored little-endian.
  EXPECT_EQ(d.volumeGuid, (GuidBytes{0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD, 0x00, 0x11, 0x22, 0x33, 0x44,
                                     0x55, 0x66, 0x77}));
  EXPECT_EQ(d.dynamicName, std::u16string(31, u'n'));

  // For this style the name becomes the group name, cut to 32 characters, and the text the volume
  // name, cut to 255. The plain name field stays empty.
  disk_easy_vol* lvm = FindOrAddEasyVolumeDisk(&computer, longName, kEasyVolLvm);
  lvm->SetEasyVolumeText(longName);
  d = lvm->DescribeVolume();
  EXPECT_EQ(d.groupName, std::string(32, 'n'));
  EXPECT_EQ(d.volumeName, std::string(255, 'n'));
  EXPECT_TRUE(d.name.empty());

  // Here the name goes to the name field, cut to 32, and the group name stays empty. A reader of
  // the description must therefore check the style before choosing a field.
  disk_easy_vol* named = FindOrAddEasyVolumeDisk(&computer, longName, kEasyVolOneName);
  d = named->DescribeVolume();
  EXPECT_EQ(d.name, std::string(32, 'n'));
  EXPECT_TRUE(d.groupName.empty());

  // A name that is no GUID text leaves the GUID zero.
  disk_easy_vol* bad = FindOrAddEasyVolumeDisk(&computer, "{not a guid}", kEasyVolDynamic);
  // Unreadable GUID text is not reported as an error: the description still comes back, and a zero
  // GUID is the only sign.
  EXPECT_EQ(bad->DescribeVolume().volumeGuid, GuidBytes{});
}

struct OpenerCall {
  void* result;
  void* disk;
  std::uint32_t word;
  void* object;
  std::uint32_t flags;
};
// The opener below is a lambda without captures, so it can hand its arguments to the test only
// through a global.
OpenerCall g_call{};

TEST(EasyVolumeDisk, EmulatedDiskOpeningGoesToTheInstalledOpenerWithFlagsZero) {
  // The opener is process-wide, so it is removed first. Without one the call fails instead of
  // returning success with nothing opened.
  SetEmulatedDiskOpener(nullptr);
  EXPECT_TRUE(DaOpenEmulatedDisk(nullptr, nullptr, 0, nullptr).HasError());

  SetEmulatedDiskOpener([](void* result, void* disk, std::uint32_t word, void* object, std::uint32_t flags) {
    g_call = {result, disk, word, object, flags};
    return Common::Error(CORVANE_HERE, 0x100777, u"opener's own error");
  });
  // These serve only as three distinct addresses, so a swapped argument would be noticed.
  int a = 0, b = 0, c = 0;
  Common::Error error = DaOpenEmulatedDisk(&a, &b, 7, &c);
  // Removed before the checks, so that later tests do not run into this opener.
  SetEmulatedDiskOpener(nullptr);
  EXPECT_EQ(error.GetCode(), 0x100777u);
  EXPECT_EQ(g_call.result, &a);
  EXPECT_EQ(g_call.disk, &b);
  EXPECT_EQ(g_call.word, 7u);
  EXPECT_EQ(g_call.object, &c);
  // The caller passes four arguments; the fifth, the flags, is filled in as 0 on the way to the
  // opener.
  EXPECT_EQ(g_call.flags, 0u);
}

}  // namespace
