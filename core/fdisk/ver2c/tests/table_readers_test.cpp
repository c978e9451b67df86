// The three readers of partition tables (the classic model's walk, the scheme
// engine's GPT list and MBR list, the disk access library) fed the same damaged
// tables: each accepts or refuses through the codec's one validation, by its
// own policy.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/codec/gpt_codec.h"
#include "core/fdisk/gpt.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/walker.h"
#include "core/fdisk/ver2c/gpt/gpt_partitions.h"
#include "core/fdisk/ver2c/mbr/partitions.h"
#include "core/platform/drvgate/partition_table.h"
#include "testing/ebr_chain.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;
using drvgate::detail::PartitionTable;

constexpr std::uint64_t kImageBytes = 8 * testkit::kMiB;
constexpr std::uint64_t kLastSector = kImageBytes / 512 - 1;

// The disk access library's view of an image file.
drvgate::detail::Disk LibraryDisk(const fs::path& image) {
  drvgate::detail::Disk disk;
  disk.sectorSize = 512;
  disk.sectorCount = fs::file_size(image) / 512;
  disk.read = [image](std::uint64_t s, std::uint32_t n, void* b) {
    const auto data = testkit::ReadBytes(image, s * 512, n * 512ull);
    std::memcpy(b, data.data(), data.size());
    return data.size() == n * 512ull ? drvgate::kSuccess : drvgate::kReadFault;
  };
  disk.write = [](std::uint64_t, std::uint32_t, const void*) { return drvgate::kWriteProtect; };
  return disk;
}

bool ClassicTakesGpt(const fs::path& image) {
  testkit::ImagePlainDisk disk(image);
  // A read-only walk reads the tables as a refresh does but leaves out the
  // overlap marks, whose pairwise search would dominate a chain of 16384.
  WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord | kWalkReadOnly);
  return disk.GetTableKind(kRecordCurrent) == kTableGpt &&
         dynamic_cast<GptTableHolder*>(disk.GetTableRecord(kRecordCurrent)->schemeHolder) != nullptr;
}

bool SchemeTakesGpt(const fs::path& image) {
  testkit::ImageDisk disk(image);
  Fdisk::Gpt::GptPartitions gpt(&disk, 1, 0xFFFFFFFF);
  return gpt.Refresh().IsOk();
}

bool LibraryTakesGpt(const fs::path& image) {
  const PartitionTable table = drvgate::detail::ReadPartitionTable(LibraryDisk(image));
  if (table.style != PartitionTable::kGpt) return false;
  // Whichever copy it read, a rewrite puts the backup where it lies.
  EXPECT_EQ(table.backupHeaderLba, kLastSector);
  return true;
}

// Stores `value` in the header at `lba` and makes its CRC match again over
// its header size (within the sector), so that only the field is wrong.
void SetHeaderField(const fs::path& image, std::uint64_t lba, std::size_t offset, std::uint64_t value,
                    std::size_t width) {
  auto sector = testkit::ReadBytes(image, lba * 512, 512);
  for (std::size_t i = 0; i < width; ++i) sector[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  std::uint32_t size = 0;
  std::memcpy(&size, sector.data() + 12, 4);
  std::memset(sector.data() + 16, 0, 4);
  const std::uint32_t crc = Codec::Crc32(sector.data(), std::min<std::uint32_t>(size, 512));
  std::memcpy(sector.data() + 16, &crc, 4);
  testkit::WriteBytes(image, lba * 512, sector.data(), sector.size());
}

void SetBothHeaders(const fs::path& image, std::size_t offset, std::uint64_t value, std::size_t width) {
  for (std::uint64_t lba : {std::uint64_t{1}, kLastSector}) SetHeaderField(image, lba, offset, value, width);
}

TEST(TableReaders, DamagedGptHeaders) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    bool classic, scheme, library;
  } cases[] = {
      {"header CRC wrong in both copies",
       [](const fs::path& i) {
         for (std::uint64_t lba : {std::uint64_t{1}, kLastSector}) {
           const std::uint8_t flipped = testkit::ReadBytes(i, lba * 512 + 16, 1)[0] ^ 0xFF;
           testkit::WriteBytes(i, lba * 512 + 16, &flipped, 1);
         }
       },
       false, false, false},
      // A CRC over 91 bytes leaves a field unchecked: nobody takes it.
      {"header size 91", [](const fs::path& i) { SetBothHeaders(i, 12, 91, 4); }, false, false, false},
      // Byte 92 is zero: the classic model and the library take the longer
      // header; the scheme engine takes no header longer than it writes.
      {"header size 93", [](const fs::path& i) { SetBothHeaders(i, 12, 93, 4); }, true, false, true},
      {"header size 513 (sector + 1)", [](const fs::path& i) { SetBothHeaders(i, 12, 513, 4); }, false, false, false},
      {"entry size 64", [](const fs::path& i) { SetBothHeaders(i, 84, 64, 4); }, false, false, false},
      {"entry size 136", [](const fs::path& i) { SetBothHeaders(i, 84, 136, 4); }, false, false, false},
      // 64 entries of 256 bytes cover the same 16 KiB (and CRC): a later
      // format the classic model calls unsupported, the scheme engine does
      // not write, and the library reads.
      {"64 entries of 256 bytes",
       [](const fs::path& i) {
         SetBothHeaders(i, 84, 256, 4);
         SetBothHeaders(i, 80, 64, 4);
       },
       false, false, true},
      {"entry count 0", [](const fs::path& i) { SetBothHeaders(i, 80, 0, 4); }, false, false, false},
      {"entry count 2^32 - 1", [](const fs::path& i) { SetBothHeaders(i, 80, 0xFFFFFFFFull, 4); }, false, false, false},
      {"usable range past the disk", [](const fs::path& i) { SetBothHeaders(i, 48, kLastSector + 100, 8); }, false,
       false, false},
      {"usable range over the primary array", [](const fs::path& i) { SetBothHeaders(i, 40, 20, 8); }, false, false,
       false},
      // Only the primary names a backup inside the usable range: the classic
      // model keeps the primary and moves the backup to the disk's end at its
      // next rewrite; the other two read the backup copy.
      {"primary names its backup inside the usable range",
       [](const fs::path& i) { SetHeaderField(i, 1, 32, 5000, 8); }, true, true, true},
  };
  testkit::TempDir dir;
  const fs::path image = dir / "gpt.img";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(image);
    testkit::MakeSparseFile(image, kImageBytes);
    testkit::WriteGptTable(image, {{2048, 4096, "0700"}, {6144, 4096, "8300"}});
    ASSERT_TRUE(ClassicTakesGpt(image) && SchemeTakesGpt(image) && LibraryTakesGpt(image));
    c.damage(image);
    EXPECT_EQ(ClassicTakesGpt(image), c.classic);
    EXPECT_EQ(SchemeTakesGpt(image), c.scheme);
    EXPECT_EQ(LibraryTakesGpt(image), c.library);
  }
}

// Logical partitions each reader shows; -1 when it refuses the table.
int ClassicLogicals(const fs::path& image) {
  testkit::ImagePlainDisk disk(image);
  // A read-only walk reads the tables as a refresh does but leaves out the
  // overlap marks, whose pairwise search would dominate a chain of 16384.
  WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord | kWalkReadOnly);
  int n = 0;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) n += h->OccupiesSpace();
  return n;
}

int SchemeLogicals(const fs::path& image) {
  testkit::ImageDisk disk(image);
  Fdisk::Mbr::Partitions list(&disk);
  if (list.Load().HasError()) return -1;
  int n = 0;
  for (const auto& r : list.Records()) n += r.realType != 0 && !r.IsExtended();
  return n;
}

int LibraryLogicals(const fs::path& image) {
  const PartitionTable table = drvgate::detail::ReadPartitionTable(LibraryDisk(image));
  if (table.style != PartitionTable::kMbr) return -1;
  int n = 0;
  for (const auto& p : table.partitions) n += p.number >= 5;
  return n;
}

TEST(TableReaders, EbrChains) {
  struct Case {
    const char* what;
    std::uint32_t ebrs;
    bool loop;  // the last EBR links back to the first
    int classic, scheme, library;
  } cases[] = {
      {"a chain that loops back to its first EBR", 3, true, 3, 3, 3},
      {"300 logical partitions", 300, false, 300, 300, 300},
      // The MBR and the EBRs before it fill the bound: the classic model and the
      // library show what lies before it, the scheme engine leaves the disk
      // alone rather than drop the rest at its next write.
      {"a chain past the bound", Codec::kMaxEbrChainLength + 10, false,
       static_cast<int>(Codec::kMaxEbrChainLength) - 1, -1,
       static_cast<int>(Codec::kMaxEbrChainLength) - 1},
  };
  testkit::TempDir dir;
  const fs::path image = dir / "mbr.img";
  constexpr std::uint32_t kFirst = 2048, kStride = 2;  // each EBR and a logical partition of one sector
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(image);
    testkit::MakeSparseFile(image, (kFirst + std::uint64_t{c.ebrs + 1} * kStride) * 512);
    testkit::WriteEbrChain(image, c.ebrs, kFirst, kStride);
    if (c.loop) {
      // The last EBR's link entry: extended type, relative start 0 (the first EBR).
      const std::uint64_t last = kFirst + std::uint64_t{c.ebrs - 1} * kStride;
      const std::uint8_t link[16] = {0, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
      testkit::WriteBytes(image, last * 512 + 446 + 16, link, sizeof link);
    }
    EXPECT_EQ(ClassicLogicals(image), c.classic);
    EXPECT_EQ(SchemeLogicals(image), c.scheme);
    EXPECT_EQ(LibraryLogicals(image), c.library);
  }
}

}  // namespace
