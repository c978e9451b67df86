// The walk the file-system driver fuzz targets make over a mounted volume:
// every entry of the tree is asked its facts, every directory entered (to a
// depth) and every file read through the adapters, as a copy of the volume
// would. Every failure must be an error recorded in an adapter.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/file/backup.h"
#include "core/file/control_blocks.h"
#include "core/file/dir.h"
#include "core/file/filesys/filesys.h"

namespace fuzzdisk {

// Backs up `entry` of `dir` (null: the directory itself) through the adapter
// into a writer that takes every chunk and keeps nothing.
inline void BackUpEntry(i_dir& dir, const file_identifier* entry, std::uint32_t flags = 0) {
  class NullStream : public file_backup_stream {
   public:
    void Write(raw_data_ptr) override {}
  };
  class NullWriter : public file_backup_writer {
   public:
    std::unique_ptr<file_backup_stream> CreateChunk(std::uint32_t) override { return std::make_unique<NullStream>(); }
  };
  NullWriter writer;
  BackupControlBlock block;
  block.writer = &writer;
  block.flags = flags;
  block.entry = entry;
  dir.IOCTL(&block);
}

struct WalkLimits {
  int maxDepth = 8;
  int maxEntries = 2000;
  std::uint32_t maxFileBytes = 1 << 20;
};

inline void WalkTree(i_dir& dir, const WalkLimits& limits, int depth, int& entries, std::vector<std::uint8_t>& buffer) {
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  for (; it && !it->Failed() && entries < limits.maxEntries; it->Next(), ++entries) {
    static_cast<void>(it->FileName());
    static_cast<void>(it->ShortName());
    static_cast<void>(it->SizeOnDisk());
    static_cast<void>(it->ModificationTime());
    static_cast<void>(it->SymbolicLinkTarget());
    if (it->FileType() == FileType::kDirectory) {
      if (depth >= limits.maxDepth) continue;
      std::unique_ptr<i_dir> sub(dir.OpenDir(it.get()));
      if (sub) WalkTree(*sub, limits, depth + 1, entries, buffer);
      continue;
    }
    std::unique_ptr<ri_file> f(dir.OpenI(it.get(), true));
    if (!f) continue;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(it->Size(), limits.maxFileBytes));
    if (buffer.size() < n) buffer.resize(n);
    std::uint32_t done = 0;
    f->Read(buffer.data(), n, done);
  }
}

// The walk over a driver a probe returned (null: nothing to walk): the
// volume's label and sizes, then the tree. The driver goes with the root
// adapter; the adapter is handed to `more` for a target's own steps first.
template <typename More>
void WalkVolume(FileSystemDriver* driver, More&& more, const WalkLimits& limits = {}) {
  if (!driver) return;
  std::unique_ptr<i_dir> root(driver->OpenRootDirectory());
  if (!root) return;
  char16_t label[17];
  root->GetVolumeLabel(label, 17);
  std::uint64_t total = 0, free = 0, available = 0;
  root->GetDriveSize(&total, &free, &available);
  more(*root);
  std::vector<std::uint8_t> buffer;
  int entries = 0;
  WalkTree(*root, limits, 0, entries, buffer);
}

inline void WalkVolume(FileSystemDriver* driver) {
  WalkVolume(driver, [](i_dir&) {});
}

}  // namespace fuzzdisk
