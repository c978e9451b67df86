// The file-level backup of one entry of an HFS+ volume: its catalog record,
// forks and extended attributes turned into typed pieces for the
// framework's backup pump. The kinds follow one another as 1 (attribute
// word), 4 (contents, decompressed for compressed files), 6 (POSIX record),
// 5 (times) and 7 (extended attributes: the Finder information, the
// resource fork and every attribute as name, size and value). Nothing is
// written to the volume.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "core/file/filesys/hfsplus/hfsplus.h"
#include "core/file/filesys/hfsplus/hfsplus_decmpfs.h"

namespace hfsplus {

// A piece of an entry's backup: the pump reads its kind, size and
// alignment, then calls Read; an item that has given everything shows kind 0.
class HFSPlusBackupedItem : public FileSystemDriver::BackupObject {
 protected:
  void Show(std::uint32_t kind, std::uint32_t size, std::uint32_t alignment = 1) {
    streamKind = kind;
    chunkSize = size;
    chunkAlignment = alignment;
  }
  void Finish() { Show(0, 0); }
};

// Bytes made when the object was built (records, headers, inline values),
// given in one Read. Empty bytes are finished from the start.
class HFSPlusBackupMemoryBuffer : public HFSPlusBackupedItem {
 public:
  HFSPlusBackupMemoryBuffer(std::uint32_t kind, std::vector<std::uint8_t> bytes);
  std::uint32_t Read(void* buffer, ImageReadContext* context) override;

 private:
  std::vector<std::uint8_t> bytes_;
};

// A fork read straight from the device: at most one extent and 65,536 bytes
// per Read, into a buffer aligned to the block size; exactly the fork's
// logical size in all (blocks allocated past it give nothing).
class HFSPlusBackupExtentsArray : public HFSPlusBackupedItem {
 public:
  // `extents` must hold the fork's `totalBlocks` blocks (else 0x4000D). A
  // block size that is not a multiple of the sector size or does not divide
  // 65,536 is 0x40019.
  HFSPlusBackupExtentsArray(HFSPlusDriver& driver, std::uint32_t kind, ExtentsDescriptorArray extents,
                            std::uint64_t logicalSize, std::uint32_t totalBlocks);
  std::uint32_t Read(void* buffer, ImageReadContext* context) override;

 private:
  HFSPlusDriver& driver_;
  std::uint32_t kind_;
  ExtentsDescriptorArray extents_;
  std::uint64_t logicalSize_;
  std::uint64_t delivered_ = 0;  // blocks
};

// The decompressed contents of a file compressed into its resource fork,
// one 64 KiB chunk per Read.
class HFSPlusBackupCompressedFile : public HFSPlusBackupedItem {
 public:
  HFSPlusBackupCompressedFile(HFSPlusDriver& driver, std::span<const std::uint8_t> record,
                              std::span<const std::uint8_t> header);
  std::uint32_t Read(void* buffer, ImageReadContext* context) override;

 private:
  HFSPlusDriver& driver_;
  ExtentsDescriptorArray extents_;
  CompressedFileMap chunks_;
  std::size_t next_ = 0;
  std::uint32_t lastChunkLength_ = 0;
  std::vector<std::uint8_t> work_;
};

// A chain of items, showing the kind, size and alignment of its current
// one; finished items leave the chain as soon as they come first.
class HFSPlusBackupObject : public HFSPlusBackupedItem {
 public:
  HFSPlusBackupObject() { Finish(); }
  void Append(std::unique_ptr<HFSPlusBackupedItem> item);
  std::uint32_t Read(void* buffer, ImageReadContext* context) override;

 private:
  void Advance();
  std::deque<std::unique_ptr<HFSPlusBackupedItem>> items_;
};

// Builds the backup object of one catalog node for the pump.
class HFSPlusBackupObjectFactory {
 public:
  explicit HFSPlusBackupObjectFactory(HFSPlusDriver& driver) : driver_(driver) {}
  // The object of `fileId` with the request's option bits
  // (BackupFlag::kNoDataStreams leaves the contents out); the caller owns
  // it. A hard link gives its indirect node file's object.
  // Records the backup cannot express are 0x40019; damage is 0x4000D; the
  // catalog's not-found passes through.
  FileSystemDriver::BackupObject* Create(std::uint32_t fileId, std::uint32_t options);

 private:
  HFSPlusDriver& driver_;
};

}  // namespace hfsplus
