// The producer's packet path (callback, copy, batch, enqueue) fed from a capture file, against a
// bare pcap_loop that does nothing with the packets of the same file. Reports ns per packet and
// heap allocations per packet; the file is generated at start and removed at the end.
//
//   capture_producer_bench [--benchmark_...]
//   QVT_BENCH_PACKETS: packets in the file (500000); QVT_BENCH_RATE: packets per second of capture
//   time (50000), which sets the size of a batch.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.hpp"
#include "bench_capture_file.hpp"
#include "capture/batch_queue.hpp"
#include "capture/producer.hpp"
#include "logging/logger.hpp"
#include "run/run_clock.hpp"

namespace qvt::bench {
namespace {

// The file of this run, removed when the process ends.
struct OwnedCaptureFile {
  OwnedCaptureFile() {
    const char* count = std::getenv("QVT_BENCH_PACKETS");
    const char* rate = std::getenv("QVT_BENCH_RATE");
    const std::string path =
        (std::filesystem::temp_directory_path() / ("qvt-capture-bench-" + std::to_string(getpid()) + ".pcap")).string();
    file = writeBenchCaptureFile(path, count ? std::strtoull(count, nullptr, 10) : 500000,
                                 rate ? std::strtoull(rate, nullptr, 10) : 50000);
  }
  ~OwnedCaptureFile() { std::remove(file.path.c_str()); }
  OwnedCaptureFile(const OwnedCaptureFile&) = delete;
  OwnedCaptureFile& operator=(const OwnedCaptureFile&) = delete;

  BenchCaptureFile file;
};

const BenchCaptureFile& benchFile() {
  static const OwnedCaptureFile owned;
  return owned.file;
}

pcap_t* openBenchFile() {
  char errorBuffer[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_open_offline(benchFile().path.c_str(), errorBuffer);
  if (!handle) {
    std::fprintf(stderr, "%s\n", errorBuffer);
    std::abort();
  }
  return handle;
}

// The time of a replay: the second of the packet being handled, so that batches close every
// second of capture time (50000 packets) however fast the file is read. Each pass over the file
// comes later than the one before, as a longer capture would.
struct ReplayClock {
  std::int64_t now = 0;
  std::int64_t wallSeconds() const { return now; }
};

struct ReplayProducer {
  Logger logger;
  ReplayClock clock;
  std::int64_t passOffset = 0;
  BatchQueue queue;
  ProducerState<ReplayClock> state{logger, clock, queue, 1};

  void pass() {
    pcap_t* handle = openBenchFile();
    pcap_loop(handle, -1, &onReplayPacket, reinterpret_cast<u_char*>(this));
    pcap_close(handle);
    nextPass();
  }
  void nextPass() { passOffset = clock.now + 1 - firstSecond(); }
  static std::int64_t firstSecond() { return 1700000000; }
  static void onReplayPacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes);
};

void ReplayProducer::onReplayPacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  auto* producer = reinterpret_cast<ReplayProducer*>(user);
  producer->clock.now = header->ts.tv_sec + producer->passOffset;
  onPacket<ReplayClock>(reinterpret_cast<u_char*>(&producer->state), header, bytes);
}

void reportPerPacket(benchmark::State& state, std::size_t packets, std::size_t allocations) {
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  // Shown as seconds per packet with an SI prefix (ns).
  state.counters["per_packet"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/packet"] = static_cast<double>(allocations) / static_cast<double>(packets);
  state.counters["allocs"] = static_cast<double>(allocations);
}

void BM_BarePcapLoop(benchmark::State& state) {
  std::size_t packets = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pcap_t* handle = openBenchFile();
    const std::size_t before = allocationCount();
    state.ResumeTiming();
    pcap_loop(
        handle, -1, [](u_char*, const pcap_pkthdr*, const u_char*) {}, nullptr);
    state.PauseTiming();
    allocations += allocationCount() - before;
    pcap_close(handle);
    packets += benchFile().packets;
    state.ResumeTiming();
  }
  reportPerPacket(state, packets, allocations);
}

void BM_ProducerPath(benchmark::State& state) {
  ReplayProducer producer;
  // The dispatcher and the analysers: batches are taken and released on another thread.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> released{0};
  std::thread consumer([&] {
    for (;;) {
      if (auto batch = producer.queue.dequeueBatch()) {
        released.fetch_add(batch->size());
      } else if (stop.load()) {
        return;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  auto* user = reinterpret_cast<u_char*>(&producer);
  // Warm-up: the pools fill with what the batches in flight need.
  producer.pass();
  producer.pass();

  std::size_t packets = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pcap_t* handle = openBenchFile();
    const std::size_t before = allocationCount();
    state.ResumeTiming();
    pcap_loop(handle, -1, &ReplayProducer::onReplayPacket, user);
    state.PauseTiming();
    allocations += allocationCount() - before;
    pcap_close(handle);
    producer.nextPass();
    packets += benchFile().packets;
    state.ResumeTiming();
  }
  closeCurrentBatch(producer.state);
  stop = true;
  consumer.join();
  reportPerPacket(state, packets, allocations);
  if (producer.state.packetsLostToMemory != 0) state.SkipWithError("packets lost for lack of memory");
}

// Both paths over the same file in alternation, each pass timed on its own: the ratio of their
// costs, which the load of the machine changes far less than either cost.
void BM_ProducerOverBare(benchmark::State& state) {
  ReplayProducer producer;
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    for (;;) {
      if (auto batch = producer.queue.dequeueBatch()) {
        benchmark::DoNotOptimize(batch->size());
      } else if (stop.load()) {
        return;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  producer.pass();
  producer.pass();
  using Clock = std::chrono::steady_clock;
  Clock::duration bare{};
  Clock::duration path{};
  const auto timed = [](pcap_handler callback, u_char* user) {
    pcap_t* handle = openBenchFile();
    const Clock::time_point start = Clock::now();
    pcap_loop(handle, -1, callback, user);
    const Clock::duration spent = Clock::now() - start;
    pcap_close(handle);
    return spent;
  };
  for (auto _ : state) {
    bare += timed([](u_char*, const pcap_pkthdr*, const u_char*) {}, nullptr);
    path += timed(&ReplayProducer::onReplayPacket, reinterpret_cast<u_char*>(&producer));
    producer.nextPass();
  }
  closeCurrentBatch(producer.state);
  stop = true;
  consumer.join();
  const double packets = static_cast<double>(benchFile().packets) * static_cast<double>(state.iterations());
  state.counters["bare_ns"] = std::chrono::duration<double, std::nano>(bare).count() / packets;
  state.counters["path_ns"] = std::chrono::duration<double, std::nano>(path).count() / packets;
  state.counters["ratio"] = std::chrono::duration<double>(path) / std::chrono::duration<double>(bare);
}

// The live producer's read loop against a bare pcap_loop: reads of at most a driver block's worth
// of packets (kPacketsPerRead) each, the open batch's deadline tested after every read, as the
// interface reader does between its non-blocking reads.
void BM_ReadLoopOverBare(benchmark::State& state) {
  constexpr int kPacketsPerRead = 1024;
  ReplayProducer producer;
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    for (;;) {
      if (auto batch = producer.queue.dequeueBatch()) {
        benchmark::DoNotOptimize(batch->size());
      } else if (stop.load()) {
        return;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  producer.pass();
  producer.pass();
  using Clock = std::chrono::steady_clock;
  Clock::duration bare{};
  Clock::duration loop{};
  auto* user = reinterpret_cast<u_char*>(&producer);
  for (auto _ : state) {
    pcap_t* handle = openBenchFile();
    Clock::time_point start = Clock::now();
    pcap_loop(
        handle, -1, [](u_char*, const pcap_pkthdr*, const u_char*) {}, nullptr);
    bare += Clock::now() - start;
    pcap_close(handle);

    handle = openBenchFile();
    start = Clock::now();
    while (pcap_dispatch(handle, kPacketsPerRead, &ReplayProducer::onReplayPacket, user) > 0) {
      closeBatchIfDue(producer.state);
    }
    loop += Clock::now() - start;
    pcap_close(handle);
    producer.nextPass();
  }
  closeCurrentBatch(producer.state);
  stop = true;
  consumer.join();
  const double packets = static_cast<double>(benchFile().packets) * static_cast<double>(state.iterations());
  state.counters["bare_ns"] = std::chrono::duration<double, std::nano>(bare).count() / packets;
  state.counters["loop_ns"] = std::chrono::duration<double, std::nano>(loop).count() / packets;
  state.counters["ratio"] = std::chrono::duration<double>(loop) / std::chrono::duration<double>(bare);
}

// The producer's own cost, without reading a file: packets handed from memory.
void BM_ProducerPathFromMemory(benchmark::State& state) {
  std::vector<pcap_pkthdr> headers;
  std::vector<std::vector<u_char>> frames;
  {
    pcap_t* handle = openBenchFile();
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    while (frames.size() < 100000 && pcap_next_ex(handle, &header, &bytes) == 1) {
      headers.push_back(*header);
      frames.emplace_back(bytes, bytes + header->caplen);
    }
    pcap_close(handle);
  }
  ReplayProducer producer;
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (!stop.load() || producer.queue.dequeueBatch()) {
      if (!producer.queue.dequeueBatch()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto* user = reinterpret_cast<u_char*>(&producer);
  const auto pass = [&] {
    for (std::size_t i = 0; i < frames.size(); ++i) ReplayProducer::onReplayPacket(user, &headers[i], frames[i].data());
    producer.nextPass();
  };
  pass();
  std::size_t packets = 0;
  const std::size_t before = allocationCount();
  for (auto _ : state) {
    pass();
    packets += frames.size();
  }
  const std::size_t allocations = allocationCount() - before;
  closeCurrentBatch(producer.state);
  stop = true;
  consumer.join();
  reportPerPacket(state, packets, allocations);
}

void BM_WallClockRead(benchmark::State& state) {
  const RunClock clock;
  for (auto _ : state) benchmark::DoNotOptimize(clock.wallSeconds());
}

BENCHMARK(BM_BarePcapLoop)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ProducerPath)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ProducerOverBare)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_ReadLoopOverBare)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_ProducerPathFromMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WallClockRead);

}  // namespace
}  // namespace qvt::bench

BENCHMARK_MAIN();
