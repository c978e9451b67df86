/*
 * Presents partitions of image files as the items of an archive, with a computer, disks and
 * holders on top. ArchiveFixture fills the reader first, then creates disks and holders that refer
 * to it; ReadItem walks an item's image to describe it, and OpenItemData relies on ReadItem for
 * the sector window it opens. A second group compares an image with a saved copy: DifferingSectors
 * turns cmp output into sector runs, and CmpTrackedDisk cuts those to the range it is asked about.
 * The helpers run the external tools sgdisk and cmp.
 */
#include "testing/archive_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <sstream>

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
  // SetSize takes the last sector number, not the count: 2048 sectors give 2047. The test keeps a
  // count of 0 from wrapping round to a huge value.
  SetSize(count ? count - 1 : 0);
}

Common::Error ImageWindowDisk::IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) {
  if (op != Fdisk::kIoRead) return FixtureError(u"The stored data is read-only.");
  // Subtracting instead of adding avoids overflow for huge counts, and the first test keeps the
  // subtraction from going below zero. With size_ 99, a read from sector 90 may take up to 10
  // sectors.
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
    // This and the fields below are set after FillDescriptor, so they hold whatever that call
    // wrote.
    d.styleFlag = d.styleWord == kStyleMbr ? 1 : 0;
    d.primary = h->IsPrimary();
    d.active = h->IsActive();
    d.hiddenState = h->GetHiddenState();
    d.partitionType = h->GetMbrType();
    for (std::uint32_t scheme = 0; scheme < 9; ++scheme) d.letters[scheme] = h->GetSchemeLetter(scheme);
    d.partitionGuid = h->GetPartitionGuid().value_or(GuidBytes{});
    data = {h->FirstSector(), h->SectorCount()};
  }
  // Runs last, for whole images too, so it can override any field. OpenItemData also gets here
  // through ReadItem.
  if (adjust) adjust(item, d);
  return {};
}

Common::Error ImageArchiveReader::ReadItemBootEntries(std::uint32_t item, std::vector<BootEntryInformation>& entries) {
  if (item >= items.size()) return FixtureError(u"No such item.");
  entries.insert(entries.end(), items[item].bootEntries.begin(), items[item].bootEntries.end());
  return {};
}

Common::Error ImageArchiveReader::OpenItemData(std::uint32_t item, std::shared_ptr<Fdisk::SimpleDisk>& device) {
  // Counted before the item is checked, so failed opens count too.
  ++opens;
  ArchiveItemData data;
  PartitionDescriptor d = MakeEmptyDescriptor();
  Common::Error error = ReadItem(item, data, d);
  // The descriptor is needed only to call ReadItem; freeing it before the error test covers both
  // outcomes.
  FreePartitionDescriptor(d);
  if (error.HasError()) return error;
  device = std::make_shared<ImageWindowDisk>(items[item].image, data.firstSector, data.sectorCount);
  return {};
}

// Counts from 1 among the disks with the same pit index: with indexes 0, 1, 0 the third disk gets
// 2. The result is 0 without a computer or when its list lacks this disk.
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
    // images and disks grow together, so one index serves both. It is taken before push_back
    // invalidates the iterator, and for a new image it equals the slot about to be filled: images
    // a, b, a give 0, 1, 0.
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

// Holders go before the disks whose lists link them; the computer and the reader are members,
// destroyed after this body.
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

CmpTrackedDisk::CmpTrackedDisk(const std::filesystem::path& image, const std::filesystem::path& saved, std::string name)
    : image_(image), saved_(saved), name_(std::move(name)) {
  const std::uint64_t bytes = std::filesystem::file_size(image);
  SetSectorSize(512);
  // A partial last sector is dropped: 1300 bytes make 2 sectors, so the last number is 1.
  SetSize(bytes / 512 ? bytes / 512 - 1 : 0);
}

Common::Error CmpTrackedDisk::IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) {
  ImageFile file(image_, 512);
  return file.Access(op, firstSector, buffer, count);
}

Common::Error CmpTrackedDisk::GetChangedSectors(const std::string& since, Fdisk::SectorRange range,
                                                std::vector<Fdisk::SectorRange>& changed) {
  // Noted before the name check, so refused questions are recorded as well.
  asked->push_back(range);
  if (since != name_) return FixtureError(u"No such tracked state.");
  changed.clear();
  const std::uint64_t end = range.first + range.count;
  for (const Fdisk::SectorRange& r : DifferingSectors(saved_, image_)) {
    // Clips each run to the range, with exclusive ends: run {10, 5} against range {12, 10} gives
    // {12, 3}.
    const std::uint64_t first = std::max(r.first, range.first);
    const std::uint64_t last = std::min(r.first + r.count, end);
    if (first < last) changed.push_back({first, last - first});
  }
  return {};
}

std::unique_ptr<VirtualDisks::VirtualMachineDisk> CmpTrackedDisk::Copy() const {
  auto copy = std::make_unique<CmpTrackedDisk>(image_, saved_, name_);
  copy->asked = asked;
  return copy;
}

void CmpEmulatedReader::Add(std::shared_ptr<CmpTrackedDisk> disk) {
  const auto number = static_cast<std::uint32_t>(disks_.size() + 1);
  VirtualDisks::VirtualDiskParameters parameters;
  parameters.diskId = VirtualDisks::MakeVirtualDiskId(number, 0);
  const std::string id = "Disk:" + std::to_string(number);
  std::memcpy(parameters.idText, id.data(), id.size());
  // Must be read before the next statement moves the pointer away.
  parameters.busType = disk->GetBusType();
  disks_.push_back({std::move(disk), parameters});
}

std::vector<Fdisk::SectorRange> DifferingSectors(const std::filesystem::path& a, const std::filesystem::path& b,
                                                 std::uint32_t sectorSize) {
  const RunResult result = Run({FindTool("cmp"), "-l", a.string(), b.string()});
  // cmp exits with 1 when the files differ, which is a normal result here; higher codes mean
  // trouble.
  EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1) << result.err;
  std::set<std::uint64_t> sectors;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::uint64_t offset = 0;
    // cmp numbers bytes from 1, so byte 512 is in sector 0 and byte 513 in sector 1. The set
    // merges repeated sectors and sorts them.
    if (std::istringstream(line) >> offset && offset > 0) sectors.insert((offset - 1) / sectorSize);
  }
  std::vector<Fdisk::SectorRange> runs;
  for (std::uint64_t s : sectors) {
    // Extends the last run when the sector follows it directly: 3, 4, 7 become {3, 2} and {7, 1}.
    if (!runs.empty() && runs.back().first + runs.back().count == s) {
      ++runs.back().count;
    } else {
      runs.push_back({s, 1});
    }
  }
  return runs;
}

}  // namespace testkit
