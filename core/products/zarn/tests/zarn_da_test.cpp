// The OS-side model's defaults, walks, wrappers, lookups and offline
// snapshot over a model held in memory (testing/fake_os_model.h).
#include <gtest/gtest.h>

#include "core/common/trace.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/include/zarn/disk_slice_iterator.h"
#include "core/products/zarn/zarn_da/lookups.h"
#include "core/products/zarn/zarn_da/offline_model.h"
#include "core/products/zarn/zarn_da/partition_visitor.h"
#include "core/products/zarn/zarn_da/wrappers.h"
#include "testing/fake_os_model.h"
#include "testing/trace_recorder.h"

namespace {

using namespace zarn;
using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;
using testkit::FakePartition;

// Both values are nonzero throughout, because an all-zero GUID has a meaning of its own in these
// tests: a disk lookup takes it as "the first disk without one" and a partition lookup never
// matches it.
constexpr Guid kGuidA = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr Guid kGuidB = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// Gives null for a missing iterator as well as for an empty workspace. Most callers use the result
// unchecked, so their model must hold at least one computer.
std::shared_ptr<computer_info> FirstComputer(const std::shared_ptr<computers_workspace>& w) {
  auto it = w->GetComputers();
  return it && it->IsValid() ? it->Get() : nullptr;
}

// Walks the iterator to its end, so the iterator is used up afterwards. A null iterator and an
// exhausted one both give an empty vector; a test that must tell them apart has to look at the
// iterator itself.
std::vector<std::uint64_t> DiskNumbers(std::shared_ptr<disk_iterator> it) {
  std::vector<std::uint64_t> numbers;
  for (; it && it->IsValid(); it->Next()) numbers.push_back(testkit::DiskNumberOf(it->Get()));
  return numbers;
}

// Two MBR disks on one computer: disk 1 with partitions 11 (FAT32 at 2048,
// letter C) and 12 (NTFS), disk 2 with 21 (FAT16 figures) and 22.
std::shared_ptr<FakeModel> TwoDisks() {
  // The tests keep this pointer after building a workspace from it and change the model through
  // it, for example to switch the firmware type of a computer already handed out.
  auto m = std::make_shared<FakeModel>();
  FakeComputer c{.id = 1};
  FakeDisk d1{.number = 1, .biosNumber = 0x80};
  // Partition 11 covers sectors 2048 to 3047 and partition 12 follows without a gap at 3048, so a
  // sector lookup that is off by one lands in the wrong partition instead of in free space.
  d1.partitions = {{.id = 11, .start = 2048, .length = 1000, .number = 1, .kind = 15, .label = u"DATA", .letter = 'C'},
                   {.id = 12, .start = 3048, .length = 500, .number = 2, .kind = 10}};
  FakeDisk d2{.number = 2, .biosNumber = 0x81};
  // These figures feed the first data sector of a FAT12/16 volume. A root entry takes 32 bytes, so
  // 16 of them fit in a 512-byte sector and 512 entries take 32 sectors.
  d2.partitions = {{.id = 21, .start = 63, .length = 100, .number = 1, .kind = 14, .reservedSectors = 1, .fatSize = 9,
                    .fatCount = 2, .rootEntries = 512},
                   {.id = 22, .start = 200, .length = 100, .number = 2, .kind = 10}};
  c.disks = {d1, d2};
  m->computers = {c};
  return m;
}

// ---------------------------------------------------------------- defaults of the bases

TEST(DiskModelDefaults, BaseBodies) {
  auto model = TwoDisks();
  auto computer = FirstComputer(testkit::MakeFakeWorkspace(model));
  auto disks = computer->GetDisks();
  // The disk is taken before the iterator moves on and stays usable after Next, so both disks can
  // be held at once.
  auto d1 = disks->Get();
  disks->Next();
  auto d2 = disks->Get();

  // The end of a partition is exclusive.
  EXPECT_EQ(testkit::PartitionIdOf(d1->GetPartitionBySector(3047)), 11u);
  // 2048 + 1000 = 3048 is already the first sector of partition 12. That one ends at 3048 + 500 =
  // 3548, which belongs to no partition and gives null below.
  EXPECT_EQ(testkit::PartitionIdOf(d1->GetPartitionBySector(3048)), 12u);
  EXPECT_EQ(d1->GetPartitionBySector(3548), nullptr);
  EXPECT_EQ(testkit::PartitionIdOf(d1->GetPartitionByStart(3048)), 12u);
  EXPECT_EQ(testkit::PartitionIdOf(d2->GetPartitionByNumber(0, 2)), 22u);
  // FAT12/16: 1 reserved + 2 x 9 + 512 entries / 16 a sector; NTFS: 0.
  EXPECT_EQ(d2->GetPartitionByStart(63)->GetFirstDataSector(), 51u);
  EXPECT_EQ(d2->GetPartitionByStart(200)->GetFirstDataSector(), 0u);
  // Letters compare without regard to case.
  std::shared_ptr<partition_info> byLetter;
  // The model stores 'C' and the search asks for 'c'. The output now holds partition 11, which the
  // failing search below needs: only with an old value in it does the null check show that failure
  // clears the output.
  EXPECT_TRUE(computer->GetPartitionByLetter(nullptr, 'c', 8, byLetter).IsOk());
  EXPECT_EQ(testkit::PartitionIdOf(byLetter), 11u);
  EXPECT_EQ(computer->GetPartitionByLetter(nullptr, 'E', 8, byLetter).GetCode(), Msg::Id::ZarnNoMatch);
  EXPECT_EQ(byLetter, nullptr);
  // Leaving the point in time out must mean the same as passing null: no filtering, and all disks
  // in model order.
  EXPECT_EQ(DiskNumbers(computer->GetDisks()), DiskNumbers(computer->GetDisks(nullptr)));
  EXPECT_EQ(DiskNumbers(computer->GetDisks()), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(d1->GetPartitionByStart(2048)->SystemMount().GetCode(), Msg::Id::ZarnUnsupported);
  EXPECT_FALSE(computer->IsUefi());
  // The computer object was fetched before this change, yet the next call sees it: the fake
  // answers from the model at the time of the call, not from a copy.
  model->computers[0].firmwareType = 2;
  EXPECT_TRUE(computer->IsUefi());
}

// ---------------------------------------------------------------- identifiers

// An identifier of a kind the live model does not know: a live identifier
// asks it through the live comparison, which its base answers false.
struct OtherPartitionId : partition_identifier_base {
  bool Equals(const partition_identifier&) const override { return false; }
};

// Both arguments of IdentifierAccepts matter. A null on either side is a refusal, so a missing
// filter does not mean "accept everything".
TEST(DiskModelIdentifiers, CompareByKindAndAllSixtyFourBits) {
  auto& creator = da1_object_creator::Instance();
  // The return type is the interface pointer, so that live identifiers can be compared with one of
  // another kind and with a typed null pointer.
  const auto part = [&](std::uint64_t id) -> std::shared_ptr<partition_identifier> {
    return creator.CreatePartitionIdentifier(id);
  };
  const auto pit = [&](std::uint64_t computer, std::uint64_t number) -> std::shared_ptr<pit_identifier> {
    return creator.CreatePitIdentifier(computer, number);
  };
  const std::shared_ptr<partition_identifier> other = std::make_shared<OtherPartitionId>();
  // The comparisons run while the table is being built; the loop after it only checks the stored
  // answers. For the 32-bit rows, 7 + 2^32 has 7 in its low half, so a comparison cut to 32 bits
  // would wrongly accept it.
  const struct {
    const char* name;
    bool accepted;
    bool expected;
  } cases[] = {
      {"same id", IdentifierAccepts(part(7), part(7)), true},
      {"ids that differ above bit 31", IdentifierAccepts(part(7), part(7 + (1ull << 32))), false},
      {"another kind asked by a live one", IdentifierAccepts(part(7), other), false},
      {"no identifier", IdentifierAccepts(part(7), std::shared_ptr<partition_identifier>()), false},
      {"no filter", IdentifierAccepts(std::shared_ptr<partition_identifier>(), part(7)), false},
      {"points in time: both numbers", IdentifierAccepts(pit(1, 2), pit(1, 2)), true},
      {"another computer's point in time", IdentifierAccepts(pit(1, 2), pit(3, 2)), false},
      {"a point in time above bit 31", IdentifierAccepts(pit(1, 2), pit(1, 2 + (1ull << 32))), false},
      {"disks", IdentifierAccepts(creator.CreateDiskIdentifier(1ull << 40), creator.CreateDiskIdentifier(0)), false},
      {"computers", IdentifierAccepts(creator.CreateComputerIdentifier(5), creator.CreateComputerIdentifier(5)), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.accepted, c.expected) << c.name;
  // GetPitNumber gives just the low 32 bits, 2 for 2 + 2^32. Two different points in time can
  // share this number, so equality has to be decided on the full value, as the table above
  // requires.
  EXPECT_EQ(pit(1, 2 + (1ull << 32))->GetPitNumber(), 2u);
}

// ---------------------------------------------------------------- walks

struct Recorder : PartitionVisitor {
  std::vector<std::uint64_t> seen;
  // Zero stands for "do not stop", which works because the partitions in these walks have nonzero
  // identifiers.
  std::uint64_t stopAt = 0;
  std::uint32_t answer = 0;
  int resets = 0, finishes = 0;
  std::uint32_t Visit(const std::shared_ptr<partition_info>& p) override {
    // The partition is recorded before the answer is chosen, so the one that stops the walk is the
    // last entry of the list.
    seen.push_back(testkit::PartitionIdOf(p));
    return testkit::PartitionIdOf(p) == stopAt ? kVisitStop : answer;
  }
  void Reset() override { ++resets; }
  void Finish() override { ++finishes; }
};

TEST(PartitionWalks, StopsEverywhereAndReportsMissingPieces) {
  auto model = TwoDisks();
  // The second computer makes the stop meaningful at each level: stopping at 21 has to leave the
  // partitions of disk 2, the disks of computer 1 and the remaining computers, so neither 22 nor
  // 31 is seen.
  model->computers.push_back(FakeComputer{.id = 2, .disks = {FakeDisk{.number = 3, .partitions = {{.id = 31}}}}});
  auto workspace = testkit::MakeFakeWorkspace(model);
  const struct {
    const char* name;
    std::uint64_t stopAt;
    std::uint32_t answer;
    std::vector<std::uint64_t> seen;
  } cases[] = {
      {"stop on the first partition of the second disk", 21, 0, {11, 12, 21}},
      {"answers other than 1 go on", 0, 7, {11, 12, 21, 22, 31}},
      {"stop on the last", 31, 0, {11, 12, 21, 22, 31}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.stopAt = c.stopAt;
    r.answer = c.answer;
    // Being stopped by the visitor counts as success. Reset and Finish run once for the whole
    // walk, not once per disk or computer, and Finish runs after an early stop too.
    EXPECT_TRUE(Iterate(workspace, r, nullptr).IsOk());
    EXPECT_EQ(r.seen, c.seen);
    EXPECT_EQ(r.resets, 1);
    EXPECT_EQ(r.finishes, 1);
  }
  // A null workspace is refused before the walk starts, so neither Reset nor Finish is called. The
  // same recorder goes on to the null disk below, which is why its Finish count is then exactly 1.
  Recorder none;
  EXPECT_EQ(Iterate(nullptr, none, nullptr).GetCode(), Msg::Id::ZarnNoBiosNumber);
  EXPECT_TRUE(none.seen.empty());
  EXPECT_EQ(none.resets + none.finishes, 0);
  EXPECT_EQ(IterateDisk(nullptr, none).GetCode(), Msg::Id::ZarnNoBiosNumber);
  EXPECT_EQ(none.finishes, 1);  // a walk that started always finishes
}

// Stands in for the caller of a ready-made search: it notes each partition the search offers and
// gives a fixed answer. The answer 1 takes the partition and ends the search, 0 declines it. The
// inherited constructors let it pass on arguments such as the flag of the active-partition search.
template <typename Search>
struct Taker : Search {
  using Search::Search;
  std::vector<std::uint64_t> offered;
  std::uint32_t answer = 1;
  std::uint32_t OnFound(const std::shared_ptr<partition_info>& p) override {
    offered.push_back(testkit::PartitionIdOf(p));
    return answer;
  }
};

TEST(PartitionWalks, ReadyMadeSearches) {
  auto model = std::make_shared<FakeModel>();
  // The MBR disk comes first in the list but has the second BIOS number, so the order of the disks
  // and their BIOS order disagree.
  FakeDisk mbr{.number = 1, .biosNumber = 0x81};
  mbr.partitions = {{.id = 1, .kind = 10, .active = true}};
  FakeDisk gpt{.number = 2, .biosNumber = 0x80, .style = kStyleGpt};
  // Each partition here fails or passes one rule: 2 is active but FAT32 on GPT, 3 has a GUID but
  // type 0xBC, 4 has type 0xEF but no GUID, 5 has both, and 6 is known by its type GUID alone.
  gpt.partitions = {{.id = 2, .kind = 15, .active = true},
                    {.id = 3, .kind = 15, .typeByte = 0xBC, .guid = kGuidA},
                    {.id = 4, .kind = 15, .typeByte = 0xEF},
                    {.id = 5, .kind = 15, .typeByte = 0xEF, .guid = kGuidB},
                    {.id = 6, .typeGuid = kBiosBootPartitionType}};
  model->computers = {FakeComputer{.id = 1, .disks = {mbr, gpt}}};
  auto computer = FirstComputer(testkit::MakeFakeWorkspace(model));

  // An active FAT32 on GPT never; active NTFS on BIOS disk 0x81 only when the
  // first BIOS disk is not required.
  for (const bool requireFirst : {false, true}) {
    // When the first BIOS disk is required, partition 1 drops out because its disk is 0x81, and
    // partition 2 on disk 0x80 is FAT32 on GPT. Nothing is left, so the walk itself succeeds while
    // GetResult reports ZarnNotFound.
    Taker<FindActiveFatOrNtfsPartition> active(requireFirst);
    EXPECT_TRUE(IterateComputer(computer, active).IsOk());
    EXPECT_EQ(active.offered, (requireFirst ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{1}));
    EXPECT_EQ(active.GetResult().GetCode(), requireFirst ? Msg::Id::ZarnNotFound : 0u);
  }
  // Type 0xBC never; type 0xEF without a GUID not; 0xEF with one at once.
  Taker<FindEfiSystemPartitionFunctor> esp;
  // Before a walk the result is already "not found"; it turns to success once an offered partition
  // is taken.
  EXPECT_EQ(esp.GetResult().GetCode(), Msg::Id::ZarnNotFound);
  EXPECT_TRUE(IterateComputer(computer, esp).IsOk());
  EXPECT_EQ(esp.offered, std::vector<std::uint64_t>{5});
  EXPECT_TRUE(esp.GetResult().IsOk());
  Taker<FindBiosBootPartitionFunctor> biosBoot;
  EXPECT_TRUE(IterateComputer(computer, biosBoot).IsOk());
  EXPECT_EQ(biosBoot.offered, std::vector<std::uint64_t>{6});

  // Without a type-0xEF partition, FAT partitions with a GUID are offered in
  // Finish in the order met, until one is taken.
  model->computers[0].disks[1].partitions = {{.id = 7, .kind = 15, .guid = kGuidA},
                                             {.id = 8, .kind = 14, .guid = kGuidB}};
  // Answering 1 takes partition 7, so 8 is not offered. Answering 0 declines 7 and the search goes
  // on to 8. The computer fetched earlier is reused, since it sees the partitions just put into
  // the model.
  for (const std::uint32_t answer : {1u, 0u}) {
    Taker<FindEfiSystemPartitionFunctor> later;
    later.answer = answer;
    EXPECT_TRUE(IterateComputer(computer, later).IsOk());
    EXPECT_EQ(later.offered, (answer == 1 ? std::vector<std::uint64_t>{7} : std::vector<std::uint64_t>{7, 8}));
  }
}

// ---------------------------------------------------------------- wrappers

struct CountingCreator : WrapperObjectCreator {
  // Counts calls of the three overrides. Each of them then calls the base version by its qualified
  // name, so wrapping works as usual and the call does not come back to the override.
  int made = 0;
  std::shared_ptr<disk_info> WrapDisk(const std::shared_ptr<disk_info>& d) override {
    ++made;
    return WrapperObjectCreator::WrapDisk(d);
  }
  std::shared_ptr<computer_info> WrapComputer(const std::shared_ptr<computer_info>& c) override {
    ++made;
    return WrapperObjectCreator::WrapComputer(c);
  }
  std::shared_ptr<partition_info> WrapPartition(const std::shared_ptr<partition_info>& p) override {
    ++made;
    return WrapperObjectCreator::WrapPartition(p);
  }
};

TEST(ModelWrappers, WrapEveryStepOrNone) {
  auto model = TwoDisks();
  // Wrappers made later still call back into this object to wrap what they hand out, so it is
  // declared before them and outlives them.
  CountingCreator creator;
  auto wrapped = creator.WrapComputersWorkspace(testkit::MakeFakeWorkspace(model));
  auto computer = FirstComputer(wrapped);
  ASSERT_NE(dynamic_cast<ComputerInfoWrapper*>(computer.get()), nullptr);
  auto disk = computer->GetDisks()->Get();
  ASSERT_NE(dynamic_cast<DiskInfoWrapper*>(disk.get()), nullptr);
  auto partition = disk->GetPartitionByStart(3048);
  ASSERT_NE(dynamic_cast<PartitionInfoWrapper*>(partition.get()), nullptr);
  // Going back up from a partition has to give wrapped objects as well; otherwise a caller could
  // leave the wrapped model through GetDisk or GetComputer.
  EXPECT_NE(dynamic_cast<DiskInfoWrapper*>(partition->GetDisk().get()), nullptr);
  EXPECT_NE(dynamic_cast<ComputerInfoWrapper*>(partition->GetDisk()->GetComputer().get()), nullptr);
  EXPECT_EQ(testkit::PartitionIdOf(partition), 12u);  // identifiers pass unchanged
  // The steps above account for six calls: the computer, the disk, the partition, its disk twice
  // and that disk's computer. The check is a lower bound, so further wrapping inside a step is
  // allowed.
  EXPECT_GE(creator.made, 6);
  // A search that finds nothing: the underlying error and no partition.
  std::shared_ptr<partition_info> none;
  // A null result must stay null. A wrapper put around it would look like a partition that was
  // found.
  EXPECT_EQ(computer->GetPartitionByDir(u"C:\\x", none).GetCode(), Msg::Id::ZarnNotFound);
  EXPECT_EQ(none, nullptr);

  // This creator hands objects through unwrapped, which is checked at two levels: the computer and
  // a disk reached from it.
  SimpleWrapperObjectCreator plain;
  auto same = FirstComputer(plain.WrapComputersWorkspace(testkit::MakeFakeWorkspace(model)));
  EXPECT_EQ(dynamic_cast<ComputerInfoWrapper*>(same.get()), nullptr);
  EXPECT_EQ(dynamic_cast<DiskInfoWrapper*>(same->GetDisks()->Get().get()), nullptr);
}

TEST(ModelWrappers, DiskSlicesSplitAnArchiveByPointInTime) {
  auto model = std::make_shared<FakeModel>();
  FakeComputer archive{.id = 5, .archive = true};
  // Disks 1 and 3 share a point in time but are not neighbours, so a slice has to skip over disk
  // 2. Disk 4 has no point in time given and appears in neither slice.
  archive.disks = {FakeDisk{.number = 1, .pit = 1}, FakeDisk{.number = 2, .pit = 2}, FakeDisk{.number = 3, .pit = 1},
                   FakeDisk{.number = 4}};
  model->computers = {archive};
  auto computer = FirstComputer(testkit::MakeFakeWorkspace(model));
  auto& creator = da1_object_creator::Instance();
  EXPECT_EQ(DiskNumbers(computer->GetDisks(creator.CreatePitIdentifier(5, 1))), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(DiskNumbers(computer->GetDisks(creator.CreatePitIdentifier(5, 2))), (std::vector<std::uint64_t>{2}));
  // An unknown point in time gives an iterator that is not null but invalid from the start, and
  // Get on it returns null.
  auto none = computer->GetDisks(creator.CreatePitIdentifier(5, 9));
  EXPECT_FALSE(none->IsValid());
  EXPECT_EQ(none->Get(), nullptr);
}

// ---------------------------------------------------------------- lookups

TEST(ModelLookups, ByIdentity) {
  auto model = std::make_shared<FakeModel>();
  // This disk is given neither a BIOS number nor a GUID, which makes it the answer when a lookup
  // asks for 0 or for the zero GUID.
  FakeDisk mbr{.number = 1, .signature = 0x1234};
  // Partition 1 is found by "sdb1", the part after the prefix. Partition 2 has nothing after
  // "/dev/", so its alternative name is used in its place.
  mbr.partitions = {{.id = 1, .number = 1, .label = u"DATA", .deviceName = u"/dev/sdb1"},
                    {.id = 2, .number = 2, .deviceName = u"/dev/", .alternativeName = u"vol2"}};
  FakeDisk gpt{.number = 2, .biosNumber = 0x80, .style = kStyleGpt, .guid = kGuidA};
  gpt.partitions = {{.id = 3, .guid = kGuidB}};
  model->computers = {FakeComputer{.id = 1, .disks = {mbr, gpt}}};
  const ComputerRef ref{FirstComputer(testkit::MakeFakeWorkspace(model)), nullptr};

  // The lookups in the table share these two outputs and overwrite them in turn, so after the
  // table they show just the last disk lookup and the last partition lookup.
  std::shared_ptr<disk_info> disk;
  std::shared_ptr<partition_info> partition;
  const struct {
    const char* name;
    Common::Error error;
    std::uint64_t found;  // disk number or partition id; 0: none
    bool isDisk;
  } cases[] = {
      {"BIOS number 0: the first disk without one", GetDiskByBiosNumber(ref, 0, disk), 1, true},
      {"BIOS number 0x80", GetDiskByBiosNumber(ref, 0x80, disk), 2, true},
      {"zero disk GUID: the first disk without one", GetDiskByGuid(ref, Guid{}, disk), 1, true},
      {"disk GUID", GetDiskByGuid(ref, kGuidA, disk), 2, true},
      {"signature", GetDiskByNtSerial(ref, 0x1234, disk), 1, true},
      {"no such signature", GetDiskByNtSerial(ref, 0x9999, disk), 0, true},
      {"zero partition GUID never", GetPartitionByGuid(ref, Guid{}, partition), 0, false},
      {"partition GUID", GetPartitionByGuid(ref, kGuidB, partition), 3, false},
      {"device name after /dev/", GetPartitionByDeviceName(ref, "sdb1", partition), 1, false},
      {"not with /dev/", GetPartitionByDeviceName(ref, "/dev/sdb1", partition), 0, false},
      {"exactly /dev/ gives the system name", GetPartitionByDeviceName(ref, "vol2", partition), 2, false},
      {"label with its case", GetPartitionByFSLabel(ref, u"DATA", partition), 1, false},
      {"label of another case", GetPartitionByFSLabel(ref, u"data", partition), 0, false},
  };
  // Each lookup ran in the table; their errors and the last outputs are
  // checked by looking up again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A zero in found expects ZarnNoMatch, any other number expects code 0.
    EXPECT_EQ(c.error.GetCode(), c.found ? 0u : Msg::Id::ZarnNoMatch);
  }
  EXPECT_EQ(GetDiskByBiosNumber(ref, 0x80, disk).GetCode(), 0u);
  EXPECT_EQ(testkit::DiskNumberOf(disk), 2u);
  // The output still holds disk 2 from the lookup before, so the null check after this call proves
  // that it was cleared.
  EXPECT_EQ(GetDiskByNtSerial(ref, 0x9999, disk).GetCode(), Msg::Id::ZarnNoMatch);
  EXPECT_EQ(disk, nullptr);  // cleared on failure
  EXPECT_EQ(GetPartitionByDeviceName(ref, "vol2", partition).GetCode(), 0u);
  EXPECT_EQ(testkit::PartitionIdOf(partition), 2u);
  // An empty filter list matches nothing. A caller that wants all computers has to handle the
  // empty list before asking.
  EXPECT_FALSE(MatchesAnyIdentifierFilter(ref.computer, {}));
  EXPECT_TRUE(MatchesAnyIdentifierFilter(ref.computer, {da1_object_creator::Instance().CreateComputerIdentifier(1)}));
  EXPECT_EQ(testkit::PartitionIdOf(FindPartitionByNumber(FindDiskByNumber(ref, 1), 2)), 2u);
}

TEST(ModelLookups, LinuxNames) {
  // SATA disks are named by the rank of their interface address among the
  // computer's disks; ATA disks by the address itself; bus 19 and up not.
  auto model = std::make_shared<FakeModel>();
  // On the first computer disks 2 and 3 have equal, lower addresses than disk 1. Equal addresses
  // share a rank, so both become "sda" and disk 1, though first in the list, becomes "sdb". On the
  // second computer bus number 1 and target 1 lead to the fourth letter, "hdd".
  model->computers = {
      FakeComputer{.id = 1,
                   .disks = {FakeDisk{.number = 1, .bus = 11, .host = 1}, FakeDisk{.number = 2, .bus = 11},
                             FakeDisk{.number = 3, .bus = 11}}},
      FakeComputer{.id = 2,
                   .disks = {FakeDisk{.number = 4, .bus = 3, .host = 0, .busNumber = 1, .target = 1,
                                      .partitions = {{.id = 40, .number = 2}, {.id = 41, .number = 0}}},
                             FakeDisk{.number = 5, .bus = 19}}}};
  auto workspace = testkit::MakeFakeWorkspace(model);
  // The recorder has to exist before the first name is asked for, because the trace lines are
  // written while the names are worked out.
  testkit::TraceRecorder trace;
  std::vector<std::string> names;
  // Names are collected in model order, disks 1 to 5, which is the order of the expected list
  // below.
  for (auto c = workspace->GetComputers(); c->IsValid(); c->Next()) {
    for (auto it = c->Get()->GetDisks(); it->IsValid(); it->Next()) names.push_back(GetLinuxDiskName(it->Get()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"sdb", "sda", "sda", "hdd", ""}));
  EXPECT_EQ(trace.lines.size(), 4u);  // bus 19 writes no line
  EXPECT_EQ(trace.lines.front().text, u"The Linux device name may be 'sdb'.");
  auto ata = FindDiskInWorkspace(workspace, da1_object_creator::Instance().CreateDiskIdentifier(4));
  // Neither partition of this disk is given a start, so the lookup at 0 returns the first,
  // partition 40, whose number 2 becomes the suffix.
  EXPECT_EQ(GetLinuxPartitionName(ata->GetPartitionByStart(0)), "hdd2");
  EXPECT_EQ(trace.lines.back().text, u"The Linux device name may be 'hdd2'.");
  // Partition 41 has number 0 and so gets no Linux name. It is fetched by identifier because a
  // lookup by start would return partition 40.
  EXPECT_EQ(GetLinuxPartitionName(FindPartitionOnDisk(ata, da1_object_creator::Instance().CreatePartitionIdentifier(41))),
            "");
}

// ---------------------------------------------------------------- offline snapshot

TEST(OfflineModel, KeepsTheLayoutItWasMadeFrom) {
  auto model = TwoDisks();
  model->computers[0].disks[0].signature = 0xABCD;
  FakeComputer archive{.id = 2, .local = false, .archive = true, .firmwareError = 0x12F000E};
  archive.disks = {FakeDisk{.number = 7, .signature = 0x77, .pit = 1}, FakeDisk{.number = 8, .pit = 2}};
  model->computers.push_back(archive);
  auto source = testkit::MakeFakeWorkspace(model);
  auto& creator = da1_object_creator::Instance();
  // The computers to keep must be listed one by one; the empty list below yields no computer, not
  // even the local one.
  const ComputerIdentifiers both = {creator.CreateComputerIdentifier(1), creator.CreateComputerIdentifier(2)};

  // No computer asked for: an empty snapshot.
  auto empty = CreateOfflineWorkspace(source, {}, {});
  EXPECT_FALSE(empty->GetComputers()->IsValid());
  EXPECT_EQ(empty->GetLocalComputer(), nullptr);

  // Set just before the snapshot and put back to 0 right after it, so that the 1 read later can
  // have come from nowhere but the snapshot.
  model->computers[0].disks[0].partitions[1].index = 1;
  auto snapshot = CreateOfflineWorkspace(source, both, {creator.CreatePitIdentifier(2, 1)});
  // The source moves on; the snapshot does not.
  model->computers[0].disks[0].partitions[1].start = 9000;
  model->computers[0].disks[0].partitions[1].index = 0;
  model->computers[0].disks[0].partitions[1].label = u"NEW";
  // Found by identifier although the source has changed since: identifiers are kept in the
  // snapshot, and so a partition of the live model can be matched with its earlier state.
  auto before = FindPartitionInWorkspace(snapshot, creator.CreatePartitionIdentifier(12));
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->GetStart(), 3048u);
  EXPECT_EQ(before->GetNumber(2), 2u);
  EXPECT_EQ(before->GetNumber(3), 0u);
  EXPECT_EQ(before->GetIndex(), 1u);  // a firmware entry's number of an MBR partition
  EXPECT_EQ(before->OpenRootDirectory(false), nullptr);
  // Setting a label offline reports success but changes nothing. The empty label read next shows
  // neither this "X" nor the "NEW" given to the source.
  EXPECT_TRUE(before->SetLabel(u"X").IsOk());
  EXPECT_EQ(before->GetLabel(), u"");  // the NTFS partition had no label
  // The snapshot holds the layout and not the contents: sector reads are refused, just as the root
  // directory above could not be opened.
  EXPECT_EQ(before->IoOp(kModelRead, 0, nullptr, 1).GetCode(), Msg::Id::ZarnUnsupported);
  EXPECT_EQ(before->GetDisk()->GetNtSignature(), 0xABCDu);
  EXPECT_EQ(GetLinuxDiskName(before->GetDisk()), "sda");  // no interface address offline

  std::vector<std::uint64_t> archiveDisks;
  std::shared_ptr<computer_info> offlineArchive;
  // The archive is picked by its own flag instead of its position, so the test does not depend on
  // the order of computers in the snapshot.
  for (auto it = snapshot->GetComputers(); it->IsValid(); it->Next()) {
    auto c = it->Get();
    EXPECT_TRUE(c->IsOffline());
    if (c->IsArchive()) offlineArchive = c;
  }
  ASSERT_NE(offlineArchive, nullptr);
  // Only the asked point in time of the archive; its signature is asked of
  // the source at the call.
  EXPECT_EQ(DiskNumbers(offlineArchive->GetDisks()), std::vector<std::uint64_t>{7});
  // Changed after the snapshot was made, and the new value is expected. For this one property an
  // archive disk still depends on the source model.
  model->computers[1].disks[0].signature = 0x78;
  EXPECT_EQ(offlineArchive->GetDisks()->Get()->GetNtSignature(), 0x78u);
  // An error the source gives for the firmware type is kept and returned with its code unchanged,
  // so a caller can tell it from a type that was read.
  std::uint32_t type = 0;
  EXPECT_EQ(offlineArchive->GetFirmwareType(type).GetCode(), 0x12F000Eu);
  std::shared_ptr<partition_info> partition;
  std::shared_ptr<disk_info> disk;
  EXPECT_EQ(offlineArchive->ResolveStrid(u"x", partition, disk).GetCode(), Msg::Id::ZarnUnsupported);

  // A point-in-time list does not filter a computer that is no archive.
  auto local = CreateOfflineWorkspace(source, both, {creator.CreatePitIdentifier(2, 2)})->GetLocalComputer();
  // The list names a point in time of computer 2 alone. Computer 1 must still be there with both
  // its disks, although nothing in the list refers to it.
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(DiskNumbers(local->GetDisks()), (std::vector<std::uint64_t>{1, 2}));
  // The snapshot outlives its workspace object.
  snapshot.reset();
  // Walks up from a partition fetched before the reset, so the partition, its disk and its
  // computer must not rely on the workspace pointer being held by the caller.
  EXPECT_EQ(before->GetDisk()->GetComputer()->IsLocal(), true);
}

}  // namespace
