// Fuzz target: a hive's transaction log. The input is the log of a small
// dirty hive held in memory (two empty bins, its last write cut short); the
// log is parsed and every page it hands out is read, then the hive is opened
// read-only with the log beside it, so that a log that passes every check is
// laid over the bins and the result walked like any hive.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/common/registry/raw/file_pro.h"
#include "core/common/registry/raw/hive_log.h"
#include "core/file/memfile/memfile.h"

namespace {

using namespace Common::hive;

// Base block with sequence numbers 2 and 1, then two bins of one free cell.
std::vector<std::uint8_t> DirtyHive() {
  std::vector<std::uint8_t> hive(4096 + 2 * 4096, 0);
  std::memcpy(hive.data(), "regf", 4);
  Put32(hive.data() + 0x04, 2);
  Put32(hive.data() + 0x08, 1);
  Put32(hive.data() + 0x14, 1);
  Put32(hive.data() + 0x18, 5);
  Put32(hive.data() + 0x20, 1);
  Put32(hive.data() + 0x24, 0x20);
  Put32(hive.data() + 0x28, 2 * 4096);
  Put32(hive.data() + 0x1FC, BaseBlockChecksum(hive.data()));
  for (std::uint32_t bin = 0; bin < 2; ++bin) {
    std::uint8_t* h = hive.data() + 4096 + bin * 4096;
    std::memcpy(h, "hbin", 4);
    Put32(h + 4, bin * 4096);
    Put32(h + 8, 4096);
    Put32(h + 0x20, 4096 - 0x20);
  }
  return hive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> log(data, data + size);
  if (std::optional<HiveLog> parsed = ParseHiveLog(log)) {
    std::uint32_t sum = 0;
    for (const LogWrite& write : parsed->writes)
      for (const LogPage& page : write.pages)
        for (const std::uint8_t b : page.bytes) sum += b;
    (void)sum;
  }
  static const std::vector<std::uint8_t> hive = DirtyHive();
  std::shared_ptr<Common::hive_provider> provider;
  std::uint64_t root = 0;
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  file->Write(hive.data(), static_cast<std::uint32_t>(hive.size()));
  file->SeekSet(0);
  const Common::Error error = Common::hive_provider::Open(std::move(file), nullptr, provider, root,
                                                          [&log] { return std::vector<std::vector<std::uint8_t>>{log}; });
  if (error.IsEmpty() && provider) {
    std::uint8_t header[32];
    for (std::uint64_t at = 4096; provider->HiveReadFromCache(at, header, sizeof header); at += 4096) {
    }
    std::uint64_t cell = 0;
    (void)provider->AllocateCell(64, cell);
  }
  return 0;
}
