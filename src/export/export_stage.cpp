#include "export/export_stage.hpp"

#include <vector>

#include "platform/udp_socket.hpp"

namespace qvt {
namespace {
constexpr const char* kFunction = "udpInitialize";

// Opens the socket of `entry` for `destination`; false, after its record, when the platform gives
// none (an IPv6 collector on a host without IPv6, say): the destination then fails every send.
bool openDestination(RunContext& run, ExportDestination& destination, const CollectorEntry& entry, bool several) {
  const platform::SocketHandle socket = entry.ipv6 ? platform::openUdpSocketV6() : platform::openUdpSocketV4();
  if (socket == platform::kNoSocket) {
    if (several) {
      QVT_LOG(run.logger, LogLevel::Error, "MAIN", kFunction,
              "Unable to create socket, nothing will be sent to the collector : ", destination.name);
    } else {
      QVT_LOG(run.logger, LogLevel::Error, "MAIN", kFunction, "Unable to create socket.");
    }
    return false;
  }
  QVT_LOG(run.logger, LogLevel::Info, "MAIN", kFunction, "UdpSocket created.");
  QVT_LOG(run.logger, LogLevel::Info, "MAIN", kFunction, "Res of inet_pton is : ", entry.conversionResult);
  if (entry.ipv6) {
    destination.socket.publish(socket, entry.v6);
  } else {
    destination.socket.publish(socket, entry.v4);
  }
  return true;
}
}  // namespace

bool udpInitialize(RunContext& run, ExportStage& exporter) {
  // The port is the setting's low 16 bits, as a 16-bit socket field keeps them.
  const auto defaultPort = static_cast<std::uint16_t>(static_cast<std::uint32_t>(run.settings.listenerPort));
  // A value the settings reader refused has its own record there, and the setting is empty.
  if (run.settings.serverIP.empty()) {
    QVT_LOG(run.logger, LogLevel::Error, "MAIN", kFunction,
            "No collector address, no NetFlow packet will be sent : KRT_IP \"\"");
    return false;
  }
  const std::vector<CollectorEntry> entries = parseCollectorList(run.settings.serverIP, defaultPort);
  std::size_t usable = 0;
  for (const CollectorEntry& entry : entries) usable += entry.usable ? 1 : 0;
  const bool several = usable > 1;

  std::size_t count = 0;
  std::size_t withSocket = 0;
  for (const CollectorEntry& entry : entries) {
    if (!entry.usable) {
      QVT_LOG(run.logger, LogLevel::Info, "MAIN", kFunction, "Res of inet_pton is : ", entry.conversionResult);
      // An all-zero address would reach this host on some systems: such an entry is left out.
      QVT_LOG(
          run.logger, LogLevel::Error, "MAIN", kFunction,
          "Collector is not an IPv4 or IPv6 address with an optional port from 1 to 65535, left out : ", entry.text);
      continue;
    }
    if (count == kMaxCollectors) {
      QVT_LOG(run.logger, LogLevel::Error, "MAIN", kFunction, "More than ", kMaxCollectors,
              " collectors given, only the first ", kMaxCollectors, " are used. Left out : ", entry.text);
      continue;
    }
    ExportDestination& destination = exporter.destinations[count++];
    destination.name = collectorName(entry);
    destination.datagramsSent = 0;
    destination.datagramsFailed = 0;
    if (several) QVT_LOG(run.logger, LogLevel::Info, "MAIN", kFunction, "Collector : ", destination.name);
    if (openDestination(run, destination, entry, several)) ++withSocket;
  }

  if (count == 0) {
    QVT_LOG(run.logger, LogLevel::Error, "MAIN", kFunction,
            "No usable collector address, no NetFlow packet will be sent : KRT_IP \"", run.settings.serverIP, "\"");
    return false;
  }
  exporter.publishDestinations(count);
  return withSocket > 0;
}

void ExportThreads::start(RunContext& run) {
  QVT_LOG(run.logger, LogLevel::Info, "MAIN", "startThreads", "Starting sender thread.");
  // Without a sender, a replay's producer does not wait for its cycles.
  startStageThread(
      run, sender_, "sender", [&run, this] { sendFlows(run, exporter_, grouper_); },
      [&run] { run.clock.senderEnded(); });
}

void ExportThreads::join() { joinStageThread(sender_); }

void closeExportSocket(ExportStage& exporter) {
  exporter.publishDestinations(0);
  for (ExportDestination& destination : exporter.destinations) {
    destination.socket.close();
    destination.sequenceNumber = 0;
    destination.failedSends = 0;
    destination.lastFailedSend = {};
    destination.recordsSent = 0;
  }
  exporter.failedSends = 0;
  exporter.lastFailedSend = {};
}

}  // namespace qvt
