// An open file of an HFS+ volume: a plain file (or symbolic link) owns its
// content, whose data moves through the driver's buffer cache one
// allocation block at a time, grows and shrinks with the allocation file and
// moves whole when it cannot grow in place; a hard link forwards everything
// to the file object of its indirect node file. The catalog record is never
// cached: each change reads it anew and writes it back at once; the extents
// reach the catalog and the extents overflow file when the file is flushed.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "core/file/filesys/hfsplus/hfsplus_dir.h"

namespace hfsplus {

class CompressedContent;

class FileContent {
 public:
  // A record that is not a file record is 0x4000D.
  FileContent(HFSPlusDriver* driver, std::span<const std::uint8_t> record);
  ~FileContent();

  std::uint32_t FileId() const { return fileId_; }
  std::uint64_t Size();
  const ExtentsDescriptorArray& Extents() const { return extents_; }
  bool IsCompressed() const { return isCompressed_; }

  void GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector, std::uint64_t& runLength);
  void Read(void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done);
  void Write(const void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done);
  void Truncate(std::uint64_t size);
  void* GetAllocationMap(std::uint64_t offset, std::uint64_t length);

  void SetAccessDate();
  void SetTime(std::int64_t modification, std::int64_t creation, std::int64_t access);
  void SetUnixOwner(std::uint32_t owner, std::uint32_t group);
  void SetUnixPermissions(std::uint32_t mode);
  void SetRawSecurity(std::span<const std::uint8_t> security);
  // Writes the content's dirty blocks, the extents and the record back.
  void FlushRecord();

  // The record as the catalog holds it now (0x4000D when not a file).
  std::vector<std::uint8_t> GetRecord();

 private:
  void UpdateRecord(std::vector<std::uint8_t>& record);
  // The sectors from the one holding `offset` to the end of its extent.
  SectorArea AreaByOffset(std::uint64_t offset, const ExtentsDescriptorArray& extents) const;
  // The sectors of the allocation block holding `offset`.
  SectorArea BufferedAreaFor(std::uint64_t offset, const ExtentsDescriptorArray& extents) const;
  void PrepareForFlush(const SectorArea& area);
  void CheckChangeable();
  // Relocates the content into `to` (at least as many blocks as now).
  void Move(const ExtentsDescriptorArray& from, const ExtentsDescriptorArray& to);
  void ZeroFill(std::uint64_t from, std::uint64_t to, std::uint64_t oldSize);
  // Sets the size; a grown file reads zeros from its old end up to
  // `zeroUntil` (the rest is the caller's to write).
  void Resize(std::uint64_t newSize, std::uint64_t zeroUntil);

  HFSPlusDriver* driver_;
  std::uint32_t fileId_;
  ExtentsDescriptorArray extents_;
  std::uint32_t blockSize_;
  bool recordDirty_ = false;
  bool extentsChanged_ = false;
  bool isCompressed_ = false;
  // A compressed file of a type this driver decodes reads through this; one
  // of another type refuses reads (its data fork does not hold its bytes)
  // and reports the size its header gives.
  std::unique_ptr<CompressedContent> compressed_;
  bool unsupportedCompression_ = false;
  std::uint64_t headerSize_ = 0;
  std::set<SectorArea> writtenAreas_;
};

class HFSPlusFileObject : public FileSystemDriver::FileObject {
 public:
  // Opens the record of `fileId` in `directory` (not a file record: 0x40007).
  HFSPlusFileObject(HFSPlusDriver* driver, HFSPlusDirectoryObject* directory, std::uint32_t fileId);
  ~HFSPlusFileObject() override;

  std::uint32_t FileId() const { return fileId_; }
  bool IsHardLink() const { return indirect_ != nullptr; }

  std::uint64_t Size() override;
  void GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector, std::uint64_t& runLength) override;
  void Read(void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) override;
  void Write(const void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) override;
  void Truncate(std::uint64_t size) override;
  void SetTime(std::int64_t modification, std::int64_t creation, std::int64_t access) override;
  void Flush() override;
  void* GetAllocationMap(std::uint64_t offset, std::uint64_t length) override;
  // Flushes the file, then backs it up (a hard link as its indirect node
  // file); hfsplus_backup.
  FileSystemDriver::BackupObject* Backup(std::uint32_t flags) override;

  void SetRawSecurity(std::span<const std::uint8_t> security);
  void SetUnixPermissions(std::uint32_t mode);
  void SetUnixOwner(std::uint32_t owner, std::uint32_t group);
  // After the file became the indirect node file of its first hard link:
  // this object now stands for the link of id `linkId` in its folder.
  void RebindAsHardLink(std::uint32_t linkId);

 private:
  FileContent& ContentRef();

  HFSPlusDriver* driver_;
  HFSPlusDirectoryObject* directory_;
  std::uint32_t fileId_;
  std::unique_ptr<FileContent> content_;
  std::unique_ptr<HeldFile> indirect_;
};

}  // namespace hfsplus
