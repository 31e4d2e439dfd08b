#pragma once
// Hashes an upload's chunks on a second thread while the caller writes them, so storing an
// artifact costs about the larger of hashing and copying instead of their sum. The caller fills
// the buffer `next_buffer` gives, hands it over with `submit`, and writes it out meanwhile; a
// buffer is handed out again only once the hasher is done with it. Without a digest (downloads)
// there is one buffer and no thread.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "registry/file_io.hpp"

namespace vesk::registry {

class ChunkHasher {
 public:
  static constexpr std::size_t kChunk = 1 << 20;

  explicit ChunkHasher(Sha256* hash);
  ~ChunkHasher();
  ChunkHasher(const ChunkHasher&) = delete;
  ChunkHasher& operator=(const ChunkHasher&) = delete;

  std::span<char> next_buffer();  // waits until that buffer is free again
  void submit(std::size_t size);  // the buffer now holds `size` bytes to hash
  void finish();                  // waits until every submitted chunk is hashed

 private:
  static constexpr std::size_t kSlots = 3;
  void run();

  Sha256* hash_;
  std::array<std::unique_ptr<char[]>, kSlots> buffers_;
  std::array<std::size_t, kSlots> sizes_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t submitted_ = 0;  // guarded by mutex_
  uint64_t hashed_ = 0;     // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  std::thread worker_;      // not started when there is no digest or no thread could be made
};

}  // namespace vesk::registry
