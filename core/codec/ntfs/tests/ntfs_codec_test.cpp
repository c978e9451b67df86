// The NTFS codec against volumes that mkntfs made (read back with ntfsinfo
// and blkid), and the decisions on hand-made bytes where no tool writes the
// case (torn strides, malformed mapping pairs, restart pages).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "core/codec/ntfs/ntfs_clean.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "testing/ntfs_images.h"
#include "testing/testkit.h"

namespace {

using namespace Codec::Ntfs;
using NtfsRun = Codec::Ntfs::Run;
constexpr std::uint64_t kMiB = 1024 * 1024;

// Returns the first number that follows the field name anywhere after the attribute's heading. A
// missing heading or field gives all ones, a value no size in these volumes has, so the comparison
// fails instead of passing on 0. The field goes into the regular expression as it is, so it must
// hold no special characters.
std::uint64_t DumpNumber(const std::string& dump, const std::string& attribute, const std::string& field) {
  const auto at = dump.find("Dumping attribute " + attribute);
  if (at == std::string::npos) return ~0ull;
  std::smatch m;
  const std::string rest = dump.substr(at);
  if (!std::regex_search(rest, m, std::regex(field + R"(:\s+(\d+))"))) return ~0ull;
  return std::stoull(m[1]);
}

// Both sizes are in bytes. The pair 512 and 65536 makes 128 sectors to a cluster.
struct VolumeCase {
  std::uint32_t sectorSize;
  std::uint32_t clusterSize;
};

class NtfsCodecVolume : public ::testing::TestWithParam<VolumeCase> {};

// Decodes real volumes and holds each value against what ntfsinfo and blkid read from the same
// image, so an encoder and a decoder sharing one mistake cannot agree their way through.
TEST_P(NtfsCodecVolume, BootSectorAndMftRecordAgreeWithNtfsinfo) {
  const VolumeCase c = GetParam();
  testkit::TempDir dir;
  const auto volume = dir / "ntfs.img";
  testkit::MakeNtfsVolume(volume, 48 * kMiB, {c.sectorSize, c.clusterSize, "CODEC"});
  const testkit::NtfsInfo info = testkit::ReadNtfsInfo(volume);

  const auto sector = testkit::ReadBytes(volume, 0, kBootSectorSize);
  const BootSector boot = DecodeBootSector(sector);
  BootGeometry g;
  // Asserted, not expected: the geometry filled in here gives the offsets and lengths of the reads
  // below.
  ASSERT_EQ(CheckBootSector(boot, c.sectorSize, g), BootProblem::None);
  EXPECT_EQ(g.clusterBytes, info.clusterSize);
  EXPECT_EQ(g.clusterCount, info.clusters);
  EXPECT_EQ(g.fileRecordSize, info.recordSize);
  EXPECT_EQ(g.indexBlockSize, info.indexBlockSize);
  EXPECT_EQ(boot.mftLcn, info.mftLcn);
  EXPECT_EQ(boot.mftMirrLcn, info.mftMirrLcn);
  // Sixteen hexadecimal digits and the terminating zero.
  char serial[17];
  std::snprintf(serial, sizeof serial, "%016llX", static_cast<unsigned long long>(boot.serialNumber));
  EXPECT_EQ(testkit::ProbeBlkid(volume)["UUID"], serial);
  // The fields round-trip over the sector.
  auto again = sector;
  // Encoding goes over a copy of the sector, so bytes that belong to no field keep their values
  // and the whole sector can be compared.
  EncodeBootSector(boot, again);
  EXPECT_EQ(again, sector);

  // Record 0 through the boot sector's MFT cluster.
  auto record = testkit::ReadBytes(volume, boot.mftLcn * g.clusterBytes, g.fileRecordSize);
  // The magic can be read before the fixups are removed, because it lies at the start of the
  // record and not in the last two bytes of a stride.
  ASSERT_EQ(DecodeFileRecordHeader(record).magic, kFileMagic);
  // Must come before the layout check and the attribute walk: on disk the last two bytes of each
  // 512-byte stride hold the sequence number instead of the record's own data.
  ASSERT_TRUE(RemoveFixups(record, kRecordUsaMinimum));
  ASSERT_EQ(CheckFileRecordLayout(record), RecordProblem::None);
  const FileRecordHeader header = DecodeFileRecordHeader(record);
  EXPECT_TRUE(header.flags & kRecordInUse);
  // Zero means that this is a base record and not an extension of another one.
  EXPECT_EQ(header.baseReference, 0u);
  // The in-place head reads every field where the decoder does.
  const auto head = Codec::ViewOver<ConstFileRecordHeadView>(record.data());
  // The initializers are positional, so they must stand in the order in which FileRecordHeader
  // declares its fields.
  EXPECT_EQ((FileRecordHeader{head.Magic(), head.UsaOffset(), head.UsaCount(), head.Lsn(), head.SequenceNumber(),
                              head.LinkCount(), head.FirstAttributeOffset(), head.Flags(), head.BytesInUse(),
                              head.BytesAllocated(), head.BaseReference(), head.NextAttributeId(), head.RecordNumber()}),
            header);

  const std::string dump = testkit::NtfsInodeDump(volume, 0);
  bool sawData = false;
  // The walker hands out offsets into the record, not pointers; each header is decoded at its
  // offset and then cut to the attribute's own length.
  AttributeWalker walker(record);
  while (auto at = walker.Next()) {
    const std::span<const std::uint8_t> whole(record);
    const AttributeHeader a = DecodeAttributeHeader(whole.subspan(*at));
    const auto bytes = whole.subspan(*at, a.length);
    // A named $DATA attribute would be a separate stream, so only the unnamed one is compared with
    // the dump.
    if (a.type != kData || a.nameLength != 0) continue;
    sawData = true;
    // The sizes and mapping pairs read below exist only in a non-resident attribute.
    ASSERT_TRUE(a.nonResident);
    EXPECT_EQ(a.dataSize, DumpNumber(dump, "$DATA", "Data size"));
    EXPECT_EQ(a.allocatedSize, DumpNumber(dump, "$DATA", "Allocated size"));
    MappingPairsDecoder runs(MappingPairs(bytes), g.clusterCount);
    NtfsRun run;
    std::uint64_t clusters = 0;
    bool first = true;
    MappingPairsDecoder::Step step;
    while ((step = runs.Next(run)) == MappingPairsDecoder::Step::Run) {
      // The first run of the MFT must start at the very cluster the boot sector names, which ties
      // the two decoders together.
      if (first) EXPECT_EQ(run.lcn, boot.mftLcn);
      first = false;
      clusters += run.length;
    }
    // The loop also stops on corrupt pairs, so the reason for stopping has to be checked.
    EXPECT_EQ(step, MappingPairsDecoder::Step::End);
    // The last VCN is inclusive: an attribute of 64 clusters ends at VCN 63.
    EXPECT_EQ(clusters, a.lastVcn + 1);
    EXPECT_EQ(clusters * g.clusterBytes, a.allocatedSize);
  }
  // Without this, a walk that never met the attribute would skip every check in the loop and pass.
  EXPECT_TRUE(sawData);
}

INSTANTIATE_TEST_SUITE_P(Geometries, NtfsCodecVolume,
                         ::testing::Values(VolumeCase{512, 512}, VolumeCase{512, 4096}, VolumeCase{512, 65536},
                                           VolumeCase{4096, 4096}),
                         [](const auto& p) {
                           // Test names may hold only letters, digits and underscores, so the
                           // first pair becomes "s512c512".
                           return "s" + std::to_string(p.param.sectorSize) + "c" +
                                  std::to_string(p.param.clusterSize);
                         });

// Codes up to 0x80 count sectors directly, while high ones are negative powers of two: 0xF4 is -12
// as a signed byte, so 2^12 = 4096 sectors. The same factor can pass with 512-byte sectors (2 MiB)
// and fail with 4096-byte ones (16 MiB).
TEST(NtfsCodec, ClusterFactorsAndStructSizes) {
  struct {
    std::uint8_t code;
    std::uint32_t sectorSize;
    bool valid;
  } factors[] = {{0x08, 512, true},  {0x80, 512, true},  {0xF4, 512, true},   // 4096 sectors = 2 MiB
                 {0xF3, 512, false},                                          // 8192 sectors = 4 MiB
                 {0xF4, 4096, false}, {0x00, 512, false}, {0x03, 512, false}};
  for (const auto& f : factors) {
    EXPECT_EQ(IsValidClusterFactor(DecodeClusterFactor(f.code), f.sectorSize), f.valid)
        << std::hex << int(f.code) << " at " << std::dec << f.sectorSize;
  }
  EXPECT_EQ(DecodeClusterFactor(0xF4), 4096u);
  EXPECT_EQ(EncodeClusterFactor(4096), 0xF4);
  // 128 still fits the direct form, although the byte would be negative if read as signed.
  EXPECT_EQ(EncodeClusterFactor(128), 0x80);

  // 0xF6 is -10, so the size is 2^10 = 1024 bytes whatever the cluster size; a positive code such
  // as 0x01 counts clusters instead.
  EXPECT_EQ(DecodeStructSize(0xF6, 4096), 1024u);
  EXPECT_EQ(DecodeStructSize(0x01, 4096), 4096u);
  EXPECT_EQ(DecodeStructSize(0x03, 4096), std::nullopt);  // not a power of two
  EXPECT_EQ(DecodeStructSize(0xF7, 512), 512u);           // decodes; CheckBootSector refuses it for records
  EXPECT_EQ(DecodeStructSize(0xE0, 512), std::nullopt);   // -32
  EXPECT_EQ(DecodeStructSize(0xF0, 256), std::nullopt);   // 64 KiB is more than 128 clusters of 256 bytes
  EXPECT_EQ(EncodeStructSize(1024, 4096), 0xF6);
  EXPECT_EQ(EncodeStructSize(4096, 4096), 0x01);
  // Eight clusters of 512 bytes, so the direct count is used; 1024 bytes in 4096-byte clusters is
  // less than one cluster and needs the negative form.
  EXPECT_EQ(EncodeStructSize(4096, 512), 0x08);
  EXPECT_EQ(EncodeStructSize(4096 * 256, 4096), 0xEC);  // 256 clusters: low byte 0, so -20
}

// Each case overwrites one field of a boot sector that is otherwise good, so the problem reported
// can come only from that field. The multi-byte values are little-endian: 0x00, 0x04 is a sector
// size of 1024 against the 512 passed in.
TEST(NtfsCodec, BootSectorRefusals) {
  testkit::TempDir dir;
  testkit::MakeNtfsVolume(dir / "v.img", 16 * kMiB, {});
  const auto good = testkit::ReadBytes(dir / "v.img", 0, kBootSectorSize);
  struct {
    const char* what;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
    BootProblem problem;
  } cases[] = {
      {"oem", 3, {'N', 'T', 'F', 'S', '!'}, BootProblem::NotNtfs},
      {"sector size", 0x0B, {0x00, 0x04}, BootProblem::SectorSizeMismatch},
      {"mft zero", 0x30, {0, 0, 0, 0, 0, 0, 0, 0}, BootProblem::BadMftLocation},
      {"cluster factor", 0x0D, {0x03}, BootProblem::BadClusterFactor},
      {"record 512", 0x40, {0xF7}, BootProblem::BadRecordSize},
      {"index size", 0x44, {0x03}, BootProblem::BadIndexBlockSize},
      {"mft past end", 0x30, {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}, BootProblem::MftOutside},
      {"mirror past end", 0x38, {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}, BootProblem::MirrorOutside},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one patch from reaching the next.
    auto sector = good;
    std::memcpy(sector.data() + c.offset, c.bytes.data(), c.bytes.size());
    BootGeometry g;
    EXPECT_EQ(CheckBootSector(DecodeBootSector(sector), 512, g), c.problem) << c.what;
  }
}

// The first byte of a pair gives the number of length bytes in its low half and of delta bytes in
// its high half. In "three runs", 0x11 0x08 0x64 is 8 clusters at 100; then 0xCE is -50, so 2
// clusters start at 50, and 0x00 ends the list.
TEST(NtfsCodec, MappingPairs) {
  struct {
    const char* what;
    std::vector<std::uint8_t> pairs;
    std::vector<NtfsRun> runs;
    bool corrupt;
  } cases[] = {
      {"three runs", {0x11, 0x08, 0x64, 0x11, 0x02, 0xCE, 0x00}, {{100, 8}, {50, 2}}, false},
      {"delta to -1 is a hole", {0x11, 0x08, 0xFF, 0x00}, {{kSparseLcn, 8}}, false},
      {"hole", {0x01, 0x10, 0x00}, {{kSparseLcn, 16}}, false},
      {"length 0", {0x21, 0x00, 0x00, 0x05, 0x00}, {}, true},
      {"length 0x80 signed", {0x11, 0x80, 0x05, 0x00}, {}, true},
      {"no room for the terminator", {0x11, 0x08, 0x64}, {}, true},
      {"past the volume", {0x11, 0x08, 0x7F, 0x11, 0x08, 0x7F, 0x00}, {{127, 8}}, true},
      {"nine length bytes", {0x09, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0x00}, {}, true},
  };
  for (const auto& c : cases) {
    // The volume has 200 clusters. In "past the volume" the first run covers 127 to 134 and
    // passes, while the second would start at 254.
    MappingPairsDecoder decoder(c.pairs, 200);
    std::vector<NtfsRun> got;
    NtfsRun run;
    MappingPairsDecoder::Step step;
    while ((step = decoder.Next(run)) == MappingPairsDecoder::Step::Run) got.push_back(run);
    // Runs decoded before the fault are still delivered, so the stop reason and the runs collected
    // are checked separately.
    EXPECT_EQ(step == MappingPairsDecoder::Step::Corrupt, c.corrupt) << c.what;
    // The loop below indexes both lists by the same counter, so their sizes must agree first.
    ASSERT_EQ(got.size(), c.runs.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].lcn, c.runs[i].lcn) << c.what;
      EXPECT_EQ(got[i].length, c.runs[i].length) << c.what;
    }
  }
  // Runs of length 0 are refused by default and passed over on request; their
  // delta still moves the cluster base.
  const std::vector<std::uint8_t> empty = {0x11, 0x08, 0x64, 0x11, 0x00, 0x0A, 0x10, 0x0A, 0x11, 0x02, 0xCE, 0x00};
  {
    MappingPairsDecoder refusing(empty, 200);
    NtfsRun run;
    EXPECT_EQ(refusing.Next(run), MappingPairsDecoder::Step::Run);
    EXPECT_EQ(refusing.Next(run), MappingPairsDecoder::Step::Corrupt);
    // The base goes 100, then 110 after the first empty run, then 120 after the pair 0x10 0x0A,
    // which has no length bytes at all. The last delta of -50 therefore lands at 70, not at 50.
    MappingPairsDecoder skipping(empty, 200, MappingPairsDecoder::EmptyRuns::kSkip);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    MappingPairsDecoder::Step step;
    while ((step = skipping.Next(run)) == MappingPairsDecoder::Step::Run) got.emplace_back(run.lcn, run.length);
    EXPECT_EQ(step, MappingPairsDecoder::Step::End);
    EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 8}, {70, 2}}));
    // The terminating zero is not counted: 11 of the 12 bytes.
    EXPECT_EQ(skipping.Consumed(), empty.size() - 1);
  }
  // A length of 0x80 needs two bytes because the number is signed.
  std::uint8_t out[8];
  // 0x12 announces two length bytes and one delta byte. The length 0x80 is stored as 0x80 0x00,
  // since 0x80 alone would read as -128, and -50 is 0xCE.
  ASSERT_EQ(EncodeRun(out, 0x80, -50, false), 4u);
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[1], 0x80);
  EXPECT_EQ(out[2], 0x00);
  EXPECT_EQ(out[3], 0xCE);
  // The same run needs four bytes; a buffer of three gives 0 instead of a partial run.
  EXPECT_EQ(EncodeRun(std::span(out, 3), 0x80, -50, false), 0u);
  // 2^47 needs 49 bits with its sign, which would fit in 7 bytes.
  EXPECT_EQ(SignedByteCount(std::int64_t{1} << 47), 8u);  // 7 bytes are never chosen
}

TEST(NtfsCodec, UpdateSequence) {
  // A 4096-byte record: 8 strides and a count of 9.
  std::vector<std::uint8_t> block(4096, 0x5A);
  // Bytes 4 and 5 then place the update sequence array at 48, and bytes 6 and 7 give its count:
  // the sequence number and one saved entry for each of the 8 strides.
  std::memcpy(block.data(), "FILE", 4);
  block[4] = 48;
  block[5] = 0;
  block[6] = 9;
  block[7] = 0;
  block[48] = 0x10;
  block[49] = 0x00;
  const auto plain = block;
  // Applying raises the number from 0x10 to 0x11, saves the last two bytes of each stride in the
  // array and writes the number in their place.
  ASSERT_TRUE(ApplyFixups(block));
  EXPECT_EQ(block[48], 0x11);
  EXPECT_EQ(block[511], 0x00);
  EXPECT_EQ(block[510], 0x11);
  auto read = block;
  ASSERT_TRUE(RemoveFixups(read, kRecordUsaMinimum));
  // Removal leaves the raised number in the array. The saved entries equal the 0x5A filling they
  // replaced, so this is the one difference to undo before comparing.
  read[48] = plain[48];
  EXPECT_EQ(read, plain);

  auto torn = block;
  torn[3 * 512 - 2] ^= 1;  // the third stride was not written with the others
  EXPECT_FALSE(RemoveFixups(torn, kRecordUsaMinimum));
  auto wrongCount = block;
  // A count of 3 covers 1024 bytes and not the 4096 of this block; both directions must refuse it.
  wrongCount[6] = 3;
  EXPECT_FALSE(RemoveFixups(wrongCount, kRecordUsaMinimum));
  EXPECT_FALSE(RemoveFixups(block, 50));  // array before the minimum offset
  EXPECT_FALSE(ApplyFixups(wrongCount));

  // 0xFFFF is followed by 1.
  std::vector<std::uint8_t> wrap(1024, 0);
  // Two strides of 512 bytes, hence a count of 3 with the array at 42.
  wrap[4] = 42;
  wrap[6] = 3;
  wrap[42] = 0xFF;
  wrap[43] = 0xFF;
  ASSERT_TRUE(ApplyFixups(wrap));
  EXPECT_EQ(wrap[42], 1);
  EXPECT_EQ(wrap[43], 0);
}

// The record number shares bytes 0x2C–0x2F with the update sequence array of
// the older layout (array at 42): the header encoder leaves the array alone
// there, and writes the number where the array starts at 0x30.
TEST(NtfsCodec, RecordNumberNeverOverwritesTheUpdateSequence) {
  for (const std::uint16_t usaOffset : {std::uint16_t{kRecordUsaMinimum}, std::uint16_t{0x30}}) {
    SCOPED_TRACE(usaOffset);
    std::vector<std::uint8_t> record(1024, 0);
    FileRecordHeader h;
    h.magic = 0x454C4946;  // "FILE"
    h.usaOffset = usaOffset;
    // One sequence number and two saved entries, so the array takes 6 bytes. At 42 it fills bytes
    // 42 to 47 and covers the record number at 44; at 0x30 it starts just behind it.
    h.usaCount = 3;
    h.firstAttributeOffset = 0x38;
    h.bytesInUse = 0x40;
    h.bytesAllocated = 1024;
    h.recordNumber = 0x12345678;
    // The array's entries: the saved last two bytes of each sector.
    for (std::size_t i = usaOffset; i < usaOffset + 6u; ++i) record[i] = static_cast<std::uint8_t>(0xA0 + i);
    // The pattern gives each array byte its own value, so a number written over the array would
    // show in the comparison.
    const auto before = record;
    EncodeFileRecordHeader(h, record);
    const bool numberFits = usaOffset >= kFileRecordHeaderSize;
    EXPECT_TRUE(std::equal(record.begin() + usaOffset, record.begin() + usaOffset + 6, before.begin() + usaOffset));
    // With the array at 42, the number must not read back, since its bytes belong to the array.
    EXPECT_EQ(DecodeFileRecordHeader(record).recordNumber == 0x12345678u, numberFits);
    EXPECT_TRUE(ApplyFixups(record));
    ASSERT_TRUE(RemoveFixups(record, kRecordUsaMinimum));
    EXPECT_EQ(DecodeFileRecordHeader(record).usaOffset, usaOffset);
  }
}

TEST(NtfsCodec, AttributeListWalk) {
  // Builds an unnamed entry padded with zeros to the given length; the entry is encoded over the
  // buffer, so the length must cover its fixed fields.
  auto entry = [](std::uint32_t type, std::uint16_t length) {
    std::vector<std::uint8_t> e(length, 0);
    AttributeListEntry a;
    a.type = type;
    a.length = length;
    a.nameOffset = 26;
    EncodeAttributeListEntry(a, e);
    return e;
  };
  std::vector<std::uint8_t> list = entry(0x10, 32);
  const auto second = entry(0x80, 32);
  list.insert(list.end(), second.begin(), second.end());
  int seen = 0;
  // The comma expression counts the visit and then returns true; a count of 2 shows that the walk
  // goes on after it.
  EXPECT_TRUE(WalkAttributeList(list, [&](std::size_t) { return ++seen, true; }));
  EXPECT_EQ(seen, 2);

  auto leftover = list;
  leftover.resize(list.size() + 10);  // 10 bytes over: not a whole entry
  EXPECT_FALSE(WalkAttributeList(leftover, [](std::size_t) { return true; }));
  // An empty list is refused too, not taken as a list with no entries.
  EXPECT_FALSE(WalkAttributeList(std::span<const std::uint8_t>(), [](std::size_t) { return true; }));
  auto unordered = second;
  // Type 0x80 now stands before 0x10; entries must come in ascending order of type.
  unordered.insert(unordered.end(), list.begin(), list.begin() + 32);
  EXPECT_FALSE(WalkAttributeList(unordered, [](std::size_t) { return true; }));
}

// A restart page of 4096 bytes with its update sequence applied.
std::vector<std::uint8_t> RestartPage(std::uint64_t lsn, std::uint16_t inUse, std::uint16_t flags) {
  std::vector<std::uint8_t> page(4096, 0);
  RestartPageHeader h;
  h.magic = kRestartMagic;
  // Nine entries of two bytes from 0x1E end at 0x30, exactly where the restart area begins.
  h.usaOffset = 0x1E;
  h.usaCount = 9;
  h.systemPageSize = 4096;
  h.logPageSize = 4096;
  h.restartAreaOffset = 0x30;
  h.majorVersion = 1;
  h.minorVersion = 1;
  EncodeRestartPageHeader(h, page);
  RestartArea a;
  a.currentLsn = lsn;
  a.logClients = 1;
  // The only client, number 0, is on one list or the other: free when no client is in use, else in
  // use with the free list empty.
  a.clientFreeList = inUse == kNoLogClient ? 0 : kNoLogClient;
  a.clientInUseList = inUse;
  a.flags = flags;
  a.restartAreaLength = 0xD0;
  a.clientArrayOffset = 0x30;
  EncodeRestartArea(a, std::span(page).subspan(0x30));
  // Comes last, because anything encoded afterwards could overwrite the sequence numbers at the
  // stride ends.
  EXPECT_TRUE(ApplyFixups(page));
  return page;
}

// The second restart page has to start at 4096, so the first argument must be exactly one page
// long. The rest is filled with 0xFF up to 64 KiB.
std::vector<std::uint8_t> Log(const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& second) {
  std::vector<std::uint8_t> log = first;
  log.insert(log.end(), second.begin(), second.end());
  log.resize(64 * 1024, 0xFF);
  return log;
}

// Of two readable pages the one with the higher LSN decides: 10 pending beats 9 clean, but 11
// clean beats 10 pending. A single readable page is enough, and a log of only 0xFF bytes counts as
// clean.
TEST(NtfsClean, LogRestartPages) {
  const std::vector<std::uint8_t> ff(4096, 0xFF), junk(4096, 0x11);
  struct {
    const char* what;
    std::vector<std::uint8_t> log;
    LogState state;
  } cases[] = {
      {"never written", Log(ff, ff), LogState::Clean},
      {"clean flag", Log(RestartPage(9, 0, kRestartAreaClean), RestartPage(9, 0, kRestartAreaClean)), LogState::Clean},
      {"no client in use", Log(RestartPage(9, kNoLogClient, 0), RestartPage(8, kNoLogClient, 0)), LogState::Clean},
      {"client in use, not clean", Log(RestartPage(9, 0, 0), RestartPage(9, 0, 0)), LogState::Pending},
      {"newer page pending", Log(RestartPage(9, 0, kRestartAreaClean), RestartPage(10, 0, 0)), LogState::Pending},
      {"newer page clean", Log(RestartPage(11, 0, kRestartAreaClean), RestartPage(10, 0, 0)), LogState::Clean},
      {"one torn page, other valid", Log(junk, RestartPage(3, 0, kRestartAreaClean)), LogState::Clean},
      {"neither readable", Log(junk, junk), LogState::Unreadable},
      {"first page empty, second junk", Log(ff, junk), LogState::Unreadable},
  };
  for (const auto& c : cases) EXPECT_EQ(DecideLogState(c.log), c.state) << c.what;

  auto torn = RestartPage(9, 0, kRestartAreaClean);
  // Offset 1022 is the start of the last two bytes of the second stride, so the sequence check
  // fails, and the junk page offers no replacement.
  torn[1022] ^= 0xFF;
  EXPECT_EQ(DecideLogState(Log(torn, junk)), LogState::Unreadable);
  auto badClient = RestartPage(9, 4, kRestartAreaClean);  // client 4 of 1
  // The page carries the clean flag, yet a client index outside the array makes it unreadable.
  EXPECT_EQ(DecideLogState(Log(badClient, junk)), LogState::Unreadable);
}

// Each case changes one fact from the clean set. A fact that could not be read is std::nullopt and
// gives Unreadable, whereas an empty hibernation file is a valid fact and leaves the volume clean.
TEST(NtfsClean, Decision) {
  std::vector<std::uint8_t> info(12, 0);
  info[8] = 3;
  info[9] = 1;
  auto dirty = info;
  dirty[kVolumeFlagsOffset] = 1;
  const std::vector<std::uint8_t> empty;
  const std::string hibr = "hibr", upper = "HIBR", wake = "wake";
  const std::vector<std::uint8_t> log(64 * 1024, 0xFF), pending = Log(RestartPage(9, 0, 0), RestartPage(9, 0, 0));
  // The span only views the string's bytes, so the strings are named variables that outlive the
  // table instead of temporaries.
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  struct {
    const char* what;
    CleanFacts facts;
    UncleanCause cause;
  } cases[] = {
      {"clean", {info, empty, log}, UncleanCause::None},
      {"dirty", {dirty, empty, log}, UncleanCause::Dirty},
      {"hibernated", {info, bytes(hibr), log}, UncleanCause::Hibernated},
      {"hibernated upper case", {info, bytes(upper), log}, UncleanCause::Hibernated},
      {"resumed", {info, bytes(wake), log}, UncleanCause::Hibernated},
      {"log pending", {info, empty, pending}, UncleanCause::LogPending},
      {"volume information unread", {std::nullopt, empty, log}, UncleanCause::Unreadable},
      {"volume information short", {std::span(info).first(8), empty, log}, UncleanCause::Unreadable},
      {"hibernation file unread", {info, std::nullopt, log}, UncleanCause::Unreadable},
      {"log unread", {info, empty, std::nullopt}, UncleanCause::Unreadable},
  };
  for (const auto& c : cases) EXPECT_EQ(DecideClean(c.facts), c.cause) << c.what;
}

// Copies a file in with ntfscp, so the log judged here is one the tools left after a real write
// and not a hand-made page.
TEST(NtfsClean, LogsThatNtfs3gLeavesAreClean) {
  testkit::TempDir dir;
  const auto volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 16 * kMiB, {});
  testkit::WriteFile(dir / "a.txt", "written through ntfs-3g\n");
  testkit::RunOk({"ntfscp", "--quiet", volume.string(), (dir / "a.txt").string(), "a.txt"});
  const std::string log = testkit::RunOk({"ntfscat", volume.string(), "$LogFile"});
  // The span below takes this many bytes from the string, so a shorter log must stop the test
  // first.
  ASSERT_GE(log.size(), kLogHeadBytes);
  EXPECT_EQ(DecideLogState(std::span(reinterpret_cast<const std::uint8_t*>(log.data()), kLogHeadBytes)),
            LogState::Clean);
}

}  // namespace
