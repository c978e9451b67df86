// Reads the fuzz input as a backup's serialized OS list over a computer held
// in memory (disk 0 with partitions 1 and 3, disk 1 with partitions 1 and
// 2): the read ends with records or an error, never a crash, and every
// record it hands out has the boot and system partitions it requires.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/products/zarn/os_enum/serialize.h"
#include "testing/fake_os_model.h"
#include "messages/core_products_zarn.h"

namespace {

const zarn::ComputerRef& Computer() {
  static const auto model = [] {
    auto m = std::make_shared<testkit::FakeModel>();
    testkit::FakeDisk d0{.number = 0};
    d0.partitions = {{.id = 1, .start = 2048, .length = 100, .number = 1},
                     {.id = 3, .start = 4096, .length = 100, .number = 3}};
    testkit::FakeDisk d1{.number = 1};
    d1.partitions = {{.id = 11, .start = 2048, .length = 100, .number = 1},
                     {.id = 12, .start = 4096, .length = 100, .number = 2}};
    m->computers = {testkit::FakeComputer{.id = 1, .disks = {d0, d1}}};
    return m;
  }();
  static const auto workspace = testkit::MakeFakeWorkspace(model);
  static const zarn::ComputerRef ref{workspace->GetLocalComputer(), nullptr};
  return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<zarn::OsSerializedInfo> oses;
  Common::Error error =
      zarn::DeserializeOses(oses, Computer(), std::string(reinterpret_cast<const char*>(data), size));
  const Common::MessageId code = error.GetCode();
  if (code != 0 && code != Msg::Id::ZarnSerializedOsCorrupted && code != Msg::Id::ZarnSerializedOsMissing) std::abort();
  for (const zarn::OsSerializedInfo& os : oses) {
    if (!os.bootPartition || !os.systemPartition) std::abort();
    for (const auto& swap : os.linuxSwapPartitions)
      if (!swap) std::abort();
    for (const auto& mounted : os.mountedPartitions)
      if (!mounted || !mounted->GetPartition()) std::abort();
  }
  return 0;
}
