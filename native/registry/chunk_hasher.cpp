/*
 * Runs a three-slot ring between the caller and one worker thread. The counters submitted_ and
 * hashed_ only grow, slot i % kSlots holds chunk i, and changed_ wakes both sides whenever either
 * counter moves. Without a hash, or when the thread cannot start, every call takes the
 * single-buffer inline path instead.
 */
#include "registry/chunk_hasher.hpp"

#include <system_error>

namespace vesk::registry {

ChunkHasher::ChunkHasher(Sha256* hash) : hash_(hash) {
  // Without a hash only slot 0 is allocated and the other pointers stay null, because the inline
  // path uses only slot 0.
  const std::size_t slots = hash ? kSlots : 1;
  for (std::size_t i = 0; i < slots; ++i) buffers_[i] = std::make_unique_for_overwrite<char[]>(kChunk);
  if (!hash) return;
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: submit() hashes inline instead.
  }
}

ChunkHasher::~ChunkHasher() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

std::span<char> ChunkHasher::next_buffer() {
  if (!worker_.joinable()) return {buffers_[0].get(), kChunk};
  std::unique_lock lock(mutex_);
  // Slot s is free once the chunk submitted kSlots chunks ago has been hashed.
  changed_.wait(lock, [this] { return submitted_ - hashed_ < kSlots; });
  return {buffers_[submitted_ % kSlots].get(), kChunk};
}

void ChunkHasher::submit(std::size_t size) {
  if (!worker_.joinable()) {
    if (hash_) hash_->update({buffers_[0].get(), size});
    return;
  }
  {
    std::lock_guard lock(mutex_);
    sizes_[submitted_ % kSlots] = size;
    ++submitted_;
  }
  changed_.notify_all();
}

void ChunkHasher::finish() {
  if (!worker_.joinable()) return;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return hashed_ == submitted_; });
}

void ChunkHasher::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || hashed_ < submitted_; });
    // The wait also wakes on stopping_, so after destruction starts the worker still hashes any
    // queued chunks and leaves only once it has caught up.
    if (hashed_ == submitted_) return;  // stopping with nothing left
    const std::size_t slot = hashed_ % kSlots;
    const std::size_t size = sizes_[slot];
    // The lock is dropped while hashing so the caller can fetch and submit other slots meanwhile.
    // This slot stays out of reach until hashed_ moves on.
    lock.unlock();
    hash_->update({buffers_[slot].get(), size});
    lock.lock();
    ++hashed_;
    changed_.notify_all();
  }
}

}  // namespace vesk::registry
