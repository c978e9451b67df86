// Editing a disk group's records: volumes created on the members' free
// space (and stored: ldmtool reads their type, size, stripe and extents,
// our refresh reads the same records back), requests refused before any
// record changes, failed edits rolled back to the records and free space
// they began with, and the automatic layout of a new volume.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <map>
#include <optional>

#include "core/fdisk/ver2c/ldm/tests/ldm_group_fixture.h"
#include "core/fdisk/ver2c/simpdisk_error_mapper.h"
#include "messages/core_fdisk_ver2c_ldm.h"
#include "testing/images.h"

namespace ldm_edit_test {

using Fdisk::LdmCreateRequest;
using Fdisk::LdmDiskState;
using Fdisk::LdmVolumeKind;
using K = LdmVolumeKind;

class LdmEditTest : public ldmtest::LdmGroupTest {
 public:
  LdmCreateRequest Request(LdmVolumeKind kind, std::uint64_t size, const std::vector<std::size_t>& disks,
                           const std::vector<std::uint64_t>& sizes = {}) {
    LdmCreateRequest r;
    r.kind = kind;
    r.size = size;
    for (std::size_t i = 0; i < disks.size(); ++i)
      r.disks.push_back({.rid = Member(disks[i]).GetRid(), .size = i < sizes.size() ? sizes[i] : 0});
    return r;
  }
  // Every record of the volume whose identity is `identity`, encoded.
  std::map<std::uint64_t, std::vector<std::uint8_t>> VolumeRecords(std::uint64_t rid) {
    std::map<std::uint64_t, std::vector<std::uint8_t>> out;
    const Fdisk::LdmVblkRecord* volume = Group().FindRecord(rid);
    if (!volume) return out;
    auto add = [&](const Fdisk::LdmVblkRecord& r) {
      Codec::Ldm::Record copy = r.fields;
      out[r.fields.rid] = Codec::Ldm::EncodeRecord(copy);
    };
    add(*volume);
    for (const auto* plex : volume->children) {
      add(*plex);
      for (const auto* sd : plex->children) add(*sd);
    }
    return out;
  }
};

testkit::LdmGroupPlan EmptyGroup(int disks, std::uint64_t sectors) {
  testkit::LdmGroupPlan plan;
  plan.disks = disks;
  plan.diskSectors = sectors;
  return plan;
}

struct CreateCase {
  const char* name;
  LdmVolumeKind kind;
  std::uint64_t size;
  std::vector<std::size_t> disks;
  std::vector<std::uint64_t> entrySizes;
  const char* ldmtoolType;  // nullptr: a layout ldmtool does not read
  std::uint64_t volumeSize;
  std::uint64_t chunk;  // 0: none shown
  std::vector<std::uint64_t> partitionSizes;
};

// Each layout created on an empty four-disk group and stored: ldmtool shows
// the type, the size rounded to whole stripes, the stripe and one partition
// per subdisk at the start of each disk's data area; the refreshed layer
// reads the same records and shows the volume with its kind. The volume is
// then deleted and stored: ldmtool no longer lists it and its extents are
// free again, so the next layout starts on the same empty group.
TEST_F(LdmEditTest, EveryLayoutIsStoredAndReadBack) {
  const std::vector<CreateCase> cases{
      {"Simple", K::kSimple, 100000, {0}, {}, "simple", 100000, 0, {100000}},
      {"Spanned", K::kSpanned, 100000, {0, 1}, {50000, 60000}, "spanned", 100000, 0, {50000, 60000}},
      {"Striped", K::kStriped, 1000000, {0, 1, 2}, {}, "striped", 999936, 128, {333312, 333312, 333312}},
      {"Mirrored", K::kMirrored, 100000, {0, 1}, {}, "mirrored", 100000, 0, {100000, 100000}},
      {"Raid5", K::kRaid5, 1000000, {0, 1, 2, 3}, {}, "RAID5", 999936, 128, {333312, 333312, 333312, 333312}},
      {"StripeSetWithParity", K::kStripeSetWithParity, 1000000, {0, 1, 2}, {}, "RAID5", 999936, 128,
       {499968, 499968, 499968}},
      {"Raid01", K::kRaid01, 1000000, {0, 1, 2, 3}, {}, nullptr, 999936, 128, {499968, 499968, 499968, 499968}},
  };
  Load(EmptyGroup(4, 1100000));
  std::vector<std::uint64_t> emptyFree;
  for (std::size_t i = 0; i < 4; ++i) emptyFree.push_back(Member(i).GetTotalFreeSpace());
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.name);
    LdmCreateRequest request = Request(c.kind, c.size, c.disks, c.entrySizes);
    std::uint64_t identity = 0;
    ASSERT_TRUE(Group().CreateVolume(request, &identity).IsOk());
    const Fdisk::LdmVblkRecord* volume = Group().FindVolumeByIdentity(identity);
    ASSERT_NE(volume, nullptr);
    const std::uint64_t rid = volume->fields.rid;
    const std::string name = volume->fields.name;
    EXPECT_EQ(name, c.kind == K::kSimple || c.kind == K::kSpanned || c.kind == K::kMirrored ? "Volume1"
                    : c.kind == K::kStriped || c.kind == K::kRaid01                          ? "Stripe1"
                                                                                              : "Raid1");
    EXPECT_EQ(volume->fields.vol_number, 5u);
    EXPECT_EQ(volume->fields.vol_size, c.volumeSize);
    ASSERT_TRUE(Group().StoreDatabase().IsOk());
    const auto stored = VolumeRecords(rid);

    const testkit::LdmTool tool(set_.images);
    if (c.ldmtoolType) {
      const auto v = tool.Show({"volume", set_.groupGuid, name});
      EXPECT_EQ(v["type"], c.ldmtoolType);
      EXPECT_EQ(v["size"].get<std::uint64_t>(), c.volumeSize);
      if (c.chunk != 0) EXPECT_EQ(v["chunk-size"].get<std::uint64_t>(), c.chunk);
      std::multiset<std::uint64_t> sizes;
      for (const auto& part : v["partitions"]) {
        const auto p = tool.Show({"partition", set_.groupGuid, part.get<std::string>()});
        EXPECT_EQ(p["start"].get<std::uint64_t>(), 0u) << part;
        sizes.insert(p["size"].get<std::uint64_t>());
      }
      EXPECT_EQ(sizes, std::multiset<std::uint64_t>(c.partitionSizes.begin(), c.partitionSizes.end()));
    }

    Refresh();
    EXPECT_EQ(VolumeRecords(rid), stored);
    ASSERT_EQ(Group().GetVolumes().size(), 1u);
    const auto kind = c.kind == K::kStripeSetWithParity ? K::kRaid5 : c.kind;
    EXPECT_EQ(Group().GetVolumes().front().kind, kind);
    EXPECT_EQ(Group().GetVolumes().front().health, Fdisk::LdmHealth::kHealthy);
    for (const auto* d : Group().GetMembers()) EXPECT_EQ(d->GetState(), LdmDiskState::kDynamic);

    Group().DeleteVolume(*Group().FindRecord(rid));
    ASSERT_TRUE(Group().StoreDatabase().IsOk());
    EXPECT_TRUE(LdmToolVolumes().empty());
    Refresh();
    EXPECT_TRUE(Group().GetVolumes().empty());
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(Member(i).GetTotalFreeSpace(), emptyFree[i]) << i;
  }
}

// Names and numbers: the first volume of a group is Volume1 with number 5,
// a striped one next Stripe1 with 6; plexes and subdisks are named on their
// volume and disk records; record ids and commit ids go on from the group's.
TEST_F(LdmEditTest, NewRecordsAreNamedAndNumbered) {
  Load(EmptyGroup(2, 65536));
  const std::uint64_t rid = Group().GetNextRid();
  std::uint64_t first = 0, second = 0;
  ASSERT_TRUE(Group().CreateVolume(Request(LdmVolumeKind::kSimple, 1000, {0}), &first).IsOk());
  ASSERT_TRUE(Group().CreateVolume(Request(LdmVolumeKind::kStriped, 2048, {0, 1}), &second).IsOk());
  const auto* v1 = Group().FindVolumeByIdentity(first);
  const auto* v2 = Group().FindVolumeByIdentity(second);
  ASSERT_TRUE(v1 && v2);
  EXPECT_EQ(v1->fields.name, "Volume1");
  EXPECT_EQ(v1->fields.vol_number, 5u);
  EXPECT_EQ(v1->fields.rid, rid);
  EXPECT_EQ(v2->fields.name, "Stripe1");
  EXPECT_EQ(v2->fields.vol_number, 6u);
  ASSERT_EQ(v2->children.size(), 1u);
  EXPECT_EQ(v2->children.front()->fields.name, "Stripe1-01");
  std::set<std::string> subdisks;
  for (const auto* sd : v2->children.front()->children) subdisks.insert(sd->fields.name);
  // Disk1-01 is Volume1's; Disk2 had none.
  EXPECT_EQ(subdisks, (std::set<std::string>{"Disk1-02", "Disk2-01"}));
  // Commit ids rise by two per record; the volume's are taken last.
  EXPECT_EQ(v2->fields.commit_id, Group().GetNextCommitId());
  EXPECT_EQ(v2->fields.id2 + 2, v2->fields.commit_id);
  ASSERT_TRUE(Group().StoreDatabase().IsOk());
  EXPECT_EQ(LdmToolVolumes(), (std::set<std::string>{"Volume1", "Stripe1"}));
}

// A volume larger than any one free extent takes the best-fitting extents
// one after the other: 70 sectors from the 70-sector gap first, then 30
// from the 60-sector gap; ldmtool reads both parts.
TEST_F(LdmEditTest, ASimpleVolumeSpansTheGapsBestFitFirst) {
  auto plan = EmptyGroup(1, 65536);
  const std::uint64_t publicLength = 65536 - 2048 - 2048;
  const auto sd = [](std::uint64_t start, std::uint64_t size) { return testkit::LdmSubdiskPlan{0, start, size, 0, -1}; };
  plan.volumes = {
      {.name = "A", .size = 1000, .plexes = {{.layout = 2, .subdisks = {sd(0, 1000)}}}},
      {.name = "B", .size = 1000, .plexes = {{.layout = 2, .subdisks = {sd(1060, 1000)}}}},
      {.name = "C", .size = publicLength - 2130, .plexes = {{.layout = 2, .subdisks = {sd(2130, publicLength - 2130)}}}},
  };
  Load(plan);
  std::uint64_t identity = 0;
  ASSERT_TRUE(Group().CreateVolume(Request(LdmVolumeKind::kSimple, 100, {0}), &identity).IsOk());
  const auto* volume = Group().FindVolumeByIdentity(identity);
  ASSERT_NE(volume, nullptr);
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> parts;  // VolOff -> start, size
  for (const auto* s : volume->children.front()->children)
    parts[s->fields.vol_offset] = {s->fields.start, s->fields.size};
  EXPECT_EQ(parts, (std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>{{0, {2060, 70}}, {70, {1000, 30}}}));
  EXPECT_EQ(Member(0).GetTotalFreeSpace(), 0u + 60 - 30);
  ASSERT_TRUE(Group().StoreDatabase().IsOk());
  const testkit::LdmTool tool(set_.images);
  const auto v = tool.Show({"volume", set_.groupGuid, volume->fields.name});
  EXPECT_EQ(v["size"].get<std::uint64_t>(), 100u);
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (const auto& part : v["partitions"]) {
    const auto p = tool.Show({"partition", set_.groupGuid, part.get<std::string>()});
    seen.insert({p["start"].get<std::uint64_t>(), p["size"].get<std::uint64_t>()});
  }
  EXPECT_EQ(seen, (std::set<std::pair<std::uint64_t, std::uint64_t>>{{2060, 70}, {1000, 30}}));
}

struct RefusedCase {
  const char* name;
  std::function<LdmCreateRequest(LdmEditTest&)> request;
  Common::MessageId id;
};

// Requests refused whole: the error's id, and not a record nor a free
// extent changed. Disk 0 is dynamic, disk 1 stalled (older database), disk
// 2 missing (its image absent), disk 3 dynamic; each of 61,440 free sectors.
TEST_F(LdmEditTest, RefusedRequestsChangeNothing) {
  const std::vector<RefusedCase> cases{
        {"UnknownKind", [](LdmEditTest& t) { return t.Request(static_cast<K>(9), 100, {0}); },
                    Msg::Id::LdmWrongParameters},
        {"InvalidKind", [](LdmEditTest& t) { return t.Request(K::kInvalid, 100, {0}); },
                    Msg::Id::LdmWrongParameters},
        {"SimpleOnTwo", [](LdmEditTest& t) { return t.Request(K::kSimple, 100, {0, 3}); },
                    Msg::Id::LdmWrongParameters},
        {"SpannedOnOne", [](LdmEditTest& t) { return t.Request(K::kSpanned, 100, {0}, {100}); },
                    Msg::Id::LdmWrongParameters},
        {"StripedOnOne", [](LdmEditTest& t) { return t.Request(K::kStriped, 1024, {0}); },
                    Msg::Id::LdmWrongParameters},
        {"MirrorOnOne", [](LdmEditTest& t) { return t.Request(K::kMirrored, 100, {0}); },
                    Msg::Id::LdmWrongParameters},
        {"Raid5OnTwo", [](LdmEditTest& t) { return t.Request(K::kRaid5, 1024, {0, 3}); },
                    Msg::Id::LdmWrongParameters},
        {"Raid01OnThree", [](LdmEditTest& t) { return t.Request(K::kRaid01, 1024, {0, 1, 3}); },
                    Msg::Id::LdmWrongParameters},
        {"Raid01WithTwoMirrors",
                    [](LdmEditTest& t) {
                      auto r = t.Request(K::kRaid01, 4096, {0, 1, 3, 0});
                      r.mirrors = 2;
                      return r;
                    },
                    Msg::Id::LdmWrongParameters},
        {"StripeSizeZero",
                    [](LdmEditTest& t) {
                      auto r = t.Request(K::kStriped, 1024, {0, 3});
                      r.stripe = 0;
                      return r;
                    },
                    Msg::Id::LdmWrongParameters},
        {"StripeRowPast64Bits",
                    [](LdmEditTest& t) {
                      auto r = t.Request(K::kStriped, 1024, {0, 3});
                      r.stripe = std::uint64_t{1} << 63;
                      return r;
                    },
                    Msg::Id::LdmWrongParameters},
        {"SmallerThanAStripeRow", [](LdmEditTest& t) { return t.Request(K::kStriped, 255, {0, 3}); },
                    Msg::Id::LdmWrongParameters},
        {"MirrorTwiceOnOneDisk", [](LdmEditTest& t) { return t.Request(K::kMirrored, 100, {0, 0}); },
                    Msg::Id::LdmDiskNotInGroup},
        {"NotAMember",
                    [](LdmEditTest& t) {
                      auto r = t.Request(K::kSimple, 100, {0});
                      r.disks[0].rid = 999;
                      return r;
                    },
                    Msg::Id::LdmDiskNotInGroup},
        {"EmptyRequestList",
                    [](LdmEditTest& t) {
                      auto r = t.Request(K::kSimple, 100, {0});
                      r.disks.clear();
                      return r;
                    },
                    Msg::Id::LdmWrongParameters},
        {"MissingDisk", [](LdmEditTest& t) { return t.Request(K::kSimple, 100, {2}); },
                    Msg::Id::LdmDiskMissing},
        {"MirrorOnStalledDisk", [](LdmEditTest& t) { return t.Request(K::kMirrored, 100, {0, 1}); },
                    Msg::Id::LdmDiskStalled},
        {"Raid5OnStalledDisk", [](LdmEditTest& t) { return t.Request(K::kRaid5, 1024, {0, 1, 3}); },
                    Msg::Id::LdmDiskStalled},
        {"SimpleTooLarge", [](LdmEditTest& t) { return t.Request(K::kSimple, 61441, {0}); },
                    Msg::Id::LdmNotEnoughSpace},
        {"SimpleOutsideItsWindow",
                    [](LdmEditTest& t) {
                      auto r = t.Request(K::kSimple, 200, {0});
                      r.disks[0].windowStart = 2048 + 100;
                      r.disks[0].windowLength = 199;
                      return r;
                    },
                    Msg::Id::LdmNotEnoughSpace},
        {"SpannedEntriesShort",
                    [](LdmEditTest& t) { return t.Request(K::kSpanned, 1000, {0, 3}, {400, 500}); },
                    Msg::Id::LdmNotEnoughSpace},
        {"SpannedEntryPastTheDisk",
                    [](LdmEditTest& t) { return t.Request(K::kSpanned, 1000, {0, 3}, {61441, 500}); },
                    Msg::Id::LdmNotEnoughSpace},
        {"StripedColumnTooLarge",
                    [](LdmEditTest& t) { return t.Request(K::kStriped, 2 * 61440 + 256, {0, 3}); },
                    Msg::Id::LdmNotEnoughSpace},
        {"MirrorTooLarge", [](LdmEditTest& t) { return t.Request(K::kMirrored, 61441, {0, 3}); },
                    Msg::Id::LdmNotEnoughSpace}};
  auto plan = EmptyGroup(4, 65536);
  plan.vmdbTimestamps = {0x01DB000000000002ULL, 0x01DB000000000001ULL, 0x01DB000000000002ULL,
                         0x01DB000000000002ULL};
  LoadWithout(plan, {2});
  ASSERT_EQ(Member(1).GetState(), LdmDiskState::kStalled);
  ASSERT_EQ(Member(2).GetState(), LdmDiskState::kMissing);
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Dump();
    const std::uint64_t rid = Group().GetNextRid();
    std::uint64_t identity = 77;
    const Common::Error e = Group().CreateVolume(c.request(*this), &identity);
    EXPECT_EQ(e.GetCode(), c.id);
    EXPECT_EQ(identity, 0u);
    EXPECT_EQ(Dump(), before);
    EXPECT_EQ(Group().GetNextRid(), rid);
  }
}

// An edit that fails after its first records exist (the third entry of a
// spanned request asks a disk for more than its first entry left) is rolled
// back: the records, every disk's free extents and the volumes are as
// before, and nothing reaches the disks at the next store.
TEST_F(LdmEditTest, AFailedCreationIsRolledBack) {
  Load(EmptyGroup(2, 65536));
  ASSERT_TRUE(Group().CreateVolume(Request(K::kSimple, 1000, {1}), nullptr).IsOk());
  const auto before = Dump();
  const Common::Error e =
      Group().CreateVolume(Request(K::kSpanned, 90000, {0, 1, 0}, {30000, 20000, 40000}), nullptr);
  EXPECT_EQ(e.GetCode(), Msg::Id::LdmNoFreeExtent);
  EXPECT_EQ(Dump(), before);
  ASSERT_TRUE(Group().StoreDatabase().IsOk());
  EXPECT_EQ(LdmToolVolumes(), (std::set<std::string>{"Volume1"}));
}

std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string, bool>> Partitions(const std::filesystem::path& image) {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string, bool>> out;
  for (const auto& p : testkit::ReadTable(image).partitions) out.emplace_back(p.start, p.size, p.type, p.bootable);
  return out;
}

// A partition-backed simple volume gets an MBR partition of type 0x42 at
// exactly its extent (sfdisk reads it), the rest of the disk stays covered
// by type 0x42 partitions, and the stored volume reads back through the
// new table.
TEST_F(LdmEditTest, APartitionBackedVolumeGetsItsPartition) {
  Load(EmptyGroup(2, 65536));
  LdmCreateRequest request = Request(K::kSimple, 10000, {0});
  request.retaining = true;
  request.boot = true;
  request.factory = computer_->GetDriverFactory();
  std::uint64_t identity = 0;
  ASSERT_TRUE(Group().CreateVolume(request, &identity).IsOk());
  const auto* volume = Group().FindVolumeByIdentity(identity);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->fields.vol_flags, 0xE00011u);
  const auto& sd = volume->children.front()->children.front()->fields;
  EXPECT_EQ(sd.start, 0u);
  EXPECT_EQ(sd.size, 10000u);
  using P = std::tuple<std::uint64_t, std::uint64_t, std::string, bool>;
  EXPECT_EQ(Partitions(set_.images[0]), (std::vector<P>{{2048, 10000, "42", true}, {12048, 65536 - 12048, "42", false}}));
  EXPECT_EQ(testkit::VerifyMbr(set_.images[0]).ok, true);
  ASSERT_TRUE(Group().StoreDatabase().IsOk());
  const auto v = testkit::LdmTool(set_.images).Show({"volume", set_.groupGuid, "Volume1"});
  EXPECT_EQ(v["size"].get<std::uint64_t>(), 10000u);
  Refresh();
  ASSERT_EQ(Group().GetVolumes().size(), 1u);
  EXPECT_EQ(Group().GetVolumes().front().size, 10000u);
  EXPECT_EQ(Member(0).GetTotalFreeSpace(), 61440u - 10000);
}

// The partition table of the disk cannot be written (sector 0 refuses
// writes): the error comes back, and the records, every disk's free space
// and the disk's table are as before.
TEST_F(LdmEditTest, APartitionThatCannotBeMadeRollsTheCreationBack) {
  Load(EmptyGroup(2, 65536));
  const auto table = Partitions(set_.images[0]);
  disks_[0]->address = {Fdisk::HDInterfaceType::Usb, 1, 2, 3};
  computer_->AddErrorRegion({Fdisk::HDInterfaceType::Usb, 1, 2, 3},
                            Fdisk::ErrorSimulation::ErrorRegion{Fdisk::kIoWrite, 0, 1, 0, 0, 0});
  Refresh();
  const auto before = Dump();
  LdmCreateRequest request = Request(K::kSimple, 10000, {0});
  request.retaining = true;
  request.factory = computer_->GetDriverFactory();
  std::uint64_t identity = 0;
  EXPECT_TRUE(Group().CreateVolume(request, &identity).HasError());
  EXPECT_EQ(identity, 0u);
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(Partitions(set_.images[0]), table);
}

// A kept partition becomes a simple volume over exactly its extent (no
// space check, as the extent is the partition's own); an extent outside the
// public region is refused unchanged.
TEST_F(LdmEditTest, AVolumeStrictlyAtAPartition) {
  Load(EmptyGroup(1, 65536));
  Fdisk::LdmDisk& disk = Member(0);
  const auto before = Dump();
  EXPECT_EQ(Group().CreateVolumeStrictlyAtPartition(disk, disk.GetPublicStart() - 1, 500, 7, nullptr, false, false)
                .GetCode(),
            Msg::Id::LdmWrongParameters);
  EXPECT_EQ(Group()
                .CreateVolumeStrictlyAtPartition(disk, disk.GetPublicStart() + 100, disk.GetPublicLength(), 7, nullptr,
                                                 false, false)
                .GetCode(),
            Msg::Id::LdmWrongParameters);
  EXPECT_EQ(Dump(), before);
  std::uint64_t identity = 0;
  ASSERT_TRUE(
      Group().CreateVolumeStrictlyAtPartition(disk, disk.GetPublicStart() + 100, 500, 0x07, &identity, false, true).IsOk());
  const auto* volume = Group().FindVolumeByIdentity(identity);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->fields.name, "Volume1");
  EXPECT_EQ(volume->fields.vol_flags, 0xE00011u);
  EXPECT_EQ(volume->fields.part_type, 7u);
  EXPECT_EQ(disk.GetTotalFreeSpace(), disk.GetPublicLength() - 500);
  ASSERT_TRUE(Group().StoreDatabase().IsOk());
  const testkit::LdmTool tool(set_.images);
  const auto v = tool.Show({"volume", set_.groupGuid, "Volume1"});
  ASSERT_EQ(v["partitions"].size(), 1u);
  const auto p = tool.Show({"partition", set_.groupGuid, v["partitions"][0].get<std::string>()});
  EXPECT_EQ(p["start"].get<std::uint64_t>(), 100u);
  EXPECT_EQ(p["size"].get<std::uint64_t>(), 500u);

  // An extent that shares a sector with that volume is refused unchanged.
  const auto withVolume = Dump();
  const std::pair<std::uint64_t, std::uint64_t> overlapping[] = {{599, 100}, {0, 101}, {50, 1000}};
  for (const auto& [at, length] : overlapping)
    EXPECT_EQ(Group()
                  .CreateVolumeStrictlyAtPartition(disk, disk.GetPublicStart() + at, length, 7, nullptr, false, false)
                  .GetCode(),
              Msg::Id::LdmWrongParameters)
        << "at " << at;
  EXPECT_EQ(Dump(), withVolume);
  EXPECT_TRUE(
      Group().CreateVolumeStrictlyAtPartition(disk, disk.GetPublicStart() + 600, 100, 7, nullptr, false, false).IsOk());
}

// A volume backed up, then changed (a plex deleted, flags changed, records
// added) and rolled back holds its records again; the space the deleted
// plex gave back is taken again.
TEST_F(LdmEditTest, RollbackRestoresABackedUpVolume) {
  auto plan = EmptyGroup(3, 65536);
  const auto sd = [](int disk, std::uint64_t size) { return testkit::LdmSubdiskPlan{disk, 0, size, 0, -1}; };
  plan.volumes = {{.name = "M", .size = 4096,
                   .plexes = {{.layout = 2, .subdisks = {sd(0, 4096)}}, {.layout = 2, .subdisks = {sd(1, 4096)}}}}};
  Load(plan);
  const auto before = Dump();
  auto* volume = Group().FindRecord(set_.volumeRids[0]);
  ASSERT_NE(volume, nullptr);
  Group().BackupVolume(*volume);
  volume->fields.vol_size = 1;
  volume->children.front()->fields.plex_flags = 0x02;
  Group().DeletePlex(*volume->children.back());
  ASSERT_TRUE(Group().CreateVolume(Request(K::kSimple, 500, {1}), nullptr).IsOk());  // accepts: not rolled back
  const auto withNew = Dump();
  volume = Group().FindRecord(set_.volumeRids[0]);
  Group().BackupVolume(*volume);
  volume->fields.vol_size = 2;
  Group().DeletePlex(*volume->children.front());
  Group().Rollback();
  EXPECT_EQ(Dump(), withNew);
  EXPECT_NE(Dump(), before);
}

struct AutoCase {
  const char* name;
  LdmVolumeKind kind;
  std::uint64_t size;
  std::uint32_t mirrors;
  std::uint64_t stripe;
  std::vector<std::vector<std::uint64_t>> regions;  // per disk (RIDs 1, 2, ...)
  std::uint32_t strategy;
  std::optional<std::vector<Fdisk::LdmAutoExtent>> expected;
};

class LdmAutoLayout : public ::testing::TestWithParam<AutoCase> {};

TEST_P(LdmAutoLayout, ChoosesTheDisksAndSizes) {
  const AutoCase& c = GetParam();
  std::vector<Fdisk::LdmAutoDisk> disks;
  for (std::size_t i = 0; i < c.regions.size(); ++i) disks.push_back({i + 1, c.regions[i]});
  const auto got = Fdisk::AutoLayout(c.kind, c.size, c.mirrors, c.stripe, disks, c.strategy);
  ASSERT_EQ(got.has_value(), c.expected.has_value());
  if (got) EXPECT_EQ(*got, *c.expected);
}

using E = Fdisk::LdmAutoExtent;
using Layout = std::vector<E>;
INSTANTIATE_TEST_SUITE_P(
    Cases, LdmAutoLayout,
    ::testing::Values(
        AutoCase{"StripedFirstFitTriesTwoColumnsFirst", K::kStriped, 1000, 1, 128, {{600}, {500}, {400}}, 0,
                 Layout{{1, 384, 0, 0}, {2, 384, 0, 1}, {3, 384, 0, 2}}},
        AutoCase{"StripedSpreadTriesThreeFirst", K::kStriped, 1000, 1, 128, {{600}, {500}, {400}}, 2,
                 Layout{{1, 384, 0, 0}, {2, 384, 0, 1}, {3, 384, 0, 2}}},
        AutoCase{"StripedBestFitDropsTheLargest", K::kStriped, 1000, 1, 128, {{600}, {700}, {520}}, 1,
                 Layout{{1, 512, 0, 0}, {3, 512, 0, 1}}},
        AutoCase{"StripedFirstFitKeepsTheFirst", K::kStriped, 1000, 1, 128, {{600}, {700}, {520}}, 0,
                 Layout{{1, 512, 0, 0}, {2, 512, 0, 1}}},
        AutoCase{"StripedSpreadOverFour", K::kStriped, 1000, 1, 128, {{600}, {500}, {400}, {700}}, 2,
                 Layout{{1, 256, 0, 0}, {2, 256, 0, 1}, {3, 256, 0, 2}, {4, 256, 0, 3}}},
        AutoCase{"StripeRowPast64Bits", K::kStriped, 1000, 1, std::uint64_t{1} << 63, {{600}, {500}}, 0,
                 std::nullopt},
        AutoCase{"StripedWithoutStripeSize", K::kStriped, 1000, 1, 0, {{600}, {500}, {400}}, 0, std::nullopt},
        AutoCase{"SpannedLargestThenFirstFit", K::kSpanned, 900, 1, 0, {{500}, {600}}, 0,
                 Layout{{1, 300, 0, 0}, {2, 600, 0, 0}}},
        AutoCase{"SpannedOneMemberGetsAnEmptySecond", K::kSpanned, 100, 1, 0, {{500}, {600}}, 0,
                 Layout{{1, 100, 0, 0}, {2, 0, 0, 0}}},
        AutoCase{"SpannedSpreadInShares", K::kSpanned, 900, 1, 0, {{200}, {400}, {500}}, 2,
                 Layout{{1, 200, 0, 0}, {2, 350, 0, 0}, {3, 350, 0, 0}}},
        AutoCase{"SpannedOnOneDisk", K::kSpanned, 100, 1, 0, {{500}}, 0, std::nullopt},
        AutoCase{"MirroredTwoWholeCopies", K::kMirrored, 100, 1, 0, {{50}, {100}, {200}}, 0,
                 Layout{{2, 100, 0, 0}, {3, 100, 1, 0}}},
        AutoCase{"MirroredWithoutRoom", K::kMirrored, 150, 1, 0, {{50}, {100}, {200}}, 0, std::nullopt},
        AutoCase{"SimpleFirstFit", K::kSimple, 100, 1, 0, {{300}, {50, 100}}, 0, Layout{{1, 100, 0, 0}}},
        AutoCase{"SimpleBestFit", K::kSimple, 100, 1, 0, {{300}, {50, 100}}, 1, Layout{{2, 100, 0, 0}}},
        AutoCase{"SingleRegionBestFit", static_cast<K>(1), 100, 1, 0, {{300}, {60, 60}, {150}}, 1,
                 Layout{{3, 100, 0, 0}}},
        AutoCase{"Raid5NeedsOneParityColumn", K::kRaid5, 1000, 1, 128, {{600}, {500}, {400}}, 0, std::nullopt},
        AutoCase{"Raid5ThreeColumns", K::kRaid5, 1000, 1, 128, {{600}, {600}, {600}}, 0,
                 Layout{{1, 512, 0, 0}, {2, 512, 0, 1}, {3, 512, 0, 2}}},
        AutoCase{"MirroredStripesTwoPlexes", K::kRaid01, 1000, 1, 128, {{600}, {600}, {600}, {600}}, 0,
                 Layout{{1, 512, 0, 0}, {2, 512, 0, 1}, {3, 512, 1, 0}, {4, 512, 1, 1}}},
        AutoCase{"MirroredStripesTooFewDisks", K::kRaid01, 1000, 1, 128, {{600}, {600}, {600}}, 0, std::nullopt},
        AutoCase{"ZeroSize", K::kSimple, 0, 1, 0, {{300}}, 0, std::nullopt},
        AutoCase{"KindOutOfRange", static_cast<K>(9), 100, 1, 128, {{300}}, 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The group's automatic layout over its members' free space, then the
// creation with the disks it chose: ldmtool reads the striped volume.
// Given extents pass through; one without a disk is refused.
TEST_F(LdmEditTest, AutomaticLayoutFeedsTheCreation) {
  Load(EmptyGroup(3, 65536));
  std::vector<Fdisk::LdmAutoExtent> layout;
  ASSERT_TRUE(Group().AutoSizeCreateVolume(K::kStriped, 3 * 40000, 1, 128, {}, 2, layout).IsOk());
  ASSERT_EQ(layout.size(), 3u);
  LdmCreateRequest request;
  request.kind = K::kStriped;
  request.size = 3 * 40000;
  for (const auto& e : layout) request.disks.push_back({.rid = e.rid, .size = e.size});
  ASSERT_TRUE(Group().CreateVolume(request, nullptr).IsOk());
  ASSERT_TRUE(Group().StoreDatabase().IsOk());
  const auto v = testkit::LdmTool(set_.images).Show({"volume", set_.groupGuid, "Stripe1"});
  EXPECT_EQ(v["type"], "striped");
  EXPECT_EQ(v["size"].get<std::uint64_t>(), 3u * 40000 / 384 * 384);
  EXPECT_EQ(v["partitions"].size(), 3u);

  std::vector<Fdisk::LdmAutoExtent> out;
  const std::vector<Fdisk::LdmAutoExtent> given{{Member(0).GetRid(), 10, 0, 0}};
  ASSERT_TRUE(Group().AutoSizeCreateVolume(K::kSimple, 10, 1, 0, given, 0, out).IsOk());
  EXPECT_EQ(out, given);
  const Common::Error e = Group().AutoSizeCreateVolume(K::kSimple, 10, 1, 0, {{0, 10, 0, 0}}, 0, out);
  EXPECT_EQ(e.GetCode(), Msg::Id::LdmAutoRequest);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(Group().AutoSizeCreateVolume(K::kSimple, 1000000, 1, 0, {}, 0, out).GetCode(), Msg::Id::LdmAutoRequest);
}

}  // namespace ldm_edit_test
