// ext volumes from outside, changed by the engine's ext driver: the input
// names the non-zero 1 KiB chunks of a 4 MiB volume. When the driver accepts
// it, the first entries of the root are changed as a merge or a restore
// would: files written in the middle, grown, cut and renamed, folders given a
// file and emptied again; then a folder of new files (enough for its
// directory to need more blocks) is made, half of it removed, links made and
// everything flushed, and the tree walked again. The write paths decode the
// directory entries, hashed indexes, extent trees, block maps, bitmaps and
// descriptors they change; every failure must be an error recorded in an
// adapter, never a crash or a hang.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/file/control_blocks.h"
#include "core/file/filesys/extfs/fuzz/ext_fuzz_volume.h"
#include "fuzz/driver_walk.h"

namespace {

constexpr int kChangedEntries = 8;
constexpr int kNewFiles = 40;

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

void WriteAt(rio_file& file, std::uint64_t offset, std::size_t n, std::uint8_t seed) {
  const std::vector<std::uint8_t> data = Bytes(n, seed);
  file.SeekSet(static_cast<std::int64_t>(offset));
  file.Write(data.data(), static_cast<std::uint32_t>(n));
}

void ChangeFile(rio_dir& dir, const std::u16string& name, std::uint64_t size) {
  std::unique_ptr<rio_file> f(dir.OpenIO(name.c_str(), false));
  if (!f) return;
  WriteAt(*f, size / 2, 3000, 1);
  WriteAt(*f, size + 9000, 700, 2);  // past the end, over a hole
  f->Truncate(size / 3);
  f.reset();
  dir.Rename(name.c_str(), (name + u"~").c_str());
}

void ChangeFolder(rio_dir& dir, const std::u16string& name) {
  std::unique_ptr<rio_dir> sub(dynamic_cast<rio_dir*>(dir.OpenDir(name.c_str())));
  if (!sub) return;
  std::unique_ptr<rio_file> f(sub->Create(u"added", false, nullptr));
  if (f) WriteAt(*f, 0, 5000, 3);
  f.reset();
  sub->Remove(u"added");
}

void MakeNewFolder(rio_dir& root) {
  root.CreateDir(u"fz", nullptr);
  std::unique_ptr<rio_dir> fz(dynamic_cast<rio_dir*>(root.OpenDir(u"fz")));
  if (!fz) return;
  for (int i = 0; i < kNewFiles; ++i) {
    const std::u16string name = u"a-rather-long-file-name-" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    std::unique_ptr<rio_file> f(fz->Create(name.c_str(), false, nullptr));
    if (f) WriteAt(*f, 0, static_cast<std::size_t>(i) * 911, static_cast<std::uint8_t>(i));
  }
  for (int i = 0; i < kNewFiles; i += 2) {
    const std::u16string name = u"a-rather-long-file-name-" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    fz->Remove(name.c_str());
  }
  fz->CreateHardLink(u"second-name", u"a-rather-long-file-name-B");
  fz->CreateSymLink(u"link", u"a-rather-long-file-name-B", 0, 0);
  fz->CreateDir(u"empty", nullptr);
  fz->RemoveDir(u"empty");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::DiskBytes bytes = extfs_fuzz::VolumeOf(data, size);
  fuzzdisk::MemorySimpleDisk disk(bytes);
  fuzzdisk::WalkVolume(extfs_fuzz::ProbeExt(disk, bytes.Sectors()), [](i_dir& root) {
    auto* dir = dynamic_cast<rio_dir*>(&root);
    if (!dir) return;
    struct Entry {
      std::u16string name;
      bool folder;
      std::uint64_t size;
    };
    std::vector<Entry> entries;
    {
      std::unique_ptr<i_dir::iterator> it(root.GetIterator());
      for (; it && !it->Failed() && entries.size() < kChangedEntries; it->Next())
        entries.push_back({it->FileName(), it->FileType() == FileType::kDirectory, it->Size()});
    }
    for (const Entry& e : entries) {
      if (e.name == u"." || e.name == u"..") continue;
      if (e.folder)
        ChangeFolder(*dir, e.name);
      else
        ChangeFile(*dir, e.name, e.size);
    }
    MakeNewFolder(*dir);
    if (!entries.empty() && !entries.back().folder) dir->Remove((entries.back().name + u"~").c_str());
    ControlBlock flush;
    flush.code = ControlCode::kDismount;
    dir->IOCTL(&flush);
  });
  return 0;
}
