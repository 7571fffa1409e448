#include "export/export_stage.hpp"

#include <optional>

#include "platform/udp_socket.hpp"

namespace qvt {

bool udpInitialize(RunContext& run, ExportStage& exporter) {
  const platform::SocketHandle socket = platform::openUdpSocketV4();
  if (socket == platform::kNoSocket) {
    QVT_LOG(run.logger, LogLevel::Error, "MAIN", "udpInitialize", "Unable to create socket.");
    return false;
  }
  QVT_LOG(run.logger, LogLevel::Info, "MAIN", "udpInitialize", "UdpSocket created.");

  platform::Ipv4Endpoint collector;
  // The port is the setting's low 16 bits, as a 16-bit socket field keeps them.
  collector.port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(run.settings.listenerPort));
  const int result = platform::parseIpv4Address(run.settings.serverIP, collector.addressNetworkOrder);
  QVT_LOG(run.logger, LogLevel::Info, "MAIN", "udpInitialize", "Res of inet_pton is : ", result);

  if (result == 1) {
    exporter.socket.publish(socket, collector);
    return true;
  }
  // An all-zero address would reach this host on some systems: send nothing instead.
  // An address the settings reader refused has its own record there, and the setting is empty.
  QVT_LOG(run.logger, LogLevel::Error, "MAIN", "udpInitialize",
          run.settings.serverIP.empty() ? "No collector address, no NetFlow packet will be sent : KRT_IP \""
                                        : "Collector address is not a dotted IPv4 address, no NetFlow packet will "
                                          "be sent : KRT_IP \"",
          run.settings.serverIP, "\"");
  exporter.socket.publish(socket, std::nullopt);
  return true;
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
  exporter.socket.close();
  exporter.sequenceNumber = 0;
  exporter.failedSends = 0;
  exporter.lastFailedSend = {};
}

}  // namespace qvt
