// The ReFS version 1 driver: mounts a version 1 volume for reading. Version 1
// has no containers (block numbers are physical), 16 KiB metadata blocks
// checked with CRC-64 only, 24-byte tree references, nodes that name the
// tree they belong to, extents as ordinary rows keyed by file-block ranges,
// and an upper-case table stored as one 128 KiB extent with per-block
// checksums. Directories, entries and the tree walk are those of the version
// 3 driver, switched by the version; files have their own reader.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/file/filesys/refs.h"

class ReFSv1Driver : public ReFSDriver {
 public:
  class ReFSFile;

  static constexpr std::uint32_t kBlockBytes = 16384;
  static constexpr std::size_t kReferenceBytesV1 = 24;

  // Refuses (0x4000D) anything that is not a sound ReFS version 1 volume.
  ReFSv1Driver(Fdisk::SimpleDisk* device, std::uint64_t startSector, std::uint64_t sectorCount,
               std::uint32_t cacheKey, const std::uint8_t* firstSector = nullptr);
  ~ReFSv1Driver() override;

  static FileSystemDriver* Probe(const ProbeArguments& arguments);

  void GetSizes(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) override;

  std::unique_ptr<TreeNode> LoadNode(const Reference& ref, bool physical, std::uint64_t treeId) override;
  Reference ChildReference(std::span<const std::uint8_t> value) override;
  FileObject* MakeFile(std::span<const std::uint8_t> stream, std::uint64_t treeId) override;

  // Compares the CRC-64 of one 16 KiB block (remembered in its buffer's tail)
  // with the expected value; 0x4000D on a mismatch.
  void ValidateCrc64(const Buffer& buffer, std::span<const std::uint8_t> block, std::uint64_t expected);
  // An extent row's value, checked: first and count equal to the key's, the
  // volume blocks within the volume, the checksum kind and its bytes.
  void CheckExtent(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) const;

  std::uint32_t sectorsPerBlock = 0;
  std::uint64_t blockCount = 0;
  // The upper-case table's 8 blocks, kept for the driver's lifetime.
  Buffer upcaseBuffer;

 private:
  std::vector<std::uint8_t> ReadBlock(std::uint64_t block);
  bool CheckSelfReferencedBlock(const std::vector<std::uint8_t>& block, std::uint64_t number,
                                std::uint32_t offsetField, std::uint32_t minimumOffset);
  void LoadVolumeInformationV1();
};

// The unnamed data stream of a version 1 file, read block by block.
class ReFSv1Driver::ReFSFile : public ReFSDriver::StreamFile {
 public:
  ReFSFile(ReFSv1Driver* driver, std::span<const std::uint8_t> stream, std::uint64_t treeId);

  void GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector, std::uint64_t& runLength) override;
  void Read(void* buffer, std::uint64_t offset, std::uint32_t count, std::uint32_t& done) override;

  void FindExtent(std::uint64_t block);
  std::uint64_t GetStartSector() override;

  ReFSv1Driver* refs;
  std::unique_ptr<BTreeIterator> extents;
  // The current extent row's value: file blocks [first, first + count) at
  // volume block `volumeBlock`.
  std::vector<std::uint8_t> current;
  bool haveExtent = false;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::uint64_t volumeBlock = 0;
};

// The probe chain's ReFS slot: version 3, then version 1.
FileSystemDriver* ProbeReFS(const ProbeArguments& arguments);
