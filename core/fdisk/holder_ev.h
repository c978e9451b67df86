// The volume holder: an operating-system volume that no partition table of the
// model describes, shown as one partition covering a pseudo-disk
// (disk_easy_vol). It answers most volume questions from its volume handler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/fdisk/descriptor.h"
#include "core/fdisk/holder.h"

class holder_easy_vol : public BasePartitionHolder {
 public:
  // Over a platform volume: the holder takes a reference of its own to it,
  // and its letter and partition GUID from it.
  holder_easy_vol(stddisk* disk, vol_handler* volume, std::vector<HolderLocation> locations, std::uint32_t kind);
  // From explicit values (the dynamic-disk layer); id 0 takes a new id.
  holder_easy_vol(stddisk* disk, std::vector<HolderLocation> locations, std::uint64_t sectorCount,
                  const GuidBytes& partitionGuid, std::uint32_t id);
  ~holder_easy_vol() override;

  // A copy that shares the volume handler.
  holder* Clone() override;
  smart_op_disk* GetDevice() const override;
  bool IsVolumeHolder() const override { return true; }
  void KeepVolumeState(bool restore) override;
  void SetLetterKeep(std::uint8_t letter) override;
  Common::Error DirectPartitionCreate() override;

  // None when unknown (zero).
  std::optional<GuidBytes> GetPartitionGuid() const override;
  // For GUID-identified volumes the handler is asked first; none when unknown.
  std::optional<GuidBytes> GetStoredVolumeGuid() override;
  Common::Error GetPartitionName(std::u16string& out) const override;
  Common::Error GetVolumeText(std::u16string& out) const override;
  // A complete descriptor of the volume, written over `out` (which must own
  // no member table); always true.
  bool FillDescriptor(PartitionDescriptor& out) override;

  std::uint32_t VolumeKind() const { return volumeKind_; }
  std::uint8_t SavedLetter() const { return savedLetter_; }
  void SetLocations(std::vector<HolderLocation> locations) { locations_ = std::move(locations); }

 protected:
  // The copy of Clone: the partition part like the source, the saved letter,
  // partition GUID and kind; no saved user data, no volume GUID.
  explicit holder_easy_vol(const holder_easy_vol& source);
  // The rest of a clone: the copy shares this holder's volume handler and
  // takes its letter and second mark. Returns the copy.
  holder* FinishClone(holder_easy_vol* copy);

 private:
  std::uint8_t savedLetter_ = 0;
  std::shared_ptr<user_holder_data> savedUserData_;
  GuidBytes partitionGuid_{};
  std::uint32_t volumeKind_ = 0;
  GuidBytes volumeGuid_{};
};

// The partition identifier of a holder: the GPT partition GUID or the volume
// holder's partition GUID; zero for every other holder.
GuidBytes PartitionIdentifierOf(const holder* h);
// The physical locations of a partition holder: a volume holder's own list,
// else the holder's extent on its disk.
std::vector<HolderLocation> LocationsOf(holder* h);
