#include "llm/turn_gate.hpp"

#include <chrono>

namespace vesk::llm {

bool TurnGate::enter(const std::function<bool()>& keep_going) {
  std::unique_lock lock(mutex_);
  while (busy_) {
    if (!keep_going) {
      freed_.wait(lock, [this] { return !busy_; });
      break;
    }
    if (freed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return !busy_; })) break;
    // Asked without the lock: keep_going may take a while (it checks the interpreter's signals).
    lock.unlock();
    const bool go_on = keep_going();
    lock.lock();
    if (!go_on) return false;
  }
  busy_ = true;
  return true;
}

void TurnGate::leave() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  freed_.notify_one();
}

}  // namespace vesk::llm
