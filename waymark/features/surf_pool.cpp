#include "waymark/features/surf_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

namespace waymark::surf {
namespace {

// The CPUs this process may run on (taskset, cgroup cpusets), which may be
// fewer than the machine has: more threads than that only take turns.
int availableCpus() {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return CPU_COUNT(&allowed);
#endif
  return static_cast<int>(std::thread::hardware_concurrency());
}

int hardwareThreads() {
  static const int count = std::max(1, availableCpus());
  return count;
}

// An extraction hands work to the pool several times within a millisecond or
// two. Waking a sleeping thread takes tens of microseconds (far more on a
// busy virtual machine), so a thread that runs out of work first polls for a
// while before it sleeps: idle workers for the next job, a caller for its
// last tasks to finish.
constexpr auto kWorkerSpin = std::chrono::microseconds(200);
constexpr auto kCallerSpin = std::chrono::microseconds(200);

// How long a thread done with its share of a stage waits, under
// Helping::kWhenBehind, for an owner that claims nothing before it helps
// with that owner's last tasks. Longer than most tasks of a stage.
constexpr auto kOwnerPatience = std::chrono::microseconds(100);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Polls `done` until it holds or `budget` has passed; true if it held.
template <typename Done>
bool spinUntil(Done done, std::chrono::microseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int k = 0; k < 64; ++k) {
      if (done()) return true;
      relax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return done();
  }
}

// The tasks of one share of a stage of a parallelStages call, [next, end),
// claimed in order by its owner and by the others alike. On its own line:
// mostly only its owner's core touches it.
struct alignas(64) Share {
  std::atomic<int> next{0};
  int begin = 0, end = 0;
  std::atomic<int> ownerClaims{0};  // how many its owner took; written by the owner only

  bool empty() const { return next.load(std::memory_order_relaxed) >= end; }
  // True while more than a quarter of the share is left.
  bool mostlyLeft() const { return 4 * (end - next.load(std::memory_order_relaxed)) > end - begin; }
  // Claims the first task left; -1 if none is.
  int take() {
    if (empty()) return -1;  // spares the line a write once the share is done
    const int i = next.fetch_add(1, std::memory_order_relaxed);
    return i < end ? i : -1;
  }
  // The same for the share's owner.
  int takeOwn() {
    const int i = take();
    if (i >= 0)
      ownerClaims.store(ownerClaims.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return i;
  }
};

// One parallelFor or parallelStages call. Shared with the helpers that join
// it, so that it outlives the last helper even after the caller has
// returned.
struct Job {
  const std::function<void(int)>* task = nullptr;
  int taskCount = 0;
  std::atomic<int> next{0};  // plain jobs: the next task to claim
  std::atomic<int> finished{0};
  int helperSlots = 0;  // guarded by the pool mutex

  // Staged jobs: `stageCount` stages of `shareCount` shares each, stage by
  // stage. The caller owns share slot 0 and the helpers take slots 1, 2, ...
  // as they join: where only one helper can join, each thread then owns the
  // same rows in every call (and finds the lines it wrote last time still in
  // its cache), whichever of the two starts first.
  int shareCount = 0;
  int stageCount = 0;
  Helping helping = Helping::kAlways;
  std::unique_ptr<Share[]> shares;
  std::atomic<int> helperJoins{0};

  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool callerAsleep = false;  // guarded by doneMutex
  std::exception_ptr error;   // guarded by doneMutex

  bool complete() const { return finished.load(std::memory_order_acquire) == taskCount; }

  // True once every task has been claimed (so joining is pointless). For a
  // staged job this reads every share, which a count kept on each claim
  // would spare, but that count's line would travel between the cores on
  // every task, and joins are rare.
  bool exhausted() const {
    if (shareCount == 0) return next.load(std::memory_order_relaxed) >= taskCount;
    const std::size_t count = static_cast<std::size_t>(stageCount) * shareCount;
    for (std::size_t k = 0; k < count; ++k)
      if (!shares[k].empty()) return false;
    return true;
  }

  // What a thread in a staged job has seen of the other shares' owners at
  // its stage: how many tasks each had claimed, and since when.
  struct OwnerWatch {
    int stage = -1;
    std::vector<int> claims;
    std::vector<std::chrono::steady_clock::time_point> since;
  };

  // Under Helping::kWhenBehind, whether a thread may take tasks of `other`
  // (share k of stage `stage`): while its owner has not come to it yet (it
  // is behind, or not there at all) or most of it is left, or once its
  // owner has claimed none for kOwnerPatience (it was preempted, say).
  bool mayHelp(const Share& other, int stage, int k, OwnerWatch& watch) const {
    const int claims = other.ownerClaims.load(std::memory_order_relaxed);
    if (claims == 0 || other.mostlyLeft()) return true;
    if (watch.stage != stage) {
      watch.stage = stage;
      watch.claims.assign(static_cast<std::size_t>(shareCount), -1);
      watch.since.resize(static_cast<std::size_t>(shareCount));
    }
    const auto at = static_cast<std::size_t>(k);
    const auto now = std::chrono::steady_clock::now();
    if (claims != watch.claims[at]) {
      watch.claims[at] = claims;
      watch.since[at] = now;
      return false;
    }
    return now - watch.since[at] >= kOwnerPatience;
  }

  static constexpr int kWait = -2;

  // The next task of a staged job for the thread in share slot `slot`, which
  // is at stage `stage`: its own share's first task left, else the first
  // task left of another share (or kWait where the helping policy says to
  // wait for its owner instead), else the same at the next stage. -1 when
  // all are claimed.
  int claimStaged(int slot, int& stage, OwnerWatch& watch) {
    for (; stage < stageCount; ++stage) {
      Share* row = shares.get() + static_cast<std::size_t>(stage) * shareCount;
      int i = row[slot].takeOwn();
      if (i >= 0) return i;
      bool waiting = false;
      for (int k = 1; k < shareCount; ++k) {
        const int other = (slot + k) % shareCount;
        Share& share = row[other];
        if (share.empty()) continue;
        if (helping == Helping::kWhenBehind && !mayHelp(share, stage, other, watch)) {
          waiting = true;
          continue;
        }
        i = share.take();
        if (i >= 0) return i;
      }
      if (waiting) return kWait;
    }
    return -1;
  }

  void run(int i) {
    try {
      (*task)(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(doneMutex);
      if (!error) error = std::current_exception();
    }
  }

  // Claims and runs tasks until none is left; `caller` for the thread that
  // posted the job.
  void work(bool caller) {
    int ran = 0;
    if (shareCount > 0) {
      const int slot =
          caller || shareCount == 1
              ? 0
              : 1 + helperJoins.fetch_add(1, std::memory_order_relaxed) % (shareCount - 1);
      int stage = 0;
      OwnerWatch watch;
      for (int i; (i = claimStaged(slot, stage, watch)) != -1;) {
        if (i == kWait) {
          relax();
          continue;
        }
        run(i);
        ++ran;
      }
    } else {
      for (int i = next.fetch_add(1, std::memory_order_relaxed); i < taskCount;
           i = next.fetch_add(1, std::memory_order_relaxed), ++ran)
        run(i);
    }
    if (ran > 0 && finished.fetch_add(ran, std::memory_order_acq_rel) + ran == taskCount) {
      std::lock_guard<std::mutex> lock(doneMutex);
      if (callerAsleep) doneCv.notify_one();
    }
  }

  // The caller's wait for the tasks that helpers still run.
  void waitUntilComplete() {
    if (spinUntil([this] { return complete(); }, kCallerSpin)) return;
    std::unique_lock<std::mutex> lock(doneMutex);
    callerAsleep = true;
    doneCv.wait(lock, [this] { return complete(); });
    callerAsleep = false;
  }
};

class WorkerPool {
 public:
  static WorkerPool& instance() {
    static WorkerPool pool(hardwareThreads() - 1);
    return pool;
  }

  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      queued_.store(1, std::memory_order_release);  // ends the spinning too
    }
    cv_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  int workerCount() const { return static_cast<int>(workers_.size()); }

  // Takes a job whose tasks are all claimed off the queue, so that idle
  // workers do not pick it up.
  void retire(const std::shared_ptr<Job>& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find(queue_.begin(), queue_.end(), job);
    if (it != queue_.end()) {
      queue_.erase(it);
      queued_.store(static_cast<int>(queue_.size()), std::memory_order_release);
    }
  }

  // Queues a job and wakes as many sleeping workers as it has helper slots
  // (spinning workers take it without a wake-up).
  void post(const std::shared_ptr<Job>& job) {
    int wake = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(job);
      queued_.store(static_cast<int>(queue_.size()), std::memory_order_release);
      wake = std::min(job->helperSlots - spinning_.load(std::memory_order_acquire), sleeping_);
    }
    for (int k = 0; k < wake; ++k) cv_.notify_one();
  }

 private:
  explicit WorkerPool(int workers) {
    workers_.reserve(static_cast<std::size_t>(std::max(0, workers)));
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { run(); });
  }

  // Takes one helper slot of the oldest job that still has one.
  std::shared_ptr<Job> claim() {
    while (!queue_.empty()) {
      std::shared_ptr<Job> job = queue_.front();
      const bool exhausted = job->exhausted();
      if (!exhausted) --job->helperSlots;
      if (exhausted || job->helperSlots <= 0) {
        queue_.pop_front();
        queued_.store(static_cast<int>(queue_.size()), std::memory_order_release);
      }
      if (!exhausted) return job;
    }
    return nullptr;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (stopping_) return;
      std::shared_ptr<Job> job = claim();
      if (job) {
        lock.unlock();
        job->work(false);
        job.reset();
        lock.lock();
        continue;
      }
      // Nothing queued: poll for a while, then sleep.
      spinning_.fetch_add(1, std::memory_order_acq_rel);
      lock.unlock();
      const bool arrived =
          spinUntil([this] { return queued_.load(std::memory_order_acquire) > 0; }, kWorkerSpin);
      lock.lock();
      spinning_.fetch_sub(1, std::memory_order_acq_rel);
      if (arrived) continue;
      ++sleeping_;
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --sleeping_;
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;  // guarded by mutex_
  std::atomic<int> queued_{0};              // queue_.size(), for polling without the lock
  std::atomic<int> spinning_{0};            // workers polling queued_
  int sleeping_ = 0;                        // workers waiting on cv_, guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::vector<std::thread> workers_;
};

}  // namespace

int resolveThreadCount(int requested) {
  if (requested == 0) return hardwareThreads();
  return std::clamp(requested, 1, hardwareThreads());
}

void waitForCount(const std::atomic<int>& count, int target) {
  for (int polls = 0; count.load(std::memory_order_acquire) < target; ++polls) {
    if (polls < 4096)
      relax();
    else
      std::this_thread::yield();  // the thread we wait for may need this core
  }
}

namespace {

// How many workers join a call of `taskCount` tasks on `threads` threads; 0
// runs it on the caller alone.
int helpersFor(int taskCount, int threads) {
  const int helpers = std::min(resolveThreadCount(threads), taskCount) - 1;
  return helpers > 0 ? std::min(helpers, WorkerPool::instance().workerCount()) : 0;
}

void runJob(const std::shared_ptr<Job>& job) {
  WorkerPool& pool = WorkerPool::instance();
  pool.post(job);
  job->work(true);
  pool.retire(job);
  job->waitUntilComplete();
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace

void parallelFor(int taskCount, int threads, const std::function<void(int)>& task) {
  if (taskCount <= 0) return;
  const int helpers = helpersFor(taskCount, threads);
  if (helpers == 0) {
    for (int i = 0; i < taskCount; ++i) task(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->task = &task;
  job->taskCount = taskCount;
  job->helperSlots = helpers;
  runJob(job);
}

void parallelStages(const std::vector<int>& shareEnds, int shares, Helping helping,
                    const std::function<void(int)>& task) {
  if (shares < 1 || shareEnds.size() % static_cast<std::size_t>(shares) != 0)
    throw std::invalid_argument("parallelStages: every stage needs `shares` share ends");
  int previous = 0;
  for (const int end : shareEnds) {
    if (end < previous)
      throw std::invalid_argument("parallelStages: the share ends must not decrease");
    previous = end;
  }
  const int taskCount = previous;
  if (taskCount == 0) return;
  const int helpers = helpersFor(taskCount, shares);
  if (helpers == 0) {
    for (int i = 0; i < taskCount; ++i) task(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->task = &task;
  job->taskCount = taskCount;
  job->helperSlots = helpers;
  job->shareCount = shares;
  job->helping = helping;
  job->stageCount = static_cast<int>(shareEnds.size()) / shares;
  job->shares = std::make_unique<Share[]>(shareEnds.size());
  int front = 0;
  for (std::size_t k = 0; k < shareEnds.size(); ++k) {
    job->shares[k].next.store(front, std::memory_order_relaxed);
    job->shares[k].begin = front;
    job->shares[k].end = shareEnds[k];
    front = shareEnds[k];
  }
  runJob(job);
}

void parallelStages(const std::vector<int>& shareEnds, int shares,
                    const std::function<void(int)>& task) {
  parallelStages(shareEnds, shares, Helping::kAlways, task);
}

}  // namespace waymark::surf
