// Backup archives for tests of the disk model's archive side, made of
// partitioned images: a reader whose items are partitions of images (or whole
// images), a computer that keeps the reader, and disks built from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/fdisk/archive_holder.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/virtual/cbt_snapshot.h"
#include "core/fdisk/virtual/emulated_reader.h"
#include "core/include/fdisk/ver2/simpdisk.h"
#include "testing/image_disk.h"

namespace testkit {

// A read-only window of an image file: sectors [first, first + count).
class ImageWindowDisk : public Fdisk::SimpleDisk {
 public:
  ImageWindowDisk(const std::filesystem::path& image, std::uint64_t first, std::uint64_t count,
                  std::uint32_t sectorSize = 512);
  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
  std::uint64_t First() const { return first_; }

 private:
  ImageFile image_;
  std::uint64_t first_;
};

// One archive item: partition `partition` (its number in the table, from 1)
// of an image, or the whole image when it is 0.
struct ArchiveImageItem {
  std::filesystem::path image;
  std::uint32_t partition = 0;
  std::vector<BootEntryInformation> bootEntries;
};

// Reads items as the backup recorded them: the image is walked by the disk
// model and the partition described as the layers above describe it.
class ImageArchiveReader : public ArchiveReader {
 public:
  Common::Error ReadItem(std::uint32_t item, ArchiveItemData& data, PartitionDescriptor& descriptor) override;
  Common::Error ReadItemBootEntries(std::uint32_t item, std::vector<BootEntryInformation>& entries) override;
  Common::Error OpenItemData(std::uint32_t item, std::shared_ptr<Fdisk::SimpleDisk>& device) override;

  std::vector<ArchiveImageItem> items;
  // Called on each descriptor after it was read, to give it what no image carries.
  void (*adjust)(std::uint32_t item, PartitionDescriptor& descriptor) = nullptr;
  int opens = 0;
};

// The computer of an opened archive: it keeps the reader.
class ArchiveFixtureComputer : public da_computer, public ArchiveReaderOwner {
 public:
  ArchiveReader* GetArchiveReader() override { return reader.get(); }
  std::shared_ptr<ArchiveReader> reader;
};

// A disk of an archive over the image it was made from; its list position
// counts among the disks of its archive part.
class ArchiveFixtureDisk : public ImageStdDisk, public ArchivePitIndexed {
 public:
  ArchiveFixtureDisk(const std::filesystem::path& image, std::uint32_t pitIndex)
      : ImageStdDisk(image), pit_(pitIndex) {}
  std::uint32_t GetArchivePitIndex() const override { return pit_; }
  std::uint32_t GetListPosition() override;
  bool IsDynamic() override { return dynamic; }
  bool dynamic = false;

 private:
  std::uint32_t pit_;
};

// A computer with one archive disk per image (pit index 0) and one archive
// holder per item, each linked into the current list of the disk of its
// image. Items that are whole images make holders with an unsupported-style mark.
struct ArchiveFixture {
  explicit ArchiveFixture(std::vector<ArchiveImageItem> items);
  ~ArchiveFixture();
  ArchiveFixture(const ArchiveFixture&) = delete;
  ArchiveFixture& operator=(const ArchiveFixture&) = delete;

  ImageArchiveReader& Reader() { return *reader; }
  archive_partition_holder* Holder(std::size_t item) { return holders.at(item).get(); }

  std::shared_ptr<ImageArchiveReader> reader;
  ArchiveFixtureComputer computer;
  std::vector<std::unique_ptr<ArchiveFixtureDisk>> disks;
  std::vector<std::unique_ptr<archive_partition_holder>> holders;
};

// The bytes sgdisk -i reports for a partition: type GUID, unique GUID (as
// upper-case text) and attribute word.
struct SgdiskPartitionInfo {
  std::string typeGuid;
  std::string uniqueGuid;
  std::uint64_t attributes = 0;
};
SgdiskPartitionInfo SgdiskInfo(const std::filesystem::path& image, std::uint32_t partition);

// An emulated disk over an image whose changes since its saved copy are what
// `cmp -l` finds between the two. Its tracking name is `name`; asked about
// any other earlier state it fails. Every range it is asked about is noted
// in `asked`, shared by its copies.
class CmpTrackedDisk : public VirtualDisks::VirtualMachineDisk {
 public:
  CmpTrackedDisk(const std::filesystem::path& image, const std::filesystem::path& saved, std::string name);
  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
  std::string GetName() const override { return name_; }
  Common::Error GetChangedSectors(const std::string& since, Fdisk::SectorRange range,
                                  std::vector<Fdisk::SectorRange>& changed) override;
  std::uint32_t GetBusType() const override { return 7; }
  std::unique_ptr<VirtualDisks::VirtualMachineDisk> Copy() const override;

  std::shared_ptr<std::vector<Fdisk::SectorRange>> asked = std::make_shared<std::vector<Fdisk::SectorRange>>();

 private:
  std::filesystem::path image_, saved_;
  std::string name_;
};

// A reader over such disks: disk n (from 1) has the id text "Disk:n".
class CmpEmulatedReader : public VirtualDisks::ListedDisksReader {
 public:
  void Add(std::shared_ptr<CmpTrackedDisk> disk);
};

// The device of an emulated volume over an image: it names its emulated
// disk and, when given, a composite layout.
class EmulatedImageDevice : public ImageDisk, public VirtualDisks::EmulatedDeviceInfo {
 public:
  EmulatedImageDevice(const std::filesystem::path& image, std::string diskId,
                      std::optional<VirtualDisks::CompositeLayout> layout = std::nullopt)
      : ImageDisk(image), diskId_(std::move(diskId)), layout_(std::move(layout)) {}
  std::string GetEmulatedDiskId() const override { return diskId_; }
  std::optional<VirtualDisks::CompositeLayout> GetCompositeLayout() const override { return layout_; }

 private:
  std::string diskId_;
  std::optional<VirtualDisks::CompositeLayout> layout_;
};

// The sectors in which two equally long files differ (cmp -l), as sorted
// runs of adjacent sectors.
std::vector<Fdisk::SectorRange> DifferingSectors(const std::filesystem::path& a, const std::filesystem::path& b,
                                                 std::uint32_t sectorSize = 512);

}  // namespace testkit
