/*
 * A producer counts a job in flight at the controller and puts its pointer into a ring; a worker
 * takes it out, processes it with no lock held, releases it and lowers the count. The count thus
 * covers jobs waiting and jobs in process, and lowering it lets a blocked producer go on. A
 * failing worker stores its error in the controller and leaves its loop. Shutdown builds on the
 * same parts: store an error, empty the ring, mark the sleeper count, join.
 */
#include "core/resizer/library/job_queue.h"

#include <algorithm>
#include <new>
#include <thread>

#include "core/resizer/library/errors.h"
#include "core/resizer/library/memory.h"
#include "messages/core_resizer.h"

namespace resizer {

// ---- Controller ----

JobQueue::Controller::Controller(std::uint32_t capacity) : capacity_(capacity) {}

// With capacity 4 and 2 jobs in flight, n = 3 blocks because 2 + 3 exceeds 4; one finished job
// makes it 1 + 3 and wakes the caller. waitingFor_ holds a single request, so a second
// simultaneous waiter is refused.
void JobQueue::Controller::Wait(std::uint32_t n) {
  if (n > capacity_) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntQueueWaitTooBig);
  lock_.Enter();
  for (;;) {
    // Before the first wait a set waitingFor_ is another waiter; after a wake-up
    // it means the wake-up was taken by another waiter.
    if (waitingFor_ != 0) {
      lock_.Leave();
      ThrowInternalError(CORVANE_HERE, Msg::ResizerIntParallelQueueWait);
    }
    // Tested before the room, so a wake-up from SetError raises the error even if the count would
    // allow more jobs.
    if (workerError_.HasError()) {
      Common::Error copy = workerError_;
      lock_.Leave();
      throw copy;
    }
    if (outstanding_ + n <= capacity_) {
      lock_.Leave();
      return;
    }
    waitingFor_ = n;
    // A signal sent between this unlock and the wait is kept by the semaphore and not lost.
    lock_.Leave();
    wake_.Wait();
    lock_.Enter();
  }
}

void JobQueue::Controller::Acquire() {
  Common::ScopedLock guard(&lock_);
  if (workerError_.HasError()) throw Common::Error(workerError_);
  ++outstanding_;
}

void JobQueue::Controller::Release(std::uint32_t k) {
  Common::ScopedLock guard(&lock_);
  // Clamped to zero, since an unsigned wrap would leave no room for later jobs.
  outstanding_ = k > outstanding_ ? 0 : outstanding_ - k;
  if (waitingFor_ != 0 && waitingFor_ + outstanding_ <= capacity_) {
    // The waker clears the request, so one wait receives one signal.
    waitingFor_ = 0;
    wake_.Signal();
  }
}

void JobQueue::Controller::SetError(const Common::Error& error) {
  Common::ScopedLock guard(&lock_);
  if (!workerError_.HasError()) workerError_ = error;
  if (waitingFor_ != 0) {
    waitingFor_ = 0;
    wake_.Signal();
  }
}

Common::Error JobQueue::Controller::StoredError() {
  Common::ScopedLock guard(&lock_);
  return workerError_;
}

// ---- JobQueue ----

struct JobQueue::Worker {
  JobQueue* queue = nullptr;
  Thread* thread = nullptr;
  std::unique_ptr<Common::Thread> handle;
};

std::uint32_t JobQueue::WorkerCountFor(std::uint32_t requested, std::uint32_t capacity, std::uint32_t processors) {
  std::uint32_t count = requested ? requested : std::max<std::uint32_t>(processors, 1);
  count = std::min<std::uint32_t>(count, 64);
  // Requested 0 with 8 processors and capacity 4 gives 4; a capacity of 0 still gives one worker.
  count = std::min(count, std::max<std::uint32_t>(capacity, 1));
  return count;
}

namespace {
std::uint32_t ProcessorCount() {
  static const std::uint32_t count = std::max(1u, std::thread::hardware_concurrency());
  return count;
}
}  // namespace

JobQueue::JobQueue(std::unique_ptr<Thread> prototype, Controller* controller, std::uint32_t requestedWorkers)
    : controller_(controller), ringSize_(controller->Capacity() + 1) {
  // One slot more than the capacity stays free, so head_ == tail_ can only mean empty. With
  // capacity 4 the ring has 5 slots and is full at 4 waiting jobs.
  ring_.reset(new void*[ringSize_]());
  threads_.push_back(std::move(prototype));
  const std::uint32_t wanted = WorkerCountFor(requestedWorkers, controller->Capacity(), ProcessorCount());
  while (threads_.size() < wanted) {
    std::unique_ptr<Thread> clone = threads_.front()->Clone();
    if (!clone) break;
    threads_.push_back(std::move(clone));
  }
  for (auto& thread : threads_) {
    thread->queue_ = this;
    auto worker = std::make_unique<Worker>();
    worker->queue = this;
    worker->thread = thread.get();
    workers_.push_back(std::move(worker));
  }
  // Start the threads only once every worker record exists.
  for (auto& worker : workers_) worker->handle = std::make_unique<Common::Thread>(&JobQueue::WorkerMain, worker.get());
}

JobQueue::~JobQueue() {
  // Stored before the ring is emptied, so a producer woken by the shutdown meets the error instead
  // of free room.
  controller_->SetError(InternalError(CORVANE_HERE, Msg::ResizerIntQueueShutdown));
  std::vector<void*> dropped;
  {
    Common::ScopedLock guard(&lock_);
    while (tail_ != head_) {
      if (ring_[tail_]) dropped.push_back(ring_[tail_]);
      ring_[tail_] = nullptr;
      tail_ = (tail_ + 1) % ringSize_;
    }
    // Each sleeper needs its own signal; busy workers see the -1 when they next find the ring
    // empty.
    const std::int32_t asleep = sleepers_;
    sleepers_ = -1;
    if (asleep > 0) work_.Signal(asleep);
  }
  for (void* job : dropped) threads_.front()->ReleaseJob(job);
  controller_->Release(static_cast<std::uint32_t>(dropped.size()));
  // The threads use the worker records and the ring, so they must end before either is destroyed.
  for (auto& worker : workers_) {
    if (worker->handle) worker->handle->Join();
  }
  workers_.clear();
}

std::uint64_t JobQueue::TakenCount() {
  Common::ScopedLock guard(&lock_);
  return taken_;
}

std::uint32_t JobQueue::WorkerMain(void* argument) {
  auto* worker = static_cast<Worker*>(argument);
  NewHandler handler;
  worker->queue->RunWorker(*worker->thread);
  return 0;
}

void JobQueue::RunWorker(Thread& thread) {
  for (;;) {
    lock_.Enter();
    if (tail_ != head_ && ring_[tail_]) {
      void* job = ring_[tail_];
      ring_[tail_] = nullptr;
      tail_ = (tail_ + 1) % ringSize_;
      ++taken_;
      lock_.Leave();
      try {
        thread.Process(job);
      } catch (const Common::Error& error) {
        threads_.front()->ReleaseJob(job);
        controller_->SetError(error);
        return;
      } catch (const std::bad_alloc&) {
        threads_.front()->ReleaseJob(job);
        controller_->SetError(NotEnoughMemory(CORVANE_HERE));
        return;
      }
      // Released before the count drops, so Wait(Capacity()) returns after the finished jobs have
      // been given back.
      threads_.front()->ReleaseJob(job);
      controller_->Release(1);
      continue;
    }
    if (sleepers_ == -1) {
      lock_.Leave();
      return;
    }
    // Counted under the lock that found the ring empty, so a job stored right after this sees the
    // sleeper and signals it.
    ++sleepers_;
    lock_.Leave();
    work_.Wait();
  }
}

void JobQueue::StoreJob(void* job) {
  // Called with the queue lock held.
  ring_[head_] = job;
  head_ = (head_ + 1) % ringSize_;
  if (sleepers_ > 0) {
    // Lowered here and not by the woken worker, so two quick jobs wake two sleepers.
    --sleepers_;
    work_.Signal();
  }
}

void JobQueue::AcceptJob(void* job) {
  if (!job) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntEmptyJob);
  try {
    controller_->Acquire();
  } catch (...) {
    threads_.front()->ReleaseJob(job);  // the queue owns the job; the error goes on
    throw;
  }
}

void JobQueue::NewJob(void* job) {
  AcceptJob(job);
  lock_.Enter();
  if ((head_ + 1) % ringSize_ == tail_) {
    lock_.Leave();
    threads_.front()->ReleaseJob(job);
    controller_->Release(1);
    ThrowInternalError(CORVANE_HERE, Msg::ResizerIntQueueOverflow);
  }
  StoreJob(job);
  lock_.Leave();
}

void JobQueue::NewJobReplace(void* job) {
  AcceptJob(job);
  lock_.Enter();
  if (tail_ == head_) {
    StoreJob(job);
    lock_.Leave();
    return;
  }
  void* replaced = ring_[tail_];
  // The new job takes over the oldest waiting job's slot and its pending wake-up, so the indices
  // stay and no signal is sent.
  ring_[tail_] = job;
  lock_.Leave();
  if (replaced) threads_.front()->ReleaseJob(replaced);
  // Two jobs in flight became three in AcceptJob; the replaced one brings the count back to two.
  controller_->Release(1);
}

StandaloneJobQueue::StandaloneJobQueue(std::unique_ptr<Thread> prototype, std::uint32_t capacity,
                                       std::uint32_t requestedWorkers)
    : detail::OwnedController(capacity), JobQueue(std::move(prototype), &ownedController, requestedWorkers) {}

}  // namespace resizer
