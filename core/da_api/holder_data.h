// The façade's data on a partition holder of the disk model: the partition's
// file-system description as the façade presents it, what a pending format,
// resize or label change wants it to become, its type, drive letter and
// placement wishes, and the link to the registered file-system description.
#pragma once

#include <cstdint>
#include <memory>

#include "core/fdisk/holder.h"
#include "core/fdisk/parttypes.h"
#include "core/resizer/generic/partition_parameters.h"

struct DaFsRecord;
class thinned_fs;

// "No alignment kind chosen".
inline constexpr std::uint32_t kDaAlignKindNone = 80;

class virt_fs : public user_holder_data {
 public:
  virt_fs() = default;
  // Follows the volume's write counter for the thinned copy and then the
  // description (nothing while the journal is replayed, so the counters stay
  // put during planning).
  void ResyncWriteCounter() override;
  void ResetWriteCounter() override;
  std::shared_ptr<user_holder_data> Copy() const override;

  // The registered description, while the list still holds it.
  DaFsRecord* Description() const { return description.lock().get(); }
  // The thinned copy, while the list of thinned file systems still holds it.
  thinned_fs* Thinned() const { return thinned.lock().get(); }

  resizer::PartitionParameters params;
  std::weak_ptr<DaFsRecord> description;
  // The file system with a filter applied that stands for this partition
  // (partitions of archive computers); the list of thinned file systems owns it.
  std::weak_ptr<thinned_fs> thinned;
  resizer::TargetParameters target;
  std::uint8_t flagByte1 = 0;
  std::uint8_t flagByte2 = 0;
  GuidBytes typeGuid{};
  std::uint8_t typeByte = 0;
  std::uint64_t userValue = 0;
  std::uint8_t estimated = 0;
  std::uint8_t letter = 0;          // 'A' to 'Z', 0 for none
  std::uint8_t explicitLetter = 0;  // the letter (or none) was asked for
  std::uint8_t letterByte2 = 0;
  std::uint64_t fullFirst = 0;  // back to the EBR of a logical partition
  std::uint64_t fullCount = 0;
  std::uint64_t alignValue = 0;
  std::uint32_t alignKind = kDaAlignKindNone;
  // Set for a partition whose file system the last commit could not use.
  std::uint8_t unusableFs = 0;
  // Cleared on every layout rebuild; set when the plan dropped the file system.
  std::uint8_t noFsMark = 0;
  // The partition's restored value (104).
  std::uint32_t restored = 0;
};

std::shared_ptr<virt_fs> GetHolderUserData(holder* h);
void SetHolderUserData(holder* h, std::shared_ptr<virt_fs> data);
// Copies a parameter record; the error is shared.
void DaCopyPartitionParameters(resizer::PartitionParameters& to, const resizer::PartitionParameters& from);
void DaCopyHolderData(virt_fs& to, const virt_fs& from);
// The description's parameters into the data's parameters.
void DaHolderDataTakeDescription(virt_fs& data);
// The thinned copy's parameters into the data's parameters.
void DaHolderDataTakeThinned(virt_fs& data);
// The target label into the parameters when a label is to be set.
void DaHolderDataApplyLabel(virt_fs& data);
// The holder's type byte and GPT type into the data, where they say more than
// the file system does.
void DaHolderDataTakeType(virt_fs& data, holder* h);
// Re-reads the file system through the thinned copy, else the description.
Common::Error DaPartitionDataRefreshFs(virt_fs& data, bool* changed);
// The error of the current partition's file-system analysis.
Common::Error DaGetPartitionFsError();
// Rebuilds or re-reads the façade data of every partition (`all`: those with a
// backup mode; else the one with `holderId`).
void DaRefreshAllPartitions(bool all, std::uint32_t holderId);
