/*
 * Turns a count of finished units into step reports and hands them to a worker thread. Start
 * computes the scale and the first boundary; Update, called once unitsDone passes that boundary,
 * derives the step, moves the boundary and queues a report. The queue is made on the first report
 * and bound to that report's receiver, so it must be ended before the receiver changes.
 */
#include "core/resizer/library/progress.h"

#include "core/resizer/library/job_queue.h"

namespace resizer {

namespace {

// Holds values taken on the caller's thread, so the report thread does not read the Progress
// object.
struct ReportJob {
  std::uint32_t step;
  std::uint64_t units;
  std::uint64_t current;
};

// The report thread: hands each report to the receiver.
class ReportThread : public JobQueue::Thread {
 public:
  explicit ReportThread(ResizerCallback* receiver) : receiver_(receiver) {}
  void Process(void* job) override {
    const auto* report = static_cast<const ReportJob*>(job);
    receiver_->OnProgress(report->step, kProgressSteps, report->units, report->current);
  }
  void ReleaseJob(void* job) override { delete static_cast<ReportJob*>(job); }

 private:
  ResizerCallback* receiver_;
};

constexpr std::uint32_t kReportQueueCapacity = 8;
constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

}  // namespace

// Defined here, where StandaloneJobQueue is complete, because unique_ptr needs the full type to
// destroy it.
RawProgress::RawProgress() = default;

RawProgress::~RawProgress() { StopReports(); }

void RawProgress::StopReports() { queue_.reset(); }

void RawProgress::Deliver(ResizerCallback* receiver, std::uint32_t step, std::uint64_t units,
                          std::uint64_t current) {
  if (!queue_) queue_ = std::make_unique<StandaloneJobQueue>(std::make_unique<ReportThread>(receiver),
                                                              kReportQueueCapacity, 1);
  queue_->NewJobReplace(new ReportJob{step, units, current});
}

Progress::Progress(ResizerCallback* receiver, std::uint64_t* counter, std::uint32_t firstStep,
                   std::uint32_t endStep)
    : receiver_(receiver), firstStep_(firstStep), endStep_(endStep), counter_(counter) {}

Progress::~Progress() {
  if (counter_ && unitsDone != 0) *counter_ += std::uint64_t{weight_} * unitsDone;
  StopReports();
}

void Progress::SetTarget(ResizerCallback* receiver, std::uint64_t* counter, std::uint32_t firstStep,
                         std::uint32_t endStep) {
  StopReports();  // a new receiver gets a report thread of its own
  receiver_ = receiver;
  counter_ = counter;
  firstStep_ = firstStep;
  endStep_ = endStep;
  nextBoundary_ = ~std::uint64_t{0};
  unitsDone = 0;
  lastReported_ = 0;
}

void Progress::Start(std::uint64_t total, std::uint32_t weight) {
  if (!receiver_ || firstStep_ >= endStep_) return;
  if (total == 0) {
    nextBoundary_ = ~std::uint64_t{0};
    return;
  }
  lastUnit_ = total - 1;
  base_ = counter_ ? *counter_ : 0;
  weight_ = weight;
  shift_ = 0;
  // Normalise the total so that its top bit is set: the step number then
  // comes out of one 64-bit division without overflow.
  std::uint64_t normalised = total;
  while (normalised < kTopBit) {
    normalised <<= 1;
    ++shift_;
  }
  // Rounded up, so that s stays below the number of steps in the range. With 3000 units over 1000
  // steps, shift_ is 52 and unitsPerStep_ is 3 << 52: the boundary becomes 2, and Update at 3
  // gives step 1 and boundary 5.
  unitsPerStep_ = (normalised - 1) / (endStep_ - firstStep_) + 1;
  nextBoundary_ = (unitsPerStep_ - 1) >> shift_;
  if (firstStep_ == 0) Report(0, base_, CurrentUnits());
}

void Progress::Update() {
  // Zero also stands for nothing reported yet, so a count of zero is let through.
  if (lastReported_ != 0 && lastReported_ == unitsDone) return;
  lastReported_ = unitsDone;
  const std::uint64_t units = base_ + std::uint64_t{weight_} * unitsDone;
  // Tested before the shift below, which keeps all bits only for counts under the total.
  if (unitsDone > lastUnit_) {
    nextBoundary_ = ~std::uint64_t{0};
    Report(endStep_, units, CurrentUnits());
    return;
  }
  const std::uint64_t s = (unitsDone << shift_) / unitsPerStep_;
  // The last step ends at lastUnit_, as the rounded-up product could pass the total or overflow.
  if (s < std::uint64_t{endStep_ - firstStep_} - 1)
    nextBoundary_ = (((s + 1) * unitsPerStep_) - 1) >> shift_;
  else
    nextBoundary_ = lastUnit_;
  Report(firstStep_ + static_cast<std::uint32_t>(s), units, CurrentUnits());
}

// Bypasses the queue, so an error can overtake a waiting report or arrive while OnProgress runs.
void Progress::ReportError(const Common::Error& error) {
  if (receiver_) receiver_->OnError(error);
}

void Progress::Report(std::uint32_t step, std::uint64_t units, std::uint64_t current) {
  if (!receiver_) return;
  Deliver(receiver_, step, units, current);
}

}  // namespace resizer
