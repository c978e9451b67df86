#include "core/activator/new/boot_objects.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "core/activator/new/activate_params.h"
#include "core/activator/new/errors.h"
#include "core/products/zarn/zarn_da/lookups.h"

namespace LoaderActivator {

using Codec::Loader::PatchRecordView;

namespace {

constexpr std::size_t kImageBytes = 512;
constexpr std::string_view kMarker = "BRAMBLE SYS";
constexpr std::uint32_t kNoSectorSize = 0xFFF2;

Common::Error SectorError(const Common::ErrorLocation& where, bool write, std::uint64_t sector,
                          const Common::Error& cause) {
  return write ? MakeError(where, Msg::Id::ActSectorWrite, Msg::ActSectorWrite, cause, {std::to_string(sector)})
               : MakeError(where, Msg::Id::ActSectorRead, Msg::ActSectorRead, cause, {std::to_string(sector)});
}

}  // namespace

Common::Error ReadDeviceSectors(Fdisk::SimpleDisk& device, std::uint64_t first, std::uint64_t count,
                                std::vector<std::uint8_t>& out) {
  const std::uint32_t size = device.GetSectorSize();
  out.assign(static_cast<std::size_t>(count) * size, 0);
  return device.IoOp(Fdisk::kIoRead, first, out.data(), count);
}

// ---------------------------------------------------------------- MBR

void MbrObject::Init(const std::shared_ptr<Fdisk::SimpleDisk>& device) {
  disk_.reset();
  device_ = device;
  const std::uint32_t size = device ? device->GetSectorSize() : 0;
  if (size == 0) {
    device_.reset();
    Throw(Common::Error::ErrorNoText(CORVANE_HERE, kNoSectorSize));
  }
  image_.assign(std::max<std::size_t>(size, kImageBytes), 0);
}

void MbrObject::Init(const std::shared_ptr<zarn::disk_info>& disk) {
  device_.reset();
  disk_ = disk;
  const std::uint32_t size = disk ? disk->GetSectorSize() : 0;
  if (size == 0) {
    disk_.reset();
    Throw(Common::Error::ErrorNoText(CORVANE_HERE, kNoSectorSize));
  }
  image_.assign(std::max<std::size_t>(size, kImageBytes), 0);
}

std::uint32_t MbrObject::SectorSize() const {
  if (device_) return device_->GetSectorSize();
  return disk_ ? disk_->GetSectorSize() : 0;
}

void MbrObject::Read() {
  std::vector<std::uint8_t> sector(SectorSize(), 0);
  Common::Error error;
  if (device_) {
    error = device_->IoOp(Fdisk::kIoRead, 0, sector.data(), 1);
  } else if (disk_) {
    error = disk_->IoOp(zarn::kModelRead, 0, sector.data(), 1);
  } else {
    error = Common::Error::ErrorNoText(CORVANE_HERE, kNoSectorSize);
  }
  if (error.HasError()) Throw(MakeError(CORVANE_HERE, Msg::Id::ActMbrRead, Msg::ActMbrRead, error));
  std::fill(image_.begin(), image_.end(), 0);
  std::copy_n(sector.begin(), std::min(sector.size(), kImageBytes), image_.begin());
}

void MbrObject::CheckForActiveBrambleMbr(bool acceptFlagged) const {
  if (!Codec::Loader::IsLoaderMbr(Image(), acceptFlagged))
    Throw(MakeError(CORVANE_HERE, Msg::Id::ActMbrNotLoader, Msg::ActMbrNotLoader));
}

std::shared_ptr<zarn::partition_info> GetBrambleBootSectorInfo(const std::shared_ptr<zarn::computer_info>& computer,
                                                               std::uint64_t& partitionStart, std::uint32_t& offset) {
  const std::shared_ptr<zarn::disk_info> mbrDisk = ActivateParams::GetMbrDisk(computer);
  const std::shared_ptr<Fdisk::SimpleDisk> device = mbrDisk->GetSimpleDisk();
  if (!device) Throw(MakeError(CORVANE_HERE, Msg::Id::ActMbrNotLoader, Msg::ActMbrNotLoader));
  MbrObject mbr;
  mbr.Init(device);
  mbr.Read();
  mbr.CheckForActiveBrambleMbr(false);
  std::shared_ptr<zarn::disk_info> disk;
  const Common::Error lookup = zarn::GetDiskByBiosNumber(zarn::ComputerRef{computer, nullptr}, mbr.GetBiosNumber(), disk);
  if (lookup.HasError()) Throw(lookup);
  const std::uint32_t lba = mbr.GetBootRecordSector();
  std::shared_ptr<zarn::partition_info> partition = disk ? disk->GetPartitionBySector(lba) : nullptr;
  if (!partition) Throw(MakeError(CORVANE_HERE, Msg::Id::ActBootPartitionNotFound, Msg::ActBootPartitionNotFound));
  const std::shared_ptr<zarn::volume_location> extent = disk->GetLocationBySector(lba);
  if (!extent) Throw(MakeError(CORVANE_HERE, Msg::Id::ActBootPartitionNotFound, Msg::ActBootPartitionNotFound));
  partitionStart = extent->GetStart();
  offset = static_cast<std::uint32_t>(lba - partitionStart);
  return partition;
}

// ---------------------------------------------------------------- boot record

void BrambleBootsectorObject::Init(const std::shared_ptr<zarn::computer_info>& computer) {
  device_.reset();
  std::uint64_t start = 0;
  std::uint32_t offset = 0;
  const std::shared_ptr<zarn::partition_info> partition = GetBrambleBootSectorInfo(computer, start, offset);
  if (!partition) Throw(MakeError(CORVANE_HERE, Msg::Id::ActBootPartitionNotFound, Msg::ActBootPartitionNotFound));
  std::shared_ptr<Fdisk::SimpleDisk> device = partition->GetSimpleDisk();
  if (!device) Throw(MakeError(CORVANE_HERE, Msg::Id::ActBootPartitionNotFound, Msg::ActBootPartitionNotFound));
  Init(device, start, offset);
}

void BrambleBootsectorObject::Init(const std::shared_ptr<Fdisk::SimpleDisk>& device, std::uint64_t partitionStart,
                                   std::uint32_t offset) {
  device_ = device;
  partitionStart_ = partitionStart;
  offset_ = offset;
  Read();
  CheckForValidBootRecord();
}

void BrambleBootsectorObject::Read() {
  if (image_.empty()) image_.assign(kImageBytes, 0);
  std::vector<std::uint8_t> sector;
  const Common::Error error = ReadDeviceSectors(*device_, offset_, 1, sector);
  if (error.HasError()) Throw(SectorError(CORVANE_HERE, false, offset_, error));
  image_.assign(sector.begin(), sector.begin() + static_cast<std::ptrdiff_t>(std::min(sector.size(), kImageBytes)));
  image_.resize(kImageBytes, 0);
}

void BrambleBootsectorObject::CheckForValidBootRecord() const {
  bool valid = image_.size() >= kImageBytes && image_[0] == 0xE9 && image_[510] == 0x55 && image_[511] == 0xAA;
  if (valid) {
    const std::size_t from = image_[1];
    valid = from + kMarker.size() <= 510 &&
            std::search(image_.begin() + static_cast<std::ptrdiff_t>(from), image_.begin() + 510, kMarker.begin(),
                        kMarker.end()) != image_.begin() + 510;
  }
  if (!valid) Throw(MakeError(CORVANE_HERE, Msg::Id::ActInvalidBootCode, Msg::ActInvalidBootCode));
}

std::size_t BrambleBootsectorObject::PatchStart() const {
  const std::size_t p = ActivateParams::GetPatchFieldsPosition(image_);
  if (p < Codec::Loader::kPatchFieldsBefore + 2 || p + Codec::Loader::kPatchFieldsAfter > image_.size())
    Throw(MakeError(CORVANE_HERE, Msg::Id::ActInvalidBootCode, Msg::ActInvalidBootCode));
  return p - Codec::Loader::kPatchFieldsBefore;
}

Codec::Loader::ConstPatchRecordView BrambleBootsectorObject::GetPatchFields() const {
  return Codec::ViewOver<Codec::Loader::ConstPatchRecordView>(image_.data() + PatchStart());
}

PatchRecordView BrambleBootsectorObject::MutablePatch() {
  return Codec::ViewOver<PatchRecordView>(image_.data() + PatchStart());
}

Common::Error BrambleBootsectorObject::Write(bool throwOnError) {
  std::vector<std::uint8_t> sector;
  Common::Error error = ReadDeviceSectors(*device_, offset_, 1, sector);
  if (error.IsOk()) {
    std::copy(image_.begin(), image_.end(), sector.begin());
    error = device_->IoOp(Fdisk::kIoWrite, offset_, sector.data(), 1);
  }
  if (error.HasError() && throwOnError) Throw(SectorError(CORVANE_HERE, true, offset_, error));
  return error;
}

std::uint32_t BrambleBootsectorObject::GetFsInfo(std::span<std::uint8_t> buffer, std::uint32_t group,
                                                 std::uint32_t copy) const {
  const Codec::Loader::ConstPatchRecordView patch = GetPatchFields();
  const std::uint32_t table = group == 0 && copy == 0 ? patch.Dword(Codec::Loader::kLevel2Dword)
                                                      : patch.Dword(2 * group + copy - 1);
  const auto relative = static_cast<std::uint32_t>(table - partitionStart_);
  std::vector<std::uint8_t> sector;
  const Common::Error error = ReadDeviceSectors(*device_, relative, 1, sector);
  if (error.HasError()) Throw(SectorError(CORVANE_HERE, false, relative, error));
  std::copy_n(sector.begin(), std::min({sector.size(), buffer.size(), kImageBytes}), buffer.begin());
  return relative;
}

bool BrambleBootsectorObject::FindPatchFieldsSlot(std::uint32_t tableSector, std::uint32_t& group,
                                                  std::uint32_t& copy) const {
  const Codec::Loader::ConstPatchRecordView patch = GetPatchFields();
  const auto key = static_cast<std::uint32_t>(tableSector + partitionStart_);
  for (std::uint32_t i = 0; i <= 14; ++i) {
    if (patch.Dword(i) == key) {
      group = (i + 1) / 2;
      copy = (i + 1) % 2;
      return true;
    }
  }
  if (patch.Dword(Codec::Loader::kLevel2Dword) == key) {
    group = 0;
    copy = 0;
    return true;
  }
  return false;
}

bool BrambleBootsectorObject::IsPatchRecordComplete() const {
  const Codec::Loader::ConstPatchRecordView patch = GetPatchFields();
  for (std::size_t i = 0; i <= 17; ++i) {
    if (patch.Dword(i) == 0) return false;
  }
  return true;
}

void BrambleBootsectorObject::SwapPatchFields() {
  if (!IsPatchRecordComplete()) return;
  const PatchRecordView patch = MutablePatch();
  const auto exchange = [&](std::size_t a, std::size_t b) {
    const std::uint32_t value = patch.Dword(a);
    patch.SetDword(a, patch.Dword(b));
    patch.SetDword(b, value);
  };
  for (std::size_t i = 0; i < 7; ++i) exchange(i, 13 - i);
  exchange(14, 18);
  exchange(15, 16);
  exchange(17, 19);
  swapped_ = !swapped_;
}

}  // namespace LoaderActivator
