// The disk that has partition tables: it keeps the current and the saved
// partition-table records and answers the table, holder and scheme queries.
#pragma once

#include <array>
#include <cstdint>

#include "core/fdisk/stddisk.h"
#include "core/fdisk/table_record.h"

class plain_disk : public stddisk {
 public:
  plain_disk() = default;
  ~plain_disk() override;

  PartitionTableRecord* GetTableRecord(int which) override;
  std::uint32_t GetSchemeCode() override { return current_.schemeCode; }
  void SetSchemeCode(std::uint8_t code) override { current_.schemeCode = code; }
  std::uint32_t GetSecondarySchemeCode() override { return secondaryScheme_; }
  void SetSecondarySchemeCode(std::uint8_t code) override { secondaryScheme_ = code; }
  std::uint32_t GetNtSignature() override { return ntSignature_; }
  void SetNtSignature(std::uint32_t signature) override { ntSignature_ = signature; }
  std::uint32_t GetFlags() override { return flags_; }
  void SetFlags(std::uint32_t flags) override { flags_ = flags; }
  bool IsSectorZeroRedirected() override { return redirect_; }
  void SetSectorZeroRedirect(bool on) override { redirect_ = on; }
  bool IsAlignmentCheckOn(int mode, int kind) override;
  void SetAlignmentCheck(int mode, int kind, bool on) override;
  // The scheme-unchanged query: the current and saved scheme codes agree.
  bool IsSchemeUnchanged() const { return current_.schemeCode == saved_.schemeCode; }
  // Removes every holder from the current list, deleting the free space.
  void ClearHolders() override;
  // Forgets the layout: the next walk reads the disk again. The layout is
  // kept aside until that walk is settled: it comes back when the read fails.
  void RescanHolders() override;
  bool SettleFreshRead(bool readFailed) override;
  // Drops the layout kept aside by RescanHolders (a walk over a layout the
  // model holds again has made it stale).
  void DropLastKnown();
  // The MBR's LBA flag byte that the top table answers as its type.
  std::uint8_t LbaFlag() const { return lbaFlag_; }
  // The extra alignment switch: set by a rebuild when no mixed-mode switch is.
  bool ExtraAlignmentSwitch() const { return extraSwitch_; }
  void SetExtraAlignmentSwitch(bool on) { extraSwitch_ = on; }
  void SetLbaFlag(std::uint8_t flag) { lbaFlag_ = flag; }
  // Separate lettering: the disk's partitions get letters of their own,
  // counted from C apart from the other disks.
  std::uint8_t SeparateLettering() const { return separateLettering_; }
  void SetSeparateLettering(std::uint8_t on) { separateLettering_ = on; }

  // Deletes the holder tree of a record and empties it.
  static void DestroyRecordHolders(PartitionTableRecord& record);

 private:
  std::array<bool, 15> alignmentChecks_{};
  std::uint32_t ntSignature_ = 0;
  PartitionTableRecord current_;
  PartitionTableRecord saved_;
  // The layout RescanHolders set aside, with the NT signature it had.
  PartitionTableRecord lastKnown_;
  std::uint32_t lastKnownSignature_ = 0;
  std::uint32_t flags_ = 0;
  bool redirect_ = false;
  std::uint8_t lbaFlag_ = 0;
  bool extraSwitch_ = false;
  std::uint8_t separateLettering_ = 0;
  std::uint8_t secondaryScheme_ = 0;
};
