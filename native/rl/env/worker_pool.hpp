#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

namespace vesk::rl {

// A fixed set of threads that run one batch of work at a time: the index range [0, n) cut into
// chunks, taken in turn by the workers and the calling thread. The batch returns once every chunk
// is done, so the caller may read everything the chunks wrote. The work must not throw.
// Batches come tens of microseconds apart and waking a sleeping thread can cost as much, so each
// side spins briefly (kSpin) on the batch counters before it sleeps on a condition variable.
class WorkerPool {
 public:
  // `threads` counts the calling thread: 0 and 1 both mean no worker thread.
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t threads() const { return workers_.size() + 1; }

  // Calls work(begin, end) for consecutive chunks of at most `chunk` indices covering [0, n).
  template <class Work>
  void for_each_chunk(std::size_t n, std::size_t chunk, Work& work) {
    using W = std::remove_reference_t<Work>;
    run(n, chunk, [](void* context, std::size_t begin, std::size_t end) { (*static_cast<W*>(context))(begin, end); },
        static_cast<void*>(&work));
  }

 private:
  using Task = void (*)(void* context, std::size_t begin, std::size_t end);

  void run(std::size_t n, std::size_t chunk, Task task, void* context);
  void work(std::stop_token stop);
  void take_chunks();

  static constexpr std::chrono::microseconds kSpin{200};

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable finished_;
  // Numbers the batches, so a worker knows a new one has come; stored (release) under the mutex
  // after the batch's fields below.
  std::atomic<std::uint64_t> batch_{0};
  std::atomic<std::size_t> busy_{0};  // workers not yet done with the current batch
  // The current batch; written under the mutex before batch_ moves on.
  Task task_ = nullptr;
  void* context_ = nullptr;
  std::size_t n_ = 0;
  std::size_t chunk_ = 1;
  std::atomic<std::size_t> next_{0};  // first index of the next chunk to take
  std::vector<std::jthread> workers_;  // last: stopped and joined before the state above goes
};

}  // namespace vesk::rl
