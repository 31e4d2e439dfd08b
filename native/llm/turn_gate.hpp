#pragma once
// One caller at a time, and a caller waiting for its turn can give up: `enter` asks `keep_going`
// every 50 ms while another caller holds the turn. (A std::timed_mutex would do the same, but
// its timed lock is invisible to ThreadSanitizer, which then reports every unlock as foreign.)
#include <condition_variable>
#include <functional>
#include <mutex>

namespace vesk::llm {

class TurnGate {
 public:
  // True once the caller holds the turn; false when `keep_going` (if given) said stop first.
  bool enter(const std::function<bool()>& keep_going);
  void leave();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool busy_ = false;  // guarded by mutex_
};

// Leaves the gate on every way out of a scope that entered it.
class Turn {
 public:
  explicit Turn(TurnGate& gate) : gate_(gate) {}
  ~Turn() { gate_.leave(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  TurnGate& gate_;
};

}  // namespace vesk::llm
