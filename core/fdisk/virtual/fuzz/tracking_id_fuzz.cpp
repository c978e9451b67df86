// Reads the input as a tracking name recorded earlier (for instance with a
// backup) and asks a two-column striped volume for its changes since then.
// Whatever the text, the answer is an error or sorted, disjoint ranges inside
// the window.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/fdisk/virtual/composite_volume_mapper.h"
#include "core/fdisk/virtual/emulated_reader.h"

namespace {

// A member that reports a few changed runs inside whatever it is asked about.
class FixedChangesDisk : public VirtualDisks::VirtualMachineDisk {
 public:
  explicit FixedChangesDisk(std::string name) : name_(std::move(name)) {}
  Common::Error IoOp(std::uint32_t, std::uint64_t, void*, std::uint64_t) override { return {}; }
  std::string GetName() const override { return name_; }
  Common::Error GetChangedSectors(const std::string&, Fdisk::SectorRange range,
                                  std::vector<Fdisk::SectorRange>& changed) override {
    changed = {{range.first, 1}, {range.first + range.count / 2, 3}, {range.first + range.count - 1, 1}};
    return {};
  }
  std::uint32_t GetBusType() const override { return 0; }
  std::unique_ptr<VirtualDisks::VirtualMachineDisk> Copy() const override {
    return std::make_unique<FixedChangesDisk>(name_);
  }

 private:
  std::string name_;
};

class TwoMembers : public VirtualDisks::ListedDisksReader {
 public:
  TwoMembers() {
    for (std::uint32_t n = 1; n <= 2; ++n) {
      VirtualDisks::VirtualDiskParameters parameters;
      parameters.diskId = VirtualDisks::MakeVirtualDiskId(n, 0);
      disks_.push_back({std::make_shared<FixedChangesDisk>("m" + std::to_string(n)), parameters});
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TwoMembers members;
  const VirtualDisks::CompositeLayout layout{2, 128, {{64, 1024, 0, 1, 0}, {0, 1024, 0, 2, 0}}};
  std::unique_ptr<VirtualDisks::CompositeVolumeMapper> mapper;
  if (VirtualDisks::CompositeVolumeMapper::Create(layout, members, mapper).HasError()) std::abort();
  const std::string since(reinterpret_cast<const char*>(data), size);
  const Fdisk::SectorRange window{100, 1500};
  std::vector<Fdisk::SectorRange> changed;
  if (mapper->GetChangedSectors(since, window, changed).HasError()) return 0;
  std::uint64_t end = 0;
  for (const Fdisk::SectorRange& r : changed) {
    if (r.count == 0 || r.first < end || r.first + r.count > window.count) std::abort();
    end = r.first + r.count;
  }
  return 0;
}
