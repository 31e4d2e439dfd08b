#include "rl/env/worker_pool.hpp"

#include <algorithm>

namespace vesk::rl {

WorkerPool::WorkerPool(std::size_t threads) {
  const std::size_t workers = threads > 1 ? threads - 1 : 0;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this](std::stop_token stop) { work(stop); });
}

// The jthreads are asked to stop and joined here, before the members they use are destroyed.
WorkerPool::~WorkerPool() {
  for (auto& worker : workers_) worker.request_stop();
  workers_.clear();
}

void WorkerPool::take_chunks() {
  for (;;) {
    const std::size_t begin = next_.fetch_add(chunk_, std::memory_order_relaxed);
    if (begin >= n_) return;
    task_(context_, begin, std::min(begin + chunk_, n_));
  }
}

void WorkerPool::run(std::size_t n, std::size_t chunk, Task task, void* context) {
  if (n == 0) return;
  chunk = std::max<std::size_t>(chunk, 1);
  if (workers_.empty() || n <= chunk) {
    task(context, 0, n);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    task_ = task;
    context_ = context;
    n_ = n;
    chunk_ = chunk;
    next_.store(0, std::memory_order_relaxed);
    busy_ = workers_.size();
    ++batch_;
  }
  wake_.notify_all();
  take_chunks();
  // Every worker takes part in every batch (it may find no chunk left), so the batch's fields
  // are not changed under a worker that has not yet looked at them.
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return busy_ == 0; });
}

void WorkerPool::work(std::stop_token stop) {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!wake_.wait(lock, stop, [&] { return batch_ != seen; })) return;
    seen = batch_;
    lock.unlock();
    take_chunks();
    lock.lock();
    if (--busy_ == 0) finished_.notify_one();
  }
}

}  // namespace vesk::rl
