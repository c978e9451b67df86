// The holders of dynamic volumes after the classic refresh with the engine
// (the hooked and the native volume refresh, MBR and GPT groups): one
// LdmHolder per volume on the easy-volume disk named by its GUID, one
// free-space holder per group; each holder's handler reads and writes the
// volume as the RAID reference lays it out and counts its writes; a second
// refresh keeps holders and ids. The mirror test and the free-space rules.
#include <gtest/gtest.h>

#include <cctype>

#include "core/fdisk/disk_ev.h"
#include "core/fdisk/vollocat.h"
#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/old_fdisk/bridges.h"
#include "core/fdisk/ver2c/old_fdisk/hooked_vol_handler.h"
#include "core/fdisk/ver2c/old_fdisk/ldm_holders.h"
#include "core/fdisk/ver2c/old_fdisk/tests/classic_ldm_fixture.h"
#include "core/include/fdisk/ver2c/guid.h"

namespace {

using Fdisk::Old::LdmFreeSpace;
using Fdisk::Old::LdmHolder;

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct Shown {
  std::map<std::string, LdmHolder*> volumes;  // by the name of their easy-volume disk
  std::vector<LdmFreeSpace*> free;
};

Shown ShownHolders(da_computer& computer) {
  Shown shown;
  for (stddisk* d : testkit::DisksOf(computer)) {
    auto* easy = dynamic_cast<disk_easy_vol*>(d);
    if (!easy) continue;
    for (holder* h = easy->CurrentHolders().first; h; h = h->Next()) {
      if (auto* v = dynamic_cast<LdmHolder*>(h)) shown.volumes[easy->GetEasyVolumeName()] = v;
      if (auto* f = dynamic_cast<LdmFreeSpace*>(h)) shown.free.push_back(f);
    }
  }
  return shown;
}

// {tables are GPT, the native volume refresh}
class LdmHolders : public oldtest::ClassicLdmTest, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(LdmHolders, OneHolderPerVolumeReadAndWrittenAsTheReferenceLaysItOut) {
  const auto [gpt, native] = GetParam();
  if (native) computer_.SetOptions(computer_.Options() | kOptNativeVolumeRefresher);
  Load(oldtest::EveryKindPlan(gpt));

  const testkit::LdmTool tool(set_.images);
  Shown shown = ShownHolders(computer_);
  ASSERT_EQ(shown.volumes.size(), 5u);
  std::map<std::string, LdmHolder*> byName;
  const auto group = tool.Show({"diskgroup", set_.groupGuid});
  for (const auto& name : group["volumes"]) {
    const auto v = tool.Show({"volume", set_.groupGuid, name.get<std::string>()});
    const std::string guid = Upper(v["guid"].get<std::string>());
    ASSERT_TRUE(shown.volumes.count(guid)) << "an easy-volume disk named " << guid;
    LdmHolder* h = shown.volumes.at(guid);
    EXPECT_EQ(h->Kind(), 7u);
    EXPECT_EQ(h->SectorCount(), v["size"].get<std::uint64_t>());
    EXPECT_TRUE(h->IsDynamicVolume());
    byName[name.get<std::string>()] = h;
  }
  // One free-space holder for the group: each disk's free extent behind its volumes.
  ASSERT_EQ(shown.free.size(), 1u);
  EXPECT_EQ(shown.free[0]->GetLocations().size(), 3u);
  std::uint64_t free = 0;
  for (const HolderLocation& e : shown.free[0]->GetLocations()) free += e.sectorCount;
  EXPECT_EQ(shown.free[0]->TotalSectors(), free);

  std::map<std::string, std::uint32_t> ids;
  std::uint32_t seed = 11;
  for (const testkit::LdmReferenceVolume& v : testkit::EveryKindLdmReference(set_)) {
    SCOPED_TRACE(v.name);
    LdmHolder* h = byName.at(v.name);
    ids[v.name] = h->GetId();
    vol_handler* handler = h->VolHandler();
    ASSERT_NE(handler, nullptr);
    ASSERT_NE(dynamic_cast<HookedVolHandler*>(handler), nullptr);
    EXPECT_EQ(handler->LockState(), 0u) << "an opened handler gives up the lock it was made with";
    const std::uint64_t sectors = h->SectorCount();
    EXPECT_EQ(handler->GetSize(), sectors - 1);

    // What the reference writes, the handler reads, and reading counts nothing.
    testkit::RaidReference reference(v.geometry);
    const auto noise = testkit::NoiseBytes(sectors * 512, seed++);
    const auto file = dir_ / (v.name + ".in");
    testkit::WriteFile(file, noise.data(), noise.size());
    reference.Split(file, v.columns);
    EXPECT_TRUE(oldtest::ReadSectors(*handler, 0, sectors) == noise);
    std::uint64_t writes = 1;
    ASSERT_TRUE(handler->VolGetWriteCounter(writes).IsOk());
    EXPECT_EQ(writes, 0u);

    // What the handler writes (two operations), the reference reads.
    auto next = testkit::NoiseBytes(sectors * 512, seed++);
    ASSERT_TRUE(handler->IoOp(Fdisk::kIoWrite, 0, next.data(), sectors / 2).IsOk());
    ASSERT_TRUE(handler->IoOp(Fdisk::kIoWrite, sectors / 2, next.data() + sectors / 2 * 512, sectors - sectors / 2)
                    .IsOk());
    ASSERT_TRUE(handler->VolGetWriteCounter(writes).IsOk());
    EXPECT_EQ(writes, 2u);
    const auto joined = dir_ / (v.name + ".out");
    reference.Join(joined, sectors, v.columns);
    EXPECT_TRUE(testkit::ReadFile(joined) == next);
  }

  // A second refresh finds the same volumes: the holders keep their ids.
  computer_.OnDisksChanged();
  RefreshDisks(&computer_, 0x10);
  shown = ShownHolders(computer_);
  ASSERT_EQ(shown.volumes.size(), 5u);
  EXPECT_EQ(shown.free.size(), 1u);
  for (const auto& [guid, h] : shown.volumes) {
    EXPECT_NE(h->VolHandler(), nullptr);
    bool known = false;
    for (const auto& [name, id] : ids) known = known || id == h->GetId();
    EXPECT_TRUE(known) << guid << " id " << h->GetId();
  }
}

INSTANTIATE_TEST_SUITE_P(Refresh, LdmHolders, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "gpt" : "mbr") +
                                  (std::get<1>(info.param) ? "_native" : "_hooked");
                         });

using ClassicLdm = oldtest::ClassicLdmTest;

// A transfer that does not lie wholly inside a volume is refused whole by
// its holder's handler, whether the volume is one extent of a member disk
// or composed: nothing of the volume or of its neighbours on the disks
// changes, the write counter stays, and the refusal carries the code that
// keeps the sector-by-sector recovery from writing the part inside.
TEST_F(ClassicLdm, TransfersOutsideTheVolumeAreRefusedWhole) {
  Load(oldtest::EveryKindPlan(false));
  const Shown shown = ShownHolders(computer_);
  ASSERT_EQ(shown.volumes.size(), 5u);
  std::vector<std::vector<std::uint8_t>> images;
  for (const auto& image : set_.images) images.push_back(testkit::ReadFile(image));
  constexpr std::uint64_t kAll = ~std::uint64_t{0};
  struct Case {
    std::uint32_t op;
    std::uint64_t first;
    std::uint64_t count;
  };
  for (const auto& [guid, h] : shown.volumes) {
    vol_handler* handler = h->VolHandler();
    ASSERT_NE(handler, nullptr) << guid;
    const std::uint64_t n = h->SectorCount();
    const Case cases[] = {
        {Fdisk::kIoWrite, n - 1, 4},  // the last sector and three behind the volume
        {Fdisk::kIoWrite, n, 1},      // the first sector behind the volume
        {Fdisk::kIoRead, n, 1},
        {Fdisk::kIoRead, n - 2, 3},
        {Fdisk::kIoWrite, 1, n},      // the whole size, one sector late
        {Fdisk::kIoWrite, 1, kAll},   // a count that wraps when added
        {Fdisk::kIoWrite, kAll, 1},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << guid << " op " << c.op << " at " << c.first << " count " << c.count);
      // A buffer for every sector that lies inside: what a faulty device writes.
      std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(c.count, n) * 512, 0xAB);
      const Common::Error error = handler->IoOp(c.op, c.first, buffer.data(), c.count);
      ASSERT_TRUE(error.HasError());
      EXPECT_EQ(error.GetCode(), 0x100172u);
      EXPECT_FALSE(error.FindCode(0x860019).IsEmpty());
      std::uint64_t writes = 1;
      ASSERT_TRUE(handler->VolGetWriteCounter(writes).IsOk());
      EXPECT_EQ(writes, 0u);
    }
  }
  for (std::size_t i = 0; i < images.size(); ++i) EXPECT_TRUE(testkit::ReadFile(set_.images[i]) == images[i]) << i;

  // The volume's own last sector stays writable.
  for (const auto& [guid, h] : shown.volumes) {
    std::vector<std::uint8_t> one(512, 0xCD);
    EXPECT_TRUE(h->VolHandler()->IoOp(Fdisk::kIoWrite, h->SectorCount() - 1, one.data(), 1).IsOk()) << guid;
    EXPECT_TRUE(oldtest::ReadSectors(*h->VolHandler(), h->SectorCount() - 1, 1) == one) << guid;
  }
}

// A mirror of one-extent plexes is a place for a boot sector on both sides;
// a mirror of two-extent plexes, a RAID-5 volume and no holder are not.
TEST_F(ClassicLdm, MirrorTest) {
  auto plan = oldtest::EveryKindPlan(false);
  const auto sd = [](int disk, std::uint64_t start, std::uint64_t size, std::uint64_t off) {
    return testkit::LdmSubdiskPlan{disk, start, size, off, -1};
  };
  plan.volumes.push_back({.name = "Volume6", .size = 2048,
                          .plexes = {{.layout = 2, .subdisks = {sd(0, 8192, 1024, 0), sd(1, 8192, 1024, 1024)}},
                                     {.layout = 2, .subdisks = {sd(2, 8192, 1024, 0), sd(0, 9216, 1024, 1024)}}}});
  Load(plan);
  std::map<std::uint64_t, LdmHolder*> bySize;
  const testkit::LdmTool tool(set_.images);
  std::map<std::string, LdmHolder*> byName;
  const Shown shown = ShownHolders(computer_);
  const auto group = tool.Show({"diskgroup", set_.groupGuid});
  for (const auto& name : group["volumes"]) {
    const auto v = tool.Show({"volume", set_.groupGuid, name.get<std::string>()});
    byName[name.get<std::string>()] = shown.volumes.at(Upper(v["guid"].get<std::string>()));
  }
  struct Case {
    const char* name;
    bool mirror;
  };
  for (const Case c : {Case{"Volume4", true}, Case{"Volume6", false}, Case{"Volume5", false}, Case{"Volume2", false}}) {
    bool mirror = !c.mirror;
    EXPECT_TRUE(Fdisk::Old::IsLdmMirror(byName.at(c.name), mirror).IsOk()) << c.name;
    EXPECT_EQ(mirror, c.mirror) << c.name;
  }
  bool mirror = true;
  EXPECT_EQ(Fdisk::Old::IsLdmMirror(nullptr, mirror).GetCode(), 0x100159u);
  EXPECT_FALSE(mirror);

  // Both sides of the mirror are places for a boot sector; without a holder
  // the volume's type cannot be told.
  auto* local = new local_computer;
  LdmHolder* mirrorHolder = byName.at("Volume4");
  const std::vector<HolderLocation> sides(mirrorHolder->GetLocations().begin(), mirrorHolder->GetLocations().end());
  ASSERT_EQ(sides.size(), 2u);
  std::vector<PhysLocation> phys;
  ASSERT_TRUE(GetVolPhysLocationsByVolLocs(local, mirrorHolder, sides.data(), sides.size(), nullptr, phys).IsOk());
  ASSERT_EQ(phys.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(phys[i].disk->GetDiskNumber(), sides[i].diskNumber);
    EXPECT_EQ(phys[i].firstSector, sides[i].firstSector);
    EXPECT_EQ(phys[i].sectorCount, 2048u);
  }
  EXPECT_EQ(GetVolPhysLocationsByVolLocs(local, nullptr, sides.data(), sides.size(), nullptr, phys).GetCode(),
            0x100159u);
  local->Release();
}

// Taking a volume's holder out of the classic model without bit 0 leaves
// the volume on the disks: the images stay as they were and ldmtool still
// lists it; the holder's sectors join the group's free-space holder.
TEST_F(ClassicLdm, RemovingAHolderWithoutBit0LeavesTheVolume) {
  Load(oldtest::EveryKindPlan(false));
  const testkit::LdmTool tool(set_.images);
  const auto group = tool.Show({"diskgroup", set_.groupGuid});
  const auto v = tool.Show({"volume", set_.groupGuid, "Volume1"});
  Shown shown = ShownHolders(computer_);
  LdmHolder* volume = shown.volumes.at(Upper(v["guid"].get<std::string>()));
  ASSERT_EQ(shown.free.size(), 1u);
  const std::uint64_t freeBefore = shown.free[0]->TotalSectors();
  std::vector<std::vector<std::uint8_t>> images;
  for (const auto& image : set_.images) images.push_back(testkit::ReadFile(image));
  const std::uint32_t id = volume->GetId();
  vol_handler* handler = volume->VolHandler();

  HolderInfoRecord record;
  ASSERT_TRUE(volume->Remove(0, &record));
  EXPECT_EQ(record.id, id);
  EXPECT_EQ(record.volume, handler);
  shown = ShownHolders(computer_);
  EXPECT_EQ(shown.volumes.size(), 4u);
  ASSERT_EQ(shown.free.size(), 1u);
  EXPECT_EQ(shown.free[0]->TotalSectors(), freeBefore + 2048);
  for (std::size_t i = 0; i < images.size(); ++i) EXPECT_TRUE(testkit::ReadFile(set_.images[i]) == images[i]) << i;
  EXPECT_EQ(tool.Show({"diskgroup", set_.groupGuid})["volumes"], group["volumes"]);
}

// Free extents longer than 1 MiB are offered, one of exactly 1 MiB is not;
// the group's total counts every extent; a second location of the group
// joins the same holder.
TEST_F(ClassicLdm, FreeSpaceHolderListsExtentsLongerThanOneMiB) {
  Load(oldtest::EveryKindPlan(false));
  disk_easy_vol* easy = FindOrAddEasyVolumeDisk(&computer_, "free-space-test", 0x10);
  ASSERT_NE(easy, nullptr);
  const GuidBytes group{1, 2, 3};
  Fdisk::Old::AddLdmFreeSpaceHolder(easy, group, {{1, 0, 100, 2048}, {2, 0, 100, 2049}}, 4097);
  Fdisk::Old::AddLdmFreeSpaceHolder(easy, group, {{3, 0, 500, 4096}}, 4096);
  Fdisk::Old::AddLdmFreeSpaceHolder(easy, GuidBytes{9}, {{3, 0, 9000, 5000}}, 5000);
  std::vector<LdmFreeSpace*> free;
  for (holder* h = easy->CurrentHolders().first; h; h = h->Next())
    if (auto* f = dynamic_cast<LdmFreeSpace*>(h)) free.push_back(f);
  ASSERT_EQ(free.size(), 2u);
  EXPECT_EQ(free[0]->GroupGuid(), group);
  EXPECT_EQ(std::vector<HolderLocation>(free[0]->GetLocations().begin(), free[0]->GetLocations().end()),
            (std::vector<HolderLocation>{{2, 0, 100, 2049}, {3, 0, 500, 4096}}));
  EXPECT_EQ(free[0]->TotalSectors(), 4097u + 4096u);
  EXPECT_EQ(free[0]->GetExtraGuid(), group);
}

}  // namespace
