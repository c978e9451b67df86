// The façade over the local computer of image drives: the walk of the main
// function, string identities and the sorted holder list, checked against
// what sfdisk, sgdisk and fdisk read from the same images.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/da_api/da_api.h"
#include "core/da_api/errors.h"
#include "core/da_api/holder_query.h"
#include "core/da_api/layout.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/context.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/parttypes.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/stage.h"
#include "core/resizer/generic/operation.h"
#include "testing/facade_walk.h"
#include "testing/fdisk_images.h"
#include "testing/images.h"

namespace {

using namespace DaProp;

std::uint64_t Get(std::uint32_t n) { return DaGetProperty(n); }
std::uint64_t Set(std::uint32_t n, std::uint64_t v) { return DaSetProperty(n, v); }
std::vector<testkit::WalkedDisk> Walk() { return testkit::WalkUsbDisksByNumbers(Get, Set); }

// Takes over a text the façade allocated for the caller.
std::u16string TakeText(std::uint64_t address) {
  auto* p = reinterpret_cast<char16_t*>(static_cast<std::uintptr_t>(address));
  if (!p) return {};
  std::u16string text(p);
  delete[] p;
  return text;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::uint64_t AddressOf(const std::u16string& s) { return reinterpret_cast<std::uintptr_t>(s.c_str()); }

// A GUID's on-disk bytes as the StrID's hex field: four little-endian words.
std::string GuidField(const std::string& text) {
  const auto guid = ParseGuidText(text);
  EXPECT_TRUE(guid.has_value()) << text;
  std::string out;
  char word[9];
  for (int i = 0; i < 16; i += 4) {
    const std::uint32_t w = std::uint32_t{(*guid)[i]} | std::uint32_t{(*guid)[i + 1]} << 8 |
                            std::uint32_t{(*guid)[i + 2]} << 16 | std::uint32_t{(*guid)[i + 3]} << 24;
    std::snprintf(word, sizeof word, "%08X", w);
    out += word;
  }
  return out;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A partition as the walk saw it, or as the other tool lists it.
struct Extent {
  std::uint64_t first;
  std::uint64_t count;
  auto operator<=>(const Extent&) const = default;
};

std::vector<Extent> WalkedPartitions(const testkit::WalkedDisk& disk) {
  std::vector<Extent> out;
  for (const auto& e : disk.entries) {
    if (e.partition) out.push_back({e.first, e.count});
  }
  return out;
}

std::vector<Extent> Listed(const testkit::TableDump& dump) {
  std::vector<Extent> out;
  for (const auto& p : dump.partitions) out.push_back({p.start, p.size});
  return out;
}

class FacadeDrivesTest : public FacadeTest {
 protected:
  // Selects the partition that starts at `first` on the disk with `number`.
  std::uint64_t SelectAt(std::uint64_t diskNumber, std::uint64_t first) {
    Set(kCurDisk, diskNumber);
    Set(kHolder, 0);
    for (;;) {
      Set(kNextDisk, 0);
      if (Get(kHolder) == 0) return 0;
      if (Get(kIsPartition) && Get(kBegin) == first) return Get(kId);
    }
  }
};

// Command 19 makes a storage pool on the current computer's virtual stage,
// one record per call, and only there; the name is passed by address, or 0
// for none.
TEST_F(FacadeDrivesTest, CreatePoolAddsAPoolToTheComputersVirtualStage) {
  Drives("");
  Start();
  da_computer* computer = DaCurrentComputer(DaCtx());
  ASSERT_NE(computer, nullptr);
  const auto& pools = computer->GetVirtualStage()->Pools();
  const std::size_t before = pools.size();
  const std::u16string name = u"Backups";
  Set(kCreatePool, reinterpret_cast<std::uintptr_t>(name.c_str()));
  EXPECT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  Set(kCreatePool, reinterpret_cast<std::uintptr_t>(name.c_str()));
  ASSERT_EQ(pools.size(), before + 2);
  EXPECT_EQ(pools[before + 1]->Id(), pools[before]->Id() + 2);
  EXPECT_TRUE(computer->GetRealStage()->Pools().empty());
  // Without a name (a replay of the batch text, which keeps none) the pool
  // is made all the same.
  Set(kCreatePool, 0);
  EXPECT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  EXPECT_EQ(pools.size(), before + 3);
}

TEST_F(FacadeDrivesTest, TheMainWalkSeesOnlyUsbDisksWithThePartitionsOtherToolsList) {
  const auto mbr = dir_ / "mbr.img";
  const auto gpt = dir_ / "gpt.img";
  const auto mbr4k = dir_ / "mbr4k.img";
  const auto gpt4k = dir_ / "gpt4k.img";
  const auto sata = dir_ / "sata.img";
  testkit::MakeSampleUsbDisk(mbr, 64, 16, {{"A.TXT", "a"}});
  testkit::MakeSampleUsbDisk(gpt, 64, 16, {{"B.TXT", "b"}}, "CORVANE PX", true);
  testkit::MakeFdiskImage(mbr4k, 64 * testkit::kMiB, "o\nn\np\n1\n256\n+1023\nn\np\n2\n2048\n\nw\n", 4096);
  testkit::MakeFdiskImage(gpt4k, 64 * testkit::kMiB, "g\nn\n1\n256\n+1023\nn\n2\n4096\n+2047\nw\n", 4096);
  testkit::MakeSparseFile(sata, 32 * testkit::kMiB);
  testkit::WriteMbrTable(sata, {{2048, 8192, "7"}});
  Drives("image " + mbr.string() + " bus=usb\nimage " + sata.string() + " bus=sata\nimage " + gpt.string() +
         " bus=usb\nimage " + mbr4k.string() + " bus=usb sector=4096\nimage " + gpt4k.string() +
         " bus=usb sector=4096\n");
  Start();

  const std::vector<testkit::WalkedDisk> disks = Walk();
  ASSERT_EQ(disks.size(), 4u);
  EXPECT_EQ(WalkedPartitions(disks[0]), Listed(testkit::ReadTable(mbr)));
  EXPECT_EQ(WalkedPartitions(disks[1]), Listed(testkit::ReadTable(gpt)));
  EXPECT_EQ(WalkedPartitions(disks[2]), Listed(testkit::FdiskList(mbr4k, 4096)));
  EXPECT_EQ(WalkedPartitions(disks[3]), Listed(testkit::FdiskList(gpt4k, 4096)));
  const std::uint64_t sizes[] = {512, 512, 4096, 4096};
  for (std::size_t i = 0; i < disks.size(); ++i) {
    EXPECT_EQ(disks[i].sectorSize, sizes[i]);
    for (const auto& e : disks[i].entries) {
      // Gaps and only gaps read 344 = 0; they lie outside every partition.
      if (e.partition) {
        EXPECT_NE(e.id, 0u);
        continue;
      }
      EXPECT_EQ(e.id, 0u);
      for (const Extent& p : WalkedPartitions(disks[i])) {
        EXPECT_TRUE(e.first + e.count <= p.first || p.first + p.count <= e.first) << "gap over a partition";
      }
    }
  }
  // The 4096-byte GPT disk has a gap between its partitions.
  const auto& gaps4k = disks[3].entries;
  EXPECT_TRUE(std::any_of(gaps4k.begin(), gaps4k.end(),
                          [](const testkit::WalkedEntry& e) { return !e.partition && e.first == 1280; }));
  EXPECT_TRUE(DaGetLastError().IsOk());
  EXPECT_EQ(Get(kHistoryLen), 0u);  // the walk journals nothing

  // Slot 0 selects no partition, so the next step starts at the disk's first item.
  Set(kCurDisk, disks[3].number);
  Set(kId, disks[3].entries.back().id);
  Set(kCurrent, 0);
  EXPECT_EQ(Get(kHolder), 0u);
  Set(kNextDisk, 0);
  EXPECT_EQ(Get(kBegin), disks[3].entries.front().first);
}

TEST_F(FacadeDrivesTest, StringIdentitiesNameThePartitionAndSelectItAgain) {
  const auto mbr = dir_ / "mbr.img";
  const auto gpt = dir_ / "gpt.img";
  const testkit::SampleDisk mbrLayout = testkit::MakeSampleUsbDisk(mbr, 64, 16, {{"A.TXT", "a"}});
  const testkit::SampleDisk gptLayout = testkit::MakeSampleUsbDisk(gpt, 64, 16, {{"B.TXT", "b"}}, "CORVANE PX", true);
  Drives("image " + mbr.string() + " bus=usb\nimage " + gpt.string() + " bus=usb\n");
  Start();
  const auto walked = Walk();
  ASSERT_EQ(walked.size(), 2u);

  // MBR: the disk by its signature, the NTFS partition by type and ordinal.
  const testkit::TableDump mbrDump = testkit::ReadTable(mbr);
  const std::string signature = Upper(mbrDump.id.substr(2));
  const std::uint64_t ntfs = SelectAt(walked[0].number, mbrLayout.dataStart);
  ASSERT_NE(ntfs, 0u);
  EXPECT_EQ(TakeText(Get(kStridDisk)), Wide("\\local\\hd_sign(" + signature + ")"));
  const std::u16string mbrId = TakeText(Get(kStrid));
  // With the NTFS kind the partition is named by its serial (blkid's UUID as
  // 32-bit words, low word first) and start; without it by type and ordinal.
  std::string partition = "part_type(07)num(1)";
  if (resizer::GetProcessorCreator(resizer::kFSNTFS)) {
    testkit::CopyOut(mbr, mbrLayout.dataStart * 512, mbrLayout.dataSectors * 512, dir_ / "data.vol");
    const std::string uuid = testkit::RunOk({"blkid", "-p", "-s", "UUID", "-o", "value", (dir_ / "data.vol").string()});
    ASSERT_GE(uuid.size(), 16u);
    partition = "part_sn(" + Upper(uuid.substr(8, 8) + uuid.substr(0, 8)) + ")start(" +
                std::to_string(mbrLayout.dataStart) + ")";
  }
  EXPECT_EQ(mbrId, Wide("\\local\\hd_sign(" + signature + ")\\" + partition));
  EXPECT_EQ(TakeText(Get(kStridPartition)), mbrId);

  // GPT: the disk by its GUID, the partition by its unique GUID on any disk.
  const testkit::TableDump gptDump = testkit::ReadTable(gpt);
  const std::uint64_t gptData = SelectAt(walked[1].number, gptLayout.dataStart);
  ASSERT_NE(gptData, 0u);
  EXPECT_EQ(TakeText(Get(kStridDisk)), Wide("\\local\\hd_gpt(" + GuidField(gptDump.id) + ")"));
  const std::u16string gptId = TakeText(Get(kStrid));
  EXPECT_EQ(gptId, Wide("\\local\\hd_ev\\vol_guid(" + GuidField(gptDump.partitions[1].uuid) + ")"));

  // Setting the text selects the same partition (and its disk); the case of
  // keywords does not count.
  for (const auto& [text, id] : std::vector<std::pair<std::u16string, std::uint64_t>>{
           {mbrId, ntfs}, {gptId, gptData}, {u"\\LOCAL\\HD_EV\\VOL_GUID(" + gptId.substr(22), gptData}}) {
    Set(kId, 0);
    Set(kStrid, AddressOf(text));
    EXPECT_TRUE(DaGetLastError().IsOk()) << std::string(text.begin(), text.end());
    EXPECT_EQ(Get(kId), id);
    Set(kId, 0);
    Set(kStridPartition, AddressOf(text));
    EXPECT_EQ(Get(kId), id);
  }
  // A partition's text given to the disk selector selects the disk and says so.
  Set(kCurDisk, 0);
  Set(kStridDisk, AddressOf(mbrId));
  EXPECT_EQ(DaGetLastError().GetCode(), Msg::Id::DaStrIdUnspecific);
  EXPECT_EQ(Get(kCurDisk), walked[0].number);
}

TEST_F(FacadeDrivesTest, MalformedOrOverlongStringIdentitiesSelectNothing) {
  const auto mbr = dir_ / "mbr.img";
  testkit::MakeSampleUsbDisk(mbr, 64, 16, {{"A.TXT", "a"}});
  Drives("image " + mbr.string() + " bus=usb\n");
  Start();
  const std::string sign = Upper(testkit::ReadTable(mbr).id.substr(2));
  const std::u16string longName(300, u'x');
  const std::vector<std::u16string> texts = {
      u"",
      u"\\",
      u"local",
      u"\\nowhere\\hd_num(1)",
      u"\\local\\hd_sign()\\part_type(07)num(1)",
      u"\\local\\hd_sign(123456789)\\part_type(07)num(1)",  // nine digits
      u"\\local\\hd_sign(-1)\\part_type(07)num(1)",
      u"\\local\\hd_sign(0x" + Wide(sign) + u")\\part_type(07)num(1)",
      Wide("\\local\\hd_sign(" + sign + ")\\part_type(07)num(0)"),           // ordinals count from 1
      Wide("\\local\\hd_sign(" + sign + ")\\part_type(07)num(4294967296)"),  // past 32 bits
      Wide("\\local\\hd_sign(" + sign + ")\\part_type(107)num(1)"),
      Wide("\\local\\hd_sign(" + sign + ")\\part_type(07)num(1"),
      Wide("\\local\\hd_sign(" + sign + ")\\part_sn(1A2B3C)start(99999999999999999999999)"),
      u"\\local\\hd_gpt(00112233445566778899AABBCCDDEEFF00)\\vol_guid(0)",  // 34 digits
      u"\\local\\hd_gpt(0011223344556677)\\part_type(07)num(1)",            // 8 bytes for a GUID
      u"\\local\\hd_gpt(001122334455667788990011)\\part_type(07)num(1)",    // 12 bytes
      u"\\local\\hd_ev\\vol_guid(00112233445566778899AABBCCDDEEFF)",
      u"\\local\\hd_grpid(" + longName + u")\\vol_guid(00112233445566778899AABBCCDDEEFF)",
      u"\\local\\hd_emu(" + longName + u")",
      u"\\local\\hd_num(99)\\part_type(07)num(1)",
      u"\\local\\hd_partsn(1A2B3C4D)\\vol_lvmuuid(" + longName + u")",
      u"\\comp_emu(a%28b%29)\\hd_num(1)",
      u"\\archpit(0011)\\hd_num(1)",
      u"\\local\\hd_sign(" + Wide(sign) + u")\\part_type(07)num(1)\\more\\and\\more",
  };
  for (const std::u16string& text : texts) {
    for (std::uint32_t number : {kStrid, kStridPartition}) {
      Set(kId, 0);
      Set(number, AddressOf(text));
      const Common::MessageId error = DaGetLastError().GetCode();
      const bool selected = Get(kHolder) != 0;
      // Only the last text names a partition: it is selected and flagged.
      if (&text == &texts.back()) {
        EXPECT_TRUE(selected);
        EXPECT_EQ(error, Msg::Id::DaStrIdUnspecific);
      } else {
        EXPECT_FALSE(selected) << std::string(text.begin(), text.end());
        EXPECT_NE(error, 0u);
      }
    }
  }
}

TEST_F(FacadeDrivesTest, ReadingIdentitiesAndWalkingNeverWriteEvenWithDuplicateSignatures) {
  const auto [a, b] = testkit::MakeTwinSignatureDisks(dir_.path());
  const std::string before = testkit::Sha256File(a) + " " + testkit::Sha256File(b);
  Drives("image " + a.string() + " bus=usb\nimage " + b.string() + " bus=usb\n");
  Start();

  const auto walked = Walk();
  ASSERT_EQ(walked.size(), 2u);
  for (const auto& disk : walked) {
    Set(kCurDisk, disk.number);
    // A signature that another disk carries does not name the disk.
    EXPECT_EQ(TakeText(Get(kStridDisk)).find(u"hd_sign"), std::u16string::npos);
    for (const auto& e : disk.entries) {
      if (!e.partition) continue;
      Set(kId, e.id);
      const std::u16string id = TakeText(Get(kStrid));
      EXPECT_EQ(TakeText(Get(kStridPartition)), id);
      Set(kId, 0);
      Set(kStrid, AddressOf(id));
      EXPECT_EQ(Get(kId), e.id) << std::string(id.begin(), id.end());
    }
  }
  EXPECT_EQ(testkit::Sha256File(a) + " " + testkit::Sha256File(b), before);
}

TEST_F(FacadeDrivesTest, TheSortedHolderListShowsPartitionsAndGapsByFirstSector) {
  const auto usb = dir_ / "usb.img";
  const auto sata = dir_ / "sata.img";
  testkit::MakeSampleUsbDisk(usb, 64, 16, {{"A.TXT", "a"}});
  testkit::MakeSparseFile(sata, 64 * testkit::kMiB);
  testkit::WriteMbrTable(sata, {{2048, 8192, "7"}, {30720, 8192, "83"}});
  Drives("image " + usb.string() + " bus=usb\nimage " + sata.string() + " bus=sata\n");
  Start();

  // Initial settings: kind 3, ascending, no table holders, gaps included.
  std::map<std::uint64_t, std::vector<std::pair<Extent, bool>>> listed;
  std::uint64_t count = 0;
  Set(kId, 0);
  for (;;) {
    Set(kNextSort, 0);
    if (Get(kHolder) == 0) break;
    ++count;
    EXPECT_EQ(Get(kIsTable), 0u);
    listed[Get(kCurDisk)].push_back({{Get(kBegin), Get(kSize)}, Get(kIsPartition) != 0});
  }
  EXPECT_EQ(count, Get(kSortSize));
  ASSERT_EQ(listed.size(), 2u);
  for (auto& [disk, entries] : listed) {
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const auto& x, const auto& y) { return x.first.first < y.first.first; }));
    std::vector<Extent> partitions;
    for (const auto& [extent, partition] : entries) {
      if (partition) partitions.push_back(extent);
    }
    Set(kCurDisk, disk);
    const auto image = Get(kDiskIfaceType) == 7 ? usb : sata;
    EXPECT_EQ(partitions, Listed(testkit::ReadTable(image)));
  }
  // The gap between the two SATA partitions is listed between them.
  bool gapSeen = false;
  for (const auto& [extent, partition] : listed.rbegin()->second) gapSeen |= !partition && extent.first == 10240;
  EXPECT_TRUE(gapSeen);

  // By letter: per disk the partitions in the order of the letters the disk
  // library gave their volumes (data volumes from D on), then the gaps.
  Set(kSortMethod, 1);
  std::vector<std::uint64_t> letters;
  std::uint64_t lastDisk = 0;
  bool gapMet = false;
  Set(kId, 0);
  for (;;) {
    Set(kNextSort, 0);
    if (Get(kHolder) == 0) break;
    if (Get(kCurDisk) != lastDisk) gapMet = false;
    lastDisk = Get(kCurDisk);
    if (!Get(kIsPartition)) {
      gapMet = true;
      continue;
    }
    EXPECT_FALSE(gapMet) << "a partition after a gap of its disk";
    letters.push_back(Get(kLetter));
  }
  ASSERT_EQ(letters.size(), 4u);
  EXPECT_GE(letters.front(), std::uint64_t{'D'});
  for (std::size_t i = 1; i < letters.size(); ++i) {
    if (letters[i] != 127) EXPECT_GT(letters[i], letters[i - 1]);
  }

  // Skipping unallocated space leaves only the partitions.
  Set(kSortMethod, 3);
  Set(kSortSkipUnallocated, 1);
  EXPECT_EQ(Get(kSortSize), 4u);
  // A sort kind outside 1 to 4 counts but lists nothing.
  Set(kSortMethod, 9);
  EXPECT_EQ(Get(kSortSize), 4u);
  Set(kId, 0);
  Set(kNextSort, 0);
  EXPECT_EQ(Get(kHolder), 0u);
}

TEST_F(FacadeDrivesTest, KindLabelAndSerialOfTheSampleDiskAreWhatBlkidReads) {
  const auto usb = dir_ / "usb.img";
  const testkit::SampleDisk layout = testkit::MakeSampleUsbDisk(usb, 64, 16, {{"A.TXT", "a"}});
  Drives("image " + usb.string() + " bus=usb\n");
  Start();
  struct Row {
    std::uint64_t start, sectors;
    std::uint32_t kind;
  };
  for (const Row& row : {Row{layout.rescueStart, layout.rescueSectors, resizer::kFSFAT32},
                         Row{layout.dataStart, layout.dataSectors, resizer::kFSNTFS}}) {
    SCOPED_TRACE(row.kind);
    Set(kId, SelectStart(row.start));
    const auto* label = reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(Get(kLabel)));
    ASSERT_NE(label, nullptr);
    // Both texts live in the façade (not freed by the caller).
    const std::u16string serial(reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(Get(kSernum))));
    // A kind without its resizer detects nothing: no label.
    if (!resizer::GetProcessorCreator(row.kind)) {
      EXPECT_EQ(std::u16string(label), u"");
      continue;
    }
    EXPECT_EQ(Get(kFs), std::uint64_t{row.kind});
    testkit::CopyOut(usb, row.start * 512, row.sectors * 512, dir_ / "volume");
    const auto blkid = [&](const char* tag) {
      std::string value = testkit::RunOk({"blkid", "-p", "-s", tag, "-o", "value", (dir_ / "volume").string()});
      while (!value.empty() && value.back() == '\n') value.pop_back();
      return value;
    };
    EXPECT_EQ(std::u16string(label), Wide(blkid("LABEL")));
    EXPECT_EQ(serial, Wide(Upper(blkid("UUID"))));
  }
}

TEST_F(FacadeDrivesTest, FatTypeHookFollowsTheSmallFat16Boundary) {
  const auto sata = dir_ / "sata.img";
  testkit::MakeSparseFile(sata, 96 * testkit::kMiB);
  testkit::WriteMbrTable(sata, {{2048, 0xFFFF, "6"}, {69632, 0x10000, "6"}});
  Drives("image " + sata.string() + " bus=sata\n");
  Start();
  std::map<std::uint64_t, std::uint8_t> types;
  for (holder* h = NextHolder(nullptr); h; h = NextHolder(h)) {
    if (h->OccupiesSpace()) types[h->SectorCount()] = DaFatTypeHook(h);
  }
  EXPECT_EQ(types, (std::map<std::uint64_t, std::uint8_t>{{0xFFFF, 4}, {0x10000, 6}}));
  EXPECT_EQ(DaFatTypeHook(nullptr), 6);
}

}  // namespace

namespace {

TEST_F(FacadeDrivesTest, ARebuildReplaysTheJournalOnTheLoadedModelAndWritesNothing) {
  const auto usb = dir_ / "usb.img";
  testkit::MakeSampleUsbDisk(usb, 64, 16, {{"A.TXT", "a"}});
  Drives("image " + usb.string() + " bus=usb\n");
  Start();
  const std::string before = testkit::Sha256File(usb);
  const auto walkBefore = Walk();
  ASSERT_EQ(walkBefore.size(), 1u);
  const std::uint64_t data = walkBefore[0].entries.back().id;

  Set(kTmp, 0);
  EXPECT_NE(Set(kOpMark, 1), 0u);
  EXPECT_NE(Set(kId, data), 0u);
  EXPECT_NE(Set(kOpMark, 2), 0u);
  EXPECT_NE(Set(kCurDisk, walkBefore[0].number), 0u);
  EXPECT_EQ(Get(kHistoryLen), 4u);
  // Back to the second mark: the model is laid out again and the selection
  // of the replayed entries stands.
  DaMoveJournalCursor(false, false, 0);
  EXPECT_TRUE(DaGetLastError().IsOk());
  EXPECT_EQ(Get(kId), data);
  DaMoveJournalCursor(false, true, 0);
  EXPECT_EQ(Get(kHolder), 0u);
  DaMoveJournalCursor(true, true, 0);
  EXPECT_EQ(Get(kCurDisk), walkBefore[0].number);

  DaResetEngineState();
  const auto walkAfter = Walk();
  ASSERT_EQ(walkAfter.size(), 1u);
  ASSERT_EQ(walkAfter[0].entries.size(), walkBefore[0].entries.size());
  for (std::size_t i = 0; i < walkAfter[0].entries.size(); ++i) {
    EXPECT_EQ(walkAfter[0].entries[i].id, walkBefore[0].entries[i].id);
    EXPECT_EQ(walkAfter[0].entries[i].first, walkBefore[0].entries[i].first);
    EXPECT_EQ(walkAfter[0].entries[i].count, walkBefore[0].entries[i].count);
  }
  EXPECT_EQ(testkit::Sha256File(usb), before);
}

TEST_F(FacadeDrivesTest, ALockTakenThroughTheLockPropertyOutlivesARebuild) {
  const auto usb = dir_ / "usb.img";
  testkit::MakeSampleUsbDisk(usb, 64, 16, {{"A.TXT", "a"}});
  Drives("image " + usb.string() + " bus=usb\n");
  Start();
  const auto walk = Walk();
  ASSERT_EQ(walk.size(), 1u);
  std::vector<std::uint64_t> ids;
  for (const auto& e : walk[0].entries) {
    if (e.id != 0) ids.push_back(e.id);
  }
  ASSERT_EQ(ids.size(), 2u);
  const std::uint64_t rescue = ids[0];
  const std::uint64_t data = ids[1];

  Set(kTmp, 0);
  Set(kId, rescue);
  ASSERT_EQ(Set(kLock, 1), 1u);
  ASSERT_NE(Get(kLock) & 3, 0u);
  // A planned edit of the other partition, then the layout laid out again
  // twice (a rebuild and a move of the journal cursor).
  Set(kOpMark, 1);
  Set(kId, data);
  Set(kLock, 1);
  Set(kLock, 0);
  Set(kOpMark, 2);
  Set(kValidateOps, 0);
  DaMoveJournalCursor(false, true, 0);
  Set(kTmp, 1);
  Set(kId, rescue);
  EXPECT_NE(Get(kLock) & 3, 0u) << "the rescue partition's lock was given back";
  Set(kId, data);
  EXPECT_EQ(Get(kLock) & 3, 0u) << "the lock given back before stays given back";
  Set(kId, rescue);
  Set(kLock, 0);
  EXPECT_EQ(Get(kLock) & 3, 0u);
}

TEST_F(FacadeDrivesTest, ASecondInitialisationWithTheSameFlagsOnlyResets) {
  const auto usb = dir_ / "usb.img";
  testkit::MakeSampleUsbDisk(usb, 64, 16, {{"A.TXT", "a"}});
  Drives("image " + usb.string() + " bus=usb\n");
  Start();
  const std::uint64_t computer = Get(kComputer);
  ASSERT_NE(computer, 0u);
  EXPECT_EQ(Get(kComputerLocal), 1u);
  Set(kTmp, 0);
  Set(kOpMark, 1);
  DaInitEngine(0);
  EXPECT_EQ(Get(kHistoryLen), 0u);
  EXPECT_EQ(Get(kComputer), computer);
  EXPECT_EQ(Walk().size(), 1u);
}

}  // namespace

namespace {

// A gap takes a new primary partition while the MBR has a free slot.
TEST_F(FacadeDrivesTest, GapsAreCreatableWhileTheTableHasASlot) {
  const auto two = dir_ / "two.img";
  const auto four = dir_ / "four.img";
  testkit::MakeSparseFile(two, 64 * testkit::kMiB);
  testkit::WriteMbrTable(two, {{2048, 8192, "7"}, {30720, 8192, "83"}});
  testkit::MakeSparseFile(four, 64 * testkit::kMiB);
  testkit::WriteMbrTable(four, {{2048, 4096, "7"}, {8192, 4096, "7"}, {30720, 4096, "83"}, {40960, 4096, "83"}});
  Drives("image " + two.string() + " bus=sata\nimage " + four.string() + " bus=sata\n");
  Start();
  const auto gapAt = [](std::uint64_t disk, std::uint64_t first) {
    Set(kCurDisk, disk);
    Set(kCurrent, 0);
    for (Set(kNextDisk, 0); Get(kHolder) != 0; Set(kNextDisk, 0)) {
      if (!Get(kIsPartition) && Get(kBegin) == first) return true;
    }
    return false;
  };
  Set(kCurDisk, 0);
  Set(kDiskNextFull, 0);
  const std::uint64_t twoDisk = Get(kCurDisk);
  Set(kDiskNextFull, 0);
  const std::uint64_t fourDisk = Get(kCurDisk);
  ASSERT_TRUE(gapAt(twoDisk, 10240));
  EXPECT_EQ(Get(kIsUnallocated), 1u);
  EXPECT_EQ(Get(kIsCreatable), 1u);
  EXPECT_EQ(Get(kIsCreatablePri), 1u);
  ASSERT_TRUE(gapAt(fourDisk, 12288));
  EXPECT_EQ(Get(kIsCreatablePri), 0u);  // all four slots are taken
}

}  // namespace
