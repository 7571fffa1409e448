// Large bucket blocks kept for reuse. Every batch's tables are new, and the sender frees them a
// holding interval later: without reuse each table would take fresh pages from the system, and
// faulting in and zeroing them costs more than filling the table.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace qvt {

class BucketPool {
 public:
  // Blocks smaller than this come and go through the heap as usual; larger ones are whole pages
  // of the system's, given back to it when they are not kept.
  static constexpr std::size_t kSmallestPooled = std::size_t{64} << 10;
  // Idle blocks beyond this many bytes go back to the system: the tables of a few batches per
  // analyser, and not the high-water mark of a flood.
  static constexpr std::size_t kMaxIdleBytes = std::size_t{64} << 20;

  // The process's pool: made on first use and never destroyed, since tables may be freed by a
  // thread that is still running while the process exits.
  static BucketPool& instance();

  // A block of `bytes` bytes, aligned for any fundamental type; throws std::bad_alloc.
  void* take(std::size_t bytes);
  // Any thread; `block` came from take() with the same `bytes`.
  void give(void* block, std::size_t bytes) noexcept;

  [[nodiscard]] std::size_t idleBytes() const;

 private:
  BucketPool() = default;

  struct SizeClass {
    std::size_t bytes;
    std::vector<void*> blocks;
  };

  mutable std::mutex mutex_;  // guards classes_ and idleBytes_
  std::vector<SizeClass> classes_;
  std::size_t idleBytes_ = 0;
};

}  // namespace qvt
