// A bounded job queue served by worker threads. The controller counts the jobs
// in flight, lets the producer wait until enough of them have finished, and
// carries the first error a worker met back to the producer, where the next
// NewJob, NewJobReplace or Wait raises it. What a job is and how it is
// processed belong to the worker object given to the queue.
//
// Locks: the controller's lock guards its counters and error, the queue's lock
// guards the ring and the sleeping-worker count; the two are never held
// together.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/error.h"
#include "core/common/sync.h"
#include "core/common/win/semaphore_win.h"
#include "core/common/win/thread_win.h"

namespace resizer {

class JobQueue {
 public:
  class Controller {
   public:
    explicit Controller(std::uint32_t capacity);
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    std::uint32_t Capacity() const { return capacity_; }
    // Returns when `n` more jobs may be added (`Wait(Capacity())`: when every
    // job is done). Raises the stored worker error.
    void Wait(std::uint32_t n);
    // Raises the stored worker error, else counts one more job in flight.
    void Acquire();
    // `k` jobs are done; wakes the waiting producer when it may go on.
    void Release(std::uint32_t k);
    // Keeps the first error with a non-zero id and wakes the waiting producer.
    void SetError(const Common::Error& error);
    Common::Error StoredError();

   private:
    std::uint32_t capacity_;
    Common::CriticalSection lock_;
    Common::Error workerError_;
    std::uint32_t outstanding_ = 0;
    std::uint32_t waitingFor_ = 0;
    Common::Semaphore wake_{0};
  };

  // The behaviour of one worker thread.
  class Thread {
   public:
    virtual ~Thread() = default;
    virtual void Process(void* job) = 0;
    // Gives back a job the queue is done with (processed or dropped). Jobs
    // belong to the worker class's own kind, so the base leaves them alone.
    virtual void ReleaseJob(void* job) { (void)job; }
    // A further worker for the same queue; null keeps the queue at one worker.
    virtual std::unique_ptr<Thread> Clone() { return nullptr; }
    JobQueue* Queue() const { return queue_; }

   private:
    friend class JobQueue;
    JobQueue* queue_ = nullptr;
  };

  // Takes over the prototype worker. `requestedWorkers` 0 asks for one worker
  // per processor (at most 64); never more than the controller's capacity.
  JobQueue(std::unique_ptr<Thread> prototype, Controller* controller, std::uint32_t requestedWorkers);
  // Fails waiters and later calls with "queue shutdown in progress", releases
  // the jobs still waiting without processing them and joins the workers.
  virtual ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Queues a job; a null job is an internal error. The queue owns the job from
  // the call on, also when the call raises.
  void NewJob(void* job);
  // As NewJob, but a job still waiting is replaced by this one and released.
  void NewJobReplace(void* job);
  Controller& GetController() { return *controller_; }
  std::uint32_t WorkerCount() const { return static_cast<std::uint32_t>(workers_.size()); }
  // Jobs taken from the ring by the workers so far.
  std::uint64_t TakenCount();

  // Worker count for a request: 0 means the processor count; at most 64 and
  // at most the capacity.
  static std::uint32_t WorkerCountFor(std::uint32_t requested, std::uint32_t capacity, std::uint32_t processors);

 private:
  struct Worker;
  static std::uint32_t WorkerMain(void* argument);
  void RunWorker(Thread& thread);
  void StoreJob(void* job);
  // Counts a new job in flight; the job is released when that raises.
  void AcceptJob(void* job);

  Controller* controller_;
  std::vector<std::unique_ptr<Thread>> threads_;  // threads_[0] is the prototype
  std::unique_ptr<void*[]> ring_;
  std::uint32_t ringSize_;
  std::uint32_t head_ = 0;
  std::uint32_t tail_ = 0;
  std::uint64_t taken_ = 0;
  Common::CriticalSection lock_;
  std::int32_t sleepers_ = 0;  // -1: shutting down
  Common::Semaphore work_{0};
  std::vector<std::unique_ptr<Worker>> workers_;
};

namespace detail {
// Holds the controller of a StandaloneJobQueue so that it exists before the
// queue and is destroyed after it.
struct OwnedController {
  explicit OwnedController(std::uint32_t capacity) : ownedController(capacity) {}
  JobQueue::Controller ownedController;
};
}  // namespace detail

// A job queue that owns its controller.
class StandaloneJobQueue : private detail::OwnedController, public JobQueue {
 public:
  StandaloneJobQueue(std::unique_ptr<Thread> prototype, std::uint32_t capacity, std::uint32_t requestedWorkers);
};

}  // namespace resizer
