// One export cycle at the size of a busy interval: 100 handed-over tables holding 200 000 flows,
// merged per kind, then built into NetFlow v9 packets and sent to a socket on 127.0.0.1.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "export/data_packet_builder.hpp"
#include "export/sender_cycle.hpp"
#include "flow/flow_grouping.hpp"
#include "support/collectors.hpp"

namespace qvt {
namespace {

constexpr std::size_t kTables = 100;
constexpr std::size_t kFlows = 200000;

// Flow i: 10.x.y.z:(i % 50000) → 192.0.2.(i % 200):443, seen in the run's second second.
FlowKeyV4 tcpKey(std::size_t i) {
  return makeFlowKeyV4(htonl(static_cast<std::uint32_t>(0x0A000000u + i)), static_cast<std::uint16_t>(1024 + i % 50000),
                       htonl(static_cast<std::uint32_t>(0xC0000200u + i % 200)), 443, 6);
}
TcpFlowRecord tcpFlow(std::size_t i, std::int64_t base) {
  TcpFlowRecord flow;
  flow.bytes = static_cast<std::uint32_t>(64 + i % 1400);
  flow.packets = static_cast<std::uint32_t>(1 + i % 9);
  flow.firstSeen = {static_cast<std::int32_t>(base + 1), 0};
  flow.lastSeen = {static_cast<std::int32_t>(base + 2), 0};
  flow.tcpFlags = 0x18;
  return flow;
}

// `kTables` tables; with `distinct` every flow is in one table only, else every table holds the
// same kFlows / kTables flows.
std::vector<FlowTableOf<FlowKind::TCPv4>> handedOverTables(bool distinct, std::int64_t base) {
  std::vector<FlowTableOf<FlowKind::TCPv4>> tables(kTables);
  const std::size_t perTable = kFlows / kTables;
  for (std::size_t t = 0; t < kTables; ++t) {
    tables[t].reserve(perTable);
    for (std::size_t j = 0; j < perTable; ++j) {
      const std::size_t i = distinct ? t * perTable + j : j;
      tables[t].emplace(tcpKey(i), tcpFlow(i, base));
    }
  }
  return tables;
}

struct BenchRun {
  // `collectors` receivers on 127.0.0.1, every one of them in KRT_IP.
  explicit BenchRun(std::size_t collectors = 1) : run(logger), receivers(collectors) {
    logger.createLogFileAndQueue((folder / "QVTLog.log").string());
    run.runStartTime = run.clock.wallSeconds() - 1;
    run.serverHomePath = folder.string() + "/";
    std::filesystem::create_directories(folder / "QVT" / "FlowTemp");
    std::string list;
    for (const test::UdpReceiver& receiver : receivers) {
      if (!list.empty()) list.push_back(',');
      list.append("127.0.0.1:").append(std::to_string(receiver.port()));
    }
    run.settings.serverIP = list;
    // As fast as the packets go: the pace is the collector's, not the exporter's cost.
    run.settings.exportRate = 0;
    // QVT_BENCH_NETFLOW_FIELDS=standard: the records of the standard layout.
    if (const char* fields = std::getenv("QVT_BENCH_NETFLOW_FIELDS"); fields && std::string(fields) == "standard") {
      run.settings.netflowFields = NetflowFields::Standard;
    }
    udpInitialize(run, exporter);
  }
  ~BenchRun() {
    closeExportSocket(exporter);
    logger.flushLogQueue();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // Times the export of a merged table of the distinct flows once per iteration; the merge and
  // the log's flush before it are not timed.
  void timeExports(benchmark::State& state) {
    for (auto _ : state) {
      state.PauseTiming();
      MergedTableOf<FlowKind::TCPv4> merged;
      mergeFlowTables(handedOverTables(true, run.runStartTime), merged);
      logger.flushLogQueue();
      state.ResumeTiming();
      sendDataPackets<FlowKind::TCPv4>(run, exporter, merged);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFlows));
  }

  std::filesystem::path folder = std::filesystem::temp_directory_path() / "qvt-export-bench";
  Logger logger;
  RunContext run;
  // Never read: the kernel drops what does not fit, as a slow collector would.
  std::vector<test::UdpReceiver> receivers;
  ExportStage exporter;
};

void BM_MergeHundredTables(benchmark::State& state) {
  const bool distinct = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<FlowTableOf<FlowKind::TCPv4>> tables = handedOverTables(distinct, 0);
    MergedTableOf<FlowKind::TCPv4> merged;
    state.ResumeTiming();
    mergeFlowTables(std::move(tables), merged);
    benchmark::DoNotOptimize(merged.size());
    state.PauseTiming();
    merged.release();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFlows));
  state.SetLabel(distinct ? "200000 distinct flows" : "2000 flows in every table");
}
BENCHMARK(BM_MergeHundredTables)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument 1: sendmmsg batches; 0: one sendto per packet.
void BM_ExportMergedTable(benchmark::State& state) {
  BenchRun bench;
  bench.exporter.sendMode = state.range(0) != 0 ? SendMode::Batched : SendMode::OneByOne;
  state.SetLabel(state.range(0) != 0 ? "sendmmsg" : "sendto");
  bench.timeExports(state);
  state.counters["sent"] =
      static_cast<double>(bench.run.ledger.flowSent.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ExportMergedTable)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same export to 1 and 2 collectors: every packet goes to each, so the records a second
// counts are the flows exported, once.
void BM_ExportToCollectors(benchmark::State& state) {
  BenchRun bench(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(std::to_string(state.range(0)) + " collector(s)");
  bench.timeExports(state);
}
BENCHMARK(BM_ExportToCollectors)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same export as NetFlow v9 in the specified (0) and standard (1) layouts and as IPFIX (2).
void BM_ExportFormat(benchmark::State& state) {
  BenchRun bench;
  const std::int64_t format = state.range(0);
  bench.run.settings.netflowFields = format == 1 ? NetflowFields::Standard : NetflowFields::Specified;
  bench.run.settings.exportFormat = format == 2 ? ExportFormat::Ipfix : ExportFormat::NetflowV9;
  state.SetLabel(format == 0 ? "v9 specified" : format == 1 ? "v9 standard" : "ipfix");
  bench.timeExports(state);
}
BENCHMARK(BM_ExportFormat)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeCycle(benchmark::State& state) {
  BenchRun bench;
  HashMapGrouperSender grouper;
  for (auto _ : state) {
    state.PauseTiming();
    for (FlowTableOf<FlowKind::TCPv4>& table : handedOverTables(true, bench.run.runStartTime)) {
      BatchFlowTables batch;
      batch.of<FlowKind::TCPv4>() = std::move(table);
      grouper.handOverTables(std::move(batch));
    }
    bench.logger.flushLogQueue();
    state.ResumeTiming();
    groupAndSendFlows(bench.run, bench.exporter, grouper);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFlows));
}
BENCHMARK(BM_WholeCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qvt

BENCHMARK_MAIN();
