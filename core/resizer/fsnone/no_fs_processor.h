// resizer::NoFSProcessor, kind 0: a partition's contents moved or copied sector
// by sector, because no file system was recognised or because the caller asked
// for a copy without interpretation. It converts between sector sizes where the
// contents allow it, and after the copy repairs what a move breaks in a FAT,
// HPFS or NTFS boot sector (geometry and hidden sectors) or lets the exFAT
// processor repair its own volume. Made from a record that describes a real
// file system, it carries that record along and hands it back.
//
// Overlapping moves on one disk are safe in both directions: a move to higher
// sectors is copied from the end backwards, a move to lower sectors forwards,
// so no sector is overwritten before it was read. Sector numbers and counts are
// 64-bit throughout.
#pragma once

#include <cstdint>
#include <span>

#include "core/resizer/generic/fs_processor.h"

namespace resizer {

class NoFSProcessor : public FSProcessor {
 public:
  NoFSProcessor();

  std::uint32_t GetType() const override { return kFSNone; }
  void ReadSuperblock() override;
  void ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) override;
  void CalculateParameters(const TargetParameters& target, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void FixAfterRestore(const TargetParameters& target) override;
  void GetInformation(PartitionParameters& record) override;
  void LoadInformation(const PartitionParameters& record) override;
  void GetBitmap(Bitmap& bitmap) override;

  // Rewrites the geometry word (offset 24) and the hidden-sector count
  // (offset 28) of a boot sector in `sector` when patching is on and the
  // sector looks like one (jump at 0, 0xAA55 at 510). True when it patched.
  bool PatchBootSectorBuffer(std::span<std::uint8_t> sector) const;
  bool PatchesBootSector() const { return patchBootSector_; }
  std::uint32_t HiddenSectors() const { return hiddenSectors_; }
  const PartitionParameters& SourceInformation() const { return sourceInformation_; }

 private:
  void SetBootPatch(const TargetParameters& target);
  // What the new placement makes the copy repair in a carried file system
  // of this kind (a boot sector's hidden sectors, exFAT's boot regions).
  void SetCarriedKind(std::uint32_t carried);
  void PatchBootSector();
  void FixInnerFileSystem();
  // The end of a move made as a shift (FSProcessor::ShiftOverItself).
  void FinishShift();
  void SetBlockCountFromSize();
  void CopyBackward(FSProcessor& source, std::uint64_t units, std::uint32_t unit, std::uint64_t sourceBytes,
                    std::span<std::uint8_t> buffer);
  void CopyForward(FSProcessor& source, std::uint64_t units, std::uint32_t unit, std::uint64_t sourceBytes,
                   std::span<std::uint8_t> buffer);
  void ReadUnits(FSProcessor& source, std::uint64_t firstUnit, std::uint64_t count, std::uint32_t unit,
                 std::uint64_t sourceBytes, std::span<std::uint8_t> buffer) const;

  bool patchBootSector_ = false;
  bool fixInnerFileSystem_ = false;
  std::uint32_t hiddenSectors_ = 0;
  bool keepBootGeometry_ = false;
  std::uint64_t hiddenSectorsBase_ = 0;
  PartitionParameters sourceInformation_;
};

}  // namespace resizer
