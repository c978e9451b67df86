/*
 * Presents an operating-system volume as a partition holder and answers questions about it mostly
 * from the volume handler it shares. Construction either reads the letter and GUID from a handler
 * or takes explicit values and sets no handler; without one the text queries give empty text and
 * success. Cloning runs in two steps: the copy constructor takes the plain fields, then
 * FinishClone adds the handler, with a reference of its own, and the letter. The descriptor
 * combines those answers with the stored locations, whose disk numbers are turned into list
 * positions.
 */
#include "core/fdisk/holder_ev.h"

#include "core/common/text_convert.h"
#include "core/common/trace.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volume.h"

namespace {

// GetSize is one less than the count: a volume that reports 99 has 100 sectors. No volume gives 0,
// not 1.
std::uint64_t VolumeSectorCount(vol_handler* volume) { return volume ? volume->GetSize() + 1 : 0; }

stddisk* FindDiskByNumber(da_computer* computer, std::uint32_t diskNumber) {
  for (stddisk* d = computer ? computer->FirstDisk() : nullptr; d; d = d->NextDisk()) {
    if (d->GetDiskNumber() == diskNumber) return d;
  }
  return nullptr;
}

// The list position of the disk with this engine number: on the holder's own
// computer, else on any computer of the global list; 0 when there is none.
std::uint32_t ListPositionOfDisk(da_computer* own, std::uint32_t diskNumber) {
  stddisk* disk = FindDiskByNumber(own, diskNumber);
  // The test on disk skips this search when the holder's own computer already had a match, and
  // otherwise ends it at the first computer that has one.
  for (da_computer* c = da_computer::GetFirst(); c && !disk; c = da_computer::NextComputer(c)) {
    disk = FindDiskByNumber(c, diskNumber);
  }
  return disk ? disk->GetListPosition() : 0;
}

// One of the volume's texts; without a volume the empty text.
Common::Error HandlerText(vol_handler* volume, Common::Error (smart_op_disk::*query)(const char16_t*&),
                          std::u16string& out) {
  out.clear();
  if (!volume) return {};
  const char16_t* text = nullptr;
  Common::Error error = (volume->*query)(text);
  // Text is taken only from a successful query that set the pointer; otherwise the caller gets the
  // empty string left by the clear above, never an old value.
  if (error.IsOk() && text) out = text;
  return error;
}

// The capacity counts the terminator and must be at least 1: a field of 8 bytes takes at most 7
// bytes of UTF-8 and then the zero. Longer text is cut without an error.
void CopyNarrow(char* field, std::size_t capacity, const std::u16string& text) {
  const std::string narrow = Common::WideToUtf8(text).substr(0, capacity - 1);
  narrow.copy(field, narrow.size());
  field[narrow.size()] = '\0';
}

}  // namespace

// The holder base is virtual, so this class initialises it itself. That happens before the null
// check in the body, so a null volume still yields a valid holder, with 0 sectors, its locations
// and a new id.
holder_easy_vol::holder_easy_vol(stddisk* disk, vol_handler* volume, std::vector<HolderLocation> locations,
                                 std::uint32_t kind)
    : holder(disk, 0, VolumeSectorCount(volume)), BasePartitionHolder(NewHolderId(kIdsFound)), volumeKind_(kind) {
  locations_ = std::move(locations);
  if (!volume) return;
  volume->AddRef();
  SetVolHandler(volume);
  std::uint8_t letter = 0;
  // A failed letter or GUID query is only logged, so the holder exists even when the volume cannot
  // answer.
  if (Common::Error error = volume->VolGetLetter(letter); error.HasError()) {
    Common::Trace::LogError(3, error);
  } else {
    SetLetter(letter);
  }
  if (Common::Error error = volume->VolGetGuid(partitionGuid_); error.HasError()) Common::Trace::LogError(3, error);
}

// The kind stays 0 here, so a descriptor of such a holder carries its locations but neither names
// nor a volume GUID.
holder_easy_vol::holder_easy_vol(stddisk* disk, std::vector<HolderLocation> locations, std::uint64_t sectorCount,
                                 const GuidBytes& partitionGuid, std::uint32_t id)
    : holder(disk, 0, sectorCount),
      BasePartitionHolder(id != 0 ? id : NewHolderId(kIdsFound)),
      partitionGuid_(partitionGuid) {
  locations_ = std::move(locations);
}

// The id is copied, not drawn anew, because RestoreDynamicLayout matches current holders to saved
// ones by id.
holder_easy_vol::holder_easy_vol(const holder_easy_vol& source)
    : holder(source.Disk(), source.FirstSector(), source.SectorCount()),
      BasePartitionHolder(source.id_),
      savedLetter_(source.savedLetter_),
      partitionGuid_(source.partitionGuid_),
      volumeKind_(source.volumeKind_) {
  letters_ = source.letters_;
  letterFlags_ = source.letterFlags_;
  numbering_ = source.numbering_;
  locations_ = source.locations_;
  pendingLetter_ = source.pendingLetter_;
  number_ = source.number_;
  userData_ = source.userData_;
}

holder_easy_vol::~holder_easy_vol() = default;

holder* holder_easy_vol::Clone() { return FinishClone(new holder_easy_vol(*this)); }

holder* holder_easy_vol::FinishClone(holder_easy_vol* copy) {
  if (VolHandler()) {
    // Each copy takes its own reference before it stores the handler, so source and copy do not
    // depend on one shared count.
    VolHandler()->AddRef();
    copy->SetVolHandler(VolHandler());
  }
  // Sets the copy's saved letter as well, replacing the one the copy constructor took: a clone
  // starts with both letters equal to the source's current one.
  copy->SetLetterKeep(GetLetter());
  copy->SetSecondMark(SecondMark());
  return copy;
}

smart_op_disk* holder_easy_vol::GetDevice() const { return VolHandler(); }

// User data is duplicated in both directions, so edits made after a save do not reach the saved
// state, and edits after a restore leave it intact for another restore. Absent data is saved and
// restored as absent.
void holder_easy_vol::KeepVolumeState(bool restore) {
  if (restore) {
    SetLetter(savedLetter_);
    userData_ = savedUserData_ ? savedUserData_->Copy() : nullptr;
  } else {
    savedLetter_ = GetLetter();
    savedUserData_ = userData_ ? userData_->Copy() : nullptr;
  }
}

// Writing both letters means a later KeepVolumeState(true) returns to this letter and not to an
// earlier one.
void holder_easy_vol::SetLetterKeep(std::uint8_t letter) {
  SetLetter(letter);
  savedLetter_ = letter;
}

Common::Error holder_easy_vol::DirectPartitionCreate() {
  return VolHandler() ? VolHandler()->DirectPartitionCreate() : Common::Error{};
}

std::optional<GuidBytes> holder_easy_vol::GetPartitionGuid() const {
  return partitionGuid_ != GuidBytes{} ? std::optional<GuidBytes>(partitionGuid_) : std::nullopt;
}

std::optional<GuidBytes> holder_easy_vol::GetStoredVolumeGuid() {
  // Kind 256 asks the handler on every call and remembers the answer; if the query fails, the last
  // remembered GUID is used.
  if (volumeKind_ == 256 && VolHandler()) {
    GuidBytes guid{};
    if (VolHandler()->VolGetGuid(guid).IsOk()) volumeGuid_ = guid;
  }
  return volumeGuid_ != GuidBytes{} ? std::optional<GuidBytes>(volumeGuid_) : std::nullopt;
}

Common::Error holder_easy_vol::GetPartitionName(std::u16string& out) const {
  return HandlerText(VolHandler(), &smart_op_disk::GetName, out);
}

Common::Error holder_easy_vol::GetVolumeText(std::u16string& out) const {
  return HandlerText(VolHandler(), &smart_op_disk::GetAltName, out);
}

bool holder_easy_vol::FillDescriptor(PartitionDescriptor& out) {
  PartitionDescriptor d = MakeEmptyDescriptor();
  d.styleWord = volumeKind_;
  // The kind decides which part of the area is filled: 64 gets the two names, 256 the volume GUID,
  // and other kinds leave it as the empty descriptor has it. A failed name query is logged and
  // leaves that field untouched.
  if (volumeKind_ == 64) {
    std::u16string text;
    if (Common::Error error = GetVolumeText(text); error.HasError()) {
      Common::Trace::LogError(3, error);
    } else {
      CopyNarrow(d.area.named.groupName, sizeof d.area.named.groupName, text);
    }
    if (Common::Error error = GetPartitionName(text); error.HasError()) {
      Common::Trace::LogError(3, error);
    } else {
      CopyNarrow(d.area.named.volumeName, sizeof d.area.named.volumeName, text);
    }
  } else if (volumeKind_ == 256) {
    d.area.storedVolumeGuid = GetStoredVolumeGuid().value_or(GuidBytes{});
  }
  if (!locations_.empty()) {
    // Each location becomes a member with a single extent: three locations give members 0 to 2,
    // each using only extents[0].
    AllocateMemberTable(d, 1, std::vector<std::uint32_t>(locations_.size(), 1));
    for (std::size_t i = 0; i < locations_.size(); ++i) {
      DescriptorExtent& e = d.memberTable.members[i].extents[0];
      e.diskId = ListPositionOfDisk(GetComputer(), locations_[i].diskNumber);
      e.firstSector = locations_[i].firstSector;
      e.sectorCount = locations_[i].sectorCount;
    }
  }
  out = d;
  return true;
}

GuidBytes PartitionIdentifierOf(const holder* h) {
  // The cast also yields null for a null holder, which then goes to PartitionGuidOf like any other
  // kind of holder.
  if (const auto* easy = dynamic_cast<const holder_easy_vol*>(h)) return easy->GetPartitionGuid().value_or(GuidBytes{});
  return PartitionGuidOf(h);
}

std::vector<HolderLocation> LocationsOf(holder* h) {
  if (const auto* easy = dynamic_cast<const holder_easy_vol*>(h)) return easy->Locations();
  return HolderLocationsOf(h);
}
