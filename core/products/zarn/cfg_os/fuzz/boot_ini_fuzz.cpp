// Reads arbitrary bytes as boot.ini: walks every entry and reads it, then
// runs every edit on every entry (moves, defaults, timeouts and their saved
// copies and restores). The file is written back after each edit and must
// open again as a store.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/file/posix_dir.h"
#include "core/products/zarn/cfg_os/boot_ini.h"

namespace {

// boot.ini lives in a folder of its own for the run of the process.
class Folder {
 public:
  Folder() {
    std::error_code error;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "corvane-bootini-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~Folder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Folder folder;
  {
    std::ofstream out(folder.path() / "boot.ini", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::unique_ptr<posix_dir> root(posix_dir::Open(folder.path().string()));
  if (!root) std::abort();
  auto store = zarn::OpenBootIni(root.get());
  if (!store) __builtin_trap();
  (void)store->GetDefaultEntry();
  (void)store->GetLoaderGeneration();

  zarn::nt_boot_parameters move;
  move.hasBiosDisk = move.hasPartitionNumber = move.hasNtSignature = true;
  move.biosDisk = 0x81 + static_cast<std::int32_t>(size % 3);
  move.partitionNumber = 1 + static_cast<std::int32_t>(size % 7);
  move.ntSignature = 0x1234ABCDu ^ static_cast<std::uint32_t>(size);
  std::unique_ptr<zarn::nt_boot_iterator> it(store->CreateIterator());
  int entries = 0;
  for (; it && it->IsValid() && entries < 64; it->Next(), ++entries) {
    std::shared_ptr<zarn::nt_boot_entry> entry(it->Get());
    if (!entry) __builtin_trap();
    zarn::nt_boot_parameters read;
    entry->GetParameters(zarn::kOsDevice, read);
    (void)entry->GetDescription();
    (void)entry->GetSystemRoot();
    (void)entry->GetBootSectorFile();
    (void)entry->IsWindowsEntry();
    (void)entry->SetParameters(zarn::kOsDevice, move);
    (void)store->SetOwnDefault(entry);
    (void)store->SetOwnTimeout(static_cast<std::uint32_t>(entries));
    (void)store->SetDefault(entry);
  }
  (void)store->SetTimeout(9);
  (void)store->RestoreDefault();
  (void)store->RestoreTimeout();
  if (!zarn::OpenBootIni(root.get())) __builtin_trap();
  return 0;
}
