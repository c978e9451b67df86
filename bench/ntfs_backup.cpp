// A 1 GiB NTFS tree (64 files of 16 MiB in 8 folders, put on the volume by
// wimapply) backed up entry by entry through the driver's backup pump into
// a file, against `wimcapture --compress=none` of the same volume; and the
// same entries restored onto a fresh volume, against `wimapply` of that
// archive onto another fresh volume. The figures that matter are the ratios
// (ours / the tool's, below 1 is faster). Both sides write their output
// into files of the same folder. CORVANE_BENCH_SMALL=1 makes a 64 MiB tree.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/timer.h"
#include "core/file/backup.h"
#include "core/file/dir.h"
#include "core/file/filesys/filesys.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "testing/backup_chunks.h"
#include "testing/image_disk.h"
#include "testing/ntfs_images.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;
using bench::Seconds;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Only the exact value "1" selects the small tree; an unset variable or any other text keeps the
// full size.
bool Small() {
  const char* small = std::getenv("CORVANE_BENCH_SMALL");
  return small && std::string(small) == "1";
}

// Chunks appended to one file, each behind its kind and length.
class FileChunkWriter : public file_backup_writer {
 public:
  explicit FileChunkWriter(const fs::path& file) : fd_(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {}
  ~FileChunkWriter() override { close(fd_); }
  // The streams borrow the writer's descriptor and never close it, so the writer has to outlive
  // every stream it hands out.
  std::unique_ptr<file_backup_stream> CreateChunk(std::uint32_t kind) override {
    return std::make_unique<Stream>(fd_, kind);
  }

 private:
  class Stream : public file_backup_stream {
   public:
    Stream(int fd, std::uint32_t kind) : fd_(fd), kind_(kind) {}
    void Write(raw_data_ptr block) override {
      // The header goes out with every block, not once per chunk: a chunk written in two blocks of
      // 4096 bytes takes 2 * (8 + 4096) bytes, with its kind repeated. A short write counts as a
      // failure and ends the program, so no timing comes from a truncated file.
      const std::uint32_t head[2] = {kind_, block->length};
      if (write(fd_, head, sizeof head) != sizeof head ||
          write(fd_, block->Data().data(), block->length) != static_cast<ssize_t>(block->length)) {
        std::abort();
      }
    }

   private:
    int fd_;
    std::uint32_t kind_;
  };
  int fd_;
};

// Mounts one image for the length of a scope. Member order matters: the environment variable is
// set first, then the comma expression writes the empty drives.txt before the image is opened, and
// the driver is created last, over that disk.
struct Volume {
  explicit Volume(const fs::path& image)
      : env("CORVANE_DRIVES", (image.parent_path() / "drives.txt").string()),
        disk((testkit::WriteFile(image.parent_path() / "drives.txt", std::string()), image), 512) {
    // The counter gives each mount in the process its own number, so source and target volumes
    // open at the same time differ.
    driver = new ntfs::NTFSDriver(&disk, 0, disk.Image().SectorCount(), next++, {}, nullptr, 0);
    root.reset(driver->OpenRootDirectory());
  }
  // The flush comes before the root is released, because the driver lives by its references and
  // the plain pointer must not be used once they may be gone. The disk is a member, so it outlasts
  // this body.
  ~Volume() {
    (void)ScopedNewHandler::Run([&] { driver->Flush(); });
    root.reset();
  }
  static inline std::uint32_t next = 0x4E424B00;
  testkit::ScopedEnv env;
  testkit::ImageDisk disk;
  ntfs::NTFSDriver* driver = nullptr;  // owned by its references
  std::unique_ptr<i_dir> root;
};

// Every entry below folder `id`, folders first, then their contents.
void Walk(Volume& v, std::uint64_t id, const std::function<void(std::uint64_t, const std::u16string&, bool)>& visit) {
  // Names are copied out and the iterator is destroyed before the first visit, so none stays open
  // on the folder while visit works on it or the walk descends.
  std::vector<std::pair<std::u16string, bool>> entries;
  {
    std::unique_ptr<FileSystemDriver::IteratorObject> it(v.driver->GetDirectory(id)->GetIterator());
    // The iterator starts on its first entry, hence Next() only after the first read; a null
    // iterator leaves the list empty.
    for (bool more = it != nullptr; more; more = it->Next()) {
      entries.push_back({it->FileName(), (it->FileType() & FileType::kDirectoryBit) != 0});
    }
  }
  for (const auto& [name, folder] : entries) {
    // A folder is visited before its contents. The restore relies on this: it must know the new
    // folder's id before the children arrive.
    visit(id, name, folder);
    if (folder) Walk(v, v.driver->GetDirectory(id)->FindSubdir(name), visit);
  }
}

// Backs up a single entry, found by name in its parent folder, with the driver's lock held over
// both lookup and backup. Any error aborts the program.
void BackUp(Volume& v, std::uint64_t folder, const std::u16string& name, file_backup_writer& writer) {
  Common::ScopedLock lock(&v.driver->ObjectLock());
  const Common::Error e = ScopedNewHandler::Run([&] {
    FileSystemDriver::DirectoryObject* dir = v.driver->GetDirectory(folder);
    std::unique_ptr<FileSystemDriver::IteratorObject> entry(dir->GetIterator(name));
    v.driver->Backup(dir, entry.get(), backup_request{&writer, nullptr, 0});
  });
  if (e.HasError()) std::abort();
}

void BackupAndRestoreTree(benchmark::State& state) {
  const std::uint64_t files = 64, fileBytes = (Small() ? 1 : 16) * kMiB;
  testkit::TempDir dir;
  const fs::path tree = dir / "tree", a = dir / "a.img";
  const fs::path random = dir / "random";
  testkit::RunOk({"dd", "if=/dev/urandom", "of=" + random.string(), "bs=1M", "count=" + std::to_string(fileBytes / kMiB),
                  "status=none"});
  // One random block serves all files. The flips accumulate, so file 2 differs from the block in
  // bytes 0, 1 and 2, and no two files are equal; identical ones would be stored only once in a
  // WIM archive.
  std::vector<std::uint8_t> bytes = testkit::ReadFile(random);
  for (std::uint64_t i = 0; i < files; ++i) {
    const fs::path folder = tree / ("folder" + std::to_string(i % 8));
    fs::create_directories(folder);
    bytes[i % bytes.size()] ^= 0x5A;  // every file its own content
    testkit::WriteFile(folder / ("file" + std::to_string(i) + ".bin"), bytes.data(), bytes.size());
  }
  // Room for the data, a quarter more and 64 MiB: 1024 + 256 + 64 = 1344 MiB at full size, 64 + 16
  // + 64 = 144 MiB for the small tree.
  const std::uint64_t volumeBytes = files * fileBytes + files * fileBytes / 4 + 64 * kMiB;
  testkit::NtfsFormat format;
  format.clusterSize = 4096;
  testkit::MakeNtfsVolume(a, volumeBytes, format);
  testkit::ApplyTreeToNtfs(a, tree, dir.path());
  fs::remove_all(tree);

  double backupOurs = 0, backupTool = 0, restoreOurs = 0, restoreTool = 0;
  for (auto _ : state) {
    const fs::path wim = dir / "a.wim", chunks = dir / "a.chunks", b = dir / "b.img", c = dir / "c.img";
    {
      Volume source(a);
      FileChunkWriter writer(chunks);
      // Mounting the volume and its closing flush stay outside the timed part; walking the folders
      // is inside it.
      backupOurs += Seconds([&] {
        Walk(source, 0, [&](std::uint64_t folder, const std::u16string& name, bool) {
          BackUp(source, folder, name, writer);
        });
      });
    }
    // Besides being timed, this makes the archive that wimapply restores from below.
    backupTool += Seconds([&] {
      testkit::RunOk({testkit::FindTool("wimcapture"), a.string(), wim.string(), "--compress=none"});
    });
    // Restore: each entry's chunks are taken from the source first (not
    // timed), then restored onto a fresh volume (timed).
    testkit::MakeNtfsVolume(b, volumeBytes, format);
    testkit::MakeNtfsVolume(c, volumeBytes, format);
    {
      Volume source(a), target(b);
      // Maps folder ids on the source to those on the target, starting with the root, 0 on both. A
      // parent missing from the map would make at() throw.
      std::map<std::uint64_t, std::uint64_t> folders = {{0, 0}};
      Walk(source, 0, [&](std::uint64_t folder, const std::u16string& name, bool isFolder) {
        testkit::ChunkRecorder recorder;
        BackUp(source, folder, name, recorder);
        testkit::ChunkListReader reader(std::move(recorder.chunks));
        const std::uint64_t to = folders.at(folder);
        // Times are summed entry by entry, and each includes a flush, so the cost of writing to
        // the target image is counted here and not left to the unmount.
        restoreOurs += Seconds([&] {
          Common::ScopedLock lock(&target.driver->ObjectLock());
          const Common::Error e = ScopedNewHandler::Run([&] {
            target.driver->Restore(target.driver->GetDirectory(to), name, restore_request{&reader, nullptr, 0});
            target.driver->Flush();
          });
          if (e.HasError()) std::abort();
        });
        // The target's id can be looked up only now, after the restore has created the folder.
        if (isFolder) {
          folders[source.driver->GetDirectory(folder)->FindSubdir(name)] = target.driver->GetDirectory(to)->FindSubdir(name);
        }
      });
    }
    restoreTool += Seconds([&] { testkit::RunOk({testkit::FindTool("wimapply"), wim.string(), "1", c.string()}); });
    // The benchmark's own time is the backup alone; restore times appear only in the counters. The
    // value passed is the running total, which equals this iteration's time because a single
    // iteration is registered.
    state.SetIterationTime(backupOurs);
    for (const fs::path& p : {wim, chunks, b, c}) fs::remove(p);
  }
  const double n = static_cast<double>(state.iterations());
  // Counts the file contents once, so the reported rate is backup throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * files * fileBytes));
  state.counters["wimcapture_seconds"] = backupTool / n;
  state.counters["ratio_to_wimcapture"] = backupOurs / backupTool;
  state.counters["restore_seconds"] = restoreOurs / n;
  state.counters["wimapply_seconds"] = restoreTool / n;
  state.counters["ratio_to_wimapply"] = restoreOurs / restoreTool;
}

BENCHMARK(BackupAndRestoreTree)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
