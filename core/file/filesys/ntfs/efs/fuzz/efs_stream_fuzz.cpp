// One $EFS value from outside: its key fields are decoded, and every
// encrypted key it names is taken for a decrypted key blob. Every failure
// must be the driver's "corrupted" error; nothing may be read outside the
// input.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/common/error.h"
#include "core/file/file.h"
#include "core/file/filesys/ntfs/efs/efs_stream.h"

namespace {

void Blob(std::span<const std::uint8_t> bytes) {
  try {
    const auto fek = ntfs::efs::ParseFekBlob(bytes);
    if (fek.key.size() + ntfs::efs::kFekBlobHeaderBytes != bytes.size()) std::abort();
  } catch (const Common::Error& e) {
    if (e.GetCode() != Msg::Id::FileCorrupted) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> value(data, size);
  try {
    const ntfs::efs::EfsStream stream = ntfs::efs::ParseEfsStream(value);
    for (const auto* array : {&stream.ddf, &stream.drf}) {
      for (const auto& entry : *array) {
        Blob(entry.encryptedFek);
        Blob(entry.thumbprint);
      }
    }
  } catch (const Common::Error& e) {
    if (e.GetCode() != Msg::Id::FileCorrupted) std::abort();
  }
  return 0;
}
