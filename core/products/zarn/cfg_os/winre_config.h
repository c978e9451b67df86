// WinRE's configuration after partitions move. The file ReAgent.xml in the
// folder Recovery\WindowsRE of an NTFS partition locates the recovery environment, its
// image and the Windows installation by a byte offset and a disk GUID, and
// names the BCD object that starts the environment; once the partition has
// moved these are stale and the recovery environment no longer starts.
//
// The fix, on computers that boot by UEFI, rewrites for each such file:
//   WinreLocation, ImageLocation   offset of the partition holding the file
//                                  (and its disk's GUID on a GPT disk; on an
//                                  MBR disk "guid" is left as Windows wrote it,
//                                  the disk has no GUID to put there);
//   OsInstallLocation              moved only when some partition lay, before
//                                  the commit, at the stored disk and offset;
//   WinreBCD                       only when the id it holds names no object of
//                                  the ESPs' BCD stores and exactly one recovery
//                                  entry exists among them.
// Values that are already right leave the file untouched; a rewrite goes
// through the safe writer, so a failure leaves the old file whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/xml/xml_document.h"
#include "core/file/dir.h"
#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/zarn_da/partition_visitor.h"

namespace zarn {

class boot_restore_impl;

// A location as ReAgent.xml stores it.
struct PartitionInformation {
  // The element and both attributes are there and the GUID parsed.
  bool valid = false;
  Guid diskGuid{};
  std::uint64_t offset = 0;  // the partition's start in bytes
};

// ReAgent.xml, read whole when made; written back only by Commit and only
// when a change was made.
class ReAgentConfig {
 public:
  // Reads the file `name` of `directory` (the WindowsRE folder). The load
  // error is 0x39002D for a file that does not read or parse, or whose root
  // element is not "WindowsRE".
  ReAgentConfig(i_dir& directory, std::u16string name);

  const Common::Error& GetError() const { return loadError_; }
  bool IsModified() const { return modified_; }

  PartitionInformation GetLocation(const std::string& element) const;
  // Offset := start x volume sector size of the partition; "guid" := its
  // disk's GUID on a GPT disk. Only attributes that are there are changed.
  void SetLocation(const std::string& element, const std::shared_ptr<partition_info>& partition);
  // The "id" of WinreBCD; false when it is missing or does not parse.
  bool GetWinreBcd(Guid& id) const;
  void SetWinreBcd(const Guid& id);

  // Writes the document (XML declaration, CR LF, indented) over the file
  // through the safe writer. Nothing when unchanged; the load error when it
  // did not load; 0x39002D with the cause when the write fails.
  [[nodiscard]] Common::Error Commit();

 private:
  xml_parser::tag* Element(const std::string& name) const;

  i_dir& directory_;
  std::u16string name_;
  xml_parser::Document document_;
  Common::Error loadError_;
  bool modified_ = false;
};

// The current partition whose state before the commit lay on a disk with the
// stored GUID at exactly the stored byte offset.
class PartitionInformationFinder : public PartitionVisitor {
 public:
  PartitionInformationFinder(boot_restore_impl& driver, std::shared_ptr<computer_info> computer)
      : driver_(driver), computer_(std::move(computer)) {}
  std::shared_ptr<partition_info> Find(const PartitionInformation& information);
  std::uint32_t Visit(const std::shared_ptr<partition_info>& current) override;

 private:
  boot_restore_impl& driver_;
  std::shared_ptr<computer_info> computer_;
  PartitionInformation sought_;
  std::shared_ptr<partition_info> found_;
};

// Fixes ReAgent.xml on one partition: 0x390017 when the computer does not
// boot by UEFI, 0x39000A when the partition does not mount, 0x39002C (cause
// chained) when the file does not load or cannot be written. A partition
// without the file is success.
[[nodiscard]] Common::Error FixWinREConfiguration(boot_restore_impl& driver, const std::shared_ptr<partition_info>& partition,
                                                  const std::shared_ptr<computer_info>& computer);

// The WinRE pass over the partitions of a computer: FixWinREConfiguration
// on every NTFS partition; a failure is traced and recorded as a failed
// repair and the walk goes on.
class FixWinREConfigurationFunctor : public PartitionVisitor {
 public:
  FixWinREConfigurationFunctor(boot_restore_impl& driver, std::shared_ptr<computer_info> computer)
      : driver_(driver), computer_(std::move(computer)) {}
  std::uint32_t Visit(const std::shared_ptr<partition_info>& partition) override;

 private:
  boot_restore_impl& driver_;
  std::shared_ptr<computer_info> computer_;
};

// The pass as the driver runs it.
[[nodiscard]] Common::Error FixWinRE(boot_restore_impl& driver, const std::shared_ptr<computer_info>& computer);

}  // namespace zarn
