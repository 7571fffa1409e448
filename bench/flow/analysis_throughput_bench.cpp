// Analyser throughput on a generated capture of about a million packets with the mix of a real
// link: 55% TCP/IPv4, 22% UDP/IPv4, 1% ICMP, 15% TCP/IPv6, 7% UDP/IPv6, 10% of frames tagged,
// IMIX sizes (7:4:1 of 64, 576 and 1500 bytes), over 100 000 flows. The packets are put into
// batches before timing starts, so that only the analysis is timed: parsing, aggregation, the
// hand-over and the batch's counts.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "capture/packet_batch.hpp"
#include "flow/hand_over.hpp"
#include "flow/packet_analysis.hpp"

namespace {

// Relaxed: a count read after the timed work, on the thread that did it.
std::atomic<std::uint64_t> allocations{0};

}  // namespace

namespace {
// Replaces the global allocation function, so the count covers whatever the program allocates
// through operator new, while direct malloc calls stay uncounted. A size of zero is raised to 1
// because malloc(0) may return null, which would be mistaken for running out of memory.
void* countedAllocate(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return countedAllocate(size); }
// Blocks come from malloc, so both forms of delete must give them back with free.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace qvt {
namespace {

constexpr std::size_t kPackets = 1'000'000;
// Must stay below 2^24: the IPv4 source address has room for only three bytes of the client
// number.
constexpr std::size_t kFlows = 100'000;

// The values index the flow pools in capture(), and their order must match the weights given to
// pickMix.
enum class Mix : std::uint8_t { TcpV4, UdpV4, Icmp, TcpV6, UdpV6 };

struct FlowSpec {
  Mix mix;
  std::uint32_t client;
  std::uint16_t clientPort;
  std::uint16_t serverPort;
};

// Stores the low 16 bits in network byte order: 0x86DD becomes 0x86, 0xDD.
void put16(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
  f[at] = static_cast<std::uint8_t>(v >> 8);
  f[at + 1] = static_cast<std::uint8_t>(v);
}

// Builds one Ethernet frame from computed offsets: a VLAN tag moves the IP header from byte 14 to
// 18, and the transport header follows 40 bytes later for IPv6 or 20 for IPv4.
std::vector<std::uint8_t> frameFor(const FlowSpec& flow, bool tagged, std::size_t wireSize) {
  const bool v6 = flow.mix == Mix::TcpV6 || flow.mix == Mix::UdpV6;
  const bool tcp = flow.mix == Mix::TcpV4 || flow.mix == Mix::TcpV6;
  const std::size_t ip = tagged ? 18 : 14;
  const std::size_t transport = ip + (v6 ? 40 : 20);
  const std::size_t minimum = transport + (tcp ? 20 : 8);
  // A short wire size grows until the headers fit: tagged TCP over IPv6 needs 18 + 40 + 20 = 78
  // bytes, so a 64-byte pick yields 78.
  std::vector<std::uint8_t> f(std::max(wireSize, minimum), 0);
  f[0] = 0x02;
  f[6] = 0x02;
  if (tagged) {
    put16(f, 12, 0x8100);
    put16(f, 14, 42);
  }
  // The EtherType sits in the two bytes before the IP header, at 12 untagged or at 16 behind a
  // tag.
  put16(f, ip - 2, v6 ? 0x86DD : 0x0800);
  const std::uint8_t protocol = tcp ? 6 : flow.mix == Mix::Icmp ? 1 : 17;
  if (v6) {
    f[ip] = 0x60;
    f[ip + 6] = protocol;
    f[ip + 7] = 64;
    f[ip + 8] = 0x20;
    f[ip + 9] = 0x01;
    // The client number fills the last four bytes of the source address, lowest byte first, which
    // keeps the flows' addresses distinct.
    for (int i = 0; i < 4; ++i)
      f[ip + 20 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(flow.client >> (8 * i));
    f[ip + 24] = 0x20;
    f[ip + 25] = 0x01;
    f[ip + 39] = 1;
  } else {
    f[ip] = 0x45;
    f[ip + 8] = 64;
    f[ip + 9] = protocol;
    f[ip + 12] = 10;
    // Client 70000 (0x011170) becomes 10.1.17.112.
    f[ip + 13] = static_cast<std::uint8_t>(flow.client >> 16);
    f[ip + 14] = static_cast<std::uint8_t>(flow.client >> 8);
    f[ip + 15] = static_cast<std::uint8_t>(flow.client);
    f[ip + 16] = 192;
    f[ip + 17] = 0;
    f[ip + 18] = 2;
    f[ip + 19] = 1;
  }
  if (flow.mix == Mix::Icmp) {
    // ICMP type 8 is an echo request; the flow's ports are not used for this kind.
    f[transport] = 8;
  } else {
    put16(f, transport, flow.clientPort);
    put16(f, transport + 2, flow.serverPort);
  }
  if (tcp) f[transport + 13] = 0x10;
  return f;
}

struct GeneratedCapture {
  std::vector<std::unique_ptr<PacketBatch>> batches;
  std::size_t packets = 0;
};

// The same packets, cut into batches of `perBatch`.
const GeneratedCapture& capture(std::size_t perBatch) {
  // Captures are built once per slot and kept until the process ends. Slot 1 serves every size
  // other than kPackets, so a second smaller batch size would need a slot of its own.
  static std::array<std::unique_ptr<GeneratedCapture>, 2> made;
  const std::size_t slot = perBatch == kPackets ? 0 : 1;
  if (made[slot]) return *made[slot];
  // The fixed seed is restarted for each slot, so both hold the same packet sequence and differ
  // only in where it is cut.
  std::mt19937_64 random(20240601);

  // Flows in proportion to the packet mix, so each flow has about ten packets.
  const std::array<std::pair<Mix, double>, 5> mix = {
      {{Mix::TcpV4, 0.55}, {Mix::UdpV4, 0.22}, {Mix::Icmp, 0.01}, {Mix::TcpV6, 0.15}, {Mix::UdpV6, 0.07}}};
  std::array<std::vector<FlowSpec>, 5> flows;
  // Numbering runs on across the kinds, so no two flows share a client number.
  std::uint32_t client = 1;
  for (const auto& [kind, share] : mix) {
    const auto count = static_cast<std::size_t>(share * kFlows);
    for (std::size_t i = 0; i < count; ++i) {
      flows[static_cast<std::size_t>(kind)].push_back(
          {kind, client++, static_cast<std::uint16_t>(1024 + random() % 60000),
           static_cast<std::uint16_t>(kind == Mix::UdpV4 || kind == Mix::UdpV6 ? 53 : 443)});
    }
  }
  std::discrete_distribution<int> pickMix({55, 22, 1, 15, 7});
  std::discrete_distribution<int> pickSize({7, 4, 1});
  constexpr std::size_t kSizes[] = {64, 576, 1500};

  auto generated = std::make_unique<GeneratedCapture>();
  std::unique_ptr<PacketBatch> batch;
  for (std::size_t n = 0; n < kPackets; ++n) {
    if (!batch) batch = std::make_unique<PacketBatch>();
    const auto& pool = flows[static_cast<std::size_t>(pickMix(random))];
    const FlowSpec& flow = pool[random() % pool.size()];
    const std::vector<std::uint8_t> frame =
        frameFor(flow, random() % 10 == 0, kSizes[static_cast<std::size_t>(pickSize(random))]);
    PacketHeader header;
    // Packets are one microsecond apart, and n stays below a million, so they all fall within the
    // same second.
    header.tsSec = 1700000000 + static_cast<std::int32_t>(n / 1000000);
    header.tsUsec = static_cast<std::int32_t>(n % 1000000);
    header.caplen = static_cast<std::uint32_t>(frame.size());
    header.len = header.caplen;
    batch->append(header, frame.data());
    // Moving the batch out leaves the pointer null, which makes the next packet open a new one.
    if (batch->size() == perBatch) generated->batches.push_back(std::move(batch));
  }
  // Keeps the final partial batch when perBatch does not divide kPackets; with 300000, three full
  // batches are followed by one of 100000.
  if (batch) generated->batches.push_back(std::move(batch));
  generated->packets = kPackets;
  made[slot] = std::move(generated);
  return *made[slot];
}

// state.range(0): packets per batch; state.range(1): 1 to size tables from the previous batch.
void BM_AnalyseBatches(benchmark::State& state) {
  // Generating the capture happens before the loop and is therefore not timed.
  const GeneratedCapture& generated = capture(static_cast<std::size_t>(state.range(0)));
  const bool sized = state.range(1) != 0;
  HashMapGrouperSender grouper;
  // Lives across batches and iterations, so the first batch of a later iteration is sized from the
  // last batch of the one before.
  TableSizer sizer;
  const std::atomic<bool> stop{false};
  std::uint64_t hotAllocations = 0;
  std::uint64_t flows = 0;
  for (auto _ : state) {
    const std::uint64_t before = allocations.load(std::memory_order_relaxed);
    for (const auto& batch : generated.batches) {
      BatchFlowTables tables;
      if (sized) sizer.reserve(tables, batch->size());
      const BatchCounts counts = analyseBatch(*batch, tables, stop);
      // Runs in the unsized variant too, so the two variants differ only in the reserve call.
      sizer.learn(tables);
      grouper.handOverTables(std::move(tables));
      grouper.addCounts(counts.packets, counts.ipPackets, counts.bytes);
    }
    // Read before the tables are taken, so allocations made while draining the grouper are not
    // charged to the analysis.
    hotAllocations += allocations.load(std::memory_order_relaxed) - before;
    state.PauseTiming();
    // The sender releases the tables; that is not the analyser's time.
    flows = 0;
    // Sums table sizes for the last iteration only; a flow found in several tables counts once in
    // each.
    forEachFlowKind([&](auto kind) {
      for (const auto& table : grouper.takeTableSlots<kind.value>()) flows += table.size();
    });
    state.ResumeTiming();
  }
  const auto packets = static_cast<double>(generated.packets);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(generated.packets));
  // The value is packets per iteration; this counter kind multiplies it by the iterations before
  // dividing by the time.
  state.counters["packets/s"] = benchmark::Counter(packets, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["flows/batch set"] = static_cast<double>(flows);
  state.counters["allocs/packet"] =
      static_cast<double>(hotAllocations) / (packets * static_cast<double>(state.iterations()));
}

// Compares one batch of a million packets with ten of 100000, each with and without presized
// tables.
BENCHMARK(BM_AnalyseBatches)
    ->ArgNames({"perBatch", "sized"})
    ->Args({kPackets, 0})
    ->Args({kPackets, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace qvt

BENCHMARK_MAIN();
