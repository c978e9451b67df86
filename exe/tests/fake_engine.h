// An in-memory façade for the main function's tests: disks with their bus
// and sector size, and per disk a list of entries (partitions with label,
// identifier and length, or free space), walked and selected as the façade
// does; and an increase operation whose results the test chooses.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "exe/engine_seam.h"

namespace OmbrikSize::testing {

struct FakeEntry {
  bool partition = true;
  std::optional<std::u16string> label;
  std::uint64_t id = 0;
  std::uint64_t sectors = 0;
  std::uint64_t fsSectors = 0;  // its file system's length; 0: not known
};

struct FakeDisk {
  std::uint64_t number = 0;
  std::uint64_t bus = kBusUsb;
  std::uint64_t sectorSize = 512;
  std::vector<FakeEntry> entries;
  std::u16string path;  // empty: the property answers 0
  std::string model;    // the same
};

struct FakeOperation final : SizeOperation {
  bool loadResult = true;
  bool prepareResult = true;
  int runResult = 0;
  // What the main function handed over, as the partition ids of the holders.
  std::vector<std::uint64_t> targets, sources, sizes;
  bool prepared = false, ran = false, finished = false;
  int refs = 1;
  // A step that throws an engine error: "load", "prepare" or "run".
  std::string throwIn;
  // What FailureCause answers.
  Common::Error cause;
  // Signals the run raises, in order, before it returns.
  std::vector<int> raiseInRun;

  bool LoadDisks() override;
  bool SetTarget(Holder* holder) override;
  bool AddSource(Holder* holder) override;
  bool SetSize(std::uint64_t bytes) override;
  bool Prepare(int) override;
  int Run(int) override;
  void Finish() override;
  Common::Error FailureCause() override { return cause; }
};

class FakeEngine final : public Engine {
 public:
  std::vector<FakeDisk> disks;
  FakeOperation operation;
  bool createFails = false;
  bool lockResult = true;
  // Observations.
  bool started = false;
  bool journalOff = false;
  std::vector<bool> settingStack;
  std::vector<std::uint64_t> busQueried;  // disk numbers whose bus was asked for
  int journalledSelections = 0;           // selection calls made while journalling was on
  bool locked = false;
  int liveHolders = 0;

  std::uint64_t DaGetProperty(std::uint32_t number) override;
  std::uint64_t DaSetProperty(std::uint32_t number, std::uint64_t value) override;
  void DaProcessStartup() override { started = true; }
  SizeOperation* CreateIncreaseOperation() override;
  Holder* CreateHolderForSelection() override;
  void Release(SizeOperation* op) override;
  void Release(Holder* holder) override;
  void RequestStop() noexcept override { ++stopRequests; }
  int stopRequests = 0;
  // Boot repairs that failed, handed to the main function once.
  std::vector<Common::Error> failedRepairs;
  std::vector<Common::Error> TakeFailedRepairs() override { return std::exchange(failedRepairs, {}); }
  // What MovesDone answers.
  std::uint32_t movesDone = 0;
  std::uint32_t MovesDone() override { return movesDone; }

 private:
  const FakeDisk* Disk() const;
  const FakeEntry* Entry() const;
  int disk_ = -1;   // index into disks; -1 before the first
  int entry_ = -1;  // index into the disk's entries; -1 before the first
};

}  // namespace OmbrikSize::testing
