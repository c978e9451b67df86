// Progress of a resizer stage: turns units done out of a total into a step of
// a range (0 to 1000 in processors) and reports a step to the receiver only
// when it changes. Reports travel to the receiver on a worker thread of their
// own, so a slow receiver never delays disk I/O; a newer report replaces one
// not yet delivered. When the object ends, the units it counted are added to
// the caller's 64-bit running total.
#pragma once

#include <cstdint>
#include <memory>

#include "core/common/error.h"

// The receiver of progress and errors, implemented by the disk-administrator
// façade. OnProgress is called on the resizer's report thread.
class ResizerCallback {
 public:
  virtual ~ResizerCallback() = default;
  virtual void OnProgress(std::uint32_t step, std::uint32_t stepCount, std::uint64_t units, std::uint64_t current) = 0;
  virtual void OnError(const Common::Error& error) = 0;
};

namespace resizer {

class StandaloneJobQueue;

// The step count every report carries, whatever the object's range.
inline constexpr std::uint32_t kProgressSteps = 1000;

// Owns the report queue, made on the first report.
class RawProgress {
 public:
  RawProgress();
  virtual ~RawProgress();
  RawProgress(const RawProgress&) = delete;
  RawProgress& operator=(const RawProgress&) = delete;

 protected:
  // Queues one report for `receiver`, replacing one still waiting.
  void Deliver(ResizerCallback* receiver, std::uint32_t step, std::uint64_t units, std::uint64_t current);
  // Ends the report thread (a report still queued is dropped).
  void StopReports();

 private:
  std::unique_ptr<StandaloneJobQueue> queue_;
};

class Progress : public RawProgress {
 public:
  Progress(ResizerCallback* receiver, std::uint64_t* counter, std::uint32_t firstStep, std::uint32_t endStep);
  ~Progress() override;

  // Gives the object its receiver, counter and range and resets it.
  void SetTarget(ResizerCallback* receiver, std::uint64_t* counter, std::uint32_t firstStep, std::uint32_t endStep);
  // Begins a stage of `total` units; each unit counts `weight` units of the
  // caller's counter (processors pass the sector size, so it counts bytes).
  void Start(std::uint64_t total, std::uint32_t weight);
  // Reports when unitsDone has moved into a new step. Owners call it when
  // unitsDone exceeds NextBoundary(), so the test costs one comparison.
  void Update();
  // Passes an error to the receiver at once, on the caller's thread.
  void ReportError(const Common::Error& error);

  // The fourth argument of every report.
  virtual std::uint64_t CurrentUnits() { return 0; }

  std::uint64_t unitsDone = 0;
  std::uint64_t NextBoundary() const { return nextBoundary_; }
  ResizerCallback* Receiver() const { return receiver_; }
  std::uint32_t FirstStep() const { return firstStep_; }
  std::uint32_t EndStep() const { return endStep_; }

 protected:
  // Queues one report (virtual so that tests can see the reports in order).
  virtual void Report(std::uint32_t step, std::uint64_t units, std::uint64_t current);

 private:
  ResizerCallback* receiver_ = nullptr;
  std::uint32_t firstStep_ = 0;
  std::uint32_t endStep_ = kProgressSteps;
  std::uint64_t* counter_ = nullptr;
  std::uint64_t base_ = 0;
  std::uint32_t shift_ = 0;
  std::uint64_t unitsPerStep_ = 1;
  std::uint64_t lastUnit_ = 0;
  std::uint64_t nextBoundary_ = ~std::uint64_t{0};
  std::uint32_t weight_ = 0;
  std::uint64_t lastReported_ = 0;
};

}  // namespace resizer
