// A computer of the classic disk model whose platform drives are image
// files: drive ids are places in its drive table, and a drive can be marked
// gone. For tests of the disk-list refresh and of what the partition-scheme
// engine reads through it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/fdisk/computer.h"
#include "testing/image_disk.h"

namespace testkit {

// A drive opened by ImageComputer: an image disk under its library id.
class DriveDisk : public ImagePlainDisk {
 public:
  DriveDisk(const std::filesystem::path& file, std::uint32_t id) : ImagePlainDisk(file), id_(id) {}
  std::uint32_t GetId() override { return id_; }
  std::uint32_t GetHandle() override { return id_; }
  bool IsGone() override { return gone; }
  Common::Error Close() override {
    ++closes;
    return {};
  }
  bool gone = false;
  int closes = 0;

 private:
  std::uint32_t id_;
};

struct ImageDrive {
  std::filesystem::path image;  // empty: the drive cannot be opened
  std::uint32_t bus = 11;       // the platform's storage bus type (11 SATA, 7 USB)
  std::uint32_t address = 0;
};

class ImageComputer : public plain_computer {
 public:
  ~ImageComputer() override;
  bool RefreshDiskList(std::uint32_t argument) override;
  Common::Error SbGetDiskCnt(std::uint32_t& count) override;
  Common::Error SbOpenDisk(std::uint32_t id, stddisk*& disk) override;
  // Counts the calls and answers `refreshError`.
  Common::Error Refresh(std::uint32_t& changes) override;

  std::vector<ImageDrive> drives;
  std::vector<std::uint32_t> opened;  // ids asked for, in order
  int countCalls = 0;
  int refreshCalls = 0;
  Common::Error refreshError;
};

// The disks of a computer in list order.
std::vector<stddisk*> DisksOf(da_computer& computer);
// The holders of a disk's current list that occupy space.
std::vector<holder*> PartitionsOf(stddisk* disk);

}  // namespace testkit
