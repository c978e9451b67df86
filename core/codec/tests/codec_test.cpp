#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/codec/gpt_codec.h"
#include "core/codec/mbr_codec.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/loop_device.h"
#include "testing/testkit.h"

namespace {

using namespace Codec;

TEST(MbrCodec, ReadsWhatSfdiskWroteAndRoundTrips) {
  testkit::TempDir dir;
  const std::string img = (dir / "mbr.img").string();
  testkit::MakeSparseFile(img, 600ull << 20);
  testkit::RunOk({"sfdisk", "--no-reread", "--no-tell-kernel", img},
                 "label: dos\nlabel-id: 0x1a2b3c4d\n"
                 "start=2048, size=20480, type=c, bootable\n"
                 "start=22528, size=1024000, type=7\n"
                 "start=1046528, type=5\n"
                 "start=1050624, size=8192, type=83\n");
  auto sector = testkit::ReadBytes(img, 0, 512);
  MbrSector mbr = DecodeMbrSector(sector.data());
  EXPECT_TRUE(mbr.HasSignature());
  const testkit::TableDump table = testkit::ReadTable(img);
  const auto& dump = table.partitions;
  char idText[16];
  std::snprintf(idText, sizeof idText, "0x%08x", mbr.diskSignature);
  EXPECT_EQ(table.id, idText);
  ASSERT_GE(dump.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(mbr.entries[i].firstLba, dump[i].start) << i;
    EXPECT_EQ(mbr.entries[i].sectorCount, dump[i].size) << i;
    EXPECT_EQ(mbr.entries[i].type, std::stoul(dump[i].type, nullptr, 16)) << i;
    EXPECT_EQ(mbr.entries[i].status == 0x80, dump[i].bootable) << i;
  }
  EXPECT_TRUE(IsExtendedType(mbr.entries[2].type));
  EXPECT_TRUE(mbr.entries[3].IsEmpty());

  // The first EBR: one logical partition, relative start.
  auto ebrBytes = testkit::ReadBytes(img, 512ull * mbr.entries[2].firstLba, 512);
  MbrSector ebr = DecodeMbrSector(ebrBytes.data());
  EXPECT_TRUE(ebr.HasSignature());
  ASSERT_EQ(dump.size(), 4u);
  EXPECT_EQ(mbr.entries[2].firstLba + ebr.entries[0].firstLba, dump[3].start);
  EXPECT_EQ(ebr.entries[0].sectorCount, dump[3].size);

  std::vector<std::uint8_t> again(512);
  EncodeMbrSector(mbr, again.data());
  EXPECT_EQ(again, sector);
}

// The entry view reads the fields sfdisk wrote where they lie, and its
// setters change those bytes and no others.
TEST(MbrCodec, EntryViewInPlace) {
  testkit::TempDir dir;
  const std::string img = (dir / "mbr.img").string();
  testkit::MakeSparseFile(img, 64ull << 20);
  testkit::RunOk({"sfdisk", "--no-reread", "--no-tell-kernel", img},
                 "label: dos\nstart=2048, size=20480, type=c, bootable\nstart=22528, size=40960, type=83\n");
  auto sector = testkit::ReadBytes(img, 0, 512);
  const testkit::TableDump table = testkit::ReadTable(img);
  ASSERT_EQ(table.partitions.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const ConstMbrEntryView view = MbrEntryAt(static_cast<const std::uint8_t*>(sector.data()) + kMbrEntriesOffset, i);
    EXPECT_EQ(view.FirstLba(), table.partitions[i].start) << i;
    EXPECT_EQ(view.SectorCount(), table.partitions[i].size) << i;
    EXPECT_EQ(view.Type(), std::stoul(table.partitions[i].type, nullptr, 16)) << i;
    EXPECT_EQ(view.Status() == 0x80, table.partitions[i].bootable) << i;
    EXPECT_FALSE(view.IsFree()) << i;
  }
  EXPECT_TRUE(MbrEntryAt(static_cast<const std::uint8_t*>(sector.data()) + kMbrEntriesOffset, 2).IsFree());

  const std::vector<std::uint8_t> before = sector;
  const MbrEntryView second = MbrEntryAt(sector.data() + kMbrEntriesOffset, 1);
  second.SetFirstLba(0x01020304);
  second.SetSectorCount(0xA0B0C0D0);
  MbrEntry expected = DecodeMbrEntry(before.data() + kMbrEntriesOffset + 16);
  expected.firstLba = 0x01020304;
  expected.sectorCount = 0xA0B0C0D0;
  std::vector<std::uint8_t> encoded = before;
  EncodeMbrEntry(expected, encoded.data() + kMbrEntriesOffset + 16);
  EXPECT_EQ(sector, encoded);
}

// CHS triples under the 255-head, 63-sector geometry equal the bytes sfdisk
// wrote, including the cap for addresses past cylinder 1023.
TEST(MbrCodec, ChsTriplesMatchSfdisk) {
  testkit::TempDir dir;
  const std::string img = (dir / "chs.img").string();
  testkit::MakeSparseFile(img, 10ull << 30);
  testkit::RunOk({"sfdisk", "--no-reread", "--no-tell-kernel", img},
                 "label: dos\nstart=2048, size=2048, type=83\nstart=63, size=1985, type=83\n"
                 "start=16450560, size=2000000, type=83\nstart=4096, size=100000, type=83\n");
  auto sector = testkit::ReadBytes(img, 0, 512);
  MbrSector mbr = DecodeMbrSector(sector.data());
  for (const auto& e : mbr.entries) {
    std::uint8_t first[3], last[3];
    EncodeChsTriple(LbaToChs(e.firstLba, 254, 63), 254, 63, first);
    EncodeChsTriple(LbaToChs(std::uint64_t{e.firstLba} + e.sectorCount - 1, 254, 63), 254, 63, last);
    EXPECT_EQ(std::vector<std::uint8_t>(first, first + 3), std::vector<std::uint8_t>(e.chsFirst.begin(), e.chsFirst.end()))
        << "start " << e.firstLba;
    EXPECT_EQ(std::vector<std::uint8_t>(last, last + 3), std::vector<std::uint8_t>(e.chsLast.begin(), e.chsLast.end()))
        << "start " << e.firstLba;
  }
  const std::uint8_t at2048[3] = {0x20, 0x21, 0x00};
  EXPECT_EQ(0, std::memcmp(mbr.entries[0].chsFirst.data(), at2048, 3));
}

TEST(MbrCodec, ChsLayouts) {
  struct Case {
    std::uint8_t bytes[3];
    bool standard;
    Chs expect;
  } cases[] = {
      {{0x20, 0x21, 0x00}, true, {0, 32, 33}},
      {{0xFE, 0xFF, 0xFF}, true, {1023, 254, 63}},
      {{0xFE, 0xFF, 0xFF}, false, {4095, 62, 63}},
      {{0x41, 0x01, 0x02}, false, {1024 + 2, 1, 1}},
      {{0x00, 0x00, 0x00}, true, {0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeChsTriple(c.bytes, c.standard), c.expect);
  for (std::uint64_t lba : {0ull, 62ull, 63ull, 16064ull, 16065ull, 12345678ull})
    EXPECT_EQ(ChsToLba(LbaToChs(lba, 254, 63), 254, 63), lba);
}

// The boot manager's record in its three forms: each is read from the bytes
// where it lies, a wrong sum or length is no record, and what the short form
// writes reads back the same, leaving the entries and the disk signature alone.
TEST(MbrCodec, BootRecordForms) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, std::uint8_t>> bytes;  // sector offset, value
    BootRecord::Form form;
    std::array<std::uint8_t, 4> savedTypes;
    std::uint32_t sector;
    std::uint8_t biosDisk;
  } cases[] = {
      // 426: sector 0x00000800; 430: types 07 00 83 00; 434: disk 80, flags 01;
      // 437: check byte; 438: length 14.
      {"short", {{427, 0x08}, {430, 0x07}, {432, 0x83}, {434, 0x80}, {435, 0x01}, {438, 14},
                 {437, static_cast<std::uint8_t>(0x100 - (0x08 + 0x07 + 0x83 + 0x80 + 0x01 + 14))}},
       BootRecord::kShort, {0x07, 0, 0x83, 0}, 0x800, 0x80},
      {"short with a wrong sum", {{427, 0x08}, {430, 0x07}, {438, 14}}, BootRecord::kAbsent, {}, 0, 0},
      // 424: types 0C 00 00 00; 428: disk 81; 429: sector 0x00000100; 438: length 16.
      {"long", {{424, 0x0C}, {428, 0x81}, {430, 0x01}, {438, 16},
                {437, static_cast<std::uint8_t>(0x100 - (0x0C + 0x81 + 0x01 + 16))}},
       BootRecord::kLong, {0x0C, 0, 0, 0}, 0x100, 0x81},
      {"chs", {{428, 0x78}, {429, 0x56}, {430, 0x80}, {431, 0x01}, {432, 0x02}, {433, 0x03}}, BootRecord::kChs,
       {}, 0, 0x80},
      {"chs mark without a BIOS disk", {{428, 0x78}, {429, 0x56}, {430, 0x00}}, BootRecord::kAbsent, {}, 0, 0},
      {"nothing", {}, BootRecord::kAbsent, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> sector(kMbrSize, 0);
    for (auto [at, value] : c.bytes) sector[at] = value;
    const BootRecord r = DecodeBootRecord(sector);
    EXPECT_EQ(r.form, c.form);
    EXPECT_EQ(r.savedTypes, c.savedTypes);
    EXPECT_EQ(r.sector, c.sector);
    EXPECT_EQ(r.biosDisk, c.biosDisk);
  }
  EXPECT_EQ(DecodeBootRecord(std::vector<std::uint8_t>(kMbrSize, 0)).chs, (std::array<std::uint8_t, 3>{}));

  BootRecord written;
  written.savedTypes = {0x07, 0x0B, 0, 0x83};
  written.sector = 0x12345678;
  written.biosDisk = 0x80;
  written.flags = 0x02;
  written.reserved = 0x5A;
  std::vector<std::uint8_t> sector(kMbrSize, 0xEE);
  EncodeBootRecord(written, sector);
  const BootRecord read = DecodeBootRecord(sector);
  EXPECT_EQ(read.form, BootRecord::kShort);
  EXPECT_EQ(read.savedTypes, written.savedTypes);
  EXPECT_EQ(read.sector, written.sector);
  EXPECT_EQ(read.biosDisk, written.biosDisk);
  EXPECT_EQ(read.flags, written.flags);
  EXPECT_EQ(read.reserved, written.reserved);
  EXPECT_TRUE(IsShortBootRecord(std::span(sector).subspan(kBootRecordOffset, kBootRecordSize)));
  for (std::size_t i = 0; i < kMbrSize; ++i) {
    if (i < kBootRecordOffset || i >= kBootRecordOffset + kBootRecordSize) EXPECT_EQ(sector[i], 0xEE) << i;
  }
}

std::string GuidText(const GuidBytes& g) {
  char s[40];
  std::snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2], g[1],
                g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return s;
}

TEST(GptCodec, ReadsWhatSgdiskWroteAndRoundTrips) {
  testkit::TempDir dir;
  const std::string img = (dir / "gpt.img").string();
  testkit::MakeSparseFile(img, 64ull << 20);
  testkit::RunOk({"sgdisk", "-n", "1:2048:+10M", "-t", "1:EF00", "-c", "1:EFI system", "-n", "2:0:+20M", "-t",
                  "2:0700", "-c", "2:Données", "-A", "2:set:60", img});
  const std::uint64_t lastLba = (64ull << 20) / 512 - 1;
  auto primary = testkit::ReadBytes(img, 512, 512);
  auto backup = testkit::ReadBytes(img, 512 * lastLba, 512);
  for (const auto* sector : {&primary, &backup}) {
    GptHeader h = DecodeGptHeader(sector->data());
    EXPECT_EQ(h.signature, kGptSignature);
    EXPECT_EQ(ComputeGptHeaderCrc(sector->data(), 512), h.headerCrc32);
    std::vector<std::uint8_t> again(512);
    EncodeGptHeader(h, again.data(), 512);
    EXPECT_EQ(again, *sector);
    auto bytes = GptEntryArrayBytes(h.entryCount, h.entrySize, 1u << 20);
    ASSERT_TRUE(bytes);
    auto array = testkit::ReadBytes(img, 512 * h.entriesLba, *bytes);
    EXPECT_EQ(Crc32(array.data(), array.size()), h.entriesCrc32);
  }
  GptHeader h = DecodeGptHeader(primary.data());
  EXPECT_EQ(h.myLba, 1u);
  EXPECT_EQ(h.alternateLba, lastLba);
  EXPECT_EQ(DecodeGptHeader(backup.data()).myLba, lastLba);

  auto array = testkit::ReadBytes(img, 512 * h.entriesLba, 128 * 2);
  for (int n = 1; n <= 2; ++n) {
    GptEntry e = DecodeGptEntry(array.data() + 128 * (n - 1));
    std::string info = testkit::RunOk({"sgdisk", "-i", std::to_string(n), img});
    EXPECT_NE(info.find("Partition unique GUID: " + GuidText(e.uniqueGuid)), std::string::npos) << info;
    EXPECT_NE(info.find("Partition GUID code: " + GuidText(e.typeGuid)), std::string::npos) << info;
    EXPECT_NE(info.find("First sector: " + std::to_string(e.firstLba) + " "), std::string::npos) << info;
    EXPECT_NE(info.find("Last sector: " + std::to_string(e.lastLba) + " "), std::string::npos) << info;
    std::vector<std::uint8_t> again(128);
    EncodeGptEntry(e, again.data());
    EXPECT_EQ(again, std::vector<std::uint8_t>(array.begin() + 128 * (n - 1), array.begin() + 128 * n));
  }
  GptEntry second = DecodeGptEntry(array.data() + 128);
  EXPECT_EQ(std::u16string(second.name.data()), u"Données");
  EXPECT_EQ(second.attributes, 1ull << 60);
}

TEST(GptCodec, RefusesImpossibleSizes) {
  std::vector<std::uint8_t> sector(512);
  GptHeader h;
  EncodeGptHeader(h, sector.data(), 512);
  sector[12] = 91;  // header size below the minimum
  EXPECT_FALSE(ComputeGptHeaderCrc(sector.data(), 512));
  sector[12] = 0x01;
  sector[13] = 0x02;  // 513: larger than the sector
  EXPECT_FALSE(ComputeGptHeaderCrc(sector.data(), 512));
  EXPECT_FALSE(GptEntryArrayBytes(0xFFFFFFFF, 0xFFFFFFFF, 1ull << 30));
  EXPECT_EQ(GptEntryArrayBytes(128, 128, 1ull << 30), 16384u);
}

}  // namespace

namespace layout {

// Reads `image` in sectors of `sectorSize` bytes, as a disk that fails on the
// sector `unreadable` and past its end.
SectorReader ImageReader(const std::filesystem::path& image, std::uint32_t sectorSize,
                         std::uint64_t unreadable = ~0ull) {
  const std::uint64_t sectors = std::filesystem::file_size(image) / sectorSize;
  return [=](std::uint64_t sector, std::uint8_t* out) {
    if (sector >= sectors || sector == unreadable) return false;
    const auto bytes = testkit::ReadBytes(image, sector * sectorSize, sectorSize);
    std::memcpy(out, bytes.data(), sectorSize);
    return true;
  };
}

// A 64 MiB disk laid out by sfdisk: a primary partition, then an extended
// one holding two logical partitions. Returns the second EBR's sector.
std::uint64_t MakeExtendedDisk(const std::filesystem::path& image) {
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  testkit::WriteMbrTable(image, {{2048, 32768, "c"}, {34816, 0, "5"}, {36864, 40960, "7"}, {79872, 20480, "83"}});
  const auto ebr1 = testkit::ReadBytes(image, 34816 * 512, 512);
  return 34816 + DecodeMbrSector(ebr1.data()).entries[1].firstLba;
}

MbrLayoutFault Check(const std::filesystem::path& image) {
  return CheckMbrLayout(ImageReader(image, 512), std::filesystem::file_size(image) / 512, 512);
}

// Rewrites one entry of the table sector `sector`.
void PatchEntry(const std::filesystem::path& image, std::uint64_t sector, int index,
                void (*change)(MbrEntry&, std::uint64_t), std::uint64_t arg) {
  auto bytes = testkit::ReadBytes(image, sector * 512, 512);
  MbrEntry e = DecodeMbrEntry(&bytes[446 + 16 * index]);
  change(e, arg);
  EncodeMbrEntry(e, &bytes[446 + 16 * index]);
  testkit::WriteBytes(image, sector * 512, bytes.data(), bytes.size());
}

}  // namespace layout

// The whole walk over an MBR disk's tables finds what a reader would pass
// over quietly: a chain that comes back on itself, entries past the disk's
// end or outside their extended partition, and partitions that share
// sectors. Layouts made by sfdisk (and a GPT disk) are sound.
TEST(MbrCodec, LayoutFaults) {
  testkit::TempDir dir;
  const std::filesystem::path image = dir / "disk.img";
  struct Case {
    const char* name;
    int sector;  // 0: sector 0, 1: the first EBR, 2: the second
    int index;
    void (*change)(MbrEntry&, std::uint64_t);
    MbrLayoutFault expected;
  } cases[] = {
      {"as sfdisk wrote it", 0, 0, [](MbrEntry&, std::uint64_t) {}, MbrLayoutFault::kNone},
      {"second EBR links to itself", 2, 1,
       [](MbrEntry& e, std::uint64_t ebr2) {
         e.type = 5;
         e.firstLba = static_cast<std::uint32_t>(ebr2 - 34816);
         e.sectorCount = 2048;
       },
       MbrLayoutFault::kChainLoop},
      {"primary entry past the disk's end", 0, 0, [](MbrEntry& e, std::uint64_t) { e.sectorCount = 200000; },
       MbrLayoutFault::kPastDiskEnd},
      {"primary partitions overlap", 0, 2,
       [](MbrEntry& e, std::uint64_t) {
         e.type = 0x83;
         e.firstLba = 30000;
         e.sectorCount = 1000;
       },
       MbrLayoutFault::kOverlap},
      {"logical partition past the disk's end", 2, 0, [](MbrEntry& e, std::uint64_t) { e.sectorCount = 200000; },
       MbrLayoutFault::kPastDiskEnd},
      {"logical partitions overlap", 1, 0, [](MbrEntry& e, std::uint64_t) { e.sectorCount = 60000; },
       MbrLayoutFault::kOverlap},
      {"extended partition cut short of its logical partitions", 0, 1,
       [](MbrEntry& e, std::uint64_t) { e.sectorCount = 50000; }, MbrLayoutFault::kOutsideExtended},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t ebr2 = layout::MakeExtendedDisk(image);
    const std::uint64_t sectors[] = {0, 34816, ebr2};
    layout::PatchEntry(image, sectors[c.sector], c.index, c.change, ebr2);
    EXPECT_EQ(static_cast<int>(layout::Check(image)), static_cast<int>(c.expected));
  }
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  testkit::WriteGptTable(image, {{2048, 8192, "0700"}, {10240, 8192, "0700"}});
  EXPECT_EQ(layout::Check(image), MbrLayoutFault::kNone);  // GPT: not this walk's business
}

// The EBR walk gives the logical partitions in chain order and says why it
// stopped: at the chain's end, at a link back into the chain or past the
// extended partition, at a sector without the table signature, or at one
// that cannot be read. What was read before the end stays seen.
TEST(MbrCodec, EbrWalkEnds) {
  testkit::TempDir dir;
  const std::filesystem::path image = dir / "disk.img";
  struct Case {
    const char* name;
    void (*damage)(const std::filesystem::path&, std::uint64_t ebr2);
    std::uint64_t unreadable;  // a sector the reader fails on (0: none)
    std::size_t logicals;      // logical partitions seen before the end
    EbrWalk::End end;
  } cases[] = {
      {"as sfdisk wrote it", [](const std::filesystem::path&, std::uint64_t) {}, 0, 2, EbrWalk::End::kChainEnd},
      {"second EBR links to itself",
       [](const std::filesystem::path& img, std::uint64_t ebr2) {
         layout::PatchEntry(img, ebr2, 1, [](MbrEntry& e, std::uint64_t to) {
           e.type = 5;
           e.firstLba = static_cast<std::uint32_t>(to - 34816);
           e.sectorCount = 2048;
         }, ebr2);
       },
       0, 2, EbrWalk::End::kLoop},
      {"first EBR links past the extended partition",
       [](const std::filesystem::path& img, std::uint64_t) {
         layout::PatchEntry(img, 34816, 1, [](MbrEntry& e, std::uint64_t) { e.firstLba = 200000; }, 0);
       },
       0, 1, EbrWalk::End::kLinkOutside},
      {"second EBR without its signature",
       [](const std::filesystem::path& img, std::uint64_t ebr2) {
         const std::uint8_t zero[2] = {0, 0};
         testkit::WriteBytes(img, ebr2 * 512 + 510, zero, 2);
       },
       0, 1, EbrWalk::End::kNoSignature},
      {"second EBR unreadable", [](const std::filesystem::path&, std::uint64_t) {}, 1, 1,
       EbrWalk::End::kUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t ebr2 = layout::MakeExtendedDisk(image);
    c.damage(image, ebr2);
    const SectorReader read = layout::ImageReader(image, 512, c.unreadable ? ebr2 : ~0ull);
    const auto mbr = testkit::ReadBytes(image, 0, 512);
    const MbrEntry extended = DecodeMbrSector(mbr.data()).entries[1];
    ASSERT_EQ(extended.firstLba, 34816u);
    EbrChainGuard guard;
    guard.Admit(0);
    EbrWalk walk(guard, extended.firstLba, extended.sectorCount, 512);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> seen;
    while (walk.Next(read)) {
      if (walk.Logical().type != 0) seen.emplace_back(walk.LogicalFirst(), walk.Logical().sectorCount);
    }
    EXPECT_EQ(walk.Ended(), c.end);
    using Logicals = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
    const Logicals sfdisk = {{36864, 40960}, {79872, 20480}};
    EXPECT_EQ(seen, Logicals(sfdisk.begin(), sfdisk.begin() + static_cast<std::ptrdiff_t>(c.logicals)));
    EXPECT_FALSE(walk.Next(read)) << "an ended walk stays ended";
  }
}

namespace gpt_layout {

// The layout check over `image` read in sectors of `sectorSize` bytes; the
// sector `unreadable` cannot be read.
GptLayoutFault Check(const std::filesystem::path& image, std::uint32_t sectorSize, std::uint64_t unreadable = ~0ull) {
  return CheckGptLayout(layout::ImageReader(image, sectorSize, unreadable),
                        std::filesystem::file_size(image) / sectorSize, sectorSize);
}

// A 512-byte-sector image's entry moved (testkit::PatchGptEntry).
void Patch(const std::filesystem::path& image, testkit::GptCopies copies, std::uint32_t index, std::uint64_t first,
           std::uint64_t last) {
  testkit::PatchGptEntry(image, 512, copies, index, first, last);
}

// Breaks the primary header's CRC.
void DamagePrimaryHeader(const std::filesystem::path& image, std::uint32_t sectorSize) {
  auto sector = testkit::ReadBytes(image, sectorSize, sectorSize);
  sector[16] ^= 0xFF;
  testkit::WriteBytes(image, sectorSize, sector.data(), sector.size());
}

}  // namespace gpt_layout

// The GPT layout check finds, in the copy the disk model reads, entries that
// overlap, reach outside the usable LBA range or end before they start. The
// tables are sgdisk's (16 MiB: entry 1 at 2048-6143, entry 2 at 6144-10239,
// usable 34-32734), patched and resealed as the user trial's gpt_overlap.py
// does; sgdisk -v judges every one.
TEST(GptCodec, LayoutFaults) {
  using gpt_layout::Patch;
  constexpr auto kBoth = testkit::GptCopies::kBoth, kBackup = testkit::GptCopies::kBackup;
  testkit::TempDir dir;
  const std::filesystem::path image = dir / "gpt.img";
  struct Case {
    const char* name;
    void (*damage)(const std::filesystem::path&);
    std::uint64_t unreadable;
    GptLayoutFault expected;
    bool sgdiskClean;
    // sgdisk finds no CRC at fault: the copies were left alike. It measures a
    // backup array against the primary's CRC, and so a backup patched alone
    // fails there too.
    bool crcsAgree = true;
  } cases[] = {
      {"as sgdisk wrote it", [](const std::filesystem::path&) {}, ~0ull, GptLayoutFault::kNone, true},
      {"entry 2 starts inside entry 1",
       [](const std::filesystem::path& i) { Patch(i, kBoth, 1, 6000, 10239); }, ~0ull,
       GptLayoutFault::kOverlap, false},
      {"entry 2 ends past the last usable LBA",
       [](const std::filesystem::path& i) { Patch(i, kBoth, 1, 6144, 32735); }, ~0ull,
       GptLayoutFault::kOutsideUsable, false},
      {"entry 1 starts before the first usable LBA",
       [](const std::filesystem::path& i) { Patch(i, kBoth, 0, 33, 6143); }, ~0ull,
       GptLayoutFault::kOutsideUsable, false},
      {"entry 3 ends before it starts",
       [](const std::filesystem::path& i) { Patch(i, kBoth, 2, 20000, 19999); }, ~0ull,
       GptLayoutFault::kEndsBeforeStart, false},
      // The model reads a sound primary and rewrites the backup from it.
      {"only the backup's entries overlap",
       [](const std::filesystem::path& i) { Patch(i, kBackup, 1, 6000, 10239); }, ~0ull,
       GptLayoutFault::kNone, false, false},
      {"primary header damaged, the backup's entries overlap",
       [](const std::filesystem::path& i) {
         Patch(i, kBackup, 1, 6000, 10239);
         gpt_layout::DamagePrimaryHeader(i, 512);
       },
       ~0ull, GptLayoutFault::kOverlap, false, false},
      // sgdisk too reads the backup, and finds it sound.
      {"primary header damaged, the backup sound",
       [](const std::filesystem::path& i) { gpt_layout::DamagePrimaryHeader(i, 512); }, ~0ull, GptLayoutFault::kNone,
       true, false},
      {"primary array unreadable", [](const std::filesystem::path&) {}, 2, GptLayoutFault::kUnreadable, true},
  };
  // sgdisk waits for the disk to settle after each write: one table, copied.
  const std::filesystem::path made = dir / "sgdisk.img";
  testkit::MakeSparseFile(made, 16 * testkit::kMiB);
  testkit::WriteGptTable(made, {{2048, 4096, "0700"}, {6144, 4096, "8300"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::CopyImage(made, image);
    c.damage(image);
    EXPECT_EQ(static_cast<int>(gpt_layout::Check(image, 512, c.unreadable)), static_cast<int>(c.expected));
    const testkit::Verdict sgdisk = testkit::VerifyGpt(image);
    EXPECT_EQ(sgdisk.ok, c.sgdiskClean) << sgdisk.output;
    if (c.crcsAgree) EXPECT_EQ(sgdisk.output.find("CRC"), std::string::npos) << sgdisk.output;
  }
  // An MBR disk is not this check's business.
  testkit::MakeSparseFile(image, 16 * testkit::kMiB);
  testkit::WriteMbrTable(image, {{2048, 4096, "7"}, {6144, 4096, "83"}});
  EXPECT_EQ(gpt_layout::Check(image, 512), GptLayoutFault::kNone);
}

// With 4096-byte sectors (sgdisk on a loop device of that sector size) the
// check reads the same copy: sound as sgdisk wrote it, and an overlap found.
TEST(GptCodec, LayoutOf4096ByteSectors) {
  testkit::TempDir dir;
  const std::filesystem::path made = dir / "sgdisk4k.img", image = dir / "gpt4k.img";
  testkit::MakeSparseFile(made, 16 * testkit::kMiB);
  {
    const testkit::LoopDevice loop(made.string(), false, 4096);
    testkit::RunOk({"sgdisk", "-n", "1:256:1279", "-t", "1:0700", "-n", "2:1280:2303", "-t", "2:8300", loop.path()});
  }
  for (const bool overlap : {false, true}) {
    SCOPED_TRACE(overlap ? "entry 2 starts inside entry 1" : "as sgdisk wrote it");
    testkit::CopyImage(made, image);
    if (overlap) testkit::PatchGptEntry(image, 4096, testkit::GptCopies::kBoth, 1, 1200, 2303);
    EXPECT_EQ(gpt_layout::Check(image, 4096), overlap ? GptLayoutFault::kOverlap : GptLayoutFault::kNone);
    const testkit::LoopDevice loop(image.string(), false, 4096);
    const testkit::RunResult verify = testkit::Run({"sgdisk", "-v", loop.path()});
    EXPECT_EQ(verify.out.find("No problems found") != std::string::npos, !overlap) << verify.out << verify.err;
    EXPECT_EQ(verify.out.find("CRC"), std::string::npos) << verify.out;
  }
}
