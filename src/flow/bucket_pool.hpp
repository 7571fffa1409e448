// Large blocks of flow state kept for reuse: the buckets of batch tables, and the record blocks and
// index of the cycle's merged tables. Every batch's tables are new, and each cycle's merged
// tables are built while the cycle before is sent and freed: without reuse each would take fresh
// pages from the system, and faulting in and zeroing them costs more than filling the table (at
// millions of flows, most of the system time of a replay).
//
// Blocks up to a few MiB are cut from slabs of the system's pages, and a block the pool does not
// keep gives its pages back to the system but keeps its addresses, for the next block of its
// size. Mapping and unmapping a block each time would take the process's lock on its address
// space for writing, and while a merge held it, every thread that touched a fresh page waited:
// at millions of flows the replay's file reader, and with it every analyser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qvt {

class BucketPool {
 public:
  // Blocks smaller than this come and go through the heap as usual; larger ones are whole pages
  // of the system's, given back to it when they are not kept.
  static constexpr std::size_t kSmallestPooled = std::size_t{64} << 10;
  // Idle blocks beyond this many bytes go back to the system, the longest idle first. A cycle
  // being sent gives its blocks back as fast as the next one, held at the flow budget, takes them,
  // so a few dozen MiB carry them from one to the other; the pool keeps only what flow state gave
  // back lately, never the high-water mark of a flood, nor sizes no table asks for any more.
  static constexpr std::size_t kMaxIdleBytes = std::size_t{64} << 20;
  // Nor does it keep much more than flow state has ever held at once: idle and taken blocks
  // together stay within the most ever taken at one time and this much. A cycle being sent hands
  // its blocks to the next one through the pool without passing that mark, while blocks of sizes
  // the next does not ask for leave once the pool would grow past it: under a flow budget, a run
  // of many cycles keeps about what its first cycle needed. The margin keeps the batch tables'
  // many sizes, which come and go every batch, from being given back and faulted in again.
  static constexpr std::size_t kIdleAboveTheMark = std::size_t{8} << 20;
  // Blocks up to this size are cut from slabs of kSlabBytes; larger ones (the index of a table of
  // millions of flows) are mappings of their own, which come and go seldom.
  static constexpr std::size_t kLargestCut = std::size_t{16} << 20;
  static constexpr std::size_t kSlabBytes = std::size_t{64} << 20;

  // The process's pool: made on first use and never destroyed, since tables may be freed by a
  // thread that is still running while the process exits.
  static BucketPool& instance();

  // A pool of its own, for a test; every other user takes instance().
  BucketPool() = default;
  ~BucketPool();
  BucketPool(const BucketPool&) = delete;
  BucketPool& operator=(const BucketPool&) = delete;
  BucketPool(BucketPool&&) = delete;
  BucketPool& operator=(BucketPool&&) = delete;

  // A block of `bytes` bytes, aligned for any fundamental type; throws std::bad_alloc.
  void* take(std::size_t bytes);
  // Any thread; `block` came from take() with the same `bytes`.
  void give(void* block, std::size_t bytes) noexcept;
  // As give(), but the block goes back to the system: nothing will ask for its size again.
  void giveToSystem(void* block, std::size_t bytes) noexcept;

  [[nodiscard]] std::size_t idleBytes() const;

 private:
  struct IdleBlock {
    void* block;
    std::uint64_t givenAt;  // the pool's count of gives when it came back
  };
  // Oldest first: a take serves the newest, whose pages are likelier in the cache.
  struct SizeClass {
    std::size_t bytes;
    std::vector<IdleBlock> blocks;
    // Cut blocks whose pages went back to the system: taken again before a new one is cut.
    std::vector<void*> givenBack;
  };

  // Under the lock: the idle bytes it may keep now.
  std::size_t idleBound() const;
  // Under the lock: takes the block idle longest out of its class; null when none is idle.
  IdleBlock* oldestIdle();
  // Under the lock: the class of `bytes`, made when there is none; throws std::bad_alloc.
  SizeClass& classOf(std::size_t bytes);
  // A block the pool holds no idle one for: given back before, cut, or mapped; null when the
  // system refuses.
  void* fromSystem(std::size_t bytes);
  // The block's pages go back to the system; a cut block keeps its addresses for the next of its size.
  void toSystem(void* block, std::size_t bytes) noexcept;

  mutable std::mutex mutex_;  // guards classes_, the byte counts and gives_
  std::vector<SizeClass> classes_;
  std::size_t idleBytes_ = 0;
  std::size_t takenBytes_ = 0;      // taken and not given back yet
  std::size_t mostTakenBytes_ = 0;  // the most ever taken at one time
  std::uint64_t gives_ = 0;
  std::vector<void*> slabs_;  // every slab cut from, for the destructor
  std::byte* slabNext_ = nullptr;
  std::byte* slabEnd_ = nullptr;
};

}  // namespace qvt
