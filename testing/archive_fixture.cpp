#include "testing/archive_fixture.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/fdisk/descriptor.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/walker.h"
#include "testing/testkit.h"

namespace testkit {

namespace {

constexpr Common::MessageId kFixtureErrorId = 0x10FFF1;

Common::Error FixtureError(const char16_t* text) { return Common::Error(CORVANE_HERE, kFixtureErrorId, text); }

// The holder of partition `number` (its table entry plus one) of a walked disk.
holder* PartitionNumbered(stddisk& disk, std::uint32_t number) {
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace() && !h->IsTableHolder() && h->EntryIndex() + 1 == number) return h;
  }
  return nullptr;
}

}  // namespace

ImageWindowDisk::ImageWindowDisk(const std::filesystem::path& image, std::uint64_t first, std::uint64_t count,
                                 std::uint32_t sectorSize)
    : image_(image, sectorSize), first_(first) {
  SetSectorSize(sectorSize);
  SetSize(count ? count - 1 : 0);
}

Common::Error ImageWindowDisk::IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) {
  if (op != Fdisk::kIoRead) return FixtureError(u"The stored data is read-only.");
  if (firstSector > size_ || count > size_ + 1 - firstSector) return FixtureError(u"Read past the stored data.");
  return image_.Access(op, first_ + firstSector, buffer, count);
}

Common::Error ImageArchiveReader::ReadItem(std::uint32_t item, ArchiveItemData& data, PartitionDescriptor& d) {
  if (item >= items.size()) return FixtureError(u"No such item.");
  const ArchiveImageItem& it = items[item];
  ImagePlainDisk disk(it.image);
  if (it.partition == 0) {
    d.styleWord = kStyleUnsupported;
    data = {0, disk.SectorCount()};
  } else {
    if (WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord)) return FixtureError(u"The image cannot be read.");
    holder* h = PartitionNumbered(disk, it.partition);
    if (!h) return FixtureError(u"No such partition.");
    // What the layers above record for a partition of a disk.
    d.styleWord = disk.GetTableKind(kRecordCurrent);
    (void)h->FillDescriptor(d);  // false only for kinds without scheme fields
    d.styleFlag = d.styleWord == kStyleMbr ? 1 : 0;
    d.primary = h->IsPrimary();
    d.active = h->IsActive();
    d.hiddenState = h->GetHiddenState();
    d.partitionType = h->GetMbrType();
    for (std::uint32_t scheme = 0; scheme < 9; ++scheme) d.letters[scheme] = h->GetSchemeLetter(scheme);
    d.partitionGuid = h->GetPartitionGuid().value_or(GuidBytes{});
    data = {h->FirstSector(), h->SectorCount()};
  }
  if (adjust) adjust(item, d);
  return {};
}

Common::Error ImageArchiveReader::ReadItemBootEntries(std::uint32_t item, std::vector<BootEntryInformation>& entries) {
  if (item >= items.size()) return FixtureError(u"No such item.");
  entries.insert(entries.end(), items[item].bootEntries.begin(), items[item].bootEntries.end());
  return {};
}

Common::Error ImageArchiveReader::OpenItemData(std::uint32_t item, std::shared_ptr<Fdisk::SimpleDisk>& device) {
  ++opens;
  ArchiveItemData data;
  PartitionDescriptor d = MakeEmptyDescriptor();
  Common::Error error = ReadItem(item, data, d);
  FreePartitionDescriptor(d);
  if (error.HasError()) return error;
  device = std::make_shared<ImageWindowDisk>(items[item].image, data.firstSector, data.sectorCount);
  return {};
}

std::uint32_t ArchiveFixtureDisk::GetListPosition() {
  da_computer* computer = GetComputer();
  if (!computer) return 0;
  std::uint32_t position = 1;
  for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) {
    if (d == this) return position;
    const auto* other = dynamic_cast<const ArchivePitIndexed*>(d);
    if (other && other->GetArchivePitIndex() == pit_) ++position;
  }
  return 0;
}

ArchiveFixture::ArchiveFixture(std::vector<ArchiveImageItem> items) : reader(std::make_shared<ImageArchiveReader>()) {
  reader->items = std::move(items);
  computer.reader = reader;
  std::vector<std::filesystem::path> images;
  for (std::uint32_t i = 0; i < reader->items.size(); ++i) {
    const ArchiveImageItem& item = reader->items[i];
    auto found = std::find(images.begin(), images.end(), item.image);
    const std::size_t diskIndex = found - images.begin();
    if (found == images.end()) {
      images.push_back(item.image);
      disks.push_back(std::make_unique<ArchiveFixtureDisk>(item.image, 0));
      computer.AppendDisk(disks.back().get());
    }
    ArchiveFixtureDisk* disk = disks[diskIndex].get();
    holders.push_back(std::make_unique<archive_partition_holder>(disk, reader.get(), i));
    if (item.partition == 0) holders.back()->SetArchiveMark(1);
    disk->CurrentHolders().Append(holders.back().get());
  }
}

ArchiveFixture::~ArchiveFixture() {
  holders.clear();
  disks.clear();
}

SgdiskPartitionInfo SgdiskInfo(const std::filesystem::path& image, std::uint32_t partition) {
  const std::string out = RunOk({FindTool("sgdisk"), "-i", std::to_string(partition), image.string()});
  SgdiskPartitionInfo info;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Partition GUID code: ([0-9A-F-]{36}))"))) info.typeGuid = m[1];
  if (std::regex_search(out, m, std::regex(R"(Partition unique GUID: ([0-9A-F-]{36}))"))) info.uniqueGuid = m[1];
  if (std::regex_search(out, m, std::regex(R"(Attribute flags: ([0-9A-Fa-f]+))")))
    info.attributes = std::stoull(m[1], nullptr, 16);
  EXPECT_FALSE(info.typeGuid.empty() || info.uniqueGuid.empty()) << out;
  return info;
}

}  // namespace testkit
