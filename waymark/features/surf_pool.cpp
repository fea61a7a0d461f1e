#include "waymark/features/surf_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace waymark::surf {
namespace {

int hardwareThreads() {
  static const int count = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  return count;
}

// One parallelFor call. Shared with the helpers that join it, so that it
// outlives the last helper even after the caller has returned.
struct Job {
  const std::function<void(int)>* task = nullptr;
  int taskCount = 0;
  std::atomic<int> next{0};
  int helperSlots = 0;  // guarded by the pool mutex

  std::mutex doneMutex;
  std::condition_variable doneCv;
  int finished = 0;  // guarded by doneMutex
  std::exception_ptr error;

  // Claims and runs tasks until none is left.
  void work() {
    int ran = 0;
    for (int i = next.fetch_add(1); i < taskCount; i = next.fetch_add(1)) {
      try {
        (*task)(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(doneMutex);
        if (!error) error = std::current_exception();
      }
      ++ran;
    }
    if (ran > 0) {
      std::lock_guard<std::mutex> lock(doneMutex);
      finished += ran;
      if (finished == taskCount) doneCv.notify_all();
    }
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
    }
    cv_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  int workerCount() const { return static_cast<int>(workers_.size()); }

  // Takes a job whose tasks are all claimed off the queue, so that idle
  // workers do not wake up for it.
  void retire(const std::shared_ptr<Job>& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find(queue_.begin(), queue_.end(), job);
    if (it != queue_.end()) queue_.erase(it);
  }

  void post(const std::shared_ptr<Job>& job) {
    const int helpers = job->helperSlots;  // workers change it once it is queued
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(job);
    }
    if (helpers == 1)
      cv_.notify_one();
    else
      cv_.notify_all();
  }

 private:
  explicit WorkerPool(int workers) {
    workers_.reserve(static_cast<std::size_t>(std::max(0, workers)));
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { run(); });
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      std::shared_ptr<Job> job = queue_.front();
      if (--job->helperSlots == 0 || job->next.load() >= job->taskCount) queue_.pop_front();
      lock.unlock();
      job->work();
      job.reset();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

int resolveThreadCount(int requested) {
  if (requested == 0) return hardwareThreads();
  return std::clamp(requested, 1, hardwareThreads());
}

void parallelFor(int taskCount, int threads, const std::function<void(int)>& task) {
  if (taskCount <= 0) return;
  WorkerPool* pool = nullptr;
  int helpers = std::min(resolveThreadCount(threads), taskCount) - 1;
  if (helpers > 0) {
    pool = &WorkerPool::instance();
    helpers = std::min(helpers, pool->workerCount());
  }
  if (helpers <= 0) {
    for (int i = 0; i < taskCount; ++i) task(i);
    return;
  }

  auto job = std::make_shared<Job>();
  job->task = &task;
  job->taskCount = taskCount;
  job->helperSlots = helpers;
  pool->post(job);
  job->work();
  pool->retire(job);
  std::unique_lock<std::mutex> lock(job->doneMutex);
  job->doneCv.wait(lock, [&] { return job->finished == taskCount; });
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace waymark::surf
