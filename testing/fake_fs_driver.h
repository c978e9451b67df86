// A small file-system driver for tests of the driver framework: its tree of
// directories and files lives in memory, its volume is a sector device (an
// image disk), and it counts the calls the framework makes of it. Names
// compare without regard to ASCII case unless told otherwise.
#pragma once

#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/file/filesys/filesys.h"
#include "core/file/filesys/filesys_win.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace testkit {

struct FakeNode {
  std::u16string name;
  bool directory = false;
  int fileType = FileType::kRegular;  // kDirectory for directories
  std::vector<std::uint8_t> data;
  std::uint64_t id = 0;           // directories: the id the driver hands out
  std::uint64_t startSector = 0;  // files: where their data would start on the volume
  FakeNode* parent = nullptr;
  std::vector<std::unique_ptr<FakeNode>> children;
  // The pieces the node's backup producer gives: chunk kind and bytes, in order.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> backupPieces;
  std::int64_t times[3] = {0, 0, 0};  // creation, access, modification

  FakeNode* Child(const std::u16string& name, bool ignoreCase) const;
};

// A partition image over an image file that translates sectors by a fixed
// offset, accepts read-ahead advice up to a limit and reads with contexts
// whose Wait gives the read's outcome. It records what it was asked.
class FakePartitionImage : public ImageDisk, public PartitionImageAccess {
 public:
  FakePartitionImage(const std::filesystem::path& image, std::uint64_t translateBy, std::uint32_t sectorSize = 512)
      : ImageDisk(image, sectorSize), translateBy_(translateBy) {}
  std::uint64_t adviseLimit = 0;  // sectors it agrees to read ahead (0 = none)
  std::vector<std::pair<std::uint64_t, std::uint64_t>> advised;
  int contextsMade = 0;
  int contextReads = 0;

  std::uint64_t TranslateSector(std::uint64_t sector) override { return sector + translateBy_; }
  std::uint64_t AdviseRead(std::uint64_t sector, std::uint64_t count) override {
    advised.emplace_back(sector, count);
    return std::min(count, adviseLimit);
  }
  std::unique_ptr<ImageReadContext> CreateReadContext() override;
  Common::Error ReadWithContext(std::uint64_t sector, std::uint64_t count, void* buffer,
                                ImageReadContext* context) override;

 private:
  std::uint64_t translateBy_;
};

// Its directories are served by the Windows-semantics adapter ("C:\").
class FakeFsDriver : public FileSystemDriverWindows {
 public:
  FakeFsDriver(Fdisk::SimpleDisk* device, std::uint64_t startSector, std::uint64_t sectorCount,
               std::uint32_t cacheKey, bool ignoreCase = true);
  ~FakeFsDriver() override;

  FakeNode& Root() { return *root_; }
  // Adds every missing directory of the path ("/a/b") and answers the last.
  FakeNode& AddDir(const std::u16string& path);
  FakeNode& AddFile(const std::u16string& path, std::vector<std::uint8_t> data);
  // The node of a path, or null.
  FakeNode* Find(const std::u16string& path);

  // Calls the framework made.
  int findSubdirCalls = 0;
  int openDirByIdCalls = 0;
  int fileFlushCalls = 0;
  // Rename refuses a new name that names the entry itself (0x40013), as a
  // file system whose rename cannot change only the case of a name does.
  bool refuseRenameToItself = false;
  bool backupSupported = true;
  bool restoreSupported = true;
  std::uint32_t tailBytes = 0;
  // Counted write-backs, and work done inside each before the base's.
  int flushBufferCalls = 0;
  std::function<void()> duringFlushBuffers;

  // FileSystemDriver
  void GetSizes(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) override;
  void GetVolumeLabel(char16_t* buffer, std::uint32_t size) override;
  int CompareNames(const file_identifier* a, const file_identifier* b) override;
  void UpcaseName(std::u16string& name) override;
  bool SupportsBackup() override { return backupSupported; }
  bool SupportsRestore() override { return restoreSupported; }
  DirectoryObject* OpenDirById(std::uint64_t id) override;
  const char* FSType() override { return "FAKEFS"; }
  std::uint32_t BufferTailSize() override { return tailBytes; }
  void FlushBuffers() override;
  std::uint64_t RootDirectoryId() override { return 0; }

  // Every chunk that reached a restore object of this driver, in order.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> restoredChunks;
  // The file object of each open file.
  std::map<const FakeNode*, FileObject*> openFiles;

  bool NamesEqual(const std::u16string& a, const std::u16string& b) const;
  FakeNode* NodeById(std::uint64_t id);
  std::uint64_t NewId() { return nextId_++; }

 private:
  bool ignoreCase_;
  std::unique_ptr<FakeNode> root_;
  std::uint64_t nextId_ = 1;
};

// A test driver on a fresh sparse image of `sectors` sectors in its own
// temporary folder; the volume covers the whole image. It holds a reference
// on the driver as a mount would, and deletes the driver itself.
struct FakeVolume {
  explicit FakeVolume(std::uint32_t cacheKey, std::uint64_t sectors = 64);
  TempDir dir;
  std::unique_ptr<ImageDisk> disk;
  std::unique_ptr<FakeFsDriver> driver;
};

}  // namespace testkit
