// ReFS volumes from outside, read by the ReFS drivers (version 3, then 1). A
// volume is at least 512 MiB, so the input names only the 4 KiB chunks that
// are not zero (fuzz/chunk_map_disk.h). When the driver accepts the volume,
// every entry of the tree is listed with its attributes and link target, and
// every file read and mapped, as a copy of the volume would. Every failure must be an engine error, never
// a crash or a hang.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/error.h"
#include "core/file/filesys/refs_v1.h"
#include "fuzz/chunk_map_disk.h"

namespace {

constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint64_t kVolumeBytes = 512ull << 20;
constexpr std::uint64_t kSectors = kVolumeBytes / kSectorSize;
constexpr int kMaxDepth = 8;
constexpr int kMaxEntries = 2000;
constexpr std::uint64_t kMaxFileBytes = 1 << 20;

template <typename F>
void Try(F&& call) {
  try {
    call();
  } catch (const Common::Error&) {
    // A refusal of damaged metadata is the expected answer to most inputs.
  }
}

void ReadFile(FileSystemDriver::FileObject& file) {
  const std::uint64_t size = std::min(file.Size(), kMaxFileBytes);
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (std::uint64_t at = 0; at < size; at += buffer.size()) {
    std::uint32_t done = 0;
    file.Read(buffer.data(), at, static_cast<std::uint32_t>(buffer.size()), done);
  }
  for (std::uint64_t at = 0; at < size; at += 4096) {
    std::uint64_t start = 0, run = 0;
    Try([&] { file.GetPhysLocation(at, start, run); });
  }
}

void Walk(ReFSDriver& driver, std::uint64_t id, int depth, int& entries) {
  FileSystemDriver::DirectoryHold dir(driver.GetDirectory(id));
  std::unique_ptr<FileSystemDriver::IteratorObject> it(dir->GetIterator());
  for (bool more = it != nullptr; more && entries < kMaxEntries; more = it->Next(), ++entries) {
    static_cast<void>(it->FileName());
    static_cast<void>(it->Size());
    static_cast<void>(it->SizeOnDisk());
    static_cast<void>(it->ModificationTime());
    static_cast<void>(it->InodeId());
    static_cast<void>(it->DOSAttributes());
    const int type = it->FileType();
    Try([&] { static_cast<void>(it->SymbolicLinkTarget()); });
    Try([&] { static_cast<void>(it->StartSector()); });
    auto* entry = static_cast<ReFSDriver::ReFSIterator*>(it.get());
    if (type == FileType::kDirectory) {
      if (depth < kMaxDepth) Try([&] { Walk(driver, entry->DirectoryID(), depth + 1, entries); });
      continue;
    }
    Try([&] {
      std::unique_ptr<FileSystemDriver::FileObject> file(entry->OpenFile());
      ReadFile(*file);
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::ChunkMapDisk disk(data, size, kVolumeBytes, kSectorSize);
  std::unique_ptr<ReFSDriver> driver;
  try {
    driver = std::make_unique<ReFSDriver>(&disk, 0, kSectors, 1);
  } catch (const Common::Error&) {
    // Not version 3: perhaps version 1.
  }
  if (!driver) {
    try {
      driver = std::make_unique<ReFSv1Driver>(&disk, 0, kSectors, 1);
    } catch (const Common::Error&) {
      return 0;  // refused by both
    }
  }
  int entries = 0;
  Try([&] { Walk(*driver, 0, 0, entries); });
  std::uint64_t total = 0;
  driver->GetSizes(&total, nullptr, nullptr);
  char16_t label[40];
  driver->GetVolumeLabel(label, 40);
  return 0;
}
