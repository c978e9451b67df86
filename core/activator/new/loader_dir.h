// The loader's files as the loader itself finds them: not through the host
// file system but through the MBR record, the boot record's patch record,
// the level-2 table, the map index and the block map. A flat read-write
// directory of 32-byte 8.3 entries (the content area's directory file), with
// files read and written block by block through those maps.
//
// When the volume that holds the loader moved, the stored sectors no longer
// lead to the directory and every lookup fails: the intactness check of an
// activation is a lookup here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/activator/new/boot_objects.h"
#include "core/file/dir.h"

namespace LoaderActivator {

// One level-2 table and the two map caches of its readers.
class LoaderTable {
 public:
  LoaderTable() = default;
  // Reads the table of the group and copy through the boot record.
  void Init(const BrambleBootsectorObject& boot, std::uint32_t group, std::uint32_t copy);

  std::uint32_t TableSector() const { return tableSector_; }
  std::uint32_t SectorsPerBlock() const;
  std::uint32_t BlockBytes() const;
  std::uint32_t DirFirstBlock() const;
  std::uint32_t DirBlocks() const;

  // The partition-relative sector of block n.
  Common::Error BlockToSector(std::uint32_t n, std::uint64_t& sector);
  Common::Error ReadBlocks(std::uint32_t n, std::uint32_t count, std::uint8_t* buffer);
  Common::Error WriteBlocks(std::uint32_t n, std::uint32_t count, const std::uint8_t* buffer);

 private:
  struct Cache {
    std::vector<std::uint8_t> block;
    std::int64_t index = -1;
  };
  Common::Error Fill(Cache& cache, std::int64_t index, std::uint32_t cluster);
  std::uint32_t EntriesPerBlock() const;

  std::shared_ptr<Fdisk::SimpleDisk> device_;
  std::uint64_t partitionStart_ = 0;
  std::uint32_t tableSector_ = 0;
  std::array<std::uint8_t, 512> image_{};
  Cache mapIndex_;
  Cache blockMap_;
};

// An 8.3 name for lookups: every character between 33 and 127, split at the
// first dot, at most 8 and 3 characters, blank-padded, upper case; nothing
// for a name that cannot match (another character, a dot first or last).
std::optional<std::array<std::uint8_t, 11>> LoaderShortName(const std::u16string& name);
// The listed name of an entry's 11 bytes ("KQZ.DAT").
std::u16string LoaderListedName(std::span<const std::uint8_t, 11> name);

class LoaderDir : public rio_dir {
 public:
  // An iterator on the first of "mbr.dat", "prev_mbr.dat", "orig_mbr.dat"
  // that exists.
  virtual iterator* GetSavedMbrIterator() = 0;
  // An iterator on "bramble.cfg".
  virtual iterator* GetConfigIterator() = 0;
};

// The loader directory of the computer's activation. Always made; a
// construction failure (no loader MBR, boot record, table) is kept as the
// error every operation answers.
std::unique_ptr<LoaderDir> OpenLoaderDir(const std::shared_ptr<zarn::computer_info>& computer);

}  // namespace LoaderActivator
