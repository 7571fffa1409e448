// One export cycle of a given number of flows, at a given export rate, to a collector that the
// calling script started: bench/export/run-collector-loss counts what the collector stored.
//
//   qvt_collector_loss PORT FLOWS RATE [one-by-one]
//
// The flows are TCPv4 and UDPv4 in equal parts, handed over in 100 tables as analysers would.
// Prints the export packets sent, the records sent and the seconds the cycle took.
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "export/sender_cycle.hpp"

namespace qvt {
namespace {

FlowKeyV4 keyNumber(std::size_t i, std::uint8_t protocol) {
  return makeFlowKeyV4(htonl(static_cast<std::uint32_t>(0x0A000000u + i)), static_cast<std::uint16_t>(1024 + i % 50000),
                       htonl(static_cast<std::uint32_t>(0xC0000200u + i % 200)), protocol == 6 ? 443 : 53, protocol);
}

template <typename Record>
Record flowNumber(std::size_t i, std::int64_t base) {
  Record flow;
  flow.bytes = static_cast<std::uint32_t>(64 + i % 1400);
  flow.packets = static_cast<std::uint32_t>(1 + i % 9);
  flow.firstSeen = {static_cast<std::int32_t>(base + 1), 0};
  flow.lastSeen = {static_cast<std::int32_t>(base + 2), 0};
  return flow;
}

int run(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT FLOWS RATE [one-by-one]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qvt-collector-loss-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "QVT" / "FlowTemp");
  Logger logger;
  logger.createLogFileAndQueue((folder / "QVTLog.log").string());
  RunContext context(logger);
  context.serverHomePath = folder.string() + "/";
  context.runStartTime = context.clock.wallSeconds() - 1;
  context.settings.serverIP = "127.0.0.1";
  context.settings.listenerPort = std::atoi(argv[1]);
  context.settings.exportRate = std::atoi(argv[3]);
  context.settings.flowHoldingDuration = 60;
  const std::size_t flows = std::strtoull(argv[2], nullptr, 10);
  ExportStage exporter;
  if (argc > 4 && std::string(argv[4]) == "one-by-one") exporter.sendMode = SendMode::OneByOne;
  udpInitialize(context, exporter);

  HashMapGrouperSender grouper;
  constexpr std::size_t kTables = 100;
  for (std::size_t t = 0; t < kTables; ++t) {
    BatchFlowTables batch;
    for (std::size_t i = t; i < flows; i += kTables) {
      if (i % 2 == 0) {
        batch.of<FlowKind::TCPv4>().emplace(keyNumber(i, 6), flowNumber<TcpFlowRecord>(i, context.runStartTime));
      } else {
        batch.of<FlowKind::UDPv4>().emplace(keyNumber(i, 17), flowNumber<UdpFlowRecord>(i, context.runStartTime));
      }
    }
    grouper.handOverTables(std::move(batch));
  }
  const auto start = std::chrono::steady_clock::now();
  groupAndSendFlows(context, exporter, grouper);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("packets %u records %zu seconds %.3f\n", exporter.destinations[0].sequenceNumber, flows, seconds);
  closeExportSocket(exporter);
  logger.flushLogQueue();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}

}  // namespace
}  // namespace qvt

int main(int argc, char** argv) { return qvt::run(argc, argv); }
