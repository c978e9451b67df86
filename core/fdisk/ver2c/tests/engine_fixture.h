// An engine computer over image files: each image becomes a classic disk
// handed to the engine, and a refresh reads every scheme through the drivers.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/fdisk/ver2c/master.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "testing/fake_classic.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace enginetest {

using testkit::FakeClassicAccess;
using testkit::FakeClassicDisk;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stageId_ = Fdisk::Master::Acquire();
    Fdisk::Stage* stage = Fdisk::Master::Instance()->GetStage(stageId_);
    computer_ = stage->GetComputer(stage->CreateLocalComputer());
  }
  void TearDown() override {
    Fdisk::Master::Release();
    for (int slot = 0; slot < 3; ++slot) Fdisk::PSDriverFactory::SetMaker(slot, nullptr);
  }

  // A classic disk over the image (made sparse of `bytes` when missing),
  // with sectors of `sectorSize` bytes. `name` may be an absolute path.
  FakeClassicDisk& AddImage(const std::string& name, std::uint32_t number, std::uint64_t bytes = 64ull << 20,
                            std::uint32_t sectorSize = 512) {
    const auto path = dir_ / name;
    if (!std::filesystem::exists(path)) testkit::MakeSparseFile(path, bytes);
    auto disk = std::make_unique<FakeClassicDisk>();
    disk->device = std::make_unique<testkit::ImageDisk>(path, sectorSize);
    disk->number = number;
    disk->handle = number + 1;
    disks_.push_back(std::move(disk));
    return *disks_.back();
  }
  testkit::ImageDisk& Device(FakeClassicDisk& d) { return static_cast<testkit::ImageDisk&>(*d.device); }

  // Lists every disk added so far and refreshes the computer.
  void Refresh() {
    Fdisk::ClearOldDiskList(*computer_);
    for (auto& d : disks_) Fdisk::AddOldDisk(*computer_, d->AsClassic());
    computer_->Refresh();
  }
  Fdisk::PSManager& Manager() { return *computer_->GetPSManager(); }

  // The head-layer portions whose location is of kind L, in portion-id order.
  template <typename L>
  std::vector<std::pair<Fdisk::ObjectId, L*>> Head(bool includeFree = false) {
    std::vector<std::pair<Fdisk::ObjectId, L*>> out;
    for (auto& [id, portion] : Manager().GetHeadLayer()) {
      auto* l = dynamic_cast<L*>(&portion.GetLocation());
      if (l && (includeFree || !portion.IsFree())) out.emplace_back(id, l);
    }
    return out;
  }

  testkit::TempDir dir_;
  FakeClassicAccess access_;
  std::vector<std::unique_ptr<FakeClassicDisk>> disks_;
  Fdisk::ObjectId stageId_ = 0;
  Fdisk::Computer* computer_ = nullptr;
};

}  // namespace enginetest
