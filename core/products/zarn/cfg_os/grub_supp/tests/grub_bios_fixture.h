// The live disk model of a drive table over a test's copy of a disk image,
// and the layouts GRUB's BIOS code is handed over it: the layout of the disk
// as it is, or the mapped layout of the bootability restore, whose former
// disk is an OS model held in memory (former start -> current start).
// Shared by the GRUB legacy and GRUB 2 BIOS tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"
#include "core/restore_aw/bootability/mapped_objects_finder.h"
#include "testing/fake_os_model.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"

namespace grub_bios_fixture {

inline std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// The texts of an error chain, " / " between them.
inline std::string Chain(const Common::Error& error) {
  std::string chain;
  for (Common::ErrorRecord* r = error.Head(); r != nullptr; r = r->cause) chain += Narrow(r->GetText()) + " / ";
  return chain;
}

// Moves a partition's sectors by `by` sectors through a file (the ranges
// overlap) and zeroes the sectors it leaves.
inline void MoveSectors(const std::filesystem::path& image, std::uint64_t start, std::uint64_t count,
                        std::uint64_t by) {
  testkit::TempDir work;
  const std::filesystem::path part = work / "part";
  testkit::RunOk({"dd", "if=" + image.string(), "of=" + part.string(), "bs=512", "skip=" + std::to_string(start),
                  "count=" + std::to_string(count), "status=none"});
  testkit::RunOk({"dd", "if=/dev/zero", "of=" + image.string(), "bs=512", "seek=" + std::to_string(start),
                  "count=" + std::to_string(by), "conv=notrunc", "status=none"});
  testkit::RunOk({"dd", "if=" + part.string(), "of=" + image.string(), "bs=512", "seek=" + std::to_string(start + by),
                  "conv=notrunc", "status=none"});
}

class GrubBiosTest : public FacadeTest {
 protected:
  void TearDown() override {
    layout_.reset();
    finder_.reset();
    disk_.reset();
    workspace_.reset();
    former_.reset();
    FacadeTest::TearDown();
  }

  // The live model over the test's copy of the image; `options` follow the
  // drive's path in the drive table.
  void Open(const std::string& options = " bios=0x80") {
    Drives("image " + image_.string() + " bus=usb" + options + "\n");
    Start();
    workspace_ = zarn::CreateDa1ComputersWorkspace();
    workspace_->SetTmpMode();
    disk_ = workspace_->GetLocalComputer()->GetDisks()->Get();
    ASSERT_NE(disk_, nullptr);
    device_ = std::make_shared<testkit::ImageDisk>(image_);
  }

  std::shared_ptr<zarn::partition_info> Live(std::uint64_t start) {
    std::shared_ptr<zarn::partition_info> p = disk_->GetPartitionByStart(start);
    EXPECT_NE(p, nullptr) << start;
    return p;
  }

  // A layout over the former disk `before`, whose partitions (by start) now
  // are the live partitions of `now` (former start -> current start).
  void MappedLayoutOf(const testkit::FakeDisk& before,
                      const std::vector<std::pair<std::uint64_t, std::uint64_t>>& now) {
    former_ = std::make_shared<testkit::FakeModel>();
    former_->computers.push_back(testkit::FakeComputer{.id = 1, .disks = {before}});
    formerSpace_ = testkit::MakeFakeWorkspace(former_);
    std::shared_ptr<zarn::disk_info> formerDisk = formerSpace_->GetLocalComputer()->GetDisks()->Get();
    zarn::DiskMap disks = {{disk_, formerDisk}};
    zarn::PartitionMap partitions;
    for (const auto& [was, is] : now) partitions.push_back({Live(is), formerDisk->GetPartitionByStart(was)});
    finder_ = std::make_unique<RestoreAnywhere::MappedObjectsFinder>(disks, partitions);
    layout_ = std::make_shared<RestoreAnywhere::MappedLayout>(finder_.get(), disk_, device_.get());
  }

  // The activator of the layout; a failure shows its trace.
  std::shared_ptr<zarn::GrubActivator> CreateActivator() {
    testkit::TraceRecorder trace;
    std::shared_ptr<zarn::GrubActivator> activator = zarn::GrubActivator::Create(layout_);
    if (!activator) {
      for (const auto& e : trace.errors) {
        ADD_FAILURE() << Chain(e.error);
      }
    }
    return activator;
  }

  // Activates twice: the first writes, the second leaves every byte and
  // sends nothing to sector 0.
  void ActivateTwice(zarn::GrubActivator& activator, const std::shared_ptr<zarn::partition_info>& target) {
    Common::Error error = activator.Activate(target);
    ASSERT_TRUE(error.IsOk()) << Chain(error);
    const std::vector<std::uint8_t> once = testkit::ReadFile(image_);
    const std::uint64_t writes = device_->Writes();
    error = activator.Activate(target);
    ASSERT_TRUE(error.IsOk()) << Chain(error);
    EXPECT_EQ(device_->Writes(), writes);
    EXPECT_TRUE(testkit::ReadFile(image_) == once);
  }

  std::filesystem::path image_ = dir_ / "disk.img";
  std::shared_ptr<zarn::computers_workspace> workspace_;
  std::shared_ptr<zarn::disk_info> disk_;
  std::shared_ptr<testkit::ImageDisk> device_;
  std::shared_ptr<testkit::FakeModel> former_;
  std::shared_ptr<zarn::computers_workspace> formerSpace_;
  std::unique_ptr<RestoreAnywhere::MappedObjectsFinder> finder_;
  std::shared_ptr<zarn::GrubLayout> layout_;
};

}  // namespace grub_bios_fixture
