// The entries of an HFS+ folder as the framework's iterator: the catalog's
// children of the folder in key order with the private data folder, the
// journal files of the root and the names "." and ".." left out, and each
// entry's attributes as the framework asks for them (a hard link reports its
// indirect node file's size, dates, owner and permissions).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/file/filesys/hfsplus/hfsplus_dir.h"

namespace hfsplus {

// The children of one folder, walked through the catalog: `ordinal` counts
// them against the folder's valence.
class HFSPlusDirectoryItemsIterator {
 public:
  // On the first child (at the end for an empty folder).
  HFSPlusDirectoryItemsIterator(CatalogFile& catalog, std::uint32_t folderId);
  // On the named child (stored spelling); 0x40011 when it is not there.
  HFSPlusDirectoryItemsIterator(CatalogFile& catalog, std::uint32_t folderId, const std::u16string& storedName);

  bool AtEnd() const { return position_.Empty(); }
  void Advance();
  std::uint32_t ItemId() const { return itemId_; }
  const std::u16string& Name() const { return name_; }
  const std::vector<std::uint8_t>& Record() const { return record_; }

 private:
  void Take();

  CatalogFile& catalog_;
  std::uint32_t folderId_;
  std::uint32_t count_ = 0;
  std::uint32_t ordinal_ = 0;
  std::uint32_t itemId_ = 0xFFFFFFFF;
  RecordPosition position_;
  std::u16string name_;
  std::vector<std::uint8_t> record_;
};

class HFSPlusIteratorObject : public FileSystemDriver::IteratorObject {
 public:
  // Over the whole folder, on its first visible entry.
  explicit HFSPlusIteratorObject(HFSPlusDirectoryObject* directory);
  // On the named entry (visible or not); 0x40011 when it is not there.
  HFSPlusIteratorObject(HFSPlusDirectoryObject* directory, const std::u16string& name);
  ~HFSPlusIteratorObject() override;

  bool AtEnd() const { return items_.AtEnd(); }
  bool Next() override;
  file_identifier* GetIdentifier() override;
  std::u16string FileName() override;
  std::uint64_t Size() override;
  std::uint64_t SizeOnDisk() override;
  int FileType() override;
  std::int64_t ModificationTime() override;
  std::int64_t StatusChangeTime() override;
  std::int64_t CreationTime() override;
  std::int64_t AccessTime() override;
  bool IsHidden() override;
  std::uint64_t InodeId() override;
  std::uint64_t StartSector() override;
  int UnixPermissions() override;
  std::span<const std::uint8_t> GetRawSecurity() override;
  int HardLinkCount() override;
  int OwnerID() override;
  int GroupID() override;
  int DeviceMajor() override;
  int DeviceMinor() override;
  std::u16string SymbolicLinkTarget() override;

 private:
  void CheckNotAtEnd() const;
  bool Hidden() const;
  void SkipHidden();
  // The record that dates, sizes and owners come from: a hard link's
  // indirect node file, else the entry's own.
  const std::vector<std::uint8_t>& Resolved();

  HFSPlusDirectoryObject* directory_;
  HFSPlusDirectoryItemsIterator items_;
  std::u16string nameCache_;
  std::vector<std::uint8_t> resolved_;
  bool resolvedValid_ = false;
  std::vector<std::uint8_t> security_;
};

}  // namespace hfsplus
