/*
 * Presents an item of a backup archive as a partition holder. The constructor passes a reader to
 * Load, which takes over the item's descriptor, copies extent, letters and numbers from it and the
 * data record, works out the disk locations and fetches the boot entries. The getters then answer
 * from that stored descriptor, with styleWord deciding which part of its area may be read. Only
 * GetArchiveValue goes back to the archive, through the reader kept by the computer. The free
 * functions find archive disks and readers by dynamic_cast, so ordinary disks and computers simply
 * give none.
 */
#include "core/fdisk/archive_holder.h"

#include <cstring>

#include "core/common/text_convert.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/stddisk.h"
#include "core/include/fdisk/ver2/simpdisk.h"

namespace {

// A narrow name field of the descriptor, read no further than the field.
template <std::size_t N>
std::u16string NarrowField(const char (&field)[N]) {
  std::u16string out;
  // A name that is not valid UTF-8 keeps what decoded; the field is a label, not a key.
  (void)Common::Utf8ToUtf16(out, field, N);
  return out;
}

}  // namespace

std::optional<std::uint32_t> GetArchiveDiskPitIndex(stddisk* disk) {
  // A null disk also ends here as "none", since dynamic_cast of a null pointer yields null.
  const auto* indexed = dynamic_cast<const ArchivePitIndexed*>(disk);
  if (!indexed) return std::nullopt;
  return indexed->GetArchivePitIndex();
}

ArchiveReader* GetComputerArchiveReader(da_computer* computer) {
  auto* owner = dynamic_cast<ArchiveReaderOwner*>(computer);
  return owner ? owner->GetArchiveReader() : nullptr;
}

bool ArchPitIndexDiskFilter::Accept(stddisk* disk) const {
  if (key_ == kAnyDisk) return true;
  const std::optional<std::uint32_t> index = GetArchiveDiskPitIndex(disk);
  // The index must be present before it is compared; otherwise a key of 0 could match a disk that
  // has no index.
  return index && *index == key_;
}

// The holder starts with an empty extent and an empty descriptor, so without a reader it is still
// valid to query and destroy.
archive_partition_holder::archive_partition_holder(stddisk* disk, ArchiveReader* reader, std::uint32_t item,
                                                   std::u16string itemText)
    : holder(disk, 0, 0, 4, nullptr),
      BasePartitionHolder(NewHolderId(kIdsFound)),
      item_(item),
      itemText_(std::move(itemText)),
      stored_(MakeEmptyDescriptor()) {
  if (reader) Load(*reader);
}

void archive_partition_holder::Load(ArchiveReader& reader) {
  PartitionDescriptor read = MakeEmptyDescriptor();
  ArchiveItemData data;
  loadError_ = reader.ReadItem(item_, data, read);
  // The descriptor is ours whatever the reader answered: what it allocated
  // is freed with the holder.
  stored_ = read;
  // After a failed read the extent, letters, numbers and locations keep what construction gave
  // them.
  if (loadError_.HasError()) return;
  data_ = data;
  SetExtent(data.firstSector, data.sectorCount);
  for (std::uint32_t scheme = 0; scheme < 8; ++scheme) letters_[scheme] = stored_.letters[scheme];
  // Scheme 8 falls back to the letter of scheme 7 when the archive recorded none for it.
  letters_[8] = stored_.letters[8] == kNoLetter ? stored_.letters[7] : stored_.letters[8];
  for (std::uint32_t n = 0; n < 3; ++n) numbering_[n] = stored_.numbers[n];
  // Needs the descriptor and the extent in place, because it reads the member table as well as
  // first_ and count_.
  BuildLocations();
  // An error here replaces the successful read result, so LoadError can report a failure although
  // descriptor, extent and locations are filled.
  loadError_ = reader.ReadItemBootEntries(item_, bootEntries_);
}

void archive_partition_holder::BuildLocations() {
  // A plain partition has exactly one location, its own extent; disk number 0 stands in when there
  // is no disk.
  locations_.assign(1, HolderLocation{disk_ ? disk_->GetDiskNumber() : 0, 0, first_, count_});
  if (!disk_ || !disk_->IsDynamic()) return;
  // A dynamic volume lies on the extents of its members; each extent names
  // its disk by list position among the disks of the same archive part.
  locations_.clear();
  const DescriptorMemberTable& table = stored_.memberTable;
  if (!table.members) return;
  const std::optional<std::uint32_t> pit = GetArchiveDiskPitIndex(disk_);
  // Positions are counted only among disks with the same pit index, since the same position in
  // another archive part names a different disk. A disk without an index searches all disks.
  const ArchPitIndexDiskFilter filter(pit ? *pit : ArchPitIndexDiskFilter::kAnyDisk);
  for (std::uint32_t m = 0; m < table.memberCount; ++m) {
    const DescriptorMember& member = table.members[m];
    if (!member.extents) continue;
    for (std::uint32_t x = 0; x < member.extentCount; ++x) {
      const DescriptorExtent& extent = member.extents[x];
      stddisk* on = FindDiskByPosition(disk_->GetComputer(), extent.diskId, &filter);
      if (!on) {
        // Locations that leave out a member would describe another volume.
        locations_.clear();
        return;
      }
      locations_.push_back({on->GetDiskNumber(), 0, extent.firstSector, extent.sectorCount});
    }
  }
}

archive_partition_holder::~archive_partition_holder() {
  // Both lists must drop this holder before it goes, or they would keep a dangling pointer.
  if (disk_) {
    disk_->CurrentHolders().Remove(this);
    disk_->SavedHolders().Remove(this);
  }
  SetUserData(nullptr);
  bootEntries_.clear();
  // stored_ owns the member table and path list, so they are released once, here.
  FreePartitionDescriptor(stored_);
}

std::optional<std::u16string> archive_partition_holder::GetFirstVolumePath() const {
  if (!stored_.paths || stored_.paths->empty()) return std::nullopt;
  return stored_.paths->front();
}

bool archive_partition_holder::HasStoredType() const { return stored_.partitionType != 0; }

bool archive_partition_holder::FillDescriptor(PartitionDescriptor& out) {
  // Only dynamic descriptors are given out; for other styles the caller's descriptor is left
  // untouched.
  if (stored_.styleWord != kStyleDynamic) return false;
  CopyPartitionDescriptor(out, stored_);
  return true;
}

std::shared_ptr<Fdisk::SimpleDisk> archive_partition_holder::GetArchiveValue() const {
  // The reader given to the constructor is not kept, so it is looked up through the computer on
  // each call.
  ArchiveReader* reader = GetComputerArchiveReader(GetComputer());
  if (!reader) return {};
  std::shared_ptr<Fdisk::SimpleDisk> device;
  // A missing or unreadable item has no stored data to show: callers take
  // "none" as the answer and report that themselves.
  Common::Error error = reader->OpenItemData(item_, device);
  if (error.HasError()) return {};
  return device;
}

std::uint64_t archive_partition_holder::GetGptAttributes() const {
  // area.gpt has meaning only under the GPT style; other styles report no attributes.
  return stored_.styleWord == kStyleGpt ? stored_.area.gpt.attributes : 0;
}

GuidBytes archive_partition_holder::GetGptTypeGuid() const {
  return stored_.styleWord == kStyleGpt ? stored_.area.gpt.typeGuid : GuidBytes{};
}

std::uint8_t archive_partition_holder::GetSchemeLetter(std::uint32_t scheme) const {
  // A non-zero imposed letter hides the stored letters of all schemes; setting it back to 0 brings
  // them into view again.
  if (imposedLetter_ != 0) return imposedLetter_;
  return BasePartitionHolder::GetSchemeLetter(scheme);
}

std::optional<GuidBytes> archive_partition_holder::GetPartitionGuid() const {
  // A GUID equal to the value-initialised one counts as not recorded.
  if (stored_.partitionGuid == GuidBytes{}) return std::nullopt;
  return stored_.partitionGuid;
}

Common::Error archive_partition_holder::GetPartitionName(std::u16string& out) const {
  out.clear();
  // For other styles the name is empty and the call still succeeds, so callers must check the text
  // and not just the error.
  if (stored_.styleWord == kStyleLvm) out = NarrowField(stored_.area.named.volumeName);
  return {};
}

Common::Error archive_partition_holder::GetVolumeText(std::u16string& out) const {
  out.clear();
  if (stored_.styleWord == kStyleLvm) out = NarrowField(stored_.area.named.groupName);
  return {};
}

Common::Error archive_partition_holder::GetVolumePaths(std::vector<std::u16string>& out) const {
  out.clear();
  if (stored_.paths) out = *stored_.paths;
  return {};
}

std::optional<GuidBytes> archive_partition_holder::GetStoredVolumeGuid() {
  if (stored_.styleWord != kStyleGuidVolume) return std::nullopt;
  return stored_.area.storedVolumeGuid;
}

std::optional<std::u16string> archive_partition_holder::GetVolumeAltName() const {
  const char16_t* name = stored_.altName;
  // The scan stops at the end of the array, so a name that fills the whole field needs no
  // terminator.
  std::size_t length = 0;
  while (length < std::size(stored_.altName) && name[length] != 0) ++length;
  if (length == 0) return std::nullopt;
  return std::u16string(name, length);
}

holder* archive_partition_holder::Clone() {
  holder* copy = BasePartitionHolder::Clone();
  if (imposedLetter_ != 0) {
    // The imposed letter lives outside the letter table, so it is written into all nine schemes, 0
    // to 8, of the copy, each with the flags this holder has for that scheme.
    for (std::uint32_t scheme = 0; scheme <= 8; ++scheme)
      copy->SetSchemeLetter(scheme, imposedLetter_, GetSchemeLetterFlags(scheme));
  }
  return copy;
}
