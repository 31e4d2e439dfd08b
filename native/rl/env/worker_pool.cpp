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

namespace {

// Spins until ready() or kSpin has passed; true when ready.
template <class Ready>
bool spin_until(Ready ready, std::chrono::microseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (unsigned round = 0;; ++round) {
    if (ready()) return true;
    if (round % 64 == 63 && std::chrono::steady_clock::now() >= deadline) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

}  // namespace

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
    busy_.store(workers_.size(), std::memory_order_relaxed);
    batch_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  take_chunks();
  // Every worker takes part in every batch (it may find no chunk left), so the batch's fields
  // are not changed under a worker that has not yet looked at them.
  const auto all_done = [&] { return busy_.load(std::memory_order_acquire) == 0; };
  if (spin_until(all_done, kSpin)) return;
  std::unique_lock lock(mutex_);
  finished_.wait(lock, all_done);
}

void WorkerPool::work(std::stop_token stop) {
  std::uint64_t seen = 0;
  const auto new_batch = [&] { return batch_.load(std::memory_order_acquire) != seen; };
  for (;;) {
    if (!spin_until(new_batch, kSpin)) {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, new_batch)) return;
    }
    if (stop.stop_requested()) return;
    seen = batch_.load(std::memory_order_acquire);
    take_chunks();
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // Taken and dropped so that the caller cannot check busy_ and start waiting in between.
      { std::lock_guard lock(mutex_); }
      finished_.notify_one();
    }
  }
}

}  // namespace vesk::rl
