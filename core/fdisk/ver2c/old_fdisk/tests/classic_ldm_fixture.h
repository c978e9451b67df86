// The fixture of the bridge tests: a dynamic disk group written by the test
// kit's own writer onto image drives of a classic computer that uses the
// partition-scheme engine with its LDM driver; the public regions are
// filled with a pattern that names each sector's disk and place, so that
// two readers of a volume can be compared byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/fdisk/comput_l.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2c/classic_model.h"
#include "core/fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "core/fdisk/ver2c/ps_manager.h"
#include "testing/image_computer.h"
#include "testing/ldm_images.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace oldtest {

// The test kit's group of every volume kind on three 32 MiB disks.
inline testkit::LdmGroupPlan EveryKindPlan(bool gpt) { return testkit::EveryKindLdmPlan(gpt, 65536); }

// Fills the public region of each member with 8-byte words {disk, sector, i}.
inline void FillPublicRegions(const testkit::LdmImageSet& set) {
  for (std::size_t d = 0; d < set.images.size(); ++d) {
    const testkit::LdmDiskLayout& layout = set.disks[d];
    std::vector<std::uint8_t> chunk;
    constexpr std::uint64_t kStep = 2048;
    for (std::uint64_t s = 0; s < layout.publicLength; s += kStep) {
      const std::uint64_t n = std::min(kStep, layout.publicLength - s);
      chunk.assign(n * 512, 0);
      for (std::uint64_t k = 0; k < n; ++k)
        for (std::uint64_t w = 0; w < 64; ++w) {
          const std::uint64_t value = (std::uint64_t{d} << 56) ^ ((layout.publicStart + s + k) << 8) ^ w;
          std::memcpy(&chunk[k * 512 + w * 8], &value, 8);
        }
      testkit::WriteBytes(set.images[d], (layout.publicStart + s) * 512, chunk.data(), chunk.size());
    }
  }
}

class ClassicLdmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fdisk::InstallClassicModel();
    Fdisk::InstallLdmDriver();
    // Listed, so that the model's look-ups of disks by number find its disks.
    da_computer::Register(&computer_);
    computer_.SetStateWord(3);
  }
  void TearDown() override {
    computer_.DetachStage();
    Fdisk::UninstallClassicModel();
  }

  // Writes the group's images, lists them as the computer's drives and runs
  // the classic refresh with the engine (argument bit 4); `edit` may change
  // the images before they are read.
  void Load(const testkit::LdmGroupPlan& plan, const std::function<void()>& edit = {}) {
    set_ = testkit::WriteLdmGroup(plan, dir_.path());
    FillPublicRegions(set_);
    if (edit) edit();
    for (const auto& image : set_.images) computer_.drives.push_back({image, 11, 0});
    computer_.AttachStage();
    computer_.OnDisksChanged();
    RefreshDisks(&computer_, 0x10);
  }
  Fdisk::Computer& Engine() {
    Fdisk::Computer* engine = Fdisk::GetVer2cComputer(&computer_);
    EXPECT_NE(engine, nullptr);
    return *engine;
  }
  // The head layer's volume portions by name.
  std::map<std::string, Fdisk::LdmLocation*> Volumes() {
    std::map<std::string, Fdisk::LdmLocation*> out;
    for (auto& [id, portion] : Engine().GetPSManager()->GetHeadLayer()) {
      auto* l = dynamic_cast<Fdisk::LdmLocation*>(&portion.GetLocation());
      if (l && !portion.IsFree()) out[l->GetName()] = l;
    }
    return out;
  }

  testkit::TempDir dir_;
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", (dir_ / "drives").string()};
  testkit::ImageComputer computer_;
  testkit::LdmImageSet set_;
};

// Reads `count` sectors from `first` through a sector device.
inline std::vector<std::uint8_t> ReadSectors(Fdisk::SimpleDisk& disk, std::uint64_t first, std::uint64_t count,
                                             Common::Error* error = nullptr) {
  std::vector<std::uint8_t> bytes(count * 512);
  Common::Error e = disk.IoOp(Fdisk::kIoRead, first, bytes.data(), count);
  if (error) *error = e;
  else EXPECT_TRUE(e.IsOk()) << std::hex << e.GetCode();
  return bytes;
}

}  // namespace oldtest
