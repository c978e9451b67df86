/*
 * Turns the disks of a loaded archive into virtual disks and answers lookups on them. The reader's
 * constructor wraps each source disk in an ArchiveVirtualMachineDisk, which copies its shape and
 * identity at once, and files it together with its parameter record in the list that
 * ListedDisksReader searches. The lookups find an entry by index, id or text id and hand out a
 * copy of the disk or of the record. Copies of an archive disk share one data source, and their
 * I/O is forwarded to it.
 */
#include "core/fdisk/virtual/archive_emulated_computer_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/fdisk/holder.h"
#include "core/fdisk/stddisk.h"
#include "messages/core_fdisk.h"

namespace VirtualDisks {

namespace {

// The field size N is deduced from the array. At most N - 1 characters are copied into the zeroed
// field, so the text is cut if too long and the last byte stays zero: a field of 8 keeps 7
// characters.
template <std::size_t N>
void PutText(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  std::memcpy(field, text, std::min(std::strlen(text), N - 1));
}

// A lookup that found no disk, raised where the lookup was asked.
Common::Error NoSuchDisk(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::PsInvalidParameter, Msg::PsInvalidParameter);
}

}  // namespace

// strnlen stops at the end of the field, so a text that fills it without a terminator is still
// read within bounds.
std::string VirtualDiskParameters::IdText() const { return std::string(idText, strnlen(idText, sizeof idText)); }

// Indexes count from 1: index 1 is disks_[0]. Zero is refused first, as index - 1 would wrap
// around. The pointer leads into the list and must not be kept across a change to it.
const ListedDisksReader::Listed* ListedDisksReader::ByIndex(std::uint32_t index) const {
  if (index == 0 || index > disks_.size()) return nullptr;
  return &disks_[index - 1];
}

// With duplicate ids the first entry in list order wins.
const ListedDisksReader::Listed* ListedDisksReader::ById(std::uint64_t id) const {
  for (const Listed& listed : disks_)
    if (listed.parameters.diskId == id) return &listed;
  return nullptr;
}

// The whole text must match, including case: "Disk:1" finds neither "Disk:10" nor "disk:1".
const ListedDisksReader::Listed* ListedDisksReader::ByStrId(const std::string& id) const {
  for (const Listed& listed : disks_)
    if (listed.parameters.IdText() == id) return &listed;
  return nullptr;
}

// The caller owns the copy it gets, and the list keeps its own disk. On failure the output pointer
// is left untouched.
Common::Error ListedDisksReader::GetDisk(std::uint32_t index, std::unique_ptr<VirtualMachineDisk>& disk) {
  const Listed* found = ByIndex(index);
  if (!found) return NoSuchDisk(CORVANE_HERE);
  disk = found->disk->Copy();
  return {};
}

Common::Error ListedDisksReader::GetDiskById(std::uint64_t id, std::unique_ptr<VirtualMachineDisk>& disk) {
  const Listed* found = ById(id);
  if (!found) return NoSuchDisk(CORVANE_HERE);
  disk = found->disk->Copy();
  return {};
}

Common::Error ListedDisksReader::GetDiskByStrId(const std::string& id, std::unique_ptr<VirtualMachineDisk>& disk) {
  const Listed* found = ByStrId(id);
  if (!found) return NoSuchDisk(CORVANE_HERE);
  disk = found->disk->Copy();
  return {};
}

// Hands out a copy of the stored record without copying or opening the disk. The output is written
// only on success.
Common::Error ListedDisksReader::GetDiskParameters(std::uint32_t index, VirtualDiskParameters& parameters) {
  const Listed* found = ByIndex(index);
  if (!found) return NoSuchDisk(CORVANE_HERE);
  parameters = found->parameters;
  return {};
}

Common::Error ListedDisksReader::GetDiskParametersById(std::uint64_t id, VirtualDiskParameters& parameters) {
  const Listed* found = ById(id);
  if (!found) return NoSuchDisk(CORVANE_HERE);
  parameters = found->parameters;
  return {};
}

Common::Error ListedDisksReader::GetDiskParametersByStrId(const std::string& id, VirtualDiskParameters& parameters) {
  const Listed* found = ByStrId(id);
  if (!found) return NoSuchDisk(CORVANE_HERE);
  parameters = found->parameters;
  return {};
}

// Shape and identity are taken once, so later changes to the source disk do not show here. The
// source must have a geometry, as the pointer is dereferenced unchecked.
ArchiveVirtualMachineDisk::ArchiveVirtualMachineDisk(stddisk& source, std::uint32_t number) {
  sectorSize_ = source.GetSectorSize();
  size_ = source.GetSize();
  geometry_ = *source.GetGeometry();
  parameters_.diskId = MakeVirtualDiskId(number, 0);
  // The longest text is "Disk:" with ten digits and a terminator, 16 bytes, so it fits.
  char id[32];
  std::snprintf(id, sizeof id, "Disk:%u", number);
  PutText(parameters_.idText, id);
  // Archive disks come after the BIOS numbers of real disks (0x80 on):
  // disk 1 is 0x50, so an emulated disk never counts as a BIOS disk.
  parameters_.biosNumber = (number + 0x4F) & 0xFF;
  parameters_.busType = source.BusType();
  parameters_.address[0] = source.Address1();
  parameters_.address[1] = source.Address2();
  parameters_.address[2] = source.Address3();
  PutText(parameters_.model, "Corvane archive emulated disk");
  parameters_.alignmentOffset = source.PhysicalAlignmentOffset();
  parameters_.physicalSectorSize = source.PhysicalSectorBytes();
  if (holder* first = source.CurrentHolders().first) source_ = first->GetArchiveValue();
}

Common::Error ArchiveVirtualMachineDisk::IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer,
                                              std::uint64_t count) {
  // A source disk without stored data (no holder, or an item the archive
  // cannot open) has nothing to read.
  if (!source_) return Common::Error(CORVANE_HERE, Msg::Id::FdiskIoDisabledRemoved, Msg::FdiskIoDisabledRemoved);
  // Operation, sector and count go through unchanged: sector 0 of this disk is sector 0 of the
  // stored data.
  return source_->IoOp(op, firstSector, buffer, count);
}

// The output list stays untouched. This goes with the empty name the disk reports as its tracking
// name.
Common::Error ArchiveVirtualMachineDisk::GetChangedSectors(const std::string&, Fdisk::SectorRange,
                                                           std::vector<Fdisk::SectorRange>&) {
  return Common::Error(CORVANE_HERE, Msg::Id::CodeNotImplemented, Msg::CodeNotImplemented);
}

std::unique_ptr<VirtualMachineDisk> ArchiveVirtualMachineDisk::Copy() const {
  // The default constructor is private, so make_unique cannot call it. The fields are copied one
  // by one, hence a field added to the class must be added here as well. The data source is
  // shared, not duplicated.
  std::unique_ptr<ArchiveVirtualMachineDisk> copy(new ArchiveVirtualMachineDisk());
  copy->sectorSize_ = sectorSize_;
  copy->size_ = size_;
  copy->geometry_ = geometry_;
  copy->source_ = source_;
  copy->parameters_ = parameters_;
  return copy;
}

ArchiveEmulatedComputerReader::ArchiveEmulatedComputerReader(const std::vector<stddisk*>& sources, std::string name) {
  name_ = std::move(name);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Counting from 1 keeps the number in step with ByIndex: sources[0] becomes "Disk:1" and is
    // found under index 1. The source pointers must not be null.
    auto disk = std::make_shared<ArchiveVirtualMachineDisk>(*sources[i], static_cast<std::uint32_t>(i + 1));
    // The record is stored beside the disk, so the lookups in the base class can compare ids
    // without knowing the type of the disk.
    disks_.push_back({disk, disk->Parameters()});
  }
}

}  // namespace VirtualDisks
