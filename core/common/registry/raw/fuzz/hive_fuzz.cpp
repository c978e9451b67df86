// Opens the fuzz input as an offline hive file and walks every key and value
// below the root read-only; then opens it for changing, adds a key and a value
// (allocating cells in whatever bins the hive has), lets the hive be written
// back and walks it once more.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/common/registry/raw/reg_raw.h"
#include "core/file/posix_dir.h"

namespace {

// The hive file lives in a folder of its own for the run of the process.
class HiveFolder {
 public:
  HiveFolder() {
    // In memory where the machine has a tmpfs: the hive is synced at every close.
    std::error_code error;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "corvane-hive-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~HiveFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Bounds of the walk: a hive whose lists lead back to an ancestor would
// otherwise be walked for ever.
constexpr int kMaxDepth = 64;
constexpr std::uint64_t kMaxVisits = 20000;

void Walk(Common::RegKey& key, int depth, std::uint64_t& visits) {
  std::u16string name;
  (void)key.GetName(name);
  if (auto values = key.GetValueIterator()) {
    for (; values->IsValid() && visits < kMaxVisits; values->Next(), ++visits) {
      std::unique_ptr<Common::RegValue> value = values->Current();
      if (!value) continue;
      (void)value->GetName(name);
      Common::RegValueData data;
      (void)value->GetValue(data, false);
      // Open by name too: the lookup path differs from the iteration.
      std::unique_ptr<Common::RegValue> again;
      if (key.OpenValue(name, again).IsEmpty() && again) (void)again->GetValue(data, false);
    }
  }
  if (depth >= kMaxDepth) return;
  if (auto keys = key.GetKeyIterator()) {
    for (; keys->IsValid() && visits < kMaxVisits; keys->Next(), ++visits) {
      std::unique_ptr<Common::RegKey> sub = keys->Current();
      if (!sub) continue;
      Walk(*sub, depth + 1, visits);
      if (sub->GetName(name).IsEmpty()) {
        std::unique_ptr<Common::RegKey> byName;
        (void)key.OpenSubkey(name, byName);
      }
    }
  }
}

void WalkHive(posix_dir& dir, bool readOnly) {
  std::unique_ptr<Common::RegKey> root;
  if (!Common::CreateWindowsRawRegistry(dir, u"HIVE", readOnly, root).IsEmpty() || !root) return;
  std::uint64_t visits = 0;
  Walk(*root, 0, visits);
  if (readOnly) return;
  std::unique_ptr<Common::RegKey> added;
  if (root->CreateSubkey(u"Added\\Below", added, 0).IsEmpty() && added) {
    std::unique_ptr<Common::RegValue> value;
    if (added->CreateValue(u"Number", value).IsEmpty() && value) (void)value->SetValue(std::uint32_t{7}, false);
  }
  std::unique_ptr<Common::RegValue> value;
  if (root->CreateValue(u"Text", value).IsEmpty() && value)
    (void)value->SetValue(std::u16string(u"written by the fuzz target"), false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static HiveFolder folder;
  const std::filesystem::path file = folder.Path() / "HIVE";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  std::unique_ptr<posix_dir> dir(posix_dir::Open(folder.Path().string()));
  if (!dir) std::abort();
  WalkHive(*dir, true);
  WalkHive(*dir, false);
  WalkHive(*dir, true);
  return 0;
}
