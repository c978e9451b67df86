// The loader file system: the tables inside the activation file through
// which the loader finds its files without a file-system driver.
//
//   content area  the loader's files in whole blocks (a block is a cluster)
//   block map     each content block's cluster, counted from the cluster area
//   map index     the block map's own blocks' clusters
//   level-2 table "KFN1" head and up to 122 map-index clusters
//   sector list   the absolute sectors of the stage file
//   boot record   our boot program, its patch record naming the level-2
//                 table's and the sector list's sectors
//
// A re-activation rebuilds every number from where the activation file lies
// now, writes the table blocks whose bytes changed, and re-points the MBR's
// loader record when the boot record's sector changed. In the redundant-copy
// mode (0x20000, which the re-activation does not ask for) a file appended
// to the container is written twice, one copy after the other, and so is
// every table block (block map, map index, four level-2 tables, sector
// list), the second copy right behind the first; the patch record then
// names every level-2 table copy (groups 0 to 7) and both sector-list
// copies (groups 0 and 1), which makes it complete.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/activator/new/activate_params.h"
#include "core/activator/new/header.h"

namespace LoaderActivator {

class StepCallback {
 public:
  virtual ~StepCallback() = default;
  virtual void Step() = 0;
};

enum LoaderFileType : std::uint32_t {
  kStageFile = 1,
  kBootManager = 2,
  kKernel = 3,
  kRamDisk = 4,
  kConfigDisk = 5,
  kOtherFile = 6,
  kOtherData7 = 7,
  kBlockMap = 8,
  kMapIndex = 9,
  kOtherData10 = 10,
  kConfigFile = 11,
  kLoaderDirectory = 12,
  kLevel2Table = 13,
  kSectorList = 14,
  kBootRecord = 15,
  kLanguage = 16,
  kOtherData17 = 17,
};

// The default name of an entry of the type ("file%04d.dat" types take the
// next number of a process-wide counter, 1 to 9999).
std::string DefaultLoaderFileName(std::uint32_t type);
// Types whose blocks the block map lists.
bool IsContentType(std::uint32_t type);

// A file to add to the container: an open source file, or a file name in a
// source directory.
struct FileImpl {
  std::uint32_t type = 0;
  std::unique_ptr<i_dir> directory;
  std::u16string fileName;
  std::unique_ptr<ri_file> file;
  std::string sourcePath;
  std::string name;
  // The held file, else the directory's file of that name opened for
  // reading (then held); null when neither opens.
  ri_file* OpenI();
};

struct LfsEntry {
  std::uint32_t type = 0;
  std::string name;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t firstBlock = 0;
};

class LfsImpl {
 public:
  void SetCallback(std::unique_ptr<StepCallback> callback) { callback_ = std::move(callback); }
  void Start(std::uint32_t mode, ActivateParams& params);
  // Registers the header's areas and rebuilds every table from them. Before
  // anything is written the whole layout is checked: tables that would not
  // lie inside the activation file as it is, or more map-index blocks than
  // the level-2 table holds, end the run with nothing written.
  void ProcessFiles(const ActivatorHeader& header, ActivateParams& params);
  // Re-points the MBR's loader record at the boot record when it names
  // another sector (or fails its sum). The old sector 0 is kept as
  // "wakg.mbr" beside the activation file first; the sector is read back
  // after the write.
  void ProcessMbr(ActivateParams& params);
  std::uint64_t GetMapFileStartSector(ActivateParams& params);

  // Adds one entry: at the offset and size given, or, when both are 0, the
  // record's file appended to the container (0x5F0006 without one).
  void ProcessFile(FileImpl& record, ActivateParams& params, std::uint32_t offset, std::uint32_t size);
  // Appends the record's file at the container's end, padded with zeros to
  // whole blocks; `offset` is where it starts, `size` its length. 0x5F0025
  // with the cause (0x5F0005 the file does not open, 0x5F000D 2 GiB or
  // more, a file error).
  void CopyFileToTargetFile(FileImpl& record, ActivateParams& params, std::uint32_t& offset, std::uint32_t& size);
  // Copies `source` from its start to the container's position in chunks of
  // 64 KiB and pads the end to a multiple of `blockSize`; twice in the
  // redundant-copy mode (not for a boot record). `size` is the source's
  // length.
  void CopyFileToFile(ri_file& source, rio_file& container, std::uint32_t blockSize, std::uint32_t& size,
                      std::uint32_t type);

  const std::vector<LfsEntry>& Entries() const { return entries_; }
  // Table blocks written by the run.
  std::uint32_t BlocksWritten() const { return blocksWritten_; }
  bool MbrWritten() const { return mbrWritten_; }

 private:
  void Step();
  LfsEntry& AddEntry(std::uint32_t type, std::uint32_t size, ActivateParams& params);
  const LfsEntry* FirstOfType(std::uint32_t type) const;
  std::vector<const LfsEntry*> AllOfType(std::uint32_t type) const;
  // 2 for a table entry in the redundant-copy mode, else 1.
  std::uint32_t Copies(const LfsEntry& entry) const;
  // The absolute sector of a copy of an entry's first block.
  std::uint32_t CopySector(ActivateParams& params, const LfsEntry& entry, std::uint32_t copy);
  // The patch record's level-2 table and sector-list sectors.
  void PatchLevel2TableSectors(ActivateParams& params);
  void PatchSectorListSectors(ActivateParams& params);
  std::uint32_t NextFreeOffset(const ActivateParams& params) const;
  std::uint64_t DiskPosition(ActivateParams& params, std::uint64_t offset);
  void ProcessFilesMapping(const std::vector<LfsEntry>& sources, std::uint32_t tableType, std::uint32_t unit,
                           ActivateParams& params);
  void WriteTable(const std::vector<std::uint8_t>& data, std::uint32_t offset, const LfsEntry& entry,
                  ActivateParams& params);

  std::uint32_t mode_ = 0;
  std::vector<std::uint8_t> patch_;
  std::vector<std::uint8_t> scratch_;
  std::vector<LfsEntry> entries_;
  std::uint32_t highest_ = 0;
  std::vector<std::uint8_t> keptMbr_;
  std::unique_ptr<StepCallback> callback_;
  std::uint32_t blocksWritten_ = 0;
  bool mbrWritten_ = false;
};

// Re-derives the loader's tables from the activation file where it lies now
// and writes what changed; see lfs.h. `file` is the open activation file
// ("wakg.bin" in `directory`). Errors come back, never thrown; nothing
// already written is undone.
Common::Error RecoverActivation(const std::shared_ptr<zarn::computer_info>& computer, rio_dir& directory,
                                std::unique_ptr<rio_file> file, std::unique_ptr<StepCallback> callback,
                                std::uint32_t gptTarget, const std::shared_ptr<zarn::disk_info>& mbrDisk,
                                bool verifyLoader);

}  // namespace LoaderActivator
